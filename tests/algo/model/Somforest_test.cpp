// The apply model's counts: what a record counts as, and the summary of
// shard results merged in order.
#include "algo/model/Somforest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/ModelFile.h"
#include "algo/model/ForestPayload.h"
#include "algo/model/RandomForest.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace Somforest_test {

using namespace olvex::test;

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\n";

// Label 1 for DP below 10, 0 from 30 on.
std::string lowDepthForest() {
    std::mt19937 rng(4);
    std::vector<float> x, labels;
    for (int i = 0; i < 200; ++i) {
        const bool low = i % 2;
        x.push_back(low ? float(rng() % 10) : 30.0f + rng() % 30);
        labels.push_back(low);
    }
    const std::vector<unsigned char> missing(x.size(), 0);
    ForestParams params;
    params.maxTrees = 5;
    params.termCritType = 1;
    RandomForest::seedThreadGenerator(4);
    RandomForest f;
    EXPECT_TRUE(f.train(x.data(), labels.data(), missing.data(), labels.size(), 1, {0, 1}, params));
    return f.write();
}

// One data line laid out as the VCF cache lays out its events.
struct Line {
    std::string text;
    VCFCache::Event event;

    explicit Line(const std::string& line) : text(line) {
        event.line = text.data();
        size_t at = 0;
        for (int column = 0; column < 9; ++column) {
            const size_t tab = text.find('\t', at);
            text[tab] = '\0';
            at = tab + 1;
            if (column == 0) event.start = std::stoi(text.substr(at)) - 1;
            if (column >= 1) event.offset[column - 1] = static_cast<uint32_t>(at);
        }
        event.end = event.start + 1;
    }
};

// A copy's shard counts, as newResult hands them over.
Somforest::Result shardOf(const VariantModel& model) {
    const std::unique_ptr<VariantModel::Result> r = model.newResult();
    return dynamic_cast<const Somforest::Result&>(*r);
}

Somforest::Result counts(int positives, int total) {
    Somforest::Result r;
    r.positives = positives;
    r.total = total;
    return r;
}

}  // namespace

TEST(Somforest, CountsFinishedRecordsAndMergesInOrder) {
    TempDir dir;
    const std::string forest = lowDepthForest();
    ForestPayload payload;
    payload[0] = {0.5f, "RF", {"DP"}, forest};
    payload[1] = {0.5f, "RF", {"DP"}, forest};
    ASSERT_TRUE(writeModelFile(dir.file("m.model"), forestPayloadHeader(), writeForestPayload(payload)));
    ModelInputs inputs;
    inputs.headers.push_back(std::make_unique<VCFHeader>());
    inputs.headers.back()->readText(kHeader);
    Somforest algoModel(inputs, dir.file("m.model"));

    // A copy counts its shard: the verdict on the finished record decides,
    // so an input MLrejected stays negative and an own LowQual positive.
    std::unique_ptr<VariantModel> copy = algoModel.clone();
    copy->reset();
    const struct {
        const char* line;
        int positive;
    } records[] = {
        {"chr1\t10\t.\tA\tG\t30\tPASS\tDP=3\tGT\t0/1", 1},       {"chr1\t20\t.\tA\tG\t30\tPASS\tDP=45\tGT\t0/1", 0},
        {"chr1\t30\t.\tA\tG\t30\tMLrejected\tDP=3\tGT\t0/1", 0}, {"chr1\t40\t.\tA\tG\t30\tLowQual\tDP=3\tGT\t0/1", 1},
        {"chr1\t50\t.\tA\tGT\t30\t.\tDP=2\tGT\t0/1", 1},
    };
    VCFRecord out;
    int positives = 0;
    for (const auto& r : records) {
        Line line(r.line);
        copy->process(line.event, out);
        positives += r.positive;
        EXPECT_EQ(shardOf(*copy).positives, positives) << r.line;
    }
    EXPECT_EQ(shardOf(*copy).total, 5);
    copy->reset();
    EXPECT_EQ(shardOf(*copy).total, 0);
    EXPECT_EQ(algoModel.counts().total, 0);  // the copies count apart

    char nan[32];
    volatile double zero = 0;
    snprintf(nan, sizeof nan, "%f", double(float(zero / zero)));
    const struct {
        const char* label;
        std::vector<Somforest::Result> shards;
        std::string summary;
    } cases[] = {
        {"two shards",
         {counts(3, 10), counts(2, 10)},
         "Total predicted positive cases: 5, out of total 20 records. The rate is 0.250000"},
        {"one shard",
         {counts(1, 3)},
         "Total predicted positive cases: 1, out of total 3 records. The rate is 0.333333"},
        {"every shard empty",
         {counts(0, 0), counts(0, 0)},
         std::string("Total predicted positive cases: 0, out of total 0 records. The rate is ") + nan},
        {"nothing merged", {}, "Total predicted positive cases: 0, out of total 0 records. The rate is 0.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        algoModel.reset();
        for (const Somforest::Result& shard : c.shards) algoModel.merge(shard);
        EXPECT_EQ(algoModel.summary(), c.summary);
    }
    EXPECT_THROW(algoModel.merge(VariantModel::Result()), std::invalid_argument);
}

}  // namespace Somforest_test
