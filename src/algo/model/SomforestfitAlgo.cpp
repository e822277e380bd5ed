#include "algo/model/SomforestfitAlgo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "readdata/vcf/VCFHeader.h"

using nlohmann::json;

namespace {

const char kUsage[] =
    "Usage for %s: \n olvex -r reference.fasta [olvex_options] \\\n        --algo %s [algo_options]  \\\n"
    "        --param/-p modelParam.json \n\n";

// What OpenCV's cv::RNG multiplies by.
constexpr uint64_t kRngMultiplier = 4164903690u;

// The library's own type texts, without its exception prefix.
[[noreturn]] void throwType(const char* wanted, const json& value) {
    throw std::invalid_argument(std::string("type must be ") + wanted + ", but is " + value.type_name());
}

const std::string& textOf(const json& value) {
    if (!value.is_string()) throwType("string", value);
    return value.get_ref<const std::string&>();
}

bool boolOf(const json& value) {
    if (!value.is_boolean()) throwType("boolean", value);
    return value.get<bool>();
}

float floatOf(const json& value) {
    if (!value.is_number()) throwType("number", value);
    return value.get<float>();
}

std::vector<std::string> piecesOf(const json& value) {
    std::vector<std::string> pieces;
    splitString(textOf(value).c_str(), ",", pieces);
    return pieces;
}

}  // namespace

class SomforestfitAlgo::Result : public Algo::Result {
public:
    explicit Result(std::unique_ptr<VariantModel::Result> held) : samples(std::move(held)) {
        // The rows with their allocations, counted once: the scheduler asks
        // while the result waits.
        if (const auto* s = dynamic_cast<const Somforestfit::Result*>(samples.get()))
            for (const Somforestfit::TypeSamples& t : s->types)
                for (const std::vector<double>& row : t.features) bytes_ += 64 + row.size() * sizeof(double);
    }

    size_t memoryUsage() const override { return bytes_; }

    std::unique_ptr<VariantModel::Result> samples;

private:
    size_t bytes_ = 1024;
};

class SomforestfitAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, SomforestfitAlgo* algo);
    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

private:
    struct Tagged {
        uint32_t start, end;
        int input;
        uint32_t order;  // place in the window's list: file order within an input
        const VCFCache::Event* event;
    };

    std::vector<std::unique_ptr<VCFCache>> inputCaches_, truthCaches_;
    std::unique_ptr<VariantModel> model_;
    std::vector<const VCFCache::Event*> found_;
    std::vector<Tagged> events_;
};

SomforestfitAlgo::SomforestfitAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    typeForests_.resize(Somforestfit::kTypes);
    params_.maxDepth = 15;
    params_.minSampleCount = 5;
    params_.regressionAccuracy = 0;
    params_.useSurrogates = true;
    params_.maxCategories = 10;
    params_.calcVarImportance = true;
    params_.activeVarCount = -1;
    params_.maxTrees = 100;
    params_.forestAccuracy = 0.0005f;
    // By tree count only.
    params_.termCritType = 1;

    AlgoOptions options;
    options.text("param", paramFile_, "Model Parameter File")
        .letter('p')
        .readsFile()
        .integer("seed", seed_, "RandomTrees Seed")
        .letter('s')
        .text("dump_samples", dumpPath_)
        .writesFile()
        .usage(kUsage)
        .unknownOptionText(": unkown option")
        .outputs(0, -1);
    if (!options.parse(*this, argc, argv)) return;
    if (!options.args().empty()) throw std::invalid_argument(name + ": extra argument");
    if (!ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));
    if (paramFile_.empty()) throw std::invalid_argument(name + ": no param file available");
    if (!dumpPath_.empty()) checkCreatable(dumpPath_);

    readParamFile();

    treeSeeds_ = drawTreeSeeds(seed_, params_.maxTrees * 2);
    shuffleRandom_ = std::make_unique<LibcRandom>(1024);
}

SomforestfitAlgo::~SomforestfitAlgo() {
    if (tuningStream_) fclose(tuningStream_);
}

void SomforestfitAlgo::readParamFile() {
    json doc;
    {
        std::ifstream in(paramFile_);
        if (!in)
            throw std::invalid_argument(
                errorMessage("%s: Failed to open file %s: %s\n", name.c_str(), paramFile_.c_str(), strerror(errno)));
        try {
            doc = json::parse(in);
        } catch (const json::exception& e) {
            throw std::invalid_argument(e.what());
        }
    }
    auto has = [&doc](const char* key) { return doc.is_object() && doc.contains(key); };

    if (!has("TruthVCF") || !has("InputVCF"))
        throw std::invalid_argument("Missing required inputs in Model Parameters File.");
    truthVcfs_ = piecesOf(doc["TruthVCF"]);
    inputVcfs_ = piecesOf(doc["InputVCF"]);
    if (truthVcfs_.size() != inputVcfs_.size())
        throw std::invalid_argument(name + ": Number of thruth VCF files do not match number of training VCF files.");

    for (size_t i = 0; i < truthVcfs_.size(); ++i) {
        for (const std::string* path : {&truthVcfs_[i], &inputVcfs_[i]})
            if (!checkVcfContigs(ctx->reference, path->c_str(), true))
                throw std::invalid_argument(name + ": Contigs in vcf " + *path + " are not compatible with reference");
        for (int truth : {1, 0}) {
            const std::string& path = truth ? truthVcfs_[i] : inputVcfs_[i];
            auto cache = std::make_unique<VCFCache>(path.c_str());
            TrainingVcf& vcf = inputs_.emplace_back();
            vcf.cache = cache.get();
            vcf.header = std::make_unique<VCFHeader>();
            cache->readHeader(*vcf.header);
            vcf.isTruth = truth;
            (truth ? truthCaches_ : inputCaches_).push_back(std::move(cache));
            inputPaths.push_back(path);
        }
    }

    if (!has("Model_Params_File"))
        throw std::invalid_argument(name + ": Please provide a path to output model file by adding Model_Params_File.");
    modelFile_ = textOf(doc["Model_Params_File"]);
    outputPaths.push_back(modelFile_);
    if (has("Tuning_Info")) {
        tuningFile_ = textOf(doc["Tuning_Info"]);
        tuningEnabled_ = true;
        outputPaths.push_back(tuningFile_);
    }

    if (has("Features")) {
        snpFeatures_ = piecesOf(doc["Features"]);
        indelFeatures_ = snpFeatures_;
    } else {
        if (!has("FeaturesINDEL") || !has("FeaturesSNP"))
            throw std::invalid_argument(name + ": Features should be specified in Model Parameters File.");
        snpFeatures_ = piecesOf(doc["FeaturesSNP"]);
        indelFeatures_ = piecesOf(doc["FeaturesINDEL"]);
    }

    if (has("Preset_Params") && doc["Preset_Params"].is_object()) {
        const json& preset = doc["Preset_Params"];
        // Whole numbers are cut toward zero, as a C cast of the double does;
        // one that no int holds is refused rather than wrapped.
        auto integer = [&](const char* key, int& target) {
            if (!preset.contains(key)) return;
            const json& value = preset[key];
            if (!value.is_number()) throwType("number", value);
            const double v = std::trunc(value.get<double>());
            if (!(v >= INT_MIN && v <= INT_MAX))
                throw std::invalid_argument(name + ": Preset_Params " + key + " is out of range");
            target = static_cast<int>(v);
        };
        auto real = [&](const char* key, float& target) {
            if (preset.contains(key)) target = floatOf(preset[key]);
        };
        auto flag = [&](const char* key, bool& target) {
            if (preset.contains(key)) target = boolOf(preset[key]);
        };
        integer("max_depth", params_.maxDepth);
        integer("min_sample_count", params_.minSampleCount);
        real("regression_accuracy", params_.regressionAccuracy);
        flag("use_surrogates", params_.useSurrogates);
        integer("max_categories", params_.maxCategories);
        flag("cal_var_importance", params_.calcVarImportance);
        integer("nactive_vars", params_.activeVarCount);
        integer("max_num_of_tree_in_the_forest", params_.maxTrees);
        real("forest_accuracy", params_.forestAccuracy);
        real("Training_Percentage", trainingPercentage_);
    }
    // No share of the samples to train on, or no tree, leaves nothing to
    // train: refused before the traversal rather than after it.
    if (!(trainingPercentage_ > 0))
        throw std::invalid_argument(name + ": Preset_Params Training_Percentage must be above 0");
    if (params_.maxTrees < 1)
        throw std::invalid_argument(name + ": Preset_Params max_num_of_tree_in_the_forest must be at least 1");

    trainingModel_ = std::make_unique<Somforestfit>(inputs_, snpFeatures_, indelFeatures_);

    // Outputs are made by open and close; a path that cannot be written
    // fails here, before the traversal and the training.
    checkCreatable(modelFile_);
    if (tuningEnabled_ && outputCreatable(tuningFile_) != 0)
        throw std::runtime_error("Failed to open the tuning info file to write.");
}

void SomforestfitAlgo::checkCreatable(const std::string& path) const {
    if (int err = outputCreatable(path))
        throw std::invalid_argument(name + ": cannot open file " + path + ", " + strerror(err));
}

std::vector<int> SomforestfitAlgo::drawTreeSeeds(int seed, int count) {
    uint64_t state = static_cast<uint64_t>(static_cast<int64_t>(seed));
    if (state == 0) state = 0xffffffffu;
    std::vector<int> seeds;
    seeds.reserve(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        state = (state & 0xffffffffu) * kRngMultiplier + (state >> 32);
        seeds.push_back(static_cast<int>(static_cast<uint32_t>(state)));
    }
    return seeds;
}

void SomforestfitAlgo::open() {
    if (ctx->mode == HELP_MODE) return;
    trainingModel_->reset();
    if (tuningEnabled_ && !(tuningStream_ = fopen(tuningFile_.c_str(), "w")))
        throw std::runtime_error("Failed to open the tuning info file to write.");
}

Algo::Engine* SomforestfitAlgo::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

void SomforestfitAlgo::accumulate(const Shard*, Algo::Result* base) {
    if (!base) return;
    std::unique_ptr<Result> result(static_cast<Result*>(base));
    // The engines' model copies make Somforestfit results only; the result
    // is ours, so its rows are moved, not copied.
    if (result->samples) trainingModel_->mergeTaking(dynamic_cast<Somforestfit::Result&>(*result->samples));
}

void SomforestfitAlgo::close() {
    if (!dumpPath_.empty()) writeDump();
    // Until the forests are trained here, say so rather than end as if the
    // model had been written.
    fprintf(stderr, "Warning: %s: forest training is not available yet; %s was not written\n", name.c_str(),
            modelFile_.c_str());
}

void SomforestfitAlgo::writeDump() const {
    FILE* out = fopen(dumpPath_.c_str(), "w");
    bool ok = out && trainingModel_->writeSamples(out);
    int err = ok ? 0 : errno;
    if (out && fclose(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return;
    // A table cut short would pass for the whole sample set; only a regular
    // file is removed (never a device such as /dev/full).
    struct stat st;
    if (out && stat(dumpPath_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(dumpPath_.c_str());
    throw std::runtime_error(
        errorMessage("%s: Failed to write file %s: %s\n", name.c_str(), dumpPath_.c_str(), strerror(err)));
}

static TemplateAlgoBuilder<SomforestfitAlgo> builder("Somforestfit", "Somforestfit");

// ---- the engine ----

SomforestfitAlgo::Engine::Engine(AlgoContext* ctx, SomforestfitAlgo* algo) : Algo::Engine(ctx, algo) {
    for (size_t i = 0; i < algo->truthCaches_.size(); ++i) {
        truthCaches_.push_back(std::make_unique<VCFCache>(*algo->truthCaches_[i], ctx->reference));
        inputCaches_.push_back(std::make_unique<VCFCache>(*algo->inputCaches_[i], ctx->reference));
    }
    model_ = algo->trainingModel_->clone();
}

void SomforestfitAlgo::Engine::start() {
    Algo::Engine::start();
    for (auto& cache : inputCaches_) cache->setContig(ctx->shard.contig);
    for (auto& cache : truthCaches_) cache->setContig(ctx->shard.contig);
    model_->reset();
}

void SomforestfitAlgo::Engine::step(uint32_t from, uint32_t to) {
    // No reads are needed.
    needFrom = to;
    // A truth record is seen in every window it overlaps, so that it can
    // label a call starting there; a call is one sample, taken in the window
    // that holds its start.
    events_.clear();
    for (size_t pair = 0; pair < truthCaches_.size(); ++pair) {
        found_.clear();
        truthCaches_[pair]->advance(from, to);
        truthCaches_[pair]->query(from, to, found_);
        for (const VCFCache::Event* e : found_)
            events_.push_back({uint32_t(e->start), uint32_t(e->end), int(2 * pair), uint32_t(events_.size()), e});
        found_.clear();
        inputCaches_[pair]->advance(from, to);
        inputCaches_[pair]->query(from, to, found_);
        for (const VCFCache::Event* e : found_)
            if (uint32_t(e->start) >= from)
                events_.push_back(
                    {uint32_t(e->start), uint32_t(e->end), int(2 * pair + 1), uint32_t(events_.size()), e});
    }
    // The pairs' records in one order: by start first, so the samples of a
    // shard stand in genome order whatever the window size (pair by pair
    // within each window, they would interleave by window). Each pair keeps
    // its own last truth record, so labels do not change. Records equal in
    // start, end and input keep file order, so runs repeat.
    std::sort(events_.begin(), events_.end(), [](const Tagged& a, const Tagged& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.end != b.end) return a.end < b.end;
        if (a.input != b.input) return a.input < b.input;
        return a.order < b.order;
    });
    for (const Tagged& t : events_) model_->collect(t.input, *t.event);
}

Algo::Result* SomforestfitAlgo::Engine::stop() { return new Result(model_->newResult()); }
