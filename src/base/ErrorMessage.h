#pragma once
// The message catalogue behind every error text of the program.
//
// Every call site writes
//     throw std::runtime_error(errorMessage("Failed to open %s: %s\n", path, strerror(errno)));
//     printMessage(errorFormat("Failed to read %s\n"), displayName(path).c_str());
// with a string-literal format. The macros register the literal in the
// linker section `set_err_fmt` (one pointer per call site, placed by the
// compiler, so the catalogue knows every format before main runs) and call
// the real function. A format is looked up by its exact text: one with a
// replacement line prints with that line (a numbered message), any other
// prints as "Error: " followed by the formatted text. Format texts must stay
// byte-identical across the program for a numbered list to find them.
// A warning is no error: it is printed as its own "Warning: ..." text, never
// through the catalogue (tests/main/WarningFormats_test names any that is).
//
// A URL in a message loses its credentials (redactUrlCredentials of
// base/RedactUrl.h), whatever the arguments held. errorFormat formats
// nothing itself: its caller prints through the printer (base/Printer.h),
// which masks the text, and passes file names through displayName.
//
// Results live in a 4096-byte buffer per thread: each call of errorMessage or
// errorFormat overwrites the previous result of the same thread, so use (or
// copy) the text at once. Longer messages are masked whole, then cut; the
// text always ends with a NUL.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>

#if defined(__GNUC__)
#define OLVEX_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#define OLVEX_FORMAT_ARG(f) __attribute__((format_arg(f)))
#else
#define OLVEX_PRINTF_LIKE(f, a)
#define OLVEX_FORMAT_ARG(f)
#endif

// Registers the literal `fmt` in the set_err_fmt section; evaluates to 0.
// The entry is emitted by the assembler from a lambda that the optimiser may
// neither inline, clone nor fold with an identical one (noipa), so each call
// site (each template instantiation, each unit that emits an inline
// function) adds exactly one pointer at every optimisation level, and
// nothing runs at start-up for it. A section attribute on a static variable
// would not do: GCC drops it in templates and reports a section type
// conflict next to inline functions. The `"" fmt` concatenation rejects
// anything but a string literal. Clang knows no noipa and takes a lambda's
// attributes only in front of its noexcept; noinline keeps its one copy per
// call site there.
#if defined(__clang__)
#define OLVEX_ERR_SITE_LAMBDA []() __attribute__((noinline)) noexcept->int
#else
#define OLVEX_ERR_SITE_LAMBDA []() noexcept __attribute__((noipa))->int
#endif
#define OLVEX_ERR_FMT_SITE(fmt)                                                                                       \
    (OLVEX_ERR_SITE_LAMBDA {                                                                                          \
        __asm__ volatile(".pushsection set_err_fmt,\"aw\"\n\t.balign 8\n\t.quad %c0\n\t.popsection" : : "i"("" fmt)); \
        return 0;                                                                                                     \
    }())

// const char* errorMessage(const char* fmt, ...): the formatted message.
#define errorMessage(fmt, ...) ::olvex_err::errorMessageAt(OLVEX_ERR_FMT_SITE(fmt), "" fmt __VA_OPT__(, ) __VA_ARGS__)

// const char* errorFormat(const char* fmt): the format to print with the
// caller's arguments (the replacement line, or "Error: " + fmt).
#define errorFormat(fmt) ::olvex_err::errorFormatAt(OLVEX_ERR_FMT_SITE(fmt), "" fmt)

// Prints the catalogue (the executable's --query_error_format): every
// format with its number, "%d\t%s", -1 for formats without a replacement.
void printErrorFormats(FILE* out);

// Writes the "Fork failed\n" message to standard error.
void printForkFailed();

// The formats of a module loaded later (src/base/LoadableModule.h), which
// registers them in a set_err_fmt section of its own: counted by the
// catalogue with the program's once loaded (the executable's
// --query_error_format loads every module before printErrorFormats).
// The program's own section is ignored: a module's sources linked into the
// program register with it.
void addErrorFormatSection(const char* const* first, const char* const* last);

// In one source file of each module: announces the module's section.
#define OLVEX_MODULE_ERROR_FORMATS()                                                          \
    extern "C" const char* __start_set_err_fmt[] __attribute__((weak, visibility("hidden"))); \
    extern "C" const char* __stop_set_err_fmt[] __attribute__((weak, visibility("hidden")));  \
    namespace {                                                                               \
    [[maybe_unused]] const bool moduleErrorFormats =                                          \
        (addErrorFormatSection(__start_set_err_fmt, __stop_set_err_fmt), true);               \
    }

namespace olvex_err {

// The functions behind the macros; `site` is the registration's dummy value.
const char* errorMessageAt(int site, const char* fmt, ...) OLVEX_PRINTF_LIKE(2, 3);
const char* errorFormatAt(int site, const char* fmt) OLVEX_FORMAT_ARG(2);

}  // namespace olvex_err

// The catalogue: replacement lines keyed by their format text, and the
// registration count of every format in set_err_fmt. Keys and values point
// into the registered literals and the replacement lines (never copied), so
// both must outlive the table. Read-only once built.
class ErrorFormatTable {
public:
    // `replacements`: null-terminated list (may be null) of lines "N) FORMAT",
    // a number, ')', one blank, then the format exactly as registered. Lines
    // without ')' are ignored; of lines with the same format the last wins.
    explicit ErrorFormatTable(const char* const* replacements);
    // The same over an explicit list of `count` registrations in place of
    // the set_err_fmt section; the list is counted when first asked about,
    // so it must outlive the table.
    ErrorFormatTable(const char* const* replacements, const char* const* registered, size_t count);
    ~ErrorFormatTable();
    ErrorFormatTable(const ErrorFormatTable&) = delete;
    ErrorFormatTable& operator=(const ErrorFormatTable&) = delete;

    // The process-wide catalogue (no replacement lines), built before main.
    static const ErrorFormatTable& process();

    // The replacement line of `fmt`, or null.
    const char* replacement(const char* fmt) const;
    // How many call sites registered `fmt` (0 when none did).
    int registrations(const char* fmt) const;

    // The message in the calling thread's buffer (see errorMessage).
    const char* message(const char* fmt, ...) const OLVEX_PRINTF_LIKE(2, 3);
    const char* vmessage(const char* fmt, va_list ap) const;
    // The format to print in the calling thread's buffer (see errorFormat).
    const char* format(const char* fmt) const;

    // Writes the catalogue to `out`; for each format without a number, its
    // `matchTop` nearest replaced formats (edit distance) go to `matchOut` as
    // "???\t%s". printErrorFormats uses standard error and the environment
    // variable match_error_format_top (1 when unset).
    void print(FILE* out, FILE* matchOut, int matchTop) const;

private:
    struct Tables;
    std::unique_ptr<const Tables> tables_;
};
