/*
 * Runs the program with --version, expecting exit status 0 and its name in the output.
 */
#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace build_test {

using namespace olvex::test;

TEST(Executable, PrintsVersion) {
    auto r = run({olvexBin(), "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("olvex"), std::string::npos);
}

}  // namespace build_test
