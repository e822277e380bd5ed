/*
 * Turns base text into 2-bit words and back, and hands out the zeroed memory those words live in.
 * packPoint takes words from a SeqPool and the two pack helpers OR codes into them, so they depend
 * on the words being zero beforehand. Reading goes the other way: decodeRange yields letters in
 * packed order, and the point-level text functions flip the result back for side 'R'.
 * reverseComplementPacked and packedKmer stay in the packed form without a detour through text.
 * Points keep raw pointers into the pool, so they must not be read after release.
 */
#include "algo/sv/PackedSeq.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/Printer.h"

namespace {

constexpr char kLetters[] = "ACGT";

// -1 for anything that is not one of the four bases.
constexpr std::array<int8_t, 256> kPackedCodes = [] {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    t['A'] = 0;
    t['C'] = 1;
    t['G'] = 2;
    t['T'] = 3;
    return t;
}();

std::array<uint16_t, 65536> buildReverseComplementTable() {
    std::array<uint16_t, 65536> t{};
    for (unsigned w = 0; w < 65536; ++w) {
        unsigned r = 0;
        // Base 7 - j of w lands in slot j, and 3 - code is the complement because the codes of A
        // and T, and of C and G, add up to 3. For w = 1 (C, then seven As) the result is 0xBFFF:
        // seven Ts, then a G in the top slot.
        for (unsigned j = 0; j < 8; ++j) r |= (3u - ((w >> (2 * (7 - j))) & 3u)) << (2 * j);
        t[w] = static_cast<uint16_t>(r);
    }
    return t;
}

// Any other base is reported and stored as A (code 0) on either strand.
int codeOf(char c) {
    int v = kPackedCodes[static_cast<unsigned char>(c)];
    if (v < 0) printMessage("Invalid base %c\n", c);
    return v;
}

// Writes the bases from base index `at` on; the words are zeroed already.
void packForward(BASE_BIN_TYPE* words, size_t at, std::string_view text) {
    for (char c : text) {
        int v = codeOf(c);
        // Codes 0 and -1 both leave the slot at zero, which reads as A. The cast comes before the
        // shift because the shift can reach 62 bits.
        if (v > 0) words[at / BASE_PER_DATA] |= BASE_BIN_TYPE(v) << (2 * (at % BASE_PER_DATA));
        ++at;
    }
}

void packReverseComplement(BASE_BIN_TYPE* words, size_t at, std::string_view text) {
    for (size_t i = text.size(); i-- > 0;) {
        int v = codeOf(text[i]);
        // Unlike the forward case, A must be written here, as its complement is 3. A rejected base
        // has to be skipped: 3 - (-1) is 4, which would set a bit in the next slot.
        if (v >= 0) words[at / BASE_PER_DATA] |= BASE_BIN_TYPE(3 - v) << (2 * (at % BASE_PER_DATA));
        ++at;
    }
}

// 0 for anything but A, C, G, T and N.
char complementOf(char c) {
    switch (c) {
        case 'A':
            return 'T';
        case 'C':
            return 'G';
        case 'G':
            return 'C';
        case 'T':
            return 'A';
        case 'N':
            return 'N';
        default:
            return 0;
    }
}

unsigned codeAt(const BASE_BIN_TYPE* seq, size_t i) {
    return static_cast<unsigned>(seq[i / BASE_PER_DATA] >> (2 * (i % BASE_PER_DATA))) & 3u;
}

// Bases [from, from + n) of a point, forward-strand text for either side.
std::string pointText(const PointMtStruct& p, size_t from, size_t n) {
    std::string s;
    decodeRange(p.bases, from / BASE_PER_DATA, from % BASE_PER_DATA, n, s);
    if (p.side == 'R') return reverseComplement(s);
    return s;
}

}  // namespace

BASE_BIN_TYPE* SeqPool::take(size_t n) {
    BASE_BIN_TYPE* words;
    // The comparison is strict: with 8-word blocks and 5 words used, a request for 2 fits but one
    // for 3 opens a new block. After an oversized request used_ is at least blockWords_, so that
    // block takes no more.
    if (!blocks_.empty() && used_ + n < blockWords_) {
        words = blocks_.back().get() + kPackedPad + used_;
        used_ += n;
    } else {
        size_t size = std::max(n, blockWords_);
        // Zeroed, guards included.
        blocks_.push_back(std::make_unique<BASE_BIN_TYPE[]>(size + 2 * kPackedPad));
        words = blocks_.back().get() + kPackedPad;
        used_ = n;
    }
    std::fill(words, words + n, BASE_BIN_TYPE(0));
    return words;
}

void SeqPool::release() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    // Back to the constructor's state; the next take opens a block because blocks_ is empty.
    used_ = blockWords_;
}

void packPoint(PointMtStruct& p, std::string_view clip, std::string_view anchor, SeqPool& pool) {
    // The lengths are 16-bit; a longer text would be packed past the words
    // taken for its truncated length.
    if (clip.size() > kMaxPackedPart || anchor.size() > kMaxPackedPart)
        throw std::runtime_error(errorMessage("Somrearr: the clip point at %u has a %s of %zu bases, more than %zu\n",
                                              p.pos, clip.size() > kMaxPackedPart ? "clip" : "anchor",
                                              std::max(clip.size(), anchor.size()), kMaxPackedPart));
    p.clipLen = static_cast<uint16_t>(clip.size());
    p.anchorLen = static_cast<uint16_t>(anchor.size());
    size_t total = clip.size() + anchor.size();
    // Rounds up to whole words, so 33 bases take 2.
    p.bases = pool.take((total + BASE_PER_DATA - 1) / BASE_PER_DATA);
    if (p.side == 'L') {
        packForward(p.bases, 0, clip);
        // The anchor may begin inside the clip's last word, which works because packing ORs into
        // words instead of assigning them.
        packForward(p.bases, clip.size(), anchor);
    } else {
        // Each part is reversed on its own so that the clip stays first. Anchor AC followed by
        // clip GG packs as CC then GT, which equals the reverse complement of the whole read part
        // ACGG.
        packReverseComplement(p.bases, 0, clip);
        packReverseComplement(p.bases, clip.size(), anchor);
    }
}

void packPointParts(PointMtStruct& p, std::string_view left, std::string_view right, SeqPool& pool) {
    if (p.side == 'L')
        packPoint(p, left, right, pool);
    else
        packPoint(p, right, left, pool);
}

std::string clipText(const PointMtStruct& p) { return pointText(p, 0, p.clipLen); }

std::string anchorText(const PointMtStruct& p) { return pointText(p, p.clipLen, p.anchorLen); }

std::string readText(const PointMtStruct& p) { return pointText(p, 0, p.length()); }

SplitTexts readTextsWithSplits(const PointMtStruct& p) {
    SplitTexts t;
    t.text = readText(p);
    // The split counts the bases left of the breakpoint: with clipLen 30 and anchorLen 70 it is 30
    // for 'L' and 70 for 'R', and reverseSplit is the other one.
    t.split = p.side == 'L' ? p.clipLen : p.anchorLen;
    t.reverse = reverseComplement(t.text);
    t.reverseSplit = static_cast<unsigned>(t.text.size()) - t.split;
    return t;
}

char baseAt(const PointMtStruct& p, uint16_t i) {
    unsigned c = codeAt(p.bases, i);
    return kLetters[p.side == 'L' ? c : 3u - c];
}

void decodeRange(const BASE_BIN_TYPE* seq, size_t word, unsigned slot, size_t count, std::string& out) {
    out.resize(count);
    size_t at = word * BASE_PER_DATA + slot;
    for (size_t i = 0; i < count; ++i) out[i] = kLetters[codeAt(seq, at + i)];
}

std::string decodeRange(const BASE_BIN_TYPE* seq, size_t word, unsigned slot, size_t count) {
    std::string s;
    decodeRange(seq, word, slot, count, s);
    return s;
}

void extractTwoTexts(const BASE_BIN_TYPE* seq, size_t e, int from, int limit, int matchStart, int matchSpan, bool flag1,
                     bool flag2, std::string& out1, std::string& out2) {
    out1.clear();
    out2.clear();
    // Bases left between from and the end of the match, summed in 64 bits so that large ints
    // cannot overflow. With matchStart 50, matchSpan 40 and from 60 it is 30, and a limit of 10
    // then cuts n to 10.
    long long rest = static_cast<long long>(matchStart) + matchSpan - from;
    if (limit <= 0 || rest <= 0) return;
    size_t n = static_cast<size_t>(std::min<long long>(limit, rest));
    size_t at = e + static_cast<size_t>(from);
    decodeRange(seq, at / BASE_PER_DATA, at % BASE_PER_DATA, n, out1);
    out2 = out1;
    if (flag1) out1 = reverseComplement(out1);
    if (flag2) out2 = reverseComplement(out2);
}

std::string reverseComplement(std::string_view text) {
    std::string r(text.rbegin(), text.rend());
    for (char& c : r) {
        char o = complementOf(c);
        if (o == 0)
            printMessage("unrecognized base %c\n", c);
        else
            c = o;
    }
    return r;
}

char complementBase(char c) {
    char o = complementOf(c);
    if (o != 0) return o;
    printMessage("unrecognized base %c\n", c);
    return 'N';
}

const uint16_t* reverseComplementTable() {
    // Built on the first call; C++ makes the initialization of a local static happen once even
    // when threads race to it.
    static const std::array<uint16_t, 65536> table = buildReverseComplementTable();
    return table.data();
}

unsigned reverseComplementPacked(const PointMtStruct& p, PackedWords& out) {
    const uint16_t* table = reverseComplementTable();
    size_t words = (p.length() + BASE_PER_DATA - 1) / BASE_PER_DATA;
    out.resize(words);
    for (size_t w = 0; w < words; ++w) {
        BASE_BIN_TYPE in = p.bases[w], r = 0;
        // The table reverses bases within 16 bits, so the four quarters must also swap places, and
        // the next line swaps the words. Zero slots after the last base come out as Ts in front:
        // 40 bases fill 2 words and leave 24 filler slots.
        for (unsigned q = 0; q < 4; ++q) r |= BASE_BIN_TYPE(table[(in >> (16 * q)) & 0xFFFF]) << (16 * (3 - q));
        out[words - 1 - w] = r;
    }
    return static_cast<unsigned>(words * BASE_PER_DATA - p.length());
}

uint64_t packedKmer(const BASE_BIN_TYPE* seq, size_t i, unsigned k) {
    if (k == 0) return 0;
    size_t w = i / BASE_PER_DATA;
    unsigned slot = i % BASE_PER_DATA;
    uint64_t v = seq[w] >> (2 * slot);
    // The slot test keeps the shift below 64 bits, and the second test avoids reading a word the
    // k-mer does not reach. For i = 30 and k = 4, two bases come from each word.
    if (slot != 0 && slot + k > BASE_PER_DATA) v |= seq[w + 1] << (2 * (BASE_PER_DATA - slot));
    // With k = 32 the mask would need an undefined 64-bit shift, so the whole word is returned.
    return k >= BASE_PER_DATA ? v : v & ((uint64_t(1) << (2 * k)) - 1);
}
