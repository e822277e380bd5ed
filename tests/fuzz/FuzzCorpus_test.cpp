// Every fuzzing harness replays its committed corpus: inputs each of which
// crashes a reader without one of its checks, and seeds that reach each
// reader's paths. A harness
// ends an input only by returning; a crash or a sanitizer report fails the
// test binary.
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "support/TestSupport.h"

namespace FuzzCorpus_test {

namespace {

std::string corpusDir(const std::string& name) { return std::string(OLVEX_TEST_SRC) + "/fuzz/corpus/" + name; }

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(FuzzCorpus, EveryHarnessHasACorpusAndEveryCorpusAHarness) {
    const auto& harnesses = olvex::fuzz::registry();
    const std::vector<std::string> expected = {"bai",         "bam_record",     "bgzf_block",    "crai",
                                               "cram_codecs", "cram_container", "cram_slice",    "interval_file",
                                               "model_text",  "rans",           "region_string", "sam_header",
                                               "tbi",         "vcf_header",     "vcf_line"};
    std::vector<std::string> names;
    for (const auto& [name, entry] : harnesses) names.push_back(name);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(listDir(std::string(OLVEX_TEST_SRC) + "/fuzz/corpus"), expected);
}

TEST(FuzzCorpus, EveryInputEndsCleanly) {
    for (const auto& [name, entry] : olvex::fuzz::registry()) {
        const std::vector<std::string> inputs = listDir(corpusDir(name));
        EXPECT_GE(inputs.size(), 3u) << name;
        for (const std::string& input : inputs) {
            SCOPED_TRACE(name + "/" + input);
            const std::string bytes = olvex::test::readFile(corpusDir(name) + "/" + input);
            EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        }
    }
}

}  // namespace FuzzCorpus_test
