#include "base/Printer.h"

#include <sys/types.h>

#include <mutex>
#include <new>
#include <string>

#include "base/RedactUrl.h"

namespace {

// Never destroyed: static destructors and exit handlers still print.
std::mutex& printerMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

void writeMasked(FILE* stream, std::string_view text) {
    if (text.empty()) return;
    const std::string shown = redactUrlCredentials(text);
    std::lock_guard<std::mutex> lock(printerMutex());
    fwrite(shown.data(), 1, shown.size(), stream);
    fflush(stream);
}

std::string formatted(const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    char small[1024];
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string out;
    if (n >= 0 && size_t(n) < sizeof small) {
        out.assign(small, size_t(n));
    } else if (n >= 0) {
        out.resize(size_t(n));
        vsnprintf(out.data(), size_t(n) + 1, fmt, again);
    }
    va_end(again);
    return out;
}

ssize_t writeToMessages(void*, const char* bytes, size_t size) {
    printMessageText(std::string_view(bytes, size));
    return ssize_t(size);
}

ssize_t writeToOutput(void*, const char* bytes, size_t size) {
    printOutputText(std::string_view(bytes, size));
    return ssize_t(size);
}

FILE* printerStream(cookie_write_function_t* write) {
    cookie_io_functions_t functions = {};
    functions.write = write;
    FILE* stream = fopencookie(nullptr, "w", functions);
    if (!stream) throw std::bad_alloc();
    setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

}  // namespace

void printMessage(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintMessage(fmt, ap);
    va_end(ap);
}

void vprintMessage(const char* fmt, va_list ap) { writeMasked(stderr, formatted(fmt, ap)); }

void printMessageText(std::string_view text) { writeMasked(stderr, text); }

void printOutput(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeMasked(stdout, formatted(fmt, ap));
    va_end(ap);
}

void printOutputText(std::string_view text) { writeMasked(stdout, text); }

FILE* messageFile() {
    static FILE* const stream = printerStream(&writeToMessages);
    return stream;
}

FILE* outputFile() {
    static FILE* const stream = printerStream(&writeToOutput);
    return stream;
}
