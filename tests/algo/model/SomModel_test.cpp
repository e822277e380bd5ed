// The random-forest model set: loading sealed files (and the ways a load
// fails), and the output line predict builds for a table of input lines.
#include "algo/model/SomModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/ModelFile.h"
#include "algo/model/ForestPayload.h"
#include "algo/model/VariantModel.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/ForestFixtures.h"
#include "support/TestSupport.h"
#include "support/VcfEventLine.h"

namespace SomModel_test {

using namespace olvex::test;

namespace {

// The tests rest on the two sample names, TUMOR and NORMAL, and on the DP line standing directly
// before the AD line, because one load case cuts out the text between those two to get a header
// without DP.
const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "##INFO=<ID=ML_PROB,Number=.,Type=Float,Description=\"Probability\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fraction\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// SNPs scored on DP, indels on AD[1].
ForestPayload payload(float snpCutoff, float indelCutoff) {
    ForestPayload p;
    // Index 0 holds the SNP entry and index 1 the indel entry, the same numbers variantType
    // returns. Each entry lists exactly one feature because its forest takes one; a different
    // count makes the load fail.
    p[0] = {snpCutoff, "RF", {"DP"}, missingOrLowForest(1).write()};
    p[1] = {indelCutoff, "RF", {"AD[1]"}, missingOrLowForest(2).write()};
    return p;
}

// A model together with the inputs it reads records by. The inputs member must stay declared
// before the model: members are built in declaration order, and the model is constructed from it.
struct Loaded {
    ModelInputs inputs;
    SomModel model{inputs};

    explicit Loaded(const std::string& payloadText, std::vector<std::string> headers = {kHeader}) {
        for (const std::string& text : headers) {
            inputs.headers.push_back(std::make_unique<VCFHeader>());
            inputs.headers.back()->readText(text);
        }
        // Parsing comes after the headers are read, because the features' INFO fields are looked
        // up in every input header. An error thrown here leaves the constructor, which is how
        // loadError gets its message.
        model.parsePayload(payloadText);
    }

    // Runs one input line through predict and returns either the written output line with its
    // newline or "unscored, no " and the feature without a value. The first header supplies the
    // sample columns to print, so at least one header is needed; a third column in the input has
    // no name there and is not written.
    std::string predicted(const std::string& line) {
        VcfEventLine in(line);
        VCFRecord out;
        std::string_view missing;
        // On false, predict has set the view to the text of the feature that gave no number. It is
        // copied into the returned string at once, and the output record is not used.
        if (!model.predict(in.event, out, &missing)) return "unscored, no " + std::string(missing);
        std::string text;
        out.appendText(text, inputs.headers.front()->samples);
        return text;
    }
};

// Returns the load's error message, or "(loaded)" when nothing was thrown, so that an unexpected
// success shows up as a mismatch in the caller's comparison.
std::string loadError(const std::string& payloadText, std::vector<std::string> headers = {kHeader}) {
    try {
        Loaded loaded(payloadText, headers);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(loaded)";
}

}  // namespace

TEST(SomModel, PredictsTheOutputLine) {
    Loaded loaded(writeForestPayload(payload(0.5f, 0.5f)));
    // One model serves all cases. With both cutoffs at 0.5, DP=2 gets probability 1 and passes,
    // while DP=50 gets 0 and is rejected. The expected lines also fix the writer's form: QUAL with
    // two decimals and INFO keys in name order, so ML_PROB=0.33;DP=2 comes out with DP first.
    const struct {
        const char* name;
        const char* line;
        const char* written;
    } cases[] = {
        {"typed SNP by the first ALT", "chr1\t100\trs1\tA\tG,AT\t30\t.\tDP=2\tGT\t0/1\t0/0",
         "chr1\t100\trs1\tA\tG,AT\t30.00\tPASS\tDP=2;ML_PROB=1.00\tGT\t0/1\t0/0\n"},
        {"typed INDEL by the first ALT; AD written back, AD[1] scored",
         "chr1\t100\t.\tA\tAT,G\t30\tPASS\tAD=3,5\tGT\t0/1\t0/0",
         "chr1\t100\t.\tA\tAT,G\t30.00\tPASS\tAD=3,5;ML_PROB=1.00\tGT\t0/1\t0/0\n"},
        {"ALT . is an INDEL", "chr1\t100\t.\tA\t.\t30\t.\tAD=3,35;DP=2\tGT\t0/0\t0/0",
         "chr1\t100\t.\tA\t.\t30.00\tMLrejected\tAD=3,35;DP=2;ML_PROB=0.00\tGT\t0/0\t0/0\n"},
        {"own filter kept, no PASS", "chr1\t100\t.\tA\tG\t30\tLowQual\tDP=2\tGT\t0/1\t0/0",
         "chr1\t100\t.\tA\tG\t30.00\tLowQual\tDP=2;ML_PROB=1.00\tGT\t0/1\t0/0\n"},
        {"own filter and the rejection", "chr1\t100\t.\tA\tG\t30\tLowQual\tDP=50\tGT\t0/1\t0/0",
         "chr1\t100\t.\tA\tG\t30.00\tLowQual;MLrejected\tDP=50;ML_PROB=0.00\tGT\t0/1\t0/0\n"},
        {"PASS dropped before the rejection", "chr1\t100\t.\tA\tG\t30\tPASS\tDP=50\tGT\t0/1\t0/0",
         "chr1\t100\t.\tA\tG\t30.00\tMLrejected\tDP=50;ML_PROB=0.00\tGT\t0/1\t0/0\n"},
        {"QUAL . stays .", "chr1\t100\t.\tA\tG\t.\t.\tDP=2\tGT\t0/1\t0/0",
         "chr1\t100\t.\tA\tG\t.\tPASS\tDP=2;ML_PROB=1.00\tGT\t0/1\t0/0\n"},
        {"ML_PROB appended to the line's own", "chr1\t100\t.\tA\tG\t30\t.\tML_PROB=0.33;DP=2\tGT\t0/1\t0/0",
         "chr1\t100\t.\tA\tG\t30.00\tPASS\tDP=2;ML_PROB=0.33,1.00\tGT\t0/1\t0/0\n"},
        {"extra sample column dropped", "chr1\t100\t.\tA\tG\t30\t.\tDP=2\tGT:AF\t0/1:0.5,0.1\t0/0:0\t1/1:1",
         "chr1\t100\t.\tA\tG\t30.00\tPASS\tDP=2;ML_PROB=1.00\tGT:AF\t0/1:0.5,0.1\t0/0:0\n"},
        // A forest would take the missing value for the lowest of all.
        {"a missing feature is not scored", "chr1\t100\t.\tA\tG\t30\t.\tSOMATIC\tGT\t0/1\t0/0", "unscored, no DP"},
        {"nor one of the other type", "chr1\t100\t.\tA\tAT\t30\t.\tAD=3\tGT\t0/1\t0/0", "unscored, no AD[1]"},
        {"symbolic REF", "chr1\t100\t.\t<NON_REF>\tG\t30\t.\tDP=50\tGT\t0/1\t0/0",
         // The record writer prints a REF that is not A, C, G or T as N.
         "chr1\t100\t.\tN\tG\t30.00\tMLrejected\tDP=50;ML_PROB=0.00\tGT\t0/1\t0/0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loaded.predicted(c.line), c.written);
    }
}

TEST(SomModel, RecordFieldsAndTypes) {
    Loaded loaded(writeForestPayload(payload(0.5f, 0.5f)));
    VcfEventLine in("chr2\t7\tid7\t<NON_REF>\tC,<*>\t.\tq10;LowQual\tAD=3,35;FLAG;E=\tGT:AF\t0/1:0.25\t.");
    VCFRecord r;
    loaded.model.recordFromEvent(in.event, r);
    EXPECT_EQ(r.chrom, "chr2");
    // POS 7 in the text counts from one, while pos counts from zero.
    EXPECT_EQ(r.pos, 6u);
    EXPECT_EQ(r.id, "id7");
    EXPECT_TRUE(isSymbolicCode(r.ref));
    // The symbolic REF counts as a single base, not by the nine characters of its text, so with
    // the first ALT C the record is a SNP. The second ALT has no say.
    EXPECT_EQ(SomModel::variantType(r), 0u);
    ASSERT_EQ(r.alts.size(), 2u);
    // QUAL "." is held as NaN, which equals nothing, itself included, so it needs isnan.
    EXPECT_TRUE(std::isnan(r.qual));
    EXPECT_EQ(r.filters, (std::set<std::string>{"LowQual", "q10"}));
    EXPECT_EQ(r.info["AD"], (VCFRecord::Values{"3", "35"}));
    // The count is checked first because operator[] would insert an empty entry for an absent key
    // and the check would then pass for nothing.
    EXPECT_TRUE(r.info.count("FLAG") && r.info["FLAG"].empty());
    // A key with an equals sign but no value keeps the sign in its name, which tells it apart from
    // a plain flag E.
    EXPECT_TRUE(r.info.count("E=") && r.info["E="].empty());
    EXPECT_EQ(r.format["TUMOR"]["AF"], VCFRecord::Values{"0.25"});
    EXPECT_EQ(r.format["NORMAL"]["GT"], VCFRecord::Values{"."});
    // The lone "." fills GT only; a FORMAT key the sample column stops short of is absent, not
    // empty.
    EXPECT_EQ(r.format["NORMAL"].count("AF"), 0u);
}

// Whatever a feature reads, a record for which it gives no number is left
// unscored: QUAL ".", an absent field, a subscript past the values.
TEST(SomModel, AFeatureWithoutANumberLeavesTheRecordUnscored) {
    ForestPayload p;
    p[0] = {0.5f, "RF", {"QUAL"}, missingOrLowForest(1).write()};
    // A feature may be arithmetic over several values. AD=3,40 gives 37, which this forest
    // rejects; AD=3 has no second value, and the whole expression is then reported, not just
    // AD[1].
    p[1] = {0.5f, "RF", {"AD[1]-AD[0]"}, missingOrLowForest(2).write()};
    Loaded loaded(writeForestPayload(p));
    const struct {
        const char* line;
        const char* written;
    } cases[] = {
        {"chr1\t100\t.\tA\tG\t.\t.\tDP=2\tGT\t0/1\t0/0", "unscored, no QUAL"},
        {"chr1\t100\t.\tA\tG\t3.5\t.\tDP=2\tGT\t0/1\t0/0",
         "chr1\t100\t.\tA\tG\t3.50\tPASS\tDP=2;ML_PROB=1.00\tGT\t0/1\t0/0\n"},
        {"chr1\t100\t.\tA\tAT\t30\t.\tAD=3\tGT\t0/1\t0/0", "unscored, no AD[1]-AD[0]"},
        {"chr1\t100\t.\tA\tAT\t30\t.\tAD=3,40\tGT\t0/1\t0/0",
         "chr1\t100\t.\tA\tAT\t30.00\tMLrejected\tAD=3,40;ML_PROB=0.00\tGT\t0/1\t0/0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(loaded.predicted(c.line), c.written) << c.line;
}

TEST(SomModel, CutoffIsNotPassedAtEquality) {
    // The forests give these lines 1 and 0 exactly: a cutoff equal to p rejects.
    Loaded atOne(writeForestPayload(payload(1.0f, 0.0f)));
    // The probability must exceed the cutoff: 1 > 1 is false, so even a full vote is rejected
    // here.
    EXPECT_EQ(atOne.predicted("chr1\t100\t.\tA\tG\t30\t.\tDP=2\tGT\t0/1\t0/0"),
              "chr1\t100\t.\tA\tG\t30.00\tMLrejected\tDP=2;ML_PROB=1.00\tGT\t0/1\t0/0\n");
    // The same at the other end: 0 > 0 is false, so a cutoff of 0 still rejects a record without
    // votes.
    EXPECT_EQ(atOne.predicted("chr1\t100\t.\tA\tAT\t30\t.\tAD=9,40\tGT\t0/1\t0/0"),
              "chr1\t100\t.\tA\tAT\t30.00\tMLrejected\tAD=9,40;ML_PROB=0.00\tGT\t0/1\t0/0\n");
}

TEST(SomModel, LoadsSealedFilesAndRefusesBadOnes) {
    TempDir dir;
    const ForestPayload good = payload(0.3f, 0.5f);
    ASSERT_TRUE(writeModelFile(dir.file("m.model"), forestPayloadHeader(), writeForestPayload(good)));
    ModelInputs inputs;
    inputs.headers.push_back(std::make_unique<VCFHeader>());
    inputs.headers.back()->readText(kHeader);
    SomModel model(inputs);
    model.load(dir.file("m.model"));
    // Compared exactly, since the cutoff must come back from the file as the same float.
    EXPECT_EQ(model.entry(0).cutoff, 0.3f);
    EXPECT_EQ(model.entry(1).features, std::vector<std::string>{"AD[1]"});
    EXPECT_EQ(model.entry(1).modelType, "RF");
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> value(-5.0f, 60.0f);
    for (size_t t = 0; t < 2; ++t) {
        SCOPED_TRACE(kForestVariantTypes[t]);
        EXPECT_EQ(model.entry(t).forest.write(), good[t].forestText);
        // A forest read straight from the payload text is the yardstick: the loaded one must give
        // identical probabilities, also for the roughly one row in five whose value is masked as
        // missing.
        RandomForest written;
        written.read(good[t].forestText);
        int differing = 0;
        for (int i = 0; i < 1000; ++i) {
            const float row = value(rng);
            const unsigned char mask = rng() % 5 == 0;
            differing += written.predictProb(&row, &mask) != model.entry(t).forest.predictProb(&row, &mask);
        }
        EXPECT_EQ(differing, 0);
    }

    try {
        model.load(dir.file("absent.model"));
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load the model file.");
    }

    const std::string suffix = ". Please use Zelkorin Somscan tumor/normal vcf as input.";
    ForestPayload unknown = good;
    unknown[1].features = {"FOO"};
    ForestPayload twoForOne = good;
    // Both names are known fields, so the lookup succeeds and the load reaches the comparison of
    // two listed features with the forest's one.
    twoForOne[0].features = {"DP", "QUAL"};
    std::string noDp = kHeader;
    noDp.erase(noDp.find("##INFO=<ID=DP"), noDp.find("##INFO=<ID=AD") - noDp.find("##INFO=<ID=DP"));
    const struct {
        const char* name;
        std::string payload;
        std::vector<std::string> headers;
        std::string error;
    } cases[] = {
        {"unknown INFO field", writeForestPayload(unknown), {kHeader}, "Unknown info field FOO" + suffix},
        {"a later header lacks a field", writeForestPayload(good), {kHeader, noDp}, "Unknown info field DP" + suffix},
        {"an empty feature",
         writeForestPayload(good).replace(writeForestPayload(good).find("\"DP\""), 4, "\",DP\""),
         {kHeader},
         "Failed to parse expression " + suffix},
        {"features and forest disagree",
         writeForestPayload(twoForOne),
         {kHeader},
         "The SNP forest of the model takes 1 features, but the model lists 2"},
        {"payload type error", R"({"Models":[]})", {kHeader}, "cannot use operator[] with array"},
        {"no input header", writeForestPayload(good), {}, "The model set has no input VCF header to read records by"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loadError(c.payload, c.headers), c.error);
    }
    // A failed load leaves the loaded model as it was.
    EXPECT_THROW(model.parsePayload(writeForestPayload(unknown)), std::runtime_error);
    // Entry 1 is the one the refused payload changed, to FOO; entry 0 lists the same features in
    // both and could not show a partial load.
    EXPECT_EQ(model.entry(1).features, std::vector<std::string>{"AD[1]"});
}

}  // namespace SomModel_test
