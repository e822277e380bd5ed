/*
 * Gathers the records that variant scoring trains on: reads a call set and optional aggregate VCFs
 * window by window, keeps the records of the chosen class with their annotations, and marks them
 * from resource VCFs with records at the same positions. The constructor checks the options and
 * seeds the random generator; open() then makes the shared caches, which must exist before an
 * engine is built because each engine copies them. Within an engine, start() selects the contig,
 * step() adds and marks one window, and stop() converts the priors and hands over the list.
 * accumulate() joins these results in call order into data_ and resourceMatches_.
 */
#include "algo/mixture/Mixscore.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/mixture/Tranche.h"
#include "algo/mixture/VariantRecords.h"
#include "base/ErrorMessage.h"
#include "base/OptionNumbers.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/StringUtils.h"
#include "readdata/FastaReference.h"

namespace {

const char kMixscoreUsage[] =
    "Usage for %s:\n  olvex -r reference.fa [olvex_options] \\\n"
    "         --algo %s --vcf|-v calls.vcf.gz --var_type SNP \\\n"
    "         --resource resource.vcf.gz --resource_param NAME,known=false,training=true,truth=true,prior=15 \\\n"
    "         --annotation QD --annotation MQ --plot_file plot.txt --tranches_file out.tranches \\\n"
    "         [algo_options] recal.vcf.gz\n\n";

// Each component of a mixture costs a pass over the training data per
// iteration, and a model of thousands never converges in useful time; the
// defaults are 8, 4 and 2.
constexpr int kMaxGaussians = 100;

// The resource flags, in the order of TrainingSource's fields.
const char* const kResourceFlags[] = {"known", "training", "bad", "truth", "consensus"};

}  // namespace

// Turns a Phred prior into log10(p / (1 - p)), where the error probability is a = 10^(-phred / 10)
// and p = 1 - a. Phred 10 gives a = 0.1 and log10(0.9 / 0.1), about 0.954; Phred 2 gives a of
// about 0.631 and a negative result, about -0.233. At Phred 0 p is 0 and the result is minus
// infinity.
double priorLog10Odds(double phred) {
    const double a = std::pow(10.0, -phred / 10.0);
    return std::log10(1 - a) - std::log10(1 - (1 - a));
}

// ---- resources ----

const OptionKeySet& resourceParamKeys() {
    // Built once, on the first call, and shared after that. The constructor declares
    // --resource_param with this same set that TrainingSource::parse reads with, so the declared
    // keys and the accepted ones cannot drift apart.
    static const OptionKeySet keys = [] {
        OptionKeySet set("resource_param");
        for (const char* flag : kResourceFlags) set.boolean(flag);
        // A resource's prior (Phred) only ever raises a call's own prior of
        // 2, so one below 2 (0, the prior of a resource that gives none)
        // changes nothing; its log10 odds stay finite while
        // 10^(-prior / 10) is a normal double.
        set.real("prior", OptionRange::between(0, 3000));
        OptionKeySet::Wording words;
        words.badWord = OptionKeySet::Wording::INVALID;
        return set.wording(words);
    }();
    return keys;
}

// Splits at the first comma: "setA,training=true,prior=15" gives the name "setA", sets training
// and prior, and leaves the other flags at the values they had. Text without a comma is refused,
// so a name alone is not enough.
void TrainingSource::parse(const std::string& text) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        throw std::invalid_argument(
            errorMessage("%s: Failed to parse training data source %s\n", "Mixscole", text.c_str()));
    name = text.substr(0, comma);
    const OptionKeyValues values = resourceParamKeys().read(text.c_str() + comma + 1);
    // Paired by index with kResourceFlags: a flag added to or moved in that table needs the same
    // change here, or a key would set another flag's field.
    bool* const fields[] = {&known, &training, &bad, &truth, &consensus};
    for (size_t i = 0; i < std::size(kResourceFlags); ++i)
        if (const OptionKeyValue* v = values.find(kResourceFlags[i])) *fields[i] = v->boolean();
    if (const OptionKeyValue* v = values.find("prior")) prior = v->real();
}

// Gives an engine a source of its own: a new cache made from this one and bound to the given
// reference, with the settings copied beside it. The cache is dereferenced, so open() must have
// set it first. Fields are copied one by one; a new field of TrainingSource has to be added here
// too, or the engines would see its default.
TrainingSource TrainingSource::copyForThread(FastaReference* reference) const {
    TrainingSource copy;
    copy.cache = std::make_unique<VCFCache>(*cache, reference);
    copy.known = known;
    copy.training = training;
    copy.bad = bad;
    copy.truth = truth;
    copy.consensus = consensus;
    copy.prior = prior;
    copy.name = name;
    return copy;
}

// ---- the algo ----

Mixscore::Mixscore(AlgoContext* ctx, int argc, char** argv)
    : Algo(ctx, argv[0]), ignoredFilters_(std::make_unique<std::set<std::string>>()) {
    modeMask = modeBit(TRAVERSAL_MODE);

    // Working state of the option callbacks below, which capture it by reference and so may run
    // only while this constructor does. The ignored filters reach the member only after all checks
    // have passed.
    std::set<std::string> ignored;
    // --resource and --resource_param form a pair by their order on the command line. A resource
    // sets `pending` and its params clear it, so a second resource before the params, params
    // without a resource, and a resource left over at the end are all refused. This keeps
    // resources_ and resourcePairs_ the same length with matching indexes, which open() relies on.
    std::string pendingResource;
    bool pending = false;

    // The returned callback outlives this call: it keeps a reference to the setting it will write
    // and its own copy of the range. The target must therefore be a member or a local of the
    // constructor, not a temporary.
    auto intOption = [this](const char* option, int& target, const OptionRange& range = OptionRange::finite()) {
        return [this, option, &target, range](const char* arg) {
            target = static_cast<int>(readIntegerOption(name, option, arg, range));
        };
    };
    // A bounded count below 1 (past 64 bits too) is "not an integer >= 1",
    // one above its bound names the whole range.
    auto positiveIntOption = [this](const char* option, int& target, int max = INT_MAX) {
        return [this, option, &target, max](const char* arg) {
            long long v = 0;
            // Text that is no integer at all skips this test and is left for readIntegerOption to
            // judge. With max_gaussians, 0 is refused here as "not an integer >= 1", while 101
            // goes on to the range check of 1 to 100.
            if (readDecimalInteger(arg, v) != EINVAL && v < 1)
                throw OptionError(OptionError::INVALID_VALUE,
                                  numberOutOfRangeMessage(name, option, arg, "not an integer >= 1"));
            target = static_cast<int>(readIntegerOption(name, option, arg, OptionRange::between(1, max)));
        };
    };
    // A NaN or an infinity is no finite value either.
    auto doubleInRange = [this](const char* option, const OptionRange& range, auto store) {
        // What happens to the value is left to `store`, so one reader serves both options that
        // overwrite a single setting and --tranche, which appends a value each time it is given.
        return [this, option, range, store](const char* arg) { store(readRealOption(name, option, arg, range)); };
    };
    auto doubleOption = [&](const char* option, double& target) {
        return doubleInRange(option, OptionRange::finite(), [&target](double v) { target = v; });
    };
    auto nonNegative = [&](const char* option, double& target) {
        return doubleInRange(option, OptionRange::atLeast(0), [&target](double v) { target = v; });
    };
    auto checkedVcf = [this](const char* path, bool reportMissing) {
        // Written as this->ctx because the lambda captures only `this`; the plain name would mean
        // the constructor's parameter, which is not captured.
        if (!checkVcfContigs(this->ctx->reference, path, reportMissing))
            throw std::invalid_argument(name + ": Contigs in vcf " + path + " are not compatible with reference");
    };
    const std::string followText = name + ": --resource_param need follow --resource";

    AlgoOptions options;
    options
        .custom("vcf", 1, "VCF file",
                [&](const char* arg) {
                    checkedVcf(arg, true);
                    inputPath_ = arg;
                })
        .letter('v')
        .readsFile()
        .custom("var_type", 1, "Variant type: SNP, INDEL, or BOTH (default: SNP)",
                [&](const char* arg) {
                    // Case does not matter for the choice, but varTypeText_ keeps the word as
                    // typed. varType_ is later used as a bit mask: addVariants keeps a record when
                    // its class shares a bit with it.
                    if (strcasecmp(arg, "SNP") == 0)
                        varType_ = SNP;
                    else if (strcasecmp(arg, "INDEL") == 0)
                        varType_ = INDEL;
                    else if (strcasecmp(arg, "BOTH") == 0)
                        varType_ = BOTH;
                    else
                        throw std::invalid_argument(invalidValueMessage(name, "var_type", arg));
                    varTypeText_ = arg;
                })
        .words({"SNP", "INDEL", "BOTH"}, AlgoOptions::WordCase::ANY)
        .boundTo(varTypeText_)
        .custom("resource", 1, "Resource VCF file name",
                [&](const char* arg) {
                    if (pending) throw std::invalid_argument(followText);
                    checkedVcf(arg, false);
                    pendingResource = arg;
                    pending = true;
                })
        .readsFile()
        .custom("resource_param", 1, "Resource params, must be paired with --resource",
                [&](const char* arg) {
                    if (!pending) throw std::invalid_argument(followText);
                    // The resource's name and every key are items of their own.
                    const std::string_view text(arg);
                    // The second test catches a name made only of spaces: in "  ,known=true" the
                    // first non-space and the first comma are both at index 2. Text that is all
                    // spaces with no comma is caught as well, since both searches then return
                    // npos. A plain "NAME" gets through here (0 against npos) and is refused by
                    // parse().
                    if (hasEmptyItem(arg, ",") || text.find_first_not_of(' ') == text.find(','))
                        throw std::invalid_argument(name + ": --resource_param holds an empty item in \"" + arg +
                                                    "\": it takes NAME,KEY=VALUE,... with no item empty");
                    resources_.emplace_back().parse(arg);
                    resourcePairs_.emplace_back(pendingResource, arg);
                    pending = false;
                })
        .keys(resourceParamKeys())
        .custom("aggregate_data", 1, "Aggregate VCF file", [&](const char* arg) { aggregatePaths_.push_back(arg); })
        .readsFile()
        .custom("annotation", 1, "Annotation",
                [&](const char* arg) {
                    // The comparison is exact, case included. The list keeps command-line order,
                    // and that order is what readVariantDatum receives for every record.
                    if (std::find(annotations_.begin(), annotations_.end(), arg) != annotations_.end())
                        throw std::invalid_argument(name + ": --annotation " + arg + " duplicated");
                    annotations_.push_back(arg);
                })
        .custom("tranche", 1, nullptr,
                doubleInRange("tranche", OptionRange::between(0, 100), [this](double v) { tranches_.push_back(v); }))
        .readsNumber(true)
        .range(OptionRange::between(0, 100))
        .custom("all_poly", 1, nullptr,
                [&](const char* arg) {
                    if (strcasecmp(arg, "true") != 0 && strcasecmp(arg, "false") != 0)
                        throw std::invalid_argument(invalidValueMessage(name, "all_poly", arg));
                    allPoly_ = strcasecmp(arg, "true") == 0;
                })
        .words({"true", "false"}, AlgoOptions::WordCase::ANY)
        .custom("ignore_input_filters", 1, nullptr,
                [&](const char* arg) {
                    // Repeated options add to the same set, and a name given twice is held once.
                    // "." is VCF's mark for a missing FILTER, not a filter name, so it is dropped:
                    // "q10,.,q10" leaves just q10.
                    std::vector<std::string> names;
                    splitString(arg, ",", names);
                    for (std::string& n : names)
                        if (n != ".") ignored.insert(std::move(n));
                })
        .custom("max_gaussians", 1, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)",
                positiveIntOption("max_gaussians", param_.maxGaussians, kMaxGaussians))
        .readsNumber()
        .range(OptionRange::between(1, kMaxGaussians))
        .custom("max_neg_gaussians", 1, "Maximum of gaussians for the negative model (default: 2)",
                positiveIntOption("max_neg_gaussians", param_.maxNegGaussians, kMaxGaussians))
        .readsNumber()
        .range(OptionRange::between(1, kMaxGaussians))
        .boundTo(param_.maxNegGaussians)
        .custom("srand", 1, "random seed",
                [&](const char* arg) {
                    // Read with the full 64-bit limits, unlike the int settings. A seed of 0 does
                    // not fix the sequence: the end of the constructor replaces it with a random
                    // one.
                    seed_ = readIntegerOption(name, "srand", arg, OptionRange::finite(), LLONG_MIN, LLONG_MAX);
                })
        .readsNumber()
        .range(OptionRange::finite())
        .custom("consistent", 0, nullptr, [this](const char*) { param_.consistent = 1; })
        .custom("partsize", 1, nullptr, positiveIntOption("partsize", param_.partSize))
        .readsNumber()
        .range(OptionRange::atLeast(1))
        .custom("shrinkage", 1, nullptr, doubleOption("shrinkage", param_.shrinkage))
        .readsNumber(true)
        .range(OptionRange::above(0))
        .custom("dirichlet", 1, nullptr, doubleOption("dirichlet", param_.dirichlet))
        .readsNumber(true)
        .range(OptionRange::above(0))
        .custom("prior_counts", 1, nullptr, doubleOption("prior_counts", param_.priorCounts))
        .readsNumber(true)
        .range(OptionRange::above(0))
        .custom("max_mq", 1, "Maximum MQ", nonNegative("max_mq", param_.maxMq))
        .readsNumber(true)
        .range(OptionRange::atLeast(0))
        .custom("kmeans_iter", 1, nullptr, intOption("kmeans_iter", param_.kmeansIter))
        .readsNumber()
        .range(OptionRange::count())
        .custom("max_iter", 1, "Maximum of VBEM iterations (default: 150)", intOption("max_iter", param_.maxIter))
        .readsNumber()
        .range(OptionRange::atLeast(1))
        .boundTo(param_.maxIter)
        .custom("min_iter", 1, nullptr, intOption("min_iter", param_.minIter))
        .readsNumber()
        .range(OptionRange::count())
        .notAbove("min_iter", param_.minIter, "max_iter", param_.maxIter)
        .custom("min_training_variants", 1, nullptr, intOption("min_training_variants", param_.minTrainingVariants))
        .readsNumber()
        .range(OptionRange::count())
        .custom("std_thresh", 1, nullptr, nonNegative("std_thresh", param_.stdThresh))
        .readsNumber(true)
        .range(OptionRange::atLeast(0))
        .custom("prob_tol", 1, nullptr, nonNegative("prob_tol", param_.probTol))
        .readsNumber(true)
        .range(OptionRange::atLeast(0))
        .custom("min_accept_lod", 1, nullptr, doubleOption("min_accept_lod", param_.minAcceptLod))
        .readsNumber(true)
        .range(OptionRange::finite())
        .custom("bad_lod_thresh", 1, nullptr, doubleOption("bad_lod_thresh", param_.badLodThresh))
        .readsNumber(true)
        .range(OptionRange::finite())
        .custom("tranches_file", 1, "Tranches output file", [this](const char* arg) { tranchesPath_ = arg; })
        .writesFile()
        .custom("plot_sample_size", 1, nullptr, intOption("plot_sample_size", plotSampleSize_))
        .readsNumber()
        .range(OptionRange::count())
        .custom("plot_simu_steps", 1, nullptr, intOption("plot_simu_steps", plotSimuSteps_))
        .readsNumber()
        .range(OptionRange::atLeast(1))
        .custom("plot_file", 1, "Plot data output file", [this](const char* arg) { plotPath_ = arg; })
        .writesFile()
        .custom("target_titv", 1, nullptr, nonNegative("target_titv", targetTitv_))
        .readsNumber(true)
        .range(OptionRange::atLeast(0))
        .custom("iter_for_marginal", 1, nullptr, intOption("iter_for_marginal", param_.iterForMarginal))
        .readsNumber()
        .range(OptionRange::count())
        .custom("iter_for_marginal_mode", 1, nullptr, intOption("iter_for_marginal_mode", param_.iterForMarginalMode))
        .readsNumber()
        .range(OptionRange::between(0, 1))
        .custom("debug", 1, nullptr, intOption("debug", param_.debug))
        .readsNumber()
        .range(OptionRange::count())
        .usage(kMixscoreUsage)
        // The positional checks come after the resolved component count is
        // printed.
        .outputs(0, -1);
    commandLineText_ = segmentCommandLine(argc, argv);
    // On a false return the constructor stops early, so the output path, contigs, random generator
    // and ignored filters stay unset.
    if (!options.parse(*this, argc, argv)) return;

    // Catches a --resource that was the last of its kind, with no params after it; no callback
    // would run to notice that.
    if (pending) throw std::invalid_argument(followText);
    // Has to wait until parsing is over, since --var_type may come after other options. A negative
    // count means the option was not given, as the option itself accepts only 1 to 100. INDEL
    // alone gets 4; SNP and BOTH get 8.
    if (param_.maxGaussians < 0) param_.maxGaussians = varType_ == INDEL ? 4 : 8;
    printMessage("maxGaussians = %d\n", param_.maxGaussians);

    const std::vector<std::string>& args = options.args();
    if (args.empty()) throw std::invalid_argument(name + ": missing output file");
    if (args.size() > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));
    if (inputPath_.empty()) throw std::invalid_argument(name + ": missing input vcf file");
    if (resourcePairs_.empty()) throw std::invalid_argument(name + ": missing options --resource and --resource_param");
    if (tranchesPath_.empty()) throw std::invalid_argument(name + ": missing option --tranches_file");
    if (annotations_.empty()) throw std::invalid_argument(name + ": missing option --annotation");
    outputPath_ = args.front();

    // Comes after the check for a missing reference, which is dereferenced here. contigIndex_ is
    // what the engines later pass to readVariantDatum.
    ctx->reference->getContigs(&contigs_, &contigIndex_);
    *ignoredFilters_ = std::move(ignored);

    // Without a non-zero --srand each run draws a new seed, so repeating a run's random sequence
    // needs one given explicitly.
    if (seed_ == 0) seed_ = readUrandomSeed();
    rng_ = std::make_unique<JavaUtil::Random>(seed_);
    // Moves the generator on by a fixed number of steps before its first real use. Changing that
    // number changes the sequence a given seed produces.
    for (int i = 0; i < kDiscardedSteps; ++i) rng_->next(32);
}

Mixscore::~Mixscore() = default;

// Opens every cache once; engines copy these instead of opening the paths again. Help mode leaves
// them all null, and an engine can't be built then if there are resources, because copyForThread
// dereferences their caches.
void Mixscore::open() {
    if (ctx->mode == HELP_MODE) return;
    for (const std::string& path : aggregatePaths_) aggregates_.push_back(std::make_unique<VCFCache>(path.c_str()));
    for (size_t i = 0; i < resources_.size(); ++i)
        resources_[i].cache = std::make_unique<VCFCache>(resourcePairs_[i].first.c_str());
    input_ = std::make_unique<VCFCache>(inputPath_.c_str());
}

Algo::Engine* Mixscore::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// Takes ownership of the result and frees it on return; a null one is ignored. The cast requires
// an object made by Engine::stop(). data_ keeps the order of the calls, so genome order across
// shards depends on the caller passing them in that order.
void Mixscore::accumulate(const Shard*, Algo::Result* base) {
    if (!base) return;
    std::unique_ptr<Result> result(static_cast<Result*>(base));
    // The totals start out empty and take their size from the first result. After that counts add
    // up per resource: {3, 0} and then {2, 5} give {5, 5}.
    if (resourceMatches_.size() < result->resourceMatches.size())
        resourceMatches_.resize(result->resourceMatches.size(), 0);
    for (size_t r = 0; r < result->resourceMatches.size(); ++r) resourceMatches_[r] += result->resourceMatches[r];
    // The first non-empty list is taken over whole; later ones have their entries moved, so
    // annotations are not copied.
    if (data_.empty())
        data_ = std::move(result->data);
    else
        data_.insert(data_.end(), std::make_move_iterator(result->data.begin()),
                     std::make_move_iterator(result->data.end()));
}

static TemplateAlgoBuilder<Mixscore> mixscoreBuilder("Mixscore", "Mixscore");

// ---- the engine ----

Mixscore::Engine::Engine(AlgoContext* ctx, Mixscore* algo) : Algo::Engine(ctx, algo), owner_(algo) {
    // Caches have a current contig and window that start() and step() move, so each engine needs
    // its own copies, tied to its thread's reference.
    for (const auto& cache : algo->aggregates_)
        aggregates_.push_back(std::make_unique<VCFCache>(*cache, ctx->reference));
    for (const TrainingSource& source : algo->resources_) resources_.push_back(source.copyForThread(ctx->reference));
    if (algo->input_) input_ = std::make_unique<VCFCache>(*algo->input_, ctx->reference);
    resourceMatches_.assign(resources_.size(), 0);
}

Mixscore::Engine::~Engine() = default;

void Mixscore::Engine::start() {
    // Every cache must be on the shard's contig before the first step() queries it. Match counts
    // are not reset here, since stop() already leaves them at zero.
    Algo::Engine::start();
    const char* contig = ctx->shard.contig;
    for (auto& cache : aggregates_) cache->setContig(contig);
    for (TrainingSource& source : resources_) source.cache->setContig(contig);
    if (input_) input_->setContig(contig);
    list_.clear();
}

void Mixscore::Engine::step(uint32_t from, uint32_t to) {
    // No reads are needed.
    needFrom = to;
    static ProfileCounters* const timer = ProfileTimer::lookup("fetch_db");
    ProfileTimer t(timer);
    // Entries before `first` belong to earlier windows of the shard and are already sorted and
    // marked. Sorting and marking below touch only what this window adds; marking older entries
    // again would need resource records this window does not hold.
    const size_t first = list_.size();
    if (input_) {
        events_.clear();
        input_->advance(from, to);
        input_->query(from, to, events_);
        addVariants(from, to, *input_, events_, list_, false);
    }
    const size_t inputEnd = list_.size();
    for (auto& cache : aggregates_) {
        events_.clear();
        cache->advance(from, to);
        cache->query(from, to, events_);
        addVariants(from, to, *cache, events_, list_, true);
    }
    // Each file's entries are in position order; merged by position (the
    // call set's first, then the aggregate files' in their order), the list
    // is in genome order whatever the window size.
    auto byPos = [](const VariantDatum& a, const VariantDatum& b) { return a.pos < b.pos; };
    // Skipped when no aggregate file added anything. Call-set entries at 100 and 300 with an
    // aggregate one at 200 become 100, 200, 300. The sort has to be stable, since it is what keeps
    // the call set ahead of the aggregates at equal positions.
    if (list_.size() > inputEnd && !std::is_sorted(list_.begin() + ptrdiff_t(first), list_.end(), byPos))
        std::stable_sort(list_.begin() + ptrdiff_t(first), list_.end(), byPos);
    if (list_.size() > first) markFromResources(from, to, first);
}

void Mixscore::Engine::addVariants(uint32_t from, uint32_t to, const VCFCache& source,
                                   const std::vector<const VCFCache::Event*>& events, std::vector<VariantDatum>& list,
                                   bool aggregate) {
    for (const VCFCache::Event* event : events) {
        // A record is read once, in the window where it starts.
        if (event->start < 0 || uint32_t(event->start) < from || uint32_t(event->start) >= to) continue;
        VariantDatum datum;
        datum.aggregate = aggregate;
        datum.variantType = classifyVariantAlleles(event->column(VCFCache::Event::REF),
                                                   event->column(VCFCache::Event::ALT), &datum.alleleCount);
        if (!datum.variantType) continue;
        // A record with an indel allele is an INDEL, else (SNP or MNP) a SNP.
        const int cls = (datum.variantType & kVariantIndel) ? INDEL : SNP;
        if (!(cls & owner_->varType_)) continue;
        datum.annotations.reserve(owner_->annotations_.size());
        // A false return drops the record. The call also has to fill in datum.pos, which is not
        // set here and which the sort in step() and the resource lookup both depend on.
        if (readVariantDatum(source, *event, datum, &owner_->annotations_, owner_->contigIndex_,
                             owner_->ignoredFilters_.get()))
            list.push_back(std::move(datum));
    }
}

// Marks the list entries from index `first` on, using the resource records that start in the same
// window. A match needs the same start and the same indel or non-indel class; the alleles
// themselves are not compared.
void Mixscore::Engine::markFromResources(uint32_t from, uint32_t to, size_t first) {
    if (resources_.empty()) return;
    byPosition_.clear();
    // Pairs each position with its list index, so entries can be found by position and changed in
    // place. The indexes hold only while list_ is neither reordered nor shortened, so this has to
    // follow the sort in step().
    for (size_t i = first; i < list_.size(); ++i) byPosition_.emplace_back(list_[i].pos, uint32_t(i));
    // The window's entries are in position order already.
    if (!std::is_sorted(byPosition_.begin(), byPosition_.end())) std::sort(byPosition_.begin(), byPosition_.end());
    for (size_t r = 0; r < resources_.size(); ++r) {
        TrainingSource& source = resources_[r];
        events_.clear();
        source.cache->advance(from, to);
        source.cache->query(from, to, events_);
        for (const VCFCache::Event* event : events_) {
            // A record that began in an earlier window was matched there.
            if (event->start < 0 || uint32_t(event->start) < from || uint32_t(event->start) >= to) continue;
            const uint32_t pos = uint32_t(event->start);
            // Index 0 sorts before any real index at the same position, so the search lands on the
            // first entry there. With (100,4), (250,5), (250,6), looking up 250 finds (250,5), and
            // the loop below then visits 5 and 6.
            auto it = std::lower_bound(byPosition_.begin(), byPosition_.end(), std::make_pair(pos, uint32_t(0)));
            if (it == byPosition_.end() || it->first != pos) continue;
            const char* alt = event->column(VCFCache::Event::ALT);
            const uint16_t classes = classifyVariantAlleles(event->column(VCFCache::Event::REF), alt, nullptr);
            const char* filter = event->column(VCFCache::Event::FILTER);
            // A record can lend its flags and prior only if it has a recognised variant allele and
            // its FILTER is empty, "." or PASS in any case.
            const bool usable = classes != 0 && strcmp(alt, ".") != 0 &&
                                (!*filter || strcmp(filter, ".") == 0 || strcasecmp(filter, "PASS") == 0);
            for (; it != byPosition_.end() && it->first == pos; ++it) {
                VariantDatum& d = list_[it->second];
                // Set before the class and FILTER tests on purpose of order: a bad resource marks
                // every entry at the position, even through a filtered record or one of the other
                // class.
                d.bad |= source.bad;
                // Only the indel bit is compared, so a SNP and an MNP at one position match each
                // other.
                const bool sameSite = usable && (classes & kVariantIndel) == (d.variantType & kVariantIndel);
                // Counts pairs of resource record and entry, not distinct variants: two records of
                // one resource matching a single entry add 2.
                if (sameSite || source.bad) ++resourceMatches_[r];
                if (!sameSite) continue;
                d.known |= source.known;
                d.truth |= source.truth;
                d.training |= source.training;
                if (source.consensus) ++d.consensusCount;
                // Still in Phred here, where the highest prior wins: an entry at 2 matched by
                // resources of 10 and 15 ends at 15, whatever their order. A lower prior changes
                // nothing.
                d.prior = std::max(d.prior, source.prior);
            }
        }
    }
}

Algo::Result* Mixscore::Engine::stop() {
    // Phred becomes log10 odds only now, once no window can raise a prior any more; 15 becomes
    // about 1.486. The conversion is done in place, so it must run exactly once per entry.
    for (VariantDatum& d : list_) d.prior = priorLog10Odds(d.prior);
    auto* result = new Result;
    result->data = std::move(list_);
    list_.clear();
    // Hands over this shard's counts and leaves zeros of the same length for the next one. Without
    // the reset, accumulate() would add earlier shards' matches again.
    result->resourceMatches = std::exchange(resourceMatches_, std::vector<uint64_t>(resources_.size(), 0));
    return result;
}
