#pragma once
// Reads of a hand-written SAM text as the assemblers see them: BAMRead
// objects whose read groups carry the sample names of the @RG lines (reads
// of one sample share the sample pointer, as in a run), and their clips over
// a window with overlapping mates linked.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/ReadList.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

namespace olvex::test {

class SamFixture {
public:
    // Parses SAM text: @SQ and @RG header lines, then records with the 11
    // columns and an optional RG:Z tag. A malformed line fails the test.
    static SamFixture fromText(const std::string& text);
    static SamFixture fromFile(const std::string& path);

    // The reads whose names begin with `prefix`, in file order.
    ReadList reads(const std::string& prefix) const;
    // Window clips (soft clips left out) over [beg, end) of the reads whose
    // names begin with one of `prefixes`, sorted, with overlapping mates
    // linked.
    std::vector<ReadClip> clips(const std::vector<std::string>& prefixes, Locus beg, Locus end) const;
    // The sample pointer of a sample name (null when unknown).
    const char* sample(const std::string& name) const;

private:
    std::vector<std::unique_ptr<BAMRead>> reads_;
    std::deque<std::string> sampleNames_;
    std::deque<std::string> groupIds_;
    std::deque<ReadGroup> groups_;
    std::map<std::string, ReadGroup*> groupById_;
    std::map<std::string, int> tidByName_;
};

}  // namespace olvex::test
