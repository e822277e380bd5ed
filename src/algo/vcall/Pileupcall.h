#pragma once
// Pileupcall: the germline pileup caller. Without local assembly it
// genotypes SNVs from per-base likelihoods of the aligned reads (looked up in
// tables built once per algo) and indels from read-versus-haplotype
// likelihoods of the pair HMM, for one or more samples at one ploidy.
//
//     olvex -i in.bam -r ref.fa --algo Pileupcall [options] out.vcf[.gz]
//     olvex --algo Pileupcall --merge out.vcf[.gz] PARTIAL...   (no reads, no reference)
//
// The algo object parses its options, builds the shared PairHMM and the
// likelihood tables (PileupLookup) and hands out engines. Per window an
// engine accumulates, for each output sample and window position, one row
// of log10 genotype likelihoods over the ten (at ploidy 2) genotypes of the
// four bases, plus the depth and deletion counts; genotypeSnp turns one
// position's rows into a site. Indels (PileupIndel.cpp): the reads' cigars
// name candidate insertions and deletions per anchor base; genotypeIndel
// builds one haplotype per candidate and scores every covering read against
// the reference and the candidates with the pair HMM.
//
// Threads: the tables and the PairHMM are built on the main thread during
// construction and only read afterwards; every engine owns its workspace.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcalgo/AlleleCount.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "readdata/ReadList.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/Allele.h"

class PairHMM;
class Read;
struct CigarCursor;

// Base letter to code: 'A' 0, 'C' 1, 'G' 2, 'T' 3, every other byte (lower
// case included) 4.
constexpr std::array<uint8_t, 256> makePileupBaseCodes() {
    std::array<uint8_t, 256> codes{};
    for (auto& c : codes) c = 4;
    codes['A'] = 0;
    codes['C'] = 1;
    codes['G'] = 2;
    codes['T'] = 3;
    return codes;
}
inline constexpr std::array<uint8_t, 256> kPileupBaseCode = makePileupBaseCodes();

// The caller's settings, copied into every engine.
struct PileupParam {
    int var_type = VARTYPE_SNP;         // 1 SNPs, 2 indels, 3 both
    int min_base_qual = 17;             // after capping by the mapping quality; also the indel reads' least MAPQ
    int ploidy = 2;                     // of every sample
    uint32_t read_flag_mask = 0x50704;  // flag and status bits of reads not fetched
    uint32_t lockedFlagBits = 0x40204;  // mask bits the option cannot change
};

// Log10 likelihoods of one base observation (single rows) or of two mates'
// observations of one position (paired rows, ploidy 2 only) for every
// genotype of the four bases, in GenotypeIndex order. Rows are
// `genotypeStride` doubles (the genotype count rounded up to even, the
// padding 0) and 16-byte aligned, so that they are added two doubles at a
// time.
struct PileupLookup {
    PileupLookup() = default;
    ~PileupLookup();
    PileupLookup(const PileupLookup&) = delete;
    PileupLookup& operator=(const PileupLookup&) = delete;

    // Builds the tables for param.ploidy and param.min_base_qual, under the
    // timer "init_lookup". The tables of ploidy 2 take 83,968,000 bytes.
    static void init(PileupLookup& lookup, const PileupParam& param);
    // Frees the rows; the pointers become null.
    void release();
    // Bytes the rows take.
    size_t tableBytes() const;

    // Row of an observed base code c <= 3 at quality q.
    const double* singleRow(int q, int c) const { return single[q * 4 + c]; }
    // Row of two observations (ploidy 2); a quality 0 stands for none.
    const double* pairedRow(int q1, int q2, int c1, int c2) const {
        return paired ? paired[q1 * 4096 + q2 * 16 + c1 * 4 + c2] : nullptr;
    }

    int ploidy = 0;
    int genotypeStride = 0;
    int minBaseQual = 0;
    double* rows = nullptr;  // owned, freed with free()
    const double* single[256 * 4] = {};
    std::unique_ptr<const double*[]> paired;  // 256 * 256 * 4 * 4 entries, ploidy 2 only
};

// Adds row `src` to row `dst` (`stride` doubles, even, both 16-byte
// aligned): SSE2 two-double adds, unrolled for rows of 10.
void addPileupRow(double* dst, const double* src, int stride);
// The same addition one double at a time.
void addPileupRowPlain(double* dst, const double* src, int stride);

// The window [wb, we) of a read narrowed where its mate's fragment ends:
// for a short insert (0 < |t|, t <= 100) of a pair mapped on opposite
// strands, a reverse read starts no earlier than its mate, a forward read
// ends at its start + |t|.
void mateOverlapClip(const Read& read, uint32_t& wb, uint32_t& we);

// Adds the bases of one match segment [segmentBegin, segmentEnd) of `read`
// (its cursor `c` positioned on the segment) to the sample's rows:
// per position x whose reference base is not 'N', the single row of the
// read's base at quality min(base quality, MAPQ) when that is at least
// lookup.minBaseQual and the base is A, C, G or T; the depth of x gains 1
// whatever the base. Rows and counts are indexed by x - windowBegin;
// `refWindow` holds the window's bases from windowBegin; `siteCounts` two
// ints per position (depth, deletions).
void addBaseLikelihoods(const Read& read, const CigarCursor& c, uint32_t windowBegin, uint32_t segmentBegin,
                        uint32_t segmentEnd, const char* refWindow, int32_t* siteCounts, double* sampleRows,
                        const PileupLookup& lookup, void (*addRow)(double*, const double*, int) = addPileupRow);

class Pileupcall : public VariantCallAlgo {
public:
    using Param = PileupParam;
    class Engine;

    Pileupcall(AlgoContext* ctx, int argc, char** argv);
    ~Pileupcall() override;

    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    Param param;
    std::unique_ptr<PairHMM> hmm;  // null in merge and help mode
    PileupLookup lookup;
};

class Pileupcall::Engine : public VariantCallAlgo::Engine, public Pileupcall::Param {
public:
    Engine(AlgoContext* ctx, Pileupcall* algo);
    ~Engine() override;

    // One window: with a given file only its sites (the window narrowed to
    // them), then the reference (padded by 200 bases when indels are
    // called), the window's known sites, its reads of the called samples,
    // their likelihoods (overlapping mates combined at ploidy 2), then every
    // position that is not 'N', has depth and few deletions (deletions <= 5 %
    // of depth + deletions) genotyped; in emit mode all every such position
    // is genotyped, and given sites without data are written without
    // likelihoods.
    void step(uint32_t begin, uint32_t end) override;

    // Reads the given file's records of [begin, end) into the three site
    // maps (trimmed, classified, the first usable record of a position
    // winning) and narrows [begin, end) to the positions they name when the
    // window has records. False when no site is to be visited.
    bool collectGivenAlleles(uint32_t& begin, uint32_t& end);
    // Room for `length` window positions (grows only), the first `length`
    // rows of every sample and the counts zeroed.
    void resetWorkspace(int length);
    // Adds reads one at a time (mates not combined) to the rows and counts
    // of the window [begin, end); refWindow must hold the window's bases.
    void addSingleReads(const ReadList& reads, uint32_t begin, uint32_t end);
    // Adds overlapping mate pairs (each pair's two reads next to each other
    // in `pairs`): a position both mates read adds one paired row.
    void addMatePairs(const ReadList& pairs, uint32_t begin, uint32_t end);
    // Genotypes position p of the window [begin, end) and writes at most one
    // record. The reference base must be A, C, G or T for a site to be
    // genotyped.
    void genotypeSnp(uint32_t p, uint32_t begin, uint32_t end, const ReadList& reads);
    // Fills indelSites with the window's insertions and deletions that
    // enough reads show: per sample an event counts where it is at least a
    // quarter of the reads covering its anchor; an anchor needs more than
    // four insertions or deletions over all samples, an allele more than four
    // supporting reads and bases A, C, G, T only; anchors in the contig's
    // first 80 bases or within 80 bases of the fetched end are left out.
    // Insertions seen at a read's end count for the longer alleles they
    // begin. siteCounts serves as scratch and is zero afterwards.
    void findIndelCandidates(const ReadList& reads, uint32_t begin, uint32_t end);
    // Genotypes the indel site anchored at a (a key of indelSites) from the
    // reads that cover it and writes at most one record, its alleles
    // starting at a.
    void genotypeIndel(uint32_t a, uint32_t begin, uint32_t end, const ReadList& reads);

    // Rows of output sample s at window offset i; counts of offset i.
    double* rowAt(int s, int i) const {
        return pileupLikelihoods + (static_cast<size_t>(s) * capacity + i) * lookup->genotypeStride;
    }
    int32_t* countsAt(int i) const { return siteCounts + 2 * static_cast<size_t>(i); }

    struct AllelePair {
        Allele ref;
        Allele alt;
    };

    const PairHMM* hmm;
    const PileupLookup* lookup;
    GenotypeIndex genotypeIndex;
    int capacity = 0;
    double* pileupLikelihoods = nullptr;  // owned, 16-byte aligned
    int32_t* siteCounts = nullptr;        // inside the same allocation
    const char* refWindow = nullptr;      // the window's first base
    std::map<uint32_t, std::vector<AllelePair>> indelSites;
    std::map<uint32_t, std::vector<AllelePair>> givenSnpSites;
    std::map<uint32_t, std::vector<AllelePair>> givenRefSites;
    std::vector<Allele> altAlleles;
    std::vector<GenotypeLikelihoods> genotypes;
    std::vector<char> haplotypeBuffer;
    std::vector<double> readLikelihoods;
    // The row addition; the plain loop can be put in for comparison.
    void (*addRow)(double*, const double*, int) = addPileupRow;

private:
    // The SNP side of position p: genotyped when it has depth and few
    // deletions (or in emit mode all); a given SNP site without them is
    // written without likelihoods in emit mode all.
    void snpSite(uint32_t p, uint32_t begin, uint32_t end, const ReadList& reads);
    // Writes the site p with `alts` and no likelihoods (QUAL missing).
    void emitWithoutLikelihoods(uint32_t p, const Allele& ref, std::vector<Allele> alts, const ReadList& reads);
    // Output column of a read's sample, -1 for none.
    int columnOf(const Read& read) const;
    // One read's cursor walk of [begin, end) after the mate-overlap clip,
    // laid out per position from `lo`: query offset, or -1 deletion, -2 none.
    void layoutRead(const Read& read, uint32_t begin, uint32_t end, uint32_t& lo, std::vector<int32_t>& where);

    std::vector<int32_t> whereA_, whereB_;
    // Indel scratch: per-sample coverage and event counts of the window's
    // anchors, the alleles seen per anchor with their support, and per scored
    // read its clip, output column and haplotype windows.
    std::vector<int32_t> indelCoverage_, indelEvents_;
    // Alleles by ref bases, then alt bases, each compared bytewise with a
    // proper prefix first.
    struct AlleleOrder {
        bool operator()(const AllelePair& x, const AllelePair& y) const;
    };
    std::map<uint32_t, std::map<AllelePair, int, AlleleOrder>> indelAlleles_;
    std::vector<ReadClip> indelClips_;
    std::vector<int> indelColumns_;
    std::vector<ReadClip> scoredClip_;
    std::vector<Allele> readHaplotypes_;
};
