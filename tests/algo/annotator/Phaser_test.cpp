// Phasing of one region's variants: BuggyPhaser driven directly, its records
// written with VCFRecord::write and read back by bcftools query, one table of
// regions for both grouping modes; the variants it refuses to record; and
// the PGT/PID header lines that PhaserAnnotator declares in a caller's
// output (bcftools view -h), beside the Entropy line.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/Phaser.h"
#include "algo/annotator/PhaserAnnotator.h"
#include "algo/annotator/RawData.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace Phaser_test {

using namespace olvex::test;

namespace {

struct Variant {
    const char* ref;
    std::vector<const char*> alts;  // "" a dropped allele
    std::vector<std::vector<int>> allelehaps;
    const char* gt = "0/1";  // the sample's called genotype
};

struct RegionCase {
    const char* name;
    int haplotypes;
    int marked;  // the reference haplotype, -1 for none
    std::vector<Variant> variants;
    // Per mode (1, 2): each variant's "PGT PID" as bcftools prints it, and
    // the phase span afterwards.
    std::vector<const char*> mode1;
    int span1;
    std::vector<const char*> mode2;
    int span2;
};

// The n-th variant sits at 0-based position 99 + 10 n.
uint32_t positionOf(size_t n) { return uint32_t(99 + 10 * n); }

Allele alleleOf(const char* text) {
    if (std::string(text) == "<NON_REF>") return symbolicAllele(SYMBOLIC_NON_REF);
    return Allele{text, int32_t(std::string(text).size()), 0};
}

// Runs the region through a phaser of `mode` and returns what bcftools
// query prints for its records, with the phase span.
std::string phaseRegion(const RegionCase& c, int mode, int& span) {
    std::vector<Allele> haps(size_t(c.haplotypes), Allele{"ACGT", 4, 0});
    if (c.marked >= 0) haps[size_t(c.marked)].mark = 1;
    std::vector<VCFRecord> records;
    records.reserve(c.variants.size());
    BuggyPhaser phaser(haps, &records);
    phaser.mode = mode;
    for (size_t n = 0; n < c.variants.size(); ++n) {
        const Variant& v = c.variants[n];
        VCFRecord rec;
        rec.chrom = "chr1";
        rec.pos = positionOf(n);
        rec.ref = alleleOf(v.ref);
        rec.end = rec.pos + uint32_t(rec.ref.length);
        for (const char* a : v.alts) rec.alts.push_back(alleleOf(a));
        rec.setFormatString("S1", "GT", v.gt);
        records.push_back(rec);
        phaser.add(records.back().alts, v.allelehaps);
    }
    phaser.phase("S1");
    span = phaser.phaseSpan;

    TempDir dir;
    const std::string path = dir.file("region.vcf");
    VCFHeader header;
    header.addDefinition("contig", "chr1", "length", "1000", nullptr);
    header.addStandardFormat("GT");
    header.addFormat("PGT", "1", "String", "\"Physical phasing haplotype information\"");
    header.addFormat("PID", "1", "String", "\"Physical phasing ID information\"");
    header.addSample("S1");
    std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
    EXPECT_TRUE(out) << path;
    if (!out) return "";
    header.write(out.get());
    for (const VCFRecord& rec : records) rec.write(out.get(), {"S1"});
    EXPECT_EQ(out->error(), 0);
    EXPECT_EQ(out->close(), 0);
    CommandResult r = run({"bcftools", "query", "-f", "%POS[ %PGT %PID]\n", path});
    EXPECT_EQ(r.status, 0) << r.err << readFile(path);
    return r.out;
}

std::string expectedLines(const std::vector<const char*>& values) {
    std::string s;
    for (size_t n = 0; n < values.size(); ++n) s += std::to_string(positionOf(n) + 1) + " " + values[n] + "\n";
    return s;
}

// Patterns below are over the haplotypes that are not the reference one;
// "+" and "-" are the orientations of the recorded variants.
TEST(BuggyPhaser, RegionsReadBackByBcftools) {
    ASSERT_TRUE(requireProgram("bcftools"));
    const char* none = ". .";
    const RegionCase cases[] = {
        // Haplotype 1 carries SNPs 1 and 3, haplotype 2 SNP 2.
        {"three SNPs on two haplotypes",
         3,
         0,
         {{"A", {"G"}, {{0, 2}, {1}}}, {"C", {"T"}, {{0, 1}, {2}}}, {"G", {"A"}, {{0, 2}, {1}}}},
         {"0|1 100_A_G", "1|0 100_A_G", "0|1 100_A_G"},
         0,
         {"0|1 100_A_G", "1|0 100_A_G", "0|1 100_A_G"},
         20},
        {"one recorded variant", 3, 0, {{"A", {"G"}, {{0}, {1}}}}, {none}, 0, {none}, 0},
        // Records 2 and 3 are never recorded, yet the members keep pointing
        // at their own records; <NON_REF> beside a real allele is no bar.
        {"multi-allelic and <NON_REF>-only sites",
         3,
         0,
         {{"A", {"G"}, {{0, 2}, {1}}},
          {"C", {"T", "G"}, {{0}, {1}, {2}}},
          {"G", {"<NON_REF>"}, {{0}, {1}}},
          {"T", {"C", "<NON_REF>"}, {{0, 1}, {2}, {}}},
          {"A", {"", "C"}, {{0, 2}, {}, {1}}}},
         {"0|1 100_A_G", none, none, "1|0 100_A_G", "0|1 100_A_G"},
         0,
         {"0|1 100_A_G", none, none, "1|0 100_A_G", "0|1 100_A_G"},
         40},
        // Both non-reference haplotypes carry variant 2: its pattern is
        // zero, so pairs link it in phase, and patterns give it "1|1".
        {"the zero pattern",
         3,
         0,
         {{"A", {"G"}, {{0, 2}, {1}}}, {"C", {"T"}, {{0}, {1, 2}}}, {"G", {"A"}, {{0, 1}, {2}}}},
         {"0|1 100_A_G", "1|1 100_A_G", "1|0 100_A_G"},
         0,
         {"0|1 100_A_G", "0|1 100_A_G", "1|0 100_A_G"},
         20},
        // The same, with variant 2 called homozygous (and a heterozygous
        // call of a hom pattern): a hom-alt site's phased genotype is "1|1"
        // in both modes; orientations of the others stay.
        {"a homozygous call in a group",
         3,
         0,
         {{"A", {"G"}, {{0, 2}, {1}}}, {"C", {"T"}, {{0}, {1, 2}}, "1/1"}, {"G", {"A"}, {{0, 1}, {2}}}},
         {"0|1 100_A_G", "1|1 100_A_G", "1|0 100_A_G"},
         0,
         {"0|1 100_A_G", "1|1 100_A_G", "1|0 100_A_G"},
         20},
        {"a homozygous call already written phased",
         3,
         0,
         {{"A", {"G"}, {{0, 2}, {1}}, "1|1"}, {"C", {"T"}, {{0, 1}, {2}}}},
         {"1|1 100_A_G", "1|0 100_A_G"},
         0,
         {"1|1 100_A_G", "1|0 100_A_G"},
         10},
        // Variants 1 and 2 pair up, variant 3 has a pattern of its own, and
        // the zero-pattern variant 4 links to both: the pair (3, 4) finds 4
        // grouped and 3 not, so nothing is written (and three patterns with
        // a zero one leave the patterns unphased too).
        {"a conflict leaves the region unphased",
         4,
         0,
         {{"A", {"G"}, {{0, 2, 3}, {1}}},
          {"C", {"T"}, {{0, 2, 3}, {1}}},
          {"G", {"A"}, {{0, 1, 3}, {2}}},
          {"T", {"C"}, {{0}, {1, 2, 3}}}},
         {none, none, none, none},
         0,
         {none, none, none, none},
         0},
        // Groups {1, 2} and {3, 4}; the zero-pattern variant 5 joins the
        // first group, and its links to the second group's members, which
        // are grouped already, are ignored.
        {"a link between two grouped variants",
         4,
         0,
         {{"A", {"G"}, {{0, 2, 3}, {1}}},
          {"C", {"T"}, {{0, 2, 3}, {1}}},
          {"G", {"A"}, {{0, 1, 2}, {3}}},
          {"T", {"C"}, {{0, 1, 2}, {3}}},
          {"A", {"T"}, {{0}, {1, 2, 3}}}},
         {none, none, none, none, none},
         0,
         {"0|1 100_A_G", "0|1 100_A_G", "0|1 120_G_A", "0|1 120_G_A", "0|1 100_A_G"},
         40 + 10},
        // Two groups by pattern, a lone pattern left out; patterns in bit
        // order do not change the identifiers.
        {"two groups and a lone pattern",
         4,
         0,
         {{"A", {"G"}, {{0, 2, 3}, {1}}},
          {"C", {"T"}, {{0, 1, 2}, {3}}},
          {"G", {"A"}, {{0, 2, 3}, {1}}},
          {"T", {"C"}, {{0, 1, 2}, {3}}},
          {"A", {"C"}, {{0, 1, 3}, {2}}}},
         {"0|1 100_A_G", "0|1 110_C_T", "0|1 100_A_G", "0|1 110_C_T", none},
         0,
         {"0|1 100_A_G", "0|1 110_C_T", "0|1 100_A_G", "0|1 110_C_T", none},
         20 + 20},
        // The reference haplotype is the second one: the orientation test
        // asks for haplotype 0, and the reference bit stays clear.
        {"reference haplotype not first",
         3,
         1,
         {{"A", {"G"}, {{1}, {2}}}, {"C", {"T"}, {{1, 2}, {0}}}},
         {"0|1 100_A_G", "1|0 100_A_G"},
         0,
         {"0|1 100_A_G", "1|0 100_A_G"},
         10},
        // The group is named by its first record's first ALT as text.
        {"a symbolic first ALT",
         3,
         0,
         {{"A", {"<NON_REF>", "G"}, {{0, 2}, {}, {1}}}, {"C", {"T"}, {{0, 2}, {1}}}},
         {"0|1 100_A_<NON_REF>", "0|1 100_A_<NON_REF>"},
         0,
         {"0|1 100_A_<NON_REF>", "0|1 100_A_<NON_REF>"},
         10},
        {"no reference haplotype",
         2,
         -1,
         {{"A", {"G"}, {{0}, {1}}}, {"C", {"T"}, {{1}, {0}}}, {"GA", {"G"}, {{0}, {1}}}},
         {"0|1 100_A_G", "1|0 100_A_G", "0|1 100_A_G"},
         0,
         {"0|1 100_A_G", "1|0 100_A_G", "0|1 100_A_G"},
         20},
    };
    for (const RegionCase& c : cases) {
        for (int mode : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
            int span = -1;
            const std::string got = phaseRegion(c, mode, span);
            EXPECT_EQ(got, expectedLines(mode == 1 ? c.mode1 : c.mode2));
            EXPECT_EQ(span, mode == 1 ? c.span1 : c.span2);
        }
    }
    int span = -1;
    EXPECT_EQ(phaseRegion(cases[0], 0, span), expectedLines({none, none, none})) << "an unknown mode phases nothing";
}

// Variants the phaser cannot point at are not recorded (nothing breaks at
// phase time), and group identifiers are taken as literal text.
TEST(BuggyPhaser, RecordsOnlyWhatItCanPointAt) {
    std::vector<Allele> haps(3, Allele{"ACGT", 4, 0});
    haps[0].mark = 1;
    std::vector<VCFRecord> records;
    BuggyPhaser phaser(haps, &records);
    EXPECT_EQ(phaser.haplotypeCount, 3);
    EXPECT_EQ(phaser.refHaplotype, 0);
    const std::vector<Allele> snp = {Allele{"G", 1, 0}};
    phaser.add(snp, {{0}, {1}});  // no record appended yet
    EXPECT_TRUE(phaser.recordRefs.empty());

    const char* const alts[] = {"%s%n", "T"};
    for (const char* alt : alts) {
        VCFRecord rec;
        rec.chrom = "chr1";
        rec.pos = 99;
        rec.ref = Allele{"A", 1, 0};
        rec.alts = {Allele{alt, int32_t(std::string(alt).size()), 0}};
        records.push_back(rec);
        phaser.add(records.back().alts, {{0, 2}, {1}});
    }
    VCFRecord rec;
    rec.pos = 150;
    records.push_back(rec);
    phaser.add(snp, {{0}, {3}});   // haplotype 3 is not in the region
    phaser.add(snp, {{0, 1, 2}});  // no list for the allele
    ASSERT_EQ(phaser.recordRefs, (std::vector<int>{1, 2}));
    ASSERT_EQ(phaser.patterns.size(), 2u);
    EXPECT_EQ(phaser.patterns[0], (std::vector<bool>{false, false, true}));

    phaser.phase("S1");
    EXPECT_EQ(records[0].format["S1"]["PID"], (std::vector<std::string>{"100_A_%s%n"}));
    EXPECT_EQ(records[1].format["S1"]["PID"], (std::vector<std::string>{"100_A_%s%n"}));
    EXPECT_EQ(records[1].format["S1"]["PGT"], (std::vector<std::string>{"0|1"}));
    EXPECT_TRUE(records[2].format.empty());
}

// A caller run with --annotation PGT,PID declares both FORMAT keys once, with
// their full descriptions; PhaserAnnotator merges them with the median.
TEST(PhaserAnnotator, CallerHeaderDeclaresPhasingAndEntropyKeys) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string ref = dir.file("ref.fa"), bam = dir.file("in.bam"), out = dir.file("out.vcf.gz");
    writeFile(ref, ">chr1\n" + std::string(200, 'A') + "\n");
    runOk({"samtools", "faidx", ref});
    writeFile(dir.file("in.sam"),
              "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200\n@RG\tID:rg\tSM:S1\n"
              "r1\t0\tchr1\t50\t60\t10M\t*\t0\t0\tAAAACAAAAA\tIIIIIIIIII\tRG:Z:rg\n"
              "r2\t0\tchr1\t51\t60\t10M\t*\t0\t0\tAAACAAAAAA\tIIIIIIIIII\tRG:Z:rg\n"
              "r3\t0\tchr1\t52\t60\t10M\t*\t0\t0\tAACAAAAAAA\tIIIIIIIIII\tRG:Z:rg\n"
              "r4\t0\tchr1\t53\t60\t10M\t*\t0\t0\tACAAAAAAAA\tIIIIIIIIII\tRG:Z:rg\n");
    runOk({"samtools", "view", "-b", "-o", bam, dir.file("in.sam")});
    runOk({"samtools", "index", bam});
    CommandResult r =
        run({olvexTestBin(), "-r", ref, "-i", bam, "--algo", "CallProbe", "--annotation", "PGT,PID,PGT,Entropy", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = runOk({"bcftools", "view", "-h", out});
    const std::string pgt =
        "##FORMAT=<ID=PGT,Number=1,Type=String,Description=\"Physical phasing haplotype information, describing how "
        "the alternate alleles are phased in relation to one another\">";
    const std::string pid =
        "##FORMAT=<ID=PID,Number=1,Type=String,Description=\"Physical phasing ID information, where each unique ID "
        "within a given sample (but not across samples) connects records within a phasing group\">";
    int pgtLines = 0, pidLines = 0;
    for (const std::string& line : splitLines(header)) {
        if (line.rfind("##FORMAT=<ID=PGT,", 0) == 0) {
            ++pgtLines;
            EXPECT_EQ(line, pgt);
        }
        if (line.rfind("##FORMAT=<ID=PID,", 0) == 0) {
            ++pidLines;
            EXPECT_EQ(line, pid);
        }
    }
    EXPECT_EQ(pgtLines, 1) << header;
    EXPECT_EQ(pidLines, 1) << header;
    const std::vector<std::string> lines = splitLines(header);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "##INFO=<ID=Entropy,Number=1,Type=Float,Description=\"Haplotype entropy\">"),
              lines.end())
        << header;
    // The caller hands its reads over as a pileup: no Entropy, even selected.
    EXPECT_EQ(runOk({"bcftools", "query", "-f", "%POS %REF %ALT [%GT] %INFO/Entropy\n", out}), "54 A C 1/1 .\n");

    std::unique_ptr<Annotator::RawData> raw(PhaserAnnotator::newRawData("PGT"));
    EXPECT_NE(dynamic_cast<MedianRawData*>(raw.get()), nullptr);
}

}  // namespace

}  // namespace Phaser_test
