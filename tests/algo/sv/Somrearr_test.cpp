// The structural-variant first stage: its options, the parameter block they
// fill, and the tumor/normal sample resolution, on the committed somatic
// pair.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <filesystem>

#include "algo/sv/Somrearr.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/vcf/VcfSorter.h"
#include "support/TestSupport.h"

namespace Somrearr_test {

using namespace olvex::test;

namespace {

// A run context over `bams` with or without the reference.
struct Rig {
    // A false `withReference` or an empty `bams` leaves the matching context pointer as
    // `AlgoContext` sets it up, which is how the missing-reference and missing-input cases of
    // SampleResolution are made.
    Rig(const std::vector<std::string>& bams, bool withReference) {
        if (withReference) {
            reference.open(dataPath("sim/ref.fa").c_str());
            ctx.reference = &reference;
        }
        std::vector<BAMHandle*> handles;
        for (const std::string& b : bams) {
            inputs.emplace_back(BAMHandle::open(dataPath(b).c_str(), nullptr, true));
            // `inputs` owns the handles and this list borrows them. Growth of `inputs` moves the
            // owning pointers but not the handles, so the raw pointers gathered so far stay valid.
            handles.push_back(inputs.back().get());
        }
        if (!handles.empty()) {
            cache = std::make_unique<ReadCache>(handles, nullptr);
            ctx.cache = cache.get();
        }
        ctx.commandLine = "olvex";
    }
    // The cache was built on raw pointers to the handles in `inputs`, so it must go before them.
    // Resetting it here also takes it down while `ctx`, which is declared after it and points at
    // it, still exists.
    ~Rig() { cache.reset(); }
    // Runs the command-line constructor on `words`, with the algorithm name put in front as
    // argv[0]. The result is built on `&ctx`, so the Rig must outlive it; the tests get this by
    // declaring the Rig first. A bad option or context makes the constructor fail, and the callers
    // catch that through `failureOf`.
    std::unique_ptr<Somrearr> build(std::vector<std::string> words) {
        words.insert(words.begin(), "Somrearr");
        std::vector<char*> argv;
        // The pointers are taken after the insert above, which moves the strings and would leave
        // earlier pointers dangling. They point into this function's own copy of the words and end
        // with it.
        for (std::string& w : words) argv.push_back(w.data());
        // The closing null follows the argv convention and is not counted: `argc` is the number of
        // words, so "base" alone gives 2.
        argv.push_back(nullptr);
        return std::make_unique<Somrearr>(&ctx, int(words.size()), argv.data());
    }

    // Members are destroyed in reverse order, so `reference` and `inputs` must stay above what
    // points at them. `ctx` holds the addresses of sibling members, so a copied or moved Rig would
    // point into the old one.
    FastaReference reference;
    std::vector<std::unique_ptr<BAMHandle>> inputs;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
};

// The tumor comes first; its read groups name sample T and those of the normal file name N.
const std::vector<std::string> pair = {"somatic/tumor.bam", "somatic/normal.bam"};

}  // namespace

// Values reach their fields, the last of a repeated option wins, and every
// refusal carries its own text.
TEST(Somrearr, OptionsFillTheBlock) {
    // The refusals include an option without its value, which is reported as unknown, a negative
    // number, a suffix, an empty value, and 4294967296, which is 2^32 and would become 0 if cut to
    // 32 bits.
    struct Case {
        std::vector<std::string> words;
        std::string error;  // empty: built
    } cases[] = {
        {{"--tumor_sample",
          "T",
          "--normal_sample",
          "N",
          "--max_locus_gap",
          "4",
          "--min_read_support",
          "5",
          "--max_seq_padding",
          "99",
          "--min_mut_len",
          "0",
          "--init_min_read_support",
          "2",
          "--min_maq_sv",
          "30",
          "--bam_tmp_output",
          "x.bam",
          "--data_tmp_output",
          "d.vcf.gz",
          "--mate_tmp_output",
          "m.vcf.gz",
          "--read_flag_mask",
          "pass=DUP",
          "base"},
         ""},
        {{"--tumor_sample", "T", "--normal_sample", "N"}, "Somrearr: missing output file"},
        {{"--tumor_sample", "T", "--normal_sample", "N", "a", "b"}, "Somrearr: extra argument after output"},
        {{"--min_isize", "3", "base"}, "Somrearr: unknown option "},
        {{"--syn_mode", "1", "base"}, "Somrearr: unknown option "},
        {{"--tumor_sample"}, "Somrearr: unknown option "},
        {{"--min_mut_len", "-1", "base"},
         "Somrearr: Invalid min_mut_len value -1\nSomrearr: --min_mut_len takes a length in bases, a whole number from "
         "0 up"},
        {{"--max_locus_gap", "-1", "base"},
         "Somrearr: Invalid max_locus_gap value -1\nSomrearr: --max_locus_gap takes a length in bases, a whole number "
         "from 0 up"},
        {{"--min_read_support", "x", "base"},
         "Somrearr: Invalid min_read_support value x\nSomrearr: --min_read_support takes a count, a whole number from "
         "0 up"},
        {{"--min_maq_sv", "4294967296", "base"},
         "Somrearr: Invalid min_maq_sv value 4294967296\nSomrearr: --min_maq_sv takes a mapping quality, a whole "
         "number from 0 to 255"},
        {{"--init_min_read_support", "2k", "base"},
         "Somrearr: Invalid init_min_read_support value 2k\nSomrearr: --init_min_read_support takes a count, a whole "
         "number "
         "from 0 up"},
        {{"--max_seq_padding", "", "base"},
         "Somrearr: Invalid max_seq_padding value \nSomrearr: --max_seq_padding takes a length in bases, a whole "
         "number from 0 up"},
        {{"--tumor_sample", "T", "--normal_sample", "N", "--read_flag_mask", "bogus", "base"},
         "Error: read_flag_mask: Invalid value \"bogus\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "" : c.words.front() + " ... " + c.words.back());
        Rig rig(pair, true);
        if (!c.error.empty()) {
            // The whole text is compared, so a changed word or line break in a message fails the
            // case.
            EXPECT_EQ(failureOf([&] { rig.build(c.words); }), c.error);
            continue;
        }
        auto s = rig.build(c.words);
        const Somrearr::OncoSVAlgoParam& p = s->param;
        EXPECT_EQ(p.max_locus_gap, 4);
        EXPECT_EQ(p.min_read_support, 5);
        EXPECT_EQ(p.max_seq_padding, 99);
        EXPECT_EQ(p.min_mut_len, 0);
        EXPECT_EQ(p.init_min_read_support, 2);
        EXPECT_EQ(p.min_maq_sv, 30);
        // 0x40204 is 0x40000 + 0x200 + 0x4. In SAM flags 0x4 marks an unmapped read and 0x200 a
        // failed quality check; the duplicate bit 0x400 is the one that pass=DUP leaves out.
        EXPECT_EQ(p.read_flag_mask, 0x40204);  // duplicates kept, MAPQ 255 still dropped
        EXPECT_EQ(s->dataOutput, "d.vcf.gz");
        EXPECT_EQ(s->mateOutput, "m.vcf.gz");
        EXPECT_EQ(s->outputBase, "base");
        // The order counts: base, data file, mate file. The path given to --bam_tmp_output is
        // accepted but does not appear here.
        EXPECT_EQ(s->outputPaths, (std::vector<std::string>{"base", "d.vcf.gz", "m.vcf.gz"}));
        EXPECT_EQ(s->modeMask, modeBit(TRAVERSAL_MODE) | modeBit(SHARDED_TRAVERSAL_MODE));
    }
}

// Sorted files not named are outputs the run checks when they are made
// beside the output base, not when the run has a temporary directory.
TEST(Somrearr, UnnamedSortedFilesBesideTheBaseAreOutputs) {
    const std::vector<std::string> words = {"--tumor_sample", "T", "--normal_sample", "N", "base"};
    Rig rig(pair, true);
    EXPECT_EQ(rig.build(words)->outputPaths, (std::vector<std::string>{"base", "base.data.vcf.gz", "base.mat.vcf.gz"}));
    // The list is settled at construction, so the same words are built again after the context
    // changes. `open()` is not called, and the directory serves here as a name.
    rig.ctx.tempDir = "/tmp/run";
    EXPECT_EQ(rig.build(words)->outputPaths, std::vector<std::string>{"base"});
}

// Which sample is which, from the read groups, and the context errors.
TEST(Somrearr, SampleResolution) {
    // Without a normal name the inputs may hold just the tumor's sample, in one file or two; a
    // second sample is then unmatched. Swapped names are accepted, since the read groups decide
    // and not the order of the files.
    struct Case {
        std::vector<std::string> bams;
        bool reference;
        std::string tumor, normal;
        std::string error;  // empty: tumor index 0, normal index 1 or -1
    } cases[] = {
        {pair, true, "T", "N", ""},
        {{"somatic/tumor.bam"}, true, "T", "", ""},
        {{"somatic/tumor.bam", "somatic/tumor.bam"}, true, "T", "", ""},
        {pair, true, "T", "", "Somrearr: unmatched sample name"},
        {pair, true, "T", "T",
         "Somrearr: --tumor_sample and --normal_sample both name sample \"T\": the tumor and the normal must be "
         "different samples"},
        {pair, true, "", "N", "Somrearr: --tumor_sample is required: give the SM name of the tumor's read groups"},
        {pair, true, "N", "T", ""},
        {{"somatic/tumor.bam"}, true, "T", "N", "Somrearr: normal sample id not initialized"},
        {{"somatic/normal.bam"}, true, "T", "N", "Somrearr: tumor sample id not initialized"},
        {pair, false, "T", "N", "Somrearr: Missing reference"},
        {{}, true, "T", "N", "Somrearr: Missing bam input"},
        {{}, false, "T", "N", "Somrearr: Missing reference and bam input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tumor + "/" + c.normal + " over " + std::to_string(c.bams.size()) + " inputs");
        Rig rig(c.bams, c.reference);
        std::vector<std::string> words = {"--tumor_sample", c.tumor, "--normal_sample", c.normal, "base"};
        if (!c.error.empty()) {
            // A search, not an exact comparison as in OptionsFillTheBlock: text around the
            // expected words is allowed.
            EXPECT_NE(failureOf([&] { rig.build(words); }).find(c.error), std::string::npos);
            continue;
        }
        auto s = rig.build(words);
        EXPECT_GE(s->tumorIndex, 0);
        // A negative index stands for no normal sample.
        EXPECT_EQ(s->normalIndex >= 0, !c.normal.empty());
        EXPECT_NE(s->tumorIndex, s->normalIndex);
    }
}

// Where the sorted files go: the names given, or unique names after the
// output base in the run's temporary directory; without an output base
// (a caller that only wants the parts) no sink is made.
TEST(Somrearr, OpenMakesTheSinks) {
    // Declared outside both blocks, so the directory outlives the sinks that are given its path.
    TempDir tmp;
    {
        Rig rig(pair, true);
        rig.ctx.tempDir = tmp.path();
        auto s = rig.build({"--tumor_sample", "T", "--normal_sample", "N", "out/run"});
        s->open();
        ASSERT_TRUE(s->dataSink && s->mateSink);
        // `open()` has filled in the names by now. "out/run" gives its last part, "run", and the
        // temporary directory replaces "out". The middle of each name is unique to the run, so the
        // checks cover the fixed ends.
        const std::string data = std::filesystem::path(s->dataOutput).filename();
        const std::string mate = std::filesystem::path(s->mateOutput).filename();
        EXPECT_EQ(std::filesystem::path(s->dataOutput).parent_path(), tmp.path());
        EXPECT_EQ(data.substr(0, 9), "run.data_");
        EXPECT_EQ(data.substr(data.size() - 7), ".vcf.gz");
        EXPECT_EQ(mate.substr(0, 8), "run.mat_");
        EXPECT_EQ(s->dataSink->pool, rig.ctx.coop);
        EXPECT_EQ(s->mateSink->tmpDir, tmp.path());
    }
    {
        Rig rig(pair, true);
        // This constructor takes a ready parameter block and names in place of argv. `open()` must
        // still be callable on the result.
        Somrearr s(&rig.ctx, "Caller", Somrearr::OncoSVAlgoParam(), "N", "T", "", "", "");
        s.open();
        EXPECT_FALSE(s.dataSink);
        EXPECT_FALSE(s.mateSink);
    }
}

// The reads a shard's engine asks for: 150 bases on either side of the
// shard, within the contig; a shard without evidence leaves two empty parts.
TEST(Somrearr, EngineShardReach) {
    // The reach is cut at both ends of the contig. Start 100 less 150 would wrap around in
    // unsigned arithmetic and must give 0; end 219950 plus 150 is 220100 and must give 220000.
    struct Case {
        uint32_t start, end;
        uint32_t needFrom, needTo;
    } cases[] = {
        {0, 1000, 0, 1150},           {100, 1000, 0, 1150}, {5000, 6000, 4850, 6150}, {219900, 220000, 219750, 220000},
        {5000, 219950, 4850, 220000},
    };
    TempDir tmp;
    Rig rig(pair, true);
    rig.ctx.tempDir = tmp.path();
    auto s = rig.build({"--tumor_sample", "T", "--normal_sample", "N", "--data_tmp_output", tmp.file("d.vcf.gz"),
                        "--mate_tmp_output", tmp.file("m.vcf.gz"), "base"});
    Contig chr1;
    chr1.name = "chr1";
    chr1.length = 220000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        // A copy for each shard, so `rig.ctx` keeps its own shard and contig while the reference
        // and cache stay shared. It is declared before the engine, which is handed its address,
        // and so outlives it.
        AlgoContext ectx = rig.ctx;
        ectx.shard.contig = "chr1";
        ectx.shard.start = c.start;
        ectx.shard.end = c.end;
        ectx.contig = &chr1;
        std::unique_ptr<Algo::Engine> engine(s->newEngine(&ectx, 0));
        engine->start();
        // The reach is read after `start()`, with the shard already set in the context.
        EXPECT_EQ(engine->needFrom, c.needFrom);
        EXPECT_EQ(engine->needTo, c.needTo);
        // `stop()` hands over ownership of the result. No read was given to the engine between
        // `start()` and here.
        std::unique_ptr<Algo::Result> result(engine->stop());
        auto* parts = dynamic_cast<Somrearr::Result*>(result.get());
        ASSERT_TRUE(parts);
        // `file_size` throws when the file does not exist, so this also shows that the part was
        // created.
        EXPECT_EQ(std::filesystem::file_size(parts->dataPart.path()), 0u);
        EXPECT_EQ(std::filesystem::file_size(parts->matePart.path()), 0u);
    }
}

}  // namespace Somrearr_test
