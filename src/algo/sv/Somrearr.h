#pragma once
// "Somrearr": the first stage of tumor/normal structural-variant detection.
// During the traversal each window's reads are scanned for abnormal pairs
// (one mate line per read) and for soft clips that several tumor reads share
// (one data line per breakpoint candidate that the normal reads do not
// veto); the lines of each shard go to parts, and two VcfSorter sinks write
// them sorted by coordinate into the data and mate files that the
// resolution pass reads.
//
//     olvex -r ref.fa -i T.bam -i N.bam --algo Somrearr --tumor_sample T
//           --normal_sample N --data_tmp_output d.vcf.gz
//           --mate_tmp_output m.vcf.gz base
//
// Hidden from the algo list; the tumor/normal caller builds its own object
// from a filled parameter block.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/partial/ShardPart.h"
#include "algo/sv/SvParam.h"
#include "readdata/ReadList.h"

class FastaReference;
class ReadCache;
class SvClipScan;
struct Contig;
class VcfSorter;
class thread_coop;
struct SvMateRecord;

class Somrearr : public Algo {
public:
    class Engine;
    class Result;

    // The parameter block of the whole structural-variant engine (SvParam.h).
    using OncoSVAlgoParam = ::OncoSVAlgoParam;

    // Parses the segment (argv[0] is the algo name); in help mode prints the
    // options instead. Throws std::invalid_argument for bad options, a
    // missing or extra output base, a missing reference or reads, and
    // samples that do not resolve (checkSamples).
    Somrearr(AlgoContext* ctx, int argc, char** argv);
    // For the tumor/normal caller: `name` is the name its messages carry;
    // the block is copied with the default scan masks.
    Somrearr(AlgoContext* ctx, const std::string& name, const OncoSVAlgoParam& block, const std::string& normalSample,
             const std::string& tumorSample, const std::string& outputBase, const std::string& dataOutput,
             const std::string& mateOutput);
    ~Somrearr() override;

    // The scan mask from read_flag_mask_text; the context checks; the two
    // names (checkTumorNormalNames); the tumor and normal sample indexes
    // from the read groups. Each group's sample is
    // the tumor, the normal or an error (": unmatched sample name", ":
    // multiple tumor sample id", ": multiple normal sample id"); then ":
    // tumor sample id not initialized", or ": normal sample id not
    // initialized" for a named normal without reads. Adds sharded traversal
    // to the mode mask.
    void checkSamples();

    // The mode check; with an output base, the two sinks (the sorted files'
    // names made in the temporary directory when not given), with the run's
    // pool and temporary directory. Both files' headers hold the contigs and
    // the "tumor_sample" and "normal_sample" lines (the latter with a normal).
    void open() override;
    // Each sink writes its sorted, indexed file.
    void close() override;
    // Feeds the shard's two parts to the sinks and removes them.
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    OncoSVAlgoParam param;
    std::string tumorSample, normalSample;
    int tumorIndex = -1, normalIndex = -1;  // BamInputSet sample indexes
    std::string outputBase;
    std::string mateOutput, dataOutput;  // the sorted files; empty: made in open
    // What open appends to outputBase for a sorted file not named (in the
    // temporary directory, made unique, when the run has one).
    static constexpr const char* kDataSuffix = ".data.vcf.gz";
    static constexpr const char* kMateSuffix = ".mat.vcf.gz";
    std::unique_ptr<VcfSorter> dataSink, mateSink;
};

class Somrearr::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Somrearr* algo);
    // Closes the streams of a shard that failed; its parts go with them.
    ~Engine() override;

    // Needs the reads 150 bases around the shard; creates its two parts.
    void start() override;
    // Scans the processed window that trails [from, to) (svStepWindows).
    void step(uint32_t from, uint32_t to) override;
    // Closes the parts; a part that lost a write fails the shard.
    Algo::Result* stop() override;
    // The mate lines and data lines of the processed window [from, to) of
    // `contig`, from the reads fetched for [extFrom, extTo).
    void scanWindow(const char* contig, uint32_t from, uint32_t to, const ReadList& reads, const OncoSVAlgoParam& param,
                    uint32_t extFrom, uint32_t extTo, thread_coop* pool);

    ShardPart dataPart, matePart;
    FILE* dataFile = nullptr;  // write into the parts between start and stop
    FILE* mateFile = nullptr;
    int dataError = 0, mateError = 0;  // the errno of each part's first failed write

private:
    Somrearr* owner;
    ReadList reads_;  // the window's reads, owned by the read cache
    std::vector<SvMateRecord> mates_;
    std::unique_ptr<SvClipScan> clipScan_;
};

class Somrearr::Result : public Algo::Result {
public:
    Result(ShardPart data, ShardPart mate) : dataPart(std::move(data)), matePart(std::move(mate)) {}
    ShardPart dataPart, matePart;
};

// Seconds the aligner command's trial may take: an aligner loads its index
// before it reads, which for a whole genome takes a minute or two from a
// slow disk; a command still running after this waits for something else
// (a lock, a licence server, a network share that does not answer).
inline constexpr int kAlignerCheckSeconds = 600;

// Runs the resolution pass's aligner command once on an empty FASTQ input,
// as the pass will run it (split at blanks into the program, looked up on
// PATH, and its arguments; `referencePath` appended as the last argument;
// FASTQ on standard input, SAM on standard output; never a shell), so that
// a command that cannot do its part ends the run before the traversal
// rather than after it. Its scratch files, in `scratchDir`, are created
// exclusively under a name of their own and removed. Throws
// std::invalid_argument "ALGO: --sv_map_cmd ..." with what the command must
// do, and the exit status or signal and the last line of the aligner's
// standard error when it does not start or does not exit with 0, or the
// first line of its output that is no SAM header line. It says on standard
// error which command it waits for; one that has not exited within
// `timeLimitSeconds` loses its process group and fails the check. In
// messages the command's URL credentials are taken out.
void checkAlignerCommand(const std::string& algoName, const std::string& command, const std::string& referencePath,
                         const std::string& scratchDir, int timeLimitSeconds = kAlignerCheckSeconds);
