/*
 * Manages in-memory BAM records, each of which keeps its name, cigar, bases, qualities and aux
 * fields back to back in one malloc'ed block. The parts are found by adding up the lengths in the
 * core, so those lengths must be set before a later part is read or written. bam_reserve grows the
 * block and may move it, which leaves earlier pointers into the block dangling. Aux fields are
 * walked as tag, type and value, with bam_aux_value_end giving the bounded step for listing and
 * removal. Record comparison starts with the core and goes on to the body and the aux fields only
 * while everything before them ties.
 */
#include "readdata/bamimpl/bam1.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "base/ErrorMessage.h"
#include "base/RunActivity.h"
#include "readdata/bamimpl/AuxWalk.h"
#include "readdata/index/BinIndex.h"

namespace {

// Value classes of aux types for the value comparison: 1 integers, 2 float,
// 3 double, 4 character, 5 text; 0 everything else (arrays included).
struct AuxClassTable {
    // Zero-filled first, so a type letter not set in the constructor falls into class 0.
    uint8_t cls[128] = {};
    AuxClassTable() {
        for (char c : std::string_view("cCsSiI")) cls[int(c)] = 1;
        cls[int('f')] = 2;
        cls[int('d')] = 3;
        cls[int('A')] = 4;
        cls[int('Z')] = 5;
        cls[int('H')] = 5;
    }
    int operator()(uint8_t type) const { return type < 128 ? cls[type] : 0; }
};
const AuxClassTable auxClass;

// Smallest power of two not below n: 0 gives 1, 5 gives 8, and 8 stays 8.
size_t nextPow2(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Bytes per element of a 'B' array by its subtype letter. An unknown subtype gives 0, so such an
// array spans just its 5 header bytes whatever its count says.
int arrayElemSize(uint8_t sub) {
    switch (sub) {
        case 'A':
        case 'c':
        case 'C':
            return 1;
        case 's':
        case 'S':
            return 2;
        case 'i':
        case 'I':
        case 'f':
            return 4;
        default:
            return 0;
    }
}

// The walk upper-cases the type letter: 'c' sizes as 'C', 'f' as 'F' and so
// on. ASCII only, without the locale lookup of toupper.
inline uint8_t upperType(uint8_t t) { return t >= 'a' && t <= 'z' ? uint8_t(t - 32) : t; }

// A negative size means that the length depends on the value itself, as with arrays and text;
// callers test for it before using the result.
inline int fixedValueSize(uint8_t type) { return kBamAuxFixedSizes.size[type]; }

// One past the last byte in use. It is based on data_len, not on the capacity m_data.
const uint8_t* dataEnd(const bam1_t* b) { return b->data + b->data_len; }

}  // namespace

// Finds where an aux value ends without reading at or beyond `limit`, given a pointer to its type
// character; null means the value does not fit. An array takes one subtype byte, a 4-byte count
// and its elements: subtype 's' with count 3 takes 5 + 3 * 2 = 11 bytes.
const uint8_t* bam_aux_value_end(const uint8_t* type, const uint8_t* limit) {
    const uint8_t* v = type + 1;
    if (v > limit) return nullptr;
    size_t room = size_t(limit - v);
    int fixed = fixedValueSize(*type);
    if (fixed >= 0) return room >= size_t(fixed) ? v + fixed : nullptr;
    if (upperType(*type) == 'B') {
        if (room < 5) return nullptr;
        // The count comes from the data and can be close to 2^32, so the size is worked out in 64
        // bits, where multiplying by 4 cannot wrap round and pass the room check.
        uint64_t n = loadLE<uint32_t>(v + 1);
        uint64_t bytes = 5 + n * uint64_t(arrayElemSize(v[0]));
        return bytes <= room ? v + bytes : nullptr;
    }
    // What is left is treated as text. The search stops at the room available, so text without a
    // NUL gives null instead of running on into foreign memory.
    auto* nul = static_cast<const uint8_t*>(std::memchr(v, 0, room));
    return nul ? nul + 1 : nullptr;
}

// The zero fill matters: with data null and m_data 0, the first bam_reserve works as a plain
// allocation. Returns null when memory runs out.
bam1_t* bam_init() { return static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t))); }

void bam_destroy(bam1_t* b) {
    if (!b) return;
    std::free(b->data);
    std::free(b);
}

BamRecordPtr makeBamRecord() {
    BamRecordPtr b(bam_init());
    if (!b) throwOutOfMemory();
    return b;
}

// The parts go first, because their pointers are stored in the structure that is freed second.
void BamHeaderDeleter::operator()(bam_header_rec* h) const {
    bam_header_free(h);
    std::free(h);
}

BamHeaderPtr makeBamHeader() {
    BamHeaderPtr h(static_cast<bam_header_rec*>(std::calloc(1, sizeof(bam_header_rec))));
    if (!h) throwOutOfMemory();
    return h;
}

// A negative m_data counts as no capacity. Asking for 300 bytes gives 512, and a size already
// covered returns at once without touching the block.
int bam_reserve(bam1_t* b, size_t size) {
    if (size <= size_t(std::max(b->m_data, 0))) return 0;
    size_t cap = nextPow2(size);
    // m_data is a signed 32-bit field, so the largest capacity is 2^30; a request above that
    // rounds up to 2^31 and is refused.
    if (cap > size_t(INT32_MAX)) return -1;
    // The result goes to a temporary first: when realloc fails, the old block is still valid and
    // still belongs to the record.
    auto* p = static_cast<uint8_t*>(std::realloc(b->data, cap));
    if (!p) return -1;
    b->data = p;
    b->m_data = int32_t(cap);
    return 0;
}

// Adds up the operations that consume reference, starting at pos. A back operation moves the end
// left again: with pos 100 and 10M3B5M the end goes to 110, back to 107, then to 112.
uint32_t bam_alignment_end(const bam1_core_t* core, const uint32_t* cigar) {
    const auto* cig = reinterpret_cast<const uint8_t*>(cigar);
    // The cigar follows a name of arbitrary length, so its elements are loaded bytewise instead of
    // through the possibly misaligned pointer.
    auto elem = [cig](int k) { return loadLE<uint32_t>(cig + 4 * size_t(k)); };
    int64_t end = core->pos;
    int n = core->n_cigar;
    if (n == 1) {
        // Most reads align without indels or clips. A back operation alone
        // leaves the end at the position.
        uint32_t c = elem(0), op = bam_cigar_op(c);
        return uint32_t(bam_cigar_consumes_ref(op) ? end + bam_cigar_oplen(c) : end);
    }
    for (int k = 0; k < n; ++k) {
        uint32_t c = elem(k), op = bam_cigar_op(c), len = bam_cigar_oplen(c);
        if (op != BAM_CBACK) {
            if (bam_cigar_consumes_ref(op)) end += len;
            continue;
        }
        // A back operation in last place has nothing after it to reposition, so the end stays as
        // it is.
        if (k == n - 1) break;
        // Walk back over `len` query bases; the reference they cover is
        // taken off the end.
        int64_t u = 0, v = 0;
        int j = k - 1;
        for (; j >= 0; --j) {
            uint32_t cj = elem(j), opj = bam_cigar_op(cj), lj = bam_cigar_oplen(cj);
            if (bam_cigar_consumes_query(opj)) {
                // This operation holds the last of the `len` bases, so just the part still needed,
                // len - u, is taken off. Operations passed before it count in full, deletions and
                // skips included.
                if (u + lj >= len) {
                    if (bam_cigar_consumes_ref(opj)) v += len - u;
                    break;
                }
                u += lj;
            }
            if (bam_cigar_consumes_ref(opj)) v += lj;
        }
        // j < 0 means the cigar ran out before `len` bases were found; the end then falls back to
        // the start position.
        end = j < 0 ? core->pos : end - v;
    }
    return uint32_t(end);
}

// Compares field by field and stops at the first difference. Target ids are compared as unsigned,
// so -1 becomes the largest value and reads without a target sort last. Positions are compared as
// signed, so -1 sorts before 0.
int bam_record_compare(const bam1_t* a, const bam1_t* b, bool skipTid, uint32_t ignoreMask) {
    const bam1_core_t &x = a->core, &y = b->core;
    if (!skipTid && x.tid != y.tid) return uint32_t(x.tid) < uint32_t(y.tid) ? -1 : 1;
    if (x.pos != y.pos) return x.pos < y.pos ? -1 : 1;
    bool rx = x.flag & BAM_FREVERSE, ry = y.flag & BAM_FREVERSE;
    // At the same position, forward reads come before reverse ones.
    if (rx != ry) return rx ? 1 : -1;
    if (int c = std::strcmp(bam_qname(a), bam_qname(b))) return c;
    // Flag bits set in ignoreMask are cleared on both sides, so they cannot decide the order. The
    // strand has already been compared above, whatever the mask says.
    int fx = x.flag & ~ignoreMask & 0xffff, fy = y.flag & ~ignoreMask & 0xffff;
    if (fx != fy) return fx - fy;
    if (x.mapq != y.mapq) return int(x.mapq) - int(y.mapq);
    if (x.mtid != y.mtid) return uint32_t(x.mtid) < uint32_t(y.mtid) ? -1 : 1;
    if (x.mpos != y.mpos) return x.mpos < y.mpos ? -1 : 1;
    // Bit 0x10000000 lies above the 16 flag bits and acts as a separate switch that leaves isize
    // out of the comparison.
    if (!(ignoreMask & 0x10000000) && x.isize != y.isize) return x.isize < y.isize ? -1 : 1;
    return int(x.bin) - int(y.bin);
}

namespace {

// Both pointers are at the type character. Values of different classes are ordered by class
// number; integers are compared by value whatever their width, so 5 stored as 'c' equals 5 stored
// as 'i'.
int compareAuxValues(const uint8_t* ta, const uint8_t* tb) {
    int ca = auxClass(*ta), cb = auxClass(*tb);
    if (ca != cb) return ca - cb;
    switch (ca) {
        case 4:
            return int(ta[1]) - int(tb[1]);
        case 5:
            return std::strcmp(reinterpret_cast<const char*>(ta + 1), reinterpret_cast<const char*>(tb + 1));
        case 1: {
            // Subtracted in 64 bits, since the difference of two 32-bit values can overflow 32
            // bits.
            int64_t d = int64_t(bam_aux_int(ta)) - int64_t(bam_aux_int(tb));
            return d < 0 ? -1 : d > 0 ? 1 : 0;
        }
        default:
            return 0;
    }
}

// A BI/BD value holds one character per base; it must lie inside the record.
void checkQualTag(const bam1_t* b, const char* tag, const uint8_t* type, const char* which) {
    // Tags other than BI and BD are not checked here.
    if ((tag[0] != 'B' || (tag[1] != 'I' && tag[1] != 'D'))) return;
    if (type + 1 + b->core.l_qseq > dataEnd(b)) {
        if (which[0] == 'f')
            throw std::runtime_error(
                errorMessage("Corrupted aux data for tag %s in the first bam file, read name %s\n", tag, bam_qname(b)));
        throw std::runtime_error(
            errorMessage("Corrupted aux data for tag %s in the second bam file, read name %s\n", tag, bam_qname(b)));
    }
}

}  // namespace

// Level 0 stops after the core and level 1 after the body. Levels 2 and 3 compare just the fields
// named in `tags`, level 4 compares all fields except those named there, and the remaining cases,
// including levels 2 and 3 without tags, compare the raw aux bytes.
int bam_compare_records(const bam1_t* a, const bam1_t* b, int level, const std::vector<const char*>* tags,
                        int* coreResult, bool skipTid, uint32_t ignoreMask) {
    int r = bam_record_compare(a, b, skipTid, ignoreMask);
    // Stored before any return, so the caller can tell a core difference from one found deeper in
    // the record.
    if (coreResult) *coreResult = r;
    if (r != 0 || level == 0) return r;

    // Bytes of cigar, packed bases and qualities together: 100 bases with one cigar operation give
    // 100 + 4 + 50 = 154.
    auto bodySize = [](const bam1_t* x) { return x->core.l_qseq + 4 * x->core.n_cigar + (x->core.l_qseq + 1) / 2; };
    int sa = bodySize(a), sb = bodySize(b);
    if (sa != sb) return sa - sb;
    // Starts behind the name, which the core comparison has already found equal.
    r = std::memcmp(a->data + a->core.l_qname, b->data + b->core.l_qname, size_t(sa));
    if (r != 0 || level == 1) return r;

    if ((level == 2 || level == 3) && tags) {
        for (const char* tag : *tags) {
            const uint8_t* ta = bam_aux_find(a, tag);
            const uint8_t* tb = bam_aux_find(b, tag);
            // A tag missing from both records is no difference; when one record has it, the record
            // without it sorts first.
            if (!ta && !tb) continue;
            if (!tb) return 1;
            if (!ta) return -1;
            checkQualTag(a, tag, ta, "first");
            checkQualTag(b, tag, tb, "second");
            if (int c = compareAuxValues(ta, tb)) return c;
        }
        return 0;
    }
    if (level == 4) {
        std::vector<const uint8_t*> la, lb;
        bam_aux_list(a, &la);
        bam_aux_list(b, &lb);
        // At this level `tags` is a list of exclusions; null excludes nothing.
        auto named = [tags](const uint8_t* p) {
            if (!tags) return false;
            for (const char* t : *tags)
                if (p[0] == uint8_t(t[0]) && p[1] == uint8_t(t[1])) return true;
            return false;
        };
        la.erase(std::remove_if(la.begin(), la.end(), named), la.end());
        lb.erase(std::remove_if(lb.begin(), lb.end(), named), lb.end());
        if (la.size() != lb.size()) return int(la.size()) - int(lb.size());
        auto byTag = [](const uint8_t* x, const uint8_t* y) { return std::memcmp(x, y, 2) < 0; };
        // Sorting both lists by tag makes the result independent of the order in which the fields
        // were written.
        std::sort(la.begin(), la.end(), byTag);
        std::sort(lb.begin(), lb.end(), byTag);
        for (size_t i = 0; i < la.size(); ++i) {
            if (int c = std::memcmp(la[i], lb[i], 2)) return c;
            if (int c = compareAuxValues(la[i] + 2, lb[i] + 2)) return c;
        }
        return 0;
    }
    // Equal lengths are established first, so one size serves for both blocks. The max keeps a
    // negative length from turning into a huge size_t.
    if (a->l_aux != b->l_aux) return a->l_aux - b->l_aux;
    return std::memcmp(bam_aux(a), bam_aux(b), size_t(std::max(a->l_aux, 0)));
}

// Follows the same size rules as bam_aux_value_end but has no limit to check against, so the value
// must already be known to lie inside its record, with text ended by a NUL.
size_t bam_aux_value_size(const uint8_t* type) {
    const uint8_t* v = type + 1;
    int fixed = fixedValueSize(*type);
    if (fixed >= 0) return size_t(fixed);
    if (upperType(*type) == 'B') return 5 + size_t(loadLE<uint32_t>(v + 1)) * size_t(arrayElemSize(v[0]));
    return std::strlen(reinterpret_cast<const char*>(v)) + 1;
}

// Packs the tag with its first letter in the low byte, the value that a little-endian 16-bit load
// of the two tag bytes gives: "NM" becomes 0x4D4E.
uint8_t* bam_aux_find(const bam1_t* b, const char tag[2], const uint8_t** valueEnd) {
    return bam_aux_find_inline(b, uint16_t(uint8_t(tag[0]) | uint8_t(tag[1]) << 8), valueEnd);
}

// Replaces the content of `out`. The pointers refer to the record's own block and go stale when it
// is moved or its aux area is edited.
void bam_aux_list(const bam1_t* b, std::vector<const uint8_t*>* out) {
    out->clear();
    const uint8_t* p = bam_aux(b);
    const uint8_t* end = dataEnd(b);
    // A field needs at least its tag and type, 3 bytes. The walk ends at the first value that does
    // not fit, and the fields before it stay in the list.
    while (p + 3 <= end) {
        const uint8_t* next = bam_aux_value_end(p + 2, end);
        if (!next) return;
        out->push_back(p);
        p = next;
    }
}

// Adds the field at the end without looking for an existing one with the same tag. `len` must
// count the NUL of a text value, as none is added. `value` must not point into this record,
// because growing the block may free the memory it refers to.
int bam_aux_append(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value) {
    size_t need = size_t(b->data_len) + size_t(len) + 3;
    if (bam_reserve(b, need) < 0) return -1;
    // Taken after bam_reserve, which may have moved the block.
    uint8_t* p = b->data + b->data_len;
    p[0] = uint8_t(tag[0]);
    p[1] = uint8_t(tag[1]);
    p[2] = uint8_t(type);
    if (len > 0) std::memcpy(p + 3, value, size_t(len));
    b->l_aux += len + 3;
    b->data_len += len + 3;
    return 0;
}

// Takes the pointer that bam_aux_find returns; null is accepted and changes nothing. Later fields
// slide down over the gap, so pointers to them are stale afterwards.
int bam_aux_remove(bam1_t* b, uint8_t* type) {
    if (!type) return 0;
    uint8_t* start = type - 2;
    const uint8_t* end = bam_aux_value_end(type, dataEnd(b));
    // When the value's end cannot be found, everything from this tag to the end of the record is
    // dropped.
    if (!end) end = dataEnd(b);
    size_t size = size_t(end - start);
    // Source and destination can overlap, hence memmove. The lengths are reduced afterwards
    // because dataEnd depends on data_len.
    std::memmove(start, end, size_t(dataEnd(b) - end));
    b->l_aux -= int32_t(size);
    b->data_len -= int32_t(size);
    return 0;
}

void bam_aux_remove_pg(bam1_t* b) {
    if (uint8_t* p = bam_aux_find(b, "PG")) bam_aux_remove(b, p);
}

// Null and non-integer types give 0, so a caller that must tell them from a stored 0 has to check
// the type itself.
int32_t bam_aux_int(const uint8_t* t) {
    if (!t) return 0;
    switch (*t) {
        case 'c':
            return int8_t(t[1]);
        case 'C':
            return t[1];
        case 's':
            return loadLE<int16_t>(t + 1);
        case 'S':
            return loadLE<uint16_t>(t + 1);
        case 'i':
            return loadLE<int32_t>(t + 1);
        // The result is signed 32-bit, so values from 2^31 up come back negative: 4294967295
        // becomes -1.
        case 'I':
            return int32_t(loadLE<uint32_t>(t + 1));
        default:
            return 0;
    }
}

char bam_aux_char(const uint8_t* t) { return t && *t == 'A' ? char(t[1]) : 0; }

// Returns a pointer into the record, not a copy, so it lasts only as long as the block stays in
// place. Other types give null.
const char* bam_aux_string(const uint8_t* t) {
    return t && (*t == 'Z' || *t == 'H') ? reinterpret_cast<const char*>(t + 1) : nullptr;
}

// Integer fields are not converted; they give 0, as null does.
double bam_aux_float(const uint8_t* t) {
    if (!t) return 0;
    if (*t == 'f') return loadLE<float>(t + 1);
    if (*t == 'd') return loadLE<double>(t + 1);
    return 0;
}

double bam_aux_double(const uint8_t* t) { return bam_aux_float(t); }

namespace {

// Shared by the bounded and the unbounded printer; `print` takes a printf format and its arguments
// and returns the character count. All integer widths are written with type 'i', as in SAM text,
// and an array shows just a dash for its elements. An unknown type returns 0 without calling
// `print`.
template <typename Print>
int formatAux(const uint8_t* p, Print print) {
    char t0 = char(p[0]), t1 = char(p[1]), type = char(p[2]);
    const uint8_t* v = p + 3;
    switch (type) {
        case 'A':
            return print("%c%c:%c:%c", t0, t1, type, char(v[0]));
        case 'Z':
        case 'H':
            return print("%c%c:%c:%s", t0, t1, type, reinterpret_cast<const char*>(v));
        case 'c':
        case 'C':
        case 's':
        case 'S':
        case 'i':
        case 'I':
            return print("%c%c:i:%d", t0, t1, int(bam_aux_int(p + 2)));
        case 'f':
            return print("%c%c:%c:%f", t0, t1, type, double(loadLE<float>(v)));
        case 'd':
            return print("%c%c:%c:%lf", t0, t1, type, loadLE<double>(v));
        case 'B':
            return print("%c%c:%c:-", t0, t1, type);
        default:
            return 0;
    }
}

}  // namespace

int bam_aux_format(char* out, size_t size, const uint8_t* tag) {
    // Leaves an empty string for types that print nothing. The result is snprintf's count, so a
    // value of `size` or more means the text was cut short.
    if (size) out[0] = 0;
    return formatAux(tag,
                     [out, size](const char* fmt, auto... args) { return std::snprintf(out, size, fmt, args...); });
}

// Has no size limit, so the buffer must be large enough for the whole field, text values included.
// For an unknown type the buffer is left untouched.
int bam_aux_sprint(char* out, const uint8_t* tag) {
    return formatAux(tag, [out](const char* fmt, auto... args) { return std::sprintf(out, fmt, args...); });
}

namespace {

struct BaseCodeTable {
    uint8_t code[256] = {};  // letter -> code; unknown letters (lower case too) -> 0
    uint8_t comp[16] = {};   // code -> code of its complement
    BaseCodeTable() {
        for (int c = 0; c < 16; ++c) code[uint8_t(kBaseCodes[c])] = uint8_t(c);
        // Needs the finished letter table from the loop above. For A, code 1, the complement
        // letter is T, whose code is 8, so comp[1] is 8.
        for (int c = 0; c < 16; ++c) comp[c] = code[uint8_t(kBaseComplements[c])];
    }
};
const BaseCodeTable baseCodes;

}  // namespace

namespace {

// The two letters of each byte of packed bases, high half first.
struct BasePairs {
    // Indexed by a whole packed byte: 0x12 holds codes 1 and 2 and gives "AC".
    char pair[256][2] = {};
    constexpr BasePairs() {
        for (int byte = 0; byte < 256; ++byte) {
            pair[byte][0] = kBaseCodes[byte >> 4];
            pair[byte][1] = kBaseCodes[byte & 15];
        }
    }
};
constexpr BasePairs basePairs;

}  // namespace

// Writes l_qseq letters and no NUL. `revcomp` takes effect just for reads flagged as reverse,
// turning them back to the strand they were sequenced from.
void bam_decode_seq(const bam1_t* b, char* out, bool revcomp) {
    const uint8_t* s = bam_seq(b);
    int n = b->core.l_qseq;
    if (revcomp && (b->core.flag & BAM_FREVERSE)) {
        for (int i = 0; i < n; ++i) out[i] = kBaseComplements[bam_seqi(s, n - 1 - i)];
    } else {
        // A byte at a time: this runs once for every read whose bases are
        // looked at.
        for (int i = 0; i + 1 < n; i += 2) std::memcpy(out + i, basePairs.pair[s[i >> 1]], 2);
        // With an odd count the last base sits alone in the high half of the final byte; for 5
        // bases that is byte 2.
        if (n & 1) out[n - 1] = kBaseCodes[s[n >> 1] >> 4];
    }
}

// Reads l_qseq, flag and the lengths that locate the base area from the core, so these must be set
// and the block large enough beforehand.
void bam_encode_seq(bam1_t* b, const char* bases, bool revcomp) {
    uint8_t* s = bam_seq(b);
    int n = b->core.l_qseq;
    bool rc = revcomp && (b->core.flag & BAM_FREVERSE);
    // The loop ORs each code into its half byte, so old content has to be cleared first. This also
    // leaves the spare half byte of an odd count at 0.
    std::memset(s, 0, size_t(n + 1) / 2);
    for (int i = 0; i < n; ++i) {
        uint8_t c = rc ? baseCodes.comp[baseCodes.code[uint8_t(bases[n - 1 - i])]] : baseCodes.code[uint8_t(bases[i])];
        s[i >> 1] |= uint8_t(c << ((~i & 1) << 2));
    }
}

bam1_t* bam_dup_record(const bam1_t* src) {
    bam1_t* b = bam_init();
    if (!b) return nullptr;
    b->core = src->core;
    b->l_aux = src->l_aux;
    b->data_len = src->data_len;
    // The capacity is exactly the used size, not a power of two, so the first append to the copy
    // reallocates.
    b->m_data = src->data_len;
    // At least one byte is requested, because malloc(0) may return null and would look like a
    // failure.
    b->data = static_cast<uint8_t*>(std::malloc(size_t(std::max(src->data_len, 1))));
    if (!b->data) {
        std::free(b);
        return nullptr;
    }
    if (src->data_len > 0) std::memcpy(b->data, src->data, size_t(src->data_len));
    return b;
}

// Reuses the block of `dst` when it is large enough, which spares an allocation per record in
// loops. On failure it returns null and `dst` keeps its content.
bam1_t* bam_copy_record(bam1_t* dst, const bam1_t* src) {
    if (dst->m_data < src->data_len && bam_reserve(dst, size_t(src->data_len)) < 0) return nullptr;
    dst->core = src->core;
    dst->l_aux = src->l_aux;
    dst->data_len = src->data_len;
    if (src->data_len > 0) std::memcpy(dst->data, src->data, size_t(src->data_len));
    return dst;
}

// Copies each read's own unmapped and reverse bits into the mate bits of the other: 0x10 in one
// sets 0x20 in the other, and a clear bit clears it. The bits read are not the bits written, so
// the order of the four calls does not matter.
void bam_sync_mate_flags(uint16_t* f1, uint16_t* f2) {
    auto set = [](uint16_t* f, uint16_t bit, bool on) { *f = on ? (*f | bit) : (*f & ~bit); };
    set(f2, BAM_FMUNMAP, *f1 & BAM_FUNMAP);
    set(f1, BAM_FMUNMAP, *f2 & BAM_FUNMAP);
    set(f2, BAM_FMREVERSE, *f1 & BAM_FREVERSE);
    set(f1, BAM_FMREVERSE, *f2 & BAM_FREVERSE);
}

// Signed distance between the 5' ends, both bases counted; end1 and end2 are exclusive. A forward
// read at 100 with a reverse mate ending at 300 gives 299 - 100 + 1 = 200, and the mate's own call
// gives -200. Unmapped reads, different targets and equal 5' ends give 0.
int bam_template_length(int tid1, uint16_t flag1, int pos1, int end1, int tid2, uint16_t flag2, int pos2, int end2) {
    if ((flag1 & BAM_FUNMAP) || (flag2 & BAM_FUNMAP) || tid1 != tid2) return 0;
    int p1 = (flag1 & BAM_FREVERSE) ? end1 - 1 : pos1;
    int p2 = (flag2 & BAM_FREVERSE) ? end2 - 1 : pos2;
    if (p2 > p1) return p2 - p1 + 1;
    if (p2 < p1) return p2 - p1 - 1;
    return 0;
}

int bam_reg2bin(uint32_t ubeg, uint32_t uend) {
    // Signed on purpose: an unplaced record (pos -1, end 0) lands in bin 4680
    // as every BAM writer puts it.
    return bin_index::binOf(int32_t(ubeg), int32_t(uend));
}

// Overwrites `b` with a whole new record, reusing its block. Returns -1 for bad lengths or failed
// allocation, before any field has changed. The inputs must not point into the record's own block,
// which may move and is overwritten.
int bam_build_record(bam1_t* b, const char* name, int nameLen, uint16_t flag, int tid, int pos, int end, uint8_t mapq,
                     int nCigar, const uint32_t* cigar, int mtid, int mpos, int isize, int nBases, const char* bases,
                     const uint8_t* quals, int auxLen, const uint8_t* aux) {
    // l_qname and n_cigar are 8 and 16 bits wide in the record.
    if (nameLen < 0 || nameLen > 254 || nCigar < 0 || nCigar > 0xffff || nBases < 0 || auxLen < 0) return -1;
    // A 4-letter name, one cigar operation, 5 bases and no aux take 5 + 4 + 3 + 5 = 17 bytes.
    size_t len = size_t(nameLen) + 1 + 4 * size_t(nCigar) + size_t(nBases + 1) / 2 + size_t(nBases) + size_t(auxLen);
    if (len > size_t(INT32_MAX) || bam_reserve(b, len) < 0) return -1;
    bam1_core_t& c = b->core;
    c.tid = tid;
    c.pos = pos;
    c.flag = flag;
    c.mapq = mapq;
    c.n_cigar = uint16_t(nCigar);
    c.l_qseq = nBases;
    c.mtid = mtid;
    c.mpos = mpos;
    c.isize = isize;
    // Together with n_cigar and l_qseq this places the parts, so all three are set before the
    // bases, qualities and aux bytes are written below.
    c.l_qname = uint8_t(nameLen + 1);
    // Uses the end passed in by the caller; it is not checked against the cigar.
    c.bin = uint16_t(bam_reg2bin(uint32_t(pos), uint32_t(end)));
    b->l_aux = auxLen;
    b->data_len = int32_t(len);
    uint8_t* p = b->data;
    std::memcpy(p, name, size_t(nameLen));
    p[nameLen] = 0;
    if (nCigar) std::memcpy(p + c.l_qname, cigar, 4 * size_t(nCigar));
    bam_encode_seq(b, bases, false);
    if (quals)
        std::memcpy(bam_qual(b), quals, size_t(nBases));
    else
        std::memset(bam_qual(b), 0xff, size_t(nBases));
    if (auxLen) std::memcpy(bam_aux(b), aux, size_t(auxLen));
    return 0;
}

void bam_header_free(bam_header_rec* h) {
    if (!h) return;
    // The name array may still be null in a partly built header, even when n_targets is already
    // set.
    if (h->target_name)
        for (int32_t i = 0; i < h->n_targets; ++i) std::free(h->target_name[i]);
    std::free(h->target_name);
    std::free(h->target_len);
    std::free(h->text);
    // Cleared so that a second call, such as one by the owning handle after an explicit free,
    // finds nothing left to release.
    h->target_name = nullptr;
    h->target_len = nullptr;
    h->text = nullptr;
}

bool bam_lengths_valid(const bam1_t* b) {
    const bam1_core_t& c = b->core;
    if (c.l_qname < 1 || c.l_qseq < 0 || b->data_len < 0) return false;
    // Summed in 64 bits, since lengths read from a file can overflow 32 bits and then seem to fit.
    int64_t fixed = int64_t(c.l_qname) + 4 * int64_t(c.n_cigar) + (int64_t(c.l_qseq) + 1) / 2 + int64_t(c.l_qseq);
    if (fixed > b->data_len) return false;
    // The checks above put this index inside the data. String functions on the name rely on the
    // NUL found here.
    return b->data[c.l_qname - 1] == 0;
}
