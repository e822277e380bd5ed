// Clips and cigar walks as case tables over hand-made reads.
#include "readdata/read/ReadClip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace ReadClip_test {

namespace {

struct ReadSpec {
    int pos;
    const char* cigar;
    std::string bases = "";           // default: 'A' for every base
    std::vector<uint8_t> quals = {};  // default: 30 for every base
    uint16_t flag = 0;
    // Below 0 the record gets no mate contig; otherwise makeRead puts the mate on contig 0, where
    // the read itself lies.
    int mpos = -1;
    int isize = 0;
    const char* name = "r";
};

// Packs each operation as BAM does, the length shifted left by 4 with the operation code in the
// low bits: 10S is 10 * 16 + 4 = 164. The text must use letters from `ops`, each after its length.
std::vector<uint32_t> parseCigar(const char* s) {
    std::vector<uint32_t> c;
    // The position of a letter is its BAM operation code, so the order must not change.
    const std::string ops = "MIDNSHP=XB";
    uint32_t n = 0;
    for (; *s; ++s) {
        if (*s >= '0' && *s <= '9') {
            n = n * 10 + uint32_t(*s - '0');
            continue;
        }
        c.push_back(n << 4 | uint32_t(ops.find(*s)));
        n = 0;
    }
    return c;
}

// Builds a record from the spec. The cigar fixes the read length and the reference span: 10S20M
// gives 30 bases over 20 reference positions. Bases and qualities given in a spec must have that
// same length.
std::unique_ptr<BAMRead> makeRead(const ReadSpec& s) {
    std::vector<uint32_t> cigar = parseCigar(s.cigar);
    int len = 0, ref = 0;
    for (uint32_t c : cigar) {
        if (bam_cigar_consumes_query(bam_cigar_op(c))) len += int(bam_cigar_oplen(c));
        if (bam_cigar_consumes_ref(bam_cigar_op(c))) ref += int(bam_cigar_oplen(c));
    }
    std::string bases = s.bases.empty() ? std::string(size_t(len), 'A') : s.bases;
    std::vector<uint8_t> quals = s.quals.empty() ? std::vector<uint8_t>(size_t(len), 30) : s.quals;
    EXPECT_EQ(int(bases.size()), len);
    EXPECT_EQ(int(quals.size()), len);
    BamRecordPtr b = makeBamRecord();
    // A cigar that covers no reference position still gets an end one past `pos`.
    EXPECT_EQ(bam_build_record(b.get(), s.name, int(strlen(s.name)), s.flag, 0, s.pos, s.pos + std::max(ref, 1), 60,
                               int(cigar.size()), cigar.data(), s.mpos < 0 ? -1 : 0, s.mpos, s.isize, len,
                               bases.c_str(), quals.data(), 0, nullptr),
              0);
    return std::make_unique<BAMRead>(b.get(), nullptr, false, 0);
}

std::vector<uint8_t> quals(int n, uint8_t q) { return std::vector<uint8_t>(size_t(n), q); }
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Read offsets soff-eoff and reference positions sloc-eloc, both half open.
struct ClipWant {
    bool made;
    int soff = 0, eoff = 0;  // left out where no clip is made
    Locus sloc = 0, eloc = 0;
};

// The two overloads print the same form, so one string comparison covers all four fields and a
// failure shows both clips. Where no clip was made the fields are not looked at.
std::string describe(bool made, const ReadClip& c) {
    if (!made) return "none";
    return std::to_string(c.soff) + "-" + std::to_string(c.eoff) + " @" + std::to_string(c.sloc) + "-" +
           std::to_string(c.eloc);
}
std::string describe(const ClipWant& w) {
    if (!w.made) return "none";
    return std::to_string(w.soff) + "-" + std::to_string(w.eoff) + " @" + std::to_string(w.sloc) + "-" +
           std::to_string(w.eloc);
}

// The mate's strand is part of the flag: a forward read has a reverse mate here.
constexpr uint16_t kFwdProper = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FMREVERSE;
constexpr uint16_t kRevProper = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREVERSE;

}  // namespace

// Soft-clipped bases are laid out on the reference directly before and after the aligned part, so
// a window cuts them like aligned ones. For 10S20M at 100 the frame starts at 90; a window from 95
// drops 5 bases and leaves offsets 5-30 at 95-120.
TEST(ReadClip, MakeClipCases) {
    struct Case {
        const char* what;
        ReadSpec read;
        Locus beg, end;
        // Bases below this are trimmed from both ends. Three of quality 10, fifteen of 30 and two
        // of 5, with a limit of 20, leave offsets 3-18 at 103-118.
        uint8_t minQual;
        // With CLIP_ADAPTER a forward read of a proper pair ends at its start plus the insert
        // size, 100 + 20 = 120, and a reverse read starts at its mate, 105. When the mate is
        // unmapped or the fragment end makes no sense, the aligned part stays whole, without soft
        // clips.
        unsigned flags;
        ClipWant want;
    };
    // 10M5D10M at 100 covers 100-110 and 115-125. A window edge inside the deletion moves inwards
    // to the nearest aligned base: a start at 112 becomes 115, an end at 112 becomes 110, and
    // 111-114 leaves nothing. An insertion on a window edge belongs to the clip on either side, so
    // 10M2I10M gives offsets 10-22 from 110 on and 0-12 up to 110.
    const std::vector<Case> cases = {
        {"soft clip kept, window from 95", {100, "10S20M"}, 95, 200, 0, 0, {true, 5, 30, 95, 120}},
        {"soft clip left out", {100, "10S20M"}, 95, 200, 0, CLIP_NO_SOFT_CLIPS, {true, 10, 30, 100, 120}},
        {"trailing soft clip kept", {100, "20M5S"}, 0, 1000, 0, 0, {true, 0, 25, 100, 125}},
        {"window end in the trailing soft clip", {100, "20M5S"}, 0, 122, 0, 0, {true, 0, 22, 100, 122}},
        {"start inside a deletion", {100, "10M5D10M"}, 112, 200, 0, 0, {true, 10, 20, 115, 125}},
        {"end where a deletion ends", {100, "10M5D10M"}, 100, 115, 0, 0, {true, 0, 10, 100, 110}},
        {"end inside a deletion", {100, "10M5D10M"}, 100, 112, 0, 0, {true, 0, 10, 100, 110}},
        {"window inside a deletion", {100, "10M5D10M"}, 111, 114, 0, 0, {false}},
        {"insertion at the window start is in", {100, "10M2I10M"}, 110, 200, 0, 1, {true, 10, 22, 110, 120}},
        {"insertion at the window end is in", {100, "10M2I10M"}, 100, 110, 0, 1, {true, 0, 12, 100, 110}},
        {"quality trimmed ends",
         {100, "20M", "", concat(concat(quals(3, 10), quals(15, 30)), quals(2, 5))},
         0,
         1000,
         20,
         0,
         {true, 3, 18, 103, 118}},
        {"all bases below minQual", {100, "20M", "", quals(20, 19)}, 0, 1000, 20, 0, {false}},
        {"minQual 0 keeps every base", {100, "20M", "", quals(20, 0)}, 0, 1000, 0, 0, {true, 0, 20, 100, 120}},
        // Only bases of the leading soft clip survive: the frame moves so that
        // the last of them sits just before pos.
        {"survivors only in the leading soft clip",
         {100, "10S10M", "", concat(quals(5, 30), quals(15, 2))},
         0,
         1000,
         20,
         0,
         {true, 0, 5, 95, 100}},
        {"outside the window", {100, "20M"}, 200, 300, 0, 0, {false}},
        {"forward proper pair cut at the fragment end",
         {100, "30M", "", {}, kFwdProper, 110, 20},
         0,
         1000,
         0,
         CLIP_ADAPTER,
         {true, 0, 20, 100, 120}},
        {"reverse proper pair starts at the mate",
         {100, "30M", "", {}, kRevProper, 105, -35},
         0,
         1000,
         0,
         CLIP_ADAPTER,
         {true, 5, 30, 105, 130}},
        {"mate unmapped: aligned part, not cut",
         {100, "5S30M", "", {}, kFwdProper | BAM_FMUNMAP, 110, 20},
         0,
         1000,
         0,
         CLIP_ADAPTER,
         {true, 5, 35, 100, 130}},
        {"fragment end before the read: condition fails, aligned part",
         {100, "5S30M", "", {}, kFwdProper, 50, 20},
         0,
         1000,
         0,
         CLIP_ADAPTER,
         {true, 5, 35, 100, 130}},
    };
    for (const Case& c : cases) {
        auto r = makeRead(c.read);
        ReadClip clip;
        clip.readSloc = 12345;
        bool made = r->makeClip(c.beg, c.end, c.minQual, clip, c.flags);
        EXPECT_EQ(describe(made, clip), describe(c.want)) << c.what;
        if (made) {
            // The clip points at the read itself, so the read has to outlive it.
            EXPECT_EQ(clip.read, r.get());
            // Making a clip sets no link; that is left to linkMate and pairOverlappingClips.
            EXPECT_EQ(clip.mate, nullptr);
            EXPECT_LE(clip.sloc, clip.eloc);
        }
    }

    // The frame shift shows in the read's aligned part.
    auto shifted = makeRead({100, "10S10M", "", concat(quals(5, 30), quals(15, 2))});
    ReadClip clip;
    ASSERT_TRUE(shifted->makeClip(0, 1000, 20, clip, 0));
    // The five surviving bases would lie at 90-95. Moving the frame by 5 puts them at 95-100,
    // directly before pos, and carries the aligned part from 100-110 to 105-115.
    EXPECT_EQ(clip.readSloc, 105u);
    EXPECT_EQ(clip.readEloc, 115u);

    // The insertion at the window start is in the clip, but not in the
    // alignment range of the same window.
    auto ins = makeRead({100, "10M2I10M"});
    int soff, eoff;
    ASSERT_TRUE(ins->getAlignment(110, 200, soff, eoff));
    // 10 aligned plus 2 inserted bases come before position 110's base, so the range begins at 12,
    // where makeClip gives 10.
    EXPECT_EQ(soff, 12);
}

// Window clips leave soft clips out but count insertions on either edge. In 5S10M3I10M5S the
// window 110-115 starts at offset 5 + 10 = 15 and ends at 15 + 3 + 5 = 23; the window 105-110 ends
// at 5 + 10 + 3 = 18. The same three inserted bases therefore appear in both neighbouring windows.
TEST(ReadClip, WindowClips) {
    struct Case {
        ReadSpec read;
        Locus beg, end;
        ClipWant want;
    };
    const std::vector<Case> cases = {
        {{100, "5S10M3I10M5S"}, 0, 1000, {true, 5, 28, 100, 120}},
        {{100, "5S10M3I10M5S"}, 110, 115, {true, 15, 23, 110, 115}},
        {{100, "5S10M3I10M5S"}, 105, 110, {true, 10, 18, 105, 110}},
        {{100, "10M5D10M"}, 102, 113, {true, 2, 10, 102, 110}},
        {{100, "10M5D10M"}, 111, 114, {false}},
        {{100, "10M"}, 110, 120, {false}},
    };
    for (const Case& c : cases) {
        auto r = makeRead(c.read);
        ReadClip clip;
        bool made = r->makeWindowClip(c.beg, c.end, clip);
        EXPECT_EQ(describe(made, clip), describe(c.want)) << c.read.cigar << " " << c.beg << "-" << c.end;
        if (made) {
            // No part of the read outside the window is recorded: the aligned range is the clip's
            // own range.
            EXPECT_EQ(clip.readSloc, clip.sloc);
            EXPECT_EQ(clip.readEloc, clip.eloc);
        }
    }
}

// The window cuts the read first and the span widens the result afterwards, so a window ending at
// 110 with span 5 gives an end of 115. The widening touches positions only; the read offsets stay
// as cut. Insertions at the ends widen too: 2I28M at 100 starts at 98. At the low end the start
// stops at 0: 3 - 5 gives 0, not a wrapped value.
TEST(ReadClip, AdapterClipCases) {
    struct Case {
        const char* what;
        ReadSpec read;
        // `site` decides whether a soft clip is kept. For 5S30M at 100, a site at 100 keeps the 5
        // clipped bases and the clip starts at 95 - 5 = 90; a site at 500 drops them and it starts
        // at 100 - 5 = 95.
        Locus beg, end, site;
        int span;
        ClipWant want;
    };
    const std::vector<Case> cases = {
        {"whole read, widened by the span", {100, "30M"}, 0, 1000, 500, 5, {true, 0, 30, 95, 135}},
        {"soft clip near the site is kept", {100, "5S30M"}, 0, 1000, 100, 5, {true, 0, 35, 90, 135}},
        {"soft clip far from the site is dropped", {100, "5S30M"}, 0, 1000, 500, 5, {true, 5, 35, 95, 135}},
        {"trailing soft clip near the site", {100, "30M5S"}, 0, 1000, 129, 3, {true, 0, 35, 97, 138}},
        {"window end cuts the read", {100, "30M"}, 0, 110, 500, 5, {true, 0, 10, 95, 115}},
        {"window start cuts the read", {100, "30M"}, 110, 1000, 500, 5, {true, 10, 30, 105, 135}},
        {"window start past the aligned part", {100, "30M5S"}, 131, 1000, 500, 5, {false}},
        {"ends at minQual are dropped",
         {100, "30M", "", concat(concat(quals(2, 20), quals(26, 30)), quals(2, 3))},
         0,
         1000,
         500,
         0,
         {true, 2, 28, 102, 128}},
        {"nothing above minQual", {100, "30M", "", quals(30, 20)}, 0, 1000, 500, 0, {false}},
        {"forward proper pair cut at the fragment end",
         {100, "30M", "", {}, kFwdProper, 105, 20},
         0,
         1000,
         500,
         5,
         {true, 0, 20, 95, 125}},
        {"reverse proper pair starts at the mate",
         {100, "30M", "", {}, kRevProper, 104, -30},
         0,
         1000,
         500,
         5,
         {true, 4, 30, 99, 135}},
        {"leading insertion widens the start", {100, "2I28M"}, 0, 1000, 500, 0, {true, 0, 30, 98, 128}},
        {"trailing insertion widens the end", {100, "28M2I"}, 0, 1000, 500, 0, {true, 0, 30, 100, 130}},
        {"start stops at 0", {3, "30M"}, 0, 1000, 500, 5, {true, 0, 30, 0, 38}},
    };
    for (const Case& c : cases) {
        auto r = makeRead(c.read);
        ReadClip clip;
        // The quality limit is 20 in all cases, and a base must be above it to hold an end: the
        // table drops bases of exactly 20.
        bool made = r->makeAdapterClip(c.beg, c.end, c.site, c.span, 20, clip);
        EXPECT_EQ(describe(made, clip), describe(c.want)) << c.what;
    }
}

TEST(ReadClip, MateLinksAndOverlapQualities) {
    // Two mates overlapping by 10 bases: A at 100-130, B at 120-150. B's
    // first three bases: equal with quality 35, equal with quality 12,
    // different.
    std::string aBases(30, 'A'), bBases(30, 'A');
    // Base i of B lies over base 20 + i of A. Index 1 in B and 21 in A are thus one position, and
    // the C at index 2 meets the A at 22.
    bBases[2] = 'C';
    std::vector<uint8_t> aQuals = quals(30, 35), bQuals = quals(30, 35);
    bQuals[1] = 12;
    aQuals[21] = 12;
    auto a = makeRead({100, "30M", aBases, aQuals, BAM_FPAIRED, 120, 50, "pair"});
    auto b = makeRead({120, "30M", bBases, bQuals, BAM_FPAIRED | BAM_FREVERSE, 100, -50, "pair"});
    auto lone = makeRead({125, "10M", "", {}, BAM_FPAIRED, 300, 200, "lone"});
    // Listed out of order on purpose of the check below: the clips must come out by start, 100,
    // 120, 125.
    ReadList reads = {b.get(), lone.get(), a.get()};
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, reads, clips, 0);
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0].read, a.get());
    EXPECT_EQ(clips[1].read, b.get());
    // The links are pointers to elements of `clips`, so the vector must not grow or be reordered
    // while they are in use.
    pairOverlappingClips(clips);
    EXPECT_EQ(clips[0].mate, &clips[1]);
    EXPECT_EQ(clips[1].mate, &clips[0]);
    EXPECT_EQ(clips[2].mate, nullptr);
    // The offset counts from the start of the clip. A enters the overlap after 20 bases, B with
    // its first.
    EXPECT_EQ(clips[0].ovlOff, 20);
    EXPECT_EQ(clips[1].ovlOff, 0);
    EXPECT_EQ(clips[0].ovlLen, 10);
    EXPECT_EQ(clips[1].ovlLen, 10);

    uint8_t buf[64];
    const uint8_t* qb = clips[1].getQuals(buf);
    EXPECT_EQ(qb, buf);
    // Matching bases are capped at 20 in both mates, so 35 becomes 20 while 12 stays; the mismatch
    // drops to 0.
    EXPECT_EQ(std::vector<uint8_t>(qb, qb + 4), (std::vector<uint8_t>{20, 12, 0, 20}));
    EXPECT_EQ(qb[10], 35);  // past the overlap
    // This overwrites `buf`, which `qb` still points to, so B's qualities have to be checked
    // before this call.
    const uint8_t* qa = clips[0].getQuals(buf);
    EXPECT_EQ(qa[19], 35);
    EXPECT_EQ(std::vector<uint8_t>(qa + 20, qa + 23), (std::vector<uint8_t>{20, 12, 0}));
    // Without a mate no copy is made.
    EXPECT_EQ(clips[2].getQuals(buf), lone->getQual());

    // Clips that only touch are not linked.
    ReadClip x, y;
    ASSERT_TRUE(a->makeClip(0, 1000, 0, x, 0));
    auto toucher = makeRead({130, "10M", "", {}, 0, -1, 0, "pair"});
    ASSERT_TRUE(toucher->makeClip(0, 1000, 0, y, 0));
    // Positions are half open: x ends at 130 and y starts there, so they share no base although
    // the names match.
    EXPECT_FALSE(y.linkMate(x));
    EXPECT_EQ(x.mate, nullptr);

    // Inner clip starting inside the earlier one's leading soft clip, and
    // after an insertion of the earlier read.
    struct LinkCase {
        ReadSpec outer, inner;
        int ovlOff, ovlLen;
    };
    // The offset is found by walking the outer read's cigar to the inner clip's start, and in
    // these cases the length is the smaller of the outer bases left and the inner clip's bases.
    // For 10M4I16M and an inner start at 112 that is offset 16 and length 30 - 16 = 14. For
    // 10M4D20M the start falls in the deletion, so the offset is 10 and 20 bases are left.
    const std::vector<LinkCase> links = {
        {{100, "5S25M"}, {97, "20M"}, 2, 20},       // outer clip from 95, inner at 97
        {{100, "10M4I16M"}, {112, "20M"}, 16, 14},  // 10 + 4 inserted + 2
        {{100, "10M4D20M"}, {112, "20M"}, 10, 20},  // inside the deletion: after it
        {{100, "30M"}, {100, "10M"}, 0, 10},
    };
    for (const LinkCase& l : links) {
        auto o = makeRead(l.outer), i = makeRead(l.inner);
        ReadClip co, ci;
        ASSERT_TRUE(o->makeClip(0, 1000, 0, co, 0));
        ASSERT_TRUE(i->makeClip(0, 1000, 0, ci, 0));
        // The call is made on the clip that starts later, with the earlier one as its argument.
        ASSERT_TRUE(ci.linkMate(co)) << l.outer.cigar;
        EXPECT_EQ(co.mate, &ci);
        EXPECT_EQ(co.ovlOff, l.ovlOff) << l.outer.cigar;
        EXPECT_EQ(co.ovlLen, l.ovlLen) << l.outer.cigar;
        EXPECT_EQ(ci.ovlOff, 0);
    }
}

TEST(ReadClip, PairedWindowClipsAndPairExtraction) {
    auto a = makeRead({100, "30M", "", {}, BAM_FPAIRED, 120, 50, "n1"});
    auto x = makeRead({105, "30M", "", {}, 0, -1, 0, "solo"});
    auto b = makeRead({120, "30M", "", {}, BAM_FPAIRED | BAM_FREVERSE, 100, -50, "n1"});
    auto c = makeRead({200, "30M", "", {}, BAM_FPAIRED, 240, 70, "n3"});
    auto d = makeRead({240, "30M", "", {}, BAM_FPAIRED | BAM_FREVERSE, 200, -70, "n3"});
    auto e = makeRead({250, "10M", "", {}, BAM_FPAIRED | BAM_FSUPPLEMENTARY, 200, 0, "n1"});

    ReadList reads = {a.get(), x.get(), b.get(), c.get(), d.get(), e.get()};
    std::vector<ReadClip> clips;
    std::vector<int> mates;
    makeReadClipsPaired(110, 255, reads, clips, mates);
    ASSERT_EQ(clips.size(), 6u);
    std::vector<const Read*> order;
    for (const ReadClip& cl : clips) order.push_back(cl.read);
    // a and x both start at the window start: by name then.
    EXPECT_EQ(order, (std::vector<const Read*>{a.get(), x.get(), b.get(), c.get(), d.get(), e.get()}));
    EXPECT_EQ(clips[0].sloc, 110u);
    EXPECT_EQ(clips[0].soff, 10);
    // x starts at 105, so its first 5 bases lie before the window.
    EXPECT_EQ(clips[1].soff, 5);
    // d reaches 270 and is cut at the window end.
    EXPECT_EQ(clips[4].eloc, 255u);
    // a-b linked both ways, then the third n1 (e) with the first (a).
    EXPECT_EQ(mates, (std::vector<int>{5, -1, 0, 4, 3, 0}));

    ReadList target;
    ReadList src = reads;
    // Pairs move out of the source list into the target, and the rest keeps its order. c ends at
    // 230 before d starts at 240, so both stay; e stays because a and b have already completed
    // their pair.
    extractOverlappingPairs(src, target);
    EXPECT_EQ(target, (ReadList{a.get(), b.get()}));
    EXPECT_EQ(src, (ReadList{x.get(), c.get(), d.get(), e.get()}));

    // Mate pairs by mask: reverse reads excluded.
    src = reads;
    target.clear();
    extractMatePairs(src, target, 0);
    EXPECT_EQ(target, (ReadList{a.get(), b.get(), c.get(), d.get()}));
    src = reads;
    target.clear();
    extractMatePairs(src, target, BAM_FREVERSE);
    // Excluding reverse reads hides b and d. a then pairs with e, the next read named n1, and c is
    // left alone.
    EXPECT_EQ(target, (ReadList{a.get(), e.get()}));

    // Overlapping mates need no paired flag: the mate starts before the end.
    auto f = makeRead({300, "30M", "", {}, 0, 310, 40, "m"});
    auto g = makeRead({310, "30M", "", {}, 0, 300, -40, "m"});
    src = {f.get(), x.get(), g.get()};
    target.clear();
    extractOverlappingMates(src, target);
    EXPECT_EQ(target, (ReadList{f.get(), g.get()}));
    EXPECT_EQ(src, (ReadList{x.get()}));
}

// Many names in a list, each seen one to five times in mixed order, some
// sharing the table's probe runs: every name pairs its first and second read,
// then its third and fourth, in the order the pairs complete; the fifth and
// the unpaired stay behind in list order. With overlapOnly a later read that
// starts past the open read's end takes its place.
TEST(ReadClip, PairExtractionAcrossManyNames) {
    std::vector<std::unique_ptr<Read>> owned;
    std::vector<std::string> names;
    // 7919 shares no factor with 1000, so the 300 names all differ while their numbers come in
    // scattered order.
    for (int i = 0; i < 300; ++i) names.push_back("q" + std::to_string(i * 7919 % 1000));
    ReadList reads;
    // A fixed start value gives the same list on each run; the unsigned arithmetic wraps by
    // definition.
    unsigned seed = 12345;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 300; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Round 0 keeps all names and round 4 about one in five. The draw is made anew in each
            // round, so a name may miss one round and return in a later one.
            if (int(seed >> 16) % 5 < round) continue;  // later rounds hold fewer names
            // A step of 7 against 10 bases makes neighbouring rounds overlap by 3, while reads two
            // rounds apart start 14 apart and do not meet.
            const int pos = i + 7 * round;              // a name's reads overlap the next round's only
            // `owned` keeps the reads alive; the lists hold bare pointers to them.
            owned.push_back(makeRead({pos, "10M", "", {}, BAM_FPAIRED, pos, 0, names[size_t(i)].c_str()}));
            reads.push_back(owned.back().get());
        }
    }
    for (bool overlapOnly : {false, true}) {
        // The expected pairs: per name, the read waiting for its partner.
        ReadList wantPairs, wantLeft;
        std::map<std::string, Read*> waiting;
        // A plain map works out the expected result independently of the extraction's own lookup.
        for (Read* r : reads) {
            auto it = waiting.find(r->name);
            if (it == waiting.end()) {
                waiting.emplace(r->name, r);
            } else if (overlapOnly && !(r->pos < it->second->end)) {
                // The read replaced here is not offered a partner again, so it ends up among those
                // left behind.
                it->second = r;
            } else {
                wantPairs.push_back(it->second);
                wantPairs.push_back(r);
                // Removing the name lets its third read open a new pair instead of joining the
                // finished one.
                waiting.erase(it);
            }
        }
        for (Read* r : reads)
            if (std::find(wantPairs.begin(), wantPairs.end(), r) == wantPairs.end()) wantLeft.push_back(r);
        ReadList src = reads, target;
        if (overlapOnly)
            extractOverlappingPairs(src, target);
        else
            extractMatePairs(src, target, 0);
        EXPECT_EQ(target, wantPairs) << "overlapOnly " << overlapOnly;
        EXPECT_EQ(src, wantLeft) << "overlapOnly " << overlapOnly;
        // Counts reads, two to a pair, so that a list with hardly any pairs cannot pass.
        EXPECT_GT(wantPairs.size(), 100u);
    }
}

TEST(CigarCursor, Walks) {
    struct Seg {
        // An insertion covers no reference, so sloc equals eloc; a deletion or N covers no read
        // bases, so soff equals eoff.
        Locus sloc, eloc;
        int soff, eoff;
        char op;
        uint32_t prevKind, nextKind;
    };
    struct Case {
        const char* cigar;
        Locus beg, end;  // relative to pos 100
        // The mask selects which operations are returned, by the same bits: 3 takes M and I. It
        // does not change the neighbours: with mask 1 the insertion is passed over, yet the M
        // after it still reports 2 before it. Hard clips are not returned even with all bits set.
        uint32_t mask;
        std::vector<Seg> want;
    };
    const uint32_t all = 0xffffffffu;
    const std::vector<Case> cases = {
        {"10M2I10M", 10, 20, 3, {{110, 110, 10, 12, 'I', 1, 1}, {110, 120, 12, 22, 'M', 2, 0}}},
        {"10M2I10M", 10, 20, 1, {{110, 120, 12, 22, 'M', 2, 0}}},
        {"20M", 5, 12, 1, {{105, 112, 5, 12, 'M', 1, 1}}},
        {"3H5S10M2D10M2H",
         0,
         100,
         all,
         {{100, 100, 0, 5, 'S', 0, 1},
          {100, 110, 5, 15, 'M', 16, 4},
          {110, 112, 15, 15, 'D', 1, 1},
          {112, 122, 15, 25, 'M', 4, CIGAR_KIND_OTHER}}},
        {"10M5N10M",
         8,
         18,
         all,
         {{108, 110, 8, 10, 'M', 1, CIGAR_KIND_OTHER},
          {110, 115, 10, 10, 'N', 1, 1},
          {115, 118, 10, 13, 'M', CIGAR_KIND_OTHER, 1}}},
        {"10M", 20, 30, all, {}},
    };
    for (const Case& c : cases) {
        auto r = makeRead({100, c.cigar});
        CigarCursor cur;
        CigarCursor::init(*r, cur, 100 + c.beg, 100 + c.end, c.mask);
        std::vector<Seg> got;
        while (CigarCursor::next(*r, cur)) {
            got.push_back({cur.sloc, cur.eloc, cur.soff, cur.eoff, char(cur.op), cur.prevKind, cur.nextKind});
            // Ends the test if the cursor fails to finish, instead of looping without limit.
            ASSERT_LT(got.size(), 10u);
        }
        // A finished cursor must keep returning 0 when asked again.
        EXPECT_EQ(CigarCursor::next(*r, cur), 0);
        ASSERT_EQ(got.size(), c.want.size()) << c.cigar;
        for (size_t i = 0; i < got.size(); ++i) {
            const Seg &g = got[i], &w = c.want[i];
            EXPECT_TRUE(g.sloc == w.sloc && g.eloc == w.eloc && g.soff == w.soff && g.eoff == w.eoff && g.op == w.op &&
                        g.prevKind == w.prevKind && g.nextKind == w.nextKind)
                << c.cigar << " segment " << i << ": " << g.sloc << "-" << g.eloc << " q" << g.soff << "-" << g.eoff
                << " " << g.op << " prev " << g.prevKind << " next " << g.nextKind;
        }
    }
}

}  // namespace ReadClip_test
