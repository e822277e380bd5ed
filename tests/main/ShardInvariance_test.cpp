// Every product algo's outputs through the executable, the same for one
// thread over shards larger than the genome and for eight threads over
// shards of a few hundred bases (tests/support/ShardInvariance.h). A new
// algo adds its cases to invarianceCases().
//
// The small-shard layouts cost a part file per shard and output, so a case
// traverses a few tens of kilobases: intervals at contig ends and around the
// fixture's N run and repeat, and "NO_COOR" for the unmapped reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/AlgoOptions.h"
#include "base/OptionKeys.h"
#include "support/HelpModeAlgo.h"
#include "support/ProductAlgos.h"
#include "support/ShardInvariance.h"
#include "support/TestSupport.h"
#include "support/TumorCopyNumberInputs.h"

namespace ShardInvariance_test {

namespace {

using namespace olvex::test;

// Contig ends, chr3's N run (5000-5199) and CA repeat (30000-30299), and the
// unmapped reads of tests/data/sim.
const char kSimRegions[] =
    "chr1:1-4000,chr1:216001-220000,chr2:1-2500,chr2:147501-150000,chr3:1-8000,chr3:29001-31500,chr3:57001-60000,"
    "NO_COOR";

// Overlapping, adjacent and read-sized intervals, padded by the run, and
// "NO_COOR" left out.
const char kSimBed[] =
    "chr1\t999\t3000\n"
    "chr1\t2500\t4200\n"
    "chr1\t4200\t4260\n"
    "chr1\t219000\t220000\n"
    "chr2\t70000\t70101\n"
    "chr2\t70150\t70160\n"
    "chr3\t4900\t5300\n"
    "chr3\t29950\t30350\n"
    "chr3\t59500\t60000\n";

// The metrics fixture: contig starts and ends, the N run of chr1, the contig
// shorter than a read and the unmapped reads.
const char kMetricsRegions[] = "chr1:1-5000,chr1:59001-62000,chr1:175001-180000,chr2:117001-120000,chrS:1-80,NO_COOR";

// The capture fixture: targets cut by shards, a target across the start of the
// N run, targets near contig ends, and the unmapped reads.
const char kCaptureRegions[] = "chr1:5501-10500,chr1:59501-61500,chr1:174501-180000,chr2:96501-98000,NO_COOR";

// The RNA fixture: genes at chr1's start, around 100 kb and at chr2's end,
// and the unmapped pairs.
const char kRnaRegions[] = "chr1:1-6000,chr1:98001-104000,chr2:53001-60000,NO_COOR";

const std::vector<InvarianceCase>& invarianceCases() {
    static const std::vector<InvarianceCase> cases = {
        {"Bamsink",
         "Bamsink",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", kSimRegions},
         {"{out.bam}"},
         {{"out.bam", OutputKind::Bam}, {"out.bam.bai", OutputKind::BamIndex}}},
        // CRAM output, compared as decoded records: its containers are cut
        // where the shards are.
        {"Bamsink_cram",
         "Bamsink",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", kSimRegions},
         {"--cram_write_options", "version=3.0", "{out.cram}"},
         {{"out.cram", OutputKind::Cram},
          {"out.cram.crai", OutputKind::CramIndex},
          {"out.cram.bai", OutputKind::CramBai}}},
        {"Bamsink_filtered_padded",
         "Bamsink",
         {{"regions.bed", kSimBed}},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--read_filter", "MapQualFilter,min_map_qual=20",
          "--read_filter", "OverclippingFilter,min_align_len=60", "--interval", "{regions.bed}", "--interval_padding",
          "150"},
         {"--read_flag_mask", "drop=REVERSE+MUNMAP", "--bam_compression", "1", "{copy.bam}"},
         {{"copy.bam", OutputKind::Bam}, {"copy.bam.bai", OutputKind::BamIndex}}},
        {"Phredhist",
         "Phredhist",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"), "--interval", kMetricsRegions},
         {"{q.txt}"},
         {{"q.txt", OutputKind::Table}}},
        {"Stepphred",
         "Stepphred",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"), "--interval", kMetricsRegions},
         {"{c.txt}"},
         {{"c.txt", OutputKind::Table}}},
        // Refuses intervals, so the whole fixture: both reduction settings,
        // the mate-fixing selection, a short reach and small sorter chunks. The
        // fixture's inserts are short: a lower threshold records pairs.
        {"Pairtally",
         "Pairtally",
         {},
         {"-i", dataPath("sim/sim.bam")},
         {"--pair_start_dist_thr", "300", "{score.txt.gz}"},
         {{"score.txt.gz", OutputKind::ScoreInfo}, {"score.txt.gz.tbi", OutputKind::ScoreInfoIndex}}},
        {"Pairtally_all_fixmate",
         "Pairtally",
         {},
         {"-i", dataPath("sim/sim.bam"), "--read_filter", "MapQualFilter,min_map_qual=1"},
         {"--score_info_reduce", "0", "--fun", "fixmate", "--pair_start_dist_thr", "300", "--readahead", "250",
          "--block_size", "500", "{fix.txt.gz}"},
         {{"fix.txt.gz", OutputKind::ScoreInfo}, {"fix.txt.gz.tbi", OutputKind::ScoreInfoIndex}}},
        // Spliced reads across the tiny shards and windows (readahead 300 is
        // longer than the small layouts' windows), interval starts inside
        // genes, and the unmapped reads.
        {"Spliceclip",
         "Spliceclip",
         {},
         {"-r", dataPath("rna/ref.fa"), "-i", dataPath("rna/rna.bam"), "--interval", kRnaRegions},
         {"--reassign_mapq", "255:60", "{split.bam}"},
         {{"split.bam", OutputKind::Bam}, {"split.bam.bai", OutputKind::BamIndex}}},
        // Refuses intervals, so a whole fixture: the small two-sample one
        // (duplicates, unmapped pairs, a contig shorter than a read); a short
        // mate limit keeps the margin each tiny shard reads around itself
        // small, and still pairs most of the simulated inserts.
        {"Indelshift",
         "Indelshift",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam")},
         {"--max_isize_for_matefix", "450", "--bam_compression", "1", "{realigned.bam}"},
         {{"realigned.bam", OutputKind::Bam}, {"realigned.bam.bai", OutputKind::BamIndex}}},
        // Marking by name: listed reads in intervals, at an interval's edge
        // and unmapped (dropped), flagged once whatever the shards.
        {"Twinflag_dup_read_name",
         "Twinflag",
         {{"names.txt",
           "chr1_117_395_0_1_0_0_2:0:0_2:0:0_237\nchr1_540_215_1_0_0_0_4:0:0_0:0:0_881\n"
           "chr3_29308_29613_0_1_0_0_1:0:0_1:0:0_41d\nchr3_28912_28667_1_0_0_0_3:0:0_3:0:0_245\n"
           "rand_0_0_0_0_1_1_0:0:0_0:0:0_0\n"}},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", kSimRegions},
         {"--dup_read_name", "{names.txt}", "{out.bam}"},
         {{"out.bam", OutputKind::Bam}, {"out.bam.bai", OutputKind::BamIndex}}},
        // The calibration fixture whole with its known sites, and the
        // simulated reads over padded intervals that share reads.
        {"Phredmend",
         "Phredmend",
         {},
         {"-r", dataPath("pmnd/small/ref.fa"), "-i", dataPath("pmnd/small/small.bam")},
         {"-k", dataPath("pmnd/small/known.vcf.gz"), "{out.table}"},
         {{"out.table", OutputKind::Table}}},
        {"Phredmend_intervals",
         "Phredmend",
         {{"regions.bed", kSimBed}},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", "{regions.bed}",
          "--interval_padding", "150"},
         {"--cycle_val_max", "120", "{sim.table}"},
         {{"sim.table", OutputKind::Table}}},
        {"Mapsummary",
         "Mapsummary",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"), "--interval", kMetricsRegions},
         {"{a.txt}"},
         {{"a.txt", OutputKind::Table}}},
        {"Stepnucs",
         "Stepnucs",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"), "--interval", kMetricsRegions},
         {"{n.txt}"},
         {{"n.txt", OutputKind::Table}}},
        {"Phredcount",
         "Phredcount",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"), "--interval", kMetricsRegions},
         {"--include_secondary", "true", "{y.txt}"},
         {{"y.txt", OutputKind::Table}}},
        // The call-set fixture and its dbSNP sites, no reads.
        {"Callgauge",
         "Callgauge",
         {},
         {"-r", dataPath("metrics/ref.fa")},
         {"--vcf", dataPath("metrics/calls.vcf.gz"), "--dbsnp", dataPath("metrics/dbsnp.vcf.gz"), "{dir}/cg"},
         {{"cg.variant_calling_summary_metrics", OutputKind::Table},
          {"cg.variant_calling_detail_metrics", OutputKind::Table}}},
        // Two partitions and a gene list; intervals cut into several shards
        // still give one interval row each.
        {"Depthgauge",
         "Depthgauge",
         {{"genes.txt",
           "585\tNM_1\tchr1\t+\t500\t4000\t600\t3900\t1\t500,\t4000,\t0\tG1\tcmpl\tcmpl\t0,\n"
           "585\tNM_2\tchr2\t+\t117500\t119000\t117600\t118900\t1\t117500,\t119000,\t0\tG2\tcmpl\tcmpl\t0,\n"}},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"), "--interval", kMetricsRegions},
         {"--partition", "sample", "--partition", "library", "--print_base_counts", "--include_del", "--count_type",
          "2", "--gene_list", "{genes.txt}", "{d}"},
         {{"d", OutputKind::Table},
          {"d.sample_summary", OutputKind::Table},
          {"d.sample_statistics", OutputKind::Table},
          {"d.sample_cumulative_coverage_counts", OutputKind::Table},
          {"d.sample_cumulative_coverage_proportions", OutputKind::Table},
          {"d.sample_interval_summary", OutputKind::Table},
          {"d.sample_interval_statistics", OutputKind::Table},
          {"d.sample_gene_summary", OutputKind::Table},
          {"d.library_summary", OutputKind::Table},
          {"d.library_statistics", OutputKind::Table},
          {"d.library_cumulative_coverage_counts", OutputKind::Table},
          {"d.library_cumulative_coverage_proportions", OutputKind::Table},
          {"d.library_interval_summary", OutputKind::Table},
          {"d.library_interval_statistics", OutputKind::Table},
          {"d.library_gene_summary", OutputKind::Table}}},
        // Marking against the two-sample fixture's score file (every mate
        // 300 or more bases away recorded): three libraries, duplicates,
        // windows shorter than the readahead, interval starts, the unmapped
        // reads, and the metrics table.
        {"Twinflag",
         "Twinflag",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"), "--interval", kMetricsRegions},
         {"--score_info", dataPath("metrics/score300.txt.gz"), "--pair_start_dist_thr", "300", "--metrics", "{m.txt}",
          "{out.bam}"},
         {{"out.bam", OutputKind::Bam}, {"out.bam.bai", OutputKind::BamIndex}, {"m.txt", OutputKind::Table}}},
        {"Genomegauge",
         "Genomegauge",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"), "--interval", kMetricsRegions},
         {"--base_qual_histogram", "true", "--coverage_cap", "40", "--sample_size", "500", "{w.txt}"},
         {{"w.txt", OutputKind::Table}}},
        // Contexts of two bases each side, dbSNP sites masked, contig ends
        // and the N run.
        {"Damagegauge",
         "Damagegauge",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"), "--interval", kMetricsRegions},
         {"--dbsnp", dataPath("metrics/dbsnp.vcf.gz"), "--context_size", "2", "{dir}/da"},
         {{"da.pre_adapter_detail_metrics", OutputKind::Table},
          {"da.pre_adapter_summary_metrics", OutputKind::Table},
          {"da.bait_bias_detail_metrics", OutputKind::Table},
          {"da.bait_bias_summary_metrics", OutputKind::Table},
          {"da.error_summary_metrics", OutputKind::Table},
          {"da.oxog_metrics", OutputKind::Table}}},
        // The capture fixture over a few targets: targets cut by shards,
        // pairs whose mates lie in other shards, duplicates, vendor-failed
        // and unmapped reads.
        {"Baitgauge",
         "Baitgauge",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/capture.bam"), "--interval", kCaptureRegions},
         {"--targets_list", dataPath("metrics/capture_targets.interval_list"), "--baits_list",
          dataPath("metrics/capture_baits.interval_list"), "--coverage_cap", "40", "{h.txt}"},
         {{"h.txt", OutputKind::Table}}},
        // Per-target counts of the capture fixture: reads across shard and
        // window seams, targets padded into their neighbours' shards.
        {"CNV",
         "CNV",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/capture.bam"), "--interval", kCaptureRegions},
         {"--target", dataPath("metrics/capture_targets.bed"), "--create_coverage", "{cov.tsv}"},
         {{"cov.tsv", OutputKind::Table}}},
        // A panel of the capture sample and eight samples of a coverage
        // table: the counts, the build's filters and decompositions.
        {"CNV_panel",
         "CNV",
         {{"normals.tsv", readFile(dataPath("cnv/capture_normals.tsv"))}},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/capture.bam"), "--interval", kCaptureRegions},
         {"--target", dataPath("metrics/capture_targets.bed"), "--coverage", "{normals.tsv}", "--create_pon",
          "{pon.h5}"},
         {{"pon.h5", OutputKind::Hdf5}, {"pon.h5.targetWeights", OutputKind::Table}}},
        // The capture sample called against a small panel of the same
        // targets: tangent normals, segmentation and calls.
        {"CNV_call",
         "CNV",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/capture.bam"), "--interval", kCaptureRegions},
         {"--target", dataPath("metrics/capture_targets.bed"), "--pon", dataPath("cnv/capture_pon.h5"), "{call.tsv}"},
         {{"call.tsv", OutputKind::Table},
          {"call.tsv.targetWeights", OutputKind::Table},
          {"call.tsv.tn.tsv", OutputKind::Table}}},
        {"Skewgauge",
         "Skewgauge",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"), "--interval", kMetricsRegions},
         {"--accum_level", "SAMPLE,READ_GROUP", "--also_ignore_duplicates", "--summary", "{gs.txt}", "{g.txt}"},
         {{"g.txt", OutputKind::Table}, {"gs.txt", OutputKind::Table}}},
        {"Spanhist",
         "Spanhist",
         {},
         {"-r", dataPath("metrics/ref.fa"), "-i", dataPath("metrics/metrics.bam"), "--interval", kMetricsRegions},
         {"{i.txt}"},
         {{"i.txt", OutputKind::Table}}},
        // The pileup caller over the simulated reads at contig ends, the N
        // run and the repeat, bgzipped with its tabix index.
        {"Pileupcall",
         "Pileupcall",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", kSimRegions},
         {"{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf}, {"calls.vcf.gz.tbi", OutputKind::VcfIndex}}},
        // Joint genotyping: a deletion at chr1:1500 reaching over a seam of the
        // small layouts, with a "*" allele behind it in the next shard.
        {"Jointcall",
         "Jointcall",
         {},
         {"-r", dataPath("sim/ref.fa"), "--interval", "chr1:1-4000,chr3:1-2000"},
         {"-v", dataPath("jointcall/a.g.vcf.gz"), "{calls.vcf.gz}", dataPath("jointcall/b.g.vcf.gz"),
          dataPath("jointcall/c.g.vcf.gz")},
         {{"calls.vcf.gz", OutputKind::Vcf}, {"calls.vcf.gz.tbi", OutputKind::VcfIndex}}},
        // Calibration of SNPs and indels by two models, deletions reaching
        // over window and shard ends.
        {"Mixfilter",
         "Mixfilter",
         {},
         {"-r", dataPath("sim/ref.fa"), "--interval", "chr1:1-6000,chr3:1-4000"},
         {"--vcf", dataPath("mixfilter/calls.vcf.gz"), "--ignore_input_filters", "LowQual", "--vqsr_model",
          "var_type=SNP,recal=" + dataPath("mixfilter/snp.recal.vcf.gz") +
              ",tranches_file=" + dataPath("mixfilter/snp.tranches") + ",sensitivity=99",
          "--vqsr_model",
          "var_type=INDEL,recal=" + dataPath("mixfilter/indel.recal.vcf.gz") +
              ",tranches_file=" + dataPath("mixfilter/indel.tranches") + ",sensitivity=99",
          "{out.vcf.gz}"},
         {{"out.vcf.gz", OutputKind::Vcf}, {"out.vcf.gz.tbi", OutputKind::VcfIndex}}},
        // A random-forest model over SNPs and indels, deletions reaching
        // over window and shard ends.
        {"Somforest",
         "Somforest",
         {},
         {"-r", dataPath("sim/ref.fa"), "--interval", "chr1:1-6000,chr3:1-4000"},
         {"--vcf", dataPath("mixfilter/calls.vcf.gz"), "--model", dataPath("somforest/calls.model"), "{out.vcf.gz}"},
         {{"out.vcf.gz", OutputKind::Vcf}, {"out.vcf.gz.tbi", OutputKind::VcfIndex}}},
        // Gradient-boosting models over SNPs and indels: features read 1000
        // bases around each window, deletions reach over window and shard
        // ends.
        {"Germboost",
         "Germboost",
         {},
         {"-r", dataPath("sim/ref.fa"), "--interval", "chr1:1-6000,chr3:1-4000"},
         {"--vcf", dataPath("mixfilter/calls.vcf.gz"), "--model", dataPath("germboost/bundle.model"), "{out.vcf.gz}"},
         {{"out.vcf.gz", OutputKind::Vcf}, {"out.vcf.gz.tbi", OutputKind::VcfIndex}}},
        // Breakends mated after the traversal: more than one pool run of
        // breakends, pairs across contigs and two candidates for one mate.
        {"Bndweave",
         "Bndweave",
         {},
         {"-r", dataPath("sim/ref.fa")},
         {"--vcf", dataPath("sv/breakends.vcf.gz"), "{out.vcf.gz}"},
         {{"out.vcf.gz", OutputKind::Vcf}, {"out.vcf.gz.tbi", OutputKind::VcfIndex}}},
        // The assembly callers over the simulated reads, with the realigned
        // reads' BAM; gvcf output from Germscan.
        {"Assemcall",
         "Assemcall",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", kSimRegions},
         {"--bam_output", "{hap.bam}", "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf},
          {"calls.vcf.gz.tbi", OutputKind::VcfIndex},
          {"hap.bam", OutputKind::Bam},
          {"hap.bam.bai", OutputKind::BamIndex}}},
        {"Germscan_gvcf",
         "Germscan",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", kSimRegions},
         {"--emit_mode", "gvcf", "{calls.g.vcf.gz}"},
         {{"calls.g.vcf.gz", OutputKind::Vcf}, {"calls.g.vcf.gz.tbi", OutputKind::VcfIndex}}},
        // Breakends of both translocation orientations at base 400 of four
        // 800-base contigs: the seams at 300/600 and 457 fall inside or
        // beside their active regions.
        {"Germscan_breakends",
         "Germscan",
         {},
         {"-r", dataPath("breakend/ref.fa"), "-i", dataPath("breakend/translocations.bam")},
         {"--var_type", "snp,indel,bnd", "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf}, {"calls.vcf.gz.tbi", OutputKind::VcfIndex}}},
        // The dense-variant fixture (a variant every 100 bases, 2x150 at
        // 30x): active regions across most seams of the small layouts,
        // known-site IDs; Assemcall writes some 140 records over two contig
        // starts, Germscan in gvcf mode thousands of blocks joined at the
        // seams and the realigned reads of regions reaching into the next
        // shard.
        {"Assemcall_dense",
         "Assemcall",
         {},
         {"-r", dataPath("seams/ref.fa"), "-i", dataPath("seams/seams.bam"), "--interval", "chrA:1-7000,chrB:1-5000"},
         {"--dbsnp", dataPath("seams/dbsnp.vcf.gz"), "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf}, {"calls.vcf.gz.tbi", OutputKind::VcfIndex}}},
        {"Germscan_gvcf_dense",
         "Germscan",
         {},
         {"-r", dataPath("seams/ref.fa"), "-i", dataPath("seams/seams.bam")},
         {"--emit_mode", "gvcf", "--dbsnp", dataPath("seams/dbsnp.vcf.gz"), "--bam_output", "{hap.bam}",
          "{calls.g.vcf.gz}"},
         {{"calls.g.vcf.gz", OutputKind::Vcf},
          {"calls.g.vcf.gz.tbi", OutputKind::VcfIndex},
          {"hap.bam", OutputKind::Bam},
          {"hap.bam.bai", OutputKind::BamIndex}}},
        // The pileup caller's SNPs and indels at ploidy 3 (small tables) over
        // simulated indels, the N run and the repeat; indel windows reach
        // 200 bases past window and shard ends.
        {"Pileupcall_indels",
         "Pileupcall",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval",
          "chr1:56001-64000,chr2:1-8000,chr3:4001-8000,chr3:29001-32000"},
         {"--var_type", "both", "--ploidy", "3", "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf}, {"calls.vcf.gz.tbi", OutputKind::VcfIndex}}},
        // Training on both variant classes with an aggregate file: every
        // output depends on the seed and the data only.
        {"Mixscore",
         "Mixscore",
         {},
         {"-r", dataPath("sim/ref.fa")},
         {"-v",
          dataPath("mixscore/calls.vcf.gz"),
          "--var_type",
          "BOTH",
          "--resource",
          dataPath("mixscore/truth.vcf.gz"),
          "--resource_param",
          "truth,known=false,training=true,truth=true,prior=12",
          "--aggregate_data",
          dataPath("mixscore/aggregate.vcf.gz"),
          "--annotation",
          "QD",
          "--annotation",
          "MQ",
          "--annotation",
          "FS",
          "--srand",
          "7",
          "--max_gaussians",
          "4",
          "--plot_simu_steps",
          "10",
          "--tranches_file",
          "{t.tranches}",
          "--plot_file",
          "{p.csv}",
          "{recal.vcf.gz}"},
         {{"recal.vcf.gz", OutputKind::Vcf},
          {"recal.vcf.gz.tbi", OutputKind::VcfIndex},
          {"t.tranches", OutputKind::Table},
          {"p.csv", OutputKind::Table}}},
        // The call-set evaluation: two-sample calls of every allele kind
        // against dbSNP as a plain and as a known comp track; records at
        // the same start and deletions across the tiny shards.
        {"Concordex",
         "Concordex",
         {},
         {"-r", dataPath("metrics/ref.fa")},
         {"--eval", dataPath("metrics/calls.vcf.gz"), "--dbsnp", dataPath("metrics/dbsnp.vcf.gz"), "--name",
          dataPath("metrics/dbsnp.vcf.gz"), "--comp", dataPath("metrics/dbsnp.vcf.gz"), "--known",
          dataPath("metrics/dbsnp.vcf.gz"), "{report.txt}"},
         {{"report.txt", OutputKind::Table}}},
        // The tumor/normal pileup caller on the one-sample fixture taken as
        // the tumor: the VCF and its index, and a coverage track whose every
        // row has its section header, across the tiny shards.
        {"Somapile",
         "Somapile",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", kSimRegions},
         {"--tumor_sample", "sampleA", "--verbose_wiggle_file", "--tumor_depth_out", "{td.wig}", "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf},
          {"calls.vcf.gz.tbi", OutputKind::VcfIndex},
          {"td.wig", OutputKind::Table}}},
        // The structural-variant kit: clip loci and abnormal pairs of
        // every planted event across the small shards' seams.
        {"Somrearr",
         "Somrearr",
         {},
         {"-r", dataPath("sv/ref.fa"), "-i", dataPath("sv/tumor.bam"), "-i", dataPath("sv/normal.bam")},
         {"--tumor_sample", "T", "--normal_sample", "N", "--data_tmp_output", "{d.vcf.gz}", "--mate_tmp_output",
          "{m.vcf.gz}", "{dir}/base"},
         {{"d.vcf.gz", OutputKind::Vcf},
          {"d.vcf.gz.tbi", OutputKind::VcfIndex},
          {"m.vcf.gz", OutputKind::Vcf},
          {"m.vcf.gz.tbi", OutputKind::VcfIndex}}},
        // The combined caller without its structural-variant half on the
        // structural-variant kit: the small-variant VCF with its index, the
        // realigned-read BAM and the area information of the called regions.
        {"Somscan",
         "Somscan",
         {},
         {"-r", dataPath("sv/ref.fa"), "-i", dataPath("sv/tumor.bam"), "-i", dataPath("sv/normal.bam")},
         {"--tumor_sample", "T", "--normal_sample", "N", "--disable_detector", "sv", "--bam_output", "{hap.bam}",
          "--area_info", "{area.txt}", "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf},
          {"calls.vcf.gz.tbi", OutputKind::VcfIndex},
          {"hap.bam", OutputKind::Bam},
          {"hap.bam.bai", OutputKind::BamIndex},
          {"area.txt", OutputKind::Table}}},
        // With the structural-variant half: the evidence of every shard
        // resolved after the traversal (the translocation's breakend pairs),
        // and in syn mode the symbolic records.
        {"Somscan_sv",
         "Somscan",
         {},
         {"-r", dataPath("sv/ref.fa"), "-i", dataPath("sv/tumor.bam"), "-i", dataPath("sv/normal.bam")},
         {"--tumor_sample", "T", "--normal_sample", "N", "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf}, {"calls.vcf.gz.tbi", OutputKind::VcfIndex}}},
        {"Somscan_syn",
         "Somscan",
         {},
         {"-r", dataPath("sv/ref.fa"), "-i", dataPath("sv/tumor.bam"), "-i", dataPath("sv/normal.bam")},
         {"--tumor_sample", "T", "--normal_sample", "N", "--syn_mode", "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf}, {"calls.vcf.gz.tbi", OutputKind::VcfIndex}}},
        // The tumor/normal fixture with dbSNP: the call statistics and the
        // five tracks, whose sections meet across shard seams, around
        // chr3's N run and at contig starts; normal mates that overlap.
        {"Somapile_pair",
         "Somapile",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("somatic/tumor.bam"), "-i", dataPath("somatic/normal.bam"),
          "--interval", "chr1:1-4000,chr1:9001-12000,chr3:4001-8000"},
         {"--tumor_sample", "T", "--normal_sample", "N", "--dbsnp", dataPath("somatic/germline.vcf.gz"),
          "--call_stats_out", "{cs.txt}", "--stdcov_out", "{std.wig}", "--q20cov_out", "{q20.wig}", "--power_out",
          "{pw.wig}", "--tumor_depth_out", "{td.wig}", "--normal_depth_out", "{nd.wig}", "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf},
          {"calls.vcf.gz.tbi", OutputKind::VcfIndex},
          {"cs.txt", OutputKind::Table},
          {"std.wig", OutputKind::Table},
          {"q20.wig", OutputKind::Table},
          {"pw.wig", OutputKind::Table},
          {"td.wig", OutputKind::Table},
          {"nd.wig", OutputKind::Table}}},
        // The contamination table and the base report, whose rows follow the
        // shards' order, over the contig ends and repeats.
        {"Taintrate",
         "Taintrate",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", kSimRegions},
         {"--pop_vcf", dataPath("taintrate/pop.vcf.gz"), "--genotype_vcf", dataPath("taintrate/geno.vcf.gz"),
          "--min_basecount", "100", "--base_report", "{sites.txt}", "{table.txt}"},
         {{"table.txt", OutputKind::Table}, {"sites.txt", OutputKind::Table}}},
        // One row per sample of the tumor/normal pair.
        {"Taintrate_samples",
         "Taintrate",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("somatic/tumor.bam"), "-i", dataPath("somatic/normal.bam"),
          "--interval", "chr1:1-15000,chr3:1-12000"},
         {"--type", "SAMPLE", "--pop_vcf", dataPath("taintrate/pop.vcf.gz"), "--genotype_vcf",
          dataPath("taintrate/geno.vcf.gz"), "--base_report", "{sites.txt}", "{table.txt}"},
         {{"table.txt", OutputKind::Table}, {"sites.txt", OutputKind::Table}}},
        // The tumor/normal assembly caller on the pair with a germline
        // resource: its header with both sample columns and the realigned
        // reads' BAM.
        {"Somassem2",
         "Somassem2",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("somatic/tumor.bam"), "-i", dataPath("somatic/normal.bam"),
          "--interval", "chr1:1-4000,chr1:9001-12000,chr3:4001-8000"},
         {"--tumor_sample", "T", "--normal_sample", "N", "--germline_vcf", dataPath("somatic/germline.vcf.gz"),
          "--bam_output", "{hap.bam}", "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf},
          {"calls.vcf.gz.tbi", OutputKind::VcfIndex},
          {"hap.bam", OutputKind::Bam},
          {"hap.bam.bai", OutputKind::BamIndex}}},
        // Het sites of the simulated tumor/normal pair over its targets, two
        // of them in one window and one over chr3's N run, and the segments
        // and parameters modelled from them.
        {"Somdosage",
         "Somdosage",
         {{"t.tn.tsv", tumorCopyNumberInputs(readFile(dataPath("cnv/pair_targets.bed")), "T").table},
          {"t.seg", tumorCopyNumberInputs(readFile(dataPath("cnv/pair_targets.bed")), "T").segments}},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("cnv/pair_tumor.bam"), "-i", dataPath("cnv/pair_normal.bam"),
          "--interval", dataPath("cnv/pair_targets.bed")},
         {"--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", "{t.tn.tsv}", "--cnv", "{t.seg}", "{dir}/out"},
         {{"out_normal.het", OutputKind::Table},
          {"out_tumor.het", OutputKind::Table},
          {"out.seg", OutputKind::Table},
          {"out.af.param", OutputKind::Table},
          {"out.cr.param", OutputKind::Table}}},
        // The caller without a normal: its regions are cut from the tumor's
        // evidence alone, over a germline deletion whose anchor and deleted
        // bases small shards put into different windows.
        {"Somassem2_tumor_only",
         "Somassem2",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("somatic/tumor.bam"), "--interval", "chr1:1-15000,chr3:1-12000"},
         {"--tumor_sample", "T", "--bam_output", "{hap.bam}", "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf},
          {"calls.vcf.gz.tbi", OutputKind::VcfIndex},
          {"hap.bam", OutputKind::Bam},
          {"hap.bam.bai", OutputKind::BamIndex}}},
        // The first-generation tumor/normal caller: its calls, the realigned
        // reads and the area information per genotyped region.
        {"Somassem",
         "Somassem",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("somatic/tumor.bam"), "-i", dataPath("somatic/normal.bam"),
          "--interval", "chr1:1-4000,chr1:9001-12000,chr3:4001-8000"},
         {"--tumor_sample", "T", "--normal_sample", "N", "--bam_output", "{hap.bam}", "--area_info", "{area.txt}",
          "{calls.vcf.gz}"},
         {{"calls.vcf.gz", OutputKind::Vcf},
          {"calls.vcf.gz.tbi", OutputKind::VcfIndex},
          {"hap.bam", OutputKind::Bam},
          {"hap.bam.bai", OutputKind::BamIndex},
          {"area.txt", OutputKind::Table}}},
        // Training samples of two pairs (the simulated truth with bcftools'
        // calls, twice), dumped as a table with each
        // row's set and probability, the forests trained on them and the
        // tuning report. The parameter file names the outputs in the
        // layout's folder.
        {"Somforestfit",
         "Somforestfit",
         {{"param.json", "{\"TruthVCF\": \"" + dataPath("somforestfit/truth.vcf.gz") + "," +
                             dataPath("somforestfit/truth.vcf.gz") + "\", \"InputVCF\": \"" +
                             dataPath("somforestfit/calls.vcf.gz") + "," + dataPath("somforestfit/calls.vcf.gz") +
                             "\", \"FeaturesSNP\": \"QUAL,DP,MQ0F,DP4[2]\", \"FeaturesINDEL\": \"QUAL,IDV,IMF\", "
                             "\"Model_Params_File\": \"{dir}/model.bin\", \"Tuning_Info\": \"{dir}/tuning.txt\", "
                             "\"Preset_Params\": {\"max_num_of_tree_in_the_forest\": 20, "
                             "\"Training_Percentage\": 0.6}}"}},
         {"-r", dataPath("sim/ref.fa")},
         {"-p", "{param.json}", "--dump_samples", "{samples.tsv}"},
         {{"samples.tsv", OutputKind::Table},
          {"tuning.txt", OutputKind::Table},
          {"model.bin", OutputKind::ModelPayload}}},
        // A script's depth per position: per-window fetches and counts, the
        // text of each shard handed through accumulate in shard order.
        {"Python_depth",
         "Python",
         {},
         {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval",
          "chr1:1-3000,chr1:218001-220000,chr3:4001-6000"},
         {dataPath("python/depth.py"), "Algo", "{depth.txt}"},
         {{"depth.txt", OutputKind::Table}}},
    };
    return cases;
}

class ShardInvariance : public ::testing::TestWithParam<InvarianceCase> {};

TEST_P(ShardInvariance, SameOutputsForAnyThreadsAndShards) { expectShardInvariant(GetParam()); }

// Files of the user's named like parts of the outputs stay as they were.
TEST_P(ShardInvariance, PartLookalikesSpared) { expectPartLookalikesSpared(GetParam()); }

// A full disk or an interrupt, each made to happen at a known point, leaves
// no output that passes for finished; an interrupt once the run has kept its
// outputs leaves them whole. Python's output is its script's own file,
// written where and how the script likes: the run cannot know it.
TEST_P(ShardInvariance, FailuresLeaveNothing) {
    if (GetParam().status != 0) GTEST_SKIP() << "the case's run fails anyway";
    if (GetParam().algo == "Python") GTEST_SKIP() << "the script writes its own files";
    expectFailuresLeaveNothing(GetParam());
}

// Every file a --shard run writes is a part of that run and says so. The
// dense cases repeat their algos' outputs; a Python script's files are its
// own (README: the script sees the mode, nothing marks what it writes).
TEST_P(ShardInvariance, ShardRunOutputsRecordTheirRun) {
    if (GetParam().name.find("_dense") != std::string::npos) GTEST_SKIP() << "its algo's other case runs it";
    if (GetParam().algo == "Python") GTEST_SKIP() << "the script writes its own files";
    expectShardRunRecorded(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, ShardInvariance, ::testing::ValuesIn(invarianceCases()),
                         [](const ::testing::TestParamInfo<InvarianceCase>& info) { return info.param.name; });

// Every file an algo reads through its own options, and each index beside
// one, once under each kind of output (expectInputsSpared): the cases above
// whose segment names a file, and cases for the options they leave out.
// Python is not among them: its words are its script's, which may write
// where it likes.
std::vector<InvarianceCase> collisionCases() {
    std::vector<InvarianceCase> cases;
    for (const InvarianceCase& c : invarianceCases()) {
        if (c.algo == "Python") continue;
        bool reads = false;
        for (const std::string& word : c.segment) {
            reads |= word.find(OLVEX_TEST_DATA) != std::string::npos;
            for (const auto& file : c.files) reads |= word.find("{" + file.first + "}") != std::string::npos;
        }
        if (reads) cases.push_back(c);
    }
    const std::vector<std::string> simRun = {"-r",         dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"),
                                             "--interval", "chr1:1-4000"};
    const std::string sites = dataPath("mixscore/truth.vcf.gz");
    const std::vector<InvarianceOutput> vcfOut = {{"calls.vcf.gz", OutputKind::Vcf},
                                                  {"calls.vcf.gz.tbi", OutputKind::VcfIndex}};
    cases.push_back({"Pileupcall_dbsnp", "Pileupcall", {}, simRun, {"--dbsnp", sites, "{calls.vcf.gz}"}, vcfOut});
    cases.push_back({"Assemcall_given", "Assemcall", {}, simRun, {"--given", sites, "{calls.vcf.gz}"}, vcfOut});
    cases.push_back({"Germscan_dbsnp", "Germscan", {}, simRun, {"-d", sites, "{calls.vcf.gz}"}, vcfOut});
    std::vector<InvarianceOutput> somaticOut = vcfOut;
    somaticOut.push_back({"stats.txt", OutputKind::Table});
    cases.push_back({"Somapile_dbsnp_pon",
                     "Somapile",
                     {},
                     simRun,
                     {"--tumor_sample", "sampleA", "--dbsnp", sites, "--pon", dataPath("metrics/dbsnp.vcf.gz"),
                      "--call_stats_out", "{stats.txt}", "{calls.vcf.gz}"},
                     somaticOut});
    // Indelshift refuses intervals; the run ends before it reads.
    cases.push_back({"Indelshift_known_sites",
                     "Indelshift",
                     {},
                     {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam")},
                     {"-k", sites, "{out.bam}"},
                     {{"out.bam", OutputKind::Bam}, {"out.bam.bai", OutputKind::BamIndex}}});
    return cases;
}

class OutputCollision : public ::testing::TestWithParam<InvarianceCase> {};

TEST_P(OutputCollision, EveryOutputSparesEveryInput) { expectInputsSpared(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, OutputCollision, ::testing::ValuesIn(collisionCases()),
                         [](const ::testing::TestParamInfo<InvarianceCase>& info) { return info.param.name; });

// The text files the cases read whose readers read a kind of file that no
// --shard run writes, by file name. Every other file a case reads that a
// part could stand for (a VCF, a score file, a table, a list) is given as a
// part of a run.
const std::map<std::string, std::string>& textInputsNoShardRunWrites() {
    static const std::map<std::string, std::string> names = {
        {"t.tn.tsv", "a tangent-normal table: Somdosage and CNV, which have no --shard runs, write it"},
        {"t.seg", "a copy-number segmentation: CNV, which has no --shard runs, writes it"},
        {"bundle.model", "a sealed model: a training run, which has no --shard runs, writes it"},
        {"calls.model", "a sealed model: a training run, which has no --shard runs, writes it"},
        {"capture_targets.bed", "a target list: the user's own, no run writes one"},
        {"genes.txt", "a gene list: the user's own, no run writes one"},
    };
    return names;
}

class PartAsInput : public ::testing::TestWithParam<InvarianceCase> {};

// A part of a --shard run given where a whole file is read is refused,
// naming the part: read as a whole file, it would leave the other ranges'
// records out without a word.
TEST_P(PartAsInput, RefusedNamingThePart) {
    std::set<std::string> seen;
    expectPartsRefusedAsInputs(
        GetParam(),
        [] {
            std::set<std::string> names;
            for (const auto& [name, reason] : textInputsNoShardRunWrites()) names.insert(name);
            return names;
        }(),
        seen);
}

INSTANTIATE_TEST_SUITE_P(Cases, PartAsInput, ::testing::ValuesIn(collisionCases()),
                         [](const ::testing::TestParamInfo<InvarianceCase>& info) { return info.param.name; });

// Options that name a file an algo reads and that no case gives, each with
// its reason: algo, option (or "option key" for a key of its text).
constexpr const char* kVcfDoor =
    "a VCF read through VCFCache, which refuses a part (VCFCache_test; PartialReads gives one as --dbsnp)";

const std::map<std::pair<std::string, std::string>, std::string>& optionsNoCaseGives() {
    static const std::map<std::pair<std::string, std::string>, std::string> options = {
        {{"Germscan", "given"}, kVcfDoor},
        {{"Jointcall", "dbsnp"}, kVcfDoor},
        {{"Pileupcall", "given"}, kVcfDoor},
        {{"Somapile", "cosmic"}, kVcfDoor},
        {{"Somassem", "cosmic"}, kVcfDoor},
        {{"Somassem", "dbsnp"}, kVcfDoor},
        {{"Somassem", "pon"}, kVcfDoor},
        {{"Somassem2", "pon"}, kVcfDoor},
        {{"Indelshift", "interval_list"}, "an interval list: the user's own, no run writes one"},
        {{"Jointcall", "split_by_sample"}, "a split configuration: the user's own, no run writes one"},
        {{"Mixfilter", "recal"}, "the one-model spelling of --vqsr_model's recal=, which the Mixfilter case gives"},
        {{"Mixfilter", "tranches_file"},
         "the one-model spelling of --vqsr_model's tranches_file=, which the Mixfilter case gives"},
        {{"Phredmend", "after"}, "plot mode, which no case runs: PartialReads gives it a calibration partial"},
        {{"Phredmend", "before"}, "plot mode, which no case runs: read as --after is"},
        {{"Phredmend", "pmnd"}, "plot mode, which no case runs: read as --after is"},
        {{"Somdosage", "tumor_het"},
         "a pileup table read through DataLines, which refuses a part (DataReader.PartsOfARunAreRefused)"},
    };
    return options;
}

// Every option of a product algo that names a file it reads, and every key
// of an option's text that does, is given by some case of that algo that the
// collision and part tests run (collisionCases), or listed with its reason;
// every listed exception and text reader is still needed.
TEST(ShardInvarianceCases, GiveEveryOptionThatReadsAFile) {
    const std::vector<InvarianceCase> cases = collisionCases();
    auto given = [&](const std::string& algo, const std::function<bool(const std::string&)>& matches) {
        for (const InvarianceCase& c : cases)
            if (c.algo == algo)
                for (const std::string& word : c.segment)
                    if (matches(word)) return true;
        return false;
    };
    std::set<std::pair<std::string, std::string>> excepted;
    for (const std::string& algo : productAlgos()) {
        if (algo == "Python") continue;  // its words are its script's
        const auto help = helpModeAlgo(algo.c_str());
        for (const AlgoOptionInfo& o : help->declaredOptions) {
            if (o.file == AlgoOptionInfo::READS_FILE) {
                const std::pair<std::string, std::string> key(algo, o.name);
                const bool named = given(algo, [&](const std::string& w) {
                    return w == "--" + o.name || (o.letter && w == std::string("-") + o.letter);
                });
                if (optionsNoCaseGives().count(key))
                    excepted.insert(key);
                else
                    EXPECT_TRUE(named) << algo << " --" << o.name << " names a file it reads, and no case gives it";
            }
            if (!o.keys) continue;
            for (const OptionKey& k : o.keys->keys()) {
                if (k.file != OptionKey::READS_FILE) continue;
                const std::pair<std::string, std::string> key(algo, o.name + " " + k.name);
                const bool named =
                    given(algo, [&](const std::string& w) { return w.find(k.name + "=") != std::string::npos; });
                if (optionsNoCaseGives().count(key))
                    excepted.insert(key);
                else
                    EXPECT_TRUE(named) << algo << " --" << o.name << " " << k.name
                                       << "= names a file it reads, and no case gives it";
            }
        }
    }
    for (const auto& [key, reason] : optionsNoCaseGives())
        EXPECT_TRUE(excepted.count(key)) << key.first << " " << key.second << " is listed but declared no more ("
                                         << reason << ")";
    std::set<std::string> read;
    for (const InvarianceCase& c : cases) {
        TempDir caseDir;
        writeCaseFiles(c, caseDir.file("probe"), caseDir.path());
        for (const std::string& input : segmentInputs(c, caseDir.file("probe"), caseDir.path()))
            read.insert(std::filesystem::path(input).filename().string());
    }
    for (const auto& [name, reason] : textInputsNoShardRunWrites())
        EXPECT_TRUE(read.count(name)) << name << " is listed but no case reads it (" << reason << ")";
}

// Algos whose close writes no output yet: their collected data is held
// equal across thread counts, shard and window sizes by their own tests. An
// algo leaves this list when its outputs land and it gets a case above.
const std::set<std::string>& collectedDataAlgos() {
    static const std::set<std::string> algos = {};
    return algos;
}

TEST(ShardInvarianceCases, CoverExactlyTheProductAlgos) {
    std::set<std::string> product(productAlgos().begin(), productAlgos().end()), covered = collectedDataAlgos();
    for (const InvarianceCase& c : invarianceCases()) {
        EXPECT_TRUE(product.count(c.algo)) << "case " << c.name << " runs " << c.algo << ", not a product algo";
        covered.insert(c.algo);
    }
    for (const std::string& algo : product) EXPECT_TRUE(covered.count(algo)) << algo << " has no invariance case";
}

// What the masks hide and what they leave: a difference in a hidden part
// compares equal, any other difference does not.
TEST(ShardInvarianceHarness, MasksHideOnlyDatesAndCommandLines) {
    const char pg[] = "@PG\tID:zelkorin-Bamsink\tCL:olvex -t 1 --algo Bamsink a.bam\tPN:zelkorin-Bamsink\tVN:1\n";
    const char cmd[] =
        "##ZelkorinCommandLine.X=<ID=X,Version=\"1.0\",Date=\"2024-01-01T00:00:00Z\",CommandLine=\"olvex -t 1\">\n";
    struct Case {
        OutputKind kind;
        std::string a, b;
        bool equal;
    } cases[] = {
        {OutputKind::Bam, pg,
         "@PG\tID:zelkorin-Bamsink\tCL:olvex -t 8 --algo Bamsink b.bam\tPN:zelkorin-Bamsink\tVN:1\n", true},
        {OutputKind::Bam, pg,
         "@PG\tID:zelkorin-Bamsink\tCL:olvex -t 1 --algo Bamsink a.bam\tPN:zelkorin-Bamsink\tVN:2\n", false},
        {OutputKind::Bam, pg, "@PG\tID:zelkorin-Bamsink\tPN:zelkorin-Bamsink\tVN:1\n", false},
        {OutputKind::Bam, "@CO\tCL:a\n", "@CO\tCL:b\n", false},
        {OutputKind::Bam, "r1\t0\tchr1\t5\n", "r1\t0\tchr1\t6\n", false},
        {OutputKind::Vcf, "##fileDate=20240101\n#CHROM\n", "##fileDate=20250202\n#CHROM\n", true},
        {OutputKind::Vcf, "##fileDate=20240101\n#CHROM\n", "#CHROM\n", false},
        {OutputKind::Vcf, cmd,
         "##ZelkorinCommandLine.X=<ID=X,Version=\"1.0\",Date=\"2025-02-02T10:00:00Z\",CommandLine=\"olvex -t 8\">\n",
         true},
        {OutputKind::Vcf, cmd,
         "##ZelkorinCommandLine.X=<ID=X,Version=\"1.1\",Date=\"2024-01-01T00:00:00Z\",CommandLine=\"olvex -t 1\">\n",
         false},
        {OutputKind::Vcf, "chr1\t5\t.\tA\tC\n", "chr1\t5\t.\tA\tG\n", false},
        {OutputKind::Table, "#ZelkorinCommandLine: olvex -t 1\nA\tB\n1\t2\n",
         "#ZelkorinCommandLine: olvex -t 8\nA\tB\n1\t2\n", true},
        {OutputKind::Table, "#ZelkorinCommandLine: olvex\nA\tB\n1\t2\n", "#ZelkorinCommandLine: olvex\nA\tB\n1\t3\n",
         false},
        {OutputKind::Table, "#ZelkorinCommandLine: olvex\n", "#ZelkorinCommandLine: olvex\n\n", false},
        // A rule belongs to its kind only.
        {OutputKind::Table, "##fileDate=1\n", "##fileDate=2\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " | " + c.b);
        EXPECT_EQ(maskedText(c.kind, c.a) == maskedText(c.kind, c.b), c.equal);
    }
}

// Score files compare without `order` and without the order of their lines.
TEST(ShardInvarianceHarness, ScoreInfoHidesOnlyOrder) {
    const std::string head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string a = "c1\t5\t*\t*\t*\t*\t*\t-3;150;1200;65;7;r1\n",
                      b = "c1\t5\t*\t*\t*\t*\t*\t-3;150;1200;65;2;r2\n";
    EXPECT_EQ(scoreInfoText(head + a + b), scoreInfoText(head + b + a));
    EXPECT_EQ(scoreInfoText(head + a), head + "c1\t5\t*\t*\t*\t*\t*\t-3;150;1200;65;*;r1\n");
    EXPECT_NE(scoreInfoText(head + a), scoreInfoText(head + "c1\t5\t*\t*\t*\t*\t*\t-3;150;1200;65;7;r3\n"));
    EXPECT_NE(scoreInfoText(head + a), scoreInfoText(head + "c1\t5\t*\t*\t*\t*\t*\t-3;151;1200;65;7;r1\n"));
    EXPECT_NE(scoreInfoText(head + a), scoreInfoText("##fileformat=VCFv4.1\n" + a));
}

// The shard bound without a run, for the reference of tests/data/sim
// (chr1 220000, chr2 150000, chr3 60000 bases): each contig or padded piece
// in 300-base shards plus one, and one for the unmapped reads; a piece on a
// contig the run does not know counts as the whole genome.
TEST(ShardInvarianceHarness, ShardBoundCountsEveryPiece) {
    const long genome = (734 + 1) + (500 + 1) + (200 + 1) + 1;
    struct Case {
        std::vector<std::string> options;
        long bound;
    } cases[] = {
        {{}, genome},
        {{"--interval", "chr1:1-4000,NO_COOR"}, 1 + (14 + 1) + 1},
        {{"--interval", "chr2:70000-70100", "--interval_padding", "150"}, 1 + (2 + 1)},
        {{"--interval", "chr3", "--interval_padding", "150"}, 1 + (200 + 1)},
        {{"--interval", "chr1:1-300,chr1:301-600"}, 1 + 2 * (1 + 1)},
        {{"--interval", "chrZ:1-10"}, 1 + genome},
    };
    TempDir dir;
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.options));
        InvarianceCase c{"bound", "Bamsink", {}, {"-r", dataPath("sim/ref.fa")}, {"{out.bam}"}, {}};
        c.options.insert(c.options.end(), k.options.begin(), k.options.end());
        EXPECT_EQ(shardCountBound(c, invarianceLayouts()[1], dir.path(), dir.path()), k.bound);
    }
    // A BED file's lines, padded: 0-based starts, so 100 and 60 bases.
    InvarianceCase bed{"bound",
                       "Bamsink",
                       {{"t.bed", "track name=t\nchr1\t999\t1099\nchr2\t0\t60\n"}},
                       {"-r", dataPath("sim/ref.fa"), "--interval", "{t.bed}", "--interval_padding", "100"},
                       {"{out.bam}"},
                       {}};
    writeCaseFiles(bed, dir.path(), dir.path());
    EXPECT_EQ(shardCountBound(bed, invarianceLayouts()[1], dir.path(), dir.path()), 1 + (2 + 1) + (1 + 1));
}

// Each kind reads back through its reader: a BGZF VCF as its text, a tabix
// index as the contigs it lists and the records it finds.
TEST(ShardInvarianceHarness, VcfKindsReadBackTheText) {
    for (const char* tool : {"bgzip", "tabix", "gzip"}) ASSERT_TRUE(haveProgram(tool)) << tool << " is missing";
    TempDir dir;
    const std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=c1>\n##contig=<ID=c2>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        "c1\t5\t.\tA\tC\t.\t.\t.\nc2\t7\t.\tG\tT\t.\t.\t.\n";
    writeFile(dir.file("v.vcf"), text);
    runOk({"bgzip", "-k", dir.file("v.vcf")});
    runOk({"tabix", "-p", "vcf", dir.file("v.vcf.gz")});
    EXPECT_EQ(readBack(OutputKind::Vcf, dir.file("v.vcf")), text);
    EXPECT_EQ(readBack(OutputKind::Vcf, dir.file("v.vcf.gz")), text);
    EXPECT_EQ(readBack(OutputKind::VcfIndex, dir.file("v.vcf.gz.tbi")),
              "c1\nc2\nc1\t5\t.\tA\tC\t.\t.\t.\nc2\t7\t.\tG\tT\t.\t.\t.\n");
}

}  // namespace

}  // namespace ShardInvariance_test
