// The traversal through the executable: progress and per-shard lines, the
// unmapped pass, results in order whatever the scheduling options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "main/RunSupport.h"

namespace TraversalRun_test {

namespace {

using namespace olvex::test;

// Splits the text at each newline and keeps the lines the pattern matches from end to end, in
// their order. A last line without a newline still counts, and a newline at the very end adds no
// empty line, because the loop stops once pos reaches the size.
std::vector<std::string> linesMatching(const std::string& text, const std::regex& re) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (std::regex_match(line, re)) out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

// Captures the percentage, the contig and the position, which the tests read back by group number.
// It has to match a whole line, so a changed field shows up as a wrong line count.
const std::regex kProgress(
    R"(progress (\d+)% @(chr\d|NO_COOR):(\d+), elapsed \d+\.\ds, est remaining \d+\.\ds, peak mem \d+MB, user \d+\.\ds, sys \d+\.\ds, output queue size \d+)");

// The output path comes last. Tests add options by inserting them at the front, which leaves this
// tail as it is.
std::vector<std::string> baseArgs(int threads, const std::string& out) {
    return {"-t",
            std::to_string(threads),
            "-r",
            dataPath("sim/ref.fa"),
            "-i",
            dataPath("sim/sim.bam"),
            "--traverse_param",
            "1000",
            "--algo",
            "FrameProbe",
            "--no_coor",
            out};
}

// FrameProbe writes one line per window and one per unmapped batch, in the
// order the results were merged.
std::string expectedProbeOutput() {
    // The lengths are whole multiples of 1000, so no window needs cutting at a contig's end: 220 +
    // 150 + 60 gives 430 window lines, and the unmapped line comes after them.
    std::string out;
    const std::pair<const char*, int> contigs[] = {{"chr1", 220000}, {"chr2", 150000}, {"chr3", 60000}};
    for (auto [name, length] : contigs)
        for (int from = 0; from < length; from += 1000)
            out += std::string(name) + "\t" + std::to_string(from) + "\t" + std::to_string(from + 1000) + "\n";
    return out + "NO_COOR\n";
}

TEST(TraversalRun, ProgressAtEveryFivePercentAndResultsInOrder) {
    TempDir dir;
    auto r = runOlvex(baseArgs(4, dir.file("probe.txt")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("probe.txt")), expectedProbeOutput());
    auto lines = linesMatching(r.err, kProgress);
    // One line for each step of 5 up to 100 percent; index 0 must say 5 and index 19 must say 100.
    ASSERT_EQ(lines.size(), 20u) << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kProgress));
        EXPECT_EQ(std::stoi(m[1]), int(5 * (i + 1))) << lines[i];
        // Positions are 1-based shard starts.
        EXPECT_EQ((std::stoi(m[3]) - 1) % 1000, 0) << lines[i];
    }
    // The three contigs already make up the 430000 bases, so the fourth interval adds none.
    EXPECT_NE(r.err.find("contig: 4 intervals 430000 bases\n"), std::string::npos) << r.err;
    // 430 shards of 1000 bases and one for the unmapped reads.
    EXPECT_NE(r.err.find("probe shards: 431\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nadvance: "), std::string::npos);
    EXPECT_NE(r.err.find("\nexec_no_coor: 1 calls"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nexecute: 1 calls"), std::string::npos);
}

TEST(TraversalRun, ProgressLevels) {
    TempDir dir;
    auto args = baseArgs(3, dir.file("probe.txt"));
    // Inserted at the front, the level sits at args[1], where the second run replaces it.
    args.insert(args.begin(), {"--progress", "0"});
    auto quiet = runOlvex(args);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("\nprogress "), std::string::npos) << quiet.err;

    args[1] = "2";
    auto loud = runOlvex(args);
    ASSERT_EQ(loud.status, 0) << loud.err;
    // Groups in order: sequence number, contig, start, end and number of reads loaded.
    const std::regex perShard(
        R"((\d+): (chr\d|NO_COOR):(\d+)-(\d+) finished in \d+\.\d{3} s, (\d+) reads, mem = \d+M)");
    auto lines = linesMatching(loud.err, perShard);
    // With exactly 431 lines, each number below 431 and none repeated, the loop below proves that
    // every shard was reported once.
    ASSERT_EQ(lines.size(), 431u);

    // The reads as samtools places them: contig and reference span, or none.
    ASSERT_TRUE(requireProgram("samtools"));
    struct Span {
        std::string contig;
        long beg, end;
    };
    std::vector<Span> placed;
    long unplaced = 0;
    std::istringstream sam(samtoolsView({dataPath("sim/sim.bam")}));
    for (std::string line; std::getline(sam, line);) {
        std::istringstream f(line);
        std::string name, flag, contig, pos, mapq, cigar;
        f >> name >> flag >> contig >> pos >> mapq >> cigar;
        // Only a read with no contig counts as unplaced; an unmapped read that carries a position
        // is kept among the placed ones.
        if (contig == "*") {
            ++unplaced;
            continue;
        }
        // Sums the operations that consume reference. The low four bits of a packed element are
        // the operation's index in MIDNSHP=XB, the rest its length: 5S10M2D5M gives 10 + 2 + 5 =
        // 17.
        long length = 0;
        if (cigar != "*")
            for (uint32_t c : cigarFromText(cigar))
                if (std::string("MDN=X").find("MIDNSHP=XB"[c & 15]) != std::string::npos) length += c >> 4;
        // SAM positions are 1-based and the spans here 0-based and half-open: position 101 with
        // 50M becomes 100 to 150. A read that consumes no reference still gets one base, or it
        // could overlap no shard.
        const long beg = std::stol(pos) - 1;
        placed.push_back({contig, beg, beg + std::max(length, 1L)});
    }
    ASSERT_EQ(placed.size() + size_t(unplaced), 28000u);

    std::vector<bool> seen(431, false);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, perShard));
        int seq = std::stoi(m[1]);
        // Must stop the test on failure, since the number indexes seen next.
        ASSERT_LT(seq, 431);
        EXPECT_FALSE(seen[size_t(seq)]) << line;
        seen[size_t(seq)] = true;
        const long reads = std::stol(m[5]);
        if (m[2] == "NO_COOR") {
            // Cut first, although merged last; every read without a place.
            EXPECT_EQ(seq, 0);
            EXPECT_EQ(line.substr(0, 16), "0: NO_COOR:0-0 f");
            EXPECT_EQ(reads, unplaced) << line;
            continue;
        }
        // A shard loads the reads that start in it, and those reaching into
        // it from before when its thread did not load them already.
        const long from = std::stol(m[3]), to = std::stol(m[4]);
        long starting = 0, overlapping = 0;
        for (const Span& s : placed) {
            // For shard 1000-2000, a read over 900-1050 overlaps without starting there, one
            // beginning at 1999 does both, and one beginning at 2000 belongs to the next shard.
            if (s.contig != m[2].str() || s.beg >= to || s.end <= from) continue;
            ++overlapping;
            starting += s.beg >= from;
        }
        EXPECT_GE(reads, starting) << line;
        EXPECT_LE(reads, overlapping) << line;
    }
    // The per-shard lines come in addition to the progress lines and don't replace them.
    EXPECT_EQ(linesMatching(loud.err, kProgress).size(), 20u);
    EXPECT_EQ(readFile(dir.file("probe.txt")), expectedProbeOutput());
}

TEST(TraversalRun, ProgressNeverWrittenToStandardInput) {
    // Standard input handed over as a writable file must stay untouched.
    TempDir dir;
    const std::string input = dir.file("stdin.txt");
    writeFile(input, "");
    // Under -c, sys.argv[1] is the input file and the words after it are the command to run. Mode
    // r+b makes the child's descriptor 0 writable, so a stray write there would land in the file.
    // The child's exit status is passed on.
    std::vector<std::string> argv = {python3(), "-c",
                                     "import subprocess, sys\n"
                                     "f = open(sys.argv[1], 'r+b')\n"
                                     "sys.exit(subprocess.call(sys.argv[2:], stdin=f, stderr=subprocess.DEVNULL))\n",
                                     input, olvexTestBin()};
    for (const std::string& a : baseArgs(2, dir.file("probe.txt"))) argv.push_back(a);
    auto r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(input), "");
}

TEST(TraversalRun, SchedulingOptionsKeepTheOutput) {
    TempDir dir;
    const std::vector<std::vector<std::string>> variants = {
        {"--inter_traverse_group_steal_policy", "most", "--intra_traverse_group_steal_policy", "first"},
        {"--inter_traverse_group_steal_policy", "least", "--intra_traverse_group_steal_policy", "random"},
        {"--scheduler_capacity", "1"},
        {"--scheduler_memory_capacity", "1K", "--traverse_group_ref_len", "5000", "--traverse_group_chr_num", "1"},
        // The most results a run may hold, with the memory held pressing:
        // the walkers held back are let go again.
        {"--scheduler_capacity", "4294967295", "--scheduler_memory_capacity", "1K"},
    };
    // Each variant writes to the same path, so a run has to replace the previous output for the
    // comparison to hold.
    for (const auto& variant : variants) {
        auto args = baseArgs(8, dir.file("probe.txt"));
        args.insert(args.begin(), variant.begin(), variant.end());
        auto r = runOlvex(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.file("probe.txt")), expectedProbeOutput()) << variant[0];
    }
}

}  // namespace

}  // namespace TraversalRun_test
