// The CRAM file layer: its integer forms, options, header writing and
// reading (checked by samtools and htsfile), CRC32 checks and the
// end-of-file containers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/Crc32.h"
#include "readdata/cram/CramWalk.h"
#include "readdata/cram/codec/buffer_codecs.h"
#include "readdata/cram/codec/itf8.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_file.h"
#include "support/TestSupport.h"

namespace CramFile_test {

using namespace olvex::test;

namespace {

// Gives two uppercase digits a byte with one space between bytes and none at either end, so 0x0F
// and 0xE0 become "0F E0" and n of 0 gives "". The expected texts in the tests below are compared
// with it exactly.
std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string hex(const std::string& s) { return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The @RG line stands before @CO because the samtools test searches for "@CO" to place the read
// group that 1.0 gains, and the two @SQ lines are the two references it counts.
const char* const kHeaderText =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:220000\n@SQ\tSN:chr2\tLN:150000\n"
    "@RG\tID:rg1\tSM:sampleA\n@CO\tmade by the file layer test\n";

// A header-only file written with the given options (version text or null;
// level -1 for the default); "" when a step fails.
std::string writeHeaderOnly(const std::string& path, const char* version, int level = -1,
                            const char* text = kHeaderText, int noRef = 1) {
    cram_fd* fd = cram_file_open(path.c_str(), "wb");
    if (!fd) return "";
    bool ok = true;
    if (version) ok = ok && cram_option_set(fd, CRAM_OPT_VERSION, version) == 0;
    if (level >= 0) ok = ok && cram_option_set(fd, CRAM_OPT_COMPRESSION_LEVEL, level) == 0;
    ok = ok && cram_option_set(fd, CRAM_OPT_NO_REF, noRef) == 0;
    ok = ok && cram_header_set(fd, hdr_model_from_text(text, 0)) == 0;
    ok = ok && cram_header_write(fd, fd->header) == 0;
    // The close stands left of && so that it also runs after a failed step; its own failure counts
    // as well.
    ok = cram_file_close(fd) == 0 && ok;
    return ok ? readFile(path) : "";
}

TEST(CramFile, Itf8AndLtf8Forms) {
    struct Case {
        int64_t value;
        const char* itf8;  // null: not a 32-bit value
        const char* ltf8;
    };
    // Several values stand on both sides of a length step: 127 is the last in one byte, 128 the
    // first in two. The two forms agree up to 2^28 - 1 and part there: a five-byte ITF8 keeps just
    // four bits in its last byte, while LTF8 writes 2^28 as F0 and four whole bytes. So -1 takes
    // five bytes in ITF8 but nine in LTF8.
    const Case cases[] = {
        {0, "00", "00"},
        {127, "7F", "7F"},
        {128, "80 80", "80 80"},
        {16383, "BF FF", "BF FF"},
        {16384, "C0 40 00", "C0 40 00"},
        {(1 << 21) - 1, "DF FF FF", "DF FF FF"},
        {1 << 21, "E0 20 00 00", "E0 20 00 00"},
        {(1 << 28) - 1, "EF FF FF FF", "EF FF FF FF"},
        {1 << 28, "F1 00 00 00 00", "F0 10 00 00 00"},
        {INT32_MAX, "F7 FF FF FF 0F", "F0 7F FF FF FF"},
        {-1, "FF FF FF FF 0F", "FF FF FF FF FF FF FF FF FF"},
        {-2, "FF FF FF FF 0E", "FF FF FF FF FF FF FF FF FE"},
        {(int64_t(1) << 32) - 1, nullptr, "F0 FF FF FF FF"},
        {int64_t(1) << 40, nullptr, "F9 00 00 00 00 00"},
        {(int64_t(1) << 56) - 1, nullptr, "FE FF FF FF FF FF FF FF"},
        {int64_t(1) << 56, nullptr, "FF 01 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        uint8_t buf[16];
        // Rows beyond 32 bits have no ITF8 text and go straight to the LTF8 checks; the casts to
        // int32_t below would cut their value.
        if (c.itf8) {
            const int n = itf8_store(int32_t(c.value), buf);
            EXPECT_EQ(hex(buf, size_t(n)), c.itf8);
            EXPECT_EQ(itf8_size(int32_t(c.value)), n);
            int32_t back = 7;
            EXPECT_EQ(itf8_load(buf, size_t(n), &back), n);
            EXPECT_EQ(back, int32_t(c.value));
            // One byte short: nothing is read.
            back = 7;
            EXPECT_EQ(itf8_load(buf, size_t(n - 1), &back), 0);
            EXPECT_EQ(back, 7);
            // Appended to a block, then taken back by the memory reader.
            cram_block* b = cram_block_new(CRAM_EXTERNAL, 1);
            ASSERT_EQ(itf8_append(b, int32_t(c.value)), 0);
            ASSERT_EQ(int32_append(b, int32_t(c.value)), 0);
            EXPECT_EQ(b->uncomp_size, n + 4);
            EXPECT_EQ(hex(b->data, size_t(n)), c.itf8);
            int32_t word = 0;
            // The read position is moved past the ITF8 bytes by hand, so the first take gets the
            // four-byte word and the second finds nothing left and must return -1.
            b->byte = size_t(n);
            EXPECT_EQ(int32_take(b, &word), 0);
            EXPECT_EQ(word, int32_t(c.value));
            EXPECT_EQ(int32_take(b, &word), -1);
            cram_block_free(b);
        }
        // Runs for the 32-bit rows too, on the 64-bit value, so -1 here has all 64 bits set and
        // needs the full nine bytes.
        const int n = ltf8_store(c.value, buf);
        EXPECT_EQ(hex(buf, size_t(n)), c.ltf8);
        EXPECT_EQ(ltf8_size(c.value), n);
        int64_t back = 7;
        EXPECT_EQ(ltf8_load(buf, size_t(n), &back), n);
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(ltf8_load(buf, size_t(n - 1), &back), 0);
    }
    // The fifth byte of an ITF8 carries four bits; the reader ignores the rest.
    const uint8_t loose[] = {0xff, 0xff, 0xff, 0xff, 0xff};
    int32_t v = 0;
    // The written form of -1 ends in 0F, as in the table; FF as the last byte must give the same
    // value and still count as five bytes read.
    EXPECT_EQ(itf8_load(loose, 5, &v), 5);
    EXPECT_EQ(v, -1);
}

TEST(CramFile, OptionsAndVersionTexts) {
    TempDir dir;
    cram_fd* fd = cram_file_open(dir.file("o.cram").c_str(), "wb");
    ASSERT_NE(fd, nullptr);
    // Versions are held as major * 256 + minor, so 0x201 is 2.1, the version a new writer has
    // before an option is set.
    EXPECT_EQ(fd->version, 0x201);
    EXPECT_EQ(fd->use_rans, 0);
    EXPECT_EQ(fd->compression_level, 5);
    EXPECT_EQ(fd->prefix, std::string("o.cram"));

    struct Opt {
        int code;
        int value;
        int result;
        int32_t cram_fd::*field;  // null: none to check
    };
    // The rows share one fd and run in order, so the refused values meet what was set above them:
    // reads_per_slice must stay 200 after 0 and -1, and compression_level must stay 9 after 10.
    const Opt opts[] = {
        {CRAM_OPT_DECODE_MD, 0, 0, &cram_fd::decode_md},
        {CRAM_OPT_VERBOSITY, 1, 0, &cram_fd::verbose},
        {CRAM_OPT_SEQS_PER_SLICE, 200, 0, &cram_fd::reads_per_slice},
        {CRAM_OPT_SLICES_PER_CONTAINER, 3, 0, &cram_fd::slices_per_container},
        {CRAM_OPT_EMBED_REF, 1, 0, &cram_fd::embed_ref},
        {CRAM_OPT_IGNORE_MD5, 1, 0, &cram_fd::ignore_md5},
        {CRAM_OPT_MULTI_SEQ_PER_SLICE, 0, 0, &cram_fd::multi_ref_per_slice},
        {CRAM_OPT_NO_REF, 1, 0, &cram_fd::no_ref},
        {CRAM_OPT_USE_BZIP2, 1, 0, &cram_fd::use_bzip2},
        {CRAM_OPT_USE_LZMA, 1, 0, &cram_fd::use_lzma},
        {CRAM_OPT_USE_RANS, 1, 0, &cram_fd::use_rans},
        {CRAM_OPT_REQUIRED_FIELDS, 0x3f, 0, &cram_fd::required_fields},
        {CRAM_OPT_IGNORE_CRC32, 1, 0, &cram_fd::ignore_crc32},
        {CRAM_OPT_COMPRESSION_LEVEL, 9, 0, &cram_fd::compression_level},
        // Refused, the field unchanged.
        {CRAM_OPT_SEQS_PER_SLICE, 0, -1, &cram_fd::reads_per_slice},
        {CRAM_OPT_SEQS_PER_SLICE, -1, -1, &cram_fd::reads_per_slice},
        {CRAM_OPT_SLICES_PER_CONTAINER, 0, -1, &cram_fd::slices_per_container},
        {CRAM_OPT_COMPRESSION_LEVEL, 10, -1, &cram_fd::compression_level},
        {9, 1, -1, nullptr},
        {14, 1, -1, nullptr},
        {15, 1, -1, nullptr},
        {103, 1, -1, nullptr},
    };
    for (const Opt& o : opts) {
        SCOPED_TRACE(o.code);
        const int32_t before = o.field ? fd->*o.field : 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_option_set(fd, o.code, o.value), o.result);
        const std::string err = testing::internal::GetCapturedStderr();
        // Only the unknown codes have their message checked; a refused value such as level 10 is
        // judged by the result and the unchanged field alone.
        if (!o.field) {
            EXPECT_EQ(err, "Unknown CRAM option code " + std::to_string(o.code) + "\n");
        }
        if (o.field) {
            EXPECT_EQ(fd->*o.field, o.result == 0 ? o.value : before);
        }
    }
    EXPECT_EQ(cram_option_set(fd, CRAM_OPT_PREFIX, "read"), 0);
    EXPECT_EQ(fd->prefix, std::string("read"));
    EXPECT_EQ(cram_option_set(nullptr, CRAM_OPT_DECODE_MD, 1), -1);
    // No index to position a range with.
    const int32_t range[3] = {0, 100, 200};
    EXPECT_EQ(cram_option_set(fd, CRAM_OPT_RANGE, range), -1);
    // The range is stored even though the call returned -1, so a refusal here does not mean that
    // the fields kept their old values.
    EXPECT_EQ(fd->range[1], 100);

    struct Version {
        const char* text;
        int version;  // after the call
        const char* message;
    };
    // The option table above set use_rans to 1, so it is cleared to let the loop see which version
    // text turns it on.
    fd->use_rans = 0;
    // The refused texts follow "2.1" and so must leave 0x201 in place, while "3.0" stands last. A
    // lone "3" and the trailing letter of "3.0x" count as malformed, but "3.1" is well formed and
    // merely unknown.
    const Version versions[] = {
        {"1.0", 0x100, ""},
        {"2.0", 0x200, ""},
        {"2.1", 0x201, ""},
        {"3", 0x201, "Malformed version string 3\n"},
        {"1.1", 0x201, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
        {"3.1", 0x201, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
        {"4.0", 0x201, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
        {"3.0x", 0x201, "Malformed version string 3.0x\n"},
        {"3.0", 0x300, ""},
    };
    for (const Version& v : versions) {
        SCOPED_TRACE(v.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_option_set(fd, CRAM_OPT_VERSION, v.text), *v.message ? -1 : 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), v.message);
        EXPECT_EQ(fd->version, v.version);
        // Only 3.0 turns rANS on.
        EXPECT_EQ(fd->use_rans, v.version == 0x300 ? 1 : 0);
    }
    // A container cannot be made without record slots.
    EXPECT_EQ(cram_container_new(0, 1), nullptr);
    EXPECT_EQ(cram_container_new(10, 0), nullptr);
    EXPECT_EQ(cram_file_close(fd), 0);
}

TEST(CramFile, HeaderOnlyFilesReadBySamtools) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("htsfile"));
    TempDir dir;
    // This text and the next are 38 and 30 bytes long, the sizes that the tail check and the
    // container offset below subtract from the file size.
    const std::string eof3 =
        "0F 00 00 00 FF FF FF FF 0F E0 45 4F 46 00 00 00 00 01 00 05 BD D9 4F 00 01 00 06 06 01 00 01 00 01 00 EE 63 "
        "01 4B";
    const std::string eof2 =
        "0B 00 00 00 FF FF FF FF 0F E0 45 4F 46 00 00 00 00 01 00 00 01 00 06 06 01 00 01 00 01 00";
    struct Case {
        const char* version;  // null: the default
        int level;
        int expected;  // version read back
        const char* htsfile;
        bool samtoolsReads;
    };
    // The level 0 row is there for the 3.0 header block, which is then stored RAW instead of GZIP,
    // and the null version has to come out as 2.1.
    const Case cases[] = {
        {"1.0", -1, 0x100, "CRAM version 1.0 compressed sequence data", true},
        {"2.0", -1, 0x200, "CRAM version 2.0 compressed sequence data", true},
        {"2.1", -1, 0x201, "CRAM version 2.1 compressed sequence data", true},
        {"3.0", -1, 0x300, "CRAM version 3.0 compressed sequence data", true},
        {"3.0", 0, 0x300, "CRAM version 3.0 compressed sequence data", true},
        {nullptr, -1, 0x201, "CRAM version 2.1 compressed sequence data", true},
    };
    // Without @SQ lines there is no reference table to write against.
    EXPECT_EQ(writeHeaderOnly(dir.file("nosq.cram"), "3.0", -1, "@HD\tVN:1.6\n", 0), "");
    EXPECT_NE(writeHeaderOnly(dir.file("nosq.cram"), "3.0", -1, "@HD\tVN:1.6\n", 1), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version ? c.version : "default") + " level " + std::to_string(c.level));
        const std::string path =
            dir.file(std::string("h") + (c.version ? c.version : "") + "_" + std::to_string(c.level) + ".cram");
        const std::string bytes = writeHeaderOnly(path, c.version, c.level);
        ASSERT_FALSE(bytes.empty());
        const bool v3 = c.expected >= 0x300;
        EXPECT_EQ(hex(bytes.substr(bytes.size() - (v3 ? 38 : 30))), v3 ? eof3 : eof2);
        EXPECT_EQ(bytes.substr(0, 4), "CRAM");
        EXPECT_EQ(uint8_t(bytes[4]) << 8 | uint8_t(bytes[5]), c.expected);
        // The 20-byte file id after the version holds the start of the path. A path under 20
        // characters could not match, since the left side is 20 bytes long.
        EXPECT_EQ(bytes.substr(6, 20), path.substr(0, 20));

        // Our reader: the same text (1.0 gains the UNKNOWN read group), no data containers.
        cram_fd* in = cram_file_open(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::string text = kHeaderText;
        if (c.expected == 0x100) text.insert(text.find("@CO"), "@RG\tID:UNKNOWN\tSM:UNKNOWN\n");
        EXPECT_EQ(std::string(hdr_model_text(in->header), size_t(hdr_model_text_len(in->header))), text);
        EXPECT_EQ(in->refs->count, 2);
        // With no data containers, the first container after the header is the end-of-file one, so
        // its offset is the file size less 38 or 30.
        EXPECT_EQ(in->first_container, int64_t(bytes.size() - (v3 ? 38 : 30)));
        cram_container* eof = cram_container_read(in);
        ASSERT_NE(eof, nullptr);
        EXPECT_TRUE(in->empty_container);
        // cram_container_read leaves the file just after the container's header, so the body has
        // to be skipped by its length before the next container can be read.
        EXPECT_EQ(cram_file_seek(in, eof->length, SEEK_CUR), 0);
        cram_container_free(eof);
        // A null container alone could also come from an error; eof of 1 together with err of 0 is
        // what marks the clean end.
        EXPECT_EQ(cram_container_read(in), nullptr);
        EXPECT_EQ(cram_file_eof(in), 1);
        EXPECT_EQ(in->err, 0);
        EXPECT_EQ(cram_file_close(in), 0);

        // The header container: 2.x carries one block with 10000 zero bytes
        // after the text, 3.x a second block of zeros half the first's size.
        if (c.expected >= 0x200) {
            in = cram_file_open(path.c_str(), "rb");
            ASSERT_NE(in, nullptr);
            // The header container starts after 26 bytes: 4 of "CRAM", 2 of version and 20 of file
            // id.
            ASSERT_EQ(cram_file_seek(in, 26, SEEK_SET), 0);
            cram_container* h = cram_container_read(in);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->num_blocks, v3 ? 2 : 1);
            ASSERT_EQ(h->num_landmarks, v3 ? 2 : 1);
            cram_block* first = cram_block_read(in);
            ASSERT_NE(first, nullptr);
            // Taken before the block is expanded, since the landmarks and the container length
            // below count bytes as stored.
            const int64_t s = cram_block_size(in, first);
            EXPECT_EQ(first->content_type, CRAM_FILE_HEADER);
            EXPECT_EQ(first->method, v3 && c.level != 0 ? CRAM_GZIP : CRAM_RAW);
            ASSERT_EQ(cram_uncompress_block(first), 0);
            std::string data(reinterpret_cast<const char*>(first->data), size_t(first->uncomp_size));
            const std::string lengthField = data.substr(0, 4);
            // Only the two low bytes of the little-endian length are put together, enough for this
            // short text; a length from 65536 up would need all four.
            EXPECT_EQ(uint32_t(uint8_t(lengthField[0]) | uint8_t(lengthField[1]) << 8), text.size());
            EXPECT_EQ(data.substr(4, text.size()), text);
            EXPECT_EQ(data.substr(4 + text.size()), std::string(v3 ? 0 : 10000, '\0'));
            int64_t length = s;
            EXPECT_EQ(h->landmark[0], 0);
            if (v3) {
                // Landmarks are block offsets counted from the end of the container header, so the
                // second block starts where the first one ends.
                EXPECT_EQ(h->landmark[1], s);
                cram_block* zeros = cram_block_read(in);
                ASSERT_NE(zeros, nullptr);
                EXPECT_EQ(zeros->method, CRAM_RAW);
                EXPECT_EQ(zeros->content_type, CRAM_FILE_HEADER);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(zeros->data), size_t(zeros->uncomp_size)),
                          std::string(size_t(std::min<int64_t>(s / 2, 10000)), '\0'));
                length += cram_block_size(in, zeros);
                cram_block_free(zeros);
            }
            // The length covers the stored blocks and not the container's own header, so one block
            // gives s and two give the sum of both sizes.
            EXPECT_EQ(h->length, length);
            cram_block_free(first);
            cram_container_free(h);
            EXPECT_EQ(cram_file_close(in), 0);
        }

        const CommandResult quick = run({"samtools", "quickcheck", "-v", path});
        EXPECT_EQ(quick.status, 0) << quick.out << quick.err;
        EXPECT_EQ(runOk({"htsfile", path}), path + ":\t" + c.htsfile + "\n");
        // Without --no-PG samtools would add its own @PG line and the output could not equal the
        // text.
        const CommandResult view = run({"samtools", "view", "-H", "--no-PG", path});
        if (c.samtoolsReads) {
            EXPECT_EQ(view.status, 0) << view.err;
            EXPECT_EQ(view.out, text);
        }
    }
}

// Readers cloned from one file add their counters to it when they close,
// from several threads at once.
TEST(CramFile, ClonesHandTheirCountsToTheParent) {
    TempDir dir;
    const std::string path = dir.file("p.cram");
    ASSERT_NE(writeHeaderOnly(path, "3.0"), "");
    cram_fd* parent = cram_file_open(path.c_str(), "rb");
    ASSERT_NE(parent, nullptr);
    // The open itself has already counted containers, so this is also the share that each clone
    // will add when it closes.
    const int64_t before = parent->stats[CRAM_CONTAINERS];
    std::vector<cram_fd*> clones;
    for (int i = 0; i < 8; ++i) {
        cram_fd* c = cram_file_open(path.c_str(), "rb");
        ASSERT_NE(c, nullptr);
        // The clone keeps a pointer to the parent's counters, so the parent must stay open until
        // the last clone is closed.
        c->stats_parent = parent->stats;
        for (int k = 0; k < 1000; ++k) cram_file_count(c, CRAM_READS, 1);
        clones.push_back(c);
    }
    std::vector<std::thread> threads;
    // Each thread closes a different clone and only the parent's counters are shared; a lost
    // update there would leave fewer than 8 * 1000 = 8000 reads.
    for (cram_fd* c : clones) threads.emplace_back([c] { EXPECT_EQ(cram_file_close(c), 0); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(parent->stats[CRAM_READS], 8000);
    // Each clone read the header container.
    EXPECT_EQ(parent->stats[CRAM_CONTAINERS], before * 9);
    EXPECT_EQ(cram_file_close(parent), 0);
}

// Hand-made files: the header length field against the block's size, the
// CRC32 of 3.x container headers and blocks, and damage that a reader must
// report instead of reading a shorter file as complete.
TEST(CramFile, DamagedAndBorderlineFiles) {
    using namespace cram_walk;
    TempDir dir;
    // The text is 28 bytes long, so a header block without padding holds 4 + 28 = 32 bytes, and 29
    // is the smallest length field that does not fit.
    const std::string text = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:500\n";
    const std::string payload = "ACGTACGTAC";

    // A 3.0 file with one data container; `edit` changes its bytes.
    const std::string good3 = rawFile(3, 0, text, rawDataContainer(3, payload));
    // Offset of the data container, found from the end: the 38 bytes of the end-of-file container
    // and the data container itself come off the total.
    const size_t data3 = good3.size() - 38 - rawDataContainer(3, payload).size();
    // Rebuilds the header of that data container just for its size: data3 +
    // containerHeader3.size() is where its block starts.
    const std::string containerHeader3 = rawContainer(3, [&] {
        ContainerFields f;
        f.length = int32_t(rawBlock(3, 0, 4, 1, 10, 10, payload).size());
        f.landmarks = {};
        return f;
    }());
    auto flip = [](std::string s, size_t at) {
        s[at] = char(s[at] ^ 0x10);
        return s;
    };
    auto eofOf = [](int major) {
        const std::string any = rawFile(major, 0, "", "");
        return any.substr(any.size() - (major >= 3 ? 38 : 30));
    };
    // A header block whose length field says n, with `extra` bytes after the text.
    auto headerWithLength = [&](int major, int64_t n, size_t extra) {
        // The field says n while the block's two sizes come from the real body, so the length
        // field is the one thing that can be wrong.
        const std::string body = le32(uint32_t(n)) + text + std::string(extra, '\0');
        const std::string block = rawBlock(major, 0, 0, 0, int32_t(body.size()), int32_t(body.size()), body);
        ContainerFields f;
        f.length = int32_t(block.size());
        f.ref = f.start = f.span = f.records = 0;
        f.bases = 0;
        // The version bytes are the major number and a minor of 0, and the file id is 20 zero
        // bytes, which makes up the same 26 bytes before the first container.
        return std::string("CRAM") + char(major) + '\0' + std::string(20, '\0') + rawContainer(major, f) + block +
               rawDataContainer(major, payload) + eofOf(major);
    };
    const std::string cut21 = rawFile(2, 1, text, rawDataContainer(2, payload));
    // Ten known bytes are compressed once, so that the cases can state 9, 10 and 11 as the
    // expanded size, of which only 10 may be accepted.
    const std::string gz = [] {
        size_t n = 0;
        uint8_t* z = gzip_compress_buffer(reinterpret_cast<const uint8_t*>("ACGTACGTAC"), 10, 5, kGzipFiltered, &n);
        std::string s(reinterpret_cast<char*>(z), n);
        free(z);
        return s;
    }();
    auto oneBlock = [&](int major, int minor, const std::string& block) {
        ContainerFields f;
        // The container length is taken from the real block bytes, so a wrong size inside the
        // block is left for the block reader to find and does not upset the container header.
        f.length = int32_t(block.size());
        f.landmarks = {};
        return rawFile(major, minor, text, rawContainer(major, f) + block);
    };

    struct Case {
        const char* what;
        std::string bytes;
        bool ignoreCrc;
        bool complete;        // read to a clean end
        const char* failure;  // the failing step otherwise
        const char* message;  // in the standard error ("" for none expected)
    };
    // In a block the method is byte 0 and the content type byte 1; with one-byte id and sizes the
    // data starts at byte 5, so an offset of 7 hits the third payload byte. The byte at size - 39
    // is the last before the end-of-file container and belongs to the block's CRC32. A flip
    // changes one bit, and the rows with ignore_crc32 show that the file can still be read to its
    // end.
    const Case cases[] = {
        {"3.0 as written", good3, false, true, "", ""},
        {"header length = size - 4", headerWithLength(3, int64_t(text.size()), 0), false, true, "", ""},
        {"header length = size - 3", headerWithLength(3, int64_t(text.size()) + 1, 0), false, false, "open",
         "Malformed header block"},
        {"negative header length", headerWithLength(2, -1, 8), false, false, "open", "Malformed header block"},
        {"2.1 header text with padding", headerWithLength(2, int64_t(text.size()), 100), false, true, "", ""},
        {"base count of 2^28 and more", rawFile(3, 0, text, rawDataContainer(3, payload, int64_t(1) << 28)), false,
         true, "", ""},
        {"3.0 container header byte flipped", flip(good3, data3 + 6), false, false, "container",
         "Container header CRC32 failure\n"},
        {"... read with ignore_crc32", flip(good3, data3 + 6), true, true, "", ""},
        {"3.0 block data byte flipped", flip(good3, data3 + containerHeader3.size() + 7), false, false, "block",
         "Block CRC32 failure\n"},
        {"... read with ignore_crc32", flip(good3, data3 + containerHeader3.size() + 7), true, true, "", ""},
        {"3.0 block content type flipped", flip(good3, data3 + containerHeader3.size() + 1), false, false, "block",
         "Block CRC32 failure\n"},
        {"3.0 block CRC flipped", flip(good3, good3.size() - 39), false, false, "block", "Block CRC32 failure\n"},
        {"3.0 cut inside a container header", good3.substr(0, data3 + 5), false, false, "container",
         "ends inside a container header"},
        {"3.0 cut inside a block", good3.substr(0, data3 + containerHeader3.size() + 4), false, false, "block",
         "ends inside a block"},
        {"3.0 cut before the end-of-file container", good3.substr(0, good3.size() - 38), false, false, "container",
         "ends without its end-of-file container"},
        {"2.1 cut before the end-of-file container", cut21.substr(0, cut21.size() - 30), false, false, "container",
         "ends without its end-of-file container"},
        {"2.0 ends after its last container", [&] {
             std::string s = rawFile(2, 0, text, rawDataContainer(2, payload));
             // Losing the end-of-file container must not matter for 2.0, unlike in the 2.1 row
             // above.
             return s.substr(0, s.size() - 30);
         }(),
         false, true, "", ""},
        {"negative compressed size", oneBlock(2, 1, rawBlock(2, CRAM_GZIP, 4, 1, -5, 10, "")), false, false,
         "block", "Malformed block"},
        {"negative uncompressed size", oneBlock(2, 1, rawBlock(2, CRAM_GZIP, 4, 1, 5, -10, "abcde")), false,
         false, "block", "Malformed block"},
        {"RAW block with two sizes", oneBlock(2, 1, rawBlock(2, CRAM_RAW, 4, 1, 4, 10, "abcd")), false, false,
         "block", "Malformed block"},
        {"size beyond the file", oneBlock(2, 1, rawBlock(2, CRAM_GZIP, 4, 1, 1 << 30, 10, "abcd")), false, false,
         "block", "ends inside a block"},
        {"unknown method 7", oneBlock(2, 1, rawBlock(2, 7, 4, 1, 10, 10, payload)), false, false,
         "expanding a ? block", ""},
        {"gzip block longer than stated", oneBlock(2, 1, rawBlock(2, CRAM_GZIP, 4, 1, int32_t(gz.size()), 9, gz)),
         false, false, "expanding a GZIP block", ""},
        {"gzip block shorter than stated",
         oneBlock(2, 1, rawBlock(2, CRAM_GZIP, 4, 1, int32_t(gz.size()), 11, gz)), false, false,
         "expanding a GZIP block", ""},
        {"gzip block as written", oneBlock(2, 1, rawBlock(2, CRAM_GZIP, 4, 1, int32_t(gz.size()), 10, gz)), false,
         true, "", ""},
        {"negative landmark count", [&] {
             ContainerFields f;
             f.landmarks = {};
             // With no landmarks the header of a 2.x container ends in the landmark count, a
             // single 0 byte; that byte gives way to the ITF8 form of -3.
             std::string h = rawContainer(2, f);
             h[h.size() - 1] = '\0';
             return rawFile(2, 1, text, h.substr(0, h.size() - 1) + itf8(-3));
         }(),
         false, false, "container", "Malformed container header"},
        {"landmark beyond its container", [&] {
             const std::string block = rawBlock(2, CRAM_RAW, 4, 1, 10, 10, payload);
             ContainerFields f;
             f.length = int32_t(block.size());
             // A landmark equal to the length points one past the last byte, the smallest value
             // out of range.
             f.landmarks = {f.length};
             return rawFile(2, 1, text, rawContainer(2, f) + block);
         }(),
         false, false, "container", "Malformed container header"},
        {"version 4.0", [&] {
             std::string s = good3;
             // Byte 4 is the major version and byte 5 stays 0, hence the 4.0 in the message.
             s[4] = 4;
             return s;
         }(),
         false, false, "open", "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got 4.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("damaged.cram");
        unlink(path.c_str());
        writeFile(path, c.bytes);
        const Walk w = walk(path, c.ignoreCrc);
        EXPECT_EQ(w.complete, c.complete) << w.failure << " / " << w.messages;
        if (!c.complete && *c.failure) {
            EXPECT_EQ(w.failure, c.failure) << w.messages;
        }
        if (*c.message) {
            EXPECT_NE(w.messages.find(c.message), std::string::npos) << w.messages;
        }
        // A reader's own lines name the file.
        if (*c.message && !strstr(c.message, "CRC32") && !strstr(c.message, "version")) {
            EXPECT_NE(w.messages.find(path), std::string::npos) << w.messages;
        }
        // (A block read despite its CRC32 holds the damaged bytes.)
        if (c.complete && !c.ignoreCrc) {
            // A complete read must also hand back the payload unchanged, so a reader that quietly
            // skipped the block would fail here.
            EXPECT_NE(std::find(w.blocks.begin(), w.blocks.end(), payload), w.blocks.end());
        }
    }
}

}  // namespace

}  // namespace CramFile_test
