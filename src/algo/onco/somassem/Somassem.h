#pragma once
// Somassem: the first-generation tumor/normal assembly caller. It shares
// Somassem2's region machinery (region loop, assembly, likelihoods,
// realignment, genotyping) and differs in its options and defaults, its
// locus pass (quality-30 LODs of the tumor against a normal check), its
// header and its area-information table: per genotyped region how well the
// haplotypes model the reads.
//
//     olvex -i tumor.bam -i normal.bam -r ref.fa --algo Somassem
//         --tumor_sample T [--normal_sample N] [--area_info FILE]
//         [--bam_output FILE] [options] out.vcf[.gz]
//     olvex --algo Somassem --merge out.vcf[.gz] PARTIAL...   (no reads, no reference)
//
// Per region, the calling of SomassemCall.cpp picks at most one somatic
// allele per site by tumor and normal LODs, applies the FILTER rules and
// the annotators of SomnovoAnnotators, phases and writes the records.
//
// Threads: as Somassem2; the engines also read the quality-30 terms and the
// debug regions of `dbgloc`, written by the constructor only.
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "algo/onco/pair/AreaInfoFile.h"
#include "algo/onco/pair/BestTwoAlleles.h"
#include "algo/onco/pair/SomaticModels.h"
#include "algo/onco/pair/TumorLocusPass.h"
#include "algo/onco/somassem/Somassem2.h"
#include "algo/partial/ShardPart.h"

// Somassem's values beyond those it shares with Somassem2, named after the
// options that set them.
struct SomassemParam {
    float min_dbsnp_normal_lod = 5.5f;
    double min_init_normal_lod = 0.5;
    double min_pir_median = 10.0;
    double min_pir_mad = 3.0;
    float min_strand_bias_lod = 2.0f;
    float min_strand_bias_power = 0.9f;
    // The locus pass's normal check: a normal LOD at most this, or at least
    // max_normalAlt_active alternate bases, keeps a position inactive.
    double min_noramlLOD_active = 1.0;
    int max_normalAlt_active = 4;
    // Each set by the lowest bit of its option's value.
    bool no_mapq_cap = false;
    bool ignore_normal_lod_loc = false;
    bool filter_str_contraction = true;
    bool filter_clustered_read_position = false;
    bool filter_strand_bias = false;
};

// Fills `priors` (its size is the chromosome count + 1) with the log10
// priors of 0..n alternate copies: entry i is log10(h / i), or log10 of
// given[i - 1] when `given` is not empty (it must have n entries: "Invalid
// input priors"); entry 0 takes the rest and is returned. Sums above 1 are
// refused as VariantCallAlgo::Priors::get refuses them.
double fillAlleleCountPriors(std::vector<double>& priors, const std::vector<double>& given, double heterozygosity);

class Somassem : public Somassem2 {
public:
    using Param = SomassemParam;
    using AreaInfo = SomassemAreaInfo;
    class Engine;
    class Result;

    Somassem(AlgoContext* ctx, int argc, char** argv);
    ~Somassem() override;

    // The known-site caches and the allele-count priors, then Somassem2's
    // open (the header through initHeader, the outputs).
    void open() override;
    // Somassem2's close, then the area-information table's.
    void close() override;
    // The shard's VCF and BAM parts, then its area-information rows.
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    // FILTER, FORMAT and INFO lines of the caller, the selected annotations
    // (PGT and PID only with phasing), the tumor column then the normal's;
    // the clustered-read-position and strand-bias lines only with their
    // filters on.
    void initHeader() override;

    // The process-wide debug regions of `dbgloc`.
    static DebugLocations& debugLocations();

    Param extra;
    std::string dbsnpFile;
    std::string cosmicPath;  // a repeated --cosmic keeps the last
    std::unique_ptr<VCFCache> dbsnpCache;
    std::vector<std::unique_ptr<VCFCache>> cosmic;
    std::string areaInfoPath;
    FILE* areaInfo = nullptr;  // the joined table, open from construction to close
    // Allele-count priors by chromosome-count entry (2 and 4 chromosomes).
    std::vector<std::vector<double>> snpPriors;
    std::vector<std::vector<double>> indelPriors;
    PowerCalculator strandPower;

    static Logger log;
    // How Somassem runs the shared region machinery: long well-mapped clips
    // only, no mate links, the clips sorted again.
    static const TumorNormalRules& regionRules();

private:
    // The switches set by their value's lowest bit, beside the words both
    // callers read.
    struct Words : OptionWords {
        int noMapqCap = 0, ignoreNormalLodLoc = 0, filterStrContraction = 1, filterClusteredReadPosition = 0,
            filterStrandBias = 0;
    };
    bool applyOptions(const AlgoOptions& options, const Words& words);
    void validate();
};

// One shard: the VCF and BAM parts (the base) and its area-information rows.
class Somassem::Result : public Somassem2::Result {
public:
    ShardPart areaInfoPart;
};

// The per-thread worker: Somassem2's region machinery with Somassem's side
// of each difference, its locus pass and the area-information rows.
class Somassem::Engine : public Somassem2::Engine, public SomassemParam {
public:
    Engine(AlgoContext* ctx, Somassem* algo);
    ~Engine() override;

    // Somassem2's start, then the shard's area-information part.
    void start() override;
    VariantCallAlgo::Result* stop() override;

    const TumorNormalRules& rules() const override { return Somassem::regionRules(); }
    Logger& logger() const override { return Somassem::log; }
    int debugLevel(uint32_t begin, uint32_t end) const override;
    // The reference window and the reads overlapping it, unfiltered.
    bool fetchRegion(uint32_t begin, uint32_t end, ReadList& reads) override;

    // The locus pass over [begin, end): tumor counts, candidates, tumor LOD,
    // the normal check, then activity and depth into the profile.
    void findActiveLoci(uint32_t begin, uint32_t end) override;
    // Counts the tumor reads' bases per position of the window.
    void lociCalcSingleRead1(uint32_t begin, uint32_t end, const ReadList& reads) override;
    // The locus pass's thresholds: tumor reads need min_map_qual, no Fisher
    // test in the normal check.
    TumorLocusSettings locusSettings() const;

    // The best and second-best of values[0, n): a later value wins only by
    // more than 1e-6.
    static void bestTwoIndices(const double* values, int n, int& best, int& second) {
        ::bestTwoIndices(values, n, 1e-6, best, second);
    }
    // Reads counted over haplotypes listed by `order` (rows of
    // hapAlleles.size() cells): each read for its best haplotype, poorly
    // modelled ones apart. False when no read counts.
    static bool calc_area_info(const std::vector<Allele>& hapAlleles, const std::vector<int>& order,
                               const std::vector<double>& likelihoods, const std::vector<ReadClip>& clips,
                               const std::vector<int>& status, const TumorNormalSamples& samples, AreaInfo& info,
                               bool tumor, bool normal, bool debug);
    // What per-region calling keeps of an emitted site until the region's
    // records are written: the called allele's fractions, the annotators'
    // side results and the FILTER names.
    struct SiteRecord {
        double tumorFraction = 0;
        int normalAltCount = 0;
        double normalFraction = 0;
        int normalAltQualSum = 0;
        int repeatUnitLength = 0;
        std::string repeatUnit;
        int refRepeats = 0, altRepeats = 0;
        double leftMedian = -1, rightMedian = -1, leftMad = -1, rightMad = -1;
        std::set<std::string> filters;
    };
    // Per site of the callable span: the alleles, downsampling and mate
    // overlap, tumor fractions, tumor and normal log-likelihood sums, the
    // selection of the called allele, its record, FILTER names and
    // annotations; then phasing, ECNT and the event distances, and the
    // records written in order. `phased` grows by the phaser's span.
    void callRegion(const Interval& callable, const Haplotype& ref, const ReadList& reads, std::vector<ReadClip>& clips,
                    const std::vector<Allele>& hapAlleles, int debug, std::vector<int>& mateIndex,
                    const std::vector<double>& likelihoods, VarMap& varMap, std::vector<int>& status,
                    int* phased) override;
    // callRegion but the writing: the region's records in regionRecords.
    void callSomaticSites(const Interval& callable, std::vector<ReadClip>& clips, const std::vector<Allele>& hapAlleles,
                          int debug, std::vector<int>& mateIndex, const std::vector<double>& likelihoods,
                          VarMap& varMap, std::vector<int>& status, int* phased);
    // A dbSNP record starts at `pos` and no COSMIC record does (alleles not
    // compared); false without dbSNP.
    bool isGermlineAtRisk(uint32_t pos, int debug);
    // ID and DB from the first dbSNP record starting at `pos` whose REF is
    // `ref` and one of whose ALTs is `alt` (symbolic texts as their codes).
    void annotateDbsnp(uint32_t pos, VCFRecord& rec, const Allele& ref, const Allele& alt);
    // Runs the annotators for alternate `altIndex` of the site: rows of
    // reads without CLIP_COUNTED get a NaN first cell and every other
    // alternate length 0, both in the caller's own data; the annotators'
    // side results go to `out`.
    void annotateSite(VCFRecord& rec, uint32_t pos, const Allele& siteRef, std::vector<Allele>& alts,
                      const std::vector<ReadClip>& clips, const std::vector<int>& status,
                      std::vector<double>& readAlleles, int altIndex, SiteRecord& out);
    // TLOD_FWD, TLOD_REV and the strand powers of the called allele, and
    // strand_artifact when a strand with power lacks evidence.
    void strandStatistics(const std::vector<ReadClip>& clips, const std::vector<int>& status,
                          const TumorNormalSamples& samples, const double* rows, size_t columns, size_t called,
                          double fraction, int debug, VCFRecord& rec, SiteRecord& site);
    bool clusteredReadPosition(const SiteRecord& site) const;
    // ECNT, MIN_ED, MAX_ED and the region-wide filters of every record.
    void finishRegionRecords();
    void regionStarting(const Interval& extended) override;
    void regionGenotyped(const Interval& callable, const std::vector<const Haplotype*>& haps,
                         const std::vector<Allele>& hapAlleles, const std::vector<double>& likelihoods,
                         const std::vector<ReadClip>& clips, const std::vector<int>& status, int phased) override;

    Somassem* owner;
    std::vector<std::unique_ptr<VCFCache>> knownSites;  // dbSNP, then COSMIC: per-thread copies
    FILE* areaInfo = nullptr;
    ShardPart areaInfoPart;

    TumorLocusPass locusPass;

    std::vector<SiteRecord> siteRecords;  // beside regionRecords
    std::vector<int> tumorAlleleCounts;
};
