/*
 * Writes a text line for each selected paired read, placed at its mate's position so that a later
 * pass holding the mate can look it up. Each engine sorts a window's reads by 5' position,
 * orientation and mate contig, and writes lines to a part file of its own. stop() wraps that part
 * in a result, accumulate() feeds it to the shared sorter, and close() finishes the sorted output.
 * open() has to give the sorter its pool and temporary directory before any part arrives.
 */
#include "algo/preprocess/Pairtally.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/partial/PartialRecord.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "readdata/BamInputSet.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

TemplateAlgoBuilder<Pairtally> pairtallyBuilder("Pairtally", "");

}  // namespace

// The 5' end with clipped bases counted back in. A forward read at 100 with 3 leading clipped
// bases gives 97; a reverse read with exclusive end 150 and 5 trailing ones gives 154. Near the
// contig's start the result can be negative.
int32_t readFivePrime(const Read& read) {
    int lead = 0, trail = 0;
    read.countClippedHighQual(lead, trail, 0);
    if (read.flag & BAM_FREVERSE) return read.end + trail - 1;
    return read.pos - lead;
}

// Sums the base qualities of 15 and up: 14, 15 and 30 give 45. A read without bases or qualities
// scores 0.
int32_t readDuplicateScore(const Read& read) {
    const uint8_t* qual = read.len > 0 ? read.getQual() : nullptr;
    int32_t score = 0;
    for (int32_t i = 0; qual && i < read.len; ++i)
        if (qual[i] >= 15) score += qual[i];
    return score;
}

Pairtally::Pairtally(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    if (ctx->intervals) throw std::invalid_argument("Pairtally: interval not supported.");
    modeMask = modeBit(TRAVERSAL_MODE);

    AlgoOptions options;
    // Below 1: the default.
    options.integer("readahead", readahead)
        .range(OptionRange::finite())
        .integer("readbehind", readbehind)
        .range(OptionRange::finite())
        .custom("fun", 1, "Function (default: score_info)",
                [this](const char* arg) {
                    if (strcmp(arg, "score_info") == 0)
                        function = SCORE_INFO;
                    else if (strcmp(arg, "fixmate") == 0)
                        function = FIXMATE;
                    else
                        throw std::invalid_argument(std::string("Pairtally: unknown function ") + arg);
                })
        .words({"score_info", "fixmate"}, AlgoOptions::WordCase::EXACT)
        .shownAs([this] { return std::string(function == SCORE_INFO ? "score_info" : "fixmate"); })
        .integer("pair_start_dist_thr", pair_start_dist_thr)
        .range(OptionRange::count())
        .integer("score_info_reduce", score_info_reduce)
        .range(OptionRange::between(0, 1))
        .custom("fixmate", 0, nullptr, [this](const char*) { fixmate = 1; })
        .integer("block_size", block_size, 1, INT32_MAX)
        .usage(
            "Usage for %s:\n  olvex -i input.bam [olvex_options] \\\n"
            "         --algo %s --fun score_info [algo_options] score.txt[.gz]\n\n");
    // Returning here leaves the sorter null, which is why close() and the destructor test it.
    if (!options.parse(*this, argc, argv)) return;

    if (function == FIXMATE) fixmate += 2;
    // Both masks drop secondary and supplementary reads. Without fixmate, reads that are unmapped
    // or whose mate is unmapped go too.
    readFlagMask = fixmate ? 0x900 : 0x90C;
    checkInputs(false, true);
    output = options.args().front();
    if (int err = Algo::outputCreatable(output))
        throw std::invalid_argument("Pairtally: cannot open file " + output + ", " + strerror(err));

    // The order matters, since the default readbehind follows the final readahead: with readahead
    // 1000 and readbehind unset below 1, the reach back becomes 2000.
    if (readahead < 1) readahead = 600;
    if (readbehind < 1) readbehind = 2 * readahead;
    // A read is considered up to readahead bases behind its window while the
    // list reaches readbehind bases back: a shorter reach drops reads.
    if (readbehind < readahead)
        throw std::invalid_argument(name + ": readbehind " + std::to_string(readbehind) + " is below readahead " +
                                    std::to_string(readahead));

    sorter = std::make_unique<VcfSorter>(name, &ctx->cache->getInputSet()->contigs, output, block_size);
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
}

// Without close the run failed: the lines gathered so far are not the
// output.
Pairtally::~Pairtally() {
    if (sorter) sorter->discard();
}

void Pairtally::open() {
    Algo::open();
    sorter->pool = ctx->coop;
    sorter->tmpDir = ctx->tempDir;
    // A sharded run's score file is a part: its header records the run and
    // its range, so that Twinflag takes it only with the other parts.
    if (ctx->mode == SHARDED_TRAVERSAL_MODE) {
        VCFHeader header;
        for (const Contig& c : ctx->cache->getInputSet()->contigs)
            header.addDefinition("contig", c.name, "length", std::to_string(c.length).c_str(), "assembly", "unknown",
                                 nullptr);
        addPartialRecordLine(header, *this);
        sorter->setHeader(header);
    }
}

// Takes ownership of the result, so it is freed on every path; a null one or one of another type
// adds nothing.
void Pairtally::accumulate(const Shard*, Algo::Result* result) {
    std::unique_ptr<Algo::Result> owned(result);
    auto* shard = dynamic_cast<Result*>(owned.get());
    if (!shard) return;
    shard->part.addTo(*sorter, name);
}

void Pairtally::close() {
    if (!sorter) return;
    // Moving the sorter out leaves the member null, so the destructor does not discard what
    // finish() produces.
    std::unique_ptr<VcfSorter> s = std::move(sorter);
    s->pool = ctx->coop;
    s->finish();
}

Algo::Engine* Pairtally::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

Pairtally::Engine::Engine(AlgoContext* ctx, Pairtally* algo)
    : Algo::Engine(ctx, algo), output(algo->output), owner(algo) {}

Pairtally::Engine::~Engine() {
    if (part) fclose(part);
}

void Pairtally::Engine::start() {
    Algo::Engine::start();
    windows.start(*ctx, uint32_t(owner->readahead));
    needFrom = minusClamped(windows.pendingFrom(), uint32_t(owner->readbehind));
    // The grid does not line up with the shard, so its last window may need reads from beyond the
    // shard's end.
    needTo = std::max(needTo, windows.readEnd());
    writeErrno = 0;
    shardPart = ShardPart::withStream(*this, output, 0, owner->name + ": cannot open file ", part);
}

void Pairtally::Engine::step(uint32_t, uint32_t to) {
    static ProfileCounters* const fetchTimer = ProfileTimer::lookup("fetch");
    static ProfileCounters* const calcTimer = ProfileTimer::lookup("calc");
    const uint32_t behind = uint32_t(owner->readbehind), ahead = uint32_t(owner->readahead);
    HandledWindow w;
    // A step may complete no window or several; a window not yet complete waits for a later step.
    while (windows.next(to, w)) {
        {
            ProfileTimer timer(fetchTimer);
            reads.clear();
            // The list is wider than the handled range because reads sharing a 5' position can
            // start at different places, and they have to be seen together for the sort and the
            // reduction.
            ctx->cache->getReads(minusClamped(w.from, behind), w.last ? plusClamped(w.to, ahead) : w.to, 0, reads);
        }
        ProfileTimer timer(calcTimer);
        writeScoreInfo(w.handleFrom, w.handleTo, reads);
    }
    needFrom = minusClamped(windows.pendingFrom(), behind);
}

// Every test of a line but the reduction, which needs the sorted neighbours.
bool Pairtally::Engine::selected(const Read& r, uint32_t lo, uint32_t hi) const {
    if (r.maskWord() & owner->readFlagMask) return false;
    if (!(r.flag & BAM_FPAIRED)) return false;
    // Mates on two different contigs skip the distance test; on one contig, or with either contig
    // unknown, starts closer than the threshold rule the read out.
    if (r.tid == r.mtid || r.tid < 0 || r.mtid < 0) {
        if (std::abs(int64_t(r.pos) - int64_t(r.mpos)) < owner->pair_start_dist_thr) return false;
    }
    // The cast turns a negative position into a huge number, so it fails the upper bound.
    if (uint32_t(r.pos) < lo || uint32_t(r.pos) >= hi) return false;
    return r.mateContigName() != nullptr;
}

void Pairtally::Engine::writeScoreInfo(uint32_t lo, uint32_t hi, const ReadList& list) {
    entries_.clear();
    // Most windows have no read to write (mates start within the distance
    // threshold): they need neither the 5' keys nor the sort.
    if (std::none_of(list.begin(), list.end(), [&](const Read* r) { return selected(*r, lo, hi); })) return;
    // The order counts the whole list from 1, including reads that get no line, so it gives the
    // read's place in the list and not among the written lines.
    int32_t order = 0;
    for (Read* r : list) {
        int32_t orientation = ((r->flag & BAM_FREVERSE) ? 1 : 0) + ((r->flag & BAM_FMREVERSE) ? 2 : 0);
        int32_t mateContig = r->mateContigName() ? r->mtid : -1;
        entries_.push_back({r, readFivePrime(*r), mateContig, orientation, ++order});
    }
    std::sort(entries_.begin(), entries_.end(), [](const SortEntry& a, const SortEntry& b) {
        // Compared as unsigned, negative 5' positions sort after all others. Equal ones still end
        // up side by side, which the reduction depends on.
        if (a.fivePrime != b.fivePrime) return uint32_t(a.fivePrime) < uint32_t(b.fivePrime);
        if (a.orientation != b.orientation) return a.orientation < b.orientation;
        if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
        // The order is unique within the list, so no two entries tie and the result does not
        // depend on the sort being stable.
        return a.order < b.order;
    });

    const bool reduce = owner->fixmate == 0 && owner->score_info_reduce != 0;
    auto sameKey = [](const SortEntry& a, const SortEntry& b) {
        return a.fivePrime == b.fivePrime && a.mateContig == b.mateContig && a.orientation == b.orientation;
    };
    for (size_t i = 0; i < entries_.size(); ++i) {
        const SortEntry& e = entries_[i];
        const Read& r = *e.read;
        if (!selected(r, lo, hi)) continue;
        // Equal keys are adjacent after the sort, so checking both neighbours is enough. For keys
        // A, A, B both A reads are written and B is dropped. A neighbour counts even if it is not
        // selected itself.
        if (reduce &&
            !((i > 0 && sameKey(entries_[i - 1], e)) || (i + 1 < entries_.size() && sameKey(entries_[i + 1], e))))
            continue;
        // The name comes last because the loader takes everything after the fifth ';' as the name,
        // so one containing ';' stays whole.
        int rc = fprintf(part, "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s\n", r.mateContigName(), uint32_t(r.mpos) + 1,
                         e.fivePrime, r.end, readDuplicateScore(r), int32_t(r.maskWord()), e.order, r.name);
        // Keeps the first failure, with EIO standing in when errno is 0; stop() reports it.
        if (rc < 0 && !writeErrno) writeErrno = errno ? errno : EIO;
    }
}

Algo::Result* Pairtally::Engine::stop() {
    // fclose may not report a write that failed earlier: the stream's error
    // state and the first failed write count too.
    FILE* fp = part;
    // Cleared before closing, so the destructor cannot close the stream a second time if this
    // method throws.
    part = nullptr;
    int err = writeErrno;
    if (!err && ferror(fp)) err = EIO;
    if (fclose(fp) != 0 && !err) err = errno;
    if (err) {
        std::runtime_error failure(errorMessage("%s: Failed to close file %s: %s\n", owner->name.c_str(),
                                                shardPart.path().c_str(), strerror(err)));
        // The failed part is removed before the throw, so no incomplete file is left for
        // accumulate().
        shardPart.remove();
        throw failure;
    }
    return new Result(std::move(shardPart));
}
