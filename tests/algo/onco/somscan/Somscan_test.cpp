// The combined caller's option table and run kinds, built in this process
// over the tumor/normal pair: what each option sets, the defaults that syn
// mode changes, the messages of every refusal, and the sub-algos each run
// kind builds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/somscan/Somscan.h"
#include "algo/onco/somscan/SynModeFilter.h"
#include "base/RunFiles.h"
#include "support/TestSupport.h"

namespace Somscan_test {

// What a refused --kmer_sizes says the option takes.
const std::string kKmerSizesTakes =
    "whole numbers from 1 up separated by ',', after a '+' to add them to the default sizes";

using namespace olvex::test;

namespace {

// Each test makes its own Pair, so contexts, caches and output directories are not shared between
// tests. The tumor BAM comes first and the normal second; the option lists below name their
// samples T and N, and any other tumor name, such as X, is refused when the caller is built.
struct Pair : TumorNormalAlgoRig<Somscan> {
    Pair() : TumorNormalAlgoRig("Somscan", {"somatic/tumor.bam", "somatic/normal.bam"}) {}
};

// Sets or clears `syndbgmode` for the scope.
struct SynDebugMode {
    // A null value removes the variable, so a value left in the environment the test was started
    // from cannot change a case. That differs from "0", which is a set value and switches syn mode
    // off. The last argument of setenv makes it replace a value already there.
    explicit SynDebugMode(const char* value) {
        if (value)
            setenv("syndbgmode", value, 1);
        else
            unsetenv("syndbgmode");
    }
    // The variable is removed, not put back to what it was before the scope, so scopes must not be
    // nested: the inner one's end would clear the outer one's value.
    ~SynDebugMode() { unsetenv("syndbgmode"); }
    // A copy would run the destructor a second time and clear the variable while the first object
    // still stands for it.
    SynDebugMode(const SynDebugMode&) = delete;
    SynDebugMode& operator=(const SynDebugMode&) = delete;
};

// Rows of `values[row][column]`: options that begin with `--snv:` write the first, those with
// `--snv:chrx:` the second.
const int kSnv = SynThresholdTable::SNV, kSnvX = SynThresholdTable::SNV_CHRX;
// This must follow the column order of the table. If a column is put in before it, the tests here
// read another threshold without failing to compile.
constexpr int kMaxPv = 4;  // syn_max_pv in the table's rows

}  // namespace

TEST(SomscanOptions, WhatEachOptionSetsAndEveryRefusal) {
    Pair pair;
    const std::string germline = dataPath("somatic/germline.vcf.gz");
    // The header gives chr1 a length of 1000, while the pair's reference has a longer one, so `-d`
    // must refuse the file on its contigs alone; the record itself is ordinary.
    const std::string foreign = writeIndexedVcf(pair.dir, "foreign",
                                                "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                "chr1\t10\t.\tA\tC\t50\tPASS\t.\n");
    // A row either names the exact text of a refusal or gives a check to run on the built caller.
    // The trailing fields have defaults, so a row stops at the last one it needs.
    struct Case {
        std::string what;
        std::vector<std::string> words;
        std::string error = {};  // empty: builds, then `check`
        // May stay empty only in a row with an error. The loop calls it without a test when
        // `error` is empty, and calling an empty std::function throws.
        std::function<void(const Somscan&)> check = {};
        const char* synDebugMode = nullptr;
    };
    // Many refusal rows give no sample names and still expect the option's own message, so a bad
    // option value has to be refused before missing samples could be complained of.
    const std::vector<Case> cases = {
        {"the defaults: no mask outside syn mode 4, both detectors",
         {"--tumor_sample", "T", "--normal_sample", "N"},
         "",
         [](const Somscan& s) {
             EXPECT_EQ(s.sv_mask_ext, 0);
             EXPECT_EQ(s.novoParam.syn_mode, 0);
             EXPECT_EQ(s.novoParam.pcr_indel_model, 3);
             EXPECT_EQ(s.novoParam.min_map_qual, 20);
             EXPECT_EQ(s.novoParam.kmer_sizes, (std::vector<int32_t>{10, 25}));
             // The default passes through a float before it is widened, which gives about
             // 2.20000005. Comparing with a plain 2.2 would fail, as EXPECT_EQ on doubles is
             // exact.
             EXPECT_EQ(s.novoParam.min_normal_lod, double(2.2f));
             EXPECT_FALSE(s.svParam.min_map_qual_given);
             EXPECT_TRUE(s.novo && s.sv);
             // With both detectors on, the small-variant calls go to a temporary VCF next to the
             // output name, to be merged later; with one detector off this path is empty.
             EXPECT_EQ(s.novoInputs.tempOutputVcf, s.output + "_pre.vcf.gz");
             EXPECT_EQ(s.svNames.outputBase, s.output + "_sv.data");
         }},
        {"syn mode: its defaults, the mask at 1000",
         {"--tumor_sample", "T", "--normal_sample", "N", "--syn_mode"},
         "",
         [](const Somscan& s) {
             // The one flag sets different numbers in the two parameter sets: mode 4 for the
             // small-variant side and 1 for the structural-variant side.
             EXPECT_EQ(s.novoParam.syn_mode, 4);
             EXPECT_EQ(s.svParam.syn_mode, 1);
             EXPECT_EQ(s.sv_mask_ext, 1000);
             EXPECT_EQ(s.novoParam.pcr_indel_model, 0);
             EXPECT_EQ(s.novoParam.min_map_qual, 6);
             // One mapping quality is held in three fields, and the defaults of syn mode have to
             // reach all of them. The graph's field is unsigned, hence 6u.
             EXPECT_EQ(s.novoParam.locus_min_map_qual, 6);
             EXPECT_EQ(s.novoParam.featureGraph.minMappingQuality, 6u);
             EXPECT_EQ(s.novoParam.max_error_per_read, 3.0);
             EXPECT_EQ(s.novoParam.assemble_mode, 4);
             EXPECT_TRUE(s.novoParam.no_mapq_cap && s.novoParam.ignore_normal_lod_loc);
         }},
        {"explicit options override syn mode's defaults",
         {"--tumor_sample", "T", "--normal_sample", "N", "--syn_mode", "--min_map_qual", "30", "--pcr_indel_model",
          "hostile", "--sv_mask_ext", "0", "--assemble_mode", "2"},
         "",
         [](const Somscan& s) {
             EXPECT_EQ(s.novoParam.min_map_qual, 30);
             // The given 30 must reach the two dependent fields as well. If they were filled from
             // syn mode's default before the option was seen, they would still hold 6.
             EXPECT_EQ(s.novoParam.locus_min_map_qual, 30);
             EXPECT_EQ(s.novoParam.featureGraph.minMappingQuality, 30u);
             EXPECT_EQ(s.novoParam.pcr_indel_model, 1);
             // An explicit 0 counts as given. Code that took 0 to mean "not set" would put the syn
             // default of 1000 here.
             EXPECT_EQ(s.sv_mask_ext, 0);
             EXPECT_EQ(s.novoParam.assemble_mode, 2);
         }},
        {"min_maq_sv applies after min_map_qual",
         {"--tumor_sample", "T", "--normal_sample", "N", "--min_map_qual", "40", "--min_maq_sv", "10"},
         "",
         [](const Somscan& s) {
             // The structural-variant quality of 10 is kept in a field of its own and leaves the
             // small-variant limit at 40.
             EXPECT_EQ(s.svParam.min_maq_sv, 10);
             EXPECT_TRUE(s.svParam.min_map_qual_given);
             EXPECT_EQ(s.novoParam.min_map_qual, 40);
         }},
        {"kmer sizes appended",
         {"--tumor_sample", "T", "--normal_sample", "N", "--kmer_sizes", "+40"},
         "",
         [](const Somscan& s) {
             // The leading '+' keeps the defaults 10 and 25 and puts 40 after them; without it, as
             // in the next row, the list replaces them.
             EXPECT_EQ(s.novoParam.kmer_sizes, (std::vector<int32_t>{10, 25, 40}));
         }},
        {"kmer sizes replaced",
         {"--tumor_sample", "T", "--normal_sample", "N", "--kmer_sizes", "15,31"},
         "",
         [](const Somscan& s) {
             EXPECT_EQ(s.novoParam.kmer_sizes, (std::vector<int32_t>{15, 31}));
         }},
        {"a kmer size that is no number",
         {"--kmer_sizes", "15,x"},
         "Somscan: kmer size list 15,x\nSomscan: --kmer_sizes takes " + kKmerSizesTakes},
        {"an empty kmer size",
         {"--kmer_sizes", "+15,,31"},
         "Somscan: kmer size list 15,,31\nSomscan: --kmer_sizes takes " + kKmerSizesTakes},
        {"PCR model names in any case",
         {"--tumor_sample", "T", "--normal_sample", "N", "--pcr_indel_model", "AggRessive"},
         "",
         [](const Somscan& s) { EXPECT_EQ(s.novoParam.pcr_indel_model, 2); }},
        {"an unknown PCR model",
         {"--pcr_indel_model", "careful"},
         "Somscan: invalid PCR indel model careful\nSomscan: --pcr_indel_model takes one of none, hostile, aggressive "
         "or conservative"},
        {"an integer below its range",
         {"--min_isize", "-100"},
         "Error: Somscan: min_isize val -100 is not an integer >= 0\n"},
        {"an integer outside [0, 1]", {"--phasing", "2"}, "Error: Somscan: phasing val 2 is out of range [0, 1]\n"},
        {"a double outside [0, 1]",
         {"--max_normal_alt_frac", "1.5"},
         "Error: Somscan: max_normal_alt_frac val 1.5 is out of range [0.000000, 1.000000]\n"},
        {"a negative LOD",
         {"--min_tumor_lod", "-1"},
         "Error: Somscan: min_tumor_lod val -1 is not a double >= 0.000000\n"},
        {"no number",
         {"--min_tumor_lod", "abc"},
         "Error: Somscan: Invalid min_tumor_lod value abc\nSomscan: --min_tumor_lod takes a log10 odds score, a number "
         "from 0 up\n"},
        {"a LOD its float field cannot hold",
         {"--min_tumor_lod", "1e39"},
         "Error: Somscan: min_tumor_lod val 1e39 is not a double >= 0.000000\n"},
        {"a number with text after it",
         {"--prune_factor", "7x"},
         "Error: Somscan: Invalid prune_factor value 7x\nSomscan: --prune_factor takes a count, a whole number from 0 "
         "up\n"},
        // A number past its range is refused as it is given.
        {"the first failure in command-line order",
         {"--min_isize", "-1", "--phasing", "5"},
         "Error: Somscan: min_isize val -1 is not an integer >= 0\n"},
        {"floats stored as floats",
         {"--tumor_sample", "T", "--normal_sample", "N", "--min_tumor_lod", "0.3", "--min_init_normal_lod", "0.3"},
         "",
         [](const Somscan& s) {
             // This field is a float and the next one a double, so the literals differ: 0.3f is
             // about 0.30000001. Reading the second option through a float would make the exact
             // comparison with 0.3 fail.
             EXPECT_EQ(s.novoParam.min_tumor_lod, 0.3f);
             EXPECT_EQ(s.novoParam.min_init_normal_lod, 0.3);
         }},
        {"both detectors off",
         {"--disable_detector", "sv,snv_indel"},
         "Somscan: sv and snv_indel detectors cannot be both disabled\n"},
        {"an unknown detector",
         {"--disable_detector", "cnv"},
         "Error: Somscan: Unknown detector cnv\nSomscan: --disable_detector takes one or more of snv_indel or sv, "
         "separated by ','"},
        {"a detector switched back on, any case",
         {"--tumor_sample", "T", "--normal_sample", "N", "--disable_detector", "SV", "--enable_detector", "sv"},
         "",
         [](const Somscan& s) {
             // The later `--enable_detector` cancels the earlier `--disable_detector`, and "SV"
             // and "sv" name the same detector.
             EXPECT_FALSE(s.svOff);
             EXPECT_TRUE(s.sv != nullptr);
         }},
        {"without the sv detector the small-variant VCF is the output",
         {"--tumor_sample", "T", "--normal_sample", "N", "--disable_detector", "sv"},
         "",
         [](const Somscan& s) {
             // With a single detector there is nothing to merge, so the small-variant side writes
             // straight to the final output and no temporary VCF is named.
             EXPECT_TRUE(s.novo && !s.sv);
             EXPECT_EQ(s.smallVcf, s.output);
             EXPECT_EQ(s.novoInputs.outputVcf, s.output);
             EXPECT_EQ(s.novoInputs.tempOutputVcf, "");
         }},
        {"given sites without the small-variant detector",
         {"--tumor_sample", "T", "--normal_sample", "N", "--given", germline, "--disable_detector", "snv_indel"},
         "",
         [germline](const Somscan& s) {
             // Both detectors count as off, yet the small-variant sub-algo is built, because the
             // given sites still have to be worked through by it.
             EXPECT_TRUE(s.svOff && s.snvOff);
             EXPECT_TRUE(s.novo && !s.sv);
             EXPECT_EQ(s.novoInputs.givenAlleles, germline);
         }},
        {"one cosmic and one pon",
         {"--tumor_sample", "T", "--normal_sample", "N", "--cosmic", "b.vcf", "--pon", "p.vcf"},
         "",
         [](const Somscan& s) {
             EXPECT_EQ(s.novoInputs.cosmic, std::vector<std::string>{"b.vcf"});
             EXPECT_EQ(s.novoInputs.pon, std::vector<std::string>{"p.vcf"});
         }},
        {"a dbSNP of another reference",
         {"-d", foreign},
         "Somscan: Contigs in vcf " + foreign + " are not compatible with reference"},
        {"syn thresholds are kept only in syn mode",
         {"--tumor_sample", "T", "--normal_sample", "N", "--snv:syn_max_pv", "0.02", "--snv:chrx:syn_max_pv", "1"},
         "",
         [](const Somscan& s) { EXPECT_EQ(s.novoParam.synThresholds.values[kSnv][kMaxPv], 0.0075); }},
        // A number is checked whether or not it is used.
        {"syn thresholds are checked in every mode",
         {"--tumor_sample", "T", "--normal_sample", "N", "--snv:chrx:syn_max_pv", "-1"},
         "Error: Somscan: snv:chrx:syn_max_pv val -1 is not a double >= 0.000000\n"},
        {"syn thresholds in syn mode",
         {"--tumor_sample", "T", "--normal_sample", "N", "--syn_mode", "--snv:syn_max_pv", "0.02",
          "--indel:chrx:syn_homologuous_ecnt", "9"},
         "",
         [](const Somscan& s) {
             // Each option changes one cell: the row comes from the prefix and the column from the
             // name. Column 11 belongs to `syn_homologuous_ecnt`, and a whole number such as 9 is
             // stored as a double.
             EXPECT_EQ(s.novoParam.synThresholds.values[kSnv][kMaxPv], 0.02);
             EXPECT_EQ(s.novoParam.synThresholds.values[SynThresholdTable::INDEL_CHRX][11], 9.0);
             // The sub-algo has a parameter set of its own, so the value is checked there too and
             // not just in the caller's.
             EXPECT_EQ(s.novo->novoParam.synThresholds.values[kSnv][kMaxPv], 0.02);
         }},
        {"a syn threshold below 0 in syn mode",
         {"--syn_mode", "--snv:chrx:syn_max_pv", "-1"},
         "Error: Somscan: snv:chrx:syn_max_pv val -1 is not a double >= 0.000000\n"},
        {"syndbgmode 0 turns syn mode off",
         {"--tumor_sample", "T", "--normal_sample", "N", "--syn_mode"},
         "",
         [](const Somscan& s) {
             // The variable wins over `--syn_mode` on the command line, and the defaults tied to
             // syn mode are not applied either: the mapping quality stays at 20 and the mask at 0.
             EXPECT_EQ(s.novoParam.syn_mode, 0);
             EXPECT_EQ(s.sv_mask_ext, 0);
             EXPECT_EQ(s.novoParam.min_map_qual, 20);
         },
         "0"},
        {"syndbgmode 2 turns it on without the mask",
         {"--tumor_sample", "T", "--normal_sample", "N"},
         "",
         [](const Somscan& s) {
             // Mode 2 takes the lower mapping quality of 6 like mode 4, but the mask of 1000
             // belongs to mode 4 alone.
             EXPECT_EQ(s.novoParam.syn_mode, 2);
             EXPECT_EQ(s.sv_mask_ext, 0);
             EXPECT_EQ(s.novoParam.min_map_qual, 6);
         },
         "2"},
        {"syndbgmode out of range",
         {"--syn_mode"},
         "Error: Somscan: syndbgmode val 7 is out of range [0, 4]\n",
         {},
         "7"},
        {"an option the table does not hold", {"--no_such_option", "1"}, "Somscan: unknown option "},
        {"two outputs without a merge option", {"extra.vcf"}, "Somscan: extra argument after output"},
        {"a merge in a traversal", {"--merge"}, "Somscan: --merge must not have input reference or bam files"},
        {"the solver without the sv detector",
         {"--sv_solver", "--disable_detector", "sv"},
         "Somscan: --sv_solver needs the sv detector"},
        {"the solver without its inputs",
         {"--sv_solver", "--pre_output", "p.vcf.gz"},
         "Somscan: --sv_solver needs --pre_output, --sv_data_tmp_output and --sv_mate_tmp_output"},
        {"the solver builds no sub-algo",
         {"--tumor_sample", "T", "--normal_sample", "N", "--sv_solver", "--pre_output", "p.vcf.gz",
          "--sv_data_tmp_output", "d.vcf.gz", "--sv_mate_tmp_output", "m.vcf.gz"},
         "",
         [](const Somscan& s) {
             // The solver run works from the three files of an earlier run, so it makes no
             // detectors and takes the paths just as they were given.
             EXPECT_TRUE(!s.novo && !s.sv);
             EXPECT_EQ(s.smallVcf, "p.vcf.gz");
             EXPECT_EQ(s.svData, "d.vcf.gz");
             EXPECT_EQ(s.svMate, "m.vcf.gz");
             // Read, never written, by this run.
             EXPECT_NE(std::find(s.inputPaths.begin(), s.inputPaths.end(), "d.vcf.gz"), s.inputPaths.end());
             EXPECT_EQ(std::find(s.outputPaths.begin(), s.outputPaths.end(), "d.vcf.gz"), s.outputPaths.end());
         }},
        {"the sub-algos' sample checks",
         {"--tumor_sample", "X", "--normal_sample", "N"},
         "Somscan: tumor sample SM tag \"X\" is not present in the bam file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made before the build, because the variable is read while the caller is being built, and
        // renewed for each row so that one row's mode does not carry over to the next.
        SynDebugMode env(c.synDebugMode);
        std::unique_ptr<Somscan> built;
        // The result is the refusal's text, or "(no failure)" when the lambda ran to its end.
        // After a refusal `built` is still null, which is why the error branch must not go on to
        // the check.
        const std::string failure = failureOf([&] { built = pair.build(c.words); });
        if (!c.error.empty()) {
            EXPECT_EQ(failure, c.error);
            continue;
        }
        // A row that should build but does not ends the whole test here, since its check would use
        // a null pointer. A wrong refusal text, by contrast, is reported and the loop goes on.
        ASSERT_EQ(failure, "(no failure)");
        ASSERT_TRUE(built);
        c.check(*built);
    }
}

// An abbreviation that several options begin with means the one it always
// meant, whatever order the options are applied in; one that options with
// and without an argument begin is refused.
TEST(SomscanOptions, AbbreviationsKeepTheirMeaning) {
    Pair pair;
    struct Case {
        std::vector<std::string> words;
        std::function<void(const SomassemNovo::Param&)> check;  // null: refused
    };
    // `--mi`, `--min` and `--min_` all mean min_base_qual, although min_map_qual, min_tumor_lod
    // and min_isize begin the same way. `--min_m` likewise picks min_map_qual over min_maq_sv. A
    // new option with such a beginning must not take these over.
    const Case cases[] = {
        {{"--mi", "5"}, [](const SomassemNovo::Param& p) { EXPECT_EQ(p.min_base_qual, 5); }},
        {{"--min", "7"}, [](const SomassemNovo::Param& p) { EXPECT_EQ(p.min_base_qual, 7); }},
        {{"--min_", "8"},
         [](const SomassemNovo::Param& p) {
             EXPECT_EQ(p.min_base_qual, 8);
             EXPECT_EQ(p.min_map_qual, 20);
         }},
        {{"--min_b", "9"}, [](const SomassemNovo::Param& p) { EXPECT_EQ(p.min_base_qual, 9); }},
        {{"--min_m", "30"}, [](const SomassemNovo::Param& p) { EXPECT_EQ(p.min_map_qual, 30); }},
        {{"--min_t", "0.5"}, [](const SomassemNovo::Param& p) { EXPECT_EQ(p.min_tumor_lod, 0.5f); }},
        {{"--ma", "3.5"}, [](const SomassemNovo::Param& p) { EXPECT_EQ(p.max_error_per_read, 3.5); }},
        {{"--max", "2.5"}, [](const SomassemNovo::Param& p) { EXPECT_EQ(p.max_error_per_read, 2.5); }},
        {{"--max_", "1.5"}, [](const SomassemNovo::Param& p) { EXPECT_EQ(p.max_error_per_read, 1.5); }},
        {{"--max_n", "4"}, [](const SomassemNovo::Param& p) { EXPECT_EQ(p.max_normal_alt_cnt, 4); }},
        {{"--ph", "0"}, [](const SomassemNovo::Param& p) { EXPECT_FALSE(p.phasing); }},
        {{"--m", "5"}, nullptr},  // the merge flags begin with "m" too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        std::vector<std::string> words = {"--tumor_sample", "T", "--normal_sample", "N"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::unique_ptr<Somscan> built;
        // What is printed about an abbreviation is caught and dropped to keep the test log
        // readable. failureOf returns for a refusal too, so the matching GetCapturedStderr is
        // reached on each pass; a capture left open would break the next one.
        testing::internal::CaptureStderr();
        const std::string failure = failureOf([&] { built = pair.build(words); });
        testing::internal::GetCapturedStderr();
        if (!c.check) {
            EXPECT_EQ(failure, "Somscan: unknown option ");
            continue;
        }
        ASSERT_EQ(failure, "(no failure)");
        c.check(built->novoParam);
    }
}

// Each segment keeps its own thresholds: a later one does not change an
// earlier one's, nor what its novo engine reads.
TEST(SomscanOptions, TwoSegmentsKeepTheirOwnSynThresholds) {
    Pair pair;
    std::unique_ptr<Somscan> first =
        pair.build({"--tumor_sample", "T", "--normal_sample", "N", "--syn_mode", "--snv:chrx:syn_max_pv", "0.5"});
    // Built while the first is alive and without the option. A table shared by the two would then
    // show the same number in both checks below, instead of 0.5 and 0.05.
    std::unique_ptr<Somscan> second = pair.build({"--tumor_sample", "T", "--normal_sample", "N", "--syn_mode"});
    EXPECT_EQ(first->novo->novoParam.synThresholds.values[kSnvX][kMaxPv], 0.5);
    EXPECT_EQ(second->novo->novoParam.synThresholds.values[kSnvX][kMaxPv], 0.05);
}

// A threshold option moves the mode-4 decision on the rows it names only,
// and each segment decides with its own table.
TEST(SomscanOptions, SynThresholdOptionsMoveTheFilters) {
    Pair pair;
    // One limit goes up on the SNV row and another goes down to 0 on the indel row, so each
    // record's decision flips in the opposite direction between the two segments.
    std::unique_ptr<Somscan> raised = pair.build({"--tumor_sample", "T", "--normal_sample", "N", "--syn_mode",
                                                  "--snv:syn_max_pv", "0.5", "--indel:syn_max_pv2", "0"});
    std::unique_ptr<Somscan> plain = pair.build({"--tumor_sample", "T", "--normal_sample", "N", "--syn_mode"});
    // Both records have the reference A. The first has the alternate C, one base; the second takes
    // two bases from the same place, CG, and the difference in length puts it on the indel row.
    static const char bases[] = "ACG";
    std::vector<VCFRecord> records(2);
    records[0].chrom = records[1].chrom = "chr1";
    records[0].ref = Allele{bases, 1, 0};
    records[0].alts.push_back(Allele{bases + 1, 1, 0});
    records[1].ref = Allele{bases, 1, 0};
    records[1].alts.push_back(Allele{bases + 1, 2, 0});
    // The SNV's PV 0.3 is germline risk on the default row (0.0075), not
    // under 0.5; the indel's PV2 0.005 passes the default row (0.0075), not 0.
    SomCallStats s;
    // These values are chosen to raise no filter of their own, so the expected sets depend on PV
    // and PV2 alone.
    s.tlodLowMq = 30, s.tumorAfLowMq = 0.3, s.nlodfLowMq = 20, s.ecnt = 1;
    s.pv = 0.3, s.pv2 = 0.005;
    struct Case {
        const Somscan* segment;
        std::set<std::string> snv, indel;
    };
    const Case cases[] = {
        {raised.get(), {}, {"germline_risk"}},
        {plain.get(), {"germline_risk"}, {}},
    };
    for (const Case& c : cases) {
        // Copied afresh for each segment, since the call adds its filter names to the stats it is
        // given.
        std::vector<SomCallStats> stats = {s, s};
        // The indel's PV is lowered from 0.3 to 0.005 so that it passes in both segments.
        // Otherwise PV would mark the indel as germline risk and hide what PV2 does.
        stats[1].pv = 0.005;
        addSynThresholdFilters(c.segment->novo->novoParam.synThresholds, records, stats, true);
        EXPECT_EQ(stats[0].filters, c.snv);
        EXPECT_EQ(stats[1].filters, c.indel);
    }
}

}  // namespace Somscan_test

namespace Somscan_test {

namespace {

// A finish with a structural-variant VCF written by the test in place of
// the resolution: one deletion at chr1:1001-1500.
struct HandResolved : Somscan {
    using Somscan::Somscan;
    void resolveStructuralVariants() override {
        svVcf = output + "_sv.vcf.gz";
        // The sample columns stand as N, then T, the reverse of the order expected in the final
        // output, so the merge has to reorder the genotypes and cannot simply copy the lines.
        const std::string text =
            "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=220000>\n"
            "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN\tT\n"
            "chr1\t1001\tsv1\tA\t<DEL>\t60\tPASS\tEND=1500\tGT\t0/0\t0/1\n";
        // Made through the run's file list, as the resolver's writer makes
        // them: a temporary file is taken back only when the run made it.
        olvex::test::writeFile(output + "_sv.vcf", text);
        const std::string packed = olvex::test::runOk({"bgzip", "-c", output + "_sv.vcf"});
        // The index is noted as well, because tabix makes it outside the run and it could not be
        // taken back later. An ASSERT leaves only this function; the finish that called it carries
        // on.
        ASSERT_TRUE(createNotedFile(svVcf) && createNotedFile(svVcf + ".tbi"));
        olvex::test::writeFile(svVcf, packed);
        olvex::test::runOk({"tabix", "-f", "-p", "vcf", svVcf});
    }
};

// One shard through the engine: start, stop, accumulate.
void oneShard(Somscan& algo, AlgoContext threadCtx, uint32_t start, uint32_t end) {
    threadCtx.shard.contig = "chr1";
    threadCtx.shard.start = start;
    threadCtx.shard.end = end;
    threadCtx.contig = algo.ctx->cache->setContig("chr1");
    std::unique_ptr<Algo::Engine> engine(algo.newEngine(&threadCtx, 0));
    engine->start();
    algo.accumulate(&threadCtx.shard, engine->stop());
}

}  // namespace

// The sub-engines each detector setting builds, and the read window: the
// smallest start and the largest end of theirs.
TEST(SomscanEngine, SubEnginesAndReadWindow) {
    Pair pair;
    struct Case {
        std::string what;
        std::vector<std::string> words;
        bool novo, sv;
    };
    const std::vector<Case> cases = {
        {"both", {}, true, true},
        {"no small-variant detector", {"--disable_detector", "snv_indel"}, false, true},
        {"no structural-variant detector", {"--disable_detector", "sv"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words = {"--tumor_sample", "T", "--normal_sample", "N"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::unique_ptr<Somscan> algo = pair.build(words);
        // The caller is opened before an engine is made from it, the same order as in the finish
        // test.
        algo->open();
        AlgoContext threadCtx = pair.ctx;
        threadCtx.shard.contig = "chr1";
        threadCtx.shard.start = 10000;
        threadCtx.shard.end = 20000;
        threadCtx.contig = pair.cache->setContig("chr1");
        std::unique_ptr<Somscan::Engine> engine(static_cast<Somscan::Engine*>(algo->newEngine(&threadCtx, 0)));
        EXPECT_EQ(engine->novoEngine != nullptr, c.novo);
        EXPECT_EQ(engine->svEngine != nullptr, c.sv);
        // The window is read only after start, on the sub-engines as well as on the combined
        // engine.
        engine->start();
        // Starting values for the fold: the largest number for the minimum and 0 for the maximum,
        // so the first sub-engine present replaces both. With one detector off, the window is
        // simply that of the other.
        uint32_t from = UINT32_MAX, to = 0;
        for (Algo::Engine* e : {engine->novoEngine.get(), engine->svEngine.get()})
            if (e) {
                from = std::min(from, e->needFrom);
                to = std::max(to, e->needTo);
            }
        EXPECT_EQ(engine->needFrom, from);
        EXPECT_EQ(engine->needTo, to);
        // The window must go past the shard 10000-20000 on both sides, or reads that matter at its
        // edges would not be fetched.
        EXPECT_LT(engine->needFrom, 10000u);
        EXPECT_GT(engine->needTo, 20000u);
        std::unique_ptr<Algo::Result> result(engine->stop());
        auto* parts = dynamic_cast<Somscan::Result*>(result.get());
        ASSERT_TRUE(parts);
        // A part is present exactly when its sub-engine was built; code that takes the result must
        // expect either pointer to be null.
        EXPECT_EQ(parts->novoPart != nullptr, c.novo);
        EXPECT_EQ(parts->svPart != nullptr, c.sv);
    }
}

// The whole finish of a single run with a hand-written structural-variant
// VCF: the merged output with its index, and the temporary files removed
// with theirs unless --keep_tmp_output.
TEST(SomscanFinish, MergedOutputAndTemporaryFiles) {
    ASSERT_TRUE(requireProgram("tabix"));
    ASSERT_TRUE(requireProgram("bcftools"));
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "removed");
        // New directories for each pass, so files kept or left by one pass cannot satisfy the
        // existence checks of the other.
        Pair pair;
        TempDir temp;
        // Set before the caller is built from this context; the last check of the test shows that
        // the small-variant VCF lands in here.
        pair.ctx.tempDir = temp.path();
        std::vector<std::string> words = {"Somscan", "--tumor_sample", "T", "--normal_sample", "N"};
        if (keep) words.push_back("--keep_tmp_output");
        words.push_back(pair.dir.file("out.vcf.gz"));
        // The pointers lead into the strings of `words`, so they are taken after the last
        // push_back, which could move them, and `words` must stay unchanged while the caller uses
        // them.
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        HandResolved algo(&pair.ctx, int(argv.size()), argv.data());
        algo.open();
        oneShard(algo, pair.ctx, 0, 5000);
        // Closing runs the finish: it calls the override above for the structural variants, merges
        // them with the small-variant VCF and then removes or keeps the temporary files.
        algo.close();
        EXPECT_FALSE(algo.novo || algo.sv);
        const std::string out = pair.dir.file("out.vcf.gz");
        // The hand-written deletion is the only record expected, so the shard 0-5000 must add no
        // small variant. The doubled backslash passes \n on for bcftools to expand.
        EXPECT_EQ(runOk({"bcftools", "query", "-f", "%CHROM:%POS:%ID\\n", out}), "chr1:1001:sv1\n");
        EXPECT_EQ(runOk({"tabix", "-l", out}), "chr1\n");
        const std::string head = runOk({"bcftools", "view", "-h", out});
        // Tumor before normal, although the hand-written VCF has them the other way round.
        EXPECT_NE(head.find("\tFORMAT\tT\tN\n"), std::string::npos);
        EXPECT_NE(head.find("##INFO=<ID=END"), std::string::npos);
        for (const std::string* path : {&algo.smallVcf, &algo.svVcf, &algo.svData, &algo.svMate}) {
            SCOPED_TRACE(*path);
            // Checked first because an empty path does not exist, and the pass that expects
            // removed files would then succeed without having tested anything.
            ASSERT_FALSE(path->empty());
            EXPECT_EQ(std::filesystem::exists(*path), keep);
            EXPECT_EQ(std::filesystem::exists(*path + ".tbi"), keep);
        }
        // rfind with position 0 can match only at the start, so a result of 0 means that the path
        // begins with the temporary directory.
        EXPECT_EQ(algo.smallVcf.rfind(temp.path(), 0), 0u) << algo.smallVcf;
    }
}

}  // namespace Somscan_test
