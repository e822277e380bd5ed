// Base alignment quality: a banded pair HMM of a read's aligned part against
// the reference around it finds the bases whose alignment is uncertain, and
// the read's event marks are spread evenly over each uncertain run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/pmnd/AlignQualBase.h"
#include "base/Printer.h"

namespace {

constexpr double kInsertionEmission = 0.25;

// Reference and read letters as the model compares them: a, c, g, t or n.
char foldBase(char b) {
    switch (b) {
        case 'A':
        case 'a':
            return 'a';
        case 'C':
        case 'c':
            return 'c';
        case 'G':
        case 'g':
            return 'g';
        case 'T':
        case 't':
            return 't';
        default:
            return 'n';
    }
}

}  // namespace

void spreadBlockErrors(int start, int end, const int32_t* const marks[3], double* const weights[3]) {
    const int from = std::max(0, start - 1);
    const double width = end - from + 1;
    for (int kind = 0; kind < 3; ++kind) {
        int64_t sum = 0;
        for (int p = from; p <= end; ++p) sum += marks[kind][p];
        const double average = double(sum) / width;
        for (int p = from; p <= end; ++p) weights[kind][p] = average;
    }
}

void baqWeights(int n, const uint8_t* uncertain, const int32_t* const marks[3], double* const weights[3]) {
    int blockStart = -1;
    for (int p = 0; p < n; ++p) {
        if (uncertain[p]) {
            if (blockStart < 0) blockStart = p;
            continue;
        }
        if (blockStart >= 0) {
            spreadBlockErrors(blockStart, p, marks, weights);
            blockStart = -1;
        } else {
            for (int kind = 0; kind < 3; ++kind) weights[kind][p] = marks[kind][p];
        }
    }
    if (blockStart >= 0) spreadBlockErrors(blockStart, n - 1, marks, weights);
}

bool baqUncertainty(uint8_t baseQual, uint8_t posteriorQual, int32_t state, int32_t expectedRef) {
    constexpr uint8_t kMinBaq = 4;
    const bool onPath = state >= 0 && (state & 3) == 0 && (state >> 2) == expectedRef;
    const uint8_t baq = onPath ? std::min(baseQual, posteriorQual) : kMinBaq;
    return uint8_t(baseQual - baq) != 0;
}

int baqPosteriorQuality(double best, double sum) {
    if (!(sum > 0.0)) return 4;
    const double rest = 1.0 - best / sum;
    if (!(rest > 0.0)) return 99;
    const double phred = -4.343 * std::log(rest) + 0.499;
    if (phred >= 101.0) return 99;
    return std::max(static_cast<int>(phred), 4);
}

bool AlignQualBase::computeBaq(int n, const uint8_t* quals, const char* bases, const char* ref, int refLength,
                               const int32_t* codes, const int32_t* lengths, int opCount, int l, int queryStart,
                               int queryEnd, bool fail) {
    if (fail || queryEnd <= queryStart || n <= 0) return true;
    if (n > baqCapacity_) {
        baqCapacity_ = n;
        baqWeights_.assign(size_t(3) * size_t(n), 0.0);
        states_.assign(size_t(n), -1);
        posterior_.assign(size_t(n), 0);
        uncertain_.assign(size_t(n), 0);
    }
    if (queryEnd - queryStart == 1) {
        printMessage("Warning: query length is 1. Skip this read\n");
        return true;
    }
    std::fill(states_.begin(), states_.begin() + n, -1);
    std::fill(posterior_.begin(), posterior_.begin() + n, uint8_t(0));
    baqHmm(ref, refLength, bases + queryStart, queryEnd - queryStart, quals + queryStart, states_.data() + queryStart,
           posterior_.data() + queryStart);

    // A base is uncertain when its best state leaves the read's alignment
    // or its posterior quality is below its base quality.
    uint8_t* uncertain = uncertain_.data();
    std::fill(uncertain, uncertain + n, uint8_t(0));
    int64_t i = 0, t = 0;
    for (int p = 0; p < opCount; ++p) {
        const int32_t len = lengths[p];
        switch (codes[p]) {
            case kPmndOpAligned:
                for (int32_t b = 0; b < len; ++b) {
                    const int64_t at = i + b;
                    if (at >= n) break;
                    uncertain[at] = baqUncertainty(quals[at], posterior_[size_t(at)], states_[size_t(at)],
                                                   static_cast<int32_t>(l + t + b));
                }
                i += len;
                t += len;
                break;
            case kPmndOpInsertion:
                i += len;
                break;
            case kPmndOpDeletion:
                t += len;
                break;
            case kPmndOpSoftClip:
                i += len;
                t += len;
                break;
            default:
                printMessage("Error: unrecognized CIGAR operator2 %d\n", codes[p]);
                return true;
        }
    }
    if (i != n || opCount == 0) std::fill(uncertain, uncertain + n, uint8_t(0));

    const int32_t* const marks[3] = {marks_[0].data(), marks_[1].data(), marks_[2].data()};
    double* const w[3] = {baqWeights_.data(), baqWeights_.data() + baqCapacity_,
                          baqWeights_.data() + 2 * size_t(baqCapacity_)};
    baqWeights(n, uncertain, marks, w);
    return false;
}

void AlignQualBase::baqHmm(const char* ref, int refLength, const char* query, int queryLength, const uint8_t* quals,
                           int32_t* states, uint8_t* posteriorQuals) {
    const int r = refLength, m = queryLength;
    if (m <= 0) return;
    if (r <= 0) {
        std::fill(states, states + m, -1);
        std::fill(posteriorQuals, posteriorQuals + m, uint8_t(4));
        return;
    }
    // 1-based letters; qualities above the emission table's end count as
    // its last entry.
    foldedRef_.resize(size_t(r) + 2);
    foldedQuery_.resize(size_t(m) + 2);
    clampedQuals_.resize(size_t(m) + 2);
    for (int k = 1; k <= r; ++k) foldedRef_[size_t(k)] = foldBase(ref[k - 1]);
    for (int i = 1; i <= m; ++i) {
        foldedQuery_[size_t(i)] = foldBase(query[i - 1]);
        clampedQuals_[size_t(i)] = std::min<uint8_t>(quals[i - 1], kPmndMaxStoredQual);
    }

    int bw = std::min(baqBandWidth, std::max(r, m));
    bw = std::max(bw, std::abs(r - m));
    const int width = 2 * bw + 1;
    // Row i holds the cells k = i - bw .. i + bw at k - i + bw. Nothing is
    // cleared between reads: `get` reads the cells outside [max(1, i - bw),
    // min(r, i + bw)] as 0, and each pass writes a cell before it reads it
    // (clearing the bands would cost an eighth of the counting's instructions).
    const size_t cells = size_t(m + 2) * size_t(width) * 3;
    if (fwd_.size() < cells) fwd_.resize(cells);
    // The backward pass keeps two rows: each row is decoded as soon as it
    // is final, which halves the bands a read's pass walks through (with
    // every core busy, a second whole band does not fit the core's caches).
    if (bwd_.size() < size_t(2) * size_t(width) * 3) bwd_.resize(size_t(2) * size_t(width) * 3);
    if (scale_.size() < size_t(m) + 2) scale_.resize(size_t(m) + 2);
    const auto rowBegin = [&](int i) { return std::max(1, i - bw); };
    const auto rowEnd = [&](int i) { return std::min(r, i + bw); };
    // Forward rows are all kept; backward row i is in slot i & 1.
    struct Band {
        double* cells;
        size_t rowMask;
    };
    const Band fwd{fwd_.data(), ~size_t(0)}, bwd{bwd_.data(), 1};
    const auto at = [&](const Band& v, int i, int k) -> double* {
        return v.cells + ((size_t(i) & v.rowMask) * size_t(width) + size_t(k - i + bw)) * 3;
    };
    const auto get = [&](const Band& v, int i, int k, int kind) -> double {
        if (i < 1 || i > m || k < rowBegin(i) || k > rowEnd(i)) return 0.0;
        return at(v, i, k)[kind];
    };
    const auto emission = [&](int i, int k) -> double {
        const char a = foldedRef_[size_t(k)], b = foldedQuery_[size_t(i)];
        if (a == 'n' || b == 'n') return 1.0;
        const auto& e = baqEmission[clampedQuals_[size_t(i)]];
        return a == b ? e.second : e.first;
    };
    const auto scaleRow = [&](const Band& v, int i, double s) {
        const double f = s > 0.0 ? 1.0 / s : 1.0;
        for (int k = rowBegin(i); k <= rowEnd(i); ++k) {
            double* c = at(v, i, k);
            c[0] *= f;
            c[1] *= f;
            c[2] *= f;
        }
    };

    const double d = baqGapOpen, e = baqGapExtension;
    const double sM = 1.0 / (2.0 * m + 2.0), sI = sM;
    const double MM = (1 - 2 * d) * (1 - sM), MI = d * (1 - sM), MD = MI;
    const double IM = (1 - e) * (1 - sI), II = e * (1 - sI);
    const double DM = 1 - e, DD = e;
    const double bM = (1 - d) / r, bI = d / r;

    // Forward.
    {
        double s = 0.0;
        for (int k = 1; k <= rowEnd(1); ++k) {
            double* c = at(fwd, 1, k);
            c[0] = emission(1, k) * bM;
            c[1] = kInsertionEmission * bI;
            c[2] = 0.0;
            s += c[0] + c[1];
        }
        scale_[1] = s;
        scaleRow(fwd, 1, s);
    }
    for (int i = 2; i <= m; ++i) {
        double s = 0.0;
        for (int k = rowBegin(i); k <= rowEnd(i); ++k) {
            double* c = at(fwd, i, k);
            c[0] = emission(i, k) *
                   (MM * get(fwd, i - 1, k - 1, 0) + IM * get(fwd, i - 1, k - 1, 1) + DM * get(fwd, i - 1, k - 1, 2));
            c[1] = kInsertionEmission * (MI * get(fwd, i - 1, k, 0) + II * get(fwd, i - 1, k, 1));
            c[2] = MD * get(fwd, i, k - 1, 0) + DD * get(fwd, i, k - 1, 2);
            s += c[0] + c[1] + c[2];
        }
        scale_[size_t(i)] = s;
        scaleRow(fwd, i, s);
    }
    double end = 0.0;
    for (int k = rowBegin(m); k <= rowEnd(m); ++k) {
        const double* c = at(fwd, m, k);
        end += c[0] * sM + c[1] * sI;
    }
    scale_[size_t(m) + 1] = end;

    // Decoding: the most probable state of query base i and the posterior
    // quality of that state, from the final forward and backward rows.
    const auto decode = [&](int i) {
        double best = 0.0, sum = 0.0;
        int32_t state = -1;
        for (int k = rowBegin(i); k <= rowEnd(i); ++k) {
            const double* f = at(fwd, i, k);
            const double* b = at(bwd, i, k);
            const double zM = f[0] * b[0];
            if (zM > best) {
                best = zM;
                state = (k - 1) << 2;
            }
            sum += zM;
            const double zI = f[1] * b[1];
            if (zI > best) {
                best = zI;
                state = ((k - 1) << 2) | 1;
            }
            sum += zI;
        }
        states[i - 1] = state;
        posteriorQuals[i - 1] = static_cast<uint8_t>(baqPosteriorQuality(best, sum));
    };

    // Backward.
    {
        const double v = scale_[size_t(m)] > 0.0 && end > 0.0 ? sM / scale_[size_t(m)] / end : 0.0;
        for (int k = rowBegin(m); k <= rowEnd(m); ++k) {
            double* c = at(bwd, m, k);
            c[0] = c[1] = v;
            c[2] = 0.0;
        }
        decode(m);
    }
    for (int i = m - 1; i >= 1; --i) {
        for (int k = rowEnd(i); k >= rowBegin(i); --k) {
            double* c = at(bwd, i, k);
            const double g = k == r ? 0.0 : emission(i + 1, k + 1) * get(bwd, i + 1, k + 1, 0);
            const double nextIns = get(bwd, i + 1, k, 1);
            const double nextDel = get(bwd, i, k + 1, 2);
            c[0] = MM * g + kInsertionEmission * MI * nextIns + MD * nextDel;
            c[1] = IM * g + kInsertionEmission * II * nextIns;
            c[2] = DM * g + DD * nextDel;
        }
        scaleRow(bwd, i, scale_[size_t(i)]);
        decode(i);
    }
}
