// The training-sample model: which samples a stream of truth and call-set
// records gives (type, label, features), how the samples leave an engine's
// copy and are merged, and the table they are dumped as.
#include "algo/model/Somforestfit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/VCFHeader.h"
#include "support/TestSupport.h"
#include "support/VcfEventLine.h"

namespace Somforestfit_test {

using namespace olvex::test;

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Pairs of a truth file and a call set, all with kHeader; SNPs are
// described by DP, indels by QUAL and DP.
struct Inputs {
    std::vector<TrainingVcf> list;

    explicit Inputs(int pairs) {
        for (int i = 0; i < 2 * pairs; ++i) {
            TrainingVcf& vcf = list.emplace_back();
            vcf.header = std::make_unique<VCFHeader>();
            vcf.header->readText(kHeader);
            vcf.isTruth = i % 2 == 0;
        }
    }
    Somforestfit model() const { return Somforestfit(list, {"DP"}, {"QUAL", "DP"}); }
};

// Records given to collect: input index and the line.
using Stream = std::vector<std::pair<int, std::string>>;

void collect(VariantModel& model, const Stream& stream) {
    for (const auto& [input, text] : stream) {
        VcfEventLine line(text);
        model.collect(input, line.event);
    }
}

// Each sample as "TYPE label f1 f2 ...", SNPs first.
std::vector<std::string> shown(const Somforestfit& model) {
    std::vector<std::string> out;
    for (size_t t = 0; t < Somforestfit::kTypes; ++t) {
        const Somforestfit::TypeSamples& s = model.samples()[t];
        EXPECT_EQ(s.features.size(), s.labels.size());
        for (size_t i = 0; i < s.labels.size(); ++i) {
            std::string row = std::string(t == 0 ? "SNP" : "INDEL") + " " + std::to_string(s.labels[i]);
            for (double v : s.features[i]) row += " " + (std::isnan(v) ? std::string("nan") : std::to_string(int(v)));
            out.push_back(row);
        }
    }
    return out;
}

const char kTruthA[] = "chr1\t101\t.\tA\tG\t50\tPASS\tDP=9";

}  // namespace

// The label of a call against the truth record seen last, and the type a
// call's REF and whole ALT column give it.
TEST(SomforestfitLabels, LastTruthRecordDecides) {
    struct Case {
        const char* label;
        Stream stream;
        std::vector<std::string> samples;
    } cases[] = {
        {"no truth seen yet", {{1, "chr1\t101\t.\tA\tG\t30\tPASS\tDP=7"}}, {"SNP 0 7"}},
        {"same site and alleles", {{0, kTruthA}, {1, "chr1\t101\t.\tA\tG\t30\tPASS\tDP=7"}}, {"SNP 1 7"}},
        {"other ALT", {{0, kTruthA}, {1, "chr1\t101\t.\tA\tT\t30\tPASS\tDP=7"}}, {"SNP 0 7"}},
        // Two ALT alleles make an INDEL sample, described by QUAL and DP.
        {"ALT G,T", {{0, kTruthA}, {1, "chr1\t101\t.\tA\tG,T\t30\tPASS\tDP=7"}}, {"INDEL 0 30 7"}},
        {"REF in lower case", {{0, kTruthA}, {1, "chr1\t101\t.\ta\tG\t30\tPASS\tDP=7"}}, {"SNP 0 7"}},
        // The call covers 100..101, the truth starts at 101: no shared base.
        {"call ends where the truth starts",
         {{0, "chr1\t102\t.\tA\tG\t50\tPASS\t."}, {1, "chr1\t101\t.\tA\tG\t30\tPASS\tDP=7"}},
         {"SNP 0 7"}},
        {"two truth records at one site, the later labels",
         {{0, kTruthA},
          {0, "chr1\t101\t.\tA\tT\t50\tPASS\t."},
          {1, "chr1\t101\t.\tA\tG\t30\tPASS\tDP=7"},
          {1, "chr1\t101\t.\tA\tT\t30\tPASS\tDP=8"}},
         {"SNP 0 7", "SNP 1 8"}},
        {"A to C,G is an INDEL sample",
         {{0, "chr1\t101\t.\tA\tC,G\t50\tPASS\t."}, {1, "chr1\t101\t.\tA\tC,G\t30\tPASS\tDP=7"}},
         {"INDEL 1 30 7"}},
        {"A to . is a SNP sample", {{1, "chr1\t101\t.\tA\t.\t30\tPASS\t."}}, {"SNP 0 nan"}},
        // A deletion's truth labels the same deletion; a SNP inside it with
        // other alleles does not.
        {"deletion",
         {{0, "chr1\t101\t.\tACGT\tA\t50\tPASS\t."},
          {1, "chr1\t101\t.\tACGT\tA\t20\tPASS\tDP=5"},
          {1, "chr1\t102\t.\tC\tT\t20\tPASS\tDP=6"}},
         {"SNP 0 6", "INDEL 1 20 5"}},
        // Each pair has its own last truth record.
        {"pairs apart",
         {{0, kTruthA}, {3, "chr1\t101\t.\tA\tG\t30\tPASS\tDP=7"}, {1, "chr1\t101\t.\tA\tG\t30\tPASS\tDP=8"}},
         {"SNP 0 7", "SNP 1 8"}},
    };
    Inputs inputs(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Somforestfit model = inputs.model();
        collect(model, c.stream);
        EXPECT_EQ(shown(model), c.samples);
    }
}

// An engine's copy: reset forgets the samples and the truth records seen
// (a shard's first call is not labelled by the shard before), newResult
// hands the samples over, merge appends them in the order given.
TEST(SomforestfitSamples, CopiesHandOverAndMergeInOrder) {
    Inputs inputs(1);
    Somforestfit own = inputs.model();
    std::unique_ptr<VariantModel> copy = own.clone();

    collect(*copy, {{0, kTruthA}, {1, "chr1\t101\t.\tA\tG\t30\tPASS\tDP=1"}});
    std::unique_ptr<VariantModel::Result> shard1 = copy->newResult();
    collect(*copy, {{1, "chr1\t101\t.\tA\tG\t30\tPASS\tDP=2"}});  // the truth record is still the last one
    copy->reset();
    collect(*copy, {{1, "chr1\t101\t.\tA\tG\t30\tPASS\tDP=3"}, {1, "chr1\t201\t.\tAT\tA\t30\tPASS\tDP=4"}});
    std::unique_ptr<VariantModel::Result> shard2 = copy->newResult();
    std::unique_ptr<VariantModel::Result> empty = copy->newResult();

    own.merge(*shard1);
    own.merge(*empty);
    own.mergeTaking(dynamic_cast<Somforestfit::Result&>(*shard2));
    EXPECT_TRUE(dynamic_cast<Somforestfit::Result&>(*shard2).types[1].features.empty());
    EXPECT_EQ(shown(own), (std::vector<std::string>{"SNP 1 1", "SNP 0 3", "INDEL 0 30 4"}));
    EXPECT_EQ(own.summary(), "");

    // The table: type, label, features; the shortest exact digits, NaN as
    // "nan".
    collect(own, {{1, "chr1\t301\t.\tA\tC\t0.1\tPASS\tDP=."}, {1, "chr1\t301\t.\tAC\tA\t0.1\tPASS\t."}});
    EXPECT_EQ(streamText([&](FILE* f) { EXPECT_TRUE(own.writeSamples(f)); }),
              "SNP\t1\t1\nSNP\t0\t3\nSNP\t0\t0\nINDEL\t0\t30\t4\nINDEL\t0\t0.1\tnan\n");
}

// A feature that does not compile names itself and the expected input.
TEST(SomforestfitSamples, UnknownFeatureFailsConstruction) {
    Inputs inputs(1);
    EXPECT_EQ(failureOf([&] { Somforestfit(inputs.list, {"DP"}, {"TLOD"}); }),
              "Unknown info field TLOD. Please use Zelkorin Somscan tumor/normal vcf as input.");
}

}  // namespace Somforestfit_test
