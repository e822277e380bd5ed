// The pieces of the contamination estimate that need no run: the population
// entry and genotype readers, the window's site counts, the grid, the 95 %
// interval and the trimming of a category's records.
#include "algo/onco/taintrate/TaintrateEstimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/pair/SomaticTables.h"
#include "algo/onco/taintrate/TaintrateSites.h"
#include "base/coop/thread_coop.h"

namespace TaintrateEstimate_test {

namespace {

TEST(TaintrateSites, PopulationFrequencyRows) {
    struct Row {
        const char* info;
        const char* population;
        // NONE covers an absent population as well as an entry of the wrong shape, such as one
        // without a closing brace, with a single allele or without "=". BAD_NUMBER needs two
        // well-formed pairs of which one has a bad value.
        PopulationParse parse;
        char major, minor;
        // The frequency of the minor allele. Where the first allele is the major one, the row
        // gives it as one minus the first frequency, such as 1 - 0.7 = 0.3.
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
        // Without a FOUND result the zeros in the row are only placeholders, so the output is not
        // compared.
        if (r.parse != PopulationParse::FOUND) continue;
        EXPECT_EQ(f.major, r.major);
        EXPECT_EQ(f.minor, r.minor);
        EXPECT_DOUBLE_EQ(f.maf, r.maf);
    }
}

// Only the unphased diploid text "1/1" counts: "1|1" and "1/1/1" do not. A FORMAT without GT, or a
// sample that ends before its GT value, gives false and no error.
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
        std::string line = std::string("chr1\t5\t.\tA\tC\t.\t.\t.\t") + r.format + "\t" + r.sample;
        // Nine fixed columns and one sample make 10, and each tab inside the sample text adds
        // another: "1/1\t0/1" makes 11.
        const int columns = 10 + int(std::count(r.sample, r.sample + strlen(r.sample), '\t'));
        VCFCache::Event event;
        VCFCache::parseEvent(line.data(), line.size(), event, "rows.vcf", columns);
        EXPECT_EQ(isHomAltGenotype(DataPlace(), event), r.hom);
    }
    // A GT naming an allele the record lacks is refused, not "not 1/1".
    std::string line = "chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t2/2";
    VCFCache::Event event;
    // Outside the EXPECT_THROW on purpose: parsing accepts the line, and only reading the genotype
    // refuses allele 2 of a record with one ALT.
    VCFCache::parseEvent(line.data(), line.size(), event, "rows.vcf", 10);
    EXPECT_THROW(isHomAltGenotype(DataPlace(), event), DataValueError);
}

TEST(TaintrateSites, SparseEventsCounts) {
    SparseEvents events;
    events.reset(100, 110, {101, 105, 109});
    // Counts are strictly before the position: at 101 the event there is not yet counted, at 102
    // it is. The end, 110, may still be asked for and gives the total of 3.
    const uint32_t expected[] = {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3};
    for (uint32_t p = 100; p <= 110; ++p) EXPECT_EQ(events.getEventCntBefore(p), expected[p - 100]) << p;
    // The first positions outside the window on either side. The message is compared too, hence
    // the try block in place of EXPECT_THROW.
    for (uint32_t p : {99u, 111u}) {
        try {
            events.getEventCntBefore(p);
            ADD_FAILURE() << p;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "in SparseEvents::getEventCntBefore");
        }
    }
    // Equal positions are refused. The end of the window is refused as an event in the next line,
    // although it is allowed as a query.
    EXPECT_THROW(events.reset(100, 110, {105, 105}), std::runtime_error);
    EXPECT_THROW(events.reset(100, 110, {110}), std::out_of_range);
    // The object can be reset again after two refused resets, and a window without events counts 0
    // up to its end.
    events.reset(0, 3, {});
    EXPECT_EQ(events.getEventCntBefore(3), 0u);
}

TEST(TaintrateEstimate, GridBins) {
    struct Row {
        double precision;
        // The rows follow 100 / precision rounded up, plus one: 0.3 gives 334 + 1 and 7 gives 15 +
        // 1. A precision above 100 still gives two bins.
        size_t bins;
    } rows[] = {{0.1, 1001}, {1, 101}, {0.3, 335}, {7, 16}, {100, 2}, {150, 2}};
    for (const Row& r : rows) {
        ContaminationGrid grid(r.precision);
        EXPECT_EQ(grid.bins(), r.bins) << r.precision;
        EXPECT_DOUBLE_EQ(grid.percent(0), 100);
        // Bins run down from 100 % in steps of 100 / bins, not of the precision, so the last one
        // stays one step above zero: with 2 bins they are 100 % and 50 %.
        EXPECT_DOUBLE_EQ(grid.percent(r.bins - 1), 100.0 / double(r.bins));
        EXPECT_NEAR(grid.fraction(r.bins - 1), 1.0 / double(r.bins), 1e-15);
    }
}

// The interval starts at the peak and grows by one bin at a time, on the side whose end bin weighs
// more, until it holds 95 %. At least one step is made, so a peak of 0.97 still gets a neighbour.
// At the border of the grid it can only grow the other way.
TEST(TaintrateEstimate, IntervalRows) {
    struct Row {
        std::vector<double> w;
        // Both ends are inclusive. For 0.02, 0.2, 0.5, 0.2, 0.08 the sum goes 0.5, left 0.7, right
        // 0.9, left on the tie 0.92, then right 1.0. Comparing the bins outside the interval would
        // have ended at 1 to 4.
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
        // No row has a bin 99, so an output that was never written fails the checks.
        size_t low = 99, high = 99;
        confidenceInterval(r.w, r.peak, low, high);
        EXPECT_EQ(low, r.low);
        EXPECT_EQ(high, r.high);
    }
    size_t low = 0, high = 0;
    try {
        // The weights sum to 0.9, so the interval covers the whole grid without reaching 95 % and
        // has nowhere left to grow.
        confidenceInterval({0.3, 0.3, 0.3}, 0, low, high);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "error in compute contanmination error bar");
    }
}

// Records with the given p values at positions 0, 1, ...
std::vector<std::unique_ptr<ContaminationData>> recordsWithP(const std::vector<double>& ps) {
    // p is set directly, not worked out from read counts, and the records hold no bases: trimming
    // looks at p alone.
    std::vector<std::unique_ptr<ContaminationData>> records;
    for (size_t i = 0; i < ps.size(); ++i) {
        auto d = std::make_unique<ContaminationData>();
        d->contig = "chr1";
        d->position = int32_t(i);
        d->p = ps[i];
        records.push_back(std::move(d));
    }
    return records;
}

std::string captured(FILE* f) {
    std::string text;
    // The stream was just written to, and C requires a repositioning before it is read. This also
    // makes the reading start at the first byte.
    rewind(f);
    // The character is kept as an int so that EOF stays distinct from every byte value.
    for (int c; (c = fgetc(f)) != EOF;) text += char(c);
    return text;
}

TEST(TaintrateEstimate, TrimmingRows) {
    struct Row {
        const char* name;
        std::vector<double> ps;
        // At most frac times the number of records, rounded down, may go: 150 * 0.01 = 1.5 allows
        // one, 99 * 0.01 = 0.99 none. Of these, only records with p at or above thresh go.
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
    // Three bins keep the runs short; which records are trimmed does not depend on the grid.
    ContaminationGrid grid(50);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto records = recordsWithP(r.ps);
        FILE* debug = tmpfile();
        ASSERT_TRUE(debug);
        const ContaminationEstimate est = estimateContamination(records, grid, {r.frac, r.thresh}, debug);
        const std::string text = captured(debug);
        fclose(debug);
        EXPECT_EQ(est.sites, r.sites);
        std::string expected;
        // The debug text counts positions from 1, so the record stored at position 0 appears as
        // "site=chr1:1,". The comma is kept to match the pieces cut out below.
        for (int pos : r.trimmedPositions) expected += "site=chr1:" + std::to_string(pos) + ",";
        std::string got;
        // Collects the trimmed sites in the order they were reported, each from "site=" through
        // the next comma, so the comparison covers the order as well as the set.
        for (size_t at = text.find("Trimming ContaminationData{site="); at != std::string::npos;
             at = text.find("Trimming ContaminationData{site=", at + 1)) {
            const size_t begin = text.find("site=", at), end = text.find(',', begin);
            got += text.substr(begin, end - begin + 1);
        }
        EXPECT_EQ(got, expected);
        int summed = 0;
        // Each record that enters the sums writes one such entry, so the count must equal the
        // sites the estimate reports.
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
    beginContaminationData(*records[0], SiteAlleles{'A', 'G', 0.2}, 0, 0, 0);
    finishContaminationData(*records[0]);
    // Without reads this is I_0.5(1, 1) = 0.5, as each count enters with one added.
    EXPECT_DOUBLE_EQ(records[0]->p, 0.5);
    const ContaminationEstimate est = estimateContamination(records, grid, {}, nullptr);
    EXPECT_EQ(est.peak, 0u);
    EXPECT_EQ(est.sites, 1);
    char text[64];
    snprintf(text, sizeof text, "%3.3f %3.3f %3.3f", est.contamination, est.low, est.high);
    // The interval ends at bin 950, the 951st, since 951/1001 is the first share above 0.95. That
    // bin stands for 100 * (1 - 950/1001) = 5.095 %.
    EXPECT_STREQ(text, "100.000 5.095 100.000");
}

TEST(TaintrateEstimate, SiteLikelihoods) {
    // One base of each kind at quality 20 (e = 0.01) and maf 0.2: bins
    // follow the mixture of the contaminant's and the sample's bases; a
    // third letter adds nothing; p grows with the major allele's share.
    ContaminationGrid grid(25);  // 5 bins: 100, 80, 60, 40, 20 %
    ContaminationData d;
    const SiteAlleles site{'A', 'G', 0.2};
    // The counts are minor, major and depth; the third read is the T added below, which counts in
    // the depth but in neither allele.
    beginContaminationData(d, site, 1, 1, 3);
    addContaminationBase(d, 'A', 20);
    addContaminationBase(d, 'G', 20);
    addContaminationBase(d, 'T', 20);
    finishContaminationData(d);
    EXPECT_EQ(d.bases.size(), 2u);
    ContaminationTerms terms;
    std::vector<double> bins(grid.bins());
    terms.bins(d, grid, 0, grid.bins(), bins.data());
    const double e = 0.01, maf = 0.2;
    for (size_t j = 0; j < grid.bins(); ++j) {
        const double c = 1 - double(j) / 5;
        // The sample is taken to carry only the minor allele, so its own reads show A with 1 - e
        // and G with e / 3. A contaminant's read is A with 0.2 * 0.99 + 0.8 * 0.01 / 3 = 0.2007.
        // In bin 0, c is 1 and only the contaminant's share is left.
        const double expected = std::log(c * (maf * (1 - e) + (1 - maf) * e / 3) + (1 - c) * (1 - e)) +
                                std::log(c * ((1 - maf) * (1 - e) + maf * e / 3) + (1 - c) * e / 3);
        EXPECT_NEAR(bins[j], expected, 1e-12) << j;
    }
    EXPECT_EQ(d.otherBases, 1u);
    // The term does not depend on the bin, so the sum over the grid is 5 times log 0.01 + log
    // 0.21.
    EXPECT_NEAR(contaminationPopulationFit(d, grid), 5 * (std::log(e) + std::log(maf + e)), 1e-9);
    // I_0.5(2, 2) = 0.5.
    EXPECT_NEAR(d.p, 0.5, 1e-15);
    ContaminationData more;
    // With 1 minor and 9 major reads, p is I_0.5(2, 10) = 1 - 12/2048, about 0.994.
    beginContaminationData(more, site, 1, 9, 10);
    finishContaminationData(more);
    EXPECT_GT(more.p, 0.95);
}

// A record's bins are those of adding each base's own term in base order,
// to the bit, whatever range of bins they are computed in and whatever the
// record before left in the term cache.
TEST(TaintrateEstimate, BinsOfAnyRangeAreTheSame) {
    ContaminationGrid grid(0.1);  // 1001 bins
    const char bases[] = "AGAATGGAACA";
    // Quality 20 comes with A four times and with G once, so terms of the same base and quality
    // recur, with other ones in between. The T and the C belong to neither allele.
    const uint8_t quals[] = {20, 20, 30, 20, 5, 30, 0, 20, 40, 30, 20};
    ContaminationTerms terms;
    // The first site returns after one with swapped alleles and another maf. As terms outlives the
    // loop, anything wrongly kept from the record before would change the bins.
    for (const SiteAlleles& s : {SiteAlleles{'A', 'G', 0.2}, SiteAlleles{'G', 'A', 0.45}, SiteAlleles{'A', 'G', 0.2}}) {
        SCOPED_TRACE(std::string(1, s.minor) + " " + std::to_string(s.maf));
        ContaminationData d;
        beginContaminationData(d, s, 0, 0, 0);
        // The bound leaves out the string's closing zero, which has no quality.
        for (size_t i = 0; i + 1 < sizeof bases; ++i) addContaminationBase(d, bases[i], quals[i]);
        std::vector<double> plain(grid.bins(), 0.0);
        for (size_t i = 0; i + 1 < sizeof bases; ++i) {
            if (bases[i] != s.minor && bases[i] != s.major) continue;
            const double err = somaticTables().errorProb[quals[i]];
            const double fromOther = bases[i] == s.minor ? s.maf * (1 - err) + (1 - s.maf) * err / 3
                                                         : (1 - s.maf) * (1 - err) + s.maf * err / 3;
            const double fromSelf = bases[i] == s.minor ? 1 - err : err / 3;
            for (size_t j = 0; j < grid.bins(); ++j) {
                const double c = grid.fraction(j);
                // Added base by base in the order of the pile, since floating-point sums depend on
                // the order and the comparison below is exact.
                plain[j] += std::log(c * fromOther + (1 - c) * fromSelf);
            }
        }
        std::vector<double> whole(grid.bins()), pieces(grid.bins());
        terms.bins(d, grid, 0, grid.bins(), whole.data());
        // Half-open ranges that join up to cover all 1001 bins, with a single bin at each end.
        // Each call gets the start of the whole array, so results land at their absolute bin
        // index.
        for (auto [first, end] : {std::pair<size_t, size_t>{0, 1}, {1, 333}, {333, 1000}, {1000, 1001}})
            terms.bins(d, grid, first, end, pieces.data());
        EXPECT_EQ(whole, plain);
        EXPECT_EQ(pieces, plain);
    }
}

// The pool sums ranges of bins apart; the estimate is the serial one.
TEST(TaintrateEstimate, PoolGivesTheSerialEstimate) {
    ContaminationGrid grid(0.1);
    std::mt19937 gen;
    // Reseeding makes every call with the same seed build the same list, so each run can have
    // fresh records of its own.
    auto records = [&gen](uint32_t seed) {
        gen.seed(seed);
        std::vector<std::unique_ptr<ContaminationData>> list;
        for (int site = 0; site < 400; ++site) {
            auto d = std::make_unique<ContaminationData>();
            d->contig = "chr1";
            d->position = site;
            const SiteAlleles s{'C', 'T', 0.05 + 0.4 * double(gen() % 100) / 100};
            uint64_t minor = 0, major = 0;
            const int depth = 20 + int(gen() % 30);
            std::vector<std::pair<char, uint8_t>> pile;
            for (int b = 0; b < depth; ++b) {
                // About 3 % of the bases are the major allele T, about 2 % of the rest a third
                // letter, and the others the minor allele C. That looks like a sample with only C
                // and slight contamination, so the peak lies well away from bin 0.
                const char base = gen() % 100 < 3 ? 'T' : gen() % 100 < 2 ? 'A' : 'C';
                pile.push_back({base, uint8_t(10 + gen() % 31)});
                minor += base == 'C';
                major += base == 'T';
            }
            beginContaminationData(*d, s, minor, major, uint64_t(depth));
            for (auto [base, qual] : pile) addContaminationBase(*d, base, qual);
            finishContaminationData(*d);
            list.push_back(std::move(d));
        }
        return list;
    };
    auto serialRecords = records(9);
    const ContaminationEstimate serial = estimateContamination(serialRecords, grid, {}, nullptr);
    EXPECT_GT(serial.peak, 0u);
    // So few major reads put p near 0, so no record is trimmed and all 400 count.
    EXPECT_EQ(serial.sites, 400);
    for (int workers : {1, 4}) {
        thread_coop pool;
        for (int w = 0; w < workers; ++w) pool.startWorker([] {});
        auto pooledRecords = records(9);
        const ContaminationEstimate pooled = estimateContamination(pooledRecords, grid, {}, nullptr, &pool);
        // Compared exactly, without a tolerance: splitting the bins among workers must not change
        // the order of additions within a bin.
        EXPECT_EQ(pooled.peak, serial.peak) << workers;
        EXPECT_EQ(pooled.contamination, serial.contamination) << workers;
        EXPECT_EQ(pooled.low, serial.low) << workers;
        EXPECT_EQ(pooled.high, serial.high) << workers;
        EXPECT_EQ(pooled.sites, serial.sites) << workers;
        pool.stopWorkers();
    }
}

}  // namespace

}  // namespace TaintrateEstimate_test
