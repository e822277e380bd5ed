#pragma once
// Range-checked numbers of an algo's options, read after the option table's
// own parse (from a map of option texts, an environment variable, or a
// custom row), with the two messages algos share:
//     "ALGO: Invalid OPTION value TEXT\n"       nothing that is wholly a number
//     "ALGO: OPTION val TEXT is REASON\n"       a number outside [min, max]
// REASON is "out of range [MIN, MAX]" when both bounds are finite, "not an
// integer >= MIN" when only the upper bound is the type's largest, "not an
// integer <= MAX" when only the lower bound is the type's smallest; doubles
// say "not a double" and print their bounds with "%f". Both throw
// std::runtime_error.
//
// Every number is read as every option of the executable reads one
// (readDecimalInteger and readDecimalReal of base/StringUtils.h): decimal
// and whole, so "0100" is 100, and "0x64", " 100" or "7x" are no number. A
// NaN or an infinity lies in no range.
//
// The copy-number algo words the same refusals as sentences
// (NumberMessages::SENTENCE, given to readIntegerOption/readRealOption):
//     "ALGO: Invalid OPTION value TEXT.\n"
//     "ALGO: OPTION value TEXT is REASON.\n"
#include <cfloat>
#include <stdexcept>
#include <string>

// What the option parsers throw for words they refuse; what() is the whole
// message.
class OptionError : public std::invalid_argument {
public:
    enum Kind {
        UNKNOWN_OPTION,  // not in the table, or missing its value
        INVALID_VALUE,   // a number or checked argument refused
        POSITIONAL,      // too few or too many positional words
    };
    OptionError(Kind kind, const std::string& message) : std::invalid_argument(message), kind(kind) {}
    Kind kind;
};

// The wording of the two messages: TERSE as above, SENTENCE with "value"
// and a full stop.
enum class NumberMessages { TERSE, SENTENCE };

// The values a number option accepts: an interval of finite numbers whose
// ends may be open, declared with the option (AlgoOptions::range) so that
// one option has one check wherever it is declared. A NaN or an infinity
// lies in no range; an integer option's range is also cut to its type's.
struct OptionRange {
    double min = -DBL_MAX, max = DBL_MAX;
    bool minOpen = false, maxOpen = false;

    // Any finite number.
    static OptionRange finite() { return {}; }
    static OptionRange atLeast(double v) { return {v, DBL_MAX, false, false}; }
    static OptionRange above(double v) { return {v, DBL_MAX, true, false}; }
    static OptionRange between(double lo, double hi) { return {lo, hi, false, false}; }
    // [0, 1]: a fraction, a probability.
    static OptionRange fraction() { return between(0, 1); }
    // (0, 1]: a fraction something is divided by or drawn at.
    static OptionRange positiveFraction() { return {0, 1, true, false}; }
    // A count: a whole number from 0 up.
    static OptionRange count() { return atLeast(0); }
    // A quality: 0 to 255.
    static OptionRange quality() { return between(0, 255); }

    bool holds(double v) const;
    // The REASON of the out-of-range message below. For an integer option
    // of type range [typeMin, typeMax]: "out of range [MIN, MAX]", or "not an
    // integer >= MIN" when nothing but the 32-bit maximum or more bounds it
    // above, "not an integer <= MAX" likewise below, "out of range" when
    // nothing bounds it. For a double option the same with "not a double"
    // and the bounds printed with "%f", an open end written "(" or ")" and
    // "> MIN" or "< MAX".
    std::string integerReason(long long typeMin, long long typeMax) const;
    std::string doubleReason() const;
};

// The two messages below as texts (through the error catalogue).
std::string invalidValueMessage(const std::string& algo, const char* option, const char* text,
                                NumberMessages words = NumberMessages::TERSE);
std::string numberOutOfRangeMessage(const std::string& algo, const char* option, const char* text,
                                    const std::string& reason, NumberMessages words = NumberMessages::TERSE);

// Whether the whole of `text` is one decimal number as the parsers below
// read it (for a real a NaN or an infinity too, which lie in no range).
bool isWholeNumber(const char* text, bool real);

[[noreturn]] void throwInvalidValue(const std::string& algo, const char* option, const char* text);
[[noreturn]] void throwNumberOutOfRange(const std::string& algo, const char* option, const char* text,
                                        const std::string& reason);
std::string integerRangeReason(int min, int max);
std::string doubleRangeReason(double min, double max);

// The value of `text`, or one of the two messages.
int parseIntOption(const std::string& algo, const char* option, const char* text, int min, int max);
double parseDoubleOption(const std::string& algo, const char* option, const char* text, double min, double max);
// The same, but a number outside the range is left to the caller: false,
// with `out` holding the nearer bound.
bool readIntOption(const std::string& algo, const char* option, const char* text, int min, int max, int& out);

// The value of `text` for an option of an integer type [typeMin, typeMax]
// that accepts `range`, or an OptionError (INVALID_VALUE) in `words`. REASON is
// `range.integerReason(typeMin, typeMax)`, except that a number past the
// type on a side the range leaves open is just "out of range".
long long readIntegerOption(const std::string& algo, const char* option, const char* text, const OptionRange& range,
                            long long typeMin, long long typeMax, NumberMessages words);
// The same for a double ("inf" and "nan", and a number past the largest
// double, in no range; one too small for any double reads as 0). REASON is
// `range.doubleReason()`.
double readRealOption(const std::string& algo, const char* option, const char* text, const OptionRange& range,
                      NumberMessages words);
