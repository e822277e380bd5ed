// The syn modes' filtering of a region's somatic calls: the post-filter's
// keep, drop and test decisions with the p-values of kept records, and the
// threshold FILTERs of mode 4 with the choice of the table's row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/onco/somscan/SomassemNovo.h"
#include "algo/onco/somscan/SynModeFilter.h"
#include "readdata/vcf/VCFRecord.h"

namespace SynModeFilter_test {

namespace {

// A clear somatic call: strong in the tumor, nothing in the normal; PV of
// (20, 30, 5, 0) is 0.0153 and PV2 of (20, 30, 10, 2) 0.0077, and the same
// for the low-MQ pair.
SomCallStats somatic() {
    // The regular and the low-MQ value of each pair start out equal, so a case that changes one of
    // them shows which one the filter reads. The ALT reads behind PV come from AF times depth:
    // 0.25 * 20 = 5.
    SomCallStats s;
    s.tlod = s.tlodLowMq = 10;
    s.tumorAf = s.tumorAfLowMq = 0.25;
    s.nlodf = s.nlodfLowMq = 3;
    s.tumorAfdp = s.tumorAfdpLowMq = 20;
    s.normalAfdp = s.normalAfdpLowMq = 30;
    s.tumorAlthc = s.tumorAlthcLowMq = 10;
    s.normalAlthc = s.normalAlthcLowMq = 2;
    // Present before filtering, so that the empty set checked later shows that a kept call loses
    // the names it came with.
    s.filters = {"t_lod_fstar", "triallelic_site"};
    return s;
}

// Joins INFO in the map's own order, such as "PV=0.02;PV2=0.01", with commas between several
// values of one key. A record without INFO gives an empty string, which is what the rows without
// an info text expect.
std::string infoText(const VCFRecord& rec) {
    std::string text;
    for (const auto& [key, values] : rec.info) {
        text += (text.empty() ? "" : ";") + key + "=";
        for (size_t v = 0; v < values.size(); ++v) text += (v ? "," : "") + values[v];
    }
    return text;
}

}  // namespace

// Each row is checked twice: the verdict alone, then the whole filter on a list of three records.
// Mode 2 never asks for a test here, while modes 3 and 4 test the calls with a normal that are not
// dropped first. A given call stays even if its evidence is weak or its p-value high.
TEST(SynModeFilter, PostFilterKeepsDropsOrTests) {
    enum Kind { SOMATIC, WEAK_LOD, WEAK_AF, EVIDENCE, EVIDENCE_ALTHC, HIGH_P };
    struct Case {
        Kind kind;
        bool withNormal;
        bool given;
        int synMode;
        SynVerdict verdict;  // before any p-value
        // Separate from the verdict, because Test leaves the outcome open: a HIGH_P call is
        // dropped after its test unless it is given.
        bool kept;
        std::string info = {};  // of a kept record
    };
    // The p-values of somatic() as INFO shows them, with two decimals: 0.0153 becomes 0.02 and
    // 0.0077 becomes 0.01.
    const std::string pValues = "PV=0.02;PV2=0.01;PVLOWMQ=0.02;PVLOWMQ2=0.01";
    const Case cases[] = {
        {SOMATIC, false, false, 3, SynVerdict::Keep, true},
        {WEAK_LOD, false, false, 3, SynVerdict::Drop, false},
        {WEAK_AF, false, false, 4, SynVerdict::Drop, false},
        {WEAK_LOD, false, true, 4, SynVerdict::Keep, true},
        {EVIDENCE, true, false, 2, SynVerdict::Drop, false},
        {EVIDENCE_ALTHC, true, false, 4, SynVerdict::Drop, false},
        {EVIDENCE, true, true, 2, SynVerdict::Keep, true},
        {EVIDENCE, true, true, 3, SynVerdict::Test, true, pValues},
        {SOMATIC, true, false, 2, SynVerdict::Keep, true},
        {SOMATIC, true, false, 3, SynVerdict::Test, true, pValues},
        {SOMATIC, true, false, 4, SynVerdict::Test, true, pValues},
        {WEAK_LOD, true, false, 2, SynVerdict::Drop, false},
        {WEAK_LOD, true, true, 2, SynVerdict::Keep, true},
        {HIGH_P, true, false, 3, SynVerdict::Test, false},
        {HIGH_P, true, true, 4, SynVerdict::Test, true, "PV=0.41;PV2=0.01;PVLOWMQ=0.41;PVLOWMQ2=0.01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " normal " << c.withNormal << " given " << c.given
                                        << " syn_mode " << c.synMode);
        SomCallStats s = somatic();
        switch (c.kind) {
            case SOMATIC:
                break;
            case WEAK_LOD:
                s.tlod = 3, s.tlodLowMq = 3.5;
                break;
            case WEAK_AF:
                s.tumorAf = s.tumorAfLowMq = 0.035;
                break;
            case EVIDENCE:
                // Only the low-MQ value falls while nlodf stays at 3, so the drop must come from
                // the low-MQ one. PV and PV2 do not use it, which is why the given call in mode 3
                // still has the usual p-values.
                s.nlodfLowMq = 0.4;
                break;
            case EVIDENCE_ALTHC:
                // One read more than the 2 of somatic(), and in the regular count only; that alone
                // is enough for the drop.
                s.normalAlthc = 3;
                break;
            case HIGH_P:
                // 0.05 * 20 leaves one ALT read in the tumor, so PV rises to 21/51 = 0.41. PV2
                // rests on the unchanged counts 10 and 2 and stays at 0.01.
                s.tumorAf = s.tumorAfLowMq = 0.05;
                break;  // PV of (20, 30, 1, 0) is 21/51
        }
        EXPECT_EQ(synVerdict(s, c.withNormal, c.given, c.synMode), c.verdict);

        // The record sits between two clear calls, which stay in order.
        std::vector<VCFRecord> records(3);
        // Positions 100, 101 and 102 tell the records apart once the middle one may have gone.
        for (size_t k = 0; k < 3; ++k) records[k].pos = uint32_t(100 + k);
        std::vector<SomCallStats> stats = {somatic(), s, somatic()};
        // The mark on the last stats shows that stats are removed together with their record: if
        // only the records shrank, the two lists would no longer match by index.
        stats[0].normalQss = 1, stats[2].normalQss = 3;
        synPostFilter(records, stats, c.withNormal, c.given, c.synMode);
        // Fatal on a wrong size, since the checks below index both lists by position.
        ASSERT_EQ(records.size(), c.kept ? 3u : 2u);
        ASSERT_EQ(stats.size(), records.size());
        EXPECT_EQ(records.back().pos, 102u);
        EXPECT_EQ(stats.back().normalQss, 3);
        // After a drop, index 1 holds the third call, so the checks of the middle one no longer
        // apply.
        if (!c.kept) continue;
        EXPECT_EQ(records[1].pos, 101u);
        EXPECT_TRUE(stats[1].filters.empty());
        EXPECT_EQ(infoText(records[1]), c.info);
        if (c.info.empty()) {
            // P-values are not negative, so a zero sum means that all four were left unset.
            EXPECT_EQ(stats[1].pv + stats[1].pv2 + stats[1].pvLowMq + stats[1].pvLowMq2, 0);
        }
    }
}

TEST(SynModeFilter, ThresholdFilters) {
    // A call no threshold stops on the default autosome SNV row.
    const auto clean = [] {
        // Each case starts from a fresh copy and changes only what it names, so a FILTER can be
        // traced to that change.
        SomCallStats s;
        s.tlodLowMq = 20, s.tumorAfLowMq = 0.3, s.nlodfLowMq = 10;
        s.pv = s.pv2 = 0.001;
        s.ecnt = 1;
        return s;
    };
    struct Case {
        std::string what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(SomCallStats&);
        const char* withNormal;  // the FILTER, nullptr for none
        // Differs from the column with a normal where the change touches germline or normal
        // evidence: without a normal those values stop nothing.
        const char* tumorOnly;
    };
    // Rows with several changes fix the order of the tests, as only the first FILTER that applies
    // is returned. Limits are probed from close by: PV 0.0075 passes and PV2 0.008 does not. Of
    // the normal ALT rows with base qualities, 2 reads of 400 are a share of 0.005 and 1 of 50 a
    // share of 0.02; both are stopped.
    const Case cases[] = {
        {"clean", [](SomCallStats&) {}, nullptr, nullptr},
        {"low TLODLOWMQ wins over everything after it",
         [](SomCallStats& s) { s.tlodLowMq = 16, s.nlodfLowMq = 0, s.ecnt = 3; }, "t_lod_fstar", "t_lod_fstar"},
        {"low tumor AFLOWMQ", [](SomCallStats& s) { s.tumorAfLowMq = 0.05; }, "t_lod_fstar", "t_lod_fstar"},
        {"low NLODFLOWMQ", [](SomCallStats& s) { s.nlodfLowMq = 0.4; }, "germline_risk", nullptr},
        {"at germline risk NLODFLOWMQ must reach 6.95",
         [](SomCallStats& s) { s.germlineAtRisk = true, s.nlodfLowMq = 6.9; }, "germline_risk", nullptr},
        {"NLODFLOWMQ 6.9 is enough off known sites", [](SomCallStats& s) { s.nlodfLowMq = 6.9; }, nullptr, nullptr},
        {"PV2 0.008 above 0.0075", [](SomCallStats& s) { s.pv2 = 0.008; }, "germline_risk", nullptr},
        {"PV 0.0075 is not above it", [](SomCallStats& s) { s.pv = 0.0075; }, nullptr, nullptr},
        {"normal high-confidence ALT reads with base qualities",
         [](SomCallStats& s) { s.normalQss = 30, s.normalAlthcLowMq = 2, s.normalAfdpLowMq = 400; },
         "alt_allele_in_normal", nullptr},
        {"one normal high-confidence ALT read of 50",
         [](SomCallStats& s) { s.normalQss = 30, s.normalAlthcLowMq = 1, s.normalAfdpLowMq = 50; },
         "alt_allele_in_normal", nullptr},
        {"normal ALT reads without base qualities: only the multi-event test",
         [](SomCallStats& s) { s.normalAlthcLowMq = 1; }, nullptr, nullptr},
        {"two calls 5 apart", [](SomCallStats& s) { s.ecnt = 2, s.minEd = 5; }, "clustered_events", "clustered_events"},
        {"three calls 5 apart: clustered comes first", [](SomCallStats& s) { s.ecnt = 3, s.minEd = 5; },
         "clustered_events", "clustered_events"},
        {"two ALTs of one site: MIN_ED 0 is never clustered", [](SomCallStats& s) { s.ecnt = 2, s.minEd = 0; }, nullptr,
         nullptr},
        {"two calls 20 apart", [](SomCallStats& s) { s.ecnt = 2, s.minEd = 20; }, nullptr, nullptr},
        {"ECNT 3", [](SomCallStats& s) { s.ecnt = 3, s.minEd = 20; }, "homologous_mapping_event",
         "homologous_mapping_event"},
        {"two calls and a normal ALT read", [](SomCallStats& s) { s.ecnt = 2, s.minEd = 20, s.normalAlthcLowMq = 1; },
         "multi_event_alt_allele_in_normal", nullptr},
    };
    const SynThresholdTable table;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SomCallStats s = clean();
        c.change(s);
        // A std::string must not be built from a null pointer, so "no FILTER" gets a printable
        // name. It also makes the comparison one of text, not of addresses.
        const auto name = [](const char* n) { return std::string(n ? n : "(none)"); };
        EXPECT_EQ(name(synThresholdFilter(table.values[SynThresholdTable::SNV], s, true)), name(c.withNormal));
        EXPECT_EQ(name(synThresholdFilter(table.values[SynThresholdTable::SNV], s, false)), name(c.tumorOnly));
    }
}

TEST(SynModeFilter, RowOfARecord) {
    // REF is read from the first letter and ALT from the second, so the two differ at their first
    // base and a 3-base ALT still ends inside the array.
    static const char bases[] = "ACGTT";
    struct Case {
        const char* contig;
        int refLength;
        int altLength;
        int row;
    };
    // The row follows from whether the lengths are equal, not from the length itself: 2>2 and 3>3
    // use the SNV rows. X counts with or without "chr" and in either case, but only as the whole
    // name, so "chrX_random" and "X1" use the general rows, as chrY does.
    const Case cases[] = {
        {"X", 1, 1, SynThresholdTable::SNV_CHRX},      {"x", 1, 2, SynThresholdTable::INDEL_CHRX},
        {"chrX", 2, 2, SynThresholdTable::SNV_CHRX},   {"chrx", 3, 1, SynThresholdTable::INDEL_CHRX},
        {"chrX_random", 1, 1, SynThresholdTable::SNV}, {"X1", 1, 3, SynThresholdTable::INDEL},
        {"chr1", 3, 3, SynThresholdTable::SNV},        {"chrY", 2, 1, SynThresholdTable::INDEL},
    };
    // TLODLOWMQ 14 passes the chromosome SNV row (12.3), not the autosome
    // one (16.8): the row decides the FILTER.
    SomCallStats s;
    s.tlodLowMq = 14, s.tumorAfLowMq = 0.3, s.nlodfLowMq = 10, s.ecnt = 1;
    const SynThresholdTable table;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.contig) + " " + std::to_string(c.refLength) + ">" + std::to_string(c.altLength));
        VCFRecord rec;
        rec.chrom = c.contig;
        rec.ref = Allele{bases, c.refLength, 0};
        rec.alts.push_back(Allele{bases + 1, c.altLength, 0});
        EXPECT_EQ(synThresholdRow(rec.chrom, rec), c.row);
        std::vector<SomCallStats> stats = {s};
        addSynThresholdFilters(table, {rec}, stats, false);
        // The other values pass, so the FILTER depends on the row's TLODLOWMQ limit alone. The
        // indel rows stop 14 too, which leaves SNV_CHRX as the one row without a FILTER.
        EXPECT_EQ(stats[0].filters.count("t_lod_fstar"), c.row == SynThresholdTable::SNV_CHRX ? 0u : 1u);
    }
}

}  // namespace SynModeFilter_test
