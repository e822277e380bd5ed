/*
 * Makes seeded random reads over random contigs and turns BAM and CRAM files alike into lists of
 * text lines, so that a test can compare two readers as vectors of strings. A Fixture fills its
 * contigs and reads when constructed, and write() leaves ref.fa, in.sam and a sorted in.bam in the
 * directory; lines put into extra after that call do not reach them. samtoolsCram can turn that
 * BAM into CRAM, and readBam and decode both pass their records through describe. One generator
 * runs through the building steps, so a draw added early changes the reads after it.
 */
#pragma once
// The CRAM tests' shared fixture: a reference of two contigs and 30 small
// ones with reads of every kind over them (pairs in every orientation,
// mismatches, IUPAC codes, indels, clips, N and P operators, SEQ "*",
// unmapped mates, aux fields of every type), records as comparable text,
// and our decoder's reading of a CRAM file.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "readdata/FastaReference.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/cram/CramBamConvert.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/container/cram_decode.h"
#include "readdata/cram/container/cram_file.h"
#include "support/TestSupport.h"

namespace cram_fixture {

using namespace olvex::test;

// `in` written as CRAM at `out` by samtools against `ref`, with one
// --output-fmt-option per entry of `options`.
inline void samtoolsCram(const std::string& ref, const std::string& in, const std::string& out,
                         const std::vector<std::string>& options) {
    std::vector<std::string> args = {"samtools", "view", "--no-PG", "-C", "-T", ref};
    for (const std::string& o : options) args.insert(args.end(), {"--output-fmt-option", o});
    args.insert(args.end(), {"-o", out, in});
    runOk(args);
}

// The options as one label for test traces.
inline std::string optionLabel(const std::vector<std::string>& options) {
    std::string label;
    for (const std::string& o : options) label += o + " ";
    return label;
}

// A record as comparable text: the fixed fields, sequence, qualities and
// the aux fields sorted (their order is not kept by every writer).
inline std::string describe(const bam1_t* b, bool withMdNm = true) {
    const bam1_core_t& c = b->core;
    std::string s = std::string(bam_qname(b)) + " " + std::to_string(c.flag) + " " + std::to_string(c.tid) + ":" +
                    std::to_string(c.pos) + " q" + std::to_string(c.mapq) + " ";
    for (uint32_t i = 0; i < c.n_cigar; ++i) {
        // Copied out with memcpy because the CIGAR follows the name in the record's bytes and may
        // not be aligned for a direct 32-bit read.
        uint32_t op;
        memcpy(&op, bam_cigar(b) + i, 4);
        s += std::to_string(bam_cigar_oplen(op)) + bam_cigar_opchr(op);
    }
    s += " " + std::to_string(c.mtid) + ":" + std::to_string(c.mpos) + " " + std::to_string(c.isize) + " ";
    for (int i = 0; i < c.l_qseq; ++i) s += kBaseCodes[bam_seqi(bam_seq(b), i)];
    s += " ";
    const uint8_t* q = bam_qual(b);
    // A first quality of 0xff means that none are stored. The length is tested first because an
    // empty sequence has no q[0]; it then prints nothing. Values are capped at 93, as 33 + 93 =
    // 126 is the last printable character.
    if (c.l_qseq && q[0] == 0xff)
        s += "*";
    else
        for (int i = 0; i < c.l_qseq; ++i) s += char(33 + std::min<int>(q[i], 93));
    std::vector<std::string> aux;
    const uint8_t* p = bam_aux(b);
    const uint8_t* end = b->data + b->data_len;
    auto sizeOf = [](char t) { return t == 'c' || t == 'C' || t == 'A' ? 1 : t == 's' || t == 'S' ? 2 : 4; };
    while (p + 3 <= end) {
        const char type = char(p[2]);
        size_t n = 3;
        if (type == 'Z' || type == 'H') {
            while (p + n < end && p[n]) ++n;
            // Counts the closing zero byte. When that byte is missing the scan stops at end and
            // this step goes one past it, so the check below reports the field.
            ++n;
        } else if (type == 'B') {
            uint32_t count;
            memcpy(&count, p + 4, 4);
            // Eight bytes come before the elements: tag, B, element type and a four-byte count.
            // Three elements of type c make 8 + 3 = 11.
            n = 8 + size_t(count) * size_t(sizeOf(char(p[3])));
        } else {
            n += size_t(sizeOf(type));
        }
        // Returns the text so far with a note instead of failing, so the damage shows up as a
        // mismatch; aux fields already collected are left out.
        if (p + n > end) return s + " (aux runs past the record)";
        const std::string tag(reinterpret_cast<const char*>(p), 2);
        if (tag == "NM" && strchr("cCsSiI", type)) {
            // NM is written as type I; calmd picks the smallest type.
            int64_t v = 0;
            if (type == 'c') v = int8_t(p[3]);
            if (type == 'C') v = p[3];
            if (type == 's') v = int16_t(p[3] | p[4] << 8);
            if (type == 'S') v = uint16_t(p[3] | p[4] << 8);
            if (type == 'i') v = int32_t(p[3] | p[4] << 8 | p[5] << 16 | uint32_t(p[6]) << 24);
            if (type == 'I') v = uint32_t(p[3] | p[4] << 8 | p[5] << 16 | uint32_t(p[6]) << 24);
            if (withMdNm) aux.push_back("NM:" + std::to_string(v));
        } else if (withMdNm || tag != "MD") {
            // Other fields keep the type letter and their raw bytes in hex: 200 stored as C
            // becomes XC:C:c8, so the same number in a different type does not compare equal.
            std::string field = tag + ":" + type + ":";
            for (size_t i = 3; i < n; ++i)
                field += "0123456789abcdef"[p[i] >> 4], field += "0123456789abcdef"[p[i] & 15];
            aux.push_back(field);
        }
        p += n;
    }
    std::sort(aux.begin(), aux.end());
    for (const std::string& a : aux) s += " " + a;
    return s;
}

// The loop ends on a result of 0 or below, so a read error also gives a shorter list with no other
// sign of it.
inline std::vector<std::string> readBam(const std::string& path, bool withMdNm = true) {
    std::vector<std::string> out;
    std::unique_ptr<BAMHandle> bam(BAMHandle::open(path.c_str(), nullptr, false));
    EXPECT_EQ(bam->readHeader(), 0);
    bam1_t* rec = nullptr;
    while (bam->readRecord(rec) > 0) out.push_back(describe(rec, withMdNm));
    BamRecordPtr holder(rec);
    return out;
}

// When the file cannot be opened, err is -1, eof stays 0 and messages holds what was printed;
// otherwise err and eof are taken from the reader after its last record.
struct Decoded {
    std::vector<std::string> records;
    int err = 0;
    int eof = 0;
    std::string messages;
};

// Our reading of a CRAM file; range {tid, first, last} when tid is not -2.
inline Decoded decode(const std::string& path, FastaReference* ref, bool ignoreMd5 = false, int tid = -2, int first = 0,
                      int last = 0, bool withMdNm = true) {
    Decoded d;
    // googletest holds one stderr capture at a time, so each way out of this function has to take
    // it back, and a caller must not have one open.
    testing::internal::CaptureStderr();
    cram_fd* fd = cram_file_open(path.c_str(), "rb");
    if (!fd) {
        d.messages = testing::internal::GetCapturedStderr();
        d.err = -1;
        return d;
    }
    fd->refs->bridge = ref ? CramRef::forReference(ref) : nullptr;
    fd->ignore_md5 = ignoreMd5;
    fd->range[0] = tid;
    fd->range[1] = first;
    fd->range[2] = last;
    BamRecordPtr b = makeBamRecord();
    try {
        while (cram_next_bam(fd, b.get()) >= 0) d.records.push_back(describe(b.get(), withMdNm));
    } catch (...) {
        // A throw would otherwise leave the file open and the capture running; the captured text
        // is dropped and the exception goes on.
        cram_file_close(fd);
        testing::internal::GetCapturedStderr();
        throw;
    }
    // Both results are read before the close and the messages after it, so lines printed while
    // closing are kept too.
    d.err = fd->err;
    d.eof = cram_file_eof(fd);
    cram_file_close(fd);
    d.messages = testing::internal::GetCapturedStderr();
    return d;
}

// The fixture: a reference of two contigs and 30 small ones, and reads over
// them with every kind of difference, pair orientation and field.
class Fixture {
public:
    Fixture() {
        // The fixed seed makes a build produce the same reads in every run, so a failure can be
        // repeated. The contigs must be filled before makeReads, which aligns to their bases.
        std::mt19937 rng(7);
        auto bases = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
            return s;
        };
        contigs_ = {{"chr1", bases(6000)}, {"chr2", bases(3000)}};
        for (int i = 0; i < 30; ++i) contigs_.push_back({"s" + std::to_string(i), bases(150)});
        makeReads(rng);
    }

    // Further SAM lines a test adds before the files are written.
    std::vector<std::string> extra;

    void write(const TempDir& dir) const {
        std::string fa, sam = "@HD\tVN:1.6\tSO:unsorted\n";
        for (const auto& [name, seq] : contigs_) {
            fa += ">" + name + "\n";
            // faidx needs equal line lengths within a sequence, with only the last one shorter:
            // 150 bases make lines of 60, 60 and 30.
            for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
            sam += "@SQ\tSN:" + name + "\tLN:" + std::to_string(seq.size()) + "\n";
        }
        sam += "@RG\tID:grpA\tSM:x\n@RG\tID:grpB\tSM:y\n";
        for (const std::string& r : reads_) sam += r + "\n";
        for (const std::string& r : extra) sam += r + "\n";
        writeFile(dir.file("ref.fa"), fa);
        writeFile(dir.file("in.sam"), sam);
        runOk({"samtools", "faidx", dir.file("ref.fa")});
        runOk({"samtools", "sort", "--no-PG", "-o", dir.file("in.bam"), dir.file("in.sam")});
    }

private:
    struct Aligned {
        std::string cigar, seq;
        int end;  // 1-based, inclusive
    };

    // A read of length n from pos (1-based) on contig c: mismatches
    // (sometimes N or an IUPAC code), insertions, deletions, clips, N and P
    // operators.
    Aligned align(std::mt19937& rng, const std::string& ref, int pos, int n) {
        Aligned a;
        int r = pos - 1, q = 0;
        auto add = [&](int len, char op) {
            if (len > 0) a.cigar += std::to_string(len) + op;
        };
        const int clip = rng() % 5 == 0 ? 1 + int(rng() % 8) : 0;
        if (rng() % 9 == 0) add(3, 'H');
        add(clip, 'S');
        for (int i = 0; i < clip; ++i) a.seq += "ACGT"[rng() % 4];
        q += clip;
        int run = 0;
        while (q < n && r < int(ref.size())) {
            const int kind = int(rng() % 60);
            // An insertion starts after at least one base past the clip and with four or more
            // still to come, so a k of up to 4 never takes q beyond n.
            if (kind == 0 && q > clip && q < n - 3) {
                add(run, 'M');
                run = 0;
                const int k = 1 + int(rng() % 4);
                add(k, 'I');
                for (int i = 0; i < k; ++i) a.seq += "ACGT"[rng() % 4];
                q += k;
                if (rng() % 4 == 0) add(2, 'P');
            } else if (kind == 1 && run > 0 && r + 6 < int(ref.size())) {
                add(run, 'M');
                run = 0;
                // At most 5 bases are skipped while r + 6 is still inside the contig, so a base to
                // align is left after the gap. The run > 0 test keeps a gap from directly
                // following an insertion or another gap.
                const int k = 1 + int(rng() % 5);
                add(k, rng() % 5 == 0 ? 'N' : 'D');
                r += k;
            } else {
                char b = ref[size_t(r)];
                // Adding 1 to 3 modulo 4 can never land on the same base: A at index 0 becomes C,
                // G or T.
                if (kind == 2) b = "ACGT"[(std::string("ACGT").find(b) + 1 + rng() % 3) % 4];
                if (kind == 3) b = "NRYKMSWBDHV"[rng() % 11];
                a.seq += b;
                ++run;
                ++q;
                ++r;
            }
        }
        add(run, 'M');
        // r is 0-based and one past the last base used, which equals the 1-based number of that
        // base: 30M from pos 1 ends at 30.
        a.end = r;
        const int tail = q < n && rng() % 3 == 0 ? std::min(n - q, 5) : 0;
        add(tail, 'S');
        for (int i = 0; i < tail; ++i) a.seq += "ACGT"[rng() % 4];
        return a;
    }

    std::string quals(std::mt19937& rng, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += char(33 + 2 + rng() % 39);
        return s;
    }

    std::string aux(std::mt19937& rng, int i) {
        std::string a = "\tRG:Z:" + std::string(i % 3 ? "grpA" : "grpB");
        // The read group turns on i % 3 and the tags on i % 7; remainders 4 to 6 carry the read
        // group alone.
        switch (i % 7) {
            case 0:
                // The integers lie in the ranges of different widths and signs: -5 fits a signed
                // byte, 200 needs an unsigned one, and 3000000000 fits 32 bits only when unsigned.
                a += "\tXA:A:q\tXc:i:-5\tXC:i:200\tXs:i:-3000\tXS:i:60000\tXi:i:-100000\tXI:i:3000000000";
                break;
            case 1:
                a += "\tXf:f:2.5\tXZ:Z:hello world\tXH:H:1AE301";
                break;
            case 2:
                a += "\tBc:B:c,-1,2,-3\tBC:B:C,1,255\tBs:B:s,-300,4\tBS:B:S,65535\tBi:B:i,-70000,1\tBI:B:I,4000000000"
                     "\tBf:B:f,1.5,-2";
                break;
            case 3:
                a += "\tXn:i:" + std::to_string(int(rng() % 1000));
                break;
            default:
                break;
        }
        return a;
    }

    void makeReads(std::mt19937& rng) {
        int id = 0;
        // Pairs on the two large contigs: FR, RF, FF and dovetailed.
        for (int p = 0; p < 220; ++p) {
            const int c = p % 5 == 0 ? 1 : 0;
            const std::string& ref = contigs_[size_t(c)].second;
            const int n1 = 40 + int(rng() % 60), n2 = 40 + int(rng() % 60);
            // Leaves 400 bases to the contig end, room for a second start up to 299 later; a read
            // that still reaches the end is cut short there by align.
            const int pos1 = 1 + int(rng() % (ref.size() - 400));
            // Dovetailed: the second starts before the first.
            const int pos2 = p % 11 == 0 ? std::max(1, pos1 - 10) : pos1 + int(rng() % 300);
            const Aligned a1 = align(rng, ref, pos1, n1), a2 = align(rng, ref, pos2, n2);
            const int orient = p % 4;  // FR, RF, FF, RR
            const bool rev1 = orient == 1 || orient == 3, rev2 = orient == 0 || orient == 3;
            const int left = std::min(pos1, pos2), right = std::max(a1.end, a2.end);
            // Both ends count: starts of 100 and 250 with the last base at 309 give 309 - 100 + 1
            // = 210.
            const int span = right - left + 1;
            const bool firstLeft = pos1 < pos2 || pos1 == pos2;
            int t1 = firstLeft ? span : -span, t2 = -t1;
            // Every ninth pair carries a template length the attach rule
            // would not give: it must come back as stored.
            if (p % 9 == 0) t1 += 3, t2 -= 3;
            const std::string name = "pair" + std::to_string(p);
            const std::string cname = contigs_[size_t(c)].first;
            // The mate's strand goes into each read's 0x20 bit, so the FR case gives 99 for the
            // first read and 147 for the second.
            const int f1 = 1 | 2 | 0x40 | (rev1 ? 0x10 : 0) | (rev2 ? 0x20 : 0);
            const int f2 = 1 | 2 | 0x80 | (rev2 ? 0x10 : 0) | (rev1 ? 0x20 : 0);
            std::string seq1 = a1.seq, q1 = quals(rng, a1.seq.size());
            if (p % 13 == 0) q1 = "*";
            std::string seq2 = a2.seq, q2 = quals(rng, a2.seq.size());
            // Without a sequence there can be no qualities, so both become * while the CIGAR
            // stays.
            if (p % 17 == 0) seq2 = "*", q2 = "*";
            reads_.push_back(name + "\t" + std::to_string(f1) + "\t" + cname + "\t" + std::to_string(pos1) + "\t" +
                             std::to_string(rng() % 61) + "\t" + a1.cigar + "\t=\t" + std::to_string(pos2) + "\t" +
                             std::to_string(t1) + "\t" + seq1 + "\t" + q1 + aux(rng, id++));
            reads_.push_back(name + "\t" + std::to_string(f2) + "\t" + cname + "\t" + std::to_string(pos2) + "\t" +
                             std::to_string(rng() % 61) + "\t" + a2.cigar + "\t=\t" + std::to_string(pos1) + "\t" +
                             std::to_string(t2) + "\t" + seq2 + "\t" + q2 + aux(rng, id++));
        }
        // A pair with an unmapped mate placed at its position, and a pair
        // split over two contigs.
        const std::string& r1 = contigs_[0].second;
        const Aligned m = align(rng, r1, 3000, 70);
        reads_.push_back("halfmapped\t73\tchr1\t3000\t30\t" + m.cigar + "\t=\t3000\t0\t" + m.seq + "\t" +
                         quals(rng, m.seq.size()));
        reads_.push_back("halfmapped\t133\tchr1\t3000\t0\t*\t=\t3000\t0\tACGTTGCAACGT\t" + quals(rng, 12));
        const Aligned x1 = align(rng, r1, 5000, 60), x2 = align(rng, contigs_[1].second, 100, 60);
        // The two records name each other's contig and position, and the template length is 0
        // because no span exists across contigs.
        reads_.push_back("split\t65\tchr1\t5000\t30\t" + x1.cigar + "\tchr2\t100\t0\t" + x1.seq + "\t" +
                         quals(rng, x1.seq.size()));
        reads_.push_back("split\t129\tchr2\t100\t30\t" + x2.cigar + "\tchr1\t5000\t0\t" + x2.seq + "\t" +
                         quals(rng, x2.seq.size()));
        // Single reads on the small contigs.
        for (size_t c = 2; c < contigs_.size(); ++c)
            for (int k = 0; k < 3; ++k) {
                const Aligned a = align(rng, contigs_[c].second, 1 + int(rng() % 60), 30 + int(rng() % 40));
                reads_.push_back("small" + std::to_string(c) + "_" + std::to_string(k) + "\t" +
                                 std::to_string(k == 1 ? 16 : 0) + "\t" + contigs_[c].first + "\t" +
                                 std::to_string(1 + a.end - a.end) + "\t20\t" + a.cigar + "\t*\t0\t0\t" + a.seq + "\t" +
                                 quals(rng, a.seq.size()) + aux(rng, id++));
            }
        // Unplaced reads.
        for (int u = 0; u < 5; ++u)
            reads_.push_back("unplaced" + std::to_string(u) + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + bases(rng, 30 + u) + "\t" +
                             (u == 2 ? std::string("*") : quals(rng, size_t(30 + u))));
    }

    // Unlike the generator in the constructor, this one also yields N, and it serves the unplaced
    // reads.
    std::string bases(std::mt19937& rng, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "ACGTN"[rng() % 5];
        return s;
    }

    std::vector<std::pair<std::string, std::string>> contigs_;
    std::vector<std::string> reads_;
};

}  // namespace cram_fixture
