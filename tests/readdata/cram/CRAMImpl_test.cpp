// The CRAM handle: inputs opened by content and read whole, by window and
// through clones, against samtools' reading of the same files; windows
// that continue, restart a slice or need the index, told apart by the
// handle's and the codec's counters; files written through the handle
// read back by samtools; option sets; damaged and cut inputs.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/FastaReference.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramEntry.h"
#include "readdata/cram/CramFixture.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_record.h"
#include "support/TestSupport.h"

namespace CRAMImpl_test {

using namespace olvex::test;
using namespace cram_fixture;

// Every record of an open input, as comparable text.
std::vector<std::string> readAll(BAMHandle* h, bool withMdNm = true) {
    std::vector<std::string> out;
    BamRecordPtr owned = makeBamRecord();
    // One buffer serves the whole input: describe copies each record into text before the next
    // readRecord overwrites it. The loop ends on 0 and on a negative code alike, so callers
    // compare the count with an expected one to notice an early end.
    for (bam1_t* rec = owned.get(); h->readRecord(rec) > 0;) out.push_back(describe(rec, withMdNm));
    return out;
}

// Reads an input to its end for the failure it ends with; the codec's own
// complaints on standard error are swallowed.
void readAllQuietly(BAMHandle* h) {
    testing::internal::CaptureStderr();
    try {
        readAll(h);
    } catch (...) {
        // gtest allows one stderr capture at a time, so the capture has to be closed before the
        // exception goes on. Left open, it would keep hiding later output and make the next
        // CaptureStderr abort.
        testing::internal::GetCapturedStderr();
        throw;
    }
    testing::internal::GetCapturedStderr();
}

// The fixture's reads as CRAM files written by samtools, with the BAM they
// came from.
struct Files {
    // Declared before ref and therefore destroyed after it, since members go in reverse order; ref
    // reads a file that lies in this directory.
    TempDir dir;
    FastaReference ref;
    std::string bam;
    Files() {
        Fixture f;
        // Reads without coordinates keep their aux fields too.
        f.extra.push_back("unplaced1\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tAS:i:0\tXS:i:7\tRG:Z:grpA");
        // Besides having no coordinates (flag 4, reference *, position 0), this read has * for its
        // qualities, so it also covers a sequence without base qualities.
        f.extra.push_back("unplaced2\t4\t*\t0\t0\t*\t*\t0\t0\tTTGCA\t*\tXZ:Z:text");
        f.write(dir);
        bam = dir.file("in.bam");
        // Tests below pull single contigs out of this BAM by name, and samtools needs the index
        // for that.
        runOk({"samtools", "index", bam});
        ref.open(dir.file("ref.fa").c_str());
    }
    // Turns the fixture BAM into a CRAM called name inside dir, using the given samtools output
    // options. A .crai is left next to it, which callers find by adding that suffix to the
    // returned path.
    std::string cram(const std::string& name, const std::vector<std::string>& options) {
        const std::string out = dir.file(name);
        samtoolsCram(dir.file("ref.fa"), bam, out, options);
        runOk({"samtools", "index", out});
        return out;
    }
};

// samtools' reading of a CRAM file (a writer may merge adjacent cigar
// operations or drop bases, so the BAM it came from is no oracle).
std::vector<std::string> samtoolsReading(Files& files, const std::string& cram) {
    const std::string back = cram + ".back.bam";
    // The -T reference is what samtools decodes the bases against, and --no-PG keeps this
    // conversion from adding its own program line to the header.
    runOk({"samtools", "view", "--no-PG", "-b", "-T", files.dir.file("ref.fa"), "-o", back, cram});
    // Lists compared with this one come from readAll with withMdNm false or from this function
    // again, so both sides are rendered alike.
    return readBam(back, false);
}

TEST(CRAMImpl, WholeInputsReadAsSamtoolsReadsThem) {
    Files files;
    const std::vector<std::vector<std::string>> variants = {
        {"version=2.1"},
        {"version=3.0"},
        {"version=3.0", "embed_ref=1"},
        {"version=3.0", "no_ref=1"},
        {"version=3.0", "use_bzip2=1", "use_lzma=1"},
        {"version=2.1", "seqs_per_slice=50"},
    };
    int n = 0;
    for (const auto& v : variants) {
        // The counter gives each option set its own file, v0.cram, v1.cram and so on, with its own
        // index and back-converted BAM.
        const std::string path = files.cram("v" + std::to_string(n++) + ".cram", v);
        const std::vector<std::string> expected = samtoolsReading(files, path);
        // Guards against a comparison that passes because both sides are empty or nearly so.
        ASSERT_GT(expected.size(), 100u);
        std::unique_ptr<BAMHandle> h(BAMHandle::open(path.c_str(), &files.ref, true));
        EXPECT_EQ(h->kind, "CRAM");
        // The same 38 is expected for the 2.1 variants as for 3.0, and before the header is read,
        // so the answer does not depend on the version of the file at hand.
        EXPECT_EQ(h->eofMarkerSize(), 38);
        EXPECT_EQ(h->indexSuffix(), ".crai");
        EXPECT_FALSE(h->hasReadCounts());
        ASSERT_EQ(h->readHeader(), 0);
        const std::vector<std::string> got = readAll(h.get(), false);
        EXPECT_EQ(got.size(), expected.size());
        // The size check above does not stop the test, so the loop is bounded by both lists. It
        // breaks at the first difference, because one lost or extra record would shift all that
        // follow and flood the output.
        for (size_t i = 0; i < got.size() && i < expected.size(); ++i)
            if (got[i] != expected[i]) {
                ADD_FAILURE() << optionLabel(v) << i << "\n" << got[i] << "\n" << expected[i];
                break;
            }
    }
}

// A container whose header says its records need no reference (RR false)
// decodes without one; the containers after it, which need theirs, still
// get it.
TEST(CRAMImpl, ReferenceRequiredHoldsForItsContainerOnly) {
    Files files;
    const std::string ref = files.dir.file("ref.fa");
    const std::string noRef = files.dir.file("noref.cram"), withRef = files.dir.file("ref.cram");
    runOk({"samtools", "view", "--no-PG", "-C", "-T", ref, "--output-fmt-option", "no_ref=1", "-o", noRef, files.bam,
           "chr1"});
    // chr2 and the names s0 to s29 are passed as regions, so this second file holds reads of many
    // references, none of them chr1. It is written without no_ref and so depends on the reference.
    std::vector<std::string> rest = {"samtools", "view", "--no-PG", "-C", "-T", ref, "-o", withRef, files.bam, "chr2"};
    for (int i = 0; i < 30; ++i) rest.push_back("s" + std::to_string(i));
    runOk(rest);
    const std::string joined = files.dir.file("joined.cram");
    // The file made with no_ref has to come first: a "no reference needed" state carried over from
    // its container can show only in containers decoded after it.
    runOk({"samtools", "cat", "--no-PG", "-o", joined, noRef, withRef});
    runOk({"samtools", "index", joined});
    const std::vector<std::string> expected = samtoolsReading(files, joined);
    std::unique_ptr<BAMHandle> h(BAMHandle::open(joined.c_str(), &files.ref, true));
    ASSERT_EQ(h->readHeader(), 0);
    const std::vector<std::string> got = readAll(h.get(), false);
    ASSERT_EQ(got.size(), expected.size());
    // Safe to index expected here because the sizes were asserted equal, not merely expected.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
}

TEST(CRAMImpl, FilesWrittenThroughTheHandleReadBackInSamtools) {
    Files files;
    std::unique_ptr<BAMHandle> in(BAMHandle::open(files.bam.c_str(), nullptr, false));
    ASSERT_EQ(in->readHeader(), 0);
    std::vector<BamRecordPtr> records;
    for (;;) {
        // Starting from null makes readRecord supply a new record each time, unlike readAll, which
        // reuses one. The records must stay apart because they are kept and written once per case
        // below.
        bam1_t* rec = nullptr;
        const int got = in->readRecord(rec);
        // Ownership is taken before the result is looked at, so whatever the last, unsuccessful
        // call left in rec is released too.
        BamRecordPtr owned(rec);
        if (got <= 0) break;
        records.push_back(std::move(owned));
    }
    ASSERT_GT(records.size(), 100u);
    // What CRAM keeps of the records (it merges adjacent equal cigar
    // operations, for one), as samtools writes and reads it.
    const std::vector<std::string> expected = samtoolsReading(files, files.cram("samtools.cram", {"version=3.0"}));
    const struct {
        const char* version;
        const char* compressor;
        const char* magic;  // major and minor version bytes after "CRAM"
    } cases[] = {
        {"2.1", "gzip", "\2\1"},
        {"3.0", "gzip+bzip2+lzma+rans", "\3\0"},
        {"3.0", "rans", "\3\0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string out = files.dir.file("w" + std::to_string(n++) + ".cram");
        {
            CRAMImpl w(out.c_str());
            ASSERT_GE(w.openFile("w"), 0);
            w.setReference(&files.ref);
            // With 40 reads to a slice, the more than 100 records asserted above need at least
            // three slices, so slice boundaries are crossed while writing.
            EXPECT_TRUE(
                w.setOptions({{"version", c.version}, {"compressor", c.compressor}, {"reads_per_slice", "40"}}));
            // The header is lent by in, which needs it again for the next case. It is set just for
            // writeHeader and taken out again right after, so w no longer refers to it when it is
            // destroyed.
            w.setHeader(in->header);
            ASSERT_EQ(w.writeHeader(), 0);
            w.setHeader(nullptr);
            for (const BamRecordPtr& r : records) ASSERT_GE(w.writeRecord(r.get()), 0);
            // Closing has to come before the read-back below, since that is when the end of the
            // file gets written; a failure at this stage is reported through the result.
            EXPECT_EQ(w.close(), 0);
        }
        const std::string bytes = readFile(out);
        // The length 2 is given explicitly because the minor version of 3.0 is a zero byte. Built
        // from the pointer alone, the string would end after \3 and the comparison would miss that
        // byte.
        EXPECT_EQ(bytes.substr(0, 6), std::string("CRAM") + std::string(c.magic, 2)) << c.version;
        // samtools reads every record back as it was.
        const std::vector<std::string> got = samtoolsReading(files, out);
        EXPECT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size() && i < expected.size(); ++i)
            if (got[i] != expected[i]) {
                ADD_FAILURE() << c.version << " " << c.compressor << " record " << i << "\n"
                              << got[i] << "\n"
                              << expected[i];
                break;
            }
        // Checks the ending as well: quickcheck looks for the end-of-file marker, whose absence
        // need not show in the records read back.
        runOk({"samtools", "quickcheck", out});
    }
}

// A record as text with where it lies.
struct Placed {
    // Positions are 0-based and end is exclusive, as expectedWindow compares them. Reads without
    // coordinates have a negative tid.
    int tid, pos, end;
    std::string text;
};

// Reads an input from front to back without any window, giving the list from which expectedWindow
// picks what a window should deliver.
std::vector<Placed> readPlaced(BAMHandle* h) {
    std::vector<Placed> out;
    for (;;) {
        bam1_t* rec = nullptr;
        const int got = h->readRecord(rec);
        BamRecordPtr owned(rec);
        if (got <= 0) break;
        out.push_back({rec->core.tid, rec->core.pos, int(bam_record_end(rec)), describe(rec)});
    }
    return out;
}

// The window's records through the cursor.
std::vector<std::string> window(BAMHandle::FetchState* f, int tid, int beg, int end, int from) {
    std::vector<std::string> out;
    // seek already places the first matching record in f->record, so the loop describes before it
    // advances. A null record means the window is exhausted, at once if nothing matches.
    f->seek(tid, beg, end, from);
    for (; f->record; f->advance()) out.push_back(describe(f->record.get()));
    return out;
}

// The records a window holds: those overlapping [beg, end) that start at or
// after `from` (all reads without coordinates for tid -1).
std::vector<std::string> expectedWindow(const std::vector<Placed>& all, int tid, int beg, int end, int from) {
    std::vector<std::string> out;
    for (const Placed& p : all) {
        // With beg 2010, end 2050 and from 2010, a read covering 2005 to 2060 overlaps but starts
        // before from and is left out; one starting at 2049 is kept, one starting at 2050 is not.
        // For a negative tid the other bounds are ignored.
        if (tid < 0 ? p.tid < 0 : p.tid == tid && p.pos < end && p.end > beg && p.pos >= from) out.push_back(p.text);
    }
    return out;
}

TEST(CRAMImpl, WindowsContinueRestartOrSeekAsTheyFollowEachOther) {
    Files files;
    for (const char* withCrai : {"1", "0"}) {
        // Slices of 40 records, 10 to a container.
        const std::string path =
            files.cram(std::string("w") + withCrai + ".cram", {"version=3.0", "seqs_per_slice=40"});
        if (std::string(withCrai) == "0") {
            // The slice-addressed .bai alone.
            cram_index_to_bai((path + ".crai").c_str(), (path + ".bai").c_str(), 32);
            // Removed after the conversion, which reads it. With the .crai gone, the handle opened
            // below has the .bai to work with.
            std::remove((path + ".crai").c_str());
        }
        // A separate handle without an index gives the expected records, so reading the whole file
        // does not move the position or the counters of the handle under test.
        std::unique_ptr<BAMHandle> whole(BAMHandle::open(path.c_str(), &files.ref, false));
        whole->readHeader();
        const std::vector<Placed> all = readPlaced(whole.get());

        std::unique_ptr<BAMHandle> h(BAMHandle::open(path.c_str(), &files.ref, true));
        h->readHeader();
        // The restart counter is kept by the codec in fd->stats, which is reached through the
        // concrete type and not through BAMHandle.
        auto* cram = dynamic_cast<CRAMImpl*>(h.get());
        ASSERT_TRUE(cram);
        // One cursor is used for all steps. Each row's expected counts depend on where the row
        // before it left the handle, so rows cannot be reordered, added or dropped without
        // reworking the numbers that follow.
        std::unique_ptr<BAMHandle::FetchState> f(h->newFetchState());
        const struct {
            const char* what;
            int tid, beg, end, from;
            // A restart within the slice counts as a seek as well: the row starting at 2010
            // expects one of each, while a jump through the index expects a seek and no restart.
            int seeks, restarts;  // counted by this request
            bool held;            // starts with the record that ended the last window
        } steps[] = {
            {"first window", 0, 0, 1000, 0, 1, 0, false},
            {"exact continuation", 0, 1000, 2000, 1000, 0, 0, true},
            {"later start in the slice", 0, 2010, 2050, 2010, 1, 1, false},
            {"far ahead: the index", 0, 5200, 5600, 5200, 1, 0, false},
            {"backwards: the index", 0, 100, 300, 100, 1, 0, false},
            {"another contig", 1, 0, 3000, 0, 1, 0, false},
            {"a contig without reads", 7, 0, 150, 0, 1, 0, false},
            {"reads without coordinates", -1, 0, 0, 0, 1, 0, false},
            {"again: reads on", -1, 0, 0, 0, 1, 0, false},
        };
        for (const auto& st : steps) {
            // The counters run on over the life of the handle, so they are noted before the
            // request and the differences are checked afterwards.
            const uint64_t seeks = h->recordCounters[BAMHandle::kSeeks];
            const int64_t restarts = cram->fd->stats[CRAM_REWIND_SLICES];
            const uint64_t fseeks = h->recordCounters[BAMHandle::kFseeks];
            const uint64_t records = h->recordCounters[BAMHandle::kRecords];
            const uint64_t dropped = h->recordCounters[BAMHandle::kDropped];
            const std::vector<std::string> got = window(f.get(), st.tid, st.beg, st.end, st.from);
            if (st.held) {
                // The record that ended the last window is offered again,
                // not decoded anew: one record fewer is read than delivered
                // (nothing lies between, the window ends with one dropped).
                ASSERT_FALSE(got.empty());
                // For 12 records delivered and 1 dropped, 12 are read: 11 besides the one held
                // over, plus the one past the end of the window. The subtraction cannot wrap, as
                // got was just asserted not to be empty.
                EXPECT_EQ(h->recordCounters[BAMHandle::kRecords] - records,
                          got.size() - 1 + (h->recordCounters[BAMHandle::kDropped] - dropped))
                    << st.what;
            }
            // The file position must stay put when no seek is expected, and also in the "again"
            // row, which counts a seek but reads on from where it is. That row is recognised by
            // the word in its label, so rewording the label changes what is checked.
            if (st.seeks == 0 || std::string(st.what).find("again") != std::string::npos) {
                EXPECT_EQ(h->recordCounters[BAMHandle::kFseeks], fseeks) << st.what;
            }
            if (st.tid < 0 && std::string(st.what).find("again") != std::string::npos) {
                EXPECT_TRUE(got.empty()) << st.what;  // the first request took them all
            } else {
                const std::vector<std::string> want = expectedWindow(all, st.tid, st.beg, st.end, st.from);
                // A window expected to be empty would prove little, so apart from the contig
                // without reads (tid 7) each one checked here must hold something.
                EXPECT_FALSE(want.empty() && st.tid != 7) << st.what;
                EXPECT_TRUE(got == want) << st.what << " with .crai: " << withCrai << ": " << got.size() << " of "
                                         << want.size();
            }
            EXPECT_EQ(h->recordCounters[BAMHandle::kSeeks] - seeks, uint64_t(st.seeks)) << st.what;
            EXPECT_EQ(cram->fd->stats[CRAM_REWIND_SLICES] - restarts, st.restarts) << st.what;
        }
        // The index is a CramIndex in both rounds; its bai member is set just when the .bai was
        // the index left to load.
        EXPECT_EQ(dynamic_cast<CramIndex*>(h->index)->bai != nullptr, std::string(withCrai) == "0");
    }
}

TEST(CRAMImpl, OptionSetsAreCheckedThenApplied) {
    TempDir dir;
    const struct {
        const char* what;
        bool write;
        // The map keeps its keys sorted, which fits the message expected for foo and bar: it names
        // bar first although foo is listed first in the row.
        std::map<std::string, std::string> options;
        const char* error;                                // "" when accepted
        // Rejected sets list the values from before the call. The row with unknown keys also asks
        // for decode_md 0 and still expects 1, and bzip2+zstd leaves use_bzip2 at 0: a set with
        // one bad part changes nothing. Versions are held as major times 256 plus minor, so 3.0 is
        // 0x300.
        std::vector<std::pair<const char*, int>> fields;  // codec settings afterwards
    } cases[] = {
        {"read set", false, {{"decode_md", "0"}, {"ignore_crc32", "1"}}, "", {{"decode_md", 0}, {"ignore_crc32", 1}}},
        {"unknown keys",
         false,
         {{"foo", "1"}, {"decode_md", "0"}, {"bar", "2"}},
         "Error: cram_read_options: Unknown option keys: bar, foo\n",
         {{"decode_md", 1}}},
        {"write keys are not read keys",
         false,
         {{"version", "3.0"}},
         "Error: cram_read_options: Unknown option keys: version\n",
         {}},
        {"compressors", true, {{"compressor", "gzip+rans"}}, "", {{"use_rans", 1}, {"use_bzip2", 0}, {"use_lzma", 0}}},
        {"unknown compressor",
         true,
         {{"compressor", "bzip2+zstd"}},
         "Error: cram_write_options: Invalid compressor value zstd\n",
         {{"use_bzip2", 0}}},
        {"version 4.0", true, {{"version", "4.0"}}, "Error: cram_write_options: Invalid version value 4.0\n", {}},
        {"version 3.0", true, {{"version", "3.0"}}, "", {{"version", 0x300}, {"use_rans", 1}}},
        {"empty no_ref", true, {{"no_ref", ""}}, "", {{"no_ref", 1}}},
        {"reads_per_slice 0",
         true,
         {{"reads_per_slice", "0"}},
         "Error: cram_write_options: Invalid reads_per_slice value 0\ncram_write_options: reads_per_slice takes a "
         "count "
         "of at least 1, a whole number from 1 to 1000000\n",
         {}},
        {"reads_per_slice abc",
         true,
         {{"reads_per_slice", "abc"}},
         "Error: cram_write_options: Invalid reads_per_slice value abc\ncram_write_options: reads_per_slice takes a "
         "count "
         "of at least 1, a whole number from 1 to 1000000\n",
         {}},
        {"bases_per_container",
         true,
         {{"bases_per_container", "1000"}},
         "Error: cram_write_options: Invalid bases_per_container value 1000\n",
         {}},
        {"bam_compression passed over", true, {{"bam_compression", "9"}, {"embed_ref", "1"}}, "", {{"embed_ref", 1}}},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("o.cram");
        // A handle opened for reading needs an existing CRAM at the path; the write cases create
        // theirs through openFile.
        if (!c.write) samtoolsCram(dataPath("sim/ref.fa"), dataPath("sim/sim.bam"), path, {"version=3.0"});
        CRAMImpl h(path.c_str());
        h.openFile(c.write ? "w" : "r");
        // The capture encloses setOptions alone, so usage holds what that call prints. failureOf
        // catches the exception, which lets the capture be closed on the next line.
        testing::internal::CaptureStderr();
        const std::string failure = failureOf([&] { h.setOptions(c.options); });
        const std::string usage = testing::internal::GetCapturedStderr();
        EXPECT_EQ(failure, *c.error ? c.error : "(no failure)") << c.what;
        if (std::string(c.error).find("Unknown") != std::string::npos) {
            // The usage shown is the set's help topic, as recorded.
            const std::string topic =
                readFile(dataPath(c.write ? "help/topic_cram_write_options.txt" : "help/topic_cram_read_options.txt"));
            // The recorded topic keeps its standard error text after this marker, and 10 is the
            // length of the marker with its line break. The usage must match that remainder
            // exactly.
            EXPECT_EQ(usage, topic.substr(topic.find("# stderr:\n") + 10)) << c.what;
        }
        for (const auto& [name, value] : c.fields) {
            // Converted to std::string so that the comparisons below are of text and not of
            // pointers.
            const std::string n = name;
            // The chain ends in embed_ref, so a field name without a branch of its own is read as
            // that setting; a new name in the table needs a new branch here.
            const int got = n == "decode_md"      ? h.fd->decode_md
                            : n == "ignore_crc32" ? h.fd->ignore_crc32
                            : n == "use_rans"     ? h.fd->use_rans
                            : n == "use_bzip2"    ? h.fd->use_bzip2
                            : n == "use_lzma"     ? h.fd->use_lzma
                            : n == "version"      ? h.fd->version
                            : n == "no_ref"       ? h.fd->no_ref
                                                  : h.fd->embed_ref;
            EXPECT_EQ(got, value) << c.what << " " << name;
        }
        if (c.write) std::remove(path.c_str());
    }
}

TEST(CRAMImpl, NoReadsWithoutCoordinatesIsAnEmptyWindow) {
    Files files;
    // Only the reads of chr1 and chr2.
    const std::string bam = files.dir.file("placed.bam"), cram = files.dir.file("placed.cram");
    runOk({"samtools", "view", "--no-PG", "-b", "-o", bam, files.bam, "chr1", "chr2"});
    samtoolsCram(files.dir.file("ref.fa"), bam, cram, {"version=3.0"});
    runOk({"samtools", "index", cram});
    // The order matters: the second round builds the .bai from the .crai and then deletes the
    // .crai, which the first round still needs.
    for (const bool withCrai : {true, false}) {
        if (!withCrai) {
            cram_index_to_bai((cram + ".crai").c_str(), (cram + ".bai").c_str(), 32);
            std::remove((cram + ".crai").c_str());
        }
        std::unique_ptr<BAMHandle> h(BAMHandle::open(cram.c_str(), &files.ref, true));
        h->readHeader();
        std::unique_ptr<BAMHandle::FetchState> f(h->newFetchState());
        // A window with reads comes first, to show that the index works and to leave the handle in
        // the middle of the file. The empty result below then cannot be put down to an index that
        // finds nothing.
        EXPECT_FALSE(window(f.get(), 1, 0, 3000, 0).empty()) << withCrai;
        EXPECT_TRUE(window(f.get(), -1, 0, 0, 0).empty()) << withCrai;
        // Nothing positioned: nothing is read.
        bam1_t* rec = nullptr;
        // Must be 0 although reads of chr2 were just delivered: after the empty window a plain
        // read may not carry on from the old position.
        EXPECT_EQ(h->readRecord(rec), 0) << withCrai;
        BamRecordPtr owned(rec);
    }
}

TEST(CRAMImpl, SliceRestartNeedsTheCurrentSliceToCoverTheStart) {
    Files files;
    const std::string path = files.cram("r.cram", {"version=3.0", "seqs_per_slice=40"});
    std::unique_ptr<BAMHandle> h(BAMHandle::open(path.c_str(), &files.ref, true));
    h->readHeader();
    cram_fd* fd = dynamic_cast<CRAMImpl*>(h.get())->fd;
    // No current slice yet: nothing restarts and the range stays.
    const int32_t before[3] = {fd->range[0], fd->range[1], fd->range[2]};
    // Without a current slice the call leaves the range untouched, unlike the refusals further
    // down, which return 0 too but still set it.
    EXPECT_EQ(cramRestartSlice(fd, 0, 10), 0);
    EXPECT_EQ(std::vector<int32_t>(fd->range, fd->range + 3), std::vector<int32_t>(before, before + 3));

    std::unique_ptr<BAMHandle::FetchState> f(h->newFetchState());
    // Reading this window is what gives the codec a current slice on contig 0, whose bounds the
    // cases below are taken from.
    ASSERT_FALSE(window(f.get(), 0, 0, 400, 0).empty());
    ASSERT_TRUE(fd->ctr && fd->ctr->slice);
    const cram_slice_header* slice = fd->ctr->slice->hdr;
    // The slice header counts from 1. With start 101 and span 200 it covers 101 to 300, which
    // gives first 100 and last 299; the case at last + 1, here 300, is the nearest start it no
    // longer covers.
    const int first = slice->ref_seq_start - 1, last = first + slice->ref_seq_span - 1;  // 0-based
    const struct {
        const char* what;
        int tid, beg;
        int restarted;
    } cases[] = {
        {"its first base", 0, first, 1},
        {"its last base", 0, last, 1},
        {"just past it", 0, last + 1, 0},
        {"another contig", 1, first, 0},
    };
    for (const auto& c : cases) {
        // The last case uses a start that the slice does cover on contig 0, so the contig alone
        // makes the difference there.
        EXPECT_EQ(cramRestartSlice(fd, c.tid, c.beg), c.restarted) << c.what;
        // Either way the range reads that contig from there on.
        EXPECT_EQ(fd->range[0], c.tid) << c.what;
        // The call takes a 0-based start while the codec's range counts from 1, hence the added
        // one. The end stays open, so this range does not stop at the end of a window.
        EXPECT_EQ(fd->range[1], c.beg + 1) << c.what;
        EXPECT_EQ(fd->range[2], INT32_MAX) << c.what;
    }
}

// An index of no CRAM kind.
class OtherIndex : public BamIndexBase {
public:
    void finish() override {}
    // Present so that the class can be instantiated. The test expects setIndex to refuse the
    // object, so no query should get this far.
    int query(int, int, int, IndexQueryResult*) override { return 1; }
};

TEST(CRAMImpl, FaultsAreErrorsNamingTheFile) {
    Files files;
    // Two records out of coordinate order (CRAM holds unsorted data too).
    const std::string sam = files.dir.file("unsorted.sam"), unsorted = files.dir.file("unsorted.cram");
    std::string text = "@SQ\tSN:chr1\tLN:6000\n";
    text += "late\t0\tchr1\t500\t30\t5M\t*\t0\t0\tACGTA\tIIIII\n";
    text += "early\t0\tchr1\t100\t30\t5M\t*\t0\t0\tACGTA\tIIIII\n";
    writeFile(sam, text);
    // samtools view keeps the order of its input, so the CRAM holds the read at 500 before the one
    // at 100.
    runOk({"samtools", "view", "--no-PG", "-C", "-T", files.dir.file("ref.fa"), "-o", unsorted, sam});

    const std::string good = files.cram("good.cram", {"version=3.0", "seqs_per_slice=40"});
    // A byte inside the data of a later slice changed: the CRC of its block
    // no longer holds.
    std::string bytes = readFile(good);
    const std::string damaged = files.dir.file("damaged.cram");
    // The middle of the third slice of chr1 as the .crai gives it: reference,
    // start, span, container offset, slice offset, slice size.
    const std::vector<std::string> crai = splitLines(runOk({"gzip", "-dc", good + ".crai"}));
    // The third line is used below, and more than three are asked for so that the damaged slice is
    // not the last one in the index.
    ASSERT_GT(crai.size(), 3u);
    long fields[6] = {};
    ASSERT_EQ(sscanf(crai[2].c_str(), "%ld %ld %ld %ld %ld %ld", fields, fields + 1, fields + 2, fields + 3, fields + 4,
                     fields + 5),
              6);
    // Reference 0 is chr1, the contig that the windows at the end of this test go through; damage
    // on another contig would not be met there.
    ASSERT_EQ(fields[0], 0);
    // With a container at 5000, a slice offset of 300 and a size of 800, this gives 5000 + 300 +
    // 400 = 5700. Half the size is added to get past the slice's header into its data.
    const size_t at = size_t(fields[3] + fields[4] + fields[5] / 2);
    // Flipping two bits is sure to change the byte, whatever its value, and keeps the file length,
    // so the offsets in the index still fit.
    bytes[at] = char(bytes[at] ^ 0x21);
    writeFile(damaged, bytes);
    // The good file's index is copied because the layout is unchanged; indexing the damaged file
    // would first have to get through the damaged slice.
    runOk({"cp", good + ".crai", damaged + ".crai"});

    const struct {
        const char* what;
        // The lambdas capture by reference and are run further down in this same function, while
        // the paths and files they use still exist.
        std::function<void()> run;
        std::string message;
    } cases[] = {
        {"records out of order",
         [&] {
             std::unique_ptr<BAMHandle> h(BAMHandle::open(unsorted.c_str(), &files.ref, false));
             h->readHeader();
             readAll(h.get());
         },
         "Error: Corrupt bam: read early at chr1:100 is out of coordinate order after chr1:500 in bam file " +
             unsorted + "\n"},
        {"a reference without the reads' contig",
         [&] {
             writeFile(files.dir.file("other.fa"), ">other\nACGTACGTAC\n");
             runOk({"samtools", "faidx", files.dir.file("other.fa")});
             FastaReference other;
             other.open(files.dir.file("other.fa").c_str());
             // other is declared before this handle and so outlives it, as the handle is given a
             // pointer to it.
             std::unique_ptr<BAMHandle> h(BAMHandle::open(good.c_str(), &other, false));
             h->readHeader();
             readAllQuietly(h.get());
         },
         "Error: Failed to read cram file " + good + ": CramRef: Unknow reference chr1\n"},
        {"an index of another kind",
         [&] {
             std::unique_ptr<BAMHandle> h(BAMHandle::open(good.c_str(), &files.ref, false));
             h->setIndex(new OtherIndex);
         },
         "Error: Index of cram file " + good + " is not a CRAM index\n"},
        {"a window without an index",
         [&] {
             // Opened with false as the last argument, the handle loads no index even though a
             // .crai lies next to the file. Reading the header still works, and the request for a
             // window is what fails.
             std::unique_ptr<BAMHandle> h(BAMHandle::open(good.c_str(), &files.ref, false));
             h->readHeader();
             std::unique_ptr<BAMHandle::FetchState> f(h->newFetchState());
             window(f.get(), 0, 100, 200, 100);
         },
         "Error: Index not loaded for cram file " + good + "\n"},
        {"a damaged slice read through",
         [&] {
             std::unique_ptr<BAMHandle> h(BAMHandle::open(damaged.c_str(), &files.ref, true));
             h->readHeader();
             readAllQuietly(h.get());
         },
         "Error: Failed to read cram file " + damaged + ": corrupted or truncated file\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.run), c.message) << c.what;

    // The damaged slice named by the index: every window that starts there
    // fails, none ends early as if complete.
    std::unique_ptr<BAMHandle> whole(BAMHandle::open(good.c_str(), &files.ref, false));
    whole->readHeader();
    const std::vector<Placed> all = readPlaced(whole.get());
    std::unique_ptr<BAMHandle> h(BAMHandle::open(damaged.c_str(), &files.ref, true));
    h->readHeader();
    int failed = 0;
    // One capture spans all the windows, because any of them may make the codec complain. Failures
    // are caught inside the loop, so the closing call after it is reached.
    testing::internal::CaptureStderr();
    for (int beg = 0; beg < 6000; beg += 100) {
        // A new cursor for each window keeps a record or position held by a failed one from
        // reaching the next. The handle is shared on purpose: it has to remain usable after a
        // failure.
        std::unique_ptr<BAMHandle::FetchState> f(h->newFetchState());
        try {
            // A window has two acceptable outcomes: exactly the records of the good file, or an
            // exception. A shorter list without an exception fails here.
            EXPECT_EQ(window(f.get(), 0, beg, beg + 100, beg), expectedWindow(all, 0, beg, beg + 100, beg));
        } catch (const std::runtime_error& e) {
            const std::string m = e.what();
            // The damage may be met while moving to the window or while reading its records, so
            // either message will do, provided it names the file.
            EXPECT_TRUE(m.find("Failed to rewind cram file " + damaged) != std::string::npos ||
                        m.find("Failed to read cram file " + damaged) != std::string::npos)
                << m;
            ++failed;
        }
    }
    testing::internal::GetCapturedStderr();
    // If no window failed, the changed byte was not met at all and the loop above has shown
    // nothing about damaged slices.
    EXPECT_GT(failed, 0);
}

}  // namespace CRAMImpl_test
