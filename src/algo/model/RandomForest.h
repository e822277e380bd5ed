#pragma once
// Two-class random forests over single-precision feature rows, on OpenCV 4's
// random trees, with a missing-value mask beside the rows and the forest kept
// as the text of an in-memory YAML document under the node "my_model".
//
// OpenCV replaces its own missing value by 0 before a tree sees it, which
// makes a missing feature and a real 0 one value. Here a masked value enters
// as -FLT_MAX instead, below every real value, in training and prediction
// alike, so a split can send missing values their own way.
//
// Thread rules: train and read on one thread; predictProb on any number of
// threads at once on a forest that no one changes. OpenCV's own worker
// threads are switched off at the first use: the run's pool is the only one.
// Training draws from the calling thread's cv::theRNG().
//
// The OpenCV side lives in the module kForestModule (opencv/OpenCvForest.cpp,
// the only code of the program that links OpenCV), loaded when a forest
// first trains, reads or seeds: a forest that has done none of these is
// empty without it. It votes by walking a flat copy of the trees, sixteen
// trees in step.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct ForestParams {
    int maxDepth = 5;
    int minSampleCount = 10;
    float regressionAccuracy = 0;
    // Shown where the parameters are reported; OpenCV 4 builds no surrogate
    // splits, so it is never passed on.
    bool useSurrogates = false;
    int maxCategories = 10;
    bool calcVarImportance = false;
    // Features tried at each split; 0 lets the library choose.
    int activeVarCount = 0;
    int maxTrees = 50;
    float forestAccuracy = 0.01f;
    // cv::TermCriteria's type bits: 1 tree count, 2 accuracy.
    int termCritType = 3;
};

// One forest on the library's side; RandomForest's calls, less the statics.
class ForestEngine {
public:
    virtual ~ForestEngine() = default;
    virtual bool train(const float* x, const float* labels, const unsigned char* missing, size_t rows, size_t cols,
                       const std::vector<unsigned char>& varTypes, const ForestParams& params) = 0;
    virtual double predictProb(const float* row, const unsigned char* missing) const = 0;
    virtual double libraryProb(const float* row, const unsigned char* missing) const = 0;
    virtual std::string write() const = 0;
    virtual void read(const std::string& text) = 0;
    virtual bool empty() const = 0;
    virtual size_t featureCount() const = 0;
    virtual int treeCount() const = 0;
};

// The module and its entries "makeForest", "seedGenerator" and "mergeTexts".
inline constexpr char kForestModule[] = "olvex_opencv";
using MakeForestFn = std::unique_ptr<ForestEngine>();
using SeedForestGeneratorFn = void(int);
using MergeForestTextsFn = std::string(const std::vector<std::string>&);

class RandomForest {
public:
    RandomForest();
    ~RandomForest();
    RandomForest(RandomForest&&) noexcept;
    RandomForest& operator=(RandomForest&&) noexcept;

    // `x` and `missing` are rows × cols, row-major; a nonzero `missing` byte
    // marks that value as absent (its `x` value is not read). `labels` holds
    // one class label per row. `varTypes` has cols + 1 entries, 0 for an
    // ordered and 1 for a categorical variable, the last one the label's (1
    // makes the forest a classifier). False when the library reports that
    // training failed; its exceptions pass through.
    bool train(const float* x, const float* labels, const unsigned char* missing, size_t rows, size_t cols,
               const std::vector<unsigned char>& varTypes, const ForestParams& params);

    // The share of trees voting for class label 1 on one row of
    // featureCount() values; `missing` (or null: nothing missing) as in train.
    // 0 when no tree votes for 1 (also a forest that never saw label 1).
    double predictProb(const float* row, const unsigned char* missing) const;

    // The same share as OpenCV's own voting counts it, some fifty times
    // slower: the reference predictProb's walk over the trees is held to.
    double libraryProb(const float* row, const unsigned char* missing) const;

    // The forest as the text of a YAML document, under "my_model".
    std::string write() const;
    // Replaces the forest with the one under "my_model" in a YAML or XML text;
    // throws std::runtime_error (OpenCV's message for a text it cannot read)
    // when there is none, and leaves this forest unchanged then.
    void read(const std::string& text);

    // Resets the calling thread's generator, from which train draws its
    // bootstrap samples and split variables: the same seed and data give the
    // same forest. The seed is widened with its sign; a zero state becomes
    // 2^32 - 1.
    static void seedThreadGenerator(int seed);

    // One forest text holding every tree of `texts` (each a write() text of
    // a forest over the same variables), in text order: the first text's
    // entries other than its trees and their summaries, then all trees, the
    // mean out-of-bag error (the sum over texts divided by the tree total),
    // the tree total and the variable importances (the first text's, plus
    // every later text's times its tree count). Throws std::runtime_error for
    // a text that is not a forest.
    static std::string mergeTexts(const std::vector<std::string>& texts);

    bool empty() const;
    size_t featureCount() const;
    int treeCount() const;

private:
    // The engine, made on first use.
    ForestEngine& engine();

    std::unique_ptr<ForestEngine> engine_;
};
