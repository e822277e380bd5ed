// The read-metrics family through the executable: what each read contributes
// to Stepphred and Phredhist (small SAM fixtures), the construction
// messages, the help and the mode check, both tables against picard-tools,
// and what the framework hands an accumulator (the MetricsProbe test algo)
// against samtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/metrics/MetricsFixture.h"
#include "support/TestSupport.h"

namespace ReadMetricsRun_test {

namespace {

using namespace olvex::test;

// A table of one accumulator followed by the empty table of the
// original-quality accumulator.
std::string fileBody(const std::string& header, const std::vector<std::string>& lines) {
    std::string out = header + "\n";
    for (const std::string& l : lines) out += l + "\n";
    return out + "\n\n\n";
}

TEST(StepphredAndPhredhist, WhatEachReadAdds) {
    ASSERT_TRUE(requireProgram("samtools"));
    // Qualities as phred + 33: '#' 2, '+' 10, '5' 20, '?' 30, 'D' 35.
    struct Case {
        const char* name;
        std::vector<std::string> records;
        std::vector<std::string> stepphred, phredhist;
    } cases[] = {
        {"reverse_strand_counts_cycles_from_the_last_base",
         {"r1\t16\tchr1\t10\t60\t3M\t*\t0\t0\tACG\t+5?"},
         {"1\t30.000000\t", "2\t20.000000\t", "3\t10.000000\t"},
         {"10\t1\t", "20\t1\t", "30\t1\t"}},
        {"no_call_has_a_cycle_but_no_count",
         {"r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACNT\t??#D"},
         {"1\t30.000000\t", "2\t30.000000\t", "3\t2.000000\t", "4\t35.000000\t"},
         {"30\t2\t", "35\t1\t"}},
        {"vendor_failed_secondary_supplementary_add_nothing",
         {"r1\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??", "r2\t512\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t++",
          "r3\t256\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t++", "r4\t2048\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t++"},
         {"1\t30.000000\t", "2\t30.000000\t"},
         {"30\t2\t"}},
        {"second_reads_follow_the_first",
         {"p1\t99\tchr1\t10\t60\t4M\t=\t20\t14\tACGT\t+++5", "p1\t147\tchr1\t20\t60\t4M\t=\t10\t-14\tACGT\t?DDD"},
         {"1\t10.000000\t", "2\t10.000000\t", "3\t10.000000\t", "4\t20.000000\t", "5\t35.000000\t", "6\t35.000000\t",
          "7\t35.000000\t", "8\t30.000000\t"},
         {"10\t3\t", "20\t1\t", "30\t1\t", "35\t3\t"}},
        {"read_without_qualities_counts_no_base",
         {"r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\t*", "r2\t0\tchr1\t12\t60\t2M\t*\t0\t0\tAC\t5?"},
         {"1\t20.000000\t", "2\t30.000000\t", "3\tnan\t", "4\tnan\t"},
         {"20\t1\t", "30\t1\t"}},
        {"unmapped_reads_without_position_count",
         {"r1\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??", "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t++++"},
         {"1\t20.000000\t", "2\t20.000000\t", "3\t10.000000\t", "4\t10.000000\t"},
         {"10\t4\t", "30\t2\t"}},
        {"short_second_reads_leave_cycles_without_bases",
         {"p1\t67\tchr1\t10\t60\t4M\t=\t30\t24\tACGT\t????", "p1\t131\tchr1\t30\t60\t2M\t=\t10\t-24\tAC\t++"},
         {"1\t30.000000\t", "2\t30.000000\t", "3\t30.000000\t", "4\t30.000000\t", "5\t10.000000\t", "6\t10.000000\t",
          "7\tnan\t", "8\tnan\t"},
         {"10\t2\t", "30\t4\t"}},
        {"no_reads_write_only_the_headers", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeSmallFixture(dir, c.records);
        CommandResult r = run({olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Stepphred",
                               dir.file("s.txt"), "--algo", "Phredhist", dir.file("p.txt")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tablesOf(dir.file("s.txt")), fileBody("CYCLE\tMEAN_QUALITY\t", c.stepphred));
        EXPECT_EQ(tablesOf(dir.file("p.txt")), fileBody("QUALITY\tCOUNT_OF_Q\t", c.phredhist));
    }
}

// Every construction failure: exit status 1, the exact message, no file.
TEST(StepphredAndPhredhist, ConstructionFailuresCreateNoFile) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    writeSmallFixture(dir, {"r1\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??"});
    const std::string ref = dir.file("ref.fa"), bam = dir.file("in.bam"), out = dir.file("out.txt");
    struct Case {
        std::vector<std::string> options, segment;
        std::string message;
    } cases[] = {
        {{"-r", ref, "-i", bam}, {"Stepphred", "--pf_reads_only", out}, "Stepphred: unknown option"},
        {{"-r", ref, "-i", bam}, {"Phredhist"}, "Phredhist: missing output file"},
        {{"-r", ref, "-i", bam}, {"Phredhist", out, dir.file("more.txt")}, "Phredhist: extra argument after output"},
        {{"-i", bam}, {"Stepphred", out}, "Error: Stepphred: Missing reference"},
        {{}, {"Phredhist", out}, "Error: Phredhist: Missing reference and bam input"},
        {{"-r", ref}, {"Stepphred", out}, "Error: Stepphred: Missing bam input"},
        {{"-r", ref, "-i", bam},
         {"Phredhist", dir.file("no/such/dir/out.txt")},
         "cannot open file " + dir.file("no/such/dir/out.txt") + ", No such file or directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {olvexBin()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("--algo");
        argv.insert(argv.end(), c.segment.begin(), c.segment.end());
        SCOPED_TRACE(c.message);
        CommandResult r = run(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(dir.file("more.txt")));
    }
}

// The command-line line holds the segment's words as given, but no
// credentials of a URL among them.
TEST(StepphredAndPhredhist, CommandLineLineKeepsNoCredentials) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    writeSmallFixture(dir, {"r1\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??"});
    std::filesystem::create_directories(dir.file("https:/bob:secret@host"));
    const std::string out = dir.path() + "/https://bob:secret@host/s.txt";
    CommandResult r = run({olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Stepphred", out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string first = splitLines(readFile(dir.file("https:/bob:secret@host/s.txt"))).front();
    EXPECT_EQ(first.rfind("#ZelkorinCommandLine: " + olvexBin() + " ", 0), 0u) << first;
    EXPECT_NE(first.find(" --algo Stepphred " + dir.path() + "/https://***@host/s.txt"), std::string::npos) << first;
    EXPECT_EQ(first.find("secret"), std::string::npos) << first;
}

TEST(StepphredAndPhredhist, HelpPrintsTheUsageOnly) {
    for (const char* algo : {"Stepphred", "Phredhist"}) {
        TempDir dir;
        CommandResult r = run({"/usr/bin/env", "-C", dir.path(), olvexBin(), "--help", "algo", algo});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string name = algo;
        EXPECT_NE((r.out + r.err)
                      .find("Usage for " + name +
                            ":\n  olvex -i input.bam -r reference.fa [olvex_options] \\\n         --algo " + name +
                            " metrics.txt\n\n"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("Options for"), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST(StepphredAndPhredhist, ShardedRunsAreRefusedAtOpen) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    writeSmallFixture(dir, {"r1\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??"});
    for (const char* algo : {"Stepphred", "Phredhist"}) {
        CommandResult r = run({olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--shard", "chr1:1-200",
                               "--algo", algo, dir.file("out.txt")});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("Algo " + std::string(algo) + " does not support sharded traversal mode\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.txt")));
    }
}

// The data lines of a picard metrics file's histogram, by its first column.
std::map<long, double> picardHistogram(const std::string& path, const std::string& header) {
    std::map<long, double> out;
    bool inTable = false;
    for (const std::string& line : splitLines(readFile(path))) {
        if (line == header) {
            inTable = true;
            continue;
        }
        if (!inTable) continue;
        if (line.empty()) break;
        std::vector<std::string> f = splitTabs(line);
        out[std::stol(f[0])] = std::stod(f[1]);
    }
    return out;
}

// Our table's data lines (between the header and the first empty line).
std::map<long, std::string> ourTable(const std::string& path, const std::string& header) {
    std::map<long, std::string> out;
    std::vector<std::string> lines = splitLines(tablesOf(path));
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return out;
    EXPECT_EQ(lines[0], header);
    for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        std::vector<std::string> f = splitTabs(lines[i]);
        EXPECT_EQ(f.size(), 3u) << lines[i];
        EXPECT_EQ(f.back(), "") << "each line ends with a tab";
        out[std::stol(f[0])] = f[1];
    }
    return out;
}

TEST(StepphredAndPhredhist, AgreeWithPicard) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("picard-tools"));
    ASSERT_TRUE(requireProgram("R")) << "picard-tools draws its charts with R";
    TempDir dir;
    const std::string bam = dataPath("metrics/metrics.bam");
    CommandResult r =
        run({olvexBin(), "-t", "8", "--traverse_param", "20000/100", "-r", dataPath("metrics/ref.fa"), "-i", bam,
             "--algo", "Stepphred", dir.file("s.txt"), "--algo", "Phredhist", dir.file("p.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    runOk(picardTools({"MeanQualityByCycle", "I=" + bam, "O=" + dir.file("mq.txt"),
                       "CHART_OUTPUT=" + dir.file("mq.pdf"), "PF_READS_ONLY=true", "VALIDATION_STRINGENCY=SILENT"}));
    runOk(picardTools({"QualityScoreDistribution", "I=" + bam, "O=" + dir.file("qd.txt"),
                       "CHART_OUTPUT=" + dir.file("qd.pdf"), "PF_READS_ONLY=true", "VALIDATION_STRINGENCY=SILENT"}));

    std::map<long, double> quality = picardHistogram(dir.file("qd.txt"), "QUALITY\tCOUNT_OF_Q");
    std::map<long, std::string> ours = ourTable(dir.file("p.txt"), "QUALITY\tCOUNT_OF_Q\t");
    ASSERT_GT(quality.size(), 10u);
    std::map<long, double> oursCounted;
    for (const auto& [q, count] : ours) oursCounted[q] = std::stod(count);
    EXPECT_EQ(oursCounted, quality);
    const std::string phredhist = readFile(dir.file("p.txt"));
    ASSERT_GE(phredhist.size(), 5u);
    EXPECT_EQ(phredhist.substr(phredhist.size() - 5), "\t\n\n\n\n") << "three empty lines end the file";

    std::map<long, double> cycles = picardHistogram(dir.file("mq.txt"), "CYCLE\tMEAN_QUALITY");
    std::map<long, std::string> ourCycles = ourTable(dir.file("s.txt"), "CYCLE\tMEAN_QUALITY\t");
    ASSERT_EQ(cycles.size(), 200u);  // 2x100 and 2x90 reads
    ASSERT_EQ(ourCycles.size(), cycles.size());
    for (const auto& [cycle, mean] : cycles) {
        ASSERT_TRUE(ourCycles.count(cycle)) << "cycle " << cycle;
        EXPECT_NEAR(std::stod(ourCycles[cycle]), mean, 1e-5) << "cycle " << cycle;
    }
}

// What the recording accumulator should see of one read: everything but the
// reference window and the mate.
struct SeenRead {
    std::string name, flag, contig;
    long pos = -1, end = -1;
    std::string bytes;
    bool operator<(const SeenRead& o) const {
        return std::tie(name, flag, contig, pos, end, bytes) <
               std::tie(o.name, o.flag, o.contig, o.pos, o.end, o.bytes);
    }
    bool operator==(const SeenRead& o) const { return !(*this < o) && !(o < *this); }
};

std::ostream& operator<<(std::ostream& os, const SeenRead& r) {
    return os << r.name << " " << r.flag << " " << r.contig << ":" << r.pos << "-" << r.end;
}

// The reads samtools returns for `regions` (all reads when empty; "*" for
// those without coordinates), with the reference under each.
std::vector<SeenRead> samtoolsReads(const std::string& bam, const std::vector<std::string>& regions,
                                    const std::map<std::string, std::string>& contigs) {
    std::vector<std::string> argv = {"samtools", "view", bam};
    if (!regions.empty()) argv.push_back("-M");
    argv.insert(argv.end(), regions.begin(), regions.end());
    std::vector<SeenRead> out;
    for (const std::string& line : splitLines(runOk(argv))) {
        std::vector<std::string> f = splitTabs(line);
        SeenRead r;
        r.name = f[0];
        r.flag = f[1];
        r.contig = f[2];
        r.pos = std::stol(f[3]) - 1;
        if (r.contig == "*" || r.pos < 0) {
            r.pos = -1;
            r.bytes = "-";
            out.push_back(r);
            continue;
        }
        long span = 0, n = 0;
        for (char c : f[5]) {
            if (isdigit(static_cast<unsigned char>(c))) {
                n = n * 10 + (c - '0');
                continue;
            }
            if (strchr("MDN=X", c)) span += n;
            n = 0;
        }
        r.end = r.pos + std::max(span, 1L);
        r.bytes = contigs.at(r.contig).substr(r.pos, r.end - r.pos);
        out.push_back(r);
    }
    return out;
}

TEST(ReadMetricsAlgo, EveryReadOnceWithItsReferenceAndOverlappingMate) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string ref = dataPath("metrics/ref.fa"), bam = dataPath("metrics/metrics.bam");
    const std::map<std::string, std::string> contigs = faidxContigs(ref, {"chr1", "chr2", "chrS"});
    // Intervals with a 150-base gap (reads beginning in it reach into the
    // next interval), one across the N run, a few bases of chr2 and the
    // contig shorter than a read.
    const std::vector<std::string> regions = {"chr1:1-3000", "chr1:3151-3400", "chr1:59801-61200", "chr2:100001-100010",
                                              "chrS:1-80"};
    std::string regionText;
    for (const std::string& r : regions) regionText += r + ",";
    struct Layout {
        const char* label;
        std::vector<std::string> options;
    } layouts[] = {
        {"t1", {"-t", "1"}},
        {"t8_20000_100", {"-t", "8", "--traverse_param", "20000/100"}},
        {"t1_intervals", {"-t", "1", "--interval", regionText + "NO_COOR"}},
        {"t8_20000_100_intervals", {"-t", "8", "--traverse_param", "20000/100", "--interval", regionText + "NO_COOR"}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.label);
        const bool intervals = layout.options.size() > 2 && layout.options[layout.options.size() - 2] == "--interval";
        std::vector<SeenRead> expected = samtoolsReads(bam, intervals ? regions : std::vector<std::string>{}, contigs);
        if (intervals) {
            std::vector<SeenRead> unplaced = samtoolsReads(bam, {"*"}, contigs);
            expected.insert(expected.end(), unplaced.begin(), unplaced.end());
        }
        ASSERT_GT(expected.size(), 100u);

        TempDir dir;
        std::vector<std::string> argv = {olvexTestBin(), "-r", ref, "-i", bam};
        argv.insert(argv.end(), layout.options.begin(), layout.options.end());
        argv.insert(argv.end(), {"--algo", "MetricsProbe", dir.file("probe.txt")});
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;

        std::vector<std::string> lines = splitLines(tablesOf(dir.file("probe.txt")));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "NAME\tFLAG\tCONTIG\tPOS\tEND\tREFSTART\tREFLEN\tBYTES\tMATE");
        std::vector<SeenRead> seen;
        std::map<std::pair<std::string, std::string>, std::string> mateOf;  // (name, flag) -> mate flag
        std::map<std::pair<std::string, std::string>, SeenRead> byKey;
        for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
            std::vector<std::string> f = splitTabs(lines[i]);
            ASSERT_EQ(f.size(), 9u) << lines[i];
            SeenRead s{f[0], f[1], f[2], std::stol(f[3]), std::stol(f[4]), f[7]};
            if (s.contig == "*") {
                // Unmapped without a position: one 0 byte at 0, no mate.
                EXPECT_EQ(f[5] + " " + f[6] + " " + f[8], "0 1 *") << lines[i];
                s.pos = -1;
                s.end = -1;
            }
            EXPECT_NE(s.bytes, "OUTSIDE") << lines[i];
            seen.push_back(s);
            mateOf[{s.name, s.flag}] = f[8];
            byKey[{s.name, s.flag}] = s;
        }
        std::vector<SeenRead> a = expected, b = seen;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a.size(), b.size());
        std::vector<SeenRead> missing, extra;
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
        std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
        EXPECT_TRUE(missing.empty()) << missing.size() << " reads not seen, e.g. " << missing.front();
        EXPECT_TRUE(extra.empty()) << extra.size() << " reads seen too often or wrongly, e.g. " << extra.front();

        // Mates: a read's mate is the other read of its name; the read that
        // begins inside its mate always gets it (both are in that window).
        size_t paired = 0;
        for (const auto& [key, mateFlag] : mateOf) {
            const SeenRead& self = byKey[key];
            const SeenRead* other = nullptr;
            for (const auto& [k2, s2] : byKey)
                if (k2.first == key.first && k2.second != key.second) other = &s2;
            if (mateFlag != "*") {
                ++paired;
                ASSERT_NE(other, nullptr) << self;
                EXPECT_EQ(mateFlag, other->flag) << self;
                continue;
            }
            if (other && other->contig == self.contig && self.pos >= 0 && other->pos >= 0 && other->pos <= self.pos &&
                self.pos < other->end)
                ADD_FAILURE() << self << " begins inside its mate but came without it";
        }
        // The fixture's inserts are mostly longer than two reads: few overlap.
        EXPECT_GE(paired, 4u);
    }
}

}  // namespace

}  // namespace ReadMetricsRun_test
