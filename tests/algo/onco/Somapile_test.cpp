// Somapile's construction from its segment (options, inputs, samples), its
// process-wide settings, its outputs through the executable and merge mode.
#include "algo/onco/Somapile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/onco/SomaticTables.h"
#include "algo/onco/TumorNormalSamples.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"

namespace Somapile_test {

namespace {

using olvex::test::dataPath;
using olvex::test::failureOf;
using olvex::test::haveProgram;
using olvex::test::olvexBin;
using olvex::test::readFile;
using olvex::test::run;
using olvex::test::runOk;
using olvex::test::TempDir;
using olvex::test::writeFile;

// Small indexed BAMs whose headers hold the read groups given, one
// `samtools addreplacerg` per group (the reads keep the first).
class Inputs {
public:
    Inputs() {
        writeFile(dir_.file("base.sam"),
                  "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:220000\n@SQ\tSN:chr2\tLN:150000\n"
                  "@SQ\tSN:chr3\tLN:60000\n"
                  "r1\t0\tchr1\t101\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n");
    }
    // groups: "ID:SM" items.
    std::string bam(const std::string& name, const std::vector<std::string>& groups) {
        std::string from = dir_.file("base.sam");
        for (size_t i = 0; i < groups.size(); ++i) {
            const size_t colon = groups[i].find(':');
            const std::string to = dir_.file(name + "." + std::to_string(i) + ".bam");
            runOk({"samtools", "addreplacerg", "-m", i ? "orphan_only" : "overwrite_all", "-r",
                   "ID:" + groups[i].substr(0, colon), "-r", "SM:" + groups[i].substr(colon + 1), "-o", to, from});
            from = to;
        }
        runOk({"samtools", "index", from});
        return from;
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

// A run context over `bams` (none: no reads) with or without the reference,
// and the algo built from it.
struct Rig {
    Rig(const std::vector<std::string>& bams, bool withReference, const std::string& commandLine = "olvex") {
        if (withReference) {
            reference.open(dataPath("sim/ref.fa").c_str());
            ctx.reference = &reference;
        }
        std::vector<BAMHandle*> handles;
        for (const std::string& b : bams) {
            inputs.emplace_back(BAMHandle::open(b.c_str(), nullptr, true));
            handles.push_back(inputs.back().get());
        }
        if (!handles.empty()) {
            cache = std::make_unique<ReadCache>(handles, nullptr);
            ctx.cache = cache.get();
        }
        ctx.mode = withReference || !bams.empty() ? TRAVERSAL_MODE : NON_TRAVERSAL_MODE;
        ctx.commandLine = commandLine;
    }
    std::unique_ptr<Somapile> build(std::vector<std::string> words) {
        words.insert(words.begin(), "Somapile");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        return std::unique_ptr<Somapile>(
            static_cast<Somapile*>(algoRegistry().at("Somapile")->create(&ctx, int(words.size()), argv.data())));
    }
    FastaReference reference;
    std::vector<std::unique_ptr<BAMHandle>> inputs;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
};

// Every way construction refuses its segment or its inputs, each with its
// exact text; then the runs it accepts, with what they resolve.
TEST(SomapileConstruction, Cases) {
    ASSERT_TRUE(haveProgram("samtools"));
    Inputs in;
    const std::string one = in.bam("one", {"t1:T"});
    const std::string sameSample = in.bam("same", {"t1:T", "t2:T"});
    const std::string two = in.bam("two", {"t1:T", "n1:N"});
    const std::string three = in.bam("three", {"t1:T", "n1:N", "o1:O"});
    const std::string normal = in.bam("normal", {"n1:N"});
    const std::string out = in.dir().file("out.vcf");
    struct Case {
        const char* what;
        std::vector<std::string> bams;
        bool reference;
        std::vector<std::string> words;
        std::string error;  // "(no failure)" when built
        std::function<void(const Somapile&)> check;
    };
    const std::vector<Case> cases = {
        {"unknown option", {one}, true, {"--zz", out}, "Somapile: unknown option ", nullptr},
        {"option missing its value", {one}, true, {out, "--tumor_sample"}, "Somapile: unknown option ", nullptr},
        {"no output", {one}, true, {"--tumor_sample", "T"}, "Somapile: missing output file", nullptr},
        {"two outputs",
         {one},
         true,
         {"--tumor_sample", "T", out, out + "2"},
         "Somapile: extra argument after output",
         nullptr},
        {"merge in a traversal",
         {one},
         true,
         {"--merge", out, out + ".1"},
         "Somapile: --merge must not have input reference or bam files",
         nullptr},
        {"merge without partials", {}, false, {"--merge", out}, "Somapile: no partial files for merge", nullptr},
        {"neither reference nor reads", {}, false, {out}, "Error: Somapile: Missing reference and bam input", nullptr},
        {"reads without reference", {one}, false, {out}, "Error: Somapile: Missing reference", nullptr},
        {"reference without reads", {}, true, {out}, "Error: Somapile: Missing bam input", nullptr},
        {"mapq past 8 bits",
         {one},
         true,
         {"--max_alt_mapq", "300", out},
         "Somapile: invalid max_alt_mapq 300",
         nullptr},
        {"lod not a number",
         {one},
         true,
         {"--min_tumor_lod", "abc", out},
         "Somapile: invalid min_tumor_lod abc",
         nullptr},
        {"depth count with a fraction",
         {one},
         true,
         {"--max_indel", "2.5", out},
         "Somapile: invalid max_indel 2.5",
         nullptr},
        {"bad read flag rule",
         {one},
         true,
         {"--read_flag_mask", "drop=NOSUCH", out},
         "Error: read_flag_mask: Invalid value \"drop=NOSUCH\"\n",
         nullptr},
        {"two samples all taken as tumor",
         {two},
         true,
         {"--detect_pon", out},
         "Somapile: multiple tumor sample id",
         nullptr},
        {"tumor not in the input",
         {one},
         true,
         {"--tumor_sample", "X", out},
         "Somapile: tumor sample SM tag \"X\" is not present in the bam file",
         nullptr},
        {"no tumor named",
         {one},
         true,
         {out},
         "Somapile: tumor sample SM tag \"\" is not present in the bam file",
         nullptr},
        {"normal not in the input",
         {one},
         true,
         {"--tumor_sample", "T", "--normal_sample", "N", out},
         "Somapile: normal sample SM tag \"N\" is not present in the bam file",
         nullptr},
        {"a second sample unused",
         {two},
         true,
         {"--tumor_sample", "T", out},
         "Somapile: the input bam file has SM tags that are not being used",
         nullptr},
        {"a third sample unused",
         {three},
         true,
         {"--tumor_sample", "T", "--normal_sample", "N", out},
         "Somapile: the input bam file has SM tags that are not being used",
         nullptr},
        {"a normal-only input beside the tumor's unused",
         {one, normal},
         true,
         {"--tumor_sample", "T", out},
         "Somapile: the input bam file has SM tags that are not being used",
         nullptr},

        {"defaults",
         {one},
         true,
         {"--tumor_sample", "T", out},
         "(no failure)",
         [](const Somapile& a) {
             const Somapile::Param& p = a.param;
             EXPECT_EQ(p.min_normal_lod, 2.200000047683716);
             EXPECT_EQ(p.power_allele_frac, 0.30000001192092896);
             EXPECT_EQ(p.error_rate, 0.0010000000474974513);
             EXPECT_EQ(p.min_tumor_lod, 6.3f);
             EXPECT_EQ(p.max_alt_mapq, 20);
             EXPECT_EQ(p.read_flag_mask, 0x40704u);
             EXPECT_EQ(p.effective_contamination, double(0.02f));
             EXPECT_EQ(a.tumorIndex, 0);
             EXPECT_EQ(a.normalIndex, -1);
             EXPECT_EQ(a.modeMask, modeBit(TRAVERSAL_MODE) | modeBit(SHARDED_TRAVERSAL_MODE));
             EXPECT_EQ(a.outputPaths.size(), 1u);
         }},
        {"numbers stored in their types",
         {one},
         true,
         {"--tumor_sample", "T", "--min_normal_lod", "2.2", "--power_allele_frac", "0.3", "--min_tumor_lod", "7.1",
          "--max_alt_mapq", "255", "--min_cell_mutation_frac", "0.05", "--read_flag_mask", "pass=DUP", out},
         "(no failure)",
         [](const Somapile& a) {
             const Somapile::Param& p = a.param;
             EXPECT_EQ(p.min_normal_lod, 2.2);
             EXPECT_EQ(p.power_allele_frac, 0.3);
             EXPECT_EQ(p.min_tumor_lod, 7.1f);
             EXPECT_EQ(p.max_alt_mapq, 255);
             EXPECT_EQ(p.effective_contamination, double(0.05f));
             EXPECT_EQ(p.read_flag_mask, 0x40304u);
             EXPECT_EQ(a.models.tumorPower.refFraction, double(0.05f));
             EXPECT_EQ(a.models.normalPower.lodThreshold, 2.2);
         }},
        {"--pon_sample names the tumor",
         {one},
         true,
         {"--pon_sample", "T", out},
         "(no failure)",
         [](const Somapile& a) {
             EXPECT_EQ(a.tumorSample, "T");
             EXPECT_EQ(a.tumorIndex, 0);
         }},
        {"one sample taken as tumor by its SM",
         {one},
         true,
         {"--detect_pon", out},
         "(no failure)",
         [](const Somapile& a) {
             EXPECT_TRUE(a.param.detect_pon);
             EXPECT_EQ(a.tumorSample, "T");
         }},
        {"two read groups of one sample", {sameSample}, true, {"--tumor_sample", "T", out}, "(no failure)", nullptr},
        {"tumor and normal in two files",
         {one, normal},
         true,
         {"--tumor_sample", "T", "--normal_sample", "N", "--call_stats_out", out + ".txt", "--power_out", out + ".wig",
          out},
         "(no failure)",
         [&](const Somapile& a) {
             EXPECT_GE(a.tumorIndex, 0);
             EXPECT_GE(a.normalIndex, 0);
             EXPECT_NE(a.tumorIndex, a.normalIndex);
             EXPECT_EQ(a.outputPaths, (std::vector<std::string>{out, out + ".txt", out + ".wig"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.bams, c.reference);
        std::unique_ptr<Somapile> algo;
        EXPECT_EQ(failureOf([&] { algo = rig.build(c.words); }), c.error);
        if (algo && c.check) c.check(*algo);
    }
}

// The process-wide settings follow the last algo constructed; the
// detailed-VCF flag stays on once an algo asked for it; the debug loci are
// each algo's own.
TEST(SomapileConstruction, ProcessWideSettings) {
    Inputs in;
    Rig rig({in.bam("one", {"t1:T"})}, true);
    const std::string out = in.dir().file("out.vcf");
    auto first = rig.build({"--tumor_sample", "T", "--min_base_qual", "7", "--more_info_in_vcf", out});
    EXPECT_FALSE(passBaseQual(6));
    EXPECT_TRUE(passBaseQual(7));
    EXPECT_TRUE(moreInfoInVcf());
    // The debug loci come from dbgloc at construction.
    setenv("dbgloc", "chr1:101-200,bogus:x-y#3", 1);
    auto second = rig.build({"--tumor_sample", "T", out});
    unsetenv("dbgloc");
    EXPECT_TRUE(passBaseQual(5));
    EXPECT_FALSE(passBaseQual(4));
    EXPECT_TRUE(passBaseQual(256));
    EXPECT_EQ(second->debugLocations.levelFor({"chr1", 150, 151}), 3);
    EXPECT_EQ(second->debugLocations.levelFor({"chr1", 200, 201}), 0);
    EXPECT_EQ(first->debugLocations.level, 0);
    setMoreInfoInVcf(false);
}

// The command-line line of the VCF header keeps no URL credentials, from the
// run's words or the segment's own.
TEST(SomapileConstruction, CommandLineWithoutCredentials) {
    Inputs in;
    Rig rig({in.bam("one", {"t1:T"})}, true, "olvex -i https://ann:secret@host/in.bam");
    auto algo = rig.build({"--tumor_sample", "T", "--dbsnp", "s3://key:word@bucket/db.vcf.gz", "out.vcf"});
    int cursor = 0;
    const VCFHeader::Definition* d = algo->header.findDefinition("ZelkorinCommandLine.Somapile", nullptr, cursor);
    ASSERT_TRUE(d);
    std::string text;
    for (const std::string& a : d->attributes) text += a + ",";
    EXPECT_NE(text.find("CommandLine=\"olvex -i https://***@host/in.bam --algo Somapile --tumor_sample T --dbsnp "
                        "s3://***@bucket/db.vcf.gz out.vcf\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("word"), std::string::npos);
}

// The rule of sample resolution on hand-made read groups, for the cases no
// input header can make: the same name under two sample indexes.
TEST(TumorNormalSamples, ResolutionRows) {
    auto group = [](const char* sample, int index) {
        ReadGroup rg;
        rg.sample = sample;
        rg.sampleIndex = index;
        return rg;
    };
    struct Case {
        const char* what;
        std::vector<ReadGroup> groups;
        std::string tumor, normal;
        bool allTumor;
        std::string error;
        int tumorIndex, normalIndex;
        std::string tumorAfter;
    };
    const std::vector<Case> cases = {
        {"tumor and normal", {group("T", 0), group("N", 1)}, "T", "N", false, "", 0, 1, "T"},
        {"normal first", {group("N", 0), group("T", 1), group("T", 1)}, "T", "N", false, "", 1, 0, "T"},
        {"a group without SM before any sample is passed over",
         {group(nullptr, -1), group("T", 0)},
         "T",
         "",
         false,
         "",
         0,
         -1,
         "T"},
        {"a second normal", {group("N", 0), group("N", 1)}, "T", "N", false, "X: multiple normal sample id", 0, 0, ""},
        {"a second tumor", {group("T", 0), group("T", 1)}, "T", "", false, "X: multiple tumor sample id", 0, 0, ""},
        {"all tumor: the first name taken", {group("P", 3)}, "", "", true, "", 3, -1, "P"},
        {"all tumor with a named normal first",
         {group("N", 0), group("P", 1)},
         "",
         "N",
         true,
         "X: multiple tumor sample id",
         0,
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tumor = c.tumor;
        TumorNormalSamples got;
        const std::string error =
            failureOf([&] { got = resolveTumorNormalSamples("X", c.groups, tumor, c.normal, c.allTumor); });
        EXPECT_EQ(error, c.error.empty() ? "(no failure)" : c.error);
        if (!c.error.empty()) continue;
        EXPECT_EQ(got.tumorIndex, c.tumorIndex);
        EXPECT_EQ(got.normalIndex, c.normalIndex);
        EXPECT_EQ(tumor, c.tumorAfter);
    }
}

// Through the executable: every output opened with its header, the VCF
// header as bcftools reads it, the statistics line.
TEST(SomapileRun, OutputsAndHeaders) {
    ASSERT_TRUE(haveProgram("bcftools"));
    TempDir dir;
    auto r = run({olvexBin(),
                  "-r",
                  dataPath("sim/ref.fa"),
                  "-i",
                  dataPath("sim/sim.bam"),
                  "--interval",
                  "chr1:1-3000,chr3:1-2000",
                  "--algo",
                  "Somapile",
                  "--tumor_sample",
                  "sampleA",
                  "--call_stats_out",
                  dir.file("cs.txt"),
                  "--stdcov_out",
                  dir.file("std.wig"),
                  "--q20cov_out",
                  dir.file("q20.wig"),
                  "--power_out",
                  dir.file("power.wig"),
                  "--tumor_depth_out",
                  dir.file("t.wig"),
                  "--normal_depth_out",
                  dir.file("n.wig"),
                  dir.file("calls.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* track : {"std.wig", "q20.wig", "power.wig", "t.wig", "n.wig"})
        EXPECT_EQ(readFile(dir.file(track)), "track type=wiggle_0 name=SomaticCoverage\n") << track;
    EXPECT_TRUE(std::filesystem::exists(dir.file("cs.txt")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("calls.vcf.gz.tbi")));
    const std::string header = runOk({"bcftools", "view", "-h", dir.file("calls.vcf.gz")});
    for (const char* line :
         {"##contig=<ID=chr1,length=220000,assembly=unknown>", "##contig=<ID=chr3,length=60000,assembly=unknown>",
          "##reference=file://", "##ZelkorinCommandLine.Somapile=<ID=Somapile,Version=\"",
          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsampleA\n"})
        EXPECT_NE(header.find(line), std::string::npos) << line << "\n" << header;
    EXPECT_NE(r.err.find("output file size"), std::string::npos) << r.err;
}

// Merge mode joins at construction: call statistics parts keep the first
// part's two header lines only; VCF partials are appended with the first
// header.
TEST(SomapileMerge, TextAndVcf) {
    ASSERT_TRUE(haveProgram("bgzip") && haveProgram("tabix"));
    TempDir dir;
    Rig rig({}, false);
    std::vector<std::string> parts;
    for (int k = 0; k < 3; ++k) {
        parts.push_back(dir.file("cs" + std::to_string(k) + ".txt"));
        writeFile(parts.back(), "##zelkoin Somapile\ncontig\tposition\nchr1\t" + std::to_string(k + 1) + "\n");
    }
    // Through the executable: a run without inputs opens and closes the algo.
    auto r = run(
        {olvexBin(), "--algo", "Somapile", "--merge", "--merge_txt", dir.file("cs.txt"), parts[0], parts[1], parts[2]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("cs.txt")), "##zelkoin Somapile\ncontig\tposition\nchr1\t1\nchr1\t2\nchr1\t3\n");

    const std::string head =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::vector<std::string> vcfs;
    for (int k = 0; k < 2; ++k) {
        const std::string plain = dir.file("p" + std::to_string(k) + ".vcf");
        writeFile(plain, head + "chr1\t" + std::to_string(100 * (k + 1)) + "\t.\tA\tC\t.\t.\t.\n");
        runOk({"bgzip", "-f", plain});
        runOk({"tabix", "-p", "vcf", plain + ".gz"});
        vcfs.push_back(plain + ".gz");
    }
    auto vcf = rig.build({"--merge", "--merge_txt", "--merge_vcf", dir.file("m.vcf.gz"), vcfs[0], vcfs[1]});
    EXPECT_EQ(runOk({"bgzip", "-dc", dir.file("m.vcf.gz")}),
              head + "chr1\t100\t.\tA\tC\t.\t.\t.\nchr1\t200\t.\tA\tC\t.\t.\t.\n");
    EXPECT_EQ(runOk({"tabix", dir.file("m.vcf.gz"), "chr1:150-250"}), "chr1\t200\t.\tA\tC\t.\t.\t.\n");
}

}  // namespace

}  // namespace Somapile_test
