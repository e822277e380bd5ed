// Cigars of assembled path haplotypes: computeCigar's cases as one table,
// with the diagnostic texts of the dangling steps; normalizeHapCigar as a
// table; computeCigarIterative's passes and their texts; and over random
// regions, for both procedures, that every haplotype added has a cigar that
// fits its bases and its locus, that single indels sit where bcftools norm
// puts them, and that the workspace path accepts what the one-by-one path
// accepts.
#include "algo/assembler/HaplotypeCigars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/IndelVcf.h"
#include "support/TestSupport.h"

namespace HaplotypeCigars_test {

using olvex::test::VcfRecord;

namespace {

const std::string kRef = "GATCCTAGGCATTGACCGTAAGCTTGCAACGGTATCAGTCCAGAATGCGTTACAGGTCACGT";  // 62 bases

// Guarantees a real change at the position: an A becomes C, and every other base becomes A. With
// kRef, position 20 turns from A to C and position 40 from C to A. `at` must lie inside the
// string.
std::string snp(std::string s, size_t at) {
    s[at] = s[at] == 'A' ? 'C' : 'A';
    return s;
}

// The defaults describe a record that reaches both ends of the reference. Passing false for either
// flag makes it a dangling one, which has to be placed by alignment and completed from the
// reference.
HaplotypeInfo record(const std::string& bases, bool fromSource = true, bool toSink = true, bool isRef = false) {
    HaplotypeInfo h;
    h.bases = bases;
    h.isRef = isRef;
    h.fromRefSource = fromSource;
    h.toRefSink = toSink;
    return h;
}

// Keeps each logged line as "level:text", so that a test can compare what went to the logger apart
// from what went to stderr.
class CapturingEngine : public LoggerEngine {
public:
    void log(int level, const char* text, const char*) override {
        lines.push_back(std::string(logLevelName(level)) + ":" + text);
    }
    std::vector<std::string> lines;
};

// One region: its reference haplotype at chrT:100, a result set holding it,
// and what a procedure left there.
struct Region {
    std::string text;
    // Half-open and 0-based: the default start 100 with 62 bases gives 100-162. The contig is a
    // string literal, so the pointer stays valid for every copy of the locus.
    GenomeLoc loc;
    // Points into `text` without owning the bases, so `text` has to be declared first and a Region
    // must not be copied or moved while `ref` is in use.
    Haplotype ref;
    AssemblyResultSet set;
    AlignWorkspace workspace;
    CapturingEngine engine;
    // Holds a pointer to `engine`, which is therefore declared before it.
    Logger logger{&engine};
    std::string err;

    explicit Region(const std::string& t, int32_t start = 100)
        : text(t),
          loc{start, start + int32_t(t.size()), "chrT"},
          ref(Haplotype::reference(text.c_str(), text.size(), loc)) {
        // The set stores its own copy of the reference as entry 0, which is why the readers of the
        // list below start at 1.
        set.add(&ref);
    }
    // `threshold` picks the procedure by the number of records: 0 sends any non-empty list through
    // the workspace, while 1000 keeps the small lists here one by one. `records` is passed by
    // reference because the call may rewrite the bases of a record. The 10 is the kmer size that
    // shows up in the log text.
    void compute(std::vector<HaplotypeInfo>& records, bool trim, int threshold = 16, int debug = 0) {
        testing::internal::CaptureStderr();
        computeCigar(records, set, loc, text.c_str(), int(text.size()), ref, threshold, workspace, 10, logger, trim,
                     debug);
        err = testing::internal::GetCapturedStderr();
    }
    void iterate(std::vector<HaplotypeInfo>& records, int debug = 0) {
        testing::internal::CaptureStderr();
        computeCigarIterative(records, set, loc, ref, logger, debug);
        err = testing::internal::GetCapturedStderr();
    }
    // "bases cigar start-stop" of every haplotype after the reference.
    std::vector<std::string> added(bool sorted = true) const {
        // Sorting lets callers compare results whose order of adding does not matter. Tests of the
        // iterative procedure pass false, since there the order is the result.
        std::vector<std::string> out;
        for (size_t i = 1; i < set.haplotypeList.size(); ++i) {
            const Haplotype& h = *set.haplotypeList[i];
            out.push_back(std::string(h.bases) + " " + h.cigar.toString() + " " + std::to_string(h.genomeLoc.start) +
                          "-" + std::to_string(h.genomeLoc.stop));
        }
        if (sorted) std::sort(out.begin(), out.end());
        return out;
    }
};

// Must build exactly the format of Region::added, because the two strings are compared as a whole.
std::string placed(const std::string& bases, const std::string& cigar, int start, int stop) {
    return bases + " " + cigar + " " + std::to_string(start) + "-" + std::to_string(stop);
}

// Three bases that match none of kRef[2..4] and cannot extend a local
// alignment that starts at 5.
const std::string kClip = "GAA";
// Three clip bases and reference positions 5 to 39 make 38 bases. The SNP at reference position 20
// leaves 34 of the 35 aligned bases matching, enough to anchor the piece at 5 as 3S35M.
const std::string kClippedAt5 = kClip + snp(kRef, 20).substr(5, 35);

TEST(ComputeCigar, Cases) {
    // The two lengths on either side of the minimum span: 29 bases are dropped and 30 are kept.
    const std::string ref29 = kRef.substr(0, 29), ref30 = kRef.substr(0, 30);
    struct Case {
        const char* name;
        std::string ref;
        std::vector<HaplotypeInfo> records;
        bool trim;
        int threshold;
        std::vector<std::string> want;
        std::vector<std::string> recordsAfter;  // bases of the records afterwards; empty: unchanged
    };
    // Completion can be checked by adding lengths. The piece at offset 7 has 33 bases, so 7 from
    // the left and 22 from the right make 62. The trimmed clip case has 3 + 35 bases plus the 22
    // after position 40: 60 bases, of which 57 are aligned, giving 3S57M on 105-162. Deleting
    // positions 30 and 31 leaves 60 bases that still span 62 as 30M2D30M. A clip at offset 0 has
    // no reference before it, so its bases are cut from the record itself.
    const std::vector<Case> cases = {
        {"a full haplotype equal to the reference is discarded", kRef, {record(kRef)}, false, 16, {}, {}},
        {"two records with identical bases make one haplotype",
         kRef,
         {record(snp(kRef, 20)), record(snp(kRef, 20))},
         false,
         16,
         {placed(snp(kRef, 20), "62M", 100, 162)},
         {}},
        {"a dangling haplotype at offset 7 borrows both reference flanks",
         kRef,
         {record(snp(kRef, 25).substr(7, 33), false, false)},
         false,
         16,
         {placed(snp(kRef, 25), "62M", 100, 162)},
         {}},
        {"a dangling end borrows the reference start",
         kRef,
         {record(snp(kRef, 45).substr(30), false, true)},
         false,
         16,
         {placed(snp(kRef, 45), "62M", 100, 162)},
         {}},
        {"a leading clip at offset 0 loses its bases",
         kRef,
         {record("TTT" + snp(kRef, 15).substr(0, 30), false, false)},
         false,
         16,
         {placed(snp(kRef, 15), "62M", 100, 162)},
         {snp(kRef, 15).substr(0, 30)}},
        {"a leading clip at offset 5 is dropped without trimming",
         kRef,
         {record(kClippedAt5, false, false)},
         false,
         16,
         {},
         {}},
        {"a leading clip at offset 5 stays as S with trimming",
         kRef,
         {record(kClippedAt5, false, false)},
         true,
         16,
         {placed(kClippedAt5 + kRef.substr(40), "3S57M", 105, 162)},
         {}},
        {"a completed dangling haplotype equal to a full one is discarded",
         kRef,
         {record(snp(kRef, 20)), record(snp(kRef, 20).substr(7, 33), false, false)},
         false,
         16,
         {placed(snp(kRef, 20), "62M", 100, 162)},
         {}},
        {"an empty dangling record has no placement", kRef, {record("", false, false)}, false, 16, {}, {}},
        {"a span of 29 bases is dropped", ref29, {record(snp(ref29, 10))}, false, 16, {}, {}},
        {"a span of 30 bases is kept",
         ref30,
         {record(snp(ref30, 10))},
         false,
         16,
         {placed(snp(ref30, 10), "30M", 100, 130)},
         {}},
        {"above the batch threshold in the workspace",
         kRef,
         {record(snp(kRef, 40)), record(snp(kRef, 20)), record(kRef.substr(0, 30) + kRef.substr(32))},
         false,
         0,
         {placed(snp(kRef, 20), "62M", 100, 162), placed(snp(kRef, 40), "62M", 100, 162),
          placed(kRef.substr(0, 30) + kRef.substr(32), "30M2D30M", 100, 162)},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh region per case, because the set rejects bases it already holds and would carry
        // results over from one case to the next.
        Region region(c.ref);
        // The case is const and computeCigar may edit its records, so it works on a copy.
        std::vector<HaplotypeInfo> records = c.records;
        region.compute(records, c.trim, c.threshold);
        std::vector<std::string> want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(region.added(), want);
        // With debug at 0 neither stderr nor the logger may receive anything, even for the records
        // that are dropped.
        EXPECT_EQ(region.err, "");
        EXPECT_TRUE(region.engine.lines.empty());
        // An empty recordsAfter means that the bases are not compared for this case.
        if (!c.recordsAfter.empty()) {
            ASSERT_EQ(records.size(), c.recordsAfter.size());
            for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].bases, c.recordsAfter[i]);
        }
    }
}

TEST(ComputeCigar, DiagnosticTexts) {
    // Shared by the two clip cases: the placement is reported before the trim flag decides whether
    // the clip is dropped or kept. The range (5,40) that follows is the 35 aligned bases,
    // half-open.
    const std::string placedText =
        "DanglingHap " + kClippedAt5 + " align to ref at 5, cigar 3S35M, matching score (30)\n";
    struct Case {
        const char* name;
        HaplotypeInfo rec;
        bool trim;
        std::string err;
        std::vector<std::string> log;
    };
    // The texts are compared whole, spelling and line ends included, so a change of wording in the
    // procedure has to be made here too. The placement texts go to stderr, while the acceptance of
    // a haplotype goes to the logger. The empty record shows the values for no placement: start
    // -1, an empty cigar and score 0.
    const std::vector<Case> cases = {
        {"misplaced clip, trimming off",
         record(kClippedAt5, false, false),
         false,
         placedText + "DanglingHap " + kClippedAt5 +
             " failed to re-align to ref expected range(5,40), got range (5,40)\n",
         {}},
        {"misplaced clip, trimming on",
         record(kClippedAt5, false, false),
         true,
         placedText + "DanglingHap " + kClippedAt5 + " realign to ref at range (5, 40) and got 35M\n",
         {}},
        {"no placement",
         record("", false, false),
         false,
         "DanglingHap  align to ref at -1, cigar , matching score (0)\n"
         "DanglingHap  failed to aligned to ref has negtive start (-1)\n",
         {}},
        {"an accepted haplotype is logged",
         record(snp(kRef, 20)),
         false,
         "",
         {"INFO :Adding haplotype 62M from graph with kmer 10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Region region(kRef);
        std::vector<HaplotypeInfo> records{c.rec};
        // Debug level 4 turns the texts on; the threshold of 16 keeps the single record on the
        // one-by-one path.
        region.compute(records, c.trim, 16, 4);
        EXPECT_EQ(region.err, c.err);
        EXPECT_EQ(region.engine.lines, c.log);
    }
}

TEST(NormalizeHapCigar, Cases) {
    const std::string R = kRef;
    struct Case {
        const char* name;
        std::string bases;
        int32_t start;
        std::vector<uint32_t> cigar;
        std::string want;
        int32_t wantStart, wantStop;
    };
    // Packs an element as BAM does, with the length above the low four bits that hold the
    // operation. A deletion of 2, operation code 2, becomes 2 << 4 | 2 = 34.
    auto e = [](uint32_t len, uint32_t op) { return len << 4 | op; };
    // Clipping moves the locus as well as the cigar. In the leading case "CA" stands against the
    // reference's "AT", so 10M at 110 becomes 2S8M at 112. In the trailing case "GC" stands
    // against "TA", so the stop falls back from 120 to 118. In the case of a mismatch beside a
    // deletion, one haplotype base faces two reference bases between matching flanks; it is paired
    // with the first of them and the other stays deleted, hence 6M1D5M.
    const std::vector<Case> cases = {
        {"10M with a mismatch", snp(R.substr(10, 10), 5), 110, {e(10, kCigarMatch)}, "10M", 110, 120},
        {"5M2D5M with matching flanks",
         R.substr(10, 5) + R.substr(17, 5),
         110,
         {e(5, kCigarMatch), e(2, kCigarDel), e(5, kCigarMatch)},
         "5M2D5M",
         110,
         122},
        {"5M2I5M",
         R.substr(10, 5) + "GG" + R.substr(15, 5),
         110,
         {e(5, kCigarMatch), e(2, kCigarIns), e(5, kCigarMatch)},
         "5M2I5M",
         110,
         120},
        {"two leading mismatches become 2S", "CA" + R.substr(12, 8), 110, {e(10, kCigarMatch)}, "2S8M", 112, 120},
        {"two trailing mismatches become 2S", R.substr(10, 8) + "GC", 110, {e(10, kCigarMatch)}, "8M2S", 110, 118},
        // No "0S": the deletion has no haplotype bases to clip.
        {"a leading deletion only moves the start",
         R.substr(12, 8),
         110,
         {e(2, kCigarDel), e(8, kCigarMatch)},
         "8M",
         112,
         120},
        {"a mismatch beside a deletion: the shorter side as M, the surplus as D",
         R.substr(10, 5) + "T" + R.substr(17, 5),
         110,
         {e(5, kCigarMatch), e(1, kCigarDel), e(6, kCigarMatch)},
         "6M1D5M",
         110,
         122},
        {"a leading clip of matching bases is unclipped",
         R.substr(10, 10),
         112,
         {e(2, kCigarSoftClip), e(8, kCigarMatch)},
         "2S8M",
         112,
         120},
    };
    const Haplotype ref = Haplotype::reference(R.c_str(), R.size(), GenomeLoc{100, 162, "chrT"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Haplotype h;
        h.setBases(c.bases.data(), c.bases.size());
        // The stop is only a starting value. For 5M2D5M it is 120 here and 122 is expected
        // afterwards, so the call has to derive it from the cigar.
        h.genomeLoc = GenomeLoc{c.start, c.start + 10, "chrT"};
        h.cigar.assign(c.cigar.begin(), c.cigar.end());
        normalizeHapCigar(ref, h);
        EXPECT_EQ(h.cigar.toString(), c.want);
        EXPECT_EQ(h.genomeLoc.start, c.wantStart);
        EXPECT_EQ(h.genomeLoc.stop, c.wantStop);
        // Holds for every case: the cigar consumes exactly the haplotype's bases, soft clips
        // included, and no element of length zero is left behind.
        EXPECT_EQ(h.cigar.getReadLength(), int(h.len));
        for (uint32_t el : h.cigar) EXPECT_GT(Cigar::length(el), 0u);
    }
}

TEST(ComputeCigarIterative, PassesAddTheBestAlignmentFirst) {
    // B carries A's SNP and one more, so it is two mismatches away from the reference but only one
    // away from A. That makes the result depend on which haplotypes have been added already.
    const std::string A = snp(kRef, 20), B = snp(A, 40);
    // A clip and a SNP of its own at position 30, dangling on both sides; the last 22 bases have
    // to come from the reference.
    const std::string D = kClip + snp(kRef, 30).substr(5, 35);
    struct Case {
        const char* name;
        std::vector<HaplotypeInfo> records;
        std::vector<std::string> want;  // in the order added
        std::vector<double> scores;
    };
    // The scores show what each record was aligned to. A match counts 200 and a mismatch costs
    // 150, in thousandths. Against the reference A gets 61 * 200 - 150 = 12050 and B only 60 * 200
    // - 300 = 11700, so A goes first although B is listed first. B then reaches 12050 against A. D
    // keeps 34 * 200 - 150 = 6650, which counts its 35 aligned bases and not the 22 borrowed ones.
    const std::vector<Case> cases = {
        {"only the reference record adds nothing", {record(kRef, true, true, true)}, {}, {}},
        {"a full record aligns to the haplotype added before it; a dangling one comes last",
         {record(B), record(A), record(D, false, false)},
         {placed(A, "62M", 100, 162), placed(B, "62M", 100, 162), placed(D + kRef.substr(40), "3S57M", 105, 162)},
         {12.05, 12.05, 6.65}},
        {"too short or unplaceable records are left out",
         {record(kRef.substr(0, 20)), record("", false, false)},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Region region(kRef);
        std::vector<HaplotypeInfo> records = c.records;
        region.iterate(records);
        // Unsorted, since the order of adding is what the case checks.
        EXPECT_EQ(region.added(false), c.want);
        // Entry 0 is the reference, so score i belongs to entry i + 1. The second bound keeps a
        // list that came out too short from being read past its end.
        for (size_t i = 0; i < c.scores.size() && i + 1 < region.set.haplotypeList.size(); ++i)
            EXPECT_NEAR(region.set.haplotypeList[i + 1]->score, c.scores[i], 1e-9);
        EXPECT_EQ(region.err, "");
    }
}

TEST(ComputeCigarIterative, DiagnosticTexts) {
    const std::string A = snp(kRef, 20);
    const std::string D = kClip + snp(kRef, 30).substr(5, 35);
    Region region(kRef);
    // The position in this list is the number printed in the texts, such as "Hap 0" or "Dangling
    // Hap 1". The 20-base record aligns perfectly, with 20 * 200 = 4000, and is still refused for
    // its short span; the empty one has no placement at all.
    std::vector<HaplotypeInfo> records{record(A), record(D, false, false), record(kRef.substr(0, 20)),
                                       record("", false, false)};
    region.iterate(records, 4);
    const std::string refText = "bases=" + kRef + ",len=62,GenomeLoc=chrT:100-162,isRef=t,score=0*.001,cigar=62M";
    const std::string aText = "bases=" + A + ",len=62,GenomeLoc=chrT:100-162,isRef=f";
    // One pass and the start of the next: all four records are tried against the reference, the
    // unusable ones are reported, the best one is added, and the next pass names that haplotype as
    // its target. The event text gives the SNP at offset 20 as chrT:120-121 with the new base. The
    // last entry stops after the bases, which leaves the rest of that line unchecked.
    const std::string want[] = {
        "Align to hap :" + refText + ",events=EventMap{}\n",
        "Hap 0 " + A + " align at 0, cigar 62M, matching score (12050)\n",
        "Dangling Hap 1 " + D + " align at 5, cigar 3S35M, matching score (30)\n",
        "Hap 2 " + kRef.substr(0, 20) + " align at 0, cigar 20M, matching score (4000)\n",
        "Hap_2 " + kRef.substr(0, 20) + " failed to align ue to cigar 20M has too small aligned region 20\n",
        "Dangling Hap 3  align at -1, cigar , matching score (0)\n",
        "Hap_3  failed to aligned due to negtive start (-1) or bad matching score(0)\n",
        "Add haplotype 0 : " + aText + ",score=0*.001,cigar=62M,events=EventMap{chrT:120-121/" + A.substr(20, 1) +
            ",}\n",
        "Align to hap :" + aText + ",score=12050*.001,cigar=62M,events=EventMap{chrT:120-121/" + A.substr(20, 1) +
            ",}\n",
        "DanglingHap 1 " + D + " realign to hap chrT:100-162 62M at range (5, 40) and got 35M, sc_s=3 sc_e=0\n",
        "Add haplotype 1 : bases=" + D + kRef.substr(40),
    };
    // Each search begins behind the previous hit, so the texts must occur in this order while
    // other output may stand between them.
    size_t at = 0;
    for (const std::string& w : want) {
        const size_t found = region.err.find(w, at);
        ASSERT_NE(found, std::string::npos) << w << "\nin\n" << region.err;
        at = found + w.size();
    }
}

// ---- Random regions ---------------------------------------------------------

std::string repeatRichText(std::mt19937& rng, size_t n) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::string s;
    while (s.size() < n) {
        std::string unit;
        for (int i = pick(1, 3); i > 0; --i) unit += "ACGT"[pick(0, 3)];
        for (int i = pick(1, 3); i > 0; --i) s += unit;
        for (int i = pick(1, 4); i > 0; --i) s += "ACGT"[pick(0, 3)];
    }
    s.resize(n);
    return s;
}

// One SNP, insertion or deletion at `at`; insertions copy the bases before
// them half of the time, so that they sit in a repeat.
std::string withEvent(std::mt19937& rng, const std::string& ref, int at) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // The kind is drawn before the length, and the length even when a SNP does not need it.
    // Changing the order or number of draws changes all later regions of the same seed.
    const int kind = pick(0, 2), len = pick(1, 4);
    if (kind == 0) return snp(ref, size_t(at));
    if (kind == 1) return ref.substr(0, size_t(at)) + ref.substr(size_t(at + len));
    std::string ins;
    if (pick(0, 1))
        ins = ref.substr(size_t(at - len), size_t(len));
    else
        for (int i = 0; i < len; ++i) ins += "ACGT"[pick(0, 3)];
    return ref.substr(0, size_t(at)) + ins + ref.substr(size_t(at));
}

struct RandomRegion {
    int32_t start;
    std::string ref;
    std::vector<HaplotypeInfo> records;
};

// Regions of a contig whose regions are separated by N runs, so that an
// indel cannot be moved across a region's start; events lie 25 bases or
// more inside.
std::vector<RandomRegion> randomRegions(std::mt19937& rng, int count, std::string& contig) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<RandomRegion> regions;
    for (int r = 0; r < count; ++r) {
        contig += "NNNNN";
        RandomRegion region;
        // Taken after the N run and before the region's own text is appended; the first region of
        // an empty contig starts at 5.
        region.start = int32_t(contig.size());
        region.ref = repeatRichText(rng, size_t(pick(70, 110)));
        contig += region.ref;
        const int n = int(region.ref.size());
        for (int k = 0; k < 9; ++k) {
            const std::string hap = withEvent(rng, region.ref, pick(25, n - 25));
            if (k < 6) {
                region.records.push_back(record(hap));
            } else if (k < 8) {
                // With the event at 25 or later, a cut of at most 15 leaves at least 10 bases in
                // front of it to align.
                const int cut = pick(5, 15);  // no source: the first bases are missing
                region.records.push_back(record(hap.substr(size_t(cut)), false, true));
            } else {
                // The tightest case is a deletion of 4 at n - 25: 21 bases follow it, and a cut of
                // 15 leaves 6 of them.
                const int cut = pick(5, 15);
                region.records.push_back(record(hap.substr(0, hap.size() - size_t(cut)), true, false));
            }
        }
        regions.push_back(std::move(region));
    }
    return regions;
}

// The one indel event of a haplotype without other events, as a VCF
// record; false otherwise.
bool singleIndel(const Haplotype& h, const Haplotype& ref, const std::string& contig, VcfRecord& out) {
    std::vector<Event> events;
    h.getEvents(ref, events);
    if (events.size() != 1 || (events[0].type != INSERTION && events[0].type != DELETION)) return false;
    const Event& e = events[0];
    // Event loci are 0-based and VCF positions 1-based.
    out.pos = e.loc.start + 1;
    if (e.type == DELETION) {
        // A deletion's locus covers the base before it and the deleted bases, so the contig text
        // there is REF and the single anchor base is ALT. For a deleted "TA" after G this gives
        // REF GTA and ALT G.
        out.ref = contig.substr(size_t(e.loc.start), size_t(e.loc.stop - e.loc.start));
        out.alt = std::string(e.allele());
    } else {
        // An insertion's locus is the anchor base alone; its allele holds that base followed by
        // the inserted ones.
        out.ref = contig.substr(size_t(e.loc.start), 1);
        out.alt = std::string(e.allele());
    }
    return true;
}

TEST(HaplotypeCigars, RandomRegionsFitTheirLociAndIndelsSitWhereBcftoolsNormPutsThem) {
    ASSERT_TRUE(olvex::test::requireProgram("bcftools"));
    // The fixed seed makes a failure repeatable; the scoped trace below names the region by its
    // bases.
    std::mt19937 rng(7);
    std::string contig;
    const std::vector<RandomRegion> regions = randomRegions(rng, 40, contig);
    std::vector<VcfRecord> ours;
    int iterativeAdded = 0, workspaceAdded = 0;
    for (const RandomRegion& rr : regions) {
        SCOPED_TRACE(rr.ref);
        // One by one, in the workspace, and pass by pass.
        Region single(rr.ref, rr.start), batch(rr.ref, rr.start), coaligned(rr.ref, rr.start);
        // Separate copies, because a procedure may rewrite the records it is given.
        std::vector<HaplotypeInfo> r1 = rr.records, r2 = rr.records, r3 = rr.records;
        // Nine records stay below a threshold of 1000 and exceed 0, so the same input takes the
        // one-by-one path here and the workspace path in the next call.
        single.compute(r1, false, 1000);
        batch.compute(r2, false, 0);
        coaligned.iterate(r3);
        // Compares bases, cigars and loci at once. The checks further down can therefore leave
        // `batch` out.
        EXPECT_EQ(batch.added(), single.added());
        workspaceAdded += int(batch.added().size());
        iterativeAdded += coaligned.set.getHaplotypeCount() - 1;
        for (const Region* region : {&single, &coaligned}) {
            for (const auto& h : region->set.haplotypeList) {
                // Together these two tie a cigar to both sides: it must consume all bases of the
                // haplotype and exactly the length of its locus. The reference at entry 0 is held
                // to the same rule.
                EXPECT_EQ(h->cigar.getReadLength(), int(h->len)) << h->toString(false);
                EXPECT_EQ(h->cigar.getReferenceLength(), h->genomeLoc.stop - h->genomeLoc.start) << h->toString(false);
            }
        }
        for (size_t i = 1; i < single.set.haplotypeList.size(); ++i) {
            VcfRecord rec;
            if (singleIndel(*single.set.haplotypeList[i], single.ref, contig, rec)) ours.push_back(rec);
        }
    }
    // The 40 regions hold 360 records, some of which may coincide or be refused. These floors keep
    // the test from passing on nearly empty sets.
    EXPECT_GT(workspaceAdded, 250);
    EXPECT_GT(iterativeAdded, 250);
    // Stops here if there are too few indels, since the comparison with bcftools would then prove
    // little.
    ASSERT_GT(ours.size(), 120u);
    olvex::test::TempDir dir;
    olvex::test::writeFile(dir.file("ref.fa"), ">chrT\n" + contig + "\n");
    olvex::test::writeFile(dir.file("ours.vcf"), olvex::test::vcfText(ours, contig.size()));
    // Given the reference, norm shifts each indel as far left as it goes and trims its alleles.
    // Leaving out the version lines keeps its output free of text that differs between
    // installations.
    const std::string norm =
        olvex::test::runOk({"bcftools", "norm", "--no-version", "-f", dir.file("ref.fa"), dir.file("ours.vcf")});
    // The input is expected back unchanged, which holds only if each indel was already leftmost
    // and minimal. Both sides are sorted because records are collected per haplotype and not by
    // position.
    EXPECT_EQ(olvex::test::sortedBody(norm), olvex::test::sortedBody(olvex::test::vcfText(ours, contig.size())));
}

}  // namespace

}  // namespace HaplotypeCigars_test
