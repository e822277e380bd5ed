// Somrearr through the executable: the two evidence files on the committed
// kit pair (format, index, mate lines against samtools, data lines at the
// planted breakpoints), a hand-written veto fixture, a freshly simulated
// kit with a noisier error profile, and a run that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/SvKit.h"
#include "support/TestSupport.h"

namespace SomrearrRun_test {

using namespace olvex::test;

namespace {

// The INFO value of `key` in a data or mate line.
std::string info(const std::string& line, const std::string& key) {
    const std::string field = line.substr(line.rfind('\t') + 1);
    const size_t at = (";" + field).find(";" + key + "=");
    if (at == std::string::npos) return "";
    const size_t begin = at + key.size() + 1;
    return field.substr(begin, field.find(';', begin) - begin);
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// The records of a BGZF evidence file, without its header.
std::vector<std::string> records(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& l : splitLines(runOk({"bgzip", "-dc", path})))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

// Somatic events of a kit's truth.vcf: contig and POS.
std::vector<std::pair<std::string, long>> somaticEvents(const std::string& truth) {
    std::vector<std::pair<std::string, long>> out;
    for (const std::string& l : splitLines(readFile(truth))) {
        if (l.empty() || l[0] == '#' || l.find("SOMATIC") == std::string::npos) continue;
        const std::vector<std::string> f = fields(l);
        out.emplace_back(f[0], std::stol(f[1]));
    }
    return out;
}

// Every planted breakpoint has a data line of its side within `slack` bases
// (microhomology lets the aligner place a clip a base or two off) with at
// least two supporting reads; every data line stands at one, or within 10
// bases of another somatic event (a short insertion near a read's end
// aligns as a clip).
void expectBreakpoints(const std::vector<std::string>& data, const std::string& kitDir, long slack) {
    const std::vector<Breakpoint> planted = readBreakpoints(kitDir + "/breakpoints.tsv");
    const auto somatic = somaticEvents(kitDir + "/truth.vcf");
    auto near = [slack](const Breakpoint& b, const std::vector<std::string>& f) {
        return f[0] == b.contig && std::labs(std::stol(f[1]) - b.pos) <= slack && info(f.back(), "type")[0] == b.side;
    };
    for (const Breakpoint& b : planted) {
        SCOPED_TRACE(b.event + " " + b.contig + ":" + std::to_string(b.pos) + " " + b.side);
        bool found = false;
        for (const std::string& l : data) {
            const std::vector<std::string> f = fields(l);
            if (!near(b, f)) continue;
            found = true;
            EXPECT_GE(std::stoi(info(l, "rct")), 2) << l;
            EXPECT_EQ(std::stol(info(l, "end")), std::stol(f[1]) + 1) << l;
        }
        EXPECT_TRUE(found);
    }
    for (const std::string& l : data) {
        const std::vector<std::string> f = fields(l);
        const bool atBreakpoint =
            std::any_of(planted.begin(), planted.end(), [&](const Breakpoint& b) { return near(b, f); });
        const bool atEvent = std::any_of(somatic.begin(), somatic.end(), [&](const auto& e) {
            return e.first == f[0] && std::labs(e.second - std::stol(f[1])) <= 10;
        });
        EXPECT_TRUE(atBreakpoint || atEvent) << "no planted event near " << l.substr(0, 60);
    }
}

}  // namespace

// The committed kit pair: both files are indexed BGZF VCF that bcftools and
// tabix read whole; the mate lines are exactly samtools' reads of abnormal
// pairs; the data lines stand at the planted breakpoints.
TEST(SomrearrRun, EvidenceFilesOfTheKitPair) {
    for (const char* tool : {"samtools", "bcftools", "tabix", "htsfile", "bgzip"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    const std::string tumor = dataPath("sv/tumor.bam"), normal = dataPath("sv/normal.bam");
    const CommandResult r = runSomrearr(dir, dataPath("sv/ref.fa"), tumor, normal);
    ASSERT_EQ(r.status, 0) << r.err;

    for (const char* name : {"d.vcf.gz", "m.vcf.gz"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        EXPECT_NE(runOk({"htsfile", path}).find("VCF version 4.2 BGZF-compressed variant calling data"),
                  std::string::npos);
        const std::vector<std::string> lines = records(path);
        const CommandResult view = run({"bcftools", "view", "-H", path});
        EXPECT_EQ(view.status, 0) << view.err;
        EXPECT_EQ(splitLines(view.out).size(), lines.size());
        // Every contig's query through the index gives its lines.
        size_t queried = 0;
        for (const char* contig : {"chr1", "chr2", "chr3"})
            queried += splitLines(runOk({"tabix", path, contig})).size();
        EXPECT_EQ(queried, lines.size());
    }

    // Mate lines: "mate contig, POS, name, flag, AR, TN" as samtools and awk
    // find them, the mates without a contig dropped.
    std::vector<std::string> expected;
    for (const auto& [bam, tn] : {std::pair{tumor, "1"}, std::pair{normal, "0"}}) {
        const std::string sam = samtoolsView({"-f", "1", "-F", "0x604", "-q", "6", bam});
        const CommandResult awk = run({"awk", "-v", std::string("tn=") + tn, "-v", "lo=-500", "-v", "hi=1000", "-f",
                                       std::string(OLVEX_TEST_SRC) + "/algo/sv/mate_lines.awk"},
                                      sam);
        ASSERT_EQ(awk.status, 0) << awk.err;
        for (const std::string& l : splitLines(awk.out))
            if (!l.empty()) expected.push_back(l);
    }
    std::vector<std::string> got;
    std::map<std::string, int> perType;
    for (const std::string& l : records(dir.file("m.vcf.gz"))) {
        const std::vector<std::string> f = fields(l);
        ASSERT_EQ(f.size(), 8u) << l;
        got.push_back(f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[5] + "\t" + info(l, "AR") + "\t" + info(l, "TN"));
        ++perType["AR=" + info(l, "AR") + " TN=" + info(l, "TN")];
    }
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    // The pair has reads of every kind of abnormal pair.
    for (const char* kind : {"AR=0 TN=1", "AR=1 TN=1", "AR=2 TN=1"}) EXPECT_GT(perType[kind], 0) << kind;

    expectBreakpoints(records(dir.file("d.vcf.gz")), dataPath("sv"), 2);
}

// Traversal windows shorter than the 150-base margin (the processed window
// would reach back into the previous shard) and of odd sizes give the
// evidence files of the default layout, line for line.
TEST(SomrearrRun, AnyTraversalWindowGivesTheSameLines) {
    ASSERT_TRUE(requireProgram("bgzip"));
    const std::string ref = dataPath("sv/ref.fa"), tumor = dataPath("sv/tumor.bam"), normal = dataPath("sv/normal.bam");
    TempDir base;
    const CommandResult first = runSomrearr(base, ref, tumor, normal, {"-t", "1"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::vector<std::vector<std::string>> layouts = {{"-t", "4", "--traverse_param", "2000/100"},
                                                           {"-t", "3", "--traverse_param", "3000/37"}};
    for (const std::vector<std::string>& layout : layouts) {
        SCOPED_TRACE(layout[3]);
        TempDir dir;
        const CommandResult r = runSomrearr(dir, ref, tumor, normal, layout);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(records(dir.file("d.vcf.gz")), records(base.file("d.vcf.gz")));
        EXPECT_EQ(records(dir.file("m.vcf.gz")), records(base.file("m.vcf.gz")));
    }
}

// A hand-written pair around one junction of chrT: three tumor reads with
// the same 30-base clip at 1001; a normal read carrying the junction vetoes
// the breakpoint, a normal read of the plain reference does not.
TEST(SomrearrRun, NormalReadVetoesTheJunction) {
    for (const char* tool : {"samtools", "bgzip"}) ASSERT_TRUE(requireProgram(tool));
    const std::string ref = randomBases(3000, 21), foreign = randomBases(100, 22);
    const std::string clip = foreign.substr(70);
    const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrT\tLN:3000\n";
    const std::string q(100, 'I');
    auto sam = [&](const std::string& name, int pos, const std::string& cigar, const std::string& seq) {
        return name + "\t0\tchrT\t" + std::to_string(pos) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + q +
               "\tRG:Z:" + name.substr(0, 1) + "\n";
    };
    const std::string tumorSam = header + "@RG\tID:t\tSM:T\n" + sam("t1", 1001, "30S70M", clip + ref.substr(1000, 70)) +
                                 sam("t2", 1001, "30S70M", clip + ref.substr(1000, 70)) +
                                 sam("t3", 1001, "30S70M", clip + ref.substr(1000, 70));
    const std::string carrier = sam("n1", 961, "100M", foreign.substr(60) + ref.substr(1000, 60));
    const std::string plain = sam("n1", 961, "100M", ref.substr(960, 100));
    struct Case {
        const char* what;
        std::string normalRead;
        size_t lines;
    };
    const Case cases[] = {{"junction carrier", carrier, 0}, {"plain reference", plain, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir.file("ref.fa"), ">chrT\n" + ref + "\n");
        runOk({"samtools", "faidx", dir.file("ref.fa")});
        for (const auto& [name, text] :
             {std::pair{"tumor", tumorSam}, std::pair{"normal", header + "@RG\tID:n\tSM:N\n" + c.normalRead}}) {
            writeFile(dir.file(std::string(name) + ".sam"), text);
            runOk({"samtools", "view", "-b", "-o", dir.file(std::string(name) + ".bam"),
                   dir.file(std::string(name) + ".sam")});
            runOk({"samtools", "index", dir.file(std::string(name) + ".bam")});
        }
        const CommandResult r = runSomrearr(dir, dir.file("ref.fa"), dir.file("tumor.bam"), dir.file("normal.bam"));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> data = records(dir.file("d.vcf.gz"));
        ASSERT_EQ(data.size(), c.lines);
        if (c.lines) {
            EXPECT_EQ(data[0].substr(0, 11), "chrT\t1001\t*");
        }
    }
}

// A kit simulated afresh with another seed, deeper and with a higher error
// rate: every planted breakpoint still gets its data line. Made once per
// test binary (about ten seconds of dwgsim and bwa).
TEST(SomrearrRun, FreshKitWithNoisierReads) {
    for (const char* tool : {"samtools", "bwa", "dwgsim", "bgzip"}) ASSERT_TRUE(requireProgram(tool));
    const FreshKit& kit = freshKit();
    ASSERT_EQ(kit.made.status, 0) << kit.made.err;
    TempDir dir;
    const CommandResult r =
        runSomrearr(dir, kit.dir.file("ref.fa"), kit.dir.file("tumor.bam"), kit.dir.file("normal.bam"));
    ASSERT_EQ(r.status, 0) << r.err;
    expectBreakpoints(records(dir.file("d.vcf.gz")), kit.dir.path(), 2);
}

// A data file that cannot be written fails the run, and the mate file,
// written after it, is not left to pass for a finished one.
TEST(SomrearrRun, FailedRunLeavesNoEvidenceFile) {
    TempDir dir;
    const CommandResult r =
        run({olvexBin(), "-r", dataPath("sv/ref.fa"), "-i", dataPath("sv/tumor.bam"), "-i", dataPath("sv/normal.bam"),
             "--algo", "Somrearr", "--tumor_sample", "T", "--normal_sample", "N", "--data_tmp_output",
             dir.file("missing/d.vcf.gz"), "--mate_tmp_output", dir.file("m.vcf.gz"), dir.file("base")});
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("m.vcf.gz")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing/d.vcf.gz")));
}

}  // namespace SomrearrRun_test
