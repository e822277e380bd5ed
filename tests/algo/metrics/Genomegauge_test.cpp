// Genomegauge: what reads of each kind add (small SAM fixtures counted in
// tiny shards and windows), the construction messages, the
// file layout, the statistics of finalize, hetSnpSensitivity against a
// python3 transcription of its rules, and the whole table against
// picard-tools CollectWgsMetrics and samtools depth on the metrics fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/Genomegauge.h"
#include "algo/metrics/MetricsFixture.h"
#include "base/JavaUtilRandom.h"
#include "base/coop/thread_coop.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"

namespace Genomegauge_test {

namespace {

using namespace olvex::test;

using Metrics = Genomegauge::Metrics;

const char kHistogramHeader[] = "coverage\thigh_quality_coverage_count\t";
const char kBaseQualHeader[] = "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t";

std::string g5(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.5g", v);
    return buf;
}

// Our five significant digits against picard's six decimals: equal within
// the rounding of either.
bool sameDigits(const std::string& ours, const std::string& picard) {
    const double o = std::stod(ours), p = std::stod(picard);
    const double ourUnit = o == 0 ? 0 : std::pow(10.0, std::floor(std::log10(std::fabs(o))) - 4);
    return std::fabs(o - p) <= 0.5e-6 + 0.5 * ourUnit + 1e-12;
}

// The output's lines after the command-line line.
std::vector<std::string> outputLines(const std::string& path) {
    std::vector<std::string> lines = splitLines(readFile(path));
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("#ZelkorinCommandLine: ", 0), 0u);
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
}

// Runs Genomegauge over a small fixture of `records` in shards of 60 bases
// and windows of 7 on two threads, so that reads cross windows and shards
// (the harness of tests/main/ShardInvariance_test.cpp holds other layouts
// to the same bytes). The table lines after the command-line line.
std::vector<std::string> runSmall(const std::vector<std::string>& records, const std::vector<std::string>& options,
                                  const std::string& contig = smallContig()) {
    TempDir dir;
    writeSmallFixture(dir, records, contig);
    std::vector<std::string> argv = {
        olvexBin(),         "-t",     "2",          "--traverse_param", "60/7", "-r", dir.file("ref.fa"), "-i",
        dir.file("in.bam"), "--algo", "Genomegauge"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir.file("out.txt"));
    CommandResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return splitLines(tablesOf(dir.file("out.txt")));
}

// A pair: `name` with its first read's flag, position and cigar given, the
// second read a 10M at `matePos` (both mapping quality 60, qualities 40).
std::vector<std::string> pair(const std::string& name, int flag, int pos, const std::string& cigar,
                              const std::string& seq, const std::string& qual, int matePos) {
    return {name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) + "\t60\t" + cigar + "\t=\t" +
                std::to_string(matePos) + "\t0\t" + seq + "\t" + qual,
            name + "\t" + std::to_string(flag & 0x40 ? 0x93 : 0x63) + "\tchr1\t" + std::to_string(matePos) +
                "\t60\t10M\t=\t" + std::to_string(pos) + "\t0\tACGTACGTAC\tIIIIIIIIII"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Genomegauge, WhatEachReadAdds) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string a10(10, 'A'), a20(20, 'A'), a30(30, 'A'), i10(10, 'I'), i20(20, 'I'), i30(30, 'I');
    std::string withN = smallContig();
    withN.replace(100, 10, "NNNNNnnnnn");
    struct Case {
        const char* name;
        std::vector<std::string> records, options;
        // Bases left out by mapping quality, duplication, pairing, quality,
        // overlap and cap.
        double mapq, dupe, unpaired, baseq, overlap, capped;
        std::map<int, int> positionsAtDepth;  // depths above 0
        std::string contig = smallContig();
        int64_t territory = 400;
    } cases[] = {
        // Aligned length: match blocks only (5S10M2I5M3D10M: 25).
        {"low_mapping_quality_by_aligned_length",
         {"m\t99\tchr1\t11\t10\t5S10M2I5M3D10M\t=\t200\t0\t" + std::string(32, 'A') + "\t" + std::string(32, 'I'),
          "m\t147\tchr1\t200\t60\t10M\t=\t11\t0\t" + a10 + "\t" + i10},
         {},
         25,
         0,
         0,
         0,
         0,
         0,
         {{1, 10}}},
        {"duplicate", pair("d", 0x400 | 0x63, 11, "20M", a20, i20, 200), {}, 0, 20, 0, 0, 0, 0, {{1, 10}}},
        // A mate left unmapped and a read without a mate: both unpaired.
        {"mate_unmapped_and_unpaired",
         {"u\t73\tchr1\t11\t60\t20M\t*\t0\t0\t" + a20 + "\t" + i20,
          "s\t0\tchr1\t100\t60\t15M\t*\t0\t0\t" + a20.substr(5) + "\t" + i20.substr(5)},
         {},
         0,
         0,
         35,
         0,
         0,
         0,
         {}},
        {"include_unpaired",
         {"u\t73\tchr1\t11\t60\t20M\t*\t0\t0\t" + a20 + "\t" + i20,
          "s\t0\tchr1\t100\t60\t15M\t*\t0\t0\t" + a20.substr(5) + "\t" + i20.substr(5)},
         {"--include_unpaired", "true"},
         0,
         0,
         0,
         0,
         0,
         0,
         {{1, 35}}},
        // Qualities 2 and 15 and an N read base are bad bases; 20 and 40
        // count.
        {"bad_bases", pair("q", 0x63, 11, "10M", "AAAANAAAAA", "#0I5IIIIII", 200), {}, 0, 0, 0, 3, 0, 0, {{1, 17}}},
        {"min_base_qual_10",
         pair("q", 0x63, 11, "10M", "AAAANAAAAA", "#0I5IIIIII", 200),
         {"--min_base_qual", "10"},
         0,
         0,
         0,
         2,
         0,
         0,
         {{1, 18}}},
        // A read stored without qualities has no usable base.
        {"read_without_qualities", pair("n", 0x63, 11, "10M", a10, "*", 200), {}, 0, 0, 0, 10, 0, 0, {{1, 10}}},
        // A mate inside its partner's span counts once there; a third read
        // of the name (a supplementary part) joins them.
        {"overlapping_mates", pair("o", 0x63, 11, "30M", a30, i30, 21), {}, 0, 0, 0, 0, 10, 0, {{1, 30}}},
        {"overlapping_mates_and_supplementary",
         pair("o", 0x63, 11, "30M", a30, i30, 21) +
             std::vector<std::string>{"o\t2145\tchr1\t16\t60\t10M\t=\t21\t0\t" + a10 + "\t" + i10},
         {},
         0,
         0,
         0,
         0,
         20,
         0,
         {{1, 30}}},
        // Bad bases of one mate leave the other's to count.
        {"overlap_with_a_bad_base",
         pair("o", 0x63, 11, "10M", a10, "##########", 11),
         {},
         0,
         0,
         0,
         10,
         0,
         0,
         {{1, 10}}},
        // Reference N positions: no territory, no depth, but in the aligned
        // length of an excluded read.
        {"reference_n",
         std::vector<std::string>{"m\t99\tchr1\t96\t0\t20M\t=\t300\t0\t" + a20 + "\t" + i20,
                                  "m\t147\tchr1\t300\t0\t10M\t=\t96\t0\t" + a10 + "\t" + i10} +
             pair("k", 0x63, 96, "20M", a20, i20, 301),
         {},
         30,
         0,
         0,
         0,
         0,
         0,
         {{1, 20}},
         withN,
         390},
        // Four pairs over the same positions with a cap of 2.
        {"depth_above_the_cap",
         pair("c1", 0x63, 11, "10M", a10, i10, 301) + pair("c2", 0x63, 11, "10M", a10, i10, 301) +
             pair("c3", 0x63, 11, "10M", a10, i10, 301) + pair("c4", 0x63, 11, "10M", a10, i10, 301),
         {"--coverage_cap", "2"},
         0,
         0,
         0,
         0,
         0,
         40,
         {{2, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--sample_size", "10"});
        const std::vector<std::string> lines = runSmall(c.records, options, c.contig);
        ASSERT_GE(lines.size(), 5u);
        std::map<std::string, std::string> row;
        const std::vector<std::string> names = splitTabs(lines[0]), values = splitTabs(lines[1]);
        ASSERT_EQ(names.size(), values.size());
        for (size_t i = 0; i < names.size(); ++i) row[names[i]] = values[i];

        int64_t covered = 0, positions = 0;
        for (const auto& [depth, n] : c.positionsAtDepth) {
            covered += int64_t(depth) * n;
            positions += n;
        }
        const double total = double(covered) + c.mapq + c.dupe + c.unpaired + c.baseq + c.overlap + c.capped;
        EXPECT_EQ(row["GENOME_TERRITORY"], std::to_string(c.territory));
        EXPECT_EQ(row["PCT_EXC_MAPQ"], g5(c.mapq / total));
        EXPECT_EQ(row["PCT_EXC_DUPE"], g5(c.dupe / total));
        EXPECT_EQ(row["PCT_EXC_UNPAIRED"], g5(c.unpaired / total));
        EXPECT_EQ(row["PCT_EXC_BASEQ"], g5(c.baseq / total));
        EXPECT_EQ(row["PCT_EXC_OVERLAP"], g5(c.overlap / total));
        EXPECT_EQ(row["PCT_EXC_CAPPED"], g5(c.capped / total));
        EXPECT_EQ(row["PCT_1X"], g5(double(positions) / double(c.territory)));
        EXPECT_EQ(row["MEAN_COVERAGE"], g5(double(covered) / double(c.territory)));

        // The depth histogram: every known position once.
        std::map<int, int> histogram;
        for (size_t i = 4; i < lines.size(); ++i) {
            const std::vector<std::string> f = splitTabs(lines[i]);
            ASSERT_EQ(f.size(), 2u) << lines[i];
            if (f[1] != "0") histogram[std::stoi(f[0])] = std::stoi(f[1]);
        }
        std::map<int, int> expected = c.positionsAtDepth;
        if (c.territory > positions) expected[0] = int(c.territory - positions);
        EXPECT_EQ(histogram, expected);
    }
}

// The base-quality column: qualities above 2 of kept reads' bases over
// known positions, at most cap per position; none of a read without
// qualities, and qualities above the cap's line not shown.
TEST(Genomegauge, BaseQualityColumn) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::vector<std::string> records = pair("q", 0x63, 11, "10M", "AAAANAAAAA", "#0I5IIIIII", 200) +
                                             pair("n", 0x63, 31, "10M", "AAAAAAAAAA", "*", 300) +
                                             std::vector<std::string>{"x\t0\tchr1\t50\t0\t3M\t*\t0\t0\tAAA\t&&&"};
    const std::vector<std::string> lines =
        runSmall(records, {"--coverage_cap", "45", "--base_qual_histogram", "true", "--sample_size", "10"});
    ASSERT_EQ(lines.size(), 4u + 46);
    EXPECT_EQ(lines[3], kBaseQualHeader);
    std::map<int, std::string> counts;
    for (size_t i = 4; i < lines.size(); ++i) {
        const std::vector<std::string> f = splitTabs(lines[i]);
        ASSERT_EQ(f.size(), 3u) << lines[i];
        EXPECT_EQ(f[0], std::to_string(i - 4));
        if (f[2] != "0") counts[std::stoi(f[0])] = f[2];
    }
    // Quality 40: seven of q (its N base too) and both mates' ten.
    EXPECT_EQ(counts, (std::map<int, std::string>{{15, "1"}, {20, "1"}, {40, "27"}}));
}

// The base-quality column takes at most cap bases per position: reads
// at one position up to, at and past the cap, ten bases of quality 3 each.
TEST(Genomegauge, BaseQualityCountsStopAtTheCap) {
    ASSERT_TRUE(requireProgram("samtools"));
    const struct {
        int reads;
        const char* counted;
    } cases[] = {{2, "20"}, {3, "30"}, {4, "30"}, {7, "30"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reads);
        std::vector<std::string> records;
        for (int r = 0; r < c.reads; ++r)
            records = records + pair("p" + std::to_string(r), 0x63, 11, "10M", "AAAAAAAAAA", "$$$$$$$$$$", 301);
        const std::vector<std::string> lines =
            runSmall(records, {"--coverage_cap", "3", "--base_qual_histogram", "true", "--sample_size", "10"});
        ASSERT_EQ(lines.size(), 4u + 4);
        EXPECT_EQ(splitTabs(lines[4 + 3]).at(2), c.counted);
    }
}

TEST(Genomegauge, ConstructionTexts) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    writeSmallFixture(dir, pair("p", 0x63, 11, "10M", "AAAAAAAAAA", "IIIIIIIIII", 200));
    const std::string out = dir.file("out.txt");
    const std::vector<std::string> withInputs = {"-r", dir.file("ref.fa"), "-i", dir.file("in.bam")};
    struct Case {
        std::vector<std::string> inputs, segment;
        std::string message;
    } cases[] = {
        {withInputs, {"--min_depth", "3", out}, "Genomegauge: invalid option?"},
        {withInputs, {out, "--sample_size"}, "Genomegauge: invalid option"},
        {withInputs,
         {"--coverage_cap", "0", out},
         "Error: Genomegauge: coverage_cap val 0 is out of range [1, 1000000]\n"},
        // No sample would write a sensitivity of 0.
        {withInputs,
         {"--sample_size", "0", out},
         "Error: Genomegauge: sample_size val 0 is out of range [1, 100000000]\n"},
        // A number is a whole decimal number, never read as 0.
        {withInputs, {"--coverage_cap", "many", out}, "Error: Genomegauge: Invalid coverage_cap value many\n"},
        {withInputs, {"--coverage_cap", "0x10", out}, "Error: Genomegauge: Invalid coverage_cap value 0x10\n"},
        {withInputs, {"--min_map_qual", "abc", out}, "Error: Genomegauge: Invalid min_map_qual value abc\n"},
        {withInputs, {"--sample_size", "1e4", out}, "Error: Genomegauge: Invalid sample_size value 1e4\n"},
        {withInputs,
         {"--include_unpaired", "yes", out},
         "Genomegauge: set true or false for argument include_unpaired"},
        {withInputs,
         {"--base_qual_histogram", "TRUE", out},
         "Genomegauge: set true or false for argument base_qual_histogram"},
        {withInputs, {}, "Genomegauge: missing output file"},
        {withInputs, {out, dir.file("more.txt")}, "Genomegauge: extra argument after output"},
        {{"-i", dir.file("in.bam")}, {out}, "Genomegauge: Missing reference"},
        {withInputs,
         {dir.file("none/out.txt")},
         "Genomegauge: failed to create output file " + dir.file("none/out.txt") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv = {olvexBin()};
        argv.insert(argv.end(), c.inputs.begin(), c.inputs.end());
        argv.insert(argv.end(), {"--algo", "Genomegauge"});
        argv.insert(argv.end(), c.segment.begin(), c.segment.end());
        CommandResult r = run(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }

    // The command-line line keeps no URL credentials: an output name that
    // reads as a URL, made in folders of those names.
    std::filesystem::create_directories(dir.file("https:/user:s3cret@example.invalid"));
    CommandResult r = run({"/usr/bin/env", "-C", dir.path(), olvexBin(), "-r", dir.file("ref.fa"), "-i",
                           dir.file("in.bam"), "--algo", "Genomegauge", "https://user:s3cret@example.invalid/x"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string first = splitLines(readFile(dir.file("https:/user:s3cret@example.invalid/x"))).front();
    EXPECT_EQ(first.find("s3cret"), std::string::npos) << first;
    EXPECT_NE(first.find(" --algo Genomegauge https://***@example.invalid/x"), std::string::npos) << first;
}

// The file: command-line line, metrics header and line, an empty line, the
// histogram header and one line per depth up to the cap, nothing after. The
// cap's row name ends with a blank (shown by the help); --coverage_cap
// reaches it. A sharded run is refused.
TEST(Genomegauge, FileLayoutHelpAndShardedRuns) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    writeSmallFixture(dir, pair("p", 0x63, 11, "10M", "AAAAAAAAAA", "IIIIIIIIII", 200));
    struct Case {
        std::vector<std::string> options;
        size_t histogramLines;
        const char* histogramHeader;
    } cases[] = {
        {{"--sample_size", "10"}, 251, kHistogramHeader},
        {{"--coverage_cap", "30", "--sample_size", "10"}, 31, kHistogramHeader},
        {{"--coverage_cap=7", "--base_qual_histogram", "true", "--sample_size", "10"}, 8, kBaseQualHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.histogramLines);
        std::vector<std::string> argv = {olvexBin(),         "-r",     dir.file("ref.fa"), "-i",
                                         dir.file("in.bam"), "--algo", "Genomegauge"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(dir.file("out.txt"));
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = readFile(dir.file("out.txt"));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_NE(text.substr(text.size() - 2), "\n\n");
        const std::vector<std::string> lines = outputLines(dir.file("out.txt"));
        ASSERT_EQ(lines.size(), 4 + c.histogramLines);
        EXPECT_EQ(lines[0].rfind("GENOME_TERRITORY\tMEAN_COVERAGE\t", 0), 0u);
        EXPECT_EQ(lines[0].back(), '\t');
        EXPECT_EQ(splitTabs(lines[0]).size(), 29u);
        EXPECT_EQ(splitTabs(lines[1]).size(), 29u);
        EXPECT_EQ(lines[1].back(), '\t');
        EXPECT_EQ(lines[2], "");
        EXPECT_EQ(lines[3], c.histogramHeader);
        EXPECT_EQ(splitTabs(lines.back())[0], std::to_string(c.histogramLines - 1));
        EXPECT_NE(lines.back().back(), '\t');
    }

    TempDir help;
    CommandResult r = run({"/usr/bin/env", "-C", help.path(), olvexBin(), "--help", "algo", "Genomegauge"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find("Usage for Genomegauge:\n  olvex -i input.bam -r reference.fa [olvex_options] \\\n"
                        "         --algo Genomegauge [algo_options] metrics.txt\n\nOptions for Genomegauge:\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("--coverage_cap  "), std::string::npos) << text;
    EXPECT_NE(text.find("Maximum coverage limit for histogram"), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::is_empty(help.path()));

    r = run({olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--shard", "chr1:1-200", "--algo",
             "Genomegauge", dir.file("sharded.txt")});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Algo Genomegauge does not support sharded traversal mode\n"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("sharded.txt")));
}

// A contig the reference lists but cannot deliver (its file cut short after
// it was opened) fails the window instead of shrinking the territory; a
// contig the reference lacks counts nothing.
TEST(Genomegauge, UnreadableReferenceFailsTheWindow) {
    TempDir dir;
    writeFile(dir.file("ref.fa"), ">chr1\n" + std::string(400000, 'A') + "\n");
    writeFile(dir.file("ref.fa.fai"), "chr1\t400000\t6\t400000\t400001\n");
    FastaReference reference;
    reference.open(dir.file("ref.fa").c_str());
    std::filesystem::resize_file(dir.file("ref.fa"), 100);
    std::unique_ptr<BAMHandle> input(BAMHandle::open(dataPath("metrics/metrics.bam").c_str(), nullptr, true));
    std::vector<BAMHandle*> inputs = {input.get()};
    ReadCache cache(inputs, nullptr);
    AlgoContext ctx;
    ctx.reference = &reference;
    ctx.cache = &cache;
    ctx.commandLine = "olvex";
    std::vector<std::string> words = {"Genomegauge", dir.file("out.txt")};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    Genomegauge algo(&ctx, int(argv.size()), argv.data());
    AlgoContext threadCtx = ctx;
    threadCtx.shard.start = 300000;
    threadCtx.shard.end = 301000;
    std::unique_ptr<Algo::Engine> engine(algo.newEngine(&threadCtx, 0));
    threadCtx.shard.contig = "chr1";
    engine->start();
    EXPECT_EQ(failureOf([&] { engine->step(300000, 301000); }), "cannot fetch ref in contig chr1");
    delete engine->stop();
    threadCtx.shard.contig = "chrX";
    engine->start();
    EXPECT_EQ(failureOf([&] { engine->step(300000, 301000); }), "(no failure)");
    std::unique_ptr<Algo::Result> result(engine->stop());
    EXPECT_EQ(dynamic_cast<Genomegauge::Result&>(*result).metrics.territory, 0);
}

// Metrics with the given depths, one position each.
Metrics withDepths(const std::vector<int>& depths) {
    Metrics m;
    m.highQuality.assign(251, 0);
    for (int d : depths) ++m.highQuality[size_t(d)];
    m.territory = int64_t(depths.size());
    return m;
}

// The data line's columns by name.
std::map<std::string, std::string> dataRow(const Metrics& m, const Genomegauge::Param& param) {
    const std::vector<std::string> lines = splitLines(m.text(param));
    std::map<std::string, std::string> row;
    const std::vector<std::string> names = splitTabs(lines.at(0)), values = splitTabs(lines.at(1));
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) row[names[i]] = values[i];
    return row;
}

TEST(GenomegaugeMetrics, CoverageStatistics) {
    Genomegauge::Param param;
    param.sampleSize = 0;
    struct Case {
        std::vector<int> depths;
        const char *mean, *sd, *median, *mad;
    } cases[] = {
        {{3, 5, 8}, "5.3333", "2.5166", "5", "2"},
        // Deviations 1.5, 1.5, 2.5 and 3.5: the middle two cut to 1 and 2.
        {{3, 5, 8, 9}, "6.25", "2.7538", "6.5", "1.5"},
        {{7}, "7", "nan", "7", "0"},
        // Both deviations are 0.5, cut to 0 before they are averaged.
        {{10, 11}, "10.5", "0.70711", "10.5", "0"},
        {{2, 4, 4}, "3.3333", "1.1547", "4", "0"},
        {{0, 0, 1, 2, 2, 3, 100}, "15.429", "37.309", "2", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mean);
        Metrics m = withDepths(c.depths);
        m.finalize(param);
        std::map<std::string, std::string> row = dataRow(m, param);
        EXPECT_EQ(row["MEAN_COVERAGE"], c.mean);
        EXPECT_EQ(row["SD_COVERAGE"], c.sd);
        EXPECT_EQ(row["MEDIAN_COVERAGE"], c.median);
        EXPECT_EQ(row["MAD_COVERAGE"], c.mad);
        EXPECT_EQ(row["HET_SNP_SENSITIVITY"], "0");
        EXPECT_EQ(row["HET_SNP_Q"], "0");
    }
}

TEST(GenomegaugeMetrics, ExclusionSharesAndTotals) {
    Genomegauge::Param param;
    param.sampleSize = 0;
    // 900 bases covered at depth 1, 100 excluded as duplicates; 45 of the
    // positions at depth 5 or more.
    Metrics m;
    m.highQuality = {0, 900};
    m.territory = 900;
    m.slots[Metrics::PCT_EXC_DUPE] = 100;
    m.slots[Metrics::PCT_1X] = 900;
    m.slots[Metrics::PCT_1X + 1] = 45;  // PCT_5X
    m.finalize(param);
    std::map<std::string, std::string> row = dataRow(m, param);
    EXPECT_EQ(row["PCT_EXC_DUPE"], "0.1");
    EXPECT_EQ(row["PCT_EXC_TOTAL"], "0.1");
    EXPECT_EQ(row["PCT_EXC_MAPQ"], "0");
    EXPECT_EQ(row["PCT_1X"], "1");
    EXPECT_EQ(row["PCT_5X"], "0.05");

    // Territory 0: the run totals stay, PCT_EXC_TOTAL included (0).
    Metrics empty;
    empty.highQuality.assign(251, 0);
    empty.slots[Metrics::PCT_EXC_MAPQ] = 123456.7;
    empty.slots[Metrics::PCT_EXC_DUPE] = 35.123456;
    empty.slots[Metrics::PCT_EXC_UNPAIRED] = 0.987654;
    empty.slots[Metrics::PCT_EXC_BASEQ] = 3;
    empty.finalize(param);
    const std::vector<std::string> lines = splitLines(empty.text(param));
    ASSERT_EQ(lines.size(), 4u + 251);
    EXPECT_EQ(lines[1], "0\t0\t0\t0\t0\t1.2346e+05\t35.123\t0.98765\t3\t0\t0\t0\t" + std::string() +
                            "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], kHistogramHeader);
    EXPECT_EQ(lines[4], "0\t0");
    EXPECT_EQ(lines.back(), "250\t0");
}

TEST(GenomegaugeMetrics, MergeAddsCountsAndGrowsHistograms) {
    Metrics a, b;
    a.territory = 5;
    a.highQuality = {1, 2};
    a.baseQuals = {0, 0, 0, 7};
    a.slots[Metrics::PCT_EXC_OVERLAP] = 3;
    a.slots[Metrics::PCT_100X] = 1;
    b.territory = 6;
    b.highQuality = {1, 1, 1, 4};
    b.unfiltered = {2};
    b.slots[Metrics::PCT_EXC_OVERLAP] = 4;
    b.slots[Metrics::PCT_100X] = 2;
    b.slots[Metrics::MEAN_COVERAGE] = 9;  // derived: not merged
    b.slots[Metrics::HET_SNP_Q] = 9;
    a.merge(b);
    EXPECT_EQ(a.territory, 11);
    EXPECT_EQ(a.highQuality, (std::vector<int64_t>{2, 3, 1, 4}));
    EXPECT_EQ(a.baseQuals, (std::vector<int64_t>{0, 0, 0, 7}));
    EXPECT_EQ(a.unfiltered, (std::vector<int64_t>{2}));
    EXPECT_EQ(a.slots[Metrics::PCT_EXC_OVERLAP], 7);
    EXPECT_EQ(a.slots[Metrics::PCT_100X], 3);
    EXPECT_EQ(a.slots[Metrics::MEAN_COVERAGE], 0);
    EXPECT_EQ(a.slots[Metrics::HET_SNP_Q], 0);
}

// The rules of the sensitivity transcribed in python3, with the 48-bit
// generator: argv[1] the qualities, argv[2] the depths (comma-separated),
// argv[3] the sample size; prints the result with 17 digits.
const char kSensitivityPython[] = R"(
import sys
MASK = (1 << 48) - 1
class Rng:
    def __init__(self, seed):
        self.s = (seed ^ 0x5DEECE66D) & MASK
    def next(self, bits):
        self.s = (self.s * 0x5DEECE66D + 0xB) & MASK
        return self.s >> (48 - bits)
    def next_double(self):
        return ((self.next(26) << 27) + self.next(27)) * 2.0 ** -53
def parse(text):
    return [float(x) for x in text.split(',')] if text else []
qual, depth, S = parse(sys.argv[1]), parse(sys.argv[2]), int(sys.argv[3])
N = min(len(depth), 1001)
wmax = max([0.0] + qual)
w = [q / wmax for q in qual]
sums = [[] for _ in range(N)]
if S > 0:
    rng = Rng(51)
    for _ in range(S):
        total = 0
        for n in range(N):
            sums[n].append(total)
            got = 0
            for _ in range(600):
                i = int(rng.next_double() * len(w))
                u = rng.next_double()
                if u < w[i]:
                    got = i
                    break
            total += got
T = [(n * 0.3010299956639812 + 3.0) * 10 for n in range(N)]
F = [[0.0] * N for _ in range(N)]
if S > 0:
    for k in range(N):
        s = sorted(sums[k])
        for n in range(N):
            j = next((j for j, v in enumerate(s) if v >= T[n]), None)
            F[k][n] = (S - j) / S if j is not None else 0.0
result = 0.0
prev = []
for n in range(N):
    row = [0.0] * (n + 1)
    row[0] = 0.5 ** n
    for j in range(1, n):
        row[j] = (0.5 * n / j) * prev[j - 1]
    row[n] = row[0]
    result += depth[n] * sum(row[j] * F[j][n] for j in range(n + 1))
    prev = row
print(repr(result))
)";

std::string joined(const std::vector<double>& v) {
    std::ostringstream out;
    out.precision(17);
    for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
    return out.str();
}

TEST(HetSnpSensitivity, AgreesWithTranscription) {
    ASSERT_TRUE(requireProgram("python3"));
    // A run-like quality spread (most bases at 25 to 40) and depths around 8.
    std::vector<double> quality(41, 0.0), depth;
    for (int q = 3; q <= 40; ++q) quality[size_t(q)] = q < 25 ? 0.002 : 0.05 + 0.004 * (q - 25);
    double qsum = 0;
    for (double q : quality) qsum += q;
    for (double& q : quality) q /= qsum;
    for (int n = 0; n <= 20; ++n) depth.push_back(std::exp(-(n - 8.0) * (n - 8.0) / 10.0));
    double dsum = 0;
    for (double d : depth) dsum += d;
    for (double& d : depth) d /= dsum;
    // One quality only: every draw that lands on it gives it, the rest 0.
    std::vector<double> only40(127, 0.0);
    only40[40] = 1;
    std::vector<double> only30(127, 0.0);
    only30[30] = 1;

    struct Case {
        const char* name;
        std::vector<double> quality, depth;
        int sampleSize;
    } cases[] = {
        {"spread", quality, depth, 300},
        {"one_quality_40_depth_1", only40, {0, 1}, 500},
        {"one_quality_30_mixed_depths", only30, {0.1, 0.2, 0.3, 0.4}, 200},
        {"sample_size_1", quality, depth, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double ours = hetSnpSensitivity(c.quality, c.depth, c.sampleSize, 3.0);
        const std::string text = runOk(
            {python3(), "-c", kSensitivityPython, joined(c.quality), joined(c.depth), std::to_string(c.sampleSize)});
        EXPECT_NEAR(ours, std::stod(text), 1e-12);
        EXPECT_EQ(ours, hetSnpSensitivity(c.quality, c.depth, c.sampleSize, 3.0));
    }
}

// The sensitivity the plain way: the generator stepped one draw at a time,
// every sampled sum kept and sorted.
double plainSensitivity(const std::vector<double>& quality, const std::vector<double>& depth, int samples) {
    const size_t n = std::min<size_t>(depth.size(), 1001);
    double wmax = 0;
    for (double w : quality) wmax = std::max(wmax, w);
    std::vector<std::vector<int32_t>> sums(n);
    JavaUtil::Random random(51);
    for (int s = 0; s < samples; ++s) {
        int32_t total = 0;
        for (size_t k = 0; k < n; ++k) {
            sums[k].push_back(total);
            int32_t got = 0;
            for (int attempt = 0; attempt < 600; ++attempt) {
                const size_t i = static_cast<size_t>(random.nextDouble() * static_cast<double>(quality.size()));
                if (random.nextDouble() < quality[i] / wmax) {
                    got = static_cast<int32_t>(i);
                    break;
                }
            }
            total += got;
        }
    }
    for (std::vector<int32_t>& sorted : sums) std::sort(sorted.begin(), sorted.end());
    double result = 0;
    std::vector<double> previous;
    for (size_t m = 0; m < n; ++m) {
        const double threshold = (static_cast<double>(m) * 0.3010299956639812 + 3.0) * 10;
        std::vector<double> row(m + 1, 0.0);
        row[0] = std::pow(0.5, static_cast<double>(m));
        for (size_t j = 1; j < m; ++j)
            row[j] = (0.5 * static_cast<double>(m) / static_cast<double>(j)) * previous[j - 1];
        row[m] = row[0];
        double inner = 0;
        for (size_t j = 0; j <= m; ++j) {
            const std::vector<int32_t>& sorted = sums[j];
            const size_t below = std::lower_bound(sorted.begin(), sorted.end(), threshold,
                                                  [](int32_t v, double t) { return static_cast<double>(v) < t; }) -
                                 sorted.begin();
            if (samples > 0 && below < sorted.size())
                inner += row[j] * (static_cast<double>(sorted.size() - below) / samples);
        }
        result += depth[m] * inner;
        previous = row;
    }
    return result;
}

// Run-sized inputs: qualities spread as a simulator's (most draws miss), one
// dominant binned quality (nearly every draw misses over a hundred times),
// qualities past 93, every third quality (more gaps than the vector scans
// take: the scalar scan on any machine); 251 depths, all of some weight or
// (as a run's are) none past 70 and a gap.
struct RunSized {
    std::vector<std::vector<double>> qualities;
    std::vector<std::vector<double>> depths;
    RunSized() {
        std::vector<double> spread(127, 0.0), binned(127, 0.0), high(127, 0.0), third(127, 0.0);
        for (int q = 6; q <= 32; ++q) spread[size_t(q)] = std::exp(-(q - 18.0) * (q - 18.0) / 12.0);
        binned[2] = 0.05, binned[12] = 0.05, binned[23] = 0.1, binned[37] = 0.8;
        high[40] = 1, high[94] = 2, high[126] = 1;
        for (int q = 4; q <= 40; q += 3) third[size_t(q)] = 1.0 + q % 7;
        qualities = {spread, binned, high, third};
        std::vector<double> depth, shortDepth;
        for (int n = 0; n <= 250; ++n) {
            depth.push_back(n < 60 ? std::exp(-(n - 30.0) * (n - 30.0) / 60.0) : 1e-6);
            shortDepth.push_back(n <= 70 && n != 50 ? depth.back() : 0.0);
        }
        depths = {depth, shortDepth};
        for (std::vector<double>& d : depths) {
            double sum = 0;
            for (double x : d) sum += x;
            for (double& x : d) x /= sum;
        }
    }
};

constexpr SensitivityScan kScans[] = {SensitivityScan::Plain, SensitivityScan::Avx2, SensitivityScan::Avx512};

// Each scan the processor has, bit for bit against the plain way.
TEST(HetSnpSensitivity, SameAsStepByStep) {
    const RunSized inputs;
    for (size_t q = 0; q < inputs.qualities.size(); ++q) {
        for (size_t d = 0; d < inputs.depths.size(); ++d) {
            const double plain = plainSensitivity(inputs.qualities[q], inputs.depths[d], 150);
            EXPECT_GT(plain, 0.0);
            for (SensitivityScan scan : kScans) {
                SCOPED_TRACE(testing::Message()
                             << "quality " << q << " depths " << d << " scan " << static_cast<int>(scan));
                EXPECT_EQ(hetSnpSensitivity(inputs.qualities[q], inputs.depths[d], 150, 3.0, nullptr, scan), plain);
            }
        }
    }
}

// The attempt stream judged in pieces side by side and the samples tallied
// in runs, on pools of 1 to 7 workers: the draws each piece places must
// start where the one stream has them, so the result is bit for bit the
// closing thread's alone. The largest samples take hundreds of pieces.
TEST(HetSnpSensitivity, SameOnAnyPool) {
    const RunSized inputs;
    struct Case {
        size_t quality;
        int samples;
        double alone;
    };
    std::vector<Case> cases;
    for (size_t q = 0; q < inputs.qualities.size(); ++q)
        for (int samples : {1, 97, 600})
            cases.push_back({q, samples,
                             hetSnpSensitivity(inputs.qualities[q], inputs.depths[size_t(samples) % 2], samples, 3.0,
                                               nullptr, SensitivityScan::Plain)});
    for (int workers : {1, 3, 7}) {
        thread_coop pool;
        for (int i = 0; i < workers; ++i) pool.startWorker([] {});
        for (const Case& c : cases) {
            for (SensitivityScan scan : {SensitivityScan::Plain, SensitivityScan::Avx512}) {
                SCOPED_TRACE(testing::Message() << "workers " << workers << " quality " << c.quality << " samples "
                                                << c.samples << " scan " << static_cast<int>(scan));
                EXPECT_EQ(hetSnpSensitivity(inputs.qualities[c.quality], inputs.depths[size_t(c.samples) % 2],
                                            c.samples, 3.0, &pool, scan),
                          c.alone);
            }
        }
        pool.stopWorkers();
    }
}

TEST(HetSnpSensitivity, EdgeCases) {
    std::vector<double> only30(127, 0.0);
    only30[30] = 1;
    std::vector<double> only40(127, 0.0);
    only40[40] = 1;
    // A depth-1 site needs a quality of about 33 alone.
    EXPECT_EQ(hetSnpSensitivity(only30, {0, 1}, 200, 3.0), 0.0);
    // Depth 0 contributes nothing.
    EXPECT_EQ(hetSnpSensitivity(only40, {1}, 200, 3.0), 0.0);
    // About 0.9 % of draws miss all 600 attempts; half the depth-1 sites
    // carry no alternate read.
    EXPECT_NEAR(hetSnpSensitivity(only40, {0, 1}, 2000, 3.0), 0.5 * (1 - std::pow(126.0 / 127, 600)), 0.005);
    for (int s : {0, -5}) EXPECT_EQ(hetSnpSensitivity(only40, {0, 1}, s, 3.0), 0.0);
    EXPECT_EQ(hetSnpSensitivity({}, {0, 1}, 20, 3.0), 0.0);
    EXPECT_EQ(hetSnpSensitivity(only40, {}, 20, 3.0), 0.0);
    // Entries past 1001 are not looked at.
    std::vector<double> depth(1001, 0.0);
    depth[3] = 0.5;
    depth[1000] = 0.25;
    std::vector<double> longer = depth;
    longer.resize(1200, 0.0);
    longer[1100] = 0.25;
    EXPECT_EQ(hetSnpSensitivity(only40, longer, 3, 3.0), hetSnpSensitivity(only40, depth, 3, 3.0));
}

// argv[1] the BAM, argv[2] the reference, argv[3] samtools depth's lines.
// Prints the depth histogram by the counting rules (251 counts, each
// followed by a comma), then the number of positions where samtools depth
// differs for no reason of those rules.
const char kDepthPython[] = R"(
import collections, sys
import pysam
bam, ref, samtools = sys.argv[1], sys.argv[2], sys.argv[3]
fasta = pysam.FastaFile(ref)
good = collections.defaultdict(set)
names = collections.defaultdict(list)
n_base = set()
for r in pysam.AlignmentFile(bam):
    if r.is_unmapped or r.is_secondary or r.is_qcfail or r.is_duplicate or r.mapping_quality < 20:
        continue
    if not r.is_paired or r.mate_is_unmapped:
        continue
    seq, qual = r.query_sequence, r.query_qualities
    for qpos, rpos in r.get_aligned_pairs(matches_only=True):
        key = (r.reference_name, rpos)
        names[key].append(r.query_name)
        if seq[qpos] == 'N':
            n_base.add(key)
        elif qual is not None and qual[qpos] >= 20:
            good[key].add(r.query_name)
histogram = [0] * 251
for contig, length in zip(fasta.references, fasta.lengths):
    bases = fasta.fetch(contig).upper()
    for pos in range(length):
        if bases[pos] != 'N':
            histogram[min(len(good[(contig, pos)]), 250)] += 1
print(''.join('%d,' % c for c in histogram))
unexplained = 0
for line in open(samtools):
    contig, pos, depth = line.split('\t')
    key = (contig, int(pos) - 1)
    if fasta.fetch(contig, key[1], key[1] + 1).upper() == 'N':
        continue
    if min(len(good[key]), 250) != min(int(depth), 250):
        overlap = len(names[key]) != len(set(names[key]))
        if not overlap and key not in n_base:
            unexplained += 1
print('unexplained %d' % unexplained)
)";

// The metrics fixture against picard-tools CollectWgsMetrics with the same
// settings (the PCT_EXC_ columns within 0.005: mapping quality, duplicate
// and unpaired exclusions count aligned lengths here; both histogram
// columns equal), and the depth histogram against samtools depth over the
// reads the filters keep.
TEST(Genomegauge, AgreesWithPicardAndSamtoolsDepth) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string bam = dataPath("metrics/metrics.bam"), ref = dataPath("metrics/ref.fa");
    TempDir dir;
    CommandResult r = run({olvexBin(), "-t", "8", "-r", ref, "-i", bam, "--algo", "Genomegauge",
                           "--base_qual_histogram", "true", dir.file("ours.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    // picard counts vendor-failed duplicates among the duplicates (their
    // aligned bases raise PCT_EXC_DUPE and every share's denominator); such
    // reads are never served to us. Without them (two reads, 200 bases
    // here) every share agrees to the digit.
    runOk({"samtools", "view", "-b", "-F", "0x200", "-o", dir.file("passed.bam"), bam});
    runOk(picardTools({"CollectWgsMetrics", "I=" + dir.file("passed.bam"), "O=" + dir.file("picard.txt"), "R=" + ref,
                       "MINIMUM_MAPPING_QUALITY=20", "MINIMUM_BASE_QUALITY=20", "COVERAGE_CAP=250",
                       "COUNT_UNPAIRED=false", "INCLUDE_BQ_HISTOGRAM=true", "SAMPLE_SIZE=10000",
                       "VALIDATION_STRINGENCY=SILENT"}));
    const auto ours = tableRows(dir.file("ours.txt"), "GENOME_TERRITORY");
    const auto picard = tableRows(dir.file("picard.txt"), "GENOME_TERRITORY");
    ASSERT_EQ(ours.size(), 1u);
    ASSERT_EQ(picard.size(), 1u);
    const auto& o = ours[0];
    const auto& p = picard[0];
    EXPECT_EQ(o.at("GENOME_TERRITORY"), p.at("GENOME_TERRITORY"));
    for (const char* column :
         {"MEAN_COVERAGE", "SD_COVERAGE",      "MEDIAN_COVERAGE", "MAD_COVERAGE",    "PCT_EXC_MAPQ",
          "PCT_EXC_DUPE",  "PCT_EXC_UNPAIRED", "PCT_EXC_BASEQ",   "PCT_EXC_OVERLAP", "PCT_EXC_CAPPED",
          "PCT_EXC_TOTAL", "PCT_1X",           "PCT_5X",          "PCT_10X",         "PCT_15X",
          "PCT_20X",       "PCT_25X",          "PCT_30X",         "PCT_40X",         "PCT_50X",
          "PCT_60X",       "PCT_70X",          "PCT_80X",         "PCT_90X",         "PCT_100X"})
        EXPECT_TRUE(sameDigits(o.at(column), p.at(column)))
            << column << ": " << o.at(column) << " against picard's " << p.at(column);
    EXPECT_GT(std::stod(o.at("PCT_EXC_DUPE")), 0.05);
    // dwgsim's coverage: the pairs of tests/data/metrics/make_fixture.sh
    // (420 and 300 of 2x100, 360 of 2x90) over its 300080 bases.
    const double dwgsim = (420 * 200 + 300 * 200 + 360 * 180) / 300080.0;
    EXPECT_LE(std::fabs(std::stod(o.at("MEAN_COVERAGE")) - dwgsim),
              std::fabs(std::stod(p.at("MEAN_COVERAGE")) - dwgsim) + 5e-6);
    EXPECT_NEAR(std::stod(o.at("HET_SNP_SENSITIVITY")), std::stod(p.at("HET_SNP_SENSITIVITY")), 0.01);
    EXPECT_NEAR(std::stod(o.at("HET_SNP_Q")), std::stod(p.at("HET_SNP_Q")), 1);

    const auto ourHistogram = tableRows(dir.file("ours.txt"), "coverage");
    const auto picardHistogram = tableRows(dir.file("picard.txt"), "coverage");
    ASSERT_EQ(ourHistogram.size(), 251u);
    std::map<std::string, std::map<std::string, std::string>> picardByCoverage;
    for (const auto& row : picardHistogram) picardByCoverage[row.at("coverage")] = row;
    for (const auto& row : ourHistogram) {
        auto it = picardByCoverage.find(row.at("coverage"));
        ASSERT_NE(it, picardByCoverage.end()) << row.at("coverage");
        EXPECT_EQ(row.at("high_quality_coverage_count"), it->second.at("high_quality_coverage_count"))
            << row.at("coverage");
        EXPECT_EQ(row.at("unfiltered_baseq_count"), it->second.at("unfiltered_baseq_count")) << row.at("coverage");
    }

    // The same rule read independently with pysam (distinct names with a
    // usable base per known position, capped), and samtools depth over the
    // paired reads with a mapped mate that are not secondary, vendor-failed
    // or duplicates, mapping quality 20 or more, overlaps within a template
    // counted once, bases of quality 20 or more. samtools keeps one read's
    // base where mates overlap, so a position where the kept base is poor
    // and the other good counts lower there: every difference must lie where
    // two reads of one name overlap, or under an N read base.
    ASSERT_TRUE(requirePython("pysam"));
    runOk({"samtools", "view", "-b", "-f", "0x1", "-F", "0x70C", "-q", "20", "-o", dir.file("kept.bam"), bam});
    writeFile(dir.file("depth.txt"), runOk({"samtools", "depth", "-aa", "-s", "-q", "20", dir.file("kept.bam")}));
    const std::string report = runOk({python3(), "-c", kDepthPython, bam, ref, dir.file("depth.txt")});
    const std::vector<std::string> reportLines = splitLines(report);
    ASSERT_EQ(reportLines.size(), 2u) << report;
    std::string ourCounts;
    for (const auto& row : ourHistogram) ourCounts += row.at("high_quality_coverage_count") + ",";
    EXPECT_EQ(reportLines[0], ourCounts);
    EXPECT_EQ(reportLines[1], "unexplained 0") << report;
}

}  // namespace

}  // namespace Genomegauge_test
