#include "base/JavaUtilRandom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace JavaUtilRandom_test {

using namespace olvex::test;

namespace {

// Values of the published java.util.Random and of the calibration's default
// seed, each row one seed and what its first draws must give.
struct KnownSequence {
    int64_t seed;
    int discardedSteps;  // steps of next() taken and dropped after seeding
    int64_t state;       // state after seeding and the discarded steps
    std::vector<double> doubles;
};

// Reads the little-endian stream the oracle wrote, as values of type T.
template <typename T>
std::vector<T> readStream(const std::string& path) {
    std::string bytes = readFile(path);
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// Compares two streams by their bits (so -0.0 and NaN compare exactly) and
// names the first draw that differs.
template <typename T>
void expectSameStream(const std::vector<T>& got, const std::vector<T>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(T)) != 0) {
            ADD_FAILURE() << what << ": draw " << i << " is " << got[i] << ", the oracle gives " << want[i];
            return;
        }
    }
}

}  // namespace

TEST(JavaUtilRandom, KnownSequences) {
    const std::vector<KnownSequence> cases = {
        {42, 0, 0x5DEECE647, {0.7275636800328681, 0.6832234717598454, 0.30871945533265976}},
        {0, 0, 0x5DEECE66D, {0.730967787376657, 0.24053641567148587}},
        {47382911, 801, 0x746B271FB355, {0.8991115004368746}},
    };
    for (const KnownSequence& c : cases) {
        JavaUtil::Random r(c.seed);
        for (int i = 0; i < c.discardedSteps; ++i) r.next(32);
        EXPECT_EQ(r.state(), c.state) << c.seed;
        for (size_t i = 0; i < c.doubles.size(); ++i) EXPECT_EQ(r.nextDouble(), c.doubles[i]) << c.seed << " #" << i;
    }

    JavaUtil::Random r(42);
    EXPECT_EQ(r.next(32), -1170105035);
    EXPECT_EQ(r.next(32), 234785527);
}

TEST(JavaUtilRandom, SeedsEqualBelowBit48GiveOneSequence) {
    // The state keeps 48 bits, so the seed's higher bits (and its sign) are
    // dropped; a negative seed is scrambled like any other.
    const int64_t low = 0x123456789ABCLL;
    const std::vector<int64_t> seeds = {low, low | (int64_t{1} << 48), low | (int64_t{0x7FFF} << 48),
                                        static_cast<int64_t>(static_cast<uint64_t>(low) | 0xFFFF000000000000ULL)};
    JavaUtil::Random first(seeds[0]);
    std::vector<int32_t> want;
    for (int i = 0; i < 8; ++i) want.push_back(first.next(32));
    for (int64_t seed : seeds) {
        JavaUtil::Random r(seed);
        std::vector<int32_t> got;
        for (int i = 0; i < 8; ++i) got.push_back(r.next(32));
        EXPECT_EQ(got, want) << std::hex << seed;
    }
    JavaUtil::Random negative(-1);
    EXPECT_EQ(negative.state(), static_cast<int64_t>(~0x5DEECE66DULL & ((1ULL << 48) - 1)));
}

TEST(JavaUtilRandom, GaussianCacheAndReseed) {
    JavaUtil::Random r(42);
    double first = r.nextGaussian();
    int64_t afterFirst = r.state();
    EXPECT_TRUE(r.hasCachedGaussian());
    double second = r.nextGaussian();  // the partner deviate: no step taken
    EXPECT_EQ(r.state(), afterFirst);
    EXPECT_FALSE(r.hasCachedGaussian());
    EXPECT_NE(first, second);
    EXPECT_NE(r.nextGaussian(), second);
    EXPECT_NE(r.state(), afterFirst);

    // setSeed drops the waiting deviate: the next draw starts afresh.
    JavaUtil::Random s(7);
    s.nextGaussian();
    ASSERT_TRUE(s.hasCachedGaussian());
    s.setSeed(42);
    EXPECT_FALSE(s.hasCachedGaussian());
    EXPECT_EQ(s.nextGaussian(), first);
    EXPECT_EQ(s.state(), afterFirst);

    // A copy continues the same sequence, cached deviate included.
    JavaUtil::Random copy = s;
    EXPECT_EQ(copy.nextGaussian(), second);
    EXPECT_EQ(s.nextGaussian(), second);
}

TEST(JavaUtilRandom, NextLongCarriesTheSignOfTheLowHalf) {
    // Find a draw whose second half has its top bit set: the high half of the
    // result is then one less than the first 32-bit value.
    JavaUtil::Random r(42);
    for (int tries = 0;; ++tries) {
        ASSERT_LT(tries, 100);
        JavaUtil::Random probe = r;
        int32_t high = probe.next(32), low = probe.next(32);
        int64_t got = r.nextLong();
        uint64_t concatenated = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | static_cast<uint32_t>(low);
        if (low < 0) {
            EXPECT_EQ(static_cast<uint64_t>(got), concatenated - (1ULL << 32));
            EXPECT_EQ(static_cast<int32_t>(static_cast<uint64_t>(got) >> 32), high - 1);
            EXPECT_EQ(static_cast<int32_t>(got & 0xFFFFFFFF), low);
            break;
        }
        EXPECT_EQ(static_cast<uint64_t>(got), concatenated);
    }
}

TEST(JavaUtilRandom, StreamsEqualBigIntegerRecurrence) {
    // A million draws of every operation from two seeds (one negative)
    // against a Python version on unbounded integers; the gaussian streams
    // pass through rejected polar attempts, which the oracle counts.
    ASSERT_TRUE(requirePython("struct"));
    TempDir dir;
    const int count = 1000000;
    const std::vector<int64_t> seeds = {47382911, -1234567890};
    std::vector<std::string> argv = {python3(), std::string(OLVEX_TEST_SRC) + "/base/java_random_oracle.py", dir.path(),
                                     std::to_string(count)};
    for (int64_t s : seeds) argv.push_back(std::to_string(s));
    std::string report = runOk(argv);

    for (size_t i = 0; i < seeds.size(); ++i) {
        std::string tag = "_" + std::to_string(i) + ".bin", seed = " (seed " + std::to_string(seeds[i]) + ")";
        std::vector<int32_t> next;
        std::vector<double> doubles, gaussians;
        std::vector<uint8_t> booleans;
        std::vector<int64_t> longs;
        JavaUtil::Random r(seeds[i]);
        for (int k = 0; k < count; ++k) next.push_back(r.next(1 + k % 32));
        r.setSeed(seeds[i]);
        for (int k = 0; k < count; ++k) doubles.push_back(r.nextDouble());
        r.setSeed(seeds[i]);
        for (int k = 0; k < count; ++k) booleans.push_back(r.nextBoolean() ? 1 : 0);
        r.setSeed(seeds[i]);
        for (int k = 0; k < count; ++k) longs.push_back(r.nextLong());
        r.setSeed(seeds[i]);
        for (int k = 0; k < count; ++k) gaussians.push_back(r.nextGaussian());

        expectSameStream(next, readStream<int32_t>(dir.file("next" + tag)), "next" + seed);
        expectSameStream(doubles, readStream<double>(dir.file("double" + tag)), "nextDouble" + seed);
        expectSameStream(booleans, readStream<uint8_t>(dir.file("boolean" + tag)), "nextBoolean" + seed);
        expectSameStream(longs, readStream<int64_t>(dir.file("long" + tag)), "nextLong" + seed);
        expectSameStream(gaussians, readStream<double>(dir.file("gaussian" + tag)), "nextGaussian" + seed);
    }

    // Both gaussian streams went through rejected attempts.
    std::istringstream lines(report);
    std::string word;
    size_t index = 0;
    long rejected = 0;
    int reports = 0;
    while (lines >> word >> index >> rejected) {
        EXPECT_EQ(word, "rejected");
        EXPECT_GT(rejected, 0) << "seed index " << index;
        ++reports;
    }
    EXPECT_EQ(reports, static_cast<int>(seeds.size()));
}

}  // namespace JavaUtilRandom_test
