// Baitgauge: what reads of each kind add (small SAM fixtures through the
// executable), the coverage statistics on hand-made depth lists, the
// interval search, the library-size estimate against a scipy root, the
// construction messages, and the whole output on the capture fixture against
// picard-tools CollectHsMetrics and samtools depth.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/Baitgauge.h"
#include "algo/metrics/MetricsFixture.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace Baitgauge_test {

namespace {

using namespace olvex::test;

using Row = std::map<std::string, std::string>;

struct Span {
    const char* contig;
    long start, end;  // 1-based, inclusive, as a Picard list writes them
};

// A Picard-style list over the small fixture's chr1 (400 bases).
std::string picardList(const std::vector<Span>& spans, long contigLength = 400) {
    std::string text = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:" + std::to_string(contigLength) + "\n";
    int k = 0;
    for (const Span& s : spans)
        text += std::string(s.contig) + "\t" + std::to_string(s.start) + "\t" + std::to_string(s.end) + "\t+\tn" +
                std::to_string(k++) + "\n";
    return text;
}

struct SmallRun {
    CommandResult result;
    Row summary;                                      // table 1 by column
    std::vector<std::vector<std::string>> histogram;  // table 2's rows
};

// One Baitgauge segment: its lists and options.
struct Segment {
    std::string targets, baits;
    std::vector<std::string> options;
};

// One run over the small fixture of `records` with a Baitgauge segment per
// entry of `segments` (one pass serves them all); debugDump set when `dump`.
std::vector<SmallRun> runSegments(const std::vector<std::string>& records, const std::vector<Segment>& segments,
                                  bool dump = false, const std::string& contig = smallContig()) {
    TempDir dir;
    writeSmallFixture(dir, records, contig);
    std::vector<std::string> argv;
    if (dump) argv = {"env", "debugDump=1"};
    for (const std::string& word : {olvexBin(), std::string("-t"), std::string("1"), std::string("-r"),
                                    dir.file("ref.fa"), std::string("-i"), dir.file("in.bam")})
        argv.push_back(word);
    for (size_t k = 0; k < segments.size(); ++k) {
        const std::string n = std::to_string(k);
        writeFile(dir.file("t" + n + ".interval_list"), segments[k].targets);
        writeFile(dir.file("b" + n + ".interval_list"), segments[k].baits);
        for (const std::string& word :
             {std::string("--algo"), std::string("Baitgauge"), std::string("--targets_list"),
              dir.file("t" + n + ".interval_list"), std::string("--baits_list"), dir.file("b" + n + ".interval_list")})
            argv.push_back(word);
        argv.insert(argv.end(), segments[k].options.begin(), segments[k].options.end());
        argv.push_back(dir.file("out" + n + ".txt"));
    }
    const CommandResult result = run(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<SmallRun> out(segments.size());
    for (size_t k = 0; k < segments.size(); ++k) {
        const std::string file = dir.file("out" + std::to_string(k) + ".txt");
        out[k].result = result;
        std::vector<Row> rows = tableRows(file, "BAIT_SET");
        EXPECT_EQ(rows.size(), 1u);
        if (!rows.empty()) out[k].summary = rows[0];
        for (const Row& r : tableRows(file, "coverage"))
            out[k].histogram.push_back({r.at("coverage"), r.at("count"), r.at("baseq_count")});
    }
    return out;
}

SmallRun runSmall(const std::vector<std::string>& records, const std::string& targets, const std::string& baits,
                  const std::vector<std::string>& options = {}, bool dump = false) {
    return runSegments(records, {{targets, baits, options}}, dump).front();
}

std::string repeat(char c, int n) { return std::string(size_t(n), c); }

// A mapped read of `len` matches at 1-based `pos`, qualities 40.
std::string mapped(const std::string& name, int flag, int pos, int len, int mapq = 60, const std::string& mate = "*",
                   int matePos = 0) {
    return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) + "\t" + std::to_string(mapq) + "\t" +
           std::to_string(len) + "M\t" + mate + "\t" + std::to_string(matePos) + "\t0\t" + repeat('A', len) + "\t" +
           repeat('I', len);
}

TEST(Baitgauge, WhatEachReadAdds) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string target = picardList({{"chr1", 101, 200}});
    const std::string farBait = picardList({{"chr1", 1, 20}});
    struct Case {
        const char* name;
        std::vector<std::string> records;
        std::string baits;  // empty: the target list
        std::vector<std::string> options;
        Row expected;
    } cases[] = {
        {"secondary_changes_nothing",
         {mapped("r", 256, 101, 100)},
         "",
         {},
         {{"TOTAL_READS", "0"}, {"PF_BASES_ALIGNED", "0"}, {"ON_BAIT_BASES", "0"}, {"ON_TARGET_BASES", "0"}}},
        {"supplementary_adds_bases_not_reads",
         {mapped("r", 2048, 101, 100)},
         "",
         {},
         {{"TOTAL_READS", "0"},
          {"PF_READS", "0"},
          {"PF_UQ_READS_ALIGNED", "0"},
          {"PF_BASES_ALIGNED", "100"},
          {"ON_BAIT_BASES", "100"},
          {"ON_TARGET_BASES", "100"}}},
        {"vendor_failed_counts_in_total_only",
         {mapped("r", 512, 101, 100)},
         "",
         {},
         {{"TOTAL_READS", "1"},
          {"PF_READS", "0"},
          {"PF_UNIQUE_READS", "0"},
          {"PCT_PF_READS", "0"},
          {"PF_BASES_ALIGNED", "0"},
          {"ON_BAIT_BASES", "0"}}},
        {"unmapped_counts_reads_not_bases",
         {"u\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII"},
         "",
         {},
         {{"TOTAL_READS", "1"},
          {"PF_READS", "1"},
          {"PF_UNIQUE_READS", "1"},
          {"PF_UQ_READS_ALIGNED", "0"},
          {"PF_BASES_ALIGNED", "0"},
          {"PCT_PF_UQ_READS_ALIGNED", "0"}}},
        {"duplicate_stops_after_the_bait_classes",
         {mapped("r", 1024, 101, 100)},
         "",
         {},
         {{"TOTAL_READS", "1"},
          {"PF_READS", "1"},
          {"PF_UNIQUE_READS", "0"},
          {"PF_BASES_ALIGNED", "100"},
          {"PF_UQ_BASES_ALIGNED", "0"},
          {"PF_UQ_READS_ALIGNED", "0"},
          {"ON_BAIT_BASES", "100"},
          {"ON_TARGET_BASES", "0"},
          {"PCT_EXC_DUPE", "1"}}},
        {"low_mapping_quality_adds_no_depth",
         {mapped("r", 0, 101, 100, 10)},
         "",
         {},
         {{"PF_UQ_READS_ALIGNED", "1"},
          {"ON_BAIT_BASES", "100"},
          {"ON_TARGET_BASES", "0"},
          {"PCT_EXC_MAPQ", "1"},
          {"PCT_TARGET_BASES_1X", "0"}}},
        {"within_250_of_a_bait_is_near",
         {mapped("r", 0, 301, 100)},
         "",
         {},
         {{"NEAR_BAIT_BASES", "100"}, {"ON_BAIT_BASES", "0"}, {"OFF_BAIT_BASES", "0"}, {"PCT_EXC_OFF_TARGET", "1"}}},
        {"farther_is_off_bait",
         {mapped("r", 0, 301, 100)},
         farBait,
         {},
         {{"NEAR_BAIT_BASES", "0"}, {"OFF_BAIT_BASES", "100"}, {"PCT_OFF_BAIT", "1"}}},
        {"last_30_of_100_bases_on_target",
         {mapped("r", 0, 31, 100)},
         "",
         {},
         {{"ON_TARGET_BASES", "30"},
          {"ON_BAIT_BASES", "30"},
          {"NEAR_BAIT_BASES", "70"},
          {"PCT_EXC_OFF_TARGET", "0.7"},
          {"PCT_TARGET_BASES_1X", "0.3"}}},
        // Mates at one position: the first of the pair gives up its bases,
        // the second keeps them.
        {"overlap_of_mates_at_one_position_clipped_once",
         {mapped("p", 99, 101, 100, 60, "=", 101), mapped("p", 147, 101, 100, 60, "=", 101)},
         "",
         {},
         {{"ON_TARGET_BASES", "100"},
          {"PCT_EXC_OVERLAP", "0.5"},
          {"PCT_TARGET_BASES_1X", "1"},
          {"PCT_TARGET_BASES_2X", "0"}}},
        // The first read's bases from 150 on are its mate's too.
        {"overlap_of_the_first_read_clipped",
         {mapped("p", 99, 101, 100, 60, "=", 151), mapped("p", 147, 151, 100, 60, "=", 101)},
         "",
         {},
         {{"ON_TARGET_BASES", "100"}, {"PCT_EXC_OVERLAP", "0.25"}, {"PCT_TARGET_BASES_1X", "1"}}},
        {"overlap_kept_without_clipping",
         {mapped("p", 99, 101, 100, 60, "=", 151), mapped("p", 147, 151, 100, 60, "=", 101)},
         "",
         {"--clip_overlapping_reads", "FALSE"},
         {{"ON_TARGET_BASES", "150"}, {"PCT_EXC_OVERLAP", "0"}, {"PCT_TARGET_BASES_2X", "0.5"}}},
        // Qualities 2, 10, 20 and 30: 2 is excluded before the targets; 10,
        // below min_base_qual inside the target, is excluded for its quality
        // and, on no target's depth, as off target too.
        {"qualities_2_10_20_30",
         {"r\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT\t#+5?"},
         "",
         {},
         {{"ON_TARGET_BASES", "2"}, {"PCT_EXC_BASEQ", "0.5"}, {"PCT_EXC_OFF_TARGET", "0.25"}}},
        {"min_base_qual_10_takes_quality_10",
         {"r\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT\t#+5?"},
         "",
         {"--min_base_qual", "10"},
         {{"ON_TARGET_BASES", "3"}, {"PCT_EXC_BASEQ", "0.25"}}},
        {"no_qualities_all_excluded_for_quality",
         {"r\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT\t*"},
         "",
         {},
         {{"ON_TARGET_BASES", "0"}, {"PCT_EXC_BASEQ", "1"}, {"PF_BASES_ALIGNED", "4"}}},
        {"no_reads",
         {},
         "",
         {},
         {{"TOTAL_READS", "0"},
          {"BAIT_DESIGN_EFFICIENCY", "1"},
          {"PCT_PF_READS", "0"},
          {"HS_LIBRARY_SIZE", "0"},
          {"HS_PENALTY_10X", "0"},
          {"HS_PENALTY_100X", "0"},
          {"GENOME_SIZE", "400"},
          {"TARGET_TERRITORY", "100"}}},
    };
    // Neighbouring cases over the same reads share one run.
    const size_t n = sizeof cases / sizeof cases[0];
    for (size_t first = 0; first < n;) {
        size_t last = first + 1;
        while (last < n && cases[last].records == cases[first].records) ++last;
        std::vector<Segment> segments;
        for (size_t i = first; i < last; ++i)
            segments.push_back({target, cases[i].baits.empty() ? target : cases[i].baits, cases[i].options});
        std::vector<SmallRun> runs = runSegments(cases[first].records, segments);
        for (size_t i = first; i < last; ++i) {
            SCOPED_TRACE(cases[i].name);
            for (const auto& [column, value] : cases[i].expected)
                EXPECT_EQ(runs[i - first].summary[column], value) << column;
        }
        first = last;
    }
}

// Of pairs near a bait, first-of-pair reads with a mapped mate count, the
// duplicates among them as pairs but not unique pairs.
TEST(Baitgauge, SelectedPairsGiveTheLibrarySize) {
    ASSERT_TRUE(requireProgram("samtools"));
    std::vector<std::string> records;
    for (int k = 0; k < 4; ++k) {
        const int dup = k == 3 ? 1024 : 0, pos = 101 + k;
        const std::string name = "p" + std::to_string(k);
        records.push_back(mapped(name, 99 + dup, pos, 50, 60, "=", 251));
        records.push_back(mapped(name, 147 + dup, 251, 50, 60, "=", pos));
    }
    // Mate unmapped: not a selected pair.
    records.push_back(mapped("u", 73, 120, 50, 60, "=", 120));
    records.push_back("u\t133\tchr1\t120\t0\t*\t=\t120\t0\tACGT\tIIII");
    const std::string target = picardList({{"chr1", 101, 200}});
    SmallRun r = runSmall(records, target, target);
    EXPECT_EQ(r.summary["HS_LIBRARY_SIZE"], std::to_string(estimateLibrarySize(4, 3)));
    EXPECT_NE(estimateLibrarySize(4, 3), estimateLibrarySize(5, 4));
}

TEST(Baitgauge, HistogramRowsAndDepthDump) {
    ASSERT_TRUE(requireProgram("samtools"));
    // Five reads over chr1:101-103: the dump's line, and table 2 with its
    // base qualities.
    {
        std::vector<std::string> records;
        for (int k = 0; k < 5; ++k)
            records.push_back("r" + std::to_string(k) + "\t0\tchr1\t101\t60\t3M\t*\t0\t0\tACG\t5?I");
        const std::string target = picardList({{"chr1", 101, 103}});
        SmallRun dumped = runSmall(records, target, target, {"--coverage_cap", "10"}, true);
        EXPECT_NE(dumped.result.err.find("\nchr1:101-103:15:5, 5, 5\n"), std::string::npos) << dumped.result.err;
        ASSERT_EQ(dumped.histogram.size(), 11u);
        for (size_t i = 0; i < dumped.histogram.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(dumped.histogram[i][0], std::to_string(i));
            // Depth 5 at each of three bases; qualities 20, 30 and 40 are
            // past the last row.
            EXPECT_EQ(dumped.histogram[i][1], i == 5 ? "3" : "0");
            EXPECT_EQ(dumped.histogram[i][2], "0");
        }
        SmallRun plain = runSmall(records, target, target);
        EXPECT_EQ(plain.result.err.find("chr1:101-103:"), std::string::npos) << plain.result.err;
        ASSERT_EQ(plain.histogram.size(), 201u);
        EXPECT_EQ(plain.histogram[20][2], "5");
        EXPECT_EQ(plain.histogram[30][2], "5");
        EXPECT_EQ(plain.histogram[40][2], "5");
        EXPECT_EQ(plain.histogram[5][1], "3");
    }
    // A base under 32800 reads: the depth stops at 32767, counted in the
    // last row.
    {
        std::vector<std::string> records;
        for (int k = 0; k < 32800; ++k)
            records.push_back("d" + std::to_string(k) + "\t0\tchr1\t101\t60\t1M\t*\t0\t0\tA\tI");
        const std::string target = picardList({{"chr1", 101, 101}});
        SmallRun deep = runSmall(records, target, target, {}, true);
        EXPECT_NE(deep.result.err.find("\nchr1:101-101:32767:32767\n"), std::string::npos);
        ASSERT_EQ(deep.histogram.size(), 201u);
        EXPECT_EQ(deep.histogram[200][1], "1");
        EXPECT_EQ(deep.summary["ON_TARGET_BASES"], "32800");
    }
}

// A target whose end lies past the length its list's header gives for the
// contig has no place on it: the list is refused, naming the line, before
// anything is written (counted per base, an end far past the contig would
// take as much memory as a contig that long).
TEST(Baitgauge, TargetsPastTheContigEndAreRefused) {
    ASSERT_TRUE(requireProgram("samtools"));
    struct Case {
        const char* name;
        Span past;
        const char* message;
    } cases[] = {
        {"partly_past_the_end", {"chr1", 381, 480}, "End 480 past the length 400 of contig chr1 at line 4\n"},
        {"wholly_past_the_end", {"chr1", 421, 450}, "End 450 past the length 400 of contig chr1 at line 4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeSmallFixture(dir, {mapped("r", 0, 101, 100)}, smallContig());
        writeFile(dir.file("t.interval_list"), picardList({{"chr1", 101, 200}, c.past}));
        writeFile(dir.file("b.interval_list"), picardList({{"chr1", 101, 200}}));
        const CommandResult r = run({olvexBin(), "-t", "1", "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"),
                                     "--algo", "Baitgauge", "--targets_list", dir.file("t.interval_list"),
                                     "--baits_list", dir.file("b.interval_list"), dir.file("out.txt")});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.txt")));
    }
}

// The bait set name: the bait list's file name without its last extension;
// a gzipped list names its set as the plain one does.
TEST(Baitgauge, BaitSetNames) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("gzip"));
    TempDir dir;
    writeSmallFixture(dir, {mapped("r", 0, 101, 100)});
    const std::string list = picardList({{"chr1", 101, 200}});
    std::filesystem::create_directories(dir.file("data"));
    std::filesystem::create_directories(dir.file("run.7"));
    struct Case {
        std::string path, name;
    } cases[] = {
        {dir.file("data/panel.baits.interval_list"), "panel.baits"},
        {dir.file("run.7/baits"), "run"},
        {dir.file("data/capture_baits.interval_list.gz"), "capture_baits"},
    };
    // All in one run, each segment naming only its bait list.
    std::vector<std::string> argv = {olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam")};
    for (size_t k = 0; k < std::size(cases); ++k) {
        const std::string& path = cases[k].path;
        const bool gzipped = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
        writeFile(gzipped ? path.substr(0, path.size() - 3) : path, list);
        if (gzipped) runOk({"gzip", path.substr(0, path.size() - 3)});
        for (const std::string& word : {std::string("--algo"), std::string("Baitgauge"), std::string("--baits_list"),
                                        cases[k].path, dir.file("out" + std::to_string(k) + ".txt")})
            argv.push_back(word);
    }
    CommandResult r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].path);
        std::vector<Row> rows = tableRows(dir.file("out" + std::to_string(k) + ".txt"), "BAIT_SET");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["BAIT_SET"], cases[k].name);
        // One list given: it is both, so the territories agree.
        EXPECT_EQ(rows[0]["BAIT_DESIGN_EFFICIENCY"], "1");
        EXPECT_EQ(rows[0]["ON_TARGET_BASES"], "100");
    }
}

TEST(Baitgauge, ConstructionErrors) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    writeSmallFixture(dir, {mapped("r", 0, 101, 100)});
    const std::string good = dir.file("good.interval_list"), bed = dir.file("t.bed"),
                      wrongLength = dir.file("wrong.interval_list"), out = dir.file("out.txt"),
                      headerOnly = dir.file("header.interval_list");
    writeFile(headerOnly, "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n");
    writeFile(good, picardList({{"chr1", 101, 200}}));
    writeFile(bed, "chr1\t100\t200\n");
    writeFile(wrongLength, picardList({{"chr1", 101, 200}}, 500));
    struct Case {
        std::vector<std::string> segment;
        std::string message;
    } cases[] = {
        {{"--targets_list", good, "--bogus", "1", out}, "Baitgauge: invalid option ?"},
        {{"--targets_list", good, "--clip_overlapping_reads", "no", out},
         "Baitgauge: clip_overlapping_reads possible values: {true, false} "},
        {{out}, "Baitgauge: missing options --targets_list and --baits_list"},
        {{"--targets_list", good}, "Baitgauge: missing output file"},
        {{"--targets_list", good, out, dir.file("more.txt")}, "Baitgauge: extra argument after output"},
        {{"--targets_list", good, dir.file("no/dir/out.txt")},
         "Baitgauge: cannot open file " + dir.file("no/dir/out.txt") + ", No such file or directory"},
        {{"--targets_list", dir.file("none.interval_list"), out},
         "Baitgauge: cannot open interval list file " + dir.file("none.interval_list")},
        {{"--targets_list", bed, out}, "Baitgauge: invalid interval list file " + bed},
        {{"--targets_list", headerOnly, "--baits_list", good, out},
         "Baitgauge: cannot open interval list file " + headerOnly},
        {{"--targets_list", good, "--baits_list", bed, out}, "Baitgauge: invalid interval list file " + bed},
        {{"--targets_list", wrongLength, "--baits_list", good, out},
         "Baitgauge: the contig lists in target list and reference file are not matched"},
        {{"--targets_list", good, "--baits_list", wrongLength, out},
         "Baitgauge: the contig lists in baits list and reference file are not matched"},
        {{"--targets_list", good, "--coverage_cap", "40000", out},
         "Error: Baitgauge: coverage_cap val 40000 is out of range [0, 32767]"},
        {{"--targets_list", good, "--coverage_cap", "-1", out},
         "Error: Baitgauge: coverage_cap val -1 is out of range [0, 32767]"},
        // A text that is no decimal number is refused, never read as 0.
        {{"--targets_list", good, "--coverage_cap", "none", out}, "Error: Baitgauge: Invalid coverage_cap value none"},
        {{"--targets_list", good, "--min_map_qual", "abc", out}, "Error: Baitgauge: Invalid min_map_qual value abc"},
        {{"--targets_list", good, "--min_base_qual", "0x14", out},
         "Error: Baitgauge: Invalid min_base_qual value 0x14"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv = {olvexBin(),         "-r",     dir.file("ref.fa"), "-i",
                                         dir.file("in.bam"), "--algo", "Baitgauge"};
        argv.insert(argv.end(), c.segment.begin(), c.segment.end());
        CommandResult r = run(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // A cap of 0: a histogram of one row.
    CommandResult r = run({olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Baitgauge",
                           "--targets_list", good, "--coverage_cap", "0", out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Row> rows = tableRows(out, "coverage");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["count"], "100");
}

// Intervals [start, end) of one contig, and the reads that find them.
TEST(Baitgauge, FindOverlappingIntervals) {
    std::vector<IntervalEntry> list(4);
    const uint32_t spans[4][2] = {{100, 200}, {300, 400}, {1000, 1100}, {1500, 1600}};
    for (int i = 0; i < 4; ++i) list[size_t(i)].interval = Interval{"chr1", spans[i][0], spans[i][1]};
    struct Case {
        const char* name;
        int32_t s, e, pad, cursorIn;
        std::vector<int> found;
        int32_t cursorOut;
    } cases[] = {
        {"sharing_one_base", 199, 250, 0, 0, {0}, 0},
        // The cursor passes an interval only once a read starts beyond its
        // end.
        {"touching_end_is_no_overlap", 200, 300, 0, 0, {}, 0},
        {"starting_past_the_first", 201, 300, 0, 0, {}, 1},
        {"spanning_two", 150, 350, 0, 0, {0, 1}, 0},
        {"near_within_250", 450, 500, -250, 0, {1}, 0},
        {"near_reaches_back_and_forward", 600, 760, -250, 0, {1, 2}, 1},
        {"none_near", 2000, 2100, -250, 0, {}, 4},
        {"cursor_past_the_end", 100, 200, 0, 4, {}, 4},
        {"cursor_only_moves_forward", 150, 160, 0, 1, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t cursor = c.cursorIn;
        std::vector<const IntervalEntry*> out;
        findOverlappingIntervals(c.s, c.e, list, cursor, c.pad, out);
        std::vector<int> found;
        for (const IntervalEntry* e : out) found.push_back(int(e - list.data()));
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(cursor, c.cursorOut);
    }
}

// A read with `cigar` at `pos` of contig `tid`, its mate at `matePos` of
// contig `mateTid`.
std::unique_ptr<BAMRead> makeRead(uint16_t flag, int tid, int pos, const std::string& cigarText, int mateTid,
                                  int matePos) {
    std::vector<uint32_t> cigar = cigarFromText(cigarText);
    int qlen = 0, rlen = 0;
    for (uint32_t c : cigar) {
        if (bam_cigar_consumes_query(bam_cigar_op(c))) qlen += int(bam_cigar_oplen(c));
        if (bam_cigar_consumes_ref(bam_cigar_op(c))) rlen += int(bam_cigar_oplen(c));
    }
    const std::string bases(size_t(qlen), 'A');
    const std::vector<uint8_t> quals(bases.size(), 30);
    BamRecordPtr rec = makeBamRecord();
    EXPECT_EQ(0, bam_build_record(rec.get(), "r1", 2, flag, tid, pos, pos + rlen, 60, int(cigar.size()), cigar.data(),
                                  mateTid, matePos, 0, int(bases.size()), bases.c_str(), quals.data(), 0, nullptr));
    return std::make_unique<BAMRead>(rec.get(), nullptr, false, 0);
}

TEST(Baitgauge, CountMateOverlap) {
    struct Case {
        const char* name;
        uint16_t flag;
        int pos;
        const char* cigar;
        int mateTid, matePos;
        int32_t overlap;
    } cases[] = {
        {"mate_starts_inside", 0x63, 100, "100M", 0, 150, 50},
        {"mate_starts_before", 0x93, 150, "100M", 0, 100, 0},
        {"same_start_first_of_pair", 0x63, 100, "100M", 0, 100, 100},
        {"same_start_second_of_pair", 0xa3, 100, "100M", 0, 100, 0},
        {"mate_unmapped", 0x49, 100, "100M", 0, 150, 0},
        {"not_paired", 0x0, 100, "100M", 0, 150, 0},
        {"mate_past_the_end", 0x63, 100, "100M", 0, 300, 0},
        // A deletion at or after the mate's start counts whole, an
        // insertion not at all.
        {"deletion_and_insertion_after_the_mate_start", 0x63, 100, "60M5D10M3I27M", 0, 150, 10 + 5 + 10 + 27},
        {"soft_clips_not_counted", 0x63, 100, "10S90M", 0, 150, 40},
        {"mate_on_another_contig", 0x63, 100, "100M", 1, 150, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BAMRead> read = makeRead(c.flag, 0, c.pos, c.cigar, c.mateTid, c.matePos);
        EXPECT_EQ(countMateOverlap(*read), c.overlap);
    }
}

// The estimate against the root of c / x = 1 - exp(-n / x) that scipy finds.
TEST(Baitgauge, LibrarySizeMatchesScipy) {
    ASSERT_TRUE(requirePython("scipy"));
    const std::vector<std::pair<int64_t, int64_t>> counts = {
        {4, 3}, {1000, 900}, {1000, 999}, {1000, 500}, {123456, 100000}, {5000000, 4000000}, {1000000, 20000}};
    std::string script =
        "import math\nfrom scipy.optimize import brentq\n"
        "for n, c in [";
    for (const auto& [n, c] : counts) script += "(" + std::to_string(n) + "," + std::to_string(c) + "),";
    script +=
        "]:\n"
        "    f = lambda x: c / x - 1 + math.exp(-n / x)\n"
        "    print('%.3f' % brentq(f, c, c * 1e9, xtol=1e-6, rtol=1e-15))\n";
    const std::vector<std::string> roots = splitLines(runOk({python3(), "-c", script}));
    ASSERT_EQ(roots.size(), counts.size());
    for (size_t i = 0; i < counts.size(); ++i) {
        SCOPED_TRACE(std::to_string(counts[i].first) + "/" + std::to_string(counts[i].second));
        EXPECT_NEAR(double(estimateLibrarySize(counts[i].first, counts[i].second)), std::stod(roots[i]), 1.0);
    }
    // No duplicates, nothing to estimate.
    EXPECT_EQ(estimateLibrarySize(1000, 1000), 0);
    EXPECT_EQ(estimateLibrarySize(0, 0), 0);
}

// Coverage statistics from hand-made depth lists of 100-base targets.
TEST(Baitgauge, TargetCoverageStatistics) {
    struct Case {
        const char* name;
        std::vector<int> depths;  // per target, every base; -1: unreached
        int16_t cap;
        double mean, pct1x, zero, fold80;
    } cases[] = {
        // The 20th percentile of 200 bases is 0: no penalty (picard: "?").
        {"one_of_two_unreached", {5, -1}, 200, 2.5, 0.5, 0.5, 0},
        // Percentile 1 over all thousand bases, as picard takes it.
        {"ten_targets", {-1, 1, 10, 10, 10, 10, 10, 10, 10, 10}, 200, 8.1, 0.9, 0.1, 8.1},
        {"all_at_depth_4", {4, 4}, 200, 4, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntervalEntryMap targets;
        std::vector<IntervalEntry>& list = targets["chr1"];
        list.resize(c.depths.size());
        for (size_t i = 0; i < c.depths.size(); ++i)
            list[i].interval = Interval{"chr1", uint32_t(i * 200), uint32_t(i * 200 + 100)};
        Baitgauge::Param param;
        param.coverage_cap = c.cap;
        BaitSetInfo info;
        info.targetTerritory = info.baitTerritory = int64_t(100 * c.depths.size());
        info.gc["chr1"].assign(c.depths.size(), 0.5);
        BaitgaugeMetric m(&param, &info, &targets, int64_t(list.size()), &targets, int64_t(list.size()));
        for (size_t i = 0; i < c.depths.size(); ++i)
            if (c.depths[i] >= 0) m.targetDepth[&list[i]].assign(100, int16_t(c.depths[i]));
        m.TOTAL_READS = 1;
        m.finalize();
        EXPECT_DOUBLE_EQ(m.MEAN_TARGET_COVERAGE, c.mean);
        EXPECT_DOUBLE_EQ(m.PCT_TARGET_BASES_1X, c.pct1x);
        EXPECT_DOUBLE_EQ(m.ZERO_CVG_TARGETS_PCT, c.zero);
        EXPECT_DOUBLE_EQ(m.FOLD_80_BASE_PENALTY, c.fold80);
        // Every target at GC 50 %: no dropout.
        EXPECT_EQ(m.AT_DROPOUT, 0);
        EXPECT_EQ(m.GC_DROPOUT, 0);
        int64_t rows = 0;
        for (int64_t n : m.coverageHistogram) rows += n;
        EXPECT_EQ(rows, int64_t(100 * c.depths.size()));
    }
}

// Depths add up to 32767 when shards merge; a reset keeps a cell for every
// base quality.
TEST(Baitgauge, MergeSaturatesAndResetKeepsQualityCells) {
    IntervalEntryMap targets;
    targets["chr1"].resize(1);
    targets["chr1"][0].interval = Interval{"chr1", 10, 13};
    const IntervalEntry* t = &targets["chr1"][0];
    Baitgauge::Param param;
    param.coverage_cap = 10;
    BaitSetInfo info;
    BaitgaugeMetric a(&param, &info, &targets, 1, &targets, 1), b(&param, &info, &targets, 1, &targets, 1);
    a.targetDepth[t] = {32000, 1, 0};
    b.targetDepth[t] = {1000, 2, 32767};
    b.baseQualityCounts[60] = 7;
    a.merge(b);
    EXPECT_EQ(a.targetDepth[t], (std::vector<int16_t>{32767, 3, 32767}));
    EXPECT_EQ(a.baseQualityCounts.size(), 256u);
    EXPECT_EQ(a.baseQualityCounts[60], 7);
    a.reset();
    EXPECT_TRUE(a.targetDepth.empty());
    EXPECT_EQ(a.baseQualityCounts, std::vector<int64_t>(256, 0));
}

// Reads of a capture experiment (tests/data/metrics/make_capture_fixture.sh)
// against picard-tools CollectHsMetrics with the same settings: counts and
// territories exact, fractions within 1e-4, the library size and the
// penalties within 1 %. Columns picard has and we do not (PF_BASES, the
// median, min and max coverage, adapter exclusion, the higher thresholds,
// het SNP sensitivity, the sample columns) are not compared.
TEST(Baitgauge, CaptureFixtureAgainstPicard) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    TempDir dir;
    const std::string ref = dataPath("metrics/ref.fa"), bam = dataPath("metrics/capture.bam"),
                      targets = dataPath("metrics/capture_targets.interval_list"),
                      baits = dataPath("metrics/capture_baits.interval_list");
    CommandResult ours = run({olvexBin(), "-t", "2", "-r", ref, "-i", bam, "--algo", "Baitgauge", "--targets_list",
                              targets, "--baits_list", baits, dir.file("ours.txt")});
    ASSERT_EQ(ours.status, 0) << ours.err;
    // Client compiler and serial collector: a short run costs half the CPU.
    runOk(picardTools({"CollectHsMetrics", "I=" + bam, "O=" + dir.file("picard.txt"), "R=" + ref,
                       "TARGET_INTERVALS=" + targets, "BAIT_INTERVALS=" + baits, "MINIMUM_MAPPING_QUALITY=20",
                       "MINIMUM_BASE_QUALITY=20", "CLIP_OVERLAPPING_READS=true", "COVERAGE_CAP=200",
                       "NEAR_DISTANCE=250", "QUIET=true", "VERBOSITY=ERROR"}));
    std::vector<Row> mine = tableRows(dir.file("ours.txt"), "BAIT_SET"),
                     theirs = tableRows(dir.file("picard.txt"), "BAIT_SET");
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(theirs.size(), 1u);
    const std::set<std::string> exact = {
        "BAIT_SET",      "GENOME_SIZE",     "BAIT_TERRITORY",      "TARGET_TERRITORY", "TOTAL_READS",
        "PF_READS",      "PF_UNIQUE_READS", "PF_UQ_READS_ALIGNED", "PF_BASES_ALIGNED", "PF_UQ_BASES_ALIGNED",
        "ON_BAIT_BASES", "NEAR_BAIT_BASES", "OFF_BAIT_BASES",      "ON_TARGET_BASES"};
    const std::set<std::string> relative = {"HS_LIBRARY_SIZE", "HS_PENALTY_10X", "HS_PENALTY_20X", "HS_PENALTY_30X",
                                            "HS_PENALTY_40X",  "HS_PENALTY_50X", "HS_PENALTY_100X"};
    // Our rule for bases of low quality: below quality 3 they are excluded
    // for quality wherever they lie; from 3 up to min_base_qual they are
    // excluded for quality inside a target and as off target in any case
    // (inside a target too, as they add to no depth). Picard excludes every
    // base below min_base_qual for quality alone. So our two sums less the
    // target bases of quality 3..19 (table 2) make picard's two.
    const std::set<std::string> byRule = {"PCT_EXC_BASEQ", "PCT_EXC_OFF_TARGET"};
    std::vector<Row> ourRows = tableRows(dir.file("ours.txt"), "coverage");
    ASSERT_EQ(ourRows.size(), 201u);
    double lowOnTarget = 0;
    for (int q = 3; q < 20; ++q) lowOnTarget += std::stod(ourRows[size_t(q)]["baseq_count"]);
    EXPECT_GT(lowOnTarget, 0);
    EXPECT_NEAR(std::stod(mine[0]["PCT_EXC_BASEQ"]) + std::stod(mine[0]["PCT_EXC_OFF_TARGET"]) -
                    lowOnTarget / std::stod(mine[0]["PF_BASES_ALIGNED"]),
                std::stod(theirs[0]["PCT_EXC_BASEQ"]) + std::stod(theirs[0]["PCT_EXC_OFF_TARGET"]), 2e-4);

    ASSERT_EQ(mine[0].size(), 50u);
    for (const auto& [column, value] : mine[0]) {
        SCOPED_TRACE(column);
        ASSERT_TRUE(theirs[0].count(column));
        const std::string& p = theirs[0][column];
        if (byRule.count(column)) continue;
        if (exact.count(column)) {
            EXPECT_EQ(value, p);
        } else if (relative.count(column)) {
            EXPECT_NEAR(std::stod(value), std::stod(p), std::fabs(std::stod(p)) * 0.01);
        } else {
            EXPECT_NEAR(std::stod(value), std::stod(p), 1e-4);
        }
    }

    // Table 2 against picard's histogram of high-quality depth and
    // unfiltered base qualities.
    std::vector<Row> picardRows = tableRows(dir.file("picard.txt"), "coverage_or_base_quality");
    ASSERT_GE(picardRows.size(), 201u);
    for (size_t i = 0; i < ourRows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ourRows[i]["coverage"], picardRows[i]["coverage_or_base_quality"]);
        EXPECT_EQ(ourRows[i]["count"], picardRows[i]["high_quality_coverage_count"]);
        EXPECT_EQ(ourRows[i]["baseq_count"], picardRows[i]["unfiltered_baseq_count"]);
    }
}

// Without clipping, the per-target depths of the dump against samtools
// depth at every target base (mapping and base quality 20).
TEST(Baitgauge, DepthsAgainstSamtoolsDepth) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string ref = dataPath("metrics/ref.fa"), bam = dataPath("metrics/capture.bam"),
                      targets = dataPath("metrics/capture_targets.interval_list");
    CommandResult ours = run({"env", "debugDump=1", olvexBin(), "-t", "3", "-r", ref, "-i", bam, "--algo", "Baitgauge",
                              "--targets_list", targets, "--clip_overlapping_reads", "false", dir.file("ours.txt")});
    ASSERT_EQ(ours.status, 0) << ours.err;
    // contig:pos (1-based) -> depth, from the dump lines.
    std::map<std::string, long> dumped;
    for (const std::string& line : splitLines(ours.err)) {
        // contig:start-end:sum:d, d, ...
        size_t c1 = line.find(':');
        if (c1 == std::string::npos || line.rfind("chr", 0) != 0) continue;
        size_t dash = line.find('-', c1), c2 = line.find(':', dash), c3 = line.find(':', c2 + 1);
        if (dash == std::string::npos || c2 == std::string::npos || c3 == std::string::npos) continue;
        const std::string contig = line.substr(0, c1);
        long pos = std::stol(line.substr(c1 + 1, dash - c1 - 1));
        std::stringstream depths(line.substr(c3 + 1));
        std::string item;
        while (std::getline(depths, item, ',')) dumped[contig + ":" + std::to_string(pos++)] = std::stol(item);
    }
    ASSERT_FALSE(dumped.empty()) << ours.err;
    const std::string depth =
        runOk({"samtools", "depth", "-a", "-b", dataPath("metrics/capture_targets.bed"), "-Q", "20", "-q", "20", bam});
    size_t compared = 0;
    for (const std::string& line : splitLines(depth)) {
        std::vector<std::string> f = splitTabs(line);
        if (f.size() != 3) continue;
        const std::string key = f[0] + ":" + f[1];
        auto it = dumped.find(key);
        SCOPED_TRACE(key);
        EXPECT_EQ(it == dumped.end() ? 0 : it->second, std::stol(f[2]));
        ++compared;
    }
    // Every base of the targets.
    EXPECT_EQ(compared, 7291u);
}

}  // namespace

}  // namespace Baitgauge_test
