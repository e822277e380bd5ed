// Somapile's construction from its segment (options, inputs, samples), its
// process-wide settings, its outputs through the executable and merge mode.
#include "algo/onco/somapile/Somapile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/onco/pair/SomaticTables.h"
#include "algo/onco/pair/TumorNormalSamples.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/RunCases.h"
#include "support/TestSupport.h"

namespace Somapile_test {

namespace {

using olvex::test::dataPath;
using olvex::test::failureOf;
using olvex::test::haveProgram;
using olvex::test::olvexBin;
using olvex::test::python3;
using olvex::test::readFile;
using olvex::test::requirePython;
using olvex::test::run;
using olvex::test::runOk;
using olvex::test::splitLines;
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
    const std::string tumorMore = in.bam("tumor2", {"t3:T"});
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
         "Error: Somapile: max_alt_mapq val 300 is out of range [0, 255]\n",
         nullptr},
        {"lod not a number",
         {one},
         true,
         {"--min_tumor_lod", "abc", out},
         "Error: Somapile: Invalid min_tumor_lod value abc\nSomapile: --min_tumor_lod takes a number from 0 up\n",
         nullptr},
        {"lod NaN",
         {one},
         true,
         {"--min_tumor_lod", "nan", out},
         "Error: Somapile: min_tumor_lod val nan is not a double >= 0.000000\n",
         nullptr},
        {"depth count with a fraction",
         {one},
         true,
         {"--max_indel", "2.5", out},
         "Error: Somapile: Invalid max_indel value 2.5\nSomapile: --max_indel takes a whole number from 0 up\n",
         nullptr},
        {"a negative count",
         {one},
         true,
         {"--max_indel", "-5", out},
         "Error: Somapile: max_indel val -5 is not an integer >= 0\n",
         nullptr},
        {"a fraction below 0",
         {one},
         true,
         {"--contamination_frac", "-0.5", out},
         "Error: Somapile: contamination_frac val -0.5 is out of range [0.000000, 1.000000]\n",
         nullptr},
        {"power at allele fraction 0",
         {one},
         true,
         {"--power_allele_frac", "0", out},
         "Error: Somapile: power_allele_frac val 0 is out of range (0.000000, 1.000000]\n",
         nullptr},
        {"an infinite fraction",
         {one},
         true,
         {"--max_read_clip_frac", "inf", out},
         "Error: Somapile: max_read_clip_frac val inf is out of range [0.000000, 1.000000]\n",
         nullptr},
        {"a base quality past 255",
         {one},
         true,
         {"--min_base_qual", "256", out},
         "Error: Somapile: min_base_qual val 256 is out of range [0, 255]\n",
         nullptr},
        {"a float LOD past the float range",
         {one},
         true,
         {"--min_strand_bias_lod", "1e39", out},
         "Error: Somapile: min_strand_bias_lod val 1e39 is not a double >= 0.000000\n",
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
         "Somapile: --tumor_sample is required: give the SM name of the tumor's read groups",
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
        {"two files of one sample beside the normal",
         {one, tumorMore, normal},
         true,
         {"--tumor_sample", "T", "--normal_sample", "N", out},
         "(no failure)",
         [](const Somapile& a) {
             EXPECT_GE(a.tumorIndex, 0);
             EXPECT_NE(a.tumorIndex, a.normalIndex);
         }},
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

// What the run reads beside its reads is held to the reference before any
// output is made, and the sample names to their roles: each refusal names
// the option or the file; known sites on a contig the reference lacks are
// counted in a warning and the run goes on.
TEST(SomapileRun, InputsHeldToTheReferenceAndTheirRoles) {
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(olvex::test::requireProgram(tool));
    using olvex::test::expectRunCases;
    using olvex::test::sitesVcf;
    using olvex::test::writeIndexedVcf;
    const std::string contigs = "##contig=<ID=chr1,length=220000>\n";
    const std::string site = "chr1\t1500\t.\tA\tG\t.\t.\t.";
    // The pair with every side output but the tracks.
    auto somapile = [](const TempDir& dir, std::vector<std::string> words, const std::string& tumorBam = "") {
        words.insert(words.end(), {"--call_stats_out", dir.file("cs.txt")});
        return olvex::test::somaticPairRun(dir, "Somapile", words, tumorBam);
    };
    auto withVcf = [](const std::string& option, const std::string& text) {
        return olvex::test::somaticPairWithVcf("Somapile", option, text);
    };
    const std::string named = "Somapile: Contigs in vcf {dir}/known.vcf.gz are not compatible with reference";
    expectRunCases({
        {"tumor and normal named alike",
         [&](const TempDir& dir) {
             return somapile(dir, {"--tumor_sample", "T", "--normal_sample", "T"});
         },
         1,
         "Somapile: --tumor_sample and --normal_sample both name sample \"T\": the tumor and the normal must be "
         "different samples"},
        {"no tumor named",
         [&](const TempDir& dir) {
             return somapile(dir, {"--normal_sample", "N"});
         },
         1, "Somapile: --tumor_sample is required: give the SM name of the tumor's read groups"},
        {"a text file given as reads",
         [&](const TempDir& dir) {
             writeFile(dir.file("reads.txt"), "chr1\t100\tnot reads\n");
             return somapile(dir, {"--tumor_sample", "T"}, dir.file("reads.txt"));
         },
         1, "{dir}/reads.txt is not a BAM/CRAM file"},
        {"dbSNP record past its contig's end",
         withVcf("--dbsnp", sitesVcf(contigs, {"chr1\t220005\t.\tA\tG\t.\t.\t."})), 255,
         "Corrupt vcf file {dir}/known.vcf.gz: record at chr1:220005 lies past the end of contig chr1 of length "
         "220000 in the reference"},
        {"COSMIC of another chr1", withVcf("--cosmic", sitesVcf("##contig=<ID=chr1,length=1000>\n", {site})), 255,
         named},
        {"panel of normals on a contig the reference lacks: counted",
         withVcf("--pon", sitesVcf(contigs, {site, "chrUn\t5\t.\tA\tG\t.\t.\t."})), 0,
         "Warning: vcf file {dir}/known.vcf.gz has records on 1 contigs the reference lacks (chrUn); they are not "
         "read\n"},
    });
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
        {"tumor and normal named alike",
         {group("T", 0)},
         "T",
         "T",
         false,
         "X: --tumor_sample and --normal_sample both name sample \"T\": the tumor and the normal must be different "
         "samples",
         0,
         0,
         ""},
        {"no tumor named",
         {group("T", 0), group("N", 1)},
         "",
         "N",
         false,
         "X: --tumor_sample is required: give the SM name of the tumor's read groups",
         0,
         0,
         ""},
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

// A run over the tumor/normal fixture: `options` before the algo, then
// the pair's samples, the five tracks into DIR (std.wig, q20.wig, pw.wig,
// td.wig, nd.wig), `extra` and the VCF DIR/calls.vcf.gz.
std::vector<std::string> pairRun(const std::vector<std::string>& options, const std::string& regions,
                                 const std::string& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> cmd = {olvexBin()};
    cmd.insert(cmd.end(), options.begin(), options.end());
    for (const std::string& w : {std::string("-r"),
                                 dataPath("sim/ref.fa"),
                                 std::string("-i"),
                                 dataPath("somatic/tumor.bam"),
                                 std::string("-i"),
                                 dataPath("somatic/normal.bam"),
                                 std::string("--interval"),
                                 regions,
                                 std::string("--algo"),
                                 std::string("Somapile"),
                                 std::string("--tumor_sample"),
                                 std::string("T"),
                                 std::string("--normal_sample"),
                                 std::string("N"),
                                 std::string("--stdcov_out"),
                                 dir + "/std.wig",
                                 std::string("--q20cov_out"),
                                 dir + "/q20.wig",
                                 std::string("--power_out"),
                                 dir + "/pw.wig",
                                 std::string("--tumor_depth_out"),
                                 dir + "/td.wig",
                                 std::string("--normal_depth_out"),
                                 dir + "/nd.wig"})
        cmd.push_back(w);
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back(dir + "/calls.vcf.gz");
    return cmd;
}

// Through the executable: every output opened with its header, the VCF
// header as bcftools reads it (the detailed definitions only when asked
// for), the statistics line.
TEST(SomapileRun, OutputsAndHeaders) {
    ASSERT_TRUE(haveProgram("bcftools"));
    TempDir dir;
    const std::vector<std::string> detailed = {
        "##FILTER=<ID=fstar_tumor_lod,Description=\"Rejected due to low fstar tumor lod\">",
        "##FILTER=<ID=triallelic_site,Description=\"Rejected due to triallelic site\">",
        "##FORMAT=<ID=RLOWBQ,Number=1,Type=Float,Description=\"ratio of low base quality < 5 \">",
        "##INFO=<ID=NLOD,Number=1,Type=Float,Description=\"Normal LOD score\">",
        "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD score\">"};
    for (bool more : {false, true}) {
        SCOPED_TRACE(more ? "--more_info_in_vcf" : "plain");
        std::vector<std::string> extra = {"--call_stats_out", dir.file("cs.txt")};
        if (more) extra.push_back("--more_info_in_vcf");
        const std::vector<std::string> cmd = pairRun({}, "chr1:1-3000,chr3:1-2000", dir.path(), extra);
        auto r = run(cmd);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* track : {"std.wig", "q20.wig", "pw.wig", "td.wig", "nd.wig"})
            EXPECT_EQ(
                readFile(dir.file(track)).rfind("track type=wiggle_0 name=SomaticCoverage\nfixedStep chrom=chr1 ", 0),
                0u)
                << track;
        const std::vector<std::string> stats = splitLines(readFile(dir.file("cs.txt")));
        ASSERT_GT(stats.size(), 2u);  // the header lines, then the calls
        EXPECT_EQ(stats[0], "##zelkoin Somapile");
        EXPECT_EQ(std::count(stats[1].begin(), stats[1].end(), '\t'), 50);
        EXPECT_TRUE(std::filesystem::exists(dir.file("calls.vcf.gz.tbi")));
        // bcftools accepts the header; the lines are checked as written (it
        // rewrites PASS and trims descriptions).
        const std::string parsed = runOk({"bcftools", "view", "-h", dir.file("calls.vcf.gz")});
        EXPECT_NE(parsed.find("##contig=<ID=chr3,length=60000,assembly=unknown>"), std::string::npos) << parsed;
        const std::string header = runOk({"bgzip", "-dc", dir.file("calls.vcf.gz")});
        for (const char* line :
             {"##contig=<ID=chr1,length=220000,assembly=unknown>", "##contig=<ID=chr3,length=60000,assembly=unknown>",
              "##reference=file://", "##ZelkorinCommandLine.Somapile=<ID=Somapile,Version=\"",
              "##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">",
              "##FILTER=<ID=REJECT,Description=\"Rejected as a confident somatic mutation\">",
              "##FORMAT=<ID=SS,Number=1,Type=Integer,Description=\"Variant status relative to non-adjacent "
              "Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-transcriptional modification,5=unknown\">",
              "##FORMAT=<ID=AD,", "##FORMAT=<ID=GT,", "##FORMAT=<ID=PL,", "##FORMAT=<ID=GQ,",
              "##INFO=<ID=VT,Number=1,Type=String,Description=\"Variant type, can be SNP, INS or DEL\">",
              "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic event\">",
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n"})
            EXPECT_NE(header.find(line), std::string::npos) << line << "\n" << header;
        for (const std::string& line : detailed) EXPECT_EQ(header.find(line) != std::string::npos, more) << line;
        EXPECT_NE(r.err.find("output file size"), std::string::npos) << r.err;
    }
    setMoreInfoInVcf(false);
}

// The five tracks of the tumor/normal fixture against an independent
// recomputation (somapile_tracks_oracle.py: samtools depth, pysam, the power
// formulas with scipy): every touched A/C/G/T locus of the regions, around
// chr3's N run; and a section header only where the rows break.
TEST(SomapileRun, TracksAgainstOracles) {
    ASSERT_TRUE(requirePython("pysam"));
    ASSERT_TRUE(requirePython("scipy"));
    TempDir dir;
    const std::string regions = "chr1:1-6000,chr3:4001-7000";
    auto r = run(pairRun({"-t", "2"}, regions, dir.path(), {"--dbsnp", dataPath("somatic/germline.vcf.gz")}));
    ASSERT_EQ(r.status, 0) << r.err;
    auto oracle = run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/onco/somapile_tracks_oracle.py",
                       dataPath("sim/ref.fa"), dataPath("somatic/tumor.bam"), dataPath("somatic/normal.bam"),
                       dataPath("somatic/germline.vcf.gz"), regions, dir.path()});
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    const std::vector<std::string> lines = splitLines(oracle.out);
    ASSERT_EQ(lines.size(), 1u) << oracle.out;
    EXPECT_GT(std::stoi(lines[0].substr(5)), 8000) << lines[0];

    // Sections: a header never continues the rows before it on its contig.
    std::string contig;
    long next = -1;
    int sections = 0;
    for (const std::string& line : splitLines(readFile(dir.file("td.wig")))) {
        if (line.rfind("fixedStep ", 0) == 0) {
            const size_t c = line.find("chrom="), s = line.find(" start=");
            const std::string chrom = line.substr(c + 6, s - c - 6);
            const long start = std::stol(line.substr(s + 7));
            EXPECT_FALSE(chrom == contig && start == next) << line;
            contig = chrom;
            next = start;
            ++sections;
        } else if (line.rfind("track ", 0) != 0) {
            ++next;
        }
    }
    // chr1's start (the first reads begin past position 1), chr3's window
    // and the far side of its N run at the least.
    EXPECT_GE(sections, 3);
}

// Text outputs byte for byte, the VCF decompressed (its Date aside) and its
// index's answers are the same for one thread and eight, over shards of
// 10 kb to 1 Mb; with --verbose_wiggle_file each row has its header.
TEST(SomapileRun, SameForThreadsAndShards) {
    ASSERT_TRUE(haveProgram("tabix") && haveProgram("bgzip"));
    TempDir dir;
    struct Layout {
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<Layout> layouts = {{"t1", {"-t", "1"}},
                                         {"t8_10k", {"-t", "8", "--traverse_param", "10000/700"}},
                                         {"t8_1m", {"-t", "8", "--traverse_param", "1000000/3000"}}};
    const std::vector<std::string> texts = {"cs.txt", "std.wig", "q20.wig", "pw.wig", "td.wig", "nd.wig"};
    auto layoutRun = [&](const Layout& l, bool verbose) {
        const std::string d = dir.file(std::string(l.name) + (verbose ? "_v" : ""));
        std::filesystem::create_directory(d);
        std::vector<std::string> extra = {"--dbsnp", dataPath("somatic/germline.vcf.gz"), "--call_stats_out",
                                          d + "/cs.txt"};
        if (verbose) extra.push_back("--verbose_wiggle_file");
        const std::vector<std::string> cmd = pairRun(l.options, "chr1:1-15000,chr3:1-12000", d, extra);
        auto r = run(cmd);
        EXPECT_EQ(r.status, 0) << r.err;
        return d;
    };
    auto vcfText = [](const std::string& d) {
        // The command-line line holds the run's own words and date.
        std::string text;
        for (const std::string& line : splitLines(runOk({"bgzip", "-dc", d + "/calls.vcf.gz"})))
            if (line.rfind("##ZelkorinCommandLine.", 0) != 0) text += line + "\n";
        return text + runOk({"tabix", "-l", d + "/calls.vcf.gz"}) + runOk({"tabix", d + "/calls.vcf.gz", "chr1"});
    };
    const std::string first = layoutRun(layouts[0], false);
    for (size_t k = 1; k < layouts.size(); ++k) {
        SCOPED_TRACE(layouts[k].name);
        const std::string d = layoutRun(layouts[k], false);
        for (const std::string& t : texts) EXPECT_EQ(readFile(d + "/" + t), readFile(first + "/" + t)) << t;
        EXPECT_EQ(vcfText(d), vcfText(first));
    }
    // Verbose: the same rows, each under its own header.
    for (const Layout& l : {layouts[1]}) {
        SCOPED_TRACE(l.name);
        const std::string d = layoutRun(l, true);
        for (const char* t : {"std.wig", "td.wig"}) {
            const std::vector<std::string> plain = splitLines(readFile(first + "/" + t)),
                                           verbose = splitLines(readFile(d + "/" + t));
            size_t rows = 0, headers = 0;
            std::vector<std::string> values;
            for (const std::string& line : verbose) {
                if (line.rfind("fixedStep", 0) == 0)
                    ++headers;
                else if (line.rfind("track", 0) != 0) {
                    ++rows;
                    values.push_back(line);
                }
            }
            EXPECT_EQ(headers, rows) << t;
            std::vector<std::string> plainValues;
            for (const std::string& line : plain)
                if (line.rfind("fixedStep", 0) != 0 && line.rfind("track", 0) != 0) plainValues.push_back(line);
            EXPECT_EQ(values, plainValues) << t;
        }
    }
}

// Merge mode orders the partial files at construction and joins them in
// open: call statistics parts keep the first part's two header lines only
// and none of the parts' last lines (record and end line); VCF partials are
// appended with the first header, but its record.
TEST(SomapileMerge, TextAndVcf) {
    ASSERT_TRUE(haveProgram("bgzip") && haveProgram("tabix") && haveProgram("bcftools"));
    TempDir dir;
    Rig rig({}, false);
    std::vector<std::string> parts;
    for (int k = 0; k < 3; ++k) {
        parts.push_back(dir.file("cs" + std::to_string(k) + ".txt"));
        const std::string at = "chr1\t" + std::to_string(k + 1) + "\n";
        writeFile(parts.back(), "##zelkoin Somapile\ncontig\tposition\n" + at + "#ZelkorinPartial: regions=chr1:" +
                                    std::to_string(k + 1) + "-" + std::to_string(k + 1) + ";options=\n#END 1\n");
    }
    // Through the executable: a run without inputs opens and closes the algo.
    auto r = run(
        {olvexBin(), "--algo", "Somapile", "--merge", "--merge_txt", dir.file("cs.txt"), parts[0], parts[1], parts[2]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("cs.txt")), "##zelkoin Somapile\ncontig\tposition\nchr1\t1\nchr1\t2\nchr1\t3\n");

    // Without --merge, the join's options say so, not "extra argument".
    for (const char* option : {"--merge_txt", "--merge_vcf"}) {
        auto alone = run({olvexBin(), "--algo", "Somapile", option, dir.file("alone.txt"), parts[0], parts[1]});
        EXPECT_NE(alone.status, 0);
        EXPECT_NE(alone.err.find(std::string("Somapile: ") + option + " is given without --merge"), std::string::npos)
            << alone.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("alone.txt")));
    }

    const std::string head =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::vector<std::string> vcfs;
    for (int k = 0; k < 2; ++k) {
        const std::string plain = dir.file("p" + std::to_string(k) + ".vcf");
        std::string partialHead = head;
        partialHead.insert(partialHead.find("#CHROM"), "##ZelkorinPartial=regions=chr1:" + std::to_string(500 * k + 1) +
                                                           "-" + std::to_string(500 * k + 500) + ";options=\n");
        writeFile(plain, partialHead + "chr1\t" + std::to_string(100 * (k + 1)) + "\t.\tA\tC\t.\t.\t.\n");
        runOk({"bgzip", "-f", plain});
        runOk({"tabix", "-p", "vcf", plain + ".gz"});
        vcfs.push_back(plain + ".gz");
    }
    auto vcf = rig.build({"--merge", "--merge_txt", "--merge_vcf", dir.file("m.vcf.gz"), vcfs[1], vcfs[0]});
    EXPECT_FALSE(std::filesystem::exists(dir.file("m.vcf.gz"))) << "nothing written before the run's file check";
    vcf->open();
    vcf->close();
    EXPECT_EQ(runOk({"bgzip", "-dc", dir.file("m.vcf.gz")}),
              head + "chr1\t100\t.\tA\tC\t.\t.\t.\nchr1\t200\t.\tA\tC\t.\t.\t.\n");
    EXPECT_EQ(runOk({"tabix", dir.file("m.vcf.gz"), "chr1:150-250"}), "chr1\t200\t.\tA\tC\t.\t.\t.\n");
    // The records bcftools concat gives.
    const std::string concat = runOk({"bcftools", "concat", "--no-version", vcfs[0], vcfs[1]});
    EXPECT_EQ(runOk({"bcftools", "view", "-H", dir.file("m.vcf.gz")}),
              run({"bcftools", "view", "-H", "-"}, concat).out);
}

}  // namespace

}  // namespace Somapile_test
