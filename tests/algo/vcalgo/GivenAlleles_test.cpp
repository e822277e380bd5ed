// The given-alleles sites as the assembly callers take them into a region:
// FILTER, symbolic and dropped alternates, and the trim of common bases.
#include "algo/vcalgo/GivenAlleles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(GivenAlleles, SitesAsRegionsTakeThem) {
    struct Case {
        const char *ref, *alt;
        bool kept;
        uint32_t pos = 1000;
        std::string wantRef = {};
        std::vector<std::string> wantAlts = {};
    } cases[] = {
        {"ACGT", "AGGT", true, 1001, "C", {"G"}},
        {"ACGT", "AT", true, 1000, "ACG", {"A"}},  // a deletion keeps its anchor base
        {"AC", "AG", true, 1001, "C", {"G"}},      // the position moves past the common prefix
        {"CA", "*", true, 1000, "C", {}},          // no alternate left: the REF's first base alone
        {"A", "*", true, 1000, "A", {}},
        {"AC", "<NON_REF>", true, 1000, "A", {}},
        {"ACG", ".", true, 1000, "A", {}},
        {"A", "AGG", true, 1000, "A", {"AGG"}},
        {"ATTC", "AC,ATC", true, 1000, "ATT", {"A", "AT"}},
        {"A", "A", false},  // the only alternate equals the REF
        {"AC", "AC,AC", false},
        {"A", "<DEL>", true, 1000, "A", {}},
        {"A", "C,X", true, 1000, "A", {"C"}},
        {"a", "c", true, 1000, "a", {"c"}},
        {"A", "n", true, 1000, "A", {"n"}},
        {"", "A", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + ">" + c.alt);
        uint32_t pos = 1000;
        std::string ref;
        std::vector<std::string> alts;
        EXPECT_EQ(normalizeGivenSite(c.ref, c.alt, pos, ref, alts), c.kept);
        if (!c.kept) continue;
        EXPECT_EQ(pos, c.pos);
        EXPECT_EQ(ref, c.wantRef);
        EXPECT_EQ(alts, c.wantAlts);
    }
}

TEST(GivenAlleles, OnlyUnfilteredRecordsCount) {
    EXPECT_TRUE(givenSitePasses("."));
    EXPECT_TRUE(givenSitePasses("PASS"));
    EXPECT_FALSE(givenSitePasses("LowQual"));
    EXPECT_FALSE(givenSitePasses("PASS;LowQual"));
    EXPECT_FALSE(givenSitePasses(""));
}

}  // namespace
