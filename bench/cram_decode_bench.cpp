// Driver of bench/cram_decode_bench.sh: decodes every record of a CRAM file
// into BAM records on one thread, against a FASTA reference, and prints the
// number of records and the allocations per record once warm (after the
// first 10 % of the records), so the script can time it against samtools.
//   cram_decode_bench in.cram ref.fa
#include <cstdio>
#include <exception>

#include "CountingNew.h"
#include "readdata/FastaReference.h"
#include "readdata/cram/CramBamConvert.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/container/cram_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s in.cram ref.fa\n", argv[0]);
        return 2;
    }
    try {
        FastaReference ref;
        ref.open(argv[2]);
        cram_fd* fd = cram_file_open(argv[1], "rb");
        if (!fd) {
            std::fprintf(stderr, "cannot open %s\n", argv[1]);
            return 1;
        }
        fd->refs->bridge = CramRef::forReference(&ref);
        BamRecordPtr b = makeBamRecord();
        long n = 0, warmAt = -1;
        long long warmAllocations = 0;
        long sink = 0;
        while (cram_next_bam(fd, b.get()) >= 0) {
            ++n;
            sink += b->core.pos;
            if (n == 200000) {
                warmAt = n;
                warmAllocations = olvex::bench::gAllocations.load();
            }
        }
        const int err = fd->err;
        cram_file_close(fd);
        CramRef::remove(&ref);
        if (err) {
            std::fprintf(stderr, "decoding failed (error bits %d)\n", err);
            return 1;
        }
        std::printf("%ld\n", sink == -1 ? 0 : n);
        if (warmAt > 0)
            std::fprintf(stderr, "allocations per record once warm: %.4f\n",
                         double(olvex::bench::gAllocations.load() - warmAllocations) / double(n - warmAt));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
