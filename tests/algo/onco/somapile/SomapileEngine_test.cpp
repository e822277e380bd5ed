// Somapile's engine on SAM-text fixtures: the stage-1 counts (adapter clip,
// mapping quality 0, the mates' rule), the read test, the indel marks, the
// mate overlap filter and the named pileups of hand-selected loci.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/somapile/Somapile.h"
#include "algo/onco/somapile/SomapilePileup.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace SomapileEngine_test {

namespace {

using olvex::test::cigarFromText;
using olvex::test::runOk;
using olvex::test::TempDir;
using olvex::test::tumorNormalSam;
using olvex::test::writeFile;

// Cases on a shared fixture begin at k * kCaseSpacing, so there is room for 20 of them. MateRule
// has the most, 14, and its last read ends at 13 * 300 + 250 = 4150. A longer table has to stay
// below this length.
constexpr uint32_t kContigLength = 6000;
// Cases that share a fixture lie this far apart.
constexpr int kCaseSpacing = 300;

// A random reference without N.
const std::string& contigBases() {
    // Built on the first call and then reused, so the reads cut out by the helpers below and the
    // reference handed to the rig are the same bases. The expected mismatches depend on that.
    static const std::string bases = olvex::test::randomBases(kContigLength, 118);
    return bases;
}

// substr shortens the result without an error when pos0 + len passes the contig's end, and the
// sequence would then no longer fit its CIGAR, so callers keep the whole range inside the contig.
std::string refAt(int pos0, int len) { return contigBases().substr(size_t(pos0), size_t(len)); }

// A base other than the reference's at 0-based `pos`.
char altAt(int pos0) { return contigBases()[size_t(pos0)] == 'A' ? 'C' : 'A'; }

// The reference bases of [pos0, pos0 + len) with `base` at 0-based `at`.
std::string withBase(int pos0, int len, int at, char base) {
    // The index is unchecked, so `at` must lie in [pos0, pos0 + len).
    std::string s = refAt(pos0, len);
    s[size_t(at - pos0)] = base;
    return s;
}

// Qualities are SAM text, Phred plus 33: the default 'I' is 40, and the '#' used by the tests for
// a failing base is 2.
std::string quals(int len, char q = 'I') { return std::string(size_t(len), q); }

// One engine over chr1 of the reads given, stepped over the whole contig in
// one window. `normal`: the input has the normal's read group too.
struct Rig : olvex::test::TumorNormalRig<Somapile> {
    // The engine has already stepped when the constructor returns, so a test can read the loci at
    // once. The words are passed on as the algorithm's options.
    explicit Rig(const std::string& reads, std::vector<std::string> words = {}, bool normal = true)
        : TumorNormalRig("Somapile", contigBases(), reads, std::move(words), normal) {
        engine->step(0, kContigLength);
    }
    const LocusRecord& at(uint32_t pos0) const { return engine->loci().at(pos0); }
    uint64_t tumorDepth(uint32_t pos0) const {
        // The four slots are the bases in the order A, C, G, T, as MateRule indexes them. A
        // deletion has no slot here, and reads of the normal go to normalCount instead.
        const uint64_t* t = at(pos0).tumorCount;
        return t[0] + t[1] + t[2] + t[3];
    }
    // The window's reads, as stage 3 gets them.
    ReadList reads() {
        // Fetched from the cache with the algorithm's own flag mask, so a test works on reads
        // chosen by the same mask setting as the engine has.
        ReadList list;
        cache->getReads(0, kContigLength, int(algo->param.read_flag_mask), list);
        return list;
    }
};

// The first and last 0-based positions where `has` holds, -1 when nowhere.
template <class F>
std::pair<int, int> spanWhere(F has) {
    // Only the two ends are found; a gap between them does not show. For 50M10D50M the counted
    // span is 100 to 209 although 150 to 159 count nothing, which is why ReadSpans looks inside
    // the deletion separately.
    int lo = -1, hi = -1;
    for (uint32_t p = 0; p < kContigLength; ++p)
        if (has(p)) {
            if (lo < 0) lo = int(p);
            hi = int(p);
        }
    return {lo, hi};
}

// Where one read counts and touches: the adapter clip by strand and insert
// size, and a read of mapping quality 0 touching without counting. Case k
// lies k * kCaseSpacing bases on.
TEST(SomapileStageOne, ReadSpans) {
    // mpos1 is 1-based like the SAM column, with 0 for no mate, while the two spans are 0-based
    // and inclusive, with -1 for nowhere.
    struct Case {
        const char* what;
        int flag, mapq;
        const char* cigar;
        int mpos1, tlen;
        std::pair<int, int> counted, touched;  // relative to the case
    };
    // The reads start at 100. A forward read with insert 80 ends at 100 + 80 - 1 = 179, and the
    // sign of the insert makes no difference to it. A reverse read starts no earlier than its
    // mate, here 1-based 131, so 130. Flag 67 lacks the mate-reverse bit that 99 has, and there
    // the insert clips nothing.
    const std::vector<Case> cases = {
        {"forward, insert 80: the fragment ends 80 bases on", 99, 60, "100M", 121, 80, {100, 179}, {100, 179}},
        {"forward, insert 150: whole", 99, 60, "100M", 151, 150, {100, 199}, {100, 199}},
        {"reverse, insert -80: from the mate's start", 147, 60, "100M", 131, -80, {130, 199}, {130, 199}},
        {"forward, insert -80 from a mate behind it", 99, 60, "100M", 191, -80, {100, 179}, {100, 179}},
        {"forward, mate on the same strand: whole", 67, 60, "100M", 121, 80, {100, 199}, {100, 199}},
        {"mapping quality 0 touches, counts nothing", 0, 0, "100M", 0, 0, {-1, -1}, {100, 199}},
        {"a deletion touches, counts nothing", 0, 60, "50M10D50M", 0, 0, {100, 209}, {100, 209}},
    };
    std::string reads;
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const int at = int(k) * kCaseSpacing;
        // For the deletion the sequence skips reference bases 150 to 159, so the read still has
        // 100 bases and matches the reference on both sides.
        const std::string seq =
            std::string(c.cigar) == "100M" ? refAt(at + 100, 100) : refAt(at + 100, 50) + refAt(at + 160, 50);
        // An absent mate must stay 0; adding the case's offset to it would turn it into a real
        // position.
        reads += tumorNormalSam("r" + std::to_string(k), c.flag, at + 101, c.mapq, c.cigar, c.mpos1 ? at + c.mpos1 : 0,
                                c.tlen, seq, quals(100));
    }
    Rig rig(reads);
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        const uint32_t at = uint32_t(k) * kCaseSpacing;
        // Looks only at this case's 300 positions, since all cases share one rig and the
        // neighbours' reads would otherwise widen the span. The result is moved back to be
        // relative to the case.
        auto within = [&](auto has) {
            std::pair<int, int> span =
                spanWhere([&](uint32_t p) { return p >= at && p < at + kCaseSpacing && has(p); });
            // A span of {-1, -1} is left alone, because shifting it would give a different value
            // for each case and never match the expected -1.
            if (span.first >= 0) span = {span.first - int(at), span.second - int(at)};
            return span;
        };
        EXPECT_EQ(within([&](uint32_t p) { return rig.tumorDepth(p) > 0; }), c.counted);
        EXPECT_EQ(within([&](uint32_t p) { return (rig.at(p).flags & LOCUS_TOUCHED) != 0; }), c.touched);
    }
    // The deleted bases are touched but not counted.
    const uint32_t deletion = uint32_t(cases.size() - 1) * kCaseSpacing + 155;
    // The position is taken from the last entry of the table, 6 * 300 + 155 = 1955, in the middle
    // of the deletion. The deletion case therefore has to stay last when cases are added.
    EXPECT_EQ(rig.tumorDepth(deletion), 0u);
    EXPECT_TRUE(rig.at(deletion).flags & LOCUS_TOUCHED);
}

// Overlapping mates (insert 150, overlap 150..199 of the case) at 160: how
// many bases count there, and of which base. Case k lies k * kCaseSpacing
// bases on; the cases that retain the tumor's mismatches run apart.
TEST(SomapileStageOne, MateRule) {
    // A quality belongs to the base shown at 160 only and is ignored for a deletion. The last
    // three numbers are the counts expected at that position after both mates have been seen.
    struct Case {
        const char* what;
        char first, second;  // what each mate shows at 160: 'R' reference, 'A' another base, 'D' a deletion
        char firstQual, secondQual;
        bool normal, detectPon;
        uint64_t refCount, altCount, normalCount;
    };
    // With retaining, the mate is chosen before its quality is tested: reference at 'I' against an
    // alternate at '#' picks the alternate, which then fails, and the reference is not counted in
    // its place. Without retaining, a mismatch in the tumor counts neither base, while one in the
    // normal still counts once.
    const std::vector<Case> cases = {
        {"the same base once", 'R', 'R', 'I', 'I', false, false, 1, 0, 0},
        {"the same base once, from the better mate", 'R', 'R', '#', 'I', false, false, 1, 0, 0},
        {"the same base once, the first being better", 'R', 'R', 'I', '#', false, false, 1, 0, 0},
        {"the same base below the pass mark in both", 'R', 'R', '#', '#', false, false, 0, 0, 0},
        {"tumor mismatch dropped", 'A', 'R', 'I', 'I', false, false, 0, 0, 0},
        {"the first deleted, nothing without retaining", 'D', 'A', 'I', 'I', false, false, 0, 0, 0},
        {"normal mismatch counts once", 'A', 'R', 'I', 'I', true, false, 0, 0, 1},
        {"normal same base once", 'R', 'R', 'I', 'I', true, false, 0, 0, 1},
        {"tumor mismatch retained with detect_pon: not the second's reference", 'A', 'R', 'I', 'I', false, true, 0, 1,
         0},
        {"retained: the second's alternate, of failing quality", 'R', 'A', 'I', '#', false, true, 0, 0, 0},
        {"retained: the second's alternate, of passing quality", 'R', 'A', '#', 'I', false, true, 0, 1, 0},
        {"the first deleted, the second's alternate retained", 'D', 'A', 'I', 'I', false, true, 0, 1, 0},
        {"the first deleted, the second's reference not counted", 'D', 'R', 'I', 'I', false, true, 0, 0, 0},
        {"the second deleted: nothing", 'R', 'D', 'I', 'I', false, true, 0, 0, 0},
    };
    // A mate of 100 bases at `pos0` showing `shown` at `site`.
    auto mate = [](const std::string& name, int flag, int pos0, int mpos0, int tlen, int site, char shown, char q,
                   const std::string& rg) {
        // The deletion takes the place of the base at the site, so the sequence leaves that base
        // out and still has 100 bases. For the first mate the site is 60 bases in, giving
        // 60M1D40M; for the second it is 10 in, giving 10M1D90M.
        if (shown == 'D') {
            const int before = site - pos0;
            return tumorNormalSam(name, flag, pos0 + 1, 60,
                                  std::to_string(before) + "M1D" + std::to_string(100 - before) + "M", mpos0 + 1, tlen,
                                  refAt(pos0, before) + refAt(site + 1, 100 - before), quals(100), rg);
        }
        std::string qual = quals(100);
        // Only the quality at the site changes. The other bases keep 'I', so the positions around
        // it still pass and can serve as the control further down.
        qual[size_t(site - pos0)] = q;
        const char base = shown == 'R' ? contigBases()[size_t(site)] : altAt(site);
        return tumorNormalSam(name, flag, pos0 + 1, 60, "100M", mpos0 + 1, tlen, withBase(pos0, 100, site, base), qual,
                              rg);
    };
    // The option holds for a whole engine, so the table is split over two rigs. With --detect_pon
    // the input is built without the normal's read group.
    for (bool detectPon : {false, true}) {
        std::string reads;
        for (size_t k = 0; k < cases.size(); ++k) {
            const Case& c = cases[k];
            // Skipped cases still use up their index, so a case lies at the same place whichever
            // rig it runs in, and the checking loop finds it by the same k.
            if (c.detectPon != detectPon) continue;
            const int at = int(k) * kCaseSpacing;
            const std::string rg = c.normal ? "n" : "t", name = "p" + std::to_string(k);
            reads += mate(name, 99, at + 100, at + 150, 150, at + 160, c.first, c.firstQual, rg) +
                     mate(name, 147, at + 150, at + 100, -150, at + 160, c.second, c.secondQual, rg);
        }
        Rig rig(reads, detectPon ? std::vector<std::string>{"--detect_pon"} : std::vector<std::string>{}, !detectPon);
        for (size_t k = 0; k < cases.size(); ++k) {
            const Case& c = cases[k];
            if (c.detectPon != detectPon) continue;
            SCOPED_TRACE(c.what);
            const uint32_t site = uint32_t(k) * kCaseSpacing + 160;
            const LocusRecord& l = rig.at(site);
            // The slot of a base is its place in "ACGT". The reference has no N and altAt gives A
            // or C, so find succeeds for both, and the two slots differ.
            const size_t r = std::string("ACGT").find(contigBases()[site]),
                         a = std::string("ACGT").find(altAt(int(site)));
            EXPECT_EQ(l.tumorCount[r], c.refCount);
            EXPECT_EQ(l.tumorCount[a], c.altCount);
            EXPECT_EQ(l.normalCount, c.normalCount);
            // Away from the site both mates agree: one count per position.
            EXPECT_EQ(c.normal ? rig.at(site + 20).normalCount : rig.tumorDepth(site + 20), 1u);
        }
    }
}

// The read test: the XT aux field, the soft-clipped share, the quality sum
// of mismatches against the reference.
TEST(SomapileReadTest, Cases) {
    struct Case {
        const char* what;
        std::string read;
        bool unusable;
    };
    // All 'I', quality 40, so a single stray mismatch would already add 40 to the sum under test.
    const std::string q = quals(100);
    // Four mismatches of the given qualities at 110, 120, 130, 140.
    auto mismatched = [&](const std::string& mq) {
        // The mismatches sit at read offsets 10, 20, 30 and 40, and each takes its quality from
        // one character of `mq`. The other 96 bases match the reference and add nothing to the
        // sum.
        std::string seq = refAt(100, 100), qual = q;
        for (int k = 0; k < 4; ++k) {
            seq[size_t(10 + 10 * k)] = altAt(110 + 10 * k);
            qual[size_t(10 + 10 * k)] = mq[size_t(k)];
        }
        return tumorNormalSam("r", 0, 101, 60, "100M", 0, 0, seq, qual);
    };
    // The limits are tested from both sides. A clipped share of 30/100 is too much and 29/100 is
    // not; the deletion adds one to the length, and 30/101 falls below the limit again. A mismatch
    // sum of 4 * 25 = 100 is still usable, 3 * 25 + 26 = 101 is not.
    const std::vector<Case> cases = {
        {"plain", tumorNormalSam("r", 0, 101, 60, "100M", 0, 0, refAt(100, 100), q), false},
        {"XT:A:M", tumorNormalSam("r", 0, 101, 60, "100M", 0, 0, refAt(100, 100), q, "t", "\tXT:A:M"), true},
        {"XT:A:U", tumorNormalSam("r", 0, 101, 60, "100M", 0, 0, refAt(100, 100), q, "t", "\tXT:A:U"), false},
        {"soft clips 30 of 100", tumorNormalSam("r", 0, 131, 60, "30S70M", 0, 0, refAt(100, 100), q), true},
        {"soft clips 29 of 100", tumorNormalSam("r", 0, 130, 60, "29S71M", 0, 0, refAt(100, 100), q), false},
        {"soft clips 30 of 101 with a deletion",
         tumorNormalSam("r", 0, 131, 60, "30S35M1D35M", 0, 0, refAt(100, 65) + refAt(166, 35), q), false},
        // Qualities 25 ('~' - 33 = 93 is too high; ':' is 25, ';' 26).
        {"mismatch quality sum 100", mismatched("::::"), false},
        {"mismatch quality sum 101", mismatched(":::;"), true},
        {"no bases", tumorNormalSam("r", 0, 101, 60, "100M", 0, 0, "*", "*"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A rig per read, since the cases lie at the same place and would otherwise come back
        // together.
        Rig rig(c.read);
        ReadList reads = rig.reads();
        // Stops the test if the read was not fetched, because front() on an empty list is
        // undefined.
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(rig.engine->isUnusableRead(*reads.front()), c.unusable);
    }
}

// Read offsets near an indel, each offset taking the mark of the first
// element that reaches it.
TEST(SomapilePileup, MarkNearIndels) {
    struct Case {
        const char* cigar;
        int len;
        std::vector<std::pair<int, int>> ones, twos;  // [from, to] offset ranges marked 1 and 2
    };
    // An indel at read offset p marks p - 5 to p + 5, cut to the read: for 3M1I10M that is 0 to 8,
    // for 18M1I1M 13 to 19. In 10M1D2M1I10M the deletion at 10 takes 5 to 15 first, so the
    // insertion at 12, reaching to 17, is left with 16 and 17. Soft-clipped bases count in the
    // offset, so 5S10M1I4M has its insertion at 15.
    const std::vector<Case> cases = {
        {"20M", 20, {}, {}},
        {"10M1I10M", 21, {{5, 15}}, {}},
        {"10M2D10M", 20, {}, {{5, 15}}},
        {"3M1I10M", 14, {{0, 8}}, {}},
        {"18M1I1M", 20, {{13, 19}}, {}},
        {"10M1D2M1I10M", 23, {{16, 17}}, {{5, 15}}},
        {"5S10M1I4M", 20, {{10, 19}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        const std::vector<uint32_t> cigar = cigarFromText(c.cigar);
        // Only the length and the CIGAR are set. The read points into the vector above, which has
        // to outlive it.
        Read read;
        read.len = c.len;
        read.cigar = cigar.data();
        read.nCigar = int32_t(cigar.size());
        // The marks start with the wrong size and old values, so the comparison also shows that
        // markNearIndels resizes and clears a buffer used before.
        std::vector<uint8_t> marks(3, 7), want(size_t(c.len), 0);
        // The table's ranges include their end, std::fill's do not, hence the + 1.
        for (auto [a, b] : c.ones) std::fill(want.begin() + a, want.begin() + b + 1, 1);
        for (auto [a, b] : c.twos) std::fill(want.begin() + a, want.begin() + b + 1, 2);
        markNearIndels(read, marks);
        EXPECT_EQ(marks, want);
        EXPECT_EQ(hasIndel(read), !c.ones.empty() || !c.twos.empty());
    }
}

// Which elements keep the overlap bit: mates of one name meeting with the
// same or different bases, retained or not; a deletion is a base of its own.
TEST(SomapilePileup, FilterMateOverlaps) {
    constexpr uint8_t kRef = 2;  // G
    struct El {
        const char* name;
        int base;  // -1: a deletion
        int qual;
    };
    struct Case {
        const char* what;
        std::vector<El> elements;
        bool retain;
        std::string kept;  // per element: 1 kept, 0 cleared
    };
    // Without retaining, different bases clear both elements, and nothing of that name is left for
    // a third to meet, so the third is kept. After equal bases one stays and the third competes
    // with it: 30 beats 20, then 40 beats 30. When retaining, quality does not decide, as the
    // later base of quality 10 wins over one of 30.
    const std::vector<Case> cases = {
        {"different names all kept", {{"a", 0, 30}, {"b", 1, 30}, {"c", -1, 60}}, false, "111"},
        {"same base: the better", {{"a", 0, 20}, {"b", 0, 30}, {"a", 0, 30}}, false, "011"},
        {"same base, a tie: the earlier", {{"a", 0, 30}, {"a", 0, 30}}, false, "10"},
        {"two deletions: one", {{"a", -1, 60}, {"a", -1, 60}}, false, "10"},
        {"different bases, not retained: neither", {{"a", 0, 30}, {"a", 1, 30}}, false, "00"},
        {"deletion against a base, not retained: neither", {{"a", -1, 60}, {"a", 0, 30}}, false, "00"},
        {"retained: the later unless it is the reference", {{"a", 0, 30}, {"a", 1, 10}}, true, "01"},
        {"retained, the later the reference: the earlier", {{"a", 0, 10}, {"a", kRef, 30}}, true, "10"},
        {"retained, the earlier the reference: the later", {{"a", kRef, 30}, {"a", 1, 10}}, true, "01"},
        {"a third of a name dropped as a pair starts anew", {{"a", 0, 30}, {"a", 1, 30}, {"a", 3, 30}}, false, "001"},
        {"a third meets the one kept", {{"a", 0, 30}, {"a", 0, 20}, {"a", 0, 40}}, false, "001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sized before the loop because the elements hold pointers to these reads; growing the
        // vector would move them.
        std::vector<Read> reads(c.elements.size());
        Pileup pileup;
        for (size_t i = 0; i < c.elements.size(); ++i) {
            reads[i].name = c.elements[i].name;
            PileupElement e;
            e.read = &reads[i];
            e.base = uint8_t(std::max(c.elements[i].base, 0));
            e.qual = uint8_t(c.elements[i].qual);
            // A deletion gets base 0, the same code as A, and is told apart only by the missing
            // PILEUP_BASE. Without that, the case of a deletion against base 0 would look like two
            // equal bases.
            e.flags = c.elements[i].base < 0 ? uint8_t(0) : uint8_t(PILEUP_BASE);
            pileup.push_back(e);
        }
        std::vector<std::pair<std::string_view, int>> scratch;
        filterMateOverlaps(pileup, kRef, c.retain, scratch);
        std::string kept;
        for (const PileupElement& e : pileup) kept += (e.flags & PILEUP_KEPT) ? '1' : '0';
        EXPECT_EQ(kept, c.kept);
    }
}

// The named pileups of two hand-selected loci, each read chosen to fall out
// of one of them.
TEST(SomapilePileup, NamedPileups) {
    // The reads start at 100, so the first locus is read offset 50. The read "deleted" lacks 150
    // and 151, which makes the second locus its first base after the deletion.
    constexpr int kAt = 150, kOther = 152;
    const char alt = altAt(kAt);
    const std::string q = quals(100);
    std::string lowQual = q;
    lowQual[size_t(kAt - 100)] = '#';
    std::string mismatches = withBase(100, 100, kAt, alt), mq = q;
    // Offset 50 is left out because it already carries the alternate. The six mismatches sum to 6
    // * 40 = 240, well over the limit of 100.
    for (int k : {10, 20, 30, 40, 60}) {  // 5 x 40 beside the one at kAt: unusable
        mismatches[size_t(k)] = altAt(100 + k);
        mq[size_t(k)] = 'I';
    }
    // In "near_ins" the inserted base is at offset 47 and marks 42 to 52; position 150 is offset
    // 47 + 1 + 3 = 51 and so lies near it. "pair" covers both loci with two mates that agree, and
    // "away" starts at 300 and reaches neither.
    const std::string reads =
        tumorNormalSam("good_fwd", 0, 101, 60, "100M", 0, 0, withBase(100, 100, kAt, alt), q) +
        tumorNormalSam("good_rev", 16, 101, 60, "100M", 0, 0, refAt(100, 100), q) +
        tumorNormalSam("low_qual", 0, 101, 60, "100M", 0, 0, refAt(100, 100), lowQual) +
        tumorNormalSam("mapq0", 16, 101, 0, "100M", 0, 0, refAt(100, 100), q) +
        tumorNormalSam("xt_m", 0, 101, 60, "100M", 0, 0, withBase(100, 100, kAt, alt), q, "t", "\tXT:A:M") +
        tumorNormalSam("mismatches", 0, 101, 60, "100M", 0, 0, mismatches, mq) +
        tumorNormalSam("deleted", 0, 101, 60, "50M2D50M", 0, 0, refAt(100, 50) + refAt(152, 50), q) +
        tumorNormalSam("near_ins", 0, 101, 60, "47M1I52M", 0, 0, refAt(100, 47) + "A" + refAt(147, 52), q) +
        tumorNormalSam("pair", 99, 101, 60, "100M", 121, 150, refAt(100, 100), q) +
        tumorNormalSam("pair", 147, 121, 60, "100M", 101, -150, refAt(120, 100), q) +
        tumorNormalSam("away", 0, 301, 60, "100M", 0, 0, refAt(300, 100), q) +
        tumorNormalSam("normal", 0, 101, 60, "100M", 0, 0, withBase(100, 100, kAt, alt), q, "n");
    Rig rig(reads, {"--out_all_locus"});
    // The loci are chosen before the pileups are built, and the pileups follow their order: index
    // 0 is kAt and index 1 is kOther.
    rig.engine->keepCandidates({kAt, kOther});
    EXPECT_EQ(rig.engine->selectedPrefix().back(), 2u);
    ReadList list = rig.reads();
    rig.engine->buildPileups(list);
    ASSERT_EQ(rig.engine->tumorPileups().size(), 2u);
    // These are copies, so the filtering below changes them and leaves the engine's own pileups as
    // they were built.
    Pileup tumor = rig.engine->tumorPileups()[0], normal = rig.engine->normalPileups()[0];
    std::vector<std::pair<std::string_view, int>> scratch;
    // "pair" is the only name that occurs twice, and its mates show the same base at equal
    // quality, so the reference code passed here does not affect the outcome.
    filterMateOverlaps(tumor, 0, false, scratch);
    filterMateOverlaps(normal, 0, true, scratch);

    // Sorted so that the order within the pileup does not matter. Repeated names stay, which is
    // how a pair counted twice is told from one counted once.
    auto names = [](const Pileup& p, uint32_t mask) {
        std::vector<std::string> out;
        for (const PileupElement& e : p)
            if (inPileup(e, mask)) out.push_back(e.read->name);
        std::sort(out.begin(), out.end());
        return out;
    };
    using V = std::vector<std::string>;
    struct Case {
        const char* pileup;
        uint32_t mask;
        V want;
    };
    // "pair" is once in the final pileup and yet in both strand pileups, so a strand pileup also
    // holds the mate that the overlap filter dropped. The quality filter removes "low_qual" and
    // "deleted", final also "mapq0", and t2 also the two unusable reads, "xt_m" and "mismatches".
    const std::vector<Case> cases = {
        {"org", PILEUP_ORG,
         V{"deleted", "good_fwd", "good_rev", "low_qual", "mapq0", "mismatches", "near_ins", "pair", "pair", "xt_m"}},
        {"noOverlapPileup", PILEUP_NO_OVERLAP,
         V{"deleted", "good_fwd", "good_rev", "low_qual", "mapq0", "mismatches", "near_ins", "pair", "xt_m"}},
        {"qualityScoreFilteredPileup", PILEUP_QUALITY_FILTERED,
         V{"good_fwd", "good_rev", "mapq0", "mismatches", "near_ins", "pair", "xt_m"}},
        {"final", PILEUP_FINAL, V{"good_fwd", "good_rev", "mismatches", "near_ins", "pair", "xt_m"}},
        {"finalPileupPositiveStrand", PILEUP_FINAL_FORWARD, V{"good_fwd", "mismatches", "near_ins", "pair", "xt_m"}},
        {"finalPileupNegativeStrand", PILEUP_FINAL_REVERSE, V{"good_rev", "pair"}},
        {"t2", PILEUP_T2, V{"good_fwd", "good_rev", "near_ins", "pair"}},
        {"t2 negative strand", PILEUP_T2_REVERSE, V{"good_rev", "pair"}},
        {"near a deletion (the deletion itself is not)", PILEUP_NEAR_DELETION, V{}},
        {"near an insertion", PILEUP_NEAR_INSERTION, V{"near_ins"}},
        {"tumor", PILEUP_TUMOR,
         V{"deleted", "good_fwd", "good_rev", "low_qual", "mapq0", "mismatches", "near_ins", "pair", "pair", "xt_m"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pileup);
        EXPECT_EQ(names(tumor, c.mask), c.want);
    }
    // A normal's read passes the same final filter but must not carry the tumor mark.
    EXPECT_EQ(names(normal, PILEUP_FINAL), V{"normal"});
    EXPECT_EQ(names(normal, PILEUP_TUMOR), V{});
    // The deletion element: quality 60, not a base.
    for (const PileupElement& e : tumor)
        if (std::string(e.read->name) == "deleted") {
            EXPECT_EQ(e.qual, 60);
            // Quality 60 as a probability: 10^(-60/10).
            EXPECT_EQ(e.errorProb, 0.000001);
        }
    // At the second locus the deleted read shows a base next to its
    // deletion.
    EXPECT_EQ(names(rig.engine->tumorPileups()[1], PILEUP_ORG).size(), 10u);
    // The second locus is offset 50 of "deleted", inside the marks 45 to 55 around its deletion.
    EXPECT_EQ(names(rig.engine->tumorPileups()[1], PILEUP_NEAR_DELETION), V{"deleted"});
}

// The rule alone: which mate gives the base at one position.
TEST(SomapilePileup, PickMateBase) {
    // A deletion is evidence against the other mate's base, while MATE_NO_BASE means the mate says
    // nothing and the other one decides alone.
    constexpr uint8_t D = MATE_DELETION, X = MATE_NO_BASE;
    struct Case {
        uint8_t first, firstQual, second, secondQual;
        bool retain;
        int pick;
    };
    const uint8_t ref = 0;
    // pick is 1 or 2 for the mate that gives the base and 0 for neither. Retaining is not
    // symmetric for deletions: a first mate that is deleted leaves the second's alternate
    // standing, but a deleted second mate leaves nothing of the first. Its reference is not taken
    // in either case.
    const std::vector<Case> cases = {
        {1, 30, 1, 30, false, 1}, {1, 20, 1, 30, false, 2}, {1, 30, 1, 20, true, 1}, {1, 30, 2, 30, false, 0},
        {1, 30, 2, 30, true, 2},  {1, 30, 0, 30, true, 1},  {0, 30, 2, 10, true, 2}, {D, 0, 1, 30, true, 2},
        {D, 0, 0, 30, true, 0},   {D, 0, 1, 30, false, 0},  {1, 30, D, 0, true, 0},  {1, 30, X, 0, false, 1},
        {X, 0, 1, 30, false, 2},  {X, 0, X, 0, true, 0},    {D, 0, D, 0, true, 0},
    };
    for (const Case& c : cases) {
        // The cases have no label, so their values serve as one. The casts are needed because a
        // uint8_t would print as a character.
        SCOPED_TRACE(testing::Message() << int(c.first) << "/" << int(c.second) << " retain " << c.retain);
        EXPECT_EQ(pickMateBase(c.first, c.firstQual, c.second, c.secondQual, ref, c.retain), c.pick);
    }
}

}  // namespace

}  // namespace SomapileEngine_test
