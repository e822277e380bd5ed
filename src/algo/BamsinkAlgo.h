#pragma once
// The read-copy algo "Bamsink": the run's reads, merged by coordinate and
// passed through the run's read filters, copied into one BAM or CRAM output
// (by --output_format, else by a ".cram" name) whose header is the merged
// input header plus the program's @PG line.
//
//     olvex -i in.bam ... --algo Bamsink [--read_flag_mask TEXT] out.bam
//
// Each engine writes the reads of its shards into a part file through a plain
// read writer; accumulate hands the parts in shard order to the sharded
// writer, which appends them and builds the output's index. The pass over
// reads without coordinates runs too, so unmapped reads end the output.
//
// BamsinkAlgo is also the base of the preprocessing algos that write reads:
// they construct it with (ctx, name), call setCommandLine with their own
// segment, fill output, outputFormat and writerOptions from their options,
// and reuse open, close, accumulate, the engine's write path and Result.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/partial/ShardPart.h"
#include "readdata/Bamsink.h"
#include "readdata/ParallelBamsink.h"
#include "readdata/bamimpl/bam1.h"

class AlgoOptions;

class BamsinkAlgo : public Algo {
public:
    class Engine;
    class Result;

    // For derived algos: fields at their initial values, nothing parsed.
    BamsinkAlgo(AlgoContext* ctx, const char* name);
    // The "Bamsink" algo from its --algo segment (argv[0] is the name); in
    // help mode it prints its usage and options instead. Throws
    // std::invalid_argument for bad options, a missing or extra output
    // argument, and a run without read inputs.
    BamsinkAlgo(AlgoContext* ctx, int argc, char** argv);
    // Frees what close did not (close is skipped when a run fails).
    ~BamsinkAlgo() override;

    // Mode check, then with an output: the header (inputs + @PG), the output
    // format and the sharded writer with the header written.
    void open() override;
    // Frees the header and finishes the output (end of file, index).
    void close() override;
    // Appends the shard's part to the output (takes ownership of `result`).
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    // False: unmapped reads are copied too.
    bool skipNoCoor() override;
    // "output file size": the output's size in bytes, or no value without
    // an output.
    void report(std::map<std::string, std::vector<std::string>>& stats) override;
    // The @PG command line: the run's command line, then " --algo" and the
    // words of the algo segment. In a sharded run every "--shard REGION" is
    // left out and the output name becomes ZELKORIN_SHARDED_BAM_OUTPUT, so
    // partial outputs carry the same program line whatever their names.
    virtual void setCommandLine(int argc, char** argv);
    // Declares the output options every BAM-writing algo shares
    // (bam_compression, output_format, cram_write_options), in that order.
    AlgoOptions& addOutputOptions(AlgoOptions& options);

    BamHeaderPtr headerRec;  // built by open, freed by close
    std::string pgCommandLine;
    std::string output;  // empty: no output
    // A CRAM part starts new containers at every shard, and each container
    // tries every compression method on its first blocks: small shards make
    // CRAM output cost more CPU than the reads it writes.
    uint32_t minAutoShardSize() const override { return outputFormat == "cram" ? 250000 : 0; }
    std::string outputFormat;                          // option text; "bam" or "cram" after open
    std::map<std::string, std::string> writerOptions;  // "bam_compression" and the CRAM keys
    std::unique_ptr<ParallelBamsink> writer;           // open to close
    int readFlagMask = 0;                              // status << 16 | flag bits of reads not copied
};

class BamsinkAlgo::Engine : public Algo::Engine {
public:
    // `writer` may be null (no output).
    Engine(AlgoContext* ctx, BamsinkAlgo* algo, std::unique_ptr<Bamsink> writer);
    ~Engine() override;

    // Opens the shard's part file (no header, partial index data).
    void start() override;
    // Copies the reads of [from, to) that start in it (Algo::Engine::lowestStart).
    void step(uint32_t from, uint32_t to) override;
    // Copies every read of the batch without coordinates.
    void stepNoCoor() override;
    // Closes the part; a Result naming it (empty without a writer).
    Algo::Result* stop() override;
    // The one door through which the engine's reads reach its writer.
    virtual void write(bam1_t* rec);

    std::unique_ptr<Bamsink> writer;

protected:
    // Closes the part into a new R, a Result naming it (empty without a
    // writer), for derived engines to add their own fields to.
    template <class R>
    std::unique_ptr<R> closePart() {
        if (!writer) return std::make_unique<R>();
        writer->close();
        auto result = std::make_unique<R>(writer->fileName, std::move(writer->data));
        result->part = std::move(part);
        return result;
    }

    BamsinkAlgo* owner;
    BamRecordPtr scratch;  // one record reused for every read
    ShardPart part;        // the current shard's, from start to stop
};

class BamsinkAlgo::Result : public Algo::Result, public ParallelBamsink::Result {
public:
    Result() = default;
    Result(const std::string& path, std::unique_ptr<WriterDataImpl> data)
        : ParallelBamsink::Result(path, std::move(data)) {}

    ShardPart part;  // the file `path` names, removed with an unjoined result
};
