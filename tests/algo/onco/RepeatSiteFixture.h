#pragma once
// The region fixture of the tumor/normal calling-stage tests: a 1500-base
// chr1 with a CA repeat after the padding base G at 1030 (GCACACACAT), 44
// tumor reads t0..t43 (odd ones reverse) and 20 normal reads n0..n19, all
// 50M over 1001-1050 with base quality 30 but the last normal read's.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TumorNormalRig.h"
#include "algo/onco/pair/TumorNormalRegion.h"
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

// One event of haplotype `hap` at `pos`: a deletion of `deleted` bases, an
// insertion (`inserted`: the ALT with its padding base), else an SNV
// (`which` picks the base).
struct SiteEvent {
    int pos, hap, deleted = 0, which = 0;
    const char* inserted = nullptr;
};

// The VarMap of `events` over the reference window `ref` that starts at
// `refStart`; the SNV bases live in `altBases`, which must outlive the map.
inline TumorNormalVarMap eventVarMap(const std::vector<SiteEvent>& events, const char* ref, uint32_t refStart,
                                     std::string& altBases) {
    altBases.assign(events.size(), 0);
    TumorNormalVarMap varMap;
    for (size_t i = 0; i < events.size(); ++i) {
        const SiteEvent& e = events[i];
        const char* at = ref + (uint32_t(e.pos) - refStart);
        TumorNormalVarEntry entry;
        entry.hapIndex = e.hap;
        entry.ref = at;
        entry.refLen = 1;
        if (e.deleted) {
            entry.refLen = e.deleted + 1;
            entry.alt = at;
            entry.altLen = 1;
            entry.word = kIndelEntry;
        } else if (e.inserted) {
            entry.alt = e.inserted;
            entry.altLen = int(strlen(e.inserted));
            entry.word = kIndelEntry;
        } else {
            altBases[i] = otherBase(*at, e.which);
            entry.alt = &altBases[i];
            entry.altLen = 1;
        }
        varMap[e.pos].push_back(entry);
    }
    return varMap;
}

}  // namespace olvex::test
