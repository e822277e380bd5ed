#include "readdata/ReadCache.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "readdata/BamInputSet.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadGroupModifier.h"
#include "readdata/bamimpl/AuxWalk.h"
#include "readdata/read/Read.h"

namespace {

const EnvNumber kMinSkipDist("MIN_SKIP_DIST", 8192, 0, UINT32_MAX, EnvNumber::REFUSE);
const EnvNumber kMinFillSize("MIN_FILL_SIZE", 0, 0, UINT32_MAX, EnvNumber::REFUSE);

// Window bounds are unsigned; the cursors take ints. Ends past the largest
// int (an "end of contig" of 0xffffffff) are clamped rather than wrapped.
inline int cursorBound(Locus v) { return int(std::min<Locus>(v, Locus(INT_MAX))); }

// Sums clamped to the largest Locus instead of wrapping.
inline Locus addClamped(Locus a, uint32_t b) { return Locus(std::min<uint64_t>(uint64_t(a) + b, UINT32_MAX)); }

}  // namespace

uint32_t ReadCache::minSkipDist() { return uint32_t(kMinSkipDist.value()); }
uint32_t ReadCache::minFillSize() { return uint32_t(kMinFillSize.value()); }

bool ReadCache::HeapAfter::operator()(const HeapEntry& a, const HeapEntry& b) const {
    // std::push_heap keeps the largest on top: "largest" here is the record
    // that comes first, ties going to the lower input.
    int c = bam_record_compare(a.cursor->record.get(), b.cursor->record.get(), true, 0);
    if (c != 0) return c > 0;
    return a.input > b.input;
}

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs, const std::vector<ReadFilter*>* headerModifiers) {
    ownInputSet = std::make_unique<BamInputSet>();
    ownInputSet->merge(inputs, headerModifiers);
    inputSet = ownInputSet.get();
    try {
        createCursors();
    } catch (...) {
        // The cursors go before the input set whose handles they read.
        fetchStates.clear();
        throw;
    }
}

ReadCache::ReadCache(const ReadCache* parent)
    : inputSet(parent->inputSet), isClone(true), filters(parent->filters), modifiers(parent->modifiers) {}

ReadCache* ReadCache::clone(FastaReference* ref) {
    std::unique_ptr<ReadCache> c(new ReadCache(this));
    for (BAMHandle* h : inputSet->inputs) {
        std::unique_ptr<BAMHandle> r(h->reopen());
        if (!r)
            throw std::runtime_error(
                errorMessage("Cannot read %s from another thread: the input is closed\n", h->path.c_str()));
        if (ref && r->kind == "CRAM") r->setReference(ref);
        c->ownHandles.push_back(std::move(r));
    }
    c->createCursors();
    return c.release();
}

ReadCache::~ReadCache() {
    clear(true);
    windowStart = windowEnd = 0;
    // Cursors go before the handles they read from.
    fetchStates.clear();
    ownHandles.clear();
    ownInputSet.reset();
}

void ReadCache::createCursors() {
    curContig = -1;
    recordCount = 0;
    std::vector<BAMHandle*> handles;
    if (isClone)
        for (const auto& h : ownHandles) handles.push_back(h.get());
    else
        handles = inputSet->inputs;
    fetchStates.clear();
    for (BAMHandle* h : handles) fetchStates.emplace_back(h->newFetchState());
    heap.reserve(handles.size());
}

void ReadCache::buildMateMaps() {
    mateMapsBuilt = true;
    mateTid.assign(inputSet->tidNames.size(), {});
    for (size_t i = 0; i < inputSet->tidNames.size(); ++i) {
        const std::vector<const char*>& names = inputSet->tidNames[i];
        mateTid[i].assign(names.size(), -1);
        for (size_t t = 0; t < names.size(); ++t) {
            if (!names[t]) continue;
            auto it = inputSet->contigIndex.find(names[t]);
            if (it != inputSet->contigIndex.end()) mateTid[i][t] = it->second;
        }
    }
}

void ReadCache::addFilters(const std::vector<ReadFilter*>& all) {
    for (ReadFilter* f : all) {
        if (auto* m = dynamic_cast<ReadGroupModifier*>(f))
            modifiers.push_back(m);
        else
            filters.push_back(f);
    }
    indelWish.clear();
}

BAMHandle* ReadCache::handle(int input) const { return fetchStates[size_t(input)]->handle; }

void ReadCache::clear(bool countDropped) {
    for (Read* r : reads) {
        if (countDropped && Locus(r->pos) >= windowEnd && size_t(r->inputIndex) < fetchStates.size())
            handle(r->inputIndex)->count(BAMHandle::kDropped);
        delete r;
    }
    reads.clear();
}

const Contig* ReadCache::setContig(const char* name) {
    if (name) {
        auto it = inputSet->contigIndex.find(name);
        if (it != inputSet->contigIndex.end() && it->second >= 0) {
            // `main` may still put the merged contigs into reference order
            // after building the cache; the order is final once reads flow.
            if (!mateMapsBuilt) buildMateMaps();
            if (it->second != curContig) {
                clear(true);
                windowStart = windowEnd = 0;
                curContig = it->second;
            }
            return &inputSet->contigs[size_t(curContig)];
        }
    }
    curContig = -1;
    clear(true);
    windowStart = windowEnd = 0;
    return nullptr;
}

void ReadCache::fill(Locus start, Locus end) {
    const uint32_t minFill = minFillSize();
    if (start < windowStart) {
        // Backwards: the cursors restart with a new index query.
        clear(true);
        windowEnd = 0;
        windowStart = start;
        if (end == 0) return;
        Locus to = std::max(end, minFill);
        fetch(start, to, 0);
        windowEnd = to;
        return;
    }
    windowStart = start;
    dropBefore(start);
    if (windowEnd >= end) return;
    Locus to = std::max(end, addClamped(windowEnd, minFill));
    // A short step past the filled end reads on; a longer one queries the
    // index at the new start.
    Locus from = windowEnd != 0 && start < addClamped(windowEnd, minSkipDist()) ? windowEnd : start;
    fetch(from, to, windowEnd);
    windowEnd = to;
}

// The per-record loop: the calls it makes within this file (adding the
// read, its read group, the merge heap) are inlined.
[[gnu::flatten]] void ReadCache::fetch(Locus from, Locus to, Locus prevEnd) {
    if (curContig == -1 || fetchStates.empty()) return;
    auto inputTid = [&](size_t i) {
        const auto& map = inputSet->toInputTid;
        return i < map.size() && size_t(curContig) < map[i].size() ? map[i][size_t(curContig)] : -1;
    };
    // Records that end at or before the window start are passed over while
    // reading on from an earlier filled end.
    auto take = [&](BAMHandle::FetchState* fs, int input) {
        // Modifiers change the record: it must own its data.
        if (!modifiers.empty()) fs->ownRecord();
        bam1_t* rec = fs->record.get();
        if (from < windowStart && (fs->knownEnd >= 0 ? uint32_t(fs->knownEnd) : bam_record_end(rec)) <= windowStart) {
            handle(input)->count(BAMHandle::kSkipped);
            return;
        }
        from = std::max(from, Locus(rec->core.pos));
        addRecord(rec, input, fs->knownEnd);
    };

    if (fetchStates.size() == 1) {
        int t = inputTid(0);
        if (t < 0) return;
        BAMHandle::FetchState* fs = fetchStates[0].get();
        fs->seek(t, cursorBound(from), cursorBound(to), cursorBound(prevEnd));
        while (fs->record) {
            take(fs, 0);
            fs->advance();
        }
        return;
    }

    heap.clear();
    for (size_t i = 0; i < fetchStates.size(); ++i) {
        int t = inputTid(i);
        if (t < 0) continue;
        BAMHandle::FetchState* fs = fetchStates[i].get();
        fs->seek(t, cursorBound(from), cursorBound(to), cursorBound(prevEnd));
        if (fs->record) heap.push_back({fs, int(i)});
    }
    std::make_heap(heap.begin(), heap.end(), HeapAfter());
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), HeapAfter());
        HeapEntry top = heap.back();
        take(top.cursor, top.input);
        top.cursor->advance();
        if (top.cursor->record)
            std::push_heap(heap.begin(), heap.end(), HeapAfter());
        else
            heap.pop_back();
    }
}

std::pair<ReadGroup*, int> ReadCache::readGroupOf(const bam1_t* rec, int input) {
    // The set's index is asked once per read group; afterwards the group is
    // found by its id's length and first and last eight bytes.
    const uint8_t* valueEnd = nullptr;
    const uint8_t* rg = bam_aux_find_inline(rec, uint16_t('R' | 'G' << 8), &valueEnd);
    if (!rg || *rg != 'Z') return inputSet->findReadGroup(rec, input);
    const char* id = reinterpret_cast<const char*>(rg + 1);
    // The walk stopped just past the text's NUL.
    const size_t idLen = size_t(reinterpret_cast<const char*>(valueEnd) - id) - 1;
    // head: the first eight bytes of the id (fewer zero-extended), tail: the
    // last eight of a longer id. With the length they are the whole id up to
    // 16 bytes.
    uint64_t head = 0, tail = 0;
    if (idLen >= 8) {
        std::memcpy(&head, id, 8);
        std::memcpy(&tail, id + idLen - 8, 8);
    } else if (valueEnd - rec->data >= 8) {
        // The eight bytes that end with the NUL, those before the id shifted
        // out (the NUL leaves a zero byte on top).
        std::memcpy(&head, valueEnd - 8, 8);
        head >>= 8 * (7 - idLen);
    } else {
        for (size_t k = 0; k < idLen; ++k) head |= uint64_t(uint8_t(id[k])) << (8 * k);
    }
    auto holds = [&](const KnownGroup& known) {
        return known.head == head && known.tail == tail && known.idLen == idLen &&
               (idLen <= 16 || std::memcmp(id, known.group->id, idLen) == 0);
    };
    // One input's records mostly name the group of the record before.
    if (lastKnown && holds(*lastKnown)) return {lastKnown->group, lastKnown->index};
    if (knownGroups.empty()) {
        const size_t slots = std::bit_ceil(std::max<size_t>(16, 2 * inputSet->readGroups.size()));
        knownGroups.resize(slots);
        knownGroupMask = slots - 1;
        knownGroupShift = 64 - std::countr_zero(slots);
    }
    const uint64_t hash = ((head + idLen) * 0x9e3779b97f4a7c15ull ^ tail) * 0xff51afd7ed558ccdull;
    for (size_t slot = size_t(hash >> knownGroupShift);; slot = (slot + 1) & knownGroupMask) {
        KnownGroup& known = knownGroups[slot];
        if (holds(known)) {
            lastKnown = &known;
            return {known.group, known.index};
        }
        if (!known.group) {
            // Ids the set does not hold throw here and are never entered.
            auto found = inputSet->findReadGroup(id, rec, input);
            known.group = found.first;
            known.index = found.second;
            known.idLen = uint32_t(idLen);
            known.head = head;
            known.tail = tail;
            lastKnown = &known;
            return found;
        }
    }
}

bool ReadCache::wantsIndelQuals(ReadGroup* group, int groupIndex) {
    if (filters.empty()) return false;
    if (groupIndex < 0) groupIndex = 0;
    if (size_t(groupIndex) >= indelWish.size()) indelWish.resize(size_t(groupIndex) + 1, -1);
    int8_t& wish = indelWish[size_t(groupIndex)];
    if (wish < 0) {
        wish = 0;
        for (ReadFilter* f : filters)
            if (f->needIndelQuals(group)) wish = 1;
    }
    return wish == 1;
}

void ReadCache::badMateTid(const bam1_t* record, int input, int32_t mtid) const {
    const char* contig =
        curContig >= 0 && size_t(curContig) < inputSet->contigs.size() ? inputSet->contigs[size_t(curContig)].name : "";
    const char* path =
        input >= 0 && size_t(input) < inputSet->paths.size() ? inputSet->paths[size_t(input)].c_str() : "";
    throw std::runtime_error(errorMessage("Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n",
                                          bam_qname(record), contig, record->core.pos + 1, mtid, path));
}

// Once per record: the calls it makes within this file are inlined.
[[gnu::flatten]] void ReadCache::addRecord(bam1_t* record, int input, int64_t recordEnd) {
    bam1_t* rec = record;
    for (ReadGroupModifier* m : modifiers) {
        rec = m->modifyRecord(rec, input);
        if (!rec) return;
    }
    // A modifier may hand back another record: its end is not known.
    if (rec != record) recordEnd = -1;
    auto [group, groupIndex] = readGroupOf(rec, input);
    std::unique_ptr<Read> read(BAMRead::make(rec, group, wantsIndelQuals(group, groupIndex), input, recordEnd));

    if (curContig != -1) {
        // Contig indexes move into the merged numbering; the record inside
        // the read keeps the input's own.
        Read& r = *read;
        if (r.mtid == r.tid) {
            if (r.tid != curContig) {
                if (r.tid < 0) r.flag &= uint16_t(~BAM_FMUNMAP);
                r.mtid = curContig;
            }
        } else if (r.mtid < -1) {
            r.mtid = -1;
            r.flag |= BAM_FMUNMAP;
        } else if (r.mtid >= 0) {
            if (input < 0 || size_t(input) >= mateTid.size() || size_t(r.mtid) >= mateTid[size_t(input)].size() ||
                mateTid[size_t(input)][size_t(r.mtid)] < 0)
                badMateTid(rec, input, r.mtid);
            r.mtid = mateTid[size_t(input)][size_t(r.mtid)];
        }
        r.tid = curContig;
    }

    Read* r = read.release();
    for (ReadFilter* f : filters) {
        Read* kept;
        try {
            kept = f->filter(r);
        } catch (...) {
            delete r;
            throw;
        }
        if (kept != r) delete r;
        r = kept;
        if (!r) break;
    }
    ++recordCount;
    if (r) reads.push_back(r);
}

namespace {
// A read without reference length covers one base here.
inline Locus readEnd(const Read* r) { return r->end == r->pos ? Locus(r->pos) + 1 : Locus(r->end); }
}  // namespace

void ReadCache::dropBefore(Locus start) {
    // Reads are in start order: only those starting before `start` can end
    // at or before it. The kept ones close up in place.
    const size_t n = reads.size();
    size_t kept = 0, i = 0;
    for (; i < n && Locus(reads[i]->pos) < start; ++i) {
        Read* r = reads[i];
        if (readEnd(r) <= start)
            delete r;
        else
            reads[kept++] = r;
    }
    if (kept != i) reads.erase(reads.begin() + std::ptrdiff_t(kept), reads.begin() + std::ptrdiff_t(i));
}

// The reads handed out, counted on their inputs' handles a stretch of one
// input's reads at a time (one stretch when there is one input).
class ReadCache::FetchedCount {
public:
    explicit FetchedCount(const ReadCache& cache) : cache_(cache) {}
    ~FetchedCount() { flush(); }
    void add(int input) {
        if (input != input_) {
            flush();
            input_ = input;
        }
        ++n_;
    }

private:
    void flush() {
        if (n_ && size_t(input_) < cache_.fetchStates.size()) cache_.handle(input_)->count(BAMHandle::kFetched, n_);
        n_ = 0;
    }
    const ReadCache& cache_;
    int input_ = -1;
    int64_t n_ = 0;
};

long ReadCache::getReads(Locus beg, Locus end, int mask, ReadList& out) {
    if (windowStart >= end || windowEnd <= beg) return 0;
    // Reads starting at or after the window start end after it.
    dropBefore(windowStart);
    FetchedCount fetched(*this);
    for (Read* r : reads) {
        if (Locus(r->pos) >= end) break;
        if (beg < readEnd(r) && !(r->maskWord() & uint32_t(mask))) {
            out.push_back(r);
            fetched.add(r->inputIndex);
        }
    }
    return long(out.size());
}

long ReadCache::getAllReads(int mask, ReadList& out) {
    FetchedCount fetched(*this);
    for (Read* r : reads) {
        if (r->maskWord() & uint32_t(mask)) continue;
        out.push_back(r);
        fetched.add(r->inputIndex);
    }
    return long(out.size());
}

int ReadCache::fillUnmapped(int count) {
    clear(false);
    heap.clear();
    for (size_t i = 0; i < fetchStates.size(); ++i) {
        BAMHandle::FetchState* fs = fetchStates[i].get();
        fs->seek(-1, 0, 0, 0);
        if (fs->record) heap.push_back({fs, int(i)});
    }
    if (count <= 0) return 0;
    std::make_heap(heap.begin(), heap.end(), HeapAfter());
    int added = 0;
    while (added < count && !heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), HeapAfter());
        HeapEntry top = heap.back();
        if (!modifiers.empty()) top.cursor->ownRecord();
        addRecord(top.cursor->record.get(), top.input, top.cursor->knownEnd);
        ++added;
        top.cursor->advance();
        if (top.cursor->record)
            std::push_heap(heap.begin(), heap.end(), HeapAfter());
        else
            heap.pop_back();
    }
    return added;
}

long ReadCache::indexedReadCount() const {
    long n = 0;
    for (BAMHandle* h : inputSet->inputs) n += h->indexedReadCount();
    return n;
}
