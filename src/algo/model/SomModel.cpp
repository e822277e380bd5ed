#include "algo/model/SomModel.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>
#include <string_view>

#include "algo/DataReader.h"
#include "algo/ModelFile.h"
#include "algo/VcfFields.h"
#include "algo/model/ForestPayload.h"
#include "algo/model/VariantExpression.h"
#include "algo/model/VariantModel.h"
#include "algo/model/VcfTextRecord.h"
#include "base/ErrorMessage.h"
#include "base/RedactUrl.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

constexpr const char* kRejected = "MLrejected";

bool is(const char* text, const char* word) { return strcmp(text, word) == 0; }

// Calls `f` with each piece of `text` between `sep` characters, in order;
// an empty text is one empty piece. No piece is copied.
template <class F>
void forEachPiece(std::string_view text, char sep, F&& f) {
    for (size_t at = 0;;) {
        const size_t next = text.find(sep, at);
        if (next == std::string_view::npos) {
            f(text.substr(at));
            return;
        }
        f(text.substr(at, next - at));
        at = next + 1;
    }
}

}  // namespace

namespace {

// A fault in what the model file holds (its payload, a forest's trees), as
// opposed to the input it is applied to: load names the file.
class ModelContentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

SomModel::SomModel(const ModelInputs& inputs) : inputs_(inputs) {}

SomModel::~SomModel() = default;

void SomModel::load(const std::string& path) {
    std::string header, payload;
    if (!readModelFile(path, header, payload)) throw std::runtime_error("Failed to load the model file.");
    try {
        parsePayload(payload);
    } catch (const ModelContentError& e) {
        // What the model holds is refused naming the file it came from.
        throw std::runtime_error(errorMessage("Model file %s: %s\n", displayName(path).c_str(), e.what()));
    }
}

void SomModel::parsePayload(const std::string& payload) {
    // predict reads records against the first header's expressions.
    if (inputs_.headers.empty()) throw std::runtime_error("The model set has no input VCF header to read records by");
    ForestPayload parsed;
    try {
        readForestPayload(payload, parsed);
    } catch (const std::exception& e) {
        throw ModelContentError(e.what());
    }
    std::array<Entry, 2> entries;
    // Reading a forest's text is most of a load (a second for two forests of
    // 100 trees of depth 15); the types' texts are read side by side. The
    // model is loaded while the algos are built, before the run's pool starts.
    auto readForest = [&](size_t t) {
        try {
            entries[t].forest.read(parsed[t].forestText);
        } catch (const std::runtime_error& e) {
            throw ModelContentError(std::string("the ") + kForestVariantTypes[t] + " forest: " + e.what());
        }
    };
    std::future<void> indel = std::async(std::launch::async, [&] { readForest(1); });
    std::exception_ptr failed;
    try {
        readForest(0);
    } catch (...) {
        failed = std::current_exception();
    }
    indel.wait();
    if (failed) std::rethrow_exception(failed);
    indel.get();
    for (size_t t = 0; t < entries.size(); ++t) {
        Entry& e = entries[t];
        e.features = std::move(parsed[t].features);
        e.cutoff = parsed[t].cutoff;
        e.modelType = std::move(parsed[t].modelType);
    }
    std::vector<std::unique_ptr<VariantExpression>> expressions;
    for (const auto& header : inputs_.headers) {
        for (const Entry& e : entries) {
            try {
                expressions.push_back(std::make_unique<VariantExpression>(*header, e.features));
            } catch (const std::runtime_error& err) {
                throw std::runtime_error(std::string(err.what()) +
                                         ". Please use Zelkorin Somscan tumor/normal vcf as input.");
            }
        }
    }
    // The forest reads exactly its own count of values from each row.
    for (size_t t = 0; t < entries.size(); ++t) {
        const Entry& e = entries[t];
        if (e.forest.featureCount() != e.features.size())
            throw std::runtime_error(std::string("The ") + kForestVariantTypes[t] + " forest of the model takes " +
                                     std::to_string(e.forest.featureCount()) + " features, but the model lists " +
                                     std::to_string(e.features.size()));
    }
    entries_ = std::move(entries);
    expressions_ = std::move(expressions);
}

void SomModel::recordFromEvent(const VCFCache::Event& event, VCFRecord& out) const {
    using Column = VCFCache::Event;
    out.clear();
    out.chrom = event.chrom();
    out.pos = static_cast<uint32_t>(event.start);
    out.end = static_cast<uint32_t>(event.end);

    const char* ref = event.column(Column::REF);
    out.ref = textOrSymbolicAllele(ref, static_cast<int>(strlen(ref)));

    appendAltAlleles(event.column(Column::ALT), out.alts);

    out.qual = readVcfQual(DataPlace(), event).value_or(std::nan(""));
    out.id = event.column(Column::ID);

    const char* filter = event.column(Column::FILTER);
    if (!is(filter, "PASS") && !is(filter, "."))
        forEachPiece(filter, ';', [&](std::string_view name) { out.filters.emplace(name); });

    // Every record of every worker comes through here: pieces are views and
    // the key text is reused, so only the record's own containers allocate.
    thread_local std::string key;
    forEachPiece(event.column(Column::INFO), ';', [&](std::string_view item) {
        const size_t eq = item.find('=');
        if (eq != std::string_view::npos && eq + 1 < item.size()) {
            key.assign(item.substr(0, eq));
            VCFRecord::Values& values = out.info[key];
            forEachPiece(item.substr(eq + 1), ',', [&](std::string_view v) { values.emplace_back(v); });
        } else {
            key.assign(item);
            out.setInfoFlag(key, true);
        }
    });

    // A line without sample columns has an empty SAMPLES column.
    if (inputs_.headers.empty() || !*event.column(Column::SAMPLES)) return;
    const std::vector<std::string>& samples = inputs_.headers.front()->samples;
    thread_local std::vector<std::string_view> keys;
    keys.clear();
    forEachPiece(event.column(Column::FORMAT), ':', [&](std::string_view k) { keys.push_back(k); });
    size_t s = 0;
    forEachPiece(event.column(Column::SAMPLES), '\t', [&](std::string_view column) {
        if (s >= samples.size()) return;
        VCFRecord::KeyValues& sample = out.format[samples[s++]];
        size_t i = 0;
        forEachPiece(column, ':', [&](std::string_view piece) {
            if (i >= keys.size()) return;
            key.assign(keys[i++]);
            VCFRecord::Values& values = sample[key];
            forEachPiece(piece, ',', [&](std::string_view v) { values.emplace_back(v); });
        });
    });
}

size_t SomModel::variantType(const VCFRecord& record) {
    return record.ref.length == 1 && !record.alts.empty() && record.alts.front().length == 1 ? 0 : 1;
}

bool SomModel::predict(const VCFCache::Event& event, VCFRecord& out, std::string_view* missingFeature) const {
    recordFromEvent(event, out);
    const size_t type = variantType(out);
    const Entry& entry = entries_[type];
    // Per thread and reused: one record after another on every worker.
    thread_local std::vector<double> features;
    thread_local std::vector<float> row;
    expressions_[type]->evaluate(out, features);
    row.resize(features.size());
    for (size_t i = 0; i < features.size(); ++i) {
        if (std::isnan(features[i])) {
            if (missingFeature) *missingFeature = entry.features[i];
            return false;
        }
        row[i] = static_cast<float>(features[i]);
    }
    const double p = entry.forest.predictProb(row.data(), nullptr);
    out.addInfoDouble("ML_PROB", p);
    if (!(p > entry.cutoff))
        out.filters.insert(kRejected);
    else if (out.filters.empty())
        out.filters.insert("PASS");
    return true;
}
