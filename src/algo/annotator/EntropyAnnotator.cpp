/*
 * Measures how evenly a site's scored reads spread over the assembled haplotypes. countReads makes
 * one pass over the clips, giving a total and a tally per haplotype, and annotate turns both into
 * a single INFO value using log factorials.
 */
#include "algo/annotator/EntropyAnnotator.h"

#include <cmath>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RawData.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "base/Log10Math.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const AnnotationRow kEntropyRows[] = {
    {ANNOTATION_INFO, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

TemplateAnnotatorBuilder<EntropyAnnotator> entropyBuilder(kEntropyRows);

}  // namespace

Annotator::RawData* EntropyAnnotator::newRawData(const std::string& key) { return new SumRawData(key); }

int EntropyAnnotator::countReads(const AnnotationContext& ctx, std::vector<int>& counts) {
    if (!ctx.clips || !ctx.readLikelihoods || ctx.pos < 0) return 0;
    const size_t rowLength = (ctx.alts ? ctx.alts->size() : 0) + 1;
    const Locus pos = Locus(ctx.pos);
    const std::vector<ReadClip>& clips = *ctx.clips;
    int count = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        // The clip's end is exclusive. Clips that miss the site are skipped without losing the
        // match between i and the likelihood rows.
        if (pos < clip.sloc || pos >= clip.eloc) continue;
        // NaN first marks a read the caller or the likelihood model left out.
        if (std::isnan(ctx.readLikelihoods[i * rowLength])) continue;
        ++count;
        const auto* realigned = dynamic_cast<const RealignedRead*>(clip.read);
        // Such a read stays in the total but joins no haplotype, so the tallies may add up to less
        // than the returned count.
        if (!realigned || realigned->hapIndex < 0) continue;
        const size_t h = size_t(realigned->hapIndex);
        if (counts.size() <= h) counts.resize(h + 1, 0);
        ++counts[h];
    }
    return count;
}

void EntropyAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    if (ctx.pileup || !hasInfo("Entropy")) return;
    thread_local std::vector<int> counts;  // reused: a warm thread allocates nothing
    // Needed because countReads only adds to the tallies; the previous site's numbers would carry
    // over.
    counts.clear();
    const int count = countReads(ctx, counts);
    // With no counted read the quotient is undefined: no value.
    if (count == 0) return;
    // Three reads split 2 and 1 give log10(6 / 2) / 3, about 0.159; three on one haplotype give 0.
    double ways = log10Factorial(count);
    for (int n : counts) ways -= log10Factorial(n);
    setInfoFloat(rec, "Entropy", ways / count);
}
