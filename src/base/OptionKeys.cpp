/*
 * Matches the items of a "KEY=VALUE,KEY=VALUE" text against a declared list of keys and turns each
 * value into typed items or a refusal message. The declaring calls append a key and the modifiers
 * change the key added last, so a modifier must directly follow its key. When reading, the text is
 * split into a map, each key is looked up, its value is cut into items and each item is converted
 * by the kind of its key. Refusals are gathered rather than stopping at the first, and the
 * overloads without a refusal list throw them joined as one OptionError. The wording stored in the
 * set picks the form of the messages, not what is accepted.
 */
#include "base/OptionKeys.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <stdexcept>
#include <utility>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"

namespace {

// "a", "a or b", "a, b or c": the words a value may be.
std::string alternatives(const std::vector<std::string>& words, const char* last) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        // The separator goes before each word but the first. With two words, i = 1 is already the
        // final one, so `last` joins them and no comma appears.
        if (i) text += i + 1 == words.size() ? last : ", ";
        text += words[i];
    }
    return text;
}

// A message of a set that prints its notes without the catalogue.
std::string plainMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string plainMessage(const char* format, ...) {
    // A result of more than 4095 bytes is cut to fit.
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

}  // namespace

// The pointer leads into the map, so it is good only while this object keeps the entry. Null
// stands for a key that was not given and also for one whose value was refused, since readChecked
// stores accepted values only.
const OptionKeyValue* OptionKeyValues::find(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

OptionKey& OptionKeySet::last() {
    // A modifier with no key is a mistake in the declaring code, not in the user's options, hence
    // logic_error rather than OptionError. The check also keeps back() from being called on an
    // empty container.
    if (keys_.empty()) throw std::logic_error("OptionKeySet " + name_ + ": a modifier before any key");
    return keys_.back();
}

// A name is not checked against the earlier ones: find() returns the first key of that name, so a
// second declaration would never be reached. `range` and the type limits are both handed to the
// number reader and to the text that describes the accepted values.
OptionKeySet& OptionKeySet::integer(const char* key, const OptionRange& range, long long typeMin, long long typeMax) {
    OptionKey& k = keys_.emplace_back();
    k.name = key;
    k.kind = OptionKey::INTEGER;
    k.range = range;
    k.typeMin = typeMin;
    k.typeMax = typeMax;
    return *this;
}

OptionKeySet& OptionKeySet::real(const char* key, const OptionRange& range) {
    OptionKey& k = keys_.emplace_back();
    k.name = key;
    k.kind = OptionKey::REAL;
    k.range = range;
    return *this;
}

// The result is a word index, not a truth value: item.word is 0 for "true" and 1 for "false", in
// any case of letters.
OptionKeySet& OptionKeySet::boolean(const char* key) { return word(key, {"true", "false"}, true); }

// The order of `words` matters to callers, because a match is reported as the position in this
// list. Inserting a word in the middle renumbers those after it.
OptionKeySet& OptionKeySet::word(const char* key, std::vector<std::string> words, bool anyCase) {
    OptionKey& k = keys_.emplace_back();
    k.name = key;
    k.kind = OptionKey::WORD;
    k.words = std::move(words);
    k.anyCase = anyCase;
    return *this;
}

OptionKeySet& OptionKeySet::text(const char* key) {
    OptionKey& k = keys_.emplace_back();
    k.name = key;
    k.kind = OptionKey::TEXT;
    return *this;
}

OptionKeySet& OptionKeySet::items(const char* separator) {
    last().itemSeparator = separator;
    return *this;
}

OptionKeySet& OptionKeySet::accepting(const char* text) {
    last().accepted = text;
    return *this;
}

OptionKeySet& OptionKeySet::invalidOutsideRange() {
    // Changes the message alone: a number outside the range is refused with or without it.
    last().outsideIsInvalid = true;
    return *this;
}

OptionKeySet& OptionKeySet::help(const char* text) {
    last().help = text;
    return *this;
}

OptionKeySet& OptionKeySet::readsFile() {
    last().file = OptionKey::READS_FILE;
    return *this;
}

OptionKeySet& OptionKeySet::writesFile() {
    last().file = OptionKey::WRITES_FILE;
    return *this;
}

// Finds file names without validating anything: items lacking '=' and unknown keys are passed
// over, and no refusal is made. With a key "in" that reads files and separates items by '+',
// "in=a.txt+b.txt,n=3" gives a.txt and b.txt.
std::vector<std::string> OptionKeySet::filesIn(const std::string& text, OptionKey::FileUse use) const {
    std::vector<std::string> files;
    for (const std::string& item : splitByChar(text, ',')) {
        // The first '=' ends the key, so later ones stay part of the value.
        const size_t equals = item.find('=');
        if (equals == std::string::npos) continue;
        const OptionKey* key = find(item.substr(0, equals));
        if (!key || key->file != use) continue;
        const std::string value = item.substr(equals + 1);
        if (key->itemSeparator.empty()) {
            if (!value.empty()) files.push_back(value);
            continue;
        }
        for (const std::string& piece : splitByChar(value, key->itemSeparator[0]))
            if (!piece.empty()) files.push_back(piece);
    }
    return files;
}

// Kept as a pointer, so the text must outlive this set and its copies; a literal does. The
// replacement passes through the same splitting and checks as a value the user typed.
OptionKeySet& OptionKeySet::ifEmpty(const char* value) {
    last().ifEmpty = value;
    return *this;
}

OptionKeySet& OptionKeySet::wording(const Wording& wording) {
    wording_ = wording;
    return *this;
}

// Works on a copy, so one declared set can serve under several names in messages without the uses
// disturbing each other.
OptionKeySet OptionKeySet::named(std::string name) const {
    OptionKeySet copy = *this;
    copy.name_ = std::move(name);
    return copy;
}

OptionKeySet OptionKeySet::withWording(const Wording& wording) const {
    OptionKeySet copy = *this;
    copy.wording_ = wording;
    return copy;
}

const OptionKey* OptionKeySet::find(const std::string& key) const {
    for (const OptionKey& k : keys_)
        if (k.name == key) return &k;
    return nullptr;
}

std::string OptionKeySet::acceptedText(const OptionKey& key) const {
    // Text given through accepting() replaces the whole description, including the note on the
    // item separator.
    if (!key.accepted.empty()) return key.accepted;
    std::string text;
    switch (key.kind) {
        case OptionKey::INTEGER:
        case OptionKey::REAL: {
            const bool whole = key.kind == OptionKey::INTEGER;
            text = std::string(whole ? "a whole number" : "a number") +
                   key.range.boundsText(whole, key.typeMin, key.typeMax);
            break;
        }
        case OptionKey::WORD:
            // Returns at once because acceptedWords() already mentions the separator; falling
            // through to the end would mention it twice.
            return acceptedWords(key.words, key.itemSeparator);
        case OptionKey::TEXT:
            text = "any text";
            break;
    }
    if (!key.itemSeparator.empty()) text += ", items separated by '" + key.itemSeparator + "'";
    return text;
}

std::string OptionKeySet::unknownKeyMessage(const std::string& key) const {
    const char* n = name_.c_str();
    // The empty key ("=5") is shown as one.
    const std::string shown = key.empty() ? "\"\"" : key;
    const char* k = shown.c_str();
    switch (wording_.unknownKey) {
        case Wording::OPTION:
            return wording_.plain ? plainMessage("%s: Unknown option %s\n", n, k)
                                  : errorMessage("%s: Unknown option %s\n", n, k);
        case Wording::PARAM:
            return wording_.plain ? plainMessage("%s: Unknown param %s\n", n, k)
                                  : errorMessage("%s: Unknown param %s\n", n, k);
        // In this form `key` is the whole list joined by readChecked, where an empty key is
        // already shown as two quotes.
        case Wording::JOINED:
            return errorMessage("%s: Unknown option keys: %s\n", n, k);
        case Wording::KEYS_LISTED:
            break;
    }
    std::vector<std::string> names;
    for (const OptionKey& known : keys_) names.push_back(known.name);
    const std::string list = alternatives(names, " and ");
    return wording_.plain ? plainMessage("%s: Unknown key %s: the keys are %s\n", n, k, list.c_str())
                          : errorMessage("%s: Unknown key %s: the keys are %s\n", n, k, list.c_str());
}

std::string OptionKeySet::badWordMessage(const OptionKey& key, const std::string& value) const {
    const char* n = name_.c_str();
    const char* k = key.name.c_str();
    const char* v = value.c_str();
    switch (wording_.badWord) {
        case Wording::INVALID:
            return wording_.plain ? plainMessage("%s: Invalid %s value %s\n", n, k, v)
                                  : errorMessage("%s: Invalid %s value %s\n", n, k, v);
        case Wording::UNKNOWN_VAL:
            return wording_.plain ? plainMessage("%s: Unknown %s val %s\n", n, k, v)
                                  : errorMessage("%s: Unknown %s val %s\n", n, k, v);
        // The refusal has two lines here, and only the first goes through errorMessage.
        case Wording::INVALID_THEN_ACCEPTED: {
            const std::string accepted = acceptedText(key);
            return (wording_.plain ? plainMessage("%s: Invalid %s value %s\n", n, k, v)
                                   : errorMessage("%s: Invalid %s value %s\n", n, k, v)) +
                   plainMessage("%s: %s: %s\n", n, k, accepted.c_str());
        }
        case Wording::ACCEPTED_LISTED:
            break;
    }
    const std::string accepted = acceptedText(key);
    return wording_.plain ? plainMessage("%s: Invalid %s value %s: %s\n", n, k, v, accepted.c_str())
                          : errorMessage("%s: Invalid %s value %s: %s\n", n, k, v, accepted.c_str());
}

bool OptionKeySet::readItem(const OptionKey& key, const std::string& text, OptionKeyItem& item,
                            std::string& refusal) const {
    item.text = text;
    switch (key.kind) {
        case OptionKey::INTEGER:
        case OptionKey::REAL:
            try {
                if (key.kind == OptionKey::INTEGER)
                    item.integer =
                        readIntegerOption(name_, key.name.c_str(), text.c_str(), key.range, key.typeMin, key.typeMax);
                else
                    item.real = readRealOption(name_, key.name.c_str(), text.c_str(), key.range);
            } catch (const OptionError& e) {
                // The number readers report failure by throwing; the exception ends here and
                // becomes text, so the remaining keys can still be read. numbersAsWords takes
                // precedence over outsideIsInvalid, and with neither set the reader's own message
                // is used.
                if (wording_.numbersAsWords)
                    refusal = badWordMessage(key, text);
                else if (key.outsideIsInvalid)
                    refusal = wording_.plain ? plainMessage("%s: Invalid %s value %s\n", name_.c_str(),
                                                            key.name.c_str(), text.c_str())
                                             : invalidValueMessage(name_, key.name.c_str(), text.c_str());
                else
                    refusal = e.what();
                // "Invalid KEY value TEXT" says what was wrong, not what is
                // right; a number out of range has said its range already.
                if (!wording_.numbersAsWords &&
                    (key.outsideIsInvalid || !isNumberText(text.c_str(), key.kind == OptionKey::INTEGER)))
                    refusal +=
                        plainMessage("%s: %s takes %s\n", name_.c_str(), key.name.c_str(), acceptedText(key).c_str());
                return false;
            }
            return true;
        case OptionKey::WORD:
            for (size_t i = 0; i < key.words.size(); ++i) {
                const std::string& w = key.words[i];
                // The first match wins, so words that differ only in case cannot be told apart
                // when anyCase is set.
                if (key.anyCase ? strcasecmp(text.c_str(), w.c_str()) == 0 : text == w) {
                    item.word = static_cast<int>(i);
                    return true;
                }
            }
            refusal = badWordMessage(key, text);
            return false;
        case OptionKey::TEXT:
            return true;
    }
    return true;
}

bool OptionKeySet::readValue(const OptionKey& key, const std::string& given, OptionKeyValue& out,
                             std::string& refusal) const {
    // The replacement comes before the empty-item test; otherwise an empty value of a list key
    // would be refused before its ifEmpty text could stand in.
    out.text = given.empty() && key.ifEmpty ? key.ifEmpty : given;
    out.items.clear();
    // "a+", "+a", "a++b" and the empty value are lists with an empty item.
    if (!key.itemSeparator.empty() && hasEmptyItem(out.text.c_str(), key.itemSeparator.c_str())) {
        refusal = badWordMessage(key, out.text);
        return false;
    }
    std::vector<std::string> pieces;
    // Without a separator the value is one item even when it is empty, so a successful read leaves
    // exactly one item.
    if (key.itemSeparator.empty())
        pieces.push_back(out.text);
    else
        splitString(out.text.c_str(), key.itemSeparator.c_str(), pieces);
    for (const std::string& piece : pieces) {
        // The item is added before it is read, so after a failure `out` ends in an unfinished item
        // and must be discarded, as readChecked does.
        if (!readItem(key, piece, out.items.emplace_back(), refusal)) return false;
    }
    return true;
}

OptionKeyValues OptionKeySet::read(const std::map<std::string, std::string>& items,
                                   std::vector<std::string>& refusals) const {
    return readChecked(items, refusals, nullptr);
}

OptionKeyValues OptionKeySet::read(const char* text, std::vector<std::string>& refusals,
                                   const ValueCheck& check) const {
    std::map<std::string, std::string> items;
    splitText(text, items, refusals);
    return readChecked(items, refusals, check);
}

void OptionKeySet::splitText(const char* text, std::map<std::string, std::string>& items,
                             std::vector<std::string>& refusals) const {
    // The empty text holds no keys; an empty item among keys is refused
    // rather than passed over.
    const bool emptyItem = text && *text && hasEmptyItem(text, ",");
    // The refusal does not end the reading: for "a=1,,b=2" it is recorded once, and a and b are
    // still looked up and checked.
    if (emptyItem) {
        const char* n = name_.c_str();
        refusals.push_back(wording_.plain
                               ? plainMessage("%s: Empty item in %s: items are KEY=VALUE separated by ','\n", n, text)
                               : errorMessage("%s: Empty item in %s: items are KEY=VALUE separated by ','\n", n, text));
    }
    splitKeyValueMap(text, ",", "=", items);
    // The empty item is refused once, not again as the empty key.
    if (auto it = items.find(""); emptyItem && it != items.end() && it->second.empty()) items.erase(it);
}

// The map is walked in key order, so refusals follow the sorted keys and not the order in which
// the user typed them.
OptionKeyValues OptionKeySet::readChecked(const std::map<std::string, std::string>& items,
                                          std::vector<std::string>& refusals, const ValueCheck& check) const {
    OptionKeyValues values;
    // The unknown keys, joined; an empty key ("=5") is one too.
    std::string unknown;
    bool anyUnknown = false;
    for (const auto& [key, value] : items) {
        const OptionKey* k = find(key);
        if (!k) {
            // The usage is printed at the first unknown key only, however many follow.
            if (!anyUnknown && wording_.usageOnUnknownKey) wording_.usageOnUnknownKey(messageFile());
            if (wording_.unknownKey != Wording::JOINED) refusals.push_back(unknownKeyMessage(key));
            unknown += (anyUnknown ? ", " : "") + (key.empty() ? std::string("\"\"") : key);
            anyUnknown = true;
            continue;
        }
        OptionKeyValue v;
        std::string refusal;
        // `check` sees only values that were read successfully. It accepts by returning an empty
        // string; any other string is the refusal. Since an empty refusal is what counts as
        // success below, readValue must set a message whenever it returns false.
        if (readValue(*k, value, v, refusal) && check) refusal = check(*k, v);
        if (refusal.empty())
            values.all().emplace(key, std::move(v));
        else
            refusals.push_back(std::move(refusal));
    }
    // The joined message goes in front of everything already in the list, including a refusal
    // added by splitText. Unknown keys "" and "x" give one message ending in "", x.
    if (anyUnknown && wording_.unknownKey == Wording::JOINED)
        refusals.insert(refusals.begin(), unknownKeyMessage(unknown));
    return values;
}

OptionKeyValues OptionKeySet::read(const char* text, std::vector<std::string>& refusals) const {
    std::map<std::string, std::string> items;
    splitText(text, items, refusals);
    return read(items, refusals);
}

OptionKeyValues OptionKeySet::read(const std::map<std::string, std::string>& items) const {
    std::vector<std::string> refusals;
    OptionKeyValues values = read(items, refusals);
    // Tested after all keys were read, so a single exception carries every refusal and no partly
    // accepted values reach the caller.
    if (!refusals.empty()) throw OptionError(OptionError::INVALID_VALUE, joinedRefusals(refusals));
    return values;
}

OptionKeyValues OptionKeySet::read(const char* text) const {
    std::vector<std::string> refusals;
    OptionKeyValues values = read(text, refusals);
    if (!refusals.empty()) throw OptionError(OptionError::INVALID_VALUE, joinedRefusals(refusals));
    return values;
}

// `width` is a minimum that includes the colon: at 12, "mode:" gets 7 blanks of padding and then
// the separating space. A longer name is not cut but pushes its help text to the right. Keys
// without help stay unlisted.
void OptionKeySet::printHelp(FILE* out, int width) const {
    for (const OptionKey& k : keys_)
        if (!k.help.empty()) fprintf(out, "  %-*s %s\n", width, (k.name + ":").c_str(), k.help.c_str());
}

// Two words read "true or false", three read "one of a, b or c", and a separator turns either into
// "one or more of ...".
std::string acceptedWords(const std::vector<std::string>& words, const std::string& separator) {
    const std::string list = alternatives(words, " or ");
    if (!separator.empty()) return "one or more of " + list + ", separated by '" + separator + "'";
    return words.size() > 2 ? "one of " + list : list;
}

std::string joinedRefusals(const std::vector<std::string>& refusals) {
    std::string text;
    // Nothing is put between the messages, so each must bring its own line end, as the formats
    // above do. A refusal returned by a ValueCheck needs one too.
    for (const std::string& r : refusals) text += r;
    return text;
}
