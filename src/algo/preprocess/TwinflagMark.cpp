#include "algo/preprocess/TwinflagMark.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <utility>

#include "base/ProfileTimer.h"
#include "base/StringUtils.h"
#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

namespace {

int contigIndex(const Read& r) { return r.contigName() ? r.tid : -1; }
int mateContigIndex(const Read& r) { return r.mateContigName() ? r.mtid : -1; }
bool isReverse(const Read& r) { return (r.flag & BAM_FREVERSE) != 0; }
bool isMateReverse(const Read& r) { return (r.flag & BAM_FMREVERSE) != 0; }

// Read and mate on two placed contigs that differ.
bool onTwoContigs(const Read& r) {
    int c = contigIndex(r), m = mateContigIndex(r);
    return c >= 0 && m >= 0 && c != m;
}

// The mate would have been among the window's reads.
bool mateNear(const Read& r, int threshold) {
    return !onTwoContigs(r) && std::llabs(int64_t(r.pos) - int64_t(r.mpos)) < threshold;
}

int qualityScore(const Read& r) {
    if (r.len <= 0) return 0;
    const uint8_t* q = r.getQual();
    int score = 0;
    for (int32_t i = 0; q && i < r.len; ++i)
        if (q[i] >= 15) score += q[i];
    return score;
}

// The per-read counters of markDup.
enum CountSlot { kReads, kChimericPaired, kSecondarySupplementary, kUnmapped, kUnpaired, kPaired, kCountSlots };
constexpr const char* kCountNames[kCountSlots] = {"reads",    "chimeric_paired", "secondary_supplementary",
                                                  "unmapped", "unpaired",        "paired"};

// The order of every read of a window list, by the read's address: a flat
// table with linear probing sized once for the list (a map node per read
// was a large share of the search's time).
class ReadOrders {
public:
    explicit ReadOrders(size_t reads) {
        const size_t n = std::bit_ceil(std::max<size_t>(16, 2 * reads));
        slots_.resize(n);
        mask_ = n - 1;
        shift_ = 64 - std::countr_zero(n);
    }
    void set(const Read* r, int order) {
        Slot& s = find(r);
        s.read = r;
        s.order = order;
    }
    // 0 for a read not entered (as a map's operator[] gives).
    int operator[](const Read* r) const {
        const Slot& s = const_cast<ReadOrders*>(this)->find(r);
        return s.read ? s.order : 0;
    }

private:
    struct Slot {
        const Read* read = nullptr;
        int order = 0;
    };
    Slot& find(const Read* r) {
        const uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(r)) * 0x9e3779b97f4a7c15ull;
        for (size_t i = size_t(h >> shift_);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.read || s.read == r) return s;
        }
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 0;
};

}  // namespace

bool parseTilePoint(const char* name, int& tile, int& x, int& y) {
    if (!name || !*name) return false;
    int colons = 0;
    for (const char* p = name + 1; *p; ++p) colons += *p == ':';
    if (colons <= 3) return false;
    const char* at = name + strlen(name);
    for (int seen = 0; at > name;) {
        --at;
        if (*at == ':' && ++seen == 3) break;
    }
    int* const fields[3] = {&tile, &x, &y};
    const char* from = at + 1;
    for (int* field : fields) {
        const char* end = strchr(from, ':');
        if (!end) end = from + strlen(from);
        long long v = 0;
        if (!readWholeNumber(from, size_t(end - from), v) || v < INT_MIN || v > INT_MAX) return false;
        *field = int(v);
        from = end + 1;
    }
    return true;
}

int libraryOfRead(const std::vector<int32_t>& table, const Read& read) {
    if (!read.readGroup) return 0;
    int index = read.readGroup->index;
    return index >= 0 && size_t(index) < table.size() ? table[index] : 0;
}

uint32_t markFivePrime(const Read& read, bool clip) {
    int lead = 0, trail = 0;
    if (clip) read.countClippedHighQual(lead, trail, 0);
    if (isReverse(read)) return uint32_t(read.end + trail - 1);
    return uint32_t(read.pos - lead);
}

int countOpticalDuplicates(const PairEnd* first, int n, const WriteRange& range, int distance) {
    if (!first->lowRead || !range.contains(*first->lowRead)) return 0;
    std::map<std::pair<const ReadGroup*, int16_t>, std::vector<std::pair<int, int>>> points;
    for (int i = 0; i < n; ++i) {
        const Read* r = first[i].lowRead ? first[i].lowRead : first[i].highRead;
        int tile = 0, x = 0, y = 0;
        if (!r || !parseTilePoint(r->name, tile, x, y)) continue;
        int16_t t = int16_t(tile);
        if (t < 0) continue;
        points[{r->readGroup, t}].emplace_back(x, y);
    }
    int optical = 0;
    for (auto& [key, p] : points) {
        std::sort(p.begin(), p.end());
        // Single linkage: union of every two points within the distance in
        // both axes; sorted by x, a point's partners follow it closely.
        std::vector<int> parent(p.size());
        std::iota(parent.begin(), parent.end(), 0);
        auto root = [&](int i) {
            while (parent[i] != i) i = parent[i] = parent[parent[i]];
            return i;
        };
        int clusters = int(p.size());
        for (size_t i = 0; i < p.size(); ++i) {
            for (size_t j = i + 1; j < p.size() && int64_t(p[j].first) - p[i].first <= distance; ++j) {
                if (std::llabs(int64_t(p[j].second) - p[i].second) > distance) continue;
                int a = root(int(i)), b = root(int(j));
                if (a == b) continue;
                parent[a] = b;
                --clusters;
            }
        }
        optical += int(p.size()) - clusters;
    }
    return optical;
}

void markDup(const MarkDupContext& ctx, const WriteRange& range, const ReadList& reads, std::set<Read*>& duplicates) {
    if (reads.empty()) return;
    static ProfileCounters* const markTimer = ProfileTimer::lookup("markDup");
    static ProfileCounters* const pairTimer = ProfileTimer::lookup("find_pairEnds");
    ProfileTimer timer(markTimer);
    const Twinflag::Param& param = *ctx.param;
    const bool clip = param.clip != 0;
    std::vector<Twinflag::Counters>& counters = *ctx.counters;
    const std::vector<int32_t>& table = *ctx.libraryTable;
    MateFixes* fixes = ctx.fixes;
    const int currentContig = contigIndex(*reads.front());

    // Orders: 0 at the first read starting at or after the range's start.
    ReadOrders order(reads.size());
    {
        int firstAt = int(reads.size());
        int k = 0;
        for (const Read* r : reads) {
            if (r->pos >= 0 && uint32_t(r->pos) >= range.from) {
                firstAt = k;
                break;
            }
            ++k;
        }
        k = 0;
        for (const Read* r : reads) order.set(r, k++ - firstAt);
    }

    // Counting and candidates.
    ReadList candidates;
    CounterTally<kCountSlots> tally(kCountNames, counters.size());
    for (Read* r : reads) {
        if (range.contains(*r)) {
            int lib = libraryOfRead(table, *r);
            tally.count(lib, kReads);
            if (onTwoContigs(*r)) tally.count(lib, kChimericPaired);
            if (r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))
                tally.count(lib, kSecondarySupplementary);
            else if (r->flag & BAM_FUNMAP)
                tally.count(lib, kUnmapped);
            else if (!(r->flag & BAM_FPAIRED) || (r->flag & BAM_FMUNMAP))
                tally.count(lib, kUnpaired);
            else
                tally.count(lib, kPaired);
        }
        if (!(r->maskWord() & ctx.skipMask)) candidates.push_back(r);
    }
    tally.addTo(counters);

    std::vector<PairEnd> pairEnds;
    std::vector<Read*> lone;
    {
        ProfileTimer pairs(pairTimer);
        ReadList paired;
        extractMatePairs(candidates, paired, fixes ? 0 : BAM_FMUNMAP);
        for (auto it = paired.begin(); it != paired.end();) {
            Read* a = *it++;
            Read* b = *it++;
            if (fixes) repairPair(*fixes, a, b, range);
            if ((a->flag & BAM_FUNMAP) || (b->flag & BAM_FUNMAP)) {
                for (Read* r : {a, b})
                    if (!(r->flag & BAM_FUNMAP)) candidates.push_back(r);
                continue;
            }
            const uint32_t fa = markFivePrime(*a, clip), fb = markFivePrime(*b, clip);
            Read* low = fa <= fb ? a : b;
            Read* high = low == a ? b : a;
            PairEnd e;
            e.library = libraryOfRead(table, *a);
            e.score = qualityScore(*a) + qualityScore(*b);
            e.lowFivePrime = std::min(fa, fb);
            e.highFivePrime = std::max(fa, fb);
            e.order = order[low];
            e.mateContig = mateContigIndex(*low);
            e.lowRead = low;
            e.highRead = high;
            e.orientation = uint8_t(isReverse(*low) + 2 * isReverse(*high));
            pairEnds.push_back(e);
        }
    }

    // Reads whose mate is not in the window.
    for (Read* r : candidates) {
        if (!(r->flag & BAM_FPAIRED) || ((r->flag & BAM_FMUNMAP) && !fixes) ||
            mateNear(*r, param.pair_start_dist_thr)) {
            lone.push_back(r);
            continue;
        }
        const MateRecord* m = ctx.mates ? ctx.mates->lookup(*r) : nullptr;
        PairEnd e;
        e.library = libraryOfRead(table, *r);
        e.order = order[r];
        e.mateContig = mateContigIndex(*r);
        e.lowRead = r;
        e.lowFivePrime = markFivePrime(*r, clip);
        e.orientation = uint8_t(isReverse(*r) + 2 * isMateReverse(*r));
        if (!m) {
            if (fixes) {
                if (!(r->flag & BAM_FUNMAP)) lone.push_back(r);
                continue;
            }
            e.mateMissing = true;
            e.score = qualityScore(*r);
            if (e.mateContig < currentContig) {
                e.highFivePrime = e.lowFivePrime;
                e.lowFivePrime = 0;
                e.order = 0;
                e.lowRead = nullptr;
                e.highRead = r;
                e.orientation = uint8_t(isMateReverse(*r) + 2 * isReverse(*r));
            }
            pairEnds.push_back(e);
            continue;
        }
        if (fixes) {
            repairFromMateRecord(*fixes, r, *m, range);
            if (r->flag & BAM_FUNMAP) continue;
            if (m->flags & BAM_FUNMAP) {
                lone.push_back(r);
                continue;
            }
        }
        e.highFivePrime = clip ? uint32_t(m->fivePrime) : isMateReverse(*r) ? uint32_t(m->end - 1) : uint32_t(r->mpos);
        e.score = qualityScore(*r) + m->score;
        if (e.mateContig < currentContig || (e.mateContig == currentContig && e.lowFivePrime > e.highFivePrime)) {
            std::swap(e.lowFivePrime, e.highFivePrime);
            e.order = m->order;
            e.lowRead = nullptr;
            e.highRead = r;
            e.orientation = uint8_t(isMateReverse(*r) + 2 * isReverse(*r));
        }
        pairEnds.push_back(e);
    }

    // Within a group the surviving pair sorts last.
    const bool byName = param.output_dup_read_name != 0;
    auto nameOf = [](const PairEnd& e) { return e.lowRead ? e.lowRead->name : e.highRead->name; };
    auto lowStart = [](const PairEnd& e) { return e.lowRead ? uint32_t(e.lowRead->pos) : uint32_t(e.highRead->mpos); };
    std::sort(pairEnds.begin(), pairEnds.end(), [&](const PairEnd& a, const PairEnd& b) {
        if (a.library != b.library) return a.library < b.library;
        if (a.lowFivePrime != b.lowFivePrime) return a.lowFivePrime < b.lowFivePrime;
        if (a.orientation != b.orientation) return a.orientation < b.orientation;
        if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
        if (a.highFivePrime != b.highFivePrime) return a.highFivePrime < b.highFivePrime;
        if (a.score != b.score) return a.score < b.score;
        if (byName) {
            int c = strcmp(nameOf(a), nameOf(b));
            if (c != 0) return c > 0;
        }
        if (lowStart(a) != lowStart(b)) return lowStart(a) > lowStart(b);
        if (a.order != b.order) return a.order > b.order;
        return strcmp(nameOf(a), nameOf(b)) > 0;
    });
    auto sameDescription = [](const PairEnd& a, const PairEnd& b) {
        return a.library == b.library && a.mateContig == b.mateContig && a.orientation == b.orientation &&
               a.lowFivePrime == b.lowFivePrime && a.highFivePrime == b.highFivePrime;
    };
    for (size_t i = 0; i + 1 < pairEnds.size(); ++i)
        if (!pairEnds[i].mateMissing && !pairEnds[i + 1].mateMissing && sameDescription(pairEnds[i], pairEnds[i + 1]))
            pairEnds[i].duplicate = true;

    std::vector<int64_t> optical(counters.size(), 0);
    // The ends of surviving pairs, per library; sorted for lookup only when
    // a lone read without a mapped mate asks (most windows have none).
    std::vector<std::vector<std::pair<uint32_t, int>>> keptEnds(counters.size());
    int group = 0;
    for (size_t i = 0; i < pairEnds.size(); ++i) {
        PairEnd& e = pairEnds[i];
        ++group;
        if (!e.duplicate) {
            if (ctx.opticalDistance > 0 && group > 1) {
                const PairEnd* first = &pairEnds[i + 1 - group];
                int n = countOpticalDuplicates(first, group, range, ctx.opticalDistance);
                int lib = first->library;
                if (lib >= 0 && size_t(lib) < optical.size()) {
                    optical[lib] += n;
                    if (n > 0 && ctx.histograms && size_t(lib) < ctx.histograms->size()) {
                        Histogram& h = (*ctx.histograms)[lib];
                        h.maxSeen = std::max(h.maxSeen, double(n));
                        double v = std::min(double(n), h.max);
                        double bin = std::ceil((v - h.min) / h.binsize);
                        size_t b = bin < 0 ? 0 : size_t(bin);
                        if (h.counts.size() < b + 1) h.counts.resize(b + 1, 0);
                        ++h.counts[b];
                    }
                }
            }
            group = 0;
        }
        for (int j = 0; j < 2; ++j) {
            Read* r = j == 0 ? e.lowRead : e.highRead;
            if (!r) continue;
            if (e.duplicate) {
                duplicates.insert(r);
            } else if (e.library >= 0 && size_t(e.library) < keptEnds.size()) {
                keptEnds[e.library].emplace_back(j == 0 ? e.lowFivePrime : e.highFivePrime, (e.orientation >> j) & 1);
            }
        }
    }
    for (size_t lib = 0; lib < counters.size(); ++lib) counters[lib]["optical_dup"] += uint64_t(optical[lib]);

    // Lone reads.
    std::vector<FragmentEnd> fragments;
    bool keptSorted = false;
    auto kept = [&](int library, uint32_t fivePrime, int reverse) {
        if (library < 0 || size_t(library) >= keptEnds.size()) return false;
        if (!keptSorted) {
            for (auto& ends : keptEnds) std::sort(ends.begin(), ends.end());
            keptSorted = true;
        }
        const auto& ends = keptEnds[size_t(library)];
        return std::binary_search(ends.begin(), ends.end(), std::make_pair(fivePrime, reverse));
    };
    for (Read* r : lone) {
        FragmentEnd f;
        f.library = libraryOfRead(table, *r);
        f.fivePrime = markFivePrime(*r, clip);
        f.reverse = isReverse(*r);
        if ((!r->mateContigName() || (r->flag & BAM_FMUNMAP)) && kept(f.library, f.fivePrime, f.reverse)) {
            duplicates.insert(r);
            continue;
        }
        f.score = qualityScore(*r);
        f.order = order[r];
        f.mateMapped = r->mateContigName() && !(r->flag & BAM_FMUNMAP);
        f.read = r;
        fragments.push_back(f);
    }
    std::sort(fragments.begin(), fragments.end(), [&](const FragmentEnd& a, const FragmentEnd& b) {
        if (a.library != b.library) return a.library < b.library;
        if (a.fivePrime != b.fivePrime) return a.fivePrime < b.fivePrime;
        if (a.reverse != b.reverse) return a.reverse < b.reverse;
        if (a.mateMapped != b.mateMapped) return a.mateMapped < b.mateMapped;
        if (a.score != b.score) return a.score < b.score;
        if (byName) {
            int c = strcmp(a.read->name, b.read->name);
            if (c != 0) return c > 0;
        }
        return a.order > b.order;
    });
    for (size_t i = 0; i + 1 < fragments.size(); ++i) {
        const FragmentEnd &a = fragments[i], &b = fragments[i + 1];
        if (a.mateMapped || a.library != b.library || a.fivePrime != b.fivePrime || a.reverse != b.reverse) continue;
        fragments[i].duplicate = true;
        duplicates.insert(a.read);
    }
}

void repairPair(MateFixes& fixes, Read* a, Read* b, const WriteRange& range) {
    Read* x = (b->flag & BAM_FREAD1) ? b : a;
    Read* y = x == a ? b : a;
    uint16_t fx = x->flag, fy = y->flag;
    bam_sync_mate_flags(&fx, &fy);
    int isize = bam_template_length(contigIndex(*x), x->flag, x->pos, x->end, contigIndex(*y), y->flag, y->pos, y->end);
    if ((fx != x->flag || isize != x->isize) && range.contains(*x)) fixes[x] = {fx, isize};
    if (!(fy == y->flag && y->isize == -isize) && range.contains(*y)) fixes[y] = {fy, -isize};
}

void repairFromMateRecord(MateFixes& fixes, Read* read, const MateRecord& mate, const WriteRange& range) {
    if (!range.contains(*read)) return;
    uint16_t fr = read->flag, fm = uint16_t(mate.flags);
    bam_sync_mate_flags(&fr, &fm);
    int isize = bam_template_length(contigIndex(*read), read->flag, read->pos, read->end, mateContigIndex(*read),
                                    uint16_t(mate.flags), read->mpos, mate.end);
    if (fr != read->flag || isize != read->isize) fixes[read] = {fr, isize};
}

void fixMate(const Twinflag::Param& param, const MateInfoBase& mates, const WriteRange& range, const ReadList& reads,
             uint32_t skipMask, MateFixes& fixes) {
    if (reads.empty()) return;
    static ProfileCounters* const fixTimer = ProfileTimer::lookup("fixMate");
    static ProfileCounters* const pairTimer = ProfileTimer::lookup("find_pairEnds");
    ProfileTimer timer(fixTimer);
    ReadList candidates, paired;
    for (Read* r : reads)
        if (!(r->maskWord() & skipMask)) candidates.push_back(r);
    {
        ProfileTimer pairs(pairTimer);
        extractMatePairs(candidates, paired, 0);
    }
    for (auto it = paired.begin(); it != paired.end();) {
        Read* a = *it++;
        Read* b = *it++;
        repairPair(fixes, a, b, range);
    }
    for (Read* r : candidates) {
        if (!range.contains(*r) || mateNear(*r, param.pair_start_dist_thr)) continue;
        if (const MateRecord* m = mates.lookup(*r)) repairFromMateRecord(fixes, r, *m, range);
    }
}
