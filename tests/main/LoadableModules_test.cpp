// The heavy third-party libraries stay out of the executable's start: they
// come with modules beside it, loaded when a run needs one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using namespace olvex::test;

namespace LoadableModules_test {

namespace {

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The NEEDED entries of an ELF file, one a line.
std::string neededOf(const std::string& path) {
    const CommandResult r = run({"readelf", "-d", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string needed;
    for (const std::string& line : splitLines(r.out))
        if (line.find("(NEEDED)") != std::string::npos) needed += line.substr(line.find('[')) + "\n";
    return needed;
}

}  // namespace

TEST(LoadableModules, HeavyLibrariesComeOnlyWithTheirModules) {
    ASSERT_TRUE(requireProgram("readelf"));
    const std::string needed = neededOf(olvexBin());
    for (const char* heavy : {"libpython", "libopencv", "libhdf5", "liblapack", "libblas", "libcurl"})
        EXPECT_EQ(needed.find(heavy), std::string::npos) << heavy << " in\n" << needed;
    struct Case {
        const char* module;
        const char* library;
    };
    const Case cases[] = {
        {"olvex_hdf5", "libhdf5_serial_cpp"}, {"olvex_opencv", "libopencv_ml"}, {"olvex_python", "libpython3"}};
    for (const Case& c : cases) {
        const std::string module = folderOf(olvexBin()) + "/lib/olvex/" + c.module + ".so";
        EXPECT_NE(neededOf(module).find(c.library), std::string::npos) << module;
    }
}

TEST(LoadableModules, MissingModuleEndsTheRunNamingIt) {
    // A link to the executable in a folder of its own has no modules beside
    // it, nor in ../lib as an installed one would.
    std::string top = folderOf(olvexBin()) + "/modules-test-XXXXXX";
    ASSERT_NE(mkdtemp(top.data()), nullptr);
    const std::string dir = top + "/bin";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string bin = dir + "/olvex";
    ASSERT_EQ(link(olvexBin().c_str(), bin.c_str()), 0);
    const std::string expected = "Cannot load the module " + dir + "/lib/olvex/olvex_python.so: ";

    const CommandResult python = run({bin, "-r", dataPath("example/ref.fa"), "--algo", "Python",
                                      dataPath("python/depth.py"), "Algo", dir + "/out.txt"});
    EXPECT_EQ(python.status, 1) << python.err;
    EXPECT_NE(python.err.find(expected), std::string::npos) << python.err;
    EXPECT_EQ(access((dir + "/out.txt").c_str(), F_OK), -1);

    // The catalogue wants every module's formats: it fails rather than print
    // a short list.
    const CommandResult catalogue = run({bin, "--query_error_format"});
    EXPECT_NE(catalogue.status, 0);
    EXPECT_NE(catalogue.err.find("Cannot load the module " + dir + "/lib/olvex/"), std::string::npos) << catalogue.err;

    unlink(bin.c_str());
    rmdir(dir.c_str());
    rmdir(top.c_str());
}

}  // namespace LoadableModules_test
