#pragma once
// The aligned read as every engine sees it (Read), and the read that owns a
// private copy of its BAM record (BAMRead).
//
// Reads are selected with one 32-bit read flag mask over the word
// `status << 16 | flag`: the low 16 bits are the SAM flags, bits 16 to 20 the
// status bits below. A mask excludes a read when it shares a bit with the
// read's word.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "readdata/Locus.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/ReadPool.h"

struct ReadGroup;
struct ReadClip;

// Status bits (bits 16.. of the mask word once shifted).
enum : uint8_t {
    READ_STATUS_BAD_MATE = 1,    // paired, mate mapped, mate on another contig
    READ_STATUS_MALFORMED = 2,   // reserved, never set
    READ_STATUS_NO_MAPQ = 4,     // mapq 255
    READ_STATUS_ZERO_MAPQ = 8,   // mapq 0
    READ_STATUS_BAD_CIGAR = 16,  // reserved, never set
};

class Read {
public:
    const char* name = nullptr;         // NUL-terminated, points into the record
    mutable const char* seq = nullptr;  // `len` letters, no NUL; null until decoded (getSeq)
    const uint8_t* qual = nullptr;      // raw phred values, `len` bytes
    int32_t len = 0;
    uint8_t mapq = 0;
    uint8_t status = 0;
    uint16_t flag = 0;
    int32_t tid = -1;
    int32_t pos = -1;
    int32_t end = -1;  // exclusive alignment end; pos + 1 without cigar
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
    // Elements are len << 4 | op. In a BAMRead always 4-byte aligned; a Read
    // filled by fromBam points into the caller's record as it lies, so read
    // elements with cigarAt() unless the record is known to be aligned.
    const uint32_t* cigar = nullptr;
    int32_t nCigar = 0;
    int32_t inputIndex = 0;
    ReadGroup* readGroup = nullptr;

    Read() = default;
    Read(const Read&) = default;
    Read& operator=(const Read&) = default;
    virtual ~Read();

    // The bases as letters of "=ACMGRSVTWYHKDBN" (forward strand).
    virtual const char* getSeq() const;
    // Whether some base is N (none without bases); a BAMRead tells from its
    // four-bit codes without decoding the bases.
    virtual bool hasN() const;
    virtual const uint8_t* getQual() const;
    // Insertion / deletion qualities as text (phred + 33), `len` characters:
    // the BI / BD value, else the default ('N', quality 45, for any length).
    virtual const char* getInsQual() const;
    virtual const char* getDelQual() const;
    // Gives a read without BI / BD tags default ones (BAMRead only).
    virtual void addIndelQuals();
    // Writes the read as a record into `out`.
    virtual void toBam(bam1_t* out) const;
    // Points the fields into `b` (no copy; the caller keeps `b` alive).
    // inputIndex and readGroup are left as they are.
    virtual void fromBam(const bam1_t* b);

    uint32_t cigarAt(int i) const {
        uint32_t c;
        std::memcpy(&c, reinterpret_cast<const uint8_t*>(cigar) + 4 * i, 4);
        return c;
    }
    uint32_t maskWord() const { return uint32_t(status) << 16 | flag; }

    // The query range [soff, eoff) aligned to the reference window [beg, end).
    // False when the read does not overlap the window, or when its cigar
    // consumes more bases than it has (no range is then handed out).
    bool getAlignment(Locus beg, Locus end, int& soff, int& eoff) const;
    // The order of two reads at the same position: forward strand first, then
    // name, flag, mapq, mtid, mpos, isize.
    int compare(const Read& other) const;
    // Bases of the leading / trailing soft clip with quality >= q.
    void countClippedHighQual(int& lead, int& trail, uint8_t q) const;
    std::string cigarString() const;
    // Names of tid / mtid in the merged contig list; null when unknown.
    const char* contigName() const;
    const char* mateContigName() const;
    // 21 flag letters when status is set, else 12.
    std::string flagString() const;

    // Clips (readdata/read/ReadClip.h). The trimming builder: the bases of
    // the window with quality >= minQual between the first and the last such
    // base; `flags` of CLIP_NO_SOFT_CLIPS, CLIP_ADAPTER. False when no base
    // survives.
    bool makeClip(Locus beg, Locus end, uint8_t minQual, ReadClip& out, unsigned flags) const;
    // The clip around one candidate site of the pileup engine: cut at the
    // fragment end and the window, trimmed of bases of quality <= minQual,
    // soft-clipped bases kept only when an aligned end lies within `span` of
    // the site, widened by |span|.
    bool makeAdapterClip(Locus beg, Locus end, Locus site, int span, uint8_t minQual, ReadClip& out) const;
    // The untrimmed clip of the window, soft clips left out.
    bool makeWindowClip(Locus beg, Locus end, ReadClip& out) const;

protected:
    // The fields of a record whose data lies at `data`, ending at `recordEnd`.
    Read(const bam1_core_t& core, const uint8_t* data, int32_t recordEnd, int inputIndex, ReadGroup* readGroup);
    // fromBam with the record's end given.
    void fromBamWithEnd(const bam1_t* b, int32_t recordEnd);
    // The status bits of the read's fields; flagged reads are listed on
    // standard error when print_flagged_reads is set.
    void setStatus();
    void listFlagged() const;
};

// A read that owns its record. The record's data buffer holds the record data,
// room for `len` decoded bases, and (when the record's own cigar is not 4-byte
// aligned) an aligned copy of the cigar. The read and its buffer come from the
// thread's ReadPool (readdata/read/ReadPool.h), as they go back to it: a read
// made by make() shares one block with its buffer (one pool block per read,
// the data right behind the object), one made by `new` takes two.
class BAMRead : public Read {
public:
    bam1_t record{};
    int32_t biOffset = 0;  // offset of the BI / BD value in record.data; 0 unknown
    int32_t bdOffset = 0;
    // Decoding state of `seq`: 0 not decoded, 1 being decoded, 2 decoded.
    // Tasks of several threads may ask for the bases of one read at once
    // (mates of one template); one decodes, the others wait for it.
    mutable std::atomic<uint8_t> seqState{0};

    // Copies `rec`; with `addIndelQuals`, missing BI / BD tags are appended
    // as `len` 'N's each.
    BAMRead(const bam1_t* rec, ReadGroup* readGroup, bool addIndelQuals, int inputIndex);
    BAMRead(const BAMRead&) = delete;
    BAMRead& operator=(const BAMRead&) = delete;
    ~BAMRead() override;

    // The same read in one pool block with its record buffer (a read whose
    // record and bases need more than 64 KiB takes two blocks, as one made
    // by `new`), the data placed so that the cigar lies 4-byte aligned and
    // needs no copy; freed by delete as any other. `recordEnd`, when not
    // negative, is bam_record_end(rec) as the caller already knows it (the
    // cigar is then not walked again).
    static BAMRead* make(const bam1_t* rec, ReadGroup* readGroup, bool addIndelQuals, int inputIndex,
                         int64_t recordEnd = -1);

    static void* operator new(size_t n);
    // Frees what a throwing constructor leaves of `new BAMRead`.
    static void operator delete(void* p, size_t n);
    // Every delete of a read: the block's size depends on how it was made.
    static void operator delete(BAMRead* p, std::destroying_delete_t);

    const char* getSeq() const override;
    bool hasN() const override;
    const char* getInsQual() const override;
    const char* getDelQual() const override;
    void addIndelQuals() override;
    // The own record with tid, mtid and flag of the read (the merged numbering
    // of the read cache), without its PG field.
    void toBam(bam1_t* out) const override;

private:
    // Copies `rec` into `room` (`roomSize` bytes right behind the object)
    // when it fits, else into a block of its own.
    BAMRead(const bam1_t* rec, ReadGroup* readGroup, bool addIndelQuals, int inputIndex, uint8_t* room,
            int32_t roomSize, int64_t recordEnd);
    // make() of a record that keeps its tags, already copied to `data`
    // (`capacity` bytes behind the object, placed so that the cigar lies
    // 4-byte aligned): every field set once.
    BAMRead(const bam1_t* rec, ReadGroup* readGroup, int inputIndex, uint8_t* data, int32_t capacity, int32_t recordEnd,
            uint32_t blockSize);
    // make() of a read that gets BI / BD tags or needs more room than one
    // block holds.
    static BAMRead* makeElsewhere(const bam1_t* rec, ReadGroup* readGroup, bool addIndelQuals, int inputIndex,
                                  int64_t recordEnd);
    // Records above this take a block of their own (a class step of the
    // larger sizes wastes up to a quarter of the block).
    static constexpr int64_t kLargestRoom = int64_t(1) << 16;

    // Size of the pool block holding the object: sizeof(BAMRead) for `new`,
    // the object and its room for make().
    uint32_t blockSize_ = sizeof(BAMRead);
    bool inlineData_ = false;  // record.data is the room behind the object

    // The value offset of a usable BI / BD text (type Z, at least `len`
    // characters inside the record), else 0; `present` tells whether the tag
    // is there at all.
    int32_t findIndelTag(const char tag[2], bool* present) const;
    const char* indelQuals(const char tag[2], int32_t offset) const;
    void appendNTag(const char tag[2], int32_t& offset);
    // Allocates `capacity` bytes for record data of `dataLen` bytes plus the
    // decoded bases and the aligned cigar, copying `dataLen` bytes of `src`.
    void allocate(const uint8_t* src, int32_t dataLen, int32_t capacity);
    // fromBam on the own record (its end `recordEnd` when not negative),
    // then the aligned cigar.
    void refill(int64_t recordEnd = -1);
};

// Where the room of a read made by make() starts: 16-byte aligned, as the
// block itself.
inline constexpr size_t kBAMReadRoomOffset = (sizeof(BAMRead) + 15) & ~size_t(15);

// Inline, with make: once per record of every sweep.
inline Read::Read(const bam1_core_t& c, const uint8_t* data, int32_t recordEnd, int input, ReadGroup* group)
    : name(reinterpret_cast<const char*>(data)),
      seq(nullptr),
      qual(data + c.l_qname + 4 * size_t(c.n_cigar) + (uint32_t(c.l_qseq) + 1) / 2),
      len(c.l_qseq),
      mapq(c.mapq),
      flag(c.flag),
      tid(c.tid),
      pos(c.pos),
      end(recordEnd),
      mtid(c.mtid),
      mpos(c.mpos),
      isize(c.isize),
      cigar(reinterpret_cast<const uint32_t*>(data + c.l_qname)),
      nCigar(c.n_cigar),
      inputIndex(input),
      readGroup(group) {
    setStatus();
}

inline void Read::setStatus() {
    status = 0;
    if ((flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED && mtid != tid) status = READ_STATUS_BAD_MATE;
    if (mapq == 255)
        status |= READ_STATUS_NO_MAPQ;
    else if (mapq == 0)
        status |= READ_STATUS_ZERO_MAPQ;
    if (status && !(flag & BAM_FUNMAP)) listFlagged();
}

inline BAMRead::BAMRead(const bam1_t* rec, ReadGroup* group, int input, uint8_t* data, int32_t capacity,
                        int32_t recordEnd, uint32_t blockSize)
    : Read(rec->core, data, recordEnd, input, group),
      record{rec->core, rec->l_aux, rec->data_len, capacity, data},
      blockSize_(blockSize),
      inlineData_(true) {}

inline BAMRead* BAMRead::make(const bam1_t* rec, ReadGroup* group, bool addQuals, int input, int64_t recordEnd) {
    // Room for the data, the decoded bases and the up to 3 bytes in front
    // that align the cigar.
    const int64_t need = ((int64_t(rec->data_len) + rec->core.l_qseq + 3) & ~int64_t(3)) + 3;
    if (addQuals || need > kLargestRoom) return makeElsewhere(rec, group, addQuals, input, recordEnd);
    const size_t block = ReadPool::roundedSize(kBAMReadRoomOffset + size_t(need));
    void* p = ReadPool::allocate(block);
    // The data starts so that the cigar, right behind the name, lies 4-byte
    // aligned; it is copied first, as the read's fields point into it.
    const size_t pad = (4 - (rec->core.l_qname & 3)) & 3;
    uint8_t* data = static_cast<uint8_t*>(p) + kBAMReadRoomOffset + pad;
    if (rec->data_len) std::memcpy(data, rec->data, size_t(rec->data_len));
    const int32_t end = int32_t(recordEnd >= 0 ? recordEnd : int64_t(bam_record_end(rec)));
    return ::new (p) BAMRead(rec, group, input, data, int32_t(block - kBAMReadRoomOffset - pad), end, uint32_t(block));
}

// Letters of a mask word, highest bit first, '-' for clear bits: 12 letters
// (bits 11..0) below 0x10000, else 21 (bits 20..0). `buf` holds 22 bytes.
void formatFlagLetters(uint32_t mask, char* buf);
// "%u%c" per element with the letters "MIDNSHP=XB".
std::string cigarToString(int n, const uint32_t* cigar);
// The legend of the flag letters on standard error.
void printFlagLegend();
// `len` 'N' characters (quality 45), shared and read-only, valid until exit.
const char* defaultIndelQuals(int32_t len);
