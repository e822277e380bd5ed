#pragma once
// Read-haplotype likelihoods under the pair hidden Markov model.
//
// PairHMM owns the likelihood model (PairHMMModel.h) that turns a read's
// qualities into the per-position inputs of an engine and corrects each read's
// row of results; the engines (PairHMMEngine.h) run the forward recurrences.
//
// computeLikelihoods fills a caller's row-major matrix of log10 likelihoods,
// one row per read clip and one column per haplotype. Callers may split their
// reads into disjoint ranges run as tasks of the pool: the PairHMM, its model,
// the clips and the haplotypes are only read, every thread computes on engines
// of its own (a float engine, and a double twin for pairs whose float result
// falls below -64.12), and each task writes only its own rows.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/Allele.h"

struct ReadClip;

class PairHMM {
public:
    class Engine;
    class Model;

    // Float results below this are recomputed with the thread's double engine.
    static constexpr double kFallbackThreshold = -64.12;

    explicit PairHMM(std::unique_ptr<Model> model);
    PairHMM(PairHMM&&) noexcept;
    PairHMM& operator=(PairHMM&&) noexcept;
    virtual ~PairHMM();

    // The pileup caller's indel model (it passes gap open 45, continuation 10).
    static PairHMM indel(uint8_t gapOpen, uint8_t gapContinuation);
    // The local-assembly callers' model; pcrIndelModel 0 none, 1 hostile,
    // 2 aggressive, 3 conservative.
    static PairHMM haplotype(int pcrIndelModel);
    // Two haplotype models: the reads of sample normalSampleIndex get one,
    // every other read the other.
    static PairHMM tumorNormal(int pcrIndelModel, int normalSampleIndex);

    // The model's setParams: applies the known keys, prints one line per
    // invalid value on standard error and returns false when there was one.
    // Call before the first computation.
    bool setParams(const std::map<std::string, double>& params);

    // Fills the rows of reads[first, last) of `out` (row j at out + j * H,
    // H = haps.size(), columns in the order of `haps`) with log10
    // P(read | haplotype). A row whose first entry is NaN on entry is left
    // alone; NaN in the first entry afterwards marks a poorly modelled read.
    // The reference column is the last haplotype with a non-zero mark.
    // dump: 0 none, < 0 every read and haplotype, k > 0 the single pair whose
    // flat index j * H + h is k - 1 (debug lines on standard error).
    // With no haplotype nothing is written.
    static void computeLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                   const std::vector<Allele>& haps, double* out, unsigned first, unsigned last,
                                   int dump);

    // A new engine for one of the names "drh", "frh", "dhr", "fhr" and the
    // same names followed by "sse" or "avx" ("fhravx"). Null for any other
    // name. Constructing an SSE4.1 or AVX engine throws std::runtime_error
    // when the processor or the operating system cannot run it, and switches
    // the calling thread to flush-to-zero. The caller owns the engine.
    static Engine* createEngine(const std::string& name);

    // The float engine this processor runs best: "fhravx" with usable AVX,
    // else "frhsse" with SSE4.1, else "frh". Its double-precision twin has
    // the same name with 'd' in place of the leading 'f'.
    static const char* defaultEngineName();

    // Fills the calling thread's engine slots when the primary one is empty:
    // the engine named by the environment variable `phmm`, else the
    // processor's default; the fallback is the 'd' twin of that name, none
    // when the name already begins with 'd'. Throws std::runtime_error for a
    // `phmm` value that names no engine, and what an engine's constructor
    // throws; the slots then stay empty.
    static void initEngines();
    // The calling thread's engines (null until initEngines or setThreadEngines).
    static Engine* primaryEngine();
    static Engine* fallbackEngine();
    // Replaces the calling thread's engines (either may be null); later
    // computations on this thread use them.
    static void setThreadEngines(std::unique_ptr<Engine> primary, std::unique_ptr<Engine> fallback);

    // One read's debug line: "%s\t%u-%u\t" (name, reference begin + 1,
    // reference end), the clip's bases, TAB, the base qualities as quality +
    // 33, TAB, the insertion and the deletion quality characters separated by
    // a TAB, newline. quals, ins and del start at the clip's first base.
    static void dumpRead(FILE* out, const ReadClip& clip, const uint8_t* quals, const char* ins, const char* del);

    std::unique_ptr<Model> model;
};

// The likelihood model between a read and the engine. Shared read-only by
// every thread once setParams has run.
class PairHMM::Model {
public:
    // Applies the entries whose names it knows; false when one was invalid.
    virtual bool setParams(const std::map<std::string, double>& params) = 0;
    virtual ~Model();
    // Bytes of the engine's qualBuffer needed for reads up to maxReadLen.
    virtual int mapIndex(int maxReadLen) const;
    // Loads `engine` with the per-position qualities of the clip (setQuals
    // for positions 0 .. eoff - soff - 1); with `dump` also writes the read's
    // debug line on standard error.
    virtual void prepareRead(const ReadClip& clip, Engine& engine, bool dump) const = 0;
    // Corrects the read's row of nHaps log10 likelihoods in place; refIndex
    // is the reference column or -1.
    virtual void adjustLikelihoods(const ReadClip& clip, double* row, int nHaps, int refIndex) const = 0;
};
