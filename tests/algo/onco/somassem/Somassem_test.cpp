// Somassem as an algo object: its construction failures with their texts
// (a few through the executable with status 1 and no output left), the
// values construction derives from the options, the allele-count priors,
// the header of a run's VCF as bcftools reads it, the realigned-read BAM's
// @PG line as samtools reads it, and the area-information table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/somassem/Somassem.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/RunCases.h"
#include "support/TestSupport.h"

namespace Somassem_test {

// What a refused --kmer_sizes says the option takes.
const std::string kKmerSizesTakes =
    "whole numbers from 1 up separated by ',', after a '+' to add them to the default sizes";

using namespace olvex::test;

namespace {

// Paths relative to the test data directory: dataPath() completes them for the executable's
// command line, while Rig passes them on as they are. The pair carries the samples T and N; adding
// kThird brings in a sample that neither name covers.
const std::string kTumor = "somatic/tumor.bam", kNormal = "somatic/normal.bam", kThird = "sim/sim.bam";

// Defaults to the tumor and normal pair. Tests that need other samples pass their own list: three
// inputs for the unused-sample failure, the normal alone for panel-of-normals mode.
struct Rig : TumorNormalAlgoRig<Somassem> {
    explicit Rig(const std::vector<std::string>& bams = {kTumor, kNormal}) : TumorNormalAlgoRig("Somassem", bams) {}
};

}  // namespace

// Every construction failure with its exact text, in this process; the
// rows marked also run through the executable, which prints the text and
// exits with status 1, leaving no output.
TEST(SomassemCommandLine, EveryConstructionFailureHasItsText) {
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string out = dir.file("out.vcf");
    // Uses the reference's contig name chr1 but declares it 1000 bases long, while these tests run
    // chr1:1-6000 on the reference. The name alone would match, so the refusal has to come from
    // the length.
    const std::string foreign = writeIndexedVcf(dir, "foreign",
                                                "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                "chr1\t10\t.\tA\tC\t50\tPASS\t.\n");
    // BOTH and THREE pick a rig by its BAMs. NONE is for --merge, which takes no reads: its
    // context loses the reference and the cache and is put in non-traversal mode.
    enum Inputs { BOTH, THREE, NONE };
    // In this process text must equal the failure to the last character, so a trailing space or
    // newline in a row is part of what is expected. Through the executable it only has to occur in
    // stderr.
    struct Case {
        std::string what;
        Inputs inputs;
        std::vector<std::string> segment;
        std::string text;  // empty: construction succeeds
        bool viaExecutable = false;
    };
    // Put in front of a row's own words by with(), so that a row about another option is not
    // refused for its sample names first. Rows that test the sample names spell out all their
    // words instead.
    const std::vector<std::string> pair = {"--tumor_sample", "T", "--normal_sample", "N"};
    auto with = [&](std::vector<std::string> words) {
        words.insert(words.begin(), pair.begin(), pair.end());
        return words;
    };
    // Range rows sit just outside the limits: -1 and 256 for the range 0 to 255. The --detect_pon
    // row fails because that mode makes every input sample a tumor and the pair has two; with a
    // single input the same switch is accepted, as DetectPonTakesTheOnlySample shows.
    const std::vector<Case> cases = {
        {"the pair", BOTH, with({}), ""},
        {"min_base_qual -1", BOTH, with({"--min_base_qual", "-1"}),
         "Somassem: invalid min_base_qual -1\nSomassem: --min_base_qual takes a whole number from 0 to 255", true},
        {"min_base_qual 256", BOTH, with({"--min_base_qual", "256"}),
         "Somassem: invalid min_base_qual 256\nSomassem: --min_base_qual takes a whole number from 0 to 255"},
        {"PCR model", BOTH, with({"--pcr_indel_model", "fast"}),
         "Somassem: invalid PCR indel model fast\nSomassem: --pcr_indel_model takes one of none, hostile, aggressive "
         "or conservative"},
        {"k-mer list", BOTH, with({"--kmer_sizes", "10,x"}),
         "Somassem: kmer size list 10,x\nSomassem: --kmer_sizes takes " + kKmerSizesTakes},
        {"empty k-mer list", BOTH, with({"--kmer_sizes", ""}),
         "Somassem: kmer size list \nSomassem: --kmer_sizes takes " + kKmerSizesTakes},
        {"resample_read_len 0", BOTH, with({"--resample_read_len", "0"}),
         "Somassem: invalid resample_read_len 0\nSomassem: --resample_read_len takes a whole number from 1 up"},
        {"a number with trailing text", BOTH, with({"--max_normalAlt_active", "4x"}),
         "Error: Somassem: Invalid max_normalAlt_active value 4x\nSomassem: --max_normalAlt_active takes a whole "
         "number from 0 up\n"},
        {"a contamination above 1", BOTH, with({"--normal_contamination_frac", "2"}),
         "Error: Somassem: normal_contamination_frac val 2 is out of range [0.000000, 1.000000]\n", true},
        {"a strand-bias power NaN", BOTH, with({"--min_strand_bias_power", "nan"}),
         "Error: Somassem: min_strand_bias_power val nan is out of range [0.000000, 1.000000]\n"},
        {"a negative LOD", BOTH, with({"--min_init_normal_lod", "-1"}),
         "Error: Somassem: min_init_normal_lod val -1 is not a double >= 0.000000\n"},
        {"a negative read position median", BOTH, with({"--min_pir_median", "-1"}),
         "Error: Somassem: min_pir_median val -1 is not a double >= 0.000000\n"},
        {"original names", BOTH, with({"--output_original_names"}), "Somassem: unknown option", true},
        {"unknown option", BOTH, with({"--bogus"}), "Somassem: unknown option "},
        {"the normal left unnamed",
         BOTH,
         {"--tumor_sample", "T"},
         "Somassem: the input bam file has SM tags that are not being used"},
        {"tumor sample absent",
         BOTH,
         {"--tumor_sample", "X", "--normal_sample", "N"},
         "Somassem: tumor sample SM tag \"X\" is not present in the bam file",
         true},
        {"no tumor sample",
         BOTH,
         {"--normal_sample", "N"},
         "Somassem: --tumor_sample is required: give the SM name of the tumor's read groups",
         true},
        {"tumor and normal named alike",
         BOTH,
         {"--tumor_sample", "N", "--normal_sample", "N"},
         "Somassem: --tumor_sample and --normal_sample both name sample \"N\": the tumor and the normal must be "
         "different samples",
         true},
        {"normal sample absent",
         BOTH,
         {"--tumor_sample", "T", "--normal_sample", "Y"},
         "Somassem: normal sample SM tag \"Y\" is not present in the bam file"},
        {"a third sample", THREE, with({}), "Somassem: the input bam file has SM tags that are not being used"},
        {"every sample the tumor", BOTH, {"--detect_pon"}, "Somassem: multiple tumor sample id"},
        {"dbSNP contigs", BOTH, with({"-d", foreign}),
         "Somassem: Contigs in vcf " + foreign + " are not compatible with reference", true},
        {"area information in a missing directory", BOTH, with({"--area_info", dir.file("no/such/area.txt")}),
         "Somassem: failed to create area info file. " + dir.file("no/such/area.txt") + ": No such file or directory",
         true},
        {"merge without partials", NONE, {"--merge"}, "Somassem: no partial files for merge"},
    };
    Rig rig;
    Rig three({kTumor, kNormal, kThird});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy for each row: the NONE branch below clears the reference and the cache, and the
        // rig's own context must stay intact for the rows that follow.
        AlgoContext ctx = c.inputs == THREE ? three.ctx : rig.ctx;
        if (c.inputs == NONE) {
            ctx.reference = nullptr;
            ctx.cache = nullptr;
            ctx.mode = NON_TRAVERSAL_MODE;
        }
        // Laid out like the algo's part of a command line: the algo's name, its options, then the
        // output path. The same vector serves the executable run below, where it directly follows
        // --algo.
        std::vector<std::string> words = {"Somassem"};
        words.insert(words.end(), c.segment.begin(), c.segment.end());
        words.push_back(out);
        // The pointers refer to the buffers of the strings in words, so words must not be changed
        // or resized until create() has returned. The closing null is not counted in the argument
        // count, which is words.size().
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // Keeps what construction prints out of the test's own output. GoogleTest allows one
        // stderr capture at a time, so the capture has to be ended below before the next row
        // starts another, even though its text is dropped.
        testing::internal::CaptureStderr();
        // The temporary unique_ptr destroys a successfully built algo inside the lambda, while ctx
        // and words, which it was built from, still exist.
        const std::string text = failureOf([&] {
            std::unique_ptr<Algo>(algoRegistry().at("Somassem")->create(&ctx, int(words.size()), argv.data()));
        });
        testing::internal::GetCapturedStderr();
        // failureOf() gives "(no failure)" when nothing was thrown, which is what a row with an
        // empty text stands for.
        EXPECT_EQ(text, c.text.empty() ? "(no failure)" : c.text);
        if (!c.viaExecutable) continue;
        // The command always names the tumor and normal BAMs, whatever the row's inputs say, so
        // viaExecutable fits BOTH rows alone. A THREE or NONE row marked with it would run on the
        // wrong inputs.
        std::vector<std::string> line = {"-r", dataPath("sim/ref.fa"), "-i",    dataPath(kTumor),
                                         "-i", dataPath(kNormal),      "--algo"};
        line.insert(line.end(), words.begin(), words.end());
        CommandResult r = run(withOlvex(line));
        EXPECT_EQ(r.status, 1) << r.err;
        // The newline is added to the row's text even if that text ends in one, so the
        // contamination row asks for an empty line after its message.
        EXPECT_NE(r.err.find(c.text + "\n"), std::string::npos) << r.err;
        // access() returns 0 if the file exists. All rows share the path out, so a file left by an
        // earlier row, the successful construction of the first one included, would be caught here
        // too.
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "an output was left";
    }
}

// The known sites are held to the reference before any output is made: a
// COSMIC or panel record past its contig's end ends the run; dbSNP records
// on a contig the reference lacks are counted in a warning and the run goes
// on.
TEST(SomassemCommandLine, KnownSitesHeldToTheReference) {
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    // Gives chr1 the same length as the reference, so the contig check passes and the run gets as
    // far as looking at the record itself.
    const std::string contigs = "##contig=<ID=chr1,length=220000>\n";
    // VCF positions count from 1, so the last base of a contig of 220000 is 220000 and this record
    // is the first position beyond it.
    const std::string past = "chr1\t220001\t.\tA\tG\t.\t.\t.";
    const std::string pastEnd =
        "Corrupt vcf file {dir}/known.vcf.gz: record at chr1:220001 lies past the end of contig chr1 of length 220000 "
        "in the reference";
    // These failures end with status 255, unlike the construction failures above, which end with
    // 1. The dbSNP row's header declares chr1 alone and its one record lies on chrM, hence the
    // count of 1 contig in the warning and status 0.
    expectRunCases({
        {"COSMIC past its contig's end", somaticPairWithVcf("Somassem", "--cosmic", sitesVcf(contigs, {past})), 255,
         pastEnd},
        {"panel of normals past its contig's end", somaticPairWithVcf("Somassem", "--pon", sitesVcf(contigs, {past})),
         255, pastEnd},
        {"dbSNP on a contig the reference lacks: counted",
         somaticPairWithVcf("Somassem", "--dbsnp", sitesVcf(contigs, {"chrM\t5\t.\tA\tG\t.\t.\t."})), 0,
         "Warning: vcf file {dir}/known.vcf.gz has records on 1 contigs the reference lacks (chrM); they are not "
         "read\n"},
    });
}

// What construction makes of the options: the defaults the engines read,
// the switches set by the lowest bit (or by 1 alone), k-mer lists, the last
// of a repeated path, and the copies an option sets.
TEST(SomassemCommandLine, OptionValues) {
    Rig rig;
    struct Case {
        const char* what;
        std::vector<std::string> words;
        // Takes a const Somassem, so the generic lambdas below deduce auto as const as well: a
        // check can read the built object but not alter it.
        std::function<void(const Somassem&)> check;
    };
    const std::vector<Case> cases = {
        {"defaults",
         {},
         [](const Somassem& a) {
             // The options end up in two places: param has the type that Somassem2 defines, while
             // extra holds the values of Somassem's own SomassemParam.
             const Somassem2::Param& p = a.param;
             EXPECT_EQ(p.kmer_sizes, (std::vector<int>{10, 25}));
             EXPECT_EQ(p.min_init_tumor_lod, 4.0f);
             EXPECT_EQ(p.min_tumor_lod, 6.3f);
             // This is the float nearest to 2.2 widened to double. A plain 2.2 differs from it by
             // about 5e-8 and would fail the exact comparison; the f suffixes on the neighbouring
             // values serve the same purpose.
             EXPECT_EQ(p.min_normal_lod, 2.200000047683716);
             EXPECT_EQ(p.min_tumor_allele_frac, 1e-5f);
             EXPECT_EQ(p.pcr_indel_model, 1);
             EXPECT_EQ(p.min_base_qual, 10);
             EXPECT_EQ(p.min_map_qual, 20);
             EXPECT_EQ(p.read_flag_mask, 0x40704);
             EXPECT_EQ(p.max_normal_alt_cnt, 1);
             EXPECT_EQ(p.resample_read_len, 100);
             EXPECT_EQ(p.featureGraph.fg_extend_softclip_thresh, -10);
             EXPECT_TRUE(p.phasing);
             const SomassemParam& e = a.extra;
             EXPECT_EQ(e.min_noramlLOD_active, 1.0);
             EXPECT_EQ(e.max_normalAlt_active, 4);
             EXPECT_EQ(e.min_init_normal_lod, 0.5);
             EXPECT_EQ(e.min_dbsnp_normal_lod, 5.5f);
             EXPECT_TRUE(e.filter_str_contraction);
             EXPECT_FALSE(e.filter_strand_bias || e.filter_clustered_read_position || e.no_mapq_cap ||
                          e.ignore_normal_lod_loc);
             EXPECT_EQ(a.trimPadding, 150);
             EXPECT_EQ(a.trimSnpPadding, 50);
             EXPECT_EQ(a.trimIndelPadding, 25);
             EXPECT_EQ(a.emitMode, EMIT_VARIANT);
             EXPECT_TRUE(a.infoAnnotations.empty());
             EXPECT_EQ(a.strandPower.lodThreshold, 2.0);
             // Compared with a lookup by name instead of a fixed number, so the check does not
             // depend on the order in which the samples were loaded.
             EXPECT_EQ(a.tumorSampleId, sampleIndexOf(a, "T"));
             EXPECT_EQ(a.normalSampleId, sampleIndexOf(a, "N"));
         }},
        {"k-mers appended",
         {"--kmer_sizes", "+15"},
         [](auto& a) {
             // The plus sign keeps the default 10 and 25 and puts 15 behind them: the list stays
             // in the order given and is not sorted. Without the sign, the next case expects 15
             // alone.
             EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{10, 25, 15}));
         }},
        {"k-mers replaced",
         {"--kmer_sizes", "15"},
         [](auto& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{15})); }},
        {"switches by their lowest bit, softclip extension by 1 alone",
         {"--filter_strand_bias", "2", "--filter_clustered_read_position", "3", "--no_mapq_cap", "1",
          "--filter_str_contraction", "0", "--ignore_normal_lod_loc", "5", "--fg_extend_softclip", "2"},
         [](auto& a) {
             // 2 is binary 10, its lowest bit clear, so this switch stays off; 3 (11) and 5 (101)
             // have the bit set and turn theirs on. filter_str_contraction is on by default, so
             // its 0 shows that a switch can also be turned off.
             EXPECT_FALSE(a.extra.filter_strand_bias);
             EXPECT_TRUE(a.extra.filter_clustered_read_position);
             EXPECT_TRUE(a.extra.no_mapq_cap);
             EXPECT_FALSE(a.extra.filter_str_contraction);
             EXPECT_TRUE(a.extra.ignore_normal_lod_loc);
             EXPECT_FALSE(a.param.featureGraph.fg_extend_softclip);
         }},
        {"the last of repeated paths",
         {"--cosmic", "a.vcf", "--cosmic", "b.vcf", "--pon", "c.vcf", "--pon", "d.vcf"},
         [](auto& a) {
             // Construction has to succeed although the test creates none of these four files: it
             // records the paths without requiring the files to exist.
             EXPECT_EQ(a.cosmicPath, "b.vcf");
             EXPECT_EQ(a.ponPath, "d.vcf");
         }},
        {"every copy of the qualities",
         {"--min_base_qual", "30", "--min_map_qual", "33"},
         [](auto& a) {
             // One option feeds several fields, read in different places. If a copy were missed,
             // the stages would filter at different thresholds without any error, so each is
             // checked by itself.
             EXPECT_EQ(a.param.min_base_qual, 30);
             EXPECT_EQ(a.param.min_base_qual_clip, 30);
             EXPECT_EQ(a.param.min_map_qual, 33);
             EXPECT_EQ(a.param.featureGraph.minMappingQuality, 33u);
         }},
        {"the trimming flag from assemble_mode",
         {"--assemble_mode", "9"},
         [](auto& a) { EXPECT_TRUE(a.protectIndelEdges); }},
        {"outputs named",
         {"--bam_output", "hap.bam", "--area_info", "area.txt"},
         [](auto& a) {
             // Made at open, once the run's record (a partial BAM's) is known.
             EXPECT_EQ(a.hapBamPath, "hap.bam");
             EXPECT_FALSE(a.hapBamWriter);
             // The first entry is compared with itself, so this checks that there are three paths
             // and that the BAM and the area file follow in this order, whatever the first path
             // is.
             EXPECT_EQ(a.outputPaths, (std::vector<std::string>{a.outputPaths[0], "hap.bam", "area.txt"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words = {"--tumor_sample", "T", "--normal_sample", "N"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::unique_ptr<Somassem> a;
        // Stops the test on a refusal, showing its text: a would still be null then, and the check
        // on the next line dereferences it.
        ASSERT_EQ(failureOf([&] { a = rig.build(words); }), "(no failure)");
        c.check(*a);
    }
}

// Panel-of-normals mode takes the one input sample as the tumor, whatever
// --tumor_sample says.
TEST(SomassemCommandLine, DetectPonTakesTheOnlySample) {
    Rig rig({kNormal});
    // X is in no input. With the pair and no --detect_pon such a name is refused as absent, so
    // success here shows that the mode overrides the option.
    std::unique_ptr<Somassem> a = rig.build({"--detect_pon", "--tumor_sample", "X"});
    EXPECT_EQ(a->tumorSample, "N");
    EXPECT_EQ(a->tumorSampleId, sampleIndexOf(*a, "N"));
    // -1 stands for having no normal sample.
    EXPECT_EQ(a->normalSampleId, -1);
}

// The log10 allele-count priors: log10(h / i) and the rest at 0, given
// priors by their logs, and the refusals with what they print.
TEST(SomassemPriors, ValuesAndFailures) {
    // entries is the number of chromosomes plus one, as the index counts alternate alleles from 0:
    // three entries for two chromosomes. given leaves out index 0, whose prior is whatever the
    // others leave of 1.
    struct Case {
        const char* what;
        size_t entries;
        std::vector<double> given;
        double h;
        std::vector<double> want;  // empty: refused
        std::string message, printed;
    };
    // With h = 0.001 the priors are 0.001 / 1 for one alternate allele and 0.001 / 2 for two,
    // which leaves 0.9985 for none.
    const double l = std::log10(1 - 0.001 - 0.0005);
    // For the given priors, 1 - 0.01 - 0.02 leaves 0.97. With h = 0.8 the sum is 0.8 + 0.4 = 1.2,
    // more than 1; the limit printed for two chromosomes is 1 / (1 + 1/2) = 0.666667. A single
    // entry has no alternate allele to share with, so it keeps probability 1, whose logarithm is
    // 0.
    const std::vector<Case> cases = {
        {"two chromosomes", 3, {}, 0.001, {l, std::log10(0.001), std::log10(0.0005)}, "", ""},
        {"one entry", 1, {}, 0.001, {0}, "", ""},
        {"given", 3, {0.01, 0.02}, 0.001, {std::log10(0.97), std::log10(0.01), std::log10(0.02)}, "", ""},
        {"given, wrong length", 3, {0.01}, 0.001, {}, "Invalid input priors", "Input priors length != #chromosomes\n"},
        {"too high",
         3,
         {},
         0.8,
         {},
         "Error: Invalid sum of priors",
         "The heterozygosity value is set too high, please reduce it to below 0.666667\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The size tells the function how many entries to fill. 7.0 cannot be the log10 of a
        // probability, so an entry left unwritten shows up in the comparison.
        std::vector<double> priors(c.entries, 7.0);
        testing::internal::CaptureStderr();
        double zero = 0;
        const std::string failure = failureOf([&] { zero = fillAlleleCountPriors(priors, c.given, c.h); });
        const std::string printed = testing::internal::GetCapturedStderr();
        if (c.want.empty()) {
            EXPECT_EQ(failure, c.message);
            EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
            continue;
        }
        ASSERT_EQ(failure, "(no failure)");
        ASSERT_EQ(priors.size(), c.want.size());
        for (size_t i = 0; i < priors.size(); ++i) EXPECT_NEAR(priors[i], c.want[i], 1e-12) << i;
        // The function also returns the prior for no alternate allele; it must be exactly the
        // value stored at index 0, so no tolerance is given.
        EXPECT_EQ(zero, priors[0]);
    }
}

namespace {

// A run over the pair's first kilobases; its VCF, and what it printed.
struct PairRun {
    // Declared first so that it exists before the paths inside it are made, and held as a member
    // so that the directory lasts as long as the run whose files the tests read.
    TempDir dir;
    CommandResult result;
    std::string vcf, bam, area;
    explicit PairRun(const std::vector<std::string>& words, const std::string& threads = "2") {
        vcf = dir.file("calls.vcf.gz");
        bam = dir.file("hap.bam");
        area = dir.file("area.txt");
        std::vector<std::string> line = {"-r",
                                         dataPath("sim/ref.fa"),
                                         "-i",
                                         dataPath(kTumor),
                                         "-i",
                                         dataPath(kNormal),
                                         "-t",
                                         threads,
                                         "--interval",
                                         "chr1:1-6000",
                                         "--algo",
                                         "Somassem",
                                         "--tumor_sample",
                                         "T",
                                         "--normal_sample",
                                         "N"};
        line.insert(line.end(), words.begin(), words.end());
        // Callers cannot know the directory before the object exists, so they write {bam} and
        // {area} and the paths are filled in here. A placeholder has to be a whole word; inside a
        // longer one it is left as it is.
        for (std::string& w : line) {
            if (w == "{bam}") w = bam;
            if (w == "{area}") w = area;
        }
        line.push_back(vcf);
        // The status is kept, not checked, so each caller must assert it before reading any of the
        // files.
        result = run(withOlvex(line));
    }
};

// The run with the realigned reads and the area information on `threads`,
// made once: the one-thread run's VCF is the header check's run of the
// default options too, as the two outputs add no line to the header.
const PairRun& realignedRun(const std::string& threads) {
    // Keyed by thread count and kept until the program ends, so the tests can share a run and the
    // returned reference stays valid. A failed run is kept too: every test that asks for it sees
    // the same status and stderr.
    static std::map<std::string, std::unique_ptr<PairRun>> runs;
    // operator[] inserts a null pointer for a new key, which is how a run not yet made is
    // recognised.
    std::unique_ptr<PairRun>& r = runs[threads];
    if (!r)
        r = std::make_unique<PairRun>(std::vector<std::string>{"--bam_output", "{bam}", "--area_info", "{area}"},
                                      threads);
    return *r;
}

// The header's definition lines by kind, as bcftools prints them.
std::string definitions(const std::string& vcf, const std::string& kind) {
    // Takes what lies between "ID=" and the first comma and adds a space:
    // "##FILTER=<ID=PASS,Description=..." gives "PASS ". That is why the expected lists end in a
    // space. --no-version keeps bcftools from adding lines of its own about the call.
    std::string out;
    for (const std::string& l : splitLines(runOk({"bcftools", "view", "--no-version", "-h", vcf})))
        if (l.rfind("##" + kind + "=", 0) == 0)
            out += l.substr(l.find("ID=") + 3, l.find(',') - l.find("ID=") - 3) + " ";
    return out;
}

}  // namespace

// The header as bcftools reads it: the FILTER, FORMAT and INFO lines by
// ID, those of the strand and clustered-position filters only with their
// options (the read-offset medians with the clustered-position one), PGT
// and PID only with phasing; the column line; the PASS text in
// the file itself.
TEST(SomassemOutputs, HeaderAsBcftoolsReadsIt) {
    ASSERT_TRUE(requireProgram("bcftools"));
    // The order counts, as definitions() keeps that of the header. An option's filter comes after
    // all of these, so a case can append its ID to this string. Added INFO entries fall between
    // the existing ones, such as MAD_LEFT_OFFSET between HCNT and MAX_ED, so those lists are
    // written out in full.
    const std::string filters =
        "PASS alt_allele_in_normal clustered_events germline_risk homologous_mapping_event "
        "multi_event_alt_allele_in_normal panel_of_normals str_contraction t_lod_fstar triallelic_site "
        "low_t_alt_frac ";
    const std::string info = "DB ECNT HCNT MAX_ED MIN_ED NLOD PON RPA RU STR TLOD ";
    const std::string format = "AD AF ALT_F1R2 ALT_F2R1 DP FOXOG GQ GT PGT PID PL QSS REF_F1R2 REF_F2R1 ";
    struct Case {
        const char* what;
        std::vector<std::string> words;  // none: the realigned-read run of one thread
        std::string filters, format, info;
    } cases[] = {
        {"defaults", {}, filters, format, info},
        {"unphased",
         {"--phasing", "0"},
         filters,
         "AD AF ALT_F1R2 ALT_F2R1 DP FOXOG GQ GT PL QSS REF_F1R2 REF_F2R1 ",
         info},
        {"strand bias filter",
         {"--filter_strand_bias", "1"},
         filters + "strand_artifact ",
         format,
         "DB ECNT HCNT MAX_ED MIN_ED NLOD PON RPA RU STR TLOD TLOD_FWD TLOD_REV TUMOR_SB_POWER_FWD "
         "TUMOR_SB_POWER_REV "},
        {"clustered read position filter",
         {"--filter_clustered_read_position", "1", "--filter_strand_bias", "2"},
         filters + "clustered_read_position ",
         format,
         "DB ECNT HCNT MAD_LEFT_OFFSET MAD_RIGHT_OFFSET MAX_ED MEDIAN_LEFT_OFFSET MEDIAN_RIGHT_OFFSET MIN_ED NLOD PON "
         "RPA RU STR TLOD "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // own must stay in scope as long as r, which refers to it whenever the case has words of
        // its own. The default case borrows the shared one-thread run and saves a run of the
        // program.
        std::unique_ptr<PairRun> own = c.words.empty() ? nullptr : std::make_unique<PairRun>(c.words);
        const PairRun& r = own ? *own : realignedRun("1");
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(definitions(r.vcf, "FILTER"), c.filters);
        EXPECT_EQ(definitions(r.vcf, "FORMAT"), c.format);
        // The clustered-position case also passes --filter_strand_bias 2, whose lowest bit is
        // clear, so the strand entries such as TLOD_FWD must be missing from its list.
        EXPECT_EQ(definitions(r.vcf, "INFO"), c.info);
        const std::string head = runOk({"bcftools", "view", "--no-version", "-h", r.vcf});
        // The newlines at both ends pin the whole column line: the tumor's column comes before the
        // normal's and nothing follows them.
        EXPECT_NE(head.find("\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n"), std::string::npos);
        EXPECT_NE(head.find("##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth (reads with "
                            "MQ=255 or with bad mates are filtered)\">"),
                  std::string::npos);
        EXPECT_NE(head.find("##FORMAT=<ID=AD,Number=.,Type=Integer,Description=\"Allelic depths for the ref and alt "
                            "alleles in the order listed\">"),
                  std::string::npos);
        EXPECT_NE(head.find("##FORMAT=<ID=FOXOG,Number=1,Type=Float,Description=\"Fraction of alt reads indicating "
                            "OxoG error\">"),
                  std::string::npos);
        // Decompressed directly, so the text is what the run wrote and not what bcftools makes of
        // it. head limits the search to the first two lines, so the PASS line has to stand at the
        // very top.
        EXPECT_NE(runOk({"sh", "-c", "gzip -dc " + r.vcf + " | head -2"})
                      .find("##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">"),
                  std::string::npos);
    }
}

// The realigned-read BAM with the program's own line, and the area
// information: its header, one row per genotyped region in genome order,
// the same for one thread and eight.
TEST(SomassemOutputs, RealignedReadsAndAreaInformation) {
    ASSERT_TRUE(requireProgram("samtools"));
    std::string first;
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        const PairRun& r = realignedRun(threads);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        // quickcheck reports a damaged or truncated BAM through its exit status, so its output is
        // not looked at.
        runOk({"samtools", "quickcheck", r.bam});
        // --no-PG stops samtools from adding a @PG line for this very call to the header being
        // checked.
        const std::string hdr = runOk({"samtools", "view", "--no-PG", "-H", r.bam});
        EXPECT_NE(hdr.find("@PG\tID:zelkorin-Somassem\tCL:"), std::string::npos) << hdr;
        EXPECT_NE(runOk({"samtools", "view", "-c", r.bam}), "0\n");
        const std::string area = readFile(r.area);
        const std::vector<std::string> rows = splitLines(area);
        // The header and at least three regions, so that the order check below has several rows to
        // compare.
        ASSERT_GT(rows.size(), 3u);
        EXPECT_EQ(rows[0],
                  "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
                  "poor_read_ratio\tentropy\thap_cnt\tphase_span");
        // Starts below any valid position. The comparison with it is strict, so two rows with the
        // same start fail as well as rows out of order.
        long last = 0;
        for (size_t i = 1; i < rows.size(); ++i) {
            char contig[16];
            long start = 0, end = 0;
            int total = 0, diploid = 0, poor = 0;
            // %15s leaves room for the terminating null in contig[16]. Only the six leading
            // columns are parsed; the ratios, the entropy and the last two columns are covered by
            // the comparison of the whole text between thread counts.
            ASSERT_EQ(sscanf(rows[i].c_str(), "%15s %ld %ld %d %d %d", contig, &start, &end, &total, &diploid, &poor),
                      6)
                << rows[i];
            EXPECT_STREQ(contig, "chr1");
            EXPECT_GT(start, last) << rows[i];
            EXPECT_LE(start, end);
            // The total is the divisor of both ratios, so a region in which no read was counted
            // must not get a row.
            EXPECT_GT(total, 0);
            // A read may count as neither, so the sum can fall short of the total, but no read may
            // be counted under both.
            EXPECT_LE(diploid + poor, total);
            last = start;
        }
        // The one-thread pass stores its table and the eight-thread pass must match it byte for
        // byte, so rows written in the order in which threads finish would fail here.
        if (first.empty())
            first = area;
        else
            EXPECT_EQ(area, first);
    }
}

}  // namespace Somassem_test
