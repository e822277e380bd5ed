/*
 * Runs the setup steps the BAM tests share: it turns SAM text into a file with samtools, opens it,
 * and drains the handle into owned records.
 */
#include "readdata/bamimpl/BamTestUtil.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace olvex::test {

std::unique_ptr<BAMHandle> openBam(const std::string& path, bool wantIndex) {
    return std::unique_ptr<BAMHandle>(BAMHandle::open(path.c_str(), nullptr, wantIndex));
}

std::vector<BamRecordPtr> readAllRecords(BAMHandle* h) {
    std::vector<BamRecordPtr> out;
    for (;;) {
        // Each pass needs a new record because the vector keeps the earlier ones. A result of 0 or
        // below ends the loop, so callers that care about completeness compare counts.
        BamRecordPtr rec = makeBamRecord();
        bam1_t* b = rec.get();
        if (h->readRecord(b) <= 0) break;
        out.push_back(std::move(rec));
    }
    return out;
}

std::string recordKey(const bam1_t* b) {
    return std::string(bam_qname(b)) + " " + std::to_string(b->core.flag) + " " + std::to_string(b->core.pos + 1);
}

std::string samToBam(const std::string& dir, const std::string& name, const std::string& sam, bool index) {
    std::string samPath = dir + "/" + name + ".sam", bamPath = dir + "/" + name + ".bam";
    writeFile(samPath, sam);
    runOk({"samtools", "view", "-b", "-o", bamPath, samPath});
    if (index) runOk({"samtools", "index", bamPath});
    return bamPath;
}

}  // namespace olvex::test
