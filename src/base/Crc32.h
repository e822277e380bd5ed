#pragma once
// CRC-32 of the gzip and zlib formats (reflected polynomial 0xedb88320) and
// the texts of zlib's return codes. Combining two CRCs is zlib's
// crc32_combine.
#include <cstddef>
#include <cstdint>

// Continues `crc` over `len` bytes of `data`; start with 0. Equal to zlib's
// crc32() for every input.
uint32_t crc32Update(uint32_t crc, const void* data, size_t len);

// 1 "stream end", 2 "need dictionary", -1 the system text of errno ("file
// error" when errno is 0), -2 "stream error", -3 "data error", -4
// "insufficient memory", -5 "buffer error", -6 "incompatible version",
// anything else "".
const char* zlibErrorText(int code);
