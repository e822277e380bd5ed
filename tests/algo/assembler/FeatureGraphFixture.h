#pragma once
// Hand-written reads for the feature-graph assembler's tests: SAM records
// over one small region of a contig chrF, passed through samtools (SAM to
// BAM and back) so that every fixture is a file samtools accepts, and their
// clips with the soft-clipped bases kept, as the callers cut them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SamFixture.h"
#include "readdata/read/ReadClip.h"
#include "support/TestSupport.h"

namespace olvex::test::featuregraph {

// The region chrF:1000-1060 and its reference.
inline constexpr uint32_t kStart = 1000;
inline const std::string kRef = "GATTACAGGCTTCAGGTCCAAATTTGCCAGTCAGGATCACTGACGTTAGCATCGGAACTC";
inline constexpr uint32_t kStop = kStart + 60;
inline const char* const kContig = "chrF";

inline std::string samHeader(int contigLength = 2000) {
    return "@SQ\tSN:chrF\tLN:" + std::to_string(contigLength) + "\n@RG\tID:rg1\tSM:s1\n";
}

// One unpaired record (or a mate of `flag`) at the 0-based `pos`; `quals`
// empty gives 'I' (40) for every base.
inline std::string samRecord(const std::string& name, uint32_t pos, const std::string& cigar, const std::string& seq,
                             std::string quals = "", int flag = 0, int mapq = 60, int matePos = -1, int tlen = 0) {
    if (quals.empty()) quals.assign(seq.size(), 'I');
    return name + "\t" + std::to_string(flag) + "\tchrF\t" + std::to_string(pos + 1) + "\t" + std::to_string(mapq) +
           "\t" + cigar + "\t" + (matePos < 0 ? "*" : "=") + "\t" + std::to_string(matePos + 1) + "\t" +
           std::to_string(tlen) + "\t" + seq + "\t" + quals + "\tRG:Z:rg1\n";
}

// The records as samtools reads them back from BAM.
inline SamFixture throughSamtools(const std::string& sam) {
    EXPECT_TRUE(requireProgram("samtools"));
    const CommandResult bam = run({"samtools", "view", "--no-PG", "-b", "-"}, sam);
    EXPECT_EQ(bam.status, 0) << bam.err;
    const CommandResult back = run({"samtools", "view", "--no-PG", "-h", "-"}, bam.out);
    EXPECT_EQ(back.status, 0) << back.err;
    return SamFixture::fromText(back.out);
}

// Clips over [beg, end) with the soft-clipped bases kept and no base
// trimmed, sorted, overlapping mates linked.
inline std::vector<ReadClip> softClips(const SamFixture& f, Locus beg = kStart, Locus end = kStop) {
    std::vector<ReadClip> clips;
    ReadClip c;
    for (const Read* r : f.reads(""))
        if (r->makeClip(beg, end, 0, c, 0)) clips.push_back(c);
    std::sort(clips.begin(), clips.end());
    pairOverlappingClips(clips);
    return clips;
}

// The reference from region offset `from`, `n` bases.
inline std::string ref(size_t from, size_t n) { return kRef.substr(from, n); }

}  // namespace olvex::test::featuregraph
