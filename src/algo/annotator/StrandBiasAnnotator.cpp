/*
 * Measures whether the reads for the alternate alleles come from one strand more than those for
 * the reference. Reads, or counts stored in a record, become a 2x2 table per sample; these are
 * summed over the site, and Fisher's exact test gives FS while the odds ratio gives SOR.
 * annotate() picks one of three sources: a pileup, clipped reads with likelihoods, or the SB and
 * AS_SB_TABLE values of a merged record. setupHeader must run first, because it swaps final keys
 * for raw ones in GVCF output and back otherwise. The paths share one scratch object per thread
 * and refill the parts they use.
 */
#include "algo/annotator/StrandBiasAnnotator.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/SampleColumns.h"
#include "algo/annotator/SiteAnnotators.h"
#include "base/Log10Math.h"
#include "base/StringUtils.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const AnnotationRow kStrandBiasRows[] = {
    {ANNOTATION_INFO, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {ANNOTATION_INFO, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {ANNOTATION_INFO, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {ANNOTATION_INFO, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {ANNOTATION_INFO, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {ANNOTATION_FORMAT, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {ANNOTATION_FORMAT, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

TemplateAnnotatorBuilder<StrandBiasAnnotator> strandBiasBuilder(kStrandBiasRows);

const std::string kFS = "FS", kSOR = "SOR", kASFS = "AS_FS", kASSOR = "AS_SOR", kASSBTable = "AS_SB_TABLE", kSB = "SB",
                  kSAC = "SAC";

constexpr double kLn10 = 2.302585092994046;
// Base qualities at or below this never count; above kHighQuality (base and
// mapping quality alike) a read also counts for the high-quality table.
constexpr int kMinBaseQuality = 5;
constexpr int kHighQuality = 16;

// 0x10 is SAM's reverse-strand flag. Table cells therefore run reference forward, reference
// reverse, alternate forward, alternate reverse.
int strandOf(const Read& read) { return read.flag & 0x10 ? 1 : 0; }

// Working state of one thread, reused site after site.
struct StrandScratch {
    SampleColumns columns;
    std::vector<ContingencyTable> all, high;  // per sample
    std::vector<int32_t> sac, perAllele;      // per sample, 2 per allele
    std::vector<int32_t> siteAllele;          // 2 per allele
    std::vector<int32_t> identity;
    std::string text, key;
    ASSumRawData<int32_t> table{"AS_SB_TABLE", 2};
};

StrandScratch& strandScratch() {
    thread_local StrandScratch s;
    return s;
}

// Reads up to four comma-separated non-negative base-10 counts into t;
// false when a piece is not one.
bool parseSampleTable(const std::string& text, ContingencyTable& t) {
    // Missing pieces stay 0 and pieces after the fourth are ignored unchecked. On false, t may
    // already hold the first counts, so the caller has to discard it.
    t = ContingencyTable();
    int32_t n = 0;
    return splitText(text.data(), text.size(), ',', [&](const char* p, size_t len) {
        if (n >= 4) return true;
        long long v = 0;
        if (!readWholeNumber(p, len, v) || v < 0 || v > INT32_MAX) return false;
        t.cell[n++] = int32_t(v);
        return true;
    });
}

void addTable(ContingencyTable& into, const ContingencyTable& t) { into.add(t); }

}  // namespace

double ContingencyTable::probability() const {
    // Hypergeometric probability of this table given its margins, summed as logarithms because the
    // factorials would overflow. {3, 0, 0, 3} gives 3!^4 / (3! * 3! * 6!) = 0.05. The limit on n
    // keeps each margin within 32 bits.
    const int64_t n = total();
    for (int32_t v : cell)
        if (v < 0) return std::numeric_limits<double>::quiet_NaN();
    if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<double>::quiet_NaN();
    const int32_t a = cell[0], b = cell[1], c = cell[2], d = cell[3];
    const double l = log10Factorial(a + b) + log10Factorial(c + d) + log10Factorial(a + c) + log10Factorial(b + d) -
                     log10Factorial(a) - log10Factorial(b) - log10Factorial(c) - log10Factorial(d) -
                     log10Factorial(int32_t(n));
    return std::exp(kLn10 * l);
}

void ContingencyTable::add(const ContingencyTable& other) {
    for (int k = 0; k < 4; ++k) cell[k] += other.cell[k];
}

double fisherExactTest(int32_t cap, ContingencyTable& table, bool oneWalk) {
    int32_t* c = table.cell;
    if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[3] < 0) return std::numeric_limits<double>::quiet_NaN();
    const int64_t total = table.total();
    // Shrinks a deep table to about cap reads, in the caller's object. With cap 200, {400, 200,
    // 100, 100} is scaled by 0.25 to {100, 50, 25, 25}; a total of 400 would stay as it is.
    if (total > 2 * int64_t(cap)) {
        const double factor = double(cap) / double(total);
        for (int k = 0; k < 4; ++k) c[k] = int32_t(double(c[k]) * factor);
    }
    const double p0 = table.probability();
    // The slack lets tables as likely as the observed one count despite rounding.
    const double threshold = p0 + 1e-10 * p0;

    // Every table of the same margins lies on one of two walks from this one.
    double sum1 = 0, sum2 = 0;
    bool below1 = true, below2 = true;
    ContingencyTable w = table;
    // Each step keeps all row and column sums. From {3, 0, 0, 3} this walk meets 0.45, 0.45 and
    // 0.05; only the last is within the threshold, so sum1 is 0.05 and below1 turns false. The
    // second walk has no step, and the two-sided p is 0.05 + 0.05 = 0.1.
    while (w.cell[0] > 0 && w.cell[3] > 0) {
        --w.cell[0], ++w.cell[1], ++w.cell[2], --w.cell[3];
        const double p = w.probability();
        if (p <= threshold)
            sum1 += p;
        else
            below1 = false;
    }
    w = table;
    while (w.cell[1] > 0 && w.cell[2] > 0) {
        ++w.cell[0], --w.cell[1], --w.cell[2], ++w.cell[3];
        const double p = w.probability();
        if (p <= threshold)
            sum2 += p;
        else
            below2 = false;
    }

    // With oneWalk, a walk that meets a likelier table leads towards the peak, so the tail is the
    // other walk. If neither does, the observed table is itself the peak and the smaller sum is
    // taken.
    double p;
    if (!oneWalk)
        p = p0 + sum1 + sum2;
    else if (!below1)
        p = p0 + sum2;
    else if (!below2)
        p = p0 + sum1;
    else
        p = p0 + std::min(sum1, sum2);
    return std::min(p, 1.0);
}

// Adds 1 to the caller's cells, so non-negative counts never divide by zero. {9, 9, 9, 0} becomes
// {10, 10, 10, 1}: r = 0.1, the reference ratio 1, the alternate ratio 0.1, and the result ln(101)
// = 4.615. An empty table gives ln(2) = 0.693.
double strandOddsRatio(ContingencyTable& table) {
    // The cells are counts of whole cohorts at any depth: their products are
    // formed in double, where 32-bit products would overflow.
    for (int32_t& v : table.cell)
        if (v < std::numeric_limits<int32_t>::max()) ++v;
    const double a = table.cell[0], b = table.cell[1], c = table.cell[2], d = table.cell[3];
    const double r = (a * d) / (b * c);
    const double refRatio = std::min(a, b) / std::max(a, b);
    const double altRatio = std::min(c, d) / std::max(c, d);
    return std::log((r + 1 / r) * refRatio / altRatio);
}

// The order of the arguments matters: with 0.0 first, a NaN p and the -0.0 of p = 1 both come out
// as 0.0.
double phredStrandBias(double p) { return std::max(0.0, -10 * std::log10(p)); }

Annotator::RawData* StrandBiasAnnotator::newRawData(const std::string& key) {
    if (key == kASSBTable) return new ASSumRawData<int32_t>(key, 2);
    return new MedianRawData(key);
}

void StrandBiasAnnotator::setupHeader(VCFHeader& header) {
    if (gvcf) {
        // The sum makes both erases run; with || the second name would stay selected whenever the
        // first was found.
        if (infoNames.erase(kFS) + infoNames.erase(kSOR)) formatNames.insert(kSB);
        if (infoNames.erase(kASFS) + infoNames.erase(kASSOR)) infoNames.insert(kASSBTable);
    } else {
        if (formatNames.erase(kSB)) {
            infoNames.insert(kFS);
            infoNames.insert(kSOR);
        }
        if (infoNames.erase(kASSBTable)) {
            infoNames.insert(kASFS);
            infoNames.insert(kASSOR);
        }
    }
    // Comes last so that the base class works on the swapped names.
    Annotator::setupHeader(header);
}

void StrandBiasAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    if (ctx.alleleMask == ALLELE_MASK_SNP && ctx.pileup)
        annotatePileup(rec, ctx);
    else if (ctx.clips)
        annotateClips(rec, ctx);
    else
        annotateMerged(rec, ctx);
}

void StrandBiasAnnotator::writeSite(VCFRecord& rec, const ContingencyTable& forTest,
                                    const ContingencyTable& forRatio) const {
    // Both statistics change the table they get, so each works on its own copy.
    ContingencyTable t = forTest, r = forRatio;
    setInfo(rec, kFS, "%.3f", phredStrandBias(fisherExactTest(tableCap, t, false)));
    setInfo(rec, kSOR, "%.3f", strandOddsRatio(r));
}

void StrandBiasAnnotator::annotatePileup(VCFRecord& rec, const AnnotationContext& ctx) const {
    StrandScratch& s = strandScratch();
    const std::vector<Allele>& alts = *ctx.alts;
    const size_t nSamples = ctx.samples->size();
    s.columns.build(ctx, false);
    s.all.assign(nSamples, ContingencyTable());
    s.high.assign(nSamples, ContingencyTable());

    // Allele class of a base: 0 reference, 1 alternate, -1 neither.
    int classOf[256];
    std::fill(std::begin(classOf), std::end(classOf), -1);
    for (const Allele& a : alts)
        if (a.length > 0) classOf[uint8_t(a.bases[0])] = 1;
    // Set after the alternates, so a base shared with the reference counts as reference.
    if (ctx.ref->length > 0) classOf[uint8_t(ctx.ref->bases[0])] = 0;

    int64_t seen = 0;
    for (const Read* read : *ctx.pileup) {
        if (read->pos > ctx.pos) break;
        if (ctx.pos >= read->end) continue;
        int32_t col = s.columns.firstOf(*read);
        if (col < 0) continue;
        // Counted before the quality filters: a site whose reads all fail them still gets values,
        // from empty tables, while a site without reads gets none.
        ++seen;
        // In SAM a mapping quality of 255 means that none is available.
        if (read->mapq == 0 || read->mapq == 255) continue;
        const int32_t o = AnnotationContext::offsetAt(*read, ctx.pos, false);
        if (o < 0) continue;
        const int q = read->getQual()[o];
        if (q <= kMinBaseQuality) continue;
        const int cls = classOf[uint8_t(read->getSeq()[o])];
        if (cls < 0) continue;
        const int k = 2 * cls + strandOf(*read);
        // The weaker quality decides: base quality 30 with mapping quality 16 is not high, with 17
        // it is.
        const bool high = std::min(q, int(read->mapq)) > kHighQuality;
        // Several columns may carry the same sample id, and the read counts in each.
        for (; col >= 0; col = s.columns.next[size_t(col)]) {
            ++s.all[size_t(col)].cell[k];
            if (high) ++s.high[size_t(col)].cell[k];
        }
    }

    ContingencyTable siteAll, siteTest, siteHigh;
    for (size_t si = 0; si < nSamples; ++si) {
        if (s.all[si].total() > 0) addTable(siteAll, s.all[si]);
        // Samples with one or two reads are left out of Fisher's test but still count towards the
        // odds ratio.
        if (s.all[si].total() > 2) addTable(siteTest, s.all[si]);
        if (s.high[si].total() > 2) addTable(siteHigh, s.high[si]);
    }
    if (seen == 0) return;
    ContingencyTable h = siteHigh, t = siteTest, r = siteAll;
    // The larger p-value wins, so a bias must show in both tables to raise FS. An empty
    // high-quality table has p = 1 and brings FS to 0.
    const double p = std::max(fisherExactTest(tableCap, h, false), fisherExactTest(tableCap, t, false));
    setInfo(rec, kFS, "%.3f", phredStrandBias(p));
    setInfo(rec, kSOR, "%.3f", strandOddsRatio(r));
}

void StrandBiasAnnotator::annotateClips(VCFRecord& rec, const AnnotationContext& ctx) const {
    StrandScratch& s = strandScratch();
    const std::vector<Allele>& alts = *ctx.alts;
    const std::vector<std::string>& samples = *ctx.samples;
    const size_t nAlleles = alts.size() + 1, nSamples = samples.size();
    s.columns.build(ctx, false);
    s.sac.assign(nSamples * 2 * nAlleles, 0);
    s.perAllele.assign(nSamples * 2 * nAlleles, 0);
    s.all.assign(nSamples, ContingencyTable());
    s.siteAllele.assign(2 * nAlleles, 0);

    int64_t counted = 0;
    const std::vector<ReadClip>& clips = *ctx.clips;
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read& read = *clips[i].read;
        int32_t col = s.columns.firstOf(read);
        if (col < 0) continue;
        ++counted;
        const double* row = ctx.readLikelihoods + i * nAlleles;
        const int strand = strandOf(read);
        double margin = 0;
        const int best = bestAllele(alts, row, margin);
        // SAC takes the best kept allele, so a read can count there and still be left out of the
        // tables below.
        const bool forSac = best >= 0 && margin > kReadInformativeMargin;
        // The winner over every allele, dropped ones included: a read that
        // prefers a dropped allele supports none of the table's rows.
        double anyMargin = 0;
        const int winner = bestAlleleAny(alts, row, anyMargin);
        const bool forTable = winner >= 0 && anyMargin > kReadInformativeMargin;
        for (; col >= 0; col = s.columns.next[size_t(col)]) {
            const size_t base = size_t(col) * 2 * nAlleles;
            if (forSac) ++s.sac[base + 2 * size_t(best) + size_t(strand)];
            if (forTable) {
                ++s.all[size_t(col)].cell[strand + (winner != 0 ? 2 : 0)];
                ++s.perAllele[base + 2 * size_t(winner) + size_t(strand)];
            }
        }
    }

    ContingencyTable siteAll, siteTest;
    for (size_t si = 0; si < nSamples; ++si) {
        const size_t base = si * 2 * nAlleles;
        if (hasFormat(kSAC))
            for (size_t a = 0; a < nAlleles; ++a) {
                if (isDroppedAllele(alts, a)) continue;
                rec.setFormatInt(samples[si], kSAC, s.sac[base + 2 * a]);
                rec.setFormatInt(samples[si], kSAC, s.sac[base + 2 * a + 1]);
            }
        const ContingencyTable& t = s.all[si];
        if (hasFormat(kSB))
            for (int32_t v : t.cell) rec.setFormatInt(samples[si], kSB, v);
        if (t.total() > 0) addTable(siteAll, t);
        if (t.total() > 2) addTable(siteTest, t);
        int64_t supporting = 0;
        for (size_t k = 0; k < 2 * nAlleles; ++k) supporting += s.perAllele[base + k];
        if (supporting > 2)
            for (size_t k = 0; k < 2 * nAlleles; ++k) s.siteAllele[k] += s.perAllele[base + k];
    }
    // SAC and SB are already written at this point, as zeros when no read counted; only the INFO
    // values are skipped.
    if (counted == 0) return;

    const std::vector<int32_t>& A = s.siteAllele;
    if (!gvcf && (hasInfo(kASFS) || hasInfo(kASSOR)))
        for (size_t j = 0; j < alts.size(); ++j) {
            if (alts[j].length == 0) continue;
            // Alternate j is allele j + 1, so its strand pair starts at 2 * j + 2; the first
            // alternate uses cells 2 and 3 beside the reference's 0 and 1.
            ContingencyTable t{{A[0], A[1], A[2 * j + 2], A[2 * j + 3]}}, r = t;
            setInfo(rec, kASFS, "%.3f", phredStrandBias(fisherExactTest(tableCap, t, false)));
            setInfo(rec, kASSOR, "%.3f", strandOddsRatio(r));
        }
    if (gvcf && hasInfo(kASSBTable)) {
        std::vector<int32_t>& values = s.table.values;
        // The raw table keeps the reference pair first and then the kept alternates' pairs,
        // without gaps for dropped ones.
        values.assign(A.begin(), A.begin() + 2);
        for (size_t j = 0; j < alts.size(); ++j)
            if (alts[j].length != 0) values.insert(values.end(), A.begin() + 2 * j + 2, A.begin() + 2 * j + 4);
        if (s.table.format(s.key, s.text)) setInfo(rec, kASSBTable, "%s", s.text.c_str());
    }
    writeSite(rec, siteTest, siteAll);
}

void StrandBiasAnnotator::annotateMerged(VCFRecord& rec, const AnnotationContext& ctx) const {
    StrandScratch& s = strandScratch();
    const std::vector<Allele>& alts = *ctx.alts;
    const size_t nAlleles = alts.size() + 1;

    auto table = rec.info.find(kASSBTable);
    if ((hasInfo(kASFS) || hasInfo(kASSOR)) && table != rec.info.end()) {
        joinValues(table->second, s.text);
        s.identity.resize(nAlleles);
        // Maps every allele to itself, so the pairs are read in the record's own allele order.
        for (size_t a = 0; a < nAlleles; ++a) s.identity[a] = int32_t(a);
        s.table.reset();
        // An unreadable table (a missing allele, a count that is no number
        // or negative) gives no allele-specific values rather than values
        // of part of the counts.
        bool usable = s.table.accumulate(s.identity, s.text.data(), s.text.size());
        const std::vector<int32_t>& v = s.table.values;
        usable =
            usable && v.size() == 2 * nAlleles && std::all_of(v.begin(), v.end(), [](int32_t x) { return x >= 0; });
        // Old values go even if the table proves unusable, so none survive that its counts do not
        // support.
        rec.info.erase(kASFS);
        rec.info.erase(kASSOR);
        if (usable)
            for (size_t j = 0; j < alts.size(); ++j) {
                if (alts[j].length == 0) continue;
                ContingencyTable t{{v[0], v[1], v[2 * j + 2], v[2 * j + 3]}}, r = t;
                setInfo(rec, kASFS, "%.3f", phredStrandBias(fisherExactTest(tableCap, t, false)));
                setInfo(rec, kASSOR, "%.3f", strandOddsRatio(r));
            }
    }
    // Raw counts leave the record whether or not allele-specific values were asked for.
    rec.info.erase(kASSBTable);

    ContingencyTable siteAll, siteTest;
    bool contributed = false;
    const std::vector<std::string>& samples = *ctx.samples;
    for (size_t si = 0; si < samples.size(); ++si) {
        if ((*ctx.likelihoods)[si].gl.empty()) continue;
        auto entry = rec.format.find(samples[si]);
        if (entry == rec.format.end()) continue;
        auto sb = entry->second.find(kSB);
        if (sb == entry->second.end()) continue;
        joinValues(sb->second, s.text);
        ContingencyTable t;
        // A table that is not counts (a negative or unreadable value) is left
        // out whole.
        if (!parseSampleTable(s.text, t)) continue;
        if (t.total() > 0) addTable(siteAll, t);
        if (t.total() > 2) addTable(siteTest, t);
        contributed = true;
    }
    // Clears SB from every sample, uncalled ones included, and before the return below. If no
    // sample had a usable table, FS and SOR already in the record stay as they are.
    for (auto& [sample, keys] : rec.format) keys.erase(kSB);
    if (!contributed) return;
    rec.info.erase(kFS);
    rec.info.erase(kSOR);
    writeSite(rec, siteTest, siteAll);
}
