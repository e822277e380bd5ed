#include "algo/metrics/Genomegauge.h"

// GCC 12 takes the undefined sources of the AVX-512 intrinsics for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/ProfileTimer.h"
#include "base/RunFiles.h"
#include "base/TargetClones.h"
#include "base/coop/thread_coop.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

// Unmapped, secondary and vendor-failed reads are never served.
constexpr int kReadMask = 0x4 | 0x100 | 0x200;
// Qualities at or below this never count, whatever the minimum.
constexpr int kLowestUsableQual = 2;
constexpr size_t kBaseQualEntries = 127;
constexpr size_t kMaxSensitivityDepths = 1001;
constexpr int kSensitivityDrawAttempts = 600;
constexpr int64_t kSensitivitySeed = 51;
constexpr double kLog10Of2 = 0.3010299956639812;

const char kMetricsHeader[] =
    "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
    "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\t"
    "PCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
    "HET_SNP_SENSITIVITY\tHET_SNP_Q\t";

// The fetch upper-cases by clearing bit 5, which turns '.' into 0x0E.
bool knownBase(char c) { return c != 'N' && c != 'n' && c != '.' && c != ('.' & 0xDF); }

void addInto(std::vector<int64_t>& into, const std::vector<int64_t>& from) {
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) into[i] += from[i];
}

// The median of a histogram given as ordered (key, count) pairs holding
// `total` counts; `truncate` cuts the two middle keys toward zero before they
// are averaged (not when a single count is held).
template <class Pairs>
double histogramMedian(const Pairs& pairs, int64_t total, bool truncate) {
    if (total == 1) {
        for (const auto& [key, count] : pairs)
            if (count > 0) return static_cast<double>(key);
        return 0;
    }
    const int64_t midHigh = total / 2 + 1;
    const int64_t midLow = (total % 2) ? midHigh : total / 2;
    double low = 0, high = 0;
    bool haveLow = false;
    int64_t sum = 0;
    for (const auto& [key, count] : pairs) {
        sum += count;
        if (!haveLow && sum >= midLow) {
            low = static_cast<double>(key);
            haveLow = true;
        }
        if (sum >= midHigh) {
            high = static_cast<double>(key);
            break;
        }
    }
    if (truncate) {
        low = std::trunc(low);
        high = std::trunc(high);
    }
    return (low + high) * 0.5;
}

// One double as a stream of precision 5 prints it: five significant digits,
// no trailing zeros; NaN without a sign.
void appendDouble(std::string& out, double value) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.5g", printableMetric(value));
    out += buf;
}

}  // namespace

void Genomegauge::Metrics::merge(const Metrics& other) {
    territory += other.territory;
    for (int s = PCT_EXC_MAPQ; s <= PCT_EXC_CAPPED; ++s) slots[s] += other.slots[s];
    for (int s = PCT_1X; s <= PCT_100X; ++s) slots[s] += other.slots[s];
    addInto(baseQuals, other.baseQuals);
    addInto(unfiltered, other.unfiltered);
    addInto(highQuality, other.highQuality);
}

void Genomegauge::Metrics::finalize(const Param& param, thread_coop* pool) {
    if (territory == 0) return;
    const std::vector<int64_t>& h = highQuality;
    int64_t n = 0;
    double weighted = 0;
    int64_t covered = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        n += h[i];
        weighted += static_cast<double>(i) * static_cast<double>(h[i]);
        covered += static_cast<int64_t>(i) * h[i];
    }
    const double mean = weighted / static_cast<double>(n);
    double squares = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        const double d = static_cast<double>(i) - mean;
        squares += static_cast<double>(h[i]) * d * d;
    }
    slots[MEAN_COVERAGE] = mean;
    slots[SD_COVERAGE] = std::sqrt(squares / static_cast<double>(n - 1));

    std::vector<std::pair<size_t, int64_t>> pairs;
    pairs.reserve(h.size());
    for (size_t i = 0; i < h.size(); ++i) pairs.emplace_back(i, h[i]);
    const double median = histogramMedian(pairs, n, false);
    slots[MEDIAN_COVERAGE] = median;
    std::map<double, int64_t> deviations;
    for (size_t i = 0; i < h.size(); ++i) deviations[std::fabs(static_cast<double>(i) - median)] += h[i];
    slots[MAD_COVERAGE] = histogramMedian(deviations, n, true);

    double excluded = 0;
    for (int s = PCT_EXC_MAPQ; s <= PCT_EXC_CAPPED; ++s) excluded += slots[s];
    const double total = static_cast<double>(static_cast<uint64_t>(covered)) + excluded;
    slots[PCT_EXC_TOTAL] = excluded / total;
    for (int s = PCT_EXC_MAPQ; s <= PCT_EXC_CAPPED; ++s) slots[s] /= total;
    for (int s = PCT_1X; s <= PCT_100X; ++s) slots[s] /= static_cast<double>(territory);

    int64_t qualSum = 0, depthSum = 0;
    for (int64_t c : baseQuals) qualSum += c;
    for (int64_t c : unfiltered) depthSum += c;
    if (qualSum > 0 && depthSum > 0) {
        std::vector<double> quality, depth;
        for (int64_t c : baseQuals) quality.push_back(static_cast<double>(c) / static_cast<double>(qualSum));
        for (int64_t c : unfiltered) depth.push_back(static_cast<double>(c) / static_cast<double>(depthSum));
        const double s = hetSnpSensitivity(quality, depth, param.sampleSize, 3.0, pool);
        slots[HET_SNP_SENSITIVITY] = s;
        // + 0.0: a sensitivity of 0 gives -0, printed as "0".
        slots[HET_SNP_Q] = std::round(-10 * std::log10(1 - s)) + 0.0;
    }
}

std::string Genomegauge::Metrics::text(const Param& param) const {
    std::string out = kMetricsHeader;
    out += '\n';
    out += std::to_string(territory);
    out += '\t';
    for (int s = MEAN_COVERAGE; s < kSlots; ++s) {
        appendDouble(out, slots[s]);
        out += '\t';
    }
    out += "\n\n";
    out += param.baseQualHistogram ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                                   : "coverage\thigh_quality_coverage_count\t\n";
    for (size_t j = 0; j < highQuality.size(); ++j) {
        out += std::to_string(j);
        out += '\t';
        out += std::to_string(highQuality[j]);
        if (param.baseQualHistogram) {
            out += '\t';
            out += std::to_string(j < baseQuals.size() ? baseQuals[j] : 0);
        }
        out += '\n';
    }
    return out;
}

Genomegauge::Genomegauge(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    AlgoOptions options;
    int32Option(options, "min_map_qual", "Minimum read mapping quality (default: 20)", param.minMapQual,
                NumberKind::mappingQuality());
    int32Option(options, "min_base_qual", "Minimum base quality (default: 20)", param.minBaseQual,
                NumberKind::baseQuality());
    // The row's name ends in a blank (so "--coverage_cap" reaches it as an
    // abbreviation); its messages name the option without it.
    options
        .custom("coverage_cap ", 1, "Maximum coverage limit for histogram",
                [this](const char* arg) {
                    param.coverageCap = static_cast<int32_t>(
                        readIntegerOption(name, "coverage_cap", arg, NumberKind::positiveCount().most(1000000),
                                          INT32_MIN, INT32_MAX, NumberMessages::TERSE));
                })
        .kind(NumberKind::positiveCount().most(1000000))
        .boundTo(param.coverageCap);
    booleanOption(options, *this, "include_unpaired", param.includeUnpaired,
                  "Count unpaired reads, and paired reads with one end\nunmapped (default: false)");
    booleanOption(options, *this, "base_qual_histogram", param.baseQualHistogram,
                  "Report base quality histogram (default:false)");
    // No sample would give a sensitivity of 0.
    int32Option(options, "sample_size", "Sample Size used for Theoretical Het Sensitivity\nsampling (default: 10000)",
                param.sampleSize, NumberKind::positiveCount().most(100000000))
        .unknownOptionText(": invalid option", true)
        .usage(metricsUsage(true));
    if (!options.parse(*this, argc, argv)) return;
    const std::string commandLine = metricsCommandLine(*this, argc, argv);

    path = options.args().front();
    checkInputs(true, true);
    if (const int err = outputCreatable(path))
        throw std::invalid_argument(name + ": failed to create output file " + path + ": " + strerror(err));
    firstLine = commandLine;

    const size_t depths = static_cast<size_t>(param.coverageCap) + 1;
    metrics.baseQuals.assign(kBaseQualEntries, 0);
    metrics.unfiltered.assign(depths, 0);
    metrics.highQuality.assign(depths, 0);
}

Genomegauge::~Genomegauge() = default;

void Genomegauge::open() {
    Algo::open();
    stream.reset(fopenCreated(path));
    if (!stream) {
        const int err = errno;
        throw std::invalid_argument(name + ": failed to create output file " + path + ": " + strerror(err));
    }
    fputs(firstLine.c_str(), stream.get());
    fputc('\n', stream.get());
}

Algo::Engine* Genomegauge::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

void Genomegauge::accumulate(const Shard*, Algo::Result* result) {
    std::unique_ptr<Algo::Result> owned(result);
    if (!owned) return;
    metrics.merge(dynamic_cast<const Result&>(*owned).metrics);
}

void Genomegauge::close() {
    metrics.finalize(param, ctx->coop);
    const std::string text = metrics.text(param);
    if (stream) fwrite(text.data(), 1, text.size(), stream.get());
    closeMetricsFile(name, path, stream);
}

Genomegauge::Engine::Engine(AlgoContext* ctx, Genomegauge* algo) : Algo::Engine(ctx, algo), param(algo->param) {}

Genomegauge::Engine::~Engine() = default;

void Genomegauge::Engine::start() {
    Algo::Engine::start();
    metrics = Metrics();
    for (auto& counts : baseQualCounts_) std::fill(std::begin(counts), std::end(counts), 0);
}

namespace {

// Calls fn(offset, at, n) for every match block of `read` inside [from, to):
// the block's first query offset, its first window index (from `from`) and
// its length, cut to the read's bases.
template <class Fn>
void forEachMatchBlock(const Read& read, uint32_t from, uint32_t to, Fn&& fn) {
    CigarCursor c;
    CigarCursor::init(read, c, from, to, CIGAR_KIND_MATCH);
    while (CigarCursor::next(read, c)) {
        if (c.soff < 0) continue;
        const int32_t n =
            std::min<int32_t>({static_cast<int32_t>(c.eloc - c.sloc), c.eoff - c.soff, read.len - c.soff});
        if (n > 0) fn(c.soff, c.sloc - from, n);
    }
}

}  // namespace

void Genomegauge::Engine::countBases(const Read& read, uint32_t from, uint32_t* depth, int64_t& bad) const {
    const uint8_t* qual = read.getQual();
    const char* seq = read.getSeq();
    const bool noQualities = read.len > 0 && (!qual || qual[0] == kNoQualities);
    const uint8_t* known = known_.data();
    const int usable = std::max(kLowestUsableQual + 1, param.minBaseQual);
    int64_t dropped = 0;
    forEachMatchBlock(read, from, from + static_cast<uint32_t>(known_.size()), [&](int32_t i, uint32_t at, int32_t n) {
        for (int32_t k = 0; k < n; ++k) {
            if (!known[at + k]) continue;
            const bool good = !noQualities && qual[i + k] >= usable && seq[i + k] != 'N';
            depth[at + k] += good;
            dropped += !good;
        }
    });
    bad += dropped;
}

namespace {

// The depth before the base filters of a block's positions: one for each
// usable quality.
OLVEX_TARGET_CLONES("avx2")
void addUnfiltered(const uint8_t* __restrict q, int32_t n, uint32_t* __restrict unfiltered) {
    for (int32_t k = 0; k < n; ++k) unfiltered[k] += q[k] > kLowestUsableQual;
}

// The same, and the depth after them: one for each base of a quality from
// `usable` up that is not N. Returns the bases the filters drop.
OLVEX_TARGET_CLONES("avx2")
int32_t addDepths(const uint8_t* __restrict q, const char* __restrict b, int32_t n, uint32_t* __restrict unfiltered,
                  uint32_t* __restrict depth, int usable) {
    int32_t kept = 0;
    for (int32_t k = 0; k < n; ++k) {
        unfiltered[k] += q[k] > kLowestUsableQual;
        const uint32_t good = (q[k] >= usable) & (b[k] != 'N');
        depth[k] += good;
        kept += static_cast<int32_t>(good);
    }
    return n - kept;
}

// The same for a read without N.
OLVEX_TARGET_CLONES("avx2")
int32_t addDepthsWithoutN(const uint8_t* __restrict q, int32_t n, uint32_t* __restrict unfiltered,
                          uint32_t* __restrict depth, int usable) {
    int32_t kept = 0;
    for (int32_t k = 0; k < n; ++k) {
        unfiltered[k] += q[k] > kLowestUsableQual;
        const uint32_t good = q[k] >= usable;
        depth[k] += good;
        kept += static_cast<int32_t>(good);
    }
    return n - kept;
}

}  // namespace

int32_t Genomegauge::Engine::countPlain(const uint8_t* q, const char* b, int32_t n, uint32_t* unfiltered,
                                        uint32_t* depth, int64_t (*counts)[256]) const {
    // Four bases at a time, each into its own row of the quality counts;
    // every quality is counted, and stop() leaves out those never usable.
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        ++counts[0][q[k]];
        ++counts[1][q[k + 1]];
        ++counts[2][q[k + 2]];
        ++counts[3][q[k + 3]];
    }
    for (; k < n; ++k) ++counts[k & 3][q[k]];
    if (!depth) {
        addUnfiltered(q, n, unfiltered);
        return 0;
    }
    const int usable = std::max(kLowestUsableQual + 1, param.minBaseQual);
    return b ? addDepths(q, b, n, unfiltered, depth, usable) : addDepthsWithoutN(q, n, unfiltered, depth, usable);
}

void Genomegauge::Engine::countKept(const Read& read, uint32_t from, uint32_t* depth, int64_t& bad) {
    const uint8_t* qual = read.getQual();
    if (read.len <= 0 || !qual || qual[0] == kNoQualities) {
        // Without qualities every base is bad and none is histogrammed.
        if (depth) countBases(read, from, depth, bad);
        return;
    }
    // The bases are decoded only to tell N from the rest.
    const char* seq = depth && read.hasN() ? read.getSeq() : nullptr;
    // Locals, so that the stores below need not be taken for changes to
    // the members (a byte store may alias anything).
    const uint8_t* known = known_.data();
    uint32_t* unfiltered = unfilteredDepth_.data();
    int64_t(*counts)[256] = baseQualCounts_;
    const uint32_t cap = static_cast<uint32_t>(param.coverageCap);
    const int usable = std::max(kLowestUsableQual + 1, param.minBaseQual);
    int64_t dropped = 0;
    if (plainWindow_) {
        forEachMatchBlock(read, from, from + static_cast<uint32_t>(known_.size()),
                          [&](int32_t i, uint32_t base, int32_t n) {
                              dropped += countPlain(qual + i, seq ? seq + i : nullptr, n, unfiltered + base,
                                                    depth ? depth + base : nullptr, counts);
                          });
        bad += dropped;
        return;
    }
    forEachMatchBlock(read, from, from + static_cast<uint32_t>(known_.size()),
                      [&](int32_t i, uint32_t base, int32_t n) {
                          const uint8_t* q = qual + i;
                          if (!depth) {
                              for (int32_t k = 0; k < n; ++k) {
                                  const uint32_t at = base + static_cast<uint32_t>(k);
                                  if (known[at] && q[k] > kLowestUsableQual && unfiltered[at] < cap) {
                                      ++counts[at & 3][q[k]];
                                      ++unfiltered[at];
                                  }
                              }
                              return;
                          }
                          const char* b = seq ? seq + i : nullptr;
                          for (int32_t k = 0; k < n; ++k) {
                              const uint32_t at = base + static_cast<uint32_t>(k);
                              if (!known[at]) continue;
                              if (q[k] > kLowestUsableQual && unfiltered[at] < cap) {
                                  ++counts[at & 3][q[k]];
                                  ++unfiltered[at];
                              }
                              const bool good = q[k] >= usable && (!b || b[k] != 'N');
                              depth[at] += good;
                              dropped += !good;
                          }
                      });
    bad += dropped;
}

int32_t Genomegauge::Engine::firstOfName(const Read* read, int32_t index) {
    // Eight bytes of the name at a time: a hash of one byte at a time waits
    // on a multiplication for every byte.
    const std::string_view name(read->name);
    uint64_t h = name.size();
    size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, name.data() + i, 8);
        h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, name.data() + i, name.size() - i);
    h = (h ^ tail) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 32;
    const size_t mask = nameSlots_.size() - 1;
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
        const int32_t first = nameSlots_[slot];
        if (first < 0) {
            nameSlots_[slot] = index;
            return index;
        }
        if (std::string_view(kept_[static_cast<size_t>(first)]->name) == name) return first;
    }
}

void Genomegauge::Engine::step(uint32_t from, uint32_t to) {
    static ProfileCounters* const refTimer = ProfileTimer::lookup("fetch_ref");
    static ProfileCounters* const readsTimer = ProfileTimer::lookup("fetch");
    static ProfileCounters* const overlapTimer = ProfileTimer::lookup("find_overlaps");
    needFrom = to;
    if (to <= from || !ctx->reference || !ctx->shard.contig) return;

    int fetched;
    {
        ProfileTimer timer(refTimer);
        ref_.resize(to - from);
        fetched = ctx->reference->fetch(ctx->shard.contig, from, to, ref_.data());
    }
    if (fetched < 0) {
        // A contig the reference lacks has nothing to count; one it has must
        // deliver its bases, or the run would end with too small a territory.
        const FastaIndex* index = ctx->reference->fastaIndex();
        if (index && index->entries.count(ctx->shard.contig))
            throw std::runtime_error(std::string("cannot fetch ref in contig ") + ctx->shard.contig);
        return;
    }
    if (fetched == 0) return;
    const uint32_t k = static_cast<uint32_t>(fetched);
    const uint32_t end = from + k;
    known_.resize(k);
    int64_t territory = 0;
    for (uint32_t i = 0; i < k; ++i) territory += known_[i] = knownBase(ref_[i]);
    metrics.territory += territory;
    const uint32_t cap = static_cast<uint32_t>(param.coverageCap);
    if (metrics.baseQuals.size() < kBaseQualEntries) metrics.baseQuals.resize(kBaseQualEntries, 0);
    if (metrics.highQuality.size() < cap + 1) metrics.highQuality.resize(cap + 1, 0);
    if (metrics.unfiltered.size() < cap + 1) metrics.unfiltered.resize(cap + 1, 0);

    batch_.clear();
    if (ctx->cache) {
        ProfileTimer timer(readsTimer);
        ctx->cache->getReads(from, end, kReadMask, batch_);
    }

    // Reads left out whole count their aligned length once, in the window
    // that takes reads beginning where they begin.
    const uint32_t lowest = lowestStart(from);
    kept_.clear();
    for (Read* r : batch_) {
        int slot = -1;
        if (static_cast<int32_t>(r->mapq) < param.minMapQual)
            slot = Metrics::PCT_EXC_MAPQ;
        else if (r->flag & BAM_FDUP)
            slot = Metrics::PCT_EXC_DUPE;
        else if (!param.includeUnpaired && !((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP)))
            slot = Metrics::PCT_EXC_UNPAIRED;
        if (slot < 0) {
            kept_.push_back(r);
            continue;
        }
        if (lowest > static_cast<uint32_t>(r->pos)) continue;
        int64_t aligned = 0;
        CigarCursor c;
        CigarCursor::init(*r, c, static_cast<uint32_t>(r->pos), static_cast<uint32_t>(r->end), CIGAR_KIND_MATCH);
        while (CigarCursor::next(*r, c)) aligned += c.eloc - c.sloc;
        metrics.slots[slot] += static_cast<double>(aligned);
    }

    // Reads of one name (mates, supplementary parts) count once per
    // position: they form groups. A group whose reads' spans do not meet
    // (most pairs) cannot count a position twice, so its reads count as
    // single reads do; only the rest need the per-group walk below.
    {
        ProfileTimer timer(overlapTimer);
        size_t slots = 16;
        while (slots < 2 * kept_.size()) slots *= 2;
        nameSlots_.assign(slots, -1);
        groupOf_.assign(kept_.size(), -1);
        groupCount_ = 0;
        for (size_t i = 0; i < kept_.size(); ++i) {
            const size_t first = static_cast<size_t>(firstOfName(kept_[i], static_cast<int32_t>(i)));
            if (first == i) continue;
            int32_t g = groupOf_[first];
            if (g < 0) {
                g = static_cast<int32_t>(groupCount_++);
                if (groups_.size() < groupCount_) groups_.emplace_back();
                groups_[g].reads.assign(1, kept_[first]);
                groups_[g].reach = kept_[first]->end;
                groups_[g].meets = false;
                groupOf_[first] = g;
            }
            Group& group = groups_[g];
            // Reads come by position: this one meets an earlier one when it
            // starts before the farthest end so far.
            group.meets = group.meets || kept_[i]->pos < group.reach;
            group.reach = std::max(group.reach, kept_[i]->end);
            group.reads.push_back(kept_[i]);
            groupOf_[i] = g;
        }
    }

    // Base qualities and the depth before the base filters, in read order
    // (the cap keeps the first reads); with them the depth of every read
    // that cannot meet a read of its name.
    unfilteredDepth_.assign(k, 0);
    depth_.assign(k, 0);
    // A read adds at most one to a position's depth before the filters, and
    // the reads over a position all start within the longest span before
    // it: when no run of starts that short holds more reads than the cap,
    // no depth reaches it.
    {
        int32_t span = 0;
        for (const Read* r : kept_) span = std::max(span, r->end - r->pos);
        size_t most = 0;
        for (size_t i = 0, j = 0; i < kept_.size() && most <= cap; ++i) {
            while (j < kept_.size() && int64_t(kept_[j]->pos) < int64_t(kept_[i]->pos) + span) ++j;
            most = std::max(most, j - i);
        }
        plainWindow_ = territory == static_cast<int64_t>(k) && most <= cap;
    }
    int64_t bad = 0;
    for (size_t i = 0; i < kept_.size(); ++i) {
        const int32_t g = groupOf_[i];
        countKept(*kept_[i], from, g >= 0 && groups_[g].meets ? nullptr : depth_.data(), bad);
    }
    groupDepth_.resize(k);
    for (size_t g = 0; g < groupCount_; ++g) {
        if (!groups_[g].meets) continue;
        uint32_t lo = UINT32_MAX, hi = 0;
        for (const Read* r : groups_[g].reads) {
            lo = std::min(lo, static_cast<uint32_t>(r->pos));
            hi = std::max(hi, static_cast<uint32_t>(r->end));
        }
        // Only the part inside the window can be counted.
        const uint32_t a = std::max(lo, from) - from, b = std::min(hi, end) - from;
        if (a >= b) continue;
        std::fill(groupDepth_.begin() + a, groupDepth_.begin() + b, 0);
        for (const Read* r : groups_[g].reads) countBases(*r, from, groupDepth_.data(), bad);
        for (uint32_t i = a; i < b; ++i) {
            const uint32_t y = groupDepth_[i];
            if (y == 0) continue;
            metrics.slots[Metrics::PCT_EXC_OVERLAP] += y - 1;
            ++depth_[i];
        }
    }
    metrics.slots[Metrics::PCT_EXC_BASEQ] += static_cast<double>(bad);

    int64_t capped = 0;
    int64_t* highQuality = metrics.highQuality.data();
    int64_t* unfiltered = metrics.unfiltered.data();
    for (uint32_t i = 0; i < k; ++i) {
        if (!known_[i]) continue;
        const uint32_t d = depth_[i];
        if (d > cap) capped += d - cap;
        ++highQuality[std::min(d, cap)];
        ++unfiltered[unfilteredDepth_[i]];
    }
    metrics.slots[Metrics::PCT_EXC_CAPPED] += static_cast<double>(capped);
}

Algo::Result* Genomegauge::Engine::stop() {
    // The depth thresholds and the base qualities were kept by depth and by
    // quality while counting; the slots follow from them.
    const std::vector<int64_t>& h = metrics.highQuality;
    for (int t = 0; t < 14; ++t) {
        int64_t reached = 0;
        for (size_t d = static_cast<size_t>(Metrics::kDepths[t]); d < h.size(); ++d) reached += h[d];
        metrics.slots[Metrics::PCT_1X + t] += static_cast<double>(reached);
    }
    for (size_t q = kLowestUsableQual + 1; q < 256; ++q) {
        const int64_t n = baseQualCounts_[0][q] + baseQualCounts_[1][q] + baseQualCounts_[2][q] + baseQualCounts_[3][q];
        if (n == 0) continue;
        if (q >= metrics.baseQuals.size()) metrics.baseQuals.resize(q + 1, 0);
        metrics.baseQuals[q] += n;
    }
    return new Result(metrics);
}

namespace {

// By a mask of four 64-bit lanes: the 32-bit halves of the lanes it holds
// (or, with `lows`, only their low halves), in order, first; the rest as
// they fall.
constexpr std::array<std::array<int32_t, 8>, 16> packLanes(bool lows) {
    std::array<std::array<int32_t, 8>, 16> out{};
    for (int m = 0; m < 16; ++m) {
        int k = 0;
        for (int lane = 0; lane < 4; ++lane) {
            if (!(m >> lane & 1)) continue;
            out[m][k++] = 2 * lane;
            if (!lows) out[m][k++] = 2 * lane + 1;
        }
    }
    return out;
}
alignas(32) constexpr std::array<std::array<int32_t, 8>, 16> kPackLanes = packLanes(false);
alignas(32) constexpr std::array<std::array<int32_t, 8>, 16> kPackLows = packLanes(true);

// The quality draws of the sensitivity, bit for bit those of a
// JavaUtil::Random of the fixed seed, found without stepping the generator
// once per number. An attempt takes four steps (two doubles) and succeeds or
// fails by its own numbers alone, wherever a draw stands; so attempt a, made
// from the states 4a + 1 to 4a + 4, is judged on its own, and pieces of the
// attempt stream are judged side by side on the task pool. A draw that
// starts at attempt p takes the first success below p + 600 and goes on
// after it, or gives 0 and goes on at p + 600: so the draws are the
// successes in order, with floor(g / 600) zeros before a success that
// follows g failed attempts. Once the pieces are judged, where each one's
// draws begin follows from the pieces before it alone.
class AttemptJudge {
public:
    AttemptJudge(const std::vector<double>& weights, int64_t seed, SensitivityScan widest)
        : count_(static_cast<double>(weights.size())), state0_((static_cast<uint64_t>(seed) ^ kMultiplier) & kMask) {
        for (int m = 1; m <= 4 * kWide; ++m) {
            jump_[m].mul = (jump_[m - 1].mul * kMultiplier) & kMask;
            jump_[m].add = (jump_[m - 1].add * kMultiplier + kAddend) & kMask;
        }
        // The index grows with the double's bits, so the bits of one value
        // of the top 16 reach only the qualities from their lowest to their
        // highest.
        hopeless_.resize(size_t(1) << 16);
        // One entry more: the vector pass reads four bytes at a time.
        qualityOfTop_.resize((size_t(1) << 16) + 1);
        for (uint64_t top = 0; top < hopeless_.size(); ++top) {
            const size_t low = indexOf(static_cast<double>(top << 37) * 0x1.0p-53);
            const size_t high = indexOf(static_cast<double>(((top + 1) << 37) - 1) * 0x1.0p-53);
            bool none = true;
            for (size_t i = low; i <= high && i < weights.size(); ++i) none = none && !(weights[i] > 0);
            hopeless_[top] = none;
            qualityOfTop_[top] = low == high ? static_cast<uint16_t>(low) : kUnsettled;
        }
        // A double of 53 bits B is below w exactly when B is below w 2^53
        // (a power of two scales exactly), and so below its ceiling. The
        // entry past the qualities is for a product that rounds up to their
        // count.
        thresholds_.assign(weights.size() + 1, 0);
        for (size_t i = 0; i < weights.size(); ++i)
            if (weights[i] > 0) thresholds_[i] = static_cast<uint64_t>(std::ceil(std::min(weights[i], 1.0) * 0x1.0p53));
        // The hopeful values of the top 16 bits as runs [lo, hi).
        for (uint32_t top = 0; top < hopeless_.size();) {
            if (hopeless_[top]) {
                ++top;
                continue;
            }
            const uint32_t lo = top;
            while (top < hopeless_.size() && !hopeless_[top]) ++top;
            if (runCount_ < kMaxRuns) runs_[runCount_] = {lo, top};
            ++runCount_;
        }
        if (runCount_ <= kMaxRuns && widest >= SensitivityScan::Avx2 && __builtin_cpu_supports("avx2"))
            scan_ = SensitivityScan::Avx2;
        if (runCount_ <= kMaxRuns && widest >= SensitivityScan::Avx512 && __builtin_cpu_supports("avx512f") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512ifma"))
            scan_ = SensitivityScan::Avx512;
    }

    // A piece's successes, each its offset from the piece's first attempt
    // (below 2^22) shifted up 10 bits over its quality.
    static constexpr uint64_t kMaxPiece = uint64_t(1) << 22;
    static constexpr size_t kMaxQualities = 1024;
    static uint32_t offsetOf(uint32_t success) { return success >> 10; }
    static uint16_t qualityOf(uint32_t success) { return static_cast<uint16_t>(success & 0x3FF); }

    // The successes among attempts [first, first + length) (length a
    // multiple of kWide, at most kMaxPiece), in order. The states of a
    // batch's attempts are all jumped to from the state before the batch, so
    // their multiplications run side by side. Most attempts land on a
    // quality no base has, and the top 16 bits of their first state already
    // tell; success is a coin toss. So each chunk takes two passes with no
    // branch on those random bits: the attempts whose first state leaves
    // hope, then those of them that succeed.
    void judge(uint64_t first, uint64_t length, std::vector<uint32_t>& out) const {
        constexpr uint32_t kChunk = 1024;
        uint64_t firstStates[kChunk];
        uint32_t found[kChunk];
        uint64_t s = stateAfter(4 * first);
        for (uint64_t chunk = 0; chunk < length; chunk += kChunk) {
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kChunk, length - chunk));
            size_t hopeful = 0, succeeded = 0;
            switch (scan_) {
                case SensitivityScan::Avx512:
                    hopeful = byRuns([&](auto runs) { return hopefulWide<runs>(s, count, firstStates); });
                    succeeded = successesWide(firstStates, hopeful, chunk, found);
                    break;
                case SensitivityScan::Avx2:
                    hopeful = byRuns([&](auto runs) { return hopefulVector<runs>(s, count, firstStates); });
                    succeeded = successesVector(firstStates, hopeful, chunk, found);
                    break;
                case SensitivityScan::Plain:
                    hopeful = hopefulScalar(s, count, firstStates);
                    succeeded = successesScalar(firstStates, hopeful, chunk, found);
                    break;
            }
            out.insert(out.end(), found, found + succeeded);
        }
    }

    // Attempts a step of the narrower scans takes, and of the widest.
    static constexpr int kBatch = 8, kWide = 32;

private:
    static constexpr uint64_t kMultiplier = 0x5DEECE66DULL, kAddend = 0xBULL, kMask = (1ULL << 48) - 1;

    struct Jump {
        uint64_t mul = 1, add = 0;
    };

    // The 53 bits of a nextDouble from the states of its two steps: 26 bits,
    // then 27. They are the double's top bits taken as an integer below 2^53,
    // so a state's top 16 bits are those of the first state.
    static uint64_t bitsOf(uint64_t first, uint64_t second) { return ((first >> 22) << 27) + (second >> 21); }
    static double doubleOf(uint64_t first, uint64_t second) {
        return static_cast<double>(bitsOf(first, second)) * 0x1.0p-53;
    }
    // The quality an attempt's first double picks (below 2^63: a signed
    // conversion truncates alike and costs less).
    size_t indexOf(double d) const { return static_cast<size_t>(static_cast<int64_t>(d * count_)); }

    // The state `steps` steps after the first, by squaring the step.
    uint64_t stateAfter(uint64_t steps) const {
        uint64_t mul = 1, add = 0, stepMul = kMultiplier, stepAdd = kAddend;
        for (; steps; steps >>= 1) {
            if (steps & 1) {
                mul = (mul * stepMul) & kMask;
                add = (add * stepMul + stepAdd) & kMask;
            }
            stepAdd = (stepAdd * stepMul + stepAdd) & kMask;
            stepMul = (stepMul * stepMul) & kMask;
        }
        return (mul * state0_ + add) & kMask;
    }

    // The first pass over `count` attempts (a multiple of kBatch) from the
    // state `s` before them, which it moves past them: the first states of
    // the attempts that may succeed, in order, each with its attempt's
    // offset among the `count` in its top 16 bits. Returns how many.
    size_t hopefulScalar(uint64_t& s, uint32_t count, uint64_t* out) const {
        size_t hopeful = 0;
        for (uint32_t a = 0; a < count; a += kBatch) {
#pragma GCC unroll 8
            for (int j = 0; j < kBatch; ++j) {
                const uint64_t s1 = (jump_[4 * j + 1].mul * s + jump_[4 * j + 1].add) & kMask;
                out[hopeful] = s1 | static_cast<uint64_t>(a + static_cast<uint32_t>(j)) << 48;
                hopeful += hopeless_[s1 >> 32] ^ 1;
            }
            s = (jump_[4 * kBatch].mul * s + jump_[4 * kBatch].add) & kMask;
        }
        return hopeful;
    }

    // The second pass over `n` first states as the first leaves them, of the
    // chunk that starts `chunk` attempts into the piece: the successes, in
    // order, into `found`; returns how many.
    size_t successesScalar(const uint64_t* states, size_t n, uint64_t chunk, uint32_t* found) const {
        size_t succeeded = 0;
        for (size_t k = 0; k < n; ++k) {
            const uint64_t s1 = states[k] & kMask;
            const uint32_t offset = static_cast<uint32_t>(chunk + (states[k] >> 48));
            // The top bits alone settle the quality but near a border.
            size_t i = qualityOfTop_[s1 >> 32];
            if (i == kUnsettled) i = indexOf(doubleOf(s1, (jump_[1].mul * s1 + jump_[1].add) & kMask));
            const uint64_t s3 = (jump_[2].mul * s1 + jump_[2].add) & kMask;
            const uint64_t s4 = (jump_[3].mul * s1 + jump_[3].add) & kMask;
            found[succeeded] = offset << 10 | static_cast<uint32_t>(i & 0x3FF);
            succeeded += bitsOf(s3, s4) < thresholds_[i];
        }
        return succeeded;
    }

    // The same, four states to a vector; a group with a quality its top
    // bits leave unsettled takes the scalar way.
    __attribute__((target("avx2"))) size_t successesVector(const uint64_t* states, size_t n, uint64_t chunk,
                                                           uint32_t* found) const {
        const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kMask));
        const __m256i mul3 = _mm256_set1_epi64x(static_cast<long long>(jump_[2].mul));
        const __m256i mul3High = _mm256_set1_epi64x(static_cast<long long>(jump_[2].mul >> 32));
        const __m256i add3 = _mm256_set1_epi64x(static_cast<long long>(jump_[2].add));
        const __m256i mul4 = _mm256_set1_epi64x(static_cast<long long>(jump_[3].mul));
        const __m256i mul4High = _mm256_set1_epi64x(static_cast<long long>(jump_[3].mul >> 32));
        const __m256i add4 = _mm256_set1_epi64x(static_cast<long long>(jump_[3].add));
        const __m256i first = _mm256_set1_epi64x(static_cast<long long>(chunk));
        const __m256i qualityBits = _mm256_set1_epi64x(0xFFFF);
        const __m256i unsettled = _mm256_set1_epi64x(kUnsettled);
        const __m256i indexBits = _mm256_set1_epi64x(0x3FF);
        const int* qualities = reinterpret_cast<const int*>(qualityOfTop_.data());
        const long long* thresholds = reinterpret_cast<const long long*>(thresholds_.data());
        size_t succeeded = 0, k = 0;
        for (; k + 4 <= n; k += 4) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states + k));
            const __m256i s1 = _mm256_and_si256(v, mask);
            // Two bytes of quality at twice the top bits, with the two after.
            const __m256i quality = _mm256_and_si256(
                _mm256_cvtepu32_epi64(_mm256_i64gather_epi32(qualities, _mm256_srli_epi64(s1, 32), 2)), qualityBits);
            if (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(quality, unsettled)))) {
                succeeded += successesScalar(states + k, 4, chunk, found + succeeded);
                continue;
            }
            const __m256i s3 = _mm256_and_si256(_mm256_add_epi64(mul48(s1, mul3, mul3High), add3), mask);
            const __m256i s4 = _mm256_and_si256(_mm256_add_epi64(mul48(s1, mul4, mul4High), add4), mask);
            const __m256i bits =
                _mm256_add_epi64(_mm256_slli_epi64(_mm256_srli_epi64(s3, 22), 27), _mm256_srli_epi64(s4, 21));
            const __m256i below = _mm256_cmpgt_epi64(_mm256_i64gather_epi64(thresholds, quality, 8), bits);
            const __m256i offset = _mm256_add_epi64(_mm256_srli_epi64(v, 48), first);
            const __m256i success =
                _mm256_or_si256(_mm256_slli_epi64(offset, 10), _mm256_and_si256(quality, indexBits));
            const int lanes = _mm256_movemask_pd(_mm256_castsi256_pd(below));
            const __m256i packed = _mm256_permutevar8x32_epi32(
                success,
                _mm256_load_si256(reinterpret_cast<const __m256i*>(kPackLows[static_cast<size_t>(lanes)].data())));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(found + succeeded), _mm256_castsi256_si128(packed));
            succeeded += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(lanes)));
        }
        return succeeded + successesScalar(states + k, n - k, chunk, found + succeeded);
    }

    // x y mod 2^64 for x, y below 2^48 in each lane, from three 32-bit
    // products; yHigh holds y's top bits.
    __attribute__((target("avx2"))) static __m256i mul48(__m256i x, __m256i y, __m256i yHigh) {
        const __m256i cross =
            _mm256_add_epi64(_mm256_mul_epu32(x, yHigh), _mm256_mul_epu32(_mm256_srli_epi64(x, 32), y));
        return _mm256_add_epi64(_mm256_mul_epu32(x, y), _mm256_slli_epi64(cross, 32));
    }

    // fn(std::integral_constant<uint32_t, r>()) for the run count r (kMaxRuns
    // for more): the vector scans are compiled once per count.
    template <class Fn>
    size_t byRuns(Fn&& fn) const {
        switch (runCount_) {
            case 0:
                return fn(std::integral_constant<uint32_t, 0>());
            case 1:
                return fn(std::integral_constant<uint32_t, 1>());
            case 2:
                return fn(std::integral_constant<uint32_t, 2>());
            case 3:
                return fn(std::integral_constant<uint32_t, 3>());
            default:
                return fn(std::integral_constant<uint32_t, kMaxRuns>());
        }
    }

    // The same, four attempts to a vector: 48-bit products from three
    // 32-bit ones, the runs compared instead of the table looked up, and
    // the hopeful lanes packed to the front by a permutation per mask (the
    // store past them is overwritten or past the last hopeful one).
    template <uint32_t kRuns>
    __attribute__((target("avx2"))) size_t hopefulVector(uint64_t& state, uint32_t count, uint64_t* out) const {
        const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kMask));
        __m256i mul[2], mulHigh[2], add[2], offset[2];
        for (int h = 0; h < 2; ++h) {
            const Jump* j = jump_ + 16 * h + 1;
            mul[h] = _mm256_setr_epi64x(static_cast<long long>(j[0].mul), static_cast<long long>(j[4].mul),
                                        static_cast<long long>(j[8].mul), static_cast<long long>(j[12].mul));
            add[h] = _mm256_setr_epi64x(static_cast<long long>(j[0].add), static_cast<long long>(j[4].add),
                                        static_cast<long long>(j[8].add), static_cast<long long>(j[12].add));
            mulHigh[h] = _mm256_srli_epi64(mul[h], 32);
            offset[h] = _mm256_slli_epi64(_mm256_setr_epi64x(4 * h, 4 * h + 1, 4 * h + 2, 4 * h + 3), 48);
        }
        const __m256i step = _mm256_set1_epi64x(static_cast<long long>(uint64_t(kBatch) << 48));
        __m256i below[kRuns > 0 ? kRuns : 1], above[kRuns > 0 ? kRuns : 1];
        for (uint32_t r = 0; r < kRuns; ++r) {
            below[r] = _mm256_set1_epi64x(static_cast<long long>(runs_[r].lo) - 1);
            above[r] = _mm256_set1_epi64x(runs_[r].hi);
        }
        // Locals: the stores through `out` could otherwise change them.
        const uint64_t batchMul = jump_[4 * kBatch].mul, batchAdd = jump_[4 * kBatch].add;
        uint64_t s = state;
        size_t hopeful = 0;
        for (uint32_t a = 0; a < count; a += kBatch) {
            const __m256i x = _mm256_set1_epi64x(static_cast<long long>(s));
            const __m256i xHigh = _mm256_set1_epi64x(static_cast<long long>(s >> 32));
            s = (batchMul * s + batchAdd) & kMask;
            for (int h = 0; h < 2; ++h) {
                const __m256i cross =
                    _mm256_add_epi64(_mm256_mul_epu32(x, mulHigh[h]), _mm256_mul_epu32(xHigh, mul[h]));
                const __m256i product = _mm256_add_epi64(_mm256_mul_epu32(x, mul[h]), _mm256_slli_epi64(cross, 32));
                const __m256i s1 = _mm256_and_si256(_mm256_add_epi64(product, add[h]), mask);
                const __m256i top = _mm256_srli_epi64(s1, 32);
                __m256i in = _mm256_setzero_si256();
                for (uint32_t r = 0; r < kRuns; ++r)
                    in = _mm256_or_si256(
                        in, _mm256_and_si256(_mm256_cmpgt_epi64(top, below[r]), _mm256_cmpgt_epi64(above[r], top)));
                const int lanes = _mm256_movemask_pd(_mm256_castsi256_pd(in));
                const __m256i packed = _mm256_permutevar8x32_epi32(
                    _mm256_or_si256(s1, offset[h]),
                    _mm256_load_si256(reinterpret_cast<const __m256i*>(kPackLanes[static_cast<size_t>(lanes)].data())));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + hopeful), packed);
                hopeful += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(lanes)));
                offset[h] = _mm256_add_epi64(offset[h], step);
            }
        }
        state = s;
        return hopeful;
    }

    // The first pass with eight attempts to a vector and four vectors to a
    // step: a 52-bit multiply-add gives a 48-bit state in one instruction.
    template <uint32_t kRuns>
    __attribute__((target("avx512f,avx512vl,avx512ifma"))) size_t hopefulWide(uint64_t& state, uint32_t count,
                                                                              uint64_t* out) const {
        constexpr int kVectors = kWide / 8;
        const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask));
        __m512i mul[kVectors], add[kVectors], offset[kVectors];
        for (int v = 0; v < kVectors; ++v) {
            alignas(64) uint64_t m[8], a[8], o[8];
            for (int j = 0; j < 8; ++j) {
                const Jump& jump = jump_[4 * (8 * v + j) + 1];
                m[j] = jump.mul;
                a[j] = jump.add;
                o[j] = static_cast<uint64_t>(8 * v + j) << 48;
            }
            mul[v] = _mm512_load_si512(m);
            add[v] = _mm512_load_si512(a);
            offset[v] = _mm512_load_si512(o);
        }
        const __m512i step = _mm512_set1_epi64(static_cast<long long>(uint64_t(kWide) << 48));
        __m512i low[kRuns > 0 ? kRuns : 1], high[kRuns > 0 ? kRuns : 1];
        for (uint32_t r = 0; r < kRuns; ++r) {
            low[r] = _mm512_set1_epi64(runs_[r].lo);
            high[r] = _mm512_set1_epi64(runs_[r].hi);
        }
        // Locals: the stores through `out` could otherwise change them.
        const uint64_t wideMul = jump_[4 * kWide].mul, wideAdd = jump_[4 * kWide].add;
        uint64_t s = state;
        size_t hopeful = 0;
        for (uint32_t a = 0; a < count; a += kWide) {
            const __m512i x = _mm512_set1_epi64(static_cast<long long>(s));
            s = (wideMul * s + wideAdd) & kMask;
            for (int v = 0; v < kVectors; ++v) {
                const __m512i s1 = _mm512_and_si512(_mm512_madd52lo_epu64(add[v], x, mul[v]), mask);
                const __m512i top = _mm512_srli_epi64(s1, 32);
                __mmask8 in = 0;
                for (uint32_t r = 0; r < kRuns; ++r)
                    in |= _mm512_mask_cmplt_epu64_mask(_mm512_cmpge_epu64_mask(top, low[r]), top, high[r]);
                _mm512_storeu_si512(out + hopeful, _mm512_maskz_compress_epi64(in, _mm512_or_si512(s1, offset[v])));
                hopeful += static_cast<size_t>(__builtin_popcount(in));
                offset[v] = _mm512_add_epi64(offset[v], step);
            }
        }
        state = s;
        return hopeful;
    }

    // The second pass eight states to a vector, as successesVector does it.
    __attribute__((target("avx512f,avx512vl,avx512ifma"))) size_t successesWide(const uint64_t* states, size_t n,
                                                                                uint64_t chunk, uint32_t* found) const {
        const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask));
        const __m512i mul3 = _mm512_set1_epi64(static_cast<long long>(jump_[2].mul));
        const __m512i add3 = _mm512_set1_epi64(static_cast<long long>(jump_[2].add));
        const __m512i mul4 = _mm512_set1_epi64(static_cast<long long>(jump_[3].mul));
        const __m512i add4 = _mm512_set1_epi64(static_cast<long long>(jump_[3].add));
        const __m512i first = _mm512_set1_epi64(static_cast<long long>(chunk));
        const __m512i qualityBits = _mm512_set1_epi64(0xFFFF);
        const __m512i unsettled = _mm512_set1_epi64(kUnsettled);
        const __m512i indexBits = _mm512_set1_epi64(0x3FF);
        const void* qualities = qualityOfTop_.data();
        const void* thresholds = thresholds_.data();
        size_t succeeded = 0, k = 0;
        for (; k + 8 <= n; k += 8) {
            const __m512i v = _mm512_loadu_si512(states + k);
            const __m512i s1 = _mm512_and_si512(v, mask);
            // Two bytes of quality at twice the top bits, with the two after.
            const __m512i quality = _mm512_and_si512(
                _mm512_cvtepu32_epi64(_mm512_i64gather_epi32(_mm512_srli_epi64(s1, 32), qualities, 2)), qualityBits);
            if (_mm512_cmpeq_epi64_mask(quality, unsettled)) {
                succeeded += successesScalar(states + k, 8, chunk, found + succeeded);
                continue;
            }
            const __m512i s3 = _mm512_and_si512(_mm512_madd52lo_epu64(add3, s1, mul3), mask);
            const __m512i s4 = _mm512_and_si512(_mm512_madd52lo_epu64(add4, s1, mul4), mask);
            const __m512i bits =
                _mm512_add_epi64(_mm512_slli_epi64(_mm512_srli_epi64(s3, 22), 27), _mm512_srli_epi64(s4, 21));
            const __mmask8 below = _mm512_cmpgt_epi64_mask(_mm512_i64gather_epi64(quality, thresholds, 8), bits);
            const __m512i offset = _mm512_add_epi64(_mm512_srli_epi64(v, 48), first);
            const __m512i success =
                _mm512_or_si512(_mm512_slli_epi64(offset, 10), _mm512_and_si512(quality, indexBits));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(found + succeeded),
                                _mm256_maskz_compress_epi32(below, _mm512_cvtepi64_epi32(success)));
            succeeded += static_cast<size_t>(__builtin_popcount(below));
        }
        return succeeded + successesScalar(states + k, n - k, chunk, found + succeeded);
    }

    struct Run {
        uint32_t lo = 0, hi = 0;
    };
    static constexpr uint32_t kMaxRuns = 4;

    const double count_;
    const uint64_t state0_;
    Jump jump_[4 * kWide + 1];
    std::vector<uint8_t> hopeless_;  // by the first state's top 16 bits: no quality reached has a weight
    static constexpr uint16_t kUnsettled = 0xFFFF;
    std::vector<uint16_t> qualityOfTop_;  // by the top 16 bits: the one quality they reach, or kUnsettled
    std::vector<uint64_t> thresholds_;    // by quality: the 53-bit doubles below its weight
    Run runs_[kMaxRuns];
    uint32_t runCount_ = 0;
    SensitivityScan scan_ = SensitivityScan::Plain;
};

// How many draws on from one success of a piece to the next: a draw that
// misses every attempt (a zero) for each whole kSensitivityDrawAttempts of
// failures between them.
inline uint64_t drawsTo(uint32_t before, uint32_t success) {
    const uint32_t gap = AttemptJudge::offsetOf(success) - AttemptJudge::offsetOf(before);
    return gap <= kSensitivityDrawAttempts ? 1 : 1 + (gap - 1) / kSensitivityDrawAttempts;
}

// Runs fn(0) .. fn(count - 1), side by side on `pool` when there is one.
template <class Fn>
void forEachTask(thread_coop* pool, size_t count, Fn&& fn) {
    if (!pool || count < 2) {
        for (size_t t = 0; t < count; ++t) fn(t);
        return;
    }
    std::vector<std::future<void>> tasks = pool->submit_all(count, [&fn](size_t t) { fn(t); });
    pool->wait_all(tasks.data(), tasks.data() + tasks.size());
}

// The draws of `samples` samples of n draws each, taken in order from the
// stream (zeros where a draw found no success), of which only the first
// `kept` of each sample are returned: sample s's at s * kept.
std::vector<uint16_t> drawQualities(const std::vector<double>& weights, size_t samples, size_t n, size_t kept,
                                    thread_coop* pool, SensitivityScan widest) {
    const uint64_t total = static_cast<uint64_t>(samples) * n;
    const AttemptJudge judge(weights, kSensitivitySeed, widest);
    // An attempt succeeds with the mean of the weights (each at most 1),
    // which sizes the rounds of pieces: one round nearly always.
    double p = 0;
    for (double w : weights) p += std::clamp(w, 0.0, 1.0) / static_cast<double>(weights.size());
    const double perDraw = p > 0 ? (1 - std::pow(1 - p, kSensitivityDrawAttempts)) / p : kSensitivityDrawAttempts;
    const uint64_t attempts = static_cast<uint64_t>(static_cast<double>(total) * perDraw);
    const uint64_t pieceLength = std::clamp<uint64_t>(attempts / 256, 16384, AttemptJudge::kMaxPiece) /
                                 AttemptJudge::kWide * AttemptJudge::kWide;

    struct Piece {
        uint64_t first = 0;
        std::vector<uint32_t> successes;
        uint64_t inner = 0;  // draws from its first success to its last
        uint64_t at = 0;     // the index of its first success's draw
    };
    std::vector<uint16_t> draws(samples * kept, 0);
    uint64_t made = 0;  // draws placed
    uint64_t next = 0;  // the attempt the next draw starts at
    uint64_t judged = 0;
    std::vector<Piece> pieces;
    while (made < total) {
        // What is left, with room for chance, in whole pieces.
        const double left = static_cast<double>(total - made) * perDraw * 1.02 + static_cast<double>(pieceLength);
        const size_t count = static_cast<size_t>(std::ceil(left / static_cast<double>(pieceLength)));
        pieces.assign(count, Piece());
        forEachTask(pool, count, [&](size_t t) {
            Piece& piece = pieces[t];
            piece.first = judged + t * pieceLength;
            // Room for the successes to expect and then some, so that the
            // vector is not moved as it grows.
            piece.successes.reserve(static_cast<size_t>(static_cast<double>(pieceLength) * p * 1.05) + 1024);
            judge.judge(piece.first, pieceLength, piece.successes);
            const std::vector<uint32_t>& s = piece.successes;
            piece.inner = s.empty() ? 0 : 1;
            for (size_t i = 1; i < s.size(); ++i) piece.inner += drawsTo(s[i - 1], s[i]);
        });
        for (Piece& piece : pieces) {
            if (piece.successes.empty()) continue;
            const uint64_t a = piece.first + AttemptJudge::offsetOf(piece.successes.front());
            piece.at = made + (a - next) / kSensitivityDrawAttempts;
            made = piece.at + piece.inner;
            next = piece.first + AttemptJudge::offsetOf(piece.successes.back()) + 1;
        }
        judged += count * pieceLength;
        // Draws whose whole span of attempts is judged and holds no success.
        const uint64_t empty = (judged - next) / kSensitivityDrawAttempts;
        made += empty;
        next += empty * kSensitivityDrawAttempts;
        forEachTask(pool, count, [&](size_t t) {
            const std::vector<uint32_t>& s = pieces[t].successes;
            if (s.empty() || pieces[t].at >= total) return;
            // The draw as its sample and its place in it.
            size_t sample = pieces[t].at / n, k = pieces[t].at % n;
            for (size_t i = 0;;) {
                if (k < kept) draws[sample * kept + k] = AttemptJudge::qualityOf(s[i]);
                if (++i == s.size()) break;
                for (k += drawsTo(s[i - 1], s[i]); k >= n; k -= n) ++sample;
                if (sample == samples) break;
            }
        });
    }
    return draws;
}

}  // namespace

double hetSnpSensitivity(const std::vector<double>& qualityDistribution, const std::vector<double>& depthDistribution,
                         int32_t sampleSize, double logOddsThreshold, thread_coop* pool, SensitivityScan widest) {
    const size_t n = std::min(depthDistribution.size(), kMaxSensitivityDepths);
    if (n == 0) return 0;
    if (qualityDistribution.size() > AttemptJudge::kMaxQualities)
        throw std::invalid_argument("hetSnpSensitivity: more than 1024 base qualities");
    double wmax = 0;
    for (double w : qualityDistribution) wmax = std::max(wmax, w);
    std::vector<double> weights(qualityDistribution.size());
    for (size_t q = 0; q < weights.size(); ++q) weights[q] = qualityDistribution[q] / wmax;

    std::vector<double> threshold(n);
    for (size_t k = 0; k < n; ++k) threshold[k] = (static_cast<double>(k) * kLog10Of2 + logOddsThreshold) * 10;

    // A depth of no weight adds nothing whatever its share, and the sums of
    // k qualities count only for depths k and up: so only the depths up to
    // the last one of weight (`kept` of them) are tallied. The stream still
    // gives every sample n draws.
    size_t kept = n;
    while (kept > 0 && depthDistribution[kept - 1] == 0) --kept;

    // reached[k * (kept + 1) + r]: how many sampled sums of k qualities reach
    // exactly the first r thresholds (the thresholds grow with the depth; r
    // = kept for all the kept ones). A sum of k qualities is the sum of k - 1
    // plus one draw, so each sample walks its sums and the thresholds they
    // reach upward once. Runs of samples are counted side by side, each into
    // its own table.
    const size_t samples = sampleSize > 0 && kept > 0 ? static_cast<size_t>(sampleSize) : 0;
    const size_t width = kept + 1;
    std::vector<int32_t> reached(samples > 0 ? kept * width : 0, 0);
    if (samples > 0) {
        const std::vector<uint16_t> draws = drawQualities(weights, samples, n, kept, pool, widest);
        const size_t runs = std::min<size_t>(samples, pool ? 4 * (pool->threads.size() + 1) : 1);
        std::vector<std::vector<int32_t>> partial(runs);
        forEachTask(pool, runs, [&](size_t t) {
            std::vector<int32_t>& counts = t == 0 ? reached : partial[t];
            counts.assign(kept * width, 0);
            for (size_t s = samples * t / runs; s < samples * (t + 1) / runs; ++s) {
                const uint16_t* d = draws.data() + s * kept;
                int32_t total = 0;
                size_t r = 0;
                for (size_t k = 0; k < kept; ++k) {
                    while (r < kept && static_cast<double>(total) >= threshold[r]) ++r;
                    ++counts[k * width + r];
                    total += d[k];
                }
            }
        });
        for (size_t t = 1; t < runs; ++t)
            for (size_t i = 0; i < reached.size(); ++i) reached[i] += partial[t][i];
    }

    // detected[k * kept + m]: the share of sums of k qualities reaching the
    // threshold of depth m.
    std::vector<double> detected(kept * kept, 0.0);
    for (size_t k = 0; k < kept && samples > 0; ++k) {
        int64_t atLeast = 0;
        for (size_t m = kept; m-- > 0;) {
            atLeast += reached[k * width + m + 1];
            detected[k * kept + m] = static_cast<double>(atLeast) / static_cast<double>(samples);
        }
    }

    double result = 0;
    std::vector<double> previous, row;
    for (size_t m = 0; m < kept; ++m) {
        row.assign(m + 1, 0.0);
        row[0] = std::pow(0.5, static_cast<double>(m));
        for (size_t j = 1; j < m; ++j)
            row[j] = (0.5 * static_cast<double>(m) / static_cast<double>(j)) * previous[j - 1];
        row[m] = row[0];
        double inner = 0;
        for (size_t j = 0; j <= m; ++j) inner += row[j] * detected[j * kept + m];
        result += depthDistribution[m] * inner;
        previous.swap(row);
    }
    return result;
}

namespace {
TemplateAlgoBuilder<Genomegauge> genomegaugeBuilder("Genomegauge", "Metrics");
}  // namespace
