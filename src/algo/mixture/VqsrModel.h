#pragma once
// The applying half of variant quality calibration: one calibration model
// (`VqsrModel`: a variant class, the recal VCF and the tranches file that
// Mixscore wrote, and the sensitivity or cutoff that turns a VQSLOD into a
// FILTER name) and the record it calibrates (`ParsedRecord`).
//
// Lifecycle: the algo makes a model from key=value parameters (`setParams`)
// and loads it once (`load`: tranches and recal cache); every engine works on
// its own `clone`, which shares the algo's recal index and reads through its
// own cache copy. Per window an engine calls `loadWindow`, then `apply` for
// each record of the model's class. The algo's model must outlive its
// clones and is only read while they exist.
#include <atomic>
#include <cfloat>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/mixture/Tranche.h"
#include "base/OptionKeys.h"
#include "readdata/vcf/VCFCache.h"

class FastaReference;
class IOHandle;

// One VCF record being written: its FILTER entries and INFO pairs taken
// apart so that calibration can add to them. Reused record after record;
// allocates nothing once its vectors have grown.
//
// The texts are views: into the record's line (alive while its VCFCache
// holds the window), into the recal record that lent INFO pairs (alive
// while the model's window is loaded) and into filter names that the model
// keeps. Write the record before either window moves on.
struct ParsedRecord {
    using InfoPair = std::pair<std::string_view, std::string_view>;

    int typeMask = 0;                        // allele class bits of REF/ALT; 0 when no ALT differs from REF
    const VCFCache::Event* event = nullptr;  // the record's text, columns and span
    std::vector<std::string_view> filters;   // FILTER split at ';', an empty last piece dropped
    std::vector<InfoPair> info;              // INFO pairs in key (byte) order, one per key; a flag has the empty value
    std::string line;                        // the text `format` builds, kept for reuse

    // Takes `e` apart. An INFO of "." (or empty) has no pairs; a repeated
    // key keeps its last value.
    void parse(const VCFCache::Event* e);
    // The value of an INFO key, null when the record has none.
    const std::string_view* infoValue(std::string_view key) const;
    // A decision of the filter: it replaces a FILTER that is empty, "." or
    // "PASS" (any case); otherwise "PASS" changes nothing and another name
    // is appended unless already present. `name` must outlive the record's
    // write.
    void addFilter(std::string_view name);
    // The record's line: CHROM, POS, ID, REF, ALT and QUAL as read, FILTER
    // ("PASS" when empty), INFO in key order ("." when empty), then FORMAT
    // and the samples as read, up to the last non-empty one.
    const std::string& format();
    // Writes `format()` to `out`; false when the write failed (the reason is
    // in out->error()).
    bool write(IOHandle* out);
};

// An entry of a FILTER column that marks no filter: empty, "." or "PASS"
// (any case).
bool isPassFilter(std::string_view filter);

// The pairs of an INFO text ("K=V;FLAG;..."), sorted by key with one pair a
// key (the last one given); none for "" and ".". Views into `text`.
void parseInfoPairs(const char* text, std::vector<ParsedRecord::InfoPair>& out);

class VqsrModel {
public:
    // The lowest double: a sensitivity or cutoff that was not given.
    static constexpr double kUnset = -DBL_MAX;

    VqsrModel() = default;
    VqsrModel(const VqsrModel&) = delete;
    VqsrModel& operator=(const VqsrModel&) = delete;
    ~VqsrModel();

    // Applies key=value parameters read with paramKeys() (recal, var_type
    // and tranches_file are required). Every problem is printed on standard
    // error with `name` first; false when any was.
    bool setParams(const std::map<std::string, std::string>& map);
    // The parameters: "var_type" SNP, INDEL or BOTH in any case, "recal" and
    // "tranches_file" paths, "sensitivity" a number in [0, 100],
    // "vqslod_cutoff" any finite one; an unknown key is "NAME: Unknown param
    // KEY", a word not listed "NAME: Invalid KEY value VALUE".
    static const OptionKeySet& paramKeys();
    // Checks sensitivity against cutoff (a cutoff of 0 when neither was
    // given), reads the tranches and keeps those at or above the
    // sensitivity, opens the recal VCF. False when both sensitivity and
    // cutoff were given, or when with a sensitivity a tranche of the file is
    // of another model than var_type (printed naming the file and both
    // models); the errors
    // of reading the files pass through.
    bool load();
    // The engine's copy: everything but the window, with a per-thread copy
    // of the recal cache that checks its records against `reference` (the
    // thread's own).
    std::unique_ptr<VqsrModel> clone(FastaReference* reference) const;

    // Fetches the recal records that overlap [from, to) of `contig`.
    void loadWindow(const char* contig, uint32_t from, uint32_t to);
    // Copies the INFO of the recal record at `record`'s start whose END is
    // the record's end (the first such with a VQSLOD) into the keys the
    // record does not have yet, then sets the record's FILTER from its
    // VQSLOD, if it has one; a record without one is counted in
    // `unmatched`. A VQSLOD that is not a finite number ends the run, naming
    // the record it came from (of `input`, the record's own file, or of the
    // recal file).
    void apply(ParsedRecord& record, const VCFCache& input);
    // The FILTER decision for a VQSLOD: by tranche when a sensitivity was
    // given and a tranche kept, else by the cutoff.
    const std::string& filterFor(double vqslod) const;

    bool trancheMode() const { return sensitivity >= 0 && !tranches.empty(); }

    std::string name = "recal_mode";  // the prefix of the model's messages
    std::map<std::string, std::string> params;
    int varType = 1;  // 1 SNP, 2 INDEL, 3 BOTH
    std::string recalPath;
    std::string tranchesPath;
    std::vector<std::unique_ptr<Tranche>> tranches;  // kept ones, highest target first
    std::unique_ptr<VCFCache> recalCache;
    double sensitivity = kUnset;
    double vqslodCutoff = kUnset;
    // Records of the model's class that found no recal record and had no
    // VQSLOD of their own, over the model and all its clones.
    std::shared_ptr<std::atomic<uint64_t>> unmatched = std::make_shared<std::atomic<uint64_t>>(0);

private:
    // The names filterFor returns, one per kept tranche, then the first
    // tranche's name with "+".
    void prepareFilterNames();

    std::vector<const VCFCache::Event*> windowRecords_;
    // (0-based start, index into windowRecords_), sorted by start, equal
    // starts in query order.
    std::vector<std::pair<int32_t, uint32_t>> windowPositions_;
    std::vector<ParsedRecord::InfoPair> recalInfo_;
    std::vector<std::string> trancheFilters_;
};
