// An option given twice: every option of every product algo and of the
// executable either repeats by declaration (list, repeated, and rows
// declared repeats(), whose values each count) or, given twice with
// different values, is refused naming it before any option is applied; the
// same value twice is taken as once. Found from what the code declares.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/AlgoOptions.h"
#include "base/OptionKeys.h"
#include "main/Run.h"
#include "main/SegmentOutcome.h"
#include "readdata/ReadFilter.h"
#include "support/HelpModeAlgo.h"
#include "support/ProductAlgos.h"
#include "support/TestSupport.h"

namespace OptionRepeats_test {

namespace {

using olvex::test::textNames;

// Two values the option would read differently: numbers of its kind, words
// of its list, or two texts.
std::pair<std::string, std::string> twoValues(const AlgoOptionInfo& o) {
    if (!o.words.empty()) return {o.words.front(), o.words.size() > 1 ? o.words[1] : o.words.front() + "x"};
    if (o.numberKind) {
        const OptionRange& r = o.numberKind->range();
        const double lo = r.min > -1e9 ? r.min : 0;
        const double hi = r.max < 1e9 ? r.max : lo + 1;
        if (o.number == AlgoOptionInfo::WHOLE_NUMBER)
            return {std::to_string(static_cast<long long>(lo)), std::to_string(static_cast<long long>(hi))};
        // Inside an open range too.
        return {std::to_string(lo + (hi - lo) / 3), std::to_string(lo + 2 * (hi - lo) / 3)};
    }
    return {"first_value", "second_value"};
}

struct Sweep {
    size_t once = 0, repeating = 0;
};

void sweepTable(const std::string& owner, const std::vector<AlgoOptionInfo>& table, Sweep& sweep) {
    const std::string lead = owner == "olvex" ? "" : owner + ": ";
    for (const AlgoOptionInfo& o : table) {
        if (o.hasArg != 1) continue;
        SCOPED_TRACE(owner + " --" + o.name);
        const auto [a, b] = twoValues(o);
        const std::string name = o.name.substr(0, o.name.find_last_not_of(' ') + 1);
        const std::string twice =
            lead + "--" + name + " is given twice, as \"" + a + "\" and as \"" + b + "\": it takes one value";
        // The executable's own readers end the process on a value they
        // cannot read (an interval, a shard): its options are given only
        // where the refusal comes before any is read, and LettersFlagsAndOrder
        // gives the rest values they take.
        const bool applies = owner != "olvex";
        if (o.repeats) {
            ++sweep.repeating;
            if (applies) {
                const olvex::test::SegmentOutcome differing =
                    olvex::test::segmentOutcome(owner, {"--" + o.name, a, "--" + o.name, b});
                EXPECT_FALSE(textNames(differing.text, "given twice")) << differing.text;
            }
            continue;
        }
        if (applies) {
            const olvex::test::SegmentOutcome same =
                olvex::test::segmentOutcome(owner, {"--" + o.name, a, "--" + o.name, a});
            EXPECT_FALSE(textNames(same.text, "given twice")) << same.text;
        }
        const olvex::test::SegmentOutcome differing =
            olvex::test::segmentOutcome(owner, {"--" + o.name, a, "--" + o.name, b});
        ++sweep.once;
        EXPECT_TRUE(differing.refused);
        EXPECT_EQ(differing.text, twice);
    }
}

}  // namespace

TEST(OptionRepeats, EveryOptionRepeatsByDeclarationOrIsTakenOnce) {
    Sweep sweep;
    for (const std::string& algo : olvex::test::productAlgos())
        sweepTable(algo, olvex::test::helpModeAlgo(algo.c_str())->declaredOptions, sweep);
    ::Run run;
    sweepTable("olvex", run.optionTable.describe(), sweep);
    printf("options taken once %zu, repeating %zu\n", sweep.once, sweep.repeating);
    EXPECT_GE(sweep.once, 400u);
    EXPECT_GE(sweep.repeating, 20u);
}

// Every key of every key=value text the code declares (an option's key set,
// the executable's, a read filter's), given twice in one text: alike it is
// taken once, with different values refused naming the key.
TEST(OptionRepeats, EveryKeyIsTakenOnce) {
    // Sets whose texts are read by their own reader, not by OptionKeySet::read:
    const std::set<std::string> ownReading = {
        // A read flag rule given twice is a second rule, applied in turn.
        "read_flag_mask",
    };
    std::set<const OptionKeySet*> sets;
    auto collect = [&](const std::vector<AlgoOptionInfo>& table) {
        for (const AlgoOptionInfo& o : table)
            if (o.keys) sets.insert(o.keys);
    };
    for (const std::string& algo : olvex::test::productAlgos())
        collect(olvex::test::helpModeAlgo(algo.c_str())->declaredOptions);
    ::Run run;
    collect(run.optionTable.describe());
    std::vector<std::unique_ptr<ReadFilter>> filters;
    for (const auto& [name, builder] : readFilterRegistry()) {
        filters.emplace_back(builder->create(nullptr));
        ASSERT_TRUE(filters.back() && filters.back()->keys()) << name;
        sets.insert(filters.back()->keys());
    }
    size_t keys = 0;
    for (const OptionKeySet* set : sets) {
        if (ownReading.count(set->name())) continue;
        for (const OptionKey& k : set->keys()) {
            SCOPED_TRACE(set->name() + " " + k.name);
            ++keys;
            std::vector<std::string> refusals;
            set->read((k.name + "=a1," + k.name + "=b2").c_str(), refusals);
            EXPECT_TRUE(textNames(joinedRefusals(refusals), set->name() + ": " + k.name +
                                                                " is given twice, as \"a1\" and as \"b2\": it "
                                                                "takes one value"))
                << joinedRefusals(refusals);
            refusals.clear();
            set->read((k.name + "=a1," + k.name + "=a1").c_str(), refusals);
            EXPECT_FALSE(textNames(joinedRefusals(refusals), "given twice")) << joinedRefusals(refusals);
        }
    }
    printf("key sets %zu, keys %zu\n", sets.size(), keys);
    EXPECT_GE(keys, 50u);
    // Through their owners, as a user gives them.
    testing::internal::CaptureStderr();
    EXPECT_EQ(std::unique_ptr<ReadFilter>(makeReadFilter("PhredmendFilter,table=t,levels=10/20,levels=30")), nullptr);
    EXPECT_TRUE(textNames(testing::internal::GetCapturedStderr(),
                          "PhredmendFilter: levels is given twice, as \"10/20\" and as \"30\": it takes one value"));
    const olvex::test::SegmentOutcome phmm =
        olvex::test::segmentOutcome("Assemcall", {"--phmm_param", "insQualCap=30", "--phmm_param", "insQualCap=40"});
    EXPECT_TRUE(phmm.refused);
    EXPECT_TRUE(textNames(phmm.text, "insQualCap is given twice, as \"30\" and as \"40\": it takes one value"))
        << phmm.text;
}

// The instances a user meets: a letter and its long name are one option; a
// flag twice is one flag; the refusal comes before any value is read, so a
// file named first is never opened.
TEST(OptionRepeats, LettersFlagsAndOrder) {
    const struct {
        std::string owner;
        std::vector<std::string> words;
        std::string refusal;  // empty: not refused as given twice
    } cases[] = {
        {"olvex",
         {"-t", "2", "--thread_count", "3"},
         "--thread_count is given twice, as \"2\" and as \"3\": it takes one value"},
        {"olvex", {"-t", "2", "--thread_count", "2"}, ""},
        {"olvex",
         {"--interval", "chr1:1-10", "--interval", "chr2:1-10"},
         "--interval is given twice, as \"chr1:1-10\" and as \"chr2:1-10\": it takes one value"},
        {"olvex",
         {"--read_filter", "MapQualFilter,min_map_qual=3", "--read_filter", "MapQualFilter,min_map_qual=4"},
         ""},
        {"olvex", {"--skip_no_coor", "--skip_no_coor"}, ""},
        {"Pileupcall",
         {"--min_base_qual", "10", "--min_base_qual", "20"},
         "Pileupcall: --min_base_qual is given twice, as \"10\" and as \"20\": it takes one value"},
        {"Somassem",
         {"--phasing", "1", "--phasing", "0"},
         "Somassem: --phasing is given twice, as \"1\" and as \"0\": it takes one value"},
        {"Twinflag", {"--dup_read_name", "/no/such/a", "--dup_read_name", "/no/such/b"}, ""},
        {"Somforestfit",
         {"-p", "/no/such/param.json", "--param", "/no/such/other.json"},
         "Somforestfit: --param is given twice, as \"/no/such/param.json\" and as \"/no/such/other.json\": it takes "
         "one value"},
    };
    for (const auto& c : cases) {
        const olvex::test::SegmentOutcome r = olvex::test::segmentOutcome(c.owner, c.words);
        if (c.refusal.empty())
            EXPECT_FALSE(textNames(r.text, "given twice")) << c.owner << " " << r.text;
        else
            EXPECT_EQ(r.text, c.refusal) << c.owner;
    }
}

}  // namespace OptionRepeats_test
