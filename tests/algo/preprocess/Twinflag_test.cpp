// The second duplicate-marking pass: construction and its refusals, the
// libraries of the input header, the duplication metrics (library sizes
// against scipy's brentq), the partial files and their merge through the
// executable, the duplicate-name outputs read back by bgzip and mdb_dump, and
// marking by name held against samtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/preprocess/Twinflag.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"

namespace Twinflag_test {

using namespace olvex::test;

namespace {

// Two libraries over four read groups (b has no LB), and reads on one contig.
const char kLibrarySam[] =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:1000\n"
    "@RG\tID:a\tSM:s\tLB:L1\n"
    "@RG\tID:b\tSM:s\n"
    "@RG\tID:c\tSM:s\tLB:L1\n"
    "@RG\tID:d\tSM:s\tLB:L2 wide\n"
    "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:a\n";

// Builds `name`.bam (indexed) from SAM text in `dir`; its path.
std::string makeBam(const TempDir& dir, const std::string& name, const std::string& sam) {
    const std::string samPath = dir.file(name + ".sam"), bam = dir.file(name + ".bam");
    writeFile(samPath, sam);
    runOk({"samtools", "view", "--no-PG", "-b", "-o", bam, samPath});
    runOk({"samtools", "index", bam});
    return bam;
}

// An empty score file as the first pass writes one: BGZF with a .tbi.
std::string makeScoreFile(const TempDir& dir) {
    const std::string plain = dir.file("score.txt"), gz = plain + ".gz";
    writeFile(plain,
              "##fileformat=VCFv4.1\n##contig=<ID=chr1,length=1000>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t5\t*\t*\t*\t*\t*\t4;14;60;99;1;m1\n");
    runOk({"bgzip", "-f", plain});
    runOk({"tabix", "-f", "-p", "vcf", gz});
    return gz;
}

// A run context over one BAM (or none: a non-traversal run).
struct RunContext {
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;

    explicit RunContext(const std::string& bam) {
        ctx.commandLine = "olvex -i in.bam";
        if (bam.empty()) {
            ctx.mode = NON_TRAVERSAL_MODE;
            return;
        }
        ctx.mode = TRAVERSAL_MODE;
        input.reset(BAMHandle::open(bam.c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        ctx.cache = cache.get();
    }
    ~RunContext() { cache.reset(); }
};

std::unique_ptr<Twinflag> makeTwinflag(AlgoContext* ctx, std::vector<std::string> args) {
    args.insert(args.begin(), "Twinflag");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Algo* algo = algoRegistry().at("Twinflag")->create(ctx, int(args.size()), argv.data());
    auto* t = dynamic_cast<Twinflag*>(algo);
    EXPECT_NE(t, nullptr);
    return std::unique_ptr<Twinflag>(t);
}

// Options, the function they select and every refusal of construction, with
// its exact text. Construction creates no output.
TEST(Twinflag, ConstructionSettingsAndRefusals) {
    TempDir dir;
    const std::string bam = makeBam(dir, "in", kLibrarySam);
    const std::string score = makeScoreFile(dir);
    const std::string names = dir.file("names.txt");
    writeFile(names, "r1\n");
    const std::string out = dir.file("out.bam"), metrics = dir.file("m.txt");
    const std::string none = dir.file("none.txt"), partial = dir.file("p1.txt"), broken = dir.file("broken.txt");
    writeFile(partial, "#ZelkorinCommandLine: x\n#LIBRARY L1\n0 paired 4\n#END 1\n");
    writeFile(broken, "#LIBRARY L1\n0 paired\n#END 1\n");
    struct Case {
        bool withInput;
        std::vector<std::string> args;
        int32_t function, fixmate;
        uint32_t mask;
        int32_t readahead, readbehind, pixDist;
        std::string error;  // empty: constructed
    } cases[] = {
        {true, {"--score_info", score, out}, 0, 0, 0x904, 600, 1200, -1, ""},
        {true, {"--score_info", score, "--metrics", metrics, out}, 0, 0, 0x904, 600, 1200, 100, ""},
        {true, {"--score_info", score, "--fixmate", "--readahead", "100", out}, 0, 1, 0x900, 100, 200, -1, ""},
        {true, {"--fun", "fixmate", "--score_info", score, "--readbehind", "-3", out}, 1, 2, 0x900, 600, 1200, -1, ""},
        {true, {"--fun", "twinflag", "--dup_read_name", names, out}, 2, 0, 0x904, 0, 0, 100, ""},
        {true, {"--fun", "fixmate", "--dup_read_name", names, out}, 2, 2, 0x900, 0, 0, 100, ""},
        {true,
         {"--score_info", score, "--readahead", "700", "--readbehind", "500", out},
         0,
         0,
         0,
         0,
         0,
         0,
         "Twinflag: readbehind 500 is below readahead 700"},
        {true,
         {"--fun", "Twinflag", out},
         0,
         0,
         0,
         0,
         0,
         0,
         "Twinflag: unknown function Twinflag\nTwinflag: --fun takes twinflag or fixmate"},
        {true, {}, 0, 0, 0, 0, 0, 0, "Twinflag: missing output file"},
        {true, {"--score_info", score, out, metrics}, 0, 0, 0, 0, 0, 0, "Twinflag: extra argument after output"},
        {true,
         {"--score_info", score, "--dup_read_name", names, out},
         0,
         0,
         0,
         0,
         0,
         0,
         "Twinflag: --score_info and --dup_read_name are exclusive\n"},
        {true,
         {"--dup_read_name", names, "--dup_read_name", none, out},
         0,
         0,
         0,
         0,
         0,
         0,
         "Error: Failed to open Twinflag: --dup_read_name " + none + ": No such file or directory\n"},
        {true,
         {"--dup_read_name", none + ".db", out},
         0,
         0,
         0,
         0,
         0,
         0,
         "Error: Failed to open Twinflag: --dup_read_name " + none + ".db: No such file or directory\n"},
        {true, {out}, 0, 0, 0, 0, 0, 0, "Twinflag: missing score_info file"},
        // The reader's line, then the option and the system's reason.
        {true,
         {"--score_info", none, out},
         0,
         0,
         0,
         0,
         0,
         0,
         "Error: Failed to open vcf file " + none + ": No such file or directory\nTwinflag: --score_info " + none +
             ": No such file or directory"},
        {true,
         {"--merge", metrics, partial},
         0,
         0,
         0,
         0,
         0,
         0,
         "Twinflag: --merge must not have input reference or bam files"},
        {false, {"--merge", metrics}, 0, 0, 0, 0, 0, 0, "Twinflag: no partial files for merge"},
        {false,
         {"--merge", metrics, partial, none},
         0,
         0,
         0,
         0,
         0,
         0,
         "Twinflag: cannot open file " + none + ", No such file or directory"},
        {false,
         {"--merge", metrics, partial, broken},
         0,
         0,
         0,
         0,
         0,
         0,
         "Twinflag: --merge: partial file " + broken + ", line 2: not a counter line: 0 paired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args.front() + " ..." + c.args.back());
        RunContext run(c.withInput ? bam : "");
        testing::internal::CaptureStderr();
        std::string failure;
        std::unique_ptr<Twinflag> t;
        failure = failureOf([&] { t = makeTwinflag(&run.ctx, c.args); });
        testing::internal::GetCapturedStderr();
        if (!c.error.empty()) {
            EXPECT_EQ(failure, c.error);
            continue;
        }
        ASSERT_EQ(failure, "(no failure)");
        EXPECT_EQ(t->function, c.function);
        EXPECT_EQ(t->fixmate, c.fixmate);
        EXPECT_EQ(t->skipMask, c.mask);
        EXPECT_EQ(t->param.readahead, c.readahead);
        EXPECT_EQ(t->param.readbehind, c.readbehind);
        EXPECT_EQ(t->optical_dup_pix_dist, c.pixDist);
        EXPECT_EQ(t->output, out);
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(metrics));

    // With a reference but no reads.
    AlgoContext refOnly;
    refOnly.mode = TRAVERSAL_MODE;
    EXPECT_EQ(failureOf([&] {
                  makeTwinflag(&refOnly, {"--score_info", score, out});
              }),
              "Error: Twinflag: Missing bam input");

    // The name output replaces the read output and is created only by open.
    RunContext run(bam);
    auto t = makeTwinflag(&run.ctx, {"--score_info", score, "--output_dup_read_name", dir.file("dups.txt")});
    EXPECT_EQ(t->output, "");
    EXPECT_EQ(t->dupNameOutput, dir.file("dups.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("dups.txt")));
}

// Libraries follow the LB values in header order; groups without LB share
// the unnamed library.
TEST(Twinflag, LibrariesComeFromReadGroups) {
    TempDir dir;
    const std::string score = makeScoreFile(dir);
    struct Case {
        std::string sam;
        std::vector<std::string> names;
        std::vector<int32_t> table;
    } cases[] = {
        {kLibrarySam, {"L1", "", "L2 wide"}, {0, 1, 0, 2}},
        {"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:x\tSM:s\n@RG\tID:y\tSM:t\n", {""}, {0, 0}},
        {"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:x\tSM:s\tLB:B\n@RG\tID:y\tSM:t\tLB:A\n",
         {"B", "A"},
         {0, 1}},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(k);
        RunContext run(makeBam(dir, "lib" + std::to_string(k++), c.sam));
        auto t = makeTwinflag(&run.ctx, {"--score_info", score, dir.file("out.bam")});
        EXPECT_EQ(t->libraryNames, c.names);
        EXPECT_EQ(t->readGroupLibrary, c.table);
        EXPECT_EQ(t->counters.size(), c.names.size());
        EXPECT_EQ(t->histograms.size(), c.names.size());
    }
}

// Counters of one library: paired, duped_paired, optical_dup, unpaired,
// duped_unpaired, reads, duped.
struct Counts {
    uint64_t paired, dupedPaired, optical, unpaired, dupedUnpaired, reads, duped;
    Twinflag::Counters map() const {
        Twinflag::Counters c;
        auto put = [&](const char* key, uint64_t v) {
            if (v) c[key] = v;
        };
        put("paired", paired);
        put("duped_paired", dupedPaired);
        put("optical_dup", optical);
        put("unpaired", unpaired);
        put("duped_unpaired", dupedUnpaired);
        put("reads", reads);
        put("duped", duped);
        put("secondary_supplementary", 3);
        put("unmapped", 2);
        return c;
    }
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// The final table of hand-filled counters: every column, the library size
// against an independent root solver, the histogram of a single library.
TEST(Twinflag, FinalMetricsTable) {
    ASSERT_TRUE(requirePython("scipy"));
    TempDir dir;
    struct Case {
        Counts counts;
        std::string pairsExamined, pairDuplicates, percent;
        std::string estimate;  // "oracle": scipy's root
    } cases[] = {
        {{2000, 400, 10, 0, 0, 2000, 400}, "1000", "200", "0.200000", "2237"},
        {{2000, 400, 10, 100, 30, 2100, 430}, "1000", "200", "0.204762", "oracle"},
        {{200000, 150000, 500, 0, 0, 200000, 150000}, "100000", "75000", "0.750000", "oracle"},
        {{7, 2, 0, 0, 0, 7, 2}, "3", "1", "0.285714", "oracle"},
        {{0, 0, 0, 50, 5, 50, 5}, "0", "0", "0.100000", "0"},
        // No pair a duplicate, none optical: nothing to estimate.
        {{40, 0, 0, 0, 0, 40, 0}, "20", "0", "0.000000", "0"},
        // Every pair a duplicate (or more): no distinct pair, estimate 0.
        {{40, 40, 0, 0, 0, 40, 40}, "20", "20", "1.000000", "0"},
        {{40, 60, 0, 0, 0, 40, 60}, "20", "30", "1.500000", "0"},
        // Reads but neither paired nor unpaired ones: 0, not nan.
        {{0, 0, 0, 0, 0, 5, 0}, "0", "0", "0.000000", "0"},
        {{0, 0, 0, 0, 0, 0, 0}, "0", "0", "0.000000", "0"},
        // c this close to 1 leaves doubles no bracketing interval.
        {{2000000000, 2, 0, 0, 0, 2000000000, 2}, "1000000000", "1", "0.000000", "-1"},
    };
    std::vector<std::string> oracleArgs;
    for (const Case& c : cases) {
        if (c.estimate != "oracle") continue;
        int64_t examined = int64_t(c.counts.paired / 2);
        oracleArgs.push_back(std::to_string(examined - int64_t(c.counts.optical)) + "," +
                             std::to_string(examined - int64_t(c.counts.dupedPaired / 2)) + "," +
                             std::to_string(examined));
    }
    oracleArgs.insert(oracleArgs.begin(),
                      {python3(), std::string(OLVEX_TEST_SRC) + "/algo/preprocess/library_size_oracle.py"});
    std::vector<std::string> oracle = splitLines(runOk(oracleArgs));
    ASSERT_EQ(oracle.size(), oracleArgs.size() - 2);

    size_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.counts.paired) + " paired, " + std::to_string(c.counts.dupedPaired) + " duped");
        std::vector<std::string> histogram;
        std::string estimate = c.estimate;
        if (estimate == "oracle") {
            std::istringstream in(oracle[next++]);
            in >> estimate;
            for (std::string v; in >> v;) histogram.push_back(v);
        }
        const std::string path = dir.file("m.txt");
        testing::internal::CaptureStderr();
        Twinflag::writeMetrics({c.counts.map()}, {"L1"}, path, TRAVERSAL_MODE, "olvex --algo Twinflag m.txt");
        std::string err = testing::internal::GetCapturedStderr();
        std::vector<std::string> lines = splitLines(readFile(path));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "#ZelkorinCommandLine: olvex --algo Twinflag m.txt");
        EXPECT_EQ(lines[1].size() + 1, 216u);
        EXPECT_EQ(lines[1],
                  "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                  "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
                  "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE");
        std::vector<std::string> row = {"L1",
                                        std::to_string(c.counts.unpaired),
                                        c.pairsExamined,
                                        "3",
                                        "2",
                                        std::to_string(c.counts.dupedUnpaired),
                                        c.pairDuplicates,
                                        std::to_string(c.counts.optical),
                                        c.percent,
                                        estimate};
        EXPECT_EQ(fields(lines[2]), row);
        EXPECT_EQ(err.empty(), estimate != "-1") << err;
        if (std::stoll(estimate) <= 0) {
            EXPECT_EQ(lines.size(), 3u);
            continue;
        }
        ASSERT_EQ(lines.size(), 3u + 3u + 100u);
        EXPECT_EQ(lines[3], "");
        EXPECT_EQ(lines[4], "#HISTOGRAM");
        EXPECT_EQ(lines[5], "BIN\tVALUE");
        for (int bin = 1; bin <= 100; ++bin) {
            std::vector<std::string> f = fields(lines[5 + bin]);
            ASSERT_EQ(f.size(), 2u);
            EXPECT_EQ(f[0], std::to_string(bin) + ".0");
            if (!histogram.empty()) {
                EXPECT_EQ(f[1], histogram[bin - 1]) << "bin " << bin;
            }
        }
    }

    // Two libraries: two rows, no histogram; an unnamed one is "Unknown Library".
    const std::string path = dir.file("two.txt");
    Twinflag::writeMetrics({cases[0].counts.map(), cases[1].counts.map()}, {"", "L2"}, path, TRAVERSAL_MODE, "x");
    std::vector<std::string> lines = splitLines(readFile(path));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(fields(lines[2])[0], "Unknown Library");
    EXPECT_EQ(fields(lines[2])[9], "2237");
    EXPECT_EQ(fields(lines[3])[0], "L2");
}

// A table that cannot be written in full fails with the close message.
TEST(Twinflag, MetricsWriteFailures) {
    Twinflag::Counters c = {{"paired", 4}};
    EXPECT_EQ(failureOf([&] { Twinflag::writeMetrics({c}, {"L"}, "/dev/full", TRAVERSAL_MODE, "x"); }),
              "Error: Twinflag: Failed to close file /dev/full: No space left on device\n");
    TempDir dir;
    const std::string path = dir.file("no/m.txt");
    EXPECT_EQ(failureOf([&] { Twinflag::writeMetrics({c}, {"L"}, path, TRAVERSAL_MODE, "x"); }),
              "Error: Failed to open file " + path + " for write, No such file or directory\n");
}

// Shard results added up in shard order: counters by library, histograms bin
// by bin, duplicate names grouped by shard into the name output, read back
// by independent readers; the standard-error report and the metrics file of
// the sums.
TEST(Twinflag, AccumulateAndCloseWithNameOutputs) {
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("mdb_dump"));
    TempDir dir;
    const std::string bam = makeBam(dir, "in", kLibrarySam);
    const std::string score = makeScoreFile(dir);

    auto shardResult = [](std::vector<Twinflag::Counters> counters, std::vector<std::vector<int>> bins,
                          std::set<std::string> names) {
        auto r = std::make_unique<Twinflag::Result>();
        r->counters = std::move(counters);
        for (auto& b : bins) {
            Histogram h;
            h.counts = b;
            h.maxSeen = double(b.size());
            r->histograms.push_back(h);
        }
        r->duplicateNames = std::move(names);
        return r;
    };
    struct Case {
        std::string nameFile;
        std::vector<std::string> reader;  // the name output read back; {} for the text itself
    } cases[] = {
        {"dups.txt", {}},
        {"dups.gz", {"bgzip", "-dc"}},
        {"dups.db", {"mdb_dump", "-n", "-p"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nameFile);
        RunContext run(bam);
        const std::string names = dir.file(c.nameFile), metrics = dir.file(c.nameFile + ".metrics");
        auto t = makeTwinflag(&run.ctx, {"--score_info", score, "--metrics", metrics, "--optical_dup_histogram",
                                         "--output_dup_read_name", names});
        t->open();
        Shard shard;
        t->accumulate(
            &shard, shardResult({{{"paired", 1000}, {"duped_paired", 200}, {"optical_dup", 4}}, {{"unpaired", 3}}, {}},
                                {{2, 1}, {}, {}}, {"r9", "r10"})
                        .release());
        t->accumulate(&shard, shardResult({{{"paired", 1000}, {"duped_paired", 200}, {"optical_dup", 6}},
                                           {{"unpaired", 4}, {"duped_unpaired", 1}},
                                           {{"unmapped", 2}}},
                                          {{1, 0, 1}, {}, {}}, {"r10", "r2"})
                                  .release());
        testing::internal::CaptureStderr();
        t->close();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err,
                  "library L1:\nduped_paired 400\noptical_dup 10\npaired 2000\n"
                  "optical dup clusters 5, maxdup 3, total optical dup pairs 10\n"
                  "optical duplicates histogram:\n1.000000 3\n2.000000 1\n3.000000 1\n"
                  "library :\nduped_unpaired 1\nunpaired 7\n"
                  "optical dup clusters 0, maxdup 0, total optical dup pairs 0\noptical duplicates histogram:\n"
                  "library L2 wide:\nunmapped 2\n"
                  "optical dup clusters 0, maxdup 0, total optical dup pairs 0\noptical duplicates histogram:\n");

        if (c.reader.empty()) {
            // Grouped by shard, sorted within one, once per shard.
            EXPECT_EQ(readFile(names), "r10\nr9\nr10\nr2\n");
        } else {
            std::vector<std::string> argv = c.reader;
            argv.push_back(names);
            std::string listing = runOk(argv);
            if (c.reader[0] == "bgzip") {
                EXPECT_EQ(listing, "r10\nr9\nr10\nr2\n");
            } else {
                // mdb_dump -p: each key, then its empty value, on lines of their own.
                size_t keyLines = 0;
                for (const std::string& line : splitLines(listing)) keyLines += line.size() > 1 && line[0] == ' ';
                EXPECT_EQ(keyLines, 3u) << listing;
                for (const char* n : {" r10\n", " r2\n", " r9\n"})
                    EXPECT_NE(listing.find(n), std::string::npos) << listing;
            }
        }

        std::vector<std::string> lines = splitLines(readFile(metrics));
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0].rfind("#ZelkorinCommandLine: olvex -i in.bam --algo Twinflag --score_info ", 0), 0u);
        EXPECT_EQ(fields(lines[2]),
                  (std::vector<std::string>{"L1", "0", "1000", "0", "0", "0", "200", "10", "0.000000", "2237"}));
        EXPECT_EQ(fields(lines[3])[0], "Unknown Library");
        EXPECT_EQ(fields(lines[3])[1], "7");
        EXPECT_EQ(fields(lines[4])[0], "L2 wide");
        EXPECT_EQ(fields(lines[4])[4], "2");
    }

    // Names that cannot all be written fail the close.
    RunContext run(bam);
    auto t = makeTwinflag(&run.ctx, {"--score_info", score, "--output_dup_read_name", "/dev/full"});
    t->open();
    Shard shard;
    t->accumulate(&shard, shardResult({{}, {}, {}}, {}, {"r1"}).release());
    testing::internal::CaptureStderr();
    EXPECT_EQ(failureOf([&] { t->close(); }), "Twinflag: Failed to write to file /dev/full, No space left on device");
    testing::internal::GetCapturedStderr();
}

// A score file whose record holds no number where a count belongs fails
// the run naming the file, the record and the field; nothing is left.
TEST(Twinflag, DamagedScoreRecordFailsTheRun) {
    TempDir dir;
    const std::string bam = makeBam(dir, "in", kLibrarySam);
    const std::string good = makeScoreFile(dir);
    const std::string plain = dir.file("bad.txt"), bad = plain + ".gz";
    writeFile(plain,
              "##fileformat=VCFv4.1\n##contig=<ID=chr1,length=1000>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t12\t*\t*\t*\t*\t*\t4;1x;60;99;1;m2\n");
    runOk({"bgzip", "-f", plain});
    runOk({"tabix", "-f", "-p", "vcf", bad});
    const std::string out = dir.file("out.bam");
    CommandResult r =
        run({olvexBin(), "-i", bam, "--algo", "Twinflag", "--score_info", good, "--score_info", bad, out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Twinflag: score info fie is in incorrect format or corrupted: record at chr1:12: end \"1x\" "
                         "is not a count (a whole number from 0 up) (score info file " +
                         bad + ")"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

// What the merge reads of partial files: counters joined by library name
// in the first file's library order, a name being the whole rest of its
// "#LIBRARY" line, words of any length. Every line must be a library,
// counter or end line, and the end line must close the file and count its
// counter lines; files naming other libraries are refused.
TEST(Twinflag, MergeParsesPartialFiles) {
    TempDir dir;
    // A file that ends with an end line gets the record of a shard of its
    // own before it, as a --shard run writes it.
    auto recorded = [](std::string text, int shard) {
        if (text.size() < 2) return text;
        const size_t last = text.rfind('\n', text.size() - 2) + 1;
        if (text.back() != '\n' || text.compare(last, 5, "#END ") != 0 ||
            text.find_first_not_of("0123456789\n", last + 5) != std::string::npos)
            return text;
        return text.insert(last, "#ZelkorinPartial: regions=chr" + std::to_string(shard) + ":1-10;options=\n");
    };
    const std::string longWord(5000, 'k');
    struct Case {
        std::vector<std::string> files;
        std::vector<Twinflag::Counters> counters;
        std::vector<std::string> names;
        std::string refusal;  // after "Twinflag: --merge: partial file LAST"; empty: merged
    } cases[] = {
        {{"#ZelkorinCommandLine: a b\n#LIBRARY A x\n#LIBRARY\n0 paired 4\n1 reads 2\n#END 2\n",
          "#LIBRARY \n#LIBRARY A x\n1 paired 6\n0 unmapped 1\n#END 2\n"},
         {{{"paired", 10}}, {{"reads", 2}, {"unmapped", 1}}},
         {"A x", ""},
         ""},
        {{"#LIBRARY " + longWord + "\n0 paired 1\n0 " + longWord + " 5\n#END 2\n"},
         {{{"paired", 1}, {longWord, 5}}},
         {longWord},
         ""},
        {{"#LIBRARY L\n#END 0\n"}, {{}}, {"L"}, ""},
        {{"#LIBRARY L\n0 paired 1 extra\n#END 1\n"}, {}, {}, ", line 2: not a counter line: 0 paired 1 extra"},
        {{"#LIBRARY L\n-1 paired 1\n#END 1\n"}, {}, {}, ", line 2: not a counter line: -1 paired 1"},
        {{"#LIBRARY L\n0 paired -1\n#END 1\n"}, {}, {}, ", line 2: not a counter line: 0 paired -1"},
        {{"#LIBRARY L\n0 paired 0x10\n#END 1\n"}, {}, {}, ", line 2: not a counter line: 0 paired 0x10"},
        {{"#LIBRARY L\nx paired 1\n#END 1\n"}, {}, {}, ", line 2: not a counter line: x paired 1"},
        {{"#LIBRARY L\n\n#END 0\n"}, {}, {}, ", line 2: not a counter line: "},
        {{"#LIBRARY L\n1 paired 1\n#END 1\n"}, {}, {}, ", line 2: counts library index 1 of 1 named"},
        {{"#LIBRARY L\n#LIBRARY L\n#END 0\n"}, {}, {}, ", line 2: names library \"L\" twice"},
        {{"#LIBRARY L\n0 paired 18446744073709551615\n0 paired 1\n#END 2\n"},
         {},
         {},
         ", line 2: not a counter line: 0 paired 18446744073709551615"},
        {{"#LIBRARY L\n0 paired 9223372036854775807\n0 paired 9223372036854775807\n0 paired 2\n#END 3\n"},
         {},
         {},
         ", line 4: counter paired overflows"},
        {{""}, {}, {}, " is empty"},
        {{"#LIBRARY L\n0 paired 1\n"},
         {},
         {},
         " is cut, or an older olvex wrote it: its end line \"#END N\" is missing"},
        {{"#LIBRARY L\n0 paired 1\n#END 1"},
         {},
         {},
         " is cut, or an older olvex wrote it: its end line \"#END N\" is missing"},
        {{"#LIBRARY L\n0 paired 1\n#END 2\n"}, {}, {}, " is cut: its end line counts 2 counter lines, it holds 1"},
        {{"#LIBRARY L\n#END 0\n0 paired 1\n"}, {}, {}, ", line 3: follows its end line"},
        {{"#LIBRARY L\n#END x\n"}, {}, {}, ", line 2: end line \"#END x\" does not count its counter lines"},
        {{"#ZelkorinCommandLine: x\nLIBRARY\tUNPAIRED_READS_EXAMINED\n"},
         {},
         {},
         " is a final metrics table, not the partial form a --shard run writes"},
        {{"#LIBRARY A\n#END 0\n", "#LIBRARY B\n#END 0\n"}, {}, {}, " names library \"B\", which @0 does not name"},
        {{"#LIBRARY A\n#LIBRARY B\n#END 0\n", "#LIBRARY B\n#END 0\n"},
         {},
         {},
         " does not name library \"A\", which @0 names"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(k);
        std::vector<std::string> args = {"--merge", dir.file("out.txt")};
        for (const std::string& text : c.files) {
            args.push_back(dir.file("p" + std::to_string(k++) + ".txt"));
            writeFile(args.back(), recorded(text, k));
        }
        RunContext run("");
        std::unique_ptr<Twinflag> t;
        std::string failure = failureOf([&] { t = makeTwinflag(&run.ctx, args); });
        if (!c.refusal.empty()) {
            std::string want = "Twinflag: --merge: partial file " + args.back() + c.refusal;
            if (const size_t at = want.find("@0"); at != std::string::npos) want.replace(at, 2, args[2]);
            EXPECT_EQ(failure, want);
            continue;
        }
        ASSERT_EQ(failure, "(no failure)");
        EXPECT_EQ(t->counters, c.counters);
        EXPECT_EQ(t->libraryNames, c.names);
        EXPECT_EQ(t->metricsPath, dir.file("out.txt"));
        EXPECT_EQ(t->output, "");
    }
}

// Partial files of sharded runs summed by a merge run without inputs: the
// final table of the summed counters, libraries joined by their whole
// names. A merge without partial files fails and writes nothing.
TEST(Twinflag, MergeOfPartialFilesThroughTheExecutable) {
    TempDir dir;
    const std::string p1 = dir.file("p1.txt"), p2 = dir.file("p2.txt"), out = dir.file("out.txt");
    Twinflag::Counters a1 = {{"paired", 1200}, {"duped_paired", 240}, {"optical_dup", 6}, {"reads", 1210}},
                       a2 = {{"paired", 800}, {"duped_paired", 160}, {"optical_dup", 4}, {"reads", 800}};
    Twinflag::Counters b1 = {{"unpaired", 10}, {"duped_unpaired", 2}, {"duped", 2}, {"reads", 10}};
    const PartialRecord shard1{{"--input=a.bam", "--algo=Twinflag"}, {{"chr1", 0, 5000}}, std::nullopt};
    Twinflag::writeMetrics({a1, b1}, {"Lib A", ""}, p1, SHARDED_TRAVERSAL_MODE, "olvex --algo Twinflag x", shard1);
    EXPECT_EQ(readFile(p1),
              "#ZelkorinCommandLine: olvex --algo Twinflag x\n#LIBRARY Lib A\n#LIBRARY \n"
              "0 duped_paired 240\n0 optical_dup 6\n0 paired 1200\n0 reads 1210\n"
              "1 duped 2\n1 duped_unpaired 2\n1 reads 10\n1 unpaired 10\n"
              "#ZelkorinPartial: regions=chr1:1-5000;options=--input=a.bam,--algo=Twinflag\n#END 8\n");
    // The other shard's run listed the libraries the other way round.
    PartialRecord shard2 = shard1;
    shard2.regions = {{"chr1", 5000, 9000}, {"NO_COOR", 0, 0}};
    Twinflag::writeMetrics({{{"unmapped", 3}}, a2}, {"", "Lib A"}, p2, SHARDED_TRAVERSAL_MODE, "y", shard2);

    // The credentials of a URL among the words stay out of the table.
    CommandResult r = run({olvexBin(), "--algo", "Twinflag", "--cram_write_options",
                           "prefix=https://bob:secret@h/x?X-Amz-Signature=abc", "--merge", out, p1, p2});
    ASSERT_EQ(r.status, 0) << r.err;
    Twinflag::Counters a = a1, b = b1;
    for (const auto& [key, count] : a2) a[key] += count;
    b["unmapped"] += 3;
    const std::string expected = dir.file("expected.txt");
    Twinflag::writeMetrics({a, b}, {"Lib A", ""}, expected, NON_TRAVERSAL_MODE, "");
    std::vector<std::string> got = splitLines(readFile(out)), want = splitLines(readFile(expected));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
              std::vector<std::string>(want.begin() + 1, want.end()));
    EXPECT_EQ(fields(got[2])[9], "2237");
    EXPECT_EQ(got[0].find("secret"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("abc"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("https://***@h/x?X-Amz-Signature=***"), std::string::npos) << got[0];
    // In the other order: the same rows, in the library order of the file
    // given first.
    ASSERT_EQ(run({olvexBin(), "--algo", "Twinflag", "--merge", out + ".rev", p2, p1}).status, 0);
    const std::vector<std::string> reversed = splitLines(readFile(out + ".rev"));
    ASSERT_EQ(reversed.size(), got.size());
    EXPECT_EQ(reversed[1], got[1]);
    EXPECT_EQ(reversed[2], got[3]);
    EXPECT_EQ(reversed[3], got[2]);

    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    } refusals[] = {
        {{"--merge", out + "2"}, "Twinflag: no partial files for merge"},
        {{out + "2"}, "Twinflag: missing bam input"},
    };
    for (const Refusal& c : refusals) {
        std::vector<std::string> argv = {olvexBin(), "--algo", "Twinflag"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandResult f = run(argv);
        EXPECT_NE(f.status, 0);
        EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
        EXPECT_FALSE(std::filesystem::exists(out + "2"));
    }
}

// Two pairs with one 5' key on each end, equal scores, 980 bases between
// mates; the longer first read of pairX still overlaps a list that starts
// 1800 (1200 before the window at 3000), pairY's does not, so the window
// that handles the second reads compares pairX's place in its own list with
// pairY's place in the first pass's list. Reads before 1800 move every
// place in a list that starts earlier. Positions are 1-based.
const char kTieSam[] =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chrA\tLN:8000\n"
    "@RG\tID:g\tSM:s\tLB:L\n";

struct TieRead {
    const char* name;
    int flag;
    int pos;
    int length;  // bases of quality 20, then bases of quality 10
    int lowQual;
    int matePos;
};

const TieRead kTieReads[] = {
    {"f1", 0, 901, 50, 0, 0},
    {"f2", 0, 1101, 50, 0, 0},
    {"f3", 0, 1301, 50, 0, 0},
    // pairY before pairX at one position: the input's order.
    {"pairY", 99, 1721, 50, 0, 2701},
    {"pairX", 99, 1721, 50, 50, 2701},
    {"pairX", 147, 2701, 50, 0, 1721},
    {"pairY", 147, 2701, 50, 0, 1721},
    {"f4", 0, 3301, 50, 0, 0},
    {"f5", 0, 5101, 50, 0, 0},
};

std::string tieSam() {
    std::string sam = kTieSam;
    for (const TieRead& r : kTieReads) {
        const int n = r.length + r.lowQual;
        const bool paired = r.flag & 1;
        sam += std::string(r.name) + "\t" + std::to_string(r.flag) + "\tchrA\t" + std::to_string(r.pos) + "\t60\t" +
               std::to_string(n) + "M\t" + (paired ? "=" : "*") + "\t" + std::to_string(r.matePos) + "\t0\t" +
               std::string(size_t(n), 'A') + "\t" + std::string(size_t(r.length), '5') +
               std::string(size_t(r.lowQual), '+') + "\tRG:Z:g\n";
    }
    return sam;
}

// Both passes give the same bytes for one shard and for shards whose edges
// fall next to the tie, on the windows' grid or off it: the first pass's
// `order` and the second pass's marks follow the windows of the contig, not
// those of the shard.
TEST(Twinflag, TiesNearShardEdgesFallTheSameWayForAnyLayout) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string bam = makeBam(dir, "tie", tieSam());
    struct Layout {
        const char* label;
        std::vector<std::string> options;
    } layouts[] = {
        {"one_shard", {"-t", "1", "--traverse_param", "1000000000"}},
        {"edge_3000", {"-t", "4", "--traverse_param", "3000"}},
        {"edge_2000", {"-t", "3", "--traverse_param", "2000"}},
        {"edge_2500", {"-t", "2", "--traverse_param", "2500"}},
    };
    std::string firstScore, firstMarks;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.label);
        const std::string score = dir.file(std::string(l.label) + ".txt.gz"),
                          out = dir.file(std::string(l.label) + ".bam");
        std::vector<std::string> pass1 = {olvexBin(), "-i", bam}, pass2 = pass1;
        pass1.insert(pass1.end(), l.options.begin(), l.options.end());
        pass1.insert(pass1.end(), {"--algo", "Pairtally", score});
        pass2.insert(pass2.end(), l.options.begin(), l.options.end());
        pass2.insert(pass2.end(), {"--algo", "Twinflag", "--score_info", score, out});
        for (const std::vector<std::string>& argv : {pass1, pass2}) {
            CommandResult r = run(argv);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const std::string text = runOk({"gzip", "-dc", score}), marks = samtoolsView({out});
        if (firstScore.empty()) {
            // The ends of both pairs are recorded, and one second read is
            // marked, so the case holds a tie.
            std::vector<std::string> lines = splitLines(text);
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& x) { return !x.empty() && x[0] != '#'; }),
                      4)
                << text;
            EXPECT_NE(marks.find("\t1171\t"), std::string::npos) << marks;
            firstScore = text;
            firstMarks = marks;
            continue;
        }
        EXPECT_EQ(text, firstScore);
        EXPECT_EQ(marks, firstMarks);
    }
}

// Marking by name through the executable, against samtools' view of the
// input: listed placed reads get 0x400 (or are left out with --rmdup),
// listed unplaced reads are left out, every other read is copied unchanged.
// The name file's path holds filter syntax (';', ',', '|', '=') and is
// still one file.
TEST(Twinflag, MarksListedReadsByName) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::set<std::string> listed = {"chr1_117_395_0_1_0_0_2:0:0_2:0:0_237",
                                          "chr1_540_215_1_0_0_0_4:0:0_0:0:0_881", "rand_0_0_0_0_1_1_0:0:0_0:0:0_0"};
    const std::string names = dir.file("x;read_name_file=y.txt,exclude=false|z.txt");
    std::string text;
    for (const std::string& n : listed) text += n + "\n";
    writeFile(names, text);
    const std::string bam = dataPath("sim/sim.bam");
    const std::string region = "chr1:1-3000";
    std::vector<std::string> input = splitLines(samtoolsView({bam, region, "*"}));
    for (bool rmdup : {false, true}) {
        SCOPED_TRACE(rmdup ? "--rmdup" : "marked");
        const std::string out = dir.file(rmdup ? "rm.bam" : "mark.bam");
        std::vector<std::string> argv = {
            olvexBin(), "-i", bam, "--interval", region + ",NO_COOR", "--algo", "Twinflag", "--dup_read_name", names};
        if (rmdup) argv.push_back("--rmdup");
        argv.push_back(out);
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> expected;
        size_t flagged = 0;
        for (const std::string& line : input) {
            std::vector<std::string> f = fields(line);
            if (!listed.count(f[0])) {
                expected.push_back(line);
                continue;
            }
            if (f[2] == "*" || rmdup) continue;
            f[1] = std::to_string(std::stoi(f[1]) | 0x400);
            std::string marked = f[0];
            for (size_t k = 1; k < f.size(); ++k) marked += "\t" + f[k];
            expected.push_back(marked);
            ++flagged;
        }
        if (!rmdup) {
            EXPECT_EQ(flagged, 4u);
        }
        EXPECT_EQ(splitLines(samtoolsView({out})), expected);
    }
}

}  // namespace

namespace {

// Picard's MarkDuplicates reads a small library (50 distinct pairs and 12
// duplicates of 8 of them, names without optical coordinates); the counts of
// its table, written by us, give its layout and values. Picard truncates the
// library size where we round, and its histogram follows from its size.
TEST(Twinflag, MetricsMatchPicardMarkDuplicates) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    TempDir dir;
    const std::string seq(50, 'A'), qual(50, 'I');
    std::vector<std::pair<int, std::string>> records;
    auto pair = [&](const std::string& name, int p1, int p2) {
        int isize = p2 + 50 - p1;
        auto rec = [&](int flag, int pos, int mate, int size) {
            return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) + "\t60\t50M\t=\t" +
                   std::to_string(mate) + "\t" + std::to_string(size) + "\t" + seq + "\t" + qual + "\tRG:Z:g";
        };
        records.push_back({p1, rec(99, p1, p2, isize)});
        records.push_back({p2, rec(147, p2, p1, -isize)});
    };
    for (int i = 0; i < 50; ++i) pair("p" + std::to_string(i), 1000 + i * 700, 1300 + i * 700);
    for (int i = 0; i < 12; ++i) pair("d" + std::to_string(i), 1000 + (i % 8) * 700, 1300 + (i % 8) * 700);
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@RG\tID:g\tSM:s\tLB:libX\n";
    for (const auto& r : records) sam += r.second + "\n";
    const std::string bam = makeBam(dir, "pic", sam), picardMetrics = dir.file("picard.txt");
    runOk(
        picardTools({"MarkDuplicates", "I=" + bam, "O=" + dir.file("marked.bam"), "M=" + picardMetrics, "QUIET=true"}));

    // Picard's table: the header after its "## METRICS" line, one row, then
    // the histogram's BIN and CoverageMult columns.
    std::vector<std::string> picard = splitLines(readFile(picardMetrics));
    size_t at = 0;
    while (at < picard.size() && picard[at].rfind("## METRICS", 0) != 0) ++at;
    ASSERT_LT(at + 2, picard.size());
    const std::string header = picard[at + 1];
    std::vector<std::string> row = fields(picard[at + 2]);
    ASSERT_EQ(row.size(), 10u);
    std::map<std::string, double> picardBins;
    bool inHistogram = false;
    for (size_t k = at + 3; k < picard.size(); ++k) {
        if (picard[k].rfind("BIN\t", 0) == 0) {
            inHistogram = true;
            continue;
        }
        std::vector<std::string> f = fields(picard[k]);
        if (inHistogram && f.size() >= 2) picardBins[f[0]] = std::stod(f[1]);
    }

    auto count = [&](int column) { return uint64_t(std::stoull(row[column])); };
    Twinflag::Counters c = {
        {"unpaired", count(1)},    {"paired", 2 * count(2)},           {"secondary_supplementary", count(3)},
        {"unmapped", count(4)},    {"duped_unpaired", count(5)},       {"duped_paired", 2 * count(6)},
        {"optical_dup", count(7)}, {"duped", count(5) + 2 * count(6)}, {"reads", count(1) + 2 * count(2)}};
    const std::string ours = dir.file("ours.txt");
    Twinflag::writeMetrics({c}, {row[0]}, ours, TRAVERSAL_MODE, "x");
    std::vector<std::string> lines = splitLines(readFile(ours));
    ASSERT_EQ(lines.size(), 106u);
    EXPECT_EQ(lines[1], header);
    std::vector<std::string> mine = fields(lines[2]);
    EXPECT_EQ(std::vector<std::string>(mine.begin(), mine.begin() + 8),
              std::vector<std::string>(row.begin(), row.begin() + 8));
    EXPECT_NEAR(std::stod(mine[8]), std::stod(row[8]), 1e-6);
    const long picardSize = std::stol(row[9]), ourSize = std::stol(mine[9]);
    EXPECT_GT(picardSize, 0);
    EXPECT_TRUE(ourSize == picardSize || ourSize == picardSize + 1) << ourSize << " vs " << picardSize;
    ASSERT_EQ(picardBins.size(), 100u);
    for (int bin = 1; bin <= 100; ++bin) {
        std::vector<std::string> f = fields(lines[5 + bin]);
        ASSERT_TRUE(picardBins.count(f[0])) << f[0];
        EXPECT_NEAR(std::stod(f[1]), picardBins[f[0]], 0.01 * picardBins[f[0]]) << "bin " << f[0];
    }
}

}  // namespace

namespace {

// ------------------------------------------------------------ end to end

// The simulated pairs of chr3 with planted duplicates (copies under other
// names and qualities, optical ones among them), mates moved far away or to
// chr2, unmapped mates and lone reads (twinflag_fixture.py); names end in
// tile:x:y. The first pass runs once for the suite.
class TwinflagRoad : public testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* p : {"samtools", "tabix"})
            if (!requireProgram(p)) GTEST_FAIL() << p << " is missing";
        dir_ = new TempDir();
        const std::string sam = runOk({"samtools", "view", "-h", "--no-PG", dataPath("sim/sim.bam"), "chr3"});
        CommandResult planted = run(
            {python3(), std::string(OLVEX_TEST_SRC) + "/algo/preprocess/twinflag_fixture.py", "--other", "chr2"}, sam);
        ASSERT_EQ(planted.status, 0) << planted.err;
        writeFile(dir_->file("fx.sam"), planted.out);
        runOk({"samtools", "sort", "--no-PG", "-o", bam(), dir_->file("fx.sam")});
        runOk({"samtools", "index", bam()});
        runOk({olvexBin(), "-t", "8", "-i", bam(), "--algo", "Pairtally", score()});
        CommandResult r = run({olvexBin(), "-t", "8", "-i", bam(), "--algo", "Twinflag", "--score_info", score(),
                               "--metrics", file("m.txt"), marked()});
        ASSERT_EQ(r.status, 0) << r.err;
        markLog_ = new std::string(r.err);
    }
    static void TearDownTestSuite() {
        delete markLog_;
        delete dir_;
        markLog_ = nullptr;
        dir_ = nullptr;
    }
    static std::string file(const std::string& name) { return dir_->file(name); }
    static std::string bam() { return file("fx.bam"); }
    static std::string score() { return file("score.txt.gz"); }
    static std::string marked() { return file("marked.bam"); }

    static TempDir* dir_;
    static std::string* markLog_;  // standard error of the marking run
};
TempDir* TwinflagRoad::dir_ = nullptr;
std::string* TwinflagRoad::markLog_ = nullptr;

// name/1, name/2 or name by the read's first- and last-of-pair bits.
std::string readKey(const std::vector<std::string>& f) {
    int flag = std::stoi(f[1]);
    return f[0] + ((flag & 0x40) ? "/1" : (flag & 0x80) ? "/2" : "");
}

// Read key -> flag of every record of a BAM.
std::map<std::string, int> flagsOf(const std::string& bam) {
    std::map<std::string, int> out;
    for (const std::string& line : splitLines(samtoolsView({bam}))) {
        std::vector<std::string> f = fields(line);
        out[readKey(f)] = std::stoi(f[1]);
    }
    return out;
}

// Equal line lists, else their sizes and the first line that differs.
testing::AssertionResult sameLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    if (got == want) return testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return testing::AssertionFailure() << got.size() << " lines against " << want.size() << "; line " << i << ":\n"
                                       << (i < got.size() ? got[i] : "(none)") << "\nexpected:\n"
                                       << (i < want.size() ? want[i] : "(none)");
}

// The value of "KEY N" in a standard-error report.
uint64_t reported(const std::string& log, const std::string& key) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + " ", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    return 0;
}

// Picard's MarkDuplicates on the same reads: every column of the table, and
// the flagged reads (the planted sets have a unique best score).
TEST_F(TwinflagRoad, MarksAsPicardMarkDuplicates) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    const std::string picardMetrics = file("picard.txt"), picardBam = file("picard.bam");
    runOk(picardTools({"MarkDuplicates", "I=" + bam(), "O=" + picardBam, "M=" + picardMetrics,
                       "OPTICAL_DUPLICATE_PIXEL_DISTANCE=100", "QUIET=true", "VERBOSITY=ERROR"}));
    std::vector<std::string> picard = splitLines(readFile(picardMetrics));
    size_t at = 0;
    while (at < picard.size() && picard[at].rfind("## METRICS", 0) != 0) ++at;
    ASSERT_LT(at + 2, picard.size());
    std::vector<std::string> theirs = fields(picard[at + 2]);
    std::vector<std::string> lines = splitLines(readFile(file("m.txt")));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], picard[at + 1]);
    std::vector<std::string> ours = fields(lines[2]);
    ASSERT_EQ(ours.size(), 10u);
    ASSERT_EQ(theirs.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.begin() + 8),
              std::vector<std::string>(theirs.begin(), theirs.begin() + 8));
    EXPECT_NEAR(std::stod(ours[8]), std::stod(theirs[8]), 1e-6);
    // Picard truncates the estimate where it is rounded here.
    const long ourSize = std::stol(ours[9]), picardSize = std::stol(theirs[9]);
    EXPECT_TRUE(ourSize == picardSize || ourSize == picardSize + 1) << ourSize << " vs " << picardSize;
    EXPECT_GT(std::stol(ours[7]), 0) << "no optical duplicate planted";

    std::map<std::string, int> mine = flagsOf(marked()), theirFlags = flagsOf(picardBam);
    ASSERT_EQ(mine.size(), theirFlags.size());
    std::vector<std::string> differ;
    uint64_t flagged = 0;
    for (const auto& [key, flag] : mine) {
        flagged += (flag & 0x400) != 0;
        if ((flag & 0x400) != (theirFlags[key] & 0x400)) differ.push_back(key);
    }
    EXPECT_TRUE(differ.empty()) << differ.size() << " reads flagged differently, first " << differ.front();
    EXPECT_EQ(flagged, reported(*markLog_, "duped"));
    // samtools flagstat counts the same duplicates.
    std::string flagstat = runOk({"samtools", "flagstat", marked()});
    EXPECT_NE(flagstat.find(std::to_string(flagged) + " + 0 duplicates"), std::string::npos) << flagstat;
}

// The other outputs of a marking run agree with the flags: --rmdup leaves
// out exactly the flagged reads, --output_dup_read_name lists exactly their
// names (and writes no BAM), marking by those names flags the same reads,
// and a second marking of the marked reads keeps every 0x400.
TEST_F(TwinflagRoad, OutputsFollowTheMarks) {
    std::vector<std::string> markedLines = splitLines(samtoolsView({marked()}));
    std::vector<std::string> kept, byNames;
    std::set<std::string> names;
    for (const std::string& line : markedLines) {
        if (std::stoi(fields(line)[1]) & 0x400)
            names.insert(fields(line)[0]);
        else
            kept.push_back(line);
    }
    ASSERT_FALSE(names.empty());
    // Marking by name flags every read of a listed name: also the unmapped
    // mate of a flagged lone read.
    for (const std::string& line : markedLines) {
        std::vector<std::string> f = fields(line);
        if (names.count(f[0])) f[1] = std::to_string(std::stoi(f[1]) | 0x400);
        std::string text = f[0];
        for (size_t j = 1; j < f.size(); ++j) text += "\t" + f[j];
        byNames.push_back(text);
    }
    std::string nameText;
    for (const std::string& n : names) nameText += n + "\n";
    writeFile(file("listed.txt"), nameText);
    // The same list known by its content, whatever its name: gzipped under a
    // plain name; plain, with a byte-order mark and CRLF line ends, under a
    // name ending .gz; an LMDB set (as --output_dup_read_name writes one)
    // under a name without .db.
    runOk({"sh", "-c", "gzip -c " + file("listed.txt") + " > " + file("listed-gzip.txt")});
    std::string crlf = "\xef\xbb\xbf";
    for (const std::string& n : names) crlf += n + "\r\n";
    writeFile(file("listed-crlf.txt.gz"), crlf);
    {
        CommandResult set = run({olvexBin(), "-i", bam(), "--algo", "Twinflag", "--score_info", score(),
                                 "--output_dup_read_name", file("dups.db")});
        ASSERT_EQ(set.status, 0) << set.err;
        std::filesystem::copy_file(file("dups.db"), file("dups.set"));
    }

    const std::string rm = file("rm.bam"), dups = file("dups.txt"), byName = file("byname.bam"),
                      again = file("again.bam");
    struct Case {
        std::vector<std::string> segment;
        std::string output;
        std::vector<std::string> expected;  // records, or names for a name list
    } cases[] = {
        {{"--score_info", score(), "--rmdup", rm}, rm, kept},
        {{"--score_info", score(), "--output_dup_read_name", dups}, dups, {names.begin(), names.end()}},
        {{"--dup_read_name", file("listed.txt"), byName}, byName, byNames},
        {{"--dup_read_name", file("listed-gzip.txt"), file("byname-gzip.bam")}, file("byname-gzip.bam"), byNames},
        {{"--dup_read_name", file("listed-crlf.txt.gz"), file("byname-crlf.bam")}, file("byname-crlf.bam"), byNames},
        {{"--dup_read_name", file("dups.set"), file("byname-set.bam")}, file("byname-set.bam"), byNames},
        {{"--score_info", score(), again}, again, markedLines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> argv = {olvexBin(), "-t",      "4", "-i", c.output == again ? marked() : bam(),
                                         "--algo",   "Twinflag"};
        argv.insert(argv.end(), c.segment.begin(), c.segment.end());
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.output == dups) {
            std::vector<std::string> listed = splitLines(readFile(dups));
            std::sort(listed.begin(), listed.end());
            listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
            EXPECT_EQ(listed, c.expected);
            continue;
        }
        EXPECT_TRUE(sameLines(splitLines(samtoolsView({c.output})), c.expected));
    }
}

// One thread or eight, one run or a run per --shard region (joined with
// samtools cat, metrics summed by --merge): the same records and table. With
// intervals, a read reaching into an interval is written once and one
// between intervals not at all (samtools view -M of the same regions).
TEST_F(TwinflagRoad, ThreadsShardsAndIntervalsGiveOneOutput) {
    const std::string one = file("t1.bam");
    CommandResult r = run({olvexBin(), "-t", "1", "-i", bam(), "--algo", "Twinflag", "--score_info", score(),
                           "--metrics", file("t1.txt"), one});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> whole = splitLines(samtoolsView({marked()}));
    EXPECT_TRUE(sameLines(splitLines(samtoolsView({one})), whole));
    // The tables apart from their command-line lines.
    auto body = [](const std::string& path) {
        std::vector<std::string> lines = splitLines(readFile(path));
        return std::vector<std::string>(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
    };
    const std::vector<std::string> table = body(file("m.txt"));
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(body(file("t1.txt")), table);

    const std::vector<std::string> shards = {"chr1",         "chr2:1-60000",     "chr2:60001-150000",
                                             "chr3:1-21000", "chr3:21001-60000", "NO_COOR"};
    std::vector<std::string> scoreArgs, parts = {"samtools", "cat", "-o", file("joined.bam")},
                                        merge = {olvexBin(), "--algo", "Twinflag", "--merge", file("merged.txt")};
    for (size_t k = 0; k + 1 < shards.size(); ++k) {
        const std::string s = file("score" + std::to_string(k) + ".txt.gz");
        CommandResult p = run({olvexBin(), "-i", bam(), "--shard", shards[k], "--algo", "Pairtally", s});
        ASSERT_EQ(p.status, 0) << p.err;
        scoreArgs.insert(scoreArgs.end(), {"--score_info", s});
    }
    for (size_t k = 0; k < shards.size(); ++k) {
        const std::string part = file("part" + std::to_string(k) + ".bam"),
                          metrics = file("part" + std::to_string(k) + ".txt");
        std::vector<std::string> argv = {olvexBin(), "-t",      "3",      "-i",      bam(),
                                         "--shard",  shards[k], "--algo", "Twinflag"};
        argv.insert(argv.end(), scoreArgs.begin(), scoreArgs.end());
        argv.insert(argv.end(), {"--metrics", metrics, part});
        CommandResult t = run(argv);
        ASSERT_EQ(t.status, 0) << shards[k] << ": " << t.err;
        parts.push_back(part);
        merge.push_back(metrics);
    }
    runOk(parts);
    EXPECT_TRUE(sameLines(splitLines(samtoolsView({file("joined.bam")})), whole));
    CommandResult m = run(merge);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(body(file("merged.txt")), table);

    // Intervals: every read overlapping them, once, in order; also with
    // windows shorter than the readahead, whose first ranges are empty.
    const std::string cut = file("cut.bam"), narrow = file("narrow.bam");
    for (const std::string& out : {cut, narrow}) {
        std::vector<std::string> argv = {olvexBin(), "-i", bam(), "--interval", "chr3:10001-20000,chr3:20301-30000"};
        if (out == narrow) argv.insert(argv.end(), {"-t", "4", "--traverse_param", "2000/100"});
        argv.insert(argv.end(), {"--algo", "Twinflag", "--score_info", score(), out});
        CommandResult i = run(argv);
        ASSERT_EQ(i.status, 0) << i.err;
    }
    auto withoutDup = [](const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            std::vector<std::string> f = fields(line);
            out.push_back(f[0] + "\t" + std::to_string(std::stoi(f[1]) & ~0x400) + "\t" + f[2] + "\t" + f[3]);
        }
        return out;
    };
    std::vector<std::string> expected =
        withoutDup(splitLines(samtoolsView({"-M", bam(), "chr3:10001-20000", "chr3:20301-30000"})));
    EXPECT_TRUE(sameLines(withoutDup(splitLines(samtoolsView({cut}))), expected));
    EXPECT_TRUE(sameLines(splitLines(samtoolsView({narrow})), splitLines(samtoolsView({cut}))));
}

// Mate fixing on a copy with damaged 0x8 and 0x20 bits and insert sizes:
// the first pass in its fixmate form, then the repair, gives the flags and
// insert sizes samtools fixmate writes for the undamaged reads (samtools
// fixmate itself leaves a mapped read's wrong 0x8 as it is, so it cannot
// repair this copy), and picard's ValidateSamFile finds no mate error; the
// counters count the changes.
TEST_F(TwinflagRoad, MateFixingAsSamtoolsFixmate) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    std::string damaged;
    int k = 0;
    for (const std::string& line : splitLines(readFile(file("fx.sam")))) {
        if (line.empty() || line[0] == '@') {
            damaged += line + "\n";
            continue;
        }
        std::vector<std::string> f = fields(line);
        int flag = std::stoi(f[1]);
        if (flag & 0x1) {
            if (k % 7 == 0) flag ^= 0x8;
            if (k % 5 == 0) flag ^= 0x20;
            if (k % 3 == 0) f[8] = "12345";
            ++k;
        }
        f[1] = std::to_string(flag);
        std::string out = f[0];
        for (size_t j = 1; j < f.size(); ++j) out += "\t" + f[j];
        damaged += out + "\n";
    }
    writeFile(file("damaged.sam"), damaged);
    const std::string dmg = file("damaged.bam"), fixedBam = file("fixed.bam"), oracle = file("oracle.bam");
    runOk({"samtools", "sort", "--no-PG", "-o", dmg, file("damaged.sam")});
    runOk({"samtools", "index", dmg});
    runOk({olvexBin(), "-i", dmg, "--algo", "Pairtally", "--fun", "fixmate", file("fix.txt.gz")});
    CommandResult r = run({olvexBin(), "-t", "4", "-i", dmg, "--algo", "Twinflag", "--fun", "fixmate", "--fixisize",
                           "--score_info", file("fix.txt.gz"), fixedBam});
    ASSERT_EQ(r.status, 0) << r.err;
    runOk({"samtools", "collate", "--no-PG", "-o", file("collated.bam"), bam(), file("collate")});
    runOk({"samtools", "fixmate", "--no-PG", file("collated.bam"), file("fixmate.bam")});
    runOk({"samtools", "sort", "--no-PG", "-o", oracle, file("fixmate.bam")});

    std::map<std::string, std::vector<std::string>> before, after, want;
    for (auto [path, into] : {std::pair{dmg, &before}, std::pair{fixedBam, &after}, std::pair{oracle, &want}})
        for (const std::string& line : splitLines(samtoolsView({path}))) {
            std::vector<std::string> f = fields(line);
            (*into)[readKey(f)] = f;
        }
    ASSERT_EQ(after.size(), want.size());
    uint64_t uChanged = 0, rChanged = 0, isizeChanged = 0;
    std::vector<std::string> flagDiffers, isizeDiffers;
    for (const auto& [key, f] : after) {
        const std::vector<std::string>& w = want[key];
        const int flag = std::stoi(f[1]), old = std::stoi(before[key][1]);
        if ((flag & 0x28) != (std::stoi(w[1]) & 0x28)) flagDiffers.push_back(key);
        uChanged += ((flag ^ old) & 0x8) != 0;
        rChanged += ((flag ^ old) & 0x20) != 0;
        isizeChanged += f[8] != before[key][8];
        if (f[8] == w[8]) continue;
        // Both 5' ends at one base: 0 here, +-1 for samtools.
        if (f[8] == "0" && (w[8] == "1" || w[8] == "-1")) continue;
        isizeDiffers.push_back(key + " " + f[8] + " vs " + w[8]);
    }
    EXPECT_TRUE(flagDiffers.empty()) << flagDiffers.size() << " flags differ, first " << flagDiffers.front();
    EXPECT_TRUE(isizeDiffers.empty()) << isizeDiffers.size() << " insert sizes differ, first " << isizeDiffers.front();
    EXPECT_GT(uChanged, 0u);
    EXPECT_EQ(uChanged, reported(r.err, "U_errors"));
    EXPECT_EQ(rChanged, reported(r.err, "R_errors"));
    EXPECT_EQ(isizeChanged, reported(r.err, "isize_errors"));

    CommandResult v = run(picardTools({"ValidateSamFile", "I=" + fixedBam, "MODE=SUMMARY", "VERBOSITY=ERROR"}));
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("No errors found"), std::string::npos) << v.out;
    EXPECT_EQ(v.out.find("MATE"), std::string::npos) << v.out;
}

}  // namespace

}  // namespace Twinflag_test
