#include "algo/cnv/TableLine.h"

#include <cstdint>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"

namespace {

std::string quoted(std::string_view text) {
    // Appended piece by piece: GCC's release build warns (-Wrestrict) on the
    // inlined copies of a literal-plus-string sum.
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

// Digits only: readWholeNumber also takes a '-'.
bool digitsOnly(std::string_view field) {
    if (field.empty()) return false;
    for (char c : field)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

void throwTableLine(const char* path, long line, const std::string& why) {
    throw std::runtime_error(errorMessage("%s line %ld: %s\n", path, line, why.c_str()));
}

std::string_view tableLineText(const char* text, size_t length) {
    std::string_view line(text, length);
    const auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    return line;
}

void splitTableFields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    for (size_t begin = 0;;) {
        const size_t tab = line.find('\t', begin);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(begin));
            return;
        }
        fields.push_back(line.substr(begin, tab - begin));
        begin = tab + 1;
    }
}

uint32_t TableLine::position(const char* column, std::string_view field, long long least) const {
    long long v = 0;
    if (!digitsOnly(field) || !readWholeNumber(field.data(), field.size(), v) || v < least || v > UINT32_MAX)
        fail(std::string(column) + " " + quoted(field) + " is not a whole number from " + std::to_string(least) +
             " to " + std::to_string(UINT32_MAX));
    return static_cast<uint32_t>(v);
}

int32_t TableLine::count(const char* column, std::string_view field) const {
    long long v = 0;
    if (!digitsOnly(field) || !readWholeNumber(field.data(), field.size(), v) || v > INT32_MAX)
        fail(std::string(column) + " " + quoted(field) + " is not a whole number from 0 to " +
             std::to_string(INT32_MAX));
    return static_cast<int32_t>(v);
}

double TableLine::number(const char* column, std::string_view field) const {
    double v = 0;
    if (!readFiniteNumber(field.data(), field.size(), v))
        fail(std::string(column) + " " + quoted(field) + " is not a finite decimal number");
    return v;
}

void TableLine::onContig(const ContigLengths& lengths, std::string_view contig, uint32_t position) const {
    const std::string site = "the site " + std::string(contig) + ":" + std::to_string(position);
    const auto length = lengths.find(contig);
    if (length == lengths.end()) fail(site + " lies on a contig the reference lacks");
    if (position > uint32_t(length->second))
        fail(site + " lies past the end of " + std::string(contig) + " (" + std::to_string(length->second) + " bases)");
}
