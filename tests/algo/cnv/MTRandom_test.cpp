#include "algo/cnv/MTRandom.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "MatrixOracle.h"
#include "support/TestSupport.h"

namespace MTRandom_test {

using namespace olvex::test;

namespace {

std::vector<uint32_t> draws(MTRandom& gen, int count) {
    std::vector<uint32_t> out(count);
    for (uint32_t& v : out) v = gen.nextWord();
    return out;
}

// One oracle case: numpy's MT19937 started from `key` at `position`.
void putCase(std::ostringstream& cases, int32_t seed, int position, int count,
             const std::array<uint32_t, MTRandom::kStateWords>& key) {
    cases << "mt " << seed << ' ' << position << ' ' << count;
    for (uint32_t word : key) cases << ' ' << word;
    cases << '\n';
}

// The oracle row as 32-bit words, after its key check (-1: the key is the
// 69069 generator's).
std::vector<uint32_t> oracleWords(const std::vector<double>& row) {
    EXPECT_EQ(row.at(0), -1) << "our seeded state differs from the 69069 generator at word " << row.at(0);
    return std::vector<uint32_t>(row.begin() + 1, row.end());
}

}  // namespace

// The stream of seed 25: its first state word, tempered outputs and uniforms.
TEST(MTRandom, SeedTwentyFive) {
    MTRandom gen(25);
    EXPECT_EQ(gen.state()[0], 3683848901u);
    EXPECT_EQ(gen.position(), 624);
    EXPECT_EQ(gen.seed(), 25);
    EXPECT_EQ(draws(gen, 3), (std::vector<uint32_t>{1787215032u, 2983987171u, 639093868u}));
    MTRandom uniforms(25);
    for (double expected : {0.4161184262484312, 0.6947636536788195, 0.1488006366416812})
        EXPECT_EQ(uniforms.nextUniform(), expected);
}

// Our seeded state, loaded into numpy's MT19937, draws our raw stream; seeds
// with the sign bit set, 0 and the extremes seed like any other.
TEST(MTRandom, StreamsMatchNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    const std::vector<std::pair<int32_t, int>> seeds = {
        {25, 100000}, {0, 2000}, {1, 2000}, {-1, 2000}, {INT32_MIN, 2000}, {INT32_MAX, 2000}, {-123456789, 2000}};
    std::ostringstream cases;
    for (auto [seed, count] : seeds) putCase(cases, seed, 624, count, MTRandom(seed).state());
    auto rows = cnvOracle("numeric_oracle.py", cases.str());
    ASSERT_EQ(rows.size(), seeds.size());
    for (size_t i = 0; i < seeds.size(); ++i) {
        MTRandom gen(seeds[i].first);
        EXPECT_EQ(draws(gen, seeds[i].second), oracleWords(rows[i])) << "seed " << seeds[i].first;
    }
}

// A reseed refills the words but keeps the read position: the next draws are
// the new words, untwisted, from that position on; the twist comes after word
// 623. -1 means the stored seed; another seed replaces it.
TEST(MTRandom, ReseedKeepsThePosition) {
    ASSERT_TRUE(requirePython("numpy"));
    struct Case {
        const char* name;
        int before;  // draws before the reseed
        int32_t reseed;
        int32_t seedAfter;
    };
    const std::vector<Case> table = {
        {"fresh generator", 0, -1, 25},           {"after 10 draws", 10, -1, 25},
        {"after 700 draws, new seed", 700, 7, 7}, {"at the end of the state", 624, -1, 25},
        {"after 623 draws", 623, 12345, 12345},
    };
    constexpr int kAfter = 1300;
    std::ostringstream cases;
    std::vector<std::vector<uint32_t>> ours;
    for (const Case& c : table) {
        MTRandom gen(25);
        draws(gen, c.before);
        const int position = gen.position();
        gen.reseed(c.reseed);
        EXPECT_EQ(gen.seed(), c.seedAfter) << c.name;
        EXPECT_EQ(gen.position(), position) << c.name;
        putCase(cases, c.seedAfter, position, kAfter, gen.state());
        ours.push_back(draws(gen, kAfter));
    }
    auto rows = cnvOracle("numeric_oracle.py", cases.str());
    ASSERT_EQ(rows.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(ours[i], oracleWords(rows[i])) << table[i].name;

    // A later reseed(-1) takes the seed a reseed stored.
    MTRandom gen(25);
    gen.reseed(7);
    draws(gen, 624);
    gen.reseed(-1);
    MTRandom seven(7);
    EXPECT_EQ(draws(gen, 5), draws(seven, 5));
}

// discard(n) leaves the generator where n draws would, from any position
// and across twists.
TEST(MTRandom, DiscardEqualsDraws) {
    for (int before : {0, 5, 623, 624, 1000})
        for (uint64_t n : {0u, 1u, 618u, 619u, 624u, 625u, 1248u, 5000u}) {
            MTRandom drawn(25), skipped(25);
            draws(drawn, before);
            draws(skipped, before);
            draws(drawn, static_cast<int>(n));
            skipped.discard(n);
            EXPECT_EQ(skipped.position(), drawn.position()) << before << " then " << n;
            EXPECT_EQ(draws(skipped, 700), draws(drawn, 700)) << before << " then " << n;
        }
}

// The process-wide generator starts from seed 25.
TEST(MTRandom, SegmentsRandomIsSeededWith25) {
    EXPECT_EQ(segmentsRandom.seed(), 25);
    while (segmentsRandom.position() < MTRandom::kStateWords) segmentsRandom.nextWord();
    segmentsRandom.reseed(-1);
    EXPECT_EQ(draws(segmentsRandom, 3), (std::vector<uint32_t>{1787215032u, 2983987171u, 639093868u}));
}

}  // namespace MTRandom_test
