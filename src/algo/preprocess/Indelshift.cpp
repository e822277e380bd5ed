#include "algo/preprocess/Indelshift.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "base/StringUtils.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"

int indelshiftTrace = 0;
uint8_t indelshiftBaseCode[256];

namespace {

constexpr int kWindow = 200;          // realignment moves a read by at most this many bases
constexpr int kBufferLimit = 150000;  // entries of the mate fixer's buffer before a forced flush
constexpr char kNoCoor[] = "NO_COOR";

// A decimal integer without checks: a text that is no number gives 0, one
// beyond the int range its nearest bound.
int looseInt(const char* text) {
    errno = 0;
    long v = strtol(text ? text : "", nullptr, 10);
    return int(std::clamp<long>(v, INT_MIN, INT_MAX));
}

bool is454Platform(const char* pl) {
    return strcmp(pl, "454") == 0 || strcmp(pl, "LS454") == 0 || strcmp(pl, "IONTORRENT") == 0;
}

// Bases held around each shard: mates and targets near the edges are seen
// whole. A negative limit pairs nothing and adds no margin of its own.
uint32_t shardMargin(int maxIsize) { return uint32_t(std::max(maxIsize, 0)) + 500u; }

}  // namespace

Indelshift::Indelshift(AlgoContext* ctx, int argc, char** argv) : BamsinkAlgo(ctx, argv[0]) {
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
                    if (!checkVcfContigs(this->ctx->reference, arg, false))
                        throw std::invalid_argument(name + ": Contigs in vcf " + arg +
                                                    " are not compatible with reference");
                })
        .letter('k')
        .custom("chunk_size", 1, nullptr, [this](const char* arg) { chunkSize = looseInt(arg); });
    addOutputOptions(options)
        .text("interval_list", intervalListPath, "Interval list to create realign targets")
        .custom("max_isize_for_matefix", 1, nullptr, [this](const char* arg) { maxIsizeForMatefix = looseInt(arg); })
        .usage(
            "Usage for %s:\n  olvex -i input.bam -r reference.fasta [olvex_options] \\\n"
            "         --algo %s [algo_options] output.bam\n\n");
    if (!options.parse(*this, argc, argv)) return;
    checkInputs(true, true);
    output = options.args().front();
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);

    if (!intervalListPath.empty()) {
        IntervalList list;
        if (!list.load(intervalListPath.c_str()))
            throw std::runtime_error(name + ": Failed to load interval list " + intervalListPath);
        list.merge();
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ctx->reference->getContigs(&contigs, &byName);
        if (!list.checkContigs(contigs, false))
            throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
        list.toMap(targetIntervals);
        hasTargetIntervals = true;
    }

    for (const std::string& path : knownSitePaths) knownSites.push_back(std::make_unique<VCFCache>(path.c_str()));

    if (const char* level = getenv("dbglevel"))
        indelshiftTrace = looseInt(level);
    else if (ctx->intervals)
        throw std::invalid_argument(name + ": interval is not supported");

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

Algo::Engine* Indelshift::newEngine(AlgoContext* threadCtx, int) {
    std::unique_ptr<Bamsink> sink;
    if (!output.empty()) sink.reset(Bamsink::create(output, threadCtx->reference, writerOptions, outputFormat));
    return new Engine(threadCtx, this, std::move(sink));
}

void Indelshift::releaseEngine(Algo::Engine* engine) {
    if (auto* e = dynamic_cast<Engine*>(engine)) keptOriginal += e->mateFixer.keptOriginal;
    BamsinkAlgo::releaseEngine(engine);
}

void Indelshift::report(std::map<std::string, std::vector<std::string>>& stats) {
    BamsinkAlgo::report(stats);
    stats["reads kept at original alignment"].push_back(std::to_string(keptOriginal.load()));
}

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
    for (const auto& cache : algo->knownSites) knownSiteCaches.push_back(std::make_unique<VCFCache>(*cache));
}

Indelshift::Engine::~Engine() = default;

bool Indelshift::Engine::inShard(uint32_t pos) const { return pos >= ctx->shard.start && pos < ctx->shard.end; }

void Indelshift::Engine::start() {
    if (ctx->mode == HELP_MODE) return;
    BamsinkAlgo::Engine::start();
    pendingTargets.clear();
    lastEmitted = nullptr;
    lastEmittedPos_ = -1;
    isNoCoorShard_ = ctx->shard.contig && strcmp(ctx->shard.contig, kNoCoor) == 0;
    if (isNoCoorShard_) return;

    const uint32_t margin = shardMargin(maxIsize);
    const uint32_t shardStart = ctx->shard.start, shardEnd = ctx->shard.end;
    needFrom = shardStart < margin ? 0 : shardStart - margin;
    createdTo = needFrom;
    const uint64_t length = ctx->contig ? uint64_t(std::max(ctx->contig->length, 0)) : uint64_t(shardEnd);
    needTo = uint32_t(std::max<uint64_t>(shardEnd, std::min<uint64_t>(length, uint64_t(shardEnd) + margin)));

    for (auto& cache : knownSiteCaches) cache->setContig(ctx->shard.contig);
    mateFixer.setTrace((indelshiftTrace & 0x20) ? stderr : nullptr);
    mateFixer.reset(int32_t(needFrom));
    if (hasTargetIntervals) {
        intervalCursor = 0;
        auto it = targetIntervals.find(ctx->shard.contig);
        contigIntervals = it == targetIntervals.end() ? nullptr : &it->second;
    }
}

void Indelshift::Engine::step(uint32_t from, uint32_t to) {
    static ProfileCounters* const vcfTimer = ProfileTimer::lookup("vcfadvance");
    static ProfileCounters* const createTimer = ProfileTimer::lookup("execCreateTarget");
    static ProfileCounters* const fetchTimer = ProfileTimer::lookup("readfetch");
    static ProfileCounters* const alignTimer = ProfileTimer::lookup("execTargetAlign");

    if (to == ctx->shard.end) to = needTo;
    {
        ProfileTimer timer(vcfTimer);
        for (auto& cache : knownSiteCaches) cache->advance(needFrom, to);
    }
    {
        ProfileTimer timer(createTimer);
        execCreateTarget(createdTo, to);
        createdTo = to;
    }
    uint32_t fetchFrom = needFrom;
    if (lastEmitted) fetchFrom = std::max(fetchFrom, uint32_t(lastEmittedPos_));
    if (indelshiftTrace & 0x40) fprintf(stderr, "s = %d e = %d s_ = %d \n", int(from), int(to), int(fetchFrom));

    std::list<Read*> reads;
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
            RealignTarget last = std::move(pendingTargets.back());
            pendingTargets.pop_back();
            for (const RealignTarget& t : pendingTargets) {
                emitReads(t.limit(), reads);
                separateReadsToClean(t, reads);
            }
            pendingTargets.clear();
            emitReads(last.limit(), reads);
            if (to == needTo || last.farthestPos <= 0 || to >= uint32_t(last.farthestPos)) {
                separateReadsToClean(last, reads);
                emitReads(to, reads);
            } else {
                const bool holds = last.cleanable();
                pendingTargets.push_back(std::move(last));
                if (!holds) emitReads(to, reads);
            }
        }
        if (to == needTo) {
            emitReads(UINT32_MAX, reads);
            mateFixer.flush();
        }
    }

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
        fprintf(stderr,
                "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu curr_mem=%d "
                "peak_mem=%d ",
                int(from), lastEmitted ? lastEmittedPos_ : -1, mateFixer.lastMateFixLoc, int(newStart),
                (unsigned long)fetched, int(residentMemoryBytes() >> 20), int(peakMemoryBytes() >> 20));
        if (pendingTargets.empty())
            fprintf(stderr, "\n");
        else
            fprintf(stderr, "remaining ev : %d-%d\n", pendingTargets.back().eventStart + 1,
                    pendingTargets.back().farthestPos + 1);
    }
}

void Indelshift::Engine::skipEmitted(std::list<Read*>& reads) {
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
        if (r->pos > lastEmittedPos_) break;
    }
    if (reads.empty()) return;
    // Every read of the list must reach the output: losing track of the
    // last one handed over would drop the rest of the shard.
    throw std::logic_error("Indelshift: lost track of emitted reads at " + std::string(ctx->shard.contig) + ":" +
                           std::to_string(lastEmittedPos_ + 1));
}

void Indelshift::Engine::emitReads(uint32_t limit, std::list<Read*>& reads) {
    while (!reads.empty()) {
        Read* r = reads.front();
        if (uint32_t(r->end) > limit) break;
        lastEmitted = r;
        lastEmittedPos_ = r->pos;
        lastEmittedFlag_ = r->flag;
        lastEmittedName_ = r->name;
        MateFixEntry* e = mateFixer.makeEntry(*r);
        if (indelshiftTrace & 0x1)
            fprintf(stderr, "emit %s\n", realignRecordLine(e->record.get(), e->pos, e->matePos, e->isize).c_str());
        reads.pop_front();
        mateFixer.addRead(e, true);
    }
}

void Indelshift::Engine::separateReadsToClean(const RealignTarget& target, std::list<Read*>& reads) {
    if (!target.cleanable()) return;
    static ProfileCounters* const timer = ProfileTimer::lookup("separateReadsToClean");
    if (indelshiftTrace & 0x4) {
        fprintf(stderr, "%s:%d", ctx->shard.contig, target.eventStart + 1);
        if (target.eventStop > target.eventStart) fprintf(stderr, "-%d", target.eventStop + 1);
        fprintf(stderr, "\n");
    }
    ProfileTimer scope(timer);
    std::vector<MateFixEntry*> batch;
    while (!reads.empty()) {
        Read* r = reads.front();
        if (uint32_t(r->pos) >= uint32_t(target.eventStop) + 1) break;
        lastEmitted = r;
        lastEmittedPos_ = r->pos;
        lastEmittedFlag_ = r->flag;
        lastEmittedName_ = r->name;
        batch.push_back(mateFixer.makeEntry(*r));
        reads.pop_front();
    }
    std::stable_sort(batch.begin(), batch.end(),
                     [](const MateFixEntry* a, const MateFixEntry* b) { return compareMateFixEntries(*a, *b) < 0; });
    for (MateFixEntry* e : batch) {
        if (indelshiftTrace & 0x1)
            fprintf(stderr, "emit %s\n", realignRecordLine(e->record.get(), e->pos, e->matePos, e->isize).c_str());
        mateFixer.addRead(e, false);
    }
}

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
    markKnownSites(from, to);
    markReads(from, to);
    makeTargets(from, to);
}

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
            m.flags |= MARK_POINT;
            if (trace && inShard(start)) fprintf(stderr, "locus:%d set point event by event %s\n", int(start + 1), id);
            if (m.flags & MARK_INDEL) {
                m.farthestPos = int32_t(start + 1);
                if (trace && inShard(start))
                    fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(start + 1), id, m.farthestPos);
            }
            continue;
        }
        const int type = knownEventType(alt, refLen);
        if (type == KNOWN_SYMBOLIC) continue;
        if (type == KNOWN_INDEL && refLen == 1 && alt.find(',') == std::string_view::npos && start >= from) {
            PositionMark& m = positionMarks[start - from];
            m.flags |= MARK_INDEL | MARK_INSERTION | MARK_KNOWN;
            m.farthestPos = int32_t(start + 1);
            if (trace && inShard(start))
                fprintf(stderr, "locus:%d set insert by event %s farestPos=%d\n", int(start + 1), id, m.farthestPos);
            continue;
        }
        for (size_t k = 0; k < refLen; ++k) {
            const uint64_t p = uint64_t(start) + k;
            if (p >= to) break;
            if (p < from) continue;
            PositionMark& m = positionMarks[p - from];
            const bool show = trace && inShard(uint32_t(p));
            if (type == KNOWN_MNP) {
                if (m.flags & MARK_INDEL) {
                    m.farthestPos = int32_t(start + refLen);
                    if (show) fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(p + 1), id, m.farthestPos);
                }
                continue;
            }
            if (type == KNOWN_SNP || type == KNOWN_MIXED) {
                m.flags |= MARK_POINT;
                if (show) fprintf(stderr, "locus:%d set point event by event %s\n", int(p + 1), id);
                if (type == KNOWN_SNP && (m.flags & MARK_INDEL)) {
                    m.farthestPos = int32_t(p + 1);
                    if (show) fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(p + 1), id, m.farthestPos);
                }
            }
            if (type == KNOWN_INDEL || type == KNOWN_MIXED) {
                m.flags |= MARK_INDEL | MARK_KNOWN;
                m.farthestPos = int32_t(start + refLen);
                if (show)
                    fprintf(stderr, "locus:%d set indel by event %s farestPos=%d\n", int(p + 1), id, m.farthestPos);
            }
        }
    }
}

void Indelshift::Engine::markReads(uint32_t from, uint32_t to) {
    const bool trace = indelshiftTrace & 0x10;
    std::list<Read*> reads;
    ctx->cache->getReads(from, to, int(shift_->targetReadMask), reads);
    for (const Read* r : reads) {
        if (r->pos < 0 || r->end <= r->pos) continue;
        uint32_t beg = std::max(from, uint32_t(r->pos));
        uint32_t end = std::min(to, uint32_t(r->end));
        const uint16_t f = r->flag;
        const bool opposite = bool(f & BAM_FREVERSE) != bool(f & BAM_FMREVERSE);
        if (r->isize != 0 && r->isize <= 100 && !(f & (BAM_FUNMAP | BAM_FMUNMAP)) && (f & BAM_FPAIRED) && opposite) {
            if (!(f & BAM_FREVERSE)) {
                if (int64_t(r->pos) <= int64_t(r->mpos) + r->isize)
                    end = uint32_t(std::min<int64_t>(end, int64_t(r->pos) + std::abs(int64_t(r->isize))));
            } else if (int64_t(r->mpos) + 1 < r->end) {
                beg = uint32_t(std::max<int64_t>(beg, r->mpos));
            }
        }
        if (beg >= end) continue;
        const int32_t readEnd = r->end;
        CigarCursor c;
        CigarCursor::init(*r, c, beg, end, CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
        while (CigarCursor::next(*r, c)) {
            if (c.sloc >= to || c.eloc <= from) continue;
            if (c.kind != CIGAR_KIND_DEL && c.kind != CIGAR_KIND_MATCH) continue;
            const uint32_t lo = std::max(c.sloc, from), hi = std::min(c.eloc, to);
            for (uint32_t p = lo; p < hi; ++p) {
                PositionMark& m = positionMarks[p - from];
                const bool show = trace && inShard(p);
                if (c.kind == CIGAR_KIND_DEL) {
                    m.flags |= MARK_INDEL;
                    m.farthestPos = std::max(m.farthestPos, readEnd);
                    if (show)
                        fprintf(stderr, "locus:%d set del by read %s farestPos=%d\n", int(p + 1), r->name,
                                m.farthestPos);
                } else if (readEnd > m.farthestPos) {
                    m.farthestPos = readEnd;
                    if (show)
                        fprintf(stderr, "locus:%d update farestPos by read %s farestPos=%d\n", int(p + 1), r->name,
                                m.farthestPos);
                }
            }
            if (c.nextKind == CIGAR_KIND_INS && c.eloc <= to && c.eloc > from) {
                const uint32_t p = c.eloc - 1;
                PositionMark& m = positionMarks[p - from];
                m.flags |= MARK_INDEL | MARK_INSERTION;
                m.farthestPos = std::max(m.farthestPos, readEnd);
                if (trace && inShard(p))
                    fprintf(stderr, "locus:%d set insertion by read %s farestPos=%d\n", int(p + 1), r->name,
                            m.farthestPos);
            }
        }
    }
}

void Indelshift::Engine::makeTargets(uint32_t from, uint32_t to) {
    for (uint32_t p = from; p < to; ++p) {
        if (hasTargetIntervals) {
            const auto& list = *contigIntervals;
            while (size_t(intervalCursor) < list.size() && list[size_t(intervalCursor)].end <= p) ++intervalCursor;
            if (size_t(intervalCursor) >= list.size()) return;
            if (p < list[size_t(intervalCursor)].start) continue;
        }
        const PositionMark& m = positionMarks[p - from];
        if (!(m.flags & (MARK_INDEL | MARK_POINT)) || m.farthestPos == -1) continue;
        RealignTarget n;
        n.contig = ctx->shard.contig;
        n.start = p;
        n.stop = (m.flags & MARK_INSERTION) ? p + 1 : p;
        n.farthestPos = m.farthestPos;
        n.kind = ((m.flags & MARK_INDEL) ? TARGET_INDEL : 0) | ((m.flags & MARK_POINT) ? TARGET_POINT : 0);
        n.known = m.flags & MARK_KNOWN;
        if (m.flags & MARK_INDEL) {
            n.eventStart = int32_t(n.start);
            n.eventStop = int32_t(n.stop);
        }
        if (m.flags & MARK_POINT) n.pointPositions.push_back(int32_t(n.start));
        if ((indelshiftTrace & 0x8) && inShard(p)) {
            fprintf(stderr, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", n.contig, int(n.start + 1),
                    int(n.stop + 1), (m.flags & MARK_INDEL) ? 't' : 'f', (m.flags & MARK_POINT) ? 't' : 'f',
                    (m.flags & MARK_INSERTION) ? 't' : 'f', n.farthestPos);
            fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n", n.eventStart == -1 ? -1 : n.eventStart + 1,
                    n.eventStop == -1 ? -1 : n.eventStop + 1, n.farthestPos);
        }
        if (pendingTargets.empty() || pendingTargets.back().farthestPos < 1 ||
            uint32_t(pendingTargets.back().farthestPos) <= n.start)
            pendingTargets.push_back(std::move(n));
        else
            pendingTargets.back().merge(n);
    }
}

namespace {
TemplateAlgoBuilder<Indelshift> builder("Indelshift", "");
}  // namespace
