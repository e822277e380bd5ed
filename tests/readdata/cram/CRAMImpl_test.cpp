// The CRAM handle: inputs opened by content and read whole, by window and
// through clones, against samtools' reading of the same files; windows
// that continue, restart a slice or need the index, told apart by the
// handle's and the codec's counters; files written through the handle
// read back by samtools; option sets; damaged and cut inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
#include "support/TestSupport.h"

namespace CRAMImpl_test {

using namespace olvex::test;
using namespace cram_fixture;

// Every record of an open input, as comparable text.
std::vector<std::string> readAll(BAMHandle* h, bool withMdNm = true) {
    std::vector<std::string> out;
    bam1_t* rec = nullptr;
    BamRecordPtr holder;
    while (h->readRecord(rec) > 0) {
        holder.reset(rec);
        out.push_back(describe(rec, withMdNm));
        holder.release();
    }
    holder.reset(rec);
    return out;
}

// The fixture's reads as CRAM files written by samtools, with the BAM they
// came from.
struct Files {
    TempDir dir;
    FastaReference ref;
    std::string bam;
    Files() {
        Fixture f;
        f.write(dir);
        bam = dir.file("in.bam");
        runOk({"samtools", "index", bam});
        ref.open(dir.file("ref.fa").c_str());
    }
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
    runOk({"samtools", "view", "--no-PG", "-b", "-T", files.dir.file("ref.fa"), "-o", back, cram});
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
        const std::string path = files.cram("v" + std::to_string(n++) + ".cram", v);
        const std::vector<std::string> expected = samtoolsReading(files, path);
        ASSERT_GT(expected.size(), 100u);
        std::unique_ptr<BAMHandle> h(BAMHandle::open(path.c_str(), &files.ref, true));
        EXPECT_EQ(h->kind, "CRAM");
        EXPECT_EQ(h->eofMarkerSize(), 38);
        EXPECT_EQ(h->indexSuffix(), ".crai");
        EXPECT_FALSE(h->hasReadCounts());
        ASSERT_EQ(h->readHeader(), 0);
        const std::vector<std::string> got = readAll(h.get(), false);
        EXPECT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size() && i < expected.size(); ++i)
            if (got[i] != expected[i]) {
                ADD_FAILURE() << optionLabel(v) << i << "\n" << got[i] << "\n" << expected[i];
                break;
            }
    }
}

TEST(CRAMImpl, FilesWrittenThroughTheHandleReadBackInSamtools) {
    Files files;
    std::unique_ptr<BAMHandle> in(BAMHandle::open(files.bam.c_str(), nullptr, false));
    ASSERT_EQ(in->readHeader(), 0);
    std::vector<BamRecordPtr> records;
    for (;;) {
        bam1_t* rec = nullptr;
        const int got = in->readRecord(rec);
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
            EXPECT_TRUE(
                w.setOptions({{"version", c.version}, {"compressor", c.compressor}, {"reads_per_slice", "40"}}));
            w.setHeader(in->header);
            ASSERT_EQ(w.writeHeader(), 0);
            w.setHeader(nullptr);
            for (const BamRecordPtr& r : records) ASSERT_GE(w.writeRecord(r.get()), 0);
            EXPECT_EQ(w.close(), 0);
        }
        const std::string bytes = readFile(out);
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
        runOk({"samtools", "quickcheck", out});
    }
}

}  // namespace CRAMImpl_test
