// The pileup caller's indels: candidates from the cigars of a window's
// reads, and the genotyping of one candidate site from read-versus-haplotype
// likelihoods of the pair HMM.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "algo/vcalgo/PairHMM.h"
#include "algo/vcall/Pileupcall.h"
#include "base/Log10Math.h"
#include "base/ProfileTimer.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

// Bytewise over the shorter length, a proper prefix first.
int compareBases(const Allele& x, const Allele& y) {
    const int n = std::min(x.length, y.length);
    // An empty side skips memcmp, which needs valid pointers even for zero bytes; the lengths
    // below then decide, so an empty allele sorts first.
    if (n > 0) {
        const int c = std::memcmp(x.bases, y.bases, size_t(n));
        if (c != 0) return c;
    }
    return x.length < y.length ? -1 : x.length > y.length ? 1 : 0;
}

// An empty allele passes, which lets through the missing side of a pure insertion or deletion.
// Lower-case bases and N fail.
bool plainBases(const Allele& a) {
    for (int k = 0; k < a.length; ++k) {
        const char c = a.bases[k];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    }
    return true;
}

// The indel segments of a read's cigar that count as events of the window
// [begin, end): f(kind, x, cursor) for each insertion or deletion starting
// at x, begin < x <= end, x not the read's first position in the window. The
// walk covers [max(begin, read start), read end) after the mate-overlap
// clip; cb and ce receive those bounds. False (no walk) when nothing is
// left.
template <typename F>
bool forEachIndelEvent(const Read& read, uint32_t begin, uint32_t end, uint32_t& cb, uint32_t& ce, F&& f) {
    if (read.nCigar == 0 || read.pos < 0 || read.end <= read.pos) return false;
    CigarCursor c;
    CigarCursor::init(read, c, begin, Locus(read.end), CIGAR_KIND_INS | CIGAR_KIND_DEL);
    mateOverlapClip(read, c.wbeg, c.wend);
    // The bounds are written even when the clip leaves nothing, but stay untouched on the first
    // return above, so callers must initialise them.
    cb = c.wbeg;
    ce = c.wend;
    if (cb >= ce) return false;
    while (CigarCursor::next(read, c)) {
        const uint32_t x = c.sloc;
        // Stopping here relies on the cursor moving forward along the reference. x == end still
        // counts because its anchor, x - 1, is the window's last position.
        if (x > end) break;
        // For begin = 100, x = 100 would anchor at 99 and give the callers index -1. At x == cb
        // the base before the event lies outside the clipped read.
        if (x <= begin || x == cb) continue;
        f(c.kind, x, c);
    }
    return true;
}

}  // namespace

bool Pileupcall::Engine::AlleleOrder::operator()(const AllelePair& x, const AllelePair& y) const {
    // Comparing ref first puts insertions, whose ref is empty, ahead of the deletions at an
    // anchor; the prefix search in findIndelCandidates stops at the first deletion because of
    // this.
    const int r = compareBases(x.ref, y.ref);
    return r != 0 ? r < 0 : compareBases(x.alt, y.alt) < 0;
}

// Reads are walked twice per sample: once to total coverage and events by anchor, once to collect
// alleles where events are frequent enough. Alleles then need enough support over the samples
// together to reach indelSites. siteCounts must hold two zeroed entries per window position on
// entry, and is zeroed again at the end.
void Pileupcall::Engine::findIndelCandidates(const ReadList& reads, uint32_t begin, uint32_t end) {
    indelSites.clear();
    indelAlleles_.clear();
    if (end <= begin) return;
    const size_t width = end - begin;
    indelCoverage_.assign(width, 0);
    indelEvents_.assign(width, 0);
    const char* ref = refBases.data();

    for (size_t col = 0; col < sampleIds->size(); ++col) {
        auto used = [&](const Read& read) { return columnOf(read) == int(col) && read.mapq >= min_base_qual; };
        for (const Read* read : reads) {
            if (!used(*read)) continue;
            // Equal zero bounds make the coverage loop below empty when the read is rejected
            // before its walk.
            uint32_t cb = 0, ce = 0;
            forEachIndelEvent(*read, begin, end, cb, ce,
                              [&](uint32_t, uint32_t x, const CigarCursor&) { ++indelEvents_[x - 1 - begin]; });
            for (uint32_t p = cb; p < std::min(ce, end); ++p) ++indelCoverage_[p - begin];
        }
        // This needs a second pass because the fraction test compares against the sample's
        // complete totals.
        for (const Read* read : reads) {
            if (!used(*read)) continue;
            const char* seq = read->getSeq();
            uint32_t cb = 0, ce = 0;
            forEachIndelEvent(*read, begin, end, cb, ce, [&](uint32_t kind, uint32_t x, const CigarCursor& c) {
                const uint32_t anchor = x - 1;
                const size_t i = anchor - begin;
                // Even entries count insertions and odd ones deletions. This comes before the
                // tests below, so events whose allele is not kept still count towards the site.
                ++siteCounts[2 * i + (kind == CIGAR_KIND_DEL ? 1 : 0)];
                // At least a quarter of the sample's coverage must show an event, insertions and
                // deletions together: with coverage 20, 5 events pass and 4 do not.
                if (indelCoverage_[i] * 0.25 > indelEvents_[i]) return;
                if (kind == CIGAR_KIND_DEL) {
                    const int32_t length = int32_t(c.eloc - c.sloc);
                    // A deletion reaching past the fetched reference has no
                    // bases to show (nor a haplotype to score).
                    if (int64_t(x) + length > refEnd) return;
                    const AllelePair del{Allele{ref + (x - uint32_t(refStart)), length, 0}, Allele{}};
                    ++indelAlleles_[anchor][del];
                    return;
                }
                // An insertion right after a deletion is an aligner's way of
                // writing a substitution, not an insertion of its own.
                if (c.prevKind == CIGAR_KIND_DEL) return;
                const int32_t length = c.eoff - c.soff;
                if (length <= 0 || c.eoff > read->len) return;
                // The allele points into the read's own sequence, as a deletion points into
                // refBases. Both must stay in place while indelSites is in use, since
                // genotypeIndel copies from these pointers.
                const AllelePair ins{Allele{}, Allele{seq + c.soff, length, 0}};
                auto& alleles = indelAlleles_[anchor];
                if (x != ce) {
                    ++alleles[ins];
                    return;
                }
                // The read ends inside the insertion: its bases may be a
                // prefix of the true insertion.
                bool matched = false, replaced = false;
                for (auto it = alleles.begin(); it != alleles.end() && it->first.ref.length == 0; ++it) {
                    const Allele& known = it->first.alt;
                    // A partial insertion supports each known one that it begins: AC adds one to
                    // both ACG and ACGT.
                    if (known.length >= length && std::memcmp(known.bases, ins.alt.bases, size_t(length)) == 0) {
                        ++it->second;
                        matched = true;
                    } else if (known.length < length &&
                               std::memcmp(known.bases, ins.alt.bases, size_t(known.length)) == 0) {
                        // A shorter known insertion gives way to the longer one and hands over its
                        // support: AC seen 3 times, then ACG, leaves ACG with 4, added to what ACG
                        // already had.
                        const int support = it->second + (matched ? 0 : 1);
                        alleles.erase(it);
                        alleles[ins] += support;
                        replaced = true;
                        // The erased iterator must not be advanced, so the search has to end here.
                        break;
                    }
                }
                if (!matched && !replaced) alleles[ins] = 1;
            });
        }
        // Coverage and events restart so that the quarter test stays within one sample; siteCounts
        // and indelAlleles_ keep adding up across samples.
        std::fill(indelCoverage_.begin(), indelCoverage_.end(), 0);
        std::fill(indelEvents_.begin(), indelEvents_.end(), 0);
    }

    for (const auto& [anchor, alleles] : indelAlleles_) {
        const int32_t* counts = siteCounts + 2 * size_t(anchor - begin);
        // One kind alone must exceed 4: 4 insertions plus 4 deletions are not enough, 5 insertions
        // are.
        if (counts[0] <= 4 && counts[1] <= 4) continue;
        // With refEnd = 1000, anchors 80 to 919 remain. The signed 64-bit arithmetic keeps refEnd
        // - 80 from wrapping.
        if (int64_t(anchor) < 80 || int64_t(anchor) >= int64_t(refEnd) - 80) continue;
        for (const auto& [pair, support] : alleles) {
            if (support <= 4 || !plainBases(pair.ref) || !plainBases(pair.alt)) continue;
            AllelePair candidate = pair;
            // INT_MIN tells genotypeIndel that the event starts one base after the anchor; any
            // other mark makes it start at the anchor itself.
            candidate.alt.mark = INT_MIN;
            indelSites[anchor].push_back(candidate);
        }
    }
    indelAlleles_.clear();
    std::fill(siteCounts, siteCounts + 2 * width, 0);
}

// Builds a haplotype per candidate, scores the reads covering a against the reference and these
// haplotypes, sums the rows into genotype likelihoods per sample, and emits the site if it is
// called. The reads must be sorted by position.
void Pileupcall::Engine::genotypeIndel(uint32_t a, uint32_t begin, uint32_t, const ReadList& reads) {
    const auto site = indelSites.find(a);
    if (site == indelSites.end() || site->second.empty()) return;
    const std::vector<AllelePair>& candidates = site->second;
    const size_t n = candidates.size();
    const int64_t refFrom = refStart, refTo = refEnd;
    const char* ref = refBases.data();

    int maxChange = 0;
    for (const AllelePair& c : candidates) {
        const int change = c.alt.length - c.ref.length;
        // Keeps the sign of the largest length change; on a tie such as +2 and -2 the earlier
        // candidate wins.
        if (std::abs(change) > std::abs(maxChange)) maxChange = change;
    }
    // One haplotype per candidate: the reference window with the event put in.
    size_t total = 0;
    for (const AllelePair& c : candidates) {
        const int64_t start = int64_t(a) + (c.alt.mark == INT_MIN ? 1 : 0);
        // One candidate that does not fit the fetched reference ends the whole site, before
        // altAlleles is changed.
        if (refTo < start + c.ref.length || start < refFrom) return;
        total += size_t(refTo - refFrom - c.ref.length + c.alt.length);
    }
    // Sized once for the sum of the haplotypes, because altAlleles will point into this buffer and
    // a later reallocation would leave them dangling.
    haplotypeBuffer.resize(total);
    altAlleles.clear();
    char* out = haplotypeBuffer.data();
    for (const AllelePair& c : candidates) {
        const int64_t start = int64_t(a) + (c.alt.mark == INT_MIN ? 1 : 0);
        const int64_t length = refTo - refFrom - c.ref.length + c.alt.length;
        char* h = out;
        // For reference ACGT from position 10 and a = 11, deleting G starts at 12 and gives AC +
        // T, with length 3 and mark -1.
        h = std::copy(ref, ref + (start - refFrom), h);
        if (c.alt.length > 0) h = std::copy(c.alt.bases, c.alt.bases + c.alt.length, h);
        std::copy(ref + (start + c.ref.length - refFrom), ref + (refTo - refFrom), h);
        // From here mark holds the length change, which toVcfAlleles needs. After the sort below,
        // altAlleles and candidates may no longer agree by index.
        altAlleles.push_back(Allele{out, int32_t(length), c.alt.length - c.ref.length});
        out += length;
    }
    // Candidates of equal haplotypes keep their order.
    if (!given)
        std::stable_sort(altAlleles.begin(), altAlleles.end(),
                         [](const Allele& x, const Allele& y) { return compareBases(x, y) < 0; });

    readLikelihoods.clear();
    indelClips_.clear();
    indelColumns_.clear();
    readHaplotypes_.resize(n + 1);
    const int64_t lo = std::max<int64_t>({refFrom, int64_t(a) - 200, 0});
    const int64_t hi = std::min<int64_t>(int64_t(a) + 201, refTo);
    for (const Read* read : reads) {
        if (read->pos > int64_t(a)) break;
        if (int64_t(a) >= read->end || read->mapq < min_base_qual) continue;
        uint32_t cb = std::max<uint32_t>(begin, uint32_t(read->pos)), ce = uint32_t(read->end);
        mateOverlapClip(*read, cb, ce);
        if (!(cb <= a && a < ce)) continue;
        const size_t row = readLikelihoods.size();
        // The row, the clip and the column are appended together, so one index finds the same read
        // in the three containers.
        readLikelihoods.resize(row + n + 1, 0.0);
        ReadClip clip;
        clip.read = read;
        clip.soff = 0;
        clip.eoff = read->len;
        clip.sloc = cb;
        clip.eloc = ce;
        indelClips_.push_back(clip);
        indelColumns_.push_back(columnOf(*read));

        scoredClip_.resize(1);
        ReadClip& scratch = scoredClip_[0];
        // Equal zeros favour no genotype: for ploidy 2, log10(1 + 1) - log10(2) adds 0 to each.
        if (hi - 3 <= lo + 4 || !read->makeAdapterClip(Locus(lo + 4), Locus(hi - 3), a, maxChange, 20, scratch))
            continue;  // counts with a row of zeros
        const int64_t q = scratch.eoff - scratch.soff;
        const int64_t hapStart = std::max<int64_t>({lo, int64_t(scratch.sloc) - 3, 0});
        int64_t e = std::min<int64_t>(int64_t(scratch.eloc) + 3, hi);
        // Read bases can outnumber the reference span, as with an insertion. For sloc 1000, eloc
        // 1050 and q = 60, hapStart is 997 and e moves from 1053 to 1057.
        if (hapStart + q + 2 > e) e = hapStart + q;
        // Reserving the largest length change keeps this stretch inside the haplotypes shortened
        // by a deletion.
        const int64_t hapLen = std::min<int64_t>(hi - 1 - std::abs(maxChange), e) - hapStart - 1;
        if (hapLen <= 0) return;
        const int64_t offset = hapStart - refFrom;
        readHaplotypes_[0] = Allele{ref + offset, int32_t(hapLen), 1};
        for (size_t j = 0; j < n; ++j)
            readHaplotypes_[j + 1] = Allele{altAlleles[j].bases + offset, int32_t(hapLen), 0};
        OLVEX_PROFILE_SCOPE("pairhmm");
        PairHMM::computeLikelihoods(hmm, scoredClip_, readHaplotypes_, readLikelihoods.data() + row, 0, 1, 0);
    }

    // Genotype likelihoods of every sample from its reads' rows.
    const size_t rowLength = n + 1;
    const size_t reads_n = indelClips_.size();
    std::vector<std::vector<int>> counts;
    if (ploidy != 1 && ploidy != 2)
        for (GenotypeIndex g(n, ploidy); g.index >= 0; g.next()) counts.push_back(g.counts);
    const double log10Ploidy = log10Cached(ploidy);
    bool anyData = false;
    for (size_t col = 0; col < genotypes.size(); ++col) {
        std::vector<double>& gl = genotypes[col].gl;
        gl.clear();
        genotypes[col].ploidy = ploidy;
        bool has = false;
        for (size_t r = 0; r < reads_n; ++r) {
            if (indelColumns_[r] != int(col)) continue;
            const double* row = readLikelihoods.data() + r * rowLength;
            // A row starting with NaN adds nothing, and a sample with only such rows keeps an
            // empty gl.
            if (std::isnan(row[0])) continue;
            if (!has) {
                has = true;
                gl.assign(ploidy == 2 ? (n + 1) * (n + 2) / 2 : ploidy == 1 ? n + 1 : counts.size(), 0.0);
            }
            size_t g = 0;
            if (ploidy == 2) {
                // Genotypes run 0/0, 0/1, 1/1, 0/2 and so on, the VCF order; n = 2 gives 6. A read
                // comes from either allele with equal chance, hence the halved sum.
                for (size_t k = 0; k <= n; ++k)
                    for (size_t l = 0; l <= k; ++l) gl[g++] += log10AddApprox(row[k], row[l]) - log10Ploidy;
            } else if (ploidy == 1) {
                for (size_t l = 0; l <= n; ++l) gl[l] += row[l];
            } else {
                // An allele counts by its copies: for ploidy 3 and counts 2 and 1, the read adds
                // log10((2 * L0 + L1) / 3), L being the likelihoods.
                for (const std::vector<int>& c : counts) {
                    double sum = -INFINITY;
                    for (size_t l = 0; l <= n; ++l) sum = log10AddApprox(sum, row[l] + log10Cached(c[l]));
                    gl[g++] += sum - log10Ploidy;
                }
            }
        }
        if (!has) continue;
        anyData = true;
        const double m = *std::max_element(gl.begin(), gl.end());
        // The best genotype becomes 0 and the others are rounded to tenths, whole phred units:
        // 3.27 below the best becomes -3.3.
        for (double& x : gl) x = -0.1 * std::round(-10 * (x - m));
    }

    // VCF alleles from the anchor: REF long enough for the largest deletion
    // among the ALTs written.
    auto toVcfAlleles = [&](bool overAll) {
        int m = 0;
        for (const Allele& alt : altAlleles)
            if (overAll || alt.length != 0) m = std::min(m, alt.mark);
        const int64_t offset = int64_t(a) - refFrom;
        // A 2-base deletion beside a 1-base insertion gives m = -2: REF has 3 bases, the
        // deletion's ALT 1 and the insertion's 4. The ALTs still point into haplotypeBuffer, and
        // their marks are reset, so this can run only once per site.
        for (Allele& alt : altAlleles)
            if (alt.length != 0) alt = Allele{alt.bases + offset, alt.mark - m + 1, 0};
        return Allele{ref + offset, 1 - m, 0};
    };
    if (anyData) {
        double qual = 0;
        const int called = computeQual(altAlleles, genotypes, qual, emitMode, false, callConf, emitConf);
        if (called == 0) return;
        // A negative result sizes REF over the whole of altAlleles, including entries of length 0.
        const Allele refAllele = toVcfAlleles(called < 1);
        emitVariant(a, refAllele, altAlleles, genotypes, &reads, &indelClips_, readLikelihoods.data(), qual);
        return;
    }
    // Without read data, a site is written only for given alleles in EMIT_ALL mode, and only if
    // givenSnpSites lacks this position; its quality is NaN.
    if (emitMode == EMIT_ALL && given && !givenSnpSites.count(a)) {
        const Allele refAllele = toVcfAlleles(true);
        emitVariant(a, refAllele, altAlleles, genotypes, &reads, &indelClips_, readLikelihoods.data(), std::nan(""));
    }
}
