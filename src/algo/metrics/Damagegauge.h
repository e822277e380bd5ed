#pragma once
// "Damagegauge": sequencing-artifact metrics per library.
//
//     olvex -i in.bam -r ref.fa --algo Damagegauge [--dbsnp known.vcf.gz]
//           [--context_size 1] [--min_base_qual 20] ... out_prefix
//
// Every usable base is counted per library under its reference context (k
// bases each side of the reference base) twice: under its forward context
// with the read's orientation weights (A: first of pair forward, second of
// pair reverse, or forward with tandem reads; B: the others) and under the
// reverse-complemented context with A and B exchanged. A reference match
// adds to the three substitution records of its reference base, a mismatch
// to the one of its read base. At close the counts become pre-adapter and
// bait-bias rates, worst contexts per substitution, an error summary and
// the OxoG figures, written to six files named out_prefix + suffix.
//
// Records of one library form a flat list of 12 * 4^(2k), indexed by
// r * 3F + a * F + c: r the reference base code (A 0, C 1, G 2, T 3), a the
// alternative's index among the three other bases in code order, c the
// flank code (the 2k flanking bases as a base-4 number, leftmost first).
//
// Threads: the Param, library map and base-code table are shared and only
// read; an engine owns its counters; the collectors are written by
// accumulate (merging thread) and close.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/ReadMetrics.h"
#include "readdata/ReadList.h"
#include "readdata/vcf/VCFCache.h"

class Read;

class Damagegauge : public Algo {
public:
    struct Param {
        std::string dbsnp;
        int32_t minBaseQual = 20;
        int32_t minMapQual = 30;
        int32_t minInsertSize = 60;
        int32_t maxInsertSize = 600;  // 0: no upper bound
        bool includeUnpaired = false;
        bool includeDuplicates = false;
        bool includeNonPfReads = false;
        bool tandemReads = false;
        int32_t contextSize = 1;
    };

    // The eight counts of one record. 64-bit throughout: a deep genome
    // passes 2^31 observations in one record.
    struct Counts {
        int64_t proRef = 0, proAlt = 0, conRef = 0, conAlt = 0;
        int64_t fwdRef = 0, fwdAlt = 0, revRef = 0, revAlt = 0;

        void add(const Counts& o) {
            proRef += o.proRef;
            proAlt += o.proAlt;
            conRef += o.conRef;
            conAlt += o.conAlt;
            fwdRef += o.fwdRef;
            fwdAlt += o.fwdAlt;
            revRef += o.revRef;
            revAlt += o.revAlt;
        }
    };

    // A record of a library's collector: its counts and the values close
    // derives from them.
    struct ContextStats {
        Counts counts;
        double preRate = 0, preQ = 0;
        double fwdRate = 0, revRate = 0, baitRate = 0, baitQ = 0;
        double floor = 1e-10;

        // Both rates and Q scores from the counts.
        void computeRates();
    };

    struct SummaryHalf {
        double totalQ = 0;
        std::string worstCxt;
        double worstCxtQ = 0;
        std::string worstPreCxt;
        double worstPreCxtQ = 0;
        std::string worstPostCxt;
        double worstPostCxtQ = 0;
        std::string artifactName;
    };

    struct SummaryRow {
        std::string refBase, altBase;
        SummaryHalf preAdapter, baitBias;
    };

    struct ErrorSummaryRow {
        std::string refBase, altBase, substitution;
        int64_t refCount = 0, altCount = 0;
        double substitutionRate = 0;
    };

    struct OxogRow {
        int32_t totalSites = 0;
        int64_t totalBases = 0, refNonOxoBases = 0, refOxoBases = 0, refTotalBases = 0, altNonOxoBases = 0,
                altOxoBases = 0, cRefRefBases = 0, gRefRefBases = 0, cRefAltBases = 0, gRefAltBases = 0;
        double oxidationErrorRate = 0, oxidationQ = 0, cRefOxoErrorRate = 0, cRefOxoQ = 0, gRefOxoErrorRate = 0,
               gRefOxoQ = 0;
    };

    // One library's collector.
    struct LibraryStats {
        std::vector<ContextStats> records;  // 12 * F
        std::vector<SummaryRow> summaries;
        std::vector<ErrorSummaryRow> errorSummaries;
        // CONTEXT -> row; `oxogOrder` holds the keys in the order they were
        // entered (left k-mer, then right k-mer: lexicographic).
        std::unordered_map<std::string, OxogRow> oxog;
        std::vector<std::string> oxogOrder;
        std::vector<std::string> labels;  // CONTEXT of each record
        int32_t contextSize = 1;
    };

    class Engine;
    class Result;

    // Parses the segment, checks it, the inputs and that the six outputs can
    // be created, builds the libraries and the sample alias. Failures are
    // std::invalid_argument texts beginning with the algo name ("cannot open
    // file PREFIX, REASON" for the outputs).
    Damagegauge(AlgoContext* ctx, int argc, char** argv);
    // Creates the six outputs and writes their command-line line.
    void open() override;
    ~Damagegauge() override;

    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    // Adds a shard's counts to the collectors and deletes the result.
    void accumulate(const Shard* shard, Algo::Result* result) override;
    // Finishes every library and writes the six tables; std::runtime_error
    // "NAME: Failed to close file PREFIX: REASON" when a table could not be
    // written or a file not closed.
    void close() override;
    bool skipNoCoor() override { return true; }

    // Labels, rates, summary and error-summary rows and OxoG rows of one
    // library.
    void finishLibrary(LibraryStats& library) const;
    // "OxoG", "Deamination", "Gref", "Cref" or "NA" for a substitution and
    // the kind "pre_adapt" or "bait_bias".
    static const char* artifactName(char ref, char alt, const std::string& kind);

    // The six tables' texts (header line and data lines, each line ending
    // in a line feed), in stream order.
    std::array<std::string, 6> tables();

    static constexpr const char* kSuffixes[6] = {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics",
                                                 ".bait_bias_detail_metrics",   ".bait_bias_summary_metrics",
                                                 ".error_summary_metrics",      ".oxog_metrics"};

    std::string prefix;
    std::string firstLine;  // the command-line line open() writes
    std::array<MetricsFile, 6> streams;
    std::unique_ptr<Param> param;  // null in help mode
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<LibraryStats> libraries;
    std::string sampleAlias;
    std::unordered_map<std::string, int32_t> libraryMap;
    std::vector<std::string> libraryNames;
    // Read-group index -> library index (-1 for none).
    std::vector<int32_t> readGroupLibrary;
    std::array<int8_t, 256> baseCode{};
};

class Damagegauge::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Damagegauge* algo);
    ~Engine() override;

    // Zeroes the counters; the dbSNP copy moves to the shard's contig.
    void start() override;
    // Counts the observations at the window's positions that have k known
    // reference bases on each side. std::runtime_error "cannot fetch ref in
    // contig NAME" when the reference has the contig but cannot deliver its
    // bases.
    void step(uint32_t from, uint32_t to) override;
    // The shard's counts (never null).
    Algo::Result* stop() override;

    const Param& param;
    // Per library, 12 * F counts. While counting, the reference-match
    // counts of (r, c) sit in the record of alternative index 0 only; stop
    // copies them to the other two.
    std::vector<std::vector<Counts>> counts;

private:
    Damagegauge* owner;
    std::unique_ptr<VCFCache> dbsnp_;
    int32_t flanks_;  // F
    // Reused from window to window.
    std::string ref_;
    ReadList batch_;
    // Per counted position of the window: the record of (r, alternative
    // index 0, c) under the forward and the reverse-complemented context
    // (-1: a flank or the base itself is not A, C, G or T), and r.
    std::vector<int32_t> fwdIndex_, revIndex_;
    std::vector<int8_t> refCode_;
    std::vector<uint8_t> masked_;  // per counted position: inside a dbSNP record
    std::vector<const VCFCache::Event*> events_;
};

class Damagegauge::Result : public Algo::Result {
public:
    explicit Result(std::vector<std::vector<Counts>> counts) : counts(std::move(counts)) {}
    // The counts it holds.
    size_t memoryUsage() const override;
    std::vector<std::vector<Counts>> counts;
};
