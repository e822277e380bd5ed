// A failure that names a file gives the system's reason for it. Runs made
// to fail at one file (a link into a missing folder fails only when the
// file is opened, after every check before it passed) name the file and the
// reason, and leave nothing behind. The
// message catalogue holds the rest to it: every registered message saying
// that a file could not be opened, created, written, flushed, closed or
// renamed has room for the reason after the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "main/RunSupport.h"
#include "support/RunCases.h"
#include "support/TestSupport.h"

namespace FailureReasons_test {

using namespace olvex::test;

namespace {

// A link at `dir`/`name` into a folder that does not exist: the run's
// checks find a writable folder, and creating the file fails.
std::string danglingLink(const TempDir& dir, const std::string& name) {
    const std::string link = dir.file(name);
    EXPECT_EQ(symlink(dir.file("missing/" + name).c_str(), link.c_str()), 0) << link;
    return link;
}

std::vector<std::string> simRun(std::vector<std::string> segment) {
    std::vector<std::string> args = {"-r",         dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"),
                                     "--interval", "chr1:1-3000"};
    args.insert(args.end(), segment.begin(), segment.end());
    return args;
}

const char kNoEntry[] = "No such file or directory";

TEST(FailureReasons, RunsNameTheFileAndTheReason) {
    const std::vector<RunCase> cases = {
        {"a VCF output that cannot be created",
         [](const TempDir& dir) {
             return simRun({"--algo", "Pileupcall", danglingLink(dir, "calls.vcf.gz")});
         },
         255, std::string("Pileupcall: Failed to open output file {dir}/calls.vcf.gz: ") + kNoEntry},
        {"a BAM output that cannot be created",
         [](const TempDir& dir) {
             return simRun({"--algo", "Bamsink", danglingLink(dir, "out.bam")});
         },
         255, std::string("Failed to open file {dir}/out.bam, ") + kNoEntry},
        {"a CRAM index that cannot be created",
         [](const TempDir& dir) {
             danglingLink(dir, "out.cram.crai");
             return simRun({"--algo", "Bamsink", dir.file("out.cram")});
         },
         255, std::string("Failed to open file {dir}/out.cram.crai, ") + kNoEntry},
        {"a duplicate-name set that cannot be created",
         [](const TempDir& dir) {
             return std::vector<std::string>{"-r",
                                             dataPath("metrics/ref.fa"),
                                             "-i",
                                             dataPath("metrics/metrics.bam"),
                                             "--algo",
                                             "Twinflag",
                                             "--score_info",
                                             dataPath("metrics/score300.txt.gz"),
                                             "--output_dup_read_name",
                                             danglingLink(dir, "names.db")};
         },
         255, std::string("Twinflag: cannot open file {dir}/names.db, ") + kNoEntry},
    };
    expectRunCases(cases);
}

// The formats of the catalogue, as --query_error_format prints them on
// standard error: each after "-1\t" (no format is numbered in this product).
std::vector<std::string> catalogueFormats() {
    const CommandResult r = runOlvex({"--query_error_format"}, {}, olvexBin());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> formats;
    for (size_t at = r.err.find("-1\t"); at != std::string::npos;) {
        const size_t next = r.err.find("-1\t", at + 3);
        formats.push_back(r.err.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3));
        at = next;
    }
    return formats;
}

// Messages that say a file could not be opened (created, written ...) and
// give no reason after it, each with why that is right.
const struct {
    const char* format;
    const char* why;
} kWithoutReason[] = {
    {"%s: failed to save index for file %s\n", "the index writer printed the file and the reason a line before"},
    {"Failed to create bam index for BAM file %s, contig length out of range\n", "the reason is the contig length"},
};

TEST(FailureReasons, EveryCatalogueMessageAboutAFileHasTheReason) {
    // A failure verb, the file's %s after it, and no conversion after that.
    static const std::regex kFileFailure(
        R"((fail|cannot|can't|unable|could not)[^%]*\b(open|creat|writ|clos|flush|renam|sav)\w*\b[^%]*%s)",
        std::regex::icase);
    const std::vector<std::string> formats = catalogueFormats();
    ASSERT_GT(formats.size(), 300u);
    std::vector<std::string> missing;
    std::vector<bool> used(std::size(kWithoutReason), false);
    for (const std::string& f : formats) {
        std::smatch m;
        if (!std::regex_search(f, m, kFileFailure)) continue;
        if (f.find('%', size_t(m.position(0) + m.length(0))) != std::string::npos) continue;
        bool allowed = false;
        for (size_t k = 0; k < std::size(kWithoutReason); ++k)
            if (f == kWithoutReason[k].format) allowed = used[k] = true;
        if (!allowed) missing.push_back(f);
    }
    std::string shown;
    for (const std::string& f : missing) shown += "  " + f + (f.empty() || f.back() != '\n' ? "\n" : "");
    EXPECT_TRUE(missing.empty()) << "messages about a file without the system's reason:\n" << shown;
    for (size_t k = 0; k < std::size(kWithoutReason); ++k)
        EXPECT_TRUE(used[k]) << "no message is \"" << kWithoutReason[k].format << "\" any more: remove it";
}

}  // namespace

}  // namespace FailureReasons_test
