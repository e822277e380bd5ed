// Hand-made compression headers and slice headers decoded into the record
// model, and records of hand-built slices converted into BAM records: names
// stored and generated, fields, aux data and the read-group field.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "readdata/cram/CramBamConvert.h"
#include "readdata/cram/codec/itf8.h"
#include "readdata/cram/container/cram_record.h"

namespace CramRecord_test {

namespace {

using Bytes = std::string;

Bytes itf8(int32_t v) {
    uint8_t b[kItf8MaxBytes];
    return Bytes(reinterpret_cast<char*>(b), size_t(itf8_store(v, b)));
}
Bytes ltf8(int64_t v) {
    uint8_t b[kLtf8MaxBytes];
    return Bytes(reinterpret_cast<char*>(b), size_t(ltf8_store(v, b)));
}

// A map: byte size (of the count and the entries), count, entries.
Bytes map(int count, const Bytes& entries) {
    const Bytes body = itf8(count) + entries;
    return itf8(int32_t(body.size())) + body;
}

// An encoding entry: codec id, parameter length, parameters.
Bytes enc(int32_t id, const Bytes& params) { return itf8(id) + itf8(int32_t(params.size())) + params; }

cram_block* blockOf(int type, const Bytes& data) {
    cram_block* b = cram_block_new(type, 0);
    b->data = static_cast<uint8_t*>(malloc(data.size() + 1));
    memcpy(b->data, data.data(), data.size());
    b->alloc = data.size() + 1;
    b->uncomp_size = b->comp_size = int32_t(data.size());
    return b;
}

void append(cram_block* b, const Bytes& data) {
    b->data = static_cast<uint8_t*>(realloc(b->data, b->byte + data.size() + 1));
    memcpy(b->data + b->byte, data.data(), data.size());
    b->byte += data.size();
    b->alloc = b->byte + 1;
    b->uncomp_size = int32_t(b->byte);
}

std::string matrixRow(const cram_compression_header* h, int row) { return std::string(h->substitution_matrix[row], 4); }

}  // namespace

TEST(CramRecord, CompressionHeaders) {
    const Bytes noMaps = map(0, "") + map(0, "");
    using Check = std::function<void(const cram_compression_header*, const cram_fd&)>;
    struct Case {
        const char* what;
        int version;
        Bytes block;
        bool ok;
        const char* message;
        Check check;
    };
    const Case cases[] = {
        {"no preservation keys", 0x300, map(0, "") + noMaps, true, "",
         [](const cram_compression_header* h, const cram_fd&) {
             EXPECT_EQ(h->positions_delta, 1);
             EXPECT_EQ(h->names_stored, 0);
             EXPECT_EQ(matrixRow(h, 0), "CGTN");
             EXPECT_EQ(matrixRow(h, 4), "ACGT");
             EXPECT_EQ(h->tag_line_count, 0);
         }},
        {"preservation values", 0x300, map(5, Bytes("RN\x01") + "AP" + '\0' + "MI\x01" + "UI\x01" + "PI\x01") + noMaps,
         true, "",
         [](const cram_compression_header* h, const cram_fd&) {
             EXPECT_EQ(h->names_stored, 1);
             EXPECT_EQ(h->positions_delta, 0);
             EXPECT_EQ(h->mapped_quals_stored + h->unmapped_quals_stored + h->unmapped_placed, 3);
             EXPECT_EQ(h->preservation_map.size(), 5u);
         }},
        {"substitution matrix", 0x300, map(1, Bytes("SM") + "\xe4\x1b\x1b\x1b\x1b") + noMaps, true, "",
         [](const cram_compression_header* h, const cram_fd&) {
             EXPECT_EQ(matrixRow(h, 0), "NTGC");  // codes of C, G, T, N: 3, 2, 1, 0
             EXPECT_EQ(matrixRow(h, 1), "AGTN");
             EXPECT_EQ(matrixRow(h, 4), "ACGT");
             EXPECT_EQ(h->ref_required, 1) << "without RR the reference is required";
         }},
        {"tag dictionary without a final NUL", 0x300, map(1, "TD" + itf8(10) + Bytes("COZMDZ\0NMi", 10)) + noMaps, true,
         "",
         [](const cram_compression_header* h, const cram_fd&) {
             ASSERT_EQ(h->tag_line_count, 2);
             EXPECT_STREQ(h->tag_lines[0], "COZMDZ");
             EXPECT_STREQ(h->tag_lines[1], "NMi");
         }},
        {"RR switches the reference off for its container only", 0x300, map(1, Bytes("RR") + '\0') + noMaps, true, "",
         [](const cram_compression_header* h, const cram_fd& fd) {
             EXPECT_EQ(h->ref_required, 0);
             EXPECT_EQ(fd.no_ref, 0);
         }},
        {"RR kept on", 0x300, map(1, Bytes("RR") + '\1') + noMaps, true, "",
         [](const cram_compression_header* h, const cram_fd&) { EXPECT_EQ(h->ref_required, 1); }},
        {"unknown preservation key", 0x300, map(2, Bytes("XY\x07") + "RN\x01") + noMaps, true,
         "Unrecognised preservation map key XY\n",
         [](const cram_compression_header* h, const cram_fd&) { EXPECT_EQ(h->names_stored, 1); }},
        {"series, TM, an unknown key and a NULL entry", 0x300,
         map(0, "") +
             map(4, "BF" + enc(1, itf8(5)) + "TM" + enc(1, itf8(6)) + "ZZ" + enc(1, itf8(7)) + "RL" + enc(0, "")) +
             map(1, itf8('X' << 16 | 'Y' << 8 | 'Z') + enc(4, enc(1, itf8(8)) + enc(1, itf8(9)))),
         true, "Unrecognised key: ZZ\n",
         [](const cram_compression_header* h, const cram_fd&) {
             ASSERT_NE(h->ds_codecs[CRAM_DS_BF], nullptr);
             EXPECT_EQ(cram_codec_to_id(h->ds_codecs[CRAM_DS_BF], nullptr), 5);
             EXPECT_EQ(h->ds_codecs[CRAM_DS_RL], nullptr);
             int entries = 0;
             for (cram_map* chain : h->ds_map)
                 for (cram_map* m = chain; m; m = m->next) ++entries;
             EXPECT_EQ(entries, 3);
             const cram_map* tag = cram_tag_map_find(h, 'X' << 16 | 'Y' << 8 | 'Z');
             ASSERT_NE(tag, nullptr);
             int second;
             EXPECT_EQ(cram_codec_to_id(tag->codec, &second), 8);
             EXPECT_EQ(second, 9);
         }},
        {"1.x container fields first", 0x100,
         itf8(3) + itf8(100) + itf8(50) + itf8(9) + itf8(2) + itf8(10) + itf8(20) + map(0, "") + noMaps, true, "",
         [](const cram_compression_header* h, const cram_fd&) {
             EXPECT_EQ(h->ref_seq_id, 3);
             EXPECT_EQ(h->num_records, 9);
             EXPECT_EQ(h->landmarks, (std::vector<int32_t>{10, 20}));
         }},
        {"GOLOMB series", 0x300, map(0, "") + map(1, "BF" + enc(2, itf8(0) + itf8(1))) + map(0, ""), false,
         "Unimplemented codec of type GOLOMB\n", nullptr},
        {"SUBEXP for a byte series", 0x300, map(0, "") + map(1, "FC" + enc(7, itf8(0) + itf8(1))) + map(0, ""), false,
         "Malformed subexp header stream\n", nullptr},
        {"HUFFMAN for a tag", 0x300,
         map(0, "") + map(0, "") +
             map(1, itf8('X' << 16 | 'Y' << 8 | 'Z') + enc(3, itf8(1) + itf8(65) + itf8(1) + itf8(0))),
         false, "Malformed huffman header stream\n", nullptr},
        {"NULL entry with parameters", 0x300, map(0, "") + map(1, "BF" + enc(0, itf8(1))) + map(0, ""), false, "",
         nullptr},
        {"map longer than its entries", 0x300, itf8(3) + itf8(0) + Bytes("\0\0", 2) + noMaps, false, "", nullptr},
        {"map beyond the block", 0x300, itf8(40) + itf8(0), false, "", nullptr},
        {"entries beyond their map", 0x300, itf8(1) + itf8(1) + Bytes("RN\x01") + noMaps, false, "", nullptr},
        {"cut after the preservation map", 0x300, map(0, ""), false, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cram_fd fd{};
        fd.version = c.version;
        cram_block* b = blockOf(CRAM_COMPRESSION_HEADER, c.block);
        testing::internal::CaptureStderr();
        cram_compression_header* h = cram_decode_compression_header(&fd, b);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        cram_block_free(b);
        EXPECT_EQ(h != nullptr, c.ok);
        EXPECT_EQ(fd.err & CRAM_ERR_IO, c.ok ? 0 : CRAM_ERR_IO);
        if (h && c.check) c.check(h, fd);
        cram_compression_header_free(h);
    }
}

TEST(CramRecord, SliceHeaders) {
    const Bytes md5 = "0123456789abcdef";
    struct Case {
        const char* what;
        int version;
        int type;
        Bytes block;
        bool ok;
        // What a header that reads back holds (left out for the failures).
        int32_t ref = 0, start = 0, span = 0, records = 0;
        int64_t counter = 0;
        int32_t blocks = 0;
        std::vector<int32_t> ids = {};
        int32_t embedded = 0;
        Bytes md5 = {};
    };
    const Bytes ids = itf8(2) + itf8(11) + itf8(12);
    const Case cases[] = {
        {"3.0 mapped",
         0x300,
         CRAM_MAPPED_SLICE,
         itf8(2) + itf8(100) + itf8(50) + itf8(7) + ltf8(int64_t(1) << 33) + itf8(3) + ids + itf8(-1) + md5,
         true,
         2,
         100,
         50,
         7,
         int64_t(1) << 33,
         3,
         {11, 12},
         -1,
         md5},
        {"3.0 several references",
         0x300,
         CRAM_MAPPED_SLICE,
         itf8(-2) + itf8(0) + itf8(0) + itf8(7) + ltf8(70) + itf8(3) + ids + itf8(13) + md5,
         true,
         -2,
         0,
         0,
         7,
         70,
         3,
         {11, 12},
         13,
         md5},
        {"2.1 mapped",
         0x201,
         CRAM_MAPPED_SLICE,
         itf8(0) + itf8(5) + itf8(9) + itf8(4) + itf8(12345) + itf8(3) + ids + itf8(-1) + md5,
         true,
         0,
         5,
         9,
         4,
         12345,
         3,
         {11, 12},
         -1,
         md5},
        {"1.x mapped",
         0x100,
         CRAM_MAPPED_SLICE,
         itf8(1) + itf8(5) + itf8(9) + itf8(4) + itf8(3) + ids + itf8(-1),
         true,
         1,
         5,
         9,
         4,
         0,
         3,
         {11, 12},
         -1,
         Bytes(16, '\0')},
        {"3.0 unmapped",
         0x300,
         CRAM_UNMAPPED_SLICE,
         itf8(4) + ltf8(9) + itf8(3) + ids + md5,
         true,
         -1,
         0,
         0,
         4,
         9,
         3,
         {11, 12},
         -1,
         md5},
        {"cut inside the MD5", 0x300, CRAM_MAPPED_SLICE,
         itf8(2) + itf8(100) + itf8(50) + itf8(7) + ltf8(0) + itf8(3) + ids + itf8(-1) + md5.substr(0, 9), false},
        {"content ids beyond the block", 0x300, CRAM_MAPPED_SLICE,
         itf8(2) + itf8(100) + itf8(50) + itf8(7) + ltf8(0) + itf8(3) + itf8(1000000), false},
        {"negative record count", 0x300, CRAM_UNMAPPED_SLICE, itf8(-4) + ltf8(9) + itf8(3) + ids + md5, false},
        {"not a slice header block", 0x300, CRAM_EXTERNAL, itf8(4) + ltf8(9) + itf8(3) + ids + md5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cram_fd fd{};
        fd.version = c.version;
        cram_block* b = blockOf(c.type, c.block);
        cram_slice_header* h = cram_decode_slice_header(&fd, b);
        cram_block_free(b);
        EXPECT_EQ(h != nullptr, c.ok);
        EXPECT_EQ(fd.err, c.ok ? 0 : CRAM_ERR_IO);
        if (!h) continue;
        EXPECT_EQ(h->content_type, c.type);
        EXPECT_EQ(h->ref_seq_id, c.ref);
        EXPECT_EQ(h->ref_seq_start, c.start);
        EXPECT_EQ(h->ref_seq_span, c.span);
        EXPECT_EQ(h->num_records, c.records);
        EXPECT_EQ(h->record_counter, c.counter);
        EXPECT_EQ(h->num_blocks, c.blocks);
        EXPECT_EQ(std::vector<int32_t>(h->block_content_ids, h->block_content_ids + h->num_content_ids), c.ids);
        EXPECT_EQ(h->ref_base_id, c.embedded);
        EXPECT_EQ(Bytes(reinterpret_cast<char*>(h->md5), 16), c.md5);
        cram_slice_header_free(h);
    }
}

// Records of a slice whose counter is 1000, converted: stored and generated
// names (mates share the earlier one's), fields, aux data and RG.
TEST(CramRecord, ConvertToBam) {
    hdr_model* header = hdr_model_from_text("@SQ\tSN:c1\tLN:1000\n@RG\tID:g1\n@RG\tID:grp2\n", 0);
    ASSERT_NE(header, nullptr);
    cram_slice* s = cram_slice_new(CRAM_MAPPED_SLICE, 8);
    s->hdr->record_counter = 1000;
    append(s->name_blk, "readA");
    append(s->seqs_blk, "ACGTN");
    append(s->qual_blk, Bytes("\x1e\x1f\x20\x21\x22", 5));
    append(s->aux_blk, Bytes("NMC\x01", 4));
    s->cigar = static_cast<uint32_t*>(malloc(2 * sizeof(uint32_t)));
    s->cigar[0] = 3 << 4 | 0;  // 3M
    s->cigar[1] = 2 << 4 | 4;  // 2S
    s->ncigar = 2;

    const std::string longPrefix(300, 'p');
    struct Case {
        const char* what;
        int index;
        int32_t nameLength;
        int32_t mateIndex;
        int32_t readGroup;
        const char* prefix;
        int32_t seqOffset;
        std::string name;  // empty: not converted
        std::string aux;
    };
    const Case cases[] = {
        {"stored name and a read group", 0, 5, -1, 1, "x.cram", 0, "readA", Bytes("NMC\x01RGZgrp2\0", 12)},
        {"generated name", 1, 0, -1, -1, "x.cram", 0, "x.cram:1002", Bytes("NMC\x01", 4)},
        {"a later mate's name is its own", 2, 0, 5, 0, "x.cram", 0, "x.cram:1003", Bytes("NMC\x01RGZg1\0", 10)},
        {"an earlier mate's name is shared", 3, 0, 1, -1, "x.cram", 0, "x.cram:1002", Bytes("NMC\x01", 4)},
        {"a long prefix is cut", 4, 0, -1, -1, longPrefix.c_str(), 0, longPrefix.substr(0, 249) + ":1005",
         Bytes("NMC\x01", 4)},
        {"read group beyond the header's", 5, 0, -1, 2, "x.cram", 0, "", ""},
        {"read group below -1", 5, 0, -1, -2, "x.cram", 0, "", ""},
        {"bases beyond their block", 6, 0, -1, -1, "x.cram", 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cram_fd fd{};
        fd.version = 0x300;
        fd.prefix = const_cast<char*>(c.prefix);
        cram_record r{};
        r.ref_index = 0;
        r.bam_flags = 0x63;
        r.read_length = 5;
        r.align_start = 100;
        r.align_end = 102;
        r.read_group = c.readGroup;
        r.name_length = c.nameLength;
        r.mate_index = c.mateIndex;
        r.mate_ref_index = 0;
        r.mate_start = 200;
        r.template_length = 105;
        r.aux_length = 4;
        r.seq_offset = c.seqOffset;
        r.cigar_count = 2;
        r.map_quality = 37;
        bam1_t b{};
        const int size = cram_to_bam(header, &fd, s, &r, c.index, &b);
        if (c.name.empty()) {
            EXPECT_EQ(size, -1);
            EXPECT_EQ(fd.err, CRAM_ERR_IO);
            free(b.data);
            continue;
        }
        ASSERT_EQ(size, b.data_len);
        EXPECT_EQ(fd.err, 0);
        EXPECT_EQ(std::string(bam_qname(&b)), c.name);
        EXPECT_EQ(b.core.flag, 0x63);
        EXPECT_EQ(b.core.pos, 99);
        EXPECT_EQ(b.core.mpos, 199);
        EXPECT_EQ(b.core.isize, 105);
        EXPECT_EQ(b.core.mapq, 37);
        ASSERT_EQ(b.core.n_cigar, 2);
        uint32_t cigar[2];
        memcpy(cigar, bam_cigar(&b), sizeof cigar);
        EXPECT_EQ(cigar[1], uint32_t(2 << 4 | 4));
        EXPECT_EQ(bam_seq(&b)[0], 0x12);  // A, C
        EXPECT_EQ(bam_qual(&b)[4], 0x22);
        EXPECT_EQ(b.l_aux, int32_t(c.aux.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bam_aux(&b)), size_t(b.l_aux)), c.aux);
        EXPECT_EQ(bam_aux(&b) + b.l_aux, b.data + b.data_len);
        free(b.data);
    }
    cram_slice_free(s);
    hdr_model_release(header);
}

}  // namespace CramRecord_test
