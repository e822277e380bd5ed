// closeWritten gives the system's reason of the call that failed, not the
// errno some later call left standing.
#include "base/CFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

namespace CFile_test {

// A stream on a full device: the flush of its first buffers fails (the
// fault took effect: the error flag is set), it goes on filling its buffer,
// and another call leaves errno at EBADF. The close fails on the last
// buffer: its ENOSPC is the reason.
TEST(CFile, CloseWrittenGivesTheReasonOfTheFailingCall) {
    ASSERT_TRUE(std::filesystem::is_character_file("/dev/full"));
    FILE* f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    const std::string block(3 * BUFSIZ, 'x');
    fwrite(block.data(), 1, block.size(), f);
    ASSERT_NE(ferror(f), 0);
    fputs("the last buffer", f);
    errno = EBADF;
    EXPECT_EQ(closeWritten(f), ENOSPC);

    // A stream whose every byte reached the file closes with 0.
    f = fopen("/dev/null", "w");
    ASSERT_NE(f, nullptr);
    fwrite(block.data(), 1, block.size(), f);
    errno = EBADF;
    EXPECT_EQ(closeWritten(f), 0);
}

}  // namespace CFile_test
