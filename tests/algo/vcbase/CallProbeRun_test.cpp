// The variant-calling algo base through the executable, with the hidden
// caller CallProbe: the header an open writes (read back by bcftools), the
// failures of open, model files, and merge mode against bcftools concat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "algo/model/ModelFile.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFWriter.h"
#include "support/TestSupport.h"

using namespace olvex::test;

namespace {

// Lines of `text` that begin with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : splitLines(text))
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

bool hasLine(const std::string& text, const std::string& line) {
    auto lines = splitLines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// A reference whose path is longer than 255 characters and names hg19,
// one-sample and two-sample BAMs, and dbSNP files whose chr1 length matches
// the reference or not.
class CallProbeFixture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(requireProgram("samtools"));
        ASSERT_TRUE(requireProgram("bcftools"));
        ASSERT_TRUE(requireProgram("bgzip"));
        ASSERT_TRUE(requireProgram("tabix"));
        refDir = dir.path() + "/" + std::string(120, 'a') + "/" + std::string(120, 'b');
        runOk({"mkdir", "-p", refDir});
        ref = refDir + "/ref_hg19.fa";
        std::string fasta = ">chr1\n";
        for (int i = 0; i < 1000; i += 50) fasta += std::string("ACGTTGCAAC").append(40, 'A') + "\n";
        fasta += ">chr2\n";
        for (int i = 0; i < 500; i += 50) fasta += std::string(50, 'C') + "\n";
        writeFile(ref, fasta);
        runOk({"samtools", "faidx", ref});
        oneSample = bam("one", {"S1"});
        twoSamples = bam("two", {"S1", "S2"});
        dbsnp = knownSites("dbsnp", 1000);
        otherLength = knownSites("other", 999);
    }

    std::string bam(const std::string& name, const std::vector<std::string>& samples) {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";
        for (size_t i = 0; i < samples.size(); ++i)
            sam += "@RG\tID:rg" + std::to_string(i) + "\tSM:" + samples[i] + "\n";
        for (size_t i = 0; i < samples.size(); ++i)
            sam += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(100 + i) +
                   "\t60\t10M\t*\t0\t0\tAAAAAAAAAA\tIIIIIIIIII\tRG:Z:rg" + std::to_string(i) + "\n";
        writeFile(dir.file(name + ".sam"), sam);
        std::string path = dir.file(name + ".bam");
        runOk({"samtools", "view", "-b", "-o", path, dir.file(name + ".sam")});
        runOk({"samtools", "index", path});
        return path;
    }

    std::string knownSites(const std::string& name, int chr1Length) {
        std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(chr1Length) +
                          ">\n##contig=<ID=chr2,length=500>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                          "chr1\t5\trs1\tT\tC\t.\t.\t.\n";
        writeFile(dir.file(name + ".vcf"), vcf);
        runOk({"bgzip", "-f", dir.file(name + ".vcf")});
        runOk({"tabix", "-p", "vcf", dir.file(name + ".vcf.gz")});
        return dir.file(name + ".vcf.gz");
    }

    // Runs CallProbe over `input` with `options`; the result of the run.
    CommandResult call(const std::string& input, const std::vector<std::string>& options) {
        std::vector<std::string> argv = {olvexTestBin(), "-t", "2", "-r", ref, "-i", input, "--algo", "CallProbe"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(out);
        return run(argv);
    }

    TempDir dir;
    std::string refDir, ref, oneSample, twoSamples, dbsnp, otherLength;
    std::string out = dir.file("out.vcf.gz");
};

TEST_F(CallProbeFixture, OpenWritesTheStandardHeader) {
    const std::string lowQual = "##FILTER=<ID=LowQual,Description=\"Low quality\">";
    const std::string svtype = "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">";
    const std::string bndhap =
        "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part of the breakend haplotype\">";
    const std::string db = "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP membership\">";
    const std::string nonRef =
        "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">";
    const std::string end = "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">";
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> present, absent;
        int blocks;  // GVCFBlock lines
    } cases[] = {
        {{}, {}, {lowQual, svtype, bndhap, db, nonRef, end}, 0},
        {{"--call_conf", "30", "--emit_conf", "10"}, {lowQual}, {svtype}, 0},
        {{"--emit_mode", "all"}, {lowQual}, {}, 0},
        {{"--given", dbsnp}, {lowQual}, {db}, 0},
        {{"--var_type", "11"}, {svtype, bndhap}, {lowQual}, 0},
        {{"--dbsnp", dbsnp}, {db}, {lowQual}, 0},
        {{"--emit_mode", "GVCF"}, {nonRef, end}, {lowQual}, 65},
        {{"--emit_mode", "gvcf", "--gq_bands", "10,20-40/10"}, {nonRef}, {}, 4},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& o : c.options) shown += o + " ";
        unlink(out.c_str());
        CommandResult r = call(oneSample, c.options);
        ASSERT_EQ(r.status, 0) << shown << r.err;
        std::string header = runOk({"bcftools", "view", "-h", "--no-version", out});
        EXPECT_EQ(runOk({"bcftools", "view", "-H", out}), "") << shown;
        EXPECT_TRUE(exists(out + ".tbi")) << shown;

        auto commandLine = linesStarting(header, "##ZelkorinCommandLine.CallProbe=<ID=CallProbe,Version=\"olvex-");
        ASSERT_EQ(commandLine.size(), 1u) << shown << header;
        EXPECT_NE(commandLine[0].find("\",Date=\""), std::string::npos) << commandLine[0];
        EXPECT_NE(commandLine[0].find("Z\",CommandLine=\""), std::string::npos) << commandLine[0];
        EXPECT_NE(commandLine[0].find(" --algo CallProbe " + shown + out + "\">"), std::string::npos) << commandLine[0];
        EXPECT_TRUE(hasLine(header, "##contig=<ID=chr1,length=1000,assembly=hg19>")) << shown << header;
        EXPECT_TRUE(hasLine(header, "##contig=<ID=chr2,length=500,assembly=hg19>")) << shown;
        EXPECT_TRUE(hasLine(header, "##reference=file://" + ref)) << shown << header;
        for (const char* id : {"GT", "AD", "DP", "GQ", "PL"})
            EXPECT_EQ(linesStarting(header, std::string("##FORMAT=<ID=") + id + ",").size(), 1u) << shown << id;
        EXPECT_TRUE(hasLine(header, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1")) << shown;
        for (const std::string& l : c.present) EXPECT_TRUE(hasLine(header, l)) << shown << l;
        for (const std::string& l : c.absent) EXPECT_FALSE(hasLine(header, l)) << shown << l;

        auto blocks = linesStarting(header, "##GVCFBlock");
        ASSERT_EQ(static_cast<int>(blocks.size()), c.blocks) << shown;
        if (c.blocks == 65) {
            EXPECT_EQ(blocks.front(), "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)");
            EXPECT_EQ(blocks[58], "##GVCFBlock58-59=minGQ=58(inclusive),maxGQ=59(exclusive)");
            EXPECT_EQ(blocks[59], "##GVCFBlock59-60=minGQ=59(inclusive),maxGQ=60(exclusive)");
            EXPECT_EQ(blocks[60], "##GVCFBlock60-70=minGQ=60(inclusive),maxGQ=70(exclusive)");
            EXPECT_EQ(blocks[63], "##GVCFBlock90-99=minGQ=90(inclusive),maxGQ=99(exclusive)");
            EXPECT_EQ(blocks.back(), "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)");
        } else if (c.blocks == 4) {
            EXPECT_EQ(blocks[0], "##GVCFBlock0-10=minGQ=0(inclusive),maxGQ=10(exclusive)");
            EXPECT_EQ(blocks[1], "##GVCFBlock10-20=minGQ=10(inclusive),maxGQ=20(exclusive)");
            EXPECT_EQ(blocks[2], "##GVCFBlock20-30=minGQ=20(inclusive),maxGQ=30(exclusive)");
            EXPECT_EQ(blocks[3], "##GVCFBlock30-2147483647=minGQ=30(inclusive),maxGQ=2147483647(exclusive)");
        }
    }
}

TEST_F(CallProbeFixture, OpenRefusesWhatItCannotWrite) {
    struct Case {
        std::string input;
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {twoSamples, {"--emit_mode", "gvcf"}, "CallProbe: Only a single sample is allowed in GVCF emit mode"},
        {oneSample,
         {"--dbsnp", otherLength},
         "CallProbe: contigs in vcf " + otherLength + " are not compatible with the reference"},
        {oneSample, {"--emit_mode", "most"}, "CallProbe: unknown emit mode most"},
        {oneSample, {"--gq_bands", "5,5"}, "CallProbe: invalid GQ bands 5,5"},
        {oneSample, {"--annotation", "none,!XYZ"}, "CallProbe: unknown annotations"},
    };
    for (const Case& c : cases) {
        unlink(out.c_str());
        CommandResult r = call(c.input, c.options);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(out)) << c.message << ": an output was left";
    }
    // Two samples are fine outside gvcf mode.
    CommandResult r = call(twoSamples, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hasLine(runOk({"bcftools", "view", "-h", out}),
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2"));
}

TEST_F(CallProbeFixture, ModelOptionsAndIdReachTheRun) {
    const std::string model = dir.file("m.bin");
    ASSERT_TRUE(writeModelFile(
        model, "#model",
        R"({"algo_name":"CallProbe","model_ID":"probe-model-7","algo_param":"--call_conf 40 --emit_conf 10"})"));
    CommandResult r = call(oneSample, {"--model", model, "--call_conf", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header = runOk({"bcftools", "view", "-h", out});
    EXPECT_TRUE(hasLine(header, "##ZelkorinModelID=probe-model-7")) << header;
    // call_conf 5 given after the model wins: 5 > 10 is false.
    EXPECT_FALSE(hasLine(header, "##FILTER=<ID=LowQual,Description=\"Low quality\">")) << header;
    EXPECT_NE(r.err.find("CallProbe: options from model file " + model + ": --call_conf 40 --emit_conf 10"),
              std::string::npos)
        << r.err;

    const std::string hostile = dir.file("hostile.bin");
    ASSERT_TRUE(writeModelFile(hostile, "", R"({"algo_param":"--emit_conf 10 /tmp/elsewhere.vcf"})"));
    unlink(out.c_str());
    r = call(oneSample, {"--model=" + hostile});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("CallProbe: Incompatible model file " + hostile), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists("/tmp/elsewhere.vcf"));

    // A payload that is no JSON ends the creation.
    const std::string broken = dir.file("broken.bin");
    ASSERT_TRUE(writeModelFile(broken, "", "{\"algo_param\": \"--call_conf"));
    r = call(oneSample, {"--model", broken});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("parse"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
}

// Partial outputs joined by merge mode equal bcftools concat of them, for
// partials indexed by tabix (.tbi, with htslib's pseudo-bins) and by olvex
// itself (.idx).
TEST(CallProbeMerge, EqualsBcftoolsConcat) {
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("tabix"));
    const std::string head =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=500>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    const std::vector<std::string> bodies = {
        "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\nchr1\t200\t.\tC\tT\t40\tPASS\t.\tGT\t1/1\n",
        "chr1\t300\t.\tG\tGA\t30\tPASS\t.\tGT\t0/1\nchr2\t50\t.\tT\tC\t20\tPASS\t.\tGT\t0/1\n",
        "chr2\t80\t.\tA\tC\t60\tPASS\t.\tGT\t1/1\nchr2\t90\t.\tAT\tA\t70\tPASS\t.\tGT\t0/1\n",
    };
    for (bool tabix : {true, false}) {
        TempDir dir;
        std::vector<std::string> partials;
        for (size_t i = 0; i < bodies.size(); ++i) {
            std::string p = dir.file("part" + std::to_string(i) + ".vcf");
            writeFile(p, head + bodies[i]);
            if (tabix) {
                runOk({"bgzip", "-f", p});
                p += ".gz";
                runOk({"tabix", "-p", "vcf", p});
            } else {
                indexVCFFile(p.c_str(), nullptr, nullptr);
            }
            partials.push_back(p);
        }
        const std::string out = dir.file(tabix ? "out.vcf.gz" : "out.vcf");
        std::vector<std::string> argv = {olvexTestBin(), "--algo", "CallProbe", "--merge", out};
        argv.insert(argv.end(), partials.begin(), partials.end());
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;

        std::vector<std::string> concat = {"bcftools", "concat", "--no-version", "-o", dir.file("concat.vcf")};
        concat.insert(concat.end(), partials.begin(), partials.end());
        runOk(concat);
        EXPECT_EQ(runOk({"bcftools", "view", "-H", out}), runOk({"bcftools", "view", "-H", dir.file("concat.vcf")}))
            << tabix;
        EXPECT_EQ(runOk({"bcftools", "view", "-h", "--no-version", out}),
                  runOk({"bcftools", "view", "-h", "--no-version", partials.front()}));
        if (tabix) {
            // The output's own index serves a region.
            EXPECT_EQ(runOk({"tabix", out, "chr2:60-100"}), bodies[2]);
        }

        std::string sizes = "input file size:";
        for (const std::string& p : partials) sizes += " " + std::to_string(fileSize(p.c_str()));
        EXPECT_TRUE(hasLine(r.err, sizes)) << r.err;
        EXPECT_TRUE(hasLine(r.err, "output file size: " + std::to_string(fileSize(out.c_str())))) << r.err;
    }
}

}  // namespace
