#include "algo/onco/taintrate/TaintrateEstimate.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <stdexcept>

#include "algo/onco/pair/SomaticTables.h"

namespace {

constexpr double kCoverage = 0.95;

}  // namespace

ContaminationGrid::ContaminationGrid(double precision) {
    bins_ = size_t(std::ceil(100 / precision)) + 1;
    step_ = 100.0 / double(bins_);
    fractions_.resize(bins_);
    for (size_t j = 0; j < bins_; ++j) fractions_[j] = 1 - double(j) / double(bins_);
}

void beginContaminationData(ContaminationData& d, const ContaminationGrid& grid, uint64_t matching,
                            uint64_t mismatching, uint64_t total) {
    d.basesMatching = matching;
    d.basesMismatching = mismatching;
    d.otherBases = total - matching - mismatching;
    d.logLikelihoods.assign(grid.bins(), 0.0);
    d.populationFit = 0;
    d.p = 0;
}

namespace {

// The chance of the base when it comes from the contaminant (weight c) and
// when from the sample itself (weight 1 - c), homozygous for the minor
// allele, and the base's population-fit term; false for a letter of
// neither allele.
bool baseWeights(const SiteAlleles& site, char base, uint8_t qual, double& fromOther, double& fromSelf, double& fit) {
    const double e = somaticTables().errorProb[qual];
    const double maf = site.maf;
    if (base == site.minor) {
        fromOther = maf * (1 - e) + (1 - maf) * e / 3;
        fromSelf = 1 - e;
        fit = std::log(e);
    } else if (base == site.major) {
        fromOther = (1 - maf) * (1 - e) + maf * e / 3;
        fromSelf = e / 3;
        fit = std::log(maf + e);
    } else {
        return false;
    }
    return true;
}

}  // namespace

void addContaminationBase(ContaminationData& d, const ContaminationGrid& grid, const SiteAlleles& site, char base,
                          uint8_t qual) {
    double fromOther, fromSelf, fit;
    if (!baseWeights(site, base, qual, fromOther, fromSelf, fit)) return;
    const size_t n = grid.bins();
    double* bins = d.logLikelihoods.data();
    for (size_t j = 0; j < n; ++j) {
        const double c = grid.fraction(j);
        bins[j] += std::log(c * fromOther + (1 - c) * fromSelf);
        d.populationFit += fit;
    }
}

void ContaminationTerms::begin(const ContaminationGrid& grid, const SiteAlleles& site, bool populationFit) {
    grid_ = &grid;
    site_ = site;
    withFit_ = populationFit;
    if (rowOf_.empty()) rowOf_.assign(2 * size_t(kQualityEntries), 0);
    for (uint32_t k : used_) rowOf_[k] = 0;
    used_.clear();
    rows_ = 0;
}

void ContaminationTerms::add(ContaminationData& d, char base, uint8_t qual) {
    double fromOther, fromSelf, fit;
    if (!baseWeights(site_, base, qual, fromOther, fromSelf, fit)) return;
    const size_t n = grid_->bins();
    const size_t key = size_t(base == site_.minor ? 0 : 1) * kQualityEntries + qual;
    if (rowOf_[key] == 0) {
        if (terms_.size() < (rows_ + 1) * n) terms_.resize((rows_ + 1) * n);
        double* row = terms_.data() + rows_ * n;
        for (size_t j = 0; j < n; ++j) {
            const double c = grid_->fraction(j);
            row[j] = std::log(c * fromOther + (1 - c) * fromSelf);
        }
        rowOf_[key] = ++rows_;
        used_.push_back(uint32_t(key));
    }
    const double* term = terms_.data() + (rowOf_[key] - 1) * n;
    double* bins = d.logLikelihoods.data();
    for (size_t j = 0; j < n; ++j) bins[j] += term[j];
    // One addition per bin, as addContaminationBase makes them; kept apart
    // so that the bins' loop carries no dependency from one bin to the next.
    if (withFit_)
        for (size_t j = 0; j < n; ++j) d.populationFit += fit;
}

void finishContaminationData(ContaminationData& d) {
    d.p = 1 - boost::math::ibeta(double(d.basesMismatching) + 1, double(d.basesMatching) + 1, 0.5);
}

void confidenceInterval(const std::vector<double>& w, size_t k, size_t& low, size_t& high) {
    if (w[k] >= kCoverage) {
        low = k == 0 ? 0 : k - 1;
        high = k == 0 ? 1 : k;
        return;
    }
    const size_t last = w.size() - 1;
    low = high = k;
    double covered = w[k];
    while (covered < kCoverage) {
        if (low == 0) {
            if (high == last) throw std::runtime_error("error in compute contanmination error bar");
            covered += w[++high];
        } else if (high == last) {
            covered += w[--low];
        } else if (w[low] < w[high]) {
            covered += w[++high];
        } else {
            covered += w[--low];
        }
    }
}

ContaminationEstimate estimateContamination(std::vector<std::unique_ptr<ContaminationData>>& records,
                                            const ContaminationGrid& grid, const EstimateSettings& settings,
                                            FILE* debug) {
    std::stable_sort(records.begin(), records.end(),
                     [](const std::unique_ptr<ContaminationData>& a, const std::unique_ptr<ContaminationData>& b) {
                         return a->p > b->p;
                     });
    // Compared as a double: a negative or NaN trim_frac trims nothing.
    const double limit = std::floor(double(records.size()) * settings.trimFrac);
    size_t trimmed = 0;
    while (double(trimmed) < limit && trimmed < records.size() && records[trimmed]->p >= settings.trimThresh) {
        const ContaminationData& d = *records[trimmed];
        if (debug)
            fprintf(debug,
                    "Trimming ContaminationData{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, "
                    "mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
                    d.contig.c_str(), d.position + 1, (unsigned long)d.basesMatching, (unsigned long)d.basesMismatching,
                    double(d.basesMismatching) / double(d.basesMismatching + d.basesMatching), d.p, settings.trimThresh,
                    d.p);
        ++trimmed;
    }

    const size_t n = grid.bins();
    std::vector<double> sums(n, 0.0);
    for (size_t i = trimmed; i < records.size(); ++i) {
        const ContaminationData& d = *records[i];
        if (debug)
            fprintf(debug, "accumulate {site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n",
                    d.contig.c_str(), d.position + 1, (unsigned long)d.basesMatching, (unsigned long)d.basesMismatching,
                    d.p);
        for (size_t j = 0; j < n; ++j) sums[j] += d.logLikelihoods[j];
    }

    ContaminationEstimate est;
    est.sites = int(records.size() - trimmed);
    est.peak = size_t(std::max_element(sums.begin(), sums.end()) - sums.begin());
    const double top = sums[est.peak];
    // The sums are natural logarithms: their base turns them into weights
    // proportional to the likelihood itself.
    double total = 0;
    for (double& x : sums) {
        x = std::exp(x - top);
        total += x;
    }
    for (double& x : sums) x /= total;
    if (debug) {
        fprintf(debug, "total=%3.6f maxIndex=%lu normalized bins:\n", total, (unsigned long)est.peak);
        for (double x : sums) fprintf(debug, "%3.6f\t", x);
        fputc('\n', debug);
    }
    size_t lo = 0, hi = 0;
    confidenceInterval(sums, est.peak, lo, hi);
    est.contamination = grid.percent(est.peak);
    est.low = grid.percent(hi);
    est.high = grid.percent(lo);
    return est;
}
