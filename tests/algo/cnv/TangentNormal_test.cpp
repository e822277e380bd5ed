#include "algo/cnv/TangentNormal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MatrixOracle.h"
#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/CoverageTable.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/Target.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "support/TestSupport.h"

namespace TangentNormal_test {

using namespace olvex::test;

namespace {

// A matrix over targets named "t<row>" on the given contigs (one contig name
// per row) and samples named "s<col>".
struct Labelled {
    TargetRecords records;
    std::unique_ptr<TargetWeightMatrix> matrix;

    Labelled(int rows, int cols, const std::vector<double>& rowMajor, const std::vector<std::string>& contigs = {}) {
        std::vector<std::unique_ptr<double[]>> data;
        for (int r = 0; r < rows; ++r) {
            data.push_back(std::make_unique<double[]>(cols));
            for (int c = 0; c < cols; ++c) data.back()[c] = rowMajor[static_cast<size_t>(r) * cols + c];
        }
        matrix = std::make_unique<TargetWeightMatrix>(rows, cols, std::move(data));
        std::vector<const Target*> targets;
        for (int r = 0; r < rows; ++r)
            targets.push_back(records.addTarget({contigs.empty() ? "chr1" : contigs[r], static_cast<uint32_t>(100 * r),
                                                 static_cast<uint32_t>(100 * r + 60), "t" + std::to_string(r)}));
        std::vector<const char*> names;
        for (int c = 0; c < cols; ++c) {
            const std::string name = "s" + std::to_string(c);
            names.push_back(records.addName(name.c_str(), name.size()));
        }
        matrix->setTargets(std::move(targets));
        matrix->setColumnNames(std::move(names));
    }
};

// A panel decomposed from log-normal noise around per-target levels, keeping
// `eigen` eigen-samples.
struct Panel {
    std::unique_ptr<Labelled> normals;
    std::unique_ptr<PanelOfNormals> panel;

    Panel(int targets, int samples, int eigen, uint32_t seed) {
        std::mt19937 gen(seed);
        std::normal_distribution<double> noise(0, 0.3);
        std::vector<double> level(targets);
        for (double& l : level) l = noise(gen) * 2;
        std::vector<double> v(static_cast<size_t>(targets) * samples);
        for (int t = 0; t < targets; ++t)
            for (int s = 0; s < samples; ++s) v[static_cast<size_t>(t) * samples + s] = level[t] + noise(gen);
        normals = std::make_unique<Labelled>(targets, samples, v);
        panel = normals->matrix->createPanelOfNormals(eigen);
    }
};

// Coverage counts for the given panel targets: Poisson around uneven target
// efficiencies, with zeros planted.
std::vector<double> sampleCounts(int targets, int samples, uint32_t seed) {
    std::mt19937 gen(seed);
    std::lognormal_distribution<double> efficiency(0, 0.5);
    std::vector<double> v(static_cast<size_t>(targets) * samples);
    for (double& x : v) x = std::poisson_distribution<int>(100 * efficiency(gen))(gen);
    for (int s = 0; s < samples; ++s) v[static_cast<size_t>(s % targets) * samples + s] = 0;
    return v;
}

}  // namespace

// The normalisation against a numpy recomputation on panels of several sizes,
// down to one eigen-sample, and on a sample whose median ratio is so low that
// its zero counts stay above the projection floor after centring and so take
// part in the projection.
TEST(TangentNormal, MatchesNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    struct Case {
        int targets, panelSamples, eigen, samples;
        uint32_t seed;
        bool lowMedianSample;
    };
    const Case cases[] = {
        {40, 12, 3, 1, 1, false},
        {60, 20, 5, 4, 2, true},
        {25, 8, 1, 3, 3, true},
        {31, 9, 9, 2, 4, false},
    };
    std::ostringstream input;
    std::vector<std::unique_ptr<Panel>> panels;
    std::vector<std::unique_ptr<Labelled>> inputs;
    for (const Case& c : cases) {
        panels.push_back(std::make_unique<Panel>(c.targets, c.panelSamples, c.eigen, c.seed));
        std::vector<double> counts = sampleCounts(c.targets, c.samples, c.seed + 100);
        if (c.lowMedianSample) {
            // Most targets at 1, a few at 1000: the median ratio is far below
            // a half, which lifts the zero at target 0 above the floor.
            for (int t = 0; t < c.targets; ++t) counts[static_cast<size_t>(t) * c.samples] = t % 5 == 1 ? 1000 : 1;
            counts[0] = 0;
        }
        inputs.push_back(std::make_unique<Labelled>(c.targets, c.samples, counts));
        const PanelOfNormals& p = *panels.back()->panel;
        input << "tangent " << c.targets << ' ' << c.samples << ' ' << p.numEigenSamples;
        putValues(input, counts.data(), counts.size());
        putValues(input, p.reducedPon->data(), static_cast<size_t>(c.targets) * p.numEigenSamples);
        putValues(input, p.reducedPonPinv->data(), static_cast<size_t>(c.targets) * p.numEigenSamples);
        input << '\n';
    }
    const auto want = cnvOracle("tangent_oracle.py", input.str());
    ASSERT_EQ(want.size(), std::size(cases));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        const PanelOfNormals& p = *panels[i]->panel;
        const int K = p.numEigenSamples;
        ASSERT_EQ(K, c.eigen);
        const auto before = valuesOf(*inputs[i]->matrix);
        auto result = tangentNormalize(*inputs[i]->matrix, p);
        EXPECT_EQ(valuesOf(*inputs[i]->matrix), before);
        EXPECT_EQ(valuesOf(*result->counts), before);

        const size_t ts = static_cast<size_t>(c.targets) * c.samples;
        ASSERT_EQ(want[i].size(), K * c.samples + 2 * ts);
        ASSERT_EQ(result->betaHats->rows(), K);
        EXPECT_TRUE(near(valuesOf(*result->betaHats), want[i].data(), K * c.samples, 1e-9, "betaHats"));
        EXPECT_TRUE(near(valuesOf(*result->preTangent), want[i].data() + K * c.samples, ts, 1e-9, "preTangent"));
        EXPECT_TRUE(
            near(valuesOf(*result->tangentNormalized), want[i].data() + K * c.samples + ts, ts, 1e-9, "tangent"));
        if (c.lowMedianSample) {
            EXPECT_GT(result->preTangent->get(0, 0), kTangentProjectionFloor);
        }
        for (int s = 1; s < c.samples; ++s) {
            const int zeroRow = s % c.targets;
            EXPECT_LE(result->preTangent->get(zeroRow, s), kTangentProjectionFloor);
        }
        if (K == 1) {
            // Each column is the centred column minus a multiple of the one
            // eigen-sample.
            for (int s = 0; s < c.samples; ++s) {
                const double beta = result->betaHats->get(0, s);
                for (int t = 0; t < c.targets; ++t)
                    EXPECT_NEAR(result->tangentNormalized->get(t, s),
                                result->preTangent->get(t, s) - beta * p.reducedPon->get(t, 0), 1e-12);
            }
        }
    }
}

// What the normalisation refuses: an input not aligned to the panel, and a
// sample without any coverage (it would be NaN everywhere downstream).
TEST(TangentNormal, RefusedInputs) {
    Panel p(10, 6, 2, 9);
    struct Case {
        const char* what;
        int targets, samples;
        int zeroSample;  // -1: none
        const char* message;
    };
    const Case cases[] = {
        {"one target short", 9, 2, -1, "Invalid matrix dimension."},
        {"one target too many", 11, 1, -1, "Invalid matrix dimension."},
        {"a sample without coverage", 10, 3, 1,
         "Sample #1 s1 has no coverage at any target (column mean 0); it cannot be tangent normalized.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> counts = sampleCounts(c.targets, c.samples, 5);
        if (c.zeroSample >= 0)
            for (int t = 0; t < c.targets; ++t) counts[static_cast<size_t>(t) * c.samples + c.zeroSample] = 0;
        Labelled in(c.targets, c.samples, counts);
        try {
            tangentNormalize(*in.matrix, *p.panel);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Reordering to a panel's targets and comparing target lists, on a matrix of
// targets t0..t3 (t1 twice: rows 1 and 2) holding its row number plus one.
TEST(TangentNormal, AlignAndMatchTargets) {
    TargetRecords other;
    auto named = [&other](const char* contig, uint32_t start, uint32_t stop, const char* name) {
        return other.addTarget({contig, start, stop, name});
    };
    const std::vector<double> values = {1, 1, 2, 2, 3, 3, 4, 4};
    Labelled m(4, 2, values);
    const auto& own = m.matrix->targets();
    const Target* t1Twin = m.records.addTarget(*own[1]);
    m.matrix->setTargets({own[0], own[1], t1Twin, own[3]});
    const std::vector<const Target*> mine = m.matrix->targets();
    const Target* stopDiffers = named("chr1", 300, 361, "t3");
    const Target* startDiffers = named("chr1", 301, 360, "t3");
    const Target* contigDiffers = named("chr2", 300, 360, "t3");
    const Target* copyOfT0 = named("chr1", 0, 60, "t0");
    const std::vector<const Target*> reversed = {mine[3], mine[2], mine[1], mine[0]};

    struct MatchCase {
        const char* what;
        std::vector<const Target*> list;
        bool ordered, want;
    };
    const MatchCase matches[] = {
        {"itself, ordered", mine, true, true},
        {"equal copies, ordered", {copyOfT0, mine[1], mine[2], mine[3]}, true, true},
        {"reversed, ordered", reversed, true, false},
        {"reversed, unordered", reversed, false, true},
        {"a stop differs", {mine[0], mine[1], mine[2], stopDiffers}, true, false},
        {"a stop differs, unordered", {mine[0], mine[1], mine[2], stopDiffers}, false, false},
        {"a start differs", {mine[0], mine[1], mine[2], startDiffers}, false, false},
        {"a contig differs", {mine[0], mine[1], mine[2], contigDiffers}, true, false},
        {"one shorter", {mine[0], mine[1], mine[2]}, false, false},
    };
    for (const MatchCase& c : matches) EXPECT_EQ(m.matrix->matchTargets(c.list, c.ordered), c.want) << c.what;

    const Target* missing = named("chr9", 5, 10, "gone");
    struct AlignCase {
        const char* what;
        std::vector<const Target*> list;
        std::vector<double> firstColumn;  // the rows moved, 0 for a new row
    };
    // The second t1 is found no more once the first took row 1.
    const AlignCase aligns[] = {
        {"reversed; a repeated name takes its first row", reversed, {4, 2, 0, 1}},
        {"a missing name gives zeros; unlisted rows go", {missing, mine[3], copyOfT0}, {0, 4, 1}},
        {"nothing asked", {}, {}},
    };
    for (const AlignCase& c : aligns) {
        SCOPED_TRACE(c.what);
        Labelled fresh(4, 2, values);
        fresh.matrix->setTargets(mine);
        fresh.matrix->computeMedians("all");
        fresh.matrix->alignToTargets(c.list);
        ASSERT_EQ(fresh.matrix->rows(), static_cast<int>(c.list.size()));
        EXPECT_EQ(fresh.matrix->targets(), c.list);
        EXPECT_EQ(fresh.matrix->cols(), 2);
        EXPECT_FALSE(fresh.matrix->rowMediansValid());
        EXPECT_FALSE(fresh.matrix->columnMediansValid());
        for (size_t r = 0; r < c.list.size(); ++r) {
            EXPECT_EQ(fresh.matrix->get(static_cast<int>(r), 0), c.firstColumn[r]) << r;
            EXPECT_EQ(fresh.matrix->get(static_cast<int>(r), 1), c.firstColumn[r]) << r;
        }
    }
    // The second t1 row is not reachable by name and is dropped.
    Labelled twice(4, 1, {1, 2, 3, 4});
    twice.matrix->setTargets(mine);
    twice.matrix->alignToTargets({mine[1], mine[2]});
    EXPECT_EQ(valuesOf(*twice.matrix), (std::vector<double>{2, 0}));
}

// The tangent-normal table: the golden text of one sample with 1-based
// starts, read back by the coverage reader with 0-based starts; the debug
// files only at a non-zero debug level; and a prefix longer than any fixed
// path buffer.
TEST(TangentNormal, WriteTables) {
    TempDir dir;
    TargetRecords records;
    TangentNormalResult result;
    std::vector<std::unique_ptr<double[]>> rows;
    rows.push_back(std::make_unique<double[]>(1));
    rows[0][0] = 7;
    result.counts = std::make_unique<TargetWeightMatrix>(1, 1, std::move(rows));
    result.counts->setTargets({records.addTarget({"chr1", 99, 200, "T1"})});
    result.counts->setColumnNames({records.addName("tumor", 5)});
    result.tangentNormalized = std::make_unique<RowMajorMatrix>(1, 1);
    result.tangentNormalized->data()[0] = -0.25;
    result.betaHats = std::make_unique<RowMajorMatrix>(2, 1);
    result.betaHats->data()[0] = 0.5;
    result.betaHats->data()[1] = 1e-7;
    result.preTangent = result.counts->clone();
    result.preTangent->set(0, 0, 1.0 / 3);

    const std::string header = "contig\tstart\tstop\tname\ttumor\n";
    struct Case {
        const char* what;
        std::string prefix;
        int debug;
    };
    const Case cases[] = {
        {"plain", dir.file("s"), 0},
        {"debug", dir.file("d"), 1},
        {"long prefix", dir.file(std::string(200, 'a') + "/" + std::string(120, 'b')), 2},
    };
    ASSERT_EQ(run({"mkdir", dir.file(std::string(200, 'a'))}).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cnvDebugLevel = c.debug;
        result.write(c.prefix.c_str());
        cnvDebugLevel = 0;
        EXPECT_EQ(readFile(c.prefix + ".tn.tsv"), header + "chr1\t100\t200\tT1\t-0.25\n");
        const bool debugFiles = c.debug != 0;
        EXPECT_EQ(std::filesystem::exists(c.prefix + ".betaHats.txt"), debugFiles);
        EXPECT_EQ(std::filesystem::exists(c.prefix + ".preTangent.txt"), debugFiles);
        if (debugFiles) {
            EXPECT_EQ(readFile(c.prefix + ".betaHats.txt"), "0.5\n1e-07\n");
            EXPECT_EQ(readFile(c.prefix + ".preTangent.txt"), header + "chr1\t100\t200\tT1\t0.333333\n");
        }
        CoverageTable back = readCoverage((c.prefix + ".tn.tsv").c_str(), true, false);
        ASSERT_EQ(back.matrix->rows(), 1);
        ASSERT_EQ(back.matrix->cols(), 1);
        EXPECT_EQ(back.matrix->get(0, 0), -0.25);
        EXPECT_EQ(back.matrix->targets()[0]->start, 99u);
        EXPECT_EQ(back.matrix->targets()[0]->stop, 200u);
        EXPECT_STREQ(back.matrix->columnNames()[0], "tumor");
    }
    // An unwritable place fails with the writer's message.
    try {
        result.write(dir.file("no/such/dir/x").c_str());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("CNV: Failed to open file "), std::string::npos) << e.what();
    }
}

namespace {

// A result over contigs of the given sizes (contig names "c1", "c2", ...),
// `samples` samples, every tangent value v (2^v the plain level) unless set.
struct Runs {
    TargetRecords records;
    TangentNormalResult result;

    Runs(const std::vector<int>& contigSizes, int samples, double v) {
        std::vector<const Target*> targets;
        for (size_t c = 0; c < contigSizes.size(); ++c)
            for (int i = 0; i < contigSizes[c]; ++i)
                targets.push_back(
                    records.addTarget({"c" + std::to_string(c + 1), static_cast<uint32_t>(10 * targets.size()),
                                       static_cast<uint32_t>(10 * targets.size() + 5), "t"}));
        const int T = static_cast<int>(targets.size());
        result.counts = std::make_unique<TargetWeightMatrix>(T, samples);
        result.counts->setTargets(targets);
        std::vector<const char*> names;
        for (int s = 0; s < samples; ++s) {
            const std::string name = "n" + std::to_string(s);
            names.push_back(records.addName(name.c_str(), name.size()));
        }
        result.counts->setColumnNames(names);
        result.tangentNormalized = std::make_unique<RowMajorMatrix>(T, samples);
        for (int i = 0; i < T * samples; ++i) result.tangentNormalized->data()[i] = v;
    }
    void set(int target, int sample, double v) { result.tangentNormalized->set(target, sample, v); }
};

// log2 of a value whose power of two glibc gives back exactly as `want`.
double exactLog2(double want) {
    double v = std::log2(want);
    for (int i = 0; i < 64 && std::exp2(v) != want; ++i)
        v = std::nextafter(v, std::exp2(v) < want ? HUGE_VAL : -HUGE_VAL);
    return v;
}

}  // namespace

// Which runs of targets are tested and under which contig's name: contigs of
// 10, 2 and 10 targets give runs of 10, 4 (named after the second contig) and
// 8; a quarter's deviation of exactly 0.12 flags; a flagged sample is named
// once.
TEST(TangentNormal, SuspiciousSamples) {
    const double level = std::log2(1.5);  // 2^v 0.5 above the plain level 1
    struct Case {
        const char* what;
        std::vector<int> contigs;
        std::vector<std::pair<int, int>> raised;  // (target, sample) at 1.5
        std::string lines;
        std::vector<std::string> names;
    };
    auto lineOf = [](int s, const char* contig, const char* d) {
        return "Sample #" + std::to_string(s) + " n" + std::to_string(s) + " is suspicious at contig " + contig +
               " with partial median " + d + " larger than 0.12.\n";
    };
    const Case cases[] = {
        {"first run of ten: quarters at 0, 2, 5, 7", {10, 2, 10}, {{7, 0}, {8, 0}}, lineOf(0, "c1", "0.5"), {"n0"}},
        {"target 9 lies in no quarter", {10, 2, 10}, {{9, 0}}, "", {}},
        {"two short targets run on into the third contig", {10, 2, 10}, {{12, 1}}, lineOf(1, "c2", "0.5"), {"n1"}},
        {"the last run is eight targets", {10, 2, 10}, {{21, 2}}, lineOf(2, "c3", "0.25"), {"n2"}},
        {"named once, then dropped", {10, 2, 10}, {{7, 3}, {8, 3}, {21, 3}}, lineOf(3, "c1", "0.5"), {"n3"}},
        {"found in order of runs",
         {10, 2, 10},
         {{21, 0}, {12, 1}},
         lineOf(1, "c2", "0.5") + lineOf(0, "c3", "0.25"),
         {"n1", "n0"}},
        {"four targets: quarters of one", {4}, {{3, 2}}, lineOf(2, "c1", "0.5"), {"n2"}},
        {"three targets are not tested alone", {3}, {{0, 1}, {1, 1}, {2, 1}}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runs runs(c.contigs, 5, 0.0);
        for (auto [t, s] : c.raised) runs.set(t, s, level);
        testing::internal::CaptureStderr();
        const auto found = findSuspiciousSamples(runs.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines);
        EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.names);
        for (const char* name : found) {
            bool ours = false;
            for (const char* n : runs.result.counts->columnNames()) ours |= n == name;
            EXPECT_TRUE(ours) << "not a pointer into the column names";
        }
    }

    // Exactly 0.12 above a run median of 0.25 flags; the next value below
    // does not.
    const double at = exactLog2(0.25 + 0.12);
    ASSERT_EQ(std::exp2(at) - 0.25, 0.12);
    double below = at;
    while (std::exp2(below) - 0.25 >= 0.12) below = std::nextafter(below, -HUGE_VAL);
    ASSERT_LT(std::exp2(below) - 0.25, 0.12);
    for (double v : {at, below}) {
        Runs runs({4}, 5, -2.0);
        runs.set(2, 1, v);
        testing::internal::CaptureStderr();
        const auto found = findSuspiciousSamples(runs.result);
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(found.size(), v == at ? 1u : 0u);
        EXPECT_EQ(text, v == at ? lineOf(1, "c1", "0.12") : "");
    }

    // Names that do not match the columns.
    Runs runs({4}, 2, 0.0);
    runs.result.counts->removeColumn(1);
    try {
        findSuspiciousSamples(runs.result);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "The number of targets in the input tangent normalization result does not match the number of "
                     "samples");
    }
}

}  // namespace TangentNormal_test
