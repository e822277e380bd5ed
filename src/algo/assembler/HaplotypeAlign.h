#pragma once
// Haplotype-to-reference alignment: the cigar of an assembled haplotype
// against the reference haplotype of its region. Both texts are padded with
// ALIGN_PADDING at both ends; an alignment is accepted only when the padded
// haplotype starts at the first position of the padded reference and no
// base is soft-clipped. An accepted cigar covers exactly the reference
// (a shortfall at the end becomes a D), holds every haplotype base, and is
// left-aligned. A cigar whose reference length would exceed the reference
// is rejected.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "algo/assembler/Cigar.h"

// One block per assembler and region in which the haplotypes of the region
// are aligned one after another without allocating (alignIncremental).
// prepareAlignWorkspace grows and carves it; the destructor leaves it to
// the next workspace on the same thread (up to 64 MB) or frees it.
// For a reference of R bases, a longest haplotype of H bases and P the
// padding length, every matrix has H + 2P + 1 rows of W = R + 2P + 1
// entries. In block order: matrices 1 to 3, vector 1, matrices 4 to 10,
// matrix 11, vectors 2 and 3 (int32, vectors of max(W, H + 2P + 1)
// entries), the reached marks (one byte per cell), the padded reference
// text (R + 2P) and the padded haplotype text (H + 2P). Matrices 1, 4, 2, 5
// are the forward half of alignIncremental, 6 to 10 its backward half, 3
// and 11 with vectors 1 and 2 and the marks its join; vector 3 is spare.
struct AlignWorkspace {
    AlignWorkspace() = default;
    AlignWorkspace(const AlignWorkspace&) = delete;
    AlignWorkspace& operator=(const AlignWorkspace&) = delete;
    ~AlignWorkspace();

    uint32_t capacity = 0;  // bytes of `block`
    void* block = nullptr;  // 8-byte aligned (operator new)

    // Carved by prepareAlignWorkspace; matrix[0] is matrix 1 and so on.
    int32_t* matrix[11] = {};
    int32_t* vector[3] = {};
    uint8_t* marks = nullptr;
    char* refText = nullptr;
    char* hapText = nullptr;
    // What the carving was made for.
    int32_t refLength = -1;
    int32_t maxHapLength = -1;
};

// Bytes the workspace needs: 12 * longer + R + H + 4P + 45 * cells.
uint64_t alignWorkspaceNeed(int32_t R, int32_t H);

// Grows the block when it is smaller than the need (to 1.5 times the need,
// or to the block a destroyed workspace left on this thread when that one
// is large enough; the old block is freed first, the contents are not
// kept), carves it and
// sets the values the incremental aligner starts from: row 0 of matrix 2
// to -2^30, row 0 of matrix 8 to -10^9 and its row 1 to 0, row 0 of
// matrices 1, 6, 7 and 10 to 0, column 0 of matrices 1 and 6 to 0, the
// marks to 0. Throws std::bad_alloc when the allocation fails or the grown
// capacity does not fit 32 bits (the workspace is then empty), and
// std::invalid_argument for a negative length.
void prepareAlignWorkspace(AlignWorkspace& workspace, int32_t R, int32_t H);

// Carves `buffer` into consecutive arrays of the given byte lengths, each
// start rounded up to `alignment` (a power of two); the starts go to `out`,
// one per length. Returns the bytes used from `buffer`.
size_t partitionAlignBuffer(void* buffer, std::initializer_list<size_t> lengths, size_t alignment, void** out);

// Aligns one haplotype with the prefix aligner (SOFTCLIP, alternative-path
// middles, shortened prefix, no fallback); a result of four or more
// elements is redone with the plain aligner. Returns false when the
// haplotype is rejected; the cigar must then not be used.
bool alignHaplotypeToRef(const char* ref, int32_t refLength, const char* hap, int32_t hapLength, Cigar& cigar);

// Aligns one of the sorted haplotypes of a region in the prepared workspace
// with SWPairwiseAlignment::alignIncremental. The resume values b, c, d, e
// are those of alignIncremental, in rows of the padded haplotype: derived
// from the padded texts this haplotype shares with the previous one (b, d)
// and with the next one (e, c), and limited to the rows the previous call
// left valid. An empty haplotype gets one D over the whole reference.
// Throws std::invalid_argument when the workspace was not prepared for this
// reference length or for a haplotype this long.
bool alignHaplotypeToRefInWorkspace(const char* ref, int32_t refLength, const char* hap, int32_t hapLength, int32_t b,
                                    int32_t c, int32_t d, int32_t e, int32_t maxHapLength, Cigar& cigar,
                                    AlignWorkspace& workspace);
