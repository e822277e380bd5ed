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

using namespace olvex::test;

namespace {

std::vector<std::string> windowKeys(BAMHandle::FetchState* fs, int tid, int beg, int end) {
    std::vector<std::string> keys;
    fs->seek(tid, beg, end, 0);
    while (fs->record) {
        keys.push_back(recordKey(fs->record));
        fs->advance();
    }
    return keys;
}

}  // namespace

TEST(RemoteBam, SameRecordsAndRegionsAsTheLocalFile) {
    if (!haveProgram("nginx")) GTEST_SKIP() << "nginx not installed";
    PlainNginx nginx;
    const std::string local = dataPath("sim/sim.bam");
    nginx.writeFile("x.bam", readFile(local));
    nginx.writeFile("x.bam.bai", readFile(local + ".bai"));

    testing::internal::CaptureStderr();  // the index summary
    std::unique_ptr<BAMHandle> remote(BAMHandle::open(nginx.url("/x.bam").c_str(), nullptr, true));
    std::unique_ptr<BAMHandle> mine(BAMHandle::open(local.c_str(), nullptr, true));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(remote && mine);
    ASSERT_EQ(remote->readHeader(), mine->readHeader());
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
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_GT(ours.size(), 1000u);
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_EQ(samLineDiff(samLine(ours[i].get(), remote->header), theirs[i]), "") << "record " << i;

    // Region queries seek by the remote index through ranged reads.
    std::unique_ptr<BAMHandle::FetchState> far(remote->newFetchState()), near(mine->newFetchState());
    std::mt19937 rng(23);
    size_t delivered = 0;
    for (int i = 0; i < 40; ++i) {
        int tid = int(rng() % uint32_t(mine->header->n_targets));
        int len = int(mine->header->target_len[tid]);
        int beg = int(rng() % uint32_t(len));
        int end = std::min(len, beg + 2000);
        auto expected = windowKeys(near.get(), tid, beg, end);
        delivered += expected.size();
        EXPECT_EQ(windowKeys(far.get(), tid, beg, end), expected) << tid << ":" << beg << "-" << end;
    }
    EXPECT_GT(delivered, 0u);
    std::vector<std::string> log = nginx.requests();
    ASSERT_FALSE(log.empty());
    for (const std::string& line : log) EXPECT_EQ(line.find(" 416"), std::string::npos) << line;
}
