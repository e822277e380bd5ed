#include "algo/model/ModelApply.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/AlgoOptions.h"
#include "algo/CommandLineHeader.h"
#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "readdata/FastaReference.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

const char kUsage[] =
    "Usage for %s: \n olvex -r reference.fasta [olvex_options] \\\n"
    "        --algo %s [algo_options] --vcf/v input.vcf \\\n"
    "        --model/-m model.file output.vcf \n\n";

// A filter writes every record it reads, but the traversal walks the
// reference's contigs only: records on another contig would be lost, so
// they end the run before any file is made.
void refuseRecordsOffReference(const Algo& algo, const char* vcfPath) {
    if (!algo.ctx->reference) return;
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    algo.ctx->reference->getContigs(&contigs, &byName);
    VCFCache cache(vcfPath);
    std::string first;
    uint64_t records = 0;
    const int off = cache.recordsOffReference(byName, first, records);
    if (off == 0) return;
    std::string message = algo.name + ": vcf file " + vcfPath + " has " + std::to_string(records) +
                          (records == 1 ? " record" : " records") + " on contig " + first +
                          ", which the reference lacks";
    if (off > 1)
        message +=
            ", and records on " + std::to_string(off - 1) + (off == 2 ? " more such contig" : " more such contigs");
    throw std::invalid_argument(message);
}

}  // namespace

bool parseModelApplyOptions(Algo& algo, int argc, char** argv, ModelApplyPaths& paths, std::string& commandLine) {
    const std::string& name = algo.name;
    AlgoOptions options;
    options
        .custom("model", 1, "Model File",
                [&](const char* arg) {
                    paths.model = arg;
                    if (access(arg, F_OK) != 0) throw std::invalid_argument(name + ": Cannot access the model file");
                })
        .letter('m')
        .readsFile()
        .custom("vcf", 1, "Input VCF file for model prediction",
                [&](const char* arg) {
                    paths.vcf = arg;
                    refuseRecordsOffReference(algo, arg);
                    if (!checkVcfContigs(algo.ctx->reference, arg, false))
                        throw std::invalid_argument(name + ": Contigs in vcf " + arg +
                                                    " are not compatible with reference");
                })
        .letter('v')
        .readsFile()
        .unknownOptionText(": unkown option")
        // The positional count is checked below: its message has no blank
        // after the colon, unlike the parser's.
        .outputs(0, -1)
        .usage(kUsage);
    commandLine = algo.segmentCommandLine(argc, argv);
    if (!options.parse(algo, argc, argv)) return false;

    const std::vector<std::string>& args = options.args();
    if (args.empty()) throw std::invalid_argument(name + ":missing output file");
    if (args.size() > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!algo.ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));
    paths.output = args.front();
    if (paths.vcf.empty()) throw std::invalid_argument(name + ": no vcf file for analysis");
    if (paths.model.empty()) throw std::invalid_argument(name + ": no model file is provided");
    return true;
}

std::unique_ptr<VCFWriter> openModelApplyOutput(const Algo& algo, VCFCache& input, const std::string& path,
                                                const char* probability, const std::string& commandLine) {
    VCFHeader header;
    input.readHeader(header);
    header.addDefinition("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
    const std::string description = std::string("\"") + probability + "\"";
    header.addInfo("ML_PROB", "1", "Float", description.c_str());
    addCommandLineDefinition(header, algo.name, commandLine);

    GenomeIndex::Param param;
    param.kind = "vcf";
    param.uncompacted = algo.ctx->mode != TRAVERSAL_MODE;
    auto writer = std::make_unique<VCFWriter>(algo.name, param);
    writer->open(path.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    algo.ctx->reference->getContigs(&contigs, &byName);
    writer->index->setContigs(contigs);
    writer->writeHeader(header);
    return writer;
}

ModelApplyPart::ModelApplyPart(VCFWriter* algoWriter) : writer_(algoWriter ? algoWriter->clone() : nullptr) {}

ModelApplyPart::~ModelApplyPart() = default;

void ModelApplyPart::start(const Algo::Engine& engine, const std::string& output) {
    algoName_ = engine.algo->name;
    part_ = ShardPart(engine, output, 0);
    writer_->open(part_.path().c_str());
    writer_->beginContig(engine.ctx->shard.contig);
}

double recordQual(const VCFCache& cache, const VCFCache::Event& event) {
    const char* qual = event.column(VCFCache::Event::QUAL);
    if (strcmp(qual, ".") == 0) return std::nan("");
    double value = 0;
    if (!readFiniteNumber(qual, strlen(qual), value))
        cache.failRecord(event, "has QUAL " + std::string(qual) + ", not a finite number");
    return value;
}

void ModelApplyPart::write(const VCFRecord& record, const VCFCache::Event& event,
                           const std::vector<std::string>& samples) {
    line_.clear();
    record.appendText(line_, samples);
    // QUAL is the sixth column: after the fifth tab.
    size_t begin = 0;
    for (int tab = 0; tab < 5 && begin != std::string::npos; ++tab) {
        begin = line_.find('\t', begin);
        if (begin != std::string::npos) ++begin;
    }
    const size_t end = begin == std::string::npos ? begin : line_.find('\t', begin);
    if (end == std::string::npos) throw std::logic_error(algoName_ + ": a record was formatted without its QUAL");
    line_.replace(begin, end - begin, event.column(VCFCache::Event::QUAL));
    writeLine(event);
}

void ModelApplyPart::writeUnchanged(const VCFCache::Event& event) {
    line_.clear();
    event.appendLine(line_);
    line_ += '\n';
    writeLine(event);
}

void ModelApplyPart::writeLine(const VCFCache::Event& event) {
    // An END before POS still gives the record a place in the index.
    const uint32_t begin = uint32_t(event.start);
    const uint32_t end = std::max<uint32_t>(begin + 1, uint32_t(std::max(event.end, 0)));
    VCFWriter::IndexEntryGuard guard(writer_.get(), begin, end);
    IOHandle* out = writer_->out.get();
    if (out->write(line_.data(), line_.size()) != static_cast<ssize_t>(line_.size()) || out->error())
        throw std::runtime_error(errorMessage("%s: Failed to write to file %s, %s\n", algoName_.c_str(),
                                              part_.path().c_str(), out->strerror()));
}

void ModelApplyPart::stop(VCFWriter::Result* indexes, ShardPart& part) {
    writer_->endContig(indexes);
    writer_->close();
    part = std::move(part_);
}
