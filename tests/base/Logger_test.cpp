#include "base/Logger.h"

#include <gtest/gtest.h>

#include "base/RegexMatch_helper.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace Logger_test {

using olvex::test::regexMatch;

namespace {

// A FileLoggerEngine writing into memory; the engine closes the stream.
struct MemoryLog {
    char* data = nullptr;
    size_t size = 0;
    FileLoggerEngine* engine;
    MemoryLog() : engine(new FileLoggerEngine(open_memstream(&data, &size))) {}
    ~MemoryLog() {
        delete engine;
        free(data);
    }
    // Closes the engine (flushing it) and returns what it wrote.
    std::string finish() {
        delete engine;
        engine = nullptr;
        return std::string(data, size);
    }
};

const char* const kLine =
    "^([0-9]{4})-([0-9]{2})-([0-9]{2})/([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{6}) ([^ ]+) "
    "(ERROR|WARN |INFO |DEBUG|TRACE):(.*)\n$";

}  // namespace

TEST(Logger, LineFormat) {
    struct Case {
        int level;
        const char* name;
    };
    for (const Case& c : {Case{kLogError, "ERROR"}, Case{kLogWarn, "WARN "}, Case{kLogInfo, "INFO "},
                          Case{kLogDebug, "DEBUG"}, Case{kLogTrace, "TRACE"}}) {
        MemoryLog mem;
        // time() reads a coarse clock that can lag the precise one the log
        // line is stamped with, so bracket the call with the precise clock.
        auto now = [] {
            timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            return ts.tv_sec;
        };
        time_t before = now();
        mem.engine->log(c.level, "3 contigs: chr1, chr2", "BamIndex");
        time_t after = now();
        std::string line = mem.finish();
        std::vector<std::string> m;
        ASSERT_TRUE(regexMatch(line, kLine, &m)) << line;
        EXPECT_EQ(m[8], "BamIndex");
        EXPECT_EQ(m[9], c.name);
        EXPECT_EQ(m[10], "3 contigs: chr1, chr2");
        // The stamp is the local time of the call.
        struct tm t = {};
        t.tm_year = std::stoi(m[1]) - 1900;
        t.tm_mon = std::stoi(m[2]) - 1;
        t.tm_mday = std::stoi(m[3]);
        t.tm_hour = std::stoi(m[4]);
        t.tm_min = std::stoi(m[5]);
        t.tm_sec = std::stoi(m[6]);
        t.tm_isdst = -1;
        time_t stamp = mktime(&t);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
    EXPECT_STREQ(logLevelName(-3), "ERROR");
    EXPECT_STREQ(logLevelName(9), "TRACE");
}

TEST(Logger, ProcessEngineAndDefaultLevel) {
    static Logger log("Component");
    EXPECT_EQ(log.level, kLogInfo);
    EXPECT_EQ(Logger::defaultLevel(), kLogInfo);
    EXPECT_EQ(log.engine, &FileLoggerEngine::process());
    EXPECT_STREQ(log.tag, "Component");
    EXPECT_TRUE(log.enabled(kLogWarn));
    EXPECT_TRUE(log.enabled(kLogInfo));
    EXPECT_FALSE(log.enabled(kLogDebug));
}

TEST(Logger, PrintHonoursTheLevel) {
    MemoryLog mem;
    Logger log(mem.engine);
    log.tag = "Walker";
    log.print(kLogDebug, "hidden %d", 1);
    log.print(kLogWarn, "shown %d", 2);
    log.level = kLogTrace;
    log.print(kLogTrace, "now shown %s", "too");
    std::string text = mem.finish();
    EXPECT_TRUE(regexMatch(text, "^[^ ]+ Walker WARN :shown 2\n[^ ]+ Walker TRACE:now shown too\n$")) << text;
}

// A line longer than any buffer comes out whole: a URL past a cut would
// keep the piece of its password before the cut, which no masking finds.
TEST(Logger, LongLinesAreNotCutAndAreMasked) {
    MemoryLog mem;
    Logger log(mem.engine);
    log.tag = "Inputs";
    const std::string before(4060, 'b'), inside(3000, 'i');  // 4 KiB ends inside the password
    log.print(kLogWarn, "%s then http://alice:Longline%sSecret@h/x.bam end", before.c_str(), inside.c_str());
    const std::string text = mem.finish();
    EXPECT_NE(text.find(before + " then http://***@h/x.bam end\n"), std::string::npos) << text.size();
    EXPECT_EQ(text.find("Longline"), std::string::npos);
}

TEST(LoggerDeathTest, NullTagIsFatal) {
    EXPECT_EXIT({ Logger log(static_cast<const char*>(nullptr)); }, testing::ExitedWithCode(255),
                R"(^[0-9-]+/[0-9:]+\.[0-9]{6} INIT ERROR:Initial logger with NULL tag\.
$)");
}

}  // namespace Logger_test
