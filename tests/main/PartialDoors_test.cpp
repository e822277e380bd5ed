// The doors every part of a run and every input of a record passes, held
// by scans of the source tree that name (file:line) any other way in:
//   - the header of a BAM or CRAM output is made by makeOutputBamHeader
//     (algo/partial/PartialInputs.cpp) only, so that every partial BAM of a
//     --shard run records its run;
//   - reads are opened as the run's inputs (Run::openInputs), so that every
//     set of reads read side by side passes checkPartialInputs;
//   - a key whose text is any text says whether it names a file the run
//     reads or writes (OptionKeySet::readsFile, writesFile), so that a
//     partial's record names what it reads by identity;
//   - standard input is read where the inputs it lists pass
//     Algo::recordListedInputs;
//   - a file of a kind of which a --shard run writes parts (a VCF, a table,
//     a list of names) is read through VCFCache, DataLines
//     (algo/DataReader.h) or StringSetBase::loadFile, which refuse a part
//     given as a whole file: every other reader the door (ReadRole) is told
//     such a kind is listed with how it checks a part itself or why no part
//     reaches it.
// Each rule's few exceptions are listed one a line with their reason; one
// that nothing uses any more is reported.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/SourceTree.h"

namespace PartialDoors_test {

using olvex::test::LineAllowance;
using olvex::test::Token;
using Uses = std::vector<std::pair<int, std::string>>;

namespace {

// ---------------------------------------------------------------- headers

const char kHeaderDoor[] = "algo/partial/PartialInputs.cpp";

const LineAllowance kHeaderMakers[] = {
    {"readdata/BamHeader.h", "makeHeaderRec", "BamHeaderPtr makeHeaderRec();", "declares what the door calls"},
    {"readdata/BamHeader.cpp", "makeHeaderRec", "BamHeaderPtr BamHeader::makeHeaderRec() {",
     "defines what the door calls"},
    {"readdata/BamHeader.cpp", "makeBamHeader", "BamHeaderPtr h = makeBamHeader();",
     "the empty record makeHeaderRec fills"},
    {"readdata/bamimpl/bam1.h", "makeBamHeader", "BamHeaderPtr makeBamHeader();", "declares the empty record"},
    {"readdata/bamimpl/bam1.cpp", "makeBamHeader", "BamHeaderPtr makeBamHeader() {", "defines the empty record"},
    {"readdata/bamimpl/BAMImpl.cpp", "makeBamHeader", "BamHeaderPtr h = makeBamHeader();",
     "an input's header as read, never an output's"},
};

Uses headerMakers(const std::string& source, std::vector<std::string>& names) {
    Uses found;
    for (const Token& t : olvex::test::tokenize(source))
        if (t.kind == Token::kName && (t.text == "makeHeaderRec" || t.text == "makeBamHeader")) {
            found.emplace_back(t.line, t.text + ": a BAM header made outside makeOutputBamHeader");
            names.push_back(t.text);
        }
    return found;
}

// ------------------------------------------------------------------ reads

const LineAllowance kReadOpeners[] = {
    {"main/Run.cpp", "BAMHandle::open", "options.inputs.emplace_back(BAMHandle::open(",
     "the run's inputs, which checkPartialInputs holds to their runs"},
    {"algo/partial/InputIdentity.cpp", "BAMHandle::open", "std::unique_ptr<BAMHandle> h(BAMHandle::open(",
     "reads a header for the file's identity, no reads"},
    {"algo/vcalgo/HapBamWriter.cpp", "BAMHandle::open", "std::unique_ptr<BAMHandle> part(BAMHandle::open(",
     "reads back the writer's own shard part"},
    {"readdata/AlignmentKind.cpp", "BAMHandle::open", "BAMHandle* BAMHandle::open(const char* path",
     "defines the opener"},
};

// BAMHandle::open, and the kinds' own openers outside readdata/.
Uses readOpeners(const std::string& source, std::vector<std::string>& names, bool inReaddata) {
    Uses found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 0; k + 2 < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.kind != Token::kName) continue;
        std::string name;
        if (t.text == "BAMHandle" && tokens[k + 1].text == "::" && tokens[k + 2].text == "open")
            name = "BAMHandle::open";
        else if (!inReaddata && (t.text == "BAMImpl" || t.text == "CRAMImpl" || t.text == "openCramInput"))
            name = t.text;
        if (name.empty()) continue;
        found.emplace_back(t.line, name + ": reads opened outside the run's inputs");
        names.push_back(name);
    }
    return found;
}

// ------------------------------------------------------------- key texts

const LineAllowance kTextKeys[] = {
    {"readdata/cram/CramOptions.cpp", "prefix", ".text(\"prefix\")", "the prefix of read names a reader makes up"},
};

// Whether the call whose "." is tokens[dot] declares a key of a key set:
// its receiver is a chain that begins with OptionKeySet(...) or a variable
// the source declares an OptionKeySet.
bool onKeySet(const std::vector<Token>& tokens, size_t dot, const std::string& source) {
    if (dot == 0) return false;
    const Token& before = tokens[dot - 1];
    if (before.kind == Token::kName)
        return source.find("OptionKeySet " + before.text) != std::string::npos ||
               source.find("OptionKeySet& " + before.text) != std::string::npos;
    // Back through the statement, past whole argument lists and braces.
    int depth = 0;
    for (size_t k = dot; k-- > 0;) {
        const std::string& t = tokens[k].text;
        if (t == ")" || t == "]" || t == "}") {
            ++depth;
        } else if (t == "(" || t == "[" || t == "{") {
            if (depth-- == 0) return false;
        } else if (depth == 0 && t == ";") {
            return false;
        } else if (t == "OptionKeySet") {
            return true;
        }
    }
    return false;
}

// Each text key of a key set whose declaration says neither readsFile()
// nor writesFile() before the next key or the end of the statement.
Uses silentTextKeys(const std::string& source, std::vector<std::string>& names) {
    static const std::set<std::string> kDeclarations = {"integer", "real", "boolean", "word", "text"};
    Uses found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 1; k + 1 < tokens.size(); ++k) {
        if (tokens[k].text != "text" || tokens[k - 1].text != "." || tokens[k + 1].text != "(") continue;
        const auto args = olvex::test::argumentsOf(tokens, k + 1);
        if (args.size() != 1 || args[0].size() != 1 || !onKeySet(tokens, k - 1, source)) continue;
        // Past the call's ")", the modifiers of this key.
        int depth = 0;
        size_t j = k + 1;
        for (; j < tokens.size(); ++j) {
            if (tokens[j].text == "(") ++depth;
            if (tokens[j].text == ")" && --depth == 0) break;
        }
        bool says = false;
        for (++j; j + 1 < tokens.size() && tokens[j].text == ".";) {
            const std::string& modifier = tokens[j + 1].text;
            if (kDeclarations.count(modifier)) break;
            if (modifier == "readsFile" || modifier == "writesFile") says = true;
            // Past the modifier's arguments.
            int d = 0;
            for (j += 2; j < tokens.size(); ++j) {
                if (tokens[j].text == "(") ++d;
                if (tokens[j].text == ")" && --d == 0) break;
            }
            ++j;
        }
        if (says) continue;
        std::string key = args[0][0].text;
        if (args[0][0].kind == Token::kString) key = key.substr(1, key.size() - 2);
        found.emplace_back(tokens[k].line, "text key " + key + ": says neither readsFile() nor writesFile()");
        names.push_back(key);
    }
    return found;
}

// -------------------------------------------------------- standard input

const LineAllowance kStdinReads[] = {
    {"readdata/bgzfhandle/BGZFHandle.cpp", "STDIN_FILENO", "write ? STDOUT_FILENO : STDIN_FILENO",
     "the path \"-\" as a stream; an input's identity never reads it (inputIdentity)"},
    {"algo/onco/somscan/Somscan.cpp", "/dev/stdin", "exec bwa mem",
     "help text: the aligner script a user writes reads its standard input"},
};

// Reads of standard input in a file that records no list of inputs.
Uses stdinReads(const std::string& source, std::vector<std::string>& names) {
    Uses found;
    if (source.find("recordListedInputs(") != std::string::npos) return found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token& t = tokens[k];
        std::string name;
        if (t.kind == Token::kName && (t.text == "stdin" || t.text == "STDIN_FILENO"))
            name = t.text;
        else if (t.kind == Token::kName && t.text == "cin" && k >= 2 && tokens[k - 1].text == "::")
            name = "std::cin";
        else if (t.kind == Token::kString && t.text.find("/dev/stdin") != std::string::npos)
            name = "/dev/stdin";
        if (name.empty()) continue;
        found.emplace_back(t.line, name +
                                       ": standard input read where no listed input is recorded "
                                       "(Algo::recordListedInputs)");
        names.push_back(name);
    }
    return found;
}

// ----------------------------------------------------------- file readers

// The kinds of file (readdata/iohandle/OpenToRead.h) of which a --shard run
// writes parts: a reader given one of these kinds reads a part as a whole
// file unless it refuses one.
const std::set<std::string> kPartKinds = {
    "kVcf",          "kVcfStream",   "kPartial",       "kNameList",  "kCalibrationTable", "kCoverageTable",
    "kSegmentTable", "kPileupTable", "kTranchesTable", "kAlignment", "kBgzfFile",
};

// Every file a run reads passes the door with a ReadRole (the ReadingPath
// scan holds that); here, each role of a kind of which a --shard run writes
// parts, outside the readers that refuse a part given as a whole file
// (VCFCache, DataLines, StringSetBase::loadFile).
const LineAllowance kFileReaders[] = {
    // The doors: the kind is the caller's.
    {"algo/DataReader.cpp", "ReadRole(kind)", "openToRead(path_, ReadRole(kind, namedBy), openError_);",
     "DataLines, which refuses a part"},
    {"algo/partial/PartialOrder.cpp", "ReadRole(kind)", "openToReadOrErrno(path, ReadRole(kind, name + \": --merge\")",
     "a merge's partial files"},
    {"readdata/vcf/VCFCache.cpp", "kVcf", "openToReadOrErrno(path, ReadRole(readkind::kVcf))",
     "VCFCache, which refuses a part"},
    {"readdata/ReadNameFilter/StringSet.cpp", "kNameList",
     "TextLines lines(path, ReadRole(readkind::kNameList, namedBy));", "StringSetBase::loadFile, which refuses a part"},
    // Merges and the readers of a run's parts, which check them as parts.
    {"algo/pmnd/AlignQualBaseFiles.cpp", "kPartial", "ReadRole(readkind::kPartial, who + \": partial file\")",
     "the calibration partials a merge joins"},
    {"algo/vcbase/VariantCallAlgo.cpp", "kVcfStream", "ReadRole(readkind::kVcfStream, name + \": --merge\")",
     "the header of a merge's first partial file"},
    {"algo/onco/somapile/Somapile.cpp", "kPartial", "ReadRole(readkind::kPartial, name + \": \" + option)",
     "the call statistics a merge joins"},
    {"algo/onco/somapile/Somapile.cpp", "kPartial", "ReadRole(readkind::kPartial, name + \": --merge\")",
     "the call statistics a merge joins"},
    {"algo/onco/somscan/SomscanMerge.cpp", "kVcfStream", "openToReadOrErrno(path, ReadRole(readkind::kVcfStream))",
     "a merge's partial files; the final join's small calls, which Somscan refuses as a part (refuseVcfPart)"},
    {"algo/onco/somscan/SomscanMerge.cpp", "kVcfStream", "ReadRole(readkind::kVcfStream, \"--merge\")",
     "the header of a merge's first partial file"},
    {"algo/partial/PartialText.cpp", "kNameList", "TextLines lines(path, ReadRole(readkind::kNameList, who));",
     "readListPartial: a list of names with its record, held to its run by checkRunParts"},
    {"algo/partial/PartialInputs.cpp", "kVcfStream", "openToRead(path, ReadRole(readkind::kVcfStream, who), openError)",
     "vcfPartialRecord: the record of a score part, held to its run by checkRunParts"},
    {"algo/partial/PartialOrder.cpp", "kPartial", "f.reset(openToReadStdio(path, ReadRole(readkind::kPartial, name",
     "a merge's partial files"},
    {"algo/partial/PartialOrder.cpp", "kPartial",
     "f.reset(openToReadStdio(path, ReadRole(readkind::kPartial), openError));", "a merge's partial files"},
    {"algo/partial/PartialOrder.cpp", "kVcf", "in.reset(openToReadOrErrno(path, ReadRole(readkind::kVcf)));",
     "a merge's partial files"},
    {"algo/partial/PartialOrder.cpp", "kVcf", "in.reset(openToReadOrErrno(path, ReadRole(readkind::kVcf)));",
     "a merge's partial files"},
    {"algo/partial/PartialOrder.cpp", "kPartial", "openToReadStdio(file.path, ReadRole(readkind::kPartial, name",
     "a merge's partial files"},
    {"algo/preprocess/TwinflagMetrics.cpp", "kPartial", "ReadRole(readkind::kPartial, \"Twinflag: --merge\")",
     "the metrics a merge joins"},
    {"readdata/vcf/VCFWriter.cpp", "kVcfStream", "src.reset(openToReadOrErrno(in, ReadRole(readkind::kVcfStream)));",
     "merge(path): a partial file its merge checked"},
    {"readdata/vcf/VCFWriter.cpp", "kVcf", "src.reset(openToReadOrErrno(in, ReadRole(readkind::kVcf)));",
     "merge(path): a partial file its merge checked"},
    {"readdata/vcf/VcfSorter.cpp", "kVcfStream", "IOHandle* h = openToReadOrErrno(in, ReadRole(readkind::kVcfStream",
     "mergeVcfFiles: the partial files of Somscan's evidence merges, which PartialOrder checked"},
    {"readdata/vcf/VcfSorter.cpp", "kVcfStream", "h(openToReadOrErrno(path, ReadRole(readkind::kVcfStream)));",
     "readVcfHeader: the header of a file mergeVcfFiles or sortVcfFiles reads"},
    {"readdata/vcf/VcfSorter.cpp", "kVcfStream", "FILE* fp = openToReadStdio(path, ReadRole(readkind::kVcfStream",
     "add: a file the run wrote unsorted (sortVcfFiles)"},
    // Calibration tables, which refuse a calibration partial first.
    {"algo/pmnd/AlignQualBaseFiles.cpp", "kPartial", "in = openToRead(path, ReadRole(readkind::kPartial), openError);",
     "endsWithPartialRecord: tells a calibration partial from a table by its last bytes"},
    {"algo/pmnd/AlignQualBaseFiles.cpp", "kCalibrationTable",
     "readWholeFile(path, ReadRole(readkind::kCalibrationTable));",
     "readCalibrationTable, after endsWithPartialRecord"},
    {"algo/pmnd/ReadPhredmend.cpp", "kCalibrationTable", "openToRead(tablePath, ReadRole(readkind::kCalibrationTable)",
     "a calibration table, which refuses a calibration partial first (endsWithPartialRecord)"},
    // What identifies an input: its header or bytes, not its records.
    {"algo/partial/InputIdentity.cpp", "kVcfStream", "text = openToRead(path, ReadRole(readkind::kVcfStream));",
     "an input's identity: its header"},
    {"algo/partial/InputIdentity.cpp", "kVcfStream", "again = openToRead(path, ReadRole(readkind::kVcfStream));",
     "an input's identity: its header"},
    {"algo/partial/InputIdentity.cpp", "kPartial", "raw = openToRead(path, ReadRole(readkind::kPartial));",
     "an input's identity: its bytes"},
    {"readdata/vcf/VCFHeader.cpp", "kVcfStream",
     "handle.reset(openToReadOrErrno(path, ReadRole(readkind::kVcfStream)));",
     "isVcfFile: a file's first bytes, no record"},
    {"algo/mixture/Mixfilter.cpp", "kVcfStream", "ReadRole(readkind::kVcfStream, name + \": --vcf\")",
     "the header of the input VCF, which VCFCache opens to read its records"},
    // Reads: -i passes checkPartialInputs (ReadsOpenedAsTheRunsInputsOnly).
    {"readdata/bgzfhandle/BGZFHandle.cpp", "kBgzfFile", "openToReadOrErrno(path, ReadRole(readkind::kBgzfFile)));",
     "a BAM input"},
    {"readdata/cram/container/ioh.cpp", "kAlignment", "return openToReadOrErrno(path, ReadRole(readkind::kAlignment));",
     "a CRAM input"},
    // The run's own files.
    {"readdata/vcf/VcfSorter.cpp", "kPartial", "IOHandle* h = openToReadOrErrno(c.path, ReadRole(readkind::kPartial));",
     "the sorter's own chunk files"},
    {"readdata/cram/CramWriter.cpp", "kPartial", "in(openToReadOrErrno(part, ReadRole(readkind::kPartial)));",
     "a shard's own CRAM part"},
};

// Each ReadRole given a kind of which a --shard run writes parts, named by
// the kind ("kVcf"), or "ReadRole(kind)" when the kind is a variable.
Uses fileReaders(const std::string& source, std::vector<std::string>& names) {
    Uses found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 0; k + 1 < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.kind != Token::kName || t.text != "ReadRole") continue;
        // ReadRole(...), ReadRole{...} or a variable declared ReadRole v(...).
        size_t open = k + 1;
        if (tokens[open].kind == Token::kName && open + 1 < tokens.size()) ++open;
        if (tokens[open].text != "(" && tokens[open].text != "{") continue;
        const auto args = olvex::test::argumentsOf(tokens, open);
        if (args.empty() || args[0].empty()) continue;
        const std::string kind = args[0].back().text;
        std::string name;
        if (kPartKinds.count(kind)) {
            name = kind;
        } else if (args[0].size() == 1 && !(kind.size() > 1 && kind[0] == 'k' && isupper((unsigned char)kind[1]))) {
            name = "ReadRole(" + kind + ")";
        } else {
            continue;
        }
        found.emplace_back(t.line, name +
                                       ": a kind of which a --shard run writes parts, read outside the readers "
                                       "that refuse a part");
        names.push_back(name);
    }
    return found;
}

}  // namespace

TEST(PartialDoors, OutputBamHeadersMadeByTheDoorOnly) {
    ASSERT_TRUE(olvex::test::sourceExists(kHeaderDoor));
    olvex::test::expectCleanTree(olvex::test::checkTree(olvex::test::sourceRoot(), kHeaderDoor, kHeaderMakers,
                                                        {"makeHeaderRec", "makeBamHeader"}, headerMakers),
                                 "BAM headers made outside makeOutputBamHeader (algo/partial/PartialInputs.h)");
}

TEST(PartialDoors, ReadsOpenedAsTheRunsInputsOnly) {
    olvex::test::expectCleanTree(
        olvex::test::checkTree(olvex::test::sourceRoot(), "", kReadOpeners,
                               {"BAMHandle", "BAMImpl", "CRAMImpl", "openCramInput"},
                               [](const std::string& rel, const std::string& text, std::vector<std::string>& names) {
                                   return readOpeners(text, names, rel.rfind("readdata/", 0) == 0);
                               }),
        "reads opened outside the run's inputs (Run::openInputs), which no side-by-side check sees");
}

TEST(PartialDoors, TextKeysSayWhetherTheyNameFiles) {
    olvex::test::expectCleanTree(
        olvex::test::checkTree(olvex::test::sourceRoot(), "base/OptionKeys.cpp", kTextKeys, {"OptionKeySet"},
                               silentTextKeys),
        "text keys that do not say whether they name a file (OptionKeySet::readsFile, writesFile)");
}

TEST(PartialDoors, StandardInputReadWhereItsListIsRecorded) {
    olvex::test::expectCleanTree(olvex::test::checkTree(olvex::test::sourceRoot(), "", kStdinReads,
                                                        {"stdin", "STDIN_FILENO", "cin"}, stdinReads),
                                 "standard input read where the inputs it lists are not recorded");
}

TEST(PartialDoors, FilesReadThroughTheDoors) {
    olvex::test::expectCleanTree(olvex::test::checkTree(olvex::test::sourceRoot(), "readdata/iohandle/OpenToRead.h",
                                                        kFileReaders, {"ReadRole"}, fileReaders),
                                 "files of a kind a --shard run writes in parts read outside VCFCache, DataLines and "
                                 "StringSetBase::loadFile, which refuse a part given as a whole file");
}

// One source a row for each rule: what it must catch, and what it lets
// through.
TEST(PartialDoors, ScansCatchEveryWayIn) {
    const struct {
        const char* label;
        const char* source;
        Uses (*rule)(const std::string&, std::vector<std::string>&);
        std::vector<std::string> want;
    } cases[] = {
        {"header record made", "BamHeaderPtr h = header.makeHeaderRec();", headerMakers, {"1: makeHeaderRec"}},
        {"empty header made", "auto h =\n  makeBamHeader();", headerMakers, {"2: makeBamHeader"}},
        {"header through the door", "headerRec = makeOutputBamHeader(header, *this);", headerMakers, {}},
        {"reads opened",
         "std::unique_ptr<BAMHandle> in(BAMHandle::open(p.c_str(), ref, true));",
         [](const std::string& s, std::vector<std::string>& n) { return readOpeners(s, n, false); },
         {"1: BAMHandle::open"}},
        {"a kind opened by hand",
         "auto* b = new BAMImpl(path);\nopenCramInput(p, r, true);",
         [](const std::string& s, std::vector<std::string>& n) { return readOpeners(s, n, false); },
         {"1: BAMImpl", "2: openCramInput"}},
        {"a reopened input",
         "input->reopen();",
         [](const std::string& s, std::vector<std::string>& n) { return readOpeners(s, n, false); },
         {}},
        {"text key silent",
         "static const OptionKeySet k = OptionKeySet(\"n\").text(\"table\").real(\"p\");",
         silentTextKeys,
         {"1: table"}},
        {"text key in a loop",
         "OptionKeySet set(\"n\");\nfor (const char* f : files) set.text(f);",
         silentTextKeys,
         {"2: f"}},
        {"text keys that say so",
         "OptionKeySet(\"n\")\n  .text(\"in\")\n  .help(\"x\")\n  .readsFile()\n  .text(\"out\").writesFile()"
         ".integer(\"i\");",
         silentTextKeys,
         {}},
        {"a modifier of the next key is not this one's",
         "OptionKeySet(\"n\").text(\"in\").text(\"out\").writesFile();",
         silentTextKeys,
         {"1: in"}},
        {"another class's text",
         "line.text(\"Argument\").endTo(out);\noptions.text(\"dbsnp\", path, \"help\");",
         silentTextKeys,
         {}},
        {"standard input read",
         "readList(stdin, out);\nread(STDIN_FILENO, b, n);\nstd::cin >> x;",
         stdinReads,
         {"1: stdin", "2: STDIN_FILENO", "3: std::cin"}},
        {"standard input by name", "open(\"/dev/stdin\");", stdinReads, {"1: /dev/stdin"}},
        {"a list recorded", "readList(stdin, out);\nrecordListedInputs(\"-\", out);", stdinReads, {}},
        {"files of part kinds read",
         "openToRead(p, ReadRole(readkind::kVcf));\nTextLines t(p, ReadRole(readkind::kNameList, who));\n"
         "ReadRole role{kind, who};",
         fileReaders,
         {"1: kVcf", "2: kNameList", "3: ReadRole(kind)"}},
        {"files of other kinds, or not a role",
         "openToRead(p, ReadRole(readkind::kModel));\nReadRole(readkind::kIndex, \"x\");\nDataLines d(p, "
         "readkind::kVcf);",
         fileReaders,
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(olvex::test::useLines(c.rule, c.source), c.want) << c.label;
}

}  // namespace PartialDoors_test
