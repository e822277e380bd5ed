#include "base/Printer.h"

#include <sys/types.h>

#include <mutex>
#include <new>
#include <string>

#include "base/RedactUrl.h"
#include "base/RunActivity.h"

namespace {

// Never destroyed: static destructors and exit handlers still print.
std::mutex& printerMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

constexpr std::string_view kWithheld = "[a message is withheld: no memory was left to mask its secrets]\n";

void writeMasked(FILE* stream, std::string_view text) {
    if (text.empty()) return;
    std::string shown;
    try {
        shown = redactUrlCredentials(text);
        text = shown;
    } catch (const std::bad_alloc&) {
        // Out of memory ("std::bad_alloc" itself may be the message): a text
        // is shown as it is only when it has nothing to mask.
        if (mayHoldSecrets(text)) text = kWithheld;
    }
    std::lock_guard<std::mutex> lock(printerMutex());
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}

// Formats and writes; a text longer than the stack's buffer is formatted
// again at its length (cut to the buffer when no memory is left for it).
void writeFormatted(FILE* stream, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    char small[1024];
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n >= 0 && size_t(n) < sizeof small) {
        writeMasked(stream, std::string_view(small, size_t(n)));
    } else if (n >= 0) {
        std::string text;
        try {
            text.resize(size_t(n));
            vsnprintf(text.data(), size_t(n) + 1, fmt, again);
        } catch (const std::bad_alloc&) {
            text.clear();
        }
        writeMasked(stream, text.empty() ? std::string_view(small, sizeof small - 1) : std::string_view(text));
    }
    va_end(again);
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
    if (!stream) throwOutOfMemory();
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

void vprintMessage(const char* fmt, va_list ap) { writeFormatted(stderr, fmt, ap); }

void printMessageText(std::string_view text) { writeMasked(stderr, text); }

void printOutput(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeFormatted(stdout, fmt, ap);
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
