// CNV through the executable: every cell of the coverage table against an
// independent pysam count (count_oracle.py) over simulated and hand-made
// reads, the construction and open checks with their exact texts and exit
// statuses, and the settings that --debug prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "SavedPanel.h"
#include "support/TestSupport.h"

namespace CNV_test {

using namespace olvex::test;

namespace {

// Reads on the metrics reference (chr1 180000, chr2 120000, chrS 80 bases)
// in three samples listed out of name order; "mid" has no reads.
const char kEdgeHeader[] =
    "@HD\tVN:1.6\tSO:unsorted\n"
    "@SQ\tSN:chr1\tLN:180000\n@SQ\tSN:chr2\tLN:120000\n@SQ\tSN:chrS\tLN:80\n"
    "@RG\tID:z\tSM:zeta\n@RG\tID:a\tSM:alpha\n@RG\tID:m\tSM:mid\n";

struct EdgeRead {
    const char* name;
    int flag;
    const char* contig;
    int pos;  // 1-based
    const char* cigar;
    bool bases;  // a sequence of the cigar's length, else "*"
    char group;
};

const EdgeRead kEdgeReads[] = {
    {"start", 0, "chr1", 1, "50M", true, 'z'},  // at the contig start
    // Across targets a and b; ending where b begins; no stored bases; soft
    // clips only (no reference base); duplicate; QC-fail; unmapped.
    {"ab", 0, "chr1", 151, "100M", true, 'z'},
    {"touches_b", 0, "chr1", 101, "100M", true, 'a'},
    {"no_bases", 0, "chr1", 151, "100M", false, 'z'},
    {"clips_only", 0, "chr1", 151, "10S", true, 'z'},
    {"dup", 1024, "chr1", 151, "100M", true, 'a'},
    {"qcfail", 512, "chr1", 151, "100M", true, 'a'},
    {"unmapped", 4, "chr1", 151, "*", true, 'a'},
    {"after_b", 0, "chr1", 311, "100M", true, 'a'},  // starting at b's end
    // Across the 1000-base window boundary, from before the interval of the
    // interval case.
    {"window", 0, "chr1", 951, "100M", true, 'a'},
    // Over the position of the nested target the split leaves empty.
    {"nested", 0, "chr1", 1251, "100M", true, 'z'},
    {"deletion", 0, "chr1", 1591, "5M100D5M", true, 'z'},
    {"contig_end", 0, "chr1", 179951, "50M", true, 'z'},
    {"other", 0, "chr2", 501, "100M", true, 'z'},  // a contig without targets
    {"tiny", 0, "chrS", 6, "20M", true, 'a'},
};

std::string edgeSam() {
    std::string sam = kEdgeHeader;
    for (const EdgeRead& r : kEdgeReads) {
        size_t length = 10;  // an unmapped read's
        if (std::string(r.cigar) != "*") {
            length = 0;
            for (uint32_t op : cigarFromText(r.cigar))
                if (std::strchr("MIS=X", "MIDNSHP=XB"[op & 15])) length += op >> 4;
        }
        const std::string seq = r.bases ? randomBases(length, 3) : "*";
        sam += std::string(r.name) + "\t" + std::to_string(r.flag) + "\t" + r.contig + "\t" + std::to_string(r.pos) +
               "\t60\t" + r.cigar + "\t*\t0\t0\t" + seq + "\t*\tRG:Z:" + r.group + "\n";
    }
    return sam;
}

// Unsorted; big holds nest; ghost lies on a contig the reference lacks.
const char kEdgeBed[] =
    "chr1\t1000\t2000\tbig\n"
    "chr1\t100\t200\ta\n"
    "chr1\t200\t300\tb\n"
    "chr1\t1200\t1300\tnest\n"
    "chr1\t5\t20\tedge0\n"
    "chr1\t179990\t180000\tlast\n"
    "chrS\t10\t20\ttiny\n"
    "chrZ\t1\t100\tghost\n";

struct Fixture {
    TempDir dir;
    std::string ref = dataPath("metrics/ref.fa");
    std::string edgeBam = dir.file("edge.bam");
    std::string edgeBed = dir.file("edge.bed");
    std::string captureBed = dataPath("metrics/capture_targets.bed");

    Fixture() {
        writeFile(dir.file("edge.sam"), edgeSam());
        runOk({"samtools", "sort", "--no-PG", "-o", edgeBam, dir.file("edge.sam")});
        runOk({"samtools", "index", edgeBam});
        writeFile(edgeBed, kEdgeBed);
    }
};

// The table without its "##" lines.
std::string tableBody(const std::string& path) {
    std::string body;
    for (const std::string& line : splitLines(readFile(path)))
        if (line.rfind("##", 0) != 0) body += line + "\n";
    return body;
}

// The value of `sample` for target `name` in a table body; -1 when absent.
long cell(const std::string& body, const std::string& name, const std::string& sample) {
    const std::vector<std::string> lines = splitLines(body);
    std::vector<std::string> columns;
    std::string field;
    for (std::istringstream in(lines.at(0)); std::getline(in, field, '\t');) columns.push_back(field);
    const auto at = std::find(columns.begin(), columns.end(), sample);
    if (at == columns.end()) return -1;
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        for (std::istringstream in(line); std::getline(in, field, '\t');) fields.push_back(field);
        if (fields.size() == columns.size() && fields[3] == name)
            return std::stol(fields[size_t(at - columns.begin())]);
    }
    return -1;
}

std::vector<std::string> olvexRun(const std::vector<std::string>& before, const std::vector<std::string>& segment) {
    std::vector<std::string> argv = {olvexBin()};
    argv.insert(argv.end(), before.begin(), before.end());
    argv.insert(argv.end(), {"--algo", "CNV"});
    argv.insert(argv.end(), segment.begin(), segment.end());
    return argv;
}

struct Cell {
    const char* target;
    const char* sample;
    long count;
};

struct CountCase {
    const char* label;
    std::vector<std::string> inputs;  // "{edge}" for the hand-made BAM
    bool edgeTargets;                 // the hand-made BED, else the capture targets
    std::vector<std::string> options;
    std::vector<std::string> segment;
    int padding;
    const char* mask;
    const char* regions;  // as the oracle takes them
    std::vector<Cell> cells;
};

}  // namespace

// Each table equals the oracle's cell by cell (rows in reference order,
// columns sorted by sample name); the hand-made reads pin the rules the
// oracle shares with us; the table of the run made again from that table
// without reads is the same file.
TEST(CNVCounts, EveryCellEqualsAnIndependentCount) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requirePython("pysam"));
    Fixture f;
    const std::string metricsBam = dataPath("metrics/metrics.bam"), captureBam = dataPath("metrics/capture.bam");
    const std::vector<Cell> edgeCells = {{"edge0", "zeta", 1}, {"a", "alpha", 1},    {"a", "zeta", 1},
                                         {"b", "zeta", 1},     {"b", "alpha", 0},    {"big", "alpha", 1},
                                         {"big", "zeta", 2},   {"last", "zeta", 1},  {"tiny", "alpha", 1},
                                         {"a", "mid", 0},      {"nest", "zeta", -1}, {"ghost", "zeta", -1}};
    const CountCase cases[] = {
        {"two simulated BAMs, three samples, eight threads",
         {metricsBam, captureBam},
         false,
         {"-t", "8"},
         {},
         250,
         "0x604",
         "-",
         {{"target_0", "S", 111}, {"target_1", "S", 89}, {"target_1", "SB", 6}}},
        {"hand-made reads", {"{edge}"}, true, {"-t", "2"}, {"--target_padding", "10"}, 10, "0x604", "-", edgeCells},
        {"duplicates passed, QC-fail and unmapped kept out",
         {"{edge}"},
         true,
         {},
         {"--target_padding", "10", "--read_flag_mask", "pass=DUP+QCFAIL+UNMAP"},
         10,
         "0x204",
         "-",
         {{"a", "alpha", 2}, {"b", "alpha", 1}}},
        // The read that begins before the interval is counted; nothing
        // outside it is.
        {"one interval",
         {"{edge}"},
         true,
         {"--interval", "chr1:1001-1100"},
         {"--target_padding", "10"},
         10,
         "0x604",
         "chr1:1001-1100",
         {{"big", "alpha", 1}, {"big", "zeta", 0}, {"a", "alpha", 0}}},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bed = c.edgeTargets ? f.edgeBed : f.captureBed;
        std::vector<std::string> inputs;
        std::vector<std::string> before = c.options;
        before.insert(before.end(), {"-r", f.ref});
        for (const std::string& in : c.inputs) {
            inputs.push_back(in == "{edge}" ? f.edgeBam : in);
            before.insert(before.end(), {"-i", inputs.back()});
        }
        const std::string table = f.dir.file("cov.tsv");
        std::vector<std::string> segment = {"--target", bed};
        segment.insert(segment.end(), c.segment.begin(), c.segment.end());
        segment.insert(segment.end(), {"--create_coverage", table});
        CommandResult r = run(olvexRun(before, segment));
        ASSERT_EQ(r.status, 0) << r.err;

        std::vector<std::string> oracle = {python3(),
                                           std::string(OLVEX_TEST_SRC) + "/algo/cnv/count_oracle.py",
                                           f.ref + ".fai",
                                           bed,
                                           std::to_string(c.padding),
                                           c.mask,
                                           c.regions};
        oracle.insert(oracle.end(), inputs.begin(), inputs.end());
        const std::string body = tableBody(table);
        EXPECT_EQ(body, runOk(oracle));
        for (const Cell& want : c.cells)
            EXPECT_EQ(cell(body, want.target, want.sample), want.count) << want.target << " " << want.sample;
    }

    // The last table read back without reads: the same bytes.
    const std::string again = f.dir.file("again.tsv");
    CommandResult r = run(olvexRun({"-r", f.ref}, {"--target", f.edgeBed, "--target_padding", "10", "--coverage",
                                                   f.dir.file("cov.tsv"), "--create_coverage", again}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(again), readFile(f.dir.file("cov.tsv")));
    // Overlapping input targets and the target the split empties are named.
    r = run(olvexRun({"-r", f.ref, "-i", f.edgeBam}, {"--target", f.edgeBed, "--create_coverage", again}));
    for (const char* line : {"Warning: Invalid input bed file with overlapping intervals between target big and nest.",
                             "Warning: target nest is empty after padding and splitting overlaps; it is not counted.",
                             "Sample list (total 3):", "Target list (total 6)."}) {
        const std::vector<std::string> lines = splitLines(r.err);
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << r.err;
    }
}

}  // namespace CNV_test
