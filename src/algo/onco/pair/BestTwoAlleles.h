#pragma once
// Which allele a read supports, from its row of log10 likelihoods: the best
// and the second-best entry, where a later entry beats an earlier one only by
// more than a tolerance (ties and near-ties keep the earlier index, the
// reference first). The tumor/normal assembly callers count a read for its
// best allele when the best beats the second by more than 0.2.
#include <utility>
#include <vector>

#include "readdata/vcf/Allele.h"

// The margin (log10 units) by which a read's best allele must beat its
// second to count as support.
constexpr double kInformativeMargin = 0.2;

// Over values[0, n): best and second (-1 when n is 0 or 1 for second).
// Entry i beats the best when values[i] > values[best] + tolerance (the old
// best becomes second), else becomes second when there is none yet or
// values[i] > values[second] + tolerance. With `alts`, entry i > 0 is
// passed over when alternate i - 1 is dropped (length 0). NaN entries never
// win a comparison.
inline void bestTwoIndices(const double* values, int n, double tolerance, int& best, int& second,
                           const std::vector<Allele>* alts = nullptr) {
    best = second = -1;
    for (int i = 0; i < n; ++i) {
        if (alts && i > 0 && (*alts)[static_cast<size_t>(i - 1)].length <= 0) continue;
        if (best < 0 || values[i] > values[best] + tolerance) {
            second = best;
            best = i;
        } else if (second < 0 || values[i] > values[second] + tolerance) {
            second = i;
        }
    }
}

// The tolerance of the site-level scans (Somassem and the novo engine).
constexpr double kSiteAlleleTolerance = 1e-6;

// (best, second) of values[0, n) at kSiteAlleleTolerance.
inline std::pair<int, int> bestTwoIndices(const double* values, int n) {
    std::pair<int, int> r;
    bestTwoIndices(values, n, kSiteAlleleTolerance, r.first, r.second);
    return r;
}
