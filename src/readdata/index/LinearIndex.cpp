/*
 * Builds, saves, loads and queries the .idx index of a coordinate-sorted text file. Each contig
 * has its own index, either fixed-width position bins or intervals of consecutive records, and
 * header.type picks the kind for the whole file. Records stream through init, add and finish; save
 * then compacts the bins and writes header, contig dictionary and contig indexes in the order in
 * which load reads them. Both kinds answer a query with chunks that may also hold records outside
 * the range, so a caller still has to filter what it reads.
 */
#include "readdata/index/LinearIndex.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/index/IndexBytes.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"

using genome_index_bytes::ByteWriter;
using genome_index_bytes::FieldReader;

namespace {

constexpr int32_t kWideBinWidth = 128000;
constexpr int32_t kBinWidth = 8000;
// Records per interval-tree node.
constexpr int32_t kIntervalRecords = 600;
constexpr const char kDictPrefix[] = "DICT:";
constexpr size_t kDictPrefixLen = sizeof(kDictPrefix) - 1;
// Flag of version 1 and 2 files that carry a sequence dictionary.
constexpr int32_t kSequenceDictionaryFlag = 0x8000;

// The part of the format that differs between the two kinds. write() puts out the contig's name
// first, but read() starts after it, because load() needs the name to construct the object. save()
// casts each entry of `indices` to this class without a check, so a contig index of another class
// must not be added to a LinearIndex.
class ChrIndex : public GenomeIndex::ContigIndex {
public:
    using ContigIndex::ContigIndex;
    virtual void optimize(double threshold) = 0;
    virtual bool read(FieldReader& in) = 0;
    virtual void write(ByteWriter& out) const = 0;
};

// Entry i of `positions` is the data offset from which records starting in bin firstBin + i can
// begin; a bin without records repeats the offset of the next record. finish() appends the
// contig's end, so a finished index has one entry more than it has bins. The entries must not
// decrease.
class LinearChrIndex : public ChrIndex {
public:
    LinearChrIndex(const char* name, int32_t width) : ChrIndex(name), binWidth(width) {}

    // A record is filed under the bin of its start alone. With 8000-base bins, records at 100
    // (offsets 10 to 50) and 20000 (50 to 90) fall into bins 0 and 2: the first makes positions
    // {10}, the second extends it to {10, 50, 50}, and finish() adds 90.
    void add(uint32_t beg, uint32_t end, int64_t offset) override {
        uint32_t s = beg, pos = lastPos;
        // Equal starts are allowed; a start that goes back aborts the program, since its bin could
        // lie before entries already filled.
        GENOME_INDEX_ASSERT(s >= pos);
        longest = std::max<int64_t>(longest, (int64_t)end - (int64_t)beg);
        int32_t bin = (int32_t)(beg / (uint32_t)binWidth);
        size_t needed = 1;
        if (positions.empty())
            firstBin = bin;
        else
            needed = (size_t)(bin - firstBin + 1);
        // endOffset still holds the end of the previous record, which is where this one begins, so
        // it may be updated only after the new bins are filled.
        if (needed > positions.size()) positions.resize(needed, endOffset);
        endOffset = offset;
        lastPos = beg;
        ++count;
    }

    void finish() override { positions.push_back(endOffset); }

    // A record reaching into the range may start up to `longest` bases before it: with longest 300
    // and 8000-base bins, a query from 8100 looks from 7800 and so begins at bin 0. The range's
    // end is not used; the chunk runs to the last entry, which is the contig's end once finish()
    // has run.
    bool query(uint32_t beg, uint32_t, std::vector<Chunk>* chunks) const override {
        uint32_t from = beg > (uint32_t)longest ? beg - (uint32_t)longest : 0;
        int32_t k = (int32_t)(from / (uint32_t)binWidth) - firstBin;
        if (positions.empty() || k >= (int32_t)positions.size()) return false;
        // A range before the first bin begins at the contig's first entry.
        if (k < 0) k = 0;
        chunks->emplace_back(positions[k], positions.back());
        return true;
    }

    // Extends this unfinished index with a finished one. The other's last entry is its end offset,
    // not a bin, so it is left out, and finish() still has to add the joined end here. Bins that
    // both sides cover keep this side's offsets, as the other part's data follows this one's. An
    // index of the other kind makes the cast throw std::bad_cast.
    void add(const ContigIndex& otherBase, const BlockMap& map) override {
        const auto& given = dynamic_cast<const LinearChrIndex&>(otherBase);
        if (count == 0) binWidth = given.binWidth;
        // Partial files indexed apart may have been optimised to different
        // widths: both sides go to the wider bins, which still lead every
        // query to an offset at or before its first record.
        std::unique_ptr<LinearChrIndex> widened;
        if (binWidth != given.binWidth) {
            const int32_t width = std::max(binWidth, given.binWidth);
            if (binWidth != width) {
                rebin(positions, firstBin, binWidth, width, false);
                binWidth = width;
            }
            if (given.binWidth != width) {
                widened = std::make_unique<LinearChrIndex>(given.name.c_str(), width);
                widened->count = given.count;
                widened->longest = given.longest;
                widened->startOffset = given.startOffset;
                widened->endOffset = given.endOffset;
                widened->firstBin = given.firstBin;
                widened->positions = given.positions;
                rebin(widened->positions, widened->firstBin, given.binWidth, width, true);
            }
        }
        const LinearChrIndex& other = widened ? *widened : given;
        GENOME_INDEX_ASSERT(binWidth == other.binWidth);
        // The shift is taken before endOffset changes. With an empty map, an end of 500 here and a
        // start of 20 there, it is 480, so the other's offset 70 moves to 550.
        BlockRelocator relocate(map, endOffset - other.startOffset, other.endOffset);
        count += other.count;
        longest = std::max(longest, other.longest);
        int64_t next = firstBin + (int64_t)positions.size();
        int64_t last = other.firstBin + (int64_t)other.positions.size() - 1;
        // `next` is the first bin not covered here, `last` the bin number of the other's end
        // entry. With three entries from bin 0 here and four from bin 2 there, next is 3 and last
        // is 5, so bins 3 and 4 take the other's entries 1 and 2. Bins in a gap before the other's
        // first bin take its first entry.
        if (next < last) {
            positions.resize(last - firstBin);
            for (int64_t j = next; j < last; ++j)
                positions[j - firstBin] = relocate(other.positions[std::max<int64_t>(0, j - other.firstBin)]);
        }
        endOffset = relocate(other.endOffset);
    }

    // Offsets into the consumed part move up to the new start, and the loop can stop at the first
    // entry not below it because entries do not decrease: {10, 50, 50, 90} with offset 50 becomes
    // {50, 50, 50, 90}.
    void skipRecords(int n, int64_t offset) override {
        count = countAfterSkip(n, offset);
        for (int64_t& p : positions) {
            if (p >= offset) break;
            p = offset;
        }
        startOffset = offset;
    }

    // Merges neighbouring bins until the one with the most bytes would hold about `threshold`
    // records of mean size. With threshold 100, a span of 1000000 bytes, 1000 records and a
    // largest bin of 20000 bytes, the factor is 100 * 1000000 / (20000 * 1000) = 5, so 8000-base
    // bins become 40000 wide. The last entry is taken as the contig's end, so finish() must have
    // run. Bins of the wide width stay as they are.
    void optimize(double threshold) override {
        if (positions.size() < 2 || binWidth == kWideBinWidth) return;
        int64_t span = positions.back() - positions.front();
        uint64_t maxBlock = 0;
        for (size_t i = 1; i < positions.size(); ++i)
            maxBlock = std::max(maxBlock, (uint64_t)(positions[i] - positions[i - 1]));
        double denominator = (double)maxBlock * count;
        // Without records or without bytes there is no density to work with, and the division
        // below would be by zero.
        if (denominator == 0) return;
        double scaled = std::floor(threshold * (double)span / denominator);
        // A factor of 1 changes nothing. A threshold of 0 gives 0 and so leaves the bins alone.
        if (!(scaled > 1)) return;
        int32_t factor = scaled >= 2147483647.0 ? 2147483647 : (int32_t)scaled;
        // Rounds the number of merged bins up, counting from bin 0 and leaving out the end entry:
        // firstBin 3 with 5 entries covers bins 3 to 6, and a factor of 5 gives (5 + 3 + 5 - 2) /
        // 5 = 2. Merged bin 0 then takes entry 0, and merged bin 1, which begins at old bin 5,
        // takes entry 2.
        uint32_t m = (uint32_t)((positions.size() + firstBin + factor - 2) / (uint32_t)factor);
        std::vector<int64_t> merged;
        merged.reserve(m + 1);
        for (uint32_t i = 0; i < m; ++i) {
            int64_t j = (int64_t)i * factor - firstBin;
            merged.push_back(positions[std::max<int64_t>(0, j)]);
        }
        merged.push_back(positions.back());
        positions.swap(merged);
        firstBin = 0;
        binWidth *= factor;
    }

    // The width in the file replaces the one given to the constructor. nBins bins come with nBins
    // + 1 offsets, so even a contig without bins has one, and front() and back() below have an
    // element to return.
    bool read(FieldReader& in) override {
        int32_t nBins = 0, reserved = 0, features = 0;
        if (!in.get(binWidth) || !in.get(nBins) || !in.get(longest) || !in.get(reserved) || !in.get(features))
            return false;
        if (nBins < 0 || binWidth <= 0 || longest < 0 || features < 0) return false;
        count = features;
        firstBin = 0;
        positions.clear();
        // A 64-bit counter lets `j <= nBins` end even for the largest int32_t.
        for (int64_t j = 0; j <= nBins; ++j) {
            int64_t p;
            if (!in.get(p)) return false;
            // Each bin starts at or after the one before it.
            if (p < 0 || (!positions.empty() && p < positions.back())) return false;
            positions.push_back(p);
        }
        startOffset = positions.front();
        endOffset = positions.back();
        return true;
    }

    void write(ByteWriter& out) const override {
        out.putString(name);
        out.put<int32_t>(binWidth);
        if (positions.empty()) {
            // Never finished: one empty bin at the contig's end.
            out.put<int32_t>(0);
            out.put<int32_t>(longest);
            out.put<int32_t>(0);
            out.put<int32_t>(count);
            out.put<int64_t>(endOffset);
            out.put<int64_t>(endOffset);
            return;
        }
        int32_t nBins = firstBin + (int32_t)positions.size() - 1;
        out.put<int32_t>(nBins);
        out.put<int32_t>(longest);
        out.put<int32_t>(0);
        out.put<int32_t>(count);
        // The format has no field for the first bin, so the bins below it are written out with the
        // first entry: firstBin 2 with 4 entries makes nBins 5 and writes entries 0, 0, 0, 1, 2,
        // 3.
        for (int32_t j = 0; j <= nBins; ++j) out.put<int64_t>(positions[std::max(0, j - firstBin)]);
    }

    int32_t firstBin = 0;
    int32_t binWidth;
    int32_t longest = 0;
    std::vector<int64_t> positions;

private:
    // Regroups the bins of width `from` (absolute bins from `first` on) into
    // bins of the wider width `to`, from bin 0: wide bin i takes the entry of
    // the narrow bin that holds its start (the first entry below `first`).
    // A finished index keeps its last entry, the end offset, last.
    static void rebin(std::vector<int64_t>& bins, int32_t& first, int32_t from, int32_t to, bool finished) {
        const size_t n = bins.size() - (finished && !bins.empty() ? 1 : 0);
        if (n == 0) {
            first = 0;
            return;
        }
        const int64_t lastNarrow = (int64_t)first + (int64_t)n - 1;
        const int64_t wide = lastNarrow * from / to + 1;
        std::vector<int64_t> out;
        out.reserve(wide + 1);
        for (int64_t i = 0; i < wide; ++i) out.push_back(bins[std::max<int64_t>(0, i * to / from - first)]);
        if (finished) out.push_back(bins.back());
        bins.swap(out);
        first = 0;
    }
};

// The interval tree is kept as a vector sorted by (start, end, block begin,
// block end) with an implicit balanced tree over it: the node of [lo, hi) is
// its middle element, and maxEnd holds each node's subtree maximum end.
class IntervalTreeChrIndex : public ChrIndex {
public:
    // One run of consecutive records: `end` is the largest end among them, not the last one's, and
    // the block offsets enclose their lines. `count` serves the interval while it is open and is
    // neither written nor read back.
    struct Interval {
        uint32_t start = 0;  // 0-based
        uint32_t end = 0;    // exclusive
        int32_t count = 0;
        int64_t blockBegin = 0;
        int64_t blockEnd = 0;

        bool operator<(const Interval& o) const {
            if (start != o.start) return start < o.start;
            if (end != o.end) return end < o.end;
            if (blockBegin != o.blockBegin) return blockBegin < o.blockBegin;
            return blockEnd < o.blockEnd;
        }
    };

    using ChrIndex::ChrIndex;

    // The first interval must begin at the contig's own data; later ones get their begin from
    // closeOpenInterval().
    void init(int64_t offset) override {
        ChrIndex::init(offset);
        open = Interval();
        open.blockBegin = open.blockEnd = offset;
    }

    // Records gather in `open` until it is full. Its start stays that of its first record, the
    // smallest because records come sorted, while its end is a running maximum because an early
    // long record can reach past later ones.
    void add(uint32_t beg, uint32_t end, int64_t offset) override {
        uint32_t s = beg, pos = lastPos;
        GENOME_INDEX_ASSERT(s >= pos);
        if (open.count == 0) {
            open.start = beg;
            open.end = end;
        } else {
            open.end = std::max(open.end, end);
        }
        open.blockEnd = offset;
        endOffset = offset;
        lastPos = beg;
        ++open.count;
        ++count;
        if (open.count == kIntervalRecords) closeOpenInterval();
    }

    // Records still in `open` are seen by neither query() nor write(), so the last, partly filled
    // interval has to be closed here.
    void finish() override {
        if (open.count >= 1) closeOpenInterval();
    }

    bool query(uint32_t beg, uint32_t end, std::vector<Chunk>* chunks) const override {
        std::vector<Chunk> found;
        walk(0, intervals.size(), beg, end, found);
        if (found.empty()) return false;
        // Consecutive intervals share a block boundary, so shift 0 joins neighbouring hits: [0,
        // 40) and [40, 90) become [0, 90).
        normalizeChunks(found, 0);
        chunks->insert(chunks->end(), found.begin(), found.end());
        return true;
    }

    // Takes over the other's closed intervals only, so finish() must have run there. insert()
    // leaves maxEnd out of date, and one rebuild after the loop serves all the insertions.
    void add(const ContigIndex& otherBase, const BlockMap& map) override {
        const auto& other = dynamic_cast<const IntervalTreeChrIndex&>(otherBase);
        if (other.count == 0) return;
        BlockRelocator relocate(map, endOffset - other.startOffset, other.endOffset);
        count += other.count;
        for (Interval copy : other.intervals) {
            copy.blockBegin = relocate(copy.blockBegin);
            copy.blockEnd = relocate(copy.blockEnd);
            insert(copy);
        }
        endOffset = relocate(other.endOffset);
        rebuildMaxEnd();
    }

    // Intervals wholly before `offset` are dropped and one that spans it is cut to begin there: of
    // blocks [0, 100), [100, 200) and [200, 300), offset 150 leaves [150, 200) and [200, 300).
    // Stopping at the first block that begins at or after the offset relies on block order
    // following start order.
    void skipRecords(int n, int64_t offset) override {
        count = countAfterSkip(n, offset);
        std::vector<Interval> kept;
        size_t i = 0;
        for (; i < intervals.size(); ++i) {
            Interval& iv = intervals[i];
            if (iv.blockBegin >= offset) break;
            if (iv.blockEnd <= offset) continue;
            iv.blockBegin = offset;
            kept.push_back(iv);
        }
        kept.insert(kept.end(), intervals.begin() + i, intervals.end());
        intervals.swap(kept);
        rebuildMaxEnd();
        startOffset = offset;
    }

    // Intervals are sized by record count rather than by bases, so there are no sparse bins to
    // merge.
    void optimize(double) override {}

    bool read(FieldReader& in) override {
        int32_t n = 0;
        if (!in.get(n) || n < 0) return false;
        intervals.clear();
        startOffset = INT64_MAX;
        endOffset = 0;
        for (int32_t i = 0; i < n; ++i) {
            int32_t start, end, size;
            int64_t begin;
            if (!in.get(start) || !in.get(end) || !in.get(begin) || !in.get(size)) return false;
            // 1-based and inclusive; an empty interval ends one before it starts.
            if (start < 1 || end < start - 1 || begin < 0 || size < 0) return false;
            Interval iv;
            // Only the start shifts between the two conventions: 100 to 200, 1-based and
            // inclusive, is [99, 200) here. write() reverses it.
            iv.start = (uint32_t)start - 1;
            iv.end = (uint32_t)end;
            iv.blockBegin = begin;
            iv.blockEnd = begin + size;
            // The contig's bounds are a minimum and a maximum over the blocks, so the order of the
            // entries in the file does not matter.
            startOffset = std::min(startOffset, iv.blockBegin);
            endOffset = std::max(endOffset, iv.blockEnd);
            intervals.push_back(iv);
        }
        std::sort(intervals.begin(), intervals.end());
        // This kind stores no record count, so `count` becomes the number of intervals.
        count = n;
        rebuildMaxEnd();
        return true;
    }

    void write(ByteWriter& out) const override {
        out.putString(name);
        out.put<int32_t>((int32_t)intervals.size());
        for (const Interval& iv : intervals) {
            out.put<int32_t>((int32_t)(iv.start + 1));
            out.put<int32_t>((int32_t)iv.end);
            out.put<int64_t>(iv.blockBegin);
            out.put<int32_t>((int32_t)(iv.blockEnd - iv.blockBegin));
        }
    }

    std::vector<Interval> intervals;
    std::vector<uint32_t> maxEnd;  // per element: largest end of its implicit subtree
    Interval open;

private:
    // Keeps `intervals` sorted, as walk() needs, but does not update maxEnd: a caller must run
    // rebuildMaxEnd() before the next query.
    void insert(const Interval& iv) {
        // Intervals arrive in order almost always; append then.
        if (intervals.empty() || !(iv < intervals.back()))
            intervals.push_back(iv);
        else
            intervals.insert(std::upper_bound(intervals.begin(), intervals.end(), iv), iv);
    }

    // The next interval begins at the offset where this one ended, so no line falls between two
    // blocks.
    void closeOpenInterval() {
        insert(open);
        int64_t next = open.blockEnd;
        open = Interval();
        open.blockBegin = open.blockEnd = next;
        rebuildMaxEnd();
    }

    // Returns the largest end in [lo, hi) and stores it at the middle element; the split must be
    // the same as in walk(). Ends {90, 50, 60} make element 1 the root and give maxEnd {90, 90,
    // 60}.
    uint32_t buildMaxEnd(size_t lo, size_t hi) {
        if (lo >= hi) return 0;
        size_t mid = lo + (hi - lo) / 2;
        uint32_t m = std::max({intervals[mid].end, buildMaxEnd(lo, mid), buildMaxEnd(mid + 1, hi)});
        maxEnd[mid] = m;
        return m;
    }

    void rebuildMaxEnd() {
        maxEnd.assign(intervals.size(), 0);
        buildMaxEnd(0, intervals.size());
    }

    // In-order walk; returns false once a node starts at or after `end`,
    // which ends the whole walk.
    bool walk(size_t lo, size_t hi, uint32_t beg, uint32_t end, std::vector<Chunk>& found) const {
        if (lo >= hi) return true;
        size_t mid = lo + (hi - lo) / 2;
        // Nothing in this subtree reaches past `beg`, so it is skipped, but the result is true
        // because nodes further right may still match.
        if (maxEnd[mid] <= beg) return true;
        if (!walk(lo, mid, beg, end, found)) return false;
        const Interval& iv = intervals[mid];
        if (iv.start >= end) return false;
        if (iv.end > beg) found.emplace_back(iv.blockBegin, iv.blockEnd);
        return walk(mid + 1, hi, beg, end, found);
    }
};

}  // namespace

namespace {

// Any other value gives the linear kind, with a warning.
const EnvNumber kVcfIndexType("VCF_INDEX_TYPE", LinearIndex::kLinear, LinearIndex::kLinear, LinearIndex::kIntervalTree,
                              EnvNumber::IGNORE, "an index type");

}  // namespace

int32_t LinearIndex::processIndexType() { return int32_t(kVcfIndexType.value()); }

// The type set here decides the kind of a newly built index; load() replaces it with the type
// stored in the file. Threshold 0 keeps an uncompacted index at the bin width it was built with.
LinearIndex::LinearIndex(const Param& param)
    : GenomeIndex(param),
      binWidth(param.wideBins ? kWideBinWidth : kBinWidth),
      optimizeThreshold(param.uncompacted ? 0 : 100) {
    header.type = processIndexType();
}

GenomeIndex* LinearIndex::clone() const {
    auto* copy = new LinearIndex(Param());
    copy->setContigs(contigs);
    copy->header = header;
    copy->binWidth = binWidth;
    copy->optimizeThreshold = optimizeThreshold;
    if (header.type == kLinear) {
        for (const auto& entry : indices) {
            // Loaded or compacted bins can differ in width from the constructor's value, so the
            // copy takes the width of the first linear contig index found. Contigs without an
            // index are null and are passed over.
            if (auto* linear = dynamic_cast<const LinearChrIndex*>(entry.second.get())) {
                copy->binWidth = linear->binWidth;
                break;
            }
        }
    }
    return copy;
}

GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* name) const {
    if (header.type == kLinear) return new LinearChrIndex(name, binWidth);
    return new IntervalTreeChrIndex(name);
}

// The data file must be complete by now, because its current size and time go into the header and
// load() compares them later. Compaction changes the contig indexes in memory, not just what is
// written.
bool LinearIndex::save(const char* dataPath) {
    std::string idxPath = std::string(dataPath) + ".idx";
    header.path = displayName(dataPath);  // the file it indexes, as people are shown it
    header.fileSize = kUnknown;
    header.timestamp = kUnknown;
    header.flags = 0;
    if (std::unique_ptr<IOHandle> data{openIOHandle(dataPath, "q")}) {
        long size = data->size();
        if (size >= 0) header.fileSize = size;
        long mtime = data->mtime();
        if (mtime >= 0) header.timestamp = (int64_t)mtime * 1000;
    }

    auto& props = header.properties;
    // The dictionary is rebuilt from `contigs`; entries kept from load() or clone() would
    // otherwise appear twice.
    props.erase(std::remove_if(props.begin(), props.end(),
                               [](const auto& p) { return p.first.compare(0, kDictPrefixLen, kDictPrefix) == 0; }),
                props.end());
    for (const Contig& c : contigs) {
        char length[16];
        snprintf(length, sizeof(length), "%u", (unsigned)c.length);
        props.emplace_back(std::string(kDictPrefix) + c.name, length);
    }

    for (auto& entry : indices) {
        if (entry.second) static_cast<ChrIndex*>(entry.second.get())->optimize(optimizeThreshold);
    }

    std::unique_ptr<IOHandle> out(openIOHandle(idxPath.c_str(), "w"));
    if (!out) {
        printMessage(errorFormat("Failed to create index file %s: %s\n"), displayName(idxPath).c_str(),
                     strerror(errno));
        return false;
    }
    ByteWriter w;
    w.put<int32_t>(header.magic);
    w.put<int32_t>(header.type);
    // The version is fixed, whatever was loaded, because the properties that follow use the layout
    // load() expects from version 3 on.
    w.put<int32_t>(3);
    w.putString(header.path);
    w.put<int64_t>(header.fileSize);
    w.put<int64_t>(header.timestamp);
    w.putString(header.md5);
    w.put<int32_t>(header.flags);
    w.put<int32_t>((int32_t)props.size());
    for (const auto& p : props) {
        w.putString(p.first);
        w.putString(p.second);
    }
    if (!w.flushTo(out.get())) {
        printMessage(errorFormat("Failed to save header to index file %s: %s\n"), displayName(idxPath).c_str(),
                     out->strerror());
        return false;
    }

    // Contigs with an index, in contig-list order; a name listed twice is
    // written once.
    std::vector<const ChrIndex*> records;
    std::vector<const ChrIndex*> seen;
    for (const Contig& c : contigs) {
        auto it = indices.find(c.name);
        if (it == indices.end() || !it->second) continue;
        auto* ci = static_cast<const ChrIndex*>(it->second.get());
        if (std::find(seen.begin(), seen.end(), ci) != seen.end()) continue;
        seen.push_back(ci);
        records.push_back(ci);
    }
    // The count precedes the contig indexes in the file, which is why they are collected first.
    // Each is then flushed on its own, so the buffer holds one contig at a time.
    w.put<int32_t>((int32_t)records.size());
    bool ok = w.flushTo(out.get());
    for (size_t i = 0; ok && i < records.size(); ++i) {
        records[i]->write(w);
        ok = w.flushTo(out.get());
    }
    if (!ok) {
        printMessage(errorFormat("Failed to save indices to index file %s: %s\n"), displayName(idxPath).c_str(),
                     out->error() ? out->strerror() : "file truncated");
        return false;
    }
    if (out->close() < 0) {
        printMessage(errorFormat("Failed to close file %s: %s\n"), displayName(idxPath).c_str(), out->strerror());
        return false;
    }
    return true;
}

// Expects a fresh index: `contigs` and `indices` are added to, not cleared first.
bool LinearIndex::load(const char* dataPath) {
    std::string idxPath = std::string(dataPath) + ".idx";
    std::unique_ptr<IOHandle> in(openToReadOrErrno(idxPath, ReadRole(readkind::kIndex)));
    if (!in) {
        printMessage(errorFormat("Failed to open index file %s: %s\n"), displayName(idxPath).c_str(), strerror(errno));
        return false;
    }
    FieldReader r(in.get());
    auto headerFailed = [&] {
        printMessage(errorFormat("Failed to load header from index file %s: %s\n"), displayName(idxPath).c_str(),
                     r.failureText());
        return false;
    };
    if (!r.get(header.magic) || !r.get(header.type)) return headerFailed();
    if (header.magic != kMagic || (header.type != kLinear && header.type != kIntervalTree)) {
        printMessage(errorFormat("File %s is not an index file\n"), displayName(idxPath).c_str());
        return false;
    }
    if (!r.get(header.version) || !r.getString(header.path) || !r.get(header.fileSize) || !r.get(header.timestamp) ||
        !r.getString(header.md5) || !r.get(header.flags))
        return headerFailed();
    auto headerCorrupt = [&](const std::string& reason) {
        printMessage(errorFormat("Failed to load header from index file %s: %s\n"), displayName(idxPath).c_str(),
                     reason.c_str());
        return false;
    };
    header.properties.clear();
    if (header.version >= 3) {
        int32_t n = 0;
        if (!r.get(n)) return headerFailed();
        if (n < 0) return headerCorrupt("negative count");
        for (int32_t i = 0; i < n; ++i) {
            std::string key, value;
            if (!r.getString(key) || !r.getString(value)) return headerFailed();
            header.properties.emplace_back(std::move(key), std::move(value));
        }
    } else if (header.flags & kSequenceDictionaryFlag) {
        // Older versions store the dictionary as names with 32-bit lengths. Each pair is turned
        // into a property, such as "DICT:chr1" with "1000", so that the code below has one form to
        // handle.
        int32_t n = 0;
        if (!r.get(n)) return headerFailed();
        if (n < 0) return headerCorrupt("negative count");
        for (int32_t i = 0; i < n; ++i) {
            std::string contig;
            int32_t length;
            if (!r.getString(contig) || !r.get(length)) return headerFailed();
            header.properties.emplace_back(kDictPrefix + contig, std::to_string(length));
        }
        header.flags &= ~kSequenceDictionaryFlag;
        header.version = 3;
    }

    if (std::unique_ptr<IOHandle> data{openIOHandle(dataPath, "q")}) {
        long size = data->size();
        // A different size fails the load, while a data file newer than the stored time only
        // brings a warning. A value unknown on either side skips its check.
        if (size >= 0 && header.fileSize != kUnknown && size != header.fileSize) {
            printMessage(errorFormat("File size mismatch in index header %s\n"), displayName(idxPath).c_str());
            return false;
        }
        long mtime = data->mtime();
        if (mtime >= 0 && header.timestamp != kUnknown && (uint64_t)mtime * 1000 > (uint64_t)header.timestamp)
            printMessage("Warning: outdated index file %s\n", displayName(idxPath).c_str());
    }

    for (const auto& p : header.properties) {
        if (p.first.compare(0, kDictPrefixLen, kDictPrefix) != 0) continue;
        // A length read in part would be another contig's; an unknown length
        // (-1) is written as 4294967295.
        long long length = 0;
        if (!readWholeNumber(p.second.data(), p.second.size(), length) || length < 0 ||
            (length > INT32_MAX && length != UINT32_MAX))
            return headerCorrupt("invalid length " + escapeControlChars(p.second) + " of contig " +
                                 escapeControlChars(p.first.substr(kDictPrefixLen)));
        auto pib = indices.emplace(p.first.substr(kDictPrefixLen), nullptr);
        // Keys of a std::map do not move when entries are added, so the contig can point at its
        // key.
        contigs.push_back(Contig{pib.first->first.c_str(), 0, (int32_t)(uint32_t)length});
    }

    auto indicesFailed = [&](const char* reason) {
        printMessage(errorFormat("Failed to load indices from index file %s: %s\n"), displayName(idxPath).c_str(),
                     reason);
        return false;
    };
    int32_t n = 0;
    if (!r.get(n)) return indicesFailed(r.failureText());
    for (int32_t i = 0; i < n; ++i) {
        std::string name;
        if (!r.getString(name)) return indicesFailed(r.failureText());
        std::unique_ptr<ChrIndex> ci;
        if (header.type == kLinear)
            ci.reset(new LinearChrIndex(name.c_str(), binWidth));
        else
            ci.reset(new IntervalTreeChrIndex(name.c_str()));
        if (!ci->read(r)) return indicesFailed(in->error() ? in->strerror() : "file truncated or corrupt");
        // A contig stored twice cannot be told apart; the file is unusable.
        if (!insertContigIndex(std::move(ci))) {
            std::string reason = "contig " + name + " is indexed twice";
            return indicesFailed(reason.c_str());
        }
    }
    // For an interval-tree file this sums intervals, not records, because that is what its read()
    // puts in `count`.
    total = 0;
    for (const auto& entry : indices)
        if (entry.second) total += entry.second->count;
    in->close();
    return true;
}
