/*
 * Reduces the aligned reads of one region to per-position allele counts and picks out the
 * positions where alleles compete or replace the reference base. collectReadFeatures rebuilds the
 * tables and sends every usable clip through one FeatureReadWalk, whose reset must come before its
 * other methods. extendSoftclips then aligns the gathered clip texts and adds their alleles to the
 * same table, so selectFeatures has to run last to see them. Tables are indexed by position minus
 * start.
 */
#include "algo/assembler/FeatureTables.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SmithWaterman.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

// Scores of the clip alignments: a clip base pays for a mismatch twice what
// a match earns, so a clip of random bases falls below any usable threshold.
constexpr SMITHWATERMAN::AlignScores kClipScores = {25, -50, -110, -6};

// Soft-clipped bases at the start and at the end of the read (hard clips
// skipped).
void softClipLengths(const Read& r, int32_t& lead, int32_t& trail) {
    lead = trail = 0;
    int first = 0, last = r.nCigar - 1;
    while (first <= last && bam_cigar_op(r.cigarAt(first)) == BAM_CHARD_CLIP) ++first;
    while (last >= first && bam_cigar_op(r.cigarAt(last)) == BAM_CHARD_CLIP) --last;
    if (first <= last && bam_cigar_op(r.cigarAt(first)) == BAM_CSOFT_CLIP)
        lead = int32_t(bam_cigar_oplen(r.cigarAt(first)));
    // The strict comparison keeps a lone soft clip from counting at both ends: 10S gives lead 10
    // and trail 0, while 5H10S80M4S gives 10 and 4.
    if (last > first && bam_cigar_op(r.cigarAt(last)) == BAM_CSOFT_CLIP)
        trail = int32_t(bam_cigar_oplen(r.cigarAt(last)));
}

// Records an allele of a clip alignment at `pos`.
void recordClipAllele(uint32_t start, uint32_t stop, std::vector<PositionFeatures>& table, ClipGroup& group,
                      int64_t pos, const std::string& text) {
    // The walks stay inside the reference they were aligned to, which lies
    // in the region.
    if (pos < int64_t(start) || pos >= int64_t(stop)) throw std::logic_error("clip allele outside the region");
    table[size_t(pos - start)].addAllele(text, int32_t(group.reads.size()));
    group.features.emplace_back(int32_t(pos), text);
}

// Walks an accepted clip alignment into alleles. `clip` is in forward order;
// the elements are visited from the last to the first when `backwards`.
// Returns the position after the walk.
int64_t walkClipAlignment(uint32_t start, uint32_t stop, const char* refBases, const Cigar& cigar, bool backwards,
                          std::string_view clip, int64_t walk, std::vector<PositionFeatures>& table, ClipGroup& group) {
    // h and text hold an allele that is still open. It is recorded only when the next reference
    // position begins, because inserted bases that follow may still join it: 1M2I1M from 100 over
    // clip ACGT records ACG at 100 and T at 101.
    bool haveH = false;
    int64_t h = 0;
    std::string text;
    size_t used = 0;  // clip bases consumed
    auto nextBases = [&](size_t n) {
        // The aligner consumes every query base exactly once.
        if (used + n > clip.size()) throw std::logic_error("clip alignment longer than its clip");
        std::string_view part(clip.data() + used, n);
        used += n;
        return part;
    };
    const int n = int(cigar.size());
    for (int k = 0; k < n; ++k) {
        // A leading clip was aligned outwards from its anchor, so its operators are in reverse
        // order: 5M1D3M is walked as 3M, 1D, 5M along the forward reference.
        const uint32_t e = cigar[size_t(backwards ? n - 1 - k : k)];
        const uint32_t op = Cigar::op(e), L = Cigar::length(e);
        switch (op) {
            case kCigarIns:
                if (!haveH) {
                    haveH = true;
                    // An insertion ahead of any aligned base borrows the reference base before the
                    // walk: with walk at 100 and reference A at 99, inserted GG becomes AGG at 99.
                    // At the region's start no such base exists, so the inserted text stands
                    // alone.
                    if (walk > int64_t(start)) {
                        h = walk - 1;
                        text.assign(1, refBases[h - start]);
                    } else {
                        h = walk;
                        text.clear();
                    }
                }
                text += nextBases(L);
                break;
            case kCigarMatch:
            case kCigarDel:
                for (uint32_t j = 0; j < L; ++j, ++walk) {
                    if (haveH) recordClipAllele(start, stop, table, group, h, text);
                    haveH = true;
                    h = walk;
                    if (op == kCigarMatch)
                        text.assign(1, nextBases(1)[0]);
                    else
                        text.clear();
                }
                break;
            default:
                throw std::runtime_error("invalid cigar op ");
        }
    }
    if (haveH) recordClipAllele(start, stop, table, group, h, text);
    return walk;
}

// Groups one anchor's clip map: a text joins the first group made so far
// whose text is longer and begins with it.
void groupClips(const ClipMap& clips, std::vector<ClipGroup>& out) {
    const size_t first = out.size();
    // ClipTextOrder delivers longer texts first, so any longer text beginning with this one has
    // already been placed. With ACGT, ACC and AC, the last joins ACGT, the first match, and ACC
    // stays apart.
    for (const auto& [text, reads] : clips) {
        ClipGroup* home = nullptr;
        for (size_t g = first; g < out.size() && !home; ++g) {
            const std::string& t = out[g].clipText;
            if (t.size() > text.size() && t.compare(0, text.size(), text) == 0) home = &out[g];
        }
        if (home) {
            home->reads.insert(home->reads.end(), reads.begin(), reads.end());
        } else {
            ClipGroup& g = out.emplace_back();
            g.clipText = text;
            g.reads = reads;
        }
    }
    for (size_t g = first; g < out.size(); ++g) std::sort(out[g].reads.begin(), out[g].reads.end(), std::less<>());
}

}  // namespace

void PositionFeatures::addAllele(std::string_view text, int32_t n) {
    auto it = alleleIndex.find(text);
    if (it == alleleIndex.end()) {
        alleleIndex.emplace(std::string(text), int32_t(alleles.size()));
        alleles.push_back({std::string(text), n});
    } else {
        alleles[size_t(it->second)].support += n;
    }
    ++depth;
}

int32_t PositionFeatures::findAllele(std::string_view text) const {
    auto it = alleleIndex.find(text);
    return it == alleleIndex.end() ? -1 : it->second;
}

bool featureClipUsable(const ReadClip& clip, uint32_t start, uint32_t stop, uint32_t minReadLength,
                       uint32_t minMappingQuality) {
    const Read& r = *clip.read;
    if (int64_t(clip.eoff) - clip.soff < int64_t(minReadLength)) return false;
    if (r.mapq < minMappingQuality) return false;
    if (r.status & 1) return false;
    // Both ranges are half-open, so touching is not overlapping: for region [100, 200) a clip over
    // [50, 100) is refused.
    return clip.sloc < stop && clip.eloc > start;
}

void FeatureReadWalk::reset(const ReadClip& clip, uint32_t start, uint32_t stop) {
    // Only pointers are kept, so the clip and its read must stay alive until the next reset.
    clip_ = &clip;
    read_ = clip.read;
    seq_ = read_->getSeq();
    start_ = start;
    stop_ = stop;
    wbeg_ = std::max(start, clip.sloc);
    wend_ = std::min(stop, clip.eloc);
    softClipLengths(*read_, lead_, trail_);
    const int32_t len = std::max(read_->len, 0);
    const uint8_t* own = read_->getQual();
    quals_.assign(own, own + len);
    // The mate rule covers the clip's query range; a range the read does not
    // hold (a clip of a read whose cigar and bases disagree) keeps the own
    // qualities.
    if (clip.mate && clip.soff >= 0 && clip.eoff <= len && clip.soff < clip.eoff) {
        mateBuf_.resize(size_t(clip.eoff - clip.soff));
        const uint8_t* q = clip.getQuals(mateBuf_.data());
        std::copy(q, q + (clip.eoff - clip.soff), quals_.begin() + clip.soff);
    }
}

int64_t FeatureReadWalk::leadingAnchor() const {
    const int64_t pos = read_->pos;
    // The window must begin before the aligned start, which puts the anchor strictly after the
    // region's start and leaves reference bases to its left for extendSoftclips to align against.
    if (int64_t(wbeg_) < pos && pos >= int64_t(start_) && pos < int64_t(stop_)) return pos;
    return -1;
}

int64_t FeatureReadWalk::trailingAnchor() const {
    // A read aligned entirely before the region can still reach into it with its clip; the anchor
    // then moves up to the region's start.
    const int64_t end = std::max<int64_t>(read_->end, start_);
    return end < int64_t(wend_) ? end : -1;
}

void FeatureReadWalk::leadingClip(uint32_t minBaseQual, std::string& text) const {
    text.clear();
    const int64_t pos = read_->pos;
    // p is where the base would lie without gaps, and it stops the run at the window's edge. With
    // the aligned start at 105 and wbeg_ at 100, at most five bases are taken, from 104 down to
    // 100.
    for (int64_t p = pos - 1, q = int64_t(lead_) - 1; p >= int64_t(wbeg_) && q >= 0 && q < int64_t(quals_.size());
         --p, --q) {
        if (quals_[size_t(q)] <= minBaseQual) break;
        text.push_back(seq_[q]);
    }
}

void FeatureReadWalk::trailingClip(uint32_t minBaseQual, std::string& text) const {
    text.clear();
    const int64_t anchor = std::max<int64_t>(read_->end, start_);
    const int64_t len = int64_t(quals_.size());
    // The offset skips clip bases that fall before the region: read end 95, start 100, 50 bases
    // and a trail of 20 give q = 30 + 5, so the five bases over 95 to 99 are left out.
    for (int64_t p = anchor, q = len - trail_ + (anchor - read_->end); p < int64_t(wend_) && q < len; ++p, ++q) {
        if (q < 0 || quals_[size_t(q)] <= minBaseQual) break;
        text.push_back(seq_[q]);
    }
}

void FeatureReadWalk::walkAlleles(uint32_t minBaseQual,
                                  const std::function<void(uint32_t, const std::string&)>& flush) {
    // The open allele (h, text_) is handed out once the walk moves to another position. An
    // insertion opens it at the position it precedes and the aligned base there completes it: GG
    // inserted at 12, then T aligned at 12, flushes GGT at 12.
    bool haveH = false;
    uint32_t h = 0;
    const int32_t len = int32_t(quals_.size());
    CigarCursor c;
    CigarCursor::init(*read_, c, wbeg_, wend_, CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
    bool more = true;
    while (more && CigarCursor::next(*read_, c)) {
        switch (c.kind) {
            case CIGAR_KIND_MATCH:
                for (uint32_t p = c.sloc; p < c.eloc && p < stop_; ++p) {
                    const int32_t q = c.soff + int32_t(p - c.sloc);
                    if (q < 0 || q >= len) {
                        // The inner break leaves only this loop; clearing more ends the cigar walk
                        // as well, and the open allele is still flushed below.
                        more = false;  // a cigar that runs past the bases
                        break;
                    }
                    // This base completes an insertion and joins it whatever its quality; the test
                    // below applies only to bases that open an allele.
                    if (haveH && p == h) {
                        text_.push_back(seq_[q]);
                        continue;
                    }
                    if (haveH) flush(h, text_);
                    // A poor base opens no allele, so the position gets no observation from this
                    // read and its depth does not grow.
                    haveH = quals_[size_t(q)] > minBaseQual;
                    if (haveH) {
                        h = p;
                        text_.assign(1, seq_[q]);
                    }
                }
                break;
            case CIGAR_KIND_INS: {
                // An insertion at stop belongs to a position outside the region, where the
                // caller's table has no entry.
                if (c.sloc >= stop_) {
                    more = false;
                    break;
                }
                const int32_t from = std::max(c.soff, 0), to = std::min(c.eoff, len);
                if (haveH && c.sloc == h) {
                    if (from < to) text_.append(seq_ + from, size_t(to - from));
                    break;
                }
                if (haveH) flush(h, text_);
                haveH = true;
                h = c.sloc;
                text_.assign(seq_ + from, size_t(std::max(to - from, 0)));
                break;
            }
            case CIGAR_KIND_DEL:
                for (uint32_t p = c.sloc; p < c.eloc && p < stop_; ++p) {
                    // A deletion right after an insertion at the same position leaves the inserted
                    // bases as the allele there: GG inserted and 12 deleted gives GG at 12, not
                    // the empty text.
                    if (haveH && p == h) continue;
                    if (haveH) flush(h, text_);
                    haveH = true;
                    h = p;
                    text_.clear();
                }
                break;
            default:
                break;
        }
    }
    if (haveH) flush(h, text_);
}

void collectReadFeatures(uint32_t start, uint32_t stop, const std::vector<ReadClip>& clips, const char* refBases,
                         std::vector<PositionFeatures>& table, std::vector<ClipTable>& clipTable, uint32_t minBaseQual,
                         bool extendSoftclip, uint32_t minReadLength, uint32_t minMappingQuality) {
    if (start == stop) return;
    if (stop < start) throw std::invalid_argument("collectReadFeatures: region ends before it starts");
    const size_t n = stop - start;
    table.assign(n, PositionFeatures());
    clipTable.assign(n, ClipTable());
    for (size_t i = 0; i < n; ++i) {
        table[i].pos = start + uint32_t(i);
        table[i].refBase = refBases[i];
    }
    FeatureReadWalk walk;
    std::string clipText;
    auto add = [&](uint32_t h, const std::string& text) { table[h - start].addReadAllele(text); };
    for (const ReadClip& clip : clips) {
        if (!featureClipUsable(clip, start, stop, minReadLength, minMappingQuality)) continue;
        walk.reset(clip, start, stop);
        if (extendSoftclip) {
            const int64_t anchor = walk.leadingAnchor();
            if (anchor >= 0) {
                walk.leadingClip(minBaseQual, clipText);
                if (!clipText.empty()) clipTable[size_t(anchor - start)].leading[clipText].push_back(clip.read);
            }
        }
        walk.walkAlleles(minBaseQual, add);
        if (extendSoftclip) {
            const int64_t anchor = walk.trailingAnchor();
            if (anchor >= 0) {
                walk.trailingClip(minBaseQual, clipText);
                if (!clipText.empty()) clipTable[size_t(anchor - start)].trailing[clipText].push_back(clip.read);
            }
        }
    }
}

void selectFeatures(const std::vector<PositionFeatures>& table, std::vector<PositionFeatures>& features,
                    std::vector<PositionFeatures>& singleFeatures, const FeatureGraphParam& param) {
    for (const PositionFeatures& entry : table) {
        if (entry.depth < param.fg_min_depth) continue;
        PositionFeatures kept;
        kept.pos = entry.pos;
        kept.refBase = entry.refBase;
        kept.depth = entry.depth;
        for (const AlleleSupport& a : entry.alleles) {
            const bool snp = a.allele.size() == 1;
            const int32_t minSupport = snp ? param.fg_min_snp_support : param.fg_min_indel_support;
            const double ratio = snp ? param.fg_min_snp_ratio : param.fg_min_indel_ratio;
            // Both limits must hold. With a minimum of 2 and a ratio of 0.01, depth 40 is ruled by
            // the minimum, while depth 450 asks for 4.5 and so for a support of 5. The ratio uses
            // entry.depth because addAllele raises kept.depth with every allele kept.
            if (a.support >= minSupport && double(entry.depth) * ratio <= double(a.support))
                kept.addAllele(a.allele, a.support);
        }
        // The reference base counts as one of the two: A and G over reference A make a feature, G
        // alone a single feature, A alone nothing.
        if (kept.alleles.size() >= 2) {
            features.push_back(std::move(kept));
        } else if (kept.alleles.size() == 1) {
            const std::string& only = kept.alleles[0].allele;
            if (!(only.size() == 1 && only[0] == entry.refBase)) singleFeatures.push_back(std::move(kept));
        }
    }
}

void extendSoftclips(uint32_t start, uint32_t stop, const char* refBases, const std::vector<ClipTable>& clipTable,
                     std::vector<PositionFeatures>& table, std::vector<ClipGroups>& groups, int32_t thresh) {
    groups.clear();
    if (stop <= start) return;
    const size_t n = stop - start;
    groups.resize(n);
    const std::string reversedRef(std::make_reverse_iterator(refBases + n), std::make_reverse_iterator(refBases));
    SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath aligner(false, SMITHWATERMAN::LASTCOLUMN);
    Cigar cigar;
    for (size_t i = 0; i < n && i < clipTable.size(); ++i) {
        const uint32_t a = start + uint32_t(i);
        for (int side = 0; side < 2; ++side) {
            const bool leading = side == 0;
            std::vector<ClipGroup>& out = leading ? groups[i].leading : groups[i].trailing;
            groupClips(leading ? clipTable[i].leading : clipTable[i].trailing, out);
            for (ClipGroup& g : out) {
                // A leading clip is anchored after the region's first base
                // and a trailing one before its end, so neither text is empty.
                const char* ref = leading ? reversedRef.data() + (n - i) : refBases + i;
                // Only the reference on the clip's side of the anchor is offered. With n = 10 and
                // i = 4 a leading clip starts at reversedRef[6], which is refBases[3], and has 4
                // bases to align to.
                const int32_t R = int32_t(leading ? i : n - i);
                if (R == 0 || g.clipText.empty()) continue;
                cigar.clear();
                SMITHWATERMAN::AlignResult result;
                result.cigar = &cigar;
                aligner.align(&result, ref, R, g.clipText.data(), int32_t(g.clipText.size()), &kClipScores, nullptr, 0);
                // The limit grows with the clip: at thresh -10 eight bases need at least -80, so 6
                // matches and 2 mismatches (50) pass and 3 matches with 5 mismatches (-175) do
                // not. A rejected group stays in the list without features.
                if (cigar.empty() || int64_t(result.score) < int64_t(thresh) * int64_t(g.clipText.size())) continue;
                // A leading walk starts as far left as the alignment reaches: with anchor 120,
                // 6M1D2M covers 9 positions, so it starts at 111.
                const int64_t from = leading ? int64_t(a) - cigar.getReferenceLength() : int64_t(a);
                walkClipGroup(start, stop, refBases, cigar, leading, a, from, table, g);
            }
        }
    }
}

void walkClipGroup(uint32_t start, uint32_t stop, const char* refBases, const Cigar& cigar, bool leading,
                   uint32_t anchor, int64_t walkStart, std::vector<PositionFeatures>& table, ClipGroup& group) {
    if (!leading) {
        walkClipAlignment(start, stop, refBases, cigar, false, group.clipText, walkStart, table, group);
        return;
    }
    const std::string forward(group.clipText.rbegin(), group.clipText.rend());
    // The check follows the walk, so the alleles are already in the table when it throws.
    if (walkClipAlignment(start, stop, refBases, cigar, true, forward, walkStart, table, group) != int64_t(anchor))
        throw std::runtime_error("pos != s + i");
}
