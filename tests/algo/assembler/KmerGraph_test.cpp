// Per-sample edge counts of the k-mer graph: what an edge keeps after each
// sample group for capacities 1 and 2, its "total/smallest kept" label, and
// the refusals of bad sizes and capacities.
#include "algo/assembler/KmerGraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace KmerGraph_test {

namespace {

// Sorts a copy of the counts, so comparisons don't depend on the order in which the edge stores
// them.
std::vector<uint64_t> kept(const GRAPH::MultiSampleEdge& e) {
    std::vector<uint64_t> v(e.sampleMultiplicities.begin(), e.sampleMultiplicities.end());
    std::sort(v.begin(), v.end());
    return v;
}

// Each row replays sample groups on one edge. In capacityThreeThreeSamples the creation count 1 is
// kept at once and also opens the first group, so the flushes add 1, 2 and 9. Four counts exceed
// capacity 3, one 1 drops out, and {1, 2, 9} with total 12 gives "12/1".
TEST(MultiSampleEdge, KeepsTheLargestSampleTotals) {
    struct Case {
        const char* name;
        int capacity;
        std::vector<int> passes;  // per sample group, steps of count 1 after the creation step
        // In any order; the test sorts it before comparing.
        std::vector<uint64_t> want;
        const char* dot;
    };
    // Every edge is created with count 1 by the first sample.
    const Case cases[] = {
        {"capacityOneFirstSample", 1, {4}, {5}, "5/5"},
        {"capacityOneSampleThatDoesNotPass", 1, {4, 0}, {5}, "5/5"},
        {"capacityOneLargerLaterSample", 1, {4, 7}, {7}, "12/7"},
        {"capacityTwoKeepsCreationCount", 2, {4}, {1, 5}, "5/1"},
        {"capacityTwoSecondSamplePasses", 2, {4, 5}, {5, 5}, "10/5"},
        {"capacityTwoSecondSampleAbsent", 2, {4, 0}, {1, 5}, "5/1"},
        {"capacityThreeThreeSamples", 3, {0, 2, 9}, {2, 9, 1}, "12/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t counter = 0;
        GRAPH::SeqKmerGraph g(3, &counter, c.capacity);
        GRAPH::MultiSampleEdge e = g.createEdge(false, 1);
        EXPECT_EQ(e.singleSampleCapacity, uint64_t(c.capacity));
        // A group with 0 passes is still flushed: after the first group its total is 0, which must
        // not displace a larger kept count.
        for (int passes : c.passes) {
            for (int i = 0; i < passes; ++i) e.incMultiplicity(1);
            e.flushSingleSampleMultiplicity();
            EXPECT_EQ(e.currentSampleMultiplicity, 0);
            // Checked after each flush, so a queue that outgrows its capacity only between groups
            // fails too.
            EXPECT_LE(e.sampleMultiplicities.size(), size_t(c.capacity));
        }
        // Sorting also puts the smallest kept count in front, which the pruning check below relies
        // on.
        std::vector<uint64_t> want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(kept(e), want);
        EXPECT_EQ(e.toString(), c.dot);
        EXPECT_EQ(e.pruningMultiplicity(), int32_t(want.front()));
    }
}

// A creation count above 1 is kept and counted towards the first group in the same way, and one
// call on the graph closes the group for both edges.
TEST(MultiSampleEdge, CreationAndGraphWideFlush) {
    int32_t counter = 0;
    GRAPH::SeqKmerGraph g(2, &counter, 2);
    GRAPH::MultiSampleEdge e = g.createEdge(true, 1000);
    EXPECT_TRUE(e.isRef);
    EXPECT_EQ(e.multiplicity, 1000);
    EXPECT_EQ(e.currentSampleMultiplicity, 1000);
    EXPECT_EQ(kept(e), (std::vector<uint64_t>{1000}));
    EXPECT_EQ(e.toString(), "1000/1000");

    GRAPH::MultiSampleKmerVertex v;
    auto a = g.addVertex(v), b = g.addVertex(v), c = g.addVertex(v);
    auto ab = std::get<2>(g.addEdge(a, b, e));
    auto bc = std::get<2>(g.addEdge(b, c, g.createEdge(false, 1)));
    g.edgeData(bc).incMultiplicity(2);
    g.flushSampleMultiplicities();  // the first group: 1000 and 3
    g.edgeData(bc).incMultiplicity(4);
    // For b -> c the kept counts go from {1} to {1, 3}, then 4 pushes out the 1. For a -> b the
    // second group's 0 leaves both 1000s in place.
    g.flushSampleMultiplicities();  // the second group passed only b -> c
    EXPECT_EQ(kept(g.edgeData(ab)), (std::vector<uint64_t>{1000, 1000}));
    EXPECT_EQ(kept(g.edgeData(bc)), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(g.edgeData(bc).toString(), "7/3");
}

// A bad k-mer size is refused by the constructor, a bad capacity only once an edge is created, so
// the second loop builds its graph outside the try.
TEST(SeqKmerGraph, RefusesBadSizes) {
    int32_t counter = 0;
    for (int k : {0, -3}) {
        try {
            GRAPH::SeqKmerGraph g(k, &counter, 1);
            ADD_FAILURE() << "k-mer size " << k << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "kmerSize must >= 1");
        }
    }
    for (int capacity : {0, -1}) {
        GRAPH::SeqKmerGraph g(1, &counter, capacity);
        try {
            g.createEdge(false, 1);
            ADD_FAILURE() << "capacity " << capacity << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "singleSampleCapacity <= 0");
        }
    }
    // Until a reference is threaded, the reference ends hold these "unset" values.
    GRAPH::SeqKmerGraph g(1, &counter, 1);
    EXPECT_EQ(g.refSourceKmer, -1);
    EXPECT_EQ(g.refSinkKmer, -1);
    EXPECT_EQ(g.refSource, GRAPH::SeqKmerGraph::nullVertex());
}

}  // namespace

}  // namespace KmerGraph_test
