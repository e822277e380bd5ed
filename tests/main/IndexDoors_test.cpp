// An index that disagrees with its data file is named as such, by one door
// (readdata/index/IndexMismatch.h: throwIndexMismatch, naming both files
// and the likely cause). Two scans of the source tree name (file:line) any
// other way:
//   - the calls that hand out an index's offsets, or move a reader to one,
//     are made only by the readers that check where they land (a block, a
//     container or a line starts there, the record there is of the
//     indexed contig, an offset past the data of a complete file) and word
//     what they find through the door; any new one is named here;
//   - no other text words an index's disagreement with its file.
// Each rule's few exceptions are listed one a line with their reason; one
// that nothing uses any more is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/SourceTree.h"

namespace IndexDoors_test {

namespace fs = std::filesystem;
using olvex::test::LineAllowance;
using olvex::test::Token;
using Uses = std::vector<std::pair<int, std::string>>;

namespace {

fs::path sourceRoot() { return fs::path(OLVEX_TEST_SRC).parent_path() / "src"; }

const char kDoor[] = "readdata/index/IndexMismatch.cpp";

// --------------------------------------------------------- index offsets

// The calls that give an index's offsets or position a reader at one.
const char* const kOffsetCalls[] = {"queryChunks",     "noCoorOffset",       "contigDataEnd",   "cramSeekToEntry",
                                    "cramSeekToSlice", "cram_seek_to_slice", "cram_index_seek", "cramSetRange",
                                    "cramIndexQuery",  "cram_index_query",   "getContigIndex"};

const LineAllowance kOffsetFollowers[] = {
    // The BAM reader: enterChunk and seekUnmapped check where they land
    // (BAMImpl::enterIndexOffset, pastTheData).
    {"readdata/bamimpl/BAMImpl.cpp", "noCoorOffset", "auto [offset, exact] = idx->noCoorOffset();",
     "seekUnmapped: pastTheData, then enterIndexOffset where it lands"},
    {"readdata/bamimpl/BAMImpl.cpp", "queryChunks", "idx->queryChunks(t,",
     "FetchState::seek: every chunk is entered by enterChunk, which calls enterIndexOffset"},
    {"readdata/bamimpl/BAMImpl.cpp", "contigDataEnd", "bam()->bamIndex()->contigDataEnd(tid);",
     "data the index promised and the file lacks: pastTheData"},
    // The index kinds themselves.
    {"readdata/bamimpl/BamIndex.cpp", "queryChunks", "return queryChunks(tid,", "the query's generic form"},
    {"readdata/cram/CramIndex.cpp", "queryChunks", "return bai->queryChunks(tid,",
     "a CRAM's .bai, followed by CRAMImpl::seek"},
    {"readdata/cram/CramIndex.cpp", "noCoorOffset", "bai->noCoorOffset().first;",
     "a CRAM's .bai, followed by CRAMImpl::seek"},
    {"readdata/cram/CramIndex.cpp", "cram_index_query", "cram_index_query(entries,",
     "a .crai entry, followed by CRAMImpl::seek"},
    // The CRAM reader: CRAMImpl::seek checks the offset against the file's
    // size and the container and slice found there.
    {"readdata/cram/CRAMImpl.cpp", "cramSeekToEntry", "cramSeekToEntry(fd, q.entry)",
     "CRAMImpl::seek: past the end, no container, no slice, another contig: throwIndexMismatch"},
    {"readdata/cram/CRAMImpl.cpp", "cramSeekToSlice", "cramSeekToSlice(fd, container, slice, 0)",
     "CRAMImpl::seek, as for a .crai entry"},
    {"readdata/cram/CramEntry.cpp", "cram_index_query", "return cram_index_query(", "the bridge's body"},
    {"readdata/cram/CramEntry.cpp", "cram_seek_to_slice", "return cram_seek_to_slice(fd, entry->offset,",
     "the bridge's body; its result is read by CRAMImpl::seek"},
    {"readdata/cram/CramEntry.cpp", "cram_seek_to_slice", "return cram_seek_to_slice(fd, containerOffset,",
     "the bridge's body; its result is read by CRAMImpl::seek"},
    {"readdata/cram/container/cram_index.cpp", "cram_index_query", "cram_index* e = cram_index_query(",
     "cram_index_seek's lookup"},
    {"readdata/cram/container/cram_file.cpp", "cram_index_seek", "cram_index_seek(fd, fd->range)",
     "the codec's range option, which no reader sets (cram_read_options has no range)"},
    // VCF input: VCFCache::seekToIndexed checks every offset it follows.
    {"readdata/vcf/VCFCache.cpp", "getContigIndex", "GenomeIndex::ContigIndex* ci = index->getContigIndex(contig);",
     "scanContig: seekToIndexed"},
    {"readdata/vcf/VCFCache.cpp", "getContigIndex", "GenomeIndex::ContigIndex* ci = index->getContigIndex(contig);",
     "holdsRecords: compares two offsets, follows none"},
    {"readdata/vcf/VCFCache.cpp", "getContigIndex", "index->getContigIndex(name)",
     "setContig: fill follows the contig's chunks through seekToIndexed"},
    {"readdata/vcf/VCFWriter.cpp", "getContigIndex", "pidx->getContigIndex(c.name);",
     "an output's index being written, no offset followed"},
    {"readdata/vcf/GVCFWriter.cpp", "getContigIndex", "pidx->getContigIndex(c.name);",
     "an output's index being written, no offset followed"},
    {"algo/partial/PartialOrder.cpp", "getContigIndex", "index->getContigIndex(c.name);",
     "reads a part's contig counts, no offset followed"},
    {"algo/partial/PartialOrder.cpp", "getContigIndex", "index.getContigIndex(c.name);",
     "compares a part's offsets with its size, no offset followed"},
};

// A call of one of kOffsetCalls: the name followed by "(", not its
// definition or declaration (a type before it: a name, ">", "*" or "&";
// or "::").
Uses offsetCalls(const std::string& source, std::vector<std::string>& names) {
    Uses found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 0; k + 1 < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.kind != Token::kName || tokens[k + 1].text != "(") continue;
        if (std::find_if(std::begin(kOffsetCalls), std::end(kOffsetCalls),
                         [&](const char* n) { return t.text == n; }) == std::end(kOffsetCalls))
            continue;
        if (k > 0 && tokens[k - 1].text == "::") continue;
        if (k > 0 && ((tokens[k - 1].kind == Token::kName && tokens[k - 1].text != "return") ||
                      tokens[k - 1].text == ">" || tokens[k - 1].text == "*" || tokens[k - 1].text == "&"))
            continue;
        found.emplace_back(t.line, t.text +
                                       ": follows an index's offsets without the checks of the readers that "
                                       "word a disagreement through throwIndexMismatch");
        names.push_back(t.text);
    }
    return found;
}

// ---------------------------------------------------------- disagreement

const LineAllowance kDisagreementTexts[] = {
    {"readdata/bamimpl/BAMImpl.cpp", "index", "its index points past the end of the data; the file is probably",
     "a file cut after it was indexed (no end-of-file marker): damage of the data file"},
    {"readdata/vcf/VCFCache.cpp", "index", "\"its index points past the end of the data; the file is probably \"",
     "a file cut after it was indexed: damage of the data file"},
    {"readdata/FastaReference.cpp", "index", "FASTA: Index entry at line %d lies past the end of %s",
     "a .fai line checked when the reference opens, naming its line"},
    {"readdata/FastaReference.cpp", "index", "FASTA: Index entry of contig %s disagrees with the line layout of %s",
     "a .fai entry checked against the FASTA's lines when they are read"},
    {"readdata/index/LinearIndex.cpp", "index", "File size mismatch in index header %s",
     "the .idx records its data file's size: a changed file is refused when the index loads, naming the index"},
    {"readdata/vcf/GVCFWriter.cpp", "index", "Index and block lines of file %s disagree on contig %s",
     "a part of a --shard run, its own index against its block lines, refused when the parts are joined"},
};

bool mentionsIndex(const std::string& lower) { return lower.find("index") != std::string::npos; }

// String literals that word an index's disagreement with its data file.
Uses disagreementTexts(const std::string& source, std::vector<std::string>& names) {
    Uses found;
    static const char* const kWords[] = {"does not match", "do not match", "mismatch",        "does not fit",
                                         "stale",          "past the end", "corrupted index", "disagree",
                                         "lists no",       "contigs but"};
    for (const Token& t : olvex::test::tokenize(source)) {
        if (t.kind != Token::kString) continue;
        std::string lower = t.text;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (!mentionsIndex(lower)) continue;
        if (std::none_of(std::begin(kWords), std::end(kWords),
                         [&](const char* w) { return lower.find(w) != std::string::npos; }))
            continue;
        found.emplace_back(t.line, "index: an index's disagreement with its file worded outside throwIndexMismatch");
        names.push_back("index");
    }
    return found;
}

void expectClean(const olvex::test::TreeReport& report, const std::string& rule) {
    EXPECT_TRUE(report.violations.empty()) << rule << ":\n" << olvex::test::reportLines(report.violations);
    EXPECT_TRUE(report.unusedAllowances.empty()) << "exceptions that nothing uses any more (remove them):\n"
                                                 << olvex::test::reportLines(report.unusedAllowances);
}

std::vector<std::string> found(const Uses& uses, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (size_t u = 0; u < uses.size(); ++u) out.push_back(std::to_string(uses[u].first) + ": " + names[u]);
    return out;
}

}  // namespace

TEST(IndexDoors, IndexOffsetsFollowedOnlyWhereTheirLandingIsChecked) {
    ASSERT_TRUE(fs::is_regular_file(sourceRoot() / kDoor));
    std::vector<std::string> hints(std::begin(kOffsetCalls), std::end(kOffsetCalls));
    expectClean(olvex::test::checkTree(sourceRoot(), kDoor, kOffsetFollowers, hints, offsetCalls),
                "index offsets followed where nothing checks what lies there");
}

TEST(IndexDoors, DisagreementWordedByTheDoorOnly) {
    expectClean(olvex::test::checkTree(sourceRoot(), kDoor, kDisagreementTexts, {"ndex"}, disagreementTexts),
                "an index's disagreement with its file worded outside throwIndexMismatch "
                "(readdata/index/IndexMismatch.h)");
}

// What each rule catches and what it lets through.
TEST(IndexDoors, ScansCatchEveryWayIn) {
    const struct {
        const char* label;
        const char* source;
        Uses (*rule)(const std::string&, std::vector<std::string>&);
        std::vector<std::string> want;
    } cases[] = {
        {"chunks followed",
         "idx->queryChunks(t, b, e, &chunks);\nseek(chunks[0].first);",
         offsetCalls,
         {"1: queryChunks"}},
        {"a contig's index taken", "auto* ci =\n  index->getContigIndex(name);", offsetCalls, {"2: getContigIndex"}},
        {"slices sought",
         "if (cramSeekToSlice(fd, o, 0, 0) < 0) return;\nrc = cram_seek_to_slice(fd, o, 1, 1);",
         offsetCalls,
         {"1: cramSeekToSlice", "2: cram_seek_to_slice"}},
        {"a returned offset", "return bai->noCoorOffset();", offsetCalls, {"1: noCoorOffset"}},
        {"declarations and definitions",
         "int queryChunks(int tid);\nint BamIndex::queryChunks(int t) {}\nuint64_t noCoorOffset = 0;",
         offsetCalls,
         {}},
        {"disagreement worded",
         "throw std::runtime_error(errorMessage(\"Index of %s does not match its header\\n\", p));\n"
         "msg = \"Corrupted index for \" + path;\nx(\"The INDEX is STALE\");",
         disagreementTexts,
         {"1: index", "2: index", "3: index"}},
        {"other texts",
         "x(\"Failed to open index file %s\");\ny(\"vcf does not match the reference\");",
         disagreementTexts,
         {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        const Uses uses = c.rule(c.source, names);
        EXPECT_EQ(found(uses, names), c.want) << c.label;
    }
}

}  // namespace IndexDoors_test
