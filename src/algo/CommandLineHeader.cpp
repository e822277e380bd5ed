/*
 * Builds one VCF header definition in two forms, an entry added to a VCFHeader and a finished text
 * line. Both take their key and value pairs from the same helper, which quotes and escapes the
 * values, so callers pass them raw.
 */
#include "algo/CommandLineHeader.h"

#include <ctime>
#include <utility>
#include <vector>

#include "base/Release.h"
#include "base/TextCodec.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

std::vector<std::pair<std::string, std::string>> definitionPairs(const std::string& commandLine,
                                                                 const std::string& date) {
    return {{"Version", quotedHeaderText(kReleaseText)},
            {"Date", quotedHeaderText(date)},
            {"CommandLine", quotedHeaderText(commandLine)}};
}

}  // namespace

std::string utcDateText() {
    char date[32] = "";
    const time_t now = time(nullptr);
    struct tm utc;
    // The buffer starts as an empty string, so a failed conversion returns empty text.
    if (gmtime_r(&now, &utc)) strftime(date, sizeof date, "%FT%TZ", &utc);
    return date;
}

std::string quotedHeaderText(const std::string& text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (char c : escapeControlChars(text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void addCommandLineDefinition(VCFHeader& header, const std::string& algo, const std::string& commandLine,
                              const std::string& date) {
    header.addDefinition("ZelkorinCommandLine." + algo, algo, definitionPairs(commandLine, date));
}

std::string commandLineDefinitionLine(const std::string& algo, const std::string& commandLine,
                                      const std::string& date) {
    std::string line = "##ZelkorinCommandLine." + algo + "=<ID=" + algo;
    for (const auto& [key, value] : definitionPairs(commandLine, date)) line += "," + key + "=" + value;
    return line + ">\n";
}
