// Driver of bench/cram_encode_bench.sh: writes every record of a BAM file
// as CRAM on one thread, through the codec (open, header, queue, close),
// with the given version, level and slices per container (default 1), and
// prints the record count and the seconds spent in compression trials, in
// gzip (both strategies: libdeflate, and our run-length coder) and in rANS
// (both orders).
//   cram_encode_bench in.bam ref.fa out.cram version level [slices]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "readdata/FastaReference.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_file.h"

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s in.bam ref.fa out.cram version level [slices]\n", argv[0]);
        return 2;
    }
    try {
        FastaReference ref;
        ref.open(argv[2]);
        std::unique_ptr<BAMHandle> in(BAMHandle::open(argv[1], nullptr, false));
        if (in->readHeader() != 0) return 1;
        cram_fd* fd = cram_file_open(argv[3], "wb");
        if (!fd) return 1;
        if (cram_option_set(fd, CRAM_OPT_VERSION, argv[4]) != 0 ||
            cram_option_set(fd, CRAM_OPT_COMPRESSION_LEVEL, std::atoi(argv[5])) != 0 ||
            cram_option_set(fd, CRAM_OPT_SLICES_PER_CONTAINER, argc == 7 ? std::atoi(argv[6]) : 1) != 0)
            return 1;
        // CRAM_ENCODE_VERBOSE=1 lists every block compressed.
        if (const char* v = std::getenv("CRAM_ENCODE_VERBOSE")) cram_option_set(fd, CRAM_OPT_VERBOSITY, std::atoi(v));
        const bam_header_rec* h = in->getHeader();
        if (cram_header_set(fd, hdr_model_from_text(h->text, h->l_text)) != 0) return 1;
        fd->refs->bridge = CramRef::forReference(&ref);
        if (cram_header_write(fd, fd->header) != 0) return 1;
        bam1_t* rec = nullptr;
        long n = 0;
        while (in->readRecord(rec) > 0) {
            if (cram_queue_record(fd, rec) != 0) return 1;
            ++n;
        }
        BamRecordPtr holder(rec);
        if (cram_file_close(fd) != 0) return 1;
        auto seconds = [](int64_t ns) { return double(ns) / 1e9; };
        std::printf("%ld %.3f %.3f %.3f\n", n, seconds(cram_trial_nanoseconds()),
                    seconds(cram_method_nanoseconds(CRAM_TRY_GZIP) + cram_method_nanoseconds(CRAM_TRY_GZIP_RLE)),
                    seconds(cram_method_nanoseconds(CRAM_TRY_RANS0) + cram_method_nanoseconds(CRAM_TRY_RANS1)));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
