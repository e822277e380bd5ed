/*
 * Turns the compressed blocks of a CRAM slice into alignment records and hands them out one by one
 * to a reader, optionally limited to a range of one reference. `cram_next_record` walks
 * containers, slices and records, and calls `cram_decode_slice` before a slice's records are used.
 * That function uncompresses the blocks and runs a `SliceDecoder`, which gets the reference,
 * checks its digest, decodes the records in file order and links mates at the end. Bases,
 * qualities, names, aux fields and CIGAR entries go to buffers shared by the slice, where the
 * records hold offsets. Codecs keep read positions, so the order of decode calls is part of the
 * format.
 */
#include "readdata/cram/container/cram_decode.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Printer.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_codecs.h"
#include "readdata/cram/container/cram_digests.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_record.h"

namespace {

// Marks a template length nobody has set yet. `resolveMates` computes the length where it finds
// this value, and turns any that remain into 0.
constexpr int32_t kTlenUnset = INT32_MIN;
// Values fetched at once from a series that has an external block alone.
constexpr int kBatch = 256;
// BAM operation codes of the CIGAR runs the decoder makes.
enum : uint32_t { kOpM = 0, kOpI = 1, kOpD = 2, kOpN = 3, kOpS = 4, kOpH = 5, kOpP = 6 };

// The series fetched in batches when they have their external block alone.
constexpr int kBatchSeries[] = {CRAM_DS_BF, CRAM_DS_CF, CRAM_DS_RL, CRAM_DS_AP, CRAM_DS_RG, CRAM_DS_RI};
// The batch arrays and the index `k` of `batchedInt` follow the order of this list, so an entry
// moved or inserted here must be matched in `decodeRecord`.
constexpr int kBatchCount = int(sizeof kBatchSeries / sizeof kBatchSeries[0]);

// The flags are shared by all slices of the process. `copyReference` sets them with an atomic
// exchange, so each message is printed at most once even when slices are decoded concurrently.
std::atomic<bool> warnedBeforeFeatures{false};
std::atomic<bool> warnedAfterFeatures{false};

// Room for n more bytes at the block's write position.
bool reserve(cram_block* b, size_t n) {
    // The capacity doubles until the bytes fit: with 1024 allocated, 1000 used and 100 more
    // wanted, it becomes 2048. Growing can move the data, so pointers taken into the block earlier
    // must not be used afterwards. The write position itself stays where it is.
    if (b->byte + n <= b->alloc) return true;
    size_t want = b->alloc ? b->alloc : 1024;
    while (want < b->byte + n) want *= 2;
    auto* grown = static_cast<uint8_t*>(realloc(b->data, want));
    // After a failed realloc the old buffer is still valid and still belongs to the block.
    if (!grown) return false;
    b->data = grown;
    b->alloc = want;
    return true;
}

bool append(cram_block* b, const void* p, size_t n) {
    if (!reserve(b, n)) return false;
    // An empty block may have no data pointer yet, and memcpy must not be given null even for zero
    // bytes.
    if (n) memcpy(b->data + b->byte, p, n);
    b->byte += n;
    return true;
}

// A reference window: bases [start, end] (1-based, inclusive) at `bases`.
struct RefWindow {
    // The defaults describe an empty window. Code tests `bases` to learn whether there is a
    // reference at all, and `has` before it reads a single position.
    const char* bases = nullptr;
    int64_t start = 0;
    int64_t end = -1;
    bool has(int64_t pos) const { return bases && pos >= start && pos <= end; }
    char at(int64_t pos) const { return bases[pos - start]; }
};

// The decoding of one slice: the codecs of its container, its blocks and
// the scratch it reuses from record to record.
class SliceDecoder {
public:
    // Takes block 0 as the core block, so the caller must have checked that the slice has blocks
    // and what type the first one is.
    SliceDecoder(cram_fd* fd, cram_compression_header* h, cram_slice* s, hdr_model* header)
        : fd_(fd), h_(h), s_(s), header_(header), core_(s->block[0]), noRef_(fd->no_ref || !h->ref_required) {}

    bool run();

private:
    // Records the error on the file and returns false, so that a caller can write `return fail()`
    // or put it after `||`.
    bool fail(int32_t bits = CRAM_ERR_IO) {
        cram_set_err(fd_, bits);
        return false;
    }
    bool decodeInt(int series, int32_t* out, int count = 1) {
        cram_codec* c = h_->ds_codecs[series];
        if (!c) return fail();
        // The decoder takes the count by pointer and may change it, so it gets a copy.
        int n = count;
        return c->decode(s_, c, core_, reinterpret_cast<char*>(out), &n) == 0 || fail();
    }
    bool decodeBytes(int series, char* out, int count) {
        cram_codec* c = h_->ds_codecs[series];
        if (!c) return fail();
        int n = count;
        return c->decode(s_, c, core_, out, &n) == 0 || fail();
    }
    // A byte-array series into out (room bytes); *n gets the length.
    bool decodeArray(int series, char* out, int room, int* n) {
        cram_codec* c = h_->ds_codecs[series];
        if (!c || room < 0) return fail();
        *n = room;
        // The codec kinds treat the count differently, so the length is checked again here before
        // callers use it to advance in the read.
        if (c->decode(s_, c, core_, out, n) != 0 || *n < 0 || *n > room) return fail();
        return true;
    }
    // `k` is the place of `series` in `kBatchSeries`: BF 0, CF 1, RL 2, AP 3, RG 4, RI 5. The two
    // arguments must agree, since a batched series is looked up by `k` and any other is decoded by
    // `series`.
    bool batchedInt(int k, int series, int32_t* out);
    void planBatches();
    bool fetchSliceReference();
    bool checkMd5();
    bool decodeRecord(int i);
    bool decodeFeatures(cram_record& r, char* seq, uint8_t* qual, RefWindow& ref);
    // Makes a record's own reference piece reach `last` (nothing for the
    // slice's piece, or when the reference ends before it).
    void reach(RefWindow& ref, int64_t last);
    void resolveMates();
    // Extends the open CIGAR run, or closes it and opens one of `op`.
    bool pushCigar(uint32_t op, int64_t len);
    bool closeRun();
    void copyReference(char* seq, int64_t readPos, int64_t refPos, int64_t n, RefWindow& ref, std::atomic<bool>& warned,
                       int32_t refIndex);

    cram_fd* fd_;
    cram_compression_header* h_;
    cram_slice* s_;
    hdr_model* header_;
    cram_block* core_;
    // No reference for this slice: the file's setting, or its container's
    // header says its records do not need one.
    const bool noRef_;
    // The piece shared by all records of the slice. It stays empty for a slice of several
    // references, whose records then fetch their own.
    RefWindow sliceRef_;
    // Index of a last read group named "UNKNOWN", which records get back as -1 (no group). The
    // default -2 means there is no such group.
    int32_t placeholderRg_ = -2;

    bool batched_[kBatchCount] = {};
    int32_t batch_[kBatchCount][kBatch];
    // `batchAt_` is the entry of the current record in every batch, so the batched series advance
    // together.
    int batchAt_ = 0, batchLen_ = 0;

    // The open CIGAR run of the record being decoded.
    uint32_t runOp_ = kOpM;
    // Zero means no run is open; `runOp_` then has no meaning.
    int64_t runLen_ = 0;
    // MD text of the record being decoded, and its counts.
    std::string md_;
    // Matches since the last mismatch or deletion written to `md_`. The number is written out when
    // the next one comes, or at the end of the record.
    int64_t matches_ = 0;
    int64_t nm_ = 0;
    bool buildMd_ = false;
    // The reference piece a record of a slice with several references
    // fetched for itself, and the last position it asked for.
    char* ownPiece_ = nullptr;
    // The position asked for, not the one delivered. When `ref.end` is below it, the reference is
    // known to have ended.
    int64_t ownAsked_ = 0;
    int32_t ownRef_ = -1;
};

void SliceDecoder::planBatches() {
    // A series is fetched ahead only when it reads its external block alone:
    // values taken early from a shared block would belong to other series.
    int readers[kCramBlocksById] = {};
    // Counts how many codecs read each external block. A BYTE_ARRAY_LEN codec can read two blocks,
    // one for lengths and one for values; when both are the same block it counts once.
    auto countCodec = [&](const cram_codec* c) {
        if (!c) return;
        int second = -2;
        const int id = cram_codec_to_id(c, &second);
        if (id >= 0 && id < kCramBlocksById) ++readers[id];
        if (second >= 0 && second < kCramBlocksById && second != id) ++readers[second];
    };
    for (int i = 0; i < CRAM_DS_END; ++i) countCodec(h_->ds_codecs[i]);
    for (cram_map* chain : h_->tag_map)
        for (cram_map* m = chain; m; m = m->next) countCodec(m->codec);
    for (int k = 0; k < kBatchCount; ++k) {
        const cram_codec* c = h_->ds_codecs[kBatchSeries[k]];
        // One reader means that this series' own codec is the one counted, so reading 256 values
        // ahead takes nothing from another series. Codecs that read the core block are left out by
        // the EXTERNAL test, because their bits are interleaved with other series.
        batched_[k] = c && c->kind == CRAM_E_EXTERNAL && c->value_kind == CRAM_V_INT && c->block_id >= 0 &&
                      c->block_id < kCramBlocksById && readers[c->block_id] == 1;
    }
}

bool SliceDecoder::batchedInt(int k, int series, int32_t* out) {
    if (!batched_[k]) return decodeInt(series, out);
    *out = batch_[k][batchAt_];
    return true;
}

bool SliceDecoder::pushCigar(uint32_t op, int64_t len) {
    // Features of length 0 leave no entry and do not interrupt the open run.
    if (len <= 0) return true;
    // Adjacent pieces with the same operation become one entry: 4 copied bases, a substitution and
    // 5 more copied bases give a single 10M.
    if (runLen_ > 0 && op == runOp_) {
        runLen_ += len;
        return true;
    }
    if (!closeRun()) return false;
    runOp_ = op;
    runLen_ = len;
    return true;
}

bool SliceDecoder::closeRun() {
    if (runLen_ <= 0) return true;
    // A BAM CIGAR entry keeps the length in its upper 28 bits, so a longer run cannot be stored.
    if (runLen_ >= (int64_t(1) << 28)) return fail();
    if (s_->ncigar == s_->cigar_alloc) {
        const int32_t cap = s_->cigar_alloc ? 2 * s_->cigar_alloc : 1024;
        auto* grown = static_cast<uint32_t*>(realloc(s_->cigar, size_t(cap) * sizeof(uint32_t)));
        if (!grown) return fail(CRAM_ERR_MEMORY);
        s_->cigar = grown;
        s_->cigar_alloc = cap;
    }
    // The length goes above the 4 bits of the operation: 10M is 10 << 4 | 0 = 160 and 3I is 3 << 4
    // | 1 = 49.
    s_->cigar[s_->ncigar++] = uint32_t(runLen_) << 4 | runOp_;
    runLen_ = 0;
    return true;
}

void SliceDecoder::reach(RefWindow& ref, int64_t last) {
    // A short answer to the last request means the reference ended there.
    if (!ownPiece_ || last <= ownAsked_ || ref.end < ownAsked_) return;
    // Goes past the wanted position by the size of the previous request, so that a long chain of
    // deletions does not fetch again for every base. With a piece from 100 asked up to 300 and
    // position 350 needed, the new request ends at 350 + 201 = 551.
    const int64_t want = last + (ownAsked_ - ref.start + 1);
    int64_t delivered = 0;
    char* piece = cram_ref_get(fd_, nullptr, ownRef_, ref.start, want, &delivered);
    // The new piece is fetched before the old one is released, so when the fetch fails the record
    // goes on with the bases it has.
    if (!piece) return;
    cram_ref_release(fd_, nullptr, ownPiece_);
    ownPiece_ = piece;
    ownAsked_ = want;
    // `ref` is the caller's window and must be switched together with `ownPiece_`, or it would
    // point into the released piece.
    ref.bases = piece;
    ref.end = ref.start + delivered - 1;
}

void SliceDecoder::copyReference(char* seq, int64_t readPos, int64_t refPos, int64_t n, RefWindow& ref,
                                 std::atomic<bool>& warned, int32_t refIndex) {
    if (n <= 0) return;
    // These bases come from the reference itself, so they count as matches without being compared.
    if (buildMd_) matches_ += n;
    // Without a reference the bases keep the '=' that `decodeRecord` filled in.
    if (!ref.bases || refIndex < 0) return;
    reach(ref, refPos + n - 1);
    char* dst = seq + readPos - 1;
    const int64_t refLength = refIndex < fd_->refs->count ? fd_->refs->entries[refIndex].length : 0;
    const int64_t last = refPos + n - 1;
    if (last > refLength && !warned.exchange(true)) printMessage("Ref pos outside of ref sequence boundary\n");
    // Bases the piece holds are copied at once; those outside it (or past
    // the reference's end) are unknown.
    const int64_t lo = std::max(refPos, ref.start);
    // The part to copy is where the wanted bases, the window and the reference overlap. For
    // positions 98 to 102 and a window of 100 to 101, `lo` is 100 and `hi` 101: two N, two copied
    // bases, one N.
    const int64_t hi = std::min({last, ref.end, refLength});
    if (lo > hi) {
        memset(dst, 'N', size_t(n));
        return;
    }
    if (lo > refPos) memset(dst, 'N', size_t(lo - refPos));
    memcpy(dst + (lo - refPos), ref.bases + (lo - ref.start), size_t(hi - lo + 1));
    if (hi < last) memset(dst + (hi - refPos + 1), 'N', size_t(last - hi));
}

// Rebuilds an aligned read from its differences to the reference. The gaps between features are
// filled from the reference, while `readPos` and `refPos` track how far read and reference are
// consumed. `seq` and `qual` must have room for the whole read, and `r.align_start`,
// `r.read_length` and `r.ref_index` must be set before.
bool SliceDecoder::decodeFeatures(cram_record& r, char* seq, uint8_t* qual, RefWindow& ref) {
    int32_t count = 0;
    if (!decodeInt(CRAM_DS_FN, &count)) return false;
    if (count < 0) return fail();
    int64_t readPos = 1;                 // next read base, 1-based
    int64_t refPos = r.align_start - 1;  // last reference base consumed
    int64_t prev = 0;
    const int64_t len = r.read_length;
    // Deletions and skips can take a record beyond the piece it fetched
    // for itself: the piece then grows, so no base is made up.
    auto refBase = [&](int64_t p) {
        // `reach` can replace the piece and change `ref`, so it has to run before the window is
        // tested.
        reach(ref, p);
        return ref.has(p) ? ref.at(p) : 'N';
    };
    // One read base over one reference base, as MD and NM count it.
    auto compare = [&](char base, int64_t p) {
        if (!buildMd_) return;
        const char rb = refBase(p);
        const char ub = char(base & ~0x20);
        // The read base is put in upper case by clearing bit 0x20. An N never counts as a match,
        // not even against an N in the reference.
        if (ub == rb && ub != 'N') {
            ++matches_;
        } else {
            // A mismatch writes the matches before it and the reference base: 5 matches, a
            // mismatch over A and 3 matches give "5A3". Two mismatches in a row have a 0 between
            // them, as in "5A0C3".
            md_ += std::to_string(matches_);
            md_ += rb;
            matches_ = 0;
            ++nm_;
        }
    };
    for (int32_t f = 0; f < count; ++f) {
        char code = 0;
        int32_t delta = 0;
        if (!decodeBytes(CRAM_DS_FC, &code, 1) || !decodeInt(CRAM_DS_FP, &delta)) return false;
        // Positions are stored as differences to the previous feature. A difference of 0 is valid:
        // a quality can share its position with a substitution.
        const int64_t pos = prev + delta;
        prev = pos;
        // `len + 1` is allowed for features that come after the last base, such as a hard clip or
        // a deletion. They have no room in the read, so the cases that store a base or quality
        // check `room` themselves.
        if (pos < 1 || pos > len + 1) return fail();
        // The bases between the last consumed position and this feature equal the reference. When
        // `pos` is not beyond `readPos` there is no such gap.
        if (pos > readPos) {
            copyReference(seq, readPos, refPos + 1, pos - readPos, ref, warnedBeforeFeatures, r.ref_index);
            if (!pushCigar(kOpM, pos - readPos)) return false;
            refPos += pos - readPos;
            readPos = pos;
        }
        const int room = int(len - (pos - 1));
        switch (code) {
            case 'B': {
                char base = 0, q = 0;
                if (!decodeBytes(CRAM_DS_BA, &base, 1) || !decodeBytes(CRAM_DS_QS, &q, 1)) return false;
                if (room < 1) return fail();
                seq[pos - 1] = base;
                qual[pos - 1] = uint8_t(q);
                compare(base, refPos + 1);
                if (!pushCigar(kOpM, 1)) return false;
                ++refPos;
                readPos = pos + 1;
                break;
            }
            case 'X': {
                char sub = 0;
                if (!decodeBytes(CRAM_DS_BS, &sub, 1)) return false;
                // The code selects one of four columns of the substitution matrix, so it must be
                // checked before it is used as an index.
                if (room < 1 || uint8_t(sub) > 3) return fail();
                const char rb = refBase(refPos + 1);
                // The row comes from the reference base and the column from the stored code, so a
                // wrong reference would give wrong read bases here without any error.
                const char base = h_->substitution_matrix[fd_->base_code[uint8_t(rb)]][int(sub)];
                seq[pos - 1] = base;
                // A substitution is counted as a mismatch without comparing the two bases.
                if (buildMd_) {
                    md_ += std::to_string(matches_);
                    md_ += rb;
                    matches_ = 0;
                    ++nm_;
                }
                if (!pushCigar(kOpM, 1)) return false;
                ++refPos;
                readPos = pos + 1;
                break;
            }
            case 'D': {
                int32_t n = 0;
                if (!decodeInt(CRAM_DS_DL, &n)) return false;
                if (n < 0) return fail();
                if (buildMd_ && n > 0) {
                    // A deletion is written as '^' and the deleted reference bases. The match
                    // count starts again at 0, so a mismatch right after it gives "5^AC0T", where
                    // the 0 separates the deleted bases from the mismatched one.
                    md_ += std::to_string(matches_);
                    md_ += '^';
                    for (int64_t p = refPos + 1; p <= refPos + n; ++p) md_ += refBase(p);
                    matches_ = 0;
                    nm_ += n;
                }
                if (!pushCigar(kOpD, n)) return false;
                // A deletion consumes reference but no read bases, so `readPos` stays.
                refPos += n;
                break;
            }
            case 'I': {
                int n = 0;
                // The inserted bases are decoded straight into the read, and `room` keeps them
                // from running past its end. They consume no reference, so `refPos` stays.
                if (!decodeArray(CRAM_DS_IN, seq + pos - 1, room, &n)) return false;
                if (buildMd_) nm_ += n;
                if (!pushCigar(kOpI, n)) return false;
                readPos = pos + n;
                break;
            }
            case 'i': {
                char base = 0;
                if (!decodeBytes(CRAM_DS_BA, &base, 1)) return false;
                if (room < 1) return fail();
                seq[pos - 1] = base;
                if (buildMd_) ++nm_;
                if (!pushCigar(kOpI, 1)) return false;
                readPos = pos + 1;
                break;
            }
            case 'N':
            case 'P':
            case 'H': {
                const int series = code == 'N' ? CRAM_DS_RS : code == 'P' ? CRAM_DS_PD : CRAM_DS_HC;
                int32_t n = 0;
                if (!decodeInt(series, &n)) return false;
                if (n < 0) return fail();
                if (!pushCigar(code == 'N' ? kOpN : code == 'P' ? kOpP : kOpH, n)) return false;
                // A skip moves along the reference. Padding and hard clips consume neither read
                // nor reference, and none of the three moves `readPos`.
                if (code == 'N') refPos += n;
                break;
            }
            case 'S': {
                int n = 0;
                // Version 1 has its soft-clipped bases in the insertion series.
                const int series = cram_major(fd_) == 1 ? CRAM_DS_IN : CRAM_DS_SC;
                if (h_->ds_codecs[series]) {
                    if (!decodeArray(series, seq + pos - 1, room, &n)) return false;
                } else {
                    // Without a codec for the clipped bases neither their number nor their letters
                    // are known, so one N stands in for the clip.
                    if (room < 1) return fail();
                    seq[pos - 1] = 'N';
                    n = 1;
                }
                // A soft clip is always an entry of its own.
                if (!closeRun()) return false;
                runOp_ = kOpS;
                runLen_ = n;
                // Writes the clip at once and leaves no run open, so whatever follows starts a new
                // entry. A clip of length 0 writes nothing.
                if (!closeRun()) return false;
                readPos = pos + n;
                break;
            }
            case 'Q': {
                char q = 0;
                if (!decodeBytes(CRAM_DS_QS, &q, 1)) return false;
                if (room < 1) return fail();
                // Sets a quality alone. `readPos` does not move, so the base at this position
                // still comes from another feature or the reference.
                qual[pos - 1] = uint8_t(q);
                break;
            }
            case 'q': {
                int n = 0;
                if (!decodeArray(CRAM_DS_QQ, reinterpret_cast<char*>(qual) + pos - 1, room, &n)) return false;
                break;
            }
            case 'b': {
                int n = 0;
                if (!decodeArray(CRAM_DS_BB, seq + pos - 1, room, &n)) return false;
                // A stretch of stored bases can hold matches and mismatches alike, so each is
                // compared with the reference for MD and NM.
                for (int k = 0; k < n; ++k) compare(seq[pos - 1 + k], refPos + 1 + k);
                if (!pushCigar(kOpM, n)) return false;
                refPos += n;
                readPos = pos + n;
                break;
            }
            default:
                // A code outside the table cannot be decoded: the record fails.
                return fail();
        }
    }
    // The rest of the read after the last feature equals the reference. A read without any
    // features is copied here as a whole.
    if (readPos <= len) {
        copyReference(seq, readPos, refPos + 1, len - readPos + 1, ref, warnedAfterFeatures, r.ref_index);
        if (!pushCigar(kOpM, len - readPos + 1)) return false;
        refPos += len - readPos + 1;
    }
    if (refPos > INT32_MAX) return fail();
    // `refPos` is the last consumed reference base, which is the inclusive end: a start of 100
    // sets it to 99, and 10 aligned bases bring it to 109.
    r.align_end = int32_t(refPos);
    return true;
}

// Decodes record `i` by reading its series in the fixed order of the format. Records must be
// decoded from 0 upwards without gaps, because the codecs, the batches and the delta positions
// continue from the record before.
bool SliceDecoder::decodeRecord(int i) {
    cram_record& r = s_->crecs[i];
    memset(&r, 0, sizeof r);
    const bool v1 = cram_major(fd_) == 1;
    const int32_t nref = fd_->refs ? fd_->refs->count : 0;

    if (i % kBatch == 0) {
        batchAt_ = 0;
        // The last batch stops at the end of the slice, since asking for more values than are
        // stored fails: 600 records give batches of 256, 256 and 88.
        batchLen_ = std::min(kBatch, s_->hdr->num_records - i);
        for (int k = 0; k < kBatchCount; ++k) {
            if (!batched_[k]) continue;
            // Reference ids are stored per record in slices of several references (-2) from
            // version 2 on. Elsewhere fetching them would read values that are not there.
            if (kBatchSeries[k] == CRAM_DS_RI && !(s_->hdr->ref_seq_id == -2 && !v1)) continue;
            if (!decodeInt(kBatchSeries[k], batch_[k], batchLen_)) return false;
        }
    } else {
        ++batchAt_;
    }

    int32_t bf = 0;
    if (!batchedInt(0, CRAM_DS_BF, &bf)) return false;
    if (bf < 0 || bf >= 4096) return fail();
    r.bam_flags = v1 ? (bf < 512 ? fd_->flag_to_bam[bf] : 0) : bf;
    if (!batchedInt(1, CRAM_DS_CF, &r.cram_flags)) return false;
    if (v1) r.cram_flags &= 0xff;
    if (!v1 && s_->hdr->ref_seq_id == -2) {
        if (!batchedInt(5, CRAM_DS_RI, &r.ref_index)) return false;
    } else {
        r.ref_index = s_->hdr->ref_seq_id;
    }
    if (r.ref_index < -1 || r.ref_index >= nref) return fail();
    if (!batchedInt(2, CRAM_DS_RL, &r.read_length)) return false;
    if (r.read_length < 0 || r.read_length > (1 << 28)) return fail();
    int32_t ap = 0;
    if (!batchedInt(3, CRAM_DS_AP, &ap)) return false;
    // With delta positions the value is the distance from the previous record: 25 after a record
    // at 1000 gives 1025. The sum is done in 64 bits because the stored difference is not limited.
    if (h_->positions_delta) ap = int32_t(int64_t(ap) + s_->last_apos);
    s_->last_apos = ap;
    r.align_start = ap;
    if (!batchedInt(4, CRAM_DS_RG, &r.read_group)) return false;
    if (r.read_group == placeholderRg_) r.read_group = -1;

    auto decodeName = [&]() {
        cram_codec* c = h_->ds_codecs[CRAM_DS_RN];
        if (!c) return fail();
        // The codec appends the name to the slice's name block, so the record's part is what the
        // block grew by.
        r.name_offset = int32_t(s_->name_blk->byte);
        int n = 0;
        if (c->decode(s_, c, core_, reinterpret_cast<char*>(s_->name_blk), &n) != 0) return fail();
        r.name_length = int32_t(s_->name_blk->byte) - r.name_offset;
        return true;
    };
    if (h_->names_stored && !decodeName()) return false;

    r.mate_index = -1;
    r.mate_ref_index = -1;
    r.mate_start = 0;
    r.template_length = kTlenUnset;
    // Bit 2 marks a record whose mate fields are stored with it. Its name is stored too, even when
    // the container does not keep names, and is read here unless it was already read above.
    if (r.cram_flags & 2) {
        if (!decodeInt(CRAM_DS_MF, &r.mate_bits)) return false;
        if (v1) r.mate_bits &= 0xff;
        if (!h_->names_stored && !decodeName()) return false;
        if (!decodeInt(CRAM_DS_NS, &r.mate_ref_index) || !decodeInt(CRAM_DS_NP, &r.mate_start) ||
            !decodeInt(CRAM_DS_TS, &r.template_length))
            return false;
        if (r.mate_ref_index < -1 || r.mate_ref_index >= nref) return fail();
        // A stored length equal to the marker would make `resolveMates` treat it as unknown.
        if (r.template_length == kTlenUnset) r.template_length = 0;
    } else if (r.cram_flags & 4) {
        int32_t nf = 0;
        if (!decodeInt(CRAM_DS_NF, &nf)) return false;
        if (nf < 0 || int64_t(nf) + i + 1 > INT32_MAX) return fail();
        // The stored number is how many records lie between the two mates: with 0, the mate of
        // record 10 is record 11. The index may lie beyond the slice, which `resolveMates` checks
        // once all records exist.
        r.mate_index = nf + i + 1;
    }

    // Aux fields: the stored tags, then MD and NM.
    r.aux_offset = int32_t(s_->aux_blk->byte);
    auto decodeTag = [&](int32_t key) {
        cram_map* m = cram_tag_map_find(h_, key);
        if (!m || !m->codec) return fail();
        const char k3[3] = {char(key >> 16), char(key >> 8), char(key)};
        // The three key bytes are two for the tag and one for its type. The codec appends the
        // value behind them, which gives the layout of a BAM aux field.
        if (!append(s_->aux_blk, k3, 3)) return fail(CRAM_ERR_MEMORY);
        int n = 0;
        if (m->codec->decode(s_, m->codec, core_, reinterpret_cast<char*>(s_->aux_blk), &n) != 0) return fail();
        return true;
    };
    if (v1) {
        char tc = 0;
        if (h_->ds_codecs[CRAM_DS_TC] && !decodeBytes(CRAM_DS_TC, &tc, 1)) return false;
        r.tag_count = uint8_t(tc);
        for (int t = 0; t < r.tag_count; ++t) {
            int32_t id = 0;
            if (!decodeInt(CRAM_DS_TN, &id) || !decodeTag(id)) return false;
        }
    } else {
        // From version 2 on a record names a line of the container's tag dictionary, which lists
        // its tags as three bytes each. Version 1 stores a count and then the id of each tag.
        if (!decodeInt(CRAM_DS_TL, &r.tag_line)) return false;
        if (r.tag_line < 0 || r.tag_line >= h_->tag_line_count) return fail();
        const char* line = h_->tag_lines[size_t(r.tag_line)];
        r.tag_count = int32_t(strlen(line) / 3);
        for (int t = 0; t < r.tag_count; ++t) {
            const uint8_t* k = reinterpret_cast<const uint8_t*>(line + 3 * t);
            if (!decodeTag(k[0] << 16 | k[1] << 8 | k[2])) return false;
        }
    }

    // Bases and qualities.
    const size_t len = size_t(r.read_length);
    // Both blocks must have their full room before `seq` and `qual` are taken below. Growing
    // either of them while the record is decoded would leave these pointers dangling.
    if (!reserve(s_->seqs_blk, len) || !reserve(s_->qual_blk, len)) return fail(CRAM_ERR_MEMORY);
    r.seq_offset = int32_t(s_->seqs_blk->byte);
    r.qual_offset = int32_t(s_->qual_blk->byte);
    char* seq = reinterpret_cast<char*>(s_->seqs_blk->data + s_->seqs_blk->byte);
    uint8_t* qual = s_->qual_blk->data + s_->qual_blk->byte;
    s_->seqs_blk->byte += len;
    s_->qual_blk->byte += len;
    // In BAM, '=' stands for a base equal to the reference. It remains wherever no stored base and
    // no reference base replaces it.
    if (!sliceRef_.bases) memset(seq, '=', len);
    const bool qualsStored = r.cram_flags & 1;

    r.cigar_offset = s_->ncigar;
    // Flag 4 marks an unmapped read: its bases are stored in full, and it has no features, CIGAR
    // or mapping quality.
    if (r.bam_flags & 4) {
        r.cigar_count = 0;
        r.align_end = r.align_start;
        r.map_quality = 0;
        if (len && !decodeBytes(CRAM_DS_BA, seq, int(len))) return false;
        if (qualsStored) {
            if (len && !decodeBytes(CRAM_DS_QS, reinterpret_cast<char*>(qual), int(len))) return false;
        } else {
            memset(qual, 30, len);
        }
        // Its stored tags are all its aux fields.
        r.aux_length = int32_t(s_->aux_blk->byte) - r.aux_offset;
        return true;
    }

    // A record of a slice without a piece of its own (several references)
    // fetches its own, from its start to twice its length on (grown when
    // its deletions and skips reach further).
    RefWindow ref = sliceRef_;
    ownPiece_ = nullptr;
    if (!ref.bases && !noRef_ && r.ref_index >= 0) {
        int64_t delivered = 0;
        // A read of 100 bases at 1000 asks for 1000 to 1200, which leaves room for deletions
        // before `reach` has to fetch again.
        ownAsked_ = int64_t(r.align_start) + 2 * int64_t(len);
        ownRef_ = r.ref_index;
        ownPiece_ = cram_ref_get(fd_, nullptr, r.ref_index, r.align_start, ownAsked_, &delivered);
        if (ownPiece_) {
            ref.bases = ownPiece_;
            ref.start = r.align_start;
            ref.end = r.align_start + delivered - 1;
        }
    }
    // Releases the record's own piece on every way out, including an exception. It goes through
    // the member because `reach` may have replaced the piece meanwhile.
    struct Release {
        SliceDecoder* d;
        ~Release() {
            if (d->ownPiece_) cram_ref_release(d->fd_, nullptr, d->ownPiece_);
            d->ownPiece_ = nullptr;
        }
    } release{this};

    // Without a sequence there is nothing to hold against the reference.
    buildMd_ = fd_->decode_md && ref.bases && !(r.cram_flags & 8);
    md_.clear();
    matches_ = 0;
    nm_ = 0;
    runOp_ = kOpM;
    runLen_ = 0;
    // The default must be filled in before the features are decoded, since they may set single
    // qualities over it.
    if (!qualsStored) memset(qual, 30, len);
    if (!decodeFeatures(r, seq, qual, ref)) return false;
    if (!closeRun()) return false;
    r.cigar_count = s_->ncigar - r.cigar_offset;

    if (h_->ds_codecs[CRAM_DS_MQ]) {
        if (!decodeInt(CRAM_DS_MQ, &r.map_quality)) return false;
    } else {
        r.map_quality = 40;
    }
    // The full quality string follows the features and the mapping quality in the stream, so it
    // cannot be read earlier. It overwrites qualities set by features.
    if (qualsStored && len && !decodeBytes(CRAM_DS_QS, reinterpret_cast<char*>(qual), int(len))) return false;

    if (buildMd_) {
        md_ += std::to_string(matches_);
        const int32_t nm = int32_t(nm_);
        // NM is written with type 'I', a 32-bit little-endian number: 300 becomes the bytes 0x2C,
        // 0x01, 0, 0.
        const uint8_t nmField[7] = {'N', 'M', 'I', uint8_t(nm), uint8_t(nm >> 8), uint8_t(nm >> 16), uint8_t(nm >> 24)};
        // The size plus one includes the zero byte that ends a 'Z' value.
        if (!append(s_->aux_blk, "MDZ", 3) || !append(s_->aux_blk, md_.c_str(), md_.size() + 1) ||
            !append(s_->aux_blk, nmField, sizeof nmField))
            return fail(CRAM_ERR_MEMORY);
    }
    r.aux_length = int32_t(s_->aux_blk->byte) - r.aux_offset;
    return true;
}

// Completes the mate fields and flags. It runs after all records are decoded, because a record
// refers to a mate further on in the slice.
void SliceDecoder::resolveMates() {
    const int n = s_->hdr->num_records;
    for (int i = 0; i < n; ++i) {
        cram_record& r = s_->crecs[i];
        if (r.mate_index < 0) {
            // For a record with its own mate fields, bit 1 means the mate is on the reverse strand
            // and bit 2 that it is unmapped. They become the BAM flags 0x20 and 0x8.
            if (r.mate_bits & 1) r.bam_flags |= 0x1 | 0x20;
            if (r.mate_bits & 2) r.bam_flags |= 0x8;
            if (!(r.bam_flags & 0x1)) r.mate_ref_index = -1;
        } else if (r.mate_index < n) {
            cram_record& m = s_->crecs[r.mate_index];
            if (r.template_length == kTlenUnset) {
                // Links the mate back, so that the loop fills in its fields as well when it gets
                // there.
                if (m.mate_index == -1) m.mate_index = i;
                // The leftmost start to the rightmost end, positive for the
                // record that starts first (ties: the first fragment).
                const int64_t left = std::min(r.align_start, m.align_start);
                const int64_t right = std::max(r.align_end, m.align_end);
                const int64_t span = right - left + 1;
                const bool first =
                    r.align_start < m.align_start || (r.align_start == m.align_start && (r.bam_flags & 0x40) != 0);
                const int32_t tlen = span > INT32_MAX ? 0 : int32_t(span);
                // For mates at 100 to 149 and 300 to 349 the span is 250: the first gets 250, the
                // second -250. Setting both here keeps the second from being computed again.
                r.template_length = first ? tlen : -tlen;
                m.template_length = -r.template_length;
            }
            r.mate_start = m.align_start;
            r.mate_ref_index = m.ref_index;
            r.bam_flags |= 0x1;
            // With an unmapped read in the pair there is no distance between the two, so the
            // length is 0 whatever was computed above.
            if (m.bam_flags & 0x4) {
                r.bam_flags |= 0x8;
                r.template_length = 0;
            }
            if (r.bam_flags & 0x4) r.template_length = 0;
            if (m.bam_flags & 0x10) r.bam_flags |= 0x20;
        } else {
            printMessage("Mate line out of bounds: %d vs [0, %d]\n", r.mate_index, n - 1);
        }
        if (r.template_length == kTlenUnset) r.template_length = 0;
    }
}

// Gets the reference bases shared by the whole slice, from an embedded block or the reference
// source. A slice without a single reference succeeds with no window, as does one that needs no
// reference.
bool SliceDecoder::fetchSliceReference() {
    const cram_slice_header* sh = s_->hdr;
    if (sh->ref_seq_id < 0) return true;
    if (sh->ref_base_id >= 0) {
        cram_block* b = cram_slice_block_by_id(s_, sh->ref_base_id);
        // A slice that names an embedded reference must carry it.
        if (!b) {
            printMessage("Unable to fetch reference #%d %d..%d\n", sh->ref_seq_id, sh->ref_seq_start,
                         sh->ref_seq_start + sh->ref_seq_span - 1);
            return fail();
        }
        // An embedded reference is used even when `noRef_` is set. Its bases belong to the slice's
        // block, so `ref_fetched` stays unset and nobody releases them.
        sliceRef_.bases = reinterpret_cast<const char*>(b->data);
        sliceRef_.start = sh->ref_seq_start;
        sliceRef_.end = int64_t(sh->ref_seq_start) + b->uncomp_size - 1;
        if (!b->data) sliceRef_.end = sliceRef_.start - 1;
    } else if (!noRef_) {
        int64_t start = sh->ref_seq_start;
        const int64_t end = start + int64_t(sh->ref_seq_span) - 1;
        if (start < 1) {
            printMessage("Slice starts before base 1.\n");
            start = 1;
        }
        int64_t delivered = 0;
        char* piece = end >= start ? cram_ref_get(fd_, nullptr, sh->ref_seq_id, start, end, &delivered) : nullptr;
        if (!piece) {
            printMessage("Unable to fetch reference #%d %d..%d\n", sh->ref_seq_id, sh->ref_seq_start, int(end));
            return fail();
        }
        s_->ref = piece;
        // Marks the piece as one that `cram_decode_slice` has to release. It is set right after
        // the fetch, so that a later failure releases it too.
        s_->ref_fetched = 1;
        sliceRef_.bases = piece;
        sliceRef_.start = start;
        // Fewer bases than asked for may be delivered, so the end follows from the number
        // received.
        sliceRef_.end = start + delivered - 1;
    }
    if (sliceRef_.bases) {
        s_->ref = const_cast<char*>(sliceRef_.bases);
        s_->ref_start = int32_t(sliceRef_.start);
        s_->ref_end = int32_t(std::min<int64_t>(sliceRef_.end, INT32_MAX));
    }
    return true;
}

bool SliceDecoder::checkMd5() {
    const cram_slice_header* sh = s_->hdr;
    if (cram_major(fd_) < 2 || sh->ref_seq_id < 0 || fd_->ignore_md5) return true;
    static const uint8_t kZero[16] = {};
    if (memcmp(sh->md5, kZero, 16) == 0) return true;
    uint8_t digest[16] = {};
    bool computed = false;
    if (sliceRef_.bases) {
        int64_t from = sh->ref_seq_start;
        int64_t to = from + int64_t(sh->ref_seq_span) - 1;
        if (from < sliceRef_.start) {
            printMessage("Slice starts before base 1.\n");
            from = sliceRef_.start;
        }
        if (to > sliceRef_.end) {
            printMessage("Slice ends beyond reference end.\n");
            to = sliceRef_.end;
        }
        // The digest covers the slice's own span, cut to the bases at hand. A cut span is still
        // compared with the stored digest, and that comparison decides.
        computed =
            cram_md5(sliceRef_.bases + (from - sliceRef_.start), size_t(std::max<int64_t>(to - from + 1, 0)), digest);
    }
    // When there were no bases to compute a digest from, the slice fails like one with a different
    // reference.
    if (computed && memcmp(digest, sh->md5, 16) == 0) return true;
    char want[33], got[33];
    cram_md5_hex(sh->md5, want);
    cram_md5_hex(digest, got);
    printMessage("ERROR: md5sum reference mismatch for ref %d pos %d..%d\n", sh->ref_seq_id, s_->ref_start,
                 s_->ref_end);
    printMessage("CRAM: %s\n", want);
    printMessage("Ref : %s\n", got);
    return fail();
}

bool SliceDecoder::run() {
    const int32_t n = s_->hdr->num_records;
    if (n < 0) return fail();
    if (header_ && header_->nrg > 0 && header_->rg[header_->nrg - 1].name &&
        strcmp(header_->rg[header_->nrg - 1].name, "UNKNOWN") == 0)
        placeholderRg_ = header_->nrg - 1;

    if (s_->max_rec < n) {
        // The old records are not kept, so the table is freed and allocated anew instead of being
        // copied.
        free(s_->crecs);
        s_->crecs = static_cast<cram_record*>(calloc(size_t(n) ? size_t(n) : 1, sizeof(cram_record)));
        if (!s_->crecs) {
            s_->max_rec = 0;
            return fail(CRAM_ERR_MEMORY);
        }
        s_->max_rec = n;
    }
    cram_slice_presize(fd_, s_);
    // The bases must be there before they can be checked, and both steps come before any record is
    // built from them.
    if (!fetchSliceReference() || !checkMd5()) return false;
    planBatches();
    for (int32_t i = 0; i < n; ++i)
        if (!decodeRecord(i)) return false;
    resolveMates();
    return true;
}

}  // namespace

// Decodes all records of a slice into `s`. Returns 0, or -1 with an error set on the file; an
// exception from the reference source passes through after the fetched piece is released. The
// caller keeps the slice in all cases.
int cram_decode_slice(cram_fd* fd, cram_container* c, cram_slice* s, hdr_model* header) {
    if (!c || !c->comp_hdr || !s || !s->hdr || s->hdr->num_blocks < 1 || !s->block) {
        cram_set_err(fd, CRAM_ERR_IO);
        return -1;
    }
    for (int32_t i = 0; i < s->hdr->num_blocks; ++i) {
        if (cram_uncompress_block(s->block[i]) != 0) {
            cram_set_err(fd, CRAM_ERR_IO);
            return -1;
        }
        // Puts every block at its start: byte 0 and bit 7, the highest bit, from which the bit
        // codecs read.
        s->block[i]->byte = 0;
        s->block[i]->bit = 7;
    }
    if (s->block[0]->content_type != CRAM_CORE) {
        cram_set_err(fd, CRAM_ERR_IO);
        return -1;
    }
    auto releasePiece = [&] {
        // The slice's pointer is cleared in any case, but just a fetched piece is released; an
        // embedded one is part of a block.
        char* piece = s->ref_fetched ? s->ref : nullptr;
        s->ref_fetched = 0;
        s->ref = nullptr;
        if (piece) cram_ref_release(fd, nullptr, piece);
    };
    bool ok;
    try {
        SliceDecoder d(fd, c->comp_hdr, s, header);
        ok = d.run();
    } catch (...) {
        releasePiece();
        throw;
    }
    releasePiece();
    if (!ok) return -1;
    cram_file_count(fd, CRAM_SLICES, 1);
    cram_file_count(fd, CRAM_READS, s->hdr->num_records);
    cram_slice_account(fd, s);
    return 0;
}

// Returns the next record, or null at the end, after the range or on an error. The record lies in
// the slice held by the current container, and a later call may free that slice, so callers must
// be done with it before they call again.
cram_record* cram_next_record(cram_fd* fd, cram_slice** sliceOut, int* indexOut) {
    if (fd->ooc) return nullptr;
    // `range` holds a reference index, a first and a last position; -2 as the index means there is
    // no range.
    const bool ranged = fd->range[0] != -2;
    auto endOfRange = [&]() -> cram_record* {
        // `ooc` makes all later calls return null at once, and `eof` marks this as a normal end.
        fd->ooc = 1;
        fd->eof = 1;
        return nullptr;
    };
    for (;;) {
        cram_container* c = fd->ctr;
        cram_slice* s = c ? c->slice : nullptr;
        while (s && s->curr_rec < s->hdr->num_records) {
            const int i = s->curr_rec++;
            cram_record* r = &s->crecs[i];
            if (ranged) {
                // Ending early relies on records sorted by reference and start. For 1000 to 2000
                // on reference 2, a record on reference 1 is skipped, one at 900 to 950 is
                // skipped, one at 950 to 1050 is returned, and one starting at 2001 ends the
                // reading.
                if (r->ref_index < 0 || r->ref_index >= fd->range[0]) {
                    if (r->ref_index != fd->range[0] || r->align_start > fd->range[2]) {
                        cram_file_count(fd, CRAM_DROPPED, s->hdr->num_records - i);
                        return endOfRange();
                    }
                    if (r->align_end >= fd->range[1]) {
                        if (sliceOut) *sliceOut = s;
                        if (indexOut) *indexOut = i;
                        return r;
                    }
                }
                cram_file_count(fd, CRAM_SKIPPED, 1);
                continue;
            }
            if (sliceOut) *sliceOut = s;
            if (indexOut) *indexOut = i;
            return r;
        }
        if (s) {
            // All records of this slice have been handed out by an earlier call, so its memory can
            // go before the next slice is read.
            cram_slice_free(s);
            c->slice = nullptr;
        }
        if (!c || c->curr_slice >= c->max_slice) {
            cram_container_free(c);
            fd->ctr = nullptr;
            for (;;) {
                c = cram_container_read(fd);
                if (!c) return nullptr;
                if (c->length == 0) {
                    cram_container_free(c);
                    continue;
                }
                // A container of several references (-2) tells nothing about its range in its
                // header, so it has to be opened.
                if (ranged && c->ref_seq_id != -2) {
                    if (c->ref_seq_id > fd->range[0]) {
                        cram_container_free(c);
                        return endOfRange();
                    }
                    if (c->ref_seq_id < fd->range[0] ||
                        int64_t(c->ref_seq_start) + c->ref_seq_span - 1 < fd->range[1]) {
                        cram_file_count(fd, CRAM_DROPPED, c->num_records);
                        // Kept aside because the container is freed before the seek that passes
                        // over its body.
                        const int32_t length = c->length;
                        cram_container_free(c);
                        if (cram_file_seek(fd, length, SEEK_CUR) != 0) {
                            cram_set_err(fd, CRAM_ERR_IO);
                            return nullptr;
                        }
                        continue;
                    }
                }
                break;
            }
            // From here the file holds the container, so the error returns below leave it to the
            // file and do not free it.
            fd->ctr = c;
            cram_block* b = cram_block_read(fd);
            if (!b) return nullptr;
            if (b->content_type != CRAM_COMPRESSION_HEADER) {
                printMessage("Unexpected block of type %s\n", cram_content_type_name(b->content_type));
                cram_block_free(b);
                cram_set_err(fd, CRAM_ERR_IO);
                return nullptr;
            }
            if (cram_uncompress_block(b) != 0) {
                cram_block_free(b);
                cram_set_err(fd, CRAM_ERR_IO);
                return nullptr;
            }
            // The container takes over the block here, so a failed parse does not free it
            // separately.
            c->comp_hdr_block = b;
            c->comp_hdr = cram_decode_compression_header(fd, b);
            if (!c->comp_hdr) return nullptr;
            // Goes round again with the new container, which has no slice yet, and so arrives at
            // reading its first one.
            continue;
        }
        s = cram_slice_read(fd);
        if (!s) {
            cram_set_err(fd, CRAM_ERR_IO);
            return nullptr;
        }
        // Counted before the range tests, so that slices passed over count too and the loop does
        // not read beyond the container's last slice.
        ++c->curr_slice;
        if (ranged && s->hdr->ref_seq_id != -2) {
            if (s->hdr->ref_seq_id != fd->range[0] || s->hdr->ref_seq_start > fd->range[2]) {
                cram_file_count(fd, CRAM_DROPPED, s->hdr->num_records);
                cram_slice_free(s);
                return endOfRange();
            }
            // A slice that ends before the range is dropped without the cost of decoding it.
            if (int64_t(s->hdr->ref_seq_start) + s->hdr->ref_seq_span - 1 < fd->range[1]) {
                cram_file_count(fd, CRAM_DROPPED, s->hdr->num_records);
                cram_slice_free(s);
                continue;
            }
        }
        int decoded;
        try {
            decoded = cram_decode_slice(fd, c, s, fd->header);
        } catch (...) {
            // The reference source's failure (no source, an unknown
            // contig) ends the reading as an error too.
            cram_slice_free(s);
            cram_set_err(fd, CRAM_ERR_IO);
            throw;
        }
        if (decoded != 0) {
            printMessage("Failure to decode slice\n");
            cram_slice_free(s);
            cram_set_err(fd, CRAM_ERR_IO);
            return nullptr;
        }
        s->curr_rec = 0;
        // The container gets the slice after decoding has succeeded. The failure paths above can
        // therefore free it without leaving a pointer behind.
        c->slice = s;
    }
}
