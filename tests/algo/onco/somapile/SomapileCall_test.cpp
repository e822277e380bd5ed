// Somapile's calls on the tumor/normal fixture with its planted somatic
// SNVs: the PASS calls against the truth, the VCF read back by bcftools and
// tabix against the call statistics rows, and the options that change what
// is judged and written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace SomapileCall_test {

namespace {

using olvex::test::dataPath;
using olvex::test::haveProgram;
using olvex::test::olvexBin;
using olvex::test::python3;
using olvex::test::readFile;
using olvex::test::run;
using olvex::test::runOk;
using olvex::test::splitLines;
using olvex::test::TempDir;
using olvex::test::writeFile;

// Splits on tabs and keeps empty fields inside the line, so column numbers hold. A tab at the very
// end adds no field: "a\t\tb\t" gives "a", "" and "b". The query formats that close a sample loop
// with a tab rely on this. An empty line gives no fields.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) out.push_back(f);
    return out;
}

// One run over the fixture into DIR/calls.vcf.gz and DIR/cs.txt.
void callFixture(const TempDir& dir, const std::vector<std::string>& extra, bool normal = true,
                 const std::string& threads = "1") {
    // Tumor and normal come from separate BAMs here, yet the caller is also told the sample names,
    // so both the -i file and the --normal_sample name have to be left out for a run without a
    // normal.
    std::vector<std::string> cmd = {
        olvexBin(), "-t", threads, "-r", dataPath("sim/ref.fa"), "-i", dataPath("somatic/tumor.bam")};
    if (normal) cmd.insert(cmd.end(), {"-i", dataPath("somatic/normal.bam")});
    cmd.insert(cmd.end(), {"--algo", "Somapile", "--tumor_sample", "T"});
    if (normal) cmd.insert(cmd.end(), {"--normal_sample", "N"});
    cmd.insert(cmd.end(), {"--dbsnp", dataPath("somatic/germline.vcf.gz"), "--call_stats_out", dir.file("cs.txt")});
    // The case's own options go after the fixed ones and before the output path, which must stay
    // the last argument.
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back(dir.file("calls.vcf.gz"));
    runOk(cmd);
}

// The call statistics rows by column name.
std::vector<std::map<std::string, std::string>> statsRows(const std::string& path) {
    // The first line of the file is skipped, the second holds the column names and data starts at
    // the third. A file with fewer than two lines gives no rows, which is why callers check the
    // row count before they index or loop.
    const std::vector<std::string> lines = splitLines(readFile(path));
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.size() < 2) return rows;
    const std::vector<std::string> names = fields(lines[1]);
    for (size_t k = 2; k < lines.size(); ++k) {
        const std::vector<std::string> f = fields(lines[k]);
        std::map<std::string, std::string> row;
        // A row shorter than the header simply lacks its last columns. Tests read with row.at(),
        // so a lacking or renamed column throws instead of comparing as an empty string.
        for (size_t c = 0; c < names.size() && c < f.size(); ++c) row[names[c]] = f[c];
        rows.push_back(row);
    }
    return rows;
}

// Returns the lines bcftools prints for the format, which must therefore end each record with a
// newline. Extra arguments such as -i or -r go in ahead of the file name.
std::vector<std::string> query(const std::string& vcf, const std::string& format,
                               const std::vector<std::string>& filter = {}) {
    std::vector<std::string> cmd = {"bcftools", "query", "-f", format};
    cmd.insert(cmd.end(), filter.begin(), filter.end());
    cmd.push_back(vcf);
    return splitLines(runOk(cmd));
}

// Single-site fixtures in SAM text, one per failure bit: each read covers
// the site at 0-based kSite of a random contig; the values the caller
// reports are recomputed by somapile_lod_oracle.py from the fixture's bases.
constexpr int kSiteLength = 2000;
// Counted from 0 for indexing the contig; SAM, VCF and the statistics rows count from 1, so each
// of those uses kSite + 1.
constexpr int kSite = 1000;

// Built once and then shared, so that the FASTA, the reads and the alleles of the known-site VCF
// all come from the same bases.
const std::string& siteContig() {
    static const std::string bases = olvex::test::randomBases(kSiteLength, 91);
    return bases;
}

char refBase() { return siteContig()[kSite]; }
// The three bases other than the reference, in the order A, C, G, T. With reference C, altBase(0)
// is A and altBase(1) is G. k must be 0 to 2.
char altBase(int k = 0) {
    std::string others;
    for (char b : std::string("ACGT"))
        if (b != refBase()) others += b;
    return others[size_t(k)];
}

// Reads of one kind over the site: `n` 100-base reads of read group `rg`
// showing `base` at the site, starting at kSite - `offset` (stepping by
// `step` per read so that the alternate reads do not sit at one read
// position), on the reverse strand when `reverse`.
struct Reads {
    int n;
    const char* rg;
    char base;  // 'r' reference, 'a' first alternate, 'b' second alternate
    bool reverse = false;
    int mapq = 60;
    int offset = 20;
    int step = 3;
    // Anything other than "100M" merely asks samFor for a deletion. The cases write "del", and the
    // real CIGAR is worked out for each read from its start.
    const char* cigar = "100M";
};

// Turns the groups into SAM lines without a header, in group order and so not sorted by position.
// The id counts on across groups to keep every read name distinct, so no two reads look like
// mates.
std::string samFor(const std::vector<Reads>& groups) {
    std::string out;
    int id = 0;
    for (const Reads& g : groups)
        for (int k = 0; k < g.n; ++k) {
            // The site's index within the read is (offset + k * step) % 90, so it stays between 0
            // and 89 and the 100 bases always cover it. With the defaults the first read starts at
            // 980 with the site at index 20, the second at 977 with index 23, and the 25th wraps
            // to 998 with index 2. A step of 0 puts the site at the same index in the whole group.
            const int start = kSite - (g.offset + k * g.step) % 90;
            std::string seq = siteContig().substr(size_t(start), 100);
            std::string cigar = g.cigar;
            if (cigar != "100M") {
                // One base deleted two bases after the site.
                const int keep = kSite + 3 - start;
                // The read takes bases up to kSite + 2, skips kSite + 3 and goes on until it has
                // 100. With offset 30 the first read starts at 970, so keep is 33 and the CIGAR is
                // 33M1D67M. As the site index is at most 89, keep is at most 92 and bases remain
                // after the deletion.
                seq = siteContig().substr(size_t(start), size_t(keep)) +
                      siteContig().substr(size_t(start + keep + 1), size_t(100 - keep));
                cigar = std::to_string(keep) + "M1D" + std::to_string(100 - keep) + "M";
            }
            // Set after the sequence is assembled, so that it overrides the contig's base in both
            // branches. The index is right for deletion reads too, because their gap lies after
            // the site.
            seq[size_t(kSite - start)] = g.base == 'r' ? refBase() : altBase(g.base == 'a' ? 0 : 1);
            // Flag 16 marks the reverse strand. SAM stores the sequence in reference orientation,
            // so reverse reads need no complementing. Each base gets quality 'I', Phred 40, which
            // leaves mapping quality, strand, position and depth as the things that vary between
            // cases.
            out += "r" + std::to_string(id++) + "\t" + std::to_string(g.reverse ? 16 : 0) + "\tchr1\t" +
                   std::to_string(start + 1) + "\t" + std::to_string(g.mapq) + "\t" + cigar + "\t*\t0\t0\t" + seq +
                   "\t" + std::string(100, 'I') + "\tRG:Z:" + g.rg + "\n";
        }
    return out;
}

// The oracle's name=value pairs.
std::map<std::string, double> oracleValues(const std::string& sam, char alt) {
    // The script gets the SAM text, the 1-based site and the alternate to judge. The status is
    // checked with EXPECT because gtest's ASSERT macros need a function returning void. The caller
    // asserts that the map is not empty, so a silent script cannot pass as agreement.
    const auto r = run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/onco/somapile_lod_oracle.py", sam,
                        std::to_string(kSite + 1), std::string(1, alt)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, double> out;
    std::stringstream in(r.out);
    std::string kv;
    while (in >> kv) {
        const size_t eq = kv.find('=');
        // The value must begin with a number, or std::stod throws and the test fails.
        out[kv.substr(0, eq)] = std::stod(kv.substr(eq + 1));
    }
    return out;
}

}  // namespace

// Each failure bit from a fixture that shows it, with the reported LODs and
// fractions against the oracle's; the clean site passes.
TEST(SomapileCalls, FailureBitCases) {
    if (!haveProgram("samtools") || !haveProgram("bgzip")) GTEST_SKIP() << "samtools or bgzip missing";
    struct Case {
        const char* name;
        std::vector<Reads> reads;
        std::vector<std::string> options;
        // A named reason only has to be among those reported, so a case may set off others as
        // well. The empty string is stricter and demands that no reason is given.
        const char* reason;               // expected among the reasons; "" for none at all
        const char* knownSite = nullptr;  // "dbsnp", "pon" or "cosmic+dbsnp"
    };
    // Most cases vary one set of reads: 60 reference and 16 alternate tumor reads split evenly
    // over the strands, a fraction of 16/76 or about 0.21, with 30 reference reads in the normal.
    // The contamination case has 6 alternates in 126 reads, about 0.048, just under the 0.05 given
    // as contamination. The thin normals work as a pair: 9 reads are too few at a dbSNP site but
    // enough once COSMIC lists it too, while 5 are too few even at a novel site.
    const std::vector<Case> cases = {
        {"clean",
         {{30, "t", 'r', false}, {30, "t", 'r', true}, {8, "t", 'a'}, {8, "t", 'a', true, 60, 41}, {30, "n", 'r'}},
         {},
         ""},
        {"few alternate reads",
         {{40, "t", 'r'}, {40, "t", 'r', true}, {1, "t", 'a'}, {1, "t", 'a', true, 60, 50}, {30, "n", 'r'}},
         {"--min_init_tumor_lod", "1"},
         "fstar_tumor_lod"},
        {"reads with a nearby deletion",
         {{30, "t", 'r'},
          {30, "t", 'r', true},
          {8, "t", 'a'},
          {8, "t", 'a', true, 60, 41},
          {3, "t", 'r', false, 60, 30, 2, "del"},
          {30, "n", 'r'}},
         {},
         "nearby_gap_events"},
        {"contamination explains the alternate",
         {{60, "t", 'r'}, {60, "t", 'r', true}, {3, "t", 'a'}, {3, "t", 'a', true, 60, 41}, {30, "n", 'r'}},
         {"--contamination_frac", "0.05"},
         "possible_contamination"},
        {"thin normal at a dbSNP site",
         {{30, "t", 'r'}, {30, "t", 'r', true}, {8, "t", 'a'}, {8, "t", 'a', true, 60, 41}, {9, "n", 'r'}},
         {},
         "germline_risk",
         "dbsnp"},
        {"thin normal",
         {{30, "t", 'r'}, {30, "t", 'r', true}, {8, "t", 'a'}, {8, "t", 'a', true, 60, 41}, {5, "n", 'r'}},
         {},
         "normal_lod"},
        {"alternate in the normal",
         {{30, "t", 'r'},
          {30, "t", 'r', true},
          {8, "t", 'a'},
          {8, "t", 'a', true, 60, 41},
          {30, "n", 'r'},
          {3, "n", 'a'}},
         {},
         "alt_allele_in_normal"},
        {"alternate at one read position",
         {{30, "t", 'r'}, {30, "t", 'r', true}, {16, "t", 'a', false, 60, 5, 0}, {30, "n", 'r'}},
         {},
         "clustered_read_position"},
        {"alternate on one strand",
         {{20, "t", 'r'}, {40, "t", 'r', true}, {16, "t", 'a'}, {30, "n", 'r'}},
         {},
         "strand_artifact"},
        {"mostly mapping quality 0",
         {{30, "t", 'r'},
          {30, "t", 'r', true},
          {8, "t", 'a'},
          {8, "t", 'a', true, 60, 41},
          {150, "t", 'r', false, 0},
          {30, "n", 'r'}},
         {},
         "poor_mapping_region_mapq0"},
        {"alternate reads poorly mapped",
         {{30, "t", 'r'}, {30, "t", 'r', true}, {8, "t", 'a', false, 15}, {8, "t", 'a', true, 15, 41}, {30, "n", 'r'}},
         {},
         "poor_mapping_region_alternate_allele_mapq"},
        {"panel-of-normals site",
         {{30, "t", 'r'}, {30, "t", 'r', true}, {8, "t", 'a'}, {8, "t", 'a', true, 60, 41}, {30, "n", 'r'}},
         {},
         "seen_in_panel_of_normals",
         "pon"},
        {"two alternates",
         {{30, "t", 'r'},
          {30, "t", 'r', true},
          {8, "t", 'a'},
          {8, "t", 'a', true, 60, 41},
          {9, "t", 'b'},
          {9, "t", 'b', true, 60, 41},
          {30, "n", 'r'}},
         {},
         "triallelic_site"},
        // A COSMIC site with dbSNP takes the ordinary normal threshold and is
        // never a germline risk.
        {"thin normal at a dbSNP and COSMIC site",
         {{30, "t", 'r'}, {30, "t", 'r', true}, {8, "t", 'a'}, {8, "t", 'a', true, 60, 41}, {9, "n", 'r'}},
         {},
         "",
         "cosmic+dbsnp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.file("ref.fa"), ">chr1\n" + siteContig() + "\n");
        writeFile(dir.file("in.ref"), siteContig() + "\n");
        runOk({"samtools", "faidx", dir.file("ref.fa")});
        // One BAM holds both samples here. Read groups t and n map to samples T and N, and those
        // sample names are what tells the caller which reads are tumor and which are normal.
        writeFile(dir.file("in.sam"), "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" + std::to_string(kSiteLength) +
                                          "\n@RG\tID:t\tSM:T\n@RG\tID:n\tSM:N\n" + samFor(c.reads));
        // The reads were written in group order, and samtools can index only a BAM sorted by
        // coordinate.
        runOk({"samtools", "sort", "-o", dir.file("in.bam"), dir.file("in.sam")});
        runOk({"samtools", "index", dir.file("in.bam")});
        std::vector<std::string> cmd = {olvexBin(),
                                        "-t",
                                        "1",
                                        "-r",
                                        dir.file("ref.fa"),
                                        "-i",
                                        dir.file("in.bam"),
                                        "--algo",
                                        "Somapile",
                                        "--tumor_sample",
                                        "T",
                                        "--normal_sample",
                                        "N",
                                        "--call_stats_out",
                                        dir.file("cs.txt")};
        if (c.knownSite) {
            // The known-site record has the site's own position, reference and first alternate, so
            // it matches the allele carried by the 'a' reads. The same file serves as dbSNP, panel
            // of normals or COSMIC, depending on the option that names it.
            const std::string site = "chr1\t" + std::to_string(kSite + 1) + "\tks1\t" + std::string(1, refBase()) +
                                     "\t" + std::string(1, altBase()) + "\t.\t.\t.\n";
            const std::string header = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(kSiteLength) +
                                       ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
            writeFile(dir.file("site.vcf"), header + site);
            // bgzip replaces site.vcf with site.vcf.gz, and tabix can index only that
            // block-compressed form, so the order matters.
            runOk({"bgzip", "-f", dir.file("site.vcf")});
            runOk({"tabix", "-p", "vcf", dir.file("site.vcf.gz")});
            const std::string kind = c.knownSite;
            if (kind == "pon") cmd.insert(cmd.end(), {"--pon", dir.file("site.vcf.gz")});
            // "cosmic+dbsnp" passes this test and the next one, so the site is given in both
            // roles; "pon" gets neither.
            if (kind != "pon") cmd.insert(cmd.end(), {"--dbsnp", dir.file("site.vcf.gz")});
            if (kind == "cosmic+dbsnp") cmd.insert(cmd.end(), {"--cosmic", dir.file("site.vcf.gz")});
        }
        cmd.insert(cmd.end(), c.options.begin(), c.options.end());
        cmd.push_back(dir.file("calls.vcf.gz"));
        runOk(cmd);
        const auto rows = statsRows(dir.file("cs.txt"));
        // Away from the site the reads copy the contig, so one row is expected and a second would
        // be a false candidate. ASSERT stops the test before rows[0] is read from an empty list.
        ASSERT_EQ(rows.size(), 1u);
        const auto& row = rows[0];
        EXPECT_EQ(row.at("position"), std::to_string(kSite + 1));
        const std::string reasons = row.at("failure_reasons");
        // Commas are put around both the list and the name so that only a whole reason matches,
        // wherever it stands. The list "a,b" becomes ",a,b,", which contains ",b,".
        if (*c.reason)
            EXPECT_NE(("," + reasons + ",").find(std::string(",") + c.reason + ","), std::string::npos) << reasons;
        else
            EXPECT_EQ(reasons, "");
        EXPECT_EQ(row.at("judgement"), reasons.empty() ? "KEEP" : "REJECT");
        if (c.knownSite && std::string(c.knownSite) == "cosmic+dbsnp") {
            EXPECT_EQ(row.at("dbsnp_site"), "DBSNP+COSMIC");
        }
        // The alternate is taken from the row, not from altBase(), because with two alternates (16
        // reads against 18) the caller decides which one it reports. Every name the oracle prints
        // must also be a column of the row, or at() throws.
        const auto oracle = oracleValues(dir.file("in.sam"), row.at("alt_allele")[0]);
        ASSERT_FALSE(oracle.empty());
        for (const auto& [name, value] : oracle) EXPECT_NEAR(std::stod(row.at(name)), value, 2e-6) << name;
    }
}

// The PASS calls are the planted SNVs; every record agrees with its call
// statistics row; bcftools and tabix read the output back.
TEST(SomapileCalls, FixtureAgainstTruthAndReaders) {
    if (!haveProgram("bcftools") || !haveProgram("tabix")) GTEST_SKIP() << "bcftools or tabix missing";
    TempDir dir;
    callFixture(dir, {});
    const std::string vcf = dir.file("calls.vcf.gz");

    // Keys have the form chr1:100A>G, the same as the bcftools format below. Comparing sets
    // ignores record order but catches both missed and extra calls.
    std::set<std::string> truth;
    for (const std::string& line : splitLines(readFile(dataPath("somatic/somatic.vcf"))))
        if (!line.empty() && line[0] != '#') {
            const std::vector<std::string> f = fields(line);
            truth.insert(f[0] + ":" + f[1] + f[3] + ">" + f[4]);
        }
    const std::vector<std::string> pass = query(vcf, "%CHROM:%POS%REF>%ALT\n", {"-i", "FILTER=\"PASS\""});
    EXPECT_EQ(std::set<std::string>(pass.begin(), pass.end()), truth);

    runOk({"bcftools", "view", "-H", vcf});
    // With -c e, bcftools norm stops with an error when a REF allele differs from the FASTA, so
    // this checks the written alleles against the reference.
    runOk({"bcftools", "norm", "-c", "e", "-f", dataPath("sim/ref.fa"), "-o", dir.file("norm.vcf"), vcf});
    // Region queries need an index. The test makes none, so the caller must have written it beside
    // the VCF.
    EXPECT_EQ(splitLines(runOk({"tabix", vcf, "chr1:2694-2694"})).size(), 1u);
    EXPECT_EQ(splitLines(runOk({"tabix", vcf, "chr3:1-5000"})).size(),
              query(vcf, "%POS\n", {"-r", "chr3:1-5000"}).size());

    // Ten site columns fill f[0] to f[9]. The bracketed part repeats for each sample, giving the
    // tumor f[10] to f[15] and the normal f[16] to f[21], so the tumor must be the first sample
    // column. bcftools prints "." for a missing value and 1 for a flag that is set.
    const std::vector<std::string> records =
        query(vcf,
              "%CHROM\t%POS\t%ID\t%REF\t%ALT\t%FILTER\t%QUAL\t%INFO/DB\t%INFO/VT\t%INFO/SOMATIC\t"
              "[%GT\t%AD\t%DP\t%FA\t%BQ\t%SS\t]\n");
    const auto rows = statsRows(dir.file("cs.txt"));
    // Records and rows are paired by index below, so the two outputs must have equal length and
    // the same order, rejected sites included.
    ASSERT_EQ(records.size(), rows.size());
    ASSERT_FALSE(rows.empty());
    for (size_t k = 0; k < rows.size(); ++k) {
        const std::vector<std::string> f = fields(records[k]);
        const auto& row = rows[k];
        SCOPED_TRACE(records[k]);
        EXPECT_EQ(f[0], row.at("contig"));
        EXPECT_EQ(f[1], row.at("position"));
        EXPECT_EQ(f[3], row.at("ref_allele"));
        EXPECT_EQ(f[4], row.at("alt_allele"));
        const bool pass = row.at("judgement") == "KEEP";
        EXPECT_EQ(f[5], pass ? "PASS" : "REJECT");
        EXPECT_EQ(f[6], ".");
        // Only a passing call is marked somatic, in INFO and per sample.
        EXPECT_EQ(f[8], pass ? "SNP" : ".");
        EXPECT_EQ(f[9], pass ? "1" : ".");
        EXPECT_EQ(f[15], pass ? "2" : ".");
        EXPECT_EQ(f[21], pass ? "0" : ".");
        // The genotypes are fixed by role, 0/1 for the tumor and 0/0 for the normal, whether or
        // not the call passes.
        EXPECT_EQ(f[10], "0/1");
        EXPECT_EQ(f[16], "0/0");
        EXPECT_EQ(f[11], row.at("t_ref_count") + "," + row.at("t_alt_count"));
        EXPECT_EQ(f[17], row.at("n_ref_count") + "," + row.at("n_alt_count"));
        // tAlt also divides the quality sum below, so a count of zero expects "." instead. A sum
        // of 610 over 16 reads gives 38, with the fraction cut off.
        const long tRef = std::stol(row.at("t_ref_count")), tAlt = std::stol(row.at("t_alt_count"));
        EXPECT_GE(std::stol(f[12]), tRef + tAlt);
        // The tolerance is half a unit in the third decimal, which lets the VCF round the fraction
        // more coarsely than the statistics file.
        EXPECT_NEAR(std::stod(f[13]), std::stod(row.at("tumor_f")), 5e-4);
        EXPECT_NEAR(std::stod(f[19]), std::stod(row.at("normal_f")), 5e-4);
        // The tumor's alternate base quality is the integer mean; the
        // normal's is never given.
        EXPECT_EQ(f[14], tAlt ? std::to_string(std::stol(row.at("t_alt_sum")) / tAlt) : ".");
        EXPECT_EQ(f[20], ".");
        // Known germline sites carry their identifier and the DB flag, and
        // fail on the normal's evidence.
        EXPECT_EQ(f[2] != ".", row.at("dbsnp_site") != "NOVEL");
        EXPECT_EQ(f[7], f[2] != "." ? "1" : ".");
        if (f[2] != ".") {
            EXPECT_NE(row.at("failure_reasons").find("germline_risk"), std::string::npos);
        }
    }
}

// Options that change the judgement or what is written, each against a
// property of every record or row it gives.
TEST(SomapileCalls, OptionCases) {
    if (!haveProgram("bcftools")) GTEST_SKIP() << "bcftools missing";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool normal;
        // Gets the path of the VCF and the parsed rows. A failed ASSERT inside a check returns
        // from that lambda alone, so the cases after it still run.
        std::function<void(const std::string& vcf, const std::vector<std::map<std::string, std::string>>& rows)> check;
    };
    const std::vector<Case> cases = {
        {"out_only_pass writes only passing calls",
         {"--out_only_pass"},
         true,
         [](const std::string& vcf, const auto& rows) {
             const auto filters = query(vcf, "%FILTER\n");
             // The exact count belongs to this fixture and keeps an empty output from passing the
             // loop below.
             EXPECT_EQ(filters.size(), 12u);
             for (const std::string& f : filters) EXPECT_EQ(f, "PASS");
             // The option has to thin the statistics rows as well as the VCF records.
             for (const auto& row : rows) EXPECT_EQ(row.at("judgement"), "KEEP");
         }},
        {"detect_pon leaves only the tumor LOD reason",
         {"--detect_pon"},
         false,
         [](const std::string&, const auto& rows) {
             ASSERT_FALSE(rows.empty());
             for (const auto& row : rows)
                 EXPECT_TRUE(row.at("failure_reasons").empty() || row.at("failure_reasons") == "fstar_tumor_lod")
                     << row.at("position");
         }},
        {"out_all_allele writes rows but no records and no triallelic site",
         {"--out_all_allele"},
         true,
         [](const std::string& vcf, const auto& rows) {
             // bcftools must still be able to open the file, so a VCF with a header is expected
             // even when it holds no records.
             EXPECT_TRUE(query(vcf, "%POS\n").empty());
             EXPECT_GT(rows.size(), 20u);
             for (const auto& row : rows)
                 EXPECT_EQ(row.at("failure_reasons").find("triallelic_site"), std::string::npos);
         }},
        {"without a normal no normal reason is set",
         {},
         false,
         [](const std::string& vcf, const auto& rows) {
             ASSERT_FALSE(rows.empty());
             for (const auto& row : rows) {
                 EXPECT_EQ(row.at("normal_name"), "none");
                 for (const char* reason : {"germline_risk", "normal_lod"})
                     EXPECT_EQ(row.at("failure_reasons").find(reason), std::string::npos);
             }
             // bcftools query -l lists the sample columns; without a normal the tumor has to be
             // the only one, with no empty placeholder column.
             EXPECT_EQ(splitLines(runOk({"bcftools", "query", "-l", vcf})), std::vector<std::string>{"T"});
         }},
        {"more_info_in_vcf: reason names, QUAL, LODs and ratios",
         {"--more_info_in_vcf"},
         true,
         [](const std::string& vcf, const auto& rows) {
             // Four site columns come first, then three ratios for each of the two samples, which
             // fill f[4] to f[9].
             const auto records = query(vcf, "%FILTER\t%QUAL\t%INFO/NLOD\t%INFO/TLOD\t[%RLOWBQ\t%RMAPQ0\t%RSC\t]\n");
             ASSERT_EQ(records.size(), rows.size());
             for (size_t k = 0; k < rows.size(); ++k) {
                 const std::vector<std::string> f = fields(records[k]);
                 std::string reasons = rows[k].at("failure_reasons");
                 // The statistics file separates reasons with commas, while VCF separates FILTER
                 // entries with semicolons. After the swap the strings are compared whole, so both
                 // outputs must also list the reasons in the same order.
                 for (char& c : reasons)
                     if (c == ',') c = ';';
                 EXPECT_EQ(f[0], reasons.empty() ? "PASS" : reasons);
                 EXPECT_NE(f[1], ".");
                 // Slightly more than half a unit in the second decimal, so a LOD rounded to two
                 // decimals in the VCF still agrees with its row.
                 EXPECT_NEAR(std::stod(f[2]), std::stod(rows[k].at("init_n_lod")), 0.006);
                 EXPECT_NEAR(std::stod(f[3]), std::stod(rows[k].at("t_lod_fstar")), 0.006);
                 // A missing ratio fails as well, since std::stod throws on ".".
                 for (size_t c = 4; c < 10; ++c) EXPECT_TRUE(std::stod(f[c]) >= 0 && std::stod(f[c]) <= 1);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case runs the caller afresh in its own directory, so no output of an earlier case
        // can be read by mistake.
        callFixture(dir, c.options, c.normal);
        c.check(dir.file("calls.vcf.gz"), statsRows(dir.file("cs.txt")));
    }
}

// One thread and eight give the same bytes (the command line of the header
// aside: its date, thread count and paths differ).
TEST(SomapileCalls, ThreadCountsAgree) {
    TempDir one, eight;
    callFixture(one, {"--more_info_in_vcf"}, true, "1");
    callFixture(eight, {"--more_info_in_vcf"}, true, "8");
    // Two empty files would compare equal, so one is first shown to have content.
    ASSERT_FALSE(readFile(one.file("cs.txt")).empty());
    // Compares decompressed text, because the one header line that differs would also change the
    // compressed bytes around it. rfind with position 0 matches only at the start of a line.
    auto body = [](const std::string& path) {
        std::string out;
        for (const std::string& line : splitLines(runOk({"bgzip", "-dc", path})))
            if (line.rfind("##ZelkorinCommandLine", 0) != 0) out += line + "\n";
        return out;
    };
    EXPECT_EQ(body(one.file("calls.vcf.gz")), body(eight.file("calls.vcf.gz")));
    // Compared whole, including the first line that statsRows skips, so nothing that depends on
    // the run's paths or thread count may appear in it.
    EXPECT_EQ(readFile(one.file("cs.txt")), readFile(eight.file("cs.txt")));
}

}  // namespace SomapileCall_test
