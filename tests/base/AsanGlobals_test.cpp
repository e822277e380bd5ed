// The sanitizer build's registration hook (cmake/AsanGlobals.c): GCC's UBSan
// check descriptors are left out, the program's globals are all registered,
// in their order and whole, and keep their red zones.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace AsanGlobals_test {

// libsanitizer's descriptor of one instrumented global, as GCC lays it out.
struct AsanGlobal {
    const void* beg;
    size_t size;
    size_t size_with_redzone;
    const char* name;
    const char* module_name;
    size_t has_dynamic_init;
    const void* location;
    size_t odr_indicator;
};

}  // namespace AsanGlobals_test

extern "C" size_t olvex_asan_keep_program_globals(AsanGlobals_test::AsanGlobal* globals, size_t n)
    __attribute__((weak));

namespace AsanGlobals_test {

namespace {

char probe[13];

bool hookLinked() { return olvex_asan_keep_program_globals != nullptr; }

// Descriptors named `names`, each with fields of its own: its index as its
// size and odr indicator, a name-sized red zone.
std::vector<AsanGlobal> descriptors(const std::vector<const char*>& names) {
    std::vector<AsanGlobal> gs;
    for (size_t i = 0; i < names.size(); ++i)
        gs.push_back({names[i], i, i + 32, names[i], "unit.cpp", i % 2, &names[i], i + 100});
    return gs;
}

}  // namespace

TEST(AsanGlobals, UbsanDescriptorsAreLeftOut) {
    if (!hookLinked()) GTEST_SKIP() << "built without the sanitizer build's registration hook";
    struct Case {
        const char* what;
        std::vector<const char*> names;
        std::vector<const char*> kept;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"program globals only", {"kTable", ".LC3", "_ZN5olvex4kLogE"}, {"kTable", ".LC3", "_ZN5olvex4kLogE"}},
        {"descriptors only", {"*.Lubsan_data0", "*.Lubsan_type1"}, {}},
        {"both, interleaved",
         {"*.Lubsan_data7", "kTable", "*.Lubsan_type2", "*.Lubsan_data8", ".LC3", "*.Lubsan_data9", "kLast"},
         {"kTable", ".LC3", "kLast"}},
        // Names that only resemble a descriptor's are the program's; the
        // prefix alone is a descriptor's.
        {"lookalikes",
         {"*.Lubsan", "Lubsan_data1", "*.Lubsan_", "x*.Lubsan_data1"},
         {"*.Lubsan", "Lubsan_data1", "x*.Lubsan_data1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<AsanGlobal> gs = descriptors(c.names);
        const std::vector<AsanGlobal> before = gs;
        const size_t kept = olvex_asan_keep_program_globals(gs.data(), gs.size());
        ASSERT_EQ(kept, c.kept.size());
        for (size_t i = 0; i < kept; ++i) {
            EXPECT_EQ(std::string(gs[i].name), c.kept[i]) << i;
            // Each descriptor moves whole.
            size_t from = 0;
            while (before[from].name != gs[i].name) ++from;
            EXPECT_EQ(gs[i].beg, before[from].beg);
            EXPECT_EQ(gs[i].size, before[from].size);
            EXPECT_EQ(gs[i].size_with_redzone, before[from].size_with_redzone);
            EXPECT_EQ(gs[i].has_dynamic_init, before[from].has_dynamic_init);
            EXPECT_EQ(gs[i].location, before[from].location);
            EXPECT_EQ(gs[i].odr_indicator, before[from].odr_indicator);
        }
        // Every descriptor is still in the array, behind the kept ones.
        std::multiset<std::string> all, now;
        for (const AsanGlobal& g : before) all.insert(g.name);
        for (const AsanGlobal& g : gs) now.insert(g.name);
        EXPECT_EQ(now, all);
        // Unregistering passes the array again: the registered globals stay
        // where the runtime noted them.
        const std::vector<AsanGlobal> once = gs;
        EXPECT_EQ(olvex_asan_keep_program_globals(gs.data(), gs.size()), kept);
        for (size_t i = 0; i < gs.size(); ++i) EXPECT_EQ(gs[i].name, once[i].name) << i;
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
