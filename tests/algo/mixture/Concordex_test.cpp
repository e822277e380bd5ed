// Concordex: its command line and tracks, the site summaries, and the pairs
// it dispatches to the evaluators through the real traversal, recorded by an
// evaluator in all eight slots: each stratum combination, for any thread
// count, shard and window size, held against bcftools isec.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/mixture/Concordex.h"
#include "base/ErrorMessage.h"
#include "main/RunOptions.h"
#include "readdata/FastaReference.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace Concordex_test {

using namespace olvex::test;

namespace {

const std::vector<std::pair<std::string, uint32_t>> kSmallContigs = {{"chr1", 2000}, {"chr2", 1000}};

std::string vcfHeader(const std::vector<std::pair<std::string, uint32_t>>& contigs) {
    std::string h = "##fileformat=VCFv4.2\n";
    for (const auto& [name, length] : contigs)
        h += "##contig=<ID=" + name + ",length=" + std::to_string(length) + ">\n";
    return h + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
}

// Writes NAME.vcf.gz and its tabix index; the compressed file's path.
std::string writeVcf(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name + ".vcf");
    writeFile(path, text);
    runOk({"bgzip", "-f", path});
    runOk({"tabix", "-f", "-p", "vcf", path + ".gz"});
    return path + ".gz";
}

// One record line of the small fixture: POS (1-based), ID, REF, ALT.
std::string rec(const std::string& contig, int pos, const std::string& id, const std::string& ref,
                const std::string& alt) {
    return contig + "\t" + std::to_string(pos) + "\t" + id + "\t" + ref + "\t" + alt + "\t50\tPASS\t.\n";
}

// "e:ID c:ID" of a pair ("-" for an empty half), " =" when the two records
// are an exact match.
std::string describe(const SitePair& pair) {
    auto id = [](const SiteSummary& s) {
        return s.record ? std::string(s.record->column(VCFCache::Event::ID)) : std::string("-");
    };
    std::string line = "e:" + id(pair.eval) + " c:" + id(pair.comp);
    if (pair.eval.record && pair.comp.record && siteMatchKind(pair.eval, pair.comp) == 2) line += " =";
    return line;
}

class Recording : public Concordex::Evaluation {
public:
    std::vector<std::string> lines;
};

// Records every pair it is handed, in order.
class Recorder : public Concordex::Evaluator {
public:
    const char* name() const override { return "Recorder"; }
    const char* description() const override { return "every dispatched pair"; }
    void update(std::unique_ptr<Concordex::Evaluation>& slot, const SitePair& pair) const override {
        if (!slot) slot = std::make_unique<Recording>();
        static_cast<Recording&>(*slot).lines.push_back(describe(pair));
    }
    void merge(std::unique_ptr<Concordex::Evaluation>& into,
               std::unique_ptr<Concordex::Evaluation>& from) const override {
        auto& a = static_cast<Recording&>(*into).lines;
        auto& b = static_cast<Recording&>(*from).lines;
        a.insert(a.end(), b.begin(), b.end());
    }
};

class RecordingConcordex : public Concordex {
public:
    using Concordex::Concordex;

protected:
    std::vector<std::unique_ptr<Evaluator>> makeEvaluators() override {
        std::vector<std::unique_ptr<Evaluator>> out;
        for (int k = 0; k < kEvaluatorCount; ++k) out.push_back(std::make_unique<Recorder>());
        return out;
    }
};

std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    return argv;
}

// The what() of constructing Concordex from `segment` ("" when it
// succeeds); standard error is swallowed.
std::string constructionFailure(FastaReference* reference, std::vector<std::string> segment) {
    AlgoContext ctx;
    ctx.reference = reference;
    segment.insert(segment.begin(), "Concordex");
    std::vector<char*> argv = argvOf(segment);
    testing::internal::CaptureStderr();
    std::string failure = failureOf([&] { Concordex algo(&ctx, int(argv.size()), argv.data()); });
    testing::internal::GetCapturedStderr();
    return failure == "(no failure)" ? "" : failure;
}

struct Layout {
    const char* label;
    int threads;
    uint32_t shard, window;
};

struct Dispatch {
    // "COMP/EVAL/none/NOVELTY e:ID c:ID" per recorded pair, combinations in
    // slot order, pairs in dispatch order.
    std::vector<std::string> lines;
    uint64_t positions = 0;
    size_t slotCount = 0;
};

// Runs Concordex with recording evaluators over the reference in `layout`.
// `hide` is taken out of the strata names (a directory prefix).
Dispatch recordDispatch(const std::string& referencePath, std::vector<std::string> segment, const Layout& layout,
                        const std::string& hide) {
    FastaReference reference;
    reference.open(referencePath.c_str());
    AlgoContext ctx;
    ctx.reference = &reference;
    segment.insert(segment.begin(), "Concordex");
    std::vector<char*> argv = argvOf(segment);
    RecordingConcordex algo(&ctx, int(argv.size()), argv.data());
    algo.open();
    RunOptions options;
    options.threadCount = layout.threads;
    options.shardSize = layout.shard;
    options.windowSize = layout.window;
    traverseReference(referencePath, options, ctx, {&algo});
    algo.close();

    Dispatch out;
    out.positions = algo.accumulated().positions;
    out.slotCount = algo.slotCount();
    const auto& names = algo.strataNames();
    const auto& slots = algo.accumulated().slots;
    EXPECT_EQ(slots.size(), algo.slotCount());
    for (size_t slot = 0; slot < slots.size(); slot += Concordex::kEvaluatorCount) {
        const auto* first = static_cast<const Recording*>(slots[slot].get());
        // Every evaluator sees the same pairs.
        for (int e = 1; e < Concordex::kEvaluatorCount; ++e) {
            const auto* other = static_cast<const Recording*>(slots[slot + size_t(e)].get());
            EXPECT_EQ(!first, !other) << "slot " << slot + size_t(e);
            if (first && other) {
                EXPECT_EQ(first->lines, other->lines) << "slot " << slot + size_t(e);
            }
        }
        if (!first) continue;
        // Mixed radix, the last stratifier fastest.
        size_t combination = slot / Concordex::kEvaluatorCount;
        std::vector<std::string> strata(names.size());
        for (size_t s = names.size(); s-- > 0;) {
            strata[s] = names[s][combination % names[s].size()];
            combination /= names[s].size();
            if (!hide.empty() && strata[s].rfind(hide, 0) == 0) strata[s] = strata[s].substr(hide.size());
        }
        std::string prefix = strata[0] + "/" + strata[1] + "/" + strata[2] + "/" + strata[3] + " ";
        for (const std::string& line : first->lines) out.lines.push_back(prefix + line);
    }
    return out;
}

// ---- command line ----

struct SmallFiles {
    TempDir dir;
    std::string ref = dir.file("ref.fa");
    std::string good, missingContig, otherLength;

    SmallFiles() {
        writeNReference(ref, kSmallContigs);
        good = writeVcf(dir, "good", vcfHeader(kSmallContigs) + rec("chr1", 10, "g1", "A", "G"));
        missingContig = writeVcf(dir, "missing",
                                 vcfHeader({{"chr1", 2000}, {"chr2", 1000}, {"chrX", 500}}) +
                                     rec("chr1", 10, "m1", "A", "G") + rec("chrX", 10, "m2", "A", "G"));
        otherLength =
            writeVcf(dir, "length", vcfHeader({{"chr1", 2001}, {"chr2", 1000}}) + rec("chr1", 10, "l1", "A", "G"));
    }
};

SmallFiles& smallFiles() {
    static SmallFiles* files = new SmallFiles;
    return *files;
}

std::string incompatible(const std::string& path) {
    return "Concordex: Contigs in vcf " + path + " are not compatible with reference";
}

TEST(ConcordexCommandLine, ConstructionChecksAndTheirTexts) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    SmallFiles& f = smallFiles();
    FastaReference reference;
    reference.open(f.ref.c_str());
    const std::string good = f.good, missing = f.missingContig, length = f.otherLength;
    struct Case {
        const char* label;
        bool withReference;
        std::vector<std::string> segment;
        std::string message;  // "" for a construction that succeeds
    };
    const Case cases[] = {
        {"unknown option", true, {"--eval", good, "--bogus", "out"}, "Concordex: unknown option"},
        {"option without its value", true, {"out", "--eval"}, "Concordex: unknown option"},
        {"no output", true, {"--eval", good}, "Concordex: missing output file"},
        {"two outputs", true, {"--eval", good, "a", "b"}, "Concordex: extra argument after output"},
        {"no reference", false, {"--eval", good, "out"}, errorMessage("%s: Missing reference", "Concordex")},
        {"no eval track", true, {"--comp", good, "--dbsnp", good, "out"}, "Concordex: no evaluation track"},
        {"eval track", true, {"--eval", good, "out"}, ""},
        // A contig the reference lacks: an error for the compared call sets
        // only.
        {"unknown contig, comp", true, {"--comp", missing, "--eval", good, "out"}, incompatible(missing)},
        {"unknown contig, eval", true, {"--eval", missing, "out"}, incompatible(missing)},
        {"unknown contig, dbsnp", true, {"--dbsnp", missing, "--eval", good, "out"}, ""},
        {"unknown contig, known", true, {"--known", missing, "--eval", good, "out"}, ""},
        // Another length: an error for every track.
        {"other length, comp", true, {"--eval", good, "--comp", length, "out"}, incompatible(length)},
        {"other length, eval", true, {"--eval", length, "out"}, incompatible(length)},
        {"other length, dbsnp", true, {"--dbsnp", length, "--eval", good, "out"}, incompatible(length)},
        {"other length, known", true, {"-k", length, "--eval", good, "out"}, incompatible(length)},
        // The report must not replace a file it reads.
        {"output is an eval file",
         true,
         {"--eval", good, good},
         "Concordex: output file " + good + " is the input file " + good},
        {"output is a known file's index",
         true,
         {"--known", missing, "--eval", good, missing + ".tbi"},
         "Concordex: output file " + missing + ".tbi is the input file " + missing + ".tbi"},
        // The first failing option ends the parse.
        {"first failure wins", true, {"-d", length, "--comp", missing, "--eval", good, "out"}, incompatible(length)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(constructionFailure(c.withReference ? &reference : nullptr, c.segment), c.message);
    }
    // A --known value is opened as a VCF: one that does not open fails.
    const std::string absent = f.dir.file("absent.vcf.gz");
    std::string failure = constructionFailure(&reference, {"--known", absent, "--eval", good, "out"});
    EXPECT_NE(failure.find(absent), std::string::npos) << failure;
}

// Help mode prints the usage and the options and opens nothing.
TEST(ConcordexCommandLine, HelpListsTheOptions) {
    AlgoContext ctx;
    ctx.mode = HELP_MODE;
    std::vector<std::string> words = {"Concordex"};
    std::vector<char*> argv = argvOf(words);
    testing::internal::CaptureStderr();
    Concordex algo(&ctx, 1, argv.data());
    algo.open();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Usage for Concordex:\n"
              "  olvex -r reference.fasta [olvex_options] \\\n"
              "         --algo Concordex [algo_options] --eval eval.vcf report.txt\n\n"
              "Options for Concordex:\n"
              "  -d, --dbsnp           dbSNP file\n"
              "  -k, --known           Known variants file\n"
              "      --comp            Comparison file\n"
              "      --eval            Evaluation file (required)\n"
              "      --name            Track name for the next comp or eval file\n");
    EXPECT_EQ(algo.modeMask, modeBit(TRAVERSAL_MODE) | modeBit(HELP_MODE));
    EXPECT_EQ(algo.slotCount(), 0u);
}

// Tracks by kind and name: "name=path" in index order, and the known comp
// indices.
TEST(ConcordexCommandLine, TrackNamesAndKnownTracks) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    SmallFiles& f = smallFiles();
    FastaReference reference;
    reference.open(f.ref.c_str());
    // Files of the same content under other names.
    TempDir dir;
    std::map<std::string, std::string> path;
    for (const char* n : {"a", "b", "k", "x", "y"})
        path[n] = writeVcf(dir, n, vcfHeader(kSmallContigs) + rec("chr1", 10, n, "A", "G"));
    auto P = [&](const char* n) { return path[n]; };
    struct Case {
        const char* label;
        std::vector<std::string> segment;
        std::vector<std::string> comps, evals;
        std::set<int> known;
    };
    const Case cases[] = {
        {"defaults", {"--comp", P("a"), "--eval", P("b"), "out"}, {"comp=a"}, {"eval=b"}, {}},
        {"a name holds for comp and eval",
         {"--name", "truth", "--comp", P("a"), "--eval", P("b"), "out"},
         {"truth=a"},
         {"truth=b"},
         {}},
        {"the second file of a name replaces the first",
         {"--name", "t", "--comp", P("a"), "--comp", P("b"), "--eval", P("x"), "out"},
         {"t=b"},
         {"t=x"},
         {}},
        {"dbsnp is the comp track named dbsnp",
         {"--eval", P("a"), "--dbsnp", P("x"), "--name", "dbsnp", "--comp", P("y"), "out"},
         {"dbsnp=y"},
         {"eval=a"},
         {}},
        {"name order, not command-line order",
         {"--name", "zeta", "--eval", P("a"), "--name", "alpha", "--eval", P("b"), "--dbsnp", P("x"), "--name", "comp",
          "--comp", P("y"), "out"},
         {"comp=y", "dbsnp=x"},
         {"alpha=b", "zeta=a"},
         {}},
        {"known names the comp track named by its path",
         {"--name", P("k"), "--comp", P("k"), "--known", P("k"), "--name", "+first", "--comp", P("a"), "--eval", P("b"),
          "out"},
         {"+first=a", "k=k"},
         {"+first=b"},
         {1}},
        {"known compares names, not paths",
         {"--comp", P("k"), "--known", P("k"), "--eval", P("b"), "out"},
         {"comp=k"},
         {"eval=b"},
         {}},
        {"known naming no comp track", {"--known", P("x"), "--eval", P("b"), "out"}, {}, {"eval=b"}, {}},
    };
    auto show = [&](const std::vector<std::string>& names, const std::vector<std::string>& paths) {
        std::vector<std::string> out;
        for (size_t i = 0; i < names.size(); ++i) {
            std::string n = names[i] == path["k"] ? "k" : names[i];
            std::string p = paths[i];
            for (const auto& [key, value] : path)
                if (value == p) p = key;
            out.push_back(n + "=" + p);
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AlgoContext ctx;
        ctx.reference = &reference;
        std::vector<std::string> words = c.segment;
        words.insert(words.begin(), "Concordex");
        std::vector<char*> argv = argvOf(words);
        testing::internal::CaptureStderr();
        Concordex algo(&ctx, int(argv.size()), argv.data());
        // Nothing is said about a --known value that names no track.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(show(algo.compNames(), algo.compPaths()), c.comps);
        EXPECT_EQ(show(algo.evalNames(), algo.evalPaths()), c.evals);
        EXPECT_EQ(algo.knownComps(), c.known);
        EXPECT_EQ(algo.outputPath(), "out");
    }
}

// ---- site summaries ----

TEST(ConcordexSiteSummary, MaskCountAndFirstAllele) {
    struct Case {
        const char* ref;
        const char* alt;
        int mask, altCount;
        std::string firstAlt;  // bytes as stored: a symbolic allele is its one-byte code
    };
    const Case cases[] = {
        {"A", ".", 0, 0, "."},
        {"A", ".,G", 1, 1, "."},
        {"A", "G", 1, 1, "G"},
        {"A", "A", 0, 1, "A"},
        {"A", "A,.", 0, 1, "A"},
        {"AC", "GT", 4, 1, "GT"},
        {"AC", "AC,GT", 4, 2, "AC"},
        {"A", "AT", 2, 1, "AT"},
        {"AT", "A", 2, 1, "A"},
        {"A", "G,AT", 3, 2, "G"},
        {"AC", "GT,A", 6, 2, "GT"},
        {"A", "<NON_REF>", 8, 1, std::string(1, '\x0e')},
        {"A", "G,<*:DEL>", 9, 2, "G"},
        // A symbolic allele the table lacks is code 0.
        {"A", "<DEL>", 8, 1, std::string(1, '\0')},
        // Symbolic and as long as REF.
        {"ACGTA", "<DUP>", 8, 1, std::string(1, '\0')},
        // Two characters are no symbolic allele.
        {"A", "<>", 2, 1, "<>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + " " + c.alt);
        SiteSummary s = SiteSummary::ofAlleles(c.ref, c.alt);
        EXPECT_EQ(s.mask, c.mask);
        EXPECT_EQ(s.altCount, c.altCount);
        EXPECT_EQ(std::string(s.alt, size_t(s.altLength)), c.firstAlt);
        EXPECT_EQ(std::string(s.ref, size_t(s.refLength)), c.ref);
        EXPECT_EQ(s.track, -1);
        EXPECT_EQ(s.record, nullptr);
    }
}

// ---- pairing and strata ----

TEST(ConcordexDispatch, PairsAndStrataAtOneStart) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    struct Case {
        const char* label;
        std::map<std::string, std::string> files;  // name -> records
        std::vector<std::string> segment;          // "{name}" is that file's path
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"another allele type at one start pairs nothing",
         {{"e", rec("chr1", 101, "e1", "A", "G")}, {"c", rec("chr1", 101, "c1", "A", "AT")}},
         {"--eval", "{e}", "--comp", "{c}"},
         {"comp/eval/none/all e:e1 c:-", "comp/eval/none/all e:- c:c1", "comp/eval/none/novel e:e1 c:-",
          "comp/eval/none/novel e:- c:c1"}},
        {"a match in comp track 0 and none in track 1",
         {{"e", rec("chr1", 101, "e1", "A", "G")},
          {"a", rec("chr1", 101, "a1", "A", "G")},
          {"b", rec("chr1", 101, "b1", "A", "AT")}},
         {"--eval", "{e}", "--name", "{a}", "--comp", "{a}", "--known", "{a}", "--name", "b", "--comp", "{b}"},
         {"a.vcf.gz/eval/none/all e:e1 c:a1 =", "a.vcf.gz/eval/none/known e:e1 c:a1 =", "b/eval/none/all e:e1 c:-",
          "b/eval/none/all e:- c:b1", "b/eval/none/novel e:e1 c:-", "b/eval/none/novel e:- c:b1"}},
        {"ALT . matches any comp record at its start",
         {{"e", rec("chr1", 101, "e1", "A", ".")}, {"c", rec("chr1", 101, "c1", "A", "G")}},
         {"--eval", "{e}", "--comp", "{c}"},
         {"comp/eval/none/all e:e1 c:c1", "comp/eval/none/novel e:e1 c:c1"}},
        {"two eval tracks and one comp record",
         {{"x", rec("chr1", 101, "x1", "A", "G")},
          {"y", rec("chr1", 201, "y1", "A", "G")},
          {"c", rec("chr1", 101, "c1", "A", "G")}},
         {"--comp", "{c}", "--name", "x", "--eval", "{x}", "--name", "y", "--eval", "{y}"},
         {"comp/x/none/all e:x1 c:c1 =", "comp/x/none/novel e:x1 c:c1 =", "comp/y/none/all e:- c:c1",
          "comp/y/none/all e:y1 c:-", "comp/y/none/novel e:- c:c1", "comp/y/none/novel e:y1 c:-"}},
        {"one deletion written at two positions",
         {{"e", rec("chr1", 100, "e1", "CA", "C")}, {"c", rec("chr1", 101, "c1", "AA", "A")}},
         {"--eval", "{e}", "--comp", "{c}"},
         {"comp/eval/none/all e:e1 c:-", "comp/eval/none/all e:- c:c1", "comp/eval/none/novel e:e1 c:-",
          "comp/eval/none/novel e:- c:c1"}},
        {"the first exact match wins over earlier matches, else the first match",
         {{"e", rec("chr1", 101, "e1", "A", "G") + rec("chr1", 201, "e2", "A", "G")},
          {"c", rec("chr1", 101, "c1", "A", ".") + rec("chr1", 101, "c2", "A", "T") + rec("chr1", 101, "c3", "A", "G") +
                    rec("chr1", 101, "c4", "A", "G") + rec("chr1", 101, "c5", "A", "AT") +
                    rec("chr1", 201, "c6", "A", ".") + rec("chr1", 201, "c7", "A", "T")}},
         {"--eval", "{e}", "--comp", "{c}"},
         {"comp/eval/none/all e:e1 c:c3 =", "comp/eval/none/all e:- c:c5", "comp/eval/none/all e:e2 c:c6",
          "comp/eval/none/novel e:e1 c:c3 =", "comp/eval/none/novel e:- c:c5", "comp/eval/none/novel e:e2 c:c6"}},
        {"comp-only and unpaired pairs are novel in a known track",
         {{"e", rec("chr1", 101, "e1", "A", "G")}, {"c", rec("chr1", 301, "c1", "A", "G")}},
         {"--eval", "{e}", "--name", "{c}", "--comp", "{c}", "--known", "{c}"},
         {"c.vcf.gz/eval/none/all e:e1 c:-", "c.vcf.gz/eval/none/all e:- c:c1", "c.vcf.gz/eval/none/novel e:e1 c:-",
          "c.vcf.gz/eval/none/novel e:- c:c1"}},
        {"records of other contigs pair by contig",
         {{"e", rec("chr1", 101, "e1", "A", "G") + rec("chr2", 101, "e2", "A", "G")},
          {"c", rec("chr2", 101, "c2", "A", "G")}},
         {"--eval", "{e}", "--comp", "{c}"},
         {"comp/eval/none/all e:e1 c:-", "comp/eval/none/all e:e2 c:c2 =", "comp/eval/none/novel e:e1 c:-",
          "comp/eval/none/novel e:e2 c:c2 ="}},
        {"no comp track, no dispatch", {{"e", rec("chr1", 101, "e1", "A", "G")}}, {"--eval", "{e}"}, {}},
    };
    const Layout layout = {"one thread", 1, 1000000, 1000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string ref = dir.file("ref.fa");
        writeNReference(ref, kSmallContigs);
        std::vector<std::string> segment;
        for (std::string w : c.segment) {
            for (const auto& [name, records] : c.files) {
                const std::string key = "{" + name + "}";
                if (w == key) w = dir.file(name + ".vcf.gz");
            }
            segment.push_back(w);
        }
        for (const auto& [name, records] : c.files) writeVcf(dir, name, vcfHeader(kSmallContigs) + records);
        segment.push_back(dir.file("report.txt"));
        Dispatch d = recordDispatch(ref, segment, layout, dir.path() + "/");
        EXPECT_EQ(d.lines, c.expected);
        EXPECT_EQ(d.positions, 3000u);
        if (c.expected.empty()) {
            EXPECT_EQ(d.slotCount, 0u);
        }
    }
}

// ---- the whole traversal ----

const std::vector<std::pair<std::string, uint32_t>> kContigs = {{"chr1", 60000}, {"chr2", 40000}};

// Random tracks over two contigs: records at shared and own positions,
// deletions across window edges, several records at one start, ALT "."
// and multi-allelic records.
struct RandomTracks {
    TempDir dir;
    std::string ref = dir.file("ref.fa");
    std::vector<std::string> segment;

    RandomTracks() {
        writeNReference(ref, kContigs);
        std::mt19937 rng(20261214);
        auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
        auto pick = [&](int n) { return int(rng() % unsigned(n)); };
        const std::string bases = "ACGT";
        auto alleles = [&](std::string& ref, std::string& alt) {
            ref = std::string(1, bases[size_t(pick(4))]);
            const std::string other(1, bases[(bases.find(ref[0]) + 1 + size_t(pick(3))) % 4]);
            switch (pick(6)) {
                case 0:
                case 1:
                    alt = other;
                    break;
                case 2:  // a deletion of up to 30 bases
                    alt = ref;
                    for (int k = 0, n = 1 + pick(30); k < n; ++k) ref += bases[size_t(pick(4))];
                    break;
                case 3:
                    alt = ref + "AC";
                    break;
                case 4:
                    alt = chance(0.5) ? "." : other + "," + ref + "T";
                    break;
                default:
                    ref += "C";
                    alt = other + "G";
                    break;
            }
        };
        std::map<std::string, std::string> text;
        const std::vector<std::string> names = {"e1", "e2", "dbsnp", "truth"};
        for (const std::string& n : names) text[n] = vcfHeader(kContigs);
        int id = 0;
        for (const auto& [contig, length] : kContigs) {
            for (uint32_t pos = 1 + uint32_t(pick(30)); pos + 40 < length; pos += 3 + uint32_t(pick(60))) {
                // Some starts just before a multiple of 1000 so that records
                // cross window and shard edges.
                if (chance(0.05)) pos = pos / 1000 * 1000 + 995 + uint32_t(pick(4));
                if (pos + 40 >= length) break;
                std::string ref, alt;
                alleles(ref, alt);
                for (const std::string& n : names) {
                    if (!chance(n[0] == 'e' ? 0.5 : 0.4)) continue;
                    // The same alleles most of the time, or other ones.
                    for (int k = 0, copies = chance(0.1) ? 2 : 1; k < copies; ++k) {
                        std::string r = ref, a = alt;
                        if (chance(0.3)) alleles(r, a);
                        text[n] += contig + "\t" + std::to_string(pos + 1) + "\tr" + std::to_string(++id) + "\t" + r +
                                   "\t" + a + "\t50\tPASS\t.\n";
                    }
                }
            }
        }
        std::map<std::string, std::string> path;
        for (const std::string& n : names) path[n] = writeVcf(dir, n, text[n]);
        // The truth track is named by its path, so that --known can mark it.
        segment = {"--dbsnp",
                   path["dbsnp"],
                   "--name",
                   path["truth"],
                   "--comp",
                   path["truth"],
                   "--known",
                   path["truth"],
                   "--name",
                   "e1",
                   "--eval",
                   path["e1"],
                   "--name",
                   "e2",
                   "--eval",
                   path["e2"],
                   dir.file("report.txt")};
    }
};

// The recorded dispatch, slot by slot and in order within a slot, does not
// depend on the thread count, the shard size or the window size: a record
// that starts before a window is paired and counted once.
TEST(ConcordexDispatch, SameDispatchForAnyThreadsShardsAndWindows) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    RandomTracks tracks;
    const Layout layouts[] = {
        {"one thread, 1 Mb shards", 1, 1000000, 1000},
        {"eight threads, 10 kb shards", 8, 10000, 1000},
        {"eight threads, 100 kb shards", 8, 100000, 1000},
        {"three threads, 457/61", 3, 457, 61},
    };
    Dispatch first;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.label);
        Dispatch d = recordDispatch(tracks.ref, tracks.segment, layout, "");
        EXPECT_EQ(d.positions, 100000u);
        if (&layout == &layouts[0]) {
            first = d;
            ASSERT_GT(first.lines.size(), 3000u);
            continue;
        }
        ASSERT_EQ(d.lines.size(), first.lines.size());
        for (size_t i = 0; i < d.lines.size(); ++i) ASSERT_EQ(d.lines[i], first.lines[i]) << "line " << i;
    }
}

// For biallelic call sets with one record per start, the eval records with
// an exact partner are the records bcftools finds in both files with
// identical alleles.
TEST(ConcordexDispatch, ExactPartnersAgreeWithBcftoolsIsec) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    const std::string ref = dir.file("ref.fa");
    writeNReference(ref, kContigs);
    std::mt19937 rng(7);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const std::string bases = "ACGT";
    auto alleles = [&](std::string& r, std::string& a) {
        r = std::string(1, bases[size_t(pick(4))]);
        const std::string other(1, bases[(bases.find(r[0]) + 1 + size_t(pick(3))) % 4]);
        const int kind = pick(4);
        a = kind < 2 ? other : kind == 2 ? r + "GT" : r;
        if (kind == 3)
            for (int k = 0, n = 1 + pick(12); k < n; ++k) r += bases[size_t(pick(4))];
    };
    std::string evalText = vcfHeader(kContigs), compText = vcfHeader(kContigs);
    int id = 0;
    for (const auto& [contig, length] : kContigs)
        for (uint32_t pos = 1 + uint32_t(pick(20)); pos + 20 < length; pos += 2 + uint32_t(pick(50))) {
            std::string r, a;
            alleles(r, a);
            const bool inEval = chance(0.7), inComp = chance(0.6);
            if (inEval)
                evalText += contig + "\t" + std::to_string(pos) + "\tr" + std::to_string(++id) + "\t" + r + "\t" + a +
                            "\t50\tPASS\t.\n";
            if (inComp) {
                if (chance(0.25)) alleles(r, a);
                compText += contig + "\t" + std::to_string(pos) + "\tr" + std::to_string(++id) + "\t" + r + "\t" + a +
                            "\t50\tPASS\t.\n";
            }
        }
    const std::string evalPath = writeVcf(dir, "eval", evalText), compPath = writeVcf(dir, "comp", compText);
    Dispatch d = recordDispatch(ref, {"--eval", evalPath, "--comp", compPath, dir.file("report.txt")},
                                {"three threads, 10 kb shards", 3, 10000, 1000}, "");
    size_t exact = 0;
    for (const std::string& line : d.lines)
        if (line.rfind("comp/eval/none/all e:r", 0) == 0 && line.size() > 2 &&
            line.compare(line.size() - 2, 2, " =") == 0)
            ++exact;
    size_t both = 0;
    for (const std::string& line : splitLines(runOk({"bcftools", "isec", "-c", "none", "-n=2", evalPath, compPath})))
        if (!line.empty()) ++both;
    EXPECT_GT(both, 500u);
    EXPECT_EQ(exact, both);
}

}  // namespace

}  // namespace Concordex_test
