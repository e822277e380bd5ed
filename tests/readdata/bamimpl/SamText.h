#pragma once
// SAM text of a record as `samtools view` prints it, and a comparison of two
// SAM lines that compares float values numerically (their text formatting
// differs between writers).
#include <string>

#include "readdata/bamimpl/bam1.h"

namespace olvex::test {

std::string samLine(const bam1_t* b, const bam_header_rec* h);
// Empty when equal, else a description of the first difference.
std::string samLineDiff(const std::string& ours, const std::string& theirs);

}  // namespace olvex::test
