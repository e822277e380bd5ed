// Taintrate through the executable on a simulated fixture
// (taintrate_fixture.py: a sample homozygous for the minor allele at 300
// population sites, 5 % of its reads from a contaminant): the table and the
// base report against an independent estimate from samtools mpileup text
// (taintrate_oracle.py, scipy), the exit statuses of inputs with nothing to
// estimate, the options and their messages, and the debug traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/RunCases.h"
#include "support/TestSupport.h"

namespace Taintrate_test {

namespace {

using olvex::test::olvexBin;
using olvex::test::python3;
using olvex::test::readFile;
using olvex::test::requirePython;
using olvex::test::run;
using olvex::test::runOk;
using olvex::test::splitLines;
using olvex::test::TempDir;
using olvex::test::writeFile;

// Ends with a newline, so a table with no rows equals this string exactly; text compared after
// splitLines needs the newline put back.
const char kHeader[] =
    "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\tconfidence_interval_95_low\t"
    "confidence_interval_95_high\tsites\n";

// The path is built on the OLVEX_TEST_SRC macro, so the Python helpers are found whatever the
// working directory of the test.
std::string script(const std::string& name) { return std::string(OLVEX_TEST_SRC) + "/algo/onco/" + name; }

struct Fixture {
    TempDir dir;
    std::string file(const std::string& name) const { return dir.file(name); }
};

// The function-local static makes the simulation run once per process, on the first call, and
// every later test shares the same files. Tests must therefore write only to their own TempDir.
// The fixed seed keeps site and read counts repeatable, which the literal numbers in the tests
// below depend on.
const Fixture& fixture() {
    static const std::unique_ptr<Fixture> f = [] {
        auto made = std::make_unique<Fixture>();
        runOk({python3(), script("taintrate_fixture.py"), made->dir.path(), "--seed", "7", "--contamination", "0.05"});
        return made;
    }();
    return *f;
}

// olvex over the fixture: `options` before the algo, then Taintrate with
// the fixture's VCFs (unless the segment names its own) and `segment`.
olvex::test::CommandResult taintrate(const std::vector<std::string>& segment, const std::vector<std::string>& env = {},
                                     const std::vector<std::string>& options = {}) {
    const Fixture& f = fixture();
    // The command runs through env(1), whose NAME=VALUE words must stand before the program name.
    // With an empty `env` it just starts olvex.
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {olvexBin(), "-r", f.file("ref.fa"), "-i", f.file("reads.bam")});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--algo", "Taintrate"});
    // Only the presence of the option word matters, not its value. A segment of --pop_vcf with an
    // empty string still keeps the default away, so that the empty name reaches Taintrate and can
    // be refused.
    bool pop = false, geno = false;
    for (const std::string& w : segment) {
        pop |= w == "--pop_vcf";
        geno |= w == "--genotype_vcf";
    }
    if (!pop) argv.insert(argv.end(), {"--pop_vcf", f.file("pop.vcf.gz")});
    if (!geno) argv.insert(argv.end(), {"--genotype_vcf", f.file("geno.vcf.gz")});
    // The segment goes last because its final word is normally the output file, which is
    // positional and closes the algo's arguments.
    argv.insert(argv.end(), segment.begin(), segment.end());
    return run(argv);
}

// The mpileup texts the oracle reads: bases passing the quality marks, of
// the read groups but `exclude`, and every base of every read (a category
// gets a record, of no bases, where only other categories' reads are).
struct Pileups {
    // Paths of the two files, not their contents.
    std::string counted, all;
};

// `tag` keeps the files of several calls in one directory apart. `exclude` is the text of a read
// group list, one name to a line, and empty means that no group is left out.
Pileups pileups(const TempDir& dir, const std::string& tag, const std::string& exclude) {
    const Fixture& f = fixture();
    Pileups p{dir.file(tag + ".q20.txt"), dir.file(tag + ".all.txt")};
    // The one number serves as both the mapping quality (-q) and the base quality (-Q) minimum: 20
    // for the counted bases, 0 for all. -B, -A and -x switch off base quality recalculation, the
    // skipping of anomalous pairs and the removal of mate overlaps, any of which would change the
    // counts.
    for (const auto& [path, q] : {std::pair{p.counted, "20"}, std::pair{p.all, "0"}}) {
        std::vector<std::string> argv = {
            "samtools", "mpileup",        "-B", "-A", "-x", "-q", q, "-Q", q, "-l", f.file("sites.bed"),
            "-f",       f.file("ref.fa"), "-o", path};
        // The read group exclusion applies to the counted text alone. The other one keeps all
        // groups, so that a site covered only by other categories' reads still shows up there.
        if (!exclude.empty() && path == p.counted) {
            writeFile(dir.file(tag + ".rg"), exclude);
            argv.insert(argv.end(), {"-G", dir.file(tag + ".rg")});
        }
        argv.push_back(f.file("reads.bam"));
        runOk(argv);
    }
    return p;
}

// Returns what the script prints, ready to be appended to the header or compared as it stands:
// table rows by default, base counts per site when `extra` holds --counts.
std::string oracle(const Pileups& p, const std::string& name, const std::vector<std::string>& extra) {
    const Fixture& f = fixture();
    std::vector<std::string> argv = {
        python3(), script("taintrate_oracle.py"), name,     "--pileup",           p.counted, "--all_pileup", p.all,
        "--pop",   f.file("pop.vcf.gz"),          "--geno", f.file("geno.vcf.gz")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runOk(argv);
}

TEST(TaintrateRun, AgreesWithScipyOracle) {
    ASSERT_TRUE(requirePython("scipy"));
    TempDir dir;
    // Samples are formed by leaving out the other sample's read groups: S1 is what remains without
    // rg3, S2 what remains without rg1 and rg2.
    const Pileups all = pileups(dir, "all", ""), s1 = pileups(dir, "s1", "rg3\n"),
                  s2 = pileups(dir, "s2", "rg1\nrg2\n");
    // `segment` goes to Taintrate and `oracleOptions` to the script. They differ in the per-sample
    // case because there the grouping is already done by the choice of pileup files, one pair for
    // each expected row.
    struct Case {
        const char* name;
        std::vector<std::string> segment, oracleOptions;
        std::vector<std::pair<std::string, const Pileups*>> rows;
    } cases[] = {
        {"defaults", {}, {}, {{"META", &all}}},
        {"coarse grid, more trimming, depth mark",
         {"--precision", "0.5", "--trim_frac", "0.05", "--trim_thresh", "0.9", "--min_depth", "5"},
         {"--precision", "0.5", "--trim_frac", "0.05", "--trim_thresh", "0.9", "--min_depth", "5"},
         {{"META", &all}}},
        {"per sample", {"--type", "SAMPLE", "--min_basecount", "100"}, {}, {{"S1", &s1}, {"S2", &s2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> segment = c.segment;
        // Each case writes the same path, so after the loop the file holds the table of the last
        // case. The checks below the loop rely on that.
        segment.push_back(dir.file("table.txt"));
        auto r = taintrate(segment);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected = kHeader;
        // The comparison is of the whole text, so number formatting and the order of rows (S1
        // before S2) must agree as well as the values.
        for (const auto& [name, p] : c.rows) expected += oracle(*p, name, c.oracleOptions);
        EXPECT_EQ(readFile(dir.file("table.txt")), expected);
    }
    // The estimate itself: within a point of the 5 % simulated.
    const std::vector<std::string> row = splitLines(readFile(dir.file("table.txt")));
    // The header plus the rows of S1 and S2, since the per-sample case ran last. Adding a case
    // after it would change this count.
    ASSERT_EQ(row.size(), 3u);
    // The n/a stands in the population_fit column, just before contamination. Adding 4 steps over
    // its three letters and the tab, and stod stops at the next tab. The value is a percentage, so
    // the simulated 0.05 should read as about 5.
    const double estimate = std::stod(row[1].substr(row[1].find("n/a\t") + 4));
    EXPECT_NEAR(estimate, 5.0, 1.0);
}

TEST(TaintrateRun, BaseReportCountsAsMpileupInGenomeOrder) {
    ASSERT_TRUE(requirePython("scipy"));
    TempDir dir;
    const Pileups all = pileups(dir, "all", "");
    // Eight threads over shards of 2 kb and windows of 300 bases.
    auto r = taintrate({"--base_report", dir.file("sites.txt"), dir.file("table.txt")}, {},
                       {"-t", "8", "--traverse_param", "2000/300"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = splitLines(readFile(dir.file("sites.txt")));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0],
              "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
              "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts");
    std::string got;
    // Group 1 is contig and position, 2 the reference base, 3 and 4 the major and minor alleles,
    // and 8 the four base counts. The back-reference \4 demands that the second letter of the
    // genotype be the minor allele. A row for chr1 500 with counts 2, 0, 30, 0 contributes "chr1
    // 500 2 0 30 0", tab-separated, to `got`.
    const std::regex row(
        "META\t(chr[12]\t[0-9]+)\t\t([ACGT])\t([ACGT])\t([ACGT])\t([ACGT])\\4\t0\\.[0-9]{4}\t"
        "([0-9]+)\t([0-9]+)\t([0-9]+\t[0-9]+\t[0-9]+\t[0-9]+)");
    // Starts at 1 to pass over the header checked above.
    for (size_t i = 1; i < rows.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(rows[i], m, row)) << rows[i];
        EXPECT_EQ(m[2], m[3]) << "the reference holds the major allele: " << rows[i];
        got += m[1].str() + "\t" + m[8].str() + "\n";
    }
    // The rows are joined in file order and compared as one string, so a site lost, doubled or
    // written out of order by the threads fails here just like a wrong count.
    EXPECT_EQ(got, oracle(all, "META", {"--counts"}));
}

TEST(TaintrateRun, NothingToEstimateExitStatuses) {
    const Fixture& f = fixture();
    TempDir dir;
    // The status tells how far the estimate got: 2 when no homozygous site is found, 3 when no
    // site is deep enough, 4 when no category yields a row. One category with a row is enough for
    // 0, even if another is dropped with a warning.
    struct Case {
        const char* name;
        std::vector<std::string> segment;
        int status;
        std::vector<std::string> warnings;
        std::vector<std::string> rows;  // names of the rows written
    } cases[] = {
        {"no homozygous site",
         {"--genotype_vcf", f.file("geno_het.vcf.gz")},
         2,
         {"Taintrate WARN :no valid hom variant site from genotype vcf"},
         {}},
        {"min_depth too high", {"--min_depth", "100000"}, 3, {"no valid site with enough read coverage"}, {}},
        // Deep enough sites, but homozygous for the major allele: no record.
        {"no record", {"--genotype_vcf", f.file("geno_major.vcf.gz")}, 4, {"no valid sites for category META"}, {}},
        {"every category too few bases",
         {"--type", "READGROUP", "--min_basecount", "1000000"},
         4,
         {"is smaller than 1000000 for category rg1", "is smaller than 1000000 for category rg2",
          "is smaller than 1000000 for category rg3"},
         {}},
        {"one category of two too few bases",
         {"--type", "SAMPLE", "--min_basecount", "2000"},
         0,
         {"is smaller than 2000 for category S2"},
         {"S1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> segment = c.segment;
        segment.push_back(dir.file("table.txt"));
        auto r = taintrate(segment);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Warnings are looked for as substrings of stderr, so other messages may stand around
        // them.
        for (const std::string& w : c.warnings) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
        // The run went to its end: statistics and profile printed.
        EXPECT_NE(r.err.find("overall:"), std::string::npos);
        // An error leaves no table; nothing to estimate is a result.
        if (c.status == 1) {
            EXPECT_FALSE(std::filesystem::exists(dir.file("table.txt")));
            continue;
        }
        const std::vector<std::string> lines = splitLines(readFile(dir.file("table.txt")));
        // One line more than the expected rows: a run with nothing to estimate still writes the
        // header.
        ASSERT_EQ(lines.size(), c.rows.size() + 1);
        EXPECT_EQ(lines[0] + "\n", kHeader);
        // Only the first column, the category name, is compared; the estimates are checked against
        // the oracle elsewhere.
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(lines[i + 1].substr(0, lines[i + 1].find('\t')), c.rows[i]);
    }
}

// A population the VCF does not hold would skip every site: the run is
// refused before the traversal, naming it and listing those the VCF holds,
// and leaves no table.
TEST(TaintrateRun, PopulationTheVcfLacksIsRefused) {
    const Fixture& f = fixture();
    TempDir dir;
    const std::string two = dir.file("two.vcf");
    // YRI occurs in the second record only, so listing it takes more than a look at the first. AF
    // is an INFO key without braces and T an allele inside them; the cases below require that
    // neither passes for a population.
    writeFile(two,
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=220000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t6\t.\tT\tA\t.\t.\tAF=0.1;CEU={T=0.8,A=0.2}\n"
              "chr1\t43\t.\tT\tA\t.\t.\tYRI={T=0.6,A=0.4};CEU={T=0.5,A=0.5}\n");
    // CE is a prefix of CEU, so this case fails if names are matched by their beginning instead of
    // whole.
    const struct {
        const char* population;
        std::string vcf;
        std::string error;
    } cases[] = {
        {"TSI", f.file("pop.vcf.gz"),
         "--population TSI is not in --pop_vcf " + f.file("pop.vcf.gz") + ", which holds CEU"},
        {"CE", f.file("pop.vcf.gz"),
         "--population CE is not in --pop_vcf " + f.file("pop.vcf.gz") + ", which holds CEU"},
        {"AF", two, "--population AF is not in --pop_vcf " + two + ", which holds CEU, YRI"},
        {"T", two, "--population T is not in --pop_vcf " + two + ", which holds CEU, YRI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.population);
        auto r = taintrate({"--population", c.population, "--pop_vcf", c.vcf, dir.file("table.txt")});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("table.txt")));
    }
}

TEST(TaintrateRun, RecordedStatusAfterEveryAlgoClosed) {
    const Fixture& f = fixture();
    TempDir dir;
    const std::string tmp = dir.file("tmp");
    std::filesystem::create_directory(tmp);
    // Status 3 from the first Taintrate, 2 from the second: the first in
    // command-line order is the run's; the reads copied beside them are
    // whole and the run's temporary directory is gone.
    const std::vector<std::string> sites = {"--algo",         "Taintrate",          "--pop_vcf", f.file("pop.vcf.gz"),
                                            "--genotype_vcf", f.file("geno.vcf.gz")};
    // Built by hand because taintrate() puts a single algo on the command line, while this run
    // needs three.
    std::vector<std::string> argv = {olvexBin(),         "-t", "4", "--temp_dir", tmp, "-r", f.file("ref.fa"), "-i",
                                     f.file("reads.bam")};
    argv.insert(argv.end(), sites.begin(), sites.end());
    argv.insert(argv.end(), {"--min_depth", "100000", dir.file("a.txt"), "--algo", "Bamsink", dir.file("copy.bam")});
    argv.insert(argv.end(), sites.begin(), sites.end());
    // `sites` already carries a --genotype_vcf, so the option appears twice in this segment. The
    // later one has to win, or b.txt would get a row from the homozygous sites.
    argv.insert(argv.end(), {"--genotype_vcf", f.file("geno_het.vcf.gz"), dir.file("b.txt")});
    auto r = run(argv);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(readFile(dir.file("a.txt")), kHeader);
    EXPECT_EQ(readFile(dir.file("b.txt")), kHeader);
    runOk({"samtools", "quickcheck", dir.file("copy.bam")});
    // quickcheck does not compare contents, so the record counts of copy and input are compared as
    // well.
    EXPECT_EQ(runOk({"samtools", "view", "-c", dir.file("copy.bam")}),
              runOk({"samtools", "view", "-c", f.file("reads.bam")}));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    EXPECT_NE(r.err.find("output file size"), std::string::npos) << "Bamsink's report ran";
}

TEST(TaintrateRun, OptionRows) {
    TempDir dir;
    // All refused cases share this path, and it must not exist after any of them. The runs that do
    // write it come later in the test for that reason.
    const std::string out = dir.file("t.txt");
    struct Refused {
        std::vector<std::string> segment;
        std::string message;
    } refused[] = {
        {{"--precision", "0", out},
         "Taintrate: invalid precision 0\nTaintrate: --precision takes a number from 0.0001 to 100"},
        {{"--precision", "-0.5", out},
         "Taintrate: invalid precision -0.5\nTaintrate: --precision takes a number from 0.0001 to 100"},
        {{"--precision", "nan", out},
         "Taintrate: invalid precision nan\nTaintrate: --precision takes a number from 0.0001 to 100"},
        {{"--precision", "0.1x", out},
         "Taintrate: invalid precision 0.1x\nTaintrate: --precision takes a number from 0.0001 to 100"},
        {{"--precision", "1e-300", out},
         "Taintrate: invalid precision 1e-300\nTaintrate: --precision takes a number from 0.0001 to 100"},
        {{"--trim_frac", "abc", out}, "Error: Taintrate: Invalid trim_frac value abc\n"},
        {{"--trim_frac", "2", out}, "Error: Taintrate: trim_frac val 2 is out of range [0.000000, 1.000000]\n"},
        {{"--trim_thresh", "nan", out}, "Error: Taintrate: trim_thresh val nan is out of range [0.000000, 1.000000]\n"},
        {{"--beta_thresh", "-0.1", out},
         "Error: Taintrate: beta_thresh val -0.1 is out of range [0.000000, 1.000000]\n"},
        {{"--min_basecount", "5e2", out}, "Error: Taintrate: Invalid min_basecount value 5e2\n"},
        {{"--min_basecount", "-1", out}, "Error: Taintrate: min_basecount val -1 is not an integer >= 0\n"},
        {{"--min_map_qual", "300", out}, "Error: Taintrate: min_map_qual val 300 is out of range [0, 255]\n"},
        {{"--type", "LANE", out}, "Taintrate: invalid type (must be SAMPLE, READGROUP or META) LANE"},
        {{"--pop_vcf", "", out}, "Taintrate: must provide population vcf name"},
        {{"--genotype_vcf", "", out}, "Taintrate: must provide genotype vcf name"},
        {{""}, "Taintrate: must provide valid output file name"},
        {{}, "Taintrate: missing output file"},
        {{out, dir.file("u.txt")}, "Taintrate: extra argument after output"},
        {{"--no_such_option", out}, "Taintrate: unknown option"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.message);
        // taintrate() supplies the reference, the reads and whichever VCF the segment does not
        // name, so the word under test is the only thing left to refuse.
        auto r = taintrate(c.segment);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    const Fixture& f = fixture();
    // taintrate() would pass -r on every run, so this command line is put together here.
    auto noReference = run({olvexBin(), "-i", f.file("reads.bam"), "--algo", "Taintrate", "--pop_vcf",
                            f.file("pop.vcf.gz"), "--genotype_vcf", f.file("geno.vcf.gz"), out});
    EXPECT_NE(noReference.err.find("Taintrate: Missing reference"), std::string::npos) << noReference.err;

    // Options that must give the same table, and one that must not.
    auto table = [&](std::vector<std::string> segment) {
        // The output is appended to a by-value copy of the options, and each call overwrites the
        // last table, which is why the text is returned and not the path.
        segment.push_back(out);
        auto r = taintrate(segment);
        EXPECT_EQ(r.status, 0) << r.err;
        return readFile(out);
    };
    // --beta_thresh has to act as another name for --trim_thresh. The comparison without either
    // option shows that 0.2 does change the table; otherwise the first equality would also hold if
    // both were ignored.
    const std::string trimmed = table({"--trim_frac", "0.3", "--trim_thresh", "0.2"});
    EXPECT_EQ(table({"--trim_frac", "0.3", "--beta_thresh", "0.2"}), trimmed);
    EXPECT_NE(table({"--trim_frac", "0.3"}), trimmed);
    EXPECT_EQ(table({"--type", "META"}), table({}));
}

TEST(TaintrateRun, DebugTraces) {
    TempDir dir;
    const std::vector<std::string> segment = {"--min_basecount", "10", "--trim_frac",    "0.5",
                                              "--trim_thresh",   "0",  dir.file("t.txt")};
    // Passed as an option ahead of --algo. The short interval keeps the traces to a few sites.
    const std::vector<std::string> window = {"--interval", "chr1:1-1500"};
    // The levels are not cumulative: level 2 prints its own traces and must not print those of
    // level 1.
    struct Case {
        const char* level;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"1",
         {"Locus: ", "\norg pileup:\n", "\nCategory: META\nfiltered pileup:\n",
          "\nTotal cnt = ", "\npop fit: ", "\nMETA\tchr1\t"},
         {"site_results:", "maxIndex="}},
        {"2",
         {"site_results:\n{site=chr1:", "\naccumulate {site=chr1:", "Trimming ContaminationData{site=chr1:",
          " maxIndex=", " normalized bins:\n", "\nMETA\tCEU\tn/a\t"},
         {"Locus: ", "pop fit: "}},
        {"0", {}, {"Locus: ", "site_results:"}},
    };
    std::string levelOne;  // what the run at level 1 printed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // The level reaches olvex as the environment variable dbglevel, not as an option.
        auto r = taintrate(segment, {std::string("dbglevel=") + c.level}, window);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& t : c.present) EXPECT_NE(r.err.find(t), std::string::npos) << t;
        for (const std::string& t : c.absent) EXPECT_EQ(r.err.find(t), std::string::npos) << t;
        if (std::string(c.level) == "1") levelOne = r.err;
    }
    // A pileup listing line of level 1: read name, mapping quality, the
    // base's character code, the quality; sorted.
    std::vector<std::string> listing;
    // Set at the first "org pileup:" line. The loop ends at the next "Total cnt = " line, so only
    // the first locus is examined, and every line in between has to be a listing line.
    bool in = false;
    for (const std::string& line : splitLines(levelOne)) {
        if (line == "org pileup:") {
            in = true;
            continue;
        }
        if (!in) continue;
        if (line.rfind("Total cnt = ", 0) == 0) break;
        // The codes are ASCII for A, C, G, T and N; "r12 60 65 30" would be an A of quality 30 in
        // a read mapped at 60.
        EXPECT_TRUE(std::regex_match(line, std::regex("r[0-9]+ (60|10) (65|67|71|84|78) [0-9]+"))) << line;
        listing.push_back(line);
    }
    // Without this an empty listing would pass the sort check unnoticed.
    ASSERT_FALSE(listing.empty());
    // The order is that of the text lines, not of the read numbers: r10 comes before r2.
    EXPECT_TRUE(std::is_sorted(listing.begin(), listing.end()));
}

// The fixture's site VCF `name` with `edit` applied to the data lines whose
// index (from 0) `pick` takes, bgzipped and indexed in `dir`.
std::string editedVcf(const TempDir& dir, const std::string& name, const std::function<bool(size_t)>& pick,
                      const std::function<void(std::vector<std::string>&)>& edit) {
    std::string out;
    size_t k = 0;
    for (const std::string& line : splitLines(runOk({"bgzip", "-dc", fixture().file(name + ".vcf.gz")}))) {
        // The short circuit keeps k from advancing on header and empty lines, so the index counts
        // data lines alone. Lines not picked are copied unchanged.
        if (line.empty() || line[0] == '#' || !pick(k++)) {
            out += line + "\n";
            continue;
        }
        std::vector<std::string> cols;
        // Splits on each tab and keeps empty fields, the last one included, so that column indexes
        // stay those of the VCF and the line can be joined again without loss.
        for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            cols.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        edit(cols);
        for (size_t i = 0; i < cols.size(); ++i) out += cols[i] + (i + 1 < cols.size() ? "\t" : "\n");
    }
    const std::string path = dir.file(name + ".edited.vcf");
    writeFile(path, out);
    // bgzip replaces the plain file with path.gz. The name depends only on `name`, so a second
    // call in the same directory overwrites the earlier result; -f allows that here and for the
    // index.
    runOk({"bgzip", "-f", path});
    runOk({"tabix", "-f", "-p", "vcf", path + ".gz"});
    return path + ".gz";
}

TEST(TaintrateRun, RecordsThatAreNoSite) {
    TempDir dir;
    auto rows = [&](const std::vector<std::string>& vcfs) {
        std::vector<std::string> segment = vcfs;
        segment.insert(segment.end(), {"--base_report", dir.file("sites.txt"), dir.file("t.txt")});
        auto r = taintrate(segment);
        EXPECT_EQ(r.status, 0) << r.err;
        // Less one for the header, which leaves the number of sites reported.
        return splitLines(readFile(dir.file("sites.txt"))).size() - 1;
    };
    const size_t all = rows({});
    // The unedited VCFs must give every simulated site; the subtraction in the cases below starts
    // from this number.
    ASSERT_EQ(all, 300u);
    using Cols = std::vector<std::string>;
    // The edits use VCF columns counted from 0: 3 is REF, 4 ALT, 7 INFO, 8 FORMAT and 9 the first
    // sample.
    struct Case {
        const char* name;
        const char* vcf;  // the one edited: "pop" or "geno"
        std::function<void(Cols&)> edit;
    } cases[] = {
        {"population REF of two bases", "pop", [](Cols& c) { c[3] += "A"; }},
        {"population ALT of two alleles", "pop", [](Cols& c) { c[4] += ",T"; }},
        {"another population only", "pop", [](Cols& c) { c[7] = "YRI={A=0.1,C=0.9}"; }},
        {"genotype 0/1", "geno", [](Cols& c) { c[9] = "0/1:20"; }},
        {"genotype missing", "geno", [](Cols& c) { c[9] = ".:20"; }},
        {"no GT in FORMAT", "geno", [](Cols& c) { c[8] = "DP:GQ"; }},
        {"genotype ALT of two bases", "geno", [](Cols& c) { c[4] += "G"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string edited = editedVcf(
            dir, c.vcf, [](size_t k) { return k % 10 == 3; }, c.edit);
        EXPECT_EQ(rows({std::string(c.vcf) == "pop" ? "--pop_vcf" : "--genotype_vcf", edited}), all - 30);
    }
}

// A pair with an insert of at most 100 bases reads no further than its
// template: the forward mate's bases past start + |insert| and the reverse
// mate's before the forward mate's start do not count.
TEST(TaintrateRun, ShortInsertsClippedToTheirTemplate) {
    const Fixture& f = fixture();
    TempDir dir;
    const std::string first = splitLines(readFile(f.file("sites.bed")))[0];
    const std::string contig = first.substr(0, first.find('\t'));
    // stoi stops at the tab after the start column.
    const int p = std::stoi(first.substr(first.find('\t') + 1));  // 0-based
    // faidx regions are 1-based and include both ends, so p - 58 to p + 41 is 100 bases. With p =
    // 499 the region is 441-540, and the site, 500 when counted from 1, lies at offset 59.
    const std::string bases = runOk(
        {"samtools", "faidx", f.file("ref.fa"), contig + ":" + std::to_string(p - 58) + "-" + std::to_string(p + 41)});
    // faidx prints a name line and wraps the sequence, so the remaining lines are joined. The
    // reads are thus exact copies of the reference.
    std::string seq;
    for (const std::string& l : splitLines(bases))
        if (!l.empty() && l[0] != '>') seq += l;
    ASSERT_EQ(seq.size(), 100u);
    // 'I' is quality 40 in the Phred+33 coding of SAM.
    const std::string qual(100, 'I');
    // Every read covers the site (offset 59 of a read starting at p - 59).
    auto read = [&](const std::string& name, int flag, int mateStart, int insert) {
        return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(p - 58) + "\t60\t100M\t=\t" +
               std::to_string(mateStart) + "\t" + std::to_string(insert) + "\t" + seq + "\t" + qual + "\tRG:Z:rg1\n";
    };
    const int start = p - 58;  // 1-based
    // The contig and read group lines come from the fixture, so that the reads fit the same
    // reference and their RG:Z:rg1 is declared. Its other header lines are dropped.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n";
    for (const std::string& l : splitLines(runOk({"samtools", "view", "-H", f.file("reads.bam")})))
        if (l.rfind("@SQ", 0) == 0 || l.rfind("@RG", 0) == 0) sam += l + "\n";
    // An insert of 300 is above the limit of 100, so the read counts in full.
    sam += read("kept_long_insert", 0x1 | 0x2 | 0x20 | 0x40, start + 200, 300);
    // The 50-base template ends before offset 59, so the forward read's base at the site is beyond
    // it.
    sam += read("clipped_forward", 0x1 | 0x2 | 0x20 | 0x40, start, 50);
    // The mate starts at offset 70, after the site at 59, so this reverse read's base there lies
    // before the template.
    sam += read("clipped_reverse", 0x1 | 0x2 | 0x10 | 0x80, start + 70, -50);
    // Neither strand flag (0x10, 0x20) is set, so both mates point forward and the pair is left
    // whole despite its insert of 50.
    sam += read("kept_same_strand", 0x1 | 0x2 | 0x40, start, 50);
    // Flag 0x8 marks the mate as unmapped, so the insert of 50 must not lead to clipping.
    sam += read("kept_mate_unmapped", 0x1 | 0x8 | 0x20 | 0x40, start, 50);
    // With flag 0 the read has no mate, and its insert field must be disregarded.
    sam += read("kept_unpaired", 0, 0, 50);
    writeFile(dir.file("pairs.sam"), sam);
    runOk({"samtools", "sort", "-o", dir.file("pairs.bam"), dir.file("pairs.sam")});
    runOk({"samtools", "index", dir.file("pairs.bam")});
    // Run directly because taintrate() reads the fixture's BAM. --min_basecount 0 lets the
    // category through with just four bases.
    auto r = run({olvexBin(), "-r", f.file("ref.fa"), "-i", dir.file("pairs.bam"), "--algo", "Taintrate", "--pop_vcf",
                  f.file("pop.vcf.gz"), "--genotype_vcf", f.file("geno.vcf.gz"), "--min_basecount", "0",
                  "--base_report", dir.file("sites.txt"), dir.file("t.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = splitLines(readFile(dir.file("sites.txt")));
    // The header and the one covered site; sites without reads give no row.
    ASSERT_EQ(rows.size(), 2u);
    // The reference (major) allele four times: the two clipped mates are out.
    EXPECT_NE(rows[1].find("\t4\t0\t"), std::string::npos) << rows[1];
}

TEST(TaintrateRun, DamagedFrequencyEndsTheRun) {
    const Fixture& f = fixture();
    TempDir dir;
    const std::string text = runOk({"bgzip", "-dc", f.file("pop.vcf.gz")});
    // The 7 is the five characters of CEU={ plus an allele and its equals sign. In a text such as
    // CEU={A=0.9,C=0.1} the 0.9 up to the comma becomes x. Only the first occurrence is changed,
    // so a single bad record has to end the run.
    const size_t at = text.find("CEU={") + 7;
    std::string damaged = text;
    damaged.replace(at, damaged.find(',', at) - at, "x");
    writeFile(dir.file("pop.vcf"), damaged);
    runOk({"bgzip", "-f", dir.file("pop.vcf")});
    runOk({"tabix", "-p", "vcf", dir.file("pop.vcf.gz")});
    auto r =
        taintrate({"--pop_vcf", dir.file("pop.vcf.gz"), "--base_report", dir.file("sites.txt"), dir.file("t.txt")});
    EXPECT_NE(r.status, 0);
    // The base report, opened before the traversal, is taken back too.
    EXPECT_FALSE(std::filesystem::exists(dir.file("sites.txt")));
    // The message must say both that the file is corrupt and which population's frequency could
    // not be read.
    EXPECT_NE(r.err.find("Corrupt vcf file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("frequency of population CEU"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("t.txt")));
}

// The population and genotype VCFs are held to the reference before any
// output is made: a record past its contig's end ends the run; records on a
// contig the reference lacks are counted in a warning and the run goes on.
TEST(TaintrateRun, VcfsHeldToTheReference) {
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(olvex::test::requireProgram(tool));
    const Fixture& f = fixture();
    const std::string contigs = "##contig=<ID=chr1,length=24000>\n##contig=<ID=chr2,length=16000>\n";
    // A well-formed record placed ahead of the bad one, so the check has to go beyond the first
    // record of the file.
    const std::string site = "chr1\t500\t.\tA\tG\t.\t.\tCEU={A*,G=0.7}";
    auto withVcf = [&](const std::string& option, const std::string& text) {
        // The arguments are built only when the case runs and its directory is known, after
        // withVcf has returned, so `option` and `text` are captured by copy. The fixture is
        // captured by reference: [=] alone would copy the whole object behind `f`, while the
        // static one outlives the cases.
        return [=, &f](const TempDir& dir) {
            std::vector<std::string> args = {"-r",
                                             f.file("ref.fa"),
                                             "-i",
                                             f.file("reads.bam"),
                                             "--algo",
                                             "Taintrate",
                                             "--pop_vcf",
                                             f.file("pop.vcf.gz"),
                                             "--genotype_vcf",
                                             f.file("geno.vcf.gz")};
            // The name "input" gives the input.vcf.gz that the expected messages refer to.
            const std::string path = olvex::test::writeIndexedVcf(dir, "input", text);
            *std::find(args.begin(), args.end(), option == "--pop_vcf" ? f.file("pop.vcf.gz") : f.file("geno.vcf.gz")) =
                path;
            args.insert(args.end(), {"--base_report", dir.file("sites.txt"), dir.file("table.txt")});
            return args;
        };
    };
    // Position 16001 is one past the 16000 bases of chr2, the smallest excess that must be
    // refused. In the second case the fixture's own genotypes stay in place and chrX is added
    // after them, so there is still something to estimate and the status is 0.
    olvex::test::expectRunCases({
        {"population site past its contig's end",
         withVcf("--pop_vcf", olvex::test::sitesVcf(contigs, {site, "chr2\t16001\t.\tA\tG\t.\t.\t."})), 255,
         "Corrupt vcf file {dir}/input.vcf.gz: record at chr2:16001 lies past the end of contig chr2 of length 16000 "
         "in the reference"},
        {"genotypes on a contig the reference lacks: counted",
         withVcf("--genotype_vcf",
                 runOk({"bgzip", "-dc", f.file("geno.vcf.gz")}) + "chrX\t10\t.\tA\tG\t.\t.\t.\tGT\t1/1\n"),
         0,
         "Warning: vcf file {dir}/input.vcf.gz has records on 1 contigs the reference lacks (chrX); they are not "
         "read\n"},
    });
}

}  // namespace

}  // namespace Taintrate_test
