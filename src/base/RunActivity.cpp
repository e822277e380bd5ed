#include "base/RunActivity.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "base/ChildProcess.h"
#include "base/RunFiles.h"
#include "base/WriteWhole.h"

#if defined(__SANITIZE_ADDRESS__)
#define OLVEX_RUN_ACTIVITY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OLVEX_RUN_ACTIVITY_ASAN 1
#endif
#endif
#if defined(OLVEX_RUN_ACTIVITY_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

constexpr int kMaxActivityScopes = 12;
constexpr size_t kActivityText = 160;

struct ActivityScope {
    bool sizing;
    char text[kActivityText];
};

// A thread's open scopes, and the scopes an exception last left (kept by
// the innermost scope it unwound, until a new piece of work starts): a
// catch outside them still learns where an allocation failed.
struct ActivityStack {
    int depth;
    ActivityScope scopes[kMaxActivityScopes];
    int unwoundDepth;  // -1: none
    ActivityScope unwound[kMaxActivityScopes];
};

thread_local ActivityStack activityStack = {0, {}, -1, {}};

// Appends `text` to `out` (capacity `size`, NUL kept) at `at`: the new end.
size_t appendText(char* out, size_t size, size_t at, const char* text) {
    if (size == 0) return 0;
    for (; text && *text && at + 1 < size; ++text) out[at++] = *text;
    out[at] = '\0';
    return at;
}

size_t appendNumber(char* out, size_t size, size_t at, long long value) {
    char digits[24];
    size_t n = 0;
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value) : value;
    do {
        digits[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (value < 0) at = appendText(out, size, at, "-");
    char text[24];
    for (size_t k = 0; k < n; ++k) text[k] = digits[n - 1 - k];
    text[n] = '\0';
    return appendText(out, size, at, text);
}

// Opens a scope on this thread's stack; the depth it had before.
int openScope(bool sizing, const char* first, const char* second, const char* joint, const char* third,
              long long number, bool withNumber) {
    ActivityStack& s = activityStack;
    const int depth = s.depth++;
    // A new piece of work: what an exception left before was handled.
    if (!sizing) s.unwoundDepth = -1;
    if (depth >= kMaxActivityScopes) return depth;
    ActivityScope& scope = s.scopes[depth];
    scope.sizing = sizing;
    size_t at = appendText(scope.text, sizeof scope.text, 0, first);
    if (second && *second)
        at = appendText(scope.text, sizeof scope.text, appendText(scope.text, sizeof scope.text, at, " "), second);
    if (third && *third) {
        at = appendText(scope.text, sizeof scope.text, at, joint);
        at = appendText(scope.text, sizeof scope.text, at, third);
    }
    if (withNumber)
        appendNumber(scope.text, sizeof scope.text, appendText(scope.text, sizeof scope.text, at, " "), number);
    return depth;
}

// Closes the scope opened at `depth`; an exception leaving it (more
// uncaught exceptions than when it opened) keeps the scopes it leaves, and
// a scope that ends normally forgets what an exception left before: that
// one was handled.
void closeScope(int depth, int uncaughtAtOpen) {
    ActivityStack& s = activityStack;
    if (std::uncaught_exceptions() <= uncaughtAtOpen) {
        s.unwoundDepth = -1;
    } else if (s.unwoundDepth < 0) {
        const int kept = s.depth < kMaxActivityScopes ? s.depth : kMaxActivityScopes;
        for (int k = 0; k < kept; ++k) s.unwound[k] = s.scopes[k];
        s.unwoundDepth = kept;
    }
    // Scopes close in the reverse order of their opening; one closed out
    // of turn never reopens those above it.
    if (s.depth > depth) s.depth = depth;
}

// `lead` and the scopes' description: " while A, B (allocating what
// --OPTION VALUE sizes)"; the scopes an exception left when `unwound` and
// they are deeper than those open.
size_t describeScopes(const char* lead, char* out, size_t size, bool unwound) {
    const ActivityStack& s = activityStack;
    const int open = s.depth < kMaxActivityScopes ? s.depth : kMaxActivityScopes;
    const bool useUnwound = unwound && s.unwoundDepth > open;
    const ActivityScope* scopes = useUnwound ? s.unwound : s.scopes;
    const int count = useUnwound ? s.unwoundDepth : open;
    size_t at = appendText(out, size, 0, lead);
    bool any = false;
    for (int k = 0; k < count; ++k) {
        if (scopes[k].sizing) continue;
        at = appendText(out, size, at, any ? ", " : " while ");
        at = appendText(out, size, at, scopes[k].text);
        any = true;
    }
    bool sized = false;
    for (int k = 0; k < count; ++k) {
        if (!scopes[k].sizing) continue;
        at = appendText(out, size, at, sized ? " and " : " (allocating what ");
        at = appendText(out, size, at, scopes[k].text);
        sized = true;
    }
    if (sized) at = appendText(out, size, at, " sizes)");
    return at;
}

void onAllocationFailure() { throw OutOfMemory(); }

#if defined(OLVEX_RUN_ACTIVITY_ASAN)
// The sanitizer's operator new ends the process on a failed allocation,
// after its report: the run's files go and the work is named first, as the
// crash report does for a signal.
void onSanitizerDeath() {
    if (!claimCreatedFilesInSignalHandler()) return;
    char text[800];
    size_t n = describeScopes("The run ended", text, sizeof text - 40, false);
    n = appendText(text, sizeof text, n, ": the run's files are removed\n");
    writeWhole(STDERR_FILENO, text, n);
    killRunningChildGroups();
    removeCreatedFilesInSignalHandler();
}
#endif

}  // namespace

RunActivity::RunActivity(const char* what, const char* name, const char* detail)
    : depth_(openScope(false, what, name, " on ", detail, 0, false)), uncaught_(std::uncaught_exceptions()) {}

RunActivity::~RunActivity() { closeScope(depth_, uncaught_); }

MemorySizedBy::MemorySizedBy(const char* option, long long value)
    : depth_(openScope(true, option, nullptr, "", nullptr, value, true)), uncaught_(std::uncaught_exceptions()) {}

MemorySizedBy::MemorySizedBy(const char* option, const char* value)
    : depth_(openScope(true, option, nullptr, " ", value, 0, false)), uncaught_(std::uncaught_exceptions()) {}

MemorySizedBy::~MemorySizedBy() { closeScope(depth_, uncaught_); }

// At the failure itself: the scopes open there.
OutOfMemory::OutOfMemory() { describeScopes("Out of memory", text_, sizeof text_, false); }

void throwOutOfMemory() { throw OutOfMemory(); }

size_t describeOutOfMemory(char* out, size_t size) { return describeScopes("Out of memory", out, size, true); }

const char* allocationFailureText(const std::exception& e, char* buffer, size_t size) {
    const char* text = nullptr;
    if (dynamic_cast<const OutOfMemory*>(&e)) {
        text = e.what();
    } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
        describeOutOfMemory(buffer, size);
        text = buffer;
    }
    // The failure is handled here: what it left behind is forgotten.
    activityStack.unwoundDepth = -1;
    return text;
}

void installOutOfMemoryReport() {
    std::set_new_handler(onAllocationFailure);
#if defined(OLVEX_RUN_ACTIVITY_ASAN)
    __sanitizer_set_death_callback(onSanitizerDeath);
#endif
}
