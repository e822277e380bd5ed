// Callgauge: allele classes, genotype codes and allele depths of records;
// what each record counts (hand-made VCFs through the executable); number
// formats; construction failures; both tables against picard-tools
// CollectVariantCallingMetrics on the call-set fixture.
#include "algo/metrics/Callgauge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "algo/DataReader.h"
#include "algo/metrics/MetricsFixture.h"
#include "support/TestSupport.h"

namespace Callgauge_test {

namespace {

using namespace olvex::test;

const char kVcfHeader[] =
    "##fileformat=VCFv4.2\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "##contig=<ID=chr1,length=400>\n";

// A bgzipped, indexed VCF of `records` ("POS REF ALT FILTER INFO FORMAT
// SAMPLES..." with tabs) on chr1 with the given sample columns.
std::string writeVcf(const TempDir& dir, const std::string& name, const std::vector<std::string>& samples,
                     const std::vector<std::string>& records) {
    std::string text = kVcfHeader;
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    if (!samples.empty()) text += "\tFORMAT";
    for (const std::string& s : samples) text += "\t" + s;
    text += "\n";
    for (const std::string& r : records) text += "chr1\t" + r + "\n";
    writeFile(dir.file(name), text);
    runOk({"bgzip", "-f", dir.file(name)});
    runOk({"tabix", "-f", "-p", "vcf", dir.file(name + ".gz")});
    return dir.file(name + ".gz");
}

// The cached records of a VCF, in file order.
struct CachedRecords {
    VCFCache cache;
    std::vector<const VCFCache::Event*> events;
    explicit CachedRecords(const std::string& path) : cache(path.c_str()) {
        cache.setContig("chr1");
        cache.advance(0, 400);
        cache.query(0, 400, events);
    }
};

TEST(Callgauge, AlleleClassesGenotypesAndDepths) {
    ASSERT_TRUE(requireProgram("tabix"));
    struct Case {
        std::string record;  // POS REF ALT FILTER INFO FORMAT SAMPLES
        int alleleClass;
        std::vector<int> genotypes;
        std::vector<std::vector<int64_t>> depths;
    } cases[] = {
        {"1\t.\tA\tG\t.\tPASS\t.\tGT:AD\t0/1:3,4\t1|1:0,9", kEventSnp, {kHet, kHomVar}, {{3, 4}, {0, 9}}},
        {"2\t.\tA\tG,T\t.\tPASS\t.\tGT:AD\t1/2:1,2,3\t0/2:.", kEventSnp, {kHet, kHet}, {{1, 2, 3}, {}}},
        {"3\t.\tA\tAT,G\t.\tPASS\t.\tGT\t0/0\t./.", kEventSnp | kEventIndel, {kHomRef, kNoCall}, {{}, {}}},
        // GT is found by its key wherever FORMAT lists it, as every reader
        // of GT finds it.
        {"4\t.\tAT\tGC\t.\tPASS\t.\tAD:GT\t5,6:1\t7,0:0/1", kEventMnp, {kNoCall, kHet}, {{5, 6}, {7, 0}}},
        {"5\t.\tATG\tA\t.\tPASS\t.\tGT:AD\t./.:1,2\t.|.", kEventIndel, {kNoCall, kNoCall}, {{}, {}}},
        {"6\t.\tA\t<DEL>\t.\tPASS\tEND=20\tGT:AD\t0/1\t1/1:.,4", kEventSymbolic, {kHet, kHomVar}, {{}, {0, 4}}},
        {"7\t.\tA\tA[chr1:200[\t.\tPASS\t.\tGT\t0/1\t0/0", kEventSymbolic, {kHet, kHomRef}, {{}, {}}},
        {"8\t.\tA\t]chr1:200]A,.\t.\tPASS\t.\tGT\t1\t0/1", kEventSymbolic, {kNoCall, kHet}, {{}, {}}},
        {"9\t.\tA\t.X.,A\t.\tPASS\t.\tGT\t0/1\t0/1", kEventSymbolic, {kHet, kHet}, {{}, {}}},
        {"10\t.\tA\t.,A\t.\tPASS\t.\tGT\t0/1\t0/1", 0, {kHet, kHet}, {{}, {}}},
        {"11\t.\tA\t*\t.\tPASS\t.\tGT\t0/1\t0/1", kEventSnp, {kHet, kHet}, {{}, {}}},
    };
    TempDir dir;
    std::vector<std::string> records;
    for (const Case& c : cases) records.push_back(c.record);
    CachedRecords cached(writeVcf(dir, "calls.vcf", {"S1", "S2"}, records));
    ASSERT_EQ(cached.events.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].record);
        std::vector<std::string> alleles;
        EXPECT_EQ(classifyEventAlleles(*cached.events[i], alleles), cases[i].alleleClass);
        EXPECT_EQ(parseGenotypes(DataPlace(cached.cache, *cached.events[i]), *cached.events[i]), cases[i].genotypes);
        EXPECT_EQ(parseAlleleDepths(DataPlace(cached.cache, *cached.events[i]), *cached.events[i]), cases[i].depths);
    }
    // Sites only: one empty column, a no-call.
    TempDir sites;
    CachedRecords sitesOnly(writeVcf(sites, "s.vcf", {}, {"1\t.\tA\tG,C\t.\tPASS\t."}));
    std::vector<std::string> alleles;
    EXPECT_EQ(classifyEventAlleles(*sitesOnly.events[0], alleles), kEventSnp);
    EXPECT_EQ(alleles, (std::vector<std::string>{"G", "C"}));
    EXPECT_EQ(parseGenotypes(DataPlace(sitesOnly.cache, *sitesOnly.events[0]), *sitesOnly.events[0]),
              std::vector<int>{kNoCall});
}

// An AD piece that is no read count, or an AD that is not one count per
// allele, is refused naming the file and the record, never read as 0, as a
// negative depth or as the depth of another allele.
TEST(Callgauge, AlleleDepthsThatAreNoCountsNameTheRecord) {
    ASSERT_TRUE(requireProgram("tabix"));
    const std::string count = "is not a whole number from 0 to 2147483647";
    const struct {
        const char* ad;
        const char* shown;
        std::string why;
    } cases[] = {{"x,4", "x", count},
                 {"3,-4", "-4", count},
                 {"3,4x", "4x", count},
                 {"0x3,4", "0x3", count},
                 {"3,4.5", "4.5", count},
                 {"3,", "", count},
                 {"3,4,5", "3,4,5", "holds 3 values for a record of 2 alleles"},
                 {"7", "7", "holds 1 values for a record of 2 alleles"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ad);
        TempDir dir;
        const std::string path =
            writeVcf(dir, "calls.vcf", {"S1"}, {std::string("7\t.\tA\tG\t.\tPASS\t.\tGT:AD\t0/1:") + c.ad});
        CachedRecords cached(path);
        ASSERT_EQ(cached.events.size(), 1u);
        try {
            parseAlleleDepths(DataPlace(cached.cache, *cached.events[0]), *cached.events[0]);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Corrupt vcf file " + path + ": record at chr1:7 has FORMAT AD \"" +
                                                 c.shown + "\", which " + c.why + "\n");
        }
    }
}

// The cells of both tables after a run, by column name: "" for the summary,
// else the sample.
std::map<std::string, std::map<std::string, std::string>> callgaugeTables(const std::string& prefix) {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const auto& row : tableRows(prefix + ".variant_calling_summary_metrics", "TOTAL_SNPS")) out[""] = row;
    for (const auto& row : tableRows(prefix + ".variant_calling_detail_metrics", "SAMPLE_ALIAS"))
        out[row.at("SAMPLE_ALIAS")] = row;
    return out;
}

// What records count, each set through the executable; the cells named
// "COLUMN=VALUE", of the summary or of "SAMPLE:COLUMN=VALUE".
TEST(CallgaugeRun, WhatEachRecordCounts) {
    ASSERT_TRUE(requireProgram("tabix"));
    struct Case {
        std::string name;
        std::vector<std::string> records, known;
        std::vector<std::string> cells;
    } cases[] = {
        {"all_hom_ref_counts_nowhere_all_no_call_counts_in_the_summary",
         {"10\t.\tA\tG\t.\tLowQual\t.\tGT\t0/0\t0/0", "20\t.\tA\tG\t.\tPASS\t.\tGT\t./.\t1"},
         {},
         {"TOTAL_SNPS=1", "FILTERED_SNPS=0", "NOVEL_SNPS=1", "S1:TOTAL_SNPS=0", "S2:TOTAL_SNPS=0", "NUM_SINGLETONS=0"}},
        {"filters_pass_only_as_PASS_or_dot",
         {"10\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\t0/0", "20\t.\tA\tG\t.\t.\t.\tGT\t0/1\t0/0",
          "30\t.\tA\tG\t.\tPASS;LowQual\t.\tGT\t0/1\t0/0", "40\t.\tA\tG,T\t.\tLowQual\t.\tGT\t1/2\t0/0",
          "50\t.\tA\tAT,G\t.\tLowQual\t.\tGT\t0/1\t0/0", "60\t.\tA\tAT\t.\tq10\t.\tGT\t0/1\t1/1"},
         {},
         {"TOTAL_SNPS=2", "FILTERED_SNPS=2", "FILTERED_INDELS=1", "S1:FILTERED_SNPS=2", "S2:FILTERED_INDELS=1",
          "S2:FILTERED_SNPS=0", "S1:HET_HOMVAR_RATIO=0"}},
        {"multi_allelic_snps_and_mixtures",
         {"10\t.\tA\tG,T\t.\tPASS\t.\tGT\t1/2\t0/0", "20\t.\tA\tAT,G\t.\tPASS\t.\tGT\t0/1\t1/1"},
         {"10\t.\tA\tC\t.\t.\t."},
         {"TOTAL_SNPS=0", "TOTAL_MULTIALLELIC_SNPS=1", "NUM_IN_DB_SNP_MULTIALLELIC=1", "TOTAL_INDELS=0",
          "TOTAL_COMPLEX_INDELS=0", "NUM_SINGLETONS=1", "S2:HET_HOMVAR_RATIO=0", "S1:HET_HOMVAR_RATIO=0"}},
        {"dbsnp_by_start_and_class",
         {"10\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\t0/0", "20\t.\tC\tT\t.\tPASS\t.\tGT\t0/1\t0/0",
          "30\t.\tG\tGT\t.\tPASS\t.\tGT\t0/1\t0/0", "40\t.\tTA\tT\t.\tPASS\t.\tGT\t1/1\t0/1"},
         {"10\t.\tA\tAT\t.\t.\t.", "20\t.\tC\tA\t.\t.\t.", "28\t.\tCAGT\tC\t.\t.\t.", "40\t.\tT\tC\t.\t.\t."},
         {"NUM_IN_DB_SNP=1", "NOVEL_SNPS=1", "TOTAL_INDELS=2", "NUM_IN_DB_SNP_INDELS=1", "NOVEL_INDELS=1",
          "DBSNP_INS_DEL_RATIO=0", "NOVEL_INS_DEL_RATIO=0", "S2:NOVEL_INDELS=1", "S2:NUM_SINGLETONS=0",
          "S1:NUM_SINGLETONS=3"}},
        {"transitions_ignore_letter_case_and_n_is_a_transversion",
         {"10\t.\ta\tg\t.\tPASS\t.\tGT\t0/1\t0/1", "20\t.\tc\tT\t.\tPASS\t.\tGT\t0/1\t0/1",
          "30\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/1", "40\t.\tN\tA\t.\tPASS\t.\tGT\t0/1\t0/1"},
         {},
         {"NOVEL_TITV=1", "DBSNP_TITV=0", "PCT_DBSNP=0"}},
        {"indel_shapes",
         {"10\t.\tATG\tA\t.\tPASS\t.\tGT\t0/1\t0/0", "20\t.\tAT\tGCC\t.\tPASS\t.\tGT\t0/1\t0/0",
          "30\t.\tAT\tGC\t.\tPASS\t.\tGT\t0/1\t0/0", "40\t.\tA\tAT,ATT\t.\tPASS\t.\tGT\t1/2\t0/0",
          "50\t.\tA\t<DEL>\t.\tPASS\tEND=60\tGT\t0/1\t0/0", "70\t.\tA\tA[chr1:200[\t.\tPASS\t.\tGT\t0/1\t0/0"},
         {"20\t.\tA\tAT\t.\t.\t."},
         {"TOTAL_INDELS=1", "NOVEL_INDELS=1", "TOTAL_COMPLEX_INDELS=2", "NUM_IN_DB_SNP_COMPLEX_INDELS=1",
          "NUM_SINGLETONS=6", "S1:HET_HOMVAR_RATIO=0"}},
        {"allele_depths_of_het_samples_at_passing_biallelic_snps",
         {"10\t.\tA\tG\t.\tPASS\t.\tGT:AD\t0/1:30,10\t0/1:.\t1/1:3,7",
          "20\t.\tA\tG\t.\tPASS\t.\tGT:AD\t0/1:.\t0/1:6,2\t0/0:1,1",
          "30\t.\tA\tG\t.\tLowQual\t.\tGT:AD\t0/1:100,1\t0/0\t0/0"},
         {},
         {"SNP_REFERENCE_BIAS=0.75", "S1:SNP_REFERENCE_BIAS=0.75", "S2:SNP_REFERENCE_BIAS=0.75",
          "S3:HET_HOMVAR_RATIO=0", "S1:HET_HOMVAR_RATIO=0"}},
        {"pct_dbsnp_one_of_three",
         {"10\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\t1/1", "20\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\t1/1",
          "30\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\t1/1"},
         {"30\t.\tA\tT\t.\t.\t."},
         {"PCT_DBSNP=0.333333", "DBSNP_TITV=0", "NOVEL_TITV=0", "S1:HET_HOMVAR_RATIO=0", "S2:HET_HOMVAR_RATIO=0",
          "S1:PCT_DBSNP=0.333333"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const size_t samples = splitTabs(c.records[0]).size() - 8;
        std::vector<std::string> names;
        for (size_t i = 0; i < samples; ++i) names.push_back("S" + std::to_string(i + 1));
        const std::string calls = writeVcf(dir, "calls.vcf", names, c.records);
        const std::string known = writeVcf(dir, "known.vcf", {}, c.known);
        writeFile(dir.file("ref.fa"), ">chr1\n" + smallContig() + "\n");
        runOk({"samtools", "faidx", dir.file("ref.fa")});
        runOk({olvexBin(), "-t", "2", "-r", dir.file("ref.fa"), "--algo", "Callgauge", "--vcf", calls, "-d", known,
               dir.file("out")});
        const auto tables = callgaugeTables(dir.file("out"));
        EXPECT_EQ(tables.size(), samples + 1);
        for (const std::string& cell : c.cells) {
            const size_t colon = cell.find(':'), equals = cell.find('=');
            const std::string row = colon == std::string::npos ? "" : cell.substr(0, colon);
            const std::string column = cell.substr(colon == std::string::npos ? 0 : colon + 1,
                                                   equals - (colon == std::string::npos ? 0 : colon + 1));
            EXPECT_EQ(tables.at(row).at(column), cell.substr(equals + 1)) << cell;
        }
    }
}

TEST(Callgauge, NumberFormats) {
    Callgauge::Metrics m;
    m.totalSnps = 3;
    m.numInDbSnp = 1;
    m.totalMultiallelicSnps = 1234567;
    m.totalComplexIndels = 1e-7;
    m.numInDbSnpComplexIndels = 0.5;
    m.finalize();
    m.pctDbsnpIndels = 0.95f;
    std::string line;
    m.summaryLine(line);
    EXPECT_EQ(line, "3\t1\t2\t0\t0.333333\t0\t0\t0\t0\t0\t0.95\t0\t0\t0\t1.23457e+06\t0\t1e-07\t0.5\t0\t0\t");
    line.clear();
    m.hetHomvarRatio = 2.5;
    m.detailLine(line, "NA1");
    EXPECT_EQ(line.substr(0, 10), "NA1\t2.5\t3\t");
}

TEST(CallgaugeRun, ConstructionFailures) {
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string calls = writeVcf(dir, "calls.vcf", {"S1"}, {"10\t.\tA\tG\t.\tPASS\t.\tGT\t0/1"});
    writeFile(dir.file("ref.fa"), ">chr1\n" + smallContig() + "\n");
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    writeFile(dir.file("other.fa"), ">chr1\n" + smallContig().substr(0, 300) + "\n");
    runOk({"samtools", "faidx", dir.file("other.fa")});
    const std::string ref = dir.file("ref.fa"), out = dir.file("out");
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    } cases[] = {
        {{"-r", ref, "--algo", "Callgauge", "--vcf", calls, "--dbsnp", calls}, "Callgauge: missing output file"},
        {{"-r", ref, "--algo", "Callgauge", "--vcf", calls, "--dbsnp", calls, out, out},
         "Callgauge: extra argument after output"},
        {{"-r", ref, "--algo", "Callgauge", "--vcf", calls, "--bogus", out}, "Callgauge: unknown option"},
        {{"-r", ref, "--algo", "Callgauge", "--vcf", calls, out}, "Callgauge: no reference dbSNP file"},
        {{"-r", ref, "--algo", "Callgauge", "--dbsnp", calls, out}, "Callgauge: no vcf file for analysis"},
        {{"-r", dir.file("other.fa"), "--algo", "Callgauge", "-v", calls, "-d", calls, out},
         "Callgauge: Contigs in vcf " + calls + " are not compatible with reference"},
        {{"-r", ref, "--algo", "Callgauge", "-v", calls, "-d", calls, dir.file("none/out")},
         "Callgauge: cannot open file " + dir.file("none/out") +
             ".variant_calling_summary_metrics, No such file or directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {olvexBin()};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        const CommandResult r = run(argv);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    const CommandResult noReference =
        run({olvexBin(), "-i", dataPath("metrics/metrics.bam"), "--algo", "Callgauge", "-v", calls, "-d", calls, out});
    EXPECT_NE(noReference.err.find("Callgauge: Missing reference"), std::string::npos) << noReference.err;
}

// TOTAL_SNPS against `bcftools stats` on the whole call-set fixture
// (haploid, no-call, lower-case, multi-allelic, breakend and "PASS;LowQual"
// records included). bcftools counts every record with a SNP allele, so its
// count is taken over the records Callgauge counts as SNPs: one ALT allele,
// a FILTER of exactly PASS or ".", and a sample that is not hom-ref.
// Indels are counted apart: bcftools' "number of indels" takes every record
// with an indel allele (filtered, multi-allelic and SNP/indel mixtures too),
// where Callgauge and picard take passing records only, split into
// TOTAL_INDELS (one ALT sharing REF's first base, one side a single base)
// and TOTAL_COMPLEX_INDELS (the other pure-indel records), and count a
// mixture in neither.
TEST(CallgaugeRun, TotalSnpsAgreeWithBcftoolsStats) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string calls = dataPath("metrics/calls.vcf.gz");
    runOk({olvexBin(), "-t", "3", "-r", dataPath("metrics/ref.fa"), "--algo", "Callgauge", "--vcf", calls, "--dbsnp",
           dataPath("metrics/dbsnp.vcf.gz"), dir.file("ours")});
    const auto ours = callgaugeTables(dir.file("ours"));
    // bcftools' SNP rows among the passing records with a sample that is not
    // hom-ref, of the given ALT counts.
    const auto bcftoolsSnps = [&](const std::vector<std::string>& select) {
        std::vector<std::string> view = {"bcftools",
                                         "view",
                                         "--no-version",
                                         "-i",
                                         "(FILTER=\"PASS\" || FILTER=\".\") && GT!=\"RR\"",
                                         "-o",
                                         dir.file("selected.vcf")};
        view.insert(view.end(), select.begin(), select.end());
        view.push_back(calls);
        runOk(view);
        for (const std::string& line : splitLines(runOk({"bcftools", "stats", dir.file("selected.vcf")})))
            if (line.rfind("SN\t0\tnumber of SNPs:\t", 0) == 0) return line.substr(line.rfind('\t') + 1);
        return std::string("none");
    };
    EXPECT_GT(std::stol(ours.at("").at("TOTAL_SNPS")), 500);
    EXPECT_EQ(ours.at("").at("TOTAL_SNPS"), bcftoolsSnps({"-m2", "-M2"}));
    // Two ALT alleles or more and no other kind: bcftools' SNP rows again
    // (its "multiallelic SNP sites" leave out the rows with a "*", "." or
    // REF among the ALT alleles, 43 of 137 here).
    EXPECT_EQ(ours.at("").at("TOTAL_MULTIALLELIC_SNPS"), bcftoolsSnps({"-m3", "-V", "indels,mnps,other"}));
}

// The call-set fixture against picard-tools, on the records where both
// read the genotypes alike: diploid calls (a haploid "1" is a no-call here,
// a carrier there; ".|." a no-call here) with at least two AD values where
// AD is given (picard fails on fewer). Every column of both tables agrees;
// picard prints "?" where we print 0 for a ratio without a denominator
// (its detail table has GQ0 columns besides).
TEST(CallgaugeRun, AgreesWithPicard) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    writeFile(dir.file("select.py"), R"PY(
import gzip, sys
out = open(sys.argv[2], 'w')
for line in gzip.open(sys.argv[1], 'rt'):
    if line.startswith('#'):
        out.write(line)
        continue
    f = line.rstrip('\n').split('\t')
    if not all(c.split(':')[0] in ('0/0', '0/1', '1/1', '0|1', '1|1', '0/2', '1/2') for c in f[9:]):
        continue
    for i in range(9, len(f)):
        p = f[i].split(':')
        if len(p) > 1 and p[1] != '.' and ',' not in p[1]:
            p[1] += ',0'
        f[i] = ':'.join(p)
    out.write('\t'.join(f) + '\n')
)PY");
    runOk({python3(), dir.file("select.py"), dataPath("metrics/calls.vcf.gz"), dir.file("calls.vcf")});
    runOk({"bgzip", dir.file("calls.vcf")});
    runOk({"tabix", "-p", "vcf", dir.file("calls.vcf.gz")});
    const std::string dict = runOk({"samtools", "dict", dataPath("metrics/ref.fa")});
    writeFile(dir.file("ref.dict"), dict);
    runOk({olvexBin(), "-t", "4", "-r", dataPath("metrics/ref.fa"), "--algo", "Callgauge", "--vcf",
           dir.file("calls.vcf.gz"), "--dbsnp", dataPath("metrics/dbsnp.vcf.gz"), dir.file("ours")});
    runOk(picardTools({"CollectVariantCallingMetrics", "INPUT=" + dir.file("calls.vcf.gz"),
                       "DBSNP=" + dataPath("metrics/dbsnp.vcf.gz"), "SEQUENCE_DICTIONARY=" + dir.file("ref.dict"),
                       "OUTPUT=" + dir.file("picard")}));
    const auto ours = callgaugeTables(dir.file("ours")), picard = callgaugeTables(dir.file("picard"));
    ASSERT_EQ(ours.size(), 3u);
    ASSERT_EQ(picard.size(), 3u);
    EXPECT_GT(std::stol(ours.at("").at("TOTAL_SNPS")), 300);
    EXPECT_GT(std::stol(ours.at("").at("TOTAL_INDELS")), 100);
    // Every column of ours by name (picard's detail table has more).
    for (const auto& [row, cells] : ours)
        for (const auto& [column, mine] : cells) {
            SCOPED_TRACE(row + " " + column);
            ASSERT_TRUE(picard.at(row).count(column));
            const std::string& theirs = picard.at(row).at(column);
            if (theirs == "?") {
                EXPECT_EQ(mine, "0");
            } else if (column == "SAMPLE_ALIAS") {
                EXPECT_EQ(mine, theirs);
            } else {
                EXPECT_NEAR(std::stod(mine), std::stod(theirs), 1e-4 * std::max(1.0, std::abs(std::stod(theirs))));
            }
        }
}

}  // namespace

}  // namespace Callgauge_test
