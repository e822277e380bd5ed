#include "readdata/index/IndexNames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/RunFiles.h"
#include "support/TestSupport.h"

namespace IndexNames_test {

using namespace olvex::test;

namespace {

void createByTheRun(const std::string& path) {
    const int fd = createOutput(path);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
}

// An abandoned output goes with every index the run wrote beside it; what
// the run did not make stays, at an index's name or the output's own.
TEST(IndexNames, AbandonedOutputGoesWithItsIndexesOnly) {
    TempDir dir;
    struct Case {
        std::string name;
        std::vector<std::string> created, foreign;
    };
    const std::vector<Case> cases = {
        {"a.vcf.gz", {"a.vcf.gz", "a.vcf.gz.tbi"}, {"a.vcf.gz.idx"}},
        {"b.vcf", {"b.vcf", "b.vcf.idx"}, {"b.vcf.tbi"}},
        {"c.cram", {"c.cram", "c.cram.crai", "c.cram.bai"}, {}},
        {"d.bam", {"d.bam", "d.bam.bai"}, {"d.bai"}},
        {"e.vcf.gz", {"e.vcf.gz.tbi"}, {"e.vcf.gz"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& f : c.created) createByTheRun(dir.file(f));
        for (const std::string& f : c.foreign) writeFile(dir.file(f), "kept");
        removeCreatedWithIndexes(dir.file(c.name));
        for (const std::string& f : c.created) EXPECT_FALSE(std::filesystem::exists(dir.file(f))) << f;
        for (const std::string& f : c.foreign) EXPECT_EQ(readFile(dir.file(f)), "kept") << f;
    }
}

}  // namespace

}  // namespace IndexNames_test
