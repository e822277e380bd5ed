#pragma once
// The site annotators every caller starts with: allele counts (AN, AC, AF,
// MLEAC, MLEAF), GQ statistics (NCC, GQ_MEAN, GQ_STDDEV; CCC is declared
// only), MAPQ-0 reads (MQ0), inbreeding (InbreedingCoeff,
// AS_InbreedingCoeff, ExcessHet), tandem repeats (RPA, RU, STR), depth and
// mapping quality (DP, UDP, MQ, RAW_MQ, AS_MQ, AS_RAW_MQ, QD, AS_QD,
// FORMAT MIN_DP) and the per-sample medians of the reads behind each allele
// (FORMAT MFRL, MBQ, MPOS, MMQ).
//
// Each class registers its builder under every key of its table; callers
// reach them through the registries (Annotator.h). They read the results of
// AnnotationContext::setGenotypeFields, so they run after it. A sample is
// called when its likelihood list is non-empty; an alternate allele of
// length 0 is dropped and skipped everywhere.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "readdata/vcf/Allele.h"

class AlleleCountAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class GQStatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class MQZeroAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
    static Annotator::RawData* newRawData(const std::string& key);
};

class InbreedingAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    // From the called diploid samples: InbreedingCoeff and
    // AS_InbreedingCoeff once there are ten of them (an undefined
    // InbreedingCoeff is left out, an undefined allele value is "."),
    // ExcessHet from one on.
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class TandemRepeatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class CoverageAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    // GVCF output keeps the raw forms (RAW_MQ, AS_RAW_MQ) and declares
    // FORMAT MIN_DP beside DP; other output the final forms.
    void setupHeader(VCFHeader& header) override;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
    static Annotator::RawData* newRawData(const std::string& key);
};

class MedianMetricsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
    static Annotator::RawData* newRawData(const std::string& key);
    // Appends one "%d" value of the sample to a selected key.
    void setFormatValue(VCFRecord& rec, const std::string& sample, const std::string& key, int32_t value) const;
};

// Mid-p of the exact Hardy-Weinberg test for excess heterozygosity: the
// probability of at least `counts[1]` heterozygotes given the allele counts
// of (hom-ref, het, hom-var). Orders the two homozygous counts so that the
// first holds the smaller one.
double hweExcessHetPValue(std::array<int32_t, 3>& counts);

// Like bestAllele, but every allele takes part, dropped ones included; -1
// when the winner is a dropped allele (margin still set) or row[0] is NaN.
int bestAlleleAny(const std::vector<Allele>& alts, const double* row, double& margin);

class Read;

// Whether the read's aligned span, narrowed by adapterClipWindow, holds pos;
// never for an unmapped read.
bool clippedReadCovers(const Read& read, int32_t pos);

// Whether a read's likelihood row counts: its first value is a number, or a
// NaN with the sign bit set (a positive NaN marks a read left out).
bool likelihoodRowCounts(const double* row);
