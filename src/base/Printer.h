#pragma once
// The one way text leaves the process on its standard streams: errors,
// warnings, log lines, progress, help, option values, HTTP dumps, what an
// embedded Python script prints and its tracebacks. Every text is masked
// as a whole before it is written (redactUrlCredentials of base/RedactUrl.h:
// the secrets noted so far wherever they stand, then every URL's user
// information and signing parameters), so no call site chooses whether to
// mask, and a secret split over the arguments of one call is masked whole.
// The StandardStreams test names, file and line, any other write to
// standard error or standard output under src/.
//
// Each call writes its text with one write of the stream, under one lock,
// and flushes it: texts of concurrent threads never interleave, and text
// already printed is out before the process ends in any way. A text is
// written whole, however long (no cut). A failed write is ignored: a
// message has nowhere else to go.
//
//     printMessage(errorFormat("Warning: %s is empty\n"), displayName(path).c_str());
//     printMessageText(report);
#include <cstdarg>
#include <cstdio>
#include <string_view>

#if defined(__GNUC__)
#define OLVEX_PRINTER_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define OLVEX_PRINTER_PRINTF_LIKE(f, a)
#endif

// To standard error, formatted as by printf.
void printMessage(const char* fmt, ...) OLVEX_PRINTER_PRINTF_LIKE(1, 2);
void vprintMessage(const char* fmt, va_list ap) OLVEX_PRINTER_PRINTF_LIKE(1, 0);
// To standard error, a text already formatted.
void printMessageText(std::string_view text);

// To standard output (the release's name, a table an option asks for on
// the terminal, what a script prints there).
void printOutput(const char* fmt, ...) OLVEX_PRINTER_PRINTF_LIKE(1, 2);
void printOutputText(std::string_view text);

// Stdio streams for code that writes through a FILE* (debug dumps, help
// printers, a writer's report stream): unbuffered, so each call of fprintf,
// fputs or fwrite on them hands its whole text to printMessageText
// (messageFile) or printOutputText (outputFile) at once. Made on first use,
// never closed.
FILE* messageFile();
FILE* outputFile();
