// Driver for bench/bam_join_bench.sh: cuts a BAM file into region parts
// (contig and WINDOW-sized stretch of the start position; the reads without
// coordinates last) written by part writers on a pool of 4 threads, then
// times only the join of those parts into OUT with its index through
// ParallelBamWriter. Each part is also hard-linked as PARTDIR/keep_N.bam
// (the join deletes the part's own name), so the script can join the same
// parts with samtools cat.
//   bam_join_bench IN OUT PARTDIR WINDOW
// Prints the join time in seconds and the number of parts.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/Bamsink.h"
#include "readdata/ParallelBamsink.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/bam1.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s IN OUT PARTDIR WINDOW\n", argv[0]);
        return 2;
    }
    std::string partDir = argv[3];
    long window = std::atol(argv[4]);
    thread_coop pool;
    for (int i = 0; i < 4; ++i) {
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            pool.active++;
        }
        pool.threads.emplace_back([&pool] { pool.worker([] {}); });
    }
    int rc = 0;
    try {
        std::unique_ptr<BAMHandle> in(BAMHandle::open(argv[1], nullptr, false));
        bam_header_rec* header = in->getHeader();
        std::vector<std::unique_ptr<ParallelBamsink::Result>> results;
        std::unique_ptr<Bamsink> part(Bamsink::create(partDir + "/unused.bam", nullptr, {}, "bam"));
        BamRecordPtr owned = makeBamRecord();
        bam1_t* rec = owned.get();
        bool have = in->readRecord(rec) > 0;
        while (have) {
            int tid = rec->core.tid;
            long key = tid < 0 ? -1 : rec->core.pos / window;
            std::string path = partDir + "/part_" + std::to_string(results.size()) + ".bam";
            part->open(path.c_str(), header, 0, 1);
            part->setThreadPool(&pool);
            do {
                part->write(rec);
                have = in->readRecord(rec) > 0;
            } while (have && rec->core.tid == tid && (tid < 0 ? -1 : rec->core.pos / window) == key);
            part->close();
            std::string keep = partDir + "/keep_" + std::to_string(results.size()) + ".bam";
            if (link(path.c_str(), keep.c_str()) != 0) throw std::runtime_error("link failed");
            results.emplace_back(new ParallelBamsink::Result(path, std::move(part->data)));
        }
        size_t n = results.size();

        auto start = std::chrono::steady_clock::now();
        std::unique_ptr<ParallelBamsink> out(ParallelBamsink::create(argv[2], nullptr, {}, "bam"));
        out->tempDir = partDir;
        out->open(header);
        for (auto& r : results) out->mergeResult(r.release());
        out->finish();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.4f %zu\n", secs, n);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        rc = 1;
    }
    pool.leave();
    for (auto& t : pool.threads) t.join();
    pool.threads.clear();
    return rc;
}
