#pragma once
// One component of the calibration mixture: `MultivariateGaussian`, a mean
// and a covariance with its cached inverse and log10 normaliser, and
// `BayesianMultivariateGaussian`, which adds the variational-Bayes posterior
// (`hp_a`, `hp_b`, `hp_lambda`, the soft count `probSum`) and the per-chunk
// accumulators of the parallel update `maximizeGaussians`.
//
// Every density is a log10 value. The mixture (GaussianMixtureModel.h)
// creates, owns and drives the components; only it calls the operations
// below, from one thread at a time, except that the chunk tasks of
// `maximizeGaussians` write the slots of their own chunk in parallel.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "algo/mixture/Datum.h"

class thread_coop;

namespace JavaUtil {
class Random;
}

// A dense row-major matrix of doubles; all the components need.
class DenseMatrix {
public:
    DenseMatrix() = default;
    DenseMatrix(size_t rows, size_t cols) : rows_(rows), cols_(cols), data_(rows * cols, 0.0) {}

    size_t rows() const { return rows_; }
    size_t cols() const { return cols_; }
    double& operator()(size_t r, size_t c) { return data_[r * cols_ + c]; }
    double operator()(size_t r, size_t c) const { return data_[r * cols_ + c]; }
    double* row(size_t r) { return data_.data() + r * cols_; }
    const double* row(size_t r) const { return data_.data() + r * cols_; }
    double* data() { return data_.data(); }
    const double* data() const { return data_.data(); }
    void setZero() { data_.assign(data_.size(), 0.0); }

private:
    size_t rows_ = 0;
    size_t cols_ = 0;
    std::vector<double> data_;
};

class MultivariateGaussian {
public:
    explicit MultivariateGaussian(int dim);
    virtual ~MultivariateGaussian() = default;

    int dim;
    std::vector<double> mu;
    // The covariance; in the variational form the scale matrix whose
    // inverse times `hp_a` is the expected precision.
    DenseMatrix sigma;
    // Inverse of `sigma` (times `hp_a` after the variational precompute);
    // meaningless until the first precompute.
    DenseMatrix sigmaInverse;
    // Rows of `sigmaInverse`, refreshed with every precompute.
    std::vector<const double*> sigmaInverseRows;
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    BayesianMultivariateGaussian(int dim, double priorCounts, double shrinkage, double dirichlet);

    // Every coordinate of `mu`, in order, becomes uniform in [-4, 4).
    void initRandomMean(JavaUtil::Random& rng);
    // `sigma` = R Rᵀ with R lower triangular, filled column by column with
    // signed factors of magnitude in [0.55, 1.8) (a double, then a boolean).
    void initRandomSigma(JavaUtil::Random& rng);
    // x holds at least `dim` values.
    double squaredDistance(const double* x) const;
    // log10 density at x with the values of the last precompute. x holds at
    // least `dim` values.
    double evaluateLog10(const double* x) const;
    double evaluateLog10(const std::vector<double>& x) const { return evaluateLog10(x.data()); }
    // `sigmaInverse` = the LU inverse of `sigma`; return codes are not
    // inspected, a singular `sigma` leaves infinities or NaN behind.
    void computeInverse();
    // The plain Gaussian log10 normaliser. A failed Cholesky factorisation
    // prints "Cholesky factorization failed (info = %d)\n" and stands in
    // the log10 of the smallest normal double for log10|sigma|.
    double normaliserLog10() const;
    // Prepares plain density evaluation.
    void precomputeDenominator();
    // Prepares the expected log density of the E step; lambdaSum is the
    // sum of `hp_lambda` over all components. Digamma overflows and poles
    // throw.
    void precomputeVariationalDenominator(double lambdaSum);
    // Resets a component without responsibility, then adds epsilon to the
    // diagonal entry of the failing minor until the Cholesky factorisation
    // succeeds, at most rows(`sigma`) times. True when it succeeded.
    bool ensurePositiveDefinite(double epsilon);
    // Debug dump, each line beginning with indent.
    void print(std::ostream& out, const std::string& indent) const;

    double probSum = 0;
    double hp_a;
    double hp_b;
    double hp_lambda;
    double cachedDenomLog10 = 0;
    DenseMatrix shrinkageTerm;
    DenseMatrix scatter;
    double muWeight = 0;
    double priorMuWeight = 0;
    std::vector<double> chunkProbSums;
    std::vector<std::vector<double>> chunkMuSums;
    std::vector<DenseMatrix> chunkScatters;

private:
    void refreshRows();
};

using GaussianList = std::vector<std::unique_ptr<BayesianMultivariateGaussian>>;

// The components' densities side by side: means, inverses and normalisers as
// of their last precompute, interleaved so that one datum's densities under
// several components come out of the same vector operations. Every lane does
// the operations of `evaluateLog10` in its order, without fused multiply-adds,
// so each value has the same bits as the one-by-one call.
class PackedDensities {
public:
    // Copies the components' state; again after every precompute.
    void pack(const GaussianList& gaussians);
    // Values `evaluateLog10` gives: out[k] for component k, with room for
    // `width()` values (the lanes past the last component hold garbage).
    void evaluateLog10(const double* x, double* out) const;
    size_t width() const { return blocks_ * kLanes; }

    // Copies the components' means alone, for `squaredDistances`.
    void packMeans(const GaussianList& gaussians);
    // Values `squaredDistance` gives, laid out as by `evaluateLog10`.
    void squaredDistances(const double* x, double* out) const;

    static constexpr size_t kLanes = 4;

private:
    // Takes the components' count and dimension; false when they go one by
    // one.
    bool shape(const GaussianList& gaussians);

    int dim_ = 0;
    size_t blocks_ = 0;
    // A block per kLanes components: the means (dim lanes), the inverse's
    // entries row by row (dim * dim lanes), the normalisers (one lane).
    std::vector<double> packed_;
    // The means alone, a block per kLanes components.
    std::vector<double> means_;
    // Densities past the lanes' room on the stack go one by one.
    const GaussianList* wide_ = nullptr;
};

// One update step of every component from weighted data: responsibilities
// holds one vector per component, indexed like data. The chunks of
// chunkSize data run as tasks of pool (in order on the calling thread
// without one) and are combined in chunk order, so the result depends on
// the chunk size but not on the thread count. With plain set it is the
// maximum-likelihood step (covariance = scatter / probSum), otherwise the
// variational step with prior mean m0, prior scale s0 and the three prior
// hyper-parameters. Every (chunk, component) pair is a task of its own: a
// component's sums over a chunk do not depend on the other components, so
// they still run over the chunk's data in order while the work spreads
// over the pool even when the data make only one chunk; the scatter's
// tasks split once more into pairs of its rows. An exception of a
// task is rethrown once every task has ended.
void maximizeGaussians(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& responsibilities,
                       GaussianList& gaussians, const std::vector<double>& m0, const DenseMatrix& s0, thread_coop* pool,
                       double shrinkage, double dirichlet, double priorCounts, int chunkSize, bool plain);
// The same step over the annotations of the data gathered into `values`:
// one row of the components' dimension per datum, n rows. The training
// gathers them once for all its steps.
void maximizeGaussians(const double* values, size_t n, const std::vector<std::vector<double>>& responsibilities,
                       GaussianList& gaussians, const std::vector<double>& m0, const DenseMatrix& s0, thread_coop* pool,
                       double shrinkage, double dirichlet, double priorCounts, int chunkSize, bool plain);

// The annotations of data as one row-major block of `dim` values a datum,
// copied on the pool.
void gatherAnnotations(const std::vector<Datum*>& data, int dim, thread_coop* pool, std::vector<double>& values);

// Runs fn(c) for c = 0 .. chunks - 1: as tasks of pool, or in order on the
// calling thread without one. Every chunk runs to its end; the first
// exception in chunk order is rethrown afterwards. A caller that is not one
// of the pool's workers leaves the chunks to them (while there are any):
// the training's thousand phases each wait for their slowest thread, and
// one thread more than there are cores would make every phase wait for a
// thread the system has set aside.
void runMixtureChunks(thread_coop* pool, long chunks, const std::function<void(long)>& fn);

// Runs fn(begin, end) over [0, n) cut into ranges of `grain` data (the last
// one shorter), as runMixtureChunks runs chunks. For loops whose result for
// a datum depends on that datum alone, so that the cut changes nothing.
void runMixtureRanges(thread_coop* pool, size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn);

// As runMixtureRanges, except that the ranges (of about `grain` data, the
// last ones one datum shorter) come in a multiple of the pool's worker count,
// so that every worker gets an equal share of every phase.
void runMixtureShares(thread_coop* pool, size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn);

// log10(e) / 2: a Gaussian's log10 density falls by this times the squared
// distance in standard deviations.
inline constexpr double kHalfLog10E = 0.21714724095162588;

// The range of the per-datum loops: much finer than the default chunk of
// the sums, so that a training set of a few chunks still keeps every thread
// busy (a range of the E step costs about a millisecond).
constexpr size_t kMixtureGrain = 4096;

// Number of chunks of chunkSize over n data: (n - 1) / chunkSize + 1, so an
// empty list has one empty chunk when chunkSize > 1 and none when it is 1.
long mixtureChunkCount(size_t n, int chunkSize);
