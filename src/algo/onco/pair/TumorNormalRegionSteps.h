#pragma once
// The steps of one region piece that the tumor/normal assembly callers
// (Somassem2, Somassem and the novo engine of Somscan) run alike: local
// assembly by the assemblers the mode chooses, with the haplotypes of given
// alleles; the trim to the span of the assembled events; the read clips of
// the padded region with their mate links; the well-modelled marks; and the
// region's records in the realigned-read BAM.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/onco/pair/TumorNormalRegion.h"
#include "readdata/ReadList.h"
#include "readdata/read/ReadClip.h"

struct ActiveRegionTrimmer;
class AssemblyResultSet;
class HapBamWriter;
class Haplotype;
class Logger;
class RealignedRead;
struct FeatureGraphParam;
struct Interval;

// The assemblers' settings of one caller.
struct PieceAssembly {
    int assembleMode = 1;
    int resampleDepth = 10000;
    const std::vector<int>* kmerSizes = nullptr;  // read in place; none: no k-mer assembly
    int minBaseQual = 10;
    int pruneFactor = 2;
    int minDanglingLength = 0;
    const FeatureGraphParam* featureGraph = nullptr;
    // Somassem and the novo engine also list which clips each haplotype
    // explains (debug bit 0x4).
    bool showSupport = false;
    Logger* log = nullptr;  // the INFO lines of debug bit 0x4
};

// Assembles the extended region `window` into `result`. With given alleles
// (`hasGiven`) the k-mer assembler runs alone, whatever the mode, and
// `given` (their haplotypes) joins the read list; otherwise the mode and the
// depth against the resample depth choose (chooseAssemblers, the mode-4
// fall-back only without the multi-k-mer bit). Debug bit 0x4 of `debug`
// prints the region, the plan and the haplotypes on standard error.
void assemblePiece(const PieceAssembly& settings, const Interval& window, const Haplotype& ref,
                   const std::vector<ReadClip>& clips, const std::vector<const Haplotype*>& given, bool hasGiven,
                   AssemblyResultSet& result, int depth, int debug);

// The haplotype of each given allele of `varMap` with an alternate (entries
// of hapIndex -1, in key order): the reference of `ref` with the entry's
// REF replaced by its ALT, its cigar M, I or D, M against the region (one M
// for equal lengths), not the reference, score 0. The bases live in
// `buffer`, which must outlive `haps`.
void makeGivenAlleleHaplotypes(const TumorNormalVarMap& varMap, const Haplotype& ref, std::vector<char>& buffer,
                               std::vector<std::unique_ptr<Haplotype>>& haps);

// trimActiveRegionSimple of `trimmer` over `piece` with padding 100: the
// callable and padded spans and the cut haplotypes (none, spans unset, when
// no assembler ran or no haplotype carries an event). `debug` receives the
// trimmer's report.
void trimAssembledPiece(const ActiveRegionTrimmer& trimmer, const Interval& piece, const AssemblyResultSet& result,
                        Interval& callable, Interval& padded, std::vector<std::unique_ptr<Haplotype>>& trimmed,
                        FILE* debug);

// The clips of [span.start, span.end) with each clip's mate (-1 none). By
// base quality (`byMinBaseQual`): makeReadClips at `minBaseQual` in clip
// mode 2, ordered by ReadClip::operator< when `sortClips`, then mates paired
// by read name in clip order (a later clip of a name seen at clip j gets j,
// and j gets it). Otherwise makeReadClipsPaired.
void makeRegionClips(const Interval& span, const ReadList& reads, bool byMinBaseQual, int minBaseQual, bool sortClips,
                     std::vector<ReadClip>& clips, std::vector<int>& mateIndex);

// CLIP_WELL_MODELED on every clip with a usable row (first cell not NaN) of
// which some cell is at least -4 x min(ceil(0.02 x query length),
// maxErrorPerRead); rows of `haplotypes` cells.
void markWellModeled(const std::vector<ReadClip>& clips, const std::vector<double>& likelihoods, size_t haplotypes,
                     double maxErrorPerRead, std::vector<int>& status);

// The region's records into `writer` after flushing what lies 100 bases and
// more before `piece`: per haplotype of `haps` its HapRead tagged ZH,
// then every clip of `clips` (the realigned ones; not empty), ZH and ZR with
// its haplotype (-1 for a read written as it was). Without `before` and
// `status`, pushRealignedReads writes them. With them (the novo engine), a
// clip is written realigned only when it was and is CLIP_WELL_MODELED, else
// as `before` has it with its ends kept; a rejected row (NaN first) keeps
// the read's mapping quality, a realigned read takes realignedMapq of its
// row (at most 254, 0 with one haplotype), any other read 0.
void writeRealignedRegion(HapBamWriter& writer, const Interval& piece, const Haplotype& ref,
                          const std::vector<const Haplotype*>& haps, const std::vector<ReadClip>& clips,
                          const std::vector<double>& likelihoods, const std::vector<ReadClip>* before = nullptr,
                          const std::vector<int>* status = nullptr);

// Debug lines of a region's reads: per read "R<i>\t<N|T>\t<name>\t<pos + 1>\t
// <mapq>\t", its bases, a tab, its qualities + 33, a tab, its cigar.
void printReadLines(FILE* out, const ReadList& reads, int normalSampleId);
// printReadClipLine of every clip with its index and the read's qualities.
void printClips(FILE* out, const std::vector<ReadClip>& clips, int normalSampleId);

// The copy of a region's clips that realignment rewrites: mate links point
// at the copy's own entries.
std::vector<ReadClip> copyClips(const std::vector<ReadClip>& clips);
// Deletes a region's realigned reads (`owned`, one slot per clip); the clips
// that named them become empty.
void releaseRealigned(std::vector<ReadClip>& clips, std::vector<std::unique_ptr<RealignedRead>>& owned);
// Per haplotype "REF|HAP\t<start + 1>\t<length>\t<cigar>\t<bases>\n".
void printHaplotypeLines(FILE* out, const std::vector<const Haplotype*>& haps);
