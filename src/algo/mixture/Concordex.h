#pragma once
// "Concordex": evaluation of call sets (eval tracks) against comparison call
// sets (comp tracks: truth sets, dbSNP) in one pass of the traversal.
//
//     olvex -r ref.fa --algo Concordex --dbsnp dbsnp.vcf.gz --name truth --comp truth.vcf.gz
//         --eval calls.vcf.gz report.txt
//
// Every record of every track is read once, in the window where it starts.
// At each start position the eval records are paired with the comp records
// of the same start, once per (eval track, comp track) pass; each pair is
// classified by the four stratifiers and handed to every evaluator, which
// counts it into its counter object of the pair's stratum combination.
//
// Slot layout: slot = combination * kEvaluatorCount + evaluator index, with
// the combination the mixed-radix number of one stratum per stratifier,
// CompRod most significant, Novelty least:
//     ((compIndex * evalTracks + evalIndex) * 1 + 0) * 3 + novelty.
// A slot holds null until its evaluator first counts something there.
//
// Lifecycle: construction parses the options, checks every file against the
// reference and opens one VCFCache per track (failures: std::invalid_argument
// beginning with the algo name, among them a report path that names one of
// the files read, or the cache's own open failure); `open`
// builds the stratifiers, evaluators and slot layout; engines count per
// shard; `accumulate` merges the shard results in shard order; `close`
// writes the report (one GATK report v1.1 table per evaluator, one row per
// stratum combination that has counts) and releases the caches. Engines
// read the algo's setup without locks.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/VcfFields.h"
#include "readdata/vcf/VCFCache.h"

// What one VCF record of a step is, for pairing: the allele-type mask is the
// OR over its ALT alleles of kSnp, kLengthChange, kMnp and kSymbolic. REF
// and the first ALT point into the record's text, or at the one-byte code of
// a symbolic allele ("<...>", more than two characters; code 0 for one the
// symbolic table lacks) with length 1. An empty summary has no record.
struct SiteSummary {
    enum AlleleType : int { kSnp = 1, kLengthChange = 2, kMnp = 4, kSymbolic = 8 };

    const VCFCache::Event* record = nullptr;
    int track = -1;
    int mask = 0;
    int altCount = 0;  // ALT alleles other than "."
    const char* ref = nullptr;
    int refLength = 0;
    const char* alt = nullptr;  // the first ALT allele, "." included
    int altLength = 0;

    // The summary of `event` (its REF and ALT columns) as a record of `track`.
    static SiteSummary of(const VCFCache::Event* event, int track);
    // The allele part of a summary from the REF and ALT texts alone (no
    // record, track -1). The texts must outlive the summary.
    static SiteSummary ofAlleles(const char* ref, const char* alt);
    // An empty summary of `track`.
    static SiteSummary empty(int track);
};

// One unit of counting: an eval half and a comp half, either of which may
// be empty. Both halves carry the track indices of the pass that dispatches
// the pair, also an empty half.
struct SitePair {
    SiteSummary eval;
    SiteSummary comp;
};

// How an eval record and a comp record of one start position match: 0 none
// (both masks non-zero and different), 2 exact (equal non-zero masks, REF
// and first ALT byte-equal), 1 otherwise.
int siteMatchKind(const SiteSummary& eval, const SiteSummary& comp);

class Concordex : public Algo {
public:
    class Engine;
    class Result;
    class Evaluation;
    class Evaluator;
    class Stratifier;
    struct Column;

    static constexpr int kEvaluatorCount = 8;

    Concordex(AlgoContext* ctx, int argc, char** argv);
    ~Concordex() override;

    // Builds the stratifiers and the evaluators and sizes the accumulated
    // result's slots. Nothing in help mode; the run mode is not checked.
    void open() override;
    // Writes the report, then releases every track's cache. An output that
    // does not open: the system error for the path on standard error and
    // std::invalid_argument "Concordex: failed to open output file"; a lost
    // byte: std::runtime_error "NAME: Failed to close file PATH: REASON".
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    // Tracks in index order (byte order of their names).
    const std::vector<std::string>& evalNames() const { return evalNames_; }
    const std::vector<std::string>& evalPaths() const { return evalPaths_; }
    const std::vector<std::string>& compNames() const { return compNames_; }
    const std::vector<std::string>& compPaths() const { return compPaths_; }
    // Comp indices whose names were given with --known.
    const std::set<int>& knownComps() const { return knownComps_; }
    const std::string& outputPath() const { return outputPath_; }

    // After open: the stratifiers in order, their strata names, the slot
    // count, and the evaluators in order (null where none is built).
    const std::vector<std::unique_ptr<Stratifier>>& stratifiers() const { return stratifiers_; }
    const std::vector<std::vector<std::string>>& strataNames() const { return strataNames_; }
    size_t slotCount() const { return slotCount_; }
    const std::vector<std::unique_ptr<Evaluator>>& evaluators() const { return evaluators_; }
    // The counts of every shard merged so far.
    const Result& accumulated() const { return *accumulated_; }

    // Classifies `pair` and lets every evaluator count it into `slots` once
    // per combination of marked strata, in increasing combination index.
    // `bits` is scratch, one vector per stratifier.
    void dispatch(const SitePair& pair, std::vector<std::unique_ptr<Evaluation>>& slots,
                  std::vector<std::vector<bool>>& bits) const;

protected:
    // The evaluators of the eight slot positions; open calls it once. The
    // shipped ones: CompOverlap, CountVariants, IndelLengthHistogram,
    // IndelSummary, MultiallelicSummary, TiTvConcordex, ValidationReport,
    // VariantSummary.
    virtual std::vector<std::unique_ptr<Evaluator>> makeEvaluators();

private:
    friend class Engine;

    void writeReport(FILE* out) const;

    std::vector<std::string> evalPaths_, evalNames_;
    std::vector<std::string> compPaths_, compNames_;
    std::set<int> knownComps_;
    std::string outputPath_;
    std::vector<std::unique_ptr<Evaluator>> evaluators_;
    std::vector<std::unique_ptr<Stratifier>> stratifiers_;
    std::vector<std::vector<std::string>> strataNames_;
    size_t slotCount_ = 0;
    std::unique_ptr<Result> accumulated_;
    std::vector<std::unique_ptr<VCFCache>> evalCaches_, compCaches_;
};

// The counts of one evaluator in one stratum combination.
class Concordex::Evaluation {
public:
    virtual ~Evaluation() = default;
};

// One column of an evaluator's table: its name, the printf format the
// table's format line declares (the values are printed by printRow, which
// may use another), and a description (always null).
struct Concordex::Column {
    const char* name;
    const char* format;
    const char* description;
};

// Counts pairs into counter objects it is handed; keeps no counts itself, so
// one evaluator serves every engine at once.
class Concordex::Evaluator {
public:
    virtual ~Evaluator() = default;
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    // Counts one pair into `slot`, creating the counter object when it
    // first has something to count.
    virtual void update(std::unique_ptr<Evaluation>& slot, const SitePair& pair) const = 0;
    // Adds the counts of `from` into `into`; both hold objects. May
    // exchange the two objects.
    virtual void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const = 0;
    // The table's columns; one constant list shared by every instance.
    virtual const std::vector<Column>& columns() const = 0;
    // Rows one counter object gives.
    virtual int rowCount() const { return 1; }
    // Writes row `row` of `counters`: each value after a tab, no newline.
    virtual void printRow(FILE* out, const Evaluation& counters, int row) const = 0;
};

// Splits pairs into named strata; one per report column.
class Concordex::Stratifier {
public:
    virtual ~Stratifier() = default;
    virtual const char* name() const = 0;
    virtual std::vector<std::string> strata() const = 0;
    // Resizes `bits` to the strata count and sets the strata of `pair`.
    virtual void classify(const SitePair& pair, std::vector<bool>& bits) const = 0;
};

// One shard's counts, then the run's.
class Concordex::Result : public Algo::Result {
public:
    uint64_t positions = 0;  // reference positions processed
    std::vector<std::unique_ptr<Evaluation>> slots;
};

// One worker's pass over its shards: its own copy of every track's cache.
class Concordex::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Concordex* algo);
    ~Engine() override;

    void start() override;
    // Pairs and counts the records that start in [from, to).
    void step(uint32_t from, uint32_t to) override;
    // Hands the shard's slots and position count over; the engine is left
    // with none.
    Algo::Result* stop() override;

private:
    struct Entry {
        uint32_t pos;
        bool isEval;
        SitePair pair;
    };
    void fetch(uint32_t from, uint32_t to, std::vector<std::unique_ptr<VCFCache>>& caches, bool eval);
    void evaluatePosition(size_t begin, size_t end);

    Concordex* owner_;
    std::vector<std::unique_ptr<VCFCache>> evalCaches_, compCaches_;
    std::vector<std::unique_ptr<Evaluation>> slots_;
    uint64_t positions_ = 0;
    std::vector<const VCFCache::Event*> events_;
    VcfGenotype genotypeScratch_;
    std::vector<Entry> entries_;
    std::vector<std::vector<bool>> bits_;
};

// The four stratifiers, in their fixed order.
class CompRod : public Concordex::Stratifier {
public:
    explicit CompRod(const std::vector<std::string>& names) : names_(names) {}
    const char* name() const override { return "CompRod"; }
    std::vector<std::string> strata() const override { return names_; }
    void classify(const SitePair& pair, std::vector<bool>& bits) const override;

private:
    const std::vector<std::string>& names_;
};

class EvalRod : public Concordex::Stratifier {
public:
    explicit EvalRod(const std::vector<std::string>& names) : names_(names) {}
    const char* name() const override { return "EvalRod"; }
    std::vector<std::string> strata() const override { return names_; }
    void classify(const SitePair& pair, std::vector<bool>& bits) const override;

private:
    const std::vector<std::string>& names_;
};

class JexlExpression : public Concordex::Stratifier {
public:
    const char* name() const override { return "JexlExpression"; }
    std::vector<std::string> strata() const override;
    void classify(const SitePair& pair, std::vector<bool>& bits) const override;
};

// "all" for every pair, and "known" (eval and comp record present, comp
// track known) or else "novel".
class Novelty : public Concordex::Stratifier {
public:
    explicit Novelty(const std::set<int>& known) : known_(known) {}
    const char* name() const override { return "Novelty"; }
    std::vector<std::string> strata() const override;
    void classify(const SitePair& pair, std::vector<bool>& bits) const override;

private:
    const std::set<int>& known_;
};
