/*
 * Turns the text of environment variables into range-checked numbers and keeps a process-wide list
 * of the declared settings. Construction puts a setting on the list and destruction takes it off,
 * both under the registry's mutex. A read goes from getenv through one shared parser, which yields
 * the number, the default or a refusal text; the cached path stores that outcome once, the fresh
 * path repeats it per call. The start-up check walks a copy of the list and gathers the refusals
 * into one exception.
 */
#include "base/EnvNumber.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"

namespace {

struct EnvNumberRegistry {
    std::mutex mutex;
    std::vector<const EnvNumber*> list;
};

// Never destroyed: declarations of other sources leave it at exit in any order.
EnvNumberRegistry& envNumberRegistry() {
    // Built at the first call, so a declaration constructed early in static initialisation still
    // finds a live registry.
    static auto* r = new EnvNumberRegistry;
    return *r;
}

}  // namespace

bool readByteCount(const char* text, long long min, long long max, long long& out) {
    if (!text) return false;
    std::string digits = text;
    int shift = 0;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'k':
            case 'K':
                shift = 10;
                break;
            case 'm':
            case 'M':
                shift = 20;
                break;
            case 'g':
            case 'G':
                shift = 30;
                break;
            default:
                break;
        }
        if (shift) digits.pop_back();
    }
    long long v = 0;
    if (readDecimalInteger(digits.c_str(), v) != 0) return false;
    // Bounding v before the multiplication keeps it from overflowing: with max 4294967295 and a K
    // suffix the limit is 4194303, so "4194304K" stops here.
    if (v < 0 ? v < (min >> shift) : v > (max >> shift)) return false;
    v *= 1LL << shift;
    // Still needed for negative bounds, since the shift rounds down: with min -1, "-1K" passes the
    // test above as -1 but becomes -1024.
    if (v < min || v > max) return false;
    out = v;
    return true;
}

EnvNumber::EnvNumber(const char* name, long long fallback, long long min, long long max, OnBad onBad, Unit unit,
                     const char* what)
    : name_(name), fallback_(fallback), min_(min), max_(max), onBad_(onBad), unit_(unit), what_(what) {
    EnvNumberRegistry& r = envNumberRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.list.push_back(this);
}

EnvNumber::~EnvNumber() {
    EnvNumberRegistry& r = envNumberRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Without this, all() would hand out a pointer to a destroyed setting.
    r.list.erase(std::remove(r.list.begin(), r.list.end(), this), r.list.end());
}

std::string EnvNumber::expected() const {
    char text[160];
    if (unit_ == BYTES)
        snprintf(text, sizeof text, "a byte count from %lld to %lld (a K, M or G after it counts KiB, MiB or GiB)",
                 min_, max_);
    else
        snprintf(text, sizeof text, "%s from %lld to %lld", what_, min_, max_);
    return text;
}

bool EnvNumber::read(const char* text, long long& out, std::string& refusal) const {
    // Set first, so an unset variable and an ignored bad value both return true with the default.
    out = fallback_;
    if (!text) return true;
    long long v = 0;
    bool ok;
    if (unit_ == BYTES) {
        ok = readByteCount(text, min_, max_, v);
    } else {
        ok = readDecimalInteger(text, v) == 0 && v >= min_ && v <= max_;
    }
    if (ok) {
        out = v;
        return true;
    }
    // The value as a user typed it, but on one line of the terminal.
    const std::string shown = escapeControlChars(text);
    if (onBad_ == IGNORE) {
        printMessage("Warning: ignoring %s=%s, %s expected\n", name_, shown.c_str(), expected().c_str());
        return true;
    }
    refusal = errorMessage("Invalid environment variable %s=%s: %s expected", name_, shown.c_str(), expected().c_str());
    return false;
}

long long EnvNumber::value() const {
    if (!ready_.load(std::memory_order_acquire)) {
        std::call_once(once_, [this] {
            long long v = 0;
            const char* text = getenv(name_);
            given_ = text != nullptr;
            // A refusal is stored, not thrown here: an exception leaving call_once would leave the
            // flag unset and make the next call read the environment again.
            read(text, v, refusal_);
            value_ = v;
            // The release store comes last, so a thread that sees ready_ true also sees value_,
            // given_ and refusal_ complete.
            ready_.store(true, std::memory_order_release);
        });
    }
    if (!refusal_.empty()) throw std::invalid_argument(refusal_);
    return value_;
}

bool EnvNumber::given() const {
    // Called for its effect: it fills given_ or throws the refusal.
    value();
    return given_;
}

long long EnvNumber::readNow() const {
    long long v = 0;
    std::string refusal;
    if (!read(getenv(name_), v, refusal)) throw std::invalid_argument(refusal);
    return v;
}

std::vector<const EnvNumber*> EnvNumber::all() {
    EnvNumberRegistry& r = envNumberRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.list;
}

void EnvNumber::checkAll() {
    std::string refusals;
    for (const EnvNumber* setting : all()) {
        // Settings that ignore bad values are skipped, so their warning waits for their first use.
        if (setting->onBad() != REFUSE) continue;
        try {
            setting->value();
        } catch (const std::invalid_argument& e) {
            if (!refusals.empty()) refusals += '\n';
            refusals += e.what();
        }
    }
    if (!refusals.empty()) throw std::invalid_argument(refusals);
}
