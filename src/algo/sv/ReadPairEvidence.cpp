/*
 * Decides which reads count as pair evidence, adds them to the counters of ranges, and pairs
 * anchored points into insertion candidates. classifyPairRead fills a PairEvidence from the read
 * and, when its mate is mapped, from the one mate line that agrees with it. countPairRanges uses
 * those values to raise counters shared between threads. pairAnchoredInsertions works later, on
 * finished counts, calling pairInsertion for each candidate couple until it reports that a record
 * is done.
 */
#include "algo/sv/ReadPairEvidence.h"

#include <atomic>
#include <cstring>

#include "base/StringUtils.h"
#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"

namespace {

// A decimal integer that fills the whole value; false for anything else.
bool readMateNumber(const char* value, int32_t length, int64_t& out) {
    long long v = 0;
    if (!value || length <= 0 || !readWholeNumber(value, size_t(length), v)) return false;
    out = v;
    return true;
}

// The text ends at the next tab or at the end of the string, whichever comes first.
std::string_view columnText(const VCFCache::Event& ev, VCFCache::Event::Column c) {
    const char* p = ev.column(c);
    return {p, std::strcspn(p, "\t")};
}

// The INFO keys of a first-stage mate line.
struct MateInfo {
    // The -1 defaults match no row and no marked value, so a line lacking AR or TN is rejected by
    // the comparison alone. The flags cover keys whose absence a number can't show.
    int64_t kind = -1, marked = -1, mapq = -1, pos = -1, end = 0;
    bool hasPos = false, hasEnd = false, hasMapq = false;
    std::string_view contig;
    bool hasContig = false;
};

// Keys may come in any order, and a repeated key keeps its last valid value. A value that isn't a
// whole number is skipped, leaving the field as if the key were missing.
void readMateInfo(const VCFCache::Event& ev, MateInfo& info) {
    for (VCFCache::FieldIterator it(&ev, -1); it.index >= 0; it.next()) {
        const std::string_view key(it.key, size_t(it.keyLength));
        int64_t v = 0;
        if (key == "aprrname") {
            if (it.value) {
                info.contig = std::string_view(it.value, size_t(it.valueLength));
                info.hasContig = true;
            }
        } else if (!readMateNumber(it.value, it.valueLength, v)) {
            continue;
        } else if (key == "AR") {
            info.kind = v;
        } else if (key == "TN") {
            info.marked = v;
        } else if (key == "aprmapq") {
            info.mapq = v;
            info.hasMapq = true;
        } else if (key == "aprpos") {
            info.pos = v;
            info.hasPos = true;
        } else if (key == "aprend") {
            info.end = v;
            info.hasEnd = true;
        }
    }
}

// Relaxed order is enough: only the total matters, and no other data is published through the
// counter.
void bump(uint32_t& counter) { std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// Cheap tests on the read come first and the mate line is parsed last. Contigs are ordered as
// text, so "chr10" comes before "chr2" and a pair across them is counted from its chr10 end.
const char* classifyPairRead(const Read& read, uint32_t windowStart, uint32_t bound, std::string_view contigName,
                             const FilteredReads& filteredReads, const GroupedMates& groupedMates, int markedSample,
                             int minMapq, PairEvidence& out) {
    if (read.mapq == 255 || int(read.mapq) < minMapq) return nullptr;
    // One comparison checks both bits: the read must be paired and must itself be mapped.
    if ((read.flag & (BAM_FPAIRED | BAM_FUNMAP)) != BAM_FPAIRED) return nullptr;
    if (read.pos < 0 || uint32_t(read.pos) < windowStart || uint32_t(read.pos) >= bound) return nullptr;
    if (read.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return nullptr;
    const std::string_view name(read.name);
    if (!filteredReads.empty() && filteredReads.count(name)) return nullptr;

    // The output is written before the later checks, so after a nullptr return its contents mean
    // nothing.
    out.pos = uint32_t(read.pos);
    out.column = read.flag & BAM_FREVERSE ? 0 : 1;
    out.marked = read.readGroup && read.readGroup->sampleIndex == markedSample;
    // With no mapped mate there is no mate line to compare, so the read is accepted on its own
    // fields.
    if (read.flag & BAM_FMUNMAP) {
        out.row = kPairMateUnmapped;
        out.end = uint32_t(read.end);
        out.matePos = uint32_t(read.mpos);
        out.mateContig = {};
        out.mateEnd = 0;
        return read.name;
    }

    const auto group = groupedMates.find(name);
    if (group == groupedMates.end()) return nullptr;
    const VCFCache::Event* match = nullptr;
    for (const VCFCache::Event* ev : group->second) {
        if (ev->start != read.pos || std::string_view(ev->chrom()) != contigName) continue;
        if (match) return nullptr;  // two lines claim this read: neither can be trusted
        match = ev;
    }
    if (!match) return nullptr;

    // The QUAL column carries the writer's flag bits as a number. Equal reverse bits, both set or
    // both clear, make the same-strand row.
    int64_t writerFlag = 0;
    if (!readMateNumber(match->column(VCFCache::Event::QUAL), int32_t(columnText(*match, VCFCache::Event::QUAL).size()),
                        writerFlag))
        return nullptr;
    const unsigned row = ((writerFlag & BAM_FREVERSE) != 0) == ((read.flag & BAM_FREVERSE) != 0) ? kPairSameStrand
                                                                                                 : kPairOppositeStrands;
    MateInfo info;
    readMateInfo(*match, info);
    // The line's own kind and sample mark must repeat what was worked out from the two reads here.
    if (info.kind != int64_t(row) || info.marked != (out.marked ? 1 : 0)) return nullptr;
    if (!info.hasMapq || info.mapq < 0 || !info.hasPos || !info.hasEnd || !info.hasContig) return nullptr;
    if (info.pos != int64_t(read.mpos)) return nullptr;
    // Seen from its first end only: the mate lies on a later contig, or
    // further along this one.
    if (!(info.contig > contigName || (info.contig == contigName && read.pos < read.mpos))) return nullptr;

    out.row = row;
    out.matePos = uint32_t(read.mpos);
    out.mateContig = info.contig;
    out.mateEnd = int32_t(info.end);
    out.end = uint32_t(read.end);
    return read.name;
}

void countPairRanges(RangeStarts::const_iterator first, RangeStarts::const_iterator last, uint32_t mateContigId,
                     uint32_t readPos, unsigned row, bool marked, unsigned column, uint32_t matePos) {
    // Starts ascend, so the first one past the read ends the search.
    for (auto it = first; it != last && it->first <= readPos; ++it) {
        for (const RPRangeStruct& e : it->second) {
            // Upper bounds are exclusive: a range from 1000 to 1500 holds a read at 1499 but not
            // one at 1500.
            if (readPos >= e.UpBound1) continue;
            BNDIndex& b = *e.bnd;
            if (row != kPairMateUnmapped) {
                if (b.contigB != mateContigId || matePos < e.LoBound2 || matePos >= e.UpBound2) continue;
                bump(marked ? b.markedPairs : b.otherPairs);
            } else if (marked) {
                // Row 2 has no mate position, so all four counters are reused, split by sample and
                // strand: run1 and run2 for the marked sample, the other two for the rest.
                bump(column ? b.run1 : b.run2);
            } else {
                bump(column ? b.markedPairs : b.otherPairs);
            }
        }
    }
}

// A false result lets the caller try the next y; true ends the search for this x.
bool pairInsertion(const BNDIndex& x, const BNDIndex& y, uint32_t contigId, uint32_t pairingDistance,
                   uint32_t pairingSupport, std::map<uint32_t, std::vector<BNDIndex>>& out, bool noEqual) {
    const PointMtStruct& X = *x.pointA;
    const PointMtStruct& Y = *y.pointA;
    if (Y.pos < X.pos || (Y.pos == X.pos && noEqual)) return false;
    // The test above ensures Y isn't before X, so the difference can't wrap. Stopping here relies
    // on the caller visiting records by ascending position.
    if (Y.pos - X.pos > pairingDistance) return true;
    if (X.clipLen < 20 || Y.clipLen < 20) return false;
    // Other-sample reads at both points together may number at most one: 1 + 0 passes, 1 + 1
    // fails. The marked sample must reach the required support at each point separately.
    if (uint64_t(x.markedPairs) + y.markedPairs >= 2 || x.run1 < pairingSupport || y.run1 < pairingSupport)
        return false;
    // Without noEqual the candidate runs from x to y; with it, from y to x.
    const BNDIndex& first = noEqual ? y : x;
    const BNDIndex& second = noEqual ? x : y;
    BNDIndex c;
    c.contigA = contigId;
    c.pointA = first.pointA;
    c.pointB = second.pointA;
    c.markedPairs = first.markedPairs;
    c.otherPairs = second.markedPairs;
    c.run1 = first.run1;
    c.run2 = second.run1;
    // A right-side point at 1000 with a left-side one at 1010 gives 999; with the two positions
    // exchanged it gives 1000.
    c.posA = std::min(second.pointA->pos, first.pointA->pos - 1);
    out[c.posA].push_back(std::move(c));
    return true;
}

void pairAnchoredInsertions(const AnchoredTable& rightSide, const AnchoredTable& leftSide, uint32_t contigId,
                            uint32_t pairingDistance, uint32_t pairingSupport,
                            std::map<uint32_t, std::vector<BNDIndex>>& out) {
    if (rightSide.empty() || leftSide.empty()) return;
    // The break limits each record to one partner per pass, the first that qualifies.
    for (const auto& [ix, x] : rightSide)
        for (const auto& [iy, y] : leftSide)
            if (pairInsertion(x, y, contigId, pairingDistance, pairingSupport, out, false)) break;
    // Points at one position were already offered to the first pass, so leaving them out here
    // avoids a duplicate candidate.
    for (const auto& [iy, y] : leftSide)
        for (const auto& [ix, x] : rightSide)
            if (pairInsertion(y, x, contigId, pairingDistance, pairingSupport, out, true)) break;
}
