#pragma once
// Gauss-Legendre quadrature rules on [-1, 1] of 1 to 100 points, computed on
// first use and kept for the process: the strand-artifact annotation
// integrates over allele and artifact fractions with them.
//
// Threads: any thread may ask for any rule; a rule is computed once, under
// the table's mutex, and handed out only when complete.
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

class GaussLegendre {
public:
    static constexpr int kMaxPoints = 100;

    // The process-wide table.
    static GaussLegendre& table();

    // The n-point rule's abscissas (ascending) and weights, for 1 <= n <= 100;
    // a larger n is a fault (assertion).
    const std::vector<double>& get_abscissa(int n);
    const std::vector<double>& get_weight(int n);

private:
    struct Rule {
        std::vector<double> abscissa;
        std::vector<double> weight;
        std::atomic<bool> ready{false};
    };

    // Fills rule n: Newton's iteration on P_n from cos(pi (i + 0.75) / (n +
    // 0.5)) until a step is at most one ulp of 1, for each root in the
    // lower half, mirrored.
    void compute_abscissa_weight(int n);
    const Rule& rule(int n);

    std::mutex mutex_;
    std::array<Rule, kMaxPoints + 1> rules_;  // index n; entry 0 unused
};
