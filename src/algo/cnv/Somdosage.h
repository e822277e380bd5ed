#pragma once
// "Somdosage": tumor/normal copy number over capture targets (hidden from
// the algo lists; runs and shows its help by name).
//
//     olvex -r ref.fa -i T.bam -i N.bam --interval targets.bed --algo Somdosage
//           --tumor_sample T --normal_sample N --tan_normal T.tn.tsv --cnv T.seg out
//
// The tumor's tangent-normal table and segment file (both written by `CNV`)
// are read while the run opens. During the traversal each engine counts the
// bases of the tumor's and the normal's reads at every position inside the
// run's intervals and keeps the positions where the normal is heterozygous:
// a HetPileup of the normal there and, where the tumor has counts too, one
// of the tumor. The shard lists are joined in shard order, so both lists end
// in genome order. close writes them as out_normal.het and out_tumor.het.
//
// Without read inputs open reads the tumor's sites from --tumor_het instead,
// and close segments them by their minor-allele fraction (AllelicFraction).
//
// A position whose reference base is not A, C, G or T gives no site at all:
// its reference count would be the N count, and the other count (the A, C,
// G and T bases less that) could go negative.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/cnv/HetPileup.h"
#include "readdata/Contig.h"
#include "readdata/ReadList.h"

class AllelicFraction;
struct CoverageTable;
class Segments;
class TargetWeightMatrix;
struct Target;

// The debug level of the tumor/normal copy-number code (the `debug` option):
// non-zero prints the settings and the progress lines of close.
extern std::atomic<int> somdosageDebugLevel;

// The counter index of a base letter: A 0, C 1, G 2, T 3 in either case,
// every other byte (N included) 4. Filled once, on the first construction
// of a Somdosage.
extern std::array<uint8_t, 256> baseCode;

class Somdosage : public Algo {
public:
    class Engine;
    class Result;

    // One interval of the run's list, 0-based and half-open.
    struct Span {
        uint32_t start = 0, end = 0;
    };

    // Parses the segment and loads tan_normal; throws std::invalid_argument
    // with the message of the first check that fails. In help mode prints
    // the usage and options.
    Somdosage(AlgoContext* ctx, int argc, char** argv);
    ~Somdosage() override;

    // Aligns the tangent-normal table to the reference contigs, reads the
    // segment file against it and finds both samples among the read groups.
    void open() override;
    // Writes the two het files.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    // The two-sided binomial test of the largest of `depth` base counts:
    // 2 P(X <= depth - largest) for X binomial(depth, 0.5), which exceeds 1
    // when the two halves are near equal. A normal site is heterozygous when
    // it is above pThresh.
    static double hetPValue(int depth, int largest);

    const std::string& outputPrefix() const { return outputPrefix_; }
    std::string normalHetPath() const { return outputPrefix_ + "_normal.het"; }
    std::string tumorHetPath() const { return outputPrefix_ + "_tumor.het"; }
    const std::vector<HetPileup>& normalHets() const { return normalHets_; }
    const std::vector<HetPileup>& tumorHets() const { return tumorHets_; }
    // After open: the table's targets in reference contig order (the first
    // run of rows of each contig the reference holds) and the tumor's
    // column, one value per target.
    const std::vector<const Target*>& targets() const { return targets_; }
    const Segments* cnvSegments() const { return cnvSegments_.get(); }
    // After close: the tumor's sites and their SNP segments.
    const AllelicFraction* allelicFraction() const { return allelicFraction_.get(); }

private:
    void printSettings() const;
    // The rows of the tangent-normal table in reference order (the first
    // run of each reference contig); a row past its contig's end throws,
    // naming the table's file and line. The rows left out (on contigs the
    // reference lacks, or apart from their contig's first run) are counted
    // in a warning.
    void alignTargets(const std::vector<Contig>& contigs, const std::map<std::string, int>& byName);
    void findSamples();
    void segmentTumorHets();
    void writeHets(const std::string& path, const std::vector<HetPileup>& list, bool header,
                   const char* openFailure) const;

    std::string outputPrefix_;
    std::string tumorHetPath_;
    std::map<std::string, std::vector<Span>, std::less<>> targetsByContig_;
    std::vector<const Target*> targets_;
    int readFlagMask_ = 0xF04;
    static constexpr int kLockedFlags = 0x204;
    bool noReadInputs_ = false;
    std::string tumorSample_, normalSample_;
    int tumorIndex_ = -1, normalIndex_ = -1;  // the samples' BamInputSet indexes
    std::vector<HetPileup> normalHets_, tumorHets_;
    int minMapQual_ = 30, minBaseQual_ = 20, minRawReads_ = 15;
    double pThresh_ = 0.05;
    std::unique_ptr<CoverageTable> tangentNormal_;
    std::string tangentNormalPath_;
    std::unique_ptr<double[]> tumorValues_;  // the segments point into it
    std::unique_ptr<Segments> cnvSegments_;
    std::unique_ptr<AllelicFraction> allelicFraction_;
    std::string cnvPath_;
    bool noMergeNeutral_ = false;
    int maxSnpIter_ = 25, minSnpWidth_ = 3;
    int numCopyRatioSamples_ = 100, numCopyRatioBurnin_ = 50;
    int numAlleleFractionSamples_ = 200, numAlleleFractionBurnin_ = 100;
    double copyRatioThresh_ = 2.0, alleleFractionThresh_ = 2.0;
    int segmentMergingIter_ = 2, resampleAfterIterations_ = 1;
};

class Somdosage::Result : public Algo::Result {
public:
    size_t memoryUsage() const override;

    std::vector<HetPileup> tumorHets, normalHets;
};

class Somdosage::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Somdosage* algo);

    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

    // The site test on counts A, C, G, T, N at a position with reference
    // base `refBase`: false when the site fails (depth with N below
    // min_raw_reads; for the normal, f = 0, f = d or no heterozygous call at
    // pThresh, f the largest and d the sum of the A, C, G and T counts).
    bool testSite(const int32_t counts[5], char refBase, int32_t& refCount, int32_t& altCount, bool isNormal);

private:
    // The least d - f at which a normal site of depth d is heterozygous
    // (d + 1 when none is).
    int32_t leastMinority(int32_t depth);
    // Counts the bases of `read` in [first, end) (one aligned block cut to
    // the window, `offset` the read offset of `first`) into `counts`, five a
    // window position, where the interval bitmap is set.
    void countBases(const Read& read, uint32_t first, uint32_t end, int32_t offset, uint32_t windowStart,
                    int32_t* counts) const;

    const Somdosage* owner_;
    std::vector<char> ref_;
    size_t targetCursor_ = 0;
    std::string contig_;
    const std::vector<Span>* spans_ = nullptr;         // the current contig's
    std::vector<uint8_t> inTarget_;                    // per window position
    std::vector<int32_t> tumorCounts_, normalCounts_;  // five per window position
    std::vector<HetPileup> normalHets_, tumorHets_;
    std::vector<int32_t> leastMinority_;  // by depth, -1 until found
    ReadList reads_;
};
