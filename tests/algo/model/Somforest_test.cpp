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
#include "support/ForestFixtures.h"
#include "support/TestSupport.h"
#include "support/VcfEventLine.h"

namespace Somforest_test {

using namespace olvex::test;

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\n";

// A copy's shard counts, as newResult hands them over.
Somforest::Result shardOf(const VariantModel& model) {
    // Callable in the middle of a shard: the returned counts are copied out before the pointer
    // frees them, and the model goes on counting. The cast to a reference throws std::bad_cast if
    // newResult hands over another type.
    const std::unique_ptr<VariantModel::Result> r = model.newResult();
    return dynamic_cast<const Somforest::Result&>(*r);
}

// The unscored fields keep their defaults; a test of the warning sets them itself.
Somforest::Result counts(int positives, int total) {
    Somforest::Result r;
    r.positives = positives;
    r.total = total;
    return r;
}

}  // namespace

TEST(Somforest, CountsFinishedRecordsAndMergesInOrder) {
    TempDir dir;
    // One forest text fills both payload slots, so SNPs and indels are judged alike by DP against
    // the cutoff 0.5.
    const std::string forest = missingOrLowForest(4).write();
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
        // 1 is scored and positive, 0 scored and negative, -1 not scored, for which process must
        // return false.
        int positive;
    } records[] = {
        {"chr1\t10\t.\tA\tG\t30\tPASS\tDP=3\tGT\t0/1", 1},
        {"chr1\t20\t.\tA\tG\t30\tPASS\tDP=45\tGT\t0/1", 0},
        {"chr1\t30\t.\tA\tG\t30\tMLrejected\tDP=3\tGT\t0/1", 0},
        {"chr1\t40\t.\tA\tG\t30\tLowQual\tDP=3\tGT\t0/1", 1},
        {"chr1\t50\t.\tA\tGT\t30\t.\tDP=2\tGT\t0/1", 1},
        // Not scored: counted apart, the first one named.
        {"chr1\t60\t.\tA\tG\t30\tPASS\t.\tGT\t0/1", -1},
        {"chr1\t70\t.\tA\tGT\t30\tPASS\tSOMATIC\tGT\t0/1", -1},
    };
    VCFRecord out;
    int positives = 0;
    for (const auto& r : records) {
        VcfEventLine line(r.line);
        EXPECT_EQ(copy->process(line.event, out), r.positive >= 0) << r.line;
        positives += r.positive > 0;
        // Checking the running count after each record ties a wrong verdict to its line. It also
        // requires that newResult leave the counts in place.
        EXPECT_EQ(shardOf(*copy).positives, positives) << r.line;
    }
    // The five scored records alone make the total; the two without DP would otherwise enlarge the
    // rate's denominator.
    EXPECT_EQ(shardOf(*copy).total, 5);
    EXPECT_EQ(shardOf(*copy).unscored, 2);
    // The record at 70 lacks DP too, but must not replace the one at 60.
    EXPECT_EQ(shardOf(*copy).firstUnscored, "chr1:60, feature DP");
    copy->reset();
    EXPECT_EQ(shardOf(*copy).total, 0);
    EXPECT_EQ(shardOf(*copy).unscored, 0);
    EXPECT_EQ(algoModel.counts().total, 0);  // the copies count apart

    char nan[32];
    // The volatile zero keeps the division at run time, so the NaN has the sign the processor
    // gives it, which printf may show as -nan. Dividing 0 by 0 in the merge should print the same
    // text.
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
        // Merges add up, so each case needs a fresh start: without this the second would report 6
        // of 23 instead of 1 of 3.
        algoModel.reset();
        for (const Somforest::Result& shard : c.shards) algoModel.merge(shard);
        EXPECT_EQ(algoModel.summary(), c.summary);
    }
    // A plain base Result has no counts to add, so merge must refuse it by throwing.
    EXPECT_THROW(algoModel.merge(VariantModel::Result()), std::invalid_argument);

    // The unscored records of every shard, and the first one in shard order.
    algoModel.reset();
    EXPECT_EQ(algoModel.unscoredWarning(), "");
    // The three shards differ in kind: scored records only, an unscored one only, and both.
    Somforest::Result none = counts(1, 1), one = counts(0, 0), two = counts(2, 2);
    one.unscored = 1;
    one.firstUnscored = "chr1:60, feature DP";
    two.unscored = 2;
    two.firstUnscored = "chr2:5, feature DP";
    // Order matters here: the empty firstUnscored of the first shard must not be taken as the
    // first, and chr2:5 must not displace chr1:60. The unscored counts add to 0 + 1 + 2 = 3.
    for (const Somforest::Result* shard : {&none, &one, &two}) algoModel.merge(*shard);
    // Scored records add to 1 + 0 + 2 = 3, all positive; counting the unscored in the total would
    // give 3 of 6 and a rate of 0.5.
    EXPECT_EQ(algoModel.summary(), "Total predicted positive cases: 3, out of total 3 records. The rate is 1.000000");
    EXPECT_EQ(algoModel.unscoredWarning(),
              "3 records have no value for a feature of the model (the first at chr1:60, feature DP); written as "
              "they came, without ML_PROB");
}

}  // namespace Somforest_test
