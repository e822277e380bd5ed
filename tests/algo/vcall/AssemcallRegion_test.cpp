// Active regions of the local-assembly callers: the choice of assemblers,
// the given-allele haplotypes, the haplotype order, the assembly of real
// regions of the simulated fixture, the exclusion marks, the likelihood and
// realignment chunks on a pool, the realigned cigars and mapping
// qualities, the genotyping metrics, and end to end the realigned-read BAM
// (valid, sorted, tagged, the same for one and eight threads).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AssemblyTestSupport.h"
#include "algo/AlgoBuilder.h"
#include "algo/annotator/SamReads.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/PairHMM.h"
#include "algo/vcall/Assemcall.h"
#include "base/coop/thread_coop.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "support/HaplotypeSupport.h"
#include "support/TestSupport.h"

namespace AssemcallRegion_test {

using namespace olvex::test;

namespace {

// A pool with two workers, stopped at the end of the scope.
struct Pool {
    Pool() {
        for (int i = 0; i < 2; ++i) coop.startWorker([] {});
    }
    // The destructor body runs before the members are destroyed, so the workers are stopped while
    // `coop` still exists. In the tests a Pool is declared after the Scene, so it also goes away
    // before the data its tasks read.
    ~Pool() { coop.stopWorkers(); }
    thread_coop coop;
};

// A read over test-owned bases and qualities at `pos` with cigar "<len>M".
class TestRead : public Read {
public:
    // The stores are initialised in declaration order, so `seqStore` already holds the bases when
    // `qualStore` takes its size from it. Every base gets quality 30. The inherited pointers refer
    // to this object's own stores, so a TestRead has to stay at one address while it is used;
    // Scene keeps its reads behind unique_ptr for that.
    TestRead(std::string n, std::string bases, int position, uint8_t mq = 60, uint16_t flags = 0, uint8_t st = 0)
        : nameStore(std::move(n)), seqStore(std::move(bases)), qualStore(seqStore.size(), 30) {
        name = nameStore.c_str();
        seq = seqStore.data();
        qual = qualStore.data();
        len = int32_t(seqStore.size());
        mapq = mq;
        flag = flags;
        status = st;
        pos = position;
        end = position + len;
        // BAM packs a cigar element as length << 4 | operation, and operation 0 is M: a read of 60
        // bases gives 960. The single element makes the read end at `pos + len`.
        cigarStore = {uint32_t(len) << 4};
        cigar = cigarStore.data();
        nCigar = 1;
    }
    std::string nameStore, seqStore;
    std::vector<uint8_t> qualStore;
    std::vector<uint32_t> cigarStore;
};

// A linear congruential generator with wrapping unsigned arithmetic, so the same seed gives the
// same bases on each run. The base is taken from bits 16 and 17 because the low bits of such a
// generator repeat after very few steps.
std::string randomBases(size_t n, uint32_t seed) {
    std::string s(n, 'A');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = "ACGT"[(seed >> 16) & 3];
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------- assembly

void AssemblersByModeAndDepth() {
    struct Case {
        const char* what;
        int mode, depth;
        bool given;
        bool kmer, multi, fg, fgWhenFew;
    } cases[] = {
        {"1 below resample depth", 1, 9999, false, true, false, false, false},
        {"1 at resample depth", 1, 10000, false, false, false, true, false},
        {"4 below: feature graph when few", 4, 9999, false, true, false, false, true},
        {"4 at resample depth", 4, 10000, false, false, false, true, false},
        {"8 multi-k-mer only", 8, 10000, false, true, true, false, false},
        {"10 feature graph only", 10, 5, false, false, true, true, false},
        {"11 multi-k-mer then feature graph", 11, 5, false, true, true, true, false},
        {"unknown mode: none", 5, 5, false, false, false, false, false},
        {"given alleles: k-mer alone", 2, 5, true, true, false, false, false},
        {"given alleles, mode 4", 4, 10000, true, true, false, false, false},
        {"given alleles, mode 10", 10, 5, true, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The third argument is the resample depth, so depths 9999 and 10000 in the table sit on
        // either side of the limit.
        const AssemblerChoice got = chooseAssemblers(c.mode, c.depth, 10000, c.given);
        EXPECT_EQ(got.kmer, c.kmer);
        // `multiKmer` counts only together with `kmer`, so both sides are masked with it. The "10
        // feature graph only" row has multi true and kmer false: its expected value becomes false,
        // and whatever `multiKmer` holds is accepted as long as `kmer` is off.
        EXPECT_EQ(got.multiKmer && got.kmer, c.multi && c.kmer);
        EXPECT_EQ(got.featureGraph, c.fg);
        EXPECT_EQ(got.featureGraphWhenFew, c.fgWhenFew);
    }
}

// Each case puts one given allele on a random reference of 220 bases spanning [1000, 1220) and
// checks the haplotype and the event made from it. In the first case 11 bases up to and including
// the anchor match, 2 are inserted and 209 follow, hence 11M2I209M and length 222. The deletion of
// 2 bases leaves 11 + 207 = 218.
void GivenAlleleHaplotypes() {
    const std::string ref = randomBases(220, 3);
    const Haplotype refHap = Haplotype::reference(ref.data(), ref.size(), GenomeLoc{1000, 1220, "chr1"});
    struct Case {
        const char* what;
        uint32_t offset;
        std::string refAllele, alt;
        bool hap;  // false: an event of the reference haplotype, or nothing
        size_t length;
        const char* cigar;
        int eventType;  // -1: no event
    } cases[] = {
        {"insertion A to ATT", 10, "A", "ATT", true, 222, "11M2I209M", INSERTION},
        {"deletion", 10, "ACG", "A", true, 218, "11M2D207M", DELETION},
        {"substitution", 10, "A", "C", true, 220, "220M", SNP},
        {"insertion at the last base", 219, "A", "ATT", true, 222, "220M2I", INSERTION},
        {"no alternate", 50, "AC", "", false, 0, "", DELETION},
        {"past the span end", 219, "AC", "A", false, 0, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string refAllele = c.refAllele;
        // The table's alleles only fix lengths. The first base is replaced with the real reference
        // base at the offset, so the allele agrees with the random sequence.
        refAllele[0] = ref[c.offset];
        // A longer reference allele is copied whole when it fits. In "past the span end" 219 + 2
        // is 221, more than 220, so it keeps the table's second base and reaches one base over the
        // end; that case expects neither haplotype nor event.
        if (c.refAllele.size() > 1 && c.offset + c.refAllele.size() <= ref.size())
            refAllele = ref.substr(c.offset, c.refAllele.size());
        std::string alt = c.alt;
        // Insertions and deletions share their anchor base with the reference. A substitution must
        // differ from it, so it takes C, or G where the reference is already C.
        if (!alt.empty()) alt[0] = c.eventType == SNP ? (ref[c.offset] == 'C' ? 'G' : 'C') : ref[c.offset];
        VarMap given;
        // The map is keyed by absolute position, 1000 + offset. The entry points into `refAllele`
        // and `alt`, which therefore have to live until the checks below are done. An empty
        // alternate is passed as a null pointer with length 0.
        given[1000 + c.offset].push_back(VarEntry{-1, refAllele.data(), int(refAllele.size()),
                                                  alt.empty() ? nullptr : alt.data(), int(alt.size()), 0});
        std::vector<char> buffer;
        std::vector<std::unique_ptr<Haplotype>> haps;
        std::vector<Event> events;
        makeGivenHaplotypes(given, refHap, buffer, haps, events);
        // The sizes are asserted before `haps[0]` and `events[0]` are read. A failed ASSERT
        // returns from this function, so the remaining cases are then not run.
        ASSERT_EQ(haps.size(), c.hap ? 1u : 0u);
        ASSERT_EQ(events.size(), c.eventType < 0 ? 0u : 1u);
        if (c.hap) {
            const Haplotype& h = *haps[0];
            EXPECT_EQ(h.len, c.length);
            EXPECT_EQ(h.cigar.toString(), c.cigar);
            EXPECT_FALSE(h.isRef);
            EXPECT_EQ(h.genomeLoc.start, 1000);
            EXPECT_EQ(h.genomeLoc.stop, 1220);
            const std::string bases(h.bases, h.len);
            EXPECT_EQ(bases, ref.substr(0, c.offset) + alt + ref.substr(c.offset + refAllele.size()));
            EXPECT_EQ(events[0].haplotype, &h);
        }
        if (c.eventType >= 0) {
            const Event& e = events[0];
            EXPECT_EQ(e.type, c.eventType);
            EXPECT_EQ(e.loc.start, int32_t(1000 + c.offset));
            EXPECT_EQ(e.loc.stop, int32_t(1000 + c.offset + refAllele.size()));
            // The event's length is that of the alternate allele, not the difference to the
            // reference: 3 for A to ATT, 1 for ACG to A, and 0 when there is no alternate. Its
            // location covers the reference allele including the anchor, [1010, 1013) for ACG at
            // offset 10.
            EXPECT_EQ(e.length, int32_t(alt.size()));
            // An allele without an alternate makes no haplotype of its own, so its event points at
            // the reference haplotype.
            if (!c.hap) {
                EXPECT_EQ(e.haplotype, &refHap);
            }
        }
    }
}

// The keys are tried in turn: reference flag, score at 1e-6 resolution, length, bases. In the
// third case the scores differ by only 3e-7 and count as equal, so the shorter haplotype wins. In
// units of 1e-6 a score of 2500 is 2.5e9, more than a signed 32-bit integer holds. There the
// better score sits on the longer haplotype, so treating the two as a tie would give the opposite
// order.
void HaplotypeOrder() {
    struct H {
        const char* bases;
        double score;
        bool isRef;
    };
    struct Case {
        const char* what;
        H a, b;
        bool less, greater;  // a before b, b before a
    } cases[] = {
        {"reference first", {"ACGTT", -5, true}, {"ACG", 9, false}, true, false},
        {"higher score first", {"ACGTT", 2, false}, {"ACG", 1, false}, true, false},
        {"1e-6 resolution: shorter first", {"ACGT", 0.5000004, false}, {"ACG", 0.5000001, false}, false, true},
        {"same score and length: bases", {"ACG", 1, false}, {"ACT", 1, false}, true, false},
        {"scores past 2147 still order", {"ACG", 2500, false}, {"ACGT", 3000, false}, false, true},
        {"equal", {"ACG", 1, false}, {"ACG", 1, false}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Haplotype a(c.a.bases, strlen(c.a.bases), GenomeLoc{}), b(c.b.bases, strlen(c.b.bases), GenomeLoc{});
        a.score = c.a.score;
        a.isRef = c.a.isRef;
        b.score = c.b.score;
        b.isRef = c.b.isRef;
        EXPECT_EQ(haplotypeLess(&a, &b), c.less);
        EXPECT_EQ(haplotypeLess(&b, &a), c.greater);
        // A strict order never puts an element before itself; std::sort and the ordered containers
        // depend on that.
        EXPECT_FALSE(haplotypeLess(&a, &a));
    }
}

// Real regions of the simulated fixture: every mode finds the SNP chr1:1478
// T>A and the deletion chr1:57073 GT>G; the trimmed haplotypes hold the
// reference, the call interval covers the variant, the clip interval the
// call interval. A given SNP at chr1:1501 that no read carries becomes a
// haplotype of its own even in mode 2 (feature graph only), the k-mer
// assembler taking the given alleles.
void AssemblesFixtureRegions() {
    FastaReference reference;
    reference.open(dataPath("sim/ref.fa").c_str());
    std::unique_ptr<BAMHandle> input(BAMHandle::open(dataPath("sim/sim.bam").c_str(), nullptr, true));
    std::vector<BAMHandle*> inputs = {input.get()};
    // The cache is built on raw handles, so `input` is declared first and outlives it. One cache
    // serves all sites and is filled again for each, also when the last site goes back from 57072
    // to 1500.
    ReadCache cache(inputs, nullptr);
    cache.setContig("chr1");
    AssemblyCallerParam param;
    AssemblyMetrics metrics;
    struct Site {
        uint32_t pos;  // 0-based
        int type;
        int mode;
        bool given;
    } sites[] = {{1477, SNP, 1, false},       {1477, SNP, 2, false},       {1477, SNP, 8, false},
                 {57072, DELETION, 1, false}, {57072, DELETION, 2, false}, {57072, DELETION, 8, false},
                 {1500, SNP, 2, true}};
    // The given allele entry points into these two strings. They are declared outside the loop so
    // that they outlive each task.
    std::string givenRef(1, 'N'), givenAlt(1, 'N');
    for (const Site& site : sites) {
        SCOPED_TRACE(std::to_string(site.pos) + " mode " + std::to_string(site.mode));
        param.assemble_mode = site.mode;
        AssemblyTask task;
        task.param = &param;
        task.metrics = &metrics;
        // The region reaches 60 bases to each side of the site and the span another 100. For 1477
        // that is [1417, 1537) inside [1317, 1637), 320 bases. Positions are unsigned, so a site
        // below 160 would wrap around.
        task.region = Interval{"chr1", site.pos - 60, site.pos + 60};
        task.span = Interval{"chr1", task.region.start - 100, task.region.end + 100};
        // The buffer gets its full size first because `fetch` writes through the bare pointer; the
        // returned count must then equal that size.
        task.refBases.resize(task.span.end - task.span.start);
        ASSERT_EQ(reference.fetch("chr1", task.span.start, task.span.end, task.refBases.data()),
                  int(task.refBases.size()));
        cache.fill(task.span.start, task.span.end);
        cache.getReads(task.span.start, task.span.end, 0x40704, task.reads);
        // Reads are collected first, then cut into clips over the span, and only then are
        // overlapping clips paired, since each step works on the result of the one before.
        makeReadClips(task.span.start, task.span.end, 10, task.reads, task.clips, 2);
        pairOverlappingClips(task.clips);
        task.regionDepth = 7;
        // One activity value per base of the span, all zero here. The depth above is likewise set
        // by hand, not counted from the reads.
        task.activity.assign(task.span.end - task.span.start, 0.0);
        if (site.given) {
            // The reference base is looked up relative to the span: for site 1500 the span starts
            // at 1340, so the index is 160. The alternate is G, or C where the reference is G, so
            // it always differs.
            givenRef[0] = task.refBases[site.pos - task.span.start];
            givenAlt[0] = givenRef[0] == 'G' ? 'C' : 'G';
            task.givenAlleles[site.pos].push_back(VarEntry{-1, givenRef.data(), 1, givenAlt.data(), 1, 0});
        }
        task.run();
        EXPECT_EQ(task.state, 1);
        // The reference and at least one other haplotype are needed, otherwise there is no variant
        // to find.
        ASSERT_GE(task.haplotypes.size(), 2u);
        const Haplotype* ref = nullptr;
        for (const auto& h : task.haplotypes)
            if (h->isRef) ref = h.get();
        ASSERT_NE(ref, nullptr);
        // Intervals are half-open, so the site has to be at or after the start and strictly before
        // the end.
        EXPECT_LE(task.callInterval.start, site.pos);
        EXPECT_GT(task.callInterval.end, site.pos);
        EXPECT_LE(task.clipInterval.start, task.callInterval.start);
        EXPECT_GE(task.clipInterval.end, task.callInterval.end);
        EXPECT_EQ(ref->genomeLoc.start, int32_t(task.clipInterval.start));
        bool found = false;
        for (const auto& h : task.haplotypes) {
            std::vector<Event> events;
            // Events are taken against the trimmed reference haplotype and compared by absolute
            // position. A deletion starts at its anchor base, so GT>G is found at 57072 and not at
            // the deleted base 57073. One haplotype carrying the event is enough.
            h->getEvents(*ref, events);
            for (const Event& e : events) found |= e.loc.start == int32_t(site.pos) && e.type == site.type;
        }
        EXPECT_TRUE(found);
    }
}

// ---------------------------------------------------------------- likelihoods and realignment

namespace {

// Three haplotypes over [1000, 1300): the reference, a SNP at 1150 and a
// 2-base insertion after 1200; 97 reads of 60 bases drawn from them, and
// three reads that must be excluded: 100 clips.
constexpr size_t kDrawn = 97;

// Holds everything the likelihood and realignment tests work on. Haplotypes and reads live behind
// unique_ptr, so the raw pointers in `hapList`, `alleles` and `clips` stay valid while the vectors
// grow. The order of `haps` is the column order of the matrix, and `source` uses the same indices.
struct Scene {
    Scene() {
        refBases = randomBases(300, 11);
        std::string snp = refBases;
        snp[150] = snp[150] == 'A' ? 'C' : 'A';
        // The first 201 bases run through position 1200, then come the two inserted ones and the
        // remaining 99. The haplotype is 302 bases long but still covers 300 reference bases.
        const std::string ins = refBases.substr(0, 201) + "TG" + refBases.substr(201);
        haps.push_back(haplotype(refBases, 1000, 1300, "300M", true));
        haps.push_back(haplotype(snp, 1000, 1300, "300M"));
        haps.push_back(haplotype(ins, 1000, 1300, "201M2I99M"));
        for (const auto& h : haps) {
            hapList.push_back(h.get());
            alleles.push_back(Allele{h->bases, int32_t(h->len), h->isRef ? 1 : 0});
        }
        uint32_t seed = 5;
        for (size_t i = 0; i < kDrawn; ++i) {
            seed = seed * 1103515245u + 12345u;
            const int h = int(seed >> 16) % 3;
            // Offsets run from 100 to 229, so a read of 60 bases ends at 289 at the latest and
            // fits every haplotype. The read's position is simply 1000 plus this offset. For a
            // read that starts behind the insertion this is two too high: offset 210 in that
            // haplotype is position 1208, not 1210.
            const int at = 100 + int(seed >> 8) % 130;  // offset in the haplotype
            const std::string bases(haps[size_t(h)]->bases + at, 60);
            reads.push_back(std::make_unique<TestRead>("r" + std::to_string(i), bases, 1000 + at));
            source.push_back(h);
        }
        // Three reads to be excluded: one of 9 bases, one with mapping quality 19 where the test
        // passes a limit of 20, and one with flag and status set. The last two match the reference
        // exactly, so their bases give no reason to drop them.
        reads.push_back(std::make_unique<TestRead>("short", refBases.substr(100, 9), 1100));
        reads.push_back(std::make_unique<TestRead>("lowmq", refBases.substr(100, 60), 1100, 19));
        reads.push_back(std::make_unique<TestRead>("chimeric", refBases.substr(100, 60), 1100, 60, 1, 1));
        for (const auto& r : reads) clips.push_back(clipOf(*r));
    }
    std::string refBases;
    std::vector<std::unique_ptr<Haplotype>> haps;
    std::vector<const Haplotype*> hapList;
    std::vector<Allele> alleles;
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<int> source;  // the haplotype each drawn read comes from
};

}  // namespace

// Excluded reads carry the sign-bit NaN through the likelihoods and
// realignment; the matrix is the same inline, in 10 tasks of 10 reads at
// chunk size 30, and at the default size (inline).
void LikelihoodChunksAndExclusion() {
    Scene s;
    const PairHMM hmm = PairHMM::haplotype(3);
    Pool pool;
    std::vector<double> inline0;
    // Marking comes before scoring: it sizes the matrix, 100 reads by 3 haplotypes stored read by
    // read, and returns how many clips remain. An excluded read is recognised by the first cell of
    // its row, `i * 3`.
    ASSERT_EQ(markExcludedClips(s.clips, 3, 20, 0x10000, inline0), kDrawn);
    for (size_t i = kDrawn; i < 100; ++i) EXPECT_EQ(bitsOf(inline0[i * 3]), kExcludedReadBits) << i;
    // Chunk size 0 scores inline even though a pool is given. The return value is the number of
    // tasks, and this result is the baseline for the other runs.
    EXPECT_EQ(computeReadLikelihoods(&hmm, s.clips, s.alleles, inline0, 0, &pool.coop, 0), 0u);
    struct Case {
        int chunk;
        size_t tasks;
    } cases[] = {{30, 10}, {12800, 0}, {300, 0}, {299, 1}, {1, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        std::vector<double> m;
        markExcludedClips(s.clips, 3, 20, 0x10000, m);
        EXPECT_EQ(computeReadLikelihoods(&hmm, s.clips, s.alleles, m, c.chunk, &pool.coop, 0), c.tasks);
        ASSERT_EQ(m.size(), inline0.size());
        // The bytes are compared because a NaN is unequal even to itself, so excluded rows would
        // fail a comparison by value. It also demands bit-identical scores. The size check above
        // keeps memcmp within both buffers.
        EXPECT_EQ(memcmp(m.data(), inline0.data(), m.size() * sizeof(double)), 0);
    }
    for (size_t i = 0; i < kDrawn; ++i) {
        EXPECT_FALSE(std::isnan(inline0[i * 3])) << i;
        // Each read is drawn from one haplotype: that one explains it best
        // (up to the longer haplotype's smaller share of read starts).
        const double* row = inline0.data() + i * 3;
        EXPECT_GT(row[s.source[i]], *std::max_element(row, row + 3) - 0.01) << i;
    }
    // Checked again after scoring: the marks must have survived it.
    for (size_t i = kDrawn; i < 100; ++i) EXPECT_EQ(bitsOf(inline0[i * 3]), kExcludedReadBits) << i;
    // No pool: inline whatever the chunk size.
    std::vector<double> m;
    markExcludedClips(s.clips, 3, 20, 0x10000, m);
    EXPECT_EQ(computeReadLikelihoods(&hmm, s.clips, s.alleles, m, 30, nullptr, 0), 0u);
    EXPECT_EQ(memcmp(m.data(), inline0.data(), m.size() * sizeof(double)), 0);

    // Realignment: excluded reads stay as they are; the others are placed
    // on the reference through their best haplotype.
    std::vector<ReadClip> callClips = s.clips;
    std::vector<std::unique_ptr<RealignedRead>> realigned;
    // With 100 clips the work is done inline, hence 0 tasks. `realigned` owns the new reads and
    // has one slot per clip, null where a clip was excluded.
    EXPECT_EQ(realignReads(s.hapList, inline0, *s.haps[0], callClips, &pool.coop, 0, realigned), 0u);
    for (size_t i = kDrawn; i < 100; ++i) {
        EXPECT_EQ(callClips[i].read, s.reads[i].get());
        EXPECT_EQ(realigned[i], nullptr);
    }
    for (size_t i = 0; i < kDrawn; ++i) {
        ASSERT_NE(realigned[i], nullptr) << i;
        EXPECT_EQ(callClips[i].read, realigned[i].get());
        EXPECT_EQ(callClips[i].soff, 0);
        EXPECT_EQ(callClips[i].eoff, 60);
    }
}

// 200 clips realign inline, 201 in tasks of 200 and 1, to the same result.
void RealignmentChunks() {
    Scene s;
    Pool pool;
    for (size_t n : {200, 201}) {
        SCOPED_TRACE(n);
        std::vector<ReadClip> clips, inlineClips;
        std::vector<double> matrix;
        for (size_t i = 0; i < n; ++i) {
            // The index wraps at 97, so the three excluded clips are not used and some reads occur
            // several times.
            clips.push_back(s.clips[i % kDrawn]);
            const double row[3] = {-9, -9, -9};
            matrix.insert(matrix.end(), row, row + 3);
            // Column i % 3 gets -1 against -9, which makes the best haplotype known in advance,
            // whichever one the read was really drawn from.
            matrix[i * 3 + i % 3] = -1;
        }
        // Copied before the first call, because that call changes `clips`; both runs must start
        // from the same input.
        inlineClips = clips;
        std::vector<std::unique_ptr<RealignedRead>> a, b;
        EXPECT_EQ(realignReads(s.hapList, matrix, *s.haps[0], clips, &pool.coop, 0, a), n > 200 ? 2u : 0u);
        EXPECT_EQ(realignReads(s.hapList, matrix, *s.haps[0], inlineClips, nullptr, 0, b), 0u);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(a[i] && b[i]) << i;
            EXPECT_EQ(a[i]->hapIndex, int(i % 3));
            EXPECT_EQ(a[i]->pos, b[i]->pos);
            EXPECT_EQ(a[i]->cigarString(), b[i]->cigarString());
        }
    }
}

// Where a read lands on the reference through the haplotype it is given.
void RealignedCigars() {
    Scene s;
    const std::string& ref = s.refBases;
    const std::string ins(s.haps[2]->bases, s.haps[2]->len);
    struct Case {
        const char* what;
        std::string bases;
        int hap;
        double row[3];
        int pos;
        const char* cigar;
    } cases[] = {
        {"reference read", ref.substr(50, 60), 0, {-1, -5, -5}, 1050, "60M"},
        {"across the insertion", ins.substr(170, 60), 2, {-9, -9, -1}, 1170, "31M2I27M"},
        {"starting in the insertion", ins.substr(202, 50), 2, {-9, -9, -1}, 1201, "1S49M"},
        {"tie: the earlier haplotype", ref.substr(120, 60), 1, {-9, -2, -2}, 1120, "60M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The read claims position 1000, which no case expects, so the result can only come from
        // the haplotype and not from the old placement.
        TestRead read("r", c.bases, 1000);
        std::vector<ReadClip> clips = {clipOf(read)};
        std::vector<double> matrix(c.row, c.row + 3);
        // `realignReadChunk` is handed a vector that already has a slot for the clip, while
        // `realignReads` above is given an empty one.
        std::vector<std::unique_ptr<RealignedRead>> realigned(1);
        realignReadChunk(s.hapList, matrix, *s.haps[0], clips, 0, 1, 16, realigned);
        ASSERT_NE(realigned[0], nullptr);
        EXPECT_EQ(realigned[0]->hapIndex, c.hap);
        EXPECT_EQ(realigned[0]->pos, c.pos);
        EXPECT_EQ(realigned[0]->cigarString(), c.cigar);
        EXPECT_EQ(clips[0].sloc, Locus(c.pos));
    }
}

void MappingQualitiesAndMetrics() {
    const double nan = std::nan(""), excluded = excludedMark();
    struct Case {
        const char* what;
        std::vector<double> row;
        int mapq;
    } cases[] = {
        {"gap 2.04", {-3.0, -0.96, -7}, 20},     {"tie", {-2, -5, -2}, 0},
        {"gap 30 stops at 254", {-31, -1}, 254}, {"one haplotype", {-1}, 254},
        {"poorly modelled", {nan, -1}, 0},       {"excluded keeps its own", {excluded, 0}, 37},
    };
    // The quality is ten times the gap between the best and the second best score: -0.96 and -3.0
    // are 2.04 apart and give 20. A gap of 30 would be 300 and is held at 254, which is also the
    // value when there is no second haplotype. An excluded read returns the 37 passed in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(realignedMapq(c.row.data(), c.row.size(), 37, false), c.mapq);
    }
    // Both marks are NaN, so std::isnan cannot tell them apart. Each predicate must accept its own
    // mark and refuse the other.
    EXPECT_TRUE(isExcludedMark(excluded));
    EXPECT_FALSE(isPoorlyModelledMark(excluded));
    EXPECT_TRUE(isPoorlyModelledMark(nan));
    EXPECT_FALSE(isExcludedMark(nan));

    // 3 poorly modelled of 12 scored (excluded rows not counted): bin 25.
    AssemblyMetrics metrics;
    std::vector<double> m;
    for (int i = 0; i < 14; ++i) {
        // Rows 0 to 2 are poorly modelled, 3 to 11 scored normally, and 12 and 13 excluded. 3 of
        // 12 is 25 percent; with the excluded rows counted, 3 of 14 would land in bin 21.
        m.push_back(i < 3 ? nan : i < 12 ? -1.0 : excluded);
        m.push_back(-2.0);
    }
    addGenotypingMetrics(metrics, m, 2);
    EXPECT_EQ(metrics.hist_poor_read_ratio[25], 1);
    EXPECT_EQ(metrics.hist_hcnt[2], 1);
    // One read over 300 haplotypes: the count goes into bin 128, so large numbers are capped
    // there. No row is poorly modelled, which fills ratio bin 0.
    addGenotypingMetrics(metrics, std::vector<double>(300, -1.0), 300);
    EXPECT_EQ(metrics.hist_hcnt[128], 1);
    EXPECT_EQ(metrics.hist_poor_read_ratio[0], 1);
}

// ---------------------------------------------------------------- end to end

// The realigned-read BAM of 7 kb of the fixture: samtools reads and
// indexes it, its header names the program, every HAPLOTYPE record carries
// ZH and every read ZH and ZR of its region; with the pair-HMM engine
// pinned it is the same for one thread and eight.
void RealignedReadBam() {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    auto call = [&](const char* threads, const std::string& bam) {
        CommandResult r = run({"/usr/bin/env", "phmm=frh", olvexBin(), "-t", threads, "-r", dataPath("sim/ref.fa"),
                               "-i", dataPath("sim/sim.bam"), "--interval", "chr1:1-6000,chr1:56501-57500", "--algo",
                               "Assemcall", "--bam_output", bam, "--output_assemble_metric", dir.file("out.vcf")});
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
        // returns the program's output.
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string one = dir.file("one.bam"), eight = dir.file("eight.bam");
    const std::string metrics = call("1", one);
    call("8", eight);
    EXPECT_NE(metrics.find("hist_hcnt : "), std::string::npos);
    runOk({"samtools", "quickcheck", one});
    // Indexing needs records sorted by coordinate, so this step also checks the order.
    runOk({"samtools", "index", one});
    EXPECT_NE(runOk({"samtools", "view", "-H", one}).find("@PG\tID:zelkorin-Assemcall"), std::string::npos);
    const std::string body = runOk({"samtools", "view", one});
    // Without a header option samtools prints only the records, so a difference between the two
    // headers does not matter here.
    EXPECT_EQ(body, runOk({"samtools", "view", eight}));
    const std::regex hapTag("\tZH:Z:A([0-9]+)_([0-9]+)_H([0-9]+)(\t|$)");
    // Group 1 is the ZH value and group 3 the same part of ZR without its _R number; they are
    // compared below. The pattern needs ZH before ZR and also accepts a negative haplotype number.
    const std::regex readTags(
        "\tZH:Z:(A[0-9]+_[0-9]+_H-?[0-9]+)(\t.*)?\tZR:Z:(A[0-9]+_[0-9]+_H-?[0-9]+)_R[0-9]+(\t|$)");
    size_t haplotypes = 0, reads = 0, realigned = 0;
    bool snp = false, deletion = false;
    for (const std::string& line : splitLines(body)) {
        std::smatch m;
        if (line.rfind("HAPLOTYPE\t", 0) == 0) {
            ASSERT_TRUE(std::regex_search(line, m, hapTag)) << line;
            ++haplotypes;
            const long s = std::stol(m[1]), e = std::stol(m[2]);
            // The region in the tag is treated as half-open. For the deletion it has to hold both
            // the anchor 57072 and the deleted base 57073.
            snp |= s <= 1477 && 1477 < e;
            deletion |= s <= 57072 && 57073 < e;
            continue;
        }
        ASSERT_TRUE(std::regex_search(line, m, readTags)) << line;
        EXPECT_EQ(m[1], m[3]);
        ++reads;
        // A read tagged with haplotype -1 was not realigned, so it counts as a read only.
        realigned += m[1].str().find("_H-1") == std::string::npos;
    }
    // The debug listings of a region, eight threads: every level at once.
    CommandResult r =
        run({"/usr/bin/env", "dbgloc=chr1:1470-1480#30", olvexBin(), "-t", "8", "-r", dataPath("sim/ref.fa"), "-i",
             dataPath("sim/sim.bam"), "--interval", "chr1:1001-2000", "--algo", "Assemcall", dir.file("debug.vcf")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The listings use two ways to write one range: 1458-1498 with both ends included and
    // 1457-1498 with a 0-based start are both 41 bases, which agrees with the 41M in the REF and
    // HAP lines.
    for (const char* line :
         {"@chr1:", "extened active region chr1:", "haplotype after assembleReads:", "#chr1:1458-1498 R",
          "+chr1:1457-1498 R", "\nREF\t1458\t41\t41M\t", "\nHAP\t1458\t41\t41M\t"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
    // With no records at all the loop above would pass without checking anything; these lower
    // limits rule that out.
    EXPECT_GT(haplotypes, 4u);
    EXPECT_GT(reads, 50u);
    // The fixture's base qualities (mostly 12 to 22) leave many reads
    // poorly modelled: not realigned.
    EXPECT_GT(realigned, 5u);
    EXPECT_TRUE(snp);
    EXPECT_TRUE(deletion);
}

// Each helper runs in its own block, so its trace ends with it and a failure names the right one.
// A failed ASSERT leaves only that helper; the ones after it still run.
TEST(AssemcallRegion, Assembly) {
    {
        SCOPED_TRACE("AssemblersByModeAndDepth");
        AssemblersByModeAndDepth();
    }
    {
        SCOPED_TRACE("GivenAlleleHaplotypes");
        GivenAlleleHaplotypes();
    }
    {
        SCOPED_TRACE("HaplotypeOrder");
        HaplotypeOrder();
    }
    {
        SCOPED_TRACE("AssemblesFixtureRegions");
        AssemblesFixtureRegions();
    }
}

TEST(AssemcallRegion, LikelihoodsAndRealignment) {
    {
        SCOPED_TRACE("LikelihoodChunksAndExclusion");
        LikelihoodChunksAndExclusion();
    }
    {
        SCOPED_TRACE("RealignmentChunks");
        RealignmentChunks();
    }
    {
        SCOPED_TRACE("RealignedCigars");
        RealignedCigars();
    }
    {
        SCOPED_TRACE("MappingQualitiesAndMetrics");
        MappingQualitiesAndMetrics();
    }
}

// Kept as a test of its own: it is the one that starts external programs, olvex and samtools.
TEST(AssemcallRegion, RealignedReadBam) { RealignedReadBam(); }

}  // namespace AssemcallRegion_test
