#pragma once
// The annotations of the assembly-based tumor/normal caller Somassem, which
// the tumor/normal novo engine shares: per-sample orientation counts and
// FOXOG, allele depths, base-quality sums, the tandem repeat of an indel,
// the read-offset medians and per-sample rank sums. They read the site's reads and read x allele
// likelihoods from an AnnotationContextSomnovo and leave side results in it
// for the caller's filters.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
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

// The repeat unit an indel adds or removes and the unit's copies in the
// reference and in the alternate, each allele with its padding base first
// and `following` the reference from the base after the padding on. False
// when the alleles are no indel, the reference allele does not repeat the
// unit, or either count is 0.
bool tandemRepeat(std::string_view ref, std::string_view alt, std::string_view following, TandemRepeat& out);

// Per-read traces of the depth, base-quality and position annotators on
// standard error; switched on (never off) by the engine's per-locus debugging
// from any worker thread.
extern std::atomic<bool> traceDepth, traceQuals, tracePositions;

}  // namespace somnovo
