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
// texts that do not parse: std::runtime_error); `close` trains the two
// mixtures on the collected data, writes the recalibration VCF, the tranches
// file and the plot file, and releases the inputs.
//
// Training (`close`, once): the annotation values are prepared (tiny values
// of a few annotations and MQ jittered, MQ turned into a logit under
// `--max_mq`), normalised to z-scores over the training sites and reordered;
// the good model is fitted to the training sites and scores every variant,
// the worst-scoring ones become the bad model's training set, and the bad
// model turns every non-aggregate variant's score into its final log odds.
// Every random draw comes from the algo's one generator in a fixed order, and
// the mixtures combine their chunks in order, so the outputs depend on the
// seed and the data only, never on the thread count or the shards.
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
#include "base/OptionKeys.h"
#include "readdata/Contig.h"
#include "readdata/vcf/VCFCache.h"

// One resource file with what a match against it tells.
struct TrainingSource {
    std::unique_ptr<VCFCache> cache;
    bool known = false, training = false, bad = false, truth = false, consensus = false;
    double prior = 0.0;
    std::string name;

    // The name, flags and prior of the resource text "NAME,KEY=VALUE,..."
    // (the keys of resourceParamKeys(); a repeated key keeps its last
    // value). A text without a comma, an unknown key or a value its key
    // refuses throws, naming resource_param and the key.
    void parse(const std::string& text);
    // The same flags, prior and name over a per-thread copy of the cache.
    TrainingSource copyForThread(FastaReference* reference) const;
};

// The keys of a resource text: "known", "training", "bad", "truth" and
// "consensus" ("true" or "false") and "prior" (Phred, from 0 to 3000: past
// it the log odds would not be finite).
const OptionKeySet& resourceParamKeys();

class GaussianMixtureModel;
class VCFHeader;
class VCFWriter;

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
    // Trains on the collected data and writes every output (see above), then
    // releases the opened files. A failed training (a model whose scores
    // are not numbers) throws std::runtime_error "Mixscore failed" before
    // any output is written, with why on a line of its own (the option that
    // decides it named); missing or constant training data for an
    // annotation throws its own text.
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
    // Per resource, in command-line order: the calls merged so far that lie
    // at one of its sites (as the engine counts them).
    const std::vector<uint64_t>& resourceMatches() const { return resourceMatches_; }
    // Per annotation, in the final annotation order: the training sites'
    // mean and population standard deviation (raw units; empty before
    // normalizeData).
    const std::vector<double>& means() const { return means_; }
    const std::vector<double>& stds() const { return stds_; }

    // The steps of close, for the tests.
    //
    // Jitters values near 0 of HaplotypeScore, FS, InbreedingCoeff and SQR
    // and of MQ, and with `--max_mq` turns MQ into a logit (values above the
    // limit become missing, with a warning naming the largest).
    void prepareAnnotations();
    // An infinite annotation value (raw, or after preparation when
    // `prepared`) throws, naming the annotation and the record; values read
    // from a "nan" text are counted in one warning before preparation.
    void checkAnnotationValues(bool prepared) const;
    // The training, the scores and every output; the plot file is created
    // empty first.
    void recalibrate();
    // Warns of each resource no call lies at a site of (naming it and its
    // file); throws std::runtime_error naming the training resources when
    // no call lies at a training site at all (or none is marked training).
    void checkResourceMatches() const;
    // Means and deviations over the training sites, z-scores (a missing
    // value becomes a small normal draw), outliers, then the annotations
    // reordered by how far the other sites' mean lies from the training
    // mean. Missing or constant training data throws std::runtime_error.
    void normalizeData(JavaUtil::Random& rng);
    // The tranches of the scored variants at the `--tranche` levels (100,
    // 99.9, 99, 90 without one), written to the tranches file.
    void createTranches(const std::vector<Datum*>& scored);
    // The recalibration VCF: one record per scored variant, with END, the
    // training-set flags, VQSLOD and culprit; indexed.
    void writeRecalVcf(const std::vector<Datum*>& scored);
    // The plot data file: per annotation pair, the sample (raw units) and a
    // grid of both models' log odds. The sample is turned back into raw
    // units.
    void writePlotFile(const std::vector<Datum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad);
    // x * sigma + mean for every annotation of every listed variant.
    void denormalize(const std::vector<Datum*>& list) const;
    // A developer's dump of variant records, one line each (nothing, and no
    // file, for an empty list). Entries must be VariantDatum.
    void dumpDatums(const std::string& path, const std::vector<Datum*>& list) const;
    void dumpDatums(const std::string& path, const std::vector<VariantDatum>& list) const;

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
    std::vector<uint64_t> resourceMatches_;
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

    // Appends one entry per record of `events` (read from `source`) that
    // starts in [from, to), has an allele class the algo wants and passes
    // the FILTER test.
    void addVariants(uint32_t from, uint32_t to, const VCFCache& source,
                     const std::vector<const VCFCache::Event*>& events, std::vector<VariantDatum>& list,
                     bool aggregate);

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
    // Per resource, the calls of the shard so far that lie at one of its
    // sites (a usable record of the same variant class; any record of a bad
    // resource).
    std::vector<uint64_t> resourceMatches_;
};

class Mixscore::Result : public Algo::Result {
public:
    std::vector<VariantDatum> data;
    // Per resource, in command-line order: the shard's calls at its sites.
    std::vector<uint64_t> resourceMatches;
};

// Shuffles [first, last) with one nextDouble draw per entry after the first
// (none for 0 or 1 entries).
void shuffleDatums(Datum** first, Datum** last, JavaUtil::Random& rng);

// The assembly a reference path names: "hg18", "hg19", "b36", "b37" (also
// for "v37") or "hg38", the first found in that order; "hg19" otherwise.
std::string assemblyFromReferencePath(const std::string& path);
// The INFO definitions of the recalibration VCF: END, NEGATIVE_TRAIN_SITE,
// POSITIVE_TRAIN_SITE, VQSLOD, culprit.
void addRecalInfoDefinitions(VCFHeader& header);

// log10 odds of a Phred-scaled prior: log10(1 - a) - log10(1 - (1 - a))
// with a = 10^(-prior / 10); 2 gives about -0.2329.
double priorLog10Odds(double phred);
