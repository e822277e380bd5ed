// The RNA splitter through the executable: the STAR-aligned fixture of
// tests/data/rna checked record by record with pysam (spliceclip_check.py),
// by samtools index and by picard-tools ValidateSamFile; the same records
// for any thread count and shard size; the work histograms against hand
// counts; refusals and failures with their messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "algo/preprocess/Spliceclip.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"

namespace Spliceclip_test {

using namespace olvex::test;

namespace {

std::string rnaRef() { return dataPath("rna/ref.fa"); }
std::string rnaBam() { return dataPath("rna/rna.bam"); }
std::string checker() { return std::string(OLVEX_TEST_SRC) + "/algo/preprocess/spliceclip_check.py"; }

CommandResult runOlvex(std::vector<std::string> args) {
    args.insert(args.begin(), olvexBin());
    return run(args);
}

// The error types of a picard ValidateSamFile summary.
std::set<std::string> picardErrors(const std::string& bam) {
    CommandResult v =
        run(picardTools({"ValidateSamFile", "I=" + bam, "MODE=SUMMARY", "VERBOSITY=ERROR", "IGNORE_WARNINGS=true"}));
    std::set<std::string> types;
    for (const std::string& line : splitLines(v.out)) {
        if (line.rfind("ERROR:", 0) != 0) continue;
        types.insert(line.substr(6, line.find('\t') == std::string::npos ? std::string::npos : line.find('\t') - 6));
    }
    EXPECT_TRUE(v.status == 0 || !types.empty()) << v.out << v.err;
    return types;
}

// A tiny genome (one contig "c" of 1000 bases) and reads for hand counts.
const char kTinyRef[] = ">c\n";

std::string tinyReference(const TempDir& dir) {
    std::string bases;
    for (int i = 0; i < 1000; ++i) bases += "ACGTTGCA"[i % 8];
    std::string fa = kTinyRef;
    for (size_t i = 0; i < bases.size(); i += 60) fa += bases.substr(i, 60) + "\n";
    writeFile(dir.file("tiny.fa"), fa);
    runOk({"samtools", "faidx", dir.file("tiny.fa")});
    return dir.file("tiny.fa");
}

std::string tinyBam(const TempDir& dir, const std::string& records) {
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:1000\n@RG\tID:g\tSM:s\n" + records;
    writeFile(dir.file("tiny.sam"), sam);
    runOk({"samtools", "view", "-b", "-o", dir.file("tiny.bam"), dir.file("tiny.sam")});
    runOk({"samtools", "index", dir.file("tiny.bam")});
    return dir.file("tiny.bam");
}

std::string seqOf(int n) { return std::string(size_t(n), 'A'); }

}  // namespace

TEST(Spliceclip, RnaFixtureSplitsEveryReadOnce) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("picard-tools"));
    ASSERT_TRUE(requirePython("pysam"));
    TempDir dir;
    const std::string out = dir.file("out.bam");
    CommandResult r =
        runOlvex({"-t", "8", "-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", "--reassign_mapq", "255:60", out});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(r.err.find("max reads per step "), std::string::npos) << r.err;

    CommandResult check = run({python3(), checker(), rnaBam(), out, "255", "60"});
    EXPECT_EQ(0, check.status) << check.out << check.err;
    EXPECT_EQ(0u, check.out.rfind("ok ", 0)) << check.out;

    CommandResult index = run({"samtools", "index", out});
    EXPECT_EQ(0, index.status) << index.err;

    // Pieces share their read's name, mate fields and tags, so mate and tag
    // checks may complain where the input does not; nothing else may.
    std::set<std::string> before = picardErrors(rnaBam()), after = picardErrors(out);
    for (const std::string& type : after) {
        if (type.find("MATE") != std::string::npos || type.find("TAG") != std::string::npos) continue;
        EXPECT_TRUE(before.count(type)) << "new picard error " << type;
    }

    // Exactly the MAPQ 255 records became 60: counted by samtools.
    auto count = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"samtools", "view", "-c"};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::stol(runOk(argv));
    };
    EXPECT_EQ(0, count({"-q", "255", out}));
    EXPECT_GT(count({"-q", "255", rnaBam()}), 1000);
}

TEST(Spliceclip, SameRecordsForAnyThreadsAndShardSizes) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requirePython("pysam"));
    TempDir dir;
    struct Layout {
        const char* name;
        std::vector<std::string> options;
    } layouts[] = {
        {"t1", {"-t", "1"}},
        {"t8", {"-t", "8"}},
        {"t8_100kb", {"-t", "8", "--traverse_param", "100000"}},
        {"t3_1mb", {"-t", "3", "--traverse_param", "1000000"}},
    };
    std::string first;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string out = dir.file(std::string(layout.name) + ".bam");
        std::vector<std::string> args = layout.options;
        for (const std::string& a : {std::string("-r"), rnaRef(), std::string("-i"), rnaBam(), std::string("--algo"),
                                     std::string("Spliceclip"), out})
            args.push_back(a);
        CommandResult r = runOlvex(args);
        ASSERT_EQ(0, r.status) << r.err;
        std::string records = samtoolsView({out});
        if (first.empty()) {
            first = records;
            EXPECT_GT(splitLines(records).size(), 5000u);
        } else {
            EXPECT_TRUE(first == records) << "records differ from -t 1";
        }
        // With 100 kb shards, spliced reads cross chr1's shard boundaries:
        // each piece is still written once.
        if (std::string(layout.name) == "t8_100kb") {
            CommandResult check = run({python3(), checker(), rnaBam(), out, "-1", "-1"});
            EXPECT_EQ(0, check.status) << check.out << check.err;
        }
    }
}

// One window over a 1000-base contig: 9 pieces and 3 distinct junctions
// (one seen twice), a read whose overhang is clipped, a piece without aligned
// bases, and the histograms as written. The same with --ignore_overhang:
// both keys 0.
TEST(Spliceclip, WorkHistogramsAndOverhangs) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string ref = tinyReference(dir);
    // Reference bases: "ACGTTGCA" repeated; the intron [120, 420) starts with
    // "ACG" (position 120 = 15 * 8). The overhang read o ends 3 bases into it
    // with "GGG": two mismatches.
    const std::string bam = tinyBam(dir, "a\t0\tc\t101\t255\t20M300N20M\t*\t0\t0\t" + seqOf(40) +
                                             "\t*\tNH:i:1\tRG:Z:g\n"
                                             "b\t16\tc\t101\t3\t20M300N20M\t*\t0\t0\t" +
                                             seqOf(40) +
                                             "\t*\tRG:Z:g\n"
                                             "o\t0\tc\t104\t255\t20M\t*\t0\t0\t" +
                                             std::string("AACGTTGCAACGTTGCAGGG") +
                                             "\t*\tRG:Z:g\n"
                                             "c\t0\tc\t601\t255\t10M100N10M\t*\t0\t0\t" +
                                             seqOf(20) +
                                             "\t*\tRG:Z:g\n"
                                             "z\t0\tc\t801\t255\t10M100N5I\t*\t0\t0\t" +
                                             seqOf(15) + "\t*\tRG:Z:g\n");
    struct Case {
        std::vector<std::string> extra;
        std::string readsHist, splicesHist;
        std::string oCigar;
    } cases[] = {
        {{}, "0 0\n1 0\n2 0\n3 0\n4 0\n5 0\n6 0\n7 0\n8 0\n9 1\n", "0 0\n1 0\n2 0\n3 1\n", "17M3H"},
        {{"--ignore_overhang"}, "0 1\n", "0 1\n", "20M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "defaults" : c.extra[0]);
        const std::string out = dir.file("out.bam");
        std::vector<std::string> args = {"-t", "1", "-r", ref, "-i", bam, "--algo", "Spliceclip"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        for (const std::string& a : {std::string("--reads_hist"), dir.file("reads.txt"), std::string("--splices_hist"),
                                     dir.file("splices.txt"), out})
            args.push_back(a);
        CommandResult r = runOlvex(args);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.readsHist, readFile(dir.file("reads.txt")));
        EXPECT_EQ(c.splicesHist, readFile(dir.file("splices.txt")));
        const bool ignored = !c.extra.empty();
        EXPECT_NE(r.err.find(ignored ? "max reads per step 0\n" : "max reads per step 9\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(ignored ? "max splices per step 0\n" : "max splices per step 3\n"), std::string::npos)
            << r.err;

        std::vector<std::string> got;
        for (const std::string& line : splitLines(samtoolsView({out}))) {
            std::vector<std::string> f;
            size_t at = 0;
            for (int k = 0; k < 6; ++k) {
                size_t tab = line.find('\t', at);
                f.push_back(line.substr(at, tab - at));
                at = tab + 1;
            }
            got.push_back(f[0] + " " + f[1] + " " + f[3] + " " + f[4] + " " + f[5]);
        }
        const std::vector<std::string> want = {
            "a 0 101 255 20M320H", "b 16 101 3 20M320H",  "o 0 104 255 " + c.oCigar, "a 0 421 255 320H20M",
            "b 16 421 3 320H20M",  "c 0 601 255 10M110H", "c 0 711 255 110H10M",     "z 0 801 255 10M100H",
        };
        EXPECT_EQ(want, got);
        // z's second piece holds only an insertion: left out, and counted.
        EXPECT_NE(r.err.find("pieces without aligned bases: 1\n"), std::string::npos) << r.err;
    }
}

TEST(Spliceclip, BinWidthGrowsWithTheLargestKey) {
    struct Case {
        int largest;
        int width;
        size_t lines;
    } cases[] = {{0, 1, 1},    {9, 1, 10},    {29, 1, 30},   {30, 2, 16},   {57, 5, 12},
                 {109, 5, 22}, {130, 10, 14}, {250, 10, 26}, {1000, 50, 21}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.largest);
        EXPECT_EQ(c.width, histogramBinWidth(c.largest));
        std::map<int, int> hist = {{0, 3}};
        hist[c.largest] += 2;
        if (c.largest >= 4) hist[c.largest - 4] += 1;
        TempDir dir;
        FILE* fp = fopen(dir.file("h.txt").c_str(), "w");
        ASSERT_TRUE(fp);
        EXPECT_TRUE(writeHistogram(fp, hist));
        fclose(fp);
        std::vector<std::string> lines = splitLines(readFile(dir.file("h.txt")));
        ASSERT_EQ(c.lines, lines.size());
        long total = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            int start = 0, sum = 0;
            ASSERT_EQ(2, sscanf(lines[i].c_str(), "%d %d", &start, &sum)) << lines[i];
            EXPECT_EQ(int(i) * c.width, start);
            total += sum;
        }
        EXPECT_EQ(c.largest >= 4 ? 6 : 5, total);
        EXPECT_EQ(c.largest == 0 ? "0 5" : "0 3", lines[0].substr(0, 3));
    }
}

TEST(Spliceclip, RefusalsAndFailures) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string out = dir.file("out.bam");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", "--reassign_mapq", "255", out},
         "Spliceclip: invalid reassign_mapq value, \"from:to\" expected"},
        {{"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", "--reassign_mapq", "3:256", out},
         "Spliceclip: invalid mapq values, [0,255] expected"},
        {{"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", "--reassign_mapq", "-1:60", out},
         "Spliceclip: invalid mapq values, [0,255] expected"},
        // Each side is a whole decimal number, as every option's number.
        {{"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", "--reassign_mapq", "255:60x", out},
         "Spliceclip: invalid reassign_mapq value, \"from:to\" expected"},
        {{"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", "--reassign_mapq", " 255:60", out},
         "Spliceclip: invalid reassign_mapq value, \"from:to\" expected"},
        {{"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", "--reassign_mapq", "0xff:60", out},
         "Spliceclip: invalid reassign_mapq value, \"from:to\" expected"},
        {{"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", "--readbehind", "100", out},
         "Spliceclip: readbehind 100 is below readahead 300"},
        {{"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip"}, "Spliceclip: missing output file"},
        {{"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", out, out}, "Spliceclip: extra argument after output"},
        {{"-i", rnaBam(), "--algo", "Spliceclip", out}, "Spliceclip: Missing reference"},
        {{"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", "--reads_hist", "/dev/full", out},
         "Spliceclip: Failed to close file /dev/full: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CommandResult r = runOlvex(c.args);
        EXPECT_NE(0, r.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The names in `dir`, sorted.
std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A run that fails once a histogram is made takes it back with the reads:
// the splices histogram cannot be created (a link into a missing folder, so
// that only its opening fails, after the reads histogram was written), and
// on a file system filled up the reads histogram cannot be written. Each
// failure names the file and the system's reason, and the folders hold what
// they held before.
TEST(Spliceclip, FailedRunLeavesNoHistogram) {
    TempDir dir;
    const std::string out = dir.file("out.bam"), reads = dir.file("reads.txt"), splices = dir.file("splices.txt");
    ASSERT_EQ(symlink(dir.file("missing/splices.txt").c_str(), splices.c_str()), 0);
    CommandResult r = runOlvex({"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", "--reads_hist", reads,
                                "--splices_hist", splices, out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Spliceclip: cannot open file " + splices + ", No such file or directory"), std::string::npos)
        << r.err;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"splices.txt"});

    const std::string full = dir.file("full");
    SmallFileSystem small(full, 4096);
    if (!small.mounted()) GTEST_SKIP() << "no small file system: " << small.reason();
    // One byte takes the file system's only page: nothing more fits.
    writeFile(full + "/filler", "x");
    const std::string fullReads = full + "/reads.txt";
    r = runOlvex({"-r", rnaRef(), "-i", rnaBam(), "--algo", "Spliceclip", "--reads_hist", fullReads, out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Spliceclip: Failed to close file " + fullReads + ": No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(namesIn(full), std::set<std::string>{"filler"});
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"full", "splices.txt"}));
}

// A window whose reference cannot be read (fetch fails) stops the run
// instead of writing its reads unrepaired.
TEST(Spliceclip, UnreadableReferenceFailsTheWindow) {
    std::unique_ptr<BAMHandle> input(BAMHandle::open(rnaBam().c_str(), nullptr, true));
    std::vector<BAMHandle*> inputs = {input.get()};
    ReadCache cache(inputs, nullptr);
    FastaReference unopened;  // no index: every fetch fails
    AlgoContext ctx;
    ctx.mode = TRAVERSAL_MODE;
    ctx.cache = &cache;
    ctx.reference = &unopened;
    ctx.commandLine = "olvex --algo Spliceclip out.bam";
    std::vector<std::string> words = {"Spliceclip", "out.bam"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    Spliceclip algo(&ctx, int(argv.size()), argv.data());
    algo.output.clear();  // no writer: the step alone is under test
    AlgoContext threadCtx = ctx;
    threadCtx.shard.contig = "chr1";
    threadCtx.shard.start = 0;
    threadCtx.shard.end = 1000;
    std::unique_ptr<Algo::Engine> engine(algo.newEngine(&threadCtx, 0));
    engine->start();
    cache.setContig("chr1");
    cache.fill(0, 1300);
    EXPECT_EQ("Spliceclip: cannot read the reference of chr1:1-1600", failureOf([&] { engine->step(0, 1000); }));
}

}  // namespace Spliceclip_test
