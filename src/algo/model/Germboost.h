#pragma once
// "Germboost": applies a pair of gradient-boosting models (SNPs, indels) to
// the calls of the model-assisted germline caller.
//
//     olvex -r ref.fa --algo Germboost --vcf calls.vcf.gz --model bundle.model out.vcf.gz
//
// The model file is a sealed JSON bundle ("model_ID", "algo_name",
// "algo_param", "SNP_model", "INDEL_model"), the two models in LightGBM's
// text format; the caller given the same bundle writes its model ID into its
// header as ZelkorinModelID, which must match here unless the bundle's ID is
// empty. Every input record that starts in a traversed window is written
// again, once, with INFO ML_PROB (the class-0 probability), FILTER
// MLrejected when class 0 wins, and the first sample's genotype set to 0/1
// (class 1) or 1/1 (class 2) unless it is 1/2. Records on contigs the
// reference lacks are written as they came after the traversed contigs,
// and counted on standard error; records outside the run's intervals are
// not written.
//
// Features of a record read its neighbours up to 1000 bases away on either
// side, so each window reads that margin again (nothing is carried between
// windows) and predicts only the records that start in it.
//
// Lifecycle: construction parses the options, reads and parses both models
// and checks the input's model ID and first genotype (every failure ends the
// run before any file is made); `open` writes the header; engines write a
// part per shard that `accumulate` joins in shard order; `close` finishes
// the output and its index and says so on standard error.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/VcfFields.h"
#include "algo/model/Booster.h"
#include "algo/model/GermboostEncoders.h"
#include "algo/model/ModelApply.h"
#include "algo/partial/ShardPart.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

class DataPlace;
class VCFHeader;

class Germboost : public Algo, public GermboostEncoders {
public:
    class Engine;
    class Result;
    struct SiteFeatures;
    class Window;

    // Columns of the two models' rows.
    static constexpr int kSharedColumns = 69;
    static constexpr int kSnpColumns = 71;
    static constexpr int kIndelColumns = 74;
    static constexpr int kClasses = 4;

    Germboost(AlgoContext* ctx, int argc, char** argv);
    ~Germboost() override;

    // Writes the output header: the input's with the MLrejected FILTER, the
    // ML_PROB INFO and this algo's command-line line, each replacing one of
    // the same ID. Nothing in help mode; no run mode is refused.
    void open() override;
    // Finishes the output and its index, then prints "Output File PATH is
    // produced" on standard error.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    // Reads the sealed bundle at modelPath(): stores and parses both model
    // texts and returns the model ID.
    std::string loadModelBundle();

    const std::string& vcfPath() const { return vcfPath_; }
    const std::string& modelPath() const { return modelPath_; }
    const std::string& outputPath() const { return outputPath_; }
    // The run's command line and the segment, URL credentials taken out.
    const std::string& commandLineText() const { return commandLine_; }

private:
    friend class Engine;

    std::string vcfPath_;
    std::string outputPath_;
    std::string modelPath_;
    std::unique_ptr<VCFCache> vcfCache_;
    std::vector<std::unique_ptr<VCFHeader>> headers_;  // the input's; engines read the first
    std::unique_ptr<VCFWriter> writer_;
    std::string commandLine_;
    SnpEncoderSet snpEncoders_;
    IndelEncoderSet indelEncoders_;
    std::string snpModelText_, indelModelText_;
    // Parsed once; a loaded booster serves every engine at once.
    std::unique_ptr<const Booster> snpBooster_, indelBooster_;
};

// What the models see of one record read in a window.
struct Germboost::SiteFeatures {
    const VCFCache::Event* event = nullptr;
    bool indel = false;
    uint32_t pos = 0;
    double qual = 0;
    double mqRankSum = 0, fs = 0, mq = 0, sor = 0;
    int32_t dp = 0;
    double qd = 0, nbq = 0;
    int32_t gq = 0, formatDp = 0;
    int32_t udp = 0;
    bool db = false;
    double readPosEndDist = 0, entropy = 0;
    std::string acText;
    const char* mleafCategory = "";
    std::string refText, altText, ruText;
    int32_t ad[3] = {};
    int32_t pl[6] = {};
    // Columns 0 to 68 of the row: the codes (11 to 14) are filled when the
    // row is built, the rest as soon as the window's values are known.
    double columns[kSharedColumns] = {};
    // The record's row in its type's matrix (only for records predicted in
    // this window), so its prediction stays with it.
    int32_t row = -1;
};

// The rows of one window and their predictions. Kept by an engine from
// window to window so that its buffers are reused.
class Germboost::Window {
public:
    // Features every record of `events` (sorted by start) whose start plus
    // 1000 reaches `from`: its own values, its neighbours' and its windows'.
    // Values the record's fields do not hold (a count that is negative, a
    // number that is not wholly one) end the run naming the record.
    void collect(const VCFCache& cache, const std::vector<const VCFCache::Event*>& events, const VCFHeader& header,
                 uint32_t from);
    // A row for each featured record that starts in [from, to): SNP rows of
    // kSnpColumns, indel rows of kIndelColumns.
    void buildRows(const SnpEncoderSet& snpEncoders, const IndelEncoderSet& indelEncoders, uint32_t from, uint32_t to);
    // Classes and class-0 probabilities of every row, from the two boosters.
    void predict(const Booster& snp, const Booster& indel);

    std::vector<SiteFeatures> sites;  // sites[0, count) are this window's
    size_t count = 0;
    std::vector<double> snpRows, indelRows;
    std::vector<int> snpClasses, indelClasses;
    std::vector<double> snpProb0, indelProb0;

private:
    void feature(SiteFeatures& site, const DataPlace& at, const VCFCache::Event& event, const VCFHeader& header);
    void neighbourValues();
    void windowValues();
    void appendRow(SiteFeatures& site, const SnpEncoderSet& snpEncoders, const IndelEncoderSet& indelEncoders);

    VCFRecord record_;
    std::vector<long long> alleleDepths_;
    std::vector<double> output_;
    std::string scratch_[2];
};

// Appends, per row of four probabilities, its class (the first largest) to
// `classes` and its first probability to `prob0`.
void splitPredictions(const std::vector<double>& output, std::vector<int>& classes, std::vector<double>& prob0);

// One worker's records: its own cache copy and writer clone; the boosters
// are the algo's.
class Germboost::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Germboost* algo);
    ~Engine() override;

    void start() override;
    // Writes every input record that starts in [from, to).
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

private:
    void write(const SiteFeatures& site);

    Germboost* owner_;
    std::unique_ptr<VCFCache> cache_;
    const VCFHeader* header_;
    std::string outputPath_;
    ModelApplyPart part_;  // the current shard's, from start to stop
    std::vector<const VCFCache::Event*> events_;
    Window window_;
    VCFRecord record_;
    VcfGenotype genotype_;
};

// One shard's part with its contig index (through the writer's result).
class Germboost::Result : public Algo::Result, public VCFWriter::Result {
public:
    ShardPart part;
};
