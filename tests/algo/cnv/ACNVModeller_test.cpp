// The segment modeller: the similarity test and the merged summaries, the
// merging pass over hand-set summaries, the merging rounds with a scripted
// merge, and the three output files from hand-set draws.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/ACNVModeller.h"
#include "support/TestSupport.h"

namespace ACNVModeller_test {

using namespace olvex::test;

namespace {

// Checks the segment modeller on inputs built by hand, so each expected value can be worked out on
// paper. Small builders make posterior summaries and joint segments. The merge tests load these
// straight into an ACNVModeller, whose segment list and two summary lists run in parallel, one
// entry per segment. The rounds test replaces merging and fitting with callbacks and checks how
// often each runs and what is logged. The writer tests fill the draws of the two inner modellers,
// which must match the modeller's own segments when the files are written.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The interval is symmetric, so its full width is twice halfWidth. The deciles run from center to
// center + 8 whatever the interval, which shows from which input a combined summary took them. A
// NaN center turns the bounds and deciles NaN as well.
PosteriorSummary summary(double center, double halfWidth) {
    PosteriorSummary s{center, center - halfWidth, center + halfWidth, {}};
    for (int i = 0; i < 9; ++i) s.deciles[i] = center + i;
    return s;
}

// Each segment starts with two targets at the half-open range 0 to 2, so a test that checks merged
// ranges must move the second segment's range itself. With sites at 0 the SNP fields keep their
// defaults.
JointSegment segment(const char* contig, uint32_t start, uint32_t end, int sites) {
    JointSegment s;
    s.contig = contig;
    s.start = start;
    s.end = end;
    s.cnvCount = 2;
    s.cnvBegin = 0, s.cnvEnd = 2;
    if (sites > 0) s.snpCount = sites, s.snpBegin = 0, s.snpEnd = sites;
    return s;
}

}  // namespace

TEST(ACNVModellerSummaries, SimilarityAndCombination) {
    struct Case {
        // Printed on failure, since the loop below checks every case in one test.
        const char* label;
        PosteriorSummary a, b;
        double t;
        bool similar;
    };
    // The centers' distance must be strictly below t times the wider of the two full widths. In
    // the third case the widths are 0.1 and 1, so 1 < 1.5 x 1 holds, while a's own width would
    // allow only 0.15. With t at 0 even equal centers fail, as 0 < 0 is false. A NaN center skips
    // the comparison and counts as similar.
    const Case cases[] = {
        {"distance 1 below 2 x width 1", summary(0, 0.5), summary(1, 0.05), 2, true},
        {"strict: distance equal to t x width", summary(0, 0.5), summary(1, 0.05), 1, false},
        {"b's wider interval decides", summary(0, 0.05), summary(1, 0.5), 1.5, true},
        {"threshold 0 never for finite centers", summary(0, 0.5), summary(0, 0.5), 0, false},
        {"a NaN center is similar to anything", summary(kNaN, 0.5), summary(100, 0), 0, true},
        {"b NaN too", summary(3, 0), summary(kNaN, 0), 0, true},
    };
    for (const Case& c : cases) EXPECT_EQ(segmentsSimilar(c.a, c.b, c.t), c.similar) << c.label;

    // Precision weighting: sigma 1 and 2 give weights 4/5 and 1/5.
    PosteriorSummary m = combinePosteriorSummaries(summary(0, 1), summary(5, 2));
    // Weights are 1/sigma squared, with the half-width as sigma: 1 and 1/4, so the center is 0 x
    // 4/5 + 5 x 1/5 = 1.
    EXPECT_DOUBLE_EQ(m.center, 1.0);
    // The combined variance is 1 / (1 + 1/4) = 0.8, narrower than either input, and the new
    // interval is symmetric around the new center.
    EXPECT_DOUBLE_EQ(m.upper - m.center, std::sqrt(0.8));
    EXPECT_DOUBLE_EQ(m.center - m.lower, std::sqrt(0.8));
    // Deciles are not weighted: the first summary's are kept as they are, even though the center
    // has moved.
    EXPECT_EQ(m.deciles, summary(0, 1).deciles);
    // One NaN: the other whole; two: the first.
    m = combinePosteriorSummaries(summary(kNaN, 1), summary(5, 2));
    EXPECT_EQ(m.center, 5);
    EXPECT_EQ(m.deciles, summary(5, 2).deciles);
    m = combinePosteriorSummaries(summary(7, 1), summary(kNaN, 2));
    EXPECT_EQ(m.center, 7);
    EXPECT_EQ(m.lower, 6);
    // The first summary gets finite bounds by hand, because summary() would make them NaN and the
    // lower bound could not tell which input was returned.
    m = combinePosteriorSummaries(PosteriorSummary{kNaN, 1, 3, {}}, summary(kNaN, 2));
    EXPECT_TRUE(std::isnan(m.center));
    EXPECT_EQ(m.lower, 1);
    // A zero-width interval weighs as an exact value, with a finite center
    // that later neighbours are compared against.
    m = combinePosteriorSummaries(summary(0.3, 0), summary(0.5, 0.1));
    // A plain 1/sigma squared would be infinite here, and infinity over infinity gives a NaN
    // center.
    EXPECT_NEAR(m.center, 0.3, 1e-12);
    // The distance 0.6 is far above 2 x 0.02. Were the merged center NaN, this pair would count as
    // similar and the run would go on swallowing neighbours.
    EXPECT_FALSE(segmentsSimilar(m, summary(0.9, 0.01), 2));
}

TEST(ACNVModellerMerge, PassOverHandSetSummaries) {
    // Per segment: contig, copy-ratio center and half-width, MAF center and
    // half-width (NaN: no sites).
    struct Row {
        const char* contig;
        double cr, crWidth, maf, mafWidth;
    };
    struct Case {
        const char* label;
        std::vector<Row> rows;
        double tCR, tAF;
        // Row i spans 100 x i to 100 x (i + 1), so the bounds show which rows were joined: {0,
        // 300} covers the first three.
        std::vector<std::pair<uint32_t, uint32_t>> bounds;  // of the kept segments
        std::vector<double> mafCenters;
    };
    // Two neighbours merge when they share a contig and are similar in both copy ratio and minor
    // allele fraction. In the last case the copy ratios are equal, but the fractions lie 0.3 apart
    // against a limit of 2 x 0.02, so both stay. In the third case the NaN fraction passes by
    // itself and the copy ratios decide: 0.05 < 2 x 0.2.
    const Case cases[] = {
        {"thresholds 0 never merge finite centers",
         {{"chr1", 0, 0.1, 0.3, 0.01}, {"chr1", 0, 0.1, 0.3, 0.01}, {"chr1", 0, 0.1, 0.3, 0.01}},
         0,
         0,
         {{0, 100}, {100, 200}, {200, 300}},
         {0.3, 0.3, 0.3}},
        {"huge thresholds collapse each contig's run",
         {{"chr1", 0, 0.1, 0.1, 0.01},
          {"chr1", 1, 0.1, 0.4, 0.01},
          {"chr1", -1, 0.1, 0.2, 0.01},
          {"chr2", 0, 0.1, 0.1, 0.01},
          {"chr2", 1, 0.1, 0.4, 0.01}},
         1e9,
         1e9,
         {{0, 300}, {300, 500}},
         {0.25, 0.25}},
        {"a segment without sites merges on copy ratio and takes the neighbour's MAF",
         {{"chr1", 0, 0.1, kNaN, 0}, {"chr1", 0.05, 0.1, 0.2, 0.01}, {"chr1", 3, 0.1, 0.2, 0.01}},
         2,
         2,
         {{0, 200}, {200, 300}},
         {0.2, 0.2}},
        {"similar neighbours on two contigs stay apart",
         {{"chr1", 0, 0.1, 0.3, 0.01}, {"chr2", 0, 0.1, 0.3, 0.01}},
         2,
         2,
         {{0, 100}, {100, 200}},
         {0.3, 0.3}},
        {"copy ratio alike, allele fraction apart",
         {{"chr1", 0, 0.1, 0.1, 0.01}, {"chr1", 0, 0.1, 0.4, 0.01}},
         2,
         2,
         {{0, 100}, {100, 200}},
         {0.1, 0.4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<JointSegment> segments;
        for (size_t i = 0; i < c.rows.size(); ++i)
            segments.push_back(segment(c.rows[i].contig, 100 * i, 100 * (i + 1), std::isnan(c.rows[i].maf) ? 0 : 5));
        // The summaries pushed below stand in for a fit, one per segment and in the same order,
        // since the merge pairs them by index.
        ACNVModeller m(segments, nullptr, 10, 5, 10, 5);
        for (const Row& r : c.rows) {
            m.copyRatioSummaries.push_back(summary(r.cr, r.crWidth));
            m.alleleFractionSummaries.push_back(summary(r.maf, r.mafWidth));
        }
        m.mergeSimilarSegments(c.tCR, c.tAF);
        // The pass shrinks all three lists in place and they must stay equally long. These checks
        // stop the test before the loop below could index past an end.
        ASSERT_EQ(m.segments.size(), c.bounds.size());
        ASSERT_EQ(m.copyRatioSummaries.size(), c.bounds.size());
        ASSERT_EQ(m.alleleFractionSummaries.size(), c.bounds.size());
        for (size_t i = 0; i < c.bounds.size(); ++i) {
            EXPECT_EQ(std::make_pair(m.segments[i].start, m.segments[i].end), c.bounds[i]) << i;
            // The tolerance is wide because the expected centers are rounded: 0.1, 0.4 and 0.2
            // with equal widths combine to 0.7 / 3 = 0.233, listed as 0.25.
            EXPECT_NEAR(m.alleleFractionSummaries[i].center, c.mafCenters[i], 0.05) << i;
        }
    }
    // The merged record of the NaN case holds both segments' targets.
    ACNVModeller m({segment("chr1", 0, 100, 0), segment("chr1", 100, 200, 4)}, nullptr, 10, 5, 10, 5);
    // Moves the second segment's targets behind the first's, so the two ranges adjoin as 0 to 2
    // and 2 to 4.
    m.segments[1].cnvBegin = 2, m.segments[1].cnvEnd = 4;
    m.copyRatioSummaries = {summary(0, 0.1), summary(0, 0.1)};
    m.alleleFractionSummaries = {summary(kNaN, 0), summary(0.2, 0.01)};
    m.mergeSimilarSegments(2, 2);
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_EQ(m.segments[0].cnvCount, 4);
    EXPECT_EQ(m.segments[0].snpCount, 4);
    // Compared exactly, because beside a NaN center the other summary is taken over whole and
    // nothing is recomputed.
    EXPECT_EQ(m.alleleFractionSummaries[0].lower, 0.19);
}

TEST(ACNVModellerRounds, FitsAndLinesPerSetting) {
    struct Case {
        const char* label;
        int iterations, resampleAfter;
        // The list may hold more entries than passes are expected: the trailing 1 of the
        // convergence case would be used only if the rounds went on after 8 stayed 8.
        std::vector<size_t> counts;  // segment counts after each pass, from 10
        int fits;                    // after the first
        int passes;
        const char* log;
    };
    // A refit follows each resampleAfter-th pass and the last pass gets the final one, without
    // fitting twice when both fall together: 4 passes with resample 2 refit after passes 2 and 4,
    // so 2 fits. With 0 only the final fit remains. A null log means the text is not compared.
    const Case cases[] = {
        {"no merging pass", 0, 1, {}, 0, 0, ""},
        {"3 passes, refit each, no convergence",
         3,
         1,
         {8, 6, 4},
         3,
         3,
         "Iteration 1: before merging: 10 segments, after merging: 8 segments.\n"
         "Iteration 2: before merging: 8 segments, after merging: 6 segments.\n"
         "Iteration 3: before merging: 6 segments, after merging: 4 segments.\n"
         "Performing final model fitting.\n"},
        {"resample 0: only the last pass refits", 3, 0, {8, 6, 4}, 1, 3, nullptr},
        {"resample 2", 4, 2, {8, 6, 4, 3}, 2, 4, nullptr},
        {"convergence stops early",
         5,
         0,
         {8, 8, 1},
         1,
         2,
         "Iteration 1: before merging: 10 segments, after merging: 8 segments.\n"
         "Iteration 2: before merging: 8 segments, after merging: 8 segments.\n"
         "Number of segments have converged. \nPerforming final model fitting.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int fits = 0, passes = 0;
        size_t count = 10;
        FILE* log = tmpfile();
        ASSERT_NE(log, nullptr);
        runMergingRounds(
            c.iterations, c.resampleAfter, log,
            [&] {
                const size_t before = count;
                // at() throws when a pass runs beyond the scripted counts, so with an empty list
                // even one pass fails the test.
                count = c.counts.at(passes++);
                return std::make_pair(before, count);
            },
            [&] { ++fits; });
        EXPECT_EQ(fits, c.fits);
        EXPECT_EQ(passes, c.passes);
        if (c.log) {
            // The stream was just written, so it must be repositioned before it can be read, and
            // reading has to start at the first byte.
            rewind(log);
            std::string text;
            for (int ch; (ch = fgetc(log)) != EOF;) text += char(ch);
            EXPECT_EQ(text, c.log);
        }
        fclose(log);
    }
}

namespace {

// Two segments with ten kept draws each; the second has no sites.
void setDraws(ACNVModeller& m) {
    // Both inner modellers get the same segments as the outer one, so that the draws fit the list
    // being written.
    m.copyRatioModeller.segments = m.segments;
    m.alleleFractionModeller.segments = m.segments;
    // Draws are appended, so a second call on the same object would leave twenty. Each entry of
    // meanDraws and minorFractionDraws is one draw with a value per segment; the other lists hold
    // one value per draw.
    for (int i = 0; i < 10; ++i) {
        m.copyRatioModeller.meanDraws.push_back({0.1 * i, -1 + 0.01 * i});
        m.copyRatioModeller.varianceDraws.push_back(0.2 + 0.001 * i);
        m.copyRatioModeller.outlierProbabilityDraws.push_back(0.01 * i);
        m.alleleFractionModeller.minorFractionDraws.push_back({0.3 + 0.001 * i, kNaN});
        m.alleleFractionModeller.meanBiasDraws.push_back(1 + 0.01 * i);
        // Ten equal draws have no spread, so mode, bounds and deciles must all come out as 0.1.
        m.alleleFractionModeller.biasVarianceDraws.push_back(0.1);
        m.alleleFractionModeller.outlierProbabilityDraws.push_back(0.001 * i);
    }
}

}  // namespace

// Both parameter files' header: a blank between Post_Lo and Post_Hi.
constexpr const char* kParameterHeader =
    "Parameter\tPost_Mode\tPost_Lo Post_Hi\tPost_10\tPost_20\tPost_30\tPost_40\tPost_50\tPost_60\tPost_70\t"
    "Post_80\tPost_90\n";

// Uniform draws: modes at the middle, intervals over all ten draws; a
// segment without sites writes NaN as "nan". The output name is a path
// prefix that keeps its own extension.
TEST(ACNVModellerWrite, GoldenFiles) {
    TempDir dir;
    ACNVModeller m({segment("chr1", 10, 500, 5), segment("chr2", 0, 90, 0)}, nullptr, 10, 5, 10, 5);
    setDraws(m);
    std::filesystem::create_directory(dir.file("sub"));
    const std::string out = dir.file("sub/t.txt");
    m.writeModeledSegments(out, "TUMOR");
    const std::string seg = readFile(out + ".seg");
    EXPECT_EQ(seg.substr(0, seg.find('\n') + 1),
              "Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
              "Segment_Mean_Post_Hi\tSegment_Mean_Post_10\tSegment_Mean_Post_20\tSegment_Mean_Post_30\tSegment_Mean_"
              "Post_40\tSegment_Mean_Post_50\tSegment_Mean_Post_60\tSegment_Mean_Post_70\tSegment_Mean_Post_80\t"
              "Segment_Mean_Post_90\tMAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\tMAF_Post_10\tMAF_Post_20\tMAF_Post_"
              "30\tMAF_Post_40\tMAF_Post_50\tMAF_Post_60\tMAF_Post_70\tMAF_Post_80\tMAF_Post_90\n");
    // The deciles interpolate at rank p x (n + 1). For the means 0 to 0.9, the 10% rank is 0.1 x
    // 11 = 1.1, which gives 0 + 0.1 x 0.1 = 0.01, and the 20% rank 2.2 gives 0.1 + 0.2 x 0.1 =
    // 0.12. Start and end are written as stored.
    EXPECT_EQ(seg.substr(seg.find('\n') + 1),
              "TUMOR\tchr1\t10\t500\t2\t5\t0.45000000\t0.00000000\t0.90000000\t0.01000000\t0.12000000\t0.23000000\t"
              "0.34000000\t0.45000000\t0.56000000\t0.67000000\t0.78000000\t0.89000000\t0.30450000\t0.30000000\t"
              "0.30900000\t0.30010000\t0.30120000\t0.30230000\t0.30340000\t0.30450000\t0.30560000\t0.30670000\t"
              "0.30780000\t0.30890000\n"
              "TUMOR\tchr2\t0\t90\t2\t0\t-0.95500000\t-1.00000000\t-0.91000000\t-0.99900000\t-0.98800000\t-0.97700000\t"
              "-0.96600000\t-0.95500000\t-0.94400000\t-0.93300000\t-0.92200000\t-0.91100000\tnan\tnan\tnan\tnan\tnan\t"
              "nan\tnan\tnan\tnan\tnan\tnan\tnan\n");
    EXPECT_EQ(readFile(out + ".af.param"),
              std::string(kParameterHeader) +
                  "MEAN_BIAS\t1.04500000\t1.00000000\t1.09000000\t1.00100000\t1.01200000\t1.02300000\t1.03400000\t"
                  "1.04500000\t1.05600000\t1.06700000\t1.07800000\t1.08900000\n"
                  "BIAS_VARIANCE\t0.10000000\t0.10000000\t0.10000000\t0.10000000\t0.10000000\t0.10000000\t"
                  "0.10000000\t0.10000000\t0.10000000\t0.10000000\t0.10000000\t0.10000000\n"
                  "OUTLIER_PROBABILITY\t0.00450000\t0.00000000\t0.00900000\t0.00010000\t0.00120000\t0.00230000\t"
                  "0.00340000\t0.00450000\t0.00560000\t0.00670000\t0.00780000\t0.00890000\n");
    EXPECT_EQ(readFile(out + ".cr.param"),
              std::string(kParameterHeader) +
                  "VARIANCE\t0.20450000\t0.20000000\t0.20900000\t0.20010000\t0.20120000\t0.20230000\t0.20340000\t"
                  "0.20450000\t0.20560000\t0.20670000\t0.20780000\t0.20890000\n"
                  "OUTLIER_PROBABILITY\t0.04500000\t0.00000000\t0.09000000\t0.00100000\t0.01200000\t0.02300000\t"
                  "0.03400000\t0.04500000\t0.05600000\t0.06700000\t0.07800000\t0.08900000\n");
}

TEST(ACNVModellerWrite, FailuresLeaveNoFinishedResult) {
    TempDir dir;
    ACNVModeller m({segment("chr1", 10, 500, 5), segment("chr2", 0, 90, 0)}, nullptr, 10, 5, 10, 5);
    // No kept draws: the summaries fail before any file is made.
    try {
        m.writeModeledSegments(dir.file("none"), "T");
        ADD_FAILURE() << "written without draws";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot get posterior for zero-length dataset.");
    }
    for (const char* suffix : {".seg", ".af.param", ".cr.param"})
        EXPECT_FALSE(std::filesystem::exists(dir.file("none") + suffix)) << suffix;

    // All three are opened before the first failure is reported.
    setDraws(m);
    // A directory under the output's name makes opening that one file fail, whatever rights the
    // user running the test has.
    std::filesystem::create_directory(dir.file("out.af.param"));
    try {
        m.writeModeledSegments(dir.file("out"), "T");
        ADD_FAILURE() << "written over a directory";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file " + dir.file("out.af.param") + ", Is a directory");
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.seg")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.cr.param")));
    // An empty segment file shows that no row is written until all three files have opened.
    EXPECT_EQ(readFile(dir.file("out.seg")), "");

    // Segments merged after the fit have no draws of their own.
    m.copyRatioSummaries.assign(2, summary(0, 1));
    m.alleleFractionSummaries.assign(2, summary(0.3, 1));
    // Segments on different contigs stay apart at any threshold, so the second must move to chr1
    // for the merge to happen.
    m.segments[1].contig = "chr1";
    m.mergeSimilarSegments(1e9, 1e9);
    ASSERT_EQ(m.segments.size(), 1u);
    // One segment is left while the draws still hold values for two, so writing must throw instead
    // of pairing the merged segment with the first one's draws.
    EXPECT_THROW(m.writeModeledSegments(dir.file("stale"), "T"), std::logic_error);
}

}  // namespace ACNVModeller_test
