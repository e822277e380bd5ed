#pragma once
// "CNV": single-sample copy number over capture targets.
//
//     olvex -r ref.fa -i a.bam [-i b.bam] --algo CNV --target t.bed
//           (--create_pon | --create_coverage | --pon pon.h5) [--coverage cov.tsv] out
//
// During the traversal every engine counts, per target and sample, the reads
// that start in its windows and overlap the target (padded by
// target_padding, neighbours split at the middle of their overlap); the
// shard results are added into one count matrix in shard order. What close
// makes of the matrix depends on the mode: create-panel (`create_pon`),
// coverage-only (`create_coverage` alone) or call (neither). Every mode
// writes the coverage table: to the output itself in coverage-only mode,
// else to the output followed by ".targetWeights".
//
// Rows are the non-empty targets on reference contigs, numbered in reference
// contig order and then by start and stop; columns are the samples in
// ascending byte order of their names (the read inputs' samples), or the
// columns of the coverage file when there are no read inputs.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/cnv/CoverageTable.h"
#include "algo/cnv/Target.h"
#include "readdata/ReadList.h"

class IntervalList;
class PanelOfNormals;
class TargetWeightMatrix;

class CNV : public Algo {
public:
    class Engine;
    class Result;

    // The settings read from the algo's options, named after them.
    struct Param {
        int target_padding = 250;
        double min_median_target_percentile = 25;
        double max_zero_sample_percentile = 2;
        double max_zero_target_percentile = 5;
        double outlier_median_sample_percentile = 2.5;
        double truncate_percentile = 0.1;
        int num_eigen_samples = -1;  // 0 or less: the panel build chooses
        // Segmentation and calling.
        int min_target_per_segment = 2;
        double alpha = 0.01;
        int nperm = 10000;
        int kmax = 25;
        int nmin = 200;
        double boundary_error_rate = 0.05;  // no option
        double trim = 0.025;
        std::string undo_splits;  // empty, "prune" or "sdundo"
        double undo_prune = 0.05;
        int undo_SD = 3;
        double outlier_cutoff = 0.1;
        double neutral_threshold = 2.0;
        // Unmapped, QC-fail and duplicate reads are not counted; the first
        // two never are.
        int read_flag_mask = 0x604;
    };
    static constexpr int kLockedFlags = 0x204;

    // One contig's targets after padding and splitting, sorted by start and
    // then stop, as the engines scan them.
    struct ContigTargets {
        std::vector<const Target*> targets;
        std::vector<uint32_t> start, stop;
        // The largest stop among targets 0..i: the targets before the first
        // i with maxStop[i] > p all end at or before p.
        std::vector<uint32_t> maxStop;
        std::vector<int> row;  // the count-matrix row, -1 for a target without one
    };

    // Parses the segment; throws std::invalid_argument with the message of
    // the first check that fails. In help mode prints the usage and options.
    CNV(AlgoContext* ctx, int argc, char** argv);
    ~CNV() override;

    // Pads and splits the targets, numbers them and the samples, reads the
    // coverage file and, in call mode, the panel; checks them against each
    // other (std::invalid_argument) and creates the zeroed count matrix.
    void open() override;
    // Writes the coverage table (coverage-file samples after the read
    // inputs' ones), then builds and saves the panel, or calls the sample
    // against the loaded one. Releases every matrix and the panel, also when
    // a step throws; the run then takes back the files already written.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    bool createPanelMode() const { return createPon_; }
    bool coverageOnlyMode() const { return createCoverage_ && !createPon_; }
    bool callMode() const { return !createPon_ && !createCoverage_; }

    const Param& param() const { return param_; }
    const std::string& outputPath() const { return output_; }
    const std::string& coveragePath() const { return coveragePath_; }
    // After open: the count matrix (rows the target rows, columns the
    // samples), the target rows and sample names in their order.
    const TargetWeightMatrix* counts() const { return counts_; }
    const std::vector<const Target*>& targetRows() const { return rows_; }
    const std::vector<const char*>& sampleNames() const { return sampleNames_; }
    // The targets of a contig, or null for a contig without any.
    const ContigTargets* targetsOf(const char* contig) const;

    // Divides every column by its total over the rows, the total rounded to
    // single precision (a total of 2^24 + 1 divides by 2^24). Totals are
    // summed in 64 bits, each partial sum truncated toward zero; a column
    // whose total is 0 throws std::runtime_error naming its sample.
    static void normalizeByColumnTotals(TargetWeightMatrix& m);

private:
    void createPanel();
    // m: a clone of the count matrix, changed here.
    void callCopyNumber(TargetWeightMatrix& m);

    void printSettings() const;
    // The target list against the reference, before padding: a target past
    // its contig's end is refused (std::invalid_argument naming it and the
    // file); targets on contigs the reference lacks are counted in one
    // warning, as no read of the run can fall in them.
    void checkTargetContigs() const;
    void numberTargets();
    void numberSamples();
    // The coverage file against the targets, the mode's sample counts and,
    // to call, the panel.
    void checkSamples();
    // Without calling, each sample once: the coverage file's columns and,
    // beside them, the read inputs' samples (std::invalid_argument). A call
    // takes a single sample anyway.
    void checkDistinctColumns() const;

    Param param_;
    std::string output_;
    std::string coveragePath_;
    std::string targetPath_;
    std::string ponPath_;
    std::string coverageFile_;  // empty: none
    bool createPon_ = false;
    bool createCoverage_ = false;
    bool noQc_ = false;
    bool dumpPon_ = false;
    bool noReadInputs_ = false;
    std::unique_ptr<IntervalList> targetList_;

    // Built by open.
    TargetRecords records_;  // the padded targets and the read inputs' sample names
    std::map<std::string, ContigTargets, std::less<>> contigTargets_;
    std::vector<const Target*> rows_;
    std::vector<const char*> sampleNames_;
    std::vector<int> columnOfSample_;  // by ReadGroup::sampleIndex
    std::unique_ptr<TargetWeightMatrix> ownCounts_;
    std::unique_ptr<CoverageTable> coverage_;
    TargetWeightMatrix* counts_ = nullptr;  // ownCounts_, or the coverage file's matrix without read inputs
    std::unique_ptr<PanelOfNormals> panel_;
};

// One shard's counts: the rows firstRow .. firstRow + rowCount - 1, each
// with one count per sample.
class CNV::Result : public Algo::Result {
public:
    size_t memoryUsage() const override;

    int firstRow = 0;
    int rowCount = 0;
    std::vector<int32_t> counts;  // rowCount x samples, row by row
};

class CNV::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, CNV* algo);

    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

private:
    // The counts of `row`, the block grown to hold it.
    int32_t* rowCounts(int row);

    const CNV* owner_;
    int samples_;
    const ContigTargets* targets_ = nullptr;  // the shard contig's, or null
    uint32_t contigLength_ = 0;
    size_t cursor_ = 0;  // no target before it reaches the reads still to come
    int firstRow_ = 0;
    int rowCount_ = 0;
    std::vector<int32_t> block_;  // rowCount_ x samples_ counts from firstRow_ on
    ReadList reads_;
};
