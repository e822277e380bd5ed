/*
 * Copies a run's reads into one alignment file in two stages: engines write shards to part files,
 * and the algo joins those parts into the output. open has to come first, because it builds the
 * header and settles the format that newEngine and Engine::start rely on. An engine goes through
 * start, step or stepNoCoor, then stop, whose Result carries the part to accumulate and on to the
 * sharded writer. close then finishes the output. With an empty output name the same calls run but
 * nothing is written.
 */
#include "algo/BamsinkAlgo.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/partial/PartialInputs.h"
#include "base/ErrorMessage.h"
#include "base/OptionKeys.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/AlignmentKind.h"
#include "readdata/BamHeader.h"
#include "readdata/Bamsink.h"
#include "readdata/IntervalList.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadList.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/read/Read.h"

namespace {

const char kShardOption[] = "--shard";

bool isBlank(char c) { return c == ' '; }

}  // namespace

BamsinkAlgo::BamsinkAlgo(AlgoContext* ctx, const char* name) : Algo(ctx, name) { modeMask = modeBit(TRAVERSAL_MODE); }

// The option callbacks capture this and write straight into its fields, so the algo must stay
// alive and in place until options has been parsed. Returns the same object so that callers can
// chain further options.
AlgoOptions& BamsinkAlgo::addOutputOptions(AlgoOptions& options) {
    options
        .custom("bam_compression", 1, "BAM compression: 0-9, 0-faster, 9-better (default: 6)",
                [this](const char* arg) {
                    // The writers take the level as it is: checked here.
                    const long long level = readIntegerOption(name, "bam_compression", arg, OptionRange::between(0, 9));
                    writerOptions["bam_compression"] = std::to_string(level);
                })
        .readsNumber()
        .range(OptionRange::between(0, 9))
        .text("output_format", outputFormat, "Output file format: BAM or CRAM (default: BAM)")
        .words(alignmentOutputFormats(), AlgoOptions::WordCase::ANY)
        .invalidText(": Invalid output_format ");
    // Keys and values a CRAM writer would refuse end the run here, before
    // anything is written, whatever the output's format.
    const AlignmentKind* cram = alignmentKindNamed("cram");
    options.custom("cram_write_options", 1, "CRAM output options", [this, cram](const char* arg) {
        std::map<std::string, std::string> set;
        // Refused keys are gathered over the whole argument, so a single error names them
        // together.
        std::vector<std::string> refusals;
        if (cram && cram->writerOptionKeys)
            cram->writerOptionKeys().splitText(arg, set, refusals);
        else
            splitKeyValueMap(arg, ",", "=", set);
        if (!refusals.empty()) throw OptionError(OptionError::INVALID_VALUE, joinedRefusals(refusals));
        if (cram && cram->checkWriterOptions) cram->checkWriterOptions(set);
        if (auto it = set.find("output_index_file"); it != set.end() && !it->second.empty())
            outputPaths.push_back(it->second);
        // Runs only after the checks above have passed, so a refused argument leaves writerOptions
        // untouched. A key given again replaces its earlier value.
        for (auto& [key, value] : set) writerOptions[key] = std::move(value);
    });
    if (cram && cram->writerOptionKeys) options.keys(cram->writerOptionKeys());
    return options;
}

BamsinkAlgo::BamsinkAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    // A virtual call inside a constructor runs this class's own version, never a derived override.
    setCommandLine(argc, argv);

    AlgoOptions options;
    addOutputOptions(options)
        .readFlagMask(readFlagMask, 0, "Modify read flag mask")
        .usage(
            "Usage for %s:\n  olvex -i input.bam [olvex_options] \\\n"
            "         --algo %s [algo_options] output.bam\n\n");
    // Returning here leaves output empty, which makes open, newEngine and report skip their output
    // work.
    if (!options.parse(*this, argc, argv)) return;
    checkInputs(false, true);
    output = options.args().front();
    // Added only on this path: algos built with (ctx, name) start with the plain traversal bit
    // alone.
    modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
}

// A run that failed before close: the sharded writer's destructor ends the
// file as best it can, dropping errors.
BamsinkAlgo::~BamsinkAlgo() = default;

// Example: the run "olvex --shard 1:1-100 -i a.bam" with the segment "Bamsink out.bam" gives text
// "olvex -i a.bam" and words " --algo Bamsink ZELKORIN_SHARDED_BAM_OUTPUT". Without --shard the
// words end in "out.bam".
void BamsinkAlgo::setCommandLine(int argc, char** argv) {
    const std::string& run = ctx->commandLine;
    bool sharded = false;
    std::string text;
    text.reserve(run.size());
    for (size_t i = 0; i < run.size();) {
        if (run.compare(i, sizeof kShardOption - 1, kShardOption) != 0) {
            text += run[i++];
            continue;
        }
        // The option, its blanks, its value word and the blanks after it.
        sharded = true;
        i += sizeof kShardOption - 1;
        while (i < run.size() && isBlank(run[i])) ++i;
        while (i < run.size() && !isBlank(run[i])) ++i;
        while (i < run.size() && isBlank(run[i])) ++i;
    }
    std::string words = " --algo";
    // Stops one short of argc because the last word, the output name, is handled separately below.
    // An argc of 0 adds nothing.
    for (int k = 0; k + 1 < argc; ++k) {
        words += ' ';
        words += argv[k];
    }
    if (sharded) {
        words += " ZELKORIN_SHARDED_BAM_OUTPUT";
    } else if (argc > 0) {
        words += ' ';
        words += argv[argc - 1];
    }
    // The run's command line comes shown already and is redacted again
    // whatever the caller put there; the segment's own words (an output URL
    // or name, say) may still carry credentials or line breaks.
    pgCommandLine = shownCommandLine(text) + shownCommandLine(words);
}

void BamsinkAlgo::open() {
    Algo::open();
    if (output.empty()) return;
    if (output == "-") throw std::invalid_argument(name + ": Don't support using \"-\" as output file name");
    if (!ctx->cache) throw std::invalid_argument(name + ": missing bam input");

    {
        BamHeader header(ctx->cache->getInputSet());
        header.addProgram("zelkorin-" + name, pgCommandLine, "");
        // Kept as a member because each engine's start passes it to its part writer; it must
        // outlive them all, until close.
        headerRec = makeOutputBamHeader(header, *this);
    }

    // The format is folded to lower case, so "CRAM" becomes "cram" and later exact comparisons, as
    // in minAutoShardSize, hold.
    if (!outputFormat.empty()) {
        if (strcasecmp(outputFormat.c_str(), "bam") == 0)
            outputFormat = "bam";
        else if (strcasecmp(outputFormat.c_str(), "cram") == 0)
            outputFormat = "cram";
        else
            throw std::invalid_argument(name + ": Invalid output_format " + outputFormat);
    } else {
        static const char kCram[] = ".cram";
        size_t n = sizeof kCram - 1;
        // The size test keeps the subtraction from wrapping for names shorter than the suffix. For
        // "out.cram", 8 - 5 = 3, and the five characters from index 3 match. The comparison is
        // case-sensitive.
        bool cram = output.size() >= n && output.compare(output.size() - n, n, kCram) == 0;
        outputFormat = cram ? "cram" : "bam";
    }

    std::unique_ptr<ParallelBamsink> sink(ParallelBamsink::create(output, ctx->reference, writerOptions, outputFormat));
    sink->tempDir = ctx->tempDir;
    sink->open(headerRec.get());
    // Stored only once opened: if open throws, the local pointer frees the sink and writer stays
    // null, so close has nothing to finish.
    writer = std::move(sink);
}

void BamsinkAlgo::close() {
    headerRec.reset();
    if (!writer) return;
    // Moved out first, so writer is already null if finish throws, and a second close returns
    // early.
    std::unique_ptr<ParallelBamsink> sink = std::move(writer);
    sink->finish();
}

void BamsinkAlgo::accumulate(const Shard*, Algo::Result* result) {
    // Owning the result from the start frees it on each early return, including when there is no
    // writer or it is of another type.
    std::unique_ptr<Algo::Result> owned(result);
    if (!owned) return;
    auto* shard = dynamic_cast<Result*>(owned.get());
    if (!writer || !shard) return;
    // The sharded writer removes the part once appended and deletes the
    // whole result through its second base; until it has, the part stays
    // ours to remove.
    ShardPart part = std::move(shard->part);
    // Given up before the call, since mergeResult takes over the deletion; holding on would delete
    // the result twice.
    owned.release();
    writer->mergeResult(shard);
    part.release();
}

Algo::Engine* BamsinkAlgo::newEngine(AlgoContext* threadCtx, int) {
    std::unique_ptr<Bamsink> sink;
    // Created here but opened only in Engine::start, once the part's path is known.
    if (!output.empty()) sink.reset(Bamsink::create(output, threadCtx->reference, writerOptions, outputFormat));
    return new Engine(threadCtx, this, std::move(sink));
}

bool BamsinkAlgo::skipNoCoor() { return false; }

void BamsinkAlgo::report(std::map<std::string, std::vector<std::string>>& stats) {
    // Indexing creates the entry even without an output, so the statistic is then present with an
    // empty list.
    std::vector<std::string>& values = stats["output file size"];
    if (output.empty()) return;
    char text[32];
    snprintf(text, sizeof text, "%ld", fileSize(output.c_str()));
    values.push_back(text);
}

BamsinkAlgo::Engine::Engine(AlgoContext* ctx, BamsinkAlgo* algo, std::unique_ptr<Bamsink> writer)
    : Algo::Engine(ctx, algo), writer(std::move(writer)), owner(algo) {}

BamsinkAlgo::Engine::~Engine() = default;

void BamsinkAlgo::Engine::start() {
    Algo::Engine::start();
    if (!writer) return;
    // The part is set before the writer opens, as it supplies the path, and it owns the file until
    // closePart moves it into the Result.
    part = ShardPart(*this, owner->output, 0);
    writer->open(part.path().c_str(), owner->headerRec.get(), 0, 1);
    if (ctx->coop) writer->setThreadPool(ctx->coop);
}

void BamsinkAlgo::Engine::step(uint32_t from, uint32_t to) {
    static ProfileCounters* const fetchTimer = ProfileTimer::lookup("fetch");
    static ProfileCounters* const writeTimer = ProfileTimer::lookup("write");
    needFrom = to;
    const uint32_t lo = lowestStart(from);
    ReadList reads;
    {
        // The inner scope ends the fetch timing before the write timer starts, so the two don't
        // overlap.
        ProfileTimer timer(fetchTimer);
        ctx->cache->getReads(from, to, owner->readFlagMask, reads);
    }
    ProfileTimer timer(writeTimer);
    for (Read* read : reads) {
        // Fetched reads can start before the window. With lo at 1000, a read at 990 is skipped and
        // one at 1000 is written. The sign is tested first because -1 cast to uint32_t is
        // 4294967295, which would pass the comparison.
        if (read->pos < 0 || uint32_t(read->pos) < lo) continue;
        // Made on the first read that needs it, then overwritten by each toBam, so a record's
        // contents last only until the next read.
        if (!scratch) scratch = makeBamRecord();
        read->toBam(scratch.get());
        write(scratch.get());
    }
}

void BamsinkAlgo::Engine::stepNoCoor() {
    static ProfileCounters* const fetchTimer = ProfileTimer::lookup("fetch");
    static ProfileCounters* const writeTimer = ProfileTimer::lookup("write");
    ReadList reads;
    {
        ProfileTimer timer(fetchTimer);
        ctx->cache->getAllReads(owner->readFlagMask, reads);
    }
    ProfileTimer timer(writeTimer);
    // No position test here, unlike step: these reads have no coordinates to compare.
    for (Read* read : reads) {
        if (!scratch) scratch = makeBamRecord();
        read->toBam(scratch.get());
        write(scratch.get());
    }
}

void BamsinkAlgo::Engine::write(bam1_t* rec) {
    if (writer) writer->write(rec);
}

// release passes ownership to the caller as a raw pointer, which accumulate wraps again.
Algo::Result* BamsinkAlgo::Engine::stop() { return closePart<Result>().release(); }

namespace {
TemplateAlgoBuilder<BamsinkAlgo> bamsinkAlgoBuilder("Bamsink", "");
}  // namespace
