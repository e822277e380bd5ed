/*
 * Computes the read-support statistics and tandem-repeat fields of a somatic record for one
 * alternate at a time. annotateSiteAllele masks unusable reads and the other alternates, fills the
 * site context and runs the annotators in list order. The read-based ones go through the usable
 * reads, judge each by its likelihood row and write FORMAT or INFO fields. Some results also go
 * back into the context, although annotators receive it as const, so calls that share a context
 * must not run concurrently.
 */
#include "algo/onco/pair/SomnovoAnnotators.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <typeinfo>

#include "algo/annotator/Annotator.h"
#include "algo/onco/pair/BestTwoAlleles.h"
#include "algo/onco/pair/SomaticModels.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/Printer.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace somnovo {

AnnotationContextSomnovo::~AnnotationContextSomnovo() = default;

// Switches for diagnostic printing only. Relaxed loads are enough because no other data is
// published through them.
std::atomic<bool> traceDepth{false}, traceQuals{false}, tracePositions{false};

namespace {

// The leading bases of `x` that continue `unit` from its base `phase` on.
size_t continuing(std::string_view x, std::string_view unit, size_t phase) {
    // `unit` must not be empty, as its size is the divisor. For x = ACACG and unit AC, phase 0
    // gives 4 and phase 1 gives 0, because C is expected first.
    size_t n = 0;
    while (n < x.size() && x[n] == unit[(phase + n) % unit.size()]) ++n;
    return n;
}

}  // namespace

bool tandemRepeat(std::string_view ref, std::string_view alt, std::string_view following, TandemRepeat& out) {
    return tandemRepeat(
        ref, alt, [following](std::string_view unit, size_t phase) { return continuing(following, unit, phase); }, out);
}

bool tandemRepeat(std::string_view ref, std::string_view alt, const FollowingRun& following, TandemRepeat& out) {
    // An indel is required. As the lengths differ and neither is 0, the longer allele has at least
    // two bases, so the unit below is never empty.
    if (alt.empty() || ref.empty() || alt.size() == ref.size()) return false;
    const std::string_view s = (ref.size() > alt.size() ? ref : alt).substr(1);
    const size_t m = s.size();
    // If no shorter unit tiles the sequence, the whole of it is the unit.
    size_t k = m;
    // Finds the shortest period that divides the length. For ACACAC, c = 1 fails on the first
    // pair, then c = 2 matches up to i = 4, where i + c reaches 6, and the unit is AC.
    for (size_t c = 1; c <= m / 2; ++c) {
        if (m % c) continue;
        size_t i = 0;
        while (i + c < m && s[i] == s[i + c]) ++i;
        if (i + c >= m) {
            k = c;
            break;
        }
    }
    const std::string_view unit = s.substr(0, k);
    const size_t r = continuing(ref.substr(1), unit, 0);
    // The reference allele after its first base must consist of the unit throughout; when it is
    // the longer allele it does so by construction.
    if (r < ref.size() - 1) return false;
    const size_t a = continuing(alt.substr(1), unit, 0);
    const size_t refTotal = r + following(unit, r % k);
    // The run goes on into the following bases only if the alternate is used up without a
    // mismatch; otherwise it ends inside the allele. The phase lets a partly finished unit
    // continue there.
    const size_t altTotal = a == alt.size() - 1 ? a + following(unit, a % k) : a;
    // TandemRepeatAnnotator starts the following run right after the site's first base, so it
    // includes the reference allele's own units. Subtracting them removes the double count from
    // the reference and the deleted units from the alternate. REF TCA, ALT T and following CACACAG
    // give totals 8 and 6, base 1, and so 3 and 2 repeats.
    const int base = int(r / k);
    const int refRepeats = int(refTotal / k) - base, altRepeats = int(altTotal / k) - base;
    // `out` is written only past this point, so a rejected site leaves it unchanged.
    if (refRepeats == 0 || altRepeats == 0) return false;
    out.unitLength = int(k);
    out.unit.assign(unit);
    out.refRepeats = refRepeats;
    out.altRepeats = altRepeats;
    return true;
}

void annotateSiteAllele(AnnotationContextSomnovo& site, const std::vector<std::unique_ptr<Annotator>>& annotators,
                        VCFRecord& rec, const std::vector<ReadClip>& clips, std::vector<double>& readAlleles,
                        std::vector<Allele>& alts, const std::vector<int>& status, int statusMask, int altIndex) {
    const size_t columns = alts.size() + 1;
    // NaN in the reference column marks the whole row as unusable, and forUsedReads skips it. The
    // caller's matrix is changed for good.
    for (size_t r = 0; r < clips.size(); ++r)
        if (!(status[r] & statusMask)) readAlleles[r * columns] = std::nan("");
    // The other alternates are emptied rather than erased, so that altIndex and the row width stay
    // valid. The allele mask is computed after this, from the reduced list.
    for (size_t k = 0; k < alts.size(); ++k)
        if (int(k) != altIndex) alts[k].length = 0;
    if (site.ref) site.alleleMask = classifyAlleles(*site.ref, alts);
    // The context only borrows these vectors, so they must outlive its use. hasReads also needs
    // `alts`, which is not assigned here and must already be set on the site.
    site.clips = &clips;
    site.readLikelihoods = readAlleles.data();
    site.locusAlleles = &alts;
    site.readStatus = &status;
    site.statusMask = statusMask;
    site.altIndex = altIndex;
    for (const std::unique_ptr<Annotator>& a : annotators) a->annotate(rec, site);
}

namespace {

const AnnotationContextSomnovo& own(const AnnotationContext& ctx) {
    // The reference form of the cast throws std::bad_cast for a context of another type instead of
    // continuing with a wrong one.
    return dynamic_cast<const AnnotationContextSomnovo&>(ctx);
}

bool hasReads(const AnnotationContextSomnovo& ctx) {
    return ctx.clips && !ctx.clips->empty() && ctx.readLikelihoods && ctx.alts;
}

// Calls f(read index, read, likelihood row) for every read of the sample an
// annotator may use: a likelihood row, the status bit, the sample's read
// group and, under `mapqFilter`, a mapping quality of 1 to 254 unless the
// sample is the normal.
template <class F>
void forUsedReads(const AnnotationContextSomnovo& ctx, int32_t sampleId, bool mapqFilter, F&& f) {
    // This must equal the column count used in annotateSiteAllele, so ctx.alts needs as many
    // entries as the alternates passed there; otherwise each row after the first is misread.
    const size_t stride = ctx.alts->size() + 1;
    const bool filter = mapqFilter && sampleId != ctx.normalSampleId;
    for (size_t i = 0; i < ctx.clips->size(); ++i) {
        const double* row = ctx.readLikelihoods + i * stride;
        if (std::isnan(row[0])) continue;
        // A read without a status entry is left out, so a context without readStatus yields no
        // reads at all.
        if (!ctx.readStatus || i >= ctx.readStatus->size() || !((*ctx.readStatus)[i] & ctx.statusMask)) continue;
        const Read& read = *(*ctx.clips)[i].read;
        if (readSampleId(read) != sampleId) continue;
        // 255 is SAM's mark for an unavailable mapping quality.
        if (filter && (read.mapq < 1 || read.mapq > 254)) continue;
        f(i, read, row);
    }
}

// The allele a row supports by more than the informative margin over its
// runner-up: 0 the reference, 1 the annotated alternate, -1 none or another
// alternate.
int supportedAllele(const AnnotationContextSomnovo& ctx, const double* row) {
    int best, second;
    bestTwoIndices(row, int(ctx.alts->size() + 1), 1e-6, best, second);
    // Written as a negated comparison so that a NaN difference is rejected too.
    if (second < 0 || !(row[best] - row[second] > kInformativeMargin)) return -1;
    if (best == 0) return 0;
    // Column 0 is the reference, so alternates are shifted by one: with altIndex 1, best 2 gives 1
    // and best 1 gives -1. Reads for another alternate thus count for neither side.
    return best == ctx.altIndex + 1 ? 1 : -1;
}

// The query offset of reference position `pos` in the read, -1 when its
// alignment does not reach it.
int offsetFrom(const Read& read, int32_t pos, int32_t end) {
    int soff, eoff;
    if (!read.getAlignment(Locus(pos), Locus(end), soff, eoff)) return -1;
    return soff;
}

// Names and IDs are parallel lists and the shorter one bounds the loop. If either is missing, no
// sample field is written.
template <class F>
void forOutputSamples(const AnnotationContextSomnovo& ctx, F&& f) {
    if (!ctx.samples || !ctx.sampleIds) return;
    for (size_t s = 0; s < ctx.samples->size() && s < ctx.sampleIds->size(); ++s)
        f((*ctx.samples)[s], (*ctx.sampleIds)[s]);
}

}  // namespace

// A const array at namespace scope has internal linkage unless declared extern. The row of nulls
// closes the list.
extern const AnnotationRow kOxoGRows[] = {
    {ANNOTATION_FORMAT, "ALT_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {ANNOTATION_FORMAT, "ALT_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {ANNOTATION_FORMAT, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {ANNOTATION_FORMAT, "REF_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {ANNOTATION_FORMAT, "REF_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

void OxoGReadCountsAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextSomnovo& ctx = own(base);
    if (!hasReads(ctx)) return;
    forOutputSamples(ctx, [&](const std::string& sample, int32_t id) {
        int counts[2][2] = {};  // [alternate][F2R1]
        forUsedReads(ctx, id, true, [&](size_t, const Read& read, const double* row) {
            // Pair orientation has no meaning for an unpaired read.
            if (!(read.flag & 0x1)) return;
            const int allele = supportedAllele(ctx, row);
            if (allele < 0) return;
            // 0x40 is first in pair and 0x10 reverse strand. A forward first read or a reverse
            // second read is F1R2; the other two combinations are F2R1.
            const bool f1r2 = bool(read.flag & 0x40) != bool(read.flag & 0x10);
            ++counts[allele][f1r2 ? 0 : 1];
        });
        rec.setFormat(sample, "ALT_F1R2", "%d", counts[1][0]);
        rec.setFormat(sample, "ALT_F2R1", "%d", counts[1][1]);
        rec.setFormat(sample, "REF_F1R2", "%d", counts[0][0]);
        rec.setFormat(sample, "REF_F2R1", "%d", counts[0][1]);
        const int alt = counts[1][0] + counts[1][1];
        // FOXOG is defined here for single-base substitutions only, and the count test keeps the
        // division from a zero denominator. Other records get the missing value.
        if (alt > 0 && rec.ref.length == 1 && !rec.alts.empty() && rec.alts[0].length == 1) {
            // An oxidised G reads as T on the first read of a pair, so
            // which orientation counts turns with the REF strand.
            const char r = rec.ref.bases[0];
            const bool ac = r == 'A' || r == 'C' || r == 'a' || r == 'c';
            // With 3 F1R2 and 9 F2R1 alternate reads, REF C gives 9/12 = 0.750 and REF G gives
            // 3/12 = 0.250.
            rec.setFormat(sample, "FOXOG", "%.3f", double(ac ? counts[1][1] : counts[1][0]) / alt);
        } else {
            rec.setFormatString(sample, "FOXOG", ".");
        }
    });
}

extern const AnnotationRow kDepthRows[] = {
    {ANNOTATION_FORMAT, "AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

void DepthPerAlleleAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextSomnovo& ctx = own(base);
    if (!hasReads(ctx)) return;
    const size_t a = size_t(ctx.altIndex) + 1;
    forOutputSamples(ctx, [&](const std::string& sample, int32_t id) {
        int ref = 0, alt = 0;
        forUsedReads(ctx, id, false, [&](size_t i, const Read& read, const double* row) {
            // Only the reference and the annotated alternate are compared, unlike in
            // supportedAllele. A read that fits another alternate best can still count here, so AD
            // can exceed the counts of the other annotators, which also filter on mapping quality.
            if (row[0] - row[a] > kInformativeMargin) {
                ++ref;
            } else if (row[a] - row[0] > kInformativeMargin) {
                ++alt;
                if (traceDepth.load(std::memory_order_relaxed))
                    printMessage("AD alt for %s : R%d %s \n", sample.c_str(), int(i), read.name);
            }
        });
        rec.setFormat(sample, "AD", "%d,%d", ref, alt);
        // Set only when the normal is among the output samples; otherwise the context keeps its
        // earlier value.
        if (id == ctx.normalSampleId) ctx.normalAltCount = alt;
    });
}

extern const AnnotationRow kQualSumRows[] = {
    {ANNOTATION_FORMAT, "QSS", ".", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

void BaseQualSumPerAlleleAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextSomnovo& ctx = own(base);
    if (!hasReads(ctx)) return;
    forOutputSamples(ctx, [&](const std::string& sample, int32_t id) {
        int sums[2] = {};
        forUsedReads(ctx, id, true, [&](size_t, const Read& read, const double* row) {
            const int allele = supportedAllele(ctx, row);
            // `end` is exclusive, so such a read stops before the site.
            if (allele < 0 || read.end <= ctx.pos) return;
            // A read that starts at or after the site is represented by its first base. The range
            // check below keeps a failed lookup, -1, from indexing the qualities.
            const int offset = ctx.pos <= read.pos ? 0 : offsetFrom(read, ctx.pos, read.end);
            if (offset < 0 || offset >= read.len) return;
            const int q = read.getQual()[offset];
            sums[allele] += q;
            if (allele == 1 && traceQuals.load(std::memory_order_relaxed))
                printMessage("QSS alt : %s %d\n", read.name, q);
        });
        rec.setFormat(sample, "QSS", "%d,%d", sums[0], sums[1]);
        if (id == ctx.normalSampleId) ctx.normalAltQualSum = sums[1];
    });
}

extern const AnnotationRow kPositionRows[] = {
    {ANNOTATION_INFO, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {ANNOTATION_INFO, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {ANNOTATION_INFO, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and "
     "the variant\""},
    {ANNOTATION_INFO, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the "
     "tumor read\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

void PositionInReadAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextSomnovo& ctx = own(base);
    // Reset before any early return, so a site without usable reads does not keep the medians of
    // the one before.
    ctx.leftMedian = ctx.rightMedian = ctx.leftMad = ctx.rightMad = -1;
    if (!hasReads(ctx)) return;
    const int32_t end = ctx.pos + (ctx.ref ? ctx.ref->length : 1);
    std::vector<uint64_t> left, right;
    const bool trace = tracePositions.load(std::memory_order_relaxed);
    // Tumor reads only, so the normal's exemption from the
    // mapping-quality filter never applies.
    forUsedReads(ctx, ctx.tumorSampleId, true, [&](size_t, const Read& read, const double* row) {
        int best, second;
        bestTwoIndices(row, int(ctx.alts->size() + 1), 1e-6, best, second);
        // Support for any alternate is accepted, not just for the annotated one, so
        // supportedAllele cannot be used here.
        if (best <= 0 || second < 0 || !(row[best] - row[second] > kInformativeMargin)) return;
        const int o = offsetFrom(read, ctx.pos, end);
        if (o < 0) return;
        left.push_back(uint64_t(o));
        if (trace) printMessage("LEFT_PIR add read %s value %d\n", read.name, o);
        // Bases to the right of the variant's offset: a read of 100 with offset 30 has 69, and
        // left and right together make length - 1.
        const int r = read.len - 1 - o;
        if (r >= 0) {
            right.push_back(uint64_t(r));
            if (trace) printMessage("RIGHT_PIR add read %s value %d\n", read.name, r);
        }
    });
    // Without offsets the fields are left out of the record and the context keeps -1.
    // calcMedianMad sorts the list in place, which is harmless as it is not used again.
    if (!left.empty()) {
        std::tie(ctx.leftMedian, ctx.leftMad) = calcMedianMad(left);
        rec.addInfoDouble("MEDIAN_LEFT_OFFSET", ctx.leftMedian);
        rec.addInfoDouble("MAD_LEFT_OFFSET", ctx.leftMad);
    }
    if (!right.empty()) {
        std::tie(ctx.rightMedian, ctx.rightMad) = calcMedianMad(right);
        rec.addInfoDouble("MEDIAN_RIGHT_OFFSET", ctx.rightMedian);
        rec.addInfoDouble("MAD_RIGHT_OFFSET", ctx.rightMad);
    }
}

extern const AnnotationRow kRankSumRows[] = {
    {ANNOTATION_FORMAT, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {ANNOTATION_FORMAT, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {ANNOTATION_FORMAT, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {ANNOTATION_FORMAT, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {ANNOTATION_FORMAT, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {ANNOTATION_FORMAT, "NBQPS", "1", "Float",
     "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// The continuity correction of the per-sample rank sums: toward the mean.
const int rankSumDirection = -1;

// The read offset of `site` within the read's alignment, kept off the part a
// short insert reads past its mate's end; a deletion at the site gives the
// base before it. -1 when the walk does not reach the site.
int siteOffset(const Read& read, int32_t site) {
    uint32_t beg = uint32_t(read.pos), end = uint32_t(read.end);
    // Both the read and its mate must be mapped (0x4 and 0x8 clear), since the window below relies
    // on the mate's position.
    const bool paired = (read.flag & 0x1) && !(read.flag & 0x4) && !(read.flag & 0x8);
    const bool opposite = bool(read.flag & 0x10) != bool(read.flag & 0x20);
    // The test is on the signed size, so negative sizes of any magnitude pass. A forward read at
    // 1000 with insert size 60 and alignment end 1100 is cut at 1060, so a site at 1070 gives -1.
    // A reverse read loses the bases before its mate's start.
    if (paired && opposite && read.isize != 0 && read.isize <= 100) {
        if (!(read.flag & 0x10)) {
            if (read.pos <= read.mpos + read.isize) end = std::min(end, uint32_t(read.pos + std::abs(read.isize)));
        } else if (read.end > read.mpos + 1) {
            beg = std::max(beg, uint32_t(read.mpos));
        }
    }
    if (beg >= end) return -1;
    CigarCursor c;
    CigarCursor::init(read, c, beg, end, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (CigarCursor::next(read, c)) {
        // Once a stretch starts beyond the site, no later one can cover it; this happens when the
        // site falls in a gap between the stretches.
        if (c.sloc > uint32_t(site)) return -1;
        // In a match stretch the offset grows with the position: one starting at 500 with read
        // offset 10 puts site 507 at offset 17.
        if (uint32_t(site) < c.eloc)
            return c.kind == CIGAR_KIND_DEL ? c.soff - 1 : c.soff + int(uint32_t(site) - c.sloc);
    }
    return -1;
}

}  // namespace

void RankSumPerSampleAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextSomnovo& ctx = own(base);
    if (!hasReads(ctx)) return;
    forOutputSamples(ctx, [&](const std::string& sample, int32_t id) {
        // Index 0 holds the reference reads and 1 the alternate reads, as supportedAllele numbers
        // them.
        std::vector<double> quals[2], mapqs[2], positions[2], clipping[2];
        long distances = 0, reads = 0, neighbourQuals = 0, neighbours = 0;
        forUsedReads(ctx, id, true, [&](size_t i, const Read& read, const double* row) {
            const int allele = supportedAllele(ctx, row);
            if (allele < 0) return;
            const int L = read.len;
            const int p = siteOffset(read, ctx.pos);
            // A read whose offset is not found drops out of the position-based lists but still
            // counts for clipping below.
            if (p >= 0 && p < L) {
                const uint8_t* q = read.getQual();
                // Distance to the nearer read end: offset 70 in a read of 100 gives 29.
                const int d = p < L / 2 ? p : L - 1 - p;
                quals[allele].push_back(q[p]);
                mapqs[allele].push_back(read.mapq);
                positions[allele].push_back(d);
                distances += d;
                ++reads;
                // Only alternate reads contribute. The window includes the site's own base and is
                // cut at the read ends, so offset 2 in a read of 100 takes bases 0..7, eight in
                // all.
                if (allele == 1)
                    for (int j = std::max(p - 5, 0); j <= std::min(p + 5, L - 1); ++j) {
                        neighbourQuals += q[j];
                        ++neighbours;
                    }
            }
            const ReadClip& clip = (*ctx.clips)[i];
            // Bases outside the kept range: a read of 100 with range 5 to 95 adds 10.
            clipping[allele].push_back(L - (clip.eoff - clip.soff));
        });
        auto put = [&](const char* key, const std::vector<double>* lists) {
            // The alternate list goes first, so a positive z means alternate reads tend to have
            // the larger values. If either allele has no reads the result is NaN and the field is
            // left out.
            const double z = rankSumTest(rankSumDirection, lists[1], lists[0]);
            if (!std::isnan(z)) rec.setFormat(sample, key, "%.3f", z);
        };
        put("BaseQRankSumPS", quals);
        put("ClippingRankSumPS", clipping);
        put("MQRankSumPS", mapqs);
        put("ReadPosRankSumPS", positions);
        // This mean is taken over the reads of both alleles, while NBQPS below covers alternate
        // reads only.
        if (reads) rec.setFormat(sample, "ReadPosEndDistPS", "%.3f", double(distances) / double(reads));
        if (neighbours) rec.setFormat(sample, "NBQPS", "%.3f", double(neighbourQuals) / double(neighbours));
    });
}

extern const AnnotationRow kRepeatRows[] = {
    {ANNOTATION_INFO, "RPA", ".", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {ANNOTATION_INFO, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {ANNOTATION_INFO, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

void TandemRepeatAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextSomnovo& ctx = own(base);
    // A negative altIndex becomes a huge size_t and fails the same bounds test.
    if (!ctx.locusAlleles || size_t(ctx.altIndex) >= ctx.locusAlleles->size() || !ctx.refBases || !*ctx.refBases)
        return;
    const Allele& a = (*ctx.locusAlleles)[size_t(ctx.altIndex)];
    TandemRepeat t;
    // The run starts at pos + 1 even when the reference allele is longer than one base;
    // tandemRepeat's subtraction of the reference units depends on that start.
    if (!tandemRepeat(
            std::string_view(ctx.refAllele.bases, size_t(std::max(ctx.refAllele.length, 0))),
            std::string_view(a.bases, size_t(std::max(a.length, 0))),
            [&ctx](std::string_view unit, size_t phase) { return size_t(ctx.unitRun(ctx.pos + 1, unit, phase)); }, t))
        return;
    setInfo(rec, "RU", "%s", t.unit.c_str());
    setInfo(rec, "RPA", "%d", t.refRepeats);
    setInfo(rec, "RPA", "%d", t.altRepeats);
    if (hasInfo("STR")) rec.setInfoFlag("STR", true);
    // Reached only for a repeat; after an earlier return these context fields keep what they held.
    ctx.repeatUnitLength = t.unitLength;
    ctx.repeatUnit = t.unit;
    ctx.refRepeats = t.refRepeats;
    ctx.altRepeats = t.altRepeats;
}

}  // namespace somnovo
