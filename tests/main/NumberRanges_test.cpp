// Every number option, found from what the code declares (each product
// algo's option table and the executable's own), states the range its
// meaning gives, and holds it: each declared bound is taken, one past it is
// refused naming the option (and, with a declared range, the range); every
// minimum declared not above its maximum is refused when the two cross, and
// every min_X beside a max_X is so declared. An option whose meaning is any
// finite number is listed below with its reason.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "main/Run.h"
#include "main/SegmentOutcome.h"
#include "support/HelpModeAlgo.h"
#include "support/ProductAlgos.h"
#include "support/TestSupport.h"

namespace NumberRanges_test {

namespace {

using olvex::test::textNames;

// Options whose meaning is any finite number, by name: the reason.
const std::map<std::string, std::string>& anyFiniteNumber() {
    static const std::map<std::string, std::string> reasons = {
        {"seed", "a random seed: any whole number seeds"},
        {"srand", "a random seed: any whole number seeds"},
        {"min_accept_lod", "a log odds, negative as its default"},
        {"bad_lod_thresh", "a log odds, negative as its default"},
        {"vqslod_cutoff", "a VQSLOD, a log odds of either sign"},
        {"outlier_cutoff", "a log2 copy ratio, of either sign"},
        {"fg_extend_softclip_thresh", "an alignment score per clipped base, negative as its default"},
        {"traverse_group_ref_len", "a length below 1 is taken as 1"},
        {"readahead", "below 1 takes the default (Pairtally, Twinflag)"},
        {"readbehind", "below 1 takes the default (Pairtally, Twinflag)"},
        {"fg_extend_softclip", "the extension is on at exactly 1, off at any other number"},
        {"clean_nocall_base", "a switch: on at any number but 0"},
        {"coalign_hap", "a switch: on at any number but 0"},
        {"phasing", "a switch of Somassem and Somassem2: on at any number but 0"},
        {"no_mapq_cap", "a switch of Somassem and Somassem2: on at any number but 0"},
        {"ignore_normal_lod_loc", "a switch of Somassem and Somassem2: on at any number but 0"},
        {"filter_str_contraction", "a switch of Somassem and Somassem2: on at any number but 0"},
        {"filter_clustered_read_position", "a switch of Somassem and Somassem2: on at any number but 0"},
        {"filter_strand_bias", "a switch of Somassem and Somassem2: on at any number but 0"},
        {"clip_by_minbq", "a switch of Somassem and Somassem2: on at any number but 0"},
    };
    return reasons;
}

// Refusals whose fixed wording names no option (the messages callers know).
bool wordsFixedElsewhere(const std::string& owner, const std::string& option) {
    return (owner == "Somdosage" && (option == "max_snp_iter" || option == "min_snp_width")) ||
           (owner == "olvex" && option == "thread_count");
}

std::string shown(double v, bool whole) {
    char text[64];
    if (whole)
        snprintf(text, sizeof text, "%.0f", v);
    else
        snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// The option as its messages name it (a row may end in a blank).
std::string shownName(const AlgoOptionInfo& o) { return o.name.substr(0, o.name.find_last_not_of(' ') + 1); }

bool whole(const AlgoOptionInfo& o) { return o.number == AlgoOptionInfo::WHOLE_NUMBER; }

// The range an option declares: range(), or an integer's own bounds when
// they are narrower than its type's; none when it declares neither.
std::optional<OptionRange> declaredRange(const AlgoOptionInfo& o) {
    if (o.range) {
        OptionRange r = *o.range;
        if (o.kind == AlgoOptionInfo::INTEGER) {
            r.min = std::max(r.min, double(o.min));
            r.max = std::min(r.max, double(o.max));
        }
        return r;
    }
    const bool typeWide = (o.min == INT_MIN && o.max == INT_MAX) || (o.min == LLONG_MIN && o.max == LLONG_MAX);
    if (o.kind == AlgoOptionInfo::INTEGER && !typeWide) return OptionRange::between(double(o.min), double(o.max));
    return std::nullopt;
}

// The refusal of a range() names the range as the shared messages do.
std::string reasonOf(const AlgoOptionInfo& o) {
    if (!o.range) return "";
    if (!whole(o)) return o.range->doubleReason();
    if (o.kind == AlgoOptionInfo::INTEGER) return o.range->integerReason(o.min, o.max);
    return o.range->integerReason(LLONG_MIN, LLONG_MAX);
}

// A step past a bound: 1 for a whole number, a thousandth of the bound's
// size (at least of 1) for a real one.
double stepAt(double bound, bool wholeNumber) { return wholeNumber ? 1 : 1e-3 * std::max(1.0, std::fabs(bound)); }

struct Sweep {
    size_t options = 0, bounds = 0, pairs = 0;
};

void sweepTable(const std::string& owner, const std::vector<AlgoOptionInfo>& table, Sweep& sweep) {
    std::map<std::string, const AlgoOptionInfo*> byName;
    for (const AlgoOptionInfo& o : table) byName[shownName(o)] = &o;
    for (const AlgoOptionInfo& o : table) {
        if (o.number == AlgoOptionInfo::NO_NUMBER) continue;
        const std::string name = shownName(o);
        SCOPED_TRACE(owner + " --" + name);
        ++sweep.options;
        const std::optional<OptionRange> range = declaredRange(o);
        if (!range) {
            EXPECT_TRUE(anyFiniteNumber().count(name)) << "declares no range";
            continue;
        }
        const bool below = range->min > -DBL_MAX, above = range->max < DBL_MAX;
        if (!below && !above) {
            EXPECT_TRUE(anyFiniteNumber().count(name)) << "any finite number, without a reason listed";
            continue;
        }
        auto attempt = [&](double v) {
            return olvex::test::segmentOutcome(owner, {"--" + o.name, shown(v, whole(o))});
        };
        auto expectTaken = [&](double v) {
            const std::string text = shown(v, whole(o));
            const olvex::test::SegmentOutcome r = attempt(v);
            EXPECT_FALSE(textNames(r.text, name + " val " + text) || textNames(r.text, name + " value " + text) ||
                         textNames(r.text, "invalid " + name + " " + text + "\n"))
                << text << " gave: " << r.text;
        };
        auto expectRefused = [&](double v) {
            const std::string text = shown(v, whole(o));
            const olvex::test::SegmentOutcome r = attempt(v);
            EXPECT_TRUE(r.refused) << text << " was taken: " << r.text;
            if (!wordsFixedElsewhere(owner, name)) {
                EXPECT_TRUE(textNames(r.text, name)) << text << " gave: " << r.text;
            }
            const std::string reason = reasonOf(o);
            // A custom reader may refuse first, in words of its own.
            if (!reason.empty() && o.kind != AlgoOptionInfo::CUSTOM && o.kind != AlgoOptionInfo::CHECKED) {
                EXPECT_TRUE(textNames(r.text, reason)) << text << " gave: " << r.text << "(expected " << reason << ")";
            }
        };
        for (const bool lower : {true, false}) {
            if (!(lower ? below : above)) continue;
            const double bound = lower ? range->min : range->max;
            const bool open = lower ? range->minOpen : range->maxOpen;
            const double inward = lower ? stepAt(bound, whole(o)) : -stepAt(bound, whole(o));
            // Past a whole number's type the reading refuses alike.
            if (whole(o) && std::fabs(bound) >= double(INT_MAX)) continue;
            ++sweep.bounds;
            if (open) {
                expectRefused(bound);
                expectTaken(bound + inward);
            } else {
                expectTaken(bound);
                expectRefused(bound - inward);
            }
        }
        if (!o.notAbove.empty()) {
            ++sweep.pairs;
            const AlgoOptionInfo* upper = byName.count(o.notAbove) ? byName[o.notAbove] : nullptr;
            ASSERT_TRUE(upper) << o.notAbove;
            const std::optional<OptionRange> upperRange = declaredRange(*upper);
            ASSERT_TRUE(upperRange);
            // Both within their ranges, the minimum one step above (a
            // maximum of 0 may mean none).
            const double x = std::max({range->min, upperRange->min, 1.0});
            const double past = x + stepAt(x, whole(o));
            const olvex::test::SegmentOutcome r = olvex::test::segmentOutcome(
                owner, {"--" + o.name, shown(past, whole(o)), "--" + upper->name, shown(x, whole(*upper))});
            EXPECT_TRUE(r.refused) << r.text;
            EXPECT_TRUE(textNames(r.text, "--" + name + " " + shown(past, whole(o)) + " is above --" + upper->name))
                << r.text;
        }
    }
    // Every minimum beside its maximum is declared as such.
    for (const AlgoOptionInfo& o : table) {
        const std::string name = shownName(o);
        if (o.number == AlgoOptionInfo::NO_NUMBER || name.rfind("min_", 0) != 0) continue;
        const auto upper = byName.find("max_" + name.substr(4));
        if (upper == byName.end() || upper->second->number == AlgoOptionInfo::NO_NUMBER) continue;
        EXPECT_EQ(o.notAbove, upper->first)
            << owner << " --" << name << " is not declared not above --" << upper->first;
    }
}

}  // namespace

TEST(NumberRanges, EveryNumberOptionHoldsTheRangeItsMeaningGives) {
    Sweep sweep;
    for (const std::string& algo : olvex::test::productAlgos())
        sweepTable(algo, olvex::test::helpModeAlgo(algo.c_str())->declaredOptions, sweep);
    ::Run run;
    sweepTable("olvex", run.optionTable.describe(), sweep);
    // What the sweep reached, for the log.
    RecordProperty("number_options", int(sweep.options));
    RecordProperty("bounds", int(sweep.bounds));
    RecordProperty("min_max_pairs", int(sweep.pairs));
    printf("number options %zu, bounds %zu, min/max pairs %zu\n", sweep.options, sweep.bounds, sweep.pairs);
    EXPECT_GE(sweep.options, 300u);
    EXPECT_GE(sweep.pairs, 6u);
}

}  // namespace NumberRanges_test
