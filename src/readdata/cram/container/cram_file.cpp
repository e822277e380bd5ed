/*
 * Reads and writes the framing of a CRAM file: file definition, header text, container headers and
 * blocks, plus the reference table and the options of an open file. cram_file_attach sets the
 * defaults and, when reading, loads the definition first, because its version decides how all
 * later fields are laid out. After that cram_container_read and cram_block_read advance through
 * the one handle in the file's order, and their writing twins must keep the same field order.
 * Errors collect as bits in the file's err while functions return null or -1. cram_file_close
 * writes pending data and the end container before it releases everything.
 */
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_index.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Crc32.h"
#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/cram/codec/itf8.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_digests.h"
#include "readdata/cram/container/cram_encode.h"
#include "readdata/cram/container/cram_record.h"
#include "readdata/cram/container/ioh.h"
#include "readdata/cram/container/pools.h"

namespace {

// The end-of-file containers, byte for byte.
const uint8_t kEof3[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
                           0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
                           0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
// cram_file_close writes this one for every version below 3, 1.0 included, which is why
// cram_container_read compares 1.x headers with it.
const uint8_t kEof2[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46, 0x00, 0x00,
                           0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

// Data of a block is read in pieces of this size, so a damaged size field
// costs no more memory than the file really holds.
constexpr size_t kReadPiece = size_t(1) << 20;

// The version is held as major << 8 | minor, so 2.1 is 0x201 and the low byte gives 1.
int minor(const cram_fd* fd) { return fd->version & 0xff; }

// 2.1 and 3.x files must end with the end-of-file container.
bool needsEofContainer(const cram_fd* fd) { return cram_major(fd) >= 3 || (cram_major(fd) == 2 && minor(fd) >= 1); }

std::string pathOf(const cram_fd* fd) { return fd->path ? displayName(fd->path) : "(unnamed)"; }

// Reads fields of a header from the file and keeps their bytes as read (for
// the CRC32). A short read fails the whole reader.
struct FieldReader {
    // The handle is borrowed from the file, so a reader can be dropped at any point without
    // cleaning up.
    explicit FieldReader(cram_fd* f) : fd(f) {}
    cram_fd* fd;
    std::vector<uint8_t> bytes;
    // Once false it stays false, and later fields read nothing and come out as 0. A caller may
    // therefore read a whole header and test this once, but must not use the values before that
    // test.
    bool ok = true;

    // Grows the buffer before reading into it, so after a short read the tail holds zeros and the
    // bytes mean something only while ok is true. Growing can move the buffer: don't keep pointers
    // into it across calls.
    bool raw(size_t n) {
        if (!ok) return false;
        const size_t at = bytes.size();
        bytes.resize(at + n);
        if (ioh_read(bytes.data() + at, 1, n, fd->fp) != n) ok = false;
        return ok;
    }
    // The first byte tells how long the number is. Once the rest has been read, the number is the
    // last n bytes of the buffer: for a three-byte value one byte is read, then two, and decoding
    // starts at size - 3.
    int32_t itf8() {
        if (!raw(1)) return 0;
        const int n = itf8_length(bytes.back());
        if (n > 1 && !raw(size_t(n - 1))) return 0;
        int32_t v = 0;
        itf8_load(bytes.data() + bytes.size() - n, size_t(n), &v);
        return v;
    }
    int64_t ltf8() {
        if (!raw(1)) return 0;
        const int n = ltf8_length(bytes.back());
        if (n > 1 && !raw(size_t(n - 1))) return 0;
        int64_t v = 0;
        ltf8_load(bytes.data() + bytes.size() - n, size_t(n), &v);
        return v;
    }
    // Stored little-endian with a fixed width, whatever the host's byte order. The four bytes join
    // the buffer too, so a checksum field read this way must be kept out of the range it covers.
    int32_t int32() {
        if (!raw(4)) return 0;
        return int32_t(getLE32(bytes.data() + bytes.size() - 4));
    }
    uint8_t byte() {
        if (!raw(1)) return 0;
        return bytes.back();
    }
};

// Appends fields of a header to a buffer.
struct FieldWriter {
    // The header is gathered here first so that its CRC32 can be taken over exactly the bytes that
    // go out, and so that its size is known before writing.
    std::vector<uint8_t> bytes;
    void itf8(int32_t v) {
        uint8_t b[kItf8MaxBytes];
        bytes.insert(bytes.end(), b, b + itf8_store(v, b));
    }
    void ltf8(int64_t v) {
        uint8_t b[kLtf8MaxBytes];
        bytes.insert(bytes.end(), b, b + ltf8_store(v, b));
    }
    void int32(int32_t v) {
        uint8_t b[4];
        putLE32(b, uint32_t(v));
        bytes.insert(bytes.end(), b, b + 4);
    }
    void byte(uint8_t v) { bytes.push_back(v); }
};

// On failure both errno and the I/O bit are recorded in the file, so callers only pass the result
// on. With n 0 the data pointer isn't looked at and may be null, as it is for an empty block.
bool writeAll(cram_fd* fd, const void* data, size_t n) {
    if (n == 0) return true;
    if (ioh_write(data, 1, n, fd->fp) != n) {
        fd->err_errno = errno;
        cram_set_err(fd, CRAM_ERR_IO);
        return false;
    }
    return true;
}

// The copy comes from malloc and must go to free. Null comes back for null input as well as for
// lack of memory, so callers that need to tell the two apart pass a non-null string.
char* copyText(const char* s) {
    if (!s) return nullptr;
    const size_t n = strlen(s);
    char* c = static_cast<char*>(malloc(n + 1));
    if (c) memcpy(c, s, n + 1);
    return c;
}

// Derives the lookup tables from the file's version, so it has to run again whenever the version
// changes, as setVersion does.
void fillCodeTables(cram_fd* fd) {
    // The two base tables differ in how they treat N: base_code gives it 4 like every other
    // character outside ACGT, while base_code_n keeps N at 4 and gives the others 5.
    memset(fd->base_code, 4, sizeof fd->base_code);
    memset(fd->base_code_n, 5, sizeof fd->base_code_n);
    const char* bases = "ACGT";
    for (int i = 0; i < 4; ++i) {
        // Setting bit 0x20 turns an ASCII capital into its small letter ('A' 0x41 to 'a' 0x61), so
        // both cases get the same code.
        fd->base_code[uint8_t(bases[i])] = fd->base_code[uint8_t(bases[i] | 0x20)] = uint8_t(i);
        fd->base_code_n[uint8_t(bases[i])] = fd->base_code_n[uint8_t(bases[i] | 0x20)] = uint8_t(i);
    }
    fd->base_code_n[uint8_t('N')] = fd->base_code_n[uint8_t('n')] = 4;
    // Four letters for each reference base in the order A, C, G, T, N: the bases other than the
    // reference itself. Row 0 (A) is CGTN, codes 1, 2, 3, 4; row 4 (N) is ACGT, codes 0 to 3. The
    // order fixes the substitution codes, so it must not be rearranged.
    const char* subs = "CGTNAGTNACTNACGNACGT";
    for (int r = 0; r < 5; ++r)
        for (int k = 0; k < 4; ++k) fd->sub_code[r][k] = fd->base_code_n[uint8_t(subs[r * 4 + k])];
    if (cram_major(fd) == 1) {
        // Pairs of a 1.x flag bit and the BAM bit it corresponds to. Flag 5 (1 and 4) becomes
        // 0x400 | 0x100 = 0x500 and maps back to 5. BAM bits 0x8, 0x20 and 0x800 have no partner
        // here and drop out of bam_to_flag.
        static const int kBits[9][2] = {{1, 0x400}, {2, 0x200}, {4, 0x100}, {8, 0x80}, {16, 0x40},
                                        {32, 0x10}, {64, 0x4},  {128, 0x2}, {256, 0x1}};
        for (int f = 0; f < 512; ++f) {
            int bam = 0;
            for (const auto& b : kBits)
                if (f & b[0]) bam |= b[1];
            fd->flag_to_bam[f] = bam;
        }
        for (int bam = 0; bam < 4096; ++bam) {
            int f = 0;
            for (const auto& b : kBits)
                if (bam & b[1]) f |= b[0];
            fd->bam_to_flag[bam] = f;
        }
    } else {
        // From 2.0 on both tables are the identity, so code that goes through them needs no test
        // of the version.
        for (int f = 0; f < 512; ++f) fd->flag_to_bam[f] = f;
        for (int bam = 0; bam < 4096; ++bam) fd->bam_to_flag[bam] = bam;
    }
}

// Reads n bytes and drops them; false on a short read.
bool skipBytes(cram_fd* fd, int64_t n) {
    // Works on handles that can't seek, since it only reads. A count of zero or less reads nothing
    // and succeeds.
    char buf[65536];
    while (n > 0) {
        const size_t piece = n > int64_t(sizeof buf) ? sizeof buf : size_t(n);
        if (ioh_read(buf, 1, piece, fd->fp) != piece) return false;
        n -= int64_t(piece);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- integers

int itf8_read(cram_fd* fd, int32_t* value) {
    // Returns the number of bytes consumed, or -1 with *value untouched. A failure after the first
    // byte leaves the handle inside the number, and no error bit is set here: that is up to the
    // caller.
    uint8_t b[kItf8MaxBytes];
    const int c = ioh_getc(fd->fp);
    if (c < 0) return -1;
    b[0] = uint8_t(c);
    const int n = itf8_length(b[0]);
    if (n > 1 && ioh_read(b + 1, 1, size_t(n - 1), fd->fp) != size_t(n - 1)) return -1;
    itf8_load(b, size_t(n), value);
    return n;
}

int int32_read(cram_fd* fd, int32_t* value) {
    uint8_t b[4];
    if (ioh_read(b, 1, 4, fd->fp) != 4) return -1;
    *value = int32_t(getLE32(b));
    return 4;
}

// Returns 4 like int32_read, so callers compare with the byte count instead of testing for 0.
int int32_write(cram_fd* fd, int32_t value) {
    uint8_t b[4];
    putLE32(b, uint32_t(value));
    return writeAll(fd, b, 4) ? 4 : -1;
}

// Makes room for `extra` bytes past the write position without moving that position. The total is
// held to INT32_MAX because block sizes are 32-bit fields in the file.
int cram_block_reserve(cram_block* b, size_t extra) {
    if (!b || b->byte + extra > size_t(INT32_MAX)) return -1;
    if (b->byte + extra <= b->alloc) return 0;
    // Capacity doubles from 64, so repeated small appends cost few reallocations: an empty block
    // asked for 100 bytes goes 64, 128 and gets 128.
    size_t cap = b->alloc ? b->alloc : 64;
    while (cap < b->byte + extra) cap *= 2;
    // The result goes to a local first: when realloc fails the old buffer is still valid and the
    // block still owns it.
    uint8_t* data = static_cast<uint8_t*>(realloc(b->data, cap));
    if (!data) return -1;
    b->data = data;
    b->alloc = cap;
    return 0;
}

// While a block is being filled, byte is its write position and uncomp_size is kept equal to it,
// so the block needs no closing step before it is compressed or written. On failure the block is
// unchanged.
int cram_block_append(cram_block* b, const void* data, size_t n) {
    if (cram_block_reserve(b, n) != 0) return -1;
    if (n) memcpy(b->data + b->byte, data, n);
    b->byte += n;
    b->uncomp_size = int32_t(b->byte);
    return 0;
}

// Reserves the longest possible encoding, since the real length is known only once the value has
// been stored.
int itf8_append(cram_block* b, int32_t value) {
    if (cram_block_reserve(b, kItf8MaxBytes) != 0) return -1;
    b->byte += size_t(itf8_store(value, b->data + b->byte));
    b->uncomp_size = int32_t(b->byte);
    return 0;
}

int int32_append(cram_block* b, int32_t value) {
    if (cram_block_reserve(b, 4) != 0) return -1;
    putLE32(b->data + b->byte, uint32_t(value));
    b->byte += 4;
    b->uncomp_size = int32_t(b->byte);
    return 0;
}

// On a block that was read, byte is the read position and uncomp_size the end, the reverse of the
// appending functions. With fewer than four bytes left nothing is consumed and *value stays as it
// was.
int int32_take(cram_block* b, int32_t* value) {
    if (b->uncomp_size < 0 || b->byte + 4 > size_t(b->uncomp_size)) return -1;
    *value = int32_t(getLE32(b->data + b->byte));
    b->byte += 4;
    return 0;
}

const char* cram_method_name(int method) {
    switch (method) {
        case CRAM_RAW:
            return "RAW";
        case CRAM_GZIP:
            return "GZIP";
        case CRAM_BZIP2:
            return "BZIP2";
        case CRAM_LZMA:
            return "LZMA";
        case CRAM_RANS0:
            return "RANS0";
        case CRAM_RANS1:
            return "RANS1";
        case CRAM_GZIP_RLE:
            return "GZIP_RLE";
        default:
            return "?";
    }
}

// The names stand in the order of the content type numbers 0 to 5, which index the array directly.
const char* cram_content_type_name(int type) {
    static const char* const kNames[] = {"FILE_HEADER",    "COMPRESSION_HEADER", "MAPPED_SLICE",
                                         "UNMAPPED_SLICE", "EXTERNAL",           "CORE"};
    return type >= 0 && type <= 5 ? kNames[type] : "?";
}

// ---------------------------------------------------------------- blocks

cram_block* cram_block_new(int32_t content_type, int32_t content_id) {
    // Zeroed memory gives a block with no buffer and both sizes 0, which cram_block_reserve and
    // cram_block_free accept as it is.
    cram_block* b = static_cast<cram_block*>(calloc(1, sizeof(cram_block)));
    if (!b) return nullptr;
    b->method = b->orig_method = CRAM_RAW;
    b->content_type = content_type;
    b->content_id = content_id;
    // Byte 0 with bit 7 is the start position of a block; cram_block_read leaves a block it
    // returns in the same state.
    b->bit = 7;
    return b;
}

void cram_block_free(cram_block* b) {
    if (!b) return;
    free(b->data);
    free(b);
}

// The bytes a block takes in the file, matching what cram_write_block puts out; a new field must
// be added to both. A raw 3.0 block of 100 bytes with id 0 takes 100 + 2 (method and type) + 3
// (one byte per number) + 4 (CRC32) = 109.
int64_t cram_block_size(const cram_fd* fd, const cram_block* b) {
    const int64_t data = b->method == CRAM_RAW ? b->uncomp_size : b->comp_size;
    return data + 2 + itf8_size(b->content_id) + itf8_size(b->comp_size) + itf8_size(b->uncomp_size) +
           (cram_major(fd) >= 3 ? 4 : 0);
}

// Returns a block the caller owns, with its data still compressed, or null with an error bit set
// and nothing left to free. The handle then stands somewhere inside the block, so reading on
// without a seek makes no sense.
cram_block* cram_block_read(cram_fd* fd) {
    FieldReader r(fd);
    const uint8_t method = r.byte();
    const uint8_t type = r.byte();
    const int32_t id = r.itf8();
    const int32_t comp = r.itf8();
    const int32_t uncomp = r.itf8();
    if (!r.ok) {
        printMessage("CRAM file %s ends inside a block header\n", pathOf(fd).c_str());
        cram_set_err(fd, CRAM_ERR_IO);
        return nullptr;
    }
    // Negative sizes must be refused before the casts to size_t below, which would turn them into
    // huge counts. A raw block is stored as it is, so its two sizes have to agree.
    if (comp < 0 || uncomp < 0 || (method == CRAM_RAW && comp != uncomp)) {
        printMessage("Malformed block in CRAM file %s: method %d, sizes %d and %d\n", pathOf(fd).c_str(), method, comp,
                     uncomp);
        cram_set_err(fd, CRAM_ERR_IO);
        return nullptr;
    }
    cram_block* b = cram_block_new(type, id);
    if (!b) {
        cram_set_err(fd, CRAM_ERR_MEMORY);
        return nullptr;
    }
    b->method = b->orig_method = method;
    b->comp_size = comp;
    b->uncomp_size = uncomp;
    const size_t size = size_t(method == CRAM_RAW ? uncomp : comp);
    // Grow with the bytes that really arrive.
    size_t got = 0;
    // An empty block never enters the loop and keeps a null data pointer. The buffer belongs to
    // the block after each step, so the error exits free it through cram_block_free.
    while (got < size) {
        const size_t piece = size - got < kReadPiece ? size - got : kReadPiece;
        uint8_t* data = static_cast<uint8_t*>(realloc(b->data, got + piece));
        if (!data) {
            cram_set_err(fd, CRAM_ERR_MEMORY);
            cram_block_free(b);
            return nullptr;
        }
        b->data = data;
        b->alloc = got + piece;
        if (ioh_read(b->data + got, 1, piece, fd->fp) != piece) {
            printMessage("CRAM file %s ends inside a block\n", pathOf(fd).c_str());
            cram_set_err(fd, CRAM_ERR_IO);
            cram_block_free(b);
            return nullptr;
        }
        got += piece;
    }
    if (cram_major(fd) >= 3) {
        uint8_t stored[4];
        if (ioh_read(stored, 1, 4, fd->fp) != 4) {
            printMessage("CRAM file %s ends inside a block\n", pathOf(fd).c_str());
            cram_set_err(fd, CRAM_ERR_IO);
            cram_block_free(b);
            return nullptr;
        }
        // The four bytes are consumed even when checks are turned off, otherwise the next block
        // would be read from the wrong place.
        b->crc32 = getLE32(stored);
        if (!fd->ignore_crc32) {
            // The checksum covers the header bytes exactly as they were read, then the stored
            // data, which is why the reader kept them.
            uint32_t crc = crc32Update(0, r.bytes.data(), r.bytes.size());
            crc = crc32Update(crc, b->data, size);
            if (crc != b->crc32) {
                printMessage("Block CRC32 failure\n");
                cram_set_err(fd, CRAM_ERR_IO);
                cram_block_free(b);
                return nullptr;
            }
        }
    }
    b->byte = 0;
    b->bit = 7;
    return b;
}

int cram_write_block(cram_fd* fd, cram_block* b) {
    FieldWriter w;
    // RANS1 and GZIP_RLE are told apart only in memory; in the file they carry the method numbers
    // of RANS0 and GZIP. The CRC32 below is taken over the mapped number, as a reader will see it.
    w.byte(uint8_t(b->method == CRAM_RANS1 ? CRAM_RANS0 : b->method == CRAM_GZIP_RLE ? CRAM_GZIP : b->method));
    w.byte(uint8_t(b->content_type));
    w.itf8(b->content_id);
    w.itf8(b->comp_size);
    w.itf8(b->uncomp_size);
    const size_t size = size_t(b->method == CRAM_RAW ? b->uncomp_size : b->comp_size);
    // Refused before the first write, so that no header goes out without its data.
    if (size > 0 && !b->data) return -1;
    if (!writeAll(fd, w.bytes.data(), w.bytes.size()) || !writeAll(fd, b->data, size)) return -1;
    if (cram_major(fd) >= 3) {
        uint32_t crc = crc32Update(0, w.bytes.data(), w.bytes.size());
        crc = crc32Update(crc, b->data, size);
        b->crc32 = crc;
        uint8_t out[4];
        putLE32(out, crc);
        if (!writeAll(fd, out, 4)) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- containers

cram_container* cram_container_new(int32_t records_per_slice, int32_t slices) {
    // A container without record slots would be filled past its end.
    if (records_per_slice < 1 || slices < 1 || int64_t(records_per_slice) * slices > INT32_MAX) return nullptr;
    // Zeroed memory lets cram_container_free run on a half-built container, as happens when a
    // method choice can't be allocated.
    cram_container* c = static_cast<cram_container*>(calloc(1, sizeof(cram_container)));
    if (!c) return nullptr;
    c->curr_ref = -2;
    c->max_rec = records_per_slice;
    c->slices_per_container = slices;
    // Cannot overflow: the check at the top computed the same product in 64 bits.
    c->max_c_rec = records_per_slice * slices;
    c->max_slice = slices;
    c->sorted = 1;
    for (int i = 0; i < kCramMethodChoices; ++i) {
        c->choice[i] = cram_method_choice_new();
        if (!c->choice[i]) {
            cram_container_free(c);
            return nullptr;
        }
        // Each slice compresses a block of each kind at most once.
        c->choice[i]->later_uses = slices;
    }
    return c;
}

// Accepts null and partly filled containers. max_slice must match the length of the slices array.
// The single slice and the array's entries are each freed, so a slice may be held in one of the
// two places but not in both.
void cram_container_free(cram_container* c) {
    if (!c) return;
    free(c->landmark);
    cram_compression_header_free(c->comp_hdr);
    cram_block_free(c->comp_hdr_block);
    cram_slice_free(c->slice);
    if (c->slices)
        for (int32_t i = 0; i < c->max_slice; ++i) cram_slice_free(c->slices[i]);
    free(c->slices);
    for (cram_method_choice* m : c->choice) cram_method_choice_free(m);
    cram_enc_container_free(c->enc);
    free(c);
}

// Reads one container header and leaves the handle at its first block. Null means the end or an
// error: cram_file_eof tells how the file ended, and the error bits, cleared on entry, tell what
// failed. The caller owns the result.
cram_container* cram_container_read(cram_fd* fd) {
    fd->err = 0;
    fd->eof = 0;
    // Taken before the first byte is read, so file_pos is the start of the container header, not
    // of its blocks.
    const long pos = ioh_tell(fd->fp);
    FieldReader r(fd);
    int32_t length;
    if (cram_major(fd) == 1) {
        // The first byte is read by hand so that a file ending exactly here goes to at_end, while
        // one ending later in the header is an error. In 1.x the length is an ITF8 number.
        const int c = ioh_getc(fd->fp);
        if (c < 0) goto at_end;
        r.bytes.push_back(uint8_t(c));
        const int n = itf8_length(uint8_t(c));
        if (n > 1) r.raw(size_t(n - 1));
        length = 0;
        if (r.ok) itf8_load(r.bytes.data(), r.bytes.size(), &length);
    } else {
        uint8_t b[4];
        const size_t got = ioh_read(b, 1, 4, fd->fp);
        // No byte at all is a proper end of the data; one to three bytes are a cut header, which
        // ok carries to the check below. The bytes go into the reader because the CRC32 covers
        // them too.
        if (got == 0) goto at_end;
        r.bytes.assign(b, b + got);
        r.ok = got == 4;
        length = r.ok ? int32_t(getLE32(b)) : 0;
    }
    {
        // The enclosing braces keep these variables out of the scope of at_end, since C++ doesn't
        // allow a goto to jump forward over an initialisation. Reading into a local also means the
        // early error returns have nothing to free.
        cram_container c0{};
        c0.length = length;
        c0.ref_seq_id = r.itf8();
        c0.ref_seq_start = r.itf8();
        c0.ref_seq_span = r.itf8();
        c0.num_records = r.itf8();
        // The record counter doesn't exist in 1.x, is a 32-bit number in 2.x and a 64-bit one from
        // 3.0; the base count came with 2.0. cram_container_write has to follow the same cases.
        if (cram_major(fd) == 2) {
            c0.record_counter = r.itf8();
        } else if (cram_major(fd) >= 3) {
            c0.record_counter = r.ltf8();
        }
        if (cram_major(fd) >= 2) c0.num_bases = r.ltf8();
        c0.num_blocks = r.itf8();
        c0.num_landmarks = r.itf8();
        if (!r.ok) {
            printMessage("CRAM file %s ends inside a container header\n", pathOf(fd).c_str());
            cram_set_err(fd, CRAM_ERR_IO);
            return nullptr;
        }
        // The end-of-file container has the 2.x layout in every version;
        // read as 1.x its record count comes out as -1.
        if (cram_major(fd) == 1 && c0.num_records < 0 && r.bytes.size() <= sizeof kEof2 &&
            memcmp(r.bytes.data(), kEof2, r.bytes.size()) == 0 && r.raw(sizeof kEof2 - r.bytes.size()) &&
            memcmp(r.bytes.data(), kEof2, sizeof kEof2) == 0) {
            // Its block is among the bytes just read.
            c0.length = 0;
            // These are the values the empty_container test below looks for, so the end of a 1.x
            // file that carries this container is reported like that of newer versions.
            c0.ref_seq_id = -1;
            c0.ref_seq_start = kCramEofStart;
            c0.num_records = 0;
            c0.num_blocks = 0;
            c0.num_landmarks = 0;
        }
        // Every landmark points at a slice header block inside the
        // container, so there are fewer of them than bytes.
        if (c0.length < 0 || c0.num_records < 0 || c0.num_blocks < 0 || c0.num_landmarks < 0 ||
            c0.num_landmarks > c0.length) {
            printMessage("Malformed container header in CRAM file %s\n", pathOf(fd).c_str());
            cram_set_err(fd, CRAM_ERR_IO);
            return nullptr;
        }
        // Landmarks are collected as they arrive: a damaged count costs no
        // more memory than the file holds.
        std::vector<int32_t> landmarks;
        // Stops at the first short read; the check of ok after the CRC32 then rejects the
        // container.
        for (int32_t i = 0; i < c0.num_landmarks && r.ok; ++i) landmarks.push_back(r.itf8());
        cram_container* c = static_cast<cram_container*>(calloc(1, sizeof(cram_container)));
        if (!c) {
            cram_set_err(fd, CRAM_ERR_MEMORY);
            return nullptr;
        }
        *c = c0;
        if (r.ok && c->num_landmarks > 0) {
            c->landmark = static_cast<int32_t*>(malloc(sizeof(int32_t) * size_t(c->num_landmarks)));
            if (!c->landmark) {
                fd->err_errno = errno;
                cram_set_err(fd, CRAM_ERR_MEMORY);
                free(c);
                return nullptr;
            }
            memcpy(c->landmark, landmarks.data(), sizeof(int32_t) * size_t(c->num_landmarks));
        }
        if (cram_major(fd) >= 3) {
            // Measured before the CRC32 field is read, because that read appends its own four
            // bytes to the buffer.
            const size_t covered = r.bytes.size();
            c->crc32 = uint32_t(r.int32());
            if (r.ok && !fd->ignore_crc32 && crc32Update(0, r.bytes.data(), covered) != c->crc32) {
                printMessage("Container header CRC32 failure\n");
                cram_set_err(fd, CRAM_ERR_IO);
                cram_container_free(c);
                return nullptr;
            }
        }
        // Catches a header cut within the landmarks or the CRC32. It must come before the loop
        // below, since in that case no landmark array was allocated although the count is set.
        if (!r.ok) {
            printMessage("CRAM file %s ends inside a container header\n", pathOf(fd).c_str());
            cram_set_err(fd, CRAM_ERR_IO);
            cram_container_free(c);
            return nullptr;
        }
        // A slice starts inside its container.
        for (int32_t i = 0; i < c->num_landmarks; ++i)
            if (c->landmark[i] < 0 || c->landmark[i] >= c->length) {
                printMessage("Malformed container header in CRAM file %s\n", pathOf(fd).c_str());
                cram_set_err(fd, CRAM_ERR_IO);
                cram_container_free(c);
                return nullptr;
            }
        c->file_pos = pos;
        // The length of the header itself. The first block lies at file_pos + offset, and the next
        // container at file_pos + offset + length.
        c->offset = int32_t(r.bytes.size());
        c->max_slice = c->num_landmarks;
        c->curr_slice = 0;
        c->curr_ref = c->ref_seq_id;
        // Stays set for the rest of the file once a single container spans several references.
        if (c->ref_seq_id == -2) fd->multi_ref_per_slice = 1;
        // Remembers whether the container just read was the end marker. It matters only if the
        // next call finds no more bytes, and is overwritten by each container read.
        fd->empty_container = c->num_records == 0 && c->ref_seq_id == -1 && c->ref_seq_start == kCramEofStart;
        cram_file_count(fd, CRAM_CONTAINERS, 1);
        return c;
    }

at_end:
    // 1 means the end came right after the end container, 2 that it came without one. Version 2.0
    // is always reported as 1; for 1.x a 2 stays but is not an error.
    fd->eof = fd->empty_container ? 1 : 2;
    if (fd->version == 0x200) fd->eof = 1;
    // 2.1 and 3.x files end with the end-of-file container: one cut at a
    // container boundary has lost data.
    if (fd->eof == 2 && needsEofContainer(fd)) {
        printMessage("CRAM file %s ends without its end-of-file container\n", pathOf(fd).c_str());
        cram_set_err(fd, CRAM_ERR_IO);
    }
    return nullptr;
}

// Length, block count and landmarks must be final before this call, as the header precedes the
// data they describe. Only the header is written; the blocks follow through cram_write_block.
int cram_container_write(cram_fd* fd, cram_container* c) {
    FieldWriter w;
    if (cram_major(fd) == 1)
        w.itf8(c->length);
    else
        w.int32(c->length);
    // A container over several references (-2) has no single position, so its start and span go
    // out as 0 whatever the fields hold.
    if (c->ref_seq_id == -2) {
        w.itf8(-2);
        w.itf8(0);
        w.itf8(0);
    } else {
        w.itf8(c->ref_seq_id);
        w.itf8(c->ref_seq_start);
        w.itf8(c->ref_seq_span);
    }
    w.itf8(c->num_records);
    if (cram_major(fd) == 2) w.itf8(int32_t(c->record_counter));
    if (cram_major(fd) >= 3) w.ltf8(c->record_counter);
    if (cram_major(fd) >= 2) w.ltf8(c->num_bases);
    w.itf8(c->num_blocks);
    w.itf8(c->num_landmarks);
    for (int32_t i = 0; i < c->num_landmarks; ++i) w.itf8(c->landmark[i]);
    // Covers every byte of the header before it, the length included, just as cram_container_read
    // checks it.
    if (cram_major(fd) >= 3) {
        c->crc32 = crc32Update(0, w.bytes.data(), w.bytes.size());
        w.int32(int32_t(c->crc32));
    }
    // Set as in reading, so a container just written also knows the size of its own header.
    c->offset = int32_t(w.bytes.size());
    return writeAll(fd, w.bytes.data(), w.bytes.size()) ? 0 : -1;
}

// ---------------------------------------------------------------- references

cram_refs* cram_refs_new() { return static_cast<cram_refs*>(calloc(1, sizeof(cram_refs))); }

// The table owns its names and entries but not the bridge, which is left alone here.
void cram_refs_free(cram_refs* refs) {
    if (!refs) return;
    for (int32_t i = 0; i < refs->count; ++i) free(refs->entries[i].name);
    free(refs->entries);
    free(refs);
}

// Appends the header's references after those already in the table: with 3 present, the header's
// first gets index 3. A null header or one without references changes nothing and counts as
// success.
int cram_refs_from_header(cram_refs* refs, const hdr_model* header) {
    if (!header || header->nref == 0) return 0;
    cram_ref_entry* e = static_cast<cram_ref_entry*>(
        realloc(refs->entries, sizeof(cram_ref_entry) * size_t(refs->count + header->nref)));
    if (!e) return -1;
    refs->entries = e;
    for (int32_t i = 0; i < header->nref; ++i) {
        char* name = copyText(header->ref[i].name);
        if (!name) {
            // The count has not been raised yet, so the table doesn't know these names and they
            // must be freed here. What it held before stays valid.
            for (int32_t j = 0; j < i; ++j) free(e[refs->count + j].name);
            return -1;
        }
        e[refs->count + i].name = name;
        e[refs->count + i].length = header->ref[i].len;
    }
    // Raised last, once every new entry is complete.
    refs->count += header->nref;
    return 0;
}

// A source passed by the caller wins over the one stored with the references. Having neither
// throws instead of returning null, so callers of cram_ref_get and cram_ref_release must expect an
// exception.
static cram_ref_source* sourceOf(cram_fd* fd, cram_ref_source* source) {
    if (!source && fd && fd->refs) source = fd->refs->bridge;
    if (!source) throw std::runtime_error(errorFormat("CramRef: missing reference"));
    return source;
}

char* cram_ref_get(cram_fd* fd, cram_ref_source* source, int32_t index, int64_t first, int64_t last,
                   int64_t* delivered) {
    if (delivered) *delivered = 0;
    // An unknown index or a reference without a name gives null with *delivered 0, in contrast to
    // a lack of any source, which throws.
    if (!fd->refs || index < 0 || index >= fd->refs->count || !fd->refs->entries[index].name) return nullptr;
    int64_t got = 0;
    // Only the start is shifted, from counting from 1 to counting from 0: bases 101 to 200 are
    // asked for as 100 and 200, a span of 100.
    char* piece = sourceOf(fd, source)->fetch(fd->refs->entries[index].name, first - 1, last, &got);
    if (delivered) *delivered = piece ? got : 0;
    return piece;
}

// Pass the same source as for cram_ref_get, so that the piece goes back to where it came from.
void cram_ref_release(cram_fd* fd, cram_ref_source* source, char* piece) {
    cram_ref_source* s = sourceOf(fd, source);
    if (piece) s->release(piece);
}

// ---------------------------------------------------------------- slice sizes

namespace {

// The buffer blocks whose sizes the totals follow, in slot order.
cram_block* const* sliceBuffers(const cram_slice* s, cram_block* out[kCramSliceBlockSlots]) {
    // The position in this list is the index into block_bytes. cram_slice_account and
    // cram_slice_presize both go through it, so a block's size is added to and taken from the same
    // total. Slots past the sixth are null and skipped.
    cram_block* const six[] = {s->seqs_blk, s->name_blk, s->qual_blk, s->base_blk, s->soft_blk, s->aux_blk};
    for (int i = 0; i < kCramSliceBlockSlots; ++i) out[i] = i < 6 ? six[i] : nullptr;
    return out;
}

}  // namespace

// Adds what a slice really used to the file's running totals, from which cram_slice_presize sizes
// later slices. byte must still be the fill of each block when this is called.
void cram_slice_account(cram_fd* fd, const cram_slice* s) {
    cram_slice_totals& t = fd->slice_totals;
    t.records += s->hdr ? s->hdr->num_records : 0;
    t.cigar_ops += s->ncigar;
    t.features += s->nfeatures;
    cram_block* b[kCramSliceBlockSlots];
    sliceBuffers(s, b);
    for (int i = 0; i < kCramSliceBlockSlots; ++i)
        if (b[i]) t.block_bytes[i] += int64_t(b[i]->byte);
}

// Gives a slice buffers of the size its record count suggests, to spare it repeated growing.
// Before any slice has been accounted there is nothing to go by, and the buffers grow on demand.
void cram_slice_presize(cram_fd* fd, cram_slice* s) {
    const cram_slice_totals& t = fd->slice_totals;
    const int64_t records = t.records.load();
    if (records <= 0 || !s->hdr || s->hdr->num_records <= 0) return;
    // The slice's share of all records so far, plus the margin. With 20000 records and 3000000
    // bytes in the totals, a slice of 10000 and margin 0.25 give f = 0.625 and ask for 1875000
    // bytes. The totals are loaded one after another while other slices may add to them, so this
    // is an estimate and must not be used as a bound.
    const double f = double(s->hdr->num_records) / double(records) * (1 + fd->slice_margin);
    if (!s->cigar) {
        const int64_t n = int64_t(double(t.cigar_ops.load()) * f);
        // The limit keeps the size in bytes within 32 bits as well as the count; a larger estimate
        // is dropped and the array starts empty.
        if (n > 0 && n < INT32_MAX / 4) {
            uint64_t got = 0;
            s->cigar = static_cast<uint32_t*>(buf_bin_take(cram_scratch_bin(), uint64_t(n) * sizeof(uint32_t), &got));
            // The capacity follows what the bin reports, not what was asked for, and is clamped
            // because the field has 32 bits.
            s->cigar_alloc = int32_t(std::min<uint64_t>(got / sizeof(uint32_t), INT32_MAX / 4));
        }
    }
    if (!s->features) {
        const int64_t n = int64_t(double(t.features.load()) * f);
        if (n > 0 && n < INT32_MAX / 32) {
            uint64_t got = 0;
            s->features =
                static_cast<cram_feature*>(buf_bin_take(cram_scratch_bin(), uint64_t(n) * sizeof(cram_feature), &got));
            s->afeatures = int32_t(std::min<uint64_t>(got / sizeof(cram_feature), INT32_MAX / 32));
        }
    }
    cram_block* b[kCramSliceBlockSlots];
    sliceBuffers(s, b);
    for (int i = 0; i < kCramSliceBlockSlots; ++i) {
        const int64_t n = int64_t(double(t.block_bytes[i].load()) * f);
        // A block that already has a buffer keeps it: replacing it would leak the old one and lose
        // its contents.
        if (!b[i] || b[i]->data || n <= 0 || n > INT32_MAX) continue;
        uint64_t got = 0;
        b[i]->data = static_cast<uint8_t*>(buf_bin_take(cram_scratch_bin(), uint64_t(n), &got));
        b[i]->alloc = size_t(std::min<uint64_t>(got, INT32_MAX));
    }
}

// ---------------------------------------------------------------- files

bool cram_version_supported(int majorVersion, int minorVersion) {
    // Governs reading. setVersion has its own list for writing, so a version added to one has to
    // be considered in the other.
    return (majorVersion == 1 && minorVersion == 0) || (majorVersion == 2 && minorVersion <= 1) ||
           (majorVersion == 3 && minorVersion == 0);
}

cram_file_def* cram_filedef_read(cram_fd* fd) {
    cram_file_def* def = static_cast<cram_file_def*>(calloc(1, sizeof(cram_file_def)));
    if (!def) {
        cram_set_err(fd, CRAM_ERR_MEMORY);
        return nullptr;
    }
    // The definition is 26 bytes in every version: 4 magic, 1 major, 1 minor, 20 file id. It is
    // taken apart by offset, so the struct's own layout doesn't matter.
    uint8_t b[26];
    if (ioh_read(b, 1, 26, fd->fp) != 26) {
        cram_set_err(fd, CRAM_ERR_IO);
        free(def);
        return nullptr;
    }
    memcpy(def->magic, b, 4);
    def->major_version = b[4];
    def->minor_version = b[5];
    memcpy(def->file_id, b + 6, 20);
    if (memcmp(def->magic, "CRAM", 4) != 0) {
        cram_set_err(fd, CRAM_ERR_FORMAT);
        free(def);
        return nullptr;
    }
    // Later versions bring codecs this reader lacks: refused here, before a
    // slice fails to decode.
    if (!cram_version_supported(def->major_version, def->minor_version)) {
        if (def->major_version > 3)
            printMessage("CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got %d.%d\n", def->major_version,
                         def->minor_version);
        cram_set_err(fd, CRAM_ERR_FORMAT);
        free(def);
        return nullptr;
    }
    // first_container starts at 0 and grows with each part read; after cram_header_read it is the
    // offset of the first data container.
    fd->first_container += 26;
    return def;
}

int cram_filedef_write(cram_fd* fd, const cram_file_def* def) {
    uint8_t b[26];
    memcpy(b, def->magic, 4);
    b[4] = def->major_version;
    b[5] = def->minor_version;
    memcpy(b + 6, def->file_id, 20);
    return writeAll(fd, b, 26) ? 0 : -1;
}

// Leaves the handle at the first data container and returns a model the caller owns. 1.x stores a
// length and plain text; later versions wrap the same two in the first block of a container of
// their own.
hdr_model* cram_header_read(cram_fd* fd) {
    std::string text;
    if (cram_major(fd) == 1) {
        int32_t n;
        if (int32_read(fd, &n) != 4 || n < 0) {
            cram_set_err(fd, CRAM_ERR_IO);
            return nullptr;
        }
        // Read in pieces: a damaged length costs no more than the file holds.
        for (int32_t got = 0; got < n;) {
            const int32_t piece = n - got < int32_t(kReadPiece) ? n - got : int32_t(kReadPiece);
            text.resize(size_t(got + piece));
            if (ioh_read(text.data() + got, 1, size_t(piece), fd->fp) != size_t(piece)) {
                printMessage("CRAM file %s ends inside its header\n", pathOf(fd).c_str());
                cram_set_err(fd, CRAM_ERR_IO);
                return nullptr;
            }
            got += piece;
        }
        // The text and the four bytes of its length.
        fd->first_container += int64_t(n) + 4;
    } else {
        cram_container* c = cram_container_read(fd);
        if (!c || c->num_blocks < 1) {
            // The message is kept back when a bit other than the I/O one is set, for example when
            // memory ran out, since the header may well be there.
            if (!(fd->err & ~CRAM_ERR_IO)) printMessage("CRAM file %s has no header container\n", pathOf(fd).c_str());
            cram_set_err(fd, CRAM_ERR_IO);
            cram_container_free(c);
            return nullptr;
        }
        cram_block* b = cram_block_read(fd);
        if (!b) {
            cram_container_free(c);
            return nullptr;
        }
        // Measured before decompression, because the size in the file is worked out from the
        // method and the compressed size, which decompressing may change.
        int64_t used = cram_block_size(fd, b);
        int32_t n = 0;
        // The order matters: the block must hold four bytes before the text length is read from
        // them. The text then has to fit behind that length, so a block of 104 bytes carries at
        // most 100. Shorter texts are normal, as the rest is padding.
        if (cram_uncompress_block(b) != 0 || b->uncomp_size < 4 || (n = int32_t(getLE32(b->data))) < 0 ||
            int64_t(n) >= int64_t(b->uncomp_size) - 3) {
            printMessage("Malformed header block in CRAM file %s\n", pathOf(fd).c_str());
            cram_set_err(fd, CRAM_ERR_IO);
            cram_block_free(b);
            cram_container_free(c);
            return nullptr;
        }
        text.assign(reinterpret_cast<const char*>(b->data) + 4, size_t(n));
        cram_block_free(b);
        // Further blocks are read only to move past them and to count their bytes.
        for (int32_t i = 1; i < c->num_blocks; ++i) {
            cram_block* other = cram_block_read(fd);
            if (!other) {
                cram_container_free(c);
                return nullptr;
            }
            used += cram_block_size(fd, other);
            cram_block_free(other);
        }
        // Blocks larger together than the container would leave the handle inside the next one.
        // Fewer bytes are fine: the remainder is skipped below.
        if (used > c->length) {
            printMessage("Malformed header container in CRAM file %s\n", pathOf(fd).c_str());
            cram_set_err(fd, CRAM_ERR_IO);
            cram_container_free(c);
            return nullptr;
        }
        if (used < c->length && !skipBytes(fd, c->length - used)) {
            printMessage("CRAM file %s ends inside its header\n", pathOf(fd).c_str());
            cram_set_err(fd, CRAM_ERR_IO);
            cram_container_free(c);
            return nullptr;
        }
        // The first data container follows the header container.
        fd->first_container += int64_t(c->offset) + c->length;
        cram_container_free(c);
    }
    hdr_model* h = hdr_model_from_text(text.data(), int64_t(text.size()));
    if (!h) cram_set_err(fd, CRAM_ERR_IO);
    return h;
}

// Writes the file definition on the first call and then the header. The model itself is changed
// along the way (read group, digests), and these steps come before the rebuild, since the text is
// taken from the rebuilt model.
int cram_header_write(cram_fd* fd, hdr_model* header) {
    if (!header) return -1;
    // Version 0.0 marks a definition that hasn't been written yet. Holding it back until now lets
    // CRAM_OPT_VERSION still change the version after the file was opened.
    if (fd->file_def->major_version == 0 && fd->file_def->minor_version == 0) {
        fd->file_def->major_version = uint8_t(cram_major(fd));
        fd->file_def->minor_version = uint8_t(minor(fd));
        if (cram_filedef_write(fd, fd->file_def) != 0) return -1;
    }
    if (cram_major(fd) == 1 && !hdr_model_find_rg(header, "UNKNOWN") &&
        hdr_model_add_line(header, "RG", "ID", "UNKNOWN", "SM", "UNKNOWN", nullptr) < 0)
        return -1;
    // Unless no_ref is set, a writer must know at least one reference.
    if (fd->refs && !fd->no_ref && (fd->refs->count == 0 || cram_sq_digests(fd, header) != 0)) return -1;
    if (hdr_model_rebuild(header) != 0) return -1;
    const int64_t textLen = hdr_model_text_len(header);
    // The reserve leaves room for the length field, the 10000 bytes of padding and the framing, so
    // that the 32-bit sizes below can't overflow.
    if (textLen < 0 || textLen > INT32_MAX - 20000) return -1;
    const char* text = hdr_model_text(header);

    if (cram_major(fd) == 1) {
        if (int32_write(fd, int32_t(textLen)) != 4 || !writeAll(fd, text, size_t(textLen))) return -1;
    } else {
        const bool v3 = cram_major(fd) >= 3;
        cram_block* b = cram_block_new(CRAM_FILE_HEADER, 0);
        if (!b) return -1;
        // Up to 2.x the block stays uncompressed and the padding of zeros follows the text inside
        // it; the length in front keeps a reader from taking it for text. From 3.0 the block is
        // compressed, so the padding goes into a raw block of its own.
        const size_t pad = v3 ? 0 : 10000;
        b->alloc = size_t(textLen) + 4 + pad;
        b->data = static_cast<uint8_t*>(calloc(1, b->alloc));
        if (!b->data) {
            cram_block_free(b);
            return -1;
        }
        putLE32(b->data, uint32_t(textLen));
        memcpy(b->data + 4, text, size_t(textLen));
        b->byte = b->alloc;
        b->uncomp_size = b->comp_size = int32_t(b->alloc);
        // The methods are passed as a bit mask, and with this single bit GZIP is the only one on
        // offer.
        if (v3 && cram_block_compress(fd, b, nullptr, 1 << CRAM_GZIP, fd->compression_level) != 0) {
            cram_block_free(b);
            return -1;
        }
        // Lives on the stack and borrows its landmarks from a local array, so it must never reach
        // cram_container_free.
        cram_container c{};
        // Taken after the compression, because the container length and the second landmark depend
        // on the final size.
        const int64_t first = cram_block_size(fd, b);
        cram_block* zeros = nullptr;
        int32_t landmarks[2] = {0, int32_t(first)};
        c.landmark = landmarks;
        c.num_blocks = c.num_landmarks = 1;
        c.length = int32_t(first);
        if (v3) {
            // Half the size of the header block, at most 10000: a block of 600 bytes gets 300
            // zeros, one of 50000 gets 10000.
            const int32_t n = int32_t(first / 2 < 10000 ? first / 2 : 10000);
            zeros = cram_block_new(CRAM_FILE_HEADER, 0);
            if (!zeros || !(zeros->data = static_cast<uint8_t*>(calloc(1, size_t(n) + 1)))) {
                cram_block_free(zeros);
                cram_block_free(b);
                return -1;
            }
            zeros->alloc = size_t(n) + 1;
            zeros->uncomp_size = zeros->comp_size = n;
            c.num_blocks = c.num_landmarks = 2;
            c.length += int32_t(cram_block_size(fd, zeros));
        }
        const bool ok = cram_container_write(fd, &c) == 0 && cram_write_block(fd, b) == 0 &&
                        (!zeros || cram_write_block(fd, zeros) == 0);
        cram_block_free(zeros);
        cram_block_free(b);
        if (!ok) return -1;
    }
    if (ioh_flush(fd->fp) != 0) {
        // The handle's own error is preferred, since errno may have been overwritten since.
        fd->err_errno = ioh_error(fd->fp) ? ioh_error(fd->fp) : errno;
        cram_set_err(fd, CRAM_ERR_IO);
        return -1;
    }
    return 0;
}

// Wraps an open handle: when reading it loads definition and header at once, when writing it only
// sets defaults and writes nothing yet. On failure it returns null and does not close the handle,
// which is still the caller's; on success cram_file_close will close it.
cram_fd* cram_file_attach(IOHandle* fp, const char* path, const char* mode) {
    if (!fp || !mode || !*mode) return nullptr;
    cram_fd* fd = new (std::nothrow) cram_fd();
    if (!fd) return nullptr;
    fd->fp = fp;
    fd->mode = mode[0] == 'r' ? 'r' : 'w';
    fd->compression_level = 5;
    // The first digit in the mode is the compression level, so "wb7" gives 7; without a digit it
    // stays 5.
    for (const char* m = mode; *m; ++m)
        if (*m >= '0' && *m <= '9') {
            fd->compression_level = *m - '0';
            break;
        }
    fd->path = copyText(path ? path : "");
    const char* slash = path ? strrchr(path, '/') : nullptr;
    // Defaults to the last component of the path; CRAM_OPT_PREFIX can replace it.
    fd->prefix = copyText(slash ? slash + 1 : path ? path : "");
    fd->decode_md = 1;
    fd->reads_per_slice = 10000;
    fd->slices_per_container = 1;
    fd->required_fields = 2147483647;
    fd->range[0] = -2;
    fd->multi_ref_per_slice = -1;
    fd->eof = 1;
    fd->slice_margin = 0.25;
    fd->refs = cram_refs_new();
    if (!fd->path || !fd->prefix || !fd->refs) {
        cram_refs_free(fd->refs);
        free(fd->path);
        free(fd->prefix);
        delete fd;
        return nullptr;
    }
    // Undoes everything attached so far except the handle. Every later error exit of this function
    // has to go through it.
    auto fail = [&]() -> cram_fd* {
        hdr_model_release(fd->header);
        free(fd->file_def);
        cram_refs_free(fd->refs);
        free(fd->path);
        free(fd->prefix);
        if (fd->spare_lock) cram_shared_mutex_release(fd->spare_lock);
        delete fd;
        return nullptr;
    };
    if (fd->mode == 'r') {
        fd->file_def = cram_filedef_read(fd);
        if (!fd->file_def) return fail();
        // Must be set before the header is read, since cram_header_read chooses the layout by it.
        fd->version = fd->file_def->major_version << 8 | fd->file_def->minor_version;
        fd->header = cram_header_read(fd);
        if (!fd->header) return fail();
    } else {
        fd->file_def = static_cast<cram_file_def*>(calloc(1, sizeof(cram_file_def)));
        if (!fd->file_def) return fail();
        memcpy(fd->file_def->magic, "CRAM", 4);
        // The file id is a fixed field of 20 bytes: the path's first 20,
        // zero-padded (calloc), with no terminator when the path is longer.
        memcpy(fd->file_def->file_id, fd->path, std::min(strlen(fd->path), sizeof fd->file_def->file_id));
        // New files are 2.1 unless CRAM_OPT_VERSION says otherwise. file_def keeps 0.0, which
        // tells cram_header_write that the definition is still to be written.
        fd->version = 0x201;
        fd->first_container = 26;
    }
    fd->use_rans = fd->version >= 0x300;
    fillCodeTables(fd);
    fd->spare_lock = cram_shared_mutex();
    // A writer has no header yet, which adds nothing and succeeds; its references come with
    // cram_header_set.
    if (cram_refs_from_header(fd->refs, fd->header) != 0) return fail();
    return fd;
}

// "-" means standard output, and only for writing; in read mode it is opened as an ordinary file
// name.
cram_fd* cram_file_open(const char* path, const char* mode) {
    if (!path || !mode || !*mode) return nullptr;
    IOHandle* fp;
    if (strcmp(path, "-") == 0 && mode[0] == 'w') {
        fp = ioh_dopen(1, "w");
    } else {
        // Only the direction and one of b or x are passed on to the handle: "wc7" opens as "wb",
        // while the digit is read by cram_file_attach.
        char m[3] = {mode[0], 0, 0};
        if (mode[1] == 'b' || mode[1] == 'c') m[1] = 'b';
        // "wx": a part file, created anew whatever stood at its name.
        if (mode[0] == 'w' && mode[1] == 'x') m[1] = 'x';
        fp = ioh_open(path, m);
    }
    if (!fp) return nullptr;
    cram_fd* fd = cram_file_attach(fp, path, mode);
    if (!fd) ioh_close(fp);
    return fd;
}

// Hands the container being filled to the write_pending hook. Reading, having no container and
// having no hook all count as nothing to do, not as failure.
int cram_file_flush(cram_fd* fd) {
    if (!fd) return -1;
    if (fd->mode != 'w' || !fd->ctr || !fd->write_pending) return 0;
    return fd->write_pending(fd);
}

namespace {

const EnvNumber kCramDumpStat("cram_dumpstat", 0, 0, INT32_MAX, EnvNumber::REFUSE);

}  // namespace

long cram_dumpstat() {
    // A refused value ends the run at start-up; a file closed after that
    // (or in a program that never checked) prints nothing.
    try {
        return long(kCramDumpStat.value());
    } catch (const std::invalid_argument&) {
        return 0;
    }
}

int cram_file_close(cram_fd* fd) {
    if (!fd) return -1;
    // A container that failed to encode or write leaves the file without
    // its end: it must not pass for a finished file.
    bool failed = false;
    if (fd->mode == 'w' && cram_file_flush(fd) != 0) {
        cram_set_err(fd, CRAM_ERR_IO);
        failed = true;
    }
    if (fd->mode == 'w' && fd->write_failed) failed = true;
    // The end container goes out only after everything before it succeeded, so a broken file can
    // be recognised by its absence.
    if (fd->mode == 'w' && !failed) {
        const bool v3 = cram_major(fd) >= 3;
        if (!writeAll(fd, v3 ? kEof3 : kEof2, v3 ? sizeof kEof3 : sizeof kEof2)) return -1;
    }
    // The hook gets the file while its container, references and lock still exist, so it has to
    // run before they are released below.
    if (fd->free_spares) fd->free_spares(fd);
    // A failed close still frees the file; the caller learns of it by -1.
    if (ioh_close(fd->fp) < 0) failed = true;
    fd->fp = nullptr;
    free(fd->file_def);
    hdr_model_release(fd->header);
    cram_container_free(fd->ctr);
    cram_refs_free(fd->refs);
    free(fd->prefix);
    if (fd->mode == 'r') {
        // A reader working for another adds its counts to that one's and prints nothing, so each
        // record is counted in one report.
        if (fd->stats_parent) {
            for (int i = 0; i < kCramCounters; ++i) fd->stats_parent[i] += fd->stats[i].load();
        } else if (cram_dumpstat() != 0) {
            printMessage(
                "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld reads/skipped/dropped "
                "%s\n",
                long(fd->stats[CRAM_CONTAINERS]), long(fd->stats[CRAM_SLICES]), long(fd->stats[CRAM_REWIND_SLICES]),
                long(fd->stats[CRAM_READS]), long(fd->stats[CRAM_SKIPPED]), long(fd->stats[CRAM_DROPPED]),
                displayName(fd->path).c_str());
        }
    }
    cram_shared_mutex_release(fd->spare_lock);
    // Freed this late because the statistics message above still prints it.
    free(fd->path);
    delete fd;
    return failed ? -1 : 0;
}

int cram_file_seek(cram_fd* fd, int64_t offset, int whence) {
    fd->ooc = 0;
    if (ioh_seek(fd->fp, long(offset), whence) == 0) return 0;
    // When the handle can't seek, a forward move relative to the current position can still be
    // done by reading and dropping bytes. Any other move fails.
    if (whence != SEEK_CUR || offset < 0) return -1;
    if (!skipBytes(fd, offset)) {
        cram_set_err(fd, CRAM_ERR_IO);
        return -1;
    }
    return 0;
}

// After cram_container_read: 0 when a container was read, 1 at the end behind an end container, 2
// at an end without one. Version 2.0 always gives 1.
int cram_file_eof(cram_fd* fd) { return fd->eof; }

// Tries to serve a new range from the slice already in memory. 1 means the slice holds position
// `first` and will be read again from its first record; 0 means the position in the file is
// unchanged and the range has to be reached another way. The range is stored in both cases,
// provided a slice is loaded.
int cram_range_rewind(cram_fd* fd, int32_t ref, int32_t first) {
    cram_container* c = fd->ctr;
    cram_slice* s = c ? c->slice : nullptr;
    if (!s || !s->hdr) return 0;
    fd->range[0] = ref;
    fd->range[1] = first;
    fd->range[2] = INT32_MAX;
    const cram_slice_header* h = s->hdr;
    // The slice covers start up to but not including start + span: 1000 with span 500 is 1000 to
    // 1499. The sum is made in 64 bits because it can exceed INT32_MAX.
    if (h->ref_seq_id != ref || first < h->ref_seq_start ||
        int64_t(first) >= int64_t(h->ref_seq_start) + h->ref_seq_span)
        return 0;
    cram_file_count(fd, CRAM_REWIND_SLICES, 1);
    s->curr_rec = 0;
    c->curr_rec = 0;
    fd->ooc = 0;
    fd->eof = 0;
    return 1;
}

// Counter numbers outside the table are ignored.
void cram_file_count(cram_fd* fd, int counter, int64_t n) {
    if (counter >= 0 && counter < kCramCounters) fd->stats[counter] += n;
}

// The file takes over the header, without a copy, and releases it on close. The old one is
// released first, so it must not be used through the file's earlier pointer afterwards.
int cram_header_set(cram_fd* fd, hdr_model* header) {
    hdr_model_release(fd->header);
    fd->header = header;
    // Built as a new table, since cram_refs_from_header appends and would otherwise add to the old
    // header's references. The file's own table is replaced only once the new one is complete.
    cram_refs* refs = cram_refs_new();
    if (!refs || cram_refs_from_header(refs, header) != 0) {
        cram_refs_free(refs);
        return -1;
    }
    // The source of the bases belongs to the file, not to a header, and is carried over.
    if (fd->refs) refs->bridge = fd->refs->bridge;
    cram_refs_free(fd->refs);
    fd->refs = refs;
    return 0;
}

// ---------------------------------------------------------------- options

static int setVersion(cram_fd* fd, const char* text) {
    // Two decimal numbers around one '.', nothing else.
    const char* dot = text ? strchr(text, '.') : nullptr;
    // Both parts are limited to one byte each because of the packing: "2.1" becomes 2 * 256 + 1 =
    // 513 = 0x201, while "2.10" becomes 0x20a and is refused as unknown.
    long long maj = 0, min = 0;
    if (!dot || !readWholeNumber(text, size_t(dot - text), maj) || !readWholeNumber(dot + 1, strlen(dot + 1), min) ||
        maj < 0 || maj > 255 || min < 0 || min > 255) {
        printMessage("Malformed version string %s\n", text ? text : "(null)");
        return -1;
    }
    const int v = int(maj * 256 + min);
    if (v != 0x100 && v != 0x200 && v != 0x201 && v != 0x300) {
        printMessage("Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n");
        return -1;
    }
    fd->version = v;
    if (v == 0x300) fd->use_rans = 1;
    // The flag tables depend on the version and were filled for the old one.
    fillCodeTables(fd);
    return 0;
}

// Each code fixes the type of the one argument it takes from the list, and a caller passing
// another type gets undefined behaviour. A rejected value returns -1 and, for the checked numbers,
// leaves the setting as it was.
int cram_option_vset(cram_fd* fd, int code, va_list args) {
    if (!fd) return -1;
    switch (code) {
        case CRAM_OPT_DECODE_MD:
            fd->decode_md = va_arg(args, int);
            return 0;
        case CRAM_OPT_PREFIX: {
            // The new copy is made before the old prefix is freed, so a null argument or lack of
            // memory keeps the old one.
            char* p = copyText(va_arg(args, const char*));
            if (!p) return -1;
            free(fd->prefix);
            fd->prefix = p;
            return 0;
        }
        case CRAM_OPT_VERBOSITY:
            fd->verbose = va_arg(args, int);
            return 0;
        case CRAM_OPT_SEQS_PER_SLICE:
        case CRAM_OPT_SLICES_PER_CONTAINER: {
            const int v = va_arg(args, int);
            const char* name = code == CRAM_OPT_SEQS_PER_SLICE ? "reads_per_slice" : "slices_per_container";
            // A container with no record slots would be filled past its end.
            if (v < 1) {
                printMessage("CRAM option %s must be at least 1, not %d\n", name, v);
                return -1;
            }
            (code == CRAM_OPT_SEQS_PER_SLICE ? fd->reads_per_slice : fd->slices_per_container) = v;
            return 0;
        }
        case CRAM_OPT_RANGE: {
            // Must point at as many numbers as the file's range holds: reference, first and last
            // position. The range is stored even when the result is -1 for want of an index.
            const int32_t* r = va_arg(args, const int32_t*);
            if (!r) return -1;
            memcpy(fd->range, r, sizeof fd->range);
            // Positioning at the range needs the file's index.
            return fd->index ? cram_index_seek(fd, fd->range) : -1;
        }
        case CRAM_OPT_VERSION:
            return setVersion(fd, va_arg(args, const char*));
        case CRAM_OPT_EMBED_REF:
            fd->embed_ref = va_arg(args, int);
            return 0;
        case CRAM_OPT_IGNORE_MD5:
            fd->ignore_md5 = va_arg(args, int);
            return 0;
        case CRAM_OPT_MULTI_SEQ_PER_SLICE:
            fd->multi_ref_per_slice = va_arg(args, int);
            return 0;
        case CRAM_OPT_NO_REF:
            fd->no_ref = va_arg(args, int);
            return 0;
        case CRAM_OPT_USE_BZIP2:
            fd->use_bzip2 = va_arg(args, int);
            return 0;
        case CRAM_OPT_SHARED_REF: {
            cram_refs* refs = va_arg(args, cram_refs*);
            // The file takes ownership of the table and frees it on close. Passing the table it
            // already has changes nothing, where freeing it first would leave a dangling pointer.
            if (refs != fd->refs) cram_refs_free(fd->refs);
            fd->refs = refs;
            return 0;
        }
        case CRAM_OPT_USE_LZMA:
            fd->use_lzma = va_arg(args, int);
            return 0;
        case CRAM_OPT_USE_RANS:
            fd->use_rans = va_arg(args, int);
            return 0;
        case CRAM_OPT_REQUIRED_FIELDS:
            fd->required_fields = va_arg(args, int);
            return 0;
        case CRAM_OPT_IGNORE_CRC32:
            fd->ignore_crc32 = va_arg(args, int);
            return 0;
        case CRAM_OPT_COMPRESSION_LEVEL: {
            const int v = va_arg(args, int);
            if (v < 0 || v > 9) {
                printMessage("CRAM option compression_level must be 0 to 9, not %d\n", v);
                return -1;
            }
            fd->compression_level = v;
            return 0;
        }
        default:
            printMessage("Unknown CRAM option code %d\n", code);
            return -1;
    }
}

int cram_option_set(cram_fd* fd, int code, ...) {
    va_list args;
    va_start(args, code);
    const int r = cram_option_vset(fd, code, args);
    va_end(args);
    return r;
}
