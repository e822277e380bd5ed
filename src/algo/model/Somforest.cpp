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

void Somforest::process(const VCFCache::Event& event, VCFRecord& out) {
    model_->predict(event, out);
    if (!out.filters.count("MLrejected")) ++counts_.positives;
    ++counts_.total;
}

void Somforest::reset() { counts_ = Result(); }

std::unique_ptr<VariantModel::Result> Somforest::newResult() const {
    auto result = std::make_unique<Result>();
    result->positives = counts_.positives;
    result->total = counts_.total;
    result->rate = counts_.rate;
    return result;
}

void Somforest::merge(const VariantModel::Result& result) {
    const auto* shard = dynamic_cast<const Result*>(&result);
    if (!shard) throw std::invalid_argument("Somforest: a shard result of another model cannot be merged");
    counts_.positives += shard->positives;
    counts_.total += shard->total;
    counts_.rate = static_cast<float>(static_cast<double>(counts_.positives) / static_cast<double>(counts_.total));
}

std::string Somforest::summary() const {
    char text[160];
    snprintf(text, sizeof text, "Total predicted positive cases: %d, out of total %d records. The rate is %f",
             counts_.positives, counts_.total, static_cast<double>(counts_.rate));
    return text;
}
