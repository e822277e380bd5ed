// Somdosage through the executable: both het files of a simulated
// tumor/normal pair against samtools mpileup counts and scipy's binomial
// (het_oracle.py), the site rules on hand-made reads, the construction and
// open checks with their exact texts, and how open lines the tangent-normal
// table up with the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/Somdosage.h"
#include "algo/cnv/Target.h"
#include "readdata/FastaReference.h"
#include "readdata/IntervalList.h"
#include "support/RunCases.h"
#include "support/TestSupport.h"
#include "support/TumorCopyNumberInputs.h"

namespace Somdosage_test {

using namespace olvex::test;

namespace {

// One site of the hand-made reads: the reference base there and the reads
// of each sample as letter-count words ("A8 g7 G5q19 A5m29": eight A, seven
// lower-case g, five G of base quality 19, five A of mapping quality 29).
struct SiteCase {
    const char* label;
    char refBase;
    const char* normal;
    const char* tumor;
    const char* other;         // a third sample's reads
    const char* normalCounts;  // "ref alt" of the normal's het line, "" for none
    const char* tumorCounts;   // the same for the tumor's
};

// In the intervals unless said otherwise (the gap case lies between two).
const SiteCase kSites[] = {
    {"depth 14 is below min_raw_reads", 'A', "A7 G7", "A8 G7", "", "", ""},
    {"depth 15 is tested", 'A', "A8 G7", "A10 G10", "", "8 7", "10 10"},
    {"one letter only (f = d)", 'A', "G16", "A8 G8", "", "", ""},
    {"N reads only (f = 0)", 'A', "N20", "A8 G8", "", "", ""},
    {"N reads count toward depth only (P 0.754)", 'A', "N10 A6 G4", "A5 G5 N5", "", "6 4", "5 5"},
    {"reference N: no site (A6 G4 N12)", 'N', "A6 G4 N12", "A8 G8", "", "", ""},
    {"reference of another letter: no site", 'R', "A8 G8", "A8 G8", "", "", ""},
    {"lower-case reference base", 'g', "A7 G9", "A8 G8", "", "9 7", "8 8"},
    {"lower-case read bases", 'A', "a8 g7", "c15", "", "8 7", "0 15"},
    {"every other base is alternate", 'A', "A8 C4 G4 T4", "A5 T10", "", "8 12", "5 10"},
    {"no tumor site where the normal is homozygous", 'A', "A16", "A8 G8", "", "", ""},
    {"tumor depth 14: no tumor site", 'A', "A8 G8", "A7 G7", "", "8 8", ""},
    {"tumor of N reads only: no tumor site", 'A', "A8 G8", "N15", "", "8 8", ""},
    {"a third sample never counts", 'A', "A8 G7", "A8 G7", "G30", "8 7", "8 7"},
    {"low base and mapping qualities are left out", 'A', "A8 G7 G5q19 A5m29", "A8 G7 A9m29", "", "8 7", "8 7"},
    {"worked P 0.041: not heterozygous", 'A', "A15 G5", "A8 G8", "", "", ""},
    {"worked P 0.115: heterozygous", 'A', "A14 G6", "A8 G8", "", "14 6", "8 8"},
    {"worked P 1.18: heterozygous", 'A', "A10 G10", "A8 G8", "", "10 10", "8 8"},
};
const int kFirstSite = 100, kSiteStep = 30;  // 1-based position of site i: 100 + 30 i
const int kGapSite = 730;                    // between the two intervals of kSitesBed
const char kSitesBed[] = "chrA\t50\t700\ta1\nchrA\t760\t1150\ta2\n";
const int kContigA = 1200, kContigB = 300;

struct ReadWord {
    char base;
    int count, baseQual = 30, mapQual = 60;
};

std::vector<ReadWord> readWords(const char* spec) {
    std::vector<ReadWord> words;
    std::istringstream in(spec);
    for (std::string w; in >> w;) {
        ReadWord r{w[0], std::atoi(w.c_str() + 1)};
        if (size_t q = w.find('q'); q != std::string::npos) r.baseQual = std::atoi(w.c_str() + q + 1);
        if (size_t m = w.find('m'); m != std::string::npos) r.mapQual = std::atoi(w.c_str() + m + 1);
        words.push_back(r);
    }
    return words;
}

// One-base reads of every case on chrA (reads of each sample in its own
// read group); chrB has none.
std::string sitesSam() {
    std::string sam =
        "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chrA\tLN:1200\n@SQ\tSN:chrB\tLN:300\n"
        "@RG\tID:n\tSM:N\n@RG\tID:t\tSM:T\n@RG\tID:x\tSM:X\n";
    int serial = 0;
    auto add = [&](int pos, const char* spec, const char* group) {
        for (const ReadWord& r : readWords(spec))
            for (int i = 0; i < r.count; ++i)
                sam += "r" + std::to_string(serial++) + "\t0\tchrA\t" + std::to_string(pos) + "\t" +
                       std::to_string(r.mapQual) + "\t1M\t*\t0\t0\t" + std::string(1, r.base) + "\t" +
                       std::string(1, static_cast<char>(33 + r.baseQual)) + "\tRG:Z:" + group + "\n";
    };
    for (size_t i = 0; i < std::size(kSites); ++i) {
        const int pos = kFirstSite + kSiteStep * static_cast<int>(i);
        add(pos, kSites[i].normal, "n");
        add(pos, kSites[i].tumor, "t");
        add(pos, kSites[i].other, "x");
    }
    add(kGapSite, "A8 G8", "n");
    add(kGapSite, "A8 G8", "t");
    return sam;
}

std::string sitesReference() {
    std::string a = randomBases(kContigA, 160), b = randomBases(kContigB, 161);
    for (size_t i = 0; i < std::size(kSites); ++i) a[size_t(kFirstSite + kSiteStep * int(i) - 1)] = kSites[i].refBase;
    a[kGapSite - 1] = 'A';
    return ">chrA\n" + a + "\n>chrB\n" + b + "\n";
}

// The hand-made reads with their reference, intervals, and a tangent-normal
// table and segment file of the tumor over the two intervals.
struct Fixture {
    TempDir dir;
    std::string ref = dir.file("ref.fa"), bam = dir.file("sites.bam"), bed = dir.file("sites.bed");
    std::string table = dir.file("t.tn.tsv"), segments = dir.file("t.seg");

    Fixture() {
        writeFile(ref, sitesReference());
        runOk({"samtools", "faidx", ref});
        writeFile(dir.file("sites.sam"), sitesSam());
        runOk({"samtools", "sort", "--no-PG", "-o", bam, dir.file("sites.sam")});
        runOk({"samtools", "index", bam});
        writeFile(bed, kSitesBed);
        writeFile(table, "contig\tstart\tstop\tname\tT\nchrA\t51\t700\ta1\t0.5\nchrA\t761\t1150\ta2\t-0.5\n");
        writeFile(segments,
                  "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                  "T\tchrA\t51\t1150\t2\t0.0\t0\n");
    }

    // The run's words: executable options, the algo, `options`, then the
    // output prefix out.
    std::vector<std::string> words(const std::vector<std::string>& options, bool reads = true) const {
        std::vector<std::string> w = {olvexBin(), "-r", ref};
        if (reads) w.insert(w.end(), {"-i", bam});
        w.insert(w.end(), {"--interval", bed, "--algo", "Somdosage"});
        // The fixture's own value of each option, unless the case gives one
        // (an option is given once).
        const std::pair<const char*, std::string> own[] = {
            {"--tumor_sample", "T"}, {"--normal_sample", "N"}, {"--tan_normal", table}, {"--cnv", segments}};
        for (const auto& [name, value] : own)
            if (std::find(options.begin(), options.end(), name) == options.end()) w.insert(w.end(), {name, value});
        w.insert(w.end(), options.begin(), options.end());
        w.push_back(dir.file("out"));
        return w;
    }
};

std::string expectedHets(bool normal) {
    std::string text = normal ? "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n" : "";
    for (size_t i = 0; i < std::size(kSites); ++i) {
        const char* counts = normal ? kSites[i].normalCounts : kSites[i].tumorCounts;
        if (!*counts) continue;
        std::istringstream in(counts);
        int ref = 0, alt = 0;
        in >> ref >> alt;
        text += "chrA\t" + std::to_string(kFirstSite + kSiteStep * int(i)) + "\t" + std::to_string(ref) + "\t" +
                std::to_string(alt) + "\n";
    }
    return text;
}

}  // namespace

// Every site rule on one window of hand-made reads: both files whole, in
// position order, at one thread and at four with one shard a site.
TEST(SomdosageSites, HandMadeReadsGiveTheExpectedHetFiles) {
    ASSERT_TRUE(requireProgram("samtools"));
    Fixture f;
    for (const std::vector<std::string>& layout :
         {std::vector<std::string>{}, std::vector<std::string>{"-t", "4", "--traverse_param", "17/13"}}) {
        std::vector<std::string> w = f.words({});
        w.insert(w.begin() + 1, layout.begin(), layout.end());
        CommandResult r = run(w);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(f.dir.file("out_normal.het")), expectedHets(true));
        EXPECT_EQ(readFile(f.dir.file("out_tumor.het")), expectedHets(false));
    }
}

// The two-sided test of the largest count, at the worked values.
TEST(SomdosageSites, HetPValueAtTheWorkedValues) {
    const struct {
        int depth, largest;
        double p, within;
    } cases[] = {{20, 15, 0.041, 5e-4}, {20, 14, 0.115, 5e-4}, {20, 10, 1.18, 5e-3}, {10, 6, 0.754, 5e-4}};
    for (const auto& c : cases)
        EXPECT_NEAR(Somdosage::hetPValue(c.depth, c.largest), c.p, c.within) << c.depth << " " << c.largest;
}

// Every het line of a simulated pair equals the mpileup counts at the sites
// scipy's binomial calls heterozygous in the normal, and a third of the
// normal's sites at least are there (germline SNPs about every 60 bases).
TEST(SomdosageSites, SimulatedPairEqualsMpileupAndScipy) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requirePython("scipy"));
    TempDir dir;
    const std::string ref = dataPath("sim/ref.fa"), bed = dataPath("cnv/pair_targets.bed");
    const std::string tumor = dataPath("cnv/pair_tumor.bam"), normal = dataPath("cnv/pair_normal.bam");
    const TumorCopyNumberInputs inputs = tumorCopyNumberInputs(readFile(bed), "T");
    writeFile(dir.file("t.tn.tsv"), inputs.table);
    writeFile(dir.file("t.seg"), inputs.segments);
    runOk({python3(), std::string(OLVEX_TEST_SRC) + "/algo/cnv/het_oracle.py", ref, bed, tumor, normal,
           dir.file("want_normal.het"), dir.file("want_tumor.het")});
    runOk({olvexBin(),
           "-t",
           "3",
           "-r",
           ref,
           "-i",
           tumor,
           "-i",
           normal,
           "--interval",
           bed,
           "--algo",
           "Somdosage",
           "--tumor_sample",
           "T",
           "--normal_sample",
           "N",
           "--tan_normal",
           dir.file("t.tn.tsv"),
           "--cnv",
           dir.file("t.seg"),
           dir.file("out")});
    const std::string want = readFile(dir.file("want_normal.het"));
    EXPECT_GT(splitLines(want).size(), 120u);
    EXPECT_EQ(readFile(dir.file("out_normal.het")), want);
    EXPECT_EQ(readFile(dir.file("out_tumor.het")), readFile(dir.file("want_tumor.het")));
}

// The modelled files of the simulated pair: a second run writes them byte
// for byte again, and the tumor's het file given back as tumor_het without
// reads gives the same segments.
TEST(SomdosageClose, ModelledFilesRepeatAndComeBackFromTheTumorHetFile) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string bed = dataPath("cnv/pair_targets.bed");
    const TumorCopyNumberInputs inputs = tumorCopyNumberInputs(readFile(bed), "T");
    writeFile(dir.file("t.tn.tsv"), inputs.table);
    writeFile(dir.file("t.seg"), inputs.segments);
    // With reads, or with the het file of out a.
    auto words = [&](bool reads, const std::string& out) {
        std::vector<std::string> w = {olvexBin(), "-t", "3", "-r", dataPath("sim/ref.fa"), "--interval", bed};
        if (reads) w.insert(w.end(), {"-i", dataPath("cnv/pair_tumor.bam"), "-i", dataPath("cnv/pair_normal.bam")});
        w.insert(w.end(), {"--algo", "Somdosage", "--tumor_sample", "T", "--normal_sample", "N", "--tan_normal",
                           dir.file("t.tn.tsv"), "--cnv", dir.file("t.seg")});
        if (!reads) w.insert(w.end(), {"--tumor_het", dir.file("a_tumor.het")});
        w.push_back(dir.file(out));
        return w;
    };
    runOk(words(true, "a"));
    runOk(words(true, "b"));
    runOk(words(false, "c"));
    const std::string seg = readFile(dir.file("a.seg"));
    EXPECT_GT(splitLines(seg).size(), 1u) << seg;
    for (const char* suffix : {".seg", ".af.param", ".cr.param"})
        EXPECT_EQ(readFile(dir.file(std::string("b") + suffix)), readFile(dir.file(std::string("a") + suffix)))
            << suffix;
    EXPECT_EQ(readFile(dir.file("c.seg")), seg);
    EXPECT_FALSE(std::filesystem::exists(dir.file("c_tumor.het")));
}

// Every check of the construction and of open, with its text and status:
// the options, then every table the algo reads (the tangent-normal table,
// the segment file and a tumor het file, each line read whole, positions
// within their contig, no file without a row); a failed run leaves no
// output. The accepted bounds run to the end.
TEST(SomdosageCommandLine, EveryCheckEndsTheRunWithItsMessage) {
    ASSERT_TRUE(requireProgram("samtools"));
    Fixture f;
    writeFile(f.dir.file("other.tn.tsv"), "contig\tstart\tstop\tname\tW\nchrA\t51\t700\ta1\t0.5\n");
    writeFile(f.dir.file("x.tn.tsv"), "contig\tstart\tstop\tname\tZ\nchrA\t51\t700\ta1\t0.5\n");
    const std::string segHeader = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    writeFile(f.dir.file("x.seg"), segHeader);
    writeFile(f.dir.file("w.seg"), segHeader + "W\tchrA\t51\t700\t1\t1.000000\t0\n");
    writeFile(f.dir.file("nanmean.seg"), segHeader + "T\tchrA\t51\t1150\t2\tnan\t0\n");
    // As an editor leaves it: an empty last line, and one of blanks.
    writeFile(f.dir.file("blank.seg"), segHeader + "T\tchrA\t51\t1150\t2\t0.0\t0\n\n \n");
    writeFile(f.dir.file("six.seg"), segHeader + "T\tchrA\t51\t1150\t2\t0.0\n");
    const std::string tableHeader = "contig\tstart\tstop\tname\tT\n";
    writeFile(f.dir.file("nan.tn.tsv"), tableHeader + "chrA\t51\t700\ta1\t0.5\nchrA\t761\t1150\ta2\tnan\n");
    writeFile(f.dir.file("zero.tn.tsv"), tableHeader + "chrA\t0\t700\ta1\t0.5\n");
    writeFile(f.dir.file("minus.tn.tsv"), tableHeader + "chrA\t-5\t700\ta1\t0.5\n");
    writeFile(f.dir.file("long.tn.tsv"), tableHeader + "chrA\t51\t700\ta1\t0.5\nchrA\t761\t1300\ta2\t-0.5\n");
    writeFile(f.dir.file("empty.het"), "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n");
    writeFile(f.dir.file("letter.het"), "chrA\t100\t7x\t3\n");
    writeFile(f.dir.file("far.het"), "chrA\t100\t7\t3\nchrA\t1300\t5\t5\n");
    writeFile(f.dir.file("lost.het"), "chrZ\t10\t5\t5\n");
    // The tables as users give them: gzipped, bgzipped under a name that
    // does not say so, or packed another way.
    for (const char* tool : {"gzip", "bgzip", "bzip2"}) ASSERT_TRUE(requireProgram(tool));
    for (const char* name : {"t.tn.tsv", "nan.tn.tsv", "letter.het"}) runOk({"gzip", "-k", f.dir.file(name)});
    runOk({"bzip2", "-k", f.table});
    writeFile(f.dir.file("bgz"), readFile(f.segments));
    runOk({"bgzip", f.dir.file("bgz")});
    std::filesystem::rename(f.dir.file("bgz.gz"), f.dir.file("bgz.seg"));
    const struct {
        const char* label;
        std::vector<std::string> options;  // algo words; "-" first: no read input
        int status;
        const char* message;  // "" for a run that succeeds; {dir} is the fixture's folder
    } cases[] = {
        {"unknown option", {"--no_such"}, 1, "Somdosage: invalid option"},
        {"pThresh above 1", {"--pThresh", "1.5"}, 1, "pThresh should be between 0 and 1."},
        {"pThresh not a number", {"--pThresh", "abc"}, 1, "Somdosage: invalid pThresh abc"},
        {"pThresh 0", {"--pThresh", "0"}, 0, ""},
        {"pThresh 1", {"--pThresh", "1"}, 0, ""},
        {"max_snp_iter 0",
         {"--max_snp_iter", "0"},
         1,
         "Error: Somdosage: max_snp_iter val 0 is out of range [1, 1000000]"},
        {"min_snp_width 1", {"--min_snp_width", "1"}, 1, "Minimum SNP segmentation width has to be between 2 and 5."},
        {"min_snp_width 6", {"--min_snp_width", "6"}, 1, "Minimum SNP segmentation width has to be between 2 and 5."},
        {"min_snp_width 2", {"--min_snp_width", "2"}, 0, ""},
        {"min_snp_width 5", {"--min_snp_width", "5"}, 0, ""},
        {"min_snp_width given twice",
         {"--min_snp_width", "2", "--min_snp_width", "5"},
         1,
         "Somdosage: --min_snp_width is given twice, as \"2\" and as \"5\": it takes one value"},
        {"a count without digits", {"--min_map_qual", "abc"}, 1, "Error: Somdosage: Invalid min_map_qual value abc"},
        {"a count with a letter behind",
         {"--min_raw_reads", "3O"},
         1,
         "Error: Somdosage: Invalid min_raw_reads value 3O"},
        {"a base quality below 0",
         {"--min_base_qual", "-1"},
         1,
         "Error: Somdosage: min_base_qual val -1 is out of range [0, 93]"},
        {"no copy-ratio sample",
         {"--num_copyratio_samples", "0"},
         1,
         "Error: Somdosage: num_copyratio_samples val 0 is out of range [2, 10000000]"},
        {"a burn-in as long as the samples",
         {"--num_copyratio_burnin", "100"},
         1,
         "Somdosage: num_copyratio_burnin 100 is not below num_copyratio_samples 100"},
        {"an allele-fraction burn-in past its samples",
         {"--num_allelefraction_samples", "20", "--num_allelefraction_burnin", "30"},
         1,
         "Somdosage: num_allelefraction_burnin 30 is not below num_allelefraction_samples 20"},
        {"a merging threshold that is no number",
         {"--copyratio_thresh", "nan"},
         1,
         "Error: Somdosage: copyratio_thresh val nan is not a double >= 0.000000"},
        {"no_merge_neutral takes no value", {"--no_merge_neutral"}, 0, ""},
        {"tan_normal that cannot be read",
         {"--tan_normal", "{dir}/none.tsv"},
         1,
         "Error: Failed to open file {dir}/none.tsv: No such file or directory"},
        {"a gzipped tan_normal", {"--tan_normal", "{dir}/t.tn.tsv.gz"}, 0, ""},
        {"a bgzipped cnv whose name does not say so", {"--cnv", "{dir}/bgz.seg"}, 0, ""},
        {"a gzipped table value that is no number",
         {"--tan_normal", "{dir}/nan.tn.tsv.gz"},
         1,
         "Error: {dir}/nan.tn.tsv.gz line 3: T \"nan\" is not a finite decimal number"},
        {"a bzip2 tan_normal",
         {"--tan_normal", "{dir}/t.tn.tsv.bz2"},
         1,
         "Error: Somdosage: --tan_normal {dir}/t.tn.tsv.bz2 is bzip2-compressed, which is not read: give it plain, "
         "gzipped or bgzipped"},
        {"a gzipped het count with a letter behind",
         {"-", "--tumor_het", "{dir}/letter.het.gz"},
         255,
         "Error: {dir}/letter.het.gz line 1: REF_COUNT \"7x\" is not a whole number from 0 to 2147483647"},
        {"a table value that is no number",
         {"--tan_normal", "{dir}/nan.tn.tsv"},
         1,
         "Error: {dir}/nan.tn.tsv line 3: T \"nan\" is not a finite decimal number"},
        {"a table start of 0",
         {"--tan_normal", "{dir}/zero.tn.tsv"},
         1,
         "Error: {dir}/zero.tn.tsv line 2: start \"0\" is not a whole number from 1 to 4294967295"},
        {"a negative table start",
         {"--tan_normal", "{dir}/minus.tn.tsv"},
         1,
         "Error: {dir}/minus.tn.tsv line 2: start \"-5\" is not a whole number from 1 to 4294967295"},
        {"a table target past its contig",
         {"--tan_normal", "{dir}/long.tn.tsv"},
         255,
         "Error: {dir}/long.tn.tsv line 3: the target a2 ends at 1300, past the end of chrA (1200 bases)"},
        {"a segment file without a segment",
         {"--cnv", "{dir}/x.seg"},
         255,
         "Error: {dir}/x.seg: the CNV result file has no segment"},
        {"a segment mean that is no number",
         {"--cnv", "{dir}/nanmean.seg"},
         255,
         "Error: {dir}/nanmean.seg line 2: Segment_Mean \"nan\" is not a finite decimal number"},
        {"a segment file with blank last lines", {"--cnv", "{dir}/blank.seg"}, 0, ""},
        // Refused at open, before any pileup is counted or written.
        {"a segment row of six fields",
         {"--cnv", "{dir}/six.seg"},
         255,
         "Error: {dir}/six.seg line 2: the CNV result file is ill-formed: 6 fields where a row has 7."},
        {"a tumor_het without a site",
         {"-", "--tumor_het", "{dir}/empty.het"},
         255,
         "Error: {dir}/empty.het: the tumor pileup file has no site"},
        {"a het count with a letter behind",
         {"-", "--tumor_het", "{dir}/letter.het"},
         255,
         "Error: {dir}/letter.het line 1: REF_COUNT \"7x\" is not a whole number from 0 to 2147483647"},
        {"a het site past its contig",
         {"-", "--tumor_het", "{dir}/far.het"},
         255,
         "Error: {dir}/far.het line 2: the site chrA:1300 lies past the end of chrA (1200 bases)"},
        {"a het site on a contig the reference lacks",
         {"-", "--tumor_het", "{dir}/lost.het"},
         255,
         "Error: {dir}/lost.het line 1: the site chrZ:10 lies on a contig the reference lacks"},
        {"no sample names", {"--tumor_sample", ""}, 1, "Somdosage: required to specify tumor and normal sample name."},
        {"tumor not in the table",
         {"--tumor_sample", "X", "--tan_normal", "{dir}/x.tn.tsv"},
         255,
         "Somdosage: Tumor sample is not found in the tangent norm input file."},
        {"tumor not in the reads, nor the normal",
         {"--tumor_sample", "W", "--normal_sample", "Y", "--tan_normal", "{dir}/other.tn.tsv", "--cnv", "{dir}/w.seg"},
         255,
         "Tumor sample not found in the input BAM file."},
        {"normal not in the reads", {"--normal_sample", "Y"}, 255, "Normal sample not found in the input BAM file."},
        {"no read input and no tumor_het",
         {"-"},
         255,
         "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."},
    };
    const char* const outputs[] = {"out_normal.het", "out_tumor.het", "out.seg", "out.af.param", "out.cr.param"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool reads = true;
        std::vector<std::string> options;
        for (std::string w : c.options) {
            if (w == "-") {
                reads = false;
                continue;
            }
            if (size_t at = w.find("{dir}"); at != std::string::npos) w.replace(at, 5, f.dir.path());
            options.push_back(w);
        }
        CommandResult r = run(f.words(options, reads));
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(std::filesystem::exists(f.dir.file("out_tumor.het")));
        } else {
            std::string message = c.message;
            for (size_t at; (at = message.find("{dir}")) != std::string::npos;) message.replace(at, 5, f.dir.path());
            const std::vector<std::string> lines = splitLines(r.err);
            EXPECT_NE(std::find(lines.begin(), lines.end(), message), lines.end()) << r.err;
            for (const char* name : outputs) EXPECT_FALSE(std::filesystem::exists(f.dir.file(name))) << name;
        }
        for (const char* name : outputs) std::filesystem::remove(f.dir.file(name));
    }

    // The order of the checks after the options, one missing word at a time.
    const struct {
        std::vector<std::string> words;
        const char* message;
    } missing[] = {
        {{olvexBin(), "--algo", "Somdosage", "out"}, "Somdosage: missing reference"},
        {{olvexBin(), "-r", f.ref, "--algo", "Somdosage", "out"}, "Somdosage: missing interval list or bed file."},
        {{olvexBin(), "-r", f.ref, "--interval", f.bed, "--algo", "Somdosage", "--tumor_sample", "T", "out"},
         "Somdosage: required to specify tumor and normal sample name."},
        {{olvexBin(), "-r", f.ref, "--interval", f.bed, "--algo", "Somdosage", "--tumor_sample", "T", "--normal_sample",
          "N", "out"},
         "Somdosage: missing tangent normal input file"},
        {{olvexBin(), "-r", f.ref, "--interval", f.bed, "--algo", "Somdosage", "--tumor_sample", "T", "--normal_sample",
          "N", "--tan_normal", f.table, "out"},
         "Somdosage: missing CNV variant call input file"},
        {{olvexBin(), "-r", f.ref, "--algo", "Somdosage"}, "Somdosage: missing output file"},
        {{olvexBin(), "-r", f.ref, "--algo", "Somdosage", "a", "b"}, "Somdosage: extra argument after output"},
    };
    for (const auto& c : missing) {
        CommandResult r = run(c.words);
        EXPECT_EQ(r.status, 1) << c.message;
        const std::vector<std::string> lines = splitLines(r.err);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end()) << r.err;
    }
}

// The names of the two samples and the tables read beside the reads, held
// to their roles and to the reference before any output is made. Rows the
// alignment with the reference leaves out are counted in a warning.
TEST(SomdosageCommandLine, SamplesAndTablesHeldToTheReference) {
    ASSERT_TRUE(requireProgram("samtools"));
    Fixture f;
    const std::string header = "contig\tstart\tstop\tname\tT\n";
    const std::string rows = "chrA\t51\t700\ta1\t0.5\nchrA\t761\t1150\ta2\t-0.5\n";
    // The run of the fixture in the case's folder; `table` and `het`, when
    // given, are written there and read instead of the fixture's.
    auto somdosage = [&f](std::vector<std::string> options, const std::string& table = "",
                          const std::string& het = "") {
        return [=, &f](const TempDir& dir) {
            std::vector<std::string> given = options;
            if (!table.empty()) {
                writeFile(dir.file("t.tn.tsv"), table);
                given.insert(given.end(), {"--tan_normal", dir.file("t.tn.tsv")});
            }
            if (!het.empty()) {
                writeFile(dir.file("t.het"), het);
                given.insert(given.end(), {"--tumor_het", dir.file("t.het")});
            }
            std::vector<std::string> words = f.words(given, het.empty());
            words.erase(words.begin());
            words.back() = dir.file("out");
            return words;
        };
    };
    expectRunCases({
        {"tumor and normal named alike", somdosage({"--normal_sample", "T"}), 1,
         "Somdosage: --tumor_sample and --normal_sample both name sample \"T\": the tumor and the normal must be "
         "different samples"},
        {"a target past its contig's end", somdosage({}, header + rows + "chrB\t101\t301\tb1\t0.1\n"), 255,
         "Error: {dir}/t.tn.tsv line 4: the target b1 ends at 301, past the end of chrB (300 bases)"},
        {"a tumor site on a contig the reference lacks", somdosage({}, "", "chrA\t100\t5\t6\nchrQ\t10\t5\t6\n"), 255,
         "Error: {dir}/t.het line 2: the site chrQ:10 lies on a contig the reference lacks"},
        {"a tumor site past its contig's end", somdosage({}, "", "chrA\t100\t5\t6\nchrA\t1201\t5\t6\n"), 255,
         "Error: {dir}/t.het line 2: the site chrA:1201 lies past the end of chrA (1200 bases)"},
        {"rows the alignment leaves out: counted",
         somdosage({}, header + rows + "chrZ\t1\t100\tz1\t0.1\nchrA\t1160\t1190\ta3\t0.1\n"), 0,
         "Warning: Somdosage: 1 rows of the tangent-normal file {dir}/t.tn.tsv lie on contigs the reference lacks "
         "(chrZ); they are not used\nWarning: Somdosage: 1 rows of the tangent-normal file {dir}/t.tn.tsv lie apart "
         "from the first run of rows of their contig (chrA); they are not used\n"},
    });
}

// With debug the settings come first, the command line without the
// credentials of a URL; a hidden algo still runs and shows its help by name.
TEST(SomdosageCommandLine, SettingsHelpAndHiddenName) {
    ASSERT_TRUE(requireProgram("samtools"));
    Fixture f;
    CommandResult r = run(f.words({"--debug", "1", "--tumor_het", "https://user:secret@host.invalid/t.het"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\ncmdline = " + olvexBin() + " -r "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--tumor_het https://***@host.invalid/t.het " + f.dir.file("out") +
                         ".\ntumor_sample = T.\nnormal_sample = N.\n"),
              std::string::npos)
        << r.err;

    EXPECT_EQ(run({olvexBin(), "--help", "algo"}).err.find("Somdosage"), std::string::npos);
    CommandResult help = run({olvexBin(), "--help", "algo", "Somdosage"});
    EXPECT_EQ(help.err.rfind("Usage for Somdosage: \n", 0), 0u) << help.err;
    EXPECT_NE(help.err.find("Options for Somdosage:\n"), std::string::npos);
}

// open keeps, in reference contig order, the first run of rows of each
// contig the reference holds, and takes the tumor's values from the last
// column of its name.
TEST(SomdosageOpen, TableRowsFollowTheReferenceAndTheLastTumorColumn) {
    ASSERT_TRUE(requireProgram("samtools"));
    Fixture f;
    writeFile(f.dir.file("mixed.tn.tsv"),
              "contig\tstart\tstop\tname\tT\tX\tT\n"
              "chrB\t11\t50\tb1\t1\t9\t21\n"
              "chrA\t51\t700\ta1\t1\t9\t22\n"
              "chrA\t761\t1150\ta2\t1\t9\t23\n"
              "chrZ\t1\t100\tz1\t1\t9\t24\n"
              "chrB\t101\t150\tb2\t1\t9\t25\n");
    writeFile(f.dir.file("mixed.seg"),
              "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
              "T\tchrA\t51\t1150\t2\t0.1\t0\nT\tchrB\t11\t50\t1\t0.2\t+\n");
    FastaReference reference;
    reference.open(f.ref.c_str());
    IntervalList intervals;
    ASSERT_TRUE(intervals.load(f.bed.c_str()));
    AlgoContext ctx;
    ctx.reference = &reference;
    ctx.intervals = &intervals;
    std::vector<std::string> words = {
        "Somdosage",         "--tumor_sample",           "T",     "--normal_sample",       "N",
        "--tan_normal",      f.dir.file("mixed.tn.tsv"), "--cnv", f.dir.file("mixed.seg"), "--tumor_het",
        f.dir.file("t.het"), f.dir.file("out")};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::unique_ptr<Algo> algo(algoRegistry().at("Somdosage")->create(&ctx, int(argv.size()), argv.data()));
    auto* somdosage = dynamic_cast<Somdosage*>(algo.get());
    ASSERT_NE(somdosage, nullptr);
    writeFile(f.dir.file("t.het"), "chrA\t100\t5\t6\n");
    somdosage->open();
    EXPECT_EQ(somdosage->tumorHets(), (std::vector<HetPileup>{{"chrA", 99, 5, 6}}));
    std::vector<std::string> names;
    for (const Target* t : somdosage->targets()) names.push_back(t->name);
    EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "b1"}));
    const Segments* segments = somdosage->cnvSegments();
    ASSERT_NE(segments, nullptr);
    ASSERT_EQ(segments->segments.size(), 2u);
    EXPECT_EQ(std::vector<double>(segments->input, segments->input + 3), (std::vector<double>{22, 23, 21}));
}

// Without read inputs the tumor's sites come from tumor_het: close segments
// and models them and writes no het file. With debug the progress lines
// come in order and the dumps go to a directory of the run's own.
TEST(SomdosageOpen, TumorHetFileIsSegmentedAndModelled) {
    ASSERT_TRUE(requireProgram("samtools"));
    Fixture f;
    std::string het = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n";
    for (int i = 0; i < 40; ++i)
        het += "chrA\t" + std::to_string(100 + 10 * i) + "\t" + (i < 20 ? "20\t19" : "35\t4") + "\n";
    writeFile(f.dir.file("t.het"), het);
    CommandResult r = run(f.words({"--tumor_het", f.dir.file("t.het"), "--debug", "1"}, false));
    ASSERT_EQ(r.status, 0) << r.err;
    // The dump paths come between these lines.
    size_t from = 0;
    for (const char* line :
         {"Performing SNP segmentation.\n", "SNP segmentation result:\n0: chrA 99 -> 290\n1: chrA 299 -> 490\n",
          "Number of SNP segments: 2.\nMerging SNP and CNV segments.\nNumber of segments after initial merging: "
          "1.\nStarts merging neighboring similar segments.\nIteration 1: before merging: 1 segments, after "
          "merging: 1 segments.\nNumber of segments have converged. \nPerforming final model fitting.\n"}) {
        const size_t at = r.err.find(line, from);
        ASSERT_NE(at, std::string::npos) << line << "\n" << r.err;
        from = at;
    }
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("out_normal.het")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("out_tumor.het")));
    // The two targets cannot carry two segments of at least min_snp_width.
    const std::string seg = readFile(f.dir.file("out.seg"));
    EXPECT_NE(seg.find("\nT\tchrA\t50\t1150\t2\t40\t"), std::string::npos) << seg;
    EXPECT_EQ(std::count(seg.begin(), seg.end(), '\n'), 2);
    const size_t at = r.err.find("Writing ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::filesystem::path dump = r.err.substr(at + 8, r.err.find('\n', at) - at - 8);
    EXPECT_EQ(dump.filename().string().rfind("segmentation_signal_", 0), 0u) << dump;
    EXPECT_EQ(std::filesystem::status(dump.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dump.parent_path());

    writeFile(f.dir.file("bad.het"), "chrA\t100\t0\t0\n");
    r = run(f.words({"--tumor_het", f.dir.file("bad.het")}, false));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Error: " + f.dir.file("bad.het") + " line 1: reference and alternate counts are both 0."),
              std::string::npos)
        << r.err;
}

// Two neutral CNV segments of two targets each over balanced sites (one
// SNP segment): close joins them into one unless no_merge_neutral; the
// first fit then keeps both, and the merging rounds join two such similar
// neighbours after all.
TEST(SomdosageClose, NeutralSegmentsJoinUnlessNoMergeNeutral) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    writeFile(dir.file("ref.fa"), ">chrA\n" + randomBases(2000, 5) + "\n");
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    std::string bed, table = "contig\tstart\tstop\tname\tT\n", het = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n";
    const char* ratios[] = {"0.01", "-0.02", "0.02", "-0.01"};
    for (int t = 0; t < 4; ++t) {
        bed += "chrA\t" + std::to_string(100 + 400 * t) + "\t" + std::to_string(400 + 400 * t) + "\n";
        table += "chrA\t" + std::to_string(101 + 400 * t) + "\t" + std::to_string(400 + 400 * t) + "\ta" +
                 std::to_string(t) + "\t" + ratios[t] + "\n";
        for (int k = 0; k < 10; ++k)
            het += "chrA\t" + std::to_string(110 + 400 * t + 20 * k) + (k % 2 ? "\t20\t19\n" : "\t19\t20\n");
    }
    writeFile(dir.file("t.bed"), bed);
    writeFile(dir.file("t.tn.tsv"), table);
    writeFile(dir.file("t.het"), het);
    writeFile(dir.file("t.seg"),
              "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
              "T\tchrA\t101\t800\t2\t0.0\t0\nT\tchrA\t901\t1600\t2\t0.0\t0\n");
    struct Case {
        const char* label;
        std::vector<std::string> options;
        int joined;                     // segments after the initial merging
        std::vector<std::string> rows;  // the .seg rows' first six columns
    };
    const Case cases[] = {
        {"neutral neighbours join", {"--segment_merging_iter", "0"}, 1, {"T\tchrA\t100\t1600\t4\t40"}},
        {"no_merge_neutral keeps both",
         {"--segment_merging_iter", "0", "--no_merge_neutral"},
         2,
         {"T\tchrA\t100\t800\t2\t20", "T\tchrA\t900\t1600\t2\t20"}},
        {"the merging rounds join similar ones", {"--no_merge_neutral"}, 2, {"T\tchrA\t100\t1600\t4\t40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> w = {olvexBin(),
                                      "-r",
                                      dir.file("ref.fa"),
                                      "--interval",
                                      dir.file("t.bed"),
                                      "--algo",
                                      "Somdosage",
                                      "--tumor_sample",
                                      "T",
                                      "--normal_sample",
                                      "N",
                                      "--tan_normal",
                                      dir.file("t.tn.tsv"),
                                      "--cnv",
                                      dir.file("t.seg"),
                                      "--tumor_het",
                                      dir.file("t.het"),
                                      "--min_snp_width",
                                      "2",
                                      "--debug",
                                      "1"};
        w.insert(w.end(), c.options.begin(), c.options.end());
        w.push_back(dir.file("out"));
        const CommandResult r = run(w);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Number of segments after initial merging: " + std::to_string(c.joined) + ".\n"),
                  std::string::npos)
            << r.err;
        std::vector<std::string> rows;
        for (const std::string& line : splitLines(readFile(dir.file("out.seg"))))
            if (line.rfind("Sample\t", 0) != 0) {
                size_t at = 0;
                for (int f = 0; f < 6 && at != std::string::npos; ++f) at = line.find('\t', at + 1);
                rows.push_back(line.substr(0, at));
            }
        EXPECT_EQ(rows, c.rows);
        const size_t dump = r.err.find("Writing ");
        if (dump != std::string::npos)
            std::filesystem::remove_all(
                std::filesystem::path(r.err.substr(dump + 8, r.err.find('\n', dump) - dump - 8)).parent_path());
    }
}

}  // namespace Somdosage_test
