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
// model); close has the merged samples. The hidden option --dump_samples
// FILE writes them as a table (Somforestfit::writeSamples).
//
// Construction reads and checks everything and opens the VCFs; the tuning
// report is only checked for creation then and created by open, after the
// run has compared its inputs with its outputs.
#include <cstdio>
#include <memory>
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
    static std::vector<int> drawTreeSeeds(int seed, int count);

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
    void writeDump() const;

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
