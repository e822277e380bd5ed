/*
 * Marks or removes duplicate reads, repairs mate fields, or flags reads by name, then sums
 * per-library counts into a report and metrics. The constructor settles the function, opens the
 * inputs and numbers the libraries; open creates the outputs. Per shard, an engine runs start,
 * step and stop, with stepWindow fetching reads and mate records and processWindow deciding what
 * writeRead puts out. stop hands the shard's counts and names to accumulate, which alone adds them
 * to the run's totals, and close writes those out. Engines read the algo's options and library
 * table but keep their own counters and score caches, so the constructor must have finished before
 * newEngine is called.
 */
#include "algo/preprocess/Twinflag.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/ReferenceVcf.h"
#include "algo/partial/PartialInputs.h"
#include "algo/partial/PartialRecord.h"
#include "algo/preprocess/TwinflagMark.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/BamInputSet.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadNameFilter/ReadNameFilter.h"
#include "readdata/ReadNameFilter/StringMdbSet.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"

namespace {

TemplateAlgoBuilder<Twinflag> twinflagBuilder("Twinflag", "");

// The initial map of an LMDB name output; the set doubles it when full.
constexpr size_t kNameSetMapSize = 10485760;

// The size test comes first because s.size() - n would wrap for a string shorter than the suffix.
// For "a.db" and ".db" it compares three characters from index 1.
bool endsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// Returns early in help mode, without inputs, after loading a merge and in name mode. Score
// caches, paramCopy and the per-library totals are set up here only when none of these applies, so
// code using them must not run in the other cases.
Twinflag::Twinflag(AlgoContext* ctx, int argc, char** argv) : BamsinkAlgo(ctx, argv[0]) {
    setCommandLine(argc, argv);

    AlgoOptions options;
    addOutputOptions(options)
        .integer("clip", param.clip)
        .range(OptionRange::between(0, 1))
        .custom("fun", 1, nullptr,
                [this](const char* arg) {
                    if (strcmp(arg, "twinflag") == 0)
                        function = MARK_DUPLICATES;
                    else if (strcmp(arg, "fixmate") == 0)
                        function = FIX_MATES;
                    else
                        throw std::invalid_argument(std::string("Twinflag: unknown function ") + arg);
                })
        .words({"twinflag", "fixmate"}, AlgoOptions::WordCase::EXACT)
        .mergeFlag(merge)
        .text("metrics", metricsPath, "Output twinflag metrics file")
        .writesFile()
        .integer("optical_dup_pix_dist", optical_dup_pix_dist, "Optical duplicate distance (default: 100)")
        .range(OptionRange::count())
        .integer("pair_start_dist_thr", param.pair_start_dist_thr)
        .range(OptionRange::count())
        // Below 1: the default.
        .integer("readahead", param.readahead)
        .range(OptionRange::finite())
        .integer("readbehind", param.readbehind)
        .range(OptionRange::finite())
        .custom("optical_dup_histogram", 0, nullptr, [this](const char*) { optical_dup_histogram = 1; })
        .custom("rmdup", 0, "Remove duplicates", [this](const char*) { rmdup = 1; })
        .custom("fixmate", 0, nullptr, [this](const char*) { fixmate = 1; })
        .custom("fixisize", 0, nullptr, [this](const char*) { fixisize = 1; })
        .custom("score_info", 1, "Input score info file, output from algo Pairtally",
                [this](const char* arg) { scoreInfoPaths.push_back(arg); })
        .readsFile()
        .custom("output_dup_read_name", 0, "Output duplicated read name in output",
                [this](const char*) { param.output_dup_read_name = 1; })
        .custom("dup_read_name", 1, "Input file for duplicated read name",
                [this](const char* arg) { dupReadNameFiles.push_back(arg); })
        .readsFile()
        .usage(
            "Usage for %s:\n  olvex -i input.bam [olvex_options] \\\n"
            "         --algo %s --score_info score.txt[.gz] [algo_options] output.bam\n\n");
    if (!options.parse(*this, argc, argv)) return;

    // Makes fixmate nonzero for --fun fixmate as well (0 becomes 2, 1 becomes 3), so the mask
    // chosen below suits both ways of asking for mate fixing.
    if (function == FIX_MATES) fixmate += 2;
    // Name files override --fun. Given both, function ends as 2 while fixmate keeps its 2, which
    // the name branch of processWindow does not look at.
    if (!dupReadNameFiles.empty()) function = MARK_BY_NAME;
    // 0x900 is secondary plus supplementary; 0x904 adds 0x4, unmapped. Mate fixing leaves out that
    // bit because an unmapped read of a pair has mate fields to repair too.
    skipMask = fixmate ? 0x900 : 0x904;

    const std::vector<std::string>& args = options.args();
    output = args.front();
    // The positional argument becomes the name list. With output empty, newEngine creates no
    // writer, and that is what keeps reads from being written.
    if (param.output_dup_read_name) {
        dupNameOutput = output;
        outputDupNames = true;
        output.clear();
    }
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE) | modeBit(NON_TRAVERSAL_MODE);

    // A merge writes its first word only; --metrics then names nothing.
    if (merge) outputPaths.assign(1, args.front());

    if (ctx->mode == NON_TRAVERSAL_MODE) {
        // Not refused here: a run without inputs that is no merge gets its error from open.
        if (!merge) return;
        // In a merge the first word is the metrics file and the rest are partials: "m.txt p1 p2"
        // writes m.txt from p1 and p2. Both read and name outputs are cleared so that open does
        // not also create m.txt as one of them.
        metricsPath = args.front();
        output.clear();
        dupNameOutput.clear();
        outputDupNames = false;
        if (args.size() < 2) throw std::invalid_argument("Twinflag: no partial files for merge");
        mergeMetrics(std::vector<std::string>(args.begin() + 1, args.end()));
        return;
    }
    if (merge) throw std::invalid_argument("Twinflag: --merge must not have input reference or bam files");
    checkInputs(false, true);

    // Must come before the counters and engines are sized, since both take their length from
    // libraryNames.
    buildLibraries();

    if (function == MARK_BY_NAME) {
        if (!scoreInfoPaths.empty())
            throw std::invalid_argument(name + ": --score_info and --dup_read_name are exclusive\n");
        buildNameFilter();
        return;
    }

    if (scoreInfoPaths.empty()) throw std::invalid_argument("Twinflag: missing score_info file");
    // Defaults are filled in order, as readbehind derives from the final readahead: nothing given
    // yields 600 and 1200, --readahead 1000 yields 2000 behind. Name mode has returned by now and
    // keeps its values as given, 0 by default, because it needs no mates.
    if (param.readahead < 1) param.readahead = 600;
    if (param.readbehind < 1) param.readbehind = 2 * param.readahead;
    // Reads are handled readahead bases behind the window while the read
    // list reaches readbehind bases back: a shorter reach would release
    // reads before they are written.
    if (param.readbehind < param.readahead)
        throw std::invalid_argument(name + ": readbehind " + std::to_string(param.readbehind) + " is below readahead " +
                                    std::to_string(param.readahead));
    for (const std::string& path : scoreInfoPaths) scoreCaches.push_back(openOptionVcf(name, "score_info", path));
    // Score parts of a sharded Pairtally run stand for its whole score file
    // only all together: a part left out loses the mates recorded in it.
    std::vector<std::string> shown;
    std::vector<std::optional<PartialRecord>> scoreRecords;
    for (const std::string& path : scoreInfoPaths) {
        shown.push_back(displayName(path));
        scoreRecords.push_back(vcfPartialRecord(name + ": --score_info", path));
    }
    checkScoreParts(name, shown, scoreRecords);
    // Taken after the defaults are filled in, since fixMate and markDup get this copy. The window
    // arithmetic in the engine reads param itself, so the two must not drift apart later.
    paramCopy = std::make_unique<Param>(param);
    // Optical duplicates matter to the metrics, so without a metrics file the search is switched
    // off, even if a distance was given.
    if (metricsPath.empty()) optical_dup_pix_dist = -1;
    counters.assign(libraryNames.size(), Counters());
    histograms.assign(libraryNames.size(), Histogram());
}

// Without close the run failed: a name output is closed as it stands (the
// run takes back the files it created).
Twinflag::~Twinflag() {
    // close moves the handle out of dupNameText, so it is still set here only if
    // closeDupNameOutputs was not reached.
    if (dupNameText) dupNameText->close();
}

// Gives each distinct LB value one index and maps read groups to it. Groups with LB A, B, A give
// the names A, B and the table 0, 1, 0.
void Twinflag::buildLibraries() {
    const BamInputSet* inputs = ctx->cache->getInputSet();
    readGroupLibrary.assign(inputs->readGroups.size(), 0);
    for (const ReadGroup& group : inputs->readGroups) {
        std::string library = group.library ? group.library : "";
        // emplace keeps an existing entry and returns it, so at->second is the right index for a
        // new and a repeated library alike. The name is appended only when added, which keeps map
        // values equal to positions in libraryNames.
        auto [at, added] = libraryIndex.emplace(library, int32_t(libraryNames.size()));
        if (added) libraryNames.push_back(library);
        // Stored by the group's own index, not by loop position, because libraryOf looks it up
        // that way.
        readGroupLibrary[group.index] = at->second;
    }
    // Reads of a header without read groups form the unnamed library.
    if (libraryNames.empty()) {
        libraryIndex.emplace("", 0);
        libraryNames.emplace_back();
    }
}

// One set per name file, each path taken whole: no character of a path is
// read as filter syntax. A file is an LMDB set or a list of names by its
// content, whatever its name.
void Twinflag::buildNameFilter() {
    auto filter = std::make_unique<ReadNameFilter>();
    const std::string namedBy = name + ": --dup_read_name";
    for (const std::string& path : dupReadNameFiles) {
        if (StringMdbSet::holdsSet(path, namedBy)) {
            checkToRead(path, ReadRole(readkind::kNameSet, namedBy));
            auto set = std::make_unique<StringMdbSet>(path, "r", 0);
            try {
                set->open();
            } catch (const std::runtime_error&) {
                // Rethrown as invalid_argument so that an unreadable set counts as a bad option.
                // The set is still owned here, which lets its failure reason be asked for.
                throw std::invalid_argument(errorMessage("%s %s is not a readable name set: %s\n", namedBy.c_str(),
                                                         displayName(path).c_str(), set->failureReason()));
            }
            filter->excludeSets.push_back(std::move(set));
            continue;
        }
        auto set = std::make_unique<StringHashSet>();
        set->loadFile(path, namedBy);
        filter->excludeSets.push_back(std::move(set));
    }
    // All name files share one filter, added even though the function allows several in
    // nameFilters.
    nameFilters.push_back(std::move(filter));
}

// A read without a group, or with an index outside the table, falls back to library 0, which
// exists because buildLibraries leaves at least one name. In a header with libraries A and B such
// a read is counted under A.
int32_t Twinflag::libraryOf(const Read& read) const {
    if (!read.readGroup) return 0;
    int index = read.readGroup->index;
    return index >= 0 && size_t(index) < readGroupLibrary.size() ? readGroupLibrary[index] : 0;
}

// Null means the read is listed, so callers in name mode treat null as the hit.
Read* Twinflag::filterRead(Read* read) {
    for (const std::unique_ptr<ReadNameFilter>& filter : nameFilters)
        if (!filter->filter(read)) return nullptr;
    return read;
}

void Twinflag::open() {
    BamsinkAlgo::open();
    if (ctx->mode == NON_TRAVERSAL_MODE && !merge) throw std::invalid_argument(name + ": missing bam input");
    // Opened only now, after the run compared its outputs with its inputs:
    // a name output given as an input's path must not have truncated it.
    if (!dupNameOutput.empty() && function != MARK_BY_NAME) openDupNameOutput();
}

// Sets either dupNameSet or dupNameText, and accumulate picks the way of writing by which one is
// set.
void Twinflag::openDupNameOutput() {
    if (endsWith(dupNameOutput, ".db")) {
        auto set = std::make_unique<StringMdbSet>(dupNameOutput, "w", kNameSetMapSize);
        try {
            set->open();
        } catch (const std::runtime_error&) {
            throw std::runtime_error("Twinflag: cannot open file " + dupNameOutput + ", " + set->failureReason());
        }
        // Handed to the member only once open has succeeded, so a set that failed to open is never
        // used or closed as an output.
        dupNameSet = std::move(set);
        return;
    }
    dupNameText.reset(openIOHandle(dupNameOutput.c_str(), "w"));
    if (!dupNameText) throw std::runtime_error("Twinflag: cannot open file " + dupNameOutput + ", " + strerror(errno));
}

// Names arrive as a set, so two mates both marked in one shard give one line, and a shard's lines
// are sorted. Nothing here compares shards: a name found in two of them is written twice.
void Twinflag::writeNames(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& n : names) {
        text += n;
        text += '\n';
    }
    if (text.empty()) return;
    // A short write counts as a failure too. The size is cast to signed so that a negative return
    // compares as an error rather than as a huge count.
    if (dupNameText->write(text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("Twinflag: Failed to write to file " + dupNameOutput + ", " + dupNameText->strerror());
}

void Twinflag::accumulate(const Shard* shard, Algo::Result* result) {
    // Owned from the first line so that a throw while adding or writing names still frees the
    // result; release at the end passes it on to the base class.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<Result*>(owned.get());
    if (r) {
        // Stops at the shorter of the two lists. In name mode the run's totals were never sized,
        // so nothing is added although the engines do have counters.
        for (size_t i = 0; i < counters.size() && i < r->counters.size(); ++i)
            for (const auto& [key, count] : r->counters[i]) counters[i][key] += count;
        for (size_t i = 0; i < histograms.size() && i < r->histograms.size(); ++i) histograms[i] += r->histograms[i];
        if (dupNameText) writeNames(r->duplicateNames);
        if (dupNameSet && !r->duplicateNames.empty()) {
            std::vector<const char*> names;
            names.reserve(r->duplicateNames.size());
            // The pointers borrow from the result's strings, which stay alive because the result
            // is released only after insertAll returns.
            for (const std::string& n : r->duplicateNames) names.push_back(n.c_str());
            dupNameSet->insertAll(names);
        }
    }
    BamsinkAlgo::accumulate(shard, owned.release());
}

void Twinflag::reportCounters() const {
    for (size_t i = 0; i < counters.size(); ++i) {
        printMessage("library %s:\n", i < libraryNames.size() ? libraryNames[i].c_str() : "");
        for (const auto& [key, count] : counters[i]) printMessage("%s %ld\n", key.c_str(), long(count));
        // Histograms can be shorter than counters: a merge leaves the constructor before they are
        // sized, and then only the counters are printed.
        if (i >= histograms.size()) continue;
        const Histogram& h = histograms[i];
        // Looked up with find because a library without optical duplicates may have no such key;
        // it is then printed as 0.
        auto optical = counters[i].find("optical_dup");
        printMessage("optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n", h.total(),
                     long(h.counts.size()), optical == counters[i].end() ? 0L : long(optical->second));
        if (!optical_dup_histogram) continue;
        printMessage("optical duplicates histogram:\n");
        for (size_t j = 0; j < h.counts.size(); ++j) printMessage("%f %d\n", h.binValue(j), h.counts[j]);
    }
}

void Twinflag::close() {
    BamsinkAlgo::close();
    // Name mode searches for no duplicates and keeps no totals, so it has neither report nor
    // metrics.
    if (function != MARK_BY_NAME) {
        reportCounters();
        if (!metricsPath.empty())
            writeMetrics(counters, libraryNames, metricsPath, ctx->mode, pgCommandLine, partialRecordOf(*this));
    }
    scoreCaches.clear();
    closeDupNameOutputs();
    // Released last, and no engine may process a window after this, since markDup and fixMate work
    // on it.
    paramCopy.reset();
}

void Twinflag::closeDupNameOutputs() {
    if (dupNameText) {
        // Moved to a local first, so that a throw below leaves the member null and the destructor
        // does not close the handle a second time.
        std::unique_ptr<IOHandle> text = std::move(dupNameText);
        // A failed write may show only when the last buffer goes out.
        if (text->flush() < 0 || text->error())
            throw std::runtime_error("Twinflag: Failed to write to file " + dupNameOutput + ", " + text->strerror());
        if (text->close() < 0)
            throw std::runtime_error("Twinflag: Failed to write to file " + dupNameOutput + ", " + text->strerror());
    }
    dupNameSet.reset();
}

Algo::Engine* Twinflag::newEngine(AlgoContext* threadCtx, int) {
    std::unique_ptr<Bamsink> sink;
    // A null sink is valid: the engine still marks and counts, and tests writer before writing.
    if (!output.empty()) sink.reset(Bamsink::create(output, threadCtx->reference, writerOptions, outputFormat));
    return new Engine(threadCtx, this, std::move(sink));
}

Twinflag::Engine::Engine(AlgoContext* ctx, Twinflag* algo, std::unique_ptr<Bamsink> writer)
    : BamsinkAlgo::Engine(ctx, algo, std::move(writer)),
      counters(algo->libraryNames.size()),
      histograms(algo->libraryNames.size()),
      twin(algo) {
    // Each engine copies the caches because setContig and advance move a cache's position, which
    // threads on different shards cannot share.
    for (const std::unique_ptr<VCFCache>& cache : algo->scoreCaches)
        scoreCaches.push_back(std::make_unique<VCFCache>(*cache, ctx->reference));
}

Twinflag::Engine::~Engine() = default;

void Twinflag::Engine::start() {
    BamsinkAlgo::Engine::start();
    const int64_t behind = twin->param.readbehind, ahead = twin->param.readahead;
    const Shard& shard = ctx->shard;
    // Must precede the two lines below, which ask the windows for their pending start and read
    // end.
    windows.start(*ctx, uint32_t(ahead));
    // Computed in signed 64 bits so that a start near the contig's beginning clamps to 0: pending
    // 500 with 1200 behind gives -700, hence 0.
    needFrom = uint32_t(std::max<int64_t>(0, int64_t(windows.pendingFrom()) - behind));
    needTo = std::max(needTo, windows.readEnd());
    // An engine serves several shards, and accumulate adds up whole results, so counts left from
    // the last shard would be counted again. Only the contents are emptied; the vectors keep one
    // entry per library.
    for (Counters& c : counters) c.clear();
    for (Histogram& h : histograms) {
        h.counts.clear();
        h.maxSeen = h.min;
    }
    duplicateNames.clear();
    for (std::unique_ptr<VCFCache>& cache : scoreCaches) cache->setContig(shard.contig);
}

// A step may complete no window, one or several. needFrom moves up only after they are handled,
// and stays readbehind bases below the next pending window because that window will fetch from
// there.
void Twinflag::Engine::step(uint32_t, uint32_t to) {
    HandledWindow w;
    while (windows.next(to, w)) stepWindow(w);
    needFrom = uint32_t(std::max<int64_t>(0, int64_t(windows.pendingFrom()) - twin->param.readbehind));
}

void Twinflag::Engine::stepWindow(const HandledWindow& w) {
    static ProfileCounters* const fetchTimer = ProfileTimer::lookup("fetch");
    static ProfileCounters* const advanceTimer = ProfileTimer::lookup("vcfadvance");
    static ProfileCounters* const calcTimer = ProfileTimer::lookup("calc");
    const int64_t behind = twin->param.readbehind, ahead = twin->param.readahead;
    auto clamp = [](int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, UINT32_MAX)); };
    windowReads.clear();
    // With a window from 10000 to 20000, 1200 behind and 600 ahead, the fetch covers 8800 to
    // 20000, and to 20600 if it is the last window. The handled range lags by 600, so its reads
    // have neighbours on both sides.
    const uint32_t begin = clamp(int64_t(w.from) - behind);
    const uint32_t end = w.last ? clamp(int64_t(w.to) + ahead) : w.to;
    {
        ProfileTimer timer(fetchTimer);
        ctx->cache->getReads(begin, end, 0, windowReads);
    }
    if (!scoreCaches.empty() && !windowReads.empty()) {
        ProfileTimer timer(advanceTimer);
        // A fetched read may overlap the start of the span yet begin before it. The record span is
        // widened to the lowest such start, for example from 8800 down to 8750, so that its mate
        // record is found; negative positions are skipped.
        uint32_t lo = begin;
        for (const Read* r : windowReads)
            if (r->pos >= 0) lo = std::min(lo, uint32_t(r->pos));
        std::vector<const VCFCache::Event*> records;
        std::vector<size_t> fileEnds;  // per score file, the end of its records
        for (std::unique_ptr<VCFCache>& cache : scoreCaches) {
            cache->advance(lo, end);
            cache->query(lo, end, records);
            // A running total, as the records of all files share one list: files with 5 and 4
            // records give 5 and 9.
            fileEnds.push_back(records.size());
        }
        try {
            mateInfo.load(records, ctx->coop);
        } catch (const std::runtime_error& e) {
            // Named with the score file the record came from.
            const size_t bad = mateInfo.malformedEvent();
            // Finds the first file whose end lies beyond the bad record. With ends 5 and 9, record
            // 4 belongs to file 0 and record 5 to file 1; a file without records repeats the
            // previous end and is passed over. This relies on scoreCaches and scoreInfoPaths
            // having the same order.
            const size_t k = size_t(std::upper_bound(fileEnds.begin(), fileEnds.end(), bad) - fileEnds.begin());
            // SIZE_MAX marks an error tied to no record; it is passed on unchanged rather than
            // blamed on a file.
            if (bad == SIZE_MAX || k >= twin->scoreInfoPaths.size()) throw;
            throw std::runtime_error(std::string(e.what()) + " (score info file " + twin->scoreInfoPaths[k] + ")");
        }
    }
    ProfileTimer timer(calcTimer);
    processWindow(w.handleFrom, w.handleTo, windowReads);
}

void Twinflag::Engine::processWindow(uint32_t from, uint32_t to, const ReadList& reads) {
    static ProfileCounters* const writeTimer = ProfileTimer::lookup("write");
    // With a readahead of a window or more, the first ranges of a shard are
    // empty: the reads before the interval go to the first range that is not.
    if (to <= from) return;
    const WriteRange range{lowestStart(from), from, to};

    if (twin->function == MARK_BY_NAME) {
        ProfileTimer timer(writeTimer);
        if (!writer) return;
        for (Read* read : reads) {
            if (!range.contains(*read)) continue;
            bool listed = twin->filterRead(read) == nullptr;
            // A listed read is dropped with --rmdup; otherwise it is written with 0x400 set.
            if (listed && twin->rmdup) continue;
            writeRead(read, listed, false);
        }
        return;
    }

    if (twin->function == FIX_MATES) {
        // The fixes are keyed by read pointer, so entries from an earlier window must go before
        // the new range is handled: a pointer may since stand for another read.
        mateFixes.clear();
        fixMate(*twin->paramCopy, mateInfo, range, reads, twin->skipMask, mateFixes);
        ProfileTimer timer(writeTimer);
        if (!writer) return;
        for (Read* read : reads)
            if (range.contains(*read)) writeRead(read, false, true);
        return;
    }

    duplicates.clear();
    const bool fixing = twin->fixmate != 0;
    if (fixing) mateFixes.clear();
    // Holds borrowed pointers to this engine's members and the algo's tables, and is used just for
    // the markDup call below. Counters and histograms are updated in place by that call.
    MarkDupContext mark;
    mark.param = twin->paramCopy.get();
    mark.mates = &mateInfo;
    mark.libraryTable = &twin->readGroupLibrary;
    mark.skipMask = twin->skipMask;
    mark.opticalDistance = twin->optical_dup_pix_dist;
    mark.counters = &counters;
    mark.histograms = &histograms;
    mark.fixes = fixing ? &mateFixes : nullptr;
    markDup(mark, range, reads, duplicates);

    ProfileTimer timer(writeTimer);
    const bool names = twin->param.output_dup_read_name != 0;
    static constexpr const char* kDupNames[] = {"duped", "duped_paired", "duped_unpaired", "duped_chimeric_paired"};
    // Slots follow kDupNames: 0 counts each duplicate, 1 those paired with a mapped mate, 2 the
    // others, 3 those whose mate lies on another contig. A paired duplicate with its mate mapped
    // elsewhere adds to 0, 1 and 3; one with flag 0x9 adds to 0 and 2. The tally reaches the
    // counters only through addTo at the end, so a return inside the loop would lose it.
    CounterTally<4> dupTally(kDupNames, counters.size());
    for (Read* read : reads) {
        if (!range.contains(*read)) continue;
        const bool duplicate = duplicates.count(read) != 0;
        if (duplicate) {
            const int32_t library = twin->libraryOf(*read);
            dupTally.count(library, 0);
            dupTally.count(library, (read->flag & BAM_FPAIRED) && !(read->flag & BAM_FMUNMAP) ? 1 : 2);
            if (read->contigName() && read->mateContigName() && read->tid != read->mtid) dupTally.count(library, 3);
            // In name mode of output both branches skip writing: duplicates leave their name for
            // stop to hand over, other reads leave nothing. Counting comes first, so the metrics
            // do not depend on this option or on --rmdup.
            if (names) {
                duplicateNames.insert(read->name);
                continue;
            }
            if (twin->rmdup) continue;
        } else if (names) {
            continue;
        }
        if (writer) writeRead(read, duplicate, fixing);
    }
    dupTally.addTo(counters);
}

void Twinflag::Engine::writeRead(Read* read, bool duplicate, bool applyFixes) {
    // One record is reused for all reads of the engine. Changes go into this copy, so the cached
    // read, which later windows may fetch again, keeps its original flag and insert size.
    if (!scratch) scratch = makeBamRecord();
    bam1_t* rec = scratch.get();
    read->toBam(rec);
    if (applyFixes) {
        auto fix = mateFixes.find(read);
        // No entry means mate fixing had nothing to replace, and the read is written with its own
        // fields.
        if (fix != mateFixes.end()) {
            int32_t library = twin->libraryOf(*read);
            Counters* c = size_t(library) < counters.size() ? &counters[library] : nullptr;
            const uint16_t old = rec->core.flag, now = uint16_t(fix->second.flag);
            if (now != old) {
                rec->core.flag = now;
                // The exclusive or leaves the bits that changed: old 0x63 and new 0x43 differ in
                // 0x20, the mate-reverse bit, and count one R_errors. Other changed bits are
                // written but not counted.
                if (c && ((old ^ now) & BAM_FMUNMAP)) ++(*c)["U_errors"];
                if (c && ((old ^ now) & BAM_FMREVERSE)) ++(*c)["R_errors"];
            }
            // Without --fixisize a differing insert size is neither written nor counted, even
            // though the fix carries one.
            if (twin->fixisize && fix->second.isize != rec->core.isize) {
                rec->core.isize = fix->second.isize;
                if (c) ++(*c)["isize_errors"];
            }
        }
    }
    // Set after the fix, because the fix replaces the whole flag word and would wipe the bit.
    if (duplicate) rec->core.flag |= BAM_FDUP;
    write(rec);
}

// Handles the reads without a position. No duplicate search or mate fixing applies to them, so
// they are written as they are.
void Twinflag::Engine::stepNoCoor() {
    static ProfileCounters* const fetchTimer = ProfileTimer::lookup("fetch");
    static ProfileCounters* const writeTimer = ProfileTimer::lookup("write");
    ReadList reads;
    {
        ProfileTimer timer(fetchTimer);
        ctx->cache->getAllReads(0, reads);
    }
    ProfileTimer timer(writeTimer);
    for (Read* read : reads) {
        // A listed unplaced read is left out whatever --rmdup says.
        if (twin->function == MARK_BY_NAME && !twin->filterRead(read)) continue;
        int32_t library = twin->libraryOf(*read);
        // Counted before the writer test, so the number is the same when only duplicate names are
        // put out.
        if (size_t(library) < counters.size()) ++counters[library]["unmapped"];
        if (!writer) continue;
        writeRead(read, false, false);
    }
}

// Packs the shard's counts for accumulate, which takes ownership. Counters and histograms are
// copied and emptied by the next start; the names are moved, and cleared because a moved-from set
// has no specified content.
Algo::Result* Twinflag::Engine::stop() {
    std::unique_ptr<Result> result = closePart<Result>();
    result->counters = counters;
    result->histograms = histograms;
    result->duplicateNames = std::move(duplicateNames);
    duplicateNames.clear();
    return result.release();
}
