#pragma once
// The multi-k-mer assembler: one k-mer graph at the smallest k-mer size,
// grown one size at a time into a k-mer path graph whose paths are the
// haplotypes.
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/HaplotypeInfo.h"

namespace GRAPH {
class KmerPathGraph;
}

// The settings of parameter estimation: how sure the assembler must be not
// to lose a k-mer of an allele that a given fraction of the reads carries.
struct MultiKmerParam {
    double alleleFraction = 0.2;     // share of the reads expected to carry an allele
    double missingRate = 1e-9;       // accepted probability of losing one of its k-mers
    double log10MissingRate = -9.0;  // log10(missingRate)
    double zScore = 3.0;             // standard normal quantile of 1 - missingRate
    int32_t depthThreshold = 200;    // smallest expected depth at which estimation runs

    // Fills `record` for the smallest k-mer size k, the prune factor p, the
    // allele fraction f, the missing rate m and the read length L:
    // depthThreshold is the first depth of 10, 15, 20, ... at which fewer
    // than p reads cover a k-mer with a probability below m, and zScore the
    // first z of 3.0, 3.2, 3.4, ... (summed step by step) whose normal
    // distribution function exceeds 1 - m (or reaches 1 when 1 - m rounds
    // to 1). Throws std::invalid_argument, leaving `record` alone, when a
    // read of length L cannot cover a k-mer of size k (k >= L), when f is
    // not in (0, 1] or m not in (0, 1): those searches would never end.
    static void configure(int k, int p, MultiKmerParam& record, double f, double m, double L);
};

// log10 of the probability that fewer than `count` of `depth` reads cover a
// k-mer when each does with log10 probability `log10Cover`: the binomial
// terms of 0 .. count - 1 successes summed with log10AddApprox (only the
// term of 0 successes for a count of 1 or less). 0 (certain) when count
// exceeds depth or no read can cover the k-mer (probability 0, NaN).
double log10FewerCovering(int depth, double log10Cover, int count);

// The count of reads expected to cover a k-mer of an allele at least, with
// probability 1 - missingRate, at read depth `depth` and per-read cover
// probability `cover`: with lambda = depth * cover below 100 the smallest g
// whose Poisson distribution function reaches missingRate, else the integer
// part of lambda - zScore * sqrt((1 - cover) * lambda).
int32_t expectedCoverCount(double depth, double cover, double missingRate, double zScore);

// What one assembly attempt leaves: status 0 when nothing was assembled,
// 2 with the final k-mer path graph and the haplotypes of the isolated
// k-mers met while growing it.
struct AssembleResult {
    AssembleResult();
    ~AssembleResult();
    AssembleResult(const AssembleResult&) = delete;
    AssembleResult& operator=(const AssembleResult&) = delete;

    int32_t status = 0;
    std::unique_ptr<GRAPH::KmerPathGraph> graph;
    std::unique_ptr<std::vector<HaplotypeInfo>> isolatedHaplotypes;
};

class MultiKmerAssembler : public AssemblerBase {
public:
    // As HCLocalAssembler::addReads, with the region's activity values (one
    // per reference position from the reference haplotype's start). With
    // maskInactiveMismatches, an aligned read base that differs from the
    // reference haplotype where the activity value is at least
    // activityThreshold gets quality 0, so it ends a run of usable bases.
    // The debug dump also lists the positions whose value is below the
    // threshold.
    std::unique_ptr<GRAPH::ReadSequenceList> addReads(const std::vector<ReadClip>& clips, const Haplotype* ref,
                                                      const std::vector<const Haplotype*>& given, FILE* debugFile,
                                                      int minLength, const std::vector<double>& activity);

    // Adds the reference haplotype, then the haplotypes of the assembled
    // k-mer path graph. maxKmerSize first grows to the longest read run of
    // the list; with minDepth at depthThreshold or more, estimateParameter
    // runs with the average read run length. A std::exception of the
    // assembly is logged at ERROR when debugFlags is not 0; the set then
    // holds the reference haplotype alone.
    void runLocalAssembly(const GRAPH::ReadSequenceList& list, const Haplotype* ref,
                          AssemblyResultSet& result) override;

    // Copies the record into `param` and sets minDepth.
    void setParam(const MultiKmerParam& record, int depth);

    // From the average read length n, raises minKmerSize by steps of 5
    // while 0.6 n exceeds it and a k-mer 5 bases longer is still missed by
    // fewer than pruneFactor of minDepth reads with at most the missing
    // rate; then raises pruneFactor (never lowers it) to the count
    // expectedCoverCount gives for the last size, at most maxPruneFactor.
    void estimateParameter(int averageReadLength);

    // One k-mer graph at minKmerSize, pruned, converted into a k-mer path
    // graph and grown one size at a time up to maxKmerSize (further while
    // the graph has a cycle or a long indel; less when its next topology
    // change lies at or beyond maxKmerSize). Status 0 without a graph: the
    // reference is shorter than maxKmerSize, maxKmerSize is below
    // minKmerSize, or the pruned graph has more than maxNonPathVertices
    // branching vertices (warned on the "HCAssembler" logger).
    std::unique_ptr<AssembleResult> assemble(const GRAPH::ReadSequenceList& list, const Haplotype& ref);

    // The haplotypes of an assembled region: every path of the result's
    // graph and its isolated-k-mer haplotypes; with more than
    // maxHaplotypes of them, the best ranked by the entries of `list` they
    // contain (unless haplotypes times entries reaches 1e8, which is only
    // warned about); then their cigars (computeCigarIterative with
    // coalignHaplotypes, else computeCigar) add them to `result`. A
    // std::exception of the selection or the cigars ends the step, logged
    // when debugFlags is not 0; what was added stays.
    void findHaplotype(AssembleResult& assembled, const Haplotype& ref, AssemblyResultSet& result,
                       const GRAPH::ReadSequenceList& list);

    int32_t minKmerSize = 10;             // the k-mer size of the initial graph
    int32_t maxKmerSize = 10;             // grown to, under normal conditions
    int32_t maxIndelDifference = 100;     // tolerance of the long-indel test
    int32_t maxHaplotypes = 16;           // kept when more paths are found
    int32_t maxNonPathVertices = 100000;  // branching vertices the initial graph may have
    int32_t minDepth = 10;                // expected read depth of the region
    MultiKmerParam param;
    double activityThreshold = 0.0;  // 90.0 when the caller masks
    bool maskInactiveMismatches = false;
    bool trimDanglingClips = false;  // realign dangling haplotypes whose clips land inside the reference
    bool coalignHaplotypes = false;  // align each haplotype to the one added before it
};
