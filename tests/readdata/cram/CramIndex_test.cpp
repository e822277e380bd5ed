// The CRAM index: `.crai` tables loaded and queried (nesting, positions
// between, before and after slices, damaged lines), built from samtools'
// files line for line as `samtools index` writes them, and random regions
// read through the index and the entry points against the whole file's
// records and samtools' region reads; positioning at one slice, damaged
// entries, clones, options and error texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "readdata/FastaReference.h"
#include "readdata/cram/CramEntry.h"
#include "readdata/cram/CramFixture.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_index.h"
#include "support/TestSupport.h"

namespace CramIndex_test {

using namespace olvex::test;
using namespace cram_fixture;

struct Loaded {
    cram_index* index = nullptr;
    int size = 0;
    int rc = 0;
    std::string messages;
    ~Loaded() { cram_index_free(index, size); }
};

void load(Loaded& l, const TempDir& dir, const std::string& text) {
    writeFile(dir.file("t.cram.crai"), text);
    testing::internal::CaptureStderr();
    l.rc = cram_index_load(&l.index, &l.size, dir.file("t.cram").c_str());
    l.messages = testing::internal::GetCapturedStderr();
}

TEST(CramIndex, LoadedTablesNestAndAnswerQueries) {
    TempDir dir;
    // Reference 0: a slice at 1..1000 holding one at 900..949, then slices
    // at 2000..2099 and 3000..3099; reference 2 after reference 0, then
    // reference 0 again (its earlier slices are kept); unmapped slices nest
    // below the first of them.
    Loaded l;
    load(l, dir,
         "0\t1\t1000\t100\t0\t500\n0\t900\t50\t100\t500\t400\n0\t2000\t100\t2000\t0\t300\n"
         "\n2\t10\t20\t3000\t0\t10\n0\t3000\t100\t4000\t0\t10\n-1\t0\t0\t5000\t0\t7\n"
         "-1\t0\t0\t6000\t0\t9\n");
    ASSERT_EQ(l.rc, 0) << l.messages;
    ASSERT_EQ(l.size, 4);
    EXPECT_EQ(l.index[1].nslice, 3);
    EXPECT_EQ(l.index[1].children[0].nslice, 1);
    EXPECT_EQ(l.index[1].children[0].children[0].start, 900);
    EXPECT_EQ(l.index[1].children[0].children[0].end, 949);
    EXPECT_EQ(l.index[0].nslice, 1);

    struct Query {
        int refid, pos;
        int64_t offset;  // -1: none
    };
    const Query queries[] = {
        {0, 950, 100},                                                       // inside the nested slice: its parent
        {0, 1, 100},     {0, 1500, 100},                                     // between slices: the earlier
        {0, 2050, 2000}, {0, 2500, 2000}, {0, 3050, 4000}, {0, 9000, 4000},  // after the last: the last
        {2, 1, 3000},                                                        // before the first: the first
        {1, 5, -1},                                                          // a reference without entries
        {3, 5, -1},      {-2, 5, -1},     {-1, 0, 5000},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(std::to_string(q.refid) + ":" + std::to_string(q.pos));
        const cram_index* e = cram_index_query(l.index, l.size, q.refid, q.pos, nullptr);
        if (q.offset < 0) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->offset, q.offset);
        }
    }
    // Searching below an entry reaches its nested slices.
    const cram_index* inner = cram_index_query(l.index, l.size, 0, 950, &l.index[1].children[0]);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->slice, 500);
    // The entry point takes 0-based positions.
    EXPECT_EQ(cramIndexQuery(l.index, l.size, 0, 1999)->offset, 2000);

    Loaded bad;
    load(bad, dir, "0\t1\t10\t100\t0\t5\n-3\t1\t10\t200\t0\t5\n");
    EXPECT_EQ(bad.rc, -1);
    EXPECT_EQ(bad.messages, "Malformed index file, refid -3\n");
    EXPECT_EQ(bad.index, nullptr);
    Loaded missing;
    missing.rc = cram_index_load(&missing.index, &missing.size, dir.file("none.cram").c_str());
    EXPECT_EQ(missing.rc, -1);
}

// A line that is not six whole numbers in their ranges is damage: read in
// part, or passed over, it would send queries to other slices or hide some.
// The load fails naming the file and the line; a blank line is no entry.
TEST(CramIndex, LinesThatAreNoEntryFailTheLoad) {
    TempDir dir;
    const std::string good = "0\t1\t1000\t100\t0\t500\n";
    const struct {
        const char* line;
        const char* shown;  // null: loads
    } rows[] = {
        {"0 2000 100 2000 0 300\n", nullptr},
        {"  \r\n", nullptr},
        {"not a line\n", "not a line"},
        {"0\t2000\t100\t2000\t0\t300x\n", "0\t2000\t100\t2000\t0\t300x"},
        {"0\t2000\t100\t2000\t0\n", "0\t2000\t100\t2000\t0"},
        {"0\t2000\t100\t2000\t0\t300\t7\n", "0\t2000\t100\t2000\t0\t300\t7"},
        {"0\t2e3\t100\t2000\t0\t300\n", "0\t2e3\t100\t2000\t0\t300"},
        {"0\t-5\t100\t2000\t0\t300\n", "0\t-5\t100\t2000\t0\t300"},
        {"0\t2000\t-1\t2000\t0\t300\n", "0\t2000\t-1\t2000\t0\t300"},
        {"0\t2000\t100\t-2000\t0\t300\n", "0\t2000\t100\t-2000\t0\t300"},
        {"0\t2000\t100\t2000\t-1\t300\n", "0\t2000\t100\t2000\t-1\t300"},
        {"0\t2000\t100\t2000\t0\t-300\n", "0\t2000\t100\t2000\t0\t-300"},
        {"0\t2147483600\t100\t2000\t0\t300\n", "0\t2147483600\t100\t2000\t0\t300"},
        {"0\t2000\t100\t2000\t0\t4294967596\n", "0\t2000\t100\t2000\t0\t4294967596"},
        {"0\t2000\t100\t0x7d0\t0\t300\n", "0\t2000\t100\t0x7d0\t0\t300"},
        {"0\t2000\t100\t2000\t0\t3\x01\n", "0\t2000\t100\t2000\t0\t3\\x01"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        Loaded l;
        load(l, dir, good + row.line);
        if (!row.shown) {
            EXPECT_EQ(l.rc, 0) << l.messages;
            EXPECT_EQ(l.messages, "");
            continue;
        }
        EXPECT_EQ(l.rc, -1);
        EXPECT_EQ(l.index, nullptr);
        // Control characters, tabs too, are shown as escapes.
        std::string shown;
        for (const char* c = row.shown; *c; ++c) shown += *c == '\t' ? std::string("\\t") : std::string(1, *c);
        EXPECT_EQ(l.messages, "Malformed index file " + dir.file("t.cram.crai") + " at line 2: " + shown + "\n");
    }
}

// A record of the whole file with the place the region filter looks at.
struct Placed {
    int tid;
    int64_t pos, end;  // 0-based, end exclusive
    std::string text;
};

std::vector<Placed> readAll(cram_fd* fd) {
    std::vector<Placed> out;
    bam1_t* b = nullptr;
    while (cramReadRecord(fd, &b) >= 0) {
        int64_t end = b->core.pos;
        for (uint32_t i = 0; i < b->core.n_cigar; ++i) {
            uint32_t op;
            memcpy(&op, bam_cigar(b) + i, 4);
            const uint32_t kind = bam_cigar_op(op);
            // M, D, N, = and X take reference bases.
            if (kind == 0 || kind == 2 || kind == 3 || kind == 7 || kind == 8) end += bam_cigar_oplen(op);
        }
        if (end == b->core.pos) ++end;
        out.push_back({b->core.tid, b->core.pos, end, describe(b, false)});
    }
    BamRecordPtr holder(b);
    EXPECT_EQ(fd->err, 0);
    return out;
}

cram_fd* openCram(const std::string& path, FastaReference& ref) {
    cram_fd* fd = cramOpen(path.c_str(), "rb");
    EXPECT_NE(fd, nullptr);
    if (fd) cramSetReferenceCache(fd, CramRef::forReference(&ref));
    return fd;
}

// The records of one region through the index: the range, the slice of its
// start, then records to the end of the range.
std::vector<std::string> readRegion(cram_fd* fd, cram_index* index, int size, int tid, int64_t beg, int64_t end) {
    std::vector<std::string> out;
    cram_index* e = cramIndexQuery(index, size, tid, beg);
    const int ranged = cramSetRange(fd, tid, beg, end);
    if (!e) {
        EXPECT_EQ(ranged, -1);
        return out;
    }
    EXPECT_EQ(ranged, 0);
    EXPECT_EQ(cramSeekToEntry(fd, e), 0);
    bam1_t* b = nullptr;
    while (cramReadRecord(fd, &b) >= 0) out.push_back(describe(b, false));
    BamRecordPtr holder(b);
    EXPECT_EQ(cramErrorFlags(fd), 0);
    return out;
}

std::string gunzip(const std::string& path) { return runOk({"gzip", "-dc", path}); }

TEST(CramIndex, BuiltLikeSamtoolsAndRandomRegionsReadBack) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    Fixture().write(dir);
    FastaReference ref;
    ref.open(dir.file("ref.fa").c_str());
    const std::vector<std::vector<std::string>> cases = {
        {"version=3.0", "seqs_per_slice=40"},
        {"version=2.1", "seqs_per_slice=30", "slices_per_container=3"},
        {"version=3.0", "multi_seq_per_slice=1", "seqs_per_slice=50"},
    };
    const std::string cram = dir.file("x.cram");
    std::mt19937 rng(11);
    for (const auto& options : cases) {
        SCOPED_TRACE(optionLabel(options));
        samtoolsCram(dir.file("ref.fa"), dir.file("in.bam"), cram, options);
        runOk({"samtools", "index", cram});

        cram_fd* fd = openCram(cram, ref);
        ASSERT_NE(fd, nullptr);
        ASSERT_EQ(cramBuildIndex(fd, dir.file("ours.cram").c_str()), 0);
        cramClose(fd);
        EXPECT_EQ(gunzip(dir.file("ours.cram.crai")), gunzip(cram + ".crai"));

        fd = openCram(cram, ref);
        const std::vector<Placed> all = readAll(fd);
        cram_index* index = nullptr;
        int size = 0;
        ASSERT_EQ(cramLoadIndex(&index, &size, cram.c_str()), 0);
        ASSERT_EQ(cramSetIndex(fd, index, size), 0);
        const int nref = fd->refs->count;
        for (int k = 0; k < 200; ++k) {
            const int tid = k % 4 == 3 ? 2 + int(rng() % uint32_t(nref - 2)) : int(rng() % 2);
            const int64_t len = fd->refs->entries[tid].length;
            const int64_t beg = int64_t(rng() % uint64_t(len + 50));
            const int64_t end = beg + 1 + int64_t(rng() % 700);
            std::vector<std::string> expected;
            for (const Placed& p : all)
                if (p.tid == tid && p.pos < end && p.end > beg) expected.push_back(p.text);
            const std::vector<std::string> got = readRegion(fd, index, size, tid, beg, end);
            EXPECT_EQ(got, expected) << tid << ":" << beg << "-" << end;
            if (k % 40 == 0) {
                // And as samtools reads the region.
                const std::string region = std::string(fd->refs->entries[tid].name) + ":" + std::to_string(beg + 1) +
                                           "-" + std::to_string(end);
                runOk({"samtools", "view", "--no-PG", "-b", "-T", dir.file("ref.fa"), "-o", dir.file("r.bam"), cram,
                       region});
                EXPECT_EQ(got, readBam(dir.file("r.bam"), false)) << region;
            }
        }
        cramClose(fd);
        cramFreeIndex(index, size);
    }
}

// Positioning at one slice: by landmark and by index, a landmark that is no
// slice's, the slice being read asked for again, damaged `.crai` entries
// (past the end, off a container start, a reference the header lacks),
// clones, options, error texts and the record-counter check of the build.
TEST(CramIndex, SlicePositioningDamageClonesAndOptions) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    Fixture().write(dir);
    FastaReference ref;
    ref.open(dir.file("ref.fa").c_str());
    const std::string cram = dir.file("x.cram");
    samtoolsCram(dir.file("ref.fa"), dir.file("in.bam"), cram,
                 {"version=2.1", "seqs_per_slice=30", "slices_per_container=3"});
    runOk({"samtools", "index", cram});
    cram_index* index = nullptr;
    int size = 0;
    ASSERT_EQ(cramLoadIndex(&index, &size, cram.c_str()), 0);
    // The first container with three slices.
    const cram_index* first = &index[1].children[0];
    ASSERT_GE(index[1].nslice, 3);
    const cram_index* second = &index[1].children[1];
    ASSERT_EQ(second->offset, first->offset);

    cram_fd* fd = openCram(cram, ref);
    ASSERT_EQ(cramSetIndex(fd, index, size), 0);
    bam1_t* b = nullptr;
    std::vector<std::string> bySlice;
    ASSERT_EQ(cramSeekToSlice(fd, second->offset, 1, 0), 0);
    while (bySlice.size() < 3 && cramReadRecord(fd, &b) >= 0) bySlice.push_back(describe(b, false));
    // The slice's entry as the index has it, the start 0-based.
    int32_t refid, start, span, landmark, sliceSize;
    ASSERT_EQ(cramSliceIndexEntry(fd, cramCurrentContainer(fd), 1, &refid, &start, &span, &landmark, &sliceSize), 0);
    EXPECT_EQ(refid, second->refid);
    EXPECT_EQ(start, second->start - 1);
    EXPECT_EQ(span, second->end - second->start + 1);
    EXPECT_EQ(landmark, second->slice);
    EXPECT_EQ(sliceSize, second->len);
    EXPECT_EQ(cramSliceIndexEntry(fd, cramCurrentContainer(fd), 0, &refid, &start, &span, &landmark, &sliceSize), -1);
    // The same slice again by its landmark: only the cursors go back.
    const int64_t rewinds = fd->stats[CRAM_REWIND_SLICES];
    ASSERT_EQ(cramSeekToEntry(fd, second), 0);
    EXPECT_EQ(fd->stats[CRAM_REWIND_SLICES], rewinds + 1);
    ASSERT_GE(cramReadRecord(fd, &b), 0);
    EXPECT_EQ(describe(b, false), bySlice[0]);

    struct Bad {
        int64_t offset;
        int value, byLandmark;
        const char* message;  // nullptr: any
        int result;           // -3: no such slice in the container, -2: no container there
    };
    const std::string landmarkMessage =
        "slice offset within container does not match to numbers in landmarks: container offset " +
        std::to_string(first->offset) + ", slice offset " + std::to_string(second->slice + 1) + "\n";
    const Bad bad[] = {
        {first->offset, second->slice + 1, 1, landmarkMessage.c_str(), -3},  // the current container
        {first->offset, 7, 0, "", -3},                                       // no such slice
        {int64_t(readFile(cram).size()) + 100, 0, 1, nullptr, -2},           // past the end
        {first->offset + 1, 0, 1, nullptr, -2},                              // off a container start
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.value));
        testing::internal::CaptureStderr();
        EXPECT_EQ(cramSeekToSlice(fd, c.offset, c.value, c.byLandmark), c.result);
        const std::string messages = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_EQ(messages, c.message);
        }
        // The file stays usable for another positioning.
        fd->err = 0;
        ASSERT_EQ(cramSeekToEntry(fd, second), 0);
        ASSERT_GE(cramReadRecord(fd, &b), 0);
        EXPECT_EQ(describe(b, false), bySlice[0]);
    }
    // Another container's slice (the landmark matched in a container read anew).
    const cram_index* later = &index[1].children[index[1].nslice - 1];
    ASSERT_EQ(cramSeekToEntry(fd, later), 0);
    EXPECT_GE(cramReadRecord(fd, &b), 0);
    EXPECT_EQ(b->core.tid, 0);

    // A clone reads the same records and adds its counts to fd's.
    cram_fd* clone = cramReopen(fd, cram.c_str());
    ASSERT_NE(clone, nullptr);
    cramSetReferenceCache(clone, CramRef::forReference(&ref));
    const std::vector<std::string> byParent = readRegion(fd, index, size, 0, 2000, 2600);
    EXPECT_FALSE(byParent.empty());
    const int64_t reads = fd->stats[CRAM_READS];
    EXPECT_EQ(readRegion(clone, index, size, 0, 2000, 2600), byParent);
    const int64_t cloneReads = clone->stats[CRAM_READS];
    EXPECT_GT(cloneReads, 0);
    EXPECT_EQ(fd->stats[CRAM_READS], reads);
    cramClose(clone);
    EXPECT_EQ(fd->stats[CRAM_READS], reads + cloneReads);

    // Options by name; error texts in flag order.
    EXPECT_EQ(cramSetOption(fd, "bases_per_container", 5), -1);
    EXPECT_EQ(cramSetOption(fd, "verbose", 0), 0);
    struct ErrorText {
        int err, errnum;
        const char* text;
    };
    const ErrorText texts[] = {
        {4 | 2 | 1, 0, "corrupted or truncated file"},
        {4, ENOENT, strerror(ENOENT)},
        {2 | 1 | 16, 0, "corrupted or invalid header"},
        {1 | 16, 0, "lib error"},
        {16 | 8, 0, "out of memory"},
        {8 | 32, 0, "usage error"},
        {32, 0, "cram error"},
        {0, EACCES, strerror(EACCES)},
        {0, 0, "cram read error"},
    };
    for (const ErrorText& t : texts) {
        fd->err = t.err;
        fd->err_errno = t.errnum;
        EXPECT_STREQ(cramErrorText(fd), t.text) << t.err;
    }
    fd->err = 0;
    fd->err_errno = 0;
    BamRecordPtr holder(b);
    // The failed positionings above leave the handle's error behind: the
    // close says so and still frees the file.
    cramClose(fd);

    // A table naming a reference the header (32 references) lacks.
    Loaded wrong;
    load(wrong, dir, "0\t1\t10\t100\t0\t5\n40\t1\t10\t200\t0\t5\n");
    ASSERT_EQ(wrong.rc, 0);
    fd = openCram(cram, ref);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cramSetIndex(fd, wrong.index, wrong.size), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("reference 40"), std::string::npos);
    cramClose(fd);

    // A container whose record counter disagrees with the records before it
    // fails the build under cram_check_record_counter.
    std::string bytes = readFile(cram);
    const size_t at = size_t(first->offset);
    // 2.1 container header: length (4 bytes), then ITF8 ref, start, span,
    // records, counter; each of these is one byte or more.
    size_t p = at + 4;
    auto skipItf8 = [&]() {
        const uint8_t c = uint8_t(bytes[p]);
        p += c < 0x80 ? 1 : c < 0xc0 ? 2 : c < 0xe0 ? 3 : c < 0xf0 ? 4 : 5;
    };
    for (int i = 0; i < 4; ++i) skipItf8();
    ASSERT_LT(uint8_t(bytes[p]), 0x80);  // a one-byte counter: its low bit changes, its length does not
    bytes[p] = char(bytes[p] ^ 1);
    writeFile(dir.file("counter.cram"), bytes);
    fd = openCram(dir.file("counter.cram"), ref);
    EXPECT_EQ(cramBuildIndex(fd, dir.file("counter.cram").c_str()), 0);
    cramClose(fd);
    setenv("cram_check_record_counter", "1", 1);
    fd = openCram(dir.file("counter.cram"), ref);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cramBuildIndex(fd, dir.file("counter.cram").c_str()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(cramErrorFlags(fd) & CRAM_ERR_IO, 0);
    cramClose(fd);
    unsetenv("cram_check_record_counter");

    // A file cut inside a slice, or one without its end-of-file container,
    // fails the build: never a shorter index that looks complete.
    const std::string whole = readFile(cram);
    for (const size_t keep : {size_t(second->offset + second->slice + 40), whole.size() - 30}) {
        SCOPED_TRACE(keep);
        writeFile(dir.file("cut.cram"), whole.substr(0, keep));
        fd = openCram(dir.file("cut.cram"), ref);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cramBuildIndex(fd, dir.file("cut.cram").c_str()), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_NE(cramErrorFlags(fd) & CRAM_ERR_IO, 0);
        cramClose(fd);
    }
    cramFreeIndex(index, size);
}

// The records of one region through a `.bai` of slice addresses: the
// region's first chunk names the container and the slice index.
std::vector<std::string> readRegionByBai(cram_fd* fd, CramIndex& index, int tid, int64_t beg, int64_t end) {
    std::vector<std::string> out;
    CramIndex::IndexQueryResult result;
    if (index.query(tid, int(beg), int(end), &result) != 0 || result.chunks.empty()) return out;
    const uint64_t v = result.chunks[0].first;
    EXPECT_EQ(cramSetRange(fd, tid, beg, end), -1);  // no .crai table: the range alone
    EXPECT_EQ(cramSeekToSlice(fd, int64_t(v >> 16), int(v & 0xffff), 0), 0);
    bam1_t* b = nullptr;
    while (cramReadRecord(fd, &b) >= 0) out.push_back(describe(b, false));
    BamRecordPtr holder(b);
    EXPECT_EQ(cramErrorFlags(fd), 0);
    return out;
}

// An input's index: the `.crai` when there is one, else the `.bai`, else
// the load message; a `.bai` made from a `.crai`, and one a helper writes
// from the slices of the file, answer regions as the `.crai` does; the
// helper's `.crai` equals samtools'.
TEST(CramIndex, InputIndexesAndTheOutputHelper) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    Fixture().write(dir);
    FastaReference ref;
    ref.open(dir.file("ref.fa").c_str());
    const std::string cram = dir.file("x.cram");
    samtoolsCram(dir.file("ref.fa"), dir.file("in.bam"), cram,
                 {"version=3.0", "seqs_per_slice=30", "slices_per_container=3", "multi_seq_per_slice=0"});
    runOk({"samtools", "index", cram});
    const std::string theirs = gunzip(cram + ".crai");

    try {
        CramIndex none(dir.file("none.cram").c_str());
        ADD_FAILURE() << "no index loaded";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with("Failed to load index file " + dir.file("none.cram") + ".crai\n"))
            << e.what();
    }
    cram_fd* fd = openCram(cram, ref);
    const int nref = fd->refs->count;
    cramClose(fd);

    // The helper fed every slice's entry, read with cramSliceIndexEntry.
    {
        CramIndexHelper helper(dir.file("out.cram"), nref, nullptr);
        fd = openCram(cram, ref);
        int64_t lastOffset = -1;
        for (size_t at = 0; at < theirs.size();) {
            const size_t eol = theirs.find('\n', at);
            long offset;
            int r, st, sp, landmark, len;
            ASSERT_EQ(sscanf(theirs.c_str() + at, "%d%d%d%ld%d%d", &r, &st, &sp, &offset, &landmark, &len), 6);
            at = eol + 1;
            if (offset == lastOffset) continue;
            lastOffset = offset;
            for (int slice = 0; cramSeekToSlice(fd, offset, slice, 0) == 0; ++slice) {
                CramIndexHelper::Entry e;
                int32_t landmarkOut, sizeOut;
                ASSERT_EQ(cramSliceIndexEntry(fd, cramCurrentContainer(fd), slice, &e.refid, &e.start, &e.span,
                                              &landmarkOut, &sizeOut),
                          0);
                e.containerOffset = offset;
                e.sliceOffset = landmarkOut;
                e.sliceSize = sizeOut;
                helper.add(e);
            }
        }
        cramClose(fd);
        helper.finish();
    }
    EXPECT_EQ(gunzip(dir.file("out.cram.crai")), theirs);

    // Regions through the `.crai`, through a `.bai` made from it and
    // through the helper's `.bai` (each alone beside a copy of the file).
    writeFile(dir.file("bai.cram"), readFile(cram));
    cram_index_to_bai((cram + ".crai").c_str(), dir.file("bai.cram.bai").c_str(), nref);
    writeFile(dir.file("out.cram"), readFile(cram));
    CramIndex byCrai(cram.c_str());
    CramIndex byBai(dir.file("bai.cram").c_str());
    CramIndex byHelperBai(dir.file("out.cram").c_str());
    ASSERT_NE(byCrai.entries, nullptr);
    EXPECT_EQ(byCrai.bai, nullptr);  // both present: the .crai
    ASSERT_EQ(byBai.entries, nullptr);
    ASSERT_NE(byBai.bai, nullptr);
    std::remove(dir.file("out.cram.crai").c_str());
    CramIndex helperBaiOnly(dir.file("out.cram").c_str());
    ASSERT_NE(helperBaiOnly.bai, nullptr);
    fd = openCram(cram, ref);
    ASSERT_EQ(cramSetIndex(fd, byCrai.entries, byCrai.size), 0);
    cram_fd* plain = openCram(cram, ref);
    std::mt19937 rng(5);
    for (int k = 0; k < 100; ++k) {
        const int tid = k % 4 == 3 ? 2 + int(rng() % uint32_t(nref - 2)) : int(rng() % 2);
        const int64_t beg = int64_t(rng() % uint64_t(fd->refs->entries[tid].length));
        const int64_t end = beg + 1 + int64_t(rng() % 700);
        const std::vector<std::string> expected = readRegion(fd, byCrai.entries, byCrai.size, tid, beg, end);
        EXPECT_EQ(readRegionByBai(plain, byBai, tid, beg, end), expected) << tid << ":" << beg << "-" << end;
        EXPECT_EQ(readRegionByBai(plain, helperBaiOnly, tid, beg, end), expected) << tid << ":" << beg << "-" << end;
    }
    // Reads without coordinates: one empty chunk where they start.
    CramIndex::IndexQueryResult unplaced;
    EXPECT_EQ(byBai.query(-1, 0, 0, &unplaced), 0);
    ASSERT_EQ(unplaced.chunks.size(), 1u);
    EXPECT_EQ(unplaced.chunks[0].first, unplaced.chunks[0].second);
    EXPECT_FALSE(byCrai.compare(byBai, stderr));
    cramClose(plain);
    cramClose(fd);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The helper's index names, virtual offsets of slices sharing a container,
// a slice beyond what a `.bai` addresses, batches of 1024 entries, and the
// two tables' comparison.
TEST(CramIndex, HelperNamesOffsetsRangeAndBatches) {
    TempDir dir;
    struct Names {
        const char* name;  // nullptr: none given
        bool crai, bai;
        const char* error;
    };
    const Names names[] = {
        {nullptr, true, true, nullptr},
        {"only.bai", false, true, nullptr},
        {"only.crai", true, false, nullptr},
        {"", false, false, nullptr},
        {"x.idx", false, false, "Invalid cram index file name x.idx\n"},
    };
    for (const Names& n : names) {
        SCOPED_TRACE(n.name ? n.name : "(none)");
        TempDir d;
        const std::string given = n.name && *n.name ? d.file(n.name) : n.name ? "" : "";
        try {
            CramIndexHelper h(d.file("o.cram"), 2, n.name ? given.c_str() : nullptr);
            h.add({0, 10, 100, 500, 0, 50});
            h.finish();
            EXPECT_EQ(n.error, nullptr);
        } catch (const std::invalid_argument& e) {
            ASSERT_NE(n.error, nullptr);
            EXPECT_TRUE(std::string(e.what()).ends_with("Invalid cram index file name " + d.file("x.idx") + "\n"))
                << e.what();
        }
        const std::string crai = n.name && *n.name ? given : d.file("o.cram.crai");
        const std::string bai = n.name && *n.name ? given : d.file("o.cram.bai");
        EXPECT_EQ(exists(crai) && crai.ends_with(".crai"), n.crai);
        EXPECT_EQ(exists(bai) && bai.ends_with(".bai"), n.bai);
    }

    // Three slices of the container at 1000, in three 16 kb windows.
    {
        CramIndexHelper h(dir.file("v.cram"), 1, nullptr);
        h.add({0, 0, 100, 1000, 0, 5000});
        h.add({0, 20000, 100, 1000, 5000, 4000});
        h.add({0, 40000, 100, 1000, 9000, 100});
        h.finish();
        BamIndex bai(dir.file("v.cram").c_str());
        bai.load(dir.file("v.cram").c_str());
        ASSERT_GE(bai.linearIndex[0].size(), 3u);
        EXPECT_EQ(bai.linearIndex[0][0], 65536000u);
        EXPECT_EQ(bai.linearIndex[0][1], 65536001u);
        EXPECT_EQ(bai.linearIndex[0][2], 65536002u);
    }

    // A slice at 600,000,000: the `.crai` is complete, no `.bai`.
    {
        testing::internal::CaptureStderr();
        CramIndexHelper h(dir.file("far.cram"), 1, nullptr);
        h.add({0, 599999999, 1000, 26, 0, 100});
        h.flushNow();
        EXPECT_EQ(h.bai, nullptr);
        h.finish();
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_NE(messages.find("are out of range for bam index"), std::string::npos) << messages;
        EXPECT_NE(messages.find("Read alignments are out of range for bam index. Skip generating " +
                                dir.file("far.cram.bai") + "\n"),
                  std::string::npos)
            << messages;
        EXPECT_EQ(gunzip(dir.file("far.cram.crai")), "0\t600000000\t1000\t26\t0\t100\n");
        EXPECT_FALSE(exists(dir.file("far.cram.bai")));
    }

    // Entries are written in batches of 1024.
    {
        CramIndexHelper h(dir.file("many.cram"), 1, "");
        for (int i = 0; i < 1023; ++i) h.add({0, i * 10, 10, 26 + i * 100, 0, 100});
        EXPECT_EQ(h.pending.size(), 1023u);
        h.add({0, 10230, 10, 26 + 1023 * 100, 0, 100});
        EXPECT_TRUE(h.pending.empty());
        h.finish();
        EXPECT_THROW(h.mergeIndex(nullptr, 0), std::runtime_error);
        EXPECT_THROW(h.mergeShard(nullptr, 0, 0, false), std::runtime_error);
    }

    // Two `.crai` tables: equal up to one constant shift of the offsets, or
    // the first difference printed.
    struct Compare {
        const char* b;
        int result;
        const char* printed;
    };
    const char* a = "0\t1\t100\t100\t0\t50\n0\t200\t100\t300\t0\t50\n";
    const Compare compares[] = {
        {"0\t1\t100\t150\t0\t50\n0\t200\t100\t350\t0\t50\n", 0, ""},
        {"0\t1\t100\t150\t0\t50\n0\t200\t101\t350\t0\t50\n", -1,
         "< index[1][1] 0\t200\t100\t300\t0\t50\n> index[1][1] 0\t200\t101\t350\t0\t50\n"},
        {"0\t1\t100\t100\t0\t50\n", -1, "< index[1] slice size 2\n> index[1] slice size 1\n"},
    };
    Loaded la;
    load(la, dir, a);
    for (const Compare& c : compares) {
        Loaded lb;
        load(lb, dir, c.b);
        ASSERT_EQ(la.size, lb.size);
        char* buf = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&buf, &len);
        EXPECT_EQ(cramIndexCompare(la.index, lb.index, la.size, out), c.result) << c.b;
        fclose(out);
        EXPECT_EQ(std::string(buf, len), c.printed);
        free(buf);
    }
}

}  // namespace CramIndex_test
