#pragma once
// Tagged logging to one process-wide engine on standard error (through the
// printer of base/Printer.h).
//
// A component keeps one static Logger named by its tag and logs with
//     static Logger log("BamIndex");
//     if (log.level >= kLogInfo) { ...format text...; log.engine->log(kLogInfo, text, log.tag); }
// or with the shorthand log.print(kLogInfo, "%d reads", n), which does the same.
// Each line reads "2026-01-31/14:02:07.123456 TAG INFO :text": local time,
// microseconds, the tag, the five-character level name, ':' and the text,
// any URL in it without its credentials (base/RedactUrl.h).
#include <cstdio>

#if defined(__GNUC__)
#define OLVEX_LOG_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define OLVEX_LOG_PRINTF_LIKE(f, a)
#endif

enum LogLevel : int { kLogError = 0, kLogWarn = 1, kLogInfo = 2, kLogDebug = 3, kLogTrace = 4 };

// "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"; levels outside 0..4 are
// clamped to the nearest of them.
const char* logLevelName(int level);

// Abstract sink of log lines.
class LoggerEngine {
public:
    virtual ~LoggerEngine();
    virtual void log(int level, const char* text, const char* tag) = 0;
};

// Writes log lines to a FILE it owns (the destructor flushes and closes
// it), or, for the process-wide engine, through the printer.
class FileLoggerEngine : public LoggerEngine {
public:
    explicit FileLoggerEngine(FILE* file);
    ~FileLoggerEngine() override;
    FileLoggerEngine(const FileLoggerEngine&) = delete;
    FileLoggerEngine& operator=(const FileLoggerEngine&) = delete;

    // One line, written with one write of the stream, so concurrent lines
    // do not interleave.
    void log(int level, const char* text, const char* tag) override;

    // The process-wide engine: its lines go to standard error through the
    // printer (printMessageText). It is built by the first static
    // initialiser of the program (init_priority 101; registries that must
    // come next use 102 and up), before every other initialiser that may log.
    static FileLoggerEngine& process();

private:
    FILE* file_;  // null: the printer
    struct ProcessTag {};
    explicit FileLoggerEngine(ProcessTag);
};

class Logger {
public:
    // The process-wide engine and default level under `tag` (not copied: a
    // literal or other text that outlives the logger). A null tag is a fatal
    // start-up error: "Initial logger with NULL tag." and exit status 255.
    explicit Logger(const char* tag);
    // `engine` at the default level, with an empty tag.
    explicit Logger(LoggerEngine* engine);

    // The level new loggers start with: kLogInfo.
    static int defaultLevel();

    bool enabled(int messageLevel) const { return level >= messageLevel; }
    // Formats the text (cut at 4095 bytes) and logs it when the level allows.
    void print(int messageLevel, const char* fmt, ...) const OLVEX_LOG_PRINTF_LIKE(3, 4);

    int level;
    LoggerEngine* engine;
    const char* tag;
};
