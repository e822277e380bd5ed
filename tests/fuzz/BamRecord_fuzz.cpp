// BAM records: the input is the uncompressed record stream of a BAM file
// whose header names two contigs (chr1 of 1000 bases, chr2 of 500). Every
// record the reader accepts goes through the accessors the traversal and
// the writers use.
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/bgzfhandle/BGZFHandle.h"

namespace {

void putLE32(std::string& out, int32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char(uint32_t(v) >> (8 * i)));
}

std::string headerBytes() {
    std::string h("BAM\1", 4);
    const std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";
    putLE32(h, int32_t(text.size()));
    h += text;
    putLE32(h, 2);
    for (const auto& [name, len] : {std::pair<std::string, int>{"chr1", 1000}, {"chr2", 500}}) {
        putLE32(h, int32_t(name.size() + 1));
        h += name;
        h.push_back('\0');
        putLE32(h, len);
    }
    return h;
}

void touch(const bam1_t* b) {
    if (!bam_lengths_valid(b)) return;
    // Sinks keep the reads from being optimised away; aux values may be any
    // bits (a NaN float), so they are summed as doubles.
    volatile uint32_t sink = 0;
    volatile double values = 0;
    sink = sink + bam_record_end(b);
    std::vector<char> bases(size_t(b->core.l_qseq) + 1);
    bam_decode_seq(b, bases.data(), (b->core.flag & BAM_FREVERSE) != 0);
    for (uint32_t i = 0; i < b->core.n_cigar; ++i) sink = sink + bam_cigar_oplen(bam_cigar_at(b, int(i)));
    std::vector<const uint8_t*> aux;
    bam_aux_list(b, &aux);
    char text[1024];
    for (const uint8_t* tag : aux) {
        bam_aux_format(text, sizeof text, tag);
        switch (tag[2]) {
            case 'f':
                values = values + bam_aux_float(tag + 2);
                break;
            case 'd':
                values = values + bam_aux_double(tag + 2);
                break;
            case 'Z':
            case 'H':
                sink = sink + uint32_t(bam_aux_string(tag + 2)[0]);
                break;
            case 'A':
                sink = sink + uint32_t(bam_aux_char(tag + 2));
                break;
            default:
                values = values + bam_aux_int(tag + 2);
        }
    }
    BamRecordPtr copy(bam_dup_record(b));
    if (copy) bam_aux_remove_pg(copy.get());
}

}  // namespace

OLVEX_FUZZ_TARGET(bam_record) {
    static const std::string header = headerBytes();
    auto& scratch = olvex::fuzz::Scratch::get();
    const std::string path = scratch.path("in.bam");
    {
        scratch.remove("in.bam");
        BGZFHandle out;
        if (out.openFile(path.c_str(), "w1") != 0) abort();
        if (out.write(header.data(), header.size()) != ssize_t(header.size())) abort();
        if (size > 0 && out.write(data, size) != ssize_t(size)) abort();
        if (out.close() != 0) abort();
    }
    try {
        std::unique_ptr<BAMHandle> bam(BAMHandle::open(path.c_str(), nullptr, false));
        if (!bam || !bam->getHeader()) return 0;
        BamRecordPtr owner = makeBamRecord();
        bam1_t* rec = owner.get();  // readRecord keeps a record it is given
        while (bam->readRecord(rec) > 0)
            if (bam->checkRecord(rec)) touch(rec);
    } catch (const std::exception&) {
    }
    return 0;
}
