// One way to fail an allocation: operator new's failures and every
// allocation the code checks itself end in OutOfMemory
// (src/base/RunActivity.h: throwOutOfMemory, the new handler), whose message
// names what the run was doing and the option that sized the allocation.
// Any other code under src/ that makes a std::bad_alloc of its own (which
// would say "std::bad_alloc" and nothing else) or sets a new handler is
// named here with its file and line; nothing is excepted. A run made to
// fail an allocation that an option sized names the work and the option and
// leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "main/RunSupport.h"
#include "support/SourceTree.h"
#include "support/TestSupport.h"

namespace OutOfMemory_test {

namespace fs = std::filesystem;

using namespace olvex::test;

namespace {

const char kDoor[] = "base/RunActivity.cpp";

const LineAllowance kAllowed[] = {
    {"", "", "", "no exception: a failed allocation is OutOfMemory everywhere"},
};

// The exception types of a failed allocation.
const std::set<std::string> kAllocationErrors = {"bad_alloc", "bad_array_new_length"};

// The uses in one source: (line, "NAME: why").
std::vector<std::pair<int, std::string>> allocationFailuresIn(const std::string& source,
                                                              std::vector<std::string>& names) {
    std::vector<std::pair<int, std::string>> found;
    const std::vector<Token> tokens = tokenize(source);
    for (size_t k = 0; k + 1 < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.kind != Token::kName) continue;
        // A std::bad_alloc made (thrown or kept), not one caught by
        // reference or named in a declaration.
        const bool baseClass = k > 0 && (tokens[k - 1].text == "public" || tokens[k - 1].text == "protected" ||
                                         tokens[k - 1].text == "private" ||
                                         (k > 1 && tokens[k - 1].text == "::" && tokens[k - 2].text == "std" && k > 2 &&
                                          tokens[k - 3].text == "public"));
        if (kAllocationErrors.count(t.text) && !baseClass && (tokens[k + 1].text == "(" || tokens[k + 1].text == "{")) {
            found.emplace_back(t.line, t.text +
                                           ": makes a failed allocation's exception without what the run was "
                                           "doing (use throwOutOfMemory)");
            names.push_back(t.text);
        } else if (t.text == "set_new_handler" && isLibraryCall(tokens, k)) {
            found.emplace_back(t.line, t.text + ": replaces the new handler that names what the run was doing");
            names.push_back(t.text);
        }
    }
    return found;
}

TreeReport checkAllocationFailures(const fs::path& src) {
    static const std::vector<std::string> kHints = {"bad_alloc", "bad_array_new_length", "set_new_handler"};
    // The placeholder exception is never used: only real ones count as stale.
    return checkTree(src, kDoor, kAllowed, kHints, allocationFailuresIn);
}

TEST(OutOfMemory, TreeFailsAllocationsThroughTheDoorOnly) {
    ASSERT_TRUE(sourceExists(kDoor));
    const TreeReport report = checkAllocationFailures(sourceRoot());
    EXPECT_TRUE(report.violations.empty())
        << "failed allocations outside the door (base/RunActivity.h: throwOutOfMemory):\n"
        << reportLines(report.violations);
}

TEST(OutOfMemory, CheckerCatchesEveryOtherFailure) {
    const UseCase cases[] = {
        {"thrown",
         "if (!p) throw std::bad_alloc();\nthrow bad_alloc{};\nthrow std::bad_array_new_length();\n"
         "auto e = std::make_exception_ptr(std::bad_alloc());",
         {"1: bad_alloc", "2: bad_alloc", "3: bad_array_new_length", "4: bad_alloc"}},
        {"handler",
         "std::set_new_handler(nullptr);\nset_new_handler(mine);",
         {"1: set_new_handler", "2: set_new_handler"}},
        {"notFailures",
         "} catch (const std::bad_alloc&) {\n} catch (std::bad_alloc& e) {\nif (!p) throwOutOfMemory();\n"
         "class OutOfMemory : public std::bad_alloc {",
         {}},
        {"commentsAndStrings", "// throw std::bad_alloc();\nconst char* t = \"std::bad_alloc()\";", {}},
    };
    expectUseLines(allocationFailuresIn, cases);
}

TEST(OutOfMemory, ReportNamesFileAndLine) {
    TempDir dir;
    const fs::path src = writeTree(dir, {{"base/RunActivity.cpp", "std::set_new_handler(onAllocationFailure);\n"},
                                         {"algo/vcall/PileupLookup.cpp",
                                          "// rows\n\nif (posix_memalign(&b, 16, n) != 0) throw std::bad_alloc();\n"}});
    EXPECT_EQ(checkAllocationFailures(src).violations,
              (std::vector<std::string>{"src/algo/vcall/PileupLookup.cpp:3: bad_alloc: makes a failed allocation's "
                                        "exception without what the run was doing (use throwOutOfMemory)"}));
}

// An allocation an option sized fails (the sanitizer's allocator refuses
// blocks past a limit and returns none, as a system out of memory does),
// once while the algos are set up and once in the traversal, when the
// outputs and the shards' parts stand: the run ends naming the work and the
// option with its value, and takes back what it made. The fault took effect:
// the same runs without the limit end well.
TEST(OutOfMemory, AFailedAllocationNamesTheWorkAndTheOptionAndLeavesNothing) {
    const struct {
        const char* what;
        std::vector<std::string> runWords;  // the run's own options
        const char* ploidy;
        int status;  // set-up failures end with 1, the phases' with 255
        std::string message;
    } cases[] = {
        {"setting up",
         {"--interval", "chr1:1-3000"},
         "32",
         1,
         "Out of memory while setting up Pileupcall (allocating what --ploidy 32 sizes)\n"},
        {"traversing",
         {"--interval", "chr1:1-30000", "--traverse_param", "20000/20000"},
         "8",
         255,
         "Out of memory while traversing chr1:1-20000, running Pileupcall (allocating what --ploidy 8 sizes)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string out = dir.file("out"), parts = dir.file("parts");
        fs::create_directories(out);
        fs::create_directories(parts);
        std::vector<std::string> args = {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam")};
        args.insert(args.end(), c.runWords.begin(), c.runWords.end());
        args.insert(args.end(), {"--algo", "Mapsummary", out + "/summary.txt", "--algo", "Pileupcall", "--ploidy",
                                 c.ploidy, out + "/calls.vcf.gz"});
        const CommandResult limited =
            runOlvex(args,
                     {"ZELKORIN_TMPDIR=" + parts,
                      "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=16"},
                     olvexBin());
        EXPECT_EQ(limited.status, c.status) << limited.err;
        EXPECT_NE(limited.err.find(c.message), std::string::npos) << limited.err;
        EXPECT_TRUE(entries(out).empty()) << limited.err;
        EXPECT_TRUE(entries(parts).empty()) << limited.err;

        const CommandResult plain = runOlvex(args, {"ZELKORIN_TMPDIR=" + parts}, olvexBin());
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.err.find("Out of memory"), std::string::npos) << plain.err;
        EXPECT_EQ(entries(out), (std::set<std::string>{"summary.txt", "calls.vcf.gz", "calls.vcf.gz.tbi"}));
    }
}

}  // namespace

}  // namespace OutOfMemory_test
