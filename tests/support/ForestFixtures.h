#pragma once
// A fixture of the random-forest model tests: a small forest whose votes a
// test can foretell.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/model/RandomForest.h"

namespace olvex::test {

// Ten trees over one feature: label 1 when it is missing or below 10, 0 from
// 30 on (a missing value let through unmasked would take the high side).
inline RandomForest missingOrLowForest(int seed) {
    std::mt19937 rng(seed);
    std::vector<float> x, labels;
    std::vector<unsigned char> missing;
    for (int i = 0; i < 300; ++i) {
        const int k = i % 3;
        x.push_back(k == 2 ? 30.0f + rng() % 30 : static_cast<float>(rng() % 10));
        missing.push_back(k == 0);
        labels.push_back(k == 2 ? 0.0f : 1.0f);
    }
    ForestParams params;
    params.maxTrees = 10;
    params.termCritType = 1;
    RandomForest::seedThreadGenerator(seed);
    RandomForest f;
    EXPECT_TRUE(f.train(x.data(), labels.data(), missing.data(), labels.size(), 1, {0, 1}, params));
    return f;
}

}  // namespace olvex::test
