#include "base/Crc32.h"

#include <libdeflate.h>
#include <string.h>

#include <cerrno>

uint32_t crc32Update(uint32_t crc, const void* data, size_t len) {
    // libdeflate picks a carry-less-multiplication routine when the
    // processor has one, and a table-driven one otherwise. It answers a null
    // buffer with its start value 0, which would drop the CRC so far (an
    // empty block's data is null).
    if (len == 0) return crc;
    return libdeflate_crc32(crc, data, len);
}

const char* zlibErrorText(int code) {
    switch (code) {
        case 1:
            return "stream end";
        case 2:
            return "need dictionary";
        case -1: {
            if (errno == 0) return "file error";
            thread_local char text[256];
            return strerror_r(errno, text, sizeof(text));
        }
        case -2:
            return "stream error";
        case -3:
            return "data error";
        case -4:
            return "insufficient memory";
        case -5:
            return "buffer error";
        case -6:
            return "incompatible version";
        default:
            return "";
    }
}
