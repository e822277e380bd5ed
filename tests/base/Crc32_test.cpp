/*
 * Holds crc32Update to zlib's own crc32 over slices of one random buffer, the fixed seed repeating
 * the same slices in each run, and checks two zlibErrorText lookups.
 */
#include "base/Crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace Crc32_test {

TEST(Crc32, MatchesZlibForRandomLengthsAndStarts) {
    std::mt19937 rng(42);
    std::vector<uint8_t> bytes(200000);
    for (auto& b : bytes) b = rng();
    for (int i = 0; i < 200; ++i) {
        size_t len = i < 40 ? i : rng() % bytes.size();
        // The + 1 lets a slice end exactly at the buffer's end and keeps the divisor above zero.
        size_t start = rng() % (bytes.size() - len + 1);
        uint32_t init = i % 3 == 0 ? 0 : rng();
        ASSERT_EQ(crc32Update(init, bytes.data() + start, len), (uint32_t)crc32(init, bytes.data() + start, len))
            << len << " from " << init;
    }
    // No bytes, even from no buffer at all, leave the CRC as it was.
    EXPECT_EQ(crc32Update(0x1234abcdu, nullptr, 0), 0x1234abcdu);
    EXPECT_EQ(crc32Update(0x1234abcdu, bytes.data(), 0), 0x1234abcdu);
    EXPECT_STREQ(zlibErrorText(-3), "data error");
    EXPECT_STREQ(zlibErrorText(7), "");
}

}  // namespace Crc32_test
