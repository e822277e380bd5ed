/*
 * Reduces the text of a VCF header to the parts that must agree between two files, and words the
 * first disagreement found. readPartialHeader walks the text line by line: readMetaLine sorts each
 * "##" line into bands, contigs, definitions or plain lines, and the "#CHROM" line gives the
 * samples and ends the walk. partialHeaderDifference then compares two such results part by part.
 * An empty string stands for "no difference" throughout, so a helper that finds one must return
 * some text.
 */
#include "algo/PartialHeader.h"

#include <algorithm>

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The comma-separated pieces of a definition's text between "<" and ">"; a
// comma inside double quotes (a description) separates nothing.
std::vector<std::string_view> definitionPieces(std::string_view content) {
    // The pieces are views into `content` and are valid only as long as its text is. For
    // `ID=DP,Description="a,b"` there are two pieces, since the second comma is quoted.
    std::vector<std::string_view> pieces;
    bool quoted = false;
    size_t from = 0;
    for (size_t i = 0; i < content.size(); ++i) {
        // An escaped character inside quotes is skipped, so that \" does not end the quotation and
        // expose a later comma as a separator.
        if (content[i] == '\\' && quoted) {
            ++i;
        } else if (content[i] == '"') {
            quoted = !quoted;
        } else if (content[i] == ',' && !quoted) {
            pieces.push_back(content.substr(from, i - from));
            from = i + 1;
        }
    }
    // The last piece has no comma after it. Empty content therefore still gives one piece, an
    // empty one.
    pieces.push_back(content.substr(from));
    return pieces;
}

// Asking for '=' right after the key keeps "ID" from matching a piece such as "IDX=3". The first
// match wins, quotes stay in the value, and a missing key looks the same as an empty value.
std::string_view pieceValue(const std::vector<std::string_view>& pieces, std::string_view key) {
    for (std::string_view p : pieces)
        if (p.size() > key.size() && startsWith(p, key) && p[key.size()] == '=') return p.substr(key.size() + 1);
    return {};
}

void readColumnLine(std::string_view line, std::vector<std::string>& samples) {
    // Samples follow the nine fixed columns (CHROM ... FORMAT).
    size_t at = 0;
    // After the ninth tab `at` stands on the first sample name. A line with fewer tabs has no
    // sample columns and adds nothing.
    for (int column = 0; column < 9; ++column) {
        at = line.find('\t', at);
        if (at == std::string_view::npos) return;
        ++at;
    }
    for (;;) {
        const size_t tab = line.find('\t', at);
        samples.emplace_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos) return;
        at = tab + 1;
    }
}

// `line` must begin with "##", which the caller checks; the key runs from there to the first '='.
void readMetaLine(std::string_view line, PartialHeader& h) {
    const std::string_view body = line.substr(2);
    const size_t eq = body.find('=');
    const std::string_view key = body.substr(0, eq);
    // These lines are dropped, so two headers may differ in them and still count as equal.
    if (key == "fileformat" || key == "fileDate" || key == "reference" || startsWith(key, "ZelkorinCommandLine"))
        return;
    if (startsWith(key, "GVCFBlock")) {
        h.gvcf = true;
        // 9 is the length of "GVCFBlock": the key "GVCFBlock0-20" leaves the band "0-20". What
        // follows the '=' is not compared.
        h.bands.emplace_back(key.substr(9));
        return;
    }
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : body.substr(eq + 1);
    // The size test comes first because front() and back() need a character, and a lone "<" must
    // not count as both brackets.
    if (value.size() < 2 || value.front() != '<' || value.back() != '>') {
        h.lines.emplace_back(line);
        return;
    }
    const std::vector<std::string_view> pieces = definitionPieces(value.substr(1, value.size() - 2));
    const std::string id(pieceValue(pieces, "ID"));
    if (key == "contig") {
        const std::string_view length = pieceValue(pieces, "length");
        // The length becomes part of the entry, so contigs of one name but different lengths
        // differ, and the message shows both lengths.
        h.contigs.push_back(length.empty() ? id : id + " of length " + std::string(length));
        return;
    }
    h.definitions.push_back({std::string(key), {id, std::string(line)}});
}

// When one list is the beginning of the other, the result is the shorter one's size, an index past
// its end that listText has to accept.
size_t firstDifference(const std::vector<std::string>& b, const std::vector<std::string>& a) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// A list for a message: whole up to four items, else from item `from` on
// (two items at most).
std::string listText(const std::vector<std::string>& items, size_t from) {
    auto join = [&](size_t begin, size_t end) {
        std::string text;
        for (size_t i = begin; i < end; ++i) text += (i > begin ? ", " : "") + items[i];
        return text;
    };
    if (items.empty()) return "none";
    if (items.size() <= 4) return join(0, items.size());
    // The other list goes on where this one stops, so there is no item at `from` to show.
    if (from >= items.size()) return "nothing after " + items.back();
    const size_t to = std::min(items.size(), from + 2);
    // Six items s0 to s5 with `from` 2 give "..., s2, s3, ...".
    return (from > 0 ? "..., " : "") + join(from, to) + (to < items.size() ? ", ..." : "");
}

std::string listDifference(const char* what, const std::vector<std::string>& b, const std::vector<std::string>& a,
                           const std::string& aName) {
    // Order counts here: the same items in another order are a difference.
    if (a == b) return {};
    const size_t at = firstDifference(b, a);
    return std::string("differs from ") + aName + " in its " + what + " (" + listText(b, at) + " where " + aName +
           " has " + listText(a, at) + ")";
}

using Definitions = std::vector<std::pair<std::string, std::pair<std::string, std::string>>>;

// The first definition that one file lacks or has otherwise, kind by kind
// and ID by ID.
std::string definitionDifference(Definitions b, Definitions a, const std::string& aName) {
    // Both arguments are copies, so sorting leaves the headers as they were. It also makes the
    // order of definitions in the files irrelevant, unlike that of samples or contigs.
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
    const bool inB = i < b.size(), inA = j < a.size();
    // At least one side has an entry left here. If `b` goes on with INFO DP and `a` with INFO AF,
    // AF is shown: `b` gets "no INFO AF" and `a` its own line.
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
    PartialHeader h;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (startsWith(line, "#CHROM\t")) {
            readColumnLine(line, h.samples);
            break;
        }
        if (startsWith(line, "##")) readMetaLine(line, h);
    }
    return h;
}

std::string partialHeaderDifference(const PartialHeader& b, const PartialHeader& a, const std::string& aName) {
    if (a.gvcf != b.gvcf)
        return a.gvcf ? "is a VCF where " + aName + " is a GVCF" : "is a GVCF where " + aName + " is a VCF";
    // All five comparisons run before the loop starts; their order only decides which difference
    // is reported.
    for (std::string d : {listDifference("samples", b.samples, a.samples, aName),
                          listDifference("contigs", b.contigs, a.contigs, aName),
                          definitionDifference(b.definitions, a.definitions, aName),
                          listDifference("GVCF bands", b.bands, a.bands, aName),
                          listDifference("header lines", b.lines, a.lines, aName)})
        if (!d.empty()) return d;
    return {};
}
