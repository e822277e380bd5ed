#pragma once
// "Mixscore": the training half of variant quality calibration.
//
//     olvex -r ref.fa --algo Mixscore --vcf calls.vcf.gz
//         --resource hapmap.vcf.gz --resource_param hapmap,known=false,training=true,truth=true,prior=15
//         --annotation QD --annotation MQ --tranches_file out.tranches out.recal.vcf
//
// The engines read the call set (and the aggregate files) window by window
// into `VariantDatum` entries, mark each entry from the resource files that
// hold a record of its class at its position, and hand the shard's entries
// over; `accumulate` appends them in shard order, so `data()` holds the call
// set in genome order once the traversal ends.
//
// Lifecycle: construction parses and checks the options and seeds the
// generator (every failure an std::invalid_argument beginning with the algo
// name); `open` opens the input, aggregate and resource files (resource
// texts that do not parse: std::runtime_error); `close` releases them.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/mixture/Datum.h"
#include "base/JavaUtilRandom.h"
#include "readdata/Contig.h"
#include "readdata/vcf/VCFCache.h"

// One resource file with what a match against it tells.
struct TrainingSource {
    std::unique_ptr<VCFCache> cache;
    bool known = false, training = false, bad = false, truth = false, consensus = false;
    double prior = 0.0;
    std::string name;

    // From the resource text "NAME,KEY=VALUE,..." (keys "known", "training",
    // "bad", "truth", "consensus" as booleans and "prior" as a number; other
    // keys ignored, a repeated key keeps its last value), then opens `path`.
    // A text without a comma or a value that does not parse is an
    // std::runtime_error.
    void parse(const std::string& path, const std::string& text);
    // The same flags, prior and name over a per-thread copy of the cache.
    TrainingSource copyForThread() const;
};

class Mixscore : public Algo {
public:
    class Engine;
    class Result;

    // The block every mixture of the run reads; fields named after their
    // options.
    struct Param {
        double shrinkage = 1.0;
        double dirichlet = 0.001;
        double priorCounts = 20.0;
        double maxMq = 0.0;     // 0: no limit
        int maxGaussians = -1;  // resolved after parsing: 4 for INDEL, else 8
        int maxNegGaussians = 2;
        int kmeansIter = 100;
        int maxIter = 150;
        int minIter = 2;
        int minTrainingVariants = 1000;
        int iterForMarginal = 20;
        int iterForMarginalMode = 0;
        double stdThresh = 10.0;
        double probTol = 0.002;
        double minAcceptLod = -2000.0;
        double badLodThresh = -5.0;
        int consistent = 0;
        int partSize = 131072;
        int debug = 0;
    };

    // Variant classes as `--var_type` names them.
    enum VarType : int { SNP = 1, INDEL = 2, BOTH = 3 };

    static constexpr int64_t kDefaultSeed = 47382911;
    // Steps of the generator discarded after seeding.
    static constexpr int kDiscardedSteps = 801;

    Mixscore(AlgoContext* ctx, int argc, char** argv);
    ~Mixscore() override;

    // Opens the aggregate files, the resources (parsing their texts) and the
    // input call set, in that order. Nothing in help mode. The run mode is
    // not checked.
    void open() override;
    // Releases the opened files; the collected data stays.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    int varType() const { return varType_; }
    const std::string& varTypeText() const { return varTypeText_; }
    const Param& param() const { return param_; }
    const std::vector<std::string>& annotationNames() const { return annotations_; }
    const std::vector<double>& trancheLevels() const { return tranches_; }
    const std::set<std::string>& ignoredFilters() const { return *ignoredFilters_; }
    const std::vector<std::pair<std::string, std::string>>& resourcePairs() const { return resourcePairs_; }
    const std::vector<std::string>& aggregatePaths() const { return aggregatePaths_; }
    const std::string& outputPath() const { return outputPath_; }
    const std::string& inputPath() const { return inputPath_; }
    const std::string& tranchesPath() const { return tranchesPath_; }
    const std::string& plotPath() const { return plotPath_; }
    const std::string& commandLineText() const { return commandLineText_; }
    const std::vector<Contig>& contigs() const { return contigs_; }
    const std::map<std::string, int>& contigIndex() const { return contigIndex_; }
    // The resources as `open` parsed them (empty before open and after close).
    const std::vector<TrainingSource>& resources() const { return resources_; }
    JavaUtil::Random& rng() { return *rng_; }
    int64_t seed() const { return seed_; }
    bool allPoly() const { return allPoly_; }
    double targetTitv() const { return targetTitv_; }
    int plotSampleSize() const { return plotSampleSize_; }
    int plotSimuSteps() const { return plotSimuSteps_; }

    // The variants of every shard merged so far, in shard order.
    const std::vector<VariantDatum>& data() const { return data_; }

private:
    friend class Engine;

    int varType_ = SNP;
    std::string varTypeText_ = "SNP";
    bool allPoly_ = false;
    double targetTitv_ = 2.15;
    int plotSampleSize_ = 1000;
    int plotSimuSteps_ = 60;
    std::vector<std::string> annotations_;
    std::string outputPath_, plotPath_, inputPath_;
    std::vector<double> tranches_;
    std::string tranchesPath_;
    std::unique_ptr<std::set<std::string>> ignoredFilters_;
    std::vector<std::string> aggregatePaths_;
    std::vector<std::pair<std::string, std::string>> resourcePairs_;
    std::vector<VariantDatum> data_;
    std::vector<double> means_, stds_;
    Param param_;
    std::vector<Contig> contigs_;
    std::map<std::string, int> contigIndex_;
    int64_t seed_ = kDefaultSeed;
    std::unique_ptr<JavaUtil::Random> rng_;
    std::vector<std::unique_ptr<VCFCache>> aggregates_;
    std::vector<TrainingSource> resources_;
    std::unique_ptr<VCFCache> input_;
    std::string commandLineText_;
};

// One worker's reading of its shard: per-thread copies of every file.
class Mixscore::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Mixscore* algo);
    ~Engine() override;

    void start() override;
    void step(uint32_t from, uint32_t to) override;
    // Turns every entry's prior (Phred) into log10 odds and hands the
    // shard's list over; the engine's list is left empty.
    Algo::Result* stop() override;

    // Appends one entry per record of `events` that starts in [from, to),
    // has an allele class the algo wants and passes the FILTER test.
    void addVariants(uint32_t from, uint32_t to, const std::vector<const VCFCache::Event*>& events,
                     std::vector<VariantDatum>& list, bool aggregate);

private:
    // Marks the entries list[first..] from the resources' records that start
    // in [from, to): the entries that start there are exactly the ones this
    // window appended, so each resource record is matched once.
    void markFromResources(uint32_t from, uint32_t to, size_t first);

    Mixscore* owner_;
    std::vector<std::unique_ptr<VCFCache>> aggregates_;
    std::vector<TrainingSource> resources_;
    std::unique_ptr<VCFCache> input_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<VariantDatum> list_;
    // (pos, list index) of the window's entries, sorted.
    std::vector<std::pair<uint32_t, uint32_t>> byPosition_;
};

class Mixscore::Result : public Algo::Result {
public:
    std::vector<VariantDatum> data;
};

// log10 odds of a Phred-scaled prior: log10(1 - a) - log10(1 - (1 - a))
// with a = 10^(-prior / 10); 2 gives about -0.2329.
double priorLog10Odds(double phred);
