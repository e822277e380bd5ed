// Writing CRAM files from BAM records, at every version, level, set of
// compressors and reference setting: samtools checks and reads back every
// file as it reads the BAM (MD and NM as calmd makes them), our decoder
// reads back the same records, and a walk over the blocks finds only what
// the version allows. Aux encoding, mate attachment and the refusals of
// records that cannot be stored are checked on hand-made records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/FastaReference.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/cram/CramBamConvert.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramFixture.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_encode.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_record.h"
#include "readdata/cram/container/pools.h"
#include "support/TestSupport.h"

namespace CramEncode_test {

using namespace olvex::test;
using namespace cram_fixture;

namespace {

struct Settings {
    const char* version;
    int level;
    int bzip2, lzma, rans;
    int embedRef, noRef, multiRef;
};

std::string label(const Settings& s) {
    return std::string(s.version) + " level " + std::to_string(s.level) + (s.bzip2 ? " bzip2" : "") +
           (s.lzma ? " lzma" : "") + (s.rans ? " rans" : "") + (s.embedRef ? " embed_ref" : "") +
           (s.noRef ? " no_ref" : "") + " multi_ref " + std::to_string(s.multiRef);
}

// Writes the BAM's records to `out` through the encoder (`early`: slices
// converted while their container fills); the encoder's messages, or ""
// when the file was written.
std::string encode(const std::string& bam, const std::string& out, const Settings& s, FastaReference* ref,
                   int readsPerSlice = 100, int slicesPerContainer = 2, bool early = false) {
    testing::internal::CaptureStderr();
    cram_fd* fd = cram_file_open(out.c_str(), "wb");
    bool ok = fd != nullptr;
    if (ok) {
        fd->convert_early = early;
        ok = cram_option_set(fd, CRAM_OPT_VERSION, s.version) == 0 &&
             cram_option_set(fd, CRAM_OPT_COMPRESSION_LEVEL, s.level) == 0 &&
             cram_option_set(fd, CRAM_OPT_SEQS_PER_SLICE, readsPerSlice) == 0 &&
             cram_option_set(fd, CRAM_OPT_SLICES_PER_CONTAINER, slicesPerContainer) == 0 &&
             cram_option_set(fd, CRAM_OPT_USE_BZIP2, s.bzip2) == 0 &&
             cram_option_set(fd, CRAM_OPT_USE_LZMA, s.lzma) == 0 &&
             cram_option_set(fd, CRAM_OPT_EMBED_REF, s.embedRef) == 0 &&
             cram_option_set(fd, CRAM_OPT_NO_REF, s.noRef) == 0 &&
             cram_option_set(fd, CRAM_OPT_MULTI_SEQ_PER_SLICE, s.multiRef) == 0;
        if (s.rans >= 0) ok = ok && cram_option_set(fd, CRAM_OPT_USE_RANS, s.rans) == 0;
        std::unique_ptr<BAMHandle> in(BAMHandle::open(bam.c_str(), nullptr, false));
        ok = ok && in->readHeader() == 0;
        const bam_header_rec* h = in->getHeader();
        ok = ok && cram_header_set(fd, hdr_model_from_text(h->text, h->l_text)) == 0;
        fd->refs->bridge = CramRef::forReference(ref);
        ok = ok && cram_header_write(fd, fd->header) == 0;
        bam1_t* rec = nullptr;
        while (ok && in->readRecord(rec) > 0) ok = cram_queue_record(fd, rec) == 0;
        BamRecordPtr holder(rec);
        const int closed = cram_file_close(fd);
        ok = ok && closed == 0;
    }
    const std::string messages = testing::internal::GetCapturedStderr();
    return ok ? "" : messages.empty() ? "failed" : messages;
}

// CRAM keeps no boundary between two CIGAR operations of one kind (4I2I
// comes back as 6I): such runs are joined before comparing.
std::string joinCigar(const std::string& cigar) {
    std::string out;
    long pending = 0;
    char op = 0;
    size_t at = 0;
    while (at < cigar.size()) {
        size_t end = at;
        while (end < cigar.size() && isdigit(uint8_t(cigar[end]))) ++end;
        if (end == at || end >= cigar.size()) return cigar;
        const long n = std::stol(cigar.substr(at, end - at));
        if (cigar[end] == op) {
            pending += n;
        } else {
            if (op) out += std::to_string(pending) + op;
            op = cigar[end];
            pending = n;
        }
        at = end + 1;
    }
    if (op) out += std::to_string(pending) + op;
    return out;
}

// The same for the CIGAR field of a record described as text.
std::vector<std::string> joinCigars(std::vector<std::string> records) {
    for (std::string& r : records) {
        size_t a = 0;
        for (int k = 0; k < 4 && a != std::string::npos; ++k) a = r.find(' ', a + 1);
        if (a == std::string::npos) continue;
        const size_t b = r.find(' ', a + 1);
        r = r.substr(0, a + 1) + joinCigar(r.substr(a + 1, b - a - 1)) + r.substr(b);
    }
    return records;
}

// A SAM line as comparable text: the eleven fields, then the aux fields
// sorted; MD and NM left out unless asked for.
std::string normalise(const std::string& line, bool withMdNm) {
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        const size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
    }
    std::string out;
    if (f.size() > 5) f[5] = joinCigar(f[5]);
    for (size_t i = 0; i < 11 && i < f.size(); ++i) out += f[i] + "\t";
    std::vector<std::string> tags(f.begin() + std::min<size_t>(11, f.size()), f.end());
    std::sort(tags.begin(), tags.end());
    for (const std::string& t : tags)
        if (withMdNm || (t.compare(0, 3, "MD:") != 0 && t.compare(0, 3, "NM:") != 0)) out += " " + t;
    return out;
}

std::vector<std::string> normaliseAll(const std::string& text, bool withMdNm) {
    std::vector<std::string> out;
    for (const std::string& l : splitLines(text))
        if (!l.empty() && l[0] != '@') out.push_back(normalise(l, withMdNm));
    return out;
}

// The MD and NM fields of each record, keyed by the record without them.
std::multimap<std::string, std::string> mdNm(const std::string& text) {
    std::multimap<std::string, std::string> out;
    for (const std::string& l : splitLines(text)) {
        if (l.empty() || l[0] == '@') continue;
        std::string fields;
        for (const std::string& t : {std::string("\tMD:Z:"), std::string("\tNM:i:")}) {
            const size_t p = l.find(t);
            if (p != std::string::npos) fields += l.substr(p + 1, l.find('\t', p + 1) - p - 1) + " ";
        }
        out.emplace(normalise(l, false), fields);
    }
    return out;
}

// "" when equal, else the first record that differs.
std::string firstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        const std::string g = i < got.size() ? got[i] : "(none)", w = i < want.size() ? want[i] : "(none)";
        if (g != w) return "record " + std::to_string(i) + "\n got: " + g + "\nwant: " + w;
    }
    return "";
}

// What a walk over the blocks of one file finds.
struct BlockCensus {
    bool complete = false;
    bool rans = false;
    bool bbCodec = false, tcTn = false, riCodec = false, multiRefSlice = false;
    std::vector<std::string> preservationKeys;  // of the first compression header
    int64_t records = 0;
    bool blockCountsRight = true;
};

BlockCensus census(const std::string& path) {
    BlockCensus out;
    cram_fd* fd = cram_file_open(path.c_str(), "rb");
    if (!fd) return out;
    for (;;) {
        cram_container* c = cram_container_read(fd);
        if (!c) break;
        out.records += c->num_records;
        int64_t used = 0;
        int blocks = 0;
        while (used < c->length) {
            cram_block* b = cram_block_read(fd);
            if (!b) break;
            ++blocks;
            used += cram_block_size(fd, b);
            if (b->method == CRAM_RANS0) out.rans = true;
            if (cram_uncompress_block(b) == 0) {
                if (b->content_type == CRAM_COMPRESSION_HEADER) {
                    cram_compression_header* h = cram_decode_compression_header(fd, b);
                    if (h) {
                        out.bbCodec |= h->ds_codecs[CRAM_DS_BB] != nullptr;
                        out.tcTn |= h->ds_codecs[CRAM_DS_TC] || h->ds_codecs[CRAM_DS_TN];
                        out.riCodec |= h->ds_codecs[CRAM_DS_RI] != nullptr;
                        if (out.preservationKeys.empty())
                            for (const cram_preservation_entry& e : h->preservation_map)
                                out.preservationKeys.emplace_back(e.key, 2);
                    }
                    cram_compression_header_free(h);
                } else if (b->content_type == CRAM_MAPPED_SLICE) {
                    cram_slice_header* sh = cram_decode_slice_header(fd, b);
                    if (sh && sh->ref_seq_id == -2) out.multiRefSlice = true;
                    cram_slice_header_free(sh);
                }
            }
            cram_block_free(b);
        }
        if (blocks != c->num_blocks) out.blockCountsRight = false;
        cram_container_free(c);
    }
    out.complete = fd->err == 0 && cram_file_eof(fd) == 1;
    cram_file_close(fd);
    return out;
}

// Edge records added to the fixture: secondary and supplementary ones,
// a read running past the end of its small contig, a placed read without
// bases, and a read with fields of every aux type.
std::vector<std::string> edgeReads() {
    return {
        "sec1\t355\tchr1\t1000\t0\t30M\t=\t1100\t130\tACGTACGTACGTACGTACGTACGTACGTAC\t*\tXS:Z:secondary",
        "sec1\t403\tchr1\t1100\t0\t30M\t=\t1000\t-130\tACGTACGTACGTACGTACGTACGTACGTAC\t*",
        "supp1\t2113\tchr1\t1200\t10\t20M10H\t=\t1300\t0\tACGTACGTACGTACGTACGT\t*\tSA:Z:chr1,1300,+,10S20M,10,0;",
        "pastend\t0\ts3\t140\t40\t25M\t*\t0\t0\tACGTACGTACGTACGTACGTACGTA\tIIIIIIIIIIIIIIIIIIIIIIIII",
        "noseq\t0\tchr2\t500\t30\t10M5S\t*\t0\t0\t*\t*\tXY:i:7",
        "alltypes\t0\tchr2\t600\t30\t12M\t*\t0\t0\tACGTNACGTNAC\tABCDEFGHIJKL\tXA:A:z\tXb:i:-7\tXB:i:250\t"
        "Xs:i:-700\tXS:i:40000\tXi:i:-70000\tXI:i:3000000000\tXf:f:0.25\tXZ:Z:text here\tXH:H:00FF\t"
        "OQ:Z:ABCDEFGHIJKL\tBQ:Z:@@@@@@@@@@@@\tCQ:Z:xyz\tR2:Z:ACGT\tFZ:B:S,1,2,3\tZM:B:s,-1,-2\t"
        "Bc:B:c,-1\tBC:B:C,1,2\tBi:B:i,-1\tBI:B:I,1\tBf:B:f,0.5\tRG:Z:undeclared\tMD:Z:12\tNM:i:2",
    };
}

}  // namespace

// The matrix: every version, level, compressor set and reference setting
// appears in some row; samtools and our decoder read every file back as the
// BAM, and the blocks hold only what the version allows.
TEST(CramEncode, EveryVersionAndSettingReadsBackAsTheBam) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    Fixture fixture;
    fixture.extra = edgeReads();
    fixture.write(dir);
    const std::string bam = dir.file("in.bam"), fa = dir.file("ref.fa");
    FastaReference ref;
    ref.open(fa.c_str());

    const std::string bamText = runOk({"samtools", "view", bam});
    const std::vector<std::string> plain = normaliseAll(bamText, false), plainMdNm = normaliseAll(bamText, true);
    // 1.0 files cannot mark supplementary alignments.
    const std::string bam1 = dir.file("in1.bam");
    runOk({"samtools", "view", "-b", "-F", "0x800", "-o", bam1, bam});
    const std::vector<std::string> ours1 = joinCigars(readBam(bam1, false));
    // samtools reads the mapped records of a 1.0 file (it refuses the
    // unmapped ones): held against it, without them.
    const std::string bam1Mapped = dir.file("in1mapped.bam");
    runOk({"samtools", "view", "-b", "-F", "0x804", "-o", bam1Mapped, bam});
    const std::vector<std::string> plain1Mapped = normaliseAll(runOk({"samtools", "view", bam1Mapped}), false);
    const std::string calmd = runOk({"samtools", "calmd", bam, fa});
    const std::multimap<std::string, std::string> calmdFields = mdNm(calmd);
    const std::vector<std::string> ours = joinCigars(readBam(bam, false));

    const Settings table[] = {
        {"3.0", 5, 0, 0, -1, 0, 0, -1}, {"3.0", 9, 1, 1, -1, 0, 0, 0}, {"3.0", 0, 0, 0, -1, 1, 0, 1},
        {"2.1", 1, 1, 0, 1, 0, 1, -1},  {"2.1", 5, 0, 1, 0, 0, 0, 1},  {"2.0", 9, 0, 0, 0, 0, 1, 0},
        {"1.0", 5, 0, 0, 0, 0, 0, -1},  {"1.0", 1, 1, 1, 0, 0, 1, 0},
    };
    for (const Settings& s : table) {
        SCOPED_TRACE(label(s));
        const std::string out = dir.file("out.cram");
        const bool v3 = s.version[0] == '3', v1 = s.version[0] == '1';
        ASSERT_EQ(encode(v1 ? bam1 : bam, out, s, &ref), "");
        const std::vector<std::string>& want = v1 ? ours1 : ours;

        // Our decoder: the same records, MD and NM aside.
        const Decoded d = decode(out, &ref, false, -2, 0, 0, false);
        EXPECT_EQ(d.err, 0) << d.messages;
        EXPECT_EQ(firstDifference(joinCigars(d.records), want), "");

        const BlockCensus b = census(out);
        EXPECT_TRUE(b.complete);
        EXPECT_TRUE(b.blockCountsRight) << "num_blocks is every block of the container";
        EXPECT_EQ(b.records, int64_t(want.size()));
        EXPECT_EQ(b.rans, s.level > 0 && (v3 ? s.rans != 0 : s.rans == 1));
        EXPECT_EQ(b.bbCodec, v3);
        EXPECT_EQ(b.tcTn, v1);
        if (v1) {
            EXPECT_FALSE(b.riCodec || b.multiRefSlice);
        }
        // Many small contigs turn containers multi-reference unless asked not to.
        if (!v1 && s.multiRef != 0 && !s.embedRef) {
            EXPECT_TRUE(b.multiRefSlice);
        }
        if (s.multiRef == 0) {
            EXPECT_FALSE(b.multiRefSlice);
        }
        if (std::string(s.version) == "2.1" && !s.noRef && !s.embedRef) {
            EXPECT_EQ(b.preservationKeys, (std::vector<std::string>{"TD", "SM", "RN", "AP"}));
        }

        if (v1) {
            const std::string mapped = dir.file("mapped1.cram");
            ASSERT_EQ(encode(bam1Mapped, mapped, s, &ref), "");
            // It reads every record and then fails at the end-of-file
            // container, which it does not take for one in a 1.0 file.
            const CommandResult r = run({"samtools", "view", "-T", fa, mapped});
            EXPECT_NE(r.err.find("error reading file"), std::string::npos) << r.err;
            EXPECT_EQ(firstDifference(normaliseAll(r.out, false), plain1Mapped), "");
            continue;
        }
        EXPECT_EQ(run({"samtools", "quickcheck", out}).status, 0);
        const std::string text = runOk({"samtools", "view", "-T", fa, out});
        // Without a reference MD and NM are kept as they were.
        EXPECT_EQ(firstDifference(normaliseAll(text, s.noRef), s.noRef ? plainMdNm : plain), "");
        if (s.noRef) continue;
        // MD and NM, where samtools rebuilds them, are calmd's.
        const std::multimap<std::string, std::string> got = mdNm(text);
        for (const auto& [record, fields] : got) {
            if (fields.empty()) continue;
            const auto want = calmdFields.find(record);
            if (want == calmdFields.end() || fields != want->second) {
                ADD_FAILURE() << record << "\n got: " << fields
                              << "\nwant: " << (want == calmdFields.end() ? "(none)" : want->second);
                break;
            }
        }
    }
}

// Converting a container's slices while it fills (one slice's reference
// piece at a time, the copies freed) writes the same bytes as converting
// them all once it is full: mates, reads past a contig's end, unmapped
// reads, every version, with and without a reference, and the settings
// under which slices wait for their container (several references, an
// embedded reference).
TEST(CramEncode, SlicesConvertedWhileTheContainerFillsWriteTheSameBytes) {
    TempDir dir;
    Fixture fixture;
    fixture.extra = edgeReads();
    fixture.write(dir);
    const std::string bam = dir.file("in.bam"), fa = dir.file("ref.fa");
    const std::string bam1 = dir.file("in1.bam");
    runOk({"samtools", "view", "-b", "-F", "0x800", "-o", bam1, bam});
    runOk({"mkdir", dir.file("e")});
    FastaReference ref;
    ref.open(fa.c_str());
    const Settings table[] = {
        {"3.0", 5, 0, 0, -1, 0, 0, 0},  {"3.0", 5, 0, 0, -1, 0, 1, 0}, {"3.0", 5, 0, 0, -1, 1, 0, 0},
        {"3.0", 5, 0, 0, -1, 0, 0, -1}, {"2.1", 1, 1, 0, 1, 0, 0, 0},  {"1.0", 5, 0, 0, 0, 0, 0, 0},
    };
    for (const Settings& s : table) {
        for (const auto& [perSlice, perContainer] : {std::pair{3, 4}, std::pair{7, 3}, std::pair{50, 2}}) {
            SCOPED_TRACE(label(s) + " slices of " + std::to_string(perSlice) + " x " + std::to_string(perContainer));
            const std::string& in = s.version[0] == '1' ? bam1 : bam;
            const std::string late = dir.file("x.cram"), early = dir.file("e/x.cram");
            ASSERT_EQ(encode(in, late, s, &ref, perSlice, perContainer, false), "");
            ASSERT_EQ(encode(in, early, s, &ref, perSlice, perContainer, true), "");
            const std::string a = readFile(early), b = readFile(late);
            const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
            EXPECT_EQ(at.first - a.begin(), int64_t(a.size())) << "sizes " << a.size() << " and " << b.size();
            EXPECT_EQ(a.size(), b.size());
        }
    }
}

// Records that cannot be stored fail the container with a message naming
// the reason, never a file that passes for complete; mates attach only
// where the reader rebuilds both template lengths exactly.
TEST(CramEncode, RefusalsAndMateAttachment) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string fa = dir.file("ref.fa"), sam = dir.file("in.sam"), bam = dir.file("in.bam");
    std::string contig;
    for (int i = 0; i < 300; ++i) contig += "ACGTTGCA"[(i * 7 + i / 5) % 8];
    writeFile(fa, ">c\n" + contig + "\n");
    runOk({"samtools", "faidx", fa});
    auto read = [&](int pos, int n) { return contig.substr(size_t(pos - 1), size_t(n)); };
    writeFile(sam,
              "@SQ\tSN:c\tLN:300\n"
              "good\t99\tc\t10\t30\t20M\t=\t50\t60\t" +
                  read(10, 20) +
                  "\t*\n"
                  "bad\t99\tc\t12\t30\t20M\t=\t52\t-60\t" +
                  read(12, 20) +
                  "\t*\n"
                  "good\t147\tc\t50\t30\t20M\t=\t10\t-60\t" +
                  read(50, 20) +
                  "\t*\n"
                  "bad\t147\tc\t52\t30\t20M\t=\t12\t60\t" +
                  read(52, 20) + "\t*\n");
    runOk({"samtools", "view", "-b", "-o", bam, sam});
    FastaReference ref;
    ref.open(fa.c_str());
    const Settings v30{"3.0", 5, 0, 0, -1, 0, 0, -1};

    // The consistent pair attaches (the first fragment points at its mate,
    // the second carries no mate fields); the pair with swapped template
    // length signs stays detached on both sides.
    const std::string out = dir.file("out.cram");
    ASSERT_EQ(encode(bam, out, v30, &ref), "");
    cram_fd* fd = cram_file_open(out.c_str(), "rb");
    ASSERT_NE(fd, nullptr);
    fd->refs->bridge = CramRef::forReference(&ref);
    std::vector<int> flags;
    while (cram_record* r = cram_next_record(fd)) flags.push_back(r->cram_flags & 6);
    cram_file_close(fd);
    EXPECT_EQ(flags, (std::vector<int>{4, 2, 0, 2}));
    EXPECT_EQ(firstDifference(normaliseAll(runOk({"samtools", "view", "-T", fa, out}), false),
                              normaliseAll(runOk({"samtools", "view", bam}), false)),
              "");

    // Each damage of one record fails the write with its message.
    struct Damage {
        const char* what;
        void (*apply)(bam1_t* b);
        const char* message;
    } const damages[] = {
        {"NM of type Z", [](bam1_t* b) { bam_aux_append(b, "NM", 'Z', 2, reinterpret_cast<const uint8_t*>("x")); },
         "Unhandled type code for NM tag"},
        {"B array of subtype x",
         [](bam1_t* b) {
             const uint8_t v[5] = {'x', 0, 0, 0, 0};
             bam_aux_append(b, "XB", 'B', 5, v);
         },
         "Unknown sub-type 'x' for aux type 'B'"},
        {"CIGAR longer than the bases",
         [](bam1_t* b) {
             const uint32_t op = 25u << 4;
             memcpy(b->data + b->core.l_qname, &op, 4);
         },
         "Read good: its CIGAR covers 25 bases, its sequence holds 20"},
        {"text holding a tab",
         [](bam1_t* b) { bam_aux_append(b, "XT", 'Z', 4, reinterpret_cast<const uint8_t*>("ab\t")); },
         "Aux field XT of read good holds a tab"},
        {"text cut before its end",
         [](bam1_t* b) {
             bam_aux_append(b, "XT", 'Z', 4, reinterpret_cast<const uint8_t*>("abc"));
             --b->data_len;
             --b->l_aux;
         },
         "Aux data of read good ends inside a field"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        const std::string damaged = dir.file("damaged.cram");
        testing::internal::CaptureStderr();
        cram_fd* w = cram_file_open(damaged.c_str(), "wb");
        ASSERT_NE(w, nullptr);
        cram_option_set(w, CRAM_OPT_VERSION, "3.0");
        std::unique_ptr<BAMHandle> in(BAMHandle::open(bam.c_str(), nullptr, false));
        ASSERT_EQ(in->readHeader(), 0);
        const bam_header_rec* h = in->getHeader();
        ASSERT_EQ(cram_header_set(w, hdr_model_from_text(h->text, h->l_text)), 0);
        w->refs->bridge = CramRef::forReference(&ref);
        ASSERT_EQ(cram_header_write(w, w->header), 0);
        bam1_t* rec = nullptr;
        bool first = true;
        while (in->readRecord(rec) > 0) {
            if (first) d.apply(rec);
            first = false;
            ASSERT_EQ(cram_queue_record(w, rec), 0);
        }
        BamRecordPtr holder(rec);
        EXPECT_NE(cram_file_close(w), 0);
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_NE(messages.find(d.message), std::string::npos) << messages;
        EXPECT_NE(run({"samtools", "quickcheck", damaged}).status, 0);
    }

    // Read groups whose names extend one another, alternating, and one the
    // header does not declare: each record keeps its own.
    const std::string rgSam = dir.file("rg.sam"), rgBam = dir.file("rg.bam"), rgOut = dir.file("rg.cram");
    std::string text = "@SQ\tSN:c\tLN:300\n@RG\tID:a\n@RG\tID:ab\n";
    const char* groups[] = {"a", "ab", "ab", "a", "abc", "a", "ab"};
    for (int i = 0; i < 7; ++i)
        text += "r" + std::to_string(i) + "\t0\tc\t" + std::to_string(10 + i) + "\t30\t20M\t*\t0\t0\t" +
                read(10 + i, 20) + "\t*\tRG:Z:" + groups[i] + "\n";
    writeFile(rgSam, text);
    runOk({"samtools", "view", "-b", "-o", rgBam, rgSam});
    ASSERT_EQ(encode(rgBam, rgOut, v30, &ref), "");
    EXPECT_EQ(firstDifference(normaliseAll(runOk({"samtools", "view", "-T", fa, rgOut}), false),
                              normaliseAll(runOk({"samtools", "view", rgBam}), false)),
              "");
}

// Containers encoded while others wait (as pool tasks do) keep only what
// is written; their slot arrays wait among the process's spares, record
// copies back to back in the arrays' chunks, for the next container of any file being
// written (a later file takes one over), and are freed when the last such
// file closes; the containers written afterwards read back as the BAM.
TEST(CramEncode, EncodedContainersKeepOnlyWhatIsWritten) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string fa = dir.file("ref.fa"), sam = dir.file("in.sam"), bam = dir.file("in.bam");
    std::string contig;
    for (int i = 0; i < 400; ++i) contig += "ACGTTGCA"[(i * 7 + i / 5) % 8];
    writeFile(fa, ">c\n" + contig + "\n");
    runOk({"samtools", "faidx", fa});
    std::string text = "@SQ\tSN:c\tLN:400\n";
    for (int i = 0; i < 36; ++i) {
        std::string bases = contig.substr(size_t(10 * i), 30);
        if (i % 3 == 0) bases[5] = bases[5] == 'A' ? 'C' : 'A';
        text += "r" + std::to_string(i) + "\t0\tc\t" + std::to_string(10 * i + 1) + "\t30\t" +
                (i % 4 == 0 ? "12M2I16M" : "30M") + "\t*\t0\t0\t" + bases + "\t" + std::string(30, 'I') +
                "\tXI:i:" + std::to_string(i) + "\tXZ:Z:" + std::string(size_t(60 + 2 * i), 'z') + "\n";
    }
    writeFile(sam, text);
    runOk({"samtools", "view", "-b", "-o", bam, sam});
    FastaReference ref;
    ref.open(fa.c_str());

    for (const char* version : {"2.1", "3.0"}) {
        SCOPED_TRACE(version);
        const std::string out = dir.file(std::string("out") + version + ".cram");
        cram_fd* fd = cram_file_open(out.c_str(), "wb");
        ASSERT_NE(fd, nullptr);
        ASSERT_EQ(cram_option_set(fd, CRAM_OPT_VERSION, version), 0);
        ASSERT_EQ(cram_option_set(fd, CRAM_OPT_SEQS_PER_SLICE, 5), 0);
        ASSERT_EQ(cram_option_set(fd, CRAM_OPT_SLICES_PER_CONTAINER, 3), 0);
        std::unique_ptr<BAMHandle> in(BAMHandle::open(bam.c_str(), nullptr, false));
        ASSERT_EQ(in->readHeader(), 0);
        const bam_header_rec* h = in->getHeader();
        ASSERT_EQ(cram_header_set(fd, hdr_model_from_text(h->text, h->l_text)), 0);
        fd->refs->bridge = CramRef::forReference(&ref);
        ASSERT_EQ(cram_header_write(fd, fd->header), 0);

        // Three containers of 12 records (slices of 5, 5 and 2), all queued
        // before any is encoded.
        std::vector<cram_container*> queued;
        bam1_t* rec = nullptr;
        for (int n = 1; in->readRecord(rec) > 0; ++n) {
            ASSERT_EQ(cram_queue_record(fd, rec), 0);
            if (n % 12 != 0) continue;
            queued.push_back(fd->ctr);
            fd->ctr = nullptr;
            ASSERT_EQ(cram_finish_container(fd, queued.back()), 0);
        }
        BamRecordPtr holder(rec);
        ASSERT_EQ(queued.size(), 3u);

        for (cram_container* c : queued) {
            ASSERT_EQ(cram_encode_container(fd, c), 0);
            EXPECT_EQ(c->enc, nullptr);
            for (cram_method_choice* m : c->choice) EXPECT_EQ(m, nullptr);
            ASSERT_EQ(c->curr_slice, 3);
            for (int32_t i = 0; i < c->curr_slice; ++i) {
                const cram_slice* s = c->slices[i];
                EXPECT_TRUE(s->hdr && s->hdr_block && s->block && s->hdr->num_blocks > 0);
                for (const void* gone :
                     {(const void*)s->crecs, (const void*)s->cigar, (const void*)s->features, (const void*)s->seqs_blk,
                      (const void*)s->name_blk, (const void*)s->qual_blk, (const void*)s->base_blk,
                      (const void*)s->soft_blk, (const void*)s->aux_blk, (const void*)s->enc})
                    EXPECT_EQ(gone, nullptr);
            }
        }
        // Two arrays wait (the most kept); the queued copies take their
        // header and their size rounded up to 8 bytes, back to back in one
        // chunk.
        const std::vector<cram_slot_array*> spares = cram_spare_slot_arrays(15);
        ASSERT_EQ(spares.size(), 2u);
        for (const cram_slot_array* slots : spares) {
            EXPECT_EQ(slots->chunks.size(), 1u);
            for (int i = 0; i < 12; ++i) {
                const bam1_t* copy = slots->rec(i);
                ASSERT_NE(copy->data, nullptr);
                EXPECT_EQ(copy->m_data % 8, 0);
                EXPECT_LT(copy->m_data - copy->data_len, 8) << copy->data_len;
                if (i > 0) {
                    EXPECT_EQ(reinterpret_cast<const uint8_t*>(copy),
                              slots->rec(i - 1)->data + slots->rec(i - 1)->m_data);
                    EXPECT_EQ(copy->data, reinterpret_cast<const uint8_t*>(copy) + cram_slot_array::kHeader);
                }
            }
        }
        EXPECT_TRUE(cram_spare_slot_arrays(16).empty());
        for (cram_container* c : queued) {
            EXPECT_EQ(cram_container_flush(fd, c), 0);
            cram_discard_container(fd, c);
        }
        // A file still being written keeps the spares past this one's close
        // and takes one over for its first container.
        const std::string next = dir.file(std::string("next") + version + ".cram");
        cram_fd* later = cram_file_open(next.c_str(), "wb");
        ASSERT_NE(later, nullptr);
        ASSERT_EQ(cram_option_set(later, CRAM_OPT_SEQS_PER_SLICE, 5), 0);
        ASSERT_EQ(cram_option_set(later, CRAM_OPT_SLICES_PER_CONTAINER, 3), 0);
        // While one file is written the scratch bin keeps one file's share
        // for its next containers (more is freed), beside a second one as
        // much; the last file's close empties it.
        buf_bin* bin = cram_scratch_bin();
        EXPECT_EQ(buf_bin_count(bin), 0u);
        buf_bin_give(bin, malloc(kBufBinSmallest), kBufBinSmallest);
        EXPECT_EQ(buf_bin_count(bin), 1u);
        buf_bin_give(bin, malloc(kCramScratchPerFile), kCramScratchPerFile);
        EXPECT_EQ(buf_bin_count(bin), 1u);
        cram_hold_spare_slots(later);
        buf_bin_give(bin, malloc(kBufBinSmallest), kBufBinSmallest);
        EXPECT_EQ(buf_bin_count(bin), 2u);
        ASSERT_EQ(cram_file_close(fd), 0);
        EXPECT_EQ(buf_bin_bytes(bin), 2 * kBufBinSmallest);
        EXPECT_EQ(cram_spare_slot_arrays(15).size(), 2u);
        ASSERT_EQ(cram_header_set(later, hdr_model_from_text(h->text, h->l_text)), 0);
        later->refs->bridge = CramRef::forReference(&ref);
        ASSERT_EQ(cram_header_write(later, later->header), 0);
        std::unique_ptr<BAMHandle> again(BAMHandle::open(bam.c_str(), nullptr, false));
        ASSERT_EQ(again->readHeader(), 0);
        bam1_t* first = nullptr;
        ASSERT_GT(again->readRecord(first), 0);
        BamRecordPtr firstHolder(first);
        ASSERT_EQ(cram_queue_record(later, first), 0);
        EXPECT_EQ(later->ctr->enc->slots, spares.back());
        EXPECT_EQ(cram_spare_slot_arrays(15).size(), 1u);
        ASSERT_EQ(cram_file_close(later), 0);
        EXPECT_TRUE(cram_spare_slot_arrays(15).empty());
        EXPECT_EQ(buf_bin_count(bin), 0u);
        runOk({"samtools", "quickcheck", out});
        EXPECT_EQ(firstDifference(normaliseAll(runOk({"samtools", "view", "-T", fa, out}), false),
                                  normaliseAll(runOk({"samtools", "view", bam}), false)),
                  "");
    }
}

// A slot array packs copies back to back and moves to the next chunk (or
// makes one as large as the record) when a copy does not fit; refilled after
// reset it reuses the same chunks without allocating, and every copy keeps
// its bytes. Slots outside the array take nothing.
TEST(CramEncode, SlotArrayPacksCopiesIntoChunksThatStay) {
    struct Case {
        const char* what;
        std::vector<int32_t> sizes;  // data_len of each record queued
        size_t chunks;               // chunks made
        int32_t releaseAt;           // the first copy kept when the ones before it are released
        size_t left;                 // chunks left then
    };
    const std::vector<Case> cases = {
        {"small copies share the first chunk", {5, 8, 9, 300, 1}, 1, 3, 1},
        {"a copy past the first chunk's end opens the second", {40000, 30000, 20}, 2, 1, 1},
        {"a copy larger than any chunk gets one of its size", {100, 5 << 20, 100}, 3, 2, 1},
        {"empty data takes only its header", {0, 0, 16}, 1, 2, 1},
        // Chunks double from the first copy's place up to 1 MiB and stay
        // there: 1 + 2 + 4 + 8 copies, then 10 in each 1 MiB chunk.
        {"chunks grow to 1 MiB at most", std::vector<int32_t>(40, 100000), 7, 35, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cram_slot_array slots(int32_t(c.sizes.size()));
        ASSERT_NE(slots.recs, nullptr);
        std::vector<std::vector<uint8_t>> bytes;
        auto fill = [&](int round) {
            for (size_t i = 0; i < c.sizes.size(); ++i) {
                bytes.resize(c.sizes.size());
                bytes[i].resize(size_t(c.sizes[i]));
                for (size_t k = 0; k < bytes[i].size(); ++k) bytes[i][k] = uint8_t(k * 31 + i + round);
                bam1_t b{};
                b.core.pos = int32_t(i) + round;
                b.data_len = c.sizes[i];
                b.l_aux = round;
                b.data = bytes[i].data();
                const bam1_t* slot = slots.put(int32_t(i), &b);
                ASSERT_NE(slot, nullptr);
                ASSERT_EQ(slot, slots.rec(int32_t(i)));
            }
            for (size_t i = 0; i < c.sizes.size(); ++i) {
                const bam1_t& copy = *slots.rec(int32_t(i));
                EXPECT_EQ(copy.core.pos, int32_t(i) + round);
                EXPECT_EQ(copy.l_aux, round);
                ASSERT_EQ(copy.data_len, c.sizes[i]);
                EXPECT_EQ(copy.m_data, (c.sizes[i] + 7) / 8 * 8);
                EXPECT_EQ(memcmp(copy.data, bytes[i].data(), bytes[i].size()), 0) << i;
            }
        };
        fill(0);
        ASSERT_EQ(slots.chunks.size(), c.chunks);
        for (size_t k = 0; k < c.chunks; ++k) {
            if (slots.chunks[k].size > size_t(1) << 20) {
                EXPECT_EQ(slots.chunks[k].size, (size_t(5) << 20) + cram_slot_array::kHeader) << k;
            }
        }
        std::vector<const uint8_t*> places;
        for (size_t i = 0; i < c.sizes.size(); ++i) places.push_back(slots.rec(int32_t(i))->data);
        const std::vector<cram_slot_array::Chunk> before = slots.chunks;
        slots.reset();
        fill(1);
        ASSERT_EQ(slots.chunks.size(), before.size());
        for (size_t k = 0; k < before.size(); ++k) EXPECT_EQ(slots.chunks[k].bytes, before[k].bytes);
        for (size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(slots.rec(int32_t(i))->data, places[i]) << i;
        bam1_t b{};
        EXPECT_EQ(slots.put(-1, &b), nullptr);
        EXPECT_EQ(slots.put(int32_t(c.sizes.size()), &b), nullptr);

        // Releasing the converted copies frees only chunks wholly before
        // the first copy kept; the kept copies stay where they are, and the
        // array fills again from what is left.
        slots.releaseBefore(c.releaseAt);
        EXPECT_EQ(slots.chunks.size(), c.left);
        for (size_t i = size_t(c.releaseAt); i < c.sizes.size(); ++i) {
            EXPECT_EQ(slots.rec(int32_t(i))->data, places[i]) << i;
            EXPECT_EQ(memcmp(slots.rec(int32_t(i))->data, bytes[i].data(), bytes[i].size()), 0) << i;
        }
        slots.releaseBefore(0);
        slots.releaseBefore(int32_t(c.sizes.size()));
        EXPECT_EQ(slots.chunks.size(), c.left);
        slots.reset();
        fill(2);
    }
}

// After a reset, the slots past the last one put still point where the
// previous fill left its copies. Releasing before such a slot (the one
// after a container's last record) must release nothing: the chunk it
// points into may lie after the chunks holding this fill's copies, which
// would be freed under them.
TEST(CramEncode, SlotArrayReleasesNothingBeforeASlotNotPut) {
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "reused" : "freed");
        cram_slot_array slots(4);
        ASSERT_NE(slots.recs, nullptr);
        std::vector<uint8_t> big(100000);
        auto put = [&](int32_t i, uint8_t mark) {
            std::fill(big.begin(), big.end(), mark);
            bam1_t b{};
            b.data_len = int32_t(big.size());
            b.data = big.data();
            ASSERT_NE(slots.put(i, &b), nullptr);
        };
        // Four copies over three chunks (the second holds two), then one
        // copy of the next fill.
        for (int32_t i = 0; i < 4; ++i) put(i, uint8_t(i + 1));
        ASSERT_EQ(slots.chunks.size(), 3u);
        slots.reset();
        put(0, 9);
        const std::vector<cram_slot_array::Chunk> before = slots.chunks;
        for (const int32_t i : {1, 2, 3, 4}) slots.releaseBefore(i, reuse);
        ASSERT_EQ(slots.chunks.size(), before.size());
        for (size_t k = 0; k < before.size(); ++k) EXPECT_EQ(slots.chunks[k].bytes, before[k].bytes);
        const bam1_t* copy = slots.rec(0);
        ASSERT_EQ(copy->data_len, int32_t(big.size()));
        for (int32_t k = 0; k < copy->data_len; k += 499) ASSERT_EQ(copy->data[k], 9) << k;
        // The slot after the copy just put is still not put: nothing goes.
        put(1, 10);
        slots.releaseBefore(2, reuse);
        EXPECT_EQ(slots.chunks.size(), before.size());
        slots.releaseBefore(1, reuse);
        EXPECT_EQ(slots.chunks.size(), reuse ? before.size() : before.size() - 1);
        EXPECT_EQ(slots.rec(1)->data[0], 10);
    }
}

// A container's slices released one after the other while it fills, their
// chunks reused: the copies of the slice being filled keep their bytes
// however the chunks turn round, and after the first few slices no chunk
// is allocated any more. Released without reuse, the chunks are freed.
TEST(CramEncode, SlotArrayReusesReleasedChunks) {
    struct Case {
        const char* what;
        int32_t size;  // data_len of every record
        int32_t perSlice;
    };
    const std::vector<Case> cases = {
        {"several copies a chunk", 3000, 40},
        {"a slice across chunks of every size", 20000, 60},
        {"copies larger than the largest chunk", 5 << 20, 2},
    };
    constexpr int32_t kSlices = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool reuse : {true, false}) {
            SCOPED_TRACE(reuse ? "reused" : "freed");
            const int32_t n = kSlices * c.perSlice;
            cram_slot_array slots(n);
            ASSERT_NE(slots.recs, nullptr);
            std::vector<uint8_t> bytes(size_t(c.size));
            auto put = [&](int32_t i) {
                for (size_t k = 0; k < bytes.size(); k += 97) bytes[k] = uint8_t(k + i);
                bam1_t b{};
                b.core.pos = i;
                b.data_len = c.size;
                b.data = bytes.data();
                ASSERT_NE(slots.put(i, &b), nullptr);
            };
            std::set<uint8_t*> seen;
            size_t chunksEarly = 0;
            put(0);
            for (int32_t slice = 0; slice < kSlices; ++slice) {
                const int32_t first = slice * c.perSlice, next = first + c.perSlice;
                for (int32_t i = first + 1; i < next; ++i) put(i);
                if (next < n) put(next);
                for (int32_t i = first; i < std::min(next + 1, n); ++i) {
                    const bam1_t& copy = *slots.rec(i);
                    ASSERT_EQ(copy.core.pos, i);
                    ASSERT_EQ(copy.data_len, c.size);
                    for (size_t k = 0; k < bytes.size(); k += 97) ASSERT_EQ(copy.data[k], uint8_t(k + i)) << i;
                }
                slots.releaseBefore(next, reuse);
                for (const cram_slot_array::Chunk& k : slots.chunks) seen.insert(k.bytes);
                if (slice == 3) chunksEarly = seen.size();
            }
            if (reuse)
                EXPECT_EQ(seen.size(), chunksEarly);
            else
                EXPECT_LE(slots.chunks.size(), size_t(3));
        }
    }
}

// A slice's read-name index: each name finds the index stored for it,
// through the table's growth and after an update through the returned
// slot; names that differ only in length or in their last byte stay apart.
// A table reserved after another one's release (its memory reused) finds
// none of the names before.
TEST(CramEncode, NameIndexFindsWhatWasStored) {
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) names.push_back("read" + std::to_string(i * 7919 % 100003) + '\0');
    names.push_back(std::string("read1", 5));
    names.push_back(std::string("read1\0", 6));
    names.push_back(std::string("read1\x01", 6));
    // Each name again: the index an update stores names the same read.
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) names.push_back(names[i]);
    auto nameOf = [&](int32_t i) { return std::string_view(names.at(size_t(i))); };
    for (const size_t reserved : {size_t(0), n}) {
        cram_name_index index;
        index.reserve(reserved);
        for (size_t i = 0; i < n; ++i) {
            bool found = true;
            EXPECT_EQ(index.find_or_add(names[i], int32_t(i), &found, nameOf), int32_t(i));
            EXPECT_FALSE(found) << i;
        }
        for (size_t i = 0; i < n; ++i) {
            bool found = false;
            int32_t& slot = index.find_or_add(names[i + n], int32_t(i + n), &found, nameOf);
            ASSERT_TRUE(found) << i;
            EXPECT_EQ(slot, int32_t(i));
            slot = int32_t(i + n);
        }
        for (size_t i = 0; i < n; ++i) {
            bool found = false;
            EXPECT_EQ(index.find_or_add(names[i], 0, &found, nameOf), int32_t(i + n));
            EXPECT_TRUE(found);
        }
        index.release();
        // Reused memory: other names, none found.
        std::vector<std::string> others;
        for (int i = 0; i < 3000; ++i) others.push_back("other" + std::to_string(i) + '\0');
        auto otherOf = [&](int32_t i) { return std::string_view(others.at(size_t(i))); };
        index.reserve(others.size());
        for (size_t i = 0; i < others.size(); ++i) {
            bool found = true;
            EXPECT_EQ(index.find_or_add(others[i], int32_t(i), &found, otherOf), int32_t(i));
            EXPECT_FALSE(found) << i;
        }
        index.release();
    }
}

}  // namespace CramEncode_test
