/*
 * Checks that BAM records and headers built in memory by the converter equal those read back from
 * BAM files. One test writes SAM text, has samtools turn it into BAM, then walks the text lines
 * and the BAM records in step, rebuilding each record from its parsed fields and comparing fields
 * and raw data. Another compares bins, packed bases and reserved room with values worked out by
 * hand, without samtools. The last builds a header from the text samtools prints for a BAM and
 * compares it with the header read from that same BAM.
 */
#include "readdata/cram/CramBamConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/cram/container/hdr_model.h"
#include "support/TestSupport.h"

namespace CramBamConvert_test {

using namespace olvex::test;

namespace {

// Records as SAM text, each a case: bins 4681 (within 16 kb), 585 (across
// a 16 kb edge, within 128 kb) and 4680 (unplaced), packing of odd lengths
// and of every base code, missing qualities, mates on other contigs; in
// coordinate order, as the BAM reader checks.
const char* const kHeader = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:5000\n";
// The spliced record starts at 16000 and spans 10 + 982 + 9 = 1001 reference bases, so it ends at
// 17000, past the edge at 16384.
const char* const kRecords[] = {
    "in16k\t99\tchr1\t100\t60\t100M\t=\t300\t300\tACGTN",
    "codes\t16\tchr1\t500\t0\t8M1I7M\tchr2\t40\t0\tACMGRSVTWYHKDBN=\t*",
    "noseq\t0\tchr1\t900\t1\t4M\t*\t0\t0\t*\t*",
    "across16k\t0\tchr1\t16000\t20\t10M982N9M\t*\t0\t0\tACGTACGTACGTACGTACG\t*",
    "odd\t0\tchr2\t1\t255\t3S2M\t*\t0\t0\tACGTA\t!!#I~",
    "placed_unmapped\t4\tchr2\t700\t0\t*\t=\t700\t0\tNNN\t*",
    "unplaced\t4\t*\t0\t0\t*\t*\t0\t0\tGATTACA\tIIIIIII",
};

struct SamFields {
    std::string name, rname, cigar, rnext, seq, qual;
    int flag = 0, mapq = 0;
    int64_t pos = 0, pnext = 0, tlen = 0;
};

// Splits on whitespace, which works because no field in kRecords contains a space. The special
// values "*" and "=" are kept as text for the test to interpret, and positions stay one-based.
SamFields parse(const std::string& line) {
    std::istringstream in(line);
    SamFields f;
    in >> f.name >> f.flag >> f.rname >> f.pos >> f.mapq >> f.cigar >> f.rnext >> f.pnext >> f.tlen >> f.seq >> f.qual;
    return f;
}

std::string withQualities(const std::string& line) {
    // The first case carries 100 bases' worth of cigar over 5 bases: give it
    // a proper sequence.
    if (line.rfind("in16k", 0) != 0) return line;
    std::string seq, qual;
    // Bases repeat ACGTN twenty times. Qualities run through i % 41 = 0 to 40, so their characters
    // go from '!' (33) to 'I' (73) before starting over.
    for (int i = 0; i < 100; ++i) {
        seq += "ACGTN"[i % 5];
        qual += char(33 + i % 41);
    }
    // The in16k line ends with its sequence and has no quality field, so cutting after the last
    // tab drops the short sequence and both fields are appended.
    return line.substr(0, line.rfind('\t') + 1) + seq + "\t" + qual;
}

TEST(CramBamConvert, RecordsEqualSamtoolsBam) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::string sam = kHeader;
    std::vector<std::string> lines;
    for (const char* r : kRecords) {
        lines.push_back(withQualities(r));
        sam += lines.back() + "\n";
    }
    writeFile(dir.file("in.sam"), sam);
    // Without --no-PG samtools would add a @PG line of its own to the header.
    runOk({"samtools", "view", "--no-PG", "-b", "-o", dir.file("in.bam"), dir.file("in.sam")});

    std::unique_ptr<BAMHandle> bam(BAMHandle::open(dir.file("in.bam").c_str(), nullptr, false));
    ASSERT_EQ(bam->readHeader(), 0);
    // The order must follow the @SQ lines in kHeader, because the index found here is compared
    // with the tid in the BAM.
    const std::vector<std::string> names = {"chr1", "chr2"};
    auto tidOf = [&](const std::string& n) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == n) return int(i);
        return -1;
    };

    BamRecordPtr ours = makeBamRecord();
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, line.find('\t')));
        BamRecordPtr holder = makeBamRecord();
        bam1_t* theirs = holder.get();
        ASSERT_GT(bam->readRecord(theirs), 0);
        // release() gives up the old pointer without freeing it, so reset() can take theirs, as it
        // stands after the read, as the one owned pointer.
        holder.release();
        holder.reset(theirs);

        const SamFields f = parse(line);
        const std::vector<uint32_t> cigar = f.cigar == "*" ? std::vector<uint32_t>() : cigarFromText(f.cigar);
        int64_t refLen = 0;
        for (uint32_t c : cigar)
            if (bam_cigar_consumes_ref(bam_cigar_op(c))) refLen += bam_cigar_oplen(c);
        // The end is one-based and inclusive: 100M at 100 ends at 100 + 100 - 1 = 199. An
        // insertion adds nothing, so 8M1I7M at 500 ends at 514.
        const int64_t end = cigar.empty() ? f.pos : f.pos + refLen - 1;
        const int tid = tidOf(f.rname);
        const int mtid = f.rnext == "=" ? tid : tidOf(f.rnext);
        const std::string seq = f.seq == "*" ? "" : f.seq;
        std::vector<uint8_t> qual;
        // For "*" this leaves one meaningless entry, which goes unused since the call below then
        // passes nullptr.
        for (char c : f.qual) qual.push_back(uint8_t(c - 33));
        // The same record object serves every case, as a decoder reuses it.
        ASSERT_EQ(cram_make_bam_record(ours.get(), 0, f.name.c_str(), int(f.name.size()), f.flag, tid, f.pos, end,
                                       f.mapq, int(cigar.size()), cigar.data(), mtid, f.pnext, f.tlen, int(seq.size()),
                                       seq.c_str(), f.qual == "*" ? nullptr : qual.data()),
                  0);
        const bam1_core_t &a = ours->core, &b = theirs->core;
        EXPECT_EQ(a.tid, b.tid);
        EXPECT_EQ(a.pos, b.pos);
        EXPECT_EQ(a.bin, b.bin);
        EXPECT_EQ(a.mapq, b.mapq);
        EXPECT_EQ(a.l_qname, b.l_qname);
        EXPECT_EQ(a.flag, b.flag);
        EXPECT_EQ(a.n_cigar, b.n_cigar);
        EXPECT_EQ(a.l_qseq, b.l_qseq);
        EXPECT_EQ(a.mtid, b.mtid);
        EXPECT_EQ(a.mpos, b.mpos);
        EXPECT_EQ(a.isize, b.isize);
        // Equal lengths have to be established first, since memcmp reads data_len bytes from both
        // buffers.
        ASSERT_EQ(ours->data_len, theirs->data_len);
        EXPECT_EQ(std::memcmp(ours->data, theirs->data, size_t(ours->data_len)), 0);
        EXPECT_EQ(ours->m_data & (ours->m_data - 1), 0) << "capacity " << ours->m_data << " is a power of two";
    }
}

TEST(CramBamConvert, BinsPackingAndRoomForAux) {
    const struct {
        const char* name;
        int64_t pos, end;
        const char* seq;
        int bin;
        std::vector<uint8_t> packed;
    } cases[] = {
        {"one 16 kb bin", 100, 199, "ACGTN", 4681, {0x12, 0x48, 0xF0}},
        {"across 16 kb, within 128 kb", 16000, 17000, "acgt", 585, {0x12, 0x48}},
        {"unplaced", 0, 0, "", 4680, {}},
        {"unknown characters are N", 1, 1, "X.*", 4681, {0xFF, 0xF0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BamRecordPtr b = makeBamRecord();
        const int n = int(strlen(c.seq));
        // The second argument asks for 6 bytes of room after the qualities, which data_len already
        // counts: for ACGTN that is 2 for the name, 3 for packed bases, 5 for qualities and 6, so
        // 16.
        ASSERT_EQ(
            cram_make_bam_record(b.get(), 6, "r", 1, 0, 0, c.pos, c.end, 30, 0, nullptr, -1, 0, 0, n, c.seq, nullptr),
            0);
        EXPECT_EQ(b->core.pos, c.pos - 1);
        EXPECT_EQ(b->core.bin, c.bin);
        EXPECT_EQ(b->core.mpos, -1);
        EXPECT_EQ(b->data_len, 2 + (n + 1) / 2 + n + 6);
        // Two bases share a byte, the first in the high half: A, C, G, T, N are 1, 2, 4, 8, 15, so
        // ACGTN packs to 12 48 F0 with the spare low half left at 0.
        EXPECT_EQ(std::vector<uint8_t>(bam_seq(b.get()), bam_seq(b.get()) + (n + 1) / 2), c.packed);
        EXPECT_EQ(std::vector<uint8_t>(bam_qual(b.get()), bam_qual(b.get()) + n),
                  std::vector<uint8_t>(size_t(n), 0xFF));
    }
    // Lengths the BAM layout cannot hold are refused.
    BamRecordPtr b = makeBamRecord();
    // With its terminating NUL the name takes 256 bytes, one more than the single length byte of a
    // BAM record can express.
    const std::string longName(255, 'n');
    EXPECT_EQ(
        cram_make_bam_record(b.get(), 0, longName.c_str(), 255, 0, 0, 1, 1, 0, 0, nullptr, -1, 0, 0, 0, "", nullptr),
        -1);
}

TEST(CramBamConvert, HeaderEqualsTheBamHeader) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string bamPath = dataPath("sim/sim.bam");
    const std::string text = samtoolsView({"-H", bamPath});
    hdr_model* model = hdr_model_from_text(text.c_str(), int64_t(text.size()));
    ASSERT_NE(model, nullptr);
    bam_header_rec* ours = cram_make_bam_header(model);
    // The model goes away before the header is looked at, so the header must own its text and
    // names instead of pointing into the model.
    hdr_model_release(model);
    ASSERT_NE(ours, nullptr);
    BamHeaderPtr owned(ours);

    std::unique_ptr<BAMHandle> bam(BAMHandle::open(bamPath.c_str(), nullptr, false));
    ASSERT_EQ(bam->readHeader(), 0);
    const bam_header_rec* theirs = bam->header;
    EXPECT_EQ(std::string(ours->text, ours->l_text), std::string(theirs->text, theirs->l_text));
    EXPECT_EQ(ours->text[ours->l_text], '\0');
    // The loop indexes both target arrays by one count, so a mismatch has to stop the test here.
    ASSERT_EQ(ours->n_targets, theirs->n_targets);
    for (int i = 0; i < ours->n_targets; ++i) {
        EXPECT_STREQ(ours->target_name[i], theirs->target_name[i]);
        EXPECT_EQ(ours->target_len[i], theirs->target_len[i]);
    }
}

}  // namespace

}  // namespace CramBamConvert_test
