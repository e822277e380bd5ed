#pragma once
// The one range-checked reading of an option's number: a number option of
// an option table, an item of a key=value option text (OptionKeys.h), a
// custom row or an environment variable, with the two messages they share:
//     "NAME: Invalid OPTION value TEXT\n"       nothing that is wholly a number
//     "NAME: OPTION val TEXT is REASON\n"       a number outside its range
// NAME is the algo, read filter or option text the number belongs to (with
// its ": " left out for the executable's own options, which have none); REASON
// says the range (OptionRange below). Both are OptionErrors.
//
// Every number is read as every option of the executable reads one
// (readDecimalInteger and readDecimalReal of base/StringUtils.h): decimal
// and whole, so "0100" is 100, and "0x64", " 100" or "7x" are no number. A
// NaN or an infinity lies in no range.
//
// The copy-number algo words the same refusals as sentences
// (NumberMessages::SENTENCE):
//     "ALGO: Invalid OPTION value TEXT.\n"
//     "ALGO: OPTION value TEXT is REASON.\n"
#include <cfloat>
#include <climits>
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
    // What bounds the range, as words that follow "a whole number" (`whole`,
    // the range cut to the type's [typeMin, typeMax]) or "a number": " from
    // 0 to 93", " from 1 up", " up to 5", " above 0, up to 1"; empty when
    // nothing but the 32-bit limits bounds it.
    std::string boundsText(bool whole, long long typeMin, long long typeMax) const;
};

// What a number means, and so the values it may take: every number option
// and numeric key declares one (AlgoOptions::integer and real,
// OptionKeySet::integer and real), and the refusals say what it takes by
// its name and bounds ("a Phred base quality, a whole number from 0 to 93").
// The range belongs to the meaning, never to the place that declares it: a
// base quality is 0 to 93 wherever it is read. A meaning with bounds of its
// own that no shared kind gives is declared with own(), which demands a
// name; a number that sizes what a run holds in memory or the time it takes
// (threads, a buffer, a count of iterations) declares the most a run can
// hold with most(), so that a value past it is refused before any output.
class NumberKind {
public:
    // Qualities and scores.
    static NumberKind baseQuality();      // a Phred base quality, 0 to 93
    static NumberKind mappingQuality();   // a mapping quality, 0 to 255 (255: unavailable)
    static NumberKind phredConfidence();  // a Phred-scaled confidence, 0 up
    static NumberKind lodScore();         // a log10 odds score, 0 up
    static NumberKind logOdds();          // a log odds of either sign, any finite number
    static NumberKind log2CopyRatio();    // a log2 copy ratio, any finite number
    // Probabilities and shares.
    static NumberKind probability();       // 0 to 1
    static NumberKind fraction();          // 0 to 1
    static NumberKind positiveFraction();  // above 0, up to 1
    static NumberKind log10Probability();  // up to 0
    static NumberKind percent();           // 0 to 100
    // Counts and lengths.
    static NumberKind count();           // a whole number from 0 up
    static NumberKind positiveCount();   // a whole number from 1 up
    static NumberKind length();          // bases, from 0 up
    static NumberKind positiveLength();  // bases, from 1 up
    static NumberKind realCount();       // a count that may be fractional (an average), 0 up
    static NumberKind ratio();           // a ratio or factor, 0 up
    // Switches and others.
    static NumberKind onOff();             // a 0-or-1 switch
    static NumberKind seed();              // a random seed: any whole number
    static NumberKind threads();           // a number of threads, 1 up (with the most a run starts)
    static NumberKind ploidy();            // a ploidy, 1 up
    static NumberKind compressionLevel();  // a compression level, 0 to 9
    static NumberKind alignmentScore();    // an alignment score, any whole number
    // A meaning with bounds of its own: `name` says what the number is
    // ("a context size in bases"), never empty. Whole numbers from `min`
    // to `max`, or any number between them, an end open when said so.
    static NumberKind own(const char* name, long long min, long long max);
    static NumberKind ownReal(const char* name, double min, double max, bool minOpen = false, bool maxOpen = false);

    // The same kind for a number that sizes a run: at most `most`.
    NumberKind most(long long most) const;

    const std::string& name() const { return name_; }
    const OptionRange& range() const { return range_; }
    bool whole() const { return whole_; }
    // Whether the kind declares the most a run can hold.
    bool sizes() const { return sizes_; }
    // What a value of the kind may be, for a field of the integer type
    // [typeMin, typeMax] when whole: "a Phred base quality, a whole number
    // from 0 to 93", "a probability, a number from 0 to 1", "a random seed,
    // a whole number".
    std::string takes(long long typeMin = INT_MIN, long long typeMax = INT_MAX) const;

private:
    NumberKind(std::string name, const OptionRange& range, bool whole);
    std::string name_;
    OptionRange range_;
    bool whole_ = true;
    bool sizes_ = false;
};

// Whether `text` is a number of its kind as an option reads one (in range
// or not, finite or not): decimal, whole when `whole`.
bool isNumberText(const char* text, bool whole);

// The two messages below as texts (through the error catalogue).
std::string invalidValueMessage(const std::string& algo, const char* option, const char* text,
                                NumberMessages words = NumberMessages::TERSE);
std::string numberOutOfRangeMessage(const std::string& algo, const char* option, const char* text,
                                    const std::string& reason, NumberMessages words = NumberMessages::TERSE);

// The value of `text` for an option of an integer type [typeMin, typeMax]
// of `kind` (whose range the value must lie in; a kind that is not whole is
// a logic error), or an OptionError (INVALID_VALUE) in `words`. REASON is
// `kind.range().integerReason(typeMin, typeMax)`, except that in sentences a number
// past the type on a side the range leaves open is just "out of range".
long long readIntegerOption(const std::string& algo, const char* option, const char* text, const NumberKind& kind,
                            long long typeMin = INT_MIN, long long typeMax = INT_MAX,
                            NumberMessages words = NumberMessages::TERSE);
// The same for a double ("inf" and "nan", and a number past the largest
// double, in no range; one too small for any double reads as 0). REASON is
// `kind.range().doubleReason()`. A double field of a whole kind takes a
// whole number alone, read and refused as readIntegerOption reads it.
double readRealOption(const std::string& algo, const char* option, const char* text, const NumberKind& kind,
                      NumberMessages words = NumberMessages::TERSE);
