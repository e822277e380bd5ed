#pragma once
// What the reads of one region show at each reference position, for the
// feature-graph assembler: per position the allele texts the reads carry
// and how many carry each (PositionFeatures), the high-quality soft-clipped
// ends anchored there (ClipTable), and those ends aligned back onto the
// reference (ClipGroup). Positions whose well-supported alleles disagree
// with each other are features; a position with one well-supported allele
// that is not the reference base is a single feature.
//
// An allele text is what one read shows at one reference position: one base
// (the read's base there), the empty text (the read deletes the position),
// or two and more bases (bases the read inserts in front of the position,
// followed by its base there). Everything works on one region [start, stop)
// whose reference bases are given from `start` on.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "readdata/read/ReadClip.h"

class Read;

// The settings of the feature-graph assembler, owned by its caller.
struct FeatureGraphParam {
    uint32_t minReadLength = 10;      // query bases a clip needs
    uint32_t minMappingQuality = 20;  // mapping quality a read needs
    uint32_t fg_min_base_qual = 15;   // a base counts only above this quality (at most 255)
    int32_t fg_min_depth = 0;         // fewer observations: no feature
    int32_t fg_min_indel_support = 2;
    double fg_min_indel_ratio = 0.01;  // of the depth, for alleles that are not one base
    int32_t fg_min_snp_support = 2;
    double fg_min_snp_ratio = 0.01;           // of the depth, for one-base alleles
    uint32_t fg_min_scaffold_support = 0;     // reads a scaffold needs
    uint32_t fg_max_haplotype = 128;          // colours (haplotypes) kept
    bool realignHaplotypes = true;            // realign every built haplotype to the reference
    bool fg_extend_softclip = true;           // use high-quality soft clips
    int32_t fg_extend_softclip_thresh = -10;  // least alignment score per clip base
};

struct AlleleSupport {
    std::string allele;
    int32_t support = 0;
};

struct PositionFeatures {
    uint32_t pos = 0;
    char refBase = 0;
    int32_t depth = 0;                   // observations added, one per add call
    std::vector<AlleleSupport> alleles;  // in the order first added
    std::map<std::string, int32_t, std::less<>> alleleIndex;

    // A new text enters with support 1, a known one gains 1; depth + 1.
    void addReadAllele(std::string_view text) { addAllele(text, 1); }
    // A new text enters with support n, a known one gains n; depth + 1 (not n).
    void addAllele(std::string_view text, int32_t n);
    // The index of `text` in `alleles`, or -1.
    int32_t findAllele(std::string_view text) const;
};

// Longer texts first, then plain string order.
struct ClipTextOrder {
    bool operator()(const std::string& a, const std::string& b) const {
        if (a.size() != b.size()) return a.size() > b.size();
        return a < b;
    }
};
using ClipMap = std::map<std::string, std::vector<const Read*>, ClipTextOrder>;

struct ClipTable {
    // Leading soft clips of reads whose aligned part starts at this position,
    // stored reversed (the base next to the aligned part first).
    ClipMap leading;
    // Trailing soft clips of reads whose aligned part ends just before this
    // position, stored forward.
    ClipMap trailing;
};

// Clip texts of one anchor that agree with one another, aligned to the
// reference beside the anchor.
struct ClipGroup {
    std::string clipText;                                   // as stored in the ClipTable
    std::vector<const Read*> reads;                         // sorted by address
    std::vector<std::pair<int32_t, std::string>> features;  // (position, allele) in walk order; empty when rejected
};

struct ClipGroups {
    std::vector<ClipGroup> leading;
    std::vector<ClipGroup> trailing;
};

// The per-position tables of [start, stop) from the clips, in clip order.
// A clip is used when it has at least minReadLength query bases, its read
// at least minMappingQuality and a clear status bit 0, and its reference
// span overlaps the region. Nothing happens when start equals stop.
void collectReadFeatures(uint32_t start, uint32_t stop, const std::vector<ReadClip>& clips, const char* refBases,
                         std::vector<PositionFeatures>& table, std::vector<ClipTable>& clipTable, uint32_t minBaseQual,
                         bool extendSoftclip, uint32_t minReadLength, uint32_t minMappingQuality);

// Keeps the alleles of every position that pass the support limits and
// appends the positions with two or more of them to `features`, those with
// one that is not the reference base to `singleFeatures`.
void selectFeatures(const std::vector<PositionFeatures>& table, std::vector<PositionFeatures>& features,
                    std::vector<PositionFeatures>& singleFeatures, const FeatureGraphParam& param);

// Groups the clip texts of every anchor, aligns each group next to its
// anchor and adds the alleles of an accepted alignment to `table`, weighted
// by the group's reads. `groups` is cleared and gets one entry per position.
// Throws std::runtime_error "invalid cigar op " and "pos != s + i" for an
// alignment it cannot walk.
void extendSoftclips(uint32_t start, uint32_t stop, const char* refBases, const std::vector<ClipTable>& clipTable,
                     std::vector<PositionFeatures>& table, std::vector<ClipGroups>& groups, int32_t thresh);

// Turns an accepted alignment of a group's clip text (`cigar`, of the
// reversed text for a leading group) into alleles: each covered reference
// position gets the clip base aligned there (the empty text for a deleted
// one), inserted bases joining the position in front of them, added to
// `table` with the group's read count as support and recorded in the
// group's features. The walk begins at `walkStart`; a leading group's walk
// must end at its anchor. Throws std::runtime_error "invalid cigar op " for
// an operator other than M, I and D, and "pos != s + i" for a leading walk
// that misses the anchor.
void walkClipGroup(uint32_t start, uint32_t stop, const char* refBases, const Cigar& cigar, bool leading,
                   uint32_t anchor, int64_t walkStart, std::vector<PositionFeatures>& table, ClipGroup& group);

// ---- The read walk shared with the scaffolds ------------------------------

// Whether collectReadFeatures uses the clip.
bool featureClipUsable(const ReadClip& clip, uint32_t start, uint32_t stop, uint32_t minReadLength,
                       uint32_t minMappingQuality);

// One usable clip prepared for its walks: the read's qualities indexed by
// query offset (the clip's own with the mate-overlap rule of
// ReadClip::getQuals over the clip) and the window [wbeg, wend).
class FeatureReadWalk {
public:
    // Prepares `clip`; the buffers are reused from clip to clip.
    void reset(const ReadClip& clip, uint32_t start, uint32_t stop);

    // The aligned start when the read's leading soft clip reaches into the
    // window and the start lies in the region, else -1.
    int64_t leadingAnchor() const;
    // The aligned end (raised to start) when it lies before the window's
    // end, else -1.
    int64_t trailingAnchor() const;
    // The high-quality run of the leading clip (reversed) / the trailing clip
    // (forward); empty when the base next to the aligned part is poor.
    void leadingClip(uint32_t minBaseQual, std::string& text) const;
    void trailingClip(uint32_t minBaseQual, std::string& text) const;

    // Walks the cigar over the window and hands every (position, allele
    // text) the read shows to `flush`, in reference order.
    void walkAlleles(uint32_t minBaseQual, const std::function<void(uint32_t, const std::string&)>& flush);

    const Read* read() const { return read_; }

private:
    const ReadClip* clip_ = nullptr;
    const Read* read_ = nullptr;
    const char* seq_ = nullptr;
    uint32_t start_ = 0, stop_ = 0;
    uint32_t wbeg_ = 0, wend_ = 0;
    int32_t lead_ = 0, trail_ = 0;  // soft-clipped bases at each end
    std::vector<uint8_t> quals_;    // by query offset
    std::vector<uint8_t> mateBuf_;
    std::string text_;
};
