// Stepnucs and Phredcount through the executable: what reads of each kind
// add (small SAM fixtures), their option messages, and their tables against
// picard-tools CollectBaseDistributionByCycle and CollectQualityYieldMetrics
// (and a sum over samtools view) on the metrics fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/MetricsFixture.h"
#include "support/TestSupport.h"

namespace StepnucsPhredcount_test {

namespace {

using namespace olvex::test;

// Runs `algo` with `options` over the small fixture of `records`; returns
// the table after the command-line line.
std::string runSmall(const std::string& algo, const std::vector<std::string>& records,
                     const std::vector<std::string>& options) {
    TempDir dir;
    writeSmallFixture(dir, records);
    // The algo's own options must stand between its name and the output path, so the argument list
    // is cut off after the algo name, the options are appended, and the output goes last.
    std::vector<std::string> argv = {olvexBin(),         "-t",     "1", "-r", dir.file("ref.fa"), "-i",
                                     dir.file("in.bam"), "--algo", algo};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir.file("out.txt"));
    CommandResult r = run(argv);
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed run is
    // recorded here and the caller's comparison still takes place.
    EXPECT_EQ(r.status, 0) << r.err;
    return tablesOf(dir.file("out.txt"));
}

// Builds the exact expected text: the header, one line per entry, then a blank line. With no
// entries, the header and the blank line remain, which is what the cases without reads expect.
std::string table(const std::string& header, const std::vector<std::string>& lines) {
    std::string out = header + "\n";
    for (const std::string& l : lines) out += l + "\n";
    return out + "\n";
}

// READ_END, CYCLE and the five percentages.
std::string cycleLine(int end, int cycle, const char* a, const char* c, const char* g, const char* t, const char* n) {
    // The row ends with a tab after PCT_N although the header has none there. The tables are
    // compared as whole strings, so that tab has to stay.
    return std::to_string(end) + "\t" + std::to_string(cycle) + "\t" + a + "\t" + c + "\t" + g + "\t" + t + "\t" + n +
           "\t";
}

// Column order has to match the argument order of cycleLine, which joins the values by position.
const char kStepnucsHeader[] = "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N";
// Percentages are matched as printed text with six decimals, not as numbers. A cycle with no reads
// has nothing to divide by and prints nan, which differs from a zero percentage.
const char kZero[] = "0.000000", kAll[] = "100.000000", kNan[] = "nan";

TEST(Stepnucs, WhatEachReadAdds) {
    // A failed ASSERT leaves the test at once, before a fixture is written.
    ASSERT_TRUE(requireProgram("samtools"));
    // A mapped read, a secondary, a supplementary, a vendor-failed and an
    // unmapped read without coordinates.
    const std::vector<std::string> mixed = {
        "r1\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\tII", "r2\t256\tchr1\t10\t60\t2M\t*\t0\t0\tGG\tII",
        "r3\t2048\tchr1\t10\t60\t2M\t*\t0\t0\tGG\tII", "r4\t512\tchr1\t10\t60\t2M\t*\t0\t0\tTT\tII",
        "u1\t4\t*\t0\t0\t*\t*\t0\t0\tCA\tII"};
    // By default r1 (AC), r4 (TT) and u1 (CA) count, so cycle 1 holds A, T, C and cycle 2 holds C,
    // T, A, one third each. The GG of r2 and r3 would show up in PCT_G, which stays zero. The PF
    // filter drops r4 and leaves A and C at half each; the aligned filter drops u1 and leaves A
    // and T, then C and T.
    const char third[] = "33.333333";
    // In the paired case, flag 67 carries the first-read bit 64 and flag 131 the second-read bit
    // 128. The longest read has 4 bases, so second reads start at cycle 5 and fill a block of
    // equal length, 5 to 8. The second read has 2 bases, which leaves 7 and 8 empty.
    struct Case {
        const char* name;
        // SAM records for the fixture, options placed after the algo name, and the expected data
        // rows in output order.
        std::vector<std::string> records, options, lines;
    } cases[] = {
        // Counted as stored, from the last base: N, T, G, C, A.
        {"reverse_strand_from_the_last_base_uncomplemented",
         {"r1\t16\tchr1\t10\t60\t5M\t*\t0\t0\tACGTN\tIIIII"},
         {},
         {cycleLine(1, 1, kZero, kZero, kZero, kZero, kAll), cycleLine(1, 2, kZero, kZero, kZero, kAll, kZero),
          cycleLine(1, 3, kZero, kZero, kAll, kZero, kZero), cycleLine(1, 4, kZero, kAll, kZero, kZero, kZero),
          cycleLine(1, 5, kAll, kZero, kZero, kZero, kZero)}},
        {"defaults_count_vendor_failed_and_unmapped",
         mixed,
         {},
         {cycleLine(1, 1, third, third, kZero, third, kZero), cycleLine(1, 2, third, third, kZero, third, kZero)}},
        {"pf_reads_only",
         mixed,
         {"--pf_reads_only", "true"},
         {cycleLine(1, 1, "50.000000", "50.000000", kZero, kZero, kZero),
          cycleLine(1, 2, "50.000000", "50.000000", kZero, kZero, kZero)}},
        {"aligned_reads_only",
         mixed,
         {"--aligned_reads_only", "true"},
         {cycleLine(1, 1, "50.000000", kZero, kZero, "50.000000", kZero),
          cycleLine(1, 2, kZero, "50.000000", kZero, "50.000000", kZero)}},
        {"pf_reads_only_with_aligned_reads_only_false",
         mixed,
         {"--aligned_reads_only", "false", "--pf_reads_only", "true"},
         {cycleLine(1, 1, "50.000000", "50.000000", kZero, kZero, kZero),
          cycleLine(1, 2, "50.000000", "50.000000", kZero, kZero, kZero)}},
        // Second reads follow the longest read; their cycles that no second
        // read reached print nan.
        {"second_reads_numbered_after_the_longest",
         {"p1\t67\tchr1\t10\t60\t4M\t=\t30\t24\tACGT\tIIII", "p1\t131\tchr1\t30\t60\t2M\t=\t10\t-24\tGN\tII"},
         {},
         {cycleLine(1, 1, kAll, kZero, kZero, kZero, kZero), cycleLine(1, 2, kZero, kAll, kZero, kZero, kZero),
          cycleLine(1, 3, kZero, kZero, kAll, kZero, kZero), cycleLine(1, 4, kZero, kZero, kZero, kAll, kZero),
          cycleLine(2, 5, kZero, kZero, kAll, kZero, kZero), cycleLine(2, 6, kZero, kZero, kZero, kZero, kAll),
          cycleLine(2, 7, kNan, kNan, kNan, kNan, kNan), cycleLine(2, 8, kNan, kNan, kNan, kNan, kNan)}},
        {"no_reads_no_lines", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the complete text also checks row order, tabs and the closing blank line, and
        // that no extra row appears.
        EXPECT_EQ(runSmall("Stepnucs", c.records, c.options), table(kStepnucsHeader, c.lines));
    }
}

// Phredcount's one data line from the eleven counters.
std::string yieldLine(const std::vector<long>& v) {
    // Values are joined by position, so the caller must give them in the order of
    // kPhredcountHeader. Each one is followed by a tab, the last included, as in cycleLine.
    std::string out;
    for (long x : v) out += std::to_string(x) + "\t";
    return out;
}

// This order fixes the meaning of every count vector below. Total and PF columns alternate, except
// that READ_LENGTH stands third and has no PF partner.
const char kPhredcountHeader[] =
    "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\tPF_Q30_BASES\t"
    "Q20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD";

// Yields are quality sums divided by 20 with the remainder dropped. In the first case
// 19+20+29+30+40 = 138 gives 6; four bases reach 20 and two reach 30.
TEST(Phredcount, WhatEachReadAdds) {
    ASSERT_TRUE(requireProgram("samtools"));
    // Qualities as phred + 33: '4' 19, '5' 20, '>' 29, '?' 30, 'I' 40.
    const std::vector<std::string> mixed = {
        "r1\t512\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??", "r2\t256\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??",
        "r3\t2048\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??", "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t5555"};
    // Two reads of 100 bases and one of 101 make 301 bases. Divided by 3 reads that is 100.33, and
    // READ_LENGTH shows 100.
    const std::string len100(100, 'A'), len101(101, 'A');
    // For the mixed reads, r1 (two bases at 30, vendor-failed) and u1 (four at 20) count by
    // default. That gives 6 bases over 2 reads, so length 3, and a yield of (60+80)/20 = 7, of
    // which PF is 80/20 = 4. Including r2 or r3 adds 2 bases and 60 to the sum, so the yield
    // becomes 10 and the length 8/3, cut to 2. With both included the yield is 260/20 = 13.
    struct Case {
        const char* name;
        std::vector<std::string> records, options;
        // Eleven values in header order. In the case without stored qualities, r2's two bases at
        // 20 alone make the yield 40/20 = 2; four values of 255 would have raised it to 53.
        // Without reads the length is expected as 0, not as a failed division.
        std::vector<long> counts;
    } cases[] = {
        {"qualities_19_20_29_30_40_yield_6",
         {"r1\t0\tchr1\t10\t60\t5M\t*\t0\t0\tACGTA\t45>?I"},
         {},
         {1, 1, 5, 5, 5, 4, 4, 2, 2, 6, 6}},
        {"read_length_truncates",
         {"r1\t0\tchr1\t10\t60\t100M\t*\t0\t0\t" + len100 + "\t" + std::string(100, '5'),
          "r2\t0\tchr1\t20\t60\t100M\t*\t0\t0\t" + len100 + "\t" + std::string(100, '5'),
          "r3\t0\tchr1\t30\t60\t101M\t*\t0\t0\t" + len101 + "\t" + std::string(101, '5')},
         {},
         {3, 3, 100, 301, 301, 301, 301, 0, 0, 301, 301}},
        {"vendor_failed_counts_outside_pf_and_unmapped_counts", mixed, {}, {2, 1, 3, 6, 4, 6, 4, 2, 0, 7, 4}},
        {"include_secondary", mixed, {"--include_secondary", "true"}, {3, 2, 2, 8, 6, 8, 6, 4, 2, 10, 7}},
        {"include_supplementary", mixed, {"--include_supplementary", "true"}, {3, 2, 2, 8, 6, 8, 6, 4, 2, 10, 7}},
        {"include_both",
         mixed,
         {"--include_secondary", "true", "--include_supplementary", "true"},
         {4, 3, 2, 10, 8, 10, 8, 6, 4, 13, 10}},
        // Stored without qualities: bases, but no quality of 255 each.
        {"read_without_qualities_adds_bases_only",
         {"r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\t*", "r2\t0\tchr1\t12\t60\t2M\t*\t0\t0\tAC\t55"},
         {},
         {2, 2, 3, 6, 6, 2, 2, 0, 0, 2, 2}},
        {"no_reads_eleven_zeros", {}, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected table has one data line even when there are no reads, unlike the Stepnucs
        // table, which then has no rows.
        EXPECT_EQ(runSmall("Phredcount", c.records, c.options), table(kPhredcountHeader, {yieldLine(c.counts)}));
    }
}

TEST(StepnucsAndPhredcount, OptionMessages) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    writeSmallFixture(dir, {"r1\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??"});
    // The cases share this path and nothing creates it beforehand. A case that left a file here
    // would also make the later existence checks fail.
    const std::string out = dir.file("out.txt");
    struct Case {
        // Everything that follows --algo: the algo name, its options and its output. Some cases
        // put the output before the faulty argument, to show that an output path already read does
        // not lead to a file.
        std::vector<std::string> segment;
        // The boolean cases pin down that True, FALSE, 1, yes and an empty value are refused.
        // Options belong to one algo: Stepnucs rejects --adapter_seq and Phredcount rejects
        // --aligned_reads_only, although another algo accepts each of them.
        std::string message;
    } cases[] = {
        {{"Stepnucs", "--aligned_reads_only", "True", out},
         "Stepnucs: set true or false for argument aligned_reads_only"},
        {{"Stepnucs", "--pf_reads_only", "1", out}, "Stepnucs: set true or false for argument pf_reads_only"},
        {{"Stepnucs", "--pf_reads_only", "", out}, "Stepnucs: set true or false for argument pf_reads_only"},
        {{"Stepnucs", out, "--pf_reads_only"}, "Stepnucs: unknown option"},
        {{"Stepnucs", "--adapter_seq", "A", out}, "Stepnucs: unknown option"},
        {{"Phredcount", "--include_secondary", "yes", out},
         "Phredcount: set true or false for argument include_secondary"},
        {{"Phredcount", "--include_supplementary", "FALSE", out},
         "Phredcount: set true or false for argument include_supplementary"},
        {{"Phredcount", "--aligned_reads_only", "true", out}, "Phredcount: unknown option"},
        {{"Phredcount", out, dir.file("more.txt")}, "Phredcount: extra argument after output"},
        {{"Stepnucs"}, "Stepnucs: missing output file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // --algo comes last so that the segment can be appended directly after it.
        std::vector<std::string> argv = {olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo"};
        argv.insert(argv.end(), c.segment.begin(), c.segment.end());
        CommandResult r = run(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        // The newline in the search ties the message to the end of its line, so longer wording
        // would fail. A search is used instead of equality because stderr may hold other lines.
        EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Help: the usage (options shown for Mapsummary and Phredcount), the option
// list, no file. A sharded run is refused when the algos open.
TEST(MapsummaryStepnucsPhredcount, HelpAndShardedRuns) {
    ASSERT_TRUE(requireProgram("samtools"));
    struct Case {
        // The usage line expected after the fixed program part. It shows [algo_options] for two of
        // the algos but not for Stepnucs, so it cannot be built from the name alone.
        std::string algo, segment;
        // Fragments looked up one by one, so neither their order nor the text between them is
        // checked.
        std::vector<std::string> options;
    } cases[] = {
        {"Mapsummary",
         "--algo Mapsummary [algo_options] metrics.txt",
         {"      --adapter_seq     Comma separated list of adapters\n                        (default: 6 illumina "
          "adapters)\n"}},
        {"Stepnucs",
         "--algo Stepnucs metrics.txt",
         {"      --aligned_reads_only\n",
          "      --pf_reads_only   Calculate the base distribution over PF reads only\n"
          "                        (default: false)\n"}},
        {"Phredcount",
         "--algo Phredcount [algo_options] metrics.txt",
         {"      --include_secondary\n", "      --include_supplementary\n"}},
    };
    TempDir dir;
    writeSmallFixture(dir, {"r1\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algo);
        // A fresh empty directory for each case, used as the working directory of the help run.
        TempDir help;
        // env -C changes directory before starting the program, so a file written under a relative
        // name would land in the empty directory and be noticed below.
        CommandResult r = run({"/usr/bin/env", "-C", help.path(), olvexBin(), "--help", "algo", c.algo});
        EXPECT_EQ(r.status, 0) << r.err;
        // The two streams are joined, so the test does not depend on which one carries the help
        // text.
        const std::string text = r.out + r.err;
        EXPECT_NE(text.find("Usage for " + c.algo + ":\n  olvex -i input.bam -r reference.fa [olvex_options] \\\n" +
                            "         " + c.segment + "\n\nOptions for " + c.algo + ":\n"),
                  std::string::npos)
            << text;
        for (const std::string& option : c.options) EXPECT_NE(text.find(option), std::string::npos) << option;
        EXPECT_TRUE(std::filesystem::is_empty(help.path()));

        // This command line is valid apart from --shard, so the refusal comes from the sharded
        // mode. It ends with status 255, whereas the option errors in OptionMessages end with 1.
        r = run({olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--shard", "chr1:1-200", "--algo",
                 c.algo, dir.file("out.txt")});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("Algo " + c.algo + " does not support sharded traversal mode\n"), std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.txt")));
    }
}

// Both filters off and both on, against picard-tools. Listed deviation: none
// on this fixture; bases are counted as stored, never complemented, as
// picard does.
TEST(Stepnucs, AgreesWithPicard) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    ASSERT_TRUE(requireProgram("R")) << "picard-tools draws its charts with R";
    const std::string bam = dataPath("metrics/metrics.bam");
    // One value drives both filters in both programs, so the mixed settings are left to the small
    // cases in WhatEachReadAdds.
    for (const char* setting : {"false", "true"}) {
        SCOPED_TRACE(setting);
        TempDir dir;
        // Runs with eight threads, where runSmall uses one, so the comparison also covers a
        // multi-threaded traversal.
        CommandResult r = run({olvexBin(), "-t", "8", "--traverse_param", "20000/100", "-r", dataPath("metrics/ref.fa"),
                               "-i", bam, "--algo", "Stepnucs", "--aligned_reads_only", setting, "--pf_reads_only",
                               setting, dir.file("ours.txt")});
        ASSERT_EQ(r.status, 0) << r.err;
        // picard-tools requires CHART_OUTPUT even though the chart is not looked at. Silent
        // validation keeps it from stopping at records it considers invalid.
        runOk(picardTools({"CollectBaseDistributionByCycle", "I=" + bam, "O=" + dir.file("picard.txt"),
                           "CHART_OUTPUT=" + dir.file("picard.pdf"), std::string("ALIGNED_READS_ONLY=") + setting,
                           std::string("PF_READS_ONLY=") + setting, "VALIDATION_STRINGENCY=SILENT"}));
        auto ours = tableRows(dir.file("ours.txt"), "READ_END");
        auto picard = tableRows(dir.file("picard.txt"), "READ_END");
        // The longest read has 100 bases, which gives 100 rows for first reads and 100 for second
        // reads; the 90-base reads add no rows. The fixed number also keeps two empty tables from
        // passing as equal.
        ASSERT_EQ(picard.size(), 200u);  // 2x100 and 2x90 reads
        // Must hold before the loop, which uses one index for both tables.
        ASSERT_EQ(ours.size(), picard.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            // READ_END and CYCLE are compared as text and must match exactly. The percentages are
            // compared as numbers with a small tolerance, since the two programs may print
            // different digits.
            EXPECT_EQ(ours[i]["READ_END"], picard[i]["READ_END"]) << i;
            EXPECT_EQ(ours[i]["CYCLE"], picard[i]["CYCLE"]) << i;
            for (const char* column : {"PCT_A", "PCT_C", "PCT_G", "PCT_T", "PCT_N"})
                EXPECT_NEAR(std::stod(ours[i][column]), std::stod(picard[i][column]), 1e-4)
                    << "cycle " << ours[i]["CYCLE"] << " " << column;
        }
    }
}

// The eleven columns against picard-tools on the metrics fixture and on a
// small one with secondary and supplementary alignments (both included), and
// against sums over samtools view.
TEST(Phredcount, AgreesWithPicardAndSamtools) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("picard-tools"));
    TempDir small;
    // With everything included this gives 5 reads and 18 bases, so length 3; the vendor-failed r4
    // leaves 4 reads and 15 bases for PF. The quality sums are 92, 120, 80, 60 and 100, together
    // 452, so the yield is 22 and for PF 392/20 = 19. '#' is quality 2 and '+' is 10, both below
    // 20.
    writeSmallFixture(small,
                      {"r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\t5?I#", "r2\t256\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\t????",
                       "r3\t2048\tchr1\t12\t60\t2M\t*\t0\t0\tGT\tII", "r4\t512\tchr1\t20\t0\t3M\t*\t0\t0\tACG\t+5?",
                       "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGTA\t55555"});
    struct Input {
        std::string bam, ref;
        // Has to express the same choice as picardInclude, otherwise the programs would count
        // different records.
        std::vector<std::string> ours;
        // Sets both of picard-tools' include options and also decides whether samtools view
        // filters below.
        std::string picardInclude;
    } inputs[] = {
        {dataPath("metrics/metrics.bam"), dataPath("metrics/ref.fa"), {}, "false"},
        {small.file("in.bam"),
         small.file("ref.fa"),
         {"--include_secondary", "true", "--include_supplementary", "true"},
         "true"},
    };
    for (const Input& in : inputs) {
        SCOPED_TRACE(in.bam);
        TempDir dir;
        std::vector<std::string> argv = {olvexBin(), "-t", "8",    "--traverse_param", "20000/100", "-r",
                                         in.ref,     "-i", in.bam, "--algo",           "Phredcount"};
        argv.insert(argv.end(), in.ours.begin(), in.ours.end());
        argv.push_back(dir.file("ours.txt"));
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        // With USE_ORIGINAL_QUALITIES left on, picard-tools would prefer qualities from the OQ tag
        // where a record has one, while the sums below use the QUAL field.
        runOk(picardTools({"CollectQualityYieldMetrics", "I=" + in.bam, "O=" + dir.file("picard.txt"),
                           "USE_ORIGINAL_QUALITIES=false", "INCLUDE_SECONDARY_ALIGNMENTS=" + in.picardInclude,
                           "INCLUDE_SUPPLEMENTAL_ALIGNMENTS=" + in.picardInclude, "VALIDATION_STRINGENCY=SILENT"}));
        auto ours = tableRows(dir.file("ours.txt"), "TOTAL_READS");
        auto picard = tableRows(dir.file("picard.txt"), "TOTAL_READS");
        ASSERT_EQ(ours.size(), 1u);
        ASSERT_EQ(picard.size(), 1u);
        // Goes through our columns, so extra ones in picard-tools' table are ignored.
        for (const auto& [column, value] : ours[0]) EXPECT_EQ(value, picard[0][column]) << column;
        // Guards the loop above, which would pass without comparing anything if the row were
        // empty.
        EXPECT_EQ(ours[0].size(), 11u);

        // The same counts summed over samtools view's records.
        std::vector<std::string> view = {"samtools", "view", in.bam};
        // Inserted after "samtools view" and before the file name. 0x900 joins 0x100, secondary,
        // and 0x800, supplementary, matching the default of Phredcount; unmapped and vendor-failed
        // records stay in.
        if (in.picardInclude == "false") view.insert(view.begin() + 2, {"-F", "0x900"});
        long reads = 0, pfReads = 0, bases = 0, pfBases = 0, q20 = 0, pfQ20 = 0, q30 = 0, pfQ30 = 0, sum = 0, pfSum = 0;
        for (const std::string& line : splitLines(runOk(view))) {
            std::vector<std::string> f = splitTabs(line);
            // Flag bit 0x200 marks a read that failed vendor checks. Fields count from zero: 1 is
            // the flag, 9 the sequence, 10 the qualities.
            const bool pf = !(std::stol(f[1]) & 0x200);
            const long len = static_cast<long>(f[9].size());
            long s = 0, a = 0, b = 0;
            // A lone * means that no qualities are stored. Read as a character it would count as
            // one base of quality 42-33 = 9.
            if (f[10] != "*")
                for (char c : f[10]) {
                    const int q = c - 33;
                    s += q;
                    // The comparison adds 0 or 1. A base of quality 30 or more counts in both this
                    // and the next counter.
                    a += q >= 20;
                    b += q >= 30;
                }
            ++reads;
            bases += len;
            q20 += a;
            q30 += b;
            // Kept undivided until the end so that remainders carry over between reads: sums of 30
            // and 30 give 60/20 = 3, while dividing each first would give 2.
            sum += s;
            if (pf) {
                ++pfReads;
                pfBases += len;
                pfQ20 += a;
                pfQ30 += b;
                pfSum += s;
            }
        }
        // Checks the printed text as well as the values. The integer divisions cut remainders just
        // as Phredcount does, and bases / reads relies on each input having at least one record.
        EXPECT_EQ(tablesOf(dir.file("ours.txt")),
                  table(kPhredcountHeader, {yieldLine({reads, pfReads, bases / reads, bases, pfBases, q20, pfQ20, q30,
                                                       pfQ30, sum / 20, pfSum / 20})}));
    }
}

}  // namespace

}  // namespace StepnucsPhredcount_test
