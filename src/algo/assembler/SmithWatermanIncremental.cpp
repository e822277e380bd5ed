// The incremental aligner of the haplotype workspace: forward rows after
// the shared prefix, backward rows over the shared suffix, and the join of
// the two across one boundary row. Rows are query positions here, columns
// reference positions (the transpose of the other fills).
#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/SmithWaterman.h"
#include "algo/assembler/SmithWatermanFill.h"

namespace SMITHWATERMAN {

namespace {

// Sentinel of the backward horizontal gap and of backward row 0's vertical
// gap; like kMinusInfinity, far enough above INT32_MIN that gap costs
// never wrap.
constexpr int32_t kBackwardMinusInfinity = -1000000000;

// Backward tie flags.
constexpr int32_t kTieDeletionOpen = 0x10;    // the deletion's opening equalled its extension
constexpr int32_t kTieInsertionOpen = 0x100;  // the insertion's opening equalled its extension
constexpr int32_t kTieDeletionDiagonal = 1;   // deletion chosen, diagonal equal
constexpr int32_t kTieDeletionInsertion = 2;  // deletion chosen, insertion equal
constexpr int32_t kTieDiagonalInsertion = 4;  // diagonal chosen, insertion equal

enum TraceState : int32_t { kStateMatch = 0, kStateIns = 1, kStateDel = 2, kStateClip = 3 };

inline __m128i loadInts(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void storeInts(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Lanes of a where the mask is set, of b elsewhere.
inline __m128i select32(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

int32_t clampScore(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Consecutive steps of one state; the walk goes from the end of the
// alignment to its start and the cigar is reversed afterwards.
class StepRuns {
public:
    explicit StepRuns(Cigar& cigar) : cigar_(cigar) {}
    void add(int32_t state, int32_t length) {
        if (state != state_) {
            emit();
            state_ = state;
        }
        length_ += length;
    }
    void emit() {
        if (state_ >= 0) appendTraceState(cigar_, state_, length_);
        state_ = -1;
        length_ = 0;
    }

private:
    Cigar& cigar_;
    int32_t state_ = -1;
    int32_t length_ = 0;
};

class Incremental {
public:
    Incremental(IncrementalAlignResult* result, const char* reference, int32_t R, const char* query, int32_t Q,
                const AlignScores& scores, const IncrementalForward& forward, const IncrementalBackward& backward,
                const IncrementalJoin& join)
        : result_(result),
          ref_(reference),
          R_(R),
          query_(query),
          Q_(Q),
          s_(scores),
          stride_(ptrdiff_t(R) + 1),
          f_(forward),
          w_(backward),
          j_(join) {}

    void fillForwardRows(int32_t first, int32_t last);
    void fillBackwardRows(int32_t first, int32_t last);
    void tracebackForward();
    void joinForwardBackward(int32_t c);

private:
    ptrdiff_t at(int32_t row, int32_t col) const { return ptrdiff_t(row) * stride_ + col; }
    int32_t subst(int32_t refIndex, int32_t queryIndex) const {
        return ref_[refIndex] == query_[queryIndex] ? s_.match : s_.mismatch;
    }
    // The forward walk from (i, j) with the query bases after the end cell
    // already clipped; ends the cigar.
    void walkForward(StepRuns& runs, int32_t i, int32_t j);
    void offer(int32_t row, int32_t col, int32_t code, int32_t score);

    IncrementalAlignResult* result_;
    const char* ref_;
    int32_t R_;
    const char* query_;
    int32_t Q_;
    const AlignScores& s_;
    ptrdiff_t stride_;
    IncrementalForward f_;
    IncrementalBackward w_;
    IncrementalJoin j_;
};

void Incremental::fillForwardRows(int32_t first, int32_t last) {
    const int32_t gapOpen = s_.gapOpen, gapExtend = s_.gapExtend;
    const int32_t match = s_.match, mismatch = s_.mismatch;
    const char* ref = ref_;
    for (int32_t i = first; i <= last; ++i) {
        int32_t* h = f_.H + at(i, 0);
        const int32_t* up = h - stride_;
        int32_t* bt = f_.B + at(i, 0);
        int32_t* g = f_.gap + at(i, 0);
        const int32_t* gUp = g - stride_;
        int32_t* gl = f_.gapLen + at(i, 0);
        const int32_t* glUp = gl - stride_;
        const char q = query_[i - 1];
        // Two passes over the row. The first needs only the row above: the
        // insertion (extended from the cell above unless a new gap is
        // strictly better) and the better of it and the diagonal, the
        // diagonal winning ties; the columns are independent, so it runs
        // four at a time (SSE2, which every x86-64 processor has).
        const __m128i vOpen = _mm_set1_epi32(gapOpen), vExtend = _mm_set1_epi32(gapExtend);
        const __m128i vMatch = _mm_set1_epi32(match), vMismatch = _mm_set1_epi32(mismatch);
        const __m128i vOne = _mm_set1_epi32(1), vQuery = _mm_set1_epi8(q);
        int32_t j = 1;
        for (; j + 3 <= R_; j += 4) {
            const __m128i extended = _mm_add_epi32(loadInts(gUp + j), vExtend);
            const __m128i opened = _mm_add_epi32(loadInts(up + j), vOpen);
            const __m128i newGap = _mm_cmpgt_epi32(opened, extended);
            const __m128i gap = select32(newGap, opened, extended);
            const __m128i gapLen = select32(newGap, vOne, _mm_add_epi32(loadInts(glUp + j), vOne));
            storeInts(g + j, gap);
            storeInts(gl + j, gapLen);
            int32_t bases;
            std::memcpy(&bases, ref + j - 1, 4);
            __m128i same = _mm_cmpeq_epi8(_mm_cvtsi32_si128(bases), vQuery);
            same = _mm_unpacklo_epi8(same, same);
            same = _mm_unpacklo_epi16(same, same);
            const __m128i diag = _mm_add_epi32(loadInts(up + j - 1), select32(same, vMatch, vMismatch));
            const __m128i gapWins = _mm_cmpgt_epi32(gap, diag);
            storeInts(h + j, select32(gapWins, gap, diag));
            storeInts(bt + j, _mm_and_si128(gapWins, _mm_sub_epi32(_mm_setzero_si128(), gapLen)));
        }
        for (; j <= R_; ++j) {
            const int32_t extended = gUp[j] + gapExtend, opened = up[j] + gapOpen;
            const bool keep = extended >= opened;
            const int32_t gap = keep ? extended : opened;
            const int32_t gapLen = keep ? glUp[j] + 1 : 1;
            g[j] = gap;
            gl[j] = gapLen;
            const int32_t diag = up[j - 1] + (ref[j - 1] == q ? match : mismatch);
            const bool diagonal = diag >= gap;
            h[j] = diagonal ? diag : gap;
            bt[j] = diagonal ? 0 : -gapLen;
        }
        // The second runs left to right: the deletion is the running gap of
        // the row, replaced only by a strictly better new one, and it takes
        // the cell only when strictly better than both.
        int32_t hbest = kMinusInfinity, hlen = 0;
        for (j = 1; j <= R_; ++j) {
            hbest += gapExtend;
            ++hlen;
            const int32_t opened = h[j - 1] + gapOpen;
            if (opened > hbest) {
                hbest = opened;
                hlen = 1;
            }
            if (h[j] < hbest) {
                h[j] = hbest;
                bt[j] = hlen;
            }
        }
    }
}

void Incremental::fillBackwardRows(int32_t first, int32_t last) {
    const int32_t gapOpen = s_.gapOpen, gapExtend = s_.gapExtend;
    for (int32_t r = first; r <= last; ++r) {
        int32_t* h = w_.H + at(r, 0);
        const int32_t* up = h - stride_;
        int32_t* bt = w_.B + at(r, 0);
        int32_t* g = w_.gap + at(r, 0);
        const int32_t* gUp = g - stride_;
        int32_t* gl = w_.gapLen + at(r, 0);
        const int32_t* glUp = gl - stride_;
        int32_t* ties = w_.ties + at(r, 0);
        const char q = query_[Q_ - r];
        int32_t hbest = kBackwardMinusInfinity, hlen = 0;
        for (int32_t k = 1; k <= R_; ++k) {
            int32_t flags = 0;
            const int32_t hExtended = hbest + gapExtend, hOpened = h[k - 1] + gapOpen;
            if (hOpened > hExtended) {
                hbest = hOpened;
                hlen = 1;
            } else {
                hbest = hExtended;
                ++hlen;
                if (hOpened == hExtended) flags |= kTieDeletionOpen;
            }
            const int32_t vExtended = gUp[k] + gapExtend, vOpened = up[k] + gapOpen;
            if (vExtended >= vOpened) {
                g[k] = vExtended;
                gl[k] = glUp[k] + 1;
                if (vExtended == vOpened) flags |= kTieInsertionOpen;
            } else {
                g[k] = vOpened;
                gl[k] = 1;
            }
            const int32_t diag = up[k - 1] + (ref_[R_ - k] == q ? s_.match : s_.mismatch);
            // Ties go the other way round than forward: the deletion first,
            // then the insertion, the diagonal last.
            if (hbest >= diag && hbest >= g[k]) {
                h[k] = hbest;
                bt[k] = hlen;
                if (diag == hbest) flags |= kTieDeletionDiagonal;
                if (g[k] == hbest) flags |= kTieDeletionInsertion;
            } else if (diag < g[k]) {
                h[k] = g[k];
                bt[k] = -gl[k];
            } else {
                h[k] = diag;
                bt[k] = 0;
                if (g[k] == diag) flags |= kTieDiagonalInsertion;
            }
            ties[k] = flags;
        }
    }
}

void Incremental::walkForward(StepRuns& runs, int32_t i, int32_t j) {
    while (i > 0 && j > 0) {
        const int32_t k = f_.B[at(i, j)];
        if (k > 0) {
            const int32_t n = std::min(k, j);
            runs.add(kStateDel, n);
            j -= n;
        } else if (k < 0) {
            const int32_t n = std::min(-k, i);
            runs.add(kStateIns, n);
            i -= n;
        } else {
            runs.add(kStateMatch, 1);
            --i;
            --j;
        }
    }
    runs.emit();
    appendTraceState(*result_->cigar, kStateClip, i);
    result_->offset = j;
    std::reverse(result_->cigar->begin(), result_->cigar->end());
}

void Incremental::tracebackForward() {
    result_->cigar->reserve(5);
    // The whole query consumed: among equal maxima the largest reference
    // column wins.
    int32_t endRow = Q_, endCol = 1;
    int32_t best = f_.H[at(Q_, 1)];
    for (int32_t j = 2; j <= R_; ++j) {
        if (f_.H[at(Q_, j)] >= best) {
            best = f_.H[at(Q_, j)];
            endCol = j;
        }
    }
    // The whole reference consumed: a better cell, or an equal one nearer
    // the diagonal; the query bases after it are clipped.
    for (int32_t i = 1; i <= Q_; ++i) {
        const int32_t v = f_.H[at(i, R_)];
        if (v > best || (v == best && std::abs(R_ - i) < std::abs(endCol - endRow))) {
            best = v;
            endRow = i;
            endCol = R_;
        }
    }
    result_->score = best;
    appendTraceState(*result_->cigar, kStateClip, Q_ - endRow);
    StepRuns runs(*result_->cigar);
    walkForward(runs, endRow, endCol);
}

// A candidate step of the sweep into (row, col). On equal scores a diagonal
// replaces any step, an insertion a deletion, and a run longer than 1 a run
// of 1 of the same kind.
void Incremental::offer(int32_t row, int32_t col, int32_t code, int32_t score) {
    const ptrdiff_t x = at(row, col);
    if (!j_.reached[x] || score > j_.score[x]) {
        if (!j_.reached[x]) {
            j_.firstRow[col] = std::min(j_.firstRow[col], row);
            j_.lastRow[col] = std::max(j_.lastRow[col], row);
        }
        j_.reached[x] = 1;
        j_.score[x] = score;
        j_.code[x] = code;
        return;
    }
    if (score != j_.score[x]) return;
    const int32_t old = j_.code[x];
    if (code == 0 || (code < 0 && old > 0) || (code < -1 && old == -1) || (code > 1 && old == 1)) j_.code[x] = code;
}

void Incremental::joinForwardBackward(int32_t c) {
    const int64_t gapOpen = s_.gapOpen, gapExtend = s_.gapExtend;
    const int32_t br = Q_ - c - 1;  // backward row of the row after the boundary
    auto Hb = [&](int32_t k) { return int64_t(w_.H[at(br, k)]); };
    auto Eb = [&](int32_t k) { return int64_t(w_.gap[at(br, k)]); };

    // 1. The best crossing of the boundary row per column.
    int64_t V = INT64_MIN;
    for (int32_t j = 1; j < R_; ++j) {
        const int64_t Hf = f_.H[at(c, j)], Ef = f_.gap[at(c, j)];
        const int64_t hb = Hb(R_ - j), eb = Eb(R_ - j), hd = Hb(R_ - j - 1);
        const int64_t t = std::max({Hf + gapOpen + hb, Ef + gapExtend + hb, Hf + gapExtend + eb,
                                    Ef + eb + 2 * gapExtend - gapOpen, Hf + subst(j, c) + hd});
        j_.score[at(c, j)] = clampScore(t);
        V = std::max(V, t);
    }

    // 2. An end in the last column above the boundary (none when the
    // boundary is row 0).
    const bool forwardEnd = c >= 1;
    int32_t endRow = 0, endCol = R_;
    int64_t best = INT64_MIN;
    for (int32_t i = 1; i <= c; ++i) {
        const int64_t v = f_.H[at(i, R_)];
        if (i == 1 || v > best || (v == best && std::abs(R_ - i) < std::abs(R_ - endRow))) {
            best = v;
            endRow = i;
        }
    }
    if (forwardEnd && best > V) {
        result_->score = clampScore(best);
        appendTraceState(*result_->cigar, kStateClip, Q_ - endRow);
        StepRuns runs(*result_->cigar);
        walkForward(runs, endRow, endCol);
        return;
    }

    // 3. The sweep: the continuation after the crossing, rebuilt forward
    // from the backward steps and their ties, column by column.
    const int32_t clampedV = clampScore(V);
    std::fill_n(j_.firstRow, R_ + 1, Q_ + 1);
    std::fill_n(j_.lastRow, R_ + 1, -1);
    for (int32_t j = 1; j < R_; ++j) {
        if (j_.score[at(c, j)] == clampedV) {
            const int64_t Hf = f_.H[at(c, j)], Ef = f_.gap[at(c, j)];
            const int64_t hb = Hb(R_ - j), eb = Eb(R_ - j), hd = Hb(R_ - j - 1);
            const int64_t opened = Hf + gapOpen, extended = Ef + gapExtend;
            const int64_t I1 = std::max(opened, extended);
            // The crossing's insertion code covers the forward run it extends.
            const int32_t crossCode = opened > extended ? -1 : -(f_.gapLen[at(c, j)] + 1);
            const int64_t continued = eb + gapExtend - gapOpen;
            const int64_t Tins = I1 + std::max(hb, continued);
            const int64_t Tdiag = Hf + subst(j, c) + hd;
            if (Tdiag >= Tins) offer(c + 1, j + 1, 0, clampScore(Hf + subst(j, c)));
            if (Tins >= Tdiag) {
                if (hb >= continued) offer(c + 1, j, crossCode, clampScore(I1));
                if (continued >= hb) {
                    // The backward insertion run at the crossing cell, and
                    // every shorter run that tied it.
                    const int32_t L = std::min(w_.gapLen[at(br, R_ - j)], br);
                    for (int32_t k = 1; k <= L; ++k) {
                        if (k < L && !(w_.ties[at(br - k + 1, R_ - j)] & kTieInsertionOpen)) continue;
                        offer(c + 1 + k, j, crossCode - k, clampScore(I1 + k * gapExtend));
                    }
                }
            }
        }
        // Only the rows the sweep reached in this column; insertions from
        // the column's own cells push its last row down as it goes.
        for (int32_t r = std::max(j_.firstRow[j], c + 1); r <= std::min(j_.lastRow[j], Q_ - 1); ++r) {
            const ptrdiff_t x = at(r, j);
            if (!j_.reached[x]) continue;
            j_.reached[x] = 0;
            const int64_t U = j_.score[x];
            const int32_t a = j_.code[x];
            const ptrdiff_t bx = at(Q_ - r, R_ - j);
            const int32_t code = w_.B[bx];
            const int32_t flags = w_.ties[bx];
            const int32_t low = flags & 7;
            if (code >= 1) {
                const int64_t first = a >= 1 ? gapExtend : gapOpen;
                const int32_t n = std::min(code, R_ - j);
                for (int32_t k = 1; k <= n; ++k) {
                    if (k < n && !(w_.ties[at(Q_ - r, R_ - j - k + 1)] & kTieDeletionOpen)) continue;
                    offer(r, j + k, k, clampScore(U + first + (k - 1) * gapExtend));
                }
            }
            if (code < 0 || low == 2 || low == 3 || low == 4) {
                const int64_t first = a < 0 ? gapExtend : gapOpen;
                const int32_t L = std::min(code < 0 ? -code : w_.gapLen[bx], Q_ - r);
                for (int32_t k = 1; k <= L; ++k) {
                    if (k < L && !(w_.ties[at(Q_ - r - k + 1, R_ - j)] & kTieInsertionOpen)) continue;
                    offer(r + k, j, -k, clampScore(U + first + (k - 1) * gapExtend));
                }
            }
            if (code == 0 || low == 1 || low == 3 || low == 4) offer(r + 1, j + 1, 0, clampScore(U + subst(j, r)));
        }
    }

    // 4. The end cell: the reached cells of the last row (a later column
    // wins ties), against the end above the boundary, then the reached
    // cells of the last column. The marks left there are cleared.
    bool lastRowFound = false;
    int32_t rowBest = 0, rowCol = 0;
    for (int32_t j = 1; j <= R_; ++j) {
        const ptrdiff_t x = at(Q_, j);
        if (!j_.reached[x]) continue;
        if (!lastRowFound || j_.score[x] >= rowBest) {
            rowBest = j_.score[x];
            rowCol = j;
            lastRowFound = true;
        }
    }
    if (lastRowFound &&
        (!forwardEnd || rowBest > best || (rowBest == best && std::abs(rowCol - Q_) <= std::abs(endCol - endRow)))) {
        best = rowBest;
        endRow = Q_;
        endCol = rowCol;
    }
    for (int32_t r = std::max(j_.firstRow[R_], c + 1); r <= j_.lastRow[R_]; ++r) {
        const ptrdiff_t x = at(r, R_);
        if (!j_.reached[x]) continue;
        const int64_t v = j_.score[x];
        if (v > best || (v == best && std::abs(R_ - r) < std::abs(endCol - endRow))) {
            best = v;
            endRow = r;
            endCol = R_;
        }
    }
    for (int32_t j = 1; j <= R_; ++j) j_.reached[at(Q_, j)] = 0;
    for (int32_t r = std::max(j_.firstRow[R_], c + 1); r <= j_.lastRow[R_]; ++r) j_.reached[at(r, R_)] = 0;

    // 5. Back along the sweep's steps to the boundary, then along the
    // forward backtrack to the start.
    result_->score = clampScore(best);
    appendTraceState(*result_->cigar, kStateClip, Q_ - endRow);
    StepRuns runs(*result_->cigar);
    int32_t i = endRow, j = endCol;
    while (i > c && j > 0) {
        const int32_t k = j_.code[at(i, j)];
        if (k > 0) {
            const int32_t n = std::min(k, j);
            runs.add(kStateDel, n);
            j -= n;
        } else if (k < 0) {
            const int32_t n = std::min(-k, i);
            runs.add(kStateIns, n);
            i -= n;
        } else {
            runs.add(kStateMatch, 1);
            --i;
            --j;
        }
    }
    walkForward(runs, i, j);
}

}  // namespace

void SWPairwiseAlignment::alignIncremental(IncrementalAlignResult* result, const char* reference, int32_t R,
                                           const char* query, int32_t Q, const AlignScores* scores,
                                           const IncrementalForward& forward, int32_t b, int32_t c, int32_t d,
                                           int32_t e, const IncrementalBackward& backward,
                                           const IncrementalJoin& join) {
    if (overhand_strategy != SOFTCLIP) throw std::runtime_error("Should not use overhand_strategy other than SOFTCLIP");
    if (R <= 0) throw std::runtime_error("strlen(reference) == 0");
    if (Q <= 0) throw std::runtime_error("strlen(read) == 0");
    if (b < 0 || b > Q || d < 1 || d > Q + 1 || e < 0 || e > Q || c != (e > 2 ? Q - e : Q))
        throw std::invalid_argument("alignIncremental: resume values out of range");

    Incremental run(result, reference, R, query, Q, *scores, forward, backward, join);
    if (b < c) run.fillForwardRows(b + 1, c);
    if (e <= 2) {
        run.tracebackForward();
        return;
    }
    if (d < e) run.fillBackwardRows(d, e - 1);
    run.joinForwardBackward(c);
}

}  // namespace SMITHWATERMAN
