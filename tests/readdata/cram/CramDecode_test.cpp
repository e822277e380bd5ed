// Decoding whole CRAM files written by samtools, record by record, against
// samtools' own reading of them: every version and compression option,
// reference-based, embedded and reference-free files, names kept and lost,
// slices over many references; ranges against samtools' region reads; a
// reference that differs from the one the file was made with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/FastaReference.h"
#include "readdata/cram/CramBamConvert.h"
#include "readdata/cram/CramFixture.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/container/cram_decode.h"
#include "readdata/cram/container/cram_file.h"
#include "support/TestSupport.h"

namespace CramDecode_test {

using namespace olvex::test;

using namespace cram_fixture;

TEST(CramDecode, SamtoolsFilesOfEveryKindReadBackAsSamtoolsReadsThem) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    Fixture().write(dir);
    FastaReference ref;
    ref.open(dir.file("ref.fa").c_str());

    struct Case {
        std::vector<std::string> options;
        bool withRef;  // MD and NM rebuilt against the reference
    };
    const Case cases[] = {
        {{"version=3.0"}, true},
        {{"version=2.0"}, true},
        {{"version=2.1"}, true},
        {{"version=3.0", "embed_ref=1"}, true},
        {{"version=3.0", "no_ref=1"}, false},
        {{"version=2.1", "use_bzip2=1", "use_lzma=1"}, true},
        {{"version=2.1", "use_rans=1"}, true},
        {{"version=3.0", "use_lzma=1", "use_bzip2=1"}, true},
        {{"version=3.0", "multi_seq_per_slice=1", "seqs_per_slice=50"}, true},
        {{"version=3.0", "lossy_names=1"}, true},
        {{"version=3.0", "seqs_per_slice=37", "slices_per_container=3"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(optionLabel(c.options));
        const std::string cram = dir.file("x.cram");
        samtoolsCram(dir.file("ref.fa"), dir.file("in.bam"), cram, c.options);
        runOk({"samtools", "view", "--no-PG", "-b", "-T", dir.file("ref.fa"), "-o", dir.file("theirs.bam"), cram});
        std::string oracle = dir.file("theirs.bam");
        if (c.withRef) {
            // MD and NM as calmd computes them from the bases and the reference.
            const CommandResult md = run({"samtools", "calmd", "--no-PG", "-b", oracle, dir.file("ref.fa")});
            ASSERT_EQ(md.status, 0) << md.err;
            writeFile(dir.file("calmd.bam"), md.out);
            oracle = dir.file("calmd.bam");
        }
        const std::vector<std::string> theirs = readBam(oracle, c.withRef);
        const Decoded ours = decode(cram, &ref, false, -2, 0, 0, c.withRef);
        EXPECT_EQ(ours.err, 0) << ours.messages;
        EXPECT_EQ(ours.eof, 1);
        ASSERT_EQ(ours.records.size(), theirs.size());
        int shown = 0;
        for (size_t i = 0; i < theirs.size() && shown < 5; ++i)
            if (ours.records[i] != theirs[i]) {
                ++shown;
                ADD_FAILURE() << "record " << i << "\nours:   " << ours.records[i] << "\ntheirs: " << theirs[i];
            }
    }
}

// A slice holding several references leaves each record to fetch its own
// reference bases; a record whose skip or deletion runs past twice its
// length must still get its bases, MD and NM from the reference.
TEST(CramDecode, MultiReferenceSliceRecordsReachPastTheirLength) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::mt19937 rng(3);
    std::string c1, c2;
    for (int i = 0; i < 3000; ++i) c1 += "ACGT"[rng() % 4];
    for (int i = 0; i < 500; ++i) c2 += "ACGT"[rng() % 4];
    std::string fa = ">c1\n" + c1 + "\n>c2\n" + c2 + "\n";
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@SQ\tSN:c2\tLN:500\n";
    const auto at = [](const std::string& c, int pos, int n) { return c.substr(size_t(pos - 1), size_t(n)); };
    // Spliced: 30 bases, a 1,500-base skip, 30 bases with one mismatch.
    std::string tail = at(c1, 1631, 30);
    tail[10] = tail[10] == 'A' ? 'C' : 'A';
    const std::string q30(30, 'I'), q60(60, 'I');
    sam += "spliced\t0\tc1\t101\t60\t30M1500N30M\t*\t0\t0\t" + at(c1, 101, 30) + tail + "\t" + q60 + "\n";
    // Deleted: 20 bases, a 900-base deletion, 10 bases.
    sam += "deleted\t16\tc1\t200\t60\t20M900D10M\t*\t0\t0\t" + at(c1, 200, 20) + at(c1, 1120, 10) + "\t" + q30 + "\n";
    sam += "plain\t0\tc2\t50\t60\t30M\t*\t0\t0\t" + at(c2, 50, 30) + "\t" + q30 + "\n";
    writeFile(dir.file("ref.fa"), fa);
    writeFile(dir.file("in.sam"), sam);
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    runOk({"samtools", "view", "--no-PG", "-b", "-o", dir.file("in.bam"), dir.file("in.sam")});
    const std::string cram = dir.file("x.cram");
    samtoolsCram(dir.file("ref.fa"), dir.file("in.bam"), cram, {"version=3.0", "multi_seq_per_slice=1"});
    const CommandResult md = run({"samtools", "calmd", "--no-PG", "-b", dir.file("in.bam"), dir.file("ref.fa")});
    ASSERT_EQ(md.status, 0) << md.err;
    writeFile(dir.file("calmd.bam"), md.out);
    const std::vector<std::string> theirs = readBam(dir.file("calmd.bam"), true);
    FastaReference ref;
    ref.open(dir.file("ref.fa").c_str());
    // Reference reads no longer than asked, so the skip leaves the piece.
    const long lenMin = CramRef::settings().lenMin;
    CramRef::settings().lenMin = 64;
    const Decoded ours = decode(cram, &ref, false, -2, 0, 0, true);
    CramRef::settings().lenMin = lenMin;
    EXPECT_EQ(ours.err, 0) << ours.messages;
    EXPECT_EQ(ours.records, theirs);
}

// Ranges read from the start give samtools' region reads; a reference that
// differs in one base fails the slice (unless digests are ignored); a
// contig the reference lacks, or a damaged byte anywhere in the data, is an
// error, never a shorter stream that looks complete.
TEST(CramDecode, RangesReferenceMismatchAndDamage) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    Fixture().write(dir);
    const std::string cram = dir.file("x.cram");
    samtoolsCram(dir.file("ref.fa"), dir.file("in.bam"), cram, {"version=3.0", "seqs_per_slice=40"});
    runOk({"samtools", "index", cram});
    FastaReference ref;
    ref.open(dir.file("ref.fa").c_str());

    struct Region {
        int tid;
        const char* name;
        int first, last;
    };
    const Region regions[] = {{0, "chr1", 1, 100},     {0, "chr1", 2500, 2600}, {0, "chr1", 4990, 5100},
                              {0, "chr1", 5900, 6000}, {1, "chr2", 1, 3000},    {1, "chr2", 1200, 1201},
                              {2, "s0", 50, 60},       {17, "s15", 1, 150},     {31, "s29", 140, 150},
                              {0, "chr1", 6001, 7000}};
    for (const Region& r : regions) {
        const std::string region = std::string(r.name) + ":" + std::to_string(r.first) + "-" + std::to_string(r.last);
        SCOPED_TRACE(region);
        runOk({"samtools", "view", "--no-PG", "-b", "-T", dir.file("ref.fa"), "-o", dir.file("r.bam"), cram, region});
        const Decoded ours = decode(cram, &ref, false, r.tid, r.first, r.last, false);
        EXPECT_EQ(ours.err, 0) << ours.messages;
        EXPECT_EQ(ours.records, readBam(dir.file("r.bam"), false));
    }

    // One base changed inside the reads' span.
    std::string fa = readFile(dir.file("ref.fa"));
    const size_t at = fa.find('\n') + 1 + 2000;
    fa[at] = fa[at] == 'A' ? 'C' : 'A';
    writeFile(dir.file("alt.fa"), fa);
    runOk({"samtools", "faidx", dir.file("alt.fa")});
    FastaReference alt;
    alt.open(dir.file("alt.fa").c_str());
    const Decoded bad = decode(cram, &alt);
    EXPECT_NE(bad.err & CRAM_ERR_IO, 0);
    EXPECT_NE(bad.messages.find("ERROR: md5sum reference mismatch for ref 0 pos "), std::string::npos) << bad.messages;
    EXPECT_NE(bad.messages.find("\nCRAM: "), std::string::npos);
    EXPECT_NE(bad.messages.find("\nRef : "), std::string::npos);
    EXPECT_NE(bad.messages.find("Failure to decode slice\n"), std::string::npos);
    const Decoded ignored = decode(cram, &alt, true);
    EXPECT_EQ(ignored.err, 0) << ignored.messages;
    const Decoded good = decode(cram, &ref);
    EXPECT_EQ(ignored.records.size(), good.records.size());

    // A reference without chr2.
    writeFile(dir.file("short.fa"), fa.substr(0, fa.find(">chr2")) + fa.substr(fa.find(">s0")));
    runOk({"samtools", "faidx", dir.file("short.fa")});
    FastaReference shortRef;
    shortRef.open(dir.file("short.fa").c_str());
    EXPECT_EQ(failureOf([&] { decode(cram, &shortRef, true); }), "Error: CramRef: Unknow reference chr2\n");

    // Damage: a 2.1 file (no checksums) with one byte changed at a time.
    const std::string plain = dir.file("p.cram");
    samtoolsCram(dir.file("ref.fa"), dir.file("in.bam"), plain, {"version=2.1"});
    const Decoded whole = decode(plain, &ref);
    ASSERT_EQ(whole.err, 0);
    const std::string bytes = readFile(plain);
    const size_t dataStart = bytes.size() / 3;
    std::mt19937 rng(11);
    for (int k = 0; k < 24; ++k) {
        const size_t pos = dataStart + rng() % (bytes.size() - 30 - dataStart);
        std::string damaged = bytes;
        damaged[pos] = char(damaged[pos] ^ (1 << (rng() % 8)));
        writeFile(dir.file("d.cram"), damaged);
        SCOPED_TRACE("byte " + std::to_string(pos));
        Decoded d;
        try {
            d = decode(dir.file("d.cram"), &ref, true);
        } catch (const std::exception&) {
            continue;  // an exception ends the reading too
        }
        if (d.err == 0 && d.records.size() < whole.records.size()) ADD_FAILURE() << "a shorter stream without an error";
    }
}

}  // namespace CramDecode_test
