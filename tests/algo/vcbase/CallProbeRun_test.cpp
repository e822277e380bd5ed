// The variant-calling algo base through the executable, with the hidden
// caller CallProbe: the header an open writes (read back by bcftools), the
// failures of open, model files, merge mode against bcftools concat, and the
// engine base's calls and reference blocks over the simulated fixture (the
// same records for any threads and shards, GVCF blocks tiling the genome,
// partial runs joined, dbSNP identifiers against a python3 matcher and
// bcftools annotate).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/ModelFile.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFWriter.h"
#include "support/ShardInvariance.h"
#include "support/TestSupport.h"

namespace CallProbeRun_test {

using namespace olvex::test;

namespace {

// Lines of `text` that begin with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
    // The search position of 0 makes rfind test the start of the line alone, so a prefix found
    // further along a line does not count.
    std::vector<std::string> out;
    for (const std::string& l : splitLines(text))
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Compares whole lines, so a header line with the right start but a different length, description
// or tail is not found.
bool hasLine(const std::string& text, const std::string& line) {
    auto lines = splitLines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Tells that the file can be opened for reading. A missing file gives false, which the refusal
// tests use to show that no output was left.
bool exists(const std::string& path) { return std::ifstream(path).good(); }

// Declared ahead of its definition because the header test counts records with it, while the
// definition stands with the simulated-fixture helpers.
std::string body(const std::string& text);

// A reference whose path is longer than 255 characters and names hg19,
// one-sample and two-sample BAMs, and dbSNP files whose chr1 length matches
// the reference or not.
class CallProbeFixture : public testing::Test {
protected:
    // Builds every input anew for each test. A missing program is a fatal failure here, so the
    // test body does not run on half-made files.
    void SetUp() override {
        ASSERT_TRUE(requireProgram("samtools"));
        ASSERT_TRUE(requireProgram("bcftools"));
        ASSERT_TRUE(requireProgram("bgzip"));
        ASSERT_TRUE(requireProgram("tabix"));
        // Two directory names of 120 characters each give the length, since common file systems
        // limit a single name to 255 bytes. With the separators and ref_hg19.fa, 254 characters
        // follow the temporary directory's own path.
        refDir = dir.path() + "/" + std::string(120, 'a') + "/" + std::string(120, 'b');
        runOk({"mkdir", "-p", refDir});
        ref = refDir + "/ref_hg19.fa";
        std::string fasta = ">chr1\n";
        // Each line is 10 mixed bases plus 40 A, so 20 lines make 1000 bases. Position 5 is a T,
        // as the REF of the known site in knownSites requires, and chr2 gets 10 lines of 50 C.
        // These lengths are repeated in bam and knownSites and must change together.
        for (int i = 0; i < 1000; i += 50) fasta += std::string("ACGTTGCAAC").append(40, 'A') + "\n";
        fasta += ">chr2\n";
        for (int i = 0; i < 500; i += 50) fasta += std::string(50, 'C') + "\n";
        writeFile(ref, fasta);
        runOk({"samtools", "faidx", ref});
        oneSample = bam("one", {"S1"});
        twoSamples = bam("two", {"S1", "S2"});
        // The two files differ by one base in the declared chr1 length, 1000 against 999. That is
        // enough for the second to be refused by the open.
        dbsnp = knownSites("dbsnp", 1000);
        otherLength = knownSites("other", 999);
    }

    // Writes one read group and one read per sample, then sorts nothing: the text must already be
    // in coordinate order for the index to be built.
    std::string bam(const std::string& name, const std::vector<std::string>& samples) {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";
        for (size_t i = 0; i < samples.size(); ++i)
            sam += "@RG\tID:rg" + std::to_string(i) + "\tSM:" + samples[i] + "\n";
        // Read i starts at 100 + i, which keeps the order the header promises. The first read is
        // ten A over positions 100 to 109, where the reference reads AACGTTGCAA, so it differs
        // from the reference at 102 to 107.
        for (size_t i = 0; i < samples.size(); ++i)
            sam += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(100 + i) +
                   "\t60\t10M\t*\t0\t0\tAAAAAAAAAA\tIIIIIIIIII\tRG:Z:rg" + std::to_string(i) + "\n";
        writeFile(dir.file(name + ".sam"), sam);
        std::string path = dir.file(name + ".bam");
        runOk({"samtools", "view", "-b", "-o", path, dir.file(name + ".sam")});
        runOk({"samtools", "index", path});
        return path;
    }

    // The length goes into the contig line alone; the one record is the same for any value. bgzip
    // replaces the plain file with the .gz one, which tabix needs, and that is the path returned.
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
        // The output path is the last argument, after the options. The header test relies on this
        // order when it looks for the recorded command line.
        argv.push_back(out);
        return run(argv);
    }

    // Must stay declared before out, whose initializer calls dir.file: members are initialized in
    // the order of their declaration.
    TempDir dir;
    std::string refDir, ref, oneSample, twoSamples, dbsnp, otherLength;
    std::string out = dir.file("out.vcf.gz");
};

// Runs one sample through several option sets and reads the header back with bcftools. Each case
// names lines that must be there, lines that must not, and the number of block lines, so an option
// that adds too much fails as well as one that adds too little.
TEST_F(CallProbeFixture, OpenWritesTheStandardHeader) {
    const std::string lowQual = "##FILTER=<ID=LowQual,Description=\"Low quality\">";
    const std::string svtype = "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">";
    const std::string bndhap =
        "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part of the breakend haplotype\">";
    const std::string db = "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP membership\">";
    const std::string nonRef =
        "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">";
    const std::string end = "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">";
    // The options of a case are joined into the expected command line below, so they must be
    // written as they are passed, one word per element. The lists present and absent hold complete
    // header lines.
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
        // Each option is followed by one space. The text labels failures and is also part of the
        // expected command line, so its spacing matters; with no options it is empty.
        std::string shown;
        for (const std::string& o : c.options) shown += o + " ";
        // The cases share one output path, so the VCF of the case before is removed and cannot be
        // read in place of this one's.
        unlink(out.c_str());
        CommandResult r = call(oneSample, c.options);
        ASSERT_EQ(r.status, 0) << shown << r.err;
        // Without --no-version bcftools would add header lines about its own run.
        std::string header = runOk({"bcftools", "view", "-h", "--no-version", out});
        // CallProbe calls the covered positions of its one read per
        // sample: bcftools reads every record under this header.
        CommandResult records = run({"bcftools", "view", "-H", out});
        EXPECT_EQ(records.status, 0) << shown << records.err;
        // The second count comes from the unpacked text itself, so a record that bcftools dropped
        // or stopped at would show as a difference.
        EXPECT_EQ(splitLines(records.out).size(), splitLines(body(runOk({"gzip", "-dc", out}))).size()) << shown;
        EXPECT_TRUE(exists(out + ".tbi")) << shown;

        // The version and date change between builds and runs, so the line is checked in pieces:
        // its start, the date's field, the Z that closes the date, and the command line's tail up
        // to the closing bracket.
        auto commandLine = linesStarting(header, "##ZelkorinCommandLine.CallProbe=<ID=CallProbe,Version=\"olvex-");
        ASSERT_EQ(commandLine.size(), 1u) << shown << header;
        EXPECT_NE(commandLine[0].find("\",Date=\""), std::string::npos) << commandLine[0];
        EXPECT_NE(commandLine[0].find("Z\",CommandLine=\""), std::string::npos) << commandLine[0];
        EXPECT_NE(commandLine[0].find(" --algo CallProbe " + shown + out + "\">"), std::string::npos) << commandLine[0];
        EXPECT_TRUE(hasLine(header, "##contig=<ID=chr1,length=1000,assembly=hg19>")) << shown << header;
        EXPECT_TRUE(hasLine(header, "##contig=<ID=chr2,length=500,assembly=hg19>")) << shown;
        // The path is longer than 255 characters and must come back whole.
        EXPECT_TRUE(hasLine(header, "##reference=file://" + ref)) << shown << header;
        // The comma after the identifier ends the match, so a longer identifier with the same
        // start is not counted. Exactly one line is asked for, which also catches a format
        // declared twice.
        for (const char* id : {"GT", "AD", "DP", "GQ", "PL"})
            EXPECT_EQ(linesStarting(header, std::string("##FORMAT=<ID=") + id + ",").size(), 1u) << shown << id;
        EXPECT_TRUE(hasLine(header, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1")) << shown;
        for (const std::string& l : c.present) EXPECT_TRUE(hasLine(header, l)) << shown << l;
        for (const std::string& l : c.absent) EXPECT_FALSE(hasLine(header, l)) << shown << l;

        auto blocks = linesStarting(header, "##GVCFBlock");
        // Fatal on a mismatch, because the checks below index into the list and would read past
        // its end.
        ASSERT_EQ(static_cast<int>(blocks.size()), c.blocks) << shown;
        if (c.blocks == 65) {
            // The default bands are one wide from 0 to 60, which gives 60 lines, then 60-70, two
            // more up to 90, 90-99, and 99 to the largest int: 65 in all. The lines checked are
            // those on both sides of each change of width.
            EXPECT_EQ(blocks.front(), "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)");
            EXPECT_EQ(blocks[58], "##GVCFBlock58-59=minGQ=58(inclusive),maxGQ=59(exclusive)");
            EXPECT_EQ(blocks[59], "##GVCFBlock59-60=minGQ=59(inclusive),maxGQ=60(exclusive)");
            EXPECT_EQ(blocks[60], "##GVCFBlock60-70=minGQ=60(inclusive),maxGQ=70(exclusive)");
            EXPECT_EQ(blocks[63], "##GVCFBlock90-99=minGQ=90(inclusive),maxGQ=99(exclusive)");
            EXPECT_EQ(blocks.back(), "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)");
        } else if (c.blocks == 4) {
            // The bands 10,20-40/10 expand to the bounds 10, 20 and 30: the range's upper end 40
            // is not a bound. With 0 put in front and the largest int at the end, that makes four
            // blocks.
            EXPECT_EQ(blocks[0], "##GVCFBlock0-10=minGQ=0(inclusive),maxGQ=10(exclusive)");
            EXPECT_EQ(blocks[1], "##GVCFBlock10-20=minGQ=10(inclusive),maxGQ=20(exclusive)");
            EXPECT_EQ(blocks[2], "##GVCFBlock20-30=minGQ=20(inclusive),maxGQ=30(exclusive)");
            EXPECT_EQ(blocks[3], "##GVCFBlock30-2147483647=minGQ=30(inclusive),maxGQ=2147483647(exclusive)");
        }
    }
}

// Each case pairs one unacceptable input or option with the message it must give. A refusal has
// three parts: a failing status, the message in the error output, and no output file.
TEST_F(CallProbeFixture, OpenRefusesWhatItCannotWrite) {
    // The cases are a second sample in gvcf mode, a contig length off by one, an emit mode that
    // does not exist, a repeated band bound, and an annotation name that is not known.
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
        // The path must be free before the run, or the check for a left output would see an older
        // file.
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

// Follows options from a model file into the run: how they combine with the command line, and how
// a model that does not fit is refused.
TEST_F(CallProbeFixture, ModelOptionsAndIdReachTheRun) {
    const std::string model = dir.file("m.bin");
    ASSERT_TRUE(writeModelFile(
        model, "#model",
        R"({"algo_name":"CallProbe","model_ID":"probe-model-7","algo_param":"--call_conf 40 --emit_conf 10"})"));
    // The model asks for call_conf 40 and emit_conf 10. Had its 40 stood, 40 > 10 would have put
    // the LowQual filter into the header, so the missing line shows which value won.
    CommandResult r = call(oneSample, {"--model", model, "--call_conf", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header = runOk({"bcftools", "view", "-h", out});
    EXPECT_TRUE(hasLine(header, "##ZelkorinModelID=probe-model-7")) << header;
    // call_conf 10 given after the model wins: 10 > 10 is false.
    EXPECT_FALSE(hasLine(header, "##FILTER=<ID=LowQual,Description=\"Low quality\">")) << header;
    // The log gives the model's options as the file holds them, also the call_conf that the
    // command line then replaced.
    EXPECT_NE(r.err.find("CallProbe: options from model file " + model + ": --call_conf 40 --emit_conf 10"),
              std::string::npos)
        << r.err;

    const std::string hostile = dir.file("hostile.bin");
    // After the valid option comes a bare path, in the place where a command line holds its
    // output. Such a model must be refused, and neither that path nor the run's own output may be
    // created.
    ASSERT_TRUE(writeModelFile(hostile, "", R"({"algo_param":"--emit_conf 10 /tmp/elsewhere.vcf"})"));
    unlink(out.c_str());
    // Gives the model in the joined form --model=path; the other runs here pass it as two words.
    r = call(oneSample, {"--model=" + hostile});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("CallProbe: Incompatible model file " + hostile), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists("/tmp/elsewhere.vcf"));

    // A payload that is no JSON ends the creation.
    const std::string broken = dir.file("broken.bin");
    // The payload breaks off inside a string value.
    ASSERT_TRUE(writeModelFile(broken, "", "{\"algo_param\": \"--call_conf"));
    r = call(oneSample, {"--model", broken});
    // The exact status 1 is asked for, where the refusals above accept any status but 0.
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
    // The records lie inside the regions listed below, and the middle partial holds the end of
    // chr1 and the start of chr2, so the join has a seam within each contig.
    const std::vector<std::string> bodies = {
        "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\nchr1\t200\t.\tC\tT\t40\tPASS\t.\tGT\t1/1\n",
        "chr1\t300\t.\tG\tGA\t30\tPASS\t.\tGT\t0/1\nchr2\t50\t.\tT\tC\t20\tPASS\t.\tGT\t0/1\n",
        "chr2\t80\t.\tA\tC\t60\tPASS\t.\tGT\t1/1\nchr2\t90\t.\tAT\tA\t70\tPASS\t.\tGT\t0/1\n",
    };
    // The shards' regions, as each partial records them.
    const std::vector<std::string> regions = {"chr1:1-250", "chr1:251-1000,chr2:1-60", "chr2:61-500"};
    // The first pass uses compressed partials with tabix indexes, the second plain text with the
    // index olvex writes. Each pass has its own directory, so their files do not mix.
    for (bool tabix : {true, false}) {
        TempDir dir;
        std::vector<std::string> partials;
        for (size_t i = 0; i < bodies.size(); ++i) {
            std::string p = dir.file("part" + std::to_string(i) + ".vcf");
            // The partial's record goes in front of the #CHROM line, because that line has to be
            // the last of a VCF header; hence the split of the header text at that point.
            writeFile(p, head.substr(0, head.find("#CHROM")) + "##ZelkorinPartial=regions=" + regions[i] +
                             ";options=--algo=CallProbe\n" + head.substr(head.find("#CHROM")) + bodies[i]);
            if (tabix) {
                runOk({"bgzip", "-f", p});
                // bgzip has replaced the plain file, so the path must follow it before tabix and
                // the merge use it.
                p += ".gz";
                runOk({"tabix", "-p", "vcf", p});
            } else {
                indexVCFFile(p.c_str(), nullptr, nullptr);
            }
            partials.push_back(p);
        }
        const std::string out = dir.file(tabix ? "out.vcf.gz" : "out.vcf");
        // The word after --merge is the output, and the partials follow it. A merge is given
        // neither a reference nor reads.
        std::vector<std::string> argv = {olvexTestBin(), "--algo", "CallProbe", "--merge", out};
        argv.insert(argv.end(), partials.begin(), partials.end());
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;

        // concat appends its inputs in the order given, so the partials must be listed in genome
        // order. Only the records of its result are compared; the header is checked separately
        // against the first partial's.
        std::vector<std::string> concat = {"bcftools", "concat", "--no-version", "-o", dir.file("concat.vcf")};
        concat.insert(concat.end(), partials.begin(), partials.end());
        runOk(concat);
        EXPECT_EQ(runOk({"bcftools", "view", "-H", out}), runOk({"bcftools", "view", "-H", dir.file("concat.vcf")}))
            << tabix;
        // The first partial's header, less its record of its run: the output
        // is no partial file.
        std::string firstHeader;
        // The partial's header is read through bcftools as the output's is, so whatever bcftools
        // adds on reading stands on both sides.
        for (const std::string& line : splitLines(runOk({"bcftools", "view", "-h", "--no-version", partials.front()})))
            if (line.rfind("##ZelkorinPartial=", 0) != 0) firstHeader += line + "\n";
        EXPECT_EQ(runOk({"bcftools", "view", "-h", "--no-version", out}), firstHeader);
        if (tabix) {
            // The output's own index serves a region.
            EXPECT_EQ(runOk({"tabix", out, "chr2:60-100"}), bodies[2]);
        }

        // The sizes are those of the files as passed, compressed in the first pass, in the order
        // of the arguments and on a single line.
        std::string sizes = "input file size:";
        for (const std::string& p : partials) sizes += " " + std::to_string(fileSize(p.c_str()));
        EXPECT_TRUE(hasLine(r.err, sizes)) << r.err;
        EXPECT_TRUE(hasLine(r.err, "output file size: " + std::to_string(fileSize(out.c_str())))) << r.err;
    }
}

// ---------------------------------------------------------------------------
// Calls and blocks over the simulated fixture

const std::vector<std::pair<std::string, long>> kSimContigs = {{"chr1", 220000}, {"chr2", 150000}, {"chr3", 60000}};

// Drops header and empty lines and ends each record with a newline, so the results of two runs
// compare as plain strings.
std::string body(const std::string& text) {
    std::string out;
    for (const std::string& l : splitLines(text))
        if (!l.empty() && l[0] != '#') out += l + "\n";
    return out;
}

// An empty field between two tabs is kept, but one after a trailing tab is not, because getline
// finds nothing left to read.
std::vector<std::string> tabs(const std::string& line) {
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    return f;
}

// The last position (1-based) a record covers: END of a block, else POS plus
// REF.
long lastOf(const std::vector<std::string>& f) {
    // Needs a full record: INFO is the eighth field.
    const std::string& info = f[7];
    // Only an INFO that begins with END= counts as a block. stol stops at the first character that
    // is no digit, so fields after the value do no harm.
    if (info.rfind("END=", 0) == 0) return std::stol(info.substr(4));
    // A record at 100 with a REF of three bases ends at 100 + 3 - 1 = 102.
    return std::stol(f[1]) + long(f[3].size()) - 1;
}

// Shares one temporary directory among all its tests, so the reference runs made by single can be
// reused. Every call must therefore write under a name of its own.
class CallProbeSim : public testing::Test {
protected:
    static void SetUpTestSuite() { dir = new TempDir; }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(requireProgram("bcftools"));
        ASSERT_TRUE(requireProgram("tabix"));
        ASSERT_TRUE(requireProgram("bgzip"));
    }

    // Runs CallProbe over the fixture into `name` with the executable's
    // options `before` and the algo's `options`; the output's path.
    static std::string call(const std::string& name, const std::vector<std::string>& before,
                            const std::vector<std::string>& options) {
        std::vector<std::string> argv = {olvexTestBin(), "-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam")};
        // These belong to the executable and have to come before --algo; the options after it
        // belong to CallProbe.
        argv.insert(argv.end(), before.begin(), before.end());
        argv.insert(argv.end(), {"--algo", "CallProbe"});
        argv.insert(argv.end(), options.begin(), options.end());
        const std::string out = dir->file(name);
        argv.push_back(out);
        CommandResult r = run(argv);
        // A non-fatal check, since gtest's fatal ones cannot be used in a function that returns a
        // value. The path is returned even when the run failed, and the caller's comparisons then
        // fail too.
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }

    // The executable's options that limit a run: GVCF runs cover chr3 only
    // (60 kb). At the fixture's low coverage GQ leaves its band at almost
    // every other position, and each block record costs in the sanitizer
    // build.
    static std::vector<std::string> scope(bool gvcf, std::vector<std::string> more) {
        // Works on its own copy of the options. The contig named here must be the one covered
        // returns, the last of kSimContigs.
        if (gvcf) more.insert(more.begin(), {"--interval", "chr3"});
        return more;
    }
    static std::vector<std::string> modeOptions(bool gvcf) {
        return gvcf ? std::vector<std::string>{"--emit_mode", "gvcf"} : std::vector<std::string>{};
    }
    // The contigs a run covers.
    static std::vector<std::pair<std::string, long>> covered(bool gvcf) {
        return gvcf ? std::vector<std::pair<std::string, long>>{kSimContigs.back()} : kSimContigs;
    }

    // One thread, shards larger than every contig.
    static const std::string& single(bool gvcf) {
        // One slot per mode, indexed by the flag: 0 for plain VCF, 1 for GVCF. The run is made at
        // the first request and its path kept, so later tests compare against the same file
        // without running it again.
        static std::string paths[2];
        std::string& p = paths[gvcf];
        if (p.empty())
            p = call(gvcf ? "single.g.vcf.gz" : "single.vcf.gz",
                     scope(gvcf, {"-t", "1", "--traverse_param", "1000000"}), modeOptions(gvcf));
        return p;
    }

    static std::string text(const std::string& path) {
        // Headers record the command line and the date, which differ between runs, so the text
        // goes through maskedText before files are compared.
        return maskedText(OutputKind::Vcf, runOk({"gzip", "-dc", path}));
    }

    static TempDir* dir;
};

TempDir* CallProbeSim::dir = nullptr;

// Takes the one-thread run as the expected result, compares other layouts with it, and then checks
// that file itself: through bcftools, through its index, and in GVCF mode for complete coverage.
TEST_F(CallProbeSim, SameRecordsForAnyThreadsAndShards) {
    for (bool gvcf : {false, true}) {
        SCOPED_TRACE(gvcf ? "gvcf" : "vcf");
        const std::string& one = single(gvcf);
        const std::string expected = text(one);
        const std::vector<std::string> lines = splitLines(body(expected));
        size_t variants = 0, blocks = 0;
        // The tabs on both sides select records whose whole ALT is <NON_REF>, the blocks. A call
        // in GVCF mode that lists it after another allele has a comma in front and is counted as a
        // variant.
        for (const std::string& l : lines) (l.find("\t<NON_REF>\t") != std::string::npos ? blocks : variants)++;
        // A lower bound on the counts keeps the comparisons below from passing on nearly empty
        // outputs.
        EXPECT_GT(variants, gvcf ? 20u : 100u);
        if (gvcf) {
            EXPECT_GT(blocks, 1000u);
        }

        struct Layout {
            const char* threads;
            const char* param;
        } layouts[] = {{"2", "100000"}, {"8", "10000/700"}};
        for (const Layout& l : layouts) {
            SCOPED_TRACE(std::string(l.threads) + " threads, " + l.param);
            const std::string out =
                call(std::string(gvcf ? "g" : "v") + l.threads + ".vcf.gz",
                     scope(gvcf, {"-t", l.threads, "--traverse_param", l.param}), modeOptions(gvcf));
            // Compares the masked text of the whole file, header included, and not the records
            // alone.
            EXPECT_TRUE(sameText(expected, text(out)));
        }

        // bcftools reads every record.
        EXPECT_EQ(splitLines(runOk({"bcftools", "view", "-H", one})).size(), lines.size());
        // tabix finds every record of a region.
        for (const auto& [contig, first, last] : std::vector<std::tuple<std::string, long, long>>{
                 {"chr1", 1, 220000}, {"chr2", 50001, 100000}, {"chr3", 29990, 30310}, {"chr3", 1, 60000}}) {
            std::string want;
            for (const std::string& l : lines) {
                auto f = tabs(l);
                // Picks by hand what an index query must return: a record that starts by the
                // region's end and ends no earlier than its start. For 29990 to 30310, a block
                // from 29980 to 29995 belongs, though it starts before the region. In the GVCF run
                // the chr1 and chr2 regions expect nothing.
                if (f[0] == contig && std::stol(f[1]) <= last && lastOf(f) >= first) want += l + "\n";
            }
            const std::string region = contig + ":" + std::to_string(first) + "-" + std::to_string(last);
            EXPECT_EQ(runOk({"tabix", one, region}), want) << region;
        }
        // Without blocks the plain output has gaps between its calls, so the tiling below does not
        // apply.
        if (!gvcf) continue;
        // Blocks and calls tile every contig, with no gap and no overlap.
        std::vector<std::string> spans =
            splitLines(runOk({"bcftools", "query", "-f", "%CHROM\t%POS\t%INFO/END\n", one}));
        // Runs on across the contigs instead of starting again, so the records must come in the
        // order of the contig list.
        size_t i = 0;
        for (const auto& [contig, length] : covered(gvcf)) {
            long next = 1;
            for (; i < spans.size() && tabs(spans[i])[0] == contig; ++i) {
                auto f = tabs(spans[i]);
                // Fatal, because after one gap or overlap every later position would be reported
                // too.
                ASSERT_EQ(std::stol(f[1]), next) << spans[i];
                // bcftools prints a dot where END is missing. A block from 1 to 5 makes 6 the next
                // start; a call at 6 makes it 7, whatever the length of its REF, so unlike lastOf
                // a deletion counts as one position here.
                next = f[2] == "." ? next + 1 : std::stol(f[2]) + 1;
            }
            // For chr3 the last record must reach 60000, which leaves 60001 here.
            EXPECT_EQ(next, length + 1) << contig;
        }
        // A record on a contig the run does not cover, or out of contig order, would stop the walk
        // early and leave records over.
        EXPECT_EQ(i, spans.size());
    }
}

TEST_F(CallProbeSim, PartialRunsJoinedGiveTheRecordsOfOneRun) {
    // Indexed by mode, plain first. Each inner list is one partial run, and its shards start one
    // past the end of the shards before, so no base is left out or done twice. The plain tiling
    // also has runs that cross from one contig into the next.
    const std::vector<std::vector<std::string>> tilings[2] = {
        {
            {"--shard", "chr1:1-99999"},
            {"--shard", "chr1:100000-220000", "--shard", "chr2:1-75003"},
            {"--shard", "chr2:75004-150000", "--shard", "chr3"},
        },
        {
            {"--shard", "chr3:1-19999"},
            {"--shard", "chr3:20000-41234"},
            {"--shard", "chr3:41235-60000"},
        },
    };
    for (bool gvcf : {false, true}) {
        SCOPED_TRACE(gvcf ? "gvcf" : "vcf");
        // The first four words are the same for any merge, word 4 is the output, and the partials
        // begin at word 5. The indexes below depend on this layout.
        std::vector<std::string> argv = {olvexTestBin(), "--algo", "CallProbe", "--merge",
                                         dir->file(gvcf ? "joined.g.vcf.gz" : "joined.vcf.gz")};
        const auto& tiling = tilings[gvcf];
        for (size_t k = 0; k < tiling.size(); ++k) {
            // The shards of a GVCF run tile its interval, chr3.
            std::vector<std::string> before = scope(gvcf, {"-t", "3", "--traverse_param", "20000"});
            before.insert(before.end(), tiling[k].begin(), tiling[k].end());
            argv.push_back(call((gvcf ? "gpart" : "vpart") + std::to_string(k) + ".vcf.gz", before, modeOptions(gvcf)));
        }
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        // Only the records are compared, as the partial runs were started with other options than
        // the single one.
        EXPECT_TRUE(sameText(body(text(single(gvcf))), body(text(argv[4]))));
        // Lists the contigs the output's index knows, in order; all those with records must be
        // there.
        EXPECT_EQ(runOk({"tabix", "-l", argv[4]}), gvcf ? "chr3\n" : "chr1\nchr2\nchr3\n");
        // The partial files in reverse order join into the same bytes: the
        // reference blocks at their seams included.
        std::vector<std::string> reversed(argv.begin(), argv.begin() + 4);
        reversed.push_back(dir->file(gvcf ? "reversed.g.vcf.gz" : "reversed.vcf.gz"));
        // Walks the arguments from the back and leaves out the five leading words, so of eight
        // words the partials 7, 6 and 5 are taken.
        reversed.insert(reversed.end(), argv.rbegin(), argv.rend() - 5);
        r = run(reversed);
        ASSERT_EQ(r.status, 0) << r.err;
        // Compares the files and their indexes byte by byte, so nothing in the output, header
        // included, may follow the order of the arguments.
        EXPECT_EQ(readFile(reversed[4]), readFile(argv[4]));
        EXPECT_EQ(readFile(reversed[4] + ".tbi"), readFile(argv[4] + ".tbi"));
    }
}

// Known sites made from the calls of a plain run: per called site in turn an
// exact record, a multi-ALT record holding the call's allele, a record whose
// REF is one base longer, a record with another ALT, and none.
TEST_F(CallProbeSim, DbsnpIdsWhereTheReferenceAndAnAlleleMatch) {
    ASSERT_TRUE(requireProgram("python3"));
    // Starts from the calls of the plain single-thread run, so each known site is placed on a
    // position that is sure to be called.
    const std::vector<std::string> calls = splitLines(body(text(single(false))));
    ASSERT_GT(calls.size(), 100u);
    std::string known = "##fileformat=VCFv4.2\n";
    for (const auto& [contig, length] : kSimContigs)
        known += "##contig=<ID=" + contig + ",length=" + std::to_string(length) + ">\n";
    known += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (size_t i = 0; i < calls.size(); ++i) {
        auto f = tabs(calls[i]);
        // A base that is neither the reference nor the call's allele.
        std::string other = "A";
        // There is no break, so the last fitting base wins: T for A to G, G for A to T. REF and
        // ALT rule out at most two of the four bases, so the loop replaces the starting value.
        for (const char* b : {"A", "C", "G", "T"})
            if (f[3] != b && f[4] != b) other = b;
        const std::string id = "rs" + std::to_string(i);
        std::string ref = f[3], alt = f[4];
        // For a call A to G at one position, the five cases give A to G, A to T,G, AT to A, A to
        // T, and no line at all. In the second the matching allele comes last, so looking at the
        // first ALT alone is not enough.
        switch (i % 5) {
            case 0:
                break;
            case 1:
                alt = other + "," + f[4];
                break;
            case 2:
                ref += "T";
                alt = f[3];
                break;
            case 3:
                alt = other;
                break;
            default:
                // Goes on to the next call and skips the line that would add a record.
                continue;
        }
        // At most one line is added per call, in the order of the calls, so the file is sorted as
        // tabix needs it.
        known += f[0] + "\t" + f[1] + "\t" + id + "\t" + ref + "\t" + alt + "\t.\t.\t.\n";
    }
    const std::string knownPath = dir->file("known.vcf");
    writeFile(knownPath, known);
    runOk({"bgzip", "-f", knownPath});
    runOk({"tabix", "-f", "-p", "vcf", knownPath + ".gz"});

    // The layout differs from the plain run's, with four threads and smaller shards, so
    // identifiers are also looked up from several shards.
    const std::string out =
        call("dbsnp.vcf.gz", {"-t", "4", "--traverse_param", "30000"}, {"--dbsnp", knownPath + ".gz"});
    // The records are those of the run without known sites, IDs and DB aside.
    const std::vector<std::string> annotated = splitLines(body(text(out)));
    // Fatal, because the lines are later paired by index.
    ASSERT_EQ(annotated.size(), calls.size());

    // An independent version of the rule: known records are grouped by contig and position, and
    // the first with the same REF and at least one shared ALT gives the identifier. A verdict is
    // True when the ID column holds that identifier, or a dot for none, and the DB flag is set
    // exactly when there is one.
    const char kMatcher[] =
        "import gzip, sys\n"
        "known = {}\n"
        "for line in gzip.open(sys.argv[1], 'rt'):\n"
        "    if line.startswith('#'): continue\n"
        "    f = line.rstrip('\\n').split('\\t')\n"
        "    known.setdefault((f[0], f[1]), []).append((f[2], f[3], set(f[4].split(','))))\n"
        "for line in gzip.open(sys.argv[2], 'rt'):\n"
        "    if line.startswith('#'): continue\n"
        "    f = line.rstrip('\\n').split('\\t')\n"
        "    want = '.'\n"
        "    for id, ref, alts in known.get((f[0], f[1]), []):\n"
        "        if ref == f[3] and alts & set(f[4].split(',')):\n"
        "            want = id\n"
        "            break\n"
        "    print(f[2] == want and ('DB' in f[7].split(';')) == (want != '.'), f[0], f[1], f[2], want)\n";
    const std::vector<std::string> verdicts = splitLines(runOk({python3(), "-c", kMatcher, knownPath + ".gz", out}));
    ASSERT_EQ(verdicts.size(), calls.size());
    size_t matched = 0;
    for (const std::string& v : verdicts) {
        EXPECT_EQ(v.rfind("True ", 0), 0u) << v;
        // A verdict line ends with the found and the wanted identifier, so one with a match
        // contains a space followed by rs.
        matched += v.find(" rs") != std::string::npos;
    }
    // Exact and multi-ALT records match; longer REF and other ALT do not.
    EXPECT_EQ(matched, (calls.size() + 4) / 5 + (calls.size() + 3) / 5);

    // bcftools annotate puts the same identifiers on the calls.
    const std::string stripped = dir->file("stripped.vcf.gz");
    // Takes out our identifiers and flags first, so any identifier in the result was put there by
    // bcftools.
    runOk({"bcftools", "annotate", "-x", "ID,INFO/DB", "-Oz", "-o", stripped, out});
    runOk({"tabix", "-f", "-p", "vcf", stripped});
    const std::string theirs = dir->file("theirs.vcf");
    runOk({"bcftools", "annotate", "-a", knownPath + ".gz", "-c", "ID", "-o", theirs, stripped});
    std::vector<std::string> theirLines = splitLines(runOk({"bcftools", "view", "-H", theirs}));
    ASSERT_EQ(theirLines.size(), annotated.size());
    // Column 2, counted from 0, is the ID; a call without a match must keep its dot in both files.
    for (size_t i = 0; i < annotated.size(); ++i)
        EXPECT_EQ(tabs(theirLines[i])[2], tabs(annotated[i])[2]) << annotated[i];
}

}  // namespace

}  // namespace CallProbeRun_test
