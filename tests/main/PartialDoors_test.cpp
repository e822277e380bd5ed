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
//   - a VCF is read through VCFCache and a table through DataLines
//     (algo/DataReader.h), which refuse a part of a --shard run given as a
//     whole file: every other file a process opens for reading is listed
//     with the reason no part reaches it or how it checks one itself.
// Each rule's few exceptions are listed one a line with their reason; one
// that nothing uses any more is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/SourceTree.h"

namespace PartialDoors_test {

namespace fs = std::filesystem;
using olvex::test::LineAllowance;
using olvex::test::Token;
using Uses = std::vector<std::pair<int, std::string>>;

namespace {

fs::path sourceRoot() { return fs::path(OLVEX_TEST_SRC).parent_path() / "src"; }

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

const LineAllowance kFileReaders[] = {
    // The doors.
    {"readdata/vcf/VCFCache.cpp", "openIOHandle", "IOHandle* raw = openIOHandle(path.c_str(), \"r\");",
     "the VCF door: a bgzipped file of another name"},
    {"readdata/vcf/VCFCache.cpp", "openIOHandle", "handle.reset(openIOHandle(path.c_str(), \"r\"));", "the VCF door"},
    {"algo/DataReader.cpp", "openTextInput", "handle_.reset(openTextInput(path_.c_str()));", "the table door"},
    // The openers themselves.
    {"readdata/iohandle/OpenIOHandle.cpp", "openTextInput", "IOHandle* openTextInput(const char* path) {",
     "defines the text opener"},
    {"readdata/iohandle/OpenIOHandle.cpp", "openIOHandle", "std::unique_ptr<IOHandle> h(openIOHandle(path, \"r\"));",
     "the text opener's remote case"},
    {"readdata/iohandle/OpenIOHandle.cpp", "openIOHandle",
     "IOHandle* openIOHandle(const char* path, const char* mode) {", "defines the opener"},
    {"readdata/iohandle/IOHandle.h", "openIOHandle", "IOHandle* openIOHandle(const char* path, const char* mode);",
     "declares the opener"},
    {"readdata/iohandle/IOHandle.h", "openTextInput", "IOHandle* openTextInput(const char* path);",
     "declares the text opener"},
    {"readdata/iohandle/GzipHandle.cpp", "openIOHandle", "IOHandle* inner = openIOHandle(path, mode);",
     "the gzip kind's own bytes"},
    {"readdata/cram/container/ioh.cpp", "openIOHandle", "ioh_open(const char* path, const char* mode) { return",
     "the CRAM layer's opener"},
    // Merges, which hold their partial files to their run (PartialOrder.h,
    // checkPartialRecords) before they join them.
    {"algo/partial/PartialOrder.cpp", "fopen", "f(fopen(path.c_str(), \"rb\"));", "a merge's partial files"},
    {"algo/partial/PartialOrder.cpp", "fopen", "f(fopen(path.c_str(), \"rb\"));", "a merge's partial files"},
    {"algo/partial/PartialOrder.cpp", "openIOHandle", "in(openIOHandle(path.c_str(), \"r\"));",
     "a merge's partial files"},
    {"algo/partial/PartialOrder.cpp", "openIOHandle", "in(openIOHandle(path.c_str(), \"r\"));",
     "a merge's partial files"},
    {"algo/partial/PartialOrder.cpp", "openIOHandle", "in(openIOHandle(path.c_str(), \"r\"));",
     "a merge's partial files"},
    {"algo/partial/PartialOrder.cpp", "fopen", "in(fopen(file.path.c_str(), \"r\"));", "a merge's partial files"},
    {"algo/vcbase/VariantCallAlgo.cpp", "openIOHandle", "in(openIOHandle(partials.front().c_str(), \"r\"));",
     "the header of a merge's first partial file"},
    {"algo/onco/somscan/SomscanMerge.cpp", "openIOHandle", "in(openIOHandle(path.c_str(), \"r\"));",
     "a merge's partial files; the final join's small calls, which Somscan refuses as a part (refuseVcfPart)"},
    {"algo/onco/somscan/SomscanMerge.cpp", "openIOHandle", "in(openIOHandle(partials.front().c_str(), \"r\"));",
     "the header of a merge's first partial file"},
    {"algo/onco/somapile/Somapile.cpp", "fopen", "in(fopen(path.c_str(), \"r\"));",
     "the call statistics a merge joins"},
    {"algo/onco/somapile/Somapile.cpp", "fopen", "in(fopen(partials[k].c_str(), \"r\"));",
     "the call statistics a merge joins"},
    {"algo/preprocess/TwinflagMetrics.cpp", "fopen", "in(fopen(path.c_str(), \"r\"));", "the metrics a merge joins"},
    {"algo/pmnd/AlignQualBaseFiles.cpp", "ifstream", "std::ifstream in_;", "the calibration partials a merge joins"},
    {"algo/pmnd/AlignQualBaseFiles.cpp", "ifstream", "std::ifstream head(path",
     "tells a calibration table from the partial a merge joins"},
    {"algo/pmnd/AlignQualBaseFiles.cpp", "ifstream", "std::ifstream in(path",
     "endsWithPartialRecord: the record that makes a calibration table refuse a partial"},
    {"readdata/vcf/VCFWriter.cpp", "openIOHandle", "src.reset(openIOHandle(in, \"r\"));",
     "merge(path): a partial file its merge checked"},
    {"readdata/vcf/VCFWriter.cpp", "openIOHandle", "src.reset(openIOHandle(in, \"r\"));",
     "merge(path): a partial file its merge checked"},
    {"readdata/vcf/VcfSorter.cpp", "openIOHandle", "IOHandle* h = openIOHandle(in.c_str(), \"r\");",
     "mergeVcfFiles: the partial files of Somscan's evidence merges, which PartialOrder checked"},
    {"readdata/vcf/VcfSorter.cpp", "openIOHandle", "std::unique_ptr<IOHandle> h(openIOHandle(path, \"r\"));",
     "readVcfHeader: the header of a file mergeVcfFiles or sortVcfFiles reads"},
    // What identifies an input, and the record of a part read as one of a set.
    {"algo/partial/InputIdentity.cpp", "openTextInput", "text(openTextInput(path.c_str()));",
     "an input's identity: its header"},
    {"algo/partial/InputIdentity.cpp", "openTextInput", "again(openTextInput(path.c_str()));",
     "an input's identity: its header"},
    {"algo/partial/InputIdentity.cpp", "openIOHandle", "raw(openIOHandle(path.c_str(), \"r\"));",
     "an input's identity: its bytes"},
    {"algo/partial/PartialInputs.cpp", "openTextInput", "in(openTextInput(path.c_str()));",
     "vcfPartialRecord: the record of a score part, held to its run by checkRunParts"},
    {"algo/partial/PartialText.cpp", "openTextInput", "in(openTextInput(path.c_str()));",
     "readListPartial: the record of a list of names, held to its run by checkRunParts"},
    {"readdata/ReadNameFilter/StringSet.cpp", "openIOHandle", "in(openIOHandle(path, \"r\"));",
     "lists of names: Twinflag holds a --shard run's lists to their run (readListPartial, checkRunParts)"},
    {"algo/pmnd/ReadPhredmend.cpp", "openTextInput", "in(openTextInput(tablePath.c_str()));",
     "a calibration table, which refuses a calibration partial first (endsWithPartialRecord)"},
    // The run's own files: parts it wrote, its staging and sorting files.
    {"algo/partial/ShardPart.cpp", "fopen", "FILE* in = fopen(path_.c_str(), \"re\");", "a shard's own part"},
    {"readdata/vcf/VcfSorter.cpp", "fopen", "FILE* fp = fopen(path, \"r\");", "add: a shard's own part"},
    {"readdata/vcf/VcfSorter.cpp", "openIOHandle", "IOHandle* h = openIOHandle(c.path.c_str(), \"r\");",
     "the sorter's own chunk files"},
    {"readdata/ParallelBamsink.cpp", "fopen", "in(std::fopen(headerPath.c_str(), \"rb\"));",
     "the writer's own staged header"},
    {"readdata/cram/CramWriter.cpp", "openIOHandle", "in(openIOHandle(part, \"r\"));", "a shard's own CRAM part"},
    {"algo/sv/ContigRealign.cpp", "fopen", "FILE* f = fopen(samPath.c_str(), \"re\");",
     "the aligner's output the run asked for"},
    // Reads, references and indexes: -i passes checkPartialInputs
    // (ReadsOpenedAsTheRunsInputsOnly), and no run writes a reference or an
    // index in parts.
    {"readdata/FastaReference.cpp", "openIOHandle", "in(openIOHandle(faiPath, \"r\"));", "a FASTA index"},
    {"readdata/FastaReference.cpp", "openIOHandle", "handle.reset(openIOHandle(p, \"r\"));", "the reference"},
    {"readdata/index/LinearIndex.cpp", "openIOHandle", "in(openIOHandle(idxPath.c_str(), \"r\"));", "an index"},
    {"readdata/bamimpl/BamIndex.cpp", "openIOHandle", "in(openIOHandle(first.c_str(), \"r\"));", "a BAM index"},
    {"readdata/bamimpl/BamIndex.cpp", "openIOHandle", "in.reset(openIOHandle(second.c_str(), \"r\"));", "a BAM index"},
    {"readdata/cram/CramIndex.cpp", "ioh_open", "IOHandle* h = ioh_open(name.c_str(), \"rb\");", "a CRAM index"},
    {"readdata/cram/CramDetect.cpp", "ioh_open", "IOHandle* in = ioh_open(path, \"r\");",
     "tells a CRAM input by its first bytes"},
    {"readdata/cram/CramEntry.cpp", "ioh_open", "IOHandle* h = ioh_open(path, \"rb\");", "a CRAM input"},
    {"readdata/cram/container/cram_file.cpp", "ioh_open", "fp = ioh_open(path, m);", "a CRAM input or output"},
    {"readdata/cram/container/ioh.h", "ioh_open", "IOHandle* ioh_open(const char* path, const char* mode);",
     "declares the CRAM layer's opener"},
    {"readdata/cram/container/ioh.cpp", "ioh_open", "IOHandle* ioh_open(const char* path, const char* mode) {",
     "defines the CRAM layer's opener"},
    // Kinds of file that no --shard run writes.
    {"readdata/IntervalList.cpp", "openTextInput", "in(openTextInput(file));", "interval lists"},
    {"algo/metrics/RefSeqGeneList.cpp", "openTextInput", "file(openTextInput(path.c_str()));", "gene lists"},
    {"algo/ModelFile.cpp", "openTextInput", "handle.reset(openTextInput(path.c_str()));",
     "models, which traversal runs alone train"},
    {"algo/model/SomforestfitAlgo.cpp", "ifstream", "std::ifstream in(paramFile_);", "a training's parameters"},
    {"algo/python/host/PythonAlgo.cpp", "fopen", "FILE* file = fopen(script.c_str(), \"re\");", "the script"},
    {"base/http/AwsCredentials.cpp", "fopen", "FILE* file = fopen(path.c_str(), \"r\");", "credentials"},
    {"base/ProfileTimer.cpp", "fopen", "fopen(\"/proc/self/statm\", \"r\")", "the process's memory"},
    // VCFs that VCFCache has opened before.
    {"algo/mixture/Mixfilter.cpp", "openIOHandle", "in(openIOHandle(path.c_str(), \"r\"));",
     "the headers of the input and recalibration VCFs, which open reads through VCFCache first"},
    {"readdata/vcf/VCFHeader.cpp", "openIOHandle", "handle(openIOHandle(path, \"r\"));",
     "isVcfFile: a file's first bytes, no record"},
};

// The names of the calls that open a file for reading: openTextInput,
// openIOHandle and ioh_open but with a mode that writes ("w...") or only
// sizes ("q"), fopen but with a mode that writes, and any ifstream.
Uses fileReaders(const std::string& source, std::vector<std::string>& names) {
    Uses found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 0; k + 1 < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.kind != Token::kName) continue;
        bool reads = false;
        if (t.text == "ifstream") {
            reads = true;
        } else if ((t.text == "openTextInput" || t.text == "openIOHandle" || t.text == "ioh_open" ||
                    t.text == "fopen") &&
                   tokens[k + 1].text == "(") {
            reads = true;
            if (t.text != "openTextInput") {
                const auto args = olvex::test::argumentsOf(tokens, k + 1);
                // A mode spelled out that writes or only sizes the file.
                if (args.size() == 2 && args[1].size() == 1 && args[1][0].kind == Token::kString &&
                    args[1][0].text.size() > 1 && (args[1][0].text[1] == 'w' || args[1][0].text[1] == 'q'))
                    reads = false;
            }
        }
        if (!reads) continue;
        found.emplace_back(t.line, t.text + ": a file read outside VCFCache and DataLines");
        names.push_back(t.text);
    }
    return found;
}

// Every source below src/ but `home` held to a rule whose uses may depend
// on the file's place (readOpeners); a file that holds none of `hints` is
// not tokenized.
template <size_t N>
olvex::test::TreeReport checkSources(const char* home, const LineAllowance (&allowances)[N],
                                     const std::vector<std::string>& hints,
                                     const std::function<Uses(const std::string& rel, const std::string& text,
                                                              std::vector<std::string>& names)>& usesOf) {
    olvex::test::TreeReport report;
    olvex::test::LineAllowances allowed(allowances);
    const fs::path src = sourceRoot();
    for (const fs::path& file : olvex::test::sourceFiles(src)) {
        const std::string rel = file.lexically_relative(src).generic_string();
        if (rel == home) continue;
        const olvex::test::SourceText source(file);
        if (std::none_of(hints.begin(), hints.end(),
                         [&](const std::string& h) { return source.text.find(h) != std::string::npos; }))
            continue;
        std::vector<std::string> names;
        const Uses uses = usesOf(rel, source.text, names);
        for (size_t u = 0; u < uses.size(); ++u)
            if (!allowed.allows(rel, names[u], source.line(uses[u].first)))
                report.violations.push_back("src/" + rel + ":" + std::to_string(uses[u].first) + ": " + uses[u].second);
    }
    report.unusedAllowances = allowed.unused();
    return report;
}

void expectClean(const olvex::test::TreeReport& report, const std::string& rule) {
    EXPECT_TRUE(report.violations.empty()) << rule << ":\n" << olvex::test::reportLines(report.violations);
    EXPECT_TRUE(report.unusedAllowances.empty()) << "exceptions that nothing uses any more (remove them):\n"
                                                 << olvex::test::reportLines(report.unusedAllowances);
}

// The uses a rule finds in `source`, as "LINE: NAME".
std::vector<std::string> found(const Uses& uses, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (size_t u = 0; u < uses.size(); ++u) out.push_back(std::to_string(uses[u].first) + ": " + names[u]);
    return out;
}

}  // namespace

TEST(PartialDoors, OutputBamHeadersMadeByTheDoorOnly) {
    ASSERT_TRUE(fs::is_regular_file(sourceRoot() / kHeaderDoor));
    expectClean(checkSources(kHeaderDoor, kHeaderMakers, {"makeHeaderRec", "makeBamHeader"},
                             [](const std::string&, const std::string& text, std::vector<std::string>& names) {
                                 return headerMakers(text, names);
                             }),
                "BAM headers made outside makeOutputBamHeader (algo/partial/PartialInputs.h)");
}

TEST(PartialDoors, ReadsOpenedAsTheRunsInputsOnly) {
    expectClean(checkSources("", kReadOpeners, {"BAMHandle", "BAMImpl", "CRAMImpl", "openCramInput"},
                             [](const std::string& rel, const std::string& text, std::vector<std::string>& names) {
                                 return readOpeners(text, names, rel.rfind("readdata/", 0) == 0);
                             }),
                "reads opened outside the run's inputs (Run::openInputs), which no side-by-side check sees");
}

TEST(PartialDoors, TextKeysSayWhetherTheyNameFiles) {
    expectClean(checkSources("base/OptionKeys.cpp", kTextKeys, {"OptionKeySet"},
                             [](const std::string&, const std::string& text, std::vector<std::string>& names) {
                                 return silentTextKeys(text, names);
                             }),
                "text keys that do not say whether they name a file (OptionKeySet::readsFile, writesFile)");
}

TEST(PartialDoors, StandardInputReadWhereItsListIsRecorded) {
    expectClean(checkSources("", kStdinReads, {"stdin", "STDIN_FILENO", "cin"},
                             [](const std::string&, const std::string& text, std::vector<std::string>& names) {
                                 return stdinReads(text, names);
                             }),
                "standard input read where the inputs it lists are not recorded");
}

TEST(PartialDoors, FilesReadThroughTheDoors) {
    expectClean(checkSources("", kFileReaders, {"openTextInput", "openIOHandle", "ioh_open", "fopen", "ifstream"},
                             [](const std::string&, const std::string& text, std::vector<std::string>& names) {
                                 return fileReaders(text, names);
                             }),
                "files read outside VCFCache and DataLines, which refuse a part of a --shard run given as a whole "
                "file");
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
        {"files read",
         "in.reset(openTextInput(p));\nauto* h = openIOHandle(p, \"r\");\nFILE* f = fopen(p, mode);\n"
         "std::ifstream s(p);\nioh_open(p, \"rb\");",
         fileReaders,
         {"1: openTextInput", "2: openIOHandle", "3: fopen", "4: ifstream", "5: ioh_open"}},
        {"files written or sized",
         "openIOHandle(p, \"w\");\nopenIOHandle(p, \"wx\");\nfileSize(openIOHandle(p, \"q\"));\n"
         "fopen(p, \"we\");\nfopenCreated(p);\nVCFCache c(p);",
         fileReaders,
         {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        const Uses uses = c.rule(c.source, names);
        EXPECT_EQ(found(uses, names), c.want) << c.label;
    }
}

}  // namespace PartialDoors_test
