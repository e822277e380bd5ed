// Somapile's calls on the tumor/normal fixture with its planted somatic
// SNVs: the PASS calls against the truth, the VCF read back by bcftools and
// tabix against the call statistics rows, and the options that change what
// is judged and written.
#include <gtest/gtest.h>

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
using olvex::test::readFile;
using olvex::test::run;
using olvex::test::runOk;
using olvex::test::splitLines;
using olvex::test::TempDir;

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
    std::vector<std::string> cmd = {
        olvexBin(), "-t", threads, "-r", dataPath("sim/ref.fa"), "-i", dataPath("somatic/tumor.bam")};
    if (normal) cmd.insert(cmd.end(), {"-i", dataPath("somatic/normal.bam")});
    cmd.insert(cmd.end(), {"--algo", "Somapile", "--tumor_sample", "T"});
    if (normal) cmd.insert(cmd.end(), {"--normal_sample", "N"});
    cmd.insert(cmd.end(), {"--dbsnp", dataPath("somatic/germline.vcf.gz"), "--call_stats_out", dir.file("cs.txt")});
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back(dir.file("calls.vcf.gz"));
    runOk(cmd);
}

// The call statistics rows by column name.
std::vector<std::map<std::string, std::string>> statsRows(const std::string& path) {
    const std::vector<std::string> lines = splitLines(readFile(path));
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.size() < 2) return rows;
    const std::vector<std::string> names = fields(lines[1]);
    for (size_t k = 2; k < lines.size(); ++k) {
        const std::vector<std::string> f = fields(lines[k]);
        std::map<std::string, std::string> row;
        for (size_t c = 0; c < names.size() && c < f.size(); ++c) row[names[c]] = f[c];
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> query(const std::string& vcf, const std::string& format,
                               const std::vector<std::string>& filter = {}) {
    std::vector<std::string> cmd = {"bcftools", "query", "-f", format};
    cmd.insert(cmd.end(), filter.begin(), filter.end());
    cmd.push_back(vcf);
    return splitLines(runOk(cmd));
}

}  // namespace

// The PASS calls are the planted SNVs; every record agrees with its call
// statistics row; bcftools and tabix read the output back.
TEST(SomapileCalls, FixtureAgainstTruthAndReaders) {
    if (!haveProgram("bcftools") || !haveProgram("tabix")) GTEST_SKIP() << "bcftools or tabix missing";
    TempDir dir;
    callFixture(dir, {});
    const std::string vcf = dir.file("calls.vcf.gz");

    std::set<std::string> truth;
    for (const std::string& line : splitLines(readFile(dataPath("somatic/somatic.vcf"))))
        if (!line.empty() && line[0] != '#') {
            const std::vector<std::string> f = fields(line);
            truth.insert(f[0] + ":" + f[1] + f[3] + ">" + f[4]);
        }
    const std::vector<std::string> pass = query(vcf, "%CHROM:%POS%REF>%ALT\n", {"-i", "FILTER=\"PASS\""});
    EXPECT_EQ(std::set<std::string>(pass.begin(), pass.end()), truth);

    runOk({"bcftools", "view", "-H", vcf});
    runOk({"bcftools", "norm", "-c", "e", "-f", dataPath("sim/ref.fa"), "-o", dir.file("norm.vcf"), vcf});
    EXPECT_EQ(splitLines(runOk({"tabix", vcf, "chr1:2694-2694"})).size(), 1u);
    EXPECT_EQ(splitLines(runOk({"tabix", vcf, "chr3:1-5000"})).size(),
              query(vcf, "%POS\n", {"-r", "chr3:1-5000"}).size());

    const std::vector<std::string> records = query(vcf, "%CHROM\t%POS\t%ID\t%REF\t%ALT\t%FILTER\t[%AD\t%DP\t]\n");
    const auto rows = statsRows(dir.file("cs.txt"));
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
        EXPECT_EQ(f[5], row.at("judgement") == "KEEP" ? "PASS" : "REJECT");
        EXPECT_EQ(f[6], row.at("t_ref_count") + "," + row.at("t_alt_count"));
        EXPECT_EQ(f[8], row.at("n_ref_count") + "," + row.at("n_alt_count"));
        // Known germline sites carry their identifier and fail on the
        // normal's evidence.
        EXPECT_EQ(f[2] != ".", row.at("dbsnp_site") != "NOVEL");
        if (f[2] != ".") EXPECT_NE(row.at("failure_reasons").find("germline_risk"), std::string::npos);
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
        std::function<void(const std::string& vcf, const std::vector<std::map<std::string, std::string>>& rows)> check;
    };
    const std::vector<Case> cases = {
        {"out_only_pass writes only passing calls",
         {"--out_only_pass"},
         true,
         [](const std::string& vcf, const auto& rows) {
             const auto filters = query(vcf, "%FILTER\n");
             EXPECT_EQ(filters.size(), 12u);
             for (const std::string& f : filters) EXPECT_EQ(f, "PASS");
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
             EXPECT_EQ(splitLines(runOk({"bcftools", "query", "-l", vcf})), std::vector<std::string>{"T"});
         }},
        {"more_info_in_vcf: reason names, QUAL, LODs and ratios",
         {"--more_info_in_vcf"},
         true,
         [](const std::string& vcf, const auto& rows) {
             const auto records = query(vcf, "%FILTER\t%QUAL\t%INFO/NLOD\t%INFO/TLOD\t[%RLOWBQ\t%RMAPQ0\t%RSC\t]\n");
             ASSERT_EQ(records.size(), rows.size());
             for (size_t k = 0; k < rows.size(); ++k) {
                 const std::vector<std::string> f = fields(records[k]);
                 std::string reasons = rows[k].at("failure_reasons");
                 for (char& c : reasons)
                     if (c == ',') c = ';';
                 EXPECT_EQ(f[0], reasons.empty() ? "PASS" : reasons);
                 EXPECT_NE(f[1], ".");
                 EXPECT_NEAR(std::stod(f[2]), std::stod(rows[k].at("init_n_lod")), 0.006);
                 EXPECT_NEAR(std::stod(f[3]), std::stod(rows[k].at("t_lod_fstar")), 0.006);
                 for (size_t c = 4; c < 10; ++c) EXPECT_TRUE(std::stod(f[c]) >= 0 && std::stod(f[c]) <= 1);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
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
    ASSERT_FALSE(readFile(one.file("cs.txt")).empty());
    auto body = [](const std::string& path) {
        std::string out;
        for (const std::string& line : splitLines(runOk({"bgzip", "-dc", path})))
            if (line.rfind("##ZelkorinCommandLine", 0) != 0) out += line + "\n";
        return out;
    };
    EXPECT_EQ(body(one.file("calls.vcf.gz")), body(eight.file("calls.vcf.gz")));
    EXPECT_EQ(readFile(one.file("cs.txt")), readFile(eight.file("cs.txt")));
}

}  // namespace SomapileCall_test
