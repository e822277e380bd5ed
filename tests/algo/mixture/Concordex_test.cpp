// Concordex: its command line and tracks, the site summaries, and the pairs
// it dispatches to the evaluators through the real traversal, recorded by an
// evaluator in all eight slots: each stratum combination, for any thread
// count, shard and window size, held against bcftools isec. Then the eight
// evaluators and the report: the counts of each kind of record, the tables'
// layout and row order, failures of the output, and the counts held against
// bcftools stats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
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

// The two lengths add up to 3000, the position count that every small dispatch case expects
// whatever its records are. The variant headers repeat these lengths, because a track whose contig
// length differs from the reference's is refused.
const std::vector<std::pair<std::string, uint32_t>> kSmallContigs = {{"chr1", 2000}, {"chr2", 1000}};

// The contig lines come out in the order given, and the column line stops at INFO, which makes the
// text a sites-only file. The text ends in a newline so that records can be appended directly;
// header() further down relies on that one last character when it takes it off to add sample
// columns.
std::string vcfHeader(const std::vector<std::pair<std::string, uint32_t>>& contigs) {
    std::string h = "##fileformat=VCFv4.2\n";
    for (const auto& [name, length] : contigs)
        h += "##contig=<ID=" + name + ",length=" + std::to_string(length) + ">\n";
    return h + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
}

// Writes NAME.vcf.gz and its tabix index; the compressed file's path.
std::string writeVcf(const TempDir& dir, const std::string& name, const std::string& text) {
    // The order of the two commands matters: bgzip replaces NAME.vcf by NAME.vcf.gz, and tabix
    // then indexes the compressed file. Tabix needs the records of a contig together and sorted by
    // position, so callers must build `text` that way. The -f flags let an earlier file or index
    // of the same name be overwritten.
    const std::string path = dir.file(name + ".vcf");
    writeFile(path, text);
    runOk({"bgzip", "-f", path});
    runOk({"tabix", "-f", "-p", "vcf", path + ".gz"});
    return path + ".gz";
}

// One record line of the small fixture: POS (1-based), ID, REF, ALT.
std::string rec(const std::string& contig, int pos, const std::string& id, const std::string& ref,
                const std::string& alt) {
    // QUAL, FILTER and INFO are fixed, so the small dispatch cases differ in position, ID and
    // alleles alone. The position is written as given, with no shift from 0-based to 1-based.
    return contig + "\t" + std::to_string(pos) + "\t" + id + "\t" + ref + "\t" + alt + "\t50\tPASS\t.\n";
}

// "e:ID c:ID" of a pair ("-" for an empty half), " =" when the two records
// are an exact match.
std::string describe(const SitePair& pair) {
    // A half of a pair is empty when its record pointer is null, so that pointer is tested before
    // the ID column is read.
    auto id = [](const SiteSummary& s) {
        return s.record ? std::string(s.record->column(VCFCache::Event::ID)) : std::string("-");
    };
    std::string line = "e:" + id(pair.eval) + " c:" + id(pair.comp);
    // The match kind is asked for only when both halves hold a record. A kind of 2 is an exact
    // match; a pair joined by a looser rule, such as ALT "." against A>G, prints both IDs without
    // the " =" mark.
    if (pair.eval.record && pair.comp.record && siteMatchKind(pair.eval, pair.comp) == 2) line += " =";
    return line;
}

// The state one evaluator keeps in one slot. It holds text and no pointers into records, so it can
// be read after the traversal has finished.
class Recording : public Concordex::Evaluation {
public:
    std::vector<std::string> lines;
};

// Records every pair it is handed, in order.
class Recorder : public Concordex::Evaluator {
public:
    const char* name() const override { return "Recorder"; }
    const char* description() const override { return "every dispatched pair"; }
    // The evaluator itself is const and holds nothing; what it learns lives in `slot`. The slot is
    // filled at the first pair, so a null slot means that no pair reached that stratum
    // combination, and dispatchOf uses exactly this to skip combinations.
    void update(std::unique_ptr<Concordex::Evaluation>& slot, const SitePair& pair) const override {
        if (!slot) slot = std::make_unique<Recording>();
        static_cast<Recording&>(*slot).lines.push_back(describe(pair));
    }
    // Appends the lines of `from` behind those of `into` and dereferences both, so neither may be
    // null. The joined list is in dispatch order only if `from` covers the later part of the
    // reference; a merge in another order shows up as a difference between layouts in the tests
    // that compare them.
    void merge(std::unique_ptr<Concordex::Evaluation>& into,
               std::unique_ptr<Concordex::Evaluation>& from) const override {
        auto& a = static_cast<Recording&>(*into).lines;
        auto& b = static_cast<Recording&>(*from).lines;
        a.insert(a.end(), b.begin(), b.end());
    }
    const std::vector<Concordex::Column>& columns() const override {
        // A function-local static gives every Recorder the same list, and the returned reference
        // stays valid after the evaluator is gone. The null is the column's description, which the
        // real evaluators leave null as well.
        static const std::vector<Concordex::Column> columns = {{"pairs", "%d", nullptr}};
        return columns;
    }
    void printRow(FILE* out, const Concordex::Evaluation& counters, int) const override {
        fprintf(out, "\t%zu", static_cast<const Recording&>(counters).lines.size());
    }
};

// Replaces the evaluators through the virtual factory. The override takes effect only when the
// base calls it after construction, because a virtual call made in the base constructor would
// still reach the base's own version.
class RecordingConcordex : public Concordex {
public:
    using Concordex::Concordex;

protected:
    std::vector<std::unique_ptr<Evaluator>> makeEvaluators() override {
        std::vector<std::unique_ptr<Evaluator>> out;
        // Every one of the kEvaluatorCount places gets a Recorder, which is what allows dispatchOf
        // to cast any filled slot to Recording without checking its type.
        for (int k = 0; k < kEvaluatorCount; ++k) out.push_back(std::make_unique<Recorder>());
        return out;
    }
};

// The pointers lead into the strings of `words`, so the vector must outlive the result and must
// not be changed afterwards: inserting a word could move the strings. No null pointer closes the
// list, and callers therefore pass its size as the argument count.
std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    return argv;
}

// The what() of constructing Concordex from `segment` ("" when it
// succeeds); standard error is swallowed.
std::string constructionFailure(FastaReference* reference, std::vector<std::string> segment) {
    // The tool's name goes in as word 0, where a program name would stand, and it is inserted
    // before argvOf takes its pointers. A null `reference` is passed on as it is, which is how the
    // missing-reference case is made.
    AlgoContext ctx;
    ctx.reference = reference;
    segment.insert(segment.begin(), "Concordex");
    std::vector<char*> argv = argvOf(segment);
    // The construction runs inside failureOf, which turns an exception into text, so the capture
    // is ended on success and on failure alike. A capture left open would disturb the next one.
    testing::internal::CaptureStderr();
    std::string failure = failureOf([&] { Concordex algo(&ctx, int(argv.size()), argv.data()); });
    testing::internal::GetCapturedStderr();
    return failure == "(no failure)" ? "" : failure;
}

// One way of cutting up the same work. Shard and window are counted in reference bases, and the
// label serves only to name the layout in a failure message.
struct Layout {
    const char* label;
    int threads;
    uint32_t shard, window;
};

// The recording evaluators' result in plain strings and numbers, so it can outlive the algo it was
// taken from and be compared between runs.
struct Dispatch {
    // "COMP/EVAL/none/NOVELTY e:ID c:ID" per recorded pair, combinations in
    // slot order, pairs in dispatch order.
    std::vector<std::string> lines;
    // Counts the reference positions traversed, with or without a record: 3000 for the small
    // reference and 100000 for the large one.
    uint64_t positions = 0;
    size_t slotCount = 0;
};

// Runs an algo of class A, built from `segment` behind the name "Concordex",
// over the reference in `layout` and closes it; what `result` makes of it.
template <class A, class F>
auto runConcordex(const std::string& referencePath, std::vector<std::string> segment, const Layout& layout,
                  F&& result) {
    // The reference and the context are declared before the algo, which is given the context's
    // address, so they are destroyed after it. The order of calls is fixed: construct, open,
    // traverse, close. `result` is called after close, because the report file is complete only
    // then, and before the algo goes out of scope. The `auto` return type yields a value and not a
    // reference into the local algo.
    FastaReference reference;
    reference.open(referencePath.c_str());
    AlgoContext ctx;
    ctx.reference = &reference;
    segment.insert(segment.begin(), "Concordex");
    std::vector<char*> argv = argvOf(segment);
    A algo(&ctx, int(argv.size()), argv.data());
    algo.open();
    RunOptions options;
    options.threadCount = layout.threads;
    options.shardSize = layout.shard;
    options.windowSize = layout.window;
    traverseReference(referencePath, options, ctx, {&algo});
    algo.close();
    return result(algo);
}

Dispatch dispatchOf(RecordingConcordex& algo, const std::string& hide);

// Runs Concordex with recording evaluators over the reference in `layout`.
// `hide` is taken out of the strata names (a directory prefix).
Dispatch recordDispatch(const std::string& referencePath, std::vector<std::string> segment, const Layout& layout,
                        const std::string& hide) {
    // `hide` and the function are captured by reference, which is sound because the lambda runs
    // before runConcordex returns.
    return runConcordex<RecordingConcordex>(referencePath, segment, layout,
                                            [&](RecordingConcordex& algo) { return dispatchOf(algo, hide); });
}

// Slots lie in blocks of kEvaluatorCount, one block per combination of strata: slot = combination
// * kEvaluatorCount + evaluator. With one comp track, one eval track, "none" and three novelty
// values there are 3 combinations and 24 slots, and slots 16 to 23 belong to combination 2, which
// is "novel". The first evaluator's lines stand for the block once the other seven have been found
// equal to them.
Dispatch dispatchOf(RecordingConcordex& algo, const std::string& hide) {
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
            // Either all eight slots of a block are null or none is; the comparison of the two
            // negated pointers checks this before any lines are compared.
            const auto* other = static_cast<const Recording*>(slots[slot + size_t(e)].get());
            EXPECT_EQ(!first, !other) << "slot " << slot + size_t(e);
            if (first && other) {
                EXPECT_EQ(first->lines, other->lines) << "slot " << slot + size_t(e);
            }
        }
        if (!first) continue;
        // Mixed radix, the last stratifier fastest.
        size_t combination = slot / Concordex::kEvaluatorCount;
        // Takes the combination number apart from the last digit to the first. With two comp
        // tracks, two eval tracks, one "none" and three novelty values, combination 7 gives 7 % 3
        // = 1 (known), then 2 % 1 = 0 (none), then 2 % 2 = 0 (first eval track), then 1 % 2 = 1
        // (second comp track). The loop tests `s-- > 0` because the index is unsigned and a test
        // for >= 0 would not end.
        std::vector<std::string> strata(names.size());
        for (size_t s = names.size(); s-- > 0;) {
            strata[s] = names[s][combination % names[s].size()];
            combination /= names[s].size();
            // A track can be named by its full path, which lies in a temporary directory that
            // differs from run to run. Only a leading `hide` is cut off, so a path below the
            // directory becomes "a.vcf.gz" while names such as "comp" and "novel" stay as they
            // are.
            if (!hide.empty() && strata[s].rfind(hide, 0) == 0) strata[s] = strata[s].substr(hide.size());
        }
        // Needs four strata, in the order comp, eval, the fixed "none", novelty. With no slots the
        // surrounding loop does not run, so this line and the modulus above it are not reached.
        std::string prefix = strata[0] + "/" + strata[1] + "/" + strata[2] + "/" + strata[3] + " ";
        for (const std::string& line : first->lines) out.lines.push_back(prefix + line);
    }
    return out;
}

// ---- command line ----

struct SmallFiles {
    // The directory must stay the first member. Members are initialised in the order of their
    // declaration, and the initialiser of `ref` already asks `dir` for a path.
    TempDir dir;
    std::string ref = dir.file("ref.fa");
    // `good` fits the reference. `missingContig` adds chrX, with a record on it, which the
    // reference does not have. `otherLength` says 2001 for chr1 where the reference has 2000. The
    // two faulty files separate the checks that apply to compared call sets from those that apply
    // to every track.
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

// Built at the first call and then shared by the tests of this process. The tests call it after
// checking for bgzip and tabix, so a missing program is reported as such and not as a failure
// inside the fixture. Since the files are shared, a test must not change them and puts its own
// output in another directory.
SmallFiles& smallFiles() {
    static SmallFiles files;
    return files;
}

// The complete text, not a part of it, so the cases also fix which of several files is blamed.
std::string incompatible(const std::string& path) {
    return "Concordex: Contigs in vcf " + path + " are not compatible with reference";
}

TEST(ConcordexCommandLine, ConstructionChecksAndTheirTexts) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    SmallFiles& f = smallFiles();
    FastaReference reference;
    reference.open(f.ref.c_str());
    const std::string good = f.good, missing = f.missingContig, length = f.otherLength;
    // One command line and the exact message its construction must end with. `segment` leaves out
    // the tool's name, which constructionFailure puts in front.
    struct Case {
        const char* label;
        bool withReference;
        std::vector<std::string> segment;
        std::string message;  // "" for a construction that succeeds
    };
    // An option that lacks its value is reported with the same text as an unknown one. The contig
    // cases come in two groups: the file with the extra chrX is refused for --comp and --eval but
    // accepted for --dbsnp and --known, while the file with the wrong length is refused for all
    // four. In the last case both files would fail, and since -d stands first its path is the one
    // in the message.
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
        // The first failing option ends the parse.
        {"first failure wins", true, {"-d", length, "--comp", missing, "--eval", good, "out"}, incompatible(length)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(constructionFailure(c.withReference ? &reference : nullptr, c.segment), c.message);
    }
    // A --known value is opened as a VCF: one that does not open fails.
    const std::string absent = f.dir.file("absent.vcf.gz");
    // Only the path is looked for, because the rest of the message comes from the code that opens
    // the file and is not fixed here.
    std::string failure = constructionFailure(&reference, {"--known", absent, "--eval", good, "out"});
    EXPECT_NE(failure.find(absent), std::string::npos) << failure;
}

// Help mode prints the usage and the options and opens nothing.
TEST(ConcordexCommandLine, HelpListsTheOptions) {
    AlgoContext ctx;
    // The mode has to be set before the construction: with it, neither the absent reference nor
    // the absent eval track is an error, although each of them fails a normal construction.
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
    // The algo can be used in both modes. After open() in help mode there are still no slots, so
    // no strata or evaluators' counters were laid out.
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
    // Maps a short file name to the compressed file's path. The cases write the short names, and
    // show() turns the paths found in the algo back into them.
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
    // Track indices follow the sorted names. In the case with zeta and alpha, the eval tracks come
    // out as alpha, zeta, and the comp tracks as comp, dbsnp, although both pairs were given the
    // other way round. In the known case '+' sorts before '/', so "+first" is index 0 and the
    // track named by its path is index 1, hence {1}. The same file under the default name "comp"
    // is not known, since the --known value is compared with the track's name.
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
    // Pairs up names and paths of equal index and shortens both. Only file k is used as a track
    // name by its path, so it is the only name that needs shortening. A path found in the map is
    // replaced by its key; one that is not stays whole and makes the comparison fail visibly.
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
        // A new context and a new word list for each case, so nothing parsed for one case reaches
        // the next. The words are declared before the algo and outlive it, since argv points into
        // them.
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
        // These are indices into compNames(), so the expected set depends on the name order
        // checked two lines earlier.
        EXPECT_EQ(algo.knownComps(), c.known);
        EXPECT_EQ(algo.outputPath(), "out");
    }
}

// ---- site summaries ----

TEST(ConcordexSiteSummary, MaskCountAndFirstAllele) {
    // The mask has one bit per kind of ALT allele: 1 for a single-base change, 2 for a change of
    // length, 4 for several bases of equal length, 8 for a symbolic allele. The bits of all
    // alleles are joined, so AC to "GT,A" gives 4 + 2 = 6 and A to "G,<*:DEL>" gives 1 + 8 = 9.
    struct Case {
        const char* ref;
        const char* alt;
        int mask, altCount;
        std::string firstAlt;  // bytes as stored: a symbolic allele is its one-byte code
    };
    // Two rules are easy to confuse. A "." is not counted as an allele, yet it is still the first
    // allele when it is written first: ".,G" has count 1 and first allele ".". An allele equal to
    // REF is counted but sets no bit, so A to A has count 1 and mask 0, and "AC,GT" has count 2
    // with only the bit of GT.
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
        // The strings are built from pointer and length. A symbolic allele's code can be the byte
        // 0, which a conversion that stops at a terminator would read as an empty allele.
        EXPECT_EQ(std::string(s.alt, size_t(s.altLength)), c.firstAlt);
        EXPECT_EQ(std::string(s.ref, size_t(s.refLength)), c.ref);
        // A summary made from alleles alone belongs to no track and no record; the -1 and the null
        // pointer mark that.
        EXPECT_EQ(s.track, -1);
        EXPECT_EQ(s.record, nullptr);
    }
}

// ---- pairing and strata ----

TEST(ConcordexDispatch, PairsAndStrataAtOneStart) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    struct Case {
        const char* label;
        // The map sorts the files by name, but that order has no effect on the tracks: their order
        // comes from the names in `segment`. A file is known to the segment only through its
        // placeholder.
        std::map<std::string, std::string> files;  // name -> records
        std::vector<std::string> segment;          // "{name}" is that file's path
        // Each pair is listed under "all" and once more under either "known" or "novel". Within
        // one combination the order is that of the dispatch: by position, and at one start the
        // eval records' pairs before the comp records left over.
        std::vector<std::string> expected;
    };
    // In the case of the first exact match, e1 (A>G) meets five comp records at 101. It takes c3,
    // the first with identical alleles, although c1 and c2 match earlier. c1, c2 and c4 also match
    // e1's type, so they are not reported alone, while c5 (A>AT) is of another type and appears as
    // comp-only. At 201 no record is identical, so e2 takes the first match, c6, without " =". The
    // deletion case shows that pairing goes by the written start: 100 CA>C and 101 AA>A stay
    // apart.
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
    // The shard is longer than either contig, so the cases look at pairing alone, without shard
    // edges; those are left to the tests that vary the layout.
    const Layout layout = {"one thread", 1, 1000000, 1000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string ref = dir.file("ref.fa");
        writeNReference(ref, kSmallContigs);
        std::vector<std::string> segment;
        // Works on a copy of each word and replaces it only when the whole word is a placeholder.
        // The path is put together before the file exists, so it must have the form writeVcf
        // produces, NAME.vcf.gz in the same directory; the files are written right after this
        // loop.
        for (std::string w : c.segment) {
            for (const auto& [name, records] : c.files) {
                const std::string key = "{" + name + "}";
                if (w == key) w = dir.file(name + ".vcf.gz");
            }
            segment.push_back(w);
        }
        for (const auto& [name, records] : c.files) writeVcf(dir, name, vcfHeader(kSmallContigs) + records);
        segment.push_back(dir.file("report.txt"));
        // The directory with its slash is hidden, which is why a track named by its path is
        // expected as "a.vcf.gz".
        Dispatch d = recordDispatch(ref, segment, layout, dir.path() + "/");
        EXPECT_EQ(d.lines, c.expected);
        // 2000 + 1000: each position counts once, with or without records. This holds even in the
        // case without a comp track, where nothing is dispatched.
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
    // Declared first because `ref` asks it for a path during initialisation. The files live in
    // this directory, so the object must be kept as long as any run reads them.
    TempDir dir;
    std::string ref = dir.file("ref.fa");
    // The complete command line without the tool's name. Its last word is the report path, as
    // runReport requires.
    std::vector<std::string> segment;

    RandomTracks() {
        writeNReference(ref, kContigs);
        // The fixed seed repeats the same tracks on every run of a build. The engine's sequence is
        // laid down by the C++ standard, but that of uniform_real_distribution is not, so the
        // tests built on these tracks compare runs with each other and demand only lower bounds on
        // sizes.
        std::mt19937 rng(20261214);
        auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
        auto pick = [&](int n) { return int(rng() % unsigned(n)); };
        const std::string bases = "ACGT";
        // The parameters hide the struct's own `ref`, the path of the reference; inside the lambda
        // the name means the REF allele.
        auto alleles = [&](std::string& ref, std::string& alt) {
            ref = std::string(1, bases[size_t(pick(4))]);
            // Picks one of the three other bases. The offset is 1 to 3, so modulo 4 it cannot come
            // back to the same base: for C at index 1 the offsets lead to indices 2, 3 and 0, that
            // is G, T and A.
            const std::string other(1, bases[(bases.find(ref[0]) + 1 + size_t(pick(3))) % 4]);
            switch (pick(6)) {
                case 0:
                case 1:
                    alt = other;
                    break;
                case 2:  // a deletion of up to 30 bases
                    // ALT is copied from the single first base before REF grows, so the two share
                    // their first base as VCF asks of a deletion. The number of added bases is
                    // drawn once, in the loop's initialiser; drawn in the condition it would
                    // change at every step.
                    alt = ref;
                    for (int k = 0, n = 1 + pick(30); k < n; ++k) ref += bases[size_t(pick(4))];
                    break;
                case 3:
                    alt = ref + "AC";
                    break;
                case 4:
                    // Half of these records have no ALT allele. The other half have two alleles of
                    // different kinds, a single-base change and an insertion, which sets two mask
                    // bits and lets the record match partners of either kind.
                    alt = chance(0.5) ? "." : other + "," + ref + "T";
                    break;
                default:
                    // REF becomes the base and C, ALT another base and G, so both bases differ and
                    // the change is one of two bases and not a single-base change with padding.
                    ref += "C";
                    alt = other + "G";
                    break;
            }
        };
        std::map<std::string, std::string> text;
        const std::vector<std::string> names = {"e1", "e2", "dbsnp", "truth"};
        for (const std::string& n : names) text[n] = vcfHeader(kContigs);
        // Runs on over all tracks and contigs, so an ID names one record in the whole fixture and
        // two recorded lines cannot be equal by chance.
        int id = 0;
        for (const auto& [contig, length] : kContigs) {
            // `pos` is 0-based here and written as pos + 1. The longest REF has 31 bases, so the
            // margin of 40 keeps each record inside its contig. The step of 3 to 62 bases is
            // shorter than the longest deletions, so neighbouring records can overlap.
            for (uint32_t pos = 1 + uint32_t(pick(30)); pos + 40 < length; pos += 3 + uint32_t(pick(60))) {
                // Some starts just before a multiple of 1000 so that records
                // cross window and shard edges.
                if (chance(0.05)) pos = pos / 1000 * 1000 + 995 + uint32_t(pick(4));
                // Tested again because the jump to offset 995 to 998 can pass the limit the loop
                // has already checked: 59950 is allowed, but it may become 59997, and 59997 + 40
                // is beyond a contig of 60000.
                if (pos + 40 >= length) break;
                std::string ref, alt;
                alleles(ref, alt);
                for (const std::string& n : names) {
                    // Each track decides for itself whether it has a record at this position,
                    // which yields shared starts as well as starts found in one track only. The
                    // first letter tells the two eval tracks from the two comp tracks.
                    if (!chance(n[0] == 'e' ? 0.5 : 0.4)) continue;
                    // The same alleles most of the time, or other ones.
                    for (int k = 0, copies = chance(0.1) ? 2 : 1; k < copies; ++k) {
                        // Starts from the alleles shared by all tracks at this position, so exact
                        // matches are common. In three of ten cases they are replaced by fresh
                        // ones, which gives looser matches and pairs that fail. With two copies, a
                        // track has two records at one start.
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
    // The first layout is the yardstick: one thread and shards longer than the contigs. In the
    // last one the shard is no multiple of the window, 457 = 7 * 61 + 30, and neither size divides
    // the contig lengths, so records cross edges at many different offsets.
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
        // The loop variable is a reference, so its address tells which element of the array it is;
        // with a copy this test would never hold and the yardstick would stay empty.
        if (&layout == &layouts[0]) {
            first = d;
            // Makes sure there is something to compare: two empty dispatches would agree as well.
            ASSERT_GT(first.lines.size(), 3000u);
            continue;
        }
        ASSERT_EQ(d.lines.size(), first.lines.size());
        // Ends at the first line that differs. After one extra or missing pair all later lines are
        // shifted, and reporting each of them would bury the cause.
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
    // Half single-base changes, a quarter insertions of GT, a quarter deletions of 1 to 12 bases.
    // There is no "." and no second ALT allele, so whether two records are the same depends on REF
    // and ALT alone and both programs can be expected to agree.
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
            // The two draws are independent, so some positions have a record in one file, some in
            // both and some in neither. The positions advance by at least 2, so a file has at most
            // one record per start.
            const bool inEval = chance(0.7), inComp = chance(0.6);
            if (inEval)
                evalText += contig + "\t" + std::to_string(pos) + "\tr" + std::to_string(++id) + "\t" + r + "\t" + a +
                            "\t50\tPASS\t.\n";
            if (inComp) {
                // A quarter of the comp records get fresh alleles. They may by chance equal the
                // eval record's, which does no harm: both programs judge the written alleles and
                // not how they came about.
                if (chance(0.25)) alleles(r, a);
                compText += contig + "\t" + std::to_string(pos) + "\tr" + std::to_string(++id) + "\t" + r + "\t" + a +
                            "\t50\tPASS\t.\n";
            }
        }
    const std::string evalPath = writeVcf(dir, "eval", evalText), compPath = writeVcf(dir, "comp", compText);
    Dispatch d = recordDispatch(ref, {"--eval", evalPath, "--comp", compPath, dir.file("report.txt")},
                                {"three threads, 10 kb shards", 3, 10000, 1000}, "");
    // Counts only the "all" stratum, since every pair appears a second time under "known" or
    // "novel". The "r" after "e:" demands a real eval record, an empty half being "-", and the
    // ending " =" demands identical alleles.
    size_t exact = 0;
    for (const std::string& line : d.lines)
        if (line.rfind("comp/eval/none/all e:r", 0) == 0 && line.size() > 2 &&
            line.compare(line.size() - 2, 2, " =") == 0)
            ++exact;
    // With -c none, isec joins records only when REF and ALT are identical, and -n=2 keeps those
    // present in both files. Without an output directory it prints one line per site, so the lines
    // are the count.
    size_t both = 0;
    for (const std::string& line : splitLines(runOk({"bcftools", "isec", "-c", "none", "-n=2", evalPath, compPath})))
        if (!line.empty()) ++both;
    // Keeps the comparison from passing on two small or empty counts.
    EXPECT_GT(both, 500u);
    EXPECT_EQ(exact, both);
}

// ---- evaluators and report ----

// One table of a report: its header lines and rows split at tabs.
struct Table {
    std::string formatLine, titleLine;
    // The first heading is the table's own name, followed by the four strata and then the table's
    // values. In a row, strata are therefore fields 1 to 4 and the first value is field 5, which
    // the code below uses as fixed indices.
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;

    // The value in `column` of the row whose strata are `strata`
    // ("COMP/EVAL/none/NOVELTY"), "" when there is none.
    std::string value(const std::string& strata, const std::string& column, size_t nth = 0) const {
        // An unknown column gives a text naming it and not "", so a misspelt column cannot pass
        // for an absent row. `nth` picks among rows of equal strata, as in the histogram: it is
        // tested and lowered only when the strata match, because && stops before it otherwise.
        // With nth = 2 the first two matching rows lower it to 0 and the third is returned.
        const auto at = std::find(columns.begin(), columns.end(), column);
        if (at == columns.end()) return "(no column " + column + ")";
        for (const auto& row : rows)
            if (row.size() == columns.size() && row[1] + "/" + row[2] + "/" + row[3] + "/" + row[4] == strata &&
                nth-- == 0)
                return row[size_t(at - columns.begin())];
        return "";
    }
};

// Keeps empty fields, also at the end of a line, and returns at least one field even for an empty
// line. Callers rely on that when they read field 0 without looking at the size.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> out;
    for (size_t at = 0;;) {
        size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return out;
        at = tab + 1;
    }
}

// The tables of a report by name; a layout error fails the test.
std::map<std::string, Table> parseReport(const std::string& text) {
    std::map<std::string, Table> tables;
    std::vector<std::string> lines = splitLines(text);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return tables;
    EXPECT_EQ(lines[0], "#:GATKReport.v1.1:8");
    // A table takes three header lines, any number of rows and one empty line that ends it. The
    // empty line is the only sign of the end, so a report cut off inside a table runs to the last
    // line and fails the check below.
    for (size_t i = 1; i + 2 < lines.size();) {
        Table t;
        t.formatLine = lines[i];
        t.titleLine = lines[i + 1];
        t.columns = splitTabs(lines[i + 2]);
        i += 3;
        while (i < lines.size() && !lines[i].empty()) t.rows.push_back(splitTabs(lines[i++]));
        EXPECT_LT(i, lines.size()) << "a table without its empty line";
        ++i;
        // Filed under the first column heading, so two tables of one name would leave fewer than
        // the eight entries demanded after the loop.
        tables[t.columns[0]] = t;
    }
    EXPECT_EQ(tables.size(), 8u);
    return tables;
}

// Runs Concordex with its evaluators over the reference in `layout`; the
// report's text. The segment's last word is the report path.
std::string runReport(const std::string& referencePath, std::vector<std::string> segment, const Layout& layout) {
    // runConcordex receives its own copy of the segment and inserts the tool's name there, so this
    // one keeps the report path as its last word. The file is read in the callback because that
    // runs after the algo has closed its output.
    return runConcordex<Concordex>(referencePath, segment, layout,
                                   [&](Concordex&) { return readFile(segment.back()); });
}

// `samples` holds the names separated by tabs. The newline that vcfHeader wrote is removed so that
// FORMAT and the names continue the same column line; without samples it is simply put back.
std::string header(const std::vector<std::pair<std::string, uint32_t>>& contigs, const std::string& samples) {
    std::string h = vcfHeader(contigs);
    h.pop_back();
    return h + (samples.empty() ? "\n" : "\tFORMAT\t" + samples + "\n");
}

// A record line: POS, REF, ALT, FILTER, then FORMAT and samples when given.
std::string line(int pos, const std::string& ref, const std::string& alt, const std::string& filter = "PASS",
                 const std::string& samples = "") {
    // The contig is always chr1. `samples` is the rest of the line starting with the FORMAT
    // column, such as "GT:DP", a tab and "0/1:9", and needs as many sample fields as the header
    // has names.
    return "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\t." +
           (samples.empty() ? "" : "\t" + samples) + "\n";
}

// What each evaluator counts of one kind of record: values of the row
// comp/eval/none/all, and which tables have rows at all.
TEST(ConcordexEvaluators, CountsOfEachKindOfRecord) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    // REF is 61 bases long and ALT is the first of them, so 60 bases are deleted.
    const std::string del60 = "A" + std::string(60, 'C');
    // The value is compared as text, so rounding and number format are checked too. The expected
    // ratios show what happens with a zero denominator: the numerator itself is printed, 1.00 for
    // one insertion and no deletion, and 3.00 for three deletions of 1 or 2 bases and none of 3.
    struct Expect {
        const char* table;
        const char* column;
        std::string value;
    };
    struct Case {
        const char* label;
        std::string samples;  // eval sample names, "" for sites only
        // Either text may be empty. The file then consists of its header, and the track still
        // exists, so pairs of the other track are dispatched with one empty half.
        std::string eval, comp;
        std::vector<Expect> expect;
        std::set<std::string> tablesWithRows;  // empty: not checked
    };
    const std::set<std::string> allButComp = {"CompOverlap",   "CountVariants",       "IndelLengthHistogram",
                                              "IndelSummary",  "MultiallelicSummary", "TiTvConcordex",
                                              "VariantSummary"};
    // In the multi-allelic case A>G,T has one transition and one transversion, C>A,T likewise, and
    // G>T,C has two transversions: 2 and 4 in all. The site at 101 is known completely, since the
    // order T,G does not matter, 201 only for A, and 301 not at all, so one site of three is
    // novel, 33.33. In the concordance case two of three eval records meet a comp variant, 66.67,
    // and one of these two has the same alleles, 50.00.
    const Case cases[] = {
        {"a comp-only pair counts in the comp ti/tv and the validation only",
         "",
         "",
         line(101, "A", "G"),
         {{"TiTvConcordex", "nTiInComp", "1"},
          {"TiTvConcordex", "nTi", "0"},
          {"ValidationReport", "nComp", "1"},
          {"ValidationReport", "CompPolyEvalNoCall", "1"},
          {"ValidationReport", "FN", "1"},
          {"ValidationReport", "sensitivity", "0.00"}},
         {"TiTvConcordex", "ValidationReport"}},
        {"a filtered comp record is no site of the comp set",
         "",
         line(101, "A", "G"),
         line(101, "A", "G", "LowQual"),
         {{"CompOverlap", "nEvalVariants", "1"},
          {"CompOverlap", "nVariantsAtComp", "0"},
          {"CompOverlap", "novelSites", "1"},
          {"CompOverlap", "concordantRate", "0.00"},
          {"ValidationReport", "CompFiltered", "1"},
          {"ValidationReport", "TP", "0"},
          {"ValidationReport", "nComp", "1"}},
         {}},
        {"concordance: the same alleles, another SNP at the start",
         "",
         line(101, "A", "G") + line(201, "A", "G") + line(301, "C", "T"),
         line(101, "A", "G") + line(201, "A", "T") + line(301, "CA", "TA,CG"),
         {{"CompOverlap", "nVariantsAtComp", "2"},
          {"CompOverlap", "nConcordant", "1"},
          {"CompOverlap", "compRate", "66.67"},
          {"CompOverlap", "concordantRate", "50.00"},
          {"TiTvConcordex", "nTi", "3"},
          {"TiTvConcordex", "nTv", "0"},
          {"TiTvConcordex", "nTiInComp", "1"},
          {"TiTvConcordex", "nTvInComp", "1"},
          {"ValidationReport", "TP", "2"},
          {"ValidationReport", "FN", "1"},
          {"ValidationReport", "sensitivity", "66.67"}},
         {}},
        {"A to AT is an insertion of length 1",
         "",
         line(101, "A", "AT"),
         "",
         {{"CountVariants", "nInsertions", "1"},
          {"CountVariants", "nVariantLoci", "1"},
          {"CountVariants", "indelRate", "1.00e-03"},
          {"CountVariants", "insertionDeletionRatio", "1.00"},
          {"IndelLengthHistogram", "Length=Freq", "1=1.00"},
          {"IndelSummary", "n_insertions", "1"},
          {"IndelSummary", "ratio_of_1_and_2_to_3_bp_insertions", "1.00"},
          {"VariantSummary", "nIndels", "1"}},
         {}},
        {"AT to GC is an MNP",
         "",
         line(101, "AT", "GC"),
         "",
         {{"CountVariants", "nMNPs", "1"},
          {"CountVariants", "nSNPs", "0"},
          {"CountVariants", "nVariantLoci", "1"},
          {"IndelSummary", "n_indels", "0"}},
         {}},
        {"a sites-only call set: one pseudo-sample, polymorphic",
         "",
         line(101, "A", "G") + line(201, "A", "AT") + line(301, "T", "<DEL>"),
         line(101, "A", "G"),
         {{"CountVariants", "nHets", "0"},
          {"CountVariants", "nNoCalls", "0"},
          {"CountVariants", "nSingletons", "0"},
          {"CountVariants", "nSymbolic", "1"},
          {"CountVariants", "nVariantLoci", "2"},
          {"ValidationReport", "CompPolyEvalPoly", "1"},
          {"ValidationReport", "TP", "1"},
          {"VariantSummary", "nSamples", "1"},
          {"VariantSummary", "nSNPsPerSample", "1"},
          {"VariantSummary", "nIndelsPerSample", "1"},
          {"VariantSummary", "nSVsPerSample", "1"},
          {"VariantSummary", "SNPNoveltyRate", "0.00"},
          {"VariantSummary", "IndelNoveltyRate", "100.00"},
          {"VariantSummary", "SNPDPPerSample", "0.0"}},
         {}},
        {"genotype codes: no call, hom ref, het, hom var, haploid, partly called",
         "S1\tS2\tS3",
         line(101, "A", "G", "PASS", "GT:DP\t0/1:9\t0/0:8\t./.:0") +
             line(201, "C", "T", "PASS", "GT:DP\t1|1:7\t1:5\t0/.:3"),
         line(101, "A", "G") + line(201, "C", "T"),
         {{"CountVariants", "nHets", "1"},
          {"CountVariants", "nHomRef", "1"},
          {"CountVariants", "nNoCalls", "1"},
          {"CountVariants", "nHomVar", "1"},
          {"CountVariants", "nSingletons", "1"},
          {"CountVariants", "hetHomRatio", "1.00"},
          {"IndelSummary", "n_singleton_SNPs", "1"},
          {"IndelSummary", "SNP_het_to_hom_ratio", "1.00"},
          {"ValidationReport", "CompPolyEvalPoly", "2"},
          {"VariantSummary", "nSamples", "3"},
          {"VariantSummary", "nSNPsPerSample", "1"},
          {"VariantSummary", "SNPDPPerSample", "1.3"},
          {"VariantSummary", "TiTvRatioPerSample", "1.33"}},
         {}},
        {"a 60-base deletion is a structural variant and a large deletion",
         "",
         line(101, del60, "A"),
         "",
         {{"VariantSummary", "nSVs", "1"},
          {"VariantSummary", "nIndels", "0"},
          {"IndelSummary", "n_large_deletions", "1"},
          {"IndelSummary", "n_deletions", "1"},
          {"CountVariants", "nDeletions", "1"}},
         {"CompOverlap", "CountVariants", "IndelSummary", "MultiallelicSummary", "VariantSummary"}},
        {"multi-allelic SNPs known completely and partly",
         "",
         line(101, "A", "G,T") + line(201, "C", "A,T") + line(301, "G", "T,C"),
         line(101, "A", "T,G") + line(201, "C", "A"),
         {{"MultiallelicSummary", "nMultiSNPs", "3"},
          {"MultiallelicSummary", "knownSNPsComplete", "1"},
          {"MultiallelicSummary", "knownSNPsPartial", "1"},
          {"MultiallelicSummary", "nTi", "2"},
          {"MultiallelicSummary", "nTv", "4"},
          {"MultiallelicSummary", "SNPNoveltyRate", "33.33"},
          {"MultiallelicSummary", "processedMultiSnpRatio", "0.00300"},
          {"IndelSummary", "n_SNPs", "6"},
          {"CompOverlap", "nConcordant", "1"},
          {"TiTvConcordex", "nTi", "0"}},
         {}},
        {"indels over 10 bases and complex changes stay out of the histogram",
         "",
         line(101, "A", "A" + std::string(11, 'G')) + line(201, "ACG", "AT") + line(301, "A", "AC") +
             line(401, "ACG", "A,AC"),
         "",
         {{"CountVariants", "nInsertions", "2"},
          {"CountVariants", "nComplex", "2"},
          {"IndelLengthHistogram", "Length=Freq", "1=1.00"},
          {"IndelSummary", "n_large_insertions", "1"},
          {"IndelSummary", "n_multiallelic_indel_sites", "1"},
          {"IndelSummary", "n_indels", "5"},
          {"IndelSummary", "n_deletions", "3"},
          {"IndelSummary", "ratio_of_1_and_2_to_3_bp_deletions", "3.00"},
          {"MultiallelicSummary", "nMultiIndels", "1"}},
         {}},
    };
    // One contig of 1000 bases makes the rates easy to follow: one insertion gives 1.00e-03 and
    // three multi-allelic sites give 0.00300.
    const std::vector<std::pair<std::string, uint32_t>> contigs = {{"chr1", 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string ref = dir.file("ref.fa");
        writeNReference(ref, contigs);
        const std::string evalPath = writeVcf(dir, "eval", header(contigs, c.samples) + c.eval);
        const std::string compPath = writeVcf(dir, "comp", header(contigs, "") + c.comp);
        auto tables = parseReport(
            runReport(ref, {"--eval", evalPath, "--comp", compPath, dir.file("r.txt")}, {"one thread", 1, 1000, 100}));
        for (const Expect& e : c.expect) {
            // The histogram: its rows of the lengths counted.
            if (std::string(e.table) == "IndelLengthHistogram") {
                // Collects the lengths whose frequency is not printed as 0.00, in the form
                // "LENGTH=FREQ" separated by blanks. Looking at the "all" rows is enough because
                // each case has one comp and one eval track.
                std::string freq;
                for (const auto& row : tables[e.table].rows)
                    if (row[4] == "all" && row[6] != "0.00") freq += (freq.empty() ? "" : " ") + row[5] + "=" + row[6];
                EXPECT_EQ(freq, e.value);
                continue;
            }
            // A table missing from the report would be created empty by the map's operator. It has
            // no columns, so the value is the "no column" text and the check fails with a clear
            // message.
            EXPECT_EQ(tables[e.table].value("comp/eval/none/all", e.column), e.value) << e.table << " " << e.column;
        }
        // Checks the reverse direction as well: a table that has a row although nothing of its
        // kind was seen is an error, as much as a missing one.
        if (!c.tablesWithRows.empty()) {
            std::set<std::string> withRows;
            for (const auto& [name, table] : tables)
                if (!table.rows.empty()) withRows.insert(name);
            EXPECT_EQ(withRows, c.tablesWithRows);
        }
    }
}

// A GT naming an allele the record lacks, or no allele at all, would be
// counted as some genotype: it ends the run naming the file and the record.
TEST(ConcordexEvaluators, GenotypeOutsideTheRecordIsRefused) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    const std::vector<std::pair<std::string, uint32_t>> contigs = {{"chr1", 1000}};
    // The record has one ALT allele, so 0 and 1 are the only valid numbers. The cases are a number
    // too high, a negative one in the second sample, a letter, and an empty allele between two
    // slashes. In the last case GT comes second in FORMAT, so its place has to be looked up.
    const struct {
        const char* samples;
        const char* shown;
    } cases[] = {
        {"GT:DP\t0/2:9", "FORMAT GT \"0/2\""},
        {"GT:DP\t0/1:9\t-1/1:3", "FORMAT GT \"-1/1\""},
        {"GT\t0/x", "FORMAT GT \"0/x\""},
        {"DP:GT\t9:1//1", "FORMAT GT \"1//1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        TempDir dir;
        const std::string ref = dir.file("ref.fa");
        writeNReference(ref, contigs);
        // Each sample field is preceded by one tab, so two tabs mean two samples. The header must
        // name as many samples as the record has fields.
        const std::string samples = std::count(c.samples, c.samples + strlen(c.samples), '\t') == 2 ? "S1\tS2" : "S1";
        const std::string evalPath =
            writeVcf(dir, "eval", header(contigs, samples) + line(101, "A", "G", "PASS", c.samples));
        // Through the executable: the traversal ends the run.
        const CommandResult r =
            run({olvexBin(), "-r", ref, "--algo", "Concordex", "--eval", evalPath, dir.file("r.txt")});
        EXPECT_NE(r.status, 0);
        // The message quotes the GT value alone, without the other FORMAT fields, and names the
        // file, contig and position. No comp track is given here, so the genotypes are refused
        // even where there is nothing to compare them with.
        EXPECT_NE(r.err.find("Corrupt vcf file " + evalPath + ": record at chr1:101 has " + c.shown +
                             ", which is not alleles of the record"),
                  std::string::npos)
            << r.err;
        // A refused run leaves no report behind that could be taken for a finished one.
        EXPECT_FALSE(std::filesystem::exists(dir.file("r.txt")));
    }
}

// Without a comp track no pair is counted: the report holds its line and
// the three header lines and the empty line of each table, exactly.
TEST(ConcordexReport, HeaderLinesOfEveryTable) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    // Hides the outer Layout inside this test. The braced run layout passed to runReport further
    // down is still of the outer type, because the parameter's type decides.
    struct Layout {
        const char* name;
        const char* description;
        std::vector<std::pair<const char*, const char*>> columns;
    };
    // The tables stand in the order in which the report prints them, which is also the evaluators'
    // order: entry e is compared with evaluators()[e] below, and index 2 is the histogram. Moving
    // an entry breaks both comparisons.
    const Layout tables[] = {
        {"CompOverlap",
         "The overlap between eval and comp sites",
         {{"nEvalVariants", "%d"},
          {"novelSites", "%d"},
          {"nVariantsAtComp", "%d"},
          {"compRate", "%.2f"},
          {"nConcordant", "%d"},
          {"concordantRate", "%.2f"}}},
        {"CountVariants",
         "Counts different classes of variants in the sample",
         {{"nProcessedLoci", "%d"},
          {"nCalledLoci", "%d"},
          {"nRefLoci", "%d"},
          {"nVariantLoci", "%d"},
          {"variantRate", "%.8f"},
          {"variantRatePerBp", "%.8f"},
          {"nSNPs", "%d"},
          {"nMNPs", "%d"},
          {"nInsertions", "%d"},
          {"nDeletions", "%d"},
          {"nComplex", "%d"},
          {"nSymbolic", "%d"},
          {"nMixed", "%d"},
          {"nNoCalls", "%d"},
          {"nHets", "%d"},
          {"nHomRef", "%d"},
          {"nHomVar", "%d"},
          {"nSingletons", "%d"},
          {"nHomDerived", "%d"},
          {"heterozygosity", "%.2e"},
          {"heterozygosityPerBp", "%.2f"},
          {"hetHomRatio", "%.2f"},
          {"indelRate", "%.2e"},
          {"indelRatePerBp", "%.2f"},
          {"insertionDeletionRatio", "%.2f"}}},
        {"IndelLengthHistogram", "Indel length histogram", {{"Length", "%d"}, {"Freq", "%.2f"}}},
        {"IndelSummary",
         "Evaluation summary for indels",
         {{"n_SNPs", "%d"},
          {"n_singleton_SNPs", "%d"},
          {"n_indels", "%d"},
          {"n_singleton_indels", "%d"},
          {"n_indels_matching_gold_standard", "%d"},
          {"gold_standard_matching_rate", "%s"},
          {"n_multiallelic_indel_sites", "%s"},
          {"percent_of_sites_with_more_than_2_alleles", "%s"},
          {"SNP_to_indel_ratio", "%s"},
          {"SNP_to_indel_ratio_for_singletons", "%s"},
          {"n_novel_indels", "%d"},
          {"indel_novelty_rate", "%s"},
          {"n_insertions", "%s"},
          {"n_deletions", "%s"},
          {"insertion_to_deletion_ratio", "%s"},
          {"n_large_deletions", "%s"},
          {"n_large_insertions", "%s"},
          {"insertion_to_deletion_ratio_for_large_indels", "%s"},
          {"n_coding_indels_frameshifting", "%s"},
          {"n_coding_indels_in_frame", "%s"},
          {"frameshift_rate_for_coding_indels", "%s"},
          {"SNP_het_to_hom_ratio", "%s"},
          {"indel_het_to_hom_ratio", "%s"},
          {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
          {"ratio_of_1_and_2_to_3_bp_deletions", "%s"}}},
        {"MultiallelicSummary",
         "Evaluation summary for multi-allelic variants",
         {{"nProcessedLoci", "%d"},
          {"nSNPs", "%d"},
          {"nMultiSNPs", "%d"},
          {"processedMultiSnpRatio", "%.5f"},
          {"variantMultiSnpRatio", "%.3f"},
          {"nIndels", "%d"},
          {"nMultiIndels", "%d"},
          {"processedMultiIndelRatio", "%.5f"},
          {"variantMultiIndelRatio", "%.3f"},
          {"nTi", "%d"},
          {"nTv", "%d"},
          {"TiTvRatio", "%.2f"},
          {"knownSNPsPartial", "%d"},
          {"knownSNPsComplete", "%d"},
          {"SNPNoveltyRate", "%s"}}},
        {"TiTvConcordex",
         "Ti/Tv Concordex",
         {{"nTi", "%d"},
          {"nTv", "%d"},
          {"tiTvRatio", "%.2f"},
          {"nTiInComp", "%d"},
          {"nTvInComp", "%d"},
          {"TiTvRatioStandard", "%.2f"},
          {"nTiDerived", "%d"},
          {"nTvDerived", "%d"},
          {"tiTvDerivedRatio", "%.2f"}}},
        {"ValidationReport",
         "Assess site accuracy and sensitivity of callset against follow-up validation assay",
         {{"nComp", "%d"},
          {"TP", "%d"},
          {"FP", "%d"},
          {"FN", "%d"},
          {"TN", "%d"},
          {"sensitivity", "%.2f"},
          {"specificity", "%.2f"},
          {"PPV", "%.2f"},
          {"FDR", "%.2f"},
          {"CompMonoEvalNoCall", "%d"},
          {"CompMonoEvalFiltered", "%d"},
          {"CompMonoEvalMono", "%d"},
          {"CompMonoEvalPoly", "%d"},
          {"CompPolyEvalNoCall", "%d"},
          {"CompPolyEvalFiltered", "%d"},
          {"CompPolyEvalMono", "%d"},
          {"CompPolyEvalPoly", "%d"},
          {"CompFiltered", "%d"},
          {"nDifferentAlleleSites", "%d"}}},
        {"VariantSummary",
         "1000 Genomes Phase I summary of variants table",
         {{"nSamples", "%d"},
          {"nProcessedLoci", "%d"},
          {"nSNPs", "%d"},
          {"TiTvRatio", "%.2f"},
          {"SNPNoveltyRate", "%s"},
          {"nSNPsPerSample", "%d"},
          {"TiTvRatioPerSample", "%.2f"},
          {"SNPDPPerSample", "%.1f"},
          {"nIndels", "%d"},
          {"IndelNoveltyRate", "%s"},
          {"nIndelsPerSample", "%d"},
          {"IndelDPPerSample", "%.1f"},
          {"nSVs", "%d"},
          {"SVNoveltyRate", "%s"},
          {"nSVsPerSample", "%d"}}},
    };
    std::string expected = "#:GATKReport.v1.1:8\n";
    // The column count is the table's own columns plus five: the table name and the four strata,
    // each with format %s. The 0 after it is the number of rows. For CompOverlap that makes 6 + 5
    // = 11, the same 11 that a filled table shows in the row order test.
    for (const Layout& t : tables) {
        expected += "#:GATKTable:" + std::to_string(t.columns.size() + 5) + ":0:%s:%s:%s:%s:%s:";
        for (const auto& [name, format] : t.columns) expected += std::string(format) + ":";
        expected += ";\n#:GATKTable:" + std::string(t.name) + ":" + t.description + "\n" + t.name +
                    "\tCompRod\tEvalRod\tJexlExpression\tNovelty";
        for (const auto& [name, format] : t.columns) expected += std::string("\t") + name;
        expected += "\n\n";
    }
    SmallFiles& f = smallFiles();
    TempDir dir;
    const std::string report = dir.file("report.txt");
    // Puts other text in the report's place, so the exact comparison also fails if the output were
    // appended to and not replaced.
    writeFile(report, "an older report, replaced\n");
    EXPECT_EQ(runReport(f.ref, {"--eval", f.good, report}, {"one thread", 1, 1000000, 1000}), expected);

    // The same tables, through the evaluators: one shared list each, no
    // descriptions; the stratifiers' value lists.
    AlgoContext ctx;
    FastaReference reference;
    reference.open(f.ref.c_str());
    ctx.reference = &reference;
    // Both algos are built from these words, so the vector is kept unchanged while they exist.
    // They are two separate objects, which the comparison of their column lists needs.
    std::vector<std::string> words = {"Concordex", "--eval", f.good, report};
    std::vector<char*> argv = argvOf(words);
    Concordex a(&ctx, int(argv.size()), argv.data()), b(&ctx, int(argv.size()), argv.data());
    a.open();
    b.open();
    // Stops the test when the number differs, because the loop indexes all eight evaluators.
    ASSERT_EQ(a.evaluators().size(), 8u);
    for (size_t e = 0; e < 8; ++e) {
        SCOPED_TRACE(tables[e].name);
        EXPECT_STREQ(a.evaluators()[e]->name(), tables[e].name);
        // Compares addresses and not contents: two algos must return the very same list for a
        // table.
        EXPECT_EQ(&a.evaluators()[e]->columns(), &b.evaluators()[e]->columns());
        // The histogram has 20 rows per combination, ten lengths of deletions and ten of
        // insertions, with no row for length 0.
        EXPECT_EQ(a.evaluators()[e]->rowCount(), e == 2 ? 20 : 1);
        for (const Concordex::Column& column : a.evaluators()[e]->columns()) EXPECT_EQ(column.description, nullptr);
    }
    // These two lists are the last two digits of the slot number, with 1 and 3 values; novelty,
    // the last, changes fastest.
    EXPECT_EQ(a.strataNames()[2], (std::vector<std::string>{"none"}));
    EXPECT_EQ(a.strataNames()[3], (std::vector<std::string>{"all", "known", "novel"}));
}

// Rows by comp track, eval track, "none", then all/known/novel, each only
// where its combination has counts; 20 histogram rows per combination, the
// frequencies of each summing to 1.
TEST(ConcordexReport, RowOrderAndHistogramRows) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    const std::vector<std::pair<std::string, uint32_t>> contigs = {{"chr1", 1000}};
    TempDir dir;
    const std::string ref = dir.file("ref.fa");
    writeNReference(ref, contigs);
    // Length changes of +1, -1, +2 and -3, and one single-base change. Each indel has a length of
    // its own, so each takes a quarter of the histogram, while the last record counts in the
    // tables that look at all sites.
    const std::string indels = line(101, "A", "AT") + line(201, "AC", "A") + line(301, "A", "ACC") +
                               line(401, "ACGT", "A") + line(501, "A", "G");
    const std::string e = writeVcf(dir, "e", header(contigs, "") + indels);
    const std::string c = writeVcf(dir, "c", header(contigs, "") + line(101, "A", "AT") + line(501, "A", "G"));
    const std::string d = writeVcf(dir, "d", header(contigs, "") + line(301, "A", "ACC"));
    const std::string k = writeVcf(dir, "k", header(contigs, "") + line(201, "AC", "A"));
    // Three comp tracks: c under the default name, d as dbsnp, and k named by its path so that
    // --known can mark it. Each shares some records with the eval file: c two of them, d and k one
    // each.
    auto tables = parseReport(runReport(
        ref, {"--eval", e, "--comp", c, "--dbsnp", d, "--name", k, "--comp", k, "--known", k, dir.file("r.txt")},
        {"one thread", 1, 1000, 100}));
    // Runs of equal strata become one entry, so the 20 rows of a histogram block count once. Only
    // neighbours are joined: if rows of one combination were scattered, the entry would appear
    // twice and the comparison with `order` would fail.
    auto strataOf = [&](const Table& t) {
        std::vector<std::string> out;
        for (const auto& row : t.rows) {
            std::string s = (row[1] == k ? "k" : row[1]) + "/" + row[2] + "/" + row[3] + "/" + row[4];
            if (out.empty() || out.back() != s) out.push_back(s);
        }
        return out;
    };
    // The known track is named by its path, which sorts first.
    const std::vector<std::string> order = {"k/eval/none/all",      "k/eval/none/known",    "k/eval/none/novel",
                                            "comp/eval/none/all",   "comp/eval/none/novel", "dbsnp/eval/none/all",
                                            "dbsnp/eval/none/novel"};
    EXPECT_EQ(strataOf(tables["CompOverlap"]), order);
    EXPECT_EQ(tables["CompOverlap"].formatLine, "#:GATKTable:11:7:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;");
    // The report prints the track's full path; the short "k" exists only in strataOf. The lookup
    // by the short name thus finds no row and gives "".
    EXPECT_EQ(tables["CompOverlap"].value("k/eval/none/known", "nEvalVariants"), "");
    EXPECT_EQ(tables["CompOverlap"].value(k + "/eval/none/known", "nEvalVariants"), "1");
    // The record at 201 is the only one found in k, so one eval record is known and the other four
    // are novel.
    EXPECT_EQ(tables["CompOverlap"].value(k + "/eval/none/novel", "nEvalVariants"), "4");
    EXPECT_EQ(tables["CompOverlap"].value("comp/eval/none/all", "nVariantsAtComp"), "2");

    const Table& h = tables["IndelLengthHistogram"];
    EXPECT_EQ(strataOf(h), order);
    ASSERT_EQ(h.rows.size(), 20 * order.size());
    EXPECT_EQ(h.formatLine, "#:GATKTable:7:140:%s:%s:%s:%s:%s:%d:%.2f:;");
    // Goes through the rows in blocks of 20, one block per combination, so the lengths and the sum
    // are checked for each of them and not only for "all".
    for (size_t r = 0; r < h.rows.size(); r += 20) {
        double sum = 0;
        std::string lengths;
        for (size_t i = r; i < r + 20; ++i) {
            lengths += h.rows[i][5] + " ";
            sum += std::stod(h.rows[i][6]);
        }
        EXPECT_EQ(lengths, "-10 -9 -8 -7 -6 -5 -4 -3 -2 -1 1 2 3 4 5 6 7 8 9 10 ");
        // The tolerance covers the rounding to two decimals. The novel stratum of k has three
        // indels, printed as 0.33 each, which add up to 0.99.
        EXPECT_NEAR(sum, 1.0, 0.02) << h.rows[r][1] << "/" << h.rows[r][4];
    }
    // The four indels of the call set, each a quarter.
    EXPECT_EQ(h.value("comp/eval/none/all", "Freq", 7), "0.25");   // -3
    // The row of a length L is L + 10 for deletions and L + 9 for insertions, because 0 is left
    // out: -1 is row 9, 1 is row 10 and 2 is row 11.
    EXPECT_EQ(h.value("comp/eval/none/all", "Freq", 9), "0.25");   // -1
    EXPECT_EQ(h.value("comp/eval/none/all", "Freq", 10), "0.25");  // 1
    EXPECT_EQ(h.value("comp/eval/none/all", "Freq", 11), "0.25");  // 2
}

// An output that does not open, and one that loses bytes.
TEST(ConcordexReport, OutputFailures) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    SmallFiles& f = smallFiles();
    FastaReference reference;
    reference.open(f.ref.c_str());
    TempDir dir;
    const std::string unwritable = dir.file("no/such/dir/report.txt");
    // The two cases fail at different moments. The first path lies in a directory that does not
    // exist, so opening fails. /dev/full, a Linux device, opens normally and refuses the data with
    // ENOSPC, which may come to light only when buffered output is flushed at the close.
    struct Case {
        std::string path, failure, stderrText;
    } cases[] = {
        {unwritable, "Concordex: failed to open output file", unwritable + ": No such file or directory\n"},
        {"/dev/full", errorMessage("%s: Failed to close file %s: %s\n", "Concordex", "/dev/full", strerror(ENOSPC)),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AlgoContext ctx;
        ctx.reference = &reference;
        std::vector<std::string> words = {"Concordex", "--eval", f.good, c.path};
        std::vector<char*> argv = argvOf(words);
        // Construction and open() stand outside failureOf: they must succeed even for a path that
        // cannot be written, because the output is not touched before close(). The capture of
        // standard error begins after them, so it holds only what close() prints.
        Concordex algo(&ctx, int(argv.size()), argv.data());
        algo.open();
        testing::internal::CaptureStderr();
        EXPECT_EQ(failureOf([&] { algo.close(); }), c.failure);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
    }
}

// Counts held against bcftools stats on a call set where the two count by
// the same rules: biallelic SNPs, MNPs, insertions and deletions of up to 10
// bases that keep their first base, and multi-allelic SNPs.
TEST(ConcordexReport, CountsAgreeWithBcftoolsStats) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    const std::vector<std::pair<std::string, uint32_t>> contigs = {{"chr1", 200000}};
    TempDir dir;
    const std::string ref = dir.file("ref.fa");
    writeNReference(ref, contigs);
    // The draws are integers taken directly from the engine, whose sequence the C++ standard
    // fixes, without a distribution in between.
    std::mt19937 rng(84);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const std::string bases = "ACGT";
    // Gives one of the three bases that differ from `b`, since the offset of 1 to 3 cannot wrap
    // round to the same index.
    auto other = [&](char b) { return bases[(bases.find(b) + 1 + size_t(pick(3))) % 4]; };
    auto randomBases = [&](int n) {
        std::string s;
        for (int k = 0; k < n; ++k) s += bases[size_t(pick(4))];
        return s;
    };
    std::string text = header(contigs, "");
    // Records start at least 20 bases apart and the longest REF has 11 bases, so no two overlap.
    for (int pos = 100; pos + 20 < 200000; pos += 20 + pick(40)) {
        std::string r(1, bases[size_t(pick(4))]), a;
        switch (pick(6)) {
            case 0:
            case 1:
                a = std::string(1, other(r[0]));
                break;
            case 2:
                // Two or three bases, each of them changed. If one were left equal, the record
                // would hold fewer changed bases than its length says, and the two programs might
                // class it differently.
                r += randomBases(1 + pick(2));
                a = r;
                for (char& b : a) b = other(b);
                break;
            case 3:
                // Insertions and the deletions of the next case are at most 10 bases long, so none
                // falls outside the histogram and its frequencies can be computed from all indels.
                a = r + randomBases(1 + pick(10));
                break;
            case 4:
                a = r;
                r += randomBases(1 + pick(10));
                break;
            default: {
                const char x = other(r[0]);
                // `x` and `y` both differ from REF, and `y` is drawn again until it differs from
                // `x` too, so the record has two distinct ALT alleles.
                char y = other(r[0]);
                while (y == x) y = other(r[0]);
                a = std::string(1, x) + "," + y;
                break;
            }
        }
        text += line(pos, r, a);
    }
    const std::string evalPath = writeVcf(dir, "eval", text);
    // The eval file serves as its own comp track. Without a comp track no pair would be dispatched
    // and the tables would have no rows; with this one every eval record has an exact partner.
    auto tables = parseReport(
        runReport(ref, {"--eval", evalPath, "--comp", evalPath, dir.file("r.txt")}, {"three threads", 3, 30000, 1000}));
    std::map<std::string, std::string> sn;
    std::map<int, long> idd;
    long ts = 0, tv = 0;
    // The lines are told apart by their first field. SN lines carry a description and a number,
    // TSTV the transitions and transversions, and IDD an indel length, negative for deletions,
    // with its count. Comment lines begin with '#' and match none of these.
    for (const std::string& l : splitLines(runOk({"bcftools", "stats", evalPath}))) {
        std::vector<std::string> f = splitTabs(l);
        if (f[0] == "SN" && f.size() >= 4) sn[f[2]] = f[3];
        if (f[0] == "TSTV" && f.size() >= 4) ts = std::stol(f[2]), tv = std::stol(f[3]);
        if (f[0] == "IDD" && f.size() >= 4) idd[std::stoi(f[2])] = std::stol(f[3]);
    }
    // Reads the "all" row as a whole number. A missing row gives "", on which std::stol throws, so
    // a missing row ends the test and is not taken for 0.
    auto all = [&](const char* table, const char* column) {
        return std::stol(tables[table].value("comp/eval/none/all", column));
    };
    EXPECT_EQ(all("CountVariants", "nSNPs"), std::stol(sn["number of SNPs:"]));
    EXPECT_EQ(all("CountVariants", "nMNPs"), std::stol(sn["number of MNPs:"]));
    EXPECT_EQ(all("CountVariants", "nInsertions") + all("CountVariants", "nDeletions"),
              std::stol(sn["number of indels:"]));
    EXPECT_EQ(all("CountVariants", "nComplex") + all("CountVariants", "nMixed"), 0);
    EXPECT_EQ(all("MultiallelicSummary", "nMultiSNPs"), std::stol(sn["number of multiallelic SNP sites:"]));
    // TiTvConcordex leaves multi-allelic records out and MultiallelicSummary counts just those,
    // while bcftools gives one total. Only the sum of the two tables can be compared with it.
    EXPECT_EQ(all("TiTvConcordex", "nTi") + all("MultiallelicSummary", "nTi"), ts);
    EXPECT_EQ(all("TiTvConcordex", "nTv") + all("MultiallelicSummary", "nTv"), tv);
    long indels = 0;
    for (const auto& [length, count] : idd) indels += count;
    // Demands a call set of useful size and also keeps the division below from having a zero
    // denominator.
    ASSERT_GT(indels, 500);
    const Table& h = tables["IndelLengthHistogram"];
    for (int r = 0; r < 20; ++r) {
        // Turns the row number into a length, leaving out 0: rows 0 to 9 are -10 to -1 and rows 10
        // to 19 are 1 to 10.
        const int length = r < 10 ? r - 10 : r - 9;
        char expected[32];
        // Formatted with the same two decimals as the report, so the texts can be compared
        // directly. A length bcftools did not list is created as 0 by the map and expected as
        // 0.00.
        snprintf(expected, sizeof expected, "%.2f", double(idd[length]) / double(indels));
        EXPECT_EQ(h.value("comp/eval/none/all", "Freq", size_t(r)), expected) << "length " << length;
    }
    // Every record is its own exact partner.
    EXPECT_EQ(tables["CompOverlap"].value("comp/eval/none/all", "nConcordant"),
              tables["CompOverlap"].value("comp/eval/none/all", "nEvalVariants"));
}

// The report does not depend on the thread count, the shard size or the
// window size.
TEST(ConcordexReport, SameReportForAnyThreadsShardsAndWindows) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    RandomTracks tracks;
    const Layout layouts[] = {
        {"one thread, 1 Mb shards", 1, 1000000, 1000},
        {"eight threads, 10 kb shards", 8, 10000, 1000},
        {"three threads, 457/61", 3, 457, 61},
    };
    std::string first;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.label);
        std::string report = runReport(tracks.ref, tracks.segment, layout);
        // An empty string marks the first layout, whose report becomes the yardstick. It must have
        // more than five rows in CompOverlap; otherwise reports made of headers alone would agree
        // and prove nothing.
        if (first.empty()) {
            first = report;
            EXPECT_GT(parseReport(report)["CompOverlap"].rows.size(), 5u);
            continue;
        }
        // Compares the whole text, so the order of rows, the rounding and the row counts in the
        // format lines must all be the same.
        EXPECT_EQ(report, first);
    }
}

}  // namespace

}  // namespace Concordex_test
