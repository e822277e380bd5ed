// The main of every test binary: GoogleTest's, except for how a run with a
// skipped test ends. GoogleTest ends it with status 0, which ctest counts as
// passed; here a run in which a test was skipped and none failed ends with
// OLVEX_TEST_SKIPPED_STATUS, the status ctest is told to report as skipped
// (SKIP_RETURN_CODE, cmake/OlvexTestSuitesList.cmake), so the summary lists
// it among the tests that did not run. A failure still ends with status 1.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return OLVEX_TEST_SKIPPED_STATUS;
    return status;
}
