/*
 * Covers how a debug level is limited to chosen regions. The first test asks which level an
 * interval gets from a list built by hand. The second parses a text into a level and a list, then
 * ends by asking the parsed object for a level, so both halves are exercised together.
 */
#include "algo/vcalgo/DebugLocations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace DebugLocations_test {

namespace {

TEST(DebugLevelForInterval, Cases) {
    const std::vector<DebugRegion> one = {{"chr1", 100, 200}};
    const std::vector<DebugRegion> two = {{"chr2", 0, 50}, {"chr1", 100, 200}};
    // The star entry has an empty range, so its match rests on the contig alone. The entry before
    // it must not end the search.
    const std::vector<DebugRegion> star = {{"chr9", 0, 1}, {"*", 0, 0}};
    struct Case {
        const char* name;
        // Null stands for the empty list, which the loop replaces with none.
        const std::vector<DebugRegion>* list;
        DebugRegion interval;
        int expected;
    };
    const std::vector<Case> cases = {
        {"overlap at the last base", &one, {"chr1", 199, 300}, 3},
        {"touching at the end is no overlap", &one, {"chr1", 200, 300}, 0},
        {"touching at the start is no overlap", &one, {"chr1", 50, 100}, 0},
        {"overlap at the first base", &one, {"chr1", 50, 101}, 3},
        {"inside", &one, {"chr1", 120, 130}, 3},
        {"other contig", &one, {"chr10", 120, 130}, 0},
        {"contig name is compared whole", &one, {"chr", 120, 130}, 0},
        {"second entry", &two, {"chr1", 150, 160}, 3},
        {"star matches anything", &star, {"chrX", 5, 6}, 3},
        {"empty list", nullptr, {"chr1", 150, 160}, 0},
    };
    const std::vector<DebugRegion> none;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(debugLevelForInterval(c.list ? *c.list : none, 3, c.interval), c.expected);
    }
}

// What load keeps of a dbgloc text: the level after '#', the regions that
// parse (1-based inclusive text, 0-based half-open entries), nothing else.
TEST(DebugLocations, LoadCases) {
    struct Case {
        const char* text;
        int level;
        std::vector<std::string> regions;  // contig:begin-end, 0-based
    };
    // A start loses one and an inclusive end stays, so 101-200 becomes 100-200. A lone 5 is the
    // single base 4-5, and 11+5 is a start and a length, giving 10-15. Without '#' the level is 1.
    const Case cases[] = {
        {"chr1:101-200", 1, {"chr1:100-200"}},
        {"chr1:101-200,chr2:5#4", 4, {"chr1:100-200", "chr2:4-5"}},
        {"*", 1, {"*"}},
        {"bogus:x-y,,chr3:11+5#2", 2, {"chr3:10-15"}},
        {"#7", 7, {}},
        {"", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DebugLocations d;
        // Must be gone after load, even when the text names no region.
        d.regions.push_back({"stale", 0, 1});
        d.load(c.text);
        EXPECT_EQ(d.level, c.level);
        std::vector<std::string> got;
        for (const DebugRegion& r : d.regions) {
            std::string contig = r.contig;
            // A star is printed without its range, so the range stays unchecked here.
            got.push_back(contig == "*" ? contig
                                        : contig + ":" + std::to_string(r.begin) + "-" + std::to_string(r.end));
        }
        EXPECT_EQ(got, c.regions);
    }
    // Null leaves a loaded list alone.
    DebugLocations d;
    // A contig without a range parses too, and covers its first base below.
    d.load("chr1#3");
    d.load(nullptr);
    EXPECT_EQ(d.level, 3);
    EXPECT_EQ(d.levelFor({"chr1", 0, 1}), 3);
}

}  // namespace

}  // namespace DebugLocations_test
