#pragma once
// The raw-data combiners: each merges the value texts of one INFO key across
// the inputs of a site (joint genotyping of GVCFs) and formats the merged
// value. Their input and output texts are part of the GVCF format:
//
//   SumRawData        "15" + "2.5"              -> "17.500"
//   MedianRawData     "3", "1", "2", "10"        -> "3" (upper middle)
//   ASSumRawData<int> dim 2: "1,2|3,4"           -> per-allele sums "1,2|0,0|3,4"
//   ASKVRawData       "20,1|30,2" (value,count)  -> per-allele histograms
//
// The per-allele kinds read one '|'-separated group per allele of the input
// and place it with the allele map (see Annotator::RawData::accumulate); a
// map entry pointing past the input's last group rejects the input. Once warm
// (the same allele count and, for histograms, the same values) accumulate
// and format allocate nothing.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/annotator/Annotator.h"

class SumRawData : public Annotator::RawData {
public:
    explicit SumRawData(std::string key) : key(std::move(key)) {}
    void reset() override;
    bool accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& value) override;
    std::string refusal() const override;

    std::string key;
    // -1 while nothing was accumulated, 1 while every text was decimal digits
    // only, 0 from the first one that was not.
    int32_t isInt = -1;
    double total = 0;
};

class MedianRawData : public Annotator::RawData {
public:
    explicit MedianRawData(std::string key) : key(std::move(key)) {}
    void reset() override;
    bool accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& value) override;
    std::string refusal() const override;

    std::string key;
    int32_t isInt = -1;  // as SumRawData::isInt
    std::vector<double> values;
};

// Per output allele `dim` numbers, summed over the inputs. T is int32_t
// (decimal whole numbers) or double.
template <class T>
class ASSumRawData : public Annotator::RawData {
public:
    ASSumRawData(std::string key, int32_t dim) : key(std::move(key)), dim(dim) {}
    void reset() override;
    bool accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& value) override;
    std::string refusal() const override;

    std::string key;
    int32_t dim;
    std::vector<T> values;  // dim per output allele

private:
    std::vector<std::pair<const char*, size_t>> groups_;  // the input's allele groups
};

// Per output allele a histogram of int values: each group of the input
// holds value,count pairs.
template <class K, class V>
class ASKVRawData : public Annotator::RawData {
public:
    explicit ASKVRawData(std::string key) : key(std::move(key)) {}
    void reset() override;
    bool accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& value) override;
    std::string refusal() const override;

    std::string key;
    std::vector<std::map<K, V>> maps;  // per output allele: value -> count

private:
    std::vector<std::pair<const char*, size_t>> groups_;
};

extern template class ASSumRawData<int32_t>;
extern template class ASSumRawData<double>;
extern template class ASKVRawData<int, int>;

// The number parsers of the combiners; each accepts exactly the whole text.
// A finite decimal number (optional sign, no blanks, no "nan" or "inf").
bool parseRawDouble(const char* text, size_t len, double& out);
// A decimal int32: an optional '-' and digits ("010" is 10, "0x10" and "+5"
// are no number).
bool parseRawInt(const char* text, size_t len, int32_t& out);

// `out` = the values of one key joined with commas (a record keeps a list per
// key; the raw data of a site is parsed from the joined text).
void joinValues(const std::vector<std::string>& values, std::string& out);
