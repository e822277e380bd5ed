// The consensus search and read update of indel realignment on hand-made
// reads: left-aligning an indel, the cigar shapes a read takes on a
// consensus, the mismatch sums and their limits, the choice of the best
// consensus (serial and as pool tasks), the acceptance of a move and the
// rebuilt record with its tags.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "algo/preprocess/RealignConsensus.h"
#include "base/coop/thread_coop.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace RealignConsensus_test {

using namespace olvex::test;

namespace {

// An empty cigar is written as "*", which the tables below use for a working cigar that was not
// set.
std::string text(const std::vector<uint32_t>& cigar) { return realignCigarText(cigar); }

// A record: 0-based pos, cigar text, bases, one quality for every base,
// flag, mapping quality and raw aux bytes.
BamRecordPtr buildRecord(const std::string& name, int pos, const std::string& cigar, const std::string& b, int quality,
                         uint16_t flag, uint8_t mapq, const std::vector<uint8_t>& aux) {
    BamRecordPtr rec = makeBamRecord();
    std::vector<uint32_t> c = cigarFromText(cigar);
    // The end is passed as at least pos + 1, so a cigar that consumes no reference still gives a
    // record spanning one base.
    int refLen = 0;
    for (uint32_t e : c)
        if (bam_cigar_consumes_ref(bam_cigar_op(e))) refLen += int(bam_cigar_oplen(e));
    std::vector<uint8_t> quals(b.size(), uint8_t(quality));
    EXPECT_EQ(bam_build_record(rec.get(), name.data(), int(name.size()), flag, 0, pos, pos + std::max(refLen, 1), mapq,
                               int(c.size()), c.data(), -1, -1, 0, int(b.size()), b.data(), quals.data(),
                               int(aux.size()), aux.data()),
              0);
    return rec;
}

// A read as the read cache serves it, over a copy of its record.
struct TestRead {
    // The plain bases are kept beside the read because alignedMismatchSum takes them as a byte
    // pointer. Members are initialised in the order of declaration, so `read` has to stay after
    // `owned`, which it refers to.
    std::string bases;
    std::unique_ptr<BAMRead> owned;
    Read& read;

    TestRead(const std::string& name, int pos, const std::string& cigar, const std::string& b, int quality = 30,
             uint16_t flag = 0, uint8_t mapq = 60, const std::vector<uint8_t>& aux = {})
        : bases(b),
          owned(std::make_unique<BAMRead>(buildRecord(name, pos, cigar, b, quality, flag, mapq, aux).get(), nullptr,
                                          false, 0)),
          read(*owned) {}
};

TEST(RealignConsensus, LeftAlignIndelShapes) {
    struct Case {
        const char* what;
        std::string cigar, seq1, seq2;
        int i1, i2;
        std::string expected;
    } cases[] = {
        {"a deletion in a run moves to the run's start", "4M2D2M", "CATTTTGC", "CATTGC", 0, 0, "2M2D4M"},
        {"the same with both sequences entered later", "4M2D2M", "GGCATTTTGC", "xCATTGC", 2, 1, "2M2D4M"},
        {"an insertion in a run moves to the run's start", "4M2I2M", "CATTGC", "CATTTTGC", 0, 0, "2M2I4M"},
        {"a deletion without repeat stays", "4M2D2M", "CAGTACGC", "CAGTGC", 0, 0, "4M2D2M"},
        {"an insertion whose bases differ from the reference stays", "4M2I2M", "CATTGC", "CATTGGGC", 0, 0, "4M2I2M"},
        {"a deletion shifted past every aligned base leads", "2M2D2M", "TTTTGC", "TTGC", 0, 0, "2D4M"},
        {"two indels are left alone", "2M1I2M1D2M", "AAAAAAAA", "AAAAAAA", 0, 0, "2M1I2M1D2M"},
        {"no indel is left alone", "6M", "AAAAAA", "AAAAAA", 0, 0, "6M"},
        {"an aligned run split in two merges before the shift", "2M2M2D2M", "CATTTTGC", "CATTGC", 0, 0, "2M2D4M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text(leftAlignIndel(cigarFromText(c.cigar), c.seq1, c.seq2, c.i1, c.i2)), c.expected);
    }
}

TEST(RealignConsensus, UpdateReadShapes) {
    // `offset` is where the read's first aligned base falls on the consensus. With 10M2I20M and
    // offset 5, a 10M read has 5 bases before the insertion, 2 in it and 3 after, giving 5M2I3M at
    // 100 + 5. At offset 11 it starts on the second inserted base, so it gets 1I4M and starts at
    // the next reference base, 110.
    struct Case {
        const char* what;
        // Where the consensus cigar begins on its sequence. With kStart 4 and 2I20M, a 6M read at
        // offset 2 has two bases before the cigar starts, which count as aligned: 2M2I2M.
        int kStart;
        std::string kCigar;
        std::string readCigar;  // of a read with as many bases as it consumes
        int offset;
        bool ok;
        int newStart;       // -1 unchanged
        std::string cigar;  // "*" for an empty working cigar
    } cases[] = {
        {"a read that ends before the insertion keeps its cigar", 0, "10M2I20M", "5M", 2, true, 102, "*"},
        {"a read across the insertion", 0, "10M2I20M", "10M", 5, true, 105, "5M2I3M"},
        {"a read ending inside the insertion", 0, "10M2I20M", "3M", 8, true, 108, "2M1I"},
        {"a read inside the insertion is all inserted", 0, "10M2I20M", "1M", 10, true, -1, "1I"},
        {"a read starting inside the insertion", 0, "10M2I20M", "5M", 11, true, 110, "1I4M"},
        {"a read after the insertion keeps its cigar", 0, "10M2I20M", "5M", 12, true, -1, "*"},
        {"a read across the deletion", 0, "10M3D20M", "10M", 5, true, 105, "5M3D5M"},
        {"a read after the deletion keeps its cigar", 0, "10M3D20M", "5M", 10, true, -1, "*"},
        {"a consensus starting with its insertion", 4, "2I20M", "6M", 2, true, 102, "2M2I2M"},
        {"a consensus without indel", 0, "30M", "10M", 3, true, 103, "10M"},
        {"soft clips are put back", 0, "10M2I20M", "2S10M1S", 5, true, 105, "2S5M2I3M1S"},
        {"hard clips of a read without soft clips are dropped", 0, "10M2I20M", "3H10M", 5, true, 105, "5M2I3M"},
        {"hard clips stay beside soft clips", 0, "10M2I20M", "3H2S10M", 5, true, 105, "3H2S5M2I3M"},
        {"a consensus without clips keeps the read's soft clips", 0, "30M", "2S10M", 3, true, 103, "2S10M"},
        {"= elements are no supported shape", 0, "10=2I20M", "10M", 5, false, -1, "*"},
        {"a deletion first is no supported shape", 0, "2D20M", "10M", 5, false, -1, "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Soft clips count towards the bases and hard clips do not: 3H2S10M gives a read of 12
        // bases.
        int length = 0;
        for (uint32_t e : cigarFromText(c.readCigar))
            if (bam_cigar_consumes_query(bam_cigar_op(e))) length += int(bam_cigar_oplen(e));
        // The read sits at 300, away from the window at 100, so an expected start such as 105 can
        // come only from the consensus and the offset.
        TestRead t("r", 300, c.readCigar, std::string(size_t(length), 'A'));
        AlignedRead x(t.read);
        Consensus k;
        k.start = c.kStart;
        k.cigar = cigarFromText(c.kCigar);
        // Each case has a fresh AlignedRead, so where the shape is refused the start is still -1
        // and the cigar still empty.
        EXPECT_EQ(updateRead(k, 100, x, c.offset), c.ok);
        EXPECT_EQ(x.newStart, c.newStart);
        EXPECT_EQ(text(x.cigar), c.cigar);
    }
}

TEST(RealignConsensus, MismatchQualitySums) {
    const std::string window = "ACGTACGTAC";
    // Offset 0 puts the first aligned base at its own position, so a read at 106 starts at index 6
    // of the window. Only four window bases are left there, and the other two of a 6M read cost 99
    // each instead of their quality of 30.
    struct Case {
        const char* what;
        int pos;
        std::string cigar, bases;
        // Above the limit the search may stop early, so the result is then a partial sum. For ten
        // T against ACGTACGTAC with limit 50, the first block of four has three mismatches, 90,
        // and the scan ends there, while without a limit all eight mismatches are added, 240. In
        // the case with limit 0 the first block costs nothing, so the second is compared too.
        int offset, limit, expected;
    } cases[] = {
        {"a matching read costs nothing", 100, "8M", "ACGTACGT", 0, INT_MAX, 0},
        {"a mismatch costs its quality", 100, "8M", "ACGAACGT", 0, INT_MAX, 30},
        {"an N costs nothing", 100, "8M", "ACGNACGT", 0, INT_MAX, 0},
        {"soft-clipped bases are left out", 102, "2S6M", "TTGTACGT", 0, INT_MAX, 0},
        {"the offset moves the read on the sequence", 100, "4M", "TACG", 3, INT_MAX, 0},
        {"each base past the end costs 99", 106, "6M", "GTACCC", 0, INT_MAX, 2 * 99 + 0},
        {"past the end and a mismatch", 106, "6M", "GAACCC", 0, INT_MAX, 2 * 99 + 30},
        {"a sum over the limit stops after a block of four", 100, "10M", "TTTTTTTTTT", 0, 50, 3 * 30},
        {"the last bases are always compared", 100, "8M", "ACGTTTTA", 0, 0, 4 * 30},
        {"no limit sums every base", 100, "10M", "TTTTTTTTTT", 0, INT_MAX, 8 * 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestRead t("r", c.pos, c.cigar, c.bases);
        AlignedRead x(t.read);
        // The clip lengths are passed in so that bases outside the aligned part are skipped. In
        // 2S6M at 102 the third base, G, is the one that faces 102.
        EXPECT_EQ(mismatchQualitySum(t.read, x.bases, window, 100, x.leadClip, x.trailClip, c.offset, c.limit),
                  c.expected);
    }
    // Along the read's own cigar: only aligned bases count, plain bytes.
    TestRead del("d", 100, "3M2D3M", "ACGCGA");  // the last base faces a T
    // The deletion skips 103 and 104, so CGA is compared with 105 to 107, CGT, and only the last
    // base costs its 30.
    EXPECT_EQ(alignedMismatchSum(del.read, del.bases.data(), window, 100), 30);
    TestRead clipped("c", 100, "2S4M", "TTACGT");
    // The two T are soft-clipped. Comparison starts at the third base, which faces position 100.
    EXPECT_EQ(alignedMismatchSum(clipped.read, clipped.bases.data(), window, 100), 0);
}

// Consensuses of a window with a run: the reference read and the reads
// implying two deletions of one base at different places give one sequence.
TEST(RealignConsensus, ConsensusFromKnownIndelAndFromRead) {
    const std::string window = "GGACTTTTGCAGG";
    Consensus known;
    // The reference allele covers 104 to 106 and its first base is kept, which gives five leading
    // M, two D and the remaining six M.
    createConsensus(window, 100, 104, 3, "T", known);  // TTT -> T at 104
    EXPECT_EQ(known.sequence, "GGACTTGCAGG");
    EXPECT_EQ(text(known.cigar), "5M2D6M");
    Consensus ins;
    // The C at 103 stays as the fourth M, and the AA after it becomes the insertion.
    createConsensus(window, 100, 103, 1, "CAA", ins);
    EXPECT_EQ(ins.sequence, "GGACAATTTTGCAGG");
    EXPECT_EQ(text(ins.cigar), "4M2I9M");
    Consensus same;
    // Alleles of equal length, 2 and 2, describe no indel and are refused with an exception.
    EXPECT_THROW(createConsensus(window, 100, 103, 2, "AT", same), std::runtime_error);

    TestRead r("r", 102, "2S3M2D3M", "NNACTTGC");
    AlignedRead x(r.read);
    // The working cigar leaves out the soft clip, while the read still has its two N in front.
    // They must not end up in the consensus.
    x.setCigar(cigarFromText("3M2D3M"));
    Consensus fromRead;
    ASSERT_TRUE(createConsensusFromRead(window, 100, x, fromRead));
    // The consensus takes GG from the window before the read, then the read's ACTTGC, then AGG
    // from the window after it. The start is 102 - 100 = 2 because the cigar covers only the
    // read's own part, whereas the one from the known site covers the whole window.
    EXPECT_EQ(fromRead.start, 2);
    EXPECT_EQ(fromRead.sequence, "GGACTTGCAGG");
    EXPECT_EQ(text(fromRead.cigar), "3M2D3M");

    TestRead bad("b", 102, "2M1I2M", "ACNTT");  // an inserted N
    AlignedRead y(bad.read);
    Consensus none;
    // Refused because the inserted base is an N, which would make the consensus sequence
    // ambiguous.
    EXPECT_FALSE(createConsensusFromRead(window, 100, y, none));
    TestRead plain("p", 102, "5M", "ACTTT");
    AlignedRead z(plain.read);
    // Refused as well: without an indel the read offers nothing but the reference layout.
    EXPECT_FALSE(createConsensusFromRead(window, 100, z, none));
}

// Reads ready for the search, with their scores against the window. Both layers are held by
// unique_ptr, so the pointers in `aligned` and the references between the objects stay valid when
// the vectors grow.
struct Scored {
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> aligned;

    void add(const std::string& name, int pos, const std::string& cigar, const std::string& bases,
             const std::string& window, uint16_t flag = 0) {
        reads.push_back(std::make_unique<TestRead>(name, pos, cigar, bases, 30, flag));
        owned.push_back(std::make_unique<AlignedRead>(reads.back()->read));
        AlignedRead& x = *owned.back();
        // Scored at the read's own position with no limit, ignoring indels in its cigar. This is
        // the cost a consensus has to beat; the line below scores the same read along its cigar.
        x.mismatchScore = mismatchQualitySum(x.read, x.bases, window, 100, x.leadClip, x.trailClip, 0, INT_MAX);
        x.alignedScore = alignedMismatchSum(x.read, x.bases, window, 100);
        aligned.push_back(&x);
    }
};

// A window with a 2-base deletion at 110 in every sample read: the reads
// aligned without gaps mismatch after it; the deletion consensus fits them.
TEST(RealignConsensus, BestConsensusRules) {
    const std::string window = "ACGTACCAGTCAGGTCATGCATCGGA";  // refStart 100
    std::string deleted = window.substr(0, 10) + window.substr(12);
    Consensus del, other;
    // Position 109 is kept as the anchor and 110 and 111 are deleted, the same two bases that
    // `deleted` leaves out.
    createConsensus(window, 100, 109, 3, window.substr(9, 1), del);
    createConsensus(window, 100, 103, 1, "TGG", other);
    ASSERT_EQ(del.sequence, deleted);

    Scored s;
    s.add("a", 102, "12M", deleted.substr(2, 12), window);              // ungapped, mismatches after 110
    s.add("b", 104, "12M", deleted.substr(4, 12), window);              // the same
    s.add("ref", 100, "8M", window.substr(0, 8), window);               // matches the reference
    s.add("dup", 103, "12M", deleted.substr(3, 12), window, BAM_FDUP);  // a duplicate
    // The two checks guard the setup: read "a" has something to gain from the deletion, and the
    // reference read has nothing.
    ASSERT_GT(s.aligned[0]->mismatchScore, 0);
    ASSERT_EQ(s.aligned[2]->mismatchScore, 0);

    // The fitting consensus is placed second, so a search that just took the first would fail.
    std::vector<Consensus> cons = {other, del};
    BestConsensus best = findBestCon(window, 100, s.aligned, cons);
    ASSERT_EQ(best.index, 1);
    // Reads "a" and "b" are cut from this very sequence and fit it without a mismatch.
    EXPECT_EQ(cons[1].mismatchSum, 0);
    // The reference read stays; the duplicate moves though it adds nothing.
    EXPECT_EQ(best.reads, (std::vector<int>{0, 1, 3}));
    // In step with `reads`: each value is the index on the consensus where that read starts, as in
    // deleted.substr(2, 12) for "a".
    EXPECT_EQ(best.offsets, (std::vector<int>{2, 4, 3}));
    EXPECT_GT(cons[0].mismatchSum, 0);

    // Equal sums: the first consensus wins (known sites come first).
    std::vector<Consensus> twins = {del, del};
    // The twins have the same sequence and so the same sum. The altered start only makes them
    // different objects and must not affect the choice.
    twins[1].start = 7;
    EXPECT_EQ(findBestCon(window, 100, s.aligned, twins).index, 0);
    // No consensus, no best.
    std::vector<Consensus> none;
    // The index -1 marks that nothing was chosen, so a caller has to test it before using it.
    EXPECT_EQ(findBestCon(window, 100, s.aligned, none).index, -1);
}

// The pooled search picks what the serial one picks, with the same moved
// reads and offsets, whatever the chunk size.
TEST(RealignConsensus, PooledSearchAgreesWithSerial) {
    // A pseudo-random window from fixed arithmetic, so the same reads and ties come up in each
    // run.
    std::string window;
    uint32_t v = 99;
    for (int i = 0; i < 120; ++i) {
        v = v * 1103515245u + 12345u;
        window += "ACGT"[(v >> 16) & 3];
    }
    Scored s;
    std::vector<Consensus> cons;
    // Thirteen sites from 10 to 94. Each keeps one base and deletes 1 to 3 more, by p % 3, so the
    // consensuses have different lengths.
    for (int p = 10; p < 100; p += 7) {
        Consensus k;
        createConsensus(window, 100, 100 + p, 2 + p % 3, window.substr(size_t(p), 1), k);
        cons.push_back(k);
        const std::string seq = k.sequence;
        // The read starts five bases before the kept base and runs across the deletion. Reads at
        // odd p are marked as duplicates, so the pooled search also has to treat those as the
        // serial one does.
        s.add("r" + std::to_string(p), 100 + p - 5, "20M", seq.substr(size_t(p - 5), 20), window, p % 2 ? BAM_FDUP : 0);
    }
    // Each search writes mismatch sums into its consensuses, so each run gets its own copy and
    // cannot see the results of another.
    std::vector<Consensus> serialCons = cons;
    BestConsensus serial = findBestCon(window, 100, s.aligned, serialCons);
    ASSERT_GE(serial.index, 0);
    // One pool serves all four chunk sizes. Its workers are stopped only after the last round.
    thread_coop pool;
    for (int i = 0; i < 2; ++i) pool.startWorker([] {});
    // From the finest division to a size meant to leave little or no division, since the split
    // into tasks must not decide ties.
    for (int chunk : {1, 20, 50, 100000}) {
        SCOPED_TRACE(chunk);
        std::vector<Consensus> pooledCons = cons;
        BestConsensus pooled = findBestConCoop(window, 100, s.aligned, pooledCons, chunk, &pool);
        EXPECT_EQ(pooled.index, serial.index);
        EXPECT_EQ(pooled.reads, serial.reads);
        EXPECT_EQ(pooled.offsets, serial.offsets);
        // The sum is compared for the winner only; the losers' sums are not part of what the two
        // searches must agree on.
        EXPECT_EQ(pooledCons[size_t(pooled.index)].mismatchSum, serialCons[size_t(serial.index)].mismatchSum);
    }
    pool.stopWorkers();
}

TEST(RealignConsensus, AlignmentChangeLimits) {
    // The read lies at 1000, so 800 and 1200 are exactly at the limit of 200 and still accepted,
    // while 799 and 1201 are refused. An equal cigar counts as no change even when a different
    // start was set.
    struct Case {
        const char* what;
        std::string cigar;  // working cigar, "" for none
        int newStart;
        bool changed;
        int start;  // newStart afterwards
    } cases[] = {
        {"no working cigar", "", 300, false, 300},
        {"the read's own cigar", "10M", 250, false, 250},
        {"a new cigar in place", "4M1D6M", -1, true, 1000},
        {"a move of 200 bases", "4M1D6M", 800, true, 800},
        {"a move of 201 bases", "4M1D6M", 799, false, 799},
        {"a move of 200 bases right", "4M1D6M", 1200, true, 1200},
        {"a move of 201 bases right", "4M1D6M", 1201, false, 1201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestRead t("r", 1000, "10M", std::string(10, 'A'));
        AlignedRead x(t.read);
        // An empty text means the working cigar is left as constructed, without a value.
        if (!c.cigar.empty()) x.cigar = cigarFromText(c.cigar);
        x.newStart = c.newStart;
        // The call also writes: a start of -1 becomes the read's own position when the change is
        // accepted. In the refused cases newStart is left as it was, so the check below has to
        // come after it.
        EXPECT_EQ(x.isAlignmentChanged(200), c.changed);
        EXPECT_EQ(x.newStart, c.start);
    }
}

std::vector<uint8_t> auxOf(const std::string& tag, char type, const std::string& value) {
    // One aux field in raw BAM form: two tag letters, the type, then the value.
    std::vector<uint8_t> out = {uint8_t(tag[0]), uint8_t(tag[1]), uint8_t(type)};
    if (type == 'Z') {
        out.insert(out.end(), value.begin(), value.end());
        // Z values end with a zero byte, without which the reader would run on into the next tag.
        out.push_back(0);
    } else {
        const int32_t v = std::stoi(value);
        // Least significant byte first: type i takes four bytes, so 7 becomes 7, 0, 0, 0, and the
        // other numeric types used here take one.
        for (int k = 0; k < (type == 'i' ? 4 : 1); ++k) out.push_back(uint8_t(uint32_t(v) >> (8 * k)));
    }
    return out;
}

TEST(RealignConsensus, RebuiltRecordsAndTheirTags) {
    const std::string window = "ACGTACGTACGTACGTACGT";  // refStart 100
    // OC holds the old cigar and OP the old start, 1-based, so 104 is stored as 105. For 3M1D5M at
    // 101 all 8 bases mismatch the window and the deletion adds 1, giving NM 9. For 4M4D4M at 100
    // the bases match and only the deletion counts, 4.
    struct Case {
        const char* what;
        std::string cigar;
        std::vector<std::string> tags;  // "NM:C:3" ...
        std::string newCigar;
        int newStart;
        int expectedNm;  // -1: no NM
        std::string op;  // expected OP value, "" none
    } cases[] = {
        {"a move rewrites NM and adds OP", "8M", {"NM:C:5", "MD:Z:8"}, "4M4D4M", 100, 4, "105"},
        {"in place: OC, no OP, no NM without one", "8M", {"MD:Z:8", "XY:Z:kept"}, "3M1D5M", -1, -1, ""},
        {"an old OC and OP are replaced", "8M", {"OC:Z:9M", "OP:i:7", "NM:C:0"}, "3M1D5M", 101, 9, "105"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> aux;
        for (const std::string& t : c.tags) {
            // In "NM:C:5" the type is at index 3 and the value starts at index 5.
            std::vector<uint8_t> one = auxOf(t.substr(0, 2), t[3], t.substr(5));
            aux.insert(aux.end(), one.begin(), one.end());
        }
        TestRead t("r", 104, c.cigar, "ACGTACGT", 30, 0, 30, aux);
        AlignedRead x(t.read);
        x.cigar = cigarFromText(c.newCigar);
        x.newStart = c.newStart;
        // Needed before computeNm and makeRecord: it turns a start of -1 into the read's own 104,
        // and both depend on the start.
        ASSERT_TRUE(x.isAlignmentChanged(200));
        // The source record has 30, so the 40 found below can come only from this field.
        x.realignedMappingQual = 40;
        x.computeNm(window, 100);
        BamRecordPtr b(x.makeRecord(true));
        EXPECT_EQ(b->core.pos, c.newStart == -1 ? 104 : c.newStart);
        EXPECT_EQ(b->core.mapq, 40);
        std::vector<uint32_t> cigar(b->core.n_cigar);
        for (int i = 0; i < b->core.n_cigar; ++i) cigar[size_t(i)] = bam_cigar_at(b.get(), i);
        EXPECT_EQ(text(cigar), c.newCigar);
        // The bin depends on start and end, so a moved or lengthened alignment needs a new one. An
        // outdated bin would mislead index lookups.
        EXPECT_EQ(b->core.bin, bam_reg2bin(uint32_t(b->core.pos), bam_record_end(b.get())));
        const uint8_t* oc = bam_aux_find(b.get(), "OC");
        ASSERT_NE(oc, nullptr);
        // For the read that came with OC:Z:9M this has to be 8M, its cigar before this change and
        // not the older tag.
        EXPECT_STREQ(bam_aux_string(oc), c.cigar.c_str());
        const uint8_t* op = bam_aux_find(b.get(), "OP");
        EXPECT_EQ(op ? std::to_string(bam_aux_int(op)) : "", c.op);
        // MD describes the old alignment base by base, so it is dropped rather than carried over.
        EXPECT_EQ(bam_aux_find(b.get(), "MD"), nullptr);
        const uint8_t* nm = bam_aux_find(b.get(), "NM");
        // A record without NM does not gain one, while an existing NM is replaced by the new
        // distance.
        EXPECT_EQ(nm ? bam_aux_int(nm) : -1, c.expectedNm);
        if (nm) {
            // The pointer from bam_aux_find addresses the type byte, so this checks that a small
            // value is stored in one unsigned byte.
            EXPECT_EQ(*nm, 'C');
        }
        // Realignment changes only the placement; the bases have to come back exactly as they went
        // in.
        std::string bases(size_t(b->core.l_qseq), ' ');
        bam_decode_seq(b.get(), bases.data(), false);
        EXPECT_EQ(bases, "ACGTACGT");
        EXPECT_STREQ(bam_qname(b.get()), "r");
        if (c.tags.size() > 1 && c.tags[1] == "XY:Z:kept") {
            const uint8_t* xy = bam_aux_find(b.get(), "XY");
            ASSERT_NE(xy, nullptr);
            EXPECT_STREQ(bam_aux_string(xy), "kept");
        }
    }
    // A large edit distance takes type 'i'.
    TestRead t("r", 104, "8M", "ACGTACGT", 30, 0, 30, auxOf("NM", 'C', "0"));
    AlignedRead x(t.read);
    x.cigar = cigarFromText("4M300D4M");
    x.newStart = 104;
    ASSERT_TRUE(x.isAlignmentChanged(200));
    // Set directly instead of through computeNm. 300 exceeds 255, the largest value of type C, and
    // the source read has an NM tag because otherwise none would be written.
    x.nm = 300;
    BamRecordPtr b(x.makeRecord(true));
    const uint8_t* nm = bam_aux_find(b.get(), "NM");
    ASSERT_NE(nm, nullptr);
    EXPECT_EQ(*nm, 'i');
    EXPECT_EQ(bam_aux_int(nm), 300);
}

TEST(RealignConsensus, EditDistanceOfTheNewAlignment) {
    const std::string window = "ACGTACGTACGTACGTACGT";  // refStart 100
    // Mismatches and the lengths of insertions and inner deletions add up. In 2M3D4M the four
    // bases after the deletion face 105 to 108 and match, leaving 3. The window ends at 119, so
    // for 6M at 116 the last two bases have nothing to be compared with.
    struct Case {
        const char* what;
        std::string bases, cigar;
        int newStart, nm;
    } cases[] = {
        {"matches only", "ACGTAC", "6M", 100, 0},
        {"one mismatch", "ACTTAC", "6M", 100, 1},
        {"an inner deletion counts its length", "ACCGTA", "2M3D4M", 100, 3},
        {"a deletion at the end counts nothing", "ACGTAC", "6M2D", 100, 0},
        {"an insertion counts its length", "ACGGTAC", "3M1I3M", 100, 1},
        {"soft-clipped bases take no part", "TTACGT", "2S4M", 100, 0},
        {"bases past the window are not counted", "ACGTTT", "6M", 116, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The read's own cigar is plain M over all bases at 100. The clips, indels and the start
        // of 116 in the table therefore act only through the working cigar and newStart set below.
        TestRead t("r", 100, std::to_string(c.bases.size()) + "M", c.bases);
        AlignedRead x(t.read);
        x.cigar = cigarFromText(c.cigar);
        x.newStart = c.newStart;
        x.computeNm(window, 100);
        EXPECT_EQ(x.nm, c.nm);
    }
}

}  // namespace

}  // namespace RealignConsensus_test
