// Dangling-end recovery on graphs threaded from a reference and reads that
// carry a SNP near one end (k = 5), and on hand-built graphs of k = 1, whose
// vertex bases spell the aligned texts directly: which edge joins a branch
// back, how a head is extended along the reference, and the cases refused.
// Every graph is checked for consistency after the recovery, and a
// recovered graph's dot text is read by graphviz.
#include "algo/assembler/DanglingEnds.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/GraphCheck.h"
#include "algo/assembler/GraphDot.h"
#include "algo/assembler/GraphPruning.h"
#include "algo/assembler/ReadThreading.h"

namespace DanglingEnds_test {

using namespace olvex::test;
using GRAPH::SeqKmerGraph;

namespace {

// 40 bases whose 4-mers and 5-mers are all distinct.
const std::string kRef = "GATGCATACGCCTTTACTTGCTGTGTCCACCCCATCGGAC";
const char* const kSample = "s1";
constexpr int kK = 5;

char other(char c) { return c == 'A' ? 'C' : c == 'C' ? 'G' : c == 'G' ? 'T' : 'A'; }

// The reference's bases [from, to) with the bases at the given read offsets
// changed.
std::string readOf(int from, int to, std::vector<int> snps) {
    std::string s = kRef.substr(size_t(from), size_t(to - from));
    for (int i : snps) s[size_t(i)] = other(s[size_t(i)]);
    return s;
}

// The graph of the reference and `copies` copies of each read, with its
// factory, as the read-threading assembler has it before recovery.
struct Threaded {
    std::deque<std::string> texts;
    GRAPH::ReadSequenceList list;
    std::unique_ptr<KMerFactory> factory = std::make_unique<KMerFactory>();
    std::unique_ptr<GRAPH::ReadSequenceKmerGraphBuilder> builder;
    std::unique_ptr<SeqKmerGraph> graph;
    int32_t counter = 0;
    GRAPH::DanglingEndContext ctx;

    Threaded(const std::vector<std::string>& reads, int copies) {
        list.appendEntry("ref", GRAPH::kUnnamedSample, reinterpret_cast<const uint8_t*>(kRef.data()), 0,
                         int(kRef.size()), 1, true);
        for (int c = 0; c < copies; ++c) {
            for (const std::string& r : reads) {
                texts.push_back(r);
                list.appendEntry("r", kSample, reinterpret_cast<const uint8_t*>(texts.back().data()), 0, int(r.size()),
                                 1, false);
            }
        }
        builder = std::make_unique<GRAPH::ReadSequenceKmerGraphBuilder>(kK, factory.get(), &list, false, 1, false);
        graph = builder->buildGraph(&counter, 0);
        ctx.factory = factory.get();
        ctx.graph = graph.get();
    }
    ~Threaded() {
        graph.reset();
        factory.reset();
    }
};

// describe() with `add` put at the end of the edge part.
std::string withEdges(const std::string& before, const std::string& add) {
    const size_t bar = before.find('|');
    return before.substr(0, bar) + add + before.substr(bar);
}

TEST(DanglingEnds, TailWithASnpThreeBasesFromItsEndIsJoined) {
    // Read bases 5..24 of the reference, its base 16 changed: its last four
    // k-mers leave the reference and end nowhere.
    const std::string read = readOf(5, 25, {16});
    Threaded t({read}, 2);
    ASSERT_NE(t.graph, nullptr);
    // As the assembler runs it: the cycle test and pruning first (two reads
    // keep the branch), then the recovery.
    EXPECT_FALSE(GRAPH::hasCycle(*t.graph));
    GRAPH::pruneLowWeightChains(2, *t.graph);
    EXPECT_TRUE(graphConsistent(*t.graph));
    const std::string before = describe(*t.graph);
    GRAPH::recoverDanglingTails(t.ctx, 2, 4);
    EXPECT_TRUE(graphConsistent(*t.graph));
    // The k-mer that ends in the SNP now continues into the reference k-mer
    // that ends in the first base after it.
    EXPECT_EQ(describe(*t.graph), withEdges(before, read.substr(12, 5) + ">" + kRef.substr(18, 5) + " 1/1 "));
    // A second pass finds nothing more to join: the joined branch still ends
    // in a vertex without out-edges, and adding its edge again changes
    // nothing.
    GRAPH::recoverDanglingTails(t.ctx, 2, 4);
    EXPECT_EQ(describe(*t.graph), withEdges(before, read.substr(12, 5) + ">" + kRef.substr(18, 5) + " 1/1 "));

    // The pruned and recovered graph as dot text.
    std::ostringstream dot;
    GRAPH::writeKmerGraphDot(*t.graph, dot, 2, true);
    expectDotAccepted(dot.str());
}

TEST(DanglingEnds, HeadWithASnpNearItsStartIsJoined) {
    // Read bases 3..22, its base 4 changed: its first five k-mers come from
    // nowhere and run into the reference at its k-mer of bases 8..12.
    const std::string read = readOf(3, 23, {4});
    Threaded t({read}, 2);
    ASSERT_NE(t.graph, nullptr);
    const std::string before = describe(*t.graph);
    GRAPH::recoverDanglingHeads(t.ctx, 2, 4);
    EXPECT_TRUE(graphConsistent(*t.graph));
    // The reference k-mer of bases 2..6 leads into the read's first k-mer.
    EXPECT_EQ(describe(*t.graph), withEdges(before, kRef.substr(2, 5) + ">" + read.substr(0, 5) + " 1/1 "));
    std::ostringstream dot;
    GRAPH::writeKmerGraphDot(*t.graph, dot, 2, true);
    expectDotAccepted(dot.str());
}

TEST(DanglingEnds, HeadJoinedBeyondItsPathIsExtendedAlongTheReference) {
    // Read bases 8..27, its base 1 changed: a head of two k-mers whose first
    // k-mer, read backwards, differs from the reference three bases past
    // the path's end.
    const std::string read = readOf(8, 28, {1});
    Threaded t({read}, 2);
    ASSERT_NE(t.graph, nullptr);
    SeqKmerGraph& g = *t.graph;
    const std::string k0 = read.substr(0, 5), k1 = read.substr(1, 5);
    const std::string before = describe(g);
    const int32_t verticesBefore = t.counter;
    const size_t factoryBefore = size_t(t.factory->count());

    GRAPH::recoverDanglingHeads(t.ctx, 2, 2);
    EXPECT_TRUE(graphConsistent(g));
    // Four new vertices: the top k-mer again, then three k-mers shifted
    // one base further into the reference each; their chain ends in the old
    // edge's target with the old edge's multiplicity, and the reference
    // k-mer of bases 4..8 joins its last vertex.
    const std::string text = kRef.substr(4, 4) + k0;
    const std::string n1 = text.substr(4, 5), n2 = text.substr(3, 5), n3 = text.substr(2, 5), n4 = text.substr(1, 5);
    EXPECT_EQ(n1, k0);
    std::string want = before;
    const std::string oldEdge = k0 + ">" + k1 + " 2/2 ";
    ASSERT_NE(want.find(oldEdge), std::string::npos);
    want.erase(want.find(oldEdge), oldEdge.size());
    want = withEdges(want, n1 + ">" + k1 + " 2/1 " + n2 + ">" + n1 + " 2/1 " + n3 + ">" + n2 + " 2/1 " + n4 + ">" + n3 +
                               " 2/1 " + kRef.substr(4, 5) + ">" + n4 + " 1/1 ");
    want += " " + n1 + " " + n2 + " " + n3 + " " + n4;
    EXPECT_EQ(describe(g), want);
    // The old top vertex stays without edges; the new vertices took the
    // next ids, and three of their k-mers are new to the factory.
    EXPECT_EQ(t.counter, verticesBefore + 4);
    EXPECT_EQ(size_t(t.factory->count()), factoryBefore + 3);
    int orphans = 0;
    for (auto [it, end] = boost::vertices(g); it != end; ++it)
        orphans += boost::in_degree(*it, g) == 0 && boost::out_degree(*it, g) == 0;
    EXPECT_EQ(orphans, 1);
    std::ostringstream dot;
    GRAPH::writeKmerGraphDot(g, dot, 2, true);
    expectDotAccepted(dot.str());
}

// Joins counted over every vertex, for reads that each make one branch.
TEST(DanglingEnds, ThreadedCasesJoinedOrRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        int copies;
        bool tails;  // else heads
        int pruneFactor, minDanglingLength, maxHeadMismatches;
        int joins;
    } cases[] = {
        {"tailOfFiveJoined", {readOf(5, 25, {16})}, 2, true, 2, 4, -1, 1},
        // One copy: every branch edge is weak, the tail shrinks to its
        // branching vertex and fails the length test.
        {"tailOfWeakEdges", {readOf(5, 25, {16})}, 1, true, 2, 4, -1, 0},
        {"tailOfWeakEdgesWithoutPruning", {readOf(5, 25, {16})}, 1, true, 1, 4, -1, 1},
        // Base 17 changed: a tail path of four vertices.
        {"tailOfFourAtMinimumFour", {readOf(5, 25, {17})}, 2, true, 2, 4, -1, 0},
        {"tailOfFourAtMinimumThree", {readOf(5, 25, {17})}, 2, true, 2, 3, -1, 1},
        // The last base changed: its last aligned base differs, suffixMatch 0.
        {"tailEndingInTheSnp", {readOf(5, 25, {19})}, 2, true, 2, 1, -1, 0},
        {"headOfSixAtMinimumSix", {readOf(3, 23, {4})}, 2, false, 2, 6, -1, 0},
        {"headOfSixAtMinimumFive", {readOf(3, 23, {4})}, 2, false, 2, 5, -1, 1},
        {"headOfWeakEdges", {readOf(3, 23, {4})}, 1, false, 2, 0, -1, 0},
        // Two differences in a match run of ten: allowed by 10 / k = 2...
        {"headTwoMismatchesDerivedAllowance", {readOf(3, 23, {3, 4})}, 2, false, 2, 4, -1, 1},
        // ...not by an allowance of 1.
        {"headTwoMismatchesAllowanceOne", {readOf(3, 23, {3, 4})}, 2, false, 2, 4, 1, 0},
        // Three differences exceed the derived allowance of 2, although the
        // last one alone would be usable.
        {"headThreeMismatches", {readOf(3, 23, {1, 3, 4})}, 2, false, 2, 4, -1, 0},
        // With an allowance of 3 the last difference lies at the top of the
        // reference path: there is no vertex above it to join from.
        {"headThreeMismatchesAllowanceThree", {readOf(3, 23, {1, 3, 4})}, 2, false, 2, 4, 3, 0},
        // Two more reads differ from the first at their first base too: they
        // share its head below its top k-mer, so only its top edge is weak.
        // Its path stops below that edge, and its text matches the
        // reference without a difference; the pair's own head has a second
        // difference too far up the reference.
        {"headMatchingTheReference",
         {readOf(3, 23, {4}), readOf(3, 23, {0, 4}), readOf(3, 23, {0, 4})},
         1,
         false,
         2,
         4,
         -1,
         0},
        // A read that starts before the reference: the reference path above
        // the head is one vertex long.
        {"headBeforeTheReference", {"TTTT" + kRef.substr(0, 16)}, 2, false, 2, 1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Threaded t(c.reads, c.copies);
        ASSERT_NE(t.graph, nullptr);
        t.ctx.maxHeadMismatches = c.maxHeadMismatches;
        const size_t edges = boost::num_edges(*t.graph);
        const std::string before = describe(*t.graph);
        if (c.tails)
            GRAPH::recoverDanglingTails(t.ctx, c.pruneFactor, c.minDanglingLength);
        else
            GRAPH::recoverDanglingHeads(t.ctx, c.pruneFactor, c.minDanglingLength);
        EXPECT_TRUE(graphConsistent(*t.graph));
        if (c.joins == 0) {
            EXPECT_EQ(describe(*t.graph), before);  // a refusal changes nothing
        }
        // A join adds one edge; an extension adds as many edges as it
        // removes plus its new vertices, which the refusals never make.
        EXPECT_GE(boost::num_edges(*t.graph), edges + size_t(c.joins));
        if (c.joins == 0) {
            EXPECT_EQ(boost::num_edges(*t.graph), edges);
        }
    }
}

// A k-mer graph of k = 1 whose vertex bases spell the texts the recovery
// aligns. A tail: `refText` is the reference from the branching vertex
// down, a reference vertex above it keeps it from being the source, and the
// branch leaves it spelling `branch`. A head: `refText` is the reference
// from the join vertex up (the chain is built reversed), a reference vertex
// below keeps it from being the sink, and the branch runs into it, spelling
// `branch` upwards. Edges have multiplicity 5.
struct SpelledGraph {
    KMerFactory factory;
    std::deque<std::string> texts;
    int32_t counter = 0;
    SeqKmerGraph g{1, &counter, 1};
    std::vector<SeqKmerGraph::Vertex> ref, branch;
    GRAPH::DanglingEndContext ctx;

    SeqKmerGraph::Vertex base(char c) {
        texts.push_back(std::string(1, c));
        const auto* b = reinterpret_cast<const uint8_t*>(texts.back().data());
        GRAPH::MultiSampleKmerVertex data;
        const uint64_t id = factory.intern(b, 1, kmerHash(b, 1));
        data.kmer = factory.kmer(id);
        data.kmerId = int32_t(id);
        data.id = counter++;
        return g.addVertex(data);
    }
    SpelledGraph(bool tail, const std::string& refText, const std::string& bases) {
        ctx.factory = &factory;
        ctx.graph = &g;
        const std::string chain = tail ? "A" + refText : std::string(refText.rbegin(), refText.rend()) + "A";
        for (char c : chain) {
            ref.push_back(base(c));
            if (ref.size() > 1) g.addEdge(ref[ref.size() - 2], ref.back(), g.createEdge(true, 5));
        }
        SeqKmerGraph::Vertex prev = tail ? ref[1] : ref[refText.size() - 1];
        for (char c : bases) {
            branch.push_back(base(c));
            if (tail)
                g.addEdge(prev, branch.back(), g.createEdge(false, 5));
            else
                g.addEdge(branch.back(), prev, g.createEdge(false, 5));
            prev = branch.back();
        }
    }
};

TEST(DanglingEnds, SpelledCasesJoinedOrRefused) {
    struct Case {
        const char* name;
        bool tail;
        std::string refText, branch;
        int minDanglingLength, maxHeadMismatches;
        const char* cigar;  // of the alignment
        int joined;
    } cases[] = {
        {"tailOneMismatch", true, "GTACCTGAGT", "TACGTGA", 4, -1, "8M", 1},
        // The branch's last bases match nothing below: they become an
        // insertion, and a tail must end in an M.
        {"tailEndingInAnInsertion", true, "GTACCAAAAAAA", "TACCGGGG", 4, -1, "5M4I", 0},
        // More than three cigar elements are refused, even when the cigar
        // ends (for a head: starts) with an M.
        {"tailOfTwoIndels", true, "GTACCATTGCAGGACAGTCACGT", "TACCAGCAGGATTTACAGTCA", 4, -1, "6M2D5M4I7M", 0},
        // The last aligned bases differ: suffixMatch 0.
        {"tailLastBaseDiffers", true, "GTACCTGAGT", "TACCTGC", 4, -1, "8M", 0},
        {"headOneMismatch", false, "GTACCTGAGTCA", "TACGTGA", 4, -1, "8M", 1},
        {"headMatchingExactly", false, "GTACCTGAGTCA", "TACCTG", 4, -1, "7M", 0},
        {"headFourElements", false, "GTACCATTGCAGGACACACACA", "TACCAGCAGGATTTT", 4, -1, "6M2D6M4I", 0},
        {"headTwoMismatchesAllowed", false, "GTACCTGAGTCA", "TACGTGTGT", 4, 2, "10M", 1},
        {"headTwoMismatchesOneAllowed", false, "GTACCTGAGTCA", "TACGTGTGT", 4, 1, "10M", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpelledGraph s(c.tail, c.refText, c.branch);
        s.ctx.maxHeadMismatches = c.maxHeadMismatches;
        EXPECT_TRUE(graphConsistent(s.g));
        GRAPH::DanglingAlignment a;
        const bool aligned = c.tail ? GRAPH::alignDanglingTail(s.ctx, s.branch.back(), 2, c.minDanglingLength, a)
                                    : GRAPH::alignDanglingHead(s.ctx, s.branch.back(), 2, c.minDanglingLength, a);
        ASSERT_TRUE(aligned);
        EXPECT_EQ(a.referenceBases, c.refText.substr(0, a.referenceBases.size()));
        EXPECT_EQ(a.danglingBases, c.refText.substr(0, 1) + c.branch);
        EXPECT_EQ(a.cigar.toString(), c.cigar);
        const std::string before = describe(s.g);
        const int joined = c.tail ? GRAPH::recoverDanglingTail(s.ctx, s.branch.back(), 2, c.minDanglingLength)
                                  : GRAPH::recoverDanglingHead(s.ctx, s.branch.back(), 2, c.minDanglingLength);
        EXPECT_EQ(joined, c.joined);
        EXPECT_TRUE(graphConsistent(s.g));
        if (!joined) {
            EXPECT_EQ(describe(s.g), before);
        }
    }
}

TEST(DanglingEnds, RuntimeErrorsAndEdgeInsertion) {
    SpelledGraph s(true, "ACGTAC", "TTT");
    try {
        GRAPH::recoverDanglingTail(s.ctx, s.ref[0], 2, 1);
        ADD_FAILURE() << "a vertex with an out-edge was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "recover dangling tail for vertex out-degree > 0");
    }
    GRAPH::DanglingAlignment a;
    const std::vector<uint32_t> tailCigar = cigarFromText("3M1I");
    a.cigar.assign(tailCigar.begin(), tailCigar.end());
    try {
        GRAPH::joinTailToReference(s.ctx, a);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The last cigar is not M");
    }
    const std::vector<uint32_t> headCigar = cigarFromText("1D3M");
    a.cigar.assign(headCigar.begin(), headCigar.end());
    try {
        GRAPH::joinHeadToReference(s.ctx, a);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The first Cigar element is not M");
    }

    // addEdge between joined vertices returns the edge as it is.
    const SeqKmerGraph::Edge e = *boost::out_edges(s.ref[0], s.g).first;
    const std::string before = describe(s.g);
    auto [u, w, got] = s.g.addEdge(s.ref[0], s.ref[1], s.g.createEdge(false, 7));
    EXPECT_EQ(got, e);
    EXPECT_EQ(u, s.ref[0]);
    EXPECT_EQ(w, s.ref[1]);
    EXPECT_EQ(describe(s.g), before);
    // A new edge takes the template's count and flag and keeps its count.
    GRAPH::MultiSampleEdge templ = s.g.createEdge(true, 3);
    templ.incMultiplicity(4);  // the template's own history is not copied
    auto made = std::get<2>(s.g.addEdge(s.branch.back(), s.ref[5], templ));
    EXPECT_EQ(s.g.edgeData(made).multiplicity, 7);
    EXPECT_EQ(s.g.edgeData(made).currentSampleMultiplicity, 7);
    const auto& kept = s.g.edgeData(made).sampleMultiplicities;
    EXPECT_EQ(std::vector<uint64_t>(kept.begin(), kept.end()), (std::vector<uint64_t>{7}));
    EXPECT_TRUE(s.g.vertexData(s.branch.back()).isRef);
    templ.singleSampleCapacity = 0;
    try {
        s.g.addEdge(s.ref[5], s.branch.back(), templ);
        ADD_FAILURE() << "capacity 0 accepted";
    } catch (const std::runtime_error& e2) {
        EXPECT_STREQ(e2.what(), "singleSampleCapacity <= 0");
    }
    EXPECT_TRUE(graphConsistent(s.g));
}

}  // namespace

}  // namespace DanglingEnds_test
