/*
 * Applies a loaded forest model to the records of one input VCF and writes them to a new one,
 * shard by shard. The constructor opens the input and loads the model, open makes the writer, and
 * the engines score records into parts that accumulate joins, together with the model counts. An
 * engine takes its header and writer pointers from the algo when it is built, so open must run
 * before newEngine and the algo must outlive its engines.
 */
#include "algo/model/SomforestAlgo.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/DataReader.h"
#include "algo/ReferenceVcf.h"
#include "algo/model/ModelApply.h"
#include "algo/model/Somforest.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "readdata/FastaReference.h"
#include "readdata/vcf/VCFHeader.h"

// ---- the algo ----

SomforestAlgo::SomforestAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);

    ModelApplyPaths paths;
    // On a false return the input cache and the model stay null; open returns in help mode before
    // it would use them.
    if (!parseModelApplyOptions(*this, argc, argv, paths, commandLine_)) return;
    vcfPath_ = paths.vcf;
    modelPath_ = paths.model;
    outputPath_ = paths.output;

    inputCache_ = openOptionVcf(name, "vcf", vcfPath_);
    inputs_.headers.push_back(std::make_unique<VCFHeader>());
    inputCache_->readHeader(*inputs_.headers.back());
    model_ = std::make_unique<Somforest>(inputs_, modelPath_);
}

SomforestAlgo::~SomforestAlgo() = default;

void SomforestAlgo::open() {
    if (ctx->mode == HELP_MODE) return;
    writer_ = openModelApplyOutput(*this, *inputCache_, outputPath_, "Machine learning probability", commandLine_);
    model_->reset();
}

void SomforestAlgo::close() {
    OffReferenceRecords offReference;
    if (writer_) {
        // Moving the writer out leaves writer_ null, so a second close would not write the tail
        // again.
        std::unique_ptr<VCFWriter> w = std::move(writer_);
        // These records must follow the accumulated parts, so they are written here, after the
        // last merge and before the writer closes.
        offReference = writeRecordsOffReference(*this, *inputCache_, *w);
        w->close();
    }
    if (ctx->mode == HELP_MODE) return;
    printOutput("Output File %s is produced\n", displayName(outputPath_).c_str());
    printOutput("%s\n", model_->summary().c_str());
    const std::string unscored = model_->unscoredWarning();
    if (!unscored.empty()) printMessage("Warning: %s: %s\n", name.c_str(), unscored.c_str());
    if (offReference.count) printMessage("Warning: %s: %s\n", name.c_str(), offReference.warning().c_str());
}

Algo::Engine* SomforestAlgo::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

void SomforestAlgo::accumulate(const Shard*, Algo::Result* base) {
    if (!base) return;
    // Takes over the result that stop released, so it is freed even when a merge throws.
    std::unique_ptr<Result> result(static_cast<Result*>(base));
    writer_->mergeTempFile(result.get(), result->part.path().c_str());
    // The part file may go only now that the writer has taken it in.
    result->part.remove();
    if (result->modelResult) model_->merge(*result->modelResult);
}

static TemplateAlgoBuilder<SomforestAlgo> somforestAlgoBuilder("Somforest", "Somscan");

// ---- the engine ----

SomforestAlgo::Engine::Engine(AlgoContext* ctx, SomforestAlgo* algo)
    : Algo::Engine(ctx, algo),
      cache_(std::make_unique<VCFCache>(*algo->inputCache_, ctx->reference)),
      header_(algo->inputs_.headers.front().get()),
      model_(algo->model_->clone()),
      outputPath_(algo->outputPath_),
      part_(algo->writer_.get()) {}

SomforestAlgo::Engine::~Engine() = default;

void SomforestAlgo::Engine::start() {
    Algo::Engine::start();
    cache_->setContig(ctx->shard.contig);
    part_.start(*this, outputPath_);
    // The clone serves one shard after another, so its counts start afresh here; otherwise
    // accumulate would add a shard's counts more than once.
    model_->reset();
}

void SomforestAlgo::Engine::step(uint32_t from, uint32_t to) {
    // No reads are needed: whatever another algo of the run left may go.
    needFrom = to;
    events_.clear();
    cache_->advance(from, to);
    cache_->query(from, to, events_);
    for (const VCFCache::Event* event : events_) {
        // A record is written once, by the window it begins in.
        if (uint32_t(event->start) < from) continue;
        recordQual(*cache_, *event);
        bool scored = false;
        try {
            scored = model_->process(*event, record_);
        } catch (const DataValueError& e) {
            DataPlace(*cache_, *event).refuse(e);
        }
        if (scored)
            part_.write(record_, *event, header_->samples);
        else
            part_.writeUnchanged(*event);
    }
}

Algo::Result* SomforestAlgo::Engine::stop() {
    auto result = std::make_unique<Result>();
    // The result is passed twice, once as the writer's result and once for its part, because
    // accumulate needs both to join the shard.
    part_.stop(result.get(), result->part);
    result->modelResult = model_->newResult();
    return result.release();
}
