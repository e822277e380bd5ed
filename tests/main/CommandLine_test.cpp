// Every way a run of olvex ends before its phases, as a table: the command
// line, the exit status and the exact standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/RunSupport.h"

namespace CommandLine_test {

using namespace olvex::test;

namespace {

std::string usageText() {
    static const std::string usage = runOlvex({}).err;
    return usage;
}

// Placeholders in expected texts: {cmdline} the run's "cmdline:" line,
// {usage} the usage text, {bin} the executable's path, {cap} the thread
// cap (4 per online processor).
std::string expand(std::string text, const std::vector<std::string>& args) {
    auto replace = [&text](const std::string& key, const std::string& value) {
        for (size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), value);
    };
    replace("{cmdline}", cmdlineLine(args));
    replace("{usage}", usageText());
    replace("{bin}", olvexTestBin());
    replace("{cap}", std::to_string(4 * sysconf(_SC_NPROCESSORS_ONLN)));
    return text;
}

struct Row {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;  // the whole standard error, or its end with `tail`
    bool tail = false;
};

TEST(CommandLine, EndsBeforeThePhases) {
    const std::vector<Row> rows = {
        {"help mode prints the usage", {"--help"}, {}, 0, "{usage}"},
        {"help mode serves every segment",
         {"--help", "--algo", "NoSuch", "--algo"},
         {},
         0,
         "Unknown algo NoSuch\n\nMissing algo name\n"},
        {"thread count below 1",
         {"-t", "0", "--algo", "FrameProbe"},
         {},
         1,
         "Invalid thread count 0\n--thread_count takes a number of threads, a whole number from 1 to {cap}\n"},
        {"thread count not a number",
         {"--thread_count", "many", "--algo", "FrameProbe"},
         {},
         1,
         "Invalid thread count many\n--thread_count takes a number of threads, a whole number from 1 to {cap}\n"},
        {"within-group policy",
         {"--intra_traverse_group_steal_policy", "middle", "--algo", "FrameProbe"},
         {},
         1,
         "Invalid --intra_traverse_group_steal_policy middle, first/last/random expected\n"
         "--intra_traverse_group_steal_policy takes one of first, last or random\n"},
        {"between-group policy",
         {"--inter_traverse_group_steal_policy", "first", "--algo", "FrameProbe"},
         {},
         1,
         "Invalid --inter_traverse_group_steal_policy first, least/most/random expected\n"
         "--inter_traverse_group_steal_policy takes one of least, most or random\n"},
        {"memory suffix",
         {"--scheduler_memory_capacity", "2x", "--algo", "FrameProbe"},
         {},
         1,
         "Invalid scheduler_memory_capacity 2x\n"},
        {"memory without number",
         {"--scheduler_memory_capacity", "G", "--algo", "FrameProbe"},
         {},
         1,
         "Invalid scheduler_memory_capacity G\n"},
        {"read filter options rejected",
         {"--read_filter", "MapQualFilter,min_map_qual=20,bogus=1", "--algo", "FrameProbe"},
         {},
         1,
         "Error: MapQualFilter: Unknown option bogus\n"
         "Error: Invalid read filter string \"MapQualFilter,min_map_qual=20,bogus=1\"\n"},
        {"unknown read filter",
         {"--read_filter", "NoSuchFilter,a=1", "--algo", "FrameProbe"},
         {},
         1,
         "Error: Unknown ReadFilter name NoSuchFilter\n"},
        {"unknown option",
         {"--bogus", "--algo", "FrameProbe"},
         {},
         1,
         "{bin}: unrecognized option '--bogus'\nUnknown option\n{usage}"},
        {"missing option value",
         {"-t", "--algo", "FrameProbe"},
         {},
         1,
         "{bin}: option requires an argument -- 't'\nUnknown option\n{usage}"},
        {"extra argument",
         {"-t", "2", "extra", "more", "--algo", "FrameProbe"},
         {},
         1,
         "olvex: extra argument \"extra\"\n"},
        {"--shard without inputs",
         {"--shard", "chr1", "--algo", "FrameProbe"},
         {},
         1,
         "Non-sharded mode with --shard options\n"},
        {"--shard with --passthru",
         {"--passthru", "-i", simBam(), "--shard", "chr1", "--algo", "FrameProbe"},
         {},
         1,
         "Non-sharded mode with --shard options\n"},
        {"--shard in help mode",
         {"--help", "--shard", "chr1", "--algo", "FrameProbe"},
         {},
         1,
         "Non-sharded mode with --shard options\n"},
        {"bad --shard region",
         {"-i", simBam(), "--shard", "chr1:x-y", "--algo", "FrameProbe"},
         {},
         1,
         "Error: Failed to parse interval string chr1:x-y\n"},
        {"no algo", {"-t", "2"}, {}, 1, "Please specify at least one algo.\n{usage}"},
        {"missing algo name", {"--passthru", "--algo", "FrameProbe", "--algo"}, {}, 1, "{cmdline}Missing algo name\n"},
        {"unknown algo", {"--algo", "NoSuch"}, {}, 1, "{cmdline}Unknown algo NoSuch\n"},
        {"bad interval string",
         {"--interval", "chr1:x-y", "-i", simBam(), "--algo", "FrameProbe"},
         {},
         1,
         "Error: Failed to parse interval string chr1:x-y\n"},
        {"interval contig not in the reference",
         {"--interval", "chr9:1-100", "-r", simRef(), "-i", simBam(), "--algo", "FrameProbe"},
         {},
         1,
         "{cmdline}Error: Interval: Contig chr9 is not present in reference\n"},
        // A file's name that names no file is said to be neither.
        {"interval file that is not there",
         {"--interval", "/nonexistent/regions.bed", "-r", simRef(), "-i", simBam(), "--algo", "FrameProbe"},
         {},
         1,
         "{cmdline}Error: Interval: Contig /nonexistent/regions.bed is not present in reference\n"
         "Interval: nor can a file /nonexistent/regions.bed be read: No such file or directory\n"},
        {"interval file that is not there, without a reference",
         {"--interval", "regions.interval_list", "-i", simBam(), "--algo", "FrameProbe"},
         {},
         1,
         "Unknown contig regions.interval_list, ignored\n"
         "Interval: nor can a file regions.interval_list be read: No such file or directory\n"
         "Empty input intervals\n",
         true},
        {"reference cannot be opened",
         {"-r", "/nonexistent/ref.fa", "--algo", "FrameProbe"},
         {},
         1,
         "{cmdline}Error: Failed to open FASTA file /nonexistent/ref.fa: No such file or directory\n\n"},
        {"input cannot be opened",
         {"-i", "/nonexistent/in.bam", "--algo", "FrameProbe"},
         {},
         1,
         "{cmdline}Error: Failed to open /nonexistent/in.bam: No such file or directory\n\n"},
        {"algo constructor throws",
         {"--passthru", "--algo", "FrameProbe", "--bogus"},
         {},
         1,
         "{cmdline}FrameProbe: unrecognized option '--bogus'\nFrameProbe: unknown option\n"},
        {"algo constructor throws in help mode",
         {"--help", "--algo", "FrameProbe"},
         {"ZELKORIN_FRAMEPROBE_FAULT=create"},
         1,
         "Error: FrameProbe: injected fault in create\n"},
        {"exception while parsing options",
         {"-i", simBam(), "--replace_rg", "no-equals-sign", "--algo", "FrameProbe"},
         {},
         255,
         "Error: replace_rg: Invalid option \"no-equals-sign\"\n\n"},
        {"exception in a help printer",
         {"--help", "algo", "FrameProbe"},
         {"ZELKORIN_FRAMEPROBE_FAULT=create"},
         255,
         "Error: FrameProbe: injected fault in create\n"},
        {"exception in Algo::open, non-traversal",
         {"--passthru", "--algo", "FrameProbe", "--algo", "FrameProbe", "--mode_mask", "1"},
         {},
         255,
         "algo: FrameProbe FrameProbe\nreads: 0\nError: Algo FrameProbe does not support non-traversal mode\n",
         true},
        {"exception in Algo::open, traversal",
         {"-t", "2", "-r", simRef(), "--algo", "FrameProbe"},
         {"ZELKORIN_FRAMEPROBE_FAULT=open"},
         255,
         "reads: 0\nError: FrameProbe: injected fault in open\n",
         true},
        {"exception in Algo::close",
         {"--passthru", "--algo", "FrameProbe"},
         {"ZELKORIN_FRAMEPROBE_FAULT=close"},
         255,
         "reads: 0\nError: FrameProbe: injected fault in close\n",
         true},
    };
    for (const Row& row : rows) {
        auto r = runOlvex(row.args, row.env);
        std::string expected = expand(row.err, row.args);
        EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.err;
        if (row.tail)
            EXPECT_TRUE(endsWith(r.err, expected)) << row.what << "\n" << r.err;
        else
            EXPECT_EQ(r.err, expected) << row.what;
        EXPECT_EQ(r.out, "") << row.what;
    }
}

TEST(CommandLine, VersionAndCatalogue) {
    auto version = runOlvex({"--version", "--algo", "FrameProbe"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("olvex-") + OLVEX_VERSION + "\n");
    EXPECT_EQ(version.err, "");

    auto catalogue = runOlvex({"--query_error_format"});
    EXPECT_EQ(catalogue.status, 0);
    EXPECT_EQ(catalogue.out, "");
    // Formats printed through the catalogue by the executable itself are in it.
    EXPECT_NE(catalogue.err.find("\tInvalid read filter string \"%s\"\n"), std::string::npos);
}

TEST(CommandLine, ContigsOfInputsAndReferenceDisagree) {
    TempDir tmp;
    std::string ref = tmp.file("other.fa");
    writeFile(ref, ">chr1\nACGTACGTAC\n>chr2\nACGT\n");
    ASSERT_EQ(run({"samtools", "faidx", ref}).status, 0);
    std::vector<std::string> args = {"-r", ref, "-i", simBam(), "--algo", "FrameProbe"};
    auto r = runOlvex(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cmdlineLine(args) +
                         "Error: Contig chr1 has different size in the bam files than in the reference\n"
                         "Error: Contig chr2 has different size in the bam files than in the reference\n"
                         "Error: Contig chr3 from the bam files is not present in the reference\n");
}

TEST(CommandLine, TempDirThatCannotBeCreated) {
    TempDir tmp;
    std::vector<std::string> args = {"--passthru", "--temp_dir", tmp.file("missing"), "--algo", "FrameProbe"};
    auto r = runOlvex(args);
    EXPECT_EQ(r.status, 1);
    std::string prefix = cmdlineLine(args) + "Failed to create temporary directory " + tmp.file("missing") + "/job";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_TRUE(endsWith(r.err, ": No such file or directory\n")) << r.err;
}

TEST(CommandLine, EmptyInputIntervalsStopBeforeInit) {
    TempDir tmp;
    std::vector<std::string> args = {"-i", simBam(), "--interval", "chr9:1-100", "--algo", "FrameProbe"};
    auto r = runOlvex(args, {"ZELKORIN_TMPDIR=" + tmp.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endsWith(r.err, "reads: 28000\nUnknown contig chr9, ignored\nEmpty input intervals\n")) << r.err;
    // Nothing was opened: no algo statistics, no phase in the profile, and
    // the temporary directory is gone again.
    EXPECT_EQ(r.err.find("init:"), std::string::npos);
    EXPECT_EQ(r.err.find("probe"), std::string::npos);
    EXPECT_EQ(runOk({"/usr/bin/find", tmp.path(), "-mindepth", "1"}), "");
}

TEST(CommandLine, CalibrationTablesLoadOrEndTheRun) {
    TempDir tmp;
    // The fixture table with its read group rgA renamed to the input's rg1,
    // and cycles allowed up to the input's read length (the traversal
    // recalibrates every read).
    std::string table = readFile(dataPath("pmnd/golden_table.txt"));
    for (size_t p; (p = table.find("rgA\t")) != std::string::npos;) table.replace(p, 3, "rg1");
    const std::string cycles = "maximum_cycle_value\t5\n";
    ASSERT_NE(table.find(cycles), std::string::npos);
    table.replace(table.find(cycles), cycles.size(), "maximum_cycle_value\t500\n");
    std::string rg1 = tmp.file("rg1.table");
    writeFile(rg1, table);

    struct Case {
        std::vector<std::string> tables;
        std::vector<std::string> extra;
        int status;
        std::string tail;
    } cases[] = {
        {{"/nonexistent/t.table"},
         {},
         1,
         "Error: Failed to open file /nonexistent/t.table: No such file or directory\n"
         "Error: Phredmend failed to load table file /nonexistent/t.table\n"},
        {{rg1, rg1},
         {},
         1,
         "Error: read group rg1 is in more than one Phredmend tables\nError: Conflicting Phredmend tables\n"},
        // Loaded at start-up, built in "init" on the pool or the main thread.
        {{rg1}, {"-t", "2"}, 0, ""},
        {{rg1}, {"--passthru"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", simBam()};
        for (const auto& t : c.tables) args.insert(args.end(), {"-q", t});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"--algo", "FrameProbe"});
        auto r = runOlvex(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.err, cmdlineLine(args) + c.tail);
            continue;
        }
        EXPECT_NE(r.err.find("\nReadPhredmend::init: 1 calls "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\nReadPhredmend::delayed_init: 1 calls "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    }

    // The qualities the reads leave with. The fixture's rows give every base
    // of the input one value, so the writer's sections are followed by rows
    // at the input's qualities (15 to 22), contexts and cycles, and for the
    // insertion and deletion texts; apply_pmnd_table.py recalibrates the
    // input on its own (pysam, scipy) and compares what Bamsink wrote.
    ASSERT_TRUE(requirePython("pysam"));
    ASSERT_TRUE(requirePython("scipy"));
    const std::string rows =
        "#:ZELKORIN_PMND_TABLE:6:3\n"
        "#:ZELKORIN_PMND_TABLE:RecalTable0:\n"
        "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n"
        "rg1\tM\t0.0000\t20.0000\t100000\t1500.00\n"
        "rg1\tI\t0.0000\t45.0000\t100000\t10.00\n"
        "rg1\tD\t0.0000\t45.0000\t100000\t100.00\n"
        "\n"
        "#:ZELKORIN_PMND_TABLE:6:6\n"
        "#:ZELKORIN_PMND_TABLE:RecalTable1:\n"
        "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n"
        "rg1\t15\tM\t0.00\t10000\t500.00\n"
        "rg1\t17\tM\t0.00\t20000\t200.00\n"
        "rg1\t20\tM\t0.00\t10000\t10.00\n"
        "rg1\t22\tM\t0.00\t5000\t5.00\n"
        "rg1\t45\tI\t0.00\t100000\t10.00\n"
        "rg1\t45\tD\t0.00\t100000\t100.00\n"
        "\n"
        "#:ZELKORIN_PMND_TABLE:8:9\n"
        "#:ZELKORIN_PMND_TABLE:RecalTable2:\n"
        "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors\n"
        "rg1\t17\tAC\tContext\tM\t0.00\t2000\t100.00\n"
        "rg1\t17\tGT\tContext\tM\t0.00\t2000\t0.00\n"
        "rg1\t20\tCA\tContext\tM\t0.00\t1000\t50.00\n"
        "rg1\t45\tACG\tContext\tI\t0.00\t5000\t50.00\n"
        "rg1\t17\t-1\tCycle\tM\t0.00\t3000\t0.00\n"
        "rg1\t17\t1\tCycle\tM\t0.00\t3000\t300.00\n"
        "rg1\t17\t50\tCycle\tM\t0.00\t500\t25.00\n"
        "rg1\t45\t10\tCycle\tI\t0.00\t4000\t40.00\n"
        "rg1\t45\t-5\tCycle\tD\t0.00\t2000\t200.00\n"
        "\n";
    const std::string sections = table.substr(0, table.find("#:ZELKORIN_PMND_TABLE:6:"));
    const std::string rich = tmp.file("rich.table"), out = tmp.file("recalibrated.bam");
    writeFile(rich, sections + rows);
    auto r = runOlvex({"-r", simRef(), "-i", simBam(), "-q", rich, "-t", "2", "--interval", "chr1:1-40000", "--algo",
                       "Bamsink", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    auto check = run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/pmnd/apply_pmnd_table.py", rich, simBam(), out});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // Every read of the region, as samtools counts them, was written.
    ASSERT_TRUE(requireProgram("samtools"));
    const int reads = std::stoi(runOk({"samtools", "view", "-c", simBam(), "chr1:1-40000"}));
    ASSERT_GT(reads, 2000);
    EXPECT_NE(check.out.find("checked " + std::to_string(reads) + " records"), std::string::npos) << check.out;
}

TEST(CommandLine, ReplaceRgWarnsWhenNoInputFollows) {
    std::vector<std::string> after = {"--replace_rg", "rg1=ID:x\\tSM:s", "-i",        simBam(),
                                      "--passthru",   "--algo",          "FrameProbe"};
    auto ok = runOlvex(after);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err.find("Warning"), std::string::npos) << ok.err;

    std::vector<std::string> before = {"-i",         simBam(), "--replace_rg", "rg1=ID:x\\tSM:s",
                                       "--passthru", "--algo", "FrameProbe"};
    auto warned = runOlvex(before);
    EXPECT_EQ(warned.status, 0) << warned.err;
    std::string expected =
        cmdlineLine(before) + "Warning: No input BAM is after option --replace_rg rg1=\"ID:x\\tSM:s\"\nsw version: ";
    EXPECT_EQ(warned.err.substr(0, expected.size()), expected) << warned.err;
}

TEST(CommandLine, CredentialsOfUrlsAreNotLogged) {
    TempDir dir;
    std::vector<std::string> args = {
        "-r", simRef(), "-i", simBam(),
        // No input follows: the warning quotes the text.
        "--replace_rg", "rg1=ID:x\\tDS:https://bob:secret@h.example/d?X-Amz-Signature=abc", "--algo", "Bamsink",
        "--cram_write_options", "prefix=https://bob:secret@h.example/r.fa?X-Amz-Signature=abc", dir.file("out.cram")};
    auto r = runOlvex(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("abc"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" --cram_write_options prefix=https://***@h.example/r.fa?X-Amz-Signature=*** "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Warning: No input BAM is after option --replace_rg "
                         "rg1=\"ID:x\\tDS:https://***@h.example/d?X-Amz-Signature=***\"\n"),
              std::string::npos)
        << r.err;
}

}  // namespace

}  // namespace CommandLine_test
