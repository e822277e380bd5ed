// The pileup caller's likelihood tables, the row additions and the
// accumulation of one read segment.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "algo/vcalgo/AlleleCount.h"
#include "algo/vcall/Pileupcall.h"
#include "base/Log10Math.h"
#include "base/ProfileTimer.h"
#include "base/RunActivity.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

// A single row is picked by quality and base, 256 * 4 = 1024 rows; a paired row by two qualities
// and two bases, 256 * 256 * 16 = 1048576 rows. The index arithmetic in init, release and
// tableBytes all rest on these counts.
constexpr int kQualities = 256;
constexpr int kSingleRows = kQualities * 4;
constexpr int kPairedRows = kQualities * kQualities * 16;

// Per genotype of the four bases, in GenotypeIndex order, the copies of each
// base.
std::vector<int> genotypeCounts(int ploidy) {
    std::vector<int> counts;
    for (GenotypeIndex g(3, ploidy); g.index >= 0; g.next())
        for (int a = 0; a < 4; ++a) counts.push_back(g.counts[size_t(a)]);
    return counts;
}

// row[g] = log10(sum over a of n_a(g) * h[a]) - log10 P.
void fillRow(double* row, const double h[4], const std::vector<int>& counts, int genotypes, double log10Ploidy) {
    for (int g = 0; g < genotypes; ++g) {
        const int* n = counts.data() + 4 * g;
        // Each of the P chromosome copies is equally likely to be the source, hence the division
        // by P. With ploidy 2 and an A seen at quality 30, AA gets about -0.0005, AC about -0.301
        // (one half) and CC about -3.436.
        const double sum = n[0] * h[0] + n[1] * h[1] + n[2] * h[2] + n[3] * h[3];
        row[g] = std::log10(sum) - log10Ploidy;
    }
}

}  // namespace

PileupLookup::~PileupLookup() { release(); }

// The entries of single and paired point into the rows block, so they are dropped together with
// it. init calls this first, which lets one lookup be initialised again without leaking the old
// block.
void PileupLookup::release() {
    std::free(rows);
    rows = nullptr;
    std::fill(single, single + kSingleRows, nullptr);
    paired.reset();
}

size_t PileupLookup::tableBytes() const {
    if (!rows) return 0;
    // Counts the doubles of the rows block only; the pointer arrays are not included.
    const size_t n = kSingleRows + (paired ? kPairedRows : 0);
    return n * size_t(genotypeStride) * sizeof(double);
}

void PileupLookup::init(PileupLookup& lookup, const PileupParam& param) {
    OLVEX_PROFILE_SCOPE("init_lookup");
    const int P = param.ploidy;
    const long long genotypes = GenotypeIndex::numGenotypes(P, 3);
    lookup.release();
    lookup.ploidy = P;
    lookup.minBaseQual = param.min_base_qual;
    // An odd genotype count is rounded up so that each row starts on a 16-byte boundary, as the
    // aligned loads in addPileupRow require. Ploidy 2 has 10 genotypes and stride 10; ploidy 4 has
    // 35 and stride 36.
    lookup.genotypeStride = int(genotypes + (genotypes & 1));
    const size_t stride = size_t(lookup.genotypeStride);
    const bool withPairs = P == 2;
    const size_t nRows = kSingleRows + (withPairs ? kPairedRows : 0);
    void* block = nullptr;
    const MemorySizedBy sizedBy("--ploidy", P);
    if (posix_memalign(&block, 16, nRows * stride * sizeof(double)) != 0) throwOutOfMemory();
    lookup.rows = static_cast<double*>(block);
    // fillRow writes the real genotypes only, so this fill is what keeps the padding element of an
    // odd row at 0. Sums over rows then keep it at 0 too, and genotypeSnp may scan a whole stride
    // for data.
    std::fill(lookup.rows, lookup.rows + nRows * stride, 0.0);

    // Fragment error: log10 P(true base k | allele a).
    const double inf = std::numeric_limits<double>::infinity();
    double fragment[4][4];
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 4; ++a)
            fragment[k][a] = P == 2 ? (k == a ? std::log10(1 - 1e-4) : std::log10(1e-4 / 3)) : (k == a ? 0 : -inf);
    const double log10Three = log10Cached(3);
    const double log10Ploidy = log10Cached(P);
    // Sequencing error: log10 P(observed i | true k, q).
    auto observed = [log10Three](int i, int k, int q) {
        return i == k ? std::log10(1 - std::pow(10.0, -q / 10.0)) : -q / 10.0 - log10Three;
    };
    const std::vector<int> counts = genotypeCounts(P);

    for (int q = 0; q < kQualities; ++q)
        for (int i = 0; i < 4; ++i) {
            double h[4];
            for (int a = 0; a < 4; ++a) {
                h[a] = 0;
                // Sums over the base k that the fragment really carried. For a ploidy other than 2
                // the fragment term is 0 or -infinity, so only k == a contributes.
                for (int k = 0; k < 4; ++k) h[a] += std::pow(10.0, fragment[k][a] + observed(i, k, q));
            }
            double* row = lookup.rows + size_t(q * 4 + i) * stride;
            fillRow(row, h, counts, int(genotypes), log10Ploidy);
            lookup.single[q * 4 + i] = row;
        }
    if (!withPairs) return;

    // Linear terms of the paired rows: 10^fragment and, per quality and
    // observed base, 10^log10 P(i | k, q), 1 for quality 0 (no observation).
    double fragmentLinear[4][4];
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 4; ++a) fragmentLinear[k][a] = std::pow(10.0, fragment[k][a]);
    std::vector<double> seen(size_t(kQualities) * 16);
    for (int q = 0; q < kQualities; ++q)
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k)
                seen[size_t(q * 16 + i * 4 + k)] = q == 0 ? 1.0 : std::pow(10.0, observed(i, k, q));
    // The pointers start uninitialised; both branches of the loop below set their entry, so none
    // is left unset.
    lookup.paired.reset(new const double*[kPairedRows]);
    double* row = lookup.rows + size_t(kSingleRows) * stride;
    for (int q1 = 0; q1 < kQualities; ++q1)
        for (int q2 = 0; q2 < kQualities; ++q2)
            for (int i = 0; i < 4; ++i)
                for (int e = 0; e < 4; ++e, row += stride) {
                    // The loops run in index order, so row always sits at kSingleRows + index. For
                    // q1 = 30, q2 = 20, i = 0, e = 1 the index is 123201, and the swapped row
                    // copied below is 82404, filled when q1 was 20.
                    const size_t index = size_t(q1 * 4096 + q2 * 16 + i * 4 + e);
                    if (q2 < q1) {
                        // The mates' terms multiply in either order to the
                        // same doubles: the row of the swapped pair, built
                        // earlier, is this row.
                        const double* swapped = lookup.paired[size_t(q2 * 4096 + q1 * 16 + e * 4 + i)];
                        std::copy(swapped, swapped + stride, row);
                        lookup.paired[index] = row;
                        continue;
                    }
                    const double* s1 = seen.data() + q1 * 16 + i * 4;
                    const double* s2 = seen.data() + q2 * 16 + e * 4;
                    double both[4];
                    // The mates read the same fragment base k, so their terms multiply before the
                    // sum over k, not after it.
                    for (int k = 0; k < 4; ++k) both[k] = s1[k] * s2[k];
                    double h[4];
                    for (int a = 0; a < 4; ++a)
                        h[a] = fragmentLinear[0][a] * both[0] + fragmentLinear[1][a] * both[1] +
                               fragmentLinear[2][a] * both[2] + fragmentLinear[3][a] * both[3];
                    fillRow(row, h, counts, int(genotypes), log10Ploidy);
                    lookup.paired[index] = row;
                }
}

// Both pointers must be 16-byte aligned and the stride even. Stride 10, the ploidy 2 row, is
// written out without a loop.
void addPileupRow(double* dst, const double* src, int stride) {
    if (stride == 10) {
        _mm_store_pd(dst, _mm_add_pd(_mm_load_pd(dst), _mm_load_pd(src)));
        _mm_store_pd(dst + 2, _mm_add_pd(_mm_load_pd(dst + 2), _mm_load_pd(src + 2)));
        _mm_store_pd(dst + 4, _mm_add_pd(_mm_load_pd(dst + 4), _mm_load_pd(src + 4)));
        _mm_store_pd(dst + 6, _mm_add_pd(_mm_load_pd(dst + 6), _mm_load_pd(src + 6)));
        _mm_store_pd(dst + 8, _mm_add_pd(_mm_load_pd(dst + 8), _mm_load_pd(src + 8)));
        return;
    }
    for (int k = 0; k < stride; k += 2) _mm_store_pd(dst + k, _mm_add_pd(_mm_load_pd(dst + k), _mm_load_pd(src + k)));
}

// Gives the same sums as addPileupRow but asks for neither alignment nor an even stride.
void addPileupRowPlain(double* dst, const double* src, int stride) {
    for (int k = 0; k < stride; ++k) dst[k] += src[k];
}

void mateOverlapClip(const Read& read, uint32_t& wb, uint32_t& we) {
    const int64_t t = read.isize;
    if (t == 0 || t > 100) return;
    // Flag 0x1 marks a paired read and 0xc an unmapped read or mate; without two mapped mates
    // there is no position to clip at.
    if (!(read.flag & 0x1) || (read.flag & 0xc)) return;
    const bool reverse = read.flag & 0x10, mateReverse = read.flag & 0x20;
    if (reverse == mateReverse || read.mpos < 0) return;
    const int64_t m = read.mpos;
    if (reverse) {
        if (m + 1 < read.end) wb = std::max<uint32_t>(wb, uint32_t(m));
    } else if (m + t >= read.pos) {
        we = uint32_t(std::min<int64_t>(we, read.pos + (t < 0 ? -t : t)));
    }
}

void addBaseLikelihoods(const Read& read, const CigarCursor& c, uint32_t windowBegin, uint32_t segmentBegin,
                        uint32_t segmentEnd, const char* refWindow, int32_t* siteCounts, double* sampleRows,
                        const PileupLookup& lookup, void (*addRow)(double*, const double*, int)) {
    const char* seq = read.getSeq();
    const uint8_t* qual = read.getQual();
    const int stride = lookup.genotypeStride;
    for (uint32_t x = segmentBegin; x < segmentEnd; ++x) {
        const size_t i = x - windowBegin;
        const char r = refWindow[i];
        if (r == 'N' || r == 'n') continue;
        // Offset of the reference position x within the read, counted from the start of this match
        // segment.
        const int32_t off = c.soff + int32_t(x - c.sloc);
        if (off < 0 || off >= read.len) continue;
        const int code = kPileupBaseCode[uint8_t(seq[off])];
        if (code <= 3) {
            // A base counts for no more than its read's mapping quality: quality 35 in a read
            // mapped at 20 uses the rows of quality 20.
            const int q = std::min<int>(qual[off], read.mapq);
            if (q >= lookup.minBaseQual) addRow(sampleRows + i * size_t(stride), lookup.singleRow(q, code), stride);
        }
        // Depth includes bases that were too poor or not A, C, G or T, although they added no row.
        // The even slot holds depth and the odd slot deletions.
        ++siteCounts[2 * i];
    }
}
