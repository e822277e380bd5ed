// Every number option and every numeric key, found from what the code
// declares (each product algo's option table, the executable's own, the key
// sets those options read and the read filters'), declares a kind named for
// what the number means (base/OptionNumbers.h: NumberKind), and holds it:
// each bound of the kind is taken, one past it is refused, and the refusal
// says exactly what the option takes; a text that is no number is followed
// by "OWNER: --OPTION takes KIND"; the default a table shows is a value of
// its kind, so that no one giving it back is refused. A kind's name says a
// meaning, never a bare range; an option whose name says a meaning the code
// knows (a base or mapping quality, a seed, a share, a number that sizes the
// run) has that kind. Every minimum declared not above its maximum is refused when the two
// cross, and every min_X beside a max_X is so declared.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/OptionKeys.h"
#include "main/Run.h"
#include "main/SegmentOutcome.h"
#include "readdata/ReadFilter.h"
#include "support/HelpModeAlgo.h"
#include "support/ProductAlgos.h"
#include "support/TestSupport.h"

namespace NumberRanges_test {

namespace {

using olvex::test::textNames;

// The shared kinds: a kind named as one of them has its range.
const std::vector<NumberKind>& sharedKinds() {
    static const std::vector<NumberKind> kinds = {
        NumberKind::baseQuality(),
        NumberKind::mappingQuality(),
        NumberKind::phredConfidence(),
        NumberKind::lodScore(),
        NumberKind::logOdds(),
        NumberKind::log2CopyRatio(),
        NumberKind::probability(),
        NumberKind::fraction(),
        NumberKind::positiveFraction(),
        NumberKind::log10Probability(),
        NumberKind::percent(),
        NumberKind::count(),
        NumberKind::positiveCount(),
        NumberKind::length(),
        NumberKind::positiveLength(),
        NumberKind::realCount(),
        NumberKind::ratio(),
        NumberKind::onOff(),
        NumberKind::seed(),
        NumberKind::threads(),
        NumberKind::ploidy(),
        NumberKind::compressionLevel(),
        NumberKind::alignmentScore(),
    };
    return kinds;
}

// Names that say no meaning: a range by another name.
bool bareName(const std::string& name) {
    static const std::regex bare(
        "^(a|an) (whole |real |finite |decimal |positive |non-negative )?(number|integer|value|double|float|int)s?"
        "( (from|between|above|below|up|to|in|at|of at)\\b.*)?$");
    return name.size() < 6 || std::regex_match(name, bare);
}

// Rules an option's or key's name sets for its kind, so that a meaning the
// code knows cannot be declared with another's range. Each: what the name
// holds, what the kind's name must begin with, and why.
struct NameRule {
    std::regex name;
    std::string kindStarts;
    bool sizes;  // or: the kind must declare the most a run holds
};

const std::vector<NameRule>& nameRules() {
    static const std::vector<NameRule> rules = {
        {std::regex("^(phasing|clip_by_minbq|no_mapq_cap|ignore_normal_lod_loc|filter_str_contraction|"
                    "filter_clustered_read_position|filter_strand_bias|fg_extend_softclip|clean_nocall_base|"
                    "coalign_hap)$"),
         "a 0-or-1 switch", false},
        // A base quality is Phred, 0 to 93 (SAM); a cap of one is no minimum.
        {std::regex("^(min_|fg_min_)?base_qual(_asm)?$|^baseQualThresh$|^min_bq$|^min_qual$|^levels$"),
         "a Phred base quality", false},
        {std::regex("map_qual$|mapq$|^min_maq_sv$|^mapQualCap$"), "a mapping quality", false},
        {std::regex("^(seed|srand)$"), "a random seed", false},
        {std::regex("_frac$|_fraction$|^fg_min_(snp|indel)_ratio$"), "a fraction", false},
        {std::regex("heterozygosity|^alpha$|^pThresh$|_pv_"), "a ", false},
        {std::regex("^log10"), "a log10 probability", false},
        {std::regex("_lod$|_lod_|LOD"), "a log", false},
        // What sizes a run's memory or time declares the most it holds.
        {std::regex(
             "thread|capacity|chunk_size|block_size|_iter$|iter_|samples$|burnin|max_haplotype|"
             "bin_count|sample_size|^nperm$|gaussians|partsize|cycle_val_max|reads_per_slice|readahead|readbehind|"
             "slices_per_container|bases_per_container|max_region_size|coverage_cap|simu_steps|"
             "max_alt_alleles|max_num_of_tree"),
         "", true},
    };
    return rules;
}

// The meaning a name says, checked against its kind: empty when it holds,
// else what is wrong.
std::string meaningFault(const std::string& name, const NumberKind& kind) {
    if (bareName(kind.name())) return "its kind \"" + kind.name() + "\" names no meaning";
    for (const NumberKind& shared : sharedKinds()) {
        if (kind.name() != shared.name()) continue;
        const OptionRange &a = kind.range(), &b = shared.range();
        const bool sameBelow = a.min == b.min && a.minOpen == b.minOpen;
        const bool sameAbove = (a.max == b.max && a.maxOpen == b.maxOpen) || (kind.sizes() && a.max <= b.max);
        if (!sameBelow || !sameAbove || kind.whole() != shared.whole())
            return "its kind is named \"" + kind.name() + "\" with bounds of its own";
    }
    // The first rule of a meaning that a name matches decides it.
    bool meaningRuled = false;
    for (const NameRule& rule : nameRules()) {
        if (!std::regex_search(name, rule.name)) continue;
        if (!rule.kindStarts.empty() && std::exchange(meaningRuled, true)) continue;
        // A least number of a thing sizes nothing.
        if (rule.sizes && name.rfind("min_", 0) != 0 && !kind.sizes() && kind.range().max >= double(INT_MAX))
            return "it sizes the run, and its kind \"" + kind.name() + "\" declares no most";
        if (!rule.kindStarts.empty() && kind.name().rfind(rule.kindStarts, 0) != 0)
            return "its name says " + rule.kindStarts + ", its kind is \"" + kind.name() + "\"";
    }
    return "";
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

// A step past a bound: 1 for a whole number, a thousandth of the bound's
// size (at least of 1) for a real one.
double stepAt(double bound, bool wholeNumber) { return wholeNumber ? 1 : 1e-3 * std::max(1.0, std::fabs(bound)); }

// The bounds a sweep feeds: each finite end of the kind's range within the
// field's type, as (bound, open, lower).
struct Bound {
    double at;
    bool open, lower;
};
std::vector<Bound> boundsOf(const OptionRange& r, bool wholeNumber, double typeMin, double typeMax) {
    std::vector<Bound> out;
    const double lo = wholeNumber ? std::max(r.min, typeMin) : r.min;
    const double hi = wholeNumber ? std::min(r.max, typeMax) : r.max;
    // Past 32 bits the reading refuses alike, whatever the kind.
    auto inside = [&](double v) { return std::fabs(v) < (wholeNumber ? double(INT_MAX) : DBL_MAX); };
    if (inside(lo)) out.push_back({lo, r.minOpen && lo == r.min, true});
    if (inside(hi)) out.push_back({hi, r.maxOpen && hi == r.max, false});
    return out;
}

struct Sweep {
    size_t options = 0, bounds = 0, pairs = 0, keys = 0, sized = 0, defaults = 0;
    std::set<std::string> kinds;
};

void sweepTable(const std::string& owner, const std::vector<AlgoOptionInfo>& table, Sweep& sweep) {
    std::map<std::string, const AlgoOptionInfo*> byName;
    for (const AlgoOptionInfo& o : table) byName[shownName(o)] = &o;
    const std::string lead = owner == "olvex" ? "" : owner + ": ";
    for (const AlgoOptionInfo& o : table) {
        if (o.number == AlgoOptionInfo::NO_NUMBER) continue;
        const std::string name = shownName(o);
        SCOPED_TRACE(owner + " --" + name);
        ++sweep.options;
        ASSERT_TRUE(o.numberKind) << "declares no kind";
        const NumberKind& kind = *o.numberKind;
        sweep.kinds.insert(kind.name());
        sweep.sized += kind.sizes();
        const std::string fault = meaningFault(name, kind);
        EXPECT_TRUE(fault.empty()) << owner << " --" << name << ": " << fault;
        const bool typed = o.kind == AlgoOptionInfo::INTEGER;
        const long long typeMin = typed ? o.min : LLONG_MIN, typeMax = typed ? o.max : LLONG_MAX;
        const bool sentence = o.numberMessages == NumberMessages::SENTENCE;
        const std::string takes = lead + "--" + name + " takes " + kind.takes(typeMin, typeMax) + (sentence ? "." : "");
        // The rows the table reads itself refuse in words known to the
        // letter; a custom reader may refuse first in its own.
        const bool exact = o.kind == AlgoOptionInfo::INTEGER || o.kind == AlgoOptionInfo::REAL;
        auto attempt = [&](const std::string& text) {
            return olvex::test::segmentOutcome(owner, {"--" + o.name, text});
        };
        auto expectTaken = [&](double v) {
            const std::string text = shown(v, whole(o));
            const olvex::test::SegmentOutcome r = attempt(text);
            EXPECT_FALSE(textNames(r.text, name + " val " + text) || textNames(r.text, name + " value " + text) ||
                         textNames(r.text, takes))
                << text << " gave: " << r.text;
        };
        auto expectRefused = [&](double v) {
            const std::string text = shown(v, whole(o));
            const olvex::test::SegmentOutcome r = attempt(text);
            EXPECT_TRUE(r.refused) << text << " was taken: " << r.text;
            const std::string reason =
                whole(o) ? kind.range().integerReason(typeMin, typeMax) : kind.range().doubleReason();
            if (exact && o.ownWords) {
                EXPECT_EQ(r.text, (owner == "olvex" ? "" : owner) + o.invalidText + text + "\n" + takes) << text;
            } else if (exact) {
                EXPECT_EQ(r.text, numberOutOfRangeMessage(owner == "olvex" ? "" : owner, name.c_str(), text.c_str(),
                                                          reason, o.numberMessages))
                    << text;
            } else {
                EXPECT_TRUE(textNames(r.text, name)) << text << " gave: " << r.text;
                EXPECT_TRUE(textNames(r.text, reason) || textNames(r.text, takes))
                    << text << " gave: " << r.text << "(expected " << reason << " or " << takes << ")";
            }
        };
        for (const Bound& b : boundsOf(kind.range(), whole(o), double(typeMin), double(typeMax))) {
            ++sweep.bounds;
            const double inward = b.lower ? stepAt(b.at, whole(o)) : -stepAt(b.at, whole(o));
            if (b.open) {
                expectRefused(b.at);
                expectTaken(b.at + inward);
            } else {
                expectTaken(b.at);
                expectRefused(b.at - inward);
            }
        }
        // The default a table shows is a value of the option's kind: a
        // user who gives it back is never refused.
        const std::string shownDefault = o.value.value_or("");
        if (isNumberText(shownDefault.c_str(), whole(o))) {
            ++sweep.defaults;
            auto readDefault = [&] {
                if (whole(o))
                    readIntegerOption(owner, name.c_str(), shownDefault.c_str(), kind, typeMin, typeMax);
                else
                    readRealOption(owner, name.c_str(), shownDefault.c_str(), kind);
            };
            EXPECT_NO_THROW(readDefault()) << owner << " --" << name << ": its default " << shownDefault << " is not "
                                           << kind.takes(typeMin, typeMax);
        }
        // A text that is no number says what the option takes.
        if (exact) {
            const olvex::test::SegmentOutcome r = attempt("7x");
            const std::string first =
                o.ownWords ? (owner == "olvex" ? "" : owner) + o.invalidText + "7x"
                           : invalidValueMessage(owner == "olvex" ? "" : owner, name.c_str(), "7x", o.numberMessages);
            const bool endsLine = !first.empty() && first.back() == '\n';
            EXPECT_EQ(r.text, first + (endsLine ? "" : "\n") + takes + (endsLine ? "\n" : ""));
        }
        if (!o.notAbove.empty()) {
            ++sweep.pairs;
            const AlgoOptionInfo* upper = byName.count(o.notAbove) ? byName[o.notAbove] : nullptr;
            ASSERT_TRUE(upper && upper->numberKind) << o.notAbove;
            // Both within their ranges, the minimum one step above (a
            // maximum of 0 may mean none).
            const double x = std::max({kind.range().min, upper->numberKind->range().min, 1.0});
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

// Every numeric key of a set: its kind, each bound taken and one past
// refused, and a text that is no number refused saying what the key takes.
void sweepKeys(const std::string& owner, const OptionKeySet& keys, Sweep& sweep) {
    for (const OptionKey& k : keys.keys()) {
        if (k.kind != OptionKey::INTEGER && k.kind != OptionKey::REAL) continue;
        SCOPED_TRACE(owner + " " + keys.name() + " " + k.name);
        ++sweep.keys;
        ASSERT_TRUE(k.number) << "declares no kind";
        const NumberKind& kind = *k.number;
        sweep.kinds.insert(kind.name());
        const std::string fault = meaningFault(k.name, kind);
        EXPECT_TRUE(fault.empty()) << owner << " " << keys.name() << " " << k.name << ": " << fault;
        const bool wholeNumber = kind.whole();
        const long long typeMin = k.kind == OptionKey::INTEGER ? k.typeMin : LLONG_MIN;
        const long long typeMax = k.kind == OptionKey::INTEGER ? k.typeMax : LLONG_MAX;
        const std::string takes = keys.acceptedText(k);
        auto read = [&](const std::string& text) {
            std::vector<std::string> refusals;
            const std::string item = k.name + "=" + text;
            keys.read(item.c_str(), refusals);
            return joinedRefusals(refusals);
        };
        for (const Bound& b : boundsOf(kind.range(), wholeNumber, double(typeMin), double(typeMax))) {
            ++sweep.bounds;
            const double inward = b.lower ? stepAt(b.at, wholeNumber) : -stepAt(b.at, wholeNumber);
            const double taken = b.open ? b.at + inward : b.at, refused = b.open ? b.at : b.at - inward;
            EXPECT_EQ(read(shown(taken, wholeNumber)), "") << shown(taken, wholeNumber);
            const std::string refusal = read(shown(refused, wholeNumber));
            const std::string reason =
                wholeNumber ? kind.range().integerReason(typeMin, typeMax) : kind.range().doubleReason();
            EXPECT_TRUE(textNames(refusal, k.name) && (textNames(refusal, reason) || textNames(refusal, takes)))
                << shown(refused, wholeNumber) << " gave: " << refusal;
        }
        const std::string refusal = read("7x");
        EXPECT_TRUE(textNames(refusal, k.name) && textNames(refusal, takes)) << refusal;
    }
}

}  // namespace

TEST(NumberRanges, EveryNumberOptionHoldsTheKindItsMeaningGives) {
    Sweep sweep;
    std::set<const OptionKeySet*> keySets;
    auto sweepOwner = [&](const std::string& owner, const std::vector<AlgoOptionInfo>& table) {
        sweepTable(owner, table, sweep);
        for (const AlgoOptionInfo& o : table)
            if (o.keys && keySets.insert(o.keys).second) sweepKeys(owner + " --" + o.name, *o.keys, sweep);
    };
    for (const std::string& algo : olvex::test::productAlgos())
        sweepOwner(algo, olvex::test::helpModeAlgo(algo.c_str())->declaredOptions);
    ::Run run;
    sweepOwner("olvex", run.optionTable.describe());
    for (const auto& [name, builder] : readFilterRegistry()) {
        std::unique_ptr<ReadFilter> filter(builder->create(nullptr));
        ASSERT_TRUE(filter && filter->keys()) << name;
        sweepKeys("--read_filter " + name, *filter->keys(), sweep);
    }
    // What the sweep reached, for the log.
    RecordProperty("number_options", int(sweep.options));
    RecordProperty("numeric_keys", int(sweep.keys));
    RecordProperty("bounds", int(sweep.bounds));
    RecordProperty("kinds", int(sweep.kinds.size()));
    RecordProperty("min_max_pairs", int(sweep.pairs));
    printf("number options %zu, numeric keys %zu, bounds %zu, kinds %zu, sized %zu, min/max pairs %zu, defaults %zu\n",
           sweep.options, sweep.keys, sweep.bounds, sweep.kinds.size(), sweep.sized, sweep.pairs, sweep.defaults);
    EXPECT_GE(sweep.options, 300u);
    EXPECT_GE(sweep.keys, 30u);
    EXPECT_GE(sweep.pairs, 6u);
    EXPECT_GE(sweep.sized, 20u);
    EXPECT_GE(sweep.defaults, 200u);
}

// The meaning check itself, on kinds no declaration has: each fault it must
// name, and kinds it must let through.
TEST(NumberRanges, MeaningCheckNamesEachFault) {
    const struct {
        const char* option;
        NumberKind kind;
        bool faulty;
    } cases[] = {
        {"min_base_qual", NumberKind::baseQuality(), false},
        {"min_base_qual", NumberKind::mappingQuality(), true},
        {"min_base_qual", NumberKind::own("a Phred base quality", 0, 255), true},
        {"min_base_qual", NumberKind::own("a whole number", 0, 93), true},
        {"fg_min_base_qual", NumberKind::count(), true},
        {"min_map_qual", NumberKind::mappingQuality(), false},
        {"max_alt_mapq", NumberKind::count(), true},
        {"seed", NumberKind::count(), true},
        {"phasing", NumberKind::onOff(), false},
        {"phasing", NumberKind::own("a number", INT_MIN, INT_MAX), true},
        {"filter_strand_bias", NumberKind::count(), true},
        {"max_normal_alt_frac", NumberKind::ratio(), true},
        {"contamination_frac", NumberKind::fraction(), false},
        {"log10MismapRate", NumberKind::logOdds(), true},
        {"log10MismapRate", NumberKind::log10Probability(), false},
        {"thread_count", NumberKind::threads(), true},
        {"thread_count", NumberKind::threads().most(64), false},
        {"kmeans_iter", NumberKind::count(), true},
        {"window", NumberKind::own("a value", 0, 10), true},
        {"window", NumberKind::own("a window in bases", 0, 10), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!meaningFault(c.option, c.kind).empty(), c.faulty) << c.option << " " << c.kind.name();
    // A kind without a name is no kind.
    EXPECT_THROW(NumberKind::own("", 0, 1), std::logic_error);
    EXPECT_THROW(NumberKind::own(nullptr, 0, 1), std::logic_error);
}

// Numbers users gave that a run took for what they are not: each refused
// before anything is read, naming the option and what it takes.
TEST(NumberRanges, NumbersOutsideTheirMeaningAreRefused) {
    const struct {
        std::string owner;
        std::vector<std::string> words;
        std::string says;  // a line of the refusal
    } cases[] = {
        {"Assemcall",
         {"--phmm_param", "log10MismapRate=5"},
         "log10MismapRate value 5: a log10 probability, a number up to 0"},
        {"Pileupcall", {"--min_base_qual", "94"}, "min_base_qual val 94 is out of range [0, 93]"},
        {"Assemcall", {"--min_base_qual", "94"}, "min_base_qual val 94 is out of range [0, 93]"},
        {"Germscan", {"--min_base_qual", "94"}, "min_base_qual val 94 is out of range [0, 93]"},
        {"Germscan", {"--min_base_qual_asm", "94"}, "min_base_qual_asm val 94 is out of range [0, 93]"},
        {"Somassem", {"--min_base_qual", "94"}, "min_base_qual val 94 is out of range [0, 93]"},
        {"Somassem2", {"--min_base_qual", "94"}, "min_base_qual val 94 is out of range [0, 93]"},
        {"Somassem2", {"--fg_min_base_qual", "94"}, "fg_min_base_qual val 94 is out of range [0, 93]"},
        {"Somscan", {"--merge", "--min_base_qual", "94"}, "min_base_qual val 94 is out of range [0, 93]"},
        {"Somscan", {"--merge", "--fg_min_base_qual", "94"}, "fg_min_base_qual val 94 is out of range [0, 93]"},
        {"Somapile", {"--min_base_qual", "94"}, "min_base_qual val 94 is out of range [0, 93]"},
        {"Taintrate", {"--min_base_qual", "94"}, "min_base_qual val 94 is out of range [0, 93]"},
        {"Somdosage", {"--min_base_qual", "94"}, "min_base_qual val 94 is out of range [0, 93]"},
        {"Somassem", {"--filter_strand_bias", "2"}, "filter_strand_bias val 2 is out of range [0, 1]"},
        {"Somassem2", {"--clip_by_minbq", "2"}, "clip_by_minbq val 2 is out of range [0, 1]"},
        {"Somassem", {"--phasing", "7"}, "phasing val 7 is out of range [0, 1]"},
        {"Somassem2", {"--phasing", "7"}, "phasing val 7 is out of range [0, 1]"},
        {"Somassem2", {"--fg_extend_softclip", "2"}, "fg_extend_softclip val 2 is out of range [0, 1]"},
        {"Assemcall", {"--fg_extend_softclip", "2"}, "fg_extend_softclip val 2 is out of range [0, 1]"},
        {"Somscan", {"--merge", "--fg_extend_softclip", "2"}, "fg_extend_softclip val 2 is out of range [0, 1]"},
        {"olvex", {"-t", "100000"}, "--thread_count takes a number of threads, a whole number from 1 to "},
    };
    for (const auto& c : cases) {
        const olvex::test::SegmentOutcome r = olvex::test::segmentOutcome(c.owner, c.words);
        EXPECT_TRUE(r.refused) << c.owner << " " << c.words.back() << ": " << r.text;
        EXPECT_TRUE(textNames(r.text, c.says)) << c.owner << " " << c.words.back() << " gave: " << r.text;
    }
    // A read filter's levels are base qualities (the run ends on a filter
    // it cannot build, so the filter is built here alone).
    testing::internal::CaptureStderr();
    EXPECT_EQ(std::unique_ptr<ReadFilter>(makeReadFilter("PhredmendFilter,table=t,levels=10/20/300")), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: PhredmendFilter: levels val 300 is out of range [0, 93]\n");
}

}  // namespace NumberRanges_test
