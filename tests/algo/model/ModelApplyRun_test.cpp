// The filters that apply a model to a VCF (Somforest, Germboost) through the
// executable: every input record reaches the output, as bcftools counts
// them, with its QUAL text as it came ("." too); a record the random forest
// cannot score, and a record on a contig the reference lacks, is written
// byte for byte and counted on standard error; a QUAL that is no number
// ends the run with a message naming its record and leaves no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "algo/ModelFile.h"
#include "algo/model/ForestPayload.h"
#include "support/ForestFixtures.h"
#include "support/GermboostFixtures.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace ModelApplyRun_test {

using namespace olvex::test;

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chrY,length=800>\n"
    "##contig=<ID=chr1,length=3000>\n"
    "##contig=<ID=chrZ,length=900>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// Records on chr1: QUAL ".", a QUAL with three decimals, a SNP without its
// DP and an indel without its AD.
const std::vector<std::string> kRecords = {
    "chr1\t100\t.\tA\tG\t30\tPASS\tDP=5\tGT\t0/1",          "chr1\t200\trs2\tA\tG\t.\t.\tDP=5\tGT\t0/1",
    "chr1\t300\t.\tA\tG\t35.127\tPASS\tDP=40\tGT\t0/1",     "chr1\t400\t.\tA\tG\t20\tLowQual\t.\tGT\t0/1",
    "chr1\t500\t.\tA\tAT\t12\t.\tAD=3,5;DP=8\tGT\t1/1",     "chr1\t600\t.\tA\tAT\t9\t.\tAD=3;DP=8\tGT\t0/1",
    "chr1\t700\t.\tAC\tA\t44.5\t.\tAD=2,39;DP=41\tGT\t0/1",
};

// Records on contigs the reference lacks, one before chr1 in the input's
// order and two after it: the traversal never reaches them.
const std::vector<std::string> kOffReference = {
    "chrY\t5\tyy\tC\tT\t.\t.\tDP=9\tGT\t0/1",
    "chrZ\t10\t.\tA\tG\t30\tPASS\tDP=5\tGT\t0/1",
    "chrZ\t20\t.\tA\tAT\t8.25\tq10\tAD=1,4\tGT\t1/1",
};

struct Filter {
    const char* name;
    bool forest;  // cannot score a record without a feature
};
const Filter kFilters[] = {{"Somforest", true}, {"Germboost", false}};

struct Files {
    TempDir dir;
    std::string ref = dir.file("ref.fa");
    std::string forest = dir.file("forest.model"), bundle = dir.file("bundle.model");
    Files() {
        writeNReference(ref, {{"chr1", 3000}});
        ForestPayload p;
        p[0] = {0.5f, "RF", {"DP"}, missingOrLowForest(1).write()};
        p[1] = {0.5f, "RF", {"AD[1]"}, missingOrLowForest(2).write()};
        EXPECT_TRUE(writeModelFile(forest, forestPayloadHeader(), writeForestPayload(p)));
        EXPECT_TRUE(
            writeModelFile(bundle, "#germline bundle\n",
                           bundlePayload("", classModelText(71, 5, 10, 20, 30), classModelText(74, 5, 30, 40, 50))));
    }
    const std::string& model(const Filter& f) const { return f.forest ? forest : bundle; }
    std::string vcf(const std::string& name, const std::vector<std::string>& records) const {
        std::string text = kHeader;
        for (const std::string& r : records) text += r + "\n";
        return writeIndexedVcf(dir, name, text);
    }
};

CommandResult runFilter(const Files& files, const Filter& f, const std::string& vcf, const std::string& out,
                        const std::vector<std::string>& runOptions = {}) {
    std::vector<std::string> argv = {olvexBin(), "-r", files.ref};
    argv.insert(argv.end(), runOptions.begin(), runOptions.end());
    argv.insert(argv.end(), {"--algo", f.name, "--vcf", vcf, "--model", files.model(f), out});
    return run(argv);
}

std::vector<std::string> dataLines(const std::string& vcf) {
    std::vector<std::string> lines;
    for (const std::string& l : splitLines(runOk({"bgzip", "-dc", vcf})))
        if (!l.empty() && l[0] != '#') lines.push_back(l);
    return lines;
}

bool hasLine(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = splitLines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// Every record is written once, with the QUAL text it came with; one the
// forest cannot score is the input line itself, without ML_PROB, and the
// warning at the end counts it. Records on contigs the reference lacks follow
// the traversed contigs as they came, counted in a warning, and the index
// finds them. bcftools reads as many records as went in. A run over
// intervals writes what lies in them.
TEST(ModelApplyRun, EveryRecordWrittenWithItsQual) {
    for (const char* tool : {"bgzip", "tabix", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    Files files;
    std::vector<std::string> input = {kOffReference[0]};
    input.insert(input.end(), kRecords.begin(), kRecords.end());
    input.insert(input.end(), kOffReference.begin() + 1, kOffReference.end());
    const std::string in = files.vcf("in", input);
    const std::string inQuals = runOk({"bcftools", "query", "-f", "%CHROM:%POS %QUAL\n", in});
    std::vector<std::string> sortedInQuals = splitLines(inQuals);
    std::sort(sortedInQuals.begin(), sortedInQuals.end());
    for (const Filter& f : kFilters) {
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"-t", "1"}, std::vector<std::string>{"-t", "4", "--traverse_param", "150/50"}}) {
            SCOPED_TRACE(std::string(f.name) + " " + options.back());
            const std::string out = files.dir.file(std::string(f.name) + ".vcf.gz");
            CommandResult r = runFilter(files, f, in, out, options);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(splitLines(runOk({"bcftools", "view", "-H", out})).size(), input.size());
            std::vector<std::string> outQuals =
                splitLines(runOk({"bcftools", "query", "-f", "%CHROM:%POS %QUAL\n", out}));
            std::sort(outQuals.begin(), outQuals.end());
            EXPECT_EQ(outQuals, sortedInQuals);
            const std::vector<std::string> lines = dataLines(out);
            ASSERT_EQ(lines.size(), kRecords.size() + kOffReference.size());
            for (size_t i = 0; i < kRecords.size(); ++i) {
                // CHROM POS ID REF ALT QUAL as they came.
                size_t sixth = 0;
                for (int tab = 0; tab < 6; ++tab) sixth = kRecords[i].find('\t', sixth) + 1;
                EXPECT_EQ(lines[i].substr(0, sixth), kRecords[i].substr(0, sixth));
            }
            for (size_t i = 0; i < kOffReference.size(); ++i) EXPECT_EQ(lines[kRecords.size() + i], kOffReference[i]);
            EXPECT_EQ(runOk({"tabix", out, "chrZ"}), kOffReference[1] + "\n" + kOffReference[2] + "\n");
            EXPECT_EQ(runOk({"tabix", out, "chrY"}), kOffReference[0] + "\n");
            EXPECT_TRUE(hasLine(r.err, "Warning: " + std::string(f.name) +
                                           ": 3 records lie on contigs the reference lacks (the first at chrY:5); "
                                           "written as they came, without ML_PROB"))
                << r.err;
            EXPECT_EQ(r.err.find("they are not read"), std::string::npos) << r.err;
            const bool unscored = f.forest;
            // The SNP without DP and the indel without AD[1].
            for (size_t i : {size_t(3), size_t(5)}) {
                if (unscored) {
                    EXPECT_EQ(lines[i], kRecords[i]);
                } else {
                    EXPECT_NE(lines[i].find("ML_PROB="), std::string::npos) << lines[i];
                }
            }
            EXPECT_EQ(r.err.find("no value for a feature") != std::string::npos, unscored) << r.err;
            if (unscored) {
                EXPECT_TRUE(hasLine(r.err,
                                    "Warning: Somforest: 2 records have no value for a feature of the model (the "
                                    "first at chr1:400, feature DP); written as they came, without ML_PROB"))
                    << r.err;
            }
            std::filesystem::remove(out);
            std::filesystem::remove(out + ".tbi");
        }
        SCOPED_TRACE(std::string(f.name) + " over an interval");
        const std::string out = files.dir.file(std::string(f.name) + ".vcf.gz");
        CommandResult r = runFilter(files, f, in, out, {"--interval", "chr1:150-450"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(runOk({"bcftools", "query", "-f", "%CHROM:%POS\n", out}), "chr1:200\nchr1:300\nchr1:400\n");
        EXPECT_EQ(r.err.find("contigs the reference lacks"), std::string::npos) << r.err;
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".tbi");
    }
}

// What the filters cannot write as it came ends the run and leaves no
// output: a QUAL that is not wholly a finite number from 0 up, named with
// its record,
// on a traversed contig or on one the reference lacks.
TEST(ModelApplyRun, RefusesRecordsItCannotKeep) {
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    Files files;
    struct Case {
        const char* label;
        std::vector<std::string> records;
        std::string message;  // after "Corrupt vcf file PATH: "
    };
    std::vector<Case> cases;
    // A quality below 0 is no quality either.
    for (const char* qual : {"7x", "inf", "nan", "1e999", "-1", "-0.5"}) {
        std::vector<std::string> records = kRecords;
        records[2] = "chr1\t300\t.\tA\tG\t" + std::string(qual) + "\tPASS\tDP=40\tGT\t0/1";
        cases.push_back({qual, records,
                         "record at chr1:300 has QUAL \"" + std::string(qual) +
                             "\", which is not a finite decimal number from 0 up"});
    }
    std::vector<std::string> offReference = kRecords;
    offReference.push_back("chrZ\t10\t.\tA\tG\t30\tPASS\tDP=5\tGT\t0/1");
    offReference.push_back("chrZ\t20\t.\tA\tG\t3O\tPASS\tDP=5\tGT\t0/1");
    cases.push_back({"on a contig the reference lacks", offReference,
                     "record at chrZ:20 has QUAL \"3O\", which is not a finite decimal number from 0 up"});
    for (const Filter& f : kFilters) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.label);
            const std::string in = files.vcf("bad", c.records), out = files.dir.file("out.vcf.gz");
            const std::string before = readFile(in);
            CommandResult r = runFilter(files, f, in, out);
            EXPECT_EQ(r.status, 255) << r.err;
            const std::string expected = "Corrupt vcf file " + in + ": " + c.message;
            EXPECT_TRUE(hasLine(r.err, expected) || hasLine(r.err, "Error: " + expected)) << r.err;
            EXPECT_FALSE(std::filesystem::exists(out));
            EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
            EXPECT_EQ(readFile(in), before);
        }
    }
}

// A feature value that is no number of its range ends the run naming the
// file, the record and the field, and leaves no output: the forest reads
// its expressions' fields as decimal numbers, Germboost reads depths as
// counts. A value neither filter computes with passes.
TEST(ModelApplyRun, RefusesFeatureValuesThatAreNoNumbers) {
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    Files files;
    const struct {
        const char* label;
        int record;  // of kRecords, replaced
        const char* text;
        const char* forest;     // after "Corrupt vcf file PATH: record at "; null: the run succeeds
        const char* germboost;  // the same for Germboost
    } cases[] = {
        {"DP=abc", 2, "chr1\t300\t.\tA\tG\t35.127\tPASS\tDP=abc\tGT\t0/1",
         "chr1:300 has INFO DP \"abc\", which is not a finite decimal number",
         "chr1:300 has INFO DP \"abc\", which is not a whole number from 0 to 2147483647"},
        {"DP=-4", 2, "chr1\t300\t.\tA\tG\t35.127\tPASS\tDP=-4\tGT\t0/1", nullptr,
         "chr1:300 has INFO DP \"-4\", which is not a whole number from 0 to 2147483647"},
        {"DP=0x28", 2, "chr1\t300\t.\tA\tG\t35.127\tPASS\tDP=0x28\tGT\t0/1",
         "chr1:300 has INFO DP \"0x28\", which is not a finite decimal number",
         "chr1:300 has INFO DP \"0x28\", which is not a whole number from 0 to 2147483647"},
        {"AD=3,5x", 4, "chr1\t500\t.\tA\tAT\t12\t.\tAD=3,5x;DP=8\tGT\t1/1",
         "chr1:500 has INFO AD \"5x\", which is not a finite decimal number", nullptr},
    };
    for (const Filter& f : kFilters) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.label);
            std::vector<std::string> records = kRecords;
            records[size_t(c.record)] = c.text;
            const std::string in = files.vcf("bad", records), out = files.dir.file("out.vcf.gz");
            CommandResult r = runFilter(files, f, in, out);
            const char* message = f.forest ? c.forest : c.germboost;
            if (!message) {
                EXPECT_EQ(r.status, 0) << r.err;
            } else {
                EXPECT_EQ(r.status, 255) << r.err;
                EXPECT_TRUE(hasLine(r.err, "Error: Corrupt vcf file " + in + ": record at " + message)) << r.err;
                EXPECT_FALSE(std::filesystem::exists(out));
                EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
            }
            std::filesystem::remove(out);
            std::filesystem::remove(out + ".tbi");
        }
    }
}

}  // namespace ModelApplyRun_test
