// Region genotyping pieces of the tumor/normal assembly callers, both
// engines side by side: reads realigned to their best haplotype, the
// variant map, a locus's alleles and read-allele likelihoods, and the
// removal of overlapping mates at a locus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/onco/pair/TumorNormalRegion.h"
#include "algo/onco/somassem/Somassem.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/ReadMarks.h"
#include "readdata/BamInputSet.h"
#include "readdata/IntervalList.h"
#include "readdata/read/Read.h"
#include "support/HaplotypeSupport.h"
#include "support/TestSupport.h"

namespace TumorNormalRegion_test {

namespace {

using olvex::test::cigarFromText;
using olvex::test::haplotype;
using olvex::test::randomBases;

// The rules of the two callers that share the region machinery.
const TumorNormalRules* const kSomassem2 = &Somassem2::regionRules();
const TumorNormalRules* const kSomassem = &Somassem::regionRules();
const TumorNormalRules* const kEngines[] = {kSomassem2, kSomassem};
// Engines are told apart by the address of their rules, here and in the tests below, so
// regionRules() has to return the same object on each call.
const char* engineName(const TumorNormalRules* c) { return c == kSomassem2 ? "Somassem2" : "Somassem"; }

// Shared by all test reads, which keep pointers to them; the sample indexes set in the TestRead
// constructor match kSamples.
ReadGroup tumorGroup, normalGroup;
const TumorNormalSamples kSamples{0, 1};

// A read over test-owned bases at `position` with the cigar given.
class TestRead : public Read {
public:
    // The Read fields point into this object's own strings and vectors, so a copy would still
    // point at the source's storage: keep a TestRead in place or behind a pointer. An empty cigar
    // text means one full-length match, so 60 bases get "60M".
    TestRead(std::string n, std::string bases, int position, const std::string& cigarText = "", bool normal = false)
        : nameStore(std::move(n)), seqStore(std::move(bases)) {
        tumorGroup.sampleIndex = 0;
        normalGroup.sampleIndex = 1;
        qualStore.assign(seqStore.size(), 30);
        name = nameStore.c_str();
        seq = seqStore.data();
        qual = qualStore.data();
        len = int32_t(seqStore.size());
        mapq = 60;
        pos = position;
        cigarStore = cigarFromText(cigarText.empty() ? std::to_string(len) + "M" : cigarText);
        cigar = cigarStore.data();
        nCigar = int32_t(cigarStore.size());
        // The end is exclusive and counts the operations that consume reference, match (0) and
        // deletion (2); the low four bits of a packed element hold the operation, the rest its
        // length. A read at 1020 with "60M" ends at 1080.
        end = position;
        for (uint32_t e : cigarStore)
            if ((e & 0xf) == 0 || (e & 0xf) == 2) end += int32_t(e >> 4);
        readGroup = normal ? &normalGroup : &tumorGroup;
    }
    std::string nameStore, seqStore;
    std::vector<uint8_t> qualStore;
    std::vector<uint32_t> cigarStore;
};

// A negative eoff selects the whole read. sloc and eloc are the read's own ends even when soff or
// eoff narrow the clip, so a caller that trims has to correct the loci itself.
ReadClip clipOf(const Read& r, int soff = 0, int eoff = -1) {
    ReadClip c;
    c.read = &r;
    c.soff = soff;
    c.eoff = eoff < 0 ? r.len : eoff;
    c.sloc = Locus(r.pos);
    c.eloc = Locus(r.end);
    return c;
}

// Reference [1000, 1300) with two homopolymers (1100..1105 "AAAAA", 1200..1204
// "CCCC"), and four haplotypes: the reference; one A deleted, its cigar
// placing the deletion at the run's end; that and one C deleted, both at
// their runs' ends; three bases [1050, 1053) deleted.
struct Scene {
    // The G and T around each run stop random neighbours from lengthening it, which would change
    // where a deletion can be shifted to. The second cut is at 202, not 203, because delA is
    // already one base shorter; its cigar accounts for the same base, 104 + 1 + 98 = 203 reference
    // bases before the deleted C.
    Scene() {
        ref = randomBases(300, 29);
        ref.replace(99, 7, "GAAAAAT");
        ref.replace(199, 6, "GCCCCT");
        const std::string delA = ref.substr(0, 104) + ref.substr(105);
        const std::string delAC = delA.substr(0, 202) + delA.substr(203);
        const std::string del3 = ref.substr(0, 50) + ref.substr(53);
        haps.push_back(haplotype(ref, 1000, 1300, "300M", true));
        haps.push_back(haplotype(delA, 1000, 1300, "104M1D195M"));
        haps.push_back(haplotype(delAC, 1000, 1300, "104M1D98M1D96M"));
        haps.push_back(haplotype(del3, 1000, 1300, "50M3D247M"));
        // Both lists borrow from haps and keep its order, so one index names the same haplotype in
        // all three and haps must outlive them. An allele's mark is 1 for the reference haplotype.
        for (const auto& h : haps) {
            list.push_back(h.get());
            alleles.push_back(Allele{h->bases, int32_t(h->len), h->isRef ? 1 : 0});
        }
    }
    // Reads cut from a haplotype match it exactly, so the expected cigars depend on the
    // haplotype's own gaps alone.
    std::string hapBases(size_t h) const { return std::string(haps[h]->bases, haps[h]->len); }
    std::string ref;
    std::vector<std::unique_ptr<Haplotype>> haps;
    std::vector<const Haplotype*> list;
    std::vector<Allele> alleles;
};

}  // namespace

// One read per case, its row given: the haplotype chosen, where the read
// lands and its cigar, for each engine (an empty cigar: the clip stays).
TEST(TumorNormalRealign, BestHaplotypeAndCigarsByEngine) {
    Scene s;
    const double inf = INFINITY;
    // The fields ending in 2 are Somassem2's expectations, the others Somassem's; haplotype -1
    // means no realignment. In the two-deletion case the read starts 90 bases into its haplotype,
    // so the gap at 104 comes after 14 bases. Somassem moves both gaps to the start of their runs,
    // at 1100 and 1200, which gives 10M, 99M and 21M around them.
    struct Case {
        const char* what;
        std::string bases;
        int readPos;
        std::vector<double> row;
        int hap2, pos2;
        const char* cigar2;
        int hap, pos;
        const char* cigar;
    } cases[] = {
        {"within 1e-4: the lower index",
         s.ref.substr(20, 60),
         1020,
         {-2.00005, -2, -9, -9},
         0,
         1020,
         "60M",
         0,
         1020,
         "60M"},
        {"beyond 1e-4", s.ref.substr(20, 60), 1020, {-2.0002, -2, -9, -9}, 1, 1020, "60M", 1, 1020, "60M"},
        {"every cell minus infinity", s.ref.substr(20, 60), 1020, {-inf, -inf, -inf, -inf}, 0, 1020, "60M", -1, 0, ""},
        {"one deletion left-aligned by both",
         s.hapBases(1).substr(70, 60),
         1070,
         {-9, -1, -9, -9},
         1,
         1070,
         "30M1D30M",
         1,
         1070,
         "30M1D30M"},
        {"two deletions: Somassem2 keeps them",
         s.hapBases(2).substr(90, 130),
         1090,
         {-9, -9, -1, -9},
         2,
         1090,
         "14M1D98M1D18M",
         2,
         1090,
         "10M1D99M1D21M"},
        {"a leading deletion moves the start",
         s.hapBases(3).substr(50, 60),
         1050,
         {-9, -9, -9, -1},
         3,
         1053,
         "60M",
         3,
         1053,
         "60M"},
    };
    for (const TumorNormalRules* engine : kEngines)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engineName(engine)) + ": " + c.what);
            // Built anew for each engine and case, because a successful realignment replaces the
            // read pointer in the clip.
            TestRead read("r", c.bases, c.readPos);
            std::vector<ReadClip> clips = {clipOf(read)};
            std::vector<const Haplotype*> out;
            std::vector<std::unique_ptr<RealignedRead>> owned;
            realignClips(*engine, *s.haps[0], s.list, s.alleles, c.row, 0x10, out, clips, owned);
            EXPECT_EQ(out, s.list);
            const int hap = engine == kSomassem2 ? c.hap2 : c.hap;
            // There is one slot per clip, null where nothing was realigned, so slots and clips
            // stay parallel.
            ASSERT_EQ(owned.size(), 1u);
            if (hap < 0) {
                EXPECT_EQ(owned[0], nullptr);
                EXPECT_EQ(clips[0].read, &read);
                continue;
            }
            ASSERT_NE(owned[0], nullptr);
            // The clip only borrows the new read, so owned has to live as long as the clips are
            // used.
            EXPECT_EQ(clips[0].read, owned[0].get());
            EXPECT_EQ(owned[0]->hapIndex, hap);
            EXPECT_EQ(owned[0]->pos, engine == kSomassem2 ? c.pos2 : c.pos);
            EXPECT_EQ(owned[0]->cigarString(), engine == kSomassem2 ? c.cigar2 : c.cigar);
            // The clip is reset along with its read: it starts at the new position and spans all
            // bases. In the leading-deletion case the start therefore moves from 1050 to 1053.
            EXPECT_EQ(clips[0].sloc, Locus(owned[0]->pos));
            EXPECT_EQ(clips[0].soff, 0);
            EXPECT_EQ(clips[0].eoff, int(c.bases.size()));
        }
}

// Rows the read filter or the model marked, a clip without bases (the
// aligner refuses it: a failed alignment), and no haplotype at all:
// nothing is realigned.
TEST(TumorNormalRealign, ClipsLeftAlone) {
    Scene s;
    TestRead read("r", s.ref.substr(20, 60), 1020), empty("e", "", 1020);
    for (const TumorNormalRules* engine : kEngines) {
        SCOPED_TRACE(engineName(engine));
        std::vector<ReadClip> clips = {clipOf(read), clipOf(read), clipOf(empty)};
        // Three rows of four haplotypes: the exclusion mark, a plain NaN, and usable scores for
        // the clip without bases. The last row shows that good scores alone do not get a clip
        // realigned.
        std::vector<double> matrix = {excludedMark(), 0, 0, 0, std::nan(""), 0, 0, 0, -1, -2, -3, -4};
        std::vector<const Haplotype*> out;
        std::vector<std::unique_ptr<RealignedRead>> owned;
        realignClips(*engine, *s.haps[0], s.list, s.alleles, matrix, 0, out, clips, owned);
        EXPECT_TRUE(isExcludedMark(matrix[0]));
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(owned[i], nullptr) << i;
            EXPECT_EQ(clips[i].read, i < 2 ? static_cast<const Read*>(&read) : &empty) << i;
        }
        // The same output vectors are passed again, still holding the results of the first call.
        // With no haplotypes a row has no columns, hence the empty matrix.
        std::vector<const Haplotype*> none;
        clips = {clipOf(read)};
        realignClips(*engine, *s.haps[0], none, {}, {}, 0, out, clips, owned);
        EXPECT_EQ(clips[0].read, &read);
    }
}

TEST(TumorNormalVariants, EntriesPerPosition) {
    Scene s;
    const std::string& r = s.ref;
    // The insertion goes in right after offset 150 and the next line changes the base at 150, so
    // the two events touch and have to come out as one entry.
    std::string snpIns = r.substr(0, 151) + "GGT" + r.substr(151);
    // The replacement depends on the reference base, so it is a mismatch whatever the random
    // sequence holds there.
    snpIns[150] = r[150] == 'A' ? 'C' : 'A';
    std::string withN = r;
    withN[60] = 'N';
    std::string snp80 = r;
    snp80[80] = r[80] == 'T' ? 'G' : 'T';
    std::vector<std::unique_ptr<Haplotype>> haps;
    haps.push_back(haplotype(r, 1000, 1300, "300M", true));
    haps.push_back(haplotype(snpIns, 1000, 1300, "151M3I149M"));
    haps.push_back(haplotype(withN, 1000, 1300, "300M"));
    haps.push_back(haplotype(snp80, 1000, 1300, "300M"));
    std::vector<const Haplotype*> list;
    for (const auto& h : haps) list.push_back(h.get());
    TumorNormalVarMap map;
    std::vector<Allele> alleles;
    buildVariants(*haps[0], list, map, alleles);
    ASSERT_EQ(alleles.size(), 4u);
    EXPECT_EQ(alleles[0].mark, 1);
    EXPECT_EQ(alleles[1].mark, 0);
    // 300 reference bases plus the three inserted ones.
    EXPECT_EQ(alleles[1].length, 303);
    ASSERT_EQ(map.size(), 2u) << "the N is not entered";
    const auto& at150 = map.at(1150);
    ASSERT_EQ(at150.size(), 1u);
    // hapIndex is the position in the list handed to buildVariants, so that list and the entries
    // must be kept in step.
    EXPECT_EQ(at150[0].hapIndex, 1);
    EXPECT_EQ(at150[0].refLen, 1);
    // The changed base and the inserted GGT share one ALT of four bases against a REF of one.
    EXPECT_EQ(at150[0].altLen, 4);
    EXPECT_EQ(std::string(at150[0].alt, 4), snpIns.substr(150, 4));
    // The entry has no indel flag although its ALT is longer than its REF.
    EXPECT_EQ(at150[0].word, 0u);
    const auto& at80 = map.at(1080);
    ASSERT_EQ(at80.size(), 1u);
    EXPECT_EQ(at80[0].hapIndex, 3);
    // REF is a pointer into the reference haplotype's bases, not a copy, so the map is valid only
    // while that haplotype lives.
    EXPECT_EQ(at80[0].ref, haps[0]->bases + 80);
    // Both span their position's longest REF and neither is an indel
    // entry: nothing is rewritten.
    EXPECT_EQ(countPaddedAlleleBytes(Interval{"chr1", 1000, 1300}, map), 0u);
}

namespace {

// A locus at 1100 of Scene's reference with entries written by hand.
struct Locus3 {
    Scene s;
    std::vector<TumorNormalVarEntry> entries;
    std::vector<char> buffer = std::vector<char>(64, '\0');
    // A write cursor into buffer, which calcLocusAlleles moves forward as it stores allele bases.
    // It has to be declared after buffer, since its initial value is taken from it.
    char* at = buffer.data();
    LocusAlleles locus;
    // Turns a genome position into a pointer into haplotype 0, which starts at 1000. The bases are
    // not terminated at the allele's end, so a length must go with the pointer.
    const char* refAt(int pos) const { return s.haps[0]->bases + (pos - 1000); }
};

}  // namespace

// A SNP (haplotypes 1 and 3), a 2-base deletion (haplotype 2) at one
// locus, with haplotype 0 carrying neither: alleles, texts, lists.
TEST(TumorNormalLocus, AllelesOfOneLocus) {
    Locus3 f;
    const char* ref = f.refAt(1100);
    // Two arrays with equal text at different addresses: haplotypes 1 and 3 can share an allele
    // only if the bases are compared, not the pointers.
    static const char snp[] = "T", snpAgain[] = "T";
    f.entries = {{1, ref, 1, 0, snp, 1, 0}, {2, ref, 3, 0, ref, 1, kIndelEntry}, {3, ref, 1, 0, snpAgain, 1, 0}};
    std::vector<ReadClip> clips;
    std::vector<int> status;
    const std::vector<double> matrix;
    // The result is false with no clips at all, yet the alleles and haplotype lists are still
    // filled in.
    EXPECT_FALSE(
        calcLocusAlleles(*kSomassem2, 1100, clips, f.s.alleles, f.entries, 0, f.at, matrix, status, kSamples, f.locus));
    // The locus takes the longest REF among its entries, here the deletion's three bases.
    EXPECT_EQ(f.locus.refLen, 3);
    EXPECT_EQ(f.locus.refBases, ref);
    ASSERT_EQ(f.locus.alts.size(), 2u);
    const std::string r3(ref, 3);
    // The SNP's ALT is extended by the last two reference bases to fit the longer REF: AAA becomes
    // TAA, while the deletion keeps its single A.
    EXPECT_EQ(std::string(f.locus.alts[0].bases, 3), "T" + r3.substr(1));
    EXPECT_EQ(std::string(f.locus.alts[1].bases, 1), r3.substr(0, 1));
    // On return word holds the number of bases added, 3 - 1 = 2 for the SNP. The deletion needed
    // none, and its indel flag is gone as well, so the flag cannot be read after this call.
    EXPECT_EQ(f.entries[0].word, 2u);
    EXPECT_EQ(f.entries[1].word, 0u);
    // Each entry's padded ALT is stored, the repeated SNP included: 3, 1 and 3 bytes. The buffer
    // has to be sized by entries, not by distinct alleles.
    EXPECT_EQ(f.at - f.buffer.data(), 3 + 1 + 3);
    // List 0 holds the haplotypes without an alternate here, and list i + 1 those that carry
    // alts[i].
    EXPECT_EQ(f.locus.hapLists, (std::vector<std::vector<int>>{{0}, {1, 3}, {2}}));
    ASSERT_EQ(f.locus.texts.size(), 3u);
    EXPECT_EQ(f.locus.texts[0], std::make_pair(r3, 0));
    std::vector<std::pair<std::string, int>> alts = {{"T" + r3.substr(1), 1}, {r3.substr(0, 1), 2}};
    // After the reference, texts are ordered by their bases and not by allele number, so "A" with
    // index 2 comes before "TAA" with index 1.
    std::sort(alts.begin(), alts.end());
    const std::vector<std::pair<std::string, int>> sorted(f.locus.texts.begin() + 1, f.locus.texts.end());
    EXPECT_EQ(sorted, alts);
    for (bool m : f.locus.hapMarks) EXPECT_FALSE(m);
}

// Which clips reach a locus at 1100 with L = 1 and what their read-allele
// rows hold: within 2 bases of the locus on either side (counting the
// bases outside the clip), only with the three low status bits.
TEST(TumorNormalLocus, ReachAndReadAlleleRows) {
    Locus3 f;
    const char* ref = f.refAt(1100);
    static const char alt[] = "G";
    f.entries = {{1, ref, 1, 0, alt, 1, 0}};
    // Held by pointer because the clips keep the reads' addresses, which would change if the
    // vector moved the reads as it grew.
    std::vector<std::unique_ptr<TestRead>> reads;
    struct Case {
        const char* what;
        int pos, length, soff, eoffFromEnd, status;
        bool reaches, values;
    } cases[] = {
        {"ends 1 before", 1049, 50, 0, 0, 3, true, true},
        {"ends 2 before", 1048, 50, 0, 0, 3, false, false},
        {"3 bases past the clip", 1046, 53, 0, 3, 3, true, true},
        {"starts 2 after", 1102, 50, 0, 0, 3, true, true},
        {"starts 3 after", 1103, 50, 0, 0, 3, false, false},
        {"rejected by the filter", 1080, 50, 0, 0, 2, true, false},
        {"poorly modelled", 1080, 50, 0, 0, 1, true, false},
        {"per-locus bits cleared first", 1080, 50, 0, 0, 3 | CLIP_PASS_OVERLAP | CLIP_PASS_DOWNSAMPLE, true, true},
    };
    std::vector<ReadClip> clips;
    std::vector<int> status;
    std::vector<double> matrix;
    for (const Case& c : cases) {
        reads.push_back(std::make_unique<TestRead>(c.what, std::string(size_t(c.length), 'A'), c.pos));
        ReadClip clip = clipOf(*reads.back(), c.soff, c.length - c.eoffFromEnd);
        // clipOf left eloc at the read's end, so the trimmed bases are taken off here. The third
        // case ends at 1046 + 53 - 3 = 1096; its three outside bases bring the reach to 1099, the
        // same as the first case.
        clip.eloc = Locus(c.pos + c.length - c.eoffFromEnd);
        clips.push_back(clip);
        status.push_back(c.status);
        // All clips get the same scores, so differences between their rows come from reach and
        // status alone.
        matrix.insert(matrix.end(), {-1.0, -3.0, -2.0, -0.5});
    }
    ASSERT_TRUE(
        calcLocusAlleles(*kSomassem, 1100, clips, f.s.alleles, f.entries, 0, f.at, matrix, status, kSamples, f.locus));
    ASSERT_EQ(f.locus.hapLists, (std::vector<std::vector<int>>{{0, 2, 3}, {1}}));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ((status[i] & CLIP_OVERLAPS_LOCUS) != 0, cases[i].reaches);
        // Bits left from an earlier locus must not survive, or a clip would seem to have passed
        // the overlap or downsampling step here already.
        EXPECT_EQ(status[i] & ~(CLIP_OVERLAPS_LOCUS | 3), 0);
        const double* row = f.locus.readAlleles.data() + i * 2;
        if (cases[i].values) {
            // A column holds the best score among its allele's haplotypes: for the reference the
            // maximum of -1, -2 and -0.5, for the alternate haplotype 1's -3.
            EXPECT_EQ(row[0], -0.5);
            EXPECT_EQ(row[1], -3.0);
        } else {
            // A clip without usable scores gets NaN in both columns, with the sign bit clear.
            EXPECT_TRUE(std::isnan(row[0]) && std::isnan(row[1]));
            EXPECT_FALSE(std::signbit(row[0]));
        }
    }
    // Every haplotype carrying an alternate leaves the reference column
    // without haplotypes: minus infinity there.
    std::vector<TumorNormalVarEntry> all;
    for (int h = 0; h < 4; ++h) all.push_back({h, ref, 1, 0, alt, 1, 0});
    // This call reuses the status words of the first one and goes on writing at f.at where that
    // one stopped.
    calcLocusAlleles(*kSomassem, 1100, clips, f.s.alleles, all, 0, f.at, matrix, status, kSamples, f.locus);
    EXPECT_EQ(f.locus.readAlleles[0], -INFINITY);
    EXPECT_EQ(f.locus.readAlleles[1], -0.5);
}

namespace {

// Two clips of one pair (the earlier first) and a single clip, their
// read-allele rows of two columns.
struct Pair {
    // With the default positions the mates cover [1000, 1050) and [1020, 1070), so both span 1030
    // and only the later spans 1055. The clips point at the member reads, so a Pair must not be
    // copied or moved.
    Pair(bool normal, std::vector<double> rowEarlier, std::vector<double> rowLater, int pos = 1000, int laterPos = 1020)
        : earlier("p", std::string(50, 'A'), pos, "", normal),
          later("p", std::string(50, 'A'), laterPos, "", normal),
          single("s", std::string(50, 'A'), 1000, "", normal) {
        clips = {clipOf(earlier), clipOf(later), clipOf(single)};
        rows = rowEarlier;
        rows.insert(rows.end(), rowLater.begin(), rowLater.end());
        rows.insert(rows.end(), {-1.0, -2.0});
    }
    TestRead earlier, later, single;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    // Each entry is the index of the clip's mate, and -1 means it has none.
    std::vector<int> mates = {1, 0, -1};
    std::vector<int> status = {0xb, 0xb, 0xb};
};

}  // namespace

// Which clip of a pair covering locus 1030 keeps CLIP_PASS_OVERLAP, per
// engine ("E" the earlier, "L" the later, "-" neither); the single clip
// always keeps it and the pair is linked both ways again.
TEST(TumorNormalOverlap, MatesAtOneLocus) {
    // In the tolerance case the earlier clip prefers the alternate by 1.5e-6. Somassem2 counts
    // that as a preference, so both mates show the alternate and the better score wins. Somassem
    // takes it as a tie and settles on the reference, so the mates disagree and a tumor pair loses
    // both. A disagreeing normal pair loses both under Somassem2, while Somassem keeps the mate
    // with the alternate.
    struct Case {
        const char* what;
        bool normal;
        std::vector<double> earlier, later;
        int earlierStatus;
        int pos;
        const char* somassem2;
        const char* somassem;
    } cases[] = {
        {"same allele, earlier better", false, {-1, -3}, {-2, -3}, 0xb, 1030, "E", "E"},
        {"same allele, a tie: the later", false, {-1, -3}, {-1, -3}, 0xb, 1030, "L", "L"},
        {"alleles within one tolerance only", false, {-1, -1 + 1.5e-6}, {-2, -1}, 0xb, 1030, "E", "-"},
        {"different alleles, tumor", false, {-1, -3}, {-3, -1}, 0xb, 1030, "-", "-"},
        {"different alleles, normal, earlier alternate", true, {-3, -1}, {-1, -3}, 0xb, 1030, "-", "E"},
        {"different alleles, normal, later alternate", true, {-1, -3}, {-3, -1}, 0xb, 1030, "-", "L"},
        {"only the later downsampled", false, {-1, -3}, {-1, -3}, 0x3, 1030, "L", "L"},
        {"locus outside the earlier clip", false, {-1, -3}, {-2, -3}, 0xb, 1055, "EL", "EL"},
    };
    for (const TumorNormalRules* engine : kEngines)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engineName(engine)) + ": " + c.what);
            Pair p(c.normal, c.earlier, c.later);
            p.status[0] = c.earlierStatus;
            call_region_removeOverlap(*engine, c.pos, p.clips, 0, p.mates, p.status, p.rows, 2, kSamples);
            const std::string expect = engine == kSomassem2 ? c.somassem2 : c.somassem;
            std::string kept;
            if (p.status[0] & CLIP_PASS_OVERLAP) kept += 'E';
            if (p.status[1] & CLIP_PASS_OVERLAP) kept += 'L';
            EXPECT_EQ(kept, expect == "-" ? "" : expect);
            EXPECT_TRUE(p.status[2] & CLIP_PASS_OVERLAP);
            EXPECT_EQ(p.mates[0], 1);
            EXPECT_EQ(p.mates[1], 0);
            // The single clip points at itself until the next call.
            EXPECT_EQ(p.mates[2], 2);
            // The second call starts from the status and mate links the first one left, as happens
            // from one locus to the next, and must accept a single clip that points at itself.
            call_region_removeOverlap(*engine, c.pos, p.clips, 0, p.mates, p.status, p.rows, 2, kSamples);
            EXPECT_EQ(p.mates, (std::vector<int>{1, 0, 2}));
        }
    // A NaN score in a clip that is up for comparison is an error, not a skipped clip: rows
    // without values have to be kept out by their status bits beforehand.
    Pair p(false, {std::nan(""), 0}, {-1, -3});
    try {
        call_region_removeOverlap(*kSomassem2, 1030, p.clips, 0, p.mates, p.status, p.rows, 2, kSamples);
        // Without this the test would pass when nothing is thrown.
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "!std::isnan(*t)");
    }
}

// The debug listings of bit 0x100, byte for byte: a locus's events and
// haplotype lists, its read-allele rows (the tumor's clips first; two
// decimals for Somassem2, six for Somassem), and the mates that lost
// CLIP_PASS_OVERLAP.
TEST(TumorNormalLocus, DebugListings) {
    for (const TumorNormalRules* engine : kEngines) {
        SCOPED_TRACE(engineName(engine));
        Locus3 f;
        const char* ref = f.refAt(1100);
        static const char snp[] = "T";
        f.entries = {{1, ref, 1, 0, snp, 1, 0}, {2, ref, 3, 0, ref, 1, kIndelEntry}, {3, ref, 1, 0, snp, 1, 0}};
        // The normal clip is put first on purpose, so that the listing has to reorder the clips to
        // show the tumor first.
        TestRead normal("n", std::string(50, 'A'), 1080, "", true), tumor("t", std::string(50, 'A'), 1090);
        const std::vector<ReadClip> clips = {clipOf(normal), clipOf(tumor)};
        std::vector<int> status = {3, 3};
        const std::vector<double> matrix = {-1, -3, -2, -0.5, -1.25, -4, -6, -8};
        testing::internal::CaptureStderr();
        calcLocusAlleles(*engine, 1100, clips, f.s.alleles, f.entries, 0x100, f.at, matrix, status, kSamples, f.locus);
        // The columns follow the haplotype lists {0}, {1, 3} and {2}. The tumor's scores -1.25,
        // -4, -6, -8 give -1.25, the maximum of -4 and -8, then -6; the normal's middle value is
        // -0.5, from haplotype 3.
        const std::string rows = engine == kSomassem2 ? "\t-1.25\t-4.00\t-6.00\n\t-1.00\t-0.50\t-2.00\n"
                                                      : "\t-1.250000\t-4.000000\t-6.000000\n"
                                                        "\t-1.000000\t-0.500000\t-2.000000\n";
        // Positions are printed one-based, so 1090 shows as 1091, while the number after R is the
        // clip's index in the input, not its place in the listing.
        const std::string tumorLine = "R1 t\t1091\t50\t50M\tT\n", normalLine = "R0 n\t1081\t50\t50M\tN\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Events at loc 1101\n[AAA*, TAA, A]\n0\n1 3\n2\norg read likelihoods per allele\n" + tumorLine +
                      rows.substr(0, rows.find('\n') + 1) + normalLine + rows.substr(rows.find('\n') + 1));

        // Tumor mates with different alleles both lose the bit under either engine, so one
        // expected text serves both. The normal heading is printed even with no reads under it.
        Pair p(false, {-1, -3}, {-3, -1});
        testing::internal::CaptureStderr();
        call_region_removeOverlap(*engine, 1030, p.clips, 0x100, p.mates, p.status, p.rows, 2, kSamples);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "tumor read filtered by overlapping reads\nR0 p\t1001\t50\t50M\tT\nR1 p\t1021\t50\t50M\tT\n"
                  "normal read filtered by overlapping reads\n");
    }
}

}  // namespace TumorNormalRegion_test
