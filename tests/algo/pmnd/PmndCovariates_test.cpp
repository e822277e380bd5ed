/*
 * Checks the covariate functions through tables of short reads and counts with hand-worked
 * results. The context and cycle tests turn table shorthand (-1 for no context, 0 for no cycle)
 * into the real missing keys, run one call per row and compare whole arrays, so a shifted or
 * unwritten entry shows up. The error test pins exact exception texts and where the cycle limit
 * applies. The quality test compares fixed cases exactly, then sweeps a grid for range and
 * wholeness.
 */
#include "algo/pmnd/PmndCovariates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/pmnd/AlignQualBase.h"

namespace PmndCovariates_test {

namespace {

// Expected keys are listed in stored base order, also for reverse reads. A base whose quality
// equals `tail` still counts as part of a low-quality tail.
struct ContextCase {
    const char* what;
    std::string bases;
    std::vector<uint8_t> quals;  // empty: all 30
    int k;
    bool reverse;
    int tail;
    std::vector<int32_t> keys;  // -1 stands for the missing key 4^k
};

// Bases count as A=0, C=1, G=2, T=3, two bits each. Forward "AC" with k = 2 gives 0 + 1*4 = 4; in
// reverse the same pair is complemented to T, G and gives 3*4 + 2 = 14. In the third case '*'
// scores like A: "c*" is 1 + 0*4 = 1 and "*t" is 0 + 3*4 = 12.
const ContextCase kContextCases[] = {
    {"forward window ends at the base, oldest base lowest", "ACGT", {}, 2, false, 2, {-1, 4, 9, 14}},
    {"reverse window starts at the base, complemented, first base highest", "ACGT", {}, 2, true, 2, {14, 9, 4, -1}},
    {"lower case and '*' are bases", "ac*t", {}, 2, false, 2, {-1, 4, 1, 12}},
    {"low-quality tails get no context", "ACGTA", {2, 2, 30, 30, 2}, 2, false, 2, {-1, -1, -1, 14, -1}},
    {"reverse tails", "ACGTA", {2, 2, 30, 30, 2}, 2, true, 2, {-1, -1, 4, -1, -1}},
    {"an N blocks every window holding it", "ACNGTA", {}, 3, false, 2, {-1, -1, -1, -1, -1, 14}},
    {"reverse N", "ACNGTA", {}, 3, true, 2, {-1, -1, -1, 19, -1, -1}},
    {"every quality at the threshold", "ACGT", {2, 1, 0, 2}, 1, false, 2, {-1, -1, -1, -1}},
    {"k = 1 keys each base alone", "TGCA", {}, 1, false, 2, {3, 2, 1, 0}},
    {"threshold 0 keeps quality 1", "AC", {1, 1}, 2, false, 0, {-1, 4}},
};

TEST(PmndCovariates, ContextKeys) {
    for (const ContextCase& c : kContextCases) {
        SCOPED_TRACE(c.what);
        const int n = static_cast<int>(c.bases.size());
        std::vector<uint8_t> quals = c.quals.empty() ? std::vector<uint8_t>(n, 30) : c.quals;
        // The filler is no possible key here, so a position that contextKeys leaves unwritten
        // fails the comparison.
        std::vector<int32_t> out(n, 12345);
        contextKeys(c.bases.data(), n, quals.data(), c.k, c.reverse, c.tail, out.data());
        std::vector<int32_t> expected = c.keys;
        // The missing key depends on k, so it is filled in per case: for k = 2 the real keys are
        // 0..15 and missing is 16.
        for (int32_t& e : expected)
            if (e < 0) e = 1 << (2 * c.k);
        EXPECT_EQ(out, expected);
    }
}

// Cycles are written as signed numbers, negative for the second read of a pair, and turned into
// keys only inside the test.
struct CycleCase {
    const char* what;
    std::string bases;  // only the length matters for discrete platforms
    int platform;
    bool second;
    bool reverse;
    std::vector<int> mismatchCycles;  // 0 stands for "no cycle"
    std::vector<int> indelCycles;
};

// On discrete platforms the first four and last four bases get no indel cycle, so ten bases keep
// cycles 5 and 6 and a read of eight or fewer keeps none. Flow platforms give indels the same
// cycles as mismatches. The reverse flow case uses the stored letters without complementing them:
// read from the end, A, T, G, G, C, A, T, T gives 1, 2, 2, 2, 3, 4, 5, 5.
const CycleCase kCycleCases[] = {
    {"forward first of pair",
     "ACGTACGTAC",
     0,
     false,
     false,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
     {0, 0, 0, 0, 5, 6, 0, 0, 0, 0}},
    {"reverse first of pair", "ACG", 3, false, true, {3, 2, 1}, {0, 0, 0}},
    {"forward second of pair", "ACG", 2, true, false, {-1, -2, -3}, {0, 0, 0}},
    {"reverse second of pair", "ACGTA", 0, true, true, {-5, -4, -3, -2, -1}, {0, 0, 0, 0, 0}},
    {"nine bases keep one indel cycle",
     "ACGTACGTA",
     0,
     false,
     false,
     {1, 2, 3, 4, 5, 6, 7, 8, 9},
     {0, 0, 0, 0, 5, 0, 0, 0, 0}},
    {"flow: one cycle per pass over T, A, C, G",
     "TTACGGTA",
     5,
     false,
     false,
     {1, 1, 1, 1, 1, 1, 2, 2},
     {1, 1, 1, 1, 1, 1, 2, 2}},
    {"flow reverse walks from the last base",
     "TTACGGTA",
     6,
     false,
     true,
     {5, 5, 4, 3, 2, 2, 2, 1},
     {5, 5, 4, 3, 2, 2, 2, 1}},
    {"flow second of pair counts down; a non-flow base takes the stepped cycle",
     "TNA",
     9,
     true,
     false,
     {-1, -2, -2},
     {-1, -2, -2}},
    {"flow: lower case is not a flow letter", "tA", 8, false, false, {2, 2}, {2, 2}},
    {"flow cycles beyond the range are missing",
     "TATATATATATATATATATATATATA",
     5,
     false,
     false,
     {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 0, 0},
     {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 0, 0}},
};

TEST(PmndCovariates, CycleKeys) {
    AlignQualBase m;
    m.setMaxCycle(12);
    // Cycles -12..12 take keys 0..24, so 25 is the first free value.
    const int32_t missing = 2 * 12 + 1;
    for (const CycleCase& c : kCycleCases) {
        SCOPED_TRACE(c.what);
        const int n = static_cast<int>(c.bases.size());
        std::vector<int32_t> a(n, -7), b(n, -7);
        // The results are read through the pointers in `keys`, not from a and b, because the
        // mismatch pointer need not refer to either buffer.
        PmndCycleKeys keys;
        cycleKeys(c.bases.data(), n, c.platform, c.second, c.reverse, m.minCycle, m.maxCycle, missing,
                  m.args.maximum_cycle_value, m.cycleLookup.get(), a.data(), b.data(), keys);
        // Shifting by minCycle makes keys start at zero: with a maximum of 12, cycle -12 becomes 0
        // and cycle 1 becomes 13.
        const auto toKeys = [&](const std::vector<int>& cycles) {
            std::vector<int32_t> k;
            for (int cy : cycles) k.push_back(cy == 0 ? missing : cy - m.minCycle);
            return k;
        };
        EXPECT_EQ(std::vector<int32_t>(keys.mismatch, keys.mismatch + n), toKeys(c.mismatchCycles));
        EXPECT_EQ(std::vector<int32_t>(keys.indel, keys.indel + n), toKeys(c.indelCycles));
        if (pmndIsDiscretePlatform(c.platform)) {
            // Mismatch keys are read in place from the model's lookup.
            EXPECT_GE(keys.mismatch, m.cycleLookup.get());
            EXPECT_LT(keys.mismatch, m.cycleLookup.get() + 4 * 12);
        }
    }
}

TEST(PmndCovariates, CycleKeyErrors) {
    AlignQualBase m;
    m.setMaxCycle(99);
    // One base more than the maximum cycle of 99, the shortest read that must be refused on a
    // discrete platform.
    std::string bases(100, 'A');
    std::vector<int32_t> a(100), b(100);
    PmndCycleKeys keys;
    try {
        cycleKeys(bases.data(), 100, 0, false, false, m.minCycle, m.maxCycle, 199, 99, m.cycleLookup.get(), a.data(),
                  b.data(), keys);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Error: cycle 100 exceeding the maximum allowed: 99, please use the "
                     "--cycle_val_max argument to increase the maximum allowed value, which will "
                     "increase the memory consumption");
    }
    // Ten bases stay well under the limit, so the platform index alone can cause the exception.
    for (int platform : {4, 10, -1}) {
        try {
            cycleKeys(bases.data(), 10, platform, false, false, m.minCycle, m.maxCycle, 199, 99, m.cycleLookup.get(),
                      a.data(), b.data(), keys);
            FAIL() << "no exception for platform " << platform;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Error: the specified platform index " + std::to_string(platform) + " is not supported");
        }
    }
    // A flow-platform read is not limited by the maximum cycle: 100 bases of
    // "TA" pass over the flow order 50 times.
    std::string flow;
    for (int i = 0; i < 50; ++i) flow += "TA";
    int last = 0;
    // The return value is the last cycle reached, 50 here, which also lies below the maximum of
    // 99, so no key turns into the missing one.
    EXPECT_NO_THROW(last = cycleKeys(flow.data(), 100, 5, false, false, m.minCycle, m.maxCycle, 199, 99,
                                     m.cycleLookup.get(), a.data(), b.data(), keys));
    EXPECT_EQ(last, 50);
    std::vector<int32_t> want;
    // Each "TA" pair shares a cycle: i = 0 and 1 give 1, i = 98 and 99 give 50.
    for (int i = 0; i < 100; ++i) want.push_back(i / 2 + 1 - m.minCycle);
    EXPECT_EQ(std::vector<int32_t>(keys.mismatch, keys.mismatch + 100), want);
    EXPECT_EQ(std::vector<int32_t>(keys.indel, keys.indel + 100), want);
}

TEST(PmndCovariates, EmpiricalQuality) {
    struct Case {
        const char* what;
        uint64_t observations;
        int maxQual;
        double prior;
        double errors;
        double expected;
    };
    // Qualities are on the Phred scale. In the scaling case 10^7 errors in 10^10 observations is a
    // rate of 10^-3, or quality 30; shrinking only one of the two counts would change that rate.
    const Case cases[] = {
        {"no data stays at the prior", 0, 93, 30, 0, 30},
        {"no data, high prior", 0, 93, 45, 0, 45},
        {"no data, never above the maximum", 0, 40, 45, 0, 40},
        {"no data, low prior", 0, 93, 10, 0, 10},
        {"data beats a far prior", 1000000, 93, 20, 1000, 29},
        {"capped by the maximum quality", 10000000, 40, 60, 0, 40},
        {"more errors than trials: 0", 0, 93, 30, 5, 0},
        {"counts beyond 2^31 are scaled down", 10000000000ull, 93, 20, 10000000, 30},
        {"a fractional prior is truncated toward the candidates", 3, 93, 2.5, 1, 3},
        {"a non-finite prior gives 0", 100, 93, std::nan(""), 1, 0},
    };
    for (const Case& c : cases) {
        // Exact comparison of doubles is fine because the results are whole numbers.
        EXPECT_EQ(AlignQualBase::empiricalQuality(c.observations, c.maxQual, c.prior, c.errors), c.expected) << c.what;
    }
    // Always an integer in 0..min(60, maxQual).
    for (uint64_t n : {0ull, 1ull, 10ull, 1000ull, 1000000ull}) {
        // The grid deliberately includes contradictory input, such as 900 errors in 0
        // observations, and priors above 60. Only the bounds are asserted, and a maxQual of 0
        // leaves 0 as the sole valid result.
        for (double prior : {0.0, 12.5, 30.0, 60.0, 93.0}) {
            for (double err : {0.0, 0.4, 0.5, 3.0, 900.0}) {
                for (int maxQual : {0, 20, 60, 93}) {
                    const double q = AlignQualBase::empiricalQuality(n, maxQual, prior, err);
                    EXPECT_EQ(q, std::floor(q));
                    EXPECT_GE(q, 0);
                    EXPECT_LE(q, std::min(60, maxQual));
                }
            }
        }
    }
}

}  // namespace

}  // namespace PmndCovariates_test
