/*
 * Applies two Booster models, one for SNPs and one for indels, to the records of a VCF and writes
 * each record back with a probability, possibly a new genotype and a reject filter. The
 * constructor loads and checks the model bundle and the VCF, so bad input fails before open()
 * begins the output. Each engine then collects, encodes, predicts and writes one range per step()
 * into a part file, using the algo's header, encoders and boosters. The part travels in the Result
 * from stop() to accumulate(), which merges it into the shared writer, and close() adds the
 * records off the reference.
 */
#include "algo/model/Germboost.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/DataReader.h"
#include "algo/ModelFile.h"
#include "algo/ReferenceVcf.h"
#include "algo/VcfFields.h"
#include "algo/model/ModelApply.h"
#include "algo/model/VcfTextRecord.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// The first sample's GT into `gt`: a sample without one reads as "./.".
void firstSampleGenotype(const DataPlace& at, const VCFCache::Event& event, VcfGenotype& gt) {
    // A lone "." also becomes two missing alleles and so counts as diploid, while a haploid call
    // such as "1" keeps its single allele.
    if (!readVcfSampleGenotype(at, event, 0, gt) || (gt.alleles.size() == 1 && gt.alleles[0] < 0))
        gt.alleles.assign(2, -1);
}

}  // namespace

Germboost::Germboost(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);

    ModelApplyPaths paths;
    // A false return leaves the cache, the header and both boosters unset.
    if (!parseModelApplyOptions(*this, argc, argv, paths, commandLine_)) return;
    vcfPath_ = paths.vcf;
    modelPath_ = paths.model;
    outputPath_ = paths.output;

    // Loaded ahead of the VCF because the header check below compares against this ID.
    const std::string modelId = loadModelBundle();

    vcfCache_ = openOptionVcf(name, "vcf", vcfPath_);
    headers_.push_back(std::make_unique<VCFHeader>());
    VCFHeader& header = *headers_.back();
    vcfCache_->readHeader(header);

    // A bundle with an empty model_ID skips the comparison, so the VCF then needs no ID line.
    if (!modelId.empty()) {
        int cursor = 0;
        const char* id = header.findMeta("ZelkorinModelID", cursor);
        if (!id)
            throw std::invalid_argument(name +
                                        ": The Germscan output VCF does not contain a model ID. Please include the "
                                        "model file when running Germscan.");
        if (modelId != id)
            throw std::invalid_argument(name + ": The Model ID does not match. Please check your VCF input.");
    }

    // Every record is read for its first sample.
    if (header.samples.empty()) throw std::invalid_argument(name + ": The input VCF has no sample.");
    // Only the first record is checked; a file without records passes.
    std::vector<char> buffer;
    // Converting the first record here brings out a malformed value before the output is begun.
    if (const VCFCache::Event* first = vcfCache_->readFirstRecord(header, buffer)) {
        VCFRecord record;
        try {
            textToVcfRecord(*first, header, record);
        } catch (const DataValueError& e) {
            DataPlace(*vcfCache_, *first).refuse(e);
        }
        VcfGenotype gt;
        firstSampleGenotype(DataPlace(*vcfCache_, *first), *first, gt);
        // "0/1" and a missing genotype both have two alleles and pass; "1" has one and is refused.
        if (gt.alleles.size() != 2) throw std::invalid_argument(name + ": only accept diploid calls ");
    }
}

Germboost::~Germboost() = default;

// Fills the model texts and boosters from the bundle and returns its model_ID, which may be empty.
// Any failure throws, so a normal return means both boosters are loaded.
std::string Germboost::loadModelBundle() {
    using nlohmann::json;
    std::string modelHeader, payload;
    if (!readModelFile(modelPath_, modelHeader, payload)) throw std::runtime_error("Failed to load the model file.");
    json bundle;
    try {
        bundle = json::parse(payload);
    } catch (const json::exception& e) {
        throw std::invalid_argument(e.what());
    }
    // Checked before any bundle[key] below, since that operator would insert a null for an absent
    // key. The values of algo_name and algo_param are not read; they need only be present.
    for (const char* key : {"model_ID", "algo_name", "algo_param", "SNP_model", "INDEL_model"})
        if (!bundle.is_object() || !bundle.contains(key))
            throw std::invalid_argument(
                name + ": The Model File is invalid. Missing required inputs in Model Parameters File.");
    // The reference returned points into `bundle`, so callers copy the string before the bundle
    // goes out of scope.
    auto text = [](const json& value) -> const std::string& {
        if (!value.is_string())
            throw std::invalid_argument(std::string("type must be string, but is ") + value.type_name());
        return value.get_ref<const std::string&>();
    };
    const std::string modelId = text(bundle["model_ID"]);
    snpModelText_ = text(bundle["SNP_model"]);
    indelModelText_ = text(bundle["INDEL_model"]);

    // Both models are checked here, so that no engine meets a model it
    // cannot use after the output was begun.
    auto parse = [this](const std::string& modelText, const char* key, int columns) {
        std::string error;
        std::unique_ptr<const Booster> booster = Booster::load(modelText, error);
        if (!booster) throw std::invalid_argument(name + ": The Model File is invalid. " + key + ": " + error);
        // step() relies on these column counts when it checks the flat row arrays against the
        // predictions, and write() knows only the classes 0, 1 and 2.
        if (booster->numClass() != kClasses || booster->numFeatures() != columns)
            throw std::invalid_argument(name + ": The Model File is invalid. " + key + " has " +
                                        std::to_string(booster->numClass()) + " classes and " +
                                        std::to_string(booster->numFeatures()) + " columns, not " +
                                        std::to_string(kClasses) + " and " + std::to_string(columns) + ".");
        return booster;
    };
    snpBooster_ = parse(snpModelText_, "SNP_model", kSnpColumns);
    indelBooster_ = parse(indelModelText_, "INDEL_model", kIndelColumns);
    return modelId;
}

void Germboost::open() {
    if (ctx->mode == HELP_MODE) return;
    writer_ = openModelApplyOutput(*this, *vcfCache_, outputPath_, "Machine learning reject probability", commandLine_);
}

void Germboost::close() {
    OffReferenceRecords offReference;
    // Moving the writer out leaves writer_ empty, so a second call cannot write the off-reference
    // records again. They must go in before w->close().
    if (writer_) {
        std::unique_ptr<VCFWriter> w = std::move(writer_);
        offReference = writeRecordsOffReference(*this, *vcfCache_, *w);
        w->close();
    }
    if (ctx->mode == HELP_MODE) return;
    printMessage("Output File %s is produced\n", displayName(outputPath_).c_str());
    if (offReference.count) printMessage("Warning: %s: %s\n", name.c_str(), offReference.warning().c_str());
}

// The engine keeps pointers to this algo, its header and its current writer, so open() must have
// run and the algo must outlive the engine.
Algo::Engine* Germboost::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// Takes ownership of a Result made by Engine::stop(); null is ignored. The part file is removed
// only once it has been merged.
void Germboost::accumulate(const Shard*, Algo::Result* base) {
    if (!base) return;
    std::unique_ptr<Result> result(static_cast<Result*>(base));
    writer_->mergeTempFile(result.get(), result->part.path().c_str());
    result->part.remove();
}

static TemplateAlgoBuilder<Germboost> germboostBuilder("Germboost", "Germscan");

// ---- the engine ----

Germboost::Engine::Engine(AlgoContext* ctx, Germboost* algo)
    : Algo::Engine(ctx, algo),
      owner_(algo),
      cache_(std::make_unique<VCFCache>(*algo->vcfCache_, ctx->reference)),
      header_(algo->headers_.front().get()),
      outputPath_(algo->outputPath_),
      part_(algo->writer_.get()) {}

Germboost::Engine::~Engine() = default;

void Germboost::Engine::start() {
    Algo::Engine::start();
    cache_->setContig(ctx->shard.contig);
    part_.start(*this, outputPath_);
}

// Handles the half-open range [from, to): gathers records with a margin on both sides, builds
// rows, predicts, then writes only the sites inside the range.
void Germboost::Engine::step(uint32_t from, uint32_t to) {
    // No reads are needed: whatever another algo of the run left may go.
    needFrom = to;
    // Function-local statics, so each counter is looked up once and shared by all engines.
    static ProfileCounters* const collectTimer = ProfileTimer::lookup("collect_data");
    static ProfileCounters* const writeDataTimer = ProfileTimer::lookup("write_data");
    static ProfileCounters* const predictTimer = ProfileTimer::lookup("predict");
    static ProfileCounters* const getPredictTimer = ProfileTimer::lookup("get_predict");
    static ProfileCounters* const writeVcfTimer = ProfileTimer::lookup("write_vcf");

    constexpr uint32_t kMargin = 1000;
    {
        ProfileTimer timer(collectTimer);
        events_.clear();
        // Both ends are clamped because unsigned arithmetic would wrap: 5000 to 6000 gives 4000 to
        // 7000, while a start of 400 gives 0 instead of a huge position.
        const uint32_t begin = from > kMargin ? from - kMargin : 0;
        const uint32_t end = to > UINT32_MAX - kMargin ? UINT32_MAX : to + kMargin;
        cache_->advance(begin, end);
        cache_->query(begin, end, events_);
        if (events_.empty()) return;
        // A neighbour's QUAL enters a record's features too.
        for (const VCFCache::Event* event : events_) recordQual(*cache_, *event);
        window_.collect(*cache_, events_, *header_, from);
    }
    {
        ProfileTimer timer(writeDataTimer);
        window_.buildRows(owner_->snpEncoders_, owner_->indelEncoders_, from, to);
    }
    {
        ProfileTimer timer(predictTimer);
        window_.predict(*owner_->snpBooster_, *owner_->indelBooster_);
    }
    {
        ProfileTimer timer(getPredictTimer);
        // Rows lie end to end in one array, so three SNP classes need 3 * kSnpColumns values and
        // three probabilities. write() tests a row only against the class count, and this equality
        // makes that test cover the probabilities too.
        if (window_.snpClasses.size() * kSnpColumns != window_.snpRows.size() ||
            window_.snpProb0.size() != window_.snpClasses.size() ||
            window_.indelClasses.size() * kIndelColumns != window_.indelRows.size() ||
            window_.indelProb0.size() != window_.indelClasses.size())
            throw std::runtime_error("wrong prediction result");
    }
    ProfileTimer timer(writeVcfTimer);
    for (size_t i = 0; i < window_.count; ++i) {
        const SiteFeatures& site = window_.sites[i];
        // Margin sites serve only as neighbours. With a range of 5000 to 6000, a site at 6000 is
        // left to the step that starts there, so adjoining ranges do not write it twice.
        if (site.pos >= from && site.pos < to) write(site);
    }
}

void Germboost::Engine::write(const SiteFeatures& site) {
    const VCFCache::Event& event = *site.event;
    const DataPlace at(*cache_, event);
    try {
        textToVcfRecord(event, *header_, record_);
    } catch (const DataValueError& e) {
        at.refuse(e);
    }
    const std::string& sample = header_->samples.front();
    firstSampleGenotype(at, event, genotype_);
    const std::vector<int>& alleles = genotype_.alleles;
    // Only an unphased 1/2 in that order counts; "1|2" and "2/1" do not. Such a call keeps its GT,
    // as 0/1 or 1/1 would lose the second alternate allele.
    const bool twoAlts = !genotype_.phased && alleles.size() == 2 && alleles[0] == 1 && alleles[1] == 2;

    const std::vector<int>& classes = site.indel ? window_.indelClasses : window_.snpClasses;
    const std::vector<double>& prob0 = site.indel ? window_.indelProb0 : window_.snpProb0;
    // The row indexes the table of the site's own kind, SNP or indel; a negative one means the
    // site has no prediction to use.
    if (site.row < 0 || size_t(site.row) >= classes.size()) throw std::runtime_error("wrong prediction map");
    const int cls = classes[site.row];
    // Class 1 becomes 0/1 and class 2 becomes 1/1, replacing the old text and its phasing: "0|1"
    // in class 1 comes out as "0/1". Class 0 leaves the genotype alone.
    if (!twoAlts && (cls == 1 || cls == 2)) {
        VCFRecord::KeyValues& values = record_.format[sample];
        values.erase("GT");
        record_.setFormatString(sample, "GT", cls == 1 ? "0/1" : "1/1");
    }
    // Written for accepted and rejected records alike; rejection adds a filter and does not drop
    // the record.
    record_.addInfoDouble("ML_PROB", prob0[site.row]);
    if (cls == 0) record_.filters.insert("MLrejected");

    part_.write(record_, event, header_->samples);
}

// The unique_ptr frees the Result if part_.stop() throws; after release(), accumulate() is the one
// to delete it.
Algo::Result* Germboost::Engine::stop() {
    auto result = std::make_unique<Result>();
    part_.stop(result.get(), result->part);
    return result.release();
}
