#pragma once
// The random-forest model set applied to tumor/normal calls: per variant
// type ("SNP", "INDEL") a forest, its feature expressions and its cutoff,
// loaded from a sealed model file. For one input line it builds the output
// record, adds INFO ML_PROB (the share of trees voting for a real variant,
// "%.2f") and a FILTER verdict: "MLrejected" when the probability is not
// above the type's cutoff, else "PASS" when the line had no filter. A line
// that gives no value for one of its type's features is not scored: a
// forest would take the missing value for a value below every other and
// give a verdict the record's data never supported.
//
// Thread rules: construction and load on one thread; predict on every
// worker at once on the one loaded model, which nothing changes afterwards.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/model/RandomForest.h"
#include "readdata/vcf/VCFCache.h"

struct ModelInputs;
struct VCFRecord;
class VariantExpression;

class SomModel {
public:
    struct Entry {
        RandomForest forest;
        std::vector<std::string> features;
        float cutoff = 0;
        std::string modelType;
    };

    // `inputs` must outlive the model; its header list must be filled before
    // load.
    explicit SomModel(const ModelInputs& inputs);
    virtual ~SomModel();
    SomModel(const SomModel&) = delete;
    SomModel& operator=(const SomModel&) = delete;

    // Throws std::runtime_error "Failed to load the model file." when the
    // sealed file cannot be read, and the errors of parsePayload.
    void load(const std::string& path);
    // Fills the entries from the payload text and compiles each type's
    // features against every input header. A feature that does not compile
    // fails with its message followed by ". Please use Zelkorin Somscan
    // tumor/normal vcf as input."; a forest whose feature count differs from
    // its expression count fails too. After a throw the model is unchanged.
    void parsePayload(const std::string& payload);

    // Clears `out` and fills it from the line; `out` keeps views into the
    // event's text for REF and ALT. QUAL "." is NaN; FILTER "PASS" and
    // "." give an empty set; sample columns beyond the first header's
    // samples are dropped.
    void recordFromEvent(const VCFCache::Event& event, VCFRecord& out) const;
    // 0 ("SNP") when REF and the first ALT allele are one base each, else 1
    // ("INDEL"), also without ALT.
    static size_t variantType(const VCFRecord& record);
    // Builds `out` from the line and scores it. False, with `out` holding
    // the line's record and no verdict, when a feature of the record's type
    // has no value (a field the line lacks, QUAL ".", arithmetic that gives
    // no number); `missingFeature`, when given, then names the first one.
    bool predict(const VCFCache::Event& event, VCFRecord& out, std::string_view* missingFeature = nullptr) const;

    const Entry& entry(size_t type) const { return entries_[type]; }

private:
    const ModelInputs& inputs_;
    // Per input header in order, one per type in type order.
    std::vector<std::unique_ptr<VariantExpression>> expressions_;
    std::array<Entry, 2> entries_;
};
