/*
 * Builds BAM records in memory from a short description, wraps them as BAMRead or plain Read
 * objects, and checks what the reads report and what they write back. A test fills in a Rec,
 * changing just the fields it is about; build() turns it into a record through parseCigar() and
 * bam_build_record(), and the read is made from that. Some state outlives a single read: the
 * shared buffer of default indel qualities, the note of which flag texts have been produced, and
 * an environment variable set by the last test. Several checks depend on call order, since bases
 * are decoded on first request and adding tags resets what was decoded.
 */
#include "readdata/read/Read.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "readdata/BamInputSet.h"

namespace Read_test {

namespace {

// Each operation is packed as length << 4 | code, the code being the letter's place in kCigarOps,
// so 10M becomes 10 << 4 | 0 = 160. Each letter must occur in kCigarOps, because the strchr result
// is used without a null test. Empty text gives an empty cigar.
std::vector<uint32_t> parseCigar(const std::string& text) {
    std::vector<uint32_t> out;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
        } else {
            out.push_back(n << 4 | uint32_t(strchr(kCigarOps, c) - kCigarOps));
            n = 0;
        }
    }
    return out;
}

// The defaults describe an unpaired forward read with ten bases at 0-based position 100 of contig
// 0. Nothing ties seq to cigar: a test that changes the length of one must change the other too,
// unless the mismatch is what it tests.
struct Rec {
    std::string name = "r1";
    uint16_t flag = 0;
    int tid = 0, pos = 100;
    uint8_t mapq = 60;
    std::string cigar = "10M";
    int mtid = -1, mpos = -1, isize = 0;
    std::string seq = "ACGTACGTAC";
    std::vector<uint8_t> qual;  // empty: 30 each
    std::vector<uint8_t> aux;
};

// Lays out a text tag as BAM stores it: two tag letters, the type Z, the value and a closing NUL.
// A value of 10 characters therefore takes 2 + 1 + 10 + 1 = 14 bytes, a size the indel quality
// test relies on.
std::vector<uint8_t> zTag(const char* tag, const std::string& value) {
    std::vector<uint8_t> v = {uint8_t(tag[0]), uint8_t(tag[1]), 'Z'};
    v.insert(v.end(), value.begin(), value.end());
    v.push_back(0);
    return v;
}

BamRecordPtr build(const Rec& r) {
    BamRecordPtr b = makeBamRecord();
    std::vector<uint32_t> cig = parseCigar(r.cigar);
    std::vector<uint8_t> q = r.qual;
    // The fill follows the length of seq, so a record without bases also gets no qualities.
    if (q.empty()) q.assign(r.seq.size(), 30);
    uint32_t end = cig.empty() ? uint32_t(r.pos + 1) : 0;
    bam1_core_t core{};
    core.pos = r.pos;
    if (!cig.empty()) end = bam_alignment_end(&core, cig.data());
    int rc = bam_build_record(b.get(), r.name.c_str(), int(r.name.size()), r.flag, r.tid, r.pos, int(end), r.mapq,
                              int(cig.size()), cig.data(), r.mtid, r.mpos, r.isize, int(r.seq.size()), r.seq.c_str(),
                              q.data(), int(r.aux.size()), r.aux.data());
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(rc, 0);
    return b;
}

std::string letters(uint32_t mask) {
    // Room for the longer form of 21 letters and its closing NUL.
    char buf[22];
    formatFlagLetters(mask, buf);
    return buf;
}

}  // namespace

TEST(ReadFields, FromRecord) {
    Rec r;
    r.name = "readA";
    r.flag = 0x63;
    r.tid = 1;
    r.pos = 1000;
    r.cigar = "2S5M1I2M";
    r.mtid = 1;
    r.mpos = 1200;
    r.isize = 300;
    r.aux = zTag("PG", "bwa");
    BamRecordPtr b = build(r);
    BAMRead read(b.get(), nullptr, false, 3);
    EXPECT_STREQ(read.name, "readA");
    EXPECT_EQ(read.flag, 0x63);
    EXPECT_EQ(read.tid, 1);
    EXPECT_EQ(read.pos, 1000);
    // Only the 5M and 2M cover reference: 1000 + 5 + 2 = 1007. The soft clip and the insertion do
    // not move the end.
    EXPECT_EQ(read.end, 1007);
    EXPECT_EQ(read.mtid, 1);
    EXPECT_EQ(read.mpos, 1200);
    EXPECT_EQ(read.isize, 300);
    EXPECT_EQ(read.len, 10);
    EXPECT_EQ(read.mapq, 60);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.inputIndex, 3);
    EXPECT_EQ(read.nCigar, 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(read.cigar) % 4, 0u) << "engines index the cigar directly";
    EXPECT_EQ(read.cigar[2], 1u << 4 | BAM_CINS);
    EXPECT_EQ(read.cigarString(), "2S5M1I2M");
    // This must stay ahead of the first getSeq(), which fills seq.
    EXPECT_EQ(read.seq, nullptr);
    EXPECT_EQ(std::string(read.getSeq(), 10), "ACGTACGTAC");
    EXPECT_EQ(read.seq, read.getSeq()) << "decoded once";
    EXPECT_EQ(read.getQual()[9], 30);
    EXPECT_EQ(read.contigName(), nullptr) << "no read group";
    // 0x63 is 0x40 + 0x20 + 0x2 + 0x1, shown as 1, R, P and p. The text has 12 letters because the
    // status is 0.
    EXPECT_EQ(read.flagString(), "-----1R---Pp");
}

TEST(ReadFields, StatusBitsAsTable) {
    struct Case {
        uint16_t flag;
        int tid, mtid;
        uint8_t mapq;
        int status;
    };
    // Status is a sum: 1 for a paired read whose mate is not flagged unmapped and has another
    // contig, 4 for mapq 255, 8 for mapq 0. The first row gives 1 + 4 = 5. Flag 0x9 clears the 1
    // although the contigs differ. The row with flag 0x5 shows that the read itself being unmapped
    // does not, giving 1 + 8 = 9, and a mate contig of -1 counts as another contig.
    const Case cases[] = {
        {0x1, 0, 1, 255, 5}, {0x1, 0, 1, 0, 9},    {0x1, 0, 1, 30, 1}, {0x9, 0, 1, 30, 0}, {0x1, 0, 0, 30, 0},
        {0x0, 0, 1, 30, 0},  {0x0, 0, -1, 255, 4}, {0x0, 0, -1, 0, 8}, {0x5, -1, 0, 0, 9}, {0x1, 2, -1, 30, 1},
    };
    for (const Case& c : cases) {
        Rec r;
        r.flag = c.flag;
        r.tid = c.tid;
        r.mtid = c.mtid;
        r.mapq = c.mapq;
        BamRecordPtr b = build(r);
        BAMRead read(b.get(), nullptr, false, 0);
        EXPECT_EQ(read.status, c.status) << "flag " << c.flag << " mapq " << int(c.mapq);
    }
    Rec r;
    r.flag = 0x1;
    r.mtid = 1;
    r.mapq = 255;
    BamRecordPtr b = build(r);
    BAMRead read(b.get(), nullptr, false, 0);
    // The mask word carries the status above the 16 flag bits: status 5 << 16 is 0x50000.
    EXPECT_EQ(read.maskWord() & 0x50000u, 0x50000u);
}

TEST(ReadFields, FlagLetters) {
    // The rightmost letter stands for bit 0. A mask with no status bits gives 12 letters; one with
    // bits in 16 to 20 gives 21, where the places of bits 12 to 15 stay dashes. In 0x10063 bit 16
    // is set, so M stands at index 20 - 16 = 4.
    EXPECT_EQ(letters(0x63), "-----1R---Pp");
    EXPECT_EQ(letters(0x10063), "----M---------1R---Pp");
    EXPECT_EQ(letters(0x80000 | 0x11), "-0--------------r---p");
    EXPECT_EQ(letters(0xfff), "Sdqs21RrUuPp");
    EXPECT_EQ(letters(0x1f0000), "C0NFM----------------");
    Rec r;
    r.flag = 0x11;
    r.mtid = 0;
    r.mapq = 0;
    BamRecordPtr b = build(r);
    BAMRead read(b.get(), nullptr, false, 0);
    EXPECT_EQ(read.flagString(), "-0--------------r---p");

    // The legend has to be printed after the texts above, since its lines for the status bits
    // depend on longer texts having been made earlier in the process.
    testing::internal::CaptureStderr();
    printFlagLegend();
    std::string legend = testing::internal::GetCapturedStderr();
    // rfind with start position 0 can match only at the beginning, so this checks how the legend
    // starts.
    EXPECT_EQ(legend.rfind("-------------------------\nflag desc\np: paired\nP: Proper pair\n", 0), 0u) << legend;
    EXPECT_NE(legend.find("S: Supplementary\nM: badMate\nF: malFormed\nN: Nomapqual\n0: zeromapqual\nC: badCigar\n"),
              std::string::npos)
        << "21-letter texts were produced, so the legend covers the status bits";
}

TEST(ReadFields, RecordWithoutCigar) {
    Rec r;
    r.cigar = "";
    r.flag = 0x4;
    BamRecordPtr b = build(r);
    BAMRead read(b.get(), nullptr, false, 0);
    EXPECT_EQ(read.end, 101);
    int s = -1, e = -1;
    // With no cigar the read counts as one reference base, 100 to 101, so the range is the single
    // base [0,1) even though the record holds ten.
    ASSERT_TRUE(read.getAlignment(50, 150, s, e));
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 1);
}

// Query ranges of reference windows, as a table over a few cigars.
TEST(ReadAlignment, WindowsAsTable) {
    struct Case {
        const char* cigar;
        int pos;
        uint32_t beg, end;
        bool ok;
        int soff, eoff;
    };
    // Windows are half-open and 0-based, like pos. In 3M4D3M at 100, bases 0 to 2 lie on 100 to
    // 102, the deletion takes 103 to 106 and bases 3 to 5 lie on 107 to 109, so a window from 104
    // begins at base 3. Hard clips add nothing to the offsets: 2H2S6M starts at 2, past the soft
    // clip alone.
    const Case cases[] = {
        {"10M", 100, 0, 1000, true, 0, 10},     {"10M", 100, 103, 107, true, 3, 7},
        {"10M", 100, 110, 200, false, 0, 0},     // window starts at the read end
        {"10M", 100, 0, 100, false, 0, 0},       // window ends at the read start
        {"3M4D3M", 100, 104, 200, true, 3, 6},   // window starts inside the deletion
        {"3M4D3M", 100, 100, 105, true, 0, 3},   // window ends inside the deletion
        {"3M2I3M", 100, 100, 103, true, 0, 5},   // insertion right after the window end is inside
        {"3M2I3M", 100, 103, 106, true, 5, 8},   // insertion right before the window start is outside
        {"2S6M2S", 100, 100, 106, true, 2, 10},  // trailing soft clip inside when the window reaches the end
        {"2S6M2S", 100, 101, 104, true, 3, 6},  {"2H2S6M", 100, 100, 103, true, 2, 5},
        {"3M2N3M", 100, 104, 107, true, 3, 5},  // window starts inside the skip
        {"3M2N3M", 100, 104, 108, true, 3, 6},  {"4=2X4=", 100, 101, 109, true, 1, 9},
    };
    for (const Case& c : cases) {
        Rec r;
        r.cigar = c.cigar;
        r.pos = c.pos;
        BamRecordPtr b = build(r);
        BAMRead read(b.get(), nullptr, false, 0);
        int s = -1, e = -1;
        bool ok = read.getAlignment(c.beg, c.end, s, e);
        EXPECT_EQ(ok, c.ok) << c.cigar << " [" << c.beg << "," << c.end << ")";
        // Offsets mean something only on success; the zeros in the rows that expect false are
        // fillers.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(s, c.soff) << c.cigar << " [" << c.beg << "," << c.end << ")";
        EXPECT_EQ(e, c.eoff) << c.cigar << " [" << c.beg << "," << c.end << ")";
    }
}

// The cigar keeps its default 10M, so the window does overlap the alignment. A range such as [0,5)
// would point past the end of the empty bases, so the call must refuse.
TEST(ReadAlignment, CigarWithoutBasesHandsOutNoRange) {
    Rec r;
    r.seq = "";
    r.flag = 0x100;
    BamRecordPtr b = build(r);
    BAMRead read(b.get(), nullptr, false, 0);
    EXPECT_EQ(read.len, 0);
    int s, e;
    EXPECT_FALSE(read.getAlignment(100, 105, s, e));
}

// Only the sign of the result is checked. Strand outranks the name, and with equal names the lower
// mapq or the smaller isize comes first.
TEST(ReadOrder, Compare) {
    auto cmp = [](const Rec& a, const Rec& b) {
        BamRecordPtr ba = build(a), bb = build(b);
        BAMRead ra(ba.get(), nullptr, false, 0), rb(bb.get(), nullptr, false, 0);
        return ra.compare(rb);
    };
    Rec fwd, rev;
    fwd.name = "z";
    rev.name = "a";
    rev.flag = 0x10;
    EXPECT_LT(cmp(fwd, rev), 0) << "forward first whatever the names";
    EXPECT_GT(cmp(rev, fwd), 0);
    Rec a, b;
    a.name = "a";
    b.name = "b";
    EXPECT_LT(cmp(a, b), 0);
    // Each field is made equal again before the next one is changed, so every comparison here
    // rests on a single difference.
    b.name = "a";
    b.mapq = 20;
    EXPECT_GT(cmp(a, b), 0);
    b.mapq = a.mapq;
    b.isize = 5;
    EXPECT_LT(cmp(a, b), 0);
    b.isize = 0;
    b.pos = 500;
    EXPECT_EQ(cmp(a, b), 0) << "positions are not compared";
}

TEST(ReadClipping, CountClippedHighQual) {
    Rec r;
    r.cigar = "3H3S4M3S2H";
    r.qual = {10, 30, 40, 30, 30, 30, 30, 5, 35, 20};
    BamRecordPtr b = build(r);
    BAMRead read(b.get(), nullptr, false, 0);
    int lead = -1, trail = -1;
    // The limit itself counts as high. The leading clip has 10, 30 and 40, the trailing one 5, 35
    // and 20, so each gives 2 at a limit of 20. Hard clips have no qualities and must not shift
    // the index into them.
    read.countClippedHighQual(lead, trail, 20);
    EXPECT_EQ(lead, 2);
    EXPECT_EQ(trail, 2);
    r.cigar = "10M";
    BamRecordPtr b2 = build(r);
    BAMRead plain(b2.get(), nullptr, false, 0);
    // At a limit of 0 any clipped base would count, so zero here means that no clip was found. It
    // also shows that the call overwrites the 2 and 2 left from before.
    plain.countClippedHighQual(lead, trail, 0);
    EXPECT_EQ(lead + trail, 0);
}

TEST(BAMReadBases, DecodedOnceWhenThreadsAskAtTheSameTime) {
    // Mates of one template can reach tasks on several threads; every
    // caller gets the same, complete bases.
    Rec r;
    BamRecordPtr b = build(r);
    for (int round = 0; round < 50; ++round) {
        // A fresh read each round, because once a read has its bases there is nothing left for the
        // threads to race for.
        BAMRead read(b.get(), nullptr, false, 0);
        std::vector<const char*> got(8, nullptr);
        std::vector<std::thread> threads;
        // Each thread writes only its own slot of got, which is sized beforehand and read after
        // the joins, so the test needs no lock. t is captured by value because the loop goes on
        // changing it.
        for (size_t t = 0; t < got.size(); ++t) threads.emplace_back([&read, &got, t] { got[t] = read.getSeq(); });
        for (auto& t : threads) t.join();
        for (const char* s : got) {
            // Comparing pointers, not text: a second decode into another buffer would fail here
            // even with the right letters.
            ASSERT_EQ(s, got[0]);
            EXPECT_EQ(std::string(s, 10), "ACGTACGTAC");
        }
    }
}

// A BAMRead tells N from its four-bit codes as its decoded bases do: N at
// every place of a word of codes and of the bytes past the last word, as
// the last base of an odd length, none among the other codes; a Read with
// letters tells the same.
TEST(BAMReadBases, HasNAsTheDecodedBases) {
    // The string holds the 15 base codes other than N. One copy and three in a row check that none
    // of them is taken for N, in short and in longer reads.
    std::vector<std::string> bases = {"", "=ACMGRSVTWYHKDB", "=ACMGRSVTWYHKDB=ACMGRSVTWYHKDB=ACMGRSVTWYHKDB"};
    // At two bases to a byte, 16 bases fill eight bytes; 15 to 18 lie around that size, and 33 and
    // 40 leave a rest after two such groups. Odd lengths end in a half-used byte.
    for (int length : {1, 2, 3, 15, 16, 17, 18, 33, 40}) {
        std::string clean;
        for (int i = 0; i < length; ++i) clean += "ACGT"[i % 4];
        bases.push_back(clean);
        for (int at = 0; at < length; ++at) {
            std::string withN = clean;
            withN[size_t(at)] = 'N';
            bases.push_back(withN);
        }
    }
    bases.push_back(std::string(40, 'N'));
    for (const std::string& seq : bases) {
        SCOPED_TRACE(seq);
        Rec r;
        r.seq = seq;
        r.cigar = seq.empty() ? "" : std::to_string(seq.size()) + "M";
        BamRecordPtr b = build(r);
        const bool expected = seq.find('N') != std::string::npos;
        BAMRead read(b.get(), nullptr, false, 0);
        // Asked before getSeq(), while the bases are still undecoded, so the answer has to come
        // from the packed codes.
        EXPECT_EQ(read.hasN(), expected);
        EXPECT_EQ(std::string(read.getSeq(), seq.size()), seq);
        Read plain;
        plain.fromBam(b.get());
        // Here seq is set by hand and points into the loop's string, which outlives plain.
        plain.seq = seq.data();
        EXPECT_EQ(plain.hasN(), expected);
    }
}

TEST(ReadIndelQuals, DefaultsTagsAndAppending) {
    Rec r;
    BamRecordPtr b = build(r);
    {
        BAMRead read(b.get(), nullptr, false, 0);
        EXPECT_EQ(std::string(read.getInsQual(), 10), "NNNNNNNNNN");
        EXPECT_EQ(read.getInsQual(), defaultIndelQuals(10)) << "the shared default buffer";
        int32_t before = read.record.data_len;
        // Decodes the bases first, so that the null seq checked below shows addIndelQuals()
        // dropping them and not a read that never had them.
        read.getSeq();
        read.tid = 7;  // as the read cache remaps; refilling restores the record's
        read.addIndelQuals();
        // BI and BD take 14 bytes each: two letters, the type, ten qualities and a NUL.
        EXPECT_EQ(read.record.data_len, before + 2 * 14);
        EXPECT_EQ(read.tid, 0);
        EXPECT_EQ(read.seq, nullptr) << "bases decoded again on demand";
        EXPECT_EQ(std::string(read.getSeq(), 10), "ACGTACGTAC");
        EXPECT_NE(read.getInsQual(), defaultIndelQuals(10));
        // Read without a length on purpose: the qualities now lie in the tag, whose closing NUL
        // must come right after the tenth.
        EXPECT_EQ(std::string(read.getInsQual()), "NNNNNNNNNN");
        std::vector<const uint8_t*> tags;
        bam_aux_list(&read.record, &tags);
        ASSERT_EQ(tags.size(), 2u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tags[0]), 2), "BI");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tags[1]), 2), "BD");
        int32_t after = read.record.data_len;
        // A second call finds both tags and must leave the record's size alone.
        read.addIndelQuals();
        EXPECT_EQ(read.record.data_len, after);
    }
    {
        BAMRead read(b.get(), nullptr, true, 0);
        int32_t len = read.record.data_len;
        // A nonzero offset marks a tag whose place in the record is known.
        EXPECT_NE(read.biOffset, 0);
        EXPECT_NE(read.bdOffset, 0);
        read.addIndelQuals();
        EXPECT_EQ(read.record.data_len, len) << "built with the request: nothing more to add";
    }
    {
        Rec t;
        std::vector<uint8_t> bi = zTag("BI", "ABCDEFGHIJ"), bd = zTag("BD", "abcdefghij");
        t.aux = bi;
        t.aux.insert(t.aux.end(), bd.begin(), bd.end());
        BamRecordPtr bt = build(t);
        BAMRead read(bt.get(), nullptr, false, 0);
        EXPECT_EQ(std::string(read.getInsQual(), 10), "ABCDEFGHIJ");
        EXPECT_EQ(std::string(read.getDelQual(), 10), "abcdefghij");
        int32_t len = read.record.data_len;
        read.addIndelQuals();
        EXPECT_EQ(read.record.data_len, len) << "tags present: offsets recorded, nothing appended";
        EXPECT_NE(read.biOffset, 0);
        EXPECT_EQ(std::string(read.getInsQual(), 10), "ABCDEFGHIJ");
    }
    {
        // A BI shorter than the read is not handed out as `len` qualities.
        Rec t;
        // Three qualities for ten bases: callers read len characters, so handing out this tag
        // would let them run past its end. The default N's take its place.
        t.aux = zTag("BI", "ABC");
        BamRecordPtr bt = build(t);
        BAMRead read(bt.get(), nullptr, false, 0);
        EXPECT_EQ(std::string(read.getInsQual(), 10), "NNNNNNNNNN");
    }
}

// Reads made in one pool block, for names of every length modulo 4 (the
// cigar's place in the record) and with or without BI / BD tags added: the
// cigar engines index lies aligned, and the record, its bases, qualities and
// tags read back as they were.
TEST(BAMReadMake, RecordReadsBackForEveryNameLength) {
    // The cigar follows the name and its NUL, so it starts 2 bytes into the record for "a" and 4
    // for "abc". Only some names put it on a multiple of 4 by themselves; for the others the
    // placing of the record in the block has to make up the difference.
    for (const char* name : {"a", "ab", "abc", "abcd", "abcde", "abcdefghijk"})
        for (bool addQuals : {false, true}) {
            SCOPED_TRACE(std::string(name) + (addQuals ? " with BI/BD" : ""));
            Rec r;
            r.name = name;
            r.cigar = "2S5M1I2M";
            r.aux = zTag("RG", "g1");
            BamRecordPtr b = build(r);
            std::unique_ptr<BAMRead> read(BAMRead::make(b.get(), nullptr, addQuals, 0));
            EXPECT_STREQ(read->name, name);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(read->cigar) % 4, 0u);
            EXPECT_EQ(read->cigarString(), "2S5M1I2M");
            EXPECT_EQ(read->end, 107);
            EXPECT_EQ(std::string(read->getSeq(), 10), "ACGTACGTAC");
            EXPECT_EQ(read->getQual()[0], 30);
            EXPECT_EQ(std::string(read->getInsQual(), 10), "NNNNNNNNNN");
            // The pointer found is at the type byte, so the text starts one further on.
            const uint8_t* rg = bam_aux_find(&read->record, "RG");
            ASSERT_NE(rg, nullptr);
            EXPECT_STREQ(reinterpret_cast<const char*>(rg + 1), "g1");
            EXPECT_EQ(bam_aux_find(&read->record, "BI") != nullptr, addQuals);
            // The record's own bytes, up to the tags added, are the input's.
            ASSERT_GE(read->record.data_len, b->data_len);
            EXPECT_EQ(std::memcmp(read->record.data, b->data, size_t(b->data_len)), 0);
            // Adding tags later moves the record within or out of its block;
            // everything still reads back.
            read->addIndelQuals();
            EXPECT_EQ(read->cigarString(), "2S5M1I2M");
            // Checked again because a record that has moved needs the same alignment at its new
            // place, and cigar must point there. For reads made with the tags, the call adds
            // nothing and these checks simply repeat.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(read->cigar) % 4, 0u);
            EXPECT_EQ(std::string(read->getSeq(), 10), "ACGTACGTAC");
            EXPECT_EQ(std::memcmp(read->record.data, b->data, size_t(b->data_len)), 0);
        }
}

TEST(ReadIndelQuals, DefaultsCoverLongReads) {
    // The lengths go up, with 4096 and 4097 next to each other, so that later requests ask for
    // more than the earlier ones did.
    for (int32_t n : {1, 4096, 4097, 20000, 100000}) {
        const char* q = defaultIndelQuals(n);
        EXPECT_EQ(std::string(q, size_t(n)), std::string(size_t(n), 'N')) << n;
        EXPECT_EQ(defaultIndelQuals(n), q) << "stable pointer";
    }
    Rec r;
    r.seq = std::string(6000, 'A');
    r.cigar = "6000M";
    BamRecordPtr b = build(r);
    BAMRead read(b.get(), nullptr, false, 0);
    EXPECT_EQ(std::string(read.getDelQual(), 6000), std::string(6000, 'N'));
}

TEST(ReadToBam, ReadAndBAMRead) {
    Rec r;
    r.name = "q";
    r.flag = 0x41;
    r.cigar = "4M2D6M";
    r.tid = 0;
    r.mtid = 0;
    r.mpos = 300;
    // PG stands before RG, so cutting it out must close the gap and leave the tag behind it
    // readable.
    r.aux = zTag("PG", "bwa");
    std::vector<uint8_t> rg = zTag("RG", "g1");
    r.aux.insert(r.aux.end(), rg.begin(), rg.end());
    BamRecordPtr b = build(r);
    BAMRead read(b.get(), nullptr, false, 0);
    // The fields are changed on the read after it was made; toBam() has to write these values, not
    // those of the record it came from.
    read.tid = 4;
    read.mtid = 4;
    read.flag = 0x43;

    BamRecordPtr out = makeBamRecord();
    read.toBam(out.get());
    EXPECT_EQ(out->core.tid, 4);
    EXPECT_EQ(out->core.mtid, 4);
    EXPECT_EQ(out->core.flag, 0x43);
    EXPECT_EQ(bam_aux_find(out.get(), "PG"), nullptr) << "PG removed from the copy";
    ASSERT_NE(bam_aux_find(out.get(), "RG"), nullptr);
    EXPECT_EQ(out->core.pos, 100);

    // The plain Read form: same core, no aux, bases and qualities kept.
    Read plain;
    plain.fromBam(b.get());
    BamRecordPtr out2 = makeBamRecord();
    // These differ from the record's bases, which shows that toBam() packs the letters seq points
    // to.
    plain.seq = "ACGTTGCAAC";
    plain.toBam(out2.get());
    EXPECT_EQ(out2->l_aux, 0);
    // 29 bytes: the name and its NUL, three cigar operations of 4 bytes, ten bases packed in 5
    // bytes and ten qualities.
    EXPECT_EQ(out2->data_len, 2 + 4 * 3 + 5 + 10);
    EXPECT_EQ(out2->core.bin, b->core.bin);
    EXPECT_EQ(out2->core.flag, 0x41);
    std::vector<char> bases(10);
    bam_decode_seq(out2.get(), bases.data(), false);
    EXPECT_EQ(std::string(bases.data(), 10), "ACGTTGCAAC");
    EXPECT_STREQ(bam_qname(out2.get()), "q");
    EXPECT_EQ(cigarToString(3, bam_cigar(out2.get())), "4M2D6M");
}

TEST(ReadContigs, NamesThroughTheReadGroup) {
    BamInputSet set;
    set.mergeHeaders({{"a.bam",
                       {{"chr1", 1000}, {"chr2", 500}},
                       "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n@RG\tID:g\tSM:s\n"}});
    Rec r;
    r.tid = 1;
    r.mtid = 0;
    BamRecordPtr b = build(r);
    // The group belongs to set and the names are looked up through it, so set has to outlive the
    // read.
    BAMRead read(b.get(), &set.readGroups[0], false, 0);
    EXPECT_STREQ(read.contigName(), "chr2");
    EXPECT_STREQ(read.mateContigName(), "chr1");
    // Two contigs make 0 and 1 the valid ids. 2 is one past the last and -1 lies below the first;
    // both must give null instead of indexing outside the table.
    read.mtid = 2;
    EXPECT_EQ(read.mateContigName(), nullptr);
    read.tid = -1;
    EXPECT_EQ(read.contigName(), nullptr);
}

TEST(ReadFlagged, PrintFlaggedReadsSkipsUnmapped) {
    // In this style the child process runs the test binary anew, so output or settings from
    // earlier tests do not carry over. The variable is set before the child starts, which then
    // inherits it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("print_flagged_reads", "1", 1);
    // Making a read is enough to print it. "m" has mapq 0 and so a status of 8; "u" has that too
    // but is unmapped, and "c" has a status of 0. The pattern is anchored at both ends and
    // therefore allows only the line for "m" before "end".
    EXPECT_EXIT(
        {
            Rec mapped;
            mapped.name = "m";
            mapped.mapq = 0;
            BamRecordPtr b1 = build(mapped);
            BAMRead r1(b1.get(), nullptr, false, 0);
            Rec unmapped;
            unmapped.name = "u";
            unmapped.flag = 0x4;
            unmapped.mapq = 0;
            BamRecordPtr b2 = build(unmapped);
            BAMRead r2(b2.get(), nullptr, false, 0);
            Rec clean;
            clean.name = "c";
            BamRecordPtr b3 = build(clean);
            BAMRead r3(b3.get(), nullptr, false, 0);
            fprintf(stderr, "end\n");
            exit(0);
        },
        testing::ExitedWithCode(0), "^m\t0\t100\t-0-------------------\nend\n$");
    // The variable was set in the parent process as well and would otherwise stay set for tests
    // that run later.
    unsetenv("print_flagged_reads");
}

}  // namespace Read_test
