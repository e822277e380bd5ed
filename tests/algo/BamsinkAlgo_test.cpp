// The read-copy algo driven in-process: its options and messages, the output
// format choice, the @PG command line, the statistics, and a hand-played
// traversal over a tiny BAM (tests/data/bamsink/tiny.sam) whose reads sit on
// window, shard and interval borders. What it writes is read back with
// samtools and compared with samtools' own selection of the input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/BamsinkAlgo.h"
#include "base/coop/thread_coop.h"
#include "readdata/IntervalList.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"

namespace BamsinkAlgo_test {

using namespace olvex::test;

namespace {

const char* const kChr1 = "chr1";
const char* const kChr2 = "chr2";
const char* const kNoCoor = "NO_COOR";

// The fixture as a sorted, indexed BAM, made once per process.
const std::string& tinyBam() {
    static TempDir dir;
    static std::string path = [] {
        std::string bam = dir.file("tiny.bam");
        runOk({"samtools", "sort", "--no-PG", "-o", bam, dataPath("bamsink/tiny.sam")});
        runOk({"samtools", "index", bam});
        return bam;
    }();
    return path;
}

std::string names(const std::string& sam) {
    std::string out;
    size_t at = 0;
    while (at < sam.size()) {
        size_t tab = sam.find('\t', at), nl = sam.find('\n', at);
        out += sam.substr(at, tab - at) + " ";
        at = nl == std::string::npos ? sam.size() : nl + 1;
    }
    return out;
}

// Header lines with the tags of each @PG line in name order after ID (the
// merged program lines are written that way), without the @HD line, which
// the output states for itself.
std::vector<std::string> headerLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.rfind("@HD", 0) == 0) continue;
        if (line.rfind("@PG\t", 0) == 0) {
            std::vector<std::string> tags;
            for (size_t t = 4; t <= line.size();) {
                size_t tab = line.find('\t', t);
                if (tab == std::string::npos) tab = line.size();
                tags.push_back(line.substr(t, tab - t));
                t = tab + 1;
            }
            std::sort(tags.begin() + 1, tags.end());
            line = "@PG";
            for (const auto& tag : tags) line += "\t" + tag;
        }
        lines.push_back(line);
    }
    return lines;
}

// A run-wide context over one input, as the executable builds it.
struct RunContext {
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;

    explicit RunContext(bool withInput = true,
                        const std::string& commandLine = "olvex -i in.bam --algo Bamsink out.bam",
                        const std::string& bam = tinyBam()) {
        ctx.mode = TRAVERSAL_MODE;
        ctx.commandLine = commandLine;
        if (!withInput) return;
        input.reset(BAMHandle::open(bam.c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        ctx.cache = cache.get();
    }
    ~RunContext() { cache.reset(); }
};

std::unique_ptr<BamsinkAlgo> makeBamsink(AlgoContext* ctx, std::vector<std::string> args) {
    args.insert(args.begin(), "Bamsink");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Algo* algo = algoRegistry().at("Bamsink")->create(ctx, int(args.size()), argv.data());
    auto* bamsink = dynamic_cast<BamsinkAlgo*>(algo);
    EXPECT_NE(bamsink, nullptr);
    return std::unique_ptr<BamsinkAlgo>(bamsink);
}

// Plays the traversal: the interval entries cut into shards of `shardSize`,
// each shard stepped in windows of `window` bases, then the pass over reads
// without coordinates (in batches of one read). Two engines with their own
// cache clones take the shards alternately, last shard first, so the merge
// really reorders; results are merged in shard order, then the algo closed.
void traverse(BamsinkAlgo& algo, AlgoContext& runCtx, const std::vector<Interval>& entries, uint32_t shardSize,
              uint32_t window, bool noCoor) {
    std::vector<Shard> shards;
    for (size_t k = 0; k < entries.size(); ++k)
        for (uint32_t s = entries[k].start; s < entries[k].end; s += shardSize) {
            Shard sh;
            sh.contig = entries[k].contig;
            sh.start = s;
            sh.end = std::min(entries[k].end, s + shardSize);
            sh.interval = int32_t(k);
            sh.seq = int32_t(shards.size());
            sh.item = &entries[k];
            shards.push_back(sh);
        }
    if (noCoor) {
        Shard sh;
        sh.contig = kNoCoor;
        sh.interval = int32_t(entries.size());
        sh.seq = int32_t(shards.size());
        shards.push_back(sh);
    }

    algo.open();
    std::unique_ptr<ReadCache> caches[2] = {std::unique_ptr<ReadCache>(runCtx.cache->clone(nullptr)),
                                            std::unique_ptr<ReadCache>(runCtx.cache->clone(nullptr))};
    AlgoContext threadCtx[2] = {runCtx, runCtx};
    Algo::Engine* engines[2];
    for (int t = 0; t < 2; ++t) {
        threadCtx[t].cache = caches[t].get();
        engines[t] = algo.newEngine(&threadCtx[t], 0);
    }
    std::vector<Algo::Result*> results(shards.size());
    for (size_t k = shards.size(); k-- > 0;) {
        int t = int(k % 2);
        ReadCache* cache = caches[t].get();
        threadCtx[t].shard = shards[k];
        if (shards[k].contig == kNoCoor) {
            threadCtx[t].contig = nullptr;
            engines[t]->start();
            while (cache->fillUnmapped(1) > 0) engines[t]->stepNoCoor();
        } else {
            threadCtx[t].contig = cache->setContig(shards[k].contig);
            engines[t]->start();
            for (uint32_t w = shards[k].start; w < shards[k].end; w += window) {
                uint32_t to = std::min(shards[k].end, w + window);
                cache->fill(w, to);
                engines[t]->step(w, to);
                EXPECT_EQ(engines[t]->needFrom, to);
            }
        }
        results[k] = engines[t]->stop();
        ASSERT_NE(results[k], nullptr);
    }
    for (size_t k = 0; k < shards.size(); ++k) algo.accumulate(&shards[k], results[k]);
    algo.releaseEngine(engines[0]);
    algo.releaseEngine(engines[1]);
    algo.close();
}

const std::vector<Interval> kWholeContigs = {{kChr1, 0, 10000}, {kChr2, 0, 5000}};

}  // namespace

TEST(BamsinkAlgo, OptionAndOutputErrors) {
    struct Case {
        std::vector<std::string> args;
        bool withInput;
        std::string message;
    } cases[] = {
        {{"--no_such", "out.bam"}, true, "Bamsink: unknown option"},
        {{}, true, "Bamsink: missing output file"},
        {{"--bam_compression", "1"}, true, "Bamsink: missing output file"},
        {{"out.bam", "more.bam"}, true, "Bamsink: extra argument after output"},
        {{"out.bam"}, false, "Error: Bamsink: Missing bam input"},
        {{"--read_flag_mask", "drop=NOSUCH", "out.bam"}, true, "read_flag_mask: Invalid value \"drop=NOSUCH\""},
    };
    for (const Case& c : cases) {
        RunContext run(c.withInput);
        std::string what = failureOf([&] { makeBamsink(&run.ctx, c.args); });
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }

    RunContext run;
    auto algo = makeBamsink(&run.ctx, {"-"});
    EXPECT_EQ(failureOf([&] { algo->open(); }), "Bamsink: Don't support using \"-\" as output file name");
    // Not sharded-only: --passthru runs are refused at open.
    run.ctx.mode = NON_TRAVERSAL_MODE;
    auto other = makeBamsink(&run.ctx, {"x.bam"});
    EXPECT_EQ(failureOf([&] { other->open(); }), "Error: Algo Bamsink does not support non-traversal mode");
}

TEST(BamsinkAlgo, HelpPrintsUsageAndOptions) {
    AlgoContext ctx;
    ctx.mode = HELP_MODE;
    testing::internal::CaptureStderr();
    auto algo = makeBamsink(&ctx, {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Usage for Bamsink:\n"
              "  olvex -i input.bam [olvex_options] \\\n"
              "         --algo Bamsink [algo_options] output.bam\n"
              "\n"
              "Options for Bamsink:\n"
              "      --bam_compression BAM compression: 0-9, 0-faster, 9-better (default: 6)\n"
              "      --output_format   Output file format: BAM or CRAM (default: BAM)\n"
              "      --cram_write_options\n"
              "                        CRAM output options\n"
              "      --read_flag_mask  Modify read flag mask\n");
    EXPECT_TRUE(algo->modeMask & modeBit(HELP_MODE));
}

TEST(BamsinkAlgo, OptionsReachTheirFields) {
    RunContext run;
    auto algo =
        makeBamsink(&run.ctx, {"--bam_compression", "1", "--cram_write_options", "version=3.0,compression_level=7",
                               "--read_flag_mask", "drop=DUP+SECONDARY", "--output_format", "Bam", "o.bam"});
    EXPECT_EQ(algo->output, "o.bam");
    EXPECT_EQ(algo->outputFormat, "Bam");
    EXPECT_EQ(algo->readFlagMask, 0x500);
    std::map<std::string, std::string> expected = {
        {"bam_compression", "1"}, {"version", "3.0"}, {"compression_level", "7"}};
    EXPECT_EQ(algo->writerOptions, expected);
    EXPECT_EQ(algo->modeMask, modeBit(TRAVERSAL_MODE) | modeBit(SHARDED_TRAVERSAL_MODE));
    EXPECT_FALSE(algo->skipNoCoor());
}

TEST(BamsinkAlgo, OutputFormatFromOptionOrName) {
    ASSERT_TRUE(requireProgram("samtools"));
    struct Case {
        std::string format, file, chosen, failure;  // failure: a part of the message, empty for none
    } cases[] = {
        // CRAM needs the run's reference, which this context lacks.
        {"CRAM", "x.bam", "cram", "CramWriter: cram output requires reference"},
        {"", "x.cram", "cram", "CramWriter: cram output requires reference"},
        {"", "x.CRAM", "bam", ""},
        {"bAm", "x.cram", "bam", ""},
        {"", "x.bam", "bam", ""},
        // A word off the list is refused as the options are read.
        {"sam", "x.bam", "", "Bamsink: Invalid output_format sam\nBamsink: --output_format takes bam or cram"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        RunContext run;
        std::vector<std::string> args;
        if (!c.format.empty()) args = {"--output_format", c.format};
        args.push_back(dir.file(c.file));
        std::unique_ptr<BamsinkAlgo> algo;
        std::string what = failureOf([&] {
            algo = makeBamsink(&run.ctx, args);
            algo->open();
        });
        EXPECT_EQ(algo ? algo->outputFormat : "", c.chosen) << c.format << " " << c.file;
        if (c.failure.empty()) {
            EXPECT_EQ(what, "(no failure)");
            algo->close();
            // A real BAM file, whatever the name says.
            runOk({"samtools", "quickcheck", dir.file(c.file)});
        } else {
            EXPECT_NE(what.find(c.failure), std::string::npos) << what;
            struct stat st;
            EXPECT_NE(stat(dir.file(c.file).c_str(), &st), 0) << "refused output was created";
        }
    }
}

TEST(BamsinkAlgo, ProgramLineCommandLine) {
    struct Case {
        std::string commandLine;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"olvex -t 2 -i in.bam --algo Bamsink out.bam",
         {"out.bam"},
         "olvex -t 2 -i in.bam --algo Bamsink out.bam --algo Bamsink out.bam"},
        {"olvex -i in.bam --shard 1:1-100 --shard 2:1-100 -t 2 --algo Bamsink --bam_compression 1 p.bam",
         {"--bam_compression", "1", "p.bam"},
         "olvex -i in.bam -t 2 --algo Bamsink --bam_compression 1 p.bam --algo Bamsink --bam_compression 1 "
         "ZELKORIN_SHARDED_BAM_OUTPUT"},
        {"olvex -i in.bam --shard NO_COOR --algo Bamsink q.bam",
         {"q.bam"},
         "olvex -i in.bam --algo Bamsink q.bam --algo Bamsink ZELKORIN_SHARDED_BAM_OUTPUT"},
        // The run's line arrives without credentials; the segment's words
        // are cleaned here.
        {"olvex -i https://***@h/in.bam --algo Bamsink --cram_write_options "
         "prefix=s3://b/r.fa?X-Amz-Signature=***&v=1 r.bam",
         {"--cram_write_options", "prefix=s3://b/r.fa?X-Amz-Signature=abc&v=1", "r.bam"},
         "olvex -i https://***@h/in.bam --algo Bamsink --cram_write_options "
         "prefix=s3://b/r.fa?X-Amz-Signature=***&v=1 r.bam --algo Bamsink --cram_write_options "
         "prefix=s3://b/r.fa?X-Amz-Signature=***&v=1 r.bam"},
    };
    for (const Case& c : cases) {
        RunContext run(true, c.commandLine);
        auto algo = makeBamsink(&run.ctx, c.args);
        EXPECT_EQ(algo->pgCommandLine, c.expected);
    }
}

TEST(BamsinkAlgo, HeaderIsInputHeaderPlusProgramLine) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    // The fixture as it is, with its bwa @PG line, and without any @PG line
    // (no program chain to extend: the header gains no @PG line either).
    std::string bare = dir.file("bare.bam");
    std::string sam = readFile(dataPath("bamsink/tiny.sam"));
    size_t pgAt = sam.find("@PG\t");
    writeFile(dir.file("bare.sam"), sam.substr(0, pgAt) + sam.substr(sam.find('\n', pgAt) + 1));
    runOk({"samtools", "sort", "--no-PG", "-o", bare, dir.file("bare.sam")});
    runOk({"samtools", "index", bare});

    for (const std::string& input : {tinyBam(), bare}) {
        std::string out = dir.file("out.bam");
        RunContext run(true, "olvex -i in.bam --algo Bamsink " + out, input);
        auto algo = makeBamsink(&run.ctx, {out});
        traverse(*algo, run.ctx, kWholeContigs, 4000, 1000, true);

        std::vector<std::string> theirs = headerLines(runOk({"samtools", "view", "--no-PG", "-H", input}));
        std::vector<std::string> ours = headerLines(runOk({"samtools", "view", "--no-PG", "-H", out}));
        if (input == bare) {
            EXPECT_EQ(ours, theirs);
            continue;
        }
        ASSERT_EQ(ours.size(), theirs.size() + 1) << input;
        std::string version = ours.back().substr(ours.back().find("\tVN:"));
        version = version.substr(0, version.find('\t', 1));
        theirs.push_back("@PG\tID:zelkorin-Bamsink\tCL:" + algo->pgCommandLine + "\tPN:zelkorin-Bamsink\tPP:bwa" +
                         version);
        EXPECT_EQ(ours, theirs) << input;
    }
}

TEST(BamsinkAlgo, EveryReadOnceAcrossWindowsAndShards) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string expected = withoutPgTags(samtoolsView({tinyBam()}));
    struct Case {
        uint32_t shardSize, window;
        bool pool;
    } cases[] = {{10000, 10000, false}, {2000, 1000, false}, {1000, 50, true}, {331, 29, false}};
    for (const Case& c : cases) {
        TempDir dir, tmp;
        std::string out = dir.file("out.bam");
        RunContext run;
        thread_coop coop;
        if (c.pool) {
            // Parts go to a private temporary directory and compress on a pool.
            run.ctx.tempDir = tmp.path();
            for (int i = 0; i < 2; ++i) coop.startWorker([] {});
            run.ctx.coop = &coop;
        }
        auto algo = makeBamsink(&run.ctx, {out});
        traverse(*algo, run.ctx, kWholeContigs, c.shardSize, c.window, true);
        if (c.pool) coop.stopWorkers();
        SCOPED_TRACE("shards " + std::to_string(c.shardSize) + " windows " + std::to_string(c.window));
        EXPECT_EQ(samtoolsView({out}), expected);
        runOk({"samtools", "quickcheck", out});
        // Every part was joined and removed.
        EXPECT_EQ(runOk({"ls", "-A", dir.path()}), "out.bam\nout.bam.bai\n");
        EXPECT_EQ(runOk({"ls", "-A", tmp.path()}), "");
        // Our index answers a region query like samtools' own.
        std::string theirs = dir.file("theirs.bam");
        writeFile(theirs, readFile(out));
        runOk({"samtools", "index", theirs});
        for (const char* region : {"chr1:1000-1000", "chr1:2000-4100", "chr2", "chr1:8001"})
            EXPECT_EQ(samtoolsView({"-X", out, out + ".bai", region}), samtoolsView({theirs, region})) << region;
    }
}

TEST(BamsinkAlgo, IntervalsCopyOverlappingReadsOnce) {
    ASSERT_TRUE(requireProgram("samtools"));
    // Reads starting before an interval: f_before_iv1 (no earlier interval on
    // chr1: copied), g_span_iv1_iv2 (copied by the first interval, not again
    // by the second), h_in_gap (after the first interval's end: copied by
    // the second), j_chr2_before (the earlier entry is another contig's).
    const std::vector<Interval> entries = {{kChr1, 3000, 4000}, {kChr1, 5000, 6000}, {kChr2, 1000, 2000}};
    TempDir dir;
    std::string bed = dir.file("x.bed");
    writeFile(bed, "chr1\t3000\t4000\nchr1\t5000\t6000\nchr2\t1000\t2000\n");
    std::string theirs = withoutPgTags(samtoolsView({"-M", "-L", bed, tinyBam()}));
    ASSERT_EQ(names(theirs), "f_before_iv1 g_span_iv1_iv2 h_in_gap j_chr2_before k_chr2 ");
    for (uint32_t shardSize : {1000u, 300u}) {
        std::string out = dir.file("out" + std::to_string(shardSize) + ".bam");
        RunContext run;
        auto algo = makeBamsink(&run.ctx, {out});
        traverse(*algo, run.ctx, entries, shardSize, 100, false);
        EXPECT_EQ(samtoolsView({out}), theirs) << shardSize;
    }
}

TEST(BamsinkAlgo, ReadFlagMaskDropsLikeSamtoolsFilter) {
    ASSERT_TRUE(requireProgram("samtools"));
    struct Case {
        std::string mask, samtoolsFlags;
    } cases[] = {{"drop=DUP", "0x400"}, {"drop=UNMAP+REVERSE", "0x14"}};
    for (const Case& c : cases) {
        TempDir dir;
        std::string out = dir.file("out.bam");
        RunContext run;
        auto algo = makeBamsink(&run.ctx, {"--read_flag_mask", c.mask, out});
        traverse(*algo, run.ctx, kWholeContigs, 2000, 500, true);
        EXPECT_EQ(samtoolsView({out}), withoutPgTags(samtoolsView({"-F", c.samtoolsFlags, tinyBam()}))) << c.mask;
    }
}

TEST(BamsinkAlgo, WithoutOutputWritesNothing) {
    // A derived algo may run without an output: engines have no writer,
    // results are empty and merging them does nothing.
    RunContext run;
    BamsinkAlgo algo(&run.ctx, "Derived");
    traverse(algo, run.ctx, kWholeContigs, 5000, 1000, true);
    EXPECT_EQ(algo.writer, nullptr);
    EXPECT_EQ(algo.headerRec, nullptr);
}

TEST(BamsinkAlgo, ReportOutputFileSize) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::string out = dir.file("out.bam");
    RunContext run;
    auto algo = makeBamsink(&run.ctx, {out});
    traverse(*algo, run.ctx, kWholeContigs, 5000, 1000, true);
    std::map<std::string, std::vector<std::string>> stats;
    algo->report(stats);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(stats["output file size"], std::vector<std::string>{std::to_string(st.st_size)});

    BamsinkAlgo none(&run.ctx, "Derived");
    std::map<std::string, std::vector<std::string>> empty;
    none.report(empty);
    ASSERT_EQ(empty.count("output file size"), 1u);
    EXPECT_TRUE(empty["output file size"].empty());
}

TEST(BamsinkAlgo, PartBesideOutputDoesNotFollowPlantedLink) {
    ASSERT_TRUE(requireProgram("samtools"));
    // Without a temporary directory the part of shard 0 lies beside the
    // output; a link planted at out.bam_0, a name such a part could take, is
    // neither followed nor taken away.
    TempDir dir;
    std::string out = dir.file("out.bam");
    std::string victim = dir.file("victim.txt");
    writeFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), (out + "_0").c_str()), 0);
    RunContext run;
    auto algo = makeBamsink(&run.ctx, {out});
    traverse(*algo, run.ctx, kWholeContigs, 20000, 1000, true);
    EXPECT_EQ(readFile(victim), "keep");
    struct stat st;
    ASSERT_EQ(lstat((out + "_0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(samtoolsView({out}), withoutPgTags(samtoolsView({tinyBam()})));
}

}  // namespace BamsinkAlgo_test
