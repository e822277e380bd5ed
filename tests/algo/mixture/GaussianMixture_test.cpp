#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/mixture/GaussianMixtureModel.h"
#include "algo/mixture/MultivariateGaussian.h"
#include "base/JavaUtilRandom.h"
#include "base/coop/thread_coop.h"
#include "support/TestSupport.h"

namespace GaussianMixture_test {

using namespace olvex::test;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A pool with `workers` threads beside the owner; none gives no pool.
struct Pool {
    explicit Pool(int workers) : count(workers) {
        for (int i = 0; i < workers; ++i) coop.startWorker([] {});
    }
    ~Pool() { coop.stopWorkers(); }
    thread_coop* get() { return count > 0 ? &coop : nullptr; }
    thread_coop coop;
    int count;
};

// Owns the data and the pointer list a model takes.
struct Data {
    std::vector<Datum> values;
    std::vector<Datum*> pointers;

    Data() = default;
    Data(const Data& other) : values(other.values) { point(); }
    void add(const std::vector<double>& x, const std::vector<bool>& isNull = {}) {
        Datum d;
        d.annotations = x;
        d.isNull = isNull;
        values.push_back(d);
    }
    void point() {
        pointers.clear();
        for (Datum& d : values) pointers.push_back(&d);
    }
};

// Well-separated Gaussian clusters of `perCluster` points, standard
// deviation sd, in the order cluster 0, 1, ... interleaved.
Data clusters(const std::vector<std::vector<double>>& centres, int perCluster, double sd, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> noise(0, sd);
    Data data;
    for (int i = 0; i < perCluster; ++i) {
        for (const auto& c : centres) {
            std::vector<double> x(c.size());
            for (size_t j = 0; j < c.size(); ++j) x[j] = c[j] + noise(gen);
            data.add(x);
        }
    }
    data.point();
    return data;
}

Mixscore::Param params(int partSize) {
    Mixscore::Param p;
    p.partSize = partSize;
    return p;
}

// Steps of the generator between two states, or -1 when `to` is not reached
// within `limit` steps.
long stepsBetween(JavaUtil::Random from, const JavaUtil::Random& to, long limit = 100000) {
    for (long steps = 0; steps <= limit; ++steps) {
        if (from.state() == to.state()) return steps;
        from.next(32);
    }
    return -1;
}

// A matrix A Aᵀ + 0.5 I of uniform entries: positive definite and well
// conditioned.
DenseMatrix randomSpd(int dim, std::mt19937_64& gen) {
    std::uniform_real_distribution<double> u(-1, 1);
    DenseMatrix a(dim, dim), s(dim, dim);
    for (int i = 0; i < dim; ++i)
        for (int j = 0; j < dim; ++j) a(i, j) = u(gen);
    for (int i = 0; i < dim; ++i) {
        for (int j = 0; j < dim; ++j) {
            for (int k = 0; k < dim; ++k) s(i, j) += a(i, k) * a(j, k);
        }
        s(i, i) += 0.5;
    }
    return s;
}

void put(std::ostream& out, const double* v, size_t n) {
    for (size_t i = 0; i < n; ++i) out << ' ' << v[i];
}

// Runs the oracle on the cases in `input` and returns every number it
// printed, in order.
std::vector<double> oracle(const TempDir& dir, const std::string& input) {
    std::string path = dir.file("oracle.in");
    writeFile(path, input);
    std::istringstream text(runOk({python3(), std::string(OLVEX_TEST_SRC) + "/algo/mixture/gaussian_oracle.py", path}));
    std::vector<double> values;
    std::string token;
    while (text >> token) values.push_back(std::stod(token));
    return values;
}

::testing::AssertionResult near(double got, double want, double rel, const std::string& what) {
    if (std::fabs(got - want) <= rel * std::max(1.0, std::fabs(want))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": got " << got << " want " << want;
}

std::unique_ptr<BayesianMultivariateGaussian> component(const std::vector<double>& mu, const DenseMatrix& sigma) {
    auto c = std::make_unique<BayesianMultivariateGaussian>(static_cast<int>(mu.size()), 20.0, 1.0, 0.001);
    c->mu = mu;
    c->sigma = sigma;
    return c;
}

DenseMatrix matrix(int dim, const std::vector<double>& values) {
    DenseMatrix m(dim, dim);
    std::memcpy(m.data(), values.data(), sizeof(double) * values.size());
    return m;
}

// A model with hand-set components ready for scoring.
std::unique_ptr<GaussianMixtureModel> handModel(const std::vector<std::vector<double>>& mus,
                                                const std::vector<DenseMatrix>& sigmas,
                                                const std::vector<double>& weights, const Mixscore::Param& p,
                                                JavaUtil::Random* rng) {
    int dim = static_cast<int>(mus[0].size());
    auto m = std::make_unique<GaussianMixtureModel>(static_cast<int>(mus.size()), dim, p, rng);
    for (size_t k = 0; k < mus.size(); ++k) {
        m->gaussians[k]->mu = mus[k];
        m->gaussians[k]->sigma = sigmas[k];
        m->mixtureWeightLog10[k] = std::log10(weights[k]);
    }
    return m;
}

}  // namespace

// ------------------------------------------------------------------ components

// Plain and variational densities against scipy on random positive-definite
// covariances in 1 to 8 dimensions.
TEST(MultivariateGaussian, DensitiesMatchScipy) {
    ASSERT_TRUE(requirePython("scipy"));
    std::mt19937_64 gen(80107);
    std::uniform_real_distribution<double> u(-2, 2);
    std::ostringstream in;
    in.precision(17);
    std::vector<std::unique_ptr<BayesianMultivariateGaussian>> comps;
    std::vector<std::vector<std::vector<double>>> points;
    std::vector<double> lambdaSums;
    const int nx = 4;
    for (int dim = 1; dim <= 8; ++dim) {
        std::vector<double> mu(dim);
        for (double& m : mu) m = u(gen);
        auto c = component(mu, randomSpd(dim, gen));
        c->hp_a = dim + 3.5 + 40 * (u(gen) + 2);
        c->hp_b = 1 + 100 * (u(gen) + 2);
        c->hp_lambda = 0.5 + 50 * (u(gen) + 2);
        double lambdaSum = c->hp_lambda + 30;
        std::vector<std::vector<double>> xs(nx, std::vector<double>(dim));
        for (auto& x : xs)
            for (double& v : x) v = 2 * u(gen);
        in << "density " << dim << ' ' << nx;
        put(in, c->mu.data(), dim);
        put(in, c->sigma.data(), dim * dim);
        for (auto& x : xs) put(in, x.data(), dim);
        in << ' ' << c->hp_a << ' ' << c->hp_b << ' ' << c->hp_lambda << ' ' << lambdaSum << '\n';
        comps.push_back(std::move(c));
        points.push_back(xs);
        lambdaSums.push_back(lambdaSum);
    }
    TempDir dir;
    std::vector<double> want = oracle(dir, in.str());
    ASSERT_EQ(want.size(), comps.size() * (2 * nx + 1));
    size_t w = 0;
    for (size_t i = 0; i < comps.size(); ++i) {
        auto& c = *comps[i];
        std::string what = "dim " + std::to_string(c.dim);
        c.precomputeDenominator();
        for (int j = 0; j < nx; ++j) EXPECT_TRUE(near(c.evaluateLog10(points[i][j]), want[w++], 1e-12, what));
        c.precomputeVariationalDenominator(lambdaSums[i]);
        EXPECT_TRUE(near(c.cachedDenomLog10, want[w++], 1e-12, what + " variational denominator"));
        for (int j = 0; j < nx; ++j)
            EXPECT_TRUE(near(c.evaluateLog10(points[i][j]), want[w++], 1e-11, what + " variational density"));
    }
}

// The densities and squared distances of several components at once have the
// bits of the one-by-one calls, for component counts that fill a block of
// lanes or part of one, and dimensions from one to past the lanes' room on
// the stack.
TEST(MultivariateGaussian, PackedDensitiesEqualOneByOne) {
    struct Case {
        int components, dim;
        bool variational = false;
    };
    std::mt19937_64 gen(61);
    std::normal_distribution<double> noise(0, 3);
    for (const Case& c : {Case{1, 1}, Case{3, 3, true}, Case{4, 2}, Case{8, 6, true}, Case{5, 7}, Case{2, 33, true}}) {
        GaussianList comps;
        for (int k = 0; k < c.components; ++k) {
            std::vector<double> mu(c.dim);
            for (double& m : mu) m = noise(gen);
            comps.push_back(component(mu, randomSpd(c.dim, gen)));
            comps.back()->hp_a = c.dim + 20.0;  // clear of the digamma's poles
            if (c.variational)
                comps.back()->precomputeVariationalDenominator(0.004 * c.components);
            else
                comps.back()->precomputeDenominator();
        }
        PackedDensities packed, means;
        packed.pack(comps);
        means.packMeans(comps);
        ASSERT_GE(packed.width(), size_t(c.components));
        ASSERT_EQ(means.width(), packed.width());
        std::vector<double> out(packed.width()), distances(packed.width());
        for (int point = 0; point < 200; ++point) {
            std::vector<double> x(c.dim);
            for (int i = 0; i < c.dim; ++i)
                x[i] = point == 0 ? comps[0]->mu[i] : noise(gen) * (point % 7 == 0 ? 40 : 1);
            packed.evaluateLog10(x.data(), out.data());
            means.squaredDistances(x.data(), distances.data());
            for (int k = 0; k < c.components; ++k) {
                const double want = comps[k]->evaluateLog10(x);
                ASSERT_EQ(std::memcmp(&out[k], &want, sizeof want), 0)
                    << c.components << "x" << c.dim << " point " << point << " component " << k << ": " << out[k]
                    << " != " << want;
                const double distance = comps[k]->squaredDistance(x.data());
                ASSERT_EQ(std::memcmp(&distances[k], &distance, sizeof distance), 0)
                    << c.components << "x" << c.dim << " point " << point << " component " << k << " distance";
            }
        }
    }
}

// Both forms of the update against numpy, over several chunks and a pool;
// the scatter is symmetric bit for bit.
TEST(MultivariateGaussian, UpdateMatchesNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    struct Case {
        int n, dim, g;
        bool plain;
        int chunk, workers;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, true, 4, 0}, {57, 2, 3, false, 7, 2}, {200, 5, 4, true, 16, 0}, {120, 3, 2, false, 1000, 1}};
    std::mt19937_64 gen(80108);
    std::uniform_real_distribution<double> u(-3, 3), r01(0, 1);
    std::ostringstream in;
    in.precision(17);
    std::vector<Data> datas;
    std::vector<std::vector<std::vector<double>>> resps;
    std::vector<std::vector<double>> m0s;
    std::vector<DenseMatrix> s0s;
    const double shrinkage = 1.5, dirichlet = 0.001, priorCounts = 20;
    for (const Case& c : cases) {
        Data d;
        for (int j = 0; j < c.n; ++j) {
            std::vector<double> x(c.dim);
            for (double& v : x) v = u(gen);
            d.add(x);
        }
        d.point();
        std::vector<std::vector<double>> resp(c.g, std::vector<double>(c.n));
        for (int j = 0; j < c.n; ++j) {
            double sum = 0;
            for (int k = 0; k < c.g; ++k) sum += resp[k][j] = r01(gen) + 0.01;
            for (int k = 0; k < c.g; ++k) resp[k][j] /= sum;
        }
        std::vector<double> m0(c.dim, 0.0);
        DenseMatrix s0(c.dim, c.dim);
        if (!c.plain) {
            for (double& v : m0) v = u(gen);
            s0 = randomSpd(c.dim, gen);
        }
        in << "maximize " << c.n << ' ' << c.dim << ' ' << c.g << ' ' << c.plain << ' ' << (c.plain ? 0.0 : shrinkage)
           << ' ' << (c.plain ? 0.0 : dirichlet) << ' ' << (c.plain ? 0.0 : priorCounts);
        for (auto* p : d.pointers) put(in, p->annotations.data(), c.dim);
        for (auto& rk : resp) put(in, rk.data(), c.n);
        put(in, m0.data(), c.dim);
        put(in, s0.data(), c.dim * c.dim);
        in << '\n';
        datas.push_back(d);
        resps.push_back(resp);
        m0s.push_back(m0);
        s0s.push_back(s0);
    }
    TempDir dir;
    std::vector<double> want = oracle(dir, in.str());
    size_t w = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Pool pool(c.workers);
        GaussianList comps;
        for (int k = 0; k < c.g; ++k) comps.push_back(std::make_unique<BayesianMultivariateGaussian>(c.dim, 1, 1, 1));
        maximizeGaussians(datas[i].pointers, resps[i], comps, m0s[i], s0s[i], pool.get(), c.plain ? 0 : shrinkage,
                          c.plain ? 0 : dirichlet, c.plain ? 0 : priorCounts, c.chunk, c.plain);
        const size_t dd = c.dim * c.dim;
        for (int k = 0; k < c.g; ++k) {
            const auto& comp = *comps[k];
            std::string what = "case " + std::to_string(i) + " component " + std::to_string(k);
            ASSERT_LE(w + 1 + c.dim + 3 * dd + 3, want.size()) << what;
            EXPECT_EQ(comp.chunkProbSums.size(), static_cast<size_t>((c.n - 1) / c.chunk + 1)) << what;
            EXPECT_TRUE(near(comp.probSum, want[w++], 1e-12, what + " probSum"));
            for (int p = 0; p < c.dim; ++p) EXPECT_TRUE(near(comp.mu[p], want[w++], 1e-12, what + " mu"));
            for (const DenseMatrix* m : {&comp.sigma, &comp.scatter, &comp.shrinkageTerm})
                for (size_t e = 0; e < dd; ++e) EXPECT_TRUE(near(m->data()[e], want[w++], 1e-12, what + " matrix"));
            if (c.plain) {
                w += 3;
            } else {
                EXPECT_TRUE(near(comp.hp_a, want[w++], 1e-12, what + " hp_a"));
                EXPECT_TRUE(near(comp.hp_b, want[w++], 1e-12, what + " hp_b"));
                EXPECT_TRUE(near(comp.hp_lambda, want[w++], 1e-12, what + " hp_lambda"));
            }
            for (int p = 0; p < c.dim; ++p)
                for (int q = 0; q < c.dim; ++q) EXPECT_EQ(comp.scatter(p, q), comp.scatter(q, p)) << what;
        }
    }
    EXPECT_EQ(w, want.size());
}

// Failed factorisations, the repair of a singular covariance, the random
// covariance of one dimension and the update of an empty data list.
TEST(MultivariateGaussian, ComponentCases) {
    const double eps = 0.0001;
    // A failing Cholesky factorisation: the message (once per precompute)
    // and the constant normaliser.
    struct Failing {
        int dim;
        std::vector<double> sigma;
        int info;
    };
    for (const Failing& f :
         std::vector<Failing>{{1, {-2}, 1}, {2, {1, 2, 2, 1}, 2}, {3, {1, 0, 0, 0, 0, 0, 0, 0, 1}, 2}}) {
        auto c = component(std::vector<double>(f.dim, 0.0), matrix(f.dim, f.sigma));
        std::string message = "Cholesky factorization failed (info = " + std::to_string(f.info) + ")\n";
        testing::internal::CaptureStderr();
        c->precomputeDenominator();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message) << f.dim;
        EXPECT_NEAR(c->cachedDenomLog10, 153.8263277842944 - f.dim * 0.3990899341790575, 1e-12) << f.dim;
        testing::internal::CaptureStderr();
        c->precomputeVariationalDenominator(1.0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message) << f.dim;
        EXPECT_EQ(c->sigma(0, 0), f.sigma[0]) << "sigma itself is never changed";
    }

    // The repair adds epsilon to the failing minor's diagonal entry, one per
    // attempt, at most rows(sigma) attempts, the additions kept.
    struct Repair {
        const char* what;
        double probSum;
        int dim;
        std::vector<double> sigma;
        bool ok;
        std::vector<double> after;
    };
    const std::vector<Repair> repairs = {
        {"two minors fail, third attempt succeeds",
         1,
         3,
         {1, 1, 0, 1, 1, 0, 0, 0, 0},
         true,
         {1, 1, 0, 1, 1 + eps, 0, 0, 0, eps}},
        {"attempts run out", 1, 2, {0, 0, 0, 0}, false, {eps, 0, 0, eps}},
        {"already positive definite", 1, 2, {2, 1, 1, 2}, true, {2, 1, 1, 2}},
        {"no responsibility: reset", 0, 2, {5, 9, 9, 5}, true, {eps, 0, 0, eps}},
        {"soft count at the limit: reset", 1e-20, 2, {-1, 0, 0, -1}, true, {eps, 0, 0, eps}},
        {"NaN soft count: not reset", kNaN, 2, {0, 0, 0, 0}, false, {eps, 0, 0, eps}},
    };
    for (const Repair& r : repairs) {
        auto c = component(std::vector<double>(r.dim, 3.0), matrix(r.dim, r.sigma));
        c->probSum = r.probSum;
        EXPECT_EQ(c->ensurePositiveDefinite(eps), r.ok) << r.what;
        for (size_t e = 0; e < r.after.size(); ++e) EXPECT_EQ(c->sigma.data()[e], r.after[e]) << r.what << " " << e;
        bool reset = r.probSum <= 1e-20;
        if (reset) {
            EXPECT_EQ(c->probSum, 1e-20) << r.what;
        }
        EXPECT_EQ(c->mu[0], reset ? 0.0 : 3.0) << r.what;
    }

    // One dimension: sigma is the square of the one signed factor, drawn as
    // a double and a boolean.
    for (int64_t seed : {1, 7, 42, 1234567}) {
        JavaUtil::Random rng(seed), copy(seed);
        BayesianMultivariateGaussian c(1, 20, 1, 0.001);
        c.initRandomSigma(rng);
        double f = copy.nextDouble() * 1.25 + 0.55;
        if (copy.nextBoolean()) f = -f;
        EXPECT_EQ(c.sigma(0, 0), f * f) << seed;
        EXPECT_EQ(rng.state(), copy.state()) << seed;
    }

    // An empty data list: one empty chunk above chunk size 1 (variational
    // soft count 1e-10, mean 0), no chunk at chunk size 1.
    for (int chunk : {4, 1}) {
        Data empty;
        GaussianList comps;
        comps.push_back(std::make_unique<BayesianMultivariateGaussian>(2, 20, 1, 0.001));
        comps[0]->mu = {5, 5};
        std::vector<std::vector<double>> resp(1);
        maximizeGaussians(empty.pointers, resp, comps, {0, 0}, matrix(2, {0.005, 0, 0, 0.005}), nullptr, 1, 0.001, 20,
                          chunk, false);
        EXPECT_EQ(comps[0]->chunkProbSums.size(), chunk > 1 ? 1u : 0u);
        EXPECT_EQ(comps[0]->probSum, 1e-10);
        EXPECT_EQ(comps[0]->mu, (std::vector<double>{0, 0}));
        EXPECT_EQ(comps[0]->hp_a, 20 + 1e-10);
    }
}

TEST(MultivariateGaussian, DigammaErrorsAreExceptions) {
    auto c = component({0.0, 0.0}, matrix(2, {1, 0, 0, 1}));
    c->hp_a = 1;  // (hp_a - 1) / 2 = 0: a pole
    EXPECT_ANY_THROW(c->precomputeVariationalDenominator(1.0));
    c->hp_a = 20;
    c->hp_lambda = 1e-320;  // digamma near -1/x: beyond the double range
    EXPECT_THROW(c->precomputeVariationalDenominator(1.0), std::overflow_error);
}

TEST(MultivariateGaussian, PrintLayout) {
    auto c = component({1, -2.5}, matrix(2, {2, 0.5, 0.5, 1}));
    c->probSum = 3;
    std::ostringstream out;
    c->print(out, "  ");
    EXPECT_EQ(out.str(),
              "  hp_a = 20.000000, hp_b = 1.000000, hp_lambda = 0.001000, probSum = 3.000000, cachedDenomLog10 = "
              "0.000000, det = 1.750000\n"
              "  mu = [ 1.000000\t-2.500000 ]\n"
              "  sigma = 2.000000\t0.500000\n"
              "          0.500000\t1.000000\n");
    // A pivot that swaps rows negates the product once.
    auto swapped = component({0, 0}, matrix(2, {1, 3, 3, 1}));
    std::ostringstream out2;
    swapped->print(out2, "");
    EXPECT_NE(out2.str().find("det = -8.000000\n"), std::string::npos) << out2.str();
}

// ------------------------------------------------------------------ training

// Separated clusters in 2 to 6 dimensions: every true centre has a
// component of real weight near it, and so does every heavy component of
// sklearn's BayesianGaussianMixture.
TEST(GaussianMixtureModel, TrainFindsClusterCentres) {
    ASSERT_TRUE(requirePython("sklearn"));
    struct Case {
        std::vector<std::vector<double>> centres;
    };
    const std::vector<Case> cases = {
        {{{-2.5, 2}, {2.5, -1.5}}},
        {{{3, 0, -2, 1}, {-3, 1, 2, 0}, {0, -3, 0, -2}}},
        {{{2, 2, 2, -2, -2, -2}, {-2, -2, -2, 2, 2, 2}}},
    };
    std::ostringstream in;
    in.precision(17);
    std::vector<Data> datas;
    for (size_t i = 0; i < cases.size(); ++i) {
        Data d = clusters(cases[i].centres, 120, 0.4, 500 + i);
        int dim = static_cast<int>(cases[i].centres[0].size());
        in << "sklearn " << d.values.size() << ' ' << dim << ' ' << cases[i].centres.size() + 1;
        for (auto* p : d.pointers) put(in, p->annotations.data(), dim);
        in << '\n';
        datas.push_back(d);
    }
    TempDir dir;
    std::vector<double> sk = oracle(dir, in.str());
    size_t w = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& centres = cases[i].centres;
        int dim = static_cast<int>(centres[0].size());
        int g = static_cast<int>(centres.size()) + 1;
        JavaUtil::Random rng(47382911);
        GaussianMixtureModel model(g, dim, params(64), &rng);
        model.train(datas[i].pointers);
        auto distance = [&](const std::vector<double>& a, const double* b) {
            double s = 0;
            for (int j = 0; j < dim; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
            return std::sqrt(s);
        };
        auto nearestHeavy = [&](const double* point) {
            double best = kInf;
            for (int k = 0; k < g; ++k)
                if (model.mixtureWeightLog10[k] > std::log10(0.05))
                    best = std::min(best, distance(model.gaussians[k]->mu, point));
            return best;
        };
        for (const auto& c : centres) EXPECT_LT(nearestHeavy(c.data()), 0.3) << "case " << i;
        ASSERT_EQ(sk.at(w++), g);
        for (int k = 0; k < g; ++k) {
            double weight = sk.at(w++);
            const double* mean = &sk.at(w);
            w += dim;
            if (weight > 0.1) {
                EXPECT_LT(nearestHeavy(mean), 0.3) << "case " << i << " sklearn component " << k;
            }
        }
    }
}

// The debug lines come in order: the model after the random start, one
// delta line per iteration, the model after EM with the heaviest component
// first.
TEST(GaussianMixtureModel, DebugPrintsTheTrainingInOrder) {
    Data d = clusters({{-2, 0}, {2, 0}, {2, 3}}, 30, 0.3, 9);
    Mixscore::Param p = params(32);
    p.debug = 1;
    p.maxIter = 4;
    p.probTol = 0;  // never converges: exactly four delta lines
    JavaUtil::Random rng(5);
    GaussianMixtureModel model(3, 2, p, &rng);
    testing::internal::CaptureStderr();
    model.train(d.pointers);
    std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStderr());
    std::vector<std::string> heads;
    for (const std::string& l : lines)
        if (l.rfind("Model after", 0) == 0 || l.rfind("iter ", 0) == 0 || l.rfind("GaussianMixtureModel", 0) == 0)
            heads.push_back(l.substr(0, l.find(':') == std::string::npos ? l.size() : l.find(':') + 1));
    EXPECT_EQ(heads, (std::vector<std::string>{"Model after random init", "GaussianMixtureModel:", "iter 0:", "iter 1:",
                                               "iter 2:", "iter 3:", "Model after EM", "GaussianMixtureModel:"}));
    // The last block lists the components heaviest first, each with its
    // weight line and a four-space indented dump.
    size_t at = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "Model after EM") at = i;
    std::vector<double> printed;
    for (size_t i = at; i < lines.size(); ++i) {
        if (lines[i].rfind("Gaussians[", 0) == 0) {
            int k = std::stoi(lines[i].substr(10));
            ASSERT_LT(i + 4, lines.size());
            char want[64];
            std::snprintf(want, sizeof want, "    mixtureWeightLog10 = %f", model.mixtureWeightLog10[k]);
            EXPECT_EQ(lines[i + 1], want);
            EXPECT_EQ(lines[i + 2].rfind("    hp_a = ", 0), 0u);
            EXPECT_EQ(lines[i + 3].rfind("    mu = [ ", 0), 0u);
            EXPECT_EQ(lines[i + 4].rfind("    sigma = ", 0), 0u);
            printed.push_back(model.mixtureWeightLog10[k]);
        }
    }
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_TRUE(std::is_sorted(printed.rbegin(), printed.rend()));
}

// Trained parameters, scores (with sampled missing annotations) and
// culprits are identical bit for bit without a pool and with 1, 2 and 8
// workers, at a chunk size that makes many chunks.
TEST(GaussianMixtureModel, ResultsDoNotDependOnThreads) {
    struct Layout {
        const char* label;
        int perCluster, partSize;
    };
    // Chunks smaller than a range; chunks of several ranges, the last one
    // short, with a short last chunk.
    for (const Layout& layout : {Layout{"small chunks", 1, 16}, Layout{"chunks of several ranges", 37, 5000}}) {
        SCOPED_TRACE(layout.label);
        const int scale = layout.perCluster;
        Data good = clusters({{1, 1, 0}, {-1, 2, 1}}, 110 * scale, 0.5, 31);
        Data bad = clusters({{-3, -3, 2}}, 90 * scale, 1.0, 32);
        Data scored = clusters({{1, 1, 0}, {-3, -3, 2}, {0, 0, 0}}, 60 * scale, 0.8, 33);
        for (size_t j = 0; j < scored.values.size(); ++j) {
            // A missing value holds a small random number, as the trainer's
            // normalisation leaves it; sampling overwrites it.
            scored.values[j].isNull = {j % 5 == 0, j % 7 == 0, false};
            for (int a = 0; a < 2; ++a)
                if (scored.values[j].isNull[a]) scored.values[j].annotations[a] = 0.01 * (j % 3);
            // Far off with a missing value: the sampled likelihood underflows
            // to a positive score of -inf, which the contrastive score
            // replaces by a draw.
            if (j % 997 == 3) scored.values[j].annotations[2] = 60;
        }
        struct Outcome {
            std::vector<double> params, lods, annotations;
            std::vector<int> culprits;
            int infinite = 0;
        };
        auto run = [&](int workers) {
            Pool pool(workers);
            Mixscore::Param p = params(layout.partSize);
            p.iterForMarginal = 5;
            p.kmeansIter = 10;
            p.maxIter = 20;
            JavaUtil::Random rng(47382911);
            GaussianMixtureModel pos(3, 3, p, &rng), neg(2, 3, p, &rng);
            pos.pool = neg.pool = pool.get();
            Data g = good, b = bad, s = scored;
            pos.train(g.pointers);
            neg.train(b.pointers);
            // The scores equal one walk of every chunk with its generator,
            // as the consistent mode walks them all with the shared one.
            auto replay = [&](GaussianMixtureModel& model, bool contrastive) {
                Data copy = s;
                JavaUtil::Random shared = rng;
                const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(shared.nextLong()));
                model.evaluateData(s.pointers, contrastive);
                const size_t n = copy.values.size(), part = size_t(layout.partSize);
                for (size_t c = 0; c * part < n; ++c) {
                    uint32_t h = (static_cast<uint32_t>(x) << 6) + static_cast<uint32_t>(x >> 2) + 0x9E3779B9u +
                                 static_cast<uint32_t>(c);
                    JavaUtil::Random r(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(x) ^ h)));
                    for (size_t j = c * part; j < std::min(n, (c + 1) * part); ++j) {
                        Datum& d = copy.values[j];
                        double l = model.mixtureLog10(d, r);
                        if (contrastive)
                            l = std::fabs(d.lod) > DBL_MAX ? (r.nextDouble() + 1) * p.minAcceptLod
                                                           : (d.prior - l) + d.lod;
                        ASSERT_EQ(std::memcmp(&l, &s.values[j].lod, sizeof l), 0) << j << " " << l;
                        ASSERT_EQ(d.annotations, s.values[j].annotations) << j;
                    }
                }
            };
            replay(pos, false);
            Outcome o;
            for (const Datum& d : s.values) o.infinite += std::isinf(d.lod);
            replay(neg, true);
            GaussianMixtureModel::findCulprit(s.pointers, pos, neg);
            for (GaussianMixtureModel* m : {&pos, &neg}) {
                EXPECT_TRUE(m->valid);
                o.params.insert(o.params.end(), m->mixtureWeightLog10.begin(), m->mixtureWeightLog10.end());
                for (auto& c : m->gaussians) {
                    o.params.insert(o.params.end(), c->mu.begin(), c->mu.end());
                    o.params.insert(o.params.end(), c->sigma.data(), c->sigma.data() + 9);
                }
            }
            for (const Datum& d : s.values) {
                o.lods.push_back(d.lod);
                o.culprits.push_back(d.culprit);
                o.annotations.insert(o.annotations.end(), d.annotations.begin(), d.annotations.end());
            }
            return o;
        };
        Outcome serial = run(0);
        for (double l : serial.lods) EXPECT_TRUE(std::isfinite(l));
        if (scale > 1) {
            EXPECT_GT(serial.infinite, 0);
        }
        for (int workers : {1, 2, 8}) {
            Outcome o = run(workers);
            ASSERT_EQ(o.params.size(), serial.params.size());
            EXPECT_EQ(std::memcmp(o.params.data(), serial.params.data(), sizeof(double) * o.params.size()), 0)
                << workers;
            EXPECT_EQ(std::memcmp(o.lods.data(), serial.lods.data(), sizeof(double) * o.lods.size()), 0) << workers;
            EXPECT_EQ(
                std::memcmp(o.annotations.data(), serial.annotations.data(), sizeof(double) * o.annotations.size()), 0)
                << workers;
            EXPECT_EQ(o.culprits, serial.culprits) << workers;
        }
    }
}

// The update spreads (chunk, component) pairs, and the scatter's rows in
// pairs when the tasks are few (one chunk here), over the pool; every sum
// still runs over its chunk's data in order and the chunks are added in
// order: the same bits as the plain per-chunk loop, for an odd and an even
// number of annotations and one past the stack's room.
TEST(MultivariateGaussian, UpdateSumsInChunkOrder) {
    for (const auto& [dim, part] :
         std::vector<std::pair<size_t, int>>{{3, 5000}, {3, 20000}, {6, 20000}, {33, 20000}}) {
        std::vector<std::vector<double>> centres(3, std::vector<double>(dim, 0.0));
        for (size_t c = 0; c < 3; ++c)
            for (size_t i = 0; i < dim; ++i) centres[c][i] = double((c * 7 + i * 3) % 5) - 2;
        Data data = clusters(centres, 3700, 0.7, 51);
        const size_t n = data.values.size(), g = 3;
        std::mt19937_64 gen(52);
        std::uniform_real_distribution<double> u(0.01, 1);
        std::vector<std::vector<double>> resp(g, std::vector<double>(n));
        for (size_t j = 0; j < n; ++j) {
            double sum = 0;
            for (size_t k = 0; k < g; ++k) sum += resp[k][j] = u(gen);
            for (size_t k = 0; k < g; ++k) resp[k][j] /= sum;
        }
        std::vector<double> m0(dim);
        for (size_t i = 0; i < dim; ++i) m0[i] = 0.1 * double(i % 4) - 0.15;
        DenseMatrix s0(dim, dim);
        for (size_t i = 0; i < dim; ++i) s0(i, i) = 0.005;
        Pool pool(8);
        GaussianList comps;
        for (size_t k = 0; k < g; ++k) comps.push_back(component(std::vector<double>(dim, 0.0), DenseMatrix(dim, dim)));
        maximizeGaussians(data.pointers, resp, comps, m0, s0, pool.get(), 1.0, 0.001, 20.0, part, false);

        // The loop as one task per chunk would run it.
        const size_t chunks = (n - 1) / part + 1;
        for (size_t k = 0; k < g; ++k) {
            std::vector<double> count(chunks, 0.0), mu(dim, 0.0);
            std::vector<std::vector<double>> sums(chunks, std::vector<double>(dim, 0.0));
            for (size_t c = 0; c < chunks; ++c)
                for (size_t j = c * part; j < std::min(n, (c + 1) * part); ++j) {
                    count[c] += resp[k][j];
                    for (size_t i = 0; i < dim; ++i) sums[c][i] += data.values[j].annotations[i] * resp[k][j];
                }
            double probSum = 1e-10;
            for (size_t c = 0; c < chunks; ++c) {
                probSum += count[c];
                for (size_t i = 0; i < dim; ++i) mu[i] += sums[c][i];
            }
            for (double& m : mu) m /= probSum;
            DenseMatrix scatter(dim, dim);
            std::vector<double> d(dim);
            for (size_t c = 0; c < chunks; ++c) {
                DenseMatrix part_(dim, dim);
                for (size_t j = c * part; j < std::min(n, (c + 1) * part); ++j) {
                    for (size_t i = 0; i < dim; ++i) d[i] = data.values[j].annotations[i] - mu[i];
                    for (size_t p = 0; p < dim; ++p)
                        for (size_t q = p; q < dim; ++q) part_(p, q) += d[q] * (resp[k][j] * d[p]);
                }
                for (size_t p = 0; p < dim; ++p)
                    for (size_t q = p; q < dim; ++q) scatter(p, q) += part_(p, q);
            }
            const double e = probSum / (1.0 + probSum);
            for (size_t p = 0; p < dim; ++p)
                for (size_t q = 0; q < dim; ++q) {
                    const double upper = p <= q ? scatter(p, q) : scatter(q, p);
                    double sigma = 0;
                    sigma += upper;
                    sigma += s0(p, q);
                    sigma += e * 1.0 * (mu[p] - m0[p]) * (mu[q] - m0[q]);
                    EXPECT_EQ(comps[k]->sigma(p, q), sigma) << dim << " " << part << " " << k << " " << p << " " << q;
                }
            EXPECT_EQ(comps[k]->probSum, probSum) << dim << " " << k;
            for (size_t i = 0; i < dim; ++i)
                EXPECT_EQ(comps[k]->mu[i], e * mu[i] + (1 - e) * m0[i]) << dim << " " << k << " " << i;
        }
    }
}

// In the consistent mode every chunk draws from the shared generator in data
// order: the scores equal a replay on copies, with any pool.
TEST(GaussianMixtureModel, ConsistentModeIsOneSequence) {
    Data train = clusters({{0, 0}, {3, 3}}, 40, 0.5, 41);
    Data scored = clusters({{0, 0}, {3, 3}}, 25, 1.0, 42);
    for (size_t j = 0; j < scored.values.size(); j += 3) {
        scored.values[j].isNull = {j % 2 == 0, j % 2 == 1};
        scored.values[j].annotations[j % 2] = kNaN;
    }
    Mixscore::Param p = params(8);
    p.consistent = 1;
    p.iterForMarginal = 4;
    for (int workers : {0, 8}) {
        Pool pool(workers);
        JavaUtil::Random rng(11);
        GaussianMixtureModel model(2, 2, p, &rng);
        model.pool = pool.get();
        Data t = train, s = scored, replay = scored;
        model.train(t.pointers);
        JavaUtil::Random before = rng;
        model.evaluateData(s.pointers, false);
        for (size_t j = 0; j < replay.values.size(); ++j) {
            double l = model.mixtureLog10(replay.values[j], before);
            EXPECT_EQ(s.values[j].lod, l) << j;
        }
        EXPECT_EQ(rng.state(), before.state()) << workers;
    }
}

// The draws of training and scoring, counted as steps of the generator.
TEST(GaussianMixtureModel, DrawCounts) {
    // Training: the means, a fresh mean for the cluster that stays empty in
    // every k-means pass, the covariance factors (a double and a boolean
    // each); E and M steps draw nothing.
    {
        Data d;
        for (int j = 0; j < 20; ++j) d.add({10, 10});
        d.point();
        Mixscore::Param p = params(8);
        p.kmeansIter = 5;
        p.maxIter = 3;
        JavaUtil::Random rng(3), start = rng;
        GaussianMixtureModel model(2, 2, p, &rng);
        model.train(d.pointers);
        const long means = 2 * 2 * 2, redraws = 5 * 2 * 2, factors = 2 * 3 * 3;
        EXPECT_EQ(stepsBetween(start, rng), means + redraws + factors);
    }
    // Scoring outside the consistent mode: one nextLong a call, whatever the
    // data; a missing annotation with iterForMarginal 20 takes 20 normals of
    // its chunk's generator and keeps the twentieth.
    {
        Mixscore::Param p = params(100);
        JavaUtil::Random rng(17);
        auto model =
            handModel({{0, 0}, {2, 1}}, {matrix(2, {1, 0, 0, 1}), matrix(2, {2, 0.3, 0.3, 1})}, {0.4, 0.6}, p, &rng);
        for (int calls = 0; calls < 3; ++calls) {
            Data complete;
            for (int j = 0; j < calls * 150; ++j) complete.add({0.1 * j, 1});
            complete.point();
            JavaUtil::Random before = rng;
            model->evaluateData(complete.pointers, false);
            EXPECT_EQ(stepsBetween(before, rng), 2) << calls;
        }
        Data one;
        one.add({kNaN, 0.5}, {true, false});
        one.point();
        JavaUtil::Random before = rng;
        model->evaluateData(one.pointers, false);
        int32_t x = static_cast<int32_t>(static_cast<uint32_t>(before.nextLong()));
        uint32_t h = (static_cast<uint32_t>(x) << 6) + static_cast<uint32_t>(x >> 2) + 0x9E3779B9u;
        JavaUtil::Random chunk(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(x) ^ h)));
        double last = 0;
        for (int i = 0; i < 20; ++i) last = chunk.nextGaussian();
        EXPECT_EQ(one.values[0].annotations[0], last);
        EXPECT_TRUE(std::isfinite(one.values[0].lod));
    }
    // The consistent mode, counted on the shared generator: mode 0 takes
    // iterForMarginal normals per missing annotation, the other mode
    // iterForMarginal x g samples that redraw all g missing annotations.
    struct Marginal {
        int mode, iterations;
        std::vector<bool> isNull;
        int normals;
    };
    for (const Marginal& m : std::vector<Marginal>{{0, 20, {true, false, false}, 20},
                                                   {0, 20, {true, false, true}, 40},
                                                   {1, 20, {true, false, true}, 80},
                                                   {1, 3, {true, true, true}, 27}}) {
        Mixscore::Param p = params(100);
        p.consistent = 1;
        p.iterForMarginalMode = m.mode;
        p.iterForMarginal = m.iterations;
        JavaUtil::Random rng(23);
        DenseMatrix unit = matrix(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
        auto model = handModel({{0, 0, 0}, {1, 1, 1}}, {unit, unit}, {0.5, 0.5}, p, &rng);
        Data d;
        d.add({0.5, 0.5, 0.5}, m.isNull);
        d.point();
        JavaUtil::Random expected = rng;
        double last = 0;
        for (int i = 0; i < m.normals; ++i) last = expected.nextGaussian();
        model->evaluateData(d.pointers, false);
        EXPECT_EQ(rng.state(), expected.state()) << m.mode << " " << m.normals;
        EXPECT_EQ(rng.hasCachedGaussian(), expected.hasCachedGaussian()) << m.mode << " " << m.normals;
        EXPECT_EQ(d.values[0].annotations[2 * m.isNull[2]], last) << "the last draw stays in its slot";
    }
}

// Scoring and culprits on hand-made models.
TEST(GaussianMixtureModel, ScoringCases) {
    JavaUtil::Random rng(99);
    Mixscore::Param p = params(4);
    // Diagonal components, so the expected density is a product of normals.
    const std::vector<std::vector<double>> mus = {{0, 0}, {3, -1}};
    const std::vector<std::vector<double>> vars = {{1, 2}, {0.5, 4}};
    const std::vector<double> weights = {0.3, 0.7};
    auto pos = handModel(mus, {matrix(2, {1, 0, 0, 2}), matrix(2, {0.5, 0, 0, 4})}, weights, p, &rng);
    // log10 of the weighted sum of densities, summed in log space with the
    // largest term factored out.
    auto direct = [&](const std::vector<double>& x) {
        long double t[2];
        for (int k = 0; k < 2; ++k) {
            long double ln = std::log(static_cast<long double>(weights[k]));
            for (int i = 0; i < 2; ++i)
                ln += -(x[i] - mus[k][i]) * (x[i] - mus[k][i]) / (2 * vars[k][i]) -
                      0.5L * std::log(2 * M_PIl * vars[k][i]);
            t[k] = ln;
        }
        long double m = std::max(t[0], t[1]);
        return static_cast<double>((m + std::log(std::exp(t[0] - m) + std::exp(t[1] - m))) / std::log(10.0L));
    };
    {
        // A complete datum (flags all clear, or none at all) gets the
        // log-sum-exp of the weighted densities.
        Data d;
        d.add({0.5, -0.5}, {false, false});
        d.add({2, 1});
        d.add({300, -200});  // far from both: no underflow to -inf
        d.point();
        pos->evaluateData(d.pointers, false);
        for (size_t j = 0; j < 3; ++j)
            EXPECT_TRUE(near(d.values[j].lod, direct(d.values[j].annotations), 1e-12, "datum " + std::to_string(j)));
    }
    {
        // Contrastive: an infinite positive score becomes a value in
        // (2, 1] x minAcceptLod; a finite one prior - L + lod.
        auto neg = handModel({{1, 1}}, {matrix(2, {1, 0, 0, 1})}, {1.0}, p, &rng);
        Data d;
        for (int j = 0; j < 12; ++j) d.add({0.1 * j, 0});
        d.point();
        for (int j = 0; j < 12; ++j) {
            d.values[j].lod = j % 3 == 0 ? -kInf : (j % 3 == 1 ? kInf : -1.5);
            d.values[j].prior = 0.25;
        }
        neg->evaluateData(d.pointers, true);
        for (int j = 0; j < 12; ++j) {
            double lod = d.values[j].lod;
            if (j % 3 == 2) {
                Data one;
                one.add(d.values[j].annotations);
                one.point();
                EXPECT_DOUBLE_EQ(lod, 0.25 - neg->mixtureLog10(one.values[0], rng) - 1.5) << j;
            } else {
                EXPECT_GT(lod, -4000) << j;
                EXPECT_LE(lod, -2000) << j;
            }
        }
    }
    {
        // Culprits: the lowest difference of marginals, the lower index on
        // ties, -1 without an annotation present in both.
        DenseMatrix unit = matrix(2, {1, 0, 0, 1});
        auto good = handModel({{0, 0}}, {unit}, {1.0}, p, &rng);
        auto bad = handModel({{2, 2}}, {unit}, {1.0}, p, &rng);
        Data d;
        d.add({1.5, 1.5});                  // a tie: 0
        d.add({0, 2});                      // annotation 1 argues against
        d.add({kNaN, kNaN}, {true, true});  // all missing
        d.add({kNaN, 3});                   // NaN without flags counts as missing
        d.add({3, 0}, {false, true});       // only 0 present
        d.add({kNaN, kNaN});                // all NaN, no flags
        d.point();
        for (Datum& v : d.values) v.culprit = 77;
        GaussianMixtureModel::findCulprit(d.pointers, *good, *bad);
        std::vector<int> culprits;
        for (const Datum& v : d.values) culprits.push_back(v.culprit);
        EXPECT_EQ(culprits, (std::vector<int>{0, 1, -1, 1, 0, -1}));
        // The marginal uses the variance itself as the scale.
        EXPECT_NEAR(good->marginalLog10(d.values[0], 0),
                    -1.5 * 1.5 * 0.21714724095162588 - std::log10(2.5066282746310002), 1e-14);
    }
    {
        // iterForMarginal 0: no sample, NaN, the model turns invalid and
        // stops; data not reached keep their score.
        Mixscore::Param q = params(1000);
        q.iterForMarginal = 0;
        auto m = handModel(mus, {matrix(2, {1, 0, 0, 2}), matrix(2, {0.5, 0, 0, 4})}, weights, q, &rng);
        Data d;
        d.add({0, 0});
        d.add({kNaN, 0}, {true, false});
        d.add({1, 1});
        d.point();
        for (Datum& v : d.values) v.lod = 42;
        m->evaluateData(d.pointers, false);
        EXPECT_FALSE(m->valid);
        EXPECT_NE(d.values[0].lod, 42);
        EXPECT_EQ(d.values[1].lod, 42);
        EXPECT_EQ(d.values[2].lod, 42);
    }
}

// Iteration counts and the single-component model, read from the debug
// lines.
TEST(GaussianMixtureModel, IterationLimits) {
    Data d = clusters({{0, 1}, {2, 2}}, 20, 0.5, 51);
    struct Case {
        int components, maxIter, minIter;
        double probTol;
        int iterations;
    };
    const std::vector<Case> cases = {
        {1, 150, 2, 0.002, 2},                   // one component: delta 0, two iterations all the same
        {1, 150, 0, 0.002, 1},                   // ... and one without a minimum
        {1, 150, 1, 0.002, 1}, {2, 3, 2, 0, 3},  // never settles: maxIter
        {2, 0, 2, 0.002, 0},                     // no iteration: straight to the final step
        {2, -4, 2, 0.002, 0},
    };
    for (const Case& c : cases) {
        std::string what = std::to_string(c.components) + " components, maxIter " + std::to_string(c.maxIter) +
                           ", minIter " + std::to_string(c.minIter);
        Mixscore::Param p = params(8);
        p.debug = 1;
        p.maxIter = c.maxIter;
        p.minIter = c.minIter;
        p.probTol = c.probTol;
        JavaUtil::Random rng(8);
        GaussianMixtureModel model(c.components, 2, p, &rng);
        Data t = d;
        testing::internal::CaptureStderr();
        model.train(t.pointers);
        std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStderr());
        int iterations = 0;
        for (const std::string& l : lines) {
            if (l.rfind("iter ", 0) != 0) continue;
            EXPECT_EQ(l.rfind("iter " + std::to_string(iterations) + ": mixture weight delta ", 0), 0u) << what;
            if (c.components == 1) {
                EXPECT_EQ(l, "iter " + std::to_string(iterations) + ": mixture weight delta 0.00000");
            }
            ++iterations;
        }
        EXPECT_EQ(iterations, c.iterations) << what;
        if (c.components == 1) {
            for (double r : model.responsibilities[0]) EXPECT_EQ(r, 1.0) << what;
            EXPECT_EQ(model.mixtureWeightLog10[0], 0.0) << what;
        }
        if (c.maxIter <= 0) {
            // Without an E step there are no responsibilities: every
            // component is empty and repaired.
            for (auto& g : model.gaussians) {
                EXPECT_EQ(g->probSum, 1e-20) << what;
                EXPECT_EQ(g->mu, (std::vector<double>{0, 0})) << what;
                EXPECT_EQ(g->sigma(0, 0), 0.0001) << what;
                EXPECT_EQ(g->sigma(0, 1), 0.0) << what;
            }
        }
    }
}

// A chunk that fails (a datum of the wrong length) does not cut the others
// short: its exception reaches the caller once every chunk has ended.
TEST(GaussianMixtureModel, ChunkExceptionAfterAllChunks) {
    for (int workers : {0, 2}) {
        Pool pool(workers);
        JavaUtil::Random rng(5);
        auto model = handModel({{0, 0}}, {matrix(2, {1, 0, 0, 1})}, {1.0}, params(4), &rng);
        model->pool = pool.get();
        Data d;
        for (int j = 0; j < 16; ++j) d.add({0.1 * j, 0});
        d.values[5].annotations.push_back(1);  // chunk 1 of 4
        d.point();
        for (Datum& v : d.values) v.lod = 42;
        EXPECT_THROW(model->evaluateData(d.pointers, false), std::invalid_argument) << workers;
        for (int j = 0; j < 16; ++j)
            EXPECT_EQ(d.values[j].lod == 42, j == 5 || j == 6 || j == 7) << workers << " " << j;
        EXPECT_TRUE(model->valid);

        for (Datum& v : d.values) v.culprit = 9;
        EXPECT_THROW(GaussianMixtureModel::findCulprit(d.pointers, *model, *model), std::invalid_argument);
        for (int j = 0; j < 16; ++j) EXPECT_EQ(d.values[j].culprit == 9, j >= 5 && j <= 7) << workers << " " << j;

        GaussianMixtureModel untrained(2, 2, params(4), &rng);
        JavaUtil::Random before = rng;
        EXPECT_THROW(untrained.train(d.pointers), std::invalid_argument);
        EXPECT_EQ(rng.state(), before.state()) << "refused before any draw";
    }
}

}  // namespace GaussianMixture_test
