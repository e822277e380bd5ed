/*
 * Forwards forest calls to an engine object that a separately loaded module makes. Training and
 * reading create the engine on demand; the const calls work with what is there, so scoring and
 * writing throw without an engine while the size queries answer as for an empty forest. The static
 * calls go straight to the module and touch no forest.
 */
#include "algo/model/RandomForest.h"

#include <stdexcept>

#include "base/LoadableModule.h"

namespace {

[[noreturn]] void noTrees() { throw std::runtime_error("The random forest holds no trees"); }

}  // namespace

RandomForest::RandomForest() = default;
RandomForest::~RandomForest() = default;
RandomForest::RandomForest(RandomForest&&) noexcept = default;
RandomForest& RandomForest::operator=(RandomForest&&) noexcept = default;

// Creation takes no lock, so the first train or read must not overlap another call on the same
// forest.
ForestEngine& RandomForest::engine() {
    if (!engine_) engine_ = moduleFunction<MakeForestFn>(kForestModule, "makeForest")();
    return *engine_;
}

bool RandomForest::train(const float* x, const float* labels, const unsigned char* missing, size_t rows, size_t cols,
                         const std::vector<unsigned char>& varTypes, const ForestParams& params) {
    return engine().train(x, labels, missing, rows, cols, varTypes, params);
}

double RandomForest::predictProb(const float* row, const unsigned char* missing) const {
    if (!engine_) noTrees();
    return engine_->predictProb(row, missing);
}

double RandomForest::libraryProb(const float* row, const unsigned char* missing) const {
    if (!engine_) noTrees();
    return engine_->libraryProb(row, missing);
}

std::string RandomForest::write() const {
    if (!engine_) noTrees();
    return engine_->write();
}

void RandomForest::read(const std::string& text) { engine().read(text); }

void RandomForest::seedThreadGenerator(int seed) {
    moduleFunction<SeedForestGeneratorFn>(kForestModule, "seedGenerator")(seed);
}

std::string RandomForest::mergeTexts(const std::vector<std::string>& texts) {
    return moduleFunction<MergeForestTextsFn>(kForestModule, "mergeTexts")(texts);
}

// An engine can exist without trees, as after a first read that threw, so its own answer counts
// too.
bool RandomForest::empty() const { return !engine_ || engine_->empty(); }

size_t RandomForest::featureCount() const { return engine_ ? engine_->featureCount() : 0; }

int RandomForest::treeCount() const { return engine_ ? engine_->treeCount() : 0; }
