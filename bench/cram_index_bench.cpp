// Driver of bench/cram_index_bench.sh: writes the `.crai` of a CRAM file
// (OUT.crai) by walking its containers and slices, on one thread, and prints
// the wall seconds of the build itself (after the process has started and
// the file is open) on standard output.
//   cram_index_bench in.cram ref.fa OUT
#include <chrono>
#include <cstdio>
#include <exception>

#include "readdata/FastaReference.h"
#include "readdata/cram/CramEntry.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/container/cram_file.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s in.cram ref.fa OUT\n", argv[0]);
        return 2;
    }
    try {
        // The reference is needed only for slices of several references.
        FastaReference ref;
        ref.open(argv[2]);
        cram_fd* fd = cramOpen(argv[1], "rb");
        if (!fd) {
            std::fprintf(stderr, "cannot open %s\n", argv[1]);
            return 1;
        }
        cramSetReferenceCache(fd, CramRef::forReference(&ref));
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = cramBuildIndex(fd, argv[3]);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        const std::string text = cramErrorText(fd);
        cramClose(fd);
        CramRef::remove(&ref);
        if (rc != 0) {
            std::fprintf(stderr, "indexing failed: %s\n", text.c_str());
            return 1;
        }
        std::printf("%.4f\n", took.count());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
