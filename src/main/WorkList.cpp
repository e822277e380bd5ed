/*
 * Turns the contig list, the optional intervals and the optional shard regions into the regions to
 * traverse. It first completes the entries, clamped to their contigs, and then cuts them down to
 * items. Items keep pointers into the entries vector, so no entry may be added once the first item
 * exists. The result tells the caller whether the run has anything to do.
 */
#include "main/WorkList.h"
#include "base/Printer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

const char* const kNoCoorContig = "NO_COOR";

bool buildWorkList(std::vector<Contig>& contigs, std::map<std::string, int>& contigIndex, bool skipNoCoor,
                   const IntervalMap* intervals, IntervalMap* shards, WorkList& out, std::ostream& report) {
    out = WorkList();
    if (!skipNoCoor && contigIndex.find(kNoCoorContig) == contigIndex.end()) {
        Contig noCoor;
        noCoor.name = kNoCoorContig;
        noCoor.start = 0;
        noCoor.length = 0;
        // The size before the push is the index the new contig will have.
        contigIndex[kNoCoorContig] = static_cast<int>(contigs.size());
        contigs.push_back(noCoor);
    }

    // Gives the contig's half-open range. A negative start or length counts as 0.
    auto span = [](const Contig& c) {
        uint32_t start = static_cast<uint32_t>(std::max(c.start, 0));
        uint32_t end = start + static_cast<uint32_t>(std::max(c.length, 0));
        return std::make_pair(start, end);
    };

    if (intervals) {
        // A working copy: contigs that are found are erased from it, so what remains at the end
        // are the names the contig list lacks.
        IntervalMap left = *intervals;
        for (const Contig& c : contigs) {
            auto it = left.find(c.name);
            if (it == left.end()) continue;
            auto [cStart, cEnd] = span(c);
            for (const Interval& iv : it->second) {
                // Nothing of it lies on the contig: said, as an unknown
                // contig is, rather than read as an empty stretch.
                if (iv.start >= cEnd && strcmp(c.name, kNoCoorContig) != 0) {
                    printMessage("Interval %s:%u-%u lies past the end of contig %s, ignored\n", c.name,
                                 unsigned(iv.start) + 1, unsigned(iv.end), c.name);
                    continue;
                }
                Interval e;
                e.contig = c.name;
                // An interval 900 to 1200 on a contig 0 to 1000 becomes 900 to 1000.
                e.start = std::max(iv.start, cStart);
                e.end = std::min(iv.end, cEnd);
                out.entries.push_back(e);
            }
            left.erase(it);
        }
        for (const auto& [name, list] : left) printMessage("Unknown contig %s, ignored\n", name.c_str());
    } else {
        for (const Contig& c : contigs) {
            auto [cStart, cEnd] = span(c);
            out.entries.push_back(Interval{c.name, cStart, cEnd});
        }
    }

    const bool sharded = shards && !shards->empty();
    // The overlap loop below stops at the first region past the entry, which is right only for
    // regions sorted by start.
    if (sharded) shards->normalize();
    for (size_t k = 0; k < out.entries.size(); ++k) {
        const Interval& e = out.entries[k];
        Shard item;
        item.contig = e.contig;
        item.interval = static_cast<int32_t>(k);
        item.item = &out.entries[k];
        if (!sharded) {
            item.start = e.start;
            item.end = e.end;
            out.items.push_back(item);
            continue;
        }
        auto it = shards->find(e.contig);
        // The entry gets no item but stays in the list, so the interval numbers of the others do
        // not shift.
        if (it == shards->end()) continue;
        // With its span of 0 to 0 this entry overlaps no region, and the loop below would drop it;
        // having a region for the contig is enough.
        if (strcmp(e.contig, kNoCoorContig) == 0) {
            item.start = e.start;
            item.end = e.end;
            out.items.push_back(item);
            continue;
        }
        for (const Interval& r : it->second) {
            // An entry 100 to 500 with regions 0-200, 400-900 and 950-990 yields the items 100-200
            // and 400-500, and the third region ends the loop.
            if (r.end <= e.start) continue;
            if (r.start >= e.end) break;
            item.start = std::max(r.start, e.start);
            item.end = std::min(r.end, e.end);
            out.items.push_back(item);
        }
    }
    // The test keeps the unsigned difference from wrapping when an item's start lies past its end.
    for (const Shard& item : out.items)
        if (item.start < item.end) out.totalBases += item.end - item.start;

    if (out.totalBases > 0) {
        report << "contig: " << out.entries.size() << " intervals " << out.totalBases << " bases\n";
        return true;
    }
    // A run whose shard meets none of its entries writes an empty part of
    // its run; a whole run needs a base to read, or the unplaced reads.
    if (sharded) return !out.entries.empty();
    return std::any_of(out.entries.begin(), out.entries.end(),
                       [](const Interval& e) { return strcmp(e.contig, kNoCoorContig) == 0; });
}
