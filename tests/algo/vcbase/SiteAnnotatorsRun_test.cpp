// The site annotators end to end: CallProbe over a two-sample BAM made from
// the simulated fixture (dwgsim reads aligned by bwa mem, inserts of 350
// bases, so no pair is cut as a short fragment). Per site, DP and MQ0 equal
// what `samtools mpileup --output-MQ` counts when it selects the reads as we
// do (no base-quality, BAQ or anomalous-pair filtering, no overlap removal,
// the same flag mask), and AN and AC equal what `bcftools +fill-tags`
// recomputes from the genotypes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace SiteAnnotatorsRun_test {

using namespace olvex::test;

namespace {

constexpr int kRegionEnd = 100000;

// Tab-separated fields of a line.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// chr1:1-100000 of the fixture with every read whose name hashes odd moved
// to a second sample.
std::string twoSampleBam(const TempDir& dir) {
    const std::string sam =
        runOk({"samtools", "view", "--no-PG", "-h", dataPath("sim/sim.bam"), "chr1:1-" + std::to_string(kRegionEnd)});
    std::string out;
    for (const std::string& line : splitLines(sam)) {
        if (line.rfind("@RG", 0) == 0) {
            out += line + "\n@RG\tID:rg2\tSM:sampleB\tPL:ILLUMINA\tLB:lib2\n";
            continue;
        }
        if (line.empty() || line[0] == '@') {
            out += line + "\n";
            continue;
        }
        uint32_t hash = 2166136261u;
        for (char c : line.substr(0, line.find('\t'))) hash = (hash ^ uint8_t(c)) * 16777619u;
        std::string record = line;
        const size_t rg = record.find("\tRG:Z:rg1");
        if ((hash >> 7) & 1) record.replace(rg, 9, "\tRG:Z:rg2");
        out += record + "\n";
    }
    const std::string samPath = dir.file("two.sam"), bam = dir.file("two.bam");
    writeFile(samPath, out);
    runOk({"samtools", "view", "--no-PG", "-b", "-o", bam, samPath});
    runOk({"samtools", "index", bam});
    return bam;
}

TEST(SiteAnnotatorsRun, DepthMapqZeroAndAlleleCountsAgainstSamtoolsAndBcftools) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string bam = twoSampleBam(dir);
    const std::string vcf = dir.file("calls.vcf");
    CommandResult r = run({olvexTestBin(), "-t", "3", "-r", dataPath("sim/ref.fa"), "-i", bam, "--algo", "CallProbe",
                           "--annotation", "none,DP,MQ0,AN,AC", "--emit_conf", "10", "--call_conf", "10", vcf});
    ASSERT_EQ(r.status, 0) << r.err;

    // Ours: position, DP, MQ0, AN, AC.
    const std::string query = "%POS\t%INFO/DP\t%INFO/MQ0\t%INFO/AN\t%INFO/AC\n";
    std::vector<std::string> ours = splitLines(runOk({"bcftools", "query", "-f", query, vcf}));
    ASSERT_GE(ours.size(), 20u) << "too few sites to compare";

    // samtools' depth and MAPQ-0 reads at every position of the region.
    const std::string pileup =
        runOk({"samtools", "mpileup", "--output-MQ", "-B", "-Q", "0", "-q", "0", "-A", "-x", "-d", "0", "--ff",
               "UNMAP,SECONDARY,QCFAIL,DUP", "-r", "chr1:1-" + std::to_string(kRegionEnd), bam});
    std::map<std::string, std::pair<std::string, std::string>> counted;  // position -> depth, MQ0
    for (const std::string& line : splitLines(pileup)) {
        std::vector<std::string> f = fields(line);
        if (f.size() < 7) continue;
        int zero = 0;
        for (char q : f[6]) zero += q == '!';
        counted[f[1]] = {f[3], std::to_string(zero)};
    }
    int compared = 0;
    for (const std::string& line : ours) {
        std::vector<std::string> f = fields(line);
        ASSERT_EQ(f.size(), 5u) << line;
        ASSERT_EQ(counted.count(f[0]), 1u) << "no pileup at " << f[0];
        EXPECT_EQ(f[1], counted[f[0]].first) << "DP at " << f[0];
        EXPECT_EQ(f[2], counted[f[0]].second) << "MQ0 at " << f[0];
        ++compared;
    }
    EXPECT_EQ(compared, int(ours.size()));

    // bcftools' AN and AC from the written genotypes.
    const std::string filled = dir.file("filled.vcf");
    runOk({"bcftools", "+fill-tags", vcf, "-o", filled, "--", "-t", "AN,AC"});
    EXPECT_EQ(splitLines(runOk({"bcftools", "query", "-f", query, filled})), ours);
}

}  // namespace

}  // namespace SiteAnnotatorsRun_test
