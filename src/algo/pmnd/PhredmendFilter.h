#pragma once
// Base-quality recalibration as read filters.
//
// PhredmendFilter is the filter users name ("PhredmendFilter,table=FILE,..."
// or --phred_mend FILE): it only parses the table path and its options.
// Before reads flow, the run replaces each one by a QualTransform, which
// holds the loaded ReadPhredmend and knows, for every read group of the
// merged input header, which table and table index apply; its filter()
// rewrites the qualities of each read (or restores them from "OQ").
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "readdata/ReadFilter.h"

class BamInputSet;
class ReadPhredmend;
class thread_coop;

class PhredmendFilter : public ReadFilter {
public:
    // Sums of these values make `flags`.
    enum : int32_t {
        kIndelOff = 1,    // no insertion / deletion recalibration
        kKeepOQ = 2,      // save the original qualities in "OQ"
        kUseOQ = 4,       // restore the qualities from "OQ"
        kRemoveBIBD = 8,  // with kUseOQ: drop "BI" / "BD"
        kRemoveOQ = 16,   // with kUseOQ: drop "OQ"
    };

    PhredmendFilter() : ReadFilter("PhredmendFilter") {}

    // Returns the read unchanged: the run replaces this filter before use.
    Read* filter(Read* read) override { return read; }
    // Option text "table=FILE,prior=F,min_qual=N,indel=B,levels=a/b/c,
    // rounding_down=B,keep_oq=B" or "use_oq=true[,remove_bi_bd=B][,remove_oq=B]",
    // read with optionKeys(): prior any finite number, min_qual and the
    // levels 32-bit integers, the levels not negative. Problems are printed
    // on standard error, prefixed by the filter name.
    bool parseOptions(const char* options) override;
    void usage() override;
    static const OptionKeySet& optionKeys();
    const OptionKeySet* keys() const override { return &optionKeys(); }

    // Copies the options given into a freshly constructed model, before it
    // is loaded: static levels, and rounding_down, prior and min_qual when
    // the text named them.
    void configure(ReadPhredmend& model) const;

    std::string table;
    double prior = 0;
    int32_t min_qual = 0;
    std::vector<int32_t> levels;
    bool rounding_down = true;
    int32_t flags = 0;
    // The keys the text gave, as the key set read them.
    std::set<std::string> given;
};

class QualTransform : public ReadFilter {
public:
    struct Entry {
        int32_t table = -1;  // index into `tables`
        int32_t index = -1;  // the read group's table index inside that table
    };

    // One entry per read group of `inputSet`, none assigned.
    explicit QualTransform(BamInputSet* inputSet);

    // Recalibrates the read (or, with use_oq, restores its "OQ" qualities);
    // returns the read or a replacement, never null.
    Read* filter(Read* read) override;
    // Whether reads of the group are recalibrated with insertion and
    // deletion qualities.
    bool needIndelQuals(const ReadGroup* readGroup) override;

    std::vector<ReadPhredmend*> tables;  // not owned; entries may be null
    std::vector<int32_t> tableFlags;     // PhredmendFilter flags per table
    std::vector<Entry> entries;          // by read-group index of the input set
    BamInputSet* inputSet = nullptr;
    bool useOQ = false;
    bool removeBIBD = false;
    bool removeOQ = false;
};

// Maps every read group of the transform's input set to the one table (of
// `tables`, entries may be null) that holds it, with that table's index and
// platform. Prints a line per read group found in two tables and then throws
// std::invalid_argument "Error: Conflicting Phredmend tables"; warns about
// unknown platforms and when no table applies at all, unless `warn` is off
// (a filter's own assignment, when the check over all tables warns once).
void assignPhredmendTables(QualTransform& transform, const std::vector<ReadPhredmend*>& tables,
                           const std::vector<int32_t>& flags, bool warn = true);

// The run's calibration set-up, once the read cache and its input set are
// built: every PhredmendFilter of `filters` with a table gets its model
// (configured, loaded with the build delayed); each PhredmendFilter is
// replaced in place by a QualTransform over `inputSet` and deleted. When any
// table was loaded, all of them are checked together for read groups held
// twice. Returns the models, which must outlive the filters' use. Load and
// conflict failures throw.
std::vector<std::unique_ptr<ReadPhredmend>> installPhredmendFilters(std::vector<std::unique_ptr<ReadFilter>>& filters,
                                                                    BamInputSet* inputSet);

// Builds a model's delayed lookup tables on `pool` (null: on the calling
// thread); nothing for a null model. A failure is printed and ends the
// process at once with status 255.
void initCalibrationTable(ReadPhredmend* model, thread_coop* pool);
