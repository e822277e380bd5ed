/*
 * Turns option texts into range-checked ints and doubles, and throws std::runtime_error for those
 * it refuses. Each parser first asks isWholeNumber whether the text is a number from end to end
 * and then has a helper read it against the bounds, so that a malformed text and a number outside
 * its range get different messages. The reason functions leave out a bound at the type's limit
 * when the other bound is a real one.
 */
#include "algo/OptionNumbers.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"

namespace {

std::string shownDouble(double v) {
    // 400 bytes hold even -DBL_MAX under "%f": a sign, 309 digits, the point, six decimals and the
    // terminator make 318.
    char buffer[400];
    snprintf(buffer, sizeof buffer, "%f", v);
    return buffer;
}

}  // namespace

bool isWholeNumber(const char* text, bool real) {
    if (!text) return false;
    char* end = nullptr;
    if (real)
        (void)strtod(text, &end);
    else
        (void)strtol(text, &end, 0);
    // Empty text consumes nothing and fails the first test. A number too large for its type still
    // passes, because strtol and strtod consume all its digits, which leaves the range message to
    // the parsers.
    return end != text && *end == '\0';
}

void throwInvalidValue(const std::string& algo, const char* option, const char* text) {
    throw std::runtime_error(errorMessage("%s: Invalid %s value %s\n", algo.c_str(), option, text ? text : ""));
}

void throwNumberOutOfRange(const std::string& algo, const char* option, const char* text, const std::string& reason) {
    throw std::runtime_error(errorMessage("%s: %s val %s is %s\n", algo.c_str(), option, text, reason.c_str()));
}

std::string integerRangeReason(int min, int max) {
    if (max == INT_MAX && min != INT_MIN) return "not an integer >= " + std::to_string(min);
    if (min == INT_MIN && max != INT_MAX) return "not an integer <= " + std::to_string(max);
    return "out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]";
}

std::string doubleRangeReason(double min, double max) {
    if (max == DBL_MAX && min != -DBL_MAX) return "not a double >= " + shownDouble(min);
    if (min == -DBL_MAX && max != DBL_MAX) return "not a double <= " + shownDouble(max);
    return "out of range [" + shownDouble(min) + ", " + shownDouble(max) + "]";
}

bool readIntOption(const std::string& algo, const char* option, const char* text, int min, int max, int& out) {
    if (!isWholeNumber(text, false)) throwInvalidValue(algo, option, text);
    const int rc = parseIntInRange(text, min, max, out);
    if (rc == EINVAL) throwInvalidValue(algo, option, text);
    return rc == 0;
}

int parseIntOption(const std::string& algo, const char* option, const char* text, int min, int max) {
    int v = 0;
    if (!readIntOption(algo, option, text, min, max, v))
        throwNumberOutOfRange(algo, option, text, integerRangeReason(min, max));
    return v;
}

double parseDoubleOption(const std::string& algo, const char* option, const char* text, double min, double max) {
    if (!isWholeNumber(text, true)) throwInvalidValue(algo, option, text);
    double v = 0;
    const int rc = parseDoubleInRange(text, min, max, v);
    if (rc == EINVAL) throwInvalidValue(algo, option, text);
    // "nan" passes isWholeNumber and compares false with both bounds, so it needs a test of its
    // own.
    if (rc != 0 || std::isnan(v)) throwNumberOutOfRange(algo, option, text, doubleRangeReason(min, max));
    return v;
}
