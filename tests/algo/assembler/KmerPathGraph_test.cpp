// The k-mer path graph: its primitives, walks and dump as one table of
// hand-built graphs named by their k-mers' bases; growing a graph by one
// k-mer size as a second table; growth from k to k + n against threading the
// reads directly at k + n; and every walk over a ladder of 100,000 k-mers on
// a pool thread.
#include "algo/assembler/KmerPathGraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerGraph.h"
#include "algo/assembler/KmerPathGraphBuild.h"
#include "algo/assembler/ReadThreading.h"
#include "base/coop/thread_coop.h"

namespace KmerPathGraph_test {

using GRAPH::KmerPathGraph;

namespace {

// A sequence list over texts it owns; the reference first.
struct Seqs {
    std::deque<std::string> texts;
    GRAPH::ReadSequenceList list;

    const uint8_t* keep(const std::string& s) {
        texts.push_back(s);
        return reinterpret_cast<const uint8_t*>(texts.back().data());
    }
    // "TEXT" for a reference, "r:TEXT" for a read, "r:TEXT@a-b" for a read
    // whose usable bases are [a, b).
    void add(const std::string& item) {
        if (item.rfind("r:", 0) != 0) {
            list.appendEntry("ref", GRAPH::kUnnamedSample, keep(item), 0, int(item.size()), 1, true);
            return;
        }
        std::string text = item.substr(2);
        int start = 0, stop = int(text.size());
        if (const size_t at = text.find('@'); at != std::string::npos) {
            start = std::stoi(text.substr(at + 1));
            stop = std::stoi(text.substr(text.find('-', at) + 1));
            text.resize(at);
        }
        list.appendEntry("r", "s1", keep(text), start, stop, 1, false);
    }
};

// A path graph written as its paths, "=SEQ" for a reference path and
// ">SEQ" for another, each joining the k-mers of its first and last k
// bases; k-mers are numbered in order of first appearance, and a k-mer is a
// reference k-mer when it occurs in a reference sequence. Occurrences come
// from scanning the whole bases of every sequence, usable or not, so that a
// case can hold occurrences outside an entry's [start, stop). Each k-mer
// gets two evidence records, its reference and its other occurrences, in
// the order of the k-mers' bases.
struct HandGraph {
    Seqs seqs;
    KmerPathGraph g;
    std::map<std::string, int> index;

    int kmer(const std::string& text) {
        auto [it, added] = index.emplace(text, int(g.kmers.size()));
        if (added) g.addKmer();
        return it->second;
    }

    void build(int k, const std::vector<std::string>& paths, const std::vector<std::string>& sequences,
               const std::string& source, const std::string& sink) {
        for (const std::string& s : sequences) seqs.add(s);
        g.clear(k);
        for (const std::string& p : paths) {
            std::string seq = p.substr(1);
            const int a = kmer(seq.substr(0, size_t(k)));
            const int b = kmer(seq.substr(seq.size() - size_t(k)));
            g.addPath(a, b, seq, p[0] == '=');
        }
        for (const auto& [text, j] : index) {
            GRAPH::KmerNode& node = g.kmers[size_t(j)];
            const int refRecord = g.newEvidence(k), readRecord = g.newEvidence(k);
            for (const GRAPH::ReadSequence& e : seqs.list.sequences) {
                const std::string& bases = seqs.texts[size_t(&e - seqs.list.sequences.data())];
                for (size_t x = 0; x + size_t(k) <= bases.size(); ++x) {
                    if (bases.compare(x, size_t(k), text) != 0) continue;
                    g.evidence[size_t(e.isRef ? refRecord : readRecord)].occurrences.emplace_back(&e, int32_t(x));
                    if (e.isRef) node.isRef = 1;
                }
            }
            node.refEvidence = node.isRef ? refRecord : -1;
            node.readEvidence = readRecord;
        }
        if (!source.empty()) {
            g.ref_source = index.at(source);
            g.ref_sink = index.at(sink);
            g.set_refidx_start_end();
        }
    }
};

// print's text on f and its messages on standard error.
struct Printed {
    std::string text, messages;
};
Printed printed(const KmerPathGraph& g) {
    char* buffer = nullptr;
    size_t length = 0;
    FILE* f = open_memstream(&buffer, &length);
    testing::internal::CaptureStderr();
    g.print(f);
    Printed out;
    out.messages = testing::internal::GetCapturedStderr();
    std::fclose(f);
    out.text.assign(buffer, length);
    std::free(buffer);
    return out;
}

// The k bases of k-mer i, read from a valid path at it; "#i" without one.
std::string kmerText(const KmerPathGraph& g, int32_t i) {
    for (const GRAPH::KmerPath& p : g.paths) {
        if (p.not_valid) continue;
        if (p.startKmer == i) return p.seq.substr(0, size_t(g.k));
        if (p.endKmer == i) return p.seq.substr(p.seq.size() - size_t(g.k));
    }
    return "#" + std::to_string(i);
}

// The valid paths in index order ("=SEQ" or ">SEQ"), the reference ends,
// the occurrences the valid k-mers hold in the reference and in the reads,
// and the isolated haplotypes.
std::string describe(const KmerPathGraph& g, const std::vector<HaplotypeInfo>& isolated = {}) {
    std::string out;
    for (const GRAPH::KmerPath& p : g.paths)
        if (!p.not_valid) out += (p.isRef ? "=" : ">") + p.seq + " ";
    out += "src:" + kmerText(g, g.ref_source) + " sink:" + kmerText(g, g.ref_sink);
    size_t refs = 0, reads = 0;
    for (const GRAPH::KmerNode& node : g.kmers) {
        if (node.not_valid) continue;
        if (node.refEvidence >= 0) refs += g.evidence[size_t(node.refEvidence)].occurrences.size();
        if (node.readEvidence >= 0) reads += g.evidence[size_t(node.readEvidence)].occurrences.size();
    }
    out += " occ:" + std::to_string(refs) + "/" + std::to_string(reads);
    for (const HaplotypeInfo& h : isolated) out += " iso:" + h.bases;
    return out;
}

struct GraphCase {
    const char* name;
    int k;
    std::vector<std::string> paths;
    std::vector<std::string> sequences;
    const char* source;  // "" leaves the reference ends unset
    const char* sink;
    std::function<std::string(KmerPathGraph&)> op;
    const char* want;          // what op returns
    const char* wantDump;      // the dump after op; null when not checked
    const char* wantMessages;  // print's consistency messages
};

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string evidenceAfterClear(KmerPathGraph& g) {
    static const GRAPH::ReadSequence entry{};
    for (int i = 0; i < 5; ++i) g.evidence[size_t(g.newEvidence(3))].occurrences.emplace_back(&entry, i);
    g.clear(4);
    std::string out;
    for (int i = 0; i < 7; ++i) {
        const int r = g.newEvidence(4);
        const GRAPH::KmerEvidence& e = g.evidence[size_t(r)];
        out += std::to_string(r) + (e.occurrences.empty() && e.kmerLength == 4 ? " " : "! ");
    }
    return out;
}

// A bubble from AAC to CGT at k = 3: the reference with n filler bases,
// a non-reference path with m.
std::vector<std::string> bubble(int n, int m) {
    return {"=AAC" + std::string(size_t(n), 'C') + "CGT", ">AAC" + std::string(size_t(m), 'G') + "CGT"};
}
std::vector<std::string> bubbleRef(int n) { return {"AAC" + std::string(size_t(n), 'C') + "CGT"}; }
std::string longIndel(KmerPathGraph& g) { return boolText(g.hasLongIndel(100)); }

TEST(KmerPathGraph, PrimitivesWalksAndDump) {
    const auto mergeChains = [](KmerPathGraph& g) {
        g.mergeChains();
        return std::string();
    };
    const auto hasLoop = [](KmerPathGraph& g) { return boolText(g.hasLoop()); };
    const auto next = [](KmerPathGraph& g) { return std::to_string(g.nextTopologyChange(50)); };
    const GraphCase cases[] = {
        {"pathOfKPlusOneBases",
         3,
         {},
         {},
         "",
         "",
         [](KmerPathGraph& g) {
             g.clear(3);
             g.addKmer();
             g.addKmer();
             std::string seq = "ACGT";
             g.addPath(0, 1, seq, true);
             return "left '" + seq + "'";
         },
         "left ''",
         "PathGraph_K3_KC2_EC1_RS-1_RE-1{\nP0[0(-1) ACGT 1(-1)]R \n> V0(-1)[-1,-1] > 0\n0 > V1(-1)[-1,-1] >\n}\n",
         ""},
        {"evidenceReusedHighestFirst",
         3,
         {},
         {},
         "",
         "",
         evidenceAfterClear,
         "4 3 2 1 0 5 6 ",
         "PathGraph_K4_KC0_EC0_RS-1_RE-1{\n}\n",
         ""},
        // AAC -> CCG -> GGT -> GTT along the reference AACCGGTT.
        {"chainCollapsesIntoOnePath",
         3,
         {"=AACCG", "=CCGGT", "=GGTT"},
         {"AACCGGTT"},
         "AAC",
         "GTT",
         mergeChains,
         "",
         "PathGraph_K3_KC2_EC1_RS0_RE3{\nP0[0(0) AACCGGTT 3(5)]R \n> V0(0)[0,1]RS > 0\n0 > V3(5)[6,7]RE >\n}\n",
         ""},
        {"chainWithANonReferencePartIsNotReference",
         3,
         {"=AACCG", ">CCGGT", "=GGTT"},
         {"AACCGGTT"},
         "AAC",
         "GTT",
         mergeChains,
         "",
         "PathGraph_K3_KC2_EC1_RS0_RE3{\nP0[0(0) AACCGGTT 3(5)]  \n> V0(0)[0,1]RS > 0\n0 > V3(5)[6,7]RE >\n}\n",
         ""},
        // The paths in the order middle, first, last: the chain ends under
        // index 0 from either side.
        {"chainSurvivesUnderTheSmallestIndex",
         3,
         {"=CCGGT", "=AACCG", "=GGTT"},
         {"AACCGGTT"},
         "AAC",
         "GTT",
         mergeChains,
         "",
         "PathGraph_K3_KC2_EC1_RS2_RE3{\nP0[2(0) AACCGGTT 3(5)]R \n> V2(0)[0,1]RS > 0\n0 > V3(5)[6,7]RE >\n}\n",
         ""},
        // Both reference ends pass one path through; neither is merged.
        {"referenceEndsNeverMerged",
         3,
         {">TTAAC", "=AACCGGT", ">GGTCC"},
         {"AACCGGT"},
         "AAC",
         "GGT",
         mergeChains,
         "",
         "PathGraph_K3_KC4_EC3_RS1_RE2{\nP0[0(-1) TTAAC 1(0)]  \nP1[1(0) AACCGGT 2(4)]R \nP2[2(4) GGTCC 3(-1)]  \n"
         "> V0(-1)[-1,7] > 0\n0 > V1(0)[0,1]RS > 1\n1 > V2(4)[2,3]RE > 2\n2 > V3(-1)[-1,5] >\n}\n",
         ""},
        // A k-mer whose only in- and out-path is one path back to itself
        // keeps it.
        {"selfPathIsNotMerged",
         3,
         {"=AACCG", ">TTGATTG"},
         {"AACCG"},
         "AAC",
         "CCG",
         mergeChains,
         "",
         "PathGraph_K3_KC3_EC2_RS0_RE1{\nP0[0(0) AACCG 1(2)]R \nP1[2(-1) TTGATTG 2(-1)]  \n> V0(0)[0,1]RS > 0\n"
         "0 > V1(2)[2,3]RE >\n1 > V2(-1)[-1,5] > 1\n}\n",
         ""},
        {"loopOnASelfPath",
         3,
         {"=AACCG", ">CCGTCCG", "=CCGGT"},
         {"AACCGGT"},
         "AAC",
         "GGT",
         hasLoop,
         "true",
         "PathGraph_K3_KC3_EC3_RS0_RE2{\nP0[0(0) AACCG 1(2)]R \nP1[1(2) CCGTCCG 1(2)] L\nP2[1(2) CCGGT 2(4)]R \n"
         "> V0(0)[0,1]RS > 0\n0 1 > V1(2)[2,3]R > 1 2\n2 > V2(4)[4,5]RE >\n}\n",
         ""},
        {"noLoop", 3, {"=AACCG", ">AACTTCCG", "=CCGGT"}, {"AACCGGT"}, "AAC", "GGT", hasLoop, "false", nullptr, ""},
        // The reference AAC + n C's + CGT, distance n + 3 between the ends.
        {"insertionOf101IsLong", 3, bubble(20, 121), bubbleRef(20), "AAC", "CGT", longIndel, "true", nullptr, ""},
        {"insertionOf100IsNot", 3, bubble(20, 120), bubbleRef(20), "AAC", "CGT", longIndel, "false", nullptr, ""},
        {"deletionOf101IsLong", 3, bubble(150, 49), bubbleRef(150), "AAC", "CGT", longIndel, "true", nullptr, ""},
        {"deletionOf100IsNot", 3, bubble(150, 50), bubbleRef(150), "AAC", "CGT", longIndel, "false", nullptr, ""},
        // The insertion split at a non-reference k-mer, which takes its
        // position from the walk.
        {"insertionOverTwoPathsIsLong",
         3,
         {"=AACCCCCGT", ">AAC" + std::string(60, 'G') + "TAT", ">TAT" + std::string(41, 'G') + "CGT"},
         {"AACCCCCGT"},
         "AAC",
         "CGT",
         longIndel,
         "true",
         nullptr,
         ""},
        {"insertionOverTwoPathsWithin",
         3,
         {"=AACCCCCGT", ">AAC" + std::string(60, 'G') + "TAT", ">TAT" + std::string(40, 'G') + "CGT"},
         {"AACCCCCGT"},
         "AAC",
         "CGT",
         longIndel,
         "false",
         nullptr,
         ""},
        {"noJoinBeforeASplit", 3, {"=AACCGT", ">AACTCGT"}, {"AACCGT"}, "AAC", "CGT", next, "50", nullptr, ""},
        // Two bubbles joined by the 7-base path GGTTAAC.
        {"shortestPathFromAJoinToASplit",
         3,
         {"=AACGGT", ">AACTGGT", "=GGTTAAC", "=AACCGT", ">AACTCGT"},
         {"AACGGTTAACCGT"},
         "AAC",
         "CGT",
         next,
         "7",
         nullptr,
         ""},
        {"aKmerThatJoinsAndSplits",
         3,
         {"=AACGGT", ">AACTGGT", "=GGTCGT", ">GGTACGT"},
         {"AACGGTCGT"},
         "AAC",
         "CGT",
         next,
         "3",
         nullptr,
         ""},
        // AAC occurs twice in the reference: no S; CTT once: E.
        {"sourceOccurringTwiceGetsNoS",
         3,
         {"=AACGAACTT"},
         {"AACGAACTT"},
         "AAC",
         "CTT",
         [](KmerPathGraph&) { return std::string(); },
         "",
         "PathGraph_K3_KC2_EC1_RS0_RE1{\nP0[0(0) AACGAACTT 1(6)]R \n> V0(0)[0,1]R > 0\n0 > V1(6)[2,3]RE >\n}\n",
         ""},
        // Path 0 claims to end at k-mer 2, path 1 is marked removed, and
        // k-mer 2 lists path 0 as leaving it.
        {"inconsistentListsReported",
         3,
         {"=AACCG", "=CCGGT"},
         {"AACCGGT"},
         "AAC",
         "GGT",
         [](KmerPathGraph& g) {
             g.paths[0].endKmer = 2;
             g.paths[1].not_valid = 1;
             g.kmers[2].outPaths.push_back(0);
             return std::string();
         },
         "",
         "PathGraph_K3_KC3_EC1_RS0_RE2{\nP0[0(0) AACCG 2(4)]R \n> V0(0)[0,1]RS > 0\n0 > V1(2)[2,3]R > 1\n"
         "1 > V2(4)[4,5]RE > 0\n}\n",
         "error : in edge 0 of kmer 1 , end kmer id is 2\nerror : in edge 1 of kmer 1 is not valid\n"
         "error : in edge 1 of kmer 2 is not valid\nerror : in edge 0 of kmer 2 , start kmer id is 0\n"},
    };
    for (const GraphCase& c : cases) {
        SCOPED_TRACE(c.name);
        HandGraph h;
        h.build(c.k, c.paths, c.sequences, c.source, c.sink);
        EXPECT_EQ(c.op(h.g), c.want);
        const Printed p = printed(h.g);
        if (c.wantDump) {
            EXPECT_EQ(p.text, c.wantDump);
        }
        EXPECT_EQ(p.messages, c.wantMessages);
    }

    // A path of exactly k bases stops the process at the first check.
    EXPECT_DEATH(
        {
            KmerPathGraph g;
            g.clear(3);
            std::string seq = "ACG";
            g.addPath(5, 6, seq, false);
        },
        "Assertion failed: \\(int\\)curr.seq.size\\(\\)>k");
    EXPECT_DEATH(
        {
            KmerPathGraph g;
            g.set_refidx_start_end();
        },
        "Assertion failed: ref_source >= 0");
}

struct GrowCase {
    const char* name;
    std::vector<std::string> paths;  // at k = 3
    std::vector<std::string> sequences;
    const char* source;
    const char* sink;
    bool addIsolated;
    bool connect;
    const char* want;  // describe() of the grown graph
};

// One reference path GGATCC beside a non-reference k-mer CGT with one
// in-path and three out-paths.
const std::vector<std::string> kFan = {"=GGATCC", ">TACGT", ">CGTAG", ">CGTCA", ">CGTGA"};

TEST(KmerPathGraph, GrowingByOneKmerSize) {
    const GrowCase cases[] = {
        {"pathOfKPlusOneBecomesIsolated",
         {"=ACGT"},
         {"ACGT"},
         "ACG",
         "CGT",
         true,
         true,
         "src:#0 sink:#0 occ:0/0 iso:ACGT"},
        {"isolatedWithoutHaplotype", {"=ACGT"}, {"ACGT"}, "ACG", "CGT", false, true, "src:#0 sink:#0 occ:0/0"},
        // In-paths into CGT after A and T, out-paths before A and G; the
        // reads join A to G and T to A only.
        {"crossedReadSupport",
         {"=GGATCC", ">AACGT", ">TTCGT", ">CGTAA", ">CGTGG"},
         {"GGATCC", "r:ACGTG", "r:TCGTA"},
         "GGA",
         "TCC",
         false,
         true,
         "=GGATCC >AACGTGG >TTCGTAA src:GGAT sink:ATCC occ:2/0"},
        {"singleInPathLinkedToEveryOutPath",
         kFan,
         {"GGATCC"},
         "GGA",
         "TCC",
         false,
         true,
         "=GGATCC >TACGT >ACGTAG >ACGTCA >ACGTGA src:GGAT sink:ATCC occ:2/0"},
        {"withoutConnectNothingUnsupported",
         kFan,
         {"GGATCC"},
         "GGA",
         "TCC",
         false,
         false,
         "=GGATCC >TACGT >CGTAG >CGTCA >CGTGA src:GGAT sink:ATCC occ:2/0"},
        {"withoutConnectTheReadSupportedPair",
         kFan,
         {"GGATCC", "r:TACGTCA"},
         "GGA",
         "TCC",
         false,
         false,
         "=GGATCC >TACGTCA >CGTAG >CGTGA src:GGAT sink:ATCC occ:2/2"},
        {"withConnectAndARead",
         kFan,
         {"GGATCC", "r:TACGTCA"},
         "GGA",
         "TCC",
         false,
         true,
         "=GGATCC >TACGT >ACGTAG >ACGTCA >ACGTGA src:GGAT sink:ATCC occ:2/3"},
        // The occurrences of CGT at 2 and TCA at 4 run past the read's
        // usable end at 4, those of TAC at 0 and CGT at 2 start before its
        // usable start at 3: neither links, and neither is carried.
        {"occurrencePastTheEndIgnored",
         kFan,
         {"GGATCC", "r:TACGTCA@0-4"},
         "GGA",
         "TCC",
         false,
         false,
         "=GGATCC >TACGT >CGTAG >CGTCA >CGTGA src:GGAT sink:ATCC occ:2/1"},
        {"occurrenceBeforeTheStartIgnored",
         kFan,
         {"GGATCC", "r:TACGTCA@3-7"},
         "GGA",
         "TCC",
         false,
         false,
         "=GGATCC >TACGT >CGTAG >CGTCA >CGTGA src:GGAT sink:ATCC occ:2/1"},
        // The reference ends have a single in-path and a single out-path;
        // nothing spans them.
        {"referenceEndsNotLinkedBySingleRule",
         {"=GGATCC", ">TTGGA", ">TCCAA"},
         {"GGATCC"},
         "GGA",
         "TCC",
         false,
         true,
         "=GGATCC >TTGGA >TCCAA src:GGAT sink:ATCC occ:2/0"},
        // Neither path from GGA is marked as the reference's: the reference's
        // own bases put the source on GGAT and the sink on ATCC.
        {"referenceStartMovesTheSource",
         {">GGACC", ">GGATCC"},
         {"GGATCC"},
         "GGA",
         "TCC",
         false,
         true,
         ">GGACC >GGATCC src:GGAT sink:ATCC occ:2/0"},
        // At CGT the reference joins AAC..  to ..TTG, a read GGC.. to both
        // out-paths: only the reference's link is a reference path.
        {"onlyTheReferencesLinkIsReference",
         {"=AACGT", ">GGCGT", "=CGTTG", ">CGTAA"},
         {"AACGTTG", "r:GCGTT", "r:GCGTA"},
         "AAC",
         "TTG",
         false,
         true,
         "=AACGTT >GGCGT =CGTTG >GCGTAA >GCGTT src:AACG sink:GTTG occ:3/3"},
    };
    for (const GrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        HandGraph h;
        h.build(3, c.paths, c.sequences, c.source, c.sink);
        KmerPathGraph grown;
        std::vector<HaplotypeInfo> isolated;
        GRAPH::fixupKmerPathGraph(h.g, grown, isolated, c.addIsolated, false, c.connect);
        EXPECT_EQ(grown.k, 4);
        EXPECT_EQ(describe(grown, isolated), c.want);
        EXPECT_EQ(printed(grown).messages, "");
        for (const HaplotypeInfo& hap : isolated)
            EXPECT_TRUE(hap.score == 0 && !hap.isRef && !hap.fromRefSource && !hap.toRefSink);
    }
}

// A k-mer graph threaded from sequences, with its factory and builder.
struct Threaded {
    std::unique_ptr<KMerFactory> factory = std::make_unique<KMerFactory>();
    std::unique_ptr<GRAPH::ReadSequenceKmerGraphBuilder> builder;
    std::unique_ptr<GRAPH::SeqKmerGraph> graph;
    int32_t counter = 0;

    Threaded(const GRAPH::ReadSequenceList& list, int k) {
        builder = std::make_unique<GRAPH::ReadSequenceKmerGraphBuilder>(k, factory.get(), &list, false, 1, true);
        graph = builder->buildGraphAllUnique(&counter, 0);
    }
    void convert(KmerPathGraph& into) const {
        GRAPH::convertKmerGraphToKmerPathGraph(*factory, *graph, into, *builder);
    }
    ~Threaded() {
        graph.reset();
        factory.reset();  // before the builder, as the assemblers do it
    }
};

// The debug text of one growth step, from the reference ACGT converted at
// k = 3 to a lone 4-mer.
TEST(KmerPathGraph, DebugTextOfAGrowthStep) {
    Seqs seqs;
    seqs.add("ACGT");
    KmerPathGraph graph, grown;
    Threaded(seqs.list, 3).convert(graph);
    std::vector<HaplotypeInfo> isolated;
    testing::internal::CaptureStderr();
    GRAPH::fixupKmerPathGraph(graph, grown, isolated, true, true, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prev kmerpath graph:\n"
              "PathGraph_K3_KC2_EC1_RS0_RE1{\n"
              "P0[0(0) ACGT 1(1)]R \n"
              "> V0(0)[0,2]RS > 0\n"
              "0 > V1(1)[1,3]RE >\n"
              "}\n"
              "After kmerpth add path:\n"
              "PathGraph_K4_KC1_EC0_RS0_RE0{\n"
              "> V0(-1)[-1,-1]RSE >\n"
              "}\n"
              "After kmerpath add connect path:\n"
              "PathGraph_K4_KC1_EC0_RS0_RE0{\n"
              "> V0(0)[2,-1]RSE >\n"
              "}\n"
              "remove iso kmer : ACGT\n"
              "After kmerpth merge path:\n"
              "PathGraph_K4_KC0_EC0_RS0_RE0{\n"
              "}\n");
    ASSERT_EQ(isolated.size(), 1u);
    EXPECT_EQ(isolated[0].bases, "ACGT");
    const HaplotypeInfo fresh;
    EXPECT_TRUE(fresh.score == 0 && fresh.bases.empty() && !fresh.isRef && fresh.fromRefSource && fresh.toRefSink);
}

// Every path from a k-mer without in-paths to one without out-paths,
// spelled with the k-base overlaps removed.
std::set<std::string> spell(const KmerPathGraph& g) {
    std::set<std::string> out;
    struct Step {
        int32_t kmer;
        std::string bases;
    };
    std::vector<Step> stack;
    for (size_t i = 0; i < g.kmers.size(); ++i) {
        const GRAPH::KmerNode& node = g.kmers[i];
        if (!node.not_valid && node.inPaths.empty()) stack.push_back({int32_t(i), ""});
    }
    while (!stack.empty()) {
        Step s = std::move(stack.back());
        stack.pop_back();
        const GRAPH::KmerNode& node = g.kmers[size_t(s.kmer)];
        if (node.outPaths.empty()) out.insert(s.bases);
        for (int32_t p : node.outPaths) {
            const GRAPH::KmerPath& path = g.paths[size_t(p)];
            stack.push_back({path.endKmer, s.bases.empty() ? path.seq : s.bases + path.seq.substr(size_t(g.k))});
        }
    }
    return out;
}

// A random reference and two haplotypes with two SNPs and an indel each,
// none of them repeating a 10-mer, read error-free at every offset.
struct Region {
    std::string ref;
    std::vector<std::string> haplotypes;
    Seqs seqs;

    explicit Region(unsigned seed) {
        std::mt19937 rng(seed);
        const auto random = [&](size_t n) {
            std::string s;
            for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
            return s;
        };
        const auto repeats = [](const std::string& s) {
            std::set<std::string> seen;
            for (size_t i = 0; i + 10 <= s.size(); ++i)
                if (!seen.insert(s.substr(i, 10)).second) return true;
            return false;
        };
        for (;;) {
            ref = random(150);
            haplotypes.clear();
            for (int h = 0; h < 2; ++h) {
                // Edits at least 12 bases apart, 30 bases clear of either end,
                // applied from right to left.
                std::string hap = ref;
                const size_t at[3] = {35 + rng() % 10 + size_t(h) * 5, 65 + rng() % 10, 95 + rng() % 20};
                hap.insert(at[2], random(1 + rng() % 4));
                hap[at[1]] = "ACGT"[(std::string("ACGT").find(hap[at[1]]) + 1 + rng() % 3) % 4];
                if (h == 0)
                    hap.erase(at[0], 3);
                else
                    hap[at[0]] = "ACGT"[(std::string("ACGT").find(hap[at[0]]) + 1) % 4];
                haplotypes.push_back(hap);
            }
            if (!repeats(ref) && !repeats(haplotypes[0]) && !repeats(haplotypes[1])) break;
        }
        seqs.add(ref);
        for (const std::string& hap : haplotypes)
            for (size_t start = 0; start + 40 <= hap.size(); ++start) seqs.add("r:" + hap.substr(start, 40));
    }
};

TEST(KmerPathGraph, GrowingMatchesThreadingAtTheLargerSize) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Region region(seed);
        KmerPathGraph a, b;
        KmerPathGraph* cur = &a;
        KmerPathGraph* next = &b;
        Threaded(region.seqs.list, 10).convert(*cur);
        std::vector<HaplotypeInfo> isolated;
        for (int k = 11; k <= 16; ++k) {
            ASSERT_FALSE(cur->hasLoop());
            GRAPH::fixupKmerPathGraph(*cur, *next, isolated, true, false, true);
            std::swap(cur, next);
            KmerPathGraph direct;
            Threaded(region.seqs.list, k).convert(direct);
            const std::set<std::string> grown = spell(*cur), threaded = spell(direct);
            EXPECT_EQ(grown, threaded) << "k " << k;
            // Every haplotype is among the spelled paths.
            EXPECT_TRUE(grown.count(region.ref) && grown.count(region.haplotypes[0]) &&
                        grown.count(region.haplotypes[1]))
                << "k " << k;
            EXPECT_EQ(kmerText(*cur, cur->ref_source), region.ref.substr(0, size_t(k)));
            EXPECT_EQ(kmerText(*cur, cur->ref_sink), region.ref.substr(region.ref.size() - size_t(k)));
            EXPECT_EQ(printed(*cur).messages, "");
        }
        EXPECT_TRUE(isolated.empty());
    }
}

// A ladder of 100,000 reference k-mers, each joined to the next by a
// reference path and a non-reference one, and a path from the last back to
// the first: every walk runs on a pool worker, whose stack a recursion one
// frame per k-mer deep would overflow.
TEST(KmerPathGraph, LadderOfManyKmersOnAPoolThread) {
    constexpr int kKmers = 100000;
    thread_coop pool;
    pool.startWorker([] {});
    std::string failure;
    std::future<void> done = pool.submit([&] {
        if (thread_coop::nested == 0) failure = "not on a pool task";
        KmerPathGraph g;
        g.clear(3);
        for (int i = 0; i < kKmers; ++i) {
            const int32_t x = g.addKmer();
            g.kmers[size_t(x)].isRef = 1;
            g.kmers[size_t(x)].position = 0;
        }
        for (int i = 0; i + 1 < kKmers; ++i) {
            std::string ref = "AACGT", alt = "AAGGT";
            g.addPath(i, i + 1, ref, true);
            g.addPath(i, i + 1, alt, false);
        }
        std::string back = "AAC" + std::string(300, 'T') + "GGT";
        g.addPath(kKmers - 1, 0, back, false);
        g.ref_source = 0;
        g.ref_sink = kKmers - 1;
        g.set_refidx_start_end();
        if (!g.hasLoop()) failure += " no loop";
        for (size_t p = 0; p < g.paths.size(); ++p)
            if (bool(g.paths[p].inLoop) != (p + 1 == g.paths.size())) failure += " loop flag " + std::to_string(p);
        // Only the back path's span (303) differs from the distance of its
        // ends (0).
        if (!g.hasLongIndel(100)) failure += " long indel missed";
        if (g.hasLongIndel(400)) failure += " long indel";
        if (g.nextTopologyChange(50) != 3) failure += " topology";
        g.mergeChains();
        FILE* sink = std::fopen("/dev/null", "w");
        g.print(sink);
        std::fclose(sink);
        KmerPathGraph grown;
        std::vector<HaplotypeInfo> isolated;
        GRAPH::fixupKmerPathGraph(g, grown, isolated, true, false, true);
        if (grown.hasLoop()) failure += " loop after growth";
    });
    done.get();
    pool.stopWorkers();
    EXPECT_EQ(failure, "");
}

}  // namespace

}  // namespace KmerPathGraph_test
