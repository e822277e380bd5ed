// Driver for bench/vcf_sort_bench.sh: sorts the records of one VCF file
// with VcfSorter (the contig order and header taken from the file) into OUT
// (".gz": BGZF with a .tbi index) on a pool of THREADS workers (0: the
// calling thread only), spilling LINES lines per chunk into TMPDIR (empty:
// beside the output).
//   vcf_sort_bench IN OUT THREADS LINES [TMPDIR]
// Prints the wall time in seconds (and on standard error the time of the
// adding and finishing phases).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfSorter.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s IN OUT THREADS LINES [TMPDIR]\n", argv[0]);
        return 2;
    }
    int threads = std::atoi(argv[3]);
    int lines = std::atoi(argv[4]);
    std::string tmpDir = argc > 5 ? argv[5] : "";
    thread_coop pool;
    for (int i = 0; i < threads; ++i) pool.startWorker([] {});
    int rc = 0;
    try {
        VCFHeader header;
        readVcfHeader(argv[1], header);
        std::vector<Contig> contigs;
        for (const auto& group : header.getContigs())
            contigs.insert(contigs.end(), group.second.begin(), group.second.end());
        auto start = std::chrono::steady_clock::now();
        auto added = start;
        {
            VcfSorter sorter("vcf_sort_bench", &contigs, argv[2], lines, 256);
            sorter.pool = threads > 0 ? &pool : nullptr;
            sorter.tmpDir = tmpDir;
            sorter.setHeader(header);
            sorter.add(argv[1]);
            added = std::chrono::steady_clock::now();
            sorter.close();
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::chrono::duration<double> adding = added - start;
        std::printf("%.3f\n", took.count());
        std::fprintf(stderr, "add %.3f s, finish %.3f s\n", adding.count(), took.count() - adding.count());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        rc = 1;
    }
    pool.stopWorkers();
    return rc;
}
