#pragma once
// A panel of normals: the decomposition of the log-normalised coverage of
// normal samples (T panel targets by S samples) that tangent normalisation
// projects a sample on. Built by TargetWeightMatrix::createPanelOfNormals and
// completed by the building algo, or loaded from a file; never changed after.
//
// Ownership: the panel always owns its decomposition arrays and the target
// variances. A built panel (`ownsMatrices` false) borrows `fntControlMatrix`,
// `logNormals` and every target record; the builder frees them after the
// panel. A loaded panel takes them over with `adoptMatrices`.
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/Matrix.h"
#include "algo/cnv/Target.h"

class TargetWeightMatrix;
class PanelOfNormals;

// The module holding the panel file's HDF5 code, and its entry points.
inline constexpr char kPanelModule[] = "olvex_hdf5";
using SavePanelFn = void(const PanelOfNormals&, const char*);
using LoadPanelFn = std::unique_ptr<PanelOfNormals>(const char*);

class PanelOfNormals {
public:
    // Adopts the four arrays (allocated with new[]); a null matrix array is
    // replaced by a new uninitialised one. Shapes: logNormalsPinv S x T,
    // reducedPon T x K, reducedPonPinv K x T; numSingularValues values (-1:
    // none).
    PanelOfNormals(int numTargets, int numSamples, int numSingularValues, int numEigenSamples, double* logNormalsPinv,
                   double* singularValues, double* reducedPon, double* reducedPonPinv,
                   const std::vector<const Target*>& targets);
    virtual ~PanelOfNormals();
    PanelOfNormals(const PanelOfNormals&) = delete;
    PanelOfNormals& operator=(const PanelOfNormals&) = delete;

    // A loaded panel takes its two matrices and the records and names they
    // and `rawTargets` point to; sets `ownsMatrices`.
    void adoptMatrices(std::unique_ptr<TargetWeightMatrix> fntControl, std::unique_ptr<TargetWeightMatrix> logNorm,
                       TargetRecords records);

    // Writes the panel file (hdf5/PanelOfNormalsFile.cpp, in the module
    // kPanelModule, loaded on first use), replacing whatever
    // stands at path; a failed save removes the file. Throws
    // std::invalid_argument "Failed to open Panel of Normals input file." or
    // std::runtime_error.
    void save(const char* path) const;

    // Reads a panel file written by `save` into a panel that owns every
    // matrix, record and name (`ownsMatrices`). Datasets are checked against
    // each other before use; a missing or inconsistent one throws
    // std::runtime_error naming it, an unopenable path std::invalid_argument
    // "Failed to open Panel of Normals input file.". A file without singular
    // values loads with numSingularValues -1.
    static std::unique_ptr<PanelOfNormals> load(const char* path);

    // save and load themselves, defined in the module; reached through its
    // entries "savePanel" (SavePanelFn) and "loadPanel" (LoadPanelFn).
    void saveFile(const char* path) const;
    static std::unique_ptr<PanelOfNormals> loadFile(const char* path);

    // Nine text files named prefix + "_inverse.txt", "_reduced_counts.txt",
    // ... (CoverageTable.cpp). An array or matrix not set writes an empty
    // file.
    void dump(const char* prefix) const;
    // The paths `dump` writes.
    static std::vector<std::string> dumpFiles(const std::string& prefix);

    int numTargets;
    int numSamples;
    int numSingularValues;
    int numEigenSamples;
    std::unique_ptr<ColumnMajorMatrix> logNormalsPinv;
    std::unique_ptr<double[]> logNormalsSingularValues;
    std::unique_ptr<ColumnMajorMatrix> reducedPon;
    std::unique_ptr<ColumnMajorMatrix> reducedPonPinv;
    std::unique_ptr<double[]> targetVariances;  // numTargets values once the builder sets them
    std::vector<const Target*> rawTargets;
    std::vector<double> targetFactors;  // one per row of fntControlMatrix
    TargetWeightMatrix* fntControlMatrix = nullptr;
    TargetWeightMatrix* logNormals = nullptr;
    double version = 6.0;
    bool ownsMatrices = false;

private:
    std::unique_ptr<TargetWeightMatrix> ownedFntControl_;
    std::unique_ptr<TargetWeightMatrix> ownedLogNormals_;
    TargetRecords ownedRecords_;
};
