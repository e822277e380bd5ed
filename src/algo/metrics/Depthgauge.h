#pragma once
// "Depthgauge": read depth at every traversed locus, broken down by
// read-group attributes.
//
//     olvex -i in.bam -r ref.fa --algo Depthgauge [--partition sample,library]
//           [--gene_list refGene.txt] out
//
// A partition is a set of read-group attributes (sample, read group, library,
// platform, center) given as a bit mask; its groups are the distinct
// combinations of those attributes among the read groups of the merged
// header, each represented by its first read group. Besides the per-locus
// table `out`, every partition gets summary tables named
// out.PARTITION_SUFFIX (outputName).
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/ReadMetrics.h"
#include "algo/metrics/RefSeqGeneList.h"
#include "algo/partial/ShardPart.h"
#include "readdata/ReadList.h"
#include "readdata/read/CigarCursor.h"

class Read;

// The depth bins every histogram of the algo shares.
struct HistogramBins {
    int32_t low = 1, high = 500, binCount = 499;
    int32_t scale = 1;            // 1 log, 0 linear
    std::vector<int32_t> edges;   // bin j: depths edges[j] up to edges[j+1]; the last bin: from its edge on
    std::vector<int16_t> lookup;  // bin of each depth from 0 to high

    // Edges and lookup from low, high, bin count and scale. The log scale
    // raises a low of 0 to 1; the linear one lowers a bin count that would
    // make bins narrower than one depth.
    void build();
    // 0 for a negative depth, the last bin at or above high.
    int binOf(int64_t depth) const {
        if (depth < 0) return 0;
        if (depth >= high) return static_cast<int>(edges.size()) - 1;
        return lookup[size_t(depth)];
    }
};

// The kinds of attribute a partition is made of, as mask bits, in kind
// order.
enum DepthPartitionKind : int32_t {
    kPartitionSample = 1,
    kPartitionReadGroup = 2,
    kPartitionLibrary = 4,
    kPartitionPlatform = 8,
    kPartitionCenter = 16,
};
constexpr int kPartitionKinds = 5;

// One read group's attribute values, as indexes into the algo's value lists
// of each kind (in kind order); -1 when the read group lacks the tag.
struct RgAttributes {
    int32_t value[kPartitionKinds] = {-1, -1, -1, -1, -1};
};

// A group of one partition: its representative read group's attributes and
// the partition mask. Keys compare on the masked attributes in kind order,
// smaller index first (so a missing value sorts first).
struct GroupKey {
    const RgAttributes* attributes = nullptr;
    int32_t mask = 0;

    bool operator<(const GroupKey& other) const {
        for (int k = 0; k < kPartitionKinds; ++k) {
            if (!(mask & (1 << k))) continue;
            const int32_t a = attributes->value[k], b = other.attributes->value[k];
            if (a != b) return a < b;
        }
        return false;
    }
};

// Depth statistics of one partition group.
struct GroupStats {
    std::vector<int64_t> histogram;  // one count per bin; empty until the first count
    int64_t count = 0;               // loci counted
    const HistogramBins* bins = nullptr;
    int64_t depthSum = 0;
};

// The k-th largest depth among the groups of a partition.
struct RankStats {
    std::vector<int64_t> histogram;
    int64_t count = 0;
    const HistogramBins* bins = nullptr;
};

struct DepthAccumulator {
    // Adds `other`: counts, sums, and the histograms bin by bin (a group or
    // rank without counts takes a copy).
    void merge(const DepthAccumulator& other);

    int64_t locusCount = 0;
    int64_t depthSum = 0;
    std::map<int32_t, std::map<GroupKey, GroupStats>> groupStats;  // by partition mask
    std::map<int32_t, std::vector<RankStats>> rankStats;           // by partition mask; 0 the largest
};

struct GeneEntry {
    DepthAccumulator stats;
    std::string name;
};

// The counters of one position: [0] depth, [1..5] A C G T N, [6] deletion.
struct DepthCounts {
    int32_t counts[7] = {0, 0, 0, 0, 0, 0, 0};
};

// The code of a base in the depth counters: A C G T N D (either case) are 0
// to 5, any other byte counts as N.
constexpr int depthBaseCode(uint8_t base) {
    switch (base) {
        case 'A':
        case 'a':
            return 0;
        case 'C':
        case 'c':
            return 1;
        case 'G':
        case 'g':
            return 2;
        case 'T':
        case 't':
            return 3;
        case 'D':
        case 'd':
            return 5;
        default:
            return 4;
    }
}

class Depthgauge : public Algo {
public:
    class Engine;
    class Result;

    // Parses the segment (help mode: prints the usage and options and stops),
    // reads the gene list, checks the inputs, numbers the read-group
    // attributes, makes the gene entries, checks that the output can be
    // created. Every failure is an std::invalid_argument beginning with the
    // algo name (the inputs' and read_flag_mask's through errorMessage).
    Depthgauge(AlgoContext* ctx, int argc, char** argv);
    // Creates the output and writes its header.
    void open() override;
    ~Depthgauge() override;

    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    // The kind names of the mask's bits joined by "_", in bit order; empty
    // for 0.
    static std::string partitionName(int32_t mask);
    // The representative's sample value, then "_LABEL_VALUE" for each other
    // masked kind; "null" for a missing value.
    std::string groupName(const GroupKey& key) const;
    // "PATH.PARTITION_SUFFIX".
    std::string outputName(int32_t mask, const std::string& suffix) const;
    // The groups of a partition in key order, each keyed by its first read
    // group.
    std::vector<GroupKey> groupsOf(int32_t mask) const;

    // Settings.
    int32_t readFlagMask = 0x704;  // unmapped, secondary, QC-fail, duplicate
    int32_t minMapQual = -1, maxMapQual = 2147483647;
    int32_t minBaseQual = -1, maxBaseQual = 127;
    int32_t countType = 0;
    bool omitBaseOutput = false, printBaseCounts = false;
    bool omitLocusStat = false, omitIntervalStat = false, omitSampleStat = false;
    bool includeRefN = false, ignoreDelSites = false, includeDel = false;
    bool countOverlappingTranscriptsMultiple = false;
    std::vector<int32_t> thresholds;  // [15] when none is given
    std::vector<int32_t> partitions;  // ascending masks; {1} when none is given
    HistogramBins bins;
    std::unique_ptr<RefSeqGeneList> geneList;
    std::string path;  // the per-locus output

    // The distinct tag values of each kind, in order of first appearance
    // among the read groups, and each read group's indexes into them.
    std::vector<std::string> values[kPartitionKinds];
    std::vector<RgAttributes> rgAttributes;  // by read-group index
    // Entry 0 "UNKNOWN", then one per gene of the list, in gene order.
    std::vector<GeneEntry> geneEntries;
    MetricsFile stream;  // the per-locus output
    // The run's statistics, the open interval's, and per partition the
    // ranks of the intervals' median depths.
    DepthAccumulator runStats;
    std::unique_ptr<DepthAccumulator> intervalStats;
    std::string intervalContig;
    uint32_t intervalStart = 0, intervalEnd = 0;
    std::map<int32_t, std::vector<RankStats>> intervalRanks;
    struct OpenTable {
        std::string path;
        MetricsFile file;
    };
    std::map<int32_t, OpenTable> intervalFiles;
    // Per partition (in `partitions` order): its groups in key order and the
    // group of every read group.
    std::vector<std::vector<GroupKey>> partitionGroups;
    std::vector<std::vector<int>> groupOfReadGroup;

private:
    // The mask of a partition value: kind names separated by commas (the
    // empty text gives 0); readgroup stands alone.
    int32_t parsePartition(const char* value) const;
    void checkHistogram() const;
    void numberAttributes();
    void makeGeneEntries();
    void writeLocusHeader();
    void finishInterval();
    FILE* openTable(OpenTable& table, int32_t mask, const char* suffix);
    void closeTable(OpenTable& table);
    std::string groupColumns(int32_t mask) const;
    std::string groupCells(const GroupStats& g, double loci, bool geneMean) const;
    std::string quartile(const GroupStats& g, double q) const;
    std::string percentAbove(const GroupStats& g, int32_t threshold) const;
    void writeSummaries();
    void writeGeneSummaries();
};

// One worker's counting: per-read-group counters of the current window,
// summed into partition groups at every counted locus; the rows go to a
// per-shard part that accumulate appends to the output in shard order.
class Depthgauge::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Depthgauge* algo);
    ~Engine() override;
    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

private:
    std::vector<DepthCounts>& countersOf(const Read& read);
    void countBase(const Read& read, uint32_t p, int32_t offset, uint32_t from);
    void countDeletion(const Read& read, uint32_t p, uint32_t from);
    void coverage(const Read& read, uint32_t from, uint32_t end, std::vector<int32_t>& cover);
    void countRead(const Read& read, uint32_t from, uint32_t end);
    void countPair(const Read& first, const Read& second, uint32_t from, uint32_t end);
    void countSegment(const Read& read, const CigarCursor& c, uint32_t from);
    bool clipWindow(const Read& read, CigarCursor& c) const;
    bool mapqWithin(const Read& read) const;
    bool qualWithin(uint8_t q) const;
    void countLocus(const char* contig, uint32_t p, uint32_t from);
    void writeRow(const char* contig, uint32_t p, int64_t depth);
    void flushRows();

    Depthgauge* owner;
    std::vector<char> ref_;
    std::vector<std::vector<DepthCounts>> counters_;  // by read group, one per window position
    ShardPart shardPart_;                             // the current shard's rows, empty with omit_base_output
    FILE* part_ = nullptr;                            // writes into shardPart_
    int64_t locusCount_ = 0, depthSum_ = 0;
    // Per partition: the groups' statistics (by group index) and the ranks.
    std::vector<std::vector<GroupStats>> groups_;
    std::vector<std::vector<RankStats>> ranks_;
    // Scratch of one locus: per partition, the counts of each group.
    std::vector<std::vector<DepthCounts>> locusGroups_;
    std::vector<int64_t> depths_;
    std::string row_;  // rows not yet written to the part
    ReadList reads_, singles_, pairs_;
    std::vector<int32_t> coverFirst_, coverSecond_;
};

class Depthgauge::Result : public Algo::Result {
public:
    ShardPart part;  // the shard's rows, empty with omit_base_output
    int64_t locusCount = 0, depthSum = 0;
    std::map<int32_t, std::map<GroupKey, GroupStats>> groupStats;
    std::map<int32_t, std::vector<RankStats>> rankStats;
};
