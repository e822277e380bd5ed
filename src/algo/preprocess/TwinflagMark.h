#pragma once
// The duplicate search and the mate-field repair of one processing range of
// a Twinflag engine.
//
// A range [from, to) of a window hands its reads to markDup (function 0) or
// fixMate (function 1) together with the whole window list: reads outside
// the write range help to find mates and duplicate groups but are neither
// counted nor fixed. A read is in the write range when
//
//     writeFrom <= start < to   and   from < end     (and from < to)
//
// where writeFrom is `from` except in the first window of a work interval
// (Algo::Engine::lowestStart).
//
// Pairs are described by library, both unclipped 5' ends with their strands
// and the mate contig; among equal descriptions the pair with the highest
// quality score survives. A mate outside the window is described by its
// record in the score file (MateInfoByVcf.h). Lone reads (no mapped mate in
// reach) are described by library, 5' end and strand.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "algo/preprocess/Histogram.h"
#include "algo/preprocess/MateInfoByVcf.h"
#include "algo/preprocess/Twinflag.h"
#include "readdata/ReadList.h"
#include "readdata/read/Read.h"

// The reads a processing range counts, writes and fixes.
struct WriteRange {
    uint32_t writeFrom = 0;
    uint32_t from = 0;
    uint32_t to = 0;

    // An empty range (to <= from) holds no read, whatever writeFrom says.
    // Inline: every read of every window list asks, twice.
    bool contains(const Read& read) const {
        if (to <= from || read.pos < 0) return false;
        const uint32_t start = uint32_t(read.pos);
        return start >= writeFrom && start < to && uint32_t(read.end) > from;
    }
};

// The counters of one range, tallied per library in slots named by `names`
// and added to the named counters once per range: a lookup by name for
// every read cost more than the rest of the counting. A counter appears in
// a library's map only once it counted a read, as when each read was added
// by name; reads of a library outside the table are not counted.
template <size_t N>
class CounterTally {
public:
    CounterTally(const char* const (&names)[N], size_t libraries) : names_(names), slots_(libraries) {}

    void count(int library, size_t slot) {
        if (library >= 0 && size_t(library) < slots_.size()) ++slots_[size_t(library)][slot];
    }
    void addTo(std::vector<Twinflag::Counters>& counters) const {
        for (size_t lib = 0; lib < slots_.size() && lib < counters.size(); ++lib)
            for (size_t s = 0; s < N; ++s)
                if (slots_[lib][s]) counters[lib][names_[s]] += slots_[lib][s];
    }

private:
    const char* const* names_;
    std::vector<std::array<uint64_t, N>> slots_;
};

// One read pair, or a read whose mate is known only from the score file.
struct PairEnd {
    int library = 0;
    int score = 0;
    uint32_t lowFivePrime = 0;
    uint32_t highFivePrime = 0;
    int order = 0;
    int mateContig = -1;
    Read* lowRead = nullptr;
    Read* highRead = nullptr;
    uint8_t orientation = 0;  // bit 0: lower end reverse; bit 1: higher end reverse
    bool duplicate = false;
    bool mateMissing = false;
};

// One lone read.
struct FragmentEnd {
    int library = 0;
    uint32_t fivePrime = 0;
    int score = 0;
    int order = 0;
    uint8_t reverse = 0;
    bool duplicate = false;
    bool mateMapped = false;
    Read* read = nullptr;
};

// What markDup reads and fills besides the reads.
struct MarkDupContext {
    const Twinflag::Param* param = nullptr;
    const MateInfoBase* mates = nullptr;
    const std::vector<int32_t>* libraryTable = nullptr;  // read group index -> library
    uint32_t skipMask = 0x904;
    int opticalDistance = -1;                             // <= 0: no optical search
    std::vector<Twinflag::Counters>* counters = nullptr;  // per library
    std::vector<Histogram>* histograms = nullptr;         // per library
    MateFixes* fixes = nullptr;                           // null: no mate fixing
};

// The library of a read: its read group's entry of `table`, 0 without one.
int libraryOfRead(const std::vector<int32_t>& table, const Read& read);

// The flow-cell tile and point of a read name whose last three
// ':'-separated fields are tile:x:y, with more than three ':' after its
// first character; false for any other name, and for one whose fields are
// not wholly decimal ints (a number past 32 bits, "12/1", "+5" and "" among
// them): such a read is left out of the optical count.
bool parseTilePoint(const char* name, int& tile, int& x, int& y);
// The unclipped 5' position (with `clip`), else the start, or the last
// aligned base of a reverse read.
uint32_t markFivePrime(const Read& read, bool clip);

// Adds the duplicates among `reads` to `duplicates` and counts the reads of
// `range` into the context's counters and histograms.
void markDup(const MarkDupContext& ctx, const WriteRange& range, const ReadList& reads, std::set<Read*>& duplicates);

// The optical duplicates of the `n` pair ends from `first` (one duplicate
// group): points of tile:x:y names within `distance` in both axes form
// clusters per read group and tile; points less clusters. 0 unless the
// group's first lower read lies in `range`.
int countOpticalDuplicates(const PairEnd* first, int n, const WriteRange& range, int distance);

// Fills `fixes` for the reads of `range`: pairs in `reads` from each other,
// the others from their mate records when their mate is out of reach.
void fixMate(const Twinflag::Param& param, const MateInfoBase& mates, const WriteRange& range, const ReadList& reads,
             uint32_t skipMask, MateFixes& fixes);
// Flags made to agree and the insert size of the pair (a, b), entered for
// the reads of `range` whose fields change.
void repairPair(MateFixes& fixes, Read* a, Read* b, const WriteRange& range);
// The same for `read` against its mate's record.
void repairFromMateRecord(MateFixes& fixes, Read* read, const MateRecord& mate, const WriteRange& range);
