#pragma once
// The likelihood models of PairHMM: how a read's base, insertion and deletion
// qualities become the engine's per-position inputs, and how a read's row of
// results is corrected.
//
// Qualities are phred values; every quality taken from a read is masked to
// its low 7 bits, insertion and deletion qualities arrive as phred + 33
// characters (BI / BD, or the shared default of 'N' = 45 for a read without
// them), and every value handed to the engine is below 128.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/vcalgo/PairHMM.h"

class Read;

// The pileup caller's model: gap-open qualities from homopolymer run lengths
// when the read has no BI / BD qualities, one gap-continuation quality for
// every position, no cap, threshold or floor; rows are left as computed.
class IndelModel : public PairHMM::Model {
public:
    IndelModel(uint8_t gapOpen, uint8_t gapContinuation);

    // Keys "indelGOP" and "indelGCP" (integers 0..255). A new indelGOP does
    // not rebuild gapOpenTable.
    bool setParams(const std::map<std::string, double>& params) override;
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const override;
    void adjustLikelihoods(const ReadClip& clip, double* row, int nHaps, int refIndex) const override;

    // Gap-open quality by homopolymer run length (index min(run, 19)):
    // gapOpen up to 3, then one less per base, not below 30.
    std::vector<uint8_t> gapOpenTable;
    uint8_t indelGOP;
    uint8_t indelGCP;
};

// The germline local-assembly callers' model.
class OptionKeySet;

class HaploModel : public PairHMM::Model {
public:
    explicit HaploModel(int pcrIndelModel);

    // Keys (applied in this order): "insQualCap", "delQualCap",
    // "constantGCP", "mapQualCap", "baseQualThresh" (integers 0..255),
    // "log10MismapRate", "maxErrorRatePerBase", "maxErrorsForRead",
    // "log10QualPerBase", "pcrErrorRate" (finite reals) and
    // "filterPoorlyModeledRead" (an int). Other names are ignored.
    bool setParams(const std::map<std::string, double>& params) override;
    // The same keys as a key=value option text ("phmm_param") declares them,
    // so that a name it does not know or a number outside a key's range is
    // refused where the option is read. Numbers are reals; an integer key's
    // value must still be whole (setParams).
    static const OptionKeySet& paramKeys();
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const override;
    // Floors every entry at the best non-reference value + log10MismapRate;
    // marks the read (NaN in row[0]) when even its best value, reference
    // included, lies below min(ceil(L * maxErrorRatePerBase),
    // maxErrorsForRead) * log10QualPerBase.
    void adjustLikelihoods(const ReadClip& clip, double* row, int nHaps, int refIndex) const override;

    // Copies of the unit that starts right after position i of bases[0, len),
    // counted forward from i + 1 and backward from i (unit length up to 8,
    // the first one with two forward copies). Needs i < len - 1.
    static int tandemRepeatCount(const char* bases, int len, int i);
    // Gap-open quality by tandem-repeat copy count (index min(count, 20)):
    // max(10, round(40 - e^(i / (pi * rate)) + 1)).
    static std::vector<uint8_t> makePcrGapOpenTable(double rate);

    int pcrIndelModel;
    double pcrErrorRate;
    std::vector<uint8_t> pcrGapOpenTable;  // empty: no PCR indel adjustment
    uint8_t insQualCap = 255;
    uint8_t delQualCap = 255;
    uint8_t constantGCP = 10;
    uint8_t mapQualCap = 0;       // 0: the read's mapping quality caps base qualities
    uint8_t baseQualThresh = 18;  // base qualities below it become 6
    double log10MismapRate = -4.5;
    double maxErrorRatePerBase = 0.02;
    double maxErrorsForRead = 2.0;
    double log10QualPerBase = -4.0;
    int filterPoorlyModeledRead = 1;
};

// The tumor/normal assembly callers' model: the reads of the normal sample
// (their read group's sample index) go to normalModel, whose base qualities
// are capped at 60, every other read to tumorModel.
class TumorNormalModel : public PairHMM::Model {
public:
    TumorNormalModel(int pcrIndelModel, int normalSampleIndex);

    // HaploModel keys; "normal:KEY" applies to normalModel only, "tumor:KEY"
    // to tumorModel only, a plain key to both. The normal map is applied only
    // when the tumor map was applied without error.
    bool setParams(const std::map<std::string, double>& params) override;
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const override;
    void adjustLikelihoods(const ReadClip& clip, double* row, int nHaps, int refIndex) const override;

    const HaploModel& modelFor(const Read& read) const;

    int normalSampleIndex;
    HaploModel tumorModel;
    HaploModel normalModel;
};
