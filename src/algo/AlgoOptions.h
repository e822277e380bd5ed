#pragma once
// The one parser of an algo's --algo segment. An algo declares each option
// once (name, argument kind, the field of its Param that holds the default
// and receives the value, help text) and hands its segment over; the parser
// prints the help in help mode, applies the options, collects the positional
// arguments and throws the standard messages:
//
//     AlgoOptions options;
//     options.text("dbsnp", dbsnpPath, "dbSNP file").letter('d')
//         .integer("ploidy", param.ploidy, 1, INT_MAX, "Sample ploidy (default: 2)")
//         .invalidText(": invalid ploidy ")
//         .flag("merge", merge)  // no help text: parses, never listed
//         .usage("Usage for %s:\n  olvex ... --algo %s [algo_options] output.vcf\n\n");
//     if (!options.parse(*this, argc, argv)) return;  // help mode: printed
//     output = options.args().front();
//
// Messages (each an std::invalid_argument whose text begins with the algo
// name): an option the table does not hold, or one missing its value,
// "NAME: unknown option" (unknownOptionText changes it); fewer positional
// arguments than outputs() asks, "NAME: missing output file"; more,
// "NAME: extra argument after output"; a number that is not one whole
// base-10 number within its range, "NAME: invalid OPTION ARG" (invalidText
// changes the part between the name and the argument). A repeated option
// overwrites the earlier value, except list options, whose items accumulate.
//
// Parsing goes through getopt_long, whose state is global: one segment at a
// time, on the main thread.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

class Algo;

// What a test or a help printer can learn of one declared option.
struct AlgoOptionInfo {
    enum Kind { FLAG, TEXT, LIST, INTEGER, REAL, CUSTOM };
    std::string name;
    int hasArg = 0;   // getopt_long's 0 none, 1 required, 2 optional
    char letter = 0;  // one-letter form, 0 when none
    Kind kind = CUSTOM;
    long long min = 0, max = 0;  // INTEGER only: the accepted range
    std::string invalidText;     // INTEGER and REAL: between algo name and argument when rejected
    bool listed = true;          // shown by the help
    bool namesFile = false;      // the argument names a file to read or write
};

class AlgoOptions {
public:
    // Receives the option's argument (null for options without one).
    using Apply = std::function<void(const char* arg)>;

    AlgoOptions() = default;
    AlgoOptions(const AlgoOptions&) = delete;
    AlgoOptions& operator=(const AlgoOptions&) = delete;

    // --name, no argument: sets `target` to true.
    AlgoOptions& flag(const char* name, bool& target, const char* help = nullptr);
    // --name TEXT: `target` = TEXT.
    AlgoOptions& text(const char* name, std::string& target, const char* help = nullptr);
    // --name A,B,...: the items, empty ones included, appended to `target`.
    AlgoOptions& list(const char* name, std::vector<std::string>& target, const char* help = nullptr);
    // --name N: a whole base-10 integer in [min, max] (the type's own range
    // when none is given; 64-bit unsigned fields up to 2^63 - 1).
    template <class T, class B>
    AlgoOptions& integer(const char* name, T& target, B min, B max, const char* help = nullptr) {
        static_assert(std::is_integral_v<T> && std::is_integral_v<B>);
        T* slot = &target;
        addNumber(name, help, clampToLongLong(min), clampToLongLong(max),
                  [slot](long long v) { *slot = static_cast<T>(v); });
        return *this;
    }
    template <class T>
    AlgoOptions& integer(const char* name, T& target, const char* help = nullptr) {
        return integer(name, target, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), help);
    }
    // --name X: any whole number strtod reads (no range).
    AlgoOptions& real(const char* name, double& target, const char* help = nullptr);
    // Anything else: `apply` receives the argument (null when the option
    // takes none or an optional one is absent) and throws its own messages.
    AlgoOptions& custom(const char* name, int hasArg, const char* help, Apply apply);

    // Modifiers of the option declared last.
    AlgoOptions& letter(char c);
    // The option's argument names a file (read or written): a model file may
    // not set it.
    AlgoOptions& namesFile();
    // The text between the algo name and the argument of a rejected number
    // (default ": invalid " + option name + " ").
    AlgoOptions& invalidText(const char* text);

    // Printed in help mode before the option list, with the algo name for
    // each %s (at most three).
    AlgoOptions& usage(const char* format);
    // Positional arguments accepted: at least `min`, at most `max` (-1: any).
    // Default one and only one.
    AlgoOptions& outputs(int min, int max);
    // Text after the algo name for an option the table does not hold (or one
    // missing its value); with `appendCode` followed by the character the
    // parser returned.
    AlgoOptions& unknownOptionText(const char* text, bool appendCode = false);

    // Parses argv[1..argc-1] for `algo` (argv[0] is the algo name). In help
    // mode sets the help bit of algo.modeMask, prints the usage and "Options
    // for NAME:" with the listed options to standard error and returns false;
    // otherwise applies every option, checks the positional count and returns
    // true. Either way algo.declaredOptions describes the table afterwards.
    bool parse(Algo& algo, int argc, char** argv);

    // The positional arguments, in order, after a successful parse; they
    // are also the algo's outputPaths.
    const std::vector<std::string>& args() const { return args_; }
    std::vector<AlgoOptionInfo> describe() const;

private:
    template <class B>
    static long long clampToLongLong(B v) {
        if constexpr (std::is_unsigned_v<B>) {
            if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
                return std::numeric_limits<long long>::max();
        }
        return static_cast<long long>(v);
    }

    struct Row {
        AlgoOptionInfo info;
        const char* help = nullptr;
        std::string invalidText;  // empty: the default text
        Apply apply;
        std::function<void(long long)> setInteger;  // INTEGER only
        std::function<void(double)> setReal;        // REAL only
    };

    Row& add(const char* name, int hasArg, AlgoOptionInfo::Kind kind, const char* help);
    void addNumber(const char* name, const char* help, long long min, long long max,
                   std::function<void(long long)> set);
    static std::string invalidTextOf(const Row& row);
    void apply(const std::string& algoName, Row& row, const char* arg);
    Row& last();

    std::vector<Row> rows_;
    std::vector<std::string> args_;
    const char* usage_ = nullptr;
    int minArgs_ = 1, maxArgs_ = 1;
    std::string unknownText_ = ": unknown option";
    bool unknownAppendsCode_ = false;
};
