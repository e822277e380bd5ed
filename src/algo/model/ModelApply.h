#pragma once
// What the algos that apply a sealed model to an input VCF share: the two
// options (--model/-m, --vcf/-v) with their checks and the positional
// output, the output header (the input's with the MLrejected FILTER, the
// ML_PROB INFO and the command-line line), and each engine's shard part,
// into which the records are written with their index entries.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/partial/ShardPart.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

struct ModelApplyPaths {
    std::string vcf, model, output;
};

// Parses the algo's segment in the checks' order: each option when met (the
// model file must exist, the VCF's contigs fit the reference), then one
// positional output (":missing output file", ": extra argument after
// output"), the reference, the VCF and the model named. Sets the algo's
// command-line text. False in help mode, which prints the usage and the
// options.
bool parseModelApplyOptions(Algo& algo, int argc, char** argv, ModelApplyPaths& paths, std::string& commandLine);

// Opens `path` and writes `input`'s header with the MLrejected FILTER, the
// ML_PROB INFO described by `probability` and the algo's command-line line,
// each replacing a definition of the same ID.
std::unique_ptr<VCFWriter> openModelApplyOutput(const Algo& algo, VCFCache& input, const std::string& path,
                                                const char* probability, const std::string& commandLine);

// The record's QUAL: NaN for ".", else its number. A QUAL that is not
// wholly a finite number ends the run naming the file and the record.
double recordQual(const VCFCache& cache, const VCFCache::Event& event);

// The records the traversal never reaches, on contigs the reference lacks.
struct OffReferenceRecords {
    uint64_t count = 0;
    std::string first;  // "CONTIG:POS" of the first written
    // The line that counts them, empty when there are none.
    std::string warning() const;
};

// Appends the input's records on contigs the reference lacks to the main
// writer as they came (with their index entries), contig by contig in the
// input's order, after the shards: a filter's output holds every record it
// reads. Nothing in a run over intervals, which writes only what lies in
// them. A QUAL that is not a number ends the run as in the shards. Call
// after the last shard was merged, before closing the writer.
OffReferenceRecords writeRecordsOffReference(const Algo& algo, VCFCache& input, VCFWriter& writer);

// One engine's part of the output for the shard it works on.
class ModelApplyPart {
public:
    // A clone of the algo's writer (none when the algo has none).
    explicit ModelApplyPart(VCFWriter* algoWriter);
    ~ModelApplyPart();

    // Creates the shard's part and begins its contig index.
    void start(const Algo::Engine& engine, const std::string& output);
    // Appends the record's line with its index entry. The line keeps the
    // event's QUAL text: the record's QUAL is that text read, so "." stays
    // "." and no digit is rounded away.
    void write(const VCFRecord& record, const VCFCache::Event& event, const std::vector<std::string>& samples);
    // Appends the event's line as it was read, with its index entry.
    void writeUnchanged(const VCFCache::Event& event);
    // Ends the contig into `indexes`, closes the part and hands it over.
    void stop(VCFWriter::Result* indexes, ShardPart& part);

private:
    // Appends line_ with the event's index entry.
    void writeLine(const VCFCache::Event& event);

    std::unique_ptr<VCFWriter> writer_;
    ShardPart part_;
    std::string algoName_;
    std::string line_;
};
