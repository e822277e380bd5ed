#pragma once
// Test helpers of the CRAM file layer: raw bytes of containers and blocks
// as the format lays them out (for damaged and hand-made files), and a walk
// over every container and block of a file that reports how it ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/Crc32.h"
#include "readdata/cram/codec/itf8.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_file.h"

namespace cram_walk {

inline std::string itf8(int32_t v) {
    uint8_t b[kItf8MaxBytes];
    return std::string(reinterpret_cast<char*>(b), size_t(itf8_store(v, b)));
}

inline std::string ltf8(int64_t v) {
    uint8_t b[kLtf8MaxBytes];
    return std::string(reinterpret_cast<char*>(b), size_t(ltf8_store(v, b)));
}

inline std::string le32(uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    return std::string(b, 4);
}

inline uint32_t crcOf(const std::string& s) { return crc32Update(0, s.data(), s.size()); }

// A block of a 2.x (no CRC) or 3.x file.
inline std::string rawBlock(int major, int method, int type, int32_t id, int32_t comp, int32_t uncomp,
                            const std::string& data) {
    std::string b = std::string(1, char(method)) + char(type) + itf8(id) + itf8(comp) + itf8(uncomp) + data;
    return major >= 3 ? b + le32(crcOf(b)) : b;
}

struct ContainerFields {
    int32_t length = 0;
    int32_t ref = 0, start = 1, span = 100, records = 1;
    int64_t counter = 0, bases = 100;
    int32_t blocks = 1;
    std::vector<int32_t> landmarks = {0};
};

// A container header of a 2.x or 3.x file.
inline std::string rawContainer(int major, const ContainerFields& f) {
    std::string h = le32(uint32_t(f.length)) + itf8(f.ref) + itf8(f.start) + itf8(f.span) + itf8(f.records) +
                    (major >= 3 ? ltf8(f.counter) : itf8(int32_t(f.counter))) + ltf8(f.bases) + itf8(f.blocks) +
                    itf8(int32_t(f.landmarks.size()));
    for (int32_t l : f.landmarks) h += itf8(l);
    return major >= 3 ? h + le32(crcOf(h)) : h;
}

// A whole file: definition, a header container holding `text` (RAW), the
// given data bytes, and the end-of-file container of the version.
inline std::string rawFile(int major, int minor, const std::string& text, const std::string& data) {
    std::string def = std::string("CRAM") + char(major) + char(minor) + std::string(20, '\0');
    const std::string body = le32(uint32_t(text.size())) + text;
    const std::string block =
        rawBlock(major, CRAM_RAW, CRAM_FILE_HEADER, 0, int32_t(body.size()), int32_t(body.size()), body);
    ContainerFields f;
    f.length = int32_t(block.size());
    f.ref = f.start = f.span = f.records = 0;
    f.bases = 0;
    const char eof3[] =
        "\x0f\x00\x00\x00\xff\xff\xff\xff\x0f\xe0\x45\x4f\x46\x00\x00\x00\x00\x01\x00\x05\xbd\xd9\x4f\x00\x01\x00\x06"
        "\x06\x01\x00\x01\x00\x01\x00\xee\x63\x01\x4b";
    const char eof2[] =
        "\x0b\x00\x00\x00\xff\xff\xff\xff\x0f\xe0\x45\x4f\x46\x00\x00\x00\x00\x01\x00\x00\x01\x00\x06\x06\x01\x00\x01"
        "\x00\x01\x00";
    return def + rawContainer(major, f) + block + data + (major >= 3 ? std::string(eof3, 38) : std::string(eof2, 30));
}

// One data container of a single RAW EXTERNAL block holding `payload`.
inline std::string rawDataContainer(int major, const std::string& payload, int64_t bases = 100) {
    const std::string block =
        rawBlock(major, CRAM_RAW, CRAM_EXTERNAL, 1, int32_t(payload.size()), int32_t(payload.size()), payload);
    ContainerFields f;
    f.length = int32_t(block.size());
    f.bases = bases;
    f.landmarks = {};
    return rawContainer(major, f) + block;
}

struct Walk {
    bool opened = false;
    bool complete = false;  // a clean end after every block expanded
    int err = 0;
    int eof = 0;
    int64_t records = 0;
    std::vector<std::string> blocks;  // expanded data
    std::string failure;              // the step that failed
    std::string messages;             // standard error
};

// Reads every container and block of the file and expands each block.
inline Walk walk(const std::string& path, bool ignoreCrc = false) {
    Walk w;
    testing::internal::CaptureStderr();
    cram_fd* fd = cram_file_open(path.c_str(), "rb");
    w.opened = fd != nullptr;
    if (!fd) w.failure = "open";
    if (fd && ignoreCrc) cram_option_set(fd, CRAM_OPT_IGNORE_CRC32, 1);
    while (fd && w.failure.empty()) {
        cram_container* c = cram_container_read(fd);
        if (!c) {
            if (fd->err) w.failure = "container";
            break;
        }
        w.records += c->num_records;
        int64_t used = 0;
        while (used < c->length) {
            cram_block* b = cram_block_read(fd);
            if (!b) {
                w.failure = "block";
                break;
            }
            used += cram_block_size(fd, b);
            if (cram_uncompress_block(b) != 0) {
                w.failure = std::string("expanding a ") + cram_method_name(b->method) + " block";
            } else {
                w.blocks.emplace_back(reinterpret_cast<const char*>(b->data), size_t(b->uncomp_size));
            }
            cram_block_free(b);
            if (!w.failure.empty()) break;
        }
        if (w.failure.empty() && used != c->length) w.failure = "container length";
        cram_container_free(c);
    }
    if (fd) {
        w.err = fd->err;
        w.eof = cram_file_eof(fd);
        w.complete = w.failure.empty() && w.err == 0 && w.eof == 1;
        cram_file_close(fd);
    }
    w.messages = testing::internal::GetCapturedStderr();
    return w;
}

}  // namespace cram_walk
