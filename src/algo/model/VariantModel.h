#pragma once
// The per-record work of the random-forest algos (applying a model set,
// collecting training rows) behind one interface. Each engine works on its
// own copy (clone), started afresh for every shard (reset); the copy hands
// its shard's state back as a Result (newResult), which the algo's own model
// merges in shard order. A model merges only results its own copies made.
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

struct VCFRecord;

// What the random-forest algos hand their models: the input VCF headers in
// input order. Records are read against the first one.
struct ModelInputs {
    std::vector<std::unique_ptr<VCFHeader>> headers;
};

class VariantModel {
public:
    class Result {
    public:
        virtual ~Result() = default;
    };

    virtual ~VariantModel() = default;
    // A model for one engine that shares the loaded model and owns none of it.
    virtual std::unique_ptr<VariantModel> clone() const = 0;
    // Takes a record of input `input` for training; applying models ignore it.
    virtual void collect(int input, const VCFCache::Event& event) = 0;
    // Applies the model to one record, filling `out`; training models ignore
    // it. False when the model cannot score the record: the caller then
    // writes the line as it came.
    virtual bool process(const VCFCache::Event& event, VCFRecord& out) = 0;
    virtual void reset() = 0;
    virtual std::unique_ptr<Result> newResult() const = 0;
    virtual void merge(const Result& result) = 0;
    // One text for the run's log.
    virtual std::string summary() const = 0;
};
