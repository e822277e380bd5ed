#pragma once
// Clip points of the structural-variant resolution pass with their bases
// packed 2 bits a base (A 0, C 1, G 2, T 3; base i in word i / 32 at bit
// 2 * (i % 32), so a word's first base is in its lowest bits), the
// append-only pool that holds them, and the conversions between packed
// bases and text.
//
// A point's packed sequence always holds the clip first and the anchor after
// it, so that base index clipLen is the breakpoint: side 'L' packs clip +
// anchor as they read on the forward strand, side 'R' packs
// reverse-complement(clip) + reverse-complement(anchor).
//
// Packing and the pool belong to the resolution pass's own thread; later
// parallel stages only read packed bases.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using BASE_BIN_TYPE = uint64_t;
inline constexpr unsigned BASE_PER_DATA = 32;

struct PointMtStruct {
    BASE_BIN_TYPE* bases = nullptr;  // inside the pool, not owned
    uint16_t anchorLen = 0;
    uint16_t clipLen = 0;
    uint64_t kmers[3] = {0, 0, 0};  // packed k-mers; the first is the seed
    uint32_t pos = 0;               // breakpoint, 1-based
    int32_t end = 0;
    char side = 'L';  // 'L': the clip lies left of the anchor
    char active = 1;  // 0 once the point went into an output record
    // 32-bit: a whole genome merges more than 32,767 groups, and a 16-bit
    // index would wrap onto another group's flag (the record keeps its size).
    int32_t group = -1;
    // Start of kmers[0] in the packed sequence, -1 when the point has no
    // seed. 32-bit: a clip may be longer than 32,767 bases (the record keeps
    // its size).
    int32_t seedOffset = 0;
    uint32_t support = 0;
    uint32_t mapqSum = 0;
    uint32_t depth = 0;

    unsigned length() const { return unsigned(clipLen) + anchorLen; }
};
static_assert(sizeof(PointMtStruct) == 72, "a genome holds millions of clip points");

// The run counters compare whole windows of words and may read up to this
// many words past either end of the bases they are asked about; every
// packed array they are given (the pool's blocks, PackedWords) is readable
// that far around its own words. What those words hold never changes a
// result.
inline constexpr size_t kPackedPad = 4;

// Blocks of words that never move and are freed only all together, so that
// points may keep pointers into them for the whole pass. Each block has
// kPackedPad zeroed words before and after the words it hands out.
class SeqPool {
public:
    // 131,072 words (1 MiB) is the resolution pass's block size.
    explicit SeqPool(size_t blockWords = 131072) : blockWords_(blockWords), used_(blockWords) {}

    // n zeroed words. A request that would fill the last block exactly, or
    // overflow it, opens a new block of max(n, block size) words.
    BASE_BIN_TYPE* take(size_t n);
    void release();

    size_t blockCount() const { return blocks_.size(); }
    size_t usedInLast() const { return used_; }

private:
    std::vector<std::unique_ptr<BASE_BIN_TYPE[]>> blocks_;
    size_t blockWords_;
    size_t used_;
};

// The longest clip or anchor a point can hold (its lengths are 16-bit).
inline constexpr size_t kMaxPackedPart = 65535;

// Packs clip and anchor into words taken from the pool, in the point's
// orientation, and sets clipLen, anchorLen and bases. A base other than A,
// C, G, T is reported ("Invalid base ") and stored as A. Throws
// std::runtime_error, naming the point's position, when either text is
// longer than kMaxPackedPart.
void packPoint(PointMtStruct& p, std::string_view clip, std::string_view anchor, SeqPool& pool);
// The same from the texts left and right of the breakpoint in forward-strand
// order: for side 'L' the left part is the clip, for side 'R' the right part.
void packPointParts(PointMtStruct& p, std::string_view left, std::string_view right, SeqPool& pool);

// Forward-strand texts of a packed point: the clip, the anchor, and the read
// part (clip + anchor for 'L', anchor + clip for 'R').
std::string clipText(const PointMtStruct& p);
std::string anchorText(const PointMtStruct& p);
std::string readText(const PointMtStruct& p);

// The read part with its split point (clipLen for 'L', anchorLen for 'R')
// and its reverse complement with split (length - split).
struct SplitTexts {
    std::string text;
    unsigned split = 0;
    std::string reverse;
    unsigned reverseSplit = 0;
};
SplitTexts readTextsWithSplits(const PointMtStruct& p);

// Base i of the packed sequence as a letter; complemented for side 'R'.
char baseAt(const PointMtStruct& p, uint16_t i);

// count bases starting at (word, slot) of a packed array.
std::string decodeRange(const BASE_BIN_TYPE* seq, size_t word, unsigned slot, size_t count);
void decodeRange(const BASE_BIN_TYPE* seq, size_t word, unsigned slot, size_t count, std::string& out);

// The min(limit, matchStart + matchSpan - from) bases from base index e +
// from, decoded into both outputs (each reverse-complemented when its flag
// is set); both stay empty unless limit and matchStart + matchSpan - from
// are positive.
void extractTwoTexts(const BASE_BIN_TYPE* seq, size_t e, int from, int limit, int matchStart, int matchSpan, bool flag1,
                     bool flag2, std::string& out1, std::string& out2);

// A->T, C->G, G->C, T->A, N->N; anything else is reported ("unrecognized
// base ") and copied unchanged.
std::string reverseComplement(std::string_view text);
// The complement letter; anything other than ACGTN is reported and gives 'N'.
char complementBase(char c);

// A growable packed array with kPackedPad zeroed words on either side of
// its own, for sequences the run counters read that do not live in a pool.
class PackedWords {
public:
    PackedWords() = default;
    explicit PackedWords(size_t n) { resize(n); }
    // n zeroed words; a buffer that is reused allocates only when it grows.
    void resize(size_t n) { words_.assign(n + 2 * kPackedPad, 0); }
    // Room for n words, so that later resizes up to n allocate nothing.
    void reserve(size_t n) { words_.reserve(n + 2 * kPackedPad); }
    size_t capacity() const { return words_.capacity() < 2 * kPackedPad ? 0 : words_.capacity() - 2 * kPackedPad; }
    size_t size() const { return words_.empty() ? 0 : words_.size() - 2 * kPackedPad; }
    BASE_BIN_TYPE* data() { return words_.data() + kPackedPad; }
    const BASE_BIN_TYPE* data() const { return words_.data() + kPackedPad; }
    BASE_BIN_TYPE& operator[](size_t i) { return data()[i]; }
    BASE_BIN_TYPE operator[](size_t i) const { return data()[i]; }

private:
    std::vector<BASE_BIN_TYPE> words_;
};

// Entry w: the reverse complement of the eight bases packed in w.
const uint16_t* reverseComplementTable();

// The reverse complement of a point's packed sequence in whole words: with L
// its length and W = ceil(L / 32), the last L base slots of the W words hold
// the reverse complement and the first W * 32 - L (returned) are filler, so
// that the junction lies at base filler + anchorLen. Eight bases a step
// through the table above.
unsigned reverseComplementPacked(const PointMtStruct& p, PackedWords& out);

// Packed value of the k bases (k <= 32) from base index i.
uint64_t packedKmer(const BASE_BIN_TYPE* seq, size_t i, unsigned k);
