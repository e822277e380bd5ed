/*
 * Compresses and expands whole memory buffers by handing each one to a codec library or to the
 * run-length coder. Gzip output at levels 1 to 9 comes from that coder or from libdeflate, with
 * zlib as the fallback for other levels. Exact gzip expansion tries libdeflate first and then the
 * growing zlib loop, whose result it accepts only at the expected length. The libdeflate objects
 * are kept per thread, so threads share none of them.
 */
#include "readdata/cram/codec/buffer_codecs.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Printer.h"
#include "readdata/cram/codec/rle_deflate.h"

namespace {

// zlib leaves msg null when it has no detail to give; zError then supplies the general text for
// the code.
const char* zlibText(const z_stream& s, int rc) { return s.msg ? s.msg : zError(rc); }

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The thread keeps ownership and frees the object when it ends, so callers must not free it or
// pass it to another thread. Null when the allocation failed, which gzip_expand_exact tests.
libdeflate_decompressor* threadInflater() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    return d.get();
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per level and thread, made on first use.
libdeflate_compressor* threadDeflater(int level) {
    // Indexed directly by level, so slot 0 stays empty.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c[10];
    if (level < 1 || level > 9) return nullptr;
    // A failed allocation leaves the slot null: this call returns null, which sends
    // gzip_compress_buffer on to zlib, and the next call tries again.
    if (!c[level]) c[level].reset(libdeflate_alloc_compressor(level));
    return c[level].get();
}

// Output room of a gzip stream.
size_t gzipRoom(size_t size) { return size_t(1.3 * double(size)) > 4096 ? size_t(1.3 * double(size)) : 4096; }

}  // namespace

// The size limit and the room must stay the same as in gzip_compress_buffer, or the two would
// disagree on which inputs fail.
size_t gzip_rle_compressed_size(const uint8_t* data, size_t size) {
    if (size > UINT_MAX / 2) return 0;
    return rle_deflate_gzip_size(data, size, gzipRoom(size));
}

uint8_t* gzip_compress_buffer(const uint8_t* data, size_t size, int level, int strategy, size_t* outSize) {
    // zlib counts in 32-bit units.
    if (size > UINT_MAX / 2) return nullptr;
    // 1000 bytes get the minimum of 4096, 10000 bytes get 13000. The largest accepted input needs
    // about 2.8 billion, which still fits the 32-bit avail_out below.
    const size_t room = gzipRoom(size);
    // Run-length coding through our own coder of zlib's stream.
    if (strategy == kGzipRle && level >= 1 && level <= 9) {
        uint8_t* rle = rle_deflate_gzip(data, size, level, room, outSize);
        if (!rle) printMessage("Deflate produced larger output than expected. Abort\n");
        return rle;
    }
    uint8_t* out = static_cast<uint8_t*>(malloc(room));
    if (!out) return nullptr;
    // The plain strategies at zlib's levels 1 to 9 through libdeflate, which
    // writes the same gzip format several times faster than zlib at a like
    // ratio; level 0 and levels zlib refuses stay with zlib.
    if (strategy != kGzipRle && level >= 1 && level <= 9) {
        if (libdeflate_compressor* c = threadDeflater(level)) {
            const size_t n = libdeflate_gzip_compress(c, data, size, out, room);
            // libdeflate returns 0 when the stream does not fit in the room; this is a failure,
            // not a reason to try zlib.
            if (n == 0) {
                printMessage("Deflate produced larger output than expected. Abort\n");
                free(out);
                return nullptr;
            }
            *outSize = n;
            return out;
        }
    }
    z_stream s;
    memset(&s, 0, sizeof s);
    // 15 is the largest window (32 KiB) and the added 16 selects the gzip wrapper instead of
    // zlib's own.
    int rc = deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 9, strategy);
    if (rc != Z_OK) {
        printMessage("zlib deflateInit2 error: %s\n", zlibText(s, rc));
        free(out);
        return nullptr;
    }
    s.next_in = const_cast<uint8_t*>(data);
    s.avail_in = uInt(size);
    s.next_out = out;
    s.avail_out = uInt(room);
    // All input is given at once with Z_FINISH, so only Z_STREAM_END means a complete stream; Z_OK
    // or Z_BUF_ERROR means the output room ran out.
    rc = deflate(&s, Z_FINISH);
    if (rc != Z_STREAM_END) {
        if (rc == Z_OK || rc == Z_BUF_ERROR)
            printMessage("Deflate produced larger output than expected. Abort\n");
        else
            printMessage("zlib deflate error: %s\n", zlibText(s, rc));
        deflateEnd(&s);
        free(out);
        return nullptr;
    }
    *outSize = s.total_out;
    deflateEnd(&s);
    return out;
}

uint8_t* gzip_expand_buffer(const uint8_t* data, size_t size, size_t* outSize, size_t limit) {
    if (size > UINT_MAX / 2) return nullptr;
    // The one byte beyond the limit lets a caller tell a stream that is too long from one that
    // ends exactly at the limit. The default limit, SIZE_MAX - 1, makes this SIZE_MAX without
    // wrapping.
    const size_t cap = limit + 1;
    // First guess: 1000 input bytes get 1300 bytes of room, or cap if that is smaller.
    size_t room = size_t(1.2 * double(size) + 100);
    if (room > cap) room = cap;
    uint8_t* out = static_cast<uint8_t*>(malloc(room));
    if (!out) return nullptr;
    z_stream s;
    memset(&s, 0, sizeof s);
    s.next_in = const_cast<uint8_t*>(data);
    s.avail_in = uInt(size);
    // Adding 32 makes zlib detect a gzip or zlib header by itself.
    int rc = inflateInit2(&s, 15 + 32);
    if (rc != Z_OK) {
        printMessage("zlib inflateInit error: %s\n", zlibText(s, rc));
        free(out);
        return nullptr;
    }
    size_t produced = 0;
    for (;;) {
        // Set anew on each pass because realloc may have moved the buffer.
        s.next_out = out + produced;
        s.avail_out = uInt(room - produced);
        rc = inflate(&s, Z_NO_FLUSH);
        produced = room - s.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            printMessage("zlib inflate error: %s\n", zlibText(s, rc));
            break;
        }
        if (s.avail_in == 0 || produced >= cap) break;
        // Z_BUF_ERROR with no output space left only asks for more room, which the growth below
        // provides.
        if (rc == Z_BUF_ERROR && s.avail_out != 0) break;  // no progress possible
        // Grow by the output rate so far applied to the input still left.
        const size_t used = size - s.avail_in;
        // If 400 of 1000 input bytes gave 1300 bytes, the other 600 are expected to give 1950;
        // with the extra 100, room grows from 1300 to 3350. The constant 100 ensures growth even
        // when nothing was produced yet.
        const double grow = used ? double(s.avail_in) / double(used) * double(produced) + 100 : 100;
        // Room has to fit zlib's 32-bit avail_out; growth past that ends the loop and keeps the
        // output made so far.
        if (grow > double(UINT_MAX) || room + size_t(grow) > UINT_MAX) {
            printMessage("zlib inflate error: %s\n", "output too large");
            break;
        }
        room = room + size_t(grow) > cap ? cap : room + size_t(grow);
        uint8_t* bigger = static_cast<uint8_t*>(realloc(out, room));
        if (!bigger) {
            inflateEnd(&s);
            free(out);
            return nullptr;
        }
        out = bigger;
    }
    inflateEnd(&s);
    *outSize = produced;
    return out;
}

uint8_t* gzip_expand_exact(const uint8_t* data, size_t size, size_t expected) {
    // malloc(0) may return null, which would look like a failed allocation.
    uint8_t* out = static_cast<uint8_t*>(malloc(expected ? expected : 1));
    if (!out) return nullptr;
    libdeflate_decompressor* d = threadInflater();
    size_t got = 0;
    // Because got is requested, libdeflate reports success for a stream shorter than expected too,
    // so the length is compared as well.
    if (d && size >= 2 && data[0] == 0x1f && data[1] == 0x8b &&
        libdeflate_gzip_decompress(d, data, size, out, expected, &got) == LIBDEFLATE_SUCCESS && got == expected)
        return out;
    free(out);
    // A zlib stream, several members, or damage: the general path decides.
    out = gzip_expand_buffer(data, size, &got, expected);
    // The general path also returns partial output after an error, so this comparison is what
    // rejects it. With expected = 100, a stream of 150 bytes stops at 101 and is refused here.
    if (out && got != expected) {
        free(out);
        out = nullptr;
    }
    return out;
}

uint8_t* bzip2_compress_buffer(const uint8_t* data, size_t size, int level, size_t* outSize) {
    if (size > UINT_MAX / 2) return nullptr;
    // libbz2 asks for 1% more than the input plus 600 bytes for its worst case: 100000 bytes get
    // 101600.
    unsigned room = unsigned(1.01 * double(size) + 600);
    char* out = static_cast<char*>(malloc(room));
    if (!out) return nullptr;
    const int blockSize = level < 1 ? 1 : level > 9 ? 9 : level;
    // room goes in as the capacity and comes back as the length written.
    if (BZ2_bzBuffToBuffCompress(out, &room, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), unsigned(size),
                                 blockSize, 0, 30) != BZ_OK) {
        free(out);
        return nullptr;
    }
    *outSize = room;
    return reinterpret_cast<uint8_t*>(out);
}

uint8_t* bzip2_expand_exact(const uint8_t* data, size_t size, size_t expected) {
    // libbz2 counts in unsigned int; larger sizes would be cut by the casts below.
    if (size > UINT_MAX || expected > UINT_MAX) return nullptr;
    char* out = static_cast<char*>(malloc(expected ? expected : 1));
    if (!out) return nullptr;
    unsigned got = unsigned(expected);
    // A stream longer than expected fails inside the library for lack of room; a shorter one
    // succeeds there and is caught by comparing got.
    if (BZ2_bzBuffToBuffDecompress(out, &got, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), unsigned(size), 0,
                                   0) != BZ_OK ||
        got != expected) {
        free(out);
        return nullptr;
    }
    return reinterpret_cast<uint8_t*>(out);
}

uint8_t* lzma_compress_buffer(const uint8_t* data, size_t size, int level, size_t* outSize) {
    // The bound is 0 when the input is too large for liblzma to encode in one call.
    const size_t room = lzma_stream_buffer_bound(size);
    if (room == 0) return nullptr;
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, uint32_t(level < 0 ? 0 : level > 9 ? 9 : level))) return nullptr;
    // A dictionary beyond the input buys nothing and costs every reader
    // memory (the presets 8 and 9 ask for 64 MiB).
    if (options.dict_size > size) options.dict_size = size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : uint32_t(size);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t* out = static_cast<uint8_t*>(malloc(room));
    if (!out) return nullptr;
    size_t pos = 0;
    if (lzma_stream_buffer_encode(const_cast<lzma_filter*>(filters), LZMA_CHECK_CRC32, nullptr, data, size, out, &pos,
                                  room) != LZMA_OK) {
        free(out);
        return nullptr;
    }
    *outSize = pos;
    return out;
}

uint8_t* lzma_expand_buffer(const uint8_t* data, size_t size, size_t* outSize, size_t limit) {
    lzma_stream s = LZMA_STREAM_INIT;
    // Room for the largest dictionary of the presets (level 9: 64 MiB, about
    // 65 MB of decoder memory), which other writers use at their highest
    // level; anything asking for more is refused.
    lzma_ret r = lzma_stream_decoder(&s, lzma_easy_decoder_memusage(9), 0);
    if (r != LZMA_OK) {
        printMessage("r=%d\n", int(r));
        return nullptr;
    }
    size_t room = 0, produced = 0;
    uint8_t* out = nullptr;
    s.next_in = data;
    s.avail_in = size;
    lzma_action action = LZMA_RUN;
    for (;;) {
        // Room grows whenever it is smaller than the input still to come.
        if (room - produced < s.avail_in || room == produced) {
            // The first pass always comes here, with out null so that realloc allocates: 1000
            // input bytes get 36768 bytes of room.
            room += 4 * s.avail_in + 32768;
            uint8_t* bigger = static_cast<uint8_t*>(realloc(out, room));
            if (!bigger) {
                lzma_end(&s);
                free(out);
                return nullptr;
            }
            out = bigger;
        }
        s.next_out = out + produced;
        s.avail_out = room - produced;
        r = lzma_code(&s, action);
        produced = room - s.avail_out;
        if (r == LZMA_STREAM_END) break;
        // The limit is tested after each step, so output can pass it by no more than the room
        // already allocated. Under LZMA_FINISH a truncated stream ends here, once liblzma reports
        // that it can make no progress.
        if (r != LZMA_OK || produced > limit) {
            if (action == LZMA_RUN) printMessage("mem=%ldd\n", long(lzma_memusage(&s)));
            printMessage("r=%d\n", int(r));
            lzma_end(&s);
            free(out);
            return nullptr;
        }
        // The input used up: finish the stream (an input cut inside it
        // then fails).
        if (s.avail_in == 0) action = LZMA_FINISH;
    }
    lzma_end(&s);
    // The loop leaves at the stream's end before its own limit test, so the output of the last
    // step is checked here.
    if (produced > limit) {
        free(out);
        return nullptr;
    }
    *outSize = produced;
    return out;
}
