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
// Integers choose their base the C way ("0x" hexadecimal, a leading 0
// octal); text after the number is refused like a text that is no number,
// so "7x" never reads as 7. A NaN lies in no range.
#include <string>

// Whether the whole of `text` is one number (strtol in base 0, or strtod):
// the shared parsers stop at the first character that is not part of one.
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
