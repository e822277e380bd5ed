#include "algo/pmnd/PmndCovariates.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "algo/pmnd/AlignQualBase.h"
#include "algo/pmnd/PmndTypes.h"
#include "base/Log10Math.h"

void contextKeys(const char* bases, int length, const uint8_t* quals, int k, bool reverse, int tailQuality,
                 int32_t* out) {
    const int32_t missing = static_cast<int32_t>(1u << (2 * k));
    int first = 0;
    while (first < length && quals[first] <= tailQuality) ++first;
    int last = length - 1;
    while (last >= first && quals[last] <= tailQuality) --last;
    if (first > last) {
        std::fill(out, out + length, missing);
        return;
    }
    std::fill(out, out + first, missing);
    std::fill(out + last + 1, out + length, missing);

    // Both strands use the same update: the key drops its lowest base and the
    // new base enters at the top. Forward reads are walked upwards (window
    // ends at i), reverse reads downwards on the complement (window starts
    // at i). `run` counts the usable bases ending at the current one.
    const int topShift = 2 * (k - 1);
    uint32_t key = 0;
    int run = 0;
    const auto step = [&](int i, uint32_t code) {
        if (code > 3) {
            run = 0;
            key = 0;
            out[i] = missing;
            return;
        }
        key = (key >> 2) | (code << topShift);
        ++run;
        out[i] = run >= k ? static_cast<int32_t>(key) : missing;
    };
    if (!reverse) {
        for (int i = first; i <= last; ++i) step(i, pmndBaseCode[static_cast<uint8_t>(bases[i])]);
    } else {
        for (int i = last; i >= first; --i) step(i, pmndBaseCode[pmndBaseComplement[static_cast<uint8_t>(bases[i])]]);
    }
}

int cycleKeys(const char* bases, int length, int platform, bool secondOfPair, bool reverse, int minCycle, int maxCycle,
              int32_t missingKey, int maximumCycleValue, const int32_t* discreteLookup, int32_t* mismatchScratch,
              int32_t* indelScratch, PmndCycleKeys& keys) {
    if (pmndIsDiscretePlatform(platform)) {
        if (length > maximumCycleValue) {
            char msg[256];
            snprintf(msg, sizeof msg,
                     "Error: cycle %d exceeding the maximum allowed: %d, please use the "
                     "--cycle_val_max argument to increase the maximum allowed value, which will "
                     "increase the memory consumption",
                     length, maximumCycleValue);
            throw std::invalid_argument(msg);
        }
        const int run = (reverse ? 1 : 0) + (secondOfPair ? 2 : 0);
        const int32_t* keysOfRun = discreteLookup + static_cast<int64_t>(run) * maximumCycleValue;
        if (reverse) keysOfRun += maximumCycleValue - length;
        keys.mismatch = keysOfRun;
        if (length <= 8) {
            std::fill(indelScratch, indelScratch + length, missingKey);
        } else {
            std::fill(indelScratch, indelScratch + 4, missingKey);
            std::copy(keysOfRun + 4, keysOfRun + length - 4, indelScratch + 4);
            std::fill(indelScratch + length - 4, indelScratch + length, missingKey);
        }
        keys.indel = indelScratch;
        if (length == 0) return 0;
        const int lastCycle = reverse ? 1 : length;
        return secondOfPair ? -lastCycle : lastCycle;
    }
    if (!pmndIsFlowPlatform(platform)) {
        char msg[256];
        snprintf(msg, sizeof msg, "Error: the specified platform index %d is not supported", platform);
        throw std::invalid_argument(msg);
    }

    // Flow platforms: one cycle covers a pass over the flow order T, A, C, G.
    const int stepBy = secondOfPair ? -1 : 1;
    int cycle = stepBy;
    const auto keyOf = [&](int c) {
        return c >= minCycle && c <= maxCycle ? static_cast<int32_t>(c - minCycle) : missingKey;
    };
    const auto baseAt = [&](int w) { return bases[reverse ? length - 1 - w : w]; };
    const auto put = [&](int w, int c) { mismatchScratch[reverse ? length - 1 - w : w] = keyOf(c); };
    static constexpr char kFlowOrder[4] = {'T', 'A', 'C', 'G'};
    int w = 0;
    while (w < length) {
        for (char flow : kFlowOrder) {
            while (w < length && baseAt(w) == flow) put(w++, cycle);
        }
        if (w < length) {
            cycle += stepBy;
            const char b = baseAt(w);
            if (b != 'T' && b != 'A' && b != 'C' && b != 'G') put(w++, cycle);
        }
    }
    keys.mismatch = mismatchScratch;
    keys.indel = mismatchScratch;
    return cycle;
}

namespace {

// Gaussian prior over the distance between a candidate quality and the prior
// quality, and the per-quality log10 error/success probabilities.
struct EmpiricalTables {
    double prior[41];
    double log10Err[61];
    double log10Ok[61];

    EmpiricalTables() {
        for (int d = 0; d <= 40; ++d) {
            const double v = std::log10(0.9 * std::exp(-2.0 * d * d));
            prior[d] = std::isfinite(v) ? v : -DBL_MAX;
        }
        for (int q = 0; q <= 60; ++q) {
            log10Err[q] = -q / 10.0;
            log10Ok[q] = std::log10(1.0 - std::pow(10.0, -q / 10.0));
        }
    }
};

const EmpiricalTables& empiricalTables() {
    static const EmpiricalTables tables;
    return tables;
}

}  // namespace

double AlignQualBase::empiricalQuality(uint64_t observations, int maxQual, double priorQuality, double errors) {
    constexpr int64_t kMaxTrials = 2147483646;
    const EmpiricalTables& t = empiricalTables();

    // Two pseudo-observations and one pseudo-error keep an empty cell finite.
    int64_t n =
        observations > static_cast<uint64_t>(INT64_MAX - 2) ? INT64_MAX : static_cast<int64_t>(observations) + 2;
    const double roundedErrors = std::trunc(errors + 0.5);
    int64_t e = roundedErrors >= 9.0e18 ? INT64_MAX - 1 : static_cast<int64_t>(roundedErrors);
    e += 1;
    if (n > kMaxTrials) {
        e = static_cast<int64_t>(static_cast<double>(e) * (static_cast<double>(kMaxTrials) / static_cast<double>(n)) +
                                 0.5);
        n = kMaxTrials;
    }
    // More errors than trials: the binomial coefficient is undefined, no
    // posterior beats the start and the estimate is 0.
    if (e > n || e < 0) return std::min(maxQual, 0);

    const double c = log10Choose(static_cast<int>(n), static_cast<int>(e));
    double best = -DBL_MAX;
    int bestQ = 0;
    for (int q = 0; q <= 60; ++q) {
        // Truncate the distance toward zero; a non-finite prior quality falls
        // on the flattest (last) prior entry.
        const double dist = std::fabs(std::trunc(q - priorQuality));
        const int d = dist < 40.0 ? static_cast<int>(dist) : 40;
        double likelihood = 0.0;
        if (n != 0) {
            likelihood = static_cast<double>(e) * t.log10Err[q] + c + static_cast<double>(n - e) * t.log10Ok[q];
            if (!std::isfinite(likelihood)) likelihood = -DBL_MAX;
        }
        const double posterior = likelihood + t.prior[d];
        if (posterior > best) {
            best = posterior;
            bestQ = q;
        }
    }
    return std::min(maxQual, bestQ);
}
