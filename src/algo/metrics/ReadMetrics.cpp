/*
 * Carries reads from the cache into accumulators, and the accumulators into a text file. For each
 * window an engine loads the reads, pairs mates over the full batch, narrows the batch to the
 * reads it must count, and passes those on with their reference bases. stop moves the accumulators
 * into a Result, and mergeResult adds them to the run's totals by position in the vector.
 * Factories, engine accumulators and totals must therefore keep one common order. Engines refer to
 * the algo's own factory list, so the algo must outlive them and the list must not change while
 * they run.
 */
#include "algo/metrics/ReadMetrics.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/AlgoOptions.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/RunFiles.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

namespace {

// Contig name for which processReads fetches no reference, leaving the bytes at 0.
const char kNoCoor[] = "NO_COOR";

const BAMRead& asBamRead(const Read* read) {
    // Every read the cache serves owns its record.
    const auto* bam = dynamic_cast<const BAMRead*>(read);
    if (!bam) throw std::logic_error("read metrics: a read without its own record");
    return *bam;
}

}  // namespace

double printableMetric(double value) { return std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value; }

// Formats into a stack buffer first and allocates a larger text only when that was too short. A
// formatting error gives an empty string.
std::string formatLine(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return std::string();
    // vsnprintf returns the full length without the terminator: 1023 characters still fit, 1024
    // need the second pass.
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
    std::string text(n + 1, '\0');
    // The first pass used up the argument list, so it has to be started again.
    va_start(args, format);
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(n);
    return text;
}

// The result of fclose is dropped here; closeMetricsFile is the path that reports lost writes.
void MetricsFileCloser::operator()(FILE* f) const { fclose(f); }

const char* metricsUsage(bool withOptions) {
    return withOptions ? "Usage for %s:\n  olvex -i input.bam -r reference.fa [olvex_options] \\\n"
                         "         --algo %s [algo_options] metrics.txt\n\n"
                       : "Usage for %s:\n  olvex -i input.bam -r reference.fa [olvex_options] \\\n"
                         "         --algo %s metrics.txt\n\n";
}

std::string metricsCommandLine(const Algo& algo, int argc, char** argv, const char* emptyWord) {
    return "#ZelkorinCommandLine: " + algo.segmentCommandLine(argc, argv, emptyWord);
}

std::string metricsPathProblem(const std::string& path) {
    const int err = Algo::outputCreatable(path);
    return err ? strerror(err) : "";
}

MetricsFile openMetricsFile(const std::string& path) {
    MetricsFile file(fopenCreated(path));
    if (!file) {
        // Saved at once, because building the message may change errno.
        int err = errno;
        throw std::invalid_argument("cannot open file " + path + ", " + strerror(err));
    }
    return file;
}

void booleanOption(AlgoOptions& options, const Algo& algo, const char* name, bool& target, const char* help) {
    // The handler runs later, during parsing, and holds only pointers: the algo, the target and
    // the name text must still exist then.
    const Algo* owner = &algo;
    bool* slot = &target;
    options.custom(name, 1, help, [owner, slot, name](const char* arg) {
        if (strcmp(arg, "true") == 0)
            *slot = true;
        else if (strcmp(arg, "false") == 0)
            *slot = false;
        else
            throw std::invalid_argument(owner->name + ": set true or false for argument " + name);
    });
    options.words({"true", "false"}, AlgoOptions::WordCase::EXACT);
    options.boundTo(target);
}

AlgoOptions& int32Option(AlgoOptions& options, const char* name, const char* help, int32_t& target,
                         const NumberKind& kind) {
    return options.integer(name, target, help).kind(kind);
}

void closeMetricsFile(const std::string& algoName, const std::string& path, MetricsFile& file) {
    // Ownership is given up first, so the deleter cannot close the file again when the throw below
    // unwinds. A stream that was never opened is passed over.
    FILE* f = file.release();
    if (!f) return;
    if (int err = closeWritten(f))
        throw std::runtime_error(
            errorMessage("%s: Failed to close file %s: %s\n", algoName.c_str(), path.c_str(), strerror(err)));
}

// With lowest 100, start UINT32_MAX and end 0, reads spanning 90-110, 100-150 and 120-140 leave
// the last two and give start 100, end 150.
void keepReadsFrom(ReadList& batch, uint32_t lowest, uint32_t& start, uint32_t& end) {
    for (auto it = batch.begin(); it != batch.end();) {
        const Read* r = *it;
        // The sign is tested before the cast: -1 would become 4294967295 and pass as a high
        // position.
        if (r->pos < 0 || static_cast<uint32_t>(r->pos) < lowest) {
            it = batch.erase(it);
            continue;
        }
        start = std::min(start, static_cast<uint32_t>(r->pos));
        end = std::max(end, static_cast<uint32_t>(r->end));
        ++it;
    }
}

ReadMetricsAlgo::ReadMetricsAlgo(AlgoContext* ctx, const std::string& name) : Algo(ctx, name) {
    modeMask = modeBit(TRAVERSAL_MODE);
}

ReadMetricsAlgo::~ReadMetricsAlgo() = default;

bool ReadMetricsAlgo::parseSegment(AlgoOptions& options, int argc, char** argv, const char* emptyWord,
                                   const char* usage) {
    // Set before parse, which may print it as help.
    options.usage(usage ? usage : metricsUsage(!options.describe().empty()));
    if (!options.parse(*this, argc, argv)) return false;
    std::string commandLine = metricsCommandLine(*this, argc, argv, emptyWord);
    checkInputs(true, true);
    nameOutput(options.args().front(), commandLine);
    return true;
}

void ReadMetricsAlgo::nameOutput(const std::string& output, const std::string& commandLine, const std::string& prefix) {
    // Both members are assigned only after this check, so a refused output leaves them as they
    // were.
    const std::string problem = metricsPathProblem(output);
    if (!problem.empty()) throw std::invalid_argument(prefix + "cannot open file " + output + ", " + problem);
    path = output;
    firstLine = commandLine;
}

void ReadMetricsAlgo::open() {
    Algo::open();
    stream = openMetricsFile(path);
    fputs(firstLine.c_str(), stream.get());
    fputc('\n', stream.get());
}

void ReadMetricsAlgo::addFactory(std::unique_ptr<ReadMetricsFactory> factory) {
    // Moving the unique_ptr afterwards does not move the factory itself, so a settings reference
    // held by the new accumulator stays valid.
    metrics.push_back(factory->create());
    factories.push_back(std::move(factory));
}

// Finalizes each accumulator just before its tables are read. Without an open stream the tables
// are still built and their counts checked, but nothing is written.
void ReadMetricsAlgo::close() {
    FILE* out = stream.get();
    for (const std::unique_ptr<ReadMetrics>& m : metrics) {
        m->finalize();
        const int n = m->tableCount();
        std::vector<std::string> titles;
        m->titles(titles);
        if (static_cast<int>(titles.size()) != n) throw std::runtime_error("titles.size() != nType");
        std::vector<std::vector<std::string>> lines;
        m->lines(lines);
        if (static_cast<int>(lines.size()) != n) throw std::runtime_error("lines.size() != nType");
        if (!out) continue;
        for (int j = 0; j < n; ++j) {
            fputs(titles[j].c_str(), out);
            fputc('\n', out);
            for (const std::string& line : lines[j]) {
                fwrite(line.data(), 1, line.size(), out);
                fputc('\n', out);
            }
            fputc('\n', out);
        }
    }
    closeMetricsFile(name, path, stream);
    // Accumulators go before factories because they may refer to their factory's settings.
    metrics.clear();
    factories.clear();
}

void ReadMetricsAlgo::accumulate(const Shard*, Algo::Result* result) { mergeResult(result); }

void ReadMetricsAlgo::mergeResult(Algo::Result* result) {
    // Taken into ownership first, so the result is deleted on every way out, including a failed
    // cast.
    std::unique_ptr<Algo::Result> owned(result);
    if (!owned) return;
    auto& shard = dynamic_cast<Result&>(*owned);
    // Position i on both sides comes from factory i. A shard without accumulators, as after start
    // in help mode, adds nothing.
    for (size_t i = 0; i < metrics.size() && i < shard.metrics.size(); ++i)
        if (shard.metrics[i]) metrics[i]->merge(*shard.metrics[i]);
}

Algo::Engine* ReadMetricsAlgo::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

bool ReadMetricsAlgo::skipNoCoor() { return false; }

ReadMetricsAlgo::Engine::Engine(AlgoContext* ctx, ReadMetricsAlgo* algo)
    : Algo::Engine(ctx, algo), factories(algo->factories), owner(algo) {}

ReadMetricsAlgo::Engine::~Engine() = default;

void ReadMetricsAlgo::Engine::start() {
    if (ctx->mode == HELP_MODE) return;
    Algo::Engine::start();
    metrics.clear();
    for (const std::unique_ptr<ReadMetricsFactory>& f : factories) metrics.push_back(f->create());
}

// Order matters: mates are looked up while the batch is whole, and only then are the reads of
// earlier windows dropped.
void ReadMetricsAlgo::Engine::step(uint32_t from, uint32_t to) {
    needFrom = to;
    const uint32_t lowest = lowestStart(from);
    batch_.clear();
    mates.clear();
    if (ctx->cache) ctx->cache->getReads(from, to, owner->readMask, batch_);

    // Mates are found among every read of the window, also those an earlier
    // window handled: a read's mate may have begun before it.
    if (batch_.size() > 1) {
        // Pairing works on a copy, so batch_ still holds every read for keepReadsFrom.
        unpaired_ = batch_;
        pairs_.clear();
        extractOverlappingMates(unpaired_, pairs_);
        // The list is flat, two neighbours forming a pair: a, b, c, d gives a-b and c-d, each
        // stored in both directions so either read finds the other. An odd last entry is ignored.
        for (auto it = pairs_.begin(); it != pairs_.end();) {
            const Read* first = *it++;
            if (it == pairs_.end()) break;
            const Read* second = *it++;
            mates.insert_or_assign(first, second);
            mates.insert_or_assign(second, first);
        }
    }

    // This is an empty span that any kept read replaces: the minimum starts at the top and the
    // maximum at 0.
    uint32_t end = 0;
    uint32_t start = UINT32_MAX;
    keepReadsFrom(batch_, lowest, start, end);
    // The reference is fetched from the lowest kept start rather than from
    // `lowest`, which is 0 in a contig's first window.
    if (!batch_.empty()) processReads(batch_, start, to, end);
    // The map holds bare pointers to this window's reads, so it must not survive into the next
    // window.
    mates.clear();
    batch_.clear();
}

void ReadMetricsAlgo::Engine::stepNoCoor() {
    batch_.clear();
    mates.clear();
    if (ctx->cache) ctx->cache->getAllReads(owner->readMask, batch_);
    // The span 0 to 1 is needed because processReads returns at once for an empty one.
    // keepReadsFrom is not used here, as it drops reads without a position.
    processReads(batch_, 0, 1, 1);
    batch_.clear();
}

void ReadMetricsAlgo::Engine::processReads(const ReadList& batch, uint32_t start, uint32_t, uint32_t end) {
    if (batch.empty() || end <= start) return;
    // Refilled with zeros each time, so no bases of the previous window remain where the fetch
    // writes nothing. For start 100 and end 150 it holds 50 bytes, with position 120 at index 20.
    ref_.assign(end - start, '\0');
    const char* contig = ctx->shard.contig;
    if (ctx->reference && contig && strcmp(contig, kNoCoor) != 0) {
        // Bytes past the contig's end stay 0. A contig the reference lacks
        // has no bases to give; one it has must deliver them, or the counts
        // would silently be made against zeros.
        int n = ctx->reference->fetch(contig, start, end, ref_.data());
        const FastaIndex* index = ctx->reference->fastaIndex();
        if (n < 0 && index && index->entries.count(contig))
            throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig);
    }
    const std::string_view ref(ref_);
    for (const Read* r : batch) {
        const BAMRead& read = asBamRead(r);
        const BAMRead* mate = nullptr;
        if (!mates.empty()) {
            auto it = mates.find(r);
            if (it != mates.end()) mate = &asBamRead(it->second);
        }
        for (const std::unique_ptr<ReadMetrics>& m : metrics) m->handleReadWithMate(read, mate, ref, start);
    }
}

Algo::Result* ReadMetricsAlgo::Engine::stop() {
    auto* result = new Result(std::move(metrics));
    // Leaves the moved-from vector in a definite empty state; start fills it for the next shard.
    metrics.clear();
    return result;
}
