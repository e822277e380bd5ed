// Depthgauge construction: options and their failures, partitions and group
// names (seen in the per-locus header), the histogram bins (against a Python
// transcription of their formulas) and the RefSeq gene list (against bedtools
// on the same transcripts).
#include "algo/metrics/Depthgauge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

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
    TempDir dir;
    std::unique_ptr<FastaReference> reference;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;

    explicit DepthRun(bool withReference = true, bool withReads = true, const std::string& header = kHeader) {
        ctx.commandLine = "olvex -i in.bam -r ref.fa";
        if (withReference) {
            writeNReference(dir.file("ref.fa"), {{"chr1", 1000}});
            reference = std::make_unique<FastaReference>();
            reference->open(dir.file("ref.fa").c_str());
            ctx.reference = reference.get();
        }
        if (!withReads) return;
        writeFile(dir.file("in.sam"), header + std::string("r1\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\t??\tRG:Z:rg1\n"));
        runOk({"samtools", "view", "-b", "-o", dir.file("in.bam"), dir.file("in.sam")});
        runOk({"samtools", "index", dir.file("in.bam")});
        input.reset(BAMHandle::open(dir.file("in.bam").c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        ctx.cache = cache.get();
    }
    ~DepthRun() { cache.reset(); }

    std::unique_ptr<Depthgauge> make(std::vector<std::string> args) {
        args.insert(args.begin(), "Depthgauge");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return std::make_unique<Depthgauge>(&ctx, int(args.size()), argv.data());
    }
};

TEST(Depthgauge, ConstructionFailures) {
    ASSERT_TRUE(requireProgram("samtools"));
    DepthRun dg;
    const std::string out = dg.dir.file("out");
    writeFile(dg.dir.file("short.txt"), "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t1\t10,\t100,\t0\tG\tcmpl\tcmpl\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool reference = true, reads = true;
    } cases[] = {
        {{"--no_such_option", out}, "Depthgauge: unknown option"},
        {{"--partition", "sample,lib", out}, "Depthgauge: unknown partition sample,lib"},
        {{"--partition", ",sample", out}, "Depthgauge: unknown partition ,sample"},
        {{"--partition", "readgroup,sample", out},
         "Depthgauge: unsupported partition readgroup,sample, readdgroup cannot combine with the others"},
        {{"--histogram_scale", "sqrt", out}, "Depthgauge: unknown histogram_scale sqrt"},
        {{"--read_flag_mask", "drop=bogus", out}, "Error: read_flag_mask: Invalid value \"drop=bogus\"\n"},
        {{"--gene_list", dg.dir.file("absent.txt"), out}, "Depthgauge: failed to load " + dg.dir.file("absent.txt")},
        {{"--gene_list", dg.dir.file("short.txt"), out}, "Depthgauge: failed to load " + dg.dir.file("short.txt")},
        {{}, "Depthgauge: missing output file"},
        {{out, dg.dir.file("more")}, "Depthgauge: extra argument after output"},
        {{out}, "Error: Depthgauge: Missing reference", false, true},
        {{out}, "Error: Depthgauge: Missing reference and bam input", false, false},
        {{out}, "Error: Depthgauge: Missing bam input", true, false},
        {{dg.dir.file("no/dir/out")},
         "Depthgauge: cannot open file " + dg.dir.file("no/dir/out") + ", No such file or directory"},
        // Options are examined as they come; the gene list is read while
        // parsing, before the output is looked at.
        {{"--partition", "bad", "--histogram_scale", "x", out}, "Depthgauge: unknown partition bad"},
        {{"--histogram_scale", "x", "--partition", "bad", out}, "Depthgauge: unknown histogram_scale x"},
        {{"--gene_list", dg.dir.file("absent.txt")}, "Depthgauge: failed to load " + dg.dir.file("absent.txt")},
        // Histogram settings that cannot make ascending bins.
        {{"--histogram_low", "-1", out}, "Depthgauge: invalid histogram_low -1 (below 0)"},
        {{"--histogram_low", "5", "--histogram_high", "5", out},
         "Depthgauge: invalid histogram_high 5 (not above histogram_low 5)"},
        {{"--histogram_bin_count", "0", out}, "Depthgauge: invalid histogram_bin_count 0 (not within 1 to 32766)"},
        {{"--histogram_scale", "linear", "--histogram_high", "100000", "--histogram_bin_count", "32767", out},
         "Depthgauge: invalid histogram_bin_count 32767 (not within 1 to 32766)"},
        {{"--histogram_low", "0", "--histogram_high", "10", "--histogram_bin_count", "10", out},
         "Depthgauge: invalid histogram_bin_count 10 (more than the 9 depths from histogram_low to histogram_high "
         "on the log scale)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        DepthRun* r = &dg;
        std::unique_ptr<DepthRun> other;
        if (!c.reference || !c.reads) {
            other = std::make_unique<DepthRun>(c.reference, c.reads);
            r = other.get();
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(failureOf([&] { r->make(c.args); }), c.message);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(Depthgauge, SettingsFromOptions) {
    ASSERT_TRUE(requireProgram("samtools"));
    DepthRun dg;
    const std::string out = dg.dir.file("out");
    {
        auto d = dg.make({out});
        EXPECT_EQ(d->readFlagMask, 0x704);
        EXPECT_EQ(d->thresholds, std::vector<int32_t>{15});
        EXPECT_EQ(d->partitions, std::vector<int32_t>{1});
        EXPECT_EQ(d->modeMask, 1);
        EXPECT_FALSE(d->geneList);
        d->stream.reset();
        EXPECT_EQ(splitLines(readFile(out)), std::vector<std::string>({"Locus\tTotal_Depth\tsample_Average_Depth\t"
                                                                       "NA1_Depth\tNA2_Depth\tNA3_Depth"}));
    }
    {
        // Numbers are read as atoi reads them; thresholds keep their order
        // and repeats; the protected flag bits stay whatever the mask says.
        auto d = dg.make({"--min_map_qual",
                          "20",
                          "--max_map_qual",
                          "abc",
                          "--min_base_qual",
                          "7x",
                          "--max_base_qual",
                          "4294967306",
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
        EXPECT_EQ(d->minMapQual, 20);
        EXPECT_EQ(d->maxMapQual, 0);
        EXPECT_EQ(d->minBaseQual, 7);
        EXPECT_EQ(d->maxBaseQual, 10);
        EXPECT_EQ(d->countType, 2);
        EXPECT_EQ(d->thresholds, std::vector<int32_t>({10, 5, 10}));
        EXPECT_EQ(d->readFlagMask, 0x204);
        EXPECT_TRUE(d->includeDel);
        EXPECT_TRUE(d->omitLocusStat);
        EXPECT_FALSE(d->omitIntervalStat);
    }
    {
        // The output is made (or emptied) even when its rows are omitted.
        writeFile(out, "old text\n");
        auto d = dg.make({"--omit_base_output", out});
        d->stream.reset();
        EXPECT_TRUE(std::filesystem::exists(out));
        EXPECT_EQ(readFile(out), "");
    }
}

// Help mode prints the usage and the listed options and makes nothing.
TEST(Depthgauge, HelpListsTheOptions) {
    DepthRun dg(false, false);
    dg.ctx.mode = HELP_MODE;
    testing::internal::CaptureStderr();
    auto d = dg.make({});
    const std::string help = testing::internal::GetCapturedStderr();
    EXPECT_EQ(help.rfind("Usage for Depthgauge:\n", 0), 0u) << help;
    EXPECT_NE(help.find("Options for Depthgauge:\n"), std::string::npos) << help;
    for (const char* option : {"min_map_qual", "gene_list", "print_base_counts", "include_del", "partition",
                               "cov_thresh", "histogram_scale"})
        EXPECT_NE(help.find(std::string("--") + option), std::string::npos) << option;
    EXPECT_NE(help.find("Histogram bin value scale: log or linear (default: log)"), std::string::npos);
    // Two options are not listed.
    EXPECT_EQ(help.find("read_flag_mask"), std::string::npos);
    EXPECT_EQ(help.find("overlapping_transcript_count_multiple"), std::string::npos);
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
        {{"--partition", "center,", "--partition", "sample", "--print_base_counts"},
         "\tsample_Average_Depth\tcenter_Average_Depth\tNA1_Depth\tNA1_base_counts\tNA2_Depth\tNA2_base_counts"
         "\tNA3_Depth\tNA3_base_counts\tNA1_cn_null_Depth\tNA1_cn_null_base_counts\tNA1_cn_BI_Depth"
         "\tNA1_cn_BI_base_counts"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(out);
        SCOPED_TRACE(c.header);
        auto d = dg.make(args);
        d->stream.reset();
        EXPECT_EQ(readFile(out), "Locus\tTotal_Depth" + c.header + "\n");
    }

    auto d = dg.make({"--partition", "", "--partition", "sample,library", out});
    EXPECT_EQ(d->partitions, std::vector<int32_t>({0, 5}));
    EXPECT_EQ(d->outputName(0, "summary"), out + "._summary");
    EXPECT_EQ(d->outputName(5, "gene_summary"), out + ".sample_library_gene_summary");
    EXPECT_EQ(Depthgauge::partitionName(2), "readgroup");
    EXPECT_EQ(Depthgauge::partitionName(31), "sample_readgroup_library_platform_center");
    // Value lists in order of first appearance; -1 for a missing tag.
    EXPECT_EQ(d->values[2], std::vector<std::string>({"L2", "L1", "L3"}));
    const int32_t expected[5][5] = {
        {0, 0, 0, 0, 0}, {0, 1, 1, 0, -1}, {1, 2, 0, -1, -1}, {1, 3, -1, -1, -1}, {2, 4, 2, -1, -1}};
    ASSERT_EQ(d->rgAttributes.size(), 5u);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 5; ++k) EXPECT_EQ(d->rgAttributes[size_t(i)].value[k], expected[i][k]) << i << " " << k;
    // A representative without a sample is named "null" first.
    RgAttributes noSample;
    noSample.value[1] = 0;
    noSample.value[2] = 1;
    EXPECT_EQ(d->groupName(GroupKey{&noSample, 4}), "null_lb_L1");
    EXPECT_EQ(d->groupName(GroupKey{&noSample, 2}), "null_rg_rg1");
    EXPECT_EQ(d->groupName(GroupKey{&noSample, 0}), "null");
}

// Edges and the bin of every depth against a transcription of the formulas
// in Python.
TEST(Depthgauge, HistogramBinsMatchTheirFormulas) {
    ASSERT_TRUE(requirePython("math"));
    struct Case {
        int32_t low, high, count, scale;
    } cases[] = {
        {1, 500, 499, 1}, {0, 10, 20, 0},       {5, 10, 20, 0},       {0, 100, 7, 0}, {3, 1000, 9, 0},
        {0, 500, 30, 1},  {1, 10000, 50, 1},    {7, 100000, 200, 1},  {1, 2, 1, 1},   {0, 1000, 999, 1},
        {0, 5, 3, 1},     {2, 40000, 32766, 1}, {1, 40000, 32766, 0},
    };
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
    ASSERT_EQ(expected.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << c.low << " " << c.high << " " << c.count << " " << c.scale);
        HistogramBins bins;
        bins.low = c.low;
        bins.high = c.high;
        bins.binCount = c.count;
        bins.scale = c.scale;
        bins.build();
        std::ostringstream text;
        for (size_t j = 0; j < bins.edges.size(); ++j) text << (j ? " " : "") << bins.edges[j];
        text << "|";
        for (size_t j = 0; j < bins.lookup.size(); ++j) text << (j ? " " : "") << bins.lookup[j];
        EXPECT_EQ(text.str(), expected[i]);
        // Edges ascend, and binOf agrees with the edges at every depth.
        for (size_t j = 1; j < bins.edges.size(); ++j) ASSERT_LT(bins.edges[j - 1], bins.edges[j]) << j;
        const int last = int(bins.edges.size()) - 1;
        EXPECT_EQ(bins.binOf(-1), 0);
        EXPECT_EQ(bins.binOf(c.high), last);
        EXPECT_EQ(bins.binOf(int64_t(c.high) + 12345), last);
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
    EXPECT_EQ(linear.binCount, 10);
    EXPECT_EQ(linear.edges, std::vector<int32_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(Depthgauge, BaseCodes) {
    const std::string bases = "ACGTNDacgtndRx*-";
    std::string codes;
    for (char b : bases) codes += char('0' + depthBaseCode(uint8_t(b)));
    EXPECT_EQ(codes, "0123450123454444");
}

// refGene lines: bin, name, chrom, strand, txStart, txEnd, cdsStart, cdsEnd,
// exonCount, exonStarts, exonEnds, score, name2, cdsStartStat, cdsEndStat,
// exonFrames.
std::string refGene(const std::string& name, const std::string& chrom, int txStart, int txEnd, int cdsStart, int cdsEnd,
                    const std::vector<std::pair<int, int>>& exons, const std::string& gene,
                    const std::string& startStat = "cmpl", const std::string& endStat = "cmpl") {
    std::string starts, ends, frames;
    for (const auto& [s, e] : exons) {
        starts += std::to_string(s) + ",";
        ends += std::to_string(e) + ",";
        frames += "0,";
    }
    return "585\t" + name + "\t" + chrom + "\t+\t" + std::to_string(txStart) + "\t" + std::to_string(txEnd) + "\t" +
           std::to_string(cdsStart) + "\t" + std::to_string(cdsEnd) + "\t" + std::to_string(exons.size()) + "\t" +
           starts + "\t" + ends + "\t0\t" + gene + "\t" + startStat + "\t" + endStat + "\t" + frames + "\n";
}

TEST(RefSeqGeneList, LoadsKeepsAndRefuses) {
    TempDir dir;
    const std::string path = dir.file("genes.txt");
    struct Case {
        std::string name;
        std::string text;
        bool loads;
        std::string message;  // on standard error
        std::string genes;    // kept genes by index, blank-separated
    } cases[] = {
        {"comments only", "#bin\tname\n# nothing\n", true, "", ""},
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
        {"exonCount 3 with a trailing comma reads 10, 20, 0",
         "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t3\t10,20,\t15,25,\t0\tA\tcmpl\tcmpl\t0,0,\n", true, "", "A"},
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
        {"a negative exonCount matches no list",
         "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t-1\t10,\t15,\t0\tA\tcmpl\tcmpl\t0,\n", false,
         "Exon starts or ends or frames count does not match exonCount at line "
         "\"585\tNM_1\tchr1\t+\t10\t100\t20\t90\t-1\t"
         "10,\t15,\t0\tA\tcmpl\tcmpl\t0,\" in RefSeq file " +
             path + "\n",
         ""},
        {"longer lists are cut to exonCount; fields after the 16th are ignored",
         "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t1\t10,20,30\t15,\t0\tA\tcmpl\tcmpl\t0,\textra\n", true, "", "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.text);
        RefSeqGeneList list;
        testing::internal::CaptureStderr();
        EXPECT_EQ(list.load(path), c.loads);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        if (!c.loads) continue;
        std::string genes;
        for (const RefSeqGene* g : list.genes()) genes += (genes.empty() ? "" : " ") + g->name;
        EXPECT_EQ(genes, c.genes);
    }

    RefSeqGeneList list;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.load(dir.file("absent.txt")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open RefSeq file " + dir.file("absent.txt") + ", No such file or directory\n");

    // A file that opens but cannot be read is no empty table.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.load(dir.path()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to read RefSeq file " + dir.path() + ", Is a directory\n");

    writeFile(path, "585\tNM_1\tchr1\t+\t10\t100\t20\t90\t3\t10,20,\t15,25,\t0\tA\tcmpl\tcmpl\t0,0,\n");
    ASSERT_TRUE(list.load(path));
    const RefSeqTranscript& t = *list.transcriptsByContig.at("chr1").front();
    EXPECT_EQ(t.exonStarts, std::vector<int32_t>({10, 20, 0}));
    EXPECT_EQ(t.exonEnds, std::vector<int32_t>({15, 25, 0}));
}

TEST(RefSeqGeneList, ParseIntList) {
    struct Case {
        const char* text;
        std::vector<int32_t> values;
    } cases[] = {
        {"10,20,", {10, 20, 0}}, {"10,20", {10, 20}},        {"", {0}},
        {",", {0, 0}},           {"7,x,-3,", {7, 0, -3, 0}}, {"4294967306", {10}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> out = {99};
        EXPECT_EQ(parseIntList(c.text, out), int(c.values.size())) << c.text;
        EXPECT_EQ(out, c.values) << c.text;
    }
}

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
        int32_t begin, end;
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
        std::vector<int32_t> genes = {7};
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
    std::mt19937 rng(7);
    std::string table, exonBed;
    for (int i = 0; i < 60; ++i) {
        const std::string chrom = i % 3 ? "chr1" : "chr2";
        const int start = int(rng() % 20000), exons = 1 + int(rng() % 4);
        std::vector<std::pair<int, int>> list;
        int at = start;
        for (int e = 0; e < exons; ++e) {
            const int s = at + int(rng() % 200), len = 1 + int(rng() % 150);
            list.push_back({s, s + len});
            at = s + len;
        }
        const std::string gene = "G" + std::to_string(rng() % 25);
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
        queries.emplace_back(chrom, s, e);
        intervals += chrom + "\t" + std::to_string(s) + "\t" + std::to_string(e) + "\tq" + std::to_string(q) + "\n";
    }
    writeFile(dir.file("q.bed"), intervals);
    CommandResult r =
        run({"bedtools", "intersect", "-wa", "-wb", "-a", dir.file("q.bed"), "-b", dir.file("exons.bed")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::set<std::string>> expected(queries.size());
    for (const std::string& line : splitLines(r.out)) {
        std::istringstream f(line);
        std::string chrom, s, e, name, c2, s2, e2, gene;
        f >> chrom >> s >> e >> name >> c2 >> s2 >> e2 >> gene;
        expected[size_t(std::stoi(name.substr(1)))].insert(gene);
    }
    int touching = 0;
    for (const auto& genes : expected) touching += !genes.empty();
    EXPECT_GT(touching, 50);
    for (size_t q = 0; q < queries.size(); ++q) {
        const auto& [chrom, s, e] = queries[q];
        std::vector<int32_t> genes;
        list.genesForInterval(chrom, s, e, false, genes);
        std::set<std::string> names;
        for (int32_t g : genes) names.insert(list.genes()[size_t(g)]->name);
        EXPECT_EQ(names, expected[q]) << chrom << ":" << s << "-" << e;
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
    writeFile(dg.dir.file("comments.txt"), "# no genes\n");
    {
        auto d = dg.make({"--gene_list", dg.dir.file("genes.txt"), "--partition", "sample", "--partition", "library",
                          dg.dir.file("out")});
        ASSERT_EQ(d->geneEntries.size(), 3u);
        EXPECT_EQ(d->geneEntries[0].name, "UNKNOWN");
        EXPECT_EQ(d->geneEntries[1].name, "B");
        EXPECT_EQ(d->geneEntries[2].name, "A");
        for (const GeneEntry& entry : d->geneEntries) {
            ASSERT_EQ(entry.stats.groupStats.size(), 2u);
            EXPECT_EQ(entry.stats.groupStats.at(1).size(), 3u);
            EXPECT_EQ(entry.stats.groupStats.at(4).size(), 4u);
            for (const auto& [key, stats] : entry.stats.groupStats.at(4)) {
                EXPECT_EQ(stats.count, 0);
                EXPECT_TRUE(stats.histogram.empty());
                EXPECT_EQ(stats.bins, nullptr);
            }
        }
    }
    auto d = dg.make({"--gene_list", dg.dir.file("comments.txt"), dg.dir.file("out")});
    ASSERT_EQ(d->geneEntries.size(), 1u);
    EXPECT_EQ(d->geneEntries[0].name, "UNKNOWN");
}

}  // namespace
