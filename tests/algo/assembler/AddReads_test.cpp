// The read-sequence list that both k-mer assemblers build from the clips of a
// region, as tables over the hand-written reads of assembler/addreads.sam:
// which runs of a read enter (N bases, low qualities, the minimum run
// length, mate-adjusted and masked qualities), with which sample pointer,
// bases and weight, the statistics, and the debug dump byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SamFixture.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "support/TestSupport.h"

namespace AddReads_test {

using namespace olvex::test;

namespace {

// The reference haplotype of the fixture's region chrT:100-140.
const char kRef[] = "GCTAAAGACAATTACATAACATACACGTCAGCACGAAACT";
// Half-open and 0-based: 140 - 100 matches the 40 bases of kRef, so offset i of kRef is position
// 100 + i. The read lines of the debug dump print starts one higher, 101 for a read at 100.
constexpr Locus kRegionStart = 100, kRegionEnd = 140;

// The file is loaded on the first call, and later calls return the same object. The tests rely on
// that: sampleOf compares sample pointers, which would not match between two separately loaded
// fixtures.
const SamFixture& fixture() {
    static const SamFixture f = SamFixture::fromFile(dataPath("assembler/addreads.sam"));
    return f;
}

Haplotype referenceHaplotype() {
    // Static, so the contig name stays valid after the function returns the haplotype.
    static const char contig[] = "chrT";
    return Haplotype::reference(kRef, sizeof kRef - 1, GenomeLoc{int32_t(kRegionStart), int32_t(kRegionEnd), contig});
}

// The sample of an entry by pointer: the shared unnamed text, or the
// fixture's pointer of a sample name; "?" for any other pointer (a copy of
// the text is not the sample).
std::string sampleOf(const GRAPH::ReadSequence& e) {
    // Compares addresses, not characters, so an entry whose sample merely spells the same text
    // does not pass.
    if (e.sample == GRAPH::kUnnamedSample) return "UNNAMED";
    for (const char* name : {"sampleA", "sampleB"})
        if (e.sample == fixture().sample(name)) return name;
    return "?";
}

std::string describe(const GRAPH::ReadSequence& e) {
    // start and stop are half-open offsets from e.bases, not reference positions. The run sits
    // inside a longer read, so its length has to be passed: 6-10 of m1 takes the four bases GACA.
    std::string bases(reinterpret_cast<const char*>(e.bases) + e.start, size_t(e.stop - e.start));
    return std::string(e.name) + " " + sampleOf(e) + " " + std::to_string(e.start) + "-" + std::to_string(e.stop) +
           " " + bases + " x" + std::to_string(e.count) + (e.isRef ? " ref" : "");
}

// Keeps the order of the list, so comparing the result with a table also checks the order of the
// entries.
std::vector<std::string> describeAll(const GRAPH::ReadSequenceList& list) {
    std::vector<std::string> out;
    for (const GRAPH::ReadSequence& e : list.sequences) out.push_back(describe(e));
    return out;
}

// The expected values count read runs only: with just the reference and two given alleles in the
// list, all three numbers stay 0. For runs of 5, 4, 1, 4 and 5 bases the text is "max 5 total 19
// runs 5".
std::string stats(const GRAPH::ReadSequenceList& list) {
    return "max " + std::to_string(list.maxLength) + " total " + std::to_string(list.totalLength) + " runs " +
           std::to_string(list.readSequenceCount);
}

const std::string kRefEntry = std::string("ref UNNAMED 0-40 ") + kRef + " x1 ref";

// Every read entry points into the bases of one of the clips' reads, at the
// clip's first base: the list copies nothing.
void expectBorrowedBases(const GRAPH::ReadSequenceList& list, const std::vector<ReadClip>& clips) {
    for (const GRAPH::ReadSequence& e : list.sequences) {
        // Only read entries are checked. Given alleles are told apart by their weight of 1000, but
        // the reference also has weight 1 and needs its own flag.
        if (e.isRef || e.count != 1) continue;
        bool found = false;
        // The match is against the clip's first base even for a run that begins later in the read,
        // because the distance to the run is held in e.start. A copied base array would have
        // another address and fail.
        for (const ReadClip& c : clips)
            found |= e.bases == reinterpret_cast<const uint8_t*>(c.read->getSeq()) + c.soff && e.name == c.read->name;
        EXPECT_TRUE(found) << describe(e);
    }
}

// Text written to a FILE* by `write`.
template <class Write>
std::string captureFile(Write write) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    write(f);
    // The stream must be closed before data and size are read, since open_memstream only brings
    // them up to date on a flush or close. The buffer then belongs to the caller, hence the free
    // below.
    fclose(f);
    std::string text(data, size);
    free(data);
    return text;
}

struct ListCase {
    const char* label;
    std::vector<std::string> reads;  // name prefixes of the fixture's reads
    // A run with fewer bases than this is left out; one of exactly this length enters.
    int minLength;
    // A base is usable when its quality is equal to or above this value.
    int minBaseQuality;
    std::vector<std::string> given;    // given-allele haplotype bases
    std::vector<std::string> entries;  // after the reference entry
    const char* stats;
};

// Both assemblers build the same list when the multi-k-mer one does not mask.
TEST(AddReads, RunsOfUsableBasesOfEveryClip) {
    // The usable runs of m1 are 5, 4 and 1 bases long and those of m2 are 4 and 5, so a minimum
    // length of 5 keeps one run from each and 6 keeps none. For o1 the total of 38 is 15 + 4 + 5 +
    // 14: both 20-base reads lose the one differing base. At a minimum quality of 21 the whole
    // overlap drops out, leaving 10 bases of each read.
    const ListCase cases[] = {
        {"noClips", {}, 1, 10, {}, {}, "max 0 total 0 runs 0"},
        {"onlyNBases", {"n1"}, 1, 10, {}, {}, "max 0 total 0 runs 0"},
        {"onlyLowQualityBases", {"q1"}, 1, 10, {}, {}, "max 0 total 0 runs 0"},
        {"qualityAtTheMinimumIsUsable", {"q2"}, 1, 10, {}, {"q2 sampleA 0-5 GCTAA x1"}, "max 5 total 5 runs 1"},
        {"qualityOneBelowTheMinimum", {"q2"}, 1, 11, {}, {}, "max 0 total 0 runs 0"},
        {"runOfMinLengthEnters",
         {"m"},
         5,
         10,
         {},
         {"m1 sampleA 0-5 GCTAA x1", "m2 sampleB 5-10 CGTCA x1"},
         "max 5 total 10 runs 2"},
        {"runsOneShorterThanMinLengthDropped", {"m"}, 6, 10, {}, {}, "max 0 total 0 runs 0"},
        {"everyRunAtMinLengthOne",
         {"m"},
         1,
         10,
         {},
         {"m1 sampleA 0-5 GCTAA x1", "m1 sampleA 6-10 GACA x1", "m1 sampleA 11-12 T x1", "m2 sampleB 0-4 ATAC x1",
          "m2 sampleB 5-10 CGTCA x1"},
         "max 5 total 19 runs 5"},
        {"givenAllelesWeigh1000",
         {},
         1,
         10,
         {"AC", "GCTAAAGACAATTACA"},
         {"activeAllele UNNAMED 0-2 AC x1000", "activeAllele UNNAMED 0-16 GCTAAAGACAATTACA x1000"},
         "max 0 total 0 runs 0"},
        // The pair overlaps on chrT:110-120 with one differing base (115):
        // agreeing overlap bases drop from 30 to 20, the differing one to 0.
        {"mateDisagreementSplitsBothReads",
         {"o1"},
         3,
         10,
         {},
         {"o1 sampleA 0-15 GCTAAAGACAATTAC x1", "o1 sampleA 16-20 TAAC x1", "o1 sampleA 0-5 ATTAC x1",
          "o1 sampleA 6-20 TAACATACACGTCA x1"},
         "max 15 total 38 runs 4"},
        {"mateOverlapAgreementStillUsable",
         {"o1"},
         3,
         20,
         {},
         {"o1 sampleA 0-15 GCTAAAGACAATTAC x1", "o1 sampleA 16-20 TAAC x1", "o1 sampleA 0-5 ATTAC x1",
          "o1 sampleA 6-20 TAACATACACGTCA x1"},
         "max 15 total 38 runs 4"},
        {"mateOverlapAboveTwenty",
         {"o1"},
         3,
         21,
         {},
         {"o1 sampleA 0-10 GCTAAAGACA x1", "o1 sampleA 10-20 ATACACGTCA x1"},
         "max 10 total 20 runs 2"},
        {"qualityZeroUsableAtMinimumZero",
         {"o1"},
         3,
         0,
         {},
         {"o1 sampleA 0-20 GCTAAAGACAATTACATAAC x1", "o1 sampleA 0-20 ATTACCTAACATACACGTCA x1"},
         "max 20 total 40 runs 2"},
    };
    const Haplotype ref = referenceHaplotype();
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Owns the given haplotypes; the vector below holds plain pointers to them. It lives until
        // the end of the iteration, so the pointers are valid for both assemblers and all checks.
        std::vector<std::unique_ptr<Haplotype>> givenHaps;
        std::vector<const Haplotype*> given;
        for (const std::string& g : c.given) {
            // Each allele gets the same two-base locus, even the 16-base one. The expected entry
            // 0-16 shows that the length comes from the bases.
            givenHaps.push_back(std::make_unique<Haplotype>(g.c_str(), g.size(), GenomeLoc{100, 102, "chrT"}));
            given.push_back(givenHaps.back().get());
        }
        const std::vector<ReadClip> clips = fixture().clips(c.reads, kRegionStart, kRegionEnd);
        // The reference entry is expected first in every case, even when no read contributes a
        // run.
        std::vector<std::string> want{kRefEntry};
        want.insert(want.end(), c.entries.begin(), c.entries.end());

        HCLocalAssembler hc;
        hc.minBaseQuality = c.minBaseQuality;
        // The null argument is the debug stream: no dump is written here.
        std::unique_ptr<GRAPH::ReadSequenceList> list = hc.addReads(clips, &ref, given, nullptr, c.minLength);
        EXPECT_EQ(describeAll(*list), want);
        EXPECT_EQ(stats(*list), c.stats);
        EXPECT_EQ(list->minLength, c.minLength);
        EXPECT_EQ(list->minBaseQuality, c.minBaseQuality);
        // The reference entry is borrowed too: it must point at kRef itself, not at equal text
        // elsewhere.
        EXPECT_EQ(list->sequences[0].bases, reinterpret_cast<const uint8_t*>(kRef));
        expectBorrowedBases(*list, clips);

        MultiKmerAssembler mk;
        mk.minBaseQuality = c.minBaseQuality;
        // One value per reference base. maskInactiveMismatches is not set on this assembler, so
        // the high values must not change the list.
        const std::vector<double> activity(sizeof kRef - 1, 100.0);
        list = mk.addReads(clips, &ref, given, nullptr, c.minLength, activity);
        EXPECT_EQ(describeAll(*list), want) << "multi-k-mer";
        EXPECT_EQ(stats(*list), c.stats) << "multi-k-mer";
    }
}

struct MaskCase {
    const char* label;
    const char* read;
    // When false, the mismatches stay in the run whatever their activity.
    bool mask;
    std::vector<std::pair<int, double>> activity;  // offset from the region start, value; others 0
    std::vector<std::string> entries;
};

// k1 differs from the reference at chrT:105 and chrT:112; k2 matches it
// around a 2-base insertion after chrT:108.
TEST(AddReads, MaskedMismatchesEndRuns) {
    // A mismatch is masked where the activity is at or above the threshold of 90, and the run ends
    // there. In the first case offset 5 has exactly 90.0, which splits 0-20 into 0-5 and 6-20;
    // offset 12 has 89.99 and is kept; offset 15 has 95.0 but matches the reference, so nothing
    // happens.
    const MaskCase cases[] = {
        {"mismatchAtTheThresholdMasked",
         "k1",
         true,
         {{5, 90.0}, {12, 89.99}, {15, 95.0}},
         {"k1 sampleB 0-5 GCTAA x1", "k1 sampleB 6-20 GACAATAACATAAC x1"}},
        {"bothMismatchesAboveTheThreshold",
         "k1",
         true,
         {{5, 90.5}, {12, 1e9}},
         {"k1 sampleB 0-5 GCTAA x1", "k1 sampleB 6-12 GACAAT x1", "k1 sampleB 13-20 ACATAAC x1"}},
        {"justBelowTheThresholdKept",
         "k1",
         true,
         {{5, 89.999}, {12, 0.0}},
         {"k1 sampleB 0-20 GCTAACGACAATAACATAAC x1"}},
        {"maskingOff", "k1", false, {{5, 95.0}, {12, 95.0}}, {"k1 sampleB 0-20 GCTAACGACAATAACATAAC x1"}},
        {"insertedBasesNotCompared",
         "k2",
         true,
         {{0, 95},  {1, 95},  {2, 95},  {3, 95},  {4, 95},  {5, 95},  {6, 95},  {7, 95},  {8, 95},  {9, 95},
          {10, 95}, {11, 95}, {12, 95}, {13, 95}, {14, 95}, {15, 95}, {16, 95}, {17, 95}, {18, 95}, {19, 95}},
         {"k2 sampleB 0-20 GCTAAAGATTCAATTACATA x1"}},
    };
    const Haplotype ref = referenceHaplotype();
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<double> activity(sizeof kRef - 1, 0.0);
        for (auto [at, value] : c.activity) activity[size_t(at)] = value;
        const std::vector<ReadClip> clips = fixture().clips({c.read}, kRegionStart, kRegionEnd);
        MultiKmerAssembler mk;
        mk.maskInactiveMismatches = c.mask;
        mk.activityThreshold = 90.0;
        // A minimum length of 1 keeps even the shortest piece left by masking, so the table sees
        // every run. The minimum base quality is the assembler's default of 10.
        std::unique_ptr<GRAPH::ReadSequenceList> list = mk.addReads(clips, &ref, {}, nullptr, 1, activity);
        std::vector<std::string> want{kRefEntry};
        want.insert(want.end(), c.entries.begin(), c.entries.end());
        EXPECT_EQ(describeAll(*list), want);
        // The read keeps its own qualities: masking works on a copy.
        for (const ReadClip& clip : clips)
            for (int p = clip.soff; p < clip.eoff; ++p) EXPECT_EQ(clip.read->getQual()[p], 40);
    }
}

TEST(AddReads, DebugDumpOfTheClips) {
    const Haplotype ref = referenceHaplotype();
    // The reads of o1 overlap and get mate-adjusted qualities, while m2 comes from another sample
    // and has one low-quality base, so the dump shows both kinds.
    const std::vector<ReadClip> clips = fixture().clips({"o1", "m2"}, kRegionStart, kRegionEnd);
    HCLocalAssembler hc;
    std::string text = captureFile([&](FILE* f) { hc.addReads(clips, &ref, {}, f, 3); });
    // Each read has a line with sample, index in the clip list, 1-based start and name, then its
    // bases and qualities. Qualities are printed as the value plus 33: '?' is 30, '5' is 20, '!'
    // is 0 and '*' is 9. The dump shows whole reads, including bases too poor to enter a run.
    EXPECT_EQ(text,
              "sorted read clips : \n"
              "sampleA 0:101:o1\n"
              "GCTAAAGACAATTACATAAC Q:??????????55555!5555\n"
              "sampleA 1:111:o1\n"
              "ATTACCTAACATACACGTCA Q:55555!5555??????????\n"
              "sampleB 2:121:m2\n"
              "ATACACGTCA Q:IIII*IIIII\n");

    const std::vector<ReadClip> k1 = fixture().clips({"k1"}, kRegionStart, kRegionEnd);
    MultiKmerAssembler mk;
    mk.maskInactiveMismatches = true;
    mk.activityThreshold = 90.0;
    // Six values cover offsets 0 to 5. The mismatch of k1 at offset 5 has exactly 90.0 and is
    // masked, so its quality prints as '!'. The locus line lists the offsets below the threshold,
    // 2, 3 and 4, as 0-based positions 102 to 104, unlike the 1-based read starts.
    const std::vector<double> activity{95.0, 90.0, 12.5, 89.999999, 0.0, 90.0};
    text = captureFile([&](FILE* f) { mk.addReads(k1, &ref, {}, f, 3, activity); });
    EXPECT_EQ(text,
              "sorted read clips : \n"
              "active locus in active region:\n"
              "102:12.500000 103:89.999999 104:0.000000 \n"
              "sampleB 0:101:k1\n"
              "GCTAACGACAATAACATAAC Q:IIIII!IIIIIIIIIIIIII\n");

    // With no clips the heading is still written, and nothing follows it.
    text = captureFile([&](FILE* f) { hc.addReads({}, &ref, {}, f, 3); });
    EXPECT_EQ(text, "sorted read clips : \n");
}

// A pair of 2,000-base reads overlapping by 1,000 bases: the mate-adjusted
// qualities of every query offset are held, however long the read.
TEST(AddReads, LongReadsKeepEveryMateAdjustedQuality) {
    std::string region;
    for (int i = 0; i < 3000; ++i) region += "ACGT"[(i * 7 + i / 3) % 4];
    std::string second = region.substr(1000, 2000);
    // Swaps in a base that is sure to differ: A becomes C, anything else becomes A. Offset 500 of
    // the second read is offset 1500 of the region and of the first read.
    second[500] = second[500] == 'A' ? 'C' : 'A';
    const std::string q30(2000, '?');
    // SAM positions are 1-based, so 1 and 1001 are the 0-based starts 0 and 1000. Flags 99 and 147
    // mark the two records as first and second read of a proper pair.
    const std::string sam =
        "@SQ\tSN:chrL\tLN:5000\n@RG\tID:g\tSM:s\n"
        "p\t99\tchrL\t1\t60\t2000M\t=\t1001\t3000\t" +
        region.substr(0, 2000) + "\t" + q30 + "\tRG:Z:g\n" + "p\t147\tchrL\t1001\t60\t2000M\t=\t1\t-3000\t" + second +
        "\t" + q30 + "\tRG:Z:g\n";
    const SamFixture pair = SamFixture::fromText(sam);
    const std::vector<ReadClip> clips = pair.clips({"p"}, 0, 3000);
    // Stops the test here if a read is lost, since the next line indexes the clips.
    ASSERT_EQ(clips.size(), 2u);
    ASSERT_TRUE(clips[0].mate);
    const Haplotype ref = Haplotype::reference(region.c_str(), region.size(), GenomeLoc{0, 3000, "chrL"});

    HCLocalAssembler hc;
    std::unique_ptr<GRAPH::ReadSequenceList> list;
    // The list is stored from inside the lambda so that the dump and the runs checked below come
    // from the same call.
    const std::string text = captureFile([&](FILE* f) { list = hc.addReads(clips, &ref, {}, f, 1); });
    std::vector<std::string> runs;
    for (const GRAPH::ReadSequence& e : list->sequences)
        runs.push_back(std::to_string(e.start) + "-" + std::to_string(e.stop));
    // The first entry is the reference. The differing base gets quality 0 in both reads and splits
    // the first at 1500 and the second at 500.
    EXPECT_EQ(runs, (std::vector<std::string>{"0-3000", "0-1500", "1501-2000", "0-500", "501-2000"}));
    // Two reads of 2000 bases less one base each. The 3000-base reference counts neither here nor
    // in the maximum.
    EXPECT_EQ(list->totalLength, 3998);
    EXPECT_EQ(list->maxLength, 1500);

    const std::string first = std::string(1000, '?') + std::string(500, '5') + "!" + std::string(499, '5');
    const std::string secondQ = std::string(500, '5') + "!" + std::string(499, '5') + std::string(1000, '?');
    EXPECT_EQ(text, "sorted read clips : \ns 0:1:p\n" + region.substr(0, 2000) + " Q:" + first + "\ns 1:1001:p\n" +
                        second + " Q:" + secondQ + "\n");
}

// Qualities are read as signed bytes: 128 and above count as negative.
TEST(AddReads, QualitiesComparedAsSignedBytes) {
    const Read& read = *fixture().reads("m2").front();  // ATACACGTCA
    // As signed bytes 200, 128 and 255 become -56, -128 and -1, so they end runs just as the 9
    // does, while 127 and the two 10s are usable. That leaves the offsets 0, 2 to 4, 6 and 9.
    const uint8_t quals[10] = {30, 200, 30, 30, 127, 128, 10, 255, 9, 10};
    GRAPH::ReadSequenceList list;
    list.minLength = 1;
    list.minBaseQuality = 10;
    list.addRead(read, 0, 10, quals);
    std::vector<std::string> runs;
    for (const GRAPH::ReadSequence& e : list.sequences) runs.push_back(describe(e));
    EXPECT_EQ(runs, (std::vector<std::string>{"m2 sampleB 0-1 A x1", "m2 sampleB 2-5 ACA x1", "m2 sampleB 6-7 G x1",
                                              "m2 sampleB 9-10 A x1"}));
    // A window inside the read: offsets relative to its first base.
    GRAPH::ReadSequenceList window;
    window.minLength = 2;
    window.minBaseQuality = 10;
    // The qualities are indexed by offset in the read, not in the window: offsets 2 to 4 hold 30,
    // 30 and 127 and give one run of three. Read from index 0 they would be 30, 200 and 30, and no
    // run would reach the minimum length of 2.
    window.addRead(read, 2, 5, quals);
    ASSERT_EQ(window.sequences.size(), 1u);
    EXPECT_EQ(describe(window.sequences[0]), "m2 sampleB 0-3 ACA x1");
    EXPECT_EQ(window.sequences[0].bases, reinterpret_cast<const uint8_t*>(read.getSeq()) + 2);
}

TEST(AddReads, AssemblerDefaultsAndDescription) {
    // Nothing is set before the checks, so they pin the defaults. Other tests here depend on the
    // minimum quality of 10 without setting it, among them the dump and the long-read test.
    HCLocalAssembler hc;
    EXPECT_EQ(hc.batchAlignThreshold, 16);
    EXPECT_EQ(hc.minBaseQuality, 10);
    EXPECT_EQ(hc.pruneFactor, 2);
    EXPECT_EQ(hc.maxPruneFactor, 15);
    EXPECT_EQ(hc.maxPathsPerGraph, 128);
    EXPECT_EQ(hc.minDanglingLength, 4);
    EXPECT_TRUE(hc.recoverDanglingEnds);
    EXPECT_TRUE(hc.cleanToReference);
    EXPECT_EQ(hc.singleSampleCapacity, 1);
    // kmerSizes holds only a pointer, so this vector has to outlive the toString call.
    const std::vector<int> sizes{10, 25};
    hc.kmerSizes = &sizes;
    EXPECT_EQ(hc.toString(), "ReadThreadingAssembler{kmerSizes=[10 25 ");
}

}  // namespace

}  // namespace AddReads_test
