// Somassem's engine: the locus pass's debug lines and depths on a fixture of
// cases against a recomputation from the BAM's text alone
// (somassem_loci_oracle.py), the best-two scan's tolerance, and the area
// information of a region against a recomputation from its matrix
// (somassem_area_oracle.py).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "algo/onco/LocusPassFixture.h"
#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/somassem/Somassem.h"
#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace SomassemLoci_test {

using olvex::test::runOk;
using olvex::test::splitLines;
using olvex::test::TempDir;
using olvex::test::tumorNormalSam;
using olvex::test::writeFile;

namespace {

constexpr int kReadLength = 50;
constexpr int kCases = 9;
// The case whose site is an N in the reference.
constexpr int kNCase = 5;

const std::string& contigBases() {
    static const std::string bases = olvex::test::locusCaseContig(kCases, 909, kNCase);
    return bases;
}

int siteOf(int k) { return olvex::test::locusCaseSite(k); }
char altAt(int pos0) { return olvex::test::locusAltBase(contigBases(), pos0); }

using enum olvex::test::LocusReadKind;
std::string reads(int site, olvex::test::LocusReadKind kind, int count, const std::string& rg, const std::string& tag,
                  char qual = '?') {
    return olvex::test::locusReads(contigBases(), site, kind, count, rg, tag, 60, qual, kReadLength);
}

// The fixture: one case per stretch of 300 bases.
std::string fixtureReads() {
    std::string r;
    // 0: tumor evidence, a clean normal: active after the normal check.
    r += reads(siteOf(0), Ref, 17, "t", "c0r") + reads(siteOf(0), Mismatch, 3, "t", "c0m") +
         reads(siteOf(0), Ref, 10, "n", "c0n");
    // 1: the normal shows exactly max_normalAlt_active (4) alternate bases.
    r += reads(siteOf(1), Ref, 17, "t", "c1r") + reads(siteOf(1), Mismatch, 3, "t", "c1m") +
         reads(siteOf(1), Ref, 60, "n", "c1n") + reads(siteOf(1), Mismatch, 4, "n", "c1a");
    // 2: two normal reference reads (normal LOD about 0.6, below 1).
    r += reads(siteOf(2), Ref, 17, "t", "c2r") + reads(siteOf(2), Mismatch, 3, "t", "c2m") +
         reads(siteOf(2), Ref, 2, "n", "c2n");
    // 3: no normal read: active without normal.
    r += reads(siteOf(3), Ref, 17, "t", "c3r") + reads(siteOf(3), Mismatch, 3, "t", "c3m");
    // 4: deletions of quality-40 reads.
    r += reads(siteOf(4), Ref, 15, "t", "c4r", 'I') + reads(siteOf(4), Deletion2, 5, "t", "c4d", 'I');
    // 5: an N in the reference under tumor mismatches.
    r += reads(siteOf(5), Ref, 10, "t", "c5r") + reads(siteOf(5), Mismatch, 10, "t", "c5m");
    // 6: normal mismatches of low quality: depth, not evidence.
    r += reads(siteOf(6), Ref, 17, "t", "c6r") + reads(siteOf(6), Mismatch, 3, "t", "c6m") +
         reads(siteOf(6), Ref, 30, "n", "c6n") + reads(siteOf(6), Mismatch, 6, "n", "c6q", '+');
    // 7: the insert-80 pair (reads of 100 bases): the forward read at P,
    // its reverse mate at P - 20, each with adapter mismatches (P + 85, P -
    // 10) that must not count; reference reads around.
    {
        const int p = siteOf(7) - 40;
        for (int i = 0; i < 6; ++i) {
            std::string fwd = contigBases().substr(size_t(p), 100), rev = contigBases().substr(size_t(p - 20), 100);
            fwd[85] = altAt(p + 85);
            rev[10] = altAt(p - 10);
            const std::string name = "c7p" + std::to_string(i), q(100, '?');
            r += tumorNormalSam(name, 0x1 | 0x2 | 0x20 | 0x40, p + 1, 60, "100M", p - 19, 80, fwd, q);
            r += tumorNormalSam(name, 0x1 | 0x2 | 0x10 | 0x80, p - 19, 60, "100M", p + 1, -80, rev, q);
        }
        r += reads(p + 85, Ref, 4, "t", "c7a") + reads(p - 10, Ref, 4, "t", "c7b");
    }
    // 8: every tumor base the reference's.
    r += reads(siteOf(8), Ref, 20, "t", "c8r");
    return r;
}

struct Rig : olvex::test::TumorNormalRig<Somassem> {
    explicit Rig(std::vector<std::string> words)
        : TumorNormalRig("Somassem", contigBases(), fixtureReads(), std::move(words), true) {}
};

}  // namespace

// Every locus line, every per-base line and every depth of the window
// against the oracle, per option set, with the lines each case exists for.
TEST(SomassemLocusPass, LinesAndDepthsAgainstTheOracle) {
    const std::array<double, 7>& T = quality30Terms();
    char exact[64];
    // Case 2's normal LOD exactly, summed as the engine sums it.
    snprintf(exact, sizeof exact, "%.17g", (T[0] + T[0]) - (T[1] + T[1]));
    char below[64];
    snprintf(below, sizeof below, "%.17g", (T[0] + T[0]) - (T[1] + T[1]) - 1e-9);
    struct Check {
        int site;
        const char* lead;  // "Locus" for the verdict line, "At locus" for the first line
        const char* has;   // text the line holds; empty: no such line
    };
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::vector<Check> checks;
    };
    const std::vector<Case> cases = {
        {"defaults",
         {},
         {{siteOf(0), "Locus", "is active after check normal."},
          {siteOf(1), "At locus", "tumorAltCnt=3"},
          {siteOf(1), "Locus", ""},  // 4 normal alternates: not active
          {siteOf(2), "Locus", ""},  // normal LOD 0.6 <= 1
          {siteOf(3), "Locus", "is active without normal."},
          {siteOf(4), "Locus", "is active without normal."},
          {siteOf(5), "At locus", ""},
          {siteOf(6), "Locus", "is active after check normal."},
          {siteOf(7) - 40 + 85, "At locus", ""},
          {siteOf(7) - 40 - 10, "At locus", ""},
          {siteOf(8), "At locus", ""}}},
        {"deletions no evidence at min_base_qual 30",
         {"--min_base_qual", "30"},
         {{siteOf(4), "At locus", ""}, {siteOf(0), "At locus", ""}}},
        {"the normal stage skipped",
         {"--ignore_normal_lod_loc", "1"},
         {{siteOf(1), "Locus", "is active without normal."}, {siteOf(0), "Locus", "is active without normal."}}},
        {"normal LOD equal to the threshold fails",
         {"--min_noramlLOD_active", exact, "--max_normalAlt_active", "5"},
         {{siteOf(2), "Locus", ""}, {siteOf(1), "Locus", "is active after check normal."}}},
        {"normal LOD just above the threshold passes",
         {"--min_noramlLOD_active", below},
         {{siteOf(2), "Locus", "is active after check normal."}}},
        {"tumor LOD equal to the threshold fails",
         {"--min_tumor_allele_frac", "0", "--min_init_tumor_lod", "0"},
         {{siteOf(8), "At locus",
           "tumorRefCnt=20 tumorAltCnt=0 tumorf=0.000000 tumorLOD=-0.008690 - "
           "-0.008690=0.000000"},
          {siteOf(8), "Locus", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("dbgloc", "chr1:1-2700#192", 1);
        Rig rig(c.words);
        unsetenv("dbgloc");
        testing::internal::CaptureStderr();
        rig.engine->findActiveLoci(0, uint32_t(contigBases().size()));
        const std::string ours =
            olvex::test::locusPassLines(testing::internal::GetCapturedStderr(), rig.engine->depths);
        Somassem::debugLocations().load("");

        std::vector<std::string> oracle = {olvex::test::python3(),
                                           std::string(OLVEX_TEST_SRC) + "/algo/onco/somassem_loci_oracle.py",
                                           rig.dir.file("ref.fa"),
                                           rig.dir.file("in.bam"),
                                           "chr1",
                                           "0",
                                           std::to_string(contigBases().size())};
        for (size_t i = 0; i + 1 < c.words.size(); i += 2) {
            if (c.words[i] == "--ignore_normal_lod_loc") {
                oracle.push_back(c.words[i]);
                continue;
            }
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
        // Only the flag-free positions inside the work interval are active.
        for (size_t i = 0; i < rig.engine->locusPass.flags.size(); ++i)
            ASSERT_EQ(rig.engine->activity[i], rig.engine->locusPass.flags[i] == 0 ? 1.0 : 0.0) << i;
    }
}

// Somassem's debug listings of a piece: "org reads" with the reads and
// their clips (the reads' own qualities), no listing before trimming, the
// clips before scoring without a header, the assembly's log lines under
// the "Rozo2Vade" tag.
TEST(SomassemRegion, DebugListings) {
    setenv("dbgloc", "chr1:1-300#38", 1);
    olvex::test::TumorNormalRig<Somassem> rig(
        "Somassem", contigBases(), reads(siteOf(0), Ref, 17, "t", "r") + reads(siteOf(0), Mismatch, 3, "t", "m"));
    unsetenv("dbgloc");
    rig.engine->findActiveLoci(0, 600);
    testing::internal::CaptureStderr();
    rig.engine->processRegion(Interval{"chr1", 100, 200});
    const std::string err = testing::internal::GetCapturedStderr();
    Somassem::debugLocations().load("");
    const std::string start = std::to_string(siteOf(0) - kReadLength / 2 + 1);
    const std::string bases = contigBases().substr(size_t(siteOf(0) - kReadLength / 2), kReadLength);
    EXPECT_EQ(err.find("@chr1:101-200 chr1:1-300\norg reads\nR0\tT\t"), 0u) << err;
    // A clip line: index, sample, name, start, mapping quality, flag, bases, qualities.
    EXPECT_NE(err.find("\tT\tr0\t" + start + "\t60\t0\t" + bases + "\t" + std::string(kReadLength, '?') + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("c org reads"), std::string::npos);
    EXPECT_EQ(err.find("c reads before"), std::string::npos);
    // The assembly's log lines carry the caller's tag.
    EXPECT_NE(err.find("Rozo2Vade"), std::string::npos);
    EXPECT_EQ(err.find("Somassem2"), std::string::npos);
}

namespace {

// The lines of `text` after the line `first`, up to the first line that
// starts with `last`.
std::vector<std::string> linesBetween(const std::string& text, const std::string& first, const std::string& last) {
    std::vector<std::string> lines;
    bool inside = false;
    for (const std::string& line : splitLines(text)) {
        if (inside && line.rfind(last, 0) == 0) return lines;
        if (inside) lines.push_back(line);
        if (line == first) inside = true;
    }
    ADD_FAILURE() << "no lines between \"" << first << "\" and \"" << last << "\" in\n" << text;
    return {};
}

}  // namespace

// Somassem's extra assembly trace under debug bit 4: which haplotypes hold
// each list entry (the reference entry included), the count of entries none
// holds, and the haplotype ranking with one row per haplotype. Somassem2,
// on the same reads, prints none of it.
TEST(SomassemRegion, AssemblyTraceOfClipsAndHaplotypes) {
    const std::string sam = reads(siteOf(0), Ref, 12, "t", "r") + reads(siteOf(0), Mismatch, 8, "t", "m");
    for (const char* name : {"Somassem", "Somassem2"}) {
        SCOPED_TRACE(name);
        setenv("dbgloc", "chr1:1-600#4", 1);
        std::string err;
        if (std::string(name) == "Somassem") {
            olvex::test::TumorNormalRig<Somassem> rig(name, contigBases(), sam);
            rig.engine->findActiveLoci(0, 600);
            testing::internal::CaptureStderr();
            rig.engine->processRegion(Interval{"chr1", 100, 200});
            err = testing::internal::GetCapturedStderr();
        } else {
            olvex::test::TumorNormalRig<Somassem2> rig(name, contigBases(), sam);
            rig.engine->findActiveLoci(0, 600);
            testing::internal::CaptureStderr();
            rig.engine->processRegion(Interval{"chr1", 100, 200});
            err = testing::internal::GetCapturedStderr();
        }
        unsetenv("dbgloc");
        Somassem::debugLocations().load("");
        Somassem2::debugLocations().load("");
        if (std::string(name) == "Somassem2") {
            EXPECT_EQ(err.find("read clips matching haps:"), std::string::npos) << err;
            EXPECT_EQ(err.find("after local assembler"), std::string::npos) << err;
            continue;
        }
        const size_t got = err.find("after local assembler, got ");
        ASSERT_NE(got, std::string::npos) << err;
        const int haplotypes = std::atoi(err.c_str() + got + strlen("after local assembler, got "));
        EXPECT_GE(haplotypes, 2) << err;
        const std::vector<std::string> entries = linesBetween(err, "read clips matching haps:", "Total ");
        ASSERT_GE(entries.size(), 21u) << err;  // the reference and the 20 reads
        EXPECT_EQ(entries[0].find("ref:"), 0u) << entries[0];
        int unmatched = 0;
        for (const std::string& e : entries) {
            const size_t mark = e.find(":r") != std::string::npos ? e.find(":r") : e.find(":-");
            ASSERT_NE(mark, std::string::npos) << e;
            if (mark + 2 == e.size()) ++unmatched;
        }
        EXPECT_NE(err.find("Total " + std::to_string(unmatched) + " unmatched reads\n"), std::string::npos) << err;
        // The reference entry is its own haplotype's text, so some haplotype
        // holds it at offset 0.
        EXPECT_NE(entries[0].find(",0)"), std::string::npos) << entries[0];
        // One ranking row (four counts, then the haplotype's events) per haplotype.
        const std::vector<std::string> lines = splitLines(err);
        const auto header = std::find(lines.begin(), lines.end(), "p_cover\tp_distinct\to_distinct\to_cover");
        ASSERT_NE(header, lines.end()) << err;
        size_t rows = 0;
        const std::regex row("[0-9]+\t[0-9]+\t[0-9]+\t[0-9]+\tbases=.*");
        for (auto it = header + 1; it != lines.end() && std::regex_match(*it, row); ++it) ++rows;
        EXPECT_EQ(rows, size_t(haplotypes)) << err;
    }
}

// A window without reads adds zero activity and zero depth.
TEST(SomassemLocusPass, EmptyWindow) {
    olvex::test::TumorNormalRig<Somassem> rig("Somassem", contigBases(), reads(siteOf(0), Mismatch, 20, "t", "m"));
    const uint32_t from = uint32_t(siteOf(3)), to = uint32_t(siteOf(4));
    rig.engine->findActiveLoci(from, to);
    EXPECT_EQ(rig.engine->activity, std::vector<double>(to - from, 0.0));
    EXPECT_EQ(rig.engine->depths, std::vector<int>(to - from, 0));
    EXPECT_EQ(rig.engine->depthWindow.start + rig.engine->depthWindow.values.size(), to);
}

// Later entries beat earlier ones only by more than 1e-6.
TEST(SomassemBestTwo, TiesWithinTheTolerance) {
    struct Case {
        std::vector<double> values;
        int best, second;
    } cases[] = {
        {{}, -1, -1},
        {{-1}, 0, -1},
        {{-1, -1 + 1e-6}, 0, 1},
        {{-1, -1 + 2e-6}, 1, 0},
        {{-3, -1, -1 + 5e-7, -2}, 1, 2},
        {{-1, -2, -2 + 5e-7}, 0, 1},
    };
    for (const Case& c : cases) {
        int best = 7, second = 7;
        Somassem::Engine::bestTwoIndices(c.values.data(), int(c.values.size()), best, second);
        EXPECT_EQ(best, c.best) << c.values.size();
        EXPECT_EQ(second, c.second) << c.values.size();
    }
}

namespace {

// One read of a region for calc_area_info: its sample, whether it is well
// modelled, and its likelihood row (a NaN first: not scored).
struct AreaRead {
    char sample;  // 'T' or 'N'
    bool well;
    std::vector<double> row;
};

}  // namespace

// Counts, ratios and entropy of a region against the oracle's
// recomputation; nothing counted returns false.
TEST(SomassemAreaInfo, AgainstTheOracle) {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::vector<int> order;
        std::vector<AreaRead> reads;
        bool tumor = true, normal = true;
    };
    std::vector<Case> cases = {
        {"two haplotypes, one poor read",
         {0, 1},
         {{'T', true, {-1, -5}}, {'T', true, {-6, -2}}, {'N', true, {-1, -9}}, {'T', false, {-30, -40}}}},
        {"four haplotypes: the two largest counts",
         {2, 0, 1, 3},
         {{'T', true, {-1, -5, -7, -8}},
          {'T', true, {-1, -5, -7, -8}},
          {'T', true, {-9, -5, -1, -8}},
          {'N', true, {-9, -1, -7, -8}},
          {'N', true, {-9, -5, -7, -1}},
          {'T', true, {-9, -5, -1, -8}},
          {'T', true, {-9, -5, -1, -8}}}},
        {"a tie within 1e-6 goes to the haplotype listed first",
         {1, 0, 2},
         {{'T', true, {-1, -1 + 5e-7, -4}}, {'T', true, {-1, -1 + 5e-7, -4}}, {'T', true, {-5, -5, -1}}}},
        {"every read poor: entropy ln(n)",
         {0, 1},
         {{'T', false, {-30, -40}}, {'T', false, {-30, -40}}, {'N', false, {-50, -40}}}},
        {"unscored reads do not count", {0, 1}, {{'T', true, {nan, nan}}, {'N', true, {-1, -2}}}},
        {"the tumor alone", {0, 1}, {{'T', true, {-1, -2}}, {'N', true, {-2, -1}}}, true, false},
        {"nothing counted", {0, 1}, {{'T', true, {nan, nan}}}},
        {"6 and 4 of 2 haplotypes: 0.673012", {0, 1}, {}},
        {"4, 3 and 1 with 2 poor reads: 1.418484", {0, 1, 2}, {}},
    };
    for (int k = 0; k < 10; ++k) {
        cases[7].reads.push_back({k % 2 ? 'N' : 'T', true, {k < 6 ? -1.0 : -3.0, k < 6 ? -3.0 : -1.0}});
        AreaRead r{'T', k < 8, {-5, -5, -5}};
        r.row[k < 4 ? 0 : k < 7 ? 1 : 2] = -1;
        cases[8].reads.push_back(r);
    }
    ReadGroup tumorGroup, normalGroup;
    tumorGroup.sampleIndex = 0;
    normalGroup.sampleIndex = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t H = c.order.size();
        std::vector<Allele> haps(H);
        std::vector<std::unique_ptr<Read>> owned;
        std::vector<ReadClip> clips;
        std::vector<int> status;
        std::vector<double> matrix;
        std::string input = std::to_string(c.tumor) + " " + std::to_string(c.normal);
        for (int h : c.order) input += " " + std::to_string(h);
        input += "\n";
        for (const AreaRead& r : c.reads) {
            owned.push_back(std::make_unique<Read>());
            owned.back()->readGroup = r.sample == 'T' ? &tumorGroup : &normalGroup;
            ReadClip clip;
            clip.read = owned.back().get();
            clips.push_back(clip);
            status.push_back(CLIP_PASS_BASE_FILTER | (r.well ? CLIP_WELL_MODELED : 0));
            matrix.insert(matrix.end(), r.row.begin(), r.row.end());
            input += std::string(1, r.sample) + " " + (r.well ? "1" : "0");
            for (double v : r.row) {
                char cell[40];
                snprintf(cell, sizeof cell, " %.17g", v);
                input += cell;
            }
            input += "\n";
        }
        TempDir dir;
        writeFile(dir.file("region.txt"), input);
        const std::string want =
            runOk({olvex::test::python3(), std::string(OLVEX_TEST_SRC) + "/algo/onco/somassem_area_oracle.py",
                   dir.file("region.txt")});
        Somassem::AreaInfo info;
        const bool counted = Somassem::Engine::calc_area_info(haps, c.order, matrix, clips, status,
                                                              TumorNormalSamples{0, 1}, info, c.tumor, c.normal, false);
        char got[256] = "none\n";
        if (counted)
            snprintf(got, sizeof got, "%d\t%d\t%d\t%f\t%f\t%f\t%d\n", info.tot_read_cnt, info.diploid_read_cnt,
                     info.poor_read_cnt, double(info.diploid_read_cnt) / info.tot_read_cnt,
                     double(info.poor_read_cnt) / info.tot_read_cnt, info.entropy, info.hap_cnt);
        EXPECT_EQ(got, want);
    }
}

}  // namespace SomassemLoci_test
