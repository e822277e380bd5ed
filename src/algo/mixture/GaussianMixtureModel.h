#pragma once
// The variational-Bayes Gaussian mixture of the calibration: trained on the
// annotation vectors of training variants (random start refined by k-means,
// EM iterations until the mixture weights settle, one final
// maximum-likelihood step), then used to score variants (log10 likelihood,
// or a contrastive score against a second model) and to name each
// variant's culprit annotation.
//
// Every data-parallel loop cuts the data into chunks of `partSize` that run
// as tasks of `pool` (in order on the calling thread without one) and
// combines their results in chunk order, so a trained model, every score
// and every culprit depend on the seed, the data order and `partSize`, never
// on the number of threads. The shared generator `rng` is used only by the
// calling thread.
//
// Calling order: construct, set `pool`, `train` once, then `evaluateData`
// (and `findCulprit`), with the data list unchanged from `train` on.
#include <atomic>
#include <iosfwd>
#include <vector>

#include "algo/mixture/Mixscore.h"
#include "algo/mixture/MultivariateGaussian.h"

class GaussianMixtureModel {
public:
    // No draw from rng, which is not owned and must outlive the model.
    // Throws std::invalid_argument for fewer than one component, a negative
    // dimension or a `partSize` below 1.
    GaussianMixtureModel(int numGaussians, int dim, const Mixscore::Param& param, JavaUtil::Random* rng);
    virtual ~GaussianMixtureModel();
    GaussianMixtureModel(const GaussianMixtureModel&) = delete;
    GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

    // Fits the model to data. A datum whose annotations are not `dim`
    // values is refused (std::invalid_argument) before any draw.
    void train(const std::vector<Datum*>& data);
    // New `mixtureWeightLog10` from the soft counts; returns the summed
    // absolute change of the log10 weights.
    double updateMixtureWeights();
    void print(std::ostream& out) const;

    // Writes every datum's `lod`: the log10 likelihood, or with contrastive
    // set the datum's `prior` minus it plus the `lod` already there (an
    // infinite `lod` becomes a random value in [2, 1) x `minAcceptLod`). A
    // NaN likelihood clears `valid` and stops the scoring; data not reached
    // keep their `lod`. A datum whose annotations (or non-empty flags) are
    // not `dim` long makes its chunk throw std::invalid_argument, rethrown
    // once every chunk has ended.
    void evaluateData(const std::vector<Datum*>& data, bool contrastive);
    // Writes every datum's `culprit`: the annotation with the lowest
    // difference of the two models' marginal log10 likelihoods (the lower
    // index on ties), -1 when none is present in both. Chunks and pool are
    // the positive model's.
    static void findCulprit(const std::vector<Datum*>& data, GaussianMixtureModel& positive,
                            GaussianMixtureModel& negative);
    // log10 likelihood of the datum; missing annotations are marginalised
    // by sampling from rng (their slots keep the last sample).
    double mixtureLog10(Datum& datum, JavaUtil::Random& rng) const;
    // log10 marginal likelihood of annotation a, NaN when it is missing.
    double marginalLog10(const Datum& datum, int a) const;

    int numGaussians;
    int dim;
    Mixscore::Param param;
    std::vector<double> priorMu;
    DenseMatrix priorSigma;
    GaussianList gaussians;
    std::vector<double> mixtureWeightLog10;
    std::vector<std::vector<double>> responsibilities;
    bool precomputed = false;
    // Cleared by any chunk of a scoring, read before every datum.
    std::atomic<bool> valid{true};
    JavaUtil::Random* rng;
    thread_coop* pool = nullptr;

private:
    // The steps of `train`, over the rows of `trainingValues_`.
    // Random means, `passes` k-means passes, then soft counts and random
    // covariances; every datum's `assignedGaussian` is the last pass's.
    void initRandomModel(const std::vector<Datum*>& data, int passes);
    // Responsibilities of every component for every datum.
    void EStep(size_t n);
    // The final plain (maximum-likelihood) update with the responsibilities
    // of the last E step, repair of every component and new weights.
    void evaluateModelParam(size_t n);

    void checkDimension(const Datum& datum) const;
    // Takes from r the draws that mixtureLog10 takes for datum; false when
    // the datum has missing annotations but no samples (its score is NaN).
    bool skipDraws(const Datum& datum, JavaUtil::Random& r) const;
    double mixtureAt(const double* x) const;

    // The training data's annotations, `dim` a datum in data order, while
    // `train` runs: every pass streams them instead of following a pointer
    // a datum.
    std::vector<double> trainingValues_;
    // The components as of the E step's precompute.
    PackedDensities densities_;
};
