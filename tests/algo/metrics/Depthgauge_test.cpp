// Depthgauge construction: options and their failures, partitions and group
// names (seen in the per-locus header), the histogram bins (against a Python
// transcription of their formulas) and the RefSeq gene list (against bedtools
// on the same transcripts). Runs through the executable: what each read adds
// (hand-made SAM), per-locus depths against samtools depth, and every table
// against a Python computation from the per-locus file.
#include "algo/metrics/Depthgauge.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "algo/metrics/MetricsFixture.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace Depthgauge_test {

namespace {

using namespace olvex::test;

// Read groups with gaps: rg2 has no center, rg3 no platform, rg4 no library.
// (The inputs refuse a read group without a sample.)
const char* const kHeader =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:1000\n"
    "@RG\tID:rg1\tSM:NA1\tLB:L2\tPL:ILLUMINA\tCN:BI\n"
    "@RG\tID:rg2\tSM:NA1\tLB:L1\tPL:ILLUMINA\n"
    "@RG\tID:rg3\tSM:NA2\tLB:L2\n"
    "@RG\tID:rg4\tSM:NA2\n"
    "@RG\tID:rg5\tSM:NA3\tLB:L3\n";

// A run-wide context over one small BAM with the header above and a reference.
struct DepthRun {
    // Declared first and so destroyed last, so the files stay on disk until the reference, BAM
    // handle and cache opened on them are gone.
    TempDir dir;
    std::unique_ptr<FastaReference> reference;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    // Holds raw pointers into the members above and owns neither the reference nor the cache. A
    // test may change it between construction and make(), as the help test does with the mode.
    AlgoContext ctx;

    // Each flag leaves out one input so that a test can see how a run without it is handled.
    // Without reads nothing here calls samtools, so such a run also works where that program is
    // absent. A pointer that is not set below keeps the context's own default.
    explicit DepthRun(bool withReference = true, bool withReads = true, const std::string& header = kHeader) {
        ctx.commandLine = "olvex -i in.bam -r ref.fa";
        if (withReference) {
            // The reference has the same contig name and length as the @SQ line of kHeader, chr1
            // with 1000 bases.
            writeNReference(dir.file("ref.fa"), {{"chr1", 1000}});
            reference = std::make_unique<FastaReference>();
            reference->open(dir.file("ref.fa").c_str());
            ctx.reference = reference.get();
        }
        // Returns before samtools is called; input and cache stay null.
        if (!withReads) return;
        // One read of two bases is enough here, because the construction tests look at the read
        // groups of the header and not at depths. A caller's own header has to declare rg1 and
        // chr1 for this record to fit it.
        writeFile(dir.file("in.sam"), header + std::string("r1\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??\tRG:Z:rg1\n"));
        runOk({"samtools", "view", "-b", "-o", dir.file("in.bam"), dir.file("in.sam")});
        // The index is made from the finished BAM, so this has to follow the conversion and come
        // before the handle is opened.
        runOk({"samtools", "index", dir.file("in.bam")});
        input.reset(BAMHandle::open(dir.file("in.bam").c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        ctx.cache = cache.get();
    }
    // Members are destroyed in reverse order, which would end ctx before the cache. Resetting here
    // frees the cache while ctx, the BAM handle and the reference are all still alive.
    ~DepthRun() { cache.reset(); }

    // Builds the algo as a command line would, with its name as argument 0. The arguments are
    // taken by value because argv needs writable characters. The algo is given the address of ctx,
    // so it must not outlive this DepthRun; the tests declare it after theirs, which destroys it
    // first.
    std::unique_ptr<Depthgauge> make(std::vector<std::string> args) {
        args.insert(args.begin(), "Depthgauge");
        std::vector<char*> argv;
        // The pointers refer to the strings inside args, so args must not be changed from here on.
        // The name is inserted before this loop for that reason, since an insertion could move
        // every string.
        for (std::string& a : args) argv.push_back(a.data());
        // A null pointer ends argv as it does for main, but it is not part of the count:
        // make({out}) passes 2, the name and the output.
        argv.push_back(nullptr);
        auto algo = std::make_unique<Depthgauge>(&ctx, int(args.size()), argv.data());
        // The run opens an algo once it checked the files: only then is the
        // output created.
        if (ctx.mode != HELP_MODE) algo->open();
        return algo;
    }
};

// Each case makes an algo that must throw, and compares the whole message. Options are checked in
// the constructor and the output is created in open(), so a refused option must also leave no
// output file behind.
TEST(Depthgauge, ConstructionFailures) {
    ASSERT_TRUE(requireProgram("samtools"));
    DepthRun dg;
    const std::string out = dg.dir.file("out");
    // This line has 15 fields, as exonFrames is left out. The one in hex.txt has all 16, but its
    // txStart is written 0x10. Both must fail the load, the first by its field count and the
    // second by its number.
    writeFile(dg.dir.file("short.txt"), "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t1\t10,\t100,\t0\tG\tcmpl\tcmpl\n");
    writeFile(dg.dir.file("hex.txt"), "585\tNM_1\tchr1\t+\t0x10\t100\t20\t90\t1\t10,\t100,\t0\tG\tcmpl\tcmpl\t0,\n");
    // The last two fields say what the context holds and default to true, so most cases leave them
    // out. In the final case a histogram_low of 0 is raised to 1 on the log scale, which leaves 10
    // - 1 = 9 depths for the 10 bins asked for.
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool reference = true, reads = true;
    } cases[] = {
        {{"--no_such_option", out}, "Depthgauge: unknown option"},
        {{"--partition", "sample,lib", out},
         "Depthgauge: unknown partition sample,lib\n"
         "Depthgauge: --partition takes one or more of sample, readgroup, library, platform or center, separated by "
         "','"},
        {{"--partition", ",sample", out},
         "Depthgauge: unknown partition ,sample\n"
         "Depthgauge: --partition takes one or more of sample, readgroup, library, platform or center, separated by "
         "','"},
        {{"--partition", "readgroup,sample", out},
         "Depthgauge: unsupported partition readgroup,sample, readdgroup cannot combine with the others"},
        {{"--histogram_scale", "sqrt", out},
         "Depthgauge: unknown histogram_scale sqrt\nDepthgauge: --histogram_scale takes linear or log"},
        {{"--read_flag_mask", "drop=bogus", out}, "Error: read_flag_mask: Invalid value \"drop=bogus\"\n"},
        {{"--gene_list", dg.dir.file("absent.txt"), out}, "Depthgauge: failed to load " + dg.dir.file("absent.txt")},
        {{"--gene_list", dg.dir.file("short.txt"), out}, "Depthgauge: failed to load " + dg.dir.file("short.txt")},
        {{"--gene_list", dg.dir.file("hex.txt"), out}, "Depthgauge: failed to load " + dg.dir.file("hex.txt")},
        {{}, "Depthgauge: missing output file"},
        {{out, dg.dir.file("more")}, "Depthgauge: extra argument after output"},
        {{out}, "Error: Depthgauge: Missing reference", false, true},
        {{out}, "Error: Depthgauge: Missing reference and bam input", false, false},
        {{out}, "Error: Depthgauge: Missing bam input", true, false},
        {{dg.dir.file("no/dir/out")},
         "Depthgauge: cannot open file " + dg.dir.file("no/dir/out") + ", No such file or directory"},
        // Options are examined as they come; the gene list is read while
        // parsing, before the output is looked at.
        {{"--partition", "bad", "--histogram_scale", "x", out},
         "Depthgauge: unknown partition bad\n"
         "Depthgauge: --partition takes one or more of sample, readgroup, library, platform or center, separated by "
         "','"},
        {{"--histogram_scale", "x", "--partition", "bad", out},
         "Depthgauge: unknown histogram_scale x\nDepthgauge: --histogram_scale takes linear or log"},
        {{"--gene_list", dg.dir.file("absent.txt")}, "Depthgauge: failed to load " + dg.dir.file("absent.txt")},
        // Histogram settings that cannot make ascending bins.
        {{"--histogram_low", "-1", out}, "Error: Depthgauge: histogram_low val -1 is not an integer >= 0\n"},
        {{"--histogram_low", "5", "--histogram_high", "5", out},
         "Depthgauge: invalid histogram_high 5 (not above histogram_low 5)"},
        {{"--histogram_bin_count", "0", out},
         "Error: Depthgauge: histogram_bin_count val 0 is out of range [1, 32766]\n"},
        {{"--histogram_scale", "linear", "--histogram_high", "100000", "--histogram_bin_count", "32767", out},
         "Error: Depthgauge: histogram_bin_count val 32767 is out of range [1, 32766]\n"},
        {{"--histogram_low", "0", "--histogram_high", "10", "--histogram_bin_count", "10", out},
         "Depthgauge: invalid histogram_bin_count 10 (more than the 9 depths from histogram_low to histogram_high "
         "on the log scale)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        DepthRun* r = &dg;
        std::unique_ptr<DepthRun> other;
        // The shared dg has both inputs, so a case that lacks one gets a context of its own. It is
        // owned by `other`, which lives to the end of the iteration and keeps r valid.
        if (!c.reference || !c.reads) {
            other = std::make_unique<DepthRun>(c.reference, c.reads);
            r = other.get();
        }
        // A failed gene list also writes its reason to standard error, which the RefSeqGeneList
        // tests compare. Here it is captured and dropped, and only the exception's text counts.
        testing::internal::CaptureStderr();
        EXPECT_EQ(failureOf([&] { r->make(c.args); }), c.message);
        testing::internal::GetCapturedStderr();
        // All cases share this path, so a file left by one case would make every later one fail
        // too.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Reads the settings straight from the algo's fields after parsing. Each block makes a new algo on
// the same output path, and the earlier one is destroyed at the end of its block.
TEST(Depthgauge, SettingsFromOptions) {
    ASSERT_TRUE(requireProgram("samtools"));
    DepthRun dg;
    const std::string out = dg.dir.file("out");
    {
        auto d = dg.make({out});
        // 0x704 is 0x400 + 0x200 + 0x100 + 0x4, in SAM terms duplicate, failed quality check,
        // secondary and unmapped. These are also the reads that samtools depth leaves out by
        // default, which the comparison with samtools further down relies on.
        EXPECT_EQ(d->readFlagMask, 0x704);
        EXPECT_EQ(d->thresholds, std::vector<int32_t>{15});
        // A partition is stored as a bit mask, in which 1 is the sample. With no --partition
        // given, this is the one used.
        EXPECT_EQ(d->partitions, std::vector<int32_t>{1});
        EXPECT_EQ(d->modeMask, 1);
        EXPECT_FALSE(d->geneList);
        // Releasing the stream flushes and closes the file. Without this the header could still
        // sit in the buffer when the file is read back.
        d->stream.reset();
        EXPECT_EQ(splitLines(readFile(out)), std::vector<std::string>({"Locus\tTotal_Depth\tsample_Average_Depth\t"
                                                                       "NA1_Depth\tNA2_Depth\tNA3_Depth"}));
    }
    {
        // Numbers are whole decimal numbers, a sign allowed; thresholds keep
        // their order and repeats; the protected flag bits stay whatever the
        // mask says.
        auto d = dg.make({"--min_map_qual",
                          "-0",
                          "--max_map_qual",
                          "+0",
                          "--min_base_qual",
                          "07",
                          "--max_base_qual",
                          "10",
                          "--count_type",
                          "2",
                          "--cov_thresh",
                          "10",
                          "--cov_thresh",
                          "5",
                          "--cov_thresh",
                          "10",
                          "--read_flag_mask",
                          "pass=all",
                          "--include_del",
                          "--omit_locus_stat",
                          out});
        // Both signs are accepted on zero: "-0" passes the check for an integer >= 0, and "+0" for
        // the maximum reads as the same value.
        EXPECT_EQ(d->minMapQual, 0);
        EXPECT_EQ(d->maxMapQual, 0);
        // The leading zero of "07" is dropped and the number is read as decimal.
        EXPECT_EQ(d->minBaseQual, 7);
        EXPECT_EQ(d->maxBaseQual, 10);
        EXPECT_EQ(d->countType, 2);
        EXPECT_EQ(d->thresholds, std::vector<int32_t>({10, 5, 10}));
        // pass=all clears 0x100 and 0x400 from the default 0x704. The bits 0x200 and 0x4 cannot be
        // cleared, which leaves 0x204.
        EXPECT_EQ(d->readFlagMask, 0x204);
        EXPECT_TRUE(d->includeDel);
        EXPECT_TRUE(d->omitLocusStat);
        // Each omit option acts on its own tables: leaving out the locus statistics does not leave
        // out the interval ones.
        EXPECT_FALSE(d->omitIntervalStat);
    }
    {
        // A cap past the highest quality caps nothing: the maximum's own
        // default is taken when given.
        auto d = dg.make({"--max_map_qual", "2147483647", "--max_base_qual", "1000", out});
        EXPECT_EQ(d->maxMapQual, INT32_MAX);
        // Unlike min_base_qual, which is refused outside -1 to 93, the maximum takes values far
        // above any real quality.
        EXPECT_EQ(d->maxBaseQual, 1000);
    }
    // A text that is no whole decimal number, or one past 32 bits, is
    // refused naming the option, never read in part or as 0.
    // Past 32 bits each is past its range.
    // A text that is no number is followed by what the option takes.
    const struct {
        const char* option;
        // Completes "val 4294967306 is ..." for a whole number out of range. The wording depends
        // on the option: one with both a lower and an upper limit names its range, one with only a
        // lower limit names that.
        const char* reason;
        // Completes "--option takes ..." for a text that is not a number at all.
        const char* takes;
    } reasons[] = {{"max_map_qual", "not an integer >= 0", "a mapping quality cap, a whole number from 0 up"},
                   {"min_base_qual", "out of range [-1, 93]",
                    "a Phred base quality, or -1 for every base, a whole number from -1 to 93"},
                   {"histogram_high", "not an integer >= 1", "a count of at least 1, a whole number from 1 up"},
                   {"cov_thresh", "not an integer >= 0", "a count, a whole number from 0 up"}};
    for (const auto& [option, reason, takes] : reasons) {
        // Each text would slip through a lenient parser: "7x" as 7, " 7" with its blank skipped,
        // "0x10" as 16, "1e2" as 1 or 100, and the empty text as 0. "abc" has no digits to read.
        for (const std::string value : {"abc", "7x", " 7", "0x10", "1e2", ""}) {
            EXPECT_EQ(failureOf([&] {
                          dg.make({std::string("--") + option, value, out});
                      }),
                      "Error: Depthgauge: Invalid " + std::string(option) + " value " + value + "\nDepthgauge: --" +
                          option + " takes " + takes + "\n");
        }
        // 4294967306 is 2^32 + 10. Cut to 32 bits it would become 10, which all four options
        // accept, so only a check made on the wider value can refuse it.
        EXPECT_EQ(failureOf([&] {
                      dg.make({std::string("--") + option, "4294967306", out});
                  }),
                  "Error: Depthgauge: " + std::string(option) + " val 4294967306 is " + reason + "\n");
    }
    {
        // The output is made (or emptied) even when its rows are omitted.
        writeFile(out, "old text\n");
        // The old text shows that open() empties an existing file. With --omit_base_output not
        // even the header line is written, so the result is an empty file and not one of a single
        // line.
        auto d = dg.make({"--omit_base_output", out});
        d->stream.reset();
        EXPECT_TRUE(std::filesystem::exists(out));
        EXPECT_EQ(readFile(out), "");
    }
}

// Help mode prints the usage and the listed options and makes nothing.
TEST(Depthgauge, HelpListsTheOptions) {
    // With neither a reference nor reads, this needs no samtools. It also shows that help does not
    // ask for the inputs that a real run must have.
    DepthRun dg(false, false);
    // Has to be set before make(), which looks at the mode to decide whether to open the output
    // and hands the same context to the constructor.
    dg.ctx.mode = HELP_MODE;
    testing::internal::CaptureStderr();
    // In a normal run this empty argument list fails with "missing output file"; in help mode it
    // must not throw.
    auto d = dg.make({});
    const std::string help = testing::internal::GetCapturedStderr();
    // rfind with position 0 can only match at the very start, so this tests that the help begins
    // with the usage line and nothing is printed before it.
    EXPECT_EQ(help.rfind("Usage for Depthgauge:\n", 0), 0u) << help;
    EXPECT_NE(help.find("Options for Depthgauge:\n"), std::string::npos) << help;
    for (const char* option : {"min_map_qual", "gene_list", "print_base_counts", "include_del", "partition",
                               "cov_thresh", "histogram_scale"})
        EXPECT_NE(help.find(std::string("--") + option), std::string::npos) << option;
    EXPECT_NE(help.find("Histogram bin value scale: log or linear (default: log)"), std::string::npos);
    // Two options are not listed.
    EXPECT_EQ(help.find("read_flag_mask"), std::string::npos);
    EXPECT_EQ(help.find("overlapping_transcript_count_multiple"), std::string::npos);
    // No output name was parsed and open() was not called, so there is neither a path nor a
    // stream.
    EXPECT_FALSE(d->stream);
    EXPECT_TRUE(d->path.empty());
}

// Partitions and group names, as the per-locus header lists them (partitions
// by mask, groups by key).
TEST(Depthgauge, PartitionsAndGroupNames) {
    ASSERT_TRUE(requireProgram("samtools"));
    DepthRun dg;
    const std::string out = dg.dir.file("out");
    struct Case {
        std::vector<std::string> args;
        // Groups are ordered by their attribute indexes, where -1 stands for a missing value and
        // sorts first. For sample,library the read groups have the pairs rg1 (0,0), rg2 (0,1), rg3
        // (1,0), rg4 (1,-1) and rg5 (2,2). Sorted, rg4 comes before rg3, so NA2_lb_null stands
        // before NA2_lb_L2, and L2 stands before L1 because it was seen first.
        std::string header;  // after "Locus\tTotal_Depth"
    } cases[] = {
        {{"--partition", "sample,library"},
         "\tsample_library_Average_Depth\tNA1_lb_L2_Depth\tNA1_lb_L1_Depth\tNA2_lb_null_Depth\tNA2_lb_L2_Depth"
         "\tNA3_lb_L3_Depth"},
        // A group is named by its first read group's sample.
        {{"--partition", "library"},
         "\tlibrary_Average_Depth\tNA2_lb_null_Depth\tNA1_lb_L2_Depth\tNA1_lb_L1_Depth\tNA3_lb_L3_Depth"},
        {{"--partition", "readgroup"},
         "\treadgroup_Average_Depth\tNA1_rg_rg1_Depth\tNA1_rg_rg2_Depth\tNA2_rg_rg3_Depth\tNA2_rg_rg4_Depth"
         "\tNA3_rg_rg5_Depth"},
        {{"--partition", "readgroup,readgroup"},
         "\treadgroup_Average_Depth\tNA1_rg_rg1_Depth\tNA1_rg_rg2_Depth\tNA2_rg_rg3_Depth\tNA2_rg_rg4_Depth"
         "\tNA3_rg_rg5_Depth"},
        {{"--partition", "platform,center"},
         "\tplatform_center_Average_Depth\tNA2_pl_null_cn_null_Depth\tNA1_pl_ILLUMINA_cn_null_Depth"
         "\tNA1_pl_ILLUMINA_cn_BI_Depth"},
        // Given apart and twice: one partition each, sample (1) before
        // library (4).
        {{"--partition", "library", "--partition", "sample", "--partition", "sample"},
         "\tsample_Average_Depth\tlibrary_Average_Depth\tNA1_Depth\tNA2_Depth\tNA3_Depth\tNA2_lb_null_Depth"
         "\tNA1_lb_L2_Depth\tNA1_lb_L1_Depth\tNA3_lb_L3_Depth"},
        // The empty partition: one group of every read group, named after
        // the first one's sample.
        {{"--partition", ""}, "\t_Average_Depth\tNA1_Depth"},
        {{"--partition", "center", "--partition", "sample", "--print_base_counts"},
         "\tsample_Average_Depth\tcenter_Average_Depth\tNA1_Depth\tNA1_base_counts\tNA2_Depth\tNA2_base_counts"
         "\tNA3_Depth\tNA3_base_counts\tNA1_cn_null_Depth\tNA1_cn_null_base_counts\tNA1_cn_BI_Depth"
         "\tNA1_cn_BI_base_counts"},
    };
    for (const Case& c : cases) {
        // A copy, because the output name has to follow the options and the case itself is const.
        std::vector<std::string> args = c.args;
        args.push_back(out);
        SCOPED_TRACE(c.header);
        auto d = dg.make(args);
        // Closes the file so that the header is complete when read. The next case opens the same
        // path again and replaces its text.
        d->stream.reset();
        EXPECT_EQ(readFile(out), "Locus\tTotal_Depth" + c.header + "\n");
    }

    // An empty item is no partition: a trailing ',' is refused, naming the
    // option, rather than dropped.
    EXPECT_THROW(dg.make({"--partition", "center,", out}), std::invalid_argument);

    // The empty partition has mask 0 and sample,library has 1 + 4 = 5. Both can be used in one
    // run, and they are kept in mask order.
    auto d = dg.make({"--partition", "", "--partition", "sample,library", out});
    EXPECT_EQ(d->partitions, std::vector<int32_t>({0, 5}));
    // Names are the output, a dot, the partition's name, an underscore and the table. The name of
    // partition 0 is empty, so the dot and the underscore meet.
    EXPECT_EQ(d->outputName(0, "summary"), out + "._summary");
    EXPECT_EQ(d->outputName(5, "gene_summary"), out + ".sample_library_gene_summary");
    EXPECT_EQ(Depthgauge::partitionName(2), "readgroup");
    EXPECT_EQ(Depthgauge::partitionName(31), "sample_readgroup_library_platform_center");
    // Value lists in order of first appearance; -1 for a missing tag.
    EXPECT_EQ(d->values[2], std::vector<std::string>({"L2", "L1", "L3"}));
    // One row per read group in header order, one column per attribute in the order of the value
    // lists. rg3 is {1, 2, 0, -1, -1}: the second sample, the third read group, the first library
    // L2, and neither a platform nor a center.
    const int32_t expected[5][5] = {
        {0, 0, 0, 0, 0}, {0, 1, 1, 0, -1}, {1, 2, 0, -1, -1}, {1, 3, -1, -1, -1}, {2, 4, 2, -1, -1}};
    // Has to stop the test on a mismatch, because the loop below indexes five entries without
    // checking.
    ASSERT_EQ(d->rgAttributes.size(), 5u);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 5; ++k) EXPECT_EQ(d->rgAttributes[size_t(i)].value[k], expected[i][k]) << i << " " << k;
    // A representative without a sample is named "null" first.
    RgAttributes noSample;
    // Only the read group and the library are set, to rg1 and L1. The sample keeps the value of a
    // fresh RgAttributes, which groupName has to treat as missing.
    noSample.value[1] = 0;
    noSample.value[2] = 1;
    // The sample's name leads every group name, even when the mask leaves the sample out. With
    // mask 4 the text is therefore "null" followed by the library part, and with mask 0 "null"
    // alone.
    EXPECT_EQ(d->groupName(GroupKey{&noSample, 4}), "null_lb_L1");
    EXPECT_EQ(d->groupName(GroupKey{&noSample, 2}), "null_rg_rg1");
    EXPECT_EQ(d->groupName(GroupKey{&noSample, 0}), "null");
}

// Edges and the bin of every depth against a transcription of the formulas
// in Python.
TEST(Depthgauge, HistogramBinsMatchTheirFormulas) {
    ASSERT_TRUE(requirePython("math"));
    struct Case {
        // Scale 1 is the log scale and 0 the linear one. On the linear scale {5, 10, 20, 0} has a
        // step of 5 / 20 = 0.25, below 1, so it becomes 5 bins of width 1. A leading 0 is added
        // because low is above 0, which gives the edges 0 5 6 7 8 9 10.
        int32_t low, high, count, scale;
    } cases[] = {
        {1, 500, 499, 1}, {0, 10, 20, 0},       {5, 10, 20, 0},       {0, 100, 7, 0}, {3, 1000, 9, 0},
        {0, 500, 30, 1},  {1, 10000, 50, 1},    {7, 100000, 200, 1},  {1, 2, 1, 1},   {0, 1000, 999, 1},
        {0, 5, 3, 1},     {2, 40000, 32766, 1}, {1, 40000, 32766, 0},
    };
    // For {0, 5, 3, 1}, low becomes 1 and the step is log10(4) / 3, about 0.2. The edges start
    // with 0 and 1, and j = 1 gives 1 + 1 = 2. For j = 2 the formula gives 2 again, so the rule of
    // at least one above the last edge makes it 3, and high adds 5. Edges 0 1 2 3 5 give the
    // lookup 0 1 2 3 3 4.
    std::string script =
        "import math, sys\n"
        "def build(low, high, count, scale):\n"
        "    edges = []\n"
        "    if scale == 1:\n"
        "        edges.append(0)\n"
        "        if low == 0: low = 1\n"
        "        edges.append(low)\n"
        "        step = math.log10(high - low) / count\n"
        "        for j in range(1, count):\n"
        "            edges.append(max(low + math.trunc(10.0 ** ((j - 1) * step)), edges[-1] + 1))\n"
        "        edges.append(high)\n"
        "    else:\n"
        "        step = (high - low) / count\n"
        "        if step < 1: count, step = high - low, 1.0\n"
        "        edges = [low + int(round(i * step)) for i in range(count + 1)]\n"
        "        if low > 0: edges.insert(0, 0)\n"
        "    lookup = []\n"
        "    for j in range(len(edges) - 1): lookup += [j] * (edges[j + 1] - edges[j])\n"
        "    lookup.append(len(edges) - 1)\n"
        "    return edges, lookup\n"
        "for line in sys.stdin:\n"
        "    e, l = build(*map(int, line.split()))\n"
        "    print(' '.join(map(str, e)) + '|' + ' '.join(map(str, l)))\n";
    std::string input;
    for (const Case& c : cases)
        input += std::to_string(c.low) + " " + std::to_string(c.high) + " " + std::to_string(c.count) + " " +
                 std::to_string(c.scale) + "\n";
    CommandResult py = run({python3(), "-c", script}, input);
    ASSERT_EQ(py.status, 0) << py.err;
    std::vector<std::string> expected = splitLines(py.out);
    // Stops here if the script printed too few lines, because expected[i] is read without a check
    // below.
    ASSERT_EQ(expected.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << c.low << " " << c.high << " " << c.count << " " << c.scale);
        HistogramBins bins;
        bins.low = c.low;
        bins.high = c.high;
        bins.binCount = c.count;
        bins.scale = c.scale;
        // build() works from the four fields set above, so they have to be in place before the
        // call.
        bins.build();
        std::ostringstream text;
        for (size_t j = 0; j < bins.edges.size(); ++j) text << (j ? " " : "") << bins.edges[j];
        text << "|";
        for (size_t j = 0; j < bins.lookup.size(); ++j) text << (j ? " " : "") << bins.lookup[j];
        EXPECT_EQ(text.str(), expected[i]);
        // Edges ascend, and binOf agrees with the edges at every depth.
        for (size_t j = 1; j < bins.edges.size(); ++j) ASSERT_LT(bins.edges[j - 1], bins.edges[j]) << j;
        // The last edge opens a bin without an upper end, so the bins are as many as the edges.
        const int last = int(bins.edges.size()) - 1;
        // A negative depth goes to the first bin and must not be used as an index into the lookup.
        EXPECT_EQ(bins.binOf(-1), 0);
        EXPECT_EQ(bins.binOf(c.high), last);
        // The lookup ends at high, so a larger depth must go to the last bin without being looked
        // up. The argument is 64 bits wide because depths may be summed past 32 bits.
        EXPECT_EQ(bins.binOf(int64_t(c.high) + 12345), last);
        // Steps by 1 up to depth 50 and then by about 2 percent, for example by 21 at depth 1000.
        // This keeps the cases with high at 40000 or 100000 short, while the low depths, where the
        // bins are narrow, are all tried.
        for (int64_t depth = 0; depth < c.high; depth += 1 + depth / 50) {
            const int b = bins.binOf(depth);
            ASSERT_LE(bins.edges[size_t(b)], depth);
            if (b < last) {
                ASSERT_LT(depth, bins.edges[size_t(b) + 1]);
            }
        }
    }
    // The defaults: a bin per depth up to 499, the last from 500 on.
    HistogramBins defaults;
    defaults.build();
    // Edge 0 and the edges 1 to 500 make 501. On the log scale the formula stays below one edge
    // per depth here, so each edge is raised to one above the last.
    EXPECT_EQ(defaults.edges.size(), 501u);
    EXPECT_EQ(defaults.binOf(499), 499);
    EXPECT_EQ(defaults.binOf(500), 500);
    // The linear scale with more bins than depths: one bin per depth.
    HistogramBins linear;
    linear.low = 0;
    linear.high = 10;
    linear.binCount = 20;
    linear.scale = 0;
    linear.build();
    // build() changes the setting itself: 10 depths cannot fill 20 bins, so binCount is lowered
    // from 20 to 10 and anyone who reads it later sees the real number.
    EXPECT_EQ(linear.binCount, 10);
    EXPECT_EQ(linear.edges, std::vector<int32_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(Depthgauge, BaseCodes) {
    const std::string bases = "ACGTNDacgtndRx*-";
    std::string codes;
    // Each code is a single digit, so the text has one character per base. A, C, G, T, N and D
    // give 0 to 5 in either case, and any other character, such as R, x, * or -, shares code 4
    // with N.
    for (char b : bases) codes += char('0' + depthBaseCode(uint8_t(b)));
    EXPECT_EQ(codes, "0123450123454444");
}

// refGene lines: bin, name, chrom, strand, txStart, txEnd, cdsStart, cdsEnd,
// exonCount, exonStarts, exonEnds, score, name2, cdsStartStat, cdsEndStat,
// exonFrames.
std::string refGene(const std::string& name, const std::string& chrom, int txStart, int txEnd, int cdsStart, int cdsEnd,
                    const std::vector<std::pair<int, int>>& exons, const std::string& gene,
                    const std::string& startStat = "cmpl", const std::string& endStat = "cmpl") {
    // The three lists get one entry per exon, so they agree with the exonCount written below and
    // pass the loader's count check. Each entry ends with a comma, the form with a trailing comma.
    std::string starts, ends, frames;
    for (const auto& [s, e] : exons) {
        starts += std::to_string(s) + ",";
        ends += std::to_string(e) + ",";
        frames += "0,";
    }
    // The bin, strand and score are fixed texts that no test here looks at. No check is made on
    // the coordinates, so a caller can write a non-coding transcript by giving cdsStart and cdsEnd
    // the same value.
    return "585\t" + name + "\t" + chrom + "\t+\t" + std::to_string(txStart) + "\t" + std::to_string(txEnd) + "\t" +
           std::to_string(cdsStart) + "\t" + std::to_string(cdsEnd) + "\t" + std::to_string(exons.size()) + "\t" +
           starts + "\t" + ends + "\t0\t" + gene + "\t" + startStat + "\t" + endStat + "\t" + frames + "\n";
}

// Three kinds of outcome are kept apart: a malformed line fails the whole load with a message, a
// well-formed transcript that is not usable is dropped without one, and a table with no transcript
// line at all is a failure of its own.
TEST(RefSeqGeneList, LoadsKeepsAndRefuses) {
    TempDir dir;
    const std::string path = dir.file("genes.txt");
    struct Case {
        std::string name;
        std::string text;
        bool loads;
        std::string message;  // on standard error
        // In the third case ZED's first line has status unk, ALPHA's first is non-coding as its
        // coding region is 50 to 50, and ALPHA's second ends with none. The kept lines are
        // therefore NM_3, NM_5 and NM_6, and the genes are numbered ZED 0, BETA 1 and ALPHA 2.
        std::string genes;    // kept genes by index, blank-separated
    } cases[] = {
        {"comments only", "#bin\tname\n# nothing\n", false, "RefSeq file " + path + " holds no transcript\n", ""},
        {"15 fields fail the whole load",
         refGene("NM_1", "chr1", 10, 100, 20, 90, {{10, 100}}, "A") +
             "585\tNM_2\tchr1\t+\t10\t100\t20\t90\t1\t10,\t100,\t0\tB\tcmpl\tcmpl\n",
         false, "Failed to parse transcripts in RefSeq file " + path + ", expecting at least 16 columns\n", ""},
        {"unk and non-coding transcripts are dropped; genes numbered by first kept transcript",
         refGene("NM_1", "chr1", 10, 100, 20, 90, {{10, 100}}, "ZED", "unk") +
             refGene("NR_2", "chr1", 10, 100, 50, 50, {{10, 100}}, "ALPHA") +
             refGene("NM_3", "chr2", 10, 100, 20, 90, {{10, 100}}, "ZED") +
             refGene("NM_4", "chr1", 10, 100, 20, 90, {{10, 100}}, "ALPHA", "incmpl", "none") +
             refGene("NM_5", "chr1", 10, 100, 20, 90, {{10, 100}}, "BETA", "incmpl", "cmpl") +
             refGene("NM_6", "chr3", 10, 100, 20, 90, {{10, 100}}, "ALPHA"),
         true, "", "ZED BETA ALPHA"},
        {"a bad status word", refGene("NM_1", "chr1", 10, 100, 20, 90, {{10, 100}}, "A", "cmpl", "complete"), false,
         "Unknown cds stat descr at line \"" +
             refGene("NM_1", "chr1", 10, 100, 20, 90, {{10, 100}}, "A", "cmpl", "complete")
                 .substr(0, refGene("NM_1", "chr1", 10, 100, 20, 90, {{10, 100}}, "A", "cmpl", "complete").size() - 1) +
             "\" in RefSeq file " + path + "\n",
         ""},
        // A trailing comma ends a list; it adds no value.
        {"exonCount 3 with two exons and a trailing comma is refused",
         "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t3\t10,20,\t15,25,\t0\tA\tcmpl\tcmpl\t0,0,\n", false,
         "Exon starts or ends or frames count does not match exonCount at line "
         "\"585\tNM_1\tchr1\t+\t10\t100\t20\t90\t3\t"
         "10,20,\t15,25,\t0\tA\tcmpl\tcmpl\t0,0,\" in RefSeq file " +
             path + "\n",
         ""},
        {"exonCount 3 without it is refused",
         "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t3\t10,20\t15,25,\t0\tA\tcmpl\tcmpl\t0,0,\n", false,
         "Exon starts or ends or frames count does not match exonCount at line "
         "\"585\tNM_1\tchr1\t+\t10\t100\t20\t90\t3\t"
         "10,20\t15,25,\t0\tA\tcmpl\tcmpl\t0,0,\" in RefSeq file " +
             path + "\n",
         ""},
        {"the count check holds for a line that would be dropped",
         "585\tNM_1\tchr1\t+\t10\t100\t50\t50\t3\t10,\t15,\t0\tA\tcmpl\tcmpl\t0,\r\n", false,
         "Exon starts or ends or frames count does not match exonCount at line "
         "\"585\tNM_1\tchr1\t+\t10\t100\t50\t50\t3\t"
         "10,\t15,\t0\tA\tcmpl\tcmpl\t0,\" in RefSeq file " +
             path + "\n",
         ""},
        {"a negative exonCount is refused", "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t-1\t10,\t15,\t0\tA\tcmpl\tcmpl\t0,\n",
         false, "Invalid exonCount value \"-1\" at line 1 in RefSeq file " + path + "\n", ""},
        // An editor's empty last line, and a line of blanks, hold no
        // transcript.
        {"blank lines are skipped", "\n" + refGene("NM_1", "chr1", 10, 100, 20, 90, {{10, 100}}, "A") + " \t\r\n\n",
         true, "", "A"},
        {"a list longer than exonCount is refused",
         "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t1\t10,20,30\t15,\t0\tA\tcmpl\tcmpl\t0,\n", false,
         "Exon starts or ends or frames count does not match exonCount at line "
         "\"585\tNM_1\tchr1\t+\t10\t100\t20\t90\t1\t"
         "10,20,30\t15,\t0\tA\tcmpl\tcmpl\t0,\" in RefSeq file " +
             path + "\n",
         ""},
        {"empty", "", false, "RefSeq file " + path + " holds no transcript\n", ""},
        {"fields after the 16th are ignored",
         "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t1\t10,\t15,\t0\tA\tcmpl\tcmpl\t0,\textra\n", true, "", "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.text);
        // A new list for every case, so that nothing kept from an earlier table can show in the
        // genes.
        RefSeqGeneList list;
        testing::internal::CaptureStderr();
        EXPECT_EQ(list.load(path), c.loads);
        // Compared for the successful loads as well, where the expected message is empty: dropped
        // transcripts must not print a warning.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // After a failed load only the return value and the message are checked; what the list
        // then holds is not looked at.
        if (!c.loads) continue;
        std::string genes;
        for (const RefSeqGene* g : list.genes()) genes += (genes.empty() ? "" : " ") + g->name;
        EXPECT_EQ(genes, c.genes);
    }

    // Gene tables are published gzipped: read as their text, under any name.
    ASSERT_TRUE(requireProgram("gzip"));
    // Uses the third case by its index, because it has dropped lines and an order of genes that is
    // not alphabetical. A case inserted before it would change what is tested here.
    writeFile(path, cases[2].text);
    // One name ends in .gz and the other does not, so the compressed form has to be recognized
    // from the content and not from the name.
    for (const char* name : {"genes.txt.gz", "genes.gz.txt"}) {
        SCOPED_TRACE(name);
        // gzip -c writes to standard output, which runOk returns. The bytes are copied to the new
        // name as they are, including any zero bytes.
        writeFile(dir.file(name), runOk({"gzip", "-c", path}));
        RefSeqGeneList gzipped;
        ASSERT_TRUE(gzipped.load(dir.file(name)));
        std::string genes;
        for (const RefSeqGene* g : gzipped.genes()) genes += (genes.empty() ? "" : " ") + g->name;
        EXPECT_EQ(genes, cases[2].genes);
    }

    RefSeqGeneList list;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.load(dir.file("absent.txt")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open RefSeq file " + dir.file("absent.txt") + ", No such file or directory\n");

    // A file that opens but cannot be read is no empty table.
    testing::internal::CaptureStderr();
    // On Linux a directory can be opened for reading and only the read fails. A loader that
    // checked the open alone would take it for a file without lines and report that it holds no
    // transcript.
    EXPECT_FALSE(list.load(dir.path()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open RefSeq file " + dir.path() + ", Is a directory\n");

    // Lists with and without their trailing comma.
    writeFile(path, "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t2\t10,20,\t15,25\t0\tA\tcmpl\tcmpl\t0,-1,\n");
    // The same list has just failed two loads, so this also shows that a failed load does not
    // prevent a later one.
    ASSERT_TRUE(list.load(path));
    // A reference into the list's own data, valid only until the list is loaded again or
    // destroyed. at() throws if the contig was not kept.
    const RefSeqTranscript& t = *list.transcriptsByContig.at("chr1").front();
    EXPECT_EQ(t.exonStarts, std::vector<int32_t>({10, 20}));
    EXPECT_EQ(t.exonEnds, std::vector<int32_t>({15, 25}));
    // A frame of -1 is accepted, whereas a negative exon start or end is refused.
    EXPECT_EQ(t.exonFrames, std::vector<int32_t>({0, -1}));
}

// The count and the values are checked separately, because on a refused item the function returns
// -1 but leaves in the output what it had read before.
TEST(RefSeqGeneList, ParseIntList) {
    struct Case {
        const char* text;
        int count;                    // -1: refused
        // "0100,-1,+5" gives 100 and -1 before the plus sign is refused. In "10,20,," the first
        // trailing comma ends item 20, and the second ends an empty item, which is refused. An
        // empty text is a list of no items and gives 0, not -1.
        std::vector<int32_t> values;  // read before the end or the refused item
    } cases[] = {
        {"10,20,", 2, {10, 20}},
        {"10,20", 2, {10, 20}},
        {"", 0, {}},
        {"0100,-1,+5", -1, {100, -1}},  // decimal; no '+'
        {"-2147483648,2147483647,", 2, {INT32_MIN, INT32_MAX}},
        {",", -1, {}},
        {"10,,20", -1, {10}},
        {"10,20,,", -1, {10, 20}},
        {"7,x,-3,", -1, {7}},
        {"0x64", -1, {}},
        {"100abc,", -1, {}},
        {"1e2,", -1, {}},
        {" 10,", -1, {}},
        {"2147483648", -1, {}},
        {"4294967306", -1, {}},
    };
    for (const Case& c : cases) {
        // Starts with a value that no case expects, so a call that appended to the vector without
        // clearing it would be noticed.
        std::vector<int32_t> out = {99};
        EXPECT_EQ(parseIntList(c.text, out), c.count) << c.text;
        EXPECT_EQ(out, c.values) << c.text;
    }
}

// Every number of a gene table is decimal and written whole: a malformed one
// fails the load naming the field, its text, the line and the file, never
// turning into another value.
TEST(RefSeqGeneList, NumbersAreDecimalAndWhole) {
    TempDir dir;
    const std::string path = dir.file("genes.txt");
    // The 16 columns by index: 4 to 8 are the five single numbers, 9 and 10 the exon starts and
    // ends, and 15 the exon frames. The changes below use these indexes.
    const std::vector<std::string> good = {"585", "NM_1", "chr1", "+", "10", "100",  "20",   "90",
                                           "1",   "10,",  "100,", "0", "A",  "cmpl", "cmpl", "0,"};
    // Places a tab before each field unless the line is still empty. This works because field 0 is
    // never empty here; with an empty first field the tab after it would be lost and every column
    // would shift.
    const auto join = [](const std::vector<std::string>& fields) {
        std::string line;
        for (const std::string& f : fields) line += (line.empty() ? "" : "\t") + f;
        return line;
    };
    struct Case {
        // Several fields can change at once, which is needed when the exon count changes and all
        // three lists have to follow it.
        std::vector<std::pair<size_t, std::string>> changes;  // field index (0-based), text
        std::string result;  // the kept transcript, or the message after "...: " with "@" for the path
    };
    // An end may equal its start: the first case has txStart and txEnd both 100, and the fourth
    // has an exon from 50 to 50. Only an end below its start is refused. The coding region need
    // not lie inside the transcript either, as 20 to 90 is kept beside 100 to 100.
    std::vector<Case> cases = {
        {{{4, "0100"}}, "100 100 20 90 1 | 10 | 100 | 0"},
        {{{4, "0"}, {5, "2147483647"}}, "0 2147483647 20 90 1 | 10 | 100 | 0"},
        {{{8, "01"}, {9, "010,"}, {10, "0100"}, {15, "-1"}}, "10 100 20 90 1 | 10 | 100 | -1"},
        {{{8, "2"}, {9, "10,50,"}, {10, "40,50,"}, {15, "0,1,"}}, "10 100 20 90 2 | 10 50 | 40 50 | 0 1"},
        {{{8, "2"}, {9, "10,50,"}, {10, "40,45,"}, {15, "0,1,"}},
         "Exon 2 ends at 45 before its start 50 at line 3 in RefSeq file @"},
        // An end before its start would leave the transcript overlapping
        // nothing between the two.
        {{{4, "120"}}, "Transcript ends at 100 before its start 120 at line 3 in RefSeq file @"},
        {{{6, "91"}}, "Coding region ends at 90 before its start 91 at line 3 in RefSeq file @"},
    };
    const char* fieldNames[] = {"txStart", "txEnd", "cdsStart", "cdsEnd", "exonCount"};
    // Five fields with nine texts each add 45 cases. 2147483648 is one above the largest 32-bit
    // value, and the minus sign is refused in these fields because neither a coordinate nor a
    // count may be negative.
    for (size_t f = 4; f <= 8; ++f)
        for (const char* bad : {"0x64", "100abc", "1e2", "", "-5", "+5", "1.5", " 5", "2147483648"})
            cases.push_back(
                {{{f, bad}},
                 "Invalid " + std::string(fieldNames[f - 4]) + " value \"" + bad + "\" at line 3 in RefSeq file @"});
    // Three lists with seven texts each add 21 cases. The message quotes the whole field and not
    // only the item that was refused, so "10,,", where the second item is the bad one, appears in
    // full.
    for (const auto& [f, name] :
         std::vector<std::pair<size_t, std::string>>{{9, "exonStarts"}, {10, "exonEnds"}, {15, "exonFrames"}})
        for (const char* bad : {"0x64,", "100abc,", "1e2,", ",", "10,,", "x", "2147483648,"})
            cases.push_back({{{f, bad}}, "Invalid " + name + " value \"" + bad + "\" at line 3 in RefSeq file @"});
    // The frames are left out of this loop because -1 is a valid frame, as the third case above
    // shows.
    for (size_t f : {size_t(9), size_t(10)})
        cases.push_back({{{f, "-5,"}},
                         "Invalid " + std::string(f == 9 ? "exonStarts" : "exonEnds") +
                             " value \"-5,\" at line 3 in RefSeq file @"});

    // Writes a blank before every value, so " |" followed by a list gives the form used in the
    // expected texts, for example " | 10 50".
    const auto list = [](const std::vector<int32_t>& values) {
        std::string out;
        for (int32_t v : values) out += " " + std::to_string(v);
        return out;
    };
    for (const Case& c : cases) {
        std::vector<std::string> fields = good;
        for (const auto& [f, text] : c.changes) fields[f] = text;
        const std::string line = join(fields);
        SCOPED_TRACE(line);
        // A comment and a good line first: the line count takes both.
        writeFile(path, "#bin\tname\n" + join(good) + "\n" + line + "\n");
        RefSeqGeneList genes;
        testing::internal::CaptureStderr();
        const bool loaded = genes.load(path);
        const std::string err = testing::internal::GetCapturedStderr();
        // The marker in the expected text decides which kind of case this is, so no separate flag
        // is needed. A message without "RefSeq file @" would be taken for a transcript.
        if (c.result.find("RefSeq file @") != std::string::npos) {
            EXPECT_FALSE(loaded);
            std::string expected = c.result;
            // Replaces only the first "@", which is enough as each message names the path once.
            // The real path is not known in the case table without building it into each text.
            expected.replace(expected.find('@'), 1, path);
            EXPECT_EQ(err, expected + "\n");
            continue;
        }
        ASSERT_TRUE(loaded) << err;
        EXPECT_EQ(err, "");
        // The good line comes first on chr1 and the changed one second, so the last entry is the
        // one under test. This holds even when its txStart is 0, below the good line's 10, as the
        // transcripts stay in file order.
        const RefSeqTranscript& t = *genes.transcriptsByContig.at("chr1").back();
        EXPECT_EQ(std::to_string(t.txStart) + " " + std::to_string(t.txEnd) + " " + std::to_string(t.cdsStart) + " " +
                      std::to_string(t.cdsEnd) + " " + std::to_string(t.exonCount) + " |" + list(t.exonStarts) + " |" +
                      list(t.exonEnds) + " |" + list(t.exonFrames),
                  c.result);
    }
}

// An interval reaches a gene through an exon of a kept transcript; lying inside the transcript is
// not enough. G1 has transcripts on two contigs, which must share one gene index.
TEST(RefSeqGeneList, OverlapsAndGenesForIntervals) {
    TempDir dir;
    const std::string path = dir.file("genes.txt");
    writeFile(path, refGene("NM_1", "chr1", 100, 500, 120, 480, {{100, 150}, {300, 350}, {450, 500}}, "G1") +
                        refGene("NM_2", "chr1", 280, 700, 300, 690, {{280, 320}, {600, 700}}, "G1") +
                        refGene("NM_3", "chr1", 1000, 1200, 1010, 1190, {{1000, 1200}}, "G2") +
                        refGene("NM_4", "chr2", 50, 80, 55, 75, {{50, 80}}, "G1") +
                        refGene("NR_5", "chr1", 160, 260, 200, 200, {{160, 260}}, "G3"));
    RefSeqGeneList list;
    ASSERT_TRUE(list.load(path));
    struct Case {
        const char* contig;
        // 0-based with an exclusive end, like the table's own coordinates. NM_1's first exon is
        // 100 to 150, so 149-150 touches its last base and 150-151 misses it.
        int32_t begin, end;
        // The first list names each gene once; the second has one entry per transcript that is
        // reached. For chr1 0-5000 these are NM_1 and NM_2 of G1 and NM_3 of G2, so the lists are
        // {0, 1} and {0, 0, 1}.
        std::vector<int32_t> once, multiple;
    } cases[] = {
        {"chr1", 200, 250, {}, {}},       // inside NM_1's intron (and the dropped non-coding NR_5)
        {"chr1", 310, 315, {0}, {0, 0}},  // exons of both G1 transcripts
        {"chr1", 150, 151, {}, {}},       // exon ends are exclusive
        {"chr1", 149, 150, {0}, {0}},         {"chr2", 60, 61, {0}, {0}},  // one gene on two contigs
        {"chr1", 0, 5000, {0, 1}, {0, 0, 1}}, {"chr3", 0, 5000, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.contig << ":" << c.begin << "-" << c.end);
        // The 7 stands for old content, which the call must remove even when it finds no gene. The
        // second call below starts from the first one's result and checks the same again.
        std::vector<int32_t> genes = {7};
        // The return value says whether any gene was found, so it must agree with the list being
        // empty or not.
        EXPECT_EQ(list.genesForInterval(c.contig, c.begin, c.end, false, genes), !c.once.empty());
        EXPECT_EQ(genes, c.once);
        EXPECT_EQ(list.genesForInterval(c.contig, c.begin, c.end, true, genes), !c.multiple.empty());
        EXPECT_EQ(genes, c.multiple);
    }
}

// Random intervals against bedtools: the genes whose kept exons an interval
// overlaps, from an exon BED made of the same transcripts.
TEST(RefSeqGeneList, GenesForIntervalAgreeWithBedtools) {
    ASSERT_TRUE(requireProgram("bedtools"));
    TempDir dir;
    // A fixed seed: the standard defines the output of mt19937, so the same transcripts and
    // queries are made on every platform and a failure can be repeated.
    std::mt19937 rng(7);
    std::string table, exonBed;
    for (int i = 0; i < 60; ++i) {
        const std::string chrom = i % 3 ? "chr1" : "chr2";
        const int start = int(rng() % 20000), exons = 1 + int(rng() % 4);
        std::vector<std::pair<int, int>> list;
        // Each exon starts at or after the end of the one before it, so the exons ascend and do
        // not overlap. After the loop `at` is the end of the last exon and becomes the
        // transcript's end.
        int at = start;
        for (int e = 0; e < exons; ++e) {
            const int s = at + int(rng() % 200), len = 1 + int(rng() % 150);
            list.push_back({s, s + len});
            at = s + len;
        }
        // Only 25 names for 60 transcripts, so many genes have several transcripts, and some may
        // have them on both contigs.
        const std::string gene = "G" + std::to_string(rng() % 25);
        // About one transcript in five is non-coding, written with a coding region of length 0
        // below. The list must drop it, so its exons are not written to the BED file.
        const bool coding = rng() % 5 != 0;
        table +=
            refGene("NM_" + std::to_string(i), chrom, start, at, start + 1, coding ? at - 1 : start + 1, list, gene);
        if (!coding) continue;
        for (const auto& [s, e] : list)
            exonBed += chrom + "\t" + std::to_string(std::max(s, start)) + "\t" + std::to_string(std::min(e, at)) +
                       "\t" + gene + "\n";
    }
    writeFile(dir.file("genes.txt"), table);
    writeFile(dir.file("exons.bed"), exonBed);
    RefSeqGeneList list;
    ASSERT_TRUE(list.load(dir.file("genes.txt")));

    std::string intervals;
    std::vector<std::tuple<std::string, int, int>> queries;
    for (int q = 0; q < 300; ++q) {
        const std::string chrom = q % 2 ? "chr1" : "chr2";
        const int s = int(rng() % 21000), e = s + 1 + int(rng() % 400);
        // At least one base long, because the end is start + 1 + 0 to 399.
        queries.emplace_back(chrom, s, e);
        // The query's index is part of its name, which lets each bedtools line be matched to its
        // query whatever the order of the output.
        intervals += chrom + "\t" + std::to_string(s) + "\t" + std::to_string(e) + "\tq" + std::to_string(q) + "\n";
    }
    writeFile(dir.file("q.bed"), intervals);
    // -wa and -wb print the query and the exon for every overlapping pair, so a line has eight
    // columns with the gene last. A query that reaches nothing has no line, and its expected set
    // stays empty.
    CommandResult r =
        run({"bedtools", "intersect", "-wa", "-wb", "-a", dir.file("q.bed"), "-b", dir.file("exons.bed")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Sets, because a query that overlaps two exons of one gene gives two lines for it.
    std::vector<std::set<std::string>> expected(queries.size());
    for (const std::string& line : splitLines(r.out)) {
        std::istringstream f(line);
        std::string chrom, s, e, name, c2, s2, e2, gene;
        f >> chrom >> s >> e >> name >> c2 >> s2 >> e2 >> gene;
        expected[size_t(std::stoi(name.substr(1)))].insert(gene);
    }
    int touching = 0;
    for (const auto& genes : expected) touching += !genes.empty();
    // Without this the test would also pass if neither side found anything. More than 50 of the
    // 300 queries must reach a gene.
    EXPECT_GT(touching, 50);
    for (size_t q = 0; q < queries.size(); ++q) {
        const auto& [chrom, s, e] = queries[q];
        std::vector<int32_t> genes;
        list.genesForInterval(chrom, s, e, false, genes);
        std::set<std::string> names;
        for (int32_t g : genes) names.insert(list.genes()[size_t(g)]->name);
        EXPECT_EQ(names, expected[q]) << chrom << ":" << s << "-" << e;
        // The set drops repeats, so equal sizes show that the list itself named no gene twice.
        EXPECT_EQ(names.size(), genes.size());
    }
}

// With a gene list every entry, "UNKNOWN" first, holds an empty statistics
// slot for every group of every partition.
TEST(Depthgauge, GeneEntries) {
    ASSERT_TRUE(requireProgram("samtools"));
    DepthRun dg;
    writeFile(dg.dir.file("genes.txt"), refGene("NM_1", "chr1", 10, 100, 20, 90, {{10, 100}}, "B") +
                                            refGene("NM_2", "chr1", 200, 300, 220, 290, {{200, 300}}, "A"));
    // Only a non-coding transcript: no gene is kept.
    writeFile(dg.dir.file("noncoding.txt"), refGene("NR_2", "chr1", 10, 100, 50, 50, {{10, 100}}, "C"));
    {
        auto d = dg.make({"--gene_list", dg.dir.file("genes.txt"), "--partition", "sample", "--partition", "library",
                          dg.dir.file("out")});
        // Entry 0 takes the intervals that reach no gene, and the list's genes follow in the order
        // of their index. A gene with index g is therefore entry g + 1: B has index 0 and is entry
        // 1.
        ASSERT_EQ(d->geneEntries.size(), 3u);
        EXPECT_EQ(d->geneEntries[0].name, "UNKNOWN");
        EXPECT_EQ(d->geneEntries[1].name, "B");
        EXPECT_EQ(d->geneEntries[2].name, "A");
        for (const GeneEntry& entry : d->geneEntries) {
            // One map per partition, found by its mask, here 1 for sample and 4 for library. There
            // are three samples, and four library groups because rg4, which has no library, forms
            // a group of its own.
            ASSERT_EQ(entry.stats.groupStats.size(), 2u);
            EXPECT_EQ(entry.stats.groupStats.at(1).size(), 3u);
            EXPECT_EQ(entry.stats.groupStats.at(4).size(), 4u);
            for (const auto& [key, stats] : entry.stats.groupStats.at(4)) {
                EXPECT_EQ(stats.count, 0);
                // A statistics slot starts without a histogram, so an empty vector means that
                // nothing was added yet and not that all bins are zero.
                EXPECT_TRUE(stats.histogram.empty());
                EXPECT_EQ(stats.bins, nullptr);
            }
        }
    }
    // A table whose transcripts are all dropped still loads, unlike one with no transcript line,
    // and leaves only the entry for intervals that reach no gene.
    auto d = dg.make({"--gene_list", dg.dir.file("noncoding.txt"), dg.dir.file("out")});
    ASSERT_EQ(d->geneEntries.size(), 1u);
    EXPECT_EQ(d->geneEntries[0].name, "UNKNOWN");
}

// ---- runs through the executable ----

// The per-locus rows of a run, by 1-based position on chr1: the cells after
// the locus.
std::map<int, std::vector<std::string>> lociOf(const std::string& path) {
    std::map<int, std::vector<std::string>> loci;
    std::vector<std::string> lines = splitLines(readFile(path));
    // Starts at 1 to skip the header line.
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f = splitTabs(lines[i]);
        // The last colon is the one before the position, even if a contig's name has a colon
        // itself. The contig is then dropped, so the map is only right for a file of one contig;
        // rows of a second would replace those at the same position.
        const size_t colon = f[0].rfind(':');
        loci[std::stoi(f[0].substr(colon + 1))].assign(f.begin() + 1, f.end());
    }
    return loci;
}

// A reference base that differs from `b`.
char otherBase(char b) { return b == 'A' ? 'C' : 'A'; }

// What reads add at each locus, on the small fixture's 400-base chr1 (one
// sample "s") with --print_base_counts: the per-locus depths as runs
// "FROM-TO:DEPTH" ("-" for no row) and the base-count cells of some loci.
TEST(DepthgaugeRun, WhatEachReadAdds) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string contig = smallContig();
    // Takes a 1-based position, as in the SAM records and the output, and turns it into an index
    // into the contig.
    auto bases = [&](int pos, int n) { return contig.substr(size_t(pos - 1), size_t(n)); };
    // The read bases for n loci from pos, with the one at locus `at` changed to another base. `at`
    // is also 1-based and has to lie within those loci.
    auto changed = [&](int pos, int n, int at) {
        std::string s = bases(pos, n);
        s[size_t(at - pos)] = otherBase(s[size_t(at - pos)]);
        return s;
    };
    // The counts of one locus: A C G T N, then D when given.
    auto cell = [](std::map<char, int> counts, bool withDeletions = false) {
        // Follows the cell's exact form, including the blank after each count. A single T without
        // deletions gives "A:0 C:0 G:0 T:1 N:0 " with its blank at the end. The counts are taken
        // by value because looking up an absent base adds it with 0.
        std::string out;
        for (char b : std::string("ACGTN")) out += std::string(1, b) + ":" + std::to_string(counts[b]) + " ";
        if (withDeletions) out += "D:" + std::to_string(counts['D']);
        return out;
    };
    const std::string q10(10, 'I');
    // Mates over 11-20 and 16-25, overlapping at 16-20.
    auto pair = [&](const std::string& first, const std::string& second,
                    const std::string& firstQual = std::string(10, 'I'), int firstMapq = 60) {
        // Flags 99 and 147 are the forward first and the reverse second read of a proper pair. The
        // template covers 11 to 25, hence the length of 15 and -15. Only the first read's quality
        // can be changed, as the cases ask what happens when that one drops out.
        return std::vector<std::string>{
            "p\t99\tchr1\t11\t" + std::to_string(firstMapq) + "\t10M\t=\t16\t15\t" + first + "\t" + firstQual,
            "p\t147\tchr1\t16\t60\t10M\t=\t11\t-15\t" + second + "\t" + q10};
    };
    const std::vector<std::string> agreeing = pair(bases(11, 10), bases(16, 10));
    // The two mates disagree at 18 only, which lies in their overlap. Count type 0 counts both
    // bases there, type 1 the first read's, and type 2 none.
    const std::vector<std::string> disagreeing = pair(bases(11, 10), changed(16, 10, 18));
    // The + gives the first read's base at 17 a quality of 10, below the minimum of 20. Locus 17
    // is in the overlap, so type 1 loses it, because it stays with the first read, while type 2
    // still counts the second read's base.
    const std::vector<std::string> lowFirstBase = pair(bases(11, 10), bases(16, 10), "IIIIII+III");
    // Both mates cover 11 to 20 and disagree at 14. Type 2 would count nothing at a disagreement,
    // but with equal starts it takes the first read, so 14 keeps a depth of 1 and the reference
    // base.
    const std::vector<std::string> sameStart = {
        "p\t99\tchr1\t11\t60\t10M\t=\t11\t10\t" + bases(11, 10) + "\t" + q10,
        "p\t147\tchr1\t11\t60\t10M\t=\t11\t-10\t" + changed(11, 10, 14) + "\t" + q10};
    // 5M2D5M covers 11 to 15, skips 16 and 17, and goes on from 18 to 22. This is why the second
    // half of the bases is taken from 18.
    const std::vector<std::string> deletion = {"d\t0\tchr1\t11\t60\t5M2D5M\t*\t0\t0\t" + bases(11, 5) + bases(18, 5) +
                                               "\t" + q10};
    const std::string hundred(100, 'I');
    // One 100-base read of a pair, without its mate. A forward read at 101 with a template of 60
    // counts for 101 to 160 only. A reverse read at 101 whose mate starts at 141 counts for 141 to
    // 200, which is again 60 bases.
    auto single = [&](int flag, int pos, int matePos, int tlen) {
        return std::vector<std::string>{"a\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) +
                                        "\t60\t100M\t=\t" + std::to_string(matePos) + "\t" + std::to_string(tlen) +
                                        "\t" + bases(pos, 100) + "\t" + hundred};
    };
    std::string ambiguous = bases(11, 10);
    // The third base of a read at 11 lies at locus 13. It adds to the depth like any other base
    // but is counted under N.
    ambiguous[2] = 'R';
    std::string withN = contig;
    // Index 49 is locus 50, so the reference has N at 50 to 52. The loci there have no row by
    // default, which differs from a row with depth 0.
    withN.replace(49, 3, "NNN");
    const char ref18 = contig[17], ref14 = contig[13];

    struct Case {
        std::string name;
        std::vector<std::string> records;
        std::vector<std::string> options;
        // Blank-separated ranges, both ends included. "11-17:1 18-18:0 19-25:1" asks for a row at
        // each of 11 to 25, with depth 0 at 18.
        std::string runs;
        std::vector<std::pair<int, std::string>> cells;
        // Left empty by most cases, which then use the plain contig.
        std::string reference = {};
    } cases[] = {
        {"count_type_0_counts_both_mates", agreeing, {}, "10-10:0 11-15:1 16-20:2 21-25:1 26-26:0", {}},
        {"count_type_1_counts_the_overlap_once", agreeing, {"--count_type", "1"}, "10-10:0 11-25:1 26-26:0", {}},
        {"count_type_2_counts_agreeing_bases_once", agreeing, {"--count_type", "2"}, "11-25:1", {}},
        {"count_type_0_counts_both_disagreeing_bases",
         disagreeing,
         {},
         "11-15:1 16-20:2 21-25:1",
         {{18, cell({{ref18, 1}, {otherBase(ref18), 1}})}}},
        {"count_type_1_takes_the_first_read",
         disagreeing,
         {"--count_type", "1"},
         "11-25:1",
         {{18, cell({{ref18, 1}})}}},
        {"count_type_2_counts_nothing_where_mates_disagree",
         disagreeing,
         {"--count_type", "2"},
         "11-17:1 18-18:0 19-25:1",
         {{18, cell({})}}},
        {"count_type_1_drops_the_first_read_base_out_of_bounds",
         lowFirstBase,
         {"--count_type", "1", "--min_base_qual", "20"},
         "11-16:1 17-17:0 18-25:1",
         {}},
        {"count_type_2_takes_the_second_read_where_the_first_is_out_of_bounds",
         lowFirstBase,
         {"--count_type", "2", "--min_base_qual", "20"},
         "11-25:1",
         {}},
        {"count_type_2_with_equal_starts_takes_the_first_read",
         sameStart,
         {"--count_type", "2"},
         "10-10:0 11-20:1 21-21:0",
         {{14, cell({{ref14, 1}})}}},
        {"count_type_2_takes_the_second_read_where_the_first_mapq_is_out_of_bounds",
         pair(bases(11, 10), bases(16, 10), q10, 0),
         {"--count_type", "2", "--min_map_qual", "1"},
         "11-15:0 16-25:1",
         {}},
        {"mapq_0_passes_the_defaults",
         {"r\t0\tchr1\t11\t0\t10M\t*\t0\t0\t" + bases(11, 10) + "\t" + q10},
         {},
         "11-20:1",
         {}},
        {"mapq_0_is_below_min_map_qual_1",
         {"r\t0\tchr1\t11\t0\t10M\t*\t0\t0\t" + bases(11, 10) + "\t" + q10},
         {"--min_map_qual", "1"},
         "11-20:0",
         {}},
        {"base_qualities_outside_the_bounds_add_nothing",
         {"r\t0\tchr1\t11\t60\t4M\t*\t0\t0\t" + bases(11, 4) + "\t+5?I"},
         {"--min_base_qual", "20", "--max_base_qual", "30"},
         "11-11:0 12-13:1 14-14:0",
         {}},
        {"a_deletion_adds_no_depth_by_default", deletion, {}, "11-15:1 16-17:0 18-22:1", {}},
        {"include_del_adds_deletions_to_the_depth",
         deletion,
         {"--include_del"},
         "11-22:1",
         {{16, cell({{'D', 1}}, true)}, {15, cell({{contig[14], 1}}, true)}}},
        {"ignore_del_sites_counts_no_deletion",
         deletion,
         {"--include_del", "--ignore_del_sites"},
         "11-15:1 16-17:0 18-22:1",
         {{16, cell({}, true)}}},
        {"an_ambiguity_code_counts_as_N",
         {"r\t0\tchr1\t11\t60\t10M\t*\t0\t0\t" + ambiguous + "\t" + q10},
         {},
         "11-20:1",
         {{13, cell({{'N', 1}})}}},
        {"a_forward_read_is_clipped_to_a_wrongWidthtemplate", single(97, 101, 101, 60), {}, "101-160:1 161-200:0", {}},
        {"a_forward_read_of_a_long_template_is_not_clipped", single(97, 101, 101, 150), {}, "101-200:1 201-201:0", {}},
        {"a_reverse_read_is_clipped_to_its_mate_start", single(145, 101, 141, -60), {}, "101-140:0 141-200:1", {}},
        {"reference_N_loci_are_not_counted",
         {"r\t0\tchr1\t46\t60\t10M\t*\t0\t0\t" + std::string(10, 'A') + "\t" + q10},
         {},
         "45-45:0 46-49:1 50-52:- 53-55:1",
         {},
         withN},
        {"include_ref_N_counts_every_locus",
         {"r\t0\tchr1\t46\t60\t10M\t*\t0\t0\t" + std::string(10, 'A') + "\t" + q10},
         {"--include_ref_N"},
         "46-55:1 56-56:0",
         {{50, cell({{'A', 1}})}},
         withN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case, so no output or index can be left over from the one before.
        TempDir dir;
        writeSmallFixture(dir, c.records, c.reference.empty() ? contig : c.reference);
        std::vector<std::string> argv = {olvexBin(),         "-r",     dir.file("ref.fa"), "-i",
                                         dir.file("in.bam"), "--algo", "Depthgauge",       "--print_base_counts"};
        // The output name is the last argument, so the case's own options have to be inserted
        // before it.
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(dir.file("out"));
        runOk(argv);
        const std::map<int, std::vector<std::string>> loci = lociOf(dir.file("out"));
        std::istringstream runs(c.runs);
        for (std::string run; runs >> run;) {
            int from = 0, to = 0;
            // %7s reads at most seven characters and adds a null, which fills the eight bytes
            // exactly.
            char depth[8] = {};
            // Fewer than three parts means a mistyped range in the case table, which must stop the
            // test and not pass with from and to at 0.
            ASSERT_EQ(sscanf(run.c_str(), "%d-%d:%7s", &from, &to, depth), 3) << run;
            for (int p = from; p <= to; ++p) {
                auto it = loci.find(p);
                if (depth[0] == '-') {
                    EXPECT_TRUE(it == loci.end()) << "row at " << p;
                    continue;
                }
                ASSERT_TRUE(it != loci.end()) << "no row at " << p;
                // Total, the sample's average, its depth, its base counts.
                ASSERT_EQ(it->second.size(), 4u);
                // The fixture has one sample, so its depth must equal the total. Cell 1 between
                // them is the average and is not compared.
                EXPECT_EQ(it->second[0], depth) << "total at " << p;
                EXPECT_EQ(it->second[2], depth) << "sample depth at " << p;
            }
        }
        // at() throws if the locus has no row, so an expected cell cannot be skipped without
        // notice.
        for (const auto& [p, expected] : c.cells) EXPECT_EQ(loci.at(p).at(3), expected) << "base counts at " << p;
    }
}

// The files a run leaves, by name.
std::set<std::string> filesIn(const TempDir& dir, const std::string& prefix) {
    std::set<std::string> names;
    // Only names that begin with the prefix are kept, because the inputs of a run may lie in the
    // same directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) names.insert(entry.path().filename().string());
    return names;
}

// Which files a run writes, the summary of a deep locus run, and a reference
// that cannot deliver its bases.
TEST(DepthgaugeRun, FilesAndFailures) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string contig = smallContig();
    // 700 reads over 11-60: every locus of the interval 11-60 at depth 700.
    std::vector<std::string> deep;
    // 700 is above 500, where the last histogram bin starts by default, so every locus falls into
    // the open bin at the end.
    for (int i = 0; i < 700; ++i)
        deep.push_back("r" + std::to_string(i) + "\t0\tchr1\t11\t60\t50M\t*\t0\t0\t" + contig.substr(10, 50) + "\t" +
                       std::string(50, 'I'));
    TempDir dir;
    writeSmallFixture(dir, deep, contig);
    // The inputs always come from `dir`, while the output path is part of the options. A run can
    // therefore write into another directory, as the one with the omitted tables does.
    auto depthgauge = [&](const std::vector<std::string>& options) {
        std::vector<std::string> argv = {olvexBin(),         "-r",         dir.file("ref.fa"), "-i",
                                         dir.file("in.bam"), "--interval", "chr1:11-60",       "--algo",
                                         "Depthgauge"};
        argv.insert(argv.end(), options.begin(), options.end());
        return run(argv);
    };
    ASSERT_EQ(depthgauge({dir.file("out")}).status, 0);
    // No gene_summary is among them, as that table depends on a gene list.
    EXPECT_EQ(
        filesIn(dir, "out"),
        (std::set<std::string>{"out", "out.sample_summary", "out.sample_statistics",
                               "out.sample_cumulative_coverage_counts", "out.sample_cumulative_coverage_proportions",
                               "out.sample_interval_summary", "out.sample_interval_statistics"}));
    // 50 loci at depth 700 make 35000, and divided by 50 that is 700.00. Quartiles are bin edges
    // and not depths, so values in the open last bin can only be shown as >500. The Total row has
    // no cells for the thresholds.
    EXPECT_EQ(readFile(dir.file("out.sample_summary")),
              "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_15\n"
              "s\t35000\t700.00\t>500\t>500\t>500\t100.0\n"
              "Total\t35000\t700.00\tN/A\tN/A\tN/A\n");
    EXPECT_EQ(readFile(dir.file("out.sample_interval_summary")),
              "Target\ttotal_coverage\taverage_coverage\ts_total_cvg\ts_mean_cvg\ts_granular_Q1\ts_granular_median\t"
              "s_granular_Q3\ts_%_above_15\n"
              "chr1:11-60\t35000\t700.00\t35000\t700.00\t>500\t>500\t>500\t100.0\n");
    // The default bins: depths 0 to 499 one by one, then 500 and above.
    const std::vector<std::string> statistics = splitLines(readFile(dir.file("out.sample_statistics")));
    ASSERT_EQ(statistics.size(), 2u);
    const std::vector<std::string> columns = splitTabs(statistics[0]), counts = splitTabs(statistics[1]);
    // One label column and 501 bins: 500 with both ends and the one from 500 up.
    ASSERT_EQ(columns.size(), 502u);
    EXPECT_EQ(columns[1], "from_0_to_1)");
    EXPECT_EQ(columns[500], "from_499_to_500)");
    EXPECT_EQ(columns[501], "from_500_to_inf");
    ASSERT_EQ(counts.size(), 502u);
    EXPECT_EQ(counts[0], "sample_s");
    // All 50 loci are in the last bin, so the sample's whole count stands in the last column.
    EXPECT_EQ(counts[501], "50");

    TempDir omitted;
    // Written to an empty directory, so that the tables of the first run cannot be mistaken for
    // its own.
    ASSERT_EQ(
        depthgauge({"--omit_sample_stat", "--omit_locus_stat", "--omit_interval_stat", omitted.file("out")}).status, 0);
    EXPECT_EQ(filesIn(omitted, "out"), std::set<std::string>{"out"});
    // The header and one row for each of the 50 loci: the omit options for the statistics leave
    // the per-locus output as it is.
    EXPECT_EQ(splitLines(readFile(omitted.file("out"))).size(), 51u);
}

// A contig the reference lists but cannot deliver (its file cut short after
// opening) stops the engine; a window past the contig's end counts nothing.
TEST(DepthgaugeRun, UnreadableReferenceStopsTheEngine) {
    ASSERT_TRUE(requireProgram("samtools"));
    DepthRun dg(false);
    // Large enough that the far bases are not in the handle's first buffer.
    writeFile(dg.dir.file("ref.fa"), ">chr1\n" + std::string(400000, 'A') + "\n");
    // The index is written by hand to match the file: 400000 bases, the first at byte 6 after
    // ">chr1" and its line break, and one line of 400000 bases that takes 400001 bytes.
    writeFile(dg.dir.file("ref.fa.fai"), "chr1\t400000\t6\t400000\t400001\n");
    FastaReference reference;
    reference.open(dg.dir.file("ref.fa").c_str());
    // Has to be set before make(), since construction fails without a reference.
    dg.ctx.reference = &reference;
    auto depthgauge = dg.make({dg.dir.file("out")});
    // The engine gets a context of its own, apart from the run's, with the reference, the cache
    // and the contig of its shard filled in.
    AlgoContext threadCtx;
    threadCtx.reference = &reference;
    threadCtx.cache = dg.cache.get();
    threadCtx.shard.contig = "chr1";
    // newEngine hands over a raw pointer that the caller owns. It is declared after depthgauge, so
    // the engine is destroyed first.
    std::unique_ptr<Algo::Engine> engine(depthgauge->newEngine(&threadCtx, 0));
    engine->start();
    // The window starts exactly at the contig's end, so it holds no locus. failureOf returns "(no
    // failure)" when nothing is thrown.
    EXPECT_EQ(failureOf([&] { engine->step(400000, 401000); }), "(no failure)");
    // Cuts the file while it is open, so the index still promises bases that are no longer there.
    // This comes after the good step, which shows that the failure below is due to the cut.
    std::filesystem::resize_file(dg.dir.file("ref.fa"), 100);
    EXPECT_EQ(failureOf([&] { engine->step(300000, 301000); }), "cannot fetch ref in contig chr1");
    // stop() returns an object that the caller has to delete.
    delete engine->stop();
}

// Calls `fn` with every line of `text` (without its line break). Large
// outputs are walked through views: the sanitizer's checked string calls
// measure the whole rest of the text at every call.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
    // A line break at the end of the text adds no empty line, because the rest is then empty and
    // the loop stops. "a\n\nb" gives "a", an empty line and "b": a last line without a break is
    // passed on too.
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

// Returns views into the line, so the text behind it must outlive them. A line with n tabs gives n
// + 1 fields, empty ones included.
std::vector<std::string_view> tabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

// Reads the digits in place without making a string for each field. Anything left over after the
// number, as in 12x, is recorded as a failure, and the part already read is returned.
long number(std::string_view text) {
    long value = 0;
    EXPECT_EQ(std::from_chars(text.data(), text.data() + text.size(), value).ptr, text.data() + text.size()) << text;
    return value;
}

// The metrics fixture's contigs in header order, joined: a locus is its
// contig's offset plus its position - 1.
struct Genome {
    // Keeps the letters as the FASTA file has them, N included, so that a test can tell which loci
    // are to be counted.
    std::string bases;
    std::map<std::string, size_t> offsets;

    Genome() {
        const std::vector<std::string> names = {"chr1", "chr2", "chrS"};
        const std::map<std::string, std::string> contigs = faidxContigs(dataPath("metrics/ref.fa"), names);
        for (const std::string& name : names) {
            // Taken before the contig is appended, so it is the index of that contig's first base.
            // The order of names fixes the offsets, because the map itself sorts by name.
            offsets[name] = bases.size();
            bases += contigs.at(name);
        }
    }
    size_t locus(const std::string& contig, const std::string& position) const {
        return offsets.at(contig) + std::stoul(position) - 1;
    }
};

// Depths by locus from one `samtools depth -aa` over one file per filter,
// each holding the reads that its filter (samtools view options) selects:
// a column of depths per filter, in the filters' order. samtools counts each
// file's column on its own, as it would in a run of its own.
std::vector<std::vector<long>> samtoolsDepths(const TempDir& dir, const Genome& genome,
                                              const std::vector<std::vector<std::string>>& filters,
                                              const std::vector<std::string>& depthOptions) {
    // -aa prints every position of every contig, also those at depth 0, so each locus is expected
    // to have a line.
    std::vector<std::string> depth = {"samtools", "depth", "-aa"};
    depth.insert(depth.end(), depthOptions.begin(), depthOptions.end());
    for (size_t k = 0; k < filters.size(); ++k) {
        // The names depend only on the filter's number, so a second call with the same directory
        // replaces the files of the first. Their results were already copied into the returned
        // depths.
        const std::string bam = dir.file("selected" + std::to_string(k) + ".bam");
        std::vector<std::string> view = {"samtools", "view", "-b", "-o", bam};
        view.insert(view.end(), filters[k].begin(), filters[k].end());
        view.push_back(dataPath("metrics/metrics.bam"));
        runOk(view);
        // The files are listed in the order of the filters, and samtools prints its columns in the
        // order of its files. The column 2 + k therefore belongs to filter k.
        depth.push_back(bam);
    }
    // Starts at -1, which no depth can be, so a locus that samtools did not print cannot agree by
    // chance.
    std::vector<std::vector<long>> out(filters.size(), std::vector<long>(genome.bases.size(), -1));
    // Lines "contig\tposition\tdepth...": 300,000 of them.
    size_t wrongWidth = 0;
    forEachLine(runOk(depth), [&](std::string_view line) {
        const std::vector<std::string_view> f = tabFields(line);
        // Counted here and checked once after the walk, so that a wrong output gives one failure
        // and not one for each line. The bound in the loop below keeps a short line from being
        // read past its end.
        wrongWidth += f.size() != 2 + filters.size();
        const size_t locus = genome.offsets.at(std::string(f[0])) + size_t(number(f[1])) - 1;
        for (size_t k = 0; k < filters.size() && 2 + k < f.size(); ++k) out[k].at(locus) = number(f[2 + k]);
    });
    EXPECT_EQ(wrongWidth, 0u) << "lines without a depth per file";
    return out;
}

// Total_Depth against `samtools depth -aa` (same default flag filter) at
// every counted locus, and each sample's column against samtools over that
// sample's read groups; deletions counted against `-J`. Reads of templates up
// to 100 bases long are clipped to their template, which samtools does not
// do: where they reach, our depth lies between samtools' with and without
// them.
TEST(DepthgaugeRun, DepthsAgreeWithSamtools) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const Genome genome;
    // An expression for samtools view. A template length of 0 is left out because it means that
    // the length is not known, and such a read is not clipped.
    const std::string shortTemplates = "tlen != 0 && tlen >= -100 && tlen <= 100";
    for (const bool includeDel : {false, true}) {
        SCOPED_TRACE(includeDel ? "include_del" : "default");
        std::vector<std::string> argv = {
            olvexBin(), "-t",        "8", "-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"),
            "--algo",   "Depthgauge"};
        if (includeDel) argv.push_back("--include_del");
        argv.push_back(dir.file("out"));
        runOk(argv);
        const std::vector<std::string> J = includeDel ? std::vector<std::string>{"-J"} : std::vector<std::string>{};
        const std::string text = readFile(dir.file("out"));
        const size_t headerEnd = text.find('\n');
        // Stops the test if the columns change, because the rows below are read by their position.
        ASSERT_EQ(text.substr(0, headerEnd), "Locus\tTotal_Depth\tsample_Average_Depth\tSA_Depth\tSB_Depth");
        // Per locus: -1 without a row, else total, SA, SB. Rows
        // "contig:position\ttotal\taverage\tSA\tSB", read in place.
        std::vector<std::array<long, 3>> ours(genome.bases.size(), {-1, -1, -1});
        // The views point into text, which lives until the end of this iteration and is not
        // changed.
        forEachLine(std::string_view(text).substr(headerEnd + 1), [&](std::string_view line) {
            const std::vector<std::string_view> f = tabFields(line);
            const size_t colon = f[0].rfind(':');
            std::array<long, 3>& row = ours.at(genome.offsets.at(std::string(f[0].substr(0, colon))) +
                                               size_t(number(f[0].substr(colon + 1))) - 1);
            // Field 2 is the sample average and is left out. The remaining three have the same
            // order as the columns used for samtools below.
            row = {number(f[1]), number(f[3]), number(f[4])};
        });
        for (size_t g = 0; g < ours.size(); ++g)
            EXPECT_EQ(ours[g][0] >= 0, std::string("ACGTacgt").find(genome.bases[g]) != std::string::npos)
                << "a row at exactly the A, C, G and T loci: " << g;
        // Total, SA and SB by the read groups that samtools counts, each with
        // and without the short templates' reads: one samtools run, a column
        // each.
        const std::vector<std::vector<std::string>> columns = {{}, {"-r", "rgA1", "-r", "rgA2"}, {"-r", "rgB1"}};
        std::vector<std::vector<std::string>> filters;
        for (const std::vector<std::string>& column : columns) {
            // Each column goes in twice, and the second copy gets the expression that removes the
            // short templates. Column c is therefore at 2c with all reads and at 2c + 1 without
            // these.
            filters.push_back(column);
            filters.push_back(column);
            filters.back().insert(filters.back().end(), {"-e", "!(" + shortTemplates + ")"});
        }
        const std::vector<std::vector<long>> depths = samtoolsDepths(dir, genome, filters, J);
        for (size_t column = 0; column < columns.size(); ++column) {
            SCOPED_TRACE(column);
            const std::vector<long>&all = depths[2 * column], &without = depths[2 * column + 1];
            size_t clipped = 0, counted = 0;
            for (size_t g = 0; g < ours.size(); ++g) {
                // Loci where the reference has no A, C, G or T have no row, so there is nothing to
                // compare.
                if (ours[g][0] < 0) continue;
                ++counted;
                const long d = ours[g][column];
                // The second selection is a part of the first, so equal depths mean that no
                // counted read of a short template reaches this locus. No clipping can matter
                // there, and the depth has to match exactly.
                if (all[g] == without[g]) {
                    EXPECT_EQ(d, all[g]) << "locus " << g;
                    continue;
                }
                EXPECT_LE(d, all[g]) << "locus " << g;
                EXPECT_GE(d, without[g]) << "locus " << g;
                clipped += d != all[g];
            }
            // These two limits keep the loose comparison from hiding a fault. Nearly all of the
            // genome must have been compared, and clipping may account for a difference at fewer
            // than 200 loci.
            EXPECT_GT(counted, 290000u);
            EXPECT_LT(clipped, 200u);
        }
    }
}

// Every table computed in Python from the per-locus file, the intervals and
// which genes each interval reaches.
const char kDepthTables[] = R"PY(
import json, sys
a = json.load(open(sys.argv[1]))
edges = list(range(0, 501)); high = 500
def binof(d):
    return 0 if d < 0 else (len(edges) - 1 if d >= high else d)

class Stats:
    def __init__(self): self.h = None; self.n = 0; self.s = 0
    def add(self, d):
        if self.h is None: self.h = [0] * len(edges)
        self.h[binof(d)] += 1; self.n += 1; self.s += d
    def merge(self, o):
        if o.h is None: return
        if self.h is None: self.h = [0] * len(edges)
        self.h = [x + y for x, y in zip(self.h, o.h)]; self.n += o.n; self.s += o.s

class Acc:
    def __init__(self, parts):
        self.loci = 0; self.sum = 0
        self.groups = [[Stats() for _ in g] for _, g in parts]
        self.ranks = [[[0] * len(edges) for _ in g] for _, g in parts]
    def merge(self, o):
        self.loci += o.loci; self.sum += o.sum
        for mine, theirs in zip(self.groups, o.groups):
            for x, y in zip(mine, theirs): x.merge(y)
        for mine, theirs in zip(self.ranks, o.ranks):
            for x, y in zip(mine, theirs):
                for i in range(len(x)): x[i] += y[i]

lines = open(a['locus']).read().split('\n')[:-1]
header = lines[0].split('\t')
parts = []  # (name, [group names])
at = 2 + len(a['partitions'])
for name, count in a['partitions']:
    parts.append((name, [c[:-len('_Depth')] for c in header[at:at + count]])); at += count
intervals = [Acc(parts) for _ in a['intervals']]
for line in lines[1:]:
    f = line.split('\t')
    contig, pos = f[0].rsplit(':', 1); pos = int(pos)
    k = [i for i, (c, s, e) in enumerate(a['intervals']) if c == contig and s <= pos <= e]
    assert len(k) == 1, line
    acc = intervals[k[0]]
    acc.loci += 1; acc.sum += int(f[1])
    at = 2 + len(parts)
    for p, (_, groups) in enumerate(parts):
        depths = [int(x) for x in f[at:at + len(groups)]]; at += len(groups)
        for g, d in enumerate(depths): acc.groups[p][g].add(d)
        for r, d in enumerate(sorted(depths, reverse=True)): acc.ranks[p][r][binof(d)] += 1
run = Acc(parts)
for acc in intervals: run.merge(acc)

def mean(s, n): return 0.0 if s == 0 else s / n + 1e-12
def quartile(g, q):
    if g.h is None: return '1'
    d = 1
    if g.n * q > 0:
        total = 0
        for i, c in enumerate(g.h):
            total += c
            if total >= g.n * q: d = i + 1; break
    return str(edges[d]) if d < len(g.h) else '>%d' % high
def above(g):
    out = ''
    for t in a['thresholds']:
        v = 1e-12
        if g.n > 0: v = sum(g.h[binof(t):]) * 100.0 / g.n + 1e-12
        out += '\t%.1f' % v
    return out
def suffix(h): return [sum(h[j:]) for j in range(len(h))]
def group_columns(groups):
    out = ''
    for g in groups:
        out += ''.join('\t%s_%s' % (g, c) for c in ('total_cvg', 'mean_cvg', 'granular_Q1', 'granular_median', 'granular_Q3'))
        out += ''.join('\t%s_%%_above_%d' % (g, t) for t in a['thresholds'])
    return out
def group_cells(stats, n, gene=False):
    out = ''
    for g in stats:
        m = (1e-12 if g.s == 0 else g.s / g.n + 1e-12) if gene else mean(g.s, n)
        out += '\t%d\t%.2f\t%s\t%s\t%s' % (g.s, m, quartile(g, 0.25), quartile(g, 0.5), quartile(g, 0.75)) + above(g)
    return out

files = {}
for p, (pname, groups) in enumerate(parts):
    def put(suffix_, text): files['%s_%s' % (pname, suffix_)] = text
    gs = run.groups[p]
    t = 'sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3'
    t += ''.join('\t%%_bases_above_%d' % x for x in a['thresholds']) + '\n'
    for name, g in zip(groups, gs):
        t += '%s\t%d\t%.2f\t%s\t%s\t%s' % (name, g.s, mean(g.s, run.loci), quartile(g, 0.25), quartile(g, 0.5),
                                           quartile(g, 0.75)) + above(g) + '\n'
    put('summary', t + 'Total\t%d\t%.2f\tN/A\tN/A\tN/A\n' % (run.sum, run.sum / run.loci + 1e-12))
    n = len(edges)
    t = 'Source_of_reads' + ''.join('\tfrom_%d_to_%d)' % (edges[j - 1], edges[j]) for j in range(1, n))
    t += '\tfrom_%d_to_inf\n' % edges[n - 1]
    put('statistics', t + ''.join('sample_%s' % name + ''.join('\t%d' % c for c in g.h) + '\n'
                                  for name, g in zip(groups, gs)))
    t = ''.join('\tgte_%d' % e for e in edges) + '\n'
    put('cumulative_coverage_counts', t + ''.join('NSamples_%d' % (k + 1) + ''.join('\t%d' % c for c in suffix(r)) + '\n'
                                                  for k, r in enumerate(run.ranks[p])))
    put('cumulative_coverage_proportions',
        t + ''.join(name + ''.join('\t%.2f' % (c / g.n) for c in suffix(g.h)) + '\n' for name, g in zip(groups, gs)))
    t = 'Target\ttotal_coverage\taverage_coverage' + group_columns(groups) + '\n'
    ranks = [[0] * len(edges) for _ in groups]
    for (contig, s, e), acc in zip(a['intervals'], intervals):
        if acc.loci == 0: continue
        t += '%s:%d-%d\t%d\t%.2f' % (contig, s, e, acc.sum, acc.sum / acc.loci + 1e-12)
        t += group_cells(acc.groups[p], acc.loci) + '\n'
        medians = []
        for g in acc.groups[p]:
            i = 0
            if g.n * 0.5 > 0:
                total = 0
                for i, c in enumerate(g.h):
                    total += c
                    if total >= g.n * 0.5: break
            medians.append(edges[i] if i < len(edges) else high)
        for r, v in enumerate(sorted(medians, reverse=True)): ranks[r][binof(v)] += 1
    put('interval_summary', t)
    t = ''.join('\tdepth>=%d' % e for e in edges) + '\n'
    put('interval_statistics', t + ''.join('At_least_%d_samples' % (k + 1) + ''.join('\t%d' % c for c in suffix(r)) + '\n'
                                           for k, r in enumerate(ranks)))
    entries = [('UNKNOWN', Acc(parts))] + [(g, Acc(parts)) for g in a['genes']]
    for reached, acc in zip(a['interval_genes'], intervals):
        for name in (reached or ['UNKNOWN']): dict(entries)[name].merge(acc)
    t = 'Gene\ttotal_coverage\taverage_coverage' + group_columns(groups) + '\n'
    for name, acc in entries:
        t += '%s\t%d\t%.2f' % (name, acc.sum, mean(acc.sum, acc.loci)) + group_cells(acc.groups[p], 0, True) + '\n'
    put('gene_summary', t)
for name, text in files.items(): open(sys.argv[2] + '/' + name, 'w').write(text)
)PY";

// The tables of a two-partition run over five intervals with a gene list on
// the metrics fixture, against the Python computation; the same files for one
// thread and one shard as for eight threads and small shards.
TEST(DepthgaugeRun, TablesAgreeWithTheirFormulas) {
    TempDir dir;
    // Genes (0-based transcript coordinates): G1 over the first interval, G2
    // over the third, G3 and G4 both over the fourth, G5 reached by none.
    writeFile(dir.file("genes.txt"),
              refGene("NM_1", "chr1", 500, 4000, 600, 3900, {{500, 4000}}, "G1") +
                  refGene("NM_2", "chr1", 59000, 62000, 59100, 61900, {{59000, 62000}}, "G2") +
                  refGene("NM_3", "chr2", 99000, 101000, 99100, 100900, {{99000, 101000}}, "G3") +
                  refGene("NM_4", "chr2", 102000, 110000, 102100, 109900, {{102000, 110000}}, "G4") +
                  refGene("NM_5", "chr2", 10000, 20000, 10100, 19900, {{10000, 20000}}, "G5"));
    // 1-based with both ends included, while the gene table above is 0-based with an exclusive
    // end. The fourth interval reaches from the end of G3, over the gap from 101000 to 102000,
    // into G4.
    const std::string intervals = "chr1:1001-3000,chr1:5001-6000,chr1:59901-61100,chr2:100001-103000,chrS:1-80";
    // One map per layout, by partition and table name. The empty key holds the per-locus file.
    std::map<std::string, std::string> runs[2];
    const std::vector<std::vector<std::string>> layouts = {{"-t", "1", "--traverse_param", "1000000000"},
                                                           {"-t", "8", "--traverse_param", "457/61"}};
    const std::vector<std::string> suffixes = {"summary",
                                               "statistics",
                                               "cumulative_coverage_counts",
                                               "cumulative_coverage_proportions",
                                               "interval_summary",
                                               "interval_statistics",
                                               "gene_summary"};
    for (size_t layout = 0; layout < 2; ++layout) {
        const std::string out = dir.file("out" + std::to_string(layout));
        std::vector<std::string> argv = {
            olvexBin(),   "-r",     dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"),
            "--interval", intervals};
        argv.insert(argv.end(), layouts[layout].begin(), layouts[layout].end());
        // The library is given first, but the output puts the sample first because its mask is
        // lower. The arguments for the script list the partitions in that order.
        argv.insert(argv.end(), {"--algo", "Depthgauge", "--partition", "library", "--partition", "sample",
                                 "--gene_list", dir.file("genes.txt"), out});
        runOk(argv);
        runs[layout][""] = readFile(out);
        for (const std::string partition : {"sample", "library"})
            for (const std::string& suffix : suffixes)
                runs[layout][partition + "_" + suffix] = readFile(out + "." + partition + "_" + suffix);
    }
    // Compares all texts byte by byte. The way the work is cut into shards and merged from threads
    // must not show in any file, not even in the order of rows.
    EXPECT_EQ(runs[0], runs[1]);

    ASSERT_TRUE(requirePython("json"));
    // In this script a quartile is the upper edge of the bin in which the running count reaches
    // the wanted share. With all loci at depth 3 it prints 4, and in the open last bin it prints
    // >500. The interval statistics use the lower edge instead, so the same loci give a median of
    // 3 there.
    writeFile(dir.file("tables.py"), kDepthTables);
    // Only the first layout's file is needed, as both were found equal. The genes per interval are
    // stated by hand and not taken from the run. Intervals two and five reach none and go to
    // UNKNOWN, the fourth is added whole to both G3 and G4, and G5 still gets a row although
    // nothing reaches it. The counts 2 and 3 are the groups of each partition.
    writeFile(dir.file("args.json"),
              R"({"locus": ")" + dir.file("out0") + R"(", "partitions": [["sample", 2], ["library", 3]],
                  "intervals": [["chr1", 1001, 3000], ["chr1", 5001, 6000], ["chr1", 59901, 61100],
                                ["chr2", 100001, 103000], ["chrS", 1, 80]],
                  "interval_genes": [["G1"], [], ["G2"], ["G3", "G4"], []],
                  "genes": ["G1", "G2", "G3", "G4", "G5"], "thresholds": [15]})");
    // The script opens its files inside this directory and does not create it.
    std::filesystem::create_directory(dir.file("expected"));
    runOk({python3(), dir.file("tables.py"), dir.file("args.json"), dir.file("expected")});
    for (const std::string partition : {"sample", "library"})
        for (const std::string& suffix : suffixes) {
            const std::string name = partition + "_" + suffix;
            // Full text against full text, so headers, rounding and the order of rows are checked
            // along with the values.
            EXPECT_EQ(runs[0][name], readFile(dir.file("expected/" + name))) << name;
        }
}

}  // namespace

}  // namespace Depthgauge_test
