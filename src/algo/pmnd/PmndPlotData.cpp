// The plot data of a calibration table: its rows aggregated per read group,
// covariate and event, as comma-separated lines.
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "algo/pmnd/AlignQualBase.h"
#include "algo/pmnd/ReadPhredmend.h"

namespace {

// Covariate kinds in their output order; 0 and 1 never occur.
enum CovariateKind { kContext = 2, kCycle = 3, kQualityScore = 4 };
// Indexed by CovariateKind, so the two unused kinds need placeholder entries to keep "Context" at
// index 2.
const char* const kKindNames[5] = {"Invalid", "Invalid", "Context", "Cycle", "QualityScore"};
const char* const kEventNames[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};

struct PlotRecord {
    double averageReported = 0.0;
    double empirical = -1.0;
    int64_t observations = 0;
    uint64_t errors = 0;

    // An observation-weighted mean of the reported qualities in
    // error-probability space.
    void add(const PmndDataUnit& c) {
        const int64_t n = static_cast<int64_t>(c.observations);
        // While nothing has been observed, the cell's values are taken as they are; otherwise both
        // weights below could be 0 and the mean 0 / 0.
        if (observations == 0) {
            averageReported = c.reportedQuality;
            observations = n;
            errors = c.errors;
            return;
        }
        errors += c.errors;
        // Both terms are expected errors, so the worse quality dominates: 100 observations at Q10
        // and 100 at Q30 give 10 + 0.1 = 10.1 errors in 200, about Q12.97 and not Q20. The old
        // count is needed here, which is why `observations` grows last.
        const double mass = std::pow(10.0, -c.reportedQuality / 10.0) * static_cast<double>(n) +
                            std::pow(10.0, -averageReported / 10.0) * static_cast<double>(observations);
        averageReported = -10.0 * std::log10(mass / static_cast<double>(observations + n));
        observations += n;
    }
};

// read group -> kind -> value text -> event.
using PlotMap = std::map<std::string, std::map<int, std::map<std::string, std::map<int, PlotRecord>>>>;

// The stored quality `s` is not part of the key, so the cells of one covariate value merge across
// qualities and add() averages their reported qualities.
void collectCovariate(PlotMap& plot, int kind,
                      const std::unordered_map<std::string, ReadPhredmend::CovariateCells>& rows) {
    for (const auto& [rg, byEvent] : rows)
        for (const auto& [event, byQuality] : byEvent)
            for (const auto& [s, byValue] : byQuality)
                for (const auto& [value, cell] : byValue) plot[rg][kind][value][event].add(cell);
}

}  // namespace

// Works from the loaded rows, which buildTables() clears, so a table whose lookups are already
// built yields no lines.
void AlignQualBase::writePlotData(const ReadPhredmend& table, std::ostream& out, const std::string& label) {
    // The ordered maps fix the order of the lines. Values sort as text, so quality "10" comes
    // before "9".
    PlotMap plot;
    for (const auto& [rg, byEvent] : table.qualityRows) {
        for (const auto& [event, byQuality] : byEvent) {
            // Indel rows are keyed by quality + 33; taking the offset off again prints 78 as "45".
            const int offset = event == ReadPhredmend::MISMATCH ? 0 : kPmndIndelQualOffset;
            for (const auto& [s, cell] : byQuality)
                plot[rg][kQualityScore][std::to_string(static_cast<unsigned>(s - offset))][event].add(cell);
        }
    }
    collectCovariate(plot, kContext, table.contextRows);
    collectCovariate(plot, kCycle, table.cycleRows);

    const int maxQual = table.args.maxQual;
    std::string line;
    char numbers[160];
    for (auto& [rg, byKind] : plot) {
        for (auto& [kind, byValue] : byKind) {
            for (auto& [value, byEvent] : byValue) {
                for (auto& [event, r] : byEvent) {
                    const double errorMass = static_cast<double>(r.errors) * kPmndErrorUnit;
                    // The pooled record is estimated like a single cell, with its average reported
                    // quality as the prior.
                    r.empirical =
                        empiricalQuality(static_cast<uint64_t>(r.observations), maxQual, r.averageReported, errorMass);
                    snprintf(numbers, sizeof numbers, "%ld,%.2f,%.2f,%.2f,%.2f,", static_cast<long>(r.observations),
                             errorMass, r.empirical, r.averageReported, r.empirical - r.averageReported);
                    line.assign(rg).append(",").append(value).append(",");
                    line.append(kKindNames[kind]).append(",").append(kEventNames[event]).append(",");
                    line.append(numbers).append(label).append("\n");
                    out.write(line.data(), static_cast<std::streamsize>(line.size()));
                    out.flush();
                }
            }
        }
    }
}
