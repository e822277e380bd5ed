/*
 * Turns an option's text into a number inside its kind's range, or throws an OptionError saying
 * why not. A NumberKind joins a name, an OptionRange and a whole-or-real flag; the two read
 * functions parse the text, ask holds() about the value and word a refusal through integerReason()
 * or doubleReason(). A text that is no number is refused before its value is looked at.
 * boundsText() and takes() put the same ranges into words without any value at hand. No state is
 * kept between calls, and a kind wrongly declared or used raises std::logic_error instead of
 * OptionError.
 */
#include "base/OptionNumbers.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"

namespace {

// With "%f" the largest double takes 309 digits before the point and 6 after it, 317 characters
// with sign and point, so the buffer holds any finite bound uncut.
std::string shownDouble(double v) {
    char buffer[400];
    snprintf(buffer, sizeof buffer, "%f", v);
    return buffer;
}

}  // namespace

bool OptionRange::holds(double v) const {
    // Refuses an infinity even for a range whose own end was declared infinite, which the
    // comparisons below would let through.
    if (!std::isfinite(v)) return false;
    if (minOpen ? !(v > min) : !(v >= min)) return false;
    return maxOpen ? v < max : v <= max;
}

std::string OptionRange::integerReason(long long typeMin, long long typeMax) const {
    // The whole numbers of the range within the type's.
    const double lo = minOpen ? std::floor(min) + 1 : std::ceil(min);
    // An open end steps to the next whole number inside: below 10 open gives 9, and below 9.5 open
    // also gives 9, while 9.5 closed rounds down to 9.
    const double hi = maxOpen ? std::ceil(max) - 1 : std::floor(max);
    // Clamps before casting, since converting a double outside long long is undefined and an
    // unbounded range has ends of plus or minus DBL_MAX. The comparisons include equality because
    // double(LLONG_MAX) rounds up to 2^63, which no long long holds.
    auto within = [typeMin, typeMax](double v) {
        return v <= double(typeMin) ? typeMin : v >= double(typeMax) ? typeMax : static_cast<long long>(v);
    };
    const long long from = within(lo), to = within(hi);
    // Openness is judged by the 32-bit limits even for a wider type. A range from 1 up in an int
    // gives "not an integer >= 1"; 0 to 93 gives "out of range [0, 93]".
    const bool openAbove = to >= INT_MAX, openBelow = from <= INT_MIN;
    if (openAbove && openBelow) return "out of range";
    if (openAbove) return "not an integer >= " + std::to_string(from);
    if (openBelow) return "not an integer <= " + std::to_string(to);
    return "out of range [" + std::to_string(from) + ", " + std::to_string(to) + "]";
}

// An end left at the DBL_MAX default counts as no bound and is not printed. Above 0 and up to 1
// gives "out of range (0.000000, 1.000000]".
std::string OptionRange::doubleReason() const {
    const bool openAbove = max >= DBL_MAX, openBelow = min <= -DBL_MAX;
    if (openAbove && openBelow) return "out of range";
    if (openAbove) return std::string("not a double ") + (minOpen ? "> " : ">= ") + shownDouble(min);
    if (openBelow) return std::string("not a double ") + (maxOpen ? "< " : "<= ") + shownDouble(max);
    return std::string("out of range ") + (minOpen ? "(" : "[") + shownDouble(min) + ", " + shownDouble(max) +
           (maxOpen ? ")" : "]");
}

// Every non-empty result starts with a space, so that takes() can append it directly and an
// unbounded range adds nothing.
std::string OptionRange::boundsText(bool whole, long long typeMin, long long typeMax) const {
    if (whole) {
        const double lo = std::max(minOpen ? std::floor(min) + 1 : std::ceil(min), double(typeMin));
        const double hi = std::min(maxOpen ? std::ceil(max) - 1 : std::floor(max), double(typeMax));
        // Strict comparisons: an end equal to a 32-bit limit is not worth telling, so 0 up in an
        // int reads " from 0 up" and not " from 0 to 2147483647".
        const bool below = lo > double(INT_MIN), above = hi < double(INT_MAX);
        const std::string from = std::to_string(static_cast<long long>(lo)),
                          to = std::to_string(static_cast<long long>(hi));
        if (below && above) return " from " + from + " to " + to;
        if (below) return " from " + from + " up";
        if (above) return " up to " + to;
        return "";
    }
    // "%g" keeps the words short, 0.5 where doubleReason() prints 0.500000.
    auto shown = [](double v) {
        char text[32];
        snprintf(text, sizeof text, "%g", v);
        return std::string(text);
    };
    const bool below = min > -DBL_MAX, above = max < DBL_MAX;
    const std::string lo = shown(min), hi = shown(max);
    if (below && above) {
        if (!minOpen && !maxOpen) return " from " + lo + " to " + hi;
        // One open end is enough to need this wording, as "from LO to HI" reads as including both.
        return (minOpen ? " above " + lo : " from " + lo) + ", " + (maxOpen ? "below " + hi : "up to " + hi);
    }
    if (below) return minOpen ? " above " + lo : " from " + lo + " up";
    if (above) return maxOpen ? " below " + hi : " up to " + hi;
    return "";
}

NumberKind::NumberKind(std::string name, const OptionRange& range, bool whole)
    : name_(std::move(name)), range_(range), whole_(whole) {
    if (name_.empty()) throw std::logic_error("NumberKind: a kind without a name");
}

NumberKind NumberKind::baseQuality() { return {"a Phred base quality", OptionRange::between(0, 93), true}; }
NumberKind NumberKind::mappingQuality() { return {"a mapping quality", OptionRange::between(0, 255), true}; }
NumberKind NumberKind::phredConfidence() { return {"a Phred-scaled confidence", OptionRange::atLeast(0), false}; }
NumberKind NumberKind::lodScore() { return {"a log10 odds score", OptionRange::atLeast(0), false}; }
NumberKind NumberKind::logOdds() { return {"a log odds", OptionRange::finite(), false}; }
NumberKind NumberKind::log2CopyRatio() { return {"a log2 copy ratio", OptionRange::finite(), false}; }
NumberKind NumberKind::probability() { return {"a probability", OptionRange::between(0, 1), false}; }
NumberKind NumberKind::fraction() { return {"a fraction", OptionRange::between(0, 1), false}; }
NumberKind NumberKind::positiveFraction() { return {"a fraction above 0", OptionRange{0, 1, true, false}, false}; }
// The lower end is the lowest finite double, so minus infinity, the log10 of probability 0, is
// refused.
NumberKind NumberKind::log10Probability() {
    return {"a log10 probability", OptionRange{-DBL_MAX, 0, false, false}, false};
}
NumberKind NumberKind::percent() { return {"a percentage", OptionRange::between(0, 100), false}; }
NumberKind NumberKind::count() { return {"a count", OptionRange::atLeast(0), true}; }
NumberKind NumberKind::positiveCount() { return {"a count of at least 1", OptionRange::atLeast(1), true}; }
NumberKind NumberKind::length() { return {"a length in bases", OptionRange::atLeast(0), true}; }
NumberKind NumberKind::positiveLength() { return {"a length of at least 1 base", OptionRange::atLeast(1), true}; }
NumberKind NumberKind::realCount() { return {"a count, whole or not", OptionRange::atLeast(0), false}; }
NumberKind NumberKind::ratio() { return {"a ratio", OptionRange::atLeast(0), false}; }
NumberKind NumberKind::onOff() { return {"a 0-or-1 switch", OptionRange::between(0, 1), true}; }
NumberKind NumberKind::seed() { return {"a random seed", OptionRange::finite(), true}; }
NumberKind NumberKind::threads() { return {"a number of threads", OptionRange::atLeast(1), true}; }
NumberKind NumberKind::compressionLevel() { return {"a compression level", OptionRange::between(0, 9), true}; }
NumberKind NumberKind::alignmentScore() { return {"an alignment score", OptionRange::finite(), true}; }
NumberKind NumberKind::ploidy() { return {"a ploidy", OptionRange::atLeast(1), true}; }

// A null name becomes the empty one, which the constructor rejects with a logic_error; building a
// std::string from null would be undefined.
NumberKind NumberKind::own(const char* name, long long min, long long max) {
    return {name ? name : "", OptionRange::between(double(min), double(max)), true};
}

NumberKind NumberKind::ownReal(const char* name, double min, double max, bool minOpen, bool maxOpen) {
    return {name ? name : "", OptionRange{min, max, minOpen, maxOpen}, false};
}

// Works on a copy, so the shared kind keeps its range. The new upper end replaces the old one and
// is closed: threads().most(64) takes 1 to 64, while threads().most(0) throws because 0 is below
// the least, 1.
NumberKind NumberKind::most(long long most) const {
    NumberKind sized = *this;
    if (!(double(most) >= range_.min)) throw std::logic_error("NumberKind: " + name_ + " at most below its least");
    sized.range_.max = double(most);
    sized.range_.maxOpen = false;
    sized.sizes_ = true;
    return sized;
}

// With no bounds to name, a real kind still says "finite", the one restriction left; a whole kind
// ends at "a whole number".
std::string NumberKind::takes(long long typeMin, long long typeMax) const {
    if (whole_) return name_ + ", a whole number" + range_.boundsText(true, typeMin, typeMax);
    const std::string bounds = range_.boundsText(false, typeMin, typeMax);
    return name_ + (bounds.empty() ? ", a finite number" : ", a number" + bounds);
}

// Only EINVAL means no number; a value too large for its type comes back with another code and
// still counts as one.
bool isNumberText(const char* text, bool whole) {
    if (whole) {
        long long v = 0;
        return readDecimalInteger(text, v) != EINVAL;
    }
    double v = 0;
    return readDecimalReal(text, v) != EINVAL;
}

// A null text is shown as empty, since null must not reach a "%s".
std::string invalidValueMessage(const std::string& algo, const char* option, const char* text, NumberMessages words) {
    // The executable's own options belong to no algo.
    if (algo.empty()) return errorMessage("Invalid %s value %s\n", option, text ? text : "");
    if (words == NumberMessages::SENTENCE)
        return errorMessage("%s: Invalid %s value %s.\n", algo.c_str(), option, text ? text : "");
    return errorMessage("%s: Invalid %s value %s\n", algo.c_str(), option, text ? text : "");
}

// Passes `text` on unguarded, so it must not be null; the readers call this only once the text has
// been read as a number.
std::string numberOutOfRangeMessage(const std::string& algo, const char* option, const char* text,
                                    const std::string& reason, NumberMessages words) {
    if (algo.empty()) return errorMessage("%s val %s is %s\n", option, text, reason.c_str());
    if (words == NumberMessages::SENTENCE)
        return errorMessage("%s: %s value %s is %s.\n", algo.c_str(), option, text, reason.c_str());
    return errorMessage("%s: %s val %s is %s\n", algo.c_str(), option, text, reason.c_str());
}

long long readIntegerOption(const std::string& algo, const char* option, const char* text, const NumberKind& kind,
                            long long typeMin, long long typeMax, NumberMessages words) {
    // A real kind here is a mistake in the declaration, not in the user's text, hence the other
    // exception type.
    if (!kind.whole()) throw std::logic_error(std::string("readIntegerOption: ") + option + " is " + kind.name());
    const OptionRange& range = kind.range();
    long long value = 0;
    const int rc = readDecimalInteger(text, value);
    if (rc == EINVAL) throw OptionError(OptionError::INVALID_VALUE, invalidValueMessage(algo, option, text, words));
    // Past 64 bits the value is the nearer bound (ERANGE), past any type.
    const bool pastAbove = value > typeMax || (rc == ERANGE && value > 0);
    // The ERANGE test matters when the type is itself 64 bits wide: the clamped value then equals
    // the type's limit and the plain comparison would pass it.
    const bool pastBelow = value < typeMin || (rc == ERANGE && value < 0);
    if (!pastAbove && !pastBelow && range.holds(static_cast<double>(value))) return value;
    // In sentences, "99999999999" for a positive count in an int is just "out of range", as the
    // range has no upper end to quote; "0" still gets "not an integer >= 1".
    const bool pastOpenEnd =
        words == NumberMessages::SENTENCE && ((pastAbove && range.max >= static_cast<double>(typeMax)) ||
                                              (pastBelow && range.min <= static_cast<double>(typeMin)));
    const std::string reason = pastOpenEnd ? "out of range" : range.integerReason(typeMin, typeMax);
    throw OptionError(OptionError::INVALID_VALUE, numberOutOfRangeMessage(algo, option, text, reason, words));
}

double readRealOption(const std::string& algo, const char* option, const char* text, const NumberKind& kind,
                      NumberMessages words) {
    // The 64-bit limits leave the kind's range as the effective bound, and text such as "2.5" is
    // refused as no number.
    if (kind.whole()) return double(readIntegerOption(algo, option, text, kind, LLONG_MIN, LLONG_MAX, words));
    const OptionRange& range = kind.range();
    double value = 0;
    // A NaN or an infinity, spelt or past the largest double, lies in no
    // range.
    if (readDecimalReal(text, value) == EINVAL)
        throw OptionError(OptionError::INVALID_VALUE, invalidValueMessage(algo, option, text, words));
    // A number too small for a double has become 0 and is judged as 0: a range from 0 takes it,
    // one open at 0 refuses it.
    if (range.holds(value)) return value;
    throw OptionError(OptionError::INVALID_VALUE,
                      numberOutOfRangeMessage(algo, option, text, range.doubleReason(), words));
}
