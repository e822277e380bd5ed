#pragma once
// The keys of a key=value option text ("min_map_qual=20,count_both_ends=true"):
// each key declared once with what its value may be, so that the one
// reading below refuses a key the set does not declare and a value outside
// its list or range, and a test or a help printer can list them:
//
//     static const OptionKeySet keys = OptionKeySet("resource_param")
//         .boolean("known").boolean("training").real("prior", OptionRange::between(0, 3000));
//     const OptionKeyValues values = keys.read(text);   // every refusal in one OptionError
//     if (const OptionKeyValue* v = values.find("prior")) prior = v->real();
//
// Items are separated by ',' and a key from its value by the first '='
// (splitKeyValueMap); a key given twice keeps its later value; an empty item
// ("a=1,,b=2", "a=1,") is refused, "NAME: Empty item in TEXT: ...". Numbers are
// read with readIntegerOption and readRealOption (OptionNumbers.h); words
// compare exactly or, for a key declared so, in any case; a key whose value
// is a list (items()) has each item checked.
//
// Messages begin with the set's name and name the key; how they are worded
// is the set's Wording (the defaults say what is accepted):
//     "NAME: Unknown key KEY: the keys are A, B and C\n"
//     "NAME: Invalid KEY value VALUE: ACCEPTED\n"     a word not on the key's list
//     the two number messages of OptionNumbers.h      a number
// All pass through the error catalogue unless the set says otherwise.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/OptionNumbers.h"

// One declared key.
struct OptionKey {
    enum Kind { INTEGER, REAL, WORD, TEXT };
    std::string name;
    Kind kind = TEXT;
    OptionRange range;                               // INTEGER and REAL
    long long typeMin = INT_MIN, typeMax = INT_MAX;  // INTEGER: the field's type
    std::vector<std::string> words;                  // WORD: the accepted words, in the order shown
    bool anyCase = false;                            // WORD: compared without regard to case
    std::string itemSeparator;                       // not empty: the value is items so separated, each checked
    std::string accepted;                            // what the value may be, as messages and help say it
    std::string help;                                // the help line; empty for a key the help does not list
    const char* ifEmpty = nullptr;                   // the value read for "KEY" or "KEY=" (null: the empty text)
    bool outsideIsInvalid = false;                   // INTEGER and REAL: a number outside refused as no number
    enum FileUse { NO_FILE, READS_FILE, WRITES_FILE };
    FileUse file = NO_FILE;  // TEXT: the value (each item) names a file the run reads or writes

    // A value: "true" or "false", in any case.
    bool isBoolean() const { return kind == WORD && words.size() == 2 && words[0] == "true" && words[1] == "false"; }
};

// One item of a value as read: the text and, by the key's kind, its number
// or the index of its word in the key's list.
struct OptionKeyItem {
    std::string text;
    long long integer = 0;
    double real = 0;
    int word = -1;
};

// A key's value as read: its text and its items (one for a key without an
// item separator).
struct OptionKeyValue {
    std::string text;
    std::vector<OptionKeyItem> items;

    long long integer() const { return items.at(0).integer; }
    double real() const { return items.at(0).real; }
    int word() const { return items.at(0).word; }
    // A boolean key's value.
    bool boolean() const { return word() == 0; }
};

// The accepted keys of one text, by name (byte order).
class OptionKeyValues {
public:
    const OptionKeyValue* find(const std::string& key) const;
    const std::map<std::string, OptionKeyValue>& all() const { return values_; }
    std::map<std::string, OptionKeyValue>& all() { return values_; }

private:
    std::map<std::string, OptionKeyValue> values_;
};

class OptionKeySet {
public:
    // How the refusals of a set are worded; every field defaults to the
    // wording of the file's head comment.
    struct Wording {
        enum UnknownKey {
            KEYS_LISTED,  // "NAME: Unknown key KEY: the keys are ...\n"
            OPTION,       // "NAME: Unknown option KEY\n"
            PARAM,        // "NAME: Unknown param KEY\n"
            JOINED,       // one message for every unknown key: "NAME: Unknown option keys: K1, K2\n"
        };
        enum BadWord {
            ACCEPTED_LISTED,  // "NAME: Invalid KEY value VALUE: ACCEPTED\n"
            INVALID,          // "NAME: Invalid KEY value VALUE\n"
            // "NAME: Invalid KEY value VALUE\n" then, apart from it,
            // "NAME: KEY: ACCEPTED\n"
            INVALID_THEN_ACCEPTED,
            UNKNOWN_VAL,  // "NAME: Unknown KEY val VALUE\n"
        };
        UnknownKey unknownKey = KEYS_LISTED;
        BadWord badWord = ACCEPTED_LISTED;
        // Numbers refused as a word is (ACCEPTED_LISTED saying the range)
        // rather than with the messages of OptionNumbers.h.
        bool numbersAsWords = false;
        // Without "Error: " and the catalogue (messages some sets print as
        // plain notes).
        bool plain = false;
        // Printed on standard error before an unknown key is refused: the
        // set's usage.
        void (*usageOnUnknownKey)(FILE* out) = nullptr;
    };

    // `name` begins every message: the option, or the read filter, whose
    // text the keys make.
    explicit OptionKeySet(std::string name) : name_(std::move(name)) {}

    // Declarations, in the order help lists the keys.
    // An integer in `range` (and in [typeMin, typeMax]).
    OptionKeySet& integer(const char* key, const OptionRange& range = OptionRange::finite(),
                          long long typeMin = INT_MIN, long long typeMax = INT_MAX);
    // A finite real in `range`.
    OptionKeySet& real(const char* key, const OptionRange& range = OptionRange::finite());
    // "true" or "false", in any case (boolean() of the value).
    OptionKeySet& boolean(const char* key);
    // One of `words`, compared exactly or, with `anyCase`, without regard to
    // case (word() of the value is its index).
    OptionKeySet& word(const char* key, std::vector<std::string> words, bool anyCase = false);
    // Any text (a file name, a prefix). A key whose text names a file says
    // so with readsFile() or writesFile() (the PartialDoors test names any text
    // key that does neither and is not listed there with its reason).
    OptionKeySet& text(const char* key);

    // Modifiers of the key declared last.
    // The value is a list of items separated by `separator`, each read as
    // the key's kind ("levels=10/20/30", "compressor=gzip+rans"); a value
    // with an empty item ("gzip+", "+gzip", "gzip++rans", the empty value)
    // is refused as a word off the key's list is.
    OptionKeySet& items(const char* separator);
    // What messages and help say the value may be, instead of what the kind
    // and range make of it.
    OptionKeySet& accepting(const char* text);
    OptionKeySet& help(const char* text);
    // "KEY" or "KEY=" reads as "KEY=`value`".
    OptionKeySet& ifEmpty(const char* value);
    // The value (each item, with items()) names a file the run reads: the
    // run compares it with its outputs, and a partial's record holds what
    // identifies the file in its place (algo/partial/InputIdentity.h).
    OptionKeySet& readsFile();
    // The value names a file the run writes: no partial records it (each
    // shard names its own).
    OptionKeySet& writesFile();
    // A number outside the key's range (a NaN or an infinity, for a key
    // without one) is refused as a text that is no number is:
    // "NAME: Invalid KEY value VALUE\n".
    OptionKeySet& invalidOutsideRange();
    OptionKeySet& wording(const Wording& wording);
    // The same keys with other words, for a second reader of the same text.
    OptionKeySet withWording(const Wording& wording) const;
    // The same keys under another name, for a text whose messages name its
    // owner.
    OptionKeySet named(std::string name) const;
    const Wording& messageWording() const { return wording_; }

    const std::string& name() const { return name_; }
    const std::vector<OptionKey>& keys() const { return keys_; }
    const OptionKey* find(const std::string& key) const;
    // What `key`'s value may be ("a whole number from 0 to 9", "true or
    // false", "one of SNP, INDEL or BOTH", or what accepting() gave).
    std::string acceptedText(const OptionKey& key) const;

    // The keys and values of `text`, split at ',' and the first '=' of each
    // item, a later key overriding an earlier one. Every refusal (an
    // unknown key, a value its key does not accept) is appended to
    // `refusals` as a whole message, in key order; the keys refused are left
    // out of the result.
    OptionKeyValues read(const char* text, std::vector<std::string>& refusals) const;
    // The same for items already split into a map.
    OptionKeyValues read(const std::map<std::string, std::string>& items, std::vector<std::string>& refusals) const;
    // A further check of a value its key took (a refusal in the owner's own
    // words, or empty), so that every refusal still comes in key order.
    using ValueCheck = std::function<std::string(const OptionKey& key, const OptionKeyValue& value)>;
    OptionKeyValues read(const char* text, std::vector<std::string>& refusals, const ValueCheck& check) const;
    // The same, throwing one OptionError (INVALID_VALUE) holding every
    // refusal.
    OptionKeyValues read(const char* text) const;
    OptionKeyValues read(const std::map<std::string, std::string>& items) const;

    // The items of `text` split as read() splits them (splitKeyValueMap),
    // with a refusal for an empty item ("a=1,,b=2", "a=1,"): for a caller
    // that reads the items as a map.
    void splitText(const char* text, std::map<std::string, std::string>& items,
                   std::vector<std::string>& refusals) const;
    // The values of the keys of `text` that name files of `use`, each item
    // apart, in the order given; the text is split as splitText does, and
    // what it cannot read is left to the reader that refuses it.
    std::vector<std::string> filesIn(const std::string& text, OptionKey::FileUse use) const;
    // The message refusing `key`, which the set does not declare (for a
    // caller that splits the text its own way).
    std::string unknownKeyMessage(const std::string& key) const;
    // Reads one value of a declared key into `out`; false with the message
    // in `refusal` when the key does not accept it.
    bool readValue(const OptionKey& key, const std::string& value, OptionKeyValue& out, std::string& refusal) const;

    // The listed keys with their help, one line each ("  KEY:   HELP"), the
    // key and its colon padded to `width`.
    void printHelp(FILE* out, int width) const;

private:
    OptionKey& last();
    OptionKeyValues readChecked(const std::map<std::string, std::string>& items, std::vector<std::string>& refusals,
                                const ValueCheck& check) const;
    bool readItem(const OptionKey& key, const std::string& text, OptionKeyItem& item, std::string& refusal) const;
    std::string badWordMessage(const OptionKey& key, const std::string& value) const;

    std::string name_;
    std::vector<OptionKey> keys_;
    Wording wording_;
};

// One refusal, or several on consecutive lines, as one OptionError text.
std::string joinedRefusals(const std::vector<std::string>& refusals);

// What a value made of `words` may be: "A or B", "one of A, B or C"; with a
// separator, "one or more of A, B or C, separated by 'S'".
std::string acceptedWords(const std::vector<std::string>& words, const std::string& separator = "");
