#pragma once
// Which alleles occur together on one molecule: every read's choice of
// allele at each feature of a region (its scaffold), counted over the reads,
// and the haplotype a vector of choices stands for (the region's reference
// with the chosen alleles and every single feature applied).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/assembler/FeatureTables.h"
#include "algo/assembler/Haplotype.h"

// Entry k: the index of an allele of feature k, or -1 when the read says
// nothing usable about feature k.
using Scaffold = std::vector<int32_t>;

// Entry by entry; at the first difference -1 ranks above every allele
// index, so scaffolds that set an earlier feature come first.
struct ScaffoldOrder {
    bool operator()(const Scaffold& a, const Scaffold& b) const;
};
// Scaffold -> number of reads.
using ScaffoldMap = std::map<Scaffold, int32_t, ScaffoldOrder>;

// The scaffold of every usable read of the region (consecutive clips of one
// read build one scaffold; a read that sets no entry has none), counted;
// scaffolds of fewer than minScaffoldSupport reads are removed. The read
// walk and its quality rule are those of collectReadFeatures; with
// extendSoftclip, the alleles that a read's soft-clip groups produced count
// as the read's too.
void collectScaffolds(uint32_t start, uint32_t stop, const std::vector<ReadClip>& clips, uint32_t minBaseQual,
                      const std::vector<PositionFeatures>& features, const std::vector<ClipGroups>& groups,
                      ScaffoldMap& scaffolds, uint32_t minScaffoldSupport, bool extendSoftclip, uint32_t minReadLength,
                      uint32_t minMappingQuality);

// Finds the feature at `pos`, searching from feature index `hint` (moved to
// where the search stopped); when `allele` is one of its alleles the
// scaffold's entry becomes its index, otherwise the entry is left as it is.
void setScaffoldChoice(const std::vector<PositionFeatures>& features, Scaffold& scaffold, uint32_t pos,
                       std::string_view allele, size_t& hint);

// A new scaffold enters with count 1; a known one gains 1.
void countScaffold(ScaffoldMap& scaffolds, const Scaffold& scaffold);

// "k:pos_allele+" for every set entry ("-" for the empty allele), for debug
// output.
std::string scaffoldToString(const Scaffold& scaffold, const std::vector<PositionFeatures>& features);

// The haplotype of `choices` (missing entries count as -1) and every single
// feature over the region `loc` (reference bases from loc.start on): its
// own bases, the cigar built from the alleles, isRef when every set choice is
// its feature's reference base and there are no single features, score 0,
// genomeLoc left for the caller. With `realign` the cigar is replaced by the
// haplotype's alignment to the reference when the aligner accepts it; a
// rejected alignment keeps the built cigar, which covers the region exactly.
// Throws std::runtime_error "p_scaffold == p_singleFeature" when a position
// is both a chosen feature and a single feature.
std::unique_ptr<Haplotype> makeFeatureHaplotype(const std::vector<PositionFeatures>& features,
                                                const std::vector<int32_t>& choices,
                                                const std::vector<PositionFeatures>& singleFeatures,
                                                const GenomeLoc& loc, const char* refBases, bool realign);
