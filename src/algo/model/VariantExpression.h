#pragma once
// Feature expressions over a VCF record: small arithmetic texts over QUAL,
// INFO values and per-sample FORMAT values, such as
//     TLOD/(NLOD+1)    AF<0>-AF<1>    AD<0>[1]    QUAL
// "<n>" picks sample n of the header (counted from 0), "[i]" element i of a
// list; a list without a subscript stands for the sum of its elements. A
// list of texts is compiled once against the header of the VCF it will be
// applied to; evaluation then gives one double per text for each record.
// Missing data (an absent field or sample, an element beyond the list) is
// NaN and propagates; x/0 is 0.5; "%" is std::fmod.
//
// Construction throws std::runtime_error naming the first text or field
// that cannot work ("Unknown info field DP", "Subscript for scalar field
// DP", "Failed to parse expression 2e", ...). Evaluation never fails and
// only reads the evaluator: any number of threads may evaluate records with
// one VariantExpression at once.
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"

class VCFHeader;
struct VCFRecord;

class VariantExpression {
public:
    class Evaluator {
    public:
        // Replace `out` with one value per expression, in the constructor's
        // order. Always true.
        virtual bool evaluate(const VCFCache::Event& event, std::vector<double>& out) const = 0;
        virtual bool evaluate(const VCFRecord& record, std::vector<double>& out) const = 0;
        virtual ~Evaluator() = default;
    };

    // Compiles and binds every text; `header` is kept by reference and must
    // outlive this object. An empty list gives an empty result per record.
    VariantExpression(const VCFHeader& header, const std::vector<std::string>& texts);
    virtual ~VariantExpression();
    VariantExpression(const VariantExpression&) = delete;
    VariantExpression& operator=(const VariantExpression&) = delete;

    // The raw line of a VCFCache: "." and empty values read as 0, a NaN as
    // missing; any other QUAL or value must be wholly a finite decimal
    // number, else DataValueError (algo/DataReader.h) names the field for
    // the caller to name the record. An INFO key given twice counts by its
    // last occurrence; a sample column without a value for a FORMAT key
    // leaves it NaN.
    bool evaluate(const VCFCache::Event& event, std::vector<double>& out) const {
        return evaluator_->evaluate(event, out);
    }
    // A record builder: QUAL as stored (NaN for "."); each stored value text
    // is one list element, read as above; FORMAT values are found by the
    // name the bound header gives sample n.
    bool evaluate(const VCFRecord& record, std::vector<double>& out) const { return evaluator_->evaluate(record, out); }

private:
    std::unique_ptr<Evaluator> evaluator_;
};
