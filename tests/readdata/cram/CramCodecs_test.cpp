// The data-series codecs against hand-made bit and byte streams, their
// malformed-header messages, the canonical Huffman codes they build, round
// trips of random values through every encoder and its stored parameters,
// and the choice of encodings from value counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/codec/huffman.h"
#include "readdata/cram/codec/itf8.h"
#include "readdata/cram/container/cram_codecs.h"
#include "readdata/cram/container/cram_record.h"
#include "readdata/cram/container/cram_stats.h"

namespace CramCodecs_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the ITF8 forms of the values without separators, for example 7 and 300 become 07 81 2C.
// Most codec parameters in these tests are written this way.
Bytes itf8(std::initializer_list<int32_t> values) {
    Bytes out;
    for (int32_t v : values) {
        uint8_t b[kItf8MaxBytes];
        out.insert(out.end(), b, b + itf8_store(v, b));
    }
    return out;
}

// Takes the first argument by value, so the caller's bytes stay unchanged and calls can be nested.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "0110 1" -> the bits packed most significant first, the last byte padded
// with zeros.
Bytes bits(const std::string& text) {
    Bytes out;
    int n = 0;
    for (char c : text) {
        // Anything but the two digits is skipped, so spaces can mark where one code ends and the
        // next begins. "0110 1" gives the single byte 0x68.
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

// Makes a block that looks already loaded: data is a malloc'd copy and both sizes are set by hand.
// The position, byte, stays as cram_block_new left it, so a decoder starts from there. Empty input
// keeps the new block's data pointer and sets the sizes to 0.
cram_block* blockOf(int type, int id, const Bytes& data) {
    cram_block* b = cram_block_new(type, id);
    if (!data.empty()) {
        b->data = static_cast<uint8_t*>(malloc(data.size()));
        memcpy(b->data, data.data(), data.size());
        b->alloc = data.size();
    }
    b->uncomp_size = b->comp_size = int32_t(data.size());
    return b;
}

// A slice holding a core block and external blocks by content id, found
// through the slice's table (or by a scan when `table` is false).
struct Slice {
    cram_slice* s;
    cram_block* core;
    Slice(const Bytes& coreBits, const std::vector<std::pair<int, Bytes>>& external, bool table = true) {
        s = cram_slice_new(CRAM_MAPPED_SLICE, 0);
        // The core block counts too and takes place 0, which is why the external blocks start at
        // index 1.
        s->hdr->num_blocks = int32_t(external.size() + 1);
        s->block = static_cast<cram_block**>(calloc(external.size() + 1, sizeof(cram_block*)));
        core = s->block[0] = blockOf(CRAM_CORE, 0, coreBits);
        for (size_t i = 0; i < external.size(); ++i)
            s->block[i + 1] = blockOf(CRAM_EXTERNAL, external[i].first, external[i].second);
        // The table entries are second pointers to the blocks already in s->block, not copies. Ids
        // outside the table's range get no entry but remain in s->block.
        if (table) {
            s->block_by_id = static_cast<cram_block**>(calloc(kCramBlocksById, sizeof(cram_block*)));
            for (size_t i = 0; i < external.size(); ++i)
                if (external[i].first >= 0 && external[i].first < kCramBlocksById)
                    s->block_by_id[external[i].first] = s->block[i + 1];
        }
    }
    // The slice is released here, so a Slice is handed on by reference: a copy would hold the same
    // pointer and release it again.
    ~Slice() { cram_slice_free(s); }
    cram_block* external(int id) { return cram_slice_block_by_id(s, id); }
};

// Frees the codec at the end of the scope, also when an ASSERT leaves the test early. The pointer
// may be null when making the codec failed, so tests wrap first and check c afterwards.
struct Codec {
    cram_codec* c;
    explicit Codec(cram_codec* codec) : c(codec) {}
    ~Codec() { cram_codec_free(c); }
};

// Passes the parameter bytes with their exact length, since the decoders reject parameters that
// are cut short or have bytes left over. The version matters for the stop encoding, whose stored
// id has another form in 1.x.
cram_codec* decoder(int32_t encoding, const Bytes& params, int32_t kind, int version = 0x300) {
    return cram_make_decoder(encoding, params.data(), int(params.size()), kind, version);
}

// Decodes `count` int values; empty on failure.
bool decodeInts(cram_codec* c, Slice& sl, int count, std::vector<int32_t>* out) {
    // Sized before the call, because decode writes through the raw pointer. The return value tells
    // success, not the size of the vector. The read position lives in the slice's blocks, so a
    // second call on the same slice carries on where the first one stopped.
    out->assign(size_t(count), 0);
    int n = count;
    return c->decode(sl.s, c, sl.core, reinterpret_cast<char*>(out->data()), &n) == 0;
}

// Returns what f writes to stderr, keeping it out of the test log. GoogleTest allows one stderr
// capture at a time, so calls must not be nested.
std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Prints exactly len digits from the highest down, so leading zeros survive: code 6 of length 3 is
// "110", code 0 of length 2 is "00". The one-symbol code has length 0 and gives an empty string.
std::string codeText(const huffman_code& h) {
    std::string s;
    for (int i = h.len - 1; i >= 0; --i) s += char('0' + (h.code >> i & 1));
    return s;
}

}  // namespace

// Canonical codes from stored lengths (decoders) and from counts (encoders),
// and the one-symbol code that reads and writes nothing.
TEST(CramCodecs, HuffmanTables) {
    struct Case {
        const char* what;
        std::vector<int32_t> symbols, counts;  // counts empty: lengths below are stored
        std::vector<int32_t> lengths;
        std::vector<std::string> expected;  // "symbol:code" in table order
    };
    // With counts 3, 1, 1, 2 the two ones merge to 2, that merges with symbol 3 to 4, and then
    // with symbol 0. The lengths are 1 for symbol 0, 2 for symbol 3 and 3 for symbols 1 and 2.
    // Codes are then handed out by length and, within a length, by symbol: 0, 10, 110, 111.
    const Case cases[] = {
        {"stored lengths 1, 2, 2", {5, 3, 9}, {}, {1, 2, 2}, {"5:0", "3:10", "9:11"}},
        {"counts 3, 1, 1, 2", {0, 1, 2, 3}, {3, 1, 1, 2}, {}, {"0:0", "3:10", "1:110", "2:111"}},
        {"four equal counts", {0, 1, 2, 3}, {7, 7, 7, 7}, {}, {"0:00", "1:01", "2:10", "3:11"}},
        {"one symbol", {42}, {9}, {}, {"42:"}},
        {"symbols beyond the flat counts", {-1, 5000, 7}, {1, 1, 2}, {}, {"7:0", "-1:10", "5000:11"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cram_codec* codec;
        if (c.counts.empty()) {
            // The stored form is a count, the symbols, the count again and the lengths. The first
            // case becomes 3, 5, 3, 9, 3, 1, 2, 2.
            Bytes params = itf8({int32_t(c.symbols.size())});
            for (int32_t s : c.symbols) params = cat(params, itf8({s}));
            params = cat(params, itf8({int32_t(c.symbols.size())}));
            for (int32_t l : c.lengths) params = cat(params, itf8({l}));
            codec = decoder(CRAM_E_HUFFMAN, params, CRAM_V_INT);
        } else {
            cram_stats* st = cram_stats_new();
            for (size_t i = 0; i < c.symbols.size(); ++i)
                for (int k = 0; k < c.counts[i]; ++k) cram_stats_inc(st, c.symbols[i]);
            codec = cram_make_encoder(CRAM_E_HUFFMAN, st, CRAM_V_INT, nullptr, 0x300);
            // The counts are released before the codec is examined, so the encoder's table must
            // not refer back to them.
            cram_stats_release(st);
        }
        // Takes ownership before the null check, so later failures in this pass still free the
        // codec.
        Codec hold(codec);
        ASSERT_NE(codec, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < codec->huffman.ncodes; ++i)
            got.push_back(std::to_string(codec->huffman.codes[i].symbol) + ":" + codeText(codec->huffman.codes[i]));
        EXPECT_EQ(got, c.expected);
        // -2 stands for a code that reads no data at all, -1 for one that reads bits from the core
        // block.
        EXPECT_EQ(cram_codec_to_id(codec, nullptr), c.symbols.size() == 1 ? -2 : -1);
    }

    // Decoding 5, 3, 9, 5 from "0 10 11 0", then running out of bits.
    Codec table(decoder(CRAM_E_HUFFMAN, cat(itf8({3, 5, 3, 9, 3}), itf8({1, 2, 2})), CRAM_V_INT));
    // Seven bits padded with one zero make the byte 0x5A. The first four values use 1 + 2 + 2 + 1
    // = 6 bits, which leaves "1" and the padding "0" for the next call.
    Slice sl(bits("0 10 11 0 1"), {});
    std::vector<int32_t> values;
    ASSERT_TRUE(decodeInts(table.c, sl, 4, &values));
    EXPECT_EQ(values, (std::vector<int32_t>{5, 3, 9, 5}));
    // The last bit and the byte's padding: "10" is 3.
    ASSERT_TRUE(decodeInts(table.c, sl, 1, &values));
    EXPECT_EQ(values, (std::vector<int32_t>{3}));
    EXPECT_FALSE(decodeInts(table.c, sl, 3, &values)) << "past the end of the core block";

    // One symbol: every value without a bit read, and nothing written.
    Codec single(decoder(CRAM_E_HUFFMAN, itf8({1, 65, 1, 0}), CRAM_V_BYTE));
    // The core block has no data, so a decoder that touched even one bit would fail here.
    Slice empty(Bytes{}, {});
    char out[3] = {};
    int n = 3;
    ASSERT_EQ(single.c->decode(empty.s, single.c, empty.core, out, &n), 0);
    EXPECT_EQ(std::string(out, 3), "AAA");
    EXPECT_EQ(empty.core->byte, 0u);
    EXPECT_EQ(cram_codec_to_id(single.c, nullptr), -2);
    cram_stats* st = cram_stats_new();
    cram_stats_inc(st, 65);
    Codec enc(cram_make_encoder(CRAM_E_HUFFMAN, st, CRAM_V_BYTE, nullptr, 0x300));
    cram_stats_release(st);
    // The caller supplies the block an encoder writes to, so it must be set before the first
    // encode.
    enc.c->out = cram_block_new(CRAM_CORE, 0);
    EXPECT_EQ(enc.c->encode(nullptr, enc.c, "AAAA", 4), 0);
    EXPECT_EQ(enc.c->out->uncomp_size, 0);
    EXPECT_EQ(enc.c->out->byte, 0u);
    // The test owns the output block. The encoder still holds the pointer when it is destroyed
    // later and must not free the block itself.
    cram_block_free(enc.c->out);
}

// Counts as skewed as the Fibonacci numbers make a Huffman tree one level
// deeper per symbol: past the longest code the tree is flattened, the code
// stays complete, and every value still round-trips through the stored
// table. Shallower trees keep their optimal lengths.
TEST(CramCodecs, HuffmanCodesStayWithinTheLongestLength) {
    // In the plain Huffman tree each merged node is again among the two smallest, so n counts give
    // a longest code of n - 1 bits: 19 for 20 values, 24 for 25. The final resize covers n below
    // 2.
    auto fibonacci = [](int n) {
        std::vector<int64_t> f{1, 1};
        while (int(f.size()) < n) f.push_back(f[f.size() - 1] + f[f.size() - 2]);
        f.resize(size_t(n));
        return f;
    };
    // Each count exceeds the sum of all smaller ones, which forces the same one-sided tree: 31
    // values would need 30 bits without flattening.
    auto powersOfTwo = [](int n) {
        std::vector<int64_t> f;
        for (int i = 0; i < n; ++i) f.push_back(int64_t(1) << i);
        return f;
    };
    const struct {
        const char* what;
        std::vector<int64_t> counts;  // of the values 0, 1, ...
        int32_t longest;              // the longest code expected; 0: flattened, within the limit
    } cases[] = {
        {"Fibonacci, 20 values: the plain tree", fibonacci(20), 19},
        {"Fibonacci, 25 values: one level too deep", fibonacci(25), 0},
        {"Fibonacci, 45 values", fibonacci(45), 0},
        {"powers of two, 31 values", powersOfTwo(31), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int n = int(c.counts.size());
        cram_stats* st = cram_stats_new();
        for (int v = 0; v < n; ++v) {
            // The frequencies are written straight into the table, as adding up to a billion
            // samples one by one would take far too long. The largest counts here, 1134903170 for
            // the 45th Fibonacci number and 1073741824 for the last power of two, still fit an
            // int32_t.
            st->freqs[v] = int32_t(std::min<int64_t>(c.counts[size_t(v)], INT32_MAX));
            st->nsamp += st->freqs[v];
        }
        Codec enc(cram_make_encoder(CRAM_E_HUFFMAN, st, CRAM_V_INT, nullptr, 0x300));
        cram_stats_release(st);
        ASSERT_NE(enc.c, nullptr);
        const cram_huffman_index& h = enc.c->huffman;
        ASSERT_EQ(h.ncodes, n);
        // Complete (Kraft sum exactly 1) and no longer than the limit; a
        // rarer value never gets a shorter code than a more frequent one.
        int64_t kraft = 0;
        int32_t longest = 0;
        std::vector<int32_t> lenOf(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            // This must stop the test before the next line, where a longer code would make the
            // shift count negative.
            ASSERT_LE(h.codes[i].len, kHuffmanMaxLength);
            // The sum is kept in whole units of the longest code, so no rounding enters. With a
            // limit of 3, lengths 1, 2 and 2 would add 4 + 2 + 2 = 8, which is 1 << 3.
            kraft += int64_t(1) << (kHuffmanMaxLength - h.codes[i].len);
            longest = std::max(longest, h.codes[i].len);
            // The table is sorted by code length, so the lengths are filed by symbol to compare
            // neighbouring values below.
            lenOf[size_t(h.codes[i].symbol)] = h.codes[i].len;
        }
        EXPECT_EQ(kraft, int64_t(1) << kHuffmanMaxLength);
        if (c.longest > 0) {
            EXPECT_EQ(longest, c.longest);
        }
        // The counts never fall as the value rises, so a higher value must not have a longer code
        // than the one before it.
        for (int v = 1; v < n; ++v) EXPECT_LE(lenOf[size_t(v)], lenOf[size_t(v - 1)]) << v;

        // Every value, rarest first, through the stored table.
        cram_block* core = cram_block_new(CRAM_CORE, 0);
        enc.c->out = core;
        std::vector<int32_t> values;
        for (int v = 0; v < n; ++v) values.push_back(v);
        // Goes down from n - 1 to 0, so for n = 3 the list is 0, 1, 2, 2, 1, 0. Long codes meet
        // long ones and short codes short ones, at shifting bit positions.
        for (int v = n; v-- > 0;) values.push_back(v);
        for (int32_t v : values) ASSERT_EQ(enc.c->encode(nullptr, enc.c, reinterpret_cast<const char*>(&v), 1), 0);
        cram_block* header = cram_block_new(CRAM_COMPRESSION_HEADER, 0);
        ASSERT_GT(enc.c->store(enc.c, header, "XY", 0x300), 0);
        int32_t id = 0, len = 0;
        // The stored entry is the two-byte key, the encoding id, the length of the parameters and
        // then the parameters. Starting at 2 skips the key.
        size_t at = 2;
        at += size_t(itf8_load(header->data + at, header->byte - at, &id));
        at += size_t(itf8_load(header->data + at, header->byte - at, &len));
        Codec dec(cram_make_decoder(id, header->data + at, len, CRAM_V_INT, 0x300));
        // The header goes before the decoder is used, so the decoder must have copied what it
        // needs from the parameters.
        cram_block_free(header);
        ASSERT_NE(dec.c, nullptr);
        // The written bits are copied to a fresh block because the position in core stands at the
        // end of writing. No flush comes first, so encode itself has to keep uncomp_size counting
        // the partly filled last byte.
        Slice sl(Bytes(core->data, core->data + core->uncomp_size), {});
        cram_block_free(core);
        std::vector<int32_t> got;
        ASSERT_TRUE(decodeInts(dec.c, sl, int(values.size()), &got));
        EXPECT_EQ(got, values);
    }
}

// Values from bit patterns; every bit codec fails at the end of its block
// instead of reading past it.
TEST(CramCodecs, BitStreams) {
    // An empty expected list stands for failure, so a case here cannot ask for a successful decode
    // of no values.
    struct Case {
        const char* what;
        int32_t encoding;
        Bytes params;
        std::string core;
        int count;
        std::vector<int32_t> expected;  // empty: the decode fails
    };
    // BETA subtracts its offset from fixed-width bits: 0011 with offset -10 gives 3 + 10 = 13.
    // GAMMA counts zeros and then reads that many bits after the leading 1: 00100 is 4. SUBEXP
    // counts ones up to a 0. With k = 2, "0 11" has none and reads 2 bits, 3; "10 01" has one and
    // gives 4 + 1 = 5; "110 010" has two, reads 3 bits and gives 8 + 2 = 10. With the huge k the
    // number of bits to read would pass the range of int32_t, and the decode must fail.
    const Case cases[] = {
        {"BETA of 0 bits gives minus the offset", CRAM_E_BETA, itf8({5, 0}), "", 3, {-5, -5, -5}},
        {"BETA of 4 bits", CRAM_E_BETA, itf8({-10, 4}), "0011 1111", 2, {13, 25}},
        {"BETA past the end", CRAM_E_BETA, itf8({0, 8}), "1111 0000", 2, {}},
        {"GAMMA", CRAM_E_GAMMA, itf8({0}), "1 010 011 00100 0001111", 5, {1, 2, 3, 4, 15}},
        {"GAMMA with an offset", CRAM_E_GAMMA, itf8({1}), "1 010", 2, {0, 1}},
        {"GAMMA of zeros to the end", CRAM_E_GAMMA, itf8({0}), "0000 0000", 1, {}},
        {"GAMMA cut inside its bits", CRAM_E_GAMMA, itf8({0}), "0000 0001", 1, {}},
        {"SUBEXP k=2", CRAM_E_SUBEXP, itf8({0, 2}), "0 11 10 01 110 010", 3, {3, 5, 10}},
        {"SUBEXP k=0 and an offset", CRAM_E_SUBEXP, itf8({2, 0}), "0 10 110 1", 3, {-2, -1, 1}},
        {"SUBEXP of ones to the end", CRAM_E_SUBEXP, itf8({0, 1}), "1111 1111", 1, {}},
        {"SUBEXP with a huge k", CRAM_E_SUBEXP, itf8({0, 2147483647}), "1110 1111", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Codec codec(decoder(c.encoding, c.params, CRAM_V_INT));
        ASSERT_NE(codec.c, nullptr);
        // Codecs on the core block have no content id to report, and this includes the BETA of 0
        // bits.
        EXPECT_EQ(cram_codec_to_id(codec.c, nullptr), -1);
        Slice sl(bits(c.core), {});
        std::vector<int32_t> values;
        const bool ok = decodeInts(codec.c, sl, c.count, &values);
        EXPECT_EQ(ok, !c.expected.empty());
        if (ok) {
            EXPECT_EQ(values, c.expected);
        }
    }
}

// External byte streams: reads stop at the block's end and at the caller's
// room, missing blocks and content ids outside the slice's table.
TEST(CramCodecs, ByteStreams) {
    // The stop byte is stored raw and the content id follows in ITF8, giving the two bytes 09 07.
    const Bytes stopParams = cat(Bytes{'\t'}, itf8({7}));
    // For EXTERNAL, count is how many values are wanted. For arrays decoded into a buffer it is
    // the room, and the decoder reports the length it found. With table set to false the block
    // must be found by scanning the slice.
    struct Case {
        const char* what;
        int32_t encoding;
        Bytes params;
        int32_t kind;
        Bytes block7;
        int count;  // wanted, or room
        bool ok;
        std::string expected;
        bool table = true;
    };
    // The tab is at index 3, so a stop decoder yields "abc", while EXTERNAL treats the tab as
    // plain data and can deliver all six bytes but not seven.
    const Bytes abc = {'a', 'b', 'c', '\t', 'd', 'e'};
    // The id 7 + 4096 has the same low twelve bits as 7, so a lookup that masked ids would wrongly
    // find block 7. 0x85 opens a two-byte ITF8 whose second byte is absent. Without a stop byte,
    // "de" is refused for a buffer but accepted up to the block's end when appending. The LEN
    // cases keep lengths and values both in block 7: the 3 is read first and the next three bytes
    // are the array.
    const Case cases[] = {
        {"EXTERNAL bytes", CRAM_E_EXTERNAL, itf8({7}), CRAM_V_BYTE, abc, 3, true, "abc"},
        {"EXTERNAL bytes past the end", CRAM_E_EXTERNAL, itf8({7}), CRAM_V_BYTE, abc, 7, false, ""},
        {"EXTERNAL found by a scan", CRAM_E_EXTERNAL, itf8({7}), CRAM_V_BYTE, abc, 2, true, "ab", false},
        {"EXTERNAL int cut inside an ITF8", CRAM_E_EXTERNAL, itf8({7}), CRAM_V_INT, {0x85}, 1, false, ""},
        {"EXTERNAL id outside the table", CRAM_E_EXTERNAL, itf8({7 + 4096}), CRAM_V_BYTE, abc, 1, false, ""},
        {"EXTERNAL id outside, scanned", CRAM_E_EXTERNAL, itf8({5000}), CRAM_V_BYTE, abc, 1, false, "", false},
        {"EXTERNAL absent block, nothing wanted", CRAM_E_EXTERNAL, itf8({8}), CRAM_V_BYTE, abc, 0, true, ""},
        {"EXTERNAL absent block", CRAM_E_EXTERNAL, itf8({8}), CRAM_V_BYTE, abc, 1, false, ""},
        {"EXTERNAL absent block, scanned", CRAM_E_EXTERNAL, itf8({8}), CRAM_V_BYTE, abc, 0, false, "", false},
        {"STOP into a buffer", CRAM_E_BYTE_ARRAY_STOP, stopParams, CRAM_V_BYTE_ARRAY, abc, 16, true, "abc"},
        {"STOP into a buffer too small", CRAM_E_BYTE_ARRAY_STOP, stopParams, CRAM_V_BYTE_ARRAY, abc, 2, false, ""},
        {"STOP into a buffer at the block's end",
         CRAM_E_BYTE_ARRAY_STOP,
         stopParams,
         CRAM_V_BYTE_ARRAY,
         {'d', 'e'},
         16,
         false,
         ""},
        {"STOP appended at the block's end",
         CRAM_E_BYTE_ARRAY_STOP,
         stopParams,
         CRAM_V_BYTE_ARRAY_BLOCK,
         {'d', 'e'},
         0,
         true,
         "de"},
        {"STOP on an empty block", CRAM_E_BYTE_ARRAY_STOP, stopParams, CRAM_V_BYTE_ARRAY_BLOCK, {}, 0, false, ""},
        {"LEN longer than the room",
         CRAM_E_BYTE_ARRAY_LEN,
         cat(cat(itf8({CRAM_E_EXTERNAL, 1, 7}), itf8({CRAM_E_EXTERNAL, 1})), itf8({7})),
         CRAM_V_BYTE_ARRAY,
         {3, 'x', 'y', 'z'},
         2,
         false,
         ""},
        {"LEN within the room",
         CRAM_E_BYTE_ARRAY_LEN,
         cat(cat(itf8({CRAM_E_EXTERNAL, 1, 7}), itf8({CRAM_E_EXTERNAL, 1})), itf8({7})),
         CRAM_V_BYTE_ARRAY,
         {3, 'x', 'y', 'z'},
         3,
         true,
         "xyz"},
        {"LEN with an unimplemented value encoding",
         CRAM_E_BYTE_ARRAY_LEN,
         cat(itf8({CRAM_E_EXTERNAL, 1, 7}), itf8({CRAM_E_GOLOMB, 1, 0})),
         CRAM_V_BYTE_ARRAY,
         {3, 'x', 'y', 'z'},
         3,
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cram_codec* made = nullptr;
        // The case with an unimplemented value encoding prints a message while its codec is made.
        // A codec still comes back and the failure shows at decode, so the text is swallowed and
        // the check below holds for it too.
        captured([&] { made = decoder(c.encoding, c.params, c.kind); });
        Codec codec(made);
        ASSERT_NE(codec.c, nullptr);
        Slice sl(Bytes{}, {{7, c.block7}}, c.table);
        std::string got;
        int n = c.count;
        int r;
        // For this kind the output argument is a block passed as a char pointer. The decoder
        // appends to it, and byte tells how much was written.
        if (c.kind == CRAM_V_BYTE_ARRAY_BLOCK) {
            cram_block* out = cram_block_new(CRAM_EXTERNAL, 0);
            r = codec.c->decode(sl.s, codec.c, sl.core, reinterpret_cast<char*>(out), &n);
            got.assign(reinterpret_cast<char*>(out->data), out->byte);
            cram_block_free(out);
        } else if (c.kind == CRAM_V_INT) {
            int32_t v[4];
            r = codec.c->decode(sl.s, codec.c, sl.core, reinterpret_cast<char*>(v), &n);
        } else {
            // Guard bytes after the room show any write beyond it.
            std::string buf(size_t(c.count) + 8, '#');
            r = codec.c->decode(sl.s, codec.c, sl.core, buf.data(), &n);
            EXPECT_EQ(buf.substr(size_t(c.count)), std::string(8, '#'));
            // The array decoders leave the length found in n, while for EXTERNAL the wanted count
            // is the length. After a failure got stays empty, which is what the failing cases
            // expect.
            if (r == 0) got = buf.substr(0, size_t(c.encoding == CRAM_E_EXTERNAL ? c.count : n));
        }
        EXPECT_EQ(r == 0, c.ok);
        EXPECT_EQ(got, c.expected);
    }
}

// Parameters that do not take exactly their stated length, encodings a
// value kind cannot hold, and ids without a decoder: a message and no codec.
TEST(CramCodecs, MalformedHeaders) {
    // Lengths of lengths, six deep.
    Bytes nested = itf8({CRAM_E_EXTERNAL, 1, 1, CRAM_E_EXTERNAL, 1, 2});
    // Each pass puts a one-byte EXTERNAL length encoding and a BYTE_ARRAY_LEN value encoding in
    // front of the bytes so far. That adds five bytes a time, from 6 to 36, so the sizes stay in
    // one ITF8 byte. Every layer is well formed, which leaves the depth as the one reason for
    // refusal.
    for (int i = 0; i < 6; ++i)
        nested = cat(itf8({CRAM_E_EXTERNAL, 1, 1, CRAM_E_BYTE_ARRAY_LEN, int32_t(nested.size())}), nested);
    // The message must equal everything written to stderr, so a decoder that printed a second line
    // would fail its case.
    struct Case {
        const char* what;
        int32_t encoding;
        Bytes params;
        int32_t kind;
        const char* message;
    };
    // The Huffman cases each break one rule of the form count, symbols, count, lengths. {2, 1, 2,
    // 2, 1, 2} has a length of 2 for two symbols, where a length must be below the count; the next
    // has a spare 0 at the end; then 2 symbols meet 3 lengths; and a count of 1000000 has nothing
    // behind it. In "byte_array_len cut" the inner parameters claim 5 bytes where 1 follows.
    const Case cases[] = {
        {"huffman length not below the count", CRAM_E_HUFFMAN, itf8({2, 1, 2, 2, 1, 2}), CRAM_V_INT,
         "Malformed huffman header stream\n"},
        {"huffman bytes left over", CRAM_E_HUFFMAN, itf8({2, 1, 2, 2, 1, 1, 0}), CRAM_V_INT,
         "Malformed huffman header stream\n"},
        {"huffman counts differ", CRAM_E_HUFFMAN, itf8({2, 1, 2, 3, 1, 1}), CRAM_V_INT,
         "Malformed huffman header stream\n"},
        {"huffman count beyond its bytes", CRAM_E_HUFFMAN, itf8({1000000}), CRAM_V_INT,
         "Malformed huffman header stream\n"},
        {"huffman for a name block", CRAM_E_HUFFMAN, itf8({1, 65, 1, 0}), CRAM_V_BYTE_ARRAY_BLOCK,
         "Malformed huffman header stream\n"},
        {"external with a byte over", CRAM_E_EXTERNAL, itf8({1, 2}), CRAM_V_INT, "Malformed external header stream\n"},
        {"external empty", CRAM_E_EXTERNAL, {}, CRAM_V_INT, "Malformed external header stream\n"},
        {"stop without its id",
         CRAM_E_BYTE_ARRAY_STOP,
         {'\t'},
         CRAM_V_BYTE_ARRAY,
         "Malformed byte_array_stop header stream\n"},
        {"beta without its bit count", CRAM_E_BETA, itf8({0}), CRAM_V_INT, "Malformed beta header stream\n"},
        {"beta for a tag block", CRAM_E_BETA, itf8({0, 8}), CRAM_V_BYTE_ARRAY_BLOCK, "Malformed beta header stream\n"},
        {"subexp for bytes", CRAM_E_SUBEXP, itf8({0, 2}), CRAM_V_BYTE, "Malformed subexp header stream\n"},
        {"subexp too long", CRAM_E_SUBEXP, itf8({0, 2, 3}), CRAM_V_INT, "Malformed subexp header stream\n"},
        {"gamma for a byte array", CRAM_E_GAMMA, itf8({0}), CRAM_V_BYTE_ARRAY, "Malformed gamma header stream\n"},
        {"byte_array_len cut", CRAM_E_BYTE_ARRAY_LEN, itf8({CRAM_E_EXTERNAL, 5, 1}), CRAM_V_BYTE_ARRAY,
         "Malformed byte_array_len header stream\n"},
        {"byte_array_len with bytes over", CRAM_E_BYTE_ARRAY_LEN,
         itf8({CRAM_E_EXTERNAL, 1, 1, CRAM_E_EXTERNAL, 1, 2, 0}), CRAM_V_BYTE_ARRAY,
         "Malformed byte_array_len header stream\n"},
        {"byte_array_len nested too deep", CRAM_E_BYTE_ARRAY_LEN, nested, CRAM_V_BYTE_ARRAY,
         "Malformed byte_array_len header stream\n"},
        {"GOLOMB", CRAM_E_GOLOMB, itf8({0, 1}), CRAM_V_INT, "Unimplemented codec of type GOLOMB\n"},
        {"GOLOMB_RICE", CRAM_E_GOLOMB_RICE, itf8({0, 1}), CRAM_V_INT, "Unimplemented codec of type GOLOMB_RICE\n"},
        {"id 10", 10, {}, CRAM_V_INT, "Unimplemented codec of type (unknown)\n"},
        {"id 99", 99, {}, CRAM_V_INT, "Unimplemented codec of type (unknown)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a non-null value, so the null seen afterwards must have come from the call.
        cram_codec* made = reinterpret_cast<cram_codec*>(1);
        EXPECT_EQ(captured([&] { made = decoder(c.encoding, c.params, c.kind); }), c.message);
        EXPECT_EQ(made, nullptr);
        // Does nothing useful when the case passes, but the checks above do not stop the test, so
        // a codec made against expectation is still freed. cram_codec_free has to accept null for
        // this.
        cram_codec_free(made);
    }

    // A Huffman code without symbols is accepted and fails when used.
    Codec none(decoder(CRAM_E_HUFFMAN, itf8({0, 0}), CRAM_V_INT));
    ASSERT_NE(none.c, nullptr);
    EXPECT_EQ(none.c->kind, CRAM_E_NULL);
    Slice sl(bits("0000"), {});
    std::vector<int32_t> v;
    EXPECT_FALSE(decodeInts(none.c, sl, 1, &v));

    // A 1.x stop encoding keeps its id in four bytes.
    Codec old(decoder(CRAM_E_BYTE_ARRAY_STOP, {'\t', 0x2c, 1, 0, 0}, CRAM_V_BYTE_ARRAY, 0x100));
    ASSERT_NE(old.c, nullptr);
    EXPECT_EQ(cram_codec_to_id(old.c, nullptr), 300);
}

// Random values through every encoder and value kind it takes, decoded by
// the decoder that its stored parameters make.
TEST(CramCodecs, EncodersRoundTrip) {
    // The fixed seed makes a failure repeatable. One generator runs through all cases, so
    // inserting a case changes the values drawn by those after it.
    std::mt19937 rng(87);
    struct Case {
        const char* what;
        int32_t encoding;
        int32_t kind;
        int32_t lo, hi;  // value range (lengths for arrays)
        int version = 0x300;
    };
    const Case cases[] = {
        {"EXTERNAL int", CRAM_E_EXTERNAL, CRAM_V_INT, -70000, 70000},
        {"EXTERNAL byte", CRAM_E_EXTERNAL, CRAM_V_BYTE, 0, 255},
        {"EXTERNAL byte array", CRAM_E_EXTERNAL, CRAM_V_BYTE_ARRAY, 0, 255},
        {"BYTE_ARRAY_STOP byte array", CRAM_E_BYTE_ARRAY_STOP, CRAM_V_BYTE_ARRAY, 0, 12},
        {"BYTE_ARRAY_STOP block", CRAM_E_BYTE_ARRAY_STOP, CRAM_V_BYTE_ARRAY_BLOCK, 0, 12},
        {"BYTE_ARRAY_STOP 1.x", CRAM_E_BYTE_ARRAY_STOP, CRAM_V_BYTE_ARRAY, 0, 12, 0x100},
        {"BETA int", CRAM_E_BETA, CRAM_V_INT, -300, 5000},
        {"BETA byte", CRAM_E_BETA, CRAM_V_BYTE, 33, 74},
        {"BETA byte array", CRAM_E_BETA, CRAM_V_BYTE_ARRAY, 0, 255},
        {"HUFFMAN int", CRAM_E_HUFFMAN, CRAM_V_INT, -40, 2000},
        {"HUFFMAN byte", CRAM_E_HUFFMAN, CRAM_V_BYTE, 0, 255},
        {"HUFFMAN byte array", CRAM_E_HUFFMAN, CRAM_V_BYTE_ARRAY, 60, 70},
        {"BYTE_ARRAY_LEN byte array", CRAM_E_BYTE_ARRAY_LEN, CRAM_V_BYTE_ARRAY, 0, 20},
        {"BYTE_ARRAY_LEN block", CRAM_E_BYTE_ARRAY_LEN, CRAM_V_BYTE_ARRAY_BLOCK, 0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This goes by encoding, not by kind. EXTERNAL, BETA and HUFFMAN with the byte array kind
        // keep no array lengths, so they are tested below with single bytes from the value range.
        const bool arrays = c.encoding == CRAM_E_BYTE_ARRAY_STOP || c.encoding == CRAM_E_BYTE_ARRAY_LEN;
        std::uniform_int_distribution<int32_t> pick(c.lo, c.hi);
        // Fixed-width kinds: 200 values; array kinds: 60 arrays of random
        // lengths (stop arrays never hold the stop byte).
        std::vector<int32_t> ints;
        std::vector<std::string> arrs;
        cram_stats* st = cram_stats_new();
        for (int i = 0; i < (arrays ? 60 : 200); ++i) {
            if (arrays) {
                std::string a(size_t(pick(rng)), ' ');
                // Drawing from 'A' to 'Z' is what keeps the tab, the stop byte, out of the arrays.
                // Empty arrays do occur, as the lengths start at 0.
                for (char& ch : a) ch = char('A' + rng() % 26);
                arrs.push_back(a);
            } else {
                ints.push_back(pick(rng));
                // BETA and HUFFMAN derive their range or code table from these counts, so values
                // must be counted before the encoder is made.
                cram_stats_inc(st, ints.back());
            }
        }
        int32_t id = 7;
        cram_byte_array_stop_params stop{'\t', 7};
        cram_byte_array_len_params len{CRAM_E_EXTERNAL, &id, CRAM_E_EXTERNAL, &id};
        int32_t lenId = 8;
        // Lengths go to block 8 and array bytes to block 7, so the two inner codecs can be told
        // apart and each must keep its own id when stored.
        len.len_params = &lenId;
        // The encoder takes an untyped pointer, so what it points to has to match the encoding.
        // BETA and HUFFMAN get null, since they work from the counts.
        void* params = c.encoding == CRAM_E_EXTERNAL          ? static_cast<void*>(&id)
                       : c.encoding == CRAM_E_BYTE_ARRAY_STOP ? static_cast<void*>(&stop)
                       : c.encoding == CRAM_E_BYTE_ARRAY_LEN  ? static_cast<void*>(&len)
                                                              : nullptr;
        Codec enc(cram_make_encoder(c.encoding, arrays ? nullptr : st, c.kind, params, c.version));
        cram_stats_release(st);
        ASSERT_NE(enc.c, nullptr);
        cram_block* core = cram_block_new(CRAM_CORE, 0);
        cram_block* ext7 = cram_block_new(CRAM_EXTERNAL, 7);
        cram_block* ext8 = cram_block_new(CRAM_EXTERNAL, 8);
        // Bit encoders write to the core block and byte encoders to an external one.
        enc.c->out = c.encoding == CRAM_E_BETA || c.encoding == CRAM_E_HUFFMAN ? core : ext7;
        // BYTE_ARRAY_LEN passes its work to two inner codecs, each writing to its own output
        // block, so those must be set as well.
        if (enc.c->len_codec) {
            enc.c->len_codec->out = ext8;
            enc.c->val_codec->out = ext7;
        }
        bool encoded = true;
        // The &= does not short-circuit, so the remaining values are still encoded after a failure
        // and the result is checked once at the end.
        for (const std::string& a : arrs) encoded &= enc.c->encode(nullptr, enc.c, a.data(), int(a.size())) == 0;
        for (int32_t v : ints) {
            if (c.kind == CRAM_V_INT) {
                encoded &= enc.c->encode(nullptr, enc.c, reinterpret_cast<const char*>(&v), 1) == 0;
            } else {
                // Values up to 255 are folded into a char, which may turn negative. The comparison
                // after decoding goes through uint8_t for that reason.
                const char b = char(v);
                encoded &= enc.c->encode(nullptr, enc.c, &b, 1) == 0;
            }
        }
        EXPECT_TRUE(encoded);

        // The stored parameters, read back as a compression header does.
        cram_block* header = cram_block_new(CRAM_COMPRESSION_HEADER, 0);
        const int stored = enc.c->store(enc.c, header, "XY", c.version);
        // store returns the number of bytes it added, which for a new block is the whole content.
        ASSERT_EQ(stored, int(header->byte));
        ASSERT_EQ(memcmp(header->data, "XY", 2), 0);
        int32_t storedId = 0, storedLen = 0;
        size_t at = 2;
        at += size_t(itf8_load(header->data + at, header->byte - at, &storedId));
        at += size_t(itf8_load(header->data + at, header->byte - at, &storedLen));
        EXPECT_EQ(storedId, c.encoding);
        // The stated length must reach exactly to the end of the entry, since a reader of several
        // entries would use it to find the next one.
        ASSERT_EQ(at + size_t(storedLen), header->byte);
        // The same version goes to store and to the decoder, because a 1.x stop encoding writes
        // its id as four bytes and a 3.0 one as ITF8.
        Codec dec(cram_make_decoder(storedId, header->data + at, storedLen, c.kind, c.version));
        cram_block_free(header);
        ASSERT_NE(dec.c, nullptr);

        // All three blocks are passed for each encoding, though some stay empty, so a decoder that
        // reads the wrong one runs out of data or returns other values.
        Slice sl(Bytes(core->data, core->data + core->uncomp_size),
                 {{7, Bytes(ext7->data, ext7->data + ext7->uncomp_size)},
                  {8, Bytes(ext8->data, ext8->data + ext8->uncomp_size)}});
        cram_block_free(core);
        cram_block_free(ext7);
        cram_block_free(ext8);
        for (const std::string& a : arrs) {
            std::string got;
            // Room on the way in, length on the way out. The longest arrays drawn have 20 bytes,
            // so 64 is enough.
            int n = 64;
            if (c.kind == CRAM_V_BYTE_ARRAY_BLOCK) {
                cram_block* out = cram_block_new(CRAM_EXTERNAL, 0);
                ASSERT_EQ(dec.c->decode(sl.s, dec.c, sl.core, reinterpret_cast<char*>(out), &n), 0);
                got.assign(reinterpret_cast<char*>(out->data), out->byte);
                cram_block_free(out);
            } else {
                char buf[64];
                ASSERT_EQ(dec.c->decode(sl.s, dec.c, sl.core, buf, &n), 0);
                got.assign(buf, size_t(n));
            }
            // Stops at the first difference, as one misread length would shift all arrays after
            // it.
            ASSERT_EQ(got, a);
        }
        for (int32_t v : ints) {
            if (c.kind == CRAM_V_INT) {
                std::vector<int32_t> one;
                // Decoding one value at a time shows that the position in the block, down to the
                // bit, is kept between calls.
                ASSERT_TRUE(decodeInts(dec.c, sl, 1, &one));
                ASSERT_EQ(one[0], v);
            } else {
                char b = 0;
                int n = 1;
                ASSERT_EQ(dec.c->decode(sl.s, dec.c, sl.core, &b, &n), 0);
                ASSERT_EQ(uint8_t(b), uint8_t(v));
            }
        }
    }
}

// The encoding a series' counts choose, and the counts themselves.
TEST(CramCodecs, StatsChooseEncodings) {
    // nvals and nsamp are the numbers of distinct values and of samples that must remain once the
    // removals are done.
    struct Case {
        const char* what;
        std::vector<std::pair<int32_t, int>> adds;  // value, times
        std::vector<int32_t> removes;
        int32_t expected;
        int32_t nvals;
        int32_t nsamp;
        const char* message = "";
    };
    // Spreads total samples over n values, the first total % n of them getting one more. For 200
    // values and 256 samples, 56 values occur twice and 144 once: 112 + 144 = 256.
    auto distinct = [](int n, int total) {
        std::vector<std::pair<int32_t, int>> v;
        for (int i = 0; i < n; ++i) v.push_back({i * 3, total / n + (i < total % n ? 1 : 0)});
        return v;
    };
    // The cases sit on both sides of each limit. Above 256 samples several values choose EXTERNAL,
    // while a single value stays with HUFFMAN even at 10000. At 256 samples, 200 distinct values
    // choose BETA and 199 still choose HUFFMAN. A removal that finds nothing prints a message and
    // leaves both totals as they were.
    const Case cases[] = {
        {"nothing", {}, {}, CRAM_E_HUFFMAN, 0, 0},
        {"one value 10000 times", {{7, 10000}}, {}, CRAM_E_HUFFMAN, 1, 10000},
        {"257 of two values", {{1, 200}, {2, 57}}, {}, CRAM_E_EXTERNAL, 2, 257},
        {"256 of two values", {{1, 200}, {2, 56}}, {}, CRAM_E_HUFFMAN, 2, 256},
        {"256 of 200 distinct", distinct(200, 256), {}, CRAM_E_BETA, 200, 256},
        {"256 of 199 distinct", distinct(199, 256), {}, CRAM_E_HUFFMAN, 199, 256},
        {"negative and large values count",
         {{-1, 100}, {5000, 100}, {-2147483647 - 1, 57}},
         {},
         CRAM_E_EXTERNAL,
         3,
         257},
        {"added then removed", {{3, 5}, {5000, 1}}, {5000}, CRAM_E_HUFFMAN, 1, 5},
        {"removing a value never added",
         {{3, 5}},
         {5000},
         CRAM_E_HUFFMAN,
         1,
         5,
         "Failed to remove val 5000 from cram_stats\n"},
        {"removing a flat value never added",
         {{3, 5}},
         {4},
         CRAM_E_HUFFMAN,
         1,
         5,
         "Failed to remove val 4 from cram_stats\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cram_stats* st = cram_stats_new();
        for (const auto& [value, times] : c.adds)
            for (int i = 0; i < times; ++i) cram_stats_inc(st, value);
        // Most cases expect an empty message, so an unwanted complaint fails them too.
        EXPECT_EQ(captured([&] {
                      for (int32_t v : c.removes) cram_stats_del(st, v);
                  }),
                  c.message);
        EXPECT_EQ(cram_stats_encoding(nullptr, st), c.expected);
        // A value whose count drops back to 0 no longer counts as distinct: taking 5000 out again
        // leaves only the value 3, seen 5 times.
        EXPECT_EQ(st->nvals, c.nvals);
        EXPECT_EQ(st->nsamp, c.nsamp);
        // The encoders follow: none from no values, BETA over the counted range.
        Codec beta(cram_make_encoder(CRAM_E_BETA, st, CRAM_V_INT, nullptr, 0x300));
        // With no values there is no range to derive an offset and a bit count from, so no encoder
        // is made, and the Codec wrapper then holds null.
        EXPECT_EQ(beta.c == nullptr, c.nvals == 0);
        cram_stats_release(st);
    }
}

// Counts of values outside the flat range, against an ordered map: adds
// and removals in any order (values far apart, runs of neighbours, the
// extremes, values removed back to 0 and counted again) read back as the
// map holds them, in ascending order and without values back at 0, also
// after the table has grown past the values it dropped.
TEST(CramCodecs, ValueCountsReadBackInOrder) {
    struct Case {
        const char* what;
        int values;  // distinct values drawn from
        int ops;
        int32_t lo, hi;
    };
    const Case cases[] = {
        {"a few far apart", 12, 200, INT32_MIN, INT32_MAX},
        {"mate positions", 5000, 20000, 1024, 3000000},
        {"template lengths", 800, 20000, -600, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeded anew for each case, so a case draws the same values whatever runs before it.
        std::mt19937 rng(7);
        // Both ends of the range are put in first, so the extremes are always among the
        // candidates. The pool may repeat values: the last case puts 800 entries in it from only
        // 600 possible values.
        std::vector<int32_t> pool = {c.lo, c.hi};
        std::uniform_int_distribution<int64_t> draw(c.lo, c.hi);
        while (int(pool.size()) < c.values) pool.push_back(int32_t(draw(rng)));
        cram_value_counts counts;
        std::map<int32_t, int32_t> expected;
        EXPECT_TRUE(counts.empty());
        for (int k = 0; k < c.ops; ++k) {
            const int32_t v = pool[rng() % pool.size()];
            // About one operation in three is a removal, so counts grow overall but values often
            // fall to 0 and return later.
            if (rng() % 3 == 0) {
                auto it = expected.find(v);
                // dec reports whether the value was counted. For an unknown value it must return
                // false and change nothing, which the comparison below would reveal.
                EXPECT_EQ(counts.dec(v), it != expected.end());
                // Erasing at 0 keeps the map to values with a positive count, which is the state
                // the table must show when it is read.
                if (it != expected.end() && --it->second == 0) expected.erase(it);
            } else {
                counts.inc(v);
                ++expected[v];
            }
            // Comparing everything after each step would be slow, so it is done at intervals and
            // after the last step: 20000 operations give 22 comparisons, at 0, 997 and so on up to
            // 19940, and at 19999.
            if (k % 997 == 0 || k + 1 == c.ops) {
                using Pairs = std::vector<std::pair<int32_t, int32_t>>;
                // The map iterates in ascending order, so comparing the two as lists checks the
                // order and the absence of duplicates as well as the counts.
                const Pairs read(counts.begin(), counts.end()), want(expected.begin(), expected.end());
                ASSERT_EQ(read, want) << k;
                EXPECT_EQ(counts.empty(), expected.empty());
            }
        }
    }
}

}  // namespace CramCodecs_test
