#include "algo/metrics/Genomegauge.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/JavaUtilRandom.h"
#include "base/ProfileTimer.h"
#include "base/RunFiles.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

// Unmapped, secondary and vendor-failed reads are never served.
constexpr int kReadMask = 0x4 | 0x100 | 0x200;
constexpr uint16_t kPaired = 0x1, kMateUnmapped = 0x8, kDuplicate = 0x400;
// BAM stores a read without qualities as 0xFF at every base.
constexpr uint8_t kNoQualities = 0xFF;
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

void countAt(std::vector<int64_t>& histogram, size_t index) {
    if (index >= histogram.size()) histogram.resize(index + 1, 0);
    ++histogram[index];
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

void Genomegauge::Metrics::finalize(const Param& param) {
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
        const double s = hetSnpSensitivity(quality, depth, param.sampleSize, 3.0);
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
    leadingIntegerOption(options, "min_map_qual", "Minimum read mapping quality (default: 20)", param.minMapQual);
    leadingIntegerOption(options, "min_base_qual", "Minimum base quality (default: 20)", param.minBaseQual);
    leadingIntegerOption(options, "coverage_cap ", "Maximum coverage limit for histogram", param.coverageCap);
    booleanOption(options, *this, "include_unpaired", param.includeUnpaired,
                  "Count unpaired reads, and paired reads with one end\nunmapped (default: false)");
    booleanOption(options, *this, "base_qual_histogram", param.baseQualHistogram,
                  "Report base quality histogram (default:false)");
    leadingIntegerOption(options, "sample_size",
                         "Sample Size used for Theoretical Het Sensitivity\nsampling (default: 10000)",
                         param.sampleSize)
        .unknownOptionText(": invalid option", true)
        .usage(metricsUsage(true));
    if (!options.parse(*this, argc, argv)) return;
    const std::string commandLine = metricsCommandLine(*this, argc, argv);

    path = options.args().front();
    if (param.coverageCap < 1) throw std::invalid_argument(name + ": coverage_cap should be a positive number");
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
    metrics.finalize(param);
    const std::string text = metrics.text(param);
    if (stream) fwrite(text.data(), 1, text.size(), stream.get());
    closeMetricsFile(name, path, stream);
}

Genomegauge::Engine::Engine(AlgoContext* ctx, Genomegauge* algo) : Algo::Engine(ctx, algo), param(algo->param) {}

Genomegauge::Engine::~Engine() = default;

void Genomegauge::Engine::start() {
    Algo::Engine::start();
    metrics = Metrics();
}

void Genomegauge::Engine::countBases(const Read& read, uint32_t from, uint32_t* depth) {
    const uint8_t* qual = read.getQual();
    const char* seq = read.getSeq();
    const bool noQualities = read.len > 0 && (!qual || qual[0] == kNoQualities);
    const uint32_t to = from + static_cast<uint32_t>(ref_.size());
    int64_t bad = 0;
    CigarCursor c;
    CigarCursor::init(read, c, from, to, CIGAR_KIND_MATCH);
    while (CigarCursor::next(read, c)) {
        const int32_t n = std::min<int32_t>(static_cast<int32_t>(c.eloc - c.sloc), c.eoff - c.soff);
        for (int32_t k = 0; k < n; ++k) {
            const int32_t i = c.soff + k;
            if (i < 0 || i >= read.len) break;
            const uint32_t at = c.sloc + k - from;
            if (!knownBase(ref_[at])) continue;
            const int q = noQualities ? 0 : qual[i];
            if (q <= kLowestUsableQual || q < param.minBaseQual || seq[i] == 'N')
                ++bad;
            else
                ++depth[at];
        }
    }
    metrics.slots[Metrics::PCT_EXC_BASEQ] += static_cast<double>(bad);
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
    ref_.resize(k);
    const uint32_t end = from + k;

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
        else if (r->flag & kDuplicate)
            slot = Metrics::PCT_EXC_DUPE;
        else if (!param.includeUnpaired && !((r->flag & kPaired) && !(r->flag & kMateUnmapped)))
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

    // Base qualities and the depth before the base filters.
    const uint32_t cap = static_cast<uint32_t>(param.coverageCap);
    unfilteredDepth_.assign(k, 0);
    if (metrics.baseQuals.size() < kBaseQualEntries) metrics.baseQuals.resize(kBaseQualEntries, 0);
    for (const Read* r : kept_) {
        const uint8_t* qual = r->getQual();
        if (r->len <= 0 || !qual || qual[0] == kNoQualities) continue;
        CigarCursor c;
        CigarCursor::init(*r, c, from, end, CIGAR_KIND_MATCH);
        while (CigarCursor::next(*r, c)) {
            const int32_t n = std::min<int32_t>(static_cast<int32_t>(c.eloc - c.sloc), c.eoff - c.soff);
            for (int32_t j = 0; j < n; ++j) {
                const int32_t i = c.soff + j;
                if (i < 0 || i >= r->len) break;
                const uint32_t at = c.sloc + j - from;
                if (!knownBase(ref_[at])) continue;
                const uint8_t q = qual[i];
                if (q > kLowestUsableQual && unfilteredDepth_[at] < cap) {
                    countAt(metrics.baseQuals, q);
                    ++unfilteredDepth_[at];
                }
            }
        }
    }

    // Reads of one name (mates, supplementary parts) count once per
    // position: they form groups; the rest stay single.
    {
        ProfileTimer timer(overlapTimer);
        byName_.clear();
        groupOf_.assign(kept_.size(), -1);
        groupCount_ = 0;
        for (size_t i = 0; i < kept_.size(); ++i) {
            auto [it, inserted] = byName_.try_emplace(std::string_view(kept_[i]->name), static_cast<int32_t>(i));
            if (inserted) continue;
            const size_t first = static_cast<size_t>(it->second);
            int32_t g = groupOf_[first];
            if (g < 0) {
                g = static_cast<int32_t>(groupCount_++);
                if (groups_.size() < groupCount_) groups_.emplace_back();
                groups_[g].assign(1, kept_[first]);
                groupOf_[first] = g;
            }
            groups_[g].push_back(kept_[i]);
            groupOf_[i] = g;
        }
    }

    int64_t known = 0;
    for (uint32_t i = 0; i < k; ++i) known += knownBase(ref_[i]);
    metrics.territory += known;

    depth_.assign(k, 0);
    for (size_t i = 0; i < kept_.size(); ++i)
        if (groupOf_[i] < 0) countBases(*kept_[i], from, depth_.data());
    groupDepth_.resize(k);
    for (size_t g = 0; g < groupCount_; ++g) {
        uint32_t lo = UINT32_MAX, hi = 0;
        for (const Read* r : groups_[g]) {
            lo = std::min(lo, static_cast<uint32_t>(r->pos));
            hi = std::max(hi, static_cast<uint32_t>(r->end));
        }
        // Only the part inside the window can be counted.
        const uint32_t a = std::max(lo, from) - from, b = std::min(hi, end) - from;
        if (a >= b) continue;
        std::fill(groupDepth_.begin() + a, groupDepth_.begin() + b, 0);
        for (const Read* r : groups_[g]) countBases(*r, from, groupDepth_.data());
        for (uint32_t i = a; i < b; ++i) {
            const uint32_t y = groupDepth_[i];
            if (y == 0) continue;
            metrics.slots[Metrics::PCT_EXC_OVERLAP] += y - 1;
            ++depth_[i];
        }
    }

    for (uint32_t i = 0; i < k; ++i) {
        if (!knownBase(ref_[i])) continue;
        uint32_t d = depth_[i];
        if (d > cap) {
            metrics.slots[Metrics::PCT_EXC_CAPPED] += d - cap;
            d = cap;
        }
        countAt(metrics.highQuality, d);
        for (int t = 0; t < 14 && d >= static_cast<uint32_t>(Metrics::kDepths[t]); ++t)
            metrics.slots[Metrics::PCT_1X + t] += 1;
        countAt(metrics.unfiltered, std::min(unfilteredDepth_[i], cap));
    }
}

Algo::Result* Genomegauge::Engine::stop() { return new Result(metrics); }

double hetSnpSensitivity(const std::vector<double>& qualityDistribution, const std::vector<double>& depthDistribution,
                         int32_t sampleSize, double logOddsThreshold) {
    const size_t n = std::min(depthDistribution.size(), kMaxSensitivityDepths);
    if (n == 0) return 0;
    double wmax = 0;
    for (double w : qualityDistribution) wmax = std::max(wmax, w);
    std::vector<double> weights(qualityDistribution.size());
    for (size_t q = 0; q < weights.size(); ++q) weights[q] = qualityDistribution[q] / wmax;

    // sums[k]: sampleSize sums of k drawn qualities.
    const size_t samples = sampleSize > 0 ? static_cast<size_t>(sampleSize) : 0;
    std::vector<std::vector<int32_t>> sums(n);
    if (samples > 0) {
        for (std::vector<int32_t>& s : sums) s.reserve(samples);
        JavaUtil::Random random(kSensitivitySeed);
        const double count = static_cast<double>(weights.size());
        for (size_t s = 0; s < samples; ++s) {
            int32_t total = 0;
            for (size_t k = 0; k < n; ++k) {
                sums[k].push_back(total);
                int32_t quality = 0;
                for (int attempt = 0; attempt < kSensitivityDrawAttempts; ++attempt) {
                    const size_t i = static_cast<size_t>(random.nextDouble() * count);
                    const double u = random.nextDouble();
                    // An empty distribution has nothing to land on.
                    if (i < weights.size() && u < weights[i]) {
                        quality = static_cast<int32_t>(i);
                        break;
                    }
                }
                total += quality;
            }
        }
    }

    std::vector<double> threshold(n);
    for (size_t k = 0; k < n; ++k) threshold[k] = (static_cast<double>(k) * kLog10Of2 + logOddsThreshold) * 10;

    // detected[k * n + m]: the share of sums of k qualities reaching the
    // threshold of depth m.
    std::vector<double> detected(n * n, 0.0);
    if (samples > 0) {
        for (size_t k = 0; k < n; ++k) {
            std::vector<int32_t>& s = sums[k];
            std::sort(s.begin(), s.end());
            size_t j = 0;
            for (size_t m = 0; m < n; ++m) {
                while (j < samples && static_cast<double>(s[j]) < threshold[m]) ++j;
                if (j < samples) detected[k * n + m] = static_cast<double>(samples - j) / static_cast<double>(samples);
            }
        }
    }

    double result = 0;
    std::vector<double> previous, row;
    for (size_t m = 0; m < n; ++m) {
        row.assign(m + 1, 0.0);
        row[0] = std::pow(0.5, static_cast<double>(m));
        for (size_t j = 1; j < m; ++j)
            row[j] = (0.5 * static_cast<double>(m) / static_cast<double>(j)) * previous[j - 1];
        row[m] = row[0];
        double inner = 0;
        for (size_t j = 0; j <= m; ++j) inner += row[j] * detected[j * n + m];
        result += depthDistribution[m] * inner;
        previous.swap(row);
    }
    return result;
}

namespace {
TemplateAlgoBuilder<Genomegauge> builder("Genomegauge", "Metrics");
}  // namespace
