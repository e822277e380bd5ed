// Phasing of the novo engine's somatic calls: which haplotypes count as
// supported, and the PGT/PID groups, read back by bcftools from a VCF of the
// phased records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/onco/somscan/SomPhaser.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace SomPhaser_test {

using namespace olvex::test;

namespace {

// One somatic call of a case: it becomes one VCF record and one add() on the phaser.
struct Call {
    uint32_t pos;               // 0-based
    std::vector<int> carriers;  // haplotypes carrying the ALT
    bool germline = false;      // at germline risk
    bool secondAllele = false;  // another ALT of the site still called
    // The default is what bcftools prints for two absent FORMAT values, so a call that sets
    // nothing expects to stay unphased.
    std::string want = ". .";   // "PGT PID" of both samples
};

// Holds the input and expected result of both stages: the reads lead to wantMarks, and those marks
// then decide how the calls are phased.
struct Case {
    std::string what;
    int H;
    // Per read, the haplotypes it fits best (likelihood 0, the others -5);
    // an empty set is a read the filter rejected.
    std::vector<std::vector<int>> reads;
    std::vector<int> wantMarks;
    std::vector<Call> calls;
    int wantSpan = 0;  // after phasing both samples
};

std::vector<std::vector<int>> times(int n, std::vector<int> best) {
    return std::vector<std::vector<int>>(size_t(n), best);
}

std::vector<std::vector<int>> join(std::initializer_list<std::vector<std::vector<int>>> parts) {
    std::vector<std::vector<int>> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Builds a row-major table, one row of H log-likelihoods per read, so read r and haplotype h sit
// at r * H + h.
std::vector<double> likelihoodsOf(const std::vector<std::vector<int>>& reads, int H) {
    std::vector<double> table;
    for (const std::vector<int>& best : reads) {
        std::vector<double> row(size_t(H), -5.0);
        // NaN in column 0 flags a rejected read. The other cells stay at -5, so such a read must
        // be skipped as a whole: in the case with three of them, haplotypes 1 and 2 would
        // otherwise tie for it and reach the minimum.
        if (best.empty()) row[0] = std::nan("");
        for (int h : best) row[size_t(h)] = 0.0;
        table.insert(table.end(), row.begin(), row.end());
    }
    return table;
}

}  // namespace

TEST(SomPhaser, SupportedHaplotypesAndPhaseGroups) {
    ASSERT_TRUE(requireProgram("bcftools"));
    // Four supported haplotypes 1..4 (anchor 1); haplotype 0 has one read.
    const auto fourOfFive = join({times(1, {0}), times(2, {1}), times(2, {2}), times(2, {3}), times(2, {4})});
    // A PID is the 1-based position, REF and ALT of a group's first call, so pos 99 gives 100_A_C.
    // The span adds the distance within each group once per sample: calls at 99 and 119 give 2 *
    // 20 = 40. A call in two groups counts in both: 299 against 199 and 99 gives 2 * (100 + 200).
    const Case cases[] = {
        {"calls on the same haplotypes: one group, the first call's PID",
         3,
         join({times(2, {0}), times(2, {1}), times(2, {2})}),
         {1, 1, 1},
         {{99, {1}, false, false, "0|1 100_A_C"}, {119, {1}, false, false, "0|1 100_A_C"}},
         40},
        {"opposite copies: complement patterns with opposite signs",
         5,
         fourOfFive,
         {0, 1, 1, 1, 1},
         {{99, {1, 2}, false, false, "0|1 100_A_C"}, {149, {3, 4}, false, false, "1|0 100_A_C"}},
         100},
        {"carriers all unsupported: the zero pattern is never phased",
         5,
         fourOfFive,
         {0, 1, 1, 1, 1},
         {{99, {0}}, {149, {0}}}},
        {"a lone call", 3, join({times(2, {1}), times(2, {2})}), {0, 1, 1}, {{99, {2}}}},
        {"somatic {2} nested in germline {2, 3} joins it; {2, 4} stays apart",
         5,
         fourOfFive,
         {0, 1, 1, 1, 1},
         {{99, {2, 3}, true, false, "0|1 100_A_C"},
          {109, {2}, false, false, "0|1 100_A_C"},
          {199, {2, 4}, false, false, "0|1 200_A_C"},
          {209, {2, 4}, false, false, "0|1 200_A_C"}},
         2 * (10 + 10)},
        {"one somatic pattern nested in two germline patterns joins both, in key order",
         5,
         fourOfFive,
         {0, 1, 1, 1, 1},
         {{99, {2, 3}, true, false, "0|1 100_A_C"},
          {199, {2, 4}, true, false, "0|1 200_A_C"},
          {299, {2}, false, false, "0|1,0|1 200_A_C,100_A_C"}},
         2 * (100 + 200)},
        {"a germline-risk call with a second called ALT is not added",
         3,
         join({times(2, {1}), times(2, {2})}),
         {0, 1, 1},
         {{99, {1}, true, true}, {119, {1}}}},
        {"no haplotype with enough reads: nothing is marked or phased",
         3,
         join({times(1, {0}), times(1, {1}), times(1, {2}), times(3, {})}),
         {0, 0, 0},
         {{99, {1}}, {119, {1}}}},
        {"a read shared with a marked haplotype no longer counts for the other",
         3,
         join({times(2, {1}), times(3, {1, 2})}),
         {0, 1, 0},
         {}},
        {"ties go to the lowest haplotype, which then claims the shared reads", 3, times(3, {1, 2}), {0, 1, 0}, {}},
    };
    static const char bases[] = "ACGT";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<double> table = likelihoodsOf(c.reads, c.H);
        std::vector<int> marks(size_t(c.H), 0);
        // The last argument is the fewest reads a haplotype needs. Reads are claimed as haplotypes
        // are marked: with two reads for {1} and three for {1, 2}, haplotype 1 takes all five and
        // leaves none for haplotype 2.
        selectSupportedHaplotypes(int(c.reads.size()), c.H, table.data(), marks, 2);
        EXPECT_EQ(marks, c.wantMarks);

        // All haplotypes share one text, so the grouping can come only from the carrier lists and
        // the marks.
        const std::vector<Allele> haplotypes(size_t(c.H), Allele{bases, 4, 0});
        std::vector<VCFRecord> records;
        // The phaser is built while records is still empty and writes its results into it, so it
        // works on this vector itself, which must outlive it.
        BuggySomPhaser phaser(haplotypes, records, marks);
        for (const Call& call : c.calls) {
            records.emplace_back();
            VCFRecord& rec = records.back();
            rec.chrom = "chr1";
            rec.pos = call.pos;
            rec.ref = Allele{bases, 1, 0};
            rec.alts.push_back(Allele{bases + 1, 1, 0});
            rec.qual = 50;
            rec.setFormatString("T", "GT", "0/1");
            rec.setFormatString("N", "GT", "0/0");
            // These are the site's two ALTs, the called one second; length 0 marks the other as
            // dropped.
            const std::vector<Allele> siteAlleles = {Allele{bases + 2, call.secondAllele ? 1 : 0, 0},
                                                     Allele{bases + 1, 1, 0}};
            // The lists have one more entry than siteAlleles, as the REF comes first; the carriers
            // therefore line up with the second ALT.
            const std::vector<std::vector<int>> hapLists = {{}, {0}, call.carriers};
            phaser.add(siteAlleles, hapLists, call.germline);
        }
        // Phasing runs after every call is added, once per sample, and the span accumulates over
        // both runs.
        phaser.phase("T");
        phaser.phase("N");
        EXPECT_EQ(phaser.span(), c.wantSpan);
        if (c.calls.empty()) continue;

        TempDir dir;
        // PGT and PID are declared even for cases that phase nothing, because bcftools query
        // rejects a tag the header lacks.
        std::string text =
            "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            "##FORMAT=<ID=PGT,Number=1,Type=String,Description=\"Physical phasing haplotype information\">\n"
            "##FORMAT=<ID=PID,Number=1,Type=String,Description=\"Physical phasing ID information\">\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n";
        for (const VCFRecord& rec : records) rec.appendText(text, {"T", "N"});
        writeFile(dir.file("phased.vcf"), text);
        std::string want;
        for (const Call& call : c.calls)
            want += std::to_string(call.pos + 1) + " " + call.want + " " + call.want + "\n";
        // The bracketed part repeats per sample, giving lines such as "100 0|1 100_A_C 0|1
        // 100_A_C"; the doubled backslash leaves the newline escape for bcftools to expand.
        EXPECT_EQ(runOk({"bcftools", "query", "-f", "%POS[ %PGT %PID]\\n", dir.file("phased.vcf")}), want);
    }
}

}  // namespace SomPhaser_test
