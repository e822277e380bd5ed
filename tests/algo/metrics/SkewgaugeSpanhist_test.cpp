// Skewgauge and Spanhist: the GC of one window and the insert-size
// statistics in process; what reads of each kind add and the construction
// messages through the executable (small SAM fixtures); both tables against
// picard-tools CollectGcBiasMetrics and CollectInsertSizeMetrics (and the
// windows against a python3 count) on the metrics fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/metrics/MetricsFixture.h"
#include "algo/metrics/Skewgauge.h"
#include "algo/metrics/Spanhist.h"
#include "support/TestSupport.h"

namespace SkewgaugeSpanhist_test {

namespace {

using namespace olvex::test;

// ---------------------------------------------------------------- in process

TEST(Skewgauge, WindowGc) {
    const auto repeat = [](char c, int n) { return std::string(n, c); };
    struct Case {
        const char* name;
        std::string window;
        int gc;
    } cases[] = {
        {"all_c_or_g", repeat('C', 50) + repeat('G', 50), 100},
        {"gc_37", repeat('G', 20) + repeat('A', 63) + repeat('C', 17), 37},
        {"four_n_still_count", repeat('N', 4) + repeat('C', 37) + repeat('T', 59), 37},
        {"five_n_none", repeat('N', 5) + repeat('C', 37) + repeat('T', 58), -1},
        {"lower_case_iupac_and_zero_bytes_count_for_nothing",
         repeat('c', 30) + repeat('g', 10) + repeat('S', 10) + repeat('n', 10) + repeat('\0', 10) + repeat('G', 3) +
             repeat('A', 27),
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.window.size(), 100u);
        // The window at 1000 of a text that begins at 990.
        const std::string ref = repeat('A', 10) + c.window;
        GcWindowState state;
        EXPECT_EQ(windowGc(ref, 990, 1000, 1100, state), c.gc);
    }

    // Sliding one base at a time gives what counting afresh gives, also
    // across N runs that make windows go and come back.
    std::mt19937 rng(5);
    std::string ref;
    for (int i = 0; i < 3000; ++i) ref += "ACGTACGTN"[rng() % (i % 700 < 100 ? 9 : 4)];
    GcWindowState sliding;
    for (int64_t p = 0; p + 100 <= static_cast<int64_t>(ref.size()); ++p) {
        GcWindowState fresh;
        const int32_t expected = windowGc(ref, 0, p, p + 100, fresh);
        ASSERT_EQ(windowGc(ref, 0, p, p + 100, sliding), expected) << p;
    }
}

// The statistics of one category from its counters.
TEST(Skewgauge, FinalizeCategory) {
    GcCounts c;
    c.windows[40] = 30;
    c.windows[50] = 50;
    c.windows[60] = 20;
    c.readStarts[40] = 40;
    c.readStarts[50] = 30;
    c.readStarts[60] = 30;
    c.bases[40] = 10000;
    c.errors[40] = 10;
    c.bases[50] = 3000;
    ASSERT_EQ(finalizeCategory(c), 1);
    ASSERT_EQ(c.bins.size(), 3u);
    EXPECT_EQ(c.bins[0].meanBaseQuality, 30);  // 10 errors in 10000 bases
    EXPECT_EQ(c.bins[1].meanBaseQuality, 0);   // no error
    // mean = 100 read starts / 100 windows = 1.
    EXPECT_DOUBLE_EQ(c.bins[0].normalizedCoverage, 40.0 / 30.0);
    EXPECT_DOUBLE_EQ(c.bins[2].errorBarWidth, std::sqrt(30.0) / 20.0);
    // GC 50 holds 50 % of the windows and 30 % of the reads: 20 to both.
    EXPECT_DOUBLE_EQ(c.atDropout, 20.0);
    EXPECT_DOUBLE_EQ(c.gcDropout, 20.0);
    EXPECT_DOUBLE_EQ(c.normalizedByRange[2], 70.0 / 80.0);
    EXPECT_DOUBLE_EQ(c.normalizedByRange[0], 0.0);
    // Computed once; a category without read starts has no data.
    EXPECT_EQ(finalizeCategory(c), -1);
    GcCounts empty;
    empty.windows[50] = 7;
    EXPECT_EQ(finalizeCategory(empty), 0);
    EXPECT_TRUE(empty.bins.empty());
}

// The two tables of an accumulator holding `pairs` (orientation, size, count).
std::vector<std::vector<std::string>> spanTables(const std::vector<std::tuple<int, int64_t, int64_t>>& pairs) {
    SpanhistMetric m;
    for (const auto& [o, size, count] : pairs) m.histograms[o][size] += count;
    m.finalize();
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    m.titles(titles);
    m.lines(lines);
    EXPECT_EQ(titles.size(), 2u);
    std::vector<std::vector<std::string>> out = {{titles[1]}, {}};
    for (const std::string& l : lines[1]) out[0].push_back(l);
    for (const std::string& l : lines[0]) out[1].push_back(l);
    return out;  // {histogram header and rows, statistics rows}
}

TEST(Spanhist, Statistics) {
    struct Case {
        const char* name;
        std::vector<std::tuple<int, int64_t, int64_t>> pairs;
        std::vector<std::string> histogram, stats;
    } cases[] = {
        {"sizes_100_to_400",
         {{PAIR_FR, 100, 1}, {PAIR_FR, 200, 1}, {PAIR_FR, 300, 1}, {PAIR_FR, 400, 1}},
         {"insert_size\tAll_Reads.fr_count", "100\t1", "200\t1", "300\t1", "400\t1"},
         {"250.000000\t100.000000\t100\t400\t250.000000\t129.099445\t4\tFR\t101\t101\t101\t101\t101\t301\t301\t"
          "301\t301\t301"}},
        // The deviations 0.5 are truncated: 101 is cut, one pair is left.
        {"sizes_100_101_mad_0",
         {{PAIR_FR, 100, 1}, {PAIR_FR, 101, 1}},
         {"insert_size\tAll_Reads.fr_count", "100\t1"},
         {"100.500000\t0.000000\t100\t101\t100.000000\tnan\t2\tFR\t1\t1\t1\t1\t1\t3\t3\t3\t3\t3"}},
        // The widths come before the trim, which takes 101 away (MAD 0).
        {"widths_1_and_3",
         {{PAIR_FR, 99, 10}, {PAIR_FR, 100, 80}, {PAIR_FR, 101, 10}},
         {"insert_size\tAll_Reads.fr_count", "99\t10", "100\t80"},
         {"100.000000\t0.000000\t99\t101\t99.888889\t0.316030\t100\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t3\t3"}},
        // 20 pairs: threshold 1, the one TANDEM pair is left out.
        {"twenty_pairs_one_tandem",
         {{PAIR_FR, 300, 19}, {PAIR_TANDEM, 250, 1}},
         {"insert_size\tAll_Reads.fr_count", "300\t19"},
         {"300.000000\t0.000000\t300\t300\t300.000000\t0.000000\t19\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1"}},
        // 19 pairs: threshold 0, every orientation is included; a size of
        // one orientation shows 0 in the others.
        {"nineteen_pairs_one_tandem",
         {{PAIR_FR, 300, 17}, {PAIR_TANDEM, 250, 1}, {PAIR_RF, 900, 1}},
         {"insert_size\tAll_Reads.fr_count\tAll_Reads.tandem_count\tAll_Reads.rf_count", "250\t0\t1\t0",
          "300\t17\t0\t0", "900\t0\t0\t1"},
         {"300.000000\t0.000000\t300\t300\t300.000000\t0.000000\t17\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1",
          "250.000000\t0.000000\t250\t250\t250.000000\tnan\t1\tTANDEM\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1",
          "900.000000\t0.000000\t900\t900\t900.000000\tnan\t1\tRF\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1"}},
        {"no_pairs_headers_only", {}, {"insert_size"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tables = spanTables(c.pairs);
        EXPECT_EQ(tables[0], c.histogram);
        EXPECT_EQ(tables[1], c.stats);
    }
}

// ------------------------------------------------------- through the executable

const char kRgS1[] = "@RG\tID:g1\tSM:S1\tLB:L1\tPU:unit1";
const char kRgS2NoLb[] = "@RG\tID:g2\tSM:S2";

// ref.fa (chr1 of smallContig()) and in.bam of `records` under `readGroups`.
void writeGroupsFixture(const TempDir& dir, const std::vector<std::string>& readGroups,
                        const std::vector<std::string>& records) {
    const std::string contig = smallContig();
    writeFile(dir.file("ref.fa"), ">chr1\n" + contig + "\n");
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(contig.size()) + "\n";
    for (const std::string& rg : readGroups) sam += rg + "\n";
    for (const std::string& r : records) sam += r + "\n";
    writeFile(dir.file("in.sam"), sam);
    runOk({"samtools", "sort", "-o", dir.file("in.bam"), dir.file("in.sam")});
    runOk({"samtools", "index", dir.file("in.bam")});
}

// GC percent of the window at 0-based q of the small contig.
int smallGc(int64_t q) {
    const std::string contig = smallContig();
    int gc = 0;
    for (int64_t p = q; p < q + 100; ++p) gc += contig[p] == 'C' || contig[p] == 'G';
    return gc;
}

// A SAM record of `bases` bases.
std::string record(const std::string& name, int flag, int pos1, const std::string& cigar, const std::string& seq,
                   const std::string& rg = "g1", const std::string& mate = "*\t0\t0") {
    return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos1) + "\t60\t" + cigar + "\t" + mate +
           "\t" + seq + "\t" + std::string(seq.size(), 'I') + "\tRG:Z:" + rg;
}

std::string refBases(int64_t pos0, int n) { return smallContig().substr(pos0, n); }

struct GcRow {
    std::string level, used, group;
    long clusters = 0, aligned = 0;
    std::map<int, long> starts;  // GC -> read starts, where reads started
    std::map<int, int> quality;  // GC -> MEAN_BASE_QUALITY, where reads started

    GcRow() = default;
    GcRow(std::string level, std::string used, std::string group, long clusters, long aligned,
          std::map<int, long> starts, std::map<int, int> quality = {})
        : level(std::move(level)),
          used(std::move(used)),
          group(std::move(group)),
          clusters(clusters),
          aligned(aligned),
          starts(std::move(starts)),
          quality(std::move(quality)) {}
    bool operator==(const GcRow& o) const {
        return level == o.level && used == o.used && group == o.group && clusters == o.clusters &&
               aligned == o.aligned && starts == o.starts && (o.quality.empty() || quality == o.quality);
    }
};

std::ostream& operator<<(std::ostream& out, const GcRow& r) {
    out << r.level << "/" << r.used << "/" << r.group << " clusters " << r.clusters << " aligned " << r.aligned
        << " starts";
    for (const auto& [gc, n] : r.starts) out << " " << gc << ":" << n;
    return out;
}

std::string groupOf(std::map<std::string, std::string>& row) {
    return row["SAMPLE"] + row["LIBRARY"] + row["READ_GROUP"];
}

// The categories of a Skewgauge run, from both files.
std::vector<GcRow> gcRows(const std::string& detail, const std::string& summary) {
    std::vector<GcRow> out;
    for (auto& s : tableRows(summary, "ACCUMULATION_LEVEL")) {
        GcRow r;
        r.level = s["ACCUMULATION_LEVEL"];
        r.used = s["READS_USED"];
        r.group = groupOf(s);
        r.clusters = std::stol(s["TOTAL_CLUSTERS"]);
        r.aligned = std::stol(s["ALIGNED_READS"]);
        out.push_back(r);
    }
    for (auto& d : tableRows(detail, "ACCUMULATION_LEVEL")) {
        const long starts = std::stol(d["READ_STARTS"]);
        if (starts == 0) continue;
        for (GcRow& r : out)
            if (r.level == d["ACCUMULATION_LEVEL"] && r.used == d["READS_USED"] && r.group == groupOf(d)) {
                r.starts[std::stoi(d["GC"])] = starts;
                r.quality[std::stoi(d["GC"])] = std::stoi(d["MEAN_BASE_QUALITY"]);
            }
    }
    return out;
}

TEST(Skewgauge, WhatEachReadAdds) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string seq50 = refBases(199, 50);
    // 20M 3D 10M 2I 28M from 51 (1-based), one base changed: 6 errors in 60
    // bases, MEAN_BASE_QUALITY 10 (5 errors would give 11, 7 give 9).
    std::string indel = refBases(50, 20) + refBases(73, 10) + "TT" + refBases(83, 28);
    indel[5] = indel[5] == 'A' ? 'C' : 'A';
    const std::string fwd = record("f", 0, 200, "50M", seq50);
    struct Case {
        const char* name;
        std::vector<std::string> readGroups, records, options;
        std::vector<GcRow> rows;
    } cases[] = {
        {"three_base_deletion_two_base_insertion_one_mismatch",
         {kRgS1},
         {record("e", 0, 51, "20M3D10M2I28M", indel)},
         {},
         {{"All Reads", "ALL", "", 1, 1, {{smallGc(51), 1}}, {{smallGc(51), 10}}}}},
        // Its window would end at 50: no GC; the forward read at position 0
        // uses the window at 1.
        {"reverse_read_ending_at_100_or_less_forward_read_at_0",
         {kRgS1},
         {record("r", 16, 1, "50M", refBases(0, 50)), record("z", 0, 1, "50M", refBases(0, 50))},
         {},
         {{"All Reads", "ALL", "", 2, 2, {{smallGc(1), 1}}}}},
        {"reverse_read_ending_at_101_uses_the_window_at_1",
         {kRgS1},
         {record("r", 16, 52, "50M", refBases(51, 50))},
         {},
         {{"All Reads", "ALL", "", 1, 1, {{smallGc(1), 1}}}}},
        // A second read is aligned but no cluster; an unmapped read is a
        // cluster only; a read without bases is nothing.
        {"second_of_pair_unmapped_and_empty_reads",
         {kRgS1},
         {record("p", 65 + 32, 200, "50M", seq50, "g1", "=\t300\t150"),
          record("p", 129 + 16, 300, "50M", refBases(299, 50), "g1", "=\t200\t-150"),
          "u\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\tRG:Z:g1", "s\t0\tchr1\t250\t60\t50M\t*\t0\t0\t*\t*\tRG:Z:g1"},
         {},
         {{"All Reads", "ALL", "", 2, 2, {{smallGc(200), 1}, {smallGc(249), 1}}}}},
        // Where no window was computed (the contig's last 100 bases) a read
        // counts at GC 0, as picard-tools does; the category has rows.
        {"read_past_the_last_window_counts_at_gc_0",
         {kRgS1},
         {record("t", 0, 340, "50M", refBases(339, 50))},
         {},
         {{"All Reads", "ALL", "", 1, 1, {}}}},
        {"samples_and_a_library_unknown",
         {kRgS1, kRgS2NoLb},
         {fwd, record("h", 0, 210, "50M", refBases(209, 50), "g2")},
         {"--accum_level", "SAMPLE,LIBRARY"},
         {{"All Reads", "ALL", "", 2, 2, {{smallGc(200), 1}, {smallGc(210), 1}}},
          {"Sample", "ALL", "S1", 1, 1, {{smallGc(200), 1}}},
          {"Sample", "ALL", "S2", 1, 1, {{smallGc(210), 1}}},
          {"Library", "ALL", "L1", 1, 1, {{smallGc(200), 1}}},
          {"Library", "ALL", "unknown", 1, 1, {{smallGc(210), 1}}}}},
        {"read_groups_by_platform_unit_else_id",
         {kRgS1, kRgS2NoLb},
         {fwd, record("h", 0, 210, "50M", refBases(209, 50), "g2")},
         {"--accum_level", "READ_GROUP"},
         {{"All Reads", "ALL", "", 2, 2, {{smallGc(200), 1}, {smallGc(210), 1}}},
          {"Read Group", "ALL", "unit1", 1, 1, {{smallGc(200), 1}}},
          {"Read Group", "ALL", "g2", 1, 1, {{smallGc(210), 1}}}}},
        {"also_ignore_duplicates_all_then_unique",
         {kRgS1},
         {fwd, record("d", 1024, 200, "50M", seq50)},
         {"--also_ignore_duplicates", "--accum_level", "SAMPLE"},
         {{"All Reads", "ALL", "", 2, 2, {{smallGc(200), 2}}},
          {"All Reads", "UNIQUE", "", 1, 1, {{smallGc(200), 1}}},
          {"Sample", "ALL", "S1", 2, 2, {{smallGc(200), 2}}},
          {"Sample", "UNIQUE", "S1", 1, 1, {{smallGc(200), 1}}}}},
        {"no_reads_no_rows", {kRgS1}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeGroupsFixture(dir, c.readGroups, c.records);
        std::vector<std::string> argv = {
            olvexBin(),         "-t",     "1",         "-r",        dir.file("ref.fa"), "-i",
            dir.file("in.bam"), "--algo", "Skewgauge", "--summary", dir.file("s.txt")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(dir.file("out.txt"));
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(gcRows(dir.file("out.txt"), dir.file("s.txt")), c.rows);
        // Windows: positions 1 to 299 of the 400-base contig, in every row set.
        long windows = 0;
        for (auto& d : tableRows(dir.file("out.txt"), "ACCUMULATION_LEVEL"))
            if (d["ACCUMULATION_LEVEL"] == "All Reads" && d["READS_USED"] == "ALL") windows += std::stol(d["WINDOWS"]);
        EXPECT_EQ(windows, c.rows.empty() ? 0 : 299);
    }
}

// A group name of 3000 characters keeps every column of its rows.
TEST(Skewgauge, LongGroupNamesKeepEveryColumn) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string sample(3000, 'S');
    TempDir dir;
    writeGroupsFixture(dir, {"@RG\tID:g1\tSM:" + sample}, {record("f", 0, 200, "50M", refBases(199, 50))});
    CommandResult r = run({olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Skewgauge",
                           "--accum_level", "SAMPLE", "--summary", dir.file("s.txt"), dir.file("out.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& file : {dir.file("out.txt"), dir.file("s.txt")}) {
        auto rows = tableRows(file, "ACCUMULATION_LEVEL");
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back()["SAMPLE"], sample) << file;
        for (const std::string& line : splitLines(readFile(file))) {
            if (line.find(sample) == std::string::npos) continue;
            EXPECT_EQ(line.back(), '\t');
        }
    }
}

TEST(SkewgaugeAndSpanhist, ConstructionMessages) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    writeSmallFixture(dir, {"r1\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??"});
    const std::string out = dir.file("out.txt"), summary = dir.file("s.txt");
    struct Case {
        std::vector<std::string> segment;
        std::string message;
    } cases[] = {
        {{"Skewgauge"}, "Skewgauge: missing output file"},
        {{"Skewgauge", "--summary", summary}, "Skewgauge: missing output file"},
        {{"Skewgauge", out}, "Skewgauge: missing option --summary"},
        {{"Skewgauge", "--summary", "", out}, "Skewgauge: missing option --summary"},
        {{"Skewgauge", "--summary", summary, out, dir.file("more.txt")}, "Skewgauge: extra argument after output"},
        {{"Skewgauge", "--window_size", "50", "--summary", summary, out}, "Skewgauge: invalid option ?"},
        {{"Skewgauge", "--summary", dir.file("no/such/dir/s.txt"), out},
         "cannot open file " + dir.file("no/such/dir/s.txt") + ", No such file or directory"},
        {{"Spanhist"}, "Spanhist: missing output file"},
        {{"Spanhist", "--deviations", "3", out}, "Spanhist: unknown option"},
        {{"Spanhist", out, dir.file("more.txt")}, "Spanhist: extra argument after output"},
    };
    CommandResult r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv = {olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo"};
        argv.insert(argv.end(), c.segment.begin(), c.segment.end());
        r = run(argv);
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(summary));
    }
    // Help: the synopsis with the summary option, the three options, no file.
    TempDir help;
    r = run({"/usr/bin/env", "-C", help.path(), olvexBin(), "--help", "algo", "Skewgauge"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* text :
         {"Usage for Skewgauge:\n  olvex -i input.bam -r reference.fa [olvex_options] \\\n"
          "         --algo Skewgauge --summary gc_summary.txt gc_metrics.txt\n\n"
          "Options for Skewgauge:\n",
          "--summary", "Skewgauge summary metrics file", "--accum_level", "{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}",
          "--also_ignore_duplicates", "output metrics when only unique reads are used"})
        EXPECT_NE((r.out + r.err).find(text), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::is_empty(help.path()));
    // Without reads the input check comes before the summary's.
    r = run({olvexBin(), "-r", dir.file("ref.fa"), "--algo", "Skewgauge", out});
    EXPECT_NE(r.err.find("Skewgauge: Missing bam input\n"), std::string::npos) << r.err;
}

TEST(Spanhist, WhichReadsCount) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string s50 = refBases(99, 50);
    // Second reads: (flag, pos, mate pos, insert size).
    const auto second = [&](int flag, int pos1, int mpos1, int isize) {
        return record("p" + std::to_string(flag) + "_" + std::to_string(pos1), 1 + 128 + flag, pos1, "50M", s50, "r",
                      "=\t" + std::to_string(mpos1) + "\t" + std::to_string(isize));
    };
    struct Case {
        const char* name;
        std::vector<std::string> records;
        std::vector<std::string> histogram;
    } cases[] = {
        // Reverse, end 150: mate at 101 (0-based 100) FR, at 161 RF.
        {"reverse_by_mate_position",
         {second(16, 100, 101, -200), second(16, 100, 161, 120)},
         {"insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count", "120\t0\t1", "200\t1\t0"}},
        // Forward: by the insert size's sign, also near the contig start.
        {"forward_by_insert_size_sign",
         {second(32, 2, 200, 248), second(32, 5, 1, -300)},
         {"insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count", "248\t1\t0", "300\t0\t1"}},
        {"same_strands_tandem",
         {second(48, 100, 300, 250), second(0, 100, 300, 250)},
         {"insert_size\tAll_Reads.tandem_count", "250\t2"}},
        {"left_out_first_secondary_duplicate_supplementary_mate_unmapped_size_0",
         {record("a", 1 + 64 + 32, 100, "50M", s50, "r", "=\t300\t250"), second(32 + 256, 100, 300, 250),
          second(32 + 1024, 100, 300, 250), second(32 + 2048, 100, 300, 250), second(32 + 8, 100, 300, 250),
          second(32, 100, 300, 0), record("b", 0, 100, "50M", s50, "r", "=\t300\t250")},
         {"insert_size"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeGroupsFixture(dir, {"@RG\tID:r\tSM:s"}, c.records);
        CommandResult r = run({olvexBin(), "-t", "1", "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo",
                               "Spanhist", dir.file("out.txt")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = splitLines(tablesOf(dir.file("out.txt")));
        auto at = std::find(lines.begin(), lines.end(), c.histogram.front());
        ASSERT_NE(at, lines.end()) << tablesOf(dir.file("out.txt"));
        std::vector<std::string> histogram(at, std::find(at, lines.end(), ""));
        EXPECT_EQ(histogram, c.histogram);
    }
}

// ------------------------------------------------------- against picard-tools

// Windows per GC percent of every contig of `fasta`: [p, p + 100) for
// 1 <= p < length - 100, at most 4 N, GC = C and G bases x 100 / 100.
std::map<int, long> pythonWindows(const std::string& fasta) {
    TempDir dir;
    writeFile(dir.file("count.py"),
              "import sys, collections\n"
              "seqs, name = {}, None\n"
              "for line in open(sys.argv[1]):\n"
              "    line = line.strip()\n"
              "    if line.startswith('>'):\n"
              "        name = line[1:].split()[0]; seqs[name] = []\n"
              "    else:\n"
              "        seqs[name].append(line.upper())\n"
              "counts = collections.Counter()\n"
              "for s in seqs.values():\n"
              "    s = ''.join(s)\n"
              "    for p in range(1, len(s) - 100):\n"
              "        w = s[p:p + 100]\n"
              "        if w.count('N') <= 4:\n"
              "            counts[(w.count('C') + w.count('G')) * 100 // 100] += 1\n"
              "for gc, n in sorted(counts.items()):\n"
              "    print(gc, n)\n");
    std::map<int, long> out;
    for (const std::string& line : splitLines(runOk({python3(), dir.file("count.py"), fasta}))) {
        const size_t blank = line.find(' ');
        out[std::stoi(line.substr(0, blank))] = std::stol(line.substr(blank + 1));
    }
    return out;
}

// Per ACCUMULATION_LEVEL, READS_USED and group against picard-tools; the
// windows against python3. Listed differences: picard prints rows for GC
// percents without windows, which have none here.
TEST(Skewgauge, AgreesWithPicardAndPython) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    ASSERT_TRUE(requireProgram("R")) << "picard-tools draws its charts with R";
    ASSERT_TRUE(requirePython("collections"));
    const std::string bam = dataPath("metrics/metrics.bam"), ref = dataPath("metrics/ref.fa");
    TempDir dir;
    CommandResult r = run({olvexBin(), "-t", "8", "--traverse_param", "20000/100", "-r", ref, "-i", bam, "--algo",
                           "Skewgauge", "--accum_level", "SAMPLE,LIBRARY,READ_GROUP", "--also_ignore_duplicates",
                           "--summary", dir.file("s.txt"), dir.file("out.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    runOk(picardTools(
        {"CollectGcBiasMetrics", "I=" + bam, "R=" + ref, "O=" + dir.file("picard.txt"), "S=" + dir.file("picard_s.txt"),
         "CHART_OUTPUT=" + dir.file("picard.pdf"), "SCAN_WINDOW_SIZE=100", "METRIC_ACCUMULATION_LEVEL=ALL_READS",
         "METRIC_ACCUMULATION_LEVEL=SAMPLE", "METRIC_ACCUMULATION_LEVEL=LIBRARY",
         "METRIC_ACCUMULATION_LEVEL=READ_GROUP", "ALSO_IGNORE_DUPLICATES=true", "VALIDATION_STRINGENCY=SILENT"}));

    const auto key = [](std::map<std::string, std::string>& row) {
        return row["ACCUMULATION_LEVEL"] + "/" + row["READS_USED"] + "/" + groupOf(row);
    };
    const auto near = [](const std::string& ours, const std::string& picard, double relative, double absolute) {
        const double a = std::stod(ours), b = std::stod(picard);
        return std::fabs(a - b) <= std::max(absolute, relative * std::fabs(b));
    };

    // picard names read groups by PU alone: without PU all three are its
    // "unknown". Each of ours holds one library, whose row it must equal.
    const std::map<std::string, std::string> libraryOf = {{"rgA1", "libA1"}, {"rgA2", "libA2"}, {"rgB1", "libB1"}};
    const auto picardKey = [&](std::map<std::string, std::string>& row) {
        if (row["ACCUMULATION_LEVEL"] != "Read Group") return key(row);
        return "Library/" + row["READS_USED"] + "/" + libraryOf.at(row["READ_GROUP"]);
    };
    auto ourSummary = tableRows(dir.file("s.txt"), "ACCUMULATION_LEVEL");
    std::map<std::string, std::map<std::string, std::string>> picardSummary;
    for (auto& p : tableRows(dir.file("picard_s.txt"), "ACCUMULATION_LEVEL")) picardSummary[key(p)] = p;
    ASSERT_EQ(ourSummary.size(), 18u);  // (all, 2 samples, 3 libraries, 3 groups) x (ALL, UNIQUE)
    ASSERT_EQ(picardSummary.size(), 14u);
    for (auto& o : ourSummary) {
        SCOPED_TRACE(key(o));
        ASSERT_TRUE(picardSummary.count(picardKey(o)));
        auto& p = picardSummary[picardKey(o)];
        for (const char* column : {"TOTAL_CLUSTERS", "ALIGNED_READS"})
            EXPECT_TRUE(near(o[column], p[column], 0.01, 0)) << column << " " << o[column] << " " << p[column];
        for (const char* column :
             {"AT_DROPOUT", "GC_NC_0_19", "GC_NC_20_39", "GC_NC_40_59", "GC_NC_60_79", "GC_NC_80_100"})
            EXPECT_TRUE(near(o[column], p[column], 0, 0.01)) << column << " " << o[column] << " " << p[column];
        // Our GC_DROPOUT also takes the GC-50 bin's shortfall, picard's only
        // AT_DROPOUT does; that share is taken from picard's own rows.
        double windows = 0, starts = 0, windows50 = 0, starts50 = 0;
        for (auto& d : tableRows(dir.file("picard.txt"), "ACCUMULATION_LEVEL")) {
            if (key(d) != key(p)) continue;
            windows += std::stod(d["WINDOWS"]);
            starts += std::stod(d["READ_STARTS"]);
            if (d["GC"] == "50") {
                windows50 = std::stod(d["WINDOWS"]);
                starts50 = std::stod(d["READ_STARTS"]);
            }
        }
        const double share50 = std::max(0.0, (windows50 / windows - starts50 / starts) * 100);
        EXPECT_NEAR(std::stod(o["GC_DROPOUT"]), std::stod(p["GC_DROPOUT"]) + share50, 0.01);
    }

    std::map<std::string, std::map<std::string, std::string>> picardDetail;
    for (auto& p : tableRows(dir.file("picard.txt"), "ACCUMULATION_LEVEL")) picardDetail[key(p) + "/" + p["GC"]] = p;
    const std::map<int, long> windows = pythonWindows(ref);
    size_t allRows = 0;
    for (auto& o : tableRows(dir.file("out.txt"), "ACCUMULATION_LEVEL")) {
        const std::string k = picardKey(o) + "/" + o["GC"];
        SCOPED_TRACE(key(o) + "/" + o["GC"]);
        ASSERT_TRUE(picardDetail.count(k));
        auto& p = picardDetail[k];
        EXPECT_EQ(o["WINDOWS"], p["WINDOWS"]);
        EXPECT_TRUE(near(o["READ_STARTS"], p["READ_STARTS"], 0.01, 0)) << o["READ_STARTS"] << " " << p["READ_STARTS"];
        EXPECT_TRUE(near(o["MEAN_BASE_QUALITY"], p["MEAN_BASE_QUALITY"], 0.01, 1)) << o["MEAN_BASE_QUALITY"];
        for (const char* column : {"NORMALIZED_COVERAGE", "ERROR_BAR_WIDTH"})
            EXPECT_TRUE(near(o[column], p[column], 0, 0.01)) << column << " " << o[column] << " " << p[column];
        if (key(o) == "All Reads/ALL/") {
            ++allRows;
            EXPECT_EQ(std::stol(o["WINDOWS"]), windows.at(std::stoi(o["GC"])));
        }
    }
    EXPECT_EQ(allRows, windows.size());
}

// The fixture with some pairs made RF and TANDEM by flipping strand bits.
std::string reorientedBam(const TempDir& dir) {
    writeFile(dir.file("flip.py"),
              "import sys, zlib\n"
              "for line in sys.stdin:\n"
              "    if line.startswith('@'):\n"
              "        sys.stdout.write(line); continue\n"
              "    f = line.split('\\t')\n"
              "    flag, h = int(f[1]), zlib.crc32(f[0].encode()) % 10\n"
              "    if flag & 1 and not flag & 12:\n"
              "        if h < 2: flag ^= 0x30\n"
              "        elif h < 4: flag |= 0x30\n"
              "    f[1] = str(flag)\n"
              "    sys.stdout.write('\\t'.join(f))\n");
    const std::string sam = runOk({"samtools", "view", "-h", dataPath("metrics/metrics.bam")});
    CommandResult flipped = run({python3(), dir.file("flip.py")}, sam);
    EXPECT_EQ(flipped.status, 0) << flipped.err;
    writeFile(dir.file("flipped.sam"), flipped.out);
    runOk({"samtools", "view", "-b", "-o", dir.file("flipped.bam"), dir.file("flipped.sam")});
    runOk({"samtools", "index", dir.file("flipped.bam")});
    return dir.file("flipped.bam");
}

// Per PAIR_ORIENTATION against picard-tools, and the histogram. Listed
// differences: picard also prints MODE_INSERT_SIZE and WIDTH_OF_95_PERCENT.
TEST(Spanhist, AgreesWithPicard) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("picard-tools"));
    ASSERT_TRUE(requireProgram("R")) << "picard-tools draws its charts with R";
    TempDir dir;
    for (const std::string& bam : {dataPath("metrics/metrics.bam"), reorientedBam(dir)}) {
        SCOPED_TRACE(bam);
        CommandResult r = run({olvexBin(), "-t", "8", "--traverse_param", "20000/100", "-r", dataPath("metrics/ref.fa"),
                               "-i", bam, "--algo", "Spanhist", dir.file("ours.txt")});
        ASSERT_EQ(r.status, 0) << r.err;
        runOk(picardTools({"CollectInsertSizeMetrics", "I=" + bam, "O=" + dir.file("picard.txt"),
                           "H=" + dir.file("picard.pdf"), "MINIMUM_PCT=0.05", "DEVIATIONS=10",
                           "VALIDATION_STRINGENCY=SILENT"}));
        auto ours = tableRows(dir.file("ours.txt"), "MEDIAN_INSERT_SIZE");
        std::map<std::string, std::map<std::string, std::string>> picard;
        for (auto& row : tableRows(dir.file("picard.txt"), "MEDIAN_INSERT_SIZE")) picard[row["PAIR_ORIENTATION"]] = row;
        ASSERT_FALSE(ours.empty());
        ASSERT_EQ(ours.size(), picard.size());
        for (auto& o : ours) {
            SCOPED_TRACE(o["PAIR_ORIENTATION"]);
            ASSERT_TRUE(picard.count(o["PAIR_ORIENTATION"]));
            auto& p = picard[o["PAIR_ORIENTATION"]];
            for (const auto& [column, value] : o) {
                if (column == "PAIR_ORIENTATION") continue;
                ASSERT_TRUE(p.count(column)) << column;
                EXPECT_NEAR(std::stod(value), std::stod(p[column]), 0.01) << column;
            }
            EXPECT_EQ(o.size(), 18u);
            // dwgsim drew the inserts around 320.
            EXPECT_LE(std::fabs(std::stod(o["MEDIAN_INSERT_SIZE"]) - 320),
                      std::fabs(std::stod(p["MEDIAN_INSERT_SIZE"]) - 320) + 1e-9);
        }
        auto ourHistogram = tableRows(dir.file("ours.txt"), "insert_size");
        auto picardHistogram = tableRows(dir.file("picard.txt"), "insert_size");
        ASSERT_EQ(ourHistogram.size(), picardHistogram.size());
        for (size_t i = 0; i < ourHistogram.size(); ++i) EXPECT_EQ(ourHistogram[i], picardHistogram[i]) << i;
    }
}

}  // namespace

}  // namespace SkewgaugeSpanhist_test
