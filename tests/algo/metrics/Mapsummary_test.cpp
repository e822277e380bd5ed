// Mapsummary through the executable: what reads of each kind add to the
// categories' columns (small SAM fixtures), the adapter option, and the
// whole table against picard-tools CollectAlignmentSummaryMetrics and
// samtools flagstat on the metrics fixture.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/MetricsFixture.h"
#include "support/TestSupport.h"

namespace Mapsummary_test {

namespace {

using namespace olvex::test;

// The small contig with an N at 1-based position 300.
std::string contigWithN() {
    std::string c = smallContig();
    c[299] = 'N';
    return c;
}

// `len` reference bases from 1-based `pos`, with `changes` (0-based offset,
// base) applied.
std::string basesAt(int pos, int len, const std::vector<std::pair<int, char>>& changes = {}) {
    std::string s = contigWithN().substr(pos - 1, len);
    for (const auto& [at, base] : changes) s[at] = base;
    return s;
}

// A base other than `ref` that is not T, so a forward read never reads it
// as a converted C.
char substitute(char ref) { return ref == 'A' ? 'G' : 'A'; }

// `count` substitutions in the first bases of a read of `len` at `pos`.
std::string withMismatches(int pos, int len, int count) {
    std::vector<std::pair<int, char>> changes;
    const std::string ref = basesAt(pos, len);
    for (int i = 0; i < count; ++i) changes.push_back({2 * i, substitute(ref[2 * i])});
    return basesAt(pos, len, changes);
}

// A SAM record aligned without clips, qualities 40.
std::string record(const std::string& name, int flag, int pos, int mapq, const std::string& seq,
                   const std::string& mate = "*\t0\t0", const std::string& tags = "") {
    std::string r = name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) + "\t" +
                    std::to_string(mapq) + "\t" + std::to_string(seq.size()) + "M\t" + mate + "\t" + seq + "\t" +
                    std::string(seq.size(), 'I');
    return tags.empty() ? r : r + "\t" + tags;
}

// A read without coordinates.
std::string unplaced(const std::string& name, const std::string& seq) {
    return name + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), 'I');
}

struct Check {
    std::string category, column, value;
};

// Our table: the categories in row order and the rows by category. Every
// line of the table ends with a tab.
std::map<std::string, std::map<std::string, std::string>> ourRows(const std::string& path,
                                                                  std::vector<std::string>* order) {
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::vector<std::string> lines = splitLines(tablesOf(path));
    EXPECT_GE(lines.size(), 3u);
    if (lines.empty()) return rows;
    EXPECT_EQ(splitTabs(lines[0]).size(), 23u) << "CATEGORY, 21 columns and the tab after the last";
    for (const std::string& line : lines) EXPECT_TRUE(line.empty() || line.back() == '\t') << line;
    for (const auto& row : tableRows(path, "CATEGORY")) {
        if (order) order->push_back(row.at("CATEGORY"));
        rows[row.at("CATEGORY")] = row;
    }
    return rows;
}

// Runs Mapsummary over `records` against the contig with an N, with the
// segment's options; returns the rows and their order.
std::map<std::string, std::map<std::string, std::string>> runMapsummary(const TempDir& dir,
                                                                        const std::vector<std::string>& records,
                                                                        const std::vector<std::string>& options,
                                                                        std::vector<std::string>* order) {
    writeSmallFixture(dir, records, contigWithN());
    std::vector<std::string> argv = {olvexBin(),         "-t",     "1",         "-r", dir.file("ref.fa"), "-i",
                                     dir.file("in.bam"), "--algo", "Mapsummary"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir.file("out.txt"));
    CommandResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return ourRows(dir.file("out.txt"), order);
}

const char kAdapterStart[] = "AATGATACGGCGACCA";  // the first 16 bases of the first default adapter

std::string reverseComplement(std::string s) {
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return out;
}

TEST(Mapsummary, WhatEachReadAdds) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string contig = contigWithN();
    // A reference C with room for a 10-base read around it.
    const int c = static_cast<int>(contig.find('C', 40)) + 1;
    // A reference A (for an N read against it).
    const int a = static_cast<int>(contig.find('A', 40)) + 1;
    const std::vector<std::string> unpairedOnly = {"UNPAIRED"}, pairRows = {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
    struct Case {
        const char* name;
        std::vector<std::string> records;
        std::vector<std::string> rows;
        std::vector<Check> checks;
    } cases[] = {
        {"secondary_and_supplementary_change_nothing",
         {record("r1", 0, 11, 60, basesAt(11, 10)), record("r2", 256, 11, 60, basesAt(11, 10, {{0, 'N'}})),
          record("r3", 2048, 11, 60, withMismatches(11, 10, 3))},
         unpairedOnly,
         {{"UNPAIRED", "TOTAL_READS", "1"},
          {"UNPAIRED", "PF_ALIGNED_BASES", "10"},
          {"UNPAIRED", "PF_HQ_ALIGNED_Q20_BASES", "10"},
          {"UNPAIRED", "PF_MISMATCH_RATE", "0.000000"},
          {"UNPAIRED", "BAD_CYCLES", "0"},
          {"UNPAIRED", "PCT_CHIMERAS", "0.000000"}}},
        {"vendor_failed_adds_reads_bases_and_bad_cycles_only",
         {record("r1", 512, 11, 60, basesAt(11, 10, {{2, 'N'}}))},
         unpairedOnly,
         {{"UNPAIRED", "TOTAL_READS", "1"},
          {"UNPAIRED", "PF_READS", "0"},
          {"UNPAIRED", "PCT_PF_READS", "0.000000"},
          {"UNPAIRED", "PF_READS_ALIGNED", "0"},
          {"UNPAIRED", "PF_ALIGNED_BASES", "0"},
          {"UNPAIRED", "MEAN_READ_LENGTH", "10.000000"},
          {"UNPAIRED", "BAD_CYCLES", "1"},
          {"UNPAIRED", "PCT_ADAPTER", "0.000000"}}},
        // 16 bases one off an adapter window and the reverse complement of
        // one are adapters; two off, or 15 bases, are not.
        {"adapter_reads_need_16_bases_and_one_difference_at_most",
         {unplaced("u1", std::string(kAdapterStart).substr(0, 15) + "T"),
          unplaced("u2", "TTTGATACGGCGACCA" + std::string(4, 'A')), unplaced("u3", std::string(kAdapterStart, 15)),
          unplaced("u4", reverseComplement(kAdapterStart) + "GG")},
         unpairedOnly,
         {{"UNPAIRED", "PF_READS", "4"},
          {"UNPAIRED", "PF_READS_ALIGNED", "0"},
          {"UNPAIRED", "PCT_ADAPTER", "0.500000"},
          {"UNPAIRED", "MEAN_READ_LENGTH", "17.250000"}}},
        // Forward reads with the mate on the reverse strand downstream are
        // no chimeras up to an insert of 100000.
        {"insert_size_above_100000_is_chimeric",
         {record("p1", 97, 11, 60, basesAt(11, 10), "=\t200\t100000"),
          record("p2", 97, 21, 60, basesAt(21, 10), "=\t200\t100001")},
         pairRows,
         {{"FIRST_OF_PAIR", "READS_ALIGNED_IN_PAIRS", "2"},
          {"FIRST_OF_PAIR", "PCT_READS_ALIGNED_IN_PAIRS", "1.000000"},
          {"FIRST_OF_PAIR", "PCT_CHIMERAS", "0.500000"},
          {"SECOND_OF_PAIR", "TOTAL_READS", "0"},
          {"PAIR", "PCT_CHIMERAS", "0.500000"}}},
        // Inwards: a forward read with a positive insert size (also near the
        // contig's start, where position plus a negative insert would wrap),
        // a reverse read ending after its mate's start.
        {"pairs_pointing_outwards_are_chimeric",
         {record("in_fwd", 97, 11, 60, basesAt(11, 10), "=\t100\t100"),
          record("out_fwd", 97, 5, 60, basesAt(5, 10), "=\t1\t-20"),
          record("in_rev", 81, 200, 60, basesAt(200, 10), "=\t150\t-60"),
          record("out_rev", 81, 11, 60, basesAt(11, 10), "=\t300\t300")},
         pairRows,
         {{"FIRST_OF_PAIR", "PCT_CHIMERAS", "0.500000"}, {"FIRST_OF_PAIR", "STRAND_BALANCE", "0.500000"}}},
        // Both ends forward: chimeric when tested. A record without MQ is
        // tested whatever its mapping quality; with MQ both must reach 20.
        {"paired_read_without_mq_is_a_chimera_candidate",
         {record("p1", 65, 11, 0, basesAt(11, 10), "=\t100\t100"),
          record("p2", 65, 21, 0, basesAt(21, 10), "=\t100\t100", "MQ:i:60"),
          record("p3", 65, 31, 60, basesAt(31, 10), "=\t100\t100", "MQ:i:10"),
          record("p4", 65, 41, 60, basesAt(41, 10), "=\t100\t100", "MQ:i:20\tSA:Z:chr1,100,+,10M,60,0;")},
         pairRows,
         {{"FIRST_OF_PAIR", "PCT_CHIMERAS", "1.000000"},
          {"FIRST_OF_PAIR", "PF_HQ_ALIGNED_READS", "2"},
          {"FIRST_OF_PAIR", "PF_HQ_ALIGNED_BASES", "20"}}},
        {"unpaired_read_with_sa_is_chimeric_at_mapq_20",
         {record("r1", 0, 11, 20, basesAt(11, 10), "*\t0\t0", "SA:Z:chr1,100,+,10M,60,0;"),
          record("r2", 0, 21, 19, basesAt(21, 10), "*\t0\t0", "SA:Z:chr1,100,+,10M,60,0;"),
          record("r3", 16, 31, 60, basesAt(31, 10))},
         unpairedOnly,
         {{"UNPAIRED", "PCT_CHIMERAS", "0.500000"}, {"UNPAIRED", "STRAND_BALANCE", "0.666667"}}},
        {"forward_c_read_as_t_is_no_mismatch",
         {record("r1", 0, c - 4, 60, basesAt(c - 4, 10, {{4, 'T'}}))},
         unpairedOnly,
         {{"UNPAIRED", "PF_ALIGNED_BASES", "10"},
          {"UNPAIRED", "PF_HQ_ALIGNED_BASES", "10"},
          {"UNPAIRED", "PF_HQ_ALIGNED_Q20_BASES", "10"},
          {"UNPAIRED", "PF_MISMATCH_RATE", "0.000000"},
          {"UNPAIRED", "PF_HQ_ERROR_RATE", "0.000000"},
          {"UNPAIRED", "BAD_CYCLES", "0"}}},
        {"reverse_c_read_as_t_is_a_mismatch",
         {record("r1", 16, c - 4, 60, basesAt(c - 4, 10, {{4, 'T'}}))},
         unpairedOnly,
         {{"UNPAIRED", "PF_ALIGNED_BASES", "10"},
          {"UNPAIRED", "PF_MISMATCH_RATE", "0.100000"},
          {"UNPAIRED", "PF_HQ_ERROR_RATE", "0.100000"},
          {"UNPAIRED", "PF_HQ_MEDIAN_MISMATCHES", "1.000000"},
          {"UNPAIRED", "BAD_CYCLES", "1"}}},
        // Only reads of mapping quality 20 or more enter the median.
        {"median_of_four_reads",
         {record("r1", 0, 11, 60, withMismatches(11, 20, 0)), record("r2", 0, 41, 60, withMismatches(41, 20, 1)),
          record("r3", 0, 71, 60, withMismatches(71, 20, 3)), record("r4", 0, 101, 60, withMismatches(101, 20, 8)),
          record("low", 0, 131, 10, withMismatches(131, 20, 5))},
         unpairedOnly,
         {{"UNPAIRED", "PF_HQ_MEDIAN_MISMATCHES", "2.000000"},
          {"UNPAIRED", "PF_HQ_ERROR_RATE", "0.150000"},
          {"UNPAIRED", "PF_MISMATCH_RATE", "0.170000"},
          {"UNPAIRED", "PF_HQ_ALIGNED_READS", "4"}}},
        {"median_of_three_reads",
         {record("r1", 0, 11, 60, withMismatches(11, 20, 0)), record("r2", 0, 41, 60, withMismatches(41, 20, 1)),
          record("r3", 0, 71, 60, withMismatches(71, 20, 3))},
         unpairedOnly,
         {{"UNPAIRED", "PF_HQ_MEDIAN_MISMATCHES", "1.000000"}, {"UNPAIRED", "PF_HQ_ERROR_RATE", "0.066667"}}},
        // One read: its N against the reference N is a bad base but no
        // mismatch.
        {"n_against_n_is_a_bad_base_only",
         {record("r1", 0, 291, 60, basesAt(291, 10))},
         unpairedOnly,
         {{"UNPAIRED", "PF_MISMATCH_RATE", "0.000000"}, {"UNPAIRED", "BAD_CYCLES", "1"}}},
        // Two reads: an N against an A adds one bad base (1 of 2 reads: no
        // bad cycle), and a mismatch.
        {"n_against_a_is_a_mismatch_and_one_bad_base",
         {record("r1", 0, a - 2, 60, basesAt(a - 2, 10, {{2, 'N'}})), record("r2", 0, 101, 60, basesAt(101, 10))},
         unpairedOnly,
         {{"UNPAIRED", "PF_MISMATCH_RATE", "0.050000"}, {"UNPAIRED", "BAD_CYCLES", "0"}}},
        // Four of five reads with an N at cycle 1 (one of them on the reverse
        // strand, its last stored base): 0.8 of the reads make a bad cycle.
        {"bad_cycle_at_exactly_four_fifths",
         {unplaced("u1", "NACGT"), unplaced("u2", "NACGT"), unplaced("u3", "NACGT"),
          record("r4", 16, 11, 60, basesAt(11, 4) + "N"), unplaced("u5", "AACGT")},
         unpairedOnly,
         {{"UNPAIRED", "BAD_CYCLES", "1"}, {"UNPAIRED", "PCT_PF_READS_ALIGNED", "0.200000"}}},
        {"indels_per_aligned_base",
         {"r1\t0\tchr1\t11\t60\t4M1I5M2D5M\t*\t0\t0\t" + basesAt(11, 4) + "A" + basesAt(15, 5) + basesAt(22, 5) + "\t" +
          std::string(15, 'I')},
         unpairedOnly,
         {{"UNPAIRED", "PF_ALIGNED_BASES", "14"}, {"UNPAIRED", "PF_INDEL_RATE", "0.142857"}}},
        {"paired_reads_write_three_rows_summed_in_pair",
         {record("p1", 99, 11, 60, basesAt(11, 10), "=\t51\t50"),
          record("p1", 147, 51, 60, withMismatches(51, 10, 1), "=\t11\t-50"),
          record("p2", 163, 101, 30, basesAt(101, 10), "=\t141\t50"),
          record("p2", 83, 141, 60, basesAt(141, 10), "=\t101\t-50")},
         pairRows,
         {{"FIRST_OF_PAIR", "TOTAL_READS", "2"},
          {"SECOND_OF_PAIR", "TOTAL_READS", "2"},
          {"PAIR", "TOTAL_READS", "4"},
          {"SECOND_OF_PAIR", "PF_MISMATCH_RATE", "0.050000"},
          {"PAIR", "PF_MISMATCH_RATE", "0.025000"},
          {"PAIR", "STRAND_BALANCE", "0.500000"},
          {"PAIR", "PCT_CHIMERAS", "0.000000"}}},
        // A paired read flagged neither first nor second is a second read.
        {"paired_read_without_end_flag_is_second_of_pair",
         {record("p1", 65, 11, 60, basesAt(11, 10), "=\t100\t100"),
          record("p2", 1, 21, 60, basesAt(21, 10), "=\t100\t100")},
         pairRows,
         {{"FIRST_OF_PAIR", "TOTAL_READS", "1"}, {"SECOND_OF_PAIR", "TOTAL_READS", "1"}, {"PAIR", "TOTAL_READS", "2"}}},
        {"paired_and_unpaired_reads_write_four_rows",
         {record("p1", 65, 11, 60, basesAt(11, 10), "=\t100\t100"), record("r1", 0, 21, 60, basesAt(21, 10))},
         {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR", "UNPAIRED"},
         {{"UNPAIRED", "TOTAL_READS", "1"}, {"PAIR", "TOTAL_READS", "1"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        std::vector<std::string> order;
        auto rows = runMapsummary(dir, k.records, {}, &order);
        EXPECT_EQ(order, k.rows);
        for (const Check& check : k.checks) {
            ASSERT_TRUE(rows.count(check.category)) << check.category;
            EXPECT_EQ(rows[check.category][check.column], check.value) << check.category << " " << check.column;
        }
    }
}

TEST(Mapsummary, NoReadsWriteOneRowOfZeros) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    writeSmallFixture(dir, {});
    CommandResult r = run(
        {olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Mapsummary", dir.file("o.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string zeros = "UNPAIRED\t";
    for (const char* v : {"0",        "0", "0.000000", "0",        "0",        "0.000000", "0",
                          "0",        "0", "0",        "0.000000", "0.000000", "0.000000", "0.000000",
                          "0.000000", "0", "0.000000", "0",        "0.000000", "0.000000", "0.000000"})
        zeros += std::string(v) + "\t";
    std::vector<std::string> lines = splitLines(tablesOf(dir.file("o.txt")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], zeros);
    EXPECT_EQ(lines[2], "");
}

// The adapter list: the option replaces it (given twice, alike or
// refused), adapters shorter than 16 bases or whose windows all hold two Ns give no
// k-mer, and an empty argument leaves none and is written as ''.
TEST(Mapsummary, AdapterOption) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string own = "CCGGTTAACCGGTTAAGG";
    const std::vector<std::string> records = {unplaced("u1", std::string(kAdapterStart) + "AA"),
                                              unplaced("u2", own.substr(2, 16)), unplaced("u3", "ACGTACGTACGTACGTAC")};
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string pctAdapter;
    } cases[] = {
        {"default_adapters", {}, "0.333333"},
        {"own_adapter", {"--adapter_seq", own}, "0.333333"},
        {"own_and_short", {"--adapter_seq", "ACGT," + own + ",ACGTACGTACGTACGTAC"}, "0.666667"},
        {"shorter_than_16", {"--adapter_seq", "ACGT"}, "0.000000"},
        {"two_ns_in_every_window", {"--adapter_seq", "ACGTACGNACGTACGNACGTACGN"}, "0.000000"},
        {"given_twice_alike", {"--adapter_seq", own, "--adapter_seq", own}, "0.333333"},
        {"empty", {"--adapter_seq", ""}, "0.000000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        auto rows = runMapsummary(dir, records, k.options, nullptr);
        EXPECT_EQ(rows["UNPAIRED"]["PCT_ADAPTER"], k.pctAdapter);
    }
    TempDir dir;
    runMapsummary(dir, records, {"--adapter_seq", ""}, nullptr);
    const std::string first = splitLines(readFile(dir.file("out.txt"))).front();
    EXPECT_NE(first.find(" --algo Mapsummary --adapter_seq '' " + dir.file("out.txt")), std::string::npos) << first;

    CommandResult r = run({olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Mapsummary",
                           "--adapters", "A", dir.file("x.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Mapsummary: invalid option ?\n"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.txt")));

    // Two different lists are refused, not the first dropped for the second.
    r = run({olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Mapsummary", "--adapter_seq",
             "ACGT", "--adapter_seq", own, dir.file("x.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("Mapsummary: --adapter_seq is given twice, as \"ACGT\" and as \"" + own + "\": it takes one value"),
        std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.txt")));

    // An empty item among adapters is refused, not read as no adapter.
    for (const char* list : {"ACGT,,AGGT", "ACGT,", ",ACGT"}) {
        SCOPED_TRACE(list);
        r = run({olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Mapsummary",
                 "--adapter_seq", list, dir.file("x.txt")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Mapsummary: --adapter_seq holds an empty item in \"" + std::string(list) + "\""),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("x.txt")));
    }

    // A letter that is no base is refused, not an adapter that never matches.
    for (const auto& [list, letter] : std::vector<std::pair<std::string, std::string>>{
             {"XYZ", "X"}, {"ACGT,acgtacgtacgtacgt", "a"}, {"ACGT ACGT", " "}, {"ACGU", "U"}}) {
        SCOPED_TRACE(list);
        r = run({olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Mapsummary",
                 "--adapter_seq", list, dir.file("x.txt")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(
            r.err.find("\" holds \"" + letter + "\", which is no base: adapters are written with A, C, G, T and N"),
            std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("x.txt")));
    }
}

// Mismatches of the pass-filter primary alignments, walked from samtools
// view and samtools faidx: per end (0 first of pair, 1 second), with and
// without the rule that a forward read's T over a reference C is no
// mismatch; and the read lengths of all primary reads.
struct Walked {
    long aligned[2] = {0, 0}, mismatches[2] = {0, 0}, converted[2] = {0, 0}, convertedMismatches[2] = {0, 0};
    long primaryReads[2] = {0, 0}, primaryBases[2] = {0, 0};
};

Walked walkAlignments(const std::string& bam, const std::string& ref) {
    const std::map<std::string, std::string> contigs = faidxContigs(ref, {"chr1", "chr2", "chrS"});
    Walked w;
    for (const std::string& line : splitLines(runOk({"samtools", "view", "-F", "0x900", bam}))) {
        std::vector<std::string> f = splitTabs(line);
        const long flag = std::stol(f[1]);
        const int end = flag & 0x40 ? 0 : 1;
        ++w.primaryReads[end];
        w.primaryBases[end] += static_cast<long>(f[9].size());
        if (flag & 0x204) continue;
        const std::string& contig = contigs.at(f[2]);
        long refPos = std::stol(f[3]) - 1, readPos = 0, n = 0;
        for (char c : f[5]) {
            if (std::isdigit(static_cast<unsigned char>(c))) {
                n = n * 10 + (c - '0');
                continue;
            }
            if (c == 'M' || c == '=' || c == 'X') {
                for (long k = 0; k < n; ++k) {
                    const char r = contig[refPos + k], b = f[9][readPos + k];
                    ++w.aligned[end];
                    if (r == b) continue;
                    ++w.mismatches[end];
                    if (!(flag & 0x10) && r == 'C' && b == 'T') ++w.converted[end];
                }
            }
            if (strchr("MDN=X", c)) refPos += n;
            if (strchr("MIS=X", c)) readPos += n;
            n = 0;
        }
    }
    return w;
}

// The 21 columns on the metrics fixture against picard-tools, per category,
// and the counts samtools flagstat gives. Listed deviations, each a rule of
// ours, checked against the fixture's reads walked through samtools:
//  - A forward read's T over a reference C is never a mismatch, and not a
//    compared base: PF_MISMATCH_RATE and PF_HQ_ERROR_RATE are below
//    picard's, which counts those bases as mismatches.
//  - MEAN_READ_LENGTH is over all primary reads, picard's over the
//    pass-filter ones.
TEST(Mapsummary, AgreesWithPicardAndFlagstat) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("picard-tools"));
    TempDir dir;
    const std::string bam = dataPath("metrics/metrics.bam"), ref = dataPath("metrics/ref.fa");
    CommandResult r = run({olvexBin(), "-t", "8", "--traverse_param", "20000/100", "-r", ref, "-i", bam, "--algo",
                           "Mapsummary", dir.file("ours.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    runOk(picardTools({"CollectAlignmentSummaryMetrics", "R=" + ref, "I=" + bam, "O=" + dir.file("picard.txt"),
                       "MAX_INSERT_SIZE=100000", "VALIDATION_STRINGENCY=SILENT"}));

    std::vector<std::string> order;
    auto ours = ourRows(dir.file("ours.txt"), &order);
    EXPECT_EQ(order, (std::vector<std::string>{"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}));
    std::map<std::string, std::map<std::string, std::string>> picard;
    for (const auto& row : tableRows(dir.file("picard.txt"), "CATEGORY")) picard[row.at("CATEGORY")] = row;
    ASSERT_EQ(picard.size(), 3u);

    const std::vector<std::string> counts = {"TOTAL_READS",
                                             "PF_READS",
                                             "PF_NOISE_READS",
                                             "PF_READS_ALIGNED",
                                             "PF_ALIGNED_BASES",
                                             "PF_HQ_ALIGNED_READS",
                                             "PF_HQ_ALIGNED_BASES",
                                             "PF_HQ_ALIGNED_Q20_BASES",
                                             "READS_ALIGNED_IN_PAIRS",
                                             "BAD_CYCLES"};
    const std::vector<std::string> fractions = {"PCT_PF_READS",
                                                "PCT_PF_READS_ALIGNED",
                                                "PF_HQ_MEDIAN_MISMATCHES",
                                                "PF_INDEL_RATE",
                                                "PCT_READS_ALIGNED_IN_PAIRS",
                                                "STRAND_BALANCE",
                                                "PCT_CHIMERAS",
                                                "PCT_ADAPTER"};
    const Walked w = walkAlignments(bam, ref);
    for (const std::string& category : order) {
        SCOPED_TRACE(category);
        std::map<std::string, std::string>& o = ours[category];
        std::map<std::string, std::string>& p = picard[category];
        for (const std::string& column : counts) EXPECT_EQ(o[column], p[column]) << column;
        for (const std::string& column : fractions)
            EXPECT_NEAR(std::stod(o[column]), std::stod(p[column]), 1e-5) << column;

        // The ends this row sums.
        long aligned = 0, mismatches = 0, converted = 0, reads = 0, bases = 0;
        for (int end = 0; end < 2; ++end) {
            if ((category == "FIRST_OF_PAIR" && end == 1) || (category == "SECOND_OF_PAIR" && end == 0)) continue;
            aligned += w.aligned[end];
            mismatches += w.mismatches[end];
            converted += w.converted[end];
            reads += w.primaryReads[end];
            bases += w.primaryBases[end];
        }
        ASSERT_GT(converted, 0);
        EXPECT_EQ(std::stol(o["PF_ALIGNED_BASES"]), aligned);
        const double withRule = static_cast<double>(mismatches - converted) / static_cast<double>(aligned - converted);
        const double picardRule = static_cast<double>(mismatches) / static_cast<double>(aligned);
        for (const char* column : {"PF_MISMATCH_RATE", "PF_HQ_ERROR_RATE"}) {
            EXPECT_NEAR(std::stod(o[column]), withRule, 1e-6) << column;
            EXPECT_NEAR(std::stod(p[column]), picardRule, 1e-5) << column;
        }
        EXPECT_NEAR(std::stod(o["MEAN_READ_LENGTH"]), static_cast<double>(bases) / static_cast<double>(reads), 1e-6);
        EXPECT_NEAR(std::stod(o["MEAN_READ_LENGTH"]), std::stod(p["MEAN_READ_LENGTH"]), 0.05);
    }
    // PAIR's counts but BAD_CYCLES are the sums of the two ends'.
    for (const std::string& column : counts)
        if (column != "BAD_CYCLES") {
            EXPECT_EQ(std::stol(ours["PAIR"][column]),
                      std::stol(ours["FIRST_OF_PAIR"][column]) + std::stol(ours["SECOND_OF_PAIR"][column]))
                << column;
        }

    // flagstat's QC-passed and QC-failed columns.
    std::map<std::string, std::pair<long, long>> flagstat;
    for (const std::string& line : splitLines(runOk({"samtools", "flagstat", "-O", "tsv", bam}))) {
        std::vector<std::string> f = splitTabs(line);
        if (f.size() == 3) flagstat[f[2]] = {std::stol(f[0]), std::stol(f[1])};
    }
    ASSERT_TRUE(flagstat.count("primary") && flagstat.count("with itself and mate mapped"));
    EXPECT_EQ(std::stol(ours["PAIR"]["TOTAL_READS"]), flagstat["primary"].first + flagstat["primary"].second);
    EXPECT_EQ(std::stol(ours["PAIR"]["READS_ALIGNED_IN_PAIRS"]), flagstat["with itself and mate mapped"].first);
}

}  // namespace

}  // namespace Mapsummary_test
