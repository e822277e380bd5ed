#pragma once
// Reads built from a few fields, for filter tests.
#include <memory>
#include <string>

#include "readdata/read/Read.h"

namespace olvex::test {

// A mapped read on contig 0 at position 100 with all bases 'A' of quality
// 30; the cigar text gives the length (without cigar: 20 bases).
std::unique_ptr<BAMRead> makeRead(const std::string& name, uint16_t flag, uint8_t mapq, const std::string& cigar = "");

}  // namespace olvex::test
