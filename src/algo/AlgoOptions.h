#pragma once
// The one parser of declared options: the executable's own part of the
// command line and every algo's --algo segment. Each option is declared once
// (name, argument kind, the field that holds the default and receives the
// value, help text); the parser prints the help, applies the options,
// collects the positional arguments and throws the standard messages:
//
//     AlgoOptions options;
//     options.text("dbsnp", dbsnpPath, "dbSNP file").letter('d')
//         .integer("ploidy", param.ploidy, 1, INT_MAX, "Sample ploidy (default: 2)")
//         .invalidText(": invalid ploidy ")
//         .mergeFlag(merge)  // --merge: output, then the partial files
//         .usage("Usage for %s:\n  olvex ... --algo %s [algo_options] output.vcf\n\n");
//     if (!options.parse(*this, argc, argv)) return;  // help mode: printed
//     output = options.args().front();
//
// Messages (each an OptionError, an std::invalid_argument whose text begins
// with the prefix: the algo name for an algo's segment, set by
// parse(Algo&, ...)): an option the table does not hold, or one missing its
// value, "NAME: unknown option" (unknownOptionText changes it); fewer
// positional arguments than outputs() asks, "NAME: missing output file";
// more, "NAME: extra argument after output"; a number that is not one whole
// base-10 number within its range, or an argument a checked option's reader
// refuses, "NAME: invalid OPTION ARG" (invalidText changes the part between
// the prefix and the argument, invalidLead the default's ": invalid "); a
// number option with a declared range() has the two messages of
// OptionNumbers.h instead, which say what the range is; a word off the list
// an option declares with words(), the option's own refusal and then "NAME:
// --OPTION takes A, B or C"; a refusal of an option's own reader that does
// not name the option, followed by "NAME: --OPTION takes ..." saying what
// the option takes as far as the table knows it. Before any of these, a value holding a control
// character (a tab, a line break, an escape) is refused for every option
// but those naming a file or a path,
// "NAME: --OPTION holds the control character \t: it takes ...", and so is a
// list option's text with an empty item ("a,,b", "a,", ",a" or the empty
// text), "NAME: --OPTION holds an empty item in "TEXT": it takes ...", and
// an option naming a file it reads given nothing or blanks alone. A
// repeated option overwrites the earlier value, except list and repeated
// options, whose items accumulate.
//
// Parsing goes through getopt_long, whose state is global: one argument
// vector at a time, on the main thread.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/OptionNumbers.h"

class Algo;
class OptionKeySet;
class OptionTable;

// What a test or a help printer can learn of one declared option.
struct AlgoOptionInfo {
    enum Kind { FLAG, TEXT, LIST, REPEATED, INTEGER, REAL, CHECKED, CUSTOM };
    std::string name;
    int hasArg = 0;   // getopt_long's 0 none, 1 required, 2 optional
    char letter = 0;  // one-letter form, 0 when none
    Kind kind = CUSTOM;
    long long min = 0, max = 0;  // INTEGER only: the accepted range
    // INTEGER and REAL, and rows declared readsNumber(): the range declared
    // with range(), checked as well.
    std::optional<OptionRange> range;
    // The option whose value this one's may not be above (notAbove()):
    // empty when none.
    std::string notAbove;
    // INTEGER and REAL with a range: how a refusal is worded (numberMessages).
    NumberMessages numberMessages = NumberMessages::TERSE;
    std::string invalidText;  // INTEGER, REAL and CHECKED: between prefix and argument when rejected
    bool listed = true;       // shown by the help
    // The argument names a file: one the owner reads, or one it writes.
    enum FileRole { NO_FILE, READS_FILE, WRITES_FILE };
    FileRole file = NO_FILE;
    // The argument is a path of another kind (a temporary folder), declared
    // with namesPath(): like a file's name it may hold any byte but NUL.
    bool path = false;
    // The argument is a number: INTEGER and REAL rows, and custom or
    // checked rows declared with readsNumber().
    enum NumberRole { NO_NUMBER, WHOLE_NUMBER, REAL_NUMBER };
    NumberRole number = NO_NUMBER;
    // A partial file records the option when it is given (algo/partial/PartialRecord.h);
    // false for an option declared unrecorded(). Options that name outputs
    // are never recorded.
    bool recorded = true;
    // A key=value option: the keys its text may hold (OptionKeys.h), which
    // its reader reads the text with; null for any other option.
    const OptionKeySet* keys = nullptr;
    // An option that takes a word from a list: the words, whether they
    // compare without regard to case, and the separator of a list of them
    // (empty: one word).
    std::vector<std::string> words;
    bool wordsAnyCase = false;
    std::string wordSeparator;
    bool emptyTaken = false;  // the empty text is a list of its own (takesEmpty())
    // The option says how --merge joins (mergeModifier()): given without
    // --merge it is refused, naming both.
    bool onlyWithMerge = false;
    std::string help;  // empty for an option the help does not list
    // The bound field's value when described, as a help text states it (a
    // number in decimal or %g, a flag as true or false, list items joined
    // by ','); none for an option bound to no field.
    std::optional<std::string> value;
};

class AlgoOptions {
public:
    // Receives the option's argument (null for options without one).
    using Apply = std::function<void(const char* arg)>;
    // Reads the argument into its field; false rejects the argument with the
    // invalid message.
    using Read = std::function<bool(const char* arg)>;
    // The option's current value as a help text states it.
    using Show = std::function<std::string()>;

    AlgoOptions() = default;
    AlgoOptions(const AlgoOptions&) = delete;
    AlgoOptions& operator=(const AlgoOptions&) = delete;

    // --name, no argument: sets `target` to true.
    AlgoOptions& flag(const char* name, bool& target, const char* help = nullptr);
    // --name TEXT: `target` = TEXT.
    AlgoOptions& text(const char* name, std::string& target, const char* help = nullptr);
    // --name A,B,...: the items appended to `target` (none of them empty).
    AlgoOptions& list(const char* name, std::vector<std::string>& target, const char* help = nullptr);
    // --name TEXT, any number of times: each TEXT appended whole to `target`.
    AlgoOptions& repeated(const char* name, std::vector<std::string>& target, const char* help = nullptr);
    // --name N: a whole decimal integer in [min, max] (the type's own range
    // when none is given; 64-bit unsigned fields up to 2^63 - 1), read as
    // readDecimalInteger of base/StringUtils.h reads it: an optional sign
    // and digits, "0100" is 100, "0x64", " 100" and "1e2" are no integer.
    template <class T, class B>
    AlgoOptions& integer(const char* name, T& target, B min, B max, const char* help = nullptr) {
        static_assert(std::is_integral_v<T> && std::is_integral_v<B>);
        T* slot = &target;
        addNumber(name, help, clampToLongLong(min), clampToLongLong(max),
                  [slot](long long v) { *slot = static_cast<T>(v); });
        return boundTo(target);
    }
    template <class T>
    AlgoOptions& integer(const char* name, T& target, const char* help = nullptr) {
        return integer(name, target, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), help);
    }
    // --name X: any finite decimal number (readDecimalReal: "1e2" is 100;
    // hexadecimal, "nan" and "inf" refused), without a range.
    AlgoOptions& real(const char* name, double& target, const char* help = nullptr);
    // The same for a float field: read as a double, then rounded to float,
    // so "0.3" stores the float nearest 0.3 as a float literal would.
    AlgoOptions& real(const char* name, float& target, const char* help = nullptr);
    // --name TEXT read by `read`; a text it refuses gets the invalid message.
    AlgoOptions& checked(const char* name, const char* help, Read read);
    // Anything else: `apply` receives the argument (null when the option
    // takes none or an optional one is absent) and throws its own messages.
    AlgoOptions& custom(const char* name, int hasArg, const char* help, Apply apply);
    // --read_flag_mask RULES: the rules of the "read_flag_mask" help topic
    // applied to `mask`, the bits of `fixed` kept (parse_read_flag_mask and
    // its messages).
    template <class T>
    AlgoOptions& readFlagMask(T& mask, T fixed, const char* help = nullptr) {
        static_assert(std::is_integral_v<T>);
        T* slot = &mask;
        return custom("read_flag_mask", 1, help,
                      [slot, fixed](const char* arg) {
                          *slot =
                              static_cast<T>(applyReadFlagRules(static_cast<int>(*slot), arg, static_cast<int>(fixed)));
                      })
            .keys(readFlagRuleKeys());
    }
    // --merge, no argument: sets `target`. With it the positional words are
    // the output followed by the partial files to join, any number of them;
    // only the output is a file the algo writes. Without it outputs() holds.
    AlgoOptions& mergeFlag(bool& target, const char* help = nullptr);
    // The last option tells --merge (mergeFlag) how to join: given without
    // it, the parse throws "NAME: --OPTION is given without --merge".
    AlgoOptions& mergeModifier();

    // Modifiers of the option declared last.
    AlgoOptions& letter(char c);
    // The option's argument names a file the owner reads, or one it writes:
    // a model file may set neither. Their arguments are what inputArgs() and
    // outputArgs() add, so the run can refuse an output that is an input
    // before anything is written. A text option keeps its last argument; a
    // list option gives each item, any other kind each argument. A file
    // read whose first bytes show a compression no reader takes (bzip2, xz,
    // zstd) is refused as it is given: "NAME: --OPTION FILE is
    // xz-compressed, which is not read: give it plain, gzipped or bgzipped".
    AlgoOptions& readsFile();
    AlgoOptions& writesFile();
    // The option cannot change what the owner's outputs hold (threads, the
    // temporary folder, scheduling, the name of a file it writes that is not
    // declared writesFile()): the shards of one run may give it otherwise,
    // and a partial file does not record it (recordedOptions()).
    AlgoOptions& unrecorded();
    // The argument is a path the owner neither reads nor writes as a file
    // (a folder for temporary files). A path, like the name of a file an
    // option reads or writes, may hold a control character, which every
    // header recording it escapes; any other option's value may not.
    AlgoOptions& namesPath();
    // The argument of a custom or checked option is a number its reader
    // reads as every number option does (OptionNumbers.h, or
    // readDecimalInteger and readDecimalReal of base/StringUtils.h): a
    // whole one, or a real one with `real`. Said for describe(), so that a
    // test can hold every number option to the one reading.
    AlgoOptions& readsNumber(bool real = false);
    // The text between the prefix and the argument of a rejected value
    // (default: the invalid lead, the option name and a blank).
    AlgoOptions& invalidText(const char* text);
    // The option's argument is one of `words` (or, with a separator, a list
    // of them), compared exactly or in any case. The parser checks it
    // before the option's reader sees it: a word not on the list is refused
    // with the reader's own refusal (or the invalid message) followed by a
    // line naming the option and the words it takes. The empty text is no
    // word, and a list with an empty item ("A,,B", "A,") is refused too.
    enum class WordCase { EXACT, ANY };
    AlgoOptions& words(std::vector<std::string> words, WordCase compare, const char* separator = nullptr);
    // For a list of words: the empty text is a value of its own (the list
    // of no words), passed to the option's reader; an empty item inside a
    // list is still refused.
    AlgoOptions& takesEmpty();
    // For an option naming a file it reads: the owner's refusal of a missing
    // name (after the prefix), put before the parser's own when the name is
    // given empty or blank.
    AlgoOptions& emptyRefusal(const char* text);
    // The option's argument is a key=value text of `keys`, which its reader
    // reads it with (OptionKeySet::read): said for describe(), so that a test
    // can hold every key set to the one reading. `keys` outlives the table.
    AlgoOptions& keys(const OptionKeySet& keys);
    // The values a number option (integer or real, or a custom or checked
    // row declared readsNumber() before) accepts beyond its type's. A custom
    // or checked row's reader reads the argument first, with its own
    // refusals; what it takes must then lie in the range. The argument must be one decimal number as above (a NaN or
    // an infinity is outside every range), and what
    // the field stores must lie in the range too (a float that a double
    // rounds to 0 or to infinity does not). Refusals get the messages of
    // OptionNumbers.h: "NAME: Invalid OPTION value ARG\n" for a text that is
    // no number, "NAME: OPTION val ARG is REASON\n" for one outside the range
    // (an OptionError, through the error catalogue). So the option has the
    // same check and message in every algo that declares it so, and in the
    // algos that read their numbers with OptionNumbers.h. After
    // numberMessages(SENTENCE) the same reading is refused in sentences
    // (OptionNumbers.h).
    AlgoOptions& range(const OptionRange& range);
    // The field a checked or custom option sets, for describe(): its value
    // is what a "(default: ...)" of the help must state.
    template <class T>
    AlgoOptions& boundTo(const T& field) {
        const T* slot = &field;
        return shownAs([slot] { return shownValue(*slot); });
    }
    // The same for a value that is no plain field (a mode kept as a number).
    AlgoOptions& shownAs(Show show);

    // The value of option `lower` (a minimum, held in `lowerField`) may not
    // be above that of option `upper` (its maximum), unless the maximum is
    // `noMaximum` (a value that means none, when given): checked when the
    // parse has applied every option, and refused with "NAME: --LOWER A is
    // above --UPPER B" (an OptionError). An owner that applies options of
    // its own after the parse calls checkOrder() again once it has.
    template <class L, class U>
    AlgoOptions& notAbove(const char* lower, const L& lowerField, const char* upper, const U& upperField,
                          std::optional<std::type_identity_t<U>> noMaximum = std::nullopt) {
        static_assert(std::is_arithmetic_v<L> && std::is_arithmetic_v<U>);
        const L* low = &lowerField;
        const U* high = &upperField;
        addOrder(
            lower, upper,
            [low, high, noMaximum] {
                return !(noMaximum && *high == *noMaximum) &&
                       static_cast<long double>(*low) > static_cast<long double>(*high);
            },
            [low] { return shownValue(*low); }, [high] { return shownValue(*high); });
        return *this;
    }
    // The pair declared last with notAbove() is held only when its lower
    // option is given: the lower option's default may lie above a maximum
    // the user gives alone.
    AlgoOptions& whenLowerGiven();
    // Refuses the first pair of notAbove() whose values are crossed.
    void checkOrder() const;

    // Settings of the whole table.
    // The text every message begins with; parse(Algo&, ...) sets the algo
    // name. Default empty.
    AlgoOptions& prefix(const std::string& text);
    // The start of the default invalid text, before the option name
    // (default ": invalid ").
    AlgoOptions& invalidLead(const char* text);
    // The number options declared with a range() after this call: SENTENCE
    // words their refusals as sentences, as readIntegerOption and
    // readRealOption of OptionNumbers.h do (the integer's type range is the
    // field's; a number past the type where the range is open is just "out
    // of range"). Default TERSE, the messages of range(). The reading is the
    // same.
    AlgoOptions& numberMessages(NumberMessages words);
    // Printed in help mode before the option list, with the algo name for
    // each %s (at most three).
    AlgoOptions& usage(const char* format);
    // Positional arguments accepted: at least `min`, at most `max` (-1: any).
    // Default one and only one.
    AlgoOptions& outputs(int min, int max);
    // The options an abbreviated long option is matched against first, in
    // this order, then the rest in declaration order. getopt_long takes the
    // first option an abbreviation begins when every option it begins takes
    // the same kind of argument (and none has a letter): "--min" means the
    // first "min..." option. Help and application keep declaration order.
    AlgoOptions& abbreviationOrder(std::vector<std::string> first);
    // Text after the prefix for an option the table does not hold (or one
    // missing its value); with `appendCode` followed by the character the
    // parser returned.
    AlgoOptions& unknownOptionText(const char* text, bool appendCode = false);

    // Parses argv[1..argc-1] for `algo` (argv[0] is the algo name), with the
    // algo name as prefix. In help mode sets the help bit of algo.modeMask,
    // prints the usage and "Options for NAME:" with the listed options to
    // standard error and returns false; otherwise applies every option,
    // checks the positional count and returns true, with outputArgs() put
    // before algo.outputPaths and inputArgs() before algo.inputPaths (which
    // keep what an option's reader added to them). Either way
    // algo.declaredOptions describes the table afterwards.
    bool parse(Algo& algo, int argc, char** argv);
    // The same for words that belong to no algo: applies every option of
    // argv[1..argc-1] and checks the positional count.
    void parse(int argc, char** argv);

    // The positional arguments, in order, after a successful parse.
    const std::vector<std::string>& args() const { return args_; }
    // What a partial file records of the words parsed (algo/partial/PartialRecord.h):
    // each option given, in command-line order, as "--NAME" or "--NAME=VALUE"
    // under its long name, but not the unrecorded() ones and not those naming
    // a file the owner writes; then, outside merge mode, the positional
    // arguments after the first (the output), which name inputs.
    std::vector<std::string> recordedOptions() const;
    // The key set the option `name`'s text is read with (keys()); null for
    // an option without one.
    const OptionKeySet* keysOf(const std::string& name) const;
    // The files the options' owner writes: the positional arguments (all of
    // them, or in merge mode the first only), then the arguments of options
    // declared with writesFile(). Empty arguments are left out.
    std::vector<std::string> outputArgs() const;
    // The files it reads through its options: the arguments of options
    // declared with readsFile(), then in merge mode the partial files (the
    // positional arguments after the first). Empty arguments are left out.
    std::vector<std::string> inputArgs() const;
    std::vector<AlgoOptionInfo> describe() const;
    // The listed options as help prints them, after `header` (nothing at all
    // for a table without options).
    void printHelp(FILE* out, const char* header) const;

private:
    template <class B>
    static long long clampToLongLong(B v) {
        if constexpr (std::is_unsigned_v<B>) {
            if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
                return std::numeric_limits<long long>::max();
        }
        return static_cast<long long>(v);
    }

    template <class T>
    static std::string shownValue(const T& v) {
        if constexpr (std::is_same_v<T, bool>)
            return v ? "true" : "false";
        else if constexpr (std::is_integral_v<T>)
            return std::to_string(v);
        else if constexpr (std::is_floating_point_v<T>)
            return shownReal(v);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>)
            return joined(v);
        else
            return std::string(v);
    }
    static int applyReadFlagRules(int mask, const char* rules, int fixed);
    static const OptionKeySet& readFlagRuleKeys();
    static std::string shownReal(double v);
    static std::string joined(const std::vector<std::string>& items);

    struct Row {
        AlgoOptionInfo info;
        const char* help = nullptr;
        std::string invalidText;  // empty: the default text
        Apply apply;
        Read read;                                  // CHECKED only
        std::function<void(long long)> setInteger;  // INTEGER only
        std::function<void(double)> setReal;        // REAL only
        bool roundsToFloat = false;                 // REAL only: the field is a float
        Show show;                                  // null: bound to no field
        std::vector<std::string> files;             // the files named, for a file option
        std::string emptyRefusal;                   // READS_FILE: the owner's words for a missing name
    };

    Row& add(const char* name, int hasArg, AlgoOptionInfo::Kind kind, const char* help);
    void addNumber(const char* name, const char* help, long long min, long long max,
                   std::function<void(long long)> set);
    // One getopt row per option, in declaration order.
    void fill(OptionTable& table) const;
    // The rows in the order abbreviations are matched (abbreviationOrder).
    std::vector<size_t> matchOrder() const;
    std::string invalidTextOf(const Row& row) const;
    // Applies the value after the checks every option shares.
    void applyValue(Row& row, const char* arg);
    // Whether a refusal's text names the option (its name or its own invalid
    // text), and what the option takes, for a refusal that does not.
    bool namesOption(const std::string& text, const Row& row) const;
    std::string takesText(const Row& row, const char* arg) const;
    static std::string shownName(const Row& row);
    // Whether a number row's refusal of `arg` leaves out what the row
    // takes, and what it takes: "a whole number from 0 to 93", "a number
    // above 0".
    static bool refusalLacksRange(const Row& row, const char* arg);
    static std::string numberTakes(const Row& row);
    // What a message about one option begins with: the prefix and ": ", or
    // nothing for a table without prefix.
    std::string lead() const;
    void apply(Row& row, const char* arg);
    void applyRanged(Row& row, const char* arg);
    // A row without a range, or a custom or checked one past its range check.
    void applyUnranged(Row& row, const char* arg);
    void checkWords(Row& row, const char* arg);
    void noteFile(Row& row, const char* arg);
    std::vector<std::string> filesOf(AlgoOptionInfo::FileRole role) const;
    Row& last();
    void addOrder(const char* lower, const char* upper, std::function<bool()> crossed, Show lowerShown,
                  Show upperShown);

    // A minimum and its maximum (notAbove()).
    struct Order {
        std::string lower, upper;
        std::function<bool()> crossed;
        Show lowerShown, upperShown;
        bool whenLowerGiven = false;
    };

    std::vector<Row> rows_;
    std::vector<Order> orders_;
    std::vector<std::string> given_;  // the options the last parse applied
    std::vector<std::string> args_;
    std::vector<std::string> recorded_;  // the recorded options of the last parse, as recordedOptions() gives them
    std::string prefix_;
    std::string invalidLead_ = ": invalid ";
    NumberMessages numberMessages_ = NumberMessages::TERSE;
    const char* usage_ = nullptr;
    int minArgs_ = 1, maxArgs_ = 1;
    const bool* merge_ = nullptr;  // the --merge field, null when none is declared
    std::string unknownText_ = ": unknown option";
    std::vector<std::string> abbreviationOrder_;
    bool unknownAppendsCode_ = false;
};
