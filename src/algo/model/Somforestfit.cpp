/*
 * Gathers labelled feature rows for the forest trainer, one list per variant type, from pairs of
 * truth and call-set records. collect remembers the last truth record of its pair and labels the
 * calls that follow against it, so the caller must feed both files of a pair in one sorted order.
 * Clones share the compiled expressions but hold samples of their own; newResult moves those out
 * and merge or mergeTaking appends them elsewhere, in the order the results come.
 */
#include "algo/model/Somforestfit.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "algo/model/ForestPayload.h"
#include "algo/model/VariantExpression.h"

Somforestfit::Somforestfit(const std::vector<TrainingVcf>& inputs, const std::vector<std::string>& snpFeatures,
                           const std::vector<std::string>& indelFeatures)
    : inputs_(inputs), lastTruth_(inputs.size() / 2) {
    auto expressions = std::make_shared<Expressions>();
    for (const TrainingVcf& vcf : inputs) {
        if (vcf.isTruth) {
            // The null slot keeps three slots per pair, which the index in collect counts on, and
            // marks a truth input there. Two pairs give null, SNP, INDEL, null, SNP, INDEL.
            expressions->emplace_back();
            continue;
        }
        try {
            expressions->push_back(std::make_unique<VariantExpression>(*vcf.header, snpFeatures));
            expressions->push_back(std::make_unique<VariantExpression>(*vcf.header, indelFeatures));
        } catch (const std::runtime_error& err) {
            throw std::runtime_error(std::string(err.what()) +
                                     ". Please use Zelkorin Somscan tumor/normal vcf as input.");
        }
    }
    expressions_ = std::move(expressions);
}

Somforestfit::Somforestfit(const std::vector<TrainingVcf>& inputs, std::shared_ptr<const Expressions> expressions)
    : inputs_(inputs), expressions_(std::move(expressions)), lastTruth_(inputs.size() / 2) {}

Somforestfit::~Somforestfit() = default;

std::unique_ptr<VariantModel> Somforestfit::clone() const {
    return std::unique_ptr<VariantModel>(new Somforestfit(inputs_, expressions_));
}

size_t Somforestfit::variantType(const char* ref, const char* alt) {
    return strlen(ref) == 1 && strlen(alt) == 1 ? 0 : 1;
}

void Somforestfit::collect(int input, const VCFCache::Event& event) {
    const size_t pair = size_t(input) / 2;
    const char* ref = event.column(VCFCache::Event::REF);
    const char* alt = event.column(VCFCache::Event::ALT);
    const size_t type = variantType(ref, alt);
    // Input 3 is the call set of pair 1, so an INDEL of it takes slot 3 * 1 + 1 + 1 = 5; input 2,
    // the truth file of that pair, takes the null slot 3.
    const size_t slot = 3 * pair + (input % 2 == 0 ? 0 : 1 + type);
    const VariantExpression* expression = (*expressions_)[slot].get();
    LastTruth& truth = lastTruth_[pair];
    const uint32_t start = uint32_t(event.start), end = uint32_t(event.end);
    if (!expression) {
        truth.label = inputs_[size_t(input)].isTruth;
        truth.start = start;
        truth.end = end;
        truth.ref.assign(ref);
        truth.alt.assign(alt);
        return;
    }
    TypeSamples& samples = samples_.types[type];
    expression->evaluate(event, samples.features.emplace_back());
    // The ends are exclusive: truth [100, 101) overlaps a call at [100, 101) but not one at [101,
    // 102), since 101 < 101 fails. A fresh LastTruth has end 0, so no call overlaps it and the
    // label is 0.
    const bool same = start < truth.end && end > truth.start && truth.ref == ref && truth.alt == alt;
    samples.labels.push_back(same ? truth.label : 0);
}

void Somforestfit::reset() {
    for (TypeSamples& t : samples_.types) {
        t.features.clear();
        t.labels.clear();
    }
    for (LastTruth& truth : lastTruth_) truth = LastTruth();
}

std::unique_ptr<VariantModel::Result> Somforestfit::newResult() const {
    auto result = std::make_unique<Result>();
    for (size_t t = 0; t < kTypes; ++t) {
        // Swapping with the new result's empty lists moves the rows out without a copy and leaves
        // this model empty.
        result->types[t].features.swap(samples_.types[t].features);
        result->types[t].labels.swap(samples_.types[t].labels);
    }
    return result;
}

void Somforestfit::merge(const VariantModel::Result& base) {
    // The cast to a reference throws std::bad_cast when the result belongs to another kind of
    // model.
    const Result& result = dynamic_cast<const Result&>(base);
    for (size_t t = 0; t < kTypes; ++t) {
        TypeSamples& to = samples_.types[t];
        const TypeSamples& from = result.types[t];
        to.features.insert(to.features.end(), from.features.begin(), from.features.end());
        to.labels.insert(to.labels.end(), from.labels.begin(), from.labels.end());
    }
}

void Somforestfit::mergeTaking(Result& result) {
    for (size_t t = 0; t < kTypes; ++t) {
        TypeSamples& to = samples_.types[t];
        TypeSamples& from = result.types[t];
        to.features.insert(to.features.end(), std::make_move_iterator(from.features.begin()),
                           std::make_move_iterator(from.features.end()));
        to.labels.insert(to.labels.end(), from.labels.begin(), from.labels.end());
        // The moved-from rows still stand in the list as empty vectors, so they are cleared to
        // keep features and labels the same length.
        from.features.clear();
        from.labels.clear();
    }
}

bool Somforestfit::writeSamples(FILE* out, const std::function<void(size_t, size_t, std::string&)>& more) const {
    std::string line;
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // to_chars cannot run out of room.
    char number[32];
    for (size_t t = 0; t < kTypes; ++t) {
        const TypeSamples& s = samples_.types[t];
        for (size_t i = 0; i < s.labels.size(); ++i) {
            line.assign(kForestVariantTypes[t]);
            line += '\t';
            line += std::to_string(s.labels[i]);
            for (double v : s.features[i]) {
                line += '\t';
                // The sign of a NaN is noise of the arithmetic that made it.
                if (std::isnan(v)) {
                    line += "nan";
                    continue;
                }
                line.append(number, std::to_chars(number, number + sizeof number, v).ptr);
            }
            if (more) more(t, i, line);
            line += '\n';
            // Stops at the first short write, so that errno still tells the caller about that one.
            if (fwrite(line.data(), 1, line.size(), out) != line.size()) return false;
        }
    }
    return true;
}
