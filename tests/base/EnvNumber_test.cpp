// Numbers carried by environment variables: read whole and in range, a bad
// one refused naming the variable, or ignored with a warning naming it where
// the variable's default stands in for a bad value.
#include "base/EnvNumber.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace EnvNumber_test {

namespace {

// Sets (or, with null, removes) a variable for one scope.
class ScopedVariable {
public:
    // Only the pointer is kept, so the name must outlive the scope. The 1 given to setenv replaces
    // a value that is already there.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Removes the variable rather than restoring it: a value set before the scope is gone
    // afterwards.
    ~ScopedVariable() { unsetenv(name_); }

private:
    const char* name_;
};

// What one reading came to. value keeps its 0 when the reading was refused, so it means something
// only while refused is false.
struct Outcome {
    bool refused = false;
    long long value = 0;
    std::string message;  // the refusal, or what was printed
};

// Reads the setting once with its variable set to text, or removed for null. The exception is
// caught between the start and the end of the capture, so a refusal still ends it and the next row
// can start its own.
Outcome readOnce(const EnvNumber& setting, const char* text) {
    ScopedVariable v(setting.name(), text);
    Outcome out;
    testing::internal::CaptureStderr();
    try {
        // readNow rather than value(): the rows reuse the same few settings, and value() would go
        // on giving the result of the first row.
        out.value = setting.readNow();
    } catch (const std::invalid_argument& e) {
        out.refused = true;
        out.message = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    // On a refusal the exception's text stands and what was printed is dropped; otherwise the
    // message is the warning, or empty when nothing was printed.
    if (!out.refused) out.message = printed;
    return out;
}

// These live at namespace scope because the start-up check below looks for them by address in
// EnvNumber::all(), and the rows hold references to them.
const EnvNumber kTestCount("OLVEX_TEST_ENV_COUNT", 8192, 0, UINT32_MAX, EnvNumber::REFUSE);
const EnvNumber kTestSeconds("OLVEX_TEST_ENV_SECONDS", 30, 1, 86400, EnvNumber::IGNORE, "whole seconds");
const EnvNumber kTestBytes("OLVEX_TEST_ENV_BYTES", 1 << 20, 1, INT32_MAX, EnvNumber::IGNORE, EnvNumber::BYTES);
const EnvNumber kTestSigned("OLVEX_TEST_ENV_SIGNED", -1, -5, 5, EnvNumber::REFUSE);

}  // namespace

// Each row gives a text and the exact outcome. For example 2G is 2147483648 bytes, one more than
// INT32_MAX, so kTestBytes warns and yields its default of 1048576, while 4294967296, one above
// UINT32_MAX, makes kTestCount refuse.
TEST(EnvNumber, TextsReadWholeAndInRange) {
    const std::string countRange = "a whole number from 0 to 4294967295 expected";
    // The warning texts end in a newline, as they are compared with what reached stderr; the
    // refusal text has none, as it is compared with what().
    const std::string secondsWarning = "whole seconds from 1 to 86400 expected\n";
    const std::string bytesRange =
        "a byte count from 1 to 2147483647 (a K, M or G after it counts KiB, MiB or GiB) expected\n";
    const struct {
        const EnvNumber& setting;
        const char* text;  // null: unset
        bool refused;
        long long value;      // when not refused
        std::string message;  // the refusal, or the warning; empty: none
    } rows[] = {
        {kTestCount, nullptr, false, 8192, ""},
        {kTestCount, "100", false, 100, ""},
        {kTestCount, "0100", false, 100, ""},
        {kTestCount, "+7", false, 7, ""},
        {kTestCount, "4294967295", false, 4294967295LL, ""},
        {kTestCount, "4294967296", true, 0,
         "Error: Invalid environment variable OLVEX_TEST_ENV_COUNT=4294967296: " + countRange},
        {kTestCount, "-1", true, 0, "Error: Invalid environment variable OLVEX_TEST_ENV_COUNT=-1: " + countRange},
        {kTestCount, "12abc", true, 0, "Error: Invalid environment variable OLVEX_TEST_ENV_COUNT=12abc: " + countRange},
        {kTestCount, "0x10", true, 0, "Error: Invalid environment variable OLVEX_TEST_ENV_COUNT=0x10: " + countRange},
        {kTestCount, "1e3", true, 0, "Error: Invalid environment variable OLVEX_TEST_ENV_COUNT=1e3: " + countRange},
        {kTestCount, " 5", true, 0, "Error: Invalid environment variable OLVEX_TEST_ENV_COUNT= 5: " + countRange},
        {kTestCount, "", true, 0, "Error: Invalid environment variable OLVEX_TEST_ENV_COUNT=: " + countRange},
        {kTestCount, "99999999999999999999", true, 0,
         "Error: Invalid environment variable OLVEX_TEST_ENV_COUNT=99999999999999999999: " + countRange},
        // A value shown on one line of the terminal.
        {kTestCount, "5\n6", true, 0, "Error: Invalid environment variable OLVEX_TEST_ENV_COUNT=5\\n6: " + countRange},
        {kTestSigned, "-5", false, -5, ""},
        {kTestSigned, "-6", true, 0,
         "Error: Invalid environment variable OLVEX_TEST_ENV_SIGNED=-6: a whole number from -5 to 5 expected"},
        {kTestSeconds, "7", false, 7, ""},
        {kTestSeconds, "0", false, 30, "Warning: ignoring OLVEX_TEST_ENV_SECONDS=0, " + secondsWarning},
        {kTestSeconds, "1.5", false, 30, "Warning: ignoring OLVEX_TEST_ENV_SECONDS=1.5, " + secondsWarning},
        {kTestBytes, "4096", false, 4096, ""},
        {kTestBytes, "16k", false, 16 << 10, ""},
        {kTestBytes, "2M", false, 2 << 20, ""},
        {kTestBytes, "1G", false, 1 << 30, ""},
        {kTestBytes, "2G", false, 1 << 20, "Warning: ignoring OLVEX_TEST_ENV_BYTES=2G, " + bytesRange},
        {kTestBytes, "0", false, 1 << 20, "Warning: ignoring OLVEX_TEST_ENV_BYTES=0, " + bytesRange},
        {kTestBytes, "-2k", false, 1 << 20, "Warning: ignoring OLVEX_TEST_ENV_BYTES=-2k, " + bytesRange},
        {kTestBytes, "3MB", false, 1 << 20, "Warning: ignoring OLVEX_TEST_ENV_BYTES=3MB, " + bytesRange},
        {kTestBytes, "k", false, 1 << 20, "Warning: ignoring OLVEX_TEST_ENV_BYTES=k, " + bytesRange},
        {kTestBytes, "1.5M", false, 1 << 20, "Warning: ignoring OLVEX_TEST_ENV_BYTES=1.5M, " + bytesRange},
    };
    for (const auto& row : rows) {
        // A std::string cannot be built from a null pointer, so an unset variable gets a text of
        // its own in the trace.
        SCOPED_TRACE(std::string(row.setting.name()) + "=" + (row.text ? row.text : "(unset)"));
        const Outcome got = readOnce(row.setting, row.text);
        EXPECT_EQ(got.refused, row.refused);
        if (!row.refused) {
            EXPECT_EQ(got.value, row.value);
        }
        // Compared for accepted values too: a good value must print nothing at all.
        EXPECT_EQ(got.message, row.message);
    }
}

// The limits are tried on both sides. 8388608G is 2^23 * 2^30 = 2^53 and fits; 8589934592G is 2^33
// * 2^30 = 2^63, one more than LLONG_MAX, and must be refused rather than wrap round.
TEST(EnvNumber, ByteCountsStayInTheirRange) {
    const struct {
        const char* text;
        long long min, max;
        bool ok;
        long long value;
    } rows[] = {
        {"2g", 1, 1LL << 40, true, 2LL << 30},
        {"2g", 1, INT32_MAX, false, 0},
        {"16K", 1, INT32_MAX, true, 16 << 10},
        {"8388608G", 1, LLONG_MAX, true, 8388608LL << 30},
        {"8589934592G", 1, LLONG_MAX, false, 0},
        {"256", 256, 1024, true, 256},
        {"255", 256, 1024, false, 0},
        {nullptr, 1, 2, false, 0},
    };
    for (const auto& row : rows) {
        long long v = -1;
        EXPECT_EQ(readByteCount(row.text, row.min, row.max, v), row.ok) << (row.text ? row.text : "(null)");
        // Only the return value is checked for a refused text; what v then holds is left open.
        if (row.ok) {
            EXPECT_EQ(v, row.value) << row.text;
        }
    }
}

// Every declaration is listed; the check names each refused variable, and
// ignores those whose bad values are warned about where they are read.
TEST(EnvNumberDeathTest, StartUpCheckNamesEveryRefusedVariable) {
    // The threadsafe style starts the test binary afresh for the child, so it does not depend on
    // the threads or the state of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bool listed[2] = {false, false};
    for (const EnvNumber* e : EnvNumber::all()) {
        // Gathered with |= so that the entries that follow do not clear a match.
        listed[0] |= e == &kTestCount;
        listed[1] |= e == &kTestSigned;
    }
    EXPECT_TRUE(listed[0] && listed[1]);
    // The variables are set inside the statement, which runs in the child alone, so the bad values
    // do not reach the tests that follow.
    EXPECT_EXIT(
        {
            setenv("OLVEX_TEST_ENV_COUNT", "x", 1);
            setenv("OLVEX_TEST_ENV_SIGNED", "9", 1);
            setenv("OLVEX_TEST_ENV_SECONDS", "x", 1);
            try {
                EnvNumber::checkAll();
            } catch (const std::invalid_argument& e) {
                // The brackets mark where the whole text begins and ends. As [^\n]* cannot cross a
                // line, the pattern allows exactly two lines, COUNT before SIGNED, and a third one
                // for SECONDS would fail it.
                fprintf(stderr, "[%s]\n", e.what());
                exit(3);
            }
            exit(0);
        },
        testing::ExitedWithCode(3),
        "\\[Error: Invalid environment variable OLVEX_TEST_ENV_COUNT=x: [^\n]*\n"
        "Error: Invalid environment variable OLVEX_TEST_ENV_SIGNED=9: [^\n]*\\]");
}

// value() reads once: a refusal stays, a later change is not seen.
TEST(EnvNumberDeathTest, ValueIsReadOnce) {
    // Both cases call value() on the same setting, so each needs a process in which it has not
    // been read yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("OLVEX_TEST_ENV_COUNT", "12", 1);
            const long long first = kTestCount.value();
            setenv("OLVEX_TEST_ENV_COUNT", "13", 1);
            exit(first == 12 && kTestCount.value() == 12 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The first call refuses 12x, then the variable is corrected to 12. The second call must
    // refuse all the same, which makes the exit code 2; a value() that read again would accept 12
    // and leave it at 1.
    EXPECT_EXIT(
        {
            setenv("OLVEX_TEST_ENV_COUNT", "12x", 1);
            int refusals = 0;
            for (int i = 0; i < 2; ++i) {
                // The try lies inside the loop so that the first refusal does not end it.
                try {
                    kTestCount.value();
                } catch (const std::invalid_argument&) {
                    ++refusals;
                }
                setenv("OLVEX_TEST_ENV_COUNT", "12", 1);
            }
            exit(refusals);
        },
        testing::ExitedWithCode(2), "");
}

}  // namespace EnvNumber_test
