// A BAM input over http (nginx serving the simulated fixture and its index)
// reads the same header and records as samtools shows for the local file,
// and the same region windows as the local file.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/bamimpl/SamText.h"
#include "readdata/s3file/RemoteServers.h"

namespace RemoteBam_test {

using namespace olvex::test;

namespace {

// Walks one window on a fetch state the caller owns. seek leaves the first overlapping record in
// fs->record, advance loads the next, and a null record ends the walk, so a window without reads
// gives an empty vector. Since each call seeks first, one state can serve many windows in turn.
std::vector<std::string> windowKeys(BAMHandle::FetchState* fs, int tid, int beg, int end) {
    std::vector<std::string> keys;
    fs->seek(tid, beg, end, 0);
    while (fs->record) {
        keys.push_back(recordKey(fs->record.get()));
        fs->advance();
    }
    return keys;
}

}  // namespace

TEST(RemoteBam, SameRecordsAndRegionsAsTheLocalFile) {
    ASSERT_TRUE(requireProgram("nginx"));
    PlainNginx nginx;
    const std::string local = dataPath("sim/sim.bam");
    nginx.writeFile("x.bam", readFile(local));
    nginx.writeFile("x.bam.bai", readFile(local + ".bai"));

    testing::internal::CaptureStderr();  // the index summary
    std::unique_ptr<BAMHandle> remote(BAMHandle::open(nginx.url("/x.bam").c_str(), nullptr, true));
    std::unique_ptr<BAMHandle> mine(BAMHandle::open(local.c_str(), nullptr, true));
    // The capture ends before the first ASSERT: a failed ASSERT returns from the test and would
    // leave stderr captured.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(remote && mine);
    ASSERT_EQ(remote->readHeader(), mine->readHeader());
    // Built from l_text rather than up to a NUL, so the whole header text is compared.
    ASSERT_EQ(std::string(remote->header->text, remote->header->l_text),
              std::string(mine->header->text, mine->header->l_text));

    // Every record as `samtools view` prints the local file.
    std::vector<std::string> theirs;
    {
        std::string text = runOk({"samtools", "view", local});
        for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            theirs.push_back(text.substr(start, nl - start));
    }
    auto ours = readAllRecords(remote.get());
    // Equal sizes keep theirs[i] in range in the loop below.
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_GT(ours.size(), 1000u);
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_EQ(samLineDiff(samLine(ours[i].get(), remote->header), theirs[i]), "") << "record " << i;

    // Region queries seek by the remote index through ranged reads.
    std::unique_ptr<BAMHandle::FetchState> far(remote->newFetchState()), near(mine->newFetchState());
    // The fixed seed gives the same forty windows on every run, so a failure can be repeated.
    std::mt19937 rng(23);
    size_t delivered = 0;
    for (int i = 0; i < 40; ++i) {
        int tid = int(rng() % uint32_t(mine->header->n_targets));
        int len = int(mine->header->target_len[tid]);
        // beg falls in 0..len-1, so the window is never empty. With len 5000, beg 1000 gives
        // 1000-3000, while beg 4200 is clipped to 4200-5000.
        int beg = int(rng() % uint32_t(len));
        int end = std::min(len, beg + 2000);
        auto expected = windowKeys(near.get(), tid, beg, end);
        delivered += expected.size();
        EXPECT_EQ(windowKeys(far.get(), tid, beg, end), expected) << tid << ":" << beg << "-" << end;
    }
    // Without this, forty windows that hold no reads would pass as equal.
    EXPECT_GT(delivered, 0u);
    std::vector<std::string> log = nginx.requests();
    ASSERT_FALSE(log.empty());
    // The status ends each log line after a space, so a range such as "bytes=416-900" does not
    // match. A 416 would mean a read was asked for beyond the end of the file.
    for (const std::string& line : log) EXPECT_EQ(line.find(" 416"), std::string::npos) << line;
}

// The whole executable over http: copying the remote BAM gives the local
// file's records, for the whole genome and for regions.
TEST(RemoteBam, RunOverHttpCopiesTheLocalRecords) {
    ASSERT_TRUE(requireProgram("nginx"));
    PlainNginx nginx;
    const std::string local = dataPath("sim/sim.bam");
    nginx.writeFile("x.bam", readFile(local));
    nginx.writeFile("x.bam.bai", readFile(local + ".bai"));
    TempDir dir;
    const std::string bed = dir.file("regions.bed");
    writeFile(bed, "chr1\t1000\t25000\nchr2\t70000\t90500\nchr3\t59000\t60000\n");

    // Both argument lists of a case must select the same records, one for the tool under test and
    // one for samtools.
    struct Case {
        std::vector<std::string> extra;
        std::vector<std::string> samtoolsArgs;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"--interval", bed}, {"-M", "-L", bed}},
    };
    for (const Case& c : cases) {
        // Both cases use this path, so each copy is compared before the next run.
        const std::string out = dir.file("copy.bam");
        std::vector<std::string> argv = {olvexBin(),         "-t", "4", "-r", dataPath("sim/ref.fa"), "-i",
                                         nginx.url("/x.bam")};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        argv.insert(argv.end(), {"--algo", "Bamsink", out});
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        // The PG tag is dropped on both sides, so a difference in it alone does not count. Without
        // -h, view prints records only and headers stay out of the comparison.
        std::vector<std::string> theirs = {"samtools", "view", "-x", "PG"};
        theirs.insert(theirs.end(), c.samtoolsArgs.begin(), c.samtoolsArgs.end());
        theirs.push_back(local);
        const std::string expected = runOk(theirs);
        // Keeps two empty or nearly empty outputs from passing as equal.
        ASSERT_GT(expected.size(), 10000u);
        EXPECT_EQ(runOk({"samtools", "view", "-x", "PG", out}), expected);
    }
}

}  // namespace RemoteBam_test
