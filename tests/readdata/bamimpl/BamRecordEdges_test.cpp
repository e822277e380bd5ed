// Records are decoded where they lie in a decompressed BGZF block, and
// copied across the edge when they run into the next block: both ways must
// give exactly the records samtools reads, with the stream's offsets after
// each record where a sequential reader expects them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/bamimpl/SamText.h"
#include "support/TestSupport.h"

namespace BamRecordEdges_test {

using namespace olvex::test;

namespace {

// Small records around one whose data (about 90 kB) is larger than a whole
// block, so it starts in one block and ends two blocks later.
std::string samWithRecordLargerThanABlock() {
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:200000\n";
    sam += "a1\t0\tc1\t100\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n";
    sam += "big\t0\tc1\t200\t60\t60000M\t*\t0\t0\t" + std::string(60000, 'A') + "\t" + std::string(60000, 'F') +
           "\tXZ:Z:" + std::string(1000, 'x') + "\n";
    sam += "a2\t16\tc1\t300\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tNM:i:1\n";
    return sam;
}

}  // namespace

TEST(BamRead, RecordsInsideAndAcrossBlockEdgesMatchSamtoolsView) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    struct Case {
        std::string what;
        std::string bam;
        size_t minAcross;  // records that must have crossed a block edge
    };
    ASSERT_TRUE(requireProgram("bgzip"));
    // samtools starts a new block rather than split a record; bgzip cuts the
    // same bytes into full blocks wherever the records lie.
    writeFile(dir.file("reblocked.bam"), runOk({"gzip", "-dc", dataPath("sim/sim.bam")}));
    runOk({"bgzip", "-f", dir.file("reblocked.bam")});
    const std::vector<Case> cases = {
        {"simulated fixture", dataPath("sim/sim.bam"), 0},
        {"simulated fixture in full blocks", dir.file("reblocked.bam.gz"), 10},
        {"record larger than a block", samToBam(dir.path(), "big", samWithRecordLargerThanABlock(), false), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = openBam(c.bam, false);
        h->readHeader();
        std::vector<std::string> ours;
        size_t inside = 0, across = 0;
        BamRecordPtr owned = makeBamRecord();
        bam1_t* rec = owned.get();
        for (;;) {
            long before = h->tell();
            int n = h->readRecord(rec);
            if (n == 0) break;
            ASSERT_GT(n, 36);
            long after = h->tell();
            // A record that ends exactly at its block's end leaves the
            // stream at the next block's start (offset 0).
            bool sameBlock = (before >> 16) == (after >> 16) || (after & 0xffff) == 0;
            (sameBlock ? inside : across) += 1;
            ours.push_back(samLine(rec, h->header));
        }
        std::vector<std::string> theirs = splitLines(runOk({"samtools", "view", c.bam}));
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(samLineDiff(ours[i], theirs[i]), "") << "record " << i;
        EXPECT_GE(across, c.minAcross);
        EXPECT_GT(inside, 0u);
    }
}

}  // namespace BamRecordEdges_test
