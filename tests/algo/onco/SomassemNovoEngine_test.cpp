// The novo engine's worker: the per-locus pass's debug lines and depths on
// a fixture of cases against the recomputation from the BAM's text
// (somassem_loci_oracle.py, with the one-sided Fisher test of the normal
// check), the given sites, the range start asks for, and which clips the
// likelihood step scores.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "LocusPassFixture.h"
#include "TumorNormalRig.h"
#include "algo/AlgoBuilder.h"
#include "algo/onco/SomassemNovo.h"
#include "algo/onco/TumorNormalClips.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace SomassemNovoEngine_test {

using olvex::test::runOk;
using olvex::test::splitLines;
using olvex::test::tumorNormalSam;
using olvex::test::writeFile;

namespace {

constexpr int kCaseSpacing = 300;
constexpr int kSiteOffset = 150;
constexpr int kReadLength = 50;
constexpr int kCases = 8;
constexpr int kNCase = 6;

const std::string& contigBases() {
    static const std::string bases = [] {
        std::string b = olvex::test::randomBases(kCases * kCaseSpacing, 4711);
        b[size_t(kNCase * kCaseSpacing + kSiteOffset)] = 'N';
        return b;
    }();
    return bases;
}

int siteOf(int k) { return k * kCaseSpacing + kSiteOffset; }
char altAt(int pos0) { return contigBases()[size_t(pos0)] == 'A' ? 'C' : 'A'; }

enum Kind {
    Ref = olvex::test::LocusRef,
    Mismatch = olvex::test::LocusMismatch,
    Deletion2 = olvex::test::LocusDeletion2
};
std::string reads(int site, Kind kind, int count, const std::string& rg, const std::string& tag, int mapq = 60,
                  char qual = '?') {
    return olvex::test::locusReads(contigBases(), site, olvex::test::LocusReadKind(kind), count, rg, tag, mapq, qual,
                                   kReadLength);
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

// The novo algo from the rig's words: "--WORD VALUE" pairs setting the
// parameters below, the samples, then the output.
struct NovoBuilder : AlgoBuilder {
    NovoBuilder() { algoRegistry()["NovoEngineTest"] = this; }
    Algo* create(AlgoContext* ctx, int argc, char** argv) override {
        SomassemNovo::Param p;
        SomassemNovoBase::Inputs in;
        for (int i = 1; i + 2 < argc; i += 2) {
            const std::string key = argv[i] + 2, value = argv[i + 1];
            if (key == "tumor_sample") in.tumorSample = value;
            if (key == "normal_sample") in.normalSample = value;
            if (key == "given") in.givenAlleles = value;
            if (key == "min_base_qual") p.min_base_qual = std::stoi(value);
            if (key == "locus_min_map_qual") p.locus_min_map_qual = std::stoi(value);
            if (key == "ignore_normal_lod_loc") p.ignore_normal_lod_loc = value == "1";
            if (key == "max_fisher_pv_active") p.max_fisher_pv_active = std::stod(value);
            if (key == "syn_mode") p.syn_mode = std::stoi(value);
        }
        in.outputVcf = argv[argc - 1];
        in.commandLine = "olvex";
        return new SomassemNovo(ctx, "Somscan", p, in);
    }
    bool isVisible() const override { return false; }
};
NovoBuilder novoBuilder;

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
// become active, with width 0; every depth is 0.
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
    const uint32_t to = uint32_t(from + 100);
    rig.engine->processLoci(uint32_t(from), to);
    std::vector<double> expected(to - uint32_t(from), 0.0);
    for (const Site& s : sites)
        if (s.active) expected[size_t(s.pos0 - from)] = 1.0;
    EXPECT_EQ(rig.engine->activity, expected);
    EXPECT_EQ(rig.engine->widths, std::vector<int>(to - uint32_t(from), 0));
    EXPECT_EQ(rig.engine->depths, std::vector<int>(to - uint32_t(from), 0));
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
