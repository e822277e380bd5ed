// Germboost through the executable, with bundles the test seals: the checks
// of construction in their order, and the records of a run as bcftools reads
// them (class-0 probability, the rejecting filter, rewritten genotypes, a
// SNP and an indel at one start, a probability appended to an earlier one).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "algo/ModelFile.h"
#include "support/GermboostFixtures.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace GermboostRun_test {

using namespace olvex::test;

namespace {

// Declarations shared by the inputs, without the #CHROM line, so that header() can put the model
// ID line before it. The contig length must equal the 3000 bases Files writes to the reference, or
// an input fails the contig check. ML_PROB is declared here with another description than the
// run's own, so the second test starts from a header in which the definition already exists.
const char kHeaderStart[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=3000>\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Earlier probability\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";

// A non-empty modelIdLine must bring its own newline; an empty one leaves the ID line out. Passing
// "" for samples ends the #CHROM line after INFO, which makes a header without samples.
std::string header(const std::string& modelIdLine, const std::string& samples = "\tFORMAT\tS1") {
    return kHeaderStart + modelIdLine + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + samples + "\n";
}

// SNP rows: DP (column 5) up to 10 is class 0, to 20 class 1, to 30 class 2,
// above class 3. Indel rows: class 0 up to DP 30.
const std::string kSnpModel = classModelText(71, 5, 10, 20, 30);
// The bounds are shifted against the SNP model's so that one depth tells the models apart: DP=25
// is class 2 on a SNP row (above 20, up to 30) but class 0 on an indel row (up to 30).
const std::string kIndelModel = classModelText(74, 5, 30, 40, 50);

// e^5 / (e^5 + 3) and 1 / (e^5 + 3), as "%.2f" writes them.
const char kWinner[] = "0.98";
// e^5 is about 148.41, so the winning class gets 148.41 / 151.41 = 0.980 and the other three get 1
// / 151.41 = 0.0066, which rounds to 0.01. ML_PROB holds the probability of class 0, so a record
// shows kWinner when it is class 0 and kLoser otherwise.
const char kLoser[] = "0.01";

// The initializers of ref and model call dir.file, so dir must stay declared before them: members
// are initialized in the order of their declaration.
struct Files {
    TempDir dir;
    std::string ref = dir.file("ref.fa");
    std::string model = dir.file("bundle.model");
    Files() {
        writeNReference(ref, {{"chr1", 3000}});
        // The default bundle carries the ID zm-7. Inputs meant to pass the ID check need the same
        // text in their header line.
        seal(model, bundlePayload("zm-7", kSnpModel, kIndelModel));
    }
    // Returns the path so that sealing can stand inside an initializer. The check is an EXPECT
    // because gtest's ASSERT macros return without a value and do not compile in a function that
    // returns one.
    std::string seal(const std::string& path, const std::string& payload) const {
        EXPECT_TRUE(writeModelFile(path, "#germline bundle\n", payload));
        return path;
    }
    std::string vcf(const std::string& name, const std::string& text) const { return writeIndexedVcf(dir, name, text); }
};

// Options placed before --algo belong to the run (the reference, -t, --traverse_param); those
// after it go to Germboost. The status is left to the caller, as most cases of the first test want
// a failure.
CommandResult runGermboost(const std::vector<std::string>& runOptions, const std::vector<std::string>& segment) {
    std::vector<std::string> argv = {olvexBin()};
    argv.insert(argv.end(), runOptions.begin(), runOptions.end());
    argv.insert(argv.end(), {"--algo", "Germboost"});
    argv.insert(argv.end(), segment.begin(), segment.end());
    return run(argv);
}

}  // namespace

// Each check of the construction, in the order they are made: the first
// failing one is reported, with status 1, and no output is left.
TEST(GermboostRun, ConstructionChecksInOrder) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    const std::string idLine = "##ZelkorinModelID=zm-7\n";
    // An empty idText means the matching ID line, not a missing one, so the input without an ID
    // line has to be built by hand below. DP=5 makes the record class 0.
    auto oneRecord = [&](const std::string& name, const std::string& gt, const std::string& idText = "") {
        return f.vcf(name,
                     header(idText.empty() ? idLine : idText) + "chr1\t100\t.\tA\tG\t50\tPASS\tDP=5\tGT\t" + gt + "\n");
    };
    const std::string calls = oneRecord("calls", "0/1");
    // One base longer than the reference's contig: the smallest difference the contig check has to
    // notice.
    const std::string other = f.vcf("other",
                                    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3001>\n"
                                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    const std::string noId = f.vcf("noid", header("") + "chr1\t100\t.\tA\tG\t50\tPASS\tDP=5\tGT\t0/1\n");
    // zm-77 and zm- lie on either side of the bundle's zm-7, one character longer and one shorter,
    // so a comparison that stops at the shorter length would take one of them for a match.
    const std::string longerId = oneRecord("longer", "0/1", "##ZelkorinModelID=zm-77\n");
    const std::string shorterId = oneRecord("shorter", "0/1", "##ZelkorinModelID=zm-\n");
    // Header and record both end at INFO. A record with sample columns under this header would be
    // malformed and could fail for another reason.
    const std::string noSample = f.vcf("nosample", header(idLine, "") + "chr1\t100\t.\tA\tG\t50\tPASS\tDP=5\n");

    const std::string absent = f.dir.file("absent.model");
    const std::string notSealed = f.dir.file("text.model");
    writeFile(notSealed, "#header\nnot base64 at all\n");
    // Sealed properly around JSON that stops after a key, so the file gets through the loading
    // step and the failure comes from the parser.
    const std::string notJson = f.seal(f.dir.file("notjson.model"), "{\"model_ID\": ");
    nlohmann::json lacking = nlohmann::json::parse(bundlePayload("zm-7", kSnpModel, kIndelModel));
    // One key is taken out of an otherwise good bundle, so the missing key is the only thing the
    // run can object to.
    lacking.erase("algo_param");
    const std::string noParam = f.seal(f.dir.file("noparam.model"), lacking.dump());
    // Valid JSON without any keys: it is expected to end in the same message as a missing key, not
    // in a JSON type error.
    const std::string notObject = f.seal(f.dir.file("array.model"), "[1, 2]");
    nlohmann::json numeric = nlohmann::json::parse(bundlePayload("zm-7", kSnpModel, kIndelModel));
    // The key is present, so the check for missing inputs passes and the failure comes when the
    // value is taken as text.
    numeric["SNP_model"] = 3;
    const std::string numericModel = f.seal(f.dir.file("numeric.model"), numeric.dump());
    // The bundle itself is well formed; only the SNP model's text breaks off, after 200
    // characters. The message has to say which of the two models is at fault.
    const std::string brokenText =
        f.seal(f.dir.file("broken.model"), bundlePayload("zm-7", kSnpModel.substr(0, 200), kIndelModel));
    // The SNP model fills both places. It parses and has the right four classes, so only its 71
    // columns, where an indel row has 74, can give it away.
    const std::string swapped = f.seal(f.dir.file("swapped.model"), bundlePayload("zm-7", kSnpModel, kSnpModel));
    // Here the bundle's ID is the short one: zm is a prefix of the zm-7 in the input's header.
    const std::string shortId = f.seal(f.dir.file("short.model"), bundlePayload("zm", kSnpModel, kIndelModel));

    // One output path serves nearly all the cases. A failing run must leave nothing there, and the
    // loop does not clean up, so a file left by one case would fail the later ones too.
    const std::string out = f.dir.file("out.vcf.gz");
    const std::vector<std::string> ref = {"-r", f.ref};
    const std::string invalid = "Germboost: The Model File is invalid. ";
    // options go before --algo and segment after it. The first three cases have two faults and
    // show which is found first. With -m before -v the model is reported, and with -v before -m
    // the contigs, so the test expects these two checks to follow the order of the arguments. A
    // missing model file is also reported before a missing output. A new case should carry a
    // single fault unless it is about order.
    const struct {
        const char* label;
        std::vector<std::string> options, segment;
        std::string message;  // a whole line of standard error
        bool part = false;    // the line only begins with the message
    } cases[] = {
        {"model missing, output missing too",
         ref,
         {"--vcf", calls, "--model", absent},
         "Germboost: Cannot access the model file"},
        {"model missing before bad contigs",
         ref,
         {"-m", absent, "-v", other, out},
         "Germboost: Cannot access the model file"},
        {"bad contigs before the model",
         ref,
         {"-v", other, "-m", absent, out},
         "Germboost: Contigs in vcf " + other + " are not compatible with reference"},
        {"unknown option", ref, {"--vcf", calls, "--trees", "3", out}, "Germboost: unkown option"},
        {"no output", ref, {"--vcf", calls, "--model", f.model}, "Germboost:missing output file"},
        {"two outputs",
         ref,
         {"--vcf", calls, "--model", f.model, out, out + "2"},
         "Germboost: extra argument after output"},
        {"no reference", {}, {"--vcf", calls, "--model", f.model, out}, "Error: Germboost: Missing reference"},
        {"no vcf", ref, {"--model", f.model, out}, "Germboost: no vcf file for analysis"},
        {"no model", ref, {"--vcf", calls, out}, "Germboost: no model file is provided"},
        {"not a model file", ref, {"--vcf", calls, "--model", notSealed, out}, "Failed to load the model file."},
        {"payload not JSON", ref, {"--vcf", calls, "--model", notJson, out}, "[json.exception.parse_error", true},
        {"a key missing",
         ref,
         {"--vcf", calls, "--model", noParam, out},
         invalid + "Missing required inputs in Model Parameters File."},
        {"payload not an object",
         ref,
         {"--vcf", calls, "--model", notObject, out},
         invalid + "Missing required inputs in Model Parameters File."},
        {"a model that is no text",
         ref,
         {"--vcf", calls, "--model", numericModel, out},
         "type must be string, but is number"},
        {"a truncated model text", ref, {"--vcf", calls, "--model", brokenText, out}, invalid + "SNP_model: ", true},
        {"the indel model with the SNP columns",
         ref,
         {"--vcf", calls, "--model", swapped, out},
         invalid + "INDEL_model has 4 classes and 71 columns, not 4 and 74."},
        {"no model ID in the input",
         ref,
         {"--vcf", noId, "--model", f.model, out},
         "Germboost: The Germscan output VCF does not contain a model ID. Please include the model file when running "
         "Germscan."},
        // Whole texts are compared: neither may be a prefix of the other.
        {"the bundle's ID a prefix of the input's",
         ref,
         {"--vcf", longerId, "--model", f.model, out},
         "Germboost: The Model ID does not match. Please check your VCF input."},
        {"the input's ID a prefix of the bundle's",
         ref,
         {"--vcf", shorterId, "--model", f.model, out},
         "Germboost: The Model ID does not match. Please check your VCF input."},
        {"an ID that is a prefix",
         ref,
         {"--vcf", calls, "--model", shortId, out},
         "Germboost: The Model ID does not match. Please check your VCF input."},
        {"no sample", ref, {"--vcf", noSample, "--model", f.model, out}, "Germboost: The input VCF has no sample."},
        {"three alleles",
         ref,
         {"--vcf", oneRecord("triploid", "0/1/1"), "--model", f.model, out},
         "Germboost: only accept diploid calls "},
        {"haploid",
         ref,
         {"--vcf", oneRecord("haploid", "1"), "--model", f.model, out},
         "Germboost: only accept diploid calls "},
        {"phased then unphased",
         ref,
         {"--vcf", oneRecord("mixed", "0|1/1"), "--model", f.model, out},
         "Germboost: only accept diploid calls "},
        // The output would be created over what is being read.
        {"output over the input",
         ref,
         {"--vcf", calls, "--model", f.model, calls},
         "Output file " + calls + " of Germboost is the input file " + calls},
        {"output over the model",
         ref,
         {"--vcf", calls, "--model", f.model, f.model},
         "Output file " + f.model + " of Germboost is the input file " + f.model},
    };
    // The last two cases name the input and the model as the output. Their bytes are kept here and
    // compared after the loop, since an error message alone would not show that a file was emptied
    // before the check.
    const std::string callsBefore = readFile(calls), modelBefore = readFile(f.model);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CommandResult r = runGermboost(c.options, c.segment);
        // An EXPECT, so that one wrong case does not hide the results of those after it.
        EXPECT_EQ(r.status, 1) << r.err;
        const std::vector<std::string> lines = splitLines(r.err);
        // The message may stand among other lines of standard error, so the lines are searched for
        // it. A whole line must match unless part is set; rfind with position 0 then tests only
        // the beginning, as the rest of the line is the parser's own wording.
        EXPECT_NE(
            std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return c.part ? l.rfind(c.message, 0) == 0 : l == c.message; }),
            lines.end())
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    EXPECT_EQ(readFile(calls), callsBefore);
    EXPECT_EQ(readFile(f.model), modelBefore);

    // Accepted: an empty model ID whatever the header holds, a first
    // genotype "./.", an input without records (the output is the header).
    const std::string anyId = f.seal(f.dir.file("anyid.model"), bundlePayload("", kSnpModel, kIndelModel));
    // These inputs each sit next to a rejected one: noId failed above with the bundle's ID set and
    // passes with an empty one, and "./." still has two alleles, unlike the haploid "1".
    const struct {
        const char* label;
        std::string vcf, model;
    } accepted[] = {
        {"empty ID, no ID line", noId, anyId},
        {"empty ID, an ID line", calls, anyId},
        {"no genotype called", oneRecord("nocall", "./."), f.model},
        {"no records", f.vcf("empty", header(idLine)), f.model},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.label);
        CommandResult r = runGermboost({"-r", f.ref}, {"--vcf", c.vcf, "--model", c.model, out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Output File " + out + " is produced\n"), std::string::npos) << r.err;
        // The output and its index are both removed so that the next case cannot pass on files
        // left by this one. Removing a path that does not exist only returns false, so a failed
        // run does not throw here.
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".tbi");
    }
}

// The records of a run, sharded finely or not, as bcftools reads them.
TEST(GermboostRun, PredictionsRewriteTheRecords) {
    for (const char* tool : {"bgzip", "tabix", "samtools", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    // Class 1 gives 0/1 (DP=15 turns 0|1 into 0/1) and class 2 gives 1/1 (DP=25 turns ./. into
    // 1/1), but 1/2 at 400 stays although it is class 2 as well. Class 0 keeps the genotype and
    // puts MLrejected before the filters already there. Class 3, at 600, keeps its genotype and
    // filter, and its probability is appended after the earlier 0.33. The rows must stay sorted by
    // position, as the input is indexed.
    const struct {
        std::string line;
        std::string want;  // POS REF ALT FILTER GT ML_PROB after the run
    } records[] = {
        {"chr1\t100\t.\tA\tG\t50\tPASS\tDP=5\tGT\t0/1", std::string("100\tA\tG\tMLrejected;PASS\t0/1\t") + kWinner},
        {"chr1\t200\t.\tA\tG\t50\t.\tDP=15\tGT\t0|1", std::string("200\tA\tG\t.\t0/1\t") + kLoser},
        {"chr1\t300\t.\tA\tG\t50\t.\tDP=25\tGT\t./.", std::string("300\tA\tG\t.\t1/1\t") + kLoser},
        {"chr1\t400\t.\tA\tC,T\t50\t.\tDP=25\tGT\t1/2", std::string("400\tA\tC,T\t.\t1/2\t") + kLoser},
        // One start, two rows: the SNP is class 2, the indel class 0.
        {"chr1\t500\t.\tA\tG\t50\t.\tDP=25\tGT\t0/1", std::string("500\tA\tG\t.\t1/1\t") + kLoser},
        {"chr1\t500\t.\tA\tAT\t50\t.\tDP=25\tGT\t0/1", std::string("500\tA\tAT\tMLrejected\t0/1\t") + kWinner},
        {"chr1\t600\t.\tA\tG\t50\t.\tDP=35;ML_PROB=0.33\tGT\t0/1", std::string("600\tA\tG\t.\t0/1\t0.33,") + kLoser},
        // A missing depth is -999: class 0.
        {"chr1\t700\t.\tA\tG\t50\t.\tDP=.\tGT\t1/1", std::string("700\tA\tG\tMLrejected\t1/1\t") + kWinner},
        {"chr1\t2990\t.\tA\tAC\t50\t.\tDP=45\tGT\t0/1", std::string("2990\tA\tAC\t.\t1/1\t") + kLoser},
    };
    std::string text = header("##ZelkorinModelID=zm-7\n");
    std::vector<std::string> want;
    for (const auto& r : records) {
        text += r.line + "\n";
        want.push_back(r.want);
    }
    const std::string calls = f.vcf("calls", text);
    // Both settings are held to the same want, so the records must not depend on how the contig is
    // divided.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-t", "1"}, std::vector<std::string>{"-t", "4", "--traverse_param", "200/100"}}) {
        // The label goes by the number of options, two against four; a third setting would need
        // another way to tell them apart.
        SCOPED_TRACE(options.size() > 2 ? "small shards" : "one shard");
        const std::string out = f.dir.file("out.vcf.gz");
        std::vector<std::string> runOptions = {"-r", f.ref};
        runOptions.insert(runOptions.end(), options.begin(), options.end());
        CommandResult r = runGermboost(runOptions, {"--vcf", calls, "--model", f.model, out});
        // An ASSERT, because everything below reads the output of this run.
        ASSERT_EQ(r.status, 0) << r.err;
        // The fields follow the order of the want strings. The brackets repeat their content for
        // each sample, and here there is one.
        EXPECT_EQ(
            splitLines(runOk({"bcftools", "query", "-f", "%POS\t%REF\t%ALT\t%FILTER[\t%GT]\t%INFO/ML_PROB\n", out})),
            want);
        const std::string head = runOk({"bcftools", "view", "-h", out});
        // The first three lines are searched with their newline, so nothing may follow them. The
        // command line entry is compared only up to its version, which varies.
        for (const char* line :
             {"##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">\n",
              "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning reject probability\">\n",
              "##ZelkorinModelID=zm-7\n", "##ZelkorinCommandLine.Germboost=<ID=Germboost,Version=\""})
            EXPECT_NE(head.find(line), std::string::npos) << line;
        EXPECT_EQ(runOk({"tabix", "-l", out}), "chr1\n");

        // Over its own output: the definitions are replaced, not repeated,
        // and every record gains a second probability.
        const std::string again = f.dir.file("again.vcf.gz");
        // The default settings are enough here. The models read DP, which the first run leaves
        // alone, so each record gets the same class again even where its genotype was rewritten.
        CommandResult rerun = runGermboost({"-r", f.ref}, {"--vcf", out, "--model", f.model, again});
        ASSERT_EQ(rerun.status, 0) << rerun.err;
        const std::vector<std::string> onceHeader = splitLines(head);
        const std::vector<std::string> twiceHeader = splitLines(runOk({"bcftools", "view", "-h", again}));
        // The last prefix, "##", counts all the definitions together and so also catches a
        // repeated contig or model ID line. Lines that bcftools adds while printing are in both
        // headers and cancel out.
        for (const char* prefix :
             {"##FILTER=<ID=MLrejected,", "##INFO=<ID=ML_PROB,", "##ZelkorinCommandLine.Germboost=", "##"}) {
            auto count = [prefix](const std::vector<std::string>& lines) {
                return std::count_if(lines.begin(), lines.end(),
                                     [prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; });
            };
            EXPECT_EQ(count(twiceHeader), count(onceHeader)) << prefix;
        }
        std::vector<std::string> twice;
        // The second run's records are derived from the first's by repeating the last probability:
        // 0.33,0.01 becomes 0.33,0.01,0.01. FILTER is carried over as it is, so MLrejected must
        // not be added a second time.
        for (const std::string& line :
             splitLines(runOk({"bcftools", "query", "-f", "%POS\t%FILTER\t%INFO/ML_PROB\n", out}))) {
            const std::string probabilities = line.substr(line.rfind('\t') + 1);
            // Without a comma rfind gives npos, and npos + 1 wraps to 0, so a single probability
            // is taken whole.
            twice.push_back(line + "," + probabilities.substr(probabilities.rfind(',') + 1));
        }
        EXPECT_EQ(splitLines(runOk({"bcftools", "query", "-f", "%POS\t%FILTER\t%INFO/ML_PROB\n", again})), twice);
        // Cleared for the next setting, which writes to the same two paths.
        for (const std::string& path : {out, again}) {
            std::filesystem::remove(path);
            std::filesystem::remove(path + ".tbi");
        }
    }
}

}  // namespace GermboostRun_test
