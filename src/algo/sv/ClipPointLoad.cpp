/*
 * Turns clip records into the table of seeded points that the matching tasks scan. loadClipPoints
 * fills the point table, chooseSupportLevel derives a support cut-off from it,
 * groupDuplicatePoints merges alike points in place, and seedClipPoints picks the points to match.
 * The order matters: merging can re-pack a point, so its seed has to be cut afterwards. The
 * resulting table holds raw pointers into the point lists, so nothing may be added to or removed
 * from those lists while it is in use.
 */
#include "algo/sv/ClipPointLoad.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "algo/DataReader.h"
#include "base/MessageStream.h"
#include "base/ProfileTimer.h"
#include "readdata/vcf/VCFCache.h"

namespace {

constexpr Locus kLoadWindow = 1000;

bool keyIs(const VCFCache::FieldIterator& it, const char* key) {
    // The key is compared by its stated length, not as a terminated string; testing the lengths
    // first also keeps memcmp inside both buffers.
    return size_t(it.keyLength) == strlen(key) && memcmp(it.key, key, size_t(it.keyLength)) == 0;
}

// A count of the evidence (reads, their mapping qualities' sum, the depth),
// 0 when the key has no value.
uint32_t clipPointCount(const DataPlace& at, const char* key, const VCFCache::FieldIterator& it) {
    if (!it.value) return 0;
    return static_cast<uint32_t>(at.count(key, std::string_view(it.value, size_t(it.valueLength)), UINT32_MAX));
}

void printMemory() {
    MessageStream() << "Current mem: " << (residentMemoryBytes() >> 20) << "; peak mem: " << (peakMemoryBytes() >> 20)
                    << '\n';
}

}  // namespace

LoadCounts loadClipPoints(VCFCache& data, const std::vector<LoadRegion>& regions, float mapqThreshold, bool synMode,
                          PointTable& points, SeqPool& pool) {
    LoadCounts counts;
    std::vector<const VCFCache::Event*> events;
    for (const LoadRegion& region : regions) {
        data.setContig(region.contig.c_str());
        // Looked up only when a point passes, so a contig whose records are all dropped gets no
        // empty entry.
        std::vector<PointMtStruct>* list = nullptr;
        // The counter is 64 bits wide, so a step past the top of the 32-bit range ends the loop
        // instead of wrapping to 0.
        for (uint64_t s = region.begin; s < region.end; s += kLoadWindow) {
            const Locus from = static_cast<Locus>(s);
            const Locus to = static_cast<Locus>(std::min<uint64_t>(s + kLoadWindow, 0xffffffffu));
            data.advance(from, to);
            events.clear();
            data.query(from, to, events);
            for (const VCFCache::Event* ev : events) {
                // A record that reaches in from an earlier window was handled there: one starting
                // at 990 and ending at 1010 belongs to window 0, not to window 1000. Negative
                // starts are tested before the cast, which may lose the sign.
                if (ev->start < 0 || Locus(ev->start) < from) continue;
                ++counts.taken;
                const DataPlace at(data, *ev);
                uint32_t support = 0, mapqSum = 0, depth = 0;
                std::string_view type, ref, alt;
                bool hasRef = false, hasAlt = false;
                // Fields may come in any order, and if a key is repeated the later value wins.
                for (VCFCache::FieldIterator it(ev, -1); it.index >= 0; it.next()) {
                    const std::string_view value(it.value ? it.value : "", it.value ? size_t(it.valueLength) : 0);
                    if (keyIs(it, "rct")) {
                        support = clipPointCount(at, "INFO rct", it);
                    } else if (keyIs(it, "tmapq")) {
                        mapqSum = clipPointCount(at, "INFO tmapq", it);
                    } else if (keyIs(it, "rd")) {
                        depth = clipPointCount(at, "INFO rd", it);
                    } else if (keyIs(it, "type")) {
                        type = value;
                    } else if (keyIs(it, "ref")) {
                        ref = value;
                        // Presence is kept apart from the text because a null value also becomes
                        // an empty view; an empty but present text is accepted.
                        hasRef = it.value != nullptr;
                    } else if (keyIs(it, "alt")) {
                        alt = value;
                        hasAlt = it.value != nullptr;
                    }
                }
                // A point without its side or its texts would be matched in
                // the wrong orientation or against nothing.
                if (type.empty() || (type[0] != 'L' && type[0] != 'R')) data.failRecord(*ev, "has no clip type L or R");
                if (!hasRef || !hasAlt) data.failRecord(*ev, "lacks its ref or alt text");
                // Written as a negated "above" so that 0 / 0, which is NaN, is dropped too. A sum
                // of 90 over 3 reads gives 30 and fails a threshold of 30.
                if (!synMode && !(float(mapqSum) / float(support) > mapqThreshold)) continue;
                if (!list) list = &points[region.contig];
                PointMtStruct& p = list->emplace_back();
                p.side = type[0];
                // Positions are stored one higher than the event's: a start of 99 becomes 100.
                p.pos = static_cast<uint32_t>(ev->start) + 1;
                p.end = ev->end + 1;
                p.support = support;
                p.mapqSum = mapqSum;
                p.depth = depth;
                packPoint(p, alt, ref, pool);
                ++counts.loaded;
            }
        }
    }
    return counts;
}

SupportLevel supportLevelFor(uint64_t wellSupported) {
    SupportLevel s;
    s.wellSupported = wellSupported;
    // The first true test wins, so the limits must run from high to low. They are strict: 1000000
    // points give level 5 without heavy load, 1000001 give level 7 with it.
    s.level = wellSupported > 1800000   ? 12
              : wellSupported > 1500000 ? 10
              : wellSupported > 1000000 ? 7
              : wellSupported > 100000  ? 5
                                        : 3;
    s.heavyLoad = wellSupported > 1000000;
    return s;
}

SupportLevel chooseSupportLevel(const PointTable& points, float mapqThreshold, bool debug) {
    uint64_t well = 0;
    for (const auto& [contig, list] : points)
        for (const PointMtStruct& p : list) well += p.support >= 4;
    const SupportLevel s = supportLevelFor(well);
    if (debug) {
        uint64_t above = 0, loaded = 0;
        for (const auto& [contig, list] : points) {
            loaded += list.size();
            // Strictly above, the same test seedClipPoints applies to its minimum; at level 3 this
            // count therefore equals `well`.
            for (const PointMtStruct& p : list) above += p.support > uint32_t(s.level);
        }
        MessageStream() << "With default min_read_support (3), there are " << well << " breaking points\n";
        MessageStream() << "With min_read_support " << s.level << ", there are " << above << " breaking points\n";
        MessageStream() << "With MapQ threshold " << double(mapqThreshold) << ", there are " << loaded
                        << " breaking points\n";
        printMemory();
        MessageStream() << "\rLoad " << loaded << "." << std::string(21, ' ') << '\n';
    }
    return s;
}

void groupDuplicatePoints(PointTable& points, std::vector<PMUGroup>& groups, SeqPool& pool, bool debug) {
    // Each point is offered against every other: its texts are decoded once
    // and again only when a merge re-packs it.
    std::unordered_map<const PointMtStruct*, SplitTexts> texts;
    // The keys are the points' addresses, so the lists must not grow or be reordered during the
    // pass.
    for (const auto& [contig, list] : points)
        for (const PointMtStruct& p : list) texts.emplace(&p, readTextsWithSplits(p));
    forEachPointPair(
        points,
        [debug](const std::string& contig) {
            if (debug) MessageStream() << "\rTwinflag " << contig << "........" << std::string(14, ' ') << std::flush;
        },
        [&](PointMtStruct& a, const PointId& idA, PointMtStruct& b, const PointId& idB) {
            // Two points that both have a group are left alone, even when the groups differ; an
            // ungrouped point can still be offered to a grouped one.
            if (a.group >= 0 && b.group >= 0) return;
            if (!mergePoints(a, b, groups, idA, idB, pool, texts.at(&a), texts.at(&b))) return;
            texts[&a] = readTextsWithSplits(a);
            texts[&b] = readTextsWithSplits(b);
        });
}

// For example 13 gives 16, 18 gives 20 and 40 gives 20. Capping before the addition keeps a huge
// minimum from overflowing.
unsigned seedLength(unsigned minMatchLen) { return (std::min(minMatchLen, 20u) + 3) / 4 * 4; }

ClipPointTable seedClipPoints(PointTable& points, unsigned minMatchLen, int32_t minReadSupport) {
    ClipPointTable table;
    const unsigned k = seedLength(minMatchLen);
    table.k = k;
    uint64_t n = 0;
    for (auto& [contig, list] : points) {
        for (PointMtStruct& p : list) {
            const unsigned L = p.length();
            // The seed takes k / 2 bases on each side of the junction, at most 10 as k never
            // exceeds 20.
            if (minMatchLen > L || p.clipLen < 10 || p.anchorLen < 10 || p.clipLen < k / 2) {
                p.seedOffset = -1;
                continue;
            }
            // With clipLen 35 and k 20 the seed starts at 25 and covers bases 25 to 44. The offset
            // is set before the support test, so a valid offset does not mean that the point is in
            // the table.
            p.seedOffset = static_cast<int32_t>(p.clipLen - k / 2);
            // Widened to 64 bits so that a negative minimum stays negative in the comparison.
            // Support equal to the minimum is not enough.
            if (int64_t(p.support) <= int64_t(minReadSupport)) continue;
            // Must come before push_back, which computes the filter bit from this k-mer.
            p.kmers[0] = packedKmer(p.bases, size_t(p.seedOffset), k);
            // Four bases go into a byte and eight bytes into a word, both rounded up: 129 bases
            // take 33 bytes, hence 5 words.
            table.maxWords = std::max<uint64_t>(table.maxWords, ((L + 3) / 4 + 7) / 8);
            table.entries[contig].push_back(&p);
            ++n;
        }
    }
    // Pairs among the n points in the table only: 4 points give 4 * 3 / 2 = 6. The (n > 0) term
    // keeps n - 1 from wrapping when the table is empty.
    table.totalPairs = n * (n - (n > 0)) / 2;
    return table;
}

void printPreparationLine(double seconds, unsigned k) {
    MessageStream() << "Elapsed time in preparation " << seconds << " seconds; "
                    << "KmerSize = " << k << "; After setassem: Current mem: " << (residentMemoryBytes() >> 20)
                    << "; peak mem: " << (peakMemoryBytes() >> 20) << '\n';
}
