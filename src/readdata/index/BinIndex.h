#pragma once
// The binning scheme that the .bai and .tbi indexes share, written once for
// both. Positions below 2^29 fall into 37449 bins on six levels: bin 0 holds
// the whole range, then 8, 64, 512, 4096 and 32768 bins of 2^26 down to
// 2^14 positions; a record goes to the smallest bin that holds all of it.
// Each bin keeps the chunks of file offsets [begin, end) where its records
// lie. Beside the bins, a linear index keeps per window of 2^14 positions
// the smallest offset of a record overlapping it, so that a query can skip
// the chunks that end before it.
//
// The functions take any chunk type with `first` and `second` (begin and
// end offsets, ordered by `<`) and any ordered map from bin to a chunk list,
// so each index keeps the types its file format and callers want.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bin_index {

// The binned positions end here.
inline constexpr uint32_t kMaxPosition = 1u << 29;
// Linear index windows are 2^14 positions wide, the width of the finest bins.
inline constexpr int kWindowShift = 14;
// The bin past the scheme that both file formats may carry per contig: two
// pairs holding the contig's offset range and its mapped and unmapped record
// counts, no chunks.
inline constexpr uint32_t kPseudoBin = 37450;

// The first bin of the level whose bins span 2^shift positions (29, 26,
// ..., 14): 0, 1, 9, 73, 585, 4681.
constexpr uint32_t firstBinOf(int shift) { return ((1u << (29 - shift)) - 1) / 7; }

// The bin one level up that holds `bin` (not bin 0).
constexpr uint32_t parentOf(uint32_t bin) { return (bin - 1) >> 3; }

// The smallest bin that holds [beg, end), end > beg. Signed, so that a
// record without a place (beg -1, end 0) lands in bin 4680 as BAM writers
// put it; a range reaching 2^29 or past it gets bin 0 or a bin past 37448.
constexpr int binOf(int64_t beg, int64_t end) {
    --end;
    for (int shift = kWindowShift; shift < 29; shift += 3)
        if (beg >> shift == end >> shift) return int(int64_t(firstBinOf(shift)) + (beg >> shift));
    return 0;
}

// The linear index window of a position.
constexpr uint32_t windowOf(uint32_t pos) { return pos >> kWindowShift; }

// Calls visit(first, last) for each level with the bins [first, last] that
// may hold records overlapping [beg, end), coarsest level first: bin 0 for
// any non-empty range, and the finer bins up to position 2^29 - 1 (a range
// past it overlaps bin 0 only).
template <typename Visit>
void forEachBinOverlapping(uint32_t beg, uint32_t end, Visit&& visit) {
    if (beg >= end) return;
    visit(0u, 0u);
    const uint32_t last = std::min(end, kMaxPosition) - 1;
    for (int shift = 26; shift >= kWindowShift; shift -= 3)
        if (beg >> shift <= last >> shift)
            visit(firstBinOf(shift) + (beg >> shift), firstBinOf(shift) + (last >> shift));
}

// Appends to `out` the chunks for which keep(chunk) holds of the bins of
// `bins` (an ordered map from bin to a chunk list) that may hold records
// overlapping [beg, end).
template <typename BinMap, typename Chunk, typename Keep>
void collectChunks(const BinMap& bins, uint32_t beg, uint32_t end, Keep&& keep, std::vector<Chunk>* out) {
    using Bin = typename BinMap::key_type;
    forEachBinOverlapping(beg, end, [&](uint32_t first, uint32_t last) {
        for (auto it = bins.lower_bound(Bin(first)), stop = bins.upper_bound(Bin(last)); it != stop; ++it)
            for (const Chunk& c : it->second)
                if (keep(c)) out->push_back(c);
    });
}

// Merges the sorted chunks from `from` on in place: a chunk that ends
// within the last one kept is dropped, and one that begins where the last
// one kept ends, or before, joins it. With `shift` 16 (BGZF virtual
// offsets) chunks join when the compressed block that one begins in is the
// one the other ends in; with 0, when they overlap or touch.
template <typename Chunk>
void mergeSortedChunks(std::vector<Chunk>& chunks, size_t from, unsigned shift) {
    if (chunks.size() <= from) return;
    size_t kept = from;
    for (size_t i = from + 1; i < chunks.size(); ++i) {
        Chunk& k = chunks[kept];
        const Chunk& c = chunks[i];
        if (c.second <= k.second) continue;
        if (c.first >> shift <= k.second >> shift)
            k.second = c.second;
        else
            chunks[++kept] = c;
    }
    chunks.resize(kept + 1);
}

// Sorts the chunks from `from` on and merges them as mergeSortedChunks does.
template <typename Chunk>
void sortAndMergeChunks(std::vector<Chunk>& chunks, size_t from, unsigned shift) {
    std::sort(chunks.begin() + std::ptrdiff_t(from), chunks.end());
    mergeSortedChunks(chunks, from, shift);
}

}  // namespace bin_index
