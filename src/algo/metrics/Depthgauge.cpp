/*
 * Measures read depth at reference positions and tabulates it by groups of read groups, by
 * interval and by gene. The constructor fixes the histogram edges, the numbering of read-group
 * tags and the groups of each partition; engines then only read these. An engine's step counts a
 * window into per-read-group counters, folds each kept position into groups, text rows and
 * histograms, and stop hands the shard's totals over. accumulate joins consecutive shards of one
 * interval, and when another interval arrives the finished one goes into the run totals, its row
 * and its genes. close does the same for the last interval before it writes the remaining tables.
 */
#include "algo/metrics/Depthgauge.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "base/RunFiles.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/IntervalList.h"
#include "readdata/ReadCache.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

namespace {

// name is the word the partition option accepts and the one partitionName joins into file and
// column names; label is the short tag groupName puts before a value.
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

// The words of --partition.
std::vector<std::string> partitionWords() {
    std::vector<std::string> words;
    for (const PartitionKindInfo& k : kKinds) words.emplace_back(k.name);
    return words;
}

// A negative index marks a read group without the tag and prints as the text null. The pointer
// otherwise belongs to the list's string, so it must be used before the list changes.
const char* valueOrNull(const std::vector<std::string>& list, int32_t index) {
    return index < 0 ? "null" : list[size_t(index)].c_str();
}

}  // namespace

// Fills edges with ascending depths from 0 to high, and lookup with the bin of each depth from 0
// to high. Histograms get one cell per edge; the last one is for depths from high up. The settings
// must have passed checkHistogram.
void HistogramBins::build() {
    edges.clear();
    lookup.clear();
    if (scale == 1) {
        edges.push_back(0);
        // The log scale gives depth 0 a bin of its own, so low moves to 1 to keep the first two
        // edges apart.
        if (low == 0) low = 1;
        edges.push_back(low);
        const double step = std::log10(double(high - low)) / binCount;
        for (int32_t j = 1; j < binCount; ++j) {
            const int32_t next = low + static_cast<int32_t>(std::trunc(std::pow(10.0, (j - 1) * step)));
            // Low 1, high 1001 and 3 bins give a step of 1 and the edges 0, 1, 2, 11, 1001. Where
            // the curve climbs by less than one depth, the previous edge plus one wins, so low 1,
            // high 500 and 499 bins come out as every depth from 0 to 500.
            edges.push_back(std::max(next, edges.back() + 1));
        }
        edges.push_back(high);
    } else {
        double step = double(high - low) / binCount;
        // More bins than depths would repeat edges after rounding, so the count drops to one bin
        // per depth. Otherwise edges round to the nearest depth: 0 to 10 in 4 bins gives 0, 2, 5,
        // 8, 10.
        if (step < 1) {
            binCount = high - low;
            step = 1;
        }
        for (int32_t i = 0; i <= binCount; ++i) edges.push_back(low + static_cast<int32_t>(std::rint(i * step)));
        // Depths below low need a bin too; with low 0 the first edge is already 0.
        if (low > 0) edges.insert(edges.begin(), 0);
    }
    // Each bin fills as many entries as it spans depths, so edges 0, 1, 4 give 0, 1, 1, 1 before
    // the final entry. The difference is cast to an unsigned size, hence edges must ascend.
    for (size_t j = 0; j + 1 < edges.size(); ++j)
        lookup.insert(lookup.end(), size_t(edges[j + 1] - edges[j]), static_cast<int16_t>(j));
    // The entry for depth high itself. The largest bin count, 32766, makes at most 32768 edges, so
    // this index reaches 32767, the top of int16_t.
    lookup.push_back(static_cast<int16_t>(edges.size() - 1));
}

// Binds the options to members, parses, then derives the tables the engines share. The derivation
// runs in dependency order: bins, tag numbers, groups, read-group lookup, gene entries, output
// names.
Depthgauge::Depthgauge(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = 1 << TRAVERSAL_MODE;

    std::vector<int32_t> givenThresholds;
    // A set of masks drops a partition given twice, even with its words in another order:
    // sample,library and library,sample are both mask 5. It also fixes the ascending order in
    // which partitions appear in the output.
    std::set<int32_t> givenPartitions;
    AlgoOptions options;
    // A minimum of -1 takes every read and base; a maximum at or past the
    // highest quality caps nothing.
    int32Option(options, "min_map_qual", "Minimum mapping quality (default: -1)", minMapQual,
                NumberKind::own("a mapping quality, or -1 for every read", -1, 255));
    int32Option(options, "max_map_qual", "Maximum mapping quality (default: 2147483647)", maxMapQual,
                NumberKind::own("a mapping quality cap", 0, INT_MAX));
    int32Option(options, "min_base_qual", "Minimum base quality (default: -1)", minBaseQual,
                NumberKind::own("a Phred base quality, or -1 for every base", -1, 93));
    int32Option(options, "max_base_qual", "Maximum base quality (default: 127)", maxBaseQual,
                NumberKind::own("a base quality cap", 0, INT_MAX));
    options.notAbove("min_map_qual", minMapQual, "max_map_qual", maxMapQual)
        .notAbove("min_base_qual", minBaseQual, "max_base_qual", maxBaseQual);
    // 0 counts both mates, 1 the first, 2 the first where the mates agree.
    int32Option(options, "count_type", "Count type for overlapping reads (default: 0)", countType,
                NumberKind::own("an overlap count type", 0, 2))
        .custom("gene_list", 1, "Gene list file",
                [this](const char* arg) {
                    geneList = std::make_unique<RefSeqGeneList>();
                    if (!geneList->load(arg)) throw std::invalid_argument(name + ": failed to load " + arg);
                })
        .readsFile()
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
        .repeats()
        .words(partitionWords(), AlgoOptions::WordCase::EXACT, ",")
        .takesEmpty()  // one group of every read group
        .custom("cov_thresh", 1, "Percent coverage threshold in statistics",
                [this, &givenThresholds](const char* arg) {
                    givenThresholds.push_back(static_cast<int32_t>(readIntegerOption(
                        name, "cov_thresh", arg, NumberKind::count(), INT32_MIN, INT32_MAX, NumberMessages::TERSE)));
                })
        .repeats()
        .kind(NumberKind::count());
    int32Option(options, "histogram_low", "Histogram lowest depth (default: 1)", bins.low, NumberKind::count());
    int32Option(options, "histogram_high", "Histogram highest depth (default: 500)", bins.high,
                NumberKind::positiveCount());
    int32Option(options, "histogram_bin_count", "Histogram bin count for depth (default: 499)", bins.binCount,
                NumberKind::positiveCount().most(kMaxBinCount))
        .custom("histogram_scale", 1, "Histogram bin value scale: log or linear (default: log)",
                [this](const char* arg) {
                    if (std::strcmp(arg, "linear") == 0)
                        bins.scale = 0;
                    else if (std::strcmp(arg, "log") == 0)
                        bins.scale = 1;
                    else
                        throw std::invalid_argument(name + ": unknown histogram_scale " + arg);
                })
        .words({"linear", "log"}, AlgoOptions::WordCase::EXACT)
        .shownAs([this] { return std::string(bins.scale == 1 ? "log" : "linear"); })
        .readFlagMask(readFlagMask, kProtectedFlags)
        .usage(metricsUsage(true));
    // When parse returns false the constructor ends here, and the derived members below stay
    // empty.
    if (!options.parse(*this, argc, argv)) return;

    // Must come before build, which would otherwise size the lookup from edges that may not
    // ascend.
    checkHistogram();
    bins.build();
    checkInputs(true, true);
    path = options.args().front();
    // Given thresholds keep their order and repeats, as each one becomes a column; 15 applies just
    // when none was given.
    thresholds = givenThresholds.empty() ? std::vector<int32_t>{15} : givenThresholds;
    // An empty partition value has put mask 0 in the set, so it counts as given and does not bring
    // the default back.
    if (givenPartitions.empty()) givenPartitions.insert(kPartitionSample);
    partitions.assign(givenPartitions.begin(), givenPartitions.end());

    // Has to precede groupsOf: group keys point into rgAttributes, which must not be resized or
    // replaced once keys exist.
    numberAttributes();
    for (int32_t mask : partitions) {
        partitionGroups.push_back(groupsOf(mask));
        std::vector<int>& of = groupOfReadGroup.emplace_back(rgAttributes.size(), 0);
        const std::vector<GroupKey>& keys = partitionGroups.back();
        // The keys are sorted and were made from these same read groups, so the search finds an
        // equal key and its position is the group's index. That index is also the group's place in
        // locusGroups_ and in the shard statistics.
        for (size_t rg = 0; rg < rgAttributes.size(); ++rg)
            of[rg] = int(std::lower_bound(keys.begin(), keys.end(), GroupKey{&rgAttributes[rg], mask}) - keys.begin());
    }
    if (geneList) makeGeneEntries();

    // An output that cannot be created is reported here, before any counting starts.
    if (int err = outputCreatable(path))
        throw std::invalid_argument(name + ": cannot open file " + path + ", " + strerror(err));
    // The tables close writes beside the output.
    for (int32_t mask : partitions)
        for (const char* suffix : {"summary", "statistics", "cumulative_coverage_counts",
                                   "cumulative_coverage_proportions", "interval_summary", "interval_statistics"})
            outputPaths.push_back(outputName(mask, suffix));
    if (geneList)
        for (int32_t mask : partitions) outputPaths.push_back(outputName(mask, "gene_summary"));
}

void Depthgauge::open() {
    Algo::open();
    stream.reset(fopenCreated(path));
    if (!stream) {
        // errno is copied first, because building the message may allocate and change it.
        int err = errno;
        throw std::invalid_argument(name + ": cannot open file " + path + ", " + strerror(err));
    }
    if (!omitBaseOutput) writeLocusHeader();
}

Depthgauge::~Depthgauge() = default;

// Turns a comma separated value into a mask with one bit per kind: sample,library gives 1 + 4 = 5.
// An empty value has no words and gives 0, which puts all read groups into one group.
int32_t Depthgauge::parsePartition(const char* value) const {
    std::vector<std::string> tokens;
    const std::string text(value);
    size_t at = 0;
    for (size_t comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1)
        tokens.push_back(text.substr(at, comma - at));
    // A single trailing comma adds no word, so "sample," equals "sample". An empty word elsewhere,
    // as in ",sample", is kept and then refused as unknown.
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
    // refuse throws, so each check below may rely on those before it.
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

// Gives each distinct tag value a number per kind, in order of first appearance. Read groups of
// samples S1, S2, S1 get sample numbers 0, 1, 0, so grouping can compare integers instead of text.
void Depthgauge::numberAttributes() {
    const std::vector<ReadGroup>& groups = ctx->cache->getInputSet()->readGroups;
    rgAttributes.assign(groups.size(), RgAttributes());
    for (size_t i = 0; i < groups.size(); ++i) {
        const ReadGroup& g = groups[i];
        const char* tagValues[kPartitionKinds] = {g.sample, g.id, g.library, g.platform, g.center};
        for (int k = 0; k < kPartitionKinds; ++k) {
            // A missing tag leaves the attribute at its initial value and adds nothing to the
            // list.
            if (!tagValues[k]) continue;
            std::vector<std::string>& list = values[k];
            auto found = std::find(list.begin(), list.end(), tagValues[k]);
            if (found == list.end()) found = list.insert(list.end(), tagValues[k]);
            rgAttributes[i].value[k] = static_cast<int32_t>(found - list.begin());
        }
    }
}

// The set drops keys that compare equal, leaving one per group in GroupKey order. The maps of
// GroupStats iterate in the same order, which is what keeps header columns above their cells.
std::vector<GroupKey> Depthgauge::groupsOf(int32_t mask) const {
    std::set<GroupKey> keys;
    for (const RgAttributes& a : rgAttributes) keys.insert(GroupKey{&a, mask});
    return {keys.begin(), keys.end()};
}

// Entry 0 takes the intervals that meet no gene, and gene i of the list sits at i + 1. Each entry
// starts with an empty record for every group, so a gene no interval touched still gets a full
// row.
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

// Words come in bit order, not in the order typed, so library,sample becomes sample_library. Mask
// 0 gives an empty text, and its summary file is then named path + "._summary".
std::string Depthgauge::partitionName(int32_t mask) {
    std::string text;
    for (int k = 0; k < kPartitionKinds; ++k) {
        if (!(mask & (1 << k))) continue;
        if (!text.empty()) text += '_';
        text += kKinds[k].name;
    }
    return text;
}

// Starts with the sample value whatever the mask, then adds label and value for each other kind in
// it: read group r1 of sample S1 becomes S1_rg_r1.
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

// The columns must stay in step with writeRow: locus, total, one average per partition, then for
// each group its depth and, if asked for, its base counts.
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

Algo::Engine* Depthgauge::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// ---- counting ----

Depthgauge::Engine::Engine(AlgoContext* ctx, Depthgauge* algo) : Algo::Engine(ctx, algo), owner(algo) {}

// stop clears part_ when it closes the stream, so this closes one left open by a shard that did
// not get that far.
Depthgauge::Engine::~Engine() {
    if (part_) fclose(part_);
}

void Depthgauge::Engine::start() {
    Algo::Engine::start();
    locusCount_ = depthSum_ = 0;
    // The inner vectors stay empty until the first counted position, so a shard without any hands
    // over no statistics.
    groups_.assign(owner->partitions.size(), {});
    ranks_.assign(owner->partitions.size(), {});
    locusGroups_.resize(owner->partitions.size());
    for (size_t i = 0; i < owner->partitions.size(); ++i)
        locusGroups_[i].assign(owner->partitionGroups[i].size(), DepthCounts());
    row_.clear();
    // part_ then stays null, and countLocus takes that as the sign to write no rows.
    if (owner->omitBaseOutput) return;
    shardPart_ = ShardPart::withStream(*this, owner->path, 0, owner->name + ": Cannot open file ", part_);
}

bool Depthgauge::Engine::mapqWithin(const Read& read) const {
    return read.mapq >= owner->minMapQual && read.mapq <= owner->maxMapQual;
}

bool Depthgauge::Engine::qualWithin(uint8_t q) const { return q >= owner->minBaseQual && q <= owner->maxBaseQual; }

// Short templates of a proper pair overhang their mate into the adapter:
// the window keeps to the part both reads cover.
bool Depthgauge::Engine::clipWindow(const Read& read, CigarCursor& c) const {
    const int32_t t = read.isize;
    const uint16_t f = read.flag;
    // The bits ask for a paired read, both mates mapped and on opposite strands. A negative isize
    // meets the limit of 100 whatever its size.
    if (t != 0 && t <= 100 && (f & 0x1) && !(f & 0x4) && !(f & 0x8) && bool(f & 0x10) != bool(f & 0x20)) {
        if (f & 0x10) {
            // A reverse read starts no earlier than its mate, as bases before the mate's start lie
            // outside the template.
            if (read.end > read.mpos + 1) c.wbeg = std::max(c.wbeg, uint32_t(std::max(read.mpos, 0)));
        } else if (int64_t(read.pos) <= int64_t(read.mpos) + t) {
            // A forward read at 1000 with isize 80 is cut at 1080, where the template ends. The
            // sum is taken in 64 bits so that it cannot overflow.
            c.wend = std::min<int64_t>(c.wend, int64_t(read.pos) + std::abs(int64_t(t)));
        }
    }
    // False means the clip left nothing, and callers then count nothing for the read.
    return c.wbeg < c.wend;
}

namespace {

// depthBaseCode of every byte, one lookup per counted base.
struct DepthCodeTable {
    uint8_t code[256];
    // All 256 entries are filled at compile time, so any byte of a read or the reference can index
    // the table without a check.
    constexpr DepthCodeTable() : code() {
        for (int b = 0; b < 256; ++b) code[b] = uint8_t(depthBaseCode(uint8_t(b)));
    }
};
constexpr DepthCodeTable kDepthCodes;

}  // namespace

// Adds one aligned or deleted stretch to the counters of the read's group. Of the seven counts, 0
// is the depth, 1 to 5 are A, C, G, T and N, and 6 is deletions. from is the window start, the
// position of counter 0.
void Depthgauge::Engine::countSegment(const Read& read, const CigarCursor& c, uint32_t from) {
    DepthCounts* k = countersOf(read).data() + (c.sloc - from);
    const uint32_t n = c.eloc - c.sloc;
    if (c.kind == CIGAR_KIND_DEL) {
        if (owner->ignoreDelSites) return;
        // A deletion raises count 6 either way but adds to the depth only with include_del, so
        // depth need not equal the sum of the other counts.
        const int32_t depth = owner->includeDel ? 1 : 0;
        for (uint32_t i = 0; i < n; ++i) {
            ++k[i].counts[6];
            k[i].counts[0] += depth;
        }
        return;
    }
    const uint8_t* seq = reinterpret_cast<const uint8_t*>(read.getSeq()) + c.soff;
    const uint8_t* qual = read.getQual() + c.soff;
    const int32_t low = owner->minBaseQual, high = owner->maxBaseQual;
    for (uint32_t i = 0; i < n; ++i) {
        if (qual[i] < low || qual[i] > high) continue;
        ++k[i].counts[1 + kDepthCodes.code[seq[i]]];
        ++k[i].counts[0];
    }
}

// Reads without a read group, or with a negative index, share slot 0 with the first read group.
// step keeps at least one slot, so slot 0 exists even when the input has no read groups.
std::vector<DepthCounts>& Depthgauge::Engine::countersOf(const Read& read) {
    return counters_[size_t(read.readGroup ? std::max(read.readGroup->index, 0) : 0)];
}

// The one-position form of countSegment for paired reads, with the same quality limits; offset is
// the query offset that coverage found.
void Depthgauge::Engine::countBase(const Read& read, uint32_t p, int32_t offset, uint32_t from) {
    if (!qualWithin(read.getQual()[offset])) return;
    int32_t* k = countersOf(read)[p - from].counts;
    ++k[1 + kDepthCodes.code[uint8_t(read.getSeq()[offset])]];
    ++k[0];
}

// Must follow the same rules as the deletion branch of countSegment, or mates would count
// differently from single reads.
void Depthgauge::Engine::countDeletion(const Read& read, uint32_t p, uint32_t from) {
    if (owner->ignoreDelSites) return;
    int32_t* k = countersOf(read)[p - from].counts;
    ++k[6];
    if (owner->includeDel) ++k[0];
}

// What a read covers at each position of the window, after the clip: -1
// nothing, -2 a deletion, else the query offset of its aligned base.
void Depthgauge::Engine::coverage(const Read& read, uint32_t from, uint32_t end, std::vector<int32_t>& cover) {
    cover.assign(end - from, -1);
    CigarCursor c;
    CigarCursor::init(read, c, from, end, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    // A fully clipped read keeps -1 throughout. Positions under other CIGAR operations, such as
    // skipped reference, keep it as well, since the cursor asks only for matches and deletions.
    if (!clipWindow(read, c)) return;
    while (CigarCursor::next(read, c))
        for (uint32_t p = c.sloc; p < c.eloc; ++p)
            cover[p - from] = c.kind == CIGAR_KIND_DEL ? -2 : c.soff + int32_t(p - c.sloc);
}

// Mates that overlap: where both have an aligned base the position counts
// once (count_type 1, or mates starting together: for the first read; else
// base by base, nothing where the bases differ); everywhere else each read
// counts for itself.
void Depthgauge::Engine::countPair(const Read& first, const Read& second, uint32_t from, uint32_t end) {
    coverage(first, from, end, coverFirst_);
    coverage(second, from, end, coverSecond_);
    // Mapping quality is applied after both coverages are known. A mate that fails it still marks
    // where the two overlap: in first-read mode such a position counts nothing if the first read
    // fails, even when the second would pass.
    const bool firstOk = mapqWithin(first), secondOk = mapqWithin(second);
    const bool fromFirst = owner->countType == 1 || first.pos == second.pos;
    for (uint32_t p = from; p < end; ++p) {
        const int32_t a = coverFirst_[p - from], b = coverSecond_[p - from];
        if (a >= 0 && b >= 0) {
            if (fromFirst) {
                if (firstOk) countBase(first, p, a, from);
                continue;
            }
            // The bases are compared before any quality is looked at, so a differing base of low
            // quality still drops the position for both mates.
            if (first.getSeq()[a] != second.getSeq()[b]) continue;
            // countBase checks the quality again; it is tested here to let the second mate stand
            // in when the first falls outside the limits.
            if (firstOk && qualWithin(first.getQual()[a]))
                countBase(first, p, a, from);
            else if (secondOk && qualWithin(second.getQual()[b]))
                countBase(second, p, b, from);
            continue;
        }
        // At most one mate has an aligned base here. A base against a deletion therefore adds one
        // base and one deletion, and two deletions add two.
        if (firstOk) {
            if (a >= 0) countBase(first, p, a, from);
            if (a == -2) countDeletion(first, p, from);
        }
        if (secondOk) {
            if (b >= 0) countBase(second, p, b, from);
            if (b == -2) countDeletion(second, p, from);
        }
    }
}

void Depthgauge::Engine::countRead(const Read& read, uint32_t from, uint32_t end) {
    if (!mapqWithin(read)) return;
    CigarCursor c;
    CigarCursor::init(read, c, from, end, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    if (!clipWindow(read, c)) return;
    while (CigarCursor::next(read, c)) countSegment(read, c, from);
}

void Depthgauge::Engine::step(uint32_t from, uint32_t to) {
    needFrom = to;
    const char* contig = ctx->shard.contig;
    if (!contig || to <= from) return;
    ref_.resize(to - from);
    // Stays -1 without a reference, and the window is then left uncounted.
    int fetched = -1;
    {
        static ProfileCounters* const timer = ProfileTimer::lookup("fetch_ref");
        ProfileTimer t(timer);
        if (ctx->reference) fetched = ctx->reference->fetch(contig, from, to, ref_.data());
    }
    if (fetched < 0) {
        // A contig the reference has must deliver its bases; only a window
        // past its end has none.
        const FastaIndex* index = ctx->reference ? ctx->reference->fastaIndex() : nullptr;
        if (index && index->entries.count(contig))
            throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig);
        return;
    }
    if (fetched == 0) return;
    // The reference may deliver fewer bases than asked for at the end of a contig. From 900 to
    // 1000 with 40 bases fetched, counting stops at 940. The sum is 64-bit so that it cannot wrap.
    const uint32_t end = std::min<uint64_t>(to, uint64_t(from) + uint32_t(fetched));

    const size_t groups = ctx->cache ? ctx->cache->getInputSet()->readGroups.size() : 0;
    // One counter list per read group, zeroed for each window.
    counters_.resize(std::max<size_t>(groups, 1));
    for (std::vector<DepthCounts>& c : counters_) c.assign(end - from, DepthCounts());

    reads_.clear();
    {
        static ProfileCounters* const timer = ProfileTimer::lookup("fetch");
        ProfileTimer t(timer);
        if (ctx->cache) ctx->cache->getReads(from, end, owner->readFlagMask, reads_);
    }
    // With count type 0 all reads stay here and overlapping mates each count. Otherwise
    // extractOverlappingMates works on this list and fills pairs_, which is read below as first,
    // second, first, second.
    singles_ = reads_;
    pairs_.clear();
    {
        static ProfileCounters* const timer = ProfileTimer::lookup("find_overlaps");
        ProfileTimer t(timer);
        if (owner->countType != 0) extractOverlappingMates(singles_, pairs_);
    }
    {
        static ProfileCounters* const timer = ProfileTimer::lookup("doc");
        ProfileTimer t(timer);
        for (const Read* r : singles_) countRead(*r, from, end);
        for (auto it = pairs_.begin(); it != pairs_.end();) {
            const Read* first = *it++;
            if (it == pairs_.end()) break;
            const Read* second = *it++;
            countPair(*first, *second, from, end);
        }
        // Runs after all reads are counted, since countLocus needs final depths. Positions whose
        // reference base is not A, C, G or T are left out of rows, sums and histograms unless
        // include_ref_N is set.
        for (uint32_t p = from; p < end; ++p) {
            const char base = ref_[p - from];
            if (owner->includeRefN || kDepthCodes.code[uint8_t(base)] < 4) countLocus(contig, p, from);
        }
    }
    reads_.clear();
    singles_.clear();
    pairs_.clear();
}

// Folds the read-group counters of one position into the groups of every partition, writes its row
// and adds it to the shard's histograms.
void Depthgauge::Engine::countLocus(const char* contig, uint32_t p, uint32_t from) {
    int64_t depth = 0;
    for (const std::vector<DepthCounts>& c : counters_) depth += c[p - from].counts[0];
    depthSum_ += depth;
    ++locusCount_;
    const std::vector<int32_t>& partitions = owner->partitions;
    // A separate pass from the histogram loop below, because writeRow prints the groups of all
    // partitions on one line and needs every sum ready.
    for (size_t i = 0; i < partitions.size(); ++i) {
        std::vector<DepthCounts>& sums = locusGroups_[i];
        for (DepthCounts& d : sums) d = DepthCounts();
        const std::vector<int>& groupOf = owner->groupOfReadGroup[i];
        // Both bounds are needed: without read groups there is still one counter list but no group
        // to map it to.
        for (size_t rg = 0; rg < counters_.size() && rg < groupOf.size(); ++rg) {
            const int32_t* k = counters_[rg][p - from].counts;
            int32_t* s = sums[size_t(groupOf[rg])].counts;
            for (int j = 0; j < 7; ++j) s[j] += k[j];
        }
    }
    if (part_) writeRow(contig, p, depth);
    const HistogramBins& bins = owner->bins;
    for (size_t i = 0; i < partitions.size(); ++i) {
        const std::vector<DepthCounts>& sums = locusGroups_[i];
        std::vector<GroupStats>& stats = groups_[i];
        // Set up at the first counted position of the shard. Each histogram has one cell per edge,
        // so merged histograms line up cell by cell.
        if (stats.empty()) {
            stats.resize(sums.size());
            for (GroupStats& g : stats) {
                g.histogram.assign(bins.edges.size(), 0);
                g.bins = &bins;
            }
        }
        depths_.resize(sums.size());
        for (size_t g = 0; g < sums.size(); ++g) {
            const int32_t d = sums[g].counts[0];
            ++stats[g].histogram[size_t(bins.binOf(d))];
            ++stats[g].count;
            stats[g].depthSum += d;
            depths_[g] = d;
        }
        if (owner->omitLocusStat) continue;
        std::vector<RankStats>& ranks = ranks_[i];
        if (ranks.empty()) {
            ranks.resize(sums.size());
            for (RankStats& r : ranks) {
                r.histogram.assign(bins.edges.size(), 0);
                r.bins = &bins;
            }
        }
        // After the descending sort, rank k holds the depth that at least k + 1 groups reach.
        // Depths 12, 30, 5 become 30, 12, 5, and rank 1 records 12: two groups have 12 or more.
        std::sort(depths_.begin(), depths_.end(), std::greater<int64_t>());
        for (size_t k = 0; k < depths_.size(); ++k) {
            ++ranks[k].histogram[size_t(bins.binOf(depths_[k]))];
            ++ranks[k].count;
        }
    }
}

namespace {

// The caller must have 24 bytes free. The longest 64-bit value takes 20 characters with its sign,
// so the conversion cannot fail.
char* writeInt(char* at, int64_t v) { return std::to_chars(at, at + 24, v).ptr; }

// "%.2f" of depth / groups without printf where the quotient is no tie at
// the second decimal (there the double's own value decides, as printf's).
char* writeAverage(char* at, int64_t depth, int64_t groups) {
    // A partition without groups would divide by zero and prints 0.00 instead.
    if (groups <= 0) {
        memcpy(at, "0.00", 4);
        return at + 4;
    }
    // Works in whole hundredths: depth 5 over 3 groups gives 500 / 3 = 166, remainder 2, which
    // rounds up to 167 and prints 1.67.
    const int64_t scaled = depth * 100, q = scaled / groups, r = scaled % groups;
    // Twice the remainder equal to the divisor is an exact half, as 1 over 8 is with 100 / 8 = 12,
    // remainder 4; printf then settles the last digit.
    if (2 * r == groups) return at + snprintf(at, 48, "%.2f", double(depth) / double(groups));
    const int64_t hundredths = q + (2 * r > groups ? 1 : 0);
    at = writeInt(at, hundredths / 100);
    const int64_t cents = hundredths % 100;
    *at++ = '.';
    *at++ = char('0' + cents / 10);
    *at++ = char('0' + cents % 10);
    return at;
}

// Rows gather in the engine's buffer and go to the part in large writes.
constexpr size_t kRowFlush = 1 << 18;

}  // namespace

// Grows the buffer by an upper bound, writes through a raw pointer and trims to what was used. Any
// new column must be added to the bound as well as to writeLocusHeader.
void Depthgauge::Engine::writeRow(const char* contig, uint32_t p, int64_t depth) {
    const size_t contigLength = strlen(contig);
    size_t room = contigLength + 64 + 56 * owner->partitions.size();
    // With base counts a group takes at most 96 bytes at 11 characters a number: 12 for tab and
    // depth, 1 for the next tab, 70 for five bases, 13 for deletions. Without them it takes 12 of
    // the 16.
    for (const std::vector<DepthCounts>& sums : locusGroups_) room += sums.size() * (owner->printBaseCounts ? 96 : 16);
    const size_t used = row_.size();
    row_.resize(used + room);
    char* at = row_.data() + used;
    memcpy(at, contig, contigLength);
    at += contigLength;
    *at++ = ':';
    // Positions are 0-based inside and 1-based in the output.
    at = writeInt(at, int64_t(p) + 1);
    *at++ = '\t';
    at = writeInt(at, depth);
    for (const std::vector<DepthCounts>& sums : locusGroups_) {
        *at++ = '\t';
        at = writeAverage(at, depth, int64_t(sums.size()));
    }
    static const char kBases[] = "ACGTN";
    for (const std::vector<DepthCounts>& sums : locusGroups_)
        for (const DepthCounts& g : sums) {
            *at++ = '\t';
            at = writeInt(at, g.counts[0]);
            if (!owner->printBaseCounts) continue;
            *at++ = '\t';
            // Each base is followed by a space, giving "A:3 C:0 G:0 T:1 N:0 " with the deletion
            // count, if any, after the last one.
            for (int b = 0; b < 5; ++b) {
                *at++ = kBases[b];
                *at++ = ':';
                at = writeInt(at, g.counts[1 + b]);
                *at++ = ' ';
            }
            if (owner->includeDel) {
                *at++ = 'D';
                *at++ = ':';
                at = writeInt(at, g.counts[6]);
            }
        }
    *at++ = '\n';
    row_.resize(size_t(at - row_.data()));
    if (row_.size() >= kRowFlush) flushRows();
}

void Depthgauge::Engine::flushRows() {
    if (!row_.empty()) fwrite(row_.data(), 1, row_.size(), part_);
    row_.clear();
}

// Closes the shard's text part and moves the statistics into a Result, which the caller owns and
// accumulate deletes. The remaining rows must be flushed before the stream closes.
Algo::Result* Depthgauge::Engine::stop() {
    if (part_) {
        flushRows();
        FILE* f = part_;
        // Cleared before the close, so that the destructor does not close the stream a second time
        // if the failure below throws.
        part_ = nullptr;
        if (int err = closeWritten(f))
            throw std::runtime_error(
                errorMessage("Failed to close file %s: %s\n", shardPart_.path().c_str(), strerror(err)));
    }
    auto result = std::make_unique<Result>();
    result->part = std::move(shardPart_);
    result->locusCount = locusCount_;
    result->depthSum = depthSum_;
    for (size_t i = 0; i < owner->partitions.size(); ++i) {
        const int32_t mask = owner->partitions[i];
        // A partition without counted positions is left out of the maps. Tables can therefore
        // divide by the locus count wherever groups are present.
        if (!groups_[i].empty()) {
            std::map<GroupKey, GroupStats>& groups = result->groupStats[mask];
            for (size_t g = 0; g < groups_[i].size(); ++g)
                groups.emplace(owner->partitionGroups[i][g], std::move(groups_[i][g]));
        }
        if (!ranks_[i].empty()) result->rankStats[mask] = std::move(ranks_[i]);
    }
    locusCount_ = depthSum_ = 0;
    groups_.clear();
    ranks_.clear();
    return result.release();
}

// ---- merging ----

namespace {

// The longer histogram sets the length, so an empty target takes all cells of the other.
void addHistogram(std::vector<int64_t>& into, const std::vector<int64_t>& other) {
    if (into.size() < other.size()) into.resize(other.size(), 0);
    for (size_t i = 0; i < other.size(); ++i) into[i] += other[i];
}

}  // namespace

// Adds another accumulator group by group and rank by rank, leaving the other unchanged. Both must
// come from the same bins, as cells are added by index.
void DepthAccumulator::merge(const DepthAccumulator& other) {
    locusCount += other.locusCount;
    depthSum += other.depthSum;
    for (const auto& [mask, groups] : other.groupStats) {
        std::map<GroupKey, GroupStats>& mine = groupStats[mask];
        for (const auto& [key, g] : groups) {
            GroupStats& m = mine[key];
            // An empty histogram marks a record just created by the lookup or prepared by
            // makeGeneEntries. It takes the other's cells, count and bins; depthSum is added for
            // both cases afterwards.
            if (m.histogram.empty()) {
                m.histogram = g.histogram;
                m.count = g.count;
                m.bins = g.bins;
            } else {
                addHistogram(m.histogram, g.histogram);
                m.count += g.count;
            }
            m.depthSum += g.depthSum;
        }
    }
    for (const auto& [mask, ranks] : other.rankStats) {
        std::vector<RankStats>& mine = rankStats[mask];
        if (mine.size() < ranks.size()) mine.resize(ranks.size());
        for (size_t k = 0; k < ranks.size(); ++k) {
            if (mine[k].histogram.empty()) {
                mine[k] = ranks[k];
            } else {
                addHistogram(mine[k].histogram, ranks[k].histogram);
                mine[k].count += ranks[k].count;
            }
        }
    }
}

// Takes ownership of the result. Shards must arrive in order: text parts are appended as they
// come, and an interval is finished as soon as a shard of another one follows.
void Depthgauge::accumulate(const Shard* shard, Algo::Result* base) {
    static ProfileCounters* const timer = ProfileTimer::lookup("Depthgauge::merge");
    ProfileTimer t(timer);
    std::unique_ptr<Result> result(static_cast<Result*>(base));
    if (!result->part.empty()) result->part.appendTo(stream.get(), name, path);
    // The item is the interval a shard belongs to, so shards 0-3000 and 3000-5000 of the item
    // 0-5000 share one set of statistics. Without an item the shard's own range stands as the
    // interval.
    const Interval* source = shard->item;
    const char* contig = source ? source->contig : shard->contig;
    const uint32_t start = source ? source->start : shard->start, end = source ? source->end : shard->end;
    DepthAccumulator shardStats;
    shardStats.locusCount = result->locusCount;
    shardStats.depthSum = result->depthSum;
    shardStats.groupStats = std::move(result->groupStats);
    shardStats.rankStats = std::move(result->rankStats);
    if (intervalStats && start == intervalStart && end == intervalEnd && intervalContig == contig) {
        intervalStats->merge(shardStats);
        return;
    }
    if (intervalStats) {
        // The run totals take the interval before intervalStats is replaced below; finishInterval
        // itself does not add to them.
        runStats.merge(*intervalStats);
        finishInterval();
    }
    intervalStats = std::make_unique<DepthAccumulator>(std::move(shardStats));
    intervalContig = contig ? contig : "";
    intervalStart = start;
    intervalEnd = end;
}

// ---- tables ----

namespace {

// Cell j becomes the sum from j to the end, turning counts per bin into counts at or above each
// edge: 5, 3, 2 gives 10, 5, 2. Cell 0 is the total.
std::vector<int64_t> suffixSums(const std::vector<int64_t>& h) {
    std::vector<int64_t> out(h.size(), 0);
    int64_t sum = 0;
    for (size_t j = h.size(); j-- > 0;) out[j] = sum += h[j];
    return out;
}

}  // namespace

// Gives the upper edge of the bin in which the running count reaches the share q, as text. A group
// without bins has seen no position and gives 1.
std::string Depthgauge::quartile(const GroupStats& g, double q) const {
    if (!g.bins) return "1";
    size_t d = 1;
    const double target = double(g.count) * q;
    if (target > 0) {
        int64_t running = 0;
        size_t i = 0;
        while (i < g.histogram.size() && double(running += g.histogram[i]) < target) ++i;
        // With one-depth bins and depths 3, 5, 5, 9, the median target is 2; the running count
        // reaches it in bin 5, so edge 6 is printed. From the last bin there is no next edge, and
        // the text becomes ">" and high.
        d = i + 1;
    }
    if (d < g.histogram.size()) return std::to_string(bins.edges[d]);
    return ">" + std::to_string(bins.high);
}

// Percentage of positions from the threshold's bin upwards. The whole bin counts, so the figure is
// exact where the threshold is an edge.
std::string Depthgauge::percentAbove(const GroupStats& g, int32_t threshold) const {
    double value = 1e-12;
    if (g.count > 0) {
        int64_t sum = 0;
        for (size_t j = size_t(bins.binOf(threshold)); j < g.histogram.size(); ++j) sum += g.histogram[j];
        // The small addend tips exact halves upwards: 49 of 400 positions is 12.25, which prints
        // as 12.3.
        value = double(sum) * 100 / double(g.count) + 1e-12;
    }
    return formatLine("\t%.1f", value);
}

// Header cells for the values groupCells writes; both must keep the same order and go through the
// groups alike. The doubled percent signs print one, as in S1_%_above_15.
std::string Depthgauge::groupColumns(int32_t mask) const {
    std::string line;
    for (const GroupKey& key : groupsOf(mask)) {
        const std::string n = groupName(key);
        line += "\t" + n + "_total_cvg\t" + n + "_mean_cvg\t" + n + "_granular_Q1\t" + n + "_granular_median\t" + n +
                "_granular_Q3";
        for (int32_t t : thresholds) line += formatLine("\t%s_%%_above_%d", n.c_str(), t);
    }
    return line;
}

// S, the mean over `loci` (gene tables: over the group's own count), the
// quartiles and the percent-above cells of one group.
std::string Depthgauge::groupCells(const GroupStats& g, double loci, bool geneMean) const {
    // Gene tables divide by the group's own count and ignore loci, which they pass as 0. The test
    // on depthSum avoids 0 / 0 for a gene without positions.
    double mean = geneMean ? (g.depthSum ? double(g.depthSum) / double(g.count) + 1e-12 : 1e-12)
                           : (g.depthSum ? double(g.depthSum) / loci + 1e-12 : 0.0);
    std::string cells = formatLine("\t%ld\t%.2f\t%s\t%s\t%s", long(g.depthSum), mean, quartile(g, 0.25).c_str(),
                                   quartile(g, 0.5).c_str(), quartile(g, 0.75).c_str());
    for (int32_t t : thresholds) cells += percentAbove(g, t);
    return cells;
}

// The table keeps its path next to the stream, since closeTable needs both for its messages.
FILE* Depthgauge::openTable(OpenTable& table, int32_t mask, const char* suffix) {
    table.path = outputName(mask, suffix);
    table.file.reset(fopenCreated(table.path));
    if (!table.file) {
        int err = errno;
        throw std::runtime_error(name + ": cannot open file " + table.path + ", " + strerror(err));
    }
    return table.file.get();
}

void Depthgauge::closeTable(OpenTable& table) { closeMetricsFile(name, table.path, table.file); }

// Closes the books on the current interval: ranks the groups' medians, writes the interval's row
// and adds its statistics to the genes it meets. Needs intervalStats set, and must run once per
// interval, after its last shard.
void Depthgauge::finishInterval() {
    DepthAccumulator& acc = *intervalStats;
    for (auto& [mask, groups] : acc.groupStats) {
        std::vector<RankStats>& ranks = intervalRanks[mask];
        if (ranks.empty()) {
            ranks.resize(groups.size());
            for (RankStats& r : ranks) {
                r.histogram.assign(bins.edges.size(), 0);
                r.bins = &bins;
            }
        }
        std::vector<int64_t> medians;
        for (const auto& [key, g] : groups) {
            // Finds the bin of the median as quartile does but takes its lower edge: depths 3, 5,
            // 5, 9 give 5 here. A group without counts stays at bin 0.
            size_t i = 0;
            const double half = double(g.count) * 0.5;
            if (half > 0) {
                int64_t running = 0;
                while (i < g.histogram.size() && double(running += g.histogram[i]) < half) ++i;
            }
            medians.push_back(i < bins.edges.size() ? bins.edges[i] : bins.high);
        }
        std::sort(medians.begin(), medians.end(), std::greater<int64_t>());
        // Sorted medians go to ranks as depths do in countLocus, but each interval adds one
        // observation instead of each position.
        for (size_t k = 0; k < medians.size() && k < ranks.size(); ++k) {
            ++ranks[k].histogram[size_t(bins.binOf(medians[k]))];
            ++ranks[k].count;
        }
        if (omitIntervalStat) continue;
        OpenTable& table = intervalFiles[mask];
        // The table opens with the first interval that has data for this partition and stays open
        // until close.
        if (!table.file) {
            FILE* f = openTable(table, mask, "interval_summary");
            fputs(("Target\ttotal_coverage\taverage_coverage" + groupColumns(mask) + "\n").c_str(), f);
        }
        // The 0-based half-open range prints as 1-based inclusive: start 99 and end 200 become
        // 100-200. locusCount is not 0 here, since groups exist only after a counted position.
        std::string row = formatLine("%s:%u-%u\t%ld\t%.2f", intervalContig.c_str(), intervalStart + 1, intervalEnd,
                                     long(acc.depthSum), double(acc.depthSum) / double(acc.locusCount) + 1e-12);
        for (const auto& [key, g] : groups) row += groupCells(g, double(acc.locusCount), false);
        row += '\n';
        fputs(row.c_str(), table.file.get());
    }
    if (geneList) {
        std::vector<int32_t> genes;
        geneList->genesForInterval(intervalContig, int32_t(intervalStart), int32_t(intervalEnd),
                                   countOverlappingTranscriptsMultiple, genes);
        if (genes.empty()) geneEntries[0].stats.merge(acc);
        // An interval that meets several genes is added to each of them, so gene totals may exceed
        // the run's total.
        for (int32_t g : genes) geneEntries[size_t(g) + 1].stats.merge(acc);
    }
}

// Writes the tables over the whole run from runStats, which must already include the last
// interval. Each file is closed before the next one opens.
void Depthgauge::writeSummaries() {
    const double loci = double(runStats.locusCount);
    if (!omitSampleStat) {
        for (const auto& [mask, groups] : runStats.groupStats) {
            OpenTable table;
            FILE* f = openTable(table, mask, "summary");
            std::string text = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3";
            for (int32_t t : thresholds) text += formatLine("\t%%_bases_above_%d", t);
            text += '\n';
            for (const auto& [key, g] : groups) text += groupName(key) + groupCells(g, loci, false) + "\n";
            text += formatLine("%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", long(runStats.depthSum),
                               double(runStats.depthSum) / loci + 1e-12);
            fputs(text.c_str(), f);
            closeTable(table);
        }
        for (const auto& [mask, groups] : runStats.groupStats) {
            OpenTable table;
            FILE* f = openTable(table, mask, "statistics");
            std::string text = "Source_of_reads";
            // Histograms of a partition have equal length, so the first group sets the number of
            // columns.
            const size_t n = groups.empty() ? 0 : groups.begin()->second.histogram.size();
            for (size_t j = 1; j < n; ++j) text += formatLine("\tfrom_%d_to_%d)", bins.edges[j - 1], bins.edges[j]);
            if (n > 0) text += formatLine("\tfrom_%d_to_inf", bins.edges[n - 1]);
            text += '\n';
            for (const auto& [key, g] : groups) {
                text += "sample_" + groupName(key);
                for (int64_t c : g.histogram) text += formatLine("\t%ld", long(c));
                text += '\n';
            }
            fputs(text.c_str(), f);
            closeTable(table);
        }
    }
    if (omitLocusStat) return;
    for (const auto& [mask, ranks] : runStats.rankStats) {
        OpenTable table;
        FILE* f = openTable(table, mask, "cumulative_coverage_counts");
        std::string text;
        const size_t n = ranks.empty() ? 0 : ranks[0].histogram.size();
        for (size_t i = 0; i < n; ++i) text += formatLine("\tgte_%d", bins.edges[i]);
        text += '\n';
        for (size_t k = 1; k <= ranks.size(); ++k) {
            text += formatLine("NSamples_%lu", (unsigned long)k);
            // Cell j now counts the positions at which at least k groups reach edge j. If the
            // second-highest depths fell 5, 3 and 2 times into three bins, the NSamples_2 line
            // reads 10, 5, 2.
            const std::vector<int64_t> sums = suffixSums(ranks[k - 1].histogram);
            for (size_t j = 0; j < n; ++j) text += formatLine("\t%ld", long(j < sums.size() ? sums[j] : 0));
            text += '\n';
        }
        fputs(text.c_str(), f);
        closeTable(table);
    }
    for (const auto& [mask, groups] : runStats.groupStats) {
        OpenTable table;
        FILE* f = openTable(table, mask, "cumulative_coverage_proportions");
        std::string text;
        const size_t n = groups.empty() ? 0 : groups.begin()->second.histogram.size();
        for (size_t i = 0; i < n; ++i) text += formatLine("\tgte_%d", bins.edges[i]);
        text += '\n';
        for (const auto& [key, g] : groups) {
            text += groupName(key);
            const std::vector<int64_t> sums = suffixSums(g.histogram);
            // Cell 0 holds all counted positions of the group, so the first column is 1.00 and the
            // later ones cannot rise.
            for (size_t i = 0; i < sums.size(); ++i) text += formatLine("\t%.2f", double(sums[i]) / double(sums[0]));
            text += '\n';
        }
        fputs(text.c_str(), f);
        closeTable(table);
    }
}

// Rows run by gene and then by partition, so the tables of all partitions stay open side by side,
// each getting its header at first use. UNKNOWN comes first, then the genes in list order.
void Depthgauge::writeGeneSummaries() {
    std::map<int32_t, OpenTable> files;
    for (const GeneEntry& entry : geneEntries)
        for (const auto& [mask, groups] : entry.stats.groupStats) {
            OpenTable& table = files[mask];
            if (!table.file) {
                FILE* f = openTable(table, mask, "gene_summary");
                fputs(("Gene\ttotal_coverage\taverage_coverage" + groupColumns(mask) + "\n").c_str(), f);
            }
            const DepthAccumulator& a = entry.stats;
            // The test on depthSum also covers a gene with no positions, where locusCount is 0.
            std::string row = formatLine("%s\t%ld\t%.2f", entry.name.c_str(), long(a.depthSum),
                                         a.depthSum ? double(a.depthSum) / double(a.locusCount) + 1e-12 : 0.0);
            for (const auto& [key, g] : groups) row += groupCells(g, 0, true);
            row += '\n';
            fputs(row.c_str(), table.file.get());
        }
    for (auto& [mask, table] : files) closeTable(table);
}

// The last interval is still pending, as no later shard has pushed it out. It has to be merged and
// finished before the summaries, the interval tables and the gene tables are written.
void Depthgauge::close() {
    if (intervalStats) {
        runStats.merge(*intervalStats);
        finishInterval();
        intervalStats.reset();
    }
    writeSummaries();
    for (auto& [mask, table] : intervalFiles) closeTable(table);
    if (!omitIntervalStat)
        for (const auto& [mask, ranks] : intervalRanks) {
            OpenTable table;
            FILE* f = openTable(table, mask, "interval_statistics");
            std::string text;
            const size_t n = ranks.empty() ? 0 : ranks[0].histogram.size();
            for (size_t i = 0; i < n; ++i) text += formatLine("\tdepth>=%d", bins.edges[i]);
            text += '\n';
            for (size_t k = 1; k <= ranks.size(); ++k) {
                text += formatLine("At_least_%lu_samples", (unsigned long)k);
                // Counts the intervals in which at least k groups have a median depth at or above
                // each edge.
                const std::vector<int64_t> sums = suffixSums(ranks[k - 1].histogram);
                for (size_t j = 0; j < n; ++j) text += formatLine("\t%ld", long(j < sums.size() ? sums[j] : 0));
                text += '\n';
            }
            fputs(text.c_str(), f);
            closeTable(table);
        }
    if (geneList) writeGeneSummaries();
    closeMetricsFile(name, path, stream);
}

namespace {
TemplateAlgoBuilder<Depthgauge> depthgaugeBuilder("Depthgauge", "Metrics");
}  // namespace
