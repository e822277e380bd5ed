// Every key=value option and every option that takes a word from a list,
// found from what the code declares (each product algo's option table, the
// executable's own, the read-filter registry) rather than listed here: a
// misspelt key, a word off a key's or an option's list and a key's number
// that is no number are refused, naming the option (or the key set the
// option's text is read with) and the key; the words a list declares are
// taken. A key set or a listed option added later is swept the same way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/OptionKeys.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "main/Run.h"
#include "main/RunOptions.h"
#include "main/SegmentOutcome.h"
#include "readdata/ReadFilter.h"
#include "support/HelpModeAlgo.h"
#include "support/ProductAlgos.h"
#include "support/TestSupport.h"

namespace OptionLists_test {

namespace {

using olvex::test::textNames;

// What one attempt printed and threw, and whether it was refused.
using Outcome = olvex::test::SegmentOutcome;
using olvex::test::segmentOutcome;

olvex::test::StderrTap& tap() { return olvex::test::stderrTap(); }

// The words a row needs besides its own to be read at all: a resource's
// parameters follow its --resource, and begin with the resource's name.
struct RowContext {
    std::vector<std::string> before;
    std::string lead;
};
RowContext contextOf(const std::string& owner, const std::string& option) {
    if (owner == "Mixscore" && option == "resource_param") return {{"--resource", "resource.vcf"}, "r,"};
    // Somscan reads every option before it builds its two detectors, the
    // most of its construction; asked to merge in a traversal it ends
    // right after reading them.
    if (owner == "Somscan") return {{"--merge"}, ""};
    return {};
}

// `--option value` in the segment of `algo`, with what the option needs
// before it.
Outcome algoOutcome(const std::string& algo, const std::string& option, const std::string& value) {
    const RowContext context = contextOf(algo, option);
    std::vector<std::string> words = context.before;
    words.insert(words.end(), {"--" + option, context.lead + value});
    return segmentOutcome(algo, words);
}

// `--option value` on the executable's own command line, parsed alone.
Outcome runOutcome(const std::string& option, const std::string& value) {
    return segmentOutcome("olvex", {"--" + option, value});
}

// A read filter of `kind` built from the option text `value`.
Outcome filterOutcome(ReadFilterBuilder& kind, const std::string& value) {
    tap().start();
    std::unique_ptr<ReadFilter> filter(kind.create(value.c_str()));
    Outcome o;
    o.refused = !filter;
    o.text = tap().stop();
    return o;
}

using Attempt = std::function<Outcome(const std::string& value)>;

// The cases of one key set: a misspelt key; for each key taking words, a
// word off its list, and each listed word taken; for each number key, texts
// that are no number. Every refusal names the set and the key.
size_t sweepKeys(const std::string& owner, const OptionKeySet& keys, const Attempt& attempt) {
    SCOPED_TRACE(owner + " (" + keys.name() + ")");
    EXPECT_FALSE(keys.keys().empty());
    if (keys.keys().empty()) return 0;
    const std::string misspelt = keys.keys().front().name + "_x";
    std::vector<std::pair<std::string, std::string>> refused = {{misspelt, misspelt + "=1"}};
    for (const OptionKey& k : keys.keys()) {
        if (k.kind == OptionKey::WORD) {
            refused.emplace_back(k.name, k.name + "=zz_no_such_word");
            for (const std::string& w : k.words) {
                const Outcome taken = attempt(k.name + "=" + w);
                EXPECT_FALSE(textNames(taken.text, k.name + " val") || textNames(taken.text, k.name + " value"))
                    << k.name << "=" << w << " gave: " << taken.text;
            }
        }
        if (k.kind == OptionKey::INTEGER || k.kind == OptionKey::REAL)
            for (const char* text : {"abc", "7x", "0x10"}) refused.emplace_back(k.name, k.name + "=" + text);
    }
    for (const auto& [key, text] : refused) {
        const Outcome o = attempt(text);
        EXPECT_TRUE(o.refused) << text << " was taken: " << o.text;
        EXPECT_TRUE(textNames(o.text, keys.name()) && textNames(o.text, key)) << text << " gave: " << o.text;
    }
    return 1;
}

// The cases of an option that takes words: a word off its list is refused
// naming the option and what it takes; each listed word is taken.
size_t sweepWords(const std::string& owner, const AlgoOptionInfo& option, const Attempt& attempt) {
    SCOPED_TRACE(owner + " --" + option.name);
    const Outcome off = attempt("zz_no_such_word");
    EXPECT_TRUE(off.refused) << off.text;
    EXPECT_TRUE(textNames(off.text, "--" + option.name + " takes")) << off.text;
    for (const std::string& w : option.words) {
        EXPECT_TRUE(textNames(off.text, w)) << off.text;
        const Outcome taken = attempt(w);
        EXPECT_FALSE(textNames(taken.text, "--" + option.name + " takes")) << w << " gave: " << taken.text;
    }
    return 1;
}

}  // namespace

TEST(OptionLists, EveryKeySetAndListedWordIsChecked) {
    // Rows swept (an option several algos declare counts once for each),
    // and the distinct key sets and listed options among them.
    size_t keySets = 0, listed = 0;
    std::set<std::string> sets, listedNames;
    auto sweepTable = [&](const std::string& owner, const std::vector<AlgoOptionInfo>& table, auto outcome) {
        for (const AlgoOptionInfo& o : table) {
            const Attempt attempt = [&](const std::string& value) { return outcome(o.name, value); };
            if (o.keys) {
                keySets += sweepKeys(owner + " --" + o.name, *o.keys, attempt);
                sets.insert(o.keys->name());
            }
            if (!o.words.empty()) {
                listed += sweepWords(owner, o, attempt);
                listedNames.insert(o.name);
            }
        }
    };
    for (const std::string& algo : olvex::test::productAlgos())
        sweepTable(
            algo, olvex::test::helpModeAlgo(algo.c_str())->declaredOptions,
            [&](const std::string& option, const std::string& value) { return algoOutcome(algo, option, value); });
    ::Run run;
    sweepTable("olvex", run.optionTable.describe(), runOutcome);
    for (const auto& [name, builder] : readFilterRegistry()) {
        std::unique_ptr<ReadFilter> filter(builder->create(nullptr));
        ASSERT_TRUE(filter) << name;
        ASSERT_TRUE(filter->keys()) << name << " declares no keys";
        keySets += sweepKeys("--read_filter " + name, *filter->keys(),
                             [&](const std::string& value) { return filterOutcome(*builder, value); });
        sets.insert(filter->keys()->name());
    }
    // The sweep reaches each of these sets and lists: one it lost would pass
    // unnoticed.
    for (const char* set : {"cram_read_options", "cram_write_options", "read_flag_mask", "resource_param", "phmm_param",
                            "recal_mode", "MapQualFilter", "OverclippingFilter", "PhredmendFilter"})
        EXPECT_TRUE(sets.count(set)) << set;
    EXPECT_GE(keySets, 20u);
    EXPECT_GE(listed, 30u);
    RecordProperty("key_set_rows", int(keySets));
    RecordProperty("key_sets", int(sets.size()));
    RecordProperty("listed_word_rows", int(listed));
    RecordProperty("listed_word_options", int(listedNames.size()));
}

}  // namespace OptionLists_test

// ---------------------------------------------------------------------------
// One shared table of hostile values, fed to every declared option and to
// every key of every key set: either the value is refused, naming the
// option (or the key set and key), or it is taken as any other value is.
// Where a value is no value of the option's kind (a blank, a control
// character, an empty list item, a number that is not one whole decimal
// number), it must be refused.

namespace OptionLists_test {

namespace {

struct HostileCase {
    std::string value;
    bool mustRefuse;
};

std::string otherCase(std::string text) {
    for (char& c : text)
        c = std::isupper(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : char(std::toupper(c));
    return text;
}

// The number part of the table: `whole` for a whole number, `real` for any
// number, `limit` the largest value the field holds (0: not known).
void addNumberCases(std::vector<HostileCase>& cases, const std::string& lead, bool whole, bool real, long long limit) {
    const bool number = whole || real;
    for (const char* v : {"-1", "0", "-0", "010"}) cases.push_back({lead + v, false});
    cases.push_back({lead + "0x10", number});
    cases.push_back({lead + "1e2", whole});
    cases.push_back({lead + "1.5", whole});
    cases.push_back({lead + "inf", number});
    cases.push_back({lead + "nan", number});
    cases.push_back({lead + "2147483648", whole && limit > 0 && limit < 2147483648LL});
    cases.push_back({lead + "4294967296", whole && limit > 0 && limit < 4294967296LL});
    cases.push_back({lead + "9223372036854775808", whole});
    cases.push_back({lead + "18446744073709551616", whole});
}

// A value `key` takes, for the cases built around it.
std::string takenValue(const OptionKey& key) {
    switch (key.kind) {
        case OptionKey::WORD:
            return key.words.front();
        case OptionKey::INTEGER:
        case OptionKey::REAL: {
            const double lo = key.range.min > -1e18 ? std::ceil(key.range.min + (key.range.minOpen ? 0.5 : 0)) : 0;
            return std::to_string(
                static_cast<long long>(std::max(lo, key.kind == OptionKey::INTEGER ? double(key.typeMin) : lo)));
        }
        case OptionKey::TEXT:
            break;
    }
    return "x";
}

// A value of the option's kind the cases are built around.
std::string plainValue(const AlgoOptionInfo& o) {
    if (!o.words.empty()) return o.words.front();
    if (o.keys && !o.keys->keys().empty())
        return o.keys->keys().front().name + "=" + takenValue(o.keys->keys().front());
    return o.number != AlgoOptionInfo::NO_NUMBER ? "1" : "x";
}

// The table for one option.
std::vector<HostileCase> optionCases(const AlgoOptionInfo& o, const std::string& folder) {
    const bool whole = o.number == AlgoOptionInfo::WHOLE_NUMBER, real = o.number == AlgoOptionInfo::REAL_NUMBER;
    const bool listed = !o.words.empty();
    const bool list = o.kind == AlgoOptionInfo::LIST || !o.wordSeparator.empty();
    // No number, word or list is blank, and no list holds an empty item.
    const bool strict = whole || real || listed;
    const std::string sep = o.wordSeparator.empty() ? "," : o.wordSeparator;
    const std::string v = plainValue(o);
    // A file's or a path's name may hold them, escaped where recorded.
    const bool control = o.file == AlgoOptionInfo::NO_FILE && !o.path;
    std::vector<HostileCase> cases = {
        {"", (strict || list) && !o.emptyTaken},
        {" ", strict},
        {" " + v, strict},
        {v + " ", strict},
        {v + "\t" + v, control},
        {v + "\n" + v, control},
        {v + "\r" + v, control},
        {v + "\x1b" + v, control},
        {"-" + v, listed},
        {v + sep + sep + v, strict || list},
        {v + sep, strict || list},
        {sep + v, strict || list},
    };
    bool inList = false;
    for (const std::string& w : o.words) inList |= w == otherCase(v);
    if (otherCase(v) != v) cases.push_back({otherCase(v), listed && !o.wordsAnyCase && !inList});
    // The numbers go to what reads a number: to any other option they are
    // one more text, a word off its list or a key set's unknown key.
    if (whole || real) addNumberCases(cases, "", whole, real, o.kind == AlgoOptionInfo::INTEGER ? o.max : 0);
    if (o.file == AlgoOptionInfo::READS_FILE)
        for (const std::string& f : {folder + "/missing.txt", folder, std::string("/dev/null")})
            cases.push_back({f, false});
    return cases;
}

// The table for one key of a set, as texts of the option; `viaOption`:
// the text passes through an option table, which refuses a control
// character in any value before the set reads it.
std::vector<HostileCase> keyCases(const OptionKey& k, bool viaOption) {
    const std::string lead = k.name + "=", v = takenValue(k);
    const bool text = k.kind == OptionKey::TEXT;
    std::vector<HostileCase> cases = {
        {lead, !text && !k.ifEmpty},
        {lead + " " + v, !text},
        {lead + v + " ", !text},
        {"=" + v, true},
        {lead + v + ",," + lead + v, true},
        {lead + v + ",", true},
        {"," + lead + v, true},
        {lead + "-" + v, k.kind == OptionKey::WORD},
    };
    if (viaOption)
        for (const char* c : {"\t", "\n", "\r", "\x1b"}) cases.push_back({lead + v + c + v, true});
    if (otherCase(k.name) != k.name) cases.push_back({otherCase(k.name) + "=" + v, true});
    if (k.kind == OptionKey::WORD && otherCase(v) != v) cases.push_back({lead + otherCase(v), !k.anyCase});
    if (!k.itemSeparator.empty()) {
        const std::string& s = k.itemSeparator;
        for (const std::string& items : {v + s, s + v, v + s + s + v}) cases.push_back({lead + items, true});
    }
    if (k.kind == OptionKey::INTEGER || k.kind == OptionKey::REAL)
        addNumberCases(cases, lead, k.kind == OptionKey::INTEGER, k.kind == OptionKey::REAL,
                       k.kind == OptionKey::INTEGER ? k.typeMax : 0);
    return cases;
}

// The words of a refusal that name the option: its name, or the text its
// refusal has instead ("Invalid thread count ").
bool namesOption(const std::string& text, const AlgoOptionInfo& o) {
    if (textNames(text, o.name)) return true;
    std::string own = o.invalidText;
    while (!own.empty() && (own.back() == ' ' || own.back() == ':')) own.pop_back();
    while (!own.empty() && (own.front() == ' ' || own.front() == ':')) own.erase(0, 1);
    return !own.empty() && textNames(text, own);
}

std::string shown(const std::string& value) { return "\"" + escapeControlChars(value) + "\""; }

// Feeds the cases of one option (and of its key set) through `attempt`;
// `taken` says whether an outcome is the value taken. Returns the keys fed.
std::string feedOption(const std::string& owner, const AlgoOptionInfo& o, const Attempt& attempt,
                       const std::function<bool(const Outcome&)>& taken, const std::string& folder, bool onlyControls) {
    std::string fed;
    for (const HostileCase& c : optionCases(o, folder)) {
        if (onlyControls && !(c.mustRefuse && findControlChar(c.value.c_str()))) continue;
        const Outcome out = attempt(c.value);
        if (taken(out)) {
            EXPECT_FALSE(c.mustRefuse) << owner << " --" << o.name << " " << shown(c.value)
                                       << ": taken, where it must be refused";
        } else {
            const bool file = o.file != AlgoOptionInfo::NO_FILE && !c.value.empty() && textNames(out.text, c.value);
            EXPECT_TRUE(namesOption(out.text, o) || file)
                << owner << " --" << o.name << " " << shown(c.value) << ": refused without naming the option:\n"
                << out.text;
        }
    }
    if (!o.keys || onlyControls) return fed;
    for (const OptionKey& k : o.keys->keys()) {
        fed += " " + k.name;
        for (const HostileCase& c : keyCases(k, true)) {
            const Outcome out = attempt(c.value);
            if (taken(out)) {
                EXPECT_FALSE(c.mustRefuse) << owner << " --" << o.name << " key " << k.name << " " << shown(c.value)
                                           << ": taken, where it must be refused";
            } else {
                EXPECT_TRUE(textNames(out.text, o.keys->name()) || namesOption(out.text, o))
                    << owner << " --" << o.name << " key " << k.name << " " << shown(c.value)
                    << ": refused without naming the option:\n"
                    << out.text;
            }
        }
    }
    return fed;
}

}  // namespace

TEST(OptionLists, EveryOptionAndKeyRefusesHostileValuesNamingIt) {
    TempDir folder;
    std::string log;
    for (const std::string& algo : olvex::test::productAlgos()) {
        std::map<std::string, Outcome> baselines;  // by the words an option needs before it
        log += algo + ":";
        const std::vector<AlgoOptionInfo> table = olvex::test::helpModeAlgo(algo.c_str())->declaredOptions;
        for (const AlgoOptionInfo& o : table) {
            if (o.hasArg != 1) continue;
            const RowContext context = contextOf(algo, o.name);
            std::string key;
            for (const std::string& w : context.before) key += w + " ";
            if (!baselines.count(key)) baselines[key] = segmentOutcome(algo, context.before);
            // What the segment does without the option, and with a plain
            // value of its kind: a value taken gives one of these (a check
            // after the options, of the inputs say, ends either).
            const Outcome& without = baselines[key];
            const Outcome plain = algoOutcome(algo, o.name, plainValue(o));
            const std::string keys = feedOption(
                algo, o, [&](const std::string& value) { return algoOutcome(algo, o.name, value); },
                [&](const Outcome& out) {
                    return (out.refused == without.refused && out.error == without.error) ||
                           (out.refused == plain.refused && out.error == plain.error && !namesOption(plain.text, o));
                },
                folder.path(), false);
            log += " --" + o.name + (keys.empty() ? "" : " (" + keys.substr(1) + ")");
        }
        log += "\n";
    }
    // The readers of these run options end the process on a refusal: the
    // run tests feed them whole; here only what the table refuses before
    // any reader sees the value.
    const std::set<std::string> exiting = {"interval", "shard", "read_filter", "phred_mend"};
    ::Run run;
    log += "olvex:";
    for (const AlgoOptionInfo& o : run.optionTable.describe()) {
        if (o.hasArg != 1) continue;
        const std::string keys = feedOption(
            "olvex", o, [&](const std::string& value) { return runOutcome(o.name, value); },
            [](const Outcome& out) { return !out.refused; }, folder.path(), exiting.count(o.name) > 0);
        log += " --" + o.name + (keys.empty() ? "" : " (" + keys.substr(1) + ")");
    }
    log += "\n";
    for (const auto& [name, builder] : readFilterRegistry()) {
        std::unique_ptr<ReadFilter> filter(builder->create(nullptr));
        ASSERT_TRUE(filter && filter->keys()) << name;
        log += "--read_filter " + name + ":";
        for (const OptionKey& k : filter->keys()->keys()) {
            log += " " + k.name;
            for (const HostileCase& c : keyCases(k, false)) {
                const Outcome out = filterOutcome(*builder, c.value);
                if (!out.refused) {
                    EXPECT_FALSE(c.mustRefuse) << "--read_filter " << name << " key " << k.name << " " << shown(c.value)
                                               << ": taken, where it must be refused";
                } else {
                    EXPECT_TRUE(textNames(out.text, filter->keys()->name()))
                        << "--read_filter " << name << " key " << k.name << " " << shown(c.value)
                        << ": refused without naming the filter:\n"
                        << out.text;
                }
            }
        }
        log += "\n";
    }
    printf("Hostile values fed to these options and keys:\n%s", log.c_str());
}

}  // namespace OptionLists_test
