/*
 * Holds a table of declared options and runs a command-line segment through it. Declaring calls
 * append a row bound to a target variable, and the modifiers that follow change the newest row, so
 * their order matters. parse() matches each word to a row, and apply() checks the argument, stores
 * it and words any refusal; rules that span several options are checked once all words are read.
 * The words given, the files noted in the rows and the positional arguments then answer which
 * outputs, inputs and recorded options the segment names. The overload for an Algo copies these
 * answers into the algo, or prints the help instead.
 */
#include "algo/AlgoOptions.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/Algo.h"
#include "algo/OptionTable.h"
#include "base/ErrorMessage.h"
#include "base/OptionKeys.h"
#include "base/Printer.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/FlagFilter.h"
#include "readdata/iohandle/IOHandle.h"

namespace {

// A checked option's reader refused its argument: the refusal is in the
// option's own words, which never say what the option takes.
class CheckedRefusal : public OptionError {
    using OptionError::OptionError;
};

}  // namespace

// A null `help` still makes a working option; it is only marked as not listed.
AlgoOptions::Row& AlgoOptions::add(const char* name, int hasArg, AlgoOptionInfo::Kind kind, const char* help) {
    Row& row = rows_.emplace_back();
    row.info.name = name;
    row.info.hasArg = hasArg;
    row.info.kind = kind;
    row.info.listed = help != nullptr;
    if (help) row.info.help = help;
    row.help = help;
    return row;
}

// Modifiers reach their option through here, so one called before any declaration is a programming
// error and throws logic_error.
AlgoOptions::Row& AlgoOptions::last() {
    if (rows_.empty()) throw std::logic_error("AlgoOptions: a modifier before any option");
    return rows_.back();
}

// The row keeps a pointer to `target`, as the other bound kinds do, so the variable must outlive
// the parsing. A flag can only switch its target on; the value it had before stays when the option
// is absent.
AlgoOptions& AlgoOptions::flag(const char* name, bool& target, const char* help) {
    bool* slot = &target;
    add(name, 0, AlgoOptionInfo::FLAG, help).apply = [slot](const char*) { *slot = true; };
    return boundTo(target);
}

AlgoOptions& AlgoOptions::text(const char* name, std::string& target, const char* help) {
    std::string* slot = &target;
    add(name, 1, AlgoOptionInfo::TEXT, help).apply = [slot](const char* arg) { *slot = arg; };
    return boundTo(target);
}

AlgoOptions& AlgoOptions::list(const char* name, std::vector<std::string>& target, const char* help) {
    std::vector<std::string>* slot = &target;
    add(name, 1, AlgoOptionInfo::LIST, help).apply = [slot](const char* arg) {
        const char* item = arg;
        // The loop has no end condition of its own, because the closing null byte also ends an
        // item: "a,b" appends "a" at the comma and "b" at the null byte. Giving the option again
        // appends further items.
        for (const char* p = arg;; ++p) {
            if (*p == ',' || *p == '\0') {
                slot->emplace_back(item, p);
                if (*p == '\0') break;
                item = p + 1;
            }
        }
    };
    return boundTo(target);
}

AlgoOptions& AlgoOptions::repeated(const char* name, std::vector<std::string>& target, const char* help) {
    std::vector<std::string>* slot = &target;
    add(name, 1, AlgoOptionInfo::REPEATED, help).apply = [slot](const char* arg) { slot->emplace_back(arg); };
    return boundTo(target);
}

// The value travels as a long long, and `min` and `max` are checked before `set` sees it, so a
// setter for a narrower type can rely on these limits.
void AlgoOptions::addNumber(const char* name, const char* help, long long min, long long max,
                            std::function<void(long long)> set) {
    Row& row = add(name, 1, AlgoOptionInfo::INTEGER, help);
    row.info.number = AlgoOptionInfo::WHOLE_NUMBER;
    row.info.min = min;
    row.info.max = max;
    row.setInteger = std::move(set);
}

AlgoOptions& AlgoOptions::real(const char* name, double& target, const char* help) {
    double* slot = &target;
    Row& row = add(name, 1, AlgoOptionInfo::REAL, help);
    row.info.number = AlgoOptionInfo::REAL_NUMBER;
    row.setReal = [slot](double v) { *slot = v; };
    return boundTo(target);
}

AlgoOptions& AlgoOptions::real(const char* name, float& target, const char* help) {
    float* slot = &target;
    Row& row = add(name, 1, AlgoOptionInfo::REAL, help);
    row.info.number = AlgoOptionInfo::REAL_NUMBER;
    row.setReal = [slot](double v) { *slot = static_cast<float>(v); };
    // Makes applyRanged test the rounded value as well, since the setter narrows the double.
    row.roundsToFloat = true;
    return boundTo(target);
}

// `read` returns false to refuse; the refusal is then worded from the row's invalid text. A reader
// that wants its own words throws instead.
AlgoOptions& AlgoOptions::checked(const char* name, const char* help, Read read) {
    add(name, 1, AlgoOptionInfo::CHECKED, help).read = std::move(read);
    return *this;
}

AlgoOptions& AlgoOptions::custom(const char* name, int hasArg, const char* help, Apply apply) {
    add(name, hasArg, AlgoOptionInfo::CUSTOM, help).apply = std::move(apply);
    return *this;
}

AlgoOptions& AlgoOptions::mergeFlag(bool& target, const char* help) {
    // Only the address is kept, and the flag is looked at after the words are read, so --merge may
    // stand anywhere among the options. It decides whether positional arguments after the first
    // count as inputs.
    merge_ = &target;
    return flag("merge", target, help);
}

AlgoOptions& AlgoOptions::mergeModifier() {
    last().info.onlyWithMerge = true;
    return *this;
}

AlgoOptions& AlgoOptions::letter(char c) {
    last().info.letter = c;
    return *this;
}

AlgoOptions& AlgoOptions::readsFile() {
    last().info.file = AlgoOptionInfo::READS_FILE;
    return *this;
}

AlgoOptions& AlgoOptions::writesFile() {
    last().info.file = AlgoOptionInfo::WRITES_FILE;
    return *this;
}

AlgoOptions& AlgoOptions::unrecorded() {
    last().info.recorded = false;
    return *this;
}

AlgoOptions& AlgoOptions::namesPath() {
    last().info.path = true;
    return *this;
}

AlgoOptions& AlgoOptions::readsNumber(bool real) {
    Row& row = last();
    // The other kinds have their number type, or none, fixed by their declaration; changing it
    // here would make the checks disagree with the way the argument is read.
    if (row.info.kind != AlgoOptionInfo::CUSTOM && row.info.kind != AlgoOptionInfo::CHECKED)
        throw std::logic_error("AlgoOptions: readsNumber for " + row.info.name + ", which reads its own argument");
    row.info.number = real ? AlgoOptionInfo::REAL_NUMBER : AlgoOptionInfo::WHOLE_NUMBER;
    return *this;
}

AlgoOptions& AlgoOptions::invalidText(const char* text) {
    last().invalidText = text;
    return *this;
}

AlgoOptions& AlgoOptions::emptyRefusal(const char* text) {
    last().emptyRefusal = text;
    return *this;
}

AlgoOptions& AlgoOptions::takesEmpty() {
    last().info.emptyTaken = true;
    return *this;
}

// Without a separator the whole argument must be one of the words; with one it is split and each
// item must be.
AlgoOptions& AlgoOptions::words(std::vector<std::string> words, WordCase compare, const char* separator) {
    Row& row = last();
    row.info.words = std::move(words);
    row.info.wordsAnyCase = compare == WordCase::ANY;
    row.info.wordSeparator = separator ? separator : "";
    return *this;
}

AlgoOptions& AlgoOptions::keys(const OptionKeySet& keys) {
    // The set is held by address, and parse(Algo&) passes that address on to the algo, so it must
    // outlive both.
    last().info.keys = &keys;
    return *this;
}

AlgoOptions& AlgoOptions::range(const OptionRange& range) {
    Row& row = last();
    // For a custom or checked option readsNumber() has to come before this call, as such a row
    // starts without a number type.
    if (row.info.number == AlgoOptionInfo::NO_NUMBER)
        throw std::logic_error("AlgoOptions: a range for " + row.info.name + ", which is no number");
    row.info.range = range;
    // The message style is copied now, so numberMessages() affects only the ranges declared after
    // it.
    row.info.numberMessages = numberMessages_;
    return *this;
}

// Both options must be declared already; a misspelt name throws here, at declaration, rather than
// leaving a rule that is silently not applied. `crossed` is kept as a function because the values
// to compare are known only after parsing.
void AlgoOptions::addOrder(const char* lower, const char* upper, std::function<bool()> crossed, Show lowerShown,
                           Show upperShown) {
    for (const char* name : {lower, upper}) {
        bool found = false;
        for (const Row& row : rows_) found |= row.info.name == name;
        if (!found) throw std::logic_error(std::string("AlgoOptions: notAbove names no option ") + name);
    }
    orders_.push_back({lower, upper, std::move(crossed), std::move(lowerShown), std::move(upperShown)});
}

AlgoOptions& AlgoOptions::whenLowerGiven() {
    if (orders_.empty()) throw std::logic_error("AlgoOptions: whenLowerGiven before any notAbove");
    // Applies to the order added last, so it must directly follow its notAbove.
    orders_.back().whenLowerGiven = true;
    return *this;
}

void AlgoOptions::checkOrder() const {
    // Values left at their defaults are compared too: a lower default of 10 with the upper option
    // set to 5 is refused. An order marked whenLowerGiven skips that case unless the lower option
    // itself was among the words.
    for (const Order& o : orders_)
        if ((!o.whenLowerGiven || std::find(given_.begin(), given_.end(), o.lower) != given_.end()) && o.crossed())
            throw OptionError(OptionError::INVALID_VALUE,
                              errorMessage("%s: --%s %s is above --%s %s\n", prefix_.c_str(), o.lower.c_str(),
                                           o.lowerShown().c_str(), o.upper.c_str(), o.upperShown().c_str()));
}

AlgoOptions& AlgoOptions::shownAs(Show show) {
    last().show = std::move(show);
    return *this;
}

// parse(Algo&) replaces this text with the algo's name, so it lasts only when the plain parse is
// used.
AlgoOptions& AlgoOptions::prefix(const std::string& text) {
    prefix_ = text;
    return *this;
}

AlgoOptions& AlgoOptions::invalidLead(const char* text) {
    invalidLead_ = text;
    return *this;
}

AlgoOptions& AlgoOptions::numberMessages(NumberMessages words) {
    numberMessages_ = words;
    return *this;
}

AlgoOptions& AlgoOptions::usage(const char* format) {
    usage_ = format;
    return *this;
}

// A negative `max` sets no upper limit.
AlgoOptions& AlgoOptions::outputs(int min, int max) {
    minArgs_ = min;
    maxArgs_ = max;
    return *this;
}

AlgoOptions& AlgoOptions::abbreviationOrder(std::vector<std::string> first) {
    abbreviationOrder_ = std::move(first);
    return *this;
}

AlgoOptions& AlgoOptions::unknownOptionText(const char* text, bool appendCode) {
    unknownText_ = text;
    unknownAppendsCode_ = appendCode;
    return *this;
}

int AlgoOptions::applyReadFlagRules(int mask, const char* rules, int fixed) {
    return parse_read_flag_mask(mask, rules, fixed);
}

const OptionKeySet& AlgoOptions::readFlagRuleKeys() { return FlagFilter::ruleKeys(); }

// %g keeps six significant digits, so 0.1234567 is shown as 0.123457: the text is for messages and
// descriptions, not for reading the value back.
std::string AlgoOptions::shownReal(double v) {
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string AlgoOptions::joined(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i];
    return text;
}

std::vector<AlgoOptionInfo> AlgoOptions::describe() const {
    std::vector<AlgoOptionInfo> out;
    out.reserve(rows_.size());
    for (const Row& row : rows_) {
        AlgoOptionInfo& info = out.emplace_back(row.info);
        // When one option is the lower side of several orders, the last one declared is the one
        // described.
        for (const Order& o : orders_)
            if (o.lower == info.name) info.notAbove = o.upper;
        const AlgoOptionInfo::Kind kind = row.info.kind;
        if (kind == AlgoOptionInfo::INTEGER || kind == AlgoOptionInfo::REAL || kind == AlgoOptionInfo::CHECKED)
            info.invalidText = invalidTextOf(row);
        // This reads the target as it is at the moment of the call: called before parsing it gives
        // the defaults, afterwards the values set.
        if (row.show) info.value = row.show();
    }
    return out;
}

// Help uses the order of declaration, whereas parse() fills its own table in matchOrder().
void AlgoOptions::fill(OptionTable& table) const {
    for (const Row& row : rows_) table.add({row.info.name.c_str(), row.info.hasArg, row.info.letter, row.help});
}

// Returns row indices: the names of abbreviationOrder first, then the remaining rows as declared.
// With rows a, b, c and an order of just "c" the result is 2, 0, 1. A name listed twice is placed
// once.
std::vector<size_t> AlgoOptions::matchOrder() const {
    std::vector<size_t> order;
    std::vector<bool> placed(rows_.size(), false);
    for (const std::string& name : abbreviationOrder_) {
        size_t i = 0;
        while (i < rows_.size() && rows_[i].info.name != name) ++i;
        if (i == rows_.size()) throw std::logic_error("AlgoOptions: abbreviationOrder names no option " + name);
        if (placed[i]) continue;
        order.push_back(i);
        placed[i] = true;
    }
    for (size_t i = 0; i < rows_.size(); ++i)
        if (!placed[i]) order.push_back(i);
    return order;
}

void AlgoOptions::printHelp(FILE* out, const char* header) const {
    OptionTable table;
    fill(table);
    table.printHelp(out, "%s", header);
}

std::string AlgoOptions::lead() const { return prefix_.empty() ? "" : prefix_ + ": "; }

// The default is the lead, the option's name and a blank, so that the refused argument can be
// appended directly. A text set by invalidText() replaces all of it, including that blank.
std::string AlgoOptions::invalidTextOf(const Row& row) const {
    return row.invalidText.empty() ? invalidLead_ + row.info.name + " " : row.invalidText;
}

// Refuses what is wrong for the row whatever its reader would say, then hands over to applyValue()
// and completes refusals that do not tell the user what the option takes. The early checks come
// first so that no target is changed by an argument they refuse.
void AlgoOptions::apply(Row& row, const char* arg) {
    // File and path options skip the control character check, since a file name may hold such
    // characters.
    const bool names = row.info.file != AlgoOptionInfo::NO_FILE || row.info.path;
    if (const char* c = names ? nullptr : findControlChar(arg))
        throw OptionError(OptionError::INVALID_VALUE,
                          lead() + "--" + row.info.name + " holds the control character " +
                              escapeControlChars(std::string_view(c, 1)) +
                              ": it takes a value without tabs, line breaks or other control characters");
    // No file is named by nothing or by blanks alone; an owner's own words
    // for a missing name come first.
    if (row.info.file == AlgoOptionInfo::READS_FILE && arg && strspn(arg, " ") == strlen(arg))
        throw OptionError(OptionError::INVALID_VALUE,
                          (row.emptyRefusal.empty() ? "" : prefix_ + row.emptyRefusal + "\n") + lead() + "--" +
                              row.info.name + " takes the name of a file, not \"" + arg + "\"");
    if (row.info.kind == AlgoOptionInfo::LIST && hasEmptyItem(arg, ","))
        throw OptionError(OptionError::INVALID_VALUE, lead() + "--" + row.info.name + " holds an empty item in \"" +
                                                          arg + "\": it takes one or more items separated by ','");
    try {
        applyValue(row, arg);
    } catch (const OptionError& e) {
        // "Invalid OPTION value ARG" says what was wrong, not what is right.
        // A checked reader's refusal of a number in its range, or of a text
        // whose form only the help tells, says neither.
        const bool isNumber = row.info.number != AlgoOptionInfo::NO_NUMBER;
        const bool readerRefused = dynamic_cast<const CheckedRefusal*>(&e) && (isNumber || !row.info.help.empty());
        // A bare rethrow passes the refusal on with its type and text unchanged. That happens for
        // other error kinds, for a missing argument, and where the message already says what is
        // accepted.
        if (e.kind != OptionError::INVALID_VALUE || !arg || !(readerRefused || refusalLacksRange(row, arg))) throw;
        std::string text = e.what();
        // The line end is remembered and put back, so the longer message ends just as the original
        // did.
        const bool endsLine = !text.empty() && text.back() == '\n';
        if (!text.empty() && !endsLine) text += '\n';
        const std::string takes =
            isNumber ? numberTakes(row) + (row.info.numberMessages == NumberMessages::SENTENCE ? "." : "")
                     : takesText(row, arg);
        throw OptionError(e.kind, text + lead() + "--" + shownName(row) + " takes " + takes + (endsLine ? "\n" : ""));
    } catch (const std::invalid_argument& e) {
        // A reader's own refusal that does not name the option gets a line
        // that does: a run of many options says which one was refused.
        const std::string text = e.what();
        // Without an argument there is no value to refuse: the reader
        // speaks of the option itself.
        // A file option's refusal may name the file instead.
        const bool namesFile =
            row.info.file != AlgoOptionInfo::NO_FILE && arg && *arg && text.find(arg) != std::string::npos;
        if (!arg || namesFile || namesOption(text, row)) throw;
        throw std::invalid_argument(text + (text.empty() || text.back() == '\n' ? "" : "\n") + lead() + "--" +
                                    row.info.name + " takes " + takesText(row, arg));
    }
}

std::string AlgoOptions::shownName(const Row& row) {
    // A row named with a trailing blank (to be reached as an abbreviation)
    // is named without it.
    return row.info.name.substr(0, row.info.name.find_last_not_of(' ') + 1);
}

// For a whole-number row with a range from 0 to 10, "abc" gives true, because the refusal only
// calls it invalid; "50" gives false, because that refusal states the range already.
bool AlgoOptions::refusalLacksRange(const Row& row, const char* arg) {
    if (row.info.number == AlgoOptionInfo::NO_NUMBER) return false;
    // A row without a range refuses every number it cannot take as
    // invalid; one with a range says its range for a number outside it.
    return !row.info.range || !isNumberText(arg, row.info.number == AlgoOptionInfo::WHOLE_NUMBER);
}

std::string AlgoOptions::numberTakes(const Row& row) {
    const AlgoOptionInfo& info = row.info;
    const OptionRange range = info.range.value_or(OptionRange::finite());
    const bool whole = info.number == AlgoOptionInfo::WHOLE_NUMBER;
    // Only INTEGER rows carry limits of their own from addNumber(). For a custom or checked whole
    // number the full long long range is passed, which leaves the declared range to supply the
    // bounds.
    const bool typed = info.kind == AlgoOptionInfo::INTEGER;
    const std::string bounds = range.boundsText(whole, typed ? info.min : LLONG_MIN, typed ? info.max : LLONG_MAX);
    if (whole) return "a whole number" + bounds;
    return bounds.empty() ? "a finite number" : "a number" + bounds;
}

bool AlgoOptions::namesOption(const std::string& text, const Row& row) const {
    if (text.find(row.info.name) != std::string::npos) return true;
    // Or the text its refusals have in its stead ("kmer size list").
    std::string own = row.invalidText;
    while (!own.empty() && (own.back() == ' ' || own.back() == ':')) own.pop_back();
    while (!own.empty() && (own.front() == ' ' || own.front() == ':')) own.erase(0, 1);
    return !own.empty() && text.find(own) != std::string::npos;
}

// The most exact description wins: listed words, then keys, then the number with its bounds, and
// only then the first line of the help.
std::string AlgoOptions::takesText(const Row& row, const char* arg) const {
    const AlgoOptionInfo& info = row.info;
    if (!info.words.empty()) return acceptedWords(info.words, info.wordSeparator);
    if (info.keys) {
        std::vector<std::string> keys;
        for (const OptionKey& k : info.keys->keys()) keys.push_back(k.name);
        return "KEY=VALUE items separated by ',' of the keys " + acceptedWords(keys, "") + ", not \"" +
               (arg ? arg : "") + "\"";
    }
    if (info.number != AlgoOptionInfo::NO_NUMBER) return numberTakes(row) + ", not \"" + (arg ? arg : "") + "\"";
    std::string help = info.help.substr(0, info.help.find('\n'));
    // "Emit mode: ..." reads "emit mode: ...", "GQ band ..." stays.
    if (help.size() > 1 && std::isupper(static_cast<unsigned char>(help[0])) &&
        std::islower(static_cast<unsigned char>(help[1])))
        help[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(help[0])));
    return (help.empty() ? std::string("another value") : "a value as its help says (" + help + ")") + ", not \"" +
           (arg ? arg : "") + "\"";
}

void AlgoOptions::applyValue(Row& row, const char* arg) {
    // Comes before the value is read, so an input file refused for its compression leaves the
    // target unchanged.
    noteFile(row, arg);
    // Returns only for accepted words; otherwise it throws, and the reader below is not reached.
    if (!row.info.words.empty()) checkWords(row, arg);
    if (row.info.range) {
        applyRanged(row, arg);
        return;
    }
    applyUnranged(row, arg);
}

// Stores the value for rows without a range, and is also the first step of applyRanged() for
// custom and checked numbers. The error is built by a lambda so that its text is put together only
// on failure.
void AlgoOptions::applyUnranged(Row& row, const char* arg) {
    auto invalid = [&] {
        return OptionError(OptionError::INVALID_VALUE, prefix_ + invalidTextOf(row) + (arg ? arg : ""));
    };
    switch (row.info.kind) {
        case AlgoOptionInfo::INTEGER: {
            long long v = 0;
            if (readDecimalInteger(arg, v) != 0 || v < row.info.min || v > row.info.max) throw invalid();
            row.setInteger(v);
            return;
        }
        case AlgoOptionInfo::REAL: {
            // Without a declared range still a finite number.
            double v = 0;
            if (readDecimalReal(arg, v) != 0) throw invalid();
            row.setReal(v);
            return;
        }
        case AlgoOptionInfo::CHECKED:
            // The derived type lets apply() tell a reader that returned false from other refusals
            // and add what the option takes.
            if (!row.read(arg)) throw CheckedRefusal(OptionError::INVALID_VALUE, invalid().what());
            return;
        default:
            // Flags, texts, lists, repeated and custom options arrive here; a custom reader
            // refuses by throwing.
            row.apply(arg);
    }
}

// INTEGER and REAL rows reach their setter only after the range test, so a refused number is not
// stored. Custom and checked rows run their reader first and are tested afterwards.
void AlgoOptions::applyRanged(Row& row, const char* arg) {
    const OptionRange& range = *row.info.range;
    const std::string shown = shownName(row);
    const char* name = shown.c_str();
    const NumberMessages words = row.info.numberMessages;
    auto outside = [&](const std::string& reason) {
        return OptionError(OptionError::INVALID_VALUE, numberOutOfRangeMessage(prefix_, name, arg, reason, words));
    };
    if (row.info.kind == AlgoOptionInfo::INTEGER) {
        row.setInteger(readIntegerOption(prefix_, name, arg, range, row.info.min, row.info.max, words));
        return;
    }
    if (row.info.kind != AlgoOptionInfo::REAL) {
        // A custom or checked number: its reader first, whose own refusals
        // keep their words, then the range for what it took.
        applyUnranged(row, arg);
        // The results are dropped on purpose: these calls read the argument a second time only to
        // throw when it lies outside the range.
        if (row.info.number == AlgoOptionInfo::WHOLE_NUMBER)
            readIntegerOption(prefix_, name, arg ? arg : "", range, LLONG_MIN, LLONG_MAX, words);
        else
            readRealOption(prefix_, name, arg ? arg : "", range, words);
        return;
    }
    const double v = readRealOption(prefix_, name, arg, range, words);
    // What a float field stores must lie in the range too.
    if (row.roundsToFloat && !range.holds(static_cast<double>(static_cast<float>(v))))
        throw outside(range.doubleReason());
    row.setReal(v);
}

void AlgoOptions::checkWords(Row& row, const char* arg) {
    const AlgoOptionInfo& info = row.info;
    // An option declared with takesEmpty() lets "--name=" through to its reader, though the empty
    // text is not among the words.
    if (info.emptyTaken && arg && !*arg) return;
    std::vector<std::string> items;
    if (info.wordSeparator.empty())
        items.emplace_back(arg ? arg : "");
    else
        splitString(arg, info.wordSeparator.c_str(), items);
    // An empty word, and a list with an empty item (the empty text among
    // them), is none of the words.
    bool listed = info.wordSeparator.empty() || !hasEmptyItem(arg, info.wordSeparator.c_str());
    for (const std::string& item : items) {
        bool found = false;
        for (const std::string& w : info.words)
            found |= info.wordsAnyCase ? strcasecmp(item.c_str(), w.c_str()) == 0 : item == w;
        // One unknown item refuses the whole list: with the words a and b, "a,x" fails although
        // "a" is known.
        listed &= found;
    }
    if (listed) return;
    // The reader's own refusal first: the words it has always answered
    // with.
    std::string refusal;
    try {
        // The reader runs here just to learn its wording; the throw at the end follows even if it
        // takes the argument. Kinds other than CHECKED and CUSTOM are not run, so their targets
        // keep their value.
        if (info.kind == AlgoOptionInfo::CHECKED) {
            if (!row.read(arg)) refusal = prefix_ + invalidTextOf(row) + arg;
        } else if (info.kind == AlgoOptionInfo::CUSTOM) {
            row.apply(arg);
        }
    } catch (const std::exception& e) {
        // Any standard exception is caught, as its text merely becomes the first line of the
        // message thrown below.
        refusal = e.what();
    }
    if (refusal.empty()) refusal = prefix_ + invalidTextOf(row) + (arg ? arg : "");
    if (refusal.back() != '\n') refusal += '\n';
    refusal += lead() + "--" + info.name + " takes " + acceptedWords(info.words, info.wordSeparator);
    throw OptionError(OptionError::INVALID_VALUE, refusal);
}

void AlgoOptions::noteFile(Row& row, const char* arg) {
    if (row.info.file == AlgoOptionInfo::NO_FILE || !arg) return;
    // A text option given twice keeps its last value, so only the last file counts. The other
    // kinds gather files over repeated use.
    if (row.info.kind == AlgoOptionInfo::TEXT) row.files.clear();
    // Remembers where this argument's files begin, so that those of earlier uses are not examined
    // again.
    const size_t first = row.files.size();
    if (row.info.kind != AlgoOptionInfo::LIST) {
        row.files.emplace_back(arg);
    } else {
        const char* item = arg;
        for (const char* p = arg;; ++p) {
            if (*p == ',' || *p == '\0') {
                row.files.emplace_back(item, p);
                if (*p == '\0') break;
                item = p + 1;
            }
        }
    }
    if (row.info.file != AlgoOptionInfo::READS_FILE) return;
    // A file is read as its first bytes say: one compressed in a way no
    // reader takes is refused here, naming the option, whatever reads it.
    for (size_t i = first; i < row.files.size(); ++i)
        if (const char* compression = unreadCompression(row.files[i].c_str()))
            throw OptionError(OptionError::INVALID_VALUE,
                              errorMessage("%s%s--%s %s is %s-compressed, which is not read: give it plain, "
                                           "gzipped or bgzipped\n",
                                           prefix_.c_str(), prefix_.empty() ? "" : ": ", row.info.name.c_str(),
                                           row.files[i].c_str(), compression));
}

// Files come in the order the options were declared, not the order they were given. Empty names
// are dropped.
std::vector<std::string> AlgoOptions::filesOf(AlgoOptionInfo::FileRole role) const {
    std::vector<std::string> out;
    for (const Row& row : rows_)
        if (row.info.file == role)
            for (const std::string& f : row.files)
                if (!f.empty()) out.push_back(f);
    return out;
}

// Reads the words one by one, applying each at once, then checks what needs all of them: value
// orders, options that need --merge, and the number of positional arguments. Any failure throws,
// and targets set by earlier words keep their new values.
void AlgoOptions::parse(int argc, char** argv) {
    OptionTable table;
    const std::vector<size_t> order = matchOrder();
    for (size_t i : order) {
        const Row& row = rows_[i];
        table.add({row.info.name.c_str(), row.info.hasArg, row.info.letter, row.help});
    }
    int longindex = 0, c;
    // Clearing both lists starts the record afresh for a repeated parse; the bound targets and the
    // files noted in the rows are not reset here.
    recorded_.clear();
    given_.clear();
    while ((c = table.parse(argc, argv, &longindex)) != -1) {
        Row* row = nullptr;
        if (c == 0) {
            // `longindex` counts in the order the table was filled, so it is mapped back through
            // `order`. With an order of 2, 0, 1 an index of 0 means row 2; using it directly would
            // set the wrong option.
            row = &rows_[order[size_t(longindex)]];
        } else if (c != '?' && c != ':') {
            for (Row& r : rows_)
                if (r.info.letter == c) row = &r;
        }
        if (!row) {
            std::string text = prefix_ + unknownText_;
            if (unknownAppendsCode_) text += static_cast<char>(c);
            throw OptionError(OptionError::UNKNOWN_OPTION, text);
        }
        // optarg is getopt's global and changes with the next word, so it is taken now; it is null
        // for an option given without an argument.
        const char* arg = optarg;
        apply(*row, arg);
        given_.push_back(row->info.name);
        // Options that name output files are left out of the record whatever their `recorded` mark
        // says. The others are kept as "--name=value", or "--name" when there is no argument.
        if (row->info.recorded && row->info.file != AlgoOptionInfo::WRITES_FILE) {
            // Appended, not joined with `+` to a temporary: g++ 12 takes
            // "=" + std::string&& for an overlapping copy (-Wrestrict).
            std::string given = "--" + row->info.name;
            if (arg) given.append("=").append(arg);
            recorded_.push_back(std::move(given));
        }
    }

    // Waits for the end of the loop, since either side of an order may be given first.
    checkOrder();
    args_.assign(argv + optind, argv + argc);
    const bool merging = merge_ && *merge_;
    // Before the arguments are counted: without --merge its partial files
    // would read as extra arguments, which says nothing of the cause.
    if (!merging)
        for (const std::string& given : given_)
            for (const Row& r : rows_)
                if (r.info.onlyWithMerge && r.info.name == given)
                    throw OptionError(OptionError::POSITIONAL, prefix_ + ": --" + given + " is given without --merge");
    if (static_cast<int>(args_.size()) < minArgs_)
        throw OptionError(OptionError::POSITIONAL, prefix_ + ": missing output file");
    // With --merge the further arguments are the partial files, so the upper limit does not apply.
    if (!merging && maxArgs_ >= 0 && static_cast<int>(args_.size()) > maxArgs_)
        throw OptionError(OptionError::POSITIONAL, prefix_ + ": extra argument after output");
}

std::vector<std::string> AlgoOptions::outputArgs() const {
    std::vector<std::string> out;
    const bool merging = merge_ && *merge_;
    // With "out p1 p2" and --merge only "out" is an output, and inputArgs() returns p1 and p2;
    // without --merge all three are outputs.
    for (size_t i = 0; i < args_.size() && !(merging && i > 0); ++i)
        if (!args_[i].empty()) out.push_back(args_[i]);
    for (std::string& f : filesOf(AlgoOptionInfo::WRITES_FILE)) out.push_back(std::move(f));
    return out;
}

// Null means either that no option has this name or that the option has no key set.
const OptionKeySet* AlgoOptions::keysOf(const std::string& name) const {
    for (const Row& row : rows_)
        if (row.info.name == name) return row.info.keys;
    return nullptr;
}

std::vector<std::string> AlgoOptions::recordedOptions() const {
    std::vector<std::string> out = recorded_;
    // The first positional argument, the output, is not recorded. The later ones are, except in a
    // merge, where they are the partial files being read.
    if (!(merge_ && *merge_) && args_.size() > 1) out.insert(out.end(), args_.begin() + 1, args_.end());
    return out;
}

std::vector<std::string> AlgoOptions::inputArgs() const {
    std::vector<std::string> out = filesOf(AlgoOptionInfo::READS_FILE);
    if (merge_ && *merge_)
        for (size_t i = 1; i < args_.size(); ++i)
            if (!args_[i].empty()) out.push_back(args_[i]);
    return out;
}

// Returns false in help mode, where nothing is parsed and the targets keep their defaults, so the
// caller must not go on as if it had options.
bool AlgoOptions::parse(Algo& algo, int argc, char** argv) {
    prefix_ = algo.name;
    // Taken before parsing, so the values described are the defaults, and help mode has them too.
    algo.declaredOptions = describe();

    if (algo.ctx->mode == HELP_MODE) {
        algo.modeMask |= modeBit(HELP_MODE);
        // A usage may name the algo up to three times.
        if (usage_) printMessage(usage_, algo.name.c_str(), algo.name.c_str(), algo.name.c_str());
        printHelp(messageFile(), ("Options for " + algo.name + ":\n").c_str());
        return false;
    }

    parse(argc, argv);
    // Files an option's own reader added while the words were applied (one
    // named inside a longer text) follow those the table knows.
    std::vector<std::string> outputs = outputArgs(), inputs = inputArgs();
    // The option readers may already have put paths into the algo while parse() ran, so the lists
    // are joined instead of overwritten.
    outputs.insert(outputs.end(), algo.outputPaths.begin(), algo.outputPaths.end());
    inputs.insert(inputs.end(), algo.inputPaths.begin(), algo.inputPaths.end());
    algo.outputPaths = std::move(outputs);
    algo.inputPaths = std::move(inputs);
    algo.recordedOptions = recordedOptions();
    for (const Row& row : rows_)
        if (row.info.keys) algo.recordedKeys[row.info.name] = row.info.keys;
    return true;
}
