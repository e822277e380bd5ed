#pragma once
// Numbers carried by environment variables. Each variable that holds one is
// declared once, at namespace scope in the source that uses it, with its
// default, the range its meaning gives and what a bad value does:
//
//     const EnvNumber kMinSkipDist("MIN_SKIP_DIST", 8192, 0, UINT32_MAX, EnvNumber::REFUSE);
//     ... uint32_t(kMinSkipDist.value()) ...
//
// The text is read as an option's number is (readDecimalInteger of
// base/StringUtils.h): decimal and whole, so "0100" is 100 while "0x10",
// " 5", "5x", "1e3" and "" are no number. A byte count (BYTES) may end in
// one K, M or G of either case, which multiplies it by 2^10, 2^20 or 2^30.
//
// value() reads the variable at its first call and keeps what it read (later
// changes of the environment are not seen); it may be called from any
// thread, but not from a static initialiser, which may run before the
// declaration is constructed. A refused value (REFUSE) throws
// std::invalid_argument naming the variable, its text and the range, at
// every call; an ignored one (IGNORE, for the variables whose bad values are
// documented to give the default) prints one warning naming it and gives
// the default. readNow() reads the environment afresh at each call and
// warns each time (for objects built several times, as HTTP clients are).
//
// Every declaration is listed by all(); the run calls checkAll() at start-up
// so that a refused value ends it before any output exists.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class EnvNumber {
public:
    enum OnBad { REFUSE, IGNORE };
    enum Unit { PLAIN, BYTES };

    // `what` is the kind of number the messages name ("a whole number",
    // "whole seconds"; a byte count says so by itself).
    EnvNumber(const char* name, long long fallback, long long min, long long max, OnBad onBad, Unit unit = PLAIN,
              const char* what = "a whole number");
    EnvNumber(const char* name, long long fallback, long long min, long long max, OnBad onBad, const char* what)
        : EnvNumber(name, fallback, min, max, onBad, PLAIN, what) {}
    ~EnvNumber();
    EnvNumber(const EnvNumber&) = delete;
    EnvNumber& operator=(const EnvNumber&) = delete;

    long long value() const;
    // Whether the variable was set when value() read it (a refused value
    // throws here too).
    bool given() const;
    long long readNow() const;

    const char* name() const { return name_; }
    long long fallback() const { return fallback_; }
    long long min() const { return min_; }
    long long max() const { return max_; }
    OnBad onBad() const { return onBad_; }
    Unit unit() const { return unit_; }
    // "a whole number from 0 to 4294967295", as the messages say it.
    std::string expected() const;

    // Every declared variable, in declaration order within a source.
    static std::vector<const EnvNumber*> all();
    // Reads every declared variable that refuses bad values; throws one
    // exception whose text holds the refusal of each bad one, a line each.
    static void checkAll();

private:
    // The value of `text` (null: unset), or the default when the text is
    // ignored; false with the message in `refusal` when it is refused.
    bool read(const char* text, long long& out, std::string& refusal) const;

    const char* name_;
    long long fallback_, min_, max_;
    OnBad onBad_;
    Unit unit_;
    const char* what_;

    mutable std::once_flag once_;
    mutable std::atomic<bool> ready_{false};
    mutable long long value_ = 0;
    mutable bool given_ = false;
    mutable std::string refusal_;  // the message of a refused value
};

// A byte count as EnvNumber reads one ("16k", "2M", "4096"): true with the
// value when `text` is one within [min, max].
bool readByteCount(const char* text, long long min, long long max, long long& out);
