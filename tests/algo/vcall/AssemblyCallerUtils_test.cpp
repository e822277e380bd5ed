/*
 * Checks two helpers of the assembly callers against results worked out by hand: the running
 * mismatch sums over a read and a haplotype, and the text dump of read clips. The sums are
 * table-driven, with a guard entry behind the output. The dumps are captured through an in-memory
 * stream and compared byte for byte, so a changed separator or column fails.
 */
#include "algo/vcall/AssemblyCallerUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

namespace AssemblyCallerUtils_test {

namespace {

TEST(SumMismatchQuals, Cases) {
    struct Case {
        const char* name;
        std::string read, hap;
        std::vector<uint8_t> quals;
        // Both ranges are half-open; the compared length m is the shorter of the two, and n is the
        // number of entries written.
        int readOffset, readEnd, hapOffset, hapEnd, n;
        std::vector<int> expected;
    };
    //                                 mismatches:  ..x..x..
    const std::string read = "ACGTACGTAC", hap = "ACTTAGGTAC";
    const std::vector<uint8_t> q = {10, 11, 30, 13, 14, 20, 16, 17, 18, 19};
    // Entry i sums the read qualities at mismatches from i up to m. In the first row, bases 2 and
    // 5 differ with qualities 30 and 20, so entries 0 to 2 hold 50 and entry 3 holds 20. Entries
    // from m up to n must be 0.
    const std::vector<Case> cases = {
        {"suffix sums, m 8 and n 4", read, hap, q, 0, 8, 0, 8, 4, {50, 50, 50, 20}},
        {"n equal to m", read, hap, q, 0, 8, 0, 8, 8, {50, 50, 50, 20, 20, 20, 0, 0}},
        {"m 2 below n 4", read, hap, q, 0, 2, 0, 10, 4, {0, 0, 0, 0}},
        {"m 3 below n 5, short haplotype", read, hap, q, 0, 10, 0, 3, 5, {30, 30, 30, 0, 0}},
        {"offsets shift both texts",
         "TTACGTACGT",
         "GACTTAGGTA",
         {0, 0, 10, 11, 30, 13, 14, 20, 16, 17},
         2,
         10,
         1,
         9,
         3,
         {50, 50, 50}},
        {"a haplotype offset that misaligns every base", read, hap, q, 0, 4, 1, 5, 4, {64, 54, 43, 13}},
        {"n 0 writes nothing", read, hap, q, 0, 8, 0, 8, 0, {}},
        {"empty ranges", read, hap, q, 5, 5, 3, 9, 2, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filling with -7 also shows that the zeros past m are really written.
        std::vector<int> out(c.expected.size() + 1, -7);  // the guard entry stays untouched
        sumMismatchQuals(c.read.data(), c.quals.data(), c.readOffset, c.readEnd, c.hap.data(), c.hapOffset, c.hapEnd,
                         c.n, out.data());
        EXPECT_EQ(std::vector<int>(out.begin(), out.end() - 1), c.expected);
        EXPECT_EQ(out.back(), -7);
    }
}

std::string dump(const std::vector<ReadClip>& clips) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    dumpReadClips(f, clips);
    // The buffer pointer and size are only dependable after a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to the caller, who frees it.
    std::fclose(f);
    std::string s(data, size);
    std::free(data);
    return s;
}

TEST(DumpReadClips, ExactText) {
    const std::string seq1 = "ACGTTGCA", seq2 = "GGGCCC";
    const std::vector<uint8_t> q1 = {0, 10, 20, 30, 40, 41, 2, 93};
    // Qualities of 0xff mean none are stored: the expected line ends after the bases, without a
    // tab.
    const std::vector<uint8_t> noQ(6, 0xff);
    Read r1, r2, r3;
    r1.name = "read/1";
    r1.seq = seq1.data();
    r1.qual = q1.data();
    r1.len = 8;
    r2.name = "noqual";
    r2.seq = seq2.data();
    r2.qual = noQ.data();
    r2.len = 6;
    r3 = r1;
    r3.name = "empty";
    std::vector<ReadClip> clips(3);
    clips[0].read = &r1;
    clips[0].soff = 1;
    clips[0].eoff = 6;
    clips[0].sloc = 999;
    clips[1].read = &r2;
    clips[1].soff = 0;
    clips[1].eoff = 6;
    clips[1].sloc = 0;
    clips[2].read = &r3;
    clips[2].soff = 4;
    clips[2].eoff = 4;
    // The printed position is sloc + 1, here the largest 32-bit value, so signed printing would
    // show up.
    clips[2].sloc = 4294967294u;
    EXPECT_EQ(dump(clips),
              "R0\tread/1\t1000\tCGTTG\t+5?IJ\n"
              "R1\tnoqual\t1\tGGGCCC\n"
              "R2\tempty\t4294967295\t\t\n");
    EXPECT_EQ(dump({}), "");

    // Linked mates: overlapping bases keep at most 20 where they agree and 0
    // where they differ.
    const std::string seq4 = "GATCCA";
    const std::vector<uint8_t> q4(6, 40);
    Read r4;
    r4.name = "read/2";
    r4.seq = seq4.data();
    r4.qual = q4.data();
    r4.len = 6;
    // Sized up front, because the mate pointers refer to elements of this vector.
    std::vector<ReadClip> pair(2);
    pair[0] = clips[0];
    pair[0].mate = &pair[1];
    // The overlap pairs GTT of the first clip with GAT of the second: G and the last T agree and
    // get 20 ('5'), T against A gets 0 ('!').
    pair[0].ovlOff = 1;
    pair[0].ovlLen = 3;
    pair[1].read = &r4;
    pair[1].soff = 0;
    pair[1].eoff = 6;
    pair[1].sloc = 1000;
    pair[1].mate = &pair[0];
    pair[1].ovlLen = 3;
    EXPECT_EQ(dump(pair),
              "R0\tread/1\t1000\tCGTTG\t+5!5J\n"
              "R1\tread/2\t1001\tGATCCA\t5!5III\n");
}

}  // namespace

}  // namespace AssemblyCallerUtils_test
