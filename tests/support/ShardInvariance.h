#pragma once
// The shard-invariance harness: an algo's outputs must not depend on the
// thread count or on where the genome is cut into shards and windows.
//
// A case names one algo, the executable options it needs (reference, inputs,
// read filters, intervals), its algo segment and the outputs that segment
// writes. The harness runs the case through the shipped executable once per
// layout (one thread and shards larger than the genome; eight threads and
// shards of a few hundred bases, parts beside the outputs or in a temporary
// directory), each in a private directory, and requires every output to read
// back identically in every layout. Lines that carry the run's date or
// command line are masked first, by the rules of maskRules().
//
// Placeholders: "{NAME}" inside an option or segment word becomes the path
// of the case's output NAME in the layout's directory, or of the case's input
// file NAME (written from `files`); "{dir}" is the layout's directory itself
// (for an output prefix that names no file). The placeholders inside the
// input files are resolved too, for each run anew, so that a parameter file
// can name the outputs.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algo/ModelFile.h"
#include "support/TestSupport.h"

namespace olvex::test {

// How an output is read back for comparison.
enum class OutputKind {
    Bam,       // `samtools view -h --no-PG`: header and records as text
    BamIndex,  // NAME.bai of NAME: idxstats and region queries through the index
    // A CRAM file read as Bam against the case's reference ("-r"): decoded
    // records, so container cuts (which follow the shards) do not count.
    Cram,
    CramIndex,  // NAME.crai of NAME: as BamIndex, through the `.crai`
    // NAME.bai of a CRAM file NAME (slice addresses, which samtools does not
    // read): the records olvex reads through it for thirds of each contig.
    CramBai,
    Vcf,       // the text, decompressed when it is gzip/BGZF
    VcfIndex,  // NAME.tbi of NAME: the indexed contigs and a query of each
    Table,     // the whole file
    // A duplicate score file: its text (decompressed) through scoreInfoText.
    ScoreInfo,
    // NAME.tbi of a duplicate score file NAME: read back as VcfIndex, then
    // hidden and sorted as ScoreInfo.
    ScoreInfoIndex,
    // A sealed model file: its payload, opened with the program's model
    // key (the sealed bytes differ by design: each file has its own content
    // key and IV; the header line holds the date).
    ModelPayload,
    // An HDF5 file as `h5dump` prints it, every double in full; the bytes
    // are never compared, since HDF5 stores times in its object headers.
    Hdf5,
};

struct InvarianceOutput {
    std::string name;  // file name in the run's directory
    OutputKind kind;
    // The output holds no data line yet (an algo whose records have not
    // landed writes its header alone); compared all the same.
    bool headerOnly = false;
};

struct InvarianceCase {
    std::string name;                                        // test name: letters, digits and underscores
    std::string algo;                                        // the registered algo the case runs
    std::vector<std::pair<std::string, std::string>> files;  // input files the case writes: name, content
    std::vector<std::string> options;                        // executable options before the algo
    std::vector<std::string> segment;                        // the algo's words after its name
    std::vector<InvarianceOutput> outputs;                   // every file the run leaves
    int status = 0;                                          // the exit status of every layout's run
};

// Test names show a case by its name.
inline void PrintTo(const InvarianceCase& c, std::ostream* os) { *os << c.name; }

// Text hidden before comparing: in lines of an output of `kind` that begin
// with `linePrefix`, the text after `from` up to `to` (or the line's end).
// An empty `from` hides everything after the prefix.
struct MaskRule {
    OutputKind kind;
    const char* linePrefix;
    const char* from;
    const char* to;
};

inline const std::vector<MaskRule>& maskRules() {
    static const std::vector<MaskRule> rules = {
        {OutputKind::Bam, "@PG\t", "\tCL:", "\t"},
        {OutputKind::Cram, "@PG\t", "\tCL:", "\t"},
        {OutputKind::Vcf, "##fileDate=", "", ""},
        {OutputKind::Vcf, "##ZelkorinCommandLine.", "Date=\"", "\""},
        {OutputKind::Vcf, "##ZelkorinCommandLine.", "CommandLine=\"", "\""},
        {OutputKind::Table, "#ZelkorinCommandLine: ", "", ""},
        {OutputKind::Hdf5, "HDF5 \"", "", ""},  // the file's path
    };
    return rules;
}

// `text` with the masked parts of its lines replaced by "*".
inline std::string maskedText(OutputKind kind, const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(at, end - at);
        for (const MaskRule& rule : maskRules()) {
            if (rule.kind != kind || line.rfind(rule.linePrefix, 0) != 0) continue;
            const std::string prefix = rule.linePrefix, from = rule.from, to = rule.to;
            size_t begin = prefix.size();
            if (!from.empty()) {
                size_t hit = line.find(from, prefix.size());
                if (hit == std::string::npos) continue;
                begin = hit + from.size();
            }
            size_t stop = to.empty() ? std::string::npos : line.find(to, begin);
            line.replace(begin, stop == std::string::npos ? std::string::npos : stop - begin, "*");
        }
        out += line;
        if (nl != std::string::npos) out += '\n';
        at = end + 1;
    }
    return out;
}

inline std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Equality of two texts, else the first differing line of each.
inline ::testing::AssertionResult sameText(const std::string& expected, const std::string& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    std::vector<std::string> a = textLines(expected), b = textLines(actual);
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return ::testing::AssertionFailure() << a.size() << " lines vs " << b.size() << "; first difference at line "
                                         << i + 1 << ":\n  one shard: " << (i < a.size() ? a[i] : "(end)")
                                         << "\n  this run:  " << (i < b.size() ? b[i] : "(end)");
}

// Lines that are not header lines ("#", "@") of a read-back text.
inline size_t dataLineCount(const std::string& text) {
    size_t n = 0;
    for (const std::string& l : textLines(text))
        if (!l.empty() && l[0] != '#' && l[0] != '@') ++n;
    return n;
}

inline std::string withoutSuffix(const std::string& name, const std::string& suffix) {
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return "";
    return name.substr(0, name.size() - suffix.size());
}

// The programs that read back outputs of `kind`.
inline std::vector<std::string> readersOf(OutputKind kind) {
    switch (kind) {
        case OutputKind::Bam:
        case OutputKind::BamIndex:
        case OutputKind::Cram:
        case OutputKind::CramIndex:
        case OutputKind::CramBai:
            return {"samtools"};
        case OutputKind::Vcf:
        case OutputKind::ScoreInfo:
            return {"gzip"};
        case OutputKind::VcfIndex:
        case OutputKind::ScoreInfoIndex:
            return {"tabix"};
        case OutputKind::Table:
        case OutputKind::ModelPayload:
            return {};
        case OutputKind::Hdf5:
            return {"h5dump"};
    }
    return {};
}

// A duplicate score file's text with the `order` field of each line (the
// read's place in its window's list, which depends on the window layout)
// hidden, and its lines other than '#' lines sorted: the file orders the
// lines of one position by their text.
inline std::string scoreInfoText(const std::string& text) {
    std::string header;
    std::vector<std::string> lines;
    for (std::string& line : textLines(text)) {
        if (!line.empty() && line[0] == '#') {
            header += line + "\n";
            continue;
        }
        // INFO is fivePrime;end;score;flags;order;name.
        size_t tab = line.rfind('\t');
        size_t at = tab == std::string::npos ? std::string::npos : tab + 1;
        for (int k = 0; k < 4 && at != std::string::npos; ++k) {
            at = line.find(';', at);
            if (at != std::string::npos) ++at;
        }
        size_t stop = at == std::string::npos ? at : line.find(';', at);
        if (stop != std::string::npos) line.replace(at, stop - at, "*");
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) header += line + "\n";
    return header;
}

// The output at `path` as the comparison sees it, before masking;
// `reference` is the FASTA a CRAM output was written against.
inline std::string readBack(OutputKind kind, const std::string& path, const std::string& reference = "") {
    switch (kind) {
        case OutputKind::Bam:
            return samtoolsView({"-h", path});
        case OutputKind::Cram:
            return samtoolsView({"-h", "-T", reference, path});
        case OutputKind::BamIndex:
        case OutputKind::CramIndex: {
            // The index answers for whole contigs (idxstats) and for thirds of
            // each contig, so bins and linear offsets near shard edges count.
            const bool cram = kind == OutputKind::CramIndex;
            std::string bam = withoutSuffix(path, cram ? ".crai" : ".bai");
            EXPECT_FALSE(bam.empty()) << path << ": an index output is named after its file plus its suffix";
            // idxstats finds the index by the file's name plus its suffix, the
            // name it has here.
            std::string stats = runOk({"samtools", "idxstats", bam});
            std::vector<std::string> query = {"-X", bam, path};
            if (cram) query.insert(query.begin(), {"-T", reference});
            for (const std::string& line : textLines(stats)) {
                std::istringstream fields(line);
                std::string contig;
                long length = 0;
                fields >> contig >> length;
                if (contig == "*" || length <= 0) continue;
                for (long third = 0; third < 3; ++third)
                    query.push_back(contig + ":" + std::to_string(third * length / 3 + 1) + "-" +
                                    std::to_string((third + 1) * length / 3));
            }
            return stats + samtoolsView(query);
        }
        case OutputKind::CramBai: {
            std::string cram = withoutSuffix(path, ".bai");
            EXPECT_FALSE(cram.empty()) << path << ": an index output is named after its file plus .bai";
            // The file beside its .bai alone, so that olvex takes that index.
            TempDir alone;
            writeFile(alone.file("x.cram"), readFile(cram));
            writeFile(alone.file("x.cram.bai"), readFile(path));
            std::string intervals;
            for (const std::string& line : textLines(samtoolsView({"-H", cram}))) {
                if (line.rfind("@SQ\t", 0) != 0) continue;
                const size_t sn = line.find("\tSN:"), ln = line.find("\tLN:");
                if (sn == std::string::npos || ln == std::string::npos) continue;
                const std::string contig = line.substr(sn + 4, line.find('\t', sn + 1) - sn - 4);
                const long length = std::stol(line.substr(ln + 4));
                for (long third = 0; third < 3; ++third)
                    intervals += (intervals.empty() ? "" : ",") + contig + ":" +
                                 std::to_string(third * length / 3 + 1) + "-" +
                                 std::to_string((third + 1) * length / 3);
            }
            CommandResult r = run({olvexBin(), "-r", reference, "-i", alone.file("x.cram"), "--interval", intervals,
                                   "--algo", "Bamsink", alone.file("sub.bam")});
            EXPECT_EQ(r.status, 0) << r.err;
            return r.status == 0 ? samtoolsView({alone.file("sub.bam")}) : r.err;
        }
        case OutputKind::Vcf: {
            std::string bytes = readFile(path);
            if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0x1f && uint8_t(bytes[1]) == 0x8b)
                return runOk({"gzip", "-dc", path});
            return bytes;
        }
        case OutputKind::VcfIndex: {
            std::string vcf = withoutSuffix(path, ".tbi");
            EXPECT_FALSE(vcf.empty()) << path << ": an index output is named after its VCF plus .tbi";
            std::string contigs = runOk({"tabix", "-l", vcf});
            std::string out = contigs;
            for (const std::string& contig : textLines(contigs)) out += runOk({"tabix", vcf, contig});
            return out;
        }
        case OutputKind::Table:
            return readFile(path);
        case OutputKind::ModelPayload: {
            std::string header, body;
            if (!readModelFile(path, header, body)) return "unreadable model file " + path;
            return body;
        }
        case OutputKind::ScoreInfo:
            return scoreInfoText(readBack(OutputKind::Vcf, path));
        case OutputKind::ScoreInfoIndex:
            return scoreInfoText(readBack(OutputKind::VcfIndex, path));
        case OutputKind::Hdf5:
            return runOk({"h5dump", "-m", "%.17g", path});
    }
    return "";
}

struct InvarianceLayout {
    const char* label;
    std::vector<std::string> options;
    bool partsInTempDir;  // ZELKORIN_TMPDIR set, else parts beside the outputs
};

// The first layout is the one the others are held against. "--progress 2"
// prints a line per finished shard, which shows that the layouts differ.
inline const std::vector<InvarianceLayout>& invarianceLayouts() {
    static const std::vector<InvarianceLayout> layouts = {
        {"one_shard", {"-t", "1", "--traverse_param", "1000000000", "--progress", "2"}, false},
        {"t8_300_100", {"-t", "8", "--traverse_param", "300/100", "--progress", "2"}, false},
        {"t8_457_61", {"-t", "8", "--traverse_param", "457/61", "--progress", "2"}, true},
    };
    return layouts;
}

// The "N: CONTIG:FROM-TO finished in ..." lines of a run's standard error.
inline size_t finishedShardCount(const std::string& err) {
    size_t n = 0;
    for (const std::string& l : textLines(err)) {
        size_t digits = l.find_first_not_of("0123456789");
        if (digits > 0 && digits != std::string::npos && l.compare(digits, 2, ": ") == 0 &&
            l.find(" finished in ") != std::string::npos)
            ++n;
    }
    return n;
}

// `word` with every "{NAME}" replaced by `dir`/NAME for an output NAME of
// the case, `caseDir`/NAME for one of its input files, and "{dir}" by `dir`.
inline std::string resolvePlaceholders(const InvarianceCase& c, const std::string& word, const std::string& dir,
                                       const std::string& caseDir) {
    std::string out = word;
    for (size_t at; (at = out.find("{dir}")) != std::string::npos;) out.replace(at, 5, dir);
    for (const InvarianceOutput& o : c.outputs) {
        const std::string key = "{" + o.name + "}";
        for (size_t at; (at = out.find(key)) != std::string::npos;) out.replace(at, key.size(), dir + "/" + o.name);
    }
    for (const auto& [name, content] : c.files) {
        const std::string key = "{" + name + "}";
        for (size_t at; (at = out.find(key)) != std::string::npos;) out.replace(at, key.size(), caseDir + "/" + name);
    }
    return out;
}

// Writes the input files of `c` into `caseDir`, their placeholders resolved
// for a run whose outputs go to `dir`.
inline void writeCaseFiles(const InvarianceCase& c, const std::string& dir, const std::string& caseDir) {
    for (const auto& [name, content] : c.files)
        writeFile(caseDir + "/" + name, resolvePlaceholders(c, content, dir, caseDir));
}

inline std::set<std::string> directoryEntries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// The command line that runs `c` in `layout` with its outputs in `dir`, its
// input files in `caseDir` and, when the layout says so, its parts in
// `partsDir`; `environment` ("NAME=VALUE") is set for the run besides.
inline std::vector<std::string> layoutCommand(const InvarianceCase& c, const InvarianceLayout& layout,
                                              const std::string& dir, const std::string& caseDir,
                                              const std::string& partsDir,
                                              const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv = {"/usr/bin/env",     "-u", "ZELKORIN_TMPDIR",           "-u",
                                     "ZELKORIN_JOB_TAG", "-u", "ZELKORIN_FRAMEPROBE_FAULT", "-u",
                                     "ZELKORIN_HOLD_AT"};
    if (layout.partsInTempDir) argv.push_back("ZELKORIN_TMPDIR=" + partsDir);
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(olvexBin());
    for (const std::string& w : c.options) argv.push_back(resolvePlaceholders(c, w, dir, caseDir));
    argv.insert(argv.end(), layout.options.begin(), layout.options.end());
    argv.push_back("--algo");
    argv.push_back(c.algo);
    for (const std::string& w : c.segment) argv.push_back(resolvePlaceholders(c, w, dir, caseDir));
    return argv;
}

// Whether every program that reads back an output of `c` is there, and `c`
// names an output.
inline ::testing::AssertionResult canReadBackOutputs(const InvarianceCase& c) {
    std::set<std::string> readers;
    for (const InvarianceOutput& o : c.outputs)
        for (const std::string& r : readersOf(o.kind)) readers.insert(r);
    for (const std::string& r : readers)
        if (!haveProgram(r))
            return ::testing::AssertionFailure()
                   << r << " is missing: it reads the outputs back (scripts/setup.sh installs it)";
    if (c.outputs.empty()) return ::testing::AssertionFailure() << c.name << " names no output";
    return ::testing::AssertionSuccess();
}

// The reference of `c`'s runs, which CRAM outputs are read against.
inline std::string caseReference(const InvarianceCase& c) {
    std::string fasta;
    for (size_t i = 0; i + 1 < c.options.size(); ++i)
        if (c.options[i] == "-r" || c.options[i] == "--reference") fasta = c.options[i + 1];
    return fasta;
}

inline std::set<std::string> declaredOutputs(const InvarianceCase& c) {
    std::set<std::string> declared;
    for (const InvarianceOutput& o : c.outputs) declared.insert(o.name);
    return declared;
}

// Runs `c` in every layout and expects the same outputs from each.
inline void expectShardInvariant(const InvarianceCase& c) {
    ASSERT_TRUE(canReadBackOutputs(c));
    TempDir caseDir;
    const std::set<std::string> declared = declaredOutputs(c);
    const std::string fasta = caseReference(c);

    std::vector<std::string> reference;  // masked read-back of each output in the first layout
    size_t referenceShards = 0;
    for (const InvarianceLayout& layout : invarianceLayouts()) {
        SCOPED_TRACE(std::string("layout ") + layout.label);
        const std::string dir = caseDir.file(layout.label);
        std::filesystem::create_directory(dir);
        TempDir parts;

        writeCaseFiles(c, dir, caseDir.path());
        CommandResult r = run(layoutCommand(c, layout, dir, caseDir.path(), parts.path()));
        ASSERT_EQ(r.status, c.status) << r.err;
        size_t shards = finishedShardCount(r.err);
        if (&layout == &invarianceLayouts().front())
            referenceShards = shards;
        else
            EXPECT_GT(shards, referenceShards) << "small shards cut no more shards than one per contig";

        // Exactly the declared outputs: no part left behind, nothing unnamed.
        EXPECT_EQ(directoryEntries(dir), declared);
        EXPECT_TRUE(directoryEntries(parts.path()).empty());

        for (size_t k = 0; k < c.outputs.size(); ++k) {
            const InvarianceOutput& o = c.outputs[k];
            SCOPED_TRACE("output " + o.name);
            ASSERT_TRUE(std::filesystem::exists(dir + "/" + o.name));
            std::string text = maskedText(o.kind, readBack(o.kind, dir + "/" + o.name, fasta));
            if (reference.size() == k) {
                // A case must give its algo something to write.
                if (o.headerOnly)
                    EXPECT_EQ(dataLineCount(text), 0u) << "data lines in an output declared header-only";
                else
                    EXPECT_GT(dataLineCount(text), 0u) << "no data lines";
                // OLVEX_INVARIANCE_DUMP=DIR keeps what the first layout read
                // back, DIR/CASE/OUTPUT, to hold a change against the outputs
                // of the build before it.
                if (const char* dump = getenv("OLVEX_INVARIANCE_DUMP")) {
                    std::filesystem::create_directories(std::string(dump) + "/" + c.name);
                    writeFile(std::string(dump) + "/" + c.name + "/" + o.name, text);
                }
                reference.push_back(std::move(text));
            } else {
                EXPECT_TRUE(sameText(reference[k], text));
            }
        }
    }
}

// The names a part of `output` for shard `shard` could be given if it were
// named after the output and the shard alone: "_" and the number at the end
// or before any extension (out.vcf.gz: out.vcf.gz_3, out_3.vcf.gz,
// out.vcf_3.gz).
inline std::vector<std::string> partLookalikes(const std::string& output, int shard) {
    const std::string tag = "_" + std::to_string(shard);
    std::vector<std::string> names = {output + tag};
    for (size_t dot = output.find('.', 1); dot != std::string::npos; dot = output.find('.', dot + 1))
        names.push_back(output.substr(0, dot) + tag + output.substr(dot));
    return names;
}

// The contigs a run of `c` may traverse, with their lengths: those of the
// reference's .fai and of the headers of its "-i" inputs (the longer
// length where both name a contig). `dir` and `caseDir` resolve the
// placeholders of the options.
inline std::vector<std::pair<std::string, long>> runContigs(const InvarianceCase& c, const std::string& dir,
                                                            const std::string& caseDir) {
    std::vector<std::pair<std::string, long>> contigs;
    auto add = [&](const std::string& name, long length) {
        for (auto& [known, knownLength] : contigs)
            if (known == name) {
                knownLength = std::max(knownLength, length);
                return;
            }
        contigs.emplace_back(name, length);
    };
    for (size_t i = 0; i + 1 < c.options.size(); ++i) {
        const std::string value = resolvePlaceholders(c, c.options[i + 1], dir, caseDir);
        if ((c.options[i] == "-r" || c.options[i] == "--reference") &&
            std::filesystem::is_regular_file(value + ".fai")) {
            for (const std::string& line : textLines(readFile(value + ".fai"))) {
                std::istringstream fields(line);
                std::string name;
                long length = -1;
                if (fields >> name >> length && length >= 0) add(name, length);
            }
        } else if (c.options[i] == "-i" || c.options[i] == "--input") {
            for (const std::string& line : textLines(runOk({"samtools", "view", "-H", value}))) {
                if (line.rfind("@SQ\t", 0) != 0) continue;
                const size_t sn = line.find("\tSN:"), ln = line.find("\tLN:");
                if (sn == std::string::npos || ln == std::string::npos) continue;
                add(line.substr(sn + 4, line.find('\t', sn + 1) - sn - 4), std::stol(line.substr(ln + 4)));
            }
        }
    }
    return contigs;
}

// A number of shards that a run of `c` in `layout` cannot exceed, found
// without running it: the run cuts each traversed region (a contig, or an
// interval once padded, merged and clamped to its contig) into pieces of the
// layout's shard size, an empty region (the unmapped reads) into one shard.
// Every interval piece given is counted on its own, unmerged, padded and
// rounded up, so merging and clamping only lower the real count; a piece
// read here as no known contig's counts as the whole genome. 0 when the
// layout names no shard size or the run names no contig.
inline int shardCountBound(const InvarianceCase& c, const InvarianceLayout& layout, const std::string& dir,
                           const std::string& caseDir) {
    long size = 0;
    for (size_t i = 0; i + 1 < layout.options.size(); ++i)
        if (layout.options[i] == "--traverse_param") size = std::atol(layout.options[i + 1].c_str());
    const std::vector<std::pair<std::string, long>> contigs = runContigs(c, dir, caseDir);
    if (size <= 0 || contigs.empty()) return 0;
    auto shardsOf = [size](long bases) { return (std::max(bases, 0L) + size - 1) / size + 1; };
    long genome = 1;  // the unmapped reads' pass
    for (const auto& [name, length] : contigs) genome += shardsOf(length);
    auto lengthOf = [&](const std::string& name) {
        for (const auto& [known, length] : contigs)
            if (known == name) return length;
        return -1L;
    };

    long padding = 0;
    std::vector<std::string> values;
    for (size_t i = 0; i + 1 < c.options.size(); ++i) {
        const std::string value = resolvePlaceholders(c, c.options[i + 1], dir, caseDir);
        if (c.options[i] == "--interval")
            values.push_back(value);
        else if (c.options[i] == "--interval_padding")
            padding = std::max(std::atol(value.c_str()), 0L);
    }
    if (values.empty()) return int(genome);
    // One piece: "CONTIG", "CONTIG:FROM-TO", "NO_COOR", or a BED or Picard
    // line's contig and span (a line's end - start + 1 covers both).
    auto pieceShards = [&](const std::string& contig, long span) {
        if (contig == "NO_COOR") return 1L;
        const long length = lengthOf(contig);
        if (length < 0) return genome;
        if (span < 0) span = length;
        return shardsOf(std::min(span + 2 * padding, length));
    };
    long bound = 1;
    for (const std::string& value : values) {
        if (std::filesystem::is_regular_file(value)) {
            for (const std::string& line : textLines(readFile(value))) {
                if (line.empty() || line[0] == '#' || line[0] == '@' || line.rfind("track", 0) == 0 ||
                    line.rfind("browser", 0) == 0)
                    continue;
                std::istringstream fields(line);
                std::string contig;
                long start = 0, end = -1;
                fields >> contig >> start >> end;
                bound += end >= start ? pieceShards(contig, end - start + 1) : genome;
            }
            continue;
        }
        for (size_t at = 0, next; at <= value.size(); at = next + 1) {
            next = value.find(',', at);
            if (next == std::string::npos) next = value.size();
            const std::string piece = value.substr(at, next - at);
            const size_t colon = piece.rfind(':'), dash = piece.find('-', colon == std::string::npos ? 0 : colon);
            if (lengthOf(piece) >= 0 || piece == "NO_COOR") {
                bound += pieceShards(piece, -1);
            } else if (colon != std::string::npos && dash != std::string::npos) {
                const long from = std::atol(piece.substr(colon + 1, dash - colon - 1).c_str());
                const long to = std::atol(piece.substr(dash + 1).c_str());
                bound += to >= from ? pieceShards(piece.substr(0, colon), to - from + 1) : genome;
            } else {
                bound += genome;
            }
        }
    }
    return int(bound);
}

// Runs `c` with small shards and its parts beside its outputs, in a folder
// that already holds a file of the user's at every name that partLookalikes
// gives for its outputs and for every shard number below shardCountBound:
// each of them must come through byte for byte, the run must leave nothing
// but its outputs, and it must cut no more shards than were planted for.
inline void expectPartLookalikesSpared(const InvarianceCase& c) {
    const InvarianceLayout& layout = invarianceLayouts()[1];
    ASSERT_FALSE(layout.partsInTempDir);
    TempDir caseDir, unused;
    const std::string dir = caseDir.file("run");
    std::filesystem::create_directory(dir);
    writeCaseFiles(c, dir, caseDir.path());
    const int bound = shardCountBound(c, layout, dir, caseDir.path());
    ASSERT_GT(bound, 1) << c.name << ": no shard bound (no shard size in the layout, or no contig known)";

    std::set<std::string> expected;
    for (const InvarianceOutput& o : c.outputs) expected.insert(o.name);
    std::vector<std::string> planted;
    for (const InvarianceOutput& o : c.outputs)
        for (int shard = 0; shard < bound; ++shard)
            for (const std::string& name : partLookalikes(o.name, shard))
                if (expected.insert(name).second) {
                    writeFile(dir + "/" + name, "the user's " + name + "\n");
                    planted.push_back(name);
                }

    CommandResult r = run(layoutCommand(c, layout, dir, caseDir.path(), unused.path()));
    ASSERT_EQ(r.status, c.status) << r.err;
    const int shards = int(finishedShardCount(r.err));
    EXPECT_GT(shards, 1);
    EXPECT_LE(shards, bound) << "the run cut more shards than lookalikes were planted for";
    EXPECT_EQ(directoryEntries(dir), expected);
    std::vector<std::string> changed;
    for (const std::string& name : planted)
        if (!std::filesystem::is_regular_file(dir + "/" + name) ||
            readFile(dir + "/" + name) != "the user's " + name + "\n")
            changed.push_back(name);
    EXPECT_TRUE(changed.empty()) << changed.size() << " of the user's files changed, " << changed.front();
}

// Whether the output of `kind` at `path` records the --shard run that wrote
// it (algo/partial/PartialRecord.h, readdata/PartialLines.h): a BAM or CRAM
// in its header line "@CO\tZelkorinPartial=", a VCF or score file in
// "##ZelkorinPartial=", a table in "#ZelkorinPartial: " or, a binary
// calibration partial, as its last field "regions=...;options=...". An
// index goes with its file; a kind that cannot hold a record records none.
inline ::testing::AssertionResult recordsItsRun(OutputKind kind, const std::string& path,
                                                const std::string& reference) {
    auto holds = [&](const std::string& text, const std::string& line) {
        if (text.rfind(line, 0) == 0 || text.find("\n" + line) != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << path << " holds no line " << line;
    };
    switch (kind) {
        case OutputKind::Bam:
        case OutputKind::Cram:
            return holds(readBack(kind, path, reference), "@CO\tZelkorinPartial=regions=");
        case OutputKind::Vcf:
        case OutputKind::ScoreInfo:
            return holds(readBack(OutputKind::Vcf, path), "##ZelkorinPartial=regions=");
        case OutputKind::Table: {
            const std::string bytes = readFile(path);
            const size_t at = bytes.rfind("regions=");
            if (at != std::string::npos && bytes.find(";options=", at) != std::string::npos &&
                bytes.find('\n', at) == std::string::npos)
                return ::testing::AssertionSuccess();
            return holds(bytes, "#ZelkorinPartial: regions=");
        }
        case OutputKind::BamIndex:
        case OutputKind::CramIndex:
        case OutputKind::CramBai:
        case OutputKind::VcfIndex:
        case OutputKind::ScoreInfoIndex:
            return ::testing::AssertionSuccess();
        case OutputKind::ModelPayload:
        case OutputKind::Hdf5:
            break;
    }
    return ::testing::AssertionFailure() << path << " is of a kind that records no run";
}

// Runs `c` as one --shard run over every contig it may traverse and the
// reads without coordinates: every file the run leaves must record its run
// (recordsItsRun), since a later run that reads it must tell a part from a
// whole file. An algo without --shard runs is skipped.
inline void expectShardRunRecorded(const InvarianceCase& c) {
    TempDir caseDir, parts;
    const std::string dir = caseDir.file("run");
    std::filesystem::create_directory(dir);
    writeCaseFiles(c, dir, caseDir.path());
    std::string regions;
    for (const auto& [contig, length] : runContigs(c, dir, caseDir.path())) regions += contig + ",";
    regions += "NO_COOR";
    const InvarianceLayout layout{"whole_shard", {"-t", "2", "--shard", regions}, false};
    const CommandResult r = run(layoutCommand(c, layout, dir, caseDir.path(), parts.path()));
    if (r.status != 0 && r.err.find("does not support sharded traversal mode") != std::string::npos)
        GTEST_SKIP() << c.algo << " has no --shard runs";
    // A --shard run of this algo needs options the case does not give.
    if (r.status != 0 && r.err.find("sharded mode needs") != std::string::npos) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, c.status) << r.err;
    for (const InvarianceOutput& o : c.outputs)
        EXPECT_TRUE(recordsItsRun(o.kind, dir + "/" + o.name, caseReference(c)));
}

// What a run of `c` that ended as `r` left in `dir` and `partsDir`: after a
// non-zero exit nothing at all (no output, part, index or temporary file),
// after exit 0 exactly the declared outputs and no part.
inline void expectWholeOrNothing(const InvarianceCase& c, const CommandResult& r, const std::string& dir,
                                 const std::string& partsDir) {
    if (r.status == 0)
        EXPECT_EQ(directoryEntries(dir), declaredOutputs(c)) << r.err;
    else
        EXPECT_TRUE(directoryEntries(dir).empty()) << "left after exit " << r.status << ":\n" << r.err;
    std::string left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(partsDir))
        left += entry.path().string() + "\n";
    EXPECT_EQ(left, "") << r.err;
}

// Runs `c` in `layout` with its outputs in `dir` and its parts in
// `partsDir`, held by the executable's test hook (ZELKORIN_HOLD_AT) at
// `point`, and once it holds there calls `whileHeld` and sends `signals`
// SIGINTs. The run writes the marker `marker` when it holds.
inline CommandResult runHeldAndInterrupted(const InvarianceCase& c, const InvarianceLayout& layout,
                                           const std::string& dir, const std::string& caseDir,
                                           const std::string& partsDir, const std::string& point, int signals,
                                           const std::string& marker, const std::function<void()>& whileHeld = {}) {
    writeCaseFiles(c, dir, caseDir);
    return runInterruptedWhen(
        layoutCommand(c, layout, dir, caseDir, partsDir, {"ZELKORIN_HOLD_AT=" + point + "," + marker}),
        [&] {
            if (!std::filesystem::exists(marker)) return false;
            if (whileHeld) whileHeld();
            return true;
        },
        signals);
}

// That the interrupt of a run held at `point` landed there (the run held,
// wrote its marker, was signalled and ended by the signal after its
// handler took the files back) and left nothing behind.
inline void expectInterruptedWhileHeld(const InvarianceCase& c, const CommandResult& r, const std::string& point,
                                       const std::string& marker, const std::string& dir, const std::string& partsDir) {
    ASSERT_TRUE(r.signalled) << "the run ended before it held at " << point << ", with status " << r.status << ":\n"
                             << r.err;
    EXPECT_EQ(readFile(marker), point + "\n");
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_NE(r.err.find("Interrupted by SIGINT: the run's files are removed\n"), std::string::npos) << r.err;
    expectWholeOrNothing(c, r, dir, partsDir);
}

// The pages of a tmpfs (4096 bytes, its unit of space) that the outputs of
// `c` in `dir` take.
inline long outputPages(const InvarianceCase& c, const std::string& dir) {
    long pages = 0;
    for (const InvarianceOutput& o : c.outputs)
        pages += long((std::filesystem::file_size(dir + "/" + o.name) + 4095) / 4096);
    return pages;
}

inline long freeBytes(const std::string& path) {
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0) return -1;
    return long(fs.f_bavail) * long(fs.f_frsize);
}

// Each way `c` can be made to fail leaves nothing behind, and each is made
// to happen at a known point:
// - held by the test hook once its outputs are closed and interrupted there
//   twice (the second signal while the files are being removed), so that
//   whole outputs and their indexes are taken back; the outputs are copied
//   while it holds, as the ordinary run's;
// - held once its outputs are kept and interrupted there: it ends with its
//   status and the outputs the same as the ordinary run's, by content;
// - its outputs on a file system with less room than they take: two pages
//   less, its parts in a private temporary folder, so that it fails when its
//   outputs are all but written; and a full one, small shards' parts beside
//   the outputs: it fails naming the full disk.
// The held runs and the first full disk take one shard on two threads (the
// interrupts' steps come after the traversal); the shard-invariance test
// runs the small shards. Skipped where no file system can be mounted.
inline void expectFailuresLeaveNothing(const InvarianceCase& c) {
    ASSERT_TRUE(canReadBackOutputs(c));
    const InvarianceLayout held = {"held", {"-t", "2", "--traverse_param", "1000000000"}, true};
    const InvarianceLayout& beside = invarianceLayouts()[1];
    ASSERT_FALSE(beside.partsInTempDir);
    const std::set<std::string> declared = declaredOutputs(c);
    const std::string fasta = caseReference(c);
    TempDir caseDir;
    const std::string dir = caseDir.file("out"), whole = caseDir.file("whole");
    std::filesystem::create_directory(dir);
    std::filesystem::create_directory(whole);

    {
        SCOPED_TRACE("held once its outputs are closed, interrupted twice");
        TempDir parts;
        const std::string marker = caseDir.file("held_done");
        std::set<std::string> closed;
        const CommandResult r =
            runHeldAndInterrupted(c, held, dir, caseDir.path(), parts.path(), "done", 2, marker, [&] {
                closed = directoryEntries(dir);
                for (const std::string& name : closed) std::filesystem::copy_file(dir + "/" + name, whole + "/" + name);
            });
        expectInterruptedWhileHeld(c, r, "done", marker, dir, parts.path());
        ASSERT_EQ(closed, declared) << "not the outputs while the run held once they were closed:\n" << r.err;
    }
    std::vector<std::string> ordinary;
    for (const InvarianceOutput& o : c.outputs)
        ordinary.push_back(maskedText(o.kind, readBack(o.kind, whole + "/" + o.name, fasta)));

    {
        SCOPED_TRACE("held once its outputs are kept, interrupted");
        TempDir parts;
        const std::string marker = caseDir.file("held_exit");
        const CommandResult r = runHeldAndInterrupted(c, held, dir, caseDir.path(), parts.path(), "exit", 1, marker);
        ASSERT_TRUE(r.signalled) << "the run ended before it held:\n" << r.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("ZELKORIN_HOLD_AT: interrupted at exit\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Interrupted by "), std::string::npos) << r.err;
        expectWholeOrNothing(c, r, dir, parts.path());
        for (size_t k = 0; k < c.outputs.size() && r.status == 0; ++k) {
            const InvarianceOutput& o = c.outputs[k];
            SCOPED_TRACE("output " + o.name);
            EXPECT_TRUE(sameText(ordinary[k], maskedText(o.kind, readBack(o.kind, dir + "/" + o.name, fasta))));
        }
    }

    // A file system of exactly the outputs' pages, a filler taking what the
    // case leaves free. Two pages short, not one: a compressed output whose
    // header holds the time may come out a few bytes shorter than the one
    // measured, and a page fewer.
    const long pages = outputPages(c, whole);
    ASSERT_GT(pages, 0);
    const std::string root = caseDir.file("small"), full = root + "/out";
    SmallFileSystem small(root, size_t(pages) * 4096);
    if (!small.mounted()) GTEST_SKIP() << "no small file system: " << small.reason();
    std::filesystem::create_directory(full);
    const std::pair<const InvarianceLayout*, long> fills[] = {{&held, std::max(pages - 2, 0L)}, {&beside, 0}};
    for (const auto& [layout, freePages] : fills) {
        SCOPED_TRACE(std::string("outputs on a file system with ") + std::to_string(freePages) + " of the " +
                     std::to_string(pages) + " pages they take, layout " + layout->label);
        writeFile(root + "/filler", std::string(size_t(pages - freePages) * 4096, 'f'));
        ASSERT_LT(freeBytes(root), pages * 4096) << "the outputs would fit";
        TempDir parts;
        writeCaseFiles(c, full, caseDir.path());
        const CommandResult r = runToFiles(layoutCommand(c, *layout, full, caseDir.path(), parts.path()));
        EXPECT_NE(r.status, 0) << "a run whose outputs cannot fit ended well:\n" << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << "no reason given:\n" << r.err;
        expectWholeOrNothing(c, r, full, parts.path());
        for (const std::string& name : directoryEntries(full)) std::filesystem::remove(full + "/" + name);
        std::filesystem::remove(root + "/filler");
    }
}

// The files the words of `c`'s segment name, each whole word and each piece
// of one between ',' and '=' that is a file (so those inside
// "recal=PATH,tranches_file=PATH" count too), followed by every index
// beside it that a reader may open. In the order first named.
inline std::vector<std::string> segmentInputs(const InvarianceCase& c, const std::string& dir,
                                              const std::string& caseDir) {
    std::vector<std::string> inputs;
    auto add = [&](const std::string& path) {
        if (std::find(inputs.begin(), inputs.end(), path) == inputs.end()) inputs.push_back(path);
    };
    for (const std::string& w : c.segment) {
        const std::string word = resolvePlaceholders(c, w, dir, caseDir);
        std::vector<std::string> pieces = {word};
        for (size_t at = 0, next; at <= word.size(); at = next + 1) {
            next = word.find_first_of(",=", at);
            if (next == std::string::npos) next = word.size();
            pieces.push_back(word.substr(at, next - at));
        }
        for (const std::string& piece : pieces) {
            if (piece.empty() || piece[0] != '/' || piece.rfind(dir + "/", 0) == 0 ||
                !std::filesystem::is_regular_file(piece))
                continue;
            add(piece);
            for (const char* suffix : {".tbi", ".idx", ".bai", ".crai", ".fai"})
                if (std::filesystem::is_regular_file(piece + suffix)) add(piece + suffix);
        }
    }
    return inputs;
}

// The collisions the run must refuse before it writes anything: runs in
// which one output, side output or output index of the case is a link to a
// copy of one file the segment reads (segmentInputs), pairing them in turn
// until every file read and every output has been planted once; each ends
// with status 1, a message naming the copy, the copy as it was and no other
// file made.
inline void expectInputsSpared(const InvarianceCase& c) {
    TempDir caseDir;
    const std::string probe = caseDir.file("probe");
    writeCaseFiles(c, probe, caseDir.path());
    const std::vector<std::string> inputs = segmentInputs(c, probe, caseDir.path());
    ASSERT_FALSE(inputs.empty()) << c.name << " reads no file through its segment";
    ASSERT_FALSE(c.outputs.empty());
    for (size_t k = 0; k < std::max(inputs.size(), c.outputs.size()); ++k) {
        const std::string& planted = inputs[k % inputs.size()];
        const std::string output = c.outputs[k % c.outputs.size()].name;
        SCOPED_TRACE(planted + " as " + output);
        // Every input is read from a copy, in a folder of its own so that
        // names stay as they are: an error would destroy a copy only.
        const std::string copies = caseDir.file("copies" + std::to_string(k));
        const std::string dir = caseDir.file("run" + std::to_string(k));
        std::filesystem::create_directory(copies);
        std::filesystem::create_directory(dir);
        writeCaseFiles(c, dir, caseDir.path());
        std::vector<std::pair<std::string, std::string>> moved;  // original, copy
        for (size_t i = 0; i < inputs.size(); ++i) {
            const std::string folder = copies + "/" + std::to_string(i);
            std::filesystem::create_directory(folder);
            const std::string copy = folder + "/" + std::filesystem::path(inputs[i]).filename().string();
            std::filesystem::copy_file(inputs[i], copy);
            moved.emplace_back(inputs[i], copy);
        }
        // An index moves with its file: the copy of x.vcf.gz.tbi lies beside
        // the copy of x.vcf.gz.
        for (auto& [original, copy] : moved)
            for (const auto& [file, fileCopy] : moved)
                if (original.size() > file.size() && original.compare(0, file.size(), file) == 0 &&
                    original.find('/', file.size()) == std::string::npos && original != file) {
                    const std::string beside = fileCopy + original.substr(file.size());
                    std::filesystem::copy_file(copy, beside);
                    copy = beside;
                }
        std::string plantedCopy;
        for (const auto& [original, copy] : moved)
            if (original == planted) plantedCopy = copy;
        const std::string before = readFile(plantedCopy);
        std::filesystem::create_symlink(plantedCopy, dir + "/" + output);

        std::vector<std::string> argv = layoutCommand(c, invarianceLayouts().front(), dir, caseDir.path(), dir);
        for (std::string& word : argv)
            for (const auto& [original, copy] : moved)
                for (size_t at = 0; (at = word.find(original, at)) != std::string::npos; at += copy.size()) {
                    // The longest name first: x.vcf.gz must not take the start of
                    // x.vcf.gz.tbi.
                    const size_t end = at + original.size();
                    if (end < word.size() && word[end] != ',' && word[end] != '=') {
                        at += 1;
                        continue;
                    }
                    word.replace(at, original.size(), copy);
                }
        CommandResult r = run(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(" is the input file " + plantedCopy + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(plantedCopy), before);
        EXPECT_EQ(directoryEntries(dir), std::set<std::string>{output});
    }
}

// The record a part made by partOfInput carries: a range of chr1 that
// leaves a gap in its cover, as one part of a run read alone does.
inline const std::string& probePartRecord() {
    static const std::string record = "regions=chr1:1-10;cover=chr1:1-20;options=--algo=Probe";
    return record;
}

// Makes `copy` a part of a --shard run holding what the input `path` holds,
// and says what kind of file it is: a VCF (score files among them) with the
// header line "##ZelkorinPartial=", its index made anew beside it; a text
// file with the line "#ZelkorinPartial: " after its lines; each compressed
// again when the input is. Nothing is made of other kinds (references,
// reads, binary files, models). `copy` ends as `path` does.
enum class MadePart { None, Vcf, Text };
inline MadePart partOfInput(const std::string& path, const std::string& copy) {
    const std::string bytes = readFile(path);
    const bool gz = bytes.size() > 2 && uint8_t(bytes[0]) == 0x1f && uint8_t(bytes[1]) == 0x8b;
    std::string text = gz ? runOk({"bgzip", "-dc", path}) : bytes;
    MadePart kind = MadePart::Text;
    if (text.rfind("##fileformat=VCF", 0) == 0) {
        kind = MadePart::Vcf;
        text.insert(text.find('\n') + 1, "##ZelkorinPartial=" + probePartRecord() + "\n");
    } else {
        const std::string head = text.substr(0, 4096);
        if (text.empty() || head[0] == '>' || head[0] == '@' || head.find('\0') != std::string::npos ||
            text.rfind("BAM\1", 0) == 0 || text.rfind("CRAM", 0) == 0 || text.rfind("\x89HDF", 0) == 0 ||
            text.rfind("{", 0) == 0)
            return MadePart::None;
        if (text.back() != '\n') text += '\n';
        text += "#ZelkorinPartial: " + probePartRecord() + "\n";
    }
    if (gz) {
        writeFile(copy + ".plain", text);
        const CommandResult z = run({"/bin/sh", "-c", "bgzip -c \"$1\" > \"$2\"", "sh", copy + ".plain", copy});
        EXPECT_EQ(z.status, 0) << z.err;
        std::filesystem::remove(copy + ".plain");
    } else {
        writeFile(copy, text);
    }
    if (kind == MadePart::Vcf && (std::filesystem::is_regular_file(path + ".tbi") || gz))
        runOk({"tabix", "-f", "-p", "vcf", copy});
    return kind;
}

// Each file the segment of `c` reads (segmentInputs) that a --shard run may
// have written a part of, given as such a part (partOfInput) in a run of
// `c` of its own: the run is refused, a non-zero exit, naming the part and
// saying that it is one ("is a part of a --shard run", or the refusal of a
// reader that takes parts only as the whole of their run, which names the
// part or the first gap the set leaves). `textReaders`
// lists the text inputs (by file name) whose readers read a kind of file
// that no --shard run writes, which are not given as parts.
inline void expectPartsRefusedAsInputs(const InvarianceCase& c, const std::set<std::string>& textReaders,
                                       std::set<std::string>& textReadersSeen) {
    TempDir caseDir;
    const std::string probe = caseDir.file("probe");
    writeCaseFiles(c, probe, caseDir.path());
    const std::vector<std::string> inputs = segmentInputs(c, probe, caseDir.path());
    int refused = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
        const std::string& input = inputs[k];
        const std::string name = std::filesystem::path(input).filename().string();
        if (textReaders.count(name)) {
            textReadersSeen.insert(name);
            continue;
        }
        const std::string folder = caseDir.file("part" + std::to_string(k));
        std::filesystem::create_directory(folder);
        const std::string part = folder + "/" + name;
        const MadePart kind = partOfInput(input, part);
        if (kind == MadePart::None) continue;
        SCOPED_TRACE(input + " given as a part");
        const std::string dir = caseDir.file("run" + std::to_string(k));
        std::filesystem::create_directory(dir);
        writeCaseFiles(c, dir, caseDir.path());
        std::vector<std::string> argv = layoutCommand(c, invarianceLayouts().front(), dir, caseDir.path(), dir);
        for (std::string& word : argv)
            for (size_t at = 0; (at = word.find(input, at)) != std::string::npos;) {
                const size_t end = at + input.size();
                // Only the whole name: x.vcf.gz is not the start of x.vcf.gz.tbi.
                if (end < word.size() && word[end] != ',' && word[end] != '=') {
                    at += 1;
                    continue;
                }
                word.replace(at, input.size(), part);
                at += part.size();
            }
        const CommandResult r = run(argv);
        EXPECT_NE(r.status, 0) << r.err;
        const bool named = r.err.find(part + " is a part of a --shard run") != std::string::npos ||
                           r.err.find("partial file " + part) != std::string::npos ||
                           r.err.find("the partial files leave a gap in their run's cover") != std::string::npos;
        EXPECT_TRUE(named) << r.err;
        EXPECT_TRUE(directoryEntries(dir).empty()) << r.err;
        ++refused;
    }
    if (refused == 0) GTEST_SKIP() << c.name << " reads no file that a --shard run writes";
}

}  // namespace olvex::test
