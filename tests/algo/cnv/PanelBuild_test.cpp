#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MatrixOracle.h"
#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/Target.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "support/TestSupport.h"

namespace PanelBuild_test {

using namespace olvex::test;

namespace {

// A matrix of the given rows whose targets are named by their row index and
// whose samples by their column index, so that survivors can be traced.
struct Fixture {
    TargetRecords records;
    std::unique_ptr<TargetWeightMatrix> matrix;

    Fixture(int rows, int cols, const std::vector<double>& rowMajor) {
        std::vector<std::unique_ptr<double[]>> data;
        for (int r = 0; r < rows; ++r) {
            data.push_back(std::make_unique<double[]>(cols));
            for (int c = 0; c < cols; ++c) data.back()[c] = rowMajor[static_cast<size_t>(r) * cols + c];
        }
        matrix = std::make_unique<TargetWeightMatrix>(rows, cols, std::move(data));
        std::vector<const Target*> targets;
        for (int r = 0; r < rows; ++r)
            targets.push_back(records.addTarget(
                {"chr1", static_cast<uint32_t>(100 * r), static_cast<uint32_t>(100 * r + 50), std::to_string(r)}));
        std::vector<const char*> names;
        for (int c = 0; c < cols; ++c) {
            const std::string name = std::to_string(c);
            names.push_back(records.addName(name.c_str(), name.size()));
        }
        matrix->setTargets(std::move(targets));
        matrix->setColumnNames(std::move(names));
    }
};

std::vector<int> targetIds(const TargetWeightMatrix& m) {
    std::vector<int> ids;
    for (const Target* t : m.targets()) ids.push_back(std::stoi(t->name));
    return ids;
}

std::vector<int> sampleIds(const TargetWeightMatrix& m) {
    std::vector<int> ids;
    for (const char* n : m.columnNames()) ids.push_back(std::atoi(n));
    return ids;
}

// Sets the debug level for one scope and collects what the build prints.
class Progress {
public:
    explicit Progress(int level) {
        cnvDebugLevel = level;
        testing::internal::CaptureStderr();
    }
    ~Progress() {
        if (!done_) testing::internal::GetCapturedStderr();
        cnvDebugLevel = 0;
    }
    std::string text() {
        done_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool done_ = false;
};

// Coverage of normal samples as a sequencer would give it: Poisson counts of
// targets with uneven capture efficiency, divided by each sample's total.
// Planted: one zero-heavy sample, one zero-heavy target, scattered single
// zeros, one sample of high and one of low median, and outliers.
std::vector<double> normalsWithFaults(int rows, int cols, uint32_t seed) {
    std::mt19937 gen(seed);
    std::lognormal_distribution<double> efficiency(0, 0.5);
    std::uniform_real_distribution<double> depthOf(0.7, 1.3);
    std::vector<double> target(rows), depth(cols);
    for (double& e : target) e = 200 * efficiency(gen);
    for (double& d : depth) d = depthOf(gen);
    std::vector<double> a(static_cast<size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) a[r * cols + c] = std::poisson_distribution<int>(target[r] * depth[c])(gen);
    std::uniform_int_distribution<int> anyRow(0, rows - 1), anyCol(0, cols - 1);
    for (int r = 0; r < rows; r += 2) a[r * cols + 1] *= 6;  // high median once divided by its total
    for (int r = 0; r < rows; r += 2) a[r * cols + 2] /= 6;  // low median
    for (int r = 0; r < rows; r += 3) a[r * cols + 4] = 0;   // zero-heavy sample
    for (int c = 0; c < cols; c += 4) a[7 * cols + c] = 0;   // zero-heavy target
    for (int i = 0; i < rows / 10; ++i) a[anyRow(gen) * cols + anyCol(gen)] = 0;
    for (int i = 0; i < 5; ++i) a[anyRow(gen) * cols + anyCol(gen)] *= 40;
    for (int c = 0; c < cols; ++c) {
        double total = 0;
        for (int r = 0; r < rows; ++r) total += a[r * cols + c];
        for (int r = 0; r < rows; ++r) a[r * cols + c] /= total;
    }
    return a;
}

}  // namespace

// The three build steps on count matrices with planted faults, against a
// numpy recomputation: the same targets and samples survive each step, and
// the normalised values, the pseudo-inverse and the projection on the
// reduced panel (which does not depend on the signs of singular vectors)
// agree.
TEST(PanelBuild, MatchesNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    struct Case {
        int rows, cols;
        uint32_t seed;
        double p, zs, zt, om, tp;
        int eigen;
    };
    const Case cases[] = {
        {120, 48, 1, 25, 2, 5, 2.5, 0.1, 0},   {200, 60, 2, 25, 2, 5, 2.5, 0.1, 5}, {90, 45, 3, 10, 10, 10, 5, 1, 0},
        {150, 40, 4, 40, 2, 5, 2.5, 0.1, 100}, {60, 41, 5, 25, 2, 30, 2.5, 0.1, 0},
    };
    std::ostringstream input;
    std::vector<std::vector<double>> counts;
    for (const Case& c : cases) {
        counts.push_back(normalsWithFaults(c.rows, c.cols, c.seed));
        input << "panel " << c.rows << ' ' << c.cols << ' ' << c.p << ' ' << c.zs << ' ' << c.zt << ' ' << c.om << ' '
              << c.tp << ' ' << c.eigen;
        putValues(input, counts.back().data(), counts.back().size());
        input << '\n';
    }
    const auto want = cnvOracle("panel_oracle.py", input.str());
    ASSERT_EQ(want.size(), std::size(cases));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        const double* w = want[i].data();
        auto take = [&w](size_t n) {
            const double* at = w;
            w += n;
            return at;
        };
        auto ints = [](const double* v, size_t n) { return std::vector<int>(v, v + n); };

        Fixture f(c.rows, c.cols, counts[i]);
        Progress quiet(0);
        const std::vector<double> factors = f.matrix->calcTargetFactors(c.p);
        const size_t r1 = static_cast<size_t>(*take(1));
        EXPECT_EQ(targetIds(*f.matrix), ints(take(r1), r1));
        EXPECT_TRUE(near(factors, take(r1), r1, 1e-15, "factors"));

        auto normal = f.matrix->clone();
        normal->filterAndLogNormalize(c.zs, c.zt, c.om, c.tp);
        const size_t r2 = static_cast<size_t>(*take(1));
        EXPECT_EQ(targetIds(*normal), ints(take(r2), r2));
        const size_t c2 = static_cast<size_t>(*take(1));
        EXPECT_EQ(sampleIds(*normal), ints(take(c2), c2));
        ASSERT_EQ(static_cast<size_t>(normal->rows()), r2);
        ASSERT_EQ(static_cast<size_t>(normal->cols()), c2);
        // The planted faults are what the filters took.
        EXPECT_LT(c2, static_cast<size_t>(c.cols));
        EXPECT_TRUE(near(valuesOf(*normal), take(r2 * c2), r2 * c2, 1e-9, "normalised"));
        normal->computeMedians("column");
        std::vector<double> medians = normal->columnMedians();
        std::sort(medians.begin(), medians.end());
        const double centre = c2 % 2 ? medians[c2 / 2] : (medians[c2 / 2 - 1] + medians[c2 / 2]) / 2;
        EXPECT_NEAR(centre, 0, 1e-12);

        const auto before = valuesOf(*normal);
        auto panel = normal->createPanelOfNormals(c.eigen);
        EXPECT_EQ(valuesOf(*normal), before);
        const int K = static_cast<int>(*take(1));
        EXPECT_EQ(panel->numEigenSamples, K);
        EXPECT_EQ(panel->numTargets, static_cast<int>(r2));
        EXPECT_EQ(panel->numSamples, static_cast<int>(c2));
        EXPECT_EQ(panel->numSingularValues, static_cast<int>(std::min(r2, c2)));
        EXPECT_EQ(panel->rawTargets, normal->targets());
        EXPECT_TRUE(near(valuesOf(*panel->logNormalsPinv), take(r2 * c2), r2 * c2, 1e-8, "logNormalsPinv"));
        RowMajorMatrix projection(static_cast<int>(r2), static_cast<int>(r2));
        panel->reducedPon->multiply(*panel->reducedPonPinv, projection);
        EXPECT_TRUE(near(valuesOf(projection), take(r2 * r2), r2 * r2, 1e-8, "projection"));
        EXPECT_EQ(w, want[i].data() + want[i].size());
    }
}

// Rounding of the counts and the low-median threshold, seen through the
// returned factors and the targets that stay.
TEST(PanelBuild, TargetFactors) {
    struct Case {
        const char* what;
        int rows, cols;
        std::vector<double> values;
        double p;
        std::vector<int> kept;
        std::vector<double> factors;
        std::vector<double> firstRow;  // after the division
    };
    const Case cases[] = {
        {"below 1: four significant digits", 1, 1, {0.0123456}, 25, {0}, {0.01235}, {1}},
        {"from 1: three decimals", 1, 1, {12.34567}, 25, {0}, {12.346}, {1}},
        {"halves away from zero", 1, 1, {2.0625}, 25, {0}, {2.063}, {1}},
        {"threshold margin",
         5,
         1,
         {99998, 99999.5, 100000, 200000, 300000},
         50,
         {1, 2, 3, 4},
         {99999.5, 100000, 200000, 300000},
         {1}},
        {"threshold 0 keeps a zero row", 3, 2, {0, 0, 0, 4, 4, 6}, 10, {0, 1, 2}, {0, 2, 5}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.rows, c.cols, c.values);
        Progress quiet(0);
        const auto factors = f.matrix->calcTargetFactors(c.p);
        EXPECT_EQ(targetIds(*f.matrix), c.kept);
        ASSERT_EQ(factors.size(), c.factors.size());
        for (size_t i = 0; i < factors.size(); ++i) EXPECT_DOUBLE_EQ(factors[i], c.factors[i]);
        for (int col = 0; col < f.matrix->cols(); ++col) EXPECT_EQ(f.matrix->get(0, col), c.firstRow[col]);
    }
    // What it prints at each debug level.
    const std::string summary = "Removed 1 out of 5 targets with low medians below threshold 100000.\n";
    const std::string lines[3] = {
        summary,
        "Column medians: 100000, \nRemoving targets with low medians (threshold = 100000).\n" + summary,
        "Column medians: 100000, \nRemoving targets with low medians (threshold = 100000).\n"
        "Remove target #0 with median = 99998.\n" +
            summary,
    };
    for (int level = 0; level < 3; ++level) {
        Fixture f(5, 1, cases[3].values);
        Progress progress(level);
        f.matrix->calcTargetFactors(50);
        EXPECT_EQ(progress.text(), lines[level]) << "level " << level;
    }
    // The zero row divided by its zero median, the next by its median.
    Fixture f(3, 2, {0, 0, 0, 4, 4, 6});
    Progress quiet(0);
    f.matrix->calcTargetFactors(10);
    EXPECT_EQ(valuesOf(*f.matrix), (std::vector<double>{0, 0, 0, 2, 0.8, 1.2}));
}

// The sample filters and the zero test, seen through what stays and what the
// summary lines count. The permissive settings (zt 100, om 0, tp 0) keep every
// other step from removing or changing anything.
TEST(PanelBuild, FilterThresholds) {
    struct Case {
        const char* what;
        int rows, cols;
        std::vector<double> values;
        double zs, om;
        int colsLeft;
        const char* line;  // one summary line the run prints
    };
    auto withZeros = [](int rows, int zeros, double small) {
        std::vector<double> v(static_cast<size_t>(rows) * 3, 1.0);
        for (int r = 0; r < rows; ++r) v[r * 3 + 1] = 1.0 + r % 7;
        for (int r = 0; r < zeros; ++r) v[r * 3] = small;
        return v;
    };
    auto columnsOf = [](int rows, const std::vector<double>& medians) {
        std::vector<double> v;
        for (int r = 0; r < rows; ++r)
            for (double m : medians) v.push_back(m);
        return v;
    };
    std::vector<double> forty;
    for (int i = 1; i <= 40; ++i) forty.push_back(i);
    const Case cases[] = {
        {"100 targets, 2 zeros", 100, 3, withZeros(100, 2, 0), 2, 0, 3,
         "Removed 0 out of 3 samples with too many zeros (>2).\n"},
        {"100 targets, 3 zeros", 100, 3, withZeros(100, 3, 0), 2, 0, 2,
         "Removed 1 out of 3 samples with too many zeros (>2).\n"},
        {"101 targets, 3 zeros", 101, 3, withZeros(101, 3, 0), 2, 0, 3,
         "Removed 0 out of 3 samples with too many zeros (>3).\n"},
        {"101 targets, 4 zeros", 101, 3, withZeros(101, 4, 0), 2, 0, 2,
         "Removed 1 out of 3 samples with too many zeros (>3).\n"},
        {"5e-11 is zero", 4, 3, withZeros(4, 1, 5e-11), 100, 0, 3, "Imputed 1 elements with row medians.\n"},
        {"2e-10 is not", 4, 3, withZeros(4, 1, 2e-10), 100, 0, 3, "Imputed 0 elements with row medians.\n"},
        {"medians 1..4 at 2.5", 3, 4, columnsOf(3, {1, 2, 3, 4}), 100, 2.5, 4,
         "Removed 0 out of 4 samples with extreme medians (>4 or <1).\n"},
        {"medians 1..40 at 2.5", 3, 40, columnsOf(3, forty), 100, 2.5, 38,
         "Removed 2 out of 40 samples with extreme medians (>39.975 or <1.025).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.rows, c.cols, c.values);
        Progress progress(0);
        f.matrix->filterAndLogNormalize(c.zs, 100, c.om, 0);
        const std::string text = progress.text();
        EXPECT_EQ(f.matrix->cols(), c.colsLeft);
        EXPECT_EQ(f.matrix->rows(), c.rows);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

// Every step's lines at the three debug levels, on a fixture that makes each
// step act: sample 3 holds two zeros (removed), target 2 holds three zeros
// (removed), one zero is imputed, the extreme percentiles of 40 samples
// remove two, and the 1 % tails are truncated.
TEST(PanelBuild, ProgressLinesByDebugLevel) {
    const int rows = 6, cols = 41;
    std::vector<double> v(rows * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) v[r * cols + c] = 10 + c + r * 0.5;
    v[0 * cols + 3] = v[1 * cols + 3] = 0;
    v[2 * cols + 10] = v[2 * cols + 11] = v[2 * cols + 12] = 0;
    v[4 * cols + 20] = 0;

    const std::string always =
        "Removed 1 out of 41 samples with too many zeros (>1).\n"
        "Removed 1 out of 6 targets with too many zeros (>2).\n";
    std::string levels[3];
    for (int level = 0; level < 3; ++level) {
        Fixture f(rows, cols, v);
        Progress progress(level);
        f.matrix->filterAndLogNormalize(2, 5, 2.5, 1);
        levels[level] = progress.text();
        EXPECT_EQ(f.matrix->rows(), 5);
        EXPECT_EQ(f.matrix->cols(), 38);
    }
    EXPECT_EQ(levels[0].substr(0, always.size()), always);
    EXPECT_EQ(splitLines(levels[0]).size(), 5u) << levels[0];
    // Each line appears from its level on.
    const struct {
        int level;
        const char* line;
    } debugLines[] = {
        {1, "Remove samples with too many zeros. Max # of zeros = 1.\n"},
        {1, "Remove targets with too many zeros. Max # of zeros = 2.\n"},
        {1, "Remove samples with extreme median ("},
        {1, "Impute the elements of zero values with non-zero sample median.\n"},
        {1, "Truncate outlier elements ("},
        {1, "Normalize by column median and apply log_2.\n"},
        {1, "subtract all matrix values with median of colMedians "},
        {2, "Remove sample #3 with # of zeros = 2.\n"},
        {2, "Remove target #2 with # of zeros = 3.\n"},
        {2, "Remove sample #0 (0) with median = "},
        {2, "Set element (3, 18) 0 -> "},
        {2, "Truncate element ("},
    };
    for (const auto& d : debugLines) {
        for (int level = 0; level < 3; ++level)
            EXPECT_EQ(levels[level].find(d.line) != std::string::npos, level >= d.level) << d.line << " at " << level;
    }
    EXPECT_EQ(splitLines(levels[1]).size(), 12u) << levels[1];
}

// The number of eigen-samples, the shape of the panel, and the one input no
// decomposition can take.
TEST(PanelBuild, EigenSamplesAndFailure) {
    struct Case {
        const char* what;
        int rows, cols;
        std::vector<double> values;
        int eigen;
        int want;
    };
    // Singular values 10, 5, 1 and 0.5: 0.7 times their mean is 2.8875.
    std::vector<double> diagonal(6 * 4, 0.0);
    const double s[] = {10, 5, 1, 0.5};
    for (int i = 0; i < 4; ++i) diagonal[i * 4 + i] = s[i];
    std::mt19937 gen(7);
    std::normal_distribution<double> normal;
    std::vector<double> random(30 * 10);
    for (double& x : random) x = normal(gen);
    const Case cases[] = {
        {"chosen by the singular values", 6, 4, diagonal, 0, 2},
        {"asked for 3", 6, 4, diagonal, 3, 3},
        {"more than there are", 30, 10, random, 50, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.rows, c.cols, c.values);
        auto panel = f.matrix->createPanelOfNormals(c.eigen);
        EXPECT_EQ(panel->numTargets, c.rows);
        EXPECT_EQ(panel->numSamples, c.cols);
        EXPECT_EQ(panel->numSingularValues, std::min(c.rows, c.cols));
        EXPECT_EQ(panel->numEigenSamples, c.want);
        EXPECT_EQ(panel->reducedPon->cols(), c.want);
        EXPECT_EQ(panel->reducedPonPinv->rows(), c.want);
        EXPECT_EQ(panel->rawTargets, f.matrix->targets());
        EXPECT_EQ(panel->version, 6.0);
        EXPECT_FALSE(panel->ownsMatrices);
        EXPECT_EQ(panel->logNormals, nullptr);
        EXPECT_EQ(panel->targetVariances, nullptr);
    }
    Fixture zeros(5, 3, std::vector<double>(15, 0.0));
    EXPECT_EQ(failureOf([&] { zeros.matrix->createPanelOfNormals(0); }),
              "Failed to perform SVD on the target coverage matrix.");
}

// Bulk removal keeps the survivors, their medians and their targets aligned,
// and refuses indices that are not ascending or inside the matrix.
TEST(PanelBuild, RemoveRowsAndColumns) {
    std::vector<double> v(5 * 4);
    for (int i = 0; i < 20; ++i) v[i] = i;
    Fixture f(5, 4, v);
    f.matrix->computeMedians("all");
    f.matrix->removeRows({0, 3});
    EXPECT_EQ(targetIds(*f.matrix), (std::vector<int>{1, 2, 4}));
    EXPECT_TRUE(f.matrix->rowMediansValid());
    EXPECT_FALSE(f.matrix->columnMediansValid());
    EXPECT_EQ(f.matrix->rowMedians(), (std::vector<double>{5.5, 9.5, 17.5}));
    f.matrix->removeColumns({1, 2});
    EXPECT_EQ(sampleIds(*f.matrix), (std::vector<int>{0, 3}));
    EXPECT_FALSE(f.matrix->rowMediansValid());
    EXPECT_EQ(valuesOf(*f.matrix), (std::vector<double>{4, 7, 8, 11, 16, 19}));
    EXPECT_EQ(failureOf([&] { f.matrix->removeColumns({1, 1}); }), "Row/Column index exceeds the matrix dimension.");
    EXPECT_EQ(failureOf([&] { f.matrix->removeColumns({2}); }), "Row/Column index exceeds the matrix dimension.");
}

// A built panel borrows the matrices the algo lends it; a loaded one owns
// its matrices and the records they point to (the sanitizer build sees any
// leak or double free).
TEST(PanelBuild, Ownership) {
    Fixture f(4, 3, {1, 2, 3, 4, 5, 7, 2, 2, 9, 1, 0, 3});
    auto panel = f.matrix->createPanelOfNormals(2);
    panel->fntControlMatrix = f.matrix.get();
    panel->logNormals = f.matrix.get();
    panel.reset();
    EXPECT_EQ(f.matrix->rows(), 4);

    auto loaded = f.matrix->createPanelOfNormals(2);
    Fixture copy(4, 3, std::vector<double>(12, 1.0));
    TargetWeightMatrix* fnt = copy.matrix.get();
    loaded->adoptMatrices(std::move(copy.matrix), f.matrix->clone(), std::move(copy.records));
    EXPECT_TRUE(loaded->ownsMatrices);
    EXPECT_EQ(loaded->fntControlMatrix, fnt);
    EXPECT_EQ(loaded->logNormals->targets(), f.matrix->targets());
    EXPECT_EQ(loaded->fntControlMatrix->targets()[3]->name, "3");
}

}  // namespace PanelBuild_test
