// The first duplicate-marking pass: construction, the read selection on a
// hand-made BAM, and the score file of simulated pairs held against a pysam
// listing (score_info_oracle.py), read back through tabix, VCFCache and the
// mate lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/preprocess/MateInfoByVcf.h"
#include "algo/preprocess/Pairtally.h"
#include "readdata/IntervalList.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"
#include "support/TestSupport.h"

namespace Pairtally_test {

using namespace olvex::test;

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t next; (next = text.find(sep, at)) != std::string::npos; at = next + 1)
        out.push_back(text.substr(at, next - at));
    out.push_back(text.substr(at));
    return out;
}

// A score line without its `order` field: CHROM TAB POS TAB
// fivePrime;end;score;flags;name (the oracle's form).
std::string withoutOrder(const std::string& line) {
    std::vector<std::string> cols = split(line, '\t');
    if (cols.size() != 8) return "malformed: " + line;
    std::vector<std::string> info = split(cols[7], ';');
    if (info.size() < 6) return "malformed: " + line;
    std::string name = info[5];
    for (size_t k = 6; k < info.size(); ++k) name += ";" + info[k];
    return cols[0] + "\t" + cols[1] + "\t" + info[0] + ";" + info[1] + ";" + info[2] + ";" + info[3] + ";" + name;
}

// Data lines of a score file's text without `order`, sorted.
std::vector<std::string> dataLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : splitLines(text))
        if (!l.empty() && l[0] != '#') out.push_back(withoutOrder(l));
    std::sort(out.begin(), out.end());
    return out;
}

// A run context over one BAM input, as the executable builds it.
struct RunContext {
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;

    explicit RunContext(bool withInput = true) {
        ctx.mode = TRAVERSAL_MODE;
        ctx.commandLine = "olvex -i sim.bam --algo Pairtally score.txt";
        if (!withInput) return;
        input.reset(BAMHandle::open(dataPath("sim/sim.bam").c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        ctx.cache = cache.get();
    }
    ~RunContext() { cache.reset(); }
};

std::unique_ptr<Pairtally> makePairtally(AlgoContext* ctx, std::vector<std::string> args) {
    args.insert(args.begin(), "Pairtally");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Algo* algo = algoRegistry().at("Pairtally")->create(ctx, int(args.size()), argv.data());
    auto* p = dynamic_cast<Pairtally*>(algo);
    EXPECT_NE(p, nullptr);
    return std::unique_ptr<Pairtally>(p);
}

// Options, their defaults and the refusals of construction. A construction
// writes nothing: an existing file at the output's name keeps its bytes (the
// run compares outputs with inputs only after every algo is built).
TEST(Pairtally, ConstructionSettingsAndRefusals) {
    TempDir dir;
    const std::string out = dir.file("score.txt");
    writeFile(out, "keep");
    struct Case {
        std::vector<std::string> args;
        int32_t readahead, readbehind, fixmate;
        uint32_t mask;
        std::string error;  // empty: constructed
    } cases[] = {
        {{out}, 600, 1200, 0, 0x90C, ""},
        {{"--readahead", "0", out}, 600, 1200, 0, 0x90C, ""},
        {{"--readahead", "100", out}, 100, 200, 0, 0x90C, ""},
        {{"--readahead", "100", "--readbehind", "100", out}, 100, 100, 0, 0x90C, ""},
        {{"--readbehind", "-5", "--readahead", "-7", out}, 600, 1200, 0, 0x90C, ""},
        {{"--fixmate", out}, 600, 1200, 1, 0x900, ""},
        {{"--fun", "fixmate", out}, 600, 1200, 2, 0x900, ""},
        {{"--fun", "fixmate", "--fixmate", out}, 600, 1200, 3, 0x900, ""},
        {{"--fun", "score_info", out}, 600, 1200, 0, 0x90C, ""},
        {{"--fun", "Fixmate", out},
         0,
         0,
         0,
         0,
         "Pairtally: unknown function Fixmate\nPairtally: --fun takes score_info or fixmate"},
        {{}, 0, 0, 0, 0, "Pairtally: missing output file"},
        {{out, out + "2"}, 0, 0, 0, 0, "Pairtally: extra argument after output"},
        {{"--readahead", "700", "--readbehind", "500", out},
         0,
         0,
         0,
         0,
         "Pairtally: readbehind 500 is below readahead 700"},
        {{"--readahead", "700", out}, 700, 1400, 0, 0x90C, ""},
        {{"--block_size", "0", out},
         0,
         0,
         0,
         0,
         "Error: Pairtally: block_size val 0 is out of range [1, 1000000000]\n"},
        {{dir.file("none/score.txt")},
         0,
         0,
         0,
         0,
         "Pairtally: cannot open file " + dir.file("none/score.txt") + ", No such file or directory"},
        {{dir.path()}, 0, 0, 0, 0, "Pairtally: cannot open file " + dir.path() + ", Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args.front() + " ..." + c.args.back());
        RunContext run;
        if (!c.error.empty()) {
            EXPECT_EQ(failureOf([&] { makePairtally(&run.ctx, c.args); }), c.error);
            continue;
        }
        auto p = makePairtally(&run.ctx, c.args);
        EXPECT_EQ(p->readahead, c.readahead);
        EXPECT_EQ(p->readbehind, c.readbehind);
        EXPECT_EQ(p->fixmate, c.fixmate);
        EXPECT_EQ(p->readFlagMask, c.mask);
        EXPECT_EQ(p->modeMask, modeBit(TRAVERSAL_MODE) | modeBit(SHARDED_TRAVERSAL_MODE));
    }
    EXPECT_EQ(readFile(out), "keep");

    {
        RunContext run(false);
        EXPECT_NE(failureOf([&] { makePairtally(&run.ctx, {out}); }).find("Pairtally: Missing bam input"),
                  std::string::npos);
    }
    {
        // Refused before any option is looked at.
        RunContext run;
        IntervalList intervals;
        run.ctx.intervals = &intervals;
        EXPECT_EQ(failureOf([&] { makePairtally(&run.ctx, {"--fun", "bad"}); }), "Pairtally: interval not supported.");
    }
}

// A part whose writes failed never passes as a finished shard, whether the
// failure shows in a write or only when the stream is closed; the part is
// removed.
TEST(Pairtally, PartWriteFailuresFailTheShard) {
    TempDir dir;
    RunContext run;
    auto p = makePairtally(&run.ctx, {dir.file("score.txt")});
    for (size_t bytes : {size_t(10), size_t(1) << 20}) {
        SCOPED_TRACE(bytes);
        std::unique_ptr<Algo::Engine> engine(p->newEngine(&run.ctx, 0));
        auto* e = dynamic_cast<Pairtally::Engine*>(engine.get());
        ASSERT_NE(e, nullptr);
        e->start();
        const std::string part = e->shardPart.path();
        ASSERT_TRUE(std::ifstream(part).good());
        // The stream writes to a full device, the name is the part's.
        fclose(e->part);
        e->part = fopen("/dev/full", "w");
        ASSERT_NE(e->part, nullptr);
        fputs(std::string(bytes, 'x').c_str(), e->part);
        std::string failure = failureOf([&] { delete e->stop(); });
        EXPECT_NE(failure.find("Pairtally: Failed to close file " + part + ": "), std::string::npos) << failure;
        EXPECT_FALSE(std::ifstream(part).good());
    }
}

// Through the executable: a refusal exits with status 1, names the cause and
// leaves no output behind.
TEST(Pairtally, RunRefusals) {
    TempDir dir;
    const std::string out = dir.file("score.txt.gz");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-i", dataPath("sim/sim.bam"), "--interval", "chr1:1-1000", "--algo", "Pairtally", out},
         "Pairtally: interval not supported."},
        {{"-i", dataPath("sim/sim.bam"), "--algo", "Pairtally", "--fun", "x", out}, "Pairtally: unknown function x"},
        {{"-i", dataPath("sim/sim.bam"), "--algo", "Pairtally", "--readbehind", "100", out},
         "Pairtally: readbehind 100 is below readahead 600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv = {olvexBin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandResult r = run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(out).good());
    }
}

// A hand-made BAM: chrA 20000 and chrB 10000 bases, reads of 50 bases.
// Qualities: 25 of 20 and 25 of 12, so every read scores 500.
const char kSelectionSam[] =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chrA\tLN:20000\n"
    "@SQ\tSN:chrB\tLN:10000\n"
    "@RG\tID:g\tSM:s\n";

struct SamRead {
    const char* name;
    int flag;
    const char* contig;
    int pos;  // 1-based
    const char* cigar;
    const char* mateContig;
    int matePos;
};

const SamRead kSelectionReads[] = {
    // Mates 599 apart: the second pass sees both, nothing is recorded.
    {"near", 99, "chrA", 1001, "50M", "=", 1600},
    {"near", 147, "chrA", 1600, "50M", "=", 1001},
    // 600 apart; clips on both ends (hard clips stepped over).
    {"far", 99, "chrA", 3001, "3H5S45M", "=", 3601},
    {"far", 147, "chrA", 3601, "45M5S2H", "=", 3001},
    // Mates on two contigs, 100 bases apart as positions go.
    {"cross", 65, "chrA", 5001, "50M", "chrB", 5101},
    // Secondary and supplementary alignments, mates far away.
    {"sec", 321, "chrA", 7001, "50M", "=", 12001},
    {"supp", 2113, "chrA", 7001, "50M", "=", 12001},
    // Unmapped but placed, with its mate (whose mate is unmapped) far away.
    {"unm", 69, "chrA", 9001, "*", "=", 9701},
    {"unm", 137, "chrA", 9701, "50M", "=", 9001},
    // Not paired; paired without a mate contig.
    {"single", 0, "chrA", 11001, "50M", "*", 0},
    {"nomate", 65, "chrA", 11001, "50M", "*", 0},
    // Two pairs with the same 5' keys on both ends.
    {"dupA", 99, "chrA", 14001, "50M", "=", 15001},
    {"dupB", 99, "chrA", 14001, "50M", "=", 15001},
    // A pair whose first read shares its key only with a secondary read.
    {"solo", 97, "chrA", 17001, "50M", "=", 18001},
    {"solo2", 353, "chrA", 17001, "50M", "=", 18001},
    {"dupA", 147, "chrA", 15001, "50M", "=", 14001},
    {"dupB", 147, "chrA", 15001, "50M", "=", 14001},
    {"solo", 145, "chrA", 18001, "50M", "=", 17001},
    {"cross", 129, "chrB", 5101, "50M", "chrA", 5001},
};

std::string selectionSam() {
    std::string sam = kSelectionSam;
    const std::string seq(50, 'A'), qual = std::string(25, '5') + std::string(25, '-');
    for (const SamRead& r : kSelectionReads) {
        bool unmapped = std::string(r.cigar) == "*";
        sam += std::string(r.name) + "\t" + std::to_string(r.flag) + "\t" + r.contig + "\t" + std::to_string(r.pos) +
               "\t" + (unmapped ? "0" : "60") + "\t" + r.cigar + "\t" + r.mateContig + "\t" +
               std::to_string(r.matePos) + "\t0\t" + seq + "\t" + qual + "\tRG:Z:g\n";
    }
    return sam;
}

// The selection rules, one run per option set; lines without `order`.
TEST(Pairtally, SelectionRules) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    writeFile(dir.file("in.sam"), selectionSam());
    const std::string bam = dir.file("in.bam");
    runOk({"samtools", "sort", "-o", bam, dir.file("in.sam")});
    runOk({"samtools", "index", bam});

    // Recorded at the mate's locus: mate contig, mate POS, then
    // fivePrime;end;score;flags;name of the read itself.
    const std::string farFwd = "chrA\t3601\t2995;3045;500;99;far", farRev = "chrA\t3001\t3649;3645;500;147;far";
    const std::string crossA = "chrB\t5101\t5000;5050;500;65601;cross",
                      crossB = "chrA\t5001\t5100;5150;500;65665;cross";
    const std::string dupA1 = "chrA\t15001\t14000;14050;500;99;dupA", dupB1 = "chrA\t15001\t14000;14050;500;99;dupB";
    const std::string dupA2 = "chrA\t14001\t15049;15050;500;147;dupA", dupB2 = "chrA\t14001\t15049;15050;500;147;dupB";
    const std::string solo1 = "chrA\t18001\t17000;17050;500;97;solo", solo2 = "chrA\t17001\t18049;18050;500;145;solo";
    // Mapping quality 0 (status 8) for the unmapped read.
    const std::string unm1 = "chrA\t9701\t9000;9001;500;524357;unm", unm2 = "chrA\t9001\t9700;9750;500;137;unm";
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> expected;
    } cases[] = {
        {{"--score_info_reduce", "0"}, {farFwd, farRev, crossA, crossB, dupA1, dupB1, dupA2, dupB2, solo1, solo2}},
        // Reduction keeps the reads that share their 5' key with another
        // read of the window, written or not.
        {{}, {dupA1, dupB1, dupA2, dupB2, solo1}},
        {{"--pair_start_dist_thr", "599", "--score_info_reduce", "0"},
         {"chrA\t1600\t1000;1050;500;99;near", "chrA\t1001\t1648;1649;500;147;near", farFwd, farRev, crossA, crossB,
          dupA1, dupB1, dupA2, dupB2, solo1, solo2}},
        {{"--pair_start_dist_thr", "601", "--score_info_reduce", "0"},
         {crossA, crossB, dupA1, dupB1, dupA2, dupB2, solo1, solo2}},
        // Mate fixing: unmapped reads and reads with an unmapped mate too,
        // and no reduction whatever the option says.
        {{"--fixmate"}, {farFwd, farRev, crossA, crossB, unm1, unm2, dupA1, dupB1, dupA2, dupB2, solo1, solo2}},
        {{"--fun", "fixmate", "--score_info_reduce", "1"},
         {farFwd, farRev, crossA, crossB, unm1, unm2, dupA1, dupB1, dupA2, dupB2, solo1, solo2}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& o : c.options) label += o + " ";
        SCOPED_TRACE(label);
        for (const char* threads : {"1", "4"}) {
            const std::string out = dir.file(std::string("s") + threads + ".txt.gz");
            std::vector<std::string> argv = {olvexBin(), "-t", threads,  "--traverse_param", "3000/1000",
                                             "-i",       bam,  "--algo", "Pairtally"};
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            argv.push_back(out);
            CommandResult r = run(argv);
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> expected = c.expected;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(dataLines(runOk({"gzip", "-dc", out})), expected);
            // The same lines by region through the index.
            std::vector<std::string> indexed = dataLines(runOk({"tabix", out, "chrA", "chrB"}));
            EXPECT_EQ(indexed, expected);
        }
    }
}

// ---------------------------------------------------------------- simulated

// Simulated pairs with inserts spread around 600 bases, aligned to the
// fixture reference cut into pieces of 50,000 bases, so that pairs across a
// cut have their mates on two contigs. Built once for the suite.
class PairtallySimulated : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* p : {"dwgsim", "bwa", "samtools", "tabix", "htsfile"})
            if (!requireProgram(p)) GTEST_FAIL() << p << " is missing";
        if (!requirePython("pysam")) GTEST_FAIL() << "pysam is missing";
        dir_ = new TempDir();
        const std::string ref = readFile(dataPath("sim/ref.fa"));
        writeFile(dir_->file("sim.fa"), ref);
        // Cut every contig into pieces of 50,000 bases.
        std::string cut;
        std::istringstream in(ref);
        std::string name, seq;
        auto flush = [&]() {
            if (name.empty()) return;
            std::vector<std::pair<std::string, std::string>> parts;
            for (size_t at = 0, k = 0; at < seq.size(); at += 50000, ++k)
                parts.emplace_back(k ? name + char('a' + k) : name, seq.substr(at, 50000));
            for (auto& [n, s] : parts) {
                cut += ">" + n + "\n";
                for (size_t at = 0; at < s.size(); at += 60) cut += s.substr(at, 60) + "\n";
            }
        };
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l[0] == '>') {
                flush();
                name = l.substr(1, l.find_first_of(" \t") - 1);
                seq.clear();
            } else {
                seq += l;
            }
        }
        flush();
        const std::string cutRef = dir_->file("cut.fa");
        writeFile(cutRef, cut);
        runOk({"bwa", "index", cutRef});
        runOk({"dwgsim",       "-z", "13",  "-N", "3000",  "-1", "101", "-2", "101", "-d",
               "520",          "-s", "200", "-r", "0.002", "-R", "0",   "-y", "0",   dir_->file("sim.fa"),
               dir_->file("o")});
        std::string sam = runOk({"bwa", "mem", "-R", "@RG\\tID:o\\tSM:o", cutRef, dir_->file("o.bwa.read1.fastq.gz"),
                                 dir_->file("o.bwa.read2.fastq.gz")});
        writeFile(dir_->file("o.sam"), sam);
        bam_ = dir_->file("o.bam");
        runOk({"samtools", "sort", "-o", bam_, dir_->file("o.sam")});
        runOk({"samtools", "index", bam_});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // The oracle's lines of `mode`, sorted.
    static std::vector<std::string> oracle(const std::string& mode) {
        std::vector<std::string> out = splitLines(
            runOk({python3(), std::string(OLVEX_TEST_SRC) + "/algo/preprocess/score_info_oracle.py", bam_, mode}));
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::string pairtally(const std::string& threads, const std::string& out,
                                 const std::vector<std::string>& options) {
        std::vector<std::string> argv = {olvexBin(), "-t", threads, "-i", bam_, "--algo", "Pairtally"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(out);
        CommandResult r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.err;
    }

    static TempDir* dir_;
    static std::string bam_;
};

TempDir* PairtallySimulated::dir_ = nullptr;
std::string PairtallySimulated::bam_;

// The lines of `sorted` (oracle form) on `contig` with POS in [b, e].
std::vector<std::string> inRegion(const std::vector<std::string>& sorted, const std::string& contig, long b, long e) {
    std::vector<std::string> out;
    for (const std::string& l : sorted) {
        std::vector<std::string> cols = split(l, '\t');
        long pos = std::stol(cols[1]);
        if (cols[0] == contig && pos >= b && pos <= e) out.push_back(l);
    }
    return out;
}

// The compressed file: BGZF, its header, every line of the oracle (with and
// without reduction) and random regions through tabix; one thread and
// eight give the same bytes once decompressed.
TEST_F(PairtallySimulated, CompressedFileAgreesWithPysam) {
    ASSERT_NE(dir_, nullptr) << "the simulated input was not made";
    const std::string all = dir_->file("all.txt.gz"), reduced1 = dir_->file("r1.txt.gz"),
                      reduced8 = dir_->file("r8.txt.gz");
    pairtally("8", all, {"--score_info_reduce", "0"});
    pairtally("1", reduced1, {});
    pairtally("8", reduced8, {});

    EXPECT_NE(runOk({"htsfile", all}).find("BGZF-compressed"), std::string::npos);
    std::string header;
    for (const std::string& l : splitLines(runOk({"samtools", "view", "-H", bam_})))
        if (l.rfind("@SQ\t", 0) == 0) {
            std::vector<std::string> f = split(l, '\t');
            header += "##contig=<ID=" + f[1].substr(3) + ",length=" + f[2].substr(3) + ",assembly=unknown>\n";
        }
    header = "##fileformat=VCFv4.2\n" + header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string text = runOk({"gzip", "-dc", all});
    EXPECT_EQ(text.substr(0, header.size()), header);
    EXPECT_EQ(runOk({"tabix", "-H", all}), header);

    const std::vector<std::string> want = oracle("all");
    ASSERT_GT(want.size(), 1000u);
    size_t across = 0;
    for (const std::string& l : want) across += (std::stoi(split(l, ';')[3]) & 0x10000) != 0;
    EXPECT_GT(across, 20u) << "too few pairs across contigs";
    EXPECT_EQ(dataLines(text), want);
    const std::vector<std::string> wantReduced = oracle("reduced");
    EXPECT_GT(wantReduced.size(), 0u);
    EXPECT_LT(wantReduced.size(), want.size());
    const std::string text1 = runOk({"gzip", "-dc", reduced1});
    EXPECT_EQ(dataLines(text1), wantReduced);
    EXPECT_EQ(text1, runOk({"gzip", "-dc", reduced8}));

    // Random regions, some empty, some over a contig's end.
    std::mt19937 rng(62);
    std::vector<std::pair<std::string, long>> contigs;
    for (const std::string& l : splitLines(runOk({"samtools", "view", "-H", bam_})))
        if (l.rfind("@SQ\t", 0) == 0) {
            std::vector<std::string> f = split(l, '\t');
            contigs.emplace_back(f[1].substr(3), std::stol(f[2].substr(3)));
        }
    for (int k = 0; k < 300; ++k) {
        const auto& [contig, length] = contigs[rng() % contigs.size()];
        long b = long(rng() % uint32_t(length)) + 1, e = b + long(rng() % 5000);
        const std::string region = contig + ":" + std::to_string(b) + "-" + std::to_string(e);
        SCOPED_TRACE(region);
        EXPECT_EQ(dataLines(runOk({"tabix", all, region})), inRegion(want, contig, b, e));
        if (k % 3 == 0) {
            EXPECT_EQ(dataLines(runOk({"tabix", reduced1, region})), inRegion(wantReduced, contig, b, e));
        }
    }
}

// The plain file gets a linear .idx and reads back by region through
// VCFCache; the mate lookup over each window's records finds, for every
// mate, exactly the recorded read's facts.
TEST_F(PairtallySimulated, PlainFileReadsBackThroughVCFCacheAndMateLookup) {
    ASSERT_NE(dir_, nullptr) << "the simulated input was not made";
    const std::string plain = dir_->file("fix.txt");
    pairtally("4", plain, {"--fixmate"});
    ASSERT_TRUE(std::ifstream(plain + ".idx").good());
    EXPECT_FALSE(std::ifstream(plain + ".tbi").good());
    const std::vector<std::string> want = oracle("fixmate");
    EXPECT_EQ(dataLines(readFile(plain)), want);

    VCFCache cache(plain.c_str());
    MateInfoByVcf mates;
    std::map<std::string, std::vector<std::string>> byContig;
    for (const std::string& l : want) byContig[split(l, '\t')[0]].push_back(l);
    size_t found = 0;
    for (const auto& [contig, list] : byContig) {
        cache.setContig(contig.c_str());
        for (Locus from = 0; from < 250000; from += 5000) {
            std::vector<const VCFCache::Event*> events;
            cache.advance(from, from + 5000);
            cache.query(from, from + 5000, events);
            std::vector<std::string> got;
            for (const VCFCache::Event* ev : events)
                got.push_back(withoutOrder(contig + "\t" + std::to_string(ev->start + 1) + "\t*\t*\t*\t*\t*\t" +
                                           ev->column(VCFCache::Event::INFO)));
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, inRegion(list, contig, long(from) + 1, long(from) + 5000));
            mates.load(events, nullptr);
            EXPECT_EQ(mates.size(), got.size());
            for (const std::string& l : got) {
                std::vector<std::string> cols = split(l, '\t'), info = split(cols[2], ';');
                Read mate;
                const std::string name = info[4];
                mate.name = name.c_str();
                mate.pos = std::stoi(cols[1]) - 1;
                const int flags = std::stoi(info[3]);
                // The mate is first of its pair when the recorded read is not.
                mate.flag = (flags & 0x40) ? 0x81 : 0x41;
                const MateRecord* m = mates.lookup(mate);
                ASSERT_NE(m, nullptr) << l;
                EXPECT_EQ(m->fivePrime, std::stoi(info[0]));
                EXPECT_EQ(m->end, std::stoi(info[1]));
                EXPECT_EQ(m->score, std::stoi(info[2]));
                EXPECT_EQ(m->flags, flags);
                EXPECT_GT(m->order, 0);
                mate.flag ^= 0xC0;
                EXPECT_EQ(mates.lookup(mate), nullptr) << l;
                ++found;
            }
        }
    }
    EXPECT_EQ(found, want.size());
}

}  // namespace

}  // namespace Pairtally_test
