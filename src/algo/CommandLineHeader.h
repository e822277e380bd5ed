#pragma once
// The "##ZelkorinCommandLine.<algo>" line of a VCF output: which release
// wrote the file, when, and from which command line. Every algo that writes
// a VCF header states it the same way, with ID = the algo name and the
// values Version, Date and CommandLine each between double quotes.
#include <string>

class VCFHeader;

// The current UTC time as "%FT%TZ" (2024-01-31T12:00:00Z); empty when the
// clock cannot be read.
std::string utcDateText();

// `text` between double quotes, its control characters escaped first
// (escapeControlChars of base/TextCodec.h), then every '"' and '\' escaped
// by a backslash, so that a quoted word of the command line or a path
// holding a quote or a line break cannot end the header value or its line
// early.
std::string quotedHeaderText(const std::string& text);

// Adds (or replaces) the definition "ZelkorinCommandLine.<algo>" to `header`
// with the release, `date` and `commandLine` (unquoted; see
// Algo::segmentCommandLine, which has taken URL credentials out).
void addCommandLineDefinition(VCFHeader& header, const std::string& algo, const std::string& commandLine,
                              const std::string& date = utcDateText());

// The same definition as one header line with its line break, for headers
// assembled as text.
std::string commandLineDefinitionLine(const std::string& algo, const std::string& commandLine,
                                      const std::string& date = utcDateText());
