#include "algo/model/SomforestAlgo.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/CommandLineHeader.h"
#include "algo/model/Somforest.h"
#include "base/ErrorMessage.h"
#include "readdata/FastaReference.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

const char kUsage[] =
    "Usage for %s: \n olvex -r reference.fasta [olvex_options] \\\n"
    "        --algo %s [algo_options] --vcf/v input.vcf \\\n"
    "        --model/-m model.file output.vcf \n\n";

}  // namespace

// ---- the algo ----

SomforestAlgo::SomforestAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);

    AlgoOptions options;
    options
        .custom("model", 1, "Model File",
                [&](const char* arg) {
                    modelPath_ = arg;
                    if (access(arg, F_OK) != 0) throw std::invalid_argument(name + ": Cannot access the model file");
                })
        .letter('m')
        .readsFile()
        .custom("vcf", 1, "Input VCF file for model prediction",
                [&](const char* arg) {
                    vcfPath_ = arg;
                    if (!checkVcfContigs(this->ctx->reference, arg, false))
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
    commandLine_ = segmentCommandLine(argc, argv);
    if (!options.parse(*this, argc, argv)) return;

    const std::vector<std::string>& args = options.args();
    if (args.empty()) throw std::invalid_argument(name + ":missing output file");
    if (args.size() > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));
    outputPath_ = args.front();
    if (vcfPath_.empty()) throw std::invalid_argument(name + ": no vcf file for analysis");
    if (modelPath_.empty()) throw std::invalid_argument(name + ": no model file is provided");

    inputCache_ = std::make_unique<VCFCache>(vcfPath_.c_str());
    inputs_.headers.push_back(std::make_unique<VCFHeader>());
    inputCache_->readHeader(*inputs_.headers.back());
    model_ = std::make_unique<Somforest>(inputs_, modelPath_);
}

SomforestAlgo::~SomforestAlgo() = default;

void SomforestAlgo::open() {
    if (ctx->mode == HELP_MODE) return;
    VCFHeader header;
    inputCache_->readHeader(header);
    header.addDefinition("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
    header.addInfo("ML_PROB", "1", "Float", "\"Machine learning probability\"");
    addCommandLineDefinition(header, name, commandLine_);

    GenomeIndex::Param param;
    param.kind = "vcf";
    param.uncompacted = ctx->mode != TRAVERSAL_MODE;
    writer_ = std::make_unique<VCFWriter>(name, param);
    writer_->open(outputPath_.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(&contigs, &byName);
    writer_->index->setContigs(contigs);
    writer_->writeHeader(header);
    model_->reset();
}

void SomforestAlgo::close() {
    if (writer_) {
        std::unique_ptr<VCFWriter> w = std::move(writer_);
        w->close();
    }
    if (ctx->mode == HELP_MODE) return;
    printf("Output File %s is produced\n", outputPath_.c_str());
    fflush(stdout);
    printf("%s\n", model_->summary().c_str());
    fflush(stdout);
}

Algo::Engine* SomforestAlgo::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

void SomforestAlgo::accumulate(const Shard*, Algo::Result* base) {
    if (!base) return;
    std::unique_ptr<Result> result(static_cast<Result*>(base));
    writer_->mergeTempFile(result.get(), result->part.path().c_str());
    result->part.remove();
    if (result->modelResult) model_->merge(*result->modelResult);
}

static TemplateAlgoBuilder<SomforestAlgo> builder("Somforest", "Somscan");

// ---- the engine ----

SomforestAlgo::Engine::Engine(AlgoContext* ctx, SomforestAlgo* algo)
    : Algo::Engine(ctx, algo),
      cache_(std::make_unique<VCFCache>(*algo->inputCache_, ctx->reference)),
      header_(algo->inputs_.headers.front().get()),
      model_(algo->model_->clone()),
      outputPath_(algo->outputPath_),
      writer_(algo->writer_ ? algo->writer_->clone() : nullptr) {}

SomforestAlgo::Engine::~Engine() = default;

void SomforestAlgo::Engine::start() {
    Algo::Engine::start();
    cache_->setContig(ctx->shard.contig);
    part_ = ShardPart(*this, outputPath_, 0);
    writer_->open(part_.path().c_str());
    writer_->beginContig(ctx->shard.contig);
    model_->reset();
}

void SomforestAlgo::Engine::step(uint32_t from, uint32_t to) {
    // No reads are needed: whatever another algo of the run left may go.
    needFrom = to;
    events_.clear();
    cache_->advance(from, to);
    cache_->query(from, to, events_);
    IOHandle* out = writer_->out.get();
    for (const VCFCache::Event* event : events_) {
        // A record is written once, by the window it begins in.
        if (uint32_t(event->start) < from) continue;
        model_->process(*event, record_);
        // An END before POS still gives the record a place in the index.
        const uint32_t begin = uint32_t(event->start);
        const uint32_t end = std::max<uint32_t>(begin + 1, uint32_t(std::max(event->end, 0)));
        VCFWriter::IndexEntryGuard guard(writer_.get(), begin, end);
        line_.clear();
        record_.appendText(line_, header_->samples);
        if (out->write(line_.data(), line_.size()) != static_cast<ssize_t>(line_.size()) || out->error())
            throw std::runtime_error(errorMessage("%s: Failed to write to file %s, %s\n", algo->name.c_str(),
                                                  part_.path().c_str(), out->strerror()));
    }
}

Algo::Result* SomforestAlgo::Engine::stop() {
    auto result = std::make_unique<Result>();
    writer_->endContig(result.get());
    writer_->close();
    result->part = std::move(part_);
    result->modelResult = model_->newResult();
    return result.release();
}
