// Mixscore's command line (through the executable: message and exit status
// of every check), its parsed values and seed, and the allele classes and
// bit permutation of the variant records.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/mixture/Mixscore.h"
#include "algo/mixture/VariantRecords.h"
#include "readdata/FastaReference.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace Mixscore_test {

using namespace olvex::test;

namespace {

// Contig names and lengths are the ones the Files constructor gives the reference, so a VCF with
// this header passes the contig check. It ends with the newline of the #CHROM line, so records are
// appended straight after it.
const char kHeader[] =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n##contig=<ID=chr2,length=1000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// A reference, a call set, a resource, and a VCF whose chr1 has another
// length than the reference's.
struct Files {
    // Has to be declared before ref: members are initialised in declaration order, and ref's
    // initialiser calls dir.file.
    TempDir dir;
    std::string ref = dir.file("ref.fa");

    // The "other" header gives chr1 2001 bases against the reference's 2000 and lists no chr2,
    // while its record is a plain A to G call like the one in "calls". That leaves the contig list
    // as the thing a run can object to.
    Files() {
        writeNReference(ref, {{"chr1", 2000}, {"chr2", 1000}});
        write("calls", std::string(kHeader) + "chr1\t10\t.\tA\tG\t50\tPASS\tQD=1\n");
        write("other",
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2001>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\t.\tA\tG\t50\tPASS\t.\n");
    }
    // The order matters: bgzip turns NAME.vcf into NAME.vcf.gz, and tabix then indexes the
    // compressed file. With -f both overwrite what an earlier call with the same name left behind.
    void write(const std::string& name, const std::string& text) const {
        writeFile(dir.file(name + ".vcf"), text);
        runOk({"bgzip", "-f", dir.file(name + ".vcf")});
        runOk({"tabix", "-f", "-p", "vcf", dir.file(name + ".vcf.gz")});
    }
    // Builds the path only; the file exists once write has been called with the same name.
    std::string vcf(const std::string& name) const { return dir.file(name + ".vcf.gz"); }
};

// Words with "{calls}", "{other}", "{dir}" replaced by the files' paths.
std::vector<std::string> resolve(const Files& f, const std::vector<std::string>& words) {
    std::vector<std::string> out;
    // Each word is taken by value, so the caller's list keeps its placeholders and can be resolved
    // again.
    for (std::string w : words) {
        // A further file made by Files::write needs its name added here, or its placeholder
        // reaches the program as literal text.
        for (const char* name : {"calls", "other"}) {
            const std::string key = std::string("{") + name + "}";
            // Searches again from the start after each replacement, so a word may hold the
            // placeholder more than once. The loop ends because the inserted path doesn't contain
            // the placeholder itself.
            for (size_t at; (at = w.find(key)) != std::string::npos;) w.replace(at, key.size(), f.vcf(name));
        }
        // The 5 is the length of "{dir}" and has to change with it.
        for (size_t at; (at = w.find("{dir}")) != std::string::npos;) w.replace(at, 5, f.dir.path());
        out.push_back(w);
    }
    return out;
}

// One run of the executable. With reference false the -r option is left out. Both segment and
// message may hold placeholders, which the loop over the cases resolves; before is compared as
// written, so it can't hold any.
struct CommandCase {
    const char* label;
    bool reference;
    std::vector<std::string> segment;
    int status;
    std::string message;  // a line of standard error
    std::string before;   // a line that comes earlier, when not empty
};

// Every check of the command line: its message (a whole line of standard
// error) and exit status; the resolved component count is printed before the
// positional checks. Texts of the resource parameters are read where they
// are given, so a misspelt key never trains with a default.
TEST(MixscoreCommandLine, EveryCheckEndsTheRunWithItsMessage) {
    // Comes before Files is built, because its constructor already runs bgzip and tabix.
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    // Strictly option and value in turn: with and without walk this list in steps of two, so a
    // flag that takes no value would shift every pair after it.
    const std::vector<std::string> ok = {
        "--vcf",        "{calls}",      "--resource", "{calls}",         "--resource_param",
        "r,known=true", "--annotation", "QD",         "--tranches_file", "{dir}/t"};
    // The good words with `extra` after them; an option of the good words
    // that `extra` gives again takes the extra value in its place (an
    // option taken once is given once).
    auto with = [&](std::vector<std::string> extra, bool output = true) {
        std::vector<std::string> s = ok;
        // Written as i + 1 < size so that an empty list doesn't wrap below zero. A single word,
        // such as "--no_such" or "x", never enters the loop and is simply appended.
        for (size_t i = 0; i + 1 < extra.size(); ++i) {
            // Options that repeat are added to, not replaced.
            if (extra[i] == "--resource" || extra[i] == "--resource_param" || extra[i] == "--annotation") continue;
            for (size_t j = 0; j + 1 < s.size(); j += 2)
                if (s[j] == extra[i]) {
                    // Example: for {"--vcf", "{other}"} the value "{calls}" behind --vcf becomes
                    // "{other}", and the pair is then erased from extra, which leaves nothing to
                    // append.
                    s[j + 1] = extra[i + 1];
                    extra.erase(extra.begin() + i, extra.begin() + i + 2);
                    // After the erase, the next pair has moved to position i, so i must stay
                    // there. At i = 0 the unsigned value wraps and the loop's ++i brings it back
                    // to 0. The break is needed as well, since extra[i] may no longer exist.
                    --i;
                    break;
                }
        }
        // What is left goes behind the good words and before the output path, so with({"x"})
        // yields two positional words, x and then o.vcf.
        s.insert(s.end(), extra.begin(), extra.end());
        if (output) s.push_back("{dir}/o.vcf");
        return s;
    };
    // Drops each pair whose option starts with the given text. It is a prefix match, so
    // "--resource" removes --resource_param too, which the "no resource" case relies on; an option
    // that is a prefix of another can't be removed alone.
    auto without = [&](const std::string& option) {
        std::vector<std::string> s;
        for (size_t i = 0; i < ok.size(); i += 2)
            if (ok[i].rfind(option, 0) != 0) s.insert(s.end(), {ok[i], ok[i + 1]});
        s.push_back("{dir}/o.vcf");
        return s;
    };
    // Messages are compared as whole lines, so spelling and number format must equal the program's
    // output. Cases built without an output path get as far as the positional check, which lets
    // them show the component count: 8 by default, 4 for INDEL, 8 for BOTH. "annotation twice"
    // works because with adds a repeatable option instead of replacing it, so QD is given twice.
    const CommandCase cases[] = {
        {"unknown option", true, with({"--no_such"}), 1, "Mixscore: unknown option", ""},
        {"option without value", true, with({"--annotation"}, false), 1, "Mixscore: unknown option", ""},
        {"no output", true, with({}, false), 1, "Mixscore: missing output file", "maxGaussians = 8"},
        {"extra output", true, with({"x"}), 1, "Mixscore: extra argument after output", ""},
        {"INDEL resolves 4", true, with({"--var_type", "INDEL"}, false), 1, "Mixscore: missing output file",
         "maxGaussians = 4"},
        {"BOTH resolves 8", true, with({"--var_type", "both"}, false), 1, "Mixscore: missing output file",
         "maxGaussians = 8"},
        {"no reference", false, with({}), 1, "Error: Mixscore: Missing reference", "maxGaussians = 8"},
        {"no input", true, without("--vcf"), 1, "Mixscore: missing input vcf file", ""},
        // Neither --resource nor --resource_param.
        {"no resource", true, without("--resource"), 1, "Mixscore: missing options --resource and --resource_param",
         ""},
        {"no tranches file", true, without("--tranches_file"), 1, "Mixscore: missing option --tranches_file", ""},
        {"no annotation", true, without("--annotation"), 1, "Mixscore: missing option --annotation", ""},
        {"max_gaussians 0", true, with({"--max_gaussians", "0"}), 1,
         "Error: Mixscore: max_gaussians val 0 is out of range [1, 100]", ""},
        {"tranche 100.5", true, with({"--tranche", "100.5"}), 1,
         "Error: Mixscore: tranche val 100.5 is out of range [0.000000, 100.000000]", ""},
        {"std_thresh -1", true, with({"--std_thresh", "-1"}), 1,
         "Error: Mixscore: std_thresh val -1 is not a double >= 0.000000", ""},
        {"max_iter not a number", true, with({"--max_iter", "7x"}), 1, "Error: Mixscore: Invalid max_iter value 7x",
         ""},
        {"max_iter in hexadecimal", true, with({"--max_iter", "0x10"}), 1,
         "Error: Mixscore: Invalid max_iter value 0x10", ""},
        {"shrinkage not a number", true, with({"--shrinkage", "nan"}), 1,
         "Error: Mixscore: shrinkage val nan is not a double > 0.000000", ""},
        {"srand overflow", true, with({"--srand", "99999999999999999999"}), 1,
         "Error: Mixscore: srand val 99999999999999999999 is out of range", ""},
        {"all_poly not a boolean", true, with({"--all_poly", "yes"}), 1, "Error: Mixscore: Invalid all_poly value yes",
         ""},
        {"bad var_type", true, with({"--var_type", "MNP"}), 1, "Error: Mixscore: Invalid var_type value MNP", ""},
        {"annotation twice", true, with({"--annotation", "QD"}), 1, "Mixscore: --annotation QD duplicated", ""},
        {"two resources in a row", true, with({"--resource", "{calls}", "--resource", "{calls}"}), 1,
         "Mixscore: --resource_param need follow --resource", ""},
        {"trailing resource", true, with({"--resource", "{calls}"}), 1,
         "Mixscore: --resource_param need follow --resource", ""},
        {"parameters without resource", true, with({"--resource_param", "r,bad=true"}), 1,
         "Mixscore: --resource_param need follow --resource", ""},
        {"input contigs disagree", true, with({"--vcf", "{other}"}), 1,
         "Mixscore: Contigs in vcf {other} are not compatible with reference", ""},
        {"resource contigs disagree", true, with({"--resource", "{other}", "--resource_param", "r,bad=true"}), 1,
         "Mixscore: Contigs in vcf {other} are not compatible with reference", ""},
        {"resource text without comma", true, with({"--resource", "{calls}", "--resource_param", "nocomma"}), 1,
         "Error: Mixscole: Failed to parse training data source nocomma", ""},
        {"resource flag not a boolean", true, with({"--resource", "{calls}", "--resource_param", "r,truth=1"}), 1,
         "Error: resource_param: Invalid truth value 1", ""},
        {"resource prior not a number", true, with({"--resource", "{calls}", "--resource_param", "r,prior=x"}), 1,
         "Error: resource_param: Invalid prior value x", ""},
        // A prior lies in [0, 3000]: past it, the log odds would not be
        // finite.
        {"resource prior in hexadecimal", true, with({"--resource", "{calls}", "--resource_param", "r,prior=0x10"}), 1,
         "Error: resource_param: Invalid prior value 0x10", ""},
        {"resource prior past finite log odds", true,
         with({"--resource", "{calls}", "--resource_param", "r,prior=1e308"}), 1,
         "Error: resource_param: prior val 1e308 is out of range [0.000000, 3000.000000]", ""},
        {"resource prior not a number at all", true, with({"--resource", "{calls}", "--resource_param", "r,prior=nan"}),
         1, "Error: resource_param: prior val nan is out of range [0.000000, 3000.000000]", ""},
        {"resource prior negative", true, with({"--resource", "{calls}", "--resource_param", "r,prior=-5"}), 1,
         "Error: resource_param: prior val -5 is out of range [0.000000, 3000.000000]", ""},
        {"resource prior infinite", true, with({"--resource", "{calls}", "--resource_param", "r,prior=inf"}), 1,
         "Error: resource_param: prior val inf is out of range [0.000000, 3000.000000]", ""},
        {"resource key misspelt", true, with({"--resource", "{calls}", "--resource_param", "r,priorr=12"}), 1,
         "Error: resource_param: Unknown key priorr: the keys are known, training, bad, truth, consensus and prior",
         ""},
        // An empty item, the name's place included, is refused once.
        {"resource text with an empty item", true, with({"--resource", "{calls}", "--resource_param", "r,,known=true"}),
         1,
         "Mixscore: --resource_param holds an empty item in \"r,,known=true\": it takes NAME,KEY=VALUE,... with no "
         "item "
         "empty",
         ""},
        {"resource without a name", true, with({"--resource", "{calls}", "--resource_param", " ,known=true"}), 1,
         "Mixscore: --resource_param holds an empty item in \" ,known=true\": it takes NAME,KEY=VALUE,... with no item "
         "empty",
         ""},
        {"resource key empty", true, with({"--resource", "{calls}", "--resource_param", "r,=5"}), 1,
         "Error: resource_param: Unknown key \"\": the keys are known, training, bad, truth, consensus and prior", ""},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> argv = {olvexBin(), "-t", "2"};
        if (c.reference) argv.insert(argv.end(), {"-r", f.ref});
        argv.push_back("--algo");
        argv.push_back("Mixscore");
        for (const std::string& w : resolve(f, c.segment)) argv.push_back(w);
        CommandResult r = run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> lines = splitLines(r.err);
        // The contig messages contain the path of the VCF, so the expected text needs the same
        // replacement as the words.
        const std::string message = resolve(f, {c.message})[0];
        // The message may stand anywhere among the lines of standard error; other output around it
        // doesn't matter.
        auto line = std::find(lines.begin(), lines.end(), message);
        EXPECT_NE(line, lines.end()) << r.err;
        if (!c.before.empty()) {
            // The search range ends at the message, so getting line back means that nothing was
            // found before it. A matching line printed after the message therefore fails the
            // check.
            EXPECT_NE(std::find(lines.begin(), line, c.before), line) << r.err;
        }
        // The directory is shared by all cases, so an output file left by one case also fails the
        // cases after it.
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("o.vcf")));
    }
}

// Builds the algo in this process from its segment (the reference of `f`).
struct Built {
    // Members are destroyed in reverse order, so algo goes first, while the context and reference
    // it was given still exist. Keep algo declared last. ctx.reference points at the member of
    // this same object, so a Built must stay where it was constructed.
    FastaReference reference;
    AlgoContext ctx;
    std::unique_ptr<Mixscore> algo;

    Built(const Files& f, std::vector<std::string> words) {
        reference.open(f.ref.c_str());
        ctx.reference = &reference;
        // Stands in for the words before --algo; the test of commandLineText expects it at the
        // start of that text.
        ctx.commandLine = "olvex -r ref.fa";
        words = resolve(f, words);
        // Takes the place of argv[0], so the options start at index 1.
        words.insert(words.begin(), "Mixscore");
        // The pointers refer to the strings in words, so that list must be complete before they
        // are collected: a later insert could move the strings. They are valid only until this
        // constructor returns.
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        // Keeps what the Mixscore constructor prints out of the test's own output; the captured
        // text is dropped.
        testing::internal::CaptureStderr();
        algo = std::make_unique<Mixscore>(&ctx, int(argv.size()), argv.data());
        testing::internal::GetCapturedStderr();
    }
};

TEST(MixscoreOptions, ValuesReachTheirFields) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    // --max_gaussians, --max_iter and the tolerance are deliberately absent, so the checks below
    // also cover values that are resolved or defaulted.
    Built b(f, {"-v",
                "{calls}",
                "--var_type",
                "indel",
                "--resource",
                "{calls}",
                "--resource_param",
                "hapmap,known=false,training=TRUE,truth=true,prior=15",
                "--aggregate_data",
                "{calls}",
                "--annotation",
                "QD",
                "--annotation",
                "MQ",
                "--tranche",
                "99.5",
                "--tranche",
                "90",
                "--ignore_input_filters",
                "LowQual,.,X",
                "--all_poly",
                "true",
                "--target_titv",
                "3",
                "--consistent",
                "--max_neg_gaussians",
                "3",
                "--partsize",
                "0256",
                "--max_mq",
                "59.5",
                "--std_thresh",
                "5",
                "--bad_lod_thresh",
                "-4.5",
                "--debug",
                "1",
                "--plot_file",
                "{dir}/plot.txt",
                "--tranches_file",
                "{dir}/t",
                "{dir}/o.vcf"});
    const Mixscore& m = *b.algo;
    // The type is recognised in lower case, while varTypeText keeps the word as it was typed.
    EXPECT_EQ(m.varType(), Mixscore::INDEL);
    EXPECT_EQ(m.varTypeText(), "indel");
    // Not given on the command line: 4 is the count that INDEL resolves to.
    EXPECT_EQ(m.param().maxGaussians, 4);
    EXPECT_EQ(m.param().maxNegGaussians, 3);
    // Read as octal, 0256 would be 2*64 + 5*8 + 6 = 174.
    EXPECT_EQ(m.param().partSize, 256);  // a leading zero is decimal
    EXPECT_EQ(m.param().consistent, 1);
    EXPECT_EQ(m.param().maxMq, 59.5);  // a cap of the MQ annotation, whole or not
    EXPECT_EQ(m.param().stdThresh, 5);
    EXPECT_EQ(m.param().badLodThresh, -4.5);
    EXPECT_EQ(m.param().debug, 1);
    // This and the next value were not given, so they are the defaults.
    EXPECT_EQ(m.param().maxIter, 150);
    EXPECT_EQ(m.param().probTol, 0.002);
    EXPECT_EQ(m.annotationNames(), (std::vector<std::string>{"QD", "MQ"}));
    // Expected in the order given, not ascending.
    EXPECT_EQ(m.trancheLevels(), (std::vector<double>{99.5, 90}));
    // The text is split at commas, and the "." entry is not kept as a filter name.
    EXPECT_EQ(m.ignoredFilters(), (std::set<std::string>{"LowQual", "X"}));
    EXPECT_TRUE(m.allPoly());
    EXPECT_EQ(m.targetTitv(), 3);
    EXPECT_EQ(m.outputPath(), f.dir.file("o.vcf"));
    // The order is part of the check: the output VCF, then the tranches file, then the plot file.
    EXPECT_EQ(m.outputPaths, (std::vector<std::string>{f.dir.file("o.vcf"), f.dir.file("t"), f.dir.file("plot.txt")}));
    // rfind with position 0 tests for a prefix: the context's command line, then --algo Mixscore,
    // then the segment's words.
    EXPECT_EQ(m.commandLineText().rfind("olvex -r ref.fa --algo Mixscore -v ", 0), 0u) << m.commandLineText();
    EXPECT_EQ(m.contigs().size(), 2u);
    // Indices count from 0, so the second contig has index 1.
    EXPECT_EQ(m.contigIndex().at("chr2"), 1);

    // Open does not check the run mode (the mask holds traversal only).
    EXPECT_EQ(m.modeMask, modeBit(TRAVERSAL_MODE));
    // Set to a mode outside modeMask before open is called, so an open that checked the mode would
    // show up here.
    b.ctx.mode = NON_TRAVERSAL_MODE;
    b.algo->open();
    // An ASSERT, because the first element is read right after it.
    ASSERT_EQ(m.resources().size(), 1u);
    const TrainingSource& r = m.resources()[0];
    EXPECT_EQ(r.name, "hapmap");
    // TRUE is accepted in capitals as well. The bad and consensus keys were not given and stay
    // false.
    EXPECT_TRUE(!r.known && r.training && r.truth && !r.bad && !r.consensus);
    EXPECT_EQ(r.prior, 15);
    // Closing empties the resource list, so r must not be used from here on.
    b.algo->close();
    EXPECT_TRUE(m.resources().empty());
}

// The default seed leaves the state 0x746B271FB355 after the discarded
// steps; any seed gives the same draws on every run; seed 0 takes one from
// the system, so two runs differ (equal by chance once in 2^32).
TEST(MixscoreOptions, SeedAndDiscardedSteps) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    // A null seed leaves --srand out altogether, which is different from passing "0". Each call
    // constructs a complete algo, so two calls with the same seed stand for two runs.
    auto build = [&](const char* seed) {
        std::vector<std::string> words = {
            "-v",           "{calls}", "--resource",      "{calls}", "--resource_param", "r,bad=true",
            "--annotation", "QD",      "--tranches_file", "{dir}/t", "{dir}/o.vcf"};
        // Goes in at the front so that the output path remains the last word.
        if (seed) words.insert(words.begin(), {"--srand", seed});
        return std::make_unique<Built>(f, words);
    };
    auto byDefault = build(nullptr);
    EXPECT_EQ(byDefault->algo->seed(), Mixscore::kDefaultSeed);
    // Checked before nextDouble, which advances the generator and so changes the state.
    EXPECT_EQ(byDefault->algo->rng().state(), 0x746B271FB355);
    EXPECT_EQ(byDefault->algo->rng().nextDouble(), 0.8991115004368746);

    JavaUtil::Random expected(-5);
    // Steps a separate generator with the same seed 801 times. States are compared instead of
    // drawn values, so one step more or less in the constructor is noticed.
    for (int i = 0; i < 801; ++i) expected.next(7);
    auto a = build("-5"), b = build("-5");
    EXPECT_EQ(a->algo->rng().state(), expected.state());
    EXPECT_EQ(b->algo->rng().state(), expected.state());

    auto s1 = build("0"), s2 = build("0");
    // seed() reports the value taken from the system, not the 0 that asked for it.
    EXPECT_NE(s1->algo->seed(), 0);
    EXPECT_NE(s1->algo->seed(), s2->algo->seed());
    // With the next line, holds the drawn seed to the range of a signed 32-bit integer.
    EXPECT_GE(s1->algo->seed(), INT32_MIN);
    EXPECT_LE(s1->algo->seed(), INT32_MAX);
}

TEST(VariantRecords, ClassifyVariantAlleles) {
    // The bits are a union over the comma-separated ALT entries. An entry as long as REF but
    // different is a SNP at one base and an MNP at more; a different length is an indel, so the
    // nine characters of <NON_REF> against A count as one. Example: "G,AT,C" against A gives SNP,
    // indel, SNP, so both bits and a count of 3. Entries that are empty or equal to REF set no bit
    // but are counted, so even an empty ALT counts 1.
    struct Case {
        const char* ref;
        const char* alt;
        uint16_t bits, count;
    } cases[] = {
        {"A", "G", kVariantSnp, 1},
        {"A", ".", kVariantSnp, 1},  // "." is an entry of REF's length
        {"A", "<NON_REF>", kVariantIndel, 1},
        {"A", "G,", kVariantSnp, 2},  // the empty entry counts, adds nothing
        {"A", ",", 0, 2},
        {"A", "", 0, 1},
        {"A", "A", 0, 1},            // equal to REF
        {"A", "a", kVariantSnp, 1},  // compared case-sensitively
        {"AC", "GT", kVariantMnp, 1},
        {"AC", "GT,A", kVariantMnp | kVariantIndel, 2},
        {"A", "G,AT,C", kVariantSnp | kVariantIndel, 3},
        {"AT", "A", kVariantIndel, 1},
        {"ACG", "ACG,TCG", kVariantMnp, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + " " + c.alt);
        // None of the cases expects 99, so a call that leaves the count unwritten fails.
        uint16_t count = 99;
        EXPECT_EQ(classifyVariantAlleles(c.ref, c.alt, &count), c.bits);
        EXPECT_EQ(count, c.count);
        // The count is optional: a null pointer is accepted and the bits stay the same.
        EXPECT_EQ(classifyVariantAlleles(c.ref, c.alt, nullptr), c.bits);
    }
}

TEST(VariantRecords, PermuteBitVector) {
    std::vector<bool> bits = {true, false, false, true};
    // New bit i is the old bit at index order[i]: old bits 3, 0 and 1 are true, true and false.
    // The result takes the length of the index list, so old bit 2, which isn't listed, disappears.
    permuteBitVector(bits, {3, 0, 1});
    EXPECT_EQ(bits, (std::vector<bool>{true, true, false}));
    // An empty index list is valid and leaves an empty vector, not the old bits.
    permuteBitVector(bits, {});
    EXPECT_TRUE(bits.empty());
}

}  // namespace

}  // namespace Mixscore_test
