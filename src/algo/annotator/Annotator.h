#pragma once
// The annotator framework. An annotator class declares a table of header
// rows (one per INFO or FORMAT key it can write), writes the header lines of
// the keys selected for the run, and annotates every emitted site from its
// AnnotationContext. Builders make annotators and register themselves, under
// every key of their table, in the INFO or the FORMAT registry:
//
//     const AnnotationRow kRows[] = {
//         {ANNOTATION_INFO, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
//         {0, nullptr, nullptr, nullptr, nullptr},
//     };
//     static TemplateAnnotatorBuilder<MQZeroAnnotator> builder(kRows);
//
// An annotator class X is constructed as X(rows, gvcf). When it offers
// combiners of its raw keys for joint genotyping it has a static
// `Annotator::RawData* newRawData(const std::string& key)`; without one its
// keys are recomputed from the merged site.
//
// Threads: the registries are filled by static initialisers and only read
// afterwards. Annotators are shared read-only by every engine (annotate is
// const); raw-data combiners serve one thread at a time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class Algo;
class AnnotationContext;
class VCFHeader;
struct VCFRecord;

enum : int32_t {
    ANNOTATION_INFO = 1,
    ANNOTATION_FORMAT = 2,
};

// One header row. A table ends with a row whose id is null.
struct AnnotationRow {
    int32_t kind;             // ANNOTATION_INFO or ANNOTATION_FORMAT
    const char* id;           // the key
    const char* number;       // "1", "A", "R", ".", "0", "4", ...
    const char* type;         // "Integer", "Float", "String", "Flag"
    const char* description;  // with its double quotes, as written
};

class Annotator {
public:
    // Merges the values of one INFO key across the inputs of a site.
    class RawData {
    public:
        virtual void reset() = 0;
        // amap[i]: the index in this input of output allele i (reference
        // first), -1 when the input lacks it. False when the text is not
        // usable; what was added before the failing number stays.
        virtual bool accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) = 0;
        // The key and the merged value; false when there is nothing to write.
        virtual bool format(std::string& key, std::string& value) = 0;
        // Why a text accumulate refused is none, as the data reader words a
        // refusal ("is not a finite decimal number").
        virtual std::string refusal() const = 0;
        virtual ~RawData() = default;
    };

    Annotator(const AnnotationRow* rows, bool gvcf) : rows(rows), gvcf(gvcf) {}
    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;

    // Writes the site's values of the selected keys into the record.
    virtual void annotate(VCFRecord& rec, const AnnotationContext& ctx) const = 0;
    // Removes every declared key from the header, then adds the header lines
    // of the selected ones, in table order (so a key inherited from an input
    // header but not selected is gone).
    virtual void setupHeader(VCFHeader& header);
    virtual ~Annotator() = default;

    bool hasInfo(const std::string& key) const { return infoNames.count(key) != 0; }
    bool hasFormat(const std::string& key) const { return formatNames.count(key) != 0; }

    // Each appends one value to a selected INFO key and does nothing for a
    // key not selected; repeated calls build a per-allele list.
    void setInfo(VCFRecord& rec, const std::string& key, const char* fmt, ...) const
        __attribute__((format(printf, 4, 5)));
    void setInfoInt(VCFRecord& rec, const std::string& key, int32_t value) const;   // "%d"
    void setInfoFloat(VCFRecord& rec, const std::string& key, double value) const;  // "%.2f"

    const AnnotationRow* rows;          // the class's header rows
    bool gvcf;                          // the calling algo writes a GVCF
    std::set<std::string> infoNames;    // INFO keys selected for this annotator
    std::set<std::string> formatNames;  // FORMAT keys selected for this annotator
};

class AnnotatorBuilder {
public:
    explicit AnnotatorBuilder(const AnnotationRow* rows) : rows(rows) {}
    AnnotatorBuilder(const AnnotatorBuilder&) = delete;
    AnnotatorBuilder& operator=(const AnnotatorBuilder&) = delete;

    // A new annotator, owned by the caller.
    virtual Annotator* newAnnotator(bool gvcf) const = 0;
    // A new combiner of the INFO key, owned by the caller; null when the key
    // is recomputed from the merged genotypes rather than merged.
    virtual Annotator::RawData* newRawData(const std::string& key) const = 0;
    // How strongly this builder serves `algo` (possibly null); 0 = not at all.
    virtual int priority(const Algo* algo) const = 0;
    virtual ~AnnotatorBuilder() = default;

    const AnnotationRow* rows;
};

// Key -> builders, entries of one key in registration order. Created on
// first use, so registrations from any static initialiser find them; they
// never own the builders.
using AnnotatorRegistry = std::multimap<std::string, AnnotatorBuilder*>;
AnnotatorRegistry& infoAnnotatorRegistry();
AnnotatorRegistry& formatAnnotatorRegistry();

// The builder that serves `key` for `algo`: the highest priority wins, the
// first registered among equals; null when the key has no builder or its
// best priority is 0.
AnnotatorBuilder* selectAnnotatorBuilder(const AnnotatorRegistry& registry, const std::string& key, const Algo* algo);

// Puts `builder` into the registries under the key of every row (INFO rows
// into the INFO registry, FORMAT rows into the FORMAT one), in table order;
// unregisterAnnotatorBuilder takes every entry of it out again.
void registerAnnotatorBuilder(AnnotatorBuilder* builder);
void unregisterAnnotatorBuilder(AnnotatorBuilder* builder);

template <class X>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
public:
    explicit TemplateAnnotatorBuilder(const AnnotationRow* rows) : AnnotatorBuilder(rows) {
        registerAnnotatorBuilder(this);
    }
    // Static builders outlive every use; a shorter-lived one (a test's)
    // takes its entries out again.
    ~TemplateAnnotatorBuilder() override { unregisterAnnotatorBuilder(this); }

    Annotator* newAnnotator(bool gvcf) const override { return new X(rows, gvcf); }
    Annotator::RawData* newRawData(const std::string& key) const override {
        if constexpr (requires { X::newRawData(key); })
            return X::newRawData(key);
        else
            return nullptr;
    }
    int priority(const Algo*) const override { return 1; }
};

// An annotator class bound to the algo class A: it serves only algos that
// are an A, and there it beats every generic builder of the same key.
template <class X, class A>
class AlgoSpecificAnnotatorBuilder : public TemplateAnnotatorBuilder<X> {
public:
    using TemplateAnnotatorBuilder<X>::TemplateAnnotatorBuilder;
    int priority(const Algo* algo) const override { return algo && dynamic_cast<const A*>(algo) ? 10 : 0; }
};

// Calls piece(start, length) for each piece of text[0, len) between
// separators, in order: a leading separator gives an empty first piece, a
// trailing one an empty last piece, an empty text no piece at all. Stops and
// returns false as soon as piece returns false.
template <class F>
bool splitText(const char* text, size_t len, char sep, F&& piece) {
    if (len == 0) return true;
    size_t start = 0;
    for (size_t i = 0; i <= len; ++i) {
        if (i == len || text[i] == sep) {
            if (!piece(text + start, i - start)) return false;
            start = i + 1;
        }
    }
    return true;
}
