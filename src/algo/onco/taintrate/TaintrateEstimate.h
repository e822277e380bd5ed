#pragma once
// The contamination estimate of one category of reads: per homozygous site
// a record of natural-log likelihoods over a fixed grid of contamination
// fractions, and the combination of a category's records into the most
// likely fraction with a 95 % interval.
//
// Grid: with precision P (percent) there are n = ceil(100 / P) + 1 bins;
// bin j stands for the fraction 1 - j/n, that is (n - j) * 100/n percent.
// Bin 0 is 100 %, the last 100/n %; no bin is 0.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class thread_coop;

class ContaminationGrid {
public:
    // precision > 0 (the option's check refuses anything else).
    explicit ContaminationGrid(double precision);
    size_t bins() const { return bins_; }
    double fraction(size_t j) const { return fractions_[j]; }
    // Percent of bin j.
    double percent(size_t j) const { return double(bins_ - j) * step_; }
    double step() const { return step_; }  // percent between neighbouring bins

private:
    size_t bins_ = 0;
    double step_ = 0;
    std::vector<double> fractions_;
};

// The alleles of a homozygous site as the population gives them.
struct SiteAlleles {
    char minor = 0, major = 0;
    double maf = 0;
};

// One site's evidence for one category: its counted bases of either allele,
// from which the grid's log-likelihoods are computed when the estimate sums
// them (a record keeps a few bytes a base, not a value a bin).
struct ContaminationData {
    // A base's code: its quality, plus kMajorBase for the major allele.
    static constexpr uint16_t kMajorBase = 256;

    std::string contig;
    int32_t position = 0;  // 0-based
    SiteAlleles alleles;
    std::vector<uint16_t> bases;    // codes, in pileup order
    uint64_t basesMatching = 0;     // counted bases of the population's minor allele (the sample's own)
    uint64_t basesMismatching = 0;  // counted bases of the major allele
    uint64_t otherBases = 0;
    double populationFit = 0;  // debug output only (contaminationPopulationFit)
    double p = 0;              // p(f >= 0.5) of the mismatching fraction
};

// Starts `d` for the site: alleles, counts, no bases, zero population fit.
void beginContaminationData(ContaminationData& d, const SiteAlleles& site, uint64_t matching, uint64_t mismatching,
                            uint64_t total);
// Keeps one counted base (its letter and quality); letters of neither allele
// are not kept, as they add nothing to any bin.
void addContaminationBase(ContaminationData& d, char base, uint8_t qual);
// p = 1 - I_0.5(mismatching + 1, matching + 1).
void finishContaminationData(ContaminationData& d);

// The log-likelihoods of a record's bins [first, end) of the grid: per bin
// the sum, in base order from 0, of ln(c f_other + (1 - c) f_self) of each
// base. Each distinct (allele, quality) term row is computed once per
// record. A bin's value does not depend on the range it is computed in, so
// ranges may be computed apart. One per thread; its scratch is kept between
// records.
class ContaminationTerms {
public:
    // Writes bins[first, end) (indexes of the whole grid).
    void bins(const ContaminationData& d, const ContaminationGrid& grid, size_t first, size_t end, double* bins);

private:
    // Per base code: the row in terms_ + 1, 0 while not computed for the
    // record.
    std::vector<uint32_t> rowOf_;
    std::vector<uint32_t> used_;  // entries of rowOf_ set for the record
    std::vector<double> terms_;   // rows of end - first values
};

// The debug output's population fit of a record: each base's fit term added
// once per bin, base after base.
double contaminationPopulationFit(const ContaminationData& d, const ContaminationGrid& grid);

// The 95 % interval [low, high] of bins around the peak `k` of the
// normalized weights `w`: [k - 1, k] ([0, 1] at bin 0) when the peak alone
// holds 95 %; else grown one bin at a time towards the heavier end (right
// at bin 0, left at the last bin) until it does. Throws std::runtime_error
// "error in compute contanmination error bar" when it runs out of bins.
void confidenceInterval(const std::vector<double>& w, size_t k, size_t& low, size_t& high);

struct EstimateSettings {
    double trimFrac = 0.01;
    double trimThresh = 0.95;
};

struct ContaminationEstimate {
    double contamination = 0, low = 0, high = 0;  // percent
    size_t peak = 0;                              // bin
    int sites = 0;                                // records that entered the sums
};

// One category's estimate from its records: sorted by p (largest first,
// stable), at most floor(count * trimFrac) leading records of p >=
// trimThresh trimmed, the rest summed bin by bin in that order; the weights
// of the sums are e^(sum - max), normalized. `debug` (null: silent)
// receives the per-record and per-bin trace. `records` is left sorted.
// With a pool (`coop`, may be null) ranges of bins are summed on it, each
// bin in record order: the same sums to the bit.
ContaminationEstimate estimateContamination(std::vector<std::unique_ptr<ContaminationData>>& records,
                                            const ContaminationGrid& grid, const EstimateSettings& settings,
                                            FILE* debug, thread_coop* coop = nullptr);
