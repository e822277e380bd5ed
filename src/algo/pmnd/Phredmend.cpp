/*
 * Tallies base quality statistics of aligned reads against the reference into tables, merges such
 * tables from partial runs, or turns finished tables into plot data; the constructor picks one of
 * the three from the mode and options. When reads are counted, it first registers the read groups
 * in a shared model, whose layout every engine then clones. Each engine counts windows of reads
 * into its own clone, and its tables reach the shared model when the engine is released. Closing
 * writes the result, so engines have to be released before that for their counts to appear.
 */
#include "algo/pmnd/Phredmend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/ReferenceVcf.h"
#include "algo/partial/PartialOrder.h"
#include "algo/partial/PartialRecord.h"
#include "algo/pmnd/AlignQualBase.h"
#include "algo/pmnd/ReadPhredmend.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/StringUtils.h"
#include "readdata/BamInputSet.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"

namespace {

TemplateAlgoBuilder<Phredmend> phredmendBuilder("Phredmend", "");

}  // namespace

Phredmend::Phredmend(AlgoContext* ctx, int argc, char** argv)
    : Algo(ctx, argv[0]), model(std::make_unique<AlignQualBase>()) {
    // Only plain traversal is allowed until the options have parsed; the full set of modes is
    // assigned after that.
    modeMask = modeBit(TRAVERSAL_MODE);

    bool merge = false, plot = false;
    std::string before, after, pmnd;
    AlgoOptions options;
    options
        .custom("known_sites", 1, "VCF file of known polymorphic sites",
                [this](const char* path) {
                    // Only the path is stored during parsing. The file is opened at the end of the
                    // constructor, once the mode checks have passed.
                    knownSites.emplace_back(path);
                    if (!checkVcfContigs(this->ctx->reference, path, false))
                        throw std::invalid_argument(name + ": Contigs in vcf " + path +
                                                    " are not compatible with reference");
                })
        .letter('k')
        .readsFile()
        .mergeFlag(merge)
        .flag("plot", plot, "Plot mode")
        .custom("cycle_val_max", 1, "Maximum value allowed for cycle",
                [this](const char* arg) {
                    // Applied at once, before any table exists: the tables
                    // are laid out by it.
                    long long value = 0;
                    // The upper bound keeps the cast to int below lossless.
                    bool ok = readDecimalInteger(arg, value) == 0 && value >= 1 && value <= INT_MAX;
                    if (ok) {
                        try {
                            model->setMaxCycle(static_cast<int>(value));
                        } catch (const std::bad_array_new_length&) {
                            // A value too large for an array size is reported like any other bad
                            // value. Other allocation failures still propagate.
                            ok = false;
                        }
                    }
                    if (!ok) throw std::invalid_argument(name + ": invalid cycle_val_max " + arg);
                })
        .readsNumber()
        .range(OptionRange::atLeast(1))
        .text("before", before, "'before' calibration table (plot mode only)")
        .readsFile()
        .text("after", after, "'after' calibration table (plot mode only)")
        .readsFile()
        .text("pmnd", pmnd)
        .readsFile()
        .readFlagMask(readFlagMask, kFixedReadFlagMask)
        .usage(
            "Usage for %s (calibration mode):\n  olvex -i input.bam -r reference.fasta [olvex_options] \\\n"
            "         --algo %s [algo_options] output.txt\nor in plot mode,\n"
            "  olvex --algo %s --plot [plot_options] plot.txt\n\n");
    if (!options.parse(*this, argc, argv)) return;

    const std::vector<std::string>& args = options.args();
    output = args.front();
    modeMask = modeBit(TRAVERSAL_MODE) | modeBit(SHARDED_TRAVERSAL_MODE) | modeBit(NON_TRAVERSAL_MODE);

    if (ctx->mode == NON_TRAVERSAL_MODE) {
        if (merge && plot) throw std::invalid_argument(name + ": --merge and --plot options are mutally exclusive");
        if (merge) {
            if (args.size() < 2) throw std::invalid_argument(name + ": no partial files for merge");
            const std::vector<std::string> partials(args.begin() + 1, args.end());
            // Done before any table is merged, because a partial listed twice would have its
            // counts added twice.
            refuseRepeatedPartials(name, "--merge", partials);
            std::vector<std::optional<PartialRecord>> records;
            for (const std::string& p : partials) {
                std::optional<std::string> text;
                // Tables are merged as they are read, although the run records are compared only
                // after the loop. A later refusal throws out of the constructor, so a half-merged
                // model is never written.
                model->mergeTables(model->readPartialFile(p, name + ": --merge", &text), true);
                // One entry is added per partial, left empty if the file gave no record text, so
                // that records and partials share the same index.
                std::optional<PartialRecord>& record = records.emplace_back();
                if (text && !readPartialRecord(*text, record.emplace()))
                    throw partialRefusal(name, "--merge", p, "is damaged: its last field records no run");
            }
            checkPartialRecords(name, "--merge", partials, records);
            // The merged model is complete here. With plotList empty and the mode not sharded,
            // close() writes it as a full table.
            return;
        }
        if (!plot)
            throw std::invalid_argument(
                name + ": --merge or --plot option is expected, or missing input reference and bam files");
        // A non-empty plotList is also what makes close() write a plot instead of a table.
        if (!before.empty()) plotList.emplace_back(before, "Before");
        if (!after.empty()) plotList.emplace_back(after, "After");
        if (!pmnd.empty()) plotList.emplace_back(pmnd, "Pmnd");
        if (plotList.empty()) throw std::invalid_argument(name + ": no input for plot");
        return;
    }
    if (merge) throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
    if (plot) throw std::invalid_argument(name + ": --plot must not have input reference or bam files");
    checkInputs(true, true);

    const BamInputSet* inputs = ctx->cache->getInputSet();
    if (inputs->readGroups.empty()) {
        printMessage("%s: No read group in input bam files, skipped\n", name.c_str());
        return;
    }
    for (const ReadGroup& rg : inputs->readGroups) {
        // Called for its effect of registering the group; the returned slot is looked up again by
        // each engine. This must happen before engines clone the layout.
        if (rg.platform)
            model->getRGId(rg.id, rg.platformUnit, rg.platform);
        else
            printMessage("%s: No platform information for read group %s, ignored\n", name.c_str(), rg.id);
    }
    if (knownSites.empty())
        printMessage("%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
                     name.c_str());
    for (const std::string& path : knownSites) knownSiteCaches.push_back(openOptionVcf(name, "known_sites", path));
}

Phredmend::~Phredmend() = default;

void Phredmend::close() {
    if (plotList.empty()) {
        // A sharded run writes a partial table together with a record of the run, which the merge
        // branch of the constructor reads back and checks.
        const bool partial = ctx->mode == SHARDED_TRAVERSAL_MODE;
        model->writeTable(output, partial, partial ? partialRecordText(partialRecordOf(*this)) : std::string());
        return;
    }
    writePlot();
}

void Phredmend::writePlot() const {
    std::ofstream out = AlignQualBase::openOutputStream(output, false);
    out << "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
           "AverageReportedQuality,Accuracy,Recalibration\n";
    for (const auto& [path, label] : plotList) {
        ReadPhredmend table(path, true);
        table.init(false);
        AlignQualBase::writePlotData(table, out, label);
    }
    // Closed explicitly before the check, since buffered data may fail to reach the disk only at
    // this point and the destructor would hide that.
    out.close();
    if (out.fail())
        throw std::runtime_error(errorMessage("Failed to write to file %s: %s\n", output.c_str(), strerror(errno)));
    AlignQualBase::compressNamedGz(output);
}

// Results carry no counts, so they are just freed; the tables travel through releaseEngine().
void Phredmend::accumulate(const Shard*, Algo::Result* result) { delete result; }

Algo::Engine* Phredmend::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// Takes ownership of the engine; null is ignored. The lock lets engines be released from several
// threads while their tables are added to the one shared model.
void Phredmend::releaseEngine(Algo::Engine* engine) {
    if (!engine) return;
    std::lock_guard<std::mutex> lock(mergeMutex);
    if (auto* own = dynamic_cast<Engine*>(engine)) model->mergeTableVector(own->model->tables);
    delete engine;
}

Phredmend::Engine::Engine(AlgoContext* ctx, Phredmend* algo)
    : Algo::Engine(ctx, algo), model(AlignQualBase::cloneLayout(*algo->model)), owner_(algo) {
    const BamInputSet* inputs = ctx->cache ? ctx->cache->getInputSet() : nullptr;
    // Through a const reference only a const lookup can be called, so engines cannot add groups to
    // the shared model.
    const AlignQualBase& registered = *algo->model;
    if (inputs) {
        rgSlots.reserve(inputs->readGroups.size());
        // A group without a platform was never registered; it must not count
        // into a slot another group of its platform unit registered.
        for (const ReadGroup& rg : inputs->readGroups)
            rgSlots.push_back(rg.platform ? registered.getRGId(rg.id, rg.platformUnit, rg.platform) : -1);
    }
    // Every engine needs its own cache object because start() and step() move it to a contig and
    // along it.
    for (const auto& cache : algo->knownSiteCaches)
        caches.push_back(std::make_unique<VCFCache>(*cache, ctx->reference));
}

Phredmend::Engine::~Engine() = default;

void Phredmend::Engine::start() {
    Algo::Engine::start();
    for (auto& cache : caches) cache->setContig(ctx->shard.contig);
}

// Counts the reads of one window in four stages: fetch and filter reads, fetch the reference they
// need, collect known sites as spans, then update the engine's tables.
void Phredmend::Engine::step(uint32_t from, uint32_t to) {
    static ProfileCounters* const readsTimer = ProfileTimer::lookup("fetch_reads");
    static ProfileCounters* const refTimer = ProfileTimer::lookup("fetch_ref");
    static ProfileCounters* const vcfTimer = ProfileTimer::lookup("fetch_vcf");
    static ProfileCounters* const updateTimer = ProfileTimer::lookup("update");

    // Set before anything else so that it also holds on the early returns below.
    needFrom = to;
    // Every read is counted once: by the window it starts in, or by the
    // first window of its interval when it starts before the interval.
    const int64_t threshold = lowestStart(from);
    {
        ProfileTimer timer(readsTimer);
        reads_.clear();
        ctx->cache->getReads(from, to, int(owner_->readFlagMask), reads_);
    }
    const uint32_t contigLength = ctx->contig ? uint32_t(std::max(ctx->contig->length, 0)) : 0;

    // The bounds start inverted, so if no read is kept lowStart stays at or above highEnd and the
    // step ends. For a window 1000-2000 whose only kept read spans 1950-2050, they become 1950 and
    // 2050, past the window's end.
    int64_t lowStart = to, highEnd = from, needLow = to, needHigh = from;
    int opCapacity = 0;
    PmndReadEvents ev;
    for (auto it = reads_.begin(); it != reads_.end();) {
        const Read& r = **it;
        // In SAM, mapping quality 255 means that it is unavailable. These cheap tests come first
        // so that events are collected only for reads that may be kept.
        bool keep = r.pos >= threshold && r.mapq != 0 && r.mapq != 255;
        if (keep) {
            model->collectReadEvents(r, contigLength, ev);
            keep = !ev.referenceGap;
        }
        if (!keep) {
            it = reads_.erase(it);
            continue;
        }
        lowStart = std::min<int64_t>(lowStart, r.pos);
        highEnd = std::max<int64_t>(highEnd, r.end);
        // The events of a read may need reference bases outside its own span, so this range is
        // tracked separately and only widens the fetch.
        needLow = std::min<int64_t>(needLow, ev.windowStart);
        needHigh = std::max<int64_t>(needHigh, ev.windowEnd);
        opCapacity = std::max(opCapacity, ev.opCount);
        ++it;
    }
    if (lowStart >= highEnd) return;

    // If reads span 1000-1150 and their events need 990-1160, 170 bases are fetched from 990, and
    // countRead() receives offset 10 to find position 1000 in the buffer.
    const int64_t lo = std::min(lowStart, needLow), hi = std::max(highEnd, needHigh);
    int fetched;
    {
        ProfileTimer timer(refTimer);
        ref_.assign(size_t(hi - lo), 0);
        fetched = ctx->reference->fetch(ctx->shard.contig, uint32_t(lo), uint32_t(hi), ref_.data());
    }
    // A failed read of the reference is an error, not a window without
    // bases: skipping it would leave its reads out of the table unnoticed.
    if (fetched < 0)
        throw std::runtime_error(errorMessage("%s: Failed to fetch reference %s:%lld-%lld\n", owner_->name.c_str(),
                                              ctx->shard.contig, (long long)lo, (long long)hi));
    if (fetched == 0) return;
    // A short fetch also shortens the counted range: with lo 990, 100 bases fetched and highEnd
    // 1150, refEnd becomes 1090.
    const int64_t refEnd = std::min(highEnd, lo + fetched);

    {
        ProfileTimer timer(vcfTimer);
        knownSpans.clear();
        // The query reaches one position beyond the range on both sides, except below zero. For
        // 1000-1150 it covers 999-1151, and an event at 995-1001 is clipped to 999-1001 and stored
        // as -1 to 1, so span starts can be negative.
        const int64_t qlo = lowStart > 0 ? lowStart - 1 : 0, qhi = refEnd + 1;
        std::vector<const VCFCache::Event*>& events = events_;
        for (auto& cache : caches) {
            cache->advance(Locus(qlo), Locus(qhi));
            events.clear();
            cache->query(Locus(qlo), Locus(qhi), events);
            for (const VCFCache::Event* e : events) {
                if (e->end <= qlo || e->start >= qhi) continue;
                const int64_t s = std::max<int64_t>(e->start, qlo), t = std::min<int64_t>(e->end, qhi);
                // Spans are relative to lowStart, and events of zero length are dropped. They are
                // appended file after file, so across several files the list may overlap and be
                // out of order.
                if (s < t) knownSpans.emplace_back(int32_t(s - lowStart), int32_t(t - lowStart));
            }
        }
    }
    {
        ProfileTimer timer(updateTimer);
        model->countRead(int(lowStart), uint32_t(refEnd), int(lowStart - lo), ref_.data(), knownSpans.data(),
                         int(knownSpans.size()), reads_, opCapacity, contigLength, rgSlots);
    }
    reads_.clear();
}

// The result is empty; the counts stay in the engine's model until releaseEngine() merges them.
Algo::Result* Phredmend::Engine::stop() { return new Result(); }
