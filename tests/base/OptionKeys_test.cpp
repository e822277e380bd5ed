// The one reader of key=value option texts: what it takes and refuses, and
// how each wording says so.
#include "base/OptionKeys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace OptionKeys_test {

namespace {

// Both tests read against this one set, which holds a key of each kind. Declaration order matters:
// the unknown-key refusal lists the keys in it, "count, big, share, flag, mode, parts and path",
// and a word is reported by its position, so fast is 0 and slow is 1. The set is const and shared,
// so a test that needs other messages goes through withWording.
const OptionKeySet& probeKeys() {
    static const OptionKeySet keys = OptionKeySet("probe")
                                         .integer("count", NumberKind::compressionLevel())
                                         .ifEmpty("1")
                                         .integer("big", NumberKind::seed(), INT64_MIN, INT64_MAX)
                                         .real("share", NumberKind::fraction())
                                         .boolean("flag")
                                         .word("mode", {"fast", "slow"})
                                         .word("parts", {"a", "b"}, true)
                                         .items("+")
                                         .text("path");
    return keys;
}

// The refusals of `text`, joined, and the value of `key` as text when it
// was taken ("-" when it was not).
std::pair<std::string, std::string> readOf(const OptionKeySet& keys, const char* text, const char* key) {
    std::vector<std::string> refusals;
    // This form of read collects its refusals in the vector and carries on, while the one-argument
    // form checked at the end of the first test throws instead.
    const OptionKeyValues values = keys.read(text, refusals);
    const OptionKeyValue* v = values.find(key);
    std::string shown = "-";
    if (v) {
        // A value was found for this key, so the key is declared in the set and the lookup can be
        // dereferenced.
        const OptionKey& k = *keys.find(key);
        shown.clear();
        // A key declared with items can hold several values, shown in the order given: "parts=B+a"
        // becomes "1 0".
        for (const OptionKeyItem& item : v->items) {
            if (!shown.empty()) shown += ' ';
            // The kind decides which field of the item is shown. Reals go through std::to_string
            // with its six decimals, which is why "share=5e-1" is expected as "0.500000".
            shown += k.kind == OptionKey::INTEGER ? std::to_string(item.integer)
                     : k.kind == OptionKey::REAL  ? std::to_string(item.real)
                     : k.kind == OptionKey::WORD  ? std::to_string(item.word)
                                                  : item.text;
        }
    }
    // Refusals and value are independent, since one bad key does not stop the others from being
    // taken: "mode=fast,share=1,mode=slow" refuses mode and still yields 1.000000 for share.
    return {joinedRefusals(refusals), shown};
}

}  // namespace

// Each row reads one text and checks both the full refusal and the value of one key, which need
// not be the refused one. The rows for big sit on the limit: 9223372036854775807 is taken, and one
// more is refused as out of range rather than wrapped. Words match in either case for flag and
// parts, but "mode=Slow" is refused.
TEST(OptionKeySet, ReadsEachKeyAsDeclared) {
    const struct {
        const char* text;
        const char* key;
        const char* value;    // as readOf shows it
        const char* refusal;  // "" when none
    } cases[] = {
        // A key given twice: taken once alike ("count" is "count=1"),
        // refused otherwise, once however often it differs.
        {"count=3,count=7", "count", "-",
         "Error: probe: count is given twice, as \"3\" and as \"7\": it takes one value\n"},
        {"count=3,count=3", "count", "3", ""},
        {"count,count=1", "count", "1", ""},
        {"mode=fast,share=1,mode=slow,mode=fast", "mode", "-",
         "Error: probe: mode is given twice, as \"fast\" and as \"slow\": it takes one value\n"},
        {"mode=fast,share=1,mode=slow", "share", "1.000000",
         "Error: probe: mode is given twice, as \"fast\" and as \"slow\": it takes one value\n"},
        {"count", "count", "1", ""},
        {"count=", "count", "1", ""},
        {"count=07", "count", "7", ""},
        {"count=0x3", "count", "-",
         "Error: probe: Invalid count value 0x3\nprobe: count takes a compression level, a whole number from 0 to 9\n"},
        {"count=10", "count", "-", "Error: probe: count val 10 is out of range [0, 9]\n"},
        {"big=9223372036854775807", "big", "9223372036854775807", ""},
        {"big=9223372036854775808", "big", "-", "Error: probe: big val 9223372036854775808 is out of range\n"},
        {"share=5e-1", "share", "0.500000", ""},
        {"share=nan", "share", "-", "Error: probe: share val nan is out of range [0.000000, 1.000000]\n"},
        {"flag=TRUE", "flag", "0", ""},
        {"flag=False", "flag", "1", ""},
        {"flag=yes", "flag", "-", "Error: probe: Invalid flag value yes: true or false\n"},
        {"mode=slow", "mode", "1", ""},
        {"mode=Slow", "mode", "-", "Error: probe: Invalid mode value Slow: fast or slow\n"},
        {"parts=B+a", "parts", "1 0", ""},
        {"parts=a+c", "parts", "-", "Error: probe: Invalid parts value c: one or more of a or b, separated by '+'\n"},
        {"path=a=b", "path", "a=b", ""},
        {"cuont=3,count=3", "count", "3",
         "Error: probe: Unknown key cuont: the keys are count, big, share, flag, mode, parts and path\n"},
        // An empty item is refused once, not again as an unknown key; the
        // empty key is named as one.
        {"count=3,,big=1", "count", "3",
         "Error: probe: Empty item in count=3,,big=1: items are KEY=VALUE separated by ','\n"},
        {"=5,count=3", "count", "3",
         "Error: probe: Unknown key \"\": the keys are count, big, share, flag, mode, parts and path\n"},
    };
    for (const auto& c : cases) {
        const auto [refusal, value] = readOf(probeKeys(), c.text, c.key);
        EXPECT_EQ(refusal, c.refusal) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    // Without a vector to collect refusals, one bad key fails the whole read, even though count=3
    // is good.
    EXPECT_THROW(probeKeys().read("count=3,mode=x"), OptionError);
}

// The wordings sets whose messages are older than the default: every
// unknown key in one message after the usage, the spelling of read filters,
// and notes printed without the catalogue's "Error: ".
TEST(OptionKeySet, Wordings) {
    // Static, so the lambda below can use it without a capture. The lambda appends rather than
    // assigns, so a second call for one text would leave "usageusage" and fail the comparison.
    static std::string usage;
    OptionKeySet::Wording joined;
    joined.unknownKey = OptionKeySet::Wording::JOINED;
    joined.numbersAsWords = true;
    joined.usageOnUnknownKey = [](FILE*) { usage += "usage"; };
    OptionKeySet::Wording filter;
    filter.unknownKey = OptionKeySet::Wording::OPTION;
    filter.badWord = OptionKeySet::Wording::UNKNOWN_VAL;
    // Starting from a copy of filter keeps its bad-word wording, so "flag=maybe" reads "Unknown
    // flag val maybe" under both.
    OptionKeySet::Wording plain = filter;
    plain.unknownKey = OptionKeySet::Wording::PARAM;
    plain.plain = true;
    // Joined unknown keys come out sorted, "aa, zz" for a text that gives zz first. Under plain,
    // the unknown key is refused after the bad value although it stands earlier in the text, and a
    // bad number still carries "Error: ".
    const struct {
        OptionKeySet::Wording words;
        const char* text;
        const char* refusal;
    } cases[] = {
        {joined, "zz=1,count=2,aa=1", "Error: probe: Unknown option keys: aa, zz\n"},
        {joined, "count=12", "Error: probe: Invalid count value 12: a compression level, a whole number from 0 to 9\n"},
        {filter, "zz=1", "Error: probe: Unknown option zz\n"},
        {filter, "flag=maybe", "Error: probe: Unknown flag val maybe\n"},
        {plain, "zz=1,flag=maybe", "probe: Unknown flag val maybe\nprobe: Unknown param zz\n"},
        {plain, "count=x",
         "Error: probe: Invalid count value x\nprobe: count takes a compression level, a whole number from 0 to 9\n"},
    };
    for (const auto& c : cases) {
        usage.clear();
        EXPECT_EQ(readOf(probeKeys().withWording(c.words), c.text, "count").first, c.refusal) << c.text;
        // The usage is expected once, and only where the wording has a callback and the text has
        // an unknown key. The first letter stands in for that second condition, so a new row under
        // joined must begin with z exactly when it holds an unknown key.
        EXPECT_EQ(usage, c.words.usageOnUnknownKey && c.text[0] == 'z' ? "usage" : "") << c.text;
    }
}

}  // namespace OptionKeys_test
