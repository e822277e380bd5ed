#include "algo/vcalgo/AssemblerChoice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const AssemblerChoice& c) {
    return std::string(c.kmer ? "k" : "-") + (c.multiKmer ? "m" : "-") + (c.featureGraph ? "f" : "-") +
           (c.featureGraphWhenFew ? "w" : "-");
}

// Every mode on both sides of the resample depth; the fall-back of mode 4
// under the multi-k-mer bit (12) differs between the germline and the
// tumor/normal callers.
TEST(AssemblerChoice, EveryModeAroundTheResampleDepth) {
    struct Case {
        int mode;
        const char* below;           // depth 9999 of 10000
        const char* atOrAbove;       // depth 10000
        const char* below12Somatic;  // below, without the multi-k-mer fall-back
    };
    const Case cases[] = {
        {0, "k---", "k---", "k---"},  {1, "k---", "--f-", "k---"},  {2, "--f-", "--f-", "--f-"},
        {3, "k-f-", "k-f-", "k-f-"},  {4, "k--w", "--f-", "k--w"},  {5, "----", "----", "----"},
        {6, "----", "----", "----"},  {7, "----", "----", "----"},  {8, "km--", "km--", "km--"},
        {9, "km--", "-mf-", "km--"},  {10, "-mf-", "-mf-", "-mf-"}, {11, "kmf-", "kmf-", "kmf-"},
        {12, "km-w", "-mf-", "km--"}, {13, "-m--", "-m--", "-m--"}, {14, "-m--", "-m--", "-m--"},
        {15, "-m--", "-m--", "-m--"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(chooseAssemblers(c.mode, 9999, 10000, false)), c.below) << c.mode;
        EXPECT_EQ(text(chooseAssemblers(c.mode, 10000, 10000, false)), c.atOrAbove) << c.mode;
        EXPECT_EQ(text(chooseAssemblers(c.mode, 9999, 10000, false, false)), c.below12Somatic) << c.mode;
    }
}

}  // namespace
