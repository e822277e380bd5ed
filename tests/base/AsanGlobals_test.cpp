// The sanitizer build's registration hook (cmake/AsanGlobals.c): GCC's UBSan
// check descriptors are left out, the program's globals are all registered,
// in their order, and keep their red zones; the array itself is left alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "../../cmake/AsanGlobals.h"

// Only the sanitizer build links the hook.
#pragma weak olvex_asan_each_program_run

namespace AsanGlobals_test {

namespace {

#if defined(__SANITIZE_ADDRESS__)
char probe[13];
#endif

bool hookLinked() { return olvex_asan_each_program_run != nullptr; }

// What the hook hands on: the runs, each as the names of its globals.
std::vector<std::vector<std::string>> handed;

void collect(olvex_asan_global* globals, size_t n) {
    handed.emplace_back();
    for (size_t i = 0; i < n; ++i) handed.back().push_back(globals[i].name);
}

}  // namespace

TEST(AsanGlobals, UbsanDescriptorsAreLeftOut) {
    if (!hookLinked()) GTEST_SKIP() << "built without the sanitizer build's registration hook";
    struct Case {
        const char* what;
        std::vector<const char*> names;
        std::vector<std::vector<std::string>> runs;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"program globals only", {"kTable", ".LC3", "_ZN5olvex4kLogE"}, {{"kTable", ".LC3", "_ZN5olvex4kLogE"}}},
        {"descriptors only", {"*.Lubsan_data0", "*.Lubsan_type1"}, {}},
        {"both, interleaved",
         {"*.Lubsan_data7", "kTable", "kFirst", "*.Lubsan_type2", "*.Lubsan_data8", ".LC3", "*.Lubsan_data9", "kLast"},
         {{"kTable", "kFirst"}, {".LC3"}, {"kLast"}}},
        // Names that only resemble a descriptor's are the program's; the
        // prefix alone is a descriptor's.
        {"lookalikes",
         {"*.Lubsan", "Lubsan_data1", "*.Lubsan_", "x*.Lubsan_data1"},
         {{"*.Lubsan", "Lubsan_data1"}, {"x*.Lubsan_data1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<olvex_asan_global> gs;
        for (size_t i = 0; i < c.names.size(); ++i)
            gs.push_back({&c.names[i], i, i + 32, c.names[i], "unit.cpp", i % 2, &c.names[i], i + 100});
        const std::vector<olvex_asan_global> before = gs;
        handed.clear();
        olvex_asan_each_program_run(gs.data(), gs.size(), collect);
        EXPECT_EQ(handed, c.runs);
        for (size_t i = 0; i < gs.size(); ++i) {
            EXPECT_EQ(gs[i].name, before[i].name) << i;
            EXPECT_EQ(gs[i].beg, before[i].beg) << i;
            EXPECT_EQ(gs[i].size, before[i].size) << i;
        }
    }
}

// A global of this program, registered through the hook at start-up, keeps
// the red zone that catches an overflow.
TEST(AsanGlobals, ProgramGlobalsKeepTheirRedZones) {
#if defined(__SANITIZE_ADDRESS__)
    if (!hookLinked()) GTEST_SKIP() << "built without the sanitizer build's registration hook";
    EXPECT_FALSE(__asan_address_is_poisoned(&probe[12]));
    EXPECT_TRUE(__asan_address_is_poisoned(&probe[13]));
#else
    GTEST_SKIP() << "built without AddressSanitizer";
#endif
}

}  // namespace AsanGlobals_test
