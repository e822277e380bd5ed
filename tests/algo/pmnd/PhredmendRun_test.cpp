// The calibration algo through the executable: the table against an
// independent count, thread counts, shards and merges, the recalibrated
// qualities, the plot file, the warnings and the mode and option errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace PhredmendRun_test {

using namespace olvex::test;

namespace {

const std::string kSmallRef = dataPath("pmnd/small/ref.fa");
const std::string kSmallBam = dataPath("pmnd/small/small.bam");
const std::string kSmallKnown = dataPath("pmnd/small/known.vcf.gz");

std::string script(const char* name) { return std::string(OLVEX_TEST_SRC) + "/algo/pmnd/" + name; }

// olvex with `options`, then the Phredmend segment.
CommandResult olvexRun(std::vector<std::string> options, const std::vector<std::string>& segment) {
    options.insert(options.begin(), olvexBin());
    options.push_back("--algo");
    options.push_back("Phredmend");
    options.insert(options.end(), segment.begin(), segment.end());
    return run(options);
}

// The table of the small fixture with its known sites on two threads,
// made once in the test binary for the tests that read it (in a directory
// kept while the binary runs): the run's result and the table's path.
struct SmallTable {
    CommandResult result;
    std::string table;
};
const SmallTable& smallTable() {
    static const TempDir dir;
    static const SmallTable made = [] {
        SmallTable t;
        t.table = dir.file("small.table");
        t.result = olvexRun({"-t", "2", "-r", kSmallRef, "-i", kSmallBam}, {"-k", kSmallKnown, t.table});
        return t;
    }();
    return made;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Every QualityScore, Context and Cycle cell of the substitutions, and the
// read groups' totals, as pysam counts them.
TEST(PhredmendRun, TableMatchesAnIndependentCount) {
    ASSERT_TRUE(requirePython("pysam"));
    const CommandResult& r = smallTable().result;
    ASSERT_EQ(r.status, 0) << r.err;
    // The group without a platform is named once and never counted.
    EXPECT_EQ(occurrences(r.err, "Phredmend: No platform information for read group rgC, ignored\n"), 1u) << r.err;
    EXPECT_EQ(occurrences(r.err, "Missing VCF file"), 0u);
    const CommandResult oracle =
        run({python3(), script("count_oracle.py"), smallTable().table, kSmallBam, kSmallKnown});
    EXPECT_EQ(oracle.status, 0) << oracle.out << oracle.err;
    std::cout << "count oracle: " << oracle.out;
}

// One thread or eight over small shards, and shards counted apart and
// merged: the same table, byte for byte. Partial files of another layout
// are refused.
TEST(PhredmendRun, ThreadsShardsAndMergesGiveOneTable) {
    TempDir dir;
    const std::vector<std::string> inputs = {"-r", kSmallRef, "-i", kSmallBam};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> o = inputs;
        o.insert(o.end(), extra.begin(), extra.end());
        return o;
    };
    ASSERT_EQ(olvexRun(with({"-t", "1"}), {"-k", kSmallKnown, dir.file("t1.table")}).status, 0);
    const std::string one = readFile(dir.file("t1.table"));
    ASSERT_FALSE(one.empty());
    const CommandResult t8 =
        olvexRun(with({"-t", "8", "--traverse_param", "700/90"}), {"-k", kSmallKnown, dir.file("t8.table")});
    ASSERT_EQ(t8.status, 0) << t8.err;
    EXPECT_EQ(readFile(dir.file("t8.table")), one);

    // Shards cut inside reads; the partial files sum to the whole.
    const std::vector<std::string> parts = {"ctgA:1-7777", "ctgA:7778-15000", "ctgA:15001-24000"};
    std::vector<std::string> merge = {"--merge", dir.file("merged.table")};
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string part = dir.file("p" + std::to_string(i));
        const CommandResult p = olvexRun(with({"-t", "3", "--shard", parts[i]}), {"-k", kSmallKnown, part});
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_NE(readFile(part).substr(0, 2), "#:") << "a shard run writes the binary partial file";
        merge.push_back(part);
    }
    const CommandResult m = olvexRun({}, merge);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(readFile(dir.file("merged.table")), one);
    // In any order: the counts are whole numbers, their sums exact.
    std::vector<std::string> reversed = {"--merge", dir.file("reversed.table")};
    reversed.insert(reversed.end(), merge.rbegin(), merge.rend() - 2);
    ASSERT_EQ(olvexRun({}, reversed).status, 0);
    EXPECT_EQ(readFile(dir.file("reversed.table")), one);

    // A partial file laid out for another maximum cycle.
    ASSERT_EQ(olvexRun(with({"--shard", "ctgA:1-7777"}), {"--cycle_val_max", "300", dir.file("c300")}).status, 0);
    const CommandResult mixed = olvexRun({}, {"--merge", dir.file("mixed.table"), dir.file("p0"), dir.file("c300")});
    EXPECT_NE(mixed.status, 0);
    EXPECT_NE(mixed.err.find("Phredmend: --merge: partial file " + dir.file("c300") + " does not belong with " +
                             dir.file("p0") + ": its maximum_cycle_value is 300, that of " + dir.file("p0") + " 500"),
              std::string::npos)
        << mixed.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("mixed.table")));
}

// Reads simulated with a known error rate, claimed at qualities that do not
// tell it: after a Bamsink pass with the table, the qualities predict the
// mismatches at non-variant positions better than before.
TEST(PhredmendRun, RecalibratedQualitiesMatchTheErrorRate) {
    ASSERT_TRUE(requirePython("pysam"));
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string truth = dir.file("truth.vcf");
    writeFile(truth, readFile(dataPath("sim/sim.mutations.vcf")));
    runOk({"bgzip", "-f", truth});
    runOk({"tabix", "-p", "vcf", truth + ".gz"});
    const std::vector<std::string> inputs = {"-r",  dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval",
                                             "chr3"};
    const CommandResult count = olvexRun(inputs, {"-k", truth + ".gz", dir.file("sim.table")});
    ASSERT_EQ(count.status, 0) << count.err;

    std::vector<std::string> apply = {olvexBin(), "-q", dir.file("sim.table")};
    apply.insert(apply.end(), inputs.begin(), inputs.end());
    apply.insert(apply.end(), {"--algo", "Bamsink", dir.file("recal.bam")});
    const CommandResult sink = run(apply);
    ASSERT_EQ(sink.status, 0) << sink.err;

    const CommandResult m =
        run({python3(), script("measure_quality_error.py"), dataPath("sim/ref.fa"), dataPath("sim/sim.mutations.vcf"),
             "chr3", dataPath("sim/sim.bam"), dir.file("recal.bam")});
    ASSERT_EQ(m.status, 0) << m.err;
    std::istringstream lines(m.out);
    double before = 0, after = 0, rate = 0;
    long bases = 0;
    lines >> before >> bases >> rate >> after;
    std::cout << "mean |reported - empirical| quality: before " << before << ", after " << after << " (" << bases
              << " bases, mismatch rate " << rate << ")\n";
    EXPECT_GT(bases, 300000);
    EXPECT_LT(after, before);
    EXPECT_LT(after, 1.5);
}

// --plot: the header, then the rows of each table with its label, in the
// order Before, After.
TEST(PhredmendRun, PlotFileLabelsItsTables) {
    ASSERT_TRUE(requirePython("scipy"));
    TempDir dir;
    // The table before is the whole fixture's with its known sites.
    ASSERT_EQ(smallTable().result.status, 0) << smallTable().result.err;
    const std::string before = smallTable().table;
    ASSERT_EQ(olvexRun({"-r", kSmallRef, "-i", kSmallBam, "--interval", "ctgA:1-9000"}, {dir.file("b.table")}).status,
              0);
    const CommandResult r =
        olvexRun({}, {"--plot", "--after", dir.file("b.table"), "--before", before, dir.file("plot.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected =
        "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
        "AverageReportedQuality,Accuracy,Recalibration\n";
    for (const auto& [table, label] : {std::pair{before, "Before"}, std::pair{dir.file("b.table"), "After"}}) {
        const CommandResult oracle = run({python3(), script("plot_oracle.py"), table, label});
        ASSERT_EQ(oracle.status, 0) << oracle.err;
        ASSERT_FALSE(oracle.out.empty());
        expected += oracle.out;
    }
    EXPECT_EQ(readFile(dir.file("plot.csv")), expected);
}

// The warnings on read groups and known sites, and the run goes on. (Inputs
// without any read group never reach the algo: the run refuses them.)
TEST(PhredmendRun, WarningsOnReadGroupsAndKnownSites) {
    TempDir dir;
    // The fixture with read group rgA on an unsupported platform.
    std::string header = runOk({"samtools", "view", "-H", kSmallBam});
    header.replace(header.find("PL:ILLUMINA"), 11, "PL:SOLID");
    writeFile(dir.file("header.sam"), header);
    writeFile(dir.file("solid.bam"), runOk({"samtools", "reheader", dir.file("header.sam"), kSmallBam}));
    runOk({"samtools", "index", dir.file("solid.bam")});
    struct Case {
        const char* name;
        std::string bam;
        bool known;
        std::vector<std::string> warnings;
        std::vector<std::string> absent;
    } cases[] = {
        {"no known sites",
         kSmallBam,
         false,
         {"Phredmend: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
          "Phredmend: No platform information for read group rgC, ignored\n"},
         {"No read group"}},
        {"unsupported platform",
         dir.file("solid.bam"),
         true,
         {"Warning: Unsupported platform: SOLID, no recalibration will be performed. \n",
          "Phredmend: No platform information for read group rgC, ignored\n"},
         {"Missing VCF file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> segment;
        if (c.known) segment = {"-k", kSmallKnown};
        segment.push_back(dir.file("w.table"));
        const CommandResult r = olvexRun({"-r", kSmallRef, "-i", c.bam}, segment);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& w : c.warnings) EXPECT_EQ(occurrences(r.err, w), 1u) << r.err;
        for (const std::string& a : c.absent) EXPECT_EQ(occurrences(r.err, a), 0u) << r.err;
    }
    // The SOLID group's reads are never counted: the table names rgB only.
    const std::string table = readFile(dir.file("w.table"));
    EXPECT_EQ(table.find("rgA\t"), std::string::npos);
    EXPECT_NE(table.find("rgB\tM\t"), std::string::npos);
}

TEST(PhredmendRun, ModeAndOptionErrors) {
    TempDir dir;
    const std::string out = dir.file("o.table");
    writeFile(dir.file("other.vcf"),
              "##fileformat=VCFv4.2\n##contig=<ID=ctgA,length=10>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nctgA\t5\t.\tA\tC\t.\t.\t.\n");
    runOk({"bgzip", "-f", dir.file("other.vcf")});
    runOk({"tabix", "-p", "vcf", dir.file("other.vcf.gz")});
    const std::vector<std::string> both = {"-r", kSmallRef, "-i", kSmallBam};
    struct Case {
        std::vector<std::string> options, segment;
        std::string message;
    } cases[] = {
        {{}, {}, "Phredmend: missing output file"},
        {{}, {"--merge", "--plot", out}, "Phredmend: --merge and --plot options are mutally exclusive"},
        {{}, {"--merge", out}, "Phredmend: no partial files for merge"},
        {{}, {out}, "Phredmend: --merge or --plot option is expected, or missing input reference and bam files"},
        {{}, {"--plot", out}, "Phredmend: no input for plot"},
        {{}, {"--plot", out, "x"}, "Phredmend: extra argument after output"},
        {both, {"--merge", out, "p1"}, "Phredmend: --merge must not have input reference or bam files"},
        {both, {"--plot", "--after", "t", out}, "Phredmend: --plot must not have input reference or bam files"},
        {both, {out, "extra"}, "Phredmend: extra argument after output"},
        {both, {"--bogus", out}, "Phredmend: unknown option"},
        {both, {"--cycle_val_max"}, "Phredmend: unknown option"},
        {both, {"--cycle_val_max", "12x", out}, "Phredmend: invalid cycle_val_max 12x"},
        {both, {"--cycle_val_max", " 12", out}, "Phredmend: invalid cycle_val_max  12"},
        {both, {"--cycle_val_max", "0x12", out}, "Phredmend: invalid cycle_val_max 0x12"},
        {both,
         {"-k", dir.file("other.vcf.gz"), out},
         "Phredmend: Contigs in vcf " + dir.file("other.vcf.gz") + " are not compatible with reference"},
        {{"-i", kSmallBam}, {out}, "Phredmend: Missing reference"},
        {{"-r", kSmallRef}, {out}, "Phredmend: Missing bam input"},
        {both, {"--read_flag_mask", "drop=NOSUCHFLAG", out}, ""},
        {{},
         {"--merge", out, dir.file("missing.part")},
         "Phredmend: --merge: Failed to open file " + dir.file("missing.part") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& w : c.segment) words += " " + w;
        SCOPED_TRACE(words);
        const CommandResult r = olvexRun(c.options, c.segment);
        EXPECT_EQ(r.status, 1) << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// read_flag_mask can re-admit duplicates, never reads of mapping quality 0
// or 255 (the fixture has such reads, and no secondary or QC-failed ones).
TEST(PhredmendRun, ReadFlagMaskKeepsItsFixedBits) {
    TempDir dir;
    const std::vector<std::string> inputs = {"-r", kSmallRef, "-i", kSmallBam};
    // Without a mask: the whole fixture's table with its known sites.
    ASSERT_EQ(smallTable().result.status, 0) << smallTable().result.err;
    ASSERT_EQ(olvexRun(inputs, {"-k", kSmallKnown, "--read_flag_mask", "pass=DUP", dir.file("b.table")}).status, 0);
    ASSERT_EQ(olvexRun(inputs, {"-k", kSmallKnown, "--read_flag_mask", "pass=all", dir.file("c.table")}).status, 0);
    EXPECT_EQ(readFile(dir.file("c.table")), readFile(dir.file("b.table")));
    // The observations of rgA's substitutions: more with duplicates.
    auto observations = [&](const std::string& path) {
        for (const std::string& line : splitLines(readFile(path)))
            if (line.rfind("rgA\tM\t", 0) == 0) {
                std::istringstream f(line);
                std::string rg, ev;
                double e, q;
                long n = 0;
                f >> rg >> ev >> e >> q >> n;
                return n;
            }
        return 0L;
    };
    EXPECT_GT(observations(dir.file("b.table")), observations(smallTable().table));
}

}  // namespace PhredmendRun_test
