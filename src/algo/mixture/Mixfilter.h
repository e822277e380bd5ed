#pragma once
// "Mixfilter": the applying half of variant quality calibration.
//
//     olvex -r ref.fa --algo Mixfilter --vcf calls.vcf.gz
//         --vqsr_model var_type=SNP,recal=snp.recal.vcf.gz,tranches_file=snp.tranches,sensitivity=99
//         --vqsr_model var_type=INDEL,recal=indel.recal.vcf.gz,tranches_file=indel.tranches,sensitivity=99
//         out.vcf.gz
//     olvex --algo Mixfilter --merge out.vcf.gz part1.vcf.gz part2.vcf.gz ...
//
// A --shard run writes a partial VCF that records its run
// (algo/partial/PartialRecord.h: the model's files by what identifies
// them); a --merge run (no reference, no inputs) joins the partial files of
// one run, checked and put in genome order, into the whole run's output.
//
// For every input record of a model's class the recal record at its start
// and end lends its INFO values (VQSLOD, culprit, training flags) and the
// VQSLOD decides the FILTER: a tranche name when a sensitivity is given,
// LOW_VQSLOD below a cutoff otherwise. A record with an input filter that
// is not ignored is written without calibration.
//
// Lifecycle: construction parses the options and makes the models (every
// failure an std::invalid_argument naming the algo); `open` loads the
// models, opens the input and writes the output header (a failure removes
// the output it began); the engines write per-shard parts that
// `accumulate` appends in shard order; `close` finishes the output and
// its index.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/mixture/VqsrModel.h"
#include "algo/partial/ShardPart.h"
#include "readdata/Contig.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFWriter.h"

class Mixfilter : public Algo {
public:
    class Engine;
    class Result;

    Mixfilter(AlgoContext* ctx, int argc, char** argv);
    ~Mixfilter() override;

    // Loads the models, opens the input and writes the output's header.
    // Nothing in help mode. The run mode is not checked. An input contig
    // the reference lacks is refused: its records would be left out. A merge
    // run joins its partial files here instead (a failure removes the
    // output).
    void open() override;
    // Finishes the output and saves its index; releases the models.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    // "output file size".
    void report(std::map<std::string, std::vector<std::string>>& stats) override;

    const std::vector<std::unique_ptr<VqsrModel>>& models() const { return models_; }
    const std::set<std::string>& ignoredFilters() const { return *ignored_; }
    const std::string& inputPath() const { return inputPath_; }
    const std::string& outputPath() const { return outputPath_; }
    // The run's command line and the segment, URL credentials taken out.
    const std::string& commandLineText() const { return commandLine_; }

    // The output header built from the input's header text and the models'
    // recal header texts (each up to and with its "#CHROM" line), with
    // `commandLineLine` as the algo's own command-line line.
    std::string mergeHeader(const std::string& inputHeader, const std::vector<std::string>& recalHeaders,
                            const std::string& commandLineLine) const;

private:
    friend class Engine;

    // The header lines of the VCF at `path` through its "#CHROM" line.
    std::string readHeaderText(const std::string& path) const;
    void writeHeader();

    std::string commandLine_;
    bool merge_ = false;
    std::vector<std::string> mergeInputs_;  // a merge's partial files, in genome order
    std::string inputPath_;
    std::string outputPath_;
    std::vector<Contig> contigs_;
    std::vector<std::unique_ptr<VqsrModel>> models_;
    std::unique_ptr<std::set<std::string>> ignored_;
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<VCFCache> input_;
};

// One worker's calibration of its shards: its own writer clone, input cache
// copy and model copies.
class Mixfilter::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Mixfilter* algo);
    ~Engine() override;

    void start() override;
    // Writes every input record that starts in [from, to). In the window
    // that reaches the contig's end, a record starting past it throws.
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

private:
    void writeRecord();

    Mixfilter* owner_;
    std::string outputPath_;
    ShardPart part_;  // the current shard's, from start to stop
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<VCFCache> input_;
    std::vector<std::unique_ptr<VqsrModel>> models_;
    std::vector<const VCFCache::Event*> events_;
    ParsedRecord record_;
};

// One shard's part and, through the writer's result, its contig index.
class Mixfilter::Result : public Algo::Result, public VCFWriter::Result {
public:
    ShardPart part;
};
