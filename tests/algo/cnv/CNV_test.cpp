// CNV through the executable: every cell of the coverage table against an
// independent pysam count (count_oracle.py) over simulated and hand-made
// reads, the construction and open checks with their exact texts and exit
// statuses, and the settings that --debug prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SavedPanel.h"
#include "algo/cnv/CNV.h"
#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/CoverageTable.h"
#include "readdata/FastaReference.h"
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
    // Still in big after a read has passed the nested target's stop: a
    // cursor moved one target on per target ending before a read's start
    // would have left big behind.
    {"late_big", 0, "chr1", 1596, "50M", true, 'a'},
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

std::vector<std::string> tabFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (std::istringstream in(line); std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

// The fields of target `name`'s row in a table body; empty when absent.
std::vector<std::string> rowOf(const std::string& body, const std::string& name) {
    for (const std::string& line : splitLines(body)) {
        std::vector<std::string> fields = tabFields(line);
        if (fields.size() > 3 && fields[3] == name) return fields;
    }
    return {};
}

// The value of `sample` for target `name` in a table body; -1 when absent.
long cell(const std::string& body, const std::string& name, const std::string& sample) {
    const std::vector<std::string> columns = tabFields(splitLines(body).at(0)), row = rowOf(body, name);
    const auto at = std::find(columns.begin(), columns.end(), sample);
    if (at == columns.end() || row.size() != columns.size()) return -1;
    return std::stol(row[size_t(at - columns.begin())]);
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
    // A single-sample input whose cells above `samtools view -c` counts too,
    // over the target's padded span, with the default mask.
    std::string spotBam = {};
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
                                         {"b", "zeta", 1},     {"b", "alpha", 0},    {"big", "alpha", 2},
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
         {{"target_0", "S", 111}, {"target_1", "S", 89}, {"target_1", "SB", 6}},
         captureBam},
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
        for (const Cell& want : c.cells) {
            EXPECT_EQ(cell(body, want.target, want.sample), want.count) << want.target << " " << want.sample;
            if (c.spotBam.empty() || want.sample != std::string("S")) continue;
            const std::vector<std::string> row = rowOf(body, want.target);
            const std::string region = row[0] + ":" + std::to_string(std::stol(row[1]) + 1) + "-" + row[2];
            EXPECT_EQ(std::stol(runOk({"samtools", "view", "-c", "-F", "0x604", c.spotBam, region})), want.count)
                << region;
        }
    }

    // The last table read back without reads: the same bytes.
    const std::string again = f.dir.file("again.tsv");
    CommandResult r = run(olvexRun({"-r", f.ref}, {"--target", f.edgeBed, "--target_padding", "10", "--coverage",
                                                   f.dir.file("cov.tsv"), "--create_coverage", again}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(again), readFile(f.dir.file("cov.tsv")));
    // Overlapping input targets and the target the split empties are named,
    // and the targets no read of the reference can reach counted.
    r = run(olvexRun({"-r", f.ref, "-i", f.edgeBam}, {"--target", f.edgeBed, "--create_coverage", again}));
    const std::string unreached =
        "Warning: CNV: 1 targets of " + f.edgeBed + " lie on contigs the reference lacks (chrZ); they are not counted";
    for (const std::string& line :
         {std::string("Warning: Invalid input bed file with overlapping intervals between "
                      "target big and nest."),
          std::string("Warning: target nest is empty after padding and splitting overlaps; it "
                      "is not counted."),
          unreached, std::string("Sample list (total 3):"), std::string("Target list (total 6).")}) {
        const std::vector<std::string> lines = splitLines(r.err);
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << r.err;
    }
}

namespace {

struct FailureCase {
    const char* label;
    std::vector<std::string> options;  // before the segment; "{ref}", "{capture}", "{metrics}" resolved
    std::vector<std::string> segment;  // "{dir}", "{targets}" resolved
    int status;
    std::string message;  // a whole line of standard error
};

// Runs every case against the fixture and checks its status, its message
// and that it leaves no output behind.
void expectFailures(const Fixture& f, const std::vector<FailureCase>& cases) {
    auto resolve = [&](std::string w) {
        const std::pair<const char*, std::string> keys[] = {{"{ref}", f.ref},
                                                            {"{capture}", dataPath("metrics/capture.bam")},
                                                            {"{metrics}", dataPath("metrics/metrics.bam")},
                                                            {"{targets}", f.captureBed},
                                                            {"{dir}", f.dir.path()}};
        for (const auto& [key, value] : keys)
            for (size_t at; (at = w.find(key)) != std::string::npos;) w.replace(at, std::strlen(key), value);
        return w;
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> before, segment;
        for (const std::string& w : c.options) before.push_back(resolve(w));
        for (const std::string& w : c.segment) segment.push_back(resolve(w));
        CommandResult r = run(olvexRun(before, segment));
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> lines = splitLines(r.err);
        EXPECT_NE(std::find(lines.begin(), lines.end(), resolve(c.message)), lines.end()) << r.err;
        for (const char* name : {"out", "out.targetWeights", "out.tsv", "out.pon_inverse.txt"})
            EXPECT_FALSE(std::filesystem::exists(f.dir.file(name))) << name;
    }
}

}  // namespace

// Every check of the construction, in its order, with its text (the
// number formats through the error catalogue, hence "Error: "), and the run
// modes the algo refuses.
TEST(CNVCommandLine, EveryCheckEndsTheRunWithItsMessage) {
    Fixture f;
    const std::vector<std::string> reads = {"-r", "{ref}", "-i", "{capture}"};
    auto coverage = [](std::vector<std::string> words) {
        std::vector<std::string> s = {"--target", "{targets}"};
        s.insert(s.end(), words.begin(), words.end());
        s.insert(s.end(), {"--create_coverage", "{dir}/out.tsv"});
        return s;
    };
    expectFailures(
        f,
        {
            {"kmax 50 with nmin 200", reads, coverage({"--kmax", "50"}), 1,
             "CNV: nmin should be larger than 4 * kmax."},
            // The nmin check comes before the count of outputs.
            {"nmin before outputs",
             reads,
             {"--target", "{targets}", "--nmin", "100"},
             1,
             "CNV: nmin should be larger than 4 * kmax."},
            {"padding -1", reads, coverage({"--target_padding", "-1"}), 1,
             "Error: CNV: target_padding value -1 is not an integer >= 0."},
            // Numbers are decimal and whole, as in every algo.
            {"padding in hexadecimal", reads, coverage({"--target_padding", "0x64"}), 1,
             "Error: CNV: Invalid target_padding value 0x64."},
            {"padding after a blank", reads, coverage({"--target_padding", " 100"}), 1,
             "Error: CNV: Invalid target_padding value  100."},
            {"padding with an exponent", reads, coverage({"--target_padding", "1e2"}), 1,
             "Error: CNV: Invalid target_padding value 1e2."},
            {"alpha in hexadecimal", reads, coverage({"--alpha", "0x1p-3"}), 1,
             "Error: CNV: Invalid alpha value 0x1p-3."},
            {"min_target_per_segment 6", reads, coverage({"--min_target_per_segment", "6"}), 1,
             "Error: CNV: min_target_per_segment value 6 is out of range [2, 5]."},
            {"truncate_percentile 50", reads, coverage({"--truncate_percentile", "50"}), 1,
             "Error: CNV: truncate_percentile value 50 is out of range [0.000000, 49.000000]."},
            {"percentile above 100", reads, coverage({"--max_zero_sample_percentile", "100.5"}), 1,
             "Error: CNV: max_zero_sample_percentile value 100.5 is out of range [0.000000, 100.000000]."},
            {"nperm 99", reads, coverage({"--nperm", "99"}), 1, "Error: CNV: nperm value 99 is not an integer >= 100."},
            {"undo_splits none", reads, coverage({"--undo_splits", "none"}), 1,
             "CNV: undoSplits option can only be 'prune' or 'sdundo'."},
            {"kmax 0", reads, coverage({"--kmax", "0"}), 1, "Error: CNV: kmax value 0 is not an integer >= 1."},
            {"negative alpha", reads, coverage({"--alpha", "-0.01"}), 1,
             "Error: CNV: alpha value -0.01 is out of range [0.000000, 1.000000]."},
            {"a number and a letter", reads, coverage({"--kmax", "3O"}), 1, "Error: CNV: Invalid kmax value 3O."},
            {"trim not a number", reads, coverage({"--trim", "abc"}), 1, "Error: CNV: Invalid trim value abc."},
            // The normal quantile of 1 - trim and the share 1 - 2 trim exist
            // only inside (0, 0.5): refused before any read is counted.
            {"trim 0", reads, coverage({"--trim", "0"}), 1,
             "Error: CNV: trim value 0 is out of range (0.000000, 0.500000)."},
            {"trim -1", reads, coverage({"--trim", "-1"}), 1,
             "Error: CNV: trim value -1 is out of range (0.000000, 0.500000)."},
            {"trim whose complement rounds to 1", reads, coverage({"--trim", "5e-17"}), 1,
             "Error: CNV: trim value 5e-17 is too small: 1 - trim rounds to 1."},
            {"trim NaN", reads, coverage({"--trim", "nan"}), 1,
             "Error: CNV: trim value nan is out of range (0.000000, 0.500000)."},
            {"permutations past the stopping boundary's rows", reads, coverage({"--nperm", "2000000000"}), 1,
             "Error: CNV: nperm 2000000000 at alpha 0.01 needs 20000001 rows of the stopping boundary, more than "
             "1000."},
            {"undo_prune NaN", reads, coverage({"--undo_prune", "nan"}), 1,
             "Error: CNV: undo_prune value nan is not a double >= 0.000000."},
            {"outlier_cutoff infinite", reads, coverage({"--outlier_cutoff", "-inf"}), 1,
             "Error: CNV: outlier_cutoff value -inf is out of range."},
            {"neutral_threshold NaN", reads, coverage({"--neutral_threshold", "nan"}), 1,
             "Error: CNV: neutral_threshold value nan is not a double > 0.000000."},
            {"neutral_threshold 0", reads, coverage({"--neutral_threshold", "0"}), 1,
             "Error: CNV: neutral_threshold value 0 is not a double > 0.000000."},
            {"num_eigen_samples -3", reads, coverage({"--num_eigen_samples", "-3"}), 1,
             "Error: CNV: num_eigen_samples value -3 is not an integer >= -1."},
            {"nmin beyond int", reads, coverage({"--nmin", "99999999999"}), 1,
             "Error: CNV: nmin value 99999999999 is out of range."},
            {"unknown option", reads, coverage({"--bogus"}), 1, "CNV: invalid option"},
            {"no output", reads, {"--target", "{targets}", "--create_coverage"}, 1, "CNV: missing output file"},
            {"two outputs", reads, coverage({"{dir}/out"}), 1, "CNV: extra argument after output"},
            {"no reference", {"-i", "{capture}"}, coverage({}), 1, "CNV: missing reference"},
            {"no pon in call mode",
             reads,
             {"--target", "{targets}", "{dir}/out"},
             1,
             "You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create Panel "
             "of Normals."},
            {"neither reads nor coverage",
             {"-r", "{ref}"},
             {"--target", "{targets}", "--create_pon", "{dir}/out"},
             1,
             "CNV: You need to specify either the input BAM file(s) or input target weight file (use --coverage algo "
             "option)."},
            {"no target", reads, {"--create_coverage", "{dir}/out.tsv"}, 1, "CNV: missing target file."},
            {"target file missing",
             reads,
             {"--target", "{dir}/none.bed", "--create_coverage", "{dir}/out.tsv"},
             1,
             "CNV: failed to load target file {dir}/none.bed"},
            {"sharded",
             {"-r", "{ref}", "-i", "{capture}", "--shard", "chr1:1-1000"},
             coverage({}),
             255,
             "Error: Algo CNV does not support sharded traversal mode"},
            {"non-traversal",
             {"-r", "{ref}", "--passthru"},
             coverage({"--coverage", "{dir}/none.tsv"}),
             255,
             "Error: Algo CNV does not support non-traversal mode"},
        });
}

// Built in this process: every option's value reaches its field (a leading
// zero is decimal); the debug level is the process-wide one.
TEST(CNVCommandLine, ValuesReachTheirFields) {
    FastaReference reference;
    reference.open(dataPath("metrics/ref.fa").c_str());
    AlgoContext ctx;
    ctx.reference = &reference;
    TempDir dir;
    std::vector<std::string> words = {"CNV",
                                      "--target",
                                      dataPath("metrics/capture_targets.bed"),
                                      "--coverage",
                                      dir.file("cov.tsv"),
                                      "--create_pon",
                                      "--create_coverage",
                                      "--target_padding",
                                      "016",
                                      "--min_median_target_percentile",
                                      "30",
                                      "--max_zero_sample_percentile",
                                      "3",
                                      "--max_zero_target_percentile",
                                      "4",
                                      "--outlier_median_sample_percentile",
                                      "5",
                                      "--truncate_percentile",
                                      "1e-1",
                                      "--num_eigen_samples",
                                      "7",
                                      "--alpha",
                                      "1",
                                      "--nperm",
                                      "100",
                                      "--min_target_per_segment",
                                      "5",
                                      "--kmax",
                                      "7",
                                      "--nmin",
                                      "29",
                                      "--trim",
                                      "0.1",
                                      "--undo_splits",
                                      "sdundo",
                                      "--undo_prune",
                                      "0.5",
                                      "--undo_SD",
                                      "1",
                                      "--outlier_cutoff",
                                      "0.3",
                                      "--neutral_threshold",
                                      "3",
                                      "--debug",
                                      "0",
                                      "--read_flag_mask",
                                      "pass=all",
                                      dir.file("out")};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    CNV algo(&ctx, static_cast<int>(argv.size()), argv.data());
    const CNV::Param& p = algo.param();
    const std::vector<std::pair<const char*, double>> got = {
        {"target_padding", p.target_padding},
        {"min_median_target_percentile", p.min_median_target_percentile},
        {"max_zero_sample_percentile", p.max_zero_sample_percentile},
        {"max_zero_target_percentile", p.max_zero_target_percentile},
        {"outlier_median_sample_percentile", p.outlier_median_sample_percentile},
        {"truncate_percentile", p.truncate_percentile},
        {"num_eigen_samples", p.num_eigen_samples},
        {"alpha", p.alpha},
        {"nperm", p.nperm},
        {"min_target_per_segment", p.min_target_per_segment},
        {"kmax", p.kmax},
        {"nmin", p.nmin},
        {"boundary_error_rate", p.boundary_error_rate},
        {"trim", p.trim},
        {"undo_prune", p.undo_prune},
        {"undo_SD", p.undo_SD},
        {"outlier_cutoff", p.outlier_cutoff},
        {"neutral_threshold", p.neutral_threshold},
        {"read_flag_mask", p.read_flag_mask}};
    const std::vector<double> want = {16, 30, 3, 4, 5, 0.1, 7, 1, 100, 5, 7, 29, 0.05, 0.1, 0.5, 1, 0.3, 3, 0x204};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].second, want[i]) << got[i].first;
    EXPECT_EQ(p.undo_splits, "sdundo");
    EXPECT_EQ(cnvDebugLevel, 0);
    // With create_pon the table goes beside the panel, create_coverage or not.
    EXPECT_TRUE(algo.createPanelMode());
    EXPECT_EQ(algo.coveragePath(), dir.file("out") + ".targetWeights");
    EXPECT_EQ(algo.outputPaths, (std::vector<std::string>{dir.file("out"), dir.file("out") + ".targetWeights"}));
}

// Every check of open, in its order, with its text, leaving nothing.
TEST(CNVOpen, EveryCheckEndsTheRunWithItsMessage) {
    Fixture f;
    // The padded capture targets, as a table of the capture BAM names them.
    const std::string table = f.dir.file("capture.tsv");
    runOk(olvexRun({"-r", f.ref, "-i", dataPath("metrics/capture.bam")},
                   {"--target", f.captureBed, "--create_coverage", table}));
    std::vector<Target> targets;
    const CoverageTable read = readCoverage(table.c_str(), false, true);
    for (const Target* t : read.matrix->targets()) targets.push_back(*t);
    auto savePanel = [&](const std::string& name) {
        SavedPanel saved(targets, 2, 1);
        saved.panel->rawTargets = saved.control->targets();
        saved.panel->save(f.dir.file(name).c_str());
    };
    savePanel("match.h5");
    targets[3].stop += 1;
    savePanel("other.h5");
    std::string shifted = readFile(table);
    const std::string row = "\t" + std::to_string(targets[2].stop) + "\t" + targets[2].name + "\t";
    shifted.replace(shifted.find(row), row.size(),
                    "\t" + std::to_string(targets[2].stop + 1) + "\t" + targets[2].name + "\t");
    writeFile(f.dir.file("shifted.tsv"), shifted);
    writeFile(f.dir.file("noname.bed"), "chr1\t100\t200\n");
    writeFile(f.dir.file("twice.bed"), "chr1\t100\t200\tt1\nchr2\t100\t200\tt1\n");
    writeFile(f.dir.file("offref.bed"), "chrZ\t1\t100\tt\n");
    writeFile(f.dir.file("regions.txt"), "chr1:1-100\n");
    writeFile(f.dir.file("nan.tsv"), "contig\tstart\tstop\tname\tS\nchr1\t10\t20\tt\t7\nchr1\t30\t40\tu\tnan\n");
    writeFile(f.dir.file("negative.tsv"), "contig\tstart\tstop\tname\tS\nchr1\t10\t20\tt\t-5\nchr1\t30\t40\tu\t7\n");
    writeFile(f.dir.file("huge.tsv"), "contig\tstart\tstop\tname\tS\nchr1\t10\t20\tt\t1e20\nchr1\t30\t40\tu\t7\n");
    writeFile(f.dir.file("short.tsv"), "contig\tstart\tstop\tname\tS\tR\nchr1\t10\t20\tt\t7\n");
    writeFile(f.dir.file("past.bed"), "chr1\t100\t200\tt0\nchr2\t119950\t120001\tt1\n");
    // The capture sample S under a second name beside its own.
    std::string twice = readFile(table);
    twice.replace(twice.find("\tS\n"), 3, "\tS\tS\n");
    for (size_t at = twice.find('\n', twice.find("\tS\tS\n") + 1); at + 1 < twice.size();) {
        const size_t end = twice.find('\n', at + 1);
        const size_t tab = twice.rfind('\t', end);
        twice.insert(end, twice.substr(tab, end - tab));
        at = twice.find('\n', at + 1);
    }
    writeFile(f.dir.file("twice.tsv"), twice);

    const std::vector<std::string> capture = {"-r", "{ref}", "-i", "{capture}"};
    const std::vector<std::string> metrics = {"-r", "{ref}", "-i", "{metrics}"};
    auto coverage = [](const char* bed) {
        return std::vector<std::string>{"--target", bed, "--create_coverage", "{dir}/out.tsv"};
    };
    expectFailures(
        f, {
               {"empty target name", capture, coverage("{dir}/noname.bed"), 255,
                "Target name cannot be empty in the input bed file. Exiting."},
               {"repeated target name", capture, coverage("{dir}/twice.bed"), 255, "Target name t1 is not unique."},
               {"no target on the reference", capture, coverage("{dir}/offref.bed"), 255,
                "CNV: no target of {dir}/offref.bed lies on a contig of the reference."},
               {"region strings name no target", capture, coverage("{dir}/regions.txt"), 1,
                "CNV: --target {dir}/regions.txt holds no target (a BED or interval list file)"},
               {"coverage file of other targets",
                capture,
                {"--target", "{targets}", "--coverage", "{dir}/shifted.tsv", "--create_coverage", "{dir}/out.tsv"},
                255,
                "ERROR: Input bed file does not match targets in the coverage file."},
               {"a coverage value that is no number",
                capture,
                {"--target", "{targets}", "--coverage", "{dir}/nan.tsv", "--create_coverage", "{dir}/out.tsv"},
                255,
                "Error: {dir}/nan.tsv line 3: S \"nan\" is not a finite decimal number from 0 to 9007199254740992"},
               // A read count: a negative one would build a panel of nonsense.
               {"a coverage value that is a negative count",
                capture,
                {"--target", "{targets}", "--coverage", "{dir}/negative.tsv", "--create_coverage", "{dir}/out.tsv"},
                255,
                "Error: {dir}/negative.tsv line 2: S \"-5\" is not a finite decimal number from 0 to 9007199254740992"},
               {"a coverage count past what a double holds exactly",
                capture,
                {"--target", "{targets}", "--coverage", "{dir}/huge.tsv", "--create_coverage", "{dir}/out.tsv"},
                255,
                "Error: {dir}/huge.tsv line 2: S \"1e20\" is not a finite decimal number from 0 to 9007199254740992"},
               {"a coverage row without a sample's value",
                capture,
                {"--target", "{targets}", "--coverage", "{dir}/short.tsv", "--create_coverage", "{dir}/out.tsv"},
                255,
                "Error: {dir}/short.tsv line 2: 5 fields, not the 6 of a target and 2 samples"},
               {"one sample to create a panel",
                capture,
                {"--target", "{targets}", "--create_pon", "{dir}/out"},
                255,
                "ERROR: Need more than one sample to create a Panel of Normals. Recommend at least 40 samples."},
               {"two samples to call",
                metrics,
                {"--target", "{targets}", "--pon", "{dir}/match.h5", "{dir}/out"},
                255,
                "ERROR: Only a single-sample BAM file is supported for CNV call."},
               {"a read sample and a coverage sample to call",
                capture,
                {"--target", "{targets}", "--coverage", "{dir}/capture.tsv", "--pon", "{dir}/match.h5", "{dir}/out"},
                255,
                "ERROR: Only a single-sample BAM file is supported for CNV call."},
               {"a target past its contig's end", capture, coverage("{dir}/past.bed"), 255,
                "CNV: target t1 (chr2:119951-120001) of {dir}/past.bed lies past the end of contig chr2 of length "
                "120000 in the reference"},
               {"a coverage sample that is also a read sample",
                capture,
                {"--target", "{targets}", "--coverage", "{dir}/capture.tsv", "--create_coverage", "{dir}/out.tsv"},
                255,
                "CNV: sample \"S\" is both in the coverage file {dir}/capture.tsv and in the read inputs: they must "
                "hold different samples"},
               {"one sample in two columns of the coverage file",
                {"-r", "{ref}"},
                {"--target", "{targets}", "--coverage", "{dir}/twice.tsv", "--create_pon", "{dir}/out"},
                255,
                "CNV: sample \"S\" names two columns of the coverage file {dir}/twice.tsv"},
               {"panel of other targets",
                capture,
                {"--target", "{targets}", "--pon", "{dir}/other.h5", "{dir}/out"},
                255,
                "ERROR: Input target list does not match that in the Panel of Normals."},
           });
}

// With --debug the settings, then the samples one a line, as recorded in
// tests/data/cnv/debug_settings.txt; the credentials of a URL stay out of
// both the command line and the path.
TEST(CNVSettings, DebugPrintsTheSettingsAsRecorded) {
    Fixture f;
    const std::string metrics = dataPath("metrics/metrics.bam"), capture = dataPath("metrics/capture.bam");
    CommandResult r = run(olvexRun(
        {"-r", f.ref, "-i", metrics, "-i", capture},
        {"--target", f.captureBed, "--debug", "1", "--target_padding", "100", "--min_median_target_percentile", "20",
         "--num_eigen_samples", "7", "--pon", "https://user:secret@host.invalid/p.h5?X-Amz-Signature=abc",
         "--create_coverage", f.dir.file("c.tsv")}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = readFile(dataPath("cnv/debug_settings.txt"));
    for (auto [token, value] : {std::pair<std::string, std::string>{"{BIN}", olvexBin()},
                                {"{REF}", f.ref},
                                {"{METRICS}", metrics},
                                {"{CAPTURE}", capture},
                                {"{TARGETS}", f.captureBed},
                                {"{DIR}", f.dir.path()}})
        for (size_t at; (at = want.find(token)) != std::string::npos;) want.replace(at, token.size(), value);
    std::string got;
    bool inSettings = false;
    for (const std::string& line : splitLines(r.err)) {
        if (line.rfind("cmdline = ", 0) == 0) inSettings = true;
        const bool listed = line.rfind("Sample list", 0) == 0 || line.rfind("Target list", 0) == 0 ||
                            (line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[0])) && line[1] == '.');
        if (inSettings || listed) got += line + "\n";
        if (line.rfind("targetWeights = ", 0) == 0) inSettings = false;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
}

}  // namespace CNV_test
