/*
 * Buffers reads in sorted order, brings the mate fields of paired reads into agreement when both
 * pass through, and hands the reads of the shard to a writer. An entry is made from a read or
 * record and given to addRead, which matches it by name with a waiting mate, buffers it and then
 * emits whatever can leave the front. Position, mate position, insert size and bin are worked on
 * in the entry and copied to the record only when a fixed read is written. An entry can be held by
 * the buffer and the name map at once, and is recycled only after both let go.
 */
#include "algo/preprocess/RealignMateFixer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "algo/Algo.h"
#include "base/RunActivity.h"
#include "readdata/read/Read.h"

namespace {

bool isMapped(const bam1_t* b) { return !(b->core.flag & BAM_FUNMAP); }

// Exclusive reference end; position + 1 without cigar.
int32_t referenceEnd(const bam1_t* b, int32_t pos) {
    if (!b->core.n_cigar) return pos + 1;
    // The end is computed on a copy of the core because the entry's position can differ from the
    // record's until writeOut stores it.
    bam1_core_t core = b->core;
    core.pos = pos;
    return int32_t(bam_alignment_end(&core, bam_cigar(b)));
}

std::string cigarText(const bam1_t* b) { return cigarToString(b->core.n_cigar, bam_cigar(b)); }

// 5' end: the position of a forward read, the last aligned base of a
// reverse one.
int32_t fivePrime(const bam1_t* b, int32_t pos) {
    // The exclusive end less one is the last aligned base: a reverse read at 300 with cigar 100M
    // ends at 400, so its 5' end is 399.
    return (b->core.flag & BAM_FREVERSE) ? referenceEnd(b, pos) - 1 : pos;
}

template <class T>
int cmp(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The mate may still come: a paired read, not both unmapped, mate unmapped
// or on the same contig, insert size within the limit.
bool mayHaveMateNearby(const bam1_t* b, int maxIsize) {
    const uint16_t f = b->core.flag;
    if (!(f & BAM_FPAIRED)) return false;
    if ((f & BAM_FUNMAP) && (f & BAM_FMUNMAP)) return false;
    // An unmapped mate skips the contig test; a mapped one must share the read's contig. The
    // insert size tested next is the record's own, not the entry's working value.
    if (!(f & BAM_FMUNMAP) && b->core.mtid != b->core.tid) return false;
    return -maxIsize <= b->core.isize && b->core.isize <= maxIsize;
}

}  // namespace

// Position, mate position, insert size and bin come from the entry, the rest from the record, so a
// read sorts by where it will be written, not by where its record still says it is.
int compareMateFixEntries(const MateFixEntry& a, const MateFixEntry& b) {
    const bam1_core_t& x = a.record->core;
    const bam1_core_t& y = b.record->core;
    // The unsigned cast puts contig -1 (none) after all real contigs.
    if (int c = cmp(uint32_t(x.tid), uint32_t(y.tid))) return c;
    if (int c = cmp(a.pos, b.pos)) return c;
    if (int c = cmp(x.flag & BAM_FREVERSE, y.flag & BAM_FREVERSE)) return c;
    if (int c = strcmp(a.name(), b.name())) return c < 0 ? -1 : 1;
    if (int c = cmp(x.flag, y.flag)) return c;
    if (int c = cmp(x.mapq, y.mapq)) return c;
    if (int c = cmp(uint32_t(x.mtid), uint32_t(y.mtid))) return c;
    if (int c = cmp(a.matePos, b.matePos)) return c;
    if (int c = cmp(a.isize, b.isize)) return c;
    if (int c = cmp(a.bin, b.bin)) return c;
    // Byte count of what follows the name in the record: qualities, four bytes per cigar element,
    // and bases packed two to a byte. With 101 bases and 2 elements it is 101 + 8 + 51 = 160. Tags
    // lie beyond it and are not compared. Sizes are compared first so that memcmp reads equally
    // long blocks.
    const size_t sa = size_t(x.l_qseq) + 4 * size_t(x.n_cigar) + (size_t(x.l_qseq) + 1) / 2;
    const size_t sb = size_t(y.l_qseq) + 4 * size_t(y.n_cigar) + (size_t(y.l_qseq) + 1) / 2;
    if (int c = cmp(sa, sb)) return c;
    if (int c = memcmp(a.record->data + x.l_qname, b.record->data + y.l_qname, sa)) return c < 0 ? -1 : 1;
    return 0;
}

// The position, mate position and insert size are parameters because the entry's values may not be
// in the record yet. Both positions are printed 1-based, contigs as their numbers.
std::string realignRecordLine(const bam1_t* b, int32_t pos, int32_t matePos, int32_t isize) {
    char head[64];
    std::string line = bam_qname(b);
    snprintf(head, sizeof head, "\t%d\t%d\t%d\t%d\t", b->core.flag, b->core.tid, pos + 1, b->core.mapq);
    line += head;
    line += b->core.n_cigar ? cigarText(b) : std::string("*");
    line += '\t';
    if (b->core.mtid == b->core.tid) {
        line += '=';
    } else {
        snprintf(head, sizeof head, "%d", b->core.mtid);
        line += head;
    }
    snprintf(head, sizeof head, "\t%d\t%d\t", matePos + 1, isize);
    line += head;
    const uint8_t* seq = bam_seq(b);
    for (int i = 0; i < b->core.l_qseq; ++i) line += "=ACMGRSVTWYHKDBN"[bam_seqi(seq, i)];
    line += '\t';
    const uint8_t* qual = bam_qual(b);
    for (int i = 0; i < b->core.l_qseq; ++i) line += char(qual[i] + 33);
    return line;
}

// The serial, new at each insertion, breaks ties, so identical records stay apart in the buffer
// and leave in the order they were inserted.
bool RealignMateFixer::EntryLess::operator()(const MateFixEntry* a, const MateFixEntry* b) const {
    int c = compareMateFixEntries(*a, *b);
    return c != 0 ? c < 0 : a->serial < b->serial;
}

RealignMateFixer::RealignMateFixer(const AlgoContext* ctx, Writer writer, int maxIsize, int window, int bufferLimit)
    : ctx_(ctx),
      writer_(std::move(writer)),
      maxIsize_(maxIsize),
      window_(window),
      bufferLimit_(bufferLimit),
      flushSpacing_(flushSpacing(maxIsize, window)) {}

// With maxIsize 3000 and window 250 this is 3000 + 1000 + 500 = 4500; a negative maxIsize counts
// as 0.
int32_t RealignMateFixer::flushReach(int maxIsize, int window) { return std::max(maxIsize, 0) + 4 * window + 500; }

// First position to read for a shard, so that its buffer is in the right state at the start. If a
// forced flush at the last grid point could still have effects at the shard's start, reading
// begins one reach before that point. With spacing 18000, reach 4500 and margin 1000, a shard at
// 38000 is 2000 past grid point 36000 and reads from 31500; one at 45000 is 9000 past it and reads
// from 44000.
uint32_t RealignMateFixer::shardReadsFrom(uint32_t shardStart, uint32_t margin, int maxIsize, int window) {
    uint32_t from = shardStart < margin ? 0 : shardStart - margin;
    const uint32_t spacing = uint32_t(flushSpacing(maxIsize, window)), reach = uint32_t(flushReach(maxIsize, window));
    const uint32_t grid = shardStart / spacing * spacing;
    // Grid point 0 is left out because addRead flushes only on entering a cell above flushCell_,
    // which reset sets to at least 0.
    if (grid > 0 && shardStart - grid <= reach) from = std::min(from, grid > reach ? grid - reach : 0);
    return from;
}

int32_t RealignMateFixer::flushSpacing(int maxIsize, int window) {
    // Wide enough that a flush's effects are over before the next grid
    // point's buffer is counted.
    return std::max<int32_t>(kMinFlushSpacing, 4 * flushReach(maxIsize, window));
}

RealignMateFixer::~RealignMateFixer() = default;

bool RealignMateFixer::inShard(int32_t pos) const {
    return pos >= 0 && uint32_t(pos) >= ctx_->shard.start && uint32_t(pos) < ctx_->shard.end;
}

// Writes no line end; the caller adds it, sometimes after more text.
void RealignMateFixer::traceEntry(const char* what, const MateFixEntry* e) {
    if (!trace_) return;
    fprintf(trace_, "%s%s", what, realignRecordLine(e->record.get(), e->pos, e->matePos, e->isize).c_str());
}

void RealignMateFixer::reset(int32_t position) {
    buffer_.clear();
    forMateMatching_.clear();
    writtenWaiting_.clear();
    while (!live_.empty()) {
        MateFixEntry* e = live_.front().get();
        // Both marks must be cleared first: release ignores an entry that is still held, and this
        // loop would then not end.
        e->inBuffer = e->waiting = false;
        release(e);
    }
    lastMateFixLoc = position;
    addedCount_ = 0;
    lastForcedFlushPos = -1;
    // The cell of the start position counts as already checked, so the first full-buffer check
    // comes at the next grid point.
    flushCell_ = std::max<int32_t>(position, 0) / flushSpacing_;
    lastWrittenPos_ = INT64_MIN;
}

MateFixEntry* RealignMateFixer::takeSpare() {
    if (spare_.empty()) spare_.push_back(std::make_unique<MateFixEntry>());
    auto node = spare_.begin();
    // Splicing moves the list node without copying it, so pointers to the entry and its stored
    // iterator stay valid while it travels between the two lists.
    live_.splice(live_.end(), spare_, node);
    MateFixEntry* e = node->get();
    e->self = node;
    if (!e->record) e->record = makeBamRecord();
    e->original.reset();
    e->mateMappingQual = 0;
    e->mateFlags = 0;
    e->ownFlags = MATE_FIX_OWNS_RECORD;
    e->mateCigar.clear();
    e->inBuffer = e->waiting = e->written = false;
    return e;
}

namespace {
void fillFromRecord(MateFixEntry* e) {
    const bam1_core_t& c = e->record->core;
    e->pos = c.pos;
    e->matePos = c.mpos;
    e->isize = c.isize;
    e->bin = c.bin;
    // Keeps the position the entry came in with; fixMates may move pos to the mate's place but
    // leaves this one, which addRead uses to measure progress.
    e->sourcePos = c.pos;
}
}  // namespace

MateFixEntry* RealignMateFixer::makeEntry(const Read& read) {
    MateFixEntry* e = takeSpare();
    read.toBam(e->record.get());
    fillFromRecord(e);
    return e;
}

MateFixEntry* RealignMateFixer::makeEntry(BamRecordPtr record) {
    MateFixEntry* e = takeSpare();
    e->record = std::move(record);
    fillFromRecord(e);
    return e;
}

// Does nothing while the buffer or the name map still holds the entry, so each holder clears its
// own mark and then calls this; the last one recycles it. The entry must not be used afterwards,
// since takeSpare may hand it out again.
void RealignMateFixer::release(MateFixEntry* e) {
    if (e->inBuffer || e->waiting) return;
    writtenWaiting_.erase(e);
    e->original.reset();
    spare_.splice(spare_.end(), live_, e->self);
}

void RealignMateFixer::insertIntoBuffer(MateFixEntry* e) {
    e->serial = ++serial_;
    buffer_.insert(e);
    e->inBuffer = true;
}

void RealignMateFixer::removeFromBuffer(MateFixEntry* e) {
    // Only this entry: an identical record (a duplicated input line) stays.
    auto range = buffer_.equal_range(e);
    for (auto it = range.first; it != range.second; ++it) {
        if (*it == e) {
            buffer_.erase(it);
            break;
        }
    }
    e->inBuffer = false;
}

// The entry removed is the one stored under the name. If it was written earlier, its release was
// refused because it was waiting, so it has to be released here.
void RealignMateFixer::eraseWaiting(MateFixEntry* e, const char* traceTag) {
    auto it = forMateMatching_.find(std::string_view(e->name()));
    if (it == forMateMatching_.end()) return;
    MateFixEntry* held = it->second;
    if (trace_) fprintf(trace_, "forMateMatching.erase (%s): %s\n", traceTag, e->name());
    forMateMatching_.erase(it);
    held->waiting = false;
    if (held->written) release(held);
}

// Goes back to the alignment before realignment and discards any mate data, refilling the working
// fields from that record. Without a kept original nothing changes.
void RealignMateFixer::restoreOriginal(MateFixEntry* e) {
    if (!e->original) return;
    e->record = std::move(e->original);
    e->ownFlags &= uint8_t(~MATE_FIX_MODIFIED);
    e->mateFlags = 0;
    e->mateCigar.clear();
    fillFromRecord(e);
}

// Takes over the entry, which may be written or recycled before the call returns, so the caller
// must not touch it again. The steps depend on their order: drop or restore a read that comes too
// late, flush a full buffer, match the mate, then insert and emit.
void RealignMateFixer::addRead(MateFixEntry* e, bool canFlush) {
    if (trace_) {
        traceEntry("addRead for read:", e);
        fprintf(trace_, "\n isModified:%c canFlush:%c\n", (e->ownFlags & MATE_FIX_MODIFIED) ? 't' : 'f',
                canFlush ? 't' : 'f');
    }
    // Behind everything the engine may still hand over, outside the shard:
    // it would not be written here anyway.
    if (e->pos < lastMateFixLoc && !inShard(e->pos)) {
        release(e);
        return;
    }
    // A read that would land behind written output: its original alignment
    // when that keeps the order, else the run cannot go on.
    if (e->pos < lastWrittenPos_ && inShard(e->pos)) {
        // With the last write at 1000, a read moved to 990 returns to its original place if that
        // was 1005; if that was 995 the run stops with the exception.
        if (e->original && e->original->core.pos >= lastWrittenPos_) {
            restoreOriginal(e);
            ++keptOriginal;
        } else {
            std::string name = e->name();
            int32_t pos = e->pos;
            release(e);
            throw std::runtime_error("Indelshift: read " + name + " at " + std::to_string(pos + 1) +
                                     " would be written behind reads already written");
        }
    }

    if (maxIsize_ == 0) {
        // Nothing is paired; entries still wait until no later one can sort
        // before them.
        insertIntoBuffer(e);
        emitFront(e->sourcePos, false);
        return;
    }

    // A full buffer is flushed only at the first entry the caller lets
    // flush at or past a grid point, counted after the periodic emission:
    // the count then depends on the reads near the grid point alone, not on
    // where the shard began, so every layout flushes at the same entries.
    const int64_t cell = int64_t(e->sourcePos) / flushSpacing_;
    bool full = false;
    if (canFlush && cell > flushCell_) {
        // Stored even when the buffer turns out not to be full, so each cell is checked at most
        // once.
        flushCell_ = cell;
        emitFront(e->sourcePos, true);
        full = buffer_.size() >= size_t(bufferLimit_);
    }
    if (full) {
        // Full buffer: write what no later entry can sort before.
        int32_t last = -1;
        const int32_t n = e->sourcePos;
        while (!buffer_.empty()) {
            MateFixEntry* f = *buffer_.begin();
            // Keeps reads within two windows of the new one: with n 18020 and window 250, only
            // those before 17520 go. Unlike emitFront, this does not hold a read back for its
            // mate.
            if (int64_t(f->pos) + 2 * window_ >= n) break;
            traceEntry("flush read:", f);
            if (trace_) fputc('\n', trace_);
            buffer_.erase(buffer_.begin());
            f->inBuffer = false;
            last = f->pos;
            writeOut(f);
        }
        if (last != -1) {
            lastForcedFlushPos = last;
            for (auto it = forMateMatching_.begin(); it != forMateMatching_.end();) {
                MateFixEntry* held = it->second;
                // Realigned reads go on waiting after a forced flush, even when written, as their
                // mates still need the new position. The others are forgotten, and a mate that
                // comes later is not fixed against them.
                if (held->ownFlags & MATE_FIX_MODIFIED) {
                    ++it;
                    continue;
                }
                if (trace_) fprintf(trace_, "forMateMatching.erase (B): %s\n", held->name());
                it = forMateMatching_.erase(it);
                held->waiting = false;
                if (held->written) release(held);
            }
        }
    }

    const bam1_t* rec = e->record.get();
    // Only primary alignments of paired reads look for a mate; secondary and supplementary ones go
    // straight to the buffer.
    if ((rec->core.flag & (BAM_FPAIRED | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) == BAM_FPAIRED) {
        auto found = forMateMatching_.find(std::string_view(e->name()));
        if (found != forMateMatching_.end()) {
            MateFixEntry* w = found->second;
            const bam1_t* wr = w->record.get();
            if (trace_) {
                traceEntry("mate read:", w);
                fprintf(trace_, "\n isModified:%c\n", (w->ownFlags & MATE_FIX_MODIFIED) ? 't' : 'f');
            }
            // A mapped newcomer can take mate data even from a read already written, as the
            // waiting entry still holds its fields. An unmapped newcomer needs its mapped mate
            // still in the buffer, so that both can change. Two unmapped reads are left alone.
            bool fix = isMapped(rec) || (isMapped(wr) && w->inBuffer);
            // An unmapped read only moves to a mate nearby: every shard
            // that can see the one sees the other, so one shard writes it.
            if (fix && isMapped(rec) != isMapped(wr) && std::abs(int64_t(w->pos) - e->pos) > maxIsize_) fix = false;
            // An unmapped read that would take a position behind written
            // output keeps its own.
            if (fix && !isMapped(rec) && isMapped(wr) && w->pos < lastWrittenPos_ && inShard(e->pos)) {
                fix = false;
                ++keptOriginal;
            }
            if (trace_) fprintf(trace_, "doNotFixMates:%c\n", fix ? 'f' : 't');
            bool requeue = false;
            if (fix && !isMapped(wr) && isMapped(rec)) {
                requeue = w->inBuffer;
                if (trace_) fprintf(trace_, "reQueueMate:%c\n", requeue ? 't' : 'f');
                // fixMates will move this unmapped read to its mate's position, which is a sort
                // key, so it leaves the buffer before the change and is inserted again after it.
                if (requeue) removeFromBuffer(w);
            } else if (fix && trace_) {
                fprintf(trace_, "reQueueMate:f\n");
            }
            if (fix) {
                fixMates(w, e);
                if (requeue) {
                    traceEntry("insert mate to bamOutputBuff:", w);
                    if (trace_) fputc('\n', trace_);
                    insertIntoBuffer(w);
                }
            }
            if (trace_) fprintf(trace_, "forMateMatching.erase (C): %s\n", w->name());
            forMateMatching_.erase(found);
            w->waiting = false;
            if (w->written) release(w);
        } else if (mayHaveMateNearby(rec, maxIsize_)) {
            if (trace_) fprintf(trace_, "forMateMatching add (D): %s\n", e->name());
            // A second read of the same name waits only when the first is gone.
            e->waiting = forMateMatching_.emplace(std::string_view(e->name()), e).second;
        }
    }

    traceEntry("insert read to bamOutputBuff:", e);
    if (trace_) fputc('\n', trace_);
    insertIntoBuffer(e);

    ++addedCount_;
    emitFront(e->sourcePos, true);
    if (trace_) fprintf(trace_, "Done add Read\n");
}

// With a mate position of 5000 and window 250, the read is held until the input passes 5500.
bool RealignMateFixer::mayStillMeetMate(const MateFixEntry* f, int32_t n) const {
    return mayHaveMateNearby(f->record.get(), maxIsize_) && int64_t(f->matePos) + 2 * window_ >= n;
}

void RealignMateFixer::emitFront(int32_t n, bool mateAware) {
    const int64_t reach = 2 * int64_t(window_);
    while (!buffer_.empty()) {
        MateFixEntry* f = *buffer_.begin();
        // The first entry that must wait stops everything behind it, which keeps the output
        // sorted. With window 250, a read at 1000 can leave once n reaches 1501.
        if (int64_t(n) <= f->pos + reach || (mateAware && mayStillMeetMate(f, n))) {
            traceEntry("stop emit read:", f);
            if (trace_) fputc('\n', trace_);
            return;
        }
        // The mate is no longer expected, so the name is given up before writing; otherwise
        // writeOut would keep the entry alive as waiting.
        if (mateAware && !(f->record->core.flag & BAM_FSECONDARY) && f->waiting) eraseWaiting(f, "E");
        traceEntry("emit read:", f);
        if (trace_) fputc('\n', trace_);
        lastMateFixLoc = f->pos;
        buffer_.erase(buffer_.begin());
        f->inBuffer = false;
        writeOut(f);
    }
}

void RealignMateFixer::fixMates(MateFixEntry* w, MateFixEntry* e) {
    const bam1_t* wr = w->record.get();
    const bam1_t* er = e->record.get();
    w->mateFlags |= MATE_FIX_FIXED;
    e->mateFlags |= MATE_FIX_FIXED;
    const bool wMapped = isMapped(wr), eMapped = isMapped(er);
    if (wMapped && eMapped) {
        w->matePos = e->pos;
        e->matePos = w->pos;
        w->mateCigar = cigarText(er);
        e->mateCigar = cigarText(wr);
        w->mateMappingQual = er->core.mapq;
        e->mateMappingQual = wr->core.mapq;
    } else if (wMapped) {
        // The unmapped read takes the mapped one's position, and both mate positions become the
        // same. Its bin must be computed anew from that position.
        w->matePos = e->pos = e->matePos = w->pos;
        e->bin = uint16_t(bam_reg2bin(uint32_t(e->pos), uint32_t(referenceEnd(er, e->pos))));
        e->mateCigar = cigarText(wr);
        e->mateMappingQual = wr->core.mapq;
        // Marks that this read's mate is unmapped: writeOut then adds no MQ, and the empty mate
        // cigar means no MC.
        w->mateFlags |= MATE_FIX_MATE_UNMAPPED;
    } else if (eMapped) {
        e->matePos = w->pos = w->matePos = e->pos;
        w->bin = uint16_t(bam_reg2bin(uint32_t(w->pos), uint32_t(referenceEnd(wr, w->pos))));
        w->mateCigar = cigarText(er);
        w->mateMappingQual = er->core.mapq;
        e->mateFlags |= MATE_FIX_MATE_UNMAPPED;
    } else {
        w->mateFlags |= MATE_FIX_MATE_UNMAPPED;
        e->mateFlags |= MATE_FIX_MATE_UNMAPPED;
    }
    if (wMapped && eMapped && wr->core.tid == er->core.tid) {
        const int32_t pw = fivePrime(wr, w->pos), pe = fivePrime(er, e->pos);
        // Signed distance between the 5' ends, both ends counted. A forward read at 100 and a
        // reverse mate at 300 with 100M have 5' ends 100 and 399, giving 300 for the first and
        // -300 for the second. Equal ends give 1 and -1.
        w->isize = pe >= pw ? pe - pw + 1 : pe - pw - 1;
        e->isize = -w->isize;
    } else {
        w->isize = e->isize = 0;
    }
}

// The caller must have taken the entry out of the buffer and cleared inBuffer, or the release at
// the end has no effect. A read outside the shard skips the writer but still counts as written, so
// a waiting one can serve its mate later.
void RealignMateFixer::writeOut(MateFixEntry* f) {
    f->written = true;
    if (f->waiting) writtenWaiting_.insert(f);
    if (inShard(f->pos)) {
        traceEntry("writeOut read:", f);
        if (trace_) fputc('\n', trace_);
        bam1_t* b = f->record.get();
        if (f->mateFlags & MATE_FIX_FIXED) {
            b->core.pos = f->pos;
            b->core.mpos = f->matePos;
            b->core.isize = f->isize;
            b->core.bin = f->bin;
            // The old tag goes first, since appending would leave two. The length passed includes
            // the terminating zero that a Z tag needs.
            if (uint8_t* mc = bam_aux_find(b, "MC")) bam_aux_remove(b, mc);
            if (!f->mateCigar.empty() && bam_aux_append(b, "MC", 'Z', int(f->mateCigar.size() + 1),
                                                        reinterpret_cast<const uint8_t*>(f->mateCigar.c_str())) < 0)
                throwOutOfMemory();
            if (uint8_t* mq = bam_aux_find(b, "MQ")) bam_aux_remove(b, mq);
            if (!(f->mateFlags & MATE_FIX_MATE_UNMAPPED) && bam_aux_append(b, "MQ", 'C', 1, &f->mateMappingQual) < 0)
                throwOutOfMemory();
        }
        bam_aux_remove_pg(b);
        lastWrittenPos_ = f->pos;
        // The entry keeps the record and may reuse it after release, so a writer that needs the
        // data later must copy it.
        writer_(b);
    }
    release(f);
}

// Empties the buffer in order without waiting for mates or the window. Reads still waiting by name
// stay in the map until reset.
void RealignMateFixer::flush() {
    if (trace_) fprintf(trace_, "flush at shard end\n");
    while (!buffer_.empty()) {
        MateFixEntry* f = *buffer_.begin();
        traceEntry("flush read:", f);
        if (trace_) fputc('\n', trace_);
        buffer_.erase(buffer_.begin());
        f->inBuffer = false;
        writeOut(f);
    }
}
