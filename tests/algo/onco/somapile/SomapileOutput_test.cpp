// The call statistics table of the tumor/normal pileup caller: its two
// header lines, and rows of hand-filled records read back by column.
#include "algo/onco/somapile/SomapileOutput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/onco/somapile/SomapilePileup.h"
#include "support/TestSupport.h"

namespace SomapileOutput_test {

namespace {

using olvex::test::splitLines;

// Empty fields are kept, so "a", two tabs and "b" give three entries. Rows relies on this, since
// the column of failure reasons is empty for a kept call and dropping it would shift the
// judgement.
std::vector<std::string> tabs(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        out.push_back(line.substr(at, tab - at));
    // The last field has no tab after it; an empty line therefore still gives one empty field.
    out.push_back(line.substr(at));
    return out;
}

// A panel-of-normals event whose INFO column is `info`, in `text`.
VCFCache::Event ponEvent(const std::string& info, std::string& text) {
    static const char kColumns[] = "chr1\0rs1\0A\0C\0.\0.\0";  // CHROM..FILTER, each ended
    // The length is given explicitly because the text contains zero bytes. sizeof also counts the
    // literal's own final zero, so 1 is taken off and INFO begins at offset 17.
    text = std::string(kColumns, sizeof kColumns - 1) + info + std::string(1, '\0');
    VCFCache::Event e;
    // The event points into the caller's `text`, which must stay alive and unchanged as long as
    // the event is used.
    e.line = text.data();
    e.offset[VCFCache::Event::INFO] = sizeof kColumns - 1;
    return e;
}

TEST(SomapileCallStats, Header) {
    const std::vector<std::string> lines = splitLines(callStatsHeader("Somapile"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "##zelkoin Somapile");
    const std::vector<std::string> names = tabs(lines[1]);
    // The positions checked here are 0-based, one less than the column numbers in the table of
    // Rows: the judgement is names[50] here and column 51 there.
    ASSERT_EQ(names.size(), 51u);
    EXPECT_EQ(names[0], "contig");
    EXPECT_EQ(names[33], "normal_best_gt");
    EXPECT_EQ(names[43], "strand_bias_counts");
    EXPECT_EQ(names[50], "judgement");
}

// The context at a contig's start and past its end (the buffer holds the
// contig's seven bases).
TEST(SomapileCallStats, Context) {
    const char ref[] = "GATTACA";
    struct Case {
        uint32_t pos;
        const char* want;
    } cases[] = {{0, "---xATT"}, {1, "--GxTTA"}, {3, "GATxACA"}, {5, "TTAxANN"}, {6, "TACxNNN"}};
    // Three bases on each side with an x for the position itself, plus the final zero, fill the 8
    // bytes. At position 5 the left side is bases 2 to 4, TTA, and on the right only base 6
    // exists, so the rest is N.
    for (const Case& c : cases) {
        char out[8];
        callStatsContext(ref, 0, 7, c.pos, out);
        EXPECT_STREQ(out, c.want) << c.pos;
    }
    // A buffer that starts inside the contig: 'N' before it, '-' only before
    // the contig.
    char out[8];
    // The buffer holds contig bases 2 to 6. For position 3, bases 0 and 1 exist in the contig but
    // not in the buffer and become N, and base 2 gives the T.
    callStatsContext(ref + 2, 2, 5, 3, out);
    EXPECT_STREQ(out, "NNTxACA");
}

// Rows of hand-filled records: the text columns, the judgement and the
// count of normals of a panel-of-normals event by its INFO text.
TEST(SomapileCallStats, Rows) {
    struct Case {
        const char* what;
        int32_t reasons;
        uint8_t flags;
        const char* ponInfo;  // null: no event
        double fpirMedian;
        // contig position context ref alt ... by column number (1-based)
        std::vector<std::pair<int, std::string>> want;
    };
    // A median of -1 prints as n/a and takes its deviation with it, though that is 3 in every
    // case, while a median of 0 is a real value. The normals' count adds up the AC values, 2 + 3 =
    // 5, with a missing value adding nothing. 0xfff sets twelve bits, one for each of the twelve
    // reason names.
    const std::vector<Case> cases = {
        {"keep, novel, uncovered",
         0,
         0,
         nullptr,
         -1,
         {{1, "chr1"},
          {2, "2"},
          {3, "--GxTTA"},
          {4, "A"},
          {5, "C"},
          {6, "T"},
          {7, "none"},
          {8, "0"},
          {9, "NOVEL"},
          {10, "UNCOVERED"},
          {45, "n/a"},
          {46, "n/a"},
          {49, "0"},
          {50, ""},
          {51, "KEEP"}}},
        {"two reasons, both known sites, the normals' count",
         FAIL_FSTAR_TUMOR_LOD | FAIL_TRIALLELIC_SITE,
         LOCUS_DBSNP | LOCUS_COSMIC | LOCUS_PON | LOCUS_COVERED,
         "AC=2,3;AF=0.1",
         12.5,
         {{9, "DBSNP+COSMIC"},
          {10, "COVERED"},
          {45, "12.500000"},
          {46, "3.000000"},
          {49, "5"},
          {50, "fstar_tumor_lod,triallelic_site"},
          {51, "REJECT"}}},
        {"AC the last key: all its values",
         FAIL_SEEN_IN_PON,
         LOCUS_COSMIC | LOCUS_PON,
         "AF=0.1;AC=2,3",
         0,
         {{9, "COSMIC"}, {45, "0.000000"}, {49, "5"}, {50, "seen_in_panel_of_normals"}, {51, "REJECT"}}},
        {"AC, not a key that ends in AC", 0, LOCUS_PON, "MLEAC=7;AC=1;AF=0.1", -1, {{49, "1"}}},
        {"AC of missing values", 0, LOCUS_PON, "AC=.,2", -1, {{49, "2"}}},
        {"AC values past the next key do not count",
         0,
         LOCUS_DBSNP | LOCUS_PON,
         "AC=4;AF=0.1,0.2",
         -1,
         {{9, "DBSNP"}, {49, "4"}}},
        {"no AC", 0, LOCUS_PON, "AF=0.5", -1, {{49, "0"}}},
        {"every reason",
         0xfff,
         0,
         nullptr,
         -1,
         {{50,
           "fstar_tumor_lod,nearby_gap_events,possible_contamination,germline_risk,normal_lod,alt_allele_in_normal,"
           "clustered_read_position,strand_artifact,poor_mapping_region_mapq0,"
           "poor_mapping_region_alternate_allele_mapq,seen_in_panel_of_normals,triallelic_site"}}},
    };
    const char ref[] = "GATTACA";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocusRecord locus;
        locus.position = 1;
        locus.refBase = 'A';
        locus.flags = c.flags;
        // Declared outside the if below, because the locus keeps a pointer to the event and the
        // event one into the text until the row is written.
        std::string text;
        VCFCache::Event event;
        if (c.ponInfo) {
            event = ponEvent(c.ponInfo, text);
            locus.ponEvent = &event;
        }
        LocusResults results;
        results.power = 0.25;
        results.total_reads = 40;
        CandidateAllele allele;
        allele.altBase = 'C';
        allele.failureReasons = c.reasons;
        allele.tumor_alt_fpir_median = c.fpirMedian;
        allele.tumor_alt_fpir_mad = 3;
        allele.tumor_alt_rpir_median = -1;
        // With reference A and alternate C, genotype 1 is the heterozygous one and prints as "AC".
        allele.normal_best_gt = 1;
        allele.strand_bias_counts[0] = 1;
        allele.strand_bias_counts[3] = 4;
        allele.t_alt_max_mapq = 255;
        CallStatsNames names;
        names.tumor = "T";
        names.contaminationFrac = 0.02f;
        char context[8];
        callStatsContext(ref, 0, 7, locus.position, context);

        char* buf = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buf, &size);
        ASSERT_GT(writeCallStatsRow(out, "chr1", context, locus, results, allele, names), 0);
        // open_memstream guarantees buf and size only after a flush or close, so the stream is
        // closed before the row is copied. The buffer then belongs to the caller and is released
        // with free.
        fclose(out);
        const std::string row(buf, size);
        free(buf);
        ASSERT_EQ(row.back(), '\n');
        // The newline is cut off first, or it would stick to the judgement in the last column.
        const std::vector<std::string> cols = tabs(row.substr(0, row.size() - 1));
        ASSERT_EQ(cols.size(), 51u) << row;
        for (const auto& [column, value] : c.want) EXPECT_EQ(cols[size_t(column - 1)], value) << "column " << column;
        // Columns every row shares.
        EXPECT_EQ(cols[10], "0.250000");
        EXPECT_EQ(cols[15], "40");
        EXPECT_EQ(cols[22], "0.020000");
        EXPECT_EQ(cols[30], "255");
        EXPECT_EQ(cols[33], "AC");
        EXPECT_EQ(cols[43], "(1,0,0,4)");
        // These two columns are n/a because tumor_alt_rpir_median is -1 in every case.
        EXPECT_EQ(cols[46], "n/a");
        EXPECT_EQ(cols[47], "n/a");
    }
}

}  // namespace

}  // namespace SomapileOutput_test
