#include "readdata/cram/codec/rle_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int kLiterals = 256;
constexpr int kLengthCodes = 29;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;  // 286
constexpr int kDCodes = 30;
constexpr int kBlCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxBlBits = 7;
constexpr int kEndBlock = 256;
constexpr int kRep3To6 = 16;
constexpr int kRepZ3To10 = 17;
constexpr int kRepZ11To138 = 18;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
// zlib's window: 32 KiB halves, refilled while fewer than this many bytes
// lie ahead; a block ends after lit_bufsize - 1 symbols (memory level 9).
constexpr size_t kWSize = 32768;
constexpr size_t kWindowSize = 2 * kWSize;
constexpr size_t kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr int kBlockSymbols = (1 << 15) - 1;

constexpr int kExtraLBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kExtraDBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kExtraBlBits[kBlCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr uint8_t kBlOrder[kBlCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A tree node as zlib keeps it: `fc` is the frequency while the tree is
// built and the code afterwards, `dl` the parent while built and the
// length afterwards.
struct Node {
    uint16_t fc;
    uint16_t dl;
};

unsigned reverseBits(unsigned code, int len) {
    unsigned r = 0;
    do {
        r |= code & 1;
        code >>= 1;
        r <<= 1;
    } while (--len > 0);
    return r >> 1;
}

// Canonical codes for the lengths in tree[0..maxCode].
void makeCodes(Node* tree, int maxCode, const uint16_t* blCount) {
    uint16_t next[kMaxBits + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        code = (code + blCount[bits - 1]) << 1;
        next[bits] = uint16_t(code);
    }
    for (int n = 0; n <= maxCode; ++n) {
        const int len = tree[n].dl;
        if (len != 0) tree[n].fc = uint16_t(reverseBits(next[len]++, len));
    }
}

struct Tables {
    uint8_t lengthCode[256];
    int baseLength[kLengthCodes];
    Node staticL[kLCodes + 2];
    Node staticD[kDCodes];
    Tables() {
        int length = 0, code = 0;
        for (code = 0; code < kLengthCodes - 1; ++code) {
            baseLength[code] = length;
            for (int n = 0; n < (1 << kExtraLBits[code]); ++n) lengthCode[length++] = uint8_t(code);
        }
        // Length 258 (index 255) takes code 28 of its own.
        lengthCode[length - 1] = uint8_t(code);
        baseLength[code] = 0;
        uint16_t blCount[kMaxBits + 1] = {};
        for (int n = 0; n < kLCodes + 2; ++n) {
            const int len = n <= 143 ? 8 : n <= 255 ? 9 : n <= 279 ? 7 : 8;
            staticL[n].dl = uint16_t(len);
            ++blCount[len];
        }
        makeCodes(staticL, kLCodes + 1, blCount);
        for (int n = 0; n < kDCodes; ++n) {
            staticD[n].dl = 5;
            staticD[n].fc = uint16_t(reverseBits(unsigned(n), 5));
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

struct TreeDesc {
    Node* tree;
    int maxCode;
    const Node* stree;
    const int* extra;
    int extraBase;
    int elems;
    int maxLength;
};

class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : out_(out) {}
    // n <= 32 bits, low bits first.
    void put(uint64_t value, unsigned n) {
        buf_ |= value << cnt_;
        cnt_ += n;
        if (cnt_ >= 32) {
            const uint32_t w = uint32_t(buf_);
            out_[pos_] = uint8_t(w);
            out_[pos_ + 1] = uint8_t(w >> 8);
            out_[pos_ + 2] = uint8_t(w >> 16);
            out_[pos_ + 3] = uint8_t(w >> 24);
            pos_ += 4;
            buf_ >>= 32;
            cnt_ -= 32;
        }
    }
    // Pads to a byte boundary with zero bits and writes out what is held.
    void align() {
        while (cnt_ > 0) {
            out_[pos_++] = uint8_t(buf_);
            buf_ >>= 8;
            cnt_ = cnt_ > 8 ? cnt_ - 8 : 0;
        }
        buf_ = 0;
    }
    void bytes(const uint8_t* p, size_t n) {
        memcpy(out_ + pos_, p, n);
        pos_ += n;
    }
    void byte(uint8_t b) { out_[pos_++] = b; }
    // Bits written so far.
    uint64_t bitCount() const { return uint64_t(pos_) * 8 + cnt_; }
    size_t pos() const { return pos_; }

private:
    uint8_t* out_;
    size_t pos_ = 0;
    uint64_t buf_ = 0;
    unsigned cnt_ = 0;
};

class RleDeflater {
public:
    // With a null `out` the stream is only measured: blocks are counted in
    // bits and nothing is written.
    RleDeflater(const uint8_t* in, size_t n, uint8_t* out, size_t limitBytes)
        : in_(in), n_(n), w_(out), limitBits_(uint64_t(limitBytes) * 8), sizeOnly_(out == nullptr) {}

    // False when the stream outgrows the limit.
    bool run();
    // Length of the deflate stream written.
    size_t bytesWritten() const { return sizeOnly_ ? size_t(sizeBits_ / 8) : w_.pos(); }

private:
    void initBlock();
    bool smaller(const Node* tree, int n, int m) const {
        return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && depth_[n] <= depth_[m]);
    }
    void downHeap(const Node* tree, int k);
    void buildTree(TreeDesc* d);
    void genBitLengths(TreeDesc* d);
    void scanTree(Node* tree, int maxCode);
    void sendTree(const Node* tree, int maxCode);
    int buildBlTree();
    void sendCode(int c, const Node* tree) { w_.put(tree[c].fc, tree[c].dl); }
    void sendSymbols(const Node* ltree, const Node* dtree);
    bool flushBlock(size_t blockStart, bool windowHolds, bool last);
    void fillWindow();

    const uint8_t* in_;
    size_t n_;
    BitWriter w_;
    uint64_t limitBits_;
    bool sizeOnly_;
    uint64_t sizeBits_ = 0;

    // Window model: the absolute input offsets of the window's start and
    // of the end of what has been read into it.
    size_t base_ = 0;
    size_t filled_ = 0;
    size_t pos_ = 0;

    Node dynL_[kHeapSize];
    Node dynD_[2 * kDCodes + 1];
    Node bl_[2 * kBlCodes + 1];
    TreeDesc lDesc_{dynL_, 0, tables().staticL, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits};
    TreeDesc dDesc_{dynD_, 0, tables().staticD, kExtraDBits, 0, kDCodes, kMaxBits};
    TreeDesc blDesc_{bl_, 0, nullptr, kExtraBlBits, 0, kBlCodes, kMaxBlBits};
    int heap_[kHeapSize];
    int heapLen_ = 0;
    int heapMax_ = 0;
    uint8_t depth_[kHeapSize];
    uint16_t blCount_[kMaxBits + 1];
    uint64_t optLen_ = 0;
    uint64_t staticLen_ = 0;
    // Symbols of the block: a literal byte, or 256 + (run length - 3).
    uint16_t syms_[kBlockSymbols];
    int nsyms_ = 0;
};

void RleDeflater::initBlock() {
    for (int n = 0; n < kLCodes; ++n) dynL_[n].fc = 0;
    for (int n = 0; n < kDCodes; ++n) dynD_[n].fc = 0;
    for (int n = 0; n < kBlCodes; ++n) bl_[n].fc = 0;
    dynL_[kEndBlock].fc = 1;
    optLen_ = staticLen_ = 0;
    nsyms_ = 0;
}

void RleDeflater::downHeap(const Node* tree, int k) {
    const int v = heap_[k];
    int j = k << 1;
    while (j <= heapLen_) {
        if (j < heapLen_ && smaller(tree, heap_[j + 1], heap_[j])) ++j;
        if (smaller(tree, v, heap_[j])) break;
        heap_[k] = heap_[j];
        k = j;
        j <<= 1;
    }
    heap_[k] = v;
}

void RleDeflater::genBitLengths(TreeDesc* d) {
    Node* tree = d->tree;
    const int maxCode = d->maxCode;
    const int maxLength = d->maxLength;
    int overflow = 0;
    for (int bits = 0; bits <= kMaxBits; ++bits) blCount_[bits] = 0;
    tree[heap_[heapMax_]].dl = 0;
    int h;
    for (h = heapMax_ + 1; h < kHeapSize; ++h) {
        const int n = heap_[h];
        int bits = tree[tree[n].dl].dl + 1;
        if (bits > maxLength) bits = maxLength, ++overflow;
        tree[n].dl = uint16_t(bits);
        if (n > maxCode) continue;
        ++blCount_[bits];
        const int xbits = n >= d->extraBase ? d->extra[n - d->extraBase] : 0;
        const uint64_t f = tree[n].fc;
        optLen_ += f * unsigned(bits + xbits);
        if (d->stree) staticLen_ += f * unsigned(d->stree[n].dl + xbits);
    }
    if (overflow == 0) return;
    do {
        int bits = maxLength - 1;
        while (blCount_[bits] == 0) --bits;
        --blCount_[bits];
        blCount_[bits + 1] += 2;
        --blCount_[maxLength];
        overflow -= 2;
    } while (overflow > 0);
    for (int bits = maxLength; bits != 0; --bits) {
        int n = blCount_[bits];
        while (n != 0) {
            const int m = heap_[--h];
            if (m > maxCode) continue;
            if (tree[m].dl != unsigned(bits)) {
                optLen_ += (uint64_t(bits) - tree[m].dl) * tree[m].fc;
                tree[m].dl = uint16_t(bits);
            }
            --n;
        }
    }
}

void RleDeflater::buildTree(TreeDesc* d) {
    Node* tree = d->tree;
    const Node* stree = d->stree;
    const int elems = d->elems;
    int maxCode = -1;
    heapLen_ = 0;
    heapMax_ = kHeapSize;
    for (int n = 0; n < elems; ++n) {
        if (tree[n].fc != 0) {
            heap_[++heapLen_] = maxCode = n;
            depth_[n] = 0;
        } else {
            tree[n].dl = 0;
        }
    }
    // At least two codes of nonzero frequency, so that one bit is sent.
    while (heapLen_ < 2) {
        const int node = heap_[++heapLen_] = maxCode < 2 ? ++maxCode : 0;
        tree[node].fc = 1;
        depth_[node] = 0;
        --optLen_;
        if (stree) staticLen_ -= stree[node].dl;
    }
    d->maxCode = maxCode;
    for (int n = heapLen_ / 2; n >= 1; --n) downHeap(tree, n);
    int node = elems;
    do {
        const int n = heap_[1];
        heap_[1] = heap_[heapLen_--];
        downHeap(tree, 1);
        const int m = heap_[1];
        heap_[--heapMax_] = n;
        heap_[--heapMax_] = m;
        tree[node].fc = uint16_t(tree[n].fc + tree[m].fc);
        depth_[node] = uint8_t((depth_[n] >= depth_[m] ? depth_[n] : depth_[m]) + 1);
        tree[n].dl = tree[m].dl = uint16_t(node);
        heap_[1] = node++;
        downHeap(tree, 1);
    } while (heapLen_ >= 2);
    heap_[--heapMax_] = heap_[1];
    genBitLengths(d);
    makeCodes(tree, maxCode, blCount_);
}

// Walks the code lengths of tree[0..maxCode] in the runs the bit-length
// code sends them as: onRun(len, count, prevlen, literal) per run, where
// `literal` runs are sent length by length and the others as a repeat
// code (tree[maxCode + 1] holds a guard length).
template <typename OnRun>
void forEachLengthRun(const Node* tree, int maxCode, OnRun onRun) {
    int prevlen = -1, nextlen = tree[0].dl, count = 0, maxCount = 7, minCount = 4;
    if (nextlen == 0) maxCount = 138, minCount = 3;
    for (int n = 0; n <= maxCode; ++n) {
        const int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < maxCount && curlen == nextlen) continue;
        onRun(curlen, count, prevlen, count < minCount);
        count = 0;
        prevlen = curlen;
        if (nextlen == 0)
            maxCount = 138, minCount = 3;
        else if (curlen == nextlen)
            maxCount = 6, minCount = 3;
        else
            maxCount = 7, minCount = 4;
    }
}

void RleDeflater::scanTree(Node* tree, int maxCode) {
    tree[maxCode + 1].dl = 0xffff;
    forEachLengthRun(tree, maxCode, [this](int curlen, int count, int prevlen, bool literal) {
        if (literal) {
            bl_[curlen].fc = uint16_t(bl_[curlen].fc + count);
        } else if (curlen != 0) {
            if (curlen != prevlen) ++bl_[curlen].fc;
            ++bl_[kRep3To6].fc;
        } else if (count <= 10) {
            ++bl_[kRepZ3To10].fc;
        } else {
            ++bl_[kRepZ11To138].fc;
        }
    });
}

void RleDeflater::sendTree(const Node* tree, int maxCode) {
    forEachLengthRun(tree, maxCode, [this](int curlen, int count, int prevlen, bool literal) {
        if (literal) {
            do sendCode(curlen, bl_);
            while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                sendCode(curlen, bl_);
                --count;
            }
            sendCode(kRep3To6, bl_);
            w_.put(unsigned(count - 3), 2);
        } else if (count <= 10) {
            sendCode(kRepZ3To10, bl_);
            w_.put(unsigned(count - 3), 3);
        } else {
            sendCode(kRepZ11To138, bl_);
            w_.put(unsigned(count - 11), 7);
        }
    });
}

int RleDeflater::buildBlTree() {
    scanTree(dynL_, lDesc_.maxCode);
    scanTree(dynD_, dDesc_.maxCode);
    buildTree(&blDesc_);
    int maxIndex;
    for (maxIndex = kBlCodes - 1; maxIndex >= 3; --maxIndex)
        if (bl_[kBlOrder[maxIndex]].dl != 0) break;
    optLen_ += 3 * (uint64_t(maxIndex) + 1) + 5 + 5 + 4;
    return maxIndex;
}

void RleDeflater::sendSymbols(const Node* ltree, const Node* dtree) {
    const Tables& t = tables();
    // Every symbol as one bit string: a literal's code, or a run's length
    // code with its extra bits and distance code 0 (distance 1, no extra
    // bits).
    uint32_t code[2 * kLiterals];
    uint8_t bits[2 * kLiterals];
    bool wide = false;
    for (int c = 0; c < kLiterals; ++c) {
        code[c] = ltree[c].fc;
        bits[c] = uint8_t(ltree[c].dl);
    }
    for (int lc = 0; lc < kLiterals; ++lc) {
        const int lcode = t.lengthCode[lc];
        const Node& l = ltree[lcode + kLiterals + 1];
        if (l.dl == 0 || l.dl > kMaxBits) {
            // A length the block does not use (its entry may hold the
            // tree scan's end mark).
            code[kLiterals + lc] = 0;
            bits[kLiterals + lc] = 0;
            continue;
        }
        const int extra = kExtraLBits[lcode];
        uint64_t v = l.fc;
        unsigned n = l.dl;
        if (extra) v |= uint64_t(lc - t.baseLength[lcode]) << n;
        n += unsigned(extra);
        v |= uint64_t(dtree[0].fc) << n;
        n += dtree[0].dl;
        wide |= n > 32;
        code[kLiterals + lc] = uint32_t(v);
        bits[kLiterals + lc] = uint8_t(n);
    }
    BitWriter w = w_;
    if (!wide) {
        for (int i = 0; i < nsyms_; ++i) w.put(code[syms_[i]], bits[syms_[i]]);
    } else {
        // Long distance codes (never made for runs alone): the run's parts
        // one by one.
        for (int i = 0; i < nsyms_; ++i) {
            const unsigned s = syms_[i];
            if (s < kLiterals) {
                w.put(ltree[s].fc, ltree[s].dl);
                continue;
            }
            const int lc = int(s) - kLiterals;
            const int lcode = t.lengthCode[lc];
            const Node& l = ltree[lcode + kLiterals + 1];
            w.put(l.fc, l.dl);
            if (kExtraLBits[lcode]) w.put(unsigned(lc - t.baseLength[lcode]), unsigned(kExtraLBits[lcode]));
            w.put(dtree[0].fc, dtree[0].dl);
        }
    }
    w_ = w;
    sendCode(kEndBlock, ltree);
}

bool RleDeflater::flushBlock(size_t blockStart, bool windowHolds, bool last) {
    const uint64_t storedLen = pos_ - blockStart;
    buildTree(&lDesc_);
    buildTree(&dDesc_);
    const int maxBlIndex = buildBlTree();
    uint64_t optLenb = (optLen_ + 3 + 7) >> 3;
    const uint64_t staticLenb = (staticLen_ + 3 + 7) >> 3;
    if (staticLenb <= optLenb) optLenb = staticLenb;
    // What the block will take, checked before any of it is written.
    const uint64_t at = sizeOnly_ ? sizeBits_ : w_.bitCount();
    uint64_t bits;
    const bool stored = storedLen + 4 <= optLenb && windowHolds;
    if (stored)
        bits = ((at + 3 + 7) & ~uint64_t(7)) + 32 + storedLen * 8 - at;
    else if (staticLenb == optLenb)
        bits = staticLen_ + 3;
    else
        bits = optLen_ + 3;
    if (at + bits > limitBits_) return false;
    if (sizeOnly_) {
        sizeBits_ = at + bits;
        if (last) sizeBits_ = (sizeBits_ + 7) & ~uint64_t(7);
        initBlock();
        return true;
    }
    if (stored) {
        w_.put(last ? 1 : 0, 3);
        w_.align();
        w_.byte(uint8_t(storedLen));
        w_.byte(uint8_t(storedLen >> 8));
        w_.byte(uint8_t(~storedLen));
        w_.byte(uint8_t(~storedLen >> 8));
        w_.bytes(in_ + blockStart, size_t(storedLen));
    } else if (staticLenb == optLenb) {
        w_.put((1 << 1) + (last ? 1 : 0), 3);
        sendSymbols(tables().staticL, tables().staticD);
    } else {
        w_.put((2 << 1) + (last ? 1 : 0), 3);
        const int lcodes = lDesc_.maxCode + 1, dcodes = dDesc_.maxCode + 1, blcodes = maxBlIndex + 1;
        w_.put(unsigned(lcodes - 257), 5);
        w_.put(unsigned(dcodes - 1), 5);
        w_.put(unsigned(blcodes - 4), 4);
        for (int rank = 0; rank < blcodes; ++rank) w_.put(bl_[kBlOrder[rank]].dl, 3);
        sendTree(dynL_, lcodes - 1);
        sendTree(dynD_, dcodes - 1);
        sendSymbols(dynL_, dynD_);
    }
    initBlock();
    if (last) w_.align();
    return true;
}

// Reads input into the modelled window as zlib does, sliding it by half
// when the position nears its end. Only which blocks stay inside the window
// depends on this (a block that left it cannot be stored).
void RleDeflater::fillWindow() {
    do {
        size_t more = kWindowSize - (filled_ - pos_) - (pos_ - base_);
        if (pos_ - base_ >= kWSize + kWSize - kMinLookahead) {
            base_ += kWSize;
            more += kWSize;
        }
        if (filled_ == n_) break;
        const size_t take = more < n_ - filled_ ? more : n_ - filled_;
        filled_ += take;
    } while (filled_ - pos_ < kMinLookahead && filled_ < n_);
}

// Length of the run of `c` at `p`, at least 3 (checked by the caller) and
// at most `limit` (<= kMaxMatch, all of it inside the input).
size_t runLength(const uint8_t* p, uint8_t c, size_t limit) {
    size_t len = kMinMatch;
    const uint64_t pattern = 0x0101010101010101ull * c;
    while (len + 8 <= limit) {
        uint64_t word;
        memcpy(&word, p + len, 8);
        if (const uint64_t diff = word ^ pattern; diff != 0) {
            if constexpr (std::endian::native == std::endian::little) return len + size_t(__builtin_ctzll(diff) >> 3);
            break;
        }
        len += 8;
    }
    while (len < limit && p[len] == c) ++len;
    return len;
}

// Bit j set where a run starts at p + j (j < 16): p[j] repeats p[j - 1]
// and is repeated by the two bytes after it. Reads p[-1] to p[17].
inline unsigned runStarts16(const uint8_t* p) {
#if defined(__SSE2__)
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m128i e = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)), _mm_cmpeq_epi8(c, d));
    return unsigned(_mm_movemask_epi8(e));
#else
    unsigned m = 0;
    for (int j = 0; j < 16; ++j)
        if (p[j] == p[j - 1] && p[j + 1] == p[j] && p[j + 2] == p[j]) m |= 1u << j;
    return m;
#endif
}

bool RleDeflater::run() {
    initBlock();
    const uint8_t* const in = in_;
    const uint8_t* const lengthCode = tables().lengthCode;
    uint16_t* const syms = syms_;
    size_t blockStart = 0;
    size_t pos = 0;
    int nsyms = 0;
    // Literal and run-length counts of the block, moved into the tree when
    // it is coded.
    uint32_t lit[kLCodes] = {};
    uint32_t runs = 0;
    auto flush = [&](bool last) {
        for (int c = 0; c < kLCodes; ++c) dynL_[c].fc = uint16_t(lit[c] + (c == kEndBlock));
        dynD_[0].fc = uint16_t(runs);
        pos_ = pos;
        nsyms_ = nsyms;
        const bool ok = flushBlock(blockStart, blockStart >= base_, last);
        std::fill(std::begin(lit), std::end(lit), 0u);
        runs = 0;
        nsyms = 0;
        blockStart = pos;
        return ok;
    };
    for (;;) {
        if (filled_ - pos <= size_t(kMaxMatch)) {
            pos_ = pos;
            fillWindow();
            if (filled_ == pos) break;
        }
        // One token with every check: the first byte, and the end of the
        // input where fewer than a full match lie ahead.
        {
            const size_t ahead = filled_ - pos;
            const uint8_t c = in[pos];
            if (pos > 0 && ahead >= size_t(kMinMatch) && c == in[pos - 1] && in[pos + 1] == c && in[pos + 2] == c) {
                const size_t len = runLength(in + pos, c, ahead < size_t(kMaxMatch) ? ahead : size_t(kMaxMatch));
                syms[nsyms++] = uint16_t(kLiterals + len - kMinMatch);
                ++lit[lengthCode[len - kMinMatch] + kLiterals + 1];
                ++runs;
                pos += len;
            } else {
                syms[nsyms++] = c;
                ++lit[c];
                ++pos;
            }
            if (nsyms == kBlockSymbols && !flush(false)) return false;
        }
        // The bulk: more than a full match ahead, so no refill is due and a
        // run is only bounded by the longest match.
        const size_t end = filled_ > size_t(kMaxMatch) ? filled_ - kMaxMatch : 0;
        while (pos < end) {
            const int room = kBlockSymbols - nsyms;
            int i = 0;
            while (i < room && pos < end) {
                // Sixteen positions tested at once: the literals before the
                // first run start are taken together.
                if (room - i >= 16 && end - pos >= 16) {
                    const unsigned m = runStarts16(in + pos);
                    const int k = m ? __builtin_ctz(m) : 16;
                    if (!sizeOnly_)
                        for (int j = 0; j < k; ++j) syms[nsyms + i + j] = in[pos + size_t(j)];
                    for (int j = 0; j < k; ++j) ++lit[in[pos + size_t(j)]];
                    pos += size_t(k);
                    i += k;
                    if (k == 16) continue;
                }
                const uint8_t c = in[pos];
                if (c == in[pos - 1] && in[pos + 1] == c && in[pos + 2] == c) {
                    const size_t len = runLength(in + pos, c, size_t(kMaxMatch));
                    syms[nsyms + i] = uint16_t(kLiterals + len - kMinMatch);
                    ++lit[lengthCode[len - kMinMatch] + kLiterals + 1];
                    ++runs;
                    pos += len;
                } else {
                    syms[nsyms + i] = c;
                    ++lit[c];
                    ++pos;
                }
                ++i;
            }
            nsyms += i;
            if (nsyms == kBlockSymbols && !flush(false)) return false;
        }
    }
    return flush(true);
}

}  // namespace

size_t rle_deflate_gzip_size(const uint8_t* data, size_t size, size_t room) {
    if (room < 18) return 0;
    auto d = std::make_unique<RleDeflater>(data, size, nullptr, room - 18);
    return d->run() ? 18 + d->bytesWritten() : 0;
}

uint8_t* rle_deflate_gzip(const uint8_t* data, size_t size, int level, size_t room, size_t* outSize) {
    if (room < 18) return nullptr;
    // Slack past the limit for the bit writer's word stores.
    uint8_t* out = static_cast<uint8_t*>(malloc(room + 16));
    if (!out) return nullptr;
    const uint8_t header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, uint8_t(level == 9 ? 2 : 4), 3};
    memcpy(out, header, sizeof header);
    // The block coder's own state is large (the symbol buffer); one per call.
    auto d = std::make_unique<RleDeflater>(data, size, out + sizeof header, room - sizeof header - 8);
    if (!d->run()) {
        free(out);
        return nullptr;
    }
    size_t pos = sizeof header + d->bytesWritten();
    const uint32_t crc = libdeflate_crc32(0, data, size);
    const uint32_t isize = uint32_t(size);
    for (int i = 0; i < 4; ++i) out[pos++] = uint8_t(crc >> (8 * i));
    for (int i = 0; i < 4; ++i) out[pos++] = uint8_t(isize >> (8 * i));
    *outSize = pos;
    return out;
}
