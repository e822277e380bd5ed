/*
 * Loads a tab-separated gene table and answers which transcripts or genes have an exon in an
 * interval. load checks a whole line before storing anything from it, then files the transcript
 * under its contig and links it to its gene. The contig lists own the transcripts, while genes and
 * query results only point to them, so results last no longer than the list. A failed load returns
 * false but keeps the lines stored before the failure. Intervals are half-open: the end position
 * is not included.
 */
#include "algo/metrics/RefSeqGeneList.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

// The highest column index load reads is 15, exonFrames.
constexpr size_t kFields = 16;
// The order carries meaning: cdsStat returns the index, and load keeps only transcripts whose two
// values are 2 or 3.
const char* const kCdsStats[] = {"none", "unk", "incmpl", "cmpl"};

// A decimal number written whole, within [min, INT32_MAX].
bool readInt(std::string_view text, int32_t min, int32_t& out) {
    // Parsed wider than the result, so 2147483648 is seen as too large and refused, not wrapped.
    // On failure out is left unchanged.
    long long v = 0;
    if (!readWholeNumber(text.data(), text.size(), v) || v < min || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

int cdsStat(const std::string& word) {
    for (int i = 0; i < 4; ++i)
        if (word == kCdsStats[i]) return i;
    return -1;
}

}  // namespace

// Returns the number of values, or -1 at the first bad item, with the earlier ones still in out. A
// trailing comma is accepted: "10,20," gives 10 and 20 and returns 2. Empty text gives 0.
int parseIntList(const char* text, std::vector<int32_t>& out) {
    out.clear();
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        int32_t v = 0;
        if (!readInt(rest.substr(0, comma), INT32_MIN, v)) return -1;
        out.push_back(v);
        // Without a further comma the item was the last one, so the whole rest is consumed and the
        // loop ends.
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    return static_cast<int>(out.size());
}

// True only when an exon is touched; an interval inside an intron gives false. For an exon from
// 100 to 200, the interval 199-205 overlaps and 200-205 does not. Both exon lists must hold
// exonCount entries, which load ensures.
bool RefSeqTranscript::overlaps(int32_t begin, int32_t end) const {
    if (!(begin < txEnd && txStart < end && exonCount > 0)) return false;
    for (int32_t i = 0; i < exonCount; ++i)
        if (exonStarts[size_t(i)] < end && begin < exonEnds[size_t(i)]) return true;
    return false;
}

bool RefSeqGeneList::load(const std::string& path) {
    // Gene tables are published gzipped (refFlat.txt.gz).
    int err = 0;
    std::unique_ptr<IOHandle> file = openToRead(path, ReadRole(readkind::kGeneList), err);
    if (!file) {
        printMessage("Failed to open RefSeq file %s, %s\n", displayName(path).c_str(), strerror(err));
        return false;
    }
    std::vector<char> chunk(1 << 16);
    std::string line;
    std::vector<std::string> fields;
    int lineNo = 0;
    int transcriptLines = 0;
    int rc;
    // rc is kept past the loop, where a negative value tells a read error from the normal end.
    while ((rc = readLine(file.get(), line, chunk)) > 0) {
        // Comment and blank lines count too, so the number in a message is the line's place in the
        // file.
        ++lineNo;
        if (!line.empty() && line[0] == '#') continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Blank lines (an editor's empty last line) hold no transcript.
        if (line.find_first_not_of(" \t\v\f") == std::string::npos) continue;
        // Counted before the coding filter below, so a table whose transcripts are all left out by
        // it still loads.
        ++transcriptLines;

        fields.clear();
        for (size_t at = 0;;) {
            size_t tab = line.find('\t', at);
            // On the last field tab is npos, and the oversized length makes substr take the rest
            // of the line. Empty fields are kept, so column numbers do not shift.
            fields.push_back(line.substr(at, tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (fields.size() < kFields) {
            printMessage("Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                         displayName(path).c_str());
            return false;
        }

        // Numbers are decimal and written whole: a value that is not is
        // refused, never read as some other one. Positions and the count
        // are not negative; a frame may be (-1, no frame).
        auto t = std::make_unique<RefSeqTranscript>();
        // Returns false so that a caller can report and leave load in one statement.
        const auto invalid = [&](const char* what, const std::string& text) {
            printMessage("Invalid %s value \"%s\" at line %d in RefSeq file %s\n", what, text.c_str(), lineNo,
                         displayName(path).c_str());
            return false;
        };
        // Maps zero-based columns to the transcript's members; the names appear only in messages.
        const struct {
            const char* what;
            size_t field;
            int32_t* value;
        } numbers[] = {{"txStart", 4, &t->txStart},
                       {"txEnd", 5, &t->txEnd},
                       {"cdsStart", 6, &t->cdsStart},
                       {"cdsEnd", 7, &t->cdsEnd},
                       {"exonCount", 8, &t->exonCount}};
        for (const auto& n : numbers)
            if (!readInt(fields[n.field], 0, *n.value)) return invalid(n.what, fields[n.field]);
        // An end before its start would make the transcript overlap nothing
        // between the two, its exons included.
        const struct {
            const char* what;
            int32_t start, end;
        } spans[] = {{"Transcript", t->txStart, t->txEnd}, {"Coding region", t->cdsStart, t->cdsEnd}};
        for (const auto& span : spans)
            if (span.end < span.start) {
                printMessage("%s ends at %d before its start %d at line %d in RefSeq file %s\n", span.what, span.end,
                             span.start, lineNo, displayName(path).c_str());
                return false;
            }
        const struct {
            const char* what;
            size_t field;
            std::vector<int32_t>* list;
            int32_t min;
        } lists[] = {{"exonStarts", 9, &t->exonStarts, 0},
                     {"exonEnds", 10, &t->exonEnds, 0},
                     {"exonFrames", 15, &t->exonFrames, INT32_MIN}};
        for (const auto& l : lists) {
            if (parseIntList(fields[l.field].c_str(), *l.list) < 0) return invalid(l.what, fields[l.field]);
            // parseIntList accepts negative numbers, so the lower bound is applied here: -1 is
            // refused as an exon start but allowed as a frame.
            for (int32_t v : *l.list)
                if (v < l.min) return invalid(l.what, fields[l.field]);
        }

        t->cdsStartStat = cdsStat(fields[13]);
        t->cdsEndStat = cdsStat(fields[14]);
        if (t->cdsStartStat < 0 || t->cdsEndStat < 0) {
            printMessage("Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(),
                         displayName(path).c_str());
            return false;
        }
        // Equal lengths are what let the loop below, and later overlaps, index the lists by exon
        // number.
        const auto counted = [&](const std::vector<int32_t>& list) { return list.size() == size_t(t->exonCount); };
        if (!counted(t->exonStarts) || !counted(t->exonEnds) || !counted(t->exonFrames)) {
            printMessage(
                "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file "
                "%s\n",
                line.c_str(), displayName(path).c_str());
            return false;
        }
        for (size_t i = 0; i < t->exonStarts.size(); ++i) {
            // An exon of zero length passes; only an end below the start is refused.
            if (t->exonEnds[i] < t->exonStarts[i]) {
                printMessage("Exon %zu ends at %d before its start %d at line %d in RefSeq file %s\n", i + 1,
                             t->exonEnds[i], t->exonStarts[i], lineNo, displayName(path).c_str());
                return false;
            }
        }
        // Leaves out transcripts with a "none" or "unk" status on either side, or with an empty
        // coding region such as 100 to 100. It comes after the checks, so a malformed line fails
        // the load even if it would be left out.
        if (t->cdsStartStat <= 1 || t->cdsEndStat <= 1 || t->cdsStart == t->cdsEnd) continue;

        RefSeqGene& gene = genesByName[fields[12]];
        // An entry without transcripts was just created by the lookup. Its index is the list size
        // before it is appended, so genes get 0, 1, 2 in order of their first kept transcript.
        if (gene.transcripts.empty()) {
            gene.index = static_cast<int32_t>(genesByIndex.size());
            gene.name = fields[12];
            // Stores the address of the map's entry, so entries must stay in place while the list
            // is in use.
            genesByIndex.push_back(&gene);
        }
        // Finds the contig's list or makes an empty one. The transcript then points to the map's
        // key and holds no copy of the name.
        auto contig = transcriptsByContig.try_emplace(fields[2]).first;
        t->contig = &contig->first;
        t->gene = &gene;
        // The plain pointer is taken before the move on the next line, after which t is null.
        gene.transcripts.push_back(t.get());
        contig->second.push_back(std::move(t));
    }
    // A read error is no end of the table.
    if (rc < 0) {
        printMessage("Failed to read RefSeq file %s, %s\n", displayName(path).c_str(), file->strerror());
        return false;
    }
    // A table without a transcript would put every base under no gene
    // while it passes for one that was read.
    if (transcriptLines == 0) {
        printMessage("RefSeq file %s holds no transcript\n", displayName(path).c_str());
        return false;
    }
    return true;
}

// Scans the contig's transcripts in file order. False means either an unknown contig or no
// overlap, and out is empty in both cases.
bool RefSeqGeneList::findTranscripts(const std::string& contig, int32_t begin, int32_t end,
                                     std::vector<const RefSeqTranscript*>& out) const {
    out.clear();
    auto it = transcriptsByContig.find(contig);
    if (it == transcriptsByContig.end()) return false;
    for (const auto& t : it->second)
        if (t->overlaps(begin, end)) out.push_back(t.get());
    return !out.empty();
}

bool RefSeqGeneList::genesForInterval(const std::string& contig, int32_t begin, int32_t end, bool multiple,
                                      std::vector<int32_t>& out) const {
    out.clear();
    std::vector<const RefSeqTranscript*> transcripts;
    // The result can be ignored: without a match the list is empty and so is out.
    findTranscripts(contig, begin, end, transcripts);
    std::set<const RefSeqGene*> seen;
    // For transcripts of genes 4, 4 and 7, out becomes 4, 7, or 4, 4, 7 when multiple is set. The
    // set only tests membership, so the order stays that of the transcripts.
    for (const RefSeqTranscript* t : transcripts)
        if (seen.insert(t->gene).second || multiple) out.push_back(t->gene->index);
    return !out.empty();
}
