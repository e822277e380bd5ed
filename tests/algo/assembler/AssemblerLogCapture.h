#pragma once
// The "HCAssembler" log lines of a test, captured as "TAG LEVEL:text" for
// the life of a CaptureAssemblerLog.
#include <algorithm>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "base/Logger.h"

namespace olvex::test {

class CapturingEngine : public LoggerEngine {
public:
    void log(int level, const char* text, const char* tag) override {
        lines.push_back(std::string(tag) + " " + logLevelName(level) + ":" + text);
    }
    std::vector<std::string> lines;
};

struct CaptureAssemblerLog {
    CapturingEngine engine;
    LoggerEngine* saved;
    CaptureAssemblerLog() : saved(assemblerLogger().engine) { assemblerLogger().engine = &engine; }
    ~CaptureAssemblerLog() { assemblerLogger().engine = saved; }
    CaptureAssemblerLog(const CaptureAssemblerLog&) = delete;
    CaptureAssemblerLog& operator=(const CaptureAssemblerLog&) = delete;
    // Whether any line holds `part`; how many do.
    bool any(const std::string& part) const { return count(part) > 0; }
    int count(const std::string& part) const {
        return int(std::count_if(engine.lines.begin(), engine.lines.end(),
                                 [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

}  // namespace olvex::test
