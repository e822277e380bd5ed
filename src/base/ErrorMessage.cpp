#include "base/ErrorMessage.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/EnvNumber.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"

// Bounds of the set_err_fmt section, defined by the linker because the
// section name is a valid C identifier. Weak, so that a program without a
// single registration still links (this file registers one, though).
extern "C" {
extern const char* __start_set_err_fmt[] __attribute__((weak));
extern const char* __stop_set_err_fmt[] __attribute__((weak));
}

namespace {

constexpr size_t kBufferSize = 4096;

// The result buffer of the thread, and a scratch buffer so that a message
// may take an earlier result of the same thread as an argument.
thread_local char tlsBuffer[kBufferSize];
thread_local char tlsScratch[kBufferSize];

// The catalogue has no numbered messages yet; lines go here as "N) FORMAT".
const char* const kReplacementLines[] = {nullptr};

const char* copyToBuffer(const char* text) {
    size_t n = strnlen(text, kBufferSize - 1);
    memcpy(tlsBuffer, text, n);
    tlsBuffer[n] = '\0';
    return tlsBuffer;
}

// Levenshtein distance with unit costs.
size_t editDistance(const char* a, const char* b) {
    size_t n = strlen(a), m = strlen(b);
    std::vector<size_t> prev(m + 1), cur(m + 1);
    for (size_t j = 0; j <= m; ++j) prev[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= m; ++j) {
            size_t sub = prev[j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    return prev[m];
}

// Number of a replacement line: the decimal number at its first digit, -1
// without one.
int lineNumber(const char* line) {
    const char* p = line;
    while (*p && !isdigit(static_cast<unsigned char>(*p))) ++p;
    if (!*p) return -1;
    size_t digits = 0;
    while (isdigit(static_cast<unsigned char>(p[digits]))) ++digits;
    long long v = 0;
    return readWholeNumber(p, digits, v) && v <= INT_MAX ? static_cast<int>(v) : -1;
}

struct CaseLess {
    bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) < 0; }
};

// How many of the nearest formats the catalogue's printer names for a
// format it cannot place.
const EnvNumber kMatchErrorFormatTop("match_error_format_top", 1, 0, INT32_MAX, EnvNumber::REFUSE, "a count");

int matchErrorFormatTop() { return static_cast<int>(kMatchErrorFormatTop.value()); }

// Hash and equality on the text of a NUL-terminated string: hash = hash * 131
// + c over the bytes taken as signed char, in unsigned 64-bit arithmetic.
struct TextHash {
    size_t operator()(const char* s) const noexcept {
        uint64_t h = 0;
        for (; *s; ++s) h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*s)));
        return static_cast<size_t>(h);
    }
};
struct TextEqual {
    bool operator()(const char* a, const char* b) const noexcept { return strcmp(a, b) == 0; }
};

}  // namespace

// Keys and values point into the registered literals and the replacement
// lines; nothing is copied.
namespace {

struct ModuleSections {
    std::mutex mutex;
    std::vector<std::pair<const char* const*, const char* const*>> sections;
};

ModuleSections& moduleSections() {
    static ModuleSections* m = new ModuleSections;
    return *m;
}

}  // namespace

void addErrorFormatSection(const char* const* first, const char* const* last) {
    if (!first || first == __start_set_err_fmt || last <= first) return;
    ModuleSections& m = moduleSections();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.sections.emplace_back(first, last);
}

struct ErrorFormatTable::Tables {
    using Counts = std::unordered_map<const char*, int, TextHash, TextEqual>;

    std::unordered_map<const char*, const char*, TextHash, TextEqual> replaced;  // format -> whole line
    const char* const* registered = nullptr;
    size_t count = 0;

    // Format -> registrations, counted when first asked for: only the
    // catalogue's printer and its tests ask, and hashing the program's
    // thousands of formats was a tenth of every start-up.
    const Counts& counts() const {
        std::call_once(countOnce, [this] {
            for (size_t i = 0; i < count; ++i)
                if (registered[i]) ++counted[registered[i]];
            // A table over the program's own section counts the modules' too.
            if (!registered || registered != __start_set_err_fmt) return;
            ModuleSections& m = moduleSections();
            std::lock_guard<std::mutex> lock(m.mutex);
            for (const auto& [first, last] : m.sections)
                for (const char* const* f = first; f < last; ++f)
                    if (*f) ++counted[*f];
        });
        return counted;
    }

private:
    mutable std::once_flag countOnce;
    mutable Counts counted;
};

namespace {

// Built before main by this initialiser (or earlier, by the first caller).
[[maybe_unused]] const ErrorFormatTable& processTableAtStartup = ErrorFormatTable::process();

}  // namespace

namespace olvex_err {

const char* errorMessageAt(int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const char* r = ErrorFormatTable::process().vmessage(fmt, ap);
    va_end(ap);
    return r;
}

const char* errorFormatAt(int, const char* fmt) { return ErrorFormatTable::process().format(fmt); }

}  // namespace olvex_err

ErrorFormatTable::ErrorFormatTable(const char* const* replacements)
    : ErrorFormatTable(replacements, __start_set_err_fmt,
                       __start_set_err_fmt && __stop_set_err_fmt ? __stop_set_err_fmt - __start_set_err_fmt : 0) {}

ErrorFormatTable::ErrorFormatTable(const char* const* replacements, const char* const* registered, size_t count) {
    auto t = std::make_unique<Tables>();
    for (const char* const* l = replacements; l && *l; ++l) {
        const char* paren = strchr(*l, ')');
        if (!paren) continue;
        // The format starts after ')' and its blank; a line ending at ')'
        // has the empty format.
        const char* key = paren[1] ? paren + 2 : paren + 1;
        t->replaced[key] = *l;
    }
    t->registered = registered;
    t->count = count;
    tables_ = std::move(t);
}

ErrorFormatTable::~ErrorFormatTable() = default;

const ErrorFormatTable& ErrorFormatTable::process() {
    static const ErrorFormatTable table(kReplacementLines);
    return table;
}

const char* ErrorFormatTable::replacement(const char* fmt) const {
    if (tables_->replaced.empty()) return nullptr;
    auto it = tables_->replaced.find(fmt);
    return it == tables_->replaced.end() ? nullptr : it->second;
}

int ErrorFormatTable::registrations(const char* fmt) const {
    const Tables::Counts& counts = tables_->counts();
    auto it = counts.find(fmt);
    return it == counts.end() ? 0 : it->second;
}

const char* ErrorFormatTable::message(const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    const char* r = vmessage(fmt, ap);
    va_end(ap);
    return r;
}

const char* ErrorFormatTable::vmessage(const char* fmt, va_list ap) const {
    // Formatted in the scratch buffer first: an argument may point into the
    // result buffer (an earlier message of this thread).
    const char* line = replacement(fmt);
    static constexpr char kPrefix[] = "Error: ";
    const size_t prefixLen = line ? 0 : sizeof(kPrefix) - 1;
    if (!line) {
        memcpy(tlsScratch, kPrefix, prefixLen);
        line = fmt;
    }
    va_list again;
    va_copy(again, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = vsnprintf(tlsScratch + prefixLen, kBufferSize - prefixLen, line, ap);
    // A message names files as given, URLs among them: it leaves without
    // their credentials and without any secret the process noted
    // (base/RedactUrl.h), whatever the call site passed. A message longer
    // than the buffer is masked whole before it is cut, so that a cut inside
    // a URL's password leaves no piece of it.
    std::string whole;
    if (n >= 0 && size_t(n) >= kBufferSize - prefixLen) {
        whole.assign(tlsScratch, prefixLen);
        whole.resize(prefixLen + size_t(n));
        vsnprintf(whole.data() + prefixLen, size_t(n) + 1, line, again);
    }
#pragma GCC diagnostic pop
    va_end(again);
    return copyToBuffer(redactUrlCredentials(whole.empty() ? std::string_view(tlsScratch) : whole).c_str());
}

const char* ErrorFormatTable::format(const char* fmt) const {
    if (const char* line = replacement(fmt)) return line;
    snprintf(tlsBuffer, kBufferSize, "Error: %s", fmt);
    return tlsBuffer;
}

void ErrorFormatTable::print(FILE* out, FILE* matchOut, int matchTop) const {
    std::map<int, std::set<const char*, CaseLess>> groups;
    for (const auto& [key, line] : tables_->replaced) groups[lineNumber(line)].insert(key);

    std::vector<std::pair<const char*, int>> byCount(tables_->counts().begin(), tables_->counts().end());
    std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [fmt, count] : byCount)
        if (!replacement(fmt)) groups[-1].insert(fmt);

    for (const auto& [number, fmts] : groups) {
        if (number < 0) continue;
        for (const char* f : fmts) fprintf(out, "%d\t%s", number, f);
    }
    auto unnumbered = groups.find(-1);
    if (unnumbered == groups.end()) return;
    for (const char* f : unnumbered->second) {
        fprintf(out, "%d\t%s", -1, f);
        if (matchTop <= 0 || tables_->replaced.empty()) continue;
        std::map<size_t, const char*> nearest;
        for (const auto& entry : tables_->replaced) {
            nearest[editDistance(f, entry.first)] = entry.first;
            if (nearest.size() > static_cast<size_t>(matchTop)) nearest.erase(std::prev(nearest.end()));
        }
        for (const auto& [distance, match] : nearest) fprintf(matchOut, "???\t%s", match);
    }
}

void printErrorFormats(FILE* out) { ErrorFormatTable::process().print(out, messageFile(), matchErrorFormatTop()); }

void printForkFailed() { printMessageText(errorMessage("Fork failed\n")); }
