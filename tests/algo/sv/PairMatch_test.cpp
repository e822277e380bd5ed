// Both pair matchers on clip points cut from the two sides of a known
// junction, and their decline rules.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/PackedSeq.h"
#include "algo/sv/PairMatch.h"

namespace PairMatch_test {

namespace {

constexpr unsigned kK = 24;
constexpr uint64_t kMask = (uint64_t(1) << (2 * kK)) - 1;

std::string randomBases(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() & 3];
    return s;
}

// A point with its reverse-complement buffer, k-mer index and k-mer set, as
// the second and third stages build them.
struct Side {
    PointMtStruct p;
    PackedWords reverse;
    unsigned filler = 0;
    KmerIndex index;
    KmerSet kmers;
};

void pack(Side& s, SeqPool& pool, char side, const std::string& clip, const std::string& anchor, uint32_t pos,
          int16_t seedOffset) {
    s.p.side = side;
    s.p.pos = pos;
    packPoint(s.p, clip, anchor, pool);
    s.p.seedOffset = seedOffset;
    s.p.kmers[0] = packedKmer(s.p.bases, size_t(seedOffset), kK);
    s.filler = reverseComplementPacked(s.p, s.reverse);
    s.index.clear();
    s.kmers.clear();
    for (long long j = (long long)s.p.length() - kK; j >= 0; --j) {
        uint64_t v = packedKmer(s.reverse.data(), s.filler + size_t(j), kK);
        s.index[v].push_back(uint32_t(j));
        s.kmers.insert(v);
    }
}

// A deletion joining ref[0, 1000) to ref[1300, ...) with `ins` between:
// the point left of the junction has anchor ref[940, 1000) and a 40-base
// clip to the right (side 'R', position 1001); the point right of it has a
// 40-base clip and anchor ref[1300, 1360) (side 'L', position 1301). P is
// the left point when pSide is 'R'. Q's seed starts 28 bases into its
// sequence, so that its middle lies |ins| bases past P's junction.
struct Junction {
    SeqPool pool;
    Side P, Q;
    std::string ref = randomBases(77, 2000);
    Junction(char pSide, const std::string& ins, uint32_t leftPos = 1001, uint32_t rightPos = 1301) {
        std::string leftAnchor = ref.substr(940, 60);
        std::string leftClip = (ins + ref.substr(1300, 40)).substr(0, 40);
        std::string rightAnchor = ref.substr(1300, 60);
        std::string rightClip = ref.substr(1000 - (40 - ins.size()), 40 - ins.size()) + ins;
        Side& left = pSide == 'R' ? P : Q;
        Side& right = pSide == 'R' ? Q : P;
        pack(left, pool, 'R', leftClip, leftAnchor, leftPos, 28);
        pack(right, pool, 'L', rightClip, rightAnchor, rightPos, 28);
    }
    bool clipMatch(std::unique_ptr<BNDIndex>& out, uint32_t contigQ = 0, int MinSVSize = 150, int maxDistance = 100000,
                   unsigned minLength = 40, int limitA = 10) {
        return matchClipPointPair(P.index, &P.p, P.reverse.data(), P.p.length(), &Q.p, 0, contigQ, P.p.side == 'L',
                                  MinSVSize, maxDistance, minLength, limitA, kK, 60, P.p.anchorLen, out);
    }
    bool pairMatch(std::unique_ptr<BNDIndex>& out, const std::vector<PMUGroup>& groups = {}, uint32_t contigB = 0,
                   int minDistance = 150, unsigned minLength = 40, int shiftRange = 10) {
        return matchReadPairPartner(&P.p, &Q.p, P.kmers, P.reverse.data(), P.p.length(), P.filler, 0, contigB, groups,
                                    minDistance, 100000, minLength, 10, shiftRange, kK, kMask, out);
    }
};

}  // namespace

TEST(PairMatch, JunctionsFromBothSides) {
    struct Case {
        char pSide;
        std::string ins;
        uint32_t contigQ;
    };
    const Case cases[] = {
        {'R', "", 0}, {'L', "", 0}, {'R', "GATTC", 0}, {'L', "GATTC", 0}, {'R', "", 3}, {'L', "TTAGC", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("P side ") + c.pSide + " insert '" + c.ins + "' contig " + std::to_string(c.contigQ));
        Junction j(c.pSide, c.ins);
        // The breakpoints: the last base before the junction for the left
        // point, the first after it for the right one.
        const uint32_t posA = c.pSide == 'R' ? 1000 : 1301, posB = c.pSide == 'R' ? 1301 : 1000;
        const uint32_t n = uint32_t(c.ins.size());
        std::unique_ptr<BNDIndex> clip, pair;
        ASSERT_TRUE(j.clipMatch(clip, c.contigQ));
        EXPECT_EQ(clip->pointA, &j.P.p);
        EXPECT_EQ(clip->pointB, &j.Q.p);
        EXPECT_EQ(clip->contigB, c.contigQ);
        EXPECT_EQ(clip->posA, posA);
        EXPECT_EQ(clip->posB, posB);
        EXPECT_EQ(clip->offset, int(n));
        EXPECT_EQ(clip->run1, 40u);      // back from the seed's middle to Q's start
        EXPECT_EQ(clip->run2, 40u - n);  // on to P's end
        EXPECT_EQ(clip->insert1, c.ins);
        EXPECT_EQ(clip->insert2, c.ins);

        ASSERT_TRUE(j.pairMatch(pair, {}, c.contigQ));
        EXPECT_EQ(pair->posA, posA);
        EXPECT_EQ(pair->posB, posB);
        EXPECT_EQ(pair->offset, int(n));
        EXPECT_EQ(pair->run1, 40u);  // the whole overlap agrees: after and before A's junction
        EXPECT_EQ(pair->run2, 40u - n);
        EXPECT_EQ(pair->insert1, c.ins);
        EXPECT_EQ(pair->insert2, c.ins);
        EXPECT_EQ(pair->markedPairs + pair->otherPairs, 0u);
    }
}

TEST(PairMatch, ClipMatcherDeclines) {
    struct Case {
        const char* what;
        uint32_t qPos;
        uint32_t contigQ;
        int maxDistance;
        unsigned minLength;
        int limitA;
        bool spoilSeed;
        bool made;
    };
    const Case cases[] = {
        {"distance exactly MinSVSize", 1001 + 150, 0, 100000, 40, 10, false, false},
        {"distance one past MinSVSize", 1001 + 151, 0, 100000, 40, 10, false, true},
        {"the same distance across contigs", 1001 + 150, 1, 100000, 40, 10, false, true},
        {"distance exactly the maximum", 1001 + 300, 0, 300, 40, 10, false, true},
        {"beyond the maximum", 1001 + 301, 0, 300, 40, 10, false, false},
        {"Q shorter than the minimum length", 1301, 0, 100000, 101, 10, false, false},
        {"runs shorter than limitA", 1301, 0, 100000, 40, 41, false, false},
        {"seed not in P", 1301, 0, 100000, 40, 10, true, false},
    };
    for (const Case& c : cases) {
        Junction j('R', "", 1001, c.qPos);
        if (c.spoilSeed) j.Q.p.kmers[0] ^= 1;
        std::unique_ptr<BNDIndex> out;
        EXPECT_EQ(j.clipMatch(out, c.contigQ, 150, c.maxDistance, c.minLength, c.limitA), c.made) << c.what;
        EXPECT_EQ(out != nullptr, c.made) << c.what;
    }
}

TEST(PairMatch, PartnerMatcherDeclines) {
    struct Case {
        const char* what;
        int group;  // of B; -1 none
        char groupActive;
        uint32_t bPos;
        unsigned minLength;
        bool spoilKmers;
        bool made;
    };
    const Case cases[] = {
        {"both active", -1, 1, 1301, 40, false, true},
        {"B's group retired", 0, 0, 1301, 40, false, false},
        {"B's group active", 0, 1, 1301, 40, false, true},
        {"distance exactly minDistance", -1, 1, 1001 + 150, 40, false, false},
        {"B shorter than minLength", -1, 1, 1301, 101, false, false},
        {"no shared k-mer", -1, 1, 1301, 40, true, false},
    };
    for (const Case& c : cases) {
        Junction j('R', "", 1001, c.bPos);
        std::vector<PMUGroup> groups(1);
        groups[0].active = c.groupActive;
        j.Q.p.group = int16_t(c.group);
        if (c.spoilKmers)
            for (uint64_t& v : j.Q.p.kmers) v = ~v & kMask;
        std::unique_ptr<BNDIndex> out;
        EXPECT_EQ(j.pairMatch(out, groups, 0, 150, c.minLength), c.made) << c.what;
    }
    Junction j('R', "");
    j.P.p.active = 0;
    std::unique_ptr<BNDIndex> out;
    EXPECT_FALSE(j.pairMatch(out)) << "A retired";
}

// Periodic reads agree at every shift that is a multiple of the period
// from the true one, which shows the order shifts are tried in.
TEST(PairMatch, PartnerShiftOrder) {
    struct Case {
        std::string unit;  // the period
        size_t bFrom;      // B's read starts this far into the text
        char aSide;
        uint32_t aPos;
        int shiftRange;
        bool made;
        int offset;
        uint32_t posA;
    };
    const Case cases[] = {
        // Agreeing shifts ..., -5, -2, 1, 4: negatives come first.
        {"ACG", 0, 'L', 1000, 2, true, -2, 1002},
        {"ACG", 0, 'L', 1000, 1, true, 1, 1000},
        {"ACG", 0, 'R', 1000, 2, true, -2, 997},
        // Agreeing shifts -5, 1, 7: at position 3 a side-'R' point cannot
        // move 5 bases left, so the search goes on to 1.
        {"AACGTC", 3, 'R', 3, 6, true, 1, 2},
        {"AACGTC", 3, 'L', 3, 6, true, -5, 8},
        {"AACGTC", 3, 'R', 3, 4, true, 1, 2},
        // The expected shift itself agrees: only a negative range tries
        // nothing.
        {"ACG", 2, 'L', 1000, 0, true, 0, 1000},
        {"ACG", 2, 'L', 1000, -1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit + " from " + std::to_string(c.bFrom) + " range " + std::to_string(c.shiftRange));
        std::string text;
        while (text.size() < 200) text += c.unit;
        // A's reverse complement reads text[0, 100) whatever A's side; B
        // (clip 40, anchor 60) packs text[bFrom, bFrom + 100), so a shift
        // agrees when it is bFrom modulo the period; the expected one is
        // A's anchor 60 - B's clip 40 = 20.
        std::string rcText = text.substr(0, 100);
        std::string aRead = c.aSide == 'R' ? rcText : reverseComplement(rcText);
        SeqPool pool;
        Side a, b;
        if (c.aSide == 'R')
            pack(a, pool, 'R', aRead.substr(60), aRead.substr(0, 60), c.aPos, 0);
        else
            pack(a, pool, 'L', aRead.substr(0, 40), aRead.substr(40), c.aPos, 0);
        ASSERT_EQ(readTextsWithSplits(a.p).text, aRead);
        std::string bPacked = text.substr(c.bFrom, 100);
        pack(b, pool, 'L', bPacked.substr(0, 40), bPacked.substr(40), 5000, 0);
        std::unique_ptr<BNDIndex> out;
        const std::vector<PMUGroup> none;
        bool made = matchReadPairPartner(&a.p, &b.p, a.kmers, a.reverse.data(), a.p.length(), a.filler, 0, 0, none, 150,
                                         100000, 40, 10, c.shiftRange, kK, kMask, out);
        ASSERT_EQ(made, c.made);
        if (!made) continue;
        EXPECT_EQ(out->offset, c.offset);
        EXPECT_EQ(out->posA, c.posA);
    }
}

}  // namespace PairMatch_test
