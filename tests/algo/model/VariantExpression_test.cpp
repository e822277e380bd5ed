// Feature expressions: values of expression lists on single lines, read as
// the VCF cache parses them and as records built from those lines; the
// construction failures with their texts; the compiled code; values on a
// bcftools call set against bcftools query; evaluation from many threads.
#include "algo/model/VariantExpression.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/DataReader.h"
#include "algo/model/BoostSpiritEvaluator.h"
#include "algo/model/VcfTextRecord.h"
#include "base/TextCodec.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"
#include "support/TestSupport.h"

namespace VariantExpression_test {

using namespace olvex::test;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

const char kMeta[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
    "##INFO=<ID=XS,Number=2,Type=Integer,Description=\"Two values\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"Mapping quality\">\n"
    "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD\">\n"
    "##INFO=<ID=NLOD,Number=1,Type=Float,Description=\"Normal LOD\">\n"
    "##INFO=<ID=_x1,Number=.,Type=Integer,Description=\"Underscore name\">\n"
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"In dbSNP\">\n"
    "##INFO=<ID=NAME,Number=1,Type=String,Description=\"Name\">\n"
    "##INFO=<ID=NT,Number=1,Description=\"No type\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fraction\">\n";
const char kTwoSamples[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";
const char kOneSample[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\n";
const char kNoSamples[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// One data line parsed by the VCF cache, and the header read with it.
struct OneLine {
    TempDir dir;
    VCFHeader header;
    std::unique_ptr<VCFCache> cache;
    std::vector<char> buffer;
    const VCFCache::Event* event = nullptr;

    OneLine(const std::string& headerText, const std::string& line) {
        const std::string path = dir.file("one.vcf");
        writeFile(path, headerText + line + "\n");
        indexVCFFile(path.c_str(), nullptr, nullptr);
        cache = std::make_unique<VCFCache>(path.c_str());
        event = cache->readFirstRecord(header, buffer);
    }
};

bool sameValue(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b));
}

std::string show(const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += std::to_string(x) + " ";
    return s;
}

struct ValueCase {
    std::vector<std::string> texts;
    std::string line;  // without CHROM and POS
    std::vector<double> expected;
    // A record made by textToVcfRecord keeps "." and missing values apart
    // from the raw line: the values where it gives others.
    std::optional<std::vector<double>> onRecord = std::nullopt;
    const char* columns = kTwoSamples;
};

TEST(VariantExpressionValues, EventAndRecordForms) {
    const std::vector<ValueCase> cases = {
        // Precedence, left associativity and signs.
        {{"1+2*3", "(1+2)*3", "2-3-4", "8/2/2", "-2*3", "- 2", "+DP", "DP-MQ*2"},
         "A\tG\t10\t.\tDP=5;MQ=1.5\tGT\t0/1\t0/0",
         {7, 9, -5, 2, -6, -2, 5, 2}},
        {{"2*-3", "-(-DP)", "- -3", "-(DP*MQ)", "+(-DP)", "2 - -DP"},
         "A\tG\t10\t.\tDP=5;MQ=2\tGT\t0/1\t0/0",
         {-6, 5, 3, -10, -5, 7}},
        // x/0 is 0.5 whatever x is; a NaN divisor divides; % is fmod.
        {{"DP/0", "TLOD/0", "0/0", "DP/-0", "DP/TLOD", "DP/(MQ-MQ)", "7%3", "-7%3", "DP%0", "DP%TLOD"},
         "A\tG\t10\t.\tDP=5;MQ=4\tGT\t0/1\t0/0",
         {0.5, 0.5, 0.5, 0.5, NaN, 0.5, 1, -1, NaN, NaN}},
        // Number forms.
        {{"1e3", ".5", "5.", "nan", "inf", "-inf", "1E-2", "INFINITY", "NaN(x)", "+.5e+1"},
         "A\tG\t10\t.\tDP=5\tGT\t0/1\t0/0",
         {1000, 0.5, 5, NaN, Inf, -Inf, 0.01, Inf, NaN, 5}},
        // Blanks between the tokens of a field, the name _x1.
        {{" AD <0> [ 1 ] ", "AD<0>[1]", "\t_x1 \n", "AD<1>"},
         "A\tG\t10\t.\t_x1=4\tGT:AD\t0/1:3,9\t0/0:7,0",
         {9, 9, 4, 7}},
        // "." and empty pieces read as 0; a list without subscript is its
        // sum; a subscript beyond the list is NaN; so is an absent field.
        {{"DP", "AF", "AF[0]", "AF[1]", "AF[2]", "TLOD", "XS[1]", "XS"},
         "A\tG,T\t10\t.\tDP=.;AF=0.1,0.3;XS=.,\tGT\t0/1\t0/0",
         {0, 0.4, 0.1, 0.3, NaN, NaN, 0, 0}},
        // A repeated INFO key counts by its last occurrence alone.
        {{"DP", "AF[0]", "AF[1]"}, "A\tG\t10\t.\tDP=3;AF=0.1,0.3;DP=7;AF=0.2\tGT\t0/1\t0/0", {7, 0.2, NaN}},
        // Items without a value text are skipped: the flag, and a key whose
        // "=" ends the item (the record keeps its empty value, which reads
        // as 0).
        {{"DP", "MQ", "TLOD"}, "A\tG\t10\t.\tDB;DP=;MQ=2;;TLOD=1e2\tGT\t0/1\t0/0", {NaN, 2, 100}, {{0, 2, 100}}},
        // Decimal numbers in every form: a leading "+", an exponent, one
        // too small for a double (0); a NaN is the missing value.
        {{"MQ", "TLOD", "NLOD", "DP", "QUAL"},
         "A\tG\t+1e1\t.\tMQ=+16;TLOD=2.5E0;NLOD=1e-400;DP=NaN\tGT\t0/1\t0/0",
         {16, 2.5, 0, NaN, 10}},
        // QUAL: "." is 0 on the line, NaN on a record; with a subscript too.
        {{"QUAL", "QUAL[3]+1"}, "A\tG\t.\t.\tDP=1\tGT\t0/1\t0/0", {0, 1}, {{NaN, NaN}}},
        {{"QUAL", "QUAL[3]+1"}, "A\tG\t30.5\t.\tDP=1\tGT\t0/1\t0/0", {30.5, 31.5}},
        // FORMAT values by sample; values beyond the keys are ignored; a
        // sample column without a value for a key leaves it NaN on the line
        // (the record holds one empty text: 0).
        {{"AF<0>-AF<1>", "DP<0>", "DP<1>", "AD<1>[1]"},
         "A\tG\t10\t.\t.\tGT:AF:DP\t0/1:0.3:12:99\t0/0:0.1",
         {0.2, 12, NaN, NaN},
         {{0.2, 12, 0, NaN}}},
        // A whole FORMAT value "." reads as 0 on the line; the record drops it.
        {{"DP<0>", "AD<0>", "AD<0>[1]"}, "A\tG\t10\t.\t.\tGT:AD:DP\t0/1:3,:.\t0/0:1,1:4", {0, 3, 0}, {{NaN, 3, 0}}},
        // An empty last value of a sample column is 0, not the number that
        // begins the next column.
        {{"AD<0>", "DP<1>"}, "A\tG\t10\t.\t.\tDP:AD\t7:\t9:1,2", {0, 9}},
        // A line without FORMAT and sample columns.
        {{"DP", "QUAL"}, "A\tG\t10\t.\tDP=2", {2, 10}, std::nullopt, kNoSamples},
        // One sample in the header.
        {{"AD<0>[0]/(DP+1)"}, "A\tG\t10\t.\tDP=9\tGT:AD\t0/1:5,4", {0.5}, std::nullopt, kOneSample},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.line);
        OneLine one(std::string(kMeta) + c.columns, "chr1\t100\t.\t" + c.line);
        ASSERT_NE(one.event, nullptr);
        VariantExpression expressions(one.header, c.texts);
        std::vector<double> out = {42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42};
        EXPECT_TRUE(expressions.evaluate(*one.event, out));
        ASSERT_EQ(out.size(), c.texts.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_TRUE(sameValue(out[i], c.expected[i])) << c.texts[i] << " on the line: " << show(out);

        VCFRecord record;
        textToVcfRecord(*one.event, one.header, record);
        EXPECT_TRUE(expressions.evaluate(record, out));
        const std::vector<double>& want = c.onRecord ? *c.onRecord : c.expected;
        ASSERT_EQ(out.size(), c.texts.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_TRUE(sameValue(out[i], want[i])) << c.texts[i] << " on the record: " << show(out);
    }
}

// A value that is not wholly a finite decimal number is refused, on the
// line and on the record, naming the field and the text: never read in part
// (hexadecimal, trailing text, blanks) nor as an infinity; a QUAL below 0 is
// refused too.
TEST(VariantExpressionValues, ValuesThatAreNoNumbersAreRefused) {
    const struct {
        const char* expression;
        const char* line;
        const char* message;
        bool onRecord;  // the record form reads QUAL when it is made
    } cases[] = {
        {"MQ", "A\tG\t10\t.\tMQ=0x10\tGT\t0/1\t0/0", "INFO MQ \"0x10\"", true},
        {"NLOD", "A\tG\t10\t.\tNLOD=3abc\tGT\t0/1\t0/0", "INFO NLOD \"3abc\"", true},
        {"NLOD", "A\tG\t10\t.\tNLOD= 7\tGT\t0/1\t0/0", "INFO NLOD \" 7\"", true},
        {"MQ", "A\tG\t10\t.\tMQ=1e400\tGT\t0/1\t0/0", "INFO MQ \"1e400\"", true},
        {"AF[1]", "A\tG,T\t10\t.\tAF=0.1,inf\tGT\t0/1\t0/0", "INFO AF \"inf\"", true},
        {"DP", "A\tG\t10\t.\tDP=-0x1p3\tGT\t0/1\t0/0", "INFO DP \"-0x1p3\"", true},
        {"AD<1>[0]", "A\tG\t10\t.\t.\tGT:AD\t0/1:3,4\t0/0:abc,0", "FORMAT AD \"abc\"", true},
        {"QUAL", "A\tG\t1e400\t.\tDP=1\tGT\t0/1\t0/0", "QUAL \"1e400\"", false},
        {"QUAL", "A\tG\tabc\t.\tDP=1\tGT\t0/1\t0/0", "QUAL \"abc\"", false},
        // A quality is never below 0, and no number is missing but ".".
        {"QUAL", "A\tG\t-1\t.\tDP=1\tGT\t0/1\t0/0", "QUAL \"-1\"", false},
        {"QUAL", "A\tG\tnan\t.\tDP=1\tGT\t0/1\t0/0", "QUAL \"nan\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        OneLine one(std::string(kMeta) + kTwoSamples, std::string("chr1\t100\t.\t") + c.line);
        ASSERT_NE(one.event, nullptr);
        VariantExpression expressions(one.header, {c.expression});
        std::vector<double> out;
        // QUAL is read by the shared QUAL reader, which says its range.
        const bool qual = std::string(c.message).rfind("QUAL", 0) == 0;
        const std::string want =
            std::string(c.message) + " is not a finite decimal number" + (qual ? " from 0 up" : "");
        try {
            expressions.evaluate(*one.event, out);
            ADD_FAILURE() << "read on the line";
        } catch (const DataValueError& e) {
            EXPECT_EQ(std::string(e.what()), want);
        }
        VCFRecord record;
        try {
            textToVcfRecord(*one.event, one.header, record);
            EXPECT_TRUE(c.onRecord);
            expressions.evaluate(record, out);
            ADD_FAILURE() << "read on the record";
        } catch (const DataValueError& e) {
            EXPECT_EQ(std::string(e.what()), want);
        }
    }
}

// A line with fewer sample columns than the header names, laid out as the
// cache lays out its events (the cache itself refuses such lines): the
// missing sample is NaN on both forms.
TEST(VariantExpressionValues, SampleMissingFromTheLine) {
    OneLine one(std::string(kMeta) + kTwoSamples, "chr1\t100\t.\tA\tG\t10\t.\tDP=3\tGT\t0/1\t0/0");
    std::string text = "chr1\t100\t.\tA\tG\t10\t.\tDP=3\tGT:DP:AD\t0/1:8:1,2";
    VCFCache::Event event;
    event.line = text.data();
    event.start = 99;
    event.end = 100;
    size_t at = 0;
    for (int column = 0; column < 9; ++column) {
        at = text.find('\t', at);
        text[at++] = '\0';
        if (column >= 1) event.offset[column - 1] = static_cast<uint32_t>(at);
    }
    VariantExpression expressions(one.header, {"DP<1>", "DP<0>", "AD<1>[0]", "AD<0>[1]"});
    std::vector<double> out;
    expressions.evaluate(event, out);
    EXPECT_TRUE(sameValue(out[0], NaN) && out[1] == 8 && sameValue(out[2], NaN) && out[3] == 2) << show(out);
    VCFRecord record;
    expressions.evaluate(textToVcfRecord(event, one.header, record), out);
    EXPECT_TRUE(sameValue(out[0], NaN) && out[1] == 8 && sameValue(out[2], NaN) && out[3] == 2) << show(out);
}

TEST(VariantExpressionValues, EmptyList) {
    OneLine one(std::string(kMeta) + kTwoSamples, "chr1\t100\t.\tA\tG\t10\t.\tDP=3\tGT\t0/1\t0/0");
    ASSERT_NE(one.event, nullptr);
    std::vector<double> out = {1, 2};
    VariantExpression none(one.header, {});
    EXPECT_TRUE(none.evaluate(*one.event, out));
    EXPECT_TRUE(out.empty());
    VCFRecord record;
    out = {1, 2};
    EXPECT_TRUE(none.evaluate(textToVcfRecord(*one.event, one.header, record), out));
    EXPECT_TRUE(out.empty());
}

TEST(VariantExpressionValues, DeepNesting) {
#if defined(__SANITIZE_THREAD__)
    // The parser's tree moves recurse once per level, and ThreadSanitizer
    // keeps the stack of every allocation: gigabytes at this depth.
    GTEST_SKIP() << "nesting 1024 deep is not parsed under ThreadSanitizer";
#endif
    OneLine one(std::string(kMeta) + kTwoSamples, "chr1\t100\t.\tA\tG\t10\t.\tDP=3\tGT\t0/1\t0/0");
    ASSERT_NE(one.event, nullptr);
    std::vector<double> out;
    // The deepest nesting accepted still evaluates, also when built on a
    // thread whose stack could not hold the parser's recursion.
    const int depth = BoostSpiritEvaluator::kMaxParenthesisDepth;
    struct Job {
        const VCFHeader* header;
        std::vector<std::string> texts;
        std::unique_ptr<VariantExpression> built;
        std::string failure;
    } job{&one.header,
          {std::string(depth, '(') + "DP" + std::string(depth, ')'), "-((((-DP))))"},
          nullptr,
          "(no failure)"};
    auto build = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
            j->built = std::make_unique<VariantExpression>(*j->header, j->texts);
        } catch (const std::exception& e) {
            j->failure = e.what();
        }
        return nullptr;
    };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 << 10), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, build, &job), 0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    ASSERT_TRUE(job.built) << job.failure;
    EXPECT_TRUE(job.built->evaluate(*one.event, out));
    EXPECT_EQ(out, (std::vector<double>{3, 3}));
}

struct FailureCase {
    std::vector<std::string> texts;
    std::string message;
};

TEST(VariantExpressionConstruction, FailuresWithTheirTexts) {
    const std::string expectation = "boost::spirit::qi::expectation_failure";
    const std::string tooDeep = std::string(1025, '(') + "1" + std::string(1025, ')');
    const std::vector<FailureCase> cases = {
        {{"2e"}, "Failed to parse expression 2e"},
        {{""}, "Failed to parse expression "},
        {{"  "}, "Failed to parse expression   "},
        {{"1 2"}, "Failed to parse expression 1 2"},
        {{"INFO"}, "Failed to parse expression INFO"},
        {{"Infinity_ratio"}, "Failed to parse expression Infinity_ratio"},
        {{"info2"}, "Failed to parse expression info2"},
        {{"nanoCount"}, "Failed to parse expression nanoCount"},
        {{"DP[1]<0>"}, "Failed to parse expression DP[1]<0>"},
        {{"DP @"}, "Failed to parse expression DP @"},
        {{"D\xc3\xa9P"}, "Failed to parse expression D\xc3\xa9P"},
        {{"DP", "MQ+", "2e"}, expectation},  // the first failing text counts
        {{"DP<x>"}, expectation},
        {{"DP[1"}, expectation},
        {{"DP<4294967296>"}, expectation},
        {{"(DP+MQ"}, expectation},
        {{"DP+"}, expectation},
        {{"DP*/MQ"}, expectation},
        {{"--DP"}, expectation},
        {{"()"}, expectation},
        {{tooDeep}, "Failed to compile expression " + tooDeep},
        {{"ZZ"}, "Unknown info field ZZ"},
        {{"AA<0>+ZZ"}, "Unknown info field ZZ"},  // no sample orders first
        {{"AA<0>", "ZZ"}, "Unknown info field ZZ"},
        {{"ZZ<0>"}, "Unknown genotype field ZZ"},
        {{"QUAL<0>"}, "Unknown genotype field QUAL"},
        {{"qual"}, "Unknown info field qual"},
        {{"AD<2>"}, "Invalid sample index 2"},
        {{"AD<4294967295>"}, "Invalid sample index 4294967295"},
        {{"NAME"}, "Non-numeric field NAME"},
        {{"DB"}, "Non-numeric field DB"},
        {{"NT"}, "Non-numeric field NT"},
        {{"GT<1>"}, "Non-numeric field GT"},
        {{"DP[0]"}, "Subscript for scalar field DP"},
        {{"DP<0>[0]"}, "Subscript for scalar field DP"},
        {{"XS[2]"}, "Subscript out of bound for array field XS"},
    };
    OneLine one(std::string(kMeta) + kTwoSamples, "chr1\t100\t.\tA\tG\t10\t.\tDP=3\tGT\t0/1\t0/0");
    for (const FailureCase& c : cases) {
        std::string what = "(no failure)";
        try {
            VariantExpression expressions(one.header, c.texts);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        EXPECT_EQ(what, c.message) << c.texts.back();
    }
}

TEST(VariantExpressionCode, StackMachineAndSharedSlots) {
    OneLine one(std::string(kMeta) + kTwoSamples, "chr1\t100\t.\tA\tG\t10\t.\tDP=3\tGT\t0/1\t0/0");
    using E = BoostSpiritEvaluator;
    E evaluator(one.header, {"DP-MQ*TLOD", "1+1", " AD <0> [ 1 ] *DP", "AD<0>[1]+QUAL+AD<0>", "QUAL%2"});
    EXPECT_EQ(evaluator.code(), (std::vector<int32_t>{E::PUSH_VALUE,
                                                      0,
                                                      E::PUSH_VALUE,
                                                      1,
                                                      E::PUSH_VALUE,
                                                      2,
                                                      E::MULTIPLY,
                                                      E::SUBTRACT,
                                                      E::RETURN,  //
                                                      E::PUSH_CONSTANT,
                                                      0,
                                                      E::PUSH_CONSTANT,
                                                      1,
                                                      E::ADD,
                                                      E::RETURN,  //
                                                      E::PUSH_VALUE,
                                                      3,
                                                      E::PUSH_VALUE,
                                                      0,
                                                      E::MULTIPLY,
                                                      E::RETURN,  //
                                                      E::PUSH_VALUE,
                                                      3,
                                                      E::PUSH_VALUE,
                                                      4,
                                                      E::ADD,
                                                      E::PUSH_VALUE,
                                                      5,
                                                      E::ADD,
                                                      E::RETURN,  //
                                                      E::PUSH_VALUE,
                                                      4,
                                                      E::PUSH_CONSTANT,
                                                      2,
                                                      E::MODULO,
                                                      E::RETURN}));
    EXPECT_EQ(evaluator.starts(), (std::vector<int>{0, 9, 15, 21, 30}));
    // Equal literals keep a constant each; equal variables share a slot.
    EXPECT_EQ(evaluator.constants(), (std::vector<double>{1, 1, 2}));
    EXPECT_EQ(evaluator.variables().size(), 6u);
    EXPECT_EQ(evaluator.stackNeed(), 3);
}

// Values on a call set of bcftools against those bcftools query prints of
// the same fields.
TEST(VariantExpressionOracle, BcftoolsCallSet) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string calls = dir.file("calls.vcf");
    const CommandResult made =
        run({"bash", "-c",
             "set -o pipefail; bcftools mpileup -a AD,DP -r chr1 -f " + dataPath("sim/ref.fa") + " " +
                 dataPath("sim/sim.bam") + " 2>/dev/null | bcftools call -mv -Ov -o " + calls + " 2>/dev/null"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<std::string> rows =
        splitLines(runOk({"bcftools", "query", "-f", "%QUAL\t%INFO/DP[\t%AD]\n", calls}));
    ASSERT_GT(rows.size(), 50u);

    // The rows' values as the language reads them: "." is 0.
    auto number = [](const std::string& text) { return strtod(text.c_str(), nullptr); };
    std::vector<std::vector<double>> expected;
    for (const std::string& row : rows) {
        const std::vector<std::string> fields = splitByChar(row, '\t');
        ASSERT_EQ(fields.size(), 3u) << row;
        const std::vector<std::string> ad = splitByChar(fields[2], ',');
        ASSERT_GE(ad.size(), 2u) << row;
        const double qual = number(fields[0]), dp = number(fields[1]);
        const double ad0 = number(ad[0]), ad1 = number(ad[1]);
        double sum = 0;
        for (const std::string& a : ad) sum += number(a);
        expected.push_back({qual, dp, ad0, ad1, dp + 1 == 0 ? 0.5 : ad1 / (dp + 1), sum});
    }

    indexVCFFile(calls.c_str(), nullptr, nullptr);
    VCFCache cache(calls.c_str());
    VCFHeader header;
    cache.readHeader(header);
    VariantExpression expressions(header, {"QUAL", "DP", "AD<0>[0]", "AD<0>[1]", "AD<0>[1]/(DP+1)", "AD<0>"});
    cache.setContig("chr1");
    cache.advance(0, 1u << 30);
    std::vector<const VCFCache::Event*> events;
    cache.query(0, 1u << 30, events);
    ASSERT_EQ(events.size(), expected.size());
    std::vector<double> out;
    VCFRecord record;
    for (size_t r = 0; r < events.size(); ++r) {
        expressions.evaluate(*events[r], out);
        EXPECT_EQ(out, expected[r]) << rows[r];
        expressions.evaluate(textToVcfRecord(*events[r], header, record), out);
        EXPECT_EQ(out, expected[r]) << rows[r];
    }
}

// One evaluator, eight threads at once: every thread's values equal those
// of one thread. The ThreadSanitizer build (OLVEX_TSAN) runs it too.
TEST(VariantExpressionThreads, OneEvaluatorManyThreads) {
    TempDir dir;
    const std::string path = dir.file("many.vcf");
    std::string text = std::string(kMeta) + kTwoSamples;
    for (int i = 1; i <= 400; ++i)
        text += "chr1\t" + std::to_string(i * 10) + "\t.\tA\tG\t" + std::to_string(i % 50) +
                ".5\t.\tDP=" + std::to_string(i) + ";AF=0." + std::to_string(i % 10) +
                ",0.2\tGT:AD:AF\t0/1:" + std::to_string(i) + "," + std::to_string(i % 7) +
                ":0.3\t0/0:" + std::to_string(i % 3) + ",1:0.1\n";
    writeFile(path, text);
    indexVCFFile(path.c_str(), nullptr, nullptr);
    VCFCache cache(path.c_str());
    VCFHeader header;
    cache.readHeader(header);
    cache.setContig("chr1");
    cache.advance(0, 100000);
    std::vector<const VCFCache::Event*> events;
    cache.query(0, 100000, events);
    ASSERT_EQ(events.size(), 400u);

    const VariantExpression expressions(
        header, {"QUAL", "DP/(AF+1)", "AD<0>[1]-AD<1>[0]", "AF<0>-AF<1>", "AD<0>%3", "AF[1]*DP", "(DP+QUAL)/AD<1>"});
    std::vector<std::vector<double>> single(events.size());
    for (size_t r = 0; r < events.size(); ++r) expressions.evaluate(*events[r], single[r]);

    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::vector<double> out;
            VCFRecord record;
            for (int round = 0; round < 5; ++round)
                for (size_t r = 0; r < events.size(); ++r) {
                    const size_t k = (r + t * 50) % events.size();
                    expressions.evaluate(*events[k], out);
                    if (out != single[k]) ++mismatches[t];
                    expressions.evaluate(textToVcfRecord(*events[k], header, record), out);
                    if (out != single[k]) ++mismatches[t];
                }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace

}  // namespace VariantExpression_test
