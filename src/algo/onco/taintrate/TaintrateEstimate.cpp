/*
 * Turns the counted bases of homozygous sites into one contamination percentage with an interval
 * around it. A record is begun with its alleles and counts, filled base by base, then finished to
 * set p, which must happen before the estimate because sorting and trimming read it. The estimate
 * sums the log-likelihoods of the records left after trimming, bin by bin over the grid, and takes
 * the largest sum as the peak. The sums then become weights that add up to 1, from which the
 * interval is grown and converted to percent.
 */
#include "algo/onco/taintrate/TaintrateEstimate.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <future>
#include <stdexcept>

#include "algo/onco/pair/SomaticTables.h"
#include "base/coop/thread_coop.h"

namespace {

constexpr double kCoverage = 0.95;

}  // namespace

ContaminationGrid::ContaminationGrid(double precision) {
    bins_ = size_t(std::ceil(100 / precision)) + 1;
    step_ = 100.0 / double(bins_);
    fractions_.resize(bins_);
    for (size_t j = 0; j < bins_; ++j) fractions_[j] = 1 - double(j) / double(bins_);
}

void beginContaminationData(ContaminationData& d, const SiteAlleles& site, uint64_t matching, uint64_t mismatching,
                            uint64_t total) {
    d.alleles = site;
    d.basesMatching = matching;
    d.basesMismatching = mismatching;
    d.otherBases = total - matching - mismatching;
    d.bases.clear();
    d.bases.reserve(matching + mismatching);
    d.populationFit = 0;
    d.p = 0;
}

void addContaminationBase(ContaminationData& d, char base, uint8_t qual) {
    if (base == d.alleles.minor)
        d.bases.push_back(qual);
    else if (base == d.alleles.major)
        d.bases.push_back(uint16_t(ContaminationData::kMajorBase + qual));
}

namespace {

// The chance of the base when it comes from the contaminant (weight c) and
// when from the sample itself (weight 1 - c), homozygous for the minor
// allele, and the base's population-fit term.
void baseWeights(const SiteAlleles& site, uint16_t code, double& fromOther, double& fromSelf, double& fit) {
    const double e = somaticTables().errorProb[code & 0xFF];
    const double maf = site.maf;
    if (code < ContaminationData::kMajorBase) {
        // A contaminant shows the minor letter by carrying it and being read right, or by carrying
        // the major one and being misread as this one of three wrong letters. With maf 0.2 and e
        // 0.01 that is 0.198 + 0.0027, about 0.2007, against 0.99 from the sample, so a minor base
        // pulls towards low c.
        fromOther = maf * (1 - e) + (1 - maf) * e / 3;
        fromSelf = 1 - e;
        fit = std::log(e);
    } else {
        fromOther = (1 - maf) * (1 - e) + maf * e / 3;
        fromSelf = e / 3;
        fit = std::log(maf + e);
    }
}

}  // namespace

void ContaminationTerms::bins(const ContaminationData& d, const ContaminationGrid& grid, size_t first, size_t end,
                              double* bins) {
    const size_t width = end - first;
    if (rowOf_.empty()) rowOf_.assign(2 * size_t(ContaminationData::kMajorBase), 0);
    // The rows depend on the record's maf and on the bin range, so those of the previous call must
    // be forgotten first; clearing just the used codes avoids wiping all 512 entries.
    for (uint32_t k : used_) rowOf_[k] = 0;
    used_.clear();
    uint32_t rows = 0;
    double* out = bins + first;
    std::fill(out, out + width, 0.0);
    for (uint16_t code : d.bases) {
        if (rowOf_[code] == 0) {
            double fromOther, fromSelf, fit;
            baseWeights(d.alleles, code, fromOther, fromSelf, fit);
            if (terms_.size() < (rows + 1) * width) terms_.resize((rows + 1) * width);
            double* row = terms_.data() + rows * width;
            for (size_t j = 0; j < width; ++j) {
                const double c = grid.fraction(first + j);
                row[j] = std::log(c * fromOther + (1 - c) * fromSelf);
            }
            rowOf_[code] = ++rows;
            used_.push_back(code);
        }
        const double* term = terms_.data() + (rowOf_[code] - 1) * width;
        // A repeated code adds its row again, so three equal bases cost one row of logarithms and
        // three additions. A record without bases leaves zeros and favours no bin.
        for (size_t j = 0; j < width; ++j) out[j] += term[j];
    }
}

double contaminationPopulationFit(const ContaminationData& d, const ContaminationGrid& grid) {
    double total = 0;
    for (uint16_t code : d.bases) {
        double fromOther, fromSelf, fit;
        baseWeights(d.alleles, code, fromOther, fromSelf, fit);
        for (size_t j = 0; j < grid.bins(); ++j) total += fit;
    }
    return total;
}

void finishContaminationData(ContaminationData& d) {
    // ibeta is the regularized incomplete beta function, so p is the chance that the mismatching
    // fraction exceeds 0.5 under a uniform prior. Three mismatching and no matching bases give 1 -
    // 0.5^4 = 0.9375; no bases at all give 0.5.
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
    // The weights compared are those of the end bins already inside, so the first step from an
    // inner peak is a tie and goes left. With w = {0.01, 0.3, 0.5, 0.18, 0.01} and k = 2, bin 1
    // brings 0.8, then 0.3 < 0.5 adds bin 3 for 0.98, giving [1, 3].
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
                                            FILE* debug, thread_coop* coop) {
    std::stable_sort(records.begin(), records.end(),
                     [](const std::unique_ptr<ContaminationData>& a, const std::unique_ptr<ContaminationData>& b) {
                         return a->p > b->p;
                     });
    // Compared as a double: a negative or NaN trim_frac trims nothing.
    const double limit = std::floor(double(records.size()) * settings.trimFrac);
    size_t trimmed = 0;
    // The records are in falling order of p, so the first one below the threshold ends the
    // trimming. With 250 records and trimFrac 0.01 the limit is floor(2.5) = 2.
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
    if (debug)
        for (size_t i = trimmed; i < records.size(); ++i) {
            const ContaminationData& d = *records[i];
            fprintf(debug, "accumulate {site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n",
                    d.contig.c_str(), d.position + 1, (unsigned long)d.basesMatching, (unsigned long)d.basesMismatching,
                    d.p);
        }
    // Each bin adds the records' values in record order, whatever range of
    // bins a task takes.
    std::vector<double> sums(n, 0.0);
    // Each call has its own scratch and writes only sums[first, end), so tasks over disjoint
    // ranges need no lock.
    auto sumRange = [&](size_t first, size_t end) {
        ContaminationTerms terms;
        std::vector<double> bins(n);
        for (size_t i = trimmed; i < records.size(); ++i) {
            terms.bins(*records[i], grid, first, end, bins.data());
            for (size_t j = first; j < end; ++j) sums[j] += bins[j];
        }
    };
    constexpr size_t kLeastBinsPerTask = 32;
    // With 201 bins and 8 pool threads this is min(9, 6) = 6 tasks; below 64 bins the sum stays on
    // the calling thread.
    const size_t tasks =
        coop && !coop->threads.empty() ? std::min(coop->threads.size() + 1, n / kLeastBinsPerTask) : size_t(0);
    if (tasks >= 2 && records.size() > trimmed) {
        std::vector<std::future<void>> futures =
            coop->submit_all(tasks, [&](size_t t) { sumRange(n * t / tasks, n * (t + 1) / tasks); });
        coop->wait_all(futures.data(), futures.data() + futures.size());
    } else {
        sumRange(0, n);
    }

    ContaminationEstimate est;
    est.sites = int(records.size() - trimmed);
    est.peak = size_t(std::max_element(sums.begin(), sums.end()) - sums.begin());
    const double top = sums[est.peak];
    // The sums are natural logarithms: their base turns them into weights
    // proportional to the likelihood itself.
    double total = 0;
    for (double& x : sums) {
        // Without subtracting the maximum, sums such as -5000 would all underflow to 0 and leave a
        // total of 0 to divide by; this way the peak weighs 1.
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
    // Fractions fall as bins rise, so the upper bin gives the lower percentage.
    est.low = grid.percent(hi);
    est.high = grid.percent(lo);
    return est;
}
