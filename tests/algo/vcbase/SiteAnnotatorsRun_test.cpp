// The site annotators end to end: CallProbe over a two-sample BAM made from
// the simulated fixture (dwgsim reads aligned by bwa mem, inserts of 350
// bases, so no pair is cut as a short fragment). Per site, DP and MQ0 equal
// what `samtools mpileup --output-MQ` counts when it selects the reads as we
// do (no base-quality, BAQ or anomalous-pair filtering, no overlap removal,
// the same flag mask), and AN and AC equal what `bcftools +fill-tags`
// recomputes from the genotypes. FS and SOR of a one-sample run equal the
// strand tables of `samtools mpileup`'s bases put through scipy's Fisher
// exact test.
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

// Per site "POS REF ALT" of argv[2], the FS and SOR of the strand tables
// counted from the mpileup text of argv[1] (columns: bases, base qualities,
// mapping qualities; made without the reference, so reference bases show as
// letters): every read base above quality 5 of a read with mapping
// quality 1 to 254 counts, toward the high-quality table too when both
// qualities pass 16.
const char* const kPileupStrandBias = R"(
import math, sys
from scipy.stats import fisher_exact

def tables(bases, quals, mqs, ref, alt):
    t, h = [0, 0, 0, 0], [0, 0, 0, 0]
    i = k = 0
    while i < len(bases):
        c = bases[i]
        if c == "^":
            i += 2
            continue
        if c == "$":
            i += 1
            continue
        if c in "+-":
            j = i + 1
            while bases[j].isdigit():
                j += 1
            i = j + int(bases[i + 1:j])
            continue
        q, mq = ord(quals[k]) - 33, ord(mqs[k]) - 33
        k += 1
        i += 1
        if c in ".," or c.upper() == ref:
            cell = 0 if c == "." or c == ref else 1
        elif c.upper() == alt:
            cell = 2 if c.isupper() else 3
        else:
            continue
        if mq < 1 or mq > 254 or q <= 5:
            continue
        t[cell] += 1
        if min(q, mq) > 16:
            h[cell] += 1
    return t, h

def fisher(t):
    n = sum(t)
    if n > 400:
        t = [int(v * (200 / n)) for v in t]
    return min(1.0, fisher_exact([[t[0], t[1]], [t[2], t[3]]])[1])

def sor(t):
    a, b, c, d = [v + 1 for v in t]
    r = a * d / (b * c)
    return math.log((r + 1 / r) * (min(a, b) / max(a, b)) / (min(c, d) / max(c, d)))

pileup = {}
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("\t")
    pileup[f[1]] = f
for line in open(sys.argv[2]):
    pos, ref, alt = line.split()
    f = pileup[pos]
    t, h = tables(f[4], f[5], f[6], ref, alt)
    empty = [0, 0, 0, 0]
    p = max(fisher(h if sum(h) > 2 else empty), fisher(t if sum(t) > 2 else empty))
    print(pos, "%.6f" % max(0.0, -10 * math.log10(p)), "%.6f" % sor(t))
)";

TEST(SiteAnnotatorsRun, StrandBiasAgainstMpileupAndScipy) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requirePython("scipy"));
    TempDir dir;
    const std::string bam = dir.file("one.bam"), vcf = dir.file("calls.vcf");
    runOk({"samtools", "view", "--no-PG", "-b", "-o", bam, dataPath("sim/sim.bam"),
           "chr1:1-" + std::to_string(kRegionEnd)});
    runOk({"samtools", "index", bam});
    CommandResult r = run({olvexTestBin(), "-t", "3", "-r", dataPath("sim/ref.fa"), "-i", bam, "--algo", "CallProbe",
                           "--annotation", "none,FS,SOR", "--emit_conf", "10", "--call_conf", "10", vcf});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string sites = dir.file("sites.txt"), pileup = dir.file("pileup.txt");
    writeFile(sites, runOk({"bcftools", "query", "-f", "%POS\t%REF\t%ALT\n", vcf}));
    writeFile(pileup, runOk({"samtools", "mpileup", "--output-MQ", "-B", "-Q", "0", "-q", "0", "-A", "-x", "-d", "0",
                             "--ff", "UNMAP,SECONDARY,QCFAIL,DUP", "-r", "chr1:1-" + std::to_string(kRegionEnd), bam}));
    CommandResult oracle = run({python3(), "-c", kPileupStrandBias, pileup, sites});
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    std::vector<std::string> want = splitLines(oracle.out);
    std::vector<std::string> ours = splitLines(runOk({"bcftools", "query", "-f", "%POS %INFO/FS %INFO/SOR\n", vcf}));
    ASSERT_GE(ours.size(), 20u) << "too few sites to compare";
    ASSERT_EQ(ours.size(), want.size());
    int biased = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        std::istringstream o(ours[i]), w(want[i]);
        std::string pos, wantPos;
        double fs = 0, sor = 0, wantFs = 0, wantSor = 0;
        o >> pos >> fs >> sor;
        w >> wantPos >> wantFs >> wantSor;
        ASSERT_EQ(pos, wantPos);
        EXPECT_NEAR(fs, wantFs, 0.0006) << "FS at " << pos;
        EXPECT_NEAR(sor, wantSor, 0.0006) << "SOR at " << pos;
        biased += wantFs > 0.5;
    }
    EXPECT_GT(biased, 0) << "no site with a strand-bias p-value below 1: the comparison shows little";
}

}  // namespace

}  // namespace SiteAnnotatorsRun_test
