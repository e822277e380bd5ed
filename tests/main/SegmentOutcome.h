#pragma once
// Words read in this process as a run would read them, with nothing opened:
// an algo's segment built in a traversal context without reads or
// reference (options are read before anything else is checked), or the
// executable's own words parsed alone. For sweeps over every option that
// need no output.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "main/Run.h"
#include "main/RunOptions.h"

namespace olvex::test {

struct SegmentOutcome {
    bool refused = false;
    std::string text;  // the exception's message, then standard error
};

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
    const int progress = progressLevel;
    testing::internal::CaptureStderr();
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
        o.text = e.what();
    }
    o.text += testing::internal::GetCapturedStderr();
    progressLevel = progress;
    return o;
}

}  // namespace olvex::test
