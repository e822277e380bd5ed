/*
 * Turns BAM records into reads and back. Read holds plain fields and pointers into a record's
 * bytes; BAMRead owns a copy of those bytes, either in the memory block behind the object or in a
 * separate pool buffer. In that buffer the record data comes first, then room for the decoded
 * bases, then, if needed, an aligned cigar copy. The constructor copies the data, adds missing BI
 * and BD tags if asked, and ends with refill(), which points the fields at the buffer. Whatever
 * lengthens the data later must call refill() again, because the bases and the cigar copy lie
 * behind it.
 */
#include "readdata/read/Read.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "base/Printer.h"
#include "base/RunActivity.h"
#include "readdata/BamInputSet.h"
#include "readdata/read/ReadPool.h"

namespace {

// ------------------------------------------------- default indel qualities

// 'N' (quality 45 in the +33 encoding) for reads without BI / BD tags. The
// first 4096 characters exist from start-up; reads longer than that get a
// buffer of the next power-of-two size, made once and kept until exit, so a
// pointer handed out never moves.
class DefaultIndelQuals {
public:
    static constexpr int32_t kBaseLen = 4096;
    static constexpr int kClasses = 20;  // kBaseLen << 20 covers every int32 length

    DefaultIndelQuals() {
        std::memset(base_, 'N', sizeof base_);
        for (auto& p : larger_) p.store(nullptr, std::memory_order_relaxed);
    }

    // Picks the smallest doubled size that holds len: 5000 gives k = 0 and 8192 characters, 10000
    // gives k = 1 and 16384. The text has no terminating zero, so a caller must read by length.
    const char* get(int32_t len) {
        if (len <= kBaseLen) return base_;
        int k = 0;
        while ((int64_t(kBaseLen) << (k + 1)) < len) ++k;
        // Pairs with the release store below: a thread that sees the pointer also sees the filled
        // buffer, without taking the lock.
        const char* p = larger_[k].load(std::memory_order_acquire);
        if (p) return p;
        std::lock_guard<std::mutex> lock(mutex_);
        // Looks again under the lock, since another thread may have made the buffer after the
        // first look. The mutex gives the ordering, so relaxed is enough.
        p = larger_[k].load(std::memory_order_relaxed);
        if (!p) {
            size_t n = size_t(kBaseLen) << (k + 1);
            owned_[k].reset(new char[n]);
            std::memset(owned_[k].get(), 'N', n);
            p = owned_[k].get();
            larger_[k].store(p, std::memory_order_release);
        }
        return p;
    }

private:
    char base_[kBaseLen];
    std::mutex mutex_;
    std::unique_ptr<char[]> owned_[kClasses];  // the buffers larger_ publishes; set under mutex_
    std::atomic<const char*> larger_[kClasses];
};

// The first call builds the table, so start-up code elsewhere may call it before this file's own
// globals are set.
DefaultIndelQuals& defaultQuals() {
    static DefaultIndelQuals quals;
    return quals;
}
// Built before main, like the other start-up tables.
[[maybe_unused]] const DefaultIndelQuals& kDefaultQualsAtStartup = defaultQuals();

// ------------------------------------------------------------ flag letters

constexpr char kFlagLetters[22] = {'p', 'P', 'u', 'U', 'r', 'R', '1', '2', 's', 'q', 'd',
                                   'S', '-', '-', '-', '-', 'M', 'F', 'N', '0', 'C', '-'};
const char* const kFlagDescriptions[22] = {
    "paired",    "Proper pair", "unmap",     "mate Unmap",    "reverse",  "mate Reverse", "read1", "read2",
    "secondary", "QC failure",  "dup",       "Supplementary", nullptr,    nullptr,        nullptr, nullptr,
    "badMate",   "malFormed",   "Nomapqual", "zeromapqual",   "badCigar", nullptr};

// Set once a mask with high bits has been formatted, so that printFlagLegend() explains those
// letters too.
std::atomic<bool> longFlagTextUsed{false};

bool printFlaggedReads() {
    // The environment is looked at once; a later change to the variable has no effect.
    static const bool enabled = getenv("print_flagged_reads") != nullptr;
    return enabled;
}

inline bool consumesQueryOnly(uint32_t op) { return op == BAM_CINS || op == BAM_CSOFT_CLIP; }
inline bool isMatch(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
inline bool isGap(uint32_t op) { return op == BAM_CDEL || op == BAM_CREF_SKIP; }

}  // namespace

const char* defaultIndelQuals(int32_t len) { return defaultQuals().get(len); }

// Writes the highest bit first, with '-' for a clear one: 0x63 gives "-----1R---Pp". Masks below
// 0x10000 take 12 letters and others 21, so buf needs 13 or 22 characters with the final zero.
void formatFlagLetters(uint32_t mask, char* buf) {
    int top = mask < 0x10000 ? 11 : 20;
    if (top == 20) longFlagTextUsed.store(true, std::memory_order_relaxed);
    char* p = buf;
    for (int bit = top; bit >= 0; --bit) *p++ = (mask >> bit) & 1 ? kFlagLetters[bit] : '-';
    *p = '\0';
}

void printFlagLegend() {
    int top = longFlagTextUsed.load(std::memory_order_relaxed) ? 20 : 11;
    printMessage("-------------------------\n");
    printMessage("flag desc\n");
    for (int bit = 0; bit <= top; ++bit)
        if (kFlagDescriptions[bit]) printMessage("%c: %s\n", kFlagLetters[bit], kFlagDescriptions[bit]);
}

std::string cigarToString(int n, const uint32_t* cigar) {
    std::string out;
    char buf[16];
    for (int i = 0; i < n; ++i) {
        uint32_t c;
        // Copied bytewise because a cigar inside record data need not be 4-byte aligned. The
        // longest element, a 28-bit length of nine digits and its letter, fits buf.
        std::memcpy(&c, reinterpret_cast<const uint8_t*>(cigar) + 4 * i, 4);
        char* end = std::to_chars(buf, buf + sizeof buf - 1, bam_cigar_oplen(c)).ptr;
        *end++ = bam_cigar_opchr(c);
        out.append(buf, end);
    }
    return out;
}

// -------------------------------------------------------------------- Read

Read::~Read() = default;

// Null after fromBam(), which sets no bases; BAMRead overrides this to decode them on demand.
const char* Read::getSeq() const { return seq; }
bool Read::hasN() const {
    const char* bases = getSeq();
    return bases && len > 0 && std::memchr(bases, 'N', size_t(len)) != nullptr;
}
const uint8_t* Read::getQual() const { return qual; }
const char* Read::getInsQual() const { return defaultIndelQuals(len); }
const char* Read::getDelQual() const { return defaultIndelQuals(len); }
void Read::addIndelQuals() {}

void Read::fromBam(const bam1_t* b) { fromBamWithEnd(b, int32_t(bam_record_end(b))); }

// Copies the numbers but only points name, cigar and qual into b's data, so they are valid only
// while that buffer stays in place. The caller vouches for recordEnd, which is not checked against
// the cigar. setStatus() comes last, when the fields are filled.
void Read::fromBamWithEnd(const bam1_t* b, int32_t recordEnd) {
    const bam1_core_t& c = b->core;
    tid = c.tid;
    pos = c.pos;
    mapq = c.mapq;
    flag = c.flag;
    mtid = c.mtid;
    mpos = c.mpos;
    isize = c.isize;
    nCigar = c.n_cigar;
    len = c.l_qseq;
    name = bam_qname(b);
    cigar = bam_cigar(b);
    end = recordEnd;
    qual = bam_qual(b);
    seq = nullptr;
    setStatus();
}

void Read::listFlagged() const {
    if (!printFlaggedReads()) return;
    char letters[22];
    formatFlagLetters(maskWord(), letters);
    printMessage("%s\t%d\t%d\t%s\n", name, tid, pos, letters);
}

// Builds a record from the fields alone: name, cigar, packed bases and qualities, with no tags.
// BAMRead's version copies its stored bytes instead and so keeps tags.
void Read::toBam(bam1_t* out) const {
    const char* bases = getSeq();
    const uint8_t* quals = getQual();
    // l_qname is one byte and counts the final zero, so a name is cut at 254 characters to keep it
    // at most 255.
    size_t nameLen = name ? std::min<size_t>(strlen(name), 254) : 0;
    int32_t lQname = int32_t(nameLen + 1);
    // Two bases share a byte, rounded up: name "r1", one cigar element and 5 bases take 3 + 4 + 3
    // + 5 = 15 bytes.
    int32_t dataLen = lQname + 4 * nCigar + (len + 1) / 2 + len;
    if (out->m_data < dataLen) {
        // The new buffer is obtained before the old one is freed, so out stays intact if memory
        // runs out. The old content is not needed, hence no realloc().
        uint8_t* buf = static_cast<uint8_t*>(malloc(size_t(dataLen)));
        if (!buf) throwOutOfMemory();
        free(out->data);
        out->data = buf;
        out->m_data = dataLen;
    }
    bam1_core_t& c = out->core;
    c.tid = tid;
    c.pos = pos;
    c.bin = uint16_t(bam_reg2bin(uint32_t(pos), uint32_t(end)));
    c.mapq = mapq;
    c.l_qname = uint8_t(lQname);
    c.flag = flag;
    c.n_cigar = uint16_t(nCigar);
    c.l_qseq = len;
    c.mtid = mtid;
    c.mpos = mpos;
    c.isize = isize;
    out->l_aux = 0;
    out->data_len = dataLen;
    uint8_t* p = out->data;
    if (nameLen) std::memcpy(p, name, nameLen);
    p[nameLen] = 0;
    if (nCigar) std::memcpy(p + lQname, cigar, 4 * size_t(nCigar));
    if (bases) {
        bam_encode_seq(out, bases, false);
    } else {
        std::memset(bam_seq(out), 0, size_t(len + 1) / 2);
    }
    // In BAM, qualities of 0xff mean that none are stored.
    if (quals)
        std::memcpy(bam_qual(out), quals, size_t(len));
    else
        std::memset(bam_qual(out), 0xff, size_t(len));
}

// Maps the window [wbeg, wend) to query bases [soff, eoff) in two walks. For pos 100, end 122,
// 5S10M2D10M and window 105 to 113, the first stops in 10M with soff 5 + 5 = 10. The second
// restarts at that element with g = 13, spends 10 on it and 2 on the deletion, and ends 1 into the
// last match: eoff 16. On false, soff and eoff may be unset or unusable.
bool Read::getAlignment(Locus wbeg, Locus wend, int& soff, int& eoff) const {
    const uint32_t rpos = uint32_t(pos), rend = uint32_t(end);
    if (rpos >= wend || rend <= wbeg) return false;

    // Walk to the first query base at or after the window start.
    int64_t r = rpos, q = 0;
    // Reference bases still to pass before the window start; 0 when the read starts inside the
    // window.
    int64_t d = int64_t(std::max(wbeg, rpos)) - rpos;
    int k = 0;
    bool stopped = false;
    for (; k < nCigar && !stopped; ++k) {
        uint32_t c = cigarAt(k), op = bam_cigar_op(c);
        int64_t l = bam_cigar_oplen(c);
        if (isMatch(op)) {
            if (l > d) {
                soff = int(q + d);
                stopped = true;
            } else {
                d -= l;
                r += l;
                q += l;
            }
        } else if (consumesQueryOnly(op)) {
            q += l;
        } else if (isGap(op)) {
            if (l > d) {
                soff = int(q);
                stopped = true;
            } else {
                d -= l;
                r += l;
            }
        }
        // Leaves before ++k, so k, r and q still describe the start of the element the second walk
        // begins with.
        if (stopped) break;
    }
    if (!stopped) soff = int(q + d);

    // From that element (counted again from its start) to the window end.
    int64_t g = std::max<int64_t>(int64_t(std::min(wend, rend)) - r, 0);
    bool done = false;
    for (; k < nCigar && !done; ++k) {
        uint32_t c = cigarAt(k), op = bam_cigar_op(c);
        int64_t l = bam_cigar_oplen(c);
        if (isMatch(op)) {
            // A match of exactly g bases does not end the walk, so an insertion or soft clip right
            // behind the window end is counted: 10M5S over its whole reference span gives eoff 15.
            if (l > g) {
                eoff = int(q + g);
                done = true;
            } else {
                g -= l;
                q += l;
            }
        } else if (consumesQueryOnly(op)) {
            q += l;
        } else if (isGap(op)) {
            if (l > g) {
                eoff = int(q);
                done = true;
            } else {
                g -= l;
            }
        }
    }
    // The cigar ran out first. The cap keeps a huge sum from wrapping to a small or negative int
    // that would pass the check below.
    if (!done) eoff = int(std::min<int64_t>(q + g, INT32_MAX));
    // A cigar that consumes more bases than the record holds (a secondary
    // stored without bases, say) must not hand out a range past the bases.
    if (eoff > len || soff > eoff) return false;
    return true;
}

// Orders forward reads before reverse ones, then by name, flag, mapping quality and mate fields.
// tid and pos are not compared, so 0 does not mean the same place. Both names must be non-null.
int Read::compare(const Read& other) const {
    bool rev = flag & BAM_FREVERSE, otherRev = other.flag & BAM_FREVERSE;
    if (rev != otherRev) return rev ? 1 : -1;
    int r = strcmp(name, other.name);
    if (r) return r;
    if (flag != other.flag) return int(flag) - int(other.flag);
    if (mapq != other.mapq) return int(mapq) - int(other.mapq);
    if (mtid != other.mtid) return mtid - other.mtid;
    if (mpos != other.mpos) return mpos - other.mpos;
    return isize - other.isize;
}

// Counts soft-clipped bases of quality q or more at each end. Hard clips are stepped over because
// they have no stored bases: with 5H3S10M2S and 15 bases, lead looks at qualities 0 to 2 and trail
// at 13 and 14. A cigar that is one soft clip counts in both.
void Read::countClippedHighQual(int& lead, int& trail, uint8_t q) const {
    lead = trail = 0;
    if (nCigar == 0) return;
    int first = 0, last = nCigar - 1;
    while (first < nCigar && bam_cigar_op(cigarAt(first)) == BAM_CHARD_CLIP) ++first;
    while (last >= 0 && bam_cigar_op(cigarAt(last)) == BAM_CHARD_CLIP) --last;
    if (first < nCigar && bam_cigar_op(cigarAt(first)) == BAM_CSOFT_CLIP) {
        // The cut to len keeps the loop inside qual when the cigar claims more bases than are
        // stored.
        int n = std::min<int>(int(bam_cigar_oplen(cigarAt(first))), len);
        for (int i = 0; i < n; ++i) lead += qual[i] >= q;
    }
    if (last >= 0 && bam_cigar_op(cigarAt(last)) == BAM_CSOFT_CLIP) {
        int n = std::min<int>(int(bam_cigar_oplen(cigarAt(last))), len);
        for (int i = len - n; i < len; ++i) trail += qual[i] >= q;
    }
}

std::string Read::cigarString() const { return cigarToString(nCigar, cigar); }

// Null without a read group or input set, and for a tid outside the contig list, such as -1. The
// name belongs to the input set and is not copied.
const char* Read::contigName() const {
    if (!readGroup || !readGroup->inputSet) return nullptr;
    const auto& contigs = readGroup->inputSet->contigs;
    if (tid < 0 || size_t(tid) >= contigs.size()) return nullptr;
    return contigs[tid].name;
}

const char* Read::mateContigName() const {
    if (!readGroup || !readGroup->inputSet) return nullptr;
    const auto& contigs = readGroup->inputSet->contigs;
    if (mtid < 0 || size_t(mtid) >= contigs.size()) return nullptr;
    return contigs[mtid].name;
}

std::string Read::flagString() const {
    // A non-zero status puts the word at or above 0x10000: 21 letters.
    char buf[22];
    formatFlagLetters(maskWord(), buf);
    return buf;
}

// ----------------------------------------------------------------- BAMRead

namespace {
inline int32_t align4(int32_t n) { return (n + 3) & ~3; }
// Bytes of buffer for record data of `dataLen` bytes: the data, the decoded
// bases, and room for a 4-byte aligned cigar copy.
inline int32_t bufferSize(int32_t dataLen, int32_t len, int32_t nCigar) { return align4(dataLen + len) + 4 * nCigar; }
}  // namespace

// Offers no room, so the data gets its own buffer; the -1 makes refill() work out the end itself.
BAMRead::BAMRead(const bam1_t* rec, ReadGroup* group, bool addQuals, int input)
    : BAMRead(rec, group, addQuals, input, nullptr, 0, -1) {}

BAMRead::BAMRead(const bam1_t* rec, ReadGroup* group, bool addQuals, int input, uint8_t* room, int32_t roomSize,
                 int64_t recordEnd) {
    inputIndex = input;
    readGroup = group;
    record.core = rec->core;
    record.l_aux = rec->l_aux;
    record.data_len = rec->data_len;
    const int32_t n = rec->core.l_qseq;
    bool hasBI = true, hasBD = true;
    int32_t dataLen = rec->data_len;
    if (addQuals) {
        hasBI = bam_aux_find(rec, "BI") != nullptr;
        hasBD = bam_aux_find(rec, "BD") != nullptr;
        // An added tag takes n + 4 bytes: two for its name, one for its type, n values and a final
        // zero.
        dataLen += (hasBI ? 0 : n + 4) + (hasBD ? 0 : n + 4);
    }
    // In the room the data starts so that the cigar, right behind the name,
    // lies 4-byte aligned: it then needs no aligned copy, and no space for
    // one.
    const int32_t pad = (4 - (rec->core.l_qname & 3)) & 3;
    // The room must hold the data, tags to be added and decoded bases; otherwise a pool buffer is
    // taken, with space for the cigar copy as well.
    if (room && roomSize - pad >= align4(dataLen + n)) {
        room += pad;
        if (rec->data_len) std::memcpy(room, rec->data, size_t(rec->data_len));
        record.data = room;
        record.m_data = roomSize - pad;
        inlineData_ = true;
    } else {
        allocate(rec->data, rec->data_len, bufferSize(dataLen, n, rec->core.n_cigar));
    }
    if (addQuals) {
        // A tag that is present but unusable leaves its offset 0 and gets no replacement;
        // indelQuals() then falls back to the defaults.
        if (hasBI) biOffset = findIndelTag("BI", nullptr);
        if (hasBD) bdOffset = findIndelTag("BD", nullptr);
        if (!hasBI) appendNTag("BI", biOffset);
        if (!hasBD) appendNTag("BD", bdOffset);
    }
    // Comes after the tags, since the place of the decoded bases follows from the final data_len.
    refill(recordEnd);
}

// Puts the object and its data into one pool block. Sums are 64-bit so that long reads cannot
// overflow before the size is compared with the limit.
BAMRead* BAMRead::makeElsewhere(const bam1_t* rec, ReadGroup* group, bool addQuals, int input, int64_t recordEnd) {
    const int64_t n = rec->core.l_qseq;
    // Room for tags the constructor may add, whether the record has them or
    // not, and for the up to 3 bytes in front that align the cigar.
    int64_t dataLen = int64_t(rec->data_len) + (addQuals ? 2 * (n + 4) : 0);
    // For 300 data bytes, 100 bases and addQuals: 300 + 208 + 100 = 608, already a multiple of 4,
    // plus 3 makes 611.
    int64_t need = ((dataLen + n + 3) & ~int64_t(3)) + 3;
    if (need > kLargestRoom) return new BAMRead(rec, group, addQuals, input, nullptr, 0, recordEnd);
    size_t block = ReadPool::roundedSize(kBAMReadRoomOffset + size_t(need));
    void* p = ReadPool::allocate(block);
    try {
        auto* room = static_cast<uint8_t*>(p) + kBAMReadRoomOffset;
        BAMRead* r =
            ::new (p) BAMRead(rec, group, addQuals, input, room, int32_t(block - kBAMReadRoomOffset), recordEnd);
        // Recorded because the block is larger than the object; operator delete must return its
        // full size.
        r->blockSize_ = uint32_t(block);
        return r;
    } catch (...) {
        // After a throw no destructor runs and placement new frees nothing, so the block is
        // returned here.
        ReadPool::release(p, block);
        throw;
    }
}

BAMRead::~BAMRead() {
    // Data in the room goes back with the object's own block; only a separate buffer is released
    // here.
    if (!inlineData_) ReadPool::release(record.data, size_t(record.m_data));
}

void* BAMRead::operator new(size_t n) { return ReadPool::allocate(n); }
// Serves a constructor that throws inside a plain new; deleting a finished object uses the form
// below.
void BAMRead::operator delete(void* p, size_t n) { ReadPool::release(p, n); }
void BAMRead::operator delete(BAMRead* p, std::destroying_delete_t) {
    // Read before the destructor runs, because the object's fields must not be used afterwards.
    size_t block = p->blockSize_;
    p->~BAMRead();
    ReadPool::release(p, block);
}

// Moves the data to a larger pool buffer. The old one is released only after the copy, so src may
// be record.data itself, as in addIndelQuals().
void BAMRead::allocate(const uint8_t* src, int32_t dataLen, int32_t capacity) {
    // The whole block counts as capacity: added BI / BD tags often fit.
    size_t size = ReadPool::roundedSize(size_t(std::max(capacity, 1)));
    // m_data is a 32-bit int and could not hold a larger size.
    if (size > size_t(INT32_MAX)) throwOutOfMemory();
    uint8_t* buf = static_cast<uint8_t*>(ReadPool::allocate(size));
    if (dataLen) std::memcpy(buf, src, size_t(dataLen));
    if (!inlineData_) ReadPool::release(record.data, size_t(record.m_data));
    inlineData_ = false;
    record.data = buf;
    record.m_data = int32_t(size);
}

// Needs l_qseq + 4 free bytes behind the data, which callers ensure first. It writes where decoded
// bases and the cigar copy may lie, so refill() must follow. For 3 bases the tag BI becomes
// "BIZNNN" and a zero, and offset points at the first N.
void BAMRead::appendNTag(const char tag[2], int32_t& offset) {
    uint8_t* p = record.data + record.data_len;
    p[0] = uint8_t(tag[0]);
    p[1] = uint8_t(tag[1]);
    p[2] = 'Z';
    std::memset(p + 3, 'N', size_t(record.core.l_qseq));
    p[3 + record.core.l_qseq] = 0;
    offset = record.data_len + 3;
    record.l_aux += record.core.l_qseq + 4;
    record.data_len += record.core.l_qseq + 4;
}

// Gives the value's offset in the data, which stays right when the buffer moves, unlike a pointer.
// 0 means no usable value and cannot be a real offset, as the name comes first. `present` tells a
// missing tag from one of the wrong type or too short.
int32_t BAMRead::findIndelTag(const char tag[2], bool* present) const {
    const uint8_t* t = bam_aux_find(&record, tag);
    if (present) *present = t != nullptr;
    if (!t || *t != 'Z') return 0;
    const uint8_t* value = t + 1;
    const uint8_t* limit = record.data + record.data_len;
    const int32_t n = record.core.l_qseq;
    // The value needs n characters and its final zero within the data, so the search below cannot
    // run past the end.
    if (limit - value < n + 1) return 0;
    if (std::memchr(value, 0, size_t(n)) != nullptr) return 0;  // shorter than the read
    return int32_t(value - record.data);
}

// Takes the fields from record again, so a flag or tid changed on the read alone returns to the
// record's value. It also drops the decoded bases, so no other thread may use the read meanwhile.
void BAMRead::refill(int64_t recordEnd) {
    if (recordEnd >= 0)
        fromBamWithEnd(&record, int32_t(recordEnd));
    else
        fromBam(&record);
    seqState.store(0, std::memory_order_relaxed);
    // The cigar lies right after the name and so is usually not 4-byte
    // aligned; engines index it directly, so give them an aligned copy.
    if (nCigar && (reinterpret_cast<uintptr_t>(cigar) & 3)) {
        // Placed behind the room for decoded bases, so that getSeq() does not overwrite it:
        // data_len 301 and len 100 give offset 404.
        uint8_t* copy = record.data + align4(record.data_len + len);
        std::memcpy(copy, bam_cigar(&record), 4 * size_t(nCigar));
        cigar = reinterpret_cast<const uint32_t*>(copy);
    }
}

// Decodes the bases at first use, straight behind the record data. seqState is 0 before, 1 while
// one thread decodes and 2 when seq is ready; threads that lose the exchange wait for 2, so the
// bases are written once.
const char* BAMRead::getSeq() const {
    if (seqState.load(std::memory_order_acquire) == 2) return seq;
    uint8_t idle = 0;
    if (seqState.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
        char* room = reinterpret_cast<char*>(record.data + record.data_len);
        bam_decode_seq(&record, room, false);
        seq = room;
        // Publishes seq and the bases together: whoever loads 2 with acquire sees both.
        seqState.store(2, std::memory_order_release);
        return seq;
    }
    while (seqState.load(std::memory_order_acquire) != 2) std::this_thread::yield();
    return seq;
}

// Works on the packed 4-bit codes, so it neither decodes the bases nor waits for another thread's
// decoding.
bool BAMRead::hasN() const {
    // N is code 15: a nibble of the complement is 0 exactly where a base is
    // N, and a word has a zero nibble exactly when subtracting one from every
    // nibble borrows out of one that was clear in it.
    const uint8_t* codes = bam_seq(&record);
    const int32_t pairs = record.core.l_qseq / 2;
    int32_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        uint64_t word;
        std::memcpy(&word, codes + i, 8);
        word = ~word;
        // On one byte: bases 15 and 1 are 0xF1, with complement 0x0E. 0x0E - 0x11 is 0xFD, and
        // masked with 0xF1 and 0x88 it leaves 0x80, so an N is found.
        if ((word - 0x1111111111111111ULL) & ~word & 0x8888888888888888ULL) return true;
    }
    for (; i < pairs; ++i)
        if ((codes[i] >> 4) == 15 || (codes[i] & 15) == 15) return true;
    // An odd last base has the high nibble of its byte alone.
    return (record.core.l_qseq & 1) && (codes[pairs] >> 4) == 15;
}

const char* BAMRead::indelQuals(const char tag[2], int32_t offset) const {
    // Without a stored offset the tag is searched for on each call, as this const method does not
    // keep the result. The default text holds at least len characters.
    if (offset) return reinterpret_cast<const char*>(record.data + offset);
    int32_t found = findIndelTag(tag, nullptr);
    if (found) return reinterpret_cast<const char*>(record.data + found);
    return defaultIndelQuals(len);
}

const char* BAMRead::getInsQual() const { return indelQuals("BI", biOffset); }
const char* BAMRead::getDelQual() const { return indelQuals("BD", bdOffset); }

void BAMRead::addIndelQuals() {
    if (biOffset && bdOffset) return;
    bool hasBI = biOffset != 0, hasBD = bdOffset != 0;
    if (!biOffset) biOffset = findIndelTag("BI", &hasBI);
    if (!bdOffset) bdOffset = findIndelTag("BD", &hasBD);
    // Both tags exist, even if unusable, so the data and pointers into it stay as they are.
    if (hasBI && hasBD) return;
    const int32_t n = record.core.l_qseq;
    int32_t dataLen = record.data_len + (hasBI ? 0 : n + 4) + (hasBD ? 0 : n + 4);
    int32_t need = bufferSize(dataLen, n, record.core.n_cigar);
    // Must come before the appends, which do not check the space. The need includes the decoded
    // bases and the cigar copy that refill() may place behind the longer data.
    if (record.m_data < need) allocate(record.data, record.data_len, need);
    if (!hasBI) appendNTag("BI", biOffset);
    if (!hasBD) appendNTag("BD", bdOffset);
    // The buffer may have moved and the tags may cover the old bases, so pointers fetched earlier
    // from this read are void.
    refill();
}

void BAMRead::toBam(bam1_t* out) const {
    out->core = record.core;
    // tid, mtid and flag come from the read, so changes made to them there reach the output; the
    // other core fields are those of the stored record.
    out->core.tid = tid;
    out->core.mtid = mtid;
    out->core.flag = flag;
    out->l_aux = record.l_aux;
    out->data_len = record.data_len;
    if (out->m_data < record.data_len) {
        // Asks for at least one byte, since malloc(0) may return null and would look like a
        // failure.
        uint8_t* buf = static_cast<uint8_t*>(malloc(size_t(std::max(record.data_len, 1))));
        if (!buf) throwOutOfMemory();
        free(out->data);
        out->data = buf;
        out->m_data = record.data_len;
    }
    std::memcpy(out->data, record.data, size_t(record.data_len));
    // Runs on the copy, so the read's own record stays unchanged.
    bam_aux_remove_pg(out);
}
