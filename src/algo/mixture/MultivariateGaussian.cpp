/*
 * Fits the Gaussian components of a mixture to weighted data and evaluates their log10 densities.
 * maximizeGaussians turns responsibilities into means and covariances in two parallel passes, one
 * for the means and one for the scatters around them, each writing per-chunk partial sums that are
 * then merged serially in chunk order, so the number of threads does not affect the result. A
 * precompute method must follow any change to sigma, as the densities read only the mean, the
 * cached inverse and the cached constant. PackedDensities copies those values into interleaved
 * blocks of four components, and has to be packed again once they change.
 */
#include "algo/mixture/MultivariateGaussian.h"

#include <algorithm>
#include <array>
#include <boost/math/policies/error_handling.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <ostream>
#include <type_traits>
#include <utility>

#include "base/JavaUtilRandom.h"
#include "base/Lapack.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/TargetClones.h"
#include "base/coop/thread_coop.h"

namespace {

constexpr double kLog10TwoPi = 0.798179868358115;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
// log10 and ln of the smallest normal double: the log-determinant that
// stands in for a failed factorisation.
constexpr double kLog10MinNormal = -307.6526555685888;
constexpr double kLnMinNormal = -708.3964185322641;

// Cholesky factorisation of a copy of m; returns LAPACK's info and, on
// success, the sum of the logarithms (natural, or log10) of the factor's
// diagonal. An empty matrix factorises with sum 0 and never reaches LAPACK,
// whose argument check would stop the process on a leading dimension 0.
int cholesky(const DenseMatrix& m, bool natural, double& logDiagSum) {
    // Set before any return, so the caller holds a defined value even when the factorisation
    // fails.
    logDiagSum = 0;
    int n = static_cast<int>(m.rows());
    if (n == 0) return 0;
    DenseMatrix copy = m;
    int info = 0;
    // LAPACK overwrites its input, hence the copy, and reads just one triangle, so m has to be
    // symmetric. The trailing 1 is the hidden length of the Fortran string argument.
    lapack().dpotrf("L", &n, copy.data(), &n, &info, 1);
    if (info != 0) return info;
    // The determinant is the square of the product of this diagonal, so callers double the sum.
    // For a matrix with diagonal 4, 9 and zeros elsewhere the factor has 2 and 3, the log10 sum is
    // 0.778, and twice that is log10(36) = 1.556.
    for (int i = 0; i < n; ++i) logDiagSum += natural ? std::log(copy(i, i)) : std::log10(copy(i, i));
    return 0;
}

void reportCholeskyFailure(int info) { printMessage("Cholesky factorization failed (info = %d)\n", info); }

// Digamma in extended precision, narrowed to double. A result beyond the
// double range raises Boost.Math's overflow error and an argument at a pole
// its pole error, both as exceptions; NaN gives NaN.
double digamma(double x) {
    using Policy = boost::math::policies::policy<>;
    long double v = boost::math::digamma(static_cast<long double>(x), Policy());
    return boost::math::policies::checked_narrowing_cast<double, Policy>(v, "digamma(%1%)");
}

// Four doubles; plain SSE2 pairs in the default build. Read where a double
// may stand.
typedef double Lanes __attribute__((vector_size(32), aligned(8), may_alias));
// The kernels step through packed memory by kLanes but load whole Lanes, so the two widths must
// agree.
static_assert(sizeof(Lanes) == PackedDensities::kLanes * sizeof(double));
typedef double Pair __attribute__((vector_size(16), aligned(8), may_alias));
constexpr int kPackedDim = 32;

// The densities of one datum under every block of packed components. The
// AVX2 copy uses wider registers for the same operations: neither copy may
// fuse a multiply and an add.
OLVEX_TARGET_CLONES("avx2")
void packedLog10(const double* packed, int dim, size_t blocks, const double* x, double* out) {
    // out receives blocks * lanes values, which can exceed the number of components: five
    // components make two blocks and eight results. The caller's buffer needs room for the
    // padding.
    const size_t lanes = PackedDensities::kLanes;
    Lanes d[kPackedDim];
    for (size_t b = 0; b < blocks; ++b) {
        // A block holds dim means, dim * dim inverse entries and one constant, each as four
        // adjacent doubles, one per component. With dim = 2 that is 28 doubles: means at 0 to 7,
        // the inverse at 8 to 23, constants at 24 to 27.
        const double* mu = packed + b * lanes * size_t(dim * dim + dim + 1);
        const double* inverse = mu + lanes * size_t(dim);
        // The scalar x[i] is spread over the four lanes, so one datum meets four means at once.
        for (int i = 0; i < dim; ++i) d[i] = x[i] - *reinterpret_cast<const Lanes*>(mu + lanes * size_t(i));
        Lanes q = {0, 0, 0, 0};
        for (int i = 0; i < dim; ++i) {
            const double* row = inverse + lanes * size_t(i * dim);
            Lanes y = {0, 0, 0, 0};
            for (int j = 0; j < dim; ++j) y += *reinterpret_cast<const Lanes*>(row + lanes * size_t(j)) * d[j];
            q += y * d[i];
        }
        *reinterpret_cast<Lanes*>(out + b * lanes) =
            q * -kHalfLog10E + *reinterpret_cast<const Lanes*>(inverse + lanes * size_t(dim * dim));
    }
}

// Runs body(std::integral_constant<int, D>()) for a dimension D from 2 to 8
// and returns true, or returns false: the kernels below are built for each
// such dimension, and fall back to loops over any other.
template <class Body, int... D>
__attribute__((always_inline)) inline bool forDimIn(int dim, Body& body, std::integer_sequence<int, D...>) {
    // The fold over || stops at the first matching dimension, so the body runs at most once; the
    // comma expression supplies true after a body that returns nothing.
    return ((dim == D + 2 && (body(std::integral_constant<int, D + 2>()), true)) || ...);
}

// Forced inline so that the body ends up inside its caller, and a kernel called from scatterSums
// is built separately for each of that function's target clones.
template <class Body>
__attribute__((always_inline)) inline bool forSmallDim(int dim, Body&& body) {
    // The sequence is 0 to 6, which forDimIn shifts by 2 to cover dimensions 2 to 8.
    return forDimIn(dim, body, std::make_integer_sequence<int, 7>());
}

// The sums of one component over the rows [begin, end) of values, each in
// row order: the responsibilities' (returned) and sum[i] += x[i] r for the
// dim coordinates (sum holds their start values). With the dimension known
// to the compiler the sums stay in registers.
template <int D>
double weightedSumsOf(const double* values, const double* resp, size_t begin, size_t end, double* sum) {
    double acc[D];
    // Starting from the caller's values rather than zero keeps the additions in the same order as
    // the generic loop in weightedSums, and so the same rounding.
    for (int i = 0; i < D; ++i) acc[i] = sum[i];
    double count = 0;
    for (size_t j = begin; j < end; ++j) {
        const double r = resp[j];
        count += r;
        const double* x = values + j * D;
        for (int i = 0; i < D; ++i) acc[i] += x[i] * r;
    }
    for (int i = 0; i < D; ++i) sum[i] = acc[i];
    return count;
}

double weightedSums(int dim, const double* values, const double* resp, size_t begin, size_t end, double* sum) {
    double count = 0;
    if (forSmallDim(
            dim, [&](auto d) __attribute__((always_inline)) {
                count = weightedSumsOf<decltype(d)::value>(values, resp, begin, end, sum);
            }))
        return count;
    // Reached for dimension 1 and for dimensions above 8. It must add in the same order as
    // weightedSumsOf.
    for (size_t j = begin; j < end; ++j) {
        const double r = resp[j];
        count += r;
        const double* x = values + j * size_t(dim);
        for (int i = 0; i < dim; ++i) sum[i] += x[i] * r;
    }
    return count;
}

// The upper triangle of the scatter of one component over the rows [begin,
// end): s(p, q) += d_q (r d_p) with d = x - mu, each entry in row order. A
// row p of sums runs in blocks of four columns, from the block that holds
// column p on (the entries left of p in it are never read). With the
// dimension known to the compiler the sums stay in registers.
template <int D>
__attribute__((always_inline)) inline void scatterSumsOf(const double* values, const double* resp, const double* mu,
                                                         size_t begin, size_t end, DenseMatrix& s) {
    // Columns rounded up to whole blocks of four: D = 5 needs two blocks, whose last three columns
    // are padding.
    constexpr int B = (D + 3) / 4;
    Lanes acc[D][B] = {};
    // The differences come in pairs, as loads of two and the blocks' halves
    // (no trip through memory, nothing read past the row).
    Pair m[2 * B] = {};
    // Coordinate i sits in pair i / 2 at position i % 2. With an odd D the spare positions stay
    // zero, and so do the padded differences.
    for (int i = 0; i < D; ++i) m[i / 2][i % 2] = mu[i];
    for (size_t j = begin; j < end; ++j) {
        const double r = resp[j];
        const double* x = values + j * D;
        Pair d[2 * B] = {};
        for (int i = 0; i < D / 2; ++i) d[i] = *reinterpret_cast<const Pair*>(x + 2 * i) - m[i];
        // The last coordinate of an odd row is loaded alone, since a pair load would take in the
        // first value of the next row, or run past the end of the array on the last one.
        if (D % 2) d[D / 2] = Pair{x[D - 1] - m[D / 2][0], 0.0};
        Lanes blocks[B];
        for (int b = 0; b < B; ++b) blocks[b] = __builtin_shufflevector(d[2 * b], d[2 * b + 1], 0, 1, 2, 3);
        for (int p = 0; p < D; ++p) {
            const double rp = r * d[p / 2][p % 2];
            // Starting at block p / 4 skips blocks wholly left of the diagonal. For D = 6 and p =
            // 5 only block 1 (columns 4 to 7) is updated, and only column 5 of it is read
            // afterwards.
            for (int b = p / 4; b < B; ++b) acc[p][b] += blocks[b] * rp;
        }
    }
    // Only the upper triangle of s is written, and it is added to, so s must come in zeroed or
    // holding a partial sum.
    for (int p = 0; p < D; ++p)
        for (int q = p; q < D; ++q) s(p, q) += acc[p][q / 4][q % 4];
}

// d is scratch of dim values.
OLVEX_TARGET_CLONES("avx2")
void scatterSums(int dim, const double* values, const double* resp, const double* mu, size_t begin, size_t end,
                 DenseMatrix& s, double* d) {
    if (forSmallDim(
            dim, [&](auto d) __attribute__((always_inline)) {
                scatterSumsOf<decltype(d)::value>(values, resp, mu, begin, end, s);
            }))
        return;
    for (size_t j = begin; j < end; ++j) {
        const double r = resp[j];
        const double* x = values + j * size_t(dim);
        for (int i = 0; i < dim; ++i) d[i] = x[i] - mu[i];
        for (int p = 0; p < dim; ++p) {
            const double rp = r * d[p];
            double* row = s.row(p);
            for (int q = p; q < dim; ++q) row[q] += d[q] * rp;
        }
    }
}

}  // namespace

// Sets the shape that pack and packMeans share, so both must be given lists of the same size and
// dimension if one object is to serve both queries. The dimension comes from the first component
// and the others must match it. Returns false when the components are too wide to pack.
bool PackedDensities::shape(const GaussianList& gaussians) {
    dim_ = gaussians.empty() ? 0 : gaussians[0]->dim;
    blocks_ = (gaussians.size() + kLanes - 1) / kLanes;
    // In the wide case the caller's list is kept by address and read at evaluation time, so it
    // must outlive its use here. The packed case works from a snapshot instead.
    wide_ = dim_ > kPackedDim ? &gaussians : nullptr;
    return !wide_;
}

void PackedDensities::pack(const GaussianList& gaussians) {
    const size_t count = gaussians.size();
    if (!shape(gaussians)) return;
    const size_t dim = size_t(dim_), block = kLanes * (dim * dim + dim + 1);
    // Zeroes fill the unused lanes of the last block, so padding components evaluate to 0 rather
    // than to leftovers of an earlier pack.
    packed_.assign(blocks_ * block, 0.0);
    for (size_t k = 0; k < count; ++k) {
        const BayesianMultivariateGaussian& c = *gaussians[k];
        // Component k goes to block k / 4, lane k % 4, and its successive values lie four doubles
        // apart. Component 5 starts at offset block + 1.
        double* at = packed_.data() + k / kLanes * block + k % kLanes;
        for (size_t i = 0; i < dim; ++i, at += kLanes) *at = c.mu[i];
        // Reads through the row pointers, so a precompute method must have run on each component
        // first.
        for (size_t i = 0; i < dim; ++i)
            for (size_t j = 0; j < dim; ++j, at += kLanes) *at = c.sigmaInverseRows[i][j];
        *at = c.cachedDenomLog10;
    }
}

void PackedDensities::packMeans(const GaussianList& gaussians) {
    const size_t count = gaussians.size();
    if (!shape(gaussians)) return;
    const size_t dim = size_t(dim_);
    means_.assign(blocks_ * kLanes * dim, 0.0);
    // The index is (block * dim + coordinate) * 4 + lane. With dim = 2, coordinate 1 of component
    // 5 lands at (1 * 2 + 1) * 4 + 1 = 13.
    for (size_t k = 0; k < count; ++k)
        for (size_t i = 0; i < dim; ++i) means_[(k / kLanes * dim + i) * kLanes + k % kLanes] = gaussians[k]->mu[i];
}

// Needs packMeans beforehand; pack alone does not fill means_. The packed path writes whole blocks
// to out, the wide path exactly one value per component.
void PackedDensities::squaredDistances(const double* x, double* out) const {
    if (wide_) {
        for (size_t k = 0; k < wide_->size(); ++k) out[k] = (*wide_)[k]->squaredDistance(x);
        return;
    }
    // mu is advanced by the inner loop and not reset between blocks, as the means of consecutive
    // blocks follow each other without a gap.
    const double* mu = means_.data();
    for (size_t b = 0; b < blocks_; ++b) {
        Lanes s = {0, 0, 0, 0};
        for (int i = 0; i < dim_; ++i, mu += kLanes) {
            const Lanes d = *reinterpret_cast<const Lanes*>(mu) - x[i];
            s += d * d;
        }
        *reinterpret_cast<Lanes*>(out + b * kLanes) = s;
    }
}

// Needs pack beforehand, and the same room for padding in out as squaredDistances.
void PackedDensities::evaluateLog10(const double* x, double* out) const {
    if (!wide_) {
        packedLog10(packed_.data(), dim_, blocks_, x, out);
        return;
    }
    for (size_t k = 0; k < wide_->size(); ++k) out[k] = (*wide_)[k]->evaluateLog10(x);
}

// The row pointers stay null until refreshRows runs, so no density can be evaluated on a freshly
// built component.
MultivariateGaussian::MultivariateGaussian(int dim)
    : dim(dim), mu(dim, 0.0), sigma(dim, dim), sigmaInverse(dim, dim), sigmaInverseRows(dim, nullptr) {}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int dim, double priorCounts, double shrinkage,
                                                           double dirichlet)
    : MultivariateGaussian(dim),
      hp_a(priorCounts),
      hp_b(shrinkage),
      hp_lambda(dirichlet),
      shrinkageTerm(dim, dim),
      scatter(dim, dim) {}

void BayesianMultivariateGaussian::initRandomMean(JavaUtil::Random& rng) {
    // Maps a draw from [0, 1) to [-4, 4).
    for (double& m : mu) m = rng.nextDouble() * 8 - 4;
}

// Builds sigma as R times its transpose, with R lower triangular. Each diagonal entry of R is at
// least 0.55 in magnitude, so R is invertible and sigma is positive definite.
void BayesianMultivariateGaussian::initRandomSigma(JavaUtil::Random& rng) {
    DenseMatrix r(dim, dim);
    for (int i = 0; i < dim; ++i) {
        for (int j = i; j < dim; ++j) {
            // Each entry takes two draws, magnitude then sign, column by column. Reordering the
            // draws or the loops would change the matrix a given seed produces. A draw of 0.5
            // gives a magnitude of 0.5 * 1.25 + 0.55 = 1.175.
            double f = rng.nextDouble() * 1.25 + 0.55;
            r(j, i) = rng.nextBoolean() ? -f : f;
        }
    }
    for (int p = 0; p < dim; ++p) {
        for (int q = 0; q < dim; ++q) {
            double s = 0;
            for (int k = 0; k < dim; ++k) s += r(p, k) * r(q, k);
            sigma(p, q) = s;
        }
    }
}

double BayesianMultivariateGaussian::squaredDistance(const double* x) const {
    double s = 0;
    for (int i = 0; i < dim; ++i) {
        double d = mu[i] - x[i];
        s += d * d;
    }
    return s;
}

double BayesianMultivariateGaussian::evaluateLog10(const double* x) const {
    // The difference lives on the stack for the usual handful of
    // annotations; the density is evaluated for every datum and sample.
    std::array<double, 32> local;
    // Stays empty, and so allocates nothing, unless the dimension exceeds the 32 values of the
    // stack buffer.
    std::vector<double> heap;
    double* d = local.data();
    if (dim > static_cast<int>(local.size())) {
        heap.resize(dim);
        d = heap.data();
    }
    for (int i = 0; i < dim; ++i) d[i] = x[i] - mu[i];
    double q = 0;
    for (int i = 0; i < dim; ++i) {
        // The quadratic form is summed in the same order as in packedLog10; a change to one has to
        // be made in the other for packed and single evaluation to agree.
        const double* row = sigmaInverseRows[i];
        double y = 0;
        for (int j = 0; j < dim; ++j) y += row[j] * d[j];
        q += y * d[i];
    }
    return q * -kHalfLog10E + cachedDenomLog10;
}

// Inverts a copy of sigma by LU factorisation, leaving sigma itself intact for the Cholesky step
// that follows in both precompute methods. An empty matrix skips LAPACK.
void BayesianMultivariateGaussian::computeInverse() {
    int n = static_cast<int>(sigma.rows());
    DenseMatrix copy = sigma;
    if (n > 0) {
        std::vector<int> pivots(n + 1);
        std::vector<double> work(static_cast<size_t>(n) * n);
        int lwork = n * n;
        int info = 0;
        lapack().dgetrf(&n, &n, copy.data(), &n, pivots.data(), &info);
        lapack().dgetri(&n, copy.data(), &n, pivots.data(), work.data(), &lwork, &info);
    }
    // The move may replace the storage of sigmaInverse, which leaves the pointers in
    // sigmaInverseRows stale until refreshRows is called.
    sigmaInverse = std::move(copy);
}

void BayesianMultivariateGaussian::refreshRows() {
    sigmaInverseRows.resize(dim);
    for (int i = 0; i < dim; ++i) sigmaInverseRows[i] = sigmaInverse.row(i);
}

double BayesianMultivariateGaussian::normaliserLog10() const {
    double l;
    int info = cholesky(sigma, false, l);
    if (info != 0) {
        reportCholeskyFailure(info);
        // Stands for the whole log-determinant, so unlike the diagonal sum in the other branch it
        // is not doubled.
        l = kLog10MinNormal;
    } else {
        l *= 2;
    }
    // The log10 of 1 / sqrt((2 pi)^dim * det). For dim = 2 and an identity sigma, l is 0 and the
    // result is -0.798.
    return -dim * 0.5 * kLog10TwoPi - 0.5 * l;
}

void BayesianMultivariateGaussian::precomputeDenominator() {
    computeInverse();
    refreshRows();
    cachedDenomLog10 = normaliserLog10();
}

// Prepares the same two cached values as precomputeDenominator, but from the hyperparameters: the
// inverse is scaled by hp_a and the constant is an expected logarithm. It has no 2 pi term, so its
// densities compare with those of components prepared the same way, not with normalised ones.
void BayesianMultivariateGaussian::precomputeVariationalDenominator(double lambdaSum) {
    computeInverse();
    for (size_t i = 0; i < sigmaInverse.rows() * sigmaInverse.cols(); ++i) sigmaInverse.data()[i] *= hp_a;
    refreshRows();

    double s = 0;
    // hp_a should exceed dim - 1 to keep the arguments positive. With dim = 2 and hp_a = 1 the
    // second argument is 0, a pole, and digamma throws.
    for (int j = 0; j < dim; ++j) s += digamma((hp_a - j) * 0.5);
    double lnDet;
    int info = cholesky(sigma, true, lnDet);
    if (info != 0) {
        reportCholeskyFailure(info);
        lnDet = kLnMinNormal;
    } else {
        lnDet *= 2;
    }
    // Half the expected natural log-determinant of the precision matrix. Everything up to the next
    // line is in natural logarithms, and the division by kLn10 there converts the total to log10.
    double t = (s - lnDet + dim * kLn2) * 0.5;
    cachedDenomLog10 = (digamma(hp_lambda) - digamma(lambdaSum) + t - dim / (2 * hp_b)) / kLn10;
}

// Repairs sigma in place until it factorises. The cached inverse and constant are not updated, so
// a precompute method has to run afterwards.
bool BayesianMultivariateGaussian::ensurePositiveDefinite(double epsilon) {
    // A component with practically no weight is reset to a zero mean and a diagonal of epsilon;
    // the floor on probSum also keeps later divisions by it defined.
    if (probSum <= 1e-20) {
        probSum = 1e-20;
        std::fill(mu.begin(), mu.end(), 0.0);
        sigma.setZero();
        for (int i = 0; i < dim; ++i) sigma(i, i) = epsilon;
    }
    int n = static_cast<int>(sigma.rows());
    // At most dim factorisations are tried. On a false return sigma keeps the increments made so
    // far, and an empty matrix returns false at once.
    for (int attempt = 0; attempt < n; ++attempt) {
        DenseMatrix copy = sigma;
        int info = 0;
        lapack().dpotrf("L", &n, copy.data(), &n, &info, 1);
        if (info == 0) return true;
        if (info < 0) return false;
        // A positive info is the 1-based order of the first leading minor that is not positive
        // definite, so only that diagonal entry is raised. With diagonal 1, -0.5 and epsilon 1,
        // info is 2, the entry becomes 0.5 and the second attempt succeeds.
        sigma(info - 1, info - 1) += epsilon;
    }
    return false;
}

void BayesianMultivariateGaussian::print(std::ostream& out, const std::string& indent) const {
    double det = 1;
    int n = static_cast<int>(sigma.rows());
    if (n > 0) {
        DenseMatrix copy = sigma;
        std::vector<int> pivots(n + 1);
        int info = 0;
        lapack().dgetrf(&n, &n, copy.data(), &n, pivots.data(), &info);
        // The determinant is the product of U's diagonal, with its sign flipped for each row swap.
        // Pivots are 1-based, so pivots[i] equal to i + 1 means row i stayed in place.
        for (int i = 0; i < n; ++i) {
            det *= copy(i, i);
            if (pivots[i] != i + 1) det = -det;
        }
    }
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "hp_a = %f, hp_b = %f, hp_lambda = %f, probSum = %f, cachedDenomLog10 = %f, det = %f\n", hp_a, hp_b,
                  hp_lambda, probSum, cachedDenomLog10, det);
    out << indent << buf;
    // Reuses buf, which is possible because each formatted piece is streamed out before the next
    // one is written.
    auto values = [&](const double* v, int count) {
        for (int i = 0; i < count; ++i) {
            std::snprintf(buf, sizeof buf, "%5.6f", v[i]);
            if (i > 0) out << '\t';
            out << buf;
        }
    };
    out << indent << "mu = [ ";
    values(mu.data(), dim);
    out << " ]\n";
    for (int r = 0; r < dim; ++r) {
        out << (r == 0 ? indent + "sigma = " : "        " + indent);
        values(sigma.row(r), dim);
        out << '\n';
    }
}

// Rounds up: with a chunk size of 50, 100 data give 2 chunks and 101 give 3. For n = 0 and a chunk
// size above 1 the division truncates to 0 and the result is one chunk, whose range is empty.
long mixtureChunkCount(size_t n, int chunkSize) { return (static_cast<long>(n) - 1) / chunkSize + 1; }

void runMixtureChunks(thread_coop* pool, long chunks, const std::function<void(long)>& fn) {
    if (chunks <= 0) return;
    if (pool) {
        // The tasks hold fn by reference, so this function must wait for them before it returns.
        std::vector<std::future<void>> futures = pool->submit_all(size_t(chunks), [&fn](size_t c) { fn(long(c)); });
        pool->wait_all_by_workers(futures.data(), futures.data() + futures.size());
        return;
    }
    // The serial path runs the remaining chunks even after one throws, then rethrows the exception
    // of the earliest failing chunk.
    std::exception_ptr first;
    for (long c = 0; c < chunks; ++c) {
        try {
            fn(c);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void runMixtureRanges(thread_coop* pool, size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
    if (n == 0) return;
    // Rounds up, and the last range is cut at n. grain must not be zero.
    const long ranges = long((n - 1) / grain + 1);
    runMixtureChunks(pool, ranges, [&](long r) {
        const size_t begin = size_t(r) * grain;
        fn(begin, std::min(n, begin + grain));
    });
}

// Makes the number of ranges a multiple of the thread count, capped at n, with sizes that differ
// by at most one and do not exceed grain, so that no thread is left with a short remainder.
void runMixtureShares(thread_coop* pool, size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
    if (n == 0) return;
    const size_t workers = pool ? std::max<size_t>(1, pool->threads.size()) : 1;
    // Ranges of at most grain, rounded up to full rounds of workers. For n = 10, grain = 3 and 3
    // threads, 4 ranges are needed, hence 2 rounds and 6 ranges.
    const size_t rounds = ((n - 1) / grain + 1 - 1) / workers + 1;
    const size_t ranges = std::min(n, rounds * workers);
    const size_t size = n / ranges, longer = n % ranges;
    runMixtureChunks(pool, long(ranges), [&](long r) {
        const size_t i = size_t(r);
        // The first longer ranges take one extra item, and min(i, longer) counts the extras
        // already handed out. In the example above size is 1 and longer is 4, so range 4 begins at
        // 4 + 4 = 8 and holds one item.
        const size_t begin = i * size + std::min(i, longer);
        fn(begin, begin + size + (i < longer ? 1 : 0));
    });
}

void gatherAnnotations(const std::vector<Datum*>& data, int dim, thread_coop* pool, std::vector<double>& values) {
    const size_t width = size_t(dim);
    // Sized before the tasks start, so the storage does not move and each task can write its own
    // rows without a lock. Each datum must have at least dim annotations.
    values.resize(data.size() * width);
    runMixtureRanges(pool, data.size(), kMixtureGrain, [&](size_t begin, size_t end) {
        for (size_t j = begin; j < end; ++j) std::copy_n(data[j]->annotations.data(), width, values.data() + j * width);
    });
}

void maximizeGaussians(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& responsibilities,
                       GaussianList& gaussians, const std::vector<double>& m0, const DenseMatrix& s0, thread_coop* pool,
                       double shrinkage, double dirichlet, double priorCounts, int chunkSize, bool plain) {
    std::vector<double> values;
    // With no components there is no dimension to read, so values stays empty and the call below
    // returns before touching it.
    if (!gaussians.empty()) gatherAnnotations(data, gaussians[0]->dim, pool, values);
    maximizeGaussians(values.data(), data.size(), responsibilities, gaussians, m0, s0, pool, shrinkage, dirichlet,
                      priorCounts, chunkSize, plain);
}

// Expects values as n rows of dim doubles and responsibilities indexed by component, then datum.
// Components leave with new parameters but stale cached densities.
void maximizeGaussians(const double* values, size_t n, const std::vector<std::vector<double>>& responsibilities,
                       GaussianList& gaussians, const std::vector<double>& m0, const DenseMatrix& s0, thread_coop* pool,
                       double shrinkage, double dirichlet, double priorCounts, int chunkSize, bool plain) {
    const long chunks = std::max(0L, mixtureChunkCount(n, chunkSize));
    const size_t g = gaussians.size();
    if (g == 0) return;
    const int dim = gaussians[0]->dim;
    for (auto& comp : gaussians) {
        // The tiny start value keeps the division by probSum defined when a component's
        // responsibilities add up to zero.
        comp->probSum = plain ? 0 : 1e-10;
        std::fill(comp->mu.begin(), comp->mu.end(), 0.0);
        comp->sigma.setZero();
        comp->shrinkageTerm.setZero();
        comp->scatter.setZero();
        // One slot per chunk lets tasks store results without locking; the merges below read the
        // slots only after all tasks have finished.
        comp->chunkProbSums.assign(chunks, 0.0);
        comp->chunkMuSums.assign(chunks, std::vector<double>(dim, 0.0));
        comp->chunkScatters.assign(chunks, DenseMatrix(dim, dim));
    }
    auto chunkRange = [&](long c) {
        size_t begin = static_cast<size_t>(c) * chunkSize;
        return std::make_pair(begin, std::min(n, begin + chunkSize));
    };

    // Per-component partial sums live on the stack for the usual handful of
    // annotations; each is added to in data order, as one chunk loop would.
    std::vector<double> wideSums;
    // One zeroed strip of dim values per task, so tasks do not share a strip.
    if (dim > 32) wideSums.resize(size_t(chunks) * g * dim);
    const long tasks = chunks * long(g);
    runMixtureChunks(pool, tasks, [&](long t) {
        OLVEX_PROFILE_SCOPE("accumMu_compute");
        // Tasks are numbered chunk by chunk: with 3 components, task 7 is chunk 2, component 1.
        const long c = t / long(g);
        const size_t k = size_t(t % long(g));
        auto [begin, end] = chunkRange(c);
        // Has to be zeroed, because weightedSums adds to the values it finds.
        std::array<double, 32> local{};
        double* sum = dim > 32 ? wideSums.data() + size_t(t) * dim : local.data();
        const double* resp = responsibilities[k].data();
        const double count = weightedSums(dim, values, resp, begin, end, sum);
        std::copy(sum, sum + dim, gaussians[k]->chunkMuSums[c].begin());
        gaussians[k]->chunkProbSums[c] += count;
    });

    for (auto& comp : gaussians) {
        for (long c = 0; c < chunks; ++c) {
            comp->probSum += comp->chunkProbSums[c];
            for (int i = 0; i < dim; ++i) comp->mu[i] += comp->chunkMuSums[c][i];
        }
        for (double& m : comp->mu) m /= comp->probSum;
        // Weight of the data mean against the prior mean: probSum 30 and shrinkage 10 give 0.75
        // and 0.25. The shrinkage term is built here from the unblended mean.
        double e = comp->probSum / (shrinkage + comp->probSum);
        comp->muWeight = e;
        comp->priorMuWeight = 1 - e;
        for (int i = 0; i < dim; ++i)
            for (int j = 0; j < dim; ++j)
                comp->shrinkageTerm(i, j) = e * shrinkage * (comp->mu[i] - m0[i]) * (comp->mu[j] - m0[j]);
    }

    // A scatter entry's sum depends on nothing but its own terms in data
    // order. When the (chunk, component) tasks are too few to fill a pool
    // (the negative model has one chunk and two components), each splits
    // further into pairs of rows p and dim-1-p: dim+1 entries of the upper
    // triangle a pair, equal shares. Otherwise a task takes all rows, which
    // spares the pairs' repeated reads.
    constexpr long kFewTasks = 8;
    // Half the rows, rounded up, as each share is a pair: dim = 5 gives the pairs (0, 4) and (1,
    // 3) and row 2 alone.
    const long shares = tasks < kFewTasks ? (dim + 1) / 2 : 1;
    runMixtureChunks(pool, tasks * shares, [&](long t) {
        OLVEX_PROFILE_SCOPE("accumSigma_compute");
        // The share varies fastest, then the component, then the chunk. With 2 components and 3
        // shares, task 4 is chunk 0, component 1, share 1.
        const long c = t / (long(g) * shares);
        const size_t k = size_t(t / shares % long(g));
        int rows[2] = {int(t % shares), dim - 1 - int(t % shares)};
        const int rowCount = rows[0] == rows[1] ? 1 : 2;
        auto [begin, end] = chunkRange(c);
        DenseMatrix s(dim, dim);
        std::array<double, 32> local;
        std::vector<double> wide;
        double* d = local.data();
        if (dim > 32) {
            wide.resize(dim);
            d = wide.data();
        }
        const double* resp = responsibilities[k].data();
        const double* mu = gaussians[k]->mu.data();
        if (shares == 1) {
            scatterSums(dim, values, resp, mu, begin, end, s, d);
            // The whole matrix can be moved in because this task is the only writer of the slot.
            gaussians[k]->chunkScatters[c] = std::move(s);
            return;
        }
        for (size_t j = begin; j < end; ++j) {
            const double r = resp[j];
            const double* x = values + j * size_t(dim);
            // rows[0] is the smaller row of the pair, so coordinates before it are not needed and
            // stay unset in d.
            for (int i = rows[0]; i < dim; ++i) d[i] = x[i] - mu[i];
            for (int i = 0; i < rowCount; ++i) {
                const int p = rows[i];
                const double rp = r * d[p];
                double* row = s.row(p);
                for (int q = p; q < dim; ++q) row[q] += d[q] * rp;
            }
        }
        // Several shares fill the same matrix at once. Each copies just its own rows from the
        // diagonal on, so the writes do not overlap; moving s in would wipe out the other shares'
        // rows.
        DenseMatrix& to = gaussians[k]->chunkScatters[c];
        for (int i = 0; i < rowCount; ++i)
            std::copy(s.row(rows[i]) + rows[i], s.row(rows[i]) + dim, to.row(rows[i]) + rows[i]);
    });

    for (auto& comp : gaussians) {
        DenseMatrix& s = comp->scatter;
        for (long c = 0; c < chunks; ++c) {
            const DenseMatrix& part = comp->chunkScatters[c];
            for (int p = 0; p < dim; ++p)
                for (int q = p; q < dim; ++q) s(p, q) += part(p, q);
        }
        // Only the upper triangle was accumulated; it is mirrored here because sigma is filled
        // from the full matrix.
        for (int p = 0; p < dim; ++p)
            for (int q = p + 1; q < dim; ++q) s(q, p) = s(p, q);
        for (int p = 0; p < dim; ++p) {
            for (int q = 0; q < dim; ++q) {
                comp->sigma(p, q) += s(p, q);
                comp->sigma(p, q) += s0(p, q);
                comp->sigma(p, q) += comp->shrinkageTerm(p, q);
            }
        }
        // Blended only now, since both the scatter pass and the shrinkage term need the plain data
        // mean. With weights 0.75 and 0.25, a data mean of 2 and a prior mean of 0 give 1.5.
        for (int i = 0; i < dim; ++i) comp->mu[i] = comp->muWeight * comp->mu[i] + comp->priorMuWeight * m0[i];
        // The plain mode turns sigma into a covariance and leaves the hyperparameters alone.
        // Otherwise sigma stays an undivided sum, and hp_a brings in the scale later, in
        // precomputeVariationalDenominator.
        if (plain) {
            for (int p = 0; p < dim; ++p)
                for (int q = 0; q < dim; ++q) comp->sigma(p, q) /= comp->probSum;
        } else {
            comp->hp_a = priorCounts + comp->probSum;
            comp->hp_b = shrinkage + comp->probSum;
            comp->hp_lambda = comp->probSum + dirichlet;
        }
    }
}
