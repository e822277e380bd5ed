#include "base/Logger.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/RedactUrl.h"

// Under the sanitizers standard error stays open at exit: their leak and
// error reports are written to descriptor 2 after the static destructors.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OLVEX_KEEP_STDERR_OPEN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OLVEX_KEEP_STDERR_OPEN 1
#endif
#endif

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

FileLoggerEngine::FileLoggerEngine(FILE* file, ProcessTag) : file_(file) {
    setlinebuf(file_);
#ifdef OLVEX_KEEP_STDERR_OPEN
    closeAtEnd_ = false;
#endif
}

FileLoggerEngine::~FileLoggerEngine() {
    if (!file_) return;
    fflush(file_);
    if (closeAtEnd_) fclose(file_);
}

void FileLoggerEngine::log(int level, const char* text, const char* tag) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm local;
    char when[80];
    if (!localtime_r(&secs, &local) || strftime(when, sizeof when, "%F/%T", &local) == 0) when[0] = '\0';
    // A line naming an input names it without a URL's credentials.
    const std::string shown = strstr(text, "://") ? redactUrlCredentials(text) : std::string();
    fprintf(file_, "%s.%06d %s %s:%s\n", when, static_cast<int>(tv.tv_usec), tag, logLevelName(level),
            shown.empty() ? text : shown.c_str());
}

FileLoggerEngine& FileLoggerEngine::process() {
    static FileLoggerEngine engine(stderr, ProcessTag{});
    return engine;
}

Logger::Logger(const char* t) : level(kDefaultLevel), engine(&FileLoggerEngine::process()), tag(t) {
    if (!t) {
        // Not destroyed: exit() does not unwind, so standard error stays
        // open for the exit handlers.
        FileLoggerEngine init(stderr);
        init.log(kLogError, "Initial logger with NULL tag.", "INIT");
        exit(-1);
    }
}

Logger::Logger(LoggerEngine* e) : level(kDefaultLevel), engine(e), tag("") {}

int Logger::defaultLevel() { return kDefaultLevel; }

void Logger::print(int messageLevel, const char* fmt, ...) const {
    if (level < messageLevel) return;
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    engine->log(messageLevel, text, tag);
}
