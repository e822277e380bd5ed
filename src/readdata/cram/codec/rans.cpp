#include "readdata/cram/codec/rans.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/TargetClones.h"
#include "readdata/cram/codec/itf8.h"

namespace {

constexpr uint32_t kScaleBits = 12;
constexpr uint32_t kScale = 1u << kScaleBits;  // frequencies add up to at most this
constexpr uint32_t kLow = 1u << 23;            // states live in [kLow, 2^31)
constexpr size_t kHeader = 9;                  // order, compressed and uncompressed lengths

struct Sym {
    uint16_t f;  // frequency
    uint16_t s;  // cumulative start
};

// Makes a table of frequencies add up to 4095 after the adjustment of the
// most frequent value left it at 0 or below: the excess comes off the
// largest frequencies one step at a time, none going below 1. `sum` is the
// total before the adjustment.
void takeExcess(uint32_t* f, int64_t sum) {
    int64_t excess = sum - int64_t(kScale - 1);
    while (excess > 0) {
        int best = -1;
        for (int j = 0; j < 256; ++j)
            if (f[j] > 1 && (best < 0 || f[j] > f[best])) best = j;
        if (best < 0) return;  // cannot happen: at most 256 values of 1 each
        --f[best];
        --excess;
    }
}

// Order-0 frequencies of `count` (n values in all) into f, adding up to 4095.
void normaliseO0(const uint32_t* count, size_t n, uint32_t* f) {
    const uint64_t t = (uint64_t(kScale) << 31) / n + (uint64_t(1) << 30) / n;
    int64_t sum = 0;
    int m = 0;
    for (int j = 0; j < 256; ++j) {
        f[j] = 0;
        if (!count[j]) continue;
        f[j] = uint32_t((uint64_t(count[j]) * t) >> 31);
        if (f[j] == 0) f[j] = 1;
        sum += f[j];
        if (count[j] > count[m]) m = j;
    }
    int64_t adjusted = int64_t(f[m]) + int64_t(kScale - 1) - sum;
    if (adjusted > 0) {
        f[m] = uint32_t(adjusted);
        return;
    }
    takeExcess(f, sum);
}

// Order-1 frequencies of one context of `total` counts, adding up to 4095.
// Counts outside [lo, hi] are 0 and so are the frequencies there.
void normaliseO1(const uint32_t* count, uint32_t total, uint32_t* f, int lo, int hi) {
    const double p = double(kScale) / double(total);
    int64_t sum = 0;
    int m = lo;
    for (int j = lo; j <= hi; ++j) {
        f[j] = 0;
        if (!count[j]) continue;
        f[j] = uint32_t(p * count[j]);
        if (f[j] == 0) f[j] = 1;
        sum += f[j];
        if (count[j] > count[m]) m = j;
    }
    int64_t adjusted = int64_t(f[m]) + int64_t(kScale - 1) - sum;
    if (adjusted > 0) {
        f[m] = uint32_t(adjusted);
        return;
    }
    takeExcess(f, sum);
}

uint8_t* putFreq(uint8_t* p, uint32_t f) {
    if (f < 128) {
        *p++ = uint8_t(f);
    } else {
        *p++ = uint8_t(0x80 | (f >> 8));
        *p++ = uint8_t(f & 0xFF);
    }
    return p;
}

// One table: (symbol, frequency) for the present symbols, the symbol bytes
// of a run after a present neighbour replaced by one run length, then 0.
// One entry of a run-length coded symbol list: inside a run of present
// symbols nothing is written; otherwise the symbol, and after a present
// predecessor the length of the run that follows.
template <class Present>
void putSymbol(uint8_t*& p, int j, int& run, Present present) {
    if (run) {
        --run;
        return;
    }
    *p++ = uint8_t(j);
    if (j > 0 && present(j - 1)) {
        int k = j + 1;
        while (k < 256 && present(k)) ++k;
        run = k - (j + 1);
        *p++ = uint8_t(run);
    }
}

uint8_t* putTable(uint8_t* p, const uint32_t* f, int lo = 0, int hi = 255) {
    int run = 0;
    for (int j = lo; j <= hi; ++j) {
        if (!f[j]) continue;
        putSymbol(p, j, run, [f](int k) { return f[k] != 0; });
        p = putFreq(p, f[j]);
    }
    *p++ = 0;
    return p;
}

void cumulate(const uint32_t* f, Sym* syms, int lo = 0, int hi = 255) {
    uint32_t s = 0;
    for (int j = lo; j <= hi; ++j) {
        syms[j].f = uint16_t(f[j]);
        syms[j].s = uint16_t(s);
        s += f[j];
    }
}

// Division by a frequency through multiplication. With k = 31 + ceil(log2 f)
// and m = ceil(2^k / f), m * f = 2^k + e with 0 <= e < f <= 2^(k-31), so for
// x = q f + r < 2^31: x m / 2^k = q + (r + x e / 2^k) / f, where
// x e / 2^k < 1 and r <= f - 1; the floor is q. m lies in [2^31, 2^32).
struct Divisor {
    uint32_t rcp;
    uint32_t shift;
};

const Divisor* divisors() {
    static const struct Table {
        Divisor d[kScale + 1];
        Table() : d() {
            for (uint32_t f = 1; f <= kScale; ++f) {
                uint32_t bits = 0;
                while ((1u << bits) < f) ++bits;
                const uint32_t k = 31 + bits;
                d[f].rcp = uint32_t(((uint64_t(1) << k) + f - 1) / f);
                d[f].shift = k;
            }
        }
    } table;
    return table.d;
}

inline uint32_t quotient(uint32_t x, const Divisor& d) { return uint32_t((uint64_t(x) * d.rcp) >> d.shift); }

// One symbol's encoding parameters, ready for the inner loop. The
// quotient x / f is the high half of x * rcp with rcp = ceil(2^64 / f):
// rcp f = 2^64 + e with 0 <= e < f, so x rcp / 2^64 = x / f + x e / (f 2^64)
// where x e < 2^43 keeps the added part below 1/f and the floor exact.
// For f = 1 (2^64 not being a 64-bit number) rcp is 2^64 - 1, giving
// x - 1, and the missing kScale - 1 comes with the bias.
struct EncSym {
    uint64_t rcp;
    uint32_t limit;  // renormalise while the state is at least this
    uint16_t bias;   // start, plus kScale - 1 for a frequency of 1
    uint16_t rest;   // kScale - frequency
};

EncSym encSym(uint32_t f, uint32_t s) {
    const uint64_t rcp = f == 1 ? ~uint64_t(0) : ~uint64_t(0) / f + 1;
    return EncSym{rcp, f << (31 - kScaleBits), uint16_t(s + (f == 1 ? kScale - 1 : 0)), uint16_t(kScale - f)};
}

// Order-1 inputs shorter than this count their contexts before their pairs.
constexpr size_t kShortO1 = 1 << 16;

// The order-1 encoder's tables, kept per thread (512 KB off the stack):
// the pair counts (then frequencies) and the symbols' (frequency, start)
// pairs, of which a call only uses the rows of the contexts present.
struct O1Scratch {
    uint32_t f[256][256];
    Sym syms[256][256];
};

O1Scratch& o1Scratch() {
    thread_local std::unique_ptr<O1Scratch> scratch;
    if (!scratch) scratch.reset(new O1Scratch);
    return *scratch;
}

// x = floor(x / f) * kScale + x mod f + start, with the quotient q taken
// by multiplication: x - q f + q kScale = x + q (kScale - f).
inline uint32_t step(uint32_t x, uint32_t q, uint32_t start, uint32_t rest) { return x + start + q * rest; }

// Emits the low bytes of x downwards at *ptr until x is below `limit`: at
// most twice, since x < 2^31 and limit >= 2^19. Without branches, as
// whether a byte goes out is close to random on entropy-coded data: both
// candidate bytes are stored and the pointer moves by the count. The room
// below the pointer is never short: the four final states go there last.
inline void renormalise(uint32_t& x, uint8_t*& ptr, uint32_t limit) {
    const uint32_t c = uint32_t(x >= limit) + uint32_t(uint64_t(x) >= uint64_t(limit) << 8);
    ptr[-1] = uint8_t(x);
    ptr[-2] = uint8_t(x >> 8);
    ptr -= c;
    x >>= 8 * c;
}

// Encodes one symbol into x, emitting renormalisation bytes downwards at *ptr.
inline void encodeSym(uint32_t& x, uint8_t*& ptr, const EncSym& e) {
    renormalise(x, ptr, e.limit);
    const uint32_t q = uint32_t((static_cast<unsigned __int128>(x) * e.rcp) >> 64);
    x = step(x, q, e.bias, e.rest);
}

// The same from a (frequency, start) pair and the divisor table.
inline void encodeSym(uint32_t& x, uint8_t*& ptr, const Sym& sym, const Divisor* div) {
    const uint32_t f = sym.f;
    renormalise(x, ptr, f << (31 - kScaleBits));
    x = step(x, quotient(x, div[f]), sym.s, kScale - f);
}

// How often each byte value occurs in data[0..n), in four partial counts
// so that runs of one value do not wait on their own increments.
void countBytes(const uint8_t* data, size_t n, uint32_t* count) {
    uint32_t partial[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++partial[0][data[i]];
        ++partial[1][data[i + 1]];
        ++partial[2][data[i + 2]];
        ++partial[3][data[i + 3]];
    }
    for (; i < n; ++i) ++partial[0][data[i]];
    for (int j = 0; j < 256; ++j) count[j] = partial[0][j] + partial[1][j] + partial[2][j] + partial[3][j];
}

size_t bufferSize(size_t n) { return size_t(1.05 * double(n)) + 257 * 257 * 3 + kHeader; }

// Work buffers of at most this many bytes are kept by their thread for the
// next stream; larger ones are freed after use.
constexpr size_t kKeptWork = size_t(4) << 20;

// The buffer an encoder codes into: tables at the front, coded bytes from
// the back. The finished stream is copied out at its exact length, so that
// only the bytes a stream holds are new memory for the caller (blocks of
// one size come and go with every slice), not the worst-case room.
class WorkBuffer {
public:
    explicit WorkBuffer(size_t size) {
        thread_local Kept kept;
        if (size > kKeptWork) {
            own_ = static_cast<uint8_t*>(malloc(size));
            data_ = own_;
            return;
        }
        if (kept.size < size) {
            free(kept.data);
            kept.data = static_cast<uint8_t*>(malloc(kKeptWork));
            kept.size = kept.data ? kKeptWork : 0;
        }
        data_ = kept.data;
    }
    ~WorkBuffer() { free(own_); }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    uint8_t* data() const { return data_; }

private:
    struct Kept {
        uint8_t* data = nullptr;
        size_t size = 0;
        ~Kept() { free(data); }
    };
    uint8_t* own_ = nullptr;
    uint8_t* data_ = nullptr;
};

// Writes the states in front of the coded bytes (state 0 first) and copies
// the header, the tables at `work` .. `tableEnd` and the coded bytes from
// `ptr` to `end` into a new buffer of the stream's length; null when it
// cannot be allocated.
uint8_t* finish(uint8_t* work, uint8_t* tableEnd, uint8_t* ptr, uint8_t* end, const uint32_t* x, int order, size_t n,
                size_t* outSize) {
    for (int k = 3; k >= 0; --k) {
        ptr -= 4;
        putLE32(ptr, x[k]);
    }
    const size_t tables = size_t(tableEnd - work);
    const size_t coded = size_t(end - ptr);
    const size_t total = tables + coded;
    work[0] = uint8_t(order);
    putLE32(work + 1, uint32_t(total - kHeader));
    putLE32(work + 5, uint32_t(n));
    auto* out = static_cast<uint8_t*>(malloc(total));
    if (!out) return nullptr;
    std::memcpy(out, work, tables);
    std::memcpy(out + tables, ptr, coded);
    *outSize = total;
    return out;
}

// Input bytes coded between two looks at the output's length.
constexpr size_t kBudgetStride = 16384;

// The most bytes a stream may take (header, tables, states and coded bytes):
// an encoder that passes it stops.
class Budget {
public:
    Budget(const uint8_t* work, const uint8_t* tableEnd, const uint8_t* end, size_t limit)
        : room_(limit < size_t(tableEnd - work) + 16 ? 0 : limit - size_t(tableEnd - work) - 16),
          end_(end),
          limit_(limit) {}
    bool spent(const uint8_t* ptr) const { return size_t(end_ - ptr) > room_; }
    uint8_t* giveUp(size_t* outSize) const {
        *outSize = limit_ + 1;
        return nullptr;
    }
    uint8_t* done(uint8_t* stream, size_t* outSize) const {
        if (stream && *outSize > limit_) {
            free(stream);
            return giveUp(outSize);
        }
        return stream;
    }

private:
    size_t room_;
    const uint8_t* end_;
    size_t limit_;
};

// Turns the order-1 counts of the contexts with a total into frequencies
// in place, writes their tables from `p` and fills their (frequency,
// start) pairs; the values lie in [lo, hi]. Returns the end of the tables.
// Kept out of line: the coding loop after it runs faster for it.
[[gnu::noinline]] uint8_t* putTablesO1(uint8_t* p, uint32_t (*f)[256], const uint32_t* total, Sym (*syms)[256], int lo,
                                       int hi) {
    int run = 0;
    for (int c = 0; c < 256; ++c) {
        if (!total[c]) continue;
        uint32_t counts[256];
        std::memcpy(counts, f[c], sizeof counts);
        normaliseO1(counts, total[c], f[c], lo, hi);
        putSymbol(p, c, run, [total](int k) { return total[k] != 0; });
        p = putTable(p, f[c], lo, hi);
        cumulate(f[c], syms[c], lo, hi);
    }
    *p++ = 0;
    return p;
}

// A bounded reader of the frequency tables.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;
    int byte() {
        if (p >= end) {
            ok = false;
            return 0;
        }
        return *p++;
    }
    uint32_t freq() {
        uint32_t f = uint32_t(byte());
        if (f & 0x80) f = (f & 0x7F) << 8 | uint32_t(byte());
        return f;
    }
};

// Reads one (order-0 style) table into syms and the slot map. `zeroIsScale`
// reads a frequency of 0 as 4096 (order 1); `maxTotal` is the largest total
// allowed. Returns the total, or -1 for a malformed table.
int readTable(Reader& in, Sym* syms, uint8_t* slots, bool zeroIsScale, uint32_t maxTotal) {
    static_assert(kScale <= UINT16_MAX, "a whole-scale frequency fits a Sym");
    bool seen[256] = {};
    uint32_t total = 0;
    int run = 0;
    int j = in.byte();
    do {
        if (!in.ok || seen[j]) return -1;
        seen[j] = true;
        uint32_t f = in.freq();
        if (!in.ok) return -1;
        if (f == 0 && zeroIsScale) f = kScale;
        if (f > maxTotal || total + f > maxTotal) return -1;
        syms[j].f = uint16_t(f);
        syms[j].s = uint16_t(total);
        std::memset(slots + total, j, f);
        total += f;
        if (!run && in.p < in.end && *in.p == j + 1) {
            j = in.byte();
            run = in.byte();
        } else if (run) {
            --run;
            ++j;
            if (j > 255) return -1;
        } else {
            j = in.byte();
        }
    } while (j != 0 && in.ok);
    if (!in.ok) return -1;
    return int(total);
}

// Checks the header of a stream; the uncompressed length, or -1.
int64_t checkHeader(const uint8_t* in, size_t length, int order) {
    if (length < kHeader || in[0] != order) return -1;
    if (uint64_t(getLE32(in + 1)) != length - kHeader) return -1;
    uint32_t n = getLE32(in + 5);
    if (n > uint32_t(INT32_MAX)) return -1;
    return int64_t(n);
}

// Every symbol lowers a state by at least 1/4096 of it unless its frequency
// is the whole scale, so a stream of `length` bytes holds at most about
// 2839 symbols per bit (ln 2 / ln(4096/4095)) of its states and bytes. A
// longer claimed length is a damaged header, refused before allocating.
bool plausibleLength(int64_t n, size_t length) { return n <= 2900 * (8 * int64_t(length) + 160) + 64; }

bool readStates(Reader& in, uint32_t* x) {
    if (in.end - in.p < 16) return false;
    for (int k = 0; k < 4; ++k) {
        x[k] = getLE32(in.p);
        in.p += 4;
        if (x[k] < kLow || x[k] >= (1u << 31)) return false;
    }
    return true;
}

// One decoding step of state x whose slot is known to belong to `sym`;
// renormalises from the input, false when the input runs out.
inline bool advance(uint32_t& x, const Sym& sym, const uint8_t*& p, const uint8_t* end) {
    x = sym.f * (x >> kScaleBits) + (x & (kScale - 1)) - sym.s;
    while (x < kLow) {
        if (p >= end) return false;
        x = (x << 8) | *p++;
    }
    return true;
}

}  // namespace

uint32_t rans_quotient(uint32_t x, uint32_t f) { return quotient(x, divisors()[f]); }

// The encoders' loops shift by amounts held in registers, which BMI2 does in
// one instruction instead of three: x86-64 builds carry a second copy of
// each encoder for processors that have it.
#define RANS_ENCODER_CLONES OLVEX_TARGET_CLONES("bmi2")

RANS_ENCODER_CLONES uint8_t* rans_compress_O0(const uint8_t* data, size_t n, size_t* outSize, size_t limit) {
    *outSize = 0;
    if (n == 0 || n > size_t(INT32_MAX)) return nullptr;
    const WorkBuffer work(bufferSize(n));
    uint8_t* out = work.data();
    if (!out) return nullptr;
    uint32_t count[256];
    countBytes(data, n, count);
    uint32_t f[256];
    normaliseO0(count, n, f);
    Sym syms[256];
    cumulate(f, syms);
    EncSym enc[256];
    for (int j = 0; j < 256; ++j) enc[j] = encSym(syms[j].f ? syms[j].f : 1, syms[j].s);
    uint8_t* tableEnd = putTable(out + kHeader, f);

    uint8_t* end = out + bufferSize(n);
    uint8_t* ptr = end;
    uint32_t x[4] = {kLow, kLow, kLow, kLow};
    const size_t q = n & ~size_t(3);
    // The tail belongs to states 0, 1, 2 in turn; it is decoded last, so it
    // is encoded first, from its end.
    for (size_t k = n; k-- > q;) encodeSym(x[k - q], ptr, enc[data[k]]);
    uint32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
    const Budget budget(out, tableEnd, end, limit);
    for (size_t k = q; k > 0;) {
        for (const size_t stop = k > kBudgetStride ? k - kBudgetStride : 0; k > stop; k -= 4) {
            encodeSym(x3, ptr, enc[data[k - 1]]);
            encodeSym(x2, ptr, enc[data[k - 2]]);
            encodeSym(x1, ptr, enc[data[k - 3]]);
            encodeSym(x0, ptr, enc[data[k - 4]]);
        }
        if (budget.spent(ptr)) return budget.giveUp(outSize);
    }
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3;
    return budget.done(finish(out, tableEnd, ptr, end, x, 0, n, outSize), outSize);
}

RANS_ENCODER_CLONES uint8_t* rans_compress_O1(const uint8_t* data, size_t n, size_t* outSize, size_t limit) {
    *outSize = 0;
    if (n < 4) return rans_compress_O0(data, n, outSize, limit);
    if (n > size_t(INT32_MAX)) return nullptr;
    const WorkBuffer work(bufferSize(n));
    uint8_t* out = work.data();
    if (!out) return nullptr;

    // Every byte but the last is the context of the next one, and context
    // 0 also counts the first byte of each of the four parts. A short input
    // counts its contexts first and clears only their rows; a long one
    // clears every row and sums the rows after counting, which costs less
    // than a pass over its bytes.
    O1Scratch& w = o1Scratch();
    uint32_t(*f)[256] = w.f;
    uint32_t total[256];
    const bool shortInput = n < kShortO1;
    int lo = 0, hi = 255;
    if (shortInput) {
        countBytes(data, n - 1, total);
        // The tables of a short input only span its byte values.
        lo = hi = data[n - 1];
        for (int c = 0; c < 256; ++c)
            if (total[c]) lo = std::min(lo, c), hi = std::max(hi, c);
        total[0] += 4;
        for (int c = 0; c < 256; ++c)
            if (total[c]) std::memset(f[c], 0, sizeof f[c]);
    } else {
        std::memset(f, 0, sizeof w.f);
    }
    // The pairs of the four parts are counted side by side, so that a run of
    // one pair does not wait on its own increments.
    const size_t part = n / 4;
    ++f[0][data[0]];
    for (size_t k = 1; k < 4; ++k) ++f[data[k * part - 1]][data[k * part]];
    {
        const uint8_t* q0 = data;
        const uint8_t* q1 = data + part;
        const uint8_t* q2 = data + 2 * part;
        const uint8_t* q3 = data + 3 * part;
        for (size_t i = 1; i < part; ++i) {
            ++f[q0[i - 1]][q0[i]];
            ++f[q1[i - 1]][q1[i]];
            ++f[q2[i - 1]][q2[i]];
            ++f[q3[i - 1]][q3[i]];
        }
    }
    for (size_t i = 4 * part; i < n; ++i) ++f[data[i - 1]][data[i]];
    // The first byte of every part is coded in context 0.
    for (int k = 1; k < 4; ++k) ++f[0][data[k * part]];
    if (!shortInput)
        for (int c = 0; c < 256; ++c) {
            uint32_t t = 0;
            for (int j = 0; j < 256; ++j) t += f[c][j];
            total[c] = t;
        }

    Sym(*syms)[256] = w.syms;
    uint8_t* tableEnd = putTablesO1(out + kHeader, f, total, syms, lo, hi);
    const Divisor* div = divisors();

    uint8_t* end = out + bufferSize(n);
    uint8_t* ptr = end;
    uint32_t x0 = kLow, x1 = kLow, x2 = kLow, x3 = kLow;
    // The bytes after the four parts continue part 3 and are decoded last.
    for (size_t i = n - 1; i >= 4 * part; --i) encodeSym(x3, ptr, syms[data[i - 1]][data[i]], div);
    // Every part's bytes from its end down to its second byte, in the
    // context of the byte before; then the first bytes, in context 0.
    const uint8_t* d0 = data;
    const uint8_t* d1 = data + part;
    const uint8_t* d2 = data + 2 * part;
    const uint8_t* d3 = data + 3 * part;
    const Budget budget(out, tableEnd, end, limit);
    for (size_t i = part; i > 1;) {
        for (const size_t stop = i > kBudgetStride / 4 + 1 ? i - kBudgetStride / 4 : 1; i-- > stop;) {
            encodeSym(x3, ptr, syms[d3[i - 1]][d3[i]], div);
            encodeSym(x2, ptr, syms[d2[i - 1]][d2[i]], div);
            encodeSym(x1, ptr, syms[d1[i - 1]][d1[i]], div);
            encodeSym(x0, ptr, syms[d0[i - 1]][d0[i]], div);
        }
        ++i;
        if (budget.spent(ptr)) return budget.giveUp(outSize);
    }
    encodeSym(x3, ptr, syms[0][d3[0]], div);
    encodeSym(x2, ptr, syms[0][d2[0]], div);
    encodeSym(x1, ptr, syms[0][d1[0]], div);
    encodeSym(x0, ptr, syms[0][d0[0]], div);
    const uint32_t x[4] = {x0, x1, x2, x3};
    return budget.done(finish(out, tableEnd, ptr, end, x, 1, n, outSize), outSize);
}

uint8_t* rans_uncompress_O0(const uint8_t* stream, size_t length, size_t* outSize) {
    const int64_t n = checkHeader(stream, length, 0);
    if (n < 0 || !plausibleLength(n, length)) return nullptr;
    Reader in{stream + kHeader, stream + length};
    Sym syms[256] = {};
    uint8_t slots[kScale];
    const int total = readTable(in, syms, slots, false, kScale - 1);
    uint32_t x[4];
    if (total < 0 || !readStates(in, x)) return nullptr;
    uint8_t* out = static_cast<uint8_t*>(malloc(size_t(n) ? size_t(n) : 1));
    if (!out) return nullptr;
    const uint32_t valid = uint32_t(total);
    // Per slot the frequency (low half) and the slot's distance from its
    // symbol's start (high half): a step needs one table word, looked up
    // beside the symbol, instead of the symbol first and its entry after.
    // Slots past the total stay 0 and are refused below.
    uint32_t step[kScale];
    for (uint32_t m = 0; m < valid; ++m) {
        const Sym& s = syms[slots[m]];
        step[m] = uint32_t(s.f) | (m - s.s) << 16;
    }
    std::memset(step + valid, 0, (kScale - valid) * sizeof step[0]);
    std::memset(slots + valid, 0, kScale - valid);
    const uint8_t* p = in.p;
    const uint8_t* end = in.end;
    const size_t q = size_t(n) & ~size_t(3);
    size_t i = 0;
    // While 8 bytes are left (a symbol renormalises with at most 2), the
    // four steps need no bounds checks.
    for (; i < q && end - p >= 8; i += 4) {
        uint32_t bad = 0;
        for (int k = 0; k < 4; ++k) {
            const uint32_t m = x[k] & (kScale - 1);
            bad |= uint32_t(m >= valid);
            out[i + k] = slots[m];
            const uint32_t e = step[m];
            uint32_t y = (e & 0xffff) * (x[k] >> kScaleBits) + (e >> 16);
            // At most two bytes, chosen without branches: whether a state
            // takes a byte is close to a coin toss.
            const uint32_t one = y < kLow;
            const uint32_t two = y < (kLow >> 8);
            const uint32_t b0 = p[0], b1 = p[1];
            const uint32_t y1 = (y << 8) | b0;
            const uint32_t y2 = (y1 << 8) | b1;
            y = two ? y2 : one ? y1 : y;
            p += one + two;
            x[k] = y;
        }
        if (bad) goto fail;
    }
    for (; i < q; i += 4) {
        for (int k = 0; k < 4; ++k) {
            const uint32_t m = x[k] & (kScale - 1);
            if (m >= valid) goto fail;
            const uint8_t c = slots[m];
            out[i + k] = c;
            if (!advance(x[k], syms[c], p, end)) goto fail;
        }
    }
    for (int k = 0; i < size_t(n); ++i, ++k) {
        const uint32_t m = x[k] & (kScale - 1);
        if (m >= valid) goto fail;
        const uint8_t c = slots[m];
        out[i] = c;
        if (!advance(x[k], syms[c], p, end)) goto fail;
    }
    *outSize = size_t(n);
    return out;
fail:
    free(out);
    return nullptr;
}

uint8_t* rans_uncompress_O1(const uint8_t* stream, size_t length, size_t* outSize) {
    const int64_t n = checkHeader(stream, length, 1);
    if (n < 0) return nullptr;
    Reader in{stream + kHeader, stream + length};
    Sym syms[256][256];
    uint32_t totals[256] = {};
    uint8_t* slots[256] = {};
    uint8_t* out = nullptr;
    bool wholeScale = false;  // some frequency is 4096: symbols may cost nothing
    uint32_t x[4];
    uint8_t last[4] = {0, 0, 0, 0};
    const uint8_t* p;
    const uint8_t* end;
    size_t part, i;
    int run = 0;
    int c = in.byte();
    do {
        if (!in.ok || slots[c]) goto fail;
        slots[c] = static_cast<uint8_t*>(malloc(kScale));
        if (!slots[c]) goto fail;
        std::memset(syms[c], 0, sizeof syms[c]);
        {
            const int total = readTable(in, syms[c], slots[c], true, kScale);
            if (total < 0) goto fail;
            totals[c] = uint32_t(total);
            // A frequency of 4096 is the context's only symbol.
            if (total > 0 && syms[c][slots[c][0]].f == kScale) wholeScale = true;
        }
        if (!run && in.p < in.end && *in.p == c + 1) {
            c = in.byte();
            run = in.byte();
        } else if (run) {
            --run;
            ++c;
            if (c > 255) goto fail;
        } else {
            c = in.byte();
        }
    } while (c != 0 && in.ok);
    if (!in.ok || !readStates(in, x)) goto fail;
    if (!wholeScale && !plausibleLength(n, length)) goto fail;
    out = static_cast<uint8_t*>(malloc(size_t(n) ? size_t(n) : 1));
    if (!out) goto fail;
    p = in.p;
    end = in.end;
    part = size_t(n) / 4;
    // Steps of state k in context `ctx`; a context without a table, or a
    // slot beyond its total, is damage.
    for (i = 0; i < part; ++i) {
        for (int k = 0; k < 4; ++k) {
            const uint8_t ctx = last[k];
            const uint32_t m = x[k] & (kScale - 1);
            if (!slots[ctx] || m >= totals[ctx]) goto fail;
            const uint8_t sym = slots[ctx][m];
            out[size_t(k) * part + i] = sym;
            if (!advance(x[k], syms[ctx][sym], p, end)) goto fail;
            last[k] = sym;
        }
    }
    for (i = 4 * part; i < size_t(n); ++i) {
        const uint8_t ctx = last[3];
        const uint32_t m = x[3] & (kScale - 1);
        if (!slots[ctx] || m >= totals[ctx]) goto fail;
        const uint8_t sym = slots[ctx][m];
        out[i] = sym;
        if (!advance(x[3], syms[ctx][sym], p, end)) goto fail;
        last[3] = sym;
    }
    for (uint8_t* s : slots) free(s);
    *outSize = size_t(n);
    return out;
fail:
    for (uint8_t* s : slots) free(s);
    free(out);
    return nullptr;
}
