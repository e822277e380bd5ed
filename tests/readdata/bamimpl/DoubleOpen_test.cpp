/*
 * Interleaves two handles on one file: the first reads 5000 records, the second is opened and read
 * to its end, then the first resumes. Both lists are compared with samtools, so a position or
 * buffer shared between the handles would show up as lost, repeated or changed records.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/bamimpl/SamText.h"
#include "readdata/bamimpl/bam1.h"
#include "support/TestSupport.h"

namespace DoubleOpen_test {

using namespace olvex::test;

// Two handles opened on one file read independently, also interleaved: each
// reads every record samtools reads, in the same order.
TEST(BAMHandle, TwoOpenHandlesOnOneFileReadIndependently) {
    ASSERT_TRUE(requireProgram("samtools"));
    std::string in = dataPath("sim/sim.bam");
    std::vector<std::string> theirs;
    std::istringstream view(runOk({"samtools", "view", in}));
    for (std::string line; std::getline(view, line);) theirs.push_back(line);
    ASSERT_EQ(theirs.size(), 28000u);

    auto a = openBam(in, false);
    ASSERT_TRUE(a->getHeader());
    std::vector<std::string> first, second;
    BamRecordPtr owned = makeBamRecord();
    // One record is reused for the first handle, since samLine copies its content out. The size is
    // tested before the read, so no record is consumed and dropped at 5000.
    bam1_t* rec = owned.get();
    while (first.size() < 5000 && a->readRecord(rec) > 0) first.push_back(samLine(rec, a->header));
    auto b = openBam(in, false);
    ASSERT_TRUE(b->getHeader());
    for (const auto& r : readAllRecords(b.get())) second.push_back(samLine(r.get(), b->header));
    while (a->readRecord(rec) > 0) first.push_back(samLine(rec, a->header));

    ASSERT_EQ(first.size(), theirs.size());
    ASSERT_EQ(second.size(), theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i) {
        ASSERT_EQ(samLineDiff(first[i], theirs[i]), "") << "first handle, record " << i;
        ASSERT_EQ(samLineDiff(second[i], theirs[i]), "") << "second handle, record " << i;
    }
}

}  // namespace DoubleOpen_test
