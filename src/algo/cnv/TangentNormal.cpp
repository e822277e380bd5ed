/*
 * Subtracts from a coverage matrix what the panel of normals explains, and looks for samples that
 * stray afterwards. The counts become log2 ratios to the sample mean, are centred on the sample
 * median and are projected through the reduced panel and its inverse; the result keeps the input,
 * the centred ratios and the coefficients beside the residual. Writing and the search for stray
 * samples take targets and names from that copy of the input, so it must be set.
 */
#include "algo/cnv/TangentNormal.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/OrderStatistics.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/Target.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"

namespace {

constexpr double kSuspiciousDeviation = 0.12;

}  // namespace

std::unique_ptr<TangentNormalResult> tangentNormalize(const TargetWeightMatrix& counts, const PanelOfNormals& panel) {
    const int T = counts.rows();
    const int S = counts.cols();
    const int K = panel.reducedPon->cols();
    // The products would refuse the shape too, but only after the log ratios.
    if (T != panel.reducedPon->rows() || T != panel.reducedPonPinv->cols()) invalidMatrixDimension();

    const std::vector<double> mean = columnMeans(counts);
    for (int s = 0; s < S; ++s) {
        // The negated test also catches a NaN mean, which a plain mean <= 0 would let through.
        if (!(mean[s] > 0)) {
            const char* name = static_cast<size_t>(s) < counts.columnNames().size() ? counts.columnNames()[s] : "";
            throw std::runtime_error(errorMessage(
                "Sample #%d %s has no coverage at any target (column mean %g); it cannot be tangent normalized.\n", s,
                name, mean[s]));
        }
    }

    // A copy of the rows, since the logs are taken in place and counts must stay as given.
    std::vector<std::unique_ptr<double[]>> logRows = counts.toRowArrays();
    for (int t = 0; t < T; ++t) {
        double* row = logRows[t].get();
        for (int s = 0; s < S; ++s) {
            const double r = row[s] / mean[s];
            // A ratio of 0.5 becomes -1 and 2 becomes 1; a ratio of 0 takes the floor, since log2
            // would give minus infinity and spoil the sums.
            row[s] = r < kTangentZeroRatio ? kTangentLogFloor : std::log2(r);
        }
    }
    std::vector<double> column(T);
    for (int s = 0; s < S; ++s) {
        // The values of a sample lie across the row arrays, so they are gathered first; the buffer
        // is refilled per sample and may be reordered by the median.
        for (int t = 0; t < T; ++t) column[t] = logRows[t][s];
        const double median = medianInPlace(column.data(), T);
        for (int t = 0; t < T; ++t) logRows[t][s] -= median;
    }
    // The projection input, column-major so that the product reads it
    // contiguously.
    ColumnMajorMatrix projected(T, S);
    double* q = projected.data();
    // An uncovered target sits at about -29.9 less the median: with a median of 0.5 it is about
    // -30.4, under the projection floor, and enters as 0, which adds nothing to the coefficients.
    for (int t = 0; t < T; ++t) {
        const double* row = logRows[t].get();
        for (int s = 0; s < S; ++s)
            q[t + static_cast<size_t>(s) * T] = row[s] <= kTangentProjectionFloor ? 0.0 : row[s];
    }
    auto pre = std::make_unique<TargetWeightMatrix>(T, S, std::move(logRows));
    pre->setTargets(counts.targets());
    pre->setColumnNames(counts.columnNames());

    auto result = std::make_unique<TangentNormalResult>();
    result->betaHats = std::make_unique<RowMajorMatrix>(K, S);
    // K x T times T x S gives the K x S coefficients, and T x K times those gives the T x S
    // projection.
    panel.reducedPonPinv->multiply(projected, *result->betaHats);
    result->tangentNormalized = std::make_unique<RowMajorMatrix>(T, S);
    panel.reducedPon->multiply(*result->betaHats, *result->tangentNormalized);
    double* x = result->tangentNormalized->data();
    for (int t = 0; t < T; ++t) {
        const double* p = pre->row(t);
        for (int s = 0; s < S; ++s) x[static_cast<size_t>(t) * S + s] = p[s] - x[static_cast<size_t>(t) * S + s];
    }
    result->counts = counts.clone();
    result->preTangent = std::move(pre);
    return result;
}

void TangentNormalResult::write(const char* prefix) const {
    std::vector<std::string> labels;
    labels.reserve(counts->targets().size());
    // Half-open 0-based positions become 1-based inclusive ones, so the start goes up by one and
    // the stop stays: 99 and 200 are written as 100 and 200.
    for (const Target* t : counts->targets())
        labels.push_back(t->contig + '\t' + std::to_string(t->start + 1u) + '\t' + std::to_string(t->stop) + '\t' +
                         t->name);
    std::string header = "contig\tstart\tstop\tname\t";
    for (size_t i = 0; i < counts->columnNames().size(); ++i) {
        if (i > 0) header += '\t';
        header += counts->columnNames()[i];
    }
    const std::string base = prefix;
    tangentNormalized->writeText((base + ".tn.tsv").c_str(), header, labels);
    if (cnvDebugLevel != 0) {
        betaHats->writeText((base + ".betaHats.txt").c_str(), std::string(), {});
        preTangent->writeText((base + ".preTangent.txt").c_str(), header, labels);
    }
}

std::vector<std::string> TangentNormalResult::files(const std::string& prefix) {
    if (cnvDebugLevel == 0) return {prefix + ".tn.tsv"};
    return {prefix + ".tn.tsv", prefix + ".betaHats.txt", prefix + ".preTangent.txt"};
}

namespace {

// Flags the candidates whose quarters of the run [a, b) stray from the run's
// median over all samples; flagged ones leave `candidates`.
void testRun(const TangentNormalResult& result, int a, int b, const std::string& contig, std::vector<int>& candidates,
             std::vector<const char*>& found) {
    const RowMajorMatrix& tn = *result.tangentNormalized;
    const int S = tn.cols();
    const int h = b - a;
    std::vector<double> all(static_cast<size_t>(h) * S);
    for (int t = a; t < b; ++t)
        for (int s = 0; s < S; ++s)
            all[static_cast<size_t>(t - a) * S + s] = std::exp2(tn.data()[static_cast<size_t>(t) * S + s]);
    const double contigMedian = medianInPlace(all.data(), static_cast<int>(all.size()));

    std::vector<double> w(h);
    std::vector<int> remaining;
    for (int s : candidates) {
        for (int j = 0; j < h; ++j) w[j] = std::exp2(tn.data()[static_cast<size_t>(a + j) * S + s]);
        bool flagged = false;
        for (int q = 0; q < 4 && !flagged; ++q) {
            // With h = 10 the quarters start at 0, 2, 5 and 7 and hold 2 values, so 4 and 9 are
            // left out; they do not overlap, so reordering one in place does not disturb the next.
            const double d = medianInPlace(w.data() + q * h / 4, h / 4) - contigMedian;
            if (std::fabs(d) >= kSuspiciousDeviation) {
                const char* name = result.counts->columnNames()[s];
                printMessage("Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n", s,
                             name, contig.c_str(), d, kSuspiciousDeviation);
                found.push_back(name);
                flagged = true;
            }
        }
        if (!flagged) remaining.push_back(s);
    }
    // A flagged sample is not tested again in later runs, though its values still count in their
    // medians.
    candidates = std::move(remaining);
}

}  // namespace

std::vector<const char*> findSuspiciousSamples(const TangentNormalResult& result) {
    const int S = result.tangentNormalized->cols();
    const int T = result.tangentNormalized->rows();
    const auto& names = result.counts->columnNames();
    if (names.size() != static_cast<size_t>(S))
        throw std::invalid_argument(
            "The number of targets in the input tangent normalization result does not match the number of samples");
    const auto& targets = result.counts->targets();
    if (targets.size() != static_cast<size_t>(T)) invalidMatrixDimension();

    std::vector<int> candidates(S);
    for (int s = 0; s < S; ++s) candidates[s] = s;
    std::vector<const char*> found;
    const std::string* contig = nullptr;
    int a = 0;
    // A run shorter than four targets cannot be cut in quarters: it grows
    // into the next contig and is tested under the name it began with.
    for (int i = 0; i < T; ++i) {
        const std::string& here = targets[i]->contig;
        if (contig == nullptr) {
            contig = &here;
            a = i;
            continue;
        }
        const bool last = i == T - 1;
        if (!last && here == *contig) continue;
        const int b = last ? T : i;
        // With 2 targets on the first contig the run closes at 4, having taken 2 from the next,
        // whose remaining targets start a new run; a final run under 4 is not tested.
        if (b - a <= 3) continue;
        testRun(result, a, b, *contig, candidates, found);
        contig = &here;
        a = i;
    }
    return found;
}
