/*
 * Wraps the raw arrays of a decomposition, and for a loaded panel its two coverage matrices, in
 * owning pointers, so that they are freed with the panel. Saving and loading are passed on to
 * functions found by name in a separate module. The debug level shared by the copy-number code is
 * also defined here.
 */
#include "algo/cnv/PanelOfNormals.h"

#include <utility>

#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/LoadableModule.h"

std::atomic<int> cnvDebugLevel{0};

namespace {

std::unique_ptr<ColumnMajorMatrix> adopt(int rows, int cols, double* data) {
    return std::make_unique<ColumnMajorMatrix>(rows, cols, std::unique_ptr<double[]>(data));
}

}  // namespace

PanelOfNormals::PanelOfNormals(int numTargets, int numSamples, int numSingularValues, int numEigenSamples,
                               double* logNormalsPinv, double* singularValues, double* reducedPon,
                               double* reducedPonPinv, const std::vector<const Target*>& targets)
    : numTargets(numTargets),
      numSamples(numSamples),
      numSingularValues(numSingularValues),
      numEigenSamples(numEigenSamples),
      logNormalsPinv(adopt(numSamples, numTargets, logNormalsPinv)),
      logNormalsSingularValues(singularValues),
      reducedPon(adopt(numTargets, numEigenSamples, reducedPon)),
      reducedPonPinv(adopt(numEigenSamples, numTargets, reducedPonPinv)),
      rawTargets(targets) {}

// Defined here and not in the header, because deleting the two owned TargetWeightMatrix objects
// needs the complete type, which the header merely declares.
PanelOfNormals::~PanelOfNormals() = default;

void PanelOfNormals::adoptMatrices(std::unique_ptr<TargetWeightMatrix> fntControl,
                                   std::unique_ptr<TargetWeightMatrix> logNorm, TargetRecords records) {
    ownedFntControl_ = std::move(fntControl);
    ownedLogNormals_ = std::move(logNorm);
    ownedRecords_ = std::move(records);
    // Read from the members, since the parameters are empty after the moves.
    fntControlMatrix = ownedFntControl_.get();
    logNormals = ownedLogNormals_.get();
    ownsMatrices = true;
}

void PanelOfNormals::save(const char* path) const {
    moduleFunction<SavePanelFn>(kPanelModule, "savePanel")(*this, path);
}

std::unique_ptr<PanelOfNormals> PanelOfNormals::load(const char* path) {
    return moduleFunction<LoadPanelFn>(kPanelModule, "loadPanel")(path);
}
