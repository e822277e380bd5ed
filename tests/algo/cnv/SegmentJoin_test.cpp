// Joining the copy-ratio and the het-site segmentations: the sweep and its
// special cases, spurious middles and small segments on hand-drawn layouts
// of targets and sites, the neighbour weights, and the statistics behind
// them against scipy and numpy (join_oracle.py).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/MatrixOracle.h"
#include "algo/cnv/SegmentJoin.h"
#include "algo/cnv/Segments.h"

namespace SegmentJoin_test {

using namespace olvex::test;

namespace {

struct Range {
    int first, end;
};

struct Site {
    const char* contig;
    uint32_t position;
    int ref, alt;
};

struct TargetSpec {
    const char* contig;
    uint32_t start, stop;
    double ratio;
};

// Targets with their copy ratios cut into CNV segments, and sites with
// their SNP segments, as AllelicFraction holds them after its segmentation
// (each site's signal set to its alternate fraction, folded to the minor
// one).
struct Layout {
    std::vector<std::unique_ptr<Target>> targetStore;
    std::vector<double> ratios;
    std::unique_ptr<Segments> cnv;
    AllelicFraction af;

    Layout(const std::vector<TargetSpec>& targets, const std::vector<Range>& cnvRanges,
           const std::vector<Site>& sites = {}, const std::vector<Range>& snpRanges = {}) {
        std::vector<const Target*> pointers;
        for (const TargetSpec& t : targets) {
            targetStore.push_back(std::make_unique<Target>(Target{t.contig, t.start, t.stop, ""}));
            pointers.push_back(targetStore.back().get());
            ratios.push_back(t.ratio);
        }
        cnv = std::make_unique<Segments>(pointers, ratios.data());
        for (const Range& r : cnvRanges)
            cnv->segments.push_back(std::make_unique<Segment>(targets[r.first].contig, r.first, r.end, cnv.get()));
        std::vector<const Target*> markers;
        for (const Site& s : sites) {
            af.hets.push_back({s.contig, s.position, s.ref, s.alt});
            af.siteTargets.push_back(std::make_unique<SiteTarget>(Target{s.contig, s.position, s.position + 1, ""}));
            markers.push_back(af.siteTargets.back().get());
            const double f = s.ref + s.alt > 0 ? double(s.alt) / (s.ref + s.alt) : 0.5;
            af.signalCache.push_back(std::max(std::min(f, 1 - f), 1e-6));
        }
        af.snpSegments = std::make_unique<Segments>(markers, nullptr);
        for (const Range& r : snpRanges)
            af.snpSegments->segments.push_back(
                std::make_unique<Segment>(sites[r.first].contig, r.first, r.end, af.snpSegments.get()));
    }

    // One joint segment per CNV segment, over the sites inside it.
    std::vector<JointSegment> cnvJoint() const {
        std::vector<JointSegment> out;
        for (const auto& s : cnv->segments) {
            const Segment* snp = nullptr;
            for (const auto& t : af.snpSegments->segments)
                if (t->contig == s->contig) snp = t.get();
            out.emplace_back(s->contig, cnv->targets[s->start]->start, cnv->targets[s->end - 1]->stop, s.get(), snp);
        }
        return out;
    }
};

std::string range(int count, int begin, int end) {
    return count == 0 ? std::string("-") : std::to_string(begin) + "-" + std::to_string(end);
}

// "contig:start-end tTARGETS sSITES | ...".
std::string text(const std::vector<JointSegment>& list) {
    std::string out;
    for (const JointSegment& s : list) {
        if (!out.empty()) out += " | ";
        out += s.contig + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + " t" +
               range(s.cnvCount, s.cnvBegin, s.cnvEnd) + " s" + range(s.snpCount, s.snpBegin, s.snpEnd);
    }
    return out;
}

// Four 100-base targets on chr1 from 0.
std::vector<TargetSpec> fourTargets(double r0, double r1, double r2, double r3) {
    return {{"chr1", 0, 100, r0}, {"chr1", 100, 200, r1}, {"chr1", 200, 300, r2}, {"chr1", 300, 400, r3}};
}

}  // namespace

TEST(SegmentJoin, SweepCases) {
    std::lock_guard<std::mutex> hold(copyNumberLock());
    const struct {
        const char* label;
        std::vector<TargetSpec> targets;
        std::vector<Range> cnv;
        std::vector<Site> sites;
        std::vector<Range> snp;
        const char* want;
    } cases[] = {
        {"touching CNV segments share one event",
         {{"chr1", 0, 100, 1}, {"chr1", 100, 200, 2}},
         {{0, 1}, {1, 2}},
         {},
         {},
         "chr1:0-100 t0-1 s- | chr1:100-200 t1-2 s-"},
        // The SNP segments end at 151 and start at 250 inside the one CNV
        // segment: the stretch before the first is joined with it, the one
        // after the second is joined onto it, and the siteless middle goes
        // to the side whose copy ratios it shares.
        {"SNP boundaries cut a CNV segment",
         fourTargets(1, 1, 1, 3),
         {{0, 4}},
         {{"chr1", 50, 5, 5}, {"chr1", 150, 5, 5}, {"chr1", 250, 9, 1}, {"chr1", 350, 9, 1}},
         {{0, 2}, {2, 4}},
         "chr1:0-250 t0-3 s0-2 | chr1:250-400 t2-4 s2-4"},
        {"CNV-only stretches at both ends of a CNV segment",
         fourTargets(1, 1, 1, 1),
         {{0, 3}},
         {{"chr1", 150, 5, 5}, {"chr1", 160, 5, 5}},
         {{0, 2}},
         "chr1:0-300 t0-3 s0-2"},
        // [51, 100) is a spurious piece and joins the left; [100, 200) is a
        // whole CNV segment without sites and stays.
        {"an unchanged CNV middle stays",
         {{"chr1", 0, 100, 1}, {"chr1", 100, 200, 2}, {"chr1", 200, 300, 1}},
         {{0, 1}, {1, 2}, {2, 3}},
         {{"chr1", 50, 5, 5}, {"chr1", 250, 5, 5}},
         {{0, 1}, {1, 2}},
         "chr1:0-100 t0-1 s0-1 | chr1:100-200 t1-2 s- | chr1:200-300 t2-3 s1-2"},
        {"contigs in byte order, each swept alone",
         {{"chr2", 0, 100, 1}, {"chr10", 0, 100, 1}},
         {{0, 1}, {1, 2}},
         {{"chr2", 10, 5, 5}},
         {{0, 1}},
         "chr10:0-100 t1-2 s- | chr2:0-100 t0-1 s0-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Layout layout(c.targets, c.cnv, c.sites, c.snp);
        EXPECT_EQ(text(mergeCnvAndSnpSegments(layout.af, *layout.cnv)), c.want);
    }
}

// With width 3: a two-target middle joins the neighbour it resembles, or
// the nearer one when neither its allele fractions (equal everywhere: 0.5,
// 0.5 is not decisive) nor its copy ratios tell; a contig's first small
// segment joins its right neighbour; a lone one stays.
TEST(SegmentJoin, SmallSegmentCases) {
    std::lock_guard<std::mutex> hold(copyNumberLock());
    const std::vector<Site> sameSites = {{"chr1", 10, 5, 5},  {"chr1", 20, 5, 5},  {"chr1", 410, 5, 5},
                                         {"chr1", 420, 5, 5}, {"chr1", 700, 5, 5}, {"chr1", 710, 5, 5}};
    const struct {
        const char* label;
        std::vector<TargetSpec> targets;
        std::vector<Range> cnv;
        std::vector<Site> sites;
        const char* want;
    } cases[] = {
        {"copy ratio decides: right",
         {{"chr1", 0, 100, 1},
          {"chr1", 100, 200, 1},
          {"chr1", 200, 300, 1},
          {"chr1", 400, 500, 2},
          {"chr1", 500, 600, 2},
          {"chr1", 650, 750, 2},
          {"chr1", 750, 850, 2},
          {"chr1", 850, 900, 2}},
         {{0, 3}, {3, 5}, {5, 8}},
         sameSites,
         "chr1:0-300 t0-3 s0-2 | chr1:400-900 t3-8 s2-6"},
        {"copy ratio decides: left",
         {{"chr1", 0, 100, 2},
          {"chr1", 100, 200, 2},
          {"chr1", 200, 300, 2},
          {"chr1", 400, 500, 2},
          {"chr1", 500, 600, 2},
          {"chr1", 650, 750, 1},
          {"chr1", 750, 850, 1},
          {"chr1", 850, 900, 1}},
         {{0, 3}, {3, 5}, {5, 8}},
         sameSites,
         "chr1:0-600 t0-5 s0-4 | chr1:650-900 t5-8 s4-6"},
        // Gaps 101 on the left and 51 on the right.
        {"distance decides: the nearer right",
         {{"chr1", 0, 100, 1},
          {"chr1", 100, 200, 1},
          {"chr1", 200, 300, 1},
          {"chr1", 400, 500, 1},
          {"chr1", 500, 600, 1},
          {"chr1", 650, 750, 1},
          {"chr1", 750, 850, 1},
          {"chr1", 850, 900, 1}},
         {{0, 3}, {3, 5}, {5, 8}},
         sameSites,
         "chr1:0-300 t0-3 s0-2 | chr1:400-900 t3-8 s2-6"},
        {"first of a contig joins right, a lone one stays",
         {{"chr1", 0, 100, 1},
          {"chr1", 100, 200, 5},
          {"chr1", 200, 300, 1},
          {"chr1", 300, 400, 1},
          {"chr1", 400, 500, 1},
          {"chr2", 0, 100, 1}},
         {{0, 2}, {2, 5}, {5, 6}},
         {},
         "chr1:0-500 t0-5 s- | chr2:0-100 t5-6 s-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Range> snp;
        if (!c.sites.empty()) snp.push_back({0, static_cast<int>(c.sites.size())});
        Layout layout(c.targets, c.cnv, c.sites, snp);
        EXPECT_EQ(text(mergeSmallSegments(layout.af, layout.cnvJoint(), 3)), c.want);
    }
}

// Equal weights draw one boolean from the shared generator: the choice
// follows it, and the same state gives the same choice again.
TEST(SegmentJoin, TiesFollowTheSharedGenerator) {
    std::lock_guard<std::mutex> hold(copyNumberLock());
    Layout layout(fourTargets(1, 1, 1, 1), {{0, 4}},
                  {{"chr1", 50, 5, 5}, {"chr1", 150, 5, 5}, {"chr1", 250, 9, 1}, {"chr1", 350, 9, 1}},
                  {{0, 2}, {2, 4}});
    const JavaUtil::Random saved = copyNumberRandom;
    // From seed 42, after 0 .. 3 earlier draws the tie's boolean is true,
    // false, true, false.
    for (int skipped = 0; skipped < 4; ++skipped) {
        SCOPED_TRACE(skipped);
        JavaUtil::Random expected(42);
        for (int k = 0; k < skipped; ++k) expected.next(32);
        const JavaUtil::Random start = expected;
        const bool left = expected.nextBoolean();
        EXPECT_EQ(left, skipped % 2 == 0);
        copyNumberRandom = start;
        const std::string first = text(mergeCnvAndSnpSegments(layout.af, *layout.cnv));
        EXPECT_EQ(copyNumberRandom.next(32), expected.next(32));  // exactly one draw
        EXPECT_EQ(first, left ? "chr1:0-250 t0-3 s0-2 | chr1:250-400 t2-4 s2-4"
                              : "chr1:0-151 t0-2 s0-2 | chr1:151-400 t1-4 s2-4");
        copyNumberRandom = start;
        EXPECT_EQ(text(mergeCnvAndSnpSegments(layout.af, *layout.cnv)), first);
    }
    copyNumberRandom = saved;
}

// A compared site without reads has no allele fraction.
TEST(SegmentJoin, SiteWithoutCountsFails) {
    std::lock_guard<std::mutex> hold(copyNumberLock());
    std::vector<TargetSpec> targets = fourTargets(1, 1, 1, 1);
    targets.push_back({"chr1", 400, 500, 1});
    Layout layout(targets, {{0, 3}, {3, 4}, {4, 5}}, {{"chr1", 10, 5, 5}, {"chr1", 310, 0, 0}, {"chr1", 410, 5, 5}},
                  {{0, 3}});
    try {
        mergeSmallSegments(layout.af, layout.cnvJoint(), 3);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to estimate Alt allele fraction.");
    }
}

TEST(SegmentJoin, ShiftWeightCases) {
    const struct {
        const char* label;
        std::vector<double> a, b, c;
        double left, right;
    } cases[] = {
        {"no shifts", {1, 2}, {1, 2}, {2, 1}, 0.5, 0.5},
        {"shifts of one sign share by size", {3, 3}, {2, 2}, {-1, -1}, 0.75, 0.25},
        {"one shift zero: all to that side", {2, 2}, {2, 2}, {5}, 1, 0},
        {"opposite signs: the smaller shift wins", {0}, {1}, {-3}, 1, 0},
        {"opposite signs, left farther", {0}, {4}, {3}, 0, 1},
        {"even count: mean of the middle two", {0, 1}, {0}, {-3}, 3 / 3.5, 0.5 / 3.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto w = shiftWeights(c.a, c.b, c.c);
        EXPECT_DOUBLE_EQ(w.first, c.left);
        EXPECT_DOUBLE_EQ(w.second, c.right);
    }
}

// Random lists without ties: the exact two-sample distance; with ties: the
// transcription of the search rule, which there differs from scipy. The
// Hodges-Lehmann shift is numpy's median of the differences either way.
TEST(SegmentJoin, StatisticsAgainstOracle) {
    std::mt19937 random(5);
    std::vector<std::pair<std::vector<double>, std::vector<double>>> lists;
    std::ostringstream cases;
    for (int i = 0; i < 24; ++i) {
        const bool ties = i % 2 == 1;
        std::uniform_real_distribution<double> uniform(0, 1);
        std::uniform_int_distribution<int> level(0, 4);
        const int n = 2 + i % 7, m = 3 + (i * 5) % 11;
        std::vector<double> a, b;
        for (int k = 0; k < n; ++k) a.push_back(ties ? level(random) / 4.0 : uniform(random));
        for (int k = 0; k < m; ++k) b.push_back(ties ? level(random) / 4.0 + (i % 3 == 0 ? 0.25 : 0) : uniform(random));
        cases << n;
        putValues(cases, a.data(), a.size());
        cases << " " << m;
        putValues(cases, b.data(), b.size());
        cases << "\n";
        lists.emplace_back(std::move(a), std::move(b));
    }
    const auto rows = cnvOracle("join_oracle.py", cases.str());
    ASSERT_EQ(rows.size(), lists.size());
    int differFromScipy = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [a, b] = lists[i];
        const double d = ksStatistic(a, b);
        if (i % 2 == 0) {
            EXPECT_NEAR(d, rows[i][0], 1e-12);
        }
        EXPECT_NEAR(d, rows[i][1], 1e-12);
        if (std::abs(rows[i][0] - rows[i][1]) > 1e-9) ++differFromScipy;
        EXPECT_DOUBLE_EQ(hodgesLehmannShift(a, b), rows[i][2]);
    }
    EXPECT_GT(differFromScipy, 0);
}

}  // namespace SegmentJoin_test
