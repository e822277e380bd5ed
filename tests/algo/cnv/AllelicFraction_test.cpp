// The allele-fraction data and model: the het-file reader, the regrouping
// by contig, the likelihoods against scipy's quadrature (allele_oracle.py),
// and segmentation, parameter fit and sampler on numpy-simulated het sites
// with planted minor fractions and reference bias.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/AllelicFractionModeller.h"
#include "algo/cnv/MatrixOracle.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/Somdosage.h"
#include "base/coop/thread_coop.h"
#include "support/TestSupport.h"

namespace AllelicFraction_test {

using namespace olvex::test;

namespace {

std::string text(const std::vector<HetPileup>& list) {
    std::string out;
    for (const HetPileup& h : list)
        out += h.contig + ":" + std::to_string(h.position) + ":" + std::to_string(h.refCount) + ":" +
               std::to_string(h.altCount) + " ";
    return out;
}

// Sites of chr1 from the oracle: `perBlock` per planted fraction.
std::vector<HetPileup> simulated(int seed, double depth, double bias, int perBlock,
                                 const std::vector<double>& fractions) {
    std::ostringstream c;
    c << "sites " << seed << " " << depth << " " << bias << " " << perBlock;
    for (double f : fractions) c << " " << f;
    std::vector<HetPileup> sites;
    for (const auto& row : cnvOracle("allele_oracle.py", c.str() + "\n"))
        sites.push_back({"chr1", static_cast<uint32_t>(row.at(0)), static_cast<int32_t>(row.at(1)),
                         static_cast<int32_t>(row.at(2))});
    return sites;
}

// The object after regrouping and the per-site setup, under the lock the
// shared optimiser and generator need.
struct Data {
    std::lock_guard<std::mutex> hold{copyNumberLock()};
    AllelicFraction data;

    explicit Data(std::vector<HetPileup> sites) {
        resetSegmentationForTests();
        data.input = std::move(sites);
        data.groupByContig();
        data.initSites();
    }
};

}  // namespace

// Every reader rule on a small file: skipped lines, the fields it needs,
// the whole decimal numbers it reads and the counts it refuses, each
// refusal naming the file ({path}) and the line.
TEST(AllelicFractionRead, HetFileCases) {
    TempDir dir;
    const std::string count = " is not a whole number from 0 to 2147483647";
    const std::string position = " is not a whole number from 1 to 4294967295";
    const struct {
        const char* label;
        const char* content;  // nullptr: no file
        std::string want;     // the records, or the error's text
    } cases[] = {
        {"header anywhere, comments, blank lines, extra fields",
         "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t10\t5\t7\n#note\nCONTIG\tx\n\nchr1\t11\t6\t0\textra\r\n",
         "chr1:9:5:7 chr1:10:6:0 "},
        {"an editor's empty last lines", "chr1\t10\t5\t7\n\n\n", "chr1:9:5:7 "},
        {"a line of blanks between the rows", "chr1\t10\t5\t7\n \t\r\nchr1\t11\t6\t1\n", "chr1:9:5:7 chr1:10:6:1 "},
        {"leading zeros are decimal", "chr2\t012\t3\t4\n", "chr2:11:3:4 "},
        {"a hexadecimal position", "chr2\t0x1A\t1\t1\n", "Error: {path} line 1: POSITION \"0x1A\"" + position},
        {"an empty position", "chr1\t\t11\t6\n", "Error: {path} line 1: POSITION \"\"" + position},
        {"a count without digits", "chr2\t5\tabc\t4\n", "Error: {path} line 1: REF_COUNT \"abc\"" + count},
        {"a count with a letter behind", "chr2\t5\t4\t6x\n", "Error: {path} line 1: ALT_COUNT \"6x\"" + count},
        {"a count with a blank before", "chr2\t5\t4\t 6\n", "Error: {path} line 1: ALT_COUNT \" 6\"" + count},
        {"three fields", "chr1\t10\t5\t7\nchr1\t11\t5\n", "Error: {path} line 2: Ill-formed tumor pileup file."},
        {"no file", nullptr, "Failed to open tumor pileup file. {path}: No such file or directory"},
        {"no site", "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n# none\n",
         "Error: {path}: the tumor pileup file has no site"},
        {"both counts 0", "chr1\t10\t5\t7\nchr1\t11\t0\t0\n",
         "Error: {path} line 2: reference and alternate counts are both 0."},
        {"a negative count", "chr1\t10\t-1\t7\n", "Error: {path} line 1: REF_COUNT \"-1\"" + count},
        {"a count past 32 bits", "chr1\t10\t1\t2147483648\n", "Error: {path} line 1: ALT_COUNT \"2147483648\"" + count},
        {"position 0", "chr1\t0\t1\t7\n", "Error: {path} line 1: POSITION \"0\"" + position},
        {"position 2^32", "chr1\t4294967295\t1\t7\nchr1\t4294967296\t1\t7\n",
         "Error: {path} line 2: POSITION \"4294967296\"" + position},
    };
    const std::string path = dir.file("t.het");
    // The records read, or the error's text.
    auto read = [&path](const ContigLengths* lengths) {
        try {
            return text(readHetPileups(path, lengths));
        } catch (const std::exception& e) {
            std::string got = e.what();
            if (!got.empty() && got.back() == '\n') got.pop_back();
            return got;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::remove(path.c_str());
        if (c.content) writeFile(path, c.content);
        std::string want = c.want;
        if (size_t at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
        EXPECT_EQ(read(nullptr), want);
    }
    // With the reference's contigs: a site at a contig's last base is read,
    // one past it or on another contig is refused at its line.
    const ContigLengths lengths = {{"chr1", 100}, {"chr2", 50}};
    const std::pair<const char*, std::string> placed[] = {
        {"chr1\t100\t1\t2\nchr2\t1\t3\t4\n", "chr1:99:1:2 chr2:0:3:4 "},
        {"chr1\t100\t1\t2\nchr2\t51\t3\t4\n",
         "Error: " + path + " line 2: the site chr2:51 lies past the end of chr2 (50 bases)"},
        {"# sites\nchr10\t5\t1\t2\n",
         "Error: " + path + " line 2: the site chr10:5 lies on a contig the reference lacks"},
    };
    for (const auto& [content, want] : placed) {
        writeFile(path, content);
        EXPECT_EQ(read(&lengths), want);
    }
}

// Contigs in genome order come out in byte order of their names, each
// contig's records in input order.
TEST(AllelicFractionGroup, GenomeOrderBecomesByteOrder) {
    AllelicFraction data;
    for (int c = 1; c <= 10; ++c)
        for (uint32_t p : {7u, 3u}) data.input.push_back({"chr" + std::to_string(c), p * c, 1, 1});
    data.groupByContig();
    std::string order;
    for (size_t i = 0; i < data.hets.size(); i += 2) order += data.hets[i].contig + " ";
    EXPECT_EQ(order, "chr1 chr10 chr2 chr3 chr4 chr5 chr6 chr7 chr8 chr9 ");
    EXPECT_EQ(data.hets[2].position, 70u);
    EXPECT_EQ(data.hets[3].position, 30u);
    EXPECT_EQ(data.contigsInOrder.size(), 10u);

    // A contig in two runs keeps every record.
    data.input = {{"chr2", 5, 1, 1}, {"chr1", 9, 1, 1}, {"chr2", 3, 1, 1}};
    data.groupByContig();
    EXPECT_EQ(text(data.hets), "chr1:9:1:1 chr2:5:1:1 chr2:3:1:1 ");
}

// The mode-matched approximation against the integral itself; the error
// shrinks as the gamma prior narrows.
TEST(AllelicFractionLikelihood, HetLogLikelihoodFollowsTheIntegral) {
    const struct {
        int a, r;
        double alpha, beta, f, tolerance;
    } cases[] = {
        {10, 10, 100, 100, 0.5, 1e-3},  {3, 17, 25, 25, 0.2, 5e-3},     {0, 5, 10, 10, 0.3, 5e-3},
        {40, 60, 121, 110, 0.35, 2e-3}, {1, 1, 4, 4, 0.5, 2e-2},        {7, 2, 400, 200, 0.1, 1e-4},
        {25, 0, 50, 45, 0.05, 5e-3},    {60, 55, 400, 400, 0.45, 1e-3},
    };
    std::ostringstream oracle;
    for (const auto& c : cases)
        oracle << "hetll " << c.a << " " << c.r << " " << c.alpha << " " << c.beta << " " << c.f << "\n";
    const auto rows = cnvOracle("allele_oracle.py", oracle.str());
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_NEAR(hetLogLikelihood(c.a, c.r, c.alpha, c.beta, c.f), rows[i].at(0), c.tolerance)
            << c.a << " " << c.r << " " << c.alpha << " " << c.beta << " " << c.f;
    }
}

// Both hypotheses enter alike, so f and 1 - f give one value; a segment
// without sites adds nothing.
TEST(AllelicFractionLikelihood, SymmetricUnderTheMinorAllele) {
    Data d({{"chr1", 10, 12, 30}, {"chr1", 20, 25, 20}, {"chr1", 30, 3, 40}, {"chr1", 40, 0, 9}});
    d.data.segment(1);
    ASSERT_EQ(d.data.segmentCount(), 1u);
    for (double f : {0.05, 0.2, 0.37, 0.5}) {
        for (const auto& [mean, variance, outlier] : {std::tuple{1.0, 0.1, 0.01}, {1.2, 0.02, 0.05}, {0.8, 0.5, 1e-4}})
            EXPECT_NEAR(d.data.segmentLogLikelihood(0, mean, variance, outlier, f),
                        d.data.segmentLogLikelihood(0, mean, variance, outlier, 1 - f), 1e-9)
                << f << " " << mean;
        for (const auto& [a, r, lambda] : {std::tuple{12, 30, 1.0}, {0, 9, 1.3}, {40, 3, 0.7}})
            EXPECT_NEAR(hetTwoHypothesisLogLikelihood(a, r, lambda, f),
                        hetTwoHypothesisLogLikelihood(a, r, lambda, 1 - f), 1e-9);
    }
    // initSites set the shared optimiser and seeded the generator with 42.
    EXPECT_EQ(copyNumberRandom.state(), 0x5DEECE647);
    EXPECT_EQ(copyNumberOptimizer.maxIterations, 1000);
    // Every site keeps a positive signal, the one without alternate reads
    // included, so the segment holds all four.
    for (double s : d.data.signalCache) EXPECT_GE(s, 1e-6);
    EXPECT_EQ(d.data.segmentSites(0), std::make_pair(0, 4));
}

// The grouped sums (each distinct count pair's term once) and the pooled
// sums (segments on the workers in chunks, added in segment order) equal
// the site-by-site serial sum bit for bit, whatever the workers and chunks;
// and that sum is the model's, term by term.
TEST(AllelicFractionLikelihood, GroupedAndPooledSumsEqualTheSiteBySiteSum) {
    Data d(simulated(5, 60, 1.1, 150, {0.5, 0.3, 0.1, 0.4, 0.2}));
    d.data.segment(1);  // no fit: nothing grouped yet
    ASSERT_GE(d.data.segmentCount(), 3u);
    d.data.initMinorFractions();
    const std::tuple<double, double, double> params[] = {{1.0, 0.1, 0.01}, {1.13, 0.02, 0.05}, {0.8, 0.5, 1e-4}};
    std::vector<double> bySite, segmentBySite;
    for (const auto& [m, v, o] : params) {
        bySite.push_back(d.data.logLikelihood(m, v, o));
        for (size_t i = 0; i < d.data.segmentCount(); ++i)
            segmentBySite.push_back(d.data.segmentLogLikelihood(i, m, v, o, 0.03 + 0.09 * double(i)));
        double model = 0;
        for (size_t i = 0; i < d.data.segmentCount(); ++i) {
            auto [first, end] = d.data.segmentSites(i);
            const double f = d.data.minorFractions[i], alpha = m * m / v, beta = m / v;
            for (int k = first; k < end; ++k) {
                const int a = d.data.hets[k].altCount, r = d.data.hets[k].refCount;
                const double terms[3] = {
                    std::log(o) + std::lgamma(a + 1.0) + std::lgamma(r + 1.0) - std::lgamma(a + r + 2.0),
                    std::log((1 - o) / 2) + hetLogLikelihood(a, r, alpha, beta, f),
                    std::log((1 - o) / 2) + hetLogLikelihood(a, r, alpha, beta, 1 - f)};
                model += std::log(std::exp(terms[0]) + std::exp(terms[1]) + std::exp(terms[2]));
            }
        }
        EXPECT_NEAR(bySite.back(), model, 1e-9 * std::fabs(model));
    }
    const struct {
        int workers;
        size_t chunkSites;
    } cases[] = {{0, 1}, {1, 1}, {3, 1}, {6, 100}, {3, 1000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, chunks of " + std::to_string(c.chunkSites));
        thread_coop pool;
        for (int w = 0; w < c.workers; ++w) pool.startWorker([] {});
        d.data.coop = &pool;
        d.data.chunkSites = c.chunkSites;
        d.data.indexSegments();
        size_t at = 0;
        for (size_t p = 0; p < std::size(params); ++p) {
            const auto& [m, v, o] = params[p];
            EXPECT_EQ(d.data.logLikelihood(m, v, o), bySite[p]) << p;
            for (size_t i = 0; i < d.data.segmentCount(); ++i)
                EXPECT_EQ(d.data.segmentLogLikelihood(i, m, v, o, 0.03 + 0.09 * double(i)), segmentBySite[at++]);
        }
        d.data.coop = nullptr;
        pool.stopWorkers();
    }
}

namespace {

struct Planted {
    int seed;
    double depth;
    int perBlock;
};

const Planted kPlanted[] = {{1, 60, 120}, {2, 40, 150}, {3, 90, 100}};
const std::vector<double> kFractions = {0.5, 0.3, 0.1};

}  // namespace

// Blocks of minor fraction 0.5, 0.3 and 0.1 with a reference bias of 1.1:
// the breakpoints land within a few sites of the block ends, the mean bias
// comes back, and both loops keep their limits.
TEST(AllelicFractionSegment, FindsPlantedBlocksAndBias) {
    for (const Planted& p : kPlanted) {
        SCOPED_TRACE("seed " + std::to_string(p.seed));
        Data d(simulated(p.seed, p.depth, 1.1, p.perBlock, kFractions));
        d.data.segment(25);
        EXPECT_LE(d.data.segmentations, 26);
        ASSERT_EQ(d.data.segmentCount(), 3u);
        for (int b = 0; b < 2; ++b)
            EXPECT_NEAR(d.data.segmentSites(b).second, (b + 1) * p.perBlock, 6) << "block " << b;
        d.data.fitParameters();
        EXPECT_GE(d.data.fitPasses, 2);
        EXPECT_LE(d.data.fitPasses, 50);
        EXPECT_NEAR(d.data.meanBias, 1.1, 2 * std::sqrt(d.data.biasVariance) + 0.02)
            << "variance " << d.data.biasVariance;
        for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(d.data.minorFractions[i], kFractions[i], 0.03) << i;
    }
}

// A limit of 1 segments once; repeated breakpoints stop the loop with one
// more segmentation.
TEST(AllelicFractionSegment, IterationLimits) {
    {
        Data d(simulated(4, 50, 1.1, 60, kFractions));
        d.data.segment(1);
        EXPECT_EQ(d.data.segmentations, 1);
    }
    Data d(simulated(4, 50, 1.1, 60, kFractions));
    somdosageDebugLevel = 1;
    testing::internal::CaptureStderr();
    d.data.segment(25);
    const std::string err = testing::internal::GetCapturedStderr();
    somdosageDebugLevel = 0;
    EXPECT_GE(d.data.segmentations, 3);  // two equal breakpoint lists, then one more
    EXPECT_LE(d.data.segmentations, 26);

    // Each segmentation wrote its two dumps, under unique names in a
    // directory of its own (mode 0700); the last pair holds the result.
    ASSERT_FALSE(d.data.debugDir.empty());
    EXPECT_EQ(std::filesystem::status(d.data.debugDir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d.data.debugDir))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 2u * d.data.segmentations);
    for (const std::string& name : names)
        EXPECT_TRUE(name.size() == std::string("segments_").size() + 6 ||
                    name.size() == std::string("segmentation_signal_").size() + 6)
            << name;
    const std::string last = err.substr(err.rfind("Writing ") + 8);
    const std::vector<std::string> rows = splitLines(readFile(last.substr(0, last.find('\n'))));
    ASSERT_EQ(rows.size(), d.data.segmentCount());
    EXPECT_EQ(rows[0], "chr1\t" + std::to_string(d.data.hets[0].position) + "\t" +
                           std::to_string(d.data.hets[d.data.segmentSites(0).second - 1].position) + "\t" +
                           std::to_string(d.data.segmentSites(0).second));
    EXPECT_NE(err.find("SNP segmentation result:\n0: chr1 "), std::string::npos);
    std::filesystem::remove_all(d.data.debugDir);
}

namespace {

std::vector<JointSegment> jointOf(const AllelicFraction& data) {
    std::vector<JointSegment> list;
    for (const auto& s : data.snpSegments->segments)
        list.push_back(JointSegment(s->contig, data.hets[s->start].position, data.hets[s->end - 1].position + 1,
                                    nullptr, s.get()));
    return list;
}

}  // namespace

// The sampler's intervals hold the planted fractions; a segment without
// sites keeps NaN; the seed-42 generator repeats its draws.
TEST(AllelicFractionModel, PosteriorHoldsThePlantedFractions) {
    int inside = 0, total = 0;
    for (const Planted& p : kPlanted) {
        SCOPED_TRACE("seed " + std::to_string(p.seed));
        Data d(simulated(p.seed, p.depth, 1.1, p.perBlock / 2, kFractions));
        d.data.segment(25);
        ASSERT_EQ(d.data.segmentCount(), 3u);
        AllelicFractionModeller model;
        model.initialize(jointOf(d.data), &d.data);
        JavaUtil::Random generator(42);
        model.fitMCMC(generator, 80, 40);
        EXPECT_EQ(model.minorFractionDraws.size(), 40u);
        const auto summaries = model.segmentSummaries(0.05);
        for (size_t i = 0; i < 3; ++i) {
            // Draws stay below the bound 0.5, so a planted 0.5 counts as
            // held when the interval reaches within 0.01 of it.
            const double upper = summaries[i].upper >= 0.49 ? 0.5 : summaries[i].upper;
            ++total;
            inside += summaries[i].lower <= kFractions[i] && kFractions[i] <= upper;
        }
        EXPECT_EQ(d.data.minorFractions, model.minorFractions);
        EXPECT_NEAR(model.meanBiasDraws.back(), 1.1, 0.1);
    }
    EXPECT_GE(inside, total - 2) << inside << " of " << total;
}

TEST(AllelicFractionModel, EmptySegmentsShortRunsAndRepeats) {
    Data d(simulated(5, 50, 1.1, 40, {0.5, 0.2}));
    d.data.segment(25);
    ASSERT_EQ(d.data.segmentCount(), 2u);
    // A third segment past the last site holds none.
    std::vector<JointSegment> joint = jointOf(d.data);
    joint.push_back(JointSegment("chr1", 900000000, 900000100, nullptr, nullptr));
    d.data.snpSegments->rebuildFromJointSegments(joint);

    std::vector<std::vector<double>> firstRun;
    for (int run = 0; run < 2; ++run) {
        AllelicFractionModeller model;
        model.initialize(joint, &d.data);
        EXPECT_EQ(d.data.minorFractions[2], 0.5);
        JavaUtil::Random generator(42);
        model.fitMCMC(generator, 1, 0);
        EXPECT_TRUE(model.minorFractionDraws.empty());
        try {
            model.segmentSummaries(0.05);
            ADD_FAILURE() << "summaries without draws";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Cannot get posterior for zero-length dataset.");
        }
        model.fitMCMC(generator, 12, 2);
        for (const auto& draw : model.minorFractionDraws) EXPECT_TRUE(std::isnan(draw[2]));
        const auto summaries = model.segmentSummaries(0.05);
        EXPECT_TRUE(std::isnan(summaries[2].center) && std::isnan(summaries[2].lower) &&
                    std::isnan(summaries[2].upper));
        if (run == 0)
            firstRun = model.minorFractionDraws;
        else
            for (size_t i = 0; i < firstRun.size(); ++i)
                for (size_t k = 0; k < 2; ++k) EXPECT_EQ(firstRun[i][k], model.minorFractionDraws[i][k]) << i;
    }
}

}  // namespace AllelicFraction_test
