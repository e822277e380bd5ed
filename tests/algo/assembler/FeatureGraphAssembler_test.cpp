// The feature-graph assembler: scaffolds of hand-written reads, the
// haplotypes built from allele choices (with the cigar kept when the aligner
// rejects a haplotype), whole regions of simulated phased reads through
// assemble, its debug dumps byte for byte, and selfTest's outcomes. Every
// haplotype that reaches a result set is checked to cover its region and to
// give its events.
#include "algo/assembler/FeatureGraphAssembler.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "FeatureGraphFixture.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureScaffolds.h"
#include "base/Logger.h"
#include "support/TestSupport.h"

namespace FeatureGraphAssembler_test {

using namespace olvex::test::featuregraph;
using olvex::test::failureOf;
using olvex::test::SamFixture;

// Alleles keep the order given, and scaffolds and choices refer to them by index in that order; an
// empty string is the allele that deletes the base. All alleles get the same count, 5, so none
// stands out by support.
PositionFeatures feature(uint32_t pos, char refBase, const std::vector<std::string>& alleles) {
    PositionFeatures f;
    f.pos = pos;
    f.refBase = refBase;
    for (const std::string& a : alleles) f.addAllele(a, 5);
    return f;
}

// Every haplotype of a result set covers the region and gives its events.
void expectCoversRegion(const AssemblyResultSet& set, const Haplotype& ref) {
    for (const auto& h : set.haplotypeList) {
        // The region is half-open, so its length is stop minus start: 1000-1060 needs a cigar that
        // consumes 60 reference bases, whatever the number of haplotype bases.
        EXPECT_EQ(h->cigar.getReferenceLength(), ref.genomeLoc.stop - ref.genomeLoc.start) << h->toString(true);
        EXPECT_EQ(h->cigar.getReadLength(), int(h->len)) << h->toString(true);
        std::vector<Event> events;
        h->getEvents(ref, events);
        for (const Event& e : events) {
            // The lower bound is one less than the region's start, which leaves room for an event
            // that starts on the base just before the region; one that starts further out fails.
            EXPECT_GE(e.loc.start, ref.genomeLoc.start - 1);
            EXPECT_LE(e.loc.stop, ref.genomeLoc.stop);
        }
    }
}

// ---- Scaffolds --------------------------------------------------------------

TEST(Scaffolds, TextAndOrder) {
    const std::vector<PositionFeatures> features = {feature(1000, 'A', {"A", "G"}), feature(1004, 'C', {"C", "T"}),
                                                    feature(1008, 'G', {"G", "T"}), feature(1012, 'C', {"C", ""})};
    // Each part is the feature's index, its position, the chosen allele and a closing plus sign.
    // Choices of -1 are left out, so features 1 and 2 do not appear, and the empty allele chosen
    // at 1012 is written as a minus sign.
    EXPECT_EQ(scaffoldToString({0, -1, -1, 1}, features), "0:1000_A+3:1012_-+");
    EXPECT_EQ(scaffoldToString({-1, -1, -1, -1}, features), "");

    struct Case {
        Scaffold a, b;
        bool less;
    };
    // The first feature where the two differ decides: a set choice goes before -1, and a lower
    // allele index before a higher one. Equal scaffolds must compare false both ways, or the order
    // could not serve a sorted container.
    const Case cases[] = {
        {{0, -1}, {-1, 0}, true},  // the one that sets the earlier feature first
        {{-1, 0}, {0, -1}, false}, {{0, 1}, {1, 0}, true},  {{1, -1}, {1, 0}, false},
        {{1, 0}, {1, -1}, true},   {{1, 0}, {1, 0}, false},
    };
    const ScaffoldOrder order;
    for (const Case& c : cases) EXPECT_EQ(order(c.a, c.b), c.less) << ::testing::PrintToString(c.a);
}

// Three reads, two scaffolds. "long" shows the reference base at both features, giving {0, 1};
// "odd" has an unlisted base at the first, giving {-1, 1}; "none" starts at offset 42, behind both
// features, and must not leave a scaffold made only of -1.
TEST(Scaffolds, OneScaffoldPerReadFromItsClips) {
    const std::string odd = ref(0, 10) + "C" + ref(11, 39);
    const auto fixture =
        throughSamtools(samHeader() + samRecord("long", kStart, "50M", ref(0, 50)) +
                        samRecord("odd", kStart, "50M", odd) + samRecord("none", kStart + 42, "18M", ref(42, 18)));
    // The long read comes as two clips in a row.
    std::vector<ReadClip> clips;
    ReadClip c;
    for (const Read* r : fixture.reads("")) {
        if (std::string(r->name) == "long") {
            // The cut at offset 25 puts the feature at 10 in the first clip and the one at 40 in
            // the second. The read must still count once, with both choices in one scaffold,
            // rather than as two half-set scaffolds.
            ASSERT_TRUE(r->makeClip(kStart, kStart + 25, 0, c, 0));
            clips.push_back(c);
            ASSERT_TRUE(r->makeClip(kStart + 25, kStop, 0, c, 0));
            clips.push_back(c);
        } else {
            ASSERT_TRUE(r->makeClip(kStart, kStop, 0, c, 0));
            clips.push_back(c);
        }
    }
    // The odd read's C at offset 10 is not an allele of the feature there.
    const std::vector<PositionFeatures> features = {feature(kStart + 10, kRef[10], {std::string(1, kRef[10]), "G"}),
                                                    feature(kStart + 40, kRef[40], {"A", std::string(1, kRef[40])})};
    for (uint32_t minSupport : {0u, 2u}) {
        ScaffoldMap scaffolds;
        collectScaffolds(kStart, kStop, clips, 15, features, {}, scaffolds, minSupport, true, 10, 20);
        // Copied into a map with the plain vector order, so the comparison does not depend on how
        // ScaffoldMap itself orders its entries.
        std::map<Scaffold, int32_t> got(scaffolds.begin(), scaffolds.end());
        // Both scaffolds have a support of 1: a minimum of 0 keeps them and a minimum of 2 drops
        // them, which leaves the map empty.
        if (minSupport == 0)
            EXPECT_EQ(got, (std::map<Scaffold, int32_t>{{{0, 1}, 1}, {{-1, 1}, 1}}));
        else
            EXPECT_TRUE(got.empty());
    }
}

TEST(Scaffolds, ChoiceFollowsTheFeatureAtThePosition) {
    const std::vector<PositionFeatures> features = {feature(1000, 'A', {"A", "G"}), feature(1004, 'C', {"C", ""})};
    Scaffold s(2, -1);
    // The hint is the feature index where the search begins, and the call updates it. It starts at
    // 1 here, past the feature at 1000, so the search has to step back to find it and leave the
    // hint at 0.
    size_t hint = 1;
    setScaffoldChoice(features, s, 1000, "G", hint);  // behind the hint
    EXPECT_EQ(s, (Scaffold{1, -1}));
    EXPECT_EQ(hint, 0u);
    // Now the search moves forward from hint 0. The empty string is an allele like the others, so
    // the choice becomes its index, 1, and is not taken for "nothing chosen".
    setScaffoldChoice(features, s, 1004, "", hint);
    EXPECT_EQ(s, (Scaffold{1, 1}));
    setScaffoldChoice(features, s, 1004, "T", hint);  // not an allele: the earlier choice stays
    setScaffoldChoice(features, s, 1002, "A", hint);  // no feature there
    EXPECT_EQ(s, (Scaffold{1, 1}));
}

// ---- Haplotypes from choices ---------------------------------------------------

TEST(MakeFeatureHaplotype, BasesAndCigars) {
    const GenomeLoc loc{int32_t(kStart), int32_t(kStop), kContig};
    // 40 times 5 bases make 200 novel bases. Put in front of the 60 reference bases they give the
    // 200I60M of the last case.
    std::string novel;
    for (int i = 0; i < 40; ++i) novel += "CGCCG";
    const std::string ref10(1, kRef[10]);
    // Each choice is an allele index into the feature at the same place in the list. The singles
    // carry one allele each and are applied without a choice. With realign set, the cigar comes
    // from the aligner if it accepts the haplotype, otherwise from the alleles.
    struct Case {
        const char* what;
        std::vector<PositionFeatures> features;
        std::vector<int32_t> choices;
        std::vector<PositionFeatures> singles;
        bool realign;
        std::string bases;
        std::string cigar;
        bool isRef;
    };
    // The cigars follow from allele lengths against the one reference base replaced. GTA is two
    // bases longer, and the extra bases are placed before the matched one: 10M, 2I, then 1 + 49 =
    // 50M. The empty allele is one shorter: 10M1D49M. In both, M and D together still span 60.
    const Case cases[] = {
        {"reference bases everywhere",
         {feature(kStart + 10, kRef[10], {ref10, "G"})},
         {0},
         {},
         false,
         kRef,
         "60M",
         true},
        {"no choices keep the reference",
         {feature(kStart + 10, kRef[10], {ref10, "G"})},
         {},
         {},
         false,
         kRef,
         "60M",
         true},
        {"a deletion removes one base",
         {feature(kStart + 10, kRef[10], {ref10, ""})},
         {1},
         {},
         false,
         ref(0, 10) + ref(11, 49),
         "10M1D49M",
         false},
        {"an insertion allele GTA",
         {feature(kStart + 10, kRef[10], {ref10, "GTA"})},
         {1},
         {},
         false,
         ref(0, 10) + "GTA" + ref(11, 49),
         "10M2I50M",
         false},
        {"a single feature is always applied",
         {feature(kStart + 10, kRef[10], {ref10, "G"})},
         {0},
         {feature(kStart + 3, kRef[3], {"C"})},
         false,
         ref(0, 3) + "C" + ref(4, 56),
         "60M",
         false},
        {"a realigned SNP",
         {feature(kStart + 10, kRef[10], {ref10, "G"})},
         {1},
         {},
         true,
         ref(0, 10) + "G" + ref(11, 49),
         "60M",
         false},
        {"a haplotype the aligner rejects keeps the cigar built from its alleles",
         {feature(kStart, kRef[0], {std::string(1, kRef[0]), novel + kRef[0]})},
         {1},
         {},
         true,
         novel + kRef,
         "200I60M",
         false},
    };
    const Haplotype refHap = Haplotype::reference(kRef.data(), kRef.size(), loc);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Haplotype> h =
            makeFeatureHaplotype(c.features, c.choices, c.singles, loc, kRef.data(), c.realign);
        ASSERT_TRUE(h);
        EXPECT_EQ(std::string(h->bases, h->len), c.bases);
        EXPECT_EQ(h->cigar.toString(), c.cigar);
        EXPECT_EQ(h->isRef, c.isRef);
        EXPECT_EQ(h->score, 0);
        EXPECT_EQ(h->cigar.getReferenceLength(), int(kRef.size()));
        // The region is set here because getEvents works in genome coordinates. The events
        // themselves are not compared; the call only has to get through, also for the 200-base
        // insertion at the region's first base.
        h->genomeLoc = loc;
        std::vector<Event> events;
        h->getEvents(refHap, events);
    }
    // A chosen feature and a single feature at the same position would both replace the same
    // reference base, so the call must fail instead of picking one.
    EXPECT_EQ(failureOf([&] {
                  makeFeatureHaplotype({feature(kStart + 10, kRef[10], {ref10, "G"})}, {1},
                                       {feature(kStart + 10, kRef[10], {"C"})}, loc, kRef.data(), false);
              }),
              "p_scaffold == p_singleFeature");
}

// ---- Whole regions ----------------------------------------------------------------

// A random reference of `length` bases at chrF:2000 and reads of 100 bases
// drawn from chosen haplotypes (SNVs at region offsets), aligned without
// clips, or with the bases from `clipFrom` on soft-clipped.
struct Simulated {
    static constexpr uint32_t kFrom = 2000;
    std::string ref;
    std::string sam = samHeader(5000);
    GenomeLoc loc;
    int reads = 0;

    // The standard fixes the output of mt19937 for a given seed, so the reference is the same on
    // every platform, and simulations of the same length and seed share it.
    explicit Simulated(size_t length, uint32_t seed = 7) {
        std::mt19937 rng(seed);
        for (size_t i = 0; i < length; ++i) ref += "ACGT"[rng() % 4];
        loc = GenomeLoc{int32_t(kFrom), int32_t(kFrom + length), kContig};
    }
    // The result differs from the reference at any offset: G where the reference has A, and A
    // everywhere else.
    char alt(size_t offset) const { return ref[offset] == 'A' ? 'G' : 'A'; }
    std::string haplotype(const std::vector<size_t>& snvs) const {
        std::string h = ref;
        for (size_t s : snvs) h[s] = alt(s);
        return h;
    }
    // `count` reads of the haplotype, starting at offsets `first`, first + 1...
    void addReads(const std::vector<size_t>& snvs, int count, size_t first, int clipFrom = 100) {
        // The last read starts at first + count - 1 and needs 100 bases from there. In a region of
        // 200 no read may start beyond offset 100, or its bases would be shorter than its cigar
        // says.
        const std::string h = haplotype(snvs);
        for (int i = 0; i < count; ++i) {
            const size_t at = first + size_t(i);
            // A clipFrom of 50 gives 50M50S. The read keeps its 100 bases either way; only the
            // part that counts as aligned shrinks.
            const std::string cigar =
                clipFrom >= 100 ? "100M" : std::to_string(clipFrom) + "M" + std::to_string(100 - clipFrom) + "S";
            // The read number runs on across calls, so reads of different haplotypes never share a
            // name.
            sam += samRecord("r" + std::to_string(reads++), kFrom + uint32_t(at), cigar, h.substr(at, 100));
        }
    }
};

struct Assembled {
    std::vector<std::string> bases;  // in the output's order
    std::vector<double> scores;
};

// Runs one region from SAM text to haplotypes. With `keep` the results go into the caller's set,
// and the haplotypes it already held are checked and returned as well.
Assembled assembleRegion(const Simulated& sim, const FeatureGraphParam& param, AssemblyResultSet* keep = nullptr) {
    const SamFixture fixture = throughSamtools(sim.sam);
    const std::vector<ReadClip> clips = softClips(fixture, sim.loc.start, sim.loc.stop);
    const Haplotype ref = Haplotype::reference(sim.ref.data(), sim.ref.size(), sim.loc);
    AssemblyResultSet local;
    AssemblyResultSet& out = keep ? *keep : local;
    FeatureGraphAssembler(&param, 0).assemble(&ref, clips, out);
    expectCoversRegion(out, ref);
    Assembled a;
    for (const auto& h : out.haplotypeList) {
        // The bases are copied into strings, as the local result set is gone once this function
        // returns.
        a.bases.emplace_back(h->bases, h->len);
        a.scores.push_back(h->score);
    }
    return a;
}

TEST(FeatureGraphAssembler, PhasedReadsGiveTheirHaplotypes) {
    const FeatureGraphParam defaults;
    FeatureGraphParam noClips;
    noClips.fg_extend_softclip = false;
    FeatureGraphParam oneColour;
    oneColour.fg_max_haplotype = 1;

    Simulated two(200);
    two.addReads({70, 120}, 20, 25);
    two.addReads({}, 20, 30);
    Simulated one(200);
    one.addReads({100}, 15, 40);
    one.addReads({}, 15, 45);
    Simulated none(200);
    none.addReads({}, 30, 20);
    Simulated clipped(200);
    clipped.addReads({}, 10, 60);
    clipped.addReads({150}, 10, 80, 50);  // aligned up to 130, the SNV at 150 soft-clipped
    // Start 21 is the lowest that still reaches offset 120, since a read covers 21 to 120. Every
    // read of this simulation therefore spans both SNVs and gives a complete scaffold.
    Simulated three(200);
    three.addReads({70}, 30, 21);
    three.addReads({120}, 10, 40);
    three.addReads({}, 6, 50);

    struct Case {
        const char* what;
        const Simulated& sim;
        const FeatureGraphParam& param;
        std::vector<std::vector<size_t>> haplotypes;  // SNVs of each, in output order
        std::vector<double> scores;
    };
    // In the phased cases an alternate haplotype scores its number of reads, such as 20 or 30,
    // while the reference scores 0 however many reads it has. With a single SNV there is nothing
    // to phase and both score 0. The limit of one colour does not count the reference, which comes
    // out beside the colour kept.
    const Case cases[] = {
        {"two SNVs in phase: the reference and the double alternate", two, defaults, {{}, {70, 120}}, {0, 20}},
        {"one SNV: two haplotypes", one, defaults, {{}, {100}}, {0, 0}},
        {"reads of the reference: the reference alone", none, defaults, {{}}, {0}},
        {"a soft-clipped SNV is found through the clips", clipped, defaults, {{}, {150}}, {0, 0}},
        {"... and not without them", clipped, noClips, {{}}, {0}},
        {"colours by support", three, defaults, {{}, {70}, {120}}, {0, 30, 10}},
        {"one colour kept: the best supported", three, oneColour, {{}, {70}}, {0, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Assembled got = assembleRegion(c.sim, c.param);
        std::vector<std::string> want;
        for (const auto& snvs : c.haplotypes) want.push_back(c.sim.haplotype(snvs));
        // The vectors are compared whole, so the order of the haplotypes is tested along with
        // their bases.
        EXPECT_EQ(got.bases, want);
        EXPECT_EQ(got.scores, c.scores);
    }
}

TEST(FeatureGraphAssembler, AddsToWhatTheSetHoldsAndFailsWithoutChangingIt) {
    Simulated two(200);
    two.addReads({70, 120}, 20, 25);
    two.addReads({}, 20, 30);
    const FeatureGraphParam param;
    // A set that already holds the double alternate (from another
    // assembler) gains only the reference.
    AssemblyResultSet out;
    const std::string alt = two.haplotype({70, 120});
    Haplotype held(alt.data(), alt.size(), two.loc);
    // A cigar element holds its length above the low four bits and the operation in them;
    // operation 0 is M, so this is 200M.
    held.cigar.push_back(200u << 4);
    out.add(&held);
    assembleRegion(two, param, &out);
    ASSERT_EQ(out.getHaplotypeCount(), 2);
    // The haplotype held before stays at index 0 and the reference is appended behind it, although
    // in an empty set the reference comes first.
    EXPECT_EQ(std::string(out.haplotypeList[1]->bases), two.ref);

    // A reference haplotype that does not span its region: nothing added.
    const Haplotype shortRef(two.ref.data(), 150, two.loc);
    EXPECT_EQ(failureOf([&] { FeatureGraphAssembler(&param, 0).assemble(&shortRef, {}, out); }),
              "FeatureGraphAssembler: the reference haplotype does not span its region");
    EXPECT_EQ(out.getHaplotypeCount(), 2);
}

// Collects log lines in memory so a test can compare them exactly, with the tag, the level name
// and the text joined in a fixed form.
class CapturingEngine : public LoggerEngine {
public:
    void log(int level, const char* text, const char* tag) override {
        lines += std::string(tag) + " " + logLevelName(level) + ":" + text + "\n";
    }
    std::string lines;
};

// Output goes two ways: the detailed dumps to stderr, switched on by bit 4 of the debug value, and
// one summary line through the logger. Each is captured and compared on its own.
TEST(FeatureGraphAssembler, DebugDumps) {
    // chrF:1000-1060: two reads with G at 1020 and C at 1030, two of the
    // reference, and one whose last ten bases (the reference) are clipped.
    std::string alt = ref(5, 40);
    // The read text starts at region offset 5, so index 15 is position 1020 and index 25 is
    // position 1030.
    alt[15] = 'G';
    alt[25] = 'C';
    const auto fixture =
        throughSamtools(samHeader() + samRecord("a1", kStart + 5, "40M", alt) +
                        samRecord("a2", kStart + 5, "40M", alt) + samRecord("r1", kStart + 8, "40M", ref(8, 40)) +
                        samRecord("r2", kStart + 8, "40M", ref(8, 40)) + samRecord("s1", kStart, "25M10S", ref(0, 35)));
    const std::vector<ReadClip> clips = softClips(fixture);
    const GenomeLoc loc{int32_t(kStart), int32_t(kStop), kContig};
    const Haplotype ref = Haplotype::reference(kRef.data(), kRef.size(), loc);
    FeatureGraphParam param;
    param.realignHaplotypes = false;
    CapturingEngine engine;
    // The logger outlives this test while `engine` is a local, so the old pointer is kept and put
    // back before the checks; otherwise later logging would go through a dangling pointer.
    LoggerEngine* saved = featureGraphLogger().engine;
    featureGraphLogger().engine = &engine;
    AssemblyResultSet out;
    testing::internal::CaptureStderr();
    FeatureGraphAssembler(&param, 4).assemble(&ref, clips, out);
    const std::string err = testing::internal::GetCapturedStderr();
    featureGraphLogger().engine = saved;
    // The text stops at the score because the reference is printed twice with different ones: 3000
    // thousandths for the three reads behind its colour, then 0 once selected. The alternate shows
    // 2000, its two reads, both times.
    const std::string refText = "bases=" + kRef + ",len=60,GenomeLoc=chrF:1000-1060,isRef=t,score=";
    const std::string altText =
        "bases=GATTACAGGCTTCAGGTCCAGATTTGCCAGCCAGGATCACTGACGTTAGCATCGGAACTC,len=60,GenomeLoc=chrF:1000-1060,"
        "isRef=f,score=2000*.001,cigar=60M ";
    // The clipped read's alleles count for it: its scaffold joins those of
    // the reference reads, and the colour made of them is the reference.
    const std::vector<std::string> lines = {
        "trailing softclip at chrF:1025 GCCAGTCAGG generates 1025:G 1026:C 1027:C 1028:A 1029:G 1030:T 1031:C "
        "1032:A 1033:G 1034:G ",
        "Features at chrF:1020(A,7) A(3) G(2) ",
        "Features at chrF:1030(T,7) C(2) T(3) ",
        "0:1020_A+1:1030_T+(3)",
        "0:1020_G+1:1030_C+(2)",
        "Features covered by color:",
        "Features at chrF:1020(A,7) A(3) G(2) ",
        "Features at chrF:1030(T,7) C(2) T(3) ",
        "haplotype: " + refText + "3000*.001,cigar=60M ",
        "haplotype: " + altText,
        "total haplotype: 2 ",
        "select 2 haplotypes",
        "haplotype 0 : " + refText + "0*.001,cigar=60M ",
        "haplotype 1 : " + altText,
    };
    std::string expected;
    for (const std::string& line : lines) expected += line + "\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(engine.lines, "FeatureGraphAssembler INFO :2 features, 2 scaffolds, 2 colors\n");
    expectCoversRegion(out, ref);

    // Nothing of it without bit 4.
    AssemblyResultSet quiet;
    testing::internal::CaptureStderr();
    // Debug value 3 sets bits 1 and 2 only. The dumps must vanish while the number of haplotypes
    // stays the same, so dumping has no say in the result.
    FeatureGraphAssembler(&param, 3).assemble(&ref, clips, quiet);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(quiet.getHaplotypeCount(), out.getHaplotypeCount());
}

// Each outcome has its own slot in the three counter arrays: 1 no feature, 2 more than two
// alleles, 3 conflicting scaffolds, 4 passed. Slot 0 counts the region whatever the outcome.
TEST(FeatureGraphAssembler, SelfTestOutcomes) {
    Simulated pass(200);
    pass.addReads({70, 120}, 6, 25);
    pass.addReads({}, 6, 30);
    Simulated many(200);
    many.addReads({100}, 6, 40);
    many.addReads({}, 6, 45);
    {
        // A third allele at 100.
        std::string h = many.ref;
        // Two of the four bases are neither the reference nor the alternate; the later one in ACGT
        // order stays in h, which makes three alleles at offset 100 together with the reads added
        // above.
        for (char b : std::string("ACGT"))
            if (b != many.ref[100] && b != many.alt(100)) h[100] = b;
        for (int i = 0; i < 6; ++i)
            many.sam += samRecord("t" + std::to_string(i), Simulated::kFrom + 50 + uint32_t(i), "100M",
                                  h.substr(50 + size_t(i), 100));
    }
    // Reads with only the SNV at 70 agree with the double alternate at 70 and differ at 120, so
    // the two SNVs are not inherited as one block. The expected message names this pair of
    // scaffolds.
    Simulated conflict(200);
    conflict.addReads({70, 120}, 6, 25);
    conflict.addReads({70}, 6, 30);
    conflict.addReads({}, 6, 35);
    Simulated flat(200);
    flat.addReads({}, 6, 30);

    struct Case {
        const char* what;
        const Simulated& sim;
        int slot;
        std::string text;  // the last line written
    };
    const Case cases[] = {
        {"no feature", flat, 1, ""},
        {"more than two alleles", many, 2, "NOT PASS TEST : feature size > 2 at chrF:2100\n"},
        {"scaffolds that agree at one feature and differ at another", conflict, 3,
         "NOT PASS TEST : scaffolds conflict ( 0:2070_" + std::string(1, conflict.alt(70)) + "+1:2120_" +
             std::string(1, conflict.alt(120)) + "+ ) vs ( 0:2070_" + std::string(1, conflict.alt(70)) + "+1:2120_" +
             std::string(1, conflict.ref[120]) + "+ )\n"},
        {"two haplotypes", pass, 4, "PASS TEST\n"},
    };
    const FeatureGraphParam param;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SamFixture fixture = throughSamtools(c.sim.sam);
        const std::vector<ReadClip> clips = softClips(fixture, c.sim.loc.start, c.sim.loc.stop);
        const Haplotype ref = Haplotype::reference(c.sim.ref.data(), c.sim.ref.size(), c.sim.loc);
        // The counters and the failed list must come out the same with and without debug output;
        // only the text on stderr may differ.
        for (uint32_t debug : {0u, 1u}) {
            uint64_t regions[5] = {}, bases[5] = {}, depth[5] = {};
            std::vector<GenomeLoc> failed;
            testing::internal::CaptureStderr();
            FeatureGraphAssembler(&param, debug).selfTest(&ref, clips, regions, bases, depth, failed);
            const std::string err = testing::internal::GetCapturedStderr();
            for (int slot = 0; slot < 5; ++slot) {
                // One region of 200 bases adds 1 and 200 to slot 0 and to the outcome's slot, and
                // nothing elsewhere. The depth must match slot 0 in the same way, and as slot 0 is
                // compared with itself, the check after the loop makes sure it is not zero.
                const bool counted = slot == 0 || slot == c.slot;
                EXPECT_EQ(regions[slot], counted ? 1u : 0u) << slot;
                EXPECT_EQ(bases[slot], counted ? 200u : 0u) << slot;
                EXPECT_EQ(depth[slot], depth[0] * (counted ? 1 : 0)) << slot;
            }
            EXPECT_GT(depth[0], 0u);
            // Only the two failing outcomes put the region on the failed list; a region without
            // features is neither a pass nor a failure.
            EXPECT_EQ(failed.size(), c.slot == 2 || c.slot == 3 ? 1u : 0u);
            if (debug == 0) {
                EXPECT_EQ(err, "");
            } else {
                // Cuts out the last line. The search starts at the second to last character to
                // skip the final newline: for "a\nb\n" it finds index 1 and leaves "b\n". With a
                // single line or empty text nothing is found and the whole text is used, which
                // gives the empty string expected without features.
                const size_t cut = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
                const std::string last = cut == std::string::npos ? err : err.substr(cut + 1);
                EXPECT_EQ(last, c.text);
            }
        }
    }
}

}  // namespace FeatureGraphAssembler_test
