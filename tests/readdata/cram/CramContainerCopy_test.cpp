// Containers written in two steps, as sharded CRAM output does: encoded
// containers whose slice data alone goes to a part file, later written to
// the output with headers from memory and data copied from the part; and
// whole CRAM files appended to another one container by container. The
// joined files are checked byte for byte against the same records written
// whole, by samtools (quickcheck, view, index) and by a walk over their
// container headers (record counters continue across what was joined).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "readdata/FastaReference.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/cram/CramEntry.h"
#include "readdata/cram/CramFixture.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_merge.h"
#include "readdata/cram/container/hdr_model.h"
#include "readdata/cram/container/ioh.h"
#include "support/TestSupport.h"

namespace CramContainerCopy_test {

using namespace olvex::test;
using namespace cram_fixture;

// A CRAM file opened for writing with small slices, one reference per
// container, the header of `bam` set and the reference attached.
cram_fd* openForWriting(const std::string& path, const char* version, const bam_header_rec* h, FastaReference* ref) {
    cram_fd* fd = cramOpen(path.c_str(), "wb");
    if (!fd) return nullptr;
    if (cramSetOption(fd, "version", version) != 0 || cramSetOption(fd, "reads_per_slice", 100) != 0 ||
        cramSetOption(fd, "slices_per_container", 2) != 0 || cramSetOption(fd, "multi_ref_per_slice", 0) != 0 ||
        cramSetHeader(fd, cramHeaderFromBam(h)) != 0) {
        cramClose(fd);
        return nullptr;
    }
    cramSetReferenceCache(fd, CramRef::forReference(ref));
    return fd;
}

struct Kept {
    cram_container* c;
    long offset;  // in the part file
};

// The records of `bam` as a part file: each container encoded apart from
// the file and only its slice data written; the containers are kept.
bool writePart(const std::string& bam, const std::string& part, const char* version, FastaReference* ref,
               std::vector<Kept>& kept) {
    std::unique_ptr<BAMHandle> in(BAMHandle::open(bam.c_str(), nullptr, false));
    if (in->readHeader() != 0) return false;
    cram_fd* fd = openForWriting(part, version, in->getHeader(), ref);
    if (!fd) return false;
    auto flush = [&] {
        cram_container* c = cramCurrentContainer(fd);
        if (!c) return true;
        cramDetachContainer(fd);
        if (cramFinishContainer(fd, c) != 0 || cramEncodeContainer(fd, c) != 0) {
            cramFreeContainer(c, fd);
            return false;
        }
        kept.push_back({c, cramTell(fd)});
        return cramWriteContainer(fd, c, false) == 0;
    };
    bool ok = true;
    int lastTid = -2;
    bam1_t* rec = nullptr;
    while (ok && in->readRecord(rec) > 0) {
        if (rec->core.tid != lastTid) ok = flush();
        lastTid = rec->core.tid;
        ok = ok && cramWriteRecord(fd, rec) == 0;
        if (ok && cramContainerFull(cramCurrentContainer(fd))) ok = flush();
    }
    BamRecordPtr holder(rec);
    ok = ok && flush();
    return cramClose(fd) == 0 && ok;
}

// The same records written whole by the encoder.
bool writeWhole(const std::string& bam, const std::string& out, const char* version, FastaReference* ref) {
    std::unique_ptr<BAMHandle> in(BAMHandle::open(bam.c_str(), nullptr, false));
    if (in->readHeader() != 0) return false;
    cram_fd* fd = openForWriting(out, version, in->getHeader(), ref);
    if (!fd) return false;
    bool ok = cramWriteHeader(fd, cramHeader(fd)) == 0;
    bam1_t* rec = nullptr;
    while (ok && in->readRecord(rec) > 0) ok = cramWriteRecord(fd, rec) == 0;
    BamRecordPtr holder(rec);
    return cramClose(fd) == 0 && ok;
}

// Every container header of a file: record counter and record count.
std::vector<std::pair<int64_t, int32_t>> counters(const std::string& path) {
    std::vector<std::pair<int64_t, int32_t>> out;
    cram_fd* fd = cram_file_open(path.c_str(), "rb");
    if (!fd) return out;
    for (;;) {
        cram_container* c = cram_container_read(fd);
        if (!c) break;
        if (!fd->empty_container) out.emplace_back(c->record_counter, c->num_records);
        const int64_t next = c->file_pos + c->offset + c->length;
        cram_container_free(c);
        if (cram_file_seek(fd, next, SEEK_SET) != 0) break;
    }
    cram_file_close(fd);
    return out;
}

// True when each container's record counter follows the records before it.
bool countersContinue(const std::vector<std::pair<int64_t, int32_t>>& list, int64_t* records) {
    int64_t n = 0;
    for (const auto& [counter, count] : list) {
        if (counter != n) return false;
        n += count;
    }
    *records = n;
    return true;
}

// From the file definition on (the definition's file id is the path).
std::string body(const std::string& path) { return readFile(path).substr(26); }

// Part files joined into one output, at 2.1 and 3.0, read from explicit
// offsets and from where the part stands: the output equals the records
// written whole, byte for byte after the file id, and samtools reads it.
TEST(CramContainerCopy, PartDataJoinsIntoTheWholeFile) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    Fixture fixture;
    fixture.write(dir);
    const std::string bam = dir.file("in.bam");
    FastaReference ref;
    ref.open(dir.file("ref.fa").c_str());
    const std::string bamRecords = runOk({"samtools", "view", "-c", bam});

    struct Case {
        const char* version;
        bool fromOffsets;
    };
    for (const Case& t : {Case{"2.1", true}, Case{"3.0", false}, Case{"3.0", true}}) {
        SCOPED_TRACE(std::string(t.version) + (t.fromOffsets ? " from offsets" : " in sequence"));
        const std::string part = dir.file("part.cram"), joined = dir.file("j/out.cram"), whole = dir.file("w/out.cram");
        runOk({"mkdir", "-p", dir.file("j"), dir.file("w")});
        std::vector<Kept> kept;
        ASSERT_TRUE(writePart(bam, part, t.version, &ref, kept));
        ASSERT_GT(kept.size(), 5u);
        ASSERT_TRUE(writeWhole(bam, whole, t.version, &ref));

        std::unique_ptr<BAMHandle> in(BAMHandle::open(bam.c_str(), nullptr, false));
        ASSERT_EQ(in->readHeader(), 0);
        cram_fd* out = openForWriting(joined, t.version, in->getHeader(), &ref);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(cramWriteHeader(out, cramHeader(out)), 0);
        IOHandle* src = ioh_open(part.c_str(), "r");
        ASSERT_NE(src, nullptr);
        for (const Kept& k : kept) {
            EXPECT_EQ(cramWriteEncodedContainer(out, k.c, t.fromOffsets ? k.offset : -1, src), 0);
            cramFreeContainer(k.c);
        }
        ioh_close(src);
        ASSERT_EQ(cramClose(out), 0);

        EXPECT_TRUE(body(joined) == body(whole)) << "the joined file differs from the file written whole";
        EXPECT_EQ(run({"samtools", "quickcheck", joined}).status, 0);
        EXPECT_EQ(runOk({"samtools", "view", "-c", "-T", dir.file("ref.fa"), joined}), bamRecords);
        int64_t records = 0;
        EXPECT_TRUE(countersContinue(counters(joined), &records));
        EXPECT_EQ(std::to_string(records) + "\n", bamRecords);
    }
}

// Whole files appended to an output: samtools reads the records of both
// inputs in order, indexes the output with the lines printed while joining,
// and the record counters run on from the first input into the second.
TEST(CramContainerCopy, MergedFilesReadAndIndexLikeSamtools) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    Fixture fixture;
    fixture.write(dir);
    const std::string fa = dir.file("ref.fa"), bam = dir.file("in.bam");
    runOk({"samtools", "index", bam});
    runOk({"samtools", "view", "-b", "-o", dir.file("a.bam"), bam, "chr1"});
    runOk({"samtools", "view", "-b", "-e", "rname != \"chr1\"", "-o", dir.file("b.bam"), bam});
    FastaReference ref;
    ref.open(fa.c_str());

    for (const char* version : {"2.1", "3.0"}) {
        SCOPED_TRACE(version);
        const std::vector<std::string> options = {std::string("version=") + version, "seqs_per_slice=150",
                                                  "multi_seq_per_slice=0"};
        const std::string a = dir.file("a.cram"), b = dir.file("b.cram"), out = dir.file("out.cram");
        samtoolsCram(fa, dir.file("a.bam"), a, options);
        samtoolsCram(fa, dir.file("b.bam"), b, options);

        std::unique_ptr<BAMHandle> in(BAMHandle::open(bam.c_str(), nullptr, false));
        ASSERT_EQ(in->readHeader(), 0);
        cram_fd* o = openForWriting(out, version, in->getHeader(), &ref);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(cramWriteHeader(o, cramHeader(o)), 0);
        FILE* lines = fopen(dir.file("lines").c_str(), "w");
        ASSERT_NE(lines, nullptr);
        for (const std::string& path : {a, b}) {
            cram_fd* i = cramOpen(path.c_str(), "rb");
            ASSERT_NE(i, nullptr);
            EXPECT_EQ(cram_merge_file(o, i, lines), 0);
            cramClose(i);
        }
        fclose(lines);
        ASSERT_EQ(cramClose(o), 0);

        EXPECT_EQ(run({"samtools", "quickcheck", out}).status, 0);
        EXPECT_EQ(runOk({"samtools", "view", "-T", fa, out}),
                  runOk({"samtools", "view", "-T", fa, a}) + runOk({"samtools", "view", "-T", fa, b}));
        runOk({"samtools", "index", out});
        EXPECT_EQ(readFile(dir.file("lines")), runOk({"sh", "-c", "gzip -dc " + out + ".crai"}));
        int64_t records = 0;
        EXPECT_TRUE(countersContinue(counters(out), &records));
        EXPECT_EQ(std::to_string(records) + "\n", runOk({"samtools", "view", "-c", bam}));
    }
}

// Damage on either side of a join fails it, never a shorter output that
// passes: a part shorter than its containers' data, a landmark that points
// elsewhere, an input cut inside a container.
TEST(CramContainerCopy, DamagedSourcesFailTheJoin) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    Fixture fixture;
    fixture.write(dir);
    const std::string fa = dir.file("ref.fa"), bam = dir.file("in.bam");
    FastaReference ref;
    ref.open(fa.c_str());
    std::unique_ptr<BAMHandle> in(BAMHandle::open(bam.c_str(), nullptr, false));
    ASSERT_EQ(in->readHeader(), 0);

    // A part cut short: the container whose data runs past its end fails.
    {
        std::vector<Kept> kept;
        ASSERT_TRUE(writePart(bam, dir.file("part.cram"), "3.0", &ref, kept));
        const std::string data = readFile(dir.file("part.cram"));
        writeFile(dir.file("part.cram"), data.substr(0, size_t(kept.back().offset) + 10));
        cram_fd* o = openForWriting(dir.file("cut.cram"), "3.0", in->getHeader(), &ref);
        ASSERT_NE(o, nullptr);
        IOHandle* src = ioh_open(dir.file("part.cram").c_str(), "r");
        int failed = 0;
        for (const Kept& k : kept) {
            if (cramWriteEncodedContainer(o, k.c, k.offset, src) != 0) ++failed;
            cramFreeContainer(k.c);
        }
        ioh_close(src);
        EXPECT_EQ(failed, 1);
        EXPECT_NE(cramErrorFlags(o), 0);
        cramClose(o);
    }

    samtoolsCram(fa, bam, dir.file("good.cram"), {"version=2.1", "seqs_per_slice=150", "multi_seq_per_slice=0"});
    const std::string good = readFile(dir.file("good.cram"));
    // Where the first slice header block of the first data container lies.
    cram_fd* probe = cram_file_open(dir.file("good.cram").c_str(), "rb");
    ASSERT_NE(probe, nullptr);
    cram_container* first = cram_container_read(probe);
    ASSERT_NE(first, nullptr);
    const size_t slice = size_t(first->file_pos + first->offset + first->landmark[0]);
    const size_t header = size_t(first->file_pos);
    cram_container_free(first);
    cram_file_close(probe);

    struct Damage {
        const char* what;
        std::string bytes;
        const char* message;
    };
    std::string external = good;
    external[slice + 1] = char(4);
    const std::vector<Damage> table = {
        {"cut inside a container", good.substr(0, good.size() - 30 - 100), ""},
        {"a landmark that names a data block", external, "Unexpected block of type EXTERNAL"},
        {"cut inside a container header", good.substr(0, header + 6), "Cram container read"},
    };
    for (const Damage& d : table) {
        SCOPED_TRACE(d.what);
        writeFile(dir.file("bad.cram"), d.bytes);
        cram_fd* o = openForWriting(dir.file("o.cram"), "2.1", in->getHeader(), &ref);
        ASSERT_NE(o, nullptr);
        cram_fd* i = cramOpen(dir.file("bad.cram").c_str(), "rb");
        ASSERT_NE(i, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_merge_file(o, i, nullptr), -1);
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_NE(messages.find(d.message), std::string::npos) << messages;
        cramClose(i);
        cramClose(o);
    }
}

}  // namespace CramContainerCopy_test
