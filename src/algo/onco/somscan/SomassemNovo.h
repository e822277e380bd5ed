#pragma once
// The novo engine: somatic SNVs and indels of a tumor sample, with an
// optional matched normal, by local assembly. It is the small-variant half
// of the combined caller, which fills a SomassemNovo::Param and a
// SomassemNovoBase::Inputs from its own options and constructs one
// SomassemNovo under its own algo name; the engine has no algo name of its
// own and parses no options.
//
// Construction checks the inputs and resolves the tumor and normal samples,
// builds the tumor/normal PairHMM and, with a realigned-read BAM, its writer
// on the inputs' header with the engine's own @PG line. open (traversals
// only) opens the known-site caches, writes the VCF header (the engine's
// FILTER, FORMAT and INFO lines, the tumor then the normal column) and opens
// the outputs; accumulate joins each shard's VCF, BAM and area-information
// parts in shard order.
//
// Threads: construction, open, accumulate and close run on one thread at a
// time; engines only read the algo. The debug regions of `dbgloc` are
// written by the constructor only.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/FeatureTables.h"
#include "algo/onco/pair/AreaInfoFile.h"
#include "algo/onco/pair/TumorLocusPass.h"
#include "algo/onco/pair/TumorNormalRegion.h"
#include "algo/onco/somscan/SomCallStats.h"
#include "algo/onco/somscan/SomPhaser.h"
#include "algo/partial/ShardPart.h"
#include "algo/vcalgo/ActivityTracker.h"
#include "algo/vcalgo/DebugLocations.h"
#include "algo/vcalgo/DepthWindow.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/Logger.h"
#include "readdata/ReadList.h"
#include "readdata/vcf/VCFCache.h"

class AssemblyResultSet;
class Haplotype;
class HapBamWriter;
class PairHMM;
class RealignedRead;
struct VCFRecord;

// The engine's settings, each named after the option of the combined caller
// that sets it. Single-precision thresholds stay floats; min_normal_lod
// holds the float 2.2 widened.
struct SomassemNovoBaseParam {
    // fg_min_read_length is minReadLength, fg_min_map_qual
    // minMappingQuality, fg_build_cigar realignHaplotypes.
    FeatureGraphParam featureGraph;
    float min_tumor_allele_frac = 0.00001f;
    float min_init_tumor_lod = 4.0f;
    float min_tumor_lod = 6.3f;
    float min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = 2.2f;
    int32_t max_normal_alt_cnt = 1;
    double max_normal_alt_frac = 0.03;
    int32_t max_normal_alt_qsum = 20;
    // Read flags (low 16 bits) and status bits (high bits) no fetch returns;
    // construction recomputes it from read_flag_mask.
    int32_t read_mask = 0x40704;
    int32_t read_mask_companion = 0x40204;  // bits read_flag_mask cannot change
    double min_init_normal_lod = 0.5;
    double tumor_contamination_frac = 0;
    double normal_contamination_frac = 0;
    int32_t contamination_downsample_mode = 1;
    int32_t locus_min_map_qual = 20;
    double min_noramlLOD_active = 1.0;
    int32_t max_normalAlt_active = 4;
    double max_fisher_pv_active = 0;
    bool no_mapq_cap = false;  // the model's tumor mapping-quality cap at 60
    bool ignore_normal_lod_loc = false;
    bool filter_str_contraction = false;
    int32_t prune_factor = 2;
    int32_t min_base_qual = 10;
    int32_t min_base_qual_asm = 10;
    int32_t min_map_qual = 20;
    int32_t phmm_chunk_size = 12800;
    int32_t pcr_indel_model = 3;  // 0 none, 1 hostile, 2 aggressive, 3 conservative
    std::vector<int32_t> kmer_sizes = {10, 25};
    int32_t assemble_mode = 1;
    int32_t resample_depth = 10000;
    int32_t resample_read_len = 100;
    double max_error_per_read = 2.0;
    double filter_t_alt_frac = 0.015;
    bool clip_by_minbq = false;
    bool rank_sum_per_sample = true;
    bool phasing = true;
    bool ann_entropy = false;
    std::string read_flag_mask;
};

// The syn-mode thresholds of one combined-caller segment: a row of
// kThresholds values per kind of call, named by the row's prefix and the
// threshold's name ("snv:syn_max_pv", "indel:chrx:syn_min_tlod_lowmq").
struct SynThresholdTable {
    enum Row { SNV, INDEL, SNV_CHRX, INDEL_CHRX, kRows };
    static constexpr int kThresholds = 14;
    static const char* const kNames[kThresholds];
    static const char* const kPrefixes[kRows];
    double values[kRows][kThresholds] = {
        {16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5},
        {20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0, 0.02, 1.5, 0.5, 17, 7.5, 2.5, 3.5},
        {12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5},
        {20.3, 0, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 0, 4.5, 1.5, 0.5},
    };
};

// SomassemNovo's settings beyond the base's.
struct SomassemNovoParam : SomassemNovoBaseParam {
    double hc_gap_factor = 0.5;
    double tumor_af_floor = 0;
    double normal_af_floor = 0.2;
    // 0 off; 1 to 4 keep low-mapping-quality tumor reads and add their
    // statistics (three LOWMQ INFO lines, five above 2).
    int32_t syn_mode = 0;
    // Read by the syn-mode filter; each segment keeps its own.
    SynThresholdTable synThresholds;
};

// The names block: an empty string is an absent item.
struct SomassemNovoInputs {
    std::string normalSample;
    std::string tumorSample;
    std::string dbsnp;  // held to the reference by the caller, when it reads its options
    std::string areaInfo;
    std::string outputVcf;
    std::string hapBam;  // realigned reads
    std::vector<std::string> cosmic;
    std::vector<std::string> pon;
    std::string commandLine;  // as Algo::segmentCommandLine gives it
    std::string givenAlleles;
    // When set, the VCF goes to a unique file of this name in the run's
    // temporary directory instead of outputVcf.
    std::string tempOutputVcf;
};

// The tumor/normal statistics of one site over the clips whose status has
// every bit of a mask; A alternates, index 0 of the likelihood sums the REF.
struct SomInfo {
    explicit SomInfo(int alternates)
        : alleleFraction(size_t(alternates)),
          refCount(size_t(alternates)),
          altCount(size_t(alternates)),
          tumorGL(size_t(alternates) + 1),
          normalGL(size_t(alternates) + 1),
          normalGLF(size_t(alternates) + 1) {}
    // The normal's most likely genotype (bestNormal1 <= bestNormal2).
    int bestNormal1 = -1;
    int bestNormal2 = -1;
    // Over informative tumor reads (REF and ALT i apart by 0.1 or more).
    std::vector<double> alleleFraction;
    std::vector<int> refCount;
    std::vector<int> altCount;
    std::vector<double> tumorGL;
    std::vector<double> normalGL;   // normal reads of MAPQ above 0, REF against heterozygous
    std::vector<double> normalGLF;  // every normal read, REF against the tumor's fraction
    double tlod(size_t i) const { return tumorGL[i + 1] - tumorGL[0]; }
    double nlod(size_t i) const { return normalGL[0] - normalGL[i + 1]; }
    double nlodf(size_t i) const { return normalGLF[0] - normalGLF[i + 1]; }
};

// A region's area information; valid once calc_area_info counted a read.
struct SomassemNovoAreaInfo : SomassemAreaInfo {
    bool valid = false;
};

class SomassemNovoBase : public VariantCallAlgo {
public:
    using Param = SomassemNovoBaseParam;
    using Inputs = SomassemNovoInputs;
    using AreaInfo = SomassemNovoAreaInfo;
    // A region's events by position: the shared map of the tumor/normal
    // assembly callers, with hapIndex -1 for an allele of the given-alleles
    // input (its REF and ALT texts in the sites file's record).
    using VarMapEntry = TumorNormalVarEntry;
    using VarMap = TumorNormalVarMap;
    class Engine;
    class Result;

    SomassemNovoBase(AlgoContext* ctx, const std::string& name, const Param& param, const Inputs& inputs);
    ~SomassemNovoBase() override;

    // Traversals only: the log10 tables, the known-site caches (COSMIC and
    // the panel held to the reference, openReferenceVcf), the header
    // (setupHeader), the annotators, the VCF writer, the realigned-read BAM.
    void open() override;
    // The VCF's close, then the realigned-read BAM's and the area
    // information's.
    void close() override;
    // The shard's VCF part, its BAM part, then its area-information rows;
    // each part is removed once joined.
    void accumulate(const Shard* shard, Algo::Result* result) override;
    // The header step of open: setupHeader.
    void initHeader() final { setupHeader(); }
    // FILTER lines, FORMAT AF GQ GT PL, the INFO lines, the selected
    // annotations (the per-sample rank sums, PID and PGT with phasing), the
    // tumor column then the normal's, HENTROPY with ann_entropy.
    virtual void setupHeader();

    // The level of `dbgloc` for the region, 0 outside every debug region.
    static int regionDebugMask(const DebugRegion& region);
    static DebugLocations& debugLocations();
    // The engine's logger (tag "Rozo2Vade"), handed to the assembler.
    static Logger log;
    // How the novo engine runs the shared region machinery: long
    // well-mapped clips only, no mate links.
    static const TumorNormalRules& regionRules();
    // 'A' 0, 'C' 1, 'G' 2, 'T' 3, any other byte 4.
    static const uint8_t* baseIndex();
    // The base-error terms of a quality-30 base.
    static const double* QualTable();

    Param param;
    std::string tumorSample;
    std::string normalSample;
    int32_t tumorSampleId = -1;
    int32_t normalSampleId = -1;  // -1: no normal
    std::vector<std::string> cosmicPaths;
    std::vector<std::string> ponPaths;
    // dbSNP is the base's dbsnpPath and dbsnp cache.
    std::vector<std::unique_ptr<VCFCache>> cosmic;
    std::vector<std::unique_ptr<VCFCache>> pon;
    std::unique_ptr<PairHMM> hmm;
    std::string areaInfoPath;
    FILE* areaInfo = nullptr;  // created at open
    std::string hapBamPath;
    std::string hapBamCommandLine;               // the @PG CL of the realigned-read BAM
    std::unique_ptr<HapBamWriter> hapBamWriter;  // made by open
    // The region trimmer of 150, 20 and 25 bases; open sets both flags.
    ActiveRegionTrimmer trimmer;

private:
    void init();
};

// One shard: the VCF part (the base), the realigned-read BAM part and the
// area-information rows; parts not made stay empty.
class SomassemNovoBase::Result : public VariantCallAlgo::Result {
public:
    ShardPart hapBamPart;
    ShardPart areaInfoPart;
};

class SomassemNovo : public SomassemNovoBase {
public:
    using Param = SomassemNovoParam;

    SomassemNovo(AlgoContext* ctx, const std::string& name, const Param& param, const Inputs& inputs);

    // With a temporary output name, the VCF goes to a unique file of that
    // name in the run's temporary directory; then the base's open.
    void open() override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    // The base's lines, then FS and SOR, the depth and high-confidence
    // FORMAT lines and NLODF, PV, PV2; TLODLOWMQ, NLODLOWMQ and NLODFLOWMQ
    // from syn mode 1, PVLOWMQ and PVLOWMQ2 above syn mode 2: the INFO keys
    // each level writes.
    void setupHeader() override;

    Param novoParam;
    std::string tempOutputVcf;
};

// The per-thread worker. Per shard: start widens the needed range by the
// profile's reach and the region padding, each step runs the per-locus pass
// 100 bases behind the traversal and then the region loop, stop ends the
// profile at the shard's interval end.
class SomassemNovoBase::Engine : public VariantCallAlgo::Engine, public SomassemNovoBase::Param {
public:
    Engine(AlgoContext* ctx, SomassemNovoBase* algo);
    ~Engine() override;

    void start() override;
    void step(uint32_t begin, uint32_t end) override;
    VariantCallAlgo::Result* stop() override;

    // The per-locus pass over [first, end): each position's activity (1 for
    // an active position inside the work intervals or a given site) and
    // depth into the tracker and the depth window; the window's values stay
    // in activity, widths and depths for [first, refEnd) until the next pass.
    virtual void processLoci(uint32_t first, uint32_t end);
    // The region loop: every finished region the tracker releases (50 to
    // 300 bases) cut along the work intervals into pieces
    // (splitRegionByIntervals) and processed in genome order; needFrom then
    // follows the tracker's cut 100 bases behind.
    void processActiveRegions();
    // One piece, unless another shard takes it (takesPiece): the extended
    // region (100 bases each side, within
    // the contig), its reference and reads, the clips of well-mapped reads,
    // the given-alleles VarMap (a piece without a usable given record ends
    // there), the depth, assembly, trimming, and calcRegion when a
    // haplotype is left. A non-zero debug mask holds the debug lock for the
    // whole piece.
    void processRegion(const Interval& piece);
    // Whether the shard [shardStart, shardEnd) processes the piece: one that
    // starts inside it.
    static bool takesPiece(const Interval& piece, uint32_t shardStart, uint32_t shardEnd);
    // The piece with 100 bases each side, within [0, contigLength).
    static Interval extendPiece(const Interval& piece, uint32_t contigLength);
    // The reference window becomes the region's bases ([start, start + n)
    // for the n the reference has); the reads overlapping it and matching
    // no bit of read_mask are appended. No bases, no reads.
    void fetchRegion(const Interval& region, ReadList& reads);
    // The given-alleles VCF's records of `piece` into `varMap`: FILTER "."
    // or "PASS", alleles normalised (normalizeGivenSite), REF ending by the
    // extended region's end; one entry per ALT (hapIndex -1; ALT empty when
    // none is left). Their texts live in givenTexts until the next piece.
    void buildGivenVarMap(const Interval& piece, const Interval& extended, VarMap& varMap);
    // The assemblers the plan chooses (the assembler alone with given
    // alleles, whose haplotypes join its reads) into `result`.
    void assembleRegion(const Interval& extended, const Haplotype& reference, std::vector<ReadClip>& clips,
                        AssemblyResultSet& result, int depth, VarMap& given);
    // trimActiveRegionSimple of the algo's trimmer: the callable and padded
    // regions and the cut haplotypes (none when nothing is left).
    void trimRegion(const Interval& piece, AssemblyResultSet& assembled, Interval& callable, Interval& padded,
                    std::vector<std::unique_ptr<Haplotype>>& haplotypes);
    // One trimmed region: the haplotypes' events into `varMap`, the clips of
    // the padded region, likelihoods, realignment, the well-modelled marks,
    // the area records, the realigned-read BAM, the debug dumps, the calling
    // stage and the area-information line.
    void calcRegion(const Interval& piece, const Interval& callable, const Interval& padded, const Haplotype& reference,
                    const std::vector<const Haplotype*>& haplotypes, const ReadList& reads, VarMap& varMap);
    // The events of every haplotype into `varMap` (buildVariants of
    // TumorNormalRegion.h; in given mode only at positions already in the
    // map) and each haplotype's allele.
    static void buildVariants(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                              VarMap& varMap, std::vector<Allele>& haplotypeAlleles, bool givenMode);
    // Deletes the realigned reads of a region; their clips become empty.
    static void releaseRealignedReads(std::vector<ReadClip>& clips, std::vector<std::unique_ptr<RealignedRead>>& owned);
    // Marks the clips the likelihood step scores with CLIP_PASS_BASE_FILTER;
    // the others get NaN as the first cell of their row (rows of
    // haplotypes.size() cells).
    virtual void selectReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                             std::vector<int>& status, std::vector<double>& likelihoods);

    // The region's read-haplotype likelihoods (scoreRegionReads with
    // selectReads and the model of the algo): rows of haplotypes.size()
    // cells, in pool tasks of about phmm_chunk_size cells. `callable` only
    // names the region in the debug lines.
    void pairhmm(const Interval& callable, const Interval& padded, const std::vector<Allele>& haplotypes,
                 const std::vector<ReadClip>& clips, int debugMask, std::vector<int>& clipStatus,
                 std::vector<double>& likelihoods);
    // Every scored clip onto the reference through its best haplotype
    // (realignClips, Somassem's rules); the new reads are held in `owned`.
    void realign(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                 const std::vector<Allele>& haplotypeAlleles, const std::vector<double>& likelihoods, int debugMask,
                 std::vector<const Haplotype*>& outHaplotypes, std::vector<ReadClip>& clips,
                 std::vector<std::unique_ptr<RealignedRead>>& owned);
    // calcAreaInfo over the tumor's reads, the others' or both; `info.valid`
    // is the result.
    bool calc_area_info(const std::vector<Allele>& haplotypeAlleles, const std::vector<int>& haplotypeOrder,
                        const std::vector<double>& likelihoods, const std::vector<ReadClip>& clips,
                        const std::vector<int>& clipStatus, AreaInfo& info, bool countTumor, bool countOthers,
                        bool verbose) const;
    // The region's line in the shard's area-information part (none without
    // the file).
    void writeAreaInfo(const Interval& callable, const AreaInfo& info);

    // One candidate site of a region (calcLocusAlleles, Somassem's side,
    // with the given-alleles side when the engine has that input) into
    // `site`: its alleles padded at `cursor` (in paddedAlleles, sized by
    // countPaddedAlleleBytes before the region's first site), the haplotype
    // lists, the allele names and the read-allele likelihoods. The given
    // alleles' REF comes from the reference window, which must hold the
    // site's longest REF (std::logic_error otherwise). True when a clip
    // reaches the site.
    bool buildSiteAlleles(int pos, const std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypes,
                          std::vector<VarMapEntry>& entries, int debugMask, char*& cursor,
                          const std::vector<double>& likelihoods, std::vector<int>& clipStatus);
    // CLIP_PASS_DOWNSAMPLE on the site's eligible clips but the
    // contaminating fraction of each sample's informative ones
    // (ContaminationDownsampler at the site tolerance).
    void applyContaminationDownsampling(const std::vector<ReadClip>& clips, int debugMask,
                                        std::vector<int>& clipStatus);
    // Of two mates both covering the site, at most one keeps
    // CLIP_PASS_OVERLAP (Somassem's rules).
    void call_region_removeOverlap(int pos, const std::vector<ReadClip>& clips, int debugMask,
                                   std::vector<int>& mateIndex, std::vector<int>& clipStatus);
    // The site's statistics over the clips with every bit of `mask`. In syn
    // modes a normal genotype other than REF/REF replaces the REF cell of
    // every such tumor clip in the site's table, for every later reader.
    void calcSomInfo(const std::vector<ReadClip>& clips, const std::vector<int>& clipStatus, int mask, SomInfo& out,
                     int debugMask);
    // High-confidence read counts of alternate `altIndex` into `out`: tumor
    // alt, tumor ref, normal alt, normal ref, normal high-confidence alt and
    // ref. Tumor clips count without the mask (a NaN row never passes a
    // threshold); the high-confidence gap is hc_gap_factor times the mean
    // ALT-over-REF gap of the tumor's ALT-leaning reads, at least 0.1.
    void calcAltRefCnt(const std::vector<ReadClip>& clips, const std::vector<int>& clipStatus, int mask, int altIndex,
                       std::vector<int>& out, int debugMask);
    // knownGermlineRisk and annotateDbsnpId on the engine's caches, which
    // the region loop has advanced over the site.
    bool isGermlineAtRisk(int pos, int debugMask);
    void annotateDbsnp(int pos, VCFRecord& record, const Allele& siteRef, const Allele& alt);

    // The thresholds of the per-locus pass.
    TumorLocusSettings locusSettings() const;
    SomassemNovoBase* algo;
    ActivityTracker tracker;
    DepthWindow depthWindow;
    std::vector<std::unique_ptr<VCFCache>> cosmic;  // per-thread copies
    std::vector<std::unique_ptr<VCFCache>> pon;
    int32_t tumorSampleId = -1;
    int32_t normalSampleId = -1;
    FILE* areaInfo = nullptr;
    ShardPart areaInfoPart;
    std::unique_ptr<HapBamWriter> hapBamWriter;
    ShardPart hapBamPart;
    // SomassemNovo's settings of its engine (the defaults in the base's).
    int32_t synMode = 0;
    const SynThresholdTable* synThresholds = nullptr;  // the algo's, read in syn mode 4
    double hcGapFactor = 0.5;
    double tumorAfFloor = 0;
    double normalAfFloor = 0.2;

    // The current site, rebuilt by buildSiteAlleles; its padded alleles
    // live in paddedAlleles until the region's records are written.
    LocusAlleles site;
    std::vector<char> paddedAlleles;
    std::vector<const VCFCache::Event*> knownSiteEvents;
    std::vector<double> normalGenotypes;  // calcSomInfo's scratch

    // The reference window [refStart, refEnd) and its bases.
    std::vector<char> refBases;
    uint32_t refStart = 0;
    uint32_t refEnd = 0;
    uint32_t contigLength = 0;
    // The last region piece processed; empty at the shard start.
    uint32_t lastPieceStart = 0;
    uint32_t lastPieceEnd = 0;
    const Interval* shardItem = nullptr;
    int shardIntervalIndex = -1;
    Interval ownInterval;

    TumorLocusPass locusPass;
    std::vector<double> activity;
    std::vector<int> widths;
    std::vector<int> depths;
    std::vector<const VCFCache::Event*> givenEvents;
    std::deque<std::string> givenTexts;  // the current piece's normalised given alleles

    // The annotation step of one record: every clip without
    // CLIP_OVERLAPS_CALL gets NaN as its row's REF value in `readAlleles`
    // (rows of siteAlleles.size() + 1 cells), every site allele but
    // `altIndex` length 0; then every annotator of the algo runs on the
    // record (REF `recordRef`), and the repeat and the normal's ALT
    // base-quality sum go into `out`. Both changes stay for the caller to
    // undo.
    void annotateSite(uint32_t pos, const Allele& recordRef, const std::vector<ReadClip>& clips,
                      std::vector<double>& readAlleles, std::vector<Allele>& siteAlleles,
                      const std::vector<int>& clipStatus, int altIndex, VCFRecord& rec, SomCallStats& out);

    // The calling stage of one trimmed region (`callable` on the shard's
    // contig; its reads, clips with their status words and mate links,
    // haplotypes with their read-haplotype likelihoods and its VarMap, as
    // the region step made them): per VarMap position in the region the
    // site, its evidence reads and statistics, and a record per ALT that
    // passes the first LOD cuts (every ALT with given alleles), annotated
    // and filtered; then the region statistics and the records written in
    // order through writeBetweenBlocks. Each ALT is judged from the site as
    // it stood before the first ALT's annotation. With `phasing`, the
    // records are phased per sample before the region statistics and the
    // phase span goes to `phaseSpan`; syn modes 2 to 4 filter the records
    // (SynModeFilter.h). Timer "call_region".
    virtual void call_region(const Interval& callable, const Haplotype& refHaplotype, const ReadList& reads,
                             std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypes,
                             const AreaInfo& tumorInfo, const AreaInfo& normalInfo, int debugMask,
                             std::vector<int>& mateIndex, const std::vector<double>& likelihoods, VarMap& varMap,
                             std::vector<int>& clipStatus, int* phaseSpan);
    // The syn modes' evidence: every clip kept by the downsampling counts
    // for the low-mapping-quality statistics, and for the others too at
    // min_map_qual or more; mates are not resolved.
    void markSynEvidence(const std::vector<ReadClip>& clips, std::vector<int>& clipStatus) const;

    // The records of the region being called and their statistics, by index.
    std::vector<VCFRecord> regionRecords;
    std::vector<SomCallStats> regionStats;

private:
    // What the record steps of one site share.
    struct SiteCall {
        uint32_t pos = 0;
        const SomInfo* S = nullptr;    // over CLIP_PASS_OVERLAP
        const SomInfo* low = nullptr;  // over CLIP_ALLELE_PASS_OVERLAP_LOWMQ
        bool atRisk = false;
        double normalThreshold = 0;
        int numPass = 0;
    };
    // The record of site allele i, unless no informative tumor read sees it
    // outside given mode.
    void callAllele(const SiteCall& call, int i, const std::vector<ReadClip>& clips, std::vector<int>& clipStatus,
                    const AreaInfo& tumorInfo, const AreaInfo& normalInfo, int debugMask);
    // The region end: phasing, syn-mode post-filter, statistics, syn-mode
    // threshold FILTERs, FILTER column, the writes.
    void finishRegion(int* phaseSpan);

    std::vector<int> hapMarks;  // selectSupportedHaplotypes's, per region
    std::unique_ptr<SomPhaser> phaser;
    std::vector<int> altRefCounts, altRefCountsLow;
    std::vector<int> savedLengths;
    std::vector<double> savedRefCells;
};
