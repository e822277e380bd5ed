#include "readdata/read/ReadClip.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/ByteHash.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"

namespace {

// Positions and offsets are computed in 64 bits: frames shifted by soft
// clips, spans and template lengths may leave the 32-bit ranges on the way.
using i64 = int64_t;

enum class Step { Match, QueryOnly, SoftClip, Gap, Other };

inline Step stepOf(uint32_t op) {
    switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            return Step::Match;
        case BAM_CINS:
            return Step::QueryOnly;
        case BAM_CSOFT_CLIP:
            return Step::SoftClip;
        case BAM_CDEL:
        case BAM_CREF_SKIP:
            return Step::Gap;
        default:
            return Step::Other;
    }
}

// Read names are matched by their text; the hash is 131 * h + c over the
// name's bytes.
struct NameHash {
    size_t operator()(const char* s) const {
        size_t h = 0;
        for (; *s; ++s) h = 131 * h + size_t(uint8_t(*s));
        return h;
    }
};
struct NameEqual {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};
template <typename V>
using NameMap = std::unordered_map<const char*, V, NameHash, NameEqual>;

// Lengths of the leading and trailing soft clips (hard clips around them
// skipped). With `mayShare` false the trailing clip is not counted back past
// the leading one, so a cigar of one soft clip counts once.
struct SoftClips {
    i64 lead = 0;
    i64 trail = 0;
};

SoftClips softClips(const Read& r, bool mayShare) {
    SoftClips s;
    int first = 0, last = r.nCigar - 1;
    while (first < r.nCigar && bam_cigar_op(r.cigarAt(first)) == BAM_CHARD_CLIP) ++first;
    while (last >= 0 && bam_cigar_op(r.cigarAt(last)) == BAM_CHARD_CLIP) --last;
    bool leads = first < r.nCigar && bam_cigar_op(r.cigarAt(first)) == BAM_CSOFT_CLIP;
    if (leads) s.lead = bam_cigar_oplen(r.cigarAt(first));
    if (last >= 0 && bam_cigar_op(r.cigarAt(last)) == BAM_CSOFT_CLIP && (mayShare || !leads || last > first))
        s.trail = bam_cigar_oplen(r.cigarAt(last));
    return s;
}

// Query offset of the reference position `target`, walking the cigar from the
// aligned start `origin`. A start bound keeps an insertion that begins at it
// and moves *loc to the end of a gap it falls in; an end bound keeps an
// insertion that ends at it, leaves a trailing soft clip out and moves *loc
// back to the start of a gap it falls in or ends with.
i64 refToQuery(const Read& r, i64 origin, i64 target, bool endBound, i64* loc) {
    i64 q = 0, d = target - origin;
    bool pastRef = false;
    i64 gapStart = -1;  // end bound at the end of a gap: where the gap starts
    *loc = target;
    auto done = [&](i64 offset) {
        if (endBound && gapStart >= 0) *loc = gapStart;
        return offset;
    };
    for (int k = 0; k < r.nCigar; ++k) {
        uint32_t c = r.cigarAt(k);
        i64 l = bam_cigar_oplen(c);
        switch (stepOf(bam_cigar_op(c))) {
            case Step::Match:
                if (d < l) return done(q + d);
                d -= l;
                q += l;
                pastRef = true;
                break;
            case Step::QueryOnly:
                if (!endBound && d == 0) return q;
                q += l;
                break;
            case Step::SoftClip:
                if (endBound && pastRef && d == 0) return done(q);
                q += l;
                break;
            case Step::Gap:
                if (d < l) {
                    *loc = endBound ? target - d : target - d + l;
                    return q;
                }
                d -= l;
                pastRef = true;
                if (endBound && d == 0) gapStart = target - l;
                break;
            case Step::Other:
                break;
        }
    }
    return done(q + d);
}

// Reference position of the query offset `off` (a start or an end offset),
// walking from `origin`. Insertions and soft clips sit at the place where they
// are; a start offset never lands before a deletion, an end offset at a
// deletion's start stays before it.
i64 queryToRef(const Read& r, i64 origin, i64 off, bool endOffset) {
    i64 ref = origin, d = off;
    for (int k = 0; k < r.nCigar; ++k) {
        uint32_t c = r.cigarAt(k);
        uint32_t op = bam_cigar_op(c);
        i64 l = bam_cigar_oplen(c);
        switch (stepOf(op)) {
            case Step::Match:
                if (d < l) return ref + d;
                d -= l;
                ref += l;
                break;
            case Step::QueryOnly:
            case Step::SoftClip:
                if (d < l) return ref;  // the place of the insertion
                d -= l;
                break;
            case Step::Gap:
                if (endOffset && op == BAM_CDEL && d == 0) return ref;
                ref += l;
                break;
            case Step::Other:
                break;
        }
    }
    return ref + d;
}

// Query offset of reference position p in a read whose aligned part starts at
// `origin`; a position inside a gap takes the offset after the gap.
i64 queryOffsetAt(const Read& r, i64 origin, i64 p) {
    i64 ref = origin, q = 0;
    for (int k = 0; k < r.nCigar; ++k) {
        uint32_t c = r.cigarAt(k);
        i64 l = bam_cigar_oplen(c);
        switch (stepOf(bam_cigar_op(c))) {
            case Step::Match:
                if (p < ref + l) return q + (p - ref);
                ref += l;
                q += l;
                break;
            case Step::QueryOnly:
            case Step::SoftClip:
                q += l;
                break;
            case Step::Gap:
                if (p < ref + l) return q;
                ref += l;
                break;
            case Step::Other:
                break;
        }
    }
    return q + (p - ref);
}

// Paired, both mapped, template length set, the two on opposite strands.
bool properPairOnOppositeStrands(const Read& r) {
    if (r.isize == 0) return false;
    if ((r.flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) != BAM_FPAIRED) return false;
    return bool(r.flag & BAM_FREVERSE) != bool(r.flag & BAM_FMREVERSE);
}

// The fragment condition of a proper pair: the mate's start lies inside a
// reverse read, or the fragment end is not before a forward read's start.
bool mateCondition(const Read& r) {
    if (r.flag & BAM_FREVERSE) return i64(r.mpos) + 1 < i64(r.end);
    return i64(r.pos) <= i64(r.mpos) + i64(r.isize);
}

inline bool validLocus(i64 v) { return v >= 0 && v <= i64(UINT32_MAX); }

}  // namespace

bool Read::makeClip(Locus beg, Locus end, uint8_t minQual, ReadClip& out, unsigned flags) const {
    if (len <= 0) return false;
    const uint8_t* q = getQual();
    i64 qs = 0, qe = len;
    while (qs < len && q[qs] < minQual) ++qs;
    if (qs == len) return false;
    while (qe > qs && q[qe - 1] < minQual) --qe;

    SoftClips sc = softClips(*this, false);
    i64 aS = pos, aE = this->end;
    i64 uS = aS - sc.lead, uE = aE + sc.trail;
    if (uS < 0) {
        qs = std::max(qs, -uS);
        uS = 0;
    }
    if (qe + uS < aS) {
        // Every surviving base is in the leading soft clip: move the frame so
        // that the last of them lands just before the read's start.
        i64 shift = aS - uS - qe;
        uS += shift;
        uE += shift;
        aS += shift;
        aE += shift;
    }

    bool reverse = flag & BAM_FREVERSE;
    bool mateHolds = properPairOnOppositeStrands(*this) && mateCondition(*this);
    i64 rs, re;
    if ((flags & CLIP_NO_SOFT_CLIPS) || ((flags & CLIP_ADAPTER) && !mateHolds)) {
        rs = aS;
        re = aE;
    } else {
        rs = uS;
        re = uE;
    }
    if ((flags & CLIP_ADAPTER) && mateHolds) {
        if (reverse)
            rs = std::max<i64>(rs, mpos);
        else
            re = std::min<i64>(re, rs + std::llabs(isize));
    }
    rs = std::max<i64>(rs, beg);
    re = std::min<i64>(re, end);
    if (rs >= re) return false;

    const i64 trailStart = len - sc.trail;  // first query offset of the trailing soft clip
    i64 soff, sloc;
    if (rs <= aS) {
        soff = rs - uS;
        sloc = rs;
    } else if (rs >= aE) {
        soff = len - uE + rs;
        sloc = rs;
    } else {
        soff = refToQuery(*this, aS, rs, false, &sloc);
    }
    if (soff < qs) {
        soff = qs;
        if (uS + qs <= aS)
            sloc = uS + qs;
        else if (qs >= trailStart)
            sloc = uE + qs - len;
        else
            sloc = queryToRef(*this, aS, qs, false);
    }
    if (re <= sloc) return false;

    i64 eoff, eloc;
    if (re <= aS) {
        eoff = re - uS;
        eloc = re;
    } else if (re >= aE) {
        eoff = len - uE + re;
        eloc = re;
    } else {
        eoff = refToQuery(*this, aS, re, true, &eloc);
    }
    if (eoff > qe) {
        eoff = qe;
        if (uS + qe <= aS)
            eloc = uS + qe;
        else if (qe >= trailStart)
            eloc = uE + qe - len;
        else
            eloc = queryToRef(*this, aS, qe, true);
    }
    // A cigar that does not match the bases could map outside them.
    if (eoff <= soff || soff < 0 || eoff > len || sloc > eloc || !validLocus(sloc) || !validLocus(eloc)) return false;

    out.read = this;
    out.soff = int32_t(soff);
    out.eoff = int32_t(eoff);
    out.sloc = Locus(sloc);
    out.eloc = Locus(eloc);
    out.mate = nullptr;
    out.readSloc = validLocus(aS) ? Locus(aS) : Locus(sloc);
    out.readEloc = validLocus(aE) ? Locus(aE) : Locus(eloc);
    return true;
}

bool Read::makeWindowClip(Locus beg, Locus end, ReadClip& out) const {
    i64 ws = std::max<i64>(beg, pos), we = std::min<i64>(end, this->end);
    if (ws >= we) return false;
    i64 sloc, eloc;
    i64 soff = refToQuery(*this, pos, ws, false, &sloc);
    i64 eoff = refToQuery(*this, pos, we, true, &eloc);
    if (eoff < soff || soff < 0 || eoff > len || sloc > eloc) return false;
    out.read = this;
    out.soff = int32_t(soff);
    out.eoff = int32_t(eoff);
    out.sloc = out.readSloc = Locus(sloc);
    out.eloc = out.readEloc = Locus(eloc);
    out.mate = nullptr;
    return true;
}

bool Read::makeAdapterClip(Locus beg, Locus end, Locus site, int span, uint8_t minQual, ReadClip& out) const {
    if (len <= 0) return false;
    SoftClips sc = softClips(*this, true);
    i64 aS = pos, aE = this->end;
    i64 uS = aS - sc.lead, uE = aE + sc.trail;
    i64 qs = 0, n = len;
    if (uS < 0) {
        qs = -uS;
        uS = 0;
    }

    // A proper pair's read ends where the fragment ends.
    if (properPairOnOppositeStrands(*this)) {
        if (!(flag & BAM_FREVERSE)) {
            if (i64(pos) <= i64(mpos) + i64(isize)) {
                i64 cut = std::min<i64>(aE, i64(pos) + std::llabs(isize));
                if (cut < aE) {
                    n -= uE - cut;
                    uE = aE = cut;
                }
            }
        } else if (i64(mpos) + 1 < aE && mpos > pos) {
            qs += mpos - uS;
            uS = aS = mpos;
        }
    }

    // Window end.
    const i64 e = end;
    if (uS + 1 < e && e < uS + n - qs) {
        i64 qe = qs + e - uS;
        if (qe > n - (uE - aE)) {
            uE -= n - qe;  // in the trailing soft clip
        } else if (qe + uS <= qs + aS) {
            uE = aE = e;  // in the leading soft clip
        } else {
            uE = aE = queryToRef(*this, pos, qe, true);
        }
        n = qe;
    }

    // Window start.
    const i64 b = beg;
    if (uS + 1 < b && b < uE) {
        if (b < aS) {
            qs += b - uS;
            uS = b;
        } else if (b >= aE) {
            return false;
        } else {
            i64 loc;
            qs = refToQuery(*this, pos, b, false, &loc);
            uS = aS = b;
        }
    }

    // Quality trim: bases above minQual are kept.
    if (n > len) n = len;
    const uint8_t* q = getQual();
    i64 qb = std::max<i64>(qs, 0), qe = n;
    while (qb < qe && q[qb] <= minQual) ++qb;
    while (qe > qb && q[qe - 1] <= minQual) --qe;
    if (qb >= qe) return false;

    // Reference ranges of [qb, qe): with the soft-clipped bases, and without.
    const i64 alignQ0 = qs + aS - uS;   // query offset of aS
    const i64 alignQ1 = n - (uE - aE);  // query offset of aE
    auto startPos = [&](i64 o) {
        if (o < alignQ0) return uS + o - qs;
        if (o >= alignQ1) return uE - (n - o);
        return queryToRef(*this, pos, o, false);
    };
    auto endPos = [&](i64 o) {
        if (o <= alignQ0) return uS + o - qs;
        if (o > alignQ1) return uE - (n - o);
        return queryToRef(*this, pos, o, true);
    };
    const i64 us = startPos(qb), ue = endPos(qe);
    i64 as = qb < alignQ0 ? aS : us;
    i64 ae = qe > alignQ1 ? aE : ue;
    if (as >= ae) as = ae = ue;

    // Keep the soft-clipped bases only when an end of the aligned part lies
    // near the site, where they may show an event the aligner clipped.
    const i64 st = site, sp = span;
    bool nearStart = as >= st - sp && as <= st + 1;
    bool nearEnd = ae > st && ae <= st + 1 + sp;
    i64 rs, re;
    if (!nearStart && !nearEnd) {
        rs = as;
        re = ae;
        qb = std::max(qb, alignQ0);
        qe = std::min(qe, alignQ1);
    } else {
        rs = us;
        re = ue;
    }
    if (qb >= qe) return false;

    const i64 widen = std::llabs(i64(span));
    rs = std::max<i64>(rs - widen, 0);
    re += widen;
    if (nCigar > 0) {
        uint32_t first = cigarAt(0), last = cigarAt(nCigar - 1);
        if (us == pos && bam_cigar_op(first) == BAM_CINS) rs = std::max<i64>(rs - i64(bam_cigar_oplen(first)), 0);
        if (ue == this->end && bam_cigar_op(last) == BAM_CINS) re += bam_cigar_oplen(last);
    }
    if (qb < 0 || qe > len || rs > re || !validLocus(re)) return false;

    out.read = this;
    out.soff = int32_t(qb);
    out.eoff = int32_t(qe);
    out.sloc = Locus(rs);
    out.eloc = Locus(re);
    out.mate = nullptr;
    return true;
}

bool ReadClip::operator<(const ReadClip& other) const {
    if (sloc != other.sloc) return sloc < other.sloc;
    return read->compare(*other.read) < 0;
}

bool ReadClip::linkMate(ReadClip& other) {
    ReadClip* outer = this;
    ReadClip* inner = &other;
    if (inner->sloc < outer->sloc) std::swap(outer, inner);
    if (inner->sloc >= outer->eloc) return false;

    const i64 outerLen = outer->eoff - outer->soff;
    i64 off;
    if (inner->sloc == outer->sloc)
        off = 0;
    else if (inner->sloc <= outer->readSloc)
        off = i64(inner->sloc) - outer->sloc;
    else if (inner->sloc < outer->readEloc)
        off = queryOffsetAt(*outer->read, outer->readSloc, inner->sloc) - outer->soff;
    else
        off = outerLen - (i64(outer->eloc) - inner->sloc);
    // Clips of reads whose cigar and bases disagree could place the overlap
    // outside the clip; getQuals indexes with these values.
    off = std::clamp<i64>(off, 0, outerLen);
    i64 ovl = std::max<i64>(std::min<i64>(outerLen - off, inner->eoff - inner->soff), 0);

    outer->mate = inner;
    outer->ovlOff = int32_t(off);
    inner->mate = outer;
    inner->ovlOff = 0;
    outer->ovlLen = inner->ovlLen = int32_t(ovl);
    return true;
}

const uint8_t* ReadClip::getQuals(uint8_t* buf) const {
    const uint8_t* own = read->getQual() + soff;
    if (!mate) return own;
    std::memcpy(buf, own, size_t(eoff - soff));
    const char* mine = read->getSeq() + soff + ovlOff;
    const char* theirs = mate->read->getSeq() + mate->soff + mate->ovlOff;
    for (int32_t i = 0; i < ovlLen; ++i) {
        uint8_t& qv = buf[ovlOff + i];
        qv = mine[i] == theirs[i] ? std::min<uint8_t>(qv, 20) : 0;
    }
    return buf;
}

void makeReadClips(Locus beg, Locus end, uint8_t minQual, const ReadList& reads, std::vector<ReadClip>& clips,
                   unsigned flags) {
    clips.clear();
    clips.reserve(reads.size());
    ReadClip c;
    for (const Read* r : reads)
        if (r->makeClip(beg, end, minQual, c, flags)) clips.push_back(c);
    std::sort(clips.begin(), clips.end());
}

void makeReadClipsPaired(Locus beg, Locus end, const ReadList& reads, std::vector<ReadClip>& clips,
                         std::vector<int>& mateIndex) {
    clips.clear();
    clips.reserve(reads.size());
    ReadClip c;
    for (const Read* r : reads)
        if (r->makeWindowClip(beg, end, c)) clips.push_back(c);
    std::sort(clips.begin(), clips.end());
    mateIndex.assign(clips.size(), -1);
    NameMap<int> first;
    first.reserve(clips.size());
    for (int i = 0; i < int(clips.size()); ++i) {
        auto [it, inserted] = first.try_emplace(clips[size_t(i)].read->name, i);
        if (inserted) continue;
        mateIndex[size_t(i)] = it->second;
        mateIndex[size_t(it->second)] = i;
    }
}

void pairOverlappingClips(std::vector<ReadClip>& clips) {
    NameMap<ReadClip*> open;
    for (ReadClip& c : clips) {
        const Read* r = c.read;
        if (r->mpos == -1 || i64(r->mpos) >= i64(c.eloc)) continue;
        auto [it, inserted] = open.try_emplace(r->name, &c);
        if (inserted) continue;
        ReadClip* stored = it->second;
        open.erase(it);
        stored->linkMate(c);
    }
}

namespace {

// The names of extractPairs still waiting for their second read: one flat
// table with linear probing, sized for the whole list up front (a map node
// per read and the rehashes of a growing map were most of the pairing's
// time). A paired name's slot is closed, not emptied, and a later read of
// that name opens it again.
class OpenNames {
public:
    struct Slot {
        const char* name = nullptr;  // null: never used
        ReadList::iterator read;
        bool open = false;
    };

    explicit OpenNames(size_t reads) {
        const size_t n = std::bit_ceil(std::max<size_t>(16, 2 * reads));
        slots_.resize(n);
        mask_ = n - 1;
        shift_ = 64 - std::countr_zero(n);
    }

    // The slot that holds `name` (open or closed), or the unused one where
    // it goes.
    Slot& find(const char* name) {
        // The hash's high bits pick the slot.
        const uint64_t h = hashBytes(name, std::strlen(name));
        for (size_t i = size_t(h >> shift_);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.name || std::strcmp(s.name, name) == 0) return s;
        }
    }

private:
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 0;
};

// Moves name pairs of the reads that `enters` accepts from `source` to
// `target`. When `overlapOnly`, a second read that starts at or after the end
// of the first takes the first's place instead.
template <typename Enters>
void extractPairs(ReadList& source, ReadList& target, Enters enters, bool overlapOnly) {
    OpenNames names(source.size());
    for (auto it = source.begin(); it != source.end();) {
        auto cur = it++;
        const Read* r = *cur;
        if (!enters(*r)) continue;
        OpenNames::Slot& slot = names.find(r->name);
        if (!slot.open) {
            // A closed slot's name is the text of a read moved to `target`,
            // alive as long as this one.
            slot.name = r->name;
            slot.read = cur;
            slot.open = true;
            continue;
        }
        auto first = slot.read;
        if (overlapOnly && !(r->pos < (*first)->end)) {
            slot.read = cur;
            continue;
        }
        target.splice(target.end(), source, first);
        target.splice(target.end(), source, cur);
        slot.open = false;
    }
}

}  // namespace

void extractMatePairs(ReadList& source, ReadList& target, int mask) {
    extractPairs(
        source, target, [mask](const Read& r) { return (r.flag & BAM_FPAIRED) && !(r.maskWord() & uint32_t(mask)); },
        false);
}

void extractOverlappingPairs(ReadList& source, ReadList& target) {
    extractPairs(
        source, target, [](const Read& r) { return bool(r.flag & BAM_FPAIRED); }, true);
}

void extractOverlappingMates(ReadList& source, ReadList& target) {
    extractPairs(
        source, target, [](const Read& r) { return r.mpos != -1 && r.mpos < r.end; }, true);
}
