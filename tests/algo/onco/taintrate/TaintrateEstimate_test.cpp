// The pieces of the contamination estimate that need no run: the population
// entry and genotype readers, the window's site counts, the grid, the 95 %
// interval and the trimming of a category's records.
#include "algo/onco/taintrate/TaintrateEstimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/onco/taintrate/TaintrateSites.h"

namespace TaintrateEstimate_test {

namespace {

TEST(TaintrateSites, PopulationFrequencyRows) {
    struct Row {
        const char* info;
        const char* population;
        PopulationParse parse;
        char major, minor;
        double maf;
    } rows[] = {
        {"CEU={A=0.1,G=0.9}", "CEU", PopulationParse::FOUND, 'G', 'A', 0.1},
        {"CEU={A=0.7,G=0.3}", "CEU", PopulationParse::FOUND, 'A', 'G', 1 - 0.7},
        // At exactly one half the first allele is the minor one.
        {"CEU={C=0.5,T=0.5}", "CEU", PopulationParse::FOUND, 'T', 'C', 0.5},
        {"AF=0.2;YRI={A=0.6,C=0.4};CEU={T=0.2,G=0.8}", "CEU", PopulationParse::FOUND, 'G', 'T', 0.2},
        {"AF=0.2;YRI={A=0.6,C=0.4};CEU={T=0.2,G=0.8}", "YRI", PopulationParse::FOUND, 'A', 'C', 1 - 0.6},
        // The first occurrence that braces follow one character later counts.
        {"CEU=0.3;CEU={A=0.3,C=0.7}", "CEU", PopulationParse::FOUND, 'C', 'A', 0.3},
        {"CEUX={A=0.3,C=0.7}", "CEU", PopulationParse::NONE, 0, 0, 0},
        {"CEU{A=0.3,C=0.7}", "CEU", PopulationParse::NONE, 0, 0, 0},
        {"CEU={A=0.3,C=0.7", "CEU", PopulationParse::NONE, 0, 0, 0},
        {"CEU={A=0.3}", "CEU", PopulationParse::NONE, 0, 0, 0},
        {"CEU={A,C}", "CEU", PopulationParse::NONE, 0, 0, 0},
        {"CEU={}", "CEU", PopulationParse::NONE, 0, 0, 0},
        {"CEU={A=0.1,G=0.9}", "TSI", PopulationParse::NONE, 0, 0, 0},
        // A frequency that is no number from 0 to 1 damages the record.
        {"CEU={A=x,G=0.9}", "CEU", PopulationParse::BAD_NUMBER, 0, 0, 0},
        {"CEU={A=1.5,G=0.9}", "CEU", PopulationParse::BAD_NUMBER, 0, 0, 0},
        {"CEU={A=,G=0.9}", "CEU", PopulationParse::BAD_NUMBER, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.info) + " " + r.population);
        PopulationFrequency f;
        ASSERT_EQ(parsePopulationFrequency(r.info, r.population, f), r.parse);
        if (r.parse != PopulationParse::FOUND) continue;
        EXPECT_EQ(f.major, r.major);
        EXPECT_EQ(f.minor, r.minor);
        EXPECT_DOUBLE_EQ(f.maf, r.maf);
    }
}

TEST(TaintrateSites, HomAltGenotypeRows) {
    struct Row {
        const char* format;
        const char* sample;
        bool hom;
    } rows[] = {
        {"GT", "1/1", true},       {"GT:DP", "1/1:30", true}, {"DP:GT", "30:1/1", true},
        {"GT", "1/1\t0/1", true},  // the first sample only
        {"GT", "0/1\t1/1", false}, {"GT", "1|1", false},      {"GT", "./.", false},
        {"GT", "1/1/1", false},    {"DP", "1/1", false},      {"DP:GT", "30", false},
        {"", "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.format) + " " + r.sample);
        EXPECT_EQ(isHomAltGenotype(r.format, r.sample), r.hom);
    }
}

TEST(TaintrateSites, SparseEventsCounts) {
    SparseEvents events;
    events.reset(100, 110, {101, 105, 109});
    const uint32_t expected[] = {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3};
    for (uint32_t p = 100; p <= 110; ++p) EXPECT_EQ(events.getEventCntBefore(p), expected[p - 100]) << p;
    for (uint32_t p : {99u, 111u}) {
        try {
            events.getEventCntBefore(p);
            ADD_FAILURE() << p;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "in SparseEvents::getEventCntBefore");
        }
    }
    EXPECT_THROW(events.reset(100, 110, {105, 105}), std::runtime_error);
    EXPECT_THROW(events.reset(100, 110, {110}), std::out_of_range);
    events.reset(0, 3, {});
    EXPECT_EQ(events.getEventCntBefore(3), 0u);
}

TEST(TaintrateEstimate, GridBins) {
    struct Row {
        double precision;
        size_t bins;
    } rows[] = {{0.1, 1001}, {1, 101}, {0.3, 335}, {7, 16}, {100, 2}, {150, 2}};
    for (const Row& r : rows) {
        ContaminationGrid grid(r.precision);
        EXPECT_EQ(grid.bins(), r.bins) << r.precision;
        EXPECT_DOUBLE_EQ(grid.percent(0), 100);
        EXPECT_DOUBLE_EQ(grid.percent(r.bins - 1), 100.0 / double(r.bins));
        EXPECT_NEAR(grid.fraction(r.bins - 1), 1.0 / double(r.bins), 1e-15);
    }
}

TEST(TaintrateEstimate, IntervalRows) {
    struct Row {
        std::vector<double> w;
        size_t peak, low, high;
    } rows[] = {
        {{0.96, 0.04, 0, 0}, 0, 0, 1},
        {{0.01, 0.01, 0.97, 0.01}, 2, 1, 2},
        {{0, 0, 0.03, 0.97}, 3, 2, 3},
        // The ends compared are the interval's own, ties going left.
        {{0.05, 0.2, 0.5, 0.26, 0}, 2, 1, 3},
        {{0.02, 0.2, 0.5, 0.2, 0.08}, 2, 0, 4},
        {{0.4, 0.3, 0.2, 0.1}, 0, 0, 3},
        {{0.01, 0.03, 0.07, 0.39, 0.5}, 4, 2, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.peak);
        size_t low = 99, high = 99;
        confidenceInterval(r.w, r.peak, low, high);
        EXPECT_EQ(low, r.low);
        EXPECT_EQ(high, r.high);
    }
    size_t low = 0, high = 0;
    try {
        confidenceInterval({0.3, 0.3, 0.3}, 0, low, high);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "error in compute contanmination error bar");
    }
}

// Records with the given p values at positions 0, 1, ...
std::vector<std::unique_ptr<ContaminationData>> recordsWithP(const std::vector<double>& ps, size_t bins) {
    std::vector<std::unique_ptr<ContaminationData>> records;
    for (size_t i = 0; i < ps.size(); ++i) {
        auto d = std::make_unique<ContaminationData>();
        d->contig = "chr1";
        d->position = int32_t(i);
        d->logLikelihoods.assign(bins, 0.0);
        d->p = ps[i];
        records.push_back(std::move(d));
    }
    return records;
}

std::string captured(FILE* f) {
    std::string text;
    rewind(f);
    for (int c; (c = fgetc(f)) != EOF;) text += char(c);
    return text;
}

TEST(TaintrateEstimate, TrimmingRows) {
    struct Row {
        const char* name;
        std::vector<double> ps;
        double frac, thresh;
        int sites;
        std::vector<int> trimmedPositions;  // 1-based, in trimming order
    } rows[] = {
        {"150 records trim at most one", std::vector<double>(150, 0.99), 0.01, 0.95, 149, {1}},
        {"all below the threshold", std::vector<double>(150, 0.9), 0.01, 0.95, 150, {}},
        {"99 records trim none", std::vector<double>(99, 0.99), 0.01, 0.95, 99, {}},
        {"p equal to the threshold goes", std::vector<double>(300, 0.95), 0.01, 0.95, 297, {1, 2, 3}},
        // Sorted by p first; equal p keep their order.
        {"largest p first, stable", {0.2, 0.97, 0.5, 0.99, 0.97, 0.96}, 0.5, 0.95, 3, {4, 2, 5}},
        {"stops at the first p below", {0.99, 0.5, 0.99, 0.2}, 1.0, 0.95, 2, {1, 3}},
        {"negative fraction trims none", {0.99, 0.99}, -1.0, 0.95, 2, {}},
    };
    ContaminationGrid grid(50);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto records = recordsWithP(r.ps, grid.bins());
        FILE* debug = tmpfile();
        ASSERT_TRUE(debug);
        const ContaminationEstimate est = estimateContamination(records, grid, {r.frac, r.thresh}, debug);
        const std::string text = captured(debug);
        fclose(debug);
        EXPECT_EQ(est.sites, r.sites);
        std::string expected;
        for (int pos : r.trimmedPositions) expected += "site=chr1:" + std::to_string(pos) + ",";
        std::string got;
        for (size_t at = text.find("Trimming ContaminationData{site="); at != std::string::npos;
             at = text.find("Trimming ContaminationData{site=", at + 1)) {
            const size_t begin = text.find("site=", at), end = text.find(',', begin);
            got += text.substr(begin, end - begin + 1);
        }
        EXPECT_EQ(got, expected);
        int summed = 0;
        for (size_t at = text.find("accumulate {site="); at != std::string::npos;
             at = text.find("accumulate {site=", at + 1))
            ++summed;
        EXPECT_EQ(summed, r.sites);
    }
}

TEST(TaintrateEstimate, OneRecordWithoutBases) {
    // Every bin sum is 0: the peak is bin 0 (100 %) and the uniform weights
    // grow the interval to the right until 951 of the 1001 bins hold 95 %.
    ContaminationGrid grid(0.1);
    std::vector<std::unique_ptr<ContaminationData>> records;
    records.push_back(std::make_unique<ContaminationData>());
    beginContaminationData(*records[0], grid, 0, 0, 0);
    finishContaminationData(*records[0]);
    EXPECT_DOUBLE_EQ(records[0]->p, 0.5);
    const ContaminationEstimate est = estimateContamination(records, grid, {}, nullptr);
    EXPECT_EQ(est.peak, 0u);
    EXPECT_EQ(est.sites, 1);
    char text[64];
    snprintf(text, sizeof text, "%3.3f %3.3f %3.3f", est.contamination, est.low, est.high);
    EXPECT_STREQ(text, "100.000 5.095 100.000");
}

TEST(TaintrateEstimate, SiteLikelihoods) {
    // One base of each kind at quality 20 (e = 0.01) and maf 0.2: bins
    // follow the mixture of the contaminant's and the sample's bases; a
    // third letter adds nothing; p grows with the major allele's share.
    ContaminationGrid grid(25);  // 5 bins: 100, 80, 60, 40, 20 %
    ContaminationData d;
    beginContaminationData(d, grid, 1, 1, 3);
    const SiteAlleles site{'A', 'G', 0.2};
    addContaminationBase(d, grid, site, 'A', 20);
    addContaminationBase(d, grid, site, 'G', 20);
    addContaminationBase(d, grid, site, 'T', 20);
    finishContaminationData(d);
    const double e = 0.01, maf = 0.2;
    for (size_t j = 0; j < grid.bins(); ++j) {
        const double c = 1 - double(j) / 5;
        const double expected = std::log(c * (maf * (1 - e) + (1 - maf) * e / 3) + (1 - c) * (1 - e)) +
                                std::log(c * ((1 - maf) * (1 - e) + maf * e / 3) + (1 - c) * e / 3);
        EXPECT_NEAR(d.logLikelihoods[j], expected, 1e-12) << j;
    }
    EXPECT_EQ(d.otherBases, 1u);
    EXPECT_NEAR(d.populationFit, 5 * (std::log(e) + std::log(maf + e)), 1e-9);
    // I_0.5(2, 2) = 0.5.
    EXPECT_NEAR(d.p, 0.5, 1e-15);
    // The per-site term cache adds the same numbers in the same order: the
    // bins are equal to the bit, site after site.
    ContaminationTerms terms;
    const char bases[] = "AGAATGGAACA";
    const uint8_t quals[] = {20, 20, 30, 20, 5, 30, 0, 20, 40, 30, 20};
    for (const SiteAlleles& s : {SiteAlleles{'A', 'G', 0.2}, SiteAlleles{'G', 'A', 0.45}, SiteAlleles{'A', 'G', 0.2}}) {
        ContaminationData plain, cached;
        beginContaminationData(plain, grid, 0, 0, 0);
        beginContaminationData(cached, grid, 0, 0, 0);
        terms.begin(grid, s, true);
        for (size_t i = 0; i + 1 < sizeof bases; ++i) {
            addContaminationBase(plain, grid, s, bases[i], quals[i]);
            terms.add(cached, bases[i], quals[i]);
        }
        EXPECT_EQ(cached.logLikelihoods, plain.logLikelihoods);
        EXPECT_EQ(cached.populationFit, plain.populationFit);
    }
    ContaminationData more;
    beginContaminationData(more, grid, 1, 9, 10);
    finishContaminationData(more);
    EXPECT_GT(more.p, 0.95);
}

}  // namespace

}  // namespace TaintrateEstimate_test
