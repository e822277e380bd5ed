// The feature tables of a region: what hand-written reads (through samtools)
// put at each position, which positions become features and single
// features, and the soft-clip groups aligned back onto the reference.
#include "algo/assembler/FeatureTables.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FeatureGraphFixture.h"
#include "algo/assembler/Cigar.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace FeatureTables_test {

using namespace olvex::test::featuregraph;
using olvex::test::cigarFromText;
using olvex::test::failureOf;

// "depth:allele=support,..." with "-" for the empty allele.
std::string describe(const PositionFeatures& f) {
    // Alleles are printed in the order the entry holds them, so an expected text fixes their order
    // as well as their counts. Depth is printed separately because it need not equal the sum of
    // the supports, as in "1:A=2".
    std::string s = std::to_string(f.depth) + ":";
    for (size_t j = 0; j < f.alleles.size(); ++j) {
        if (j) s += ",";
        s += (f.alleles[j].allele.empty() ? "-" : f.alleles[j].allele) + "=" + std::to_string(f.alleles[j].support);
    }
    return s;
}

// "L<offset>:text=<reads>" / "T<offset>:..." for every non-empty clip map
// entry, in position order.
std::string describeClips(const std::vector<ClipTable>& clips) {
    // Within an offset the leading entries come before the trailing ones, and each entry ends with
    // a space, so a non-empty expected text must end with one too. Leading text is printed as
    // stored, from the aligned part outwards: a clip CGT whose C is poor appears as TG.
    std::string s;
    for (size_t i = 0; i < clips.size(); ++i) {
        for (const auto& [text, reads] : clips[i].leading)
            s += "L" + std::to_string(i) + ":" + text + "=" + std::to_string(reads.size()) + " ";
        for (const auto& [text, reads] : clips[i].trailing)
            s += "T" + std::to_string(i) + ":" + text + "=" + std::to_string(reads.size()) + " ";
    }
    return s;
}

Cigar cigarOf(const std::string& text) {
    Cigar c;
    for (uint32_t e : cigarFromText(text)) c.push_back(e);
    return c;
}

TEST(CollectReadFeatures, WhatReadsPutAtEachPosition) {
    const std::string twelve = ref(0, 12);
    struct Case {
        const char* what;
        std::string records;
        bool extendSoftclip;
        // Offsets left out of this map go unchecked; one that must hold no read is listed as "0:".
        std::map<size_t, std::string> expect;  // region offset -> describe()
        // The describeClips() text of the whole table, so a stray clip at any offset fails the
        // case.
        std::string clips;
    };
    // Qualities are Phred+33 characters: 'I' is 40, '1' is 16, '0' is 15 and '#' is 2. With the
    // limit of 15 passed below, a '0' in character 3 drops that base and a '1' keeps it, hence
    // depth 2 at offset 2 but 1 at offset 3.
    const std::string q = std::string(12, 'I');
    // In the mate case the reads cover offsets 0-11 and 4-15. At offset 8 one shows G and the
    // other T, so neither counts and the depth is 0; offset 12 has the second mate alone. A clip
    // is filed at the edge of its aligned part: 3S10M at 20 goes under 20, 10M3S at 30 under 40,
    // one past the last aligned base. In lead1 the poor base touches the aligned part, so nothing
    // is captured. Captured bases do not enter the position table, hence "0:" at 40.
    const Case cases[] = {
        {"a base of quality exactly the limit does not count, one above does",
         samRecord("q15", kStart, "12M", twelve, q.substr(0, 3) + "0" + q.substr(4)) +
             samRecord("q16", kStart, "12M", twelve, q.substr(0, 3) + "1" + q.substr(4)),
         true,
         {{2, "2:T=2"}, {3, "1:T=1"}},
         ""},
        {"a 2-base insertion joins the base after it",
         samRecord("ins", kStart, "5M2I7M", ref(0, 5) + "GG" + ref(5, 7)),
         true,
         {{4, "1:A=1"}, {5, "1:GGC=1"}, {6, "1:A=1"}},
         ""},
        {"a 2-base deletion gives the empty text at both positions",
         samRecord("del", kStart, "5M2D7M", ref(0, 5) + ref(7, 7)),
         true,
         {{4, "1:A=1"}, {5, "1:-=1"}, {6, "1:-=1"}, {7, "1:G=1"}},
         ""},
        {"an insertion before a poor base keeps it; a poor base alone is left out",
         samRecord("insq", kStart, "5M1I6M", ref(0, 5) + "T" + ref(5, 6), "IIIIII#IIIII") +
             samRecord("low", kStart, "12M", twelve, "IIIII#IIIIII"),
         true,
         {{5, "1:TC=1"}, {6, "2:A=2"}},
         ""},
        {"overlapping mates: an agreeing base counts in both, a disagreeing one in neither",
         samRecord("pair", kStart, "12M", twelve, "", 99, 60, kStart + 4, 16) +
             samRecord("pair", kStart + 4, "12M", ref(4, 4) + "T" + ref(9, 7), "", 147, 60, kStart, -16),
         true,
         {{3, "1:T=1"}, {4, "2:A=2"}, {8, "0:"}, {11, "2:T=2"}, {12, "1:C=1"}},
         ""},
        {"soft-clip capture stops at the first poor base from the aligned part out",
         samRecord("lead1", kStart + 20, "3S10M", "GGG" + ref(20, 10), "II#IIIIIIIIII") +
             samRecord("lead2", kStart + 20, "3S10M", "CGT" + ref(20, 10), "#IIIIIIIIIIII") +
             samRecord("trail", kStart + 30, "10M3S", ref(30, 10) + "AAC", "IIIIIIIIIII#I"),
         true,
         {{19, "0:"}, {20, "2:A=2"}, {40, "0:"}},
         "L20:TG=1 T40:A=1 "},
        {"the clip tables stay empty with soft-clip extension off",
         samRecord("lead2", kStart + 20, "3S10M", "CGT" + ref(20, 10), "#IIIIIIIIIIII") +
             samRecord("trail", kStart + 30, "10M3S", ref(30, 10) + "AAC"),
         false,
         {{20, "1:A=1"}, {39, "1:C=1"}},
         ""},
        {"a read too short or of low mapping quality is skipped",
         samRecord("short", kStart, "9M", ref(0, 9)) + samRecord("mapq", kStart, "12M", twelve, "", 0, 19),
         true,
         {{0, "0:"}, {8, "0:"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fixture = throughSamtools(samHeader() + c.records);
        // The helper also links overlapping mates, which the mate case depends on: its two reads
        // have to be compared base by base.
        const std::vector<ReadClip> clips = softClips(fixture);
        std::vector<PositionFeatures> table;
        std::vector<ClipTable> clipTable;
        // A base must exceed quality 15 to count. The 10 and 20 are the least read length and
        // mapping quality, so the 9-base read and the one of mapping quality 19 leave depth 0.
        collectReadFeatures(kStart, kStop, clips, kRef.data(), table, clipTable, 15, c.extendSoftclip, 10, 20);
        // Both tables must have one entry per reference base; asserting it here keeps the loop
        // below from indexing past a shorter table.
        ASSERT_EQ(table.size(), kRef.size());
        ASSERT_EQ(clipTable.size(), kRef.size());
        for (const auto& [offset, text] : c.expect) {
            EXPECT_EQ(table[offset].pos, kStart + offset);
            EXPECT_EQ(table[offset].refBase, kRef[offset]);
            EXPECT_EQ(describe(table[offset]), text) << "offset " << offset;
        }
        EXPECT_EQ(describeClips(clipTable), c.clips);
    }
}

TEST(CollectReadFeatures, EmptyRegionTouchesNothing) {
    // The two sizes differ from each other and from zero, so clearing or resizing either table for
    // the empty region would show.
    std::vector<PositionFeatures> table(3);
    std::vector<ClipTable> clipTable(2);
    collectReadFeatures(kStart, kStart, {}, kRef.data(), table, clipTable, 15, true, 10, 20);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(clipTable.size(), 2u);
}

TEST(SelectFeatures, KeepsSupportedAllelesAndSortsPositions) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> reads;  // allele, number of reads showing it
        char refBase;
        FeatureGraphParam param;
        std::string expect;  // "feature <describe>", "single <describe>" or "none"
    };
    // Each of these changes one limit and leaves the other defaults in place, so a case differs
    // from its neighbour by that limit alone.
    FeatureGraphParam deep;
    deep.fg_min_depth = 13;
    FeatureGraphParam loose;
    loose.fg_min_snp_support = 1;
    // Two kept alleles make a feature; one kept allele makes a single feature if it differs from
    // the reference, and nothing otherwise. The expected depth is the number of reads plus one for
    // each kept allele: 12 reads with A and G kept give 14, and 13 reads with TTC dropped give 15.
    // The least depth of 13 is held against the 12 reads, not against 14, so the last case is
    // skipped. In the deep case 2 of 302 reads is about 0.7 percent.
    const Case cases[] = {
        {"ten A and two G make a feature", {{"A", 10}, {"G", 2}}, 'A', {}, "feature 14:A=10,G=2"},
        {"twelve G over a reference A make a single feature", {{"G", 12}}, 'A', {}, "single 13:G=12"},
        {"only the reference base kept: nothing", {{"A", 11}, {"G", 1}}, 'A', {}, "none"},
        {"one read is enough when the limit says so", {{"A", 11}, {"G", 1}}, 'A', loose, "feature 14:A=11,G=1"},
        {"two reads are below one percent of a deep position", {{"A", 300}, {"G", 2}}, 'A', {}, "none"},
        {"a deletion and an insertion follow the indel limits",
         {{"C", 10}, {"", 2}, {"TTC", 1}},
         'C',
         {},
         "feature 15:C=10,-=2"},
        {"a single insertion is a single feature", {{"TTC", 5}}, 'C', {}, "single 6:TTC=5"},
        {"a position below the least depth is skipped", {{"A", 10}, {"G", 2}}, 'A', deep, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PositionFeatures entry;
        entry.pos = 1234;
        entry.refBase = c.refBase;
        for (const auto& [allele, n] : c.reads)
            for (int i = 0; i < n; ++i) entry.addReadAllele(allele);
        std::vector<PositionFeatures> features, singles;
        selectFeatures({entry}, features, singles, c.param);
        std::string got = "none";
        if (!features.empty()) got = "feature " + describe(features[0]);
        if (!singles.empty()) got = "single " + describe(singles[0]);
        // A single feature overwrites the text of a feature above, so this sum is what catches a
        // position put in both lists.
        EXPECT_EQ(features.size() + singles.size(), got == "none" ? 0u : 1u);
        EXPECT_EQ(got, c.expect);
    }
}

// ---- Soft-clip groups -------------------------------------------------------

// A region of its own, so each case controls the bases beside the anchor.
struct ClipRegion {
    // Must stay declared before the tables: members are initialised in declaration order, and
    // their sizes are taken from it after the constructor argument has been moved from.
    std::string ref;
    std::vector<PositionFeatures> table;
    std::vector<ClipTable> clips;
    std::vector<ClipGroups> groups;
    explicit ClipRegion(std::string r) : ref(std::move(r)), table(ref.size()), clips(ref.size()) {
        for (size_t i = 0; i < ref.size(); ++i) {
            table[i].pos = kStart + uint32_t(i);
            table[i].refBase = ref[i];
        }
    }
    // Fills the groups from the clips and adds the alleles of accepted groups to the table, so a
    // test puts its clips in place before calling it.
    void extend(int32_t thresh = -10) {
        extendSoftclips(kStart, kStart + uint32_t(ref.size()), ref.data(), clips, table, groups, thresh);
    }
};

// Positions are printed as region offsets. A group whose alignment was rejected has no features
// and prints as its text and a colon.
std::string describeGroup(const ClipGroup& g) {
    std::string s = g.clipText + ":";
    for (const auto& [pos, allele] : g.features) s += " " + std::to_string(pos - int32_t(kStart)) + "=" + allele;
    return s;
}

TEST(ExtendSoftclips, GroupsPrefixesOfLongerClips) {
    ClipRegion region("GATTACAGGCTTCAGGTCCA");
    // Default-constructed reads suffice, because the test tells them apart by address alone.
    const Read reads[3];
    region.clips[5].trailing["AC"].push_back(&reads[2]);
    region.clips[5].trailing["ACGT"].push_back(&reads[1]);
    region.clips[5].trailing["AG"].push_back(&reads[0]);
    region.extend();
    ASSERT_EQ(region.groups.size(), region.ref.size());
    const std::vector<ClipGroup>& groups = region.groups[5].trailing;
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].clipText, "ACGT");
    // AC is a prefix of ACGT, so its read joins that group, after the group's own read. AG differs
    // at its second base and stays a group of its own.
    EXPECT_EQ(groups[0].reads, (std::vector<const Read*>{&reads[1], &reads[2]}));
    EXPECT_EQ(groups[1].clipText, "AG");
    EXPECT_EQ(groups[1].reads, (std::vector<const Read*>{&reads[0]}));
    for (size_t i = 0; i < region.groups.size(); ++i) {
        EXPECT_TRUE(region.groups[i].leading.empty()) << i;
        if (i != 5) {
            EXPECT_TRUE(region.groups[i].trailing.empty()) << i;
        }
    }
}

TEST(ExtendSoftclips, AlignedGroupsAddTheirAlleles) {
    const Read reads[2];
    struct Case {
        const char* what;
        std::string ref;
        bool leading;
        size_t anchor;
        std::string stored;  // as in the clip table
        int32_t thresh;
        std::string group;                     // describeGroup()
        std::map<size_t, std::string> expect;  // region offset -> describe()
    };
    // An accepted group adds its number of reads to an allele's support but one to the depth,
    // hence "1:A=2" for two reads. The walk joins an insertion to the base before it, giving CG at
    // offset 5, whereas collectReadFeatures() joins it to the base after. The leading clip TGCATT
    // reads TTACGT along the reference; ACGT fills offsets 0-3 and TT has no base before it, so it
    // becomes a separate allele at offset 0.
    const Case cases[] = {
        {"a trailing group equal to the reference adds the reference bases",
         "GATTACAGGCTTCAGG",
         false,
         4,
         "ACAGG",
         -10,
         "ACAGG: 4=A 5=C 6=A 7=G 8=G",
         {{4, "1:A=2"}, {8, "1:G=2"}, {9, "0:"}}},
        {"2M1I1M adds A, then C with the inserted G, then T",
         "CCCCACTGAAAA",
         false,
         4,
         "ACGT",
         -10,
         "ACGT: 4=A 5=CG 6=T",
         {{4, "1:A=2"}, {5, "1:CG=2"}, {6, "1:T=2"}, {7, "0:"}}},
        {"a leading group is stored reversed and walked up to its anchor",
         "GATTACAGGCTTCAGG",
         true,
         9,
         "GGACA",
         -10,
         "GGACA: 4=A 5=C 6=A 7=G 8=G",
         {{3, "0:"}, {4, "1:A=2"}, {8, "1:G=2"}, {9, "0:"}}},
        {"a leading insertion at the region's first base is attached to it with the empty text",
         "ACGTACGTTGCA",
         true,
         4,
         "TGCATT",
         -100,
         "TGCATT: 0=TT 0=A 1=C 2=G 3=T",
         {{0, "2:TT=2,A=2"}, {3, "1:T=2"}}},
        {"a clip unlike the reference is rejected",
         "AAAAAAAAAAAAAAAA",
         false,
         4,
         "CGCGCGCGCG",
         -10,
         "CGCGCGCGCG:",
         {{4, "0:"}, {13, "0:"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClipRegion region(c.ref);
        ClipMap& map = c.leading ? region.clips[c.anchor].leading : region.clips[c.anchor].trailing;
        map[c.stored] = {&reads[0], &reads[1]};
        region.extend(c.thresh);
        const auto& groups = c.leading ? region.groups[c.anchor].leading : region.groups[c.anchor].trailing;
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(describeGroup(groups[0]), c.group);
        for (const auto& [offset, text] : c.expect) EXPECT_EQ(describe(region.table[offset]), text) << offset;
    }
}

TEST(ExtendSoftclips, ThresholdIsPerClipBase) {
    // Two 10-base clips whose best alignments next to the anchor score -100
    // (6D5M1I4M) and -101 (1D2M2I6M), against thresholds per clip base.
    const std::string ref = "CCCCACGTTGCAATGGCATCAGTCC";
    struct Case {
        std::string clip;
        int32_t thresh;
        bool accepted;
    };
    // The total score is compared with the threshold times the clip length, and equality passes:
    // -100 meets 10 * -10 but not 10 * -9. The second clip's -101 misses -100 and passes -110;
    // dividing it by 10 in integers would give -10 and wrongly accept it.
    const Case cases[] = {
        {"CAATGCGAAT", -10, true},
        {"CAATGCGAAT", -9, false},
        {"CGTCTCGCAA", -10, false},
        {"CGTCTCGCAA", -11, true},
    };
    const Read read;
    for (const Case& c : cases) {
        ClipRegion region(ref);
        region.clips[4].trailing[c.clip] = {&read};
        region.extend(c.thresh);
        // A rejected clip still forms its group; rejection shows as an empty feature list.
        ASSERT_EQ(region.groups[4].trailing.size(), 1u);
        EXPECT_EQ(!region.groups[4].trailing[0].features.empty(), c.accepted) << c.clip << " " << c.thresh;
    }
}

TEST(ExtendSoftclips, WalkFailures) {
    // The walk is called directly so that the CIGAR and the positions can be made to disagree with
    // its rules.
    ClipRegion region("GATTACAGGCTTCAGG");
    ClipGroup group;
    group.clipText = "ACAG";
    // The walk takes no soft clip in a CIGAR, so 2M2S fails on its second element. The message is
    // matched exactly, trailing space included.
    EXPECT_EQ(failureOf([&] {
                  walkClipGroup(kStart, kStart + 16, region.ref.data(), cigarOf("2M2S"), false, kStart + 4, kStart + 4,
                                region.table, group);
              }),
              "invalid cigar op ");
    // The first walk may have recorded alleles for its 2M before failing, so the group is emptied
    // for the next call.
    group.features.clear();
    // Offsets 3 and 8 are five apart but 4M covers four bases, so the leading walk cannot end at
    // its anchor.
    EXPECT_EQ(failureOf([&] {
                  walkClipGroup(kStart, kStart + 16, region.ref.data(), cigarOf("4M"), true, kStart + 8, kStart + 3,
                                region.table, group);
              }),
              "pos != s + i");
}

}  // namespace FeatureTables_test
