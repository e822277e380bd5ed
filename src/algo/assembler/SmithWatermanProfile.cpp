// The vector fill of read realignment: four 32-bit columns per step with
// SSE2, which every x86-64 processor has. The vertical gap and the diagonal
// of a row need only the row above, so they run four columns at a time with
// compare-and-select; the horizontal gap depends on the cell to the left and
// runs as a second, sequential pass over the row.
#include <emmintrin.h>

#include <cstdint>
#include <stdexcept>

#include "algo/assembler/SmithWatermanFill.h"

namespace SMITHWATERMAN {

namespace {

// Row of the profile per reference letter: A, C, G, T, N.
int32_t profileRowOf(char letter) {
    switch (letter) {
        case 'A':
            return 0;
        case 'C':
            return 1;
        case 'G':
            return 2;
        case 'T':
            return 3;
        default:
            return 4;
    }
}

int32_t rowWidth(int32_t Q) { return (Q + 1 + 3) & ~3; }

// Signed 32-bit maximum by compare-and-select (SSE2 has no pmaxsd).
inline __m128i max32(__m128i a, __m128i b) {
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

}  // namespace

char profileReferenceLetter(char base) {
    switch (base) {
        case 'A':
        case 'C':
        case 'G':
        case 'T':
            return base;
        default:
            return 'N';
    }
}

size_t profileBlockEntries(int32_t R, int32_t Q) { return (3 * (size_t(R) + 1) + 5) * size_t(rowWidth(Q)) + 4; }

ProfileLayout layoutProfileBlock(int32_t* block, int32_t R, int32_t Q) {
    ProfileLayout layout;
    layout.width = rowWidth(Q);
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    int32_t* base = block + ((16 - address % 16) % 16) / sizeof(int32_t);
    const ptrdiff_t matrix = (ptrdiff_t(R) + 1) * layout.width;
    layout.H = base;
    layout.E = base + matrix;
    layout.F = base + 2 * matrix;
    layout.profile = base + 3 * matrix;
    return layout;
}

void fillProfile(const char* reference, int32_t R, const char* query, int32_t Q, const AlignScores& scores,
                 OverhandStrategy strategy, const ProfileLayout& block) {
    if (R <= 0) throw std::runtime_error("strlen(reference) == 0");
    if (Q <= 0) throw std::runtime_error("strlen(alternate) == 0");
    const int32_t W = block.width;
    const int32_t gapOpen = scores.gapOpen, gapExtend = scores.gapExtend;

    // The profile is stored by column: entry j of a letter's row scores that
    // reference letter against query base j - 1, so that one aligned load
    // gives the substitution scores of four columns. Column 0 and the lanes
    // past Q score 0.
    static const char kLetters[5] = {'A', 'C', 'G', 'T', 'N'};
    const int32_t* rowOf[256];
    for (int32_t c = 0; c < 5; ++c) {
        int32_t* p = block.profile + ptrdiff_t(c) * W;
        p[0] = 0;
        for (int32_t j = 1; j <= Q; ++j) p[j] = query[j - 1] == kLetters[c] ? scores.match : scores.mismatch;
        for (int32_t j = Q + 1; j < W; ++j) p[j] = 0;
    }
    for (int32_t b = 0; b < 256; ++b) rowOf[b] = block.profile + ptrdiff_t(profileRowOf(char(b))) * W;

    // Row 0 and column 0.
    for (int32_t j = 0; j < W; ++j) {
        block.H[j] = 0;
        block.E[j] = kMinusInfinity;
        block.F[j] = kMinusInfinity;
    }
    for (int32_t i = 1; i <= R; ++i) block.row(block.H, i)[0] = 0;
    if (strategy == CORNER || strategy == LASTCOLUMN) {
        for (int32_t j = 1; j <= Q; ++j) block.H[j] = int32_t(int64_t(gapOpen) + int64_t(j - 1) * gapExtend);
        for (int32_t i = 1; i <= R; ++i)
            block.row(block.H, i)[0] = int32_t(int64_t(gapOpen) + int64_t(i - 1) * gapExtend);
    }

    const __m128i open = _mm_set1_epi32(gapOpen);
    const __m128i extend = _mm_set1_epi32(gapExtend);
    for (int32_t i = 1; i <= R; ++i) {
        const int32_t* up = block.row(block.H, i - 1);
        const int32_t* upE = block.row(block.E, i - 1);
        int32_t* h = block.row(block.H, i);
        int32_t* e = block.row(block.E, i);
        int32_t* f = block.row(block.F, i);
        const int32_t* p = rowOf[uint8_t(reference[i - 1])];

        // Vertical gap and diagonal, four columns a step. The diagonal of
        // column j comes from column j - 1 of the row above; column 0 takes
        // its border instead.
        for (int32_t j = 0; j < W; j += 4) {
            const __m128i hUp = _mm_load_si128(reinterpret_cast<const __m128i*>(up + j));
            const __m128i eUp = _mm_load_si128(reinterpret_cast<const __m128i*>(upE + j));
            const __m128i eNew = max32(_mm_add_epi32(hUp, open), _mm_add_epi32(eUp, extend));
            __m128i diag;
            if (j == 0)
                diag = _mm_or_si128(_mm_slli_si128(hUp, 4), _mm_cvtsi32_si128(h[0]));
            else
                diag = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + j - 1));
            diag = _mm_add_epi32(diag, _mm_load_si128(reinterpret_cast<const __m128i*>(p + j)));
            _mm_store_si128(reinterpret_cast<__m128i*>(e + j), eNew);
            _mm_store_si128(reinterpret_cast<__m128i*>(h + j), max32(diag, eNew));
        }

        // Horizontal gap, left to right.
        int32_t run = kMinusInfinity;
        for (int32_t j = 0; j <= Q; ++j) {
            f[j] = run;
            const int32_t v = h[j] > run ? h[j] : run;
            h[j] = v;
            const int32_t opened = v + gapOpen, extended = run + gapExtend;
            run = opened > extended ? opened : extended;
        }
    }
}

}  // namespace SMITHWATERMAN
