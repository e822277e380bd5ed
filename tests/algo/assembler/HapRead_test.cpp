// A candidate haplotype as the pseudo-read the assembly callers write: its
// fields, and the record it turns into.
#include "algo/assembler/HapRead.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace HapRead_test {

using namespace olvex::test;

namespace {

// A template read owning its record.
std::unique_ptr<BAMRead> makeRead(const std::string& name, int tid, int pos, const std::string& cigarText,
                                  uint16_t flag) {
    std::vector<uint32_t> cigar = cigarFromText(cigarText);
    int n = 0, span = 0;
    for (uint32_t e : cigar) {
        // Operations that consume the query add to the number of bases, those that consume the
        // reference add to the span, so 20M at position 40 gives 20 bases and an end of 60, while
        // an insertion would lengthen only the bases.
        if (bam_cigar_consumes_query(bam_cigar_op(e))) n += int(bam_cigar_oplen(e));
        if (bam_cigar_consumes_ref(bam_cigar_op(e))) span += int(bam_cigar_oplen(e));
    }
    std::string bases(size_t(n), 'C');
    std::vector<uint8_t> quals(size_t(n), 30);
    BamRecordPtr b = makeBamRecord();
    bam_build_record(b.get(), name.c_str(), int(name.size()), flag, tid, pos, pos + span, 50, int(cigar.size()),
                     cigar.data(), -1, -1, 0, n, bases.c_str(), quals.data(), 0, nullptr);
    return std::make_unique<BAMRead>(b.get(), nullptr, false, 0);
}

TEST(HapRead, HaplotypeAsARead) {
    auto tmpl = makeRead("t", 1, 40, "20M", BAM_FPAIRED);
    std::string bases = "ACGTACGTAA";
    Haplotype hap(bases.c_str(), bases.size(), GenomeLoc{45, 54, "chr2"});
    // A cigar element keeps its length above the low four bits and its operator in them. 8M1I1M
    // covers 10 read bases, the length of the text, and 9 reference bases, which is 54 - 45.
    hap.cigar.push_back(8u << 4 | 0);
    hap.cigar.push_back(1u << 4 | 1);
    hap.cigar.push_back(1u << 4 | 0);
    HapRead hr(hap, *tmpl);
    EXPECT_STREQ(hr.name, "HAPLOTYPE");
    EXPECT_EQ(hr.tid, 1);
    // The template starts at 40 and is flagged as paired, so these values show that the position
    // comes from the haplotype and the template's flag is not carried over.
    EXPECT_EQ(hr.pos, 45);
    EXPECT_EQ(hr.mpos, 45);
    EXPECT_EQ(hr.end, 54);
    EXPECT_EQ(hr.flag, BAM_FREAD1);
    EXPECT_EQ(hr.mapq, 60);
    EXPECT_EQ(hr.cigarString(), "8M1I1M");
    BamRecordPtr b = makeBamRecord();
    hr.toBam(b.get());
    char seq[16] = {};
    bam_decode_seq(b.get(), seq, false);
    EXPECT_STREQ(seq, "ACGTACGTAA");
    // The quality is compared as the raw stored byte, the character's own value 78.
    EXPECT_EQ(bam_qual(b.get())[0], 'N');
}

}  // namespace

}  // namespace HapRead_test
