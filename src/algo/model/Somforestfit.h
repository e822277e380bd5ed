#pragma once
// Training samples of the random-forest trainer: pairs of a truth VCF and a
// call-set VCF, each call-set record one sample of its variant type ("SNP",
// "INDEL"): a feature vector from that type's expressions and a label, 1
// when the truth record seen last before it (in the engine's order: start,
// end, input) overlaps it with byte-equal REF and ALT columns, else 0.
//
// Inputs are numbered as the trainer lists them: the truth file of pair i
// is input 2i, its call set 2i+1. Each engine feeds its own copy (clone)
// shard by shard; the copy's samples leave it whole in newResult and are
// appended, in shard order, to the trainer's own model by merge.
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/model/VariantModel.h"

class VariantExpression;

// One VCF of a training pair.
struct TrainingVcf {
    VCFCache* cache = nullptr;  // the trainer's cache of the file, not owned
    std::unique_ptr<VCFHeader> header;
    int isTruth = 0;  // 1 for a truth set, 0 for a call set
};

class Somforestfit : public VariantModel {
public:
    // Index 0 "SNP", 1 "INDEL", as in the model file.
    static constexpr size_t kTypes = 2;

    struct TypeSamples {
        // One value per expression of the type, NaN where a value is missing.
        std::deque<std::vector<double>> features;
        std::deque<int> labels;  // same length as features, element by element
    };

    class Result : public VariantModel::Result {
    public:
        std::array<TypeSamples, kTypes> types;
    };

    // Compiles each call set's SNP and INDEL expressions against its header;
    // a text that does not compile throws std::runtime_error with its message
    // followed by ". Please use Zelkorin Somscan tumor/normal vcf as input.".
    // `inputs` must outlive the model and every copy.
    Somforestfit(const std::vector<TrainingVcf>& inputs, const std::vector<std::string>& snpFeatures,
                 const std::vector<std::string>& indelFeatures);
    ~Somforestfit() override;

    std::unique_ptr<VariantModel> clone() const override;
    void collect(int input, const VCFCache::Event& event) override;
    bool process(const VCFCache::Event&, VCFRecord&) override { return true; }
    // Empties the samples and forgets the truth records seen, so that no
    // record of another shard (or contig) labels a call of the next.
    void reset() override;
    // Hands the samples over; the copy is left with none.
    std::unique_ptr<VariantModel::Result> newResult() const override;
    void merge(const VariantModel::Result& result) override;
    // merge that takes the result's samples over instead of copying them;
    // `result` is left empty.
    void mergeTaking(Result& result);
    std::string summary() const override { return ""; }

    // "SNP" (0) when REF and the whole ALT column are one character each,
    // else "INDEL" (1): "A" to "C,G" is an INDEL sample, "A" to "." a SNP.
    static size_t variantType(const char* ref, const char* alt);

    const std::array<TypeSamples, kTypes>& samples() const { return samples_.types; }

    // One line per sample, SNP samples first, each type in sample order:
    // the type name, the label, then the features, tab-separated, each the
    // shortest text that reads back as the same double ("0.1", "1e+300",
    // "inf"); a missing value is "nan".
    // `more`, when given, appends further columns (each after a tab) to the
    // line of sample i of type t before its newline.
    // False with errno when a write failed.
    bool writeSamples(FILE* out, const std::function<void(size_t t, size_t i, std::string& line)>& more = {}) const;

private:
    using Expressions = std::vector<std::unique_ptr<VariantExpression>>;

    Somforestfit(const std::vector<TrainingVcf>& inputs, std::shared_ptr<const Expressions> expressions);

    struct LastTruth {
        int label = 0;
        uint32_t start = 0, end = 0;
        std::string ref, alt;
    };

    const std::vector<TrainingVcf>& inputs_;
    // Three per pair: none for the truth file, then the call set's SNP and
    // INDEL expressions. Shared by every copy.
    std::shared_ptr<const Expressions> expressions_;
    std::vector<LastTruth> lastTruth_;  // per pair
    // newResult is const in the interface but moves the samples out.
    mutable Result samples_;
};
