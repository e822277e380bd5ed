#include <gtest/gtest.h>

#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/bamimpl/bam1.h"
#include "support/TestSupport.h"

using namespace olvex::test;

// Two handles opened on one file read independently, also interleaved.
TEST(BAMHandle, TwoOpenHandlesOnOneFileReadIndependently) {
    std::string in = dataPath("sim/sim.bam");
    auto a = openBam(in, false);
    a->getHeader();
    BamRecordPtr owned = makeBamRecord();
    bam1_t* rec = owned.get();
    size_t n1 = 0;
    for (; n1 < 5000 && a->readRecord(rec) > 0; ++n1) {
    }
    auto b = openBam(in, false);
    b->getHeader();
    size_t n2 = readAllRecords(b.get()).size();
    while (a->readRecord(rec) > 0) ++n1;
    EXPECT_EQ(n1, 28000u);
    EXPECT_EQ(n2, n1);
}
