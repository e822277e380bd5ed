#include "algo/metrics/RefSeqGeneList.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include "readdata/iohandle/IOHandle.h"

namespace {

constexpr size_t kFields = 16;
const char* const kCdsStats[] = {"none", "unk", "incmpl", "cmpl"};

// A base-10 number as the table's readers take it: leading text that is no
// number gives 0; the value is cut to 32 bits.
int32_t toInt(const std::string& text) { return static_cast<int32_t>(strtoll(text.c_str(), nullptr, 10)); }

int cdsStat(const std::string& word) {
    for (int i = 0; i < 4; ++i)
        if (word == kCdsStats[i]) return i;
    return -1;
}

}  // namespace

int parseIntList(const char* text, std::vector<int32_t>& out) {
    out.clear();
    std::string_view rest(text);
    for (size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1))
        out.push_back(toInt(std::string(rest.substr(0, comma))));
    out.push_back(toInt(std::string(rest)));
    return static_cast<int>(out.size());
}

bool RefSeqTranscript::overlaps(int32_t begin, int32_t end) const {
    if (!(begin < txEnd && txStart < end && exonCount > 0)) return false;
    for (int32_t i = 0; i < exonCount; ++i)
        if (exonStarts[size_t(i)] < end && begin < exonEnds[size_t(i)]) return true;
    return false;
}

bool RefSeqGeneList::load(const std::string& path) {
    // Gene tables are published gzipped (refFlat.txt.gz).
    std::unique_ptr<IOHandle> file(openTextInput(path.c_str()));
    if (!file) {
        int err = errno;
        fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(err));
        return false;
    }
    std::vector<char> chunk(1 << 16);
    std::string line;
    std::vector<std::string> fields;
    int rc;
    while ((rc = readLine(file.get(), line, chunk)) > 0) {
        if (!line.empty() && line[0] == '#') continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Blank lines (an editor's empty last line) hold no transcript.
        if (line.find_first_not_of(" \t\v\f") == std::string::npos) continue;

        fields.clear();
        for (size_t at = 0;;) {
            size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (fields.size() < kFields) {
            fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                    path.c_str());
            return false;
        }

        auto t = std::make_unique<RefSeqTranscript>();
        t->txStart = toInt(fields[4]);
        t->txEnd = toInt(fields[5]);
        t->cdsStart = toInt(fields[6]);
        t->cdsEnd = toInt(fields[7]);
        t->exonCount = toInt(fields[8]);
        parseIntList(fields[9].c_str(), t->exonStarts);
        parseIntList(fields[10].c_str(), t->exonEnds);
        parseIntList(fields[15].c_str(), t->exonFrames);
        for (std::vector<int32_t>* list : {&t->exonStarts, &t->exonEnds, &t->exonFrames})
            if (t->exonCount >= 0 && list->size() > size_t(t->exonCount)) list->resize(size_t(t->exonCount));

        t->cdsStartStat = cdsStat(fields[13]);
        t->cdsEndStat = cdsStat(fields[14]);
        if (t->cdsStartStat < 0 || t->cdsEndStat < 0) {
            fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(), path.c_str());
            return false;
        }
        const auto counted = [&](const std::vector<int32_t>& list) {
            return t->exonCount >= 0 && list.size() == size_t(t->exonCount);
        };
        if (!counted(t->exonStarts) || !counted(t->exonEnds) || !counted(t->exonFrames)) {
            fprintf(stderr,
                    "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file "
                    "%s\n",
                    line.c_str(), path.c_str());
            return false;
        }
        if (t->cdsStartStat <= 1 || t->cdsEndStat <= 1 || t->cdsStart == t->cdsEnd) continue;

        RefSeqGene& gene = genesByName[fields[12]];
        if (gene.transcripts.empty()) {
            gene.index = static_cast<int32_t>(genesByIndex.size());
            gene.name = fields[12];
            genesByIndex.push_back(&gene);
        }
        auto contig = transcriptsByContig.try_emplace(fields[2]).first;
        t->contig = &contig->first;
        t->gene = &gene;
        gene.transcripts.push_back(t.get());
        contig->second.push_back(std::move(t));
    }
    // A read error is no end of the table.
    if (rc < 0) {
        fprintf(stderr, "Failed to read RefSeq file %s, %s\n", path.c_str(), file->strerror());
        return false;
    }
    return true;
}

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
    findTranscripts(contig, begin, end, transcripts);
    std::set<const RefSeqGene*> seen;
    for (const RefSeqTranscript* t : transcripts)
        if (seen.insert(t->gene).second || multiple) out.push_back(t->gene->index);
    return !out.empty();
}
