// Path haplotypes: every path of hand-made k-mer path graphs as one table,
// the best paths of small sequence graphs with their scores, both debug
// dumps byte for byte, both walks over long chains on a pool thread; the
// ranking by contained read runs (hand cases and a brute-force check of the
// greedy order); and the multi-k-mer assembler's haplotype step with its
// selection cut and the warnings.
#include "algo/assembler/PathHaplotypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "base/coop/thread_coop.h"

namespace PathHaplotypes_test {

using GRAPH::KmerPathGraph;

namespace {

// "bases RSE" with only the set flags' letters.
std::string describe(const HaplotypeInfo& h) {
    return h.bases + " " + (h.isRef ? "R" : "") + (h.fromRefSource ? "S" : "") + (h.toRefSink ? "E" : "");
}

std::vector<std::string> describeAll(const std::vector<HaplotypeInfo>& list) {
    std::vector<std::string> out;
    for (const HaplotypeInfo& h : list) out.push_back(describe(h));
    return out;
}

// A k-mer path graph from its paths: "=SEQ" a reference path, ">SEQ"
// another, each from the k-mer of its first k bases to that of its last k.
// K-mers are numbered in the order they first appear; `source` and `sink`
// name the reference ends (flags R with S, R with E); `extra` adds k-mers
// without paths.
struct PathGraph {
    std::unique_ptr<KmerPathGraph> owned = std::make_unique<KmerPathGraph>();
    KmerPathGraph& g = *owned;
    std::map<std::string, int32_t> ids;

    int32_t kmer(const std::string& bases) {
        auto [it, added] = ids.emplace(bases, 0);
        if (added) it->second = g.addKmer();
        return it->second;
    }

    PathGraph(int k, const std::vector<std::string>& paths, const std::string& source, const std::string& sink,
              const std::vector<std::string>& extra = {}) {
        g.clear(k);
        for (const std::string& p : paths) {
            std::string seq = p.substr(1);
            const bool ref = p[0] == '=';
            const int32_t from = kmer(seq.substr(0, size_t(k))), to = kmer(seq.substr(seq.size() - size_t(k)));
            if (ref) g.kmers[size_t(from)].isRef = g.kmers[size_t(to)].isRef = 1;
            g.addPath(from, to, seq, ref);
        }
        for (const std::string& e : extra) kmer(e);
        g.ref_source = kmer(source);
        g.ref_sink = kmer(sink);
        g.kmers[size_t(g.ref_source)].isRef = g.kmers[size_t(g.ref_source)].uniqueStart = 1;
        g.kmers[size_t(g.ref_sink)].isRef = g.kmers[size_t(g.ref_sink)].uniqueEnd = 1;
    }
};

TEST(EnumerateHaplotypes, PathsOfHandMadeGraphs) {
    struct Case {
        const char* name;
        int k;
        std::vector<std::string> paths;
        std::string source, sink;
        std::vector<std::string> extra;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"one reference path", 3, {"=ACGTTGCA"}, "ACG", "GCA", {}, {"ACGTTGCA RSE"}},
        {"bubble in outPaths order", 3, {">ACGTCGCA", "=ACGTAGCA"}, "ACG", "GCA", {}, {"ACGTCGCA SE", "ACGTAGCA RSE"}},
        {"path ending off the sink has E clear",
         3,
         {"=ACGTAGCA", ">ACGTCCC"},
         "ACG",
         "GCA",
         {},
         {"ACGTAGCA RSE", "ACGTCCC S"}},
        {"path starting off the source has S clear",
         3,
         {"=ACGTAGCA", ">TTTTAGCA"},
         "ACG",
         "GCA",
         {},
         {"ACGTAGCA RSE", "TTTTAGCA E"}},
        // The k-mer TAG is shared by both paths and appears once.
        {"chained paths join without repeating k bases",
         3,
         {"=ACGTAG", "=TAGCCA"},
         "ACG",
         "CCA",
         {},
         {"ACGTAGCCA RSE"}},
        {"two bubbles in a row multiply",
         3,
         {"=ACGTAG", ">ACGCTAG", "=TAGCCA", ">TAGGCCA"},
         "ACG",
         "CCA",
         {},
         {"ACGTAGCCA RSE", "ACGTAGGCCA SE", "ACGCTAGCCA SE", "ACGCTAGGCCA SE"}},
        // A k-mer with neither in- nor out-paths lists one empty record.
        {"isolated k-mer", 3, {"=ACGTAG"}, "ACG", "TAG", {"GGG"}, {"ACGTAG RSE", " "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathGraph pg(c.k, c.paths, c.source, c.sink, c.extra);
        std::vector<HaplotypeInfo> out(3);  // replaced, not appended to
        pg.g.enumerateHaplotypes(out, 0);
        EXPECT_EQ(describeAll(out), c.want);
        for (const HaplotypeInfo& h : out) EXPECT_EQ(h.score, 0.0);
    }
}

TEST(EnumerateHaplotypes, DebugDumpAndInvalidKmers) {
    PathGraph pg(3, {">ACGTCGCA", "=ACGTAGCA"}, "ACG", "GCA", {"TTT"});
    pg.g.kmers[size_t(pg.kmer("TTT"))].not_valid = 1;
    std::vector<HaplotypeInfo> out;
    testing::internal::CaptureStderr();
    pg.g.enumerateHaplotypes(out, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kmer 1\n"
              "0 bases=,RE,score=0*.00000001\n"
              "kmer 0*\n"
              "0 bases=ACGTCGCA,SE,score=0*.00000001\n"
              "1 bases=ACGTAGCA,RSE,score=0*.00000001\n");
    EXPECT_EQ(out.size(), 2u);
}

TEST(EnumerateHaplotypes, CycleIsReportedNotWalkedForever) {
    PathGraph pg(3, {"=ACGTAG", "=TAGCCA", ">CCAAACG"}, "ACG", "CCA");
    // Every k-mer has an in-path: nothing to start from.
    std::vector<HaplotypeInfo> out;
    pg.g.enumerateHaplotypes(out, 0);
    EXPECT_TRUE(out.empty());
    KmerPathHaplotypeFinder finder(pg.g, false);
    EXPECT_THROW(finder.visit(0), std::runtime_error);
}

// ---- Best paths of a sequence graph ----------------------------------------

struct SeqGraphBuilder {
    int32_t counter = 0;
    GRAPH::SeqGraph g{3, &counter};
    std::vector<GRAPH::SeqGraph::Vertex> v;

    // Vertices with ids 10, 11, ...
    void vertices(const std::vector<std::string>& sequences) {
        for (const std::string& s : sequences) {
            GRAPH::SeqStringVertex data;
            data.sequence = s;
            data.id = 10 + int32_t(v.size());
            v.push_back(g.addVertex(data));
        }
    }
    void edge(size_t a, size_t b, int multiplicity, bool ref) {
        g.addEdge(v[a], v[b], GRAPH::SimpleEdge(multiplicity, ref));
    }
};

TEST(FindBestHaplotypes, ScoresAreLog10SharesOfTheEdges) {
    struct Case {
        const char* name;
        int mulC, mulG, maxPaths;
        std::vector<std::pair<std::string, double>> want;  // bases, score
    };
    const std::vector<Case> cases = {
        {"3 and 1", 3, 1, 128, {{"ACT", std::log10(0.75)}, {"AGT", std::log10(0.25)}}},
        {"multiplicity 0 counts as 0.5", 0, 1, 128, {{"AGT", std::log10(2.0 / 3)}, {"ACT", std::log10(1.0 / 3)}}},
        {"K = 1 keeps the best", 3, 1, 1, {{"ACT", std::log10(0.75)}}},
        {"K = 0 keeps nothing", 3, 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeqGraphBuilder b;
        b.vertices({"A", "C", "G", "T"});
        b.edge(0, 1, c.mulC, true);
        b.edge(0, 2, c.mulG, false);
        b.edge(1, 3, 5, true);
        b.edge(2, 3, 2, false);
        std::vector<HaplotypeInfo> out(5);
        findBestHaplotypes(b.g, c.maxPaths, out, 0);
        ASSERT_EQ(out.size(), c.want.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].bases, c.want[i].first);
            EXPECT_NEAR(out[i].score, c.want[i].second, 1e-12);
            EXPECT_EQ(out[i].isRef, out[i].bases == "ACT");
            EXPECT_TRUE(out[i].fromRefSource && out[i].toRefSink);
        }
        // Every vertex id is now its position.
        for (size_t i = 0; i < b.v.size(); ++i) EXPECT_EQ(b.g.vertexData(b.v[i]).id, int32_t(i));
    }
}

TEST(FindBestHaplotypes, EachVertexKeepsItsKBestContinuations) {
    // Two bubbles in a row: A->{C 4,G 1}->T->{A 1,C 3}->G (sink). With K = 2
    // the source combines its two continuations with T's two best.
    SeqGraphBuilder b;
    b.vertices({"A", "C", "G", "T", "A", "C", "G", "N"});
    b.edge(0, 1, 4, true);
    b.edge(0, 2, 1, false);
    b.edge(1, 3, 1, true);
    b.edge(2, 3, 1, false);
    b.edge(3, 4, 1, false);
    b.edge(3, 5, 3, true);
    b.edge(4, 6, 1, false);
    b.edge(5, 6, 1, true);
    // A dead end off the reference: leads to no path, so it takes no share.
    b.edge(3, 7, 100, false);
    b.g.refSource = b.v[0];
    b.g.refSink = b.v[6];
    std::vector<HaplotypeInfo> out;
    findBestHaplotypes(b.g, 2, out, 0);
    ASSERT_EQ(describeAll(out), (std::vector<std::string>{"ACTCG RSE", "ACTAG SE"}));
    EXPECT_NEAR(out[0].score, std::log10(0.8 * 0.75), 1e-12);
    EXPECT_NEAR(out[1].score, std::log10(0.8 * 0.25), 1e-12);
    findBestHaplotypes(b.g, 3, out, 0);
    EXPECT_EQ(describeAll(out), (std::vector<std::string>{"ACTCG RSE", "ACTAG SE", "AGTCG SE"}));
}

TEST(FindBestHaplotypes, DebugDumpNamesThePreviousIds) {
    SeqGraphBuilder b;
    b.vertices({"A", "C", "G", "T"});
    b.edge(0, 1, 3, true);
    b.edge(0, 2, 1, false);
    b.edge(1, 3, 1, true);
    b.edge(2, 3, 1, false);
    std::vector<HaplotypeInfo> out;
    testing::internal::CaptureStderr();
    findBestHaplotypes(b.g, 128, out, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "id 11\n"
              "0 bases=CT,RSE,score=0*.00000001\n"
              "id 12\n"
              "0 bases=GT,SE,score=0*.00000001\n"
              "id 10\n"
              "0 bases=ACT,RSE,score=-12493874*.00000001\n"
              "1 bases=AGT,SE,score=-60205999*.00000001\n");
}

// Long chains on a pool worker: each walk keeps its own stack.
TEST(PathHaplotypes, LongChainsOnAPoolThread) {
    thread_coop pool;
    pool.startWorker([] {});
    std::string failure;
    std::future<void> done = pool.submit([&] {
        if (thread_coop::nested == 0) failure = "not on a pool task";
        {
            // 10,000 k-mers: the memoised lists hold every suffix, so the
            // chain stays short enough for their bases.
            constexpr int kKmers = 10000;
            KmerPathGraph g;
            g.clear(1);
            for (int i = 0; i < kKmers; ++i) g.kmers[size_t(g.addKmer())].isRef = 1;
            for (int i = 0; i + 1 < kKmers; ++i) {
                std::string seq = "AC";
                g.addPath(i, i + 1, seq, true);
            }
            g.ref_source = 0;
            g.ref_sink = kKmers - 1;
            g.kmers.front().uniqueStart = 1;
            g.kmers.back().uniqueEnd = 1;
            std::vector<HaplotypeInfo> out;
            g.enumerateHaplotypes(out, 0);
            if (out.size() != 1 || out[0].bases.size() != size_t(kKmers) || !out[0].isRef || !out[0].fromRefSource ||
                !out[0].toRefSink)
                failure += " k-mer chain";
        }
        {
            // 100,000 vertices of empty sequence but the last.
            constexpr int kVertices = 100000;
            SeqGraphBuilder b;
            std::vector<std::string> seqs(kVertices);
            seqs.back() = "A";
            b.vertices(seqs);
            for (size_t i = 0; i + 1 < b.v.size(); ++i) b.edge(i, i + 1, 1, true);
            std::vector<HaplotypeInfo> out;
            findBestHaplotypes(b.g, 4, out, 0);
            if (out.size() != 1 || out[0].bases != "A" || out[0].score != 0) failure += " sequence chain";
        }
    });
    done.get();
    pool.stopWorkers();
    EXPECT_EQ(failure, "");
}

// ---- Ranking by contained read runs ------------------------------------------

// A list over texts it owns; "text" or "text@a-b" for the run [a, b).
struct Entries {
    std::deque<std::string> texts;
    GRAPH::ReadSequenceList list;

    void add(const std::string& item) {
        std::string text = item;
        int start = 0, stop = int(text.size());
        if (const size_t at = text.find('@'); at != std::string::npos) {
            start = std::stoi(text.substr(at + 1));
            stop = std::stoi(text.substr(text.find('-', at) + 1));
            text.resize(at);
        }
        texts.push_back(text);
        list.appendEntry("r", "s1", reinterpret_cast<const uint8_t*>(texts.back().data()), start, stop, 1, false);
    }
};

std::vector<AssemblerBase::HapCoverInfo> rank(const std::vector<std::string>& entries,
                                              const std::vector<std::string>& haps) {
    Entries e;
    for (const std::string& s : entries) e.add(s);
    std::vector<const char*> texts;
    for (const std::string& h : haps) texts.push_back(h.c_str());
    std::vector<AssemblerBase::HapCoverInfo> out(2, AssemblerBase::HapCoverInfo{9, 9, 9, 9, 9});
    AssemblerBase::evaluateHaps(e.list, texts, out);
    return out;
}

std::vector<std::vector<int>> rows(const std::vector<AssemblerBase::HapCoverInfo>& ranking) {
    std::vector<std::vector<int>> out;
    for (const auto& r : ranking)
        out.push_back({r.hapIndex, r.readsCovered, r.distinctInitial, r.distinctAtRemoval, r.cumulativeCover});
    return out;
}

TEST(EvaluateHaps, RankingCases) {
    struct Case {
        const char* name;
        std::vector<std::string> entries, haps;
        // {hapIndex, readsCovered, distinctInitial, distinctAtRemoval, cumulativeCover}, best first
        std::vector<std::vector<int>> want;
    };
    const std::vector<Case> cases = {
        {"no haplotype", {"ACG"}, {}, {}},
        {"identical haplotypes: the higher index inherits the shared entries",
         {"ACGT", "GTTA"},
         {"ACGTTAC", "ACGTTAC"},
         {{1, 2, 0, 2, 2}, {0, 2, 0, 0, 2}}},
        {"an entry contained nowhere counts nowhere",
         {"ACGT", "CCCC", "TTAC"},
         {"ACGTTT", "GGTTAC"},
         {{1, 1, 1, 1, 1}, {0, 1, 1, 1, 2}}},
        {"an empty entry is contained everywhere",
         {"ACGT@2-2", "ACGT"},
         {"GGG", "ACGTA"},
         {{1, 2, 1, 2, 2}, {0, 1, 0, 0, 2}}},
        {"a haplotype containing nothing ranks last",
         {"ACG", "CGT", "TTT"},
         {"CCCC", "ACGT", "GTTTA"},
         {{1, 2, 2, 2, 2}, {2, 1, 1, 1, 3}, {0, 0, 0, 0, 3}}},
        // The run is bytes [1, 3) of a longer text: no NUL after it.
        {"runs are bounded, not NUL-terminated", {"GCAT@1-3"}, {"TTCAGG", "ATGC"}, {{0, 1, 1, 1, 1}, {1, 0, 0, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows(rank(c.entries, c.haps)), c.want);
    }
}

// The greedy order rebuilt from its definition, by trying every haplotype
// in play at every step, over random small inputs.
TEST(EvaluateHaps, GreedyOrderMatchesBruteForce) {
    std::mt19937 rng(11);
    auto randomText = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "AC"[rng() % 2];
        return s;
    };
    for (int round = 0; round < 400; ++round) {
        const int nHap = 1 + int(rng() % 6), nRead = int(rng() % 12);
        std::vector<std::string> haps, entries;
        // Odd rounds: longer haplotypes and runs of up to 30 bases cut from
        // them, some with one base changed, around the 16-byte seeds.
        const bool longer = round % 2;
        for (int i = 0; i < nHap; ++i) haps.push_back(randomText(longer ? 20 + int(rng() % 40) : 4 + int(rng() % 5)));
        if (rng() % 3 == 0 && nHap > 1) haps[1] = haps[0];
        for (int i = 0; i < nRead; ++i) {
            if (!longer) {
                entries.push_back(randomText(1 + int(rng() % 4)));
                continue;
            }
            const std::string& from = haps[rng() % haps.size()];
            const size_t len = std::min<size_t>(from.size(), 10 + rng() % 21);
            std::string run = from.substr(rng() % (from.size() - len + 1), len);
            if (rng() % 3 == 0) run[rng() % run.size()] ^= 2;  // A <-> C
            entries.push_back(run);
        }
        const auto got = rank(entries, haps);

        auto contains = [&](int h, int r) { return haps[size_t(h)].find(entries[size_t(r)]) != std::string::npos; };
        std::vector<bool> inPlay(size_t(nHap), true);
        auto alone = [&](int h) {
            int n = 0;
            for (int r = 0; r < nRead; ++r) {
                if (!contains(h, r)) continue;
                bool other = false;
                for (int o = 0; o < nHap; ++o) other |= o != h && inPlay[size_t(o)] && contains(o, r);
                n += !other;
            }
            return n;
        };
        auto covered = [&](int h) {
            int n = 0;
            for (int r = 0; r < nRead; ++r) n += contains(h, r);
            return n;
        };
        std::vector<int> initial;
        for (int h = 0; h < nHap; ++h) initial.push_back(alone(h));
        std::vector<std::vector<int>> want;
        for (int step = 0; step < nHap; ++step) {
            int worst = -1;
            for (int h = 0; h < nHap; ++h) {
                if (!inPlay[size_t(h)]) continue;
                if (worst < 0 || std::make_pair(alone(h), covered(h)) < std::make_pair(alone(worst), covered(worst)))
                    worst = h;
            }
            want.push_back({worst, covered(worst), initial[size_t(worst)], alone(worst), 0});
            inPlay[size_t(worst)] = false;
        }
        std::reverse(want.begin(), want.end());
        int sum = 0;
        for (auto& w : want) w[4] = sum += w[3];
        ASSERT_EQ(rows(got), want) << "round " << round;
    }
}

// ---- The multi-k-mer assembler's haplotype step ----------------------------------

const std::string kRef = "GATCCTAGGCATTGACCGTAAGCTTGCAACGGTATCAGTCCAGAATGCGTTACAGGTCACGT";  // 62 bases

std::string snpAt(std::string s, size_t at) {
    s[at] = s[at] == 'A' ? 'C' : 'A';
    return s;
}

// A graph from the reference's first to its last 5-mer over the reference
// path and 16 paths with one SNP each, the reference path listed ninth.
struct SeventeenPaths {
    PathGraph pg;
    std::vector<std::string> variants;
    SeventeenPaths() : pg(5, paths(), kRef.substr(0, 5), kRef.substr(kRef.size() - 5)) {
        for (int j = 0; j < 16; ++j) variants.push_back(snpAt(kRef, size_t(12 + 2 * j)));
    }
    static std::vector<std::string> paths() {
        std::vector<std::string> p;
        for (int j = 0; j < 16; ++j) {
            if (j == 8) p.push_back("=" + kRef);
            p.push_back(">" + snpAt(kRef, size_t(12 + 2 * j)));
        }
        return p;
    }
};

TEST(FindHaplotype, SelectionCutsToMaxHaplotypesUnlessTooLarge) {
    const GenomeLoc loc{100, 162, "chrT"};
    const Haplotype ref = Haplotype::reference(kRef.c_str(), kRef.size(), loc);
    // Entries: the reference, then six runs around each SNP but the one at
    // 12 + 2 * 5, then nine runs every haplotype contains: 100 in all.
    Entries e;
    e.add(kRef);
    SeventeenPaths s;
    for (int j = 0; j < 16; ++j) {
        if (j == 5) continue;
        for (int r = 0; r < 6; ++r) e.add(s.variants[size_t(j)].substr(size_t(12 + 2 * j - r), 8));
    }
    for (int r = 0; r < 9; ++r) e.add(kRef.substr(size_t(r), 5));
    ASSERT_EQ(e.list.sequences.size(), 100u);

    struct Case {
        const char* name;
        size_t entries;
        bool dropped;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"100 entries: ranked and cut to 16", 100, true, ""},
        {"17 x 6,000,000 entries reach 1e8: all kept", 6000000, false,
         "HCAssembler WARN :skip selectHaplotype chrT:100-162 due to big read number 6000000 and big hap number 17\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GRAPH::ReadSequenceList list = e.list;
        list.sequences.resize(c.entries);
        SeventeenPaths paths;
        AssembleResult assembled;
        assembled.status = 2;
        assembled.graph = std::move(paths.pg.owned);
        assembled.isolatedHaplotypes = std::make_unique<std::vector<HaplotypeInfo>>();
        AssemblyResultSet set;
        set.add(&ref);
        MultiKmerAssembler assembler;
        testing::internal::CaptureStderr();
        assembler.findHaplotype(assembled, ref, set, list);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.warning.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        ASSERT_EQ(set.getHaplotypeCount(), c.dropped ? 16 : 17);
        bool sawDropped = false;
        for (const auto& h : set.haplotypeList) {
            sawDropped |= std::string(h->bases) == paths.variants[5];
            EXPECT_EQ(h->cigar.toString(), "62M");
        }
        EXPECT_EQ(sawDropped, !c.dropped);
    }
}

TEST(FindHaplotype, ZeroLengthReferenceOnlyWarns) {
    const GenomeLoc loc{100, 100, "chrT"};
    const Haplotype ref = Haplotype::reference("", 0, loc);
    SeventeenPaths paths;
    AssembleResult assembled;
    assembled.status = 2;
    assembled.graph = std::move(paths.pg.owned);
    AssemblyResultSet set;
    set.add(&ref);
    MultiKmerAssembler assembler;
    testing::internal::CaptureStderr();
    assembler.findHaplotype(assembled, ref, set, GRAPH::ReadSequenceList{});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("HCAssembler WARN :Warning in Smith-Waterman: zero ref length\n"), std::string::npos) << err;
    EXPECT_EQ(set.getHaplotypeCount(), 1);
}

}  // namespace

}  // namespace PathHaplotypes_test
