// Driver for bench/bam_write_bench.sh: reads a BAM file and writes every
// record into a new BAM file with its index through BamWriter, so the script
// can time read + write + index against samtools.
//   bam_write_bench IN OUT THREADS [LEVEL]   (THREADS 0: no pool)
// Prints the number of records copied.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/coop/thread_coop.h"
#include "readdata/Bamsink.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/bam1.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s IN OUT THREADS [LEVEL]\n", argv[0]);
        return 2;
    }
    int threads = std::atoi(argv[3]);
    std::map<std::string, std::string> options;
    if (argc > 4 && *argv[4]) options["bam_compression"] = argv[4];

    thread_coop pool;
    for (int i = 0; i < threads; ++i) {
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            pool.active++;
        }
        pool.threads.emplace_back([&pool] { pool.worker([] {}); });
    }
    long records = 0;
    int rc = 0;
    try {
        std::unique_ptr<BAMHandle> in(BAMHandle::open(argv[1], nullptr, false));
        bam_header_rec* header = in->getHeader();
        std::unique_ptr<Bamsink> out(Bamsink::create(argv[2], nullptr, options, "bam"));
        out->open(nullptr, header, 1, 1);
        if (threads > 0) out->setThreadPool(&pool);
        BamRecordPtr owned = makeBamRecord();
        bam1_t* rec = owned.get();
        while (in->readRecord(rec) > 0) {
            out->write(rec);
            ++records;
        }
        out->close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        rc = 1;
    }
    pool.leave();
    for (auto& t : pool.threads) t.join();
    pool.threads.clear();
    std::printf("%ld\n", records);
    return rc;
}
