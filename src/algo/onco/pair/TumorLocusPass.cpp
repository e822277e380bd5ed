// The per-locus activity test of the quality-30 LOD callers.
#include "algo/onco/pair/TumorLocusPass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/StrandBiasAnnotator.h"
#include "base/Log10Math.h"
#include "base/Printer.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

// A deletion counts as an alternate base of this quality.
constexpr int kDeletionQual = 30;
constexpr uint32_t kNextToEvent = CIGAR_KIND_INS | CIGAR_KIND_DEL | CIGAR_KIND_SOFT_CLIP;
// The debug level of a position sits above bit 0 of its stats flags.
constexpr int kLevelShift = 1;
// TumorLocusPass.h reads this bit and the debug level with a literal 1 in coveredByNormal and
// debugLevel, so the bit layout has to change in both places together.
constexpr int kCoveredByNormal = 0x1;
constexpr int32_t kFisherCap = 2000;
// A fragment of this many bases or fewer reads into its mate's adapter.
constexpr int kShortFragment = 100;

// Upper case only: a lower-case reference base would be flagged ACTIVE_NOT_ACGT.
inline bool isAcgt(char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; }

// Whether the base at `p` of a match segment is alternate evidence: it
// differs from the reference, or it is the segment's edge next to an
// insertion, deletion or soft clip.
inline bool alternateBase(const CigarCursor& c, uint32_t p, char base, char ref) {
    // Edge bases count even when they match. A G over a reference G directly before an insertion
    // is alternate evidence, which is how insertions, having no reference position of their own,
    // enter the counts.
    return base != ref || (p == c.sloc && (c.prevKind & kNextToEvent)) ||
           (p + 1 == c.eloc && (c.nextKind & kNextToEvent));
}

// Calls `f(offset, alternate, base, quality)` for each candidate of
// `candidates` (window offsets, sorted, a sentinel last) that the read's
// walk over [lo, hi) covers; `alternate` is -1 for a deletion.
template <class F>
void forCoveredCandidates(const Read& read, int32_t lo, int32_t hi, uint32_t begin, const std::vector<int>& candidates,
                          const char* ref, F f) {
    const char* seq = read.getSeq();
    const uint8_t* qual = read.getQual();
    CigarCursor c;
    CigarCursor::init(read, c, Locus(lo), Locus(hi), CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    // Candidates are window offsets while the walk uses contig positions, hence the subtraction of
    // begin here and the additions below. The cursor `at` only moves forward, because segments
    // arrive in ascending order.
    auto at = std::lower_bound(candidates.begin(), candidates.end(), int(uint32_t(lo) - begin));
    while (CigarCursor::next(read, c)) {
        while (uint32_t(*at) + begin < c.sloc) ++at;
        // The loops have no end test on the list. The sentinel is the window length, so it maps to
        // the window's end and stops both as long as hi lies within the window.
        for (; uint32_t(*at) + begin < c.eloc; ++at) {
            const uint32_t p = uint32_t(*at) + begin;
            if (c.kind == CIGAR_KIND_DEL) {
                f(size_t(*at), -1, 'D', kDeletionQual);
                continue;
            }
            // Distance into the segment added to the segment's read offset gives the index of the
            // base in the read.
            const int32_t q = c.soff + int32_t(p - c.sloc);
            f(size_t(*at), alternateBase(c, p, seq[q], ref[p - begin]) ? 1 : 0, seq[q], int(qual[q]));
        }
    }
}

}  // namespace

void fragmentSpan(const Read& read, int32_t& lo, int32_t& hi) {
    lo = read.pos;
    hi = read.end;
    const bool paired = (read.flag & 0x1) && !(read.flag & 0x4) && !(read.flag & 0x8);
    const bool oneReversed = bool(read.flag & 0x10) != bool(read.flag & 0x20);
    // Everything but a short, properly oriented pair keeps the full alignment. An isize of 0 gives
    // no usable fragment length.
    if (read.isize == 0 || read.isize > kShortFragment || !paired || !oneReversed) return;
    // A reverse read runs past the fragment on its left. For example, a read over [960, 1060)
    // whose mate starts at 1000 is cut to [1000, 1060).
    if (read.flag & 0x10) {
        if (read.end > read.mpos + 1) lo = std::max(lo, read.mpos);
    } else if (read.pos <= read.mpos + read.isize) {
        // A forward read runs past the fragment on its right. For example, a read over [1000,
        // 1100) with isize 60 and its mate at 1000 is cut to [1000, 1060).
        hi = std::min(hi, read.pos + std::abs(read.isize));
    }
}

const std::array<double, 7>& quality30Terms() {
    static const std::array<double, 7> terms = [] {
        const double e = std::pow(10.0, -3.0);
        return std::array<double, 7>{
            std::log10(1 - e),
            log10AddApprox(std::log10(1 - e) - std::log10(2.0), std::log10(e / 3) - std::log10(2.0)),
            -3.0 - std::log10(3.0),
            1 - e,
            (1 - e) / 3,
            e / 3,
            std::log10(2 * (1 - e) / 3)};
    }();
    return terms;
}

// Must precede each run: countTumor increments the counts in place and selectFraction leaves the
// flag word of a passing position untouched, so both depend on the zeros written here. Only the
// pointer to the reference is kept, so the bases must outlive the pass's use of the window.
void TumorLocusPass::reset(uint32_t windowBegin, size_t n, const char* windowRef) {
    begin = windowBegin;
    end = windowBegin + uint32_t(n);
    ref = windowRef;
    stats.assign(n, ActiveLocusStats());
    flags.assign(n, 0);
    candidates1.clear();
    candidates2.clear();
    prefix1.assign(n + 1, 0);
    prefix2.assign(n + 1, 0);
}

// Goes after reset, which clears it. Levels are ORed in, so a second call can add bits but not
// remove them.
void TumorLocusPass::setDebugLevel(size_t i, int level) { stats[i].flags |= level << kLevelShift; }

bool TumorLocusPass::walkSpan(const Read& read, int32_t& lo, int32_t& hi) const {
    fragmentSpan(read, lo, hi);
    lo = std::max(lo, int32_t(begin));
    hi = std::min(hi, int32_t(end));
    // A non-empty span also guarantees that lo - begin and hi - begin are valid indexes into the
    // prefix arrays of n + 1 entries.
    return lo < hi && read.nCigar > 0;
}

// The order is fixed: each stage reads the counts, flags or candidate list left by the one before
// it.
void TumorLocusPass::run(const TumorLocusSettings& s, const ReadList& reads, bool normalCheck) {
    countTumor(s, reads);
    selectFraction(s);
    scoreTumor(s, reads);
    selectTumorLod(s);
    if (!normalCheck) return;
    scoreNormal(s, reads);
    checkNormal(s);
}

void TumorLocusPass::countTumor(const TumorLocusSettings& s, const ReadList& reads) {
    // Deletions have no base quality, so they pass or fail as a group. With the default minimum of
    // 10 they count; with 30 or more they do not.
    const bool deletionCounts = s.minBaseQual < kDeletionQual;
    for (const Read* read : reads) {
        if (readSampleId(*read) != s.tumorSampleId || int(read->mapq) < s.tumorMinMapq) continue;
        int32_t lo = 0, hi = 0;
        if (!walkSpan(*read, lo, hi)) continue;
        const char* seq = read->getSeq();
        const uint8_t* qual = read->getQual();
        CigarCursor c;
        CigarCursor::init(*read, c, Locus(lo), Locus(hi), CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        while (CigarCursor::next(*read, c)) {
            for (uint32_t p = c.sloc; p < c.eloc; ++p) {
                ActiveLocusStats& st = stats[p - begin];
                // Depth is taken before the quality test, so it can exceed the sum of reference
                // and alternate counts.
                ++st.depth;
                const bool dump = (st.flags >> kLevelShift) & 0x80;
                if (c.kind == CIGAR_KIND_DEL) {
                    if (!deletionCounts) continue;
                    ++st.tumorAltCount;
                    if (dump)
                        printMessage("lociCalcSingleRead1 %s %d D %d N\n", read->name, int(read->mapq), kDeletionQual);
                    continue;
                }
                const int32_t q = c.soff + int32_t(p - c.sloc);
                // Strict: with a minimum of 10, a base of quality 10 is dropped and one of 11
                // counts.
                if (int(qual[q]) <= s.minBaseQual) continue;
                const bool alt = alternateBase(c, p, seq[q], ref[p - begin]);
                ++(alt ? st.tumorAltCount : st.tumorRefCount);
                if (dump)
                    printMessage("lociCalcSingleRead1 %s %d %c %d %c\n", read->name, int(read->mapq), seq[q],
                                 int(qual[q]), alt ? 'N' : 'R');
            }
        }
    }
}

void TumorLocusPass::selectFraction(const TumorLocusSettings& s) {
    const size_t n = stats.size();
    candidates1.clear();
    prefix1.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        ActiveLocusStats& st = stats[i];
        const int total = st.tumorRefCount + st.tumorAltCount;
        // The tests run in this order so that a position gets a single reason and the division
        // below never sees a total of 0.
        if (!isAcgt(ref[i])) {
            flags[i] = ACTIVE_NOT_ACGT;
        } else if (total == 0) {
            flags[i] = ACTIVE_NO_TUMOR_BASE;
        } else {
            st.tumorAltFrac = double(st.tumorAltCount) / total;
            if (st.tumorAltFrac < double(s.minTumorAlleleFrac))
                flags[i] = ACTIVE_LOW_FRACTION;
            else
                candidates1.push_back(int(i));
        }
        prefix1[i + 1] = prefix1[i] + (flags[i] == 0);
    }
    // Sentinel that ends the walk in forCoveredCandidates; loops over the list itself stop one
    // short of it.
    candidates1.push_back(int(n));
}

void TumorLocusPass::scoreTumor(const TumorLocusSettings& s, const ReadList& reads) {
    const double* T = s.terms;
    const bool deletionCounts = s.minBaseQual < kDeletionQual;
    for (const Read* read : reads) {
        if (readSampleId(*read) != s.tumorSampleId || int(read->mapq) < s.tumorMinMapq) continue;
        int32_t lo = 0, hi = 0;
        if (!walkSpan(*read, lo, hi)) continue;
        // Equal prefix counts at both ends mean that no candidate lies in the span, so the CIGAR
        // walk is skipped.
        if (prefix1[size_t(hi) - begin] == prefix1[size_t(lo) - begin]) continue;
        forCoveredCandidates(*read, lo, hi, begin, candidates1, ref, [&](size_t i, int alt, char base, int q) {
            // The read and base filters must match those of countTumor, or the sums would cover
            // other bases than the fraction f was computed from.
            if (alt < 0 ? !deletionCounts : q <= s.minBaseQual) return;
            ActiveLocusStats& st = stats[i];
            const double f = st.tumorAltFrac;
            if (alt == 0) {
                // Each base is scored under a mixture with alternate fraction f and under the pure
                // reference model. With 18 reference and 2 alternate bases, f is 0.1: each
                // reference base adds about -0.046 to the LOD and each alternate about 3.08, so
                // the LOD is about 5.33 and passes the default 4. One alternate among 20 gives
                // about 2.62 and fails.
                st.tumorAltSum += std::log10((1 - f) * T[3] + f * T[5]);
                st.tumorRefSum += T[0];
                return;
            }
            st.tumorAltSum += std::log10((1 - f) * T[4] + f * T[3]);
            st.tumorRefSum += T[2];
            if ((st.flags >> kLevelShift) & 0x80)
                printMessage("lociCalcSingleRead2 %s %d %c %d N\n", read->name, int(read->mapq), base, q);
        });
    }
}

void TumorLocusPass::selectTumorLod(const TumorLocusSettings& s) {
    candidates2.clear();
    for (size_t k = 0; k + 1 < candidates1.size(); ++k) {
        const size_t i = size_t(candidates1[k]);
        if (flags[i] != 0) continue;
        ActiveLocusStats& st = stats[i];
        st.tumorLod = st.tumorAltSum - st.tumorRefSum;
        if (st.tumorLod > double(s.minInitTumorLod))
            candidates2.push_back(int(i));
        else
            flags[i] = ACTIVE_LOW_TUMOR_LOD;
    }
    const size_t n = stats.size();
    candidates2.push_back(int(n));
    prefix2.assign(n + 1, 0);
    // Rebuilt because the LOD test has just flagged more positions.
    for (size_t i = 0; i < n; ++i) prefix2[i + 1] = prefix2[i] + (flags[i] == 0);
}

void TumorLocusPass::scoreNormal(const TumorLocusSettings& s, const ReadList& reads) {
    const double* T = s.terms;
    const bool deletionCounts = s.minBaseQual < kDeletionQual;
    for (const Read* read : reads) {
        if (readSampleId(*read) == s.tumorSampleId) continue;
        int32_t lo = 0, hi = 0;
        if (!walkSpan(*read, lo, hi)) continue;
        if (prefix2[size_t(hi) - begin] == prefix2[size_t(lo) - begin]) continue;
        forCoveredCandidates(*read, lo, hi, begin, candidates2, ref, [&](size_t i, int alt, char base, int q) {
            ActiveLocusStats& st = stats[i];
            // Set before the quality test, so a low-quality base or an uncounted deletion still
            // marks the position as covered, with nothing added to either sum.
            st.flags |= kCoveredByNormal;
            ++st.depth;
            if (alt < 0 ? !deletionCounts : q <= s.minBaseQual) return;
            if (alt == 0) {
                st.normalHetSum += T[1];
                st.normalRefSum += T[0];
                ++st.normalRefCount;
                return;
            }
            st.normalHetSum += T[6];
            st.normalRefSum += T[2];
            ++st.normalAltCount;
            if ((st.flags >> kLevelShift) & 0x80)
                printMessage("lociCalcSingleRead3 %s %d %c %d N\n", read->name, int(read->mapq), base, q);
        });
    }
}

void TumorLocusPass::checkNormal(const TumorLocusSettings& s) {
    // Outside the open interval p stays 0. A limit of 0 then lets the alternate-count rule decide
    // alone, while a limit of 1 or more switches that rule off.
    const bool fisher = s.maxFisherPvActive > 0 && s.maxFisherPvActive < 1;
    for (size_t k = 0; k + 1 < candidates2.size(); ++k) {
        const size_t i = size_t(candidates2[k]);
        if (flags[i] != 0) continue;
        ActiveLocusStats& st = stats[i];
        double p = 0;
        if (fisher) {
            ContingencyTable table{{st.tumorRefCount, st.normalRefCount, st.tumorAltCount, st.normalAltCount}};
            p = fisherExactTest(kFisherCap, table, true);
        }
        // Positive values favour the reference model over the heterozygous one. A reference base
        // adds about 0.30 and an alternate takes away about 3.30, so with the default minimum of
        // 1.0 a covered position needs four reference bases (about 1.20) to stay active; three
        // give about 0.90.
        st.normalLod = st.normalRefSum - st.normalHetSum;
        // A position that no normal read covers stays active, since its LOD of 0 says nothing
        // about the normal.
        if (s.hasNormal && (st.flags & kCoveredByNormal) &&
            (st.normalLod <= s.minNormalLodActive ||
             (st.normalAltCount >= s.maxNormalAltActive && p >= s.maxFisherPvActive)))
            flags[i] |= ACTIVE_IN_NORMAL;
    }
}

void TumorLocusPass::printLocus(const char* contig, size_t i) const {
    if (flags[i] & (ACTIVE_NOT_ACGT | ACTIVE_LOW_FRACTION | ACTIVE_NO_TUMOR_BASE)) return;
    const ActiveLocusStats& st = stats[i];
    // Window positions are 0-based; the printed ones are 1-based.
    const unsigned long at = (unsigned long)(begin + i) + 1;
    printMessage("At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n", contig, at,
                 st.tumorRefCount, st.tumorAltCount, st.tumorAltFrac, st.tumorAltSum, st.tumorRefSum, st.tumorLod);
    if (flags[i] & ACTIVE_LOW_TUMOR_LOD) return;
    printMessage("At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n", contig, at,
                 st.normalRefCount, st.normalAltCount, st.normalRefSum, st.normalHetSum, st.normalLod);
    if (flags[i] & ACTIVE_IN_NORMAL) return;
    if (st.flags & kCoveredByNormal)
        printMessage("Locus %s:%lu is active after check normal.\n", contig, at);
    else
        printMessage("Locus %s:%lu is active without normal.\n", contig, at);
}
