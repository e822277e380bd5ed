#pragma once
// Fixtures of the random-forest model tests: a data line laid out as the VCF
// cache lays out its events, and a small forest whose votes a test can
// foretell.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/model/RandomForest.h"
#include "readdata/vcf/VCFCache.h"

namespace olvex::test {

// One data line as an event: the first nine columns NUL-terminated, the
// sample columns with their tabs; the end is the start plus the REF length.
struct EventLine {
    std::string text;
    VCFCache::Event event;

    explicit EventLine(const std::string& line) : text(line) {
        event.line = text.data();
        size_t at = 0;
        for (int column = 0; column < 9; ++column) {
            const size_t tab = text.find('\t', at);
            if (tab == std::string::npos) break;
            text[tab] = '\0';
            at = tab + 1;
            if (column == 0) event.start = std::stoi(text.substr(at)) - 1;
            if (column >= 1) event.offset[column - 1] = static_cast<uint32_t>(at);
        }
        for (int c = 0; c < VCFCache::Event::kColumns; ++c) {
            if (!event.offset[c]) event.offset[c] = static_cast<uint32_t>(text.size());
        }
        event.end = event.start + static_cast<int32_t>(strlen(event.column(VCFCache::Event::REF)));
    }
};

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
