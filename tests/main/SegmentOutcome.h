#pragma once
// Words read in this process as a run would read them, with nothing opened:
// an algo's segment built in a traversal context without reads or
// reference (options are read before anything else is checked), or the
// executable's own words parsed alone. For sweeps over every option that
// need no output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "main/Run.h"
#include "main/RunOptions.h"

namespace olvex::test {

struct SegmentOutcome {
    bool refused = false;
    std::string text;   // the exception's message, then standard error
    std::string error;  // the exception's message alone
};

// Standard error of one attempt, caught in one unnamed file reused by every
// attempt (a file each, as CaptureStderr makes, costs more than most
// attempts).
class StderrTap {
public:
    void start() {
        fflush(stderr);
        if (!file_) file_ = tmpfile();
        if (!file_ || ftruncate(fileno(file_), 0) != 0 || lseek(fileno(file_), 0, SEEK_SET) != 0)
            ADD_FAILURE() << "no file for standard error";
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    std::string stop() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::string text;
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(file_), buffer, sizeof buffer, at)) > 0; at += n)
            text.append(buffer, size_t(n));
        return text;
    }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
};

// The process's one tap.
inline StderrTap& stderrTap() {
    static StderrTap t;
    return t;
}

// `owner` "olvex": the executable's words `given`; any other owner: the
// segment `owner given... out` of that algo. The process's progress level
// is kept as it was.
inline SegmentOutcome segmentOutcome(const std::string& owner, const std::vector<std::string>& given) {
    std::vector<std::string> words = {owner};
    words.insert(words.end(), given.begin(), given.end());
    if (owner != "olvex") words.push_back("out");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    SegmentOutcome o;
    // --progress sets a process-wide level, which later tests expect as it
    // starts.
    const int progress = progressLevel;
    stderrTap().start();
    try {
        if (owner == "olvex") {
            ::Run run;
            run.optionTable.parse(int(words.size()), argv.data());
        } else {
            AlgoContext ctx;
            ctx.mode = TRAVERSAL_MODE;
            ctx.commandLine = "olvex";
            std::unique_ptr<Algo>(algoRegistry().at(owner)->create(&ctx, int(words.size()), argv.data()));
        }
    } catch (const std::exception& e) {
        o.refused = true;
        o.text = o.error = e.what();
    }
    o.text += stderrTap().stop();
    progressLevel = progress;
    return o;
}

}  // namespace olvex::test
