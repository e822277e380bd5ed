// The read copy end to end through the executable, over the simulated
// fixture: what samtools reads back from our output (records, header, index)
// against what samtools itself selects from the input, for thread counts and
// shard sizes, intervals, read filters, flag masks and sharded partial runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/RunSupport.h"
#include "support/TestSupport.h"

namespace BamsinkRun_test {

namespace {

using namespace olvex::test;

// Equality of two record texts, reported by their first differing line.
::testing::AssertionResult sameRecords(const std::string& ours, const std::string& theirs) {
    if (ours == theirs) return ::testing::AssertionSuccess();
    std::vector<std::string> a = splitLines(ours), b = splitLines(theirs);
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return ::testing::AssertionFailure() << a.size() << " records vs " << b.size() << " expected; first difference at "
                                         << i << ":\n  ours:     " << (i < a.size() ? a[i] : "(end)")
                                         << "\n  expected: " << (i < b.size() ? b[i] : "(end)");
}

// `samtools view` of the input with `filter` arguments, as the copy writes it.
std::string expectedRecords(const std::vector<std::string>& filter) {
    std::vector<std::string> args = filter;
    args.push_back(simBam());
    return withoutPgTags(samtoolsView(args));
}

CommandResult copy(const std::vector<std::string>& runOptions, const std::vector<std::string>& algoOptions,
                   const std::string& out, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"-r", dataPath("sim/ref.fa"), "-i", simBam()};
    args.insert(args.end(), runOptions.begin(), runOptions.end());
    args.push_back("--algo");
    args.push_back("Bamsink");
    args.insert(args.end(), algoOptions.begin(), algoOptions.end());
    args.push_back(out);
    return runOlvex(args, env, olvexBin());
}

// The @PG lines of a file's header.
std::vector<std::string> programLines(const std::string& bam) {
    std::vector<std::string> out;
    for (const std::string& l : splitLines(samtoolsView({"-H", bam})))
        if (l.rfind("@PG\t", 0) == 0) out.push_back(l);
    return out;
}

}  // namespace

TEST(BamsinkRun, CopyEqualsInputForAnyThreadsAndShardSize) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string expected = expectedRecords({});
    const std::vector<std::string> inputHeader = splitLines(samtoolsView({"-H", simBam()}));
    const std::vector<std::string> regions = {"chr1:1-1",           "chr1:999-1001",  "chr1:50000-52000", "chr2",
                                              "chr2:149000-150000", "chr3:5000-5200", "chr3:1-60000"};
    struct Case {
        std::vector<std::string> options;
        bool tempDir;  // parts in ZELKORIN_TMPDIR, else beside the output
    } cases[] = {{{"-t", "8"}, false}, {{"-t", "1"}, true}, {{"-t", "3", "--traverse_param", "20000/500"}, false}};
    for (const Case& c : cases) {
        std::string label;
        for (const auto& o : c.options) label += o + " ";
        SCOPED_TRACE(label);
        TempDir dir, tmp;
        std::string out = dir.file("out.bam");
        CommandResult r =
            copy(c.options, {}, out,
                 c.tempDir ? std::vector<std::string>{"ZELKORIN_TMPDIR=" + tmp.path()} : std::vector<std::string>{});
        ASSERT_EQ(r.status, 0) << r.err;
        // Every part was joined and removed, and so was the run's directory.
        EXPECT_EQ(runOk({"ls", "-A", dir.path()}), "out.bam\nout.bam.bai\n");
        EXPECT_EQ(runOk({"ls", "-A", tmp.path()}), "");
        EXPECT_TRUE(sameRecords(samtoolsView({out}), expected));
        runOk({"samtools", "quickcheck", "-v", out});

        // Header: the input's lines (the @HD line restated by the writer,
        // the two program lines with their tags reordered), then our one
        // program line, chained to the input's last program.
        std::vector<std::string> header = splitLines(samtoolsView({"-H", out}));
        ASSERT_EQ(header.size(), inputHeader.size() + 1);
        EXPECT_EQ(header[0].rfind("@HD\t", 0), 0u);
        for (size_t i = 1; i < inputHeader.size(); ++i)
            if (inputHeader[i].rfind("@PG\t", 0) != 0) {
                EXPECT_EQ(header[i], inputHeader[i]);
            }
        std::vector<std::string> pg = programLines(out);
        ASSERT_EQ(pg.size(), 3u);
        EXPECT_EQ(pg.back().rfind("@PG\tID:zelkorin-Bamsink\tCL:", 0), 0u) << pg.back();
        EXPECT_NE(pg.back().find(" --algo Bamsink " + out + "\tPN:zelkorin-Bamsink\tPP:samtools\tVN:"),
                  std::string::npos)
            << pg.back();

        // Our index against the one samtools builds for the same bytes.
        std::string theirs = dir.file("theirs.bam");
        writeFile(theirs, readFile(out));
        runOk({"samtools", "index", theirs});
        EXPECT_EQ(runOk({"samtools", "idxstats", out}), runOk({"samtools", "idxstats", theirs}));
        std::vector<std::string> ours = {"-X", out, out + ".bai"}, ref = {theirs};
        ours.insert(ours.end(), regions.begin(), regions.end());
        ref.insert(ref.end(), regions.begin(), regions.end());
        EXPECT_TRUE(sameRecords(samtoolsView(ours), samtoolsView(ref)));
    }
}

TEST(BamsinkRun, IntervalsFiltersAndMasksSelectLikeSamtools) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    // Two contigs, one overlapping pair, a short interval inside a repeat.
    std::string bed = dir.file("x.bed");
    writeFile(bed,
              "chr1\t10000\t20000\nchr1\t15000\t30000\nchr1\t30150\t30200\nchr1\t100000\t100500\n"
              "chr3\t5000\t7000\nchr3\t59000\t60000\n");
    struct Case {
        std::vector<std::string> runOptions, algoOptions, samtoolsFilter;
    } cases[] = {
        {{"--interval", bed, "-t", "4", "--traverse_param", "2000/300"}, {}, {"-M", "-L", bed}},
        {{"--interval", bed, "-t", "2"}, {}, {"-M", "-L", bed}},
        {{"--read_filter", "MapQualFilter,min_map_qual=20"}, {}, {"-q", "20"}},
        {{}, {"--read_flag_mask", "drop=REVERSE+MUNMAP"}, {"-F", "0x18"}},
        {{"-t", "3"}, {"--read_flag_mask", "drop=0x4+read2"}, {"-F", "0x84"}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& o : c.samtoolsFilter) label += o + " ";
        SCOPED_TRACE(label);
        std::string out = dir.file("out.bam");
        CommandResult r = copy(c.runOptions, c.algoOptions, out);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected = expectedRecords(c.samtoolsFilter);
        EXPECT_GT(expected.size(), 1000u);
        EXPECT_TRUE(sameRecords(samtoolsView({out}), expected));
        runOk({"samtools", "quickcheck", out});
    }
}

TEST(BamsinkRun, ShardedPartsJoinIntoTheFullCopy) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::string full = dir.file("full.bam");
    CommandResult r = copy({"-t", "4"}, {}, full);
    ASSERT_EQ(r.status, 0) << r.err;

    // A tiling of the genome cut inside chr1, the unmapped reads on their own.
    const std::vector<std::vector<std::string>> tiling = {
        {"--shard", "chr1:1-100000"},
        {"--shard", "chr1:100001-220000", "--shard", "chr2"},
        {"--shard", "chr3"},
        {"--shard", "NO_COOR"},
    };
    std::vector<std::string> cat = {"samtools", "cat", "-o", dir.file("joined.bam")};
    for (size_t k = 0; k < tiling.size(); ++k) {
        std::string part = dir.file("part" + std::to_string(k) + ".bam");
        std::vector<std::string> options = tiling[k];
        options.insert(options.end(), {"-t", "3", "--traverse_param", "30000/1000"});
        r = copy(options, {"--bam_compression", "1"}, part);
        ASSERT_EQ(r.status, 0) << r.err;
        runOk({"samtools", "quickcheck", part});
        std::vector<std::string> pg = programLines(part);
        ASSERT_FALSE(pg.empty());
        // The same program line whatever the part: no --shard, no part name.
        std::string cl = pg.back().substr(pg.back().find("\tCL:"));
        EXPECT_EQ(cl.find("--shard"), std::string::npos) << cl;
        EXPECT_NE(cl.find(" --algo Bamsink --bam_compression 1 ZELKORIN_SHARDED_BAM_OUTPUT\t"), std::string::npos)
            << cl;
        cat.push_back(part);
    }
    runOk(cat);
    EXPECT_TRUE(sameRecords(samtoolsView({dir.file("joined.bam")}), samtoolsView({full})));
}

TEST(BamsinkRun, RefusedOutputs) {
    TempDir dir;
    struct Case {
        std::vector<std::string> algoOptions;
        std::string output, message;
        int status;
    } cases[] = {
        {{}, "-", "Bamsink: Don't support using \"-\" as output file name\n", 255},
        {{"--output_format", "sam"},
         dir.file("x.bam"),
         "Bamsink: Invalid output_format sam\nBamsink: --output_format takes bam or cram\n",
         1},
        {{"--output_format", "sam"}, dir.file("x.cram"), "Bamsink: Invalid output_format sam\n", 1},
        {{"--cram_write_options", "bases_per_container=0"},
         dir.file("x.cram"),
         "cram_write_options: Invalid bases_per_container value 0\ncram_write_options: bases_per_container: a length "
         "of at "
         "least 1 base, a whole number from 1 to 10485760\n",
         1},
        // Values no CRAM writer should run with end the run as its options
        // are read, whatever the output's format.
        {{"--cram_write_options", "version=3.0,embed_ref"},
         dir.file("x.cram"),
         "cram_write_options: embed_ref has no value\n",
         1},
        {{"--cram_write_options", "embed_ref=7"},
         dir.file("x.bam"),
         "cram_write_options: Invalid embed_ref value 7\ncram_write_options: embed_ref: a 0-or-1 switch, a whole "
         "number from 0 to 1\n",
         1},
        {{"--cram_write_options", "reads_per_slice=2000000000"},
         dir.file("x.cram"),
         "cram_write_options: Invalid reads_per_slice value 2000000000\ncram_write_options: reads_per_slice: a count "
         "of at least "
         "1, a whole number from 1 to 1000000\n",
         1},
        {{"--cram_write_options", "slices_per_container=1x"},
         dir.file("x.cram"),
         "cram_write_options: Invalid slices_per_container value 1x\ncram_write_options: slices_per_container: a count "
         "of at "
         "least 1, a whole number from 1 to 1000\n",
         1},
        {{"--cram_write_options", "reads_per_slice=500000"},
         dir.file("x.cram"),
         "cram_write_options: reads_per_slice 500000 times slices_per_container 10 is above 1000000 records a "
         "container\n",
         1},
        {{"--cram_write_options", "version=3.1"},
         dir.file("x.cram"),
         "cram_write_options: Invalid version value 3.1\ncram_write_options: version: the writers make 1.0, 2.0, 2.1 "
         "and 3.0\n",
         1},
        {{"--cram_write_options", "no_such=1"},
         dir.file("x.cram"),
         "cram_write_options: Unknown option keys: no_such\n",
         1},
        // A BAM writer reads the level whole.
        {{"--cram_write_options", "bam_compression=abc"},
         dir.file("x.bam"),
         "cram_write_options: Invalid bam_compression value abc\ncram_write_options: bam_compression: a compression "
         "level, "
         "a whole number from 0 to 9\n",
         1},
        {{"--cram_write_options", "no_such=1"},
         dir.file("x.bam"),
         "cram_write_options: Unknown option keys: no_such\n",
         1},
        {{"--cram_write_options", "output_index_file=" + dir.file("x.idx")},
         dir.file("x.cram"),
         "Invalid cram index file name " + dir.file("x.idx") + "\n",
         255},
        {{"--no_such"}, dir.file("x.bam"), "Bamsink: unknown option\n", 1},
    };
    for (const Case& c : cases) {
        CommandResult r = copy({}, c.algoOptions, c.output);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// CRAM copies at the default 2.1 and at 3.0 with every compressor, on one
// thread and on eight, and with slices of several references: samtools
// reads the same records back as from a CRAM file of its own (its decoder
// rebuilds MD and NM), writes the same `.crai`, and region reads agree
// through samtools with our `.crai` and through olvex with our `.crai` and
// with our `.bai`.
TEST(BamsinkRun, CramCopiesReadBackAndIndex) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    // A quarter of the fixture keeps the encoding under the sanitizers short.
    const std::string fa = dataPath("sim/ref.fa"), theirs = dir.file("theirs.cram"), in = dir.file("in.bam");
    runOk({"samtools", "view", "--no-PG", "-b", "-s", "3.25", "-o", in, simBam()});
    runOk({"samtools", "index", in});
    runOk({"samtools", "view", "--no-PG", "-C", "-T", fa, "-o", theirs, in});
    runOk({"samtools", "index", theirs});
    const std::string expected = withoutPgTags(samtoolsView({"-T", fa, theirs}));
    const std::vector<std::string> regions = {"chr1:999-1001", "chr1:50000-52000", "chr2:149000-150000",
                                              "chr3:5000-5200"};
    struct Case {
        std::vector<std::string> runOptions, algoOptions;
    } cases[] = {
        {{"-t", "8"}, {}},
        {{"-t", "8"}, {"--cram_write_options", "version=3.0,compressor=gzip+bzip2+lzma+rans"}},
        {{"-t", "1"}, {"--output_format", "CRAM", "--cram_write_options", "version=3.0"}},
        // Slices that may hold several references: their index lines are
        // one per run of records of one reference, as samtools writes them.
        {{"-t", "2"}, {"--cram_write_options", "multi_ref_per_slice=1,reads_per_slice=500"}},
        {{"-t", "1"}, {"--cram_write_options", "version=3.0,reads_per_slice=10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runOptions[1] + (c.algoOptions.empty() ? "" : " " + c.algoOptions.back()));
        const std::string out = dir.file("out.cram");
        std::vector<std::string> args = {"-r", fa, "-i", in};
        args.insert(args.end(), c.runOptions.begin(), c.runOptions.end());
        args.insert(args.end(), {"--algo", "Bamsink"});
        args.insert(args.end(), c.algoOptions.begin(), c.algoOptions.end());
        args.push_back(out);
        CommandResult r = runOlvex(args, {}, olvexBin());
        ASSERT_EQ(r.status, 0) << r.err;
        runOk({"samtools", "quickcheck", "-v", out});
        EXPECT_TRUE(sameRecords(withoutPgTags(samtoolsView({"-T", fa, out})), expected));
        runOk({"samtools", "index", out, dir.file("again.crai")});
        EXPECT_EQ(runOk({"sh", "-c", "gzip -dc " + out + ".crai"}),
                  runOk({"sh", "-c", "gzip -dc " + dir.file("again.crai")}));
        std::vector<std::string> ours = {"-T", fa, "-X", out, out + ".crai"}, want = {"-T", fa, theirs};
        ours.insert(ours.end(), regions.begin(), regions.end());
        want.insert(want.end(), regions.begin(), regions.end());
        EXPECT_TRUE(sameRecords(withoutPgTags(samtoolsView(ours)), withoutPgTags(samtoolsView(want))));
        // olvex reads the copy by region, through the .crai and then the .bai.
        std::string intervals;
        for (const std::string& region : regions) intervals += (intervals.empty() ? "" : ",") + region;
        want.insert(want.begin(), "-M");
        for (const char* index : {".crai", ".bai"}) {
            SCOPED_TRACE(index);
            const std::string hidden = dir.file("hidden.crai");
            if (std::string(index) == ".bai") runOk({"mv", out + ".crai", hidden});
            const std::string sub = dir.file("sub.bam");
            CommandResult q =
                runOlvex({"-r", fa, "-i", out, "--interval", intervals, "--algo", "Bamsink", sub}, {}, olvexBin());
            if (std::string(index) == ".bai") runOk({"mv", hidden, out + ".crai"});
            ASSERT_EQ(q.status, 0) << q.err;
            EXPECT_TRUE(sameRecords(withoutPgTags(samtoolsView({sub})), withoutPgTags(samtoolsView(want))));
        }
    }
    // Partial runs by --shard (one of them empty, one the reads without
    // coordinates) concatenate into the whole copy.
    {
        const std::vector<std::vector<std::string>> tiling = {{"--shard", "chr1"},
                                                              {"--shard", "chr3:5050-5150"},
                                                              {"--shard", "chr2", "--shard", "chr3"},
                                                              {"--shard", "NO_COOR"}};
        std::vector<std::string> cat = {"samtools", "cat", "-o", dir.file("joined.cram")};
        for (size_t k = 0; k < tiling.size(); ++k) {
            std::vector<std::string> args = {"-r", fa, "-i", in, "-t", "3"};
            args.insert(args.end(), tiling[k].begin(), tiling[k].end());
            args.insert(args.end(), {"--algo", "Bamsink", dir.file("part" + std::to_string(k) + ".cram")});
            CommandResult r = runOlvex(args, {}, olvexBin());
            ASSERT_EQ(r.status, 0) << r.err;
            cat.push_back(dir.file("part" + std::to_string(k) + ".cram"));
        }
        EXPECT_EQ(samtoolsView({"-c", "-T", fa, dir.file("part1.cram")}), "0\n");
        runOk(cat);
        EXPECT_TRUE(sameRecords(withoutPgTags(samtoolsView({"-T", fa, dir.file("joined.cram")})), expected));
    }
    // output_index_file names the one index written.
    for (const char* name : {"only.crai", "only.bai"}) {
        SCOPED_TRACE(name);
        TempDir where;
        CommandResult r = runOlvex({"-r", fa, "-i", in, "-t", "2", "--algo", "Bamsink", "--cram_write_options",
                                    "output_index_file=" + where.file(name), where.file("o.cram")},
                                   {}, olvexBin());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(runOk({"sh", "-c", "LC_ALL=C ls " + where.path()}), "o.cram\n" + std::string(name) + "\n");
    }
    // Without a reference the run refuses the output before writing it.
    CommandResult r = runOlvex({"-i", in, "--algo", "Bamsink", dir.file("noref.cram")}, {}, olvexBin());
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("CramWriter: cram output requires reference"), std::string::npos) << r.err;
    EXPECT_EQ(runOk({"ls", dir.path()}).find("noref"), std::string::npos);
    // A full device fails the run at the first part it joins, and leaves no
    // index behind.
    r = runOlvex({"-r", fa, "-i", in, "-t", "2", "--algo", "Bamsink", "--output_format", "cram", "/dev/full"}, {},
                 olvexBin());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Failed to merge tmp file"), std::string::npos) << r.err;
}

}  // namespace BamsinkRun_test
