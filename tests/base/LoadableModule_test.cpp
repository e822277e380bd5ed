#include "base/LoadableModule.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace LoadableModule_test {

namespace {

int twice(int v) { return 2 * v; }

// Announced before main, as a module's sources linked into a program are.
const ModuleEntry announced("olvex_testmodule", "twice", &twice);

std::string failure(const char* module, const char* name) {
    try {
        moduleEntry(module, name);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(LoadableModule, AnnouncedEntriesAreFoundWithoutLoading) {
    EXPECT_EQ(moduleFunction<int(int)>("olvex_testmodule", "twice")(21), 42);
}

TEST(LoadableModule, FailuresNameTheModuleFileAndTheReason) {
    // A module that is nowhere: the loader's reason, with the file beside
    // the executable that was looked for.
    const std::string missing = failure("olvex_nosuchmodule", "entry");
    EXPECT_NE(missing.find("Cannot load the module " + executableDir() + "/lib/olvex/olvex_nosuchmodule.so: "),
              std::string::npos)
        << missing;
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
    // A module that is there (linked in) but lacks the entry is not loaded
    // again.
    const std::string noEntry = failure("olvex_testmodule", "thrice");
    EXPECT_NE(noEntry.find("olvex_testmodule.so has no entry thrice"), std::string::npos) << noEntry;
}

}  // namespace LoadableModule_test
