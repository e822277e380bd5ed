#pragma once
// Taintrate: how much of a sample's DNA comes from another individual.
// At sites where a population VCF gives two alleles with their frequencies
// and the sample's genotype VCF says it is homozygous for the population's
// minor allele, the sample's own reads show only that allele; a
// contaminating individual brings the major allele at a rate the population
// frequency sets. Per category of reads (the whole input, each sample or
// each read group) the engines make one record per site (TaintrateEstimate.h)
// and close combines them into one row of the contamination table.
//
// When there is nothing to estimate close writes the table's header alone,
// warns and records exitStatus: 1 no population site, 2 no homozygous site,
// 3 no site with min_depth counted bases, 4 no category with a row.
//
// Debug output (standard error), from the environment variable dbglevel:
// bit 0 the per-site pileups and records, bit 1 the per-category sums.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/taintrate/TaintrateEstimate.h"
#include "algo/onco/taintrate/TaintrateSites.h"
#include "algo/partial/ShardPart.h"
#include "readdata/ReadList.h"
#include "readdata/vcf/VCFCache.h"

class Read;

class Taintrate : public Algo {
public:
    class Engine;
    class Result;

    enum Category { META = 0, SAMPLE = 1, READGROUP = 2 };

    struct Param {
        int type = META;
        int min_base_qual = 20;
        int min_map_qual = 20;
        double trim_frac = 0.01;
        double trim_thresh = 0.95;
        double precision = 0.1;  // percent between grid bins, above 0
        int min_basecount = 500;
        std::string population = "CEU";
        int min_depth = 0;  // counted bases of a category at a site
        // Accepted and kept; nothing reads them.
        int trim_interval = 0;
        int min_genotype_depth = 50;
        double min_genotype_ratio = 0.8;
        double min_ug_likelihood = 5;
        uint32_t read_flag_mask = 0x704;
    };

    Taintrate(AlgoContext* ctx, int argc, char** argv);
    ~Taintrate() override;

    // The caches, the tables, the run's result and the base report with
    // its header; nothing in help mode.
    void open() override;
    // Writes the contamination table (see the file comment).
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    // The number of categories and the name of each, from the merged input
    // header.
    size_t categoryCount() const { return categoryNames.size(); }

    Param param;
    std::string output, popVcf, genotypeVcf, baseReport;
    std::vector<std::string> categoryNames;
    int debugLevel = 0;
    std::unique_ptr<ContaminationGrid> grid;
    std::unique_ptr<VCFCache> population, genotypes;
    std::unique_ptr<Result> totals;  // the run's, from open to close
    FILE* baseReportFile = nullptr;  // from open to close

private:
    // Refuses a --population that no record of --pop_vcf gives, listing
    // those it holds: every site would be skipped.
    void checkPopulation() const;
    void writeTable();
};

class Taintrate::Result : public Algo::Result {
public:
    size_t memoryUsage() const override;

    ShardPart baseReport;  // empty without base_report
    uint64_t bases = 0;    // of the windows processed
    uint64_t populationSites = 0;
    uint64_t homozygousSites = 0;
    uint64_t deepEnoughPairs = 0;  // site-category pairs of at least min_depth counted bases
    uint64_t records = 0;
    std::vector<std::vector<std::unique_ptr<ContaminationData>>> categories;
};

// One worker thread's: per window the reference, the population and
// homozygous sites, one pileup per homozygous site, and the evaluation of
// every site for every category.
class Taintrate::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Taintrate* algo);
    ~Engine() override;

    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

    // One read's base at a homozygous site.
    struct Element {
        const Read* read = nullptr;
        uint8_t base = 0;  // baseIndex
        uint8_t qual = 0;
        uint8_t flags = 0;  // PASS, COUNTED
    };
    enum : uint8_t { PASS = 1, COUNTED = 2 };

private:
    struct SiteRecord {
        char ref = 'N';
        char alt = 0;  // the genotype's ALT, at homozygous sites
        char major = 0, minor = 0;
        double maf = 0;
    };
    enum : uint8_t { POPULATION_SITE = 1, HOMOZYGOUS_SITE = 2 };

    void fetchReference(uint32_t from, uint32_t to);
    void findSites(uint32_t from, uint32_t to);
    void buildPileups();
    void evaluateSite(size_t site);
    bool inCategory(const Read& read, size_t category) const;
    void makeRecord(size_t category, uint32_t position, const SiteRecord& s, const std::vector<Element>& pileup);
    void writeBaseReportRow(FILE* out, size_t category, uint32_t position, const SiteRecord& s,
                            const uint64_t counts[5]);
    void printPileup(const std::vector<Element>& pileup, uint8_t wanted);

    Taintrate* owner_;
    std::unique_ptr<VCFCache> population_, genotypes_;
    std::unique_ptr<Result> result_;
    FILE* reportStream_ = nullptr;

    uint32_t from_ = 0, to_ = 0;
    std::vector<char> ref_;
    std::vector<uint8_t> flags_;
    std::vector<SiteRecord> sites_;
    std::vector<uint32_t> homPositions_;
    SparseEvents events_;
    std::vector<std::vector<Element>> pileups_;
    ReadList reads_;
    std::vector<const VCFCache::Event*> vcfEvents_;
    std::vector<std::string> debugLines_;
    ContaminationTerms terms_;  // the debug output's bins
};
