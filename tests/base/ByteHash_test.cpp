#include "base/ByteHash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

namespace ByteHash_test {

// The tables take their slot from the low bits (the CRAM name index) or the
// high ones (the read pairing): names of every length up to six words that
// differ in one byte, at any place, must differ in both halves, or names of
// one run that share a prefix pile up in one probe chain.
TEST(ByteHash, EveryByteMovesBothHalves) {
    for (size_t len = 1; len <= 48; ++len) {
        const std::string base(len, 'A');
        const uint64_t h = hashBytes(base);
        std::set<uint64_t> lows, highs;
        for (size_t at = 0; at < len; ++at) {
            for (const char c : {'B', '\0', '\xff'}) {
                std::string other = base;
                other[at] = c;
                const uint64_t o = hashBytes(other);
                EXPECT_NE(o & 0xffff, h & 0xffff) << len << " " << at << " " << int(c);
                EXPECT_NE(o >> 48, h >> 48) << len << " " << at << " " << int(c);
                lows.insert(o & 0xfff);
                highs.insert(o >> 52);
            }
        }
        // The one-byte changes of a name spread over a 4096-slot table.
        EXPECT_GE(lows.size() * 10, 3 * len * 9) << len;
        EXPECT_GE(highs.size() * 10, 3 * len * 9) << len;
    }
}

// Only the n bytes given count: not where they lie, not what follows them.
// Names of one length with a different tail word, and a name and its prefix,
// stay apart.
TEST(ByteHash, DependsOnTheBytesAlone) {
    const std::string text = "SRR062634.1234567:HWI-ST1:1:1101:10000:20000/1-and-more";
    char buffer[128];
    for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(16), size_t(41)}) {
        const uint64_t expected = hashBytes(std::string_view(text.data(), len));
        for (size_t offset = 0; offset < 8; ++offset) {
            std::memcpy(buffer + offset, text.data(), len);
            std::memset(buffer + offset + len, offset % 2 ? 0 : 'x', 16);
            EXPECT_EQ(hashBytes(buffer + offset, len), expected) << len << " at " << offset;
        }
        if (len > 0) {
            EXPECT_NE(hashBytes(text.data(), len - 1), expected) << len;
        }
    }
    EXPECT_EQ(hashBytes(std::string_view()), hashBytes("", 0));
    EXPECT_NE(hashBytes(std::string_view("read1", 5)), hashBytes(std::string_view("read1\0", 6)));
}

}  // namespace ByteHash_test
