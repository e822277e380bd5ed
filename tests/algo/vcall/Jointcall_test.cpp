// Joint genotyping's algo object: the command line through the executable
// (both forms, the list on standard input, every construction and open
// failure with its text and status), the merged header read back by
// bcftools, the header merge on pools of any size, the progress lines of
// many inputs, duplicate samples, the ploidies from the inputs' first
// records, and the sites formed from the inputs' records. Inputs are small GVCFs written, bgzipped and indexed per
// test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/Jointcall.h"
#include "base/coop/thread_coop.h"
#include "readdata/FastaReference.h"
#include "support/TestSupport.h"

namespace Jointcall_test {

using namespace olvex::test;

namespace {

// The contigs of tests/data/sim/ref.fa.
const char kSimContigs[] =
    "##contig=<ID=chr1,length=220000>\n##contig=<ID=chr2,length=150000>\n##contig=<ID=chr3,length=60000>\n";

struct Gvcf {
    Gvcf(std::vector<std::string> s, std::vector<std::string> r) : samples(std::move(s)), records(std::move(r)) {}
    std::vector<std::string> samples;
    std::vector<std::string> records;  // without the line break
    bool marks = true;                 // ALT NON_REF, INFO END and a GVCFBlock line
    std::string contigs = kSimContigs;
    std::string extraHeader;  // further "##" lines
};

std::string gvcfText(const Gvcf& g) {
    std::string t = "##fileformat=VCFv4.2\n";
    if (g.marks)
        t += "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n"
             "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
             "##GVCFBlock20-99=minGQ=20(inclusive),maxGQ=99(exclusive)\n"
             "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n";
    t += "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
         "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
         "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled likelihoods\">\n"
         "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
    t += g.extraHeader + g.contigs + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    if (!g.samples.empty()) t += "\tFORMAT";
    for (const std::string& s : g.samples) t += "\t" + s;
    t += "\n";
    for (const std::string& r : g.records) t += r + "\n";
    return t;
}

// Writes NAME.g.vcf.gz with its .tbi into `dir`; its path.
std::string writeGvcf(const TempDir& dir, const std::string& name, const Gvcf& g) {
    return writeIndexedVcf(dir, name + ".g", gvcfText(g));
}

// A reference block of `samples` at chr1:100 whose GT has `gt`.
Gvcf block(std::vector<std::string> samples, const std::string& gt = "0/0") {
    std::string rec = "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=150\tGT:DP:PL";
    for (size_t i = 0; i < samples.size(); ++i) rec += "\t" + gt + ":10:0,30,300";
    return Gvcf{std::move(samples), {rec}};
}

// The sample names of a VCF as bcftools reads them.
std::string bcftoolsSamples(const std::string& path) { return runOk({"bcftools", "query", "-l", path}); }

struct Segment {
    explicit Segment(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string& s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    std::vector<std::string> words;
    std::vector<char*> argv;
};

// A Jointcall built in this process over tests/data/sim/ref.fa.
struct Rig {
    Rig() {
        reference.open(dataPath("sim/ref.fa").c_str());
        ctx.reference = &reference;
    }
    std::unique_ptr<Jointcall> build(std::vector<std::string> words) {
        words.insert(words.begin(), "Jointcall");
        Segment s(words);
        return std::make_unique<Jointcall>(&ctx, s.argc(), s.argv.data());
    }
    FastaReference reference;
    AlgoContext ctx;
};

// What the header merge produced, for comparing runs.
struct Merged {
    std::string header;
    std::vector<std::string> samples;
    std::vector<std::vector<int>> sampleMaps;
    std::vector<int> ploidies;
    bool operator==(const Merged&) const = default;
};

// Runs the header merge on a pool of `threads` workers (0: no pool).
Merged mergeOn(int threads, const std::vector<std::string>& words, std::string* err = nullptr) {
    Rig rig;
    std::unique_ptr<Jointcall> algo = rig.build(words);
    thread_coop pool;
    if (threads > 0) {
        for (int i = 0; i < threads; ++i) pool.startWorker([] {});
        rig.ctx.coop = &pool;
    }
    testing::internal::CaptureStderr();
    std::string failure = failureOf([&] { algo->mergeVCFHeaders(); });
    std::string printed = testing::internal::GetCapturedStderr();
    if (threads > 0) pool.stopWorkers();
    EXPECT_EQ(failure, "(no failure)") << printed;
    if (err) *err = printed;
    Merged m;
    // The command-line line carries the time of construction.
    algo->header.definitions.erase("ZelkorinCommandLine.Jointcall");
    algo->header.appendText(m.header);
    m.samples = algo->sampleNames;
    m.sampleMaps = algo->sampleMaps;
    m.ploidies = algo->ploidies;
    return m;
}

// ---------------------------------------------------------------- command line

TEST(JointcallCommandLine, BothFormsAndStandardInputGiveOneInputList) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string a = writeGvcf(dir, "a", block({"S1"})), b = writeGvcf(dir, "b", block({"S2", "S3"})),
                      c = writeGvcf(dir, "c", block({"S4"}));
    const std::string ref = dataPath("sim/ref.fa"), out = dir.file("out.vcf");
    struct Case {
        const char* what;
        std::vector<std::string> segment;
        std::string input;  // standard input
        std::string samples;
    };
    const Case cases[] = {
        {"two -v", {"-v", a, "--vcf", b, out}, "", "S1\nS2\nS3\n"},
        {"positional", {out, a, b}, "", "S1\nS2\nS3\n"},
        {"-v inputs first", {"-v", b, out, a}, "", "S2\nS3\nS1\n"},
        {"final - reads the rest", {out, a, "-"}, b + "\r\n" + c + "\n", "S1\nS2\nS3\nS4\n"},
        {"list without a last line break", {"-v", c, out, "-"}, a, "S4\nS1\n"},
        {"empty lines name no input", {out, "-"}, "\n" + a + "\n\n" + b + "\n\n", "S1\nS2\nS3\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        unlink(out.c_str());
        std::vector<std::string> words = {"-r", ref, "--algo", "Jointcall"};
        words.insert(words.end(), k.segment.begin(), k.segment.end());
        CommandResult r = run(withOlvex(words), k.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(bcftoolsSamples(out), k.samples);
        // The report gives each input's size in input order.
        if (k.segment.front() == "-v" && k.segment[1] == b) {
            EXPECT_NE(r.err.find("input file size: " + std::to_string(readFile(b).size()) + " " +
                                 std::to_string(readFile(a).size()) + "\n"),
                      std::string::npos)
                << r.err;
        }
    }
}

TEST(JointcallCommandLine, EveryFailureHasItsTextAndStatus) {
    TempDir dir;
    const std::string a = writeGvcf(dir, "a", block({"S1"}));
    Gvcf plainVcf = block({"P"});
    plainVcf.marks = false;
    Gvcf shortContig = block({"C"});
    shortContig.contigs = "##contig=<ID=chr1,length=1000>\n";
    Gvcf foreignContig = block({"F"});
    foreignContig.contigs += "##contig=<ID=chrZ,length=500>\n";
    const std::string notGvcf = writeGvcf(dir, "plain", plainVcf), otherLength = writeGvcf(dir, "short", shortContig),
                      foreign = writeGvcf(dir, "foreign", foreignContig);
    const std::string ref = dataPath("sim/ref.fa"), out = dir.file("out.vcf"), none = dir.file("none.g.vcf.gz");
    const std::vector<std::string> withRef = {"-r", ref};
    const std::string failed = "Jointcall: Failed to open some input vcf files";
    struct Case {
        const char* what;
        std::vector<std::string> before;   // olvex's own options
        std::vector<std::string> segment;  // after --algo Jointcall
        std::string input;                 // standard input
        int status;
        std::vector<std::string> texts;  // in standard error, in this order
    };
    const std::vector<Case> cases = {
        {"unknown option", withRef, {"--bogus", out, a}, "", 1, {"Jointcall: unknown option"}},
        {"missing output", withRef, {}, "", 1, {"Jointcall: missing output file"}},
        {"merge with a reference",
         withRef,
         {"--merge", out, a},
         "",
         1,
         {"Jointcall: --merge must not have input reference or bam files"}},
        {"merge without partials", {}, {"--merge", out}, "", 1, {"Jointcall: no partial files for merge"}},
        {"no inputs", withRef, {out}, "", 1, {"Jointcall: missing input vcf files"}},
        {"empty list on standard input", withRef, {out, "-"}, "", 1, {"Jointcall: missing input vcf files"}},
        {"no reference", {}, {out, a}, "", 1, {"Jointcall: Missing reference"}},
        {"emit mode gvcf", withRef, {"--emit_mode", "gvcf", out, a}, "", 1, {"Jointcall: unknown emit mode gvcf"}},
        {"max_alt_alleles -1",
         withRef,
         {"--max_alt_alleles", "-1", out, a},
         "",
         1,
         {"Jointcall: max_alt_alleles val -1 is out of range [0, 1000]"}},
        {"output is an input", withRef, {a, a}, "", 1, {"Output file " + a + " of Jointcall is the input file " + a}},
        {"missing file",
         withRef,
         {out, a, none},
         "",
         255,
         // The input's own message follows the algo's name whole, once.
         {"\nJointcall: Error: Failed to open vcf file " + none + ": No such file or directory\n" + failed}},
        {"- before the end is a path",
         withRef,
         {out, "-", a},
         "",
         255,
         {"Failed to open vcf file -: No such file or directory\n", failed}},
        {"not a gvcf",
         withRef,
         {out, a, notGvcf},
         "",
         255,
         {"Jointcall: Input file " + notGvcf + " is not a gvcf file\n", failed}},
        {"contig of another length",
         withRef,
         {out, otherLength},
         "",
         255,
         {"Jointcall: contigs in vcf " + otherLength + " are not compatible with the reference\n", failed}},
        {"contig the reference lacks",
         withRef,
         {out, foreign},
         "",
         255,
         {"Jointcall: Incompatible input file " + foreign + "\n", failed}},
        {"repeated path",
         withRef,
         {out, a, "-v", a},
         "",
         255,
         {"Warning: Jointcall: input file " + a + " specified more than once\n",
          "Jointcall: sample name S1 in " + a + " is a duplicate\n",
          "Jointcall: sample name S1 in " + a + " is a duplicate\n", "Jointcall: Duplicate sample names"}},
        {"emit mode ALL, no limit", withRef, {"--emit_mode", "ALL", "--max_alt_alleles", "0", out, a}, "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(out.c_str());
        std::vector<std::string> words = c.before;
        words.insert(words.end(), {"--algo", "Jointcall"});
        words.insert(words.end(), c.segment.begin(), c.segment.end());
        CommandResult r = run(withOlvex(words), c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        size_t at = 0;
        for (const std::string& t : c.texts) {
            const size_t hit = r.err.find(t, at);
            EXPECT_NE(hit, std::string::npos) << "'" << t << "' in\n" << r.err;
            if (hit != std::string::npos) at = hit + t.size();
        }
        if (c.status != 0) {
            EXPECT_NE(access(out.c_str(), F_OK), 0) << "an output was left";
        }
    }
    // The warning of a repeated path comes once, however often it repeats.
    CommandResult r = run(withOlvex({"-r", ref, "--algo", "Jointcall", "--uniquify_samples", out, a, a, a}));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string warning = "input file " + a + " specified more than once";
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
    EXPECT_EQ(bcftoolsSamples(out), "S1\nS1:1\nS1:2\n");
}

// Two --shard runs that cover the genome write partial outputs that a
// --merge run joins.
TEST(JointcallCommandLine, ShardRunsMergeIntoOneOutput) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string ref = dataPath("sim/ref.fa"), a = dataPath("jointcall/a.g.vcf.gz"),
                      b = dataPath("jointcall/b.g.vcf.gz");
    std::vector<std::string> parts;
    for (const char* shard : {"chr1,chr2", "chr3"}) {
        parts.push_back(dir.file(std::string("part") + shard[3] + ".vcf.gz"));
        CommandResult r =
            run(withOlvex({"-r", ref, "--shard", shard, "--algo", "Jointcall", "-v", a, parts.back(), b}));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string out = dir.file("out.vcf.gz");
    CommandResult r = run(withOlvex({"--algo", "Jointcall", "--merge", out, parts[0], parts[1]}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("input file size: " + std::to_string(readFile(parts[0]).size()) + " " +
                         std::to_string(readFile(parts[1]).size()) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(bcftoolsSamples(out), "NA1\nNA2\nNA3\n");
    EXPECT_NE(runOk({"bcftools", "view", "-h", out}).find("##contig=<ID=chr3,"), std::string::npos);
}

// Every engine keeps one handle per input: with a soft descriptor limit of
// 64, sixty inputs on three threads need the limit raised to the hard one.
TEST(JointcallCommandLine, SoftDescriptorLimitIsRaised) {
    ASSERT_TRUE(requireProgram("prlimit"));
    TempDir dir;
    const std::string one = writeGvcf(dir, "one", block({"S"}));
    std::vector<std::string> words = {
        "prlimit",   "--nofile=64:",       olvexBin(),         "-t", "3", "-r", dataPath("sim/ref.fa"), "--algo",
        "Jointcall", "--uniquify_samples", dir.file("out.vcf")};
    for (int i = 0; i < 60; ++i) {
        const std::string copy = dir.file("in" + std::to_string(i) + ".g.vcf.gz");
        writeFile(copy, readFile(one));
        writeFile(copy + ".tbi", readFile(one + ".tbi"));
        words.push_back(copy);
    }
    CommandResult r = run(words);
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------- header merge

TEST(JointcallHeaderMerge, BcftoolsReadsTheMergedHeader) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string extra =
        "##INFO=<ID=RPA,Number=.,Type=Integer,Description=\"Tandem repeat units\">\n"
        "##INFO=<ID=XYZ,Number=1,Type=Integer,Description=\"Not registered\">\n"
        "##FORMAT=<ID=MBQ,Number=R,Type=Integer,Description=\"Median base quality\">\n"
        "##FORMAT=<ID=XFM,Number=1,Type=Integer,Description=\"Not registered\">\n";
    Gvcf a = block({"S1"}), b = block({"S2", "S3"}), c = block({"S4"});
    b.extraHeader = extra;
    const std::string out = dir.file("out.vcf");
    CommandResult r = run(withOlvex({"-r", dataPath("sim/ref.fa"), "--algo", "Jointcall", out, writeGvcf(dir, "a", a),
                                     writeGvcf(dir, "b", b), writeGvcf(dir, "c", c)}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bcftoolsSamples(out), "S1\nS2\nS3\nS4\n");
    const std::string header = runOk({"bcftools", "view", "-h", out});
    for (const char* gone : {"GVCFBlock", "##ALT=<ID=NON_REF", "##FILTER=<ID=LowQual", "##INFO=<ID=END,"})
        EXPECT_EQ(header.find(gone), std::string::npos) << gone << "\n" << header;
    // Registered keys are written by their annotators (RPA and MBQ with
    // their own descriptions); keys no annotator knows keep the inputs' lines.
    for (const char* kept :
         {"##INFO=<ID=AC,", "##INFO=<ID=AF,", "##INFO=<ID=AN,", "##INFO=<ID=DP,",
          "##INFO=<ID=RPA,Number=.,Type=Integer,Description=\"Number of times",
          "##FORMAT=<ID=MBQ,Number=A,Type=Integer,Description=\"median base quality\">", "##INFO=<ID=XYZ,",
          "##FORMAT=<ID=XFM,", "##FORMAT=<ID=GT,", "##FORMAT=<ID=PL,", "##contig=<ID=chr3,"})
        EXPECT_NE(header.find(kept), std::string::npos) << kept << "\n" << header;
    // Reference blocks alone make no site in emit mode "variant".
    EXPECT_EQ(runOk({"bcftools", "view", "-H", out}), "");
}

TEST(JointcallHeaderMerge, AnyPoolGivesTheSameHeaderAndSampleMaps) {
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    // Five inputs: four threads cut chunks of 2, 1, 1, 1; eight leave three
    // chunks empty.
    const std::vector<std::string> words = {
        dir.file("out.vcf"),
        writeGvcf(dir, "a", block({"A1"}, "0/1/1")),
        writeGvcf(dir, "b", block({"B1", "B2"})),
        writeGvcf(dir, "c", Gvcf{{}, {}}),
        writeGvcf(dir, "d", block({"D1"}, "0")),
        writeGvcf(dir, "e", block({"E1", "E2", "E3"})),
    };
    const Merged single = mergeOn(0, words);
    EXPECT_EQ(single.samples, (std::vector<std::string>{"A1", "B1", "B2", "D1", "E1", "E2", "E3"}));
    EXPECT_EQ(single.sampleMaps, (std::vector<std::vector<int>>{{0}, {1, 2}, {}, {3}, {4, 5, 6}}));
    EXPECT_EQ(single.ploidies, (std::vector<int>{3, 2, 2, 1, 2, 2, 2}));
    for (int threads : {1, 4, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(mergeOn(threads, words) == single);
    }
}

TEST(JointcallHeaderMerge, ManyInputsPrintProgress) {
    TempDir dir;
    const std::string one = writeGvcf(dir, "one", block({"S"}));
    std::vector<std::string> words = {"--uniquify_samples", dir.file("out.vcf")};
    for (int i = 0; i < 101; ++i) {
        const std::string copy = dir.file("in" + std::to_string(i) + ".g.vcf.gz");
        writeFile(copy, readFile(one));
        writeFile(copy + ".tbi", readFile(one + ".tbi"));
        words.push_back(copy);
    }
    const char progress[] = "Preparing input files\nMerging input headers\nInput files ready\n";
    std::string err;
    Merged many = mergeOn(3, words, &err);
    EXPECT_NE(err.find(progress), std::string::npos) << err;
    ASSERT_EQ(many.samples.size(), 101u);
    EXPECT_EQ(many.samples[1], "S:1");
    EXPECT_EQ(many.samples[100], "S:100");
    words.pop_back();
    mergeOn(3, words, &err);
    EXPECT_EQ(err.find("Preparing input files"), std::string::npos) << err;
    EXPECT_EQ(err.find("Input files ready"), std::string::npos) << err;
}

TEST(JointcallHeaderMerge, PloidyFromTheFirstRecord) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string format;   // FORMAT of the first record
        std::string columns;  // its sample columns
        std::vector<int> ploidies;
    };
    const Case cases[] = {
        {"diploid", "GT:PL", "0/1:30,0,30", {2}},         {"triploid", "GT:PL", "0/1/1:30,0,30,60", {3}},
        {"phased diploid", "GT:PL", "0|1:30,0,30", {2}},  {"haploid", "GT:PL", "1:30,0", {1}},
        {"GT not first", "DP:GT", "7:0/0/0/0", {4}},      {"no GT", "DP:PL", "7:0,30,300", {2}},
        {"one per sample", "GT", "0/1/1/1\t0|0", {4, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t samples = c.ploidies.size();
        Gvcf g{samples == 1 ? std::vector<std::string>{"X"} : std::vector<std::string>{"X", "Y"},
               {"chr2\t10\t.\tC\tT,<NON_REF>\t50\t.\tDP=7\t" + c.format + "\t" + c.columns,
                "chr2\t11\t.\tC\t<NON_REF>\t.\t.\tEND=20\tGT\t" + std::string(samples == 1 ? "0/0" : "0/0\t0/0")}};
        const std::string path = writeGvcf(dir, "p", g);
        EXPECT_EQ(mergeOn(0, {dir.file("out.vcf"), path}).ploidies, c.ploidies);
    }
}

// ---------------------------------------------------------------- sites

// A reference that cannot be read under a window ends the run with its
// place; it must not pass for the contig's end, where no call is written.
TEST(JointcallSites, ReferenceFetchFailureThrows) {
    TempDir dir;
    const std::string a = writeGvcf(dir, "a", block({"S1"}));
    Rig rig;
    std::unique_ptr<Jointcall> algo = rig.build({dir.file("out.vcf"), a});
    algo->mergeVCFHeaders();
    rig.ctx.shard = Shard{};
    rig.ctx.shard.contig = "chrUnknown";
    rig.ctx.shard.start = 0;
    rig.ctx.shard.end = 1000;
    std::unique_ptr<Algo::Engine> engine(algo->newEngine(&rig.ctx, 0));
    engine->start();
    EXPECT_EQ(failureOf([&] { engine->step(0, 1000); }),
              "Error: Jointcall: Failed to fetch reference chrUnknown:1-1010\n");
}

// Inputs that declare RPA have it recomputed from the reference: an
// insertion into 40 T's 5 bases before the end of a window counts them all,
// however the run cuts its windows and shards.
TEST(JointcallSites, RepeatCountsWhereverTheWindowEnds) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    std::string chr1 = randomBases(3000, 12);
    chr1.replace(994, 42, "A" + std::string(40, 'T') + "G");
    writeFile(dir.file("ref.fa"), ">chr1\n" + chr1 + "\n");
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    Gvcf g{{"S1"}, {"chr1\t995\t.\tA\tAT,<NON_REF>\t.\t.\t.\tGT:DP:PL\t0/1:20:300,0,300,400,400,800"}};
    g.contigs = "##contig=<ID=chr1,length=3000>\n";
    g.extraHeader =
        "##INFO=<ID=RPA,Number=.,Type=Integer,Description=\"Repeats\">\n"
        "##INFO=<ID=RU,Number=1,Type=String,Description=\"Unit\">\n"
        "##INFO=<ID=STR,Number=0,Type=Flag,Description=\"Repeat\">\n";
    const std::string in = writeGvcf(dir, "in", g), out = dir.file("out.vcf");
    for (const std::vector<std::string>& layout :
         {std::vector<std::string>{}, {"--traverse_param", "990/100"}, {"--traverse_param", "1000/300"}}) {
        std::vector<std::string> words = {"-r", dir.file("ref.fa")};
        words.insert(words.end(), layout.begin(), layout.end());
        words.insert(words.end(), {"--algo", "Jointcall", out, in});
        CommandResult r = run(withOlvex(words));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(runOk({"bcftools", "query", "-f", "%POS %REF %ALT %RU %RPA\n", out}), "995 A AT T 40,41\n")
            << (layout.empty() ? "one shard" : layout.back());
    }
}

// The sites of hand-made GVCFs, read back by bcftools: one line per record,
// "POS REF ALT QUAL GT..." with QUAL "." or "q" (some value).
// An INFO value an input gives that its combiner cannot read ends the run
// naming the file, the record and the key; left out of the sum it would
// give the other inputs' value as the site's (MQ 44.87 where both samples
// say 60). Read whole and decimal: "010" is ten, never eight.
TEST(JointcallSites, InputInfoValuesThatAreNoNumbersEndTheRun) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string header =
        "##INFO=<ID=RAW_MQ,Number=1,Type=Float,Description=\"Raw MQ\">\n"
        "##INFO=<ID=ExcessHet,Number=1,Type=Float,Description=\"Excess het\">\n";
    auto input = [&](const std::string& name, const std::string& rawMq) {
        Gvcf g{
            {name},
            {"chr1\t1501\t.\tA\tG,<NON_REF>\t50\t.\tDP=20;RAW_MQ=" + rawMq + "\tGT:DP:PL\t1/1:20:600,60,0,600,60,600"}};
        g.extraHeader = header;
        return writeGvcf(dir, name, g);
    };
    const std::string out = dir.file("out.vcf");
    auto runWith = [&](const std::string& second) {
        return run(withOlvex(
            {"-r", dataPath("sim/ref.fa"), "--algo", "Jointcall", out, input("S0", "72000.00"), input("S1", second)}));
    };
    CommandResult r = runWith("72000.00");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runOk({"bcftools", "query", "-f", "%MQ\n", out}), "60\n");
    // Each way a value is no number is the combiners' own test's; here the
    // run's end.
    for (const char* bad : {"abc", "0x10", "."}) {
        SCOPED_TRACE(bad);
        r = runWith(bad);
        if (std::string(bad) == ".") {
            // A missing value adds nothing to the sum.
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("malformed record in input file " + dir.file("S1.g.vcf.gz") +
                             " at chr1:1501: INFO RAW_MQ \"" + bad + "\" is not a finite decimal number"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // A sum of squares below 0 would leave MQ the square root of a negative
    // number.
    r = runWith("-5");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("malformed record in input file " + dir.file("S1.g.vcf.gz") +
                         " at chr1:1501: INFO RAW_MQ \"-5\" is below 0, which a sum of squared mapping qualities "
                         "never is"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(JointcallSites, SitesFromHandMadeInputs) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    // chr1:1496-1505 of the reference reads TTCCTATAGT.
    const std::string fmt = "\tGT:DP:PL\t";
    auto rec = [&](const std::string& pos, const std::string& ref, const std::string& alt, const std::string& info,
                   const std::string& sample) {
        return "chr1\t" + pos + "\t.\t" + ref + "\t" + alt + "\t50\t.\t" + info + fmt + sample;
    };
    auto refBlock = [&](const std::string& pos, const std::string& ref, const std::string& end, const std::string& pl) {
        return "chr1\t" + pos + "\t.\t" + ref + "\t<NON_REF>\t.\t.\tEND=" + end + fmt + "0/0:12:" + pl;
    };
    const std::string snpG = rec("1501", "A", "G,<NON_REF>", "DP=20", "1/1:20:600,60,0,600,60,600");
    const std::string delAT = rec("1501", "AT", "A,<NON_REF>", "DP=20", "0/1:20:300,0,300,400,330,700");
    const std::string snpC = rec("1501", "A", "C,<NON_REF>", "DP=20", "0/1:20:300,0,400,330,450,800");
    const std::string snpT = rec("1501", "A", "T,<NON_REF>", "DP=20", "0/1:20:200,0,500,230,520,730");
    const std::string delTATA = rec("1500", "TATA", "T,<NON_REF>", "DP=20", "0/1:20:300,0,300,400,330,700");
    // A "*" and a C behind the deletion, then one "*" alone.
    const std::string starC =
        rec("1502", "T", "C,*,<NON_REF>", "DP=20", "1/2:20:500,300,400,300,0,400,600,500,500,700");
    const std::string starOnly = rec("1502", "T", "*,<NON_REF>", "DP=20", "1/1:20:600,60,0,600,60,600");
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> inputs;  // records of one sample per input
        std::vector<std::string> options;
        std::string expected;
        std::vector<std::string> before = {};  // olvex's own options
    };
    const std::vector<Case> cases = {
        {"SNP and deletion at one position", {{snpG}, {delAT}}, {}, "1501 AT GT,A q 1/1 0/2\n"},
        {"block begun before the site serves its sample",
         {{refBlock("1", "G", "1600", "0,60,600")}, {snpG}},
         {},
         "1501 A G q 0/0 1/1\n"},
        {"reference only, variant mode", {{refBlock("1500", "T", "1502", "0,60,600")}}, {}, ""},
        {"reference only, all: confident and flat",
         {{refBlock("1500", "T", "1501", "0,60,600"), refBlock("1502", "T", "1502", "0,0,0")}},
         {"--emit_mode", "all"},
         "1500 T . q 0/0\n1501 A . q 0/0\n1502 T . . 0/0\n"},
        {"reference only, confident: the flat position goes",
         {{refBlock("1500", "T", "1501", "0,60,600"), refBlock("1502", "T", "1502", "0,0,0")}},
         {"--emit_mode", "confident"},
         "1500 T . q 0/0\n1501 A . q 0/0\n"},
        {"star inside a deletion stays", {{delTATA, starC}}, {}, "1500 TATA T q 0/1\n1502 T C,* q 1/2\n"},
        {"star without a deletion goes", {{starOnly}}, {}, ""},
        // No shard before the interval wrote the deletion's positions.
        {"interval starting inside a deletion",
         {{delTATA, starC}},
         {},
         "1502 T C q 0/1\n",
         {"--interval", "chr1:1502-1600"}},
        {"no limit on alternates",
         {{snpG}, {snpC}, {snpT}},
         {"--max_alt_alleles", "0"},
         "1501 A G,C,T q 1/1 0/2 0/3\n"},
        {"one alternate kept", {{snpG}, {snpC}, {snpT}}, {"--max_alt_alleles", "1"}, "1501 A G q 1/1 0/0 0/0\n"},
    };
    const std::string out = dir.file("out.vcf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words = {"-r", dataPath("sim/ref.fa")};
        words.insert(words.end(), c.before.begin(), c.before.end());
        words.insert(words.end(), {"--algo", "Jointcall"});
        words.insert(words.end(), c.options.begin(), c.options.end());
        words.push_back(out);
        for (size_t i = 0; i < c.inputs.size(); ++i)
            words.push_back(writeGvcf(dir, "in" + std::to_string(i), Gvcf{{"S" + std::to_string(i)}, c.inputs[i]}));
        CommandResult r = run(withOlvex(words));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string got;
        for (const std::string& line :
             splitLines(runOk({"bcftools", "query", "-f", "%POS %REF %ALT %QUAL[ %GT]\n", out}))) {
            // QUAL's value is the genotyping's business; here only whether it is there.
            std::string cols = line;
            size_t q = 0;
            for (int k = 0; k < 3 && q != std::string::npos; ++k) q = cols.find(' ', q + (k ? 1 : 0));
            if (q != std::string::npos) {
                const size_t e = cols.find(' ', q + 1);
                if (cols.compare(q + 1, e - q - 1, ".") != 0) cols.replace(q + 1, e - q - 1, "q");
            }
            got += cols + "\n";
        }
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace

}  // namespace Jointcall_test
