// Mixfilter through the executable: the checks of its command line and
// models, the header it writes, and the records it calibrates, in cutoff
// mode against bcftools annotate and filter, in tranche mode case by case.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/mixture/Mixfilter.h"
#include "base/StringUtils.h"
#include "readdata/FastaReference.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace Mixfilter_test {

using namespace olvex::test;

namespace {

// Joined onto the DP line, these five lines form the expected INFO block of the header test. They
// stand in byte order of their IDs, so culprit in lower case follows VQSLOD, and adding a line out
// of order would break that expectation.
const std::string kRecalInfos =
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
    "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"Used as a negative training site\">\n"
    "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"Used as a positive training site\">\n"
    "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds of being a true variant\">\n"
    "##INFO=<ID=culprit,Number=1,Type=String,Description=\"The annotation which was the worst performing\">\n";
// The header test expects this line to be carried from the recal file into the output, directly
// before Mixfilter's own command line.
const std::string kRecalCommandLine =
    "##ZelkorinCommandLine.Mixscore=<ID=Mixscore,Version=\"1\",Date=\"2026-01-01T00:00:00Z\",CommandLine=\"mix\">\n";
// A sites-only header with eight columns. Written alone it is a recal file without records, which
// is enough for tests that stop at setup or look only at the header. It is built from the two
// strings above, so it has to be defined after them.
const std::string kRecalHeader = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n" + kRecalInfos +
                                 kRecalCommandLine + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Ends before the column line so that a test can append further FILTER or INFO lines and then
// kColumns. The PASS description differs on purpose from the "Passed all filters" expected in the
// output, which shows that the input's line gets replaced.
const char kCallsHeader[] =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// Writes one row for each (target, minVQSLod) pair. A filter name spans from the previous target
// to its own, so {90, 2.5}, {99, 1.0} gives VQSRTrancheSNP0.00to90.00 and
// VQSRTrancheSNP90.00to99.00. The pairs must come in ascending order of target for the names to
// chain.
std::string tranchesText(const std::vector<std::pair<double, double>>& targetAndLod) {
    std::string text =
        "# Variant quality score tranches file\n# Version number 5\n"
        "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
        "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";
    double previous = 0;
    for (const auto& [target, lod] : targetAndLod) {
        char row[256];
        // Two decimals for targets and four for the LOD. The expected filter names in the tests,
        // such as 99.90to100.00, depend on the two-decimal form.
        snprintf(row, sizeof row, "%.2f,0,10,0.0000,2.0000,%.4f,VQSRTrancheSNP%.2fto%.2f,SNP,10,9,0.9000\n", target,
                 lod, previous, target);
        text += row;
        previous = target;
    }
    return text;
}

// A reference chr1 of 2000 bases, the four-tranche file of the header
// cases ("tranches"), and VCFs written on demand, bgzipped and indexed.
struct Files {
    // Must stay the first member: the initializers of ref and tranches call dir.file, and members
    // are initialized in order of declaration.
    TempDir dir;
    std::string ref = dir.file("ref.fa");
    std::string tranches = dir.file("snp.tranches");

    Files() {
        // Only the name and length of the contig count for these tests, so the reference has no
        // real sequence.
        writeNReference(ref, {{"chr1", 2000}});
        writeFile(tranches, tranchesText({{90, 2.5}, {99, 1.0}, {99.9, -1.0}, {100, -3.0}}));
    }
    // Returns the path of the compressed file, not of the text. The text must be sorted by
    // position for tabix to index it. The -f flags let a test write the same name again, as the
    // header test does with "calls" for each of its cases.
    std::string vcf(const std::string& name, const std::string& text) const {
        writeFile(dir.file(name + ".vcf"), text);
        runOk({"bgzip", "-f", dir.file(name + ".vcf")});
        runOk({"tabix", "-f", "-p", "vcf", dir.file(name + ".vcf.gz")});
        return dir.file(name + ".vcf.gz");
    }
};

// The lines of a run's output: header lines and records apart.
struct Output {
    std::vector<std::string> header, records;
};

Output readOutput(const std::string& path) {
    Output out;
    // gzip can read the output because bgzip's format is a series of ordinary gzip members.
    for (const std::string& line : splitLines(runOk({"gzip", "-dc", path})))
        (line.rfind("#", 0) == 0 ? out.header : out.records).push_back(line);
    return out;
}

// Puts the run options before --algo and the algo's own words after it. A caller that passes
// runOptions replaces the default "-t 2" as a whole. It uses run and not runOk, so a failing exit
// status comes back to the test for checking.
CommandResult runMixfilter(const Files& f, const std::vector<std::string>& segment,
                           const std::vector<std::string>& runOptions = {"-t", "2"}) {
    std::vector<std::string> argv = {olvexBin(), "-r", f.ref};
    argv.insert(argv.end(), runOptions.begin(), runOptions.end());
    argv.insert(argv.end(), {"--algo", "Mixfilter"});
    argv.insert(argv.end(), segment.begin(), segment.end());
    return run(argv);
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    // Each search starts again from the beginning of the text, so the value must not contain the
    // key and the key must not be empty, or the loop would not end. Turning "SNP" into "INDEL"
    // meets this.
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

struct ErrorCase {
    const char* label;
    std::vector<std::string> segment;  // {calls}, {other}, {recal}, {tranches}, {out} stand for the files
    // In the table below, 255 goes with the cases that end in "Failed to load vqsr model", and 1
    // with the rest.
    int status;
    std::string message;  // a whole line of standard error
    std::string before;   // a line that comes earlier, when not empty
    // The record past the contig's end is the one case that sets this to false: it is met while
    // records are being read, so the test makes no claim there about the output file.
    bool leavesNoOutput = true;
};

// The input files are made once and shared by the table. Each case names them by placeholders in
// braces, which are replaced by real paths in both the arguments and the expected messages just
// before its run.
TEST(MixfilterCommandLine, EveryCheckEndsTheRunWithItsMessageAndNoOutput) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "gzip"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    const std::string calls =
        f.vcf("calls", std::string(kCallsHeader) + kColumns + "chr1\t10\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n");
    // Same contig name as the reference but length 2001 against 2000, so a comparison by name
    // alone would accept it.
    const std::string other = f.vcf("other",
                                    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2001>\n"
                                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\t.\tA\tG\t50\tPASS\t.\n");
    // Records on a contig the reference lacks, in a header without contig
    // lines, and a record past the contig's end: without a check they would
    // be left out of the output without a word.
    const std::string elsewhere = f.vcf("elsewhere",
                                        "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                        "chr1\t10\t.\tA\tG\t50\tPASS\t.\nchr9\t10\t.\tA\tG\t50\tPASS\t.\n");
    // The header agrees with the reference, so the contig check passes and the fault shows only at
    // the second record, 2500 on a contig of 2000 bases.
    const std::string past = f.vcf("past", std::string(kCallsHeader) + kColumns +
                                               "chr1\t10\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n"
                                               "chr1\t2500\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n");
    const std::string recal = f.vcf("recal", kRecalHeader);
    const std::string out = f.dir.file("out.vcf.gz");
    const std::string indel = f.dir.file("indel.tranches");
    // The replacement changes the model column and the filter names together, giving for example
    // VQSRTrancheINDEL90.00to99.00 with model INDEL.
    writeFile(indel, replaced(tranchesText({{90, 2.5}, {99, 1.0}}), "SNP", "INDEL"));
    // A complete bundle that the cases extend with ",key=value" to reach one check at a time.
    const std::string snp = "var_type=SNP,recal={recal},tranches_file={tranches}";
    const std::string plain[] = {"--recal", "{recal}", "--tranches_file", "{tranches}"};
    // Wraps the words with the input before and the output after, so a case states only the
    // options it is about.
    auto with = [&](std::vector<std::string> words) {
        std::vector<std::string> s = {"--vcf", "{calls}"};
        s.insert(s.end(), words.begin(), words.end());
        s.push_back("{out}");
        return s;
    };
    // The plain words before `words`, less any option `words` gives again
    // (an option is given once).
    auto plainWith = [&](std::vector<std::string> words) {
        std::vector<std::string> own;
        // Walks over option and value pairs. For words holding "--tranches_file {indel}" only the
        // --recal pair is kept from the plain options, and the case's own tranches file stands
        // alone.
        for (size_t i = 0; i + 1 < std::size(plain); i += 2)
            if (std::find(words.begin(), words.end(), plain[i]) == words.end())
                own.insert(own.end(), {plain[i], plain[i + 1]});
        words.insert(words.begin(), own.begin(), own.end());
        return with(words);
    };
    // Each message must equal a whole line of standard error, prefix included: some of the checks
    // print "Error: " in front and others do not. A case with a non-empty last string also pins
    // the more specific line that has to come before the general one.
    const ErrorCase cases[] = {
        {"unknown option", plainWith({"--no_such", "1"}), 1, "Mixfilter: unknown option", ""},
        {"no output",
         {"--vcf", "{calls}", "--recal", "{recal}", "--tranches_file", "{tranches}"},
         1,
         "Mixfilter: missing output file",
         ""},
        {"no input",
         {"--recal", "{recal}", "--tranches_file", "{tranches}", "{out}"},
         1,
         "Mixfilter: missing input vcf file",
         ""},
        {"contigs of another length",
         {"--vcf", "{other}", "--recal", "{recal}", "--tranches_file", "{tranches}", "{out}"},
         1,
         "Mixfilter: Contigs in vcf {other} are not compatible with reference",
         ""},
        {"SNP twice", with({"--vqsr_model", snp, "--vqsr_model", snp + ",sensitivity=90"}), 1,
         "Error: Mixfilter: Duplicated vqsr model for var_type SNP", ""},
        {"SNP then BOTH",
         with({"--vqsr_model", snp, "--vqsr_model", "var_type=BOTH,recal={recal},tranches_file={tranches}"}), 1,
         "Error: Mixfilter: vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP", ""},
        {"bundle without recal", with({"--vqsr_model", "var_type=SNP,tranches_file={tranches}"}), 1,
         "Error: Mixfilter: Failed to parse recal model \"var_type=SNP,tranches_file={tranches}\"",
         "Error: recal_mode: Missing param recal"},
        {"bundle with an unknown key", with({"--vqsr_model", snp + ",colour=red"}), 1,
         "Error: Mixfilter: Failed to parse recal model \"" + snp + ",colour=red\"",
         "Error: recal_mode: Unknown param colour"},
        {"bundle and plain options", with({"--vqsr_model", snp, "--sensitivity", "99"}), 1,
         "Error: Mixfilter: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, "
         "vqslod_cutoff] are exclusive",
         ""},
        // Numbers are checked where they are given, read as every option's.
        {"sensitivity above 100", plainWith({"--sensitivity", "100.5"}), 1,
         "Error: Mixfilter: sensitivity val 100.5 is out of range [0.000000, 100.000000]", ""},
        {"sensitivity not a number", plainWith({"--sensitivity", "99x"}), 1,
         "Error: Mixfilter: Invalid sensitivity value 99x", ""},
        {"sensitivity in hexadecimal", plainWith({"--sensitivity", "0x63"}), 1,
         "Error: Mixfilter: Invalid sensitivity value 0x63", ""},
        {"cutoff not a number", plainWith({"--vqslod_cutoff", "nan"}), 1,
         "Error: Mixfilter: Invalid vqslod_cutoff value nan", ""},
        {"bundle cutoff infinite", with({"--vqsr_model", snp + ",vqslod_cutoff=inf"}), 1,
         "Error: Mixfilter: Failed to parse recal model \"" + snp + ",vqslod_cutoff=inf\"",
         "Error: recal_mode: Invalid vqslod_cutoff value inf"},
        {"bundle sensitivity not a number", with({"--vqsr_model", snp + ",sensitivity=9O"}), 1,
         "Error: Mixfilter: Failed to parse recal model \"" + snp + ",sensitivity=9O\"",
         "Error: recal_mode: Invalid sensitivity value 9O"},
        // Tranches of the other variant class would cut these records at its
        // thresholds, under its filter names.
        {"SNP records, INDEL tranches", plainWith({"--tranches_file", "{indel}", "--sensitivity", "99"}), 255,
         "Error: Mixfilter: Failed to load vqsr model",
         "Error: Mixfilter: The tranches file {indel} is of model INDEL, but var_type is SNP"},
        {"INDEL records, SNP tranches", plainWith({"--var_type", "INDEL", "--sensitivity", "90"}), 255,
         "Error: Mixfilter: Failed to load vqsr model",
         "Error: Mixfilter: The tranches file {tranches} is of model SNP, but var_type is INDEL"},
        {"BOTH bundle, SNP tranches",
         with({"--vqsr_model", "var_type=BOTH,recal={recal},tranches_file={tranches},sensitivity=99"}), 255,
         "Error: vqsl_model_BOTH: Failed to load vqsr model",
         "Error: vqsl_model_BOTH: The tranches file {tranches} is of model SNP, but var_type is BOTH"},
        {"bad var_type", plainWith({"--var_type", "MNP"}), 1, "Error: Mixfilter: Invalid var_type value MNP", ""},
        {"sensitivity with cutoff", plainWith({"--sensitivity", "99", "--vqslod_cutoff", "1"}), 255,
         "Error: Mixfilter: Failed to load vqsr model",
         "Error: Mixfilter: Cannot set both --sensitivity and --vqslod_cutoff"},
        // The output would be created over the records being read.
        {"output over the input",
         {"--vcf", "{calls}", "--recal", "{recal}", "--tranches_file", "{tranches}", "{calls}"},
         1,
         "Output file {calls} of Mixfilter is the input file {calls}",
         ""},
        {"records on a contig the reference lacks",
         {"--vcf", "{elsewhere}", "--recal", "{recal}", "--tranches_file", "{tranches}", "{out}"},
         1,
         "Mixfilter: Contigs in vcf {elsewhere} are not compatible with reference",
         ""},
        {"record past the contig's end",
         {"--vcf", "{past}", "--recal", "{recal}", "--tranches_file", "{tranches}", "{out}"},
         1,
         "Error: Corrupt vcf file {past}: record at chr1:2500 lies past the end of contig chr1 of length 2000 in the "
         "reference",
         "",
         false},
    };
    auto resolve = [&](std::string w) {
        // The placeholders are replaced one after another over the same string, so a word may hold
        // several, as the bundles do with {recal} and {tranches}.
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"{calls}", calls},
                                                                                         {"{elsewhere}", elsewhere},
                                                                                         {"{past}", past},
                                                                                         {"{other}", other},
                                                                                         {"{recal}", recal},
                                                                                         {"{tranches}", f.tranches},
                                                                                         {"{indel}", indel},
                                                                                         {"{out}", out}})
            w = replaced(w, key, value);
        return w;
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> segment;
        for (const std::string& w : c.segment) segment.push_back(resolve(w));
        CommandResult r = runMixfilter(f, segment);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> lines = splitLines(r.err);
        // Finds an exact line and not a substring, so extra or missing words in a message fail the
        // case.
        auto line = std::find(lines.begin(), lines.end(), resolve(c.message));
        EXPECT_NE(line, lines.end()) << r.err;
        if (!c.before.empty()) {
            // The search covers only the lines ahead of the final message, and getting `line` back
            // means nothing was found there. This checks the order of the two lines as well as
            // their presence.
            EXPECT_NE(std::find(lines.begin(), line, resolve(c.before)), line) << r.err;
        }
        if (c.leavesNoOutput) {
            EXPECT_FALSE(std::filesystem::exists(out));
        }
        // Clears what a case may have left, so that the next one's check for a missing output is
        // not misled. Removing a file that does not exist is no error here.
        std::filesystem::remove(out);
    }
}

// Builds the algo in this process from its segment.
struct Built {
    // ctx points to this reference and the algo is given ctx, so the order of declaration matters:
    // members are destroyed in reverse, and the algo goes first.
    FastaReference reference;
    AlgoContext ctx;
    std::unique_ptr<Mixfilter> algo;

    // Takes the words by value because argv needs writable strings. Those strings end with the
    // constructor, while reference, ctx and algo stay for the test to inspect.
    Built(const std::string& ref, std::vector<std::string> words) {
        reference.open(ref.c_str());
        ctx.reference = &reference;
        ctx.commandLine = "olvex -r ref.fa";
        // Has to happen before any pointer is taken, as inserting at the front moves the strings.
        // The algo name fills the place of argv[0].
        words.insert(words.begin(), "Mixfilter");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        // Keeps whatever the constructor prints out of the test log. The capture must be ended by
        // GetCapturedStderr before another one can start.
        testing::internal::CaptureStderr();
        algo = std::make_unique<Mixfilter>(&ctx, int(argv.size()), argv.data());
        testing::internal::GetCapturedStderr();
    }
};

// Looks at the parsed models directly instead of through the executable, which shows their names,
// types and unset values.
TEST(MixfilterCommandLine, ModelsFromBundlesOrPlainOptions) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    const std::string calls = f.vcf("calls", std::string(kCallsHeader) + kColumns);
    const std::string recal = f.vcf("recal", kRecalHeader);
    {
        // Two bundles become two models in the order given. The name keeps the spelling of
        // var_type, "indel", while the type is recognized in either case.
        Built b(f.ref, {"--vcf", calls, "--vqsr_model",
                        "var_type=indel,recal=" + recal + ",tranches_file=" + f.tranches + ",sensitivity=99",
                        "--vqsr_model", "var_type=SNP,recal=" + recal + ",tranches_file=" + f.tranches,
                        "--ignore_input_filters", "LowQual,.,q10", f.dir.file("o.vcf.gz")});
        const auto& models = b.algo->models();
        // An ASSERT, because the lines after it index into the list.
        ASSERT_EQ(models.size(), 2u);
        EXPECT_EQ(models[0]->name, "vqsl_model_indel");
        EXPECT_EQ(models[0]->varType, 2);
        EXPECT_EQ(models[0]->sensitivity, 99.0);
        EXPECT_EQ(models[1]->name, "vqsl_model_SNP");
        EXPECT_EQ(models[1]->varType, 1);
        // The SNP bundle gives no sensitivity, and the model must record that as unset instead of
        // taking the 99 of the bundle before it.
        EXPECT_EQ(models[1]->sensitivity, VqsrModel::kUnset);
        // The list "LowQual,.,q10" yields two names: "." stands for no filter in a VCF and is left
        // out of the set.
        EXPECT_EQ(b.algo->ignoredFilters(), (std::set<std::string>{"LowQual", "q10"}));
    }
    {
        // Without bundles there is a single model named after the algo. No var_type is given here,
        // so SNP is expected both as the type and in params.
        Built b(f.ref, {"-v", calls, "--recal", recal, "--tranches_file", f.tranches, "--vqslod_cutoff", "-1.5",
                        f.dir.file("o.vcf.gz")});
        const auto& models = b.algo->models();
        ASSERT_EQ(models.size(), 1u);
        EXPECT_EQ(models[0]->name, "Mixfilter");
        EXPECT_EQ(models[0]->varType, 1);
        EXPECT_EQ(models[0]->params.at("var_type"), "SNP");
        EXPECT_EQ(models[0]->vqslodCutoff, -1.5);
        EXPECT_EQ(models[0]->recalPath, recal);
    }
}

// Records with recal VQSLODs 2, 0, -0.5, -2 and -5.
const double kLods[] = {2, 0, -0.5, -2, -5};

struct HeaderCase {
    const char* label;
    std::vector<std::string> options;        // besides --vcf, --recal, --tranches_file
    // Empty when no decision can filter a record.
    std::vector<std::string> filterLines;    // the FILTER lines other than PASS, in order
    std::vector<std::string> recordFilters;  // FILTER of each record of kLods
    std::string warning;                     // a line of standard error, when not empty
};

// The %s is filled by replaced and not by a printf call. The text stops right after "VQS Lod",
// with the quote still open, because the range differs in form from line to line.
const char kTrancheLine[] = "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for SNP model at VQS Lod";

// A range of ": -1.000000 <= x < 1.000000" gives a bounded tranche, and " < -3.000000" the open
// one whose name ends in "+". The closing quote and bracket are added here.
std::string trancheLine(const char* id, const char* range) { return replaced(kTrancheLine, "%s", id) + range + "\">"; }

// The FILTER lines for each way of deciding and the decisions they
// describe; the input's own PASS line and VQSLOD line give way to ours.
TEST(MixfilterHeader, FilterLinesMatchTheDecisions) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "gzip", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    // Declares VQSLOD with another description, so the test can tell whether the recal file's
    // definition takes its place without leaving a duplicate.
    std::string calls = std::string(kCallsHeader) +
                        "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"an older score\">\n" + kColumns;
    std::string recal = kRecalHeader;
    // One call and one recal record for each of the five values of kLods, at positions 100 to 500.
    for (int i = 0; i < 5; ++i) {
        const int pos = 100 * (i + 1);
        calls += "chr1\t" + std::to_string(pos) + "\t.\tA\tG\t50\tPASS\tDP=3\tGT\t0/1\n";
        char line[128];
        // The calls are single-base SNPs, so END equals POS. The two must agree for a recal record
        // to be applied to a call.
        snprintf(line, sizeof line, "chr1\t%d\t.\tN\t<VQSR>\t.\t.\tEND=%d;VQSLOD=%.4f;culprit=QD\n", pos, pos,
                 kLods[i]);
        recal += line;
    }
    const std::string callsPath = f.vcf("calls", calls);
    const std::string recalPath = f.vcf("recal", recal);
    const std::string lowTranches = f.dir.file("low.tranches");
    // Both targets, 90 and 99, lie below the 99.5 of the last case. No tranche is kept there, so
    // no filter line is written, all records pass and a warning is due.
    writeFile(lowTranches, tranchesText({{90, 2.5}, {99, 1.0}}));

    // With sensitivity 99 the tranches of target 99 and above count. The lowest of them, 99 with
    // minVQSLod 1, sets the pass mark, and each later one covers the span down to its own
    // minVQSLod: 99.9 down to -1 and 100 down to -3.
    const HeaderCase cases[] = {
        {"sensitivity 99 keeps 100, 99.9 and 99",
         {"--sensitivity", "99", "--tranches_file", f.tranches},
         // In ID order, as every FILTER line.
         {trancheLine("VQSRTrancheSNP99.00to99.90", ": -1.000000 <= x < 1.000000"),
          trancheLine("VQSRTrancheSNP99.90to100.00", ": -3.000000 <= x < -1.000000"),
          trancheLine("VQSRTrancheSNP99.90to100.00+", " < -3.000000")},
         {"PASS", "VQSRTrancheSNP99.00to99.90", "VQSRTrancheSNP99.00to99.90", "VQSRTrancheSNP99.90to100.00",
          "VQSRTrancheSNP99.90to100.00+"},
         ""},
        {"neither: cutoff 0",
         {"--tranches_file", f.tranches},
         {"##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000\">"},
         {"PASS", "PASS", "LOW_VQSLOD", "LOW_VQSLOD", "LOW_VQSLOD"},
         ""},
        {"cutoff -1.5",
         {"--vqslod_cutoff", "-1.5", "--tranches_file", f.tranches},
         {"##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < -1.500000\">"},
         {"PASS", "PASS", "PASS", "LOW_VQSLOD", "LOW_VQSLOD"},
         ""},
        {"sensitivity above every tranche",
         {"--sensitivity", "99.5", "--tranches_file", lowTranches},
         {},
         {"PASS", "PASS", "PASS", "PASS", "PASS"},
         "Warning: no tranche in the tranches file " + lowTranches},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The distance from the start of the array is the case's index, which gives each case its
        // own output file. It works only while c is a reference into the array.
        const std::string out = f.dir.file(std::string("out") + std::to_string(&c - cases) + ".vcf.gz");
        std::vector<std::string> segment = {"--vcf", callsPath, "--recal", recalPath};
        segment.insert(segment.end(), c.options.begin(), c.options.end());
        segment.push_back(out);
        CommandResult r = runMixfilter(f, segment);
        ASSERT_EQ(r.status, 0) << r.err;
        if (!c.warning.empty()) {
            const std::vector<std::string> lines = splitLines(r.err);
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.warning), lines.end()) << r.err;
        }
        Output o = readOutput(out);
        std::vector<std::string> filters, infos;
        for (const std::string& line : o.header) {
            // PASS is left out here because it is present in every case; it is counted separately
            // below.
            if (line.rfind("##FILTER=", 0) == 0 && line.find("ID=PASS,") == std::string::npos) filters.push_back(line);
            if (line.rfind("##INFO=<ID=VQSLOD,", 0) == 0) infos.push_back(line);
        }
        EXPECT_EQ(filters, c.filterLines);
        // Comparing the whole list shows that there is exactly one VQSLOD line and that it has the
        // recal file's description.
        EXPECT_EQ(infos,
                  (std::vector<std::string>{
                      "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds of being a true variant\">"}));
        // The input's PASS line has another description, so a count of one for this text shows
        // that ours was written once.
        EXPECT_EQ(std::count(o.header.begin(), o.header.end(), "##FILTER=<ID=PASS,Description=\"Passed all filters\">"),
                  1);
        std::vector<std::string> decided;
        for (const std::string& record : o.records) {
            std::vector<std::string> fields;
            splitString(record.c_str(), "\t", fields);
            // FILTER is the seventh column. A line too short to have it gives an empty string,
            // which then fails the comparison below instead of reading past the end.
            decided.push_back(fields.size() > 6 ? fields[6] : "");
        }
        EXPECT_EQ(decided, c.recordFilters);
        // An independent reader takes the header.
        EXPECT_EQ(run({"bcftools", "view", "-h", out}).status, 0);
    }
}

// The whole header for inputs with and without command-line lines: ours
// follow the input's block, else they come last before "#CHROM". Quotes and
// backslashes of the command line are escaped, URL credentials taken out.
TEST(MixfilterHeader, CommandLinesFollowTheInputsBlockOrComeLast) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "gzip", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    const std::string recal = f.vcf("recal", kRecalHeader);
    // Two command lines from different programs, to show that the block is recognized by more than
    // one prefix and that ours goes after its last line.
    const std::string block =
        "##ZelkorinCommandLine.Assemcall=<ID=Assemcall,Version=\"1\",Date=\"d\",CommandLine=\"olvex a\">\n"
        "##GATKCommandLine.HaplotypeCaller=<ID=HaplotypeCaller,CommandLine=\"gatk\">\n";
    const std::string contig = "##contig=<ID=chr1,length=2000>\n";
    const std::string start =
        "##fileformat=VCFv4.2\n##FILTER=<ID=PASS,Description=\"All filters passed\">\n##source=caller\n";
    const std::string infos = "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
    // The FILTER and INFO lines are gathered behind the other lines and sorted by ID, so
    // LOW_VQSLOD comes before PASS and DP before the recal keys. The input has its PASS line and
    // its DP line elsewhere.
    const std::string ours =
        "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000\">\n"
        "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n" +
        infos + kRecalInfos;
    // Our own line holds a date, a version and temporary paths, so the comparison puts "(ours)" in
    // its place and the line is checked piece by piece afterwards.
    const std::string commandLines = kRecalCommandLine + "(ours)\n";
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string record = "chr1\t10\t.\tA\tG\t50\tPASS\t.\n";
    // The two inputs differ in the command-line block and in the order of INFO and contig lines,
    // but the expected FILTER and INFO part is the same for both.
    struct Case {
        const char* label;
        std::string input, expected;
    } cases[] = {
        {"with a block", start + block + infos + contig + columns + record,
         "##fileformat=VCFv4.2\n##source=caller\n" + block + commandLines + contig + ours + columns},
        {"without", start + contig + infos + columns + record,
         "##fileformat=VCFv4.2\n##source=caller\n" + contig + ours + commandLines + columns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string calls = f.vcf("calls", c.input);
        const std::string out = f.dir.file("out.vcf.gz");
        // Neither a sensitivity nor a cutoff is given, which leads to the LOW_VQSLOD line with
        // cutoff 0. The filter list is only a carrier for a quote, a backslash and a URL with a
        // password and a query value.
        CommandResult r = runMixfilter(f, {"--vcf", calls, "--recal", recal, "--tranches_file", f.tranches,
                                           "--ignore_input_filters", "a\"b\\c,https://bob:secret@h/x?sig=1", out});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string header, ourLine;
        for (const std::string& line : readOutput(out).header) {
            const bool mine = line.rfind("##ZelkorinCommandLine.Mixfilter=", 0) == 0;
            if (mine) ourLine = line;
            // Every header line goes into the text, with ours replaced, so a misplaced, missing or
            // repeated line fails the comparison.
            header += (mine ? "(ours)" : line) + "\n";
        }
        EXPECT_EQ(header, c.expected);
        const std::string prefix = "##ZelkorinCommandLine.Mixfilter=<ID=Mixfilter,Version=\"olvex-";
        EXPECT_EQ(ourLine.rfind(prefix, 0), 0u) << ourLine;
        // Date="YYYY-MM-DDTHH:MM:SSZ", then the command line, escaped.
        const size_t date = ourLine.find("\",Date=\"");
        ASSERT_NE(date, std::string::npos) << ourLine;
        // The text `",Date="` takes 8 characters and the date up to its seconds 19, so the offset
        // 27 lands on the Z. The 16 characters compared run from there to the opening quote of the
        // command line.
        EXPECT_EQ(ourLine.compare(date + 27, 16, "Z\",CommandLine=\""), 0) << ourLine;
        // The quote and the backslash each gain a backslash, user and password become one ***, and
        // the value of sig another, while host, path and parameter name stay. The output path as
        // the last word shows that the command line is complete.
        EXPECT_NE(ourLine.find(" --ignore_input_filters a\\\"b\\\\c,https://***@h/x?sig=*** " + out + "\">"),
                  std::string::npos)
            << ourLine;
        EXPECT_EQ(ourLine.find("secret"), std::string::npos);
        CommandResult parsed = run({"bcftools", "view", "-h", out});
        EXPECT_EQ(parsed.status, 0) << parsed.err;
        EXPECT_NE(parsed.out.find("##ZelkorinCommandLine.Mixfilter"), std::string::npos);
        // The output and its index are both removed, as the next case writes to the same path.
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".tbi");
    }
}

// Columns are counted from 0 here: 1 is POS, 6 FILTER and 7 INFO.
std::vector<std::string> columnsOf(const std::string& line) {
    std::vector<std::string> fields;
    splitString(line.c_str(), "\t", fields);
    return fields;
}

// Cutoff mode over random SNPs, MNPs and indels against bcftools annotate
// (the recal values of the records whose END matches) followed by bcftools
// filter -m+ -s LOW_VQSLOD. Records with an input filter that is not
// ignored stay out of the comparison: they are written uncalibrated.
TEST(MixfilterRecords, CutoffModeMatchesBcftoolsAnnotateAndFilter) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "gzip", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    // A fixed seed, and plain modulo in pick instead of a library distribution. The generator's
    // sequence is set by the standard while distributions may differ between libraries, so the
    // same records come up everywhere.
    std::mt19937 rng(82);
    // Gives 0 to n - 1. Adding, removing or moving a call changes all the records drawn after it.
    auto pick = [&rng](int n) { return int(rng() % unsigned(n)); };
    const char* bases = "ACGT";
    std::string calls = std::string(kCallsHeader) + "##FILTER=<ID=LowQual,Description=\"Low\">\n" +
                        "##FILTER=<ID=q10,Description=\"Quality below 10\">\n" + kColumns;
    std::string recal = kRecalHeader, tab;
    // Positions of the records that carry q10. A position is enough to identify a record because
    // the loop below moves on by at least 1 each time.
    std::set<int> uncalibrated;
    int records = 0;
    // Steps of 1 to 25 are often shorter than a deletion, so records overlap. The last start is at
    // most 1949 and the longest REF has 31 bases, which keeps every record within the 2000 bases
    // of the contig.
    for (int pos = 5; pos < 1950; pos += 1 + pick(25), ++records) {
        std::string ref(1, bases[pick(4)]), alt;
        switch (pick(4)) {
            case 0:
                // The shift of 1 to 3 around the four bases cannot return to the reference base.
                // For G, at index 2, it gives index 3, 0 or 1.
                alt = std::string(1, bases[(std::string(bases).find(ref) + 1 + pick(3)) % 4]);
                break;
            case 1:
                // REF and ALT both have three bases and differ in the last two whatever the first
                // one is, which makes an MNP.
                ref += "CA";
                alt = "GTC";
                break;
            case 2:
                alt = ref + "TT";
                break;
            default:
                // Deletes 1 to 30 bases and keeps the first one as ALT.
                ref += std::string(1 + pick(30), 'C');
                alt = ref.substr(0, 1);
        }
        const char* filters[] = {"PASS", "PASS", ".", "LowQual", "q10"};
        const std::string filter = filters[pick(5)];
        // LowQual is passed to --ignore_input_filters below, so its records are calibrated like
        // those with PASS or ".". Only q10 keeps a record out.
        if (filter == "q10") uncalibrated.insert(pos);
        calls += "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\t" + filter +
                 "\tDP=" + std::to_string(pick(60)) + "\tGT\t0/1\n";
        // END is inclusive: a REF of three bases at 5 ends at 7.
        const int end = pos + int(ref.size()) - 1;
        // About one recal record in ten gets an END two bases too far. Mixfilter must not apply
        // it, and on the bcftools side the call gets no row in the table.
        const bool matching = pick(10) != 0;
        char lod[32];
        // Values from -6 to 3.995 in steps of 0.005, which four decimals hold exactly. The cutoff
        // -1.5 itself can be drawn, and both sides must let it pass.
        snprintf(lod, sizeof lod, "%.4f", (pick(2000) - 1200) / 200.0);
        const std::string culprit = pick(2) ? "QD" : "MQ";
        recal += "chr1\t" + std::to_string(pos) +
                 "\t.\tN\t<VQSR>\t.\t.\tEND=" + std::to_string(matching ? end : end + 2) + ";VQSLOD=" + lod +
                 ";culprit=" + culprit + "\n";
        // With the call's alleles, so that bcftools takes the values for
        // the record at POS only, not for the deletions that overlap it.
        if (matching)
            tab += "chr1\t" + std::to_string(pos) + "\t" + ref + "\t" + alt + "\t" + lod + "\t" + culprit + "\n";
    }
    const std::string callsPath = f.vcf("calls", calls), recalPath = f.vcf("recal", recal);
    writeFile(f.dir.file("tab"), tab);
    runOk({"bgzip", "-f", f.dir.file("tab")});
    // Sequence name in column 1, and column 2 as both begin and end, so each row is indexed at its
    // POS alone.
    runOk({"tabix", "-f", "-s", "1", "-b", "2", "-e", "2", f.dir.file("tab.gz")});
    // The calls do not declare these two tags, and bcftools needs their definitions before it can
    // add them.
    writeFile(f.dir.file("tab.hdr"),
              "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">\n"
              "##INFO=<ID=culprit,Number=1,Type=String,Description=\"Worst annotation\">\n");
    // The -c list names the columns of the table in order and must follow the order in which the
    // rows were built above.
    runOk({"bcftools", "annotate", "-a", f.dir.file("tab.gz"), "-h", f.dir.file("tab.hdr"), "-c",
           "CHROM,POS,REF,ALT,INFO/VQSLOD,INFO/culprit", "-Oz", "-o", f.dir.file("annotated.vcf.gz"), callsPath});
    // With -m+ the new filter is added to those present, so a LowQual record below the cutoff
    // becomes LowQual;LOW_VQSLOD. A call without a VQSLOD does not meet the expression and stays
    // as it is.
    runOk({"bcftools", "filter", "-m+", "-s", "LOW_VQSLOD", "-e", "INFO/VQSLOD<-1.5", "-Oz", "-o",
           f.dir.file("expected.vcf.gz"), f.dir.file("annotated.vcf.gz")});

    const std::string out = f.dir.file("out.vcf.gz");
    // Small shards and windows: deletions reach over their ends.
    CommandResult r = runMixfilter(f,
                                   {"--vcf", callsPath, "--var_type", "BOTH", "--recal", recalPath, "--tranches_file",
                                    f.tranches, "--vqslod_cutoff", "-1.5", "--ignore_input_filters", "LowQual", out},
                                   {"-t", "3", "--traverse_param", "300/100"});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string format = "%POS\t%REF\t%ALT\t%FILTER\t%INFO/VQSLOD\t%INFO/culprit\n";
    // Turns either file into rows that can be compared directly, with the uncalibrated positions
    // left out of both.
    auto comparable = [&](const std::string& path) {
        std::vector<std::string> rows;
        for (std::string line : splitLines(runOk({"bcftools", "query", "-f", format, path}))) {
            std::vector<std::string> fields = columnsOf(line);
            if (uncalibrated.count(std::stoi(fields[0]))) continue;
            // A record without filters may be written as "." or as PASS, and the comparison treats
            // the two as equal.
            if (fields[3] == ".") fields[3] = "PASS";
            std::string row;
            for (const std::string& field : fields) row += field + "|";
            rows.push_back(row);
        }
        return rows;
    };
    const std::vector<std::string> expected = comparable(f.dir.file("expected.vcf.gz"));
    EXPECT_EQ(comparable(out), expected);
    // Two empty lists would compare equal, so this makes sure that a fair number of records took
    // part.
    EXPECT_GT(expected.size(), 50u);
    // Every input record once, uncalibrated ones as they were.
    const Output o = readOutput(out);
    // Counts the records before anything is left out. A deletion written by two shards, or lost
    // between them, would show here.
    EXPECT_EQ(int(o.records.size()), records);
    for (const std::string& line : o.records) {
        const std::vector<std::string> fields = columnsOf(line);
        if (uncalibrated.count(std::stoi(fields[1]))) {
            // The filter must be q10 alone: a LOW_VQSLOD beside it would mean that the record was
            // calibrated after all.
            EXPECT_EQ(fields[6], "q10");
            EXPECT_EQ(fields[7].find("VQSLOD"), std::string::npos) << line;
        }
    }
    // The index answers region queries as bcftools finds them in the input.
    for (const char* region : {"chr1:1-150", "chr1:480-900", "chr1:1700-2000"}) {
        SCOPED_TRACE(region);
        std::vector<std::string> ours, theirs;
        // Reads through the index written with the output, while the other side asks for the same
        // region of the input. Both give the positions in file order.
        for (const std::string& line : splitLines(runOk({"tabix", out, region}))) ours.push_back(columnsOf(line)[1]);
        for (const std::string& line :
             splitLines(runOk({"bcftools", "query", "-r", region, "-f", "%POS\n", callsPath})))
            theirs.push_back(line);
        EXPECT_EQ(ours, theirs);
        // Keeps a region from agreeing merely because neither side found a record.
        EXPECT_FALSE(ours.empty());
    }
}

struct EngineCase {
    const char* label;
    // The five fields are separated by single spaces, so none of them may contain one.
    std::string record;              // POS REF ALT FILTER INFO
    // May be empty, for a call without a recal record, or hold several that compete for the same
    // position.
    std::vector<std::string> recal;  // INFO of the recal records at POS, in file order
    std::string expected;            // POS REF ALT FILTER INFO of the output
};

// Tranche mode with tranches 100 and 99 kept (minVQSLod -3 and 1), an SNP
// model and the input filter F ignored; every case one record.
TEST(MixfilterRecords, TrancheModeCaseByCase) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "gzip"}) ASSERT_TRUE(requireProgram(tool));
    // The name of the row for target 100, which follows 99 in this test's tranches. A "+" after it
    // marks values below -3.
    const std::string t = "VQSRTrancheSNP99.00to100.00";
    // A VQSLOD of 2 passes because the mark is the 1.0 of tranche 99, not the 4.0 of tranche 90; 0
    // lies in [-3, 1) and -5 below. INFO keys come out sorted even on uncalibrated records. The
    // recal END is used for matching and not copied, and a VQSLOD already in the input wins over
    // the recal value while culprit is still added.
    const EngineCase cases[] = {
        {"VQSLOD 2 passes; keys in byte order",
         "10 A G PASS DP=10;AC=1",
         {"END=10;VQSLOD=2.0000;culprit=QD"},
         "10 A G PASS AC=1;DP=10;VQSLOD=2.0000;culprit=QD"},
        {"VQSLOD 0 in the 100 tranche",
         "20 A G . DP=5",
         {"END=20;VQSLOD=0.0000;culprit=MQ"},
         "20 A G " + t + " DP=5;VQSLOD=0.0000;culprit=MQ"},
        {"VQSLOD -5 below every tranche",
         "30 A G PASS DP=5",
         {"END=30;POSITIVE_TRAIN_SITE;VQSLOD=-5.0000;culprit=QD"},
         "30 A G " + t + "+ DP=5;POSITIVE_TRAIN_SITE;VQSLOD=-5.0000;culprit=QD"},
        {"ignored filter F and a tranche",
         "40 A G F DP=5",
         {"END=40;VQSLOD=0.0000;culprit=QD"},
         "40 A G F;" + t + " DP=5;VQSLOD=0.0000;culprit=QD"},
        {"ignored filter F and PASS",
         "50 A G F DP=5",
         {"END=50;VQSLOD=2.0000;culprit=QD"},
         "50 A G F DP=5;VQSLOD=2.0000;culprit=QD"},
        {"filter G not ignored: uncalibrated", "60 A G G DP=5", {"END=60;VQSLOD=-5.0000;culprit=QD"}, "60 A G G DP=5"},
        {"INDEL under an SNP model",
         "70 A AT PASS DP=3;AB=1",
         {"END=70;VQSLOD=-5.0000;culprit=QD"},
         "70 A AT PASS AB=1;DP=3"},
        {"SNP and INDEL alleles make an INDEL",
         "80 A G,AT PASS DP=3",
         {"END=80;VQSLOD=-5.0000;culprit=QD"},
         "80 A G,AT PASS DP=3"},
        {"MNP is of the SNP class",
         "90 AC GT PASS DP=3",
         {"END=91;VQSLOD=0.0000;culprit=QD"},
         "90 AC GT " + t + " DP=3;VQSLOD=0.0000;culprit=QD"},
        {"two recal records, the first of another END",
         "100 A G PASS DP=5",
         {"END=101;VQSLOD=-5.0000;culprit=FS", "END=100;VQSLOD=2.0000;culprit=QD"},
         "100 A G PASS DP=5;VQSLOD=2.0000;culprit=QD"},
        {"recal record without VQSLOD", "110 A G PASS DP=5", {"END=110;culprit=QD"}, "110 A G PASS DP=5"},
        {"input VQSLOD kept and filtered by",
         "120 A G PASS DP=5;VQSLOD=-5",
         {"END=120;VQSLOD=2.0000;culprit=QD"},
         "120 A G " + t + "+ DP=5;VQSLOD=-5;culprit=QD"},
        {"input VQSLOD without recal record", "130 A G PASS VQSLOD=0", {}, "130 A G " + t + " VQSLOD=0"},
        {"INFO . gains the recal keys alone",
         "140 A G PASS .",
         {"END=140;VQSLOD=2.0000;culprit=QD"},
         "140 A G PASS VQSLOD=2.0000;culprit=QD"},
        {"own END stays",
         "150 A G PASS END=150;DP=5",
         {"END=150;VQSLOD=2.0000;culprit=QD"},
         "150 A G PASS DP=5;END=150;VQSLOD=2.0000;culprit=QD"},
        {"no variant allele: written, not dropped",
         "160 A A PASS DP=5",
         {"END=160;VQSLOD=-5.0000;culprit=QD"},
         "160 A A PASS DP=5"},
        {"deletion over window ends, once",
         "290 ACCCCCCCCCCCCCCCCCCCCCCCCCCCCC A PASS DP=5",
         {},
         "290 ACCCCCCCCCCCCCCCCCCCCCCCCCCCCC A PASS DP=5"},
    };
    Files f;
    // Replaces the file that Files wrote, before any run reads it. Target 90 is put at 4.0 so that
    // a value of 2 would fail if that tranche were counted by mistake.
    writeFile(f.tranches, tranchesText({{90, 4.0}, {99, 1.0}, {100, -3.0}}));
    std::string calls = std::string(kCallsHeader) + kColumns, recal = kRecalHeader;
    // Builds a full record from the five words. It is used for the input and for the expected
    // output alike, so ID, QUAL and the genotype are also checked to come through unchanged.
    auto line = [](const std::string& words, const char* qual) {
        std::vector<std::string> w;
        splitString(words.c_str(), " ", w);
        return "chr1\t" + w[0] + "\t.\t" + w[1] + "\t" + w[2] + "\t" + qual + "\t" + w[3] + "\t" + w[4] + "\tGT\t0/1";
    };
    // The table has to stay in ascending order of position: the files are indexed as written, and
    // the results are matched to the cases by index.
    for (const EngineCase& c : cases) {
        calls += line(c.record, "50") + "\n";
        const std::string pos = c.record.substr(0, c.record.find(' '));
        // Recal records at one position keep the order of the list, which lets the case at 100 put
        // the record with the wrong END first.
        for (const std::string& info : c.recal) recal += "chr1\t" + pos + "\t.\tN\t<VQSR>\t.\t.\t" + info + "\n";
    }
    const std::string callsPath = f.vcf("calls", calls), recalPath = f.vcf("recal", recal);
    const std::string out = f.dir.file("out.vcf.gz");
    // Small shards and windows again, so that the deletion at 290 reaches over the boundary at
    // 300.
    CommandResult r = runMixfilter(f,
                                   {"--vcf", callsPath, "--recal", recalPath, "--tranches_file", f.tranches,
                                    "--sensitivity", "99", "--ignore_input_filters", "F", out},
                                   {"-t", "2", "--traverse_param", "300/100"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Output o = readOutput(out);
    // One output record for each case, or the indexing below would compare the wrong pairs. It
    // also catches the deletion being written twice and the record without a variant allele being
    // dropped.
    ASSERT_EQ(o.records.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        // Compares the whole line, so the order of INFO keys and the text of each number count
        // too: an input VQSLOD of -5 must not come back as -5.0000.
        EXPECT_EQ(o.records[i], line(cases[i].expected, "50"));
    }
}

}  // namespace

}  // namespace Mixfilter_test
