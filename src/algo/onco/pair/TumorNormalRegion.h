#pragma once
// What the two tumor/normal assembly callers (Somassem2, Somassem) share of
// region genotyping, each difference chosen by the caller's rules: reads
// realigned to their most likely haplotype, the variant map of a region's
// haplotypes, the alleles and read-allele likelihoods of one locus, and the
// removal of overlapping mates at a locus.
//
// A clip's row of the read-haplotype matrix (H cells, H the haplotype
// count) starts with a NaN when the row is unusable: the sign-bit NaN for a
// clip the read filter rejected, the sign-clear one for a poorly modelled
// read. The read-allele matrix of a locus has A + 1 cells per clip,
// reference first.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/pair/TumorNormalClips.h"
#include "algo/onco/pair/TumorNormalSamples.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/Allele.h"

class Haplotype;
class Read;
class PairHMM;
class RealignedRead;
class thread_coop;
struct Interval;

// One event of one haplotype at a position of the region.
struct TumorNormalVarEntry {
    int32_t hapIndex = -1;
    const char* ref = nullptr;  // into the reference haplotype's bases
    int32_t refLen = 0;
    int32_t unused = 0;
    const char* alt = nullptr;
    int32_t altLen = 0;
    // kIndelEntry (or 0 for a substitution) when made; calcLocusAlleles
    // overwrites it with the number of reference bases it appended to alt.
    uint32_t word = 0;
};
constexpr uint32_t kIndelEntry = 0x80000000u;

// A region's events by 0-based reference position.
using TumorNormalVarMap = std::map<int, std::vector<TumorNormalVarEntry>>;

// A region's read-haplotype likelihoods, rows of hapAlleles.size() cells:
// `status` and `likelihoods` grow to the clips (new words 0, new cells 0.0),
// `select` marks the clips to score and rejects the others (NaN first
// cell), then the rows are filled, in pool tasks of about `chunkSize` cells
// when the region is larger (computeReadLikelihoods). Debug bit 0x10 prints
// `keptHeader` and `listKept` of every kept clip (a rejected clip with
// CLIP_PASS_BASE_FILTER is an internal error); bit 0x8 prints the size of
// `region`, dumps every read-haplotype pair and prints the cut.
void scoreRegionReads(const PairHMM* hmm, thread_coop* pool, int chunkSize, const Interval& region,
                      const std::vector<Allele>& hapAlleles, const std::vector<ReadClip>& clips, int debug,
                      std::vector<int>& status, std::vector<double>& likelihoods, const std::function<void()>& select,
                      const char* keptHeader, const std::function<void(size_t)>& listKept);

// Realigns each clip whose row is usable to its best haplotype (ties within
// 1e-4 to the lower index; the search starts from haplotype 0 or, by the
// rules, from none, leaving a row whose every cell is minus infinity
// alone): Smith-Waterman against that haplotype, projected onto the
// reference through the haplotype's cigar, indels left-aligned (by the
// rules only a cigar of one indel, an insertion moved only over matching
// bases; or always).
// A failed alignment (a clip without bases among them) leaves the clip
// alone. The clip then points at a
// RealignedRead held in `owned` (sized to the clips) and covers [0, its
// length) of it; a leading deletion moves the read's start instead of
// staying in the cigar. `outHaps` receives `haps` in order. Debug bit 0x10
// checks that every cigar covers the clip's bases (std::logic_error).
void realignClips(const TumorNormalRules& rules, const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                  const std::vector<Allele>& hapAlleles, const std::vector<double>& matrix, int debug,
                  std::vector<const Haplotype*>& outHaps, std::vector<ReadClip>& clips,
                  std::vector<std::unique_ptr<RealignedRead>>& owned);

// The events of every haplotype against `ref` into `varMap` (events with a
// base outside A, C, G, T skipped; two events of one haplotype at one start
// widened into one entry), and each haplotype's allele. In `givenMode`
// (the novo engine with given alleles) only events at positions the map
// already holds are added.
void buildVariants(const Haplotype& ref, const std::vector<const Haplotype*>& haps, TumorNormalVarMap& varMap,
                   std::vector<Allele>& hapAlleles, bool givenMode = false);
// The bytes calcLocusAlleles writes for the loci of `varMap` inside
// [region.start, region.end): per rewritten alternate its length plus the
// reference bases appended. Exact, so it must run before the region's first
// locus rewrites the entries.
size_t countPaddedAlleleBytes(const Interval& region, const TumorNormalVarMap& varMap);

// One locus's alleles. An alternate's mark is the number of reference bases
// appended to it to reach the locus's longest reference span. `alts`,
// `refEntries` and `readAlleles` are reused
// from locus to locus; `hapLists` (list 0 the reference allele's, a + 1
// alternate a's) and `texts` (the allele texts with their matrix columns,
// the reference first, the alternates sorted) are rebuilt per locus.
struct LocusAlleles {
    std::vector<Allele> alts;
    std::vector<std::pair<const char*, int>> refEntries;
    std::vector<double> readAlleles;  // clips x (alts + 1)
    std::vector<std::vector<int>> hapLists;
    std::vector<bool> hapMarks;  // all clear between calls
    const char* refBases = nullptr;
    int refLen = 0;  // the longest reference length at the locus
    std::vector<std::pair<std::string, int>> texts;
};

// The alleles of the locus at `pos` from its entries (rewritten in place to
// the locus's longest reference span, their texts written at `writePos`,
// which moves past them), the haplotype list of each allele, the reach of
// every clip (CLIP_OVERLAPS_LOCUS, after clearing every bit above
// CLIP_WELL_MODELED) and the read-allele likelihoods: per clip and allele
// the best cell of the clip's row over the allele's haplotypes (minus
// infinity for an allele no haplotype carries), a NaN for a clip lacking any
// of the three low status bits or with a rejected row. True when a clip
// reaches the locus. Debug bit 0x100 lists the events and the likelihoods.
//
// `givenRef` (the novo engine with a given-alleles input: the reference
// bases at `pos`) turns on the given-alleles side: an entry of hapIndex -1 is
// a given allele, whose REF is read from `givenRef` (its own text lives in
// the sites file's record) and whose haplotype list stays empty unless
// haplotype events of the same bases join it; a haplotype event matching no
// given allele is dropped.
bool calcLocusAlleles(const TumorNormalRules& rules, int pos, const std::vector<ReadClip>& clips,
                      const std::vector<Allele>& hapAlleles, std::vector<TumorNormalVarEntry>& entries, int debug,
                      char*& writePos, const std::vector<double>& hapMatrix, std::vector<int>& status,
                      const TumorNormalSamples& samples, LocusAlleles& locus, const char* givenRef = nullptr);

// Keeps at most one clip of a mate pair that both cover the locus at `pos`
// among the clips with CLIP_PASS_DOWNSAMPLE: each such clip gets
// CLIP_PASS_OVERLAP, and of an overlapping pair the one the rules drop
// loses it (same best allele: the lower likelihood; different ones: both,
// or by the rules both for tumor reads and otherwise the one supporting the
// reference; best alleles within the rules' tolerance). `readAlleles` has `columns` cells per clip.
// `mateIndex` links every pair both ways again afterwards. A clip taking
// part with a NaN row is an internal error (std::logic_error).
void call_region_removeOverlap(const TumorNormalRules& rules, int pos, const std::vector<ReadClip>& clips, int debug,
                               std::vector<int>& mateIndex, std::vector<int>& status,
                               const std::vector<double>& readAlleles, size_t columns,
                               const TumorNormalSamples& samples);

// Lists the clips `take` selects, the tumor's first: per clip the line
// "R<i> <name>\t<start + 1>\t<query length>\t<cigar>\t<N|T>\n", then
// with `row` its `columns` values (in the rules' likelihood format) and a
// newline.
template <class Take>
void listClipsBySample(FILE* out, const TumorNormalRules& rules, const std::vector<ReadClip>& clips,
                       const TumorNormalSamples& samples, const double* rows, size_t columns, Take take);
void printClipLine(FILE* out, const TumorNormalRules& rules, int index, const ReadClip& clip,
                   const TumorNormalSamples& samples, const double* row, size_t columns);
bool isTumorClip(const ReadClip& clip, const TumorNormalSamples& samples);
// "R<index>\t<N|T>\t<name>\t<refPos + 1>\t<mapq>\t<status << 16 | flag>\t"
// and bases [first, last) of `read`, then a tab and those `qualities` + 33
// when given, and a newline.
void printReadClipLine(FILE* out, int index, const Read& read, uint32_t refPos, int first, int last,
                       const uint8_t* qualities, int normalSampleId);

template <class Take>
void listClipsBySample(FILE* out, const TumorNormalRules& rules, const std::vector<ReadClip>& clips,
                       const TumorNormalSamples& samples, const double* rows, size_t columns, Take take) {
    for (int tumor = 1; tumor >= 0; --tumor)
        for (size_t i = 0; i < clips.size(); ++i)
            if (isTumorClip(clips[i], samples) == bool(tumor) && take(i))
                printClipLine(out, rules, int(i), clips[i], samples, rows ? rows + i * columns : nullptr, columns);
}
