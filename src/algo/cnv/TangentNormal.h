#pragma once
// Tangent normalisation: a sample's log2 coverage ratios, median centred, minus
// their projection on the panel's reduced panel (its leading eigen-samples).
// What stays is the sample's own signal, the input of segmentation and of the
// tumor/normal comparison (which reads the ".tn.tsv" back with readCoverage
// and oneBasedStarts).
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/Matrix.h"
#include "algo/cnv/TargetWeightMatrix.h"

class PanelOfNormals;

struct TangentNormalResult {
    std::unique_ptr<RowMajorMatrix> tangentNormalized;  // T x S'
    std::unique_ptr<RowMajorMatrix> betaHats;           // K x S': coefficients on the reduced panel
    std::unique_ptr<TargetWeightMatrix> counts;         // the input; its targets and names label every output
    std::unique_ptr<TargetWeightMatrix> preTangent;     // T x S': centred log2 ratios

    // prefix + ".tn.tsv" (starts 1-based, values "%g"); at a non-zero
    // `cnvDebugLevel` also prefix + ".betaHats.txt" and ".preTangent.txt".
    // Throws std::runtime_error as Matrix::writeText does.
    void write(const char* prefix) const;
    // The paths `write` writes, at the current `cnvDebugLevel`.
    static std::vector<std::string> files(const std::string& prefix);
};

// A ratio to the column mean below this stands for no coverage.
inline constexpr double kTangentZeroRatio = 1e-9;
// log2(1e-9): the value of a target without coverage.
inline constexpr double kTangentLogFloor = -29.897352853986263;
// Centred values at or below this (one above the floor) count as no coverage
// and do not pull the projection.
inline constexpr double kTangentProjectionFloor = -28.897352853986263;

// counts: one row per panel target in the panel's order (alignToTargets with
// the targets of the panel's logNormals); not changed. Throws
// std::invalid_argument "Invalid matrix dimension." when the row count is not
// the panel's, and std::runtime_error naming the sample when a column holds
// no coverage at all (its ratios would be NaN everywhere downstream).
std::unique_ptr<TangentNormalResult> tangentNormalize(const TargetWeightMatrix& counts, const PanelOfNormals& panel);

// Panel samples whose tangent-normalised coverage strays from the rest: per
// contig run of at least four targets, a quarter of the run whose median of
// 2^value lies 0.12 or more from the median of the whole run over all
// samples. Each sample is named once (a line per sample on standard error),
// in the order found; the pointers are the entries of result.counts's
// columnNames.
std::vector<const char*> findSuspiciousSamples(const TangentNormalResult& result);
