#pragma once
// "Skewgauge": coverage by GC content of the reference.
//
//     olvex -i in.bam -r ref.fa --algo Skewgauge --summary summary.txt out.txt
//
// Every reference position p > 0 with p + 100 inside its contig starts one
// window [p, p + 100), whose GC percent (0 to 100) is the share of C and G
// bases, or none when it holds more than 4 N. Windows are counted by GC
// percent; every mapped read is counted in the GC percent of the window at
// its start (a reverse read: the window ending at its last aligned base; a
// forward read: the window one base after its first), with its length and
// its errors against the reference. All counts exist once per category: all
// reads and, with --accum_level, each sample, library and read group of the
// header; with --also_ignore_duplicates each category has a twin without
// duplicate reads.
//
// The output holds one row per category and GC percent with windows; the
// summary file one row per category (clusters, aligned reads, dropouts and
// normalized coverage by GC range). The summary is written and closed first.
//
// The engine keeps, per shard, a table of the GC percents of the windows it
// computed, extended batch by batch by sliding the window one base at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

struct ReadGroup;

// The four accumulation levels (other texts are accepted and select nothing).
extern const std::string kGcAllReads, kGcSample, kGcLibrary, kGcReadGroup;

struct GcCategory {
    std::string level;    // one of the level texts
    bool unique = false;  // duplicate reads (0x400) are left out
    std::string name;     // the SM, LB or PU/ID value; "All Reads" for ALL_READS
};

struct GcSettings {
    int32_t windowSize = 100;
    bool ignoreDuplicates = false;
    std::set<std::string> accumLevels{kGcAllReads};
    const std::vector<GcCategory>* categories = nullptr;  // the algo's list
};

// All reads (and its unique twin), then each distinct sample, library and
// read-group value of the selected levels in the order of its first read
// group, each followed by its unique twin. A read group without the tag
// stands for "unknown"; at READ_GROUP, PU is taken before ID.
void buildCategories(const GcSettings& settings, const std::vector<ReadGroup>& groups, std::vector<GcCategory>& out);
// Whether reads of `group` (null: no read group) belong to `category`,
// duplicates not considered.
bool categoryHolds(const GcCategory& category, const ReadGroup* group);

struct GcBin {
    int32_t gc = 0;
    int64_t windows = 0;
    int64_t readStarts = 0;
    int32_t meanBaseQuality = 0;
    double normalizedCoverage = 0;
    double errorBarWidth = 0;
};

constexpr int kGcPercents = 101;

// The counters of one category and the values finalizeCategory derives.
struct GcCounts {
    std::array<int64_t, kGcPercents> windows{}, readStarts{}, bases{}, errors{};
    int64_t totalClusters = 0;  // unpaired or first-of-pair reads
    int64_t alignedReads = 0;   // mapped reads
    std::vector<GcBin> bins;
    double atDropout = 0, gcDropout = 0;
    std::array<double, 5> normalizedByRange{};  // GC 0-19, 20-39, 40-59, 60-79, 80-100
};

// The bins, dropouts and normalized coverage of one category: 1 when
// computed, 0 without read starts, -1 when the bins already exist (nothing
// changes then).
int finalizeCategory(GcCounts& counts);

// The counts of the window being slid over the reference.
struct GcWindowState {
    int32_t nCount = 0;
    int32_t gcCount = 0;
    char first = 0;  // the first base of the previous window
    bool restart = true;
};

// GC percent of the window [w, wEnd) over `ref` (its first byte at
// `refStart`), or -1 with more than 4 N. With `state.restart` set the window
// is counted afresh, else it is slid on from the window at w - 1. Only
// upper-case C, G and N count.
int32_t windowGc(std::string_view ref, int64_t refStart, int64_t w, int64_t wEnd, GcWindowState& state);

// Errors of a mapped read against `ref` (its first byte at `refStart`):
// inserted bases, deleted bases and aligned bases that differ regardless of
// case, over the part of the read that `ref` covers. Bases past the read's
// sequence are not compared.
int32_t countMismatchesWithInsDel(const BAMRead& read, std::string_view ref, int64_t refStart);

class SkewgaugeMetricMetricBuilder : public ReadMetricsFactory {
public:
    explicit SkewgaugeMetricMetricBuilder(GcSettings settings) : settings(std::move(settings)) {}
    std::unique_ptr<ReadMetrics> create() const override;
    // Files every read group under the categories it belongs to, so that
    // accounting a read takes no text comparison.
    void mapReadGroups(const std::vector<ReadGroup>& groups);
    // The categories that reads of `group` belong to, in list order (null:
    // a read without read group). std::logic_error for a group of another
    // header.
    const std::vector<int32_t>& categoriesOf(const ReadGroup* group) const;

    GcSettings settings;

private:
    std::vector<std::vector<int32_t>> byGroup_;  // by ReadGroup::index
    std::vector<int32_t> noGroup_;
};

class SkewgaugeMetric : public ReadMetrics {
public:
    explicit SkewgaugeMetric(const SkewgaugeMetricMetricBuilder& builder);

    // Always fails: reads come through the engine, with the GC table.
    void handleRead(const BAMRead& read, std::string_view ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int tableCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return 0; }
    void summaryTitle(std::string& out) const;
    void summaryLines(std::vector<std::string>& out) const;

    // Adds `windows` (per GC percent) to every category.
    void addWindows(const std::array<int64_t, kGcPercents>& windows);
    // Accounts one read in each of its categories; `gc` is the GC percent
    // of its start window, or -1 when it has none; `errors` its error count
    // (used only with a GC percent).
    void addRead(const BAMRead& read, int32_t gc, int32_t errors);

    const SkewgaugeMetricMetricBuilder& builder;
    std::vector<GcCounts> counts;  // in category order
    std::vector<int32_t> marks;    // 1: the category has rows to print
};

class Skewgauge : public ReadMetricsAlgo {
public:
    class Engine;

    // Parses the segment; checks that the output and the summary can be
    // created; builds the categories from the header's read groups. In help
    // mode only prints the usage.
    Skewgauge(AlgoContext* ctx, int argc, char** argv);
    // Creates the output, then the summary, with their command-line lines.
    void open() override;
    // Finalizes, writes and closes the summary file, then the output.
    void close() override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    std::string summaryPath;
    MetricsFile summary;
    std::vector<GcCategory> categories;
};

class Skewgauge::Engine : public ReadMetricsAlgo::Engine {
public:
    Engine(AlgoContext* ctx, Skewgauge* algo);

    // Fresh accumulator; GC table and window state start over.
    void start() override;
    // Every window of the shard goes to processReads, with or without reads,
    // from the smaller of its start and its reads' lowest start.
    void step(uint32_t from, uint32_t to) override;
    // GC of the windows of the batch's span (new positions only), counting
    // those inside the shard, then every read of the batch.
    // std::runtime_error "cannot fetch ref in contig NAME" when the
    // reference fails to deliver a contig it has.
    void processReads(const ReadList& batch, uint32_t start, uint32_t to, uint32_t end) override;

    std::vector<int32_t> gcTable;  // GC percent per position from basePos; -1 none, 0 not computed
    uint32_t basePos = 0;
    bool tableFresh = true;
    GcWindowState window;

private:
    ReadList batch_;
    std::string ref_;
    std::vector<int32_t> oldTable_;
};
