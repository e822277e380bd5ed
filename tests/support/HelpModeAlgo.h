#pragma once
// An algo of the registry built the way the help text is printed: its
// option parse only, with nothing opened or checked; whatever it prints is
// swallowed. Enough to ask an annotator builder whom it serves.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "algo/AlgoBuilder.h"

namespace olvex::test {

inline std::unique_ptr<Algo> helpModeAlgo(const char* name) {
    static AlgoContext help;
    help.mode = HELP_MODE;
    std::vector<char*> argv = {const_cast<char*>(name), nullptr};
    testing::internal::CaptureStderr();
    std::unique_ptr<Algo> a(algoRegistry().at(name)->create(&help, 1, argv.data()));
    testing::internal::GetCapturedStderr();
    return a;
}

}  // namespace olvex::test
