// Every key=value option and every option that takes a word from a list,
// found from what the code declares (each product algo's option table, the
// executable's own, the read-filter registry) rather than listed here: a
// misspelt key, a word off a key's or an option's list and a key's number
// that is no number are refused, naming the option (or the key set the
// option's text is read with) and the key; the words a list declares are
// taken. A key set or a listed option added later is swept the same way.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/OptionKeys.h"
#include "main/Run.h"
#include "readdata/ReadFilter.h"
#include "support/HelpModeAlgo.h"
#include "support/ProductAlgos.h"

namespace OptionLists_test {

namespace {

// What one attempt printed and threw, and whether it was refused.
struct Outcome {
    bool refused = false;
    std::string text;  // the exception's message, then standard error
};

// The words a row needs besides its own to be read at all: a resource's
// parameters follow its --resource, and begin with the resource's name.
struct RowContext {
    std::vector<std::string> before;
    std::string lead;
};
RowContext contextOf(const std::string& owner, const std::string& option) {
    if (owner == "Mixscore" && option == "resource_param") return {{"--resource", "resource.vcf"}, "r,"};
    return {};
}

// `--option value` in the segment of `algo`, built in a traversal context
// without reads or reference: options are read before anything else is
// checked.
Outcome algoOutcome(const std::string& algo, const std::string& option, const std::string& value) {
    AlgoContext ctx;
    ctx.mode = TRAVERSAL_MODE;
    ctx.commandLine = "olvex";
    const RowContext context = contextOf(algo, option);
    std::vector<std::string> words = {algo};
    words.insert(words.end(), context.before.begin(), context.before.end());
    words.insert(words.end(), {"--" + option, context.lead + value, "out"});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Outcome o;
    testing::internal::CaptureStderr();
    try {
        std::unique_ptr<Algo>(algoRegistry().at(algo)->create(&ctx, int(words.size()), argv.data()));
    } catch (const std::exception& e) {
        o.refused = true;
        o.text = e.what();
    }
    o.text += testing::internal::GetCapturedStderr();
    return o;
}

// `--option value` on the executable's own command line, parsed alone.
Outcome runOutcome(const std::string& option, const std::string& value) {
    std::vector<std::string> words = {"olvex", "--" + option, value};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Outcome o;
    ::Run run;
    testing::internal::CaptureStderr();
    try {
        run.optionTable.parse(int(words.size()), argv.data());
    } catch (const std::exception& e) {
        o.refused = true;
        o.text = e.what();
    }
    o.text += testing::internal::GetCapturedStderr();
    return o;
}

// A read filter of `kind` built from the option text `value`.
Outcome filterOutcome(ReadFilterBuilder& kind, const std::string& value) {
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadFilter> filter(kind.create(value.c_str()));
    Outcome o;
    o.refused = !filter;
    o.text = testing::internal::GetCapturedStderr();
    return o;
}

using Attempt = std::function<Outcome(const std::string& value)>;

bool names(const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; }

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
                EXPECT_FALSE(names(taken.text, k.name + " val") || names(taken.text, k.name + " value"))
                    << k.name << "=" << w << " gave: " << taken.text;
            }
        }
        if (k.kind == OptionKey::INTEGER || k.kind == OptionKey::REAL)
            for (const char* text : {"abc", "7x", "0x10"}) refused.emplace_back(k.name, k.name + "=" + text);
    }
    for (const auto& [key, text] : refused) {
        const Outcome o = attempt(text);
        EXPECT_TRUE(o.refused) << text << " was taken: " << o.text;
        EXPECT_TRUE(names(o.text, keys.name()) && names(o.text, key)) << text << " gave: " << o.text;
    }
    return 1;
}

// The cases of an option that takes words: a word off its list is refused
// naming the option and what it takes; each listed word is taken.
size_t sweepWords(const std::string& owner, const AlgoOptionInfo& option, const Attempt& attempt) {
    SCOPED_TRACE(owner + " --" + option.name);
    const Outcome off = attempt("zz_no_such_word");
    EXPECT_TRUE(off.refused) << off.text;
    EXPECT_TRUE(names(off.text, "--" + option.name + " takes")) << off.text;
    for (const std::string& w : option.words) {
        EXPECT_TRUE(names(off.text, w)) << off.text;
        const Outcome taken = attempt(w);
        EXPECT_FALSE(names(taken.text, "--" + option.name + " takes")) << w << " gave: " << taken.text;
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
