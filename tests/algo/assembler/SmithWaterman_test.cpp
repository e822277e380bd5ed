// Smith-Waterman aligners: a table of alignments per strategy and path (the
// vector fill with its rescoring traceback, the floor-at-zero and alphabet
// fills with the backtrack matrix); the vector fill against the scalar fill
// cell by cell and traceback by traceback on random texts; every produced
// cigar re-scored by a scorer of the test's own; optimal scores against
// parasail; the empty-text errors; reuse of the scratch block.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SmithWaterman.h"
#include "algo/assembler/SmithWatermanFill.h"
#include "support/TestSupport.h"

namespace SmithWaterman_test {

namespace {

using namespace SMITHWATERMAN;
using olvex::test::CommandResult;
using olvex::test::python3;
using olvex::test::requirePython;

// Haplotype.h's event type SOFTCLIP is global; a batch that includes it
// beside this file would otherwise find two.
using SMITHWATERMAN::SOFTCLIP;

// The fields are match, mismatch, gapOpen and gapExtend. A gap of n bases costs gapOpen + (n - 1)
// * gapExtend, so two bases cost -7 here. The default scores used beside these are 200, -150, -260
// and -11, as the worked sums in the tests show.
const AlignScores kDangling = {1, -4, -6, -1};
const AlignScores kRecovery = {25, -50, -110, -6};
// The random tests run each text pair under all three sets, so that ties and gap choices are met
// under quite different ratios of match, mismatch and gap.
const AlignScores kScoreSets[] = {DEFAULT_ALIGN_SCORES, kDangling, kRecovery};
const OverhandStrategy kStrategies[] = {SOFTCLIP, CORNER, LASTCOLUMN, OVERHANG_MATCH, LOCAL};

const char* strategyName(OverhandStrategy s) {
    // Indexed by the enumerator's value, so the names have to stand in the order of the enum. They
    // serve messages only.
    static const char* const kNames[] = {"SOFTCLIP", "CORNER", "LASTCOLUMN", "OVERHANG_MATCH", "LOCAL"};
    return kNames[s];
}

// Counts the blocks an aligner obtains; the counters are the test's own.
int gAllocations = 0;
int gReleases = 0;
void* countingAllocate(size_t bytes) {
    ++gAllocations;
    return std::malloc(bytes);
}
void countingRelease(void* p) {
    // A null pointer is not counted, since it is no block that was obtained. Allocations and
    // releases can thus be compared directly at the end.
    if (p) ++gReleases;
    std::free(p);
}
AlignAllocator countingAllocator() {
    AlignAllocator a;
    a.allocate = countingAllocate;
    a.release = countingRelease;
    return a;
}

// Which fill and traceback `align` takes.
enum Path { kProfile, kFloor, kAlphabet };
const char* pathName(Path p) { return p == kProfile ? "profile" : p == kFloor ? "floorAtZero" : "alphabet"; }

// While the aligner runs, result.cigar points at the cigar member beside it. Once the struct is
// returned by value that pointer may refer to another object, so tests read the cigar member or
// text() and not the pointer.
struct Aligned {
    Cigar cigar;
    AlignResult result;
    std::string text() const { return cigar.toString(); }
};

Aligned alignWith(Path path, OverhandStrategy strategy, const std::string& ref, const std::string& query,
                  const AlignScores& scores = DEFAULT_ALIGN_SCORES) {
    Aligned a;
    a.result.cigar = &a.cigar;
    // The path is chosen by two inputs: the constructor's flag selects the floor-at-zero fill, a
    // non-null alphabet the alphabet fill, and with neither the vector fill runs.
    SWPairwiseAlignment aligner(path == kFloor, strategy);
    aligner.align(&a.result, ref.data(), int32_t(ref.size()), query.data(), int32_t(query.size()), &scores,
                  path == kAlphabet ? "ACGTN" : nullptr, path == kAlphabet ? 5 : 0);
    return a;
}

bool neighboursDiffer(const Cigar& cigar) {
    // Starting at 1 makes an empty cigar and one of a single element pass. Two neighbours with the
    // same operator, such as 3M4M, mean that the aligner forgot to merge.
    for (size_t k = 1; k < cigar.size(); ++k)
        if (Cigar::op(cigar[k]) == Cigar::op(cigar[k - 1])) return false;
    return true;
}

// The end cell is given as matrix indices, that is, as the number of bases consumed: endRef 10
// means after the tenth reference base. The offset is the reference position of the first aligned
// base and is negative when the query starts before the reference.
struct AlignCase {
    const char* what;
    OverhandStrategy strategy;
    std::vector<Path> paths;
    const char* ref;
    const char* query;
    const char* cigar;
    int offset, score, endRef, endQuery;
};

TEST(SWPairwiseAlignment, CasesPerStrategy) {
    // The scored list leaves out the floor fill; the other list adds it for rows where it gives
    // the same answer.
    const std::vector<Path> scored = {kProfile, kAlphabet};
    const std::vector<Path> nonNegative = {kProfile, kAlphabet, kFloor};
    // The scores can be checked by hand: 3M1D6M is 9 * 200 - 260 = 1540, 5D7M is 7 * 200 - (260 +
    // 4 * 11) = 1096, and 7D3M is 3 * 200 - (260 + 6 * 11) = 274. Among equal end cells the
    // distance from the diagonal decides: for "CCAA" and "AAACC" the cell (4, 2) is 2 away and
    // beats (2, 5), which is 3 away. At equal distance, (4, 2) against (2, 4), the last column
    // keeps its cell.
    const AlignCase cases[] = {
        {"query equal to the reference", SOFTCLIP, nonNegative, "ACGTTGCATG", "ACGTTGCATG", "10M", 0, 2000, 10, 10},
        {"three unmatched bases after the end: a bottom-row end cell", SOFTCLIP, nonNegative, "ACGTTGCATC",
         "ACGTTGCATCAAA", "10M3S", 0, 2000, 10, 10},
        {"equal maxima in the last column: the later row wins", SOFTCLIP, nonNegative, "ACGTTTTACG", "ACG", "3M", 7,
         600, 10, 3},
        {"a last-row cell of the same score nearer the diagonal wins", SOFTCLIP, scored, "CCAA", "AAACC", "2M3S", 2,
         400, 4, 2},
        {"a last-row cell of the same score as far from the diagonal loses", SOFTCLIP, scored, "CACC", "CCCA", "2S2M",
         0, 400, 2, 4},
        {"query without the reference's first five bases", SOFTCLIP, nonNegative, "TTGCAACGTAGC", "ACGTAGC", "7M", 5,
         1400, 12, 7},
        {"unmatched query prefix", SOFTCLIP, nonNegative, "ACGTTGCAAG", "NNACGTTGC", "2S7M", 0, 1400, 7, 9},
        {"deletion in a homopolymer sits leftmost", SOFTCLIP, nonNegative, "ACGTTTTACG", "ACGTTTACG", "3M1D6M", 0, 1540,
         10, 9},
        {"insertion in a homopolymer sits leftmost", SOFTCLIP, nonNegative, "ACGTTTACG", "ACGTTTTACG", "3M1I6M", 0,
         1540, 9, 10},

        {"query without the reference's first five bases", LASTCOLUMN, scored, "TTGCAACGTAGC", "ACGTAGC", "5D7M", 0,
         1096, 12, 7},
        {"best cell of the last column, not the corner", LASTCOLUMN, scored, "ACGTTTTACG", "ACG", "3M", 0, 600, 3, 3},
        {"deletion in a homopolymer", LASTCOLUMN, scored, "ACGTTTTACG", "ACGTTTACG", "3M1D6M", 0, 1540, 10, 9},

        {"unaligned reference prefix", CORNER, scored, "TTGCAACGTAGC", "ACGTAGC", "5D7M", 0, 1096, 12, 7},
        {"the path ends in the corner; the diagonal wins the tie", CORNER, scored, "ACGTTTTACG", "ACG", "7D3M", 0, 274,
         10, 3},
        {"unaligned query prefix becomes an insertion", CORNER, scored, "ACGTTGCA", "NNACGTTGCA", "2I8M", 0, 1329, 8,
         10},
        {"insertion in a homopolymer", CORNER, scored, "ACGTTTACG", "ACGTTTTACG", "3M1I6M", 0, 1540, 9, 10},

        {"query starting two bases before the reference", OVERHANG_MATCH, nonNegative, "ACGTTGCAAG", "NNACGTTGC", "9M",
         -2, 1400, 7, 9},
        {"unmatched bases after a bottom-row end cell become M", OVERHANG_MATCH, nonNegative, "ACGTTGCATC",
         "ACGTTGCATCAAA", "13M", 0, 2000, 10, 10},
        {"query inside the reference", OVERHANG_MATCH, nonNegative, "TTGCAACGTAGC", "ACGTAGC", "7M", 5, 1400, 12, 7},

        {"both unmatched ends clipped", LOCAL, {kFloor}, "ACGTTGCAAG", "NNNGTTGCANNNN", "3S6M4S", 2, 1200, 8, 9},
        {"no cell above zero: all of the query clipped", LOCAL, {kFloor}, "AAAA", "CCC", "3S", 0, 0, 0, 0},
        {"unmatched bases after the end", LOCAL, {kFloor}, "ACGTTGCATC", "ACGTTGCATCAAA", "10M3S", 0, 2000, 10, 10},
    };
    for (const AlignCase& c : cases) {
        // Each listed path runs on the same row with the same expectation, so the rows also show
        // that the fills and tracebacks agree with each other.
        for (Path path : c.paths) {
            SCOPED_TRACE(std::string(strategyName(c.strategy)) + " " + pathName(path) + ": " + c.what);
            const Aligned a = alignWith(path, c.strategy, c.ref, c.query);
            EXPECT_EQ(a.text(), c.cigar);
            EXPECT_EQ(a.result.offset, c.offset);
            EXPECT_EQ(a.result.score, c.score);
            EXPECT_EQ(a.result.endRef, c.endRef);
            EXPECT_EQ(a.result.endQuery, c.endQuery);
            // The plain aligner leaves all four flags clear; they carry findings of the
            // alternative-path and prefix aligners.
            EXPECT_FALSE(a.result.reservedFlag || a.result.secondaryMark || a.result.alternativePath ||
                         a.result.edgeIndelTest);
        }
    }
}

TEST(SWPairwiseAlignment, ScoresOtherThanTheDefaults) {
    // A local alignment under the dangling-end scores: 8 matches, a 2-base
    // deletion (-6 - 1), 8 matches; the unmatched ends clipped.
    const Aligned local = alignWith(kFloor, LOCAL, "TTTTACGTCAGTGGTACCATGATTTT", "CCACGTCAGTTACCATGACC", kDangling);
    EXPECT_EQ(local.text(), "2S8M2D8M2S");
    EXPECT_EQ(local.result.offset, 4);
    EXPECT_EQ(local.result.score, 8 - 7 + 8);
    // Recovery scores, LASTCOLUMN: the reference's end is free.
    const Aligned last = alignWith(kProfile, LASTCOLUMN, "ACGTACGTTTTT", "ACGTACGT", kRecovery);
    EXPECT_EQ(last.text(), "8M");
    EXPECT_EQ(last.result.score, 8 * 25);
    EXPECT_EQ(last.result.endRef, 8);
}

// The vector fill scores every reference byte other than upper-case A, C,
// G, T and N as N, and its traceback follows the same rule; the
// floor-at-zero fill compares bytes.
TEST(SWPairwiseAlignment, ReferenceBytesOutsideTheLettersScoreAsN) {
    struct Case {
        const char* ref;
        const char* query;
        Path path;
        int score;
    };
    // Five matches give 1000, four matches and a mismatch 4 * 200 - 150 = 650. In the vector fill
    // the reference's 'a' counts as N, so the query's N matches it while neither 'A' nor even 'a'
    // does. The floor fill compares the bytes themselves, so there 'a' matches 'a' alone.
    const Case cases[] = {
        {"ACGaT", "ACGNT", kProfile, 1000}, {"ACGRT", "ACGNT", kProfile, 1000}, {"ACGaT", "ACGAT", kProfile, 650},
        {"ACGaT", "ACGaT", kProfile, 650},  {"ACGaT", "ACGNT", kFloor, 650},    {"ACGaT", "ACGaT", kFloor, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + " " + c.query + " " + pathName(c.path));
        const Aligned a = alignWith(c.path, SOFTCLIP, c.ref, c.query);
        EXPECT_EQ(a.result.score, c.score);
        EXPECT_EQ(a.text(), "5M");
    }
}

TEST(SWPairwiseAlignment, AlphabetBytesOutsideItMismatchThemselves) {
    const std::string text = "ACGTXACGT";
    Aligned a;
    a.result.cigar = &a.cigar;
    // CORNER forces the whole text into the alignment, so the cost of the X cannot be clipped away
    // or skipped at an end.
    SWPairwiseAlignment aligner(false, CORNER);
    aligner.align(&a.result, text.data(), int32_t(text.size()), text.data(), int32_t(text.size()),
                  &DEFAULT_ALIGN_SCORES, "ACGT", 4);
    EXPECT_EQ(a.text(), "9M");
    // The X is not in the alphabet and mismatches even itself: eight matches and one mismatch give
    // 1450.
    EXPECT_EQ(a.result.score, 8 * 200 - 150);
    // A repeated letter keeps its last position: still one class.
    Aligned b;
    b.result.cigar = &b.cigar;
    aligner.align(&b.result, text.data(), int32_t(text.size()), text.data(), int32_t(text.size()),
                  &DEFAULT_ALIGN_SCORES, "ACGTXA", 6);
    EXPECT_EQ(b.result.score, 9 * 200);
    // Byte comparison, for contrast.
    EXPECT_EQ(alignWith(kFloor, CORNER, text, text).result.score, 9 * 200);
}

TEST(SWPairwiseAlignment, EmptyTextsThrowBeforeAllocating) {
    struct Case {
        bool floorAtZero;
        const char* alphabet;
        int R, Q;
        const char* message;
    };
    // The reference length is tested before the query length, so the row with both at 0 reports
    // the reference. A negative length is treated as empty.
    const Case cases[] = {
        {false, nullptr, 0, 5, "strlen(reference) == 0"},  {false, nullptr, 5, 0, "strlen(read) == 0"},
        {true, nullptr, 0, 5, "strlen(reference) == 0"},   {true, nullptr, 5, 0, "strlen(read) == 0"},
        {false, "ACGT", 0, 0, "strlen(reference) == 0"},   {false, "ACGT", 5, 0, "strlen(read) == 0"},
        {false, nullptr, -1, 5, "strlen(reference) == 0"},
    };
    for (const Case& c : cases) {
        // The counter is global, so it is reset for each case. The zero expected below then proves
        // that the lengths are checked before a block is requested.
        gAllocations = 0;
        Cigar cigar;
        AlignResult result;
        result.cigar = &cigar;
        SWPairwiseAlignment aligner(c.floorAtZero, SOFTCLIP, countingAllocator());
        try {
            aligner.align(&result, "ACGTA", c.R, "ACGTA", c.Q, &DEFAULT_ALIGN_SCORES, c.alphabet, c.alphabet ? 4 : 0);
            ADD_FAILURE() << c.message << ": nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // After the throw the object and the result are as before the call: no block obtained,
        // cigar empty, scratch capacity 0.
        EXPECT_EQ(gAllocations, 0) << c.message;
        EXPECT_TRUE(cigar.empty());
        EXPECT_EQ(aligner.scratchCapacity(), 0u);
    }
    // The fills check the same on their own; the query is "alternate" there.
    int32_t H[64] = {}, B[64] = {};
    const std::pair<int, int> sizes[] = {{0, 3}, {3, 0}};
    for (auto [R, Q] : sizes) {
        const char* want = R == 0 ? "strlen(reference) == 0" : "strlen(alternate) == 0";
        // Each fill is passed as a callable so that the same try and message check serves all
        // four. The name tells which fill failed, as the expected texts are alike.
        auto expectThrow = [&](auto&& fill, const char* name) {
            try {
                fill();
                ADD_FAILURE() << name << " did not throw";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), want) << name;
            }
        };
        expectThrow([&] { fillPlain("ACG", R, "ACG", Q, DEFAULT_ALIGN_SCORES, SOFTCLIP, H, B); }, "fillPlain");
        expectThrow([&] { fillFloorAtZero("ACG", R, "ACG", Q, DEFAULT_ALIGN_SCORES, SOFTCLIP, H, B); },
                    "fillFloorAtZero");
        expectThrow([&] { fillAlphabet("ACG", R, "ACG", Q, DEFAULT_ALIGN_SCORES, SOFTCLIP, "ACGT", 4, H, B); },
                    "fillAlphabet");
        expectThrow(
            [&] {
                // The block is sized and laid out for 3 by 3 even though R or Q is 0, so the empty
                // length reaches fillProfile alone and the message comes from its own check.
                std::vector<int32_t> block(profileBlockEntries(3, 3));
                fillProfile("ACG", R, "ACG", Q, DEFAULT_ALIGN_SCORES, SOFTCLIP, layoutProfileBlock(block.data(), 3, 3));
            },
            "fillProfile");
    }
}

TEST(SWPairwiseAlignment, ScratchBlockGrowsOnlyForALargerProblem) {
    gAllocations = gReleases = 0;
    {
        SWPairwiseAlignment aligner(false, SOFTCLIP, countingAllocator());
        auto run = [&](int R, int Q) {
            // Texts of equal letters are enough here: the test is about block sizes, and the read
            // length below confirms that a reused block still gives a cigar covering the whole
            // query.
            const std::string ref(size_t(R), 'A'), query(size_t(Q), 'A');
            Cigar cigar;
            AlignResult result;
            result.cigar = &cigar;
            aligner.align(&result, ref.data(), R, query.data(), Q, &DEFAULT_ALIGN_SCORES, nullptr, 0);
            EXPECT_EQ(cigar.getReadLength(), Q);
        };
        run(300, 150);
        EXPECT_EQ(gAllocations, 1);
        const uint32_t capacity = aligner.scratchCapacity();
        // The aligner obtains 512 entries more than the first problem needs. That slack lets a
        // slightly larger problem run in the same block.
        EXPECT_EQ(capacity, profileBlockEntries(300, 150) + 512);
        run(200, 100);
        run(300, 150);
        run(301, 148);  // W is 152 for Q = 148..151 and the slack covers one more row
        EXPECT_EQ(gAllocations, 1) << "a problem that fits allocated a new block";
        EXPECT_EQ(gReleases, 0);
        EXPECT_EQ(aligner.scratchCapacity(), capacity);
        // 700 rows exceed the block of 300 rows by far more than the slack, so a second block is
        // obtained and the first one released. The capacity is then derived from the new size.
        run(700, 150);
        EXPECT_EQ(gAllocations, 2);
        EXPECT_EQ(gReleases, 1) << "the old block is freed when a larger one comes";
        EXPECT_EQ(aligner.scratchCapacity(), profileBlockEntries(700, 150) + 512);
        // The full-matrix path leaves the scratch block alone and frees its own.
        const int before = gAllocations;
        SWPairwiseAlignment floorAligner(true, LOCAL, countingAllocator());
        Cigar cigar;
        AlignResult result;
        result.cigar = &cigar;
        floorAligner.align(&result, "ACGT", 4, "ACG", 3, &DEFAULT_ALIGN_SCORES, nullptr, 0);
        // The floor path obtains two blocks for its one call. Its scratch capacity stays 0 because
        // they are not kept for a later problem.
        EXPECT_EQ(gAllocations - before, 2);
        EXPECT_EQ(floorAligner.scratchCapacity(), 0u);
    }
    // The check stands outside the inner scope because both aligners must be destroyed first;
    // until then the scratch block is still held.
    EXPECT_EQ(gReleases, gAllocations) << "every block is freed";
}

TEST(SWFills, BordersTiesAndFloor) {
    // CORNER borders: a gap of k scores gapOpen + (k - 1) * gapExtend.
    {
        // Full matrices have R + 1 rows of Q + 1 cells, and cell (i, j) is at i * (Q + 1) + j. For
        // 4 by 3 that is 5 * 4 cells, so index 3 is the end of row 0 and index 4 * 4 the last
        // row's column 0.
        std::vector<int32_t> H(5 * 4), B(5 * 4);
        fillPlain("ACGT", 4, "ACG", 3, DEFAULT_ALIGN_SCORES, CORNER, H.data(), B.data());
        // Three bases along the top cost 260 + 2 * 11 = 282, four down the side 260 + 3 * 11 =
        // 293.
        EXPECT_EQ(H[3], -282);
        EXPECT_EQ(H[4 * 4], -293);
        // The sign of a backtrack code tells the kind of step and its size the run length:
        // negative for an insertion, positive for a deletion, 0 for the diagonal. Here -3 is an
        // insertion of three and 4 a deletion of four.
        EXPECT_EQ(B[3], -3);
        EXPECT_EQ(B[4 * 4], 4);
        std::vector<int32_t> Ha(5 * 4), Ba(5 * 4);
        fillAlphabet("ACGT", 4, "ACG", 3, DEFAULT_ALIGN_SCORES, CORNER, "ACGT", 4, Ha.data(), Ba.data());
        EXPECT_EQ(Ha[3], -282);
        EXPECT_EQ(Ba[3], 0) << "the alphabet fill sets no backtrack borders";
    }
    // An equal new gap does not interrupt a running gap. Gap open equal to
    // gap extend; column 1 of "AGG" x "A" under SOFTCLIP: the deletion opens
    // at row 2 (7) and at row 3 its extension (4) ties with a new opening
    // from the cell above (7 - 3): the run grows to 2.
    {
        const AlignScores s = {10, -20, -3, -3};
        std::vector<int32_t> H(4 * 2), B(4 * 2);
        fillPlain("AGG", 3, "A", 1, s, SOFTCLIP, H.data(), B.data());
        EXPECT_EQ(H[1 * 2 + 1], 10);
        EXPECT_EQ(H[2 * 2 + 1], 7);
        EXPECT_EQ(B[2 * 2 + 1], 1);
        EXPECT_EQ(H[3 * 2 + 1], 4);
        // Had the tie started a new gap, the code would be 1 and the traceback would step to row 2
        // rather than jump to row 1. The score is 4 either way, so only the code tells the two
        // rules apart.
        EXPECT_EQ(B[3 * 2 + 1], 2);
    }
    // An insertion wins a tie with a deletion; the diagonal wins a tie with
    // a gap. CORNER, "AAA" x "C", gap -1 a base, mismatch -10: cell (2, 1)
    // has a deletion and an insertion of -3 each.
    {
        const AlignScores s = {0, -10, -1, -1};
        std::vector<int32_t> H(4 * 2), B(4 * 2);
        // Cell (1, 1) is -2, by a gap from either border. Cell (2, 1) gets -3 as a deletion from
        // it and -3 as an insertion from the border cell (2, 0), which is -2, while the diagonal
        // gives -1 - 10 = -11. The expected code -1 is the insertion.
        fillPlain("AAA", 3, "C", 1, s, CORNER, H.data(), B.data());
        EXPECT_EQ(H[2 * 2 + 1], -3);
        EXPECT_EQ(B[2 * 2 + 1], -1);
        std::vector<int32_t> Hd(4 * 2), Bd(4 * 2);
        fillPlain("AAA", 3, "A", 1, s, CORNER, Hd.data(), Bd.data());
        EXPECT_EQ(Hd[2 * 2 + 1], -1);  // diagonal from the border -1 and deletion from 0 - 1
        EXPECT_EQ(Bd[2 * 2 + 1], 0);
    }
}

// The floor keeps every interior cell at 0 or above (the borders keep their
// gap scores); the vector fill of a query equal to the reference scores i
// matches on the diagonal.
TEST(SWFills, FloorAndDiagonal) {
    // A fixed seed makes a failure repeatable, and the traces print the texts, so a failing pair
    // can be lifted into a table.
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        const int R = 1 + int(rng() % 30), Q = 1 + int(rng() % 30);
        std::string ref, query;
        // Two letters instead of four make chance matches and ties frequent, while the mismatches
        // still pull scores towards the floor.
        for (int k = 0; k < R; ++k) ref += "AC"[rng() % 2];
        for (int k = 0; k < Q; ++k) query += "AC"[rng() % 2];
        for (OverhandStrategy strategy : kStrategies) {
            std::vector<int32_t> H(size_t(R + 1) * size_t(Q + 1)), B(H.size());
            fillFloorAtZero(ref.data(), R, query.data(), Q, kDangling, strategy, H.data(), B.data());
            int negative = 0;
            // Row 0 and column 0 are left out, since under CORNER they hold negative gap scores by
            // design.
            for (int i = 1; i <= R; ++i)
                for (int j = 1; j <= Q; ++j) negative += H[size_t(i) * size_t(Q + 1) + size_t(j)] < 0;
            EXPECT_EQ(negative, 0) << ref << " " << query << " " << strategyName(strategy);
            if (strategy == CORNER) {
                EXPECT_EQ(H[size_t(Q)], -6 - (Q - 1));
            }
        }
    }
    const std::string text = "ACGTTGCANNACG";
    const int32_t n = int32_t(text.size());
    std::vector<int32_t> block(profileBlockEntries(n, n));
    const ProfileLayout layout = layoutProfileBlock(block.data(), n, n);
    fillProfile(text.data(), n, text.data(), n, DEFAULT_ALIGN_SCORES, SOFTCLIP, layout);
    // Row i, column i must hold i * 200, from 0 in the corner to 2600 after the 13 bases. The text
    // contains two N, which match each other like letters here.
    for (int32_t i = 0; i <= n; ++i) EXPECT_EQ(layout.row(layout.H, i)[i], i * 200) << i;
}

std::string randomText(std::mt19937& rng, int length) {
    std::string s;
    for (int k = 0; k < length; ++k) {
        // Of 41 equally likely values 40 are shared evenly among the four letters and the last
        // gives N, so roughly one base in 41 is an N. A length of 0 returns an empty text.
        const int r = int(rng() % 41);
        s += r == 40 ? 'N' : "ACGT"[r % 4];
    }
    return s;
}

// A query related to the reference (a piece of it with substitutions,
// insertions, deletions and unrelated ends) or an unrelated one; lengths
// are never multiples of 4.
std::pair<std::string, std::string> randomPair(std::mt19937& rng) {
    auto length = [&](int lo, int hi) {
        int n = lo + int(rng() % unsigned(hi - lo + 1));
        // A length divisible by 4 is raised by one, so 8 becomes 9. The query below is kept to the
        // same rule by appending a base.
        return n % 4 == 0 ? n + 1 : n;
    };
    std::string ref = randomText(rng, length(1, 70));
    if (rng() % 5 == 0) return {ref, randomText(rng, length(1, 70))};
    // The piece [from, to) holds at least one base, because to is at least from + 1 and is cut
    // only at the end of the reference.
    const size_t from = rng() % ref.size();
    const size_t to = std::min(ref.size(), from + 1 + rng() % ref.size());
    std::string query;
    for (size_t k = from; k < to; ++k) {
        const unsigned r = rng() % 20;
        // Of 20 equally likely values, 0 drops the base, 1 puts one to four bases in front of it
        // and still keeps it, and 2 draws a letter anew, which can be the same one by chance.
        if (r == 0) continue;
        if (r == 1) query += randomText(rng, 1 + int(rng() % 4));
        query += r == 2 ? "ACGT"[rng() % 4] : ref[k];
    }
    if (rng() % 3 == 0) query = randomText(rng, int(rng() % 6)) + query;
    if (rng() % 3 == 0) query += randomText(rng, int(rng() % 6));
    // All bases may have been dropped. The empty query must be replaced before the length rule
    // below is applied, since the aligners throw on an empty text, and 0 is also divisible by 4.
    if (query.empty()) query = "A";
    if (query.size() % 4 == 0) query += "C";
    return {ref, query};
}

struct ScalarMatrices {
    std::vector<int32_t> H, B;
};

ScalarMatrices scalarFill(const std::string& ref, const std::string& query, const AlignScores& s,
                          OverhandStrategy strategy) {
    // The borders are part of the matrices, hence one row and one column more than there are
    // bases. The fill writes through bare pointers, so both vectors need their full size
    // beforehand.
    const size_t cells = (ref.size() + 1) * (query.size() + 1);
    ScalarMatrices m{std::vector<int32_t>(cells), std::vector<int32_t>(cells)};
    fillPlain(ref.data(), int32_t(ref.size()), query.data(), int32_t(query.size()), s, strategy, m.H.data(),
              m.B.data());
    return m;
}

// The vector fill equals the scalar fill without floor on every cell, and
// its rescoring traceback takes the backtrack matrix's path wherever the end
// cell lies off the borders (the two leave a border end cell by different
// rules).
TEST(SWFills, ProfileEqualsScalarCellByCell) {
    std::mt19937 rng(20261213);
    int compared = 0;
    for (int round = 0; round < 120; ++round) {
        const auto [ref, query] = randomPair(rng);
        const int32_t R = int32_t(ref.size()), Q = int32_t(query.size());
        for (const AlignScores& s : kScoreSets) {
            for (OverhandStrategy strategy : kStrategies) {
                SCOPED_TRACE(ref + " " + query + " " + strategyName(strategy) + " match " + std::to_string(s.match));
                const ScalarMatrices scalar = scalarFill(ref, query, s, strategy);
                // The block starts with 12345 in each entry instead of zeros, so a cell that the
                // fill leaves unwritten shows up as a difference from the scalar matrix.
                std::vector<int32_t> block(profileBlockEntries(R, Q), 12345);
                const ProfileLayout layout = layoutProfileBlock(block.data(), R, Q);
                // The vector block is a plain int32_t vector with no such alignment promised, so
                // the layout itself has to place H on a 16-byte boundary.
                ASSERT_EQ(reinterpret_cast<uintptr_t>(layout.H) % 16, 0u);
                fillProfile(ref.data(), R, query.data(), Q, s, strategy, layout);
                int differing = 0;
                for (int32_t i = 0; i <= R; ++i)
                    for (int32_t j = 0; j <= Q; ++j)
                        if (layout.row(layout.H, i)[j] != scalar.H[size_t(i) * size_t(Q + 1) + size_t(j)]) ++differing;
                // The row accessor covers the vector block's own row width, whereas the scalar
                // matrix has exactly Q + 1 cells per row. Counting the differences first gives one
                // failure per pair rather than one per cell.
                ASSERT_EQ(differing, 0);
                // LOCAL takes part in the cell comparison only; neither traceback is run on these
                // matrices for it.
                if (strategy == LOCAL) continue;

                Cigar fromMatrix, rescored;
                AlignResult a, b;
                a.cigar = &fromMatrix;
                b.cigar = &rescored;
                // One walk reads the stored codes; the other is given no codes and derives each
                // step from the scores and the texts. Their agreement shows that the vector path
                // loses nothing by keeping no backtrack matrix.
                tracebackFromMatrix(&a, R, Q, scalar.H.data(), scalar.B.data(), strategy);
                tracebackByRescoring(&b, R, Q, layout, s, ref.data(), query.data(), strategy);
                EXPECT_EQ(b.endRef, a.endRef);
                EXPECT_EQ(b.endQuery, a.endQuery);
                EXPECT_EQ(b.score, a.score);
                if (a.endRef == 0 || a.endQuery == 0) continue;
                EXPECT_EQ(rescored.toString(), fromMatrix.toString());
                EXPECT_EQ(b.offset, a.offset);
                ++compared;
            }
        }
    }
    // Guards against a test that passes because nearly all pairs were skipped.
    EXPECT_GT(compared, 1000);
}

// Score of `cigar` placed at `offset`, by the aligners' scores and the
// vector fill's byte rule; empty when it leaves the reference.
std::optional<int64_t> rescoreCigar(const Cigar& cigar, int offset, const std::string& ref, const std::string& query,
                                    const AlignScores& s) {
    // Only the reference byte goes through this mapping, as in the vector fill; the query byte is
    // compared as it stands. A lower-case 'a' in the reference thus matches a query N.
    auto letter = [](char c) { return std::string("ACGTN").find(c) == std::string::npos ? 'N' : c; };
    int64_t score = 0;
    // i walks the reference from the offset and j the query from 0. A negative offset is legal as
    // a value, but the first M base placed there makes the result empty.
    int64_t i = offset, j = 0;
    for (uint32_t e : cigar) {
        const int64_t n = Cigar::length(e);
        switch (Cigar::op(e)) {
            case kCigarMatch:
                for (int64_t k = 0; k < n; ++k, ++i, ++j) {
                    if (i < 0 || i >= int64_t(ref.size()) || j >= int64_t(query.size())) return std::nullopt;
                    score += letter(ref[size_t(i)]) == query[size_t(j)] ? s.match : s.mismatch;
                }
                break;
            case kCigarIns:
                // A gap is charged once per element, so 3M1D6M gives 9 * 200 - 260 = 1540. Two
                // adjacent elements of one operator would be charged gapOpen twice, which is one
                // reason the callers also check that neighbours differ.
                score += s.gapOpen + (n - 1) * s.gapExtend;
                j += n;
                break;
            case kCigarDel:
                score += s.gapOpen + (n - 1) * s.gapExtend;
                i += n;
                // Ending exactly at the reference's end is allowed, going past it is not. The M
                // branch checks before each base, as it reads the byte.
                if (i > int64_t(ref.size())) return std::nullopt;
                break;
            case kCigarSoftClip:
                // Clipped bases use up the query but neither score nor move on the reference.
                j += n;
                break;
            default:
                return std::nullopt;
        }
    }
    return score;
}

TEST(SWPairwiseAlignment, CigarsRescoreToTheReportedScore) {
    struct Config {
        Path path;
        OverhandStrategy strategy;
    };
    // OVERHANG_MATCH is absent because its M bases may lie outside the reference, where
    // rescoreCigar returns no score. It has a test of its own below.
    const Config configs[] = {{kProfile, SOFTCLIP},  {kProfile, CORNER},  {kProfile, LASTCOLUMN},
                              {kAlphabet, SOFTCLIP}, {kAlphabet, CORNER}, {kAlphabet, LASTCOLUMN},
                              {kFloor, LOCAL}};
    std::mt19937 rng(44);
    int checked = 0;
    for (int round = 0; round < 150; ++round) {
        const auto [ref, query] = randomPair(rng);
        for (const AlignScores& s : kScoreSets) {
            for (const Config& c : configs) {
                SCOPED_TRACE(ref + " " + query + " " + strategyName(c.strategy) + " " + pathName(c.path) + " match " +
                             std::to_string(s.match));
                const Aligned a = alignWith(c.path, c.strategy, ref, query, s);
                EXPECT_TRUE(neighboursDiffer(a.cigar)) << a.text();
                // An end cell on row 0 or column 0 aligns no base of one text, so there is no path
                // whose score could be checked.
                if (a.result.endRef == 0 || a.result.endQuery == 0) continue;
                EXPECT_EQ(a.cigar.getReadLength(), int(query.size())) << a.text();
                const std::optional<int64_t> score = rescoreCigar(a.cigar, a.result.offset, ref, query, s);
                // An empty score means that the cigar left the reference or holds an unexpected
                // operator; the value must not be read then, hence the assertion.
                ASSERT_TRUE(score.has_value()) << a.text() << " at " << a.result.offset;
                EXPECT_EQ(*score, a.result.score) << a.text() << " at " << a.result.offset;
                // The cigar ends at the end cell.
                int clipped = 0;
                // Just the trailing clip counts here: the end cell lies before it, whereas a
                // leading clip is already part of the query bases consumed up to that cell. For
                // 3S6M4S on 13 bases the end is 13 - 4 = 9.
                if (!a.cigar.empty() && Cigar::op(a.cigar.back()) == kCigarSoftClip)
                    clipped = int(Cigar::length(a.cigar.back()));
                EXPECT_EQ(a.result.offset + a.cigar.getReferenceLength(), a.result.endRef) << a.text();
                EXPECT_EQ(int(query.size()) - clipped, a.result.endQuery) << a.text();
                if (c.strategy == CORNER) {
                    EXPECT_EQ(a.result.endRef, int(ref.size()));
                    EXPECT_EQ(a.result.endQuery, int(query.size()));
                }
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 2000);
}

// The matrix-free answer for a query found once: where it answers, the
// same offset, cigar, score and end cell as the full alignment; where a
// condition fails, nothing written.
TEST(SWPairwiseAlignment, UniqueExactMatchAsTheFullAlignment) {
    const AlignScores zeroGaps = {200, -150, 0, 0};
    struct Case {
        const char* what;
        const char* ref;
        const char* query;
        bool answers;
        bool floorAtZero = false;
        OverhandStrategy strategy = SOFTCLIP;
        const AlignScores* scores = &DEFAULT_ALIGN_SCORES;
    };
    // Each refusing row breaks one condition. "GAAAAT" holds AAA at positions 1 and 2, so
    // occurrences that overlap count as two. An N or a lower-case letter in the reference leads to
    // refusal even away from the match.
    const Case cases[] = {
        {"inside", "TTGACCGTAGGCATTCA", "CCGTAGG", true},
        {"at the start", "ACGTTGCAAGT", "ACGTT", true},
        {"at the end", "ACGTTGCAAGT", "CAAGT", true},
        {"the whole reference", "ACGTTGCA", "ACGTTGCA", true},
        {"found twice", "ACGTACGTTT", "ACGT", false},
        {"overlapping itself", "GAAAAT", "AAA", false},
        {"one mismatch", "TTGACCGTAGGCATTCA", "CCGTTGG", false},
        {"query with N", "TTGACCGTAGGCATTCA", "CCGNAGG", false},
        {"reference with N elsewhere", "TTGACCGTAGGCATNCA", "CCGTAGG", false},
        {"lower-case reference", "TTGACCGTAGGCAttCA", "CCGTAGG", false},
        {"query longer than the reference", "ACGT", "ACGTA", false},
        {"floor at zero", "TTGACCGTAGGCATTCA", "CCGTAGG", false, true},
        {"another strategy", "TTGACCGTAGGCATTCA", "CCGTAGG", false, false, CORNER},
        {"free gaps", "TTGACCGTAGGCATTCA", "CCGTAGG", false, false, SOFTCLIP, &zeroGaps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SWPairwiseAlignment aligner(c.floorAtZero, c.strategy);
        Aligned fast;
        fast.result.cigar = &fast.cigar;
        const std::string ref = c.ref, query = c.query;
        EXPECT_EQ(aligner.alignUniqueExact(&fast.result, ref.data(), int32_t(ref.size()), query.data(),
                                           int32_t(query.size()), *c.scores),
                  c.answers);
        if (!c.answers) {
            // A refusal must leave the result as it was constructed, offset -1 and no cigar, so
            // that the caller can go on to the full alignment with the same object.
            EXPECT_TRUE(fast.cigar.empty());
            EXPECT_EQ(fast.result.offset, -1);
            continue;
        }
        const Aligned full = alignWith(kProfile, SOFTCLIP, ref, query, *c.scores);
        EXPECT_EQ(fast.text(), full.text());
        EXPECT_EQ(fast.result.offset, full.result.offset);
        EXPECT_EQ(fast.result.score, full.result.score);
        EXPECT_EQ(fast.result.endRef, full.result.endRef);
        EXPECT_EQ(fast.result.endQuery, full.result.endQuery);
    }
    // Reads cut from random haplotypes with short repeats, as realignment
    // sees them: every answer equals the full alignment's.
    std::mt19937 rng(7);
    int answered = 0;
    for (int round = 0; round < 300; ++round) {
        std::string hap;
        // A haplotype has 20 to 79 units, each with one chance in four of being "CACA" and
        // otherwise one random base. Its length is therefore at least 20, which keeps the
        // subtraction below from wrapping.
        const int units = 20 + int(rng() % 60);
        for (int u = 0; u < units; ++u) {
            if (rng() % 4)
                hap += "ACGT"[rng() % 4];
            else
                hap += "CACA";
        }
        // The length runs from 3 up to 42 and stays below the haplotype's own length; the start is
        // then drawn so that the read ends inside.
        const size_t len = 3 + rng() % std::min<size_t>(hap.size() - 3, 40);
        const std::string query = hap.substr(rng() % (hap.size() - len + 1), len);
        SWPairwiseAlignment aligner(false, SOFTCLIP);
        Aligned fast;
        fast.result.cigar = &fast.cigar;
        // Reads that occur twice, mostly those from the repeats, are refused and skipped. The
        // count at the end makes sure enough of them were answered.
        if (!aligner.alignUniqueExact(&fast.result, hap.data(), int32_t(hap.size()), query.data(),
                                      int32_t(query.size()), DEFAULT_ALIGN_SCORES))
            continue;
        ++answered;
        const Aligned full = alignWith(kProfile, SOFTCLIP, hap, query);
        ASSERT_EQ(fast.text(), full.text()) << hap << " " << query;
        ASSERT_EQ(fast.result.offset, full.result.offset) << hap << " " << query;
    }
    EXPECT_GT(answered, 100);
}

// OVERHANG_MATCH: the query bases outside the reference become M bases past
// its ends; the cigar covers the whole query and never holds neighbours with
// one operator.
TEST(SWPairwiseAlignment, OverhangMatchCoversTheQuery) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const auto [ref, query] = randomPair(rng);
        // Both tracebacks are covered, the rescoring one and the one that reads the backtrack
        // matrix.
        for (Path path : {kProfile, kFloor}) {
            const Aligned a = alignWith(path, OVERHANG_MATCH, ref, query);
            SCOPED_TRACE(ref + " " + query + " " + pathName(path) + " " + a.text());
            EXPECT_TRUE(neighboursDiffer(a.cigar));
            if (a.result.endRef == 0 || a.result.endQuery == 0) continue;
            EXPECT_EQ(a.cigar.getReadLength(), int(query.size()));
            for (uint32_t e : a.cigar) EXPECT_NE(Cigar::op(e), kCigarSoftClip);
            // The M bases after the end cell run past it on the reference.
            EXPECT_EQ(a.result.offset + a.cigar.getReferenceLength(),
                      a.result.endRef + int(query.size()) - a.result.endQuery);
        }
    }
}

// The walk can end in a deletion that reaches row 0 with query bases left:
// those bases become an M element of their own in front of the deletion
// (lengthening the deletion by query bases would lose them from the cigar).
// "CCCA" on "TA" with a cheap gap: the A matches, the C before it faces a
// deletion of the T from row 0 rather than a mismatch.
TEST(SWPairwiseAlignment, OverhangMatchBeforeALeadingGap) {
    const AlignScores s = {10, -100, -5, -1};
    for (Path path : {kProfile, kAlphabet}) {
        SCOPED_TRACE(pathName(path));
        const Aligned a = alignWith(path, OVERHANG_MATCH, "TA", "CCCA", s);
        // The matching A gives 10 and the deleted T costs 5. The three C lie before the reference,
        // so the offset is -3, and the cigar's reference length 3 + 1 + 1 leads from there to the
        // end cell's row 2.
        EXPECT_EQ(a.text(), "3M1D1M");
        EXPECT_EQ(a.result.offset, -3);
        EXPECT_EQ(a.result.score, 5);
        EXPECT_EQ(a.result.endRef, 2);
        EXPECT_EQ(a.result.endQuery, 4);
    }
}

// Optimal scores against parasail: LOCAL (floor at zero) against local
// alignment, CORNER against global, SOFTCLIP against semi-global with all
// four ends free, LASTCOLUMN against semi-global with only the reference's
// end free.
TEST(SWPairwiseAlignment, OptimalScoresMatchParasail) {
    ASSERT_TRUE(requirePython("parasail"));
    struct Config {
        Path path;
        OverhandStrategy strategy;
        const char* mode;
    };
    // The order of these rows matters: the first one is used for the pinned gap sums below, and
    // the answers come back in the order pair, then configuration.
    const Config configs[] = {{kFloor, LOCAL, "sw"},      {kProfile, CORNER, "nw"},
                              {kProfile, SOFTCLIP, "sg"}, {kProfile, LASTCOLUMN, "sg_de"},
                              {kAlphabet, CORNER, "nw"},  {kAlphabet, LASTCOLUMN, "sg_de"}};
    struct Pair {
        std::string ref, query;
        AlignScores scores;
    };
    std::vector<Pair> pairs;
    // The gap convention, pinned: one inserted base, then three.
    pairs.push_back({"ACGTACGT", "ACGTTACGT", DEFAULT_ALIGN_SCORES});
    pairs.push_back({"ACGTACGT", "ACGTTTTACGT", DEFAULT_ALIGN_SCORES});
    std::mt19937 rng(1213);
    for (int round = 0; round < 60; ++round) {
        const auto [ref, query] = randomPair(rng);
        for (const AlignScores& s : kScoreSets) pairs.push_back({ref, query, s});
    }
    std::ostringstream input;
    // One line per pair and configuration, pairs outside. The comparison loops further down repeat
    // the same nesting, so a running index is enough to find each answer.
    for (const Pair& p : pairs)
        for (const Config& c : configs)
            input << c.mode << '\t' << p.ref << '\t' << p.query << '\t' << p.scores.match << '\t' << p.scores.mismatch
                  << '\t' << p.scores.gapOpen << '\t' << p.scores.gapExtend << '\n';
    const CommandResult res = olvex::test::run(
        {python3(), std::string(OLVEX_TEST_SRC) + "/algo/assembler/sw_parasail_oracle.py"}, input.str());
    ASSERT_EQ(res.status, 0) << res.err;
    std::istringstream out(res.out);
    std::vector<int> want;
    for (int v; out >> v;) want.push_back(v);
    // With one number missing or extra, each later answer would be compared with the wrong
    // alignment, so the count is asserted before any is used.
    ASSERT_EQ(want.size(), pairs.size() * std::size(configs));
    // One gap of 1 base costs gapOpen, of 3 bases gapOpen + 2 gapExtend.
    EXPECT_EQ(want[0], 8 * 200 - 260);
    // Index 6, the number of configurations, is the first answer for the second pair. Were the
    // oracle's gap opening charged on top of the first extension, this sum and the one above would
    // both be lower.
    EXPECT_EQ(want[std::size(configs)], 8 * 200 - 282);
    size_t k = 0, exact = 0;
    for (const Pair& p : pairs) {
        for (const Config& c : configs) {
            SCOPED_TRACE(p.ref + " " + p.query + " " + c.mode + " " + pathName(c.path) + " match " +
                         std::to_string(p.scores.match));
            const Aligned a = alignWith(c.path, c.strategy, p.ref, p.query, p.scores);
            // An end cell on row 0 or column 0 aligns no base of one text;
            // parasail's ends always align some, so ours can only be higher.
            if (a.result.endRef == 0 || a.result.endQuery == 0) {
                EXPECT_GE(a.result.score, want[k]);
            } else {
                EXPECT_EQ(a.result.score, want[k]);
                ++exact;
            }
            // The index moves on in both branches, also where the scores are merely ordered;
            // otherwise the answers would shift.
            ++k;
        }
    }
    // At least three quarters of the comparisons must have been exact, so the weaker border rule
    // cannot carry the test.
    EXPECT_GT(exact, want.size() * 3 / 4);
}

// ---- The alternative-path aligner ----------------------------------------

Aligned alignAlterPath(OverhandStrategy strategy, const std::string& ref, const std::string& query,
                       const AlignScores& scores = DEFAULT_ALIGN_SCORES) {
    Aligned a;
    a.result.cigar = &a.cigar;
    SWPairwiseAlignmentWithAlterPath aligner(false, strategy);
    // No alphabet is passed: this aligner is tested with byte comparison only, and its flag for
    // the floor is off.
    aligner.align(&a.result, ref.data(), int32_t(ref.size()), query.data(), int32_t(query.size()), &scores, nullptr, 0);
    return a;
}

// LOCAL is left out because the alternative-path aligner throws for it.
const OverhandStrategy kTracedStrategies[] = {SOFTCLIP, CORNER, LASTCOLUMN, OVERHANG_MATCH};

// Best score of a gap ending in cell (i, j), found by trying every run
// length (the fills keep running maxima instead).
int64_t bestGapInto(const std::vector<int32_t>& H, int32_t Q, int32_t i, int32_t j, bool vertical,
                    const AlignScores& s) {
    // The reach is the distance to the border, so the longest gap tried starts in row 0 or column
    // 0. For cell (3, 2) a vertical gap is tried from rows 2, 1 and 0. Callers pass interior
    // cells, so at least one length is tried and the minimum never leaves the function.
    int64_t best = INT64_MIN;
    const int32_t reach = vertical ? i : j;
    for (int32_t k = 1; k <= reach; ++k) {
        const int32_t fi = vertical ? i - k : i, fj = vertical ? j : j - k;
        best = std::max(best, int64_t(H[size_t(fi) * size_t(Q + 1) + size_t(fj)]) + s.gapOpen + (k - 1) * s.gapExtend);
    }
    return best;
}

// The marked fill takes the plain fill's steps cell by cell; its marks sit
// exactly on insertion steps and on diagonal steps that tie the better of
// the two gaps, which the test finds by trying every gap length.
TEST(SWAlterPath, FillTakesThePlainStepsAndMarksTheTies) {
    std::mt19937 rng(113);
    int tiedDiagonals = 0;
    for (int round = 0; round < 60; ++round) {
        const auto [ref, query] = randomPair(rng);
        const int32_t R = int32_t(ref.size()), Q = int32_t(query.size());
        for (const AlignScores& s : kScoreSets) {
            for (OverhandStrategy strategy : kTracedStrategies) {
                SCOPED_TRACE(ref + " " + query + " " + strategyName(strategy) + " match " + std::to_string(s.match));
                const ScalarMatrices plain = scalarFill(ref, query, s, strategy);
                const size_t cells = size_t(R + 1) * size_t(Q + 1);
                std::vector<int32_t> H(cells), B(cells);
                EXPECT_FALSE(fillAlterPath(ref.data(), R, query.data(), Q, s, strategy, H.data(), B.data()));
                // The scores are compared as whole matrices first; the marks are meaningful only
                // if the steps come from the same numbers.
                ASSERT_EQ(H, plain.H);
                int wrong = 0;
                for (int32_t i = 0; i <= R; ++i) {
                    for (int32_t j = 0; j <= Q; ++j) {
                        const size_t d = size_t(i) * size_t(Q + 1) + size_t(j);
                        // The stored code carries the mark and the step together, so it has to be
                        // decoded before it can be compared with the plain fill's code.
                        const DecodedStep step = decodeMarkedStep(B[d]);
                        if (step.code != plain.B[d] || step.secondaryMark) ++wrong;
                        // Border cells have no competing paths and must stay unmarked.
                        if (i == 0 || j == 0) {
                            if (step.alternativePath) ++wrong;
                            continue;
                        }
                        // The expected mark by kind of step: an insertion always has it, a
                        // deletion never does, and a diagonal step has it when its score equals
                        // the better of the two gaps. d - Q - 2 is the cell one row up and one
                        // column left, since a row has Q + 1 cells.
                        bool mark = false;
                        if (plain.B[d] < 0) mark = true;
                        if (plain.B[d] == 0) {
                            const int64_t diag = int64_t(H[d - size_t(Q) - 2]) +
                                                 (ref[size_t(i - 1)] == query[size_t(j - 1)] ? s.match : s.mismatch);
                            mark =
                                diag == std::max(bestGapInto(H, Q, i, j, true, s), bestGapInto(H, Q, i, j, false, s));
                            if (mark) ++tiedDiagonals;
                        }
                        if (step.alternativePath != mark) ++wrong;
                    }
                }
                EXPECT_EQ(wrong, 0);
            }
        }
    }
    // Ties on the diagonal are the rare case. Without one in the random pairs, that part of the
    // rule would go untested.
    EXPECT_GT(tiedDiagonals, 0);
}

// Scores, end cells, offsets and cigars equal the plain aligner's wherever
// the end cell lies off row 0 and column 0 (a border end cell is left by
// different rules in the two tracebacks).
TEST(SWAlterPath, AlignsAsThePlainAligner) {
    std::mt19937 rng(20261214);
    int compared = 0, flagged = 0;
    for (int round = 0; round < 150; ++round) {
        const auto [ref, query] = randomPair(rng);
        for (const AlignScores& s : kScoreSets) {
            for (OverhandStrategy strategy : kTracedStrategies) {
                SCOPED_TRACE(ref + " " + query + " " + strategyName(strategy) + " match " + std::to_string(s.match));
                const Aligned plain = alignWith(kProfile, strategy, ref, query, s);
                const Aligned alter = alignAlterPath(strategy, ref, query, s);
                EXPECT_FALSE(alter.result.reservedFlag);
                EXPECT_FALSE(alter.result.secondaryMark);
                EXPECT_FALSE(alter.result.edgeIndelTest);
                // Score and end cell depend on the fill and the choice of the end alone, so they
                // are compared before pairs with a border end cell are skipped; the cigar and
                // offset come after.
                EXPECT_EQ(alter.result.score, plain.result.score);
                EXPECT_EQ(alter.result.endRef, plain.result.endRef);
                EXPECT_EQ(alter.result.endQuery, plain.result.endQuery);
                if (plain.result.endRef == 0 || plain.result.endQuery == 0) continue;
                EXPECT_EQ(alter.text(), plain.text());
                EXPECT_EQ(alter.result.offset, plain.result.offset);
                // Every insertion step is marked.
                bool inserts = false;
                for (uint32_t e : alter.cigar) inserts = inserts || Cigar::op(e) == kCigarIns;
                // Demanded for SOFTCLIP alone: with the scored borders of other strategies an
                // insertion may run along row 0, whose cells carry no mark, and the flag may then
                // stay clear.
                if (inserts && strategy == SOFTCLIP) {
                    EXPECT_TRUE(alter.result.alternativePath) << alter.text();
                }
                flagged += alter.result.alternativePath;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 1000);
    // Both outcomes have to occur, or a flag stuck at one value would pass.
    EXPECT_GT(flagged, 0);
    EXPECT_LT(flagged, compared);
}

TEST(SWAlterPath, FlagCases) {
    const AlignScores cheapGap = {1, -4, -2, -1};
    struct FlagCase {
        const char* what;
        OverhandStrategy strategy;
        AlignScores scores;
        const char* ref;
        const char* query;
        const char* cigar;
        int score;
        bool alternativePath;
    };
    // One gap of a single base beside 12 matches gives 12 * 200 - 260 = 2140, beside 11 matches
    // 1940. The insertion raises the flag by its step alone, the deletion does not, and this holds
    // under free and under fixed ends.
    const FlagCase cases[] = {
        {"one inserted base", LASTCOLUMN, DEFAULT_ALIGN_SCORES, "ACGTCAGTTGCA", "ACGTCAGCTTGCA", "7M1I5M", 2140, true},
        {"one inserted base, soft-clipped ends", SOFTCLIP, DEFAULT_ALIGN_SCORES, "ACGTCAGTTGCA", "ACGTCAGCTTGCA",
         "7M1I5M", 2140, true},
        {"one deleted base in non-repetitive sequence", LASTCOLUMN, DEFAULT_ALIGN_SCORES, "ACGTCAGTTGCA", "ACGTCGTTGCA",
         "5M1D6M", 1940, false},
        {"one deleted base, corner to corner", CORNER, DEFAULT_ALIGN_SCORES, "ACGTCAGTTGCA", "ACGTCGTTGCA", "5M1D6M",
         1940, false},
        {"equal texts", SOFTCLIP, DEFAULT_ALIGN_SCORES, "ACGTCAGTTGCA", "ACGTCAGTTGCA", "12M", 2400, false},
        {"equal texts, corner to corner", CORNER, DEFAULT_ALIGN_SCORES, "ACGTCAGTTGCA", "ACGTCAGTTGCA", "12M", 2400,
         false},
        // Diagonal -4 against two gaps from the borders, -2 - 2 each.
        {"a mismatch that ties the best gap takes the diagonal", CORNER, cheapGap, "A", "C", "1M", -4, true},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(std::string(strategyName(c.strategy)) + ": " + c.what);
        const Aligned a = alignAlterPath(c.strategy, c.ref, c.query, c.scores);
        EXPECT_EQ(a.text(), c.cigar);
        EXPECT_EQ(a.result.score, c.score);
        EXPECT_EQ(a.result.offset, 0);
        EXPECT_EQ(a.result.alternativePath, c.alternativePath);
        EXPECT_FALSE(a.result.secondaryMark);
        EXPECT_FALSE(a.result.reservedFlag);
        EXPECT_FALSE(a.result.edgeIndelTest);
    }
}

TEST(SWAlterPath, DecodesBothMarkBands) {
    struct DecodeCase {
        int32_t code, plain;
        bool alternativePath, secondaryMark;
    };
    // The thousands carry the marks: 2000 stands for the alternative path, 1000 for the secondary
    // mark and 3000 for both. The rest is the step with its sign, so -2003 is a marked insertion
    // of 3. A run length must stay below 1000 to fit its band; 999 still decodes as unmarked and
    // -2999 as -999 with a mark.
    const DecodeCase cases[] = {
        {0, 0, false, false},     {7, 7, false, false},    {-7, -7, false, false},   {2000, 0, true, false},
        {-2003, -3, true, false}, {2005, 5, true, false},  {1004, 4, false, true},   {-1004, -4, false, true},
        {3002, 2, true, true},    {-3001, -1, true, true}, {999, 999, false, false}, {-2999, -999, true, false},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.code);
        const DecodedStep d = decodeMarkedStep(c.code);
        EXPECT_EQ(d.code, c.plain);
        EXPECT_EQ(d.alternativePath, c.alternativePath);
        EXPECT_EQ(d.secondaryMark, c.secondaryMark);
    }
}

TEST(SWAlterPath, RefusesEmptyTextsAndLocal) {
    struct ErrorCase {
        OverhandStrategy strategy;
        const char* ref;
        const char* query;
        const char* message;
    };
    // LOCAL is refused even with two proper texts. As with the plain aligner, the refusal comes
    // before a block is requested and before the cigar is touched.
    const ErrorCase cases[] = {
        {SOFTCLIP, "", "ACGT", "strlen(reference) == 0"},
        {CORNER, "ACGT", "", "strlen(read) == 0"},
        {LOCAL, "ACGT", "ACGT", "LOCAL is not supported by the alternative-path aligner"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.message);
        gAllocations = 0;
        Cigar cigar;
        AlignResult result;
        result.cigar = &cigar;
        SWPairwiseAlignmentWithAlterPath aligner(false, c.strategy, countingAllocator());
        try {
            aligner.align(&result, c.ref, int32_t(std::strlen(c.ref)), c.query, int32_t(std::strlen(c.query)),
                          &DEFAULT_ALIGN_SCORES, nullptr, 0);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(gAllocations, 0);
        EXPECT_TRUE(cigar.empty());
    }
}

TEST(SWAlterPath, PrintsBothMatrices) {
    const std::string ref = "AC", query = "A";
    std::vector<int32_t> H(6), B(6);
    // The 3 by 2 matrices are small enough to check by hand. Cell (1, 1) is a match of 200. Cell
    // (2, 1) compares C with A: the diagonal gives -260 - 150 = -410, the deletion 200 - 260 =
    // -60, so the deletion wins with code 1.
    fillAlterPath(ref.data(), 2, query.data(), 1, DEFAULT_ALIGN_SCORES, CORNER, H.data(), B.data());
    std::ostringstream out;
    printMatrices(out, ref.data(), 2, query.data(), 1, H.data(), B.data());
    // Per cell: a space, the signed score right-aligned in 15, "|", the
    // signed code left-aligned in 5.
    auto cell = [](const std::string& score, const std::string& code) {
        return " " + std::string(15 - score.size(), ' ') + score + "|" + code + std::string(5 - code.size(), ' ');
    };
    EXPECT_EQ(out.str(), std::string(19, ' ') + " " + std::string(24, ' ') + "A\n" +   //
                             "   " + cell("+0", "+0") + cell("-260", "-1") + "\n" +    //
                             "A  " + cell("-260", "+1") + cell("+200", "+0") + "\n" +  //
                             "C  " + cell("-271", "+2") + cell("-60", "+1") + "\n");
}

// ---- The prefix aligner ---------------------------------------------------

struct PrefixSwitches {
    // alterPath chooses the aligner for the middle, the alternative-path one or the plain one;
    // fallbackOnFlag has a flagged result redone on the whole texts; shortenPrefix makes the exact
    // prefix end earlier than the texts allow.
    bool alterPath = true;
    bool fallbackOnFlag = false;
    bool shortenPrefix = true;
};

// The texts are copied into heap blocks of exactly their length, so that a
// read before or after either text is caught by the sanitizer.
Aligned alignPrefix(OverhandStrategy strategy, PrefixSwitches sw, const std::string& ref, const std::string& query,
                    const AlignScores& scores = DEFAULT_ALIGN_SCORES) {
    std::unique_ptr<char[]> r(new char[ref.size()]), q(new char[query.size()]);
    std::copy(ref.begin(), ref.end(), r.get());
    std::copy(query.begin(), query.end(), q.get());
    Aligned a;
    a.result.cigar = &a.cigar;
    // The switches are bare booleans in the constructor, with two fixed ones between alterPath and
    // fallbackOnFlag, so take care with the order when changing this call.
    SWPairwiseAlignmentPrefix aligner(strategy, sw.alterPath, false, false, sw.fallbackOnFlag, sw.shortenPrefix);
    aligner.align(&a.result, r.get(), int32_t(ref.size()), q.get(), int32_t(query.size()), &scores, nullptr, 0);
    return a;
}

// The aligner the prefix aligner passes whole texts to.
Aligned alignWhole(OverhandStrategy strategy, const std::string& ref, const std::string& query,
                   const AlignScores& scores = DEFAULT_ALIGN_SCORES) {
    // LOCAL goes to the floor-at-zero fill, the other strategies to the vector fill. The choice
    // has to match the prefix aligner's own, or the whole-text rows would compare different
    // algorithms.
    return alignWith(strategy == LOCAL ? kFloor : kProfile, strategy, ref, query, scores);
}

// The padding adds ten bases at each end, as the table shows: nine equal bases give 29M. It gives
// both texts a common start and end even where their own first or last bases differ.
std::string padded(const std::string& s) { return ALIGN_PADDING + s + ALIGN_PADDING; }

void expectSameResult(const Aligned& got, const Aligned& want) {
    EXPECT_EQ(got.text(), want.text());
    EXPECT_EQ(got.result.offset, want.result.offset);
    EXPECT_EQ(got.result.score, want.result.score);
    EXPECT_EQ(got.result.endRef, want.result.endRef);
    EXPECT_EQ(got.result.endQuery, want.result.endQuery);
    EXPECT_EQ(got.result.secondaryMark, want.result.secondaryMark);
    EXPECT_EQ(got.result.alternativePath, want.result.alternativePath);
    EXPECT_EQ(got.result.edgeIndelTest, want.result.edgeIndelTest);
}

TEST(SWPrefix, Cases) {
    const PrefixSwitches haplotype;  // alternative path, no fallback, shortened prefix
    const PrefixSwitches plainMiddle = {false, false, true};
    const PrefixSwitches fullPrefix = {true, false, false};
    const PrefixSwitches fallback = {true, true, true};
    // Rows are recognized by this pointer and not by its text, so they have to name kPlain itself.
    const char* const kPlain = "(whole texts)";
    struct PrefixCase {
        const char* what;
        OverhandStrategy strategy;
        PrefixSwitches sw;
        bool pad;
        const char* ref;
        const char* query;
        const char* cigar;  // kPlain: the result of the plain aligner on the whole texts
        int score, endRef, endQuery;
        bool edgeIndelTest, alternativePath;
    };
    // When no middle is aligned, score 0 and end cell -1, -1 remain. When one is, the score covers
    // the exact parts too, but the end cell is relative to the middle: a single mismatch in 28
    // bases gives 27 * 200 - 150 with end cell (1, 1). In 13M1I16M the first 13 are ten of padding
    // and ACG, so the inserted T lies leftmost in its run.
    const PrefixCase cases[] = {
        {"equal texts: exact parts only, the score untouched", SOFTCLIP, haplotype, true, "ACGTTTGCA", "ACGTTTGCA",
         "29M", 0, -1, -1, false, false},
        {"one more T in the run: the exact parts overlap", SOFTCLIP, haplotype, true, "ACGTTTGCA", "ACGTTTTGCA",
         "13M1I16M", 0, -1, -1, true, false},
        {"one more T in the run, plain middle switches", SOFTCLIP, plainMiddle, true, "ACGTTTGCA", "ACGTTTTGCA",
         "13M1I16M", 0, -1, -1, true, false},
        {"a single mismatch: a middle of one base each", SOFTCLIP, haplotype, true, "ACGTACGT", "ACGAACGT", "28M",
         27 * 200 - 150, 1, 1, false, false},
        {"a single mismatch, plain middle", SOFTCLIP, plainMiddle, true, "ACGTACGT", "ACGAACGT", "28M", 27 * 200 - 150,
         1, 1, false, false},
        {"an insertion beside a mismatch: the middle is marked", SOFTCLIP, haplotype, true, "ACGTCAGTTGCA",
         "ACGTCTTGTTGCA", "15M1I17M", 31 * 200 - 150 - 260, 2, 3, false, true},
        {"shortened prefix no longer than the length difference", CORNER, haplotype, false, "ACGTTGCA", "ACTTTGCAGGG",
         kPlain, 0, 0, 0, false, false},
        {"unpadded reference, soft clips", SOFTCLIP, haplotype, false, "ACGTCAGTTGCA", "ACGTCGTTGCA", kPlain, 0, 0, 0,
         false, false},
        {"unpadded reference, corner to corner: trimmed at both ends", CORNER, haplotype, false, "ACGTCAGTTGCA",
         "ACGTCGTTGCA", "5M1D6M", 11 * 200 - 260, 2, 1, true, false},
        {"unpadded reference, corner to corner, whole prefix: exact parts only", CORNER, fullPrefix, false,
         "ACGTCAGTTGCA", "ACGTCGTTGCA", "5M1D6M", 0, -1, -1, true, false},
        {"prefix only, the middle to its last column", LASTCOLUMN, fullPrefix, false, "ACGTCAGTTGCA", "ACGTCGTTGCA",
         "5M1D6M", 11 * 200 - 260, 7, 6, false, false},
        {"empty reference", CORNER, haplotype, false, "", "ACG", "3I", 0, -1, -1, false, false},
        {"empty query", CORNER, haplotype, false, "ACG", "", "", 0, -1, -1, false, false},
        {"the shorter text is a common suffix: an insertion", CORNER, fullPrefix, false, "AAC", "ACAAC", "2I3M", 0, -1,
         -1, false, false},
        {"the shorter text is a common suffix: a deletion", CORNER, fullPrefix, false, "ACAAC", "AAC", "2D3M", 0, -1,
         -1, false, false},
        {"the padded shorter text is a common suffix", SOFTCLIP, fullPrefix, true, "ACGT", "TTTTNNNNNNNNNNACGT",
         "14I24M", 0, -1, -1, false, false},
        {"fallback after an edge indel", SOFTCLIP, fallback, true, "ACGTTTGCA", "ACGTTTTGCA", kPlain, 0, 0, 0, false,
         false},
        {"fallback after a marked middle", SOFTCLIP, fallback, true, "ACGTCAGTTGCA", "ACGTCTTGTTGCA", kPlain, 0, 0, 0,
         false, false},
        {"no fallback for an unflagged result", SOFTCLIP, fallback, true, "ACGTACGT", "ACGAACGT", "28M", 27 * 200 - 150,
         1, 1, false, false},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(std::string(strategyName(c.strategy)) + ": " + c.what);
        const std::string ref = c.pad ? padded(c.ref) : c.ref, query = c.pad ? padded(c.query) : c.query;
        const Aligned a = alignPrefix(c.strategy, c.sw, ref, query);
        if (c.cigar == kPlain) {
            // Such rows compare with a fresh alignment of the whole texts, flags included; the
            // numbers in the row are not used.
            expectSameResult(a, alignWhole(c.strategy, ref, query));
            continue;
        }
        EXPECT_EQ(a.text(), c.cigar);
        EXPECT_EQ(a.result.offset, 0);
        EXPECT_EQ(a.result.score, c.score);
        EXPECT_EQ(a.result.endRef, c.endRef);
        EXPECT_EQ(a.result.endQuery, c.endQuery);
        EXPECT_EQ(a.result.edgeIndelTest, c.edgeIndelTest);
        EXPECT_EQ(a.result.alternativePath, c.alternativePath);
        EXPECT_FALSE(a.result.secondaryMark);
        // Even where the texts were cut into prefix, middle and suffix, the joined cigar has to
        // cover the whole query and must be merged at the seams.
        EXPECT_EQ(a.cigar.getReadLength(), int(query.size()));
        EXPECT_TRUE(neighboursDiffer(a.cigar)) << a.text();
    }
}

TEST(SWPrefix, EdgeTests) {
    // Cigars as the middle left them, before the exact parts are added.
    struct EdgeCase {
        const char* what;
        bool prefix;  // prependPrefixMatch, else appendSuffixMatch
        const char* ref;
        const char* query;
        int32_t a;
        Cigar cigar;
        const char* result;
        bool test;
    };
    // An element is its length shifted left by four with the operator in the low bits, so I2 is an
    // insertion of two bases.
    const uint32_t M1 = 1 << 4 | kCigarMatch, M2 = 2 << 4 | kCigarMatch, I1 = 1 << 4 | kCigarIns,
                   I2 = 2 << 4 | kCigarIns, D1 = 1 << 4 | kCigarDel, D2 = 2 << 4 | kCigarDel;
    // The returned flag tells that a gap touching the exact part could lie elsewhere at no cost.
    // In "ACGT" and "ACGGT" the inserted G follows a G, so it is set; an inserted C in "ACGCT"
    // leaves it clear. Where a match touches the exact part, the two merge and no flag arises. A
    // gap at the very start of the texts has no base before it to compare with.
    const EdgeCase cases[] = {
        {"prefix, insertion whose last base repeats the base before",
         true,
         "ACGT",
         "ACGGT",
         3,
         {I1, M1},
         "3M1I1M",
         true},
        {"prefix, insertion of a new base", true, "ACGT", "ACGCT", 3, {I1, M1}, "3M1I1M", false},
        {"prefix, deletion whose last base repeats the base before",
         true,
         "ACGGT",
         "ACGT",
         3,
         {D1, M1},
         "3M1D1M",
         true},
        {"prefix, deletion of a new base", true, "ACGCT", "ACGT", 3, {D1, M1}, "3M1D1M", false},
        {"prefix onto a match merges", true, "ACGT", "ACGT", 2, {M2}, "4M", false},
        {"suffix, insertion after the same base in both", false, "ACGT", "ACCGT", 3, {M1, I1}, "1M1I3M", true},
        {"suffix, deletion after different bases", false, "ACCGT", "TCGT", 3, {M1, D1}, "1M1D3M", false},
        {"suffix of 0 changes nothing", false, "ACGT", "ACCGT", 0, {I1}, "1I", false},
        {"suffix, insertion with no base before it", false, "AC", "GGAC", 2, {I2}, "2I2M", false},
        {"suffix, deletion with no base before it", false, "GGAC", "AC", 2, {D2}, "2D2M", false},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ref = c.ref, query = c.query;
        // The blocks have exactly the texts' length, so a look at the base before the first one,
        // which the last two rows invite, is a read outside the block that the sanitizer reports.
        std::unique_ptr<char[]> r(new char[ref.size()]), q(new char[query.size()]);
        std::copy(ref.begin(), ref.end(), r.get());
        std::copy(query.begin(), query.end(), q.get());
        // Both functions change the cigar in place, so each case works on its own copy of the
        // table's.
        Cigar cigar = c.cigar;
        const bool test =
            c.prefix ? prependPrefixMatch(cigar, c.a, r.get(), q.get())
                     : appendSuffixMatch(cigar, c.a, r.get(), int32_t(ref.size()), q.get(), int32_t(query.size()));
        EXPECT_EQ(test, c.test);
        EXPECT_EQ(cigar.toString(), c.result);
    }
}

// Padded near-equal pairs: a random core and a copy with a few SNPs and
// short indels.
struct NearPair {
    std::string ref, query;
    // Set when the one change cannot be placed elsewhere at the same score, which makes the
    // optimum reachable for the prefix aligner and allows a strict comparison.
    bool singleChangeOutsideRepeats = false;
    bool longDifference = false;  // beyond a shortened prefix
};

NearPair randomNearPair(std::mt19937& rng) {
    auto base = [&] { return "ACGT"[rng() % 4]; };
    std::string core;
    const int n = 8 + int(rng() % 50);
    for (int k = 0; k < n; ++k) core += base();
    NearPair p;
    std::string query = core;
    const int changes = 1 + int(rng() % 3);
    for (int c = 0; c < changes; ++c) {
        const size_t at = rng() % query.size();
        switch (rng() % 3) {
            case 0:
                // Moves one to three places on in the ring of four letters, so the new base always
                // differs: from G it becomes T, A or C.
                query[at] = "ACGT"[(std::string("ACGT").find(query[at]) + 1 + rng() % 3) % 4];
                break;
            case 1:
                query.insert(at, std::string(1 + rng() % 3, base()));
                break;
            default:
                // A core that has shrunk to four bases or fewer is not shortened further, so the
                // texts do not run empty; such a round may leave the query as it was.
                if (query.size() > 4) query.erase(at, std::min<size_t>(1 + rng() % 3, query.size() - at));
                break;
        }
    }
    // A single change whose bases differ from both neighbours.
    if (changes == 1 && query != core) {
        const std::string& longer = query.size() >= core.size() ? query : core;
        const std::string& other = query.size() >= core.size() ? core : query;
        size_t first = 0;
        while (first < other.size() && longer[first] == other[first]) ++first;
        size_t last = 0;
        while (last < other.size() && longer[longer.size() - 1 - last] == other[other.size() - 1 - last]) ++last;
        // The common prefix and suffix are measured separately and may overlap in a repeat. For
        // "ACGT" and "ACGGT" the prefix is 3 and the suffix 2, so end = 5 - 2 = 3 equals first,
        // and the change is not counted as lying outside a repeat.
        const size_t end = longer.size() - last;  // the change is longer[first, end)
        if (first < end && first > 0 && end < longer.size()) {
            bool distinct = true;
            for (size_t k = first; k < end; ++k)
                distinct = distinct && longer[k] != longer[first - 1] && longer[k] != longer[end];
            // For equal lengths the differing stretch must be one base, a plain SNP. For different
            // lengths it is the inserted or deleted run, whose bases were just checked against
            // both neighbours.
            p.singleChangeOutsideRepeats = distinct && (query.size() != core.size() || end - first == 1);
        }
    }
    p.ref = padded(core);
    p.query = padded(query);
    return p;
}

// The results of the exact-part paths on padded near-equal pairs: the
// cigar covers both whole texts, and it never scores above the global
// optimum (parasail's nw), reaching it for a single SNP or indel outside
// repeats. The middle aligner is varied by the switches.
TEST(SWPrefix, NearEqualPairsAgainstTheGlobalOptimum) {
    ASSERT_TRUE(requirePython("parasail"));
    // None of the variants falls back on a flag, so flagged results stay as the exact parts and
    // the middle made them.
    const PrefixSwitches variants[] = {{true, false, true}, {false, false, true}, {true, false, false}};
    std::mt19937 rng(114);
    std::vector<NearPair> pairs;
    while (pairs.size() < 300) {
        NearPair p = randomNearPair(rng);
        // Equal texts need no middle and would add nothing to the comparison; a change can cancel
        // out or be left out, so they do occur.
        if (p.ref != p.query) pairs.push_back(std::move(p));
    }
    // The shorter text entirely a common suffix of the longer.
    pairs.push_back({padded("ACGT"), padded("TTTT" + ALIGN_PADDING + "ACGT"), false, true});
    pairs.push_back({padded("GGGG" + ALIGN_PADDING + "ACGT"), padded("ACGT"), false, true});
    std::ostringstream input;
    // The four numbers are the default scores, which alignPrefix uses below; both sides have to be
    // changed together.
    for (const NearPair& p : pairs) input << "nw\t" << p.ref << '\t' << p.query << "\t200\t-150\t-260\t-11\n";
    const CommandResult res = olvex::test::run(
        {python3(), std::string(OLVEX_TEST_SRC) + "/algo/assembler/sw_parasail_oracle.py"}, input.str());
    ASSERT_EQ(res.status, 0) << res.err;
    std::istringstream out(res.out);
    std::vector<int64_t> optimum;
    for (int64_t v; out >> v;) optimum.push_back(v);
    ASSERT_EQ(optimum.size(), pairs.size());
    int single = 0;
    for (size_t k = 0; k < pairs.size(); ++k) {
        const NearPair& p = pairs[k];
        for (const PrefixSwitches& sw : variants) {
            // The two hand-made pairs differ by 14 bases in length, so they run only with the
            // whole prefix.
            if (p.longDifference && sw.shortenPrefix) continue;
            SCOPED_TRACE(p.ref + " " + p.query + " alterPath " + std::to_string(sw.alterPath) + " shorten " +
                         std::to_string(sw.shortenPrefix));
            const Aligned a = alignPrefix(SOFTCLIP, sw, p.ref, p.query);
            EXPECT_TRUE(neighboursDiffer(a.cigar)) << a.text();
            EXPECT_EQ(a.result.offset, 0);
            EXPECT_EQ(a.cigar.getReadLength(), int(p.query.size())) << a.text();
            EXPECT_EQ(a.cigar.getReferenceLength(), int(p.ref.size())) << a.text();
            for (uint32_t e : a.cigar) EXPECT_NE(Cigar::op(e), kCigarSoftClip) << a.text();
            // The cigar is scored anew instead of reading the result's score, which stays 0 when
            // the alignment consists of exact parts alone.
            const std::optional<int64_t> score = rescoreCigar(a.cigar, 0, p.ref, p.query, DEFAULT_ALIGN_SCORES);
            ASSERT_TRUE(score.has_value()) << a.text();
            // No path over both whole texts can beat the global optimum. The exact parts are fixed
            // before the middle is aligned, so falling short of it is allowed in general.
            EXPECT_LE(*score, optimum[k]) << a.text();
            if (p.singleChangeOutsideRepeats) {
                EXPECT_EQ(*score, optimum[k]) << a.text();
                ++single;
            }
        }
    }
    EXPECT_GT(single, 30);
}

// With fallbackOnFlag, every flagged result is replaced by the plain
// aligner's on the whole texts, and an unflagged one is kept.
TEST(SWPrefix, FallbackReplacesEveryFlaggedResult) {
    std::mt19937 rng(1140);
    int flagged = 0, kept = 0;
    for (int round = 0; round < 300; ++round) {
        const NearPair p = randomNearPair(rng);
        for (OverhandStrategy strategy : {SOFTCLIP, CORNER, LASTCOLUMN}) {
            SCOPED_TRACE(p.ref + " " + p.query + " " + strategyName(strategy));
            // The two runs differ in fallbackOnFlag alone. The first shows whether the result
            // carries a flag, and that decides what the second has to equal.
            const Aligned first = alignPrefix(strategy, {true, false, true}, p.ref, p.query);
            const Aligned redone = alignPrefix(strategy, {true, true, true}, p.ref, p.query);
            if (first.result.alternativePath || first.result.secondaryMark || first.result.edgeIndelTest) {
                // A redone result must match the plain aligner in its flags as well, so none of
                // the first attempt's flags may be left over.
                expectSameResult(redone, alignWhole(strategy, p.ref, p.query));
                ++flagged;
            } else {
                expectSameResult(redone, first);
                ++kept;
            }
        }
    }
    // Both branches have to be met often; without flagged pairs the fallback would never have run.
    EXPECT_GT(flagged, 50);
    EXPECT_GT(kept, 50);
}

}  // namespace

}  // namespace SmithWaterman_test
