// Driver for bench/somscan_merge_bench.sh: the combined caller's final merge
// of a small-variant VCF with a structural-variant VCF into OUT with its
// index, no mask.
//   somscan_merge_bench SMALL SV OUT CONTIG...
// Prints the merge's wall and CPU seconds.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "algo/onco/somscan/SomscanMerge.h"

namespace somscan_merge_bench {

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

}  // namespace somscan_merge_bench

int main(int argc, char** argv) {
    using namespace somscan_merge_bench;
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SMALL SV OUT CONTIG...\n", argv[0]);
        return 2;
    }
    SomaticCallMerge m;
    m.name = "Somscan";
    m.smallVcf = argv[1];
    m.svVcf = argv[2];
    m.output = argv[3];
    for (int i = 4; i < argc; ++i) m.contigs.push_back(argv[i]);
    try {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpuSeconds();
        mergeSomaticCalls(m);
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        std::printf("%.4f %.4f\n", wall.count(), cpuSeconds() - cpu);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
    return 0;
}
