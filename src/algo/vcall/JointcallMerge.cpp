// The joint genotyping engine's site routines: breakend merging by BNDHAP
// haplotypes, the likelihood selection of alternate alleles, and the
// remapping of one input's samples onto the merged alleles.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "algo/DataReader.h"
#include "algo/VcfFields.h"
#include "algo/vcall/Jointcall.h"
#include "base/StringUtils.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// n choose k for the small numbers of genotype enumeration.
long long choose(long long n, int k) {
    // Zero for k above n is what lets genotypeOrder add a term for REF: the first copy of allele 0
    // asks for choose(0, 1), which has to add nothing.
    if (k < 0 || n < k) return 0;
    long long r = 1;
    // Multiplying before dividing keeps each division exact, because after step i the value of r
    // is itself the binomial n-k+i over i. For choose(5, 2) it goes 4 / 1 = 4, then 4 * 5 / 2 =
    // 10.
    for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return r;
}

// Position in VCF genotype order of the genotype with counts[a] copies of
// allele a: its alleles sorted, a1 <= ... <= aP, give the sum over m of
// choose(am + m - 1, m).
long long genotypeOrder(const std::vector<int>& counts) {
    long long index = 0;
    int m = 0;
    // Walking the alleles in ascending order visits the genotype's copies already sorted, so no
    // sort is needed. Diploid 1/2 has counts {0, 1, 1}: allele 1 is copy m = 1 and adds choose(1,
    // 1) = 1, allele 2 is copy m = 2 and adds choose(3, 2) = 3, giving index 4.
    for (size_t a = 0; a < counts.size(); ++a)
        for (int c = 0; c < counts[a]; ++c) {
            ++m;
            index += choose(static_cast<long long>(a) + m - 1, m);
        }
    return index;
}

// The homozygous genotype of allele a at ploidy p.
long long homozygousOrder(int a, int p) { return choose(static_cast<long long>(a) + p, p) - 1; }

// Pieces of `text` between `sep` bytes.
void splitView(std::string_view text, char sep, std::vector<std::string_view>& out) {
    // An empty text still yields one empty piece, and a trailing separator yields an empty last
    // piece. The pieces are views into the caller's text and must not outlive it.
    out.clear();
    for (;;) {
        const size_t at = text.find(sep);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return;
        text.remove_prefix(at + 1);
    }
}

// The FORMAT keys of a record with the positions of the keys the remapping
// reads (-1 when absent).
struct FormatKeys {
    std::vector<std::string_view> keys;
    int pl = -1, ad = -1, minDp = -1, dp = -1, gt = -1, sac = -1, gq = -1, sb = -1;

    void scan(const VCFCache::Event& ev) {
        splitView(ev.column(VCFCache::Event::FORMAT), ':', keys);
        // splitView returns one empty piece for an empty FORMAT column, which would otherwise
        // count as a key.
        if (keys.size() == 1 && keys[0].empty()) keys.clear();
        // One FormatKeys is scanned again for each event, so positions found in the previous
        // record have to be wiped. If a key occurs twice in a record, its last position is kept.
        pl = ad = minDp = dp = gt = sac = gq = sb = -1;
        for (size_t k = 0; k < keys.size(); ++k) {
            const std::string_view key = keys[k];
            const int i = static_cast<int>(k);
            if (key == "PL") pl = i;
            if (key == "AD") ad = i;
            if (key == "MIN_DP") minDp = i;
            if (key == "DP") dp = i;
            if (key == "GT") gt = i;
            if (key == "SAC") sac = i;
            if (key == "GQ") gq = i;
            if (key == "SB") sb = i;
        }
    }
    // MIN_DP and SB are left out of this test on purpose of output: mergeGenotypes reads them and
    // still hands their text on. GQ is located only so that it can be held back here.
    bool passedThrough(int k) const { return k != pl && k != ad && k != dp && k != gt && k != sac && k != gq; }
};

// Walks the tab-separated sample columns of a record.
struct SampleColumns {
    explicit SampleColumns(const VCFCache::Event& ev) : at(ev.column(VCFCache::Event::SAMPLES)), more(*at != '\0') {}
    // The next column split at ':'; false when the record has no more.
    bool next(std::vector<std::string_view>& fields) {
        // Every call consumes one column, so callers must call it for samples they ignore as well,
        // or the later columns would be matched to the wrong sample.
        if (!more) return false;
        const char* tab = strchr(at, '\t');
        splitView(std::string_view(at, tab ? static_cast<size_t>(tab - at) : strlen(at)), ':', fields);
        more = tab != nullptr;
        if (tab) at = tab + 1;
        return true;
    }
    // Declared ahead of `more` because members are initialised in declaration order and the
    // constructor derives `more` from *at. An empty sample column text therefore gives no columns
    // at all.
    const char* at;
    bool more;
};

// A sample may leave out trailing fields, so an index past its end reads the same as a key absent
// from FORMAT: both give an empty view, which missing() accepts as no value.
std::string_view field(const std::vector<std::string_view>& fields, int k) {
    return k >= 0 && static_cast<size_t>(k) < fields.size() ? fields[static_cast<size_t>(k)] : std::string_view();
}
bool missing(std::string_view v) { return v.empty() || v == "."; }

// The comma-separated integers of a value ("." items read 0); false for
// text that is not a list of integers.
bool parseInts(std::string_view text, std::vector<int>& out) {
    // On failure `out` keeps the items read before the bad one, so callers must not use it after
    // false. "3,.,7" gives 3, 0, 7, which means a caller that must tell "." from 0 has to look at
    // the text itself, as the SB check does.
    out.clear();
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        if (piece == ".") {
            out.push_back(0);
        } else {
            long long v = 0;
            // The range test comes before the narrowing cast, so a number too large for an int is
            // refused rather than wrapped.
            if (!readWholeNumber(piece.data(), piece.size(), v) || v < INT32_MIN || v > INT32_MAX) return false;
            out.push_back(static_cast<int>(v));
        }
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// "ALGO: malformed record in input file PATH at CHROM:POS: sample N WHAT".
[[noreturn]] void malformedSample(const std::string& algoName, const Jointcall::Engine::Event& ev, size_t sample,
                                  const std::string& what) {
    // Both the record start and the sample index count from 0 internally, while the message counts
    // from 1.
    throw std::runtime_error(algoName + ": malformed record in input file " + (ev.path ? ev.path : "") + " at " +
                             ev.event->chrom() + ":" + std::to_string(ev.event->start + 1) + ": sample " +
                             std::to_string(sample + 1) + " " + what);
}

[[noreturn]] void malformed(const std::string& algoName, const Jointcall::Engine::Event& ev, size_t sample,
                            const char* key, const std::string& what) {
    malformedSample(algoName, ev, sample, std::string(key) + " " + what);
}

// A sample's value read by a shared field reader, which refuses it
// unplaced (DataValueError): the refusal names the input, the record and
// the sample ("sample 2 FORMAT AD "3,-1" is not a whole number ...").
template <class Read>
auto readSampleValue(const std::string& algoName, const Jointcall::Engine::Event& ev, size_t sample, Read&& read) {
    try {
        return read(DataPlace());
    } catch (const DataValueError& e) {
        malformedSample(algoName, ev, sample, e.what());
    }
}

// Depths and strand counts are read counts: a negative one would subtract
// reads from the merged record's sums.
void refuseNegativeReadCounts(const std::string& algoName, const Jointcall::Engine::Event& ev, size_t sample,
                              const char* key, const std::vector<int>& values) {
    if (std::any_of(values.begin(), values.end(), [](int v) { return v < 0; }))
        malformed(algoName, ev, sample, key, "holds a negative value: a read count is at least 0");
}

std::string countText(size_t got, long long expected) {
    return "holds " + std::to_string(got) + " values where " + std::to_string(expected) + " are expected";
}

// The BNDHAP value of ALT allele j of an input's record, empty when it has
// none; one the shared reader refuses ends the run naming the input and the
// record.
std::string bndhapOf(const Jointcall::Engine::Event& ev, size_t j) {
    try {
        const std::optional<VcfBreakendHaplotype> hap = readVcfInfoBreakendHaplotype(DataPlace(), *ev.event, j);
        // The text is copied into a string because `hap` is local to this block.
        return hap ? std::string(hap->text) : std::string();
    } catch (const DataValueError& e) {
        const std::string path = ev.path ? ev.path : "";
        DataPlace(path, *ev.event).refuse(e);
    }
}

// A BNDHAP text's sequence (before '|') and cigar (after it); a text
// without '|' is all sequence.
std::string_view sequenceOf(std::string_view t) { return t.substr(0, t.find('|')); }
std::string_view cigarOf(std::string_view t) {
    const size_t bar = t.find('|');
    return bar == std::string_view::npos ? std::string_view() : t.substr(bar + 1);
}

// The cigar cut to the sequence range [from, to): the operations that
// consume sequence (M, I, S, =, X) keep their part inside the range, the
// others stay whole when they lie strictly inside it; neighbours of one kind
// are joined.
std::string clipCigar(std::string_view cigar, long from, long to) {
    std::vector<std::pair<long, char>> ops;
    // Advanced only by operations that consume sequence, so a deletion sits at a single offset
    // between two bases. Cutting "5M10D5M" to [2, 8) keeps 3M of the first run, the whole 10D at
    // offset 5, and 3M of the last run: "3M10D3M".
    long at = 0;  // sequence offset
    size_t i = 0;
    while (i < cigar.size()) {
        long len = 0;
        bool digits = false;
        while (i < cigar.size() && cigar[i] >= '0' && cigar[i] <= '9') {
            len = len * 10 + (cigar[i++] - '0');
            digits = true;
        }
        // A number without an operation, or an operation without a number, ends the parse; what
        // was collected up to there is still returned.
        if (i >= cigar.size() || !digits) break;
        const char op = cigar[i++];
        long kept = 0;
        if (strchr("MIS=X", op)) {
            kept = std::max(0L, std::min(at + len, to) - std::max(at, from));
            at += len;
        } else if (at > from && at < to) {
            // The comparison is strict at both ends, so an operation lying exactly on a cut edge
            // is dropped and the result does not start or end with a gap left over from the
            // removed part.
            kept = len;
        }
        if (kept == 0) continue;
        // Neighbours of one kind arise when the operation between them was dropped: "3M0I4M"
        // becomes "7M".
        if (!ops.empty() && ops.back().second == op)
            ops.back().first += kept;
        else
            ops.emplace_back(kept, op);
    }
    std::string out;
    for (const auto& [len, op] : ops) out += std::to_string(len) + op;
    return out;
}

}  // namespace

// Folds the single breakend ALT alleles that start at pos into a list of distinct ones. Candidates
// are taken longest first; each either joins an already listed allele whose bases contain its own
// and whose haplotype overlaps enough, or is appended as a new entry. texts runs parallel to
// alleles, and the events' own alleles are rewritten in place. The marks set here are positions in
// alleles counted from 0, while the routines below read a positive mark as a merged allele counted
// from 1.
void Jointcall::Engine::mergeBndHap(std::vector<Event>& events, uint32_t pos, std::vector<Allele>& alleles,
                                    std::vector<std::string>& texts, const Param& param) {
    alleles.clear();
    texts.clear();
    struct Candidate {
        size_t event, alt;
        int32_t length;
    };
    std::vector<Candidate> candidates;
    for (size_t e = 0; e < events.size(); ++e) {
        const Event& ev = events[e];
        if (!ev.event || ev.event->start != static_cast<int32_t>(pos)) continue;
        for (size_t j = 0; j < ev.alts.size(); ++j) {
            const Allele& a = ev.alts[j];
            // With one byte there is no room for both a base and the '.' that makes an allele a
            // breakend; NON_REF and star alleles are never merged by haplotype.
            if (a.length < 2 || isNonRef(a) || isStar(a)) continue;
            if (a.bases[0] == '.' || a.bases[a.length - 1] == '.') candidates.push_back({e, j, a.length});
        }
    }
    // The list is sorted ascending and then walked backwards, so longer alleles are listed before
    // the shorter ones that may join them. Among equal lengths the stable sort makes the candidate
    // from the last event come first, and its bases become the ones shared.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& x, const Candidate& y) { return x.length < y.length; });

    for (auto c = candidates.rbegin(); c != candidates.rend(); ++c) {
        Allele& h = events[c->event].alts[c->alt];
        const std::string th = bndhapOf(events[c->event], c->alt);
        const std::string_view seqH = sequenceOf(th);
        bool merged = false;
        for (size_t k = 0; k < alleles.size() && !merged; ++k) {
            const Allele& kAllele = alleles[k];
            std::string& tk = texts[k];
            const std::string_view seqK = sequenceOf(tk);
            // Both memcmp calls below read h.length - 1 bytes of the listed allele, so it must be
            // at least as long as h.
            if (kAllele.length < h.length) continue;
            // The longer allele's bases without the '.' and one anchor base: 3 for "ACGT.". The
            // cigar range covers these together with the haplotype sequence, so the clips below
            // add them to the sequence length.
            const long keptLength = kAllele.length - 2;
            // With the '.' at the end, the shorter allele must be a prefix of the listed one:
            // "AC." fits "ACGT.". The haplotype sequence then lies before the inserted bases,
            // which is why the two sequences are aligned at their ends.
            if (h.bases[h.length - 1] == '.' && kAllele.bases[kAllele.length - 1] == '.' &&
                memcmp(h.bases, kAllele.bases, static_cast<size_t>(h.length - 1)) == 0) {
                // Backwards from the two '|' marks; the pair that differs
                // counts as passed.
                size_t p = seqK.size(), q = seqH.size();
                int m = 0;
                while (p > 0 && q > 0) {
                    --p;
                    --q;
                    ++m;
                    if (seqK[p] != seqH[q]) break;
                }
                // An empty haplotype text on either side leaves m at 0, so such alleles join only
                // when the minimum overlap is 0 or less.
                if (m < param.min_bndhap_overlap) continue;
                merged = true;
                // The listed text shrinks to the compared tail. For "GGACGT" against "TACGT" the
                // loop stops at the differing pair with m = 5 and p = 1, and the text becomes
                // "GACGT". The new string is complete before it is assigned, which matters because
                // seqK is a view into tk; seqK is not used after this.
                if (p > 0)
                    tk = std::string(seqK.substr(p)) + "|" +
                         clipCigar(cigarOf(tk), static_cast<long>(p), keptLength + static_cast<long>(seqK.size()));
            } else if (h.bases[0] == '.' && kAllele.bases[0] == '.' &&
                       memcmp(h.bases + 1, kAllele.bases + kAllele.length - (h.length - 1),
                              static_cast<size_t>(h.length - 1)) == 0) {
                // With the '.' in front, the inserted bases precede the haplotype sequence, so the
                // comparison runs forwards from the first base. Here m counts equal pairs only:
                // "ACGTT" against "ACGA" gives 3.
                size_t m = 0;
                while (m < seqK.size() && m < seqH.size() && seqK[m] == seqH[m]) ++m;
                if (static_cast<long>(m) < param.min_bndhap_overlap) continue;
                merged = true;
                // The cigar is cut from the far end and starts at 0, since the inserted bases come
                // first. With 2 inserted bases and 3 matching ones, the range is [0, 5).
                if (m < seqK.size())
                    tk = std::string(seqK.substr(0, m)) + "|" +
                         clipCigar(cigarOf(tk), 0, keptLength + static_cast<long>(m));
            }
            if (merged) {
                // The event's allele takes over the longer form, so every input that joined
                // carries the same bases and index from here on.
                h.bases = kAllele.bases;
                h.length = kAllele.length;
                h.mark = static_cast<int>(k);
            }
        }
        if (merged) continue;
        // An allele without a haplotype text still needs a merged index of
        // its own.
        h.mark = static_cast<int>(alleles.size());
        alleles.push_back(h);
        texts.push_back(th);
    }
}

// Scores each merged allele by how strongly the samples favour it over homozygous REF. A sample
// adds the Phred difference between its best ALT genotype and genotype 0 to the alleles in that
// genotype, so scores are zero or negative and the lowest is the best supported, which is the
// order selectAlleles relies on. A mark from 1 to mergedCount names a merged allele, a negative
// mark an unmerged one, and a length of 0 or less a dropped one.
void Jointcall::Engine::sumLikelihoods(const std::vector<Event>& events,
                                       const std::vector<std::vector<int>>& sampleMaps, size_t mergedCount,
                                       std::vector<double>& scores) {
    scores.assign(mergedCount, 0.0);
    if (mergedCount == 0) return;
    FormatKeys keys;
    std::vector<std::string_view> fields;
    std::vector<int> pl;
    VcfGenotype genotype;
    // Indexed by the mark itself, so slot 0 stays unused.
    std::vector<char> present(mergedCount + 1);
    std::vector<size_t> unmerged;
    for (size_t e = 0; e < events.size(); ++e) {
        const Event& ev = events[e];
        if (!ev.event) continue;
        std::fill(present.begin(), present.end(), 0);
        unmerged.clear();
        for (size_t j = 0; j < ev.alts.size(); ++j) {
            const Allele& a = ev.alts[j];
            if (a.length <= 0) continue;
            if (a.mark > 0 && static_cast<size_t>(a.mark) <= mergedCount) present[static_cast<size_t>(a.mark)] = 1;
            if (a.mark < 0) unmerged.push_back(j);
        }
        // Holds the lowest merged allele this record does not list, the one its NON_REF
        // likelihoods are counted for.
        size_t b = 0;  // 0: every merged allele is present
        for (size_t m = 1; m <= mergedCount && b == 0; ++m)
            if (!present[m]) b = m;

        keys.scan(*ev.event);
        const int n = static_cast<int>(ev.alts.size()) + 1;
        SampleColumns columns(*ev.event);
        // An event without a sample map gets an empty one, so none of its samples are read.
        const std::vector<int>& map = e < sampleMaps.size() ? sampleMaps[e] : std::vector<int>();
        for (size_t s = 0; s < map.size() && columns.next(fields); ++s) {
            // Tested after the column was taken, which keeps s and the columns in step.
            if (map[s] < 0) continue;
            const std::string_view gt = field(fields, keys.gt), plText = field(fields, keys.pl);
            // Samples without a usable PL simply do not vote. A malformed list is not reported
            // here either; mergeGenotypes ends the run on it.
            if (gt.empty() || missing(plText) || !parseInts(plText, pl)) continue;
            // A GT the shared reader refuses is mergeGenotypes' to report.
            try {
                readVcfGenotype(DataPlace(), gt, static_cast<size_t>(n), genotype);
            } catch (const DataValueError&) {
                continue;
            }
            const int ploidy = static_cast<int>(genotype.alleles.size());
            // The lookups below index pl by genotype order without further checks, so a list of
            // any other length has to be skipped first.
            if (static_cast<long long>(pl.size()) != GenotypeIndex::numGenotypes(ploidy, static_cast<size_t>(n - 1)))
                continue;
            long long chosen = -1;  // the ALT number of the unmerged allele that counts
            // Several unmerged alleles compete for one merged slot, and the one with the lowest
            // homozygous PL wins, the earliest on a tie. At ploidy 2, ALTs 1 and 2 are compared
            // through pl[2] and pl[5].
            for (size_t j : unmerged) {
                const long long alt = static_cast<long long>(j) + 1;
                if (chosen < 0 || pl[static_cast<size_t>(homozygousOrder(static_cast<int>(alt), ploidy))] <
                                      pl[static_cast<size_t>(homozygousOrder(static_cast<int>(chosen), ploidy))])
                    chosen = alt;
            }
            // The merged allele an input allele stands for, 0 for none.
            auto target = [&](size_t alt) -> size_t {
                if (alt == 0) return 0;
                const Allele& a = ev.alts[alt - 1];
                if (a.length <= 0) return 0;
                if (a.mark > 0) return static_cast<size_t>(a.mark) <= mergedCount ? static_cast<size_t>(a.mark) : 0;
                // The winning unmerged allele stands for the last merged allele; the losers fall
                // through to 0. mergeGenotypes makes the same assignment with alleleMap.back().
                if (static_cast<long long>(alt) == chosen) return mergedCount;
                if (isNonRef(a)) return b;
                return 0;
            };
            long long best = -1;
            for (GenotypeIndex g(static_cast<size_t>(n - 1), ploidy); g.index >= 0; g.next()) {
                bool countable = false, skipped = false;
                for (size_t a = 1; a < g.counts.size(); ++a) {
                    if (!g.counts[a]) continue;
                    // When the record already lists every merged allele, NON_REF has none left to
                    // represent, and a genotype containing it is ignored.
                    if (b == 0 && isNonRef(ev.alts[a - 1])) skipped = true;
                    if (target(a)) countable = true;
                }
                if (skipped || !countable) continue;
                const int v = pl[static_cast<size_t>(g.index)];
                // Only a genotype strictly more likely than homozygous REF counts. PL 40,0,60
                // picks index 1 with a gain of 0 - 40 = -40, while PL 0,30,90 adds nothing.
                if (v < pl[0] && (best < 0 || v < pl[static_cast<size_t>(best)])) best = g.index;
            }
            if (best < 0) continue;
            const double gain = pl[static_cast<size_t>(best)] - pl[0];
            // Walk to the best genotype again for its alleles.
            for (GenotypeIndex g(static_cast<size_t>(n - 1), ploidy); g.index >= 0; g.next()) {
                if (g.index != best) continue;
                // The gain is added once per input allele in the genotype, not per copy, so 1/1
                // and 0/1 weigh the same.
                for (size_t a = 1; a < g.counts.size(); ++a)
                    if (g.counts[a] && target(a)) scores[target(a) - 1] += gain;
                break;
            }
        }
    }
}

// Cuts the merged alleles to the `limit` lowest scores, then renumbers the events' marks and
// compacts the lists to match. The relative order of the survivors does not change. Nothing
// happens if the limit is not positive, is not exceeded, or the scores do not fit the alleles.
void Jointcall::Engine::selectAlleles(std::vector<Event>& events, std::vector<Allele>& alleles,
                                      std::vector<std::string>& texts, const std::vector<double>& scores, int limit) {
    const size_t count = alleles.size();
    if (limit <= 0 || count <= static_cast<size_t>(limit) || scores.size() != count) return;
    std::vector<double> sorted(scores);
    std::sort(sorted.begin(), sorted.end());
    const double threshold = sorted[static_cast<size_t>(limit) - 1];
    // Alleles tied at the threshold may be more than the places left, so this counts how many of
    // them fit. Scores -50, -10, -30, -10 with limit 3 give threshold -10 and one place: alleles
    // 1, 2 and 3 stay and allele 4 goes.
    int ties = static_cast<int>(std::count(sorted.begin(), sorted.begin() + limit, threshold));
    std::vector<int> renumber(count + 1, 0);  // merged index -> new index, 0 dropped
    int kept = 0;
    for (size_t m = 1; m <= count; ++m) {
        const double s = scores[m - 1];
        // The short circuit spends a place only on an actual tie, and exactly `limit` alleles are
        // kept, the earlier ones of a tie first.
        if (s < threshold || (s == threshold && ties-- > 0)) renumber[m] = ++kept;
    }
    const bool lastKept = renumber[count] != 0;
    for (Event& ev : events)
        for (Allele& a : ev.alts) {
            if (a.length <= 0) continue;
            if (a.mark > 0) {
                if (static_cast<size_t>(a.mark) <= count && renumber[static_cast<size_t>(a.mark)]) {
                    a.mark = renumber[static_cast<size_t>(a.mark)];
                } else {
                    // Length 0 is what marks the allele as dropped. The mark of -1 would otherwise
                    // read as unmerged, so the loops over marks test the length first.
                    a.length = 0;
                    a.mark = -1;
                }
            } else if (a.mark < 0 && !lastKept) {
                a.length = 0;  // it stood for the last merged allele
            }
        }
    const bool withTexts = texts.size() == count;
    size_t out = 0;
    for (size_t m = 1; m <= count; ++m) {
        if (!renumber[m]) continue;
        // `out` never runs ahead of m - 1, so no entry is overwritten before it was read, and the
        // test avoids moving a string onto itself.
        if (out != m - 1) {
            alleles[out] = alleles[m - 1];
            if (withTexts) texts[out] = std::move(texts[m - 1]);
        }
        ++out;
    }
    alleles.resize(out);
    if (withTexts) texts.resize(out);
}

// Rewrites one record's sample values from its own allele numbering to the merged one. alleleMap
// gives, for each merged allele, the input allele whose values it takes; its size on entry sets
// the number of merged alleles and its contents are overwritten. sampleMap gives each sample's
// slot in genotypes and attrs, negative for a sample to skip. Malformed values in a sample that is
// used end the run with an exception.
void Jointcall::Engine::mergeGenotypes(const Event& ev, const std::vector<int>& sampleMap, std::vector<int>& alleleMap,
                                       std::vector<int>& scratch, std::vector<GenotypeLikelihoods>& genotypes,
                                       std::vector<GenotypeAttr>& attrs, const std::string& algoName) {
    const size_t merged = alleleMap.size();  // merged alternates + 1
    if (merged == 0) return;
    const int n = static_cast<int>(ev.alts.size()) + 1;  // the input's alleles, REF first
    int nonRef = 0;
    for (size_t j = 0; j < ev.alts.size() && !nonRef; ++j)
        if (isNonRef(ev.alts[j])) nonRef = static_cast<int>(j) + 1;
    // Merged alleles the record does not list borrow the values of its NON_REF allele, or those of
    // REF when it has none.
    std::fill(alleleMap.begin(), alleleMap.end(), nonRef);
    alleleMap[0] = 0;
    int firstUnmerged = 0, unmergedCount = 0;
    for (size_t j = 0; j < ev.alts.size(); ++j) {
        const Allele& a = ev.alts[j];
        if (a.length <= 0) continue;
        if (a.mark > 0 && static_cast<size_t>(a.mark) < merged) alleleMap[static_cast<size_t>(a.mark)] = int(j) + 1;
        if (a.mark < 0 && ++unmergedCount == 1) firstUnmerged = static_cast<int>(j) + 1;
    }
    if (firstUnmerged) alleleMap.back() = firstUnmerged;

    FormatKeys keys;
    keys.scan(*ev.event);
    std::vector<std::string_view> fields;
    std::vector<int> values;
    std::vector<long long> depths;
    VcfGenotype genotype;
    SampleColumns columns(*ev.event);
    for (size_t s = 0; s < sampleMap.size(); ++s) {
        if (!columns.next(fields))
            malformed(algoName, ev, s, "column", "is missing: the record has fewer sample columns than its header");
        if (sampleMap[s] < 0) continue;
        GenotypeLikelihoods& gl = genotypes[static_cast<size_t>(sampleMap[s])];
        GenotypeAttr& attr = attrs[static_cast<size_t>(sampleMap[s])];
        // The slot is emptied before anything is read, so a sample without GT or PL ends with
        // ploidy 0 or no likelihoods rather than earlier contents.
        gl.ploidy = 0;
        gl.gl.clear();
        attr.ad.clear();
        attr.sac.clear();
        attr.dp = 0;
        attr.format.clear();

        // The ploidy is the number of alleles GT gives ("./." is two); GT
        // is held to the record's alleles by the shared reader.
        const std::string_view gtText = field(fields, keys.gt);
        if (!gtText.empty()) {
            readSampleValue(algoName, ev, s, [&](const DataPlace& at) {
                readVcfGenotype(at, gtText, static_cast<size_t>(n), genotype);
            });
            gl.ploidy = static_cast<int>(genotype.alleles.size());
        }
        const std::string_view plText = field(fields, keys.pl);
        // The expected PL length depends on the ploidy, so PL is ignored when the sample has no
        // GT.
        if (gl.ploidy != 0 && !missing(plText)) {
            const long long expected = GenotypeIndex::numGenotypes(gl.ploidy, static_cast<size_t>(n - 1));
            if (!parseInts(plText, scratch)) malformed(algoName, ev, s, "PL", "is not a list of integers");
            if (static_cast<long long>(scratch.size()) != expected)
                malformed(algoName, ev, s, "PL", countText(scratch.size(), expected));
            if (std::any_of(scratch.begin(), scratch.end(), [](int v) { return v < 0; }))
                malformed(algoName, ev, s, "PL", "holds a negative value: a likelihood in Phred scale is at least 0");
            // With several unmerged alleles the choice is made per sample, by the lowest
            // homozygous PL. AD and SAC are read through the same map further down, so this step
            // has to come before them.
            if (unmergedCount > 1) {
                int best = firstUnmerged;
                for (size_t j = 0; j < ev.alts.size(); ++j) {
                    const Allele& a = ev.alts[j];
                    if (a.length <= 0 || a.mark >= 0) continue;
                    const int alt = static_cast<int>(j) + 1;
                    if (scratch[static_cast<size_t>(homozygousOrder(alt, gl.ploidy))] <
                        scratch[static_cast<size_t>(homozygousOrder(best, gl.ploidy))])
                        best = alt;
                }
                alleleMap.back() = best;
            }
            if (gl.ploidy == 2) {
                for (size_t y = 0; y < merged; ++y)
                    for (size_t x = 0; x <= y; ++x) {
                        const int a = alleleMap[x], b = alleleMap[y];
                        // The map need not be ascending, so the pair is sorted before it is turned
                        // into an index. With alleleMap {0, 2, 1}, merged genotype 1/2 becomes
                        // input alleles 2 and 1, and the index is 2 * 3 / 2 + 1 = 4. The factor
                        // -0.1 turns Phred into log10: PL 30 becomes -3.
                        const int hi = std::max(a, b), lo = std::min(a, b);
                        gl.gl.push_back(-0.1 * scratch[static_cast<size_t>(hi * (hi + 1) / 2 + lo)]);
                    }
            } else {
                values.assign(static_cast<size_t>(n), 0);
                for (GenotypeIndex g(merged - 1, gl.ploidy); g.index >= 0; g.next()) {
                    std::fill(values.begin(), values.end(), 0);
                    // Counts are added up because several merged alleles can map to one input
                    // allele. At ploidy 3 with alleleMap {0, 1, 1}, genotype 0/1/2 becomes counts
                    // {1, 2}, which is input genotype 0/1/1 at index 2.
                    for (size_t m = 0; m < merged; ++m) values[static_cast<size_t>(alleleMap[m])] += g.counts[m];
                    gl.gl.push_back(-0.1 * scratch[static_cast<size_t>(genotypeOrder(values))]);
                }
            }
        }
        const std::string_view dpText = field(fields, keys.dp);
        if (keys.dp >= 0 && !missing(dpText))
            attr.dp = static_cast<int32_t>(readSampleValue(algoName, ev, s, [&](const DataPlace& at) {
                                               return readVcfDepth(at, "FORMAT DP", dpText);
                                           }).value_or(0));

        const std::string_view adText = field(fields, keys.ad);
        if (keys.ad >= 0) {
            // A FORMAT with AD but no value for this sample gives zeros, whereas a FORMAT without
            // AD leaves the list empty. SAC below keeps the same distinction.
            attr.ad.assign(merged, 0);
            // A count per allele of the record, "." counting none.
            if (!missing(adText) && readSampleValue(algoName, ev, s, [&](const DataPlace& at) {
                    return readVcfAlleleDepths(at, adText, static_cast<size_t>(n), depths);
                }))
                for (size_t m = 0; m < merged; ++m)
                    attr.ad[m] = static_cast<int32_t>(std::max(0LL, depths[static_cast<size_t>(alleleMap[m])]));
        }
        const std::string_view sacText = field(fields, keys.sac);
        if (keys.sac >= 0) {
            attr.sac.assign(2 * merged, 0);
            if (!missing(sacText)) {
                if (!parseInts(sacText, values)) malformed(algoName, ev, s, "SAC", "is not a list of integers");
                refuseNegativeReadCounts(algoName, ev, s, "SAC", values);
                if (values.size() != 2 * static_cast<size_t>(n))
                    malformed(algoName, ev, s, "SAC", countText(values.size(), 2LL * n));
                // SAC holds two counts per allele side by side, so both move together: if merged
                // allele 1 maps to input allele 2, values[4] and values[5] go to sac[2] and
                // sac[3].
                for (size_t m = 0; m < merged; ++m) {
                    attr.sac[2 * m] = values[2 * static_cast<size_t>(alleleMap[m])];
                    attr.sac[2 * m + 1] = values[2 * static_cast<size_t>(alleleMap[m]) + 1];
                }
            }
        }
        const std::string_view minDpText = field(fields, keys.minDp);
        if (keys.minDp >= 0 && !missing(minDpText)) {
            if (!parseInts(minDpText, values) || values.size() != 1)
                malformed(algoName, ev, s, "MIN_DP", "is not an integer");
            refuseNegativeReadCounts(algoName, ev, s, "MIN_DP", values);
            // Read after DP so that MIN_DP replaces it when both are present.
            attr.dp = values[0];
        }
        // SB passes through to the strand-bias tests of the merged record,
        // which take four read counts a sample.
        const std::string_view sbText = field(fields, keys.sb);
        if (keys.sb >= 0 && !missing(sbText)) {
            // parseInts would read "." as 0, so the text is searched for it separately. The parsed
            // values serve only for checking; the text itself is handed on by the loop below.
            if (!parseInts(sbText, values) || sbText.find('.') != std::string_view::npos)
                malformed(algoName, ev, s, "SB", "is not a list of integers");
            refuseNegativeReadCounts(algoName, ev, s, "SB", values);
            if (values.size() != 4) malformed(algoName, ev, s, "SB", countText(values.size(), 4));
        }
        // Stops at the shorter of the two lists, as a sample may leave out trailing fields.
        // Missing values are not stored, so a key's absence from attr.format means this sample has
        // no value for it.
        for (size_t k = 0; k < keys.keys.size() && k < fields.size(); ++k)
            if (keys.passedThrough(static_cast<int>(k)) && !missing(fields[k]))
                attr.format.emplace_back(keys.keys[k], fields[k]);
    }
}
