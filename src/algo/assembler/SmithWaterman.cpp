// The aligner object, the scalar fills and both tracebacks. The vector fill
// lives in SmithWatermanProfile.cpp.
#include "algo/assembler/SmithWaterman.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "algo/assembler/SmithWatermanFill.h"
#include "base/Printer.h"
#include "base/RunActivity.h"

namespace SMITHWATERMAN {

const AlignScores DEFAULT_ALIGN_SCORES = {200, -150, -260, -11};
const std::string ALIGN_PADDING(10, 'N');

namespace {

enum TraceState : int32_t { kStateMatch = 0, kStateIns = 1, kStateDel = 2, kStateClip = 3 };

void checkFillTexts(int32_t R, int32_t Q) {
    if (R <= 0) throw std::runtime_error("strlen(reference) == 0");
    if (Q <= 0) throw std::runtime_error("strlen(alternate) == 0");
}

bool hasGapBorders(OverhandStrategy strategy) { return strategy == CORNER || strategy == LASTCOLUMN; }

// The gap-score borders of CORNER and LASTCOLUMN; B (when given) gets the
// codes of the runs that reach the corner.
void setGapBorders(int32_t R, int32_t Q, const AlignScores& scores, int32_t* H, int32_t* B, ptrdiff_t stride) {
    H[0] = 0;
    for (int32_t j = 1; j <= Q; ++j) {
        H[j] = int32_t(int64_t(scores.gapOpen) + int64_t(j - 1) * scores.gapExtend);
        if (B) B[j] = -j;
    }
    for (int32_t i = 1; i <= R; ++i) {
        H[i * stride] = int32_t(int64_t(scores.gapOpen) + int64_t(i - 1) * scores.gapExtend);
        if (B) B[i * stride] = i;
    }
}

// The scalar recurrence. `subst(i, j)` scores reference byte i against
// query byte j (0-based). The running vertical gap of each column and the
// horizontal gap of the current row grow by one extension per cell and are
// replaced only by a strictly better new gap. kMarked writes the codes of
// fillAlterPath; the steps are the same.
template <bool kFloor, class Subst, bool kMarked = false>
void fillRecurrence(int32_t R, int32_t Q, const AlignScores& scores, int32_t* H, int32_t* B, Subst subst) {
    const ptrdiff_t stride = ptrdiff_t(Q) + 1;
    const int32_t gapOpen = scores.gapOpen, gapExtend = scores.gapExtend;
    std::vector<int32_t> vbest(size_t(Q) + 2, kMinusInfinity), vlen(size_t(Q) + 2, 0);
    for (int32_t i = 1; i <= R; ++i) {
        int32_t* h = H + i * stride;
        const int32_t* up = h - stride;
        int32_t* b = B + i * stride;
        int32_t hbest = kMinusInfinity, hlen = 0;
        for (int32_t j = 1; j <= Q; ++j) {
            const int32_t diag = up[j - 1] + subst(i - 1, j - 1);
            vbest[j] += gapExtend;
            vlen[j] += 1;
            if (up[j] + gapOpen > vbest[j]) {
                vbest[j] = up[j] + gapOpen;
                vlen[j] = 1;
            }
            hbest += gapExtend;
            hlen += 1;
            if (h[j - 1] + gapOpen > hbest) {
                hbest = h[j - 1] + gapOpen;
                hlen = 1;
            }
            int32_t v;
            if (diag >= vbest[j] && diag >= hbest) {
                v = diag;
                b[j] = kMarked && diag == std::max(vbest[j], hbest) ? kAlterPathMark : 0;
            } else if (hbest >= vbest[j]) {
                v = hbest;
                b[j] = kMarked ? -(kAlterPathMark + hlen) : -hlen;
            } else {
                v = vbest[j];
                b[j] = vlen[j];
            }
            if (kFloor && v < 0) v = 0;
            h[j] = v;
        }
    }
}

struct EndCell {
    int32_t i = 0, j = 0;
    int32_t overhang = 0;  // query bases after the end cell
};

int32_t diagonalDistance(int32_t i, int32_t j) { return std::abs(i - j); }

// `local` is set only for the full-matrix traceback, the one that knows
// LOCAL; elsewhere LOCAL picks its cell as SOFTCLIP does.
EndCell chooseEndCell(const int32_t* H, ptrdiff_t stride, int32_t R, int32_t Q, OverhandStrategy strategy, bool local) {
    EndCell end;
    if (strategy == CORNER) {
        end.i = R;
        end.j = Q;
        return end;
    }
    if (local && strategy == LOCAL) {
        int32_t best = H[0];
        for (int32_t i = 0; i <= R; ++i) {
            const int32_t* h = H + i * stride;
            for (int32_t j = 0; j <= Q; ++j) {
                if (h[j] > best || (h[j] == best && diagonalDistance(i, j) < diagonalDistance(end.i, end.j))) {
                    best = h[j];
                    end.i = i;
                    end.j = j;
                }
            }
        }
        end.overhang = Q - end.j;
        return end;
    }
    // The last column: among equal maxima the last row wins.
    int32_t best = H[Q];
    end.i = 0;
    end.j = Q;
    for (int32_t i = 1; i <= R; ++i) {
        if (H[i * stride + Q] >= best) {
            best = H[i * stride + Q];
            end.i = i;
        }
    }
    if (strategy == LASTCOLUMN) return end;
    // Then the last row: a better cell, or an equal one nearer the diagonal.
    const int32_t* last = H + R * stride;
    for (int32_t j = 0; j <= Q; ++j) {
        if (last[j] > best || (last[j] == best && diagonalDistance(R, j) < diagonalDistance(end.i, end.j))) {
            best = last[j];
            end.i = R;
            end.j = j;
            end.overhang = Q - j;
        }
    }
    return end;
}

// Consecutive steps of one state, emitted when the state changes. The walk
// goes from the alignment's end to its start; the cigar is reversed after.
class Segments {
public:
    explicit Segments(Cigar& cigar) : cigar_(cigar) {}

    void start(int32_t state, int32_t length) {
        state_ = state;
        length_ = length;
    }
    void add(int32_t state, int32_t length) {
        if (state != state_) {
            emit();
            state_ = state;
            length_ = 0;
        }
        length_ += length;
    }
    void emit() {
        if (state_ >= 0) appendTraceState(cigar_, state_, length_);
        state_ = -1;
        length_ = 0;
    }
    int32_t state() const { return state_; }
    void lengthen(int32_t n) { length_ += n; }

private:
    Cigar& cigar_;
    int32_t state_ = -1;
    int32_t length_ = 0;
};

// What precedes the walk: the query bases after the end cell.
void beginTrace(AlignResult* result, const EndCell& end, int32_t score, OverhandStrategy strategy, Segments& segments) {
    result->score = score;
    result->endRef = end.i;
    result->endQuery = end.j;
    if (strategy == SOFTCLIP || strategy == LOCAL)
        appendTraceState(*result->cigar, kStateClip, end.overhang);
    else if (strategy == OVERHANG_MATCH)
        segments.start(kStateMatch, end.overhang);
}

// What follows the walk, which stopped with i reference and j query bases
// before its start cell (LOCAL of the full-matrix walk excepted).
void endTrace(AlignResult* result, int32_t i, int32_t j, OverhandStrategy strategy, Segments& segments) {
    Cigar& cigar = *result->cigar;
    switch (strategy) {
        case OVERHANG_MATCH:
            // The query bases before the start become M bases in front of the
            // reference. They join a first M element; any other first element
            // keeps its own length and is preceded by an M of its own.
            if (segments.state() == kStateMatch || j <= 0) {
                segments.lengthen(j);
                segments.emit();
            } else {
                segments.emit();
                appendTraceState(cigar, kStateMatch, j);
            }
            result->offset = i - j;
            break;
        case CORNER:
        case LASTCOLUMN:
            segments.emit();
            if (i > 0)
                appendTraceState(cigar, kStateDel, i);
            else if (j > 0)
                appendTraceState(cigar, kStateIns, j);
            result->offset = 0;
            break;
        default:  // SOFTCLIP, and LOCAL outside the full-matrix walk
            segments.emit();
            appendTraceState(cigar, kStateClip, j);
            result->offset = i;
            break;
    }
    std::reverse(cigar.begin(), cigar.end());
}

// A matrix obtained through the aligner's allocator, released on every exit.
class MatrixBuffer {
public:
    MatrixBuffer(const AlignAllocator& allocator, size_t entries) : allocator_(allocator) {
        data_ = static_cast<int32_t*>(allocator_.allocate(entries * sizeof(int32_t)));
        if (!data_) throwOutOfMemory();
    }
    ~MatrixBuffer() { allocator_.release(data_); }
    MatrixBuffer(const MatrixBuffer&) = delete;
    MatrixBuffer& operator=(const MatrixBuffer&) = delete;
    int32_t* get() const { return data_; }

private:
    const AlignAllocator& allocator_;
    int32_t* data_ = nullptr;
};

}  // namespace

void appendTraceState(Cigar& cigar, int32_t state, int32_t length) {
    static const uint32_t kOps[4] = {kCigarMatch, kCigarIns, kCigarDel, kCigarSoftClip};
    if (length <= 0 || state < 0 || state > 3) return;
    appendCigarElement(cigar, uint32_t(length), kOps[state]);
}

void fillFloorAtZero(const char* reference, int32_t R, const char* query, int32_t Q, const AlignScores& scores,
                     OverhandStrategy strategy, int32_t* H, int32_t* B) {
    checkFillTexts(R, Q);
    if (hasGapBorders(strategy)) setGapBorders(R, Q, scores, H, B, ptrdiff_t(Q) + 1);
    fillRecurrence<true>(R, Q, scores, H, B, [&](int32_t i, int32_t j) {
        return reference[i] == query[j] ? scores.match : scores.mismatch;
    });
}

void fillPlain(const char* reference, int32_t R, const char* query, int32_t Q, const AlignScores& scores,
               OverhandStrategy strategy, int32_t* H, int32_t* B) {
    checkFillTexts(R, Q);
    if (hasGapBorders(strategy)) setGapBorders(R, Q, scores, H, B, ptrdiff_t(Q) + 1);
    fillRecurrence<false>(R, Q, scores, H, B, [&](int32_t i, int32_t j) {
        return reference[i] == query[j] ? scores.match : scores.mismatch;
    });
}

void fillAlphabet(const char* reference, int32_t R, const char* query, int32_t Q, const AlignScores& scores,
                  OverhandStrategy strategy, const char* alphabet, int32_t alphabetLength, int32_t* H, int32_t* B) {
    checkFillTexts(R, Q);
    const int32_t A = std::max(alphabetLength, 0);
    // Every byte is class A (outside) unless the alphabet names it; class A
    // mismatches everything, itself included.
    std::vector<int32_t> code(256, A);
    for (int32_t k = 0; k < A; ++k) code[uint8_t(alphabet[k])] = k;
    std::vector<int32_t> table(size_t(A + 1) * size_t(A + 1), scores.mismatch);
    for (int32_t k = 0; k < A; ++k) table[size_t(k) * size_t(A + 1) + size_t(k)] = scores.match;
    std::vector<int32_t> queryCode(static_cast<size_t>(Q));
    for (int32_t j = 0; j < Q; ++j) queryCode[size_t(j)] = code[uint8_t(query[j])];
    if (hasGapBorders(strategy)) setGapBorders(R, Q, scores, H, nullptr, ptrdiff_t(Q) + 1);
    fillRecurrence<false>(R, Q, scores, H, B, [&](int32_t i, int32_t j) {
        return table[size_t(code[uint8_t(reference[i])]) * size_t(A + 1) + size_t(queryCode[size_t(j)])];
    });
}

namespace {

// The walk of a full backtrack matrix; `decode` turns each code read into
// a plain step code.
template <class Decode>
void traceMatrix(AlignResult* result, int32_t R, int32_t Q, const int32_t* H, const int32_t* B,
                 OverhandStrategy strategy, Decode decode) {
    const ptrdiff_t stride = ptrdiff_t(Q) + 1;
    const EndCell end = chooseEndCell(H, stride, R, Q, strategy, true);
    Segments segments(*result->cigar);
    beginTrace(result, end, H[end.i * stride + end.j], strategy, segments);
    int32_t i = end.i, j = end.j;
    // One step from the cell (i, j), which lies inside the matrix. A run
    // never leaves it: the fill's runs start inside.
    auto step = [&] {
        const int32_t k = decode(B[i * stride + j]);
        if (k > 0) {
            const int32_t n = std::min(k, i);
            segments.add(kStateDel, n);
            i -= n;
        } else if (k < 0) {
            const int32_t n = std::min(-k, j);
            segments.add(kStateIns, n);
            j -= n;
        } else {
            segments.add(kStateMatch, 1);
            --i;
            --j;
        }
    };
    if (strategy == LOCAL) {
        while (H[i * stride + j] != 0) {
            step();
            if (i <= 0 || j <= 0) break;
        }
        segments.emit();
        appendTraceState(*result->cigar, kStateClip, j);
        result->offset = i;
        std::reverse(result->cigar->begin(), result->cigar->end());
        return;
    }
    do step();
    while (i > 0 && j > 0);
    endTrace(result, i, j, strategy, segments);
}

}  // namespace

void tracebackFromMatrix(AlignResult* result, int32_t R, int32_t Q, const int32_t* H, const int32_t* B,
                         OverhandStrategy strategy) {
    traceMatrix(result, R, Q, H, B, strategy, [](int32_t code) { return code; });
}

DecodedStep decodeMarkedStep(int32_t code) {
    DecodedStep d;
    const int32_t sign = code < 0 ? -1 : 1;
    int32_t rest = code < 0 ? -code : code;
    if (rest >= kAlterPathMark) {
        d.alternativePath = true;
        rest -= kAlterPathMark;
    }
    if (rest >= kSecondaryMark) {
        d.secondaryMark = true;
        rest -= kSecondaryMark;
    }
    d.code = sign * rest;
    return d;
}

bool fillAlterPath(const char* reference, int32_t R, const char* query, int32_t Q, const AlignScores& scores,
                   OverhandStrategy strategy, int32_t* H, int32_t* B) {
    checkFillTexts(R, Q);
    if (hasGapBorders(strategy)) setGapBorders(R, Q, scores, H, B, ptrdiff_t(Q) + 1);
    auto subst = [&](int32_t i, int32_t j) { return reference[i] == query[j] ? scores.match : scores.mismatch; };
    fillRecurrence<false, decltype(subst), true>(R, Q, scores, H, B, subst);
    return false;
}

void tracebackAlterPath(AlignResult* result, int32_t R, int32_t Q, const int32_t* H, const int32_t* B,
                        OverhandStrategy strategy) {
    traceMatrix(result, R, Q, H, B, strategy, [result](int32_t code) {
        const DecodedStep d = decodeMarkedStep(code);
        if (d.alternativePath) result->alternativePath = true;
        if (d.secondaryMark) result->secondaryMark = true;
        return d.code;
    });
}

void printMatrices(std::ostream& out, const char* reference, int32_t R, const char* query, int32_t Q, const int32_t* H,
                   const int32_t* B) {
    const ptrdiff_t stride = ptrdiff_t(Q) + 1;
    char field[64];
    out << std::string(19, ' ');
    for (int32_t j = 0; j < Q; ++j) {
        std::snprintf(field, sizeof field, " %25c", query[j]);
        out << field;
    }
    out << '\n';
    for (int32_t i = 0; i <= R; ++i) {
        out << (i == 0 ? ' ' : reference[i - 1]) << "  ";
        for (int32_t j = 0; j <= Q; ++j) {
            std::snprintf(field, sizeof field, " %+15d|%-+5d", H[i * stride + j], B[i * stride + j]);
            out << field;
        }
        out << '\n';
    }
}

void tracebackByRescoring(AlignResult* result, int32_t R, int32_t Q, const ProfileLayout& block,
                          const AlignScores& scores, const char* reference, const char* query,
                          OverhandStrategy strategy) {
    const ptrdiff_t W = block.width;
    const int32_t* H = block.H;
    const int32_t* E = block.E;
    const int32_t* F = block.F;
    const EndCell end = chooseEndCell(H, W, R, Q, strategy, false);
    Segments segments(*result->cigar);
    beginTrace(result, end, H[end.i * W + end.j], strategy, segments);
    int32_t i = end.i, j = end.j;
    const int32_t gapExtend = scores.gapExtend;
    do {
        if (i == 0) {
            segments.add(kStateIns, j);
            j = 0;
        } else if (j == 0) {
            segments.add(kStateDel, i);
            i = 0;
        } else {
            const ptrdiff_t d = i * W + j;
            const int32_t s = profileReferenceLetter(reference[i - 1]) == query[j - 1] ? scores.match : scores.mismatch;
            if (H[d] == H[d - W - 1] + s) {
                segments.add(kStateMatch, 1);
                --i;
                --j;
            } else if (H[d] == F[d]) {
                // Follow the extensions stored in F to where the gap opened.
                int32_t n = 1;
                while (j - n >= 1 && F[d - n] == F[d - n + 1] - gapExtend) ++n;
                segments.add(kStateIns, n);
                j -= n;
            } else {
                int32_t n = 1;
                while (i - n >= 1 && E[d - n * W] == E[d - (n - 1) * W] - gapExtend) ++n;
                segments.add(kStateDel, n);
                i -= n;
            }
        }
    } while (i > 0 && j > 0);
    endTrace(result, i, j, strategy, segments);
}

SWPairwiseAlignment::SWPairwiseAlignment(bool floorAtZero, OverhandStrategy strategy, AlignAllocator allocator)
    : floorAtZero(floorAtZero), overhand_strategy(strategy), allocator_(allocator) {}

SWPairwiseAlignment::~SWPairwiseAlignment() {
    if (scratch_) allocator_.release(scratch_);
}

void SWPairwiseAlignment::align(AlignResult* result, const char* reference, int32_t R, const char* query, int32_t Q,
                                const AlignScores* scores, const char* alphabet, int32_t alphabetLength) {
    if (R <= 0) throw std::runtime_error("strlen(reference) == 0");
    if (Q <= 0) throw std::runtime_error("strlen(read) == 0");
    const OverhandStrategy strategy = overhand_strategy;

    if (floorAtZero || alphabet) {
        // The full matrices, with slack that nothing reads.
        const size_t cells = (size_t(R) + 1) * (size_t(Q) + 1);
        if (cells >= (size_t(1) << 31)) throwOutOfMemory();
        MatrixBuffer H(allocator_, cells + 512), B(allocator_, cells + 512);
        std::fill_n(H.get(), cells, 0);
        std::fill_n(B.get(), cells, 0);
        if (floorAtZero)
            fillFloorAtZero(reference, R, query, Q, *scores, strategy, H.get(), B.get());
        else
            fillAlphabet(reference, R, query, Q, *scores, strategy, alphabet, alphabetLength, H.get(), B.get());
        tracebackFromMatrix(result, R, Q, H.get(), B.get(), strategy);
        return;
    }

    const size_t need = profileBlockEntries(R, Q);
    if (need + 512 > UINT32_MAX) throwOutOfMemory();
    if (scratchCapacity_ < need) {
        if (scratch_) allocator_.release(scratch_);
        scratch_ = nullptr;
        scratchCapacity_ = 0;
        scratch_ = static_cast<int32_t*>(allocator_.allocate((need + 512) * sizeof(int32_t)));
        if (!scratch_) throwOutOfMemory();
        scratchCapacity_ = uint32_t(need + 512);
    }
    const ProfileLayout block = layoutProfileBlock(scratch_, R, Q);
    fillProfile(reference, R, query, Q, *scores, strategy, block);
    tracebackByRescoring(result, R, Q, block, *scores, reference, query, strategy);
}

bool SWPairwiseAlignment::alignUniqueExact(AlignResult* result, const char* reference, int32_t R, const char* query,
                                           int32_t Q, const AlignScores& scores) const {
    if (floorAtZero || overhand_strategy != SOFTCLIP || R <= 0 || Q <= 0 || Q > R) return false;
    if (scores.match <= 0 || scores.mismatch >= scores.match || scores.gapOpen >= 0 || scores.gapExtend > 0)
        return false;
    // The profile scores letters outside A, C, G and T through its rows, not
    // by byte equality: only plain bases make a byte search its equal.
    auto plain = [](const char* s, int32_t n) {
        for (int32_t i = 0; i < n; ++i)
            if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
        return true;
    };
    const std::string_view text(reference, size_t(R)), word(query, size_t(Q));
    const size_t at = text.find(word);
    if (at == std::string_view::npos || text.find(word, at + 1) != std::string_view::npos) return false;
    if (!plain(query, Q) || !plain(reference, R)) return false;
    result->offset = int32_t(at);
    result->score = int32_t(int64_t(scores.match) * Q);
    result->endRef = int32_t(at) + Q;
    result->endQuery = Q;
    appendCigarElement(*result->cigar, uint32_t(Q), kCigarMatch);
    return true;
}

// Switch for debugging the alternative-path fill: prints both matrices to
// standard output between fill and traceback.
constexpr bool kPrintAlterPathMatrices = false;

SWPairwiseAlignmentWithAlterPath::SWPairwiseAlignmentWithAlterPath(bool floorAtZero, OverhandStrategy strategy,
                                                                   AlignAllocator allocator)
    : SWPairwiseAlignment(floorAtZero, strategy, allocator) {}

void SWPairwiseAlignmentWithAlterPath::align(AlignResult* result, const char* reference, int32_t R, const char* query,
                                             int32_t Q, const AlignScores* scores, const char* alphabet,
                                             int32_t alphabetLength) {
    if (R <= 0) throw std::runtime_error("strlen(reference) == 0");
    if (Q <= 0) throw std::runtime_error("strlen(read) == 0");
    const OverhandStrategy strategy = overhand_strategy;
    // The walk stops at a zero cell only in the plain aligner's LOCAL trace.
    if (strategy == LOCAL) throw std::runtime_error("LOCAL is not supported by the alternative-path aligner");

    const size_t cells = (size_t(R) + 1) * (size_t(Q) + 1);
    if (cells >= (size_t(1) << 31)) throwOutOfMemory();
    MatrixBuffer H(allocator_, cells), B(allocator_, cells);
    std::fill_n(H.get(), cells, 0);
    std::fill_n(B.get(), cells, 0);
    if (floorAtZero)
        fillFloorAtZero(reference, R, query, Q, *scores, strategy, H.get(), B.get());
    else if (alphabet)
        fillAlphabet(reference, R, query, Q, *scores, strategy, alphabet, alphabetLength, H.get(), B.get());
    else
        result->reservedFlag = fillAlterPath(reference, R, query, Q, *scores, strategy, H.get(), B.get());
    if (kPrintAlterPathMatrices) {
        std::ostringstream matrices;
        printMatrices(matrices, reference, R, query, Q, H.get(), B.get());
        printOutputText(matrices.str());
    }
    tracebackAlterPath(result, R, Q, H.get(), B.get(), strategy);
}

}  // namespace SMITHWATERMAN
