// The raw-data combiners as sequences of accumulate, reset and format, with
// what each step returns and what the combiner then formats.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/RawData.h"

namespace RawData_test {

namespace {

// One call on a combiner together with its expected outcome. The helpers below fill it by
// position, so reordering the members would silently break or misassign their initialisers. An
// accumulate step uses amap and text, a format step uses value, and a reset step uses neither.
struct Step {
    enum Op { kAccumulate, kReset, kFormat } op;
    // Indexed by output allele; each entry is the group of the input text that feeds it, or -1 for
    // none. With {0, -1, 1}, "1,2|3,4" adds 1,2 to allele 0 and 3,4 to allele 2.
    std::vector<int32_t> amap;
    std::string text;
    bool ok = true;     // accumulate's or format's answer
    std::string value;  // what format writes when ok
};

// For sums and medians, whose texts hold a single number with no allele groups; the one-entry map
// merely satisfies accumulate's signature.
Step acc(const std::string& text, bool ok = true, std::vector<int32_t> amap = {0}) {
    return {Step::kAccumulate, std::move(amap), text, ok, ""};
}
// The map comes first and has no default, because in the per-allele cases it decides where each
// group lands.
Step accMap(std::vector<int32_t> amap, const std::string& text, bool ok = true) {
    return {Step::kAccumulate, std::move(amap), text, ok, ""};
}
Step reset() { return {Step::kReset, {}, "", true, ""}; }
Step fmt(const std::string& value) { return {Step::kFormat, {}, "", true, value}; }
// Expects format to answer false; the runner then leaves the key and value unchecked.
Step nothing() { return {Step::kFormat, {}, "", false, ""}; }

// A fresh combiner and the calls made on it in order. State carries over from step to step, so a
// later format also shows what a rejected accumulate left behind.
struct Case {
    const char* name;
    // Returns a new object that the caller must own; the runner puts it in a unique_ptr.
    std::function<Annotator::RawData*()> make;
    std::vector<Step> steps;
};

TEST(RawData, AccumulateResetFormat) {
    auto sum = [] { return new SumRawData("DP"); };
    auto median = [] { return new MedianRawData("MQ"); };
    // The 2 is how many numbers each allele's group must hold; rawMq below takes one.
    auto sbTable = [] { return new ASSumRawData<int32_t>("AS_SB_TABLE", 2); };
    auto rawMq = [] { return new ASSumRawData<double>("AS_RAW_MQ", 1); };
    // Groups here are value,count pairs, and counts of equal values add up: "20,1" and then "20,2"
    // give "20,3".
    auto histogram = [] { return new ASKVRawData<int, int>("AS_RAW_MQRankSum"); };
    const std::vector<int32_t> twoAlleles = {0, 1}, lacksMiddle = {0, -1, 1};
    // Three results worth tracing. The median of 3, 1, 2, 10 sorts to 1, 2, 3, 10 and takes index
    // 4 / 2 = 2, hence 3. A sum that has met a text not made of digits alone is written with three
    // decimals even when whole: -3 + 5 gives 2.000. With map {1, 0}, "1|0.25" adds crosswise to
    // 1.5 and 2, giving 1.750 and 3.000.
    const Case cases[] = {
        {"sum of integers", sum, {acc("10"), acc("5"), fmt("15")}},
        {"sum with a fraction", sum, {acc("10"), acc("2.5"), fmt("12.500")}},
        {"sum of nothing", sum, {nothing()}},
        {"sum: a signed or exponent text is not an integer", sum, {acc("-3"), acc("5"), fmt("2.000")}},
        {"sum: 1e2 is a number but not digits", sum, {acc("1e2"), fmt("100.000")}},
        // A rejected text changes nothing, the total and the integer state
        // included.
        {"sum: rejected texts",
         sum,
         {acc("10"), acc("5 ", false), acc(" 5", false), acc("0x10", false), acc("inf", false), acc("nan", false),
          acc("1e999", false), acc("+-1", false), acc("2.5x", false), fmt("10")}},
        {"sum: an empty text adds nothing", sum, {acc(""), nothing(), acc("7"), acc(""), fmt("7")}},
        {"sum: reset forgets", sum, {acc("10"), reset(), nothing(), acc("1.5"), fmt("1.500")}},
        {"sum: an integer total beyond int32 saturates", sum, {acc("3000000000"), fmt("2147483647")}},
        {"median: upper middle of an even count", median, {acc("3"), acc("1"), acc("2"), acc("10"), fmt("3")}},
        {"median: odd count", median, {acc("5"), acc("1"), acc("3"), fmt("3")}},
        {"median: fractions", median, {acc("2.5"), acc("1"), fmt("2.500")}},
        {"median of nothing", median, {nothing(), acc("x", false), nothing()}},
        {"median: a rejected text is left out", median, {acc("1"), acc("9z", false), fmt("1")}},
        {"median: reset", median, {acc("4"), reset(), nothing(), acc("6"), fmt("6")}},
        // Output allele 1 is absent from the input: its sums stay 0.
        {"per-allele sum", sbTable, {accMap(lacksMiddle, "1,2|3,4"), fmt("1,2|0,0|3,4")}},
        // Numbers of groups before the failing one, and of the failing group
        // before its failing number, stay.
        {"per-allele sum: a short group is rejected",
         sbTable,
         {accMap(lacksMiddle, "1,2|3,4"), accMap(lacksMiddle, "1,2|3", false), fmt("2,4|0,0|6,4")}},
        {"per-allele sum: a long group is rejected", sbTable, {accMap(twoAlleles, "1,2,3|4,5", false), fmt("1,2|0,0")}},
        {"per-allele sum: an empty group is rejected", sbTable, {accMap(twoAlleles, "1,2|", false), fmt("1,2|0,0")}},
        {"per-allele sum: an empty number is rejected", sbTable, {accMap(twoAlleles, "1,|2,3", false), fmt("1,0|0,0")}},
        {"per-allele sum: a map entry past the input's groups is rejected",
         sbTable,
         {accMap(lacksMiddle, "1,2", false), fmt("1,2|0,0|0,0")}},
        {"per-allele sum: decimal only, leading zeros included",
         sbTable,
         {accMap(twoAlleles, "010,1|-1,2"), accMap(twoAlleles, "0x10,0|0,0", false),
          accMap(twoAlleles, "0,0|0,+2", false), fmt("10,1|-1,2")}},
        {"per-allele sum: bad numbers",
         sbTable,
         {accMap(twoAlleles, "8x,1|0,0", false), accMap(twoAlleles, "1.5,1|0,0", false),
          accMap(twoAlleles, "0x,1|0,0", false), accMap(twoAlleles, "2147483648,1|0,0", false), fmt("0,0|0,0")}},
        {"per-allele sum: int32 overflow is rejected",
         sbTable,
         {accMap(twoAlleles, "2147483647,0|0,0"), accMap(twoAlleles, "1,0|0,0", false), fmt("2147483647,0|0,0")}},
        {"per-allele sum of nothing", sbTable, {nothing(), accMap(twoAlleles, "1,1|1,1"), reset(), nothing()}},
        {"per-allele sum of doubles",
         rawMq,
         {accMap(twoAlleles, "1.5|2"), accMap({1, 0}, "1|0.25"), fmt("1.750|3.000")}},
        {"histograms", histogram, {accMap(twoAlleles, "20,1|30,2"), accMap(twoAlleles, "20,2|"), fmt("20,3|30,2")}},
        {"histograms after a reset",
         histogram,
         {accMap(twoAlleles, "20,1|30,2"), reset(), fmt("|"), accMap(twoAlleles, "30,5|7,1"), fmt("30,5|7,1")}},
        {"histograms: the map reorders and skips alleles",
         histogram,
         {accMap({1, -1, 0}, "20,1|030,2"), fmt("30,2||20,1")}},
        {"histograms: an odd count is rejected, earlier pairs stay",
         histogram,
         {accMap(twoAlleles, "5,1|20,1,30", false), fmt("5,1|20,1")}},
        {"histograms: zero counts are not written", histogram, {accMap(twoAlleles, "5,0,6,1|7,0"), fmt("6,1|")}},
        {"histograms: a map entry past the input's groups is rejected",
         histogram,
         {accMap({0, 2}, "1,1|2,2", false), fmt("1,1|")}},
        {"histograms: bad numbers",
         histogram,
         {accMap(twoAlleles, "1,x|", false), accMap(twoAlleles, "1.0,1|", false)}},
        {"histograms with an empty allele map", histogram, {accMap({}, "garbage"), nothing()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Annotator::RawData> raw(c.make());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // The index tells apart steps with the same text, and resets and formats, which have
            // none.
            SCOPED_TRACE("step " + std::to_string(i) + " " + s.text);
            if (s.op == Step::kAccumulate) {
                // The expectation does not stop the case on a mismatch, so the following formats
                // still show the state reached.
                EXPECT_EQ(raw->accumulate(s.amap, s.text.data(), s.text.size()), s.ok);
            } else if (s.op == Step::kReset) {
                raw->reset();
            } else {
                // Placeholders set anew for each format step: a format that answers true without
                // writing its outputs fails both checks below.
                std::string key = "unset", value = "unset";
                EXPECT_EQ(raw->format(key, value), s.ok);
                if (s.ok) {
                    EXPECT_EQ(value, s.value);
                    // rfind with position 0 matches only at the start, so this is a prefix test
                    // for the per-allele keys.
                    EXPECT_TRUE(key == "DP" || key == "MQ" || key.rfind("AS_", 0) == 0) << key;
                }
            }
        }
    }
}

// A text is read only up to its given length.
TEST(RawData, ReadsOnlyTheGivenLength) {
    SumRawData sum("DP");
    // Read whole, this is not a number and would be rejected; the length of 2 passed below ends it
    // before the bar.
    const char text[] = "12|34";
    EXPECT_TRUE(sum.accumulate({0}, text, 2));
    std::string key, value;
    ASSERT_TRUE(sum.format(key, value));
    EXPECT_EQ(key, "DP");
    EXPECT_EQ(value, "12");
    ASSERT_TRUE(sum.format(key, value)) << "format can be asked again";
    EXPECT_EQ(value, "12");
}

// The first call sizes the sums for two alleles, 2 * 2 = 4 values; the second map has three and
// needs 6, so the assertion aborts. Both texts are well formed and their lengths exact, which
// leaves the map size as the only cause.
TEST(RawDataDeathTest, AlleleMapSizeChangeWithoutReset) {
    // The statement runs in a child process, so the abort does not end the test program. The
    // message is matched as a regular expression, hence the escaped parentheses and asterisk, and
    // it quotes the asserted expression, so renaming its variables means changing it here too.
    ASSERT_DEATH(
        {
            ASSumRawData<int32_t> raw("AS_SB_TABLE", 2);
            raw.accumulate({0, 1}, "1,2|3,4", 7);
            raw.accumulate({0, 1, 2}, "1,2|3,4|5,6", 11);
        },
        "Assertion \"values.size\\(\\) == dim \\* amap.size\\(\\)\" failed");
}

}  // namespace

}  // namespace RawData_test
