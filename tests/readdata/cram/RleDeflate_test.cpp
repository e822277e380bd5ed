#include "readdata/cram/codec/rle_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace RleDeflate_test {

namespace {

using Bytes = std::vector<uint8_t>;

// zlib's own run-length stream: the reference the coder must equal.
Bytes zlibRle(const Bytes& in, int level) {
    z_stream s;
    memset(&s, 0, sizeof s);
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 9, Z_RLE), Z_OK);
    Bytes out(deflateBound(&s, uLong(in.size())) + 64);
    s.next_in = const_cast<uint8_t*>(in.data());
    s.avail_in = uInt(in.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

Bytes ours(const Bytes& in, int level, size_t room) {
    size_t n = 0;
    uint8_t* p = rle_deflate_gzip(in.data(), in.size(), level, room, &n);
    if (!p) return {};
    Bytes r(p, p + n);
    free(p);
    return r;
}

Bytes randomBytes(size_t n, unsigned seed, int alphabet) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& c : b) c = uint8_t(g() % unsigned(alphabet));
    return b;
}

// Runs of random lengths (1 to maxRun) of values from a small alphabet,
// like quality strings of binned scores.
Bytes runs(size_t n, unsigned seed, int maxRun, int alphabet) {
    std::mt19937 g(seed);
    Bytes b;
    while (b.size() < n) {
        const uint8_t c = uint8_t('!' + g() % unsigned(alphabet));
        b.insert(b.end(), std::min(n - b.size(), size_t(1 + g() % unsigned(maxRun))), c);
    }
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

}  // namespace

// Byte for byte zlib's stream, over the shapes that steer its coder: block
// ends every 32767 symbols, runs longer than a match, the window sliding
// under a block, stored blocks for incompressible data (and the case where
// the block has left the window), fixed and dynamic trees, tree lengths
// past 15 bits, and the header's level byte.
TEST(RleDeflate, EqualsZlibByteForByte) {
    Bytes skewed;
    {
        // Fibonacci-like counts force Huffman lengths beyond the limit.
        std::mt19937 g(7);
        uint64_t a = 1, b = 1;
        for (int sym = 0; sym < 25; ++sym) {
            skewed.insert(skewed.end(), size_t(a), uint8_t(sym * 7 + 1));
            const uint64_t c = a + b;
            a = b;
            b = c;
            if (skewed.size() > 200000) break;
        }
        for (size_t i = 0; i < skewed.size(); i += 2) std::swap(skewed[i], skewed[g() % skewed.size()]);
    }
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {'A'}},
        {"three equal", {'A', 'A', 'A'}},
        {"four equal", {'A', 'A', 'A', 'A'}},
        {"run one past a match", Bytes(260, 'Q')},
        {"long run across window slides", Bytes(300000, 0)},
        {"binned qualities", runs(400000, 1, 12, 8)},
        {"short runs, wide alphabet", runs(150000, 2, 4, 60)},
        {"incompressible: stored blocks", randomBytes(200000, 3, 256)},
        {"runs then noise: block leaves the window", concat({Bytes(70000, 'x'), randomBytes(40000, 4, 256)})},
        {"noise, runs, noise", concat({randomBytes(33000, 5, 256), Bytes(100000, 'z'), randomBytes(70000, 6, 256)})},
        {"skewed counts: length limit", skewed},
        {"text-like", runs(50000, 8, 2, 26)},
        {"runs of one to five over three values: runs start at every offset", runs(120000, 11, 5, 3)},
    };
    for (const auto& c : cases) {
        for (int level : {1, 5, 9}) {
            SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
            const Bytes want = zlibRle(c.data, level);
            const Bytes got = ours(c.data, level, want.size() + 4096);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
            // Measured without writing: the same length.
            EXPECT_EQ(rle_deflate_gzip_size(c.data.data(), c.data.size(), want.size() + 4096), want.size());
        }
    }
}

// Output room is a hard limit: a stream one byte longer than the room is
// refused, one that fits exactly is made (and measured).
TEST(RleDeflate, RoomIsAHardLimit) {
    for (const Bytes& data : {randomBytes(5000, 9, 256), runs(100000, 10, 20, 4)}) {
        const Bytes want = zlibRle(data, 1);
        EXPECT_TRUE(ours(data, 1, want.size()) == want);
        size_t n = 0;
        EXPECT_EQ(rle_deflate_gzip(data.data(), data.size(), 1, want.size() - 1, &n), nullptr);
        EXPECT_EQ(rle_deflate_gzip(data.data(), data.size(), 1, 17, &n), nullptr);
        EXPECT_EQ(rle_deflate_gzip_size(data.data(), data.size(), want.size()), want.size());
        EXPECT_EQ(rle_deflate_gzip_size(data.data(), data.size(), want.size() - 1), 0u);
    }
}

}  // namespace RleDeflate_test
