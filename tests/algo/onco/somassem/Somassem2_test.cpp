// Somassem2 as an algo object: its help, every construction failure with
// its text (a few through the executable with status 1 and no output left),
// the values construction derives from the options, the sample columns and
// header lines of a run's VCF as bcftools reads them, the realigned-read
// BAM's @PG line as samtools reads it, and --merge against bcftools concat.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/somassem/Somassem2.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/RunCases.h"
#include "support/TestSupport.h"

namespace Somassem2_test {

// What a refused --kmer_sizes says the option takes.
const std::string kKmerSizesTakes =
    "whole numbers from 1 up separated by ',', after a '+' to add them to the default sizes";

using namespace olvex::test;

namespace {

const std::string kTumor = "somatic/tumor.bam", kNormal = "somatic/normal.bam", kThird = "sim/sim.bam";

struct Rig : TumorNormalAlgoRig<Somassem2> {
    explicit Rig(const std::vector<std::string>& bams = {kTumor, kNormal}) : TumorNormalAlgoRig("Somassem2", bams) {}
};

// The definition and plain lines of a VCF header as bcftools prints them,
// without its own lines and the command line (which holds paths and a date).
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
        const size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab - from));
        if (tab == std::string::npos) return fields;
        from = tab + 1;
    }
}

std::string headerLines(const std::string& vcf) {
    std::string kept;
    for (const std::string& line : splitLines(runOk({"bcftools", "view", "--no-version", "-h", vcf})))
        if (line.rfind("##ZelkorinCommandLine", 0) != 0 && line.rfind("##contig", 0) != 0 &&
            line.rfind("##reference", 0) != 0)
            kept += line + "\n";
    return kept;
}

// ---------------------------------------------------------------- command line

// Every construction failure with its exact text, in this process over
// contexts as the executable makes them (reference and reads, one of them,
// none: non-traversal mode); the rows marked also run through the
// executable, which prints the text and exits with status 1, leaving no
// output.
TEST(Somassem2CommandLine, EveryConstructionFailureHasItsText) {
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string out = dir.file("out.vcf");
    const std::string foreign = writeIndexedVcf(dir, "foreign",
                                                "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                "chr1\t10\t.\tA\tC\t50\tPASS\t.\n");
    enum Inputs { BOTH, REF, READS, NONE, THREE };
    struct Case {
        std::string what;
        Inputs inputs;
        std::vector<std::string> segment;  // after the algo name; the output is appended unless `noOut`
        std::string text;                  // the exception's text; empty: construction succeeds
        bool viaExecutable = false;
        std::string printed = "";  // begins standard error
        bool noOut = false;
    };
    const std::vector<std::string> pair = {"--tumor_sample", "T", "--normal_sample", "N"};
    auto with = [&](std::vector<std::string> words) {
        words.insert(words.begin(), pair.begin(), pair.end());
        return words;
    };
    const std::vector<Case> cases = {
        {"the pair", BOTH, with({}), ""},
        {"the normal left unnamed",
         BOTH,
         {"--tumor_sample", "T"},
         "Somassem2: the input bam file has SM tags that are not being used"},
        {"unknown option", BOTH, with({"--bogus"}), "Somassem2: unknown option "},
        {"original names are refused", BOTH, with({"--output_original_names"}), "Somassem2: unknown option", true,
         "output_original_names: "},
        {"min_base_qual -1", BOTH, with({"--min_base_qual", "-1"}),
         "Somassem2: invalid min_base_qual -1\nSomassem2: --min_base_qual takes a whole number from 0 to 255", true},
        {"min_base_qual 256", BOTH, with({"--min_base_qual", "256"}),
         "Somassem2: invalid min_base_qual 256\nSomassem2: --min_base_qual takes a whole number from 0 to 255"},
        {"min_base_qual 255", BOTH, with({"--min_base_qual", "255"}), ""},
        {"fg_min_base_qual 256", BOTH, with({"--fg_min_base_qual", "256"}),
         "Somassem2: invalid fg_min_base_qual 256\nSomassem2: --fg_min_base_qual takes a whole number from 0 to 255"},
        {"fg_min_base_qual -1", BOTH, with({"--fg_min_base_qual", "-1"}),
         "Somassem2: invalid fg_min_base_qual -1\nSomassem2: --fg_min_base_qual takes a whole number from 0 to 255"},
        {"PCR model in any case", BOTH, with({"--pcr_indel_model", "hostile"}), ""},
        {"PCR model fast", BOTH, with({"--pcr_indel_model", "fast"}),
         "Somassem2: invalid PCR indel model fast\nSomassem2: --pcr_indel_model takes one of none, hostile, aggressive "
         "or conservative"},
        {"k-mer list", BOTH, with({"--kmer_sizes", "2x"}),
         "Somassem2: kmer size list 2x\nSomassem2: --kmer_sizes takes " + kKmerSizesTakes},
        {"appended k-mer list, quoted whole", BOTH, with({"--kmer_sizes", "+31,x"}),
         "Somassem2: kmer size list +31,x\nSomassem2: --kmer_sizes takes " + kKmerSizesTakes},
        {"empty k-mer list", BOTH, with({"--kmer_sizes", ""}),
         "Somassem2: kmer size list \nSomassem2: --kmer_sizes takes " + kKmerSizesTakes},
        {"empty appended list", BOTH, with({"--kmer_sizes", "+"}),
         "Somassem2: kmer size list +\nSomassem2: --kmer_sizes takes " + kKmerSizesTakes},
        {"k-mer of size 0", BOTH, with({"--kmer_sizes", "10,0"}),
         "Somassem2: kmer size list 10,0\nSomassem2: --kmer_sizes takes " + kKmerSizesTakes},
        {"k-mer in hexadecimal", BOTH, with({"--kmer_sizes", "0x1f"}),
         "Somassem2: kmer size list 0x1f\nSomassem2: --kmer_sizes takes " + kKmerSizesTakes},
        {"resample_read_len 0", BOTH, with({"--resample_read_len", "0"}),
         "Somassem2: invalid resample_read_len 0\nSomassem2: --resample_read_len takes a whole number from 1 up"},
        {"a number with trailing text", BOTH, with({"--phmm_chunk_size", "12x"}),
         "Error: Somassem2: Invalid phmm_chunk_size value 12x\nSomassem2: --phmm_chunk_size takes a whole number from "
         "0 up\n"},
        {"a decimal that is none", BOTH, with({"--min_tumor_lod", "high"}),
         "Error: Somassem2: Invalid min_tumor_lod value high\nSomassem2: --min_tumor_lod takes a number from 0 up\n"},
        {"a default frequency NaN", BOTH, with({"--default_af", "nan"}),
         "Error: Somassem2: default_af val nan is out of range [0.000000, 1.000000]\n", true},
        {"a default frequency of 2", BOTH, with({"--default_af", "2"}),
         "Error: Somassem2: default_af val 2 is out of range [0.000000, 1.000000]\n"},
        {"a germline frequency below 0", BOTH, with({"--max_germline_af", "-0.1"}),
         "Error: Somassem2: max_germline_af val -0.1 is out of range [0.000000, 1.000000]\n"},
        {"a LOD NaN", BOTH, with({"--min_tumor_lod", "nan"}),
         "Error: Somassem2: min_tumor_lod val nan is not a double >= 0.000000\n"},
        {"a contamination above 1", BOTH, with({"--tumor_contamination_frac", "2"}),
         "Error: Somassem2: tumor_contamination_frac val 2 is out of range [0.000000, 1.000000]\n"},
        {"a negative count", BOTH, with({"--max_normal_alt_cnt", "-1"}),
         "Error: Somassem2: max_normal_alt_cnt val -1 is not an integer >= 0\n"},
        {"a mapping quality past 255", BOTH, with({"--min_map_qual", "256"}),
         "Error: Somassem2: min_map_qual val 256 is out of range [0, 255]\n"},
        {"a feature-graph ratio above 1", BOTH, with({"--fg_min_snp_ratio", "1.01"}),
         "Error: Somassem2: fg_min_snp_ratio val 1.01 is out of range [0.000000, 1.000000]\n"},
        {"no tumor sample",
         BOTH,
         {"--normal_sample", "N"},
         "Somassem2: --tumor_sample is required: give the SM name of the tumor's read groups",
         true},
        {"tumor and normal named alike",
         BOTH,
         {"--tumor_sample", "T", "--normal_sample", "T"},
         "Somassem2: --tumor_sample and --normal_sample both name sample \"T\": the tumor and the normal must be "
         "different samples",
         true},
        {"tumor sample absent",
         BOTH,
         {"--tumor_sample", "X", "--normal_sample", "N"},
         "Somassem2: tumor sample SM tag \"X\" is not present in the bam file"},
        {"normal sample absent",
         BOTH,
         {"--tumor_sample", "T", "--normal_sample", "Y"},
         "Somassem2: normal sample SM tag \"Y\" is not present in the bam file"},
        {"a third sample", THREE, with({}), "Somassem2: the input bam file has SM tags that are not being used"},
        {"every sample the tumor", BOTH, {"--detect_pon"}, "Somassem2: multiple tumor sample id"},
        {"germline contigs", BOTH, with({"--germline_vcf", foreign}),
         "Somassem2: Contigs in vcf " + foreign + " are not compatible with reference", true},
        {"missing output", BOTH, with({}), "Somassem2: missing output file", false, "", true},
        {"extra argument", BOTH, with({"more.vcf"}), "Somassem2: extra argument after output"},
        {"missing reference", READS, with({}), "Error: Somassem2: Missing reference"},
        {"missing reads", REF, with({}), "Error: Somassem2: Missing bam input"},
        {"missing both", NONE, with({}), "Error: Somassem2: Missing reference and bam input"},
        {"merge with inputs",
         BOTH,
         {"--merge", foreign},
         "Somassem2: --merge must not have input reference or bam files"},
        {"merge without partials", NONE, {"--merge"}, "Somassem2: no partial files for merge", true},
    };
    Rig rig;
    Rig three({kTumor, kNormal, kThird});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlgoContext ctx = c.inputs == THREE ? three.ctx : rig.ctx;
        ctx.reference = c.inputs == READS || c.inputs == NONE ? nullptr : ctx.reference;
        ctx.cache = c.inputs == REF || c.inputs == NONE ? nullptr : ctx.cache;
        ctx.mode = c.inputs == NONE ? NON_TRAVERSAL_MODE : TRAVERSAL_MODE;
        std::vector<std::string> words = {"Somassem2"};
        words.insert(words.end(), c.segment.begin(), c.segment.end());
        if (!c.noOut) words.push_back(out);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        const std::string text = failureOf([&] {
            std::unique_ptr<Algo>(algoRegistry().at("Somassem2")->create(&ctx, int(words.size()), argv.data()));
        });
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, c.text.empty() ? "(no failure)" : c.text);
        EXPECT_EQ(printed.compare(0, c.printed.size(), c.printed), 0) << printed;
        if (!c.viaExecutable) continue;
        std::vector<std::string> line;
        if (c.inputs != READS && c.inputs != NONE) line.insert(line.end(), {"-r", dataPath("sim/ref.fa")});
        if (c.inputs != REF && c.inputs != NONE)
            line.insert(line.end(), {"-i", dataPath(kTumor), "-i", dataPath(kNormal)});
        line.push_back("--algo");
        line.insert(line.end(), words.begin(), words.end());
        CommandResult r = run(withOlvex(line));
        EXPECT_EQ(r.status, 1) << r.err;
        const size_t shown = r.err.find(c.text + "\n");
        EXPECT_NE(shown, std::string::npos) << r.err;
        if (!c.printed.empty()) {
            EXPECT_LT(r.err.find("\n" + c.printed), shown) << r.err;
        }
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "an output was left";
    }
}

// What construction makes of the options: both copies a option sets, the
// last of a repeated option, the integer switches, the derived trimming flag
// and the defaults the engines read.
TEST(Somassem2CommandLine, OptionValues) {
    Rig rig;
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::function<void(const Somassem2&)> check;
    };
    const std::vector<Case> cases = {
        {"defaults",
         {},
         [](const Somassem2& a) {
             const Somassem2::Param& p = a.param;
             EXPECT_EQ(p.kmer_sizes, (std::vector<int>{10, 25}));
             EXPECT_EQ(p.min_tumor_lod, 3.0f);
             EXPECT_EQ(p.min_init_tumor_lod, 2.0f);
             EXPECT_EQ(p.min_normal_lod, double(2.2f));
             EXPECT_EQ(p.min_tumor_allele_frac, 1e-5f);
             EXPECT_EQ(p.pcr_indel_model, 3);
             EXPECT_EQ(p.read_flag_mask, 0x40704);
             EXPECT_TRUE(p.phasing);
             EXPECT_TRUE(p.featureGraph.fg_extend_softclip);
             EXPECT_FALSE(a.protectIndelEdges);
             EXPECT_EQ(a.emitMode, EMIT_VARIANT);
             EXPECT_TRUE(a.infoAnnotations.empty());
             EXPECT_TRUE(a.hmm);
             EXPECT_EQ(a.tumorSampleId, sampleIndexOf(a, "T"));
             EXPECT_EQ(a.normalSampleId, sampleIndexOf(a, "N"));
         }},
        {"k-mers appended",
         {"--kmer_sizes", "+31"},
         [](auto& a) {
             EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{10, 25, 31}));
         }},
        {"k-mers replaced, a leading zero decimal",
         {"--kmer_sizes", "031"},
         [](auto& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{31})); }},
        {"the last of repeated k-mer lists alone",
         {"--kmer_sizes", "+31", "--kmer_sizes", "+40"},
         [](auto& a) {
             EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{10, 25, 40}));
         }},
        {"the last panel of normals",
         {"--pon", "a.vcf", "--pon", "b.vcf"},
         [](auto& a) { EXPECT_EQ(a.ponPath, "b.vcf"); }},
        {"both base-quality copies",
         {"--min_base_qual", "17"},
         [](auto& a) {
             EXPECT_EQ(a.param.min_base_qual, 17);
             EXPECT_EQ(a.param.min_base_qual_clip, 17);
         }},
        {"both mapping-quality copies",
         {"--min_map_qual", "33"},
         [](auto& a) {
             EXPECT_EQ(a.param.min_map_qual, 33);
             EXPECT_EQ(a.param.featureGraph.minMappingQuality, 33u);
         }},
        {"integer switches",
         {"--phasing", "0", "--clip_by_minbq", "3", "--fg_extend_softclip", "2", "--assemble_mode", "12"},
         [](auto& a) {
             EXPECT_FALSE(a.param.phasing);
             EXPECT_TRUE(a.param.clip_by_minbq);
             EXPECT_FALSE(a.param.featureGraph.fg_extend_softclip);
             EXPECT_TRUE(a.protectIndelEdges);
         }},
        {"thresholds",
         {"--min_tumor_lod", "6.3", "--min_normal_lod", "2.2", "--tumor_contamination_frac", "0.1",
          "--contamination_downsample_mode", "0", "--pcr_indel_model", "AGGRESSIVE"},
         [](auto& a) {
             EXPECT_EQ(a.param.min_tumor_lod, 6.3f);
             EXPECT_EQ(a.param.min_normal_lod, 2.2);
             EXPECT_EQ(a.param.tumor_contamination_frac, 0.1);
             EXPECT_EQ(a.param.contamination_downsample_mode, 0);
             EXPECT_EQ(a.param.pcr_indel_model, 2);
         }},
        {"the flag mask keeps its fixed bits",
         {"--read_flag_mask", "pass=DUP+UNMAP"},
         [](auto& a) { EXPECT_EQ(a.param.read_flag_mask, 0x40304); }},
        {"the realigned reads' writer",
         {"--bam_output", "hap.bam"},
         [](auto& a) {
             // Made at open, once the run's record (a partial BAM's) is known.
             EXPECT_EQ(a.hapBamPath, "hap.bam");
             EXPECT_FALSE(a.hapBamWriter);
             EXPECT_EQ(a.outputPaths.back(), "hap.bam");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words = {"--tumor_sample", "T", "--normal_sample", "N"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::unique_ptr<Somassem2> a;
        ASSERT_EQ(failureOf([&] { a = rig.build(words); }), "(no failure)");
        c.check(*a);
    }
}

// Panel-of-normals mode takes the one input sample as the tumor, under its
// own name.
TEST(Somassem2CommandLine, EverySampleTheTumorUnderItsName) {
    Rig rig({kNormal});
    std::unique_ptr<Somassem2> a = rig.build({"--detect_pon", "--tumor_sample", "X"});
    EXPECT_EQ(a->tumorSample, "N");
    EXPECT_EQ(a->tumorSampleId, sampleIndexOf(*a, "N"));
    EXPECT_EQ(a->normalSampleId, -1);
}

TEST(Somassem2CommandLine, DebugRegionsFromTheEnvironment) {
    Rig rig;
    setenv("dbgloc", "chr1:101-200,junk:x-y#64", 1);
    rig.build({"--tumor_sample", "T", "--normal_sample", "N"});
    unsetenv("dbgloc");
    EXPECT_EQ(Somassem2::debugLocations().levelFor({"chr1", 150, 160}), 64);
    EXPECT_EQ(Somassem2::debugLocations().levelFor({"chr1", 300, 310}), 0);
    Somassem2::debugLocations() = DebugLocations();
}

// ---------------------------------------------------------------- engine

// A site handed to the annotators the run selected: the columns (normal
// first) get their own counts, the strand artifact only the tumor's, and
// the general annotators of the same context leave hand-made reads alone.
TEST(Somassem2Engine, AnnotateSiteServesBothColumns) {
    Rig rig;
    std::unique_ptr<Somassem2> a = rig.build({"--tumor_sample", "T", "--normal_sample", "N"});
    a->open();
    std::unique_ptr<Algo::Engine> made(a->newEngine(&rig.ctx, 0));
    auto& engine = dynamic_cast<Somassem2::Engine&>(*made);
    ASSERT_EQ(*engine.sampleNames, (std::vector<std::string>{"N", "T"}));

    ReadGroup groups[2];
    groups[0].sampleIndex = a->tumorSampleId;
    groups[1].sampleIndex = a->normalSampleId;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    auto add = [&](int group, int flag, bool alt) {
        Read& r = reads.emplace_back();
        r.readGroup = &groups[group];
        r.mapq = 60;
        r.flag = uint16_t(flag);
        ReadClip c;
        c.read = &r;
        clips.push_back(c);
        rows.insert(rows.end(), {alt ? -3.0 : -0.1, alt ? -0.1 : -3.0});
    };
    for (int i = 0; i < 3; ++i) add(0, 0x41, true);
    for (int i = 0; i < 2; ++i) add(0, 0x51, false);
    for (int i = 0; i < 2; ++i) add(1, 0x81, false);
    const std::string refText = "A", altText = "T";
    const Allele ref{refText.c_str(), 1, 0};
    const std::vector<Allele> alts = {{altText.c_str(), 1, 0}};
    VCFRecord rec;
    engine.annotateSite(1000, ref, clips, alts, rows.data(), rec);

    EXPECT_EQ(rec.info.at("DP"), VCFRecord::Values{"7"});
    const auto& tumor = rec.format.at("T");
    const auto& normal = rec.format.at("N");
    EXPECT_EQ(tumor.at("AD"), (VCFRecord::Values{"2", "3"}));
    EXPECT_EQ(normal.at("AD"), (VCFRecord::Values{"2", "0"}));
    EXPECT_EQ(tumor.at("F1R2"), (VCFRecord::Values{"0", "3"}));
    EXPECT_EQ(tumor.at("F2R1"), (VCFRecord::Values{"2", "0"}));
    EXPECT_EQ(normal.at("F2R1"), (VCFRecord::Values{"2", "0"}));  // forward second reads
    EXPECT_EQ(tumor.at("SA_POST_PROB").size(), 3u);
    EXPECT_EQ(tumor.at("SA_MAP_AF").back(), "0.600");
    EXPECT_EQ(normal.count("SA_POST_PROB"), 0u);
    a->close();
}

// ---------------------------------------------------------------- outputs

// The header of a run as bcftools reads it: the caller's definitions and
// the annotators' (INFO and FORMAT each sorted by ID), PGT and PID only with
// phasing, the sample lines, and the normal column first only when its
// name sorts before the tumor's. No record: the engine writes none yet.
TEST(Somassem2Outputs, HeaderAsBcftoolsReadsIt) {
    ASSERT_TRUE(requireProgram("bcftools"));
    const std::string format =
        "##FORMAT=<ID=AD,Number=.,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the order "
        "listed\">\n"
        "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fractions of alternate alleles in the tumor\">\n"
        "##FORMAT=<ID=F1R2,Number=R,Type=Integer,Description=\"Count of reads in F1R2 pair orientation supporting "
        "each allele\">\n"
        "##FORMAT=<ID=F2R1,Number=R,Type=Integer,Description=\"Count of reads in F2R1 pair orientation supporting "
        "each allele\">\n"
        "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=MBQ,Number=A,Type=Integer,Description=\"median base quality\">\n"
        "##FORMAT=<ID=MFRL,Number=R,Type=Integer,Description=\"median fragment length\">\n"
        "##FORMAT=<ID=MMQ,Number=A,Type=Integer,Description=\"median mapping quality\">\n"
        "##FORMAT=<ID=MPOS,Number=A,Type=Integer,Description=\"median distance from end of read\">\n";
    const std::string phasing =
        "##FORMAT=<ID=PGT,Number=1,Type=String,Description=\"Physical phasing haplotype information, describing how "
        "the alternate alleles are phased in relation to one another\">\n"
        "##FORMAT=<ID=PID,Number=1,Type=String,Description=\"Physical phasing ID information, where each unique ID "
        "within a given sample (but not across samples) connects records within a phasing group\">\n";
    const std::string rest =
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"The phred-scaled genotype likelihoods rounded to the "
        "closest integer\">\n"
        "##FORMAT=<ID=SA_MAP_AF,Number=3,Type=Float,Description=\"MAP estimates of allele fraction given z\">\n"
        "##FORMAT=<ID=SA_POST_PROB,Number=3,Type=Float,Description=\"posterior probabilities of the presence of "
        "strand artifact\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth (reads with MQ=255 or with bad "
        "mates are filtered)\">\n"
        "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"Number of events in this haplotype\">\n"
        "##INFO=<ID=IN_PON,Number=0,Type=Flag,Description=\"site found in panel of normals\">\n"
        "##INFO=<ID=NLOD,Number=A,Type=Float,Description=\"Normal LOD score\">\n"
        "##INFO=<ID=N_ART_LOD,Number=A,Type=Float,Description=\"log odds of artifact in normal with same allele "
        "fraction as tumor\">\n"
        "##INFO=<ID=POP_AF,Number=A,Type=Float,Description=\"population allele frequencies of alt alleles\">\n"
        "##INFO=<ID=P_GERMLINE,Number=A,Type=Float,Description=\"Posterior probability for alt allele to be germline "
        "variants\">\n"
        "##INFO=<ID=RPA,Number=.,Type=Integer,Description=\"Number of times tandem repeat unit is repeated, for each "
        "allele (including reference)\">\n"
        "##INFO=<ID=RU,Number=1,Type=String,Description=\"Tandem repeat unit (bases)\">\n"
        "##INFO=<ID=STR,Number=0,Type=Flag,Description=\"Variant is a short tandem repeat\">\n"
        "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"Tumor LOD score\">\n";
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    struct Case {
        const char* what;
        std::vector<std::string> inputs;
        std::vector<std::string> words;
        std::string tail;  // sample lines and the column line
        bool phased = true;
    } cases[] = {
        {"normal sorting first",
         {kTumor, kNormal},
         {"--tumor_sample", "T", "--normal_sample", "N"},
         "##tumor_sample=T\n##normal_sample=N\n" + columns + "\tN\tT\n"},
        {"normal sorting after the tumor",
         {kThird, kTumor},
         {"--tumor_sample", "T", "--normal_sample", "sampleA"},
         "##tumor_sample=T\n##normal_sample=sampleA\n" + columns + "\tT\tsampleA\n"},
        {"tumor only, unphased",
         {kTumor},
         {"--tumor_sample", "T", "--phasing", "0"},
         "##tumor_sample=T\n" + columns + "\tT\n",
         false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> line = {"-r", dataPath("sim/ref.fa")};
        for (const std::string& b : c.inputs) line.insert(line.end(), {"-i", dataPath(b)});
        const std::string vcf = dir.file("calls.vcf.gz");
        line.insert(line.end(), {"--interval", "chr1:1-3000", "--algo", "Somassem2"});
        line.insert(line.end(), c.words.begin(), c.words.end());
        line.push_back(vcf);
        CommandResult r = run(withOlvex(line));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(headerLines(vcf), "##fileformat=VCFv4.2\n##FILTER=<ID=PASS,Description=\"All filters passed\">\n" +
                                        format + (c.phased ? phasing : "") + rest + c.tail);
        // The records: bcftools reads them and finds every REF on the
        // reference; FILTER stays empty; NLOD and N_ART_LOD only with a
        // normal.
        runOk({"bcftools", "norm", "--no-version", "-c", "e", "-f", dataPath("sim/ref.fa"), "-o", "/dev/null", vcf});
        const std::string records = runOk({"bcftools", "view", "--no-version", "-H", vcf});
        for (const std::string& rec : splitLines(records)) {
            const std::vector<std::string> f = splitTabs(rec);
            ASSERT_GE(f.size(), 8u);
            EXPECT_EQ(f[6], ".") << rec;
            EXPECT_EQ(f[7].find("NLOD=") != std::string::npos, c.inputs.size() > 1) << rec;
        }
    }
}

// The planted somatic SNVs of the tumor/normal fixture (40 % in the tumor,
// absent from the normal next to 12 germline SNPs and four indels): with
// the normal every record is one of them and nearly all are found; tumor
// only, they are found too.
TEST(Somassem2Outputs, CallsThePlantedSomaticSnvs) {
    ASSERT_TRUE(requireProgram("bcftools"));
    std::set<std::string> truth;
    for (const std::string& line : splitLines(readFile(dataPath("somatic/somatic.vcf")))) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = splitTabs(line);
        truth.insert(f[0] + ":" + f[1] + ":" + f[3] + ">" + f[4]);
    }
    ASSERT_EQ(truth.size(), 12u);
    TempDir dir;
    for (const bool withNormal : {true, false}) {
        SCOPED_TRACE(withNormal ? "tumor and normal" : "tumor only");
        const std::string vcf = dir.file(withNormal ? "pair.vcf.gz" : "tumor.vcf.gz");
        std::vector<std::string> line = {"-r", dataPath("sim/ref.fa"), "-i", dataPath(kTumor)};
        if (withNormal) line.insert(line.end(), {"-i", dataPath(kNormal)});
        line.insert(line.end(), {"-t", "3", "--algo", "Somassem2", "--tumor_sample", "T"});
        if (withNormal) line.insert(line.end(), {"--normal_sample", "N"});
        line.push_back(vcf);
        CommandResult r = run(withOlvex(line));
        ASSERT_EQ(r.status, 0) << r.err;
        int found = 0, other = 0;
        for (const std::string& rec : splitLines(runOk({"bcftools", "query", "-f", "%CHROM:%POS:%REF>%ALT\\n", vcf})))
            truth.count(rec) ? ++found : ++other;
        EXPECT_GE(found, 11);
        if (withNormal) {
            EXPECT_EQ(other, 0);
        }
    }
}

// Indels in tandem repeats, in the tumor only: an insertion of a T into the
// TTT after chr1:1001 and a deletion of one CA of the CACACA after
// chr1:1501. Both callers, in one run on the same reads, describe them by
// the reference's repeat around them: RU T with RPA 3,4 and RU CA with RPA
// 3,2, each with STR.
TEST(Somassem2Outputs, RepeatUnitsOfIndelsAsSomassemWritesThem) {
    for (const char* tool : {"samtools", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    std::string contig = randomBases(2600, 91);
    contig.replace(1000, 5, "ATTTG");
    contig.replace(1500, 8, "GCACACAT");
    writeFile(dir.file("ref.fa"), ">chr1\n" + contig + "\n");
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    // 100-base reads starting every 3 bases from 80 before the site on:
    // every other tumor read carries the indel (the insertion left-aligned
    // after the A, the deletion after the G).
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:2600\n@RG\tID:t\tSM:T\n@RG\tID:n\tSM:N\n";
    const std::string qual(100, 'I');
    int n = 0;
    for (const int site : {1000, 1500}) {
        for (int k = 0; k < 20; ++k) {
            const int start = site - 80 + 3 * k;
            const std::string name = "r" + std::to_string(n++);
            const int flag = k % 2 ? 16 : 0;
            sam += tumorNormalSam(name + "n", flag, start + 1, 60, "100M", 0, 0, contig.substr(size_t(start), 100),
                                  qual, "n");
            sam +=
                tumorNormalSam(name + "t", flag, start + 1, 60, "100M", 0, 0, contig.substr(size_t(start), 100), qual);
            const int left = site + 1 - start;  // aligned bases up to the padding base
            std::string seq, cigar;
            if (site == 1000) {
                seq = contig.substr(size_t(start), size_t(left)) + "T" +
                      contig.substr(size_t(site + 1), size_t(99 - left));
                cigar = std::to_string(left) + "M1I" + std::to_string(99 - left) + "M";
            } else {
                seq = contig.substr(size_t(start), size_t(left)) + contig.substr(size_t(site + 3), size_t(100 - left));
                cigar = std::to_string(left) + "M2D" + std::to_string(100 - left) + "M";
            }
            sam += tumorNormalSam(name + "a", flag, start + 1, 60, cigar, 0, 0, seq, qual);
        }
    }
    writeFile(dir.file("in.sam"), sam);
    runOk({"samtools", "sort", "-o", dir.file("in.bam"), dir.file("in.sam")});
    runOk({"samtools", "index", dir.file("in.bam")});
    const std::string two = dir.file("two.vcf.gz"), one = dir.file("one.vcf.gz");
    CommandResult r = run(withOlvex({"-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Somassem2",
                                     "--tumor_sample", "T", "--normal_sample", "N", two, "--algo", "Somassem",
                                     "--tumor_sample", "T", "--normal_sample", "N", one}));
    ASSERT_EQ(r.status, 0) << r.err;
    const char kRepeat[] = "%POS %REF %ALT RU=%RU RPA=%RPA STR=%STR\n";
    const std::string truth = "1001 A AT RU=T RPA=3,4 STR=1\n1501 GCA G RU=CA RPA=3,2 STR=1\n";
    EXPECT_EQ(runOk({"bcftools", "query", "-i", "TYPE=\"indel\"", "-f", kRepeat, one}), truth);
    EXPECT_EQ(runOk({"bcftools", "query", "-i", "TYPE=\"indel\"", "-f", kRepeat, two}), truth);
}

// A germline resource whose AF cannot be read, or lies outside [0, 1], ends
// the run, whichever reader meets it first: tumor only, the active-locus
// scan (the first AF value); with the normal, the population frequencies of
// a called site (one value of a list, past a good one and a "."). The
// failure comes from a worker, so the run ends with status 255 and leaves
// neither the VCF nor its index nor a part.
TEST(Somassem2Outputs, UnreadableGermlineAfEndsTheRun) {
    ASSERT_TRUE(requireProgram("tabix"));
    struct Case {
        std::string what;
        bool withNormal;
        std::string info;  // of the germline record at a planted SNV, chr1:732 T>G
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"tumor only, trailing text", false, "AF=0.2x", "0.2x"},
        {"tumor only, a word", false, "DB;AF=high,0.1", "high"},
        {"pair, third of a list", true, "AF=0.01,.,1e400", "1e400"},
        {"tumor only, a frequency above 1", false, "AF=1.5", "1.5"},
        {"pair, a negative frequency", true, "AF=0.01,-0.2,.", "-0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string germline =
            writeIndexedVcf(dir, "germline",
                            "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=220000>\n"
                            "##contig=<ID=chr2,length=150000>\n##contig=<ID=chr3,length=60000>\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                            "chr1\t732\t.\tT\tA,C,G\t.\t.\t" +
                                c.info + "\n");
        const std::string vcf = dir.file("calls.vcf.gz");
        std::vector<std::string> line = {"-r", dataPath("sim/ref.fa"), "-i", dataPath(kTumor)};
        if (c.withNormal) line.insert(line.end(), {"-i", dataPath(kNormal)});
        line.insert(line.end(), {"-t", "3", "--algo", "Somassem2", "--tumor_sample", "T"});
        if (c.withNormal) line.insert(line.end(), {"--normal_sample", "N"});
        line.insert(line.end(), {"--germline_vcf", germline, vcf});
        CommandResult r = run(withOlvex(line));
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("Error: Corrupt vcf file " + germline + ": record at chr1:732 has INFO AF \"" + c.shown +
                             "\", which is not a finite decimal number from 0 to 1\n"),
                  std::string::npos)
            << r.err;
        std::set<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"germline.vcf.gz", "germline.vcf.gz.tbi"}))
            << "the VCF, its index or a part was left";
    }
}

// The panel of normals and the germline resource are held to the reference
// when the run opens: a record past its contig's end ends it before any
// output is made; records on a contig the reference lacks are counted in a
// warning and the run goes on.
TEST(Somassem2Outputs, KnownSitesHeldToTheReference) {
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    const std::string contigs = "##contig=<ID=chr1,length=220000>\n";
    expectRunCases({
        {"panel of normals past its contig's end",
         somaticPairWithVcf("Somassem2", "--pon", sitesVcf(contigs, {"chr1\t220001\t.\tA\tG\t.\t.\t."})), 255,
         "Corrupt vcf file {dir}/known.vcf.gz: record at chr1:220001 lies past the end of contig chr1 of length "
         "220000 in the reference"},
        {"germline resource on a contig the reference lacks: counted",
         somaticPairWithVcf(
             "Somassem2", "--germline_vcf",
             sitesVcf(contigs, {"chr1\t200\t.\tA\tG\t.\t.\tAF=0.1", "chr4\t200\t.\tA\tG\t.\t.\tAF=0.1"})),
         0,
         "Warning: vcf file {dir}/known.vcf.gz has records on 1 contigs the reference lacks (chr4); they are not "
         "read\n"},
    });
}

// The evidence-round summary appears only under its debug bit, and its
// counts hold together: every scored site has at least the four posterior
// iterations of one alternate (tumor and normal, with and without it), the
// maximum is at least the mean, and the same run at 1 and 3 threads counts
// the same.
TEST(Somassem2Outputs, EvidenceRoundsUnderTheirDebugBit) {
    TempDir dir;
    auto summary = [&](const std::string& dbgloc, const std::string& threads) {
        std::vector<std::string> line = {"env",
                                         "dbgloc=" + dbgloc,
                                         olvexBin(),
                                         "-t",
                                         threads,
                                         "-r",
                                         dataPath("sim/ref.fa"),
                                         "-i",
                                         dataPath(kTumor),
                                         "-i",
                                         dataPath(kNormal),
                                         "--algo",
                                         "Somassem2",
                                         "--tumor_sample",
                                         "T",
                                         "--normal_sample",
                                         "N",
                                         dir.file("calls.vcf.gz")};
        CommandResult r = run(line);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string key = "Somassem2 evidence rounds per site: ";
        const size_t at = r.err.find(key);
        return at == std::string::npos ? std::string() : r.err.substr(at, r.err.find('\n', at) - at);
    };
    EXPECT_EQ(summary("*#1", "3"), "");
    const std::string one = summary("*#512", "1");
    unsigned long long sites = 0, maximum = 0;
    double mean = 0;
    ASSERT_EQ(sscanf(one.c_str(), "Somassem2 evidence rounds per site: %llu sites, mean %lf, max %llu", &sites, &mean,
                     &maximum),
              3)
        << one;
    EXPECT_GE(sites, 12u);
    EXPECT_GE(mean, 4.0);
    EXPECT_GE(double(maximum), mean);
    EXPECT_EQ(summary("*#512", "3"), one);
}

// The realigned-read BAM carries the caller's @PG line with the segment's
// command line; samtools reads it whole.
TEST(Somassem2Outputs, RealignedReadBamHasTheProgramLine) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string vcf = dir.file("calls.vcf.gz"), bam = dir.file("hap.bam");
    CommandResult r = run(
        withOlvex({"-r", dataPath("sim/ref.fa"), "-i", dataPath(kTumor), "-i", dataPath(kNormal), "-t", "3", "--algo",
                   "Somassem2", "--tumor_sample", "T", "--normal_sample", "N", "--bam_output", bam, vcf}));
    ASSERT_EQ(r.status, 0) << r.err;
    runOk({"samtools", "quickcheck", bam});
    const std::string hdr = runOk({"samtools", "view", "--no-PG", "-H", bam});
    EXPECT_NE(hdr.find("@PG\tID:zelkorin-Somassem2\tCL:"), std::string::npos) << hdr;
    EXPECT_NE(hdr.find("--algo Somassem2 --tumor_sample T --normal_sample N --bam_output " + bam + " " + vcf),
              std::string::npos)
        << hdr;
    EXPECT_NE(runOk({"samtools", "view", "-c", bam}), "0\n");
}

// Partial outputs joined as bcftools concat joins them, with an index that
// answers as tabix's.
TEST(Somassem2Outputs, MergeJoinsPartialsLikeBcftoolsConcat) { expectMergeLikeBcftoolsConcat("Somassem2"); }

}  // namespace

}  // namespace Somassem2_test
