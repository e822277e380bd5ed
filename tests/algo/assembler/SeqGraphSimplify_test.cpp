// Simplification of the sequence graph: each transformation on hand-traced
// graphs (sequences, ids, multiplicities, reference flags and the id
// counter), the outer loop with a substituted pass function, the standard
// error dumps (byte for byte, and read back by `dot -Tsvg`), and random
// acyclic graphs whose spelled path set must survive simplification. Every
// graph is checked for consistency after each step (under AddressSanitizer
// in the sanitizer build).
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/GraphDot.h"
#include "algo/assembler/SeqGraph.h"
#include "algo/assembler/SeqGraphCheck.h"
#include "algo/assembler/SeqGraphSimplify.h"
#include "support/TestSupport.h"

namespace SeqGraphSimplify_test {

using namespace olvex::test;
using GRAPH::SeqGraph;

namespace {

// A graph whose vertices get ids 0, 1, ... in the order they are added;
// edges are given as "a>b3" (multiplicity 3) or "a=b3" (reference edge)
// between vertex names.
struct Built {
    // Declared before the graph, which is given its address. A Built has to stay where it is, or
    // the graph's counter pointer would no longer lead to this member.
    int32_t counter = 0;
    SeqGraph graph{3, &counter};
    std::map<std::string, SeqGraph::Vertex> byName;

    explicit Built(const std::vector<std::pair<std::string, std::string>>& vertices,
                   const std::vector<std::string>& edges = {}) {
        // No reference flag is set here. Adding a reference edge flags both its ends, which the
        // consistency check relies on.
        for (const auto& [name, seq] : vertices) {
            GRAPH::SeqStringVertex v;
            v.sequence = seq;
            v.id = counter++;
            byName[name] = graph.addVertex(v);
        }
        for (const std::string& spec : edges) {
            // For "top=a3", `at` is 3 and `digits` is 5, so the source is top, the target is a and
            // the multiplicity is 3. A source name therefore can't contain '>' or '=', and a
            // target name can't contain a digit.
            size_t at = spec.find_first_of(">=");
            size_t digits = spec.find_first_of("0123456789", at);
            graph.addEdge(byName.at(spec.substr(0, at)), byName.at(spec.substr(at + 1, digits - at - 1)),
                          GRAPH::SimpleEdge(std::stoi(spec.substr(digits)), spec[at] == '='));
        }
    }
    // Throws for an unknown name. The map is not updated by a transformation, so look vertices up
    // before they are removed.
    SeqGraph::Vertex operator[](const std::string& name) const { return byName.at(name); }
};

// "id:sequence" per vertex in list order (a trailing '*' marks a reference
// vertex), then "src>dst:multiplicity" per edge in list order ('=' for a
// reference edge), then the counter.
std::string describe(const SeqGraph& g) {
    // Nothing is sorted, so the order in which a transformation adds vertices and edges is part of
    // what a case expects, and so are the ids it draws and does not use.
    std::string s;
    for (auto [it, end] = boost::vertices(g); it != end; ++it) {
        const auto& v = g.vertexData(*it);
        s += std::to_string(v.id) + ":" + v.sequence + (v.isRef ? "*" : "") + " ";
    }
    s += "|";
    for (auto [it, end] = boost::edges(g); it != end; ++it) {
        const auto& e = g.edgeData(*it);
        s += " " + std::to_string(g.vertexData(boost::source(*it, g)).id) + (e.isRef ? "=" : ">") +
             std::to_string(g.vertexData(boost::target(*it, g)).id) + ":" + std::to_string(e.multiplicity);
    }
    return s + " | next " + std::to_string(*g.vertexCounter);
}

using V = std::vector<std::pair<std::string, std::string>>;

// `changed` is the expected return value of `run` and `expected` the text of the graph afterwards.
// `run` gets the Built rather than the graph so that it can look vertices up by name.
struct TransformCase {
    const char* name;
    V vertices;
    std::vector<std::string> edges;
    std::function<bool(Built&)> run;
    bool changed;
    std::string expected;
};

// Each case starts from a newly built graph. The transformation has to run first, because the two
// checks after it read the graph it leaves behind; a declined transformation must leave a
// consistent graph too.
void runCases(const std::vector<TransformCase>& cases) {
    for (const TransformCase& c : cases) {
        SCOPED_TRACE(c.name);
        Built b(c.vertices, c.edges);
        EXPECT_EQ(c.run(b), c.changed);
        EXPECT_EQ(describe(b.graph), c.expected);
        EXPECT_EQ(seqGraphProblems(b.graph), "");
    }
}

// In the AGGT/AGAT case the four input vertices take ids 0 to 3, the prefix AG gets 4, the suffix
// T gets 5 and the middles G and A get 6 and 7. The branch weights move to the inner edges (3 and
// 5 in, 7 and 2 out), and the new outer edges carry 1. The new diamond around G and A shares
// nothing, but trying it draws ids 8 and 9, so the counter ends at 10.
bool diamonds(Built& b) { return GRAPH::mergeDiamonds(b.graph); }
// With tails GGA-like in shape, a shared end is cut off into one vertex and each remainder keeps
// its own edge from the top. Ids are drawn for a prefix and a suffix even if one goes unused: with
// three input vertices the suffix copy is 4, the remainders are 5 and 6, and id 3 never appears.
bool tails(Built& b) { return GRAPH::mergeTails(b.graph); }

// Ten bases are the shortest shared suffix that the tail cases expect to be merged; substr(1) cuts
// this to nine, which is declined.
const std::string kTen = "ACGTACGTAC";

// Identical branches leave no middles, so all four weights land on the one edge to the bottom: 2 +
// 3 + 4 + 5 = 14. When one tail is a prefix of the other, the shorter has no remainder, and its
// weight 2 goes on a direct edge from the prefix copy to the empty suffix vertex.
TEST(SeqGraphSimplify, DiamondsAndTails) {
    // The counter tells how far a declined case got: it moves from 4 to 6 when the branches were
    // compared and share nothing, but stays at 5 when a second incoming edge rules the diamond out
    // beforehand.
    runCases({
        {"AGGT/AGAT diamond: prefix AG, suffix T; the middles G, A then form a declined diamond",
         {{"top", "TT"}, {"a", "AGGT"}, {"b", "AGAT"}, {"bot", "CC"}},
         {"top>a3", "top>b5", "a>bot7", "b>bot2"},
         diamonds,
         true,
         "0:TT 3:CC 6:G 7:A 4:AG 5:T | 0>4:1 5>3:1 4>6:3 4>7:5 6>5:7 7>5:2 | next 10"},
        {"reference diamond: the reference flags follow the edges",
         {{"top", "TT"}, {"a", "AGGT"}, {"b", "AGAT"}, {"bot", "CC"}},
         {"top=a3", "top>b5", "a=bot7", "b>bot2"},
         diamonds,
         true,
         "0:TT* 3:CC* 6:G* 7:A 4:AG* 5:T* | 0=4:1 5=3:1 4=6:3 4>7:5 6=5:7 7>5:2 | next 10"},
        {"declined diamond: nothing shared, the counter advances by 2",
         {{"top", "TT"}, {"a", "AC"}, {"b", "GT"}, {"bot", "CC"}},
         {"top>a1", "top>b1", "a>bot1", "b>bot1"},
         diamonds,
         false,
         "0:TT 1:AC 2:GT 3:CC | 0>1:1 0>2:1 1>3:1 2>3:1 | next 6"},
        {"identical branches: one prefix copy, the branch weights summed onto its edge to the bottom",
         {{"top", "TT"}, {"a", "GGA"}, {"b", "GGA"}, {"bot", "CC"}},
         {"top>a2", "top>b3", "a>bot4", "b>bot5"},
         diamonds,
         true,
         "0:TT 3:CC 4:GGA | 0>4:1 4>3:14 | next 6"},
        {"a branch with two incoming edges is no diamond",
         {{"top", "TT"}, {"x", "G"}, {"a", "AGGT"}, {"b", "AGAT"}, {"bot", "CC"}},
         {"top>a1", "top>b1", "x>a1", "a>bot1", "b>bot1"},
         diamonds,
         false,
         "0:TT 1:G 2:AGGT 3:AGAT 4:CC | 0>2:1 0>3:1 1>2:1 2>4:1 3>4:1 | next 5"},
        {"tails sharing a 10-base suffix: top leads to the middles, edges into the suffix copy carry 0",
         {{"top", "TT"}, {"a", "G" + kTen}, {"b", "T" + kTen}},
         {"top>a2", "top>b3"},
         tails,
         true,
         "0:TT 5:G 6:T 4:" + kTen + " | 0>5:2 0>6:3 5>4:0 6>4:0 | next 7"},
        {"tails sharing 9 bases are declined without drawing ids",
         {{"top", "TT"}, {"a", "G" + kTen.substr(1)}, {"b", "T" + kTen.substr(1)}},
         {"top>a2", "top>b3"},
         tails,
         false,
         "0:TT 1:G" + kTen.substr(1) + " 2:T" + kTen.substr(1) + " | 0>1:2 0>2:3 | next 3"},
        {"identical tails of 10 bases collapse into one copy reached with multiplicity 1",
         {{"top", "TT"}, {"a", kTen}, {"b", kTen}},
         {"top>a2", "top>b3"},
         tails,
         true,
         "0:TT 3:" + kTen + " | 0>3:1 | next 5"},
        {"a tail that is a prefix of the other: an empty suffix vertex ends both",
         {{"top", "TT"}, {"a", kTen}, {"b", kTen + "G"}},
         {"top>a2", "top>b3"},
         tails,
         true,
         "0:TT 5:G 3:" + kTen + " 4: | 0>3:1 3>4:2 3>5:3 5>4:0 | next 6"},
    });
}

// Tries the split at the one vertex named bot, so a case can tell a refusal there from a scan that
// finds work elsewhere.
bool suffixAt(Built& b) { return GRAPH::splitCommonSuffix(b.graph, b["bot"]); }
// The scan picks its own vertices. It must reach the same result as the direct call, and end
// although the split has added vertices to the graph.
bool suffixScan(Built& b) { return GRAPH::splitSuffixes(b.graph); }
// Merging needs every predecessor to spell the same sequence and to have an incoming edge, as the
// declined case with pc shows; without one, the path starting at pc would have no source left to
// start from.
bool identicalAt(Built& b) { return GRAPH::mergeIdenticalPredecessors(b.graph, b["bot"]); }
bool identicalScan(Built& b) { return GRAPH::mergeSuffixes(b.graph); }

TEST(SeqGraphSimplify, SuffixesAndIdenticalPredecessors) {
    // The ids are x 0, a 1, y 2, b 3 and bot 4. The template of the shared suffix GTT takes 5 and
    // is not kept, then come the GTT copy for a (6), its remainder AC (7) and the GTT copy for b
    // (8). Each predecessor gets a copy of its own; the split does not merge them. The weights 2,
    // 3, 4 and 5 stay on the outer edges, and the new edge from AC to its copy carries 1.
    const V acgtt = {{"x", "CA"}, {"a", "ACGTT"}, {"y", "TG"}, {"b", "GTT"}, {"bot", "CC"}};
    const std::string acgttSplit = "0:CA 2:TG 4:CC 6:GTT 7:AC 8:GTT | 7>6:1 6>4:4 0>7:2 8>4:5 2>8:3 | next 9";
    // pa, pb and pc join with bot into TTG + CA = TTGCA under id 8. The incoming weights 1, 2 and
    // 3 move to the new vertex, and the three 9s between the merged vertices vanish.
    const V three = {{"sa", "A"},   {"sb", "C"},   {"sc", "G"},   {"pa", "TTG"},
                     {"pb", "TTG"}, {"pc", "TTG"}, {"bot", "CA"}, {"out", "GG"}};
    // In the scan case sa feeds two of the merged vertices, so its weights add up to 1 + 2 = 3 on
    // one edge instead of leaving parallel edges. Two merges in a row draw ids 8 and 9 and take in
    // GG as well; sb has no edges there and stays as a lone vertex.
    runCases({
        {"ACGTT/GTT: the ids go to the first GTT copy, AC, the second GTT copy (after the template's)",
         acgtt,
         {"x>a2", "y>b3", "a>bot4", "b>bot5"},
         suffixAt,
         true,
         acgttSplit},
        {"the scan splits the same bottom once and tries the new vertices",
         acgtt,
         {"x>a2", "y>b3", "a>bot4", "b>bot5"},
         suffixScan,
         true,
         acgttSplit},
        {"the reference source made wholly of the suffix blocks the split; the template id is used",
         {{"a", "ACGTT"}, {"x", "CA"}, {"b", "GTT"}, {"bot", "CC"}, {"z", "AA"}},
         {"x>a2", "a>bot4", "b=bot5", "bot=z1"},
         suffixAt,
         false,
         "0:ACGTT 1:CA 2:GTT* 3:CC* 4:AA* | 1>0:2 0>3:4 2=3:5 3=4:1 | next 6"},
        {"any source made wholly of the suffix blocks the split, on the reference or off it",
         {{"a", "ACGTT"}, {"x", "CA"}, {"b", "GTT"}, {"bot", "CC"}, {"z", "AA"}},
         {"x>a2", "a>bot4", "b>bot5", "bot>z1"},
         suffixAt,
         false,
         "0:ACGTT 1:CA 2:GTT 3:CC 4:AA | 1>0:2 0>3:4 2>3:5 3>4:1 | next 6"},
        {"the same predecessor with an incoming edge is split, so its copy can merge",
         {{"a", "ACGTT"}, {"x", "CA"}, {"b", "GTT"}, {"bot", "CC"}, {"z", "AA"}, {"w", "T"}},
         {"x>a2", "a>bot4", "w>b3", "b>bot5", "bot>z1"},
         suffixAt,
         true,
         "1:CA 3:CC 4:AA 5:T 7:GTT 8:AC 9:GTT | 3>4:1 8>7:1 7>3:4 1>8:2 9>3:5 5>9:3 | next 10"},
        {"a predecessor that also follows the bottom blocks the split before the template",
         acgtt,
         {"x>a2", "y>b3", "a>bot4", "b>bot5", "bot>b1"},
         suffixAt,
         false,
         "0:CA 1:ACGTT 2:TG 3:GTT 4:CC | 0>1:2 2>3:3 1>4:4 3>4:5 4>3:1 | next 5"},
        {"predecessors that are all the suffix are left alone",
         {{"x", "CA"}, {"a", "GTT"}, {"y", "TG"}, {"b", "GTT"}, {"bot", "CC"}},
         {"x>a2", "y>b3", "a>bot4", "b>bot5"},
         suffixAt,
         false,
         "0:CA 1:GTT 2:TG 3:GTT 4:CC | 0>1:2 2>3:3 1>4:4 3>4:5 | next 6"},
        {"three identical predecessors merge with the bottom",
         three,
         {"sa>pa1", "sb>pb2", "sc>pc3", "pa>bot9", "pb>bot9", "pc>bot9", "bot>out4"},
         identicalAt,
         true,
         "0:A 1:C 2:G 7:GG 8:TTGCA | 0>8:1 1>8:2 2>8:3 8>7:4 | next 9"},
        {"merged through the scan, with two predecessors sharing one source",
         three,
         {"sa>pa1", "sa>pb2", "sc>pc3", "pa>bot9", "pb>bot9", "pc>bot9", "bot>out4"},
         identicalScan,
         true,
         "0:A 1:C 2:G 9:TTGCAGG | 0>9:3 2>9:3 | next 10"},
        {"a predecessor without an incoming edge blocks the merge",
         three,
         {"sa>pa1", "sb>pb2", "pa>bot9", "pb>bot9", "pc>bot9", "bot>out4"},
         identicalAt,
         false,
         "0:A 1:C 2:G 3:TTG 4:TTG 5:TTG 6:CA 7:GG | 0>3:1 1>4:2 3>6:9 4>6:9 5>6:9 6>7:4 | next 8"},
    });
}

// In the first case AC, G and T become ACGT with the outer weights 2 and 7, while the inner 5 and
// 6 are dropped. TT stays out because it branches, and CC because two edges enter it.
TEST(SeqGraphSimplify, Chains) {
    // The empty and the one-vertex chain share a case: the second call runs only if the first
    // returned false, and the expected false then covers both.
    runCases({
        {"a chain after a branch is merged; a lone vertex is no chain",
         {{"x", "TT"}, {"a", "AC"}, {"b", "G"}, {"c", "T"}, {"w", "A"}, {"y", "CC"}},
         {"x>a2", "x>w1", "a>b5", "b>c6", "c>y7", "w>y1"},
         [](Built& b) { return GRAPH::zipChains(b.graph); },
         true,
         "0:TT 4:A 5:CC 6:ACGT | 0>4:1 4>5:1 6>5:7 0>6:2 | next 7"},
        {"a reference flag change ends a chain",
         {{"x", "TT"}, {"a", "AC"}, {"b", "G"}, {"c", "T"}},
         {"x>a1", "a>b1", "b=c1"},
         [](Built& b) { return GRAPH::zipChains(b.graph); },
         true,
         "2:G* 3:T* 4:TTAC | 2=3:1 4>2:1 | next 5"},
        {"mergeChain leaves an empty chain and a one-vertex chain alone",
         {{"x", "TT"}, {"a", "AC"}},
         {"x>a1"},
         [](Built& b) { return GRAPH::mergeChain(b.graph, {}) || GRAPH::mergeChain(b.graph, {b["x"]}); },
         false,
         "0:TT 1:AC | 0>1:1 | next 2"},
        {"mergeChain keeps the outer edges and drops the inner multiplicities",
         {{"s", "G"}, {"x", "TT"}, {"a", "AC"}, {"t", "C"}},
         {"s=x4", "x>a9", "a>t3"},
         [](Built& b) {
             // The vertices are listed from first to last. TT and AC become TTAC, which keeps 4
             // from the incoming edge and 3 from the outgoing one; the 9 between them is lost. The
             // reference edge from s makes the new vertex a reference vertex.
             return GRAPH::mergeChain(b.graph, {b["x"], b["a"]});
         },
         true,
         "0:G* 3:C 4:TTAC* | 4>3:3 0=4:4 | next 5"},
    });
}

// The messages are compared as well as the types, so a different runtime_error thrown earlier
// can't pass for the expected one.
TEST(SeqGraphSimplify, MisuseErrors) {
    Built b(V{{"a", "A"}, {"b", "C"}});
    std::vector<SeqGraph::Vertex> one{b["a"]};
    // The inner catch checks the message and rethrows, which lets EXPECT_THROW check the type and
    // also fail when nothing is thrown.
    EXPECT_THROW(
        {
            try {
                GRAPH::SplitSharedSequence s(b.graph, one);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "number of toSplits < 2");
                throw;
            }
        },
        std::runtime_error);
    std::vector<SeqGraph::Vertex> two{b["a"], b["b"]};
    // Two vertices are enough for the constructor. No split has been computed yet, so apply has to
    // stop at the absent split graph before it uses the null top and bottom.
    GRAPH::SplitSharedSequence s(b.graph, two);
    try {
        s.apply(SeqGraph::nullVertex(), SeqGraph::nullVertex());
        // Reached only if the call returned; otherwise a missing exception would let the test pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "splitGraph is NULL");
    }
    try {
        GRAPH::splitCommonSuffix(b.graph, SeqGraph::nullVertex());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "v is NULL_Vertex");
    }
}

// ---- the outer loop ----

// Adds one vertex: a change that ids make visible.
void grow(SeqGraph& g) {
    GRAPH::SeqStringVertex v;
    v.sequence = "A";
    // Drawing the id from the graph's own counter keeps ids unique and below it, as the
    // consistency check demands.
    v.id = (*g.vertexCounter)++;
    g.addVertex(v);
}

// Passes are numbered from 0, so a case expecting n calls ends after pass n - 1. The loop ends at
// the limit, on a pass that returns false, or when the graph equals the snapshot of the pass
// before; a large limit leaves the last two.
TEST(SeqGraphSimplify, PassLimitsAndSnapshots) {
    struct Case {
        const char* name;
        int32_t limit;
        // What the pass does to the graph on pass i; its result is "changed".
        std::function<bool(SeqGraph&, int32_t)> pass;
        // The number of passes run, which shows where the loop stopped.
        int calls;
    };
    // Comparison starts after pass 7, so a graph that is already stable takes 8 calls. If passes 0
    // to 9 each add a vertex, pass 10 is the first to match the one before it, which makes 11
    // calls.
    const std::vector<Case> cases = {
        {"limit 0 only zips", 0, [](SeqGraph& g, int32_t) { return grow(g), true; }, 0},
        {"limit 1 runs one pass", 1, [](SeqGraph& g, int32_t) { return grow(g), true; }, 1},
        {"limit 101 ends after pass 100 without the error", 101, [](SeqGraph& g, int32_t) { return grow(g), true; },
         101},
        {"a pass that changes nothing ends the loop", 2147483647,
         [](SeqGraph& g, int32_t i) { return i < 3 ? (grow(g), true) : false; }, 4},
        {"claimed changes that leave the graph as it was: first compared after pass 7", 2147483647,
         [](SeqGraph&, int32_t) { return true; }, 8},
        {"changes until pass 9: pass 10 equals the snapshot of pass 9", 2147483647,
         [](SeqGraph& g, int32_t i) { return i <= 9 ? (grow(g), true) : true; }, 11},
        {"sequences are not compared", 2147483647,
         [](SeqGraph& g, int32_t) {
             // The graph really changes on each pass, but the snapshot doesn't see sequences, so
             // this stops after 8 calls like an idle pass.
             g.vertexData(*boost::vertices(g).first).sequence += "C";
             return true;
         },
         8},
        {"multiplicities are compared", 2147483647,
         [](SeqGraph& g, int32_t i) {
             // Pass 11 is the last to raise the multiplicity, so pass 12 finds it unchanged and is
             // the 13th call.
             if (i < 12) g.edgeData(*boost::edges(g).first).multiplicity += 1;
             return true;
         },
         13},
        {"reference flags are compared", 2147483647,
         [](SeqGraph& g, int32_t i) {
             // Pass 7 sets the flag and so differs from the snapshot before it; pass 8 matches,
             // which makes 9 calls instead of 8.
             if (i == 7) g.edgeData(*boost::edges(g).first).isRef = true;
             return true;
         },
         9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A vertex that branches to two ends contains no chain, so the zipping before the loop
        // leaves the vertices and edges that the passes reach for.
        Built b({{"a", "AC"}, {"b", "G"}, {"c", "T"}}, {"a>b1", "a>c1"});
        int calls = 0;
        GRAPH::simplifyGraphWith(false, b.graph, "p_", c.limit,
                                 [&](SeqGraph& g, int32_t i, const std::string& prefix, bool dump) {
                                     // `calls` is raised only after this check, so it equals the
                                     // index of the current pass. The prefix and the dump flag
                                     // must arrive as they were given.
                                     EXPECT_EQ(i, calls);
                                     EXPECT_EQ(prefix, "p_");
                                     EXPECT_FALSE(dump);
                                     ++calls;
                                     return c.pass(g, i);
                                 });
        EXPECT_EQ(calls, c.calls);
    }
}

// The cases fix what counts as a change for the outer loop: ids, edges with their ends, weights
// and flags, and the k-mer size, but neither sequences nor vertex flags.
TEST(SeqGraphSimplify, SnapshotEquality) {
    struct Case {
        const char* name;
        std::function<void(Built&)> change;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](Built&) {}, true},
        {"a sequence", [](Built& b) { b.graph.vertexData(b["b"]).sequence = "TTT"; }, true},
        {"a vertex flag", [](Built& b) { b.graph.vertexData(b["b"]).isRef = true; }, true},
        {"an id", [](Built& b) { b.graph.vertexData(b["b"]).id = 7; }, false},
        {"a multiplicity", [](Built& b) { b.graph.edgeData(*boost::edges(b.graph).first).multiplicity = 2; }, false},
        {"an edge flag", [](Built& b) { b.graph.edgeData(*boost::edges(b.graph).first).isRef = true; }, false},
        {"an edge target",
         [](Built& b) {
             // The edge to c is moved from a to b with the same weight and flag. Edge count and
             // edge data stay equal, so only the comparison of the ends can notice it.
             boost::remove_edge(b["a"], b["c"], b.graph);
             b.graph.addEdge(b["b"], b["c"], GRAPH::SimpleEdge(1, false));
         },
         false},
        {"the k-mer size", [](Built& b) { b.graph.kmerSize = 4; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built b({{"a", "AC"}, {"b", "G"}, {"c", "T"}}, {"a>b1", "a>c1"});
        // Taken before the change. It has to keep its own record of the graph, or the cases
        // expecting a difference would compare the graph with itself.
        const GRAPH::GraphSnapshot snapshot(b.graph);
        c.change(b);
        EXPECT_EQ(snapshot.equals(b.graph), c.equal);
    }
}

// Restores the working directory at scope end.
struct InDir {
    std::string previous;
    explicit InDir(const std::string& dir) {
        char buf[4096];
        // If the directory can't be read, "." is kept, and the destructor then stays where it is.
        previous = getcwd(buf, sizeof buf) ? buf : ".";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    // The negation uses the result of chdir, which silences the unused-result warning that a cast
    // to void alone may not; a destructor has no good way to report the failure.
    ~InDir() { (void)!chdir(previous.c_str()); }
};

// With the limit out of reach and a graph that grows on each pass, only the guard against endless
// loops can end the call.
TEST(SeqGraphSimplify, EndlessPassesThrow) {
    for (bool dump : {false, true}) {
        SCOPED_TRACE(dump ? "dump" : "no dump");
        // Declared before the InDir, so it is destroyed after it: the working directory is left
        // before the temporary one goes away.
        TempDir dir;
        InDir in(dir.path());
        Built b(V{{"a", "AC"}});
        int calls = 0;
        testing::internal::CaptureStderr();
        try {
            GRAPH::simplifyGraphWith(dump, b.graph, "pre_", 2147483647,
                                     [&](SeqGraph& g, int32_t, const std::string&, bool) {
                                         ++calls;
                                         // A new id on each pass keeps the graph from ever
                                         // matching its last snapshot.
                                         grow(g);
                                         return true;
                                     });
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // The 3 is the k-mer size that Built gives its graph.
            EXPECT_STREQ(e.what(), "Infinite loop detected in simplification routines for kmer graph 3");
        }
        // Placed after the catch so that the capture ends whether or not the call threw; a capture
        // left open would swallow later output.
        const std::string err = testing::internal::GetCapturedStderr();
        // Passes 0 to 100 run before the error, which is why a limit of 101 ends the loop just in
        // time in the limit cases.
        EXPECT_EQ(calls, 101);
        // The file is expected in the current directory, under the prefix, exactly when dumps are
        // on. The warning names it without the prefix.
        EXPECT_EQ(access("pre_debugMeMark.dot", F_OK) == 0, dump);
        if (dump) {
            EXPECT_NE(err.find("WARN "), std::string::npos) << err;
            EXPECT_NE(err.find("Infinite loop detected in simpliciation routines.  Writing current graph to "
                               "debugMeMark.dot"),
                      std::string::npos)
                << err;
            // The exception leaves the graph as the last pass made it, so writing it again must
            // give the same bytes as the file.
            std::ostringstream dot;
            GRAPH::writeSeqGraphDot(b.graph, dot, 0, true);
            EXPECT_EQ(readFile("pre_debugMeMark.dot"), dot.str());
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(SeqGraphSimplify, DumpsOnStandardError) {
    // Nothing applies: the call zips, runs pass 0 with its five dumps, stops.
    Built b({{"x", "TT"}, {"b", "AC"}, {"c", "GA"}}, {"x>b2", "x>c3"});
    testing::internal::CaptureStderr();
    // The slash in the prefix comes out as an underscore in the dump names: r/1_ becomes r_1_.
    GRAPH::simplifyGraph(true, b.graph, "r/1_", 2147483647);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string graph =
        "digraph assemblyGraphs {\n"
        "\tSV_0_TT -> SV_1_AC [label=\"2\"];\n"
        "\tSV_0_TT -> SV_2_GA [label=\"3\"];\n"
        "\tSV_0_TT [label=\"TT\",shape=box]\n"
        "\tSV_1_AC [label=\"AC\",shape=box]\n"
        "\tSV_2_GA [label=\"GA\",shape=box]\n"
        "}\n";
    // Each dump is a name line followed by the graph, with the pass number 0 in the name. No step
    // changes anything, so all five show the same graph.
    std::string expected;
    for (const char* step : {"1", "2.diamonds", "2.tails", "3.split_suffix", "4.merge_suffix"})
        expected += std::string("r_1_simplifyGraph.0.") + step + ".dot\n" + graph;
    EXPECT_EQ(err, expected);

    // A graph that changes: every dump must be a graph that dot renders.
    Built d({{"top", "TT"}, {"a", "AGGT"}, {"b", "AGAT"}, {"bot", "CC"}, {"x", "TGTT"}, {"y", "GTT"}, {"end", "A"}},
            {"top>a3", "top>b5", "a>bot7", "b>bot2", "bot>x1", "bot>y1", "x>end1", "y>end1"});
    testing::internal::CaptureStderr();
    GRAPH::simplifyGraph(true, d.graph, "q_", 2147483647);
    const std::string dumps = testing::internal::GetCapturedStderr();
    // Stops the test here when dot can't be used, before the loop tries to run it.
    ASSERT_TRUE(requireProgram("dot"));
    size_t graphs = 0;
    for (size_t at = dumps.find("digraph"); at != std::string::npos; ++graphs) {
        const size_t next = dumps.find("digraph", at + 1);
        // The slice up to the next "digraph" also holds the name line of the following dump.
        // Cutting after the last closing brace removes it, since dot would not parse it.
        std::string text = dumps.substr(at, next == std::string::npos ? std::string::npos : next - at);
        text = text.substr(0, text.rfind("}\n") + 2);
        CommandResult r = run({"dot", "-Tsvg"}, text);
        EXPECT_EQ(r.status, 0) << r.err << text;
        EXPECT_NE(r.out.find("<svg"), std::string::npos);
        at = next;
    }
    // A graph that changes needs at least a second pass to find nothing left to do, and each pass
    // writes five dumps: 2 x 5 = 10, and the total divides by 5.
    EXPECT_GE(graphs, 10u);
    EXPECT_EQ(graphs % 5, 0u);
    EXPECT_EQ(seqGraphProblems(d.graph), "");
}

// ---- random graphs: the spelled path set survives ----

// Every sequence spelled from a vertex without incoming edges to one
// without outgoing edges (the graph is acyclic).
std::set<std::string> spelledPaths(const SeqGraph& g) {
    // A set, because merging identical branches reduces the number of paths but not the sequences
    // they spell. The walk visits each path separately, so its cost grows with their number, and a
    // cycle would keep it from ending.
    std::set<std::string> out;
    // The string is passed by value, so each branch extends its own copy. It is a std::function
    // because the lambda calls itself by name.
    std::function<void(SeqGraph::Vertex, std::string)> walk = [&](SeqGraph::Vertex v, std::string s) {
        s += g.vertexData(v).sequence;
        if (boost::out_degree(v, g) == 0) {
            out.insert(s);
            return;
        }
        for (auto [it, end] = boost::out_edges(v, g); it != end; ++it) walk(boost::target(*it, g), s);
    };
    // A lone vertex is both a start and an end and adds its own sequence.
    for (auto [it, end] = boost::vertices(g); it != end; ++it)
        if (boost::in_degree(*it, g) == 0) walk(*it, "");
    return out;
}

// A reference path of one-base vertices (a k-mer first) and a few variant
// paths: bubbles (substitutions, insertions, deletions), new sources that
// join the reference (shared suffixes) and tails that leave it.
struct RandomGraph {
    // The counter comes first, as the graph takes its address.
    int32_t counter = 0;
    SeqGraph graph{4, &counter};

    explicit RandomGraph(std::mt19937& rng) {
        auto base = [&] { return std::string(1, "ACGT"[rng() % 4]); };
        auto add = [&](const std::string& seq) {
            GRAPH::SeqStringVertex v;
            v.sequence = seq;
            v.id = counter++;
            return graph.addVertex(v);
        };
        // 12 to 31 reference vertices. The first spells four bases and the others one each, so the
        // reference is length + 3 bases long.
        const int length = 12 + int(rng() % 20);
        std::vector<SeqGraph::Vertex> ref;
        ref.push_back(add("ACGT"));
        for (int i = 1; i < length; ++i) {
            ref.push_back(add(base()));
            graph.addEdge(ref[i - 1], ref[i], GRAPH::SimpleEdge(1 + int(rng() % 5), true));
        }
        const int variants = 1 + int(rng() % 5);
        for (int k = 0; k < variants; ++k) {
            // Kind 0 is a bubble, 1 a deletion (no bases, just an edge that skips reference
            // vertices), 2 a new source and 3 a tail.
            const int kind = int(rng() % 4);
            // `from` is at most length - 4 and `to` lies 2 to 4 further on, so it can reach
            // length, one past the last vertex. Since `to` is always beyond `from + 1`, a deletion
            // never doubles a reference edge, and all edges lead forward, which keeps the graph
            // acyclic.
            const int from = int(rng() % (length - 3));
            const int to = from + 2 + int(rng() % 3);
            const int bases = kind == 1 ? 0 : 1 + int(rng() % 12);
            // A new source has no predecessor, so its first vertex gets no incoming edge; the
            // other kinds leave the reference at `from`.
            SeqGraph::Vertex prev = kind == 2 ? SeqGraph::nullVertex() : ref[from];
            for (int j = 0; j < bases; ++j) {
                // Repeat the reference now and then, so branches share bases.
                const SeqGraph::Vertex v =
                    add(rng() % 2 && from + 1 + j < length ? graph.vertexData(ref[from + 1 + j]).sequence : base());
                if (prev != SeqGraph::nullVertex())
                    graph.addEdge(prev, v, GRAPH::SimpleEdge(1 + int(rng() % 5), false));
                prev = v;
            }
            // A bubble whose `to` falls past the end becomes a tail as well, and a deletion there
            // adds nothing.
            if (kind == 3 || prev == SeqGraph::nullVertex() || to >= length) continue;  // a tail
            graph.addEdge(prev, ref[to], GRAPH::SimpleEdge(1 + int(rng() % 5), false));
        }
    }
};

TEST(SeqGraphSimplify, RandomGraphsKeepTheirPaths) {
    // A graph that never settles leaves its debug file here with dumps on.
    TempDir dir;
    InDir in(dir.path());
    // The same seeds run with and without dumps, because writing them must not affect the result.
    for (bool dump : {false, true}) {
        for (uint32_t seed = 1; seed <= 150; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << (dump ? " dump" : ""));
            std::mt19937 rng(seed);
            RandomGraph r(rng);
            ASSERT_EQ(seqGraphProblems(r.graph), "");
            const std::set<std::string> before = spelledPaths(r.graph);

            // Step by step, checking the graph after each transformation.
            std::mt19937 again(seed);
            RandomGraph s(again);
            // Zipped first, as the full simplification does before its passes.
            GRAPH::zipChains(s.graph);
            ASSERT_EQ(seqGraphProblems(s.graph), "");
            // The steps follow the order of the dumps within a pass, with another zip at the end.
            for (auto step : {GRAPH::mergeDiamonds, GRAPH::mergeTails, GRAPH::splitSuffixes, GRAPH::mergeSuffixes,
                              GRAPH::zipChains}) {
                // The result is ignored, since it depends on the seed whether a step finds
                // anything to do.
                step(s.graph);
                ASSERT_EQ(seqGraphProblems(s.graph), "");
                // Compared after each step, so a lost or invented path is pinned to the step that
                // caused it.
                ASSERT_EQ(spelledPaths(s.graph), before);
            }

            // Captured only to keep the dumps of 150 graphs out of the test output.
            if (dump) testing::internal::CaptureStderr();
            GRAPH::simplifyGraph(dump, r.graph, "t_", 2147483647);
            if (dump) testing::internal::GetCapturedStderr();
            EXPECT_EQ(seqGraphProblems(r.graph), "");
            EXPECT_EQ(spelledPaths(r.graph), before);
            // A fixed point: one more pass changes nothing.
            EXPECT_FALSE(GRAPH::simplifyPass(r.graph, 0, "t_", false));
        }
    }
}

}  // namespace

}  // namespace SeqGraphSimplify_test
