/*
 * Makes a BAMRead for filter tests out of a name, flag, mapping quality and cigar text. One pass
 * over the cigar packs the operations and sums the query and reference lengths, which then size
 * the bases and set the end of the alignment in the record the read is built from.
 */
#include "readdata/ReadFilterTestUtil.h"

#include <stdexcept>
#include <vector>

namespace olvex::test {

std::unique_ptr<BAMRead> makeRead(const std::string& name, uint16_t flag, uint8_t mapq, const std::string& cigar) {
    std::vector<uint32_t> ops;
    int n = 0, bases = 0, refLen = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (c - '0');
            continue;
        }
        uint32_t op = static_cast<uint32_t>(std::string(kCigarOps).find(c));
        // BAM packs the length above a four-bit operation code: 5S, with S as code 4, becomes 5 <<
        // 4 | 4 = 84.
        ops.push_back(uint32_t(n) << 4 | op);
        if (bam_cigar_consumes_query(op)) bases += n;
        if (bam_cigar_consumes_ref(op)) refLen += n;
        n = 0;
    }
    if (ops.empty()) bases = 20;
    std::string seq(bases, 'A');
    std::vector<uint8_t> qual(bases, 30);
    // A cigar that covers no reference, or none at all, still spans one position, so the end is
    // 101 for a start of 100.
    BamRecordPtr b = makeBamRecord();
    int rc = bam_build_record(b.get(), name.c_str(), int(name.size()), flag, 0, 100, 100 + (refLen ? refLen : 1), mapq,
                              int(ops.size()), ops.data(), -1, -1, 0, bases, seq.c_str(), qual.data(), 0, nullptr);
    if (rc < 0) throw std::runtime_error("bam_build_record failed");
    return std::make_unique<BAMRead>(b.get(), nullptr, false, 0);
}

}  // namespace olvex::test
