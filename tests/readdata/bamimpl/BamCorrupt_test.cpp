// Corrupt BAM headers and records fail with the reader's messages and are
// never read past their end (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <functional>

#include "readdata/bamimpl/BAMImpl.h"
#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/bgzfhandle/BGZFHandle.h"
#include "support/TestSupport.h"

namespace BamCorrupt_test {

using namespace olvex::test;

namespace {

// Three 4M reads lie on one contig of length 1000, in coordinate order at 10, 20 and 30. The
// offsets used below rest on this text: the name r1 and its NUL take 3 bytes, so the first
// record's cigar starts 4 + 32 + 3 = 39 bytes after the start of the record. A longer name or a
// second contig would call for new offsets and messages.
const char* kSam =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:c1\tLN:1000\n"
    "r1\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tNM:i:0\n"
    "r2\t0\tc1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\tNM:i:0\n"
    "r3\t0\tc1\t30\t60\t4M\t*\t0\t0\tACGT\tIIII\tNM:i:0\n";

// T is spelled out at the calls because it sets how many bytes are overwritten: a uint16_t put on
// the cigar count leaves the flag behind it alone. The value is written in host byte order, which
// matches BAM only on a little-endian machine. The bytes must already exist, as the string does
// not grow.
template <typename T>
void put(std::string& s, size_t at, T v) {
    // A copy is used because the target may be unaligned, as at offset 39 of a record.
    std::memcpy(s.data() + at, &v, sizeof v);
}

int32_t get32(const std::string& s, size_t at) {
    int32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// Offsets inside the uncompressed BAM stream of the fixture.
struct Layout {
    // The text length follows the four magic bytes, hence the fixed 4. The other offsets have no
    // value until layoutOf sets them.
    size_t lText = 4, nTargets, lName, firstRecord;
    size_t record[3];  // where each of the three records starts
};

// Walks the stream by its own length fields, so it must be given the intact bytes and not a
// mutated copy.
Layout layoutOf(const std::string& raw) {
    Layout l;
    // The header text begins at offset 8, after the magic and its length, and the contig count
    // comes right behind it.
    l.nTargets = 8 + size_t(get32(raw, 4));
    l.lName = l.nTargets + 4;
    size_t at = l.lName;
    // A contig entry is a name length, the name with its NUL and a 4-byte contig length: for c1
    // that is 4 + 3 + 4 = 11 bytes.
    for (int i = 0; i < get32(raw, l.nTargets); ++i) at += 4 + size_t(get32(raw, at)) + 4;
    l.firstRecord = at;
    // A block length does not count its own 4 bytes, so they are added for the step to the next
    // record. The loop takes three steps whatever the stream holds; a fixture with fewer records
    // would be read past its end.
    for (size_t& r : l.record) {
        r = at;
        at += 4 + size_t(get32(raw, at));
    }
    return l;
}

class BamCorrupt : public ::testing::Test {
protected:
    void SetUp() override {
        good = samToBam(dir.path(), "good", kSam, false);
        // The mutations work on the uncompressed stream, where the fields lie at plain offsets.
        raw = runOk({"bgzip", "-dc", good});
        layout = layoutOf(raw);
    }
    // Writes `bytes` BGZF-compressed (one block) under `name`.
    std::string write(const std::string& name, const std::string& bytes) {
        std::string path = dir.file(name);
        // Compressing the changed bytes anew gives blocks with valid checksums, so a failure comes
        // from the BAM content and not from the BGZF layer.
        CommandResult r = run({"bgzip", "-c"}, bytes);
        EXPECT_EQ(r.status, 0) << r.err;
        writeFile(path, r.out);
        return path;
    }
    // Opening is inside the try as well, so a file refused at that point yields its message too.
    // With headerOnly no record is read: a header fault that was noticed only among the records
    // would come back as "no error" and fail the test.
    std::string readError(const std::string& path, bool headerOnly) {
        try {
            auto h = openBam(path, false);
            h->readHeader();
            if (!headerOnly) readAllRecords(h.get());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    TempDir dir;
    std::string good, raw;
    Layout layout;
};

struct Mutation {
    const char* name;
    std::function<void(std::string&, const Layout&)> apply;
    // Passed to readError as headerOnly, so true demands that the fault is found by the end of
    // readHeader.
    bool header;
    const char* message;  // %s stands for the path
};

// Only the first %s is replaced, and by plain text, so a percent sign in the path does no harm.
std::string expand(const char* fmt, const std::string& path) {
    std::string s = fmt;
    size_t at = s.find("%s");
    if (at != std::string::npos) s.replace(at, 2, path);
    return s;
}

// Stored positions count from 0 and the messages from 1: a stored 1001 is shown as c1:1002 and -5
// as c1:-4. The stored INT32_MAX is shown as 2147483647, since one more would not fit 32 signed
// bits.
TEST_F(BamCorrupt, FailsWithReaderMessages) {
    const size_t core = 4;  // the core follows the block length
    // Counted from core, a record holds its tid at 0, the position at 4, the name length at 8, the
    // cigar count at 12 and the number of bases at 16. The name starts at 36 from the start of the
    // record. A cigar word is length << 4 | operation, so 5 << 4 is 5M against 4 bases, and 4 << 4
    // | 9 has the first code past the known 0 to 8.
    const std::vector<Mutation> cases = {
        {"bad magic", [](std::string& s, const Layout&) { s[3] = 2; }, true, "Error: %s is not a BAM/CRAM file\n"},
        {"negative l_text", [](std::string& s, const Layout& l) { put<int32_t>(s, l.lText, -1); }, true,
         "Error: Invalid BAM header from file %s\n"},
        {"l_text past the end", [](std::string& s, const Layout& l) { put<int32_t>(s, l.lText, 0x7ffffff0); }, true,
         "Error: Failed to read %s: corrupted or truncated\n"},
        {"negative n_targets", [](std::string& s, const Layout& l) { put<int32_t>(s, l.nTargets, -3); }, true,
         "Error: Invalid BAM header from file %s\n"},
        {"n_targets past the end",
         [](std::string& s, const Layout& l) {
             // The stream is also cut right behind the count, so the very first entry is missing.
             // With the bytes left in place, records would be taken for further contig entries.
             put<int32_t>(s, l.nTargets, 0x7fffffff);
             s.resize(l.lName);
         },
         true, "Error: Failed to read %s: corrupted or truncated\n"},
        {"zero l_name", [](std::string& s, const Layout& l) { put<int32_t>(s, l.lName, 0); }, true,
         "Error: Invalid BAM header from file %s\n"},
        {"l_name past the end", [](std::string& s, const Layout& l) { put<int32_t>(s, l.lName, 0x7fffffff); }, true,
         "Error: Failed to read %s: corrupted or truncated\n"},
        // l_ref follows the name "c1\0": 2^31 and more has no place among
        // 32-bit signed positions.
        {"l_ref past 2^31 - 1", [](std::string& s, const Layout& l) { put<uint32_t>(s, l.lName + 4 + 3, 0x80000000u); },
         true, "Error: Invalid length 2147483648 of contig c1 in the header of BAM file %s\n"},
        {"header cut short", [](std::string& s, const Layout& l) { s.resize(l.lName + 2); }, true,
         "Error: Failed to read %s: corrupted or truncated\n"},
        {"zero l_qname", [&](std::string& s, const Layout& l) { s[l.firstRecord + core + 8] = 0; }, false,
         "Error: Failed to read %s: corrupted or truncated\n"},
        {"name without NUL", [&](std::string& s, const Layout& l) { s[l.firstRecord + 36 + 2] = 'X'; }, false,
         "Error: Failed to read %s: corrupted or truncated\n"},
        {"cigar past the data",
         [&](std::string& s, const Layout& l) { put<uint16_t>(s, l.firstRecord + core + 12, 0xffff); }, false,
         "Error: Failed to read %s: corrupted or truncated\n"},
        {"negative l_qseq", [&](std::string& s, const Layout& l) { put<int32_t>(s, l.firstRecord + core + 16, -5); },
         false, "Error: Failed to read %s: corrupted or truncated\n"},
        {"l_qseq past the data",
         [&](std::string& s, const Layout& l) { put<int32_t>(s, l.firstRecord + core + 16, 1000000); }, false,
         "Error: Failed to read %s: corrupted or truncated\n"},
        {"block length below the core", [](std::string& s, const Layout& l) { put<int32_t>(s, l.firstRecord, 20); },
         false, "Error: Failed to read %s: corrupted or truncated\n"},
        {"block length past the end of the file",
         [](std::string& s, const Layout& l) { put<int32_t>(s, l.firstRecord, 0x7ffffff0); }, false,
         "Error: Failed to read %s: corrupted or truncated\n"},
        {"record cut in its core", [](std::string& s, const Layout& l) { s.resize(l.firstRecord + 10); }, false,
         "Error: Failed to read %s: corrupted or truncated\n"},
        {"record cut in its data", [](std::string& s, const Layout& l) { s.resize(l.firstRecord + 40); }, false,
         "Error: Failed to read %s: corrupted or truncated\n"},
        {"record cut in its length", [](std::string& s, const Layout& l) { s.resize(l.firstRecord + 2); }, false,
         "Error: Failed to read %s: corrupted or truncated\n"},
        {"tid past the targets", [&](std::string& s, const Layout& l) { put<int32_t>(s, l.firstRecord + core, 1); },
         false, "Error: Corrupt bam: read r1 has out of bound tid 1 in bam file %s\n"},
        {"tid below -1", [&](std::string& s, const Layout& l) { put<int32_t>(s, l.firstRecord + core, -2); }, false,
         "Error: Corrupt bam: read r1 has out of bound tid -2 in bam file %s\n"},
        {"pos past its contig",
         [&](std::string& s, const Layout& l) { put<int32_t>(s, l.firstRecord + core + 4, 1001); }, false,
         "Error: Corrupt bam: read r1 at c1:1002 lies outside its contig of length 1000 in bam file %s\n"},
        {"pos at 2^31 - 1",
         [&](std::string& s, const Layout& l) { put<int32_t>(s, l.firstRecord + core + 4, INT32_MAX); }, false,
         "Error: Corrupt bam: read r1 at c1:2147483647 lies outside its contig of length 1000 in bam file %s\n"},
        {"pos below -1", [&](std::string& s, const Layout& l) { put<int32_t>(s, l.firstRecord + core + 4, -5); }, false,
         "Error: Corrupt bam: read r1 at c1:-4 lies outside its contig of length 1000 in bam file %s\n"},
        {"cigar op code 9", [&](std::string& s, const Layout& l) { put<uint32_t>(s, l.firstRecord + 39, 4 << 4 | 9); },
         false, "Error: Corrupt bam: read r1 at c1:10 has unknown cigar operation code 9 in bam file %s\n"},
        {"cigar op code 15",
         [&](std::string& s, const Layout& l) { put<uint32_t>(s, l.firstRecord + 39, 4 << 4 | 15); }, false,
         "Error: Corrupt bam: read r1 at c1:10 has unknown cigar operation code 15 in bam file %s\n"},
        {"cigar op of length 0", [&](std::string& s, const Layout& l) { put<uint32_t>(s, l.firstRecord + 39, 0); },
         false, "Error: Corrupt bam: read r1 at c1:10 has a cigar operation of length 0 in bam file %s\n"},
        {"cigar longer than the bases",
         [&](std::string& s, const Layout& l) { put<uint32_t>(s, l.firstRecord + 39, 5 << 4); }, false,
         "Error: Corrupt bam: read r1 at c1:10 has a cigar of query length 5 but 4 bases in bam file %s\n"},
        {"cigar shorter than the bases",
         [&](std::string& s, const Layout& l) { put<uint32_t>(s, l.firstRecord + 39, 3 << 4); }, false,
         "Error: Corrupt bam: read r1 at c1:10 has a cigar of query length 3 but 4 bases in bam file %s\n"},
        {"position before the previous record's",
         [&](std::string& s, const Layout& l) { put<int32_t>(s, l.record[1] + core + 4, 5); }, false,
         "Error: Corrupt bam: read r2 at c1:6 is out of coordinate order after c1:10 in bam file %s\n"},
        {"contig after the reads without one",
         [&](std::string& s, const Layout& l) {
             // The second read loses both contig and position, which is valid in itself. The fault
             // shows at r3, which is back on contig 0 after a read that sorts behind all contigs.
             put<int32_t>(s, l.record[1] + core, -1);
             put<int32_t>(s, l.record[1] + core + 4, -1);
         },
         false, "Error: Corrupt bam: read r3 at c1:30 is out of coordinate order after * in bam file %s\n"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A fresh copy for each case keeps the mutations from adding up.
        std::string bytes = raw;
        cases[i].apply(bytes, layout);
        std::string path = write("case" + std::to_string(i) + ".bam", bytes);
        EXPECT_EQ(readError(path, cases[i].header), expand(cases[i].message, path)) << cases[i].name;
    }
    // The untouched file must read through, or the errors above could come from the fixture.
    EXPECT_EQ(readError(good, false), "no error");
}

// Text is no BAM; a BAM whose first block is damaged is one that cannot be
// read, whatever its bytes claim.
TEST_F(BamCorrupt, NotBgzfIsNoBamAndADamagedBlockFailsToRead) {
    std::string path = dir.file("text.bam");
    writeFile(path, "this is plain text and not a BGZF stream at all\n");
    EXPECT_EQ(readError(path, true), "Error: " + path + " is not a BAM/CRAM file\n");
    std::string bytes = readFile(good);
    // Byte 40 lies behind the 18-byte BGZF block header, in the compressed data. The file is still
    // recognised as BGZF, but the block no longer unpacks to what its checksum covers.
    bytes[40] = char(bytes[40] ^ 0x5a);
    path = dir.file("damaged.bam");
    writeFile(path, bytes);
    const std::string err = readError(path, true);
    // Only the start of the message is compared; the detail after the colon is left open.
    EXPECT_EQ(err.rfind("Error: Failed to read " + path + ": ", 0), 0u) << err;
}

TEST_F(BamCorrupt, ClonesCheckRecordsAgainstTheirParentsHeader) {
    auto readFirstThroughClone = [&](const std::string& bytes) -> std::string {
        std::string path = write("clone.bam", bytes);
        auto h = openBam(path, false);
        h->readHeader();
        // Once the header is read, tell gives the virtual offset of the first record. The clone is
        // sent straight there and does not read the header itself.
        long first = h->tell();
        std::unique_ptr<BAMHandle> clone(h->reopen());
        static_cast<BAMImpl*>(clone.get())->bgzf->seek(first, SEEK_SET);
        bam1_t* rec = nullptr;
        std::string out;
        try {
            clone->readRecord(rec);
            out = recordKey(rec);
        } catch (const std::exception& e) {
            out = e.what();
        }
        // Reached with and without an exception. The text in out is a copy, so it outlives the
        // record.
        bam_destroy(rec);
        return out;
    };
    // Worker threads read through clones: a record the parent would refuse
    // must not pass there.
    EXPECT_EQ(readFirstThroughClone(raw), "r1 0 10");
    std::string outOfBound = raw;
    // The header has only contig 0, which makes 1 the smallest tid out of bounds.
    put<int32_t>(outOfBound, layout.firstRecord + 4, 1);
    EXPECT_EQ(readFirstThroughClone(outOfBound),
              "Error: Corrupt bam: read r1 has out of bound tid 1 in bam file " + dir.file("clone.bam") + "\n");
    std::string badCigar = raw;
    put<uint32_t>(badCigar, layout.firstRecord + 39, 4 << 4 | 12);
    EXPECT_EQ(readFirstThroughClone(badCigar).rfind("Error: Corrupt bam: read r1 at c1:10 has unknown cigar", 0), 0u);
    std::string badName = raw;
    badName[layout.firstRecord + 4 + 8] = 0;
    EXPECT_EQ(readFirstThroughClone(badName).rfind("Error: Failed to read ", 0), 0u);
}

TEST_F(BamCorrupt, CursorDropsTheRecordItCannotRead) {
    // One BGZF block, so the index of the intact file fits the corrupt one.
    std::string intact = write("intact.bam", raw);
    runOk({"samtools", "index", intact});
    std::string bytes = raw;
    // The field is overwritten in place, so the records keep their uncompressed offsets and the
    // copied index still points at them.
    put<int32_t>(bytes, layout.firstRecord + 4 + 16, -5);
    std::string path = write("bad.bam", bytes);
    writeFile(path + ".bai", readFile(intact + ".bai"));
    auto h = openBam(path);
    h->readHeader();
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    // The region covers all of c1, so the broken first record is the first one met, and seek
    // itself has to throw.
    EXPECT_THROW(fs->seek(0, 0, 1000, 0), std::runtime_error);
    // After the failure the cursor must show no record, or a caller could use a half-read one.
    EXPECT_EQ(fs->record, nullptr);
}

}  // namespace

}  // namespace BamCorrupt_test
