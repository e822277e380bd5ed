#pragma once
// The region fixture of the tumor/normal calling-stage tests: a 1500-base
// chr1 with a CA repeat after the padding base G at 1030 (GCACACACAT), 44
// tumor reads t0..t43 (odd ones reverse) and 20 normal reads n0..n19, all
// 50M over 1001-1050 with base quality 30 but the last normal read's.
#include <cstdint>
#include <string>

#include "TumorNormalRig.h"
#include "support/TestSupport.h"

namespace olvex::test {

constexpr uint32_t kRepeatContigLength = 1500;
constexpr int kRepeatTumorReads = 44, kRepeatNormalReads = 20;
constexpr int kRepeatAt = 1030;

inline const std::string& repeatContig() {
    static const std::string bases = [] {
        std::string b = randomBases(kRepeatContigLength, 57);
        b.replace(kRepeatAt, 10, "GCACACACAT");
        return b;
    }();
    return bases;
}

// The `skip`-th base of ACGT other than c.
inline char otherBase(char c, int skip = 0) {
    for (char b : std::string("ACGT"))
        if (b != c && skip-- == 0) return b;
    return 'N';
}

// The reads as SAM lines; the last normal read's qualities are
// `lastNormalQual`.
inline std::string repeatSiteReads(bool normal, char lastNormalQual) {
    std::string sam;
    const std::string seq = repeatContig().substr(1000, 50), qual(50, '?');
    for (int i = 0; i < kRepeatTumorReads; ++i)
        sam += tumorNormalSam("t" + std::to_string(i), i % 2 ? 16 : 0, 1001, 60, "50M", 0, 0, seq, qual);
    for (int i = 0; normal && i < kRepeatNormalReads; ++i)
        sam += tumorNormalSam("n" + std::to_string(i), 0, 1001, 60, "50M", 0, 0, seq,
                              i == kRepeatNormalReads - 1 ? std::string(50, lastNormalQual) : qual, "n");
    return sam;
}

}  // namespace olvex::test
