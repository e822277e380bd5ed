// Random forests on OpenCV's random trees: votes on toy sets that Python
// draws, missing values told apart from real zeros, the text round trip
// with equal votes, and forest texts that cannot be read.
#include "algo/model/RandomForest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace RandomForest_test {

using namespace olvex::test;

namespace {

struct ToySet {
    size_t cols = 0;
    std::vector<float> x, labels;
    std::vector<unsigned char> missing;
};

// The rows a Python program prints, one a line: the label, then per feature
// its value or "NA".
ToySet drawWithPython(const std::string& program, size_t cols) {
    const std::string out = runOk({python3(), "-c", program});
    ToySet s;
    s.cols = cols;
    std::istringstream lines(out);
    std::string label, value;
    while (lines >> label) {
        s.labels.push_back(std::stof(label));
        for (size_t c = 0; c < cols; ++c) {
            lines >> value;
            const bool na = value == "NA";
            s.missing.push_back(na);
            s.x.push_back(na ? 0.0f : std::stof(value));
        }
    }
    return s;
}

RandomForest trained(const ToySet& s, ForestParams params = {}) {
    RandomForest f;
    const std::vector<unsigned char> types(s.cols + 1, 0);
    std::vector<unsigned char> withLabel = types;
    withLabel.back() = 1;
    EXPECT_TRUE(f.train(s.x.data(), s.labels.data(), s.missing.data(), s.labels.size(), s.cols, withLabel, params));
    return f;
}

// A forest of exactly one tree.
ForestParams oneTree() {
    ForestParams p;
    p.maxTrees = 1;
    p.termCritType = 1;
    return p;
}

// Label 1 when the first feature is above 0.5; the second is noise.
const char* kSeparable =
    "import random\n"
    "r=random.Random(11)\n"
    "for i in range(400):\n"
    "  a=r.random(); b=r.random()\n"
    "  print(int(a>0.5), '%.6f'%a, '%.6f'%b)\n";

// Label 1 exactly when the first feature is missing; a third of the rows
// hold a real 0 there (label 0), the rest values of 0.5 to 1 (label 0).
const char* kMissingDecides =
    "import random\n"
    "r=random.Random(5)\n"
    "for i in range(600):\n"
    "  k=i%3; b='%.6f'%r.random()\n"
    "  print(1 if k==0 else 0, 'NA' if k==0 else ('0' if k==1 else '%.6f'%(0.5+r.random()/2)), b)\n";

}  // namespace

TEST(RandomForest, VotesOnSeparableAndMissingDecidedSets) {
    ASSERT_TRUE(requireProgram("python3"));
    // Growing stops once the out-of-bag error falls below forestAccuracy,
    // often after one tree on these sets; only the tree count ends this one.
    ForestParams byCount;
    byCount.termCritType = 1;
    byCount.maxTrees = 30;
    const RandomForest separable = trained(drawWithPython(kSeparable, 2), byCount);
    const RandomForest missing = trained(drawWithPython(kMissingDecides, 2), byCount);
    EXPECT_EQ(separable.featureCount(), 2u);
    EXPECT_EQ(separable.treeCount(), 30);
    const unsigned char none[2] = {0, 0}, first[2] = {1, 0};
    struct Case {
        const char* name;
        const RandomForest& forest;
        float row[2];
        const unsigned char* mask;
        double atLeast, atMost;
    };
    const Case cases[] = {
        {"far right of the boundary", separable, {0.9f, 0.5f}, nullptr, 0.9, 1.0},
        {"far left of the boundary", separable, {0.1f, 0.5f}, none, 0.0, 0.1},
        {"missing first feature", missing, {0.0f, 0.5f}, first, 0.9, 1.0},
        {"real zero first feature", missing, {0.0f, 0.5f}, none, 0.0, 0.1},
        {"real zero, no mask", missing, {0.0f, 0.3f}, nullptr, 0.0, 0.1},
        {"value above 0.5", missing, {0.8f, 0.3f}, none, 0.0, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double p = c.forest.predictProb(c.row, c.mask);
        EXPECT_GE(p, c.atLeast);
        EXPECT_LE(p, c.atMost);
    }
}

TEST(RandomForest, TextRoundTripGivesEqualVotes) {
    ASSERT_TRUE(requireProgram("python3"));
    ForestParams params;
    params.useSurrogates = true;  // accepted, not passed on
    params.maxTrees = 20;
    params.termCritType = 1;
    const RandomForest forest = trained(drawWithPython(kMissingDecides, 2), params);
    const std::string text = forest.write();
    EXPECT_EQ(text.rfind("%YAML", 0), 0u) << text.substr(0, 40);
    EXPECT_NE(text.find("\nmy_model:"), std::string::npos);
    RandomForest back;
    back.read(text);
    EXPECT_EQ(back.treeCount(), 20);
    EXPECT_EQ(back.write(), text);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-0.5f, 1.5f);
    int differing = 0, spread = 0;
    for (int i = 0; i < 1000; ++i) {
        const float row[2] = {value(rng), value(rng)};
        const unsigned char mask[2] = {static_cast<unsigned char>(rng() % 4 == 0), 0};
        const double p = forest.predictProb(row, mask);
        differing += p != back.predictProb(row, mask);
        spread += p > 0.1 && p < 0.9;
    }
    EXPECT_EQ(differing, 0);
    EXPECT_LT(spread, 1000);
}

// The walk over the trees votes as OpenCV does: shallow and deep forests,
// one to five features, labels 0/1 and 1/2 (label 1 then the first class),
// masked values, and rows on the split thresholds (integers trained, halves
// asked), whether the forest was trained here or read from its text.
TEST(RandomForest, TreeWalkVotesAsTheLibrary) {
    const struct {
        size_t cols;
        int trees, depth;
        float labelBase;
    } shapes[] = {{1, 1, 3, 0}, {3, 25, 15, 0}, {5, 40, 8, 1}, {2, 10, 15, 1}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.cols) + " features, " + std::to_string(shape.trees) + " trees");
        std::mt19937 rng(shape.cols * 7 + shape.trees);
        ToySet s;
        s.cols = shape.cols;
        for (int i = 0; i < 1500; ++i) {
            int sum = 0;
            for (size_t c = 0; c < s.cols; ++c) {
                const int v = rng() % 21;
                s.x.push_back(float(v));
                s.missing.push_back(rng() % 8 == 0);
                sum += s.missing.back() ? 10 : v;
            }
            s.labels.push_back(shape.labelBase + float((sum > 10 * int(s.cols)) != (rng() % 6 == 0)));
        }
        ForestParams params;
        params.maxTrees = shape.trees;
        params.maxDepth = shape.depth;
        params.minSampleCount = 2;
        params.termCritType = 1;
        RandomForest::seedThreadGenerator(shape.trees);
        const RandomForest forest = trained(s, params);
        RandomForest back;
        back.read(forest.write());
        int differing = 0, spread = 0;
        std::vector<float> row(s.cols);
        std::vector<unsigned char> mask(s.cols);
        for (int i = 0; i < 3000; ++i) {
            for (size_t c = 0; c < s.cols; ++c) {
                row[c] = float(int(rng() % 45) - 2) / 2;
                mask[c] = rng() % 5 == 0;
            }
            const double p = forest.libraryProb(row.data(), mask.data());
            differing += forest.predictProb(row.data(), mask.data()) != p;
            differing += back.predictProb(row.data(), mask.data()) != p;
            spread += p > 0.2 && p < 0.8;
        }
        EXPECT_EQ(differing, 0);
        if (shape.trees > 1) {
            EXPECT_GT(spread, 0);
        }
    }
}

TEST(RandomForest, TrainingFollowsTheThreadGenerator) {
    ASSERT_TRUE(requireProgram("python3"));
    const ToySet set = drawWithPython(kSeparable, 2);
    const ForestParams one = oneTree();
    auto grown = [&](int seed) {
        RandomForest::seedThreadGenerator(seed);
        return trained(set, one).write();
    };
    const std::string first = grown(17), other = grown(-17), again = grown(17);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_NE(grown(0), grown(1));
}

TEST(RandomForest, TextsWithoutAForestAreRefused) {
    const RandomForest forest = trained(drawWithPython(kSeparable, 2));
    const std::string good = forest.write();
    std::string renamed = good;
    renamed.replace(renamed.find("my_model:"), 9, "my_other:");
    const std::string cases[] = {renamed, "%YAML:1.0\n---\nmy_model: 3\n", "%YAML:1.0\n---\nmy_model: {}\n",
                                 "not a storage at all {"};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 30));
        RandomForest f;
        EXPECT_THROW(f.read(text), std::runtime_error);
        EXPECT_TRUE(f.empty());
    }
    RandomForest kept = trained(drawWithPython(kSeparable, 2));
    EXPECT_THROW(kept.read(renamed), std::runtime_error);
    EXPECT_FALSE(kept.empty());
}

// Single-tree forests of different seeds (which differ), merged: every tree
// in text order, so that the merged votes are the sums of the single trees'
// votes; a merge of one text is that forest again.
TEST(RandomForest, MergedTextsVoteAsTheirTreesTogether) {
    ASSERT_TRUE(requireProgram("python3"));
    const ToySet set = drawWithPython(kMissingDecides, 2);
    ForestParams one = oneTree();
    one.maxDepth = 4;
    one.calcVarImportance = true;
    std::vector<RandomForest> singles;
    std::vector<std::string> texts;
    for (int seed : {5, 6, 7, 8, 9}) {
        RandomForest::seedThreadGenerator(seed);
        singles.push_back(trained(set, one));
        texts.push_back(singles.back().write());
    }
    EXPECT_NE(texts[0], texts[1]);
    RandomForest merged;
    merged.read(RandomForest::mergeTexts(texts));
    EXPECT_EQ(merged.treeCount(), 5);
    EXPECT_EQ(merged.featureCount(), 2u);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> value(-0.5f, 1.5f);
    int differing = 0, distinctSingles = 0;
    for (int i = 0; i < 500; ++i) {
        const float row[2] = {value(rng), value(rng)};
        const unsigned char mask[2] = {static_cast<unsigned char>(rng() % 3 == 0), 0};
        double sum = 0;
        for (const RandomForest& f : singles) sum += f.predictProb(row, mask);
        differing += std::abs(merged.predictProb(row, mask) * 5 - sum) > 1e-9;
        distinctSingles += singles[0].predictProb(row, mask) != singles[1].predictProb(row, mask);
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(distinctSingles, 0);

    // A merge of one text is that forest again.
    RandomForest alone;
    alone.read(RandomForest::mergeTexts({texts[0]}));
    EXPECT_EQ(alone.write(), texts[0]);
    EXPECT_THROW(RandomForest::mergeTexts({}), std::runtime_error);
    EXPECT_THROW(RandomForest::mergeTexts({"%YAML:1.0\n---\nmy_model: 3\n"}), std::runtime_error);
}

}  // namespace RandomForest_test
