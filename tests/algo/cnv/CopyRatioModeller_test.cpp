// The copy-ratio model on numpy-simulated targets (copyratio_oracle.py)
// with planted segment means and outliers, and the sampler's bookkeeping:
// empty segments, kept iterations, repeatability.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/CopyRatioModeller.h"
#include "algo/cnv/MatrixOracle.h"
#include "algo/cnv/Segments.h"

namespace CopyRatioModeller_test {

using namespace olvex::test;

namespace {

// Consecutive 100-base targets on chr1 holding `values`, one joint segment
// per entry of `sizes` (0: a segment between two targets without any).
struct Targets {
    std::vector<std::unique_ptr<Target>> store;
    std::vector<double> values;
    std::unique_ptr<Segments> cnv;
    std::vector<JointSegment> segments;

    Targets(std::vector<double> list, const std::vector<int>& sizes) : values(std::move(list)) {
        std::vector<const Target*> pointers;
        for (size_t i = 0; i < values.size(); ++i) {
            store.push_back(std::make_unique<Target>(Target{"chr1", uint32_t(200 * i), uint32_t(200 * i + 100), ""}));
            pointers.push_back(store.back().get());
        }
        cnv = std::make_unique<Segments>(pointers, values.data());
        int first = 0;
        for (int size : sizes) {
            cnv->segments.push_back(std::make_unique<Segment>("chr1", first, first + size, cnv.get()));
            const Segment& s = *cnv->segments.back();
            if (size > 0) {
                segments.emplace_back("chr1", 200 * first, 200 * (first + size) - 100, &s, nullptr);
            } else {
                // The gap after the previous target.
                segments.emplace_back("chr1", 200 * first - 100, 200 * first, &s, nullptr);
            }
            first += size;
        }
    }
};

// The values, and the mean of each segment's inliers.
std::vector<std::vector<double>> simulation(int seed, int perSegment, double sd, double share,
                                            const std::vector<double>& means) {
    std::ostringstream c;
    c << seed << " " << perSegment << " " << sd << " " << share;
    for (double m : means) c << " " << m;
    return cnvOracle("copyratio_oracle.py", c.str() + "\n");
}

std::vector<double> simulated(int seed, int perSegment, double sd, double share, const std::vector<double>& means) {
    return simulation(seed, perSegment, sd, share, means).at(0);
}

}  // namespace

// Nearly every planted mean lies inside its 95 % interval despite 5 %
// outliers, over several seeds; a miss is the simulation's own (the mean of
// the segment's inliers lies that far off), so every interval holds that.
TEST(CopyRatioModeller, PlantedMeansInsideTheirIntervals) {
    const std::vector<double> planted = {-1.0, 0.0, 0.6, 1.3, -0.4, 2.0};
    int misses = 0, total = 0;
    for (int seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        const auto data = simulation(seed, 40, 0.25, 0.05, planted);
        ASSERT_EQ(data.size(), 2u);
        Targets t(data[0], std::vector<int>(planted.size(), 40));
        CopyRatioModeller model;
        model.initialize(t.segments);
        JavaUtil::Random generator(42);
        model.fitMCMC(generator, 100, 50);
        ASSERT_EQ(model.meanDraws.size(), 50u);
        const auto summaries = model.segmentSummaries(0.05);
        ASSERT_EQ(summaries.size(), planted.size());
        for (size_t i = 0; i < planted.size(); ++i) {
            ++total;
            if (planted[i] < summaries[i].lower || planted[i] > summaries[i].upper) ++misses;
            EXPECT_NEAR(summaries[i].center, planted[i], 0.2);
            EXPECT_LE(summaries[i].lower, data[1][i]);
            EXPECT_GE(summaries[i].upper, data[1][i]);
        }
        // Five percent planted; the posterior share stays near it.
        double p = 0;
        for (double d : model.outlierProbabilityDraws) p += d;
        EXPECT_NEAR(p / model.outlierProbabilityDraws.size(), 0.05, 0.04);
    }
    EXPECT_LE(misses, total / 6);
}

// A segment without targets: NaN in every kept draw, and the means step
// draws exactly as many numbers as without it.
TEST(CopyRatioModeller, SegmentWithoutTargetsDrawsNothing) {
    const std::vector<double> values = simulated(4, 20, 0.2, 0.0, {0.0, 1.0});
    Targets with(values, {20, 0, 20});
    Targets without(values, {20, 20});
    CopyRatioModeller a, b;
    a.initialize(with.segments);
    b.initialize(without.segments);
    b.meanWidth = a.meanWidth;  // it counts the segments
    JavaUtil::Random ga(42), gb(42);
    a.sampleSegmentMeans(ga);
    b.sampleSegmentMeans(gb);
    EXPECT_EQ(ga.next(32), gb.next(32));
    EXPECT_EQ(a.means[0], b.means[0]);
    EXPECT_EQ(a.means[2], b.means[1]);

    a.fitMCMC(ga, 10, 0);
    ASSERT_EQ(a.meanDraws.size(), 9u);
    for (const auto& draw : a.meanDraws) EXPECT_TRUE(std::isnan(draw[1]));
}

// Iterations 1 .. numSamples - 1 run; those from burnIn on are kept; two
// fits from the same generator state repeat every draw.
TEST(CopyRatioModeller, KeptIterationsAndRepeatability) {
    Targets t(simulated(5, 15, 0.3, 0.05, {0.5, -0.5, 1.5}), {15, 15, 15});
    const struct {
        int numSamples, burnIn;
        size_t kept;
    } cases[] = {{1, 0, 0}, {2, 0, 1}, {10, 0, 9}, {10, 1, 9}, {10, 2, 8}, {100, 50, 50}, {10, 10, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.numSamples) + " " + std::to_string(c.burnIn));
        CopyRatioModeller model;
        model.initialize(t.segments);
        JavaUtil::Random generator(42);
        model.fitMCMC(generator, c.numSamples, c.burnIn);
        EXPECT_EQ(model.meanDraws.size(), c.kept);
        EXPECT_EQ(model.varianceDraws.size(), c.kept);
        EXPECT_EQ(model.outlierProbabilityDraws.size(), c.kept);
        EXPECT_EQ(model.outlierDraws.size(), c.kept);
        if (c.kept == 0) {
            try {
                model.segmentSummaries(0.05);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Cannot get posterior for zero-length dataset.");
            }
        }
    }

    CopyRatioModeller first, second;
    JavaUtil::Random g1(42), g2(42);
    first.initialize(t.segments);
    first.fitMCMC(g1, 30, 5);
    second.initialize(t.segments);
    second.fitMCMC(g2, 30, 5);
    EXPECT_EQ(first.meanDraws, second.meanDraws);
    EXPECT_EQ(first.varianceDraws, second.varianceDraws);
    EXPECT_EQ(first.outlierProbabilityDraws, second.outlierProbabilityDraws);
    EXPECT_EQ(first.outlierDraws, second.outlierDraws);
}

}  // namespace CopyRatioModeller_test
