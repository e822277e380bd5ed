// Gradient-boosted trees from model text: which leaf each kind of split
// picks (hand-worked routes), probabilities against a Python evaluator of
// the same texts and against scikit-learn's own classifier turned into
// model text, and the texts and matrices that are refused.
#include "algo/model/Booster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace Booster_test {

using namespace olvex::test;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Four classes, two iterations, six columns. Each tree's leaves are worth
// 1, 2 (first iteration) or 10, 20, 30 (second), so a class's raw score
// names the two leaves it went through. Tree 0: missing type none with the
// default-left bit (ignored: NaN reads as 0). Tree 1: type zero, default
// left. Tree 2: type NaN, default right. Tree 3: categorical over two words
// (categories 0, 1, 3 and 33), default-left bit set (ignored). Tree 4: type
// zero, default right, above a type-NaN, default-left node. Tree 5: one
// leaf. Tree 6: two category sets in one tree (2; 32). Tree 7: threshold
// -inf, only -inf goes left.
const char kTrees[] =
    "feature_names=a b c d e f\n"
    "feature_infos=none none none none none none\n"
    "tree_sizes=1 1 1 1 1 1 1 1\n"
    "\n"
    "Tree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nsplit_gain=1\nthreshold=-0.5\ndecision_type=2\n"
    "left_child=-1\nright_child=-2\nleaf_value=1 2\nleaf_count=5 5\nis_linear=0\nshrinkage=0.1\n\n\n"
    "Tree=1\nnum_leaves=2\nnum_cat=0\nsplit_feature=1\nthreshold=-1\ndecision_type=6\n"
    "left_child=-1\nright_child=-2\nleaf_value=1 2\n\n\n"
    "Tree=2\nnum_leaves=2\nnum_cat=0\nsplit_feature=2\nthreshold=5\ndecision_type=8\n"
    "left_child=-1\nright_child=-2\nleaf_value=1 2\n\n\n"
    "Tree=3\nnum_leaves=2\nnum_cat=1\nsplit_feature=3\nthreshold=0\ndecision_type=3\n"
    "left_child=-1\nright_child=-2\nleaf_value=1 2\ncat_boundaries=0 2\ncat_threshold=11 2\n\n\n"
    "Tree=4\nnum_leaves=3\nnum_cat=0\nsplit_feature=4 5\nthreshold=0.5 0\ndecision_type=4 10\n"
    "left_child=1 -1\nright_child=-3 -2\nleaf_value=10 20 30\ninternal_value=0 0\n\n\n"
    "Tree=5\nnum_leaves=1\nnum_cat=0\nsplit_feature=\nsplit_gain=\nthreshold=\ndecision_type=\n"
    "left_child=\nright_child=\nleaf_value=10\n\n\n"
    "Tree=6\nnum_leaves=3\nnum_cat=2\nsplit_feature=3 3\nthreshold=0 1\ndecision_type=1 1\n"
    "left_child=-1 -2\nright_child=1 -3\nleaf_value=10 20 30\ncat_boundaries=0 1 3\ncat_threshold=4 0 1\n\n\n"
    "Tree=7\nnum_leaves=2\nnum_cat=0\nsplit_feature=5\nthreshold=-inf\ndecision_type=0\n"
    "left_child=-1\nright_child=-2\nleaf_value=10 20\n\n\n"
    "end of trees\n"
    "\nfeature_importances:\nd=3\n\nparameters:\n[boosting: gbdt]\n[num_class: 4]\nend of parameters\n"
    "\npandas_categorical:null\n";

// The class of a tree is its number modulo 4, so class 0 sums trees 0 and 4. In decision_type 1
// marks a categorical split, 2 default left, and the missing type is added times 4: 6 is type zero
// with default left, 10 type NaN with default left. A child of -1 is leaf 0 and -2 is leaf 1.
// Category sets are bit masks: word 11 holds categories 0, 1 and 3, and bit 1 of the second word
// is 33.
std::string modelText(const std::string& objective) {
    return "tree\nversion=v4\nnum_class=4\nnum_tree_per_iteration=4\nlabel_index=0\nmax_feature_idx=5\n"
           "objective=" +
           objective + "\n" + kTrees;
}

// A small sigmoid factor keeps the one-vs-all probabilities far enough from
// 1 that the raw scores read back exactly.
const char kOva[] = "multiclassova num_class:4 sigmoid:0.1";
// Softmax makes each probability depend on all four raw scores, so single scores cannot be read
// back from it. The tests that use it compare whole results or sums instead.
const char kSoftmax[] = "multiclass num_class:4";

// A refused text is reported with its message, but the helper still returns the null pointer. Each
// caller therefore has to assert the result before using it.
std::unique_ptr<const Booster> load(const std::string& text) {
    std::string error;
    std::unique_ptr<const Booster> b = Booster::load(text, error);
    EXPECT_TRUE(b) << error;
    return b;
}

// Rows lie one after another, and the result holds numClass values for each row. The start value
// -1 is no probability, so a place that was not filled shows up. The column count must not be 0,
// since it is a divisor here.
std::vector<double> predict(const Booster& b, const std::vector<double>& rows, size_t cols) {
    std::vector<double> out(rows.size() / cols * size_t(b.numClass()), -1.0);
    std::string error;
    EXPECT_TRUE(b.predict(rows.data(), rows.size() / cols, cols, out.data(), error)) << error;
    return out;
}

// Writes the bytes as they lie in memory, so NaN, infinities and -0.0 reach the script unchanged,
// which decimal text would not ensure.
void writeDoubles(const std::string& path, const std::vector<double>& v) {
    writeFile(path, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double)));
}

// Expects a file with a whole number of doubles in the machine's byte order, because all bytes are
// copied into a vector sized by that number.
std::vector<double> readDoubles(const std::string& path) {
    std::string bytes = readFile(path);
    std::vector<double> v(bytes.size() / sizeof(double));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(v.data()));
    return v;
}

}  // namespace

TEST(Booster, RoutesEachKindOfSplit) {
    auto b = load(modelText(kOva));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->numClass(), 4);
    // max_feature_idx counts from 0, so 5 means six columns. The iterations are derived too: eight
    // trees over four classes make 2.
    EXPECT_EQ(b->numFeatures(), 6);
    EXPECT_EQ(b->numIterations(), 2);
    struct Case {
        const char* what;
        std::vector<double> row;
        std::vector<int> raw;  // per class: leaf of iteration 1 + leaf of iteration 2
    };
    // For the row of zeros, class 0 takes the right leaf of tree 0, as 0 is above -0.5, and the
    // default right leaf of tree 4: 2 + 30 = 32. Class 2 goes left in tree 2, and category 0 is in
    // neither set of tree 6: 1 + 30 = 31. Units thus name the leaf of the first iteration and tens
    // that of the second.
    const std::vector<Case> cases = {
        {"zeros: type zero takes its default side, 0 is category 0", {0, 0, 0, 0, 0, 0}, {32, 11, 31, 21}},
        {"NaN: read as 0 by type none, default side of types zero and NaN, categorical right",
         {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
         {32, 11, 32, 22}},
        {"values at the thresholds go left; 1e-36 is zero; 3.7 is category 3",
         {-0.5, 1e-36, 5, 3.7, 0.2, -kInf},
         {11, 11, 31, 11}},
        {"1e-30 is not zero; +inf goes right; category 33 is in the second word",
         {kInf, 1e-30, kInf, 33, 0.5, 1},
         {22, 12, 32, 21}},
        {"-inf goes left; -1e-36 is zero; category 2 in the first set of tree 6",
         {-kInf, -2, -kInf, 2, -1e-36, kNaN},
         {31, 11, 11, 22}},
        {"category 32 (32.9 truncated) is only in the second set of tree 6",
         {1, -1, 4.9, 32.9, 0.6, 0},
         {32, 11, 21, 22}},
        {"-0.5 truncates to category 0", {0, 0, 0, -0.5, 0, 0}, {32, 11, 31, 21}},
        {"a negative category goes right", {0, 0, 0, -1, 0, 0}, {32, 11, 31, 22}},
        {"a category beyond the words goes right", {0, 0, 0, 64, 0, 0}, {32, 11, 31, 22}},
        {"an infinite category goes right", {0, 0, 0, kInf, 0, 0}, {32, 11, 31, 22}},
    };
    std::vector<double> rows;
    // All cases go through one call, so a row that disturbed its neighbours would show as a wrong
    // leaf in another case.
    for (const Case& c : cases) rows.insert(rows.end(), c.row.begin(), c.row.end());
    std::vector<double> p = predict(*b, rows, 6);
    for (size_t i = 0; i < cases.size(); ++i)
        for (size_t k = 0; k < 4; ++k) {
            // Undoes p = 1 / (1 + exp(-0.1 * raw)). A raw score of 32 gives p of about 0.961,
            // which is easily inverted; with a factor of 1 it would differ from 1 by about 1e-14
            // and lose nearly all its digits.
            const double raw = std::log(p[4 * i + k] / (1 - p[4 * i + k])) / 0.1;
            // Different leaves change a raw score by at least 1, so the tolerance covers only the
            // rounding of the logarithm and cannot hide a wrong route.
            EXPECT_NEAR(raw, cases[i].raw[k], 1e-9) << cases[i].what << ", class " << k;
        }
}

// Both objectives over rows drawn from the values where splits turn,
// against the Python evaluator of the same text; also in batches, which
// must not change a row's values.
TEST(Booster, ProbabilitiesEqualThePythonEvaluator) {
    ASSERT_TRUE(requirePython("array"));
    // The values lie on the thresholds, beside them or far away: 1e-36 counts as zero and 1e-30
    // does not, 3.7 and 4.9 are categories with a fraction, and 1e10 is far beyond the category
    // words.
    const std::vector<double> values = {kNaN, 0,  -0.0, 1e-36, -1e-36, 1e-30, -0.5, 0.5,   0.2, 1,    2,    3,
                                        3.7,  32, 33,   5,     -1,     -2,    kInf, -kInf, 4.9, 1e10, -1e10};
    std::mt19937 rng(7);
    std::vector<double> rows(600 * 6);
    // The generator's numbers are fixed by the C++ standard, but those of its distributions are
    // not. Taking the remainder therefore gives the same rows with each standard library.
    for (double& v : rows) v = values[rng() % values.size()];
    TempDir dir;
    writeDoubles(dir.file("rows.f64"), rows);
    for (const char* objective : {kSoftmax, kOva}) {
        SCOPED_TRACE(objective);
        const std::string text = modelText(objective);
        writeFile(dir.file("model.txt"), text);
        // The script reads the same text and the same bytes and is told the column count, because
        // the row file has no header.
        runOk({python3(), std::string(OLVEX_TEST_SRC) + "/algo/model/booster_reference.py", dir.file("model.txt"),
               dir.file("rows.f64"), "6", dir.file("want.f64")});
        std::vector<double> want = readDoubles(dir.file("want.f64"));
        auto b = load(text);
        ASSERT_TRUE(b);
        std::vector<double> got = predict(*b, rows, 6);
        ASSERT_EQ(got.size(), want.size());
        // Python and C++ may round the exponentials differently, so a small tolerance is allowed
        // here. There are four values to a row, which makes i / 4 the row number.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-12) << "row " << i / 4;
        std::vector<double> one(4);
        std::string error;
        // A step of 37 takes 17 of the 600 rows, and as it is odd they fall on different places
        // within blocks of an even size. The values must be identical to those of the large batch,
        // with no tolerance, as the same code computes both.
        for (size_t r = 0; r < 600; r += 37) {
            ASSERT_TRUE(b->predict(rows.data() + 6 * r, 1, 6, one.data(), error));
            for (size_t k = 0; k < 4; ++k) EXPECT_EQ(one[k], got[4 * r + k]) << "row " << r;
        }
    }
}

// scikit-learn's classifier (4 classes, depth 3, 50 iterations, NaN in
// numerical columns, one categorical column) as model text: our
// probabilities are its predict_proba on rows that hold NaN, infinities,
// zeros, its own thresholds and unknown categories.
TEST(Booster, SklearnClassifierAsModelText) {
    ASSERT_TRUE(requirePython("sklearn"));
    TempDir dir;
    // The script trains the classifier and leaves three files in the folder: the model as text,
    // the rows, and the probabilities the classifier itself gives for them.
    runOk({python3(), std::string(OLVEX_TEST_SRC) + "/algo/model/hgb_model_text.py", dir.path(), "--columns", "8",
           "--iterations", "50", "--max-depth", "3", "--rows", "10000", "--seed", "3"});
    auto b = load(readFile(dir.file("model.txt")));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->numClass(), 4);
    EXPECT_EQ(b->numIterations(), 50);
    std::vector<double> rows = readDoubles(dir.file("rows.f64"));
    std::vector<double> want = readDoubles(dir.file("proba.f64"));
    // 10000 rows of 8 columns. A wrong size would mean that rows and probabilities no longer
    // belong together, so the test stops here.
    ASSERT_EQ(rows.size(), 80000u);
    size_t special = 0;
    for (double v : rows) special += std::isnan(v) || std::isinf(v);
    // Makes sure that more than an eighth of the values are NaN or infinite. With fewer the
    // comparison could pass without having tried the missing-value routes much.
    EXPECT_GT(special, 10000u);
    std::vector<double> got = predict(*b, rows, 8);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    // Fifty leaf values are summed for each class before the exponentials, and the model has
    // passed through text, so the bound is wider than for the small model above.
    EXPECT_LT(worst, 1e-9);
}

// One loaded model serves several threads at once (every engine of a run
// shares it): each gets the values a lone caller gets.
TEST(Booster, SharedByThreads) {
    auto b = load(modelText(kSoftmax));
    ASSERT_TRUE(b);
    std::mt19937 rng(5);
    const std::vector<double> values = {kNaN, 0, 1e-36, -0.5, 1, 3, 33, 5, -1, kInf, -kInf};
    std::vector<double> rows(6 * 203);
    for (double& v : rows) v = values[rng() % values.size()];
    // Computed before a thread starts, so these values come from a lone caller.
    const std::vector<double> want = predict(*b, rows, 6);
    // Each thread has a buffer of its own, allocated beforehand, so the model and the rows are the
    // only things shared and both are only read. The outer vector must not grow while the threads
    // hold references to its elements.
    std::vector<std::vector<double>> got(4, std::vector<double>(want.size()));
    std::vector<std::thread> threads;
    for (auto& out : got)
        threads.emplace_back([&b, &rows, &out] {
            std::string error;
            // Twenty rounds make it likely that the calls really overlap. The result is not
            // checked here, but a call that failed from the start would leave the zeros in the
            // buffer, and these do not equal the expected probabilities.
            for (int round = 0; round < 20; ++round) b->predict(rows.data(), 203, 6, out.data(), error);
        });
    for (std::thread& t : threads) t.join();
    for (const auto& out : got) EXPECT_EQ(out, want);
}

TEST(Booster, RefusesTextItCannotTrust) {
    const std::string good = modelText(kSoftmax);
    std::string error;
    // The undamaged text must load first. Otherwise a case could be refused for a reason other
    // than the one change it makes.
    ASSERT_TRUE(Booster::load(good, error)) << error;
    // Changes the first place where the text occurs: "leaf_value=10 20 30" stands in trees 4 and
    // 6, and tree 4 is the one altered. A text that is not found is reported, so that a case
    // cannot quietly test the unchanged model.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    // A child of 2 is out of range in tree 4, which has nodes 0 and 1, and -4 would be leaf 3 of
    // three leaves. A decision_type of 12 holds missing type 3, which does not exist. For the
    // double range two leaves of class 3 get 1e308, whose sum of 2e308 is too large. The second of
    // these edits uses a position from the original text, which holds because the first lies
    // behind it.
    const std::vector<Case> cases = {
        {"empty", "", "model text: empty"},
        {"another format", "{\"tree\": 1}\n", "model text: the first line is not \"tree\""},
        {"truncated", good.substr(0, good.find("Tree=5")), "model text: truncated (no \"end of trees\" line)"},
        {"no num_class", replaced("num_class=4\n", ""), "model text, header: missing \"num_class\""},
        {"no objective", replaced("objective=", "objectiv="), "model text, header: missing \"objective\""},
        {"no max_feature_idx", replaced("max_feature_idx=5\n", ""), "model text, header: missing \"max_feature_idx\""},
        {"bad number", replaced("num_class=4", "num_class=4x"),
         "model text, header: \"num_class\" is not a whole number from 1 to 2147483647: \"4x\""},
        {"per-iteration count", replaced("num_tree_per_iteration=4", "num_tree_per_iteration=1"),
         "model text, header: \"num_tree_per_iteration\" 1 differs from \"num_class\" 4"},
        {"objective's class count", replaced("num_class:4", "num_class:3"),
         "model text, header: \"objective\" names num_class:3 but \"num_class\" is 4"},
        {"other objective", replaced("multiclass num_class:4", "binary sigmoid:1"),
         "model text, header: objective \"binary\" is not supported (only \"multiclass\" and \"multiclassova\")"},
        {"ova without factor", replaced("multiclass num_class:4", "multiclassova num_class:4"),
         "model text, header: \"objective\" multiclassova lacks \"sigmoid:\""},
        {"averaged output", replaced("label_index=0\n", "average_output\n"),
         "model text, header: averaged output is not supported"},
        {"trees not whole iterations", good.substr(0, good.find("Tree=7")) + "end of trees\n",
         "model text: 7 trees are not a whole number of iterations of 4 classes"},
        {"tree out of order", replaced("Tree=2\n", "Tree=3\n"), "model text: \"Tree=3\" where \"Tree=2\" comes next"},
        {"duplicate key", replaced("leaf_value=1 2\n\n\nTree=2", "leaf_value=1 2\nleaf_value=1 2\n\n\nTree=2"),
         "model text, Tree=1: \"leaf_value\" given twice"},
        {"no num_leaves", replaced("Tree=2\nnum_leaves=2\n", "Tree=2\n"), "model text, Tree=2: missing \"num_leaves\""},
        {"leaf values short of num_leaves", replaced("leaf_value=10 20 30", "leaf_value=10 20"),
         "model text, Tree=4: \"leaf_value\" holds 2 values where 3 are needed"},
        {"thresholds beyond num_leaves", replaced("threshold=0.5 0", "threshold=0.5 0 1"),
         "model text, Tree=4: \"threshold\" holds 3 values where 2 are needed"},
        {"no children", replaced("left_child=1 -1\n", ""), "model text, Tree=4: missing \"left_child\""},
        {"child out of range", replaced("left_child=1 -1", "left_child=2 -1"),
         "model text, Tree=4: \"left_child\" holds the bad value \"2\""},
        {"leaf out of range", replaced("right_child=-3 -2", "right_child=-4 -2"),
         "model text, Tree=4: \"right_child\" holds the bad value \"-4\""},
        {"cycle to the root", replaced("left_child=1 -1", "left_child=1 0"),
         "model text, Tree=4: node 1 leads to node 0, which is reached twice"},
        {"leaf reached twice", replaced("right_child=-3 -2", "right_child=-3 -1"),
         "model text, Tree=4: node 1 leads to leaf 0, which is reached twice"},
        {"node not reached", replaced("left_child=1 -1\nright_child=-3 -2", "left_child=-1 -2\nright_child=-3 -2"),
         "model text, Tree=4: node 1 is not reached from the root"},
        {"split feature beyond max_feature_idx", replaced("split_feature=4 5", "split_feature=4 6"),
         "model text, Tree=4: \"split_feature\" holds the bad value \"6\""},
        {"non-finite leaf", replaced("leaf_value=10 20 30", "leaf_value=10 nan 30"),
         "model text, Tree=4: \"leaf_value\" holds the bad value \"nan\""},
        {"NaN threshold", replaced("threshold=0.5 0", "threshold=nan 0"),
         "model text, Tree=4: \"threshold\" holds the bad value \"nan\""},
        {"missing type 3", replaced("decision_type=4 10", "decision_type=12 10"),
         "model text, Tree=4: \"decision_type\" 12 has no missing type"},
        {"category set out of range", replaced("threshold=0 1\ndecision_type=1 1", "threshold=0 2\ndecision_type=1 1"),
         "model text, Tree=6: categorical node 1 names the category set 2.000000 of 2"},
        {"category boundaries past the words", replaced("cat_boundaries=0 1 3", "cat_boundaries=0 1 4"),
         "model text, Tree=6: \"cat_boundaries\" do not cut \"cat_threshold\" from its start to its end"},
        {"categorical node without sets",
         replaced("threshold=-inf\ndecision_type=0", "threshold=-inf\ndecision_type=1"),
         "model text, Tree=7: categorical node 0 names the category set -inf of 0"},
        {"raw score beyond the double range",
         replaced("leaf_value=10 20\n", "leaf_value=10 1e308\n")
             .replace(good.find("leaf_value=1 2\ncat_"), 14, "leaf_value=1e308 2"),
         "model text: the leaf values of class 3 can sum beyond the double range"},
        {"linear tree", replaced("is_linear=0", "is_linear=1"), "model text, Tree=0: linear trees are not supported"},
        {"no trees", good.substr(0, good.find("Tree=0")) + "end of trees\n", "model text: no trees"},
    };
    for (const Case& c : cases) {
        // Load writes its message into the shared string, so it is emptied to show that the text
        // compared below comes from this case and not from the one before.
        error.clear();
        EXPECT_FALSE(Booster::load(c.text, error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
    }
}

// Every cut of the text before its "end of trees" line is refused, never
// read as a smaller model.
TEST(Booster, EveryTruncationIsRefused) {
    const std::string good = modelText(kSoftmax);
    // The position just behind the words, without the line break. The text up to there must load,
    // so neither that line break nor the feature importances and parameters after it are needed.
    const size_t end = good.find("end of trees") + std::string("end of trees").size();
    std::string error;
    for (size_t n = 0; n < end; ++n) {
        error.clear();
        // The view shortens the text without copying it and is not ended by a null byte, so a
        // loader that read past the given length would see the rest of the model.
        ASSERT_FALSE(Booster::load(std::string_view(good).substr(0, n), error)) << n;
        ASSERT_FALSE(error.empty()) << n;
    }
    EXPECT_TRUE(Booster::load(std::string_view(good).substr(0, end), error)) << error;
}

// Damaged texts (bytes changed or dropped, lines dropped, doubled or
// swapped) are refused with a message or, when they still form a model,
// give probabilities: nothing crashes, hangs or yields NaN.
TEST(Booster, DamagedTextIsRefusedOrGivesProbabilities) {
    const std::string good = modelText(kSoftmax);
    const std::vector<std::string> lines = splitLines(good);
    // The replacement characters are those that numbers and lines are made of, including an
    // exponent's e and a line break. Many damaged fields thus still parse and get past the first
    // checks.
    const std::string bytes = "0123456789-. =\ne";
    std::mt19937 rng(11);
    std::vector<double> row(6), out(4);
    size_t loaded = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        // All three positions are drawn in every round, whether its kind of damage needs them or
        // not.
        const size_t at = rng() % good.size(), line = rng() % lines.size(), other = rng() % lines.size();
        // Five kinds of damage take turns, 600 rounds each: a byte replaced, one to three bytes
        // dropped, a line dropped, a line doubled, two lines swapped. When both drawn lines are
        // the same, the swap leaves the text as it was.
        switch (i % 5) {
            case 0:
                text = good, text[at] = bytes[rng() % bytes.size()];
                break;
            case 1:
                text = good, text.erase(at, 1 + rng() % 3);
                break;
            case 2:
            case 3:
            case 4:
                for (size_t l = 0; l < lines.size(); ++l) {
                    // In a swap round each of the two drawn lines is replaced by the other, and in
                    // the remaining rounds a line stands for itself.
                    const std::string& kept = i % 5 == 4 && l == line    ? lines[other]
                                              : i % 5 == 4 && l == other ? lines[line]
                                                                         : lines[l];
                    if (i % 5 == 2 && l == line) continue;
                    text += kept + "\n";
                    if (i % 5 == 3 && l == line) text += kept + "\n";
                }
                break;
        }
        std::string error;
        std::unique_ptr<const Booster> b = Booster::load(text, error);
        if (!b) {
            ASSERT_FALSE(error.empty()) << text;
            continue;
        }
        ++loaded;
        for (double& v : row) v = std::vector<double>{kNaN, 0, 1, 3, -1, kInf}[rng() % 6];
        // The header states the class count in three places and a mismatch is refused, so a model
        // that loads still has four classes and fits the buffer. Split columns stay within the six
        // given.
        ASSERT_TRUE(b->predict(row.data(), 1, 6, out.data(), error)) << error;
        double sum = 0;
        for (double p : out) {
            // Written as a condition that must be true, because a comparison with NaN is false and
            // so NaN fails here as well.
            ASSERT_TRUE(p >= 0 && p <= 1) << text;
            sum += p;
        }
        // Holds because the objective is softmax; one-vs-all probabilities would not add up to 1.
        ASSERT_NEAR(sum, 1.0, 1e-12) << text;
    }
    // Many damages hit keys that are skipped or values that stay numbers.
    EXPECT_GT(loaded, 300u);
}

TEST(Booster, RefusesRowsWithoutTheSplitColumns) {
    auto b = load(modelText(kSoftmax));
    ASSERT_TRUE(b);
    // The buffers are made for two rows of six columns and four classes. Called with five columns,
    // the same numbers are read as narrower rows.
    std::vector<double> rows(12, 0.0), out(8, -1.0);
    std::string error;
    EXPECT_FALSE(b->predict(rows.data(), 2, 5, out.data(), error));
    EXPECT_EQ(error, "the model splits on column 5 but the rows have 5 columns");
    // The refusal comes before anything is written, so a caller's buffer keeps its old content.
    EXPECT_EQ(out, std::vector<double>(8, -1.0));
    EXPECT_TRUE(b->predict(rows.data(), 2, 6, out.data(), error)) << error;
    EXPECT_NEAR(out[0] + out[1] + out[2] + out[3], 1.0, 1e-15);

    // A model without splits reads no column, so rows may have none.
    auto flat = load(
        "tree\nnum_class=2\nnum_tree_per_iteration=2\nmax_feature_idx=0\nobjective=multiclass num_class:2\n\n"
        "Tree=0\nnum_leaves=1\nleaf_value=1\n\nTree=1\nnum_leaves=1\nleaf_value=0\n\nend of trees\n");
    ASSERT_TRUE(flat);
    // Twenty rows of two classes. The predict helper cannot be used for this model, since it
    // divides by the number of columns, which is 0 here.
    std::vector<double> p(2 * 20, -1.0);
    // A null pointer is accepted because no tree has a split and so no value is read. The row
    // count alone decides how many results are written.
    EXPECT_TRUE(flat->predict(nullptr, 20, 0, p.data(), error)) << error;
    // The raw scores are 1 and 0, so softmax gives the first class e / (1 + e), about 0.731, in
    // every row.
    for (size_t r = 0; r < 20; ++r) EXPECT_DOUBLE_EQ(p[2 * r], std::exp(1.0) / (1 + std::exp(1.0))) << r;
}

}  // namespace Booster_test
