// Somforest through the executable, on a tumor/normal call set and a model
// the test trains: the records and header as bcftools reads them, which
// records each kind of run writes, the lines on standard output, the checks
// of the command line in their order, and a run over its own output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/ModelFile.h"
#include "algo/model/ForestPayload.h"
#include "algo/model/RandomForest.h"
#include "support/ForestFixtures.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace SomforestRun_test {

using namespace olvex::test;

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=3000>\n"
    "##contig=<ID=chr2,length=1500>\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fraction\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// One input record and the verdict the model gives it.
struct Record {
    std::string chrom;
    int pos;  // 1-based
    std::string line;
    bool rejected;
};

// Records on both contigs every 37 to 60 bases: SNPs scored by DP, indels by
// AD[1], each value either below 10 (accepted) or from 30 on (rejected).
// Among them a deletion from POS 990 over the window end at 1000, and input
// filters LowQual and MLrejected.
std::vector<Record> makeRecords() {
    std::mt19937 rng(5);
    std::vector<Record> records;
    for (const auto& [chrom, length] : std::vector<std::pair<std::string, int>>{{"chr1", 3000}, {"chr2", 1500}}) {
        for (int pos = 120; pos < length - 40; pos += 37 + rng() % 24) {
            if (chrom == "chr1" && pos > 950 && pos < 1010) pos = 990;
            const int kind = chrom == "chr1" && pos == 990 ? 2 : rng() % 3;
            const bool low = rng() % 2;
            const int value = low ? rng() % 10 : 30 + rng() % 30;
            std::string ref = "A", alt = "G", info;
            if (kind == 0) {
                info = "DP=" + std::to_string(value);
            } else {
                if (kind == 1) alt = "AT";
                if (kind == 2) ref = "A" + std::string(24, 'C');
                if (kind == 2) alt = "A";
                info = "AD=3," + std::to_string(value);
            }
            std::string filter = ".";
            bool rejected = !low;
            if (rng() % 7 == 0) filter = "LowQual";
            if (rng() % 11 == 0) {
                filter = "MLrejected";
                rejected = true;
            }
            const std::string id = rng() % 4 == 0 ? "rs" + std::to_string(pos) : ".";
            const std::string line = chrom + "\t" + std::to_string(pos) + "\t" + id + "\t" + ref + "\t" + alt + "\t" +
                                     std::to_string(20 + rng() % 50) + "\t" + filter + "\t" + info + "\tGT:AF\t0/1:0." +
                                     std::to_string(rng() % 10) + "\t0/0:0\n";
            records.push_back({chrom, pos, line, rejected});
        }
    }
    return records;
}

// The reference, the input, the model, and the run's output paths.
struct Files {
    TempDir dir;
    std::string ref = dir.file("ref.fa");
    std::vector<Record> records = makeRecords();
    std::string calls, model = dir.file("m.model");

    Files() {
        writeNReference(ref, {{"chr1", 3000}, {"chr2", 1500}});
        std::string text = kHeader;
        for (const Record& r : records) text += r.line;
        calls = writeIndexedVcf(dir, "tn", text);
        writeModel(model, {"DP"});
    }
    void writeModel(const std::string& path, const std::vector<std::string>& snpFeatures) const {
        ForestPayload p;
        p[0] = {0.5f, "RF", snpFeatures, missingOrLowForest(1).write()};
        p[1] = {0.5f, "RF", {"AD[1]"}, missingOrLowForest(2).write()};
        ASSERT_TRUE(writeModelFile(path, forestPayloadHeader(), writeForestPayload(p)));
    }
};

CommandResult runSomforest(const std::vector<std::string>& runOptions, const std::vector<std::string>& segment) {
    std::vector<std::string> argv = {olvexBin()};
    argv.insert(argv.end(), runOptions.begin(), runOptions.end());
    argv.insert(argv.end(), {"--algo", "Somforest"});
    argv.insert(argv.end(), segment.begin(), segment.end());
    return run(argv);
}

const char kRecordQuery[] = "%CHROM\t%POS\t%ID\t%REF\t%ALT[\t%GT:%AF]\n";

// Lines of `bcftools query` whose CHROM and POS `keep` accepts.
std::vector<std::string> queried(const std::string& path, const char* format,
                                 const std::function<bool(const std::string&, int)>& keep) {
    std::vector<std::string> kept;
    for (const std::string& line : splitLines(runOk({"bcftools", "query", "-f", format, path}))) {
        const size_t tab = line.find('\t');
        if (keep(line.substr(0, tab), std::stoi(line.substr(tab + 1)))) kept.push_back(line);
    }
    return kept;
}

std::string summaryLine(int positives, int total, const std::string& rate) {
    return "Total predicted positive cases: " + std::to_string(positives) + ", out of total " + std::to_string(total) +
           " records. The rate is " + rate;
}

}  // namespace

// Which records each kind of run writes, each once and in order, with the
// input's values and the model's verdict; bcftools and tabix read the output
// and its index, and standard output holds the two lines and nothing else.
TEST(SomforestRun, WritesTheRecordsThatStartInTheTraversal) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    auto all = [](const std::string&, int) { return true; };
    auto chr1Window = [](const std::string& chrom, int pos) { return chrom == "chr1" && pos > 1000 && pos <= 2000; };
    const struct {
        const char* label;
        std::vector<std::string> options;
        std::function<bool(const std::string&, int)> keep;
        std::vector<std::string> contigs;  // tabix -l
    } cases[] = {
        {"one thread, one shard", {"-t", "1"}, all, {"chr1", "chr2"}},
        {"8 threads, tiny shards", {"-t", "8", "--traverse_param", "300/100"}, all, {"chr1", "chr2"}},
        // The deletion from 990 overlaps the interval but starts before it.
        {"an interval", {"-t", "8", "--interval", "chr1:1001-2000"}, chr1Window, {"chr1"}},
        {"a shard", {"-t", "2", "--shard", "chr1:1001-2000"}, chr1Window, {"chr1"}},
        {"no record inside",
         {"-t", "2", "--interval", "chr2:1-100"},
         [](const std::string&, int) { return false; },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = f.dir.file("out.vcf.gz");
        std::vector<std::string> options = {"-r", f.ref};
        options.insert(options.end(), c.options.begin(), c.options.end());
        CommandResult r = runSomforest(options, {"--vcf", f.calls, "--model", f.model, out});
        ASSERT_EQ(r.status, 0) << r.err;

        EXPECT_EQ(queried(out, kRecordQuery, all), queried(f.calls, kRecordQuery, c.keep));
        int positives = 0, total = 0;
        std::vector<std::string> expected;
        for (const Record& rec : f.records) {
            if (!c.keep(rec.chrom, rec.pos)) continue;
            ++total;
            positives += !rec.rejected;
            const bool lowQual = rec.line.find("\tLowQual\t") != std::string::npos;
            std::string filter =
                rec.rejected ? (lowQual ? "LowQual;MLrejected" : "MLrejected") : (lowQual ? "LowQual" : "PASS");
            expected.push_back(rec.chrom + "\t" + std::to_string(rec.pos) + "\t" + filter);
        }
        EXPECT_EQ(queried(out, "%CHROM\t%POS\t%FILTER\n", all), expected);
        // Every record carries one probability, on the verdict's side of 0.5.
        for (const std::string& line : queried(out, "%FILTER\t%INFO/ML_PROB\n", all)) {
            const double p = std::stod(line.substr(line.find('\t') + 1));
            if (line.find("MLrejected") == std::string::npos) {
                EXPECT_GT(p, 0.5) << line;
            }
        }

        EXPECT_EQ(splitLines(runOk({"tabix", "-l", out})), c.contigs);
        // Shards without records still merge 0 of 0: the rate is NaN's text.
        char rate[32];
        snprintf(rate, sizeof rate, "%f", double(float(double(positives) / total)));
        EXPECT_EQ(r.out, "Output File " + out + " is produced\n" + summaryLine(positives, total, rate) + "\n");
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".tbi");
    }
}

// Each check of the construction, in the order they are made: the first
// failing one is reported, with status 1, and no output is left.
TEST(SomforestRun, ConstructionChecksInOrder) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    const std::string other = writeIndexedVcf(f.dir, "other",
                                              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3001>\n"
                                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    const std::string unknownFeature = f.dir.file("foo.model");
    f.writeModel(unknownFeature, {"FOO"});
    const std::string notAModel = f.dir.file("text.model");
    writeFile(notAModel, "#header\nnot base64 at all\n");
    const std::string out = f.dir.file("out.vcf.gz");
    const std::string absent = f.dir.file("absent.model");
    const std::vector<std::string> ref = {"-r", f.ref};
    const struct {
        const char* label;
        std::vector<std::string> options, segment;
        std::string message;  // a whole line of standard error
    } cases[] = {
        {"model missing, output missing too",
         ref,
         {"--vcf", f.calls, "--model", absent},
         "Somforest: Cannot access the model file"},
        {"model missing before bad contigs",
         ref,
         {"-m", absent, "-v", other, out},
         "Somforest: Cannot access the model file"},
        {"bad contigs before the model",
         ref,
         {"-v", other, "-m", absent, out},
         "Somforest: Contigs in vcf " + other + " are not compatible with reference"},
        {"unknown option", ref, {"--vcf", f.calls, "--trees", "3", out}, "Somforest: unkown option"},
        {"no output", ref, {"--vcf", f.calls, "--model", f.model}, "Somforest:missing output file"},
        {"two outputs",
         ref,
         {"--vcf", f.calls, "--model", f.model, out, out + "2"},
         "Somforest: extra argument after output"},
        {"no reference", {}, {"--vcf", f.calls, "--model", f.model, out}, "Error: Somforest: Missing reference"},
        {"no vcf", ref, {"--model", f.model, out}, "Somforest: no vcf file for analysis"},
        {"no model", ref, {"--vcf", f.calls, out}, "Somforest: no model file is provided"},
        {"not a model file", ref, {"--vcf", f.calls, "--model", notAModel, out}, "Failed to load the model file."},
        {"a feature the input lacks",
         ref,
         {"--vcf", f.calls, "--model", unknownFeature, out},
         "Unknown info field FOO. Please use Zelkorin Somscan tumor/normal vcf as input."},
        // The output would be created over what is being read.
        {"output over the input",
         ref,
         {"--vcf", f.calls, "--model", f.model, f.calls},
         "Output file " + f.calls + " of Somforest is the input file " + f.calls},
        {"output over the model",
         ref,
         {"--vcf", f.calls, "--model", f.model, f.model},
         "Output file " + f.model + " of Somforest is the input file " + f.model},
    };
    const std::string callsBefore = readFile(f.calls), modelBefore = readFile(f.model);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CommandResult r = runSomforest(c.options, c.segment);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::vector<std::string> lines = splitLines(r.err);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end()) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    EXPECT_EQ(readFile(f.calls), callsBefore);
    EXPECT_EQ(readFile(f.model), modelBefore);
}

// A model whose forest holds a split the votes cannot trust (a threshold
// that is not a number, a variable past the forest's) is refused naming the
// model file, the forest, the tree and the node; no output is left.
TEST(SomforestRun, ADamagedForestIsRefusedNamingTheModelFile) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    const std::string good = missingOrLowForest(1).write();
    // The first split of the text, changed.
    auto changed = [&](const char* key, const std::string& value) {
        std::string text = good;
        const size_t at = text.find(key);
        EXPECT_NE(at, std::string::npos) << good.substr(0, 2000);
        const size_t from = at + strlen(key), end = text.find_first_of(",}\n", from);
        text.replace(from, end - from, value);
        return text;
    };
    const struct {
        const char* label;
        std::string forest;
        std::string reason;  // after "Model file PATH: the SNP forest: "
    } cases[] = {
        {"a NaN threshold", changed("le:", " .Nan"), "which is not a finite number"},
        {"an infinite threshold", changed("le:", " .Inf"), "which is not a finite number"},
        {"a variable far off", changed("var:", " 7"), "OpenCV refuses the forest text: "},
    };
    const std::string out = f.dir.file("out.vcf.gz");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string model = f.dir.file("damaged.model");
        ForestPayload p;
        p[0] = {0.5f, "RF", {"DP"}, c.forest};
        p[1] = {0.5f, "RF", {"AD[1]"}, missingOrLowForest(2).write()};
        ASSERT_TRUE(writeModelFile(model, forestPayloadHeader(), writeForestPayload(p)));
        CommandResult r = runSomforest({"-r", f.ref}, {"--vcf", f.calls, "--model", model, out});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string named = "Model file " + model + ": the SNP forest: ";
        EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Help reads nothing; a run without traversal writes the header alone; a
// run over its own output keeps one line per definition and appends a
// second probability to each record.
TEST(SomforestRun, HelpPassthruAndRerun) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;

    CommandResult help = run({olvexBin(), "--help", "algo", "Somforest"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("Options for Somforest:\n  -m, --model           Model File\n"
                            "  -v, --vcf             Input VCF file for model prediction\n"),
              std::string::npos)
        << help.err;

    const std::string header = f.dir.file("header.vcf.gz");
    CommandResult passthru = runSomforest({"-r", f.ref, "--passthru"}, {"--vcf", f.calls, "--model", f.model, header});
    ASSERT_EQ(passthru.status, 0) << passthru.err;
    EXPECT_EQ(passthru.out, "Output File " + header + " is produced\n" + summaryLine(0, 0, "0.000000") + "\n");
    EXPECT_EQ(runOk({"bcftools", "view", "-H", header}), "");
    const std::string headerText = runOk({"bcftools", "view", "-h", header});
    for (const char* line : {"##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">\n",
                             "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning probability\">\n",
                             "##ZelkorinCommandLine.Somforest=<ID=Somforest,Version=\""})
        EXPECT_NE(headerText.find(line), std::string::npos) << line;

    // A quote or backslash of the command line cannot end the header value.
    const std::string odd = f.dir.file("a\"b\\c");
    std::filesystem::create_directory(odd);
    std::filesystem::copy_file(f.model, odd + "/m.model");
    const std::string once = f.dir.file("once.vcf.gz"), twice = f.dir.file("twice.vcf.gz");
    ASSERT_EQ(runSomforest({"-r", f.ref}, {"--vcf", f.calls, "--model", odd + "/m.model", once}).status, 0);
    const std::string onceText = runOk({"bcftools", "view", "-h", once});
    EXPECT_NE(onceText.find(" --model " + f.dir.path() + "/a\\\"b\\\\c/m.model " + once + "\">\n"), std::string::npos)
        << onceText;
    CommandResult again = runSomforest({"-r", f.ref}, {"--vcf", once, "--model", f.model, twice});
    ASSERT_EQ(again.status, 0) << again.err;
    const std::vector<std::string> onceHeader = splitLines(runOk({"bcftools", "view", "-h", once}));
    const std::vector<std::string> twiceHeader = splitLines(runOk({"bcftools", "view", "-h", twice}));
    for (const char* prefix :
         {"##FILTER=<ID=MLrejected,", "##INFO=<ID=ML_PROB,", "##ZelkorinCommandLine.Somforest=", "##FILTER="}) {
        SCOPED_TRACE(prefix);
        auto count = [prefix](const std::vector<std::string>& lines) {
            return std::count_if(lines.begin(), lines.end(),
                                 [prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        };
        EXPECT_EQ(count(twiceHeader), count(onceHeader));
    }
    std::vector<std::string> expected;
    for (const std::string& line :
         queried(once, "%CHROM\t%POS\t%FILTER\t%INFO/ML_PROB\n", [](auto&, int) { return true; }))
        expected.push_back(line + "," + line.substr(line.rfind('\t') + 1));
    EXPECT_EQ(queried(twice, "%CHROM\t%POS\t%FILTER\t%INFO/ML_PROB\n", [](auto&, int) { return true; }), expected);
}

}  // namespace SomforestRun_test
