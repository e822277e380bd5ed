#pragma once
// Inputs of the read cache tests, made from the simulated fixture with
// samtools, and the SAM-column key of a read as `samtools view` prints it.
#include <string>
#include <vector>

#include "support/TestSupport.h"

class Read;

namespace olvex::test {

struct SimInputs {
    TempDir dir;
    std::vector<std::string> paths;  // sorted, indexed inputs
    std::string merged;              // `samtools merge` of all inputs
};

// Three inputs dealt from sim.bam record by record: every 97th record of the
// second input is also in the first (identical records across inputs), every
// 40th chr1 record with its mate on chr1 has the mate moved to chr2, and the
// third input lists its contigs as chr3, chr1, chr2 (its own target ids
// differ from the merged ones). Built once per process.
const SimInputs& threeSimInputs();

// Columns 1 to 11 of the read as `samtools view` prints them, with the
// contig names of the merged list.
std::string readKey(const Read& r);
// Columns 1 to 11 of every line `samtools view` prints for these arguments.
std::vector<std::string> samtoolsKeys(const std::vector<std::string>& viewArgs);

}  // namespace olvex::test
