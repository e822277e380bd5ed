// CRAM slices and records: the input is a whole CRAM file, read record by
// record into BAM records against a fixed reference (contigs chr1, chr2
// and s0 to s29 of random bases, so the slices' digests are not checked).
// Every record handed out must convert within its own bounds.
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "readdata/FastaReference.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/cram/CramBamConvert.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/container/cram_file.h"

namespace {

FastaReference& fuzzReference() {
    static FastaReference* ref = [] {
        std::mt19937 rng(1);
        std::string fa, fai;
        auto add = [&](const std::string& name, int n) {
            const size_t offset = fa.size() + name.size() + 2;
            fa += ">" + name + "\n";
            for (int i = 0; i < n; ++i) fa += "ACGT"[rng() % 4];
            fa += "\n";
            fai += name + "\t" + std::to_string(n) + "\t" + std::to_string(offset) + "\t" + std::to_string(n) + "\t" +
                   std::to_string(n + 1) + "\n";
        };
        add("chr1", 6000);
        add("chr2", 3000);
        for (int i = 0; i < 30; ++i) add("s" + std::to_string(i), 150);
        auto& scratch = olvex::fuzz::Scratch::get();
        const std::string path = scratch.put("ref.fa", fa.data(), fa.size());
        scratch.put("ref.fa.fai", fai.data(), fai.size());
        auto* r = new FastaReference;
        r->open(path.c_str());
        return r;
    }();
    return *ref;
}

}  // namespace

OLVEX_FUZZ_TARGET(cram_slice) {
    const std::string path = olvex::fuzz::Scratch::get().put("in.cram", data, size);
    cram_fd* fd = cram_file_open(path.c_str(), "rb");
    if (!fd) return 0;
    fd->refs->bridge = CramRef::forReference(&fuzzReference());
    fd->ignore_md5 = 1;
    BamRecordPtr b = makeBamRecord();
    try {
        for (int records = 0; records < 100000; ++records) {
            const int n = cram_next_bam(fd, b.get());
            if (n < 0) break;
            if (n != b->data_len || b->core.l_qname < 1 || bam_qname(b.get())[b->core.l_qname - 1] != 0) abort();
        }
    } catch (const std::exception&) {
        // A contig the fixed reference lacks ends the input.
    }
    cram_file_close(fd);
    return 0;
}
