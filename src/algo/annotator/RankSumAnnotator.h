#pragma once
// Reads supporting an alternate allele against reads supporting the
// reference: Mann-Whitney rank-sum z scores of their base qualities at the
// site (BaseQRankSum), mapping qualities (MQRankSum), distances of the site
// from the nearer read end (ReadPosRankSum) and numbers of read bases
// outside the scored clip (ClippingRankSum), the mean distance from either
// read end (ReadPosEndDist) and the mean quality of the bases around the
// site in alternate reads (NBQ). The allele-specific forms (AS_MQRankSum,
// AS_ReadPosRankSum, AS_BaseQRankSum) compare each alternate allele with
// the reference; GVCF output writes instead the per-allele value histograms
// (AS_RAW_...), which joint genotyping merges and turns back into them.
//
// Read situations: scored clips (clip mode, whether or not a pileup is also
// given), a pileup alone (pileup mode: no clipping values and no
// histograms), or no reads (joint genotyping: the merged histograms of the
// record are read and removed).
#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"

// The rank-sum z of `first` against `second` (rankSumZ with the lists'
// tie groups in ascending value order); NaN when a list is empty. Counts the
// values in per-thread buffers: no allocation once warm, linear in the list
// sizes while the values span a small range.
double rankSumOfInts(const int32_t& correction, const std::vector<int32_t>& first, const std::vector<int32_t>& second);

class RankSumAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    // GVCF output declares the AS_RAW_ forms of the selected allele-specific
    // keys, other output the AS_ forms.
    void setupHeader(VCFHeader& header) override;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
    static Annotator::RawData* newRawData(const std::string& key);

    // The continuity-correction direction handed to rankSumZ.
    int32_t correction = -1;
};
