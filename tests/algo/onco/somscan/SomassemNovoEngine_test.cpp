// The novo engine's worker: the per-locus pass's debug lines and depths on
// a fixture of cases and on the fixture kit's pairs against the
// recomputation from the BAMs' text (somassem_loci_oracle.py, with the
// one-sided Fisher test of the normal check), the given sites, the range
// start asks for, what the tracker is fed for any threads and shards, the
// area-information and BAM parts, and which clips the likelihood step
// scores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/LocusPassFixture.h"
#include "algo/onco/NovoTestBuilder.h"
#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/pair/TumorNormalClips.h"
#include "algo/onco/pair/TumorNormalRegion.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/PairHMM.h"
#include "algo/vcalgo/PairHMMEngine.h"
#include "readdata/read/Read.h"
#include "support/HaplotypeSupport.h"
#include "support/TestSupport.h"
#include "support/WorkerPool.h"

namespace SomassemNovoEngine_test {

using olvex::test::runOk;
using olvex::test::splitLines;
using olvex::test::tumorNormalSam;
using olvex::test::writeFile;

namespace {

constexpr int kReadLength = 50;
constexpr int kCases = 8;
// The case whose site is an N in the reference.
constexpr int kNCase = 6;

const std::string& contigBases() {
    static const std::string bases = olvex::test::locusCaseContig(kCases, 4711, kNCase);
    return bases;
}

int siteOf(int k) { return olvex::test::locusCaseSite(k); }
char altAt(int pos0) { return olvex::test::locusAltBase(contigBases(), pos0); }

using enum olvex::test::LocusReadKind;
std::string reads(int site, olvex::test::LocusReadKind kind, int count, const std::string& rg, const std::string& tag,
                  int mapq = 60, char qual = '?') {
    return olvex::test::locusReads(contigBases(), site, kind, count, rg, tag, mapq, qual, kReadLength);
}

std::string fixtureReads() {
    std::string r;
    // 0: a somatic SNV over a clean normal; normal alternates without a
    // mapping quality (255) never reach the pass (read mask).
    r += reads(siteOf(0), Ref, 17, "t", "c0r") + reads(siteOf(0), Mismatch, 3, "t", "c0m") +
         reads(siteOf(0), Ref, 10, "n", "c0n") + reads(siteOf(0), Mismatch, 5, "n", "c0u", 255);
    // 1: half the tumor alternate, 4 normal alternates among 60: the Fisher
    // p-value is far below 0.05.
    r += reads(siteOf(1), Ref, 10, "t", "c1r") + reads(siteOf(1), Mismatch, 10, "t", "c1m") +
         reads(siteOf(1), Ref, 60, "n", "c1n") + reads(siteOf(1), Mismatch, 4, "n", "c1a");
    // 2: 3 tumor alternates among 20 and 4 normal ones among 64: p about 0.2.
    r += reads(siteOf(2), Ref, 17, "t", "c2r") + reads(siteOf(2), Mismatch, 3, "t", "c2m") +
         reads(siteOf(2), Ref, 60, "n", "c2n") + reads(siteOf(2), Mismatch, 4, "n", "c2a");
    // 3: a germline site the normal carries.
    r += reads(siteOf(3), Ref, 10, "t", "c3r") + reads(siteOf(3), Mismatch, 10, "t", "c3m") +
         reads(siteOf(3), Ref, 10, "n", "c3n") + reads(siteOf(3), Mismatch, 10, "n", "c3a");
    // 4: normal reads of mapping quality 0 still count.
    r += reads(siteOf(4), Ref, 17, "t", "c4r") + reads(siteOf(4), Mismatch, 3, "t", "c4m") +
         reads(siteOf(4), Ref, 20, "n", "c4n", 0) + reads(siteOf(4), Mismatch, 5, "n", "c4a", 0);
    // 5: tumor reads of mapping quality 15 only.
    r += reads(siteOf(5), Ref, 17, "t", "c5r", 15) + reads(siteOf(5), Mismatch, 3, "t", "c5m", 15);
    // 6: an N in the reference under tumor mismatches.
    r += reads(siteOf(6), Ref, 10, "t", "c6r") + reads(siteOf(6), Mismatch, 10, "t", "c6m");
    // 7: deletions of quality-40 reads.
    r += reads(siteOf(7), Ref, 15, "t", "c7r", 60, 'I') + reads(siteOf(7), Deletion2, 5, "t", "c7d", 60, 'I');
    return r;
}

struct Rig : olvex::test::TumorNormalRig<SomassemNovo> {
    Rig(const std::string& reads, std::vector<std::string> words)
        : TumorNormalRig("NovoEngineTest", contigBases(), reads, std::move(words)) {}
};

}  // namespace

// Every locus line, per-base line and depth of the window against the
// oracle per option set, with the verdicts each case exists for; the
// activity given to the tracker is 1 exactly at the unflagged positions.
TEST(NovoLocusPass, LinesAndDepthsAgainstTheOracle) {
    struct Check {
        int site;
        const char* lead;
        const char* has;  // empty: no such line
    };
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::vector<Check> checks;
        int germlineFlags = ACTIVE_IN_NORMAL;  // the reject word of the germline site
    };
    const char* active = "is active after check normal.";
    const std::vector<Case> cases = {
        {"defaults: no Fisher test",
         {},
         {{siteOf(0), "Locus", active},
          {siteOf(1), "Locus", ""},
          {siteOf(2), "Locus", ""},
          {siteOf(3), "Locus", ""},
          {siteOf(3), "At locus", "normalAltCnt=10"},
          {siteOf(4), "At locus", "normalRefCnt=20 normalAltCnt=5"},
          {siteOf(4), "Locus", ""},
          {siteOf(5), "At locus", ""},
          {siteOf(6), "At locus", ""},
          {siteOf(7), "Locus", "is active without normal."}}},
        {"Fisher p-value 0.05",
         {"--max_fisher_pv_active", "0.05"},
         {{siteOf(1), "Locus", active}, {siteOf(2), "Locus", ""}, {siteOf(3), "Locus", ""}}},
        {"tumor mapping quality 10",
         {"--locus_min_map_qual", "10"},
         {{siteOf(5), "Locus", "is active without normal."}}},
        {"deletions no evidence at min_base_qual 30",
         {"--min_base_qual", "30"},
         {{siteOf(7), "At locus", ""}},
         ACTIVE_NO_TUMOR_BASE},
        {"the normal check skipped",
         {"--ignore_normal_lod_loc", "1"},
         {{siteOf(3), "Locus", "is active without normal."}, {siteOf(1), "Locus", "is active without normal."}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("dbgloc", "chr1:1-2400#192", 1);
        Rig rig(fixtureReads(), c.words);
        unsetenv("dbgloc");
        testing::internal::CaptureStderr();
        rig.engine->processLoci(0, uint32_t(contigBases().size()));
        const std::string ours =
            olvex::test::locusPassLines(testing::internal::GetCapturedStderr(), rig.engine->depths);
        SomassemNovoBase::debugLocations().load("");

        std::vector<std::string> oracle = {olvex::test::python3(),
                                           std::string(OLVEX_TEST_SRC) + "/algo/onco/somassem_loci_oracle.py",
                                           rig.dir.file("ref.fa"),
                                           rig.dir.file("in.bam"),
                                           "chr1",
                                           "0",
                                           std::to_string(contigBases().size())};
        for (size_t i = 0; i + 1 < c.words.size(); i += 2) {
            if (c.words[i] == "--ignore_normal_lod_loc")
                oracle.push_back(c.words[i]);
            else if (c.words[i] == "--locus_min_map_qual")
                oracle.insert(oracle.end(), {"--min_map_qual", c.words[i + 1]});
            else
                oracle.insert(oracle.end(), {c.words[i], c.words[i + 1]});
        }
        EXPECT_EQ(ours, runOk(oracle));
        for (const Check& k : c.checks) {
            const std::string line = olvex::test::locusLinesAt(ours, k.site, k.lead);
            if (*k.has)
                EXPECT_NE(line.find(k.has), std::string::npos) << k.site + 1 << ": " << line;
            else
                EXPECT_EQ(line, "") << k.site + 1;
        }
        const std::vector<int>& flags = rig.engine->locusPass.flags;
        for (size_t i = 0; i < flags.size(); ++i) ASSERT_EQ(rig.engine->activity[i], flags[i] == 0 ? 1.0 : 0.0) << i;
        EXPECT_EQ(flags[size_t(siteOf(3))], c.germlineFlags);
    }
}

// A window without reads: only given sites whose FILTER is "." or "PASS"
// become active, with width 0, also outside the shard's interval; every
// depth is 0.
TEST(NovoLocusPass, GivenSitesInAWindowWithoutReads) {
    olvex::test::TempDir dir;
    const std::string vcf = dir.file("given.vcf");
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(contigBases().size()) +
                       ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const int from = siteOf(5) + 100;
    struct Site {
        int pos0;
        const char* filter;
        bool active;
    } sites[] = {{from + 10, ".", true},
                 {from + 20, "PASS", true},
                 {from + 30, "LowQual", false},
                 {from + 40, "PASS;LowQual", false}};
    for (const Site& s : sites)
        text += "chr1\t" + std::to_string(s.pos0 + 1) + "\t.\t" + contigBases()[size_t(s.pos0)] + "\t" + altAt(s.pos0) +
                "\t.\t" + s.filter + "\t.\n";
    writeFile(vcf, text);
    runOk({"bgzip", "-f", vcf});
    runOk({"tabix", "-p", "vcf", vcf + ".gz"});
    Rig rig(fixtureReads(), {"--given", vcf + ".gz"});
    SomassemNovoBase::Engine& e = *rig.engine;
    const uint32_t to = uint32_t(from + 100);
    std::vector<double> expected(to - uint32_t(from), 0.0);
    for (const Site& s : sites)
        if (s.active) expected[size_t(s.pos0 - from)] = 1.0;
    const uint32_t length = uint32_t(contigBases().size());
    const std::pair<uint32_t, uint32_t> shards[] = {{0, length}, {uint32_t(from + 50), uint32_t(from + 90)}};
    for (const auto& [start, end] : shards) {
        SCOPED_TRACE(start);
        delete e.stop();
        rig.threadCtx.shard.start = start;
        rig.threadCtx.shard.end = end;
        e.start();
        e.processLoci(uint32_t(from), to);
        EXPECT_EQ(e.activity, expected);
        EXPECT_EQ(e.widths, std::vector<int>(to - uint32_t(from), 0));
        EXPECT_EQ(e.depths, std::vector<int>(to - uint32_t(from), 0));
    }
}

// start asks for [shard start - e, shard end + e + 600) with e = max(100,
// the profile's reach), clipped to the contig, and clears the tracker's
// spread-at-site mode.
TEST(NovoEngineLifecycle, NeededRange) {
    Rig rig(fixtureReads(), {});
    SomassemNovoBase::Engine& e = *rig.engine;
    const uint32_t reach = std::max<uint32_t>(100, e.tracker.maxExtension());
    const uint32_t length = uint32_t(contigBases().size());
    struct Case {
        uint32_t start, end, needFrom, needTo;
    } cases[] = {
        {0, length, 0, length},
        {1000, 1200, 1000 - reach, 1200 + reach + 600},
        {50, 300, 0, 300 + reach + 600},
        {2000, length, 2000 - reach, length},
    };
    for (const Case& c : cases) {
        delete e.stop();
        rig.threadCtx.shard.start = c.start;
        rig.threadCtx.shard.end = c.end;
        e.start();
        EXPECT_EQ(e.needFrom, c.needFrom) << c.start;
        EXPECT_EQ(e.needTo, c.needTo) << c.start;
        EXPECT_FALSE(e.tracker.spreadAtSite);
    }
    delete e.stop();
    rig.threadCtx.shard.start = 0;
    rig.threadCtx.shard.end = length;
    e.start();
}

// The clips the likelihood step scores: an excluded clip's row starts with
// NaN, a kept one's status gets bit 1; other bits stay.
TEST(NovoSelectReads, SynAndDefaultRules) {
    struct Row {
        const char* what;
        int length;
        int mapq;
        bool badMate;
        bool normal;
        bool keptDefault;
        bool keptSyn;
    };
    const Row rows[] = {
        {"30 bases", 30, 60, false, false, true, true},
        {"29 bases", 29, 60, false, false, false, false},
        {"mapping quality below min_map_qual", 40, 19, false, false, false, true},
        {"mate on another contig", 40, 60, true, false, false, true},
        {"the normal's, low mapping quality and a bad mate", 40, 0, true, true, true, true},
        {"the normal's, 29 bases", 29, 60, false, true, false, false},
    };
    std::string sam;
    for (size_t i = 0; i < std::size(rows); ++i)
        sam += tumorNormalSam("r" + std::to_string(i), 0, 101 + int(i), rows[i].mapq, "50M", 0, 0,
                              contigBases().substr(100 + i, 50), std::string(50, '?'), rows[i].normal ? "n" : "t");
    for (int syn : {0, 2}) {
        SCOPED_TRACE(syn);
        Rig rig(sam, {"--syn_mode", std::to_string(syn)});
        ReadList fetched;
        rig.cache->getReads(0, 400, 0, fetched);
        std::vector<Read*> byName(std::size(rows), nullptr);
        for (const Read* r : fetched) byName[size_t(atoi(r->name + 1))] = const_cast<Read*>(r);
        std::vector<ReadClip> clips;
        for (size_t i = 0; i < std::size(rows); ++i) {
            ASSERT_NE(byName[i], nullptr);
            if (rows[i].badMate) byName[i]->status |= READ_STATUS_BAD_MATE;
            ReadClip c = olvex::test::wholeReadClip(byName[i]);
            c.soff = 5;
            c.eoff = 5 + rows[i].length;
            clips.push_back(c);
        }
        const std::vector<Allele> haps(2);
        std::vector<int> status(clips.size(), CLIP_WELL_MODELED);
        std::vector<double> rowsOut(clips.size() * haps.size(), -1.0);
        rig.engine->selectReads(haps, clips, status, rowsOut);
        for (size_t i = 0; i < std::size(rows); ++i) {
            const bool kept = syn ? rows[i].keptSyn : rows[i].keptDefault;
            EXPECT_EQ(std::isnan(rowsOut[i * 2]), !kept) << rows[i].what;
            EXPECT_EQ(rowsOut[i * 2 + 1], -1.0) << rows[i].what;
            EXPECT_EQ(status[i], CLIP_WELL_MODELED | (kept ? CLIP_PASS_BASE_FILTER : 0)) << rows[i].what;
        }
        for (Read* r : byName) r->status &= uint8_t(~READ_STATUS_BAD_MATE);
    }
}

}  // namespace SomassemNovoEngine_test

namespace SomassemNovoEngine_test {

// The per-locus pass's verdicts through the test executable do not depend
// on the threads or the shard size: the sorted, distinct "At locus" and
// "Locus" lines of one shard on one thread equal those of 1000-base shards
// on four threads (a seam position is printed by both shards that pass it).
TEST(NovoLocusPass, SameVerdictsForAnyShards) {
    auto verdicts = [](const char* threads, const char* shardSize) {
        olvex::test::TempDir dir;
        setenv("dbgloc", "chr1:1-6000#64", 1);
        const olvex::test::CommandResult r = olvex::test::run({olvex::test::olvexTestBin(),
                                                               "-r",
                                                               olvex::test::dataPath("sim/ref.fa"),
                                                               "-i",
                                                               olvex::test::dataPath("somatic/tumor.bam"),
                                                               "-i",
                                                               olvex::test::dataPath("somatic/normal.bam"),
                                                               "-t",
                                                               threads,
                                                               "--interval",
                                                               "chr1:1-6000",
                                                               "--traverse_param",
                                                               shardSize,
                                                               "--algo",
                                                               "NovoProbe",
                                                               "--engine",
                                                               "1",
                                                               "--tumor_sample",
                                                               "T",
                                                               "--normal_sample",
                                                               "N",
                                                               dir.file("out.vcf.gz")});
        unsetenv("dbgloc");
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        for (const std::string& l : splitLines(r.err))
            if (l.rfind("At locus ", 0) == 0 || l.rfind("Locus ", 0) == 0) lines.push_back(l);
        std::sort(lines.begin(), lines.end());
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
        return lines;
    };
    const std::vector<std::string> whole = verdicts("1", "6000/100");
    EXPECT_GT(std::count_if(whole.begin(), whole.end(), [](const std::string& l) { return l.ends_with("normal."); }),
              0);
    EXPECT_EQ(verdicts("4", "1000/100"), whole);
}

}  // namespace SomassemNovoEngine_test

namespace SomassemNovoEngine_test {

// The last window of a shard runs on to the needed end: an active position
// past the shard is counted (depth) but not marked active; the depth window
// reaches the contig end.
TEST(NovoEngineLifecycle, LastWindowPastTheShard) {
    Rig rig(fixtureReads(), {});
    SomassemNovoBase::Engine& e = *rig.engine;
    delete e.stop();
    rig.threadCtx.shard.start = 1500;
    rig.threadCtx.shard.end = 2000;
    e.start();
    e.step(1500, 1750);
    e.step(1750, 2000);
    const size_t site = size_t(siteOf(7)) - e.locusPass.begin;
    EXPECT_EQ(e.locusPass.end, uint32_t(contigBases().size()));
    EXPECT_EQ(e.locusPass.flags[site], 0);
    EXPECT_EQ(e.activity[site], 0.0);
    EXPECT_EQ(e.depths[site], 20);
    EXPECT_EQ(e.depthWindow.start + e.depthWindow.values.size(), contigBases().size());
    const size_t inside = size_t(1999) - e.locusPass.begin;
    EXPECT_EQ(e.activity[inside], e.locusPass.flags[inside] == 0 ? 1.0 : 0.0);
}

}  // namespace SomassemNovoEngine_test

namespace SomassemNovoEngine_test {

namespace {

// One run of the test executable over the fixture kit (tests/data/sv) with
// the novo engine telling what it feeds the tracker; `dbgloc` set for the
// run when given; `words` go before the algo, `algoWords` after it.
// Returns standard error.
std::string kitRun(const std::vector<std::string>& words, const std::vector<std::string>& algoWords = {},
                   const char* dbgloc = nullptr) {
    olvex::test::TempDir dir;
    std::vector<std::string> argv = {
        olvex::test::olvexTestBin(),           "-r", olvex::test::dataPath("sv/ref.fa"),    "-i",
        olvex::test::dataPath("sv/tumor.bam"), "-i", olvex::test::dataPath("sv/normal.bam")};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(), {"--algo", "NovoProbe", "--engine", "2", "--tumor_sample", "T", "--normal_sample", "N",
                             dir.file("out.vcf.gz")});
    argv.insert(argv.end() - 1, algoWords.begin(), algoWords.end());
    if (dbgloc) setenv("dbgloc", dbgloc, 1);
    const olvex::test::CommandResult r = olvex::test::run(argv);
    unsetenv("dbgloc");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
}

// "" for equal texts, else the first line that differs in each: a full
// diff of tens of thousands of lines would not fit in memory.
std::string firstDifference(const std::string& ours, const std::string& theirs) {
    const std::vector<std::string> a = splitLines(ours), b = splitLines(theirs);
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (at.first == a.end() && at.second == b.end()) return "";
    return "line " + std::to_string(at.first - a.begin() + 1) +
           ":\n ours:   " + (at.first == a.end() ? "(end)" : *at.first) +
           "\n theirs: " + (at.second == b.end() ? "(end)" : *at.second);
}

// The "fed CONTIG:POS ACTIVITY WIDTH DEPTH" lines of a run.
std::vector<std::string> fedLines(const std::string& err) {
    std::vector<std::string> out;
    for (const std::string& l : splitLines(err))
        if (l.rfind("fed ", 0) == 0) out.push_back(l);
    return out;
}

}  // namespace

// The real pairs of the fixture kit, read by the test executable in windows
// of its own, against the oracle over samtools' text of both BAMs: every
// locus line in order, every per-base line, every depth of two debug
// regions (somatic SNVs, a somatic deletion and insertion, a germline SNV);
// then what each planted event's verdict is.
TEST(NovoLocusPass, FixtureKitAgainstTheOracle) {
    struct Region {
        int begin, end;  // 0-based
    };
    const Region regions[] = {{2800, 4200}, {8500, 9800}};
    struct Event {
        int pos1;
        const char* what;
        bool active;
    };
    struct Case {
        std::vector<std::string> words;
        std::vector<Event> events;
    };
    const std::vector<Event> planted = {{3007, "somatic SNV", true},
                                        {3347, "somatic SNV", true},
                                        {8628, "somatic 3-base deletion", true},
                                        {9293, "somatic SNV", true},
                                        {9636, "somatic 1-base insertion", true},
                                        {3971, "germline SNV", false}};
    const std::vector<Case> cases = {{{}, planted}, {{"--max_fisher_pv_active", "0.05"}, planted}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "defaults" : c.words[0]);
        const std::string err = kitRun({"-t", "1", "--interval", "chr3"}, c.words, "chr3:2801-4200,chr3:8501-9800#192");
        std::map<int, int> fedDepth;
        for (const std::string& l : fedLines(err)) {
            int pos1 = 0, width = 0, depth = 0;
            double activity = 0;
            ASSERT_EQ(sscanf(l.c_str(), "fed chr3:%d %lf %d %d", &pos1, &activity, &width, &depth), 4) << l;
            fedDepth[pos1] = depth;
        }
        std::string oracleText;
        std::vector<int> ourDepths(15000, 0), oracleDepths(15000, 0);
        for (const Region& r : regions) {
            std::vector<std::string> oracle = {
                olvex::test::python3(),
                std::string(OLVEX_TEST_SRC) + "/algo/onco/somassem_loci_oracle.py",
                olvex::test::dataPath("sv/ref.fa"),
                olvex::test::dataPath("sv/tumor.bam") + "," + olvex::test::dataPath("sv/normal.bam"),
                "chr3",
                std::to_string(r.begin),
                std::to_string(r.end),
                "--tumor_rg",
                "T"};
            oracle.insert(oracle.end(), c.words.begin(), c.words.end());
            for (const std::string& l : splitLines(runOk(oracle))) {
                if (l.rfind("depth", 0) != 0) {
                    oracleText += l + "\n";
                    continue;
                }
                int pos1 = 0, depth = 0, used = 0;
                for (const char* t = l.c_str() + 5; sscanf(t, " %d:%d%n", &pos1, &depth, &used) == 2; t += used)
                    oracleDepths[size_t(pos1 - 1)] = depth;
            }
            for (int p = r.begin; p < r.end; ++p) ourDepths[size_t(p)] = fedDepth[p + 1];
        }
        std::string passLines;
        for (const std::string& l : splitLines(err))
            if (l.rfind("At locus ", 0) == 0 || l.rfind("Locus ", 0) == 0 || l.rfind("lociCalcSingleRead", 0) == 0)
                passLines += l + "\n";
        const std::string ours = olvex::test::locusPassLines(passLines, ourDepths);
        EXPECT_EQ(firstDifference(ours, olvex::test::locusPassLines(oracleText, oracleDepths)), "");
        for (const Event& ev : c.events) {
            const std::string active = olvex::test::locusLinesAt(ours, ev.pos1 - 1, "Locus", "chr3");
            EXPECT_EQ(active.find(" is active ") != std::string::npos, ev.active) << ev.what << " " << ev.pos1;
            // Rejected for the normal: both locus lines printed, no verdict.
            if (!ev.active) {
                EXPECT_NE(olvex::test::locusLinesAt(ours, ev.pos1 - 1, "At locus", "chr3").find("normalAltCnt="),
                          std::string::npos)
                    << ev.what;
            }
        }
    }
}

// What every per-locus pass feeds the tracker (activity, width, depth per
// position) does not depend on the threads or the shards: the distinct fed
// lines of one thread equal those of eight threads over other shard and
// window sizes, and no position is fed two different values.
TEST(NovoEngineLifecycle, SameFeedForAnyThreadsAndShards) {
    struct Case {
        const char* what;
        std::vector<std::string> interval;
    };
    const Case cases[] = {{"the whole kit", {}}, {"one interval", {"--interval", "chr2:5001-20000"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto feed = [&](const char* threads, const char* traverse) {
            std::vector<std::string> words = {"-t", threads};
            if (traverse) words.insert(words.end(), {"--traverse_param", traverse});
            words.insert(words.end(), c.interval.begin(), c.interval.end());
            std::vector<std::string> lines = fedLines(kitRun(words));
            std::sort(lines.begin(), lines.end());
            lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
            return lines;
        };
        const std::vector<std::string> one = feed("1", nullptr);
        std::vector<std::string> positions;
        for (const std::string& l : one) positions.push_back(l.substr(0, l.find(' ', 4)));
        EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end()), positions.end());
        EXPECT_GT(std::count_if(one.begin(), one.end(), [](const std::string& l) { return l.find(" 1 0 ") != l.npos; }),
                  20);
        EXPECT_EQ(feed("8", "1000/100"), one);
        EXPECT_EQ(feed("8", "2500/37"), one);
    }
}

// start creates the area-information and realigned-read parts under unique
// names (the output's name, the shard number, six unique characters) and
// stop closes them into the result; a part that cannot be created or closed
// ends the shard with the error texts.
TEST(NovoEngineLifecycle, AreaInfoAndBamParts) {
    Rig rig(fixtureReads(), {"--area_info", "{dir}/area.txt", "--bam_output", "{dir}/real.bam"});
    SomassemNovoBase::Engine& e = *rig.engine;
    const std::string area = rig.dir.file("area.txt"), bam = rig.dir.file("real.bam");
    auto partOf = [](const std::string& part, const std::string& output) {
        return part.size() == output.size() + 9 && part.rfind(output + "_0_", 0) == 0;
    };
    ASSERT_NE(e.areaInfo, nullptr);
    EXPECT_TRUE(partOf(e.areaInfoPart.path(), area)) << e.areaInfoPart.path();
    EXPECT_TRUE(partOf(e.hapBamPart.path(), bam)) << e.hapBamPart.path();
    {
        std::unique_ptr<SomassemNovoBase::Result> result(dynamic_cast<SomassemNovoBase::Result*>(e.stop()));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(e.areaInfo, nullptr);
        EXPECT_TRUE(partOf(result->areaInfoPart.path(), area));
        EXPECT_EQ(access(result->areaInfoPart.path().c_str(), F_OK), 0);
        // A finished BAM: samtools reads its header and end-of-file block.
        runOk({"samtools", "quickcheck", result->hapBamPart.path()});
    }

    e.start();
    const std::string areaPart = e.areaInfoPart.path();
    fputs("a row\n", e.areaInfo);
    const int readOnly = open("/dev/null", O_RDONLY);
    ASSERT_GE(readOnly, 0);
    ASSERT_GE(dup2(readOnly, fileno(e.areaInfo)), 0);
    close(readOnly);
    try {
        delete e.stop();
        ADD_FAILURE() << "the area part's failed close passed";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()),
                  "Error: Somscan: Failed to close file " + areaPart + ": Bad file descriptor\n");
    }

    rig.algo->areaInfoPath = rig.dir.file("gone/area.txt");
    try {
        e.start();
        ADD_FAILURE() << "the area part was opened in a missing directory";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), "Failed to open areainfo file " + rig.dir.file("gone/area.txt_0_XXXXXX") +
                                              ", No such file or directory");
    }
    rig.algo->areaInfoPath = area;
    e.start();
}

}  // namespace SomassemNovoEngine_test

namespace SomassemNovoEngine_test {

namespace {

// 300 reads of 100 bases, tumor and normal by turns, drawn from three
// haplotypes of [300, 600): the reference, an SNV at 450 and GATT inserted
// after 520. Every 37th clip is cut to 29 bases, which the read filter
// rejects.
struct LikelihoodScene {
    static constexpr int kStart = 300, kSnv = 450, kIns = 520, kReads = 300, kLength = 100;
    LikelihoodScene() {
        snv = contig.substr(kStart, 300);
        snv[kSnv - kStart] = snv[kSnv - kStart] == 'A' ? 'C' : 'A';
        const std::string ref = contig.substr(kStart, 300);
        const std::string ins = ref.substr(0, kIns - kStart) + "GATT" + ref.substr(kIns - kStart);
        haps.push_back(olvex::test::haplotype(ref, kStart, kStart + 300, "300M", true));
        haps.push_back(olvex::test::haplotype(snv, kStart, kStart + 300, "300M"));
        haps.push_back(olvex::test::haplotype(ins, kStart, kStart + 300, "220M4I80M"));
        for (const auto& h : haps) {
            list.push_back(h.get());
            alleles.push_back(Allele{h->bases, int32_t(h->len), h->isRef ? 1 : 0});
        }
        uint32_t seed = 11;
        for (int i = 0; i < kReads; ++i) {
            seed = seed * 1103515245u + 12345u;
            const int h = i % 3;
            const int offset = int((seed >> 8) % uint32_t(haps[size_t(h)]->len - kLength));
            const int pos = kStart + (h == 2 && offset > kIns - kStart ? std::max(offset - 4, kIns - kStart) : offset);
            sam += tumorNormalSam("s" + std::to_string(i) + "_" + std::to_string(h) + "_" + std::to_string(offset), 0,
                                  pos + 1, 60, "100M", 0, 0, std::string(haps[size_t(h)]->bases + offset, kLength),
                                  std::string(kLength, '?'), i % 2 ? "n" : "t");
        }
    }
    // The rig's reads as clips in name order.
    std::vector<ReadClip> clips(ReadCache& cache) const {
        ReadList fetched;
        cache.getReads(0, uint32_t(contig.size()), 0, fetched);
        std::vector<const Read*> byIndex(kReads, nullptr);
        for (const Read* r : fetched) byIndex[size_t(atoi(r->name + 1))] = r;
        std::vector<ReadClip> out;
        for (int i = 0; i < kReads; ++i) {
            ReadClip c = olvex::test::wholeReadClip(byIndex[size_t(i)]);
            if (i % 37 == 5) c.eoff = 29;
            out.push_back(c);
        }
        return out;
    }
    std::string contig = olvex::test::randomBases(1000, 41);
    std::string snv, sam;
    std::vector<std::unique_ptr<Haplotype>> haps;
    std::vector<const Haplotype*> list;
    std::vector<Allele> alleles;
};

int sourceHaplotype(const Read* r) { return r->name[strcspn(r->name, "_") + 1] - '0'; }
int sourceOffset(const Read* r) { return atoi(strrchr(r->name, '_') + 1); }

}  // namespace

// The table of the novo engine's likelihood step is bit-identical inline,
// without a pool, and in pool tasks of 400 and 12800 cells with 1 and 8
// threads (the single-precision engine pinned on every thread); rejected
// rows keep their NaN, their 0.0 cells and status 0; a read that covers
// its haplotype's event scores best there.
TEST(NovoLikelihoods, SameTableForAnyCutAndThreads) {
    LikelihoodScene s;
    olvex::test::TumorNormalRig<SomassemNovo> rig("NovoEngineTest", s.contig, s.sam, {});
    const std::vector<ReadClip> clips = s.clips(*rig.cache);
    setenv("phmm", "frh", 1);
    PairHMM::setThreadEngines(std::unique_ptr<PairHMM::Engine>(PairHMM::createEngine("frh")),
                              std::unique_ptr<PairHMM::Engine>(PairHMM::createEngine("drh")));
    const Interval callable{"chr1", 300, 600};
    auto table = [&](int chunk, thread_coop* pool, std::vector<int>* statusOut = nullptr) {
        rig.engine->phmm_chunk_size = chunk;
        rig.threadCtx.coop = pool;
        std::vector<int> status;
        std::vector<double> rows;
        rig.engine->pairhmm(callable, callable, s.alleles, clips, 0, status, rows);
        if (statusOut) *statusOut = status;
        return rows;
    };
    std::vector<int> status;
    const std::vector<double> inline0 = table(0, nullptr, &status);
    for (int workers : {0, 7}) {
        olvex::test::WorkerPool pool(workers);
        for (int chunk : {0, 400, 12800}) {
            const std::vector<double> rows = table(chunk, &pool.coop);
            ASSERT_EQ(rows.size(), inline0.size());
            EXPECT_EQ(memcmp(rows.data(), inline0.data(), rows.size() * sizeof(double)), 0)
                << chunk << " at " << workers + 1 << " threads";
        }
    }
    rig.threadCtx.coop = nullptr;
    PairHMM::setThreadEngines(nullptr, nullptr);
    unsetenv("phmm");
    size_t rejected = 0, decided = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        const double* row = inline0.data() + i * 3;
        if (i % 37 == 5) {
            ++rejected;
            EXPECT_TRUE(std::isnan(row[0])) << i;
            EXPECT_EQ(row[1], 0.0) << i;
            EXPECT_EQ(row[2], 0.0) << i;
            EXPECT_EQ(status[i], 0) << i;
            continue;
        }
        EXPECT_EQ(status[i], CLIP_PASS_BASE_FILTER) << i;
        for (int h = 0; h < 3; ++h) EXPECT_TRUE(std::isfinite(row[h]) && row[h] < 0) << i;
        const int h = sourceHaplotype(clips[i].read), offset = sourceOffset(clips[i].read);
        // The events covered with 10 bases to spare (haplotype offsets: the
        // SNV at 150, the insertion at 220).
        const bool snv = offset <= 140 && offset + LikelihoodScene::kLength >= 160;
        const bool ins = offset <= 210 && offset + LikelihoodScene::kLength >= 234;
        if (!(h == 1 ? snv : h == 2 ? ins : snv && ins)) continue;
        ++decided;
        for (int other = 0; other < 3; ++other) {
            if (other == h) continue;
            EXPECT_GT(row[h], row[other] + 1) << clips[i].read->name;
        }
    }
    EXPECT_EQ(rejected, 8u);
    EXPECT_GT(decided, 60u);
}

// The reads realigned with the cigar checks of debug bit 0x10 on: every
// cigar spans the clip's bases; a reference read best explained by the
// reference keeps its position with an all-match cigar; an insertion read
// over the insertion carries it where the haplotype has it.
TEST(NovoRealign, SimulatedReadsOntoTheirHaplotypes) {
    LikelihoodScene s;
    olvex::test::TumorNormalRig<SomassemNovo> rig("NovoEngineTest", s.contig, s.sam, {});
    std::vector<ReadClip> clips = s.clips(*rig.cache);
    const std::vector<ReadClip> before = clips;
    const Interval callable{"chr1", 300, 600};
    std::vector<int> status;
    std::vector<double> rows;
    rig.engine->pairhmm(callable, callable, s.alleles, clips, 0, status, rows);
    std::vector<const Haplotype*> out;
    std::vector<std::unique_ptr<RealignedRead>> owned;
    rig.engine->realign(*s.haps[0], s.list, s.alleles, rows, 0x10, out, clips, owned);
    EXPECT_EQ(out, s.list);
    // How far left the insertion at haplotype offset 220 can slide.
    int shift = 0;
    while (s.haps[2]->bases[219 - shift] == s.haps[2]->bases[223 - shift]) ++shift;
    size_t kept = 0, inserted = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read* source = before[i].read;
        if (i % 37 == 5) {
            EXPECT_EQ(clips[i].read, source) << i;
            continue;
        }
        ASSERT_NE(owned[i], nullptr) << i;
        const RealignedRead& r = *owned[i];
        int query = 0;
        for (int k = 0; k < r.nCigar; ++k) {
            const uint32_t op = r.cigarAt(k) & 0xf;
            if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) query += int(r.cigarAt(k) >> 4);
        }
        EXPECT_EQ(query, before[i].eoff - before[i].soff) << source->name;
        const int h = sourceHaplotype(source);
        if (h == 0 && r.hapIndex == 0) {
            ++kept;
            EXPECT_EQ(r.pos, source->pos) << source->name;
            EXPECT_EQ(r.cigarString(), "100M") << source->name;
        }
        const int offset = sourceOffset(source);
        if (h == 2 && offset < 200 && offset + LikelihoodScene::kLength > 240) {
            ++inserted;
            EXPECT_EQ(r.hapIndex, 2) << source->name;
            EXPECT_EQ(r.pos, LikelihoodScene::kStart + offset) << source->name;
            EXPECT_EQ(r.cigarString(),
                      std::to_string(220 - shift - offset) + "M4I" + std::to_string(96 - (220 - shift - offset)) + "M")
                << source->name;
        }
    }
    EXPECT_GT(kept, 50u);
    EXPECT_GT(inserted, 5u);
}

// The novo engine's area information, valid only when a read counts, and
// its lines in the area-information part.
TEST(NovoAreaInfo, RecordsAndLines) {
    const double nan = std::nan("");
    struct AreaRead {
        char sample;
        bool well;
        std::vector<double> row;
    };
    struct Case {
        const char* what;
        std::vector<int> order;
        std::vector<AreaRead> reads;
        bool tumor = true, others = true;
        const char* line = nullptr;  // the line's columns after end; null: no record
    };
    std::vector<Case> cases = {
        {"6 and 4 of 2 haplotypes", {0, 1}, {}, true, true, "10\t10\t0\t1.000000\t0.000000\t0.673012\t2\t3"},
        {"4, 3 and 1 with 2 poor reads", {0, 1, 2}, {}, true, true, "10\t7\t2\t0.700000\t0.200000\t1.418484\t3\t3"},
        {"every read rejected", {0, 1}, {{'T', true, {nan, 0}}, {'N', true, {nan, 0}}}},
        {"the tumor's reads alone",
         {0, 1},
         {{'T', true, {-1, -2}}, {'N', true, {-2, -1}}, {'N', false, {-2, -1}}},
         true,
         false,
         "1\t1\t0\t1.000000\t0.000000\t0.000000\t2\t3"},
        {"a tie within 1e-6 to the higher score",
         {1, 0, 2},
         {{'T', true, {-1 + 5e-7, -1, -4}}, {'T', true, {-1 + 5e-7, -1, -4}}, {'T', true, {-1, -4, -4}}},
         true,
         true,
         "3\t3\t0\t1.000000\t0.000000\t0.636514\t3\t3"},
    };
    for (int k = 0; k < 10; ++k)
        cases[0].reads.push_back(
            {k % 2 ? 'N' : 'T', true, k < 6 ? std::vector<double>{-1, -3} : std::vector<double>{-3, -1}});
    for (int k = 0; k < 10; ++k) {
        const int h = k < 4 ? 0 : k < 7 ? 1 : 2;
        std::vector<double> row = {-5, -5, -5};
        row[size_t(h)] = -1;
        cases[1].reads.push_back({'T', k < 8, row});
    }
    olvex::test::TumorNormalRig<SomassemNovo> rig(
        "NovoEngineTest", contigBases(), reads(siteOf(0), Ref, 2, "t", "a") + reads(siteOf(0), Ref, 2, "n", "b"),
        {"--area_info", "{dir}/area.txt"});
    ReadList fetched;
    rig.cache->getReads(0, uint32_t(contigBases().size()), 0, fetched);
    const Read *tumorRead = nullptr, *normalRead = nullptr;
    for (const Read* r : fetched) (r->name[0] == 'a' ? tumorRead : normalRead) = r;
    ASSERT_TRUE(tumorRead && normalRead);
    std::string want;
    int region = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Allele> haps(c.order.size());
        std::vector<ReadClip> clips;
        std::vector<int> status;
        std::vector<double> matrix;
        for (const AreaRead& r : c.reads) {
            clips.push_back(olvex::test::wholeReadClip(r.sample == 'T' ? tumorRead : normalRead));
            status.push_back(CLIP_PASS_BASE_FILTER | (r.well ? CLIP_WELL_MODELED : 0));
            matrix.insert(matrix.end(), r.row.begin(), r.row.end());
        }
        SomassemNovoBase::AreaInfo info;
        info.phase_span = 3;
        EXPECT_EQ(rig.engine->calc_area_info(haps, c.order, matrix, clips, status, info, c.tumor, c.others, false),
                  c.line != nullptr);
        EXPECT_EQ(info.valid, c.line != nullptr);
        ++region;
        const Interval callable{"chr1", uint32_t(region * 100), uint32_t(region * 100 + 50)};
        rig.engine->writeAreaInfo(callable, info);
        if (c.line)
            want += "chr1\t" + std::to_string(region * 100 + 1) + "\t" + std::to_string(region * 100 + 50) + "\t" +
                    c.line + "\n";
    }
    fflush(rig.engine->areaInfo);
    EXPECT_EQ(olvex::test::readFile(rig.engine->areaInfoPart.path()), want);
}

}  // namespace SomassemNovoEngine_test
