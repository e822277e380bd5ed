#pragma once
// Circular binary segmentation of per-target values (log2 copy ratios, or
// the values of heterozygous sites): the records and their parameters, the
// preparation of the values, the sequential stopping boundary of the
// permutation tests and the arc statistics of one segment.
//
// Calling order: construct `Segments` from the targets and the values,
// `setParameters`, `prepare`, then the change-point search over `Segment`s.
// Not thread-safe: the shuffles and permutation tests draw from the one
// process-wide `segmentsRandom`, and `prepare` fills the process-wide
// `stopBoundary` without a lock, so one segmentation runs at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/Target.h"

// The tuning values that every segment carries a copy of.
struct SegmentParameters {
    int min_target_per_segment = 2;  // least arc length, in values
    double alpha = 0.01;             // significance level of a cut
    int nperm = 10000;               // permutations per test
    std::string pvalue_method = "hybrid";
    int kmax = 25;   // longest arc of the hybrid statistic
    int nmin = 200;  // a segment must be longer than this for the hybrid p-value
    double boundary_error_rate = 0.05;
    double trim = 0.025;  // trimmed fraction of the trimmed standard deviation
    double undo_prune = 0.05;
    int undo_SD = 3;  // in trimmed standard deviations
};

class MTRandom;
class Segments;
struct JointSegment;
class thread_coop;

// Scratch of the arc searches, kept by a segment so that the thousands of
// searches of one permutation test allocate nothing after the first.
struct ArcScratch {
    struct BlockPair {
        double bound;           // U: no arc of the pair is stronger
        double representative;  // R: the strength of the pair's extreme arc; larger ones are visited first
        int order;              // enumeration order, which breaks ties of R
        int first, second;      // block indexes, first <= second
        int shortest, longest;  // the lengths scanned
        int length;             // of the representative arc
    };
    std::vector<double> sums;
    std::vector<int> blockStart, blockEnd, minAt, maxAt;
    std::vector<double> blockMin, blockMax;
    std::vector<BlockPair> pairs;
    std::vector<double> permuted;
};

// One piece of a contig: values [start, end) of its owner. `values` holds at
// least `count` entries; after `setRange` to a shorter range with the same
// start it keeps its older, longer array, of which only the first `count`
// entries count.
struct Segment : SegmentParameters {
    std::string contig;
    Segments* owner = nullptr;
    int start = 0;
    int end = 0;
    int count = 0;
    double statistic = -1.0;  // the arc statistic of a found arc, else -1
    double tss = 0;           // sum of squares of the centred values
    std::vector<double> values;
    double mean = 0;    // 2^(mean of the owner's values over the range)
    double sum = 0;     // scratch of the "prune" rule
    double median = 0;  // scratch of the "sdundo" rule
    bool hybrid = false;
    double hybrid_delta = 0;
    int tail_grid_points = 100;
    double tail_tolerance = 1e-6;
    int call = 0;  // +1, -1 or 0

    // A deep copy (the scratch is not copied).
    Segment(const Segment& other);
    Segment& operator=(const Segment&) = delete;
    // `other`'s contig and parameters over [a, b) of the owner's values.
    Segment(const Segment& other, int a, int b);
    // The owner's values over [a, b), with the owner's parameters.
    Segment(std::string contig, int a, int b, Segments* owner);
    // Adopts `values` (at least b - a entries), with the owner's parameters.
    Segment(std::string contig, int a, int b, Segments* owner, std::vector<double> values);

    // The range becomes [a, b). The values array stays when a is the old
    // start and b not beyond the old end (it may then still hold centred
    // values); otherwise it becomes a copy of the owner's values over [a, b).
    void setRange(int a, int b);

    // Subtracts the mean from the values, sets `tss`, and decides `hybrid`
    // ("hybrid" method and more than `nmin` values) and `hybrid_delta`.
    void center();

    // The arc (a run of consecutive values, possibly wrapping around the
    // end) whose mean differs most from the rest, found by a search pruned
    // with block bounds: a new segment over its absolute range, with this
    // segment's centred values over it and `statistic` T. Values must be
    // centred.
    std::unique_ptr<Segment> findMaxArc();
    // The statistic of findMaxArc alone, with the arc's partial-sum indexes
    // i < j (the arc is values i + 1 .. j); allocates nothing once the
    // scratch has grown.
    double maxArcStatistic(int* arcFrom = nullptr, int* arcTo = nullptr);
    // Blocks of the findMaxArc search over n values: 1 up to 49 values,
    // then the rounded single-precision square root of n.
    static int maxArcBlockCount(int n);

    // The statistic over the arcs whose length, or whose complement's
    // length, lies in [min_target_per_segment, K]. Needs at least 4 K values
    // (the hybrid test runs it on segments longer than `nmin` > 4 `kmax`).
    double shortArcStatistic(int K);

    // Copies `count` values from `source` (unless null or this segment's own
    // array), then shuffles them in place: exactly `count` draws, from
    // `segmentsRandom` or from `random`.
    void shuffle(const double* source);
    void shuffle(const double* source, MTRandom& random);

    // The permutation p-value of the difference in mean between the first
    // `left` values of x and the next `right` values, over `nperm`
    // permutations of the smaller group; 1.0 for a group of one and 0.0 for
    // an overwhelming difference, both without a draw.
    double permutationPValue(int left, int right, const double* x);

private:
    void adoptParameters(const SegmentParameters& from);
    void copyOwnerRange();
    void partition(int blocks);
    double arcStatistic(double best) const;

    ArcScratch scratch_;
};

class Segments : public SegmentParameters {
public:
    int n = 0;
    std::vector<const Target*> targets;  // one per value, in genome order; not owned
    const double* input = nullptr;       // the constructor's values; not owned
    std::vector<double> values;          // working copy; empty until the creator stores n values when input is null
    std::string name = "CNV";            // module word of error messages
    int outlier_sd_multiple = 4;
    int smoothing_sd_multiple = 2;
    int smoothing_half_window = 10;
    double trimmed_sd = 0;
    std::string undo_splits;  // "prune", "sdundo", anything else: none
    std::vector<std::unique_ptr<Segment>> segments;
    std::vector<std::pair<std::string, int>> contigRuns;  // contig and length of each run of targets
    // The run's task pool, or null: the draw-free parts of the search (the
    // tail probability's grid terms, the permuted statistics of a test) then
    // run on the calling thread alone. The segments are the same bit for
    // bit either way, whatever the number of threads.
    thread_coop* coop = nullptr;
    // The least number of values of a segment whose permutation tests use
    // the pool: below it a shuffle and its statistic cost about as much as
    // queueing them.
    int pooledPermutationValues = 4096;

    Segments(std::vector<const Target*> targets, const double* input);
    virtual ~Segments();

    // `undo_SD` is truncated to an integer; `pvalue_method` and the
    // smoothing parameters keep their defaults.
    void setParameters(int min_target_per_segment, int nperm, int kmax, int nmin, const std::string& undo_splits,
                       double alpha, double boundary_error_rate, double trim, double undo_prune, double undo_SD);

    // Optional log2 (dropping values not above 0), the contig runs, optional
    // smoothing of single outliers, `trimmed_sd`, and the stopping boundary
    // when the table lacks the rows this object's tests read. An object
    // without values prepares to no runs.
    void prepare(bool smooth, bool logTransform);
    void toLog2();
    void smoothOutliers();
    // The standard deviation from the smallest (1 - 2t) share of the
    // differences of neighbouring values (contig boundaries included),
    // scaled to a normal's; t < 0 means `trim`.
    double trimmedSD(double trimFraction) const;
    // Fills `stopBoundary` from `nperm`, `alpha` and `boundary_error_rate`.
    void computeStopBoundary() const;

    // Cuts every contig run into segments (runs in byte order of their
    // names, each drawing from the generator after the one before; listed in
    // target order), applies the `undo_splits` rule and sets each segment's
    // `mean`. The generator is first refilled from its stored seed at its
    // current position, so the draws depend on the segmentations before in
    // the process.
    void segment();
    // The two undo rules on the pieces of one contig, in place.
    void pruneSplits(std::vector<std::unique_ptr<Segment>>& pieces);
    void undoSplitsBySD(std::vector<std::unique_ptr<Segment>>& pieces);

    // Calls every segment gain (+1), loss (-1) or neutral (0) against the
    // spread θ of the input values of the segments below outlierCutoff (in
    // log2), without those beyond neutralThreshold standard deviations:
    // +1 above θ, -1 below -θ.
    void callSegments(double outlierCutoff, double neutralThreshold);
    // Joins neighbouring neutral segments of one contig; the first one's
    // mean and call stand.
    void mergeNeutralSegments();
    // The segment file: a header and one row per segment, contig by contig
    // in `contigOrder` (contigs missing from it are not written). Created
    // through the run's file list and removed again when a write fails.
    void writeSegmentFile(const char* path, const char* sample, const std::vector<std::string>& contigOrder) const;
    // Reads a segment file of `sample` against the targets (rows in target
    // order, each row's contig, start and end those of its run of targets)
    // into a new object over copies of targets and values. A malformed row
    // throws, naming the file and the line (positions and counts decimal
    // digits alone, the mean a finite ratio of 0 or more, the call "+", "-"
    // or "0"), as does a file without a row; targets after the last row get
    // no segment.
    static std::unique_ptr<Segments> readSegmentFile(const std::string& sample, const char* path,
                                                     const std::vector<const Target*>& targets, const double* values);
    // Replaces the segments by one per joint segment over its sites.
    void rebuildFromJointSegments(const std::vector<JointSegment>& joint);
    // Rows ⌊nperm × alpha⌋ + 1 of this object's tests.
    int boundaryRows() const;
    // The same for any nperm and alpha, in 64 bits.
    static long long boundaryRows(int nperm, double alpha);
    // The most rows a stopping boundary may have: its table holds
    // rows × (rows + 1) / 2 ints, and computing it takes time that grows
    // with the cube of the rows.
    static constexpr long long kMaxBoundaryRows = 1000;
};

// A segment of the tumor/normal modeller over both a copy-number segment
// (targets are intervals) and a segment of heterozygous sites (targets are
// single positions at their start): the index ranges of each inside
// [start, end); -1, -1 and a count of 0 where there are none. Points to the
// two `Segments` without owning them.
struct JointSegment {
    std::string contig;
    uint32_t start = 0;
    uint32_t end = 0;
    int length = 0;
    Segments* cnvSegments = nullptr;
    Segments* snpSegments = nullptr;
    int cnvCount = 0;
    int snpCount = 0;
    int cnvBegin = -1, cnvEnd = -1;
    int snpBegin = -1, snpEnd = -1;

    JointSegment() = default;
    // Either segment may be null.
    JointSegment(const std::string& contig, unsigned start, unsigned end, const Segment* cnvSegment,
                 const Segment* snpSegment);
    // a followed by b on one contig; throws std::runtime_error for two
    // contigs.
    static JointSegment merge(const JointSegment& a, const JointSegment& b);
    // Narrows [start, end) to the targets it holds, then widens it to its
    // sites (each site ending at its position + 1); `length` is left as it
    // was.
    void updateBounds();
};

// The pieces of `s`, left to right: `s` itself is the first or the only
// piece of its own range, cut where a permutation test finds an arc
// significant; right pieces are searched before left ones, which fixes the
// order of the draws.
std::vector<std::unique_ptr<Segment>> findChangePoints(std::unique_ptr<Segment> s);

// The approximate tail probability of the maximal arc statistic sqrt(T) = t
// over n values, integrated on `gridPoints` steps up to 0.5 - delta. With a
// pool (`coop`, may be null) the grid's terms of a long series are computed
// on it; they are added in grid order, so the result is the same bit for bit.
double hybridTailProbability(double t, int n, double delta, int gridPoints, double tolerance,
                             thread_coop* coop = nullptr);

// The one lock of the copy-number family's process-wide state (the
// generator, the boundary table): held around a whole sample's segmentation
// by the algos that segment, since they may close at once on pool threads.
std::mutex& copyNumberLock();

// For tests: the generator as at start-up and an empty boundary table.
void resetSegmentationForTests();

// The sequential stopping boundary: row i (1-based, i = 1 .. rows) starts at
// index i (i - 1) / 2 and holds i increasing permutation counts; a test that
// tolerates i - 1 exceedances stops as significant after b_k permutations
// with fewer than k exceedances seen. Filled by the first `prepare` that
// needs it, then only rebuilt when an object needs more rows.
extern std::vector<int32_t> stopBoundary;
// Number of rows the table holds.
int stopBoundaryRows();

// Fills row[0 .. ones-1] for error level `eta` and returns the probability
// that the row stops a test wrongly when `ones` exceedances fall uniformly
// among nperm permutations.
double boundaryExceedance(int nperm, int ones, int32_t* row, double eta);
// The smallest permutation count in (lo, hi] after which x exceedances or
// fewer have probability at most eta, by bisection (hi when hi - lo < 2).
int boundarySearch(int lo, int hi, int ones, int nperm, int x, double eta);
// P(X <= x) for X the marked items among `drawn` taken from `total` items of
// which `marked` are marked; 0 below the support, 1 above it.
double hypergeometricCdf(int x, int marked, int drawn, int total);
