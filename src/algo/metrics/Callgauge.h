#pragma once
// "Callgauge": metrics of a call set.
//
//     olvex -r ref.fa --algo Callgauge --vcf calls.vcf.gz --dbsnp dbsnp.vcf.gz out
//
// Walks the call records shard by shard, classes each (SNP, multi-allelic
// SNP, simple or complex indel, anything else), looks its site up in dbSNP
// and counts it once for the call set and once for every sample carrying it.
// Writes out.variant_calling_summary_metrics (one row) and
// out.variant_calling_detail_metrics (one row per sample of the header).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/ReadMetrics.h"
#include "readdata/vcf/VCFCache.h"

class DataPlace;

// The allele-class bits of a record's ALT alleles against its REF.
enum EventAlleleClass : int {
    kEventSnp = 1,       // same length as a one-base REF
    kEventIndel = 2,     // another length than REF's
    kEventMnp = 4,       // same length as a longer REF
    kEventSymbolic = 8,  // <...>, .X. or a breakend
};

// The allele classes of `event`, 0 when no allele contributes ("." and
// REF itself do not); `alleles` receives the ALT column split at ','.
int classifyEventAlleles(const VCFCache::Event& event, std::vector<std::string>& alleles);

// Genotype codes of the sample columns, from each column's GT (the first
// FORMAT key; a record without one has no calls). A GT allele that is
// neither "." nor one of the record's is refused naming the record (`at`).
enum GenotypeCode : int { kNoCall = 0, kHomRef = 1, kHomVar = 2, kHet = 3 };
std::vector<int> parseGenotypes(const DataPlace& at, const VCFCache::Event& event);

// The AD values of each sample column (empty without an AD key, for "./."
// or a missing value); a "." piece reads as 0, any other piece is a count
// or refused naming the record (`at`).
std::vector<std::vector<int64_t>> parseAlleleDepths(const DataPlace& at, const VCFCache::Event& event);

class Callgauge : public Algo {
public:
    class Engine;
    class Result;

    // The counts of the call set or of one sample, and the values derived
    // from them.
    struct Metrics {
        int64_t totalSnps = 0, numInDbSnp = 0, filteredSnps = 0;
        int64_t totalIndels = 0, filteredIndels = 0, numInDbSnpIndels = 0;
        double totalMultiallelicSnps = 0, numInDbSnpMultiallelic = 0;
        double totalComplexIndels = 0, numInDbSnpComplexIndels = 0;
        int64_t numSingletons = 0;
        // Derived by finalize.
        int64_t novelSnps = 0;
        float pctDbsnp = 0;
        double dbsnpTitv = 0, novelTitv = 0;
        int64_t novelIndels = 0;
        float pctDbsnpIndels = 0;
        double dbsnpInsDelRatio = 0, novelInsDelRatio = 0, snpReferenceBias = 0;
        // Allele depths of het samples at passing biallelic SNPs.
        int64_t refAlleleDepth = 0, altAlleleDepth = 0;
        int64_t novelDeletions = 0, novelInsertions = 0, novelTransitions = 0, novelTransversions = 0;
        int64_t dbsnpDeletions = 0, dbsnpInsertions = 0, dbsnpTransitions = 0, dbsnpTransversions = 0;
        // Per-sample records only.
        double hetHomvarRatio = 0;
        int64_t hetCount = 0, homVarCount = 0;

        // Adds the counts of `other` (not the derived values; the het and
        // hom-var counts only `withGenotypeCounts`).
        void add(const Metrics& other, bool withGenotypeCounts);
        // The derived values from the counts; a ratio whose denominator is
        // not above 0 stays 0.
        void finalize();
        // The twenty summary cells, each followed by a tab.
        void summaryLine(std::string& out) const;
        // The sample, HET_HOMVAR_RATIO, then the summary cells.
        void detailLine(std::string& out, const std::string& sample) const;
    };

    // Parses the segment (help mode: prints the usage and stops), checks
    // both VCFs' contigs, checks that both output files can be created,
    // opens both caches and reads the calls file's samples. Every failure is
    // an std::invalid_argument beginning with the algo name.
    Callgauge(AlgoContext* ctx, int argc, char** argv);
    ~Callgauge() override;

    // Accepted in every mode: sizes the per-sample records, creates both
    // output files with their command-line line.
    void open() override;
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    const std::vector<std::string>& sampleNames() const { return samples; }

private:
    std::string callsPath, dbsnpPath;
    std::string summaryPath, detailPath;
    std::string firstLine;  // both files' command-line line, written by open()
    MetricsFile summaryFile, detailFile;
    std::unique_ptr<VCFCache> calls, dbsnp;
    std::vector<std::string> samples;
    Metrics summary;
    std::vector<Metrics> perSample;
};

// One worker's counting over its shard's call records.
class Callgauge::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Callgauge* algo);
    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

    // Counts one record whose site dbSNP knows as a SNP and/or an indel.
    void countVariant(const VCFCache::Event& event, bool snpInDbsnp, bool indelInDbsnp);

private:
    Callgauge* owner;
    VCFCache calls_, dbsnp_;
    Metrics summary_;
    std::vector<Metrics> samples_;
    std::vector<const VCFCache::Event*> callEvents_, dbsnpEvents_;
    std::vector<int> dbsnpClasses_;
    std::vector<std::string> alleles_;
};

class Callgauge::Result : public Algo::Result {
public:
    Metrics summary;
    std::vector<Metrics> samples;
};
