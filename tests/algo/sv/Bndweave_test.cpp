// Bndweave: the reference offsets and repeat filter of single breakends,
// and whole runs on hand-written breakend VCFs read back with bcftools and
// tabix.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/Bndweave.h"
#include "base/TextCodec.h"
#include "base/coop/thread_coop.h"
#include "readdata/FastaReference.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"
#include "support/WorkerPool.h"

namespace Bndweave_test {

using namespace olvex::test;

TEST(BndweaveBreakend, RefOffsetWalksTheCigarFromTheJunctionSide) {
    struct Case {
        const char* cigar;
        int dir;
        int offset;
        int expected;
    } cases[] = {
        {"5S10M3D10M", 0, 12, 15},   // the deletion counts, the walk ends inside the second M
        {"5S10M2I10M", 0, 11, 10},   // ends inside an insertion: nothing of it on the reference
        {"10M3D10M5S", 1, 12, -15},  // backwards from the second-to-last operation, negated
        {"5S10M", 0, 30, 10},        // beyond the cigar: the walked reference length
        {"25M", 0, 25, 0},           // the junction's own operation is not walked
        {"25M", 1, 25, 0},          {"", 0, 5, 0},
    };
    for (const Case& c : cases) {
        Bndweave::Breakend b;
        b.cigar = c.cigar;
        b.dir = c.dir;
        EXPECT_EQ(b.refOffset(c.offset), c.expected) << c.cigar << " dir " << c.dir;
    }
}

TEST(BndweaveBreakend, ComplementAndRepeatFilter) {
    EXPECT_EQ(Bndweave::reverseComplement("ACGTNMRacgt*"), "=====YKNACGT");
    const std::string a19 = std::string(19, 'A');
    struct Case {
        std::string hap;
        bool repeat;
    } cases[] = {
        {std::string(20, 'A') + "CGTCA", true},
        {a19 + "CGTCAG", false},
        {"ACACACACACACACACACACGT", true},  // a two-base unit over twenty bases
        {"ACGACGACGACGACGACGAC", true},
        {"ACGACGACGTTTTTTTTT", false},
        {"AAAA", false},  // too short for three copies of a unit spanning twenty
    };
    AlgoContext ctx;
    std::string name = "Bndweave";
    char* argv[] = {name.data()};
    ctx.mode = HELP_MODE;
    testing::internal::CaptureStderr();
    Bndweave algo(&ctx, 1, argv);
    testing::internal::GetCapturedStderr();
    for (const Case& c : cases) EXPECT_EQ(algo.beginsWithRepeat(c.hap), c.repeat) << c.hap;
}

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=2000>\n"
    "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part of the breakend haplotype\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"Mapping quality\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

struct Files {
    TempDir dir;
    std::string ref = dir.file("ref.fa");
    Files() { writeNReference(ref, {{"chr1", 3000}, {"chr2", 2000}}); }
    std::string vcf(const std::string& name, const std::string& body) const {
        writeFile(dir.file(name + ".vcf"), kHeader + body);
        runOk({"bgzip", "-f", dir.file(name + ".vcf")});
        runOk({"tabix", "-f", "-p", "vcf", dir.file(name + ".vcf.gz")});
        return dir.file(name + ".vcf.gz");
    }
};

// One record line: a single-sample breakend record.
std::string rec(const std::string& chrom, int pos, const std::string& ref, const std::string& alt,
                const std::string& info, const std::string& ad = "0,5") {
    return chrom + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t" + info +
           "\tGT:AD\t0/1:" + ad + "\n";
}

std::vector<std::string> records(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : splitLines(runOk({"bcftools", "view", "-H", path}))) out.push_back(line);
    return out;
}

std::string rc(const std::string& s) {
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return out;
}

std::string column(const std::string& line, int n) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (int i = 0; i < n; ++i) at = line.find('\t', at) + 1;
    return line.substr(at, line.find('\t', at) - at);
}

}  // namespace

// Each case: the input records, extra options, and per input record the
// ALT and INFO expected ("" = the record copied unchanged).
TEST(BndweaveRun, MatesReverseComplementHaplotypes) {
    for (const char* tool : {"bgzip", "tabix", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    const std::string S = "ACGTTGCAAGCTTAGCCATGGATCA";  // 25 bases, no repeat, no self-pairing
    const std::string front(1, S[0]), back(1, S[24]);
    const std::string a19 = std::string(19, 'A') + "CTGAGC";
    const std::string a20 = std::string(20, 'A') + "CTGAG";
    auto lower = [](std::string s) {
        for (char& c : s) c = char(tolower(c));
        return s;
    };
    const std::string mateL = "]chr1:501]", mateR = "[chr1:101[";
    // h2 pairs with h1 over h1's first 17 bases; g2 with g1's first 18.
    const std::string i10 = randomBases(10, 1), h1 = i10 + randomBases(25, 2);
    const std::string h2 = rc(h1.substr(0, 17)) + randomBases(18, 3);
    const std::string g1 = randomBases(27, 4), g2 = rc(g1.substr(0, 18)) + randomBases(17, 5);
    struct Case {
        const char* label;
        std::vector<std::string> lines;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::string>> expected;  // ALT, INFO
    } cases[] = {
        {"reciprocal mates",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + S + "|25M;DP=9;MQ=60"),
          rec("chr1", 501, "C", "C.", "BNDHAP=" + S + "|25M")},
         {},
         {{mateL + front, "BNDHAP=" + S + "|25M;DP=9;MQ=60;BNDOVL=25"},
          {back + mateR, "BNDHAP=" + S + "|25M;BNDOVL=25"}}},
        {"missing haplotype",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + S + "|25M"), rec("chr1", 501, "C", "C.", "DP=3")},
         {},
         {{"", ""}, {"", ""}}},
        {"AD 0,2 is support 1",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + S), rec("chr1", 501, "C", "C.", "BNDHAP=" + S, "0,2")},
         {},
         {{"", ""}, {"", ""}}},
        {"AD 0,2 with min_support 1",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + S), rec("chr1", 501, "C", "C.", "BNDHAP=" + S, "0,2")},
         {"--min_support", "1"},
         {{mateL + front, "BNDHAP=" + S + ";BNDOVL=25"}, {back + mateR, "BNDHAP=" + S + ";BNDOVL=25"}}},
        {"overlap below min_match",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + S), rec("chr1", 501, "C", "C.", "BNDHAP=" + S)},
         {"--min_match", "26"},
         {{"", ""}, {"", ""}}},
        {"lower case complements to =",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + S),
          rec("chr1", 501, "C", "C.", "BNDHAP=" + S.substr(0, 24) + lower(S.substr(24)))},
         {},
         {{"", ""}, {"", ""}}},
        {"twenty equal leading bases",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + a20), rec("chr1", 501, "C", "C.", "BNDHAP=" + a20)},
         {},
         {{"", ""}, {"", ""}}},
        {"nineteen equal leading bases",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + a19), rec("chr1", 501, "C", "C.", "BNDHAP=" + a19)},
         {},
         {{mateL + "A", "BNDHAP=" + a19 + ";BNDOVL=25"}, {"C" + mateR, "BNDHAP=" + a19 + ";BNDOVL=25"}}},
        {"only the second ALT mated",
         {rec("chr1", 101, "A", "G,.A", "BNDHAP=.," + S, "0,1,5"), rec("chr1", 501, "C", "C.", "BNDHAP=" + S)},
         {},
         {{"G," + mateL + front, "BNDHAP=.," + S + ";BNDOVL=0,25"}, {back + mateR, "BNDHAP=" + S + ";BNDOVL=25"}}},
        // chr1:301 and chr1:501 both pair with chr1:101: the larger overlap
        // wins, then the mate first in map order.
        {"larger overlap wins",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + S), rec("chr1", 301, "G", "G.", "BNDHAP=" + S.substr(0, 22)),
          rec("chr1", 501, "C", "C.", "BNDHAP=" + S)},
         {},
         {{mateL + front, "BNDHAP=" + S + ";BNDOVL=25"}, {"", ""}, {back + mateR, "BNDHAP=" + S + ";BNDOVL=25"}}},
        {"equal overlaps by map order",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + S), rec("chr1", 301, "G", "G.", "BNDHAP=" + S),
          rec("chr1", 501, "C", "C.", "BNDHAP=" + S)},
         {},
         {{"]chr1:301]" + front, "BNDHAP=" + S + ";BNDOVL=25"},
          {back + mateR, "BNDHAP=" + S + ";BNDOVL=25"},
          {"", ""}}},
        // The right side of chr1:101 pairing with the left side of chr1:102
        // is the reference itself.
        {"reference adjacency",
         {rec("chr1", 101, "C", "C.", "BNDHAP=" + S), rec("chr1", 102, "A", ".A", "BNDHAP=" + S)},
         {},
         {{"", ""}, {"", ""}}},
        {"mates across contigs with inserted bases",
         {rec("chr1", 101, "A", ".GGA", "BNDHAP=" + S), rec("chr2", 51, "C", "C.", "BNDHAP=GG" + S)},
         {},
         {{"]chr2:51]" + front, "BNDHAP=" + S + ";BNDOVL=27"}, {back + mateR, "BNDHAP=GG" + S + ";BNDOVL=27"}}},
        // Without a minimum every haplotype enters and pairs, at worst with
        // itself over no base; one without BNDHAP has no base to show.
        {"min_match 0",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + S), rec("chr1", 501, "C", "C.", "BNDHAP=" + S),
          rec("chr1", 701, "A", ".A", "BNDHAP=AACC"), rec("chr1", 901, "A", ".A", "DP=4")},
         {"--min_match", "0"},
         {{mateL + front, "BNDHAP=" + S + ";BNDOVL=25"},
          {back + mateR, "BNDHAP=" + S + ";BNDOVL=25"},
          {"[chr1:701[A", "BNDHAP=AACC;BNDOVL=0"},
          {"", ""}}},
        // A right side with inserted bases: its haplotype is turned whole,
        // so the base it shows is its own reference base.
        {"right side with inserted bases",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + S + "GG"), rec("chr1", 501, "A", "AGG.", "BNDHAP=" + S)},
         {},
         {{mateL + front, "BNDHAP=" + S + "GG;BNDOVL=27"}, {back + mateR, "BNDHAP=" + S + ";BNDOVL=27"}}},
        // Offsets through the cigars move both mate positions and give
        // each record its own CIPOS.
        {"offsets through cigars",
         {rec("chr1", 101, "A", ".A", "BNDHAP=" + S + "|1S25M"), rec("chr1", 501, "C", "C.", "BNDHAP=" + S + "|25M1S")},
         {},
         {{"]chr1:476]" + front, "BNDHAP=" + S + "|1S25M;CIPOS=0,25;BNDOVL=25"},
          {back + "[chr1:126[", "BNDHAP=" + S + "|25M1S;CIPOS=-25,0;BNDOVL=25"}}},
        // A pairing whose offset moves a side off its contig is no pairing:
        // its mate would be written at a position the contig lacks.
        {"a side moved before its contig's start",
         {rec("chr1", 20, "C", "C.", "BNDHAP=" + S + "|25M1S"), rec("chr1", 101, "A", ".A", "BNDHAP=" + S + "|1S25M")},
         {},
         {{"", ""}, {"", ""}}},
        {"a side moved past its contig's end",
         {rec("chr1", 101, "C", "C.", "BNDHAP=" + S + "|25M1S"),
          rec("chr1", 2990, "A", ".A", "BNDHAP=" + S + "|1S25M")},
         {},
         {{"", ""}, {"", ""}}},
        // Mated breakends of the input stay as they are: on the reference,
        // or on a contig of an assembly file (in angle brackets).
        {"mated breakends kept",
         {rec("chr1", 101, "A", "A]chr2:2000]", "DP=3"), rec("chr1", 201, "A", "[<ctg1>:5[A,G", "DP=3", "0,2,3")},
         {},
         {{"", ""}, {"", ""}}},
        // A pairing that ends inside the insertions (offset -3): no CIPOS,
        // four bases of each haplotype around the junction.
        {"offset below zero",
         {rec("chr1", 101, "A", "." + i10 + "A", "BNDHAP=" + h1.substr(10) + "|10S25M"),
          rec("chr1", 501, "C", "C" + rc(h2.substr(0, 10)) + ".", "BNDHAP=" + rc(h2.substr(10)) + "|25M10S")},
         {"--min_match", "15"},
         {{"]chr1:501]" + h1.substr(7, 4), "BNDHAP=" + h1.substr(10) + "|10S25M;BNDOVL=17"},
          {rc(h2.substr(7, 4)) + mateR, "BNDHAP=" + rc(h2.substr(10)) + "|25M10S;BNDOVL=17"}}},
        // The pairing stops short of the first breakend's reference base:
        // its text borrows the mate's bases.
        {"offset beyond the insertion",
         {rec("chr1", 101, "A", "." + g1.substr(0, 2) + "A", "BNDHAP=" + g1.substr(2)),
          rec("chr1", 501, "C", "C" + rc(g2.substr(0, 25)) + ".", "BNDHAP=" + rc(g2.substr(25)))},
         {"--min_match", "15"},
         {{"]chr1:501]" + rc(g2.substr(18, 7)) + g1.substr(0, 3), "BNDHAP=" + g1.substr(2) + ";BNDOVL=18"},
          {rc(g2.substr(16, 10)) + mateR, "BNDHAP=" + rc(g2.substr(25)) + ";BNDOVL=18"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string body;
        for (const std::string& line : c.lines) body += line;
        const std::string in = f.vcf("in", body);
        const std::string out = f.dir.file("out.vcf.gz");
        std::vector<std::string> argv = {olvexBin(), "-r", f.ref, "-t", "2", "--algo", "Bndweave", "--vcf", in};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(out);
        const CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> got = records(out);
        ASSERT_EQ(got.size(), c.lines.size());
        for (size_t i = 0; i < got.size(); ++i) {
            std::string line = c.lines[i];
            line.pop_back();
            if (c.expected[i].first.empty()) {
                EXPECT_EQ(got[i], line) << "record " << i;
                continue;
            }
            EXPECT_EQ(column(got[i], 4), c.expected[i].first) << "record " << i;
            EXPECT_EQ(column(got[i], 7), c.expected[i].second) << "record " << i;
        }
        const std::string header = runOk({"bcftools", "view", "-h", out});
        EXPECT_NE(header.find("##INFO=<ID=CIPOS,Number=2,Type=Integer,"), std::string::npos);
        EXPECT_NE(header.find("##INFO=<ID=BNDOVL,Number=A,Type=Integer,"), std::string::npos);
        EXPECT_EQ(runOk({"tabix", out, "chr1:101-101"}).empty(), false);
        EXPECT_EQ(r.err.find("\tchr1:"), std::string::npos) << "matches printed without --dump_matches";
    }
}

}  // namespace Bndweave_test

namespace Bndweave_test {

TEST(BndweaveCommandLine, RefusalsEndTheRunWithTheirMessageAndNoOutput) {
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    const std::string in = f.vcf("in", rec("chr1", 101, "A", ".A", "BNDHAP=ACGTTGCAAGCTTAGCCATGGATCA"));
    // A contig the reference lacks: its breakends would be left out unseen.
    const std::string elsewhere = f.vcf("elsewhere", rec("chr9", 101, "A", ".A", "BNDHAP=ACGTTGCAAGCTTAGCCATGGATCA"));
    // Past its contig's end: no window of the reference reaches it.
    const std::string past = f.vcf("past", rec("chr2", 2001, "N", ".N", "BNDHAP=ACGTTGCAAGCTTAGCCATGGATCA"));
    // The support and depth the matches are weighed by: read counts, one
    // per allele for AD.
    const std::string adCount =
        f.vcf("adcount", rec("chr1", 101, "A", ".A", "BNDHAP=ACGTTGCAAGCTTAGCCATGGATCA", "0,4,2"));
    const std::string negativeDp =
        f.vcf("negativedp", rec("chr1", 101, "A", ".A", "BNDHAP=ACGTTGCAAGCTTAGCCATGGATCA;DP=-3"));
    // A haplotype the pairing would compare as bases and walk by its cigar.
    const std::string junkHap = f.vcf("junkhap", rec("chr1", 101, "A", ".A", "BNDHAP=XYZ!TGCAAGCTTAGCCATGGATCA"));
    const std::string longCigar =
        f.vcf("longcigar", rec("chr1", 101, "A", ".A", "BNDHAP=ACGTTGCAAGCTTAGCCATGGATCA|1S400M"));
    // Mates the output would carry on: each checked as every position is.
    const struct {
        const char* alt;
        std::string what;
    } mates[] = {
        {"A[chr9:100[", "whose mate lies on contig chr9, which the reference lacks"},
        {"]chr2:0]A", "whose mate position 0 lies outside contig chr2 of length 2000 in the reference"},
        {"A[chr1:-5[", "whose mate position -5 lies outside contig chr1 of length 3000 in the reference"},
        {"[chr2:2001[A", "whose mate position 2001 lies outside contig chr2 of length 2000 in the reference"},
        {"A[chr1:10", "which is no breakend"},
        {"A[chr1:10]", "which is no breakend"},
        {"[chr1:10[", "which is no breakend"},
        {"A[chr1[", "whose mate is no CONTIG:POS"},
        {"A[chr1:1e3[", "whose mate is no CONTIG:POS"},
    };
    const std::string out = f.dir.file("out.vcf.gz");
    struct Case {
        std::vector<std::string> words;  // after --algo Bndweave; {in}, {out} stand for the files
        bool reference;
        std::string message;
    } cases[] = {
        {{"--vcf", "{in}", "--min_match", "-1", "{out}"}, true, "Bndweave: Invalid min_match value -1"},
        {{"--vcf", "{in}", "--min_support", "2147483648", "{out}"},
         true,
         "Bndweave: Invalid min_support value 2147483648"},
        {{"--vcf", "{in}", "--max_insertion", "-2147483649", "{out}"},
         true,
         "Bndweave: Invalid max_insertion value -2147483649"},
        {{"--vcf", "{in}", "--max_overlap", "5x", "{out}"}, true, "Bndweave: Invalid max_overlap value 5x"},
        {{"--vcf", "{in}", "--minmatch", "5", "{out}"}, true, "Bndweave: unknown option"},
        {{"--vcf", "{in}"}, true, "Bndweave: missing output file"},
        {{"--vcf", "{in}", "{out}"}, false, "Bndweave: Missing reference"},
        // Without --vcf the run fails where the input is opened.
        {{"{out}"}, true, "Failed to open vcf file "},
        // The reader's line, then the option and the system's reason.
        {{"--vcf", f.dir.file("absent.vcf.gz"), "{out}"},
         true,
         "Failed to open vcf file " + f.dir.file("absent.vcf.gz") + ": No such file or directory\nBndweave: --vcf " +
             f.dir.file("absent.vcf.gz") + ": No such file or directory"},
        {{"--vcf", elsewhere, "{out}"},
         true,
         "Bndweave: Contigs in vcf " + elsewhere + " are not compatible with reference"},
        {{"--vcf", past, "{out}"},
         true,
         "Corrupt vcf file " + past +
             ": record at chr2:2001 lies past the end of contig chr2 of length 2000 in the reference"},
        {{"--vcf", adCount, "{out}"},
         true,
         "Corrupt vcf file " + adCount +
             ": record at chr1:101 has FORMAT AD \"0,4,2\", which holds 3 values for a record of 2 alleles"},
        {{"--vcf", negativeDp, "{out}"},
         true,
         "Corrupt vcf file " + negativeDp +
             ": record at chr1:101 has INFO DP \"-3\", which is not a whole number from 0 to 2147483647"},
        {{"--vcf", junkHap, "{out}"},
         true,
         "Corrupt vcf file " + junkHap +
             ": record at chr1:101 has INFO BNDHAP \"XYZ!TGCAAGCTTAGCCATGGATCA\", which holds 'X' in its sequence, "
             "which is no base"},
        {{"--vcf", longCigar, "{out}"},
         true,
         "Corrupt vcf file " + longCigar +
             ": record at chr1:101 has INFO BNDHAP \"ACGTTGCAAGCTTAGCCATGGATCA|1S400M\", which has a cigar that reads "
             "401 bases of a haplotype of 25 or 26"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const auto& m : mates) {
        const std::string file = f.vcf("mate" + std::to_string(all.size()),
                                       rec("chr1", 101, "A", m.alt + std::string(",.A"), "DP=3", "0,2,3"));
        all.push_back({{"--vcf", file, "{out}"},
                       true,
                       "Corrupt vcf file " + file + ": record at chr1:101 has ALT " + m.alt + ", " + m.what});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv = {olvexBin()};
        if (c.reference) argv.insert(argv.end(), {"-r", f.ref});
        argv.insert(argv.end(), {"--algo", "Bndweave"});
        for (const std::string& w : c.words) argv.push_back(w == "{in}" ? in : w == "{out}" ? out : w);
        const CommandResult r = run(argv);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
    }
}

// --dump_matches prints every adjacency, best first; words after the
// output are ignored; 32-bit limits are accepted.
TEST(BndweaveCommandLine, DumpMatchesListsTheAdjacencies) {
    for (const char* tool : {"bgzip", "tabix", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    Files f;
    const std::string S = "ACGTTGCAAGCTTAGCCATGGATCA";
    const std::string in = f.vcf("in", rec("chr1", 101, "A", ".A", "BNDHAP=" + S, "0,4") +
                                           rec("chr1", 301, "G", "G.", "BNDHAP=" + S.substr(0, 22), "1,3") +
                                           rec("chr2", 51, "C", "C.", "BNDHAP=" + S, "0,3"));
    const std::string out = f.dir.file("out.vcf.gz");
    const CommandResult r = run({olvexBin(), "-r", f.ref, "--algo", "Bndweave", "--vcf", in, "--dump_matches",
                                 "--max_insertion", "2147483647", out, "ignored"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> dumped;
    for (const std::string& line : splitLines(r.err))
        if (line.find("\tchr") != std::string::npos) dumped.push_back(line);
    const std::vector<std::string> expected = {
        "25\t25\tchr1:101:L\t3\tchr2:51:R\t2",
        "22\t22\tchr1:101:L\t3\tchr1:301:R\t2",
    };
    EXPECT_EQ(dumped, expected);
    EXPECT_EQ(splitLines(runOk({"bcftools", "query", "-f", "%POS %ALT %BNDOVL\n", out})),
              (std::vector<std::string>{"101 ]chr2:51]A 25", "301 G. .", "51 A[chr1:101[ 25"}));
}

// A file without FORMAT and sample columns keeps its eight columns: an
// empty ninth would be a FORMAT column without samples.
TEST(BndweaveCommandLine, EightColumnInputStaysEightColumns) {
    for (const char* tool : {"bgzip", "tabix", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    const std::string ref = dir.file("ref.fa"), in = dir.file("in.vcf"), out = dir.file("out.vcf.gz");
    writeNReference(ref, {{"chr1", 3000}});
    const std::string S = "ACGTTGCAAGCTTAGCCATGGATCA";
    writeFile(in,
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n"
              "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Breakend haplotype\">\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t101\t.\tA\t.A\t50\tPASS\tBNDHAP=" +
                  S + "\nchr1\t501\t.\tC\tC.\t50\tPASS\tBNDHAP=" + S + "\n");
    runOk({"bgzip", "-f", in});
    runOk({"tabix", "-p", "vcf", in + ".gz"});
    // Without AD every support stays -1.
    runOk({olvexBin(), "-r", ref, "--algo", "Bndweave", "--vcf", in + ".gz", "--min_support", "-1", out});
    EXPECT_EQ(splitLines(runOk({"bcftools", "view", "-H", out})),
              (std::vector<std::string>{"chr1\t101\t.\tA\t]chr1:501]A\t50\tPASS\tBNDHAP=" + S + ";BNDOVL=25",
                                        "chr1\t501\t.\tC\tA[chr1:101[\t50\tPASS\tBNDHAP=" + S + ";BNDOVL=25"}));
}

// The pair search cut into pool runs finds what one search over all the
// breakends finds, and the output is the same file.
TEST(BndweaveSolve, PoolRunsGiveTheSameMatesAsOneSearch) {
    TempDir dir;
    FastaReference reference;
    reference.open(dataPath("sim/ref.fa").c_str());
    WorkerPool pool(4);
    std::vector<std::string> outputs;
    std::vector<std::vector<std::string>> matches;
    for (bool withPool : {false, true}) {
        AlgoContext ctx;
        ctx.reference = &reference;
        ctx.coop = withPool ? &pool.coop : nullptr;
        outputs.push_back(dir.file(withPool ? "pool.vcf" : "one.vcf"));
        std::vector<std::string> words = {"Bndweave", "--vcf", dataPath("sv/breakends.vcf.gz"), outputs.back()};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        Bndweave algo(&ctx, int(argv.size()), argv.data());
        algo.load();
        ASSERT_GT(algo.breakends().size(), size_t(algo.chunk_size));
        algo.solve();
        algo.save();
        std::vector<std::string> found;
        for (const auto& [b, a] : algo.breakends())
            if (a) found.push_back(b.contig + ":" + std::to_string(b.pos) + " " + std::to_string(a->overlap));
        matches.push_back(found);
    }
    EXPECT_GT(matches[0].size(), 50u);
    EXPECT_EQ(matches[0], matches[1]);
    EXPECT_EQ(readFile(outputs[0]), readFile(outputs[1]));
}

}  // namespace Bndweave_test

namespace Bndweave_test {

// Germscan's single breakends of the translocation fixture (two reciprocal
// translocations cut at base 400 of chrA to chrD: chrA[:400]+chrB[400:] and
// back, chrC[:400]+rc(chrD[:400]) and rc(chrC[400:])+chrD[400:]) mate into
// the four junctions, each side pointing at the base across its cut; so do
// they through Germscan's GVCF joint-called by Jointcall, whose breakend
// sites keep their SVTYPE and BNDHAP.
TEST(BndweaveRoad, MatesGermscanBreakendsOfTheTranslocations) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string ref = dataPath("breakend/ref.fa"), bam = dataPath("breakend/translocations.bam");
    const std::string calls = dir.file("calls.vcf.gz"), gvcf = dir.file("calls.g.vcf.gz"),
                      joint = dir.file("joint.vcf.gz");
    runOk({olvexBin(), "-r", ref, "-i", bam, "--algo", "Germscan", "--var_type", "snp,indel,bnd", calls});
    runOk({olvexBin(), "-r", ref, "-i", bam, "--algo", "Germscan", "--var_type", "snp,indel,bnd", "--emit_mode", "gvcf",
           gvcf});
    runOk({olvexBin(), "-r", ref, "--algo", "Jointcall", "-v", gvcf, joint});
    const std::map<std::string, std::string> expected = {
        {"chrA:400", "T[chrB:401["}, {"chrB:401", "]chrA:400]T"},  // chrA[:400] + chrB[400:]
        {"chrB:400", "C[chrA:401["}, {"chrA:401", "]chrB:400]A"},  // chrB[:400] + chrA[400:]
        {"chrC:400", "G]chrD:400]"}, {"chrD:400", "T]chrC:400]"},  // head to head
        {"chrC:401", "[chrD:401[G"}, {"chrD:401", "[chrC:401[T"},  // tail to tail
    };
    for (const std::string& in : {calls, joint}) {
        SCOPED_TRACE(in);
        const std::string out = in + ".mated.vcf.gz";
        runOk({olvexBin(), "-r", ref, "--algo", "Bndweave", "--vcf", in, out});
        std::map<std::string, std::string> mates;
        for (const std::string& line :
             splitLines(runOk({"bcftools", "query", "-f", "%CHROM:%POS\t%ALT\t%INFO/SVTYPE\n", out}))) {
            const std::vector<std::string> f = splitByChar(line, '\t');
            ASSERT_EQ(f.size(), 3u) << line;
            EXPECT_EQ(f[2], "BND") << line;
            mates[f[0]] = f[1];
        }
        EXPECT_EQ(mates, expected);
    }
}

}  // namespace Bndweave_test
