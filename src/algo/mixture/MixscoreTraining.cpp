// Mixscore's training: everything close computes from the collected data.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "algo/mixture/GaussianMixtureModel.h"
#include "algo/mixture/Mixscore.h"
#include "algo/mixture/MultivariateGaussian.h"
#include "algo/mixture/Tranche.h"
#include "algo/mixture/VariantRecords.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"

namespace {

// Below this many negative training sites the run warns.
constexpr size_t kFewNegativeSites = 10;

// Creates (or empties) the file at `path` and closes it again.
void createEmptyFile(const std::string& algo, const std::string& path) {
    FILE* f = fopenCreated(path);
    if (!f) throw std::runtime_error("cannot open file " + path + ", " + std::strerror(errno));
    if (std::fclose(f) != 0)
        throw std::runtime_error(
            errorMessage("%s: Failed to close file %s: %s\n", algo.c_str(), path.c_str(), std::strerror(errno)));
}

// "Mixscore failed", then on a line of its own why the scores of `scored`
// under `model` are not numbers, naming the option that decides it: a
// missing annotation that no draw stands for, or Gaussians (as many as
// `option` set, `given`) that hold too few of the `sites` training sites for
// a covariance that is not singular.
std::runtime_error unfittedModelFailure(const std::string& algo, const Mixscore::Param& param,
                                        const std::vector<Datum*>& scored, const GaussianMixtureModel& model,
                                        const char* which, const char* option, int given, size_t sites,
                                        const std::string& remedy) {
    const bool missing = std::any_of(scored.begin(), scored.end(), [](const Datum* d) {
        return std::find(d->isNull.begin(), d->isNull.end(), true) != d->isNull.end();
    });
    // A Gaussian needs more sites than annotations for a covariance of full
    // rank.
    const long thin = std::count_if(model.gaussians.begin(), model.gaussians.end(),
                                    [&](const auto& g) { return !(g->probSum >= model.dim + 1); });
    std::string why;
    if (missing && param.iterForMarginal <= 0)
        why = errorMessage(
            "%s: a site lacks a value of an annotation, and --iter_for_marginal %d draws none to stand for it (it "
            "takes 1 or more)\n",
            algo.c_str(), param.iterForMarginal);
    else if (thin > 0)
        why = errorMessage(
            "%s: the %s model could not be fitted: %ld of its %d Gaussians (%s %d) hold fewer than %d of its %lu "
            "training sites, the fewest that %d annotations need, and its likelihood of a site is not a number; "
            "fewer Gaussians (a lower %s)%s fit\n",
            algo.c_str(), which, thin, model.numGaussians, option, given, model.dim + 1,
            static_cast<unsigned long>(sites), model.dim, option, remedy.c_str());
    else
        why = errorMessage(
            "%s: the %s model of %d Gaussians (%s %d) could not be fitted to its %lu training sites: its likelihood "
            "of a site is not a number; fewer Gaussians (a lower %s)%s may fit\n",
            algo.c_str(), which, model.numGaussians, option, given, static_cast<unsigned long>(sites), option,
            remedy.c_str());
    return std::runtime_error("Mixscore failed\n" + why);
}

}  // namespace

void shuffleDatums(Datum** first, Datum** last, JavaUtil::Random& rng) {
    const ptrdiff_t count = last - first;
    for (ptrdiff_t i = 1; i < count; ++i) {
        const double u = rng.nextDouble();
        const ptrdiff_t j = static_cast<ptrdiff_t>(u * double(i + 1)) % (i + 1);
        if (i != j) std::swap(first[i], first[j]);
    }
}

void Mixscore::close() {
    // The inputs go whatever the training does.
    struct Release {
        Mixscore& m;
        ~Release() {
            m.aggregates_.clear();
            m.resources_.clear();
            m.input_.reset();
        }
    } release{*this};
    if (ctx->mode == HELP_MODE) return;
    printMessage("data size = %lu\n", static_cast<unsigned long>(data_.size()));
    checkAnnotationValues(false);
    prepareAnnotations();
    checkAnnotationValues(true);
    recalibrate();
}

void Mixscore::checkAnnotationValues(bool prepared) const {
    auto where = [this](const VariantDatum& d) {
        const std::string contig =
            d.contig >= 0 && size_t(d.contig) < contigs_.size() ? contigs_[size_t(d.contig)].name : "?";
        return contig + ":" + std::to_string(d.pos + 1);
    };
    // Per range of the data on the pool: its first record with an infinite
    // value, its first and its number of records with a "nan" text.
    const size_t count = data_.size();
    const size_t ranges = count ? (count - 1) / kMixtureGrain + 1 : 0;
    std::vector<size_t> firstInfinite(ranges, count), firstNan(ranges, count), nanCounts(ranges, 0);
    runMixtureRanges(ctx->coop, count, kMixtureGrain, [&](size_t begin, size_t end) {
        const size_t r = begin / kMixtureGrain;
        for (size_t i = begin; i < end; ++i) {
            const VariantDatum& d = data_[i];
            if (firstInfinite[r] == count &&
                std::any_of(d.annotations.begin(), d.annotations.end(), [](double v) { return std::isinf(v); }))
                firstInfinite[r] = i;
            if (d.nanAnnotation >= 0) {
                if (nanCounts[r]++ == 0) firstNan[r] = i;
            }
        }
    });
    // An infinite value has no z-score: the mixtures would end in NaN, far
    // from the record that caused it.
    const size_t infinite = ranges ? *std::min_element(firstInfinite.begin(), firstInfinite.end()) : count;
    if (infinite < count) {
        const VariantDatum& d = data_[infinite];
        size_t j = 0;
        while (!std::isinf(d.annotations[j])) ++j;
        throw std::runtime_error(
            errorMessage("%s: annotation %s of the record at %s is %s%s: annotation values must be finite numbers\n",
                         name.c_str(), annotations_[j].c_str(), where(d).c_str(), d.annotations[j] > 0 ? "inf" : "-inf",
                         prepared ? " after the --max_mq logit" : ""));
    }
    if (prepared) return;
    size_t nans = 0;
    for (size_t n : nanCounts) nans += n;
    const size_t firstNanAt = ranges ? *std::min_element(firstNan.begin(), firstNan.end()) : count;
    const VariantDatum* first = firstNanAt < count ? &data_[firstNanAt] : nullptr;
    if (first)
        printMessage(
            "%s: warning: %lu records hold an annotation value that reads as NaN; it counts as missing "
            "(the first: %s of the record at %s)\n",
            name.c_str(), static_cast<unsigned long>(nans), annotations_[size_t(first->nanAnnotation)].c_str(),
            where(*first).c_str());
}

void Mixscore::prepareAnnotations() {
    const size_t n = annotations_.size();
    std::vector<size_t> jittered;
    for (const char* key : {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"})
        for (size_t j = 0; j < n; ++j)
            if (strcasecmp(annotations_[j].c_str(), key) == 0) jittered.push_back(j);
    ptrdiff_t mq = -1;
    for (size_t j = 0; j < n && mq < 0; ++j)
        if (strcasecmp(annotations_[j].c_str(), "MQ") == 0) mq = ptrdiff_t(j);

    const double maxMq = param_.maxMq;
    const double limitLogit = maxMq > 0 ? std::log((maxMq + 0.01) / ((maxMq + 0.01) - maxMq)) : 0;
    double largestMq = -std::numeric_limits<double>::infinity();
    JavaUtil::Random& rng = *rng_;
    for (VariantDatum& d : data_) {
        for (size_t j : jittered) {
            double& v = d.annotations[j];
            if (!std::isnan(v) && std::fabs(v) < 0.01) v += 0.01 * rng.nextGaussian();
        }
        if (mq < 0) continue;
        double& v = d.annotations[size_t(mq)];
        if (std::isnan(v)) continue;
        if (maxMq > 0) {
            largestMq = std::max(largestMq, v);
            if (v >= maxMq + 0.000001) {
                v = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            v = std::log((v + 0.01) / (maxMq + 0.01 - v));
            if (std::fabs(v - limitLogit) < 0.01) v += 0.05 * rng.nextGaussian();
        } else if (std::fabs(v) < 0.01) {
            v += 0.05 * rng.nextGaussian();
        }
    }
    if (maxMq > 0 && largestMq >= maxMq + 0.000001)
        printMessage("maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largestMq, maxMq);
}

void Mixscore::recalibrate() {
    OLVEX_PROFILE_SCOPE("vqsr::recalibrate");
    // An unwritable plot file fails before any training.
    if (!plotPath_.empty()) createEmptyFile(name, plotPath_);

    const size_t n = annotations_.size();
    runMixtureRanges(ctx->coop, data_.size(), kMixtureGrain, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            VariantDatum& d = data_[i];
            d.isNull.resize(n);
            for (size_t j = 0; j < n; ++j) d.isNull[j] = std::isnan(d.annotations[j]);
        }
    });
    if (data_.empty()) {
        writeRecalVcf({});
        createTranches({});
        printMessage("could not find training data. Skip the recalibration.\n");
        return;
    }
    checkResourceMatches();

    normalizeData(*rng_);

    std::vector<Datum*> all, positive, negative, scored;
    all.reserve(data_.size());
    for (VariantDatum& d : data_) {
        all.push_back(&d);
        if (d.training && !d.outlier) positive.push_back(&d);
    }
    printMessage(
        "positive training data size %lu%s\n", static_cast<unsigned long>(positive.size()),
        int(positive.size()) < param_.minTrainingVariants ? " (Warning: too few training variant sites!)" : "");

    // A mixture fitted to nothing scores by its priors alone: the log odds
    // would look valid and rank the variants at random or upside down.
    if (positive.empty())
        throw std::runtime_error(
            errorMessage("%s: no positive training data: every training site is an outlier (--std_thresh %f)\n",
                         name.c_str(), param_.stdThresh));
    GaussianMixtureModel good(param_.maxGaussians, int(n), param_, rng_.get());
    good.pool = ctx->coop;
    {
        OLVEX_PROFILE_SCOPE("vqsr::trainGoodModel");
        good.train(positive);
        good.evaluateData(all, false);
    }

    for (VariantDatum& d : data_) {
        if (!d.outlier && std::isfinite(d.lod) && d.lod < param_.badLodThresh) {
            d.bad = true;
            negative.push_back(&d);
        }
        if (!d.aggregate) scored.push_back(&d);
    }
    printMessage("negative training data size %lu\n", static_cast<unsigned long>(negative.size()));
    if (!negative.empty() && negative.size() < kFewNegativeSites)
        printMessage(
            "%s: warning: only %lu negative training sites: the negative model rests on too few variants "
            "(a higher --bad_lod_thresh than %f takes more)\n",
            name.c_str(), static_cast<unsigned long>(negative.size()), param_.badLodThresh);
    // A positive model that stopped scoring leaves the rest unscored: that
    // failure comes first.
    if (!good.valid)
        throw unfittedModelFailure(name, param_, all, good, "positive", "--max_gaussians", param_.maxGaussians,
                                   positive.size(), "");
    if (negative.empty())
        throw std::runtime_error(errorMessage(
            "%s: no negative training data: no variant scores below --bad_lod_thresh %f under the positive model\n",
            name.c_str(), param_.badLodThresh));

    GaussianMixtureModel bad(std::min(param_.maxNegGaussians, param_.maxGaussians), int(n), param_, rng_.get());
    bad.pool = ctx->coop;
    {
        OLVEX_PROFILE_SCOPE("vqsr::trainBadModel");
        bad.train(negative);
        bad.evaluateData(scored, true);
    }
    // A run whose scores are not numbers has nothing to write; it must not
    // end as a success either.
    if (!good.valid)
        throw unfittedModelFailure(name, param_, all, good, "positive", "--max_gaussians", param_.maxGaussians,
                                   positive.size(), "");
    if (!bad.valid)
        throw unfittedModelFailure(name, param_, scored, bad, "negative", "--max_neg_gaussians", param_.maxNegGaussians,
                                   negative.size(),
                                   std::string(" or more negative sites (a higher --bad_lod_thresh than ") +
                                       std::to_string(param_.badLodThresh) + ")");

    GaussianMixtureModel::findCulprit(scored, good, bad);
    writeRecalVcf(scored);
    createTranches(scored);

    // The plot sample: up to plot_sample_size of the rest, of the positive
    // and of the negative sites, each list shuffled, in data order without
    // repeats, shuffled once more. Its draws are the run's last.
    if (plotPath_.empty()) return;
    std::vector<Datum*> rest;
    for (VariantDatum& d : data_)
        if (!d.training && !d.bad && !d.outlier) rest.push_back(&d);
    std::vector<Datum*> sample;
    const size_t perList = size_t(std::max(0, plotSampleSize_));
    for (std::vector<Datum*>* list : {&rest, &positive, &negative}) {
        shuffleDatums(list->data(), list->data() + list->size(), *rng_);
        sample.insert(sample.end(), list->begin(), list->begin() + ptrdiff_t(std::min(perList, list->size())));
    }
    // Pointers into the data vector: their order is the data order.
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    shuffleDatums(sample.data(), sample.data() + sample.size(), *rng_);
    // An empty sample has no range to plot: the file stays empty.
    if (!sample.empty()) writePlotFile(sample, good, bad);
}

void Mixscore::checkResourceMatches() const {
    std::string training;
    for (size_t r = 0; r < resources_.size(); ++r) {
        const TrainingSource& source = resources_[r];
        const std::string named = source.name + " (" + resourcePairs_[r].first + ")";
        if (source.training) training += (training.empty() ? "" : ", ") + named;
        if (r >= resourceMatches_.size() || resourceMatches_[r] == 0)
            printMessage("%s: warning: no call lies at a site of resource %s\n", name.c_str(),
                         displayName(named).c_str());
    }
    // Without a call at a training site every annotation lacks training
    // data: what is missing is the resource's sites, not the annotation.
    if (std::any_of(data_.begin(), data_.end(), [](const VariantDatum& d) { return d.training; })) return;
    if (training.empty())
        throw std::runtime_error(
            errorMessage("%s: no resource is marked training=true: there is no training data for var_type %s\n",
                         name.c_str(), varTypeText_.c_str()));
    throw std::runtime_error(
        errorMessage("%s: no call lies at a site of the training resource %s: there is no training data for "
                     "var_type %s\n",
                     name.c_str(), training.c_str(), varTypeText_.c_str()));
}

void Mixscore::normalizeData(JavaUtil::Random& rng) {
    OLVEX_PROFILE_SCOPE("vqsr::normalizeData");
    const size_t n = annotations_.size();
    const size_t count = data_.size();
    thread_coop* pool = ctx->coop;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    means_.assign(n, nan);
    stds_.assign(n, nan);
    // Each annotation's sums run over the data in order, one task an
    // annotation: the same values for any number of threads.
    runMixtureChunks(pool, long(n), [&](long a) {
        const size_t j = size_t(a);
        double sum = 0;
        size_t present = 0;
        for (const VariantDatum& d : data_)
            if (d.training && !d.isNull[j]) {
                sum += d.annotations[j];
                ++present;
            }
        if (present == 0) return;
        const double mean = sum / double(present);
        double squares = 0;
        for (const VariantDatum& d : data_)
            if (d.training && !d.isNull[j]) squares += (d.annotations[j] - mean) * (d.annotations[j] - mean);
        means_[j] = mean;
        stds_[j] = std::sqrt(squares / double(present));
    });
    // A missing value becomes a draw, annotation after annotation in data
    // order: one thread walks the missing values, found first on the pool
    // (one row of flags an annotation); the others are z-scored apart.
    std::vector<uint8_t> missing(n * count);
    runMixtureRanges(pool, count, kMixtureGrain, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            for (size_t j = 0; j < n; ++j) missing[j * count + i] = data_[i].isNull[j];
    });
    for (size_t j = 0; j < n; ++j) {
        const uint8_t* row = missing.data() + j * count;
        for (size_t i = 0; i < count; ++i)
            if (row[i]) data_[i].annotations[j] = 0.1 * rng.nextGaussian();
    }
    const double stdThresh = param_.stdThresh;
    runMixtureRanges(pool, count, kMixtureGrain, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            VariantDatum& d = data_[i];
            for (size_t j = 0; j < n; ++j)
                if (!missing[j * count + i]) d.annotations[j] = (d.annotations[j] - means_[j]) / stds_[j];
            for (double v : d.annotations)
                if (std::fabs(v) > stdThresh) {
                    d.outlier = true;
                    break;
                }
        }
    });
    for (size_t j = 0; j < n; ++j) {
        const char* annotation = annotations_[j].c_str();
        if (param_.debug) printMessage("an[%d] %s: mean = %f sigma = %f\n", int(j), annotation, means_[j], stds_[j]);
        char message[1024];
        if (std::isnan(means_[j])) {
            snprintf(message, sizeof message,
                     "There is no training data for annotation %s for var_type %s. Please remove %s from "
                     "annotations\n",
                     annotation, varTypeText_.c_str(), annotation);
            throw std::runtime_error(message);
        }
        if (stds_[j] < 0.00001) {
            snprintf(message, sizeof message,
                     "Training data is constant for annotation %s for var_tpe %s. Please remove %s from "
                     "annotations\n",
                     annotation, varTypeText_.c_str(), annotation);
            throw std::runtime_error(message);
        }
    }

    // Annotations whose other sites lie farthest from the training mean come
    // first. (The training mean is in raw units, the other sites' mean in
    // z-scores.)
    std::vector<std::pair<double, int>> keys(n);
    runMixtureChunks(pool, long(n), [&](long a) {
        const size_t j = size_t(a);
        double sum = 0;
        size_t present = 0;
        for (const VariantDatum& d : data_)
            if (!d.training && !d.isNull[j]) {
                sum += d.annotations[j];
                ++present;
            }
        const double other = present ? sum / double(present) : nan;
        keys[j] = {-std::fabs(means_[j] - other), int(j)};
    });
    // A key that is not a number (no other site carries the annotation)
    // sorts after every number; equal keys by index.
    std::sort(keys.begin(), keys.end(), [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
        const bool aNan = std::isnan(a.first), bNan = std::isnan(b.first);
        if (aNan != bNan) return bNan;
        if (!aNan && a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    std::vector<int> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = keys[i].second;
    auto permute = [&order](auto& values) {
        auto old = values;
        for (size_t i = 0; i < order.size(); ++i) values[i] = old[size_t(order[i])];
    };
    permute(means_);
    permute(stds_);
    permute(annotations_);
    runMixtureRanges(pool, count, kMixtureGrain, [&](size_t begin, size_t end) {
        std::vector<double> old(n);
        for (size_t i = begin; i < end; ++i) {
            VariantDatum& d = data_[i];
            std::copy_n(d.annotations.begin(), n, old.begin());
            for (size_t j = 0; j < n; ++j) d.annotations[j] = old[size_t(order[j])];
            permuteBitVector(d.isNull, order);
        }
    });
    if (param_.debug) {
        printMessage("reorder annotations by order of ");
        for (size_t j = 0; j < n; ++j) printMessage("%s(%f) ", annotations_[j].c_str(), stds_[j]);
        printMessage("\n");
    }
}

void Mixscore::createTranches(const std::vector<Datum*>& scored) {
    if (tranchesPath_.empty()) return;
    if (tranches_.empty()) tranches_ = {100.0, 99.9, 99.0, 90.0};
    OLVEX_PROFILE_SCOPE("vqsr::createTranches");
    writeTranchesFile(findTranches(scored, tranches_, varType_), tranchesPath_);
}
