/*
 * Sorts the reads of a site by the allele they support, collects numbers from them for each
 * measure, and turns the alternate and reference lists into rank-sum z scores. annotate clears the
 * thread's scratch buffers, fills lists and per-allele histograms from clips, pileup or the
 * record's own raw texts, then writes the results. rankSumOfInts reduces two lists to tie groups,
 * which rankSumZ scores. It works in the same scratch as annotate but changes other members of it,
 * so annotate can pass its lists straight in. setupHeader settles which form of the
 * allele-specific keys is declared.
 */
#include "algo/annotator/RankSumAnnotator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/SiteAnnotators.h"
#include "base/Log10Math.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const AnnotationRow kRankSumRows[] = {
    {ANNOTATION_INFO, "BaseQRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {ANNOTATION_INFO, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {ANNOTATION_INFO, "MQRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {ANNOTATION_INFO, "ReadPosRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {ANNOTATION_INFO, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {ANNOTATION_INFO, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {ANNOTATION_INFO, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {ANNOTATION_INFO, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {ANNOTATION_INFO, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {ANNOTATION_INFO, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {ANNOTATION_INFO, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {ANNOTATION_INFO, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

TemplateAnnotatorBuilder<RankSumAnnotator> rankSumBuilder(kRankSumRows);

const std::string kBaseQRankSum = "BaseQRankSum", kClippingRankSum = "ClippingRankSum", kMQRankSum = "MQRankSum",
                  kReadPosRankSum = "ReadPosRankSum", kReadPosEndDist = "ReadPosEndDist", kNBQ = "NBQ";

// The allele-specific measures, in the order they are read and written.
enum : int { kMapQ = 0, kReadPos = 1, kBaseQ = 2, kMeasures = 3 };
// Both key arrays follow the order of the enum, since annotate uses one index for the keys, the
// histograms and the used and usable flags.
const std::string kASKeys[kMeasures] = {"AS_MQRankSum", "AS_ReadPosRankSum", "AS_BaseQRankSum"};
const std::string kASRawKeys[kMeasures] = {"AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "AS_RAW_BaseQRankSum"};

// Pileup reads whose base at the site has a lower quality are left out.
constexpr int kMinPileupQuality = 6;
// The neighbouring-quality window reaches this many bases each side.
constexpr int32_t kNeighbourReach = 5;
// Value ranges up to this size (or four times the values) are counted in a
// table; wider ones are sorted.
constexpr int64_t kCountedRange = 4096;

struct Lists {
    std::vector<int32_t> ref, alt;
    void clear() {
        ref.clear();
        alt.clear();
    }
    std::vector<int32_t>& of(bool alternate) { return alternate ? alt : ref; }
};

// Working state of one thread, reused site after site: once warm a site
// allocates nothing per read (the histograms keep their values' nodes, a
// reset only zeroes their counts).
struct RankScratch {
    Lists baseQ, mapQ, readPos, clipping, refill;
    std::vector<int32_t> keptSites;  // per compact allele, its site index
    std::vector<int32_t> compactOf;  // per site allele, its compact index or -1
    std::vector<uint8_t> quals;
    std::vector<int32_t> counted;  // tie groups by value offset: first, second
    std::vector<int64_t> sorted;
    std::vector<std::pair<int, int>> groups;
    ASKVRawData<int, int> histograms[kMeasures] = {ASKVRawData<int, int>(kASRawKeys[kMapQ]),
                                                   ASKVRawData<int, int>(kASRawKeys[kReadPos]),
                                                   ASKVRawData<int, int>(kASRawKeys[kBaseQ])};
    std::string text, key;
};

// One instance per thread lets the const annotate run in several threads without sharing these
// buffers; each use must clear what the last site left.
RankScratch& rankScratch() {
    thread_local RankScratch s;
    return s;
}

void addToHistogram(ASKVRawData<int, int>& h, int32_t allele, int value) { ++h.maps[size_t(allele)][value]; }

bool holdsValues(const ASKVRawData<int, int>& h) {
    // Looks at the counts because a reset keeps the entries with count zero, so a map that is not
    // empty may still hold no value.
    for (const auto& m : h.maps)
        for (const auto& entry : m)
            if (entry.second != 0) return true;
    return false;
}

// The list of a histogram's values, each repeated by its count, ascending.
void refillFrom(const std::map<int, int>& histogram, std::vector<int32_t>& list) {
    list.clear();
    for (const auto& [value, count] : histogram) list.insert(list.end(), size_t(std::max(count, 0)), value);
}

}  // namespace

double rankSumOfInts(const int32_t& correction, const std::vector<int32_t>& first, const std::vector<int32_t>& second) {
    if (first.empty() || second.empty()) return std::numeric_limits<double>::quiet_NaN();
    RankScratch& s = rankScratch();
    std::vector<std::pair<int, int>>& groups = s.groups;
    groups.clear();
    int32_t lo = first[0], hi = first[0];
    for (const std::vector<int32_t>* list : {&first, &second})
        for (int32_t v : *list) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    const int64_t range = int64_t(hi) - lo + 1;
    const int64_t n = int64_t(first.size()) + int64_t(second.size());
    // The table costs time and memory in proportion to the range, so it is used only while the
    // range is small or comparable with the number of values; with 2000 values the limit is 8000.
    if (range <= std::max(kCountedRange, 4 * n)) {
        std::vector<int32_t>& counted = s.counted;
        // Two counters per value, first's then second's: {3, 5} against {3} has lo 3 and range 3,
        // the table becomes 1,1,0,0,1,0 and the groups (1,1) and (1,0). Values in neither list
        // make no group.
        counted.assign(size_t(2 * range), 0);
        for (int32_t v : first) ++counted[size_t(2 * (int64_t(v) - lo))];
        for (int32_t v : second) ++counted[size_t(2 * (int64_t(v) - lo) + 1)];
        for (int64_t k = 0; k < range; ++k)
            if (counted[size_t(2 * k)] || counted[size_t(2 * k + 1)])
                groups.emplace_back(counted[size_t(2 * k)], counted[size_t(2 * k + 1)]);
    } else {
        // Each value doubled, its list in the low bit: sorting groups equal
        // values, and within them the counts need no order.
        std::vector<int64_t>& sorted = s.sorted;
        sorted.clear();
        for (int32_t v : first) sorted.push_back(2 * int64_t(v));
        for (int32_t v : second) sorted.push_back(2 * int64_t(v) + 1);
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size();) {
            // The shift drops the list bit and gives the value back, for negative values too: -3
            // from the second list is stored as -5, and -5 >> 1 is -3.
            const int64_t value = sorted[i] >> 1;
            int c1 = 0, c2 = 0;
            for (; i < sorted.size() && (sorted[i] >> 1) == value; ++i) ++(sorted[i] & 1 ? c2 : c1);
            groups.emplace_back(c1, c2);
        }
    }
    // The exact path gives -0 for a median rank sum; it is written as 0.
    return rankSumZ(correction, int(first.size()), int(second.size()), groups) + 0.0;
}

Annotator::RawData* RankSumAnnotator::newRawData(const std::string& key) {
    // rfind from position 0 can match only at the start, so this is a prefix test. Histogram texts
    // need merging pair by pair; the other keys are merged by their median.
    if (key.rfind("AS_RAW_", 0) == 0) return new ASKVRawData<int, int>(key);
    return new MedianRawData(key);
}

// Replaces a selected allele-specific key by the form this output writes, for example AS_MQRankSum
// by AS_RAW_MQRankSum in a GVCF. It has to happen before the base call, so that the base class
// sees the changed names.
void RankSumAnnotator::setupHeader(VCFHeader& header) {
    for (int m = 0; m < kMeasures; ++m) {
        const std::string& from = gvcf ? kASKeys[m] : kASRawKeys[m];
        const std::string& to = gvcf ? kASRawKeys[m] : kASKeys[m];
        if (infoNames.erase(from)) infoNames.insert(to);
    }
    Annotator::setupHeader(header);
}

void RankSumAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    const bool noReads = !ctx.pileup && !ctx.clips;
    // An alleleMask of zero ends the work here; without reads, the values the record already
    // carries under the keys below are dropped as well.
    if (ctx.alleleMask == 0) {
        if (noReads)
            for (const std::string* key :
                 {&kBaseQRankSum, &kClippingRankSum, &kMQRankSum, &kReadPosRankSum, &kASRawKeys[kBaseQ],
                  &kASRawKeys[kMapQ], &kASRawKeys[kReadPos], &kReadPosEndDist, &kNBQ})
                rec.info.erase(*key);
        return;
    }

    RankScratch& s = rankScratch();
    const std::vector<Allele>& alts = *ctx.alts;
    const size_t nAlleles = alts.size() + 1;
    s.keptSites.clear();
    s.compactOf.assign(nAlleles, -1);
    // Alternate alleles of length 0 get no compact index. With alternate lengths 1, 0, 1 keptSites
    // becomes {0, 1, 3} and compactOf {0, 1, -1, 2}; the reference is kept at index 0 whatever its
    // length.
    for (size_t a = 0; a < nAlleles; ++a)
        if (a == 0 || alts[a - 1].length != 0) {
            s.compactOf[a] = int32_t(s.keptSites.size());
            s.keptSites.push_back(int32_t(a));
        }

    // Histograms are sized to every allele and filled by compact index, so a
    // dropped allele leaves an empty trailing group.
    bool used[kMeasures], usable[kMeasures];
    for (int m = 0; m < kMeasures; ++m) {
        used[m] = hasInfo(kASKeys[m]) || hasInfo(kASRawKeys[m]);
        usable[m] = true;
        // An unselected measure keeps whatever an earlier site left in its histogram, so later
        // steps test used before touching it.
        if (!used[m]) continue;
        s.histograms[m].maps.resize(nAlleles);
        s.histograms[m].reset();
    }
    s.baseQ.clear();
    s.mapQ.clear();
    s.readPos.clear();
    s.clipping.clear();
    int64_t readCount = 0, distanceSum = 0, neighbourCount = 0;
    uint64_t neighbourSum = 0;

    // The read lists stay empty in this branch, so the writeZ calls further down write nothing and
    // the plain rank-sum values already in the record remain as they are.
    if (noReads) {
        for (int m = 0; m < kMeasures; ++m) {
            auto raw = rec.info.find(kASRawKeys[m]);
            if (used[m] && raw != rec.info.end()) {
                joinValues(raw->second, s.text);
                // A histogram text that cannot be read gives no values
                // rather than values from part of it.
                usable[m] = s.histograms[m].accumulate(s.keptSites, s.text.data(), s.text.size());
            }
            // Removed even when the measure is not selected or its text was refused, so no
            // incoming raw text stays in the record.
            if (raw != rec.info.end()) rec.info.erase(raw);
        }
    } else if (ctx.clips) {
        const std::vector<ReadClip>& clips = *ctx.clips;
        for (size_t i = 0; i < clips.size(); ++i) {
            const ReadClip& clip = clips[i];
            const Read& read = *clip.read;
            // Mapping qualities 0 and 255 are left out; SAM uses 255 for a quality that is not
            // available.
            if (read.mapq < 1 || read.mapq > 254) continue;
            double margin = 0;
            // Likelihoods lie in rows of nAlleles per clip, indexed by the clip's place in the
            // full list, skipped clips included: with 3 alleles, clip 2 starts at 6.
            const int allele = bestAlleleAny(alts, ctx.readLikelihoods + i * nAlleles, margin);
            if (allele < 0 || !(margin > kReadInformativeMargin)) continue;
            const bool alternate = allele != 0;
            const int32_t compact = s.compactOf[size_t(allele)];

            // Base qualities by read offset; inside a clip linked to its
            // overlapping mate, the mate-adjusted ones.
            const uint8_t* own = read.getQual();
            const uint8_t* adjusted = nullptr;
            if (clip.mate && clip.eoff > clip.soff) {
                if (s.quals.size() < size_t(clip.eoff - clip.soff)) s.quals.resize(size_t(clip.eoff - clip.soff));
                adjusted = clip.getQuals(s.quals.data());
            }
            auto qualAt = [&](int32_t k) -> int32_t {
                return adjusted && k >= clip.soff && k < clip.eoff ? adjusted[k - clip.soff] : own[k];
            };

            const int32_t length = read.len;
            const int32_t o = AnnotationContext::offsetAt(read, ctx.pos, true);
            if (o >= 0) {
                const int32_t q = qualAt(o);
                // Distance to the nearer end, counted from 0: in a read of 100 bases offset 30
                // gives 30 and offset 70 gives 29.
                const int32_t distance = o < length / 2 ? o : length - 1 - o;
                s.baseQ.of(alternate).push_back(q);
                s.readPos.of(alternate).push_back(distance);
                if (used[kBaseQ]) addToHistogram(s.histograms[kBaseQ], compact, q);
                if (used[kReadPos]) addToHistogram(s.histograms[kReadPos], compact, distance);
                if (alternate) {
                    // The window includes the site itself and is cut at the read ends: offset 2 in
                    // a long read covers 0 to 7, so 8 bases instead of 11.
                    const int32_t last = std::min(length - 1, o + kNeighbourReach);
                    for (int32_t k = std::max(0, o - kNeighbourReach); k <= last; ++k)
                        neighbourSum += uint64_t(qualAt(k));
                    neighbourCount += last - std::max(0, o - kNeighbourReach) + 1;
                }
                ++readCount;
                distanceSum += distance;
            }
            // These two lists need no base at the site, so a read with a negative offset still
            // counts in them. A clip from 10 to 90 in a read of 100 gives 20.
            if (!ctx.pileup) s.clipping.of(alternate).push_back(length - (clip.eoff - clip.soff));
            s.mapQ.of(alternate).push_back(read.mapq);
            if (used[kMapQ]) addToHistogram(s.histograms[kMapQ], compact, read.mapq);
        }
    } else {
        // Pileup: the base a read shows decides its side; only single-base
        // alternate alleles can be recognised.
        int sideOf[256];
        std::fill(std::begin(sideOf), std::end(sideOf), -1);
        for (const Allele& a : alts)
            if (a.length == 1) sideOf[uint8_t(a.bases[0])] = 1;
        // Set after the alternates, so the reference wins if both share a base; only its first
        // base matters.
        if (ctx.ref->length > 0) sideOf[uint8_t(ctx.ref->bases[0])] = 0;
        for (const Read* read : *ctx.pileup) {
            // Stopping here relies on the pileup being ordered by start position; the read's end
            // is exclusive.
            if (read->pos > ctx.pos) break;
            if (ctx.pos >= read->end || read->mapq < 1 || read->mapq > 254) continue;
            const int32_t o = AnnotationContext::offsetAt(*read, ctx.pos, false);
            if (o < 0) continue;
            const uint8_t* quals = read->getQual();
            const int32_t q = quals[o];
            if (q < kMinPileupQuality) continue;
            const int side = sideOf[uint8_t(read->getSeq()[o])];
            if (side < 0) continue;
            const bool alternate = side == 1;
            const int32_t length = read->len;
            const int32_t distance = o < length / 2 ? o : length - 1 - o;
            s.baseQ.of(alternate).push_back(q);
            s.mapQ.of(alternate).push_back(read->mapq);
            s.readPos.of(alternate).push_back(distance);
            if (alternate) {
                const int32_t first = std::max(0, o - kNeighbourReach),
                              last = std::min(length - 1, o + kNeighbourReach);
                for (int32_t k = first; k <= last; ++k) neighbourSum += quals[k];
                neighbourCount += last - first + 1;
            }
            ++readCount;
            distanceSum += distance;
        }
    }

    auto writeZ = [&](const std::string& key, Lists& lists) {
        // The alternate list goes first, so z is that of alternate against reference. NaN, which
        // an empty side gives, leaves the key unwritten, as at a site where no read supports the
        // reference.
        const double z = rankSumOfInts(correction, lists.alt, lists.ref);
        if (!std::isnan(z)) setInfo(rec, key, "%.3f", z);
    };
    writeZ(kBaseQRankSum, s.baseQ);
    writeZ(kClippingRankSum, s.clipping);
    writeZ(kMQRankSum, s.mapQ);
    writeZ(kReadPosRankSum, s.readPos);
    if (readCount != 0) setInfo(rec, kReadPosEndDist, "%.3f", double(distanceSum) / double(readCount));
    if (neighbourCount != 0) setInfo(rec, kNBQ, "%.3f", double(neighbourSum) / double(neighbourCount));

    for (int m = 0; m < kMeasures; ++m) {
        ASKVRawData<int, int>& h = s.histograms[m];
        if (!used[m] || !usable[m]) continue;
        if (gvcf) {
            // format writes one group per map, so with three alleles of which one was dropped the
            // text ends in an empty group, as in "20,1|30,2|".
            if (h.format(s.key, s.text)) setInfo(rec, kASRawKeys[m], "%s", s.text.c_str());
            continue;
        }
        if (!holdsValues(h)) continue;
        refillFrom(h.maps[0], s.refill.ref);
        // Each kept alternate allele is compared with the same reference list. There is no NaN
        // test here, unlike in writeZ, so an allele without values is passed to setInfo too.
        for (size_t a = 1; a < s.keptSites.size(); ++a) {
            refillFrom(h.maps[a], s.refill.alt);
            setInfo(rec, kASKeys[m], "%.3f", rankSumOfInts(correction, s.refill.alt, s.refill.ref));
        }
    }
}
