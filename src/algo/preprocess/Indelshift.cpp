/*
 * Realigns reads around indels, one shard at a time, and passes every read on to a mate fixer that
 * writes it. Each step marks positions with indel or point evidence, merges them into targets, and
 * then either emits reads unchanged or cleans those at a target against candidate consensus
 * sequences. A target that later positions could still extend waits for the next step. The engine
 * remembers the last read handed over and needFrom, so that windows can be fetched again without
 * emitting a read twice. start must run before a shard's first step; the step that reaches the
 * shard end also flushes everything.
 */
#include "algo/preprocess/Indelshift.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/ReferenceVcf.h"
#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/StringUtils.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"

// Bit mask of trace output: 0x1 emitted records, 0x2 cleaning details, 0x4 target headings, 0x8
// new targets, 0x10 position marks, 0x20 the mate fixer, 0x40 fetch ranges, 0x80 the state after a
// step.
int indelshiftTrace = 0;

namespace {

constexpr int kWindow = 200;          // realignment moves a read by at most this many bases
constexpr int kBufferLimit = 150000;  // entries of the mate fixer's buffer before a forced flush
constexpr char kNoCoor[] = "NO_COOR";
constexpr int kMaxCleanIsize = 3000;       // reads of longer inserts keep their alignment
constexpr size_t kMaxTargetReads = 19999;  // a target with more reads is written unchanged
constexpr int64_t kWindowPad = 30;         // reference bases around a target's reads
constexpr double kMinImprovement = 5.0;    // mismatch quality gain / 10 a consensus must bring

// Compares exactly, so case matters. The pointer must not be null; both callers test it first.
bool is454Platform(const char* pl) {
    return strcmp(pl, "454") == 0 || strcmp(pl, "LS454") == 0 || strcmp(pl, "IONTORRENT") == 0;
}

// Bases held around each shard: mates and targets near the edges are seen
// whole. A negative limit pairs nothing and adds no margin of its own.
uint32_t shardMargin(int maxIsize) { return uint32_t(std::max(maxIsize, 0)) + 500u; }

}  // namespace

// Parses the options, then loads the target intervals and opens the known sites that all engines
// share. When parse returns false, the constructor leaves before it checks inputs or takes the
// output path.
Indelshift::Indelshift(AlgoContext* ctx, int argc, char** argv) : BamsinkAlgo(ctx, argv[0]) {
    // Upper-case A, C, G and T get codes 0 to 3; every other byte, lower-case letters included,
    // gets 4.
    for (int c = 0; c < 256; ++c) indelshiftBaseCode[c] = 4;
    indelshiftBaseCode[uint8_t('A')] = 0;
    indelshiftBaseCode[uint8_t('C')] = 1;
    indelshiftBaseCode[uint8_t('G')] = 2;
    indelshiftBaseCode[uint8_t('T')] = 3;
    setCommandLine(argc, argv);

    std::string intervalListPath;
    AlgoOptions options;
    options
        .custom("known_sites", 1, "VCF file of known indel",
                [this](const char* arg) {
                    knownSitePaths.push_back(arg);
                    // The contigs are compared while the option is being parsed, so a file that
                    // does not fit the reference stops the run before any read is handled.
                    if (!checkVcfContigs(this->ctx->reference, arg, false))
                        throw std::invalid_argument(name + ": Contigs in vcf " + arg +
                                                    " are not compatible with reference");
                })
        .letter('k')
        .readsFile()
        // 0: no split of a window's work among the threads.
        .integer("chunk_size", chunkSize)
        .range(OptionRange::count());
    addOutputOptions(options)
        .text("interval_list", intervalListPath, "Interval list to create realign targets")
        .readsFile()
        // -1: no mate is paired.
        .integer("max_isize_for_matefix", maxIsizeForMatefix)
        .range(OptionRange::atLeast(-1))
        .usage(
            "Usage for %s:\n  olvex -i input.bam -r reference.fasta [olvex_options] \\\n"
            "         --algo %s [algo_options] output.bam\n\n");
    if (!options.parse(*this, argc, argv)) return;
    checkInputs(true, true);
    output = options.args().front();
    // The engines take their limits from ctx->shard, so the traversal has to go by shards.
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);

    if (!intervalListPath.empty()) {
        IntervalList list;
        if (!list.load(intervalListPath.c_str()))
            throw std::runtime_error(name + ": Failed to load interval list " + intervalListPath);
        // The engines walk these intervals with a cursor that only moves forward, which needs them
        // in ascending order without repeats of earlier ground.
        list.merge();
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ctx->reference->getContigs(&contigs, &byName);
        if (!list.checkContigs(contigs, false))
            throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
        list.toMap(targetIntervals);
        hasTargetIntervals = true;
    }

    for (const std::string& path : knownSitePaths) knownSites.push_back(openOptionVcf(name, "known_sites", path));

    // Giving a debug level has two effects: it sets the trace mask and it lets the run accept
    // intervals, which are refused otherwise.
    if (kDebugLevel.given())
        indelshiftTrace = int(kDebugLevel.value());
    else if (ctx->intervals)
        throw std::invalid_argument(name + ": interval is not supported");

    // One group of another platform, or with none, is enough to clear allReadGroups454. The two
    // flags let keepsAlignment answer without looking at each read's platform when all groups or
    // no group is of the 454 kind.
    for (const ReadGroup& group : ctx->cache->getInputSet()->readGroups) {
        if (!group.platform) {
            allReadGroups454 = false;
        } else if (is454Platform(group.platform)) {
            anyReadGroup454 = true;
        } else {
            allReadGroups454 = false;
        }
    }
}

Indelshift::~Indelshift() = default;

// Each engine gets a sink of its own. With an empty output path the sink is null.
Algo::Engine* Indelshift::newEngine(AlgoContext* threadCtx, int) {
    std::unique_ptr<Bamsink> sink;
    if (!output.empty()) sink.reset(Bamsink::create(output, threadCtx->reference, writerOptions, outputFormat));
    return new Engine(threadCtx, this, std::move(sink));
}

void Indelshift::releaseEngine(Algo::Engine* engine) {
    // The count is taken before the base class releases the engine, while its mate fixer can still
    // be read. An engine of another type adds nothing.
    if (auto* e = dynamic_cast<Engine*>(engine)) keptOriginal += e->mateFixer.keptOriginal;
    BamsinkAlgo::releaseEngine(engine);
}

void Indelshift::report(std::map<std::string, std::vector<std::string>>& stats) {
    BamsinkAlgo::report(stats);
    stats["reads kept at original alignment"].push_back(std::to_string(keptOriginal.load()));
}

// The mate fixer hands finished records back through the callback, which captures this, so the
// engine must stay at its address. Each engine wraps the shared known sites in VCF caches of its
// own, because setContig and advance move a cache along with one engine's shard.
Indelshift::Engine::Engine(AlgoContext* ctx, Indelshift* algo, std::unique_ptr<Bamsink> writer)
    : BamsinkAlgo::Engine(ctx, algo, std::move(writer)),
      mateFixer(
          ctx, [this](bam1_t* rec) { write(rec); }, algo->maxIsizeForMatefix, kWindow, kBufferLimit),
      chunkSize(algo->chunkSize),
      allReadGroups454(algo->allReadGroups454),
      anyReadGroup454(algo->anyReadGroup454),
      maxIsize(algo->maxIsizeForMatefix),
      hasTargetIntervals(algo->hasTargetIntervals),
      targetIntervals(algo->targetIntervals),
      shift_(algo) {
    for (const auto& cache : algo->knownSites)
        knownSiteCaches.push_back(std::make_unique<VCFCache>(*cache, ctx->reference));
}

Indelshift::Engine::~Engine() = default;

// Positions in the margins are processed like the others; this test only keeps their trace lines
// out, so that neighbouring shards do not both print them.
bool Indelshift::Engine::inShard(uint32_t pos) const { return pos >= ctx->shard.start && pos < ctx->shard.end; }

// Resets what the previous shard left behind and works out how far beyond the shard the engine
// must look. step relies on needFrom, needTo and createdTo as they are set here.
void Indelshift::Engine::start() {
    if (ctx->mode == HELP_MODE) return;
    BamsinkAlgo::Engine::start();
    pendingTargets.clear();
    lastEmitted = nullptr;
    lastEmittedPos_ = -1;
    isNoCoorShard_ = ctx->shard.contig && strcmp(ctx->shard.contig, kNoCoor) == 0;
    // The shard of reads without coordinates has no windows to realign, so none of the position
    // state below is prepared for it.
    if (isNoCoorShard_) return;

    const uint32_t margin = shardMargin(maxIsize);
    const uint32_t shardStart = ctx->shard.start, shardEnd = ctx->shard.end;
    // A forced flush of the mate fixer just before the shard still changes
    // what the shard writes: the shard then begins early enough to replay it.
    needFrom = RealignMateFixer::shardReadsFrom(shardStart, margin, maxIsize, kWindow);
    // Targets are made in the left margin too, from needFrom on, so that the reads there are
    // treated as realignment would treat them.
    createdTo = needFrom;
    const uint64_t length = ctx->contig ? uint64_t(std::max(ctx->contig->length, 0)) : uint64_t(shardEnd);
    // The right margin stops at the contig's end but never before the shard's. With a shard end of
    // 1000000, a margin of 3500 and a contig of 1001000 bases, needTo is 1001000. The sum is taken
    // in 64 bits so that it cannot wrap.
    needTo = uint32_t(std::max<uint64_t>(shardEnd, std::min<uint64_t>(length, uint64_t(shardEnd) + margin)));

    for (auto& cache : knownSiteCaches) cache->setContig(ctx->shard.contig);
    mateFixer.setTrace((indelshiftTrace & 0x20) ? messageFile() : nullptr);
    mateFixer.reset(int32_t(needFrom));
    if (hasTargetIntervals) {
        intervalCursor = 0;
        auto it = targetIntervals.find(ctx->shard.contig);
        // A contig without target intervals gets a null pointer, and execCreateTarget then makes
        // no targets on it.
        contigIntervals = it == targetIntervals.end() ? nullptr : &it->second;
    }
}

// Handles one window: known sites first, then new targets, then the reads, and last the position
// from which the next step needs data. The from argument serves only the trace; targets resume at
// createdTo and reads at needFrom or at the last emitted read.
void Indelshift::Engine::step(uint32_t from, uint32_t to) {
    static ProfileCounters* const vcfTimer = ProfileTimer::lookup("vcfadvance");
    static ProfileCounters* const createTimer = ProfileTimer::lookup("execCreateTarget");
    static ProfileCounters* const fetchTimer = ProfileTimer::lookup("readfetch");
    static ProfileCounters* const alignTimer = ProfileTimer::lookup("execTargetAlign");

    // The shard's last window is stretched over the right margin, so that mates and targets
    // crossing the shard end are complete before the flush.
    if (to == ctx->shard.end) to = needTo;
    {
        ProfileTimer timer(vcfTimer);
        // The range begins at needFrom rather than at the window, because a target held back from
        // an earlier step may still ask for the sites around it.
        for (auto& cache : knownSiteCaches) cache->advance(needFrom, to);
    }
    {
        ProfileTimer timer(createTimer);
        // Starting where the last step stopped means that each position is examined for a target
        // once, even though reads are fetched over overlapping ranges.
        execCreateTarget(createdTo, to);
        createdTo = to;
    }
    uint32_t fetchFrom = needFrom;
    // Reads at the position of the last emitted one may still be waiting, so the fetch starts
    // there and skipEmitted drops those already handed over.
    if (lastEmitted) fetchFrom = std::max(fetchFrom, uint32_t(lastEmittedPos_));
    if (indelshiftTrace & 0x40) printMessage("s = %d e = %d s_ = %d \n", int(from), int(to), int(fetchFrom));

    ReadList reads;
    {
        ProfileTimer timer(fetchTimer);
        ctx->cache->getReads(fetchFrom, to, 0, reads);
    }
    const size_t fetched = reads.size();
    skipEmitted(reads);
    {
        ProfileTimer timer(alignTimer);
        if (pendingTargets.empty()) {
            emitReads(to, reads);
        } else {
            // makeTargets merges new positions only into the last target. All earlier ones are
            // therefore final and can be cleaned now, while the last needs the test below.
            RealignTarget last = std::move(pendingTargets.back());
            pendingTargets.pop_back();
            for (const RealignTarget& t : pendingTargets) {
                // Reads that end before the target go out first. This keeps the order and leaves
                // the target's own reads at the front of the list.
                emitReads(t.limit(), reads);
                separateReadsToClean(t, reads);
            }
            pendingTargets.clear();
            emitReads(last.limit(), reads);
            // The last target is complete once the window reaches its farthestPos, since a mark
            // from there on starts a new target. With farthestPos 5200 and a window ending at
            // 5000, a mark at 5100 could still join it, so it waits; a window ending at 5200
            // closes it.
            if (to == needTo || last.farthestPos <= 0 || to >= uint32_t(last.farthestPos)) {
                separateReadsToClean(last, reads);
                emitReads(to, reads);
            } else {
                const bool holds = last.cleanable();
                pendingTargets.push_back(std::move(last));
                // A target that cannot be cleaned holds no reads back, yet it stays pending
                // because later evidence may still merge into it.
                if (!holds) emitReads(to, reads);
            }
        }
        if (to == needTo) {
            // No window follows, so the highest limit lets all remaining reads out before the mate
            // fixer is flushed.
            emitReads(UINT32_MAX, reads);
            mateFixer.flush();
        }
    }

    // Finds where the next step must start: the smallest of the window end, a held target's start,
    // the last emitted read and the mate fixer's last location, but never before the present
    // needFrom. With a window end of 5000, a target at 4900, a last read at 4850, a mate fixer at
    // 4700 and needFrom 4000, the result is 4700.
    uint32_t b = to;
    if (!pendingTargets.empty()) {
        const RealignTarget& f = pendingTargets.front();
        if (f.eventStart >= 0) {
            const uint32_t m = std::max(f.start, uint32_t(f.eventStart));
            if (m > 0 && f.cleanable()) b = m;
        }
    }
    if (lastEmitted) b = std::max(needFrom, std::min(b, uint32_t(lastEmittedPos_)));
    const uint32_t newStart = std::max(needFrom, std::min(b, uint32_t(std::max(mateFixer.lastMateFixLoc, 0))));
    needFrom = newStart;

    if (indelshiftTrace & 0x80) {
        printMessage(
            "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu curr_mem=%d "
            "peak_mem=%d ",
            int(from), lastEmitted ? lastEmittedPos_ : -1, mateFixer.lastMateFixLoc, int(newStart),
            (unsigned long)fetched, int(residentMemoryBytes() >> 20), int(peakMemoryBytes() >> 20));
        if (pendingTargets.empty())
            printMessage("\n");
        else
            printMessage("remaining ev : %d-%d\n", pendingTargets.back().eventStart + 1,
                         pendingTargets.back().farthestPos + 1);
    }
}

// Removes the reads at the front of the list up to and including the last one handed over: if B
// was last, A B C D becomes C D. This needs the cache to return reads in the same order at each
// fetch.
void Indelshift::Engine::skipEmitted(ReadList& reads) {
    if (!lastEmitted) return;
    // The read is known by its address, checked against its position, flag
    // and name: a read freed by the cache never passes for it.
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        const Read* r = *it;
        if (r == lastEmitted && r->pos == lastEmittedPos_ && r->flag == lastEmittedFlag_ &&
            lastEmittedName_ == r->name) {
            reads.erase(reads.begin(), std::next(it));
            return;
        }
        // The list is ordered by position, so the read cannot turn up beyond its own position.
        if (r->pos > lastEmittedPos_) break;
    }
    if (reads.empty()) return;
    // Every read of the list must reach the output: losing track of the
    // last one handed over would drop the rest of the shard.
    throw std::logic_error("Indelshift: lost track of emitted reads at " + std::string(ctx->shard.contig) + ":" +
                           std::to_string(lastEmittedPos_ + 1));
}

// Hands reads to the mate fixer unchanged, from the front of the list, while they end at or before
// limit. Its callers use it for the stretches between targets.
void Indelshift::Engine::emitReads(uint32_t limit, ReadList& reads) {
    while (!reads.empty()) {
        Read* r = reads.front();
        // The end is exclusive, so with a limit of 1000 a read over [900, 1000) goes out. One over
        // [950, 1001) stops the loop, and shorter reads behind it wait as well, which keeps the
        // input order.
        if (uint32_t(r->end) > limit) break;
        noteEmitted(r);
        MateFixEntry* e = mateFixer.makeEntry(*r);
        if (indelshiftTrace & 0x1)
            printMessage("emit %s\n", realignRecordLine(e->record.get(), e->pos, e->matePos, e->isize).c_str());
        reads.pop_front();
        mateFixer.addRead(e, true);
    }
}

// Position, flag and name are copied beside the pointer, so that later steps need not look into a
// read the cache may have freed.
void Indelshift::Engine::noteEmitted(const Read* r) {
    lastEmitted = r;
    lastEmittedPos_ = r->pos;
    lastEmittedFlag_ = r->flag;
    lastEmittedName_ = r->name;
}

// True for reads that are written as they are, even inside a target. Duplicates are not among
// them: they can be realigned, though cleanReads leaves them out of the raw mismatch sum.
bool Indelshift::Engine::keepsAlignment(const Read& r) const {
    if (allReadGroups454) return true;
    if (r.status & (READ_STATUS_ZERO_MAPQ | READ_STATUS_BAD_MATE)) return true;
    if (r.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL)) return true;
    // The limit is inclusive: an insert size of 3000 or -3000 may still be realigned, one of 3001
    // may not.
    if (r.isize < -kMaxCleanIsize || r.isize > kMaxCleanIsize) return true;
    return anyReadGroup454 && r.readGroup && r.readGroup->platform && is454Platform(r.readGroup->platform);
}

// Takes the reads of one target off the list, cleans those that may move, and passes all of them
// to the mate fixer. A target that cannot be cleaned leaves the list alone, so its reads go out
// with a later emitReads.
void Indelshift::Engine::separateReadsToClean(const RealignTarget& target, ReadList& reads) {
    if (!target.cleanable()) return;
    static ProfileCounters* const timer = ProfileTimer::lookup("separateReadsToClean");
    static ProfileCounters* const cleanTimer = ProfileTimer::lookup("cleanRead");
    static ProfileCounters* const memTimer = ProfileTimer::lookup("cleanAlignedReadMem");
    if (indelshiftTrace & 0x4) {
        printMessage("%s:%d", ctx->shard.contig, target.eventStart + 1);
        if (target.eventStop > target.eventStart) printMessage("-%d", target.eventStop + 1);
        printMessage("\n");
    }
    RealignedMap realigned;
    std::vector<Read*> toClean, kept;
    {
        ProfileTimer scope(timer);
        bool tooMany = false;
        while (!reads.empty()) {
            Read* r = reads.front();
            // Reads starting at eventStop still belong to the target: with eventStop 500, a read
            // at 500 is taken and one at 501 ends the loop.
            if (uint32_t(r->pos) >= uint32_t(target.eventStop) + 1) break;
            noteEmitted(r);
            reads.pop_front();
            // The end is exclusive, so this read stops before the event and has nothing to
            // realign. It still joins the batch, as it is already off the list.
            if (r->end <= target.eventStart) {
                kept.push_back(r);
                continue;
            }
            (keepsAlignment(*r) ? kept : toClean).push_back(r);
            // The 20000th read trips this limit. The reads taken so far are written unchanged, and
            // the rest stay in the list for the calls that follow.
            if (kept.size() + toClean.size() > kMaxTargetReads) {
                tooMany = true;
                break;
            }
        }
        if (!tooMany && !toClean.empty()) {
            ProfileTimer clean(cleanTimer);
            cleanReads(target, toClean, realigned);
        }
        // Runs even when nothing was cleaned: the reads have been removed from the list and noted
        // as emitted, so this is their only way to the output.
        outputCleanedReads(toClean, kept, realigned);
    }
    ProfileTimer mem(memTimer);
    // The realigned reads are freed only after the output step, which builds its records from
    // them. Freeing them here also gives that cost its own timer.
    realigned.clear();
}

// Looks for a consensus that explains the reads better than the reference does, and puts the reads
// it changes into realigned. Candidates come from known indels first, then from gaps in the reads
// themselves. A read absent from realigned is written as it was, so each early return means no
// change.
void Indelshift::Engine::cleanReads(const RealignTarget& target, const std::vector<Read*>& reads,
                                    RealignedMap& realigned) {
    static ProfileCounters* const checkTimer = ProfileTimer::lookup("cleanReads_check");
    static ProfileCounters* const rangeTimer = ProfileTimer::lookup("cleanReads_getRange");
    static ProfileCounters* const coverTimer = ProfileTimer::lookup("cleanReads_getCoveredByRead");
    static ProfileCounters* const refTimer = ProfileTimer::lookup("cleanReads_fetchRef");
    static ProfileCounters* const knownTimer = ProfileTimer::lookup("cleanReads_generateAltConByKnown");
    static ProfileCounters* const readConTimer = ProfileTimer::lookup("cleanReads_generateAltConByRead");
    static ProfileCounters* const coopTimer = ProfileTimer::lookup("cleanReads_findBestConCoop");
    static ProfileCounters* const serialTimer = ProfileTimer::lookup("cleanReads_findBestCon");
    static ProfileCounters* const realignTimer = ProfileTimer::lookup("cleanReads_realignReads");
    const bool trace = indelshiftTrace & 0x2;
    auto recordLine = [](const Read& r) {
        BamRecordPtr b = makeBamRecord();
        r.toBam(b.get());
        return realignRecordLine(b.get(), b->core.pos, b->core.mpos, b->core.isize);
    };

    {
        ProfileTimer scope(checkTimer);
        if (reads.empty()) return;
        // After a full-buffer flush, reads near it may already be written.
        if (mateFixer.lastForcedFlushPos != -1 &&
            int64_t(reads.front()->pos) <= int64_t(mateFixer.lastForcedFlushPos) + maxIsize)
            return;
        if (trace) {
            printMessage("clean reads for %s:%d", ctx->shard.contig, target.eventStart + 1);
            if (target.eventStop > target.eventStart) printMessage("-%d", target.eventStop + 1);
            printMessage("\n");
            for (const Read* r : reads) printMessage("%s\n", recordLine(*r).c_str());
            printMessage("-----\n");
        }
    }

    int64_t leftmost, rightmost, refStart, refEnd;
    {
        ProfileTimer scope(rangeTimer);
        int lead, trail;
        reads.front()->countClippedHighQual(lead, trail, 0);
        // Reads come in position order, so the first one sets the left edge, while the right edge
        // needs all of them. A first read at 1000 with a lead of 10 gives 990, and a farthest end
        // of 1400 with a trail of 5 gives 1405; the padded window is then [960, 1435).
        leftmost = std::min<int64_t>(target.eventStop, std::max<int64_t>(0, int64_t(reads.front()->pos) - lead));
        rightmost = target.eventStart;
        for (const Read* r : reads) {
            r->countClippedHighQual(lead, trail, 0);
            rightmost = std::max<int64_t>(rightmost, int64_t(r->end) + trail);
        }
        refStart = leftmost < kWindowPad ? 0 : leftmost - kWindowPad;
        refEnd = rightmost + kWindowPad;
    }

    std::vector<char> covered;
    {
        ProfileTimer scope(coverTimer);
        // One flag per window position that lies between some read's start and end, deleted bases
        // included. Known indels that no read covers are dropped by it below.
        covered.assign(size_t(refEnd - refStart), 0);
        for (const Read* r : reads)
            for (int64_t p = std::max<int64_t>(r->pos, refStart); p < std::min<int64_t>(r->end, refEnd); ++p)
                covered[size_t(p - refStart)] = 1;
    }

    std::string window;
    {
        ProfileTimer scope(refTimer);
        window.resize(size_t(refEnd - refStart));
        const int got = ctx->reference->fetch(ctx->shard.contig, uint32_t(refStart), uint32_t(refEnd), window.data());
        // A failed read is no empty stretch: going on would write the reads
        // as if nothing needed cleaning.
        if (got < 0)
            throw std::runtime_error("Indelshift: failed to read the reference at " + std::string(ctx->shard.contig) +
                                     ":" + std::to_string(refStart + 1) + "-" + std::to_string(refEnd));
        if (got == 0) return;
        // The reference may return fewer bases than asked for, as at a contig's end. Everything
        // after this line takes the window's end from the text, not from refEnd.
        window.resize(size_t(got));
        if (trace) printMessage("leftMostIndex=%d ref=%s\n", int(refStart + 1), window.c_str());
    }
    const int64_t windowEnd = refStart + int64_t(window.size());
    const int rs = int(refStart);

    std::vector<Consensus> consensuses;
    // Candidates with the same sequence are kept once. Known sites are added first, so they win
    // over an equal candidate made from a read.
    std::unordered_set<std::string> sequences;
    {
        ProfileTimer scope(knownTimer);
        std::vector<const VCFCache::Event*> events;
        for (auto& cache : knownSiteCaches) {
            // Known sites under reads that reach past the window step.
            cache->advance(needFrom, uint32_t(std::max<int64_t>(rightmost, needFrom)));
            cache->query(uint32_t(leftmost), uint32_t(rightmost), events);
        }
        // Each event moves to used at the first read that touches it and is erased from events, so
        // it is taken once however many reads cover it.
        std::vector<const VCFCache::Event*> used;
        for (const Read* r : reads) {
            for (auto it = events.begin(); it != events.end();) {
                if ((*it)->end >= r->pos && (*it)->start < r->end) {
                    used.push_back(*it);
                    it = events.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const VCFCache::Event* ev : used) {
            if (ev->end < leftmost || ev->start >= rightmost) continue;
            const std::string_view ref = ev->column(VCFCache::Event::REF);
            const std::string_view alt = ev->column(VCFCache::Event::ALT);
            if (alt.find(',') != std::string_view::npos) continue;
            if (ref.size() == 1 && alt.size() == 1) continue;
            if (knownEventType(alt, ref.size()) != KNOWN_INDEL) continue;
            // Only plain insertions and deletions with one alternative pass: A to ATG and ATG to A
            // do, ATG to AT does not, because neither side is a single base. The next test asks
            // for a shared first base as the anchor.
            if (!((ref.size() == 1 && alt.size() > 1) || (alt.size() == 1 && ref.size() > 1))) continue;
            if (ref[0] != alt[0]) continue;
            // The whole reference allele must lie inside the window, with at least one base left
            // after it.
            if (ev->start < refStart || int64_t(ev->start) + int64_t(ref.size()) >= windowEnd) continue;
            bool isCovered = false;
            for (int64_t p = ev->start; p < std::min<int64_t>(ev->end, windowEnd) && !isCovered; ++p)
                isCovered = covered[size_t(p - refStart)];
            if (!isCovered) continue;
            Consensus k;
            createConsensus(window, rs, ev->start, int(ref.size()), alt, k);
            if (sequences.insert(k.sequence).second) consensuses.push_back(std::move(k));
        }
        if (trace) {
            printMessage("altConsenses from knownIndels:\n");
            for (const Consensus& k : consensuses) printMessage("%s\n", consensusLine(k).c_str());
        }
    }

    // owned and aligned grow together, so an index from the best consensus names the same read in
    // both. refReads only feeds the trace.
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> aligned;
    std::vector<const Read*> refReads;
    uint64_t totalRawMismatchSum = 0;
    {
        ProfileTimer scope(readConTimer);
        for (const Read* r : reads) {
            if (r->nCigar == 0) {
                refReads.push_back(r);
                continue;
            }
            auto x = std::make_unique<AlignedRead>(*r);
            x->mismatchScore = mismatchQualitySum(*r, x->bases, window, rs, x->leadClip, x->trailClip, 0, INT_MAX);
            // A read without mismatch cost on the reference has nothing to gain, so it takes no
            // part in the choice of a consensus.
            if (x->mismatchScore < 1) {
                refReads.push_back(r);
                continue;
            }
            int nAligned = 0;
            std::vector<uint32_t> core;
            for (int i = 0; i < r->nCigar; ++i) {
                const uint32_t c = r->cigarAt(i), code = bam_cigar_op(c);
                if (code == BAM_CMATCH || code == BAM_CEQUAL || code == BAM_CDIFF) ++nAligned;
                core.push_back(c);
            }
            // Exactly two match operations, as in 10S40M2D60M, let a read offer its own gap as a
            // candidate. Reads with another count are still scored against the candidates.
            const bool single = nAligned == 2;
            if (single) {
                auto clip = [](uint32_t c) {
                    const uint32_t code = bam_cigar_op(c);
                    return code == BAM_CSOFT_CLIP || code == BAM_CHARD_CLIP || code == BAM_CPAD;
                };
                while (!core.empty() && clip(core.front())) core.erase(core.begin());
                while (!core.empty() && clip(core.back())) core.pop_back();
                core = leftAlignIndel(core, window, std::string_view(x->bases, size_t(r->len)),
                                      int(int64_t(r->pos) - refStart), x->leadClip);
                // Moving the gap left can bring a deletion to the front, where it has no bases
                // before it and means nothing, so it is dropped.
                if (!core.empty() && bam_cigar_op(core.front()) == BAM_CDEL) core.erase(core.begin());
                // Kept with the read's clips, so the cigar always covers its bases.
                x->setCigar(core);
            }
            x->alignedScore = alignedMismatchSum(*r, x->bases, window, rs);
            // Duplicates stay in aligned but add nothing to the sum from which the improvement is
            // measured.
            if (!(r->flag & BAM_FDUP)) totalRawMismatchSum += uint64_t(x->mismatchScore);
            if (single) {
                Consensus k;
                const bool made = createConsensusFromRead(window, rs, *x, k);
                // The consensus is copied instead of moved, because the trace below still prints
                // it.
                if (made && sequences.insert(k.sequence).second) consensuses.push_back(k);
                if (trace && made)
                    printMessage("generate consensus by read:\n%s%s\n\n", alignedReadLine(*x).c_str(),
                                 consensusLine(k).c_str());
            }
            aligned.push_back(x.get());
            owned.push_back(std::move(x));
        }
        if (trace) {
            printMessage("From reads totalRawMismatchSum=%lu\naltConsenses:\n", (unsigned long)totalRawMismatchSum);
            for (const Consensus& k : consensuses) printMessage("%s\n", consensusLine(k).c_str());
            printMessage("refReads:\n");
            for (const Read* r : refReads) printMessage("%s\n", recordLine(*r).c_str());
            printMessage("altReads:\n");
            for (const AlignedRead* x : aligned) printMessage("%s", alignedReadLine(*x).c_str());
        }
    }

    BestConsensus best;
    // The pool is used when reads times candidates exceed chunkSize and there are at least two
    // candidates. With chunkSize 1000, 300 reads and 4 candidates make 1200 and are shared out; a
    // chunkSize of 0 keeps the search on this thread.
    if (chunkSize >= 1 && ctx->coop && uint64_t(aligned.size()) * consensuses.size() > uint64_t(chunkSize) &&
        consensuses.size() >= 2) {
        ProfileTimer scope(coopTimer);
        best = findBestConCoop(window, rs, aligned, consensuses, chunkSize, ctx->coop);
    } else {
        ProfileTimer scope(serialTimer);
        best = findBestCon(window, rs, aligned, consensuses);
    }
    // No consensus gives -1, which fails the threshold. A raw sum of 900 against a consensus sum
    // of 840 gives 6.0 and passes; against 851 it gives 4.9 and the reads stay as they are.
    const double improvement =
        best.index < 0 ? -1.0 : (double(totalRawMismatchSum) - consensuses[size_t(best.index)].mismatchSum) * 0.1;
    if (trace) {
        printMessage("bestConsensus:%s\nreadIdx",
                     best.index < 0 ? "" : consensusLine(consensuses[size_t(best.index)]).c_str());
        for (size_t i = 0; i < best.reads.size(); ++i) printMessage(":%d-%d", best.reads[i], best.offsets[i]);
        printMessage("\nrealign improve:%d*0.001\n", int(std::lround(improvement * 1000)));
    }

    if (improvement >= kMinImprovement) {
        ProfileTimer scope(realignTimer);
        Consensus& k = consensuses[size_t(best.index)];
        // The gap is moved left before any read is updated, because updateRead works from this
        // consensus, cigar included.
        k.cigar = leftAlignIndel(k.cigar, window, k.sequence, k.start, k.start);
        if (trace) printMessage("left aligned bestConsensus:%s\nupdated reads:\n", consensusLine(k).c_str());
        for (size_t i = 0; i < best.reads.size(); ++i)
            if (!updateRead(k, rs, *aligned[size_t(best.reads[i])], best.offsets[i])) break;
        // A second condition beside the score: unless the columns with mismatches get fewer,
        // realigned stays empty and the updates made above are not written.
        if (mismatchColumnsReduced(aligned, window, rs)) {
            for (int index : best.reads) {
                AlignedRead& x = *aligned[size_t(index)];
                if (!x.isAlignmentChanged(kWindow)) continue;
                // A moved read gains 10 in mapping quality up to 254: 60 becomes 70 and 250
                // becomes 254. The value 255 means "not available" in SAM and is kept.
                x.realignedMappingQual = x.read.mapq == 255 ? 255 : std::min(int(x.read.mapq) + 10, 254);
                x.computeNm(window, rs);
                if (trace) printMessage("%s", alignedReadLine(x).c_str());
                // The key is the address of the input read, which outputCleanedReads looks up.
                // Ownership moves to the map, so the reads outlive this call.
                realigned[&x.read] = std::move(owned[size_t(index)]);
            }
        }
    }
}

// Turns a target's reads into mate fixer entries, using the realigned form where there is one, and
// adds them in sorted order. Sorting is needed because realignment can change start positions and
// because kept and cleaned reads were collected apart.
void Indelshift::Engine::outputCleanedReads(const std::vector<Read*>& toClean, const std::vector<Read*>& kept,
                                            RealignedMap& realigned) {
    static ProfileCounters* const timer = ProfileTimer::lookup("outputCleanedReads");
    ProfileTimer scope(timer);
    std::vector<MateFixEntry*> batch;
    batch.reserve(toClean.size() + kept.size());
    for (const Read* r : kept) batch.push_back(mateFixer.makeEntry(*r));
    for (const Read* r : toClean) {
        auto found = realigned.find(r);
        if (found == realigned.end()) {
            batch.push_back(mateFixer.makeEntry(*r));
            continue;
        }
        AlignedRead& x = *found->second;
        // The new record is marked as modified and carries the original one along, so the entry
        // holds both alignments.
        MateFixEntry* e = mateFixer.makeEntry(BamRecordPtr(x.makeRecord(true)));
        e->ownFlags |= MATE_FIX_MODIFIED;
        e->original = x.originalRecord();
        // Later reads start at or after this one's own position.
        e->sourcePos = r->pos;
        batch.push_back(e);
    }
    if (indelshiftTrace & 0x2) {
        auto line = [](const MateFixEntry* e) {
            return realignRecordLine(e->record.get(), e->pos, e->matePos, e->isize);
        };
        printMessage("readsNotToClean:\n");
        // The trace comes before the sort, since only then do the first kept.size() entries match
        // the kept reads.
        for (size_t i = 0; i < kept.size(); ++i) printMessage("%s\n", line(batch[i]).c_str());
        printMessage("readsToClean:\n");
        for (size_t i = kept.size(); i < batch.size(); ++i) printMessage("%s\n", line(batch[i]).c_str());
        printMessage("-----\n");
    }
    // Entries that compare equal stay in the order they were added, kept reads before cleaned
    // ones, so the output order is fixed.
    std::stable_sort(batch.begin(), batch.end(),
                     [](const MateFixEntry* a, const MateFixEntry* b) { return compareMateFixEntries(*a, *b) < 0; });
    for (MateFixEntry* e : batch) {
        if (indelshiftTrace & 0x1)
            printMessage("emit %s\n", realignRecordLine(e->record.get(), e->pos, e->matePos, e->isize).c_str());
        mateFixer.addRead(e, false);
    }
}

// Makes the targets of [from, to). With target intervals, a range that touches none of them
// returns before any marking is done.
void Indelshift::Engine::execCreateTarget(uint32_t from, uint32_t to) {
    if (to < from + 1) return;
    if (hasTargetIntervals) {
        if (!contigIntervals) return;
        const auto& list = *contigIntervals;
        while (size_t(intervalCursor) < list.size() && list[size_t(intervalCursor)].end <= from) ++intervalCursor;
        if (size_t(intervalCursor) >= list.size()) return;
        if (list[size_t(intervalCursor)].start >= to) return;
    }
    positionMarks.assign(to - from, PositionMark());
    // Known sites must come before reads: they assign farthestPos outright, while reads only raise
    // it. In the other order a site ending at 1005 could replace a read end of 1100 and cut the
    // target short.
    markKnownSites(from, to);
    markReads(from, to);
    makeTargets(from, to);
}

// Marks the positions of known variants. An event that crosses a window edge is marked only inside
// [from, to); the next step marks the remainder.
void Indelshift::Engine::markKnownSites(uint32_t from, uint32_t to) {
    const bool trace = indelshiftTrace & 0x10;
    std::vector<const VCFCache::Event*> events;
    for (auto& cache : knownSiteCaches) cache->query(from, to, events);
    for (const VCFCache::Event* ev : events) {
        if (ev->start < 0 || uint32_t(ev->start) >= to || ev->end <= 0 || uint32_t(ev->end) <= from) continue;
        const uint32_t start = uint32_t(ev->start);
        const std::string_view ref = ev->column(VCFCache::Event::REF);
        const std::string_view alt = ev->column(VCFCache::Event::ALT);
        const char* id = ev->column(VCFCache::Event::ID);
        const size_t refLen = ref.size();
        if (refLen == 1 && alt.size() == 1) {
            if (start < from) continue;
            PositionMark& m = positionMarks[start - from];
            // A point mark alone sets no farthestPos. The reads over the position supply it in
            // markReads, and makeTargets skips the position if none does.
            m.flags |= MARK_POINT;
            if (trace && inShard(start)) printMessage("locus:%d set point event by event %s\n", int(start + 1), id);
            if (m.flags & MARK_INDEL) {
                m.farthestPos = int32_t(start + 1);
                if (trace && inShard(start))
                    printMessage("locus:%d set by event %s farestPos=%d\n", int(start + 1), id, m.farthestPos);
            }
            continue;
        }
        const int type = knownEventType(alt, refLen);
        if (type == KNOWN_SYMBOLIC) continue;
        if (type == KNOWN_INDEL && refLen == 1 && alt.find(',') == std::string_view::npos && start >= from) {
            PositionMark& m = positionMarks[start - from];
            // An insertion is marked on the base before it. For A to ATT at position 999, the mark
            // is on 999, farthestPos is 1000, and makeTargets gives the target a stop of 1000.
            m.flags |= MARK_INDEL | MARK_INSERTION | MARK_KNOWN;
            m.farthestPos = int32_t(start + 1);
            if (trace && inShard(start))
                printMessage("locus:%d set insert by event %s farestPos=%d\n", int(start + 1), id, m.farthestPos);
            continue;
        }
        // All bases of the reference allele are marked: ACGT to A at 999 marks 999 to 1002, each
        // with farthestPos 1003.
        for (size_t k = 0; k < refLen; ++k) {
            const uint64_t p = uint64_t(start) + k;
            if (p >= to) break;
            if (p < from) continue;
            PositionMark& m = positionMarks[p - from];
            const bool show = trace && inShard(uint32_t(p));
            // This type sets no mark of its own; it only resets farthestPos where an indel is
            // already marked.
            if (type == KNOWN_MNP) {
                if (m.flags & MARK_INDEL) {
                    m.farthestPos = int32_t(start + refLen);
                    if (show) printMessage("locus:%d set by event %s farestPos=%d\n", int(p + 1), id, m.farthestPos);
                }
                continue;
            }
            if (type == KNOWN_SNP || type == KNOWN_MIXED) {
                m.flags |= MARK_POINT;
                if (show) printMessage("locus:%d set point event by event %s\n", int(p + 1), id);
                if (type == KNOWN_SNP && (m.flags & MARK_INDEL)) {
                    m.farthestPos = int32_t(p + 1);
                    if (show) printMessage("locus:%d set by event %s farestPos=%d\n", int(p + 1), id, m.farthestPos);
                }
            }
            if (type == KNOWN_INDEL || type == KNOWN_MIXED) {
                m.flags |= MARK_INDEL | MARK_KNOWN;
                m.farthestPos = int32_t(start + refLen);
                if (show) printMessage("locus:%d set indel by event %s farestPos=%d\n", int(p + 1), id, m.farthestPos);
            }
        }
    }
}

// Marks deletions and insertions seen in the reads, and raises farthestPos at marked positions to
// the end of the farthest read over them. That value later decides which positions share a target.
void Indelshift::Engine::markReads(uint32_t from, uint32_t to) {
    const bool trace = indelshiftTrace & 0x10;
    ReadList reads;
    ctx->cache->getReads(from, to, int(shift_->targetReadMask), reads);
    // Every read's deletion and match steps within [from, to), and the base
    // before each insertion, to `step(read, kind, lo, hi)` and
    // `insertion(read, p)`.
    auto walk = [&](auto&& step, auto&& insertion) {
        for (const Read* r : reads) {
            if (r->pos < 0 || r->end <= r->pos) continue;
            uint32_t beg = std::max(from, uint32_t(r->pos));
            uint32_t end = std::min(to, uint32_t(r->end));
            const uint16_t f = r->flag;
            const bool opposite = bool(f & BAM_FREVERSE) != bool(f & BAM_FMREVERSE);
            // For mapped pairs on opposite strands, the bases outside the fragment are left out. A
            // forward read at 1000 with an isize of 80 and its mate at 1000 counts up to 1080 even
            // if it ends at 1100; a reverse read counts from its mate's start.
            if (r->isize != 0 && r->isize <= 100 && !(f & (BAM_FUNMAP | BAM_FMUNMAP)) && (f & BAM_FPAIRED) &&
                opposite) {
                if (!(f & BAM_FREVERSE)) {
                    if (int64_t(r->pos) <= int64_t(r->mpos) + r->isize)
                        end = uint32_t(std::min<int64_t>(end, int64_t(r->pos) + std::abs(int64_t(r->isize))));
                } else if (int64_t(r->mpos) + 1 < r->end) {
                    beg = uint32_t(std::max<int64_t>(beg, r->mpos));
                }
            }
            if (beg >= end) continue;
            CigarCursor c;
            CigarCursor::init(*r, c, beg, end, CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
            while (CigarCursor::next(*r, c)) {
                if (c.sloc >= to || c.eloc <= from) continue;
                if (c.kind != CIGAR_KIND_DEL && c.kind != CIGAR_KIND_MATCH) continue;
                step(r, c.kind, std::max(c.sloc, from), std::min(c.eloc, to));
                // An insertion has no reference bases, so it is reported at the last base of the
                // step before it. In a window [1000, 2000), a step ending at 2000 marks 1999,
                // while one ending at 1000 was for the window before; this way no insertion is
                // marked twice.
                if (c.nextKind == CIGAR_KIND_INS && c.eloc <= to && c.eloc > from) insertion(r, c.eloc - 1);
            }
        }
    };

    if (trace) {
        // Read by read and base by base, as the trace lines tell it.
        walk(
            [&](const Read* r, int kind, uint32_t lo, uint32_t hi) {
                for (uint32_t p = lo; p < hi; ++p) {
                    PositionMark& m = positionMarks[p - from];
                    const bool show = inShard(p);
                    if (kind == CIGAR_KIND_DEL) {
                        m.flags |= MARK_INDEL;
                        m.farthestPos = std::max(m.farthestPos, r->end);
                        if (show)
                            printMessage("locus:%d set del by read %s farestPos=%d\n", int(p + 1), r->name,
                                         m.farthestPos);
                    } else if (r->end > m.farthestPos) {
                        m.farthestPos = r->end;
                        if (show)
                            printMessage("locus:%d update farestPos by read %s farestPos=%d\n", int(p + 1), r->name,
                                         m.farthestPos);
                    }
                }
            },
            [&](const Read* r, uint32_t p) {
                PositionMark& m = positionMarks[p - from];
                m.flags |= MARK_INDEL | MARK_INSERTION;
                m.farthestPos = std::max(m.farthestPos, r->end);
                if (inShard(p))
                    printMessage("locus:%d set insertion by read %s farestPos=%d\n", int(p + 1), r->name,
                                 m.farthestPos);
            });
        return;
    }

    // Every update of a farthest position takes the larger value, so the
    // order does not matter, and only marked positions become targets: the
    // marks first, then the farthest ends of the steps over marked positions
    // alone (most windows have none).
    coveringSteps.clear();
    walk(
        [&](const Read* r, int kind, uint32_t lo, uint32_t hi) {
            if (kind == CIGAR_KIND_DEL)
                for (uint32_t p = lo; p < hi; ++p) positionMarks[p - from].flags |= MARK_INDEL;
            // Steps are stored as offsets from the window start, to be compared with markedOffsets
            // once all marks are known.
            coveringSteps.push_back({lo - from, hi - from, r->end});
        },
        [&](const Read* r, uint32_t p) {
            positionMarks[p - from].flags |= MARK_INDEL | MARK_INSERTION;
            coveringSteps.push_back({p - from, p - from + 1, r->end});
        });
    markedOffsets.clear();
    for (uint32_t k = 0; k < to - from; ++k)
        if (positionMarks[k].flags & (MARK_INDEL | MARK_POINT)) markedOffsets.push_back(k);
    if (markedOffsets.empty()) return;
    for (const CoveringStep& s : coveringSteps) {
        // Jumps to the first mark inside the step: with marks at 10, 40 and 90, a step over [30,
        // 80) updates only 40.
        auto it = std::lower_bound(markedOffsets.begin(), markedOffsets.end(), s.lo);
        for (; it != markedOffsets.end() && *it < s.hi; ++it) {
            PositionMark& m = positionMarks[*it];
            m.farthestPos = std::max(m.farthestPos, s.readEnd);
        }
    }
}

// Turns marks into targets in ascending order, so only the last pending target can ever take in a
// new position. That target may come from an earlier step, which is how targets grow across
// windows.
void Indelshift::Engine::makeTargets(uint32_t from, uint32_t to) {
    for (uint32_t p = from; p < to; ++p) {
        if (hasTargetIntervals) {
            const auto& list = *contigIntervals;
            while (size_t(intervalCursor) < list.size() && list[size_t(intervalCursor)].end <= p) ++intervalCursor;
            if (size_t(intervalCursor) >= list.size()) return;
            if (p < list[size_t(intervalCursor)].start) continue;
        }
        const PositionMark& m = positionMarks[p - from];
        // A farthestPos of -1 means that neither a known site nor a read set it, so there is
        // nothing to realign here.
        if (!(m.flags & (MARK_INDEL | MARK_POINT)) || m.farthestPos == -1) continue;
        RealignTarget n;
        n.contig = ctx->shard.contig;
        n.start = p;
        // An insertion lies between two bases, so its target reaches one position further than
        // that of a deletion or a point.
        n.stop = (m.flags & MARK_INSERTION) ? p + 1 : p;
        n.farthestPos = m.farthestPos;
        n.kind = ((m.flags & MARK_INDEL) ? TARGET_INDEL : 0) | ((m.flags & MARK_POINT) ? TARGET_POINT : 0);
        n.known = m.flags & MARK_KNOWN;
        // Only indel marks set the event bounds. A target of point marks alone leaves them unset
        // until an indel target merges with it.
        if (m.flags & MARK_INDEL) {
            n.eventStart = int32_t(n.start);
            n.eventStop = int32_t(n.stop);
        }
        if (m.flags & MARK_POINT) n.pointPositions.push_back(int32_t(n.start));
        if ((indelshiftTrace & 0x8) && inShard(p)) {
            printMessage("locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", n.contig, int(n.start + 1),
                         int(n.stop + 1), (m.flags & MARK_INDEL) ? 't' : 'f', (m.flags & MARK_POINT) ? 't' : 'f',
                         (m.flags & MARK_INSERTION) ? 't' : 'f', n.farthestPos);
            printMessage("Event: start=%d stop=%d farestPos:%d\n", n.eventStart == -1 ? -1 : n.eventStart + 1,
                         n.eventStop == -1 ? -1 : n.eventStop + 1, n.farthestPos);
        }
        // farthestPos is exclusive: with 1100 in the last target, a mark at 1099 merges into it
        // and one at 1100 starts a new target.
        if (pendingTargets.empty() || pendingTargets.back().farthestPos < 1 ||
            uint32_t(pendingTargets.back().farthestPos) <= n.start)
            pendingTargets.push_back(std::move(n));
        else
            pendingTargets.back().merge(n);
    }
}

namespace {
TemplateAlgoBuilder<Indelshift> indelshiftBuilder("Indelshift", "");
}  // namespace
