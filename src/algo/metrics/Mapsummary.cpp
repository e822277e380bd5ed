/*
 * Builds the algo that fills the alignment summary table, from one option segment to the factory
 * that makes its accumulators. The adapter list starts as the defaults, the option's callback may
 * replace it while the segment is parsed, and its k-mers go to the factory afterwards. That order
 * matters, because k-mers taken before parsing would ignore the user's adapters. Adapter text that
 * cannot be used stops the parse with an OptionError.
 */
#include "algo/metrics/Mapsummary.h"

#include <cstring>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/OptionNumbers.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"

// Each call constructs five accumulators from the same settings: four categories and the scratch
// one.
std::unique_ptr<ReadMetrics> MultiCategroyAlignmentSummaryMetricBuilder::create() const {
    return std::make_unique<MultiCategroyAlignmentSummaryMetric>(inner);
}

const std::vector<std::string>& Mapsummary::defaultAdapters() {
    static const std::string universal = "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT";
    static const std::vector<std::string> adapters = {
        universal, "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
        universal, "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
        universal, "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
    };
    return adapters;
}

Mapsummary::Mapsummary(AlgoContext* ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argv[0]), adapters(defaultAdapters()) {
    AlgoOptions options;
    options
        .custom("adapter_seq", 1, "Comma separated list of adapters\n(default: 6 illumina adapters)",
                [this](const char* arg) {
                    adapters.clear();
                    if (*arg == '\0') return;
                    // The empty text is the list of none; an empty item
                    // among adapters is a slip, not an adapter.
                    if (hasEmptyItem(arg, ","))
                        throw OptionError(OptionError::INVALID_VALUE,
                                          std::string("Mapsummary: --adapter_seq holds an empty item in \"") + arg +
                                              "\": it takes one or more adapters separated by ','");
                    // A letter that is no base would never match a read:
                    // the adapter would count nothing without a word.
                    const size_t other = strspn(arg, "ACGTN,");
                    // strspn gives the index of the first character outside the set, or the text's
                    // length, where the terminator stands. "ACGX,T" gives 3 and reports X;
                    // lower-case letters are refused too.
                    if (arg[other] != '\0')
                        throw OptionError(OptionError::INVALID_VALUE,
                                          "Mapsummary: --adapter_seq \"" + displayName(arg) + "\" holds \"" +
                                              escapeControlChars(std::string(1, arg[other])) +
                                              "\", which is no base: adapters are written with A, C, G, T and N");
                    const char* item = arg;
                    // The terminator closes an item just as a comma does, so the last adapter
                    // needs no code after the loop. For "AC,GT" the comma at 2 stores "AC" and
                    // moves item to 3, then the end at 5 stores "GT".
                    for (const char* p = arg;; ++p) {
                        if (*p != ',' && *p != '\0') continue;
                        adapters.emplace_back(item, p);
                        if (*p == '\0') break;
                        item = p + 1;
                    }
                })
        .unknownOptionText(": invalid option ", true);
    // An empty word of the segment shows in the command-line line as ''.
    if (!parseSegment(options, argc, argv, "''")) return;
    // Only whether a reference exists is passed on, not the reference itself.
    addFactory(std::make_unique<MultiCategroyAlignmentSummaryMetricBuilder>(adapterKmersOf(adapters),
                                                                            ctx->reference != nullptr));
}

namespace {
TemplateAlgoBuilder<Mapsummary> mapsummaryBuilder("Mapsummary", "Metrics");
}  // namespace
