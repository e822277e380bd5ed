#include "algo/metrics/Depthgauge.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "algo/AlgoOptions.h"
#include "base/RunFiles.h"
#include "readdata/BamInputSet.h"
#include "readdata/FlagFilter.h"
#include "readdata/ReadCache.h"

namespace {

struct PartitionKindInfo {
    const char* name;
    const char* label;
};
// In bit order: bit k of a mask is kKinds[k].
constexpr PartitionKindInfo kKinds[kPartitionKinds] = {
    {"sample", "sm"}, {"readgroup", "rg"}, {"library", "lb"}, {"platform", "pl"}, {"center", "cn"}};

// The unmapped and QC-fail bits stay in the read flag mask whatever
// read_flag_mask says.
constexpr int kProtectedFlags = 0x204;
// The last bin index must fit the 16-bit lookup.
constexpr int32_t kMaxBinCount = 32766;

// The numbers of this algo are read the way atoi does: text that is no
// number gives 0, and the value is cut to 32 bits.
int32_t toInt(const char* text) { return static_cast<int32_t>(strtoll(text, nullptr, 10)); }

const char* valueOrNull(const std::vector<std::string>& list, int32_t index) {
    return index < 0 ? "null" : list[size_t(index)].c_str();
}

}  // namespace

void HistogramBins::build() {
    edges.clear();
    lookup.clear();
    if (scale == 1) {
        edges.push_back(0);
        if (low == 0) low = 1;
        edges.push_back(low);
        const double step = std::log10(double(high - low)) / binCount;
        for (int32_t j = 1; j < binCount; ++j) {
            const int32_t next = low + static_cast<int32_t>(std::trunc(std::pow(10.0, (j - 1) * step)));
            edges.push_back(std::max(next, edges.back() + 1));
        }
        edges.push_back(high);
    } else {
        double step = double(high - low) / binCount;
        if (step < 1) {
            binCount = high - low;
            step = 1;
        }
        for (int32_t i = 0; i <= binCount; ++i) edges.push_back(low + static_cast<int32_t>(std::rint(i * step)));
        if (low > 0) edges.insert(edges.begin(), 0);
    }
    for (size_t j = 0; j + 1 < edges.size(); ++j)
        lookup.insert(lookup.end(), size_t(edges[j + 1] - edges[j]), static_cast<int16_t>(j));
    lookup.push_back(static_cast<int16_t>(edges.size() - 1));
}

Depthgauge::Depthgauge(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = 1 << TRAVERSAL_MODE;

    std::vector<int32_t> givenThresholds;
    std::set<int32_t> givenPartitions;
    auto number = [](int32_t& target) { return [&target](const char* arg) { target = toInt(arg); }; };
    AlgoOptions options;
    options.custom("min_map_qual", 1, "Minimum mapping quality (default: -1)", number(minMapQual))
        .custom("max_map_qual", 1, "Maximum mapping quality (default: 2147483647)", number(maxMapQual))
        .custom("min_base_qual", 1, "Minimum base quality (default: -1)", number(minBaseQual))
        .custom("max_base_qual", 1, "Maximum base quality (default: 127)", number(maxBaseQual))
        .custom("count_type", 1, "Count type for overlapping reads (default: 0)", number(countType))
        .custom("gene_list", 1, "Gene list file",
                [this](const char* arg) {
                    geneList = std::make_unique<RefSeqGeneList>();
                    if (!geneList->load(arg)) throw std::invalid_argument(name + ": failed to load " + arg);
                })
        .flag("overlapping_transcript_count_multiple", countOverlappingTranscriptsMultiple)
        .flag("print_base_counts", printBaseCounts, "Print base counts to per-locus output")
        .flag("omit_base_output", omitBaseOutput, "Skip output at each base")
        .flag("omit_locus_stat", omitLocusStat, "Skip statistics per locus")
        .flag("omit_interval_stat", omitIntervalStat, "Skip statistics per interval")
        .flag("omit_sample_stat", omitSampleStat, "Skip statistics per sample")
        .flag("include_ref_N", includeRefN, "Include sites with reference set to N")
        .flag("ignore_del_sites", ignoreDelSites, "Ignore sites in deletions")
        .flag("include_del", includeDel, "Include deletions. Also add deletion counts")
        .custom("partition", 1,
                "Partition: readgroup or comma separated combination of\nsample, platform, library, center "
                "(default: sample)",
                [this, &givenPartitions](const char* arg) { givenPartitions.insert(parsePartition(arg)); })
        .custom("cov_thresh", 1, "Percent coverage threshold in statistics",
                [&givenThresholds](const char* arg) { givenThresholds.push_back(toInt(arg)); })
        .custom("histogram_low", 1, "Histogram lowest depth (default: 1)", number(bins.low))
        .custom("histogram_high", 1, "Histogram highest depth (default: 500)", number(bins.high))
        .custom("histogram_bin_count", 1, "Histogram bin count for depth (default: 499)", number(bins.binCount))
        .custom("histogram_scale", 1, "Histogram bin value scale: log or linear (default: log)",
                [this](const char* arg) {
                    if (std::strcmp(arg, "linear") == 0)
                        bins.scale = 0;
                    else if (std::strcmp(arg, "log") == 0)
                        bins.scale = 1;
                    else
                        throw std::invalid_argument(name + ": unknown histogram_scale " + arg);
                })
        .custom("read_flag_mask", 1, nullptr,
                [this](const char* arg) { readFlagMask = parse_read_flag_mask(readFlagMask, arg, kProtectedFlags); })
        .usage(metricsUsage(true));
    if (!options.parse(*this, argc, argv)) return;

    checkHistogram();
    bins.build();
    checkInputs(true, true);
    path = options.args().front();
    thresholds = givenThresholds.empty() ? std::vector<int32_t>{15} : givenThresholds;
    if (givenPartitions.empty()) givenPartitions.insert(kPartitionSample);
    partitions.assign(givenPartitions.begin(), givenPartitions.end());

    numberAttributes();
    if (geneList) makeGeneEntries();

    stream.reset(fopenCreated(path));
    if (!stream) {
        int err = errno;
        throw std::invalid_argument(name + ": cannot open file " + path + ", " + strerror(err));
    }
    if (!omitBaseOutput) writeLocusHeader();
}

Depthgauge::~Depthgauge() = default;

int32_t Depthgauge::parsePartition(const char* value) const {
    std::vector<std::string> tokens;
    const std::string text(value);
    size_t at = 0;
    for (size_t comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1)
        tokens.push_back(text.substr(at, comma - at));
    if (at < text.size()) tokens.push_back(text.substr(at));

    int32_t mask = 0;
    for (const std::string& token : tokens) {
        int k = 0;
        while (k < kPartitionKinds && token != kKinds[k].name) ++k;
        if (k == kPartitionKinds) throw std::invalid_argument(name + ": unknown partition " + text);
        mask |= 1 << k;
    }
    if ((mask & kPartitionReadGroup) && mask != kPartitionReadGroup)
        throw std::invalid_argument(name + ": unsupported partition " + text +
                                    ", readdgroup cannot combine with the others");
    return mask;
}

// Settings that would make edges that do not ascend, or a lookup the 16-bit
// bin indexes cannot hold, are refused.
void Depthgauge::checkHistogram() const {
    const auto refuse = [this](const char* option, int32_t value, const std::string& why) {
        throw std::invalid_argument(name + ": invalid " + option + " " + std::to_string(value) + " (" + why + ")");
    };
    if (bins.low < 0) refuse("histogram_low", bins.low, "below 0");
    if (bins.high <= bins.low)
        refuse("histogram_high", bins.high, "not above histogram_low " + std::to_string(bins.low));
    if (bins.binCount < 1 || bins.binCount > kMaxBinCount)
        refuse("histogram_bin_count", bins.binCount, "not within 1 to " + std::to_string(kMaxBinCount));
    // The log scale starts its bins at 1 at the lowest and needs a depth per
    // bin.
    const int64_t room = int64_t(bins.high) - std::max(bins.low, 1);
    if (bins.scale == 1 && bins.binCount > room)
        refuse(
            "histogram_bin_count", bins.binCount,
            "more than the " + std::to_string(room) + " depths from histogram_low to histogram_high on the log scale");
}

void Depthgauge::numberAttributes() {
    const std::vector<ReadGroup>& groups = ctx->cache->getInputSet()->readGroups;
    rgAttributes.assign(groups.size(), RgAttributes());
    for (size_t i = 0; i < groups.size(); ++i) {
        const ReadGroup& g = groups[i];
        const char* tagValues[kPartitionKinds] = {g.sample, g.id, g.library, g.platform, g.center};
        for (int k = 0; k < kPartitionKinds; ++k) {
            if (!tagValues[k]) continue;
            std::vector<std::string>& list = values[k];
            auto found = std::find(list.begin(), list.end(), tagValues[k]);
            if (found == list.end()) found = list.insert(list.end(), tagValues[k]);
            rgAttributes[i].value[k] = static_cast<int32_t>(found - list.begin());
        }
    }
}

std::vector<GroupKey> Depthgauge::groupsOf(int32_t mask) const {
    std::set<GroupKey> keys;
    for (const RgAttributes& a : rgAttributes) keys.insert(GroupKey{&a, mask});
    return {keys.begin(), keys.end()};
}

void Depthgauge::makeGeneEntries() {
    geneEntries.resize(geneList->genes().size() + 1);
    geneEntries[0].name = "UNKNOWN";
    for (size_t i = 0; i < geneList->genes().size(); ++i) geneEntries[i + 1].name = geneList->genes()[i]->name;
    for (GeneEntry& entry : geneEntries)
        for (int32_t mask : partitions) {
            std::map<GroupKey, GroupStats>& groups = entry.stats.groupStats[mask];
            for (const GroupKey& key : groupsOf(mask)) groups.emplace(key, GroupStats());
        }
}

std::string Depthgauge::partitionName(int32_t mask) {
    std::string text;
    for (int k = 0; k < kPartitionKinds; ++k) {
        if (!(mask & (1 << k))) continue;
        if (!text.empty()) text += '_';
        text += kKinds[k].name;
    }
    return text;
}

std::string Depthgauge::groupName(const GroupKey& key) const {
    std::string text = valueOrNull(values[0], key.attributes->value[0]);
    for (int k = 1; k < kPartitionKinds; ++k) {
        if (!(key.mask & (1 << k))) continue;
        text += '_';
        text += kKinds[k].label;
        text += '_';
        text += valueOrNull(values[k], key.attributes->value[k]);
    }
    return text;
}

std::string Depthgauge::outputName(int32_t mask, const std::string& suffix) const {
    return path + "." + partitionName(mask) + "_" + suffix;
}

void Depthgauge::writeLocusHeader() {
    std::string line = "Locus\tTotal_Depth";
    for (int32_t mask : partitions) line += "\t" + partitionName(mask) + "_Average_Depth";
    for (int32_t mask : partitions)
        for (const GroupKey& key : groupsOf(mask)) {
            const std::string group = groupName(key);
            line += "\t" + group + "_Depth";
            if (printBaseCounts) line += "\t" + group + "_base_counts";
        }
    line += '\n';
    fputs(line.c_str(), stream.get());
}

// Counting, merging and the tables come with the engine.
void Depthgauge::close() { throw std::logic_error("Depthgauge: counting is not available yet"); }

void Depthgauge::accumulate(const Shard*, Algo::Result*) {
    throw std::logic_error("Depthgauge: counting is not available yet");
}

Algo::Engine* Depthgauge::newEngine(AlgoContext*, int) {
    throw std::logic_error("Depthgauge: counting is not available yet");
}
