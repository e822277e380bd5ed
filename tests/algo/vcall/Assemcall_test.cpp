// The local-assembly callers Assemcall and Germscan as algo objects: the
// help texts, every construction failure through the executable with its
// text and status, the option values that construction derives (phasing
// and its FORMAT fields, gvcf annotations and confidences, the default
// max_alt_alleles, k-mer lists, phmm_param, the chimeric-read mask, the
// feature-graph flag), the debug regions of `dbgloc`, the reference-match
// table against a python3 evaluation of its formula, --merge against
// bcftools concat and tabix, the metrics report, and the realigned-read
// BAM's @PG line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "AssemblyTestSupport.h"
#include "algo/AlgoBuilder.h"
#include "algo/vcall/Assemcall.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"

namespace Assemcall_test {

// What a refused --kmer_sizes says the option takes.
const std::string kKmerSizesTakes =
    "whole numbers from 1 up separated by ',', after a '+' to add them to the default sizes";

using namespace olvex::test;

namespace {

std::string zeroReport() {
    auto bins = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "0\t";
        return s;
    };
    return "hist_org_hcnt : \n" + bins(129) + "\ntot_cnt=0\nhist_unmatched_read_ratio : \n" + bins(101) +
           "\ntot_cnt=0\nhist_hcnt : \n" + bins(129) + "\ntot_cnt=0\nhist_poor_read_ratio : \n" + bins(101) +
           "\ntot_cnt=0\n";
}

// The simulated fixture with the command line the run would have.
struct Rig : CallerRig {
    Rig() : CallerRig("olvex -r ref.fa -i sim.bam") {}
};

// ---------------------------------------------------------------- command line

TEST(AssemcallCommandLine, HelpPrintsUsageAndOptions) {
    const std::string common =
        "      --call_conf       Call confidence level (default: 30)\n"
        "      --emit_conf       Emit confidence level (default: 30)\n"
        "      --emit_mode       Emit mode: variant, confident, all or gvcf\n"
        "                        (default: variant)\n";
    const std::string middle =
        "      --given           Call only the variants given in a vcf file\n"
        "      --gq_bands        GQ band thresholds (default: 1-60,60-99/10,99)\n"
        "      --min_base_qual   Minimum base quality to consider (default: 10)\n"
        "      --pcr_indel_model PCR indel error model: none, hostile, aggressive,\n"
        "                        or conservative (default: conservative)\n";
    auto head = [](const std::string& algo) {
        return "Usage for " + algo + ":\n  olvex -i input.bam -r reference.fasta [olvex_options] \\\n         --algo " +
               algo + " [algo_options] output.vcf[.gz]\n\nOptions for " + algo +
               ":\n      --annotation      Annotations to include, or exclude using '!' prefix\n"
               "  -d, --dbsnp           dbSNP file\n";
    };
    const std::string tail =
        "      --ploidy          Sample ploidy (default: 2)\n"
        "      --prune_factor    Pruning factor in the kmer graph (default: 2)\n";
    struct Case {
        std::string algo, help;
    } cases[] = {
        {"Assemcall", head("Assemcall") + common + middle +
                          "      --phasing         Disable/enable phasing: 0 or 1 (default: 1)\n"
                          "                        (applicable only to diploid in gvcf mode)\n" +
                          tail + "      --trim_soft_clip  Trim off soft-clipped bases\n"},
        {"Germscan", head("Germscan") +
                         "      --var_type        Variant types to call: comma separated list of\n"
                         "                        snp, indel or bnd (default: snp,indel)\n" +
                         common +
                         "      --filter_chimeric_reads\n"
                         "                        Filter out chimeric reads during genotyping\n" +
                         middle +
                         "      --phasing         Disable/enable phasing: 0 or 1 (default: 1)\n"
                         "                        (applicable only to diploid samples)\n" +
                         tail +
                         "      --trim_adaptor    Trim off adaptor bases\n"
                         "      --trim_soft_clip  Trim off soft-clipped bases\n"},
    };
    for (const Case& c : cases) {
        CommandResult r = run(withOlvex({"--help", "algo", c.algo}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.help);
    }
}

// Every construction failure with its exact text, built in this process
// over contexts as the executable makes them (reference and reads, one of
// them, none: non-traversal mode); the rows marked also run through the
// executable, which prints the text and exits with status 1, leaving no
// output.
TEST(AssemcallCommandLine, EveryConstructionFailureHasItsTextAndStatus) {
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string ref = dataPath("sim/ref.fa"), bam = dataPath("sim/sim.bam"), out = dir.file("out.vcf");
    // chr1 of another length than the reference's.
    const std::string foreign = writeIndexedVcf(dir, "foreign",
                                                "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                "chr1\t10\t.\tA\tC\t50\tPASS\t.\n");
    enum Inputs { BOTH, REF, READS, NONE };
    struct Case {
        std::string what;
        Inputs inputs;
        std::string algo;
        std::vector<std::string> segment;  // after the algo name; the output is appended unless `noOut`
        std::string text;                  // the exception's text; empty: construction succeeds
        bool viaExecutable = false;
        std::vector<std::string> printed = {};  // on standard error before the exception, in order
        bool noOut = false;
    };
    const std::string A = "Assemcall", G = "Germscan";
    const std::string phmmKeys =
        "insQualCap, delQualCap, constantGCP, mapQualCap, baseQualThresh, log10MismapRate, maxErrorRatePerBase, "
        "maxErrorsForRead, log10QualPerBase, pcrErrorRate and filterPoorlyModeledRead";
    const std::vector<Case> cases = {
        {"unknown option", BOTH, A, {"--bogus"}, "Assemcall: unknown option"},
        {"emit mode",
         BOTH,
         A,
         {"--emit_mode", "gvcf2"},
         "Assemcall: unknown emit mode gvcf2\nAssemcall: --emit_mode takes one of variant, confident, all or gvcf"},
        {"variant type",
         BOTH,
         G,
         {"--var_type", "snp,CNV"},
         "Germscan: unknown variant type CNV\n"
         "Germscan: --var_type takes one or more of snp, indel, bnd or all, separated by ','"},
        {"min_base_qual -1",
         BOTH,
         A,
         {"--min_base_qual", "-1"},
         "Assemcall: invalid min_base_qual -1\nAssemcall: --min_base_qual takes a whole number from 0 to 255"},
        {"min_base_qual 256",
         BOTH,
         G,
         {"--min_base_qual", "256"},
         "Germscan: invalid min_base_qual 256\nGermscan: --min_base_qual takes a whole number from 0 to 255"},
        {"min_base_qual 255", BOTH, A, {"--min_base_qual", "255"}, ""},
        {"min_map_qual 256",
         BOTH,
         A,
         {"--min_map_qual", "256"},
         "Assemcall: invalid min_map_qual 256\nAssemcall: --min_map_qual takes a whole number from 0 to 255"},
        {"min_base_qual_asm",
         BOTH,
         G,
         {"--min_base_qual_asm", "300"},
         "Germscan: invalid min_base_qual_asm 300\nGermscan: --min_base_qual_asm takes a whole number from 0 to 255"},
        {"min_base_qual_asm is Germscan's", BOTH, A, {"--min_base_qual_asm", "6"}, "Assemcall: unknown option"},
        {"fg_min_base_qual",
         BOTH,
         A,
         {"--fg_min_base_qual", "256"},
         "Assemcall: invalid fg_min_base_qual 256\nAssemcall: --fg_min_base_qual takes a whole number from 0 to 255"},
        {"max_alt_alleles",
         BOTH,
         A,
         {"--max_alt_alleles", "-1"},
         "Assemcall: invalid max_alt_alleles -1\nAssemcall: --max_alt_alleles takes a whole number from 0 up"},
        {"ploidy 0",
         BOTH,
         A,
         {"--ploidy", "0"},
         "Assemcall: invalid ploidy 0\nAssemcall: --ploidy takes a whole number from 1 to 999999"},
        // Past a million genotypes a site is too costly, and the tables no
        // longer fit in memory.
        {"ploidy past what a site may cost",
         BOTH,
         G,
         {"--ploidy", "2147483647"},
         "Germscan: invalid ploidy 2147483647\nGermscan: --ploidy takes a whole number from 1 to 999999"},
        {"GQ bands",
         BOTH,
         A,
         {"--gq_bands", "60-1"},
         "Assemcall: invalid GQ bands 60-1\nAssemcall: --gq_bands takes a value as its help says (GQ band thresholds "
         "(default: 1-60,60-99/10,99)), not \"60-1\""},
        {"GQ band with text after it",
         BOTH,
         A,
         {"--gq_bands", "7x"},
         "Assemcall: invalid GQ bands 7x\nAssemcall: --gq_bands takes a value as its help says (GQ band thresholds "
         "(default: 1-60,60-99/10,99)), not \"7x\"",
         true},
        {"GQ band range with text after it",
         BOTH,
         G,
         {"--gq_bands", "1-60x"},
         "Germscan: invalid GQ bands 1-60x\nGermscan: --gq_bands takes a value as its help says (GQ band thresholds "
         "(default: 1-60,60-99/10,99)), not \"1-60x\""},
        {"feature-graph ratio above 1",
         BOTH,
         A,
         {"--fg_min_indel_ratio", "1.5"},
         "Error: Assemcall: fg_min_indel_ratio val 1.5 is out of range [0.000000, 1.000000]\n"},
        {"feature-graph count below 0",
         BOTH,
         G,
         {"--fg_min_depth", "-1"},
         "Error: Germscan: fg_min_depth val -1 is not an integer >= 0\n"},
        {"GQ bands past 1000",
         BOTH,
         A,
         {"--gq_bands", "1-2147483647"},
         "Assemcall: too many GQ bands in 1-2147483647 (at most 1000)\nAssemcall: --gq_bands takes a value as its "
         "help says (GQ band thresholds (default: 1-60,60-99/10,99)), not \"1-2147483647\""},
        {"PCR model",
         BOTH,
         A,
         {"--pcr_indel_model", "mild"},
         "Assemcall: invalid PCR indel model mild\nAssemcall: --pcr_indel_model takes one of none, hostile, aggressive "
         "or conservative"},
        {"PCR model in any case", BOTH, A, {"--pcr_indel_model", "Hostile"}, ""},
        {"k-mer list",
         BOTH,
         A,
         {"--kmer_sizes", "10,abc"},
         "Assemcall: kmer size list 10,abc\nAssemcall: --kmer_sizes takes " + kKmerSizesTakes},
        {"appended k-mer list",
         BOTH,
         A,
         {"--kmer_sizes", "+31x"},
         "Assemcall: kmer size list 31x\nAssemcall: --kmer_sizes takes " + kKmerSizesTakes},
        {"empty k-mer list",
         BOTH,
         A,
         {"--kmer_sizes", ""},
         "Assemcall: kmer size list \nAssemcall: --kmer_sizes takes " + kKmerSizesTakes},
        {"k-mer of size 0",
         BOTH,
         A,
         {"--kmer_sizes", "0"},
         "Assemcall: kmer size list 0\nAssemcall: --kmer_sizes takes " + kKmerSizesTakes},
        // Sizes are decimal, as every number option reads them.
        {"k-mer in hexadecimal",
         BOTH,
         A,
         {"--kmer_sizes", "0x1f"},
         "Assemcall: kmer size list 0x1f\nAssemcall: --kmer_sizes takes " + kKmerSizesTakes},
        {"k-mer after a blank",
         BOTH,
         A,
         {"--kmer_sizes", "10, 31"},
         "Assemcall: kmer size list 10, 31\nAssemcall: --kmer_sizes takes " + kKmerSizesTakes},
        {"k-mer list ending in a comma",
         BOTH,
         A,
         {"--kmer_sizes", "10,"},
         "Assemcall: kmer size list 10,\nAssemcall: --kmer_sizes takes " + kKmerSizesTakes},
        {"k-mer longer than the assumed reads",
         BOTH,
         A,
         {"--kmer_sizes", "90"},
         "Assemcall: Error: MultiKmerParam: reads of length 80 cannot cover a k-mer of size 90"},
        {"phmm_param without value",
         BOTH,
         A,
         {"--phmm_param", "a"},
         "Assemcall: invalid phmm_param format a\nAssemcall: --phmm_param: Unknown key a: the keys are " + phmmKeys},
        {"phmm_param empty value",
         BOTH,
         A,
         {"--phmm_param", "insQualCap=2", "--phmm_param", "delQualCap="},
         "Assemcall: invalid phmm_param format insQualCap=2,delQualCap=\nAssemcall: --phmm_param: Invalid "
         "delQualCap value : a number from 0 to 255"},
        {"phmm_param misspelt",
         BOTH,
         A,
         {"--phmm_param", "insQualCapp=40"},
         "Assemcall: invalid phmm_param settings insQualCapp=40\nAssemcall: --phmm_param: Unknown key insQualCapp: "
         "the keys are " +
             phmmKeys,
         true},
        {"phmm_param joined",
         BOTH,
         A,
         {"--phmm_param", "insQualCap=40", "--phmm_param", "mapQualCap=300"},
         "Assemcall: invalid phmm_param settings insQualCap=40,mapQualCap=300\nAssemcall: --phmm_param: Invalid "
         "mapQualCap value 300: a number from 0 to 255",
         false,
         {"PairHMM param mapQualCap value 300.000000 is out of range\n"}},
        {"repeated sample",
         BOTH,
         A,
         {"--sample", "sampleA,sampleA,nobody"},
         "Assemcall: invalid sample list",
         true,
         {"Assemcall: sample name sampleA is already specified\n", "Assemcall: sample name nobody is not in input\n"}},
        {"gvcf with given",
         BOTH,
         A,
         {"--emit_mode", "GVCF", "--given", foreign},
         "Assemcall: cannot specify a given vcf in gvcf emit mode"},
        {"given of other contigs",
         BOTH,
         G,
         {"--given", foreign},
         "Germscan: contigs in vcf " + foreign + " are not compatible with the reference",
         true},
        {"phasing of triploids",
         BOTH,
         A,
         {"--emit_mode", "gvcf", "--ploidy", "3", "--phasing", "1"},
         "Assemcall: phasing is only support for diploid samples"},
        {"missing output", BOTH, A, {}, "Assemcall: missing output file", false, {}, true},
        {"extra argument", BOTH, A, {"more.vcf"}, "Assemcall: extra argument after output"},
        {"missing reference", READS, A, {}, "Error: Assemcall: Missing reference", true},
        {"missing reads", REF, A, {}, "Error: Assemcall: Missing bam input"},
        {"missing both", NONE, G, {}, "Error: Germscan: Missing reference and bam input"},
        {"merge with inputs",
         BOTH,
         A,
         {"--merge", foreign},
         "Assemcall: --merge must not have input reference or bam files"},
        {"merge without partials", NONE, A, {"--merge"}, "Assemcall: no partial files for merge", true},
        {"max_region_size 0",
         BOTH,
         A,
         {"--max_region_size", "0"},
         "Assemcall: invalid max_region_size 0\nAssemcall: --max_region_size takes a whole number from 1 up",
         true},
        {"max_region_size -5",
         BOTH,
         G,
         {"--max_region_size", "-5"},
         "Germscan: invalid max_region_size -5\nGermscan: --max_region_size takes a whole number from 1 up"},
        {"max_region_size text",
         BOTH,
         A,
         {"--max_region_size", "big"},
         "Assemcall: invalid max_region_size big\nAssemcall: --max_region_size takes a whole number from 1 up"},
        {"max_region_size 1", BOTH, A, {"--max_region_size", "1"}, ""},
        {"resample_read_len 0",
         BOTH,
         A,
         {"--resample_read_len", "0"},
         "Assemcall: invalid resample_read_len 0\nAssemcall: --resample_read_len takes a whole number from 1 up"},
        {"resample_read_len -1",
         BOTH,
         G,
         {"--resample_read_len", "-1"},
         "Germscan: invalid resample_read_len -1\nGermscan: --resample_read_len takes a whole number from 1 up"},
    };
    Rig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlgoContext ctx = rig.ctx;
        ctx.reference = c.inputs == BOTH || c.inputs == REF ? &rig.reference : nullptr;
        ctx.cache = c.inputs == BOTH || c.inputs == READS ? rig.cache.get() : nullptr;
        ctx.mode = c.inputs == NONE ? NON_TRAVERSAL_MODE : TRAVERSAL_MODE;
        std::vector<std::string> words = {c.algo};
        words.insert(words.end(), c.segment.begin(), c.segment.end());
        if (!c.noOut) words.push_back(out);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string text = "(no failure)";
        testing::internal::CaptureStderr();
        try {
            std::unique_ptr<Algo>(algoRegistry().at(c.algo)->create(&ctx, int(words.size()), argv.data()));
        } catch (const std::invalid_argument& e) {
            text = e.what();
        } catch (const std::exception& e) {
            text = std::string("not an invalid_argument: ") + e.what();
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, c.text.empty() ? "(no failure)" : c.text);
        size_t at = 0;
        for (const std::string& t : c.printed) {
            const size_t hit = printed.find(t, at);
            EXPECT_NE(hit, std::string::npos) << "'" << t << "' in\n" << printed;
            if (hit != std::string::npos) at = hit + t.size();
        }
        if (!c.viaExecutable) continue;
        std::vector<std::string> line;
        if (c.inputs == BOTH || c.inputs == REF) line.insert(line.end(), {"-r", ref});
        if (c.inputs == BOTH || c.inputs == READS) line.insert(line.end(), {"-i", bam});
        line.push_back("--algo");
        line.insert(line.end(), words.begin(), words.end());
        CommandResult r = run(withOlvex(line));
        EXPECT_EQ(r.status, 1) << r.err;
        const size_t shown = r.err.find(c.text + "\n");
        EXPECT_NE(shown, std::string::npos) << r.err;
        for (const std::string& t : c.printed) EXPECT_LT(r.err.find(t), shown) << r.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "an output was left";
    }
}

// Partial outputs with records on two contigs joined as bcftools concat
// joins them, and an index that answers as one tabix builds.
TEST(AssemcallCommandLine, MergeJoinsPartialsLikeBcftoolsConcat) { expectMergeLikeBcftoolsConcat("Assemcall"); }

// With no active region the report holds every bin, all 0, in its layout.
TEST(AssemcallCommandLine, MetricsReportWithoutRegions) {
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string part = writeIndexedVcf(dir, "p",
                                             "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                                             "##ZelkorinPartial=regions=chr1:1-1000;options=--algo=Germscan\n"
                                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    CommandResult r =
        run(withOlvex({"--algo", "Germscan", "--output_assemble_metric", "--merge", dir.file("out.vcf.gz"), part}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, zeroReport());
}

// The realigned-read BAM of a run carries the caller's @PG line and the
// records of the regions assembled; samtools reads it whole.
TEST(AssemcallCommandLine, RealignedReadBamHasTheProgramLine) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string vcf = dir.file("calls.vcf.gz"), bam = dir.file("hap.bam");
    CommandResult r =
        run(withOlvex({"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", "chr1:1-5000",
                       "--algo", "Germscan", "--emit_mode", "gvcf", "--bam_output", bam, vcf}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runOk({"bcftools", "query", "-l", vcf}), "sampleA\n");
    const std::string hdr = runOk({"samtools", "view", "--no-PG", "-H", bam});
    EXPECT_NE(hdr.find("@PG\tID:zelkorin-Germscan\tCL:"), std::string::npos) << hdr;
    EXPECT_NE(hdr.find("--algo Germscan --emit_mode gvcf --bam_output " + bam + " " + vcf), std::string::npos) << hdr;
    runOk({"samtools", "quickcheck", bam});
    EXPECT_GT(std::stoi(runOk({"samtools", "view", "-c", bam})), 0);
}

// A given SNV carried by 5 of 10 reads is genotyped from its reads wherever
// it lies: within a contig's first k-mer (positions 1 to 10 at the smallest
// k-mer size 10) the assembly graph cannot join its branch, and it must
// still be scored against its own haplotype, not called 0/0 with its reads
// counted nowhere. One contig per case; both germline callers.
TEST(AssemcallCommandLine, GivenAlleleAtAContigStartKeepsItsReads) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bcftools"));
    const std::vector<int> positions = {3, 10, 12, 60};  // 1-based
    constexpr size_t kLength = 400;
    TempDir dir;
    std::string fasta, vcf = "##fileformat=VCFv4.2\n", sam = "@HD\tVN:1.6\tSO:unsorted\n";
    for (size_t i = 0; i < positions.size(); ++i) {
        const std::string name = "c" + std::to_string(i);
        fasta += ">" + name + "\n" + randomBases(kLength, uint32_t(70 + i)) + "\n";
        vcf += "##contig=<ID=" + name + ",length=400>\n";
        sam += "@SQ\tSN:" + name + "\tLN:400\n";
    }
    vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    sam += "@RG\tID:s\tSM:S\n";
    std::string want;
    const std::string qual(100, 'I');
    for (size_t i = 0; i < positions.size(); ++i) {
        const int pos = positions[i];
        const std::string name = "c" + std::to_string(i), bases = randomBases(kLength, uint32_t(70 + i));
        const char ref = bases[size_t(pos - 1)], alt = ref == 'A' ? 'C' : 'A';
        vcf += name + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t.\n";
        want += name + "\t" + std::to_string(pos) + "\t" + ref + "\t" + alt + "\t0/1\t5,5\n";
        // Ten reads over the site, starting at most ten bases before it and
        // at the latest at it, every other one carrying ALT.
        const int from = std::max(0, pos - 10);
        for (int k = 0; k < 10; ++k) {
            const int at = std::min(from + k, pos - 1);
            std::string seq = bases.substr(size_t(at), 100);
            if (k % 2 == 0) seq[size_t(pos - 1 - at)] = alt;
            sam += "r" + std::to_string(i) + "_" + std::to_string(k) + "\t0\t" + name + "\t" + std::to_string(at + 1) +
                   "\t60\t100M\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:s\n";
        }
    }
    writeFile(dir.file("ref.fa"), fasta);
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    const std::string given = writeIndexedVcf(dir, "given", vcf);
    writeFile(dir.file("in.sam"), sam);
    runOk({"samtools", "sort", "-o", dir.file("in.bam"), dir.file("in.sam")});
    runOk({"samtools", "index", dir.file("in.bam")});
    for (const char* algo : {"Assemcall", "Germscan"}) {
        SCOPED_TRACE(algo);
        const std::string out = dir.file(std::string(algo) + ".vcf.gz");
        const CommandResult r = run(
            {olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", algo, "--given", given, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(runOk({"bcftools", "query", "-f", "%CHROM\\t%POS\\t%REF\\t%ALT[\\t%GT\\t%AD]\\n", out}), want);
    }
}

// ---------------------------------------------------------------- construction

// Phasing: Assemcall phases gvcf output only, Germscan every emit mode; a
// diploid sample phases unless --phasing 0; other ploidies never, and an
// explicit --phasing 1 for them fails.
TEST(AssemcallConstruction, PhasingRuleSelectsPidAndPgt) {
    Rig rig;
    const char* modes[] = {"variant", "confident", "all", "gvcf"};
    for (const char* algo : {"Assemcall", "Germscan"})
        for (const char* mode : modes)
            for (int ploidy : {1, 2, 3})
                for (int phasing : {-1, 0, 1}) {
                    SCOPED_TRACE(std::string(algo) + " " + mode + " ploidy " + std::to_string(ploidy) + " phasing " +
                                 std::to_string(phasing));
                    std::vector<std::string> words = {"--emit_mode", mode, "--ploidy", std::to_string(ploidy)};
                    if (phasing >= 0) words.insert(words.end(), {"--phasing", std::to_string(phasing)});
                    const bool rule = std::string(algo) == "Germscan" || std::string(mode) == "gvcf";
                    const bool fails = rule && ploidy != 2 && phasing == 1;
                    const bool on = rule && ploidy == 2 && phasing != 0;
                    std::unique_ptr<AssemblyCaller> a;
                    const std::string failure = failureOf([&] { a = rig.build(algo, words); });
                    if (fails) {
                        EXPECT_EQ(failure, std::string(algo) + ": phasing is only support for diploid samples");
                        continue;
                    }
                    ASSERT_EQ(failure, "(no failure)");
                    EXPECT_EQ(a->formatAnnotations.count("PID"), on ? 1u : 0u);
                    EXPECT_EQ(a->formatAnnotations.count("PGT"), on ? 1u : 0u);
                    EXPECT_EQ(a->param.phasing, on ? phasing : 0);
                }
}

TEST(AssemcallConstruction, GvcfModeDropsSiteAnnotationsAndConfidences) {
    Rig rig;
    struct Case {
        const char* algo;
        std::vector<std::string> words;
        bool gvcf;
    } cases[] = {
        {"Assemcall", {"--emit_mode", "GVCF", "--call_conf", "50", "--emit_conf", "40", "--annotation", "AC,QD"}, true},
        {"Germscan", {"--annotation", "AC", "--emit_mode", "gvcf", "--call_conf", "50", "--emit_conf", "40"}, true},
        {"Assemcall", {"--call_conf", "50", "--emit_conf", "40", "--annotation", "AC,QD"}, false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<AssemblyCaller> a = rig.build(c.algo, c.words);
        EXPECT_EQ(a->emitMode, c.gvcf ? EMIT_GVCF : EMIT_VARIANT);
        EXPECT_EQ(a->callConf, c.gvcf ? 0 : 50);
        EXPECT_EQ(a->emitConf, c.gvcf ? 0 : 40);
        for (const char* key : {"AC", "AF", "AN", "QD"}) EXPECT_EQ(a->infoAnnotations.count(key), c.gvcf ? 0u : 1u);
        EXPECT_EQ(a->infoAnnotations.count("MQ0"), 0u);
        EXPECT_EQ(a->infoAnnotations.count("DP"), 1u);
    }
}

TEST(AssemcallConstruction, DerivedParameters) {
    Rig rig;
    using P = AssemblyCaller::Param;
    struct Case {
        const char* what;
        const char* algo;
        std::vector<std::string> words;
        std::function<void(const AssemblyCaller&)> check;
    };
    const std::vector<Case> cases = {
        {"max_alt_alleles ploidy 2", "Assemcall", {}, [](auto& a) { EXPECT_EQ(a.param.max_alt_alleles, 1412); }},
        {"max_alt_alleles ploidy 3",
         "Germscan",
         {"--ploidy", "3"},
         [](auto& a) { EXPECT_EQ(a.param.max_alt_alleles, 179); }},
        {"max_alt_alleles ploidy 1",
         "Assemcall",
         {"--ploidy", "1"},
         [](auto& a) { EXPECT_EQ(a.param.max_alt_alleles, 999999); }},
        {"max_alt_alleles given",
         "Assemcall",
         {"--max_alt_alleles", "6"},
         [](auto& a) { EXPECT_EQ(a.param.max_alt_alleles, 6); }},
        {"k-mers appended",
         "Assemcall",
         {"--kmer_sizes", "+31"},
         [](auto& a) {
             EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{10, 25, 31}));
         }},
        {"k-mers replaced",
         "Assemcall",
         {"--kmer_sizes", "31"},
         [](auto& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{31})); }},
        {"k-mers with leading zeros are decimal, then appended",
         "Assemcall",
         {"--kmer_sizes", "017,40", "--kmer_sizes", "+12"},
         [](auto& a) {
             EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{17, 40, 12}));
             // The smallest size sets the multi-k-mer depth threshold.
             MultiKmerParam expected;
             MultiKmerParam::configure(12, 2, expected, 0.25, 1e-9, 80);
             EXPECT_EQ(a.param.multiKmerParam.depthThreshold, expected.depthThreshold);
             EXPECT_EQ(a.param.multiKmerParam.alleleFraction, 0.25);
         }},
        {"phmm_param joined",
         "Assemcall",
         {"--phmm_param", "insQualCap=30", "--phmm_param", "delQualCap=35"},
         [](auto& a) { EXPECT_EQ(a.param.phmm_param, "insQualCap=30,delQualCap=35"); }},
        {"Assemcall defaults",
         "Assemcall",
         {"--min_base_qual", "15"},
         [](auto& a) {
             const P& p = a.param;
             EXPECT_EQ(p.min_base_qual_asm, 15);
             EXPECT_EQ(p.trim_flags, 2);
             EXPECT_EQ(p.assemble_mode, 1);
             EXPECT_EQ(p.genotype_read_mask, 0x10000);
             EXPECT_EQ(a.varTypes, 3);
         }},
        {"Germscan defaults",
         "Germscan",
         {"--min_base_qual", "15", "--trim_soft_clip"},
         [](auto& a) {
             const P& p = a.param;
             EXPECT_EQ(p.min_base_qual_asm, 6);
             EXPECT_EQ(p.trim_flags, 1);
             EXPECT_EQ(p.assemble_mode, 8);
             EXPECT_EQ(p.genotype_read_mask, 0x10000);
         }},
        {"breakends keep chimeric reads",
         "Germscan",
         {"--var_type", "snp,BND"},
         [](auto& a) {
             EXPECT_EQ(a.varTypes, 9);
             EXPECT_EQ(a.param.genotype_read_mask, 0);
         }},
        {"unless filtered",
         "Germscan",
         {"--var_type", "snp,bnd", "--filter_chimeric_reads", "1", "--trim_adaptor"},
         [](auto& a) {
             EXPECT_EQ(a.param.genotype_read_mask, 0x10000);
             EXPECT_EQ(a.param.trim_flags, 2);
         }},
        {"all, filter off",
         "Germscan",
         {"--var_type", "all", "--filter_chimeric_reads", "0"},
         [](auto& a) {
             EXPECT_EQ(a.varTypes, 11);
             EXPECT_EQ(a.param.genotype_read_mask, 0);
         }},
        {"soft-clip extension only at 1",
         "Assemcall",
         {"--fg_extend_softclip", "2", "--coalign_hap", "5"},
         [](auto& a) {
             EXPECT_FALSE(a.param.featureGraphParam.fg_extend_softclip);
             EXPECT_TRUE(a.param.coalign_hap);
             EXPECT_FALSE(a.param.clean_nocall_base);
         }},
        {"flag mask keeps its fixed bits",
         "Assemcall",
         {"--read_flag_mask", "pass=DUP+UNMAP"},
         [](auto& a) { EXPECT_EQ(a.param.read_flag_mask, 0x40304); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<AssemblyCaller> a;
        ASSERT_EQ(failureOf([&] { a = rig.build(c.algo, c.words); }), "(no failure)");
        c.check(*a);
    }
}

// Each caller class keeps its own list; "*" matches every region.
TEST(AssemcallConstruction, DebugRegionsFromTheEnvironment) {
    Rig rig;
    struct Case {
        const char* algo;
        const char* dbgloc;
        std::vector<std::pair<DebugRegion, int>> levels;
    } cases[] = {
        {"Assemcall",
         "chr1:101-200,bogus:x-y,chr2#3",
         {{{"chr1", 150, 160}, 3},
          {{"chr1", 200, 300}, 0},
          {{"chr1", 0, 101}, 3},
          {{"chr2", 5, 6}, 3},
          {{"chr3", 0, 9}, 0}}},
        {"Germscan", "*", {{{"chr3", 0, 9}, 1}, {{"chr1", 150, 160}, 1}}},
        {"Assemcall", "chr3:1-10", {{{"chr3", 0, 9}, 1}, {{"chr1", 150, 160}, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbgloc);
        setenv("dbgloc", c.dbgloc, 1);
        std::unique_ptr<AssemblyCaller> a = rig.build(c.algo, {});
        for (const auto& [region, level] : c.levels)
            EXPECT_EQ(AssemblyCaller::debugLocations(a->kind).levelFor(region), level)
                << region.contig << ":" << region.begin << "-" << region.end;
    }
    unsetenv("dbgloc");
    // Germscan's list was left as set above.
    EXPECT_EQ(AssemblyCaller::debugLocations(AssemblyCallerKind::Germscan).levelFor({"chr2", 1, 2}), 1);
    AssemblyCaller::debugLocations(AssemblyCallerKind::Germscan) = DebugLocations();
    AssemblyCaller::debugLocations(AssemblyCallerKind::Assemcall) = DebugLocations();
}

// The realigned-read BAM's command line keeps no URL credentials, from the
// run's words or the segment's own.
TEST(AssemcallConstruction, ProgramLineWithoutCredentials) {
    Rig rig;
    rig.ctx.commandLine = "olvex -i https://ann:secret@host/in.bam";
    std::unique_ptr<AssemblyCaller> a = rig.build(
        "Assemcall",
        {"--dbsnp", "https://bob:pw@host/db.vcf.gz?X-Amz-Signature=abc", "--bam_output", rig.dir.file("hap.bam")});
    EXPECT_EQ(a->programCommandLine.find("secret"), std::string::npos) << a->programCommandLine;
    EXPECT_EQ(a->programCommandLine.find("bob:pw"), std::string::npos) << a->programCommandLine;
    EXPECT_EQ(a->programCommandLine.find("abc"), std::string::npos) << a->programCommandLine;
    EXPECT_NE(a->programCommandLine.find(" --algo Assemcall --dbsnp https://***@host/db.vcf.gz"), std::string::npos)
        << a->programCommandLine;
    // The writer is made at open, once the run's record (a partial BAM's) is
    // known.
    EXPECT_EQ(a->hapBamPath, rig.dir.file("hap.bam"));
    EXPECT_FALSE(a->hapBamWriter);
}

// ---------------------------------------------------------------- tables

// Every row of the table for ploidies 1, 2 and 3 against the formula
// evaluated by python3.
TEST(RefMatchTable, RowsEqualTheFormula) {
    ASSERT_TRUE(requireProgram("python3"));
    const char script[] =
        "import math, sys\n"
        "def log10(x):\n"
        "    return '-inf' if x <= 0 else repr(math.log10(x))\n"
        "def row(p, e, share):\n"
        "    return [log10(((p - j) * (1 - e) + j * e * share) / p) for j in range(p + 1)]\n"
        "for ploidy in (1, 2, 3):\n"
        "    for r in range(513):\n"
        "        if r < 256:\n"
        "            v = row(ploidy, 10 ** (-r / 10), 1 / 3)\n"
        "        elif r == 256:\n"
        "            v = row(ploidy, 10 ** -4.5, 1)\n"
        "        else:\n"
        "            v = row(max(ploidy, 2), 10 ** (-(r - 257) / 10), 1 / 3)\n"
        "        print(ploidy, r, ' '.join(v))\n";
    const std::string text = runOk({python3(), "-c", script});
    std::istringstream in(text);
    std::unique_ptr<RefMatchTable> tables[4];
    for (int p : {1, 2, 3}) tables[p] = std::make_unique<RefMatchTable>(p);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int ploidy = 0, r = 0;
        fields >> ploidy >> r;
        const RefMatchTable& t = *tables[ploidy];
        std::vector<double> expected;
        std::string v;
        while (fields >> v) expected.push_back(v == "-inf" ? -INFINITY : std::stod(v));
        ASSERT_EQ(int(expected.size()), t.rowLength(r)) << line;
        for (size_t j = 0; j < expected.size(); ++j) {
            const double got = t.row(r)[j];
            if (std::isinf(expected[j]))
                EXPECT_TRUE(std::isinf(got) && got < 0) << ploidy << " " << r << " " << j;
            else
                EXPECT_NEAR(got, expected[j], 1e-12 * std::max(1.0, std::fabs(expected[j])))
                    << ploidy << " " << r << " " << j;
        }
        ++lines;
    }
    EXPECT_EQ(lines, 3 * 513);
    // The fixed-error row ends on -4.5 exactly; ploidy 2's activity rows are
    // its quality rows.
    EXPECT_EQ(tables[2]->row(RefMatchTable::kFixedErrorRow)[2], -4.5);
    EXPECT_EQ(tables[2]->row(RefMatchTable::kActivityRow + 30), tables[2]->row(30));
}

TEST(AssemblyMetrics, AddedBinsAndTotalsInTheReport) {
    AssemblyMetrics a, b;
    a.hist_org_hcnt[2] = 3;
    a.hist_org_hcnt[128] = 1;
    b.hist_org_hcnt[2] = 4;
    b.hist_poor_read_ratio[100] = 5;
    b.hist_unmatched_read_ratio[0] = 2;
    a += b;
    EXPECT_EQ(a.hist_org_hcnt[2], 7);
    EXPECT_EQ(a.hist_poor_read_ratio[100], 5);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    a.print(f);
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 12u) << text;
    EXPECT_EQ(lines[0], "hist_org_hcnt : ");
    EXPECT_EQ(lines[1].substr(0, 8), "0\t0\t7\t0\t");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 4), "0\t1\t");
    EXPECT_EQ(lines[2], "tot_cnt=8");
    EXPECT_EQ(lines[3], "hist_unmatched_read_ratio : ");
    EXPECT_EQ(lines[5], "tot_cnt=2");
    EXPECT_EQ(lines[6], "hist_hcnt : ");
    EXPECT_EQ(lines[8], "tot_cnt=0");
    EXPECT_EQ(lines[9], "hist_poor_read_ratio : ");
    EXPECT_EQ(lines[11], "tot_cnt=5");
}

}  // namespace

}  // namespace Assemcall_test
