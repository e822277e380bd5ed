// AssemblerBase::evaluateHaps: ranking haplotypes by the list entries they
// contain, and the debug trace that prints it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"

namespace {

// Prints the text of the failed condition and aborts. RANKING_ASSERT calls it whether or not
// NDEBUG is defined, so these checks also run in release builds.
[[noreturn]] void rankingAssertFailed(const char* text) {
    printMessage("Assertion failed: %s\n", text);
    abort();
}
#define RANKING_ASSERT(cond) ((cond) ? (void)0 : rankingAssertFailed(#cond))

// A bit per (haplotype, entry) pair, haplotype-major.
class BitMatrix {
public:
    // The word count is rounded up: 3 haplotypes by 50 entries are 150 bits, held in 3 words.
    // Indices are not checked.
    BitMatrix(size_t rows, size_t cols) : cols_(cols), words_((rows * cols + 63) / 64, 0) {}
    void set(size_t r, size_t c) {
        // With 50 columns, row 2 and column 10 give bit 110, which is bit 46 of word 1.
        const size_t at = r * cols_ + c;
        words_[at / 64] |= uint64_t(1) << (at % 64);
    }
    bool get(size_t r, size_t c) const {
        const size_t at = r * cols_ + c;
        return (words_[at / 64] >> (at % 64)) & 1;
    }

private:
    size_t cols_;
    std::vector<uint64_t> words_;
};

// Where the haplotypes' seeds (their substrings of kSeedLength bytes)
// begin, sorted by a hash of the seed. An entry at least a seed long is
// contained in a haplotype only where its own first seed begins, so its
// candidates are the seed's places, each checked in full: the containment
// found is exactly that of a substring search.
constexpr size_t kSeedLength = 16;

// Reads exactly 16 bytes, so the caller must have a full seed at `p`. memcpy allows any alignment.
// Different seeds may share a hash, so a hit still needs a byte comparison.
uint64_t seedHash(const void* p) {
    uint64_t a, b;
    memcpy(&a, p, 8);
    memcpy(&b, static_cast<const char*>(p) + 8, 8);
    uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
    return h ^ (h >> 29);
}

struct SeedPlace {
    uint64_t hash;
    int32_t hap;
    int32_t offset;
    // Hash first, so that all places of one seed hash lie next to each other and a binary search
    // finds the first of them.
    bool operator<(const SeedPlace& o) const {
        if (hash != o.hash) return hash < o.hash;
        if (hap != o.hap) return hap < o.hap;
        return offset < o.offset;
    }
};

// A haplotype of 20 bytes yields five places, offsets 0 to 4; one shorter than a seed yields none.
// Adding the seed length to `p`, instead of subtracting it from the length, keeps the unsigned
// arithmetic from wrapping.
std::vector<SeedPlace> seedIndex(const std::vector<const char*>& haplotypes, const std::vector<size_t>& lengths) {
    std::vector<SeedPlace> places;
    for (size_t iH = 0; iH < haplotypes.size(); ++iH)
        for (size_t p = 0; p + kSeedLength <= lengths[iH]; ++p)
            places.push_back(SeedPlace{seedHash(haplotypes[iH] + p), int32_t(iH), int32_t(p)});
    std::sort(places.begin(), places.end());
    return places;
}

}  // namespace

// Ranks by elimination: each round removes the haplotype that alone explains the fewest entries,
// and the removal order is reversed at the end, best first. If entry A is only in haplotype 0 and
// entry B in both 0 and 1, haplotype 1 goes first with 0 distinct entries; B then counts for
// haplotype 0, which leaves with 2. The haplotypes must be NUL-terminated.
void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haplotypes,
                                 std::vector<HapCoverInfo>& orderedHapCoverInfo) {
    orderedHapCoverInfo.clear();
    const int nHap = int(haplotypes.size());
    const int nRead = int(list.sequences.size());
    if (nHap == 0) return;

    std::vector<size_t> hapLength(static_cast<size_t>(nHap));
    for (int iH = 0; iH < nHap; ++iH) hapLength[size_t(iH)] = strlen(haplotypes[size_t(iH)]);

    BitMatrix contains{static_cast<size_t>(nHap), static_cast<size_t>(nRead)};
    std::vector<int> readCovCnt(size_t(nRead), 0);
    std::vector<int> readsCovered(size_t(nHap), 0);
    std::vector<SeedPlace> places;
    bool indexed = false;
    for (int iR = 0; iR < nRead; ++iR) {
        const GRAPH::ReadSequence& entry = list.sequences[size_t(iR)];
        // The read runs are not NUL-terminated: every search is bounded.
        const void* needle = entry.bases + entry.start;
        // A stop at or before the start gives length 0, an empty entry, instead of a huge unsigned
        // length.
        const size_t needleLength = entry.stop > entry.start ? size_t(entry.stop - entry.start) : 0;
        if (needleLength >= kSeedLength) {
            // The index is built at the first entry long enough to use it, so a list of short
            // entries never pays for the sort.
            if (!indexed) {
                places = seedIndex(haplotypes, hapLength);
                indexed = true;
            }
            const uint64_t hash = seedHash(needle);
            // Real places have indices of 0 or more, so the -1 fields sort this key before all of
            // them with the same hash.
            auto it = std::lower_bound(places.begin(), places.end(), SeedPlace{hash, -1, -1});
            for (; it != places.end() && it->hash == hash; ++it) {
                const size_t iH = size_t(it->hap);
                // Skips places where the entry would run past the haplotype's end. It also skips
                // haplotypes already marked, since an entry occurring twice in one haplotype must
                // raise the counts only once.
                if (size_t(it->offset) + needleLength > hapLength[iH] || contains.get(iH, size_t(iR))) continue;
                if (memcmp(haplotypes[iH] + it->offset, needle, needleLength) != 0) continue;
                contains.set(iH, size_t(iR));
                ++readCovCnt[size_t(iR)];
                ++readsCovered[iH];
            }
            continue;
        }
        // Entries shorter than a seed cannot be hashed, so each haplotype is searched directly.
        for (int iH = 0; iH < nHap; ++iH) {
            const size_t hayLength = hapLength[size_t(iH)];
            if (needleLength > hayLength) continue;
            // An empty entry is contained in every haplotype.
            if (needleLength && !memmem(haplotypes[size_t(iH)], hayLength, needle, needleLength)) continue;
            contains.set(size_t(iH), size_t(iR));
            ++readCovCnt[size_t(iR)];
            ++readsCovered[size_t(iH)];
        }
    }

    std::vector<int> distinct(size_t(nHap), 0);
    for (int iR = 0; iR < nRead; ++iR) {
        // Only an entry found in exactly one haplotype is distinct; the scan below finds that
        // haplotype.
        if (readCovCnt[size_t(iR)] != 1) continue;
        for (int iH = 0; iH < nHap; ++iH)
            if (contains.get(size_t(iH), size_t(iR))) {
                ++distinct[size_t(iH)];
                break;
            }
    }
    // Kept apart because the elimination raises `distinct` as rivals disappear, while the report
    // also needs the starting values.
    const std::vector<int> distinctInitial = distinct;

    std::vector<uint8_t> removed(size_t(nHap), 0);
    for (int round = 0; round < nHap; ++round) {
        int worst_iH = -1;
        for (int iH = 0; iH < nHap; ++iH) {
            if (removed[size_t(iH)]) continue;
            // Ties on distinct entries go to the haplotype covering fewer entries, then to the
            // lower index, because both comparisons are strict.
            if (worst_iH < 0 || distinct[size_t(iH)] < distinct[size_t(worst_iH)] ||
                (distinct[size_t(iH)] == distinct[size_t(worst_iH)] &&
                 readsCovered[size_t(iH)] < readsCovered[size_t(worst_iH)]))
                worst_iH = iH;
        }
        RANKING_ASSERT(worst_iH >= 0);
        removed[size_t(worst_iH)] = 1;
        orderedHapCoverInfo.push_back(HapCoverInfo{worst_iH, readsCovered[size_t(worst_iH)],
                                                   distinctInitial[size_t(worst_iH)], distinct[size_t(worst_iH)], 0});
        for (int iR = 0; iR < nRead; ++iR) {
            if (!contains.get(size_t(worst_iH), size_t(iR))) continue;
            // Only the step from 2 to 1 creates a new sole holder. A count falling to 0 belonged
            // to the removed haplotype alone and changes nobody's score.
            if (--readCovCnt[size_t(iR)] != 1) continue;
            // The one haplotype still in play that contains the entry now
            // explains it alone.
            for (int iH = 0; iH < nHap; ++iH)
                if (!removed[size_t(iH)] && contains.get(size_t(iH), size_t(iR))) {
                    ++distinct[size_t(iH)];
                    break;
                }
        }
    }
    RANKING_ASSERT((int)orderedHapCoverInfo.size() == nHap);
    for (int iR = 0; iR < nRead; ++iR) RANKING_ASSERT(readCovCnt[iR] < 2);

    std::reverse(orderedHapCoverInfo.begin(), orderedHapCoverInfo.end());
    // Every contained entry is counted once, for the last of its haplotypes to be removed. The
    // running sum is therefore the number of entries found in at least one haplotype up to this
    // rank.
    int cumulative = 0;
    for (HapCoverInfo& info : orderedHapCoverInfo) {
        cumulative += info.distinctAtRemoval;
        info.cumulativeCover = cumulative;
    }
}

void AssemblerBase::printHaplotypeSupport(FILE* out, const GRAPH::ReadSequenceList& list,
                                          const AssemblyResultSet& result, const Haplotype& ref) {
    fprintf(out, "read clips matching haps:\n");
    int unmatched = 0;
    for (const GRAPH::ReadSequence& r : list.sequences) {
        const char* bases = reinterpret_cast<const char*>(r.bases) + r.start;
        fprintf(out, "%s:%d-%d:%d:%.*s:%c", r.name ? r.name : "", r.start, r.stop, r.count, int(r.stop - r.start),
                bases, r.isRef ? 'r' : '-');
        const std::string_view seq(bases, size_t(r.stop - r.start));
        bool any = false;
        for (size_t h = 0; h < result.haplotypeList.size(); ++h) {
            const Haplotype& hap = *result.haplotypeList[h];
            // Finds the first occurrence only, so a repeated match prints one offset per
            // haplotype.
            const size_t at = std::string_view(hap.bases, hap.len).find(seq);
            if (at == std::string_view::npos) continue;
            fprintf(out, " (%lu,%ld)", (unsigned long)h, long(at));
            any = true;
        }
        fputc('\n', out);
        // Counts list entries, not reads: an entry's `count` does not weigh in.
        if (!any) ++unmatched;
    }
    fprintf(out, "Total %d unmatched reads\n", unmatched);
    OLVEX_PROFILE_SCOPE("assemble_evaluateHaps");
    std::vector<const char*> texts;
    // Filled in list order, so that `hapIndex` in the ranking also indexes `haplotypeList`. The
    // pointers are borrowed from the set.
    for (const auto& h : result.haplotypeList) texts.push_back(h->bases);
    std::vector<HapCoverInfo> ranking;
    evaluateHaps(list, texts, ranking);
    fprintf(out, "p_cover\tp_distinct\to_distinct\to_cover\n");
    for (const HapCoverInfo& info : ranking) {
        fprintf(out, "%d\t%d\t%d\t%d\t", info.readsCovered, info.distinctInitial, info.distinctAtRemoval,
                info.cumulativeCover);
        Haplotype::printEvents(out, *result.haplotypeList[size_t(info.hapIndex)], ref, false);
        fputc('\n', out);
    }
}
