#pragma once
// The annotations of the assembly-based tumor/normal caller Somassem, which
// the tumor/normal novo engine shares: per-sample orientation counts and
// FOXOG, allele depths, base-quality sums, the tandem repeat of an indel,
// the read-offset medians and per-sample rank sums. They read the site's reads and read x allele
// likelihoods from an AnnotationContextSomnovo and leave side results in it
// for the caller's filters.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "readdata/vcf/Allele.h"

namespace somnovo {

class AnnotationContextSomnovo : public AnnotationContext {
public:
    ~AnnotationContextSomnovo() override;

    int32_t normalSampleId = -1;  // -1: tumor-only
    int32_t tumorSampleId = -1;
    Allele refAllele;                                   // the locus's reference allele
    const std::vector<Allele>* locusAlleles = nullptr;  // the locus's alternates, as the engine lists them
    const std::vector<int>* readStatus = nullptr;       // one status word per read of `clips`
    int statusMask = 0x80;                              // the bit a read must carry to be used
    int altIndex = 0;                                   // the alternate annotated (its likelihood cell is altIndex + 1)

    // Side results, written by the annotators through a const context.
    mutable int normalAltQualSum = 0;
    mutable int normalAltCount = 0;
    mutable double leftMedian = -1, rightMedian = -1, leftMad = -1, rightMad = -1;
    mutable int repeatUnitLength = 0;
    mutable std::string repeatUnit;
    mutable int refRepeats = 0, altRepeats = 0;
};

struct TandemRepeat {
    int unitLength = 0;
    std::string unit;
    int refRepeats = 0, altRepeats = 0;  // altRepeats may be negative
};

// The number of reference bases from the base after the padding on that
// continue `unit` from its base `phase` on.
using FollowingRun = std::function<size_t(std::string_view unit, size_t phase)>;

// The repeat unit an indel adds or removes and the unit's copies in the
// reference and in the alternate, each allele with its padding base first
// and `following` the reference's run after the padding. False when the
// alleles are no indel, the reference allele does not repeat the unit, or
// either count is 0.
bool tandemRepeat(std::string_view ref, std::string_view alt, const FollowingRun& following, TandemRepeat& out);
// The same with the reference from the base after the padding on as text.
bool tandemRepeat(std::string_view ref, std::string_view alt, std::string_view following, TandemRepeat& out);

// FORMAT ALT_F1R2, ALT_F2R1, REF_F1R2, REF_F2R1 and FOXOG per sample.
class OxoGReadCountsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& base) const override;
};

// FORMAT AD (reference, annotated alternate) per sample; the normal's
// alternate count into the context.
class DepthPerAlleleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& base) const override;
};

// FORMAT QSS (reference, annotated alternate) per sample; the normal's
// alternate sum into the context.
class BaseQualSumPerAlleleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& base) const override;
};

// INFO MEDIAN_LEFT_OFFSET, MEDIAN_RIGHT_OFFSET, MAD_LEFT_OFFSET and
// MAD_RIGHT_OFFSET of the tumor's alternate reads; the four into the context.
class PositionInReadAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& base) const override;
};

// FORMAT BaseQRankSumPS, ClippingRankSumPS, MQRankSumPS, ReadPosRankSumPS,
// ReadPosEndDistPS and NBQPS per sample.
class RankSumPerSampleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& base) const override;
};

// INFO RU, RPA and STR of an indel (tandemRepeat); the repeat into the
// context. Runs whether or not the site has reads.
class TandemRepeatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& base) const override;
};

extern const AnnotationRow kPositionRows[], kOxoGRows[], kDepthRows[], kRepeatRows[], kQualSumRows[], kRankSumRows[];

// The six classes' builders for the algos of class A (priority 10 for an
// A, 0 for any other algo). A static object of it registers them; two sets
// for unrelated classes never serve the same algo.
template <class A>
struct AnnotatorBuilders {
    AlgoSpecificAnnotatorBuilder<PositionInReadAnnotator, A> position{kPositionRows};
    AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, A> orientation{kOxoGRows};
    AlgoSpecificAnnotatorBuilder<DepthPerAlleleAnnotator, A> depth{kDepthRows};
    AlgoSpecificAnnotatorBuilder<TandemRepeatAnnotator, A> repeat{kRepeatRows};
    AlgoSpecificAnnotatorBuilder<BaseQualSumPerAlleleAnnotator, A> qualSum{kQualSumRows};
    AlgoSpecificAnnotatorBuilder<RankSumPerSampleAnnotator, A> rankSum{kRankSumRows};
};

// Annotates ALT `altIndex` of a site into `rec`: every clip whose status
// lacks `statusMask` gets NaN as the REF cell of its row in `readAlleles`
// (rows of alts.size() + 1 cells), every other ALT length 0; then the read
// side of `site` is filled (clips, rows, ALTs, status, mask, ALT index; the
// caller filled the rest) and every annotator runs. The site keeps both
// changes; its allele classes are those of the ALT left.
void annotateSiteAllele(AnnotationContextSomnovo& site, const std::vector<std::unique_ptr<Annotator>>& annotators,
                        VCFRecord& rec, const std::vector<ReadClip>& clips, std::vector<double>& readAlleles,
                        std::vector<Allele>& alts, const std::vector<int>& status, int statusMask, int altIndex);

// Per-read traces of the depth, base-quality and position annotators on
// standard error; switched on (never off) by the engine's per-locus debugging
// from any worker thread.
extern std::atomic<bool> traceDepth, traceQuals, tracePositions;

}  // namespace somnovo
