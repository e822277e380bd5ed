/*
 * Cuts spliced reads into pieces window by window, clips their overhangs and writes the pieces in
 * coordinate order. An engine's step loads reference and reads around a range [l, c) that lags
 * behind the traversal; splitAndWrite has splitReads fill and sort pieces_, then writes the pieces
 * that fall to this window. recordOf_ runs parallel to pieces_ by index, so neither may be
 * reordered alone between sort and write. At the end of a shard stop packs the histograms and the
 * counter into a Result, accumulate sums these in the algo, and close writes the totals out.
 */
#include "algo/preprocess/Spliceclip.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"

namespace {

TemplateAlgoBuilder<Spliceclip> spliceclipBuilder("Spliceclip", "");

// Insertions, deletions, clips and N do not count, so a cigar of 5I3S gives false.
bool hasAlignedBases(const Read& read) {
    for (int i = 0; i < read.nCigar; ++i) {
        uint32_t op = bam_cigar_op(read.cigarAt(i));
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) return true;
    }
    return false;
}

// A key not yet in the target starts from 0, because operator[] value-initializes the new count.
void addHistogram(std::map<int, int>& into, const std::map<int, int>& from) {
    for (const auto& [key, count] : from) into[key] += count;
}

int largestKey(const std::map<int, int>& hist) { return hist.empty() ? 0 : hist.rbegin()->first; }

}  // namespace

int histogramBinWidth(int m) {
    int t = (m + 10) / 20;
    // Below a largest key of 10 the rule gives 0: one key per bin then.
    if (t <= 0) return 1;
    // The loop strips t to its leading digit and keeps the scale in power. For m = 700, t = 710 /
    // 20 = 35 becomes 3 with power 10; 3 is rounded up to step 5, so the width is 50 and the bins
    // run from 0 to 14.
    int power = 1;
    while (t >= 10) {
        t /= 10;
        power *= 10;
    }
    int step = t == 1 ? 1 : t == 2 ? 2 : t <= 5 ? 5 : 10;
    return step * power;
}

bool writeHistogram(FILE* fp, const std::map<int, int>& hist) {
    if (hist.empty()) return true;
    const int m = hist.rbegin()->first;
    const int w = histogramBinWidth(m);
    auto it = hist.begin();
    // The iterator is not reset between bins: the map is sorted by key, so one pass serves them
    // all. With width 50 the keys 50 to 99 are summed on the line of 50, and a bin without keys
    // still prints a 0. Negative keys are stepped over without being counted.
    for (int i = 0; i <= m / w; ++i) {
        long long sum = 0;
        for (; it != hist.end() && it->first / w <= i; ++it)
            if (it->first >= 0) sum += it->second;
        if (fprintf(fp, "%d %lld\n", i * w, sum) < 0) return false;
    }
    return true;
}

Spliceclip::Spliceclip(AlgoContext* ctx, int argc, char** argv) : BamsinkAlgo(ctx, argv[0]) {
    setCommandLine(argc, argv);

    AlgoOptions options;
    addOutputOptions(options)
        .integer("readahead", readahead, 0, INT_MAX)
        .integer("readbehind", readbehind, 0, INT_MAX)
        .text("splices_hist", splicesHistPath)
        .writesFile()
        .text("reads_hist", readsHistPath)
        .writesFile()
        .custom("reassign_mapq", 1, "Set mapq mapping as mapq_from:mapq_to",
                [this](const char* arg) {
                    // Two whole decimal numbers, as every number option has.
                    std::string fromText, toText;
                    splitFirst(arg, ":", fromText, toText);
                    long long from = 0, to = 0;
                    // Digits past 64 bits are outside [0, 255] too.
                    if (!std::strchr(arg, ':') || readDecimalInteger(fromText.c_str(), from) == EINVAL ||
                        readDecimalInteger(toText.c_str(), to) == EINVAL)
                        throw std::invalid_argument(name + ": invalid reassign_mapq value, \"from:to\" expected");
                    // The range is checked on the 64-bit values, before they are narrowed. The two
                    // members are set only once both numbers have passed, so the later cast to
                    // uint8_t loses nothing.
                    if (from < 0 || from > 255 || to < 0 || to > 255)
                        throw std::invalid_argument(name + ": invalid mapq values, [0,255] expected");
                    reassignFrom = static_cast<int>(from);
                    reassignTo = static_cast<int>(to);
                })
        .custom("ignore_overhang", 0, "Do not fix overhanging sections of the reads",
                [this](const char*) { ignore_overhang = 1; })
        .integer("overhang_max_bases", overhang_max_bases, "Maximum bases in overhang, no clip if > (default: 40)")
        .range(OptionRange::count())
        .integer("overhang_max_mismatches", overhang_max_mismatches,
                 "Maximum mismatches in overhang, clip if > (default: 1)")
        .range(OptionRange::count())
        .usage(
            "Usage for %s:\n  olvex -i input.bam -r reference.fasta [olvex_options] \\\n"
            "         --algo %s --reassign_mapq 255:60 [algo_options] \\\n         output.bam\n\n");
    // When parse returns false the constructor ends here, with output not taken from the arguments
    // and the inputs not checked.
    if (!options.parse(*this, argc, argv)) return;
    output = options.args().front();
    checkInputs(true, true);
    // A window lets the cache drop reads that end readbehind bases before it,
    // while it still writes pieces readahead bases back: a shorter reach would
    // drop pieces unwritten.
    if (readbehind < readahead)
        throw std::invalid_argument(name + ": readbehind " + std::to_string(readbehind) + " is below readahead " +
                                    std::to_string(readahead));
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
}

Algo::Engine* Spliceclip::newEngine(AlgoContext* threadCtx, int) {
    std::unique_ptr<Bamsink> sink;
    // Each engine gets a sink of its own and takes ownership of it; with an empty output path the
    // engine is built with a null sink.
    if (!output.empty()) sink.reset(Bamsink::create(output, threadCtx->reference, writerOptions, outputFormat));
    return new Engine(threadCtx, this, std::move(sink));
}

void Spliceclip::accumulate(const Shard* shard, Algo::Result* result) {
    // A null result or one of another type fails the cast and goes to the base class alone. The
    // sums are taken first, so they do not depend on what the base class does with the result.
    if (auto* part = dynamic_cast<Result*>(result)) {
        addHistogram(readsHist, part->readsHist);
        addHistogram(splicesHist, part->splicesHist);
        piecesWithoutAlignedBases += part->piecesWithoutAlignedBases;
    }
    BamsinkAlgo::accumulate(shard, result);
}

// Runs after the shards are accumulated, since the largest keys and the files come from the summed
// histograms. An empty histogram reports 0 as its largest key and, if a path was given, leaves an
// empty file.
void Spliceclip::close() {
    BamsinkAlgo::close();
    printMessage("max reads per step %d\n", largestKey(readsHist));
    printMessage("max splices per step %d\n", largestKey(splicesHist));
    const std::pair<const std::string*, const Histogram*> files[] = {{&readsHistPath, &readsHist},
                                                                     {&splicesHistPath, &splicesHist}};
    for (const auto& [path, hist] : files) {
        if (path->empty()) continue;
        // Created through the run's file list: a run that fails, here or
        // later, takes the histogram back instead of leaving it empty or cut.
        FILE* fp = fopenCreated(*path);
        if (!fp) throw std::invalid_argument(name + ": cannot open file " + *path + ", " + strerror(errno));
        // A full disk shows in the stream's error state or at the flush,
        // before close could hide it.
        bool written = writeHistogram(fp, *hist) && fflush(fp) == 0 && !ferror(fp);
        // errno is saved before fclose can overwrite it. fclose stands first in the condition
        // below so that the stream is closed even after a failed write; its own errno is used only
        // when the writing had succeeded.
        int err = errno;
        if (fclose(fp) != 0 || !written) {
            if (written) err = errno;
            removeCreatedFile(*path);
            throw std::runtime_error(
                errorMessage("%s: Failed to close file %s: %s\n", name.c_str(), path->c_str(), strerror(err)));
        }
    }
}

void Spliceclip::report(std::map<std::string, std::vector<std::string>>& stats) {
    BamsinkAlgo::report(stats);
    stats["pieces without aligned bases"].push_back(std::to_string(piecesWithoutAlignedBases));
}

Spliceclip::Engine::Engine(AlgoContext* ctx, Spliceclip* algo, std::unique_ptr<Bamsink> writer)
    : BamsinkAlgo::Engine(ctx, algo, std::move(writer)), owner_(algo) {}

// Frees what an exception in the middle of a window left behind. Reads without the owned flag are
// not deleted here, as they belong to someone else.
Spliceclip::Engine::~Engine() {
    for (auto& [read, owned] : pieces_)
        if (owned) delete read;
    for (SplitPiece& piece : plain_) releasePiece(piece);
}

// The counts are cleared for each shard because stop hands them over as that shard's share; left
// standing, they would be added again by the next accumulate.
void Spliceclip::Engine::start() {
    BamsinkAlgo::Engine::start();
    needFrom = minusClamped(ctx->shard.start, uint32_t(owner_->readbehind));
    needTo = plusClamped(ctx->shard.end, uint32_t(owner_->readahead));
    readsHist.clear();
    splicesHist.clear();
    piecesWithoutAlignedBases = 0;
}

Algo::Result* Spliceclip::Engine::stop() {
    std::unique_ptr<Result> result = closePart<Result>();
    result->readsHist = readsHist;
    result->splicesHist = splicesHist;
    result->piecesWithoutAlignedBases = piecesWithoutAlignedBases;
    return result.release();
}

void Spliceclip::Engine::step(uint32_t from, uint32_t to) {
    static ProfileCounters* const fetchRefTimer = ProfileTimer::lookup("fetch_ref");
    static ProfileCounters* const fetchTimer = ProfileTimer::lookup("fetch");
    static ProfileCounters* const calcTimer = ProfileTimer::lookup("calc");
    const uint32_t ra = uint32_t(owner_->readahead), rb = uint32_t(owner_->readbehind);
    const Shard& shard = ctx->shard;
    needFrom = minusClamped(to, rb);
    // Consecutive windows give ranges that join without gap or overlap. With readahead 300 and a
    // shard from 1000, the window 1000 to 2000 processes 1000 to 1700, and the window 2000 to 3000
    // processes 1700 to 2700. The window that ends the shard does not lag, so the last bases are
    // processed too.
    const uint32_t l = std::max(shard.start, minusClamped(from, ra));
    const uint32_t c = to == shard.end ? to : minusClamped(to, ra);
    {
        ProfileTimer timer(fetchRefTimer);
        // The reference reaches twice as far out as the reads fetched below, because a read that
        // merely touches the edge of the fetched range extends beyond it.
        refStart_ = minusClamped(l, 2 * ra);
        const uint32_t refTo = plusClamped(c, 2 * ra);
        ref_.resize(refTo > refStart_ ? refTo - refStart_ : 0);
        int n = ctx->reference ? ctx->reference->fetch(shard.contig, refStart_, refTo, ref_.data()) : -1;
        // Going on without the reference would write the window's reads
        // unrepaired, an output that looks complete.
        if (n < 0)
            throw std::runtime_error(owner_->name + ": cannot read the reference of " + shard.contig + ":" +
                                     std::to_string(refStart_ + 1) + "-" + std::to_string(refTo));
        if (n == 0) return;
        // The end follows the number of bases returned, not the number asked for, so a short fetch
        // does not expose the unfilled tail of ref_ to the fixer.
        refEnd_ = refStart_ + uint32_t(n);
    }
    ReadList reads;
    {
        ProfileTimer timer(fetchTimer);
        ctx->cache->getReads(minusClamped(l, ra), plusClamped(c, ra), 0, reads);
    }
    ProfileTimer timer(calcTimer);
    splitAndWrite(l, c, reads);
}

void Spliceclip::Engine::splitAndWrite(uint32_t l, uint32_t c, const ReadList& reads) {
    static ProfileCounters* const splitTimer = ProfileTimer::lookup("splitReads");
    static ProfileCounters* const writeTimer = ProfileTimer::lookup("write");
    const uint32_t lowest = lowestStart(l);
    // With readahead at least a window, the first windows of a shard have no
    // processing range and write nothing; the first window that has one
    // still starts at the shard's start, so it takes the pieces that begin
    // before an interval.
    const bool writes = c > l;
    {
        ProfileTimer timer(splitTimer);
        splitReads(l, c, reads, pieces_);
    }
    ProfileTimer timer(writeTimer);
    // done is the index of the piece in hand. It advances only after that piece has been freed, so
    // when a write throws, the handler deletes from this piece onward and none twice.
    size_t done = 0;
    try {
        for (; done < pieces_.size(); ++done) {
            auto& [read, owned] = pieces_[done];
            // The signs are tested before the casts, since a negative position would turn into a
            // huge unsigned one. A piece that starts at c or later is left to a following window,
            // which cuts the read again.
            const bool mine = writes && read->pos >= 0 && uint32_t(read->pos) >= lowest && uint32_t(read->pos) < c &&
                              read->end >= 0 && uint32_t(read->end) >= l;
            // Only owned pieces can be left out for lack of aligned bases; a read that is not
            // owned is written whatever its cigar holds.
            if (mine && owned && !hasAlignedBases(*read)) {
                ++piecesWithoutAlignedBases;
            } else if (mine) {
                // A piece that shared its position already has a record from the sort. The others
                // are built in the one scratch record, which the next such piece overwrites.
                bam1_t* rec = recordOf_[done];
                if (!rec) {
                    if (!scratch) scratch = makeBamRecord();
                    read->toBam(scratch.get());
                    rec = scratch.get();
                }
                // The new quality goes into the record and not into the Read, which later windows
                // may cut again. The order is already settled here, so the change does not affect
                // how ties were sorted.
                if (rec->core.mapq == owner_->reassignFrom) rec->core.mapq = uint8_t(owner_->reassignTo);
                write(rec);
            }
            if (owned) delete read;
        }
    } catch (...) {
        for (size_t k = done; k < pieces_.size(); ++k)
            if (pieces_[k].second) delete pieces_[k].first;
        pieces_.clear();
        throw;
    }
    pieces_.clear();
}

void Spliceclip::Engine::splitReads(uint32_t l, uint32_t c, const ReadList& reads,
                                    std::vector<std::pair<Read*, int>>& out) {
    const uint32_t ra = uint32_t(owner_->readahead);
    fixer_.clear();
    fixer_.overhang_max_bases = owner_->overhang_max_bases;
    fixer_.overhang_max_mismatches = owner_->overhang_max_mismatches;
    fixer_.setReference(ref_.data(), int(refStart_), int(refEnd_));
    // The upper bound is computed in 64 bits, where c + ra cannot wrap around near the top of the
    // 32-bit range.
    const int64_t lo = minusClamped(l, ra), hi = int64_t(c) + ra;
    OverhangFixer* fixer = owner_->ignore_overhang ? nullptr : &fixer_;
    // All reads go through the fixer before any piece is committed, so a junction found in a late
    // read can still clip a piece of an earlier one.
    for (Read* read : reads) splitRead(read, plain_, lo, hi, fixer);

    // The sizes must be read before the queue is emptied into plain_. A window in which nothing
    // was queued still counts, under key 0.
    ++readsHist[int(fixer_.queue().size())];
    ++splicesHist[int(fixer_.junctionCount())];
    for (SplitPiece& piece : fixer_.queue()) plain_.push_back(piece);
    // The pieces now stand in plain_, and dropping them here keeps each from being handed out or
    // released twice.
    fixer_.queue().clear();

    while (!plain_.empty()) {
        SplitPiece& piece = plain_.front();
        // The clip is committed before the bounds are looked at, so the overlap test sees the
        // piece as it will be written.
        piece.commitClip();
        const Read* r = piece.read;
        // Ends are exclusive: for the range 1700 to 2700 a piece from 1600 to 1700 is released,
        // one ending at 1701 stays. A piece that covers no reference bases has no extent to
        // overlap with and is judged by its start alone.
        const bool overlaps = r->end > r->pos ? r->pos < int64_t(c) && r->end > int64_t(l) : r->pos >= int64_t(l);
        if (overlaps)
            out.emplace_back(piece.read, piece.owned);
        else
            releasePiece(piece);
        // The pop comes last because piece refers to the front element.
        plain_.pop_front();
    }
    sortPieces(out);
}

void Spliceclip::Engine::sortPieces(std::vector<std::pair<Read*, int>>& out) {
    // Position first; records are built only for the runs of pieces that
    // share a position, where the full record order decides.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.first->tid != b.first->tid) return a.first->tid < b.first->tid;
        return a.first->pos < b.first->pos;
    });
    // Entries start as null, or a pointer from an earlier window would lead the write to a record
    // that has since been refilled.
    recordOf_.assign(out.size(), nullptr);
    size_t used = 0;
    std::vector<std::pair<bam1_t*, std::pair<Read*, int>>> run;
    for (size_t i = 0; i < out.size();) {
        size_t j = i + 1;
        while (j < out.size() && out[j].first->tid == out[i].first->tid && out[j].first->pos == out[i].first->pos) ++j;
        // For starts 100, 100 and 105 the first two pieces get records and are compared in full,
        // while the third keeps null and is built when it is written.
        if (j - i > 1) {
            run.clear();
            for (size_t k = i; k < j; ++k) {
                // Each tied piece needs a record of its own, as all of them stay in use until the
                // write. The pool grows to the largest number needed and is refilled from its
                // beginning in the next window.
                if (used == tieRecords_.size()) tieRecords_.push_back(makeBamRecord());
                bam1_t* rec = tieRecords_[used++].get();
                out[k].first->toBam(rec);
                run.emplace_back(rec, out[k]);
            }
            // Record and piece are sorted as a pair so that they stay together, and pieces whose
            // records compare equal keep the order in which they were cut.
            std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) {
                return bam_compare_records(a.first, b.first, 4, nullptr, nullptr, false, 0) < 0;
            });
            // The records stay with their pieces: the write reuses them.
            for (size_t k = i; k < j; ++k) {
                out[k] = run[k - i].second;
                recordOf_[k] = run[k - i].first;
            }
        }
        i = j;
    }
}
