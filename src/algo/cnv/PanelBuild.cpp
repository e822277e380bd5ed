// The three steps that turn a coverage matrix of normal samples into a panel
// of normals, and the bulk row and column removal they use.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/OrderStatistics.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/Target.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "algo/cnv/svdMatrix.h"
#include "base/Printer.h"

namespace {

// Reduces and rescales a targets-by-samples coverage matrix in place, then decomposes it.
// calcTargetFactors drops weak rows and divides the rest by their medians, filterAndLogNormalize
// drops rows and columns, repairs values and moves to a centred log2 scale, and
// createPanelOfNormals reads that result without changing it. The order matters: after the log
// step a zero is an ordinary value and no longer means missing coverage. Medians are kept beside
// the data, so code that changes values or shape clears the matching validity flags.
constexpr double kZero = 1e-10;  // a smaller magnitude counts as no coverage

bool isZero(double x) { return std::fabs(x) < kZero; }

// Values of at least 1 keep three decimals, values below 1 four significant
// digits; halves go away from zero.
double roundCount(double x) {
    double scale = 1;
    // Shifting a small value up to at least 1 lets the rounding to three decimals keep four
    // digits: 0.0123456 becomes 1.23456 with scale 100, rounds to 1.235 and returns as 0.01235.
    // Zero has to skip the loop, which would never end for it.
    while (x > kZero && x < 1) {
        x *= 10;
        scale *= 10;
    }
    return std::round(x * 1000) / 1000 / scale;
}

}  // namespace

// Compacts the kept rows toward the front in one pass. The indices must be strictly ascending:
// with five rows and indices 1 and 3, rows 2 and 4 move to 1 and 2. Row medians move with their
// rows and stay correct, so rowMediansValid_ is left alone, while column medians now cover fewer
// values.
void TargetWeightMatrix::removeRows(const std::vector<int>& indices) {
    if (indices.empty()) return;
    size_t next = 0;
    int kept = 0;
    for (int r = 0; r < rows_; ++r) {
        if (next < indices.size() && indices[next] == r) {
            ++next;
            continue;
        }
        if (kept != r) {
            rowData_[kept] = std::move(rowData_[r]);
            rowMedians_[kept] = rowMedians_[r];
            if (!targets_.empty()) targets_[kept] = targets_[r];
        }
        ++kept;
    }
    // An index that is out of range, repeated or out of order is never matched, so next stops
    // short of the end.
    if (next != indices.size()) indexOutOfRange();
    rowData_.resize(kept);
    rowMedians_.resize(kept);
    if (!targets_.empty()) targets_.resize(kept);
    rows_ = kept;
    columnMediansValid_ = false;
}

void TargetWeightMatrix::removeColumns(const std::vector<int>& indices) {
    if (indices.empty()) return;
    // Checked before anything moves: the new width is cols_ minus the number of indices, which is
    // right only if they are distinct and in range.
    for (size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] < 0 || indices[i] >= cols_ || (i > 0 && indices[i] <= indices[i - 1])) indexOutOfRange();
    }
    std::vector<char> remove(cols_, 0);
    for (int c : indices) remove[c] = 1;
    // Works in place because kept never passes c, so no value is overwritten before it is read.
    // The row arrays keep their allocated length, and cols_ alone tells how many values count.
    auto compact = [&](auto* values) {
        int kept = 0;
        for (int c = 0; c < cols_; ++c)
            if (!remove[c]) values[kept++] = values[c];
    };
    for (auto& row : rowData_) compact(row.get());
    compact(columnMedians_.data());
    if (!columnNames_.empty()) compact(columnNames_.data());
    const int kept = cols_ - static_cast<int>(indices.size());
    columnMedians_.resize(kept);
    if (!columnNames_.empty()) columnNames_.resize(kept);
    cols_ = kept;
    rowMediansValid_ = false;
}

std::vector<double> TargetWeightMatrix::calcTargetFactors(double minMedianTargetPercentile) {
    for (auto& row : rowData_) {
        double* values = row.get();
        for (int c = 0; c < cols_; ++c) values[c] = roundCount(values[c]);
    }
    rowMediansValid_ = false;
    columnMediansValid_ = false;
    computeMedians("all");

    // Taken on a copy: reordering rowMedians_ would break its match with the rows, which the loop
    // below relies on.
    const double threshold = percentile(rowMedians_.data(), rows_, false, minMedianTargetPercentile);
    const int debug = cnvDebugLevel;
    if (debug != 0) {
        printMessage("Column medians: ");
        for (double m : columnMedians_) printMessage("%g, ", m);
        printMessage("\nRemoving targets with low medians (threshold = %g).\n", threshold);
    }
    std::vector<int> low;
    for (int r = 0; r < rows_; ++r) {
        // The relative margin spares medians that miss the threshold by a rounding error: at
        // threshold 2, a median of 1.99999 gives -0.000005 and stays, while 1.9999 gives -0.00005
        // and goes. At threshold 0, a zero median gives NaN and a positive one infinity, so
        // neither is removed.
        if ((rowMedians_[r] - threshold) / threshold < -1e-5) {
            if (debug > 1) printMessage("Remove target #%d with median = %g.\n", r, rowMedians_[r]);
            low.push_back(r);
        }
    }
    const unsigned long before = static_cast<unsigned long>(rows_);
    removeRows(low);
    printMessage("Removed %lu out of %lu targets with low medians below threshold %g.\n",
                 static_cast<unsigned long>(low.size()), before, threshold);

    // Copied after removeRows has compacted the medians in step with the rows, so factors[r]
    // belongs to row r of the reduced matrix. A factor of 0 yields a row of zeros instead of NaN
    // or infinity.
    std::vector<double> factors = rowMedians_;
    for (int r = 0; r < rows_; ++r) {
        double* values = rowData_[r].get();
        const double factor = factors[r];
        for (int c = 0; c < cols_; ++c) values[c] = factor == 0 ? 0.0 : values[c] / factor;
    }
    rowMediansValid_ = false;
    columnMediansValid_ = false;
    return factors;
}

void TargetWeightMatrix::filterAndLogNormalize(double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                                               double outlierMedianSamplePercentile, double truncatePercentile) {
    const int debug = cnvDebugLevel;
    auto changed = [this] {
        rowMediansValid_ = false;
        columnMediansValid_ = false;
    };

    // Samples, then targets, with too many zeros.
    {
        // Rounded up, and a sample goes only with more zeros than this: 5 percent of 1010 targets
        // is 50.5, so 51 zeros are allowed and 52 are too many.
        const int maxZeros = static_cast<int>(std::ceil(maxZeroSamplePercentile * rows_ / 100));
        if (debug != 0) printMessage("Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
        std::vector<int> zeros(cols_, 0);
        for (const auto& row : rowData_)
            for (int c = 0; c < cols_; ++c) zeros[c] += isZero(row[c]);
        std::vector<int> remove;
        for (int c = 0; c < cols_; ++c) {
            if (zeros[c] > maxZeros) {
                if (debug > 1) printMessage("Remove sample #%d with # of zeros = %d.\n", c, zeros[c]);
                remove.push_back(c);
            }
        }
        const int examined = cols_;
        removeColumns(remove);
        printMessage("Removed %d out of %d samples with too many zeros (>%d).\n", static_cast<int>(remove.size()),
                     examined, maxZeros);
    }
    {
        // cols_ is already reduced, so zeros in the dropped samples no longer count against a
        // target.
        const int maxZeros = static_cast<int>(std::ceil(maxZeroTargetPercentile * cols_ / 100));
        if (debug != 0) printMessage("Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
        std::vector<int> remove;
        for (int r = 0; r < rows_; ++r) {
            int zeros = 0;
            for (int c = 0; c < cols_; ++c) zeros += isZero(rowData_[r][c]);
            if (zeros > maxZeros) {
                if (debug > 1) printMessage("Remove target #%d with # of zeros = %d.\n", r, zeros);
                remove.push_back(r);
            }
        }
        const int examined = rows_;
        removeRows(remove);
        printMessage("Removed %d out of %d targets with too many zeros (>%d).\n", static_cast<int>(remove.size()),
                     examined, maxZeros);
    }
    // The filters can leave nothing; the caller refuses an empty result, the
    // steps below have no medians to take.
    if (rows_ == 0 || cols_ == 0) return;

    // Samples with extreme medians.
    {
        computeMedians("column");
        // The bounds are interpolated and the test below is strict. At 2.5 with 100 distinct
        // medians, position 2.525 lies between ranks 1 and 2, counted from 0, so the two lowest
        // samples go, and likewise the two highest. At 0 the bounds are the minimum and maximum
        // and no sample goes.
        const double lower = percentile(columnMedians_.data(), cols_, false, outlierMedianSamplePercentile);
        const double upper = percentile(columnMedians_.data(), cols_, false, 100 - outlierMedianSamplePercentile);
        if (debug != 0) printMessage("Remove samples with extreme median (%g - %g).\n", lower, upper);
        std::vector<int> remove;
        for (int c = 0; c < cols_; ++c) {
            const double m = columnMedians_[c];
            if (m < lower || m > upper) {
                if (debug > 1)
                    printMessage("Remove sample #%d (%s) with median = %g.\n", c,
                                 columnNames_.empty() ? "" : columnNames_[c], m);
                remove.push_back(c);
            }
        }
        const int examined = cols_;
        removeColumns(remove);
        printMessage("Removed %d out of %d samples with extreme medians (>%g or <%g).\n",
                     static_cast<int>(remove.size()), examined, upper, lower);
    }
    if (cols_ == 0) return;

    // Zeros take the median of their row's other values.
    {
        if (debug != 0) printMessage("Impute the elements of zero values with non-zero sample median.\n");
        int imputed = 0;
        std::vector<double> nonZero;
        nonZero.reserve(cols_);
        for (int r = 0; r < rows_; ++r) {
            double* values = rowData_[r].get();
            nonZero.clear();
            for (int c = 0; c < cols_; ++c)
                if (!isZero(values[c])) nonZero.push_back(values[c]);
            if (nonZero.size() == static_cast<size_t>(cols_)) continue;
            // Reordering nonZero is harmless, as it is refilled for the next row. The row needs at
            // least one non-zero value, since the median of an empty list throws.
            const double v = medianInPlace(nonZero.data(), static_cast<int>(nonZero.size()));
            for (int c = 0; c < cols_; ++c) {
                if (!isZero(values[c])) continue;
                if (debug > 1) printMessage("Set element (%d, %d) %g -> %g.\n", r, c, values[c], v);
                values[c] = v;
                ++imputed;
            }
        }
        changed();
        printMessage("Imputed %d elements with row medians.\n", imputed);
    }

    // Outliers are pulled in to the tp-th and (100 - tp)-th percentiles of
    // all values.
    {
        // Multiplied as size_t because the product of two ints can overflow, then limited to
        // INT_MAX because percentile counts in int.
        const size_t count = static_cast<size_t>(rows_) * static_cast<size_t>(cols_);
        if (count > static_cast<size_t>(INT_MAX)) invalidMatrixDimension();
        // Selection only reorders: one copy serves both percentiles.
        auto all = toRowMajorArray();
        const double low = percentile(all.get(), static_cast<int>(count), true, truncatePercentile);
        const double high = percentile(all.get(), static_cast<int>(count), true, 100 - truncatePercentile);
        all.reset();
        if (debug != 0) printMessage("Truncate outlier elements (%g - %g).\n", low, high);
        int truncated = 0;
        for (int r = 0; r < rows_; ++r) {
            double* values = rowData_[r].get();
            for (int c = 0; c < cols_; ++c) {
                const double x = values[c];
                const double bound = x > high ? high : x < low ? low : x;
                if (bound == x) continue;
                if (debug > 1) printMessage("Truncate element (%d, %d) %g -> %g\n", r, c, x, bound);
                values[c] = bound;
                ++truncated;
            }
        }
        changed();
        printMessage("Truncated %d elements outside the bound [%g, %g].\n", truncated, low, high);
    }

    // log2 of each value relative to its sample's median, then centred on the
    // median of the sample medians.
    computeMedians("column");
    if (debug != 0) printMessage("Normalize by column median and apply log_2.\n");
    // A value equal to its sample's median becomes 0, twice the median 1 and half of it -1. A zero
    // left in the data would become minus infinity.
    for (auto& row : rowData_) {
        double* values = row.get();
        for (int c = 0; c < cols_; ++c) values[c] = std::log2(values[c] / columnMedians_[c]);
    }
    changed();
    computeMedians("column");
    // The log medians need not be 0. With an even number of targets the median averages two
    // values, which does not carry over to logs: middle values 1 and 3 have median 2, but their
    // logs -1 and 0.585 average about -0.21. Subtracting one center from the whole matrix
    // preserves the differences between samples.
    const double center = medianOfCopy(columnMedians_.data(), cols_);
    if (debug != 0) printMessage("subtract all matrix values with median of colMedians %g.\n", center);
    for (auto& row : rowData_) {
        double* values = row.get();
        for (int c = 0; c < cols_; ++c) values[c] -= center;
    }
    changed();
}

std::unique_ptr<PanelOfNormals> TargetWeightMatrix::createPanelOfNormals(int numEigenSamples) const {
    static const char* const kSvdFailed = "Failed to perform SVD on the target coverage matrix.";
    static const char* const kPinvFailed = "Failed to calculate pseudo-inverse.";
    const int T = rows_;
    const int S = cols_;

    // The decompositions keep every release flag set while they work, so an
    // exception frees all they hold; the arrays the panel takes are handed
    // over at the end.
    svdMatrix first(T, S);
    {
        auto copy = toColumnMajorArray();
        // The comparison is negated so that a NaN in S[0] fails as well as a value near 0.
        if (!first.svd(copy.get(), 'S', 'S', false) || !(std::fabs(first.S[0]) >= 1e-9))
            throw std::runtime_error(kSvdFailed);
        if (!first.pseudoInverse()) throw std::runtime_error(kPinvFailed);
    }
    // Only VT goes now: the rank reduction still needs U and S.
    first.releaseS = first.releaseU = first.releasePinv = first.releaseReduced = false;
    first.releaseArrays();
    // Set again at once, so that a throw from the steps below still frees these arrays.
    first.releaseS = first.releaseU = first.releasePinv = first.releaseReduced = true;
    if (!first.reduceRank(numEigenSamples)) throw std::runtime_error("Failed to get low rank target weight matrix.");
    const int K = first.rank;

    // Decomposes the rank-reduced matrix to get its own pseudo-inverse. The contents of
    // first.reduced must survive this call, because the panel takes that array too.
    svdMatrix second(T, K);
    if (!second.svd(first.reduced, 'S', 'S', true) || !(std::fabs(second.S[0]) >= 1e-9))
        throw std::runtime_error(kSvdFailed);
    if (!second.pseudoInverse()) throw std::runtime_error(kPinvFailed);

    // U of the first decomposition keeps its flag and goes with `first`.
    first.releasePinv = first.releaseS = first.releaseReduced = false;
    // The released arrays now belong to the panel. With the flags still set, first and second
    // would free them on return.
    second.releasePinv = false;
    return std::make_unique<PanelOfNormals>(T, S, std::min(T, S), K, first.pinv, first.S, first.reduced, second.pinv,
                                            targets_);
}
