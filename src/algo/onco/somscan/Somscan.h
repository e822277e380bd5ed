#pragma once
// "Somscan": the combined tumor/normal caller. One pass over the reads
// feeds the novo engine (somatic SNVs and indels) and the first stage of the
// structural-variant engine; after the traversal the structural variants are
// resolved and both call sets merged into one VCF.
//
//     olvex -t 8 -r ref.fa -i T.bam -i N.bam --algo Somscan --tumor_sample T
//           --normal_sample N out.vcf.gz
//
// Run kinds, fixed at construction: help; single (the merged VCF); sharded
// (--shard on the command line: the shard's small-variant VCF and the
// evidence files at the names given); merge (--merge, --merge_sv_data or
// --merge_sv_mate without inputs: partial files put in genome order at
// construction, joined by open); solver (--sv_solver: the merged VCF from the files of
// earlier runs, the traversal does no work).
//
// Somscan calls nothing itself: it owns one SomassemNovo and one Somrearr
// and drives both, the novo engine first, in open, the engines, accumulate
// and close.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "algo/sv/Somrearr.h"

class Somscan : public Algo {
public:
    class Engine;
    class Result;

    // The names handed to the structural-variant first stage.
    struct SvNames {
        std::string normalSample, tumorSample;
        std::string outputBase;  // the output path and "_sv.data"
        std::string dataOutput, mateOutput;
    };

    // Parses the segment and builds the run kind's sub-algos; throws the
    // messages of the option table and the run-kind checks.
    Somscan(AlgoContext* ctx, int argc, char** argv);
    ~Somscan() override;

    // Traversals: the novo algo's open, then the structural-variant algo's.
    // Merge runs: the join.
    void open() override;
    // Finishes both sub-algos; outside sharded runs resolves the structural
    // variants and merges them with the small variants into the output.
    void close() override;
    // Each part to its own algo, in shard order (nothing in a solver run).
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    bool skipNoCoor() override;
    // "output file size": the output's size in bytes.
    void report(std::map<std::string, std::vector<std::string>>& stats) override;

    std::unique_ptr<SomassemNovo> novo;  // null in a solver run and after close
    std::unique_ptr<Somrearr> sv;        // null with the sv detector off, in a solver run and after close
    std::string output;
    std::string smallVcf, svData, svMate;  // filled at construction for sharded and solver runs, else by close
    std::string svVcf;
    int sv_mask_ext = 1000;
    std::string sv_map_cmd;
    bool output_sv_pileup = false;
    bool sv_debug = false;
    int mergeMode = 0;                     // 0 none, 1 --merge, 2 --merge_sv_data, 3 --merge_sv_mate
    std::vector<std::string> mergeInputs;  // merge runs: the partial files in genome order
    bool sv_solver = false;
    bool svOff = false;
    bool snvOff = false;
    bool keep_tmp_output = false;
    SomassemNovo::Param novoParam;
    SomassemNovoBase::Inputs novoInputs;
    Somrearr::OncoSVAlgoParam svParam;
    SvNames svNames;
    // What the first stage ran with (its read mask computed) and its tumor
    // sample index, for the read-pair stage of the resolution.
    Somrearr::OncoSVAlgoParam firstStageParam;
    int firstStageTumor = -1;
    std::string pre_output, sv_data_tmp_output, sv_mate_tmp_output;
    bool preOutputGiven = false;

protected:
    // Writes the structural-variant VCF (svVcf) from the evidence files.
    virtual void resolveStructuralVariants();

private:
    void chooseRunKind(const std::vector<std::string>& args);
    void mergeOutputs();
    void noteFiles();
};

// One shard: each sub-engine's result, or null.
class Somscan::Result : public Algo::Result {
public:
    size_t memoryUsage() const override;
    std::unique_ptr<Algo::Result> novoPart;
    std::unique_ptr<Algo::Result> svPart;
};

// The per-thread worker: the sub-engines the run has, always the novo
// engine first. The read window is the smallest start and the largest end
// any of them asks for.
class Somscan::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Somscan* algo, int index);
    ~Engine() override;

    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

    std::unique_ptr<Algo::Engine> novoEngine;
    std::unique_ptr<Algo::Engine> svEngine;
    bool solver;
};
