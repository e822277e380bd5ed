/*
 * Checks how read groups map to numbered slots, how large the count table of a slot is, and how
 * tables filled in separate models are added together. Registration creates a slot and a null
 * table, and tables are allocated separately at the size set by the cycle and context arguments.
 * Models cloned from one layout share that size, which lets their tables be merged cell by cell.
 * The last test covers the lookup side, where read groups and platforms are matched against an
 * index that is already filled.
 */
#include "algo/pmnd/AlignQualBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>

#include "algo/pmnd/ReadPhredmend.h"
#include "base/RunActivity.h"

namespace AlignQualBase_test {

namespace {

// One registration and the state expected right after it. The rows depend on their order, since a
// slot number is the count of distinct keys seen before it.
struct Registration {
    const char* name;
    const char* pu;
    const char* platform;
    int slot;           // slot the read group lands in
    const char* key;    // that slot's key
    int platformIndex;  // that slot's platform
    bool warns;
};

// Registered in order into one model: slots are numbered by first use.
const Registration kRegistrations[] = {
    {"rg1", "FC1.1", "ILLUMINA", 0, "PUFC1.1", 0, false},
    {"rg2", "FC1.1", "illumina-hiseq", 0, "PUFC1.1", 0, false},  // shares rg1's unit
    {"rg3", nullptr, "Illumina", 1, "RGrg3", 0, false},          // no unit: keyed by ID
    {"pb1", "FC9", "PacBio", 2, "pb1", 2, false},                // bare ID despite a unit
    {"so1", "FC5", "SOLID", 3, "PUFC5", -1, true},               // warned, never counted
    {"xx1", nullptr, "ZZZ", 4, "RGxx1", -1, true},               // unknown platform
    {"np1", nullptr, nullptr, 5, "RGnp1", -1, false},            // no platform: silent
    {"ls1", nullptr, "LS454", 6, "RGls1", 5, false},
    {"mx1", nullptr, "454-ILLUMINA", 7, "RGmx1", 5, false},  // first key in byte order
    {"cg1", nullptr, "complete_genomics", 8, "RGcg1", 3, false},
    {"rg2", "FC1.1", "ILLUMINA", 0, "PUFC1.1", 0, false},  // repeated: listed again
};

// Calls both forms of getRGId: the non-const one registers a read group, the const one only looks
// it up and must find the same slot.
TEST(AlignQualBase, RegistersReadGroupSlots) {
    AlignQualBase m;
    for (const Registration& r : kRegistrations) {
        SCOPED_TRACE(r.name);
        // Captured anew for each row, so that a warning is tied to the registration that caused
        // it.
        testing::internal::CaptureStderr();
        m.getRGId(r.name, r.pu, r.platform);
        const std::string err = testing::internal::GetCapturedStderr();
        if (r.warns) {
            EXPECT_EQ(err, std::string("Warning: Unsupported platform: ") + r.platform +
                               ", no recalibration will be performed. \n");
        } else {
            EXPECT_EQ(err, "");
        }
        // Stops the test here if the slot is missing, because the next lines index the vector
        // without a bounds check.
        ASSERT_LT(static_cast<size_t>(r.slot), m.slots.size());
        EXPECT_EQ(m.slots[r.slot].second, r.key);
        EXPECT_EQ(m.slots[r.slot].first, r.platformIndex);
        EXPECT_EQ(m.slotIndex.at(r.key), r.slot);
        const AlignQualBase& cm = m;
        EXPECT_EQ(cm.getRGId(r.name, r.pu, r.platform), r.slot);
    }
    // Eleven registrations give nine slots: rg2 shares the unit of rg1, and its repeat adds
    // nothing but a name.
    EXPECT_EQ(m.slots.size(), 9u);
    EXPECT_EQ(m.tables.size(), 9u);
    for (const auto& t : m.tables) EXPECT_EQ(t, nullptr);

    // Name lists in registration order, duplicates kept; PACBIO keys have none.
    EXPECT_EQ(m.slotNames.at("PUFC1.1"), (std::vector<std::string>{"rg1", "rg2", "rg2"}));
    EXPECT_EQ(m.slotNames.at("RGrg3"), (std::vector<std::string>{"rg3"}));
    EXPECT_EQ(m.slotNames.count("pb1"), 0u);
    EXPECT_EQ(m.slotNames.at("PUFC5"), (std::vector<std::string>{"so1"}));

    // Only supported platforms are remembered, under their own text.
    EXPECT_EQ(m.platforms.count("SOLID"), 0u);
    EXPECT_EQ(m.platforms.count("ZZZ"), 0u);
    EXPECT_EQ(m.platforms.at("illumina-hiseq"), 0);
    EXPECT_EQ(m.platforms.at("PacBio"), 2);

    const AlignQualBase& cm = m;
    EXPECT_EQ(cm.getRGId("pb1", "FC9", nullptr), -1);  // without the platform: "PUFC9"
    // The read group was never registered, but its unit gives the key PUFC1.1, which already has
    // slot 0.
    EXPECT_EQ(cm.getRGId("other", "FC1.1", nullptr), 0);
    EXPECT_EQ(cm.getRGId("never", nullptr, "ILLUMINA"), -1);
}

// Matching ignores case and accepts a key inside a longer name, as in LS454 or hiseq-illumina-x.
// Several names can share an index, and -1 means no match. SOLID has index 1 here, although
// registering it stores -1.
TEST(AlignQualBase, PlatformSearch) {
    const std::pair<const char*, int> cases[] = {
        {"ILLUMINA", 0},  {"Illumina", 0}, {"solexa", 0}, {"SLX", 0},   {"solid", 1},
        {"PACBIO", 2},    {"complete", 3}, {"454", 5},    {"LS454", 5}, {"iontorrent", 6},
        {"capillary", 8}, {"helicos", 9},  {"ONT", -1},   {"", -1},     {"hiseq-illumina-x", 0},
    };
    for (const auto& [name, index] : cases) EXPECT_EQ(pmndPlatformIndex(name), index) << name;
}

// Sizes follow from the arguments: 17 is 4^2 + 1 for context size 2, 65 is 4^3 + 1 for size 3, and
// 1002 is 2 * 500 + 2 for the cycles. Each is multiplied by 94 qualities. The blocks come to
// 95881, 100393 and 100393 cells, together 296667.
TEST(AlignQualBase, DefaultLayout) {
    AlignQualBase m;
    EXPECT_EQ(m.args.maximum_cycle_value, 500);
    EXPECT_EQ(m.minCycle, -500);
    EXPECT_EQ(m.maxCycle, 500);
    EXPECT_EQ(m.nQual, 94);
    EXPECT_EQ(m.minInterestingQual, 6);
    EXPECT_EQ(m.mismatchContextBlockSize, 94 * 17);
    EXPECT_EQ(m.indelContextBlockSize, 94 * 65);
    EXPECT_EQ(m.cycleBlockSize, 94 * 1002);
    EXPECT_EQ(m.blockSize[0], 1 + 94 + 94 * 17 + 94 * 1002);
    EXPECT_EQ(m.blockSize[1], 1 + 94 + 94 * 65 + 94 * 1002);
    EXPECT_EQ(m.blockSize[2], m.blockSize[1]);
    EXPECT_EQ(m.tableSize, 296667);
    EXPECT_EQ(m.baqEmission[0].second, 1.0 - std::pow(10.0, -0.4));  // qualities below 4 use 4
    // Quality 30 is an error probability of 10^-3, split over three. The comparison is exact, so
    // the factor needs these very digits and not 1.0 / 3.
    EXPECT_EQ(m.baqEmission[30].first, 0.001 * 0.33333333333);

    std::unique_ptr<PmndDataUnit[]> t(m.newTable());
    // The first two cells and the last one show that initialisation covers the array up to its
    // end.
    for (int c : {0, 1, m.tableSize - 1}) {
        EXPECT_EQ(t[c].reportedQuality, 0.0);
        EXPECT_EQ(t[c].empiricalQuality, -1.0);
        EXPECT_EQ(t[c].observations, 0u);
        EXPECT_EQ(t[c].errors, 0u);
    }
}

TEST(AlignQualBase, SetMaxCycleRebuildsLookupAndSizes) {
    AlignQualBase m;
    m.setMaxCycle(3);
    EXPECT_EQ(m.minCycle, -3);
    EXPECT_EQ(m.maxCycle, 3);
    // Cycle indexes (cycle + 3) of runs 1..3, 3..1, -1..-3, -3..-1.
    const std::vector<int32_t> expected = {4, 5, 6, 6, 5, 4, 2, 1, 0, 0, 1, 2};
    // The lookup holds four runs of maxCycle entries each, hence 12 for a maximum of 3.
    EXPECT_EQ(std::vector<int32_t>(m.cycleLookup.get(), m.cycleLookup.get() + 12), expected);
    EXPECT_EQ(m.cycleBlockSize, 94 * 8);
    // With 8 cycle rows, the blocks are 2445, 6957 and 6957 cells, 16359 in all.
    EXPECT_EQ(m.tableSize, (1 + 94 + 94 * 17 + 94 * 8) + 2 * (1 + 94 + 94 * 65 + 94 * 8));

    const int32_t* lookup = m.cycleLookup.get();
    const int size = m.tableSize;
    m.setMaxCycle(3);  // unchanged value: nothing rebuilt
    // The same address shows that the lookup was kept and not rebuilt with equal contents.
    EXPECT_EQ(m.cycleLookup.get(), lookup);
    EXPECT_EQ(m.tableSize, size);

    // A layout past what a table can hold is a failed allocation that
    // names the setting that sized it.
    for (const int refused : {-1, 536870912}) {
        try {
            m.setMaxCycle(refused);
            ADD_FAILURE() << refused << " taken";
        } catch (const OutOfMemory& e) {
            EXPECT_NE(std::string(e.what()).find("(allocating what maximum_cycle_value " + std::to_string(refused) +
                                                 " and mismatches_context_size 2 and indels_context_size 3 sizes)"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(m.args.maximum_cycle_value, 3);  // a refused value changes nothing
    EXPECT_EQ(m.tableSize, size);

    // Zero is accepted, unlike -1, and still leaves 2 * 0 + 2 = 2 cycle rows.
    m.setMaxCycle(0);
    EXPECT_EQ(m.cycleBlockSize, 94 * 2);
}

// Fills a table with a recognisable pattern of counts.
// The model's tables as plain pointers, for comparing whole lists.
std::vector<PmndDataUnit*> tableList(const AlignQualBase& m) {
    // The model keeps ownership, so the pointers are good only for comparing and only while its
    // tables stay in place.
    std::vector<PmndDataUnit*> list;
    for (const auto& t : m.tables) list.push_back(t.get());
    return list;
}

// Touches every 97th cell with values that depend on both seed and index, so a shifted merge would
// show. Seed 10 at cell 97 gives 107 observations and 127 errors.
void fill(const AlignQualBase& m, PmndDataUnit* t, uint64_t seed) {
    for (int c = 0; c < m.tableSize; c += 97) {
        t[c].observations = seed + c;
        t[c].errors = seed * 3 + c;
        t[c].reportedQuality = static_cast<double>(seed);
    }
}

TEST(AlignQualBase, CloneLayoutAndMergeAddCounts) {
    AlignQualBase m;
    m.setMaxCycle(7);
    // Differs from the default of 16 so that the check below can tell that a clone does not take
    // this argument over.
    m.args.quantizing_levels = 8;
    // The first two share unit U1 and so slot 0; c gets slot 1 and d slot 2. That is why the table
    // lists below have three entries.
    m.getRGId("a", "U1", "ILLUMINA");
    m.getRGId("b", "U1", "ILLUMINA");
    m.getRGId("c", nullptr, "ILLUMINA");
    m.getRGId("d", nullptr, "PACBIO");

    auto e1 = AlignQualBase::cloneLayout(m);
    auto e2 = AlignQualBase::cloneLayout(m);
    EXPECT_EQ(e1->slots, m.slots);
    EXPECT_EQ(e1->slotNames, m.slotNames);
    EXPECT_EQ(tableList(*e1), std::vector<PmndDataUnit*>(3, nullptr));
    EXPECT_EQ(e1->args.maximum_cycle_value, 7);
    EXPECT_EQ(e1->tableSize, m.tableSize);
    // A clone has the slots and their names but not the maps used to find a slot by key or
    // platform.
    EXPECT_TRUE(e1->slotIndex.empty());
    EXPECT_TRUE(e1->platforms.empty());
    EXPECT_EQ(e1->args.quantizing_levels, 16);

    // Context lengths shape the tables too: a clone always has the model's size.
    AlignQualBase wide;
    // Set before setMaxCycle, which has to see a changed cycle value to rebuild the sizes.
    wide.args.mismatches_context_size = 3;
    wide.setMaxCycle(9);
    EXPECT_EQ(AlignQualBase::cloneLayout(wide)->tableSize, wide.tableSize);

    e1->tables[0] = e1->newTable();
    fill(*e1, e1->tables[0].get(), 10);
    // Remembered to prove below that the merge moves this very table instead of copying it.
    PmndDataUnit* adopted = e1->tables[0].get();
    e2->tables[0] = e2->newTable();
    fill(*e2, e2->tables[0].get(), 1000);
    // Slot 0 is filled in both clones, slot 2 in one and slot 1 in neither, which covers adding,
    // adopting and staying null.
    e2->tables[2] = e2->newTable();
    fill(*e2, e2->tables[2].get(), 5);

    std::vector<std::unique_ptr<PmndDataUnit[]>> none;
    m.mergeTableVector(none);
    EXPECT_EQ(tableList(m), std::vector<PmndDataUnit*>(3, nullptr));

    m.mergeTableVector(e1->tables);
    EXPECT_EQ(m.tables[0].get(), adopted);  // an empty slot takes the table over
    EXPECT_EQ(e1->tables[0], nullptr);
    m.mergeTableVector(e2->tables);
    // Merging empties the source vector, whether a table was adopted or added.
    EXPECT_EQ(tableList(*e2), std::vector<PmndDataUnit*>(3, nullptr));
    for (int c = 0; c < m.tableSize; c += 97) {
        // The seeds 10 and 1000 add up to 1010 + 2c observations and 3030 + 2c errors; at cell 97
        // that is 1204 and 3224.
        EXPECT_EQ(m.tables[0][c].observations, 1010u + 2 * c);
        EXPECT_EQ(m.tables[0][c].errors, 3030u + 2 * c);
        EXPECT_EQ(m.tables[0][c].reportedQuality, 10.0);  // doubles are not merged
        EXPECT_EQ(m.tables[2][c].observations, 5u + c);
    }
    EXPECT_EQ(m.tables[1], nullptr);

    // The array form, twice: counts add twice; the released array is freed.
    for (int round = 0; round < 2; ++round) {
        // The trailing parentheses set all three pointers to null, so only slot 1 takes part.
        // Passing true hands the array to mergeTables, so it must not be deleted here.
        PmndDataUnit** src = new PmndDataUnit*[3]();
        src[1] = m.newTable().release();
        fill(m, src[1], 7);
        m.mergeTables(src, true);
    }
    // Slot 1 was still empty, so the first round adopts its table and the second adds to it: 208
    // observations and 236 errors.
    EXPECT_EQ(m.tables[1][97].observations, 2u * (7 + 97));
    EXPECT_EQ(m.tables[1][97].errors, 2u * (21 + 97));

    EXPECT_THROW(m.mergeTables(nullptr, true), std::invalid_argument);
}

TEST(ReadPhredmend, MapsReadGroupsAndPlatforms) {
    ReadPhredmend t("table.txt", false);
    // The range starts inverted, so the first cycle seen can replace both ends.
    EXPECT_EQ(t.minCycleSeen, 2147483647);
    EXPECT_EQ(t.maxCycleSeen, -2147483647);
    t.readGroupIndex = {{"rgA", 0}, {"rgB", 1}};
    t.qualityRows["onlyLater"];  // a read group without read-group rows has no index

    EXPECT_EQ(t.mapReadGroup("rgB", nullptr), 1);
    EXPECT_EQ(t.mapReadGroup("onlyLater", nullptr), -1);
    EXPECT_TRUE(t.tablePlatform.empty());
    // A call with a platform sizes tablePlatform to the two indexed read groups and records index
    // 0 for rgA. The entry of rgB stays -1 until a supported platform is given for it.
    EXPECT_EQ(t.mapReadGroup("rgA", "Illumina"), 0);
    EXPECT_EQ(t.tablePlatform, (std::vector<int>{0, -1}));
    // An unknown platform refuses even a read group that is in the index.
    EXPECT_EQ(t.mapReadGroup("rgB", "NoSuchPlatform"), -1);
    EXPECT_EQ(t.mapReadGroup("missing", "ILLUMINA"), -1);
    EXPECT_EQ(t.mapReadGroup("rgB", "ls454"), 1);
    EXPECT_EQ(t.tablePlatform, (std::vector<int>{0, 5}));

    testing::internal::CaptureStderr();
    // An empty list draws a warning but still counts as having set static levels.
    t.setStaticQuantization({});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: the static quantization level is 0!\n");
    EXPECT_TRUE(t.hasStaticLevels);
    testing::internal::CaptureStderr();
    t.setStaticQuantization({30, 10, 20});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The new list replaces the empty one and keeps the order given, without sorting.
    EXPECT_EQ(t.staticLevels, (std::vector<int>{30, 10, 20}));
}

}  // namespace

}  // namespace AlignQualBase_test
