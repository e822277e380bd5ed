/*
 * Turns the raw bytes of one table line into fields by trimming white space and cutting at tabs,
 * and checks a site against the reference's contigs. Both text steps give views into the caller's
 * buffer, which must outlive them.
 */
#include "algo/cnv/TableLine.h"

void throwTableLine(const char* path, long line, const std::string& why) { DataPlace(path, line).fail(why); }

std::string_view tableLineText(const char* text, size_t length) {
    std::string_view line(text, length);
    // The range runs from tab to carriage return, so a tab at either end goes as well.
    const auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    return line;
}

void splitTableFields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    for (size_t begin = 0;;) {
        const size_t tab = line.find('\t', begin);
        // The rest is the last field: "a" and a tab give two fields, the second empty.
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(begin));
            return;
        }
        fields.push_back(line.substr(begin, tab - begin));
        begin = tab + 1;
    }
}

void TableLine::onContig(const ContigLengths& lengths, std::string_view contig, uint32_t position) const {
    const std::string site = "the site " + std::string(contig) + ":" + std::to_string(position);
    const auto length = lengths.find(contig);
    if (length == lengths.end()) fail(site + " lies on a contig the reference lacks");
    if (position > uint32_t(length->second))
        fail(site + " lies past the end of " + std::string(contig) + " (" + std::to_string(length->second) + " bases)");
}
