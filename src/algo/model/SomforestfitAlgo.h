#pragma once
// Somforestfit: trains the random forests that Somforest applies. A JSON
// parameter file names pairs of a truth VCF and a tumor/normal call set,
// the feature expressions of each variant type, the forest parameters and
// the model file to write:
//
//     {"TruthVCF": "t1.vcf.gz,t2.vcf.gz", "InputVCF": "c1.vcf.gz,c2.vcf.gz",
//      "Features": "TLOD,NLOD,AF<0>", "Model_Params_File": "model.bin",
//      "Tuning_Info": "tuning.txt", "Preset_Params": {"max_depth": 12}}
//
// The engines read both files of every pair window by window and label each
// call-set record against its truth set (Somforestfit, the training-sample
// model); close has the merged samples and, per variant type, grows the
// forest as one-tree forests on the run's pool (each from its own seed),
// merges them, chooses the cutoff on held-out samples and writes the sealed
// model. The hidden option --dump_samples FILE writes the samples as a table
// (Somforestfit::writeSamples) with each row's set (training, cutoff, test,
// left_out) and the trained forest's probability.
//
// Construction reads and checks everything and opens the VCFs; the tuning
// report is only checked for creation then and created by open, after the
// run has compared its inputs with its outputs.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/model/LibcRandom.h"
#include "algo/model/RandomForest.h"
#include "algo/model/Somforestfit.h"

class SomforestfitAlgo : public Algo {
public:
    class Engine;
    class Result;

    struct TypeForest {
        RandomForest forest;
        float cutoff = 0;
        std::string modelType;
    };

    SomforestfitAlgo(AlgoContext* ctx, int argc, char** argv);
    ~SomforestfitAlgo() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    // Seeds of the trees: entry t + T * k seeds tree t of variant type k
    // (T = max_num_of_tree_in_the_forest): successive outputs of OpenCV's
    // multiply-with-carry generator started from `seed` (widened with its
    // sign; a zero state becomes 2^32 - 1).
    static std::vector<int> drawTreeSeeds(int seed, int64_t count);
    // The most trees a forest may have ("max_num_of_tree_in_the_forest").
    static constexpr int kMaxTrees = 10000;

    // The candidate cutoffs: 0.02, then each previous value plus 0.02 in
    // double precision rounded to float, while at most 0.98 (49 values that
    // drift from the decimal steps: the 25th is 0.50000012).
    static std::vector<float> cutoffGrid();

    // Features tried at each split: `nactive` when at least 1, else the
    // rounded-up square root of the feature count.
    static int activeVarCount(int nactive, size_t features);

    // Sample numbers of the training list, the cutoff set and the test set.
    struct SplitLists {
        std::vector<size_t> training, cutoff, test;
    };
    // Shuffles the sample numbers with `random` and splits them by
    // `trainingPercentage` (1: 80% rounded up to train, the rest to choose
    // the cutoff; below 1: that share to train, the rest halved between the
    // cutoff and the test set; above 1: every sample in both the training
    // list and the cutoff set). With fewer than 20% or more than 80%
    // positives (label 1) the training list keeps at most twice as many of
    // the larger class as of the smaller, reshuffled, followed by the whole
    // smaller class; other labels leave it. Appends the warning and
    // rebalance lines of the tuning report to `tuningLines`.
    static SplitLists splitSamples(const std::deque<int>& labels, float trainingPercentage, LibcRandom& random,
                                   std::string& tuningLines);

    // Samples of one type as matrices: rows × cols, row-major; `missing` 1
    // where the feature has no value.
    struct SampleMatrix {
        size_t rows = 0, cols = 0;
        std::vector<float> x, y;
        std::vector<unsigned char> missing;
    };

    // Confusion counts of probabilities against labels (truncated to int) at
    // one cutoff: a probability above it predicts 1; a label other than 0
    // and 1 never matches. `score` is sensitivity + specificity - 1 in
    // single precision (NaN without positives or negatives).
    struct CutoffCounts {
        unsigned tp = 0, tn = 0, fp = 0, fn = 0;
        float score = 0;
    };
    static CutoffCounts countAtCutoff(const std::vector<double>& probs, const std::vector<float>& labels, float cutoff);
    // The first candidate of the highest score above 0; 0 when none is.
    static float chooseCutoff(const std::vector<float>& candidates, const std::vector<float>& scores);
    // The nine tuning-report lines of one candidate.
    static std::string cutoffLines(const CutoffCounts& counts, float cutoff);

    // Appends to `scores`, per candidate, sensitivity + specificity - 1 of
    // the forest on the listed rows (a row predicts 1 when its probability
    // is above the candidate); writes the candidate lines of the tuning
    // report. `probs` receives the listed rows' probabilities, in list order.
    void scoreCutoffs(const TypeForest& forest, const SampleMatrix& samples, const std::vector<size_t>& list,
                      const std::vector<float>& candidates, std::vector<float>& scores, std::vector<double>& probs);

    // Trains variant type k from the merged samples, chooses its cutoff and
    // fills typeForests()[k]. Throws for a type without samples or with one
    // label value only, and for a tree that fails to train.
    void trainType(size_t k);
    // Writes the model file from the trained types.
    void writeModel() const;

    const TypeForest& typeForest(size_t k) const { return typeForests_[k]; }

    // Read-only views for the trainer and for tests.
    const std::vector<std::string>& truthVcfs() const { return truthVcfs_; }
    const std::vector<std::string>& inputVcfs() const { return inputVcfs_; }
    const std::string& modelFile() const { return modelFile_; }
    const std::string& tuningFile() const { return tuningFile_; }
    bool tuningEnabled() const { return tuningEnabled_; }
    const std::vector<std::string>& snpFeatures() const { return snpFeatures_; }
    const std::vector<std::string>& indelFeatures() const { return indelFeatures_; }
    const ForestParams& forestParams() const { return params_; }
    float trainingPercentage() const { return trainingPercentage_; }
    int seed() const { return seed_; }
    const std::vector<int>& treeSeeds() const { return treeSeeds_; }
    const Somforestfit& trainingModel() const { return *trainingModel_; }
    // The sample shuffles' generator: the sequence of the C library's rand
    // after srand(1024), private to this algo so that no other caller of
    // rand shifts it.
    LibcRandom& shuffleRandom() { return *shuffleRandom_; }

private:
    void readParamFile();
    // Throws "NAME: cannot open file PATH, REASON" for an output that could
    // not be created or truncated.
    void checkCreatable(const std::string& path) const;
    // Writes the sample table. After a fit, through the run's file list (a
    // later failure takes it back); after a failed fit, as the record of why
    // it failed, which the failed run leaves in place. A table cut short is
    // removed either way.
    void writeDump(bool fitted) const;
    // One tree of type k, from its own seed; returns the forest's text.
    std::string trainTree(const SampleMatrix& train, const ForestParams& treeParams, int seed);
    void tune(const std::string& text);

    // Per type and sample: where the split put it (one of kSets) and the
    // trained forest's probability for it (for the dump).
    std::vector<std::vector<unsigned char>> sampleSet_;
    std::vector<std::vector<double>> sampleProb_;
    std::atomic<int> progressCount_{0}, nextReport_{0};
    int treeTotal_ = 0;
    std::mutex progressMutex_;

    std::string paramFile_;
    std::vector<std::string> truthVcfs_, inputVcfs_;
    std::string modelFile_;
    std::string tuningFile_;
    bool tuningEnabled_ = false;
    std::vector<std::string> snpFeatures_, indelFeatures_;
    ForestParams params_;
    float trainingPercentage_ = 1;
    std::string dumpPath_;

    // Truth 0, call set 0, truth 1, ...: the position is the input index.
    std::vector<TrainingVcf> inputs_;
    std::vector<std::unique_ptr<VCFCache>> truthCaches_, inputCaches_;
    std::unique_ptr<Somforestfit> trainingModel_;
    std::vector<TypeForest> typeForests_;
    int seed_ = 2046;
    std::vector<int> treeSeeds_;
    std::unique_ptr<LibcRandom> shuffleRandom_;
    FILE* tuningStream_ = nullptr;
};
