// The annotator registries (which builder serves a key for which algo), the
// header lines an annotator declares, its value setters and splitText.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace Annotator_test {

using namespace olvex::test;

namespace {

// Stands in for the algo that the specific builder is registered for. DerivedCallerAlgo adds
// nothing to it, so a lookup with that class shows whether the match also covers subclasses;
// OtherAlgo shares only the Algo base and must not match.
class CallerAlgo : public Algo {
public:
    explicit CallerAlgo(AlgoContext* ctx) : Algo(ctx, "TestCaller") {}
    void accumulate(const Shard*, Result*) override {}
    // No engine is needed: the tests use these algos only as lookup arguments and for their names.
    Engine* newEngine(AlgoContext*, int) override { return nullptr; }
};
class DerivedCallerAlgo : public CallerAlgo {
public:
    using CallerAlgo::CallerAlgo;
};
class OtherAlgo : public Algo {
public:
    explicit OtherAlgo(AlgoContext* ctx) : Algo(ctx, "TestOther") {}
    void accumulate(const Shard*, Result*) override {}
    Engine* newEngine(AlgoContext*, int) override { return nullptr; }
};

// The table carries no length, so the row with null pointers ends it. TEST_SHARED also appears in
// kSpecificRows, which makes the two builders compete for one key.
const AnnotationRow kGenericRows[] = {
    {ANNOTATION_INFO, "TEST_SHARED", "1", "Integer", "\"Shared key, generic\""},
    {ANNOTATION_FORMAT, "TEST_FMT", "1", "Integer", "\"Generic format key\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// Both rows are INFO keys, so a builder over this table adds two INFO entries and no FORMAT entry.
const AnnotationRow kSpecificRows[] = {
    {ANNOTATION_INFO, "TEST_SHARED", "1", "Integer", "\"Shared key, caller's own\""},
    {ANNOTATION_INFO, "TEST_OWN", "A", "Float", "\"Only the caller's\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class GenericAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext&) const override { setInfoInt(rec, "TEST_SHARED", 1); }
    // The builder's newRawData ends up here. SpecificAnnotator has no such function, and its
    // builder returns null instead.
    static Annotator::RawData* newRawData(const std::string& key) { return new SumRawData(key); }
};
class SpecificAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext&) const override { setInfoInt(rec, "TEST_SHARED", 10); }
};

// Counts by builder address rather than by key, so entries of other builders in the same registry
// do not disturb the result. Each comparison adds 0 or 1.
size_t entriesOf(const AnnotatorRegistry& registry, const AnnotatorBuilder* builder) {
    size_t n = 0;
    for (const auto& [key, b] : registry) n += b == builder;
    return n;
}

TEST(AnnotatorRegistry, BuildersResolvePerAlgo) {
    AlgoContext actx;
    CallerAlgo caller(&actx);
    DerivedCallerAlgo derived(&actx);
    OtherAlgo other(&actx);
    // Held by reference and taken before any builder exists: the same two objects must show the
    // entries appear and later vanish.
    const AnnotatorRegistry& info = infoAnnotatorRegistry();
    const AnnotatorRegistry& format = formatAnnotatorRegistry();
    {
        // The specific builder registers first: registration order must not
        // decide against the higher priority.
        AlgoSpecificAnnotatorBuilder<SpecificAnnotator, CallerAlgo> specific(kSpecificRows);
        // Constructing a builder is what registers it, one entry per table row in the registry of
        // the row's kind. The enclosing block sets its lifetime, so its end also tests the
        // removal.
        TemplateAnnotatorBuilder<GenericAnnotator> generic(kGenericRows);
        EXPECT_EQ(entriesOf(info, &generic), 1u);
        EXPECT_EQ(entriesOf(format, &generic), 1u);
        EXPECT_EQ(entriesOf(info, &specific), 2u);
        EXPECT_EQ(entriesOf(format, &specific), 0u);

        // A null algo means a lookup without a caller: it can reach the generic builder but not
        // the specific one. TEST_OWN therefore gives null both for OtherAlgo and for no algo.
        struct Case {
            const char* key;
            const Algo* algo;
            const AnnotatorBuilder* expected;
        } cases[] = {
            {"TEST_SHARED", &caller, &specific}, {"TEST_SHARED", &derived, &specific},
            {"TEST_SHARED", &other, &generic},   {"TEST_SHARED", nullptr, &generic},
            {"TEST_OWN", &caller, &specific},    {"TEST_OWN", &derived, &specific},
            {"TEST_OWN", &other, nullptr},       {"TEST_OWN", nullptr, nullptr},
            {"TEST_UNKNOWN", &caller, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.key) + " for " + (c.algo ? c.algo->name : "no algo"));
            EXPECT_EQ(selectAnnotatorBuilder(info, c.key, c.algo), c.expected);
        }
        EXPECT_EQ(selectAnnotatorBuilder(format, "TEST_FMT", &caller), &generic);
        EXPECT_EQ(selectAnnotatorBuilder(format, "TEST_SHARED", &caller), nullptr) << "an INFO key is not a FORMAT key";

        // Equal priorities: the first registered wins.
        TemplateAnnotatorBuilder<SpecificAnnotator> later(kGenericRows);
        // OtherAlgo keeps the specific builder out of the choice, leaving a tie between generic
        // and later, which both list TEST_SHARED.
        EXPECT_EQ(selectAnnotatorBuilder(info, "TEST_SHARED", &other), &generic);

        // The builders make their own annotator class, and only a class with
        // combiners hands out raw data.
        std::unique_ptr<Annotator> a(generic.newAnnotator(true));
        EXPECT_NE(dynamic_cast<GenericAnnotator*>(a.get()), nullptr);
        // Compares addresses: the annotator points at the builder's table and does not copy it, so
        // a table must outlive its annotators.
        EXPECT_EQ(a->rows, kGenericRows);
        EXPECT_TRUE(a->gvcf);
        std::unique_ptr<Annotator> s(specific.newAnnotator(false));
        EXPECT_NE(dynamic_cast<SpecificAnnotator*>(s.get()), nullptr);
        EXPECT_FALSE(s->gvcf);
        std::unique_ptr<Annotator::RawData> raw(generic.newRawData("TEST_SHARED"));
        EXPECT_NE(dynamic_cast<SumRawData*>(raw.get()), nullptr);
        // The temporary unique_ptr frees the object if one is returned against expectation.
        EXPECT_EQ(std::unique_ptr<Annotator::RawData>(specific.newRawData("TEST_OWN")), nullptr);
    }
    // Builders that go away take their entries with them.
    for (const char* key : {"TEST_SHARED", "TEST_OWN"}) EXPECT_EQ(info.count(key), 0u) << key;
    EXPECT_EQ(format.count("TEST_FMT"), 0u);
}

// Only selected keys get header lines, and every declared key inherited from
// an input header but not selected is removed.
TEST(Annotator, SetupHeaderKeepsOnlySelectedKeys) {
    ASSERT_TRUE(requireProgram("bcftools"));
    const AnnotationRow rows[] = {
        {ANNOTATION_INFO, "DP", "1", "Integer", "\"Combined depth across samples\""},
        {ANNOTATION_INFO, "MQ", "1", "Float", "\"RMS mapping quality\""},
        {ANNOTATION_FORMAT, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
        {ANNOTATION_FORMAT, "SB", "4", "Integer", "\"Per-sample component statistics\""},
        {0, nullptr, nullptr, nullptr, nullptr},
    };
    // The inherited lines cover each case: DP is declared and selected, so its line is replaced;
    // MQ and MIN_DP are declared but not selected, so they go; OTHER is not in the rows and stays.
    VCFHeader header;
    header.addDefinition("contig", "chr1", "length", "1000", nullptr);
    header.addInfo("MQ", "1", "Float", "\"an inherited MQ\"");
    header.addInfo("DP", "1", "Integer", "\"an inherited DP\"");
    header.addInfo("OTHER", "1", "Integer", "\"not declared here\"");
    header.addFormat("MIN_DP", "1", "Integer", "\"inherited\"");
    header.addStandardFormat("GT");
    header.addSample("S0");

    GenericAnnotator a(rows, false);
    a.infoNames = {"DP"};
    a.formatNames = {"SB"};
    a.setupHeader(header);

    TempDir dir;
    const std::string path = dir.file("h.vcf");
    std::string text;
    header.appendText(text);
    writeFile(path, text);
    // Reading the header back through bcftools also checks that the text parses as VCF.
    const std::string out = runOk({"bcftools", "view", "-h", path});
    EXPECT_NE(out.find("##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Combined depth across samples\">"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"Per-sample component statistics\">"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("##INFO=<ID=OTHER,"), std::string::npos) << out;
    EXPECT_EQ(out.find("ID=MQ,"), std::string::npos) << out;
    EXPECT_EQ(out.find("ID=MIN_DP,"), std::string::npos) << out;
    // The replaced DP line held this word too, so the check also catches an old definition kept
    // beside the new one.
    EXPECT_EQ(out.find("inherited"), std::string::npos) << out;
}

// None of the keys below is in kGenericRows: the setters go by infoNames, not by the declared
// rows.
TEST(Annotator, SettersWriteOnlySelectedKeys) {
    GenericAnnotator a(kGenericRows, false);
    a.infoNames = {"AC", "AF", "RU"};
    VCFRecord rec;
    a.setInfoInt(rec, "AC", 3);
    // A second call for the same key appends, so AC ends as 3, -1 in call order.
    a.setInfoInt(rec, "AC", -1);
    // Floats are written with two decimals: 0.126 becomes 0.13 and 1/3 becomes 0.33.
    a.setInfoFloat(rec, "AF", 0.126);
    a.setInfoFloat(rec, "AF", 1.0 / 3);
    // The value itself contains conversion marks and must come out unchanged, not be formatted a
    // second time.
    a.setInfo(rec, "RU", "%s", "%d%s");
    a.setInfoInt(rec, "AN", 4);
    a.setInfoFloat(rec, "MQ", 60);
    a.setInfo(rec, "NCC", "%d", 1);
    // Comparing the whole map also proves that AN, MQ and NCC left no key behind, not even an
    // empty one.
    EXPECT_EQ(rec.info, (VCFRecord::KeyValues{{"AC", {"3", "-1"}}, {"AF", {"0.13", "0.33"}}, {"RU", {"%d%s"}}}));
    EXPECT_TRUE(a.hasInfo("AC"));
    // INFO and FORMAT selections are separate sets.
    EXPECT_FALSE(a.hasFormat("AC"));
}

// Text with n separators gives n + 1 pieces, empty ones included, so "|" gives two. Empty text is
// the exception and gives none.
TEST(SplitText, PiecesBetweenSeparators) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},          {"a", {"a"}},      {"|", {"", ""}},          {"1,2|3,4", {"1,2", "3,4"}},
        {"|x", {"", "x"}}, {"x|", {"x", ""}}, {"a||b", {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        EXPECT_TRUE(splitText(c.text.data(), c.text.size(), '|', [&](const char* p, size_t n) {
            // Pieces come as pointer and length into the original text, with no terminator after
            // them, so the length is needed for the copy.
            got.emplace_back(p, n);
            return true;
        }));
        EXPECT_EQ(got, c.pieces) << '"' << c.text << '"';
    }
    // The callback stops the walk; the text is not read past its length.
    const std::string text = "a|b|c|d";
    std::vector<std::string> got;
    // Length 5 covers "a|b|c". The callback returns false on its second piece, so c is not
    // delivered and splitText passes the false on.
    EXPECT_FALSE(splitText(text.data(), 5, '|', [&](const char* p, size_t n) {
        got.emplace_back(p, n);
        return got.size() < 2;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    got.clear();
    // With the same length and no early stop, c ends at the limit and counts as a full piece,
    // while d lies beyond it.
    EXPECT_TRUE(splitText(text.data(), 5, '|', [&](const char* p, size_t n) {
        got.emplace_back(p, n);
        return true;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace

}  // namespace Annotator_test
