/*
 * Scores records through a shared model and keeps counts that can be handed over and added up. The
 * public constructor loads and owns the model; clones borrow its pointer and start from zero
 * counts. process fills the counts, newResult copies them out, reset clears them, and merge adds
 * such a copy to the receiving object, whose summary and warning report the totals.
 */
#include "algo/model/Somforest.h"

#include <cstdio>
#include <stdexcept>

#include "algo/model/SomModel.h"
#include "readdata/vcf/VCFRecord.h"

Somforest::Somforest(const ModelInputs& inputs, const std::string& modelPath)
    : inputs_(inputs), owned_(std::make_unique<SomModel>(inputs)), model_(owned_.get()) {
    owned_->load(modelPath);
}

Somforest::Somforest(const ModelInputs& inputs, const SomModel* model) : inputs_(inputs), model_(model) {}

Somforest::~Somforest() = default;

std::unique_ptr<VariantModel> Somforest::clone() const {
    return std::unique_ptr<VariantModel>(new Somforest(inputs_, model_));
}

bool Somforest::process(const VCFCache::Event& event, VCFRecord& out) {
    std::string_view missing;
    if (!model_->predict(event, out, &missing)) {
        // True for the first unscored record only, as the old count is tested. The place is
        // one-based: a start of 99 is shown as 100.
        if (counts_.unscored++ == 0)
            counts_.firstUnscored = std::string(event.chrom()) + ":" + std::to_string(int64_t(event.start) + 1) +
                                    ", feature " + std::string(missing);
        return false;
    }
    if (!out.filters.count("MLrejected")) ++counts_.positives;
    ++counts_.total;
    return true;
}

void Somforest::reset() { counts_ = Result(); }

std::unique_ptr<VariantModel::Result> Somforest::newResult() const {
    auto result = std::make_unique<Result>();
    *result = counts_;
    return result;
}

void Somforest::merge(const VariantModel::Result& result) {
    const auto* shard = dynamic_cast<const Result*>(&result);
    if (!shard) throw std::invalid_argument("Somforest: a shard result of another model cannot be merged");
    counts_.positives += shard->positives;
    counts_.total += shard->total;
    // Must precede the addition below: a zero count here means no earlier result had an unscored
    // record, so this one's place is taken.
    if (counts_.unscored == 0) counts_.firstUnscored = shard->firstUnscored;
    counts_.unscored += shard->unscored;
    // Taken from the summed counts, not averaged: 1 of 2 and 3 of 8 give 4 / 10 = 0.4.
    counts_.rate = static_cast<float>(static_cast<double>(counts_.positives) / static_cast<double>(counts_.total));
}

std::string Somforest::summary() const {
    char text[160];
    snprintf(text, sizeof text, "Total predicted positive cases: %d, out of total %d records. The rate is %f",
             counts_.positives, counts_.total, static_cast<double>(counts_.rate));
    return text;
}

std::string Somforest::unscoredWarning() const {
    if (counts_.unscored == 0) return "";
    return std::to_string(counts_.unscored) + (counts_.unscored == 1 ? " record has" : " records have") +
           " no value for a feature of the model (the first at " + counts_.firstUnscored +
           "); written as they came, without ML_PROB";
}
