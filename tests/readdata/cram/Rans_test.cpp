#include "readdata/cram/codec/rans.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Rans_test {

namespace {

using Bytes = std::vector<uint8_t>;

struct Freed {
    uint8_t* p = nullptr;
    size_t n = 0;
    ~Freed() { free(p); }
    Bytes bytes() const { return p ? Bytes(p, p + n) : Bytes(); }
};

Bytes compress(const Bytes& in, int order) {
    Freed out;
    out.p = order ? rans_compress_O1(in.data(), in.size(), &out.n) : rans_compress_O0(in.data(), in.size(), &out.n);
    EXPECT_NE(out.p, nullptr);
    return out.bytes();
}

// The decoder a block with this stream's first byte goes to.
bool uncompress(const Bytes& stream, Bytes* out) {
    Freed o;
    o.p = !stream.empty() && stream[0] == 0 ? rans_uncompress_O0(stream.data(), stream.size(), &o.n)
                                            : rans_uncompress_O1(stream.data(), stream.size(), &o.n);
    *out = o.bytes();
    return o.p != nullptr;
}

uint32_t le32(const Bytes& s, size_t at) {
    return uint32_t(s[at]) | uint32_t(s[at + 1]) << 8 | uint32_t(s[at + 2]) << 16 | uint32_t(s[at + 3]) << 24;
}
void putLe32(Bytes& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = uint8_t(v >> (8 * i));
}

// Base qualities as a sequencer writes them: mostly high, drifting down
// along the read, a few low outliers.
Bytes qualityLike(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 3);
    Bytes q(n);
    for (size_t i = 0; i < n; ++i) {
        const int cycle = int(i % 150);
        int v = 38 - cycle / 15 + int(noise(rng));
        if (rng() % 50 == 0) v = 2;
        q[i] = uint8_t(33 + std::clamp(v, 2, 41));
    }
    return q;
}

Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = uint8_t(rng());
    return b;
}

// 64 byte values that are equally frequent and 192 that occur once, each
// value after a 0 byte so that order 1 sees them all in one context.
Bytes manyRareValues(bool afterZero) {
    Bytes values;
    for (int v = 0; v < 64; ++v) values.insert(values.end(), 2000, uint8_t(v));
    for (int v = 64; v < 256; ++v) values.push_back(uint8_t(v));
    std::mt19937 rng(7);
    std::shuffle(values.begin(), values.end(), rng);
    if (!afterZero) return values;
    Bytes out;
    for (uint8_t v : values) {
        out.push_back(0);
        out.push_back(v);
    }
    return out;
}

TEST(Rans, RoundTripsACorpusAtBothOrders) {
    Bytes all256(256 * 5);
    for (size_t i = 0; i < all256.size(); ++i) all256[i] = uint8_t(i * 7);
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"one byte", {42}},
        {"two bytes", {0, 255}},
        {"three bytes", {'a', 'b', 'a'}},
        {"four bytes", {1, 2, 3, 4}},
        {"five bytes", {9, 9, 9, 8, 9}},
        {"constant", Bytes(100000, 'Q')},
        {"all 256 values", all256},
        {"random", randomBytes(70001, 1)},
        {"quality-like, 3 MB", qualityLike(3 * 1024 * 1024 + 3, 2)},
        {"quality-like, odd tail", qualityLike(1002, 3)},
        {"two values", Bytes{'A', 'C', 'A', 'A', 'C', 'C', 'A', 'C', 'A'}},
        {"many rare values", manyRareValues(false)},
        {"many rare values in one context", manyRareValues(true)},
    };
    for (const auto& c : cases) {
        for (int order : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(order));
            const Bytes stream = compress(c.data, order);
            ASSERT_GE(stream.size(), 9u);
            EXPECT_EQ(le32(stream, 1), stream.size() - 9);
            EXPECT_EQ(le32(stream, 5), c.data.size());
            EXPECT_EQ(stream[0], c.data.size() < 4 ? 0 : order);
            Bytes back;
            ASSERT_TRUE(uncompress(stream, &back));
            EXPECT_TRUE(back == c.data);
        }
    }
    // Entropy coding earns its keep on skewed data.
    EXPECT_LT(compress(qualityLike(100000, 4), 0).size(), 70000u);
    EXPECT_LT(compress(Bytes(100000, 'Q'), 1).size(), 100u);
}

// A stream longer than the limit is dropped, wherever the encoder notices:
// any limit below the stream's length gives none (and the limit plus one as
// the length); the stream's own length gives the stream unchanged.
TEST(Rans, LimitDropsTheLongerStream) {
    const Bytes cases[] = {Bytes{7, 7, 8}, qualityLike(1002, 3), qualityLike(300001, 5), randomBytes(70001, 1),
                           Bytes(100000, 'Q')};
    for (const Bytes& data : cases)
        for (int order : {0, 1}) {
            SCOPED_TRACE(std::to_string(data.size()) + " bytes, order " + std::to_string(order));
            const Bytes whole = compress(data, order);
            for (size_t limit : {whole.size(), whole.size() - 1, whole.size() / 2, size_t(20), size_t(0)}) {
                Freed out;
                out.p = order ? rans_compress_O1(data.data(), data.size(), &out.n, limit)
                              : rans_compress_O0(data.data(), data.size(), &out.n, limit);
                if (limit >= whole.size()) {
                    EXPECT_TRUE(out.bytes() == whole);
                } else {
                    EXPECT_EQ(out.p, nullptr) << limit;
                    EXPECT_EQ(out.n, limit + 1);
                }
            }
        }
}

// The encoders code in a work buffer their thread keeps (or, for a stream
// too large for it, one of its own): a stream is the same whatever the
// thread made before it (a larger stream, an abandoned one, the other
// order) and on a fresh thread, and it comes in a buffer of its own length
// rather than the coding room.
TEST(Rans, StreamsDoNotDependOnTheThreadsEarlierWork) {
    const Bytes small = qualityLike(1002, 3);
    const Bytes large = qualityLike(1 << 20, 6);
    const Bytes huge = qualityLike((5 << 20) + 1, 7);  // beyond the kept buffer
    std::vector<Bytes> fresh;
    std::thread([&] {
        for (const Bytes* d : {&small, &large, &huge})
            for (int order : {0, 1}) fresh.push_back(compress(*d, order));
    }).join();
    size_t k = 0;
    for (const Bytes* d : {&small, &large, &huge})
        for (int order : {0, 1}) {
            SCOPED_TRACE(std::to_string(d->size()) + " bytes, order " + std::to_string(order));
            const Bytes& want = fresh[k++];
            Freed given;
            given.p = order ? rans_compress_O1(huge.data(), huge.size(), &given.n, 100)
                            : rans_compress_O0(huge.data(), huge.size(), &given.n, 100);
            EXPECT_EQ(given.p, nullptr);
            compress(large, 1 - order);
            Freed out;
            out.p =
                order ? rans_compress_O1(d->data(), d->size(), &out.n) : rans_compress_O0(d->data(), d->size(), &out.n);
            ASSERT_NE(out.p, nullptr);
            EXPECT_TRUE(out.bytes() == want);
            EXPECT_LT(malloc_usable_size(out.p), out.n + 4096);
            Bytes back;
            ASSERT_TRUE(uncompress(out.bytes(), &back));
            EXPECT_TRUE(back == *d);
        }
}

TEST(Rans, FrequencyTableLayout) {
    // Counts A 2, B 1, C 1: frequencies 2047, 1024, 1024. B follows a present
    // A, so a run byte (1: C follows) comes after it and C has no symbol byte.
    const Bytes stream = compress({'A', 'B', 'A', 'C'}, 0);
    const Bytes table(stream.begin() + 9, stream.begin() + 19);
    EXPECT_EQ(table, (Bytes{0x41, 0x87, 0xFF, 0x42, 0x01, 0x84, 0x00, 0x84, 0x00, 0x00}));
    // One value everywhere gets 4095, the whole scale less one.
    const Bytes constant = compress(Bytes(1000, 7), 0);
    EXPECT_EQ(Bytes(constant.begin() + 9, constant.begin() + 13), (Bytes{0x07, 0x8F, 0xFF, 0x00}));
    // Order 1 over "ABAB" (four parts of one byte): pairs (0,A) (A,B) (B,A)
    // (A,B), and the starts of parts 2 to 4 once more in context 0, (0,B)
    // (0,A) (0,B). Context 0: A 2047, B (run byte 0) 2048; context A: B
    // 4095; context B (run byte 0 after the present A): A 4095.
    const Bytes o1 = compress({'A', 'B', 'A', 'B'}, 1);
    EXPECT_EQ(Bytes(o1.begin() + 9, o1.begin() + 30),
              (Bytes{0x00, 0x41, 0x87, 0xFF, 0x42, 0x00, 0x88, 0x00, 0x00, 0x41, 0x42,
                     0x8F, 0xFF, 0x00, 0x42, 0x00, 0x41, 0x8F, 0xFF, 0x00, 0x00}));
}

TEST(Rans, QuotientIsExactDivision) {
    std::mt19937 rng(13);
    for (uint32_t f = 1; f <= 4096; ++f) {
        const uint32_t top = (1u << 31) - 1;
        const uint32_t q = top / f;
        std::vector<uint32_t> xs = {0, 1, f - 1, f, f + 1, 2 * f - 1, q * f - 1, q * f, top, 1u << 23, (1u << 23) - 1};
        if (q * f + (f - 1) <= top) xs.push_back(q * f + (f - 1));
        for (int k = 0; k < 24; ++k) xs.push_back(uint32_t(rng()) & top);
        for (uint32_t x : xs) ASSERT_EQ(rans_quotient(x, f), x / f) << "x " << x << ", f " << f;
    }
}

// A plain rendering of the coding rules, with true divisions, over the
// frequencies a stream's own tables hold: the coded part of every stream
// must be exactly what it gives.
struct PlainTable {
    uint32_t f[256] = {}, s[256] = {};
};

// The value after `j` in a table's list of values, where a value followed
// by the next one starts a run of `run` more.
int nextListed(const Bytes& st, size_t& at, int j, int& run) {
    if (!run && st.at(at) == j + 1) {
        j = st.at(at++);
        run = st.at(at++);
        return j;
    }
    if (run) {
        --run;
        return j + 1;
    }
    return st.at(at++);
}

// Reads one symbol table at `at` (symbols, frequencies, the run rule).
PlainTable readPlainTable(const Bytes& st, size_t& at) {
    PlainTable t;
    uint32_t total = 0;
    int run = 0;
    int j = st.at(at++);
    do {
        uint32_t f = st.at(at++);
        if (f & 0x80) f = (f & 0x7F) << 8 | st.at(at++);
        t.f[j] = f;
        t.s[j] = total;
        total += f;
        j = nextListed(st, at, j, run);
    } while (j != 0);
    return t;
}

void plainEncode(uint32_t& x, Bytes& coded, uint32_t f, uint32_t s) {
    while (x >= f << 19) {
        coded.push_back(uint8_t(x));
        x >>= 8;
    }
    x = (x / f) * 4096 + (x % f) + s;
}

Bytes plainStream(const Bytes& stream, const Bytes& data) {
    size_t at = 9;
    std::vector<PlainTable> tables(256);
    if (stream[0] == 0) {
        tables[0] = readPlainTable(stream, at);
    } else {
        int run = 0;
        int c = stream.at(at++);
        do {
            tables[c] = readPlainTable(stream, at);
            c = nextListed(stream, at, c, run);
        } while (c != 0);
    }
    Bytes coded;  // backwards: the last byte emitted comes first in the stream
    uint32_t x[4] = {1u << 23, 1u << 23, 1u << 23, 1u << 23};
    const size_t n = data.size();
    auto put = [&](int k, int ctx, uint8_t sym) { plainEncode(x[k], coded, tables[ctx].f[sym], tables[ctx].s[sym]); };
    if (stream[0] == 0) {
        const size_t q = n & ~size_t(3);
        for (size_t i = n; i-- > q;) put(int(i - q), 0, data[i]);
        for (size_t i = q; i-- > 0;) put(int(i % 4), 0, data[i]);
    } else {
        const size_t part = n / 4;
        for (size_t i = n - 1; i >= 4 * part; --i) put(3, data[i - 1], data[i]);
        for (size_t i = part; i-- > 0;)
            for (int k = 3; k >= 0; --k) put(k, i ? data[k * part + i - 1] : 0, data[k * part + i]);
    }
    Bytes out(stream.begin(), stream.begin() + long(at));
    for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 4; ++b) out.push_back(uint8_t(x[k] >> (8 * b)));
    out.insert(out.end(), coded.rbegin(), coded.rend());
    return out;
}

TEST(Rans, CodedBytesAreThoseOfPlainDivision) {
    std::mt19937 rng(17);
    // Skewed: a few common values and a long tail, so that frequencies from
    // 1 up to several thousand occur.
    Bytes skewed(200000);
    for (auto& c : skewed) {
        const uint32_t r = rng();
        c = uint8_t(r % 4 ? r % 3 : (r >> 8) % 256);
    }
    Bytes all256(256 * 5);
    for (size_t i = 0; i < all256.size(); ++i) all256[i] = uint8_t(i * 7);
    const Bytes cases[] = {qualityLike(300001, 21),
                           qualityLike(7, 22),
                           randomBytes(50003, 23),
                           skewed,
                           Bytes(5000, 'Q'),
                           all256,
                           manyRareValues(false),
                           manyRareValues(true),
                           {3, 1, 2}};
    for (const Bytes& data : cases)
        for (int order : {0, 1}) {
            SCOPED_TRACE("length " + std::to_string(data.size()) + ", order " + std::to_string(order));
            const Bytes stream = compress(data, order);
            ASSERT_TRUE(stream == plainStream(stream, data));
        }
}

// Order-1 frequencies, plainly: every adjacent pair counted, plus the
// first byte of each of the four parts in context 0; per context the
// counts scaled to 4096 (at least 1 each) and the most frequent value
// given what makes them add up to 4095.
std::vector<std::vector<uint32_t>> plainOrderOneFrequencies(const Bytes& data) {
    std::vector<std::vector<uint32_t>> count(256, std::vector<uint32_t>(256));
    const size_t part = data.size() / 4;
    for (size_t k = 0; k < 4; ++k) ++count[0][data[k * part]];
    for (size_t i = 1; i < data.size(); ++i) ++count[data[i - 1]][data[i]];
    std::vector<std::vector<uint32_t>> freq(256);
    for (int c = 0; c < 256; ++c) {
        uint64_t total = 0;
        for (uint32_t v : count[c]) total += v;
        if (!total) continue;
        std::vector<uint32_t> f(256);
        int64_t sum = 0;
        int top = 0;
        for (int j = 0; j < 256; ++j) {
            if (!count[c][j]) continue;
            f[j] = std::max(1u, uint32_t(4096.0 / double(total) * count[c][j]));
            sum += f[j];
            if (count[c][j] > count[c][top]) top = j;
        }
        f[top] = uint32_t(int64_t(f[top]) + 4095 - sum);
        freq[c] = f;
    }
    return freq;
}

// The tables of an order-1 stream are those of the plain counts, for
// short inputs, long ones and lengths that leave a tail after the four
// parts (inputs whose top value keeps a positive share, so that no excess
// is taken elsewhere).
TEST(Rans, OrderOneTablesHoldThePlainPairCounts) {
    Bytes runsOfTwo(70001);
    for (size_t i = 0; i < runsOfTwo.size(); ++i) runsOfTwo[i] = uint8_t('a' + (i / 2) % 7);
    const Bytes cases[] = {qualityLike(9, 31),
                           qualityLike(4099, 32),
                           qualityLike(65535, 33),
                           qualityLike(65536, 34),
                           qualityLike(65537, 35),
                           qualityLike(300002, 36),
                           runsOfTwo,
                           Bytes(70000, 0)};
    for (const Bytes& data : cases) {
        SCOPED_TRACE("length " + std::to_string(data.size()));
        const Bytes stream = compress(data, 1);
        ASSERT_EQ(stream[0], 1);
        const auto want = plainOrderOneFrequencies(data);
        size_t at = 9;
        int run = 0;
        int c = stream.at(at++);
        std::vector<bool> seen(256);
        do {
            seen[c] = true;
            const PlainTable t = readPlainTable(stream, at);
            ASSERT_FALSE(want[c].empty()) << "context " << c;
            for (int j = 0; j < 256; ++j) ASSERT_EQ(t.f[j], want[c][j]) << "context " << c << ", value " << j;
            c = nextListed(stream, at, c, run);
        } while (c != 0);
        for (int k = 0; k < 256; ++k) EXPECT_EQ(seen[k], !want[k].empty()) << "context " << k;
    }
}

// Order 1, eight bytes "AAAAAAAA": contexts 0 and 'A' each hold 'A' with the
// frequency byte 0, which stands for the whole scale, so the four states
// never move and no renormalisation byte follows them.
Bytes wholeScaleStream() {
    Bytes s = {1, 0, 0, 0, 0, 8, 0, 0, 0, 0x00, 0x41, 0x00, 0x00, 0x41, 0x41, 0x00, 0x00, 0x00};
    for (int k = 0; k < 4; ++k) s.insert(s.end(), {0x00, 0x00, 0x80, 0x00});
    putLe32(s, 1, uint32_t(s.size() - 9));
    return s;
}

TEST(Rans, OrderOneFrequencyZeroIsTheWholeScale) {
    Bytes out;
    ASSERT_TRUE(uncompress(wholeScaleStream(), &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "AAAAAAAA");
}

TEST(Rans, DamagedStreamsGiveNone) {
    const Bytes o0 = compress(qualityLike(5000, 5), 0);
    const Bytes o1 = compress(qualityLike(5000, 5), 1);
    auto with = [](Bytes s, auto edit) {
        edit(s);
        return s;
    };
    auto fixLength = [](Bytes& s) { putLe32(s, 1, uint32_t(s.size() - 9)); };
    const struct {
        const char* name;
        Bytes stream;
    } cases[] = {
        {"empty", {}},
        {"header only", Bytes(o0.begin(), o0.begin() + 9)},
        {"order byte 2", with(o1, [](Bytes& s) { s[0] = 2; })},
        {"order-0 stream marked order 1", with(o0, [](Bytes& s) { s[0] = 1; })},
        {"compressed length one too many", with(o0, [](Bytes& s) { putLe32(s, 1, le32(s, 1) + 1); })},
        {"compressed length one short", with(o1, [](Bytes& s) { putLe32(s, 1, le32(s, 1) - 1); })},
        {"last byte cut, length fixed", with(o0, [&](Bytes& s) { s.pop_back(), fixLength(s); })},
        {"order 1, half cut, length fixed", with(o1, [&](Bytes& s) { s.resize(s.size() / 2), fixLength(s); })},
        {"negative uncompressed length", with(o0, [](Bytes& s) { putLe32(s, 5, 0x80000000u); })},
        {"uncompressed length far beyond the stream", with(o0, [](Bytes& s) { putLe32(s, 5, 0x7FFFFFFFu); })},
        {"order 0, total 4096", with(Bytes{0,    0, 0, 0, 0,    4, 0, 0, 0,    0x41, 0x90, 0x00, 0x00, 0, 0,
                                           0x80, 0, 0, 0, 0x80, 0, 0, 0, 0x80, 0,    0,    0,    0x80, 0},
                                     fixLength)},
        {"order 0, repeated symbol",
         with(Bytes{0, 0, 0,    0, 0, 4, 0,    0, 0, 0x41, 0x10, 0x43, 0x10, 0x41, 0x10, 0x00,
                    0, 0, 0x80, 0, 0, 0, 0x80, 0, 0, 0,    0x80, 0,    0,    0,    0x80, 0},
              fixLength)},
        {"order 0, table without end", with(Bytes{0, 0, 0, 0, 0, 4, 0, 0, 0, 0x41, 0x10, 0x43}, fixLength)},
        // A state whose slot lies past the table's total while input is
        // left over for the unchecked steps.
        {"order 0, slot past the total",
         with(Bytes{0,    0, 0,    0, 0,    8, 0,    0, 0,    0x41, 0x10, 0x00, 0x64, 0,
                    0x80, 0, 0x64, 0, 0x80, 0, 0x64, 0, 0x80, 0,    0x64, 0,    0x80, 0},
              [&](Bytes& s) { s.resize(s.size() + 16), fixLength(s); })},
        {"order 1, context total 4097", with(wholeScaleStream(),
                                             [&](Bytes& s) {
                                                 s.insert(s.begin() + 12, {0x42, 0x01}), fixLength(s);
                                             })},
        {"order 1, context without a table",
         with(wholeScaleStream(), [&](Bytes& s) { s.erase(s.begin() + 13, s.begin() + 17), fixLength(s); })},
        {"state below the renormalisation bound", with(wholeScaleStream(), [](Bytes& s) { s[20] = 0x7F; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_FALSE(uncompress(c.stream, &out));
        Freed o;
        o.p = rans_uncompress_O0(c.stream.data(), c.stream.size(), &o.n);
        EXPECT_EQ(o.p, nullptr);
        Freed p;
        p.p = rans_uncompress_O1(c.stream.data(), c.stream.size(), &p.n);
        EXPECT_EQ(p.p, nullptr);
    }
}

// Flipped bytes anywhere in a stream: either refused or decoded to exactly
// the stated length; the sanitizers watch every access.
TEST(Rans, RandomDamageStaysInBounds) {
    std::mt19937 rng(11);
    for (int order : {0, 1}) {
        const Bytes stream = compress(qualityLike(600, 6), order);
        for (int round = 0; round < 1500; ++round) {
            Bytes s = stream;
            const int flips = 1 + int(rng() % 3);
            for (int f = 0; f < flips; ++f) s[9 + rng() % (s.size() - 9)] ^= uint8_t(1 + rng() % 255);
            Bytes out;
            if (uncompress(s, &out)) {
                ASSERT_EQ(out.size(), 600u);
            }
        }
    }
}

}  // namespace

}  // namespace Rans_test
