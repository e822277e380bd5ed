#pragma once
// "Somforest": applies a sealed random-forest model set to a tumor/normal
// call set.
//
//     olvex -r ref.fa --algo Somforest --vcf calls.vcf.gz --model m.model out.vcf.gz
//
// Every input record that starts in a traversed window is written again,
// once, by the window that holds its start, with INFO ML_PROB and the
// model's FILTER verdict (Somforest, SomModel); a record the model cannot
// score (a feature without a value) is written as it came, and so are the
// records on contigs the reference lacks, after the traversed contigs.
// Records outside the run's intervals are not written. At close the
// output's name and the count of accepted records go to standard output,
// and the counts of unscored records, when there are any, to standard error.
//
// Lifecycle: construction parses the options, opens the input and loads the
// model (every failure ends the run before any file is made); `open` writes
// the output header; engines write a part per shard that `accumulate` joins
// in shard order; `close` finishes the output and its index and prints.
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/model/ModelApply.h"
#include "algo/model/Somforest.h"
#include "algo/model/VariantModel.h"
#include "algo/partial/ShardPart.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

class SomforestAlgo : public Algo {
public:
    class Engine;
    class Result;

    SomforestAlgo(AlgoContext* ctx, int argc, char** argv);
    ~SomforestAlgo() override;

    // Writes the output header: the input's with the MLrejected FILTER, the
    // ML_PROB INFO and this algo's command-line line, each replacing one of
    // the same ID. Nothing in help mode; no run mode is refused.
    void open() override;
    // Finishes the output and its index, then prints "Output File PATH is
    // produced" and the model's summary on standard output.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    const std::string& vcfPath() const { return vcfPath_; }
    const std::string& modelPath() const { return modelPath_; }
    const std::string& outputPath() const { return outputPath_; }
    // The run's command line and the segment, URL credentials taken out.
    const std::string& commandLineText() const { return commandLine_; }
    // The algo's own model: its counts are those merged so far.
    const VariantModel& model() const { return *model_; }

private:
    friend class Engine;

    std::string vcfPath_;
    std::string outputPath_;
    std::string modelPath_;
    std::unique_ptr<VCFCache> inputCache_;
    // Declared before the model, which reads records against its header.
    ModelInputs inputs_;
    std::unique_ptr<Somforest> model_;
    std::unique_ptr<VCFWriter> writer_;
    std::string commandLine_;
};

// One worker's records: its own cache copy, writer clone and model copy.
class SomforestAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, SomforestAlgo* algo);
    ~Engine() override;

    void start() override;
    // Writes every input record that starts in [from, to).
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

private:
    std::unique_ptr<VCFCache> cache_;
    const VCFHeader* header_;  // the algo's input header
    std::unique_ptr<VariantModel> model_;
    std::string outputPath_;
    ModelApplyPart part_;  // the current shard's, from start to stop
    std::vector<const VCFCache::Event*> events_;
    VCFRecord record_;
};

// One shard's part with its contig index (through the writer's result) and
// the model copy's counts of the shard.
class SomforestAlgo::Result : public Algo::Result, public VCFWriter::Result {
public:
    ShardPart part;
    std::unique_ptr<VariantModel::Result> modelResult;
};
