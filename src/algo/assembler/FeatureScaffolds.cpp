/*
 * Records the feature alleles a read carries as a scaffold, counts equal scaffolds, and turns a
 * list of chosen alleles into haplotype bases with a cigar. collectScaffolds goes over the clips
 * once and fills one working scaffold, which it counts when the read changes, so the clips of a
 * read must be adjacent or they count as separate scaffolds. makeFeatureHaplotype merges two
 * feature lists, both sorted by position and without a common position.
 */
#include "algo/assembler/FeatureScaffolds.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/HaplotypeAlign.h"

namespace {

// The first group holding `read` (reads are sorted by address).
const ClipGroup* groupOf(const std::vector<ClipGroup>& groups, const Read* read) {
    // std::less gives pointers a total order, which a bare comparison of unrelated addresses does
    // not promise; the reads must be sorted by that same order.
    for (const ClipGroup& g : groups)
        if (std::binary_search(g.reads.begin(), g.reads.end(), read, std::less<>())) return &g;
    return nullptr;
}

}  // namespace

// An unknown entry sorts after every allele index, so {0,1} comes before {0,-1}, and that before
// {1,0}. When one scaffold is a prefix of the other, the shorter comes first.
bool ScaffoldOrder::operator()(const Scaffold& a, const Scaffold& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t k = 0; k < n; ++k) {
        if (a[k] == b[k]) continue;
        if (a[k] == -1) return false;
        if (b[k] == -1) return true;
        return a[k] < b[k];
    }
    return a.size() < b.size();
}

// Needs features in ascending position. hint carries the last index from call to call, so
// ascending positions cost one pass in total, and a step back restarts at 0. A position without a
// feature, or an allele the feature does not list, leaves the scaffold as it was.
void setScaffoldChoice(const std::vector<PositionFeatures>& features, Scaffold& scaffold, uint32_t pos,
                       std::string_view allele, size_t& hint) {
    if (features.empty()) return;
    if (hint >= features.size() || features[hint].pos > pos) hint = 0;
    while (hint < features.size() && features[hint].pos < pos) ++hint;
    if (hint >= features.size() || features[hint].pos != pos || hint >= scaffold.size()) return;
    const int32_t index = features[hint].findAllele(allele);
    if (index >= 0) scaffold[hint] = index;
}

void countScaffold(ScaffoldMap& scaffolds, const Scaffold& scaffold) { ++scaffolds[scaffold]; }

std::string scaffoldToString(const Scaffold& scaffold, const std::vector<PositionFeatures>& features) {
    std::string out;
    char buf[64];
    for (size_t k = 0; k < scaffold.size() && k < features.size(); ++k) {
        const int32_t choice = scaffold[k];
        if (choice < 0 || size_t(choice) >= features[k].alleles.size()) continue;
        // A feature 0 at 105 with T and a feature 2 at 130 with a deletion print as
        // 0:105_T+2:130_-+. The allele is appended apart from the buffer because its length has no
        // bound.
        snprintf(buf, sizeof buf, "%lu:%d_", static_cast<unsigned long>(k), int(features[k].pos));
        out += buf;
        const std::string& allele = features[k].alleles[size_t(choice)].allele;
        out += allele.empty() ? "-" : allele;
        out += '+';
    }
    return out;
}

void collectScaffolds(uint32_t start, uint32_t stop, const std::vector<ReadClip>& clips, uint32_t minBaseQual,
                      const std::vector<PositionFeatures>& features, const std::vector<ClipGroups>& groups,
                      ScaffoldMap& scaffolds, uint32_t minScaffoldSupport, bool extendSoftclip, uint32_t minReadLength,
                      uint32_t minMappingQuality) {
    // Also keeps the unsigned difference below from wrapping.
    if (stop <= start) return;
    const size_t n = stop - start;
    std::vector<int32_t> featureAt(n, -1);
    for (size_t k = 0; k < features.size(); ++k)
        if (features[k].pos >= start && features[k].pos < stop) featureAt[features[k].pos - start] = int32_t(k);
    Scaffold current(features.size(), -1);
    auto anySet = [&] { return std::any_of(current.begin(), current.end(), [](int32_t c) { return c >= 0; }); };
    size_t hint = 0;
    auto choose = [&](int64_t pos, std::string_view allele) {
        if (pos < int64_t(start) || pos >= int64_t(stop)) return;
        const int32_t k = featureAt[size_t(pos - start)];
        if (k < 0) return;
        hint = size_t(k);
        setScaffoldChoice(features, current, uint32_t(pos), allele, hint);
    };
    auto chooseClipGroup = [&](const std::vector<ClipGroup>& anchorGroups, const Read* read) {
        if (const ClipGroup* g = groupOf(anchorGroups, read))
            for (const auto& [pos, allele] : g->features) choose(pos, allele);
    };
    auto flush = [&](uint32_t h, const std::string& text) { choose(h, text); };

    FeatureReadWalk walk;
    const Read* previous = nullptr;
    for (const ReadClip& clip : clips) {
        if (!featureClipUsable(clip, start, stop, minReadLength, minMappingQuality)) continue;
        // The first clip of another read closes the scaffold of the read before. If nothing was
        // set, the working scaffold is still all -1 and needs neither counting nor clearing.
        if (clip.read != previous && anySet()) {
            countScaffold(scaffolds, current);
            std::fill(current.begin(), current.end(), -1);
        }
        previous = clip.read;
        walk.reset(clip, start, stop);
        // Later choices overwrite earlier ones at the same feature, so an allele from the walk
        // replaces one from the leading clip, and the trailing clip replaces both. An anchor
        // before start turns into a huge index and fails the size check.
        if (extendSoftclip) {
            const int64_t anchor = walk.leadingAnchor();
            if (anchor >= 0 && size_t(anchor - start) < groups.size())
                chooseClipGroup(groups[size_t(anchor - start)].leading, clip.read);
        }
        walk.walkAlleles(minBaseQual, flush);
        if (extendSoftclip) {
            const int64_t anchor = walk.trailingAnchor();
            if (anchor >= 0 && size_t(anchor - start) < groups.size())
                chooseClipGroup(groups[size_t(anchor - start)].trailing, clip.read);
        }
    }
    // No further read follows to close the last scaffold.
    if (anySet()) countScaffold(scaffolds, current);
    for (auto it = scaffolds.begin(); it != scaffolds.end();) {
        if (int64_t(it->second) < int64_t(minScaffoldSupport))
            it = scaffolds.erase(it);
        else
            ++it;
    }
}

std::unique_ptr<Haplotype> makeFeatureHaplotype(const std::vector<PositionFeatures>& features,
                                                const std::vector<int32_t>& choices,
                                                const std::vector<PositionFeatures>& singleFeatures,
                                                const GenomeLoc& loc, const char* refBases, bool realign) {
    const int64_t start = loc.start, stop = loc.stop;
    std::string text;
    Cigar cigar;
    int64_t at = start;
    bool isRef = singleFeatures.empty();
    // Each allele replaces exactly one reference position, so a longer deletion is a run of empty
    // alleles. With start 100, GTT at 103 first copies three reference bases as 3M, then adds its
    // own as 2I and 1M and moves on to 104. A position before that one is out of order or repeated
    // and throws.
    auto apply = [&](int64_t p, const std::string& allele) {
        if (p < at || p >= stop) throw std::invalid_argument("makeFeatureHaplotype: allele outside the region");
        if (p > at) {
            text.append(refBases + (at - start), size_t(p - at));
            appendCigarElement(cigar, uint32_t(p - at), kCigarMatch);
        }
        if (allele.empty()) {
            appendCigarElement(cigar, 1, kCigarDel);
        } else {
            text += allele;
            if (allele.size() > 1) appendCigarElement(cigar, uint32_t(allele.size() - 1), kCigarIns);
            appendCigarElement(cigar, 1, kCigarMatch);
        }
        at = p + 1;
    };

    size_t k = 0, s = 0;
    // Features without a choice, or beyond the end of choices, are skipped and keep their
    // reference bases.
    auto nextChosen = [&] {
        while (k < features.size() && (k >= choices.size() || choices[k] < 0)) ++k;
        return k < features.size();
    };
    for (;;) {
        const bool haveChoice = nextChosen();
        const bool haveSingle = s < singleFeatures.size();
        if (!haveChoice && !haveSingle) break;
        if (haveChoice && haveSingle && features[k].pos == singleFeatures[s].pos)
            throw std::runtime_error("p_scaffold == p_singleFeature");
        if (haveChoice && (!haveSingle || features[k].pos < singleFeatures[s].pos)) {
            const PositionFeatures& f = features[k];
            if (size_t(choices[k]) >= f.alleles.size())
                throw std::invalid_argument("makeFeatureHaplotype: choice is not an allele of its feature");
            const std::string& allele = f.alleles[size_t(choices[k])].allele;
            // Choosing the reference base leaves the haplotype marked as reference, whereas a
            // single feature rules that out from the start.
            if (!(allele.size() == 1 && allele[0] == f.refBase)) isRef = false;
            apply(f.pos, allele);
            ++k;
        } else {
            const PositionFeatures& f = singleFeatures[s];
            if (f.alleles.empty()) throw std::invalid_argument("makeFeatureHaplotype: single feature without allele");
            apply(f.pos, f.alleles[0].allele);
            ++s;
        }
    }
    if (stop > at) {
        text.append(refBases + (at - start), size_t(stop - at));
        appendCigarElement(cigar, uint32_t(stop - at), kCigarMatch);
    }

    auto hap = std::make_unique<Haplotype>();
    hap->setBases(text.data(), text.size());
    hap->isRef = isRef;
    hap->score = 0;
    hap->cigar = std::move(cigar);
    if (realign) {
        // A rejected alignment has no placement on the reference; the built
        // cigar stays, since it covers the region exactly.
        Cigar aligned;
        if (alignHaplotypeToRef(refBases, int32_t(stop - start), hap->bases, int32_t(hap->len), aligned))
            hap->cigar = std::move(aligned);
    }
    return hap;
}
