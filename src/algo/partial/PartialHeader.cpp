/*
 * Boils the header text of a partial VCF down to what must agree before files are joined, then
 * puts the first disagreement between two files into words. readPartialHeader has VCFHeader parse
 * the text and sorts the result into the fields of a PartialHeader, dropping what may differ
 * between shards. partialHeaderDifference takes two of these and returns an empty string when
 * nothing compared differs.
 */
#include "algo/partial/PartialHeader.h"

#include <algorithm>

#include "algo/partial/PartialRecord.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

using Definitions = std::vector<std::pair<std::string, std::pair<std::string, std::string>>>;

// The first definition that one file lacks or has otherwise, kind by kind
// and ID by ID.
std::string definitionDifference(Definitions b, Definitions a, const std::string& aName) {
    // Both lists are sorted as copies, so two files that declare the same definitions in another
    // order compare equal.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    size_t i = 0, j = 0;
    while (i < b.size() && j < a.size() && b[i] == a[j]) {
        ++i;
        ++j;
    }
    if (i == b.size() && j == a.size()) return {};
    // The (kind, ID) shown is the smaller of the two sides' next ones.
    auto keyOf = [](const Definitions& d, size_t k) { return std::make_pair(d[k].first, d[k].second.first); };
    // Past the return above at least one side has an entry left, so the last branch below never
    // reads beyond the end of `a`.
    const bool inB = i < b.size(), inA = j < a.size();
    // With INFO XX next in `b` and INFO YY next in `a`, XX is shown: `b` gives its line and `a`
    // gives "no INFO XX". When both next entries have the same kind and ID, both lines are shown.
    const std::pair<std::string, std::string> shown = inB && inA ? std::min(keyOf(b, i), keyOf(a, j))
                                                      : inB      ? keyOf(b, i)
                                                                 : keyOf(a, j);
    const std::string none = "no " + shown.first + " " + (shown.second.empty() ? "line without ID" : shown.second);
    const std::string textB = inB && keyOf(b, i) == shown ? b[i].second.second : none;
    const std::string textA = inA && keyOf(a, j) == shown ? a[j].second.second : none;
    return "differs from " + aName + " in its " + shown.first + " definitions (" + textB + " where " + aName + " has " +
           textA + ")";
}

}  // namespace

PartialHeader readPartialHeader(std::string_view text) {
    VCFHeader vcf;
    vcf.readText(text);
    PartialHeader h;
    h.samples = std::move(vcf.samples);
    for (const auto& [kind, definitions] : vcf.definitions) {
        if (kind.starts_with("ZelkorinCommandLine")) continue;
        for (const VCFHeader::Definition& d : definitions) {
            if (kind == "contig") {
                std::string_view length;
                for (std::string_view a : d.attributes)
                    if (a.starts_with("length=")) length = a.substr(7);
                h.contigs.push_back(length.empty() ? d.id : d.id + " of length " + std::string(length));
                continue;
            }
            // The line is rebuilt from the parsed ID and attributes, with the ID first. The
            // attributes keep their order, so the same ones in another order count as a
            // difference.
            std::string line = "##" + kind + "=<ID=" + d.id;
            for (const std::string& a : d.attributes) line += "," + a;
            h.definitions.push_back({kind, {d.id, line + ">"}});
        }
    }
    for (const std::string& line : vcf.lines) {
        const std::string_view key = std::string_view(line).substr(0, line.find('='));
        if (key == kPartialRecordKey) {
            h.record = line.substr(key.size() + 1);
            continue;
        }
        if (key == "fileDate" || key == "reference" || key.starts_with("ZelkorinCommandLine")) continue;
        if (key.starts_with("GVCFBlock")) {
            h.gvcf = true;
            // The 9 characters of "GVCFBlock" are cut off and the key already ends before "=", so
            // "GVCFBlock0-20=..." gives the band "0-20".
            h.bands.emplace_back(key.substr(9));
            continue;
        }
        h.lines.push_back("##" + line);
    }
    return h;
}

std::string partialHeaderDifference(const PartialHeader& b, const PartialHeader& a, const std::string& aName) {
    if (a.gvcf != b.gvcf)
        return a.gvcf ? "is a VCF where " + aName + " is a GVCF" : "is a GVCF where " + aName + " is a VCF";
    // All five comparisons run before the loop starts; their order here only decides which
    // difference is reported when there are several.
    for (std::string d : {partialListDifference("samples", b.samples, a.samples, aName),
                          partialListDifference("contigs", b.contigs, a.contigs, aName),
                          definitionDifference(b.definitions, a.definitions, aName),
                          partialListDifference("GVCF bands", b.bands, a.bands, aName),
                          partialListDifference("header lines", b.lines, a.lines, aName)})
        if (!d.empty()) return d;
    return {};
}
