/*
 * Serves quadrature rules from a fixed array, filling an entry the first time it is asked for.
 * Both getters go through rule(), which aborts on an n outside the range, reads the entry's ready
 * flag without the mutex and calls compute_abscissa_weight() only when it is unset. The flag is
 * stored last, with release order, so a reader that sees it true also sees both finished vectors,
 * which are not written again.
 */
#include "algo/onco/somassem/GaussLegendre.h"
#include "base/Printer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

GaussLegendre& GaussLegendre::table() {
    static GaussLegendre t;
    return t;
}

const GaussLegendre::Rule& GaussLegendre::rule(int n) {
    if (n < 1 || n > kMaxPoints) {
        printMessage("GaussLegendre: assertion failed: n <= abscissa_weights.size() (n = %d)\n", n);
        abort();
    }
    Rule& r = rules_[size_t(n)];
    if (!r.ready.load(std::memory_order_acquire)) compute_abscissa_weight(n);
    return r;
}

const std::vector<double>& GaussLegendre::get_abscissa(int n) { return rule(n).abscissa; }

const std::vector<double>& GaussLegendre::get_weight(int n) { return rule(n).weight; }

void GaussLegendre::compute_abscissa_weight(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    Rule& r = rules_[size_t(n)];
    // Another thread may have filled the rule while this one waited for the mutex; filling it
    // again would overwrite vectors already handed out by reference.
    if (r.ready.load(std::memory_order_relaxed)) return;
    r.abscissa.assign(size_t(n), 0.0);
    r.weight.assign(size_t(n), 0.0);
    for (int i = 0; i < (n + 1) / 2; ++i) {
        double z = std::cos(M_PI * (i + 0.75) / (n + 0.5));
        double next = z, d = 0;
        for (;;) {
            double p0 = 1, p1 = z;
            for (int j = 2; j <= n; ++j) {
                const double p = ((2 * j - 1) * z * p1 - (j - 1) * p0) / j;
                p0 = p1;
                p1 = p;
            }
            d = n * (z * p1 - p0) / (z * z - 1);
            next = z - p1 / d;
            if (std::fabs(next - z) <= 2.220446049250313e-16) break;
            z = next;
        }
        r.abscissa[size_t(i)] = -next;
        // With odd n the last i is the middle root and both writes hit one cell: for n = 3, i = 1
        // and n - 1 - i = 1.
        r.abscissa[size_t(n - 1 - i)] = next;
        r.weight[size_t(i)] = r.weight[size_t(n - 1 - i)] = 2 / ((1 - next * next) * d * d);
    }
    r.ready.store(true, std::memory_order_release);
}
