#include "base/Logger.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/Printer.h"
#include "base/RedactUrl.h"

namespace {

constexpr const char* kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
constexpr int kDefaultLevel = kLogInfo;

// The first static initialiser of the program: builds the process-wide
// engine so that it exists before any registry or component logger.
struct ProcessEngineInit {
    ProcessEngineInit() { FileLoggerEngine::process(); }
};
__attribute__((init_priority(101))) ProcessEngineInit processEngineInit;

}  // namespace

const char* logLevelName(int level) {
    if (level < kLogError) level = kLogError;
    if (level > kLogTrace) level = kLogTrace;
    return kLevelNames[level];
}

LoggerEngine::~LoggerEngine() = default;

FileLoggerEngine::FileLoggerEngine(FILE* file) : file_(file) {}

FileLoggerEngine::FileLoggerEngine(ProcessTag) : file_(nullptr) {}

FileLoggerEngine::~FileLoggerEngine() {
    if (!file_) return;
    fflush(file_);
    fclose(file_);
}

void FileLoggerEngine::log(int level, const char* text, const char* tag) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm local;
    char when[80];
    if (!localtime_r(&secs, &local) || strftime(when, sizeof when, "%F/%T", &local) == 0) when[0] = '\0';
    char stamp[128];
    snprintf(stamp, sizeof stamp, "%s.%06d ", when, static_cast<int>(tv.tv_usec));
    const std::string line = std::string(stamp) + tag + " " + logLevelName(level) + ":" + text + "\n";
    if (!file_) {
        printMessageText(line);
        return;
    }
    // A line naming an input names it without a URL's credentials.
    fputs(redactUrlCredentials(line).c_str(), file_);
}

FileLoggerEngine& FileLoggerEngine::process() {
    static FileLoggerEngine engine{ProcessTag{}};
    return engine;
}

Logger::Logger(const char* t) : level(kDefaultLevel), engine(&FileLoggerEngine::process()), tag(t) {
    if (!t) {
        FileLoggerEngine::process().log(kLogError, "Initial logger with NULL tag.", "INIT");
        exit(-1);
    }
}

Logger::Logger(LoggerEngine* e) : level(kDefaultLevel), engine(e), tag("") {}

int Logger::defaultLevel() { return kDefaultLevel; }

void Logger::print(int messageLevel, const char* fmt, ...) const {
    if (level < messageLevel) return;
    // Formatted whole: a line cut at a buffer's end could cut a URL inside
    // its password, where no masking finds it any more.
    char small[1024];
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) < sizeof small) {
        va_end(again);
        engine->log(messageLevel, n < 0 ? "" : small, tag);
        return;
    }
    std::string text(size_t(n), '\0');
    vsnprintf(text.data(), size_t(n) + 1, fmt, again);
    va_end(again);
    engine->log(messageLevel, text.c_str(), tag);
}
