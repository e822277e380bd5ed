// Depth and mapping quality of a site (CoverageAnnotator) and the per-sample
// medians of the reads behind each allele (MedianMetricsAnnotator).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/SiteAnnotators.h"
#include "base/StringUtils.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// MQ with RAW_MQ and AS_MQ with AS_RAW_MQ are pairs of which setupHeader keeps one form, depending
// on gvcf. AS_RAW_MQ is a single String because annotate packs its per-allele sums into one text
// with '|' between them.
const AnnotationRow kCoverageRows[] = {
    {ANNOTATION_INFO, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {ANNOTATION_INFO, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {ANNOTATION_INFO, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {ANNOTATION_INFO, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {ANNOTATION_INFO, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {ANNOTATION_INFO, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {ANNOTATION_INFO, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {ANNOTATION_INFO, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {ANNOTATION_FORMAT, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// MFRL has number R, a value for the reference and each alternate allele, while the other keys
// have A and skip the reference; the final loop of annotate writes values to match.
const AnnotationRow kMedianMetricsRows[] = {
    {ANNOTATION_FORMAT, "MBQ", "A", "Integer", "\"median base quality\""},
    {ANNOTATION_FORMAT, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {ANNOTATION_FORMAT, "MFRL", "R", "Integer", "\"median fragment length\""},
    {ANNOTATION_FORMAT, "MMQ", "A", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

TemplateAnnotatorBuilder<CoverageAnnotator> coverageBuilder(kCoverageRows);
TemplateAnnotatorBuilder<MedianMetricsAnnotator> medianMetricsBuilder(kMedianMetricsRows);

const std::string kDP = "DP", kUDP = "UDP", kMQ = "MQ", kRawMQ = "RAW_MQ", kQD = "QD", kASMQ = "AS_MQ",
                  kASRawMQ = "AS_RAW_MQ", kASQD = "AS_QD", kMinDP = "MIN_DP", kAD = "AD";
const std::string kMBQ = "MBQ", kMPOS = "MPOS", kMFRL = "MFRL", kMMQ = "MMQ";

// The SAM value for an unavailable mapping quality. Such reads still count as depth but stay out
// of the sums of squares and of their divisor, since 255 taken as a real quality would inflate the
// mean.
constexpr int kUnknownMapq = 255;

// `best` holds the called copies per allele, reference first: with ploidy 2, {2,0} is not variant
// and {1,1} is. A sample without likelihoods or without a genotype counts as not variant.
bool isVariant(const GenotypeLikelihoods& gl, const std::vector<int32_t>& best) {
    return !gl.gl.empty() && !best.empty() && best[0] != gl.ploidy;
}

// The values of a sample's FORMAT key, or null.
const VCFRecord::Values* formatValues(const VCFRecord& rec, const std::string& sample, const std::string& key) {
    auto entry = rec.format.find(sample);
    if (entry == rec.format.end()) return nullptr;
    auto values = entry->second.find(key);
    return values == entry->second.end() ? nullptr : &values->second;
}

// The pointer leads into rec.info itself, so it must not be used after its key is erased; annotate
// finishes with RAW_MQ and AS_RAW_MQ before erasing them.
const VCFRecord::Values* infoValues(const VCFRecord& rec, const std::string& key) {
    auto values = rec.info.find(key);
    return values == rec.info.end() ? nullptr : &values->second;
}

// The values read here are the merged record's own, read and checked from
// the inputs (a sum of whole numbers may be written "25.000").

// A decimal number of the record, 0 when it is none or lies past what a
// 64-bit count holds.
double recordNumber(const std::string& text) {
    double v = 0;
    // The bound lies just below 2^63 (about 9.22e18), which keeps a later cast to int64_t defined.
    // NaN fails the comparison too and becomes 0.
    return readDecimalReal(text.c_str(), v) == 0 && std::fabs(v) < 9e18 ? v : 0;
}

// The first value of a key, its whole part; false when there is none.
bool firstInt(const VCFRecord::Values* values, long& out) {
    double v = 0;
    // The negated comparison rejects NaN along with values that are too large. On failure `out`
    // keeps what the caller put there; on success the fraction is cut, so "25.7" gives 25.
    if (!values || values->empty() || readDecimalReal((*values)[0].c_str(), v) != 0 || !(std::fabs(v) < 9e18))
        return false;
    out = long(v);
    return true;
}

// Inserts `to` only if `from` was present, so an annotation that was not requested does not come
// in under its other name.
bool replaceName(std::set<std::string>& names, const std::string& from, const std::string& to) {
    if (!names.erase(from)) return false;
    names.insert(to);
    return true;
}

}  // namespace

// One pass keeps the best and second-best likelihood of a row. For {-5,-2,-3} it returns 1 with
// margin 1; on a tie the earlier allele stays and the margin is 0, so a caller must test the
// margin as well as the index. A NaN first value returns -1 with `margin` untouched, and a winning
// allele that is dropped returns -1 with `margin` set.
int bestAlleleAny(const std::vector<Allele>& alts, const double* row, double& margin) {
    if (std::isnan(row[0])) return -1;
    const double kNone = -std::numeric_limits<double>::infinity();
    double best = kNone, second = kNone;
    int bestIndex = -1;
    for (size_t i = 0; i <= alts.size(); ++i) {
        if (row[i] > best) {
            second = best;
            best = row[i];
            bestIndex = int(i);
        } else {
            second = std::max(second, row[i]);
        }
    }
    margin = bestIndex < 0 ? 0 : best - second;
    return bestIndex >= 0 && isDroppedAllele(alts, size_t(bestIndex)) ? -1 : bestIndex;
}

// ---------------------------------------------------------------------------
// Coverage

Annotator::RawData* CoverageAnnotator::newRawData(const std::string& key) {
    // Depths and sums of squares can be added across inputs. QD and AS_QD get no accumulator:
    // annotate computes them from quality and depth, and ratios cannot be added. The remaining
    // keys are merged by median.
    if (key == kDP || key == kRawMQ || key == kUDP) return new SumRawData(key);
    if (key == kASRawMQ) return new ASSumRawData<double>(key, 1);
    if (key == kQD || key == kASQD) return nullptr;
    return new MedianRawData(key);
}

void CoverageAnnotator::setupHeader(VCFHeader& header) {
    // A GVCF has to carry sums, because root mean squares from several inputs cannot be combined
    // exactly; final output carries the finished root. The swaps come before the base call so that
    // the base class sees the final name sets.
    if (gvcf) {
        if (hasInfo(kDP)) formatNames.insert(kMinDP);
        replaceName(infoNames, kMQ, kRawMQ);
        replaceName(infoNames, kASMQ, kASRawMQ);
    } else {
        // MIN_DP describes a GVCF block, so outside GVCF mode a request for it is exchanged for
        // QD.
        if (formatNames.erase(kMinDP)) infoNames.insert(kQD);
        replaceName(infoNames, kRawMQ, kMQ);
        replaceName(infoNames, kASRawMQ, kASMQ);
    }
    Annotator::setupHeader(header);
}

// Works in one of three modes: reads from the pileup, scored clips when there is no pileup, or,
// with neither, sums already merged into the record. Whichever runs fills the same sums of
// squares, read count and sampleDepth, from which the later steps write mapping quality and QD.
// The AD lists must be in the record beforehand, since step 1 reads them, and step 7 relies on the
// depths left by steps 1 and 3.
void CoverageAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    const std::vector<Allele>& alts = *ctx.alts;
    const std::vector<GenotypeLikelihoods>& gls = *ctx.likelihoods;
    const std::vector<std::string>& samples = *ctx.samples;
    const size_t nAlleles = alts.size() + 1;
    const size_t nSamples = samples.size();

    // 1. Allele depths from the AD lists of the called samples.
    std::vector<int32_t> sampleDepth(nSamples, -1), allAD, varAD;
    int32_t varDepth = 0;
    std::vector<int32_t> ad;
    for (size_t s = 0; s < nSamples; ++s) {
        if (gls[s].gl.empty()) continue;
        const VCFRecord::Values* values = formatValues(rec, samples[s], kAD);
        if (!values || values->empty()) continue;
        ad.clear();
        for (const std::string& v : *values) ad.push_back(int32_t(recordNumber(v)));
        // The first list found fixes the length; entries beyond it in later samples are ignored,
        // which keeps the additions within bounds.
        if (allAD.empty()) allAD.assign(ad.size(), 0);
        for (size_t k = 0; k < ad.size() && k < allAD.size(); ++k) allAD[k] += ad[k];
        if (!isVariant(gls[s], ctx.genotypes[s])) continue;
        int32_t total = 0;
        for (int32_t v : ad) total += v;
        // Needs at least two reads on alternate alleles: AD 10,1 fails (11 < 11) and 10,2 passes
        // (11 < 12). A sample that fails still gets its sampleDepth, which QD uses when no sample
        // passes.
        if (ad[0] + 1 < total) {
            if (varAD.empty()) varAD.assign(ad.size(), 0);
            for (size_t k = 0; k < ad.size() && k < varAD.size(); ++k) varAD[k] += ad[k];
            varDepth += total;
        }
        sampleDepth[s] = total;
    }

    // 2. AS_QD.
    if (!varAD.empty() && !gvcf && ctx.alleleCounts) {
        const AlleleCountResult& counts = *ctx.alleleCounts;
        // j walks the alternate alleles, k their places in the AD list, where empty alleles have
        // no entry. With alleles T, empty, G, the G has j = 2 but reads varAD[2] through k = 2,
        // not varAD[3].
        for (size_t j = 0, k = 0; j < alts.size(); ++j) {
            if (alts[j].length == 0) continue;
            ++k;
            // The allele's own log10 probability of being absent is used when there are at least
            // two; otherwise the site-wide value serves. An absence value of -30 with varAD
            // {10,20} gives 300 / 30 = 10.
            const double q = counts.log10AbsentByAllele.size() >= 2 && j < counts.log10AbsentByAllele.size()
                                 ? counts.log10AbsentByAllele[j]
                                 : counts.log10PosteriorAC0;
            const int32_t depth = varAD[0] + (k < varAD.size() ? varAD[k] : 0);
            // No read for either allele: the value is unknown, not infinite.
            if (depth > 0)
                setInfoFloat(rec, kASQD, -10 * q / depth);
            else
                setInfo(rec, kASQD, "%s", ".");
        }
    }

    // 3. Reads.
    int32_t dp = 0, udp = 0;
    int64_t mqCount = 0, mqSumSq = 0;
    std::vector<int64_t> alleleSumSq(nAlleles, 0);
    // Counts a read for its sample by stepping sampleDepth down from -1. A sample whose depth came
    // from AD is 0 or more and is left alone, so its reads are not counted twice. Reads whose
    // sample id has no column at this site are ignored.
    auto countDepthOf = [&](const Read& read) {
        const int32_t id = readSampleId(read);
        if (id < 0 || !ctx.sampleIndex || size_t(id) >= ctx.sampleIndex->size()) return;
        const int32_t col = (*ctx.sampleIndex)[size_t(id)];
        if (col < 0 || size_t(col) >= nSamples) return;
        if (isVariant(gls[size_t(col)], ctx.genotypes[size_t(col)]) && sampleDepth[size_t(col)] < 0)
            --sampleDepth[size_t(col)];
    };
    const bool noReads = !ctx.pileup && !ctx.clips;
    if (ctx.pileup) {
        for (const Read* read : *ctx.pileup) {
            // Ending the loop here requires the pileup to be sorted by start position; in an
            // unsorted one, later reads that cover the site would be missed.
            if (read->pos > ctx.pos) break;
            // The end is exclusive, so a read with end equal to the site does not cover it. Flag
            // 0x4 marks an unmapped read.
            if (ctx.pos >= read->end || (read->flag & 0x4)) continue;
            ++udp;
            // UDP is counted before this test and DP after it, so a read whose clipped part alone
            // reaches the site adds to UDP but not to DP.
            if (!clippedReadCovers(*read, ctx.pos)) continue;
            ++dp;
            if (read->mapq != kUnknownMapq) {
                ++mqCount;
                mqSumSq += int64_t(read->mapq) * read->mapq;
            }
            countDepthOf(*read);
        }
        // Without usable depth the remaining steps are skipped, so not even UDP is written, though
        // AS_QD from step 2 may already be in the record.
        if (dp == 0) return;
    } else if (ctx.clips) {
        for (size_t i = 0; i < ctx.clips->size(); ++i) {
            const Read& read = *(*ctx.clips)[i].read;
            if (read.pos <= ctx.pos && ctx.pos < read.end) ++udp;
            // readLikelihoods is a flat table with nAlleles values per clip, in clip order, so the
            // row index must be the clip index even for clips that are skipped.
            const double* row = ctx.readLikelihoods + i * nAlleles;
            if (!likelihoodRowCounts(row)) continue;
            if (read.mapq != kUnknownMapq) {
                const int64_t sq = int64_t(read.mapq) * read.mapq;
                ++mqCount;
                mqSumSq += sq;
                double margin = 0;
                const int a = bestAlleleAny(alts, row, margin);
                // A read that does not clearly prefer one allele adds to the site's sum but to no
                // allele's sum.
                if (a >= 0 && margin > kReadInformativeMargin) alleleSumSq[size_t(a)] += sq;
            }
            ++dp;
            countDepthOf(read);
        }
    } else {
        // Joint genotyping: the record holds the inputs' merged sums.
        long mergedDP = 0;
        const VCFRecord::Values* rawMQ = infoValues(rec, kRawMQ);
        if (!infoValues(rec, kMQ) && firstInt(infoValues(rec, kDP), mergedDP) && rawMQ && !rawMQ->empty()) {
            mqCount = mergedDP;
            mqSumSq = int64_t(recordNumber((*rawMQ)[0]));
        } else {
            // A negative count means that step 5 writes no MQ, which leaves an MQ already merged
            // into the record as it is.
            mqCount = -1;
        }
        rec.info.erase(kRawMQ);
        const VCFRecord::Values* asRaw = infoValues(rec, kASRawMQ);
        if (hasInfo(kASMQ) && asRaw) {
            std::string text;
            // The parsed values are joined with commas again, because accumulate takes the field
            // as one text.
            for (size_t i = 0; i < asRaw->size(); ++i) text += (i ? "," : "") + (*asRaw)[i];
            ASSumRawData<double> sums(kASRawMQ, 1);
            // The merged sums already follow this record's allele order, so allele a maps to
            // itself.
            std::vector<int32_t> identity(nAlleles);
            for (size_t a = 0; a < nAlleles; ++a) identity[a] = int32_t(a);
            sums.accumulate(identity, text.data(), text.size());
            for (size_t a = 0; a < nAlleles && a < sums.values.size(); ++a)
                alleleSumSq[a] = int64_t(std::llround(sums.values[a]));
        }
        rec.info.erase(kASRawMQ);
        for (size_t s = 0; s < nSamples; ++s) {
            const GenotypeLikelihoods& gl = gls[s];
            if (gl.gl.empty()) continue;
            long value = 0;
            if (!isVariant(gl, ctx.genotypes[s])) {
                // Takes samples not called variant out of the divisor: a merged DP of 50 with one
                // such MIN_DP of 20 leaves 30. If the count falls below zero, subtraction stops
                // and step 5 writes no MQ.
                if (mqCount >= 0 && firstInt(formatValues(rec, samples[s], kMinDP), value)) mqCount -= value;
            } else if (sampleDepth[s] < 0 && firstInt(formatValues(rec, samples[s], kDP), value)) {
                // Uses the encoding of sampleDepth: a DP of 12 turns -1 into -13, which step 7
                // reads back as 12.
                sampleDepth[s] -= int32_t(value);
            }
        }
        // Must follow the loop above, which still reads MIN_DP.
        for (auto& [sample, keys] : rec.format) keys.erase(kMinDP);
    }

    // 4. Depths.
    if (!noReads) {
        // In joint genotyping udp and dp stay 0, and writing them would replace the merged depths,
        // hence the guard.
        setInfoInt(rec, kUDP, udp);
        setInfoInt(rec, kDP, dp);
    }

    // 5, 6. Mapping quality.
    if (gvcf) {
        setInfoFloat(rec, kRawMQ, double(mqSumSq));
        if (hasInfo(kASRawMQ)) {
            std::string text;
            char buf[64];
            for (size_t a = 0; a < nAlleles; ++a) {
                if (isDroppedAllele(alts, a)) continue;
                // Two kept alleles with sums 3600 and 7200 give "3600.000|7200.000".
                snprintf(buf, sizeof(buf), "%.3f", double(alleleSumSq[a]));
                if (!text.empty()) text += '|';
                text += buf;
            }
            setInfo(rec, kASRawMQ, "%s", text.c_str());
        }
    } else {
        // Qualities 60 and 20 give sqrt((3600 + 400) / 2), about 44.7. With no counted read the
        // value is 0, which avoids dividing by zero.
        if (mqCount >= 0) setInfoFloat(rec, kMQ, mqCount == 0 ? 0.0 : std::sqrt(double(mqSumSq) / double(mqCount)));
        if (!allAD.empty())
            for (size_t j = 0, k = 0; j < alts.size(); ++j) {
                if (alts[j].length == 0) continue;
                ++k;
                const int32_t depth = k < allAD.size() ? allAD[k] : 0;
                // The two arrays are indexed differently: alleleSumSq has a slot for every allele,
                // so j + 1, while allAD leaves out empty ones, so k. The divisor is the AD depth,
                // not the number of reads summed.
                setInfoFloat(rec, kASMQ, depth == 0 ? 0.0 : std::sqrt(double(alleleSumSq[j + 1]) / depth));
            }
    }

    // 7. QD.
    int64_t depth = varDepth;
    // Samples with clear alternate support set the depth; the per-sample depths step in only when
    // there are none, with negative entries decoded here.
    if (depth == 0)
        for (int32_t d : sampleDepth) depth += d < 0 ? -int64_t(d) - 1 : d;
    if (depth > 0 && ctx.alleleMask != 0) {
        double factor = 1.0;
        // Long alleles tend to raise the quality a read contributes, so the divisor grows with the
        // mean size of the called alternate copies: the length difference, or the number of
        // differing bases at equal length. A single copy of an allele 9 bases longer than the
        // reference gives 9 / 3 = 3, and the factor does not go below 1.
        if (ctx.alleleMask != ALLELE_MASK_SNP && ctx.pileup && ctx.clips) {
            int64_t sizeSum = 0, acSum = 0;
            for (size_t j = 0; j < alts.size(); ++j) {
                const Allele& alt = alts[j];
                if (alt.length == 0) continue;
                int64_t size = std::abs(ctx.ref->length - alt.length);
                if (ctx.ref->length == alt.length)
                    for (int32_t i = 0; i < alt.length; ++i) size += ctx.ref->bases[i] != alt.bases[i];
                int64_t ac = 0;
                for (size_t s = 0; s < nSamples; ++s)
                    if (!gls[s].gl.empty() && j + 1 < ctx.genotypes[s].size()) ac += ctx.genotypes[s][j + 1];
                sizeSum += size * ac;
                acSum += ac;
            }
            if (acSum != 0) factor = std::max(1.0, (double(sizeSum) / double(acSum)) / 3.0);
        }
        // Quality 300 at depth 20 gives 15, or 5 when the factor is 3.
        setInfoFloat(rec, kQD, ctx.qual / (double(depth) * factor));
    }
}

// ---------------------------------------------------------------------------
// Median metrics

Annotator::RawData* MedianMetricsAnnotator::newRawData(const std::string& key) { return new MedianRawData(key); }

void MedianMetricsAnnotator::setFormatValue(VCFRecord& rec, const std::string& sample, const std::string& key,
                                            int32_t value) const {
    if (hasFormat(key)) rec.setFormat(sample, key, "%d", value);
}

namespace {

// 0 for an empty list; the middle value, or the rounded-up mean of the two
// middle values.
int32_t medianOf(std::vector<int32_t>& v) {
    // Sorts the caller's list in place, so its order is lost.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    if (v.size() % 2) return v[m];
    // Adding 1 before halving rounds up: 3 and 6 give 5. The 64-bit sum cannot overflow for two
    // 32-bit values.
    return int32_t((int64_t(v[m - 1]) + v[m] + 1) / 2);
}

struct Segment {
    uint32_t kind;
    int32_t length;  // max(reference length, query length)
};

// The query offset of the site in the read, -1 when it has none.
int32_t siteOffset(const Read& read, int32_t pos) {
    // Stretches the range until it touches the read's aligned part, so that a site lying beyond
    // either end still brings up the soft clip there.
    const int32_t from = std::min(pos, read.end - 1), to = std::max(pos + 1, read.pos + 1);
    CigarCursor c;
    CigarCursor::init(read, c, Locus(from), Locus(to), CIGAR_KIND_MATCH | CIGAR_KIND_DEL | CIGAR_KIND_SOFT_CLIP);
    bool any = false;
    uint32_t lastKind = 0;
    int64_t lastEloc = 0, lastSoff = 0, lastQlen = 0;
    while (CigarCursor::next(read, c)) {
        any = true;
        const int64_t sloc = c.sloc, eloc = c.eloc, qlen = int64_t(c.eoff) - c.soff;
        // Site under a leading clip: count back from the clip's end. With eoff 5, sloc 100 and pos
        // 98 the offset is 5 - 2 = 3. The length test keeps the result at or after the clip's
        // first base.
        if (c.kind == CIGAR_KIND_SOFT_CLIP && sloc > pos && qlen >= sloc - pos) return int32_t(c.eoff - (sloc - pos));
        // A deletion has no base at the site, so the query offset at which it sits is returned
        // instead.
        if (sloc <= pos && pos < eloc) return c.kind == CIGAR_KIND_DEL ? c.soff : int32_t(c.soff + (pos - sloc));
        lastKind = c.kind;
        lastEloc = eloc;
        lastSoff = c.soff;
        lastQlen = qlen;
    }
    // Site under a trailing clip. Equality is accepted, which can give the offset just past the
    // clip; annotate drops it with its test against read.len.
    if (any && lastKind == CIGAR_KIND_SOFT_CLIP && pos - lastEloc <= lastQlen)
        return int32_t(lastSoff + (pos - lastEloc));
    return -1;
}

}  // namespace

// For each sample, sorts its informative reads into per-allele lists, then writes the medians and
// empties the lists for the next sample. A read may enter some lists and not others, because the
// checks on position and base come after fragment length and mapping quality are stored.
void MedianMetricsAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    if (!ctx.clips) return;
    const std::vector<Allele>& alts = *ctx.alts;
    const std::vector<std::string>& samples = *ctx.samples;
    const size_t nAlleles = alts.size() + 1;
    std::vector<std::vector<int32_t>> fragment(nAlleles), baseQual(nAlleles), position(nAlleles), mapq(nAlleles);
    std::vector<Segment> segments;
    for (size_t s = 0; s < samples.size(); ++s) {
        const int32_t id = ctx.sampleIds && s < ctx.sampleIds->size() ? (*ctx.sampleIds)[s] : -1;
        for (size_t i = 0; i < ctx.clips->size(); ++i) {
            const Read& read = *(*ctx.clips)[i].read;
            // Keeps qualities 1 to 254, which excludes both 0 and the unavailable value 255.
            if (readSampleId(read) != id || read.mapq < 1 || read.mapq > 254) continue;
            double margin = 0;
            const int best = bestAllele(alts, ctx.readLikelihoods + i * nAlleles, margin);
            if (best < 0 || !(margin > kReadInformativeMargin)) continue;
            fragment[size_t(best)].push_back(read.isize < 0 ? -read.isize : read.isize);
            // Reference reads are needed for MFRL alone.
            if (best == 0) continue;
            mapq[size_t(best)].push_back(read.mapq);
            // A read ending at or before the site has still given its fragment length and mapping
            // quality, but no base or position.
            if (!(ctx.pos < read.end)) continue;

            const int32_t o = siteOffset(read, ctx.pos);
            if (o < 0) continue;
            segments.clear();
            for (int32_t e = 0; e < read.nCigar; ++e) {
                const uint32_t cig = read.cigarAt(e);
                const uint32_t kind = cigarKind(cig & 0xf);
                if (kind & (CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL | CIGAR_KIND_SOFT_CLIP))
                    segments.push_back({kind, int32_t(cig >> 4)});
            }
            int64_t remaining = o;
            uint32_t holder = 0;
            for (const Segment& seg : segments) {
                if (seg.length >= remaining) {
                    holder = seg.kind;
                    break;
                }
                remaining -= seg.length;
            }
            // No holder means that the offset lies past the listed segments. The length test
            // protects the getQual access below.
            if (holder == 0 || holder == CIGAR_KIND_DEL || o >= read.len) continue;
            baseQual[size_t(best)].push_back(read.getQual()[o]);

            // u is the site's distance from the read's start, made up of matches and deletions;
            // `count` is the number of query bases passed, which insertions and soft clips advance
            // without moving u.
            int64_t u = 0, count = 0, total = 0;
            for (const Segment& seg : segments) {
                if (seg.kind == CIGAR_KIND_INS || seg.kind == CIGAR_KIND_SOFT_CLIP) {
                    count += seg.length;
                    if (count >= o) break;
                } else if (seg.kind == CIGAR_KIND_DEL) {
                    u += seg.length;
                } else if (o < count + seg.length) {
                    u += o - count;
                    break;
                } else {
                    u += seg.length;
                    count += seg.length;
                }
            }
            for (const Segment& seg : segments)
                if (seg.kind == CIGAR_KIND_MATCH || seg.kind == CIGAR_KIND_SOFT_CLIP) total += seg.length;
            // Distance to the nearer end: for 100 matched bases and offset 90, u is 90 and the
            // other side 100 - 90 - 1 = 9, so 9 is stored.
            position[size_t(best)].push_back(int32_t(std::min(u, total - u - 1)));
        }
        for (size_t a = 0; a < nAlleles; ++a) {
            if (isDroppedAllele(alts, a)) continue;
            // An allele without reads gets 0 from medianOf, so values keep their place in allele
            // order.
            setFormatValue(rec, samples[s], kMFRL, medianOf(fragment[a]));
            if (a > 0) {
                setFormatValue(rec, samples[s], kMBQ, medianOf(baseQual[a]));
                setFormatValue(rec, samples[s], kMPOS, medianOf(position[a]));
                setFormatValue(rec, samples[s], kMMQ, medianOf(mapq[a]));
            }
            fragment[a].clear();
            baseQual[a].clear();
            position[a].clear();
            mapq[a].clear();
        }
    }
}
