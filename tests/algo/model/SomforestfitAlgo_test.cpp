// Somforestfit's command line and parameter file (through the executable:
// message and exit status of every check; in this process: the values
// read), its tree seeds and shuffle generator, and the samples of whole runs
// held against bcftools on a simulated pair and against crafted edges.
#include "algo/model/SomforestfitAlgo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/ModelFile.h"
#include "algo/model/ForestPayload.h"
#include "algo/model/RandomForest.h"
#include "readdata/FastaReference.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace SomforestfitAlgo_test {

using namespace olvex::test;

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n##contig=<ID=chr2,length=2000>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// An N reference of two contigs and small truth and call sets on it; "other"
// gives chr1 another length.
struct Files {
    TempDir dir;
    std::string ref = dir.file("ref.fa");

    Files() {
        writeNReference(ref, {{"chr1", 2000}, {"chr2", 2000}});
        write("truth", std::string(kHeader) + "chr1\t10\t.\tA\tG\t50\tPASS\t.\n");
        write("calls", std::string(kHeader) + "chr1\t10\t.\tA\tG\t50\tPASS\tDP=4\n");
        write("other",
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2001>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\t.\tA\tG\t50\tPASS\t.\n");
    }
    void write(const std::string& name, const std::string& text) const { writeIndexedVcf(dir, name, text); }
    std::string vcf(const std::string& name) const { return dir.file(name + ".vcf.gz"); }

    // `text` with "{truth}", "{calls}", "{other}" and "{dir}" resolved.
    std::string resolve(std::string text) const {
        for (const char* name : {"truth", "calls", "other"}) {
            const std::string key = std::string("{") + name + "}";
            for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), vcf(name));
        }
        for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.path());
        return text;
    }
    // Writes the parameter file and returns its path.
    std::string param(const std::string& json) const {
        writeFile(dir.file("param.json"), resolve(json));
        return dir.file("param.json");
    }
};

const char kPairs[] = R"("TruthVCF": "{truth}", "InputVCF": "{calls}", )";
const char kModel[] = R"("Model_Params_File": "{dir}/model.bin")";

// A parameter file of the pair, the features "DP", the model path and `more`.
std::string params(const std::string& more = "") {
    return std::string("{") + kPairs + R"("Features": "DP", )" + kModel + more + "}";
}

struct CommandCase {
    const char* label;
    std::string json;
    std::vector<std::string> words;  // segment words after -p PARAM
    bool reference;
    std::string message;  // the first line of standard error that begins so
};

// Builds the algo in this process from its parameter file.
struct Built {
    FastaReference reference;
    AlgoContext ctx;
    std::unique_ptr<SomforestfitAlgo> algo;

    Built(const Files& f, const std::string& json, std::vector<std::string> words = {}) {
        reference.open(f.ref.c_str());
        ctx.reference = &reference;
        ctx.commandLine = "olvex -r ref.fa";
        words.insert(words.begin(), {"Somforestfit", "-p", f.param(json)});
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        algo = std::make_unique<SomforestfitAlgo>(&ctx, int(argv.size()), argv.data());
    }
};

}  // namespace

// Every check of the segment and the parameter file ends the run with
// status 1 and its message, before any file is made.
TEST(SomforestfitCommandLine, EveryCheckEndsTheRunWithItsMessage) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    const std::string features = R"("Features": "DP", )";
    const CommandCase cases[] = {
        {"no TruthVCF",
         std::string("{") + R"("InputVCF": "{calls}", )" + features + kModel + "}",
         {},
         true,
         "Missing required inputs in Model Parameters File."},
        {"two truth paths",
         std::string("{") + R"("TruthVCF": "{truth},{truth}", "InputVCF": "{calls}", )" + features + kModel + "}",
         {},
         true,
         "Somforestfit: Number of thruth VCF files do not match number of training VCF files."},
        {"FeaturesSNP alone",
         std::string("{") + kPairs + R"("FeaturesSNP": "DP", )" + kModel + "}",
         {},
         true,
         "Somforestfit: Features should be specified in Model Parameters File."},
        {"no Model_Params_File",
         std::string("{") + kPairs + R"("Features": "DP"})",
         {},
         true,
         "Somforestfit: Please provide a path to output model file by adding Model_Params_File."},
        {"use_surrogates 1",
         params(R"(, "Preset_Params": {"use_surrogates": 1})"),
         {},
         true,
         "type must be boolean, but is number"},
        {"a path list as a number",
         std::string("{") + R"("TruthVCF": 3, "InputVCF": "{calls}", )" + features + kModel + "}",
         {},
         true,
         "type must be string, but is number"},
        {"not JSON",
         "{\"TruthVCF\": ",
         {},
         true,
         "Error: Somforestfit: --param {dir}/param.json is not JSON: [json.exception.parse_error.101] parse error"},
        {"Training_Percentage 0",
         params(R"(, "Preset_Params": {"Training_Percentage": 0})"),
         {},
         true,
         "Somforestfit: {dir}/param.json: Preset_Params Training_Percentage 0 is not a double > 0.000000"},
        {"no tree",
         params(R"(, "Preset_Params": {"max_num_of_tree_in_the_forest": 0.5})"),
         {},
         true,
         "Somforestfit: {dir}/param.json: Preset_Params max_num_of_tree_in_the_forest 0.5 is out of range [1, 10000]"},
        // Two billion trees would overflow the seed count and then the memory.
        {"two billion trees",
         params(R"(, "Preset_Params": {"max_num_of_tree_in_the_forest": 2000000000})"),
         {},
         true,
         "Somforestfit: {dir}/param.json: Preset_Params max_num_of_tree_in_the_forest 2000000000 is out of range [1, "
         "10000]"},
        {"int out of range",
         params(R"(, "Preset_Params": {"max_depth": 3e9})"),
         {},
         true,
         "Somforestfit: {dir}/param.json: Preset_Params max_depth 3000000000.0 is not an integer >= 0"},
        {"a negative depth",
         params(R"(, "Preset_Params": {"max_depth": -1})"),
         {},
         true,
         "Somforestfit: {dir}/param.json: Preset_Params max_depth -1 is not an integer >= 0"},
        // A misspelt key would leave its default in place.
        {"a misspelt key",
         params(R"(, "Preset_Params": {"max_dept": 3})"),
         {},
         true,
         "Somforestfit: {dir}/param.json: Preset_Params holds the unknown key \"max_dept\": its keys are max_depth, "
         "min_sample_count, regression_accuracy, use_surrogates, max_categories, cal_var_importance, nactive_vars, "
         "max_num_of_tree_in_the_forest, forest_accuracy, Training_Percentage"},
        {"one category",
         params(R"(, "Preset_Params": {"max_categories": 1})"),
         {},
         true,
         "Somforestfit: {dir}/param.json: Preset_Params max_categories 1 is not an integer >= 2"},
        {"a negative accuracy",
         params(R"(, "Preset_Params": {"regression_accuracy": -0.5})"),
         {},
         true,
         "Somforestfit: {dir}/param.json: Preset_Params regression_accuracy -0.5 is not a double >= 0.000000"},
        {"an accuracy past the floats",
         params(R"(, "Preset_Params": {"forest_accuracy": 1e39})"),
         {},
         true,
         "Somforestfit: {dir}/param.json: Preset_Params forest_accuracy 1e+39 is not a double >= 0.000000"},
        {"contigs",
         std::string("{") + R"("TruthVCF": "{truth}", "InputVCF": "{other}", )" + features + kModel + "}",
         {},
         true,
         "Somforestfit: Contigs in vcf {other} are not compatible with reference"},
        {"unknown feature",
         std::string("{") + kPairs + R"("Features": "TLOD", )" + kModel + "}",
         {},
         true,
         "Unknown info field TLOD. Please use Zelkorin Somscan tumor/normal vcf as input."},
        {"model in a missing folder",
         std::string("{") + kPairs + R"("Features": "DP", "Model_Params_File": "{dir}/no/m"})",
         {},
         true,
         "Somforestfit: cannot open file {dir}/no/m, No such file or directory"},
        {"dump in a missing folder",
         params(),
         {"--dump_samples", "{dir}/no/dump.tsv"},
         true,
         "Somforestfit: cannot open file {dir}/no/dump.tsv, No such file or directory"},
        {"tuning file in a missing folder",
         params(R"(, "Tuning_Info": "{dir}/no/tuning.txt")"),
         {},
         true,
         "Failed to open the tuning info file to write. {dir}/no/tuning.txt: No such file or directory"},
        // The run compares the outputs the parameter file names with every
        // file read before it makes any.
        {"tuning file is a call set",
         params(R"(, "Tuning_Info": "{calls}")"),
         {},
         true,
         "Output file {calls} of Somforestfit is the input file {calls}"},
        {"model is a truth set",
         std::string("{") + kPairs + R"("Features": "DP", "Model_Params_File": "{truth}"})",
         {},
         true,
         "Output file {truth} of Somforestfit is the input file {truth}"},
        {"unknown option", params(), {"--no_such"}, true, "Somforestfit: unkown option"},
        {"extra argument", params(), {"out.txt"}, true, "Somforestfit: extra argument"},
        {"seed not a number", params(), {"--seed", "12abc"}, true, "Somforestfit: invalid seed 12abc"},
        {"no reference", params(), {}, false, "Error: Somforestfit: Missing reference"},
        {"no param file option", params(), {"NO_PARAM"}, true, "Somforestfit: no param file available"},
        {"param file missing",
         params(),
         {"MISSING_PARAM"},
         true,
         "Error: Somforestfit: Failed to open file {dir}/none.json: No such file or directory"},
    };
    const std::string truth = readFile(f.vcf("truth")), calls = readFile(f.vcf("calls"));
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> argv = {olvexBin()};
        if (c.reference) argv.insert(argv.end(), {"-r", f.ref});
        argv.insert(argv.end(), {"--algo", "Somforestfit"});
        std::vector<std::string> words = c.words;
        if (words == std::vector<std::string>{"NO_PARAM"})
            words.clear();
        else if (words == std::vector<std::string>{"MISSING_PARAM"})
            words = {"-p", f.dir.file("none.json")};
        else
            words.insert(words.begin(), {"--param", f.param(c.json)});
        for (const std::string& w : words) argv.push_back(f.resolve(w));
        CommandResult r = run(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string message = f.resolve(c.message);
        bool found = false;
        for (const std::string& line : splitLines(r.err)) found |= line.rfind(message, 0) == 0;
        EXPECT_TRUE(found) << r.err;
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("model.bin")));
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("no")));
        EXPECT_EQ(readFile(f.vcf("truth")), truth);
        EXPECT_EQ(readFile(f.vcf("calls")), calls);
    }
}

// The parameter file is known by its content, whatever its name: gzipped
// under a plain name, plain under a name ending .gz, with a byte-order mark
// and CRLF line ends, all read alike; text that is not JSON is refused
// naming the option and the file, not in the JSON library's words alone.
TEST(SomforestfitParams, TheParameterFileIsKnownByItsContent) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "gzip"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    const std::string json = f.resolve(params(R"(, "Preset_Params": {"max_depth": 7})"));
    writeFile(f.dir.file("plain.json"), json);
    runOk({"sh", "-c", "gzip -c " + f.dir.file("plain.json") + " > " + f.dir.file("gzipped.json")});
    writeFile(f.dir.file("plain.json.gz"), json);
    std::string crlf = "\xef\xbb\xbf" + json;
    for (size_t at = 0; (at = crlf.find(", ", at)) != std::string::npos; at += 4) crlf.replace(at, 2, ",\r\n");
    writeFile(f.dir.file("crlf.json"), crlf);
    FastaReference reference;
    reference.open(f.ref.c_str());
    AlgoContext ctx;
    ctx.reference = &reference;
    ctx.commandLine = "olvex -r ref.fa";
    auto build = [&](const std::string& path) {
        std::vector<std::string> words = {"Somforestfit", "-p", path};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        return std::make_unique<SomforestfitAlgo>(&ctx, int(argv.size()), argv.data());
    };
    for (const char* name : {"plain.json", "gzipped.json", "plain.json.gz", "crlf.json"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<SomforestfitAlgo> a;
        ASSERT_NO_THROW(a = build(f.dir.file(name)));
        EXPECT_EQ(a->forestParams().maxDepth, 7);
        EXPECT_EQ(a->modelFile(), f.dir.file("model.bin"));
        EXPECT_EQ(a->truthVcfs(), std::vector<std::string>{f.vcf("truth")});
    }
    runOk({"sh", "-c", "printf '{\"TruthVCF\": ' | gzip -c > " + f.dir.file("cut.json")});
    try {
        build(f.dir.file("cut.json"));
        ADD_FAILURE() << "text that is not JSON was taken";
    } catch (const std::exception& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.find("Error: Somforestfit: --param " + f.dir.file("cut.json") + " is not JSON: "), 0u) << text;
        EXPECT_NE(text.find("parse error"), std::string::npos) << text;
    }
}

// What the parameter file sets, and what it leaves at the defaults.
TEST(SomforestfitParams, ValuesReachTheirFields) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    {
        // A path followed by a comma is one path; "Features" wins over the
        // per-type lists; "Preset_Params" as an array changes nothing.
        Built b(f, std::string("{") + R"("TruthVCF": "{truth},", "InputVCF": "{calls}", "Features": "DP,QUAL",)" +
                       R"("FeaturesSNP": "DP", "FeaturesINDEL": "QUAL", "Preset_Params": [1, 2], )" + kModel + "}");
        const SomforestfitAlgo& a = *b.algo;
        EXPECT_EQ(a.truthVcfs(), std::vector<std::string>{f.vcf("truth")});
        EXPECT_EQ(a.snpFeatures(), (std::vector<std::string>{"DP", "QUAL"}));
        EXPECT_EQ(a.indelFeatures(), a.snpFeatures());
        EXPECT_EQ(a.modelFile(), f.dir.file("model.bin"));
        EXPECT_FALSE(a.tuningEnabled());
        const ForestParams& p = a.forestParams();
        EXPECT_EQ(p.maxDepth, 15);
        EXPECT_EQ(p.minSampleCount, 5);
        EXPECT_EQ(p.regressionAccuracy, 0.0f);
        EXPECT_TRUE(p.useSurrogates);
        EXPECT_EQ(p.maxCategories, 10);
        EXPECT_TRUE(p.calcVarImportance);
        EXPECT_EQ(p.activeVarCount, -1);
        EXPECT_EQ(p.maxTrees, 100);
        EXPECT_EQ(p.forestAccuracy, 0.0005f);
        EXPECT_EQ(p.termCritType, 1);
        EXPECT_EQ(a.trainingPercentage(), 1.0f);
        EXPECT_EQ(a.seed(), 2046);
        EXPECT_EQ(a.treeSeeds().size(), 200u);
        // The run compares these with every other file before it writes.
        EXPECT_EQ(a.inputPaths, (std::vector<std::string>{f.dir.file("param.json"), f.vcf("truth"), f.vcf("calls")}));
        EXPECT_EQ(a.outputPaths, std::vector<std::string>{f.dir.file("model.bin")});
    }
    {
        Built b(f,
                params(R"(, "FeaturesSNP": "QUAL", "Tuning_Info": "{dir}/tuning.txt", "Preset_Params": {)"
                       R"("max_depth": 7.9, "min_sample_count": -0.5, "regression_accuracy": 0.25,)"
                       R"("use_surrogates": false, "max_categories": 4, "cal_var_importance": false,)"
                       R"("nactive_vars": 3, "max_num_of_tree_in_the_forest": 7, "forest_accuracy": 1,)"
                       R"("Training_Percentage": 0.3})"),
                {"--dump_samples", f.dir.file("dump.tsv"), "-s", "-1"});
        const SomforestfitAlgo& a = *b.algo;
        EXPECT_EQ(a.snpFeatures(), std::vector<std::string>{"DP"});
        EXPECT_TRUE(a.tuningEnabled());
        EXPECT_EQ(a.tuningFile(), f.dir.file("tuning.txt"));
        const ForestParams& p = a.forestParams();
        EXPECT_EQ(p.maxDepth, 7);
        EXPECT_EQ(p.minSampleCount, 0);  // cut toward zero, not down to -1
        EXPECT_EQ(p.regressionAccuracy, 0.25f);
        EXPECT_FALSE(p.useSurrogates);
        EXPECT_EQ(p.maxCategories, 4);
        EXPECT_FALSE(p.calcVarImportance);
        EXPECT_EQ(p.activeVarCount, 3);
        EXPECT_EQ(p.maxTrees, 7);
        EXPECT_EQ(p.forestAccuracy, 1.0f);
        EXPECT_EQ(a.trainingPercentage(), 0.3f);
        EXPECT_EQ(a.seed(), -1);
        EXPECT_EQ(a.treeSeeds(), SomforestfitAlgo::drawTreeSeeds(-1, 14));
        EXPECT_EQ(a.outputPaths, (std::vector<std::string>{f.dir.file("dump.tsv"), f.dir.file("model.bin"),
                                                           f.dir.file("tuning.txt")}));
        // Construction creates no file.
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("tuning.txt")));
    }
}

// The tree seeds are OpenCV's multiply-with-carry outputs from the seed, as
// a plain computation of the recurrence gives them; 0 and -1 differ.
TEST(SomforestfitSeeds, TreeSeedsFollowTheRecurrence) {
    ASSERT_TRUE(requirePython("sys"));
    const char script[] =
        "import sys\n"
        "for seed in (0, -1, 2046):\n"
        "    state = seed & 0xffffffffffffffff or 0xffffffff\n"
        "    out = []\n"
        "    for _ in range(200):\n"
        "        state = ((state & 0xffffffff) * 4164903690 + (state >> 32)) & 0xffffffffffffffff\n"
        "        v = state & 0xffffffff\n"
        "        out.append(str(v - (1 << 32) if v >= 1 << 31 else v))\n"
        "    print(' '.join(out))\n";
    TempDir dir;
    writeFile(dir.file("seeds.py"), script);
    const std::vector<std::string> lines = splitLines(runOk({python3(), dir.file("seeds.py")}));
    ASSERT_EQ(lines.size(), 3u);
    const int seeds[] = {0, -1, 2046};
    for (size_t k = 0; k < 3; ++k) {
        std::string ours;
        for (int v : SomforestfitAlgo::drawTreeSeeds(seeds[k], 200))
            ours += (ours.empty() ? "" : " ") + std::to_string(v);
        EXPECT_EQ(ours, lines[k]) << "seed " << seeds[k];
    }
    EXPECT_NE(lines[0], lines[1]);
}

// The shuffle generator replays rand() after srand(1024), and drawing from
// rand elsewhere does not move it.
TEST(SomforestfitSeeds, ShuffleGeneratorReplaysRand) {
    LibcRandom mine(1024);
    std::vector<int> expected, got;
    srand(1024);
    for (int i = 0; i < 1000; ++i) expected.push_back(rand());
    srand(1024);
    for (int i = 0; i < 1000; ++i) {
        got.push_back(mine.next());
        (void)rand();
        (void)rand();
    }
    EXPECT_EQ(got, expected);
}

// Runs the algo with the parameter file `json` and the dump; the dump's
// type, label and feature columns (its set and probability cut off), or the
// run's standard error when it fails for another reason than a type that
// cannot be trained.
std::string dumpOf(const std::string& reference, const std::string& json, const std::vector<std::string>& options,
                   const TempDir& dir) {
    writeFile(dir.file("param.json"), json);
    std::vector<std::string> argv = {olvexBin(), "-r", reference};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(),
                {"--algo", "Somforestfit", "-p", dir.file("param.json"), "--dump_samples", dir.file("dump.tsv")});
    CommandResult r = run(argv);
    const bool untrainable = r.err.find("training samples hold a single label value") != std::string::npos ||
                             r.err.find("training samples are left after rebalancing") != std::string::npos;
    if (untrainable) {
        EXPECT_EQ(r.status, 255);
        EXPECT_FALSE(std::filesystem::exists(dir.file("model.bin")));
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status != 0) return r.err;
        EXPECT_TRUE(std::filesystem::exists(dir.file("model.bin")));
    }
    std::string columns;
    for (const std::string& line : splitLines(readFile(dir.file("dump.tsv")))) {
        const size_t prob = line.rfind('\t'), set = line.rfind('\t', prob - 1);
        EXPECT_NE(set, std::string::npos) << line;
        if (set == std::string::npos) continue;
        const std::string kind = line.substr(set + 1, prob - set - 1);
        EXPECT_TRUE(untrainable ? kind == "."
                                : kind == "training" || kind == "cutoff" || kind == "test" || kind == "left_out")
            << line;
        columns += line.substr(0, set) + "\n";
    }
    return columns;
}

// QUAL and DP of each record with one-character REF and ALT columns, in
// the order of a VCF text.
std::vector<std::pair<double, double>> snpsOf(const std::string& vcf) {
    std::vector<std::pair<double, double>> out;
    for (const std::string& line : splitLines(vcf)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        std::istringstream in(line);
        for (std::string col; std::getline(in, col, '\t');) cols.push_back(col);
        if (cols.size() < 8 || cols[3].size() != 1 || cols[4].size() != 1) continue;
        const size_t dp = (";" + cols[7]).find(";DP=");
        out.emplace_back(strtod(cols[5].c_str(), nullptr),
                         dp == std::string::npos ? -1 : strtod(cols[7].c_str() + dp + 3, nullptr));
    }
    return out;
}

// On the simulated pair, the samples are the call set's records, one each,
// the SNP samples its records of one-character REF and ALT, and the
// positives among them exactly those that bcftools finds in the truth with
// the same REF and ALT, in genome order. Shards of 57073 bases cut the
// deletion chr1:57073 GT>G, which still gives one sample.
TEST(SomforestfitRun, SnpPositivesAreTheCallsBcftoolsFindsInTheTruth) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string truth = dataPath("somforestfit/truth.vcf.gz"), calls = dataPath("somforestfit/calls.vcf.gz");
    const std::string records = runOk({"bcftools", "view", "-H", calls});
    ASSERT_NE(records.find("chr1\t57073\t.\tGT\tG\t"), std::string::npos);
    const auto all = snpsOf(records);
    const auto found = snpsOf(runOk({"bcftools", "isec", "-c", "none", "-n=2", "-w1", calls, truth}));
    // Both labels occur.
    EXPECT_GT(found.size(), 100u);
    EXPECT_LT(found.size(), all.size());
    const std::string json = R"({"TruthVCF": ")" + truth + R"(", "InputVCF": ")" + calls +
                             R"(", "FeaturesSNP": "QUAL,DP", "FeaturesINDEL": "QUAL", "Model_Params_File": ")" +
                             dir.file("model.bin") + "\"}";
    const std::string one = dumpOf(dataPath("sim/ref.fa"), json, {}, dir);
    EXPECT_EQ(dumpOf(dataPath("sim/ref.fa"), json, {"-t", "3", "--traverse_param", "57073/57073"}, dir), one);
    std::vector<std::pair<double, double>> samples, positives;
    for (const std::string& line : splitLines(one)) {
        std::istringstream in(line);
        std::string type;
        int label = 0;
        double qual = 0, dp = 0;
        in >> type >> label >> qual;
        if (type != "SNP") continue;
        in >> dp;
        samples.emplace_back(qual, dp);
        if (label == 1) positives.emplace_back(qual, dp);
    }
    EXPECT_EQ(splitLines(one).size(), splitLines(records).size());
    EXPECT_EQ(samples, all);
    EXPECT_EQ(positives, found);
}

// A call is one sample, taken in the window (and shard) that holds its
// start, whatever cuts the genome; a truth record labels calls of its own
// contig only, even when the same engine goes on to the next contig.
TEST(SomforestfitRun, EachCallIsOneSampleWhateverTheShards) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    // Deletions across 1000 (a window edge) and 1200 (a shard edge with
    // shards of 300), a SNP inside the first with other alleles, and chr1's
    // last truth record matched by a call on chr2.
    f.write("truth", std::string(kHeader) +
                         "chr1\t996\t.\tACGTACGT\tA\t50\tPASS\t.\n"
                         "chr1\t1198\t.\tACGTA\tA\t50\tPASS\t.\n"
                         "chr1\t1990\t.\tA\tG\t50\tPASS\t.\n");
    f.write("calls", std::string(kHeader) +
                         "chr1\t996\t.\tACGTACGT\tA\t50\tPASS\tDP=1\n"
                         "chr1\t1001\t.\tC\tT\t50\tPASS\tDP=2\n"
                         "chr1\t1198\t.\tACGTA\tA\t50\tPASS\tDP=3\n"
                         "chr2\t1990\t.\tA\tG\t50\tPASS\tDP=4\n");
    const std::string expected = "SNP\t0\t2\nSNP\t0\t4\nINDEL\t1\t1\nINDEL\t1\t3\n";
    const std::vector<std::string> layouts[] = {
        {"-t", "1"}, {"-t", "1", "--traverse_param", "300/100"}, {"-t", "4", "--traverse_param", "300/100"}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.back());
        EXPECT_EQ(dumpOf(f.ref, f.resolve(params()), layout, f.dir), expected);
    }
}

// The tuning report is made (replacing what the file held) by the run, not
// by construction, and stays only beside the model it was written for (a
// failed fit takes it back: SomforestfitRun.CloseFailuresLeaveNoModel); the
// dump replaces an old one.
TEST(SomforestfitRun, TuningFileIsCreatedAndTruncated) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    writeFile(f.dir.file("tuning.txt"), "old report\n");
    writeFile(f.dir.file("dump.tsv"), "old dump\nold dump\n");
    const std::string json = R"({"TruthVCF": ")" + dataPath("somforestfit/truth.vcf.gz") + R"(", "InputVCF": ")" +
                             dataPath("somforestfit/calls.vcf.gz") +
                             R"(", "Features": "QUAL", "Preset_Params": {"max_num_of_tree_in_the_forest": 3}, )"
                             R"("Tuning_Info": "{dir}/tuning.txt", )" +
                             kModel + "}";
    EXPECT_NE(dumpOf(dataPath("sim/ref.fa"), f.resolve(json), {}, f.dir), "");
    EXPECT_NE(readFile(f.dir.file("dump.tsv")).rfind("old dump", 0), 0u);
    const std::string report = readFile(f.dir.file("tuning.txt"));
    EXPECT_NE(report.rfind("old report", 0), 0u);
    EXPECT_NE(report.find("Params used: max depth: 15"), std::string::npos) << report;
}

// A dump that cannot be written whole fails the run (status 255, as a
// failed close), and a device is never removed for it.
TEST(SomforestfitRun, DumpWriteFailureFailsTheRun) {
    ASSERT_TRUE(std::filesystem::is_character_file("/dev/full"));
    TempDir dir;
    writeFile(dir.file("param.json"), R"({"TruthVCF": ")" + dataPath("somforestfit/truth.vcf.gz") +
                                          R"(", "InputVCF": ")" + dataPath("somforestfit/calls.vcf.gz") +
                                          R"(", "Features": "QUAL", "Model_Params_File": ")" + dir.file("model.bin") +
                                          "\"}");
    CommandResult r = run({olvexBin(), "-r", dataPath("sim/ref.fa"), "--algo", "Somforestfit", "-p",
                           dir.file("param.json"), "--dump_samples", "/dev/full"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Error: Somforestfit: Failed to write file /dev/full: No space left on device\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// The split of the shuffled samples and the rebalancing of the training
// list, by positive share and training percentage.
TEST(SomforestfitSplit, SetsAndRebalancing) {
    struct Case {
        const char* name;
        size_t n, positives;
        int other;  // samples of label 2, after the positives
        float percentage;
        size_t training, cutoff, test;  // before rebalancing
        bool rebalanced;
    };
    const Case cases[] = {
        {"10 of 100 positive", 100, 10, 0, 1, 80, 20, 0, true},
        {"50 of 100 positive", 100, 50, 0, 1, 80, 20, 0, false},
        {"2 of 10 positive: not below a fifth", 10, 2, 0, 1, 8, 2, 0, false},
        {"8 of 10 positive: above four fifths", 10, 8, 0, 1, 8, 2, 0, true},
        {"label 2 leaves a rebalanced list", 100, 5, 20, 1, 80, 20, 0, true},
        {"half of 101", 101, 50, 0, 0.5f, 51, 25, 25, false},
        {"percentage 2", 100, 50, 0, 2, 100, 100, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<int> labels(c.n, 0);
        for (size_t i = 0; i < c.positives; ++i) labels[i] = 1;
        for (size_t i = 0; i < size_t(c.other); ++i) labels[c.positives + i] = 2;
        LibcRandom random(1024);
        std::string lines;
        const auto split = SomforestfitAlgo::splitSamples(labels, c.percentage, random, lines);
        EXPECT_EQ(split.cutoff.size(), c.cutoff);
        EXPECT_EQ(split.test.size(), c.test);
        // Every sample in exactly one of training (before rebalancing),
        // cutoff and test; with a percentage above 1 cutoff holds them all.
        std::vector<int> seen(c.n, 0);
        for (size_t s : split.cutoff) seen[s]++;
        for (size_t s : split.test) seen[s]++;
        if (c.percentage > 1) {
            EXPECT_EQ(split.training.size(), c.n);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), long(c.n));
            continue;
        }
        size_t inTraining = 0, trainingPositives = 0, trainingNegatives = 0;
        for (size_t s = 0; s < c.n; ++s) {
            EXPECT_LE(seen[s], 1);
            if (seen[s]) continue;
            ++inTraining;
            trainingPositives += labels[s] == 1;
            trainingNegatives += labels[s] == 0;
        }
        EXPECT_EQ(inTraining, c.training);
        if (!c.rebalanced) {
            EXPECT_EQ(lines, "");
            EXPECT_EQ(split.training.size(), c.training);
            continue;
        }
        // The larger class first, cut to twice the smaller, then the whole
        // smaller class.
        const bool fewerPositives = trainingPositives < trainingNegatives;
        const size_t small = fewerPositives ? trainingPositives : trainingNegatives;
        const size_t large = std::min(fewerPositives ? trainingNegatives : trainingPositives, 2 * small);
        ASSERT_EQ(split.training.size(), small + large);
        for (size_t u = 0; u < split.training.size(); ++u)
            EXPECT_EQ(labels[split.training[u]], (u < large) == fewerPositives ? 0 : 1) << u;
        std::ostringstream expected;
        expected << "WARNING: The input data are highly imbalanced. Positive cases percentage is: "
                 << double(float(double(c.positives) / double(c.n)))
                 << " This might lead to prediction failure. The software will rebalance the training sample.\n"
                 << "REBALANCE: positive cases-" << (fewerPositives ? small : large) << " | negative cases-"
                 << (fewerPositives ? large : small) << " | total-" << small + large << "\n";
        EXPECT_EQ(lines, expected.str());
    }
    // The shuffles draw from the one generator: a second split differs.
    LibcRandom random(1024);
    std::string lines;
    const std::deque<int> labels(50, 1);
    const auto first = SomforestfitAlgo::splitSamples(labels, 2, random, lines);
    EXPECT_NE(SomforestfitAlgo::splitSamples(labels, 2, random, lines).cutoff, first.cutoff);

    const int active[][3] = {{0, 10, 4}, {-1, 9, 3}, {3, 10, 3}, {0, 1, 1}};
    for (const auto& a : active) EXPECT_EQ(SomforestfitAlgo::activeVarCount(a[0], size_t(a[1])), a[2]);
}

// The cutoff grid, the counts at a cutoff and the choice among candidates.
TEST(SomforestfitCutoff, GridCountsAndChoice) {
    const std::vector<float> grid = SomforestfitAlgo::cutoffGrid();
    ASSERT_EQ(grid.size(), 49u);
    EXPECT_EQ(grid[0], 0.02f);
    EXPECT_EQ(grid[24], 0.50000012f);
    EXPECT_EQ(grid[48], 0.97999966f);

    // A ten-tree forest voting 6 for the positive and 4 for the negative.
    const std::vector<double> probs = {0.6, 0.4};
    const std::vector<float> labels = {1, 0};
    std::vector<float> scores;
    for (float c : grid) scores.push_back(SomforestfitAlgo::countAtCutoff(probs, labels, c).score);
    for (size_t i = 0; i < grid.size(); ++i) EXPECT_EQ(scores[i], i >= 19 && i <= 28 ? 1.0f : 0.0f) << i;
    EXPECT_EQ(SomforestfitAlgo::chooseCutoff(grid, scores), 0.40000007f);
    EXPECT_EQ(grid[29], 0.6f);
    EXPECT_EQ(SomforestfitAlgo::countAtCutoff(probs, labels, grid[29]).fn, 1u);

    struct Count {
        const char* name;
        std::vector<double> probs;
        std::vector<float> labels;
        float cutoff;
        unsigned tp, tn, fp, fn;
    };
    const Count counts[] = {
        {"a probability equal to the cutoff predicts 0",
         {double(grid[24]), double(grid[24])},
         {1, 0},
         grid[24],
         0,
         1,
         0,
         1},
        {"label 2 is never right", {0.9, 0.1}, {2, 2}, 0.5f, 0, 0, 1, 1},
        {"labels are truncated", {0.9, 0.1}, {1.7f, 0.2f}, 0.5f, 1, 1, 0, 0},
    };
    for (const Count& c : counts) {
        SCOPED_TRACE(c.name);
        const auto k = SomforestfitAlgo::countAtCutoff(c.probs, c.labels, c.cutoff);
        EXPECT_EQ(std::vector<unsigned>({k.tp, k.tn, k.fp, k.fn}), std::vector<unsigned>({c.tp, c.tn, c.fp, c.fn}));
    }
    EXPECT_TRUE(std::isnan(SomforestfitAlgo::countAtCutoff({}, {}, 0.5f).score));

    struct Choice {
        const char* name;
        std::vector<float> scores;
        float chosen;
    };
    const float nan = std::nanf("");
    const Choice choices[] = {
        {"no score above 0 keeps 0", {0, -0.5f, 0}, 0},
        {"NaN is never best", {nan, 0.1f, nan}, 0.04f},
        {"a tie keeps the smaller", {0.2f, 0.5f, 0.5f}, 0.04f},
    };
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SomforestfitAlgo::chooseCutoff({0.02f, 0.04f, 0.06f}, c.scores), c.chosen);
    }

    SomforestfitAlgo::CutoffCounts k;
    k.tp = 3;
    k.tn = 5;
    k.fp = 1;
    k.fn = 1;
    k.score = 0.75f - 1 + 5.0f / 6;
    EXPECT_EQ(SomforestfitAlgo::cutoffLines(k, grid[24]),
              "============prediction: TP 3, TN 5, FP 1, FN 1\n============cutoff is  0.5\n"
              "============performance is 0.583333\n1-PRECISION 0.75\n1-RECALL 0.75\n1-Fscore 0.75\n"
              "0-PRECISION 0.833333\n0-RECALL 0.833333\n0-Fscore 0.833333\n");
    // A zero denominator prints as NaN.
    EXPECT_NE(SomforestfitAlgo::cutoffLines({}, 0.5f).find("1-PRECISION -nan\n"), std::string::npos)
        << SomforestfitAlgo::cutoffLines({}, 0.5f);
}

// Train to apply: a run over the simulated pair writes a tuning report of
// the expected shape and a sealed model whose cutoffs are the report's
// choices; Somforest, applying that model to the same call set, gives every
// record the probability that the dump holds for its sample and rejects
// exactly those at or below their type's cutoff.
TEST(SomforestfitRun, TrainedModelAppliesAsTheDumpSays) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string truth = dataPath("somforestfit/truth.vcf.gz"), calls = dataPath("somforestfit/calls.vcf.gz");
    writeFile(dir.file("param.json"),
              R"({"TruthVCF": ")" + truth + R"(", "InputVCF": ")" + calls +
                  R"(", "FeaturesSNP": "QUAL,DP", "FeaturesINDEL": "QUAL", "Model_Params_File": ")" +
                  dir.file("model.bin") + R"(", "Tuning_Info": ")" + dir.file("tuning.txt") +
                  R"(", "Preset_Params": {"max_num_of_tree_in_the_forest": 10,)"
                  R"( "Training_Percentage": 0.5, "nactive_vars": 0}})");
    CommandResult r = run({olvexBin(), "-r", dataPath("sim/ref.fa"), "--algo", "Somforestfit", "-p",
                           dir.file("param.json"), "--dump_samples", dir.file("dump.tsv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Start building SNP Model.\nprogress "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("progress 100% \nStart building INDEL Model.\n"), std::string::npos);

    // Per type: the dump's probabilities and sample counts.
    std::vector<double> probs[2];
    size_t count[2] = {0, 0}, sets[2][3] = {{0, 0, 0}, {0, 0, 0}};
    for (const std::string& line : splitLines(readFile(dir.file("dump.tsv")))) {
        std::vector<std::string> cols;
        std::istringstream in(line);
        for (std::string col; std::getline(in, col, '\t');) cols.push_back(col);
        ASSERT_GE(cols.size(), 5u) << line;
        const int t = cols[0] == "SNP" ? 0 : 1;
        ++count[t];
        probs[t].push_back(std::stod(cols.back()));
        const std::string& set = cols[cols.size() - 2];
        if (set == "cutoff") ++sets[t][1];
        if (set == "test") ++sets[t][2];
    }
    ASSERT_GT(count[0], 100u);
    ASSERT_GT(count[1], 10u);

    // The report: parameter and dimension lines, 49 candidates, the test
    // block and the choice, SNP then INDEL.
    const std::vector<std::string> lines = splitLines(readFile(dir.file("tuning.txt")));
    std::vector<std::string> chosen;
    size_t at = 0;
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        if (at < lines.size() && lines[at].rfind("WARNING: ", 0) == 0) at += 2;
        ASSERT_LT(at + 5, lines.size());
        EXPECT_EQ(lines[at].rfind("Params used: max depth: 15, min sample count: 5, regression accuracy: 0, use "
                                  "surrogates: 1, max categories: 10, cal var importance: 1, nactive vars: " +
                                      std::string(t == 0 ? "2" : "1") +
                                      ", max num of tree in the forest: 10, forest accuracy: 0.0005, training "
                                      "sample number: ",
                                  0),
                  0u)
            << lines[at];
        const size_t F = t == 0 ? 2 : 1;
        EXPECT_EQ(lines[at + 1], "Dimension of X " + std::to_string(count[t]) + "," + std::to_string(F));
        EXPECT_EQ(lines[at + 2], "Dimension of Y " + std::to_string(count[t]) + ",1");
        EXPECT_EQ(lines[at + 3].rfind("Dimension of X_train ", 0), 0u);
        at += 5;
        const std::vector<float> grid = SomforestfitAlgo::cutoffGrid();
        for (size_t c = 0; c < grid.size(); ++c, at += 9) {
            ASSERT_LT(at + 8, lines.size());
            std::istringstream counts(lines[at]);
            std::string word;
            unsigned tp, tn, fp, fn;
            char comma;
            counts >> word >> word >> tp >> comma >> word >> tn >> comma >> word >> fp >> comma >> word >> fn;
            EXPECT_EQ(tp + tn + fp + fn, sets[t][1]) << lines[at];
            std::ostringstream cutoff;
            cutoff << "============cutoff is  " << double(grid[c]);
            EXPECT_EQ(lines[at + 1], cutoff.str());
        }
        ASSERT_LT(at + 10, lines.size());
        EXPECT_EQ(lines[at], "Testing data performance:-------");
        EXPECT_EQ(lines[at + 1].find("============prediction: TP "), 0u);
        at += 10;
        ASSERT_EQ(lines[at].rfind("*******Best cutoff chosen is ", 0), 0u) << lines[at];
        chosen.push_back(lines[at].substr(29));
        ++at;
    }
    EXPECT_EQ(at, lines.size());

    std::string header, body;
    ASSERT_TRUE(readModelFile(dir.file("model.bin"), header, body));
    ForestPayload payload;
    readForestPayload(body, payload);
    float cutoffs[2];
    for (int t = 0; t < 2; ++t) {
        std::ostringstream printed;
        printed << double(payload[t].cutoff);
        EXPECT_EQ(printed.str(), chosen[t]);
        cutoffs[t] = payload[t].cutoff;
        EXPECT_EQ(payload[t].modelType, "RF");
        RandomForest forest;
        forest.read(payload[t].forestText);
        EXPECT_EQ(forest.treeCount(), 10);
    }
    EXPECT_EQ(payload[0].features, std::vector<std::string>({"QUAL", "DP"}));
    EXPECT_EQ(payload[1].features, std::vector<std::string>({"QUAL"}));

    const std::string out = dir.file("applied.vcf.gz");
    CommandResult applied = run({olvexBin(), "-r", dataPath("sim/ref.fa"), "--algo", "Somforest", "--vcf", calls,
                                 "--model", dir.file("model.bin"), out});
    ASSERT_EQ(applied.status, 0) << applied.err;
    size_t seen[2] = {0, 0}, wrongProb = 0, wrongFilter = 0, rejected = 0;
    for (const std::string& line :
         splitLines(runOk({"bcftools", "query", "-f", "%REF\t%ALT\t%FILTER\t%INFO/ML_PROB\n", out}))) {
        std::vector<std::string> cols;
        std::istringstream in(line);
        for (std::string col; std::getline(in, col, '\t');) cols.push_back(col);
        ASSERT_EQ(cols.size(), 4u);
        const int t = cols[0].size() == 1 && cols[1].size() == 1 ? 0 : 1;
        ASSERT_LT(seen[t], probs[t].size());
        const double p = std::stod(cols[3]), expected = probs[t][seen[t]++];
        wrongProb += std::abs(p - expected) > 1e-6;
        wrongFilter += (cols[2] == "MLrejected") != (expected <= double(cutoffs[t]));
        rejected += cols[2] == "MLrejected";
    }
    EXPECT_EQ(seen[0], count[0]);
    EXPECT_EQ(seen[1], count[1]);
    EXPECT_EQ(wrongProb, 0u);
    EXPECT_EQ(wrongFilter, 0u);
    EXPECT_GT(rejected, 0u);
    EXPECT_LT(rejected, count[0] + count[1]);
}

// What close cannot finish ends the run with status 255 and its message,
// and leaves no model: a type without samples, a type of one class, a
// tuning report or a model file that cannot be written.
TEST(SomforestfitRun, CloseFailuresLeaveNoModel) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    ASSERT_TRUE(std::filesystem::is_character_file("/dev/full"));
    Files f;
    // Twenty SNP calls, every other one true; no INDEL call.
    std::string truth = kHeader, calls = kHeader;
    for (int i = 1; i <= 20; ++i) {
        const std::string pos = std::to_string(10 * i);
        if (i % 2) truth += "chr1\t" + pos + "\t.\tA\tG\t50\tPASS\t.\n";
        calls += "chr1\t" + pos + "\t.\tA\tG\t50\tPASS\tDP=" + std::to_string(i % 2 ? 30 + i : i) + "\n";
    }
    f.write("truth", truth);
    f.write("calls", calls);
    const std::string sim = R"({"TruthVCF": ")" + dataPath("somforestfit/truth.vcf.gz") + R"(", "InputVCF": ")" +
                            dataPath("somforestfit/calls.vcf.gz") +
                            R"(", "Features": "QUAL", "Preset_Params": {"max_num_of_tree_in_the_forest": 3}, )";
    struct Case {
        const char* label;
        std::string ref, json, message;
    };
    // The tuning report goes with the model: a failed fit leaves neither.
    const std::string tuning = R"(, "Tuning_Info": "{dir}/tuning.txt")";
    const Case cases[] = {
        {"no INDEL sample", f.ref, params(tuning), "Somforestfit: no INDEL samples to train on\n"},
        {"one class", f.ref,
         R"({"TruthVCF": "{calls}", "InputVCF": "{calls}", "Features": "DP", )" + std::string(kModel) + tuning + "}",
         "Somforestfit: no SNP training samples are left after rebalancing\n"},
        {"tuning report on a full device", dataPath("sim/ref.fa"),
         sim + R"("Tuning_Info": "/dev/full", )" + kModel + "}",
         "Error: Somforestfit: Failed to write file /dev/full: No space left on device\n"},
        {"model on a full device", dataPath("sim/ref.fa"), sim + R"("Model_Params_File": "/dev/full"})",
         "Failed to open the model file to write.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(f.dir.file("model.bin"));
        CommandResult r = run({olvexBin(), "-r", c.ref, "--algo", "Somforestfit", "-p", f.param(c.json)});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("model.bin")));
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("tuning.txt")));
    }
}

// The tuning report of a fixed toy set, whole: forty SNP and forty INDEL
// calls whose depth mostly tells the true ones, five trees, 60% of the
// samples to train; the parameter and dimension lines, the nine lines of each
// candidate (the drifted grid in six digits), the test block and the choice.
TEST(SomforestfitRun, TuningReportOfAToySet) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    std::string truth = kHeader, calls = kHeader;
    for (int i = 1; i <= 80; ++i) {
        const std::string pos = std::to_string(20 * i), alt = i > 40 ? "\tAC\tA\t" : "\tA\tG\t";
        const bool real = i % 2 == 1;
        if (real) truth += "chr1\t" + pos + "\t." + alt + "50\tPASS\t.\n";
        // Depth tells all but every seventh call.
        const int dp = (real != (i % 7 == 0)) ? 100 + i : i;
        calls += "chr1\t" + pos + "\t." + alt + "50\tPASS\tDP=" + std::to_string(dp) + "\n";
    }
    f.write("truth", truth);
    f.write("calls", calls);
    CommandResult r = run({olvexBin(), "-r", f.ref, "--algo", "Somforestfit", "-p",
                           f.param(params(R"(, "Tuning_Info": "{dir}/tuning.txt", "Preset_Params": )"
                                          R"({"max_num_of_tree_in_the_forest": 5, "min_sample_count": 2, )"
                                          R"("Training_Percentage": 0.6})"))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(f.dir.file("tuning.txt")), readFile(dataPath("somforestfit/toy_tuning.txt")));
}

}  // namespace SomforestfitAlgo_test
