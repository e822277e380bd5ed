#pragma once
// Tranches: cuts of the calibrated variants by score. A tranche for a target
// truth sensitivity t is the lowest VQSLOD that still keeps t percent of the
// variants at truth sites; the trainer computes them and writes the tranches
// file, the applying algo reads it back and turns scores into filter names.
//
// All functions here are pure computations or file I/O on the caller's
// thread; the returned tranches belong to the caller.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/mixture/Datum.h"

struct Tranche {
    // Checks 0 <= target <= 100 (std::invalid_argument otherwise).
    Tranche(double targetTruthSensitivity, double minVQSLod, double knownTiTv, double novelTiTv, int32_t numKnown,
            int32_t numNovel, int32_t model, int32_t accessibleTruthSites, int32_t callsAtTruthSites,
            std::string filterName = "anonymous");

    // The FILTER code; "anonymous" when computed (the writer composes the
    // name itself), the file's text when read.
    std::string filterName;
    double targetTruthSensitivity;  // percent
    double minVQSLod;
    double knownTiTv;
    double novelTiTv;
    int32_t numKnown;
    int32_t numNovel;
    int32_t model;  // variant class: 1 SNP, 2 INDEL, 3 BOTH
    int32_t accessibleTruthSites;
    int32_t callsAtTruthSites;

    // callsAtTruthSites / accessibleTruthSites, 0 without truth sites.
    double truthSensitivity() const;
};

// 0 "NON_VARIANT", 1 "SNP", 2 "INDEL", 3 "BOTH", 4 "MNP"; "" for any other.
const char* modelName(int model);

// A scored variant as the cuts see it: its score and the flags they count,
// side by side, so that the walks over the sorted variants read memory in
// order.
struct TrancheEntry {
    double lod;
    bool truth;
    bool known;
    bool snp;
    bool transition;
};

// The metric that ranks the sorted variants: entry i of the running metric
// is its value for a cut that keeps the variants from i on.
class SelectionMetric {
public:
    explicit SelectionMetric(std::string name) : name(std::move(name)) {}
    virtual ~SelectionMetric() = default;
    virtual double targetToThreshold(double target) const = 0;
    virtual void computeRunning(const std::vector<TrancheEntry>& data) = 0;
    virtual double runningAt(size_t index) const { return running[index]; }

    std::string name;
    std::vector<double> running;
};

// The fraction of the truth sites that a cut at each index would lose; it
// never decreases with the index. Without truth sites every entry is NaN.
class TruthSensitivityMetric : public SelectionMetric {
public:
    // `truthSites`: the number of variants with `truth` set.
    explicit TruthSensitivityMetric(int32_t truthSites)
        : SelectionMetric("TruthSensitivity"), truthSites_(truthSites) {}
    double targetToThreshold(double target) const override { return 1 - target / 100; }
    // `data`: the variants sorted by ascending score.
    void computeRunning(const std::vector<TrancheEntry>& data) override;

private:
    int32_t truthSites_;
};

// One tranche per target (percent), in ascending target order. `data` holds
// the scored variants (every pointer a VariantDatum, else
// std::invalid_argument); it is not modified. A target with no qualifying
// cut (below 0, or no truth site at all) gives no tranche; a target above
// 100 throws the tranche's range error.
std::vector<std::unique_ptr<Tranche>> findTranches(const std::vector<Datum*>& data, const std::vector<double>& targets,
                                                   int model);

// The tranche of one target over `data` sorted by ascending score, with the
// metric's running values computed; null when no index qualifies.
std::unique_ptr<Tranche> findTranche(const std::vector<TrancheEntry>& data, const SelectionMetric& metric,
                                     double target, int model);

// Writes the tranches file: three header lines, then one row per tranche in
// ascending target order. Cannot open: std::invalid_argument; a failed write
// or close: std::runtime_error.
void writeTranchesFile(const std::vector<std::unique_ptr<Tranche>>& tranches, const std::string& path);

// Reads a tranches file, plain, gzipped or bgzipped; the highest target
// comes first. A row of other than 11 fields or with a value outside the
// range its column gives (counts from 0, the calls at truth sites not above
// the truth sites, ratios finite and not negative, the sensitivity within
// 0..1) is "Unsupported tranche file PATH" with a second line naming the
// line and the column; that, a model other than SNP, INDEL or BOTH (any
// case) and an unopenable path are std::invalid_argument; a read error is
// std::runtime_error.
std::vector<std::unique_ptr<Tranche>> readTranchesFile(const std::string& path);

// A seed from "/dev/urandom": four bytes as a native-order int32.
int32_t readUrandomSeed();
// The same from any device or file. Short reads are continued; the bytes
// start at zero, so those not read (end of file, or a failed open or read,
// reported with perror for the device) stay 0.
int32_t readUrandomSeed(const char* device);
