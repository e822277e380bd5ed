/*
 * Aligns a haplotype to its reference between identical paddings and turns the result into a cigar
 * for the bare sequences. alignHaplotypeToRef builds its padded texts afresh for each call, while
 * alignHaplotypeToRefInWorkspace works in buffers that prepareAlignWorkspace must have laid out
 * for the same reference length. Both reject an alignment that starts late or is soft-clipped, and
 * both end in finishHaplotypeCigar. Workspace memory passes from one workspace to the next through
 * a spare block kept per thread.
 */
#include "algo/assembler/HaplotypeAlign.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

#include "algo/assembler/CigarOps.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/RunActivity.h"

using SMITHWATERMAN::ALIGN_PADDING;
using SMITHWATERMAN::DEFAULT_ALIGN_SCORES;

namespace {

// Half of the lowest int32_t, so penalties of up to 2^30 in total can be subtracted without
// wrapping.
constexpr int32_t kForwardMinusInfinity = -1073741824;
constexpr int32_t kBackwardMinusInfinity = -1000000000;

int32_t paddingLength() { return int32_t(ALIGN_PADDING.size()); }

bool hasSoftClip(const Cigar& cigar) {
    return std::any_of(cigar.begin(), cigar.end(), [](uint32_t e) { return Cigar::op(e) == kCigarSoftClip; });
}

// Steps 5 to 7 shared by both entry points: cut the padding off the
// haplotype side, make the cigar cover the reference, move indels left.
bool finishHaplotypeCigar(const char* ref, int32_t refLength, const char* hap, int32_t hapLength, Cigar& cigar) {
    const int32_t P = paddingLength();
    // In the padded text the haplotype's bases occupy indices P to P + hapLength - 1: with a
    // padding of 10 and 50 bases, 10 to 59.
    trimCigar(cigar, P, P + hapLength - 1);
    const int32_t span = cigar.getReferenceLength();
    // A cigar reaching past the reference has no placement on it.
    if (span > refLength) return false;
    // Reference bases left uncovered at the end become a deletion. With a reference of 100, 60M
    // becomes 60M40D and 55M5D becomes 55M45D. Adding to the packed element is enough, since the
    // shift leaves the operation in the low four bits alone.
    if (span < refLength) {
        const uint32_t shortfall = uint32_t(refLength - span);
        if (!cigar.empty() && Cigar::op(cigar.back()) == kCigarDel)
            cigar.back() += shortfall << 4;
        else
            cigar.push_back(shortfall << 4 | kCigarDel);
    }
    // Uses the bare sequences from index 0 on both sides, which fits the cigar now that the
    // padding is cut off.
    leftAlignCigarSequentially(cigar, ref, refLength, hap, hapLength, 0, 0, cigar, false);
    return true;
}

void checkLength(int32_t length) {
    // A negative length would turn into a huge size_t in the copies that follow.
    if (length < 0) throw std::invalid_argument("alignHaplotypeToRef: negative sequence length");
}

// The block the last workspace left on this thread, taken by the next one
// that grows: the assemblers come and go with the regions, and a fresh
// block of megabytes for each region was paid for in page faults. Blocks
// above kSpareLimit bytes are freed.
struct SpareBlock {
    SpareBlock() = default;
    // Copying is ruled out because two owners would free the same block.
    SpareBlock(const SpareBlock&) = delete;
    SpareBlock& operator=(const SpareBlock&) = delete;
    ~SpareBlock() { ::operator delete(block); }

    void* block = nullptr;
    uint32_t capacity = 0;
};
// One per thread, so it is used without a lock; its destructor frees the block when the thread
// ends.
thread_local SpareBlock spareBlock;
constexpr uint32_t kSpareLimit = uint32_t(64) << 20;

}  // namespace

AlignWorkspace::~AlignWorkspace() {
    // Of two blocks the larger is kept. The block goes to the thread that destroys the workspace,
    // whichever thread prepared it.
    if (block != nullptr && capacity <= kSpareLimit && capacity > spareBlock.capacity) {
        ::operator delete(spareBlock.block);
        spareBlock.block = block;
        spareBlock.capacity = capacity;
    } else {
        ::operator delete(block);
    }
}

// Counts the bytes of the layout in prepareAlignWorkspace and must change with it: 11 matrices of
// four-byte cells and one byte of marks make 45 per cell, three four-byte vectors make 12 per
// `longer`, and the two padded texts make R + H + 4P. For R = 100, H = 50 and a padding of 10,
// there are 121 * 71 = 8591 cells and 388237 bytes in all.
uint64_t alignWorkspaceNeed(int32_t R, int32_t H) {
    const uint64_t P = uint64_t(paddingLength());
    const uint64_t width = uint64_t(R) + 2 * P + 1, rows = uint64_t(H) + 2 * P + 1;
    // Past 2^32 cells nothing fits the 32-bit capacity: saturate rather
    // than let the products wrap.
    if (width > (uint64_t(1) << 32) / rows) return UINT64_MAX;
    const uint64_t cells = width * rows, longer = std::max(width, rows);
    return 12 * longer + uint64_t(R) + uint64_t(H) + 4 * P + 45 * cells;
}

// Only computes addresses and touches no memory. `alignment` must be a power of two for the mask
// to work, and `out` needs room for one pointer per length. From address 1000 with lengths 5 and 8
// and alignment 8, the parts start at 1000 and 1008 and the result is 16, gap included.
size_t partitionAlignBuffer(void* buffer, std::initializer_list<size_t> lengths, size_t alignment, void** out) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(buffer);
    uintptr_t at = base;
    for (size_t length : lengths) {
        at = (at + alignment - 1) & ~uintptr_t(alignment - 1);
        *out++ = reinterpret_cast<void*>(at);
        at += length;
    }
    return size_t(at - base);
}

// Must run before alignHaplotypeToRefInWorkspace, and again whenever the reference length changes
// or a longer haplotype is due. A block that is large enough is kept, but the layout and the
// borders are set anew each time, because the row width follows from R.
void prepareAlignWorkspace(AlignWorkspace& ws, int32_t R, int32_t H) {
    if (R < 0 || H < 0) throw std::invalid_argument("prepareAlignWorkspace: negative sequence length");
    const int32_t P = paddingLength();
    const uint64_t need = alignWorkspaceNeed(R, H);
    if (ws.capacity < need) {
        // Half as much again spares later regions of slightly larger size a new block. A saturated
        // need is left as it is, since adding to it would wrap.
        const uint64_t grown = need > UINT32_MAX ? need : need + need / 2;
        ::operator delete(ws.block);
        // Everything is emptied before the allocation below, which can throw; the workspace then
        // holds no pointer to freed memory and the aligner refuses it.
        ws.block = nullptr;
        ws.capacity = 0;
        ws.refLength = ws.maxHapLength = -1;
        std::fill(std::begin(ws.matrix), std::end(ws.matrix), nullptr);
        std::fill(std::begin(ws.vector), std::end(ws.vector), nullptr);
        ws.marks = nullptr;
        ws.refText = ws.hapText = nullptr;
        // The spare has to meet the bare need, not the enlarged size.
        if (spareBlock.capacity >= need) {
            ws.block = spareBlock.block;
            ws.capacity = spareBlock.capacity;
            spareBlock.block = nullptr;
            spareBlock.capacity = 0;
        } else {
            // The capacity field has 32 bits and could not record a larger block.
            if (grown > UINT32_MAX) throwOutOfMemory();
            ws.block = ::operator new(size_t(grown));
            ws.capacity = uint32_t(grown);
        }
    }
    // Within 32 bits from here on: the need fits the capacity.
    const size_t width = size_t(R) + 2 * size_t(P) + 1, rows = size_t(H) + 2 * size_t(P) + 1;
    const size_t cells = width * rows, longer = std::max(width, rows);
    const size_t m = cells * sizeof(int32_t), v = longer * sizeof(int32_t);
    void* parts[17];
    // Alignment 1 leaves no gaps, so the parts fill exactly the computed need. The four-byte parts
    // remain aligned because they come first and their sizes are multiples of four; marks and
    // texts follow.
    partitionAlignBuffer(
        ws.block,
        {m, m, m, v, m, m, m, m, m, m, m, m, v, v, cells, size_t(R) + 2 * size_t(P), size_t(H) + 2 * size_t(P)}, 1,
        parts);
    auto ints = [&](int k) { return static_cast<int32_t*>(parts[k]); };
    for (int k = 0; k < 3; ++k) ws.matrix[k] = ints(k);
    ws.vector[0] = ints(3);
    // Part 3 is a vector, so from here on the matrix number lags the part number by one.
    for (int k = 3; k < 11; ++k) ws.matrix[k] = ints(k + 1);
    ws.vector[1] = ints(12);
    ws.vector[2] = ints(13);
    ws.marks = static_cast<uint8_t*>(parts[14]);
    ws.refText = static_cast<char*>(parts[15]);
    ws.hapText = static_cast<char*>(parts[16]);
    ws.refLength = R;
    ws.maxHapLength = H;

    // Only border cells are written from here to the loop's end; the other matrix cells keep
    // whatever bytes the block held. Which matrix gets which border depends on the roles handed
    // out in alignHaplotypeToRefInWorkspace.
    std::fill_n(ws.matrix[1], width, kForwardMinusInfinity);
    std::fill_n(ws.matrix[7], width, kBackwardMinusInfinity);
    std::fill_n(ws.matrix[7] + width, width, 0);
    for (int i : {0, 5, 6, 9}) std::fill_n(ws.matrix[i], width, 0);
    for (size_t row = 1; row < rows; ++row) {
        ws.matrix[0][row * width] = 0;
        ws.matrix[5][row * width] = 0;
    }
    std::memset(ws.marks, 0, cells);
}

bool alignHaplotypeToRef(const char* ref, int32_t refLength, const char* hap, int32_t hapLength, Cigar& cigar) {
    checkLength(refLength);
    checkLength(hapLength);
    cigar.clear();
    const std::string paddedRef = ALIGN_PADDING + std::string(ref, size_t(refLength)) + ALIGN_PADDING;
    const std::string paddedHap = ALIGN_PADDING + std::string(hap, size_t(hapLength)) + ALIGN_PADDING;
    const int32_t R = int32_t(paddedRef.size()), Q = int32_t(paddedHap.size());

    SMITHWATERMAN::AlignResult result;
    result.cigar = &cigar;
    SMITHWATERMAN::SWPairwiseAlignmentPrefix prefix(SMITHWATERMAN::SOFTCLIP, true, true, true, false, true);
    prefix.align(&result, paddedRef.data(), R, paddedHap.data(), Q, &DEFAULT_ALIGN_SCORES, nullptr, 0);
    // An offset above zero means the padded haplotype does not begin at the start of the padded
    // reference. After a false return the cigar may still hold the rejected alignment.
    if (result.offset > 0 || hasSoftClip(cigar)) return false;
    // Four or more elements cause a second run with the plain aligner, whose result replaces the
    // first for good, even when it is then rejected. 20M1I30M has three and stands; 20M1I5M2D30M
    // has five and is redone.
    if (cigar.size() >= 4) {
        cigar.clear();
        SMITHWATERMAN::AlignResult retry;
        retry.cigar = &cigar;
        SMITHWATERMAN::SWPairwiseAlignment plain(false, SMITHWATERMAN::SOFTCLIP);
        plain.align(&retry, paddedRef.data(), R, paddedHap.data(), Q, &DEFAULT_ALIGN_SCORES, nullptr, 0);
        if (retry.offset > 0 || hasSoftClip(cigar)) return false;
    }
    return finishHaplotypeCigar(ref, refLength, hap, hapLength, cigar);
}

bool alignHaplotypeToRefInWorkspace(const char* ref, int32_t refLength, const char* hap, int32_t hapLength, int32_t b,
                                    int32_t c, int32_t d, int32_t e, int32_t maxHapLength, Cigar& cigar,
                                    AlignWorkspace& ws) {
    checkLength(refLength);
    checkLength(hapLength);
    cigar.clear();
    // An empty haplotype is one deletion across the reference. This is settled before the
    // workspace check, so no prepared workspace is needed for it.
    if (hapLength == 0) {
        if (refLength > 0) cigar.push_back(uint32_t(refLength) << 4 | kCigarDel);
        return true;
    }
    // The reference length must match exactly because it sets the row width, while a haplotype may
    // be shorter than the prepared maximum.
    if (!ws.block || ws.refLength != refLength || hapLength > maxHapLength || maxHapLength > ws.maxHapLength)
        throw std::invalid_argument("alignHaplotypeToRefInWorkspace: workspace not prepared for this region");

    const int32_t P = paddingLength();
    const int32_t R = refLength + 2 * P, Q = hapLength + 2 * P;
    // The texts carry no NUL. A shorter haplotype leaves old bytes behind its padding, which is
    // why Q is passed along.
    std::memcpy(ws.refText, ALIGN_PADDING.data(), size_t(P));
    std::memcpy(ws.refText + P, ref, size_t(refLength));
    std::memcpy(ws.refText + P + refLength, ALIGN_PADDING.data(), size_t(P));
    std::memcpy(ws.hapText, ALIGN_PADDING.data(), size_t(P));
    std::memcpy(ws.hapText + P, hap, size_t(hapLength));
    std::memcpy(ws.hapText + P + hapLength, ALIGN_PADDING.data(), size_t(P));

    SMITHWATERMAN::IncrementalAlignResult result;
    result.cigar = &cigar;
    {
        SMITHWATERMAN::SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
        // The three groups use each of the 11 matrices once. Nothing is cleared here, so the
        // aligner receives the matrices as the previous call left them.
        const SMITHWATERMAN::IncrementalForward forward{ws.matrix[0], ws.matrix[3], ws.matrix[1], ws.matrix[4]};
        const SMITHWATERMAN::IncrementalBackward backward{ws.matrix[5], ws.matrix[6], ws.matrix[7], ws.matrix[8],
                                                          ws.matrix[9]};
        const SMITHWATERMAN::IncrementalJoin join{ws.matrix[2], ws.matrix[10], ws.vector[0], ws.vector[1], ws.marks};
        aligner.alignIncremental(&result, ws.refText, R, ws.hapText, Q, &DEFAULT_ALIGN_SCORES, forward, b, c, d, e,
                                 backward, join);
    }
    if (result.offset > 0 || hasSoftClip(cigar)) return false;
    return finishHaplotypeCigar(ref, refLength, hap, hapLength, cigar);
}
