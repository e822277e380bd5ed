// Every record of the simulated BAM as a BAMRead, field by field against what
// samtools view prints for it.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace ReadSamView_test {

using namespace olvex::test;

namespace {

// An empty field between two tabs is kept as an empty string, so the column numbers hold. A tab at
// the very end of the line adds no field, because getline finds nothing after it.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    return f;
}

// Reference bases a SAM cigar text covers.
long referenceLength(const std::string& cigar) {
    // n gathers the digits before an operation and goes back to 0 after it, whether or not the
    // operation counts. I, S, H and P cover no reference, so 2S5M1I2M gives 5 + 2 = 7, and "*"
    // gives 0.
    long n = 0, total = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (c - '0');
            continue;
        }
        if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') total += n;
        n = 0;
    }
    return total;
}

// Query bases before the first / after the last aligned base.
void softClips(const std::string& cigar, long* lead, long* trail) {
    std::vector<std::pair<long, char>> ops;
    long n = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (c - '0');
        } else {
            ops.emplace_back(n, c);
            n = 0;
        }
    }
    *lead = *trail = 0;
    // Hard clips are walked past but not added, since their bases are not in the record:
    // 3H3S4M3S2H gives a lead of 3, not 6.
    for (size_t k = 0; k < ops.size() && (ops[k].second == 'S' || ops[k].second == 'H'); ++k)
        if (ops[k].second == 'S') *lead += ops[k].first;
    // The comparison comes before the step down, so the unsigned k still visits index 0 and the
    // loop stops before using a wrapped value.
    for (size_t k = ops.size(); k-- > 0 && (ops[k].second == 'S' || ops[k].second == 'H');)
        if (ops[k].second == 'S') *trail += ops[k].first;
}

}  // namespace

TEST(ReadSamView, EveryRecordOfTheFixture) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string path = dataPath("sim/sim.bam");
    // Without -h, samtools view prints records only, so line n of its output is record n of the
    // file and the loop below can read both in step.
    CommandResult view = run({"samtools", "view", "--no-PG", path});
    ASSERT_EQ(view.status, 0) << view.err;
    std::istringstream lines(view.out);

    std::unique_ptr<BAMHandle> h(BAMHandle::open(path.c_str(), nullptr, false));
    BamInputSet set;
    set.merge({h.get()}, nullptr);

    BamRecordPtr ownedRec = makeBamRecord(), ownedOut = makeBamRecord();
    bam1_t* rec = ownedRec.get();
    bam1_t* out = ownedOut.get();
    long count = 0, flagged = 0, mapped = 0;
    std::string line;
    // A result of 0 or less ends the loop whatever its cause, so the checks after it on leftover
    // lines and on count are what show that the whole file was read.
    while (h->readRecord(rec) > 0) {
        ASSERT_TRUE(std::getline(lines, line)) << "samtools printed fewer records";
        std::vector<std::string> f = splitTabs(line);
        ASSERT_GE(f.size(), 11u);
        // contigName() gets its names through the read group; with a null group it returns null,
        // and column 3 would be compared with "*".
        auto [group, groupIndex] = set.findReadGroup(rec, 0);
        BAMRead read(rec, group, false, 0);
        const std::string where = "record " + std::to_string(count) + " " + f[0];

        EXPECT_EQ(read.name, f[0]) << where;
        EXPECT_EQ(read.flag, std::stoi(f[1])) << where;
        EXPECT_EQ(read.contigName() ? std::string(read.contigName()) : "*", f[2]) << where;
        EXPECT_EQ(read.pos + 1, std::stol(f[3])) << where;
        EXPECT_EQ(read.mapq, std::stoi(f[4])) << where;
        EXPECT_EQ(read.nCigar ? read.cigarString() : "*", f[5]) << where;
        // The negative mtid is tested first: with tid and mtid both -1, the second test would give
        // "=" where SAM has "*".
        std::string rnext = read.mtid < 0 ? "*" : read.mtid == read.tid ? "=" : std::string(read.mateContigName());
        EXPECT_EQ(rnext, f[6]) << where;
        EXPECT_EQ(read.mpos + 1, std::stol(f[7])) << where;
        EXPECT_EQ(read.isize, std::stol(f[8])) << where;
        EXPECT_EQ(read.len ? std::string(read.getSeq(), size_t(read.len)) : "*", f[9]) << where;
        std::string qual;
        for (int i = 0; i < read.len; ++i) qual.push_back(char(read.getQual()[i] + 33));
        EXPECT_EQ(qual, f[10]) << where;
        EXPECT_EQ(std::string(read.getInsQual(), size_t(read.len)), std::string(size_t(read.len), 'N')) << where;

        long expectedEnd = f[5] == "*" ? read.pos + 1 : read.pos + referenceLength(f[5]);
        EXPECT_EQ(read.end, expectedEnd) << where;

        // Status from the SAM text alone.
        int flag = std::stoi(f[1]), mapq = std::stoi(f[4]);
        bool mateElsewhere = !(f[6] == "=" || f[6] == f[2]);
        // Bit 1 needs a paired read whose mate is not flagged unmapped (0x1 set, 0x8 clear). Mapq
        // then adds 4 for 255 or 8 for 0, so flag 0x1 with the mate elsewhere and mapq 0 gives 1 +
        // 8 = 9.
        int status = (flag & 0x9) == 0x1 && mateElsewhere ? 1 : 0;
        status |= mapq == 255 ? 4 : mapq == 0 ? 8 : 0;
        EXPECT_EQ(read.status, status) << where;
        flagged += status != 0;

        // The whole aligned span covers the read but its leading soft clip.
        if (!(flag & 0x4) && f[5] != "*") {
            ++mapped;
            long lead, trail;
            softClips(f[5], &lead, &trail);
            int s = -1, e = -1;
            ASSERT_TRUE(read.getAlignment(Locus(read.pos), Locus(read.end), s, e)) << where;
            EXPECT_EQ(s, lead) << where;
            EXPECT_EQ(e, read.len) << where;
            // Taking one base off each end leaves a window only if the span has at least 3 bases.
            // The window now stops before the end of the read, so the trailing soft clip must fall
            // outside it.
            if (read.end - read.pos > 2) {
                ASSERT_TRUE(read.getAlignment(Locus(read.pos + 1), Locus(read.end - 1), s, e)) << where;
                EXPECT_GE(s, lead) << where;
                EXPECT_LE(e, read.len - trail) << where;
            }
        }

        // The record comes back byte for byte (the fixture's records carry no PG).
        read.toBam(out);
        EXPECT_EQ(out->data_len, rec->data_len) << where;
        EXPECT_EQ(0, memcmp(out->data, rec->data, size_t(rec->data_len))) << where;
        EXPECT_EQ(0, memcmp(&out->core, &rec->core, sizeof rec->core)) << where;
        ++count;
    }
    EXPECT_FALSE(std::getline(lines, line)) << "samtools printed more records";
    // The totals are tied to the fixture: a file cut short, or one without flagged reads, would
    // otherwise pass with little or nothing compared.
    EXPECT_EQ(count, 28000);
    EXPECT_GT(flagged, 0);
    EXPECT_GT(mapped, 27000);
}

}  // namespace ReadSamView_test
