#pragma once
// EntropyAnnotator: INFO Entropy, how evenly the reads of a site spread over
// the region's assembled haplotypes: with `count` reads over the site and
// counts[h] of them realigned to haplotype h,
//
//     Entropy = (log10(count!) - sum over h of log10(counts[h]!)) / count,
//
// the log10 of the number of ways to deal the reads to the haplotypes with
// the observed counts, per read. Only sites with scored read clips (the
// assembly callers) get it; pileup sites and sites with no counted read do
// not. Joint genotyping sums the values of the inputs.
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"

class EntropyAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
    static Annotator::RawData* newRawData(const std::string& key);

    // The reads of the site's clips that cover its position and were not
    // left out (a NaN first likelihood); counts[h] (grown as needed, never
    // shrunk) gets those realigned to haplotype h. Returns their number.
    static int countReads(const AnnotationContext& ctx, std::vector<int>& counts);
};
