#pragma once
// "Mapsummary": the alignment summary table, one row per read category.
//
//     olvex -i in.bam -r ref.fa --algo Mapsummary [--adapter_seq A,B] metrics.txt
//
// Unmapped reads that begin with a 16-base window of an adapter (or its
// reverse complement), allowing one difference, count as adapter reads.
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/AlignmentSummaryMetric.h"
#include "algo/metrics/MultiCategroyReadMetric.h"
#include "algo/metrics/ReadMetrics.h"

using MultiCategroyAlignmentSummaryMetric =
    MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;

// Makes the multi-category accumulators; every category of every one reads
// the settings of the one inner builder.
class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    MultiCategroyAlignmentSummaryMetricBuilder(std::vector<std::string> adapterKmers, bool referencePresent)
        : inner(std::move(adapterKmers), referencePresent) {}
    std::unique_ptr<ReadMetrics> create() const override;

    AlignmentSummaryMetricBuilder inner;
};

class Mapsummary : public ReadMetricsAlgo {
public:
    // The six adapters used when the segment names none (the first stands
    // three times).
    static const std::vector<std::string>& defaultAdapters();

    // Parses the segment: `adapter_seq` replaces the adapter list with its
    // comma-separated items (the last occurrence wins; an empty text leaves
    // none); an option it does not know fails with "Mapsummary: invalid
    // option " and the parser's character. In help mode only prints the usage
    // and the option.
    Mapsummary(AlgoContext* ctx, int argc, char** argv);

    std::vector<std::string> adapters;
};
