/*
 * Fits a Gaussian mixture to annotation vectors by variational EM, then scores records with it.
 * `train` copies the annotations into one flat array, places the components by k-means, alternates
 * E and M steps until the weights settle, and re-estimates the parameters without priors.
 * `evaluateData` writes each record's log10 density, or its contrast with a score already there,
 * into `lod`; `findCulprit` compares two models annotation by annotation. Weights and densities
 * stay in log10 and are summed after scaling by their maximum. Random draws come in a fixed order
 * per chunk, so scores do not depend on how the pool schedules the work.
 */
#include "algo/mixture/GaussianMixtureModel.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "base/JavaUtilRandom.h"
#include "base/MessageStream.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"

namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002;

// Scratch of one value per component: on the stack for the usual handful.
class ComponentValues {
public:
    // Up to 32 values live in `local_`, more in `heap_`. `values_` may point into the object
    // itself, so an instance must not be copied or moved. The values are not cleared for the
    // caller.
    explicit ComponentValues(size_t n) {
        if (n > local_.size()) heap_.resize(n);
        values_ = n > local_.size() ? heap_.data() : local_.data();
        // Callers fill n >= 1 values, which the compiler cannot see.
        local_[0] = 0;
    }
    double& operator[](size_t k) { return values_[k]; }
    double* data() { return values_; }

private:
    std::array<double, 32> local_;
    std::vector<double> heap_;
    double* values_;
};

// std::pow(10, e), without the call where its result is known: 1 at 0 (the
// largest term of a sum scaled by its maximum) and 0 far below the smallest
// subnormal.
inline double powerOfTen(double e) {
    // A NaN fails both tests and passes through std::pow, so it stays visible in the caller's sum.
    if (e == 0) return 1;
    if (e < -400) return 0;
    return std::pow(10.0, e);
}

// Maximum of t[0..n) (the first on NaN or ties, as a plain scan gives) and
// the sum of 10^(t_k - M); n is at least 1.
double scaledSum(const double* t, size_t n, double& max) {
    // With t = {-300, -301} the maximum is -300 and the sum 1 + 0.1 = 1.1, where adding the raw
    // powers of far smaller terms would underflow to 0. If every term is -infinity, the difference
    // is NaN and so is the sum.
    max = t[0];
    for (size_t k = 1; k < n; ++k)
        if (t[k] > max) max = t[k];
    double sum = 0;
    for (size_t k = 0; k < n; ++k) sum += powerOfTen(t[k] - max);
    return sum;
}

}  // namespace

GaussianMixtureModel::GaussianMixtureModel(int numGaussians, int dim, const Mixscore::Param& param,
                                           JavaUtil::Random* rng)
    : numGaussians(numGaussians), dim(dim), param(param), rng(rng) {
    if (numGaussians < 1) throw std::invalid_argument("GaussianMixtureModel: needs at least one component");
    if (dim < 0) throw std::invalid_argument("GaussianMixtureModel: negative number of annotations");
    // The chunked loops compute (part - 1) / grain + 1 with grain at most part: a zero partSize
    // would wrap the unsigned subtraction and divide by zero.
    if (param.partSize < 1) throw std::invalid_argument("GaussianMixtureModel: partSize must be positive");
    priorMu.assign(dim, 0.0);
    priorSigma = DenseMatrix(dim, dim);
    // Together with the zero mean, this diagonal of 0.005 is the prior handed to every M step of
    // the training loop.
    for (int i = 0; i < dim; ++i) priorSigma(i, i) = 1.0 / 200;
    for (int k = 0; k < numGaussians; ++k)
        gaussians.push_back(
            std::make_unique<BayesianMultivariateGaussian>(dim, param.priorCounts, param.shrinkage, param.dirichlet));
    // All components start equal: with four of them each weight is log10(0.25), about -0.602. The
    // first weight delta in `train` is measured against these values.
    mixtureWeightLog10.assign(numGaussians, std::log10(1.0 / numGaussians));
    responsibilities.resize(numGaussians);
}

GaussianMixtureModel::~GaussianMixtureModel() = default;

// An empty `isNull` is accepted and means that no flags were given: `mixtureLog10` then counts
// nothing as missing, and `marginalLog10` tests the value for NaN instead.
void GaussianMixtureModel::checkDimension(const Datum& datum) const {
    if (datum.annotations.size() != static_cast<size_t>(dim) ||
        (!datum.isNull.empty() && datum.isNull.size() != static_cast<size_t>(dim)))
        throw std::invalid_argument("GaussianMixtureModel: a datum has " + std::to_string(datum.annotations.size()) +
                                    " annotations, the model " + std::to_string(dim));
}

// Every datum is checked before anything is computed, because the flat array is later indexed as j
// * dim without further checks.
void GaussianMixtureModel::train(const std::vector<Datum*>& data) {
    for (const Datum* d : data) checkDimension(*d);
    const size_t n = data.size();
    gatherAnnotations(data, dim, pool, trainingValues_);
    initRandomModel(data, param.kmeansIter);
    if (param.debug) {
        printMessage("Model after random init\n");
        MessageStream model;
        print(model);
    }
    for (int i = 0; i < param.maxIter; ++i) {
        // The first E step starts from the k-means means and the random sigmas; the k-means
        // assignments themselves are not used as responsibilities.
        EStep(n);
        {
            OLVEX_PROFILE_SCOPE("VBEM::MStep");
            maximizeGaussians(trainingValues_.data(), n, responsibilities, gaussians, priorMu, priorSigma, pool,
                              param.shrinkage, param.dirichlet, param.priorCounts, param.partSize, false);
        }
        double delta = updateMixtureWeights();
        if (param.debug) printMessage("iter %d: mixture weight delta %.5f\n", i, delta);
        // The index is zero-based: with minIter 5 the earliest exit is at i = 4, after five full
        // iterations. Until then a small delta is ignored.
        if (i >= param.minIter - 1 && delta < param.probTol) break;
    }
    // This still needs the training values and the responsibilities of the last E step, so it has
    // to run before the array is released.
    evaluateModelParam(n);
    // Assigning a fresh vector gives the memory back, which clear() would not do.
    trainingValues_ = std::vector<double>();
    if (param.debug) {
        printMessage("Model after EM\n");
        MessageStream model;
        print(model);
    }
}

// K-means over `trainingValues_`, which must already hold `data` in the same order. The generator
// is consumed in a fixed sequence: all first means, then new means for components found empty,
// then all sigmas. Reordering these draws changes the model a given seed produces. With no passes
// the random means stay as they are.
void GaussianMixtureModel::initRandomModel(const std::vector<Datum*>& data, int passes) {
    OLVEX_PROFILE_SCOPE("VBEM::initRandomModel");
    for (auto& comp : gaussians) comp->initRandomMean(*rng);

    const size_t n = data.size();
    const size_t g = gaussians.size();
    const int part = param.partSize;
    // Clamped because a negative count would turn into a huge vector size below.
    const long chunks = std::max(0L, mixtureChunkCount(n, part));
    // Per chunk, the sums of every component (dim values each) and counts.
    struct ChunkSums {
        std::vector<double> sums;
        std::vector<long> counts;
    };
    // Allocated once and reused by every pass, since each task resets its own entry before adding.
    std::vector<ChunkSums> chunkSums(chunks);
    const double* values = trainingValues_.data();
    const size_t width = size_t(dim);
    // Component indices (-1 for none); the data's pointers are set from
    // them after the last pass.
    std::vector<int> assignedIndex(n);
    for (int pass = 0; pass < passes; ++pass) {
        // The distances are computed from this packed copy, so it has to be renewed in each pass
        // after the means have moved.
        densities_.packMeans(gaussians);
        runMixtureShares(pool, n, kMixtureGrain, [&](size_t begin, size_t end) {
            ComponentValues distances(densities_.width());
            for (size_t j = begin; j < end; ++j) {
                densities_.squaredDistances(values + j * width, distances.data());
                double best = DBL_MAX;
                int assigned = -1;
                for (size_t k = 0; k < g; ++k) {
                    const double d = distances[k];
                    // The strict comparison gives ties to the lowest index: distances {4, 1, 1}
                    // choose component 1. If no distance is below DBL_MAX, NaN included, the datum
                    // stays at -1 and joins no mean.
                    if (d < best) {
                        best = d;
                        assigned = int(k);
                    }
                }
                assignedIndex[j] = assigned;
            }
        });

        // The means become accumulators for the chunk sums, so they may be cleared only after
        // every datum has been assigned.
        for (auto& comp : gaussians) std::fill(comp->mu.begin(), comp->mu.end(), 0.0);
        // One task per chunk: one walk adds every datum to its component's
        // sums, so each sum runs over its component's data in data order.
        runMixtureChunks(pool, chunks, [&](long c) {
            ChunkSums& cs = chunkSums[size_t(c)];
            cs.sums.assign(g * width, 0.0);
            cs.counts.assign(g, 0);
            // The last chunk may be short: with n = 10 and part = 4, chunk 2 covers data 8 and 9.
            const size_t end = std::min(n, static_cast<size_t>(c + 1) * part);
            for (size_t j = static_cast<size_t>(c) * part; j < end; ++j) {
                const int a = assignedIndex[j];
                if (a < 0) continue;
                const double* x = values + j * width;
                double* sum = cs.sums.data() + size_t(a) * width;
                for (size_t i = 0; i < width; ++i) sum[i] += x[i];
                ++cs.counts[size_t(a)];
            }
        });
        std::vector<long> counts(g, 0);
        // Chunks are added in index order on the calling thread. The order of the floating-point
        // additions thus depends on partSize but not on the number of workers.
        for (const ChunkSums& cs : chunkSums) {
            for (size_t k = 0; k < g; ++k) {
                for (size_t i = 0; i < width; ++i) gaussians[k]->mu[i] += cs.sums[k * width + i];
                counts[k] += cs.counts[k];
            }
        }
        for (size_t k = 0; k < g; ++k) {
            // A component that attracted no data has no mean to divide out; it gets a new random
            // position and can win data in the next pass.
            if (counts[k] > 0) {
                for (double& m : gaussians[k]->mu) m /= counts[k];
            } else {
                gaussians[k]->initRandomMean(*rng);
            }
        }
    }

    // Without a pass `assignedIndex` still holds its initial zeros, which would wrongly assign
    // every datum to component 0. The pointers set here refer to objects owned by `gaussians`.
    if (passes > 0)
        runMixtureRanges(pool, n, kMixtureGrain, [&](size_t begin, size_t end) {
            for (size_t j = begin; j < end; ++j)
                data[j]->assignedGaussian = assignedIndex[j] < 0 ? nullptr : gaussians[size_t(assignedIndex[j])].get();
        });

    for (auto& comp : gaussians) {
        comp->probSum = 1.0 / numGaussians;
        comp->initRandomSigma(*rng);
    }
}

void GaussianMixtureModel::EStep(size_t n) {
    OLVEX_PROFILE_SCOPE("VBEM::EStep");
    double lambdaSum = 0;
    // The sum over all components must be complete before any of them computes its denominator.
    for (auto& comp : gaussians) lambdaSum += comp->hp_lambda;
    const double* values = trainingValues_.data();
    const size_t g = gaussians.size();
    for (size_t k = 0; k < g; ++k) {
        gaussians[k]->precomputeVariationalDenominator(lambdaSum);
        // Sized before the parallel part, so that workers only write elements, each at its own
        // data indices.
        responsibilities[k].resize(n);
    }
    // Packing follows the loop above so that the densities are evaluated with this iteration's
    // denominators, not those of the previous one.
    densities_.pack(gaussians);
    // A datum's responsibilities depend on that datum alone: any cut of the
    // data gives the same values.
    runMixtureShares(pool, n, kMixtureGrain, [&](size_t begin, size_t end) {
        OLVEX_PROFILE_SCOPE("EStep_compute");
        ComponentValues b(densities_.width());
        for (size_t j = begin; j < end; ++j) {
            densities_.evaluateLog10(values + j * size_t(dim), b.data());
            // Scaling by the largest term keeps very unlikely data usable: log values {-400, -401}
            // become {1, 0.1} and give responsibilities of about 0.909 and 0.091, while unscaled
            // powers would both be 0 and the division 0/0.
            double max = b[0];
            for (size_t k = 1; k < g; ++k)
                if (b[k] > max) max = b[k];
            double sum = 0;
            for (size_t k = 0; k < g; ++k) {
                b[k] = powerOfTen(b[k] - max);
                sum += b[k];
            }
            for (size_t k = 0; k < g; ++k) responsibilities[k][j] = b[k] / sum;
        }
    });
}

// Turns the components' `probSum` into log10 weights that add up to 1 and returns the summed
// absolute change in log10 units. From two equal weights, probSum {3, 1} gives weights 0.75 and
// 0.25 and a delta of 0.176 + 0.301 = 0.477.
double GaussianMixtureModel::updateMixtureWeights() {
    const size_t g = gaussians.size();
    double total = 0;
    for (auto& comp : gaussians) total += comp->probSum;
    std::vector<double> w(g);
    // A component with probSum 0 gets weight -infinity, which makes its term 0 in the mixture
    // sums.
    for (size_t k = 0; k < g; ++k) w[k] = std::log10(gaussians[k]->probSum / total);
    double max = w[0];
    for (size_t k = 1; k < g; ++k)
        if (w[k] > max) max = w[k];
    double sum = 0;
    for (double& v : w) {
        v = std::pow(10.0, v - max);
        sum += v;
    }
    double delta = 0;
    for (size_t k = 0; k < g; ++k) {
        w[k] = std::log10(w[k] / sum);
        delta += std::fabs(mixtureWeightLog10[k] - w[k]);
    }
    mixtureWeightLog10 = std::move(w);
    return delta;
}

void GaussianMixtureModel::evaluateModelParam(size_t n) {
    OLVEX_PROFILE_SCOPE("VBEM::evaluateModelParam");
    // Without a single E step (maxIter <= 0) there are no responsibilities
    // yet: the components then count as empty and are repaired below,
    // instead of reading past the end of empty vectors.
    for (auto& r : responsibilities) r.resize(n, 0.0);
    // Zero priors let the means and covariances follow the responsibilities alone, without the
    // pull towards the prior that the training loop applies.
    maximizeGaussians(trainingValues_.data(), n, responsibilities, gaussians, std::vector<double>(dim, 0.0),
                      DenseMatrix(dim, dim), pool, 0, 0, 0, param.partSize, true);
    // With no prior to support it, a component holding little data can end with a singular
    // covariance, which has no usable density.
    for (auto& comp : gaussians) comp->ensurePositiveDefinite(0.0001);
    // The call above may have changed the components' `probSum`, so the weights are derived again;
    // the delta no longer matters.
    updateMixtureWeights();
}

void GaussianMixtureModel::print(std::ostream& out) const {
    out << "GaussianMixtureModel: \n";
    std::vector<int> order(gaussians.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
    // Heaviest component first, and the higher index first on equal weights. The printed number
    // remains the component's index in `gaussians`.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        if (mixtureWeightLog10[a] != mixtureWeightLog10[b]) return mixtureWeightLog10[a] > mixtureWeightLog10[b];
        return a > b;
    });
    char buf[64];
    for (int k : order) {
        out << "Gaussians[" << k << "]:\n";
        std::snprintf(buf, sizeof buf, "    mixtureWeightLog10 = %f\n", mixtureWeightLog10[k]);
        out << buf;
        gaussians[k]->print(out, "    ");
    }
}

// Log10 of the weighted sum of component densities at a complete point. It relies on the
// denominators that `evaluateData` prepares. For terms {-300, -301} the result is log10(1.1) -
// 300, about -299.959.
double GaussianMixtureModel::mixtureAt(const double* x) const {
    const size_t g = gaussians.size();
    ComponentValues t(g);
    for (size_t k = 0; k < g; ++k) t[k] = mixtureWeightLog10[k] + gaussians[k]->evaluateLog10(x);
    double max;
    double sum = scaledSum(t.data(), g, max);
    return std::log10(sum) + max;
}

// Missing annotations are integrated out by averaging the likelihood over standard normal samples.
// The samples are written into the datum and the last ones stay there, while `isNull` keeps
// marking them, so another model samples them afresh. The number and order of draws must match
// `skipDraws`.
double GaussianMixtureModel::mixtureLog10(Datum& datum, JavaUtil::Random& r) const {
    const std::vector<bool>& isNull = datum.isNull;
    int missing = static_cast<int>(std::count(isNull.begin(), isNull.end(), true));
    double* x = datum.annotations.data();
    if (missing == 0) return mixtureAt(x);

    const int iterations = param.iterForMarginal;
    // NaN is the failure signal: `evaluateData` stops on it and marks the model invalid.
    if (iterations <= 0) return std::nan("");
    const size_t g = gaussians.size();
    ComponentValues t(g);
    auto likelihood = [&] {
        for (size_t k = 0; k < g; ++k) t[k] = mixtureWeightLog10[k] + gaussians[k]->evaluateLog10(x);
        double max;
        double sum = scaledSum(t.data(), g, max);
        // The average is taken over plain likelihoods, not logs. If all of them underflow to 0,
        // the result is -infinity, a case the contrastive branch of `evaluateData` handles.
        return std::pow(10.0, max) * sum;
    };
    double total = 0;
    // Mode 0 samples one missing annotation at a time while the others keep the values they hold
    // at that moment. Otherwise all missing ones are redrawn for each sample. With 20 iterations
    // and 3 missing, both modes average 60 likelihoods, but the first takes 60 draws and the
    // second 180.
    if (param.iterForMarginalMode == 0) {
        for (int a = 0; a < dim; ++a) {
            if (!isNull[a]) continue;
            for (int s = 0; s < iterations; ++s) {
                x[a] = r.nextGaussian();
                total += likelihood();
            }
        }
    } else {
        for (int s = 0; s < iterations * missing; ++s) {
            for (int a = 0; a < dim; ++a)
                if (isNull[a]) x[a] = r.nextGaussian();
            total += likelihood();
        }
    }
    return std::log10(total / (static_cast<double>(iterations) * missing));
}

double GaussianMixtureModel::marginalLog10(const Datum& datum, int a) const {
    // The flag outranks the value, because scoring may have left a sampled number in a missing
    // annotation.
    bool isMissing = datum.isNull.empty() ? std::isnan(datum.annotations[a]) : static_cast<bool>(datum.isNull[a]);
    if (isMissing) return std::nan("");
    const double x = datum.annotations[a];
    const size_t g = gaussians.size();
    ComponentValues t(g);
    for (size_t k = 0; k < g; ++k) {
        double m = gaussians[k]->mu[a];
        double s = gaussians[k]->sigma(a, a);
        double z = (x - m) / s;
        t[k] = mixtureWeightLog10[k] - z * z * kHalfLog10E - std::log10(kSqrtTwoPi * s);
    }
    double max;
    double sum = scaledSum(t.data(), g, max);
    return std::log10(sum) + max;
}

// The contrastive mode reads the `lod` an earlier call stored, so the plain pass of one model
// comes before the contrastive pass of the other. With prior -1, stored lod -2 and new density -5,
// the final score is (-1 + 5) - 2 = 2.
void GaussianMixtureModel::evaluateData(const std::vector<Datum*>& data, bool contrastive) {
    OLVEX_PROFILE_SCOPE("VBEM::evaluateData");
    // Done on the calling thread, before workers read the components, and only on the first call.
    if (!precomputed) {
        for (auto& comp : gaussians) comp->precomputeDenominator();
        precomputed = true;
    }
    const size_t n = data.size();
    if (param.debug) printMessage("evaluating %lu variants\n", static_cast<unsigned long>(n));
    const int part = param.partSize;
    const long chunks = std::max(0L, mixtureChunkCount(n, part));
    const double minAcceptLod = param.minAcceptLod;

    // Used by the sequential path only. The ranges further down repeat the same scoring rules and
    // draws, so a change to one has to be made in both.
    auto scoreChunk = [&](long c, JavaUtil::Random& r) {
        size_t end = std::min(n, static_cast<size_t>(c + 1) * part);
        for (size_t j = static_cast<size_t>(c) * part; j < end; ++j) {
            if (!valid.load(std::memory_order_relaxed)) return;
            Datum& d = *data[j];
            checkDimension(d);
            double l = mixtureLog10(d, r);
            if (std::isnan(l)) {
                valid.store(false, std::memory_order_relaxed);
                return;
            }
            // An infinite lod cannot be contrasted, so it is replaced by a random value between
            // one and two times minAcceptLod: with -10 the result lies in (-20, -10].
            if (!contrastive)
                d.lod = l;
            else if (std::fabs(d.lod) > DBL_MAX)
                d.lod = (r.nextDouble() + 1) * minAcceptLod;
            else
                d.lod = (d.prior - l) + d.lod;
        }
    };

    if (param.consistent) {
        // All chunks share the one generator, so they have to run one after another, without the
        // pool.
        runMixtureChunks(nullptr, chunks, [&](long c) { scoreChunk(c, *rng); });
        return;
    }
    // A single draw from the shared generator seeds the whole call, however many chunks there are.
    const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(rng->nextLong()));
    std::vector<JavaUtil::Random> generators;
    generators.reserve(chunks);
    for (long c = 0; c < chunks; ++c) {
        // The sums are unsigned so that overflow wraps. For a given x, different chunk indices
        // give different seeds, and a seed depends on nothing else.
        uint32_t h =
            (static_cast<uint32_t>(x) << 6) + static_cast<uint32_t>(x >> 2) + 0x9E3779B9u + static_cast<uint32_t>(c);
        int32_t seed = static_cast<int32_t>(static_cast<uint32_t>(x) ^ h);
        generators.emplace_back(static_cast<int64_t>(seed));
    }

    // A chunk's generator serves its data in order. To spread a chunk over
    // the pool, a first walk of each chunk only takes the draws (cheap next
    // to the densities) and keeps the generator as it stands at the start of
    // every range of kMixtureGrain data; each range then scores its data
    // from that copy, so every datum gets the samples a single walk of its
    // chunk would give it. A datum with missing annotations but no samples
    // scores NaN: its chunk ends there, as the walk does.
    const size_t grain = std::min(kMixtureGrain, static_cast<size_t>(part));
    // Rounds up, and grain never exceeds part, so no range crosses a chunk: part 10 and grain 4
    // give 9 / 4 + 1 = 3 ranges.
    const long perChunk = static_cast<long>((static_cast<size_t>(part) - 1) / grain + 1);
    // The entries are placeholders until the first walk reaches a range. A range it never reaches
    // begins at or past its chunk's stop and scores nothing, so its placeholder goes unused.
    std::vector<JavaUtil::Random> starts(static_cast<size_t>(chunks * perChunk), JavaUtil::Random(0));
    // A chunk that meets a datum of the wrong size scores the data before
    // it; its exception is rethrown once every chunk has ended.
    std::vector<size_t> chunkStop(static_cast<size_t>(chunks));
    std::vector<std::exception_ptr> chunkError(static_cast<size_t>(chunks));
    runMixtureChunks(pool, chunks, [&](long c) {
        JavaUtil::Random r = generators[c];
        const size_t begin = static_cast<size_t>(c) * part;
        const size_t end = std::min(n, begin + part);
        size_t j = begin;
        for (; j < end; ++j) {
            // Saved before the datum's own draws are taken, since the range will make them again.
            if ((j - begin) % grain == 0) starts[static_cast<size_t>(c * perChunk) + (j - begin) / grain] = r;
            const Datum& d = *data[j];
            try {
                checkDimension(d);
            } catch (...) {
                chunkError[c] = std::current_exception();
                break;
            }
            if (!skipDraws(d, r)) {
                ++j;  // the datum itself is scored, and fails
                break;
            }
            // Mirrors the extra draw that scoring takes for an infinite lod. This holds because
            // `lod` keeps its incoming value until both parallel walks are over.
            if (contrastive && std::fabs(d.lod) > DBL_MAX) r.nextDouble();
        }
        chunkStop[c] = j;
    });

    // Each range scores into these; the chunks' walks then apply them in
    // order up to the first failure, and no further than each range got.
    std::vector<double> lods(n);
    std::vector<uint8_t> failed(n, 0);
    std::vector<size_t> reached(starts.size());
    runMixtureChunks(pool, chunks * perChunk, [&](long t) {
        const long c = t / perChunk;
        const size_t chunkBegin = static_cast<size_t>(c) * part;
        const size_t begin = chunkBegin + static_cast<size_t>(t % perChunk) * grain;
        // `chunkStop` also bounds the range by the data size. When the chunk stopped before this
        // range, end is not above begin and nothing runs.
        const size_t end = std::min({chunkStop[c], chunkBegin + part, begin + grain});
        reached[t] = begin;
        JavaUtil::Random r = starts[t];
        for (size_t j = begin; j < end; ++j) {
            if (!valid.load(std::memory_order_relaxed)) return;
            Datum& d = *data[j];
            const double l = mixtureLog10(d, r);
            // Advanced before the NaN test, so that the final walk still gets to the failed datum
            // and sees its flag.
            reached[t] = j + 1;
            if (std::isnan(l)) {
                failed[j] = 1;
                valid.store(false, std::memory_order_relaxed);
                return;
            }
            if (!contrastive)
                lods[j] = l;
            else if (std::fabs(d.lod) > DBL_MAX)
                lods[j] = (r.nextDouble() + 1) * minAcceptLod;
            else
                lods[j] = (d.prior - l) + d.lod;
        }
    });
    for (long c = 0; c < chunks; ++c) {
        const size_t begin = static_cast<size_t>(c) * part;
        const size_t end = std::min(n, begin + part);
        for (size_t j = begin; j < end; ++j) {
            const size_t t = static_cast<size_t>(c * perChunk) + (j - begin) / grain;
            // With grain 4, a range over data 4 to 7 that stopped after 5 has reached 6: data 6
            // and everything later in the chunk keep their old lod, even if later ranges were
            // scored.
            if (j >= reached[t]) break;
            if (failed[j]) {
                valid.store(false, std::memory_order_relaxed);
                break;
            }
            data[j]->lod = lods[j];
        }
    }
    // Valid scores are already stored at this point. If several chunks failed, the exception of
    // the lowest chunk index is thrown.
    for (const std::exception_ptr& e : chunkError)
        if (e) std::rethrow_exception(e);
}

// Advances the generator exactly as `mixtureLog10` would for this datum, without computing a
// density. False means that scoring would return NaN without drawing.
bool GaussianMixtureModel::skipDraws(const Datum& datum, JavaUtil::Random& r) const {
    const long missing = static_cast<long>(std::count(datum.isNull.begin(), datum.isNull.end(), true));
    if (missing == 0) return true;
    if (param.iterForMarginal <= 0) return false;
    // For 20 iterations and 3 missing annotations this is 60 draws in mode 0 and 20 * 3 * 3 = 180
    // otherwise.
    const long draws = param.iterForMarginal * missing * (param.iterForMarginalMode == 0 ? 1 : missing);
    for (long i = 0; i < draws; ++i) r.nextGaussian();
    return true;
}

// Stores in each datum the annotation that speaks most against the positive model, the one with
// the lowest difference of marginal log10 densities. Differences {0.5, -1.2, 0.3} choose index 1.
void GaussianMixtureModel::findCulprit(const std::vector<Datum*>& data, GaussianMixtureModel& positive,
                                       GaussianMixtureModel& negative) {
    OLVEX_PROFILE_SCOPE("findCulprit");
    if (positive.dim != negative.dim)
        throw std::invalid_argument("GaussianMixtureModel: the two models differ in their number of annotations");
    const size_t n = data.size();
    const int dim = positive.dim;
    const size_t part = static_cast<size_t>(positive.param.partSize);
    const long chunks = std::max(0L, mixtureChunkCount(n, positive.param.partSize));
    // A chunk ends at its first datum of the wrong size, whose exception is
    // rethrown once every chunk has ended; before that, a culprit depends on
    // its datum alone, so ranges finer than the chunks give the same values.
    std::vector<size_t> chunkStop(static_cast<size_t>(chunks));
    std::vector<std::exception_ptr> chunkError(static_cast<size_t>(chunks));
    runMixtureChunks(positive.pool, chunks, [&](long c) {
        const size_t end = std::min(n, (static_cast<size_t>(c) + 1) * part);
        size_t j = static_cast<size_t>(c) * part;
        try {
            // Checking against the positive model suffices, as both were found to have the same
            // dimension. After a throw, j still names the offending datum, which becomes the
            // chunk's stop.
            for (; j < end; ++j) positive.checkDimension(*data[j]);
        } catch (...) {
            chunkError[c] = std::current_exception();
        }
        chunkStop[c] = j;
    });
    const size_t grain = std::min(kMixtureGrain, part);
    const long perChunk = static_cast<long>((part - 1) / grain + 1);
    runMixtureChunks(positive.pool, chunks * perChunk, [&](long t) {
        const long c = t / perChunk;
        const size_t begin = static_cast<size_t>(c) * part + static_cast<size_t>(t % perChunk) * grain;
        const size_t end = std::min(chunkStop[c], begin + grain);
        for (size_t j = begin; j < end; ++j) {
            Datum& d = *data[j];
            double best = DBL_MAX;
            int culprit = -1;
            for (int a = 0; a < dim; ++a) {
                double p = positive.marginalLog10(d, a);
                double q = negative.marginalLog10(d, a);
                // An annotation that is missing gives NaN and is skipped. Ties keep the lower
                // index, and a datum with no comparable annotation gets -1.
                if (!std::isnan(p) && !std::isnan(q) && p - q < best) {
                    best = p - q;
                    culprit = a;
                }
            }
            d.culprit = culprit;
        }
    });
    // Culprits found ahead of the offending datum have been stored by now, as have those of the
    // other chunks.
    for (const std::exception_ptr& e : chunkError)
        if (e) std::rethrow_exception(e);
}
