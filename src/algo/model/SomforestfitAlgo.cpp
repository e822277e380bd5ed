/*
 * Trains one random forest for SNP samples and one for INDEL samples from pairs of truth and
 * call-set VCFs, and writes both with their cutoffs to a model file. The constructor reads the
 * options and the JSON parameters and draws the tree seeds; the engines collect samples shard by
 * shard, and accumulate appends them to trainingModel_. The training itself waits for close, which
 * handles the types in turn: split the samples, train one-tree forests as pool tasks, merge them
 * and choose a cutoff. Both types draw from one shuffle generator and fill lists by position, so
 * their order must not change.
 */
#include "algo/model/SomforestfitAlgo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/DataReader.h"
#include "algo/ModelFile.h"
#include "algo/model/ForestPayload.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "base/coop/thread_coop.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/vcf/VCFHeader.h"

using nlohmann::json;

namespace {

const char kSomforestfitAlgoUsage[] =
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

// Whole numbers pass too, so 1 is read as 1.0f, while the text "1" is refused.
float floatOf(const json& value) {
    if (!value.is_number()) throwType("number", value);
    return value.get<float>();
}

// Lists are given as one comma-separated string. A JSON array is refused by textOf with "type must
// be string, but is array".
std::vector<std::string> piecesOf(const json& value) {
    std::vector<std::string> pieces;
    splitString(textOf(value).c_str(), ",", pieces);
    return pieces;
}

}  // namespace

class SomforestfitAlgo::Result : public Algo::Result {
public:
    // With 8-byte doubles, a shard of 100 rows of 10 features reports 1024 + 100 * (64 + 80) =
    // 15424 bytes.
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

// One worker's copies of every pair's two caches and of the model. The clone gathers one shard's
// samples between start and stop.
class SomforestfitAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, SomforestfitAlgo* algo);
    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

private:
    // A record with the keys it is sorted by. The event pointer comes from a cache query and is
    // used within the same step; the list is cleared before the next window's queries.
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
    // The defaults must be in place before readParamFile runs, since it overwrites just those
    // parameters whose keys Preset_Params holds.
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
        .usage(kSomforestfitAlgoUsage)
        .unknownOptionText(": unkown option")
        .outputs(0, -1);
    // On a false return nothing below has run, so trainingModel_ and shuffleRandom_ stay null;
    // open checks for help mode before it uses the model.
    if (!options.parse(*this, argc, argv)) return;
    if (!options.args().empty()) throw std::invalid_argument(name + ": extra argument");
    if (!ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));
    if (paramFile_.empty()) throw std::invalid_argument(name + ": no param file available");
    if (!dumpPath_.empty()) checkCreatable(dumpPath_);

    readParamFile();

    // The tree count is final only after the parameter file is read. The default of 100 trees
    // draws 200 seeds: 0 to 99 for the SNP forest, 100 to 199 for the INDEL forest.
    treeSeeds_ = drawTreeSeeds(seed_, int64_t(params_.maxTrees) * Somforestfit::kTypes);
    // Built from a constant and not from seed_, so the seed option changes the trees but not the
    // way the samples are split.
    shuffleRandom_ = std::make_unique<LibcRandom>(1024);
}

SomforestfitAlgo::~SomforestfitAlgo() {
    // close only flushes the report, so the stream is closed here whether the training succeeded
    // or not.
    if (tuningStream_) fclose(tuningStream_);
}

// Fills the inputs, the paths, the feature lists and params_, then compiles the features, which
// needs the headers read on the way. It runs inside the constructor, so whatever it refuses ends
// the run before the traversal.
void SomforestfitAlgo::readParamFile() {
    json doc;
    {
        // Read through the door (gzip or plain, whatever the name), parsed
        // from memory, so that a refusal names the option and the file.
        int openError = 0;
        const std::string text =
            readWholeFile(paramFile_, ReadRole(readkind::kParameters, name + ": --param"), openError);
        if (openError)
            throw std::invalid_argument(errorMessage("%s: Failed to open file %s: %s\n", name.c_str(),
                                                     paramFile_.c_str(), strerror(openError)));
        try {
            doc = json::parse(text);
        } catch (const json::exception& e) {
            throw std::invalid_argument(errorMessage("%s: --param %s is not JSON: %s\n", name.c_str(),
                                                     displayName(paramFile_).c_str(), e.what()));
        }
    }
    // The text may parse to something other than an object, such as a list or a number. Every key
    // then counts as missing, and the first check below reports it.
    auto has = [&doc](const char* key) { return doc.is_object() && doc.contains(key); };

    if (!has("TruthVCF") || !has("InputVCF"))
        throw std::invalid_argument("Missing required inputs in Model Parameters File.");
    truthVcfs_ = piecesOf(doc["TruthVCF"]);
    inputVcfs_ = piecesOf(doc["InputVCF"]);
    // The lists are paired by position, so the loop below may index both with i only because their
    // lengths agree.
    if (truthVcfs_.size() != inputVcfs_.size())
        throw std::invalid_argument(name + ": Number of thruth VCF files do not match number of training VCF files.");

    for (size_t i = 0; i < truthVcfs_.size(); ++i) {
        for (const std::string* path : {&truthVcfs_[i], &inputVcfs_[i]})
            if (!checkVcfContigs(ctx->reference, path->c_str(), true))
                throw std::invalid_argument(name + ": Contigs in vcf " + *path + " are not compatible with reference");
        // Truth goes first, so pair i fills inputs_[2i] and inputs_[2i + 1]. Engine::step and
        // Somforestfit::collect work out the pair and the role of a file from that numbering.
        for (int truth : {1, 0}) {
            const std::string& path = truth ? truthVcfs_[i] : inputVcfs_[i];
            auto cache = std::make_unique<VCFCache>(path.c_str());
            TrainingVcf& vcf = inputs_.emplace_back();
            // This pointer stays good when the unique_ptr is moved into its list below, because
            // the cache object itself does not move.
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

    // Features takes precedence: when it is present, the two keys per type are not read.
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
        // A value the trainer cannot use is refused here, before the
        // traversal, rather than by the training after it.
        auto outside = [&](const char* key, const json& value, const std::string& reason) {
            return std::invalid_argument(name + ": " + paramFile_ + ": Preset_Params " + key + " " + value.dump() +
                                         " is " + reason);
        };
        // A reader adds its key even when the file lacks it, because the check for unknown keys
        // needs the full list, and so does its message.
        std::vector<std::string> known;  // the keys read below, in order
        // Whole numbers are cut toward zero, as a C cast of the double does;
        // one that no int holds is refused rather than wrapped.
        auto integer = [&](const char* key, int& target, const OptionRange& range) {
            known.push_back(key);
            if (!preset.contains(key)) return;
            const json& value = preset[key];
            if (!value.is_number()) throwType("number", value);
            // The cut comes before the range check, so a max_categories of 1.9 becomes 1 and is
            // refused, while 2.9 becomes 2 and is accepted.
            const double v = std::trunc(value.get<double>());
            // The bounds are tested on the double, because casting a value that no int holds is
            // undefined. The negated form also refuses a NaN, for which both comparisons are
            // false.
            if (!(v >= INT_MIN && v <= INT_MAX) || !range.holds(v))
                throw outside(key, value, range.integerReason(INT_MIN, INT_MAX));
            target = static_cast<int>(v);
        };
        auto real = [&](const char* key, float& target, const OptionRange& range) {
            known.push_back(key);
            if (!preset.contains(key)) return;
            // The range is checked on the float that will be stored. A Training_Percentage of
            // 1e-60 is above 0 as a double but becomes 0 as a float, and is refused.
            const float v = floatOf(preset[key]);
            if (!range.holds(v)) throw outside(key, preset[key], range.doubleReason());
            target = v;
        };
        auto flag = [&](const char* key, bool& target) {
            known.push_back(key);
            if (preset.contains(key)) target = boolOf(preset[key]);
        };
        integer("max_depth", params_.maxDepth, OptionRange::count());
        integer("min_sample_count", params_.minSampleCount, OptionRange::count());
        real("regression_accuracy", params_.regressionAccuracy, OptionRange::atLeast(0));
        flag("use_surrogates", params_.useSurrogates);
        // A categorical split needs two categories at least.
        integer("max_categories", params_.maxCategories, OptionRange::atLeast(2));
        flag("cal_var_importance", params_.calcVarImportance);
        // Below 1: the square root of the feature count.
        integer("nactive_vars", params_.activeVarCount, OptionRange::finite());
        // Each tree is a pool task with a seed and a text of its own.
        integer("max_num_of_tree_in_the_forest", params_.maxTrees, OptionRange::between(1, kMaxTrees));
        real("forest_accuracy", params_.forestAccuracy, OptionRange::atLeast(0));
        // No share of the samples to train on leaves nothing to train; above
        // 1, every sample trains.
        real("Training_Percentage", trainingPercentage_, OptionRange::above(0));
        // A misspelt key would leave its default in place without a word.
        for (const auto& item : preset.items()) {
            if (std::find(known.begin(), known.end(), item.key()) != known.end()) continue;
            std::string keys;
            for (const std::string& k : known) keys += (keys.empty() ? "" : ", ") + k;
            throw std::invalid_argument(name + ": " + paramFile_ + ": Preset_Params holds the unknown key \"" +
                                        item.key() + "\": its keys are " + keys);
        }
    }

    // inputs_ must be complete by now: the model keeps a reference to it, sizes its truth records
    // from its length and compiles the features against the call sets' headers.
    trainingModel_ = std::make_unique<Somforestfit>(inputs_, snpFeatures_, indelFeatures_);

    // Outputs are made by open and close; a path that cannot be written
    // fails here, before the traversal and the training.
    checkCreatable(modelFile_);
    if (int err = tuningEnabled_ ? outputCreatable(tuningFile_) : 0)
        throw std::runtime_error("Failed to open the tuning info file to write. " + tuningFile_ + ": " + strerror(err));
}

void SomforestfitAlgo::checkCreatable(const std::string& path) const {
    if (int err = outputCreatable(path))
        throw std::invalid_argument(name + ": cannot open file " + path + ", " + strerror(err));
}

// A multiply-with-carry generator: the low 32 bits of the state are the number drawn, the high 32
// bits the carry into the next step. The list depends on the seed and the count alone, so a run
// can be repeated with any number of threads.
std::vector<int> SomforestfitAlgo::drawTreeSeeds(int seed, int64_t count) {
    // The sign is extended first, so a seed of -1 sets all 64 bits and begins with a full carry,
    // unlike 4294967295 would.
    uint64_t state = static_cast<uint64_t>(static_cast<int64_t>(seed));
    // A state of 0 would yield 0 at every step and give all trees the same seed.
    if (state == 0) state = 0xffffffffu;
    std::vector<int> seeds;
    // A negative count would turn into a huge size_t, so it is raised to 0; the loop then draws
    // nothing.
    seeds.reserve(size_t(std::max<int64_t>(count, 0)));
    for (int64_t i = 0; i < count; ++i) {
        // The sum cannot overflow, as the multiplier is below 2^32 and so is the carry. From seed
        // 1 the first state is 4164903690, which does not fit a positive int and comes out as
        // -130063606.
        state = (state & 0xffffffffu) * kRngMultiplier + (state >> 32);
        seeds.push_back(static_cast<int>(static_cast<uint32_t>(state)));
    }
    return seeds;
}

void SomforestfitAlgo::open() {
    if (ctx->mode == HELP_MODE) return;
    trainingModel_->reset();
    // Created through the run's file list: a run that fails takes the
    // report back with the model it would have gone with.
    if (tuningEnabled_ && !(tuningStream_ = fopenCreated(tuningFile_)))
        throw std::runtime_error("Failed to open the tuning info file to write. " + tuningFile_ + ": " +
                                 strerror(errno));
}

Algo::Engine* SomforestfitAlgo::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

void SomforestfitAlgo::accumulate(const Shard*, Algo::Result* base) {
    if (!base) return;
    std::unique_ptr<Result> result(static_cast<Result*>(base));
    // The engines' model copies make Somforestfit results only; the result
    // is ours, so its rows are moved, not copied.
    if (result->samples) trainingModel_->mergeTaking(dynamic_cast<Somforestfit::Result&>(*result->samples));
}

// Runs the training once the samples of all shards are merged. The model is written last, so a
// failed training, dump or report ends the run before the model file is begun.
void SomforestfitAlgo::close() {
    try {
        // Index order matters: trainType appends its sets and probabilities, so the place of an
        // entry is its type, and the second type's shuffles carry on from where the first type's
        // ended.
        for (size_t k = 0; k < Somforestfit::kTypes; ++k) {
            printMessage("Start building %s Model.\n", kForestVariantTypes[k]);
            trainType(k);
        }
    } catch (...) {
        // The samples tell why a type could not be trained; its rows carry
        // no set and no probability.
        if (tuningStream_) fflush(tuningStream_);
        if (!dumpPath_.empty()) writeDump(false);
        throw;
    }
    if (!dumpPath_.empty()) writeDump(true);
    // tune does not look at what fputs returns, so write errors are gathered here: fflush finds
    // those of the text still buffered, ferror those of earlier writes.
    if (tuningEnabled_ && (fflush(tuningStream_) != 0 || ferror(tuningStream_)))
        throw std::runtime_error(
            errorMessage("%s: Failed to write file %s: %s\n", name.c_str(), tuningFile_.c_str(), strerror(errno)));
    writeModel();
}

void SomforestfitAlgo::tune(const std::string& text) {
    if (tuningEnabled_ && tuningStream_) fputs(text.c_str(), tuningStream_);
}

// Candidate cutoffs in rising order from 0.02 to at most 0.98, which chooseCutoff relies on when
// scores tie.
std::vector<float> SomforestfitAlgo::cutoffGrid() {
    std::vector<float> grid;
    // Each sum is made in double and rounded to float before the next, so the rounding builds up
    // along the grid. Computing i * 0.02 instead could shift values slightly, and with them the
    // cutoff stored in the model.
    for (float c = 0.02f; static_cast<double>(c) <= 0.98; c = static_cast<float>(static_cast<double>(c) + 0.02))
        grid.push_back(c);
    return grid;
}

namespace {

// Set names of the dump, by the split's code.
const char* const kSetNames[] = {"training", "cutoff", "test", "left_out"};
// The codes index kSetNames, so both lists must keep the same order.
enum : unsigned char { kTraining, kCutoffSet, kTestSet, kLeftOut };

// Fisher-Yates from the front, as the trainer has always drawn it.
template <class T>
void shuffleList(std::vector<T>& list, LibcRandom& random) {
    // Place i is swapped with a place from 0 to i. A number is drawn even when the two coincide,
    // so a list of n always uses n - 1 draws and the generator's state afterwards depends on the
    // lengths alone.
    for (size_t i = 1; i < list.size(); ++i) {
        const size_t j = static_cast<size_t>(random.next()) % (i + 1);
        if (i != j) std::swap(list[i], list[j]);
    }
}

}  // namespace

// A setting of 1 or more is taken as it stands. With 10 features, the default of -1 gives the
// square root 3.16 rounded up, which is 4.
int SomforestfitAlgo::activeVarCount(int nactive, size_t features) {
    return nactive >= 1 ? nactive : static_cast<int>(std::ceil(std::sqrt(static_cast<double>(features))));
}

// Shuffles the row numbers, cuts them into training, cutoff and test rows, and thins the larger
// class of the training rows when the labels are lopsided. The lists hold indices into labels.
// There must be at least one label, as the positive share divides by their count; trainType sees
// to that.
SomforestfitAlgo::SplitLists SomforestfitAlgo::splitSamples(const std::deque<int>& labels, float trainingPercentage,
                                                            LibcRandom& random, std::string& tuningLines) {
    const size_t n = labels.size();
    size_t positives = 0;
    for (int label : labels) positives += label == 1;
    const float fraction = static_cast<float>(static_cast<double>(positives) / static_cast<double>(n));

    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    shuffleList(order, random);

    SplitLists split;
    const float P = trainingPercentage;
    size_t ntrain;
    // With exactly 1, four fifths train and the rest choose the cutoff: 11 samples give ceil(8.8)
    // = 9 and 2. There is no test set.
    if (P == 1) {
        ntrain = static_cast<size_t>(std::ceil(0.8 * static_cast<double>(n)));
        split.cutoff.assign(order.begin() + ntrain, order.end());
    } else if (P < 1) {
        // The rows left over are halved, an odd one going to the test set: 11 samples at 0.5 give
        // ceil(5.5) = 6 for training, 2 for the cutoff and 3 for the test.
        ntrain = static_cast<size_t>(std::ceil(P * static_cast<float>(n)));
        const size_t h = (n - ntrain) / 2;
        split.cutoff.assign(order.begin() + ntrain, order.begin() + ntrain + h);
        split.test.assign(order.begin() + ntrain + h, order.end());
    } else {
        // Above 1, every row both trains and helps to choose the cutoff, and the test set stays
        // empty.
        ntrain = n;
        split.cutoff = order;
    }
    split.training.assign(order.begin(), order.begin() + ntrain);

    const double fractionWide = fraction;
    // The share was rounded to float before this comparison in double. 4 positives of 5 become
    // about 0.800000012 and count as above 0.8, while 1 of 5 becomes about 0.200000003 and is not
    // below 0.2.
    if (!(fractionWide < 0.2 || fractionWide > 0.8)) return split;
    std::ostringstream line;
    line << "WARNING: The input data are highly imbalanced."
         << " Positive cases percentage is: " << fractionWide << " This might lead to prediction failure."
         << " The software will rebalance the training sample.\n";
    std::vector<size_t> pos, neg;
    // Only the training rows are rebalanced. The cutoff and test rows keep the mix of the input,
    // so the scores are measured on that mix.
    for (size_t s : split.training) {
        if (labels[s] == 1)
            pos.push_back(s);
        else if (labels[s] == 0)
            neg.push_back(s);
    }
    std::vector<size_t>& list = split.training;
    list.clear();
    if (pos.size() < neg.size()) {
        // At most two negatives are kept per positive: 10 positives and 500 negatives leave 20 +
        // 10 = 30 rows. Without a positive m is 0 and the list comes out empty, which trainType
        // refuses.
        const size_t m = std::min(neg.size(), 2 * pos.size());
        // This shuffle also advances the shared generator, so dropping it would change the split
        // of the type trained next.
        shuffleList(neg, random);
        list.assign(neg.begin(), neg.begin() + m);
        list.insert(list.end(), pos.begin(), pos.end());
        line << "REBALANCE: positive cases-" << pos.size() << " | negative cases-" << m;
    } else {
        // The same limit the other way round. This branch also takes equal counts, where the
        // minimum keeps both classes whole.
        const size_t m = std::min(pos.size(), 2 * neg.size());
        shuffleList(pos, random);
        list.assign(pos.begin(), pos.begin() + m);
        list.insert(list.end(), neg.begin(), neg.end());
        line << "REBALANCE: positive cases-" << m << " | negative cases-" << neg.size();
    }
    line << " | total-" << list.size() << "\n";
    tuningLines += line.str();
    return split;
}

// Trains a forest on one seed and returns it as text; it runs as a pool task. The training data is
// shared and only read here, while the forest is local to the task, so the progress counters are
// the only state that tasks change together.
std::string SomforestfitAlgo::trainTree(const SampleMatrix& train, const ForestParams& treeParams, int seed) {
    // Seeding comes right before the training and on the same thread, so the tree depends on its
    // seed and not on what the thread ran earlier.
    RandomForest::seedThreadGenerator(seed);
    RandomForest forest;
    // One entry per feature column and a last one for the label: 10 features make eleven entries,
    // ten of 0 and a final 1.
    std::vector<unsigned char> varTypes(train.cols + 1, 0);
    varTypes.back() = 1;
    if (!forest.train(train.x.data(), train.y.data(), train.missing.data(), train.rows, train.cols, varTypes,
                      treeParams))
        throw std::runtime_error("Failed to train model");
    std::string text = forest.write();

    // A line for each tenth reached; the task that finds the count past the
    // next mark prints and moves the mark beyond the count, so that tasks
    // finishing together lose no line and the last one always prints 100%.
    const int done = ++progressCount_;
    // Tested once without the lock, so that tasks short of the mark do not wait, and again under
    // it, since another task may have printed and moved the mark in between.
    if (nextReport_.load() <= done) {
        std::lock_guard<std::mutex> lock(progressMutex_);
        const int count = progressCount_.load();
        if (nextReport_.load() <= count) {
            printMessage("progress %d%% \n", static_cast<int>(std::ceil(count * 100.0 / treeTotal_)));
            // With 25 trees the step is ceil(2.5) = 3 and the marks run 3, 6 and so on to 24, then
            // 25. If 7 trees are done when the mark is 3, it moves past 6 to 9.
            const int step = static_cast<int>(std::ceil(0.1 * treeTotal_));
            int next = nextReport_.load();
            while (next <= count && next < treeTotal_) next = std::min(next + step, treeTotal_);
            // Once the last tree is counted the mark goes one above the total, which no count
            // reaches, so 100% is printed once.
            nextReport_ = next <= count ? treeTotal_ + 1 : next;
        }
    }
    return text;
}

// Turns the samples of type k into a matrix, splits them, trains and merges the trees, and chooses
// the cutoff. The sets are recorded before the training and the probabilities after it, so a type
// that fails has an entry in sampleSet_ but none in sampleProb_, which is how writeDump tells it
// apart.
void SomforestfitAlgo::trainType(size_t k) {
    const Somforestfit::TypeSamples& typeSamples = trainingModel_->samples()[k];
    const char* typeName = kForestVariantTypes[k];
    const size_t n = typeSamples.labels.size();
    // Must come first: the column count is read from the first row, and the split divides by the
    // number of samples.
    if (n == 0) throw std::runtime_error(name + ": no " + typeName + " samples to train on");
    SampleMatrix all;
    all.rows = n;
    all.cols = typeSamples.features[0].size();
    const size_t F = all.cols;
    all.x.resize(n * F);
    all.y.resize(n);
    all.missing.resize(n * F);
    for (size_t r = 0; r < n; ++r) {
        const std::vector<double>& row = typeSamples.features[r];
        for (size_t c = 0; c < F; ++c) {
            // The first row sets the width; a shorter row is filled up with missing values.
            const double v = c < row.size() ? row[c] : NAN;
            all.x[r * F + c] = static_cast<float>(v);
            all.missing[r * F + c] = std::isnan(v) ? 1 : 0;
        }
        all.y[r] = static_cast<float>(typeSamples.labels[r]);
    }
    const ForestParams& p = params_;
    const int activeVars = activeVarCount(p.activeVarCount, F);
    std::string tuningLines;
    const SplitLists split = splitSamples(typeSamples.labels, trainingPercentage_, *shuffleRandom_, tuningLines);
    const std::vector<size_t>& trainList = split.training;
    const std::vector<size_t>& cutoffSet = split.cutoff;
    const std::vector<size_t>& testSet = split.test;
    // Rows start as left out, and those that end up in none of the three lists keep that mark.
    std::vector<unsigned char>& sets = sampleSet_.emplace_back(n, kLeftOut);
    for (size_t s : cutoffSet) sets[s] = kCutoffSet;
    for (size_t s : testSet) sets[s] = kTestSet;
    // Training is marked last because the lists may overlap. With a Training_Percentage above 1
    // the cutoff list holds every row, so a trained row reads as training, and a row dropped by
    // the rebalancing reads as cutoff.
    for (size_t s : trainList) sets[s] = kTraining;

    std::ostringstream line;
    line << tuningLines;
    line << "Params used:"
         << " max depth: " << p.maxDepth << ", min sample count: " << p.minSampleCount
         << ", regression accuracy: " << static_cast<double>(p.regressionAccuracy)
         << ", use surrogates: " << p.useSurrogates << ", max categories: " << p.maxCategories
         << ", cal var importance: " << p.calcVarImportance << ", nactive vars: " << activeVars
         << ", max num of tree in the forest: " << p.maxTrees
         << ", forest accuracy: " << static_cast<double>(p.forestAccuracy)
         << ", training sample number: " << trainList.size() << ", \n";
    line << "Dimension of X " << n << "," << F << "\n"
         << "Dimension of Y " << n << "," << 1 << "\n";
    line << "Dimension of X_train " << trainList.size() << "," << F << "\n"
         << "Dimension of Y_train " << trainList.size() << "," << 1 << "\n";
    // Reported before the checks below, so the tuning file shows the sizes even when the type is
    // then refused.
    tune(line.str());

    // A forest of one class can give no class probabilities.
    bool twoLabels = false;
    // An empty list never enters the loop, so trainList[0] is not read before the check for
    // emptiness.
    for (size_t s : trainList) twoLabels |= typeSamples.labels[s] != typeSamples.labels[trainList[0]];
    if (trainList.empty())
        throw std::runtime_error(name + ": no " + typeName + " training samples are left after rebalancing");
    if (!twoLabels)
        throw std::runtime_error(name + ": the " + typeName +
                                 " training samples hold a single label value; a forest needs both classes");

    SampleMatrix train;
    train.rows = trainList.size();
    train.cols = F;
    train.x.resize(train.rows * F);
    train.y.resize(train.rows);
    train.missing.resize(train.rows * F);
    for (size_t u = 0; u < trainList.size(); ++u) {
        const size_t s = trainList[u];
        // Row u of the training matrix is row trainList[u] of the full one. With 10 features,
        // sample 7 is copied from the cells 70 to 79.
        std::copy_n(all.x.begin() + s * F, F, train.x.begin() + u * F);
        std::copy_n(all.missing.begin() + s * F, F, train.missing.begin() + u * F);
        train.y[u] = all.y[s];
    }

    ForestParams treeParams = p;
    treeParams.activeVarCount = activeVars;
    // Each task trains a single tree; the full count lives on in T and in the number of tasks.
    treeParams.maxTrees = 1;
    const int T = p.maxTrees;
    // The tasks read these three, so they are set before the first is submitted, and set anew
    // because the other type's run leaves its own values behind.
    treeTotal_ = T;
    progressCount_ = 0;
    nextReport_ = static_cast<int>(std::ceil(0.1 * T));
    // Sized in advance so that each task writes an element of its own. That needs no lock and
    // keeps the trees in index order, whichever finishes first.
    std::vector<std::string> texts(static_cast<size_t>(T));
    std::vector<std::future<void>> tasks;
    tasks.reserve(texts.size());
    for (int t = 0; t < T; ++t) {
        // With 100 trees per type, tree 3 of type 1 takes seed 103.
        const int seed = treeSeeds_[static_cast<size_t>(t) + static_cast<size_t>(T) * k];
        tasks.push_back(ctx->coop->submit([this, &train, &treeParams, seed, &texts, t] {
            texts[static_cast<size_t>(t)] = trainTree(train, treeParams, seed);
        }));
    }
    // The tasks hold references to the local matrix, parameters and texts, so they must be done
    // before this function goes on to use or leave them.
    ctx->coop->wait_all(tasks.data(), tasks.data() + tasks.size());

    TypeForest& typeForest = typeForests_[k];
    // The one-tree texts are joined in tree order and read back as a single forest, which serves
    // the scoring here and is written out by writeModel.
    typeForest.forest.read(RandomForest::mergeTexts(texts));
    texts.clear();
    typeForest.modelType = "RF";

    const std::vector<float> grid = cutoffGrid();
    std::vector<float> scores;
    std::vector<double> probs;
    scoreCutoffs(typeForest, all, cutoffSet, grid, scores, probs);
    const float chosen = chooseCutoff(grid, scores);
    typeForest.cutoff = chosen;
    // The test rows have no say in the cutoff. They are scored at the chosen value for the report
    // alone, and testScore is not used further.
    if (!testSet.empty()) {
        tune("Testing data performance:-------\n");
        std::vector<float> testScore;
        scoreCutoffs(typeForest, all, testSet, {chosen}, testScore, probs);
    }
    std::ostringstream last;
    last << "*******Best cutoff chosen is " << static_cast<double>(chosen) << "\n";
    tune(last.str());

    if (!dumpPath_.empty()) {
        std::vector<size_t> everyRow(n);
        for (size_t i = 0; i < n; ++i) everyRow[i] = i;
        std::vector<float> unused;
        const bool tuning = tuningEnabled_;
        tuningEnabled_ = false;
        // Without candidates nothing is scored or reported; the call just fills the new entry of
        // sampleProb_ with a probability for each row, in sample order.
        scoreCutoffs(typeForest, all, everyRow, {}, unused, sampleProb_.emplace_back());
        tuningEnabled_ = tuning;
    }
}

// Asks the forest once for each listed row and then counts the outcome at each candidate, so more
// candidates cost no more votes. probs is replaced and follows the order of list, whereas scores
// is appended to.
void SomforestfitAlgo::scoreCutoffs(const TypeForest& forest, const SampleMatrix& samples,
                                    const std::vector<size_t>& list, const std::vector<float>& candidates,
                                    std::vector<float>& scores, std::vector<double>& probs) {
    // Its wall time is what the training bench reports for scoring.
    OLVEX_PROFILE_SCOPE("scoreCutoffs");
    // Blocks of rows per task: one task per row would cost more in queueing
    // than the row's votes.
    constexpr size_t kBlock = 1024;
    probs.assign(list.size(), 0);
    std::vector<std::future<void>> tasks;
    tasks.reserve(list.size() / kBlock + 1);
    const size_t F = samples.cols;
    // 2500 rows make three tasks: 0 to 1023, 1024 to 2047 and 2048 to 2499. An empty list makes
    // none.
    for (size_t from = 0; from < list.size(); from += kBlock) {
        const size_t to = std::min(list.size(), from + kBlock);
        tasks.push_back(ctx->coop->submit([&, from, to] {
            for (size_t u = from; u < to; ++u) {
                const size_t s = list[u];
                // u is the place in the list and s the row in the matrix. The blocks do not
                // overlap, so tasks write probs without a lock.
                probs[u] = forest.forest.predictProb(samples.x.data() + s * F, samples.missing.data() + s * F);
            }
        }));
    }
    ctx->coop->wait_all(tasks.data(), tasks.data() + tasks.size());

    std::vector<float> labels(list.size());
    for (size_t u = 0; u < list.size(); ++u) labels[u] = samples.y[list[u]];
    for (float c : candidates) {
        const CutoffCounts counts = countAtCutoff(probs, labels, c);
        scores.push_back(counts.score);
        if (tuningEnabled_) tune(cutoffLines(counts, c));
    }
}

SomforestfitAlgo::CutoffCounts SomforestfitAlgo::countAtCutoff(const std::vector<double>& probs,
                                                               const std::vector<float>& labels, float cutoff) {
    CutoffCounts k;
    for (size_t u = 0; u < probs.size(); ++u) {
        // The comparison is strict: a probability equal to the cutoff is predicted as 0.
        const int predicted = probs[u] > cutoff ? 1 : 0;
        const int label = static_cast<int>(labels[u]);
        if (predicted == label)
            (predicted ? k.tp : k.tn)++;
        else
            (predicted ? k.fp : k.fn)++;
    }
    // Recall of the positives plus recall of the negatives less 1: TP 8, FN 2, TN 90 and FP 10
    // give 0.8 + 0.9 - 1 = 0.7. If one class is absent, 0 / 0 makes the score NaN.
    k.score = static_cast<float>(k.tp) / static_cast<float>(k.tp + k.fn) +
              static_cast<float>(k.tn) / static_cast<float>(k.fp + k.tn) - 1.0f;
    return k;
}

// The first of equal scores wins: 0.3, 0.7 and 0.7 at 0.02, 0.04 and 0.06 choose 0.04. A NaN score
// is passed over because it compares false, and if no score is above 0 the cutoff is 0.
float SomforestfitAlgo::chooseCutoff(const std::vector<float>& candidates, const std::vector<float>& scores) {
    float best = 0, chosen = 0;
    for (size_t c = 0; c < candidates.size() && c < scores.size(); ++c)
        if (scores[c] > best) {
            best = scores[c];
            chosen = candidates[c];
        }
    return chosen;
}

std::string SomforestfitAlgo::cutoffLines(const CutoffCounts& k, float cutoff) {
    const float tp = static_cast<float>(k.tp), tn = static_cast<float>(k.tn);
    const float p1 = tp / static_cast<float>(k.tp + k.fp), r1 = tp / static_cast<float>(k.tp + k.fn);
    // The harmonic mean of precision and recall, with 2 * recall written out. TP 8, FP 10 and FN 2
    // give 2 * 0.8 * 0.444 / 1.244, about 0.571.
    const float f1 = 2 * tp / static_cast<float>(k.tp + k.fn) * p1 / (r1 + p1);
    // The same figures with label 0 as the class sought, so the true negatives take the place of
    // the true positives.
    const float p0 = tn / static_cast<float>(k.fn + k.tn), r0 = tn / static_cast<float>(k.fp + k.tn);
    const float f0 = 2 * tn / static_cast<float>(k.fp + k.tn) * p0 / (r0 + p0);
    std::ostringstream line;
    line << "============prediction: TP " << k.tp << ", TN " << k.tn << ", FP " << k.fp << ", FN " << k.fn << "\n"
         << "============cutoff is  " << static_cast<double>(cutoff) << "\n"
         << "============performance is " << static_cast<double>(k.score) << "\n"
         << "1-PRECISION " << static_cast<double>(p1) << "\n"
         << "1-RECALL " << static_cast<double>(r1) << "\n"
         << "1-Fscore " << static_cast<double>(f1) << "\n"
         << "0-PRECISION " << static_cast<double>(p0) << "\n"
         << "0-RECALL " << static_cast<double>(r0) << "\n"
         << "0-Fscore " << static_cast<double>(f0) << "\n";
    return line.str();
}

// Gathers both forests into one payload, so it must run after trainType has filled every entry of
// typeForests_.
void SomforestfitAlgo::writeModel() const {
    ForestPayload payload;
    for (size_t k = 0; k < payload.size(); ++k) {
        const TypeForest& typeForest = typeForests_[k];
        ForestPayloadEntry& entry = payload[k];
        entry.cutoff = typeForest.cutoff;
        entry.modelType = typeForest.modelType;
        entry.forestText = typeForest.forest.write();
        // The feature texts go along in the order of the columns the forest was trained on;
        // reordering them would attach its splits to other features.
        entry.features = std::string(kForestVariantTypes[k]) == "SNP" ? snpFeatures_ : indelFeatures_;
    }
    if (!writeModelFile(modelFile_, forestPayloadHeader(), writeForestPayload(payload)))
        throw std::runtime_error("Failed to open the model file to write.");
}

void SomforestfitAlgo::writeDump(bool fitted) const {
    // The dump of a failed fit is the record of why: the failing run keeps it.
    FILE* out = fopenCreated(dumpPath_, fitted ? OnFailure::remove : OnFailure::keep);
    // Each row also tells its set and the trained forest's probability for
    // it; both are "." in a type whose training failed.
    char number[32];
    auto more = [&](size_t t, size_t i, std::string& line) {
        // An entry in sampleProb_ marks a trained type. If the INDEL training fails, the SNP rows
        // still show their sets and probabilities, and the INDEL rows show dots.
        if (t >= sampleProb_.size()) {
            line += "\t.\t.";
            return;
        }
        line += '\t';
        line += kSetNames[sampleSet_[t][i]];
        line += '\t';
        line.append(number, std::to_chars(number, number + sizeof number, sampleProb_[t][i]).ptr);
    };
    if (!out)
        throw std::runtime_error(
            errorMessage("%s: Failed to open file %s: %s\n", name.c_str(), dumpPath_.c_str(), strerror(errno)));
    bool ok = trainingModel_->writeSamples(out, more);
    // errno is kept at once, because fclose below may overwrite it.
    int err = ok ? 0 : errno;
    // Closing writes out what is still buffered, so a full disk may show up only here. An earlier
    // write error takes precedence.
    if (fclose(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return;
    // A table cut short would pass for the whole sample set; only a regular
    // file is removed (never a device such as /dev/full).
    struct stat st;
    // The unlink is the fallback for the dump of a failed fit, which was created to be kept, when
    // removeCreatedFile returns false.
    if (!removeCreatedFile(dumpPath_) && !fitted && stat(dumpPath_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        unlink(dumpPath_.c_str());
    throw std::runtime_error(
        errorMessage("%s: Failed to write file %s: %s\n", name.c_str(), dumpPath_.c_str(), strerror(err)));
}

static TemplateAlgoBuilder<SomforestfitAlgo> somforestfitAlgoBuilder("Somforestfit", "Somforestfit");

// ---- the engine ----

SomforestfitAlgo::Engine::Engine(AlgoContext* ctx, SomforestfitAlgo* algo) : Algo::Engine(ctx, algo) {
    // readParamFile adds one truth and one input cache per pair, so a single index serves both
    // lists.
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
    // Drops the last truth records along with the samples; positions on another contig could
    // otherwise seem to overlap a call of this shard.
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
        // The size of events_ before the insertion becomes the record's order, which settles ties
        // in the sort.
        for (const VCFCache::Event* e : found_)
            events_.push_back({uint32_t(e->start), uint32_t(e->end), int(2 * pair), uint32_t(events_.size()), e});
        found_.clear();
        inputCaches_[pair]->advance(from, to);
        inputCaches_[pair]->query(from, to, found_);
        // In the window [1000, 2000), a call starting at 990 and ending at 1010 is found but
        // passed over, while a truth record at the same place is taken above.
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
        // At equal positions the truth file, input 2i, comes before its call set, 2i + 1. collect
        // has then already stored the truth record when the matching call is labelled; the other
        // way round the call would get its label from an older one.
        if (a.input != b.input) return a.input < b.input;
        return a.order < b.order;
    });
    for (const Tagged& t : events_) {
        try {
            model_->collect(t.input, *t.event);
        } catch (const DataValueError& e) {
            // Truth files are the even inputs, call sets the odd ones.
            const size_t pair = size_t(t.input) / 2;
            DataPlace(t.input % 2 == 0 ? *truthCaches_[pair] : *inputCaches_[pair], *t.event).refuse(e);
        }
    }
}

// newResult moves the samples out of the clone, and the caller owns the result; accumulate takes
// it over and frees it.
Algo::Result* SomforestfitAlgo::Engine::stop() { return new Result(model_->newResult()); }
