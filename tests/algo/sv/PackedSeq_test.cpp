// Packed clip points, the sequence pool and the packed comparisons, held
// against plain byte-by-byte implementations on tables and random cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/sv/PackedMatch.h"
#include "algo/sv/PackedSeq.h"
#include "algo/sv/PlainPackedMatch.h"

namespace PackedSeq_test {

namespace {

using namespace plain_match;

// The generators in these tests are seeded with fixed numbers and std::mt19937 has a specified
// output sequence, so a failing round number points to the same data on the next run. Adding or
// removing a draw from rng changes the cases that come after it.
Codes randomCodes(std::mt19937& rng, size_t n) {
    Codes c(n);
    for (auto& x : c) x = uint8_t(rng() & 3);
    return c;
}

// b copied from a at offset `from`, with rare changes, so that runs are long.
Codes similarCodes(std::mt19937& rng, const Codes& a, size_t from, size_t n, unsigned changeEvery) {
    Codes b(n);
    for (size_t i = 0; i < n; ++i) {
        // Positions past the end of a get random bases, so a run started inside the copied part
        // tends to break soon after a ends.
        b[i] = from + i < a.size() ? a[from + i] : uint8_t(rng() & 3);
        // Adding 1 to 3 modulo 4 gives a different base in every case, so a change is never a
        // silent no-op. changeEvery must not be 0, as it is a divisor.
        if (rng() % changeEvery == 0) b[i] = uint8_t((b[i] + 1 + rng() % 3) & 3);
    }
    return b;
}

// Letters other than A, C, G and T pass through unchanged, only moved to their mirrored place.
std::string naiveReverseComplement(const std::string& s) {
    std::string r(s.rbegin(), s.rend());
    for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : c;
    return r;
}

}  // namespace

TEST(PackedSeq, PacksBothSidesClipFirst) {
    struct Case {
        char side;
        std::string clip, anchor;
        size_t words;
        BASE_BIN_TYPE word0Low, lastWord;  // low byte of word 0; the whole last word
        std::string read;
    };
    const std::string c17 = std::string(17, 'G'), a16 = std::string(15, 'A') + "T";
    // A, C, G, T are 0 to 3, two bits each, with the first base lowest. "ACGT" is 0 + (1 << 2) +
    // (2 << 4) + (3 << 6) = 0xE4. A side 'R' point stores the reverse complement of its clip and
    // then of its anchor, so "AC" and "GT" become "GTAC", which is 2 + (3 << 2) + 0 + (1 << 6) =
    // 0x4E.
    const Case cases[] = {
        {'L', "AC", "GT", 1, 0xE4, 0xE4, "ACGT"},
        {'R', "AC", "GT", 1, 0x4E, 0x4E, "GTAC"},
        // 33 bases: the last one alone in the lowest bits of the second word.
        {'L', c17, a16, 2, 0xAA, 3, c17 + a16},
        {'R', a16, c17, 2, 0xFC, 1, c17 + a16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.side) + " " + c.clip + "|" + c.anchor);
        SeqPool pool;
        PointMtStruct p;
        p.side = c.side;
        packPoint(p, c.clip, c.anchor, pool);
        EXPECT_EQ(p.clipLen, c.clip.size());
        EXPECT_EQ(p.anchorLen, c.anchor.size());
        EXPECT_EQ(p.bases[0] & 0xFF, c.word0Low);
        EXPECT_EQ(p.bases[c.words - 1], c.lastWord);
        EXPECT_EQ(clipText(p), c.clip);
        EXPECT_EQ(anchorText(p), c.anchor);
        EXPECT_EQ(readText(p), c.read);
        SplitTexts t = readTextsWithSplits(p);
        EXPECT_EQ(t.text, c.read);
        // The split is where the two parts meet in the read's own order, which puts the clip first
        // for 'L' and the anchor first for 'R'. Seen from the other strand the same place is the
        // length minus the split.
        EXPECT_EQ(t.split, c.side == 'L' ? c.clip.size() : c.anchor.size());
        EXPECT_EQ(t.reverse, naiveReverseComplement(c.read));
        EXPECT_EQ(t.reverseSplit, c.read.size() - t.split);
        // Base i of the packed sequence, in the point's strand.
        std::string packed =
            c.side == 'L' ? c.clip + c.anchor : naiveReverseComplement(c.clip) + naiveReverseComplement(c.anchor);
        std::string byBase;
        for (unsigned i = 0; i < p.length(); ++i) byBase += baseAt(p, uint16_t(i));
        std::string complemented = naiveReverseComplement(packed);
        std::reverse(complemented.begin(), complemented.end());
        // For side 'R', baseAt gives the complement of the stored base without reversing the
        // order. Reversing the reverse complement again leaves just that plain complement to
        // compare with.
        EXPECT_EQ(byBase, c.side == 'L' ? packed : complemented);
        EXPECT_EQ(decodeRange(p.bases, 0, 0, p.length()), packed);
        // The whole-word reverse complement: filler first, then the bases.
        PackedWords reverse(7);
        // The buffer starts with a size that fits none of the cases and a nonzero word, so the
        // call has to set the size itself and cannot count on an empty buffer.
        reverse[0] = 1;
        unsigned filler = reverseComplementPacked(p, reverse);
        EXPECT_EQ(reverse.size(), c.words);
        // The filler is counted in bases and takes up the unused slots of the words: 32 - 4 = 28
        // for the short cases and 64 - 33 = 31 for the long ones. Decoding therefore has to start
        // at slot `filler`, not at 0.
        EXPECT_EQ(filler, c.words * 32 - p.length());
        EXPECT_EQ(decodeRange(reverse.data(), filler / 32, filler % 32, p.length()), naiveReverseComplement(packed));

        PointMtStruct q;
        q.side = c.side;
        // packPointParts takes the two parts in read order, left one first, whereas packPoint
        // takes clip and anchor whatever the side. Both must give the same read.
        packPointParts(q, c.side == 'L' ? c.clip : c.anchor, c.side == 'L' ? c.anchor : c.clip, pool);
        EXPECT_EQ(readText(q), c.read);
    }
}

TEST(PackedSeq, PoolBlocks) {
    SeqPool pool(8);
    BASE_BIN_TYPE* a = pool.take(3);
    EXPECT_EQ(pool.blockCount(), 1u);
    BASE_BIN_TYPE* b = pool.take(4);  // 3 + 4 < 8: same block, right after
    EXPECT_EQ(b, a + 3);
    // The fit test is strict: 3 + 4 + 1 = 8 is not below 8, so the last word of the first block
    // stays unused.
    BASE_BIN_TYPE* c = pool.take(1);  // would fill the block exactly: a new one
    EXPECT_EQ(pool.blockCount(), 2u);
    EXPECT_EQ(pool.usedInLast(), 1u);
    BASE_BIN_TYPE* big = pool.take(20);  // a block of its own size
    EXPECT_EQ(pool.blockCount(), 3u);
    EXPECT_EQ(pool.usedInLast(), 20u);
    // Every word handed out is zeroed and writable (the sanitizer checks the
    // block sizes).
    for (auto [p, n] : {std::pair{a, 3}, {b, 4}, {c, 1}, {big, 20}})
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(p[i], 0u);
            // Setting all bits right after the check means that a later stretch overlapping this
            // one would fail its own zero check.
            p[i] = ~BASE_BIN_TYPE(0);
        }
    // The run counters may read kPackedPad words past either end of a
    // block: they are there, and zeroed.
    for (auto [start, end] : {std::pair{a, a + 8}, {c, c + 8}, {big, big + 20}})
        for (size_t i = 1; i <= kPackedPad; ++i) {
            // This runs after the handed-out words were filled with ones, so a zero here also
            // shows that the padding is separate from them. The end is that of the block, not of
            // the used part: a + 8, although only 7 words were taken.
            EXPECT_EQ(*(start - i), 0u);
            EXPECT_EQ(*(end + i - 1), 0u);
        }
    pool.release();
    EXPECT_EQ(pool.blockCount(), 0u);
    // A released pool can be used again and starts over with a fresh block. Pointers taken before
    // the release are not touched from here on.
    pool.take(2);
    EXPECT_EQ(pool.blockCount(), 1u);
}

TEST(PackedSeq, TextComplementsAndWarnings) {
    struct Case {
        std::string in, out, warnings;
    };
    // N is its own complement and gives no warning. An unknown letter is reported but stays in the
    // text, so "AXG" becomes "CXT".
    const Case cases[] = {
        {"ACGTN", "NACGT", ""},
        {"AXG", "CXT", "unrecognized base X\n"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(reverseComplement(c.in), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(complementBase('G'), 'C');
    EXPECT_EQ(complementBase('N'), 'N');
    // Unlike reverseComplement, which keeps an unknown letter, complementBase turns it into N.
    // Both report it.
    EXPECT_EQ(complementBase('x'), 'N');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base x\n");
}

TEST(PackedSeq, OtherBasesPackAsAAndKeepNeighbours) {
    SeqPool pool;
    PointMtStruct p;
    testing::internal::CaptureStderr();
    packPoint(p, "CNG", "TRT", pool);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid base N\nInvalid base R\n");
    // N and R take the code of A, so "CNG" reads back as "CAG" and "TRT" as "TAT". The bases
    // around them must not shift or change.
    EXPECT_EQ(readText(p), "CAGTAT");
    p.side = 'R';
    testing::internal::CaptureStderr();
    packPoint(p, "CNG", "T", pool);
    testing::internal::GetCapturedStderr();
    // The clip is stored as its reverse complement, C A G with the A standing for N. Reading it
    // back complements that A, hence the T in the middle.
    EXPECT_EQ(clipText(p), "CTG");  // stored as the complement of A
    EXPECT_EQ(anchorText(p), "T");
}

TEST(PackedSeq, OversizedPartsAreRefused) {
    SeqPool pool(4);
    // The limit is inclusive and holds for clip and anchor separately: both may have
    // kMaxPackedPart bases at once, and one more in either is refused.
    const std::string longest(kMaxPackedPart, 'C'), tooLong(kMaxPackedPart + 1, 'C');
    struct Case {
        // The strings made from "A" in the table are bound to these references by brace
        // initialization, which keeps them alive as long as `cases` itself.
        const std::string& clip;
        const std::string& anchor;
        const char* names;  // empty: accepted
    };
    const Case cases[] = {{longest, longest, ""}, {tooLong, "A", "clip"}, {"A", tooLong, "anchor"}};
    for (const Case& c : cases) {
        PointMtStruct p;
        // A recognizable position, because the error text must name the point's position as well
        // as the part that is too long.
        p.pos = 1234;
        if (*c.names == 0) {
            packPoint(p, c.clip, c.anchor, pool);
            EXPECT_EQ(readText(p), c.clip + c.anchor);
            continue;
        }
        try {
            packPoint(p, c.clip, c.anchor, pool);
            ADD_FAILURE() << "accepted a " << c.names << " of " << tooLong.size();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("1234"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
        }
    }
}

// Each index holds 8 bases in 16 bits, the first base lowest, and its entry holds their reverse
// complement in the same layout. Index 0 is "AAAAAAAA", so its entry is "TTTTTTTT", 0xFFFF. All
// 65536 entries are compared with the text version.
TEST(PackedSeq, ReverseComplementTableEntries) {
    const uint16_t* table = reverseComplementTable();
    for (unsigned w = 0; w < 65536; ++w) {
        std::string bases;
        for (unsigned j = 0; j < 8; ++j) bases += "ACGT"[(w >> (2 * j)) & 3];
        std::string rc = naiveReverseComplement(bases);
        unsigned expect = 0;
        for (unsigned j = 0; j < 8; ++j) expect |= unsigned(std::string("ACGT").find(rc[j])) << (2 * j);
        ASSERT_EQ(table[w], expect) << bases;
    }
}

TEST(PackedSeq, ExtractsStretchesAndKmers) {
    std::mt19937 rng(11);
    Codes c = randomCodes(rng, 90);
    auto w = packCodes(c);
    std::string text;
    for (uint8_t x : c) text += "ACGT"[x];
    struct Case {
        size_t e;
        int from, limit, matchStart, matchSpan;
        bool flag1, flag2;
        std::string one, two;
    };
    // The stretch starts at e + from and its length is the smaller of limit and matchStart +
    // matchSpan - from. In the second row that is min(50, 4 + 8 - 2) = 10 bases from 32, in the
    // third min(50, 0 + 20 - 7) = 13 from 7. Each flag asks for the reverse complement in its own
    // output only.
    const Case cases[] = {
        {3, 10, 5, 0, 40, false, false, text.substr(13, 5), text.substr(13, 5)},
        {30, 2, 50, 4, 8, true, false, naiveReverseComplement(text.substr(32, 10)), text.substr(32, 10)},
        {0, 7, 50, 0, 20, false, true, text.substr(7, 13), naiveReverseComplement(text.substr(7, 13))},
        {0, 7, 0, 0, 20, false, false, "", ""},    // no limit
        {0, 20, 9, 10, 10, false, false, "", ""},  // the match ends at from
    };
    for (const Case& k : cases) {
        // The outputs start non-empty, so the rows that expect "" also check that old text is
        // cleared.
        std::string one = "x", two = "y";
        extractTwoTexts(w.data(), k.e, k.from, k.limit, k.matchStart, k.matchSpan, k.flag1, k.flag2, one, two);
        EXPECT_EQ(one, k.one);
        EXPECT_EQ(two, k.two);
    }
    // Starts 5 and 31 make the longer k-mers cross a word boundary, and 58 + 32 = 90 ends exactly
    // at the last code. With k = 32 all 64 bits are used, where a mask made by shifting 1 by 2 * k
    // would be undefined.
    for (size_t i : {0, 5, 31, 32, 58})
        for (unsigned k : {1u, 8u, 17u, 31u, 32u}) {
            if (i + k > c.size()) continue;
            uint64_t expect = 0;
            for (unsigned j = 0; j < k; ++j) expect |= uint64_t(c[i + j]) << (2 * j);
            EXPECT_EQ(packedKmer(w.data(), i, k), expect) << i << " " << k;
        }
}

TEST(PackedMatch, RunCountersEqualByteComparison) {
    // Every form the counters take, whichever one this processor dispatches
    // to.
    using Counter = unsigned (*)(const BASE_BIN_TYPE*, size_t, const BASE_BIN_TYPE*, size_t, long long);
    struct Form {
        const char* name;
        Counter forward, backward;
    };
    std::vector<Form> forms = {
        {"dispatched", countForwardRun, countBackwardRun},
        {"scalar", packed_detail::forwardRun<packed_detail::ScalarWindow>,
         packed_detail::backwardRun<packed_detail::ScalarWindow>},
    };
#if defined(__SSE2__)
    forms.push_back({"sse2", packed_detail::forwardRun<packed_detail::Sse2Window>,
                     packed_detail::backwardRun<packed_detail::Sse2Window>});
#endif
#if defined(OLVEX_PACKED_AVX2)
    // Having the AVX2 code compiled in does not mean that this processor can run it, so the form
    // is added only after the run-time check.
    if (packed_detail::hasAvx2)
        forms.push_back({"avx2", packed_detail::forwardRunAvx2, packed_detail::backwardRunAvx2});
#endif
    std::mt19937 rng(5);
    // Fixed straddles first (slot 31 against slot 0, runs over word ends),
    // then random shifts, slots and limits.
    struct Fixed {
        size_t i, j;
        long long limit;
    };
    const Fixed fixed[] = {{31, 0, 70}, {0, 31, 70}, {31, 32, 40}, {63, 1, 33}, {5, 5, 0}, {5, 5, -3}, {0, 0, 1}};
    for (int round = 0; round < 3000; ++round) {
        Codes a = randomCodes(rng, 40 + rng() % 220);
        size_t from = rng() % a.size();
        // Odd rounds change about one base in 40, which ends runs early. Even rounds change almost
        // none, so there the run mostly goes on to the limit or the end of the copied part.
        Codes b = similarCodes(rng, a, from, 40 + rng() % 220, round % 2 ? 40 : 1000000);
        size_t i, j;
        long long limit;
        if (round < long(std::size(fixed))) {
            const Fixed& f = fixed[round];
            a.resize(std::max<size_t>(a.size(), f.i + 80));
            // Rebuild b so that b[j + k] equals a[i + k] for at least 80 bases. No fixed limit is
            // above 70, so these runs are stopped by the limit and not by a mismatch. The limits 0
            // and -3 cover a count with nothing to do.
            b = a;
            b.erase(b.begin(), b.begin() + (long)f.i);
            b.insert(b.begin(), f.j, 0);
            i = f.i, j = f.j, limit = f.limit;
        } else {
            i = rng() % a.size();
            // When i lies in the copied part, j is the matching place in b, cut back to its last
            // base if b is shorter. Unrelated places would give runs of only a base or so.
            j = std::min(b.size() - 1, i >= from ? i - from : rng() % b.size());
            limit = long(rng() % (std::min(a.size() - i, b.size() - j) + 1));
        }
        auto wa = packCodes(a), wb = packCodes(b);
        const unsigned forward = plainForward(a, i, b, j, limit);
        // The backward count includes the bases at i and j themselves, so at most min(i, j) + 1
        // fit before the start of the shorter side: with i = 5 and j = 3 these are the 4 bases at
        // j = 3 down to 0.
        long long back = std::min<long long>(limit, (long long)std::min(i, j) + 1);
        const unsigned backward = plainBackward(a, i, b, j, back);
        for (const Form& f : forms) {
            ASSERT_EQ(f.forward(wa.data(), i, wb.data(), j, limit), forward)
                << f.name << ", round " << round << " i " << i << " j " << j << " limit " << limit;
            ASSERT_EQ(f.backward(wa.data(), i, wb.data(), j, back), backward)
                << f.name << ", round " << round << " i " << i << " j " << j << " limit " << back;
        }
    }
    // A zero limit reads no word.
    for (const Form& f : forms) {
        // With null pointers a single word read would crash, so this fails even if the value read
        // would not have mattered.
        EXPECT_EQ(f.forward(nullptr, 0, nullptr, 0, 0), 0u) << f.name;
        EXPECT_EQ(f.backward(nullptr, 0, nullptr, 0, 0), 0u) << f.name;
    }
}

TEST(PackedMatch, PartialMatchCases) {
    std::mt19937 rng(3);
    Codes a = randomCodes(rng, 40), b = a;
    b[30] = uint8_t((b[30] + 1) & 3);
    auto wa = packCodes(a), wb = packCodes(b);
    struct Case {
        const PackedWords* seq2;
        unsigned minOverlap;
        bool differs;
        unsigned fwd, bwd;
    };
    // With no difference the counts are taken at splitPos 10: 40 - 10 = 30 after it and 10 before
    // it. With base 30 changed they are taken at 20: bases 20 to 29 give 10 forward, and 20 down
    // to 0 give 21 backward. Base 20 is in both, and it is the sum 31 that is held against
    // minOverlap.
    const Case cases[] = {
        {&wa, 32, false, 30, 10},  // all agree: the overlap after and before splitPos
        {&wb, 32, true, 10, 21},   // 21 + 10 < 32
        {&wb, 31, false, 10, 21},
    };
    for (const Case& c : cases) {
        // The starts begin at 9 so that the zeros expected below must have been written by the
        // call.
        unsigned s1 = 9, s2 = 9, fwd = 0, bwd = 0;
        int overlap = 0;
        EXPECT_EQ(checkPartialMatch2(wa.data(), 40, 0, c.seq2->data(), 40, 0, s1, s2, overlap, c.minOverlap, 10, 20, 5,
                                     fwd, bwd),
                  c.differs);
        EXPECT_EQ(s1, 0u);
        EXPECT_EQ(s2, 0u);
        EXPECT_EQ(overlap, 40);
        EXPECT_EQ(fwd, c.fwd);
        EXPECT_EQ(bwd, c.bwd);
    }
}

// An overlap of fewer than 32 bases that passes minOverlap breaks the
// callers' promise and must not go on unnoticed.
TEST(PackedMatchDeathTest, ShortOverlapAborts) {
    Codes a(40, 1);
    auto w = packCodes(a);
    unsigned s1, s2, f, b;
    int overlap;
    // The statement runs in a child process, so the abort does not end the test program and the
    // next check still runs.
    EXPECT_DEATH(checkPartialMatch2(w.data(), 31, 0, w.data(), 40, 0, s1, s2, overlap, 20, 10, 20, 5, f, b),
                 "len>=BASE_PER_DATA");
    // The same 31 bases with a minOverlap of 32 are turned down as differing before the length
    // check is reached.
    EXPECT_TRUE(checkPartialMatch2(w.data(), 31, 0, w.data(), 40, 0, s1, s2, overlap, 32, 10, 20, 5, f, b));
}

TEST(PackedMatch, PartialMatchEqualsByteComparison) {
    std::mt19937 rng(9);
    int accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        size_t base1 = rng() % 70;
        size_t len1 = 32 + rng() % 150, len2 = 32 + rng() % 150;
        Codes whole = randomCodes(rng, base1 + len1);
        // The shift runs from -len2 to len1 - 1, so it covers overlaps at either end, one sequence
        // inside the other, and hardly any or no overlap.
        int shift = int(rng() % (len1 + len2)) - int(len2);
        // seq2 follows seq1 from the shift on, with some changes.
        Codes b(len2);
        for (size_t k = 0; k < len2; ++k) {
            long long at = (long long)k + shift;
            b[k] = at >= 0 && at < (long long)len1 ? whole[base1 + at] : uint8_t(rng() & 3);
            if (rng() % (round % 3 == 0 ? 1000000 : 25) == 0) b[k] = uint8_t((b[k] + 1) & 3);
        }
        // minOverlap is at least 32, since a shorter overlap that passes it aborts, as
        // ShortOverlapAborts shows. anchorPos may equal len2, one past the last base of seq2.
        unsigned minOverlap = 32 + rng() % 40, splitPos = rng() % len1, anchorPos = rng() % (len2 + 1),
                 minRun = rng() % 25;
        // Vary the start slot of seq1 in its array with base1.
        auto wa = packCodes(whole), wb = packCodes(b);
        unsigned s1 = 0, s2 = 0, f = 0, k = 0, ps1 = 0, ps2 = 0, pf = 0, pk = 0;
        int ov = 0, pov = 0;
        bool got = checkPartialMatch2(wa.data(), len1, base1, wb.data(), len2, shift, s1, s2, ov, minOverlap, splitPos,
                                      anchorPos, minRun, f, k);
        bool want = plainPartialMatch(whole, len1, base1, b, len2, shift, ps1, ps2, pov, minOverlap, splitPos,
                                      anchorPos, minRun, pf, pk);
        ASSERT_EQ(got, want) << "round " << round;
        ASSERT_EQ(s1, ps1);
        ASSERT_EQ(s2, ps2);
        ASSERT_EQ(ov, pov);
        ASSERT_EQ(f, pf) << "round " << round;
        ASSERT_EQ(k, pk) << "round " << round;
        // The matcher returns true when the sequences differ, so an accepted overlap is a false
        // result.
        accepted += !got;
    }
    // Both outcomes are exercised.
    EXPECT_GT(accepted, 200);
    EXPECT_LT(accepted, 3800);
}

TEST(PackedMatch, TextOverlaps) {
    int s1, s2, len;
    EXPECT_FALSE(textOverlapDiffers("ACGT", "CG", 1, s1, s2, len));
    EXPECT_EQ(s1, 1);
    EXPECT_EQ(s2, 0);
    EXPECT_EQ(len, 2);
    // Shift 5 starts one past the end of the 4-letter text, giving a length of min(4 - 5, 2) = -1,
    // which counts as differing.
    EXPECT_TRUE(textOverlapDiffers("ACGT", "CG", 5, s1, s2, len));  // negative length
    // Shifts 2 to 5 are tried in rising order. At 2 "GTAC" differs from "TACG"; at 3 "TAC" agrees,
    // and the result is 6 - 3 = 3.
    EXPECT_EQ(longestSuffixPrefixOverlap("ACGTAC", "TACGG", 6), 3);
    EXPECT_EQ(longestSuffixPrefixOverlap("ACGTAC", "GGGGG", 6), -1);

    // Brute force on small random texts over two letters, where overlaps
    // are common.
    std::mt19937 rng(17);
    auto randomText = [&](size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "AC"[rng() & 1];
        return s;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string a = randomText(1 + rng() % 12), b = randomText(1 + rng() % 12);
        int shift = int(rng() % (a.size() + b.size() + 1)) - int(b.size());
        int e1 = std::max(shift, 0), e2 = std::max(-shift, 0);
        int elen = std::min(int(a.size()) - e1, int(b.size()) - e2);
        // An overlap of length zero agrees, as there is nothing to differ. The shift can reach it
        // at both ends, -|b| and |a|.
        bool differs = elen < 0;
        for (int k = 0; k < elen && !differs; ++k) differs = a[e1 + k] != b[e2 + k];
        ASSERT_EQ(textOverlapDiffers(a, b, shift, s1, s2, len), differs) << a << " " << b << " " << shift;

        // The first agreeing shift from count - |b| + 1 up; with count = |a|
        // and b no longer than a, the longest proper suffix-prefix overlap.
        int count = int(a.size()) - int(rng() % 2);
        int want = -1;
        // Rising shifts mean falling overlaps, from |b| - 1 down to 1, so the first hit is the
        // longest and the whole of b is never reported.
        for (int i = count - int(b.size()) + 1; i <= count - 1 && want < 0; ++i) {
            int f1 = std::max(i, 0), f2 = std::max(-i, 0);
            int n = std::min(int(a.size()) - f1, int(b.size()) - f2);
            if (n >= 0 && a.compare(size_t(f1), size_t(n), b, size_t(f2), size_t(n)) == 0) want = count - i;
        }
        ASSERT_EQ(longestSuffixPrefixOverlap(a, b, count), want) << a << " " << b << " " << count;
        if (count == int(a.size()) && b.size() <= a.size()) {
            int longest = -1;
            for (int o = int(b.size()) - 1; o >= 1 && longest < 0; --o)
                if (a.compare(a.size() - size_t(o), size_t(o), b, 0, size_t(o)) == 0) longest = o;
            ASSERT_EQ(want, longest) << a << " " << b;
        }

        int sa = int(rng() % (a.size() + 1)), sb = int(rng() % (b.size() + 1));
        // i0 is the shift that lines up the two split points. With both texts 10 long, sa = 4 and
        // sb = 3, i0 is 1, upper is 4, lower is -3 and steps is 4, so the shifts tried are 1, 2,
        // 0, 3, -1, -2. With both splits at 0 steps is 0 and nothing is found.
        int i0 = sa - sb, upper = std::min(sa, int(a.size()) - sb - 1), lower = -std::min(sb, int(b.size()) - sa - 1);
        int steps = std::max(std::min(sb, int(a.size()) - sa - 1), std::min(sa, int(b.size()) - sb - 1));
        bool found = false;
        for (int j = 0; j < steps && !found; ++j)
            for (int side = 0; side < (j > 0 ? 2 : 1) && !found; ++side) {
                int s = side == 0 ? i0 + j : i0 - j;
                // Both bounds are exclusive. A shift outside them is skipped without ending the
                // search, because the one on the other side of i0 may still be allowed.
                if (!((s >= 0 && s < upper) || (s < 0 && s > lower))) continue;
                int f1 = std::max(s, 0), f2 = std::max(-s, 0);
                int n = std::min(int(a.size()) - f1, int(b.size()) - f2);
                found = n >= 0 && a.compare(size_t(f1), size_t(n), b, size_t(f2), size_t(n)) == 0;
            }
        ASSERT_EQ(splitPointOverlap(a, sa, b, sb), found) << a << " " << sa << " " << b << " " << sb;
    }
}

}  // namespace PackedSeq_test
