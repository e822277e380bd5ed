// Read threading on hand-built sequence lists small enough to check by eye:
// which vertices and edges each sequence makes or passes, with what total
// and per-sample counts; when a k-mer size is refused; the errors of
// impossible lists; the threading dumps byte for byte; and where k-mer
// occurrences are filed for the k-mer path graph.
#include "algo/assembler/ReadThreading.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/GraphCheck.h"

namespace ReadThreading_test {

using namespace olvex::test;
using GRAPH::ReadSequenceKmerGraphBuilder;

namespace {

// A sequence list over texts it owns. Entries are added in list order: the
// reference first, as the assemblers do, unless a case says otherwise.
struct Seqs {
    std::deque<std::string> texts;
    GRAPH::ReadSequenceList list;

    const uint8_t* keep(const std::string& s) {
        texts.push_back(s);
        return reinterpret_cast<const uint8_t*>(texts.back().data());
    }
    void ref(const std::string& s) {
        list.appendEntry("ref", GRAPH::kUnnamedSample, keep(s), 0, int(s.size()), 1, true);
    }
    void allele(const std::string& s) {
        list.appendEntry("activeAllele", GRAPH::kUnnamedSample, keep(s), 0, int(s.size()), 1000, false);
    }
    // `sample` must be a string literal: samples are told apart by pointer.
    void read(const char* sample, const std::string& s, int start = 0, int stop = -1, const char* name = "r") {
        list.appendEntry(name, sample, keep(s), start, stop < 0 ? int(s.size()) : stop, 1, false);
    }
};

const char* const kS1 = "s1";
const char* const kS2 = "s2";

struct Built {
    std::unique_ptr<KMerFactory> factory = std::make_unique<KMerFactory>();
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
    std::unique_ptr<GRAPH::SeqKmerGraph> graph;
    int32_t counter = 0;
    ~Built() {
        graph.reset();
        factory.reset();  // the factory goes before the builder, as the assemblers do it
    }
};

enum class Mode { Build, AllUnique };

void build(Built& b, const Seqs& seqs, int k, bool startAtKnown, int capacity, bool allowRepeats, Mode mode) {
    b.builder = std::make_unique<ReadSequenceKmerGraphBuilder>(k, b.factory.get(), &seqs.list, startAtKnown, capacity,
                                                               allowRepeats);
    b.graph =
        mode == Mode::Build ? b.builder->buildGraph(&b.counter, 0) : b.builder->buildGraphAllUnique(&b.counter, 0);
}

struct ThreadCase {
    const char* name;
    std::vector<std::string> items;  // "ref:TEXT", "allele:TEXT", "s1:TEXT", "s2:TEXT"
    int k;
    bool startAtKnown;
    int capacity;
    bool allowRepeats;
    Mode mode;
    const char* want;  // describe(), or "null"
    const char* source;
    const char* sink;
};

TEST(ReadThreading, GraphsOfSmallLists) {
    // Reference ACGTTGCA at k = 3 (all six k-mers distinct).
    const char* refOnly =
        "ACG=CGT 1/1 CGT=GTT 1/1 GTT=TTG 1/1 TTG=TGC 1/1 TGC=GCA 1/1 | ACG+* CGT+* GTT+* TTG+* TGC+* GCA+*";
    const ThreadCase cases[] = {
        {"referenceAlone", {"ref:ACGTTGCA"}, 3, false, 1, false, Mode::Build, refOnly, "ACG", "GCA"},
        // A run of exactly k bases has no start before its last k-mer.
        {"runOfExactlyKThreadsNothing",
         {"ref:ACGTTGCA", "s1:CGT"},
         3,
         false,
         1,
         false,
         Mode::Build,
         refOnly,
         "ACG",
         "GCA"},
        {"referenceOfExactlyK", {"ref:ACG"}, 3, false, 1, false, Mode::Build, "| ACG+", "ACG", "ACG"},
        // Starts at GGA (a k-mer no sequence repeats). Its step into ACG, the
        // reference's first k-mer, never joins the reference source: it makes
        // a second ACG vertex, which then steps onto the reference's unique
        // CGT and passes its edge to GTT.
        {"startAnywhere",
         {"ref:ACGTTGCA", "s1:GGACGTT"},
         3,
         false,
         1,
         false,
         Mode::Build,
         "ACG=CGT 1/1 CGT=GTT 2/1 GTT=TTG 1/1 TTG=TGC 1/1 TGC=GCA 1/1 GGA>GAC 1/1 GAC>ACG 1/1 ACG>CGT 1/1 "
         "| ACG+* CGT+* GTT+* TTG+* TGC+* GCA+* GGA+ GAC+ ACG",
         "ACG",
         "GCA"},
        // With startAtKnownVertex the read starts at the first k-mer that
        // already has a vertex: GGA and GAC never enter the graph.
        {"startAtKnownVertex",
         {"ref:ACGTTGCA", "s1:GGACGTT"},
         3,
         true,
         1,
         false,
         Mode::Build,
         "ACG=CGT 2/1 CGT=GTT 2/1 GTT=TTG 1/1 TTG=TGC 1/1 TGC=GCA 1/1 | ACG+* CGT+* GTT+* TTG+* TGC+* GCA+*",
         "ACG",
         "GCA"},
        {"startAtKnownVertexNoneKnown",
         {"ref:ACGTTGCA", "s1:TTTAAAC"},
         3,
         true,
         1,
         false,
         Mode::Build,
         refOnly,
         "ACG",
         "GCA"},
        {"startAnywhereNoneKnown",
         {"ref:ACGTTGCA", "s1:TTAAAC"},
         3,
         false,
         1,
         false,
         Mode::Build,
         "ACG=CGT 1/1 CGT=GTT 1/1 GTT=TTG 1/1 TTG=TGC 1/1 TGC=GCA 1/1 TTA>TAA 1/1 TAA>AAA 1/1 AAA>AAC 1/1 "
         "| ACG+* CGT+* GTT+* TTG+* TGC+* GCA+* TTA+ TAA+ AAA+ AAC+",
         "ACG",
         "GCA"},
        // The given allele makes a bubble of weight 1000 and adds 1000 to the
        // reference edge it passes; it shares the reference's sample group.
        {"givenAlleleAdds1000",
         {"ref:ACGTTGCA", "allele:ACGATGCA"},
         3,
         false,
         1,
         false,
         Mode::Build,
         "ACG=CGT 1/1 CGT=GTT 1/1 GTT=TTG 1/1 TTG=TGC 1/1 TGC=GCA 1001/1001 ACG>CGA 1000/1000 CGA>GAT 1000/1000 "
         "GAT>ATG 1000/1000 ATG>TGC 1000/1000 | ACG+* CGT+* GTT+* TTG+* TGC+* GCA+* CGA+ GAT+ ATG+",
         "ACG",
         "GCA"},
        // A reference shorter than k is never threaded: the graph has no
        // reference ends, and the first remaining sequence is the one whose
        // repeats refuse the k-mer size.
        {"shortReferenceSkipped",
         {"ref:AC", "s1:GGATC"},
         3,
         false,
         1,
         false,
         Mode::Build,
         "GGA>GAT 1/1 GAT>ATC 1/1 | GGA+ GAT+ ATC+",
         "-",
         "-"},
        {"shortReferenceSkippedFirstReadRepeats",
         {"ref:AC", "s1:GGAGGAC"},
         3,
         false,
         1,
         false,
         Mode::Build,
         "null",
         "",
         ""},
        // ACG occurs twice in the reference: the k-mer size is refused...
        {"repeatInReferenceRefused", {"ref:ACGACGT"}, 3, false, 1, false, Mode::Build, "null", "", ""},
        // ...unless repeats are allowed: each occurrence gets its own vertex.
        {"repeatInReferenceAllowed",
         {"ref:ACGACGT"},
         3,
         false,
         1,
         true,
         Mode::Build,
         "ACG=CGA 1/1 CGA=GAC 1/1 GAC=ACG 1/1 ACG=CGT 1/1 | ACG* CGA+* GAC+* ACG* CGT+*",
         "ACG",
         "CGT"},
        // Without the repeat check the reference walks back into ACG's vertex.
        {"allUniqueRevisitsTheRepeatedVertex",
         {"ref:ACGACGT"},
         3,
         false,
         1,
         false,
         Mode::AllUnique,
         "ACG=CGA 1/1 CGA=GAC 1/1 GAC=ACG 1/1 ACG=CGT 1/1 | ACG+* CGA+* GAC+* CGT+*",
         "ACG",
         "CGT"},
        // A read that repeats TTG (twice in TTGTTGCA) takes it out of the
        // unique k-mers: the reference's TTG vertex gets no '+' mark, and the
        // read starts after it, at TGT, then follows the reference's edges.
        {"repeatInReadOnlyLosesUniqueness",
         {"ref:ACGTTGCA", "s1:TTGTTGCA"},
         3,
         false,
         1,
         false,
         Mode::Build,
         "ACG=CGT 1/1 CGT=GTT 1/1 GTT=TTG 2/1 TTG=TGC 2/1 TGC=GCA 2/1 TGT>GTT 1/1 "
         "| ACG+* CGT+* GTT+* TTG* TGC+* GCA+* TGT+",
         "ACG",
         "GCA"},
    };
    for (const ThreadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Seqs seqs;
        for (const std::string& item : c.items) {
            const size_t colon = item.find(':');
            const std::string kind = item.substr(0, colon), text = item.substr(colon + 1);
            if (kind == "ref")
                seqs.ref(text);
            else if (kind == "allele")
                seqs.allele(text);
            else
                seqs.read(kind == "s1" ? kS1 : kS2, text);
        }
        Built b;
        build(b, seqs, c.k, c.startAtKnown, c.capacity, c.allowRepeats, c.mode);
        if (std::string(c.want) == "null") {
            EXPECT_EQ(b.graph, nullptr);
            EXPECT_FALSE(b.builder->built);
            continue;
        }
        ASSERT_NE(b.graph, nullptr);
        EXPECT_TRUE(b.builder->built);
        EXPECT_TRUE(graphConsistent(*b.graph));
        EXPECT_EQ(describe(*b.graph), c.want);
        if (std::string(c.source) == "-") {
            EXPECT_EQ(b.graph->refSource, GRAPH::SeqKmerGraph::nullVertex());
            EXPECT_EQ(b.graph->refSink, GRAPH::SeqKmerGraph::nullVertex());
            EXPECT_EQ(b.builder->refSourceKmer, -1);
            continue;
        }
        ASSERT_NE(b.graph->refSource, GRAPH::SeqKmerGraph::nullVertex());
        EXPECT_EQ(kmerText(*b.graph, b.graph->refSource), c.source);
        EXPECT_EQ(kmerText(*b.graph, b.graph->refSink), c.sink);
        EXPECT_EQ(b.graph->refSourceKmer, b.graph->vertexData(b.graph->refSource).kmerId);
        EXPECT_EQ(b.graph->refSinkKmer, b.graph->vertexData(b.graph->refSink).kmerId);
        // Vertex ids come from the counter, one per vertex.
        EXPECT_EQ(size_t(b.counter), boost::num_vertices(*b.graph));
    }
}

// Two samples over one branch: s1 makes CGT -> GTA -> TAC twice, s2 passes
// it three times and ends in ACT. Each edge keeps its largest per-sample
// totals (its creation count included) up to the capacity.
TEST(ReadThreading, PerSampleCountsForCapacitiesOneAndTwo) {
    struct Case {
        int capacity;
        const char* want;
    } cases[] = {
        {1,
         "ACG=CGT 6/3 CGT=GTT 1/1 GTT=TTG 1/1 TTG=TGC 1/1 TGC=GCA 1/1 CGT>GTA 5/3 GTA>TAC 5/3 TAC>ACT 3/3 "
         "| ACG+* CGT+* GTT+* TTG+* TGC+* GCA+* GTA+ TAC+ ACT+"},
        {2,
         "ACG=CGT 6/2 CGT=GTT 1/1 GTT=TTG 1/1 TTG=TGC 1/1 TGC=GCA 1/1 CGT>GTA 5/2 GTA>TAC 5/2 TAC>ACT 3/1 "
         "| ACG+* CGT+* GTT+* TTG+* TGC+* GCA+* GTA+ TAC+ ACT+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        Seqs seqs;
        seqs.ref("ACGTTGCA");
        seqs.read(kS1, "ACGTAC");
        seqs.read(kS2, "CGTACT");  // s2's first read comes before s1's second: groups keep list order per sample
        seqs.read(kS1, "ACGTAC");
        seqs.read(kS2, "CGTACT");
        seqs.read(kS2, "CGTACT");
        Built b;
        build(b, seqs, 3, false, c.capacity, false, Mode::Build);
        ASSERT_NE(b.graph, nullptr);
        EXPECT_TRUE(graphConsistent(*b.graph));
        EXPECT_EQ(describe(*b.graph), c.want);
        for (auto [it, end] = boost::edges(*b.graph); it != end; ++it) {
            EXPECT_EQ(b.graph->edgeData(*it).currentSampleMultiplicity, 0);  // every group was flushed
            EXPECT_LE(b.graph->edgeData(*it).sampleMultiplicities.size(), size_t(c.capacity));
        }
    }
}

TEST(ReadThreading, ErrorsOfImpossibleLists) {
    {
        Seqs seqs;
        seqs.ref("ACGT");
        KMerFactory factory;
        for (int k : {0, -1}) {
            try {
                ReadSequenceKmerGraphBuilder b(k, &factory, &seqs.list, false, 1, false);
                ADD_FAILURE() << "k-mer size " << k << " accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "bad minkKmerSize");
            }
        }
    }
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> entries;  // sample ("ref" for a reference), text
        const char* error;
    } cases[] = {
        {"twoReferences", {{"ref", "ACGTT"}, {"ref", "ACGTT"}}, "Found two refSources! prev: 0, new: 0 MV_0_ACG"},
        // A read threaded before the reference owns CAT's unique vertex; the
        // reference would step onto it.
        {"referenceStepsOntoAReadVertex",
         {{kS1, "CATG"}, {"ref", "GCATG"}},
         "unique vertex merged into the reference graph MV_2_GCA -> MV_0_CAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seqs seqs;
        for (const auto& [sample, text] : c.entries) {
            if (std::string(sample) == "ref")
                seqs.ref(text);
            else
                seqs.read(sample, text);
        }
        Built b;
        b.builder = std::make_unique<ReadSequenceKmerGraphBuilder>(3, b.factory.get(), &seqs.list, false, 1, false);
        try {
            b.builder->buildGraph(&b.counter, 0);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// Bit 0x20: after every threaded sequence, its dump name and the graph.
TEST(ReadThreading, ThreadingDumpsByteForByte) {
    Seqs seqs;
    seqs.ref("ACGT");
    seqs.read(kS1, "ACGA", 0, -1, "r1");
    Built b;
    b.builder = std::make_unique<ReadSequenceKmerGraphBuilder>(3, b.factory.get(), &seqs.list, false, 1, false);
    testing::internal::CaptureStderr();
    b.graph = b.builder->buildGraph(&b.counter, 0x20);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string afterRef =
        "digraph assemblyGraphs {\n"
        "\tMV_0_ACG -> MV_1_CGT [label=\"1/1\"];\n"
        "\tMV_0_ACG -> MV_1_CGT [color=red];\n"
        "\tMV_0_ACG [label=\"ACG\",shape=box]\n"
        "\tMV_1_CGT [label=\"T\",shape=box]\n"
        "}\n";
    const std::string afterRead =
        "digraph assemblyGraphs {\n"
        "\tMV_0_ACG -> MV_1_CGT [label=\"1/1\"];\n"
        "\tMV_0_ACG -> MV_1_CGT [color=red];\n"
        "\tMV_0_ACG -> MV_2_CGA [label=\"1/1\"];\n"
        "\tMV_0_ACG [label=\"ACG\",shape=box]\n"
        "\tMV_1_CGT [label=\"T\",shape=box]\n"
        "\tMV_2_CGA [label=\"A\",shape=box]\n"
        "}\n";
    EXPECT_EQ(err,
              "threading_3.0.XXX_UNNAMED_XXX.ref_0_4.dot\n" + afterRef + "threading_3.1.s1.r1_0_4.dot\n" + afterRead);
    expectDotAccepted(afterRead);

    // Without the bit nothing is written.
    Built quiet;
    quiet.builder = std::make_unique<ReadSequenceKmerGraphBuilder>(3, quiet.factory.get(), &seqs.list, false, 1, false);
    testing::internal::CaptureStderr();
    quiet.graph = quiet.builder->buildGraph(&quiet.counter, 0x1f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Reference positions are filed under their node, every other entry's under
// node + readOffset; positions before an entry's start are not usable.
TEST(ReadThreading, CollectKmerOccurrences) {
    Seqs seqs;
    seqs.ref("ACGTTGCA");
    seqs.read(kS1, "CGTTA");
    seqs.read(kS2, "NNCGTTA", 2);
    Built b;
    build(b, seqs, 3, false, 1, false, Mode::Build);
    ASSERT_NE(b.graph, nullptr);
    std::vector<int32_t> nodeOfKmer(size_t(b.factory->count()), -1);
    const auto idOf = [&](const char* kmer) {
        return b.factory->intern(reinterpret_cast<const uint8_t*>(kmer), 3,
                                 kmerHash(reinterpret_cast<const uint8_t*>(kmer), 3));
    };
    nodeOfKmer[idOf("CGT")] = 0;
    nodeOfKmer[idOf("GTT")] = 1;
    nodeOfKmer[idOf("NNC")] = 1;  // before the entry's start: never filed
    std::vector<std::vector<GRAPH::KmerOccurrence>> store(4);
    b.builder->collectKmerOccurrences(nodeOfKmer, store, 2);
    const GRAPH::ReadSequence* ref = &seqs.list.sequences[0];
    const GRAPH::ReadSequence* r1 = &seqs.list.sequences[1];
    const GRAPH::ReadSequence* r2 = &seqs.list.sequences[2];
    using Occ = std::vector<GRAPH::KmerOccurrence>;
    EXPECT_EQ(store[0], (Occ{{ref, 1}}));
    EXPECT_EQ(store[1], (Occ{{ref, 2}}));
    EXPECT_EQ(store[2], (Occ{{r1, 0}, {r2, 2}}));
    EXPECT_EQ(store[3], (Occ{{r1, 1}, {r2, 3}}));

    // A store too small for the offset is refused, not written past.
    std::vector<std::vector<GRAPH::KmerOccurrence>> small(2);
    EXPECT_THROW(b.builder->collectKmerOccurrences(nodeOfKmer, small, 2), std::out_of_range);
}

}  // namespace

}  // namespace ReadThreading_test
