#pragma once
// Category codes of the gradient-boosting germline filter: the properties of
// a call that its two models take as categories (allele count, DB flag,
// REF, ALT, REF/ALT pair, allele-count/MLEAF pattern, repeat unit) become
// one integer each, the category's place in a fixed list. The lists are
// those the models were trained with; they are not read from a model and
// must never change.
//
// The Germboost algo derives from GermboostEncoders, so these read as
// Germboost::Encoder, Germboost::SnpEncoderSet and
// Germboost::IndelEncoderSet. A set is built once per run and then read by
// every engine at once without a lock.
#include <functional>
#include <map>
#include <string>
#include <vector>

struct GermboostEncoders {
    // One fixed list of categories. A category's code is its first place in
    // the list; any other value gets the number of distinct categories, one
    // past the last code of a list without repeats. Encoding never fails.
    template <class T>
    class Encoder {
    public:
        explicit Encoder(std::vector<T> categories) : categories_(std::move(categories)) {
            for (size_t i = 0; i < categories_.size(); ++i) index_.emplace(T(categories_[i]), int(i));
        }
        // `value` is a T or anything that compares with one (a string_view
        // for a string list), so a lookup copies nothing.
        template <class V>
        int encode(const V& value) const {
            auto it = index_.find(value);
            return it == index_.end() ? int(index_.size()) : it->second;
        }
        const std::vector<T>& categories() const { return categories_; }

    private:
        std::vector<T> categories_;
        std::map<T, int, std::less<>> index_;
    };

    // The SNP model's six encoders, in the order of its feature columns' codes.
    struct SnpEncoderSet {
        SnpEncoderSet();
        Encoder<std::string> ac;  // the AC values joined with ","
        Encoder<bool> db;
        Encoder<std::string> ref;
        Encoder<std::string> alt;      // the ALT alleles joined with ","
        Encoder<std::string> refAlt;   // REF "_" ALT
        Encoder<std::string> acMleaf;  // AC "_" the MLEAF category
    };

    // The indel model's five encoders. REF, ALT and RU are categories made of
    // the texts: four bases or more is "multi", a repeat unit of 4 to 14
    // bases its length in decimal.
    struct IndelEncoderSet {
        IndelEncoderSet();
        Encoder<std::string> ac;
        Encoder<bool> db;
        Encoder<std::string> ref;
        Encoder<std::string> alt;
        Encoder<std::string> ru;
    };
};
