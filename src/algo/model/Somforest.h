#pragma once
// The apply model of the random-forest algo: each record goes through the
// loaded model set (SomModel::predict) and is counted, positive when the
// finished record carries no "MLrejected" (a filter of its own, such as
// LowQual, does not make it negative; an "MLrejected" from the input line
// does). A record the model cannot score counts apart, with the place of
// the first one. Engine copies count their shard; the algo's own object
// adds the shards' counts in shard order and states them in one summary
// line, and the unscored records in a warning.
//
// Thread rules: construction (which loads the model file) and destruction
// on one thread; each copy on one worker; merge and summary on the thread
// that owns the algo's object. The loaded SomModel outlives every copy.
#include <memory>
#include <string>

#include "algo/model/VariantModel.h"

class SomModel;

class Somforest : public VariantModel {
public:
    class Result : public VariantModel::Result {
    public:
        int positives = 0;  // records without "MLrejected"
        int total = 0;      // records scored
        int unscored = 0;   // records with a feature that has no value
        // The first of them: "CHROM:POS, feature F".
        std::string firstUnscored;
        // positives / total in double, rounded to float: NaN for 0 of 0.
        // Set by merge only.
        float rate = 0;
    };

    // Builds the model set on `inputs` (which must outlive this object and
    // hold the input header) and loads `modelPath` into it; the load's
    // errors propagate (SomModel::load).
    Somforest(const ModelInputs& inputs, const std::string& modelPath);
    ~Somforest() override;

    std::unique_ptr<VariantModel> clone() const override;
    void collect(int, const VCFCache::Event&) override {}
    bool process(const VCFCache::Event& event, VCFRecord& out) override;
    void reset() override;
    std::unique_ptr<VariantModel::Result> newResult() const override;
    // Adds a result of a Somforest copy (anything else throws
    // std::invalid_argument) and recomputes the rate.
    void merge(const VariantModel::Result& result) override;
    // "Total predicted positive cases: P, out of total T records. The rate
    // is R" with R as "%f" (no line end).
    std::string summary() const override;
    // "N records have no value ... as they came, without ML_PROB" with the
    // first one's place, or "" when every record was scored (no line end).
    std::string unscoredWarning() const;

    const Result& counts() const { return counts_; }
    const SomModel& model() const { return *model_; }

private:
    // A copy sharing `model`.
    Somforest(const ModelInputs& inputs, const SomModel* model);

    const ModelInputs& inputs_;
    std::unique_ptr<SomModel> owned_;  // null in copies
    const SomModel* model_;
    Result counts_;
};
