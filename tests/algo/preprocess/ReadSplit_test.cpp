// The read surgery of the RNA splitter: pieces cut at N elements keep the
// read's unclipped ends, name, flags, mate fields and tags; overhangs into
// known introns are hard-clipped only when their bases disagree with the
// intron's reference and lie within the limits and the window's reference.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "algo/preprocess/OverhangFixer.h"
#include "algo/preprocess/ReadSplit.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace ReadSplit_test {

using namespace olvex::test;

namespace {

// Deterministic reference bases for positions [0, 4000).
const std::string& reference() {
    // The static is filled on first use and then shared, so each test compares against the same
    // bases. The unsigned multiply wraps around by definition, and two bits of the state pick the
    // letter, which makes the sequence identical on each platform and run.
    static const std::string bases = [] {
        std::string s;
        uint32_t x = 12345;
        for (int i = 0; i < 4000; ++i) {
            x = x * 1103515245u + 12345u;
            s += "ACGT"[(x >> 16) & 3];
        }
        return s;
    }();
    return bases;
}

// The result differs from c whatever c is: A gives C, and anything else gives A. The mismatch
// cases rely on that, since writing a fixed letter could by chance match the reference.
char otherBase(char c) { return c == 'A' ? 'C' : 'A'; }

// A read of name "r1", flag 0x63, mate at chr 0:5000, isize 300, MAPQ 255,
// aux "NH:i:1" and "XS:A:+", with the given cigar and bases (reference bases
// from `basesFrom` when empty).
std::unique_ptr<BAMRead> makeRead(int pos, const std::string& cigarText, std::string bases = "") {
    // The base count comes from the operations that consume the query, and the end of the record
    // from those that consume the reference. For 5S10M200N10M5S that gives 30 bases and a span of
    // 220.
    std::vector<uint32_t> cigar = cigarFromText(cigarText);
    int qlen = 0, rlen = 0;
    for (uint32_t c : cigar) {
        if (bam_cigar_consumes_query(bam_cigar_op(c))) qlen += int(bam_cigar_oplen(c));
        if (bam_cigar_consumes_ref(bam_cigar_op(c))) rlen += int(bam_cigar_oplen(c));
    }
    // Without bases from the caller the read is all G. That is enough for tests that look only at
    // cigars, positions and fields.
    if (bases.empty()) bases = std::string(size_t(qlen), 'G');
    EXPECT_EQ(int(bases.size()), qlen) << cigarText;
    std::vector<uint8_t> quals(bases.size(), 30);
    // Raw BAM aux bytes: two tag letters, a type letter, then the value. NH has type C, a one-byte
    // number, and XS has type A, a single character, so neither needs a terminator.
    const uint8_t aux[] = {'N', 'H', 'C', 1, 'X', 'S', 'A', '+'};
    BamRecordPtr rec = makeBamRecord();
    EXPECT_EQ(0, bam_build_record(rec.get(), "r1", 2, 0x63, 0, pos, pos + rlen, 255, int(cigar.size()), cigar.data(), 0,
                                  5000, 300, int(bases.size()), bases.c_str(), quals.data(), sizeof aux, aux));
    return std::make_unique<BAMRead>(rec.get(), nullptr, false, 0);
}

// Cigar and start in one string, such as "10M1010H@100", so one comparison checks both and a
// failure shows both.
std::string describe(const Read& r) { return r.cigarString() + "@" + std::to_string(r.pos); }

// Pieces of `read` through splitRead without a fixer, owned ones deleted.
std::vector<std::string> piecesOf(Read* read, bool* allOwned = nullptr) {
    // With a null fixer the pieces land in the queue passed in. Each is described before
    // releasePiece, because its read may be gone afterwards.
    PieceQueue plain;
    splitRead(read, plain, 0, INT_MAX, nullptr);
    std::vector<std::string> out;
    // Starts true and is and-ed with each piece, so one piece that is not owned turns the result
    // false.
    bool owned = true;
    for (SplitPiece& p : plain) {
        out.push_back(describe(*p.read));
        owned = owned && p.owned;
        releasePiece(p);
    }
    if (allOwned) *allOwned = owned;
    return out;
}

// Unclipped start and end counting soft and hard clips.
std::pair<int, int> unclippedBounds(const Read& r) {
    // 5S10M215H has a lead of 5 and a trail of 215. Adding the clips to the aligned bounds gives
    // the same pair for a piece as for the whole read, provided the clips stand for all that was
    // cut off.
    int lead = 0, trail = 0, i = 0;
    while (i < r.nCigar &&
           (bam_cigar_op(r.cigarAt(i)) == BAM_CSOFT_CLIP || bam_cigar_op(r.cigarAt(i)) == BAM_CHARD_CLIP))
        lead += int(bam_cigar_oplen(r.cigarAt(i++)));
    // The backward scan stops at i, so a cigar made only of clips is counted once, as lead, and
    // not again as trail.
    for (int k = r.nCigar - 1; k >= i; --k) {
        uint32_t op = bam_cigar_op(r.cigarAt(k));
        if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP) break;
        trail += int(bam_cigar_oplen(r.cigarAt(k)));
    }
    return {r.pos - lead, r.end + trail};
}

}  // namespace

TEST(SplitPiece, PiecesKeepTheReadsUnclippedEndsAndFields) {
    // A piece's hard clip covers the reference length of what was cut off plus the read's own soft
    // clip on that side. For the middle piece of the last case the lead is 4S + 6M + 4M + 30N =
    // 44, where the 2I adds nothing as it takes no reference, and the trail is 100N + 8M + 3S =
    // 111.
    struct Case {
        int pos;
        const char* cigar;
        std::vector<std::string> pieces;
    } cases[] = {
        {100, "10M1000N10M", {"10M1010H@100", "1010H10M@1110"}},
        {100, "5S10M200N10M5S", {"5S10M215H@100", "215H10M5S@310"}},
        {0, "10M50N5D10M", {"10M65H@0", "65H10M@65"}},
        {200, "4S6M2I4M30N10M100N8M3S", {"4S6M2I4M151H@200", "44H10M111H@240", "154H8M3S@350"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        auto read = makeRead(c.pos, c.cigar);
        // Taken from the whole read before splitting, as the value each piece has to reproduce.
        const auto bounds = unclippedBounds(*read);
        PieceQueue plain;
        splitRead(read.get(), plain, 0, INT_MAX, nullptr);
        std::vector<std::string> got;
        for (SplitPiece& p : plain) {
            got.push_back(describe(*p.read));
            EXPECT_EQ(1, p.owned);
            EXPECT_EQ(bounds, unclippedBounds(*p.read)) << describe(*p.read);
            // The zeroed record lets toBam start from empty. Its data buffer belongs to this test
            // and is freed below, apart from the piece.
            bam1_t rec{};
            p.read->toBam(&rec);
            EXPECT_STREQ("r1", bam_qname(&rec));
            EXPECT_EQ(0x63, rec.core.flag);
            EXPECT_EQ(255, rec.core.mapq);
            EXPECT_EQ(0, rec.core.mtid);
            EXPECT_EQ(5000, rec.core.mpos);
            EXPECT_EQ(300, rec.core.isize);
            ASSERT_NE(nullptr, bam_aux_find(&rec, "NH"));
            EXPECT_EQ(1, bam_aux_int(bam_aux_find(&rec, "NH")));
            ASSERT_NE(nullptr, bam_aux_find(&rec, "XS"));
            EXPECT_EQ('+', bam_aux_char(bam_aux_find(&rec, "XS")));
            // The bin has to be computed from the piece's own span. The value for the whole
            // spliced read would cover the intron too.
            EXPECT_EQ(rec.core.bin, bam_reg2bin(uint32_t(p.read->pos), uint32_t(p.read->end)));
            free(rec.data);
            releasePiece(p);
        }
        EXPECT_EQ(c.pieces, got);
    }
}

TEST(SplitPiece, BasesAndQualitiesFollowTheirSegments) {
    // The N element consumes no bases, so the first ten go to the first piece and the next ten to
    // the second. The two halves differ, which would expose a wrong offset.
    std::string bases =
        "ACGTACGTAC"
        "TTTTTGGGGG";
    auto read = makeRead(100, "10M1000N10M", bases);
    PieceQueue plain;
    splitRead(read.get(), plain, 0, INT_MAX, nullptr);
    // An ASSERT, because the lines below index both pieces.
    ASSERT_EQ(2u, plain.size());
    EXPECT_EQ("ACGTACGTAC", std::string(plain[0].read->getSeq(), 10));
    EXPECT_EQ("TTTTTGGGGG", std::string(plain[1].read->getSeq(), 10));
    // Index 9 is the last quality of the second piece, so this also checks that the qualities
    // reach its end.
    EXPECT_EQ(30, plain[1].read->getQual()[9]);
    for (SplitPiece& p : plain) releasePiece(p);
}

TEST(SplitPiece, ReadWithoutIntronIsHandedOnItselfAndSegmentsOutsideTheRangeAreLeftOut) {
    auto plainRead = makeRead(100, "5S20M");
    bool owned = true;
    PieceQueue plain;
    // The read lies near 100, far from the range [5000, 6000), and is still handed on: the range
    // only filters the segments of a read that is cut.
    splitRead(plainRead.get(), plain, 5000, 6000, nullptr);
    ASSERT_EQ(1u, plain.size());
    EXPECT_EQ(plainRead.get(), plain[0].read);
    // Not owned means the queue holds the caller's own pointer. The unique_ptr above deletes the
    // read, so no releasePiece is needed here.
    EXPECT_EQ(0, plain[0].owned);
    // The aligned start less the soft clip: 100 - 5.
    EXPECT_EQ(95, plain[0].unclippedStart);

    // Only the second segment reaches the range [500, 2000).
    auto spliced = makeRead(100, "10M1000N10M");
    // The first segment covers 100 to 109 and ends before 500. The second starts at 100 + 10 +
    // 1000 = 1110, and its clip still counts the segment that was left out: 10 + 1000 = 1010.
    EXPECT_EQ(std::vector<std::string>{"1010H10M@1110"}, [&] {
        PieceQueue q;
        splitRead(spliced.get(), q, 500, 2000, nullptr);
        std::vector<std::string> out;
        for (SplitPiece& p : q) {
            out.push_back(describe(*p.read));
            releasePiece(p);
        }
        return out;
    }());
    // The same read is split again over the full range and gives both pieces, so the filtered
    // split before it left the read whole.
    EXPECT_EQ(2u, piecesOf(spliced.get(), &owned).size());
    EXPECT_TRUE(owned);
}

TEST(SplitPiece, FoldClipNeighbours) {
    // D and N elements next to a hard clip are added to it, and `front` is the reference length
    // folded at the start, by which the piece's position has to move. In 3H2N4M1D2H the front clip
    // becomes 3 + 2 = 5 and the back one 1 + 2 = 3, but only the 2 in front is returned.
    struct Case {
        const char* in;
        const char* out;
        int front;
    } cases[] = {
        {"60H5D10M", "65H10M", 5}, {"10M3N2D4H", "10M9H", 0}, {"3H2N4M1D2H", "5H4M3H", 2},
        {"10M", "10M", 0},         {"5H", "5H", 0},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> cigar = cigarFromText(c.in);
        // The vector is changed in place, so this call has to come before the check of the cigar.
        EXPECT_EQ(c.front, foldClipNeighbours(cigar)) << c.in;
        EXPECT_EQ(c.out, cigarToString(int(cigar.size()), cigar.data())) << c.in;
    }
}

// One junction [120, 620) from a spliced read, and a piece near it: clipped
// or kept, whichever of the two the fixer sees first.
TEST(OverhangFixer, ClipsOnlyDisagreeingOverhangsWithinTheLimits) {
    const std::string& ref = reference();
    auto refBases = [&](int from, int n) { return ref.substr(size_t(from), size_t(n)); };
    // `n` bases ending at 123 with `mismatches` of the last three changed.
    auto endOverhang = [&](int n, int mismatches) {
        // The string starts at 123 - n, so 23 bases start at 100 and the last three face 120, 121
        // and 122, the first bases of the intron. Changes go from the last base backwards.
        std::string b = refBases(123 - n, n);
        for (int k = 0; k < mismatches; ++k) b[b.size() - 1 - k] = otherBase(b[b.size() - 1 - k]);
        return b;
    };
    // The cases sit on both sides of each rule. Of three overhanging bases two mismatches clip and
    // one does not, while a single overhanging base is clipped on its one mismatch. With refTo 122
    // the base at 122 has no reference, so nothing is clipped. In 5M at 118 the overhang is 3 of 5
    // bases, more than half.
    struct Case {
        const char* what;
        int pos;
        std::string cigar;
        std::string bases;
        int refFrom, refTo;  // the window's reference
        std::string expect;
    } cases[] = {
        {"3-base end overhang, 2 mismatches", 100, "23M", endOverhang(23, 2), 0, 4000, "20M3H@100"},
        {"3-base end overhang, 3 mismatches", 100, "23M", endOverhang(23, 3), 0, 4000, "20M3H@100"},
        {"3-base end overhang, 1 mismatch", 100, "23M", endOverhang(23, 1), 0, 4000, "23M@100"},
        {"3-base end overhang, none", 100, "23M", endOverhang(23, 0), 0, 4000, "23M@100"},
        {"1-base end overhang, 1 mismatch", 101, "20M",
         [&] {
             // 20M at 101 ends with position 120, so b[19] is the only base inside the intron.
             std::string b = refBases(101, 20);
             b[19] = otherBase(b[19]);
             return b;
         }(),
         0, 4000, "19M1H@101"},
        {"overhang beyond the reference", 100, "23M", endOverhang(23, 2), 0, 122, "23M@100"},
        {"overhang longer than half the piece", 118, "5M", endOverhang(5, 3), 0, 4000, "5M@118"},
        {"41-base end overhang, all mismatches", 40, "121M",
         [&] {
             // b[80] faces 120, the first intron base. The 41 bases are fewer than half of 121, so
             // the half-piece rule does not apply and the length of the overhang alone keeps the
             // read whole.
             std::string b = refBases(40, 121);
             for (size_t k = 80; k < 121; ++k) b[k] = otherBase(b[k]);
             return b;
         }(),
         0, 4000, "121M@40"},
        {"3-base start overhang, 2 mismatches", 617, "23M",
         [&] {
             // b[0] to b[2] face 617 to 619, the last three bases of the intron. Clipping them
             // moves the start to 620, where the next exon begins.
             std::string b = refBases(617, 23);
             b[0] = otherBase(b[0]);
             b[1] = otherBase(b[1]);
             return b;
         }(),
         0, 4000, "3H20M@620"},
        {"soft-clipped start overhang", 619, "2S21M",
         [&] {
             // Only b[2], at 619, is aligned inside the intron; b[0] is one of the two
             // soft-clipped bases. The hard clip takes in the soft clip as well, 2 + 1 = 3, while
             // the start moves by just one.
             std::string b = refBases(617, 23);
             b[0] = otherBase(b[0]);
             b[2] = otherBase(b[2]);
             return b;
         }(),
         0, 4000, "3H20M@620"},
        {"piece that covers the whole intron", 100, "600M", refBases(100, 600), 0, 4000, "600M@100"},
    };
    for (const Case& c : cases) {
        // Either the junction is known when the piece arrives, or the piece is already queued when
        // the junction arrives. Both paths have to give the same cigar.
        for (bool junctionFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (junctionFirst ? ", junction first" : ", piece first"));
            auto spliced = makeRead(60, "60M500N20M", refBases(60, 60) + refBases(620, 20));
            auto piece = makeRead(c.pos, c.cigar, c.bases);
            OverhangFixer fixer;
            // The pointer has to address the base at refFrom, not at position 0, hence the same
            // offset on both.
            fixer.setReference(ref.data() + c.refFrom, c.refFrom, c.refTo);
            PieceQueue plain;
            std::vector<Read*> order = {spliced.get(), piece.get()};
            if (!junctionFirst) std::swap(order[0], order[1]);
            for (Read* r : order) splitRead(r, plain, 0, INT_MAX, &fixer);
            // A junction seen a second time changes nothing.
            splitRead(spliced.get(), plain, 0, INT_MAX, &fixer);
            // With a fixer the pieces go to its own queue, and the one passed in stays empty.
            EXPECT_TRUE(plain.empty());
            EXPECT_EQ(1u, fixer.junctionCount());
            std::vector<std::string> got;
            for (SplitPiece& p : fixer.queue()) {
                // Committed before the read is described, so that `got` holds the cigar with the
                // clip applied.
                p.commitClip();
                // The spliced read's own pieces are 60M520H and 560H20M.
                std::string d = describe(*p.read);
                // The spliced read was split twice, so its two pieces are in the queue twice.
                // Filtering them leaves the one under test.
                if (d != "60M520H@60" && d != "560H20M@620") got.push_back(d);
            }
            ASSERT_EQ(1u, got.size()) << "queue of " << fixer.queue().size();
            EXPECT_EQ(c.expect, got[0]);
            fixer.clear();
        }
    }
}

TEST(OverhangFixer, ClippedPieceKeepsItsUnclippedEndsAndOwnership) {
    const std::string& ref = reference();
    // The piece is itself a cut segment (owned): 23 bases whose last 3 lie in
    // the intron [120, 620) and disagree with it.
    std::string bases = ref.substr(100, 20) + "NNN";
    // The first segment covers 100 to 122 and the second starts at 100 + 23 + 300 = 423. The three
    // N at 120 to 122 count as disagreeing, since the reference has only A, C, G and T.
    auto read = makeRead(100, "23M300N10M", bases + ref.substr(423, 10));
    auto other = makeRead(60, "60M500N20M", ref.substr(60, 60) + ref.substr(620, 20));
    OverhangFixer fixer;
    fixer.setReference(ref.data(), 0, 4000);
    PieceQueue plain;
    splitRead(other.get(), plain, 0, INT_MAX, &fixer);
    splitRead(read.get(), plain, 0, INT_MAX, &fixer);
    // [120, 620) from `other` and [123, 423) from `read` itself.
    EXPECT_EQ(2u, fixer.junctionCount());
    std::vector<std::string> got;
    for (SplitPiece& p : fixer.queue()) {
        p.commitClip();
        EXPECT_EQ(1, p.owned);
        got.push_back(describe(*p.read));
    }
    // The first piece of `read` lost its 3 bases, and the hard clip grew by 3.
    EXPECT_EQ((std::vector<std::string>{"60M520H@60", "560H20M@620", "20M313H@100", "323H10M@423"}), got);
}

}  // namespace ReadSplit_test
