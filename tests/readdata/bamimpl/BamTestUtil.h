#pragma once
// Shared helpers of the BAM reading tests: opening handles, reading records,
// building small BAM files with samtools.
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamimpl/BAMHandle.h"

namespace olvex::test {

std::unique_ptr<BAMHandle> openBam(const std::string& path, bool wantIndex = true);
// Every record read sequentially after the header.
std::vector<BamRecordPtr> readAllRecords(BAMHandle* h);
// "name flag pos" identity of a record (unique in the simulated fixture).
std::string recordKey(const bam1_t* b);
// Converts SAM text to BAM with samtools (and indexes it when asked).
std::string samToBam(const std::string& dir, const std::string& name, const std::string& sam, bool index);

}  // namespace olvex::test
