// The CRAM file layer: its integer forms, options, header writing and
// reading (checked by samtools and htsfile), CRC32 checks and the
// end-of-file containers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/Crc32.h"
#include "readdata/cram/codec/itf8.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_file.h"
#include "support/TestSupport.h"

namespace CramFile_test {

using namespace olvex::test;

namespace {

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
    ok = cram_file_close(fd) == 0 && ok;
    return ok ? readFile(path) : "";
}

TEST(CramFile, Itf8AndLtf8Forms) {
    struct Case {
        int64_t value;
        const char* itf8;  // null: not a 32-bit value
        const char* ltf8;
    };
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
            b->byte = size_t(n);
            EXPECT_EQ(int32_take(b, &word), 0);
            EXPECT_EQ(word, int32_t(c.value));
            EXPECT_EQ(int32_take(b, &word), -1);
            cram_block_free(b);
        }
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
    EXPECT_EQ(itf8_load(loose, 5, &v), 5);
    EXPECT_EQ(v, -1);
}

TEST(CramFile, OptionsAndVersionTexts) {
    TempDir dir;
    cram_fd* fd = cram_file_open(dir.file("o.cram").c_str(), "wb");
    ASSERT_NE(fd, nullptr);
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
        if (!o.field) EXPECT_EQ(err, "Unknown CRAM option code " + std::to_string(o.code) + "\n");
        if (o.field) EXPECT_EQ(fd->*o.field, o.result == 0 ? o.value : before);
    }
    EXPECT_EQ(cram_option_set(fd, CRAM_OPT_PREFIX, "read"), 0);
    EXPECT_EQ(fd->prefix, std::string("read"));
    EXPECT_EQ(cram_option_set(nullptr, CRAM_OPT_DECODE_MD, 1), -1);
    // No index to position a range with.
    const int32_t range[3] = {0, 100, 200};
    EXPECT_EQ(cram_option_set(fd, CRAM_OPT_RANGE, range), -1);
    EXPECT_EQ(fd->range[1], 100);

    struct Version {
        const char* text;
        int version;  // after the call
        const char* message;
    };
    fd->use_rans = 0;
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
    const Case cases[] = {
        {"1.0", -1, 0x100, "CRAM version 1.0 compressed sequence data", true},
        {"2.0", -1, 0x200, "CRAM version 2.0 compressed sequence data", true},
        {"2.1", -1, 0x201, "CRAM version 2.1 compressed sequence data", true},
        {"3.0", -1, 0x300, "CRAM version 3.0 compressed sequence data", true},
        {"3.0", 0, 0x300, "CRAM version 3.0 compressed sequence data", true},
        {nullptr, -1, 0x201, "CRAM version 2.1 compressed sequence data", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version ? c.version : "default") + " level " + std::to_string(c.level));
        const std::string path = dir.file(std::string("h") + (c.version ? c.version : "") + "_" +
                                          std::to_string(c.level) + ".cram");
        const std::string bytes = writeHeaderOnly(path, c.version, c.level);
        ASSERT_FALSE(bytes.empty());
        const bool v3 = c.expected >= 0x300;
        EXPECT_EQ(hex(bytes.substr(bytes.size() - (v3 ? 38 : 30))), v3 ? eof3 : eof2);
        EXPECT_EQ(bytes.substr(0, 4), "CRAM");
        EXPECT_EQ(uint8_t(bytes[4]) << 8 | uint8_t(bytes[5]), c.expected);
        EXPECT_EQ(bytes.substr(6, 20), path.substr(0, 20));

        // Our reader: the same text (1.0 gains the UNKNOWN read group), no data containers.
        cram_fd* in = cram_file_open(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::string text = kHeaderText;
        if (c.expected == 0x100) text.insert(text.find("@CO"), "@RG\tID:UNKNOWN\tSM:UNKNOWN\n");
        EXPECT_EQ(std::string(hdr_model_text(in->header), size_t(hdr_model_text_len(in->header))), text);
        EXPECT_EQ(in->refs->count, 2);
        EXPECT_EQ(in->first_container, int64_t(bytes.size() - (v3 ? 38 : 30)));
        cram_container* eof = cram_container_read(in);
        ASSERT_NE(eof, nullptr);
        EXPECT_TRUE(in->empty_container);
        EXPECT_EQ(cram_file_seek(in, eof->length, SEEK_CUR), 0);
        cram_container_free(eof);
        EXPECT_EQ(cram_container_read(in), nullptr);
        EXPECT_EQ(cram_file_eof(in), 1);
        EXPECT_EQ(in->err, 0);
        EXPECT_EQ(cram_file_close(in), 0);

        // The header container: 2.x carries one block with 10000 zero bytes
        // after the text, 3.x a second block of zeros half the first's size.
        if (c.expected >= 0x200) {
            in = cram_file_open(path.c_str(), "rb");
            ASSERT_NE(in, nullptr);
            ASSERT_EQ(cram_file_seek(in, 26, SEEK_SET), 0);
            cram_container* h = cram_container_read(in);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->num_blocks, v3 ? 2 : 1);
            ASSERT_EQ(h->num_landmarks, v3 ? 2 : 1);
            cram_block* first = cram_block_read(in);
            ASSERT_NE(first, nullptr);
            const int64_t s = cram_block_size(in, first);
            EXPECT_EQ(first->content_type, CRAM_FILE_HEADER);
            EXPECT_EQ(first->method, v3 && c.level != 0 ? CRAM_GZIP : CRAM_RAW);
            ASSERT_EQ(cram_uncompress_block(first), 0);
            std::string data(reinterpret_cast<const char*>(first->data), size_t(first->uncomp_size));
            const std::string lengthField = data.substr(0, 4);
            EXPECT_EQ(uint32_t(uint8_t(lengthField[0]) | uint8_t(lengthField[1]) << 8), text.size());
            EXPECT_EQ(data.substr(4, text.size()), text);
            EXPECT_EQ(data.substr(4 + text.size()), std::string(v3 ? 0 : 10000, '\0'));
            int64_t length = s;
            EXPECT_EQ(h->landmark[0], 0);
            if (v3) {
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
            EXPECT_EQ(h->length, length);
            cram_block_free(first);
            cram_container_free(h);
            EXPECT_EQ(cram_file_close(in), 0);
        }

        const CommandResult quick = run({"samtools", "quickcheck", "-v", path});
        EXPECT_EQ(quick.status, 0) << quick.out << quick.err;
        EXPECT_EQ(runOk({"htsfile", path}), path + ":\t" + c.htsfile + "\n");
        const CommandResult view = run({"samtools", "view", "-H", "--no-PG", path});
        if (c.samtoolsReads) {
            EXPECT_EQ(view.status, 0) << view.err;
            EXPECT_EQ(view.out, text);
        }
    }
}

}  // namespace

}  // namespace CramFile_test
