/*
 * Finds the single-indel consensus that a window's reads fit best and rewrites their alignments to
 * it. Candidates come from createConsensus or createConsensusFromRead; findBestCon, or
 * findBestConCoop on a thread pool, lays each read on them without gaps and sums the base
 * qualities at mismatches. The offsets of the winner go to updateRead, which turns them into a
 * start and a cigar. isAlignmentChanged then fills in a missing newStart, computeNm relies on that
 * start, and makeRecord writes the nm it found, so they are called in that order. Scoring reads
 * mismatchScore and alignedScore, which must be set before.
 */
#include "algo/preprocess/RealignConsensus.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <new>
#include <stdexcept>

#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RunActivity.h"
#include "base/coop/thread_coop.h"
#include "readdata/read/Read.h"

// Base letter -> code: 'A' 0, 'C' 1, 'G' 2, 'T' 3, anything else 4. Filled
// here before main and again by the algo's construction.
uint8_t indelshiftBaseCode[256];

namespace {

struct BaseCodeInit {
    BaseCodeInit() {
        for (int c = 0; c < 256; ++c) indelshiftBaseCode[c] = 4;
        indelshiftBaseCode[uint8_t('A')] = 0;
        indelshiftBaseCode[uint8_t('C')] = 1;
        indelshiftBaseCode[uint8_t('G')] = 2;
        indelshiftBaseCode[uint8_t('T')] = 3;
    }
} baseCodeInit;

constexpr int kOutsideWindow = 99;  // cost of a base laid past the end of a sequence

uint32_t op(uint32_t c) { return c & 0xf; }
uint32_t len(uint32_t c) { return c >> 4; }
uint32_t element(uint32_t length, uint32_t code) { return length << 4 | code; }
bool isAligned(uint32_t code) { return code == BAM_CMATCH || code == BAM_CEQUAL || code == BAM_CDIFF; }
bool isClip(uint32_t code) { return code == BAM_CSOFT_CLIP || code == BAM_CHARD_CLIP || code == BAM_CPAD; }
bool consumesSeq1(uint32_t code) {
    return code == BAM_CMATCH || code == BAM_CDEL || code == BAM_CREF_SKIP || code == BAM_CEQUAL || code == BAM_CDIFF;
}
bool consumesSeq2(uint32_t code) {
    return code == BAM_CMATCH || code == BAM_CINS || code == BAM_CSOFT_CLIP || code == BAM_CEQUAL || code == BAM_CDIFF;
}
// Only upper-case A, C, G and T count; N or a lower-case letter on either side costs nothing in
// mismatchQualitySum.
bool counts(char b) { return indelshiftBaseCode[uint8_t(b)] < 4; }

std::vector<uint32_t> readCigar(const Read& r) {
    std::vector<uint32_t> out(size_t(std::max(r.nCigar, 0)));
    for (int i = 0; i < r.nCigar; ++i) out[size_t(i)] = r.cigarAt(i);
    return out;
}

// Appends `c` to `out`, an M merging into an M just before it.
void pushMerged(std::vector<uint32_t>& out, uint32_t c) {
    if (op(c) == BAM_CMATCH && !out.empty() && op(out.back()) == BAM_CMATCH)
        out.back() = element(len(out.back()) + len(c), BAM_CMATCH);
    else
        out.push_back(c);
}

// Best ungapped placement of a read's core on a consensus sequence: the
// lowest sum over offsets o_lo..o_hi, offset 0 tried first (so it wins ties).
struct Placement {
    int sum;
    // Shift from the read's own position; 0 leaves it where it is aligned.
    int offset;
};

Placement placeRead(const AlignedRead& x, const std::string& seq, int refStart) {
    const Read& r = x.read;
    Placement best{mismatchQualitySum(r, x.bases, seq, refStart, x.leadClip, x.trailClip, 0, INT_MAX), 0};
    if (best.sum == 0) return best;
    // lo lays the core at index 0 of the sequence and hi lays its end on the sequence's end. With
    // refStart 1000, a read at 1010, a core of 50 and a sequence of 200, offsets run from -10 to
    // 140.
    const int64_t lo = int64_t(refStart) - r.pos;
    const int64_t hi = int64_t(seq.size()) - x.coreLength() + lo;
    for (int64_t o = lo; o <= hi; ++o) {
        if (o == 0) continue;
        // best.sum serves as the limit, so a hopeless offset is given up early; the partial sum it
        // returns is above the limit and fails the test below.
        const int s = mismatchQualitySum(r, x.bases, seq, refStart, x.leadClip, x.trailClip, int(o), best.sum);
        if (s < best.sum) {
            best = {s, int(o)};
            if (s == 0) break;
        }
    }
    return best;
}

// Scores one consensus over every read; stops (returning false) as soon as
// the running sum exceeds bound(). `moved` receives (read index, offset) of
// the reads that fit the consensus better than their own alignment.
template <class Bound, class Moved>
bool scoreConsensus(Consensus& k, int refStart, const std::vector<AlignedRead*>& reads, Bound bound, Moved moved) {
    int64_t sum = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        const AlignedRead& x = *reads[i];
        const Placement p = placeRead(x, k.sequence, refStart);
        int contribution;
        // A read moves only if the consensus beats its ungapped score and is no worse than its
        // present alignment. With mismatchScore 60 and alignedScore 40, a sum of 30 moves the read
        // and adds 30, while a sum of 50 leaves it and adds 60.
        if (p.sum > x.alignedScore || p.sum >= x.mismatchScore) {
            contribution = x.mismatchScore;
        } else {
            contribution = p.sum;
            // Turns the shift into an index in the consensus sequence, the form updateRead
            // expects: a read at 1010 shifted by 3 with refStart 1000 gives 13.
            moved(int(i), int(p.offset + int64_t(x.read.pos) - refStart));
        }
        // Duplicates are placed and may move like other reads, but have no say in which consensus
        // wins.
        if (!(x.read.flag & BAM_FDUP)) sum += contribution;
        // A sum equal to the bound goes on, so a consensus that ties with the best is still scored
        // to the end. After an early stop mismatchSum is a partial value.
        if (sum > bound()) {
            k.mismatchSum = int(std::min<int64_t>(sum, INT_MAX));
            return false;
        }
    }
    k.mismatchSum = int(std::min<int64_t>(sum, INT_MAX));
    return true;
}

}  // namespace

// bases points at r's sequence and is not a copy, so r has to outlive this object.
AlignedRead::AlignedRead(const Read& r) : read(r), bases(r.getSeq()), realignedMappingQual(r.mapq) {
    r.countClippedHighQual(leadClip, trailClip, 0);
}

AlignedRead::~AlignedRead() = default;

int AlignedRead::coreLength() const { return read.len - leadClip - trailClip; }

// core describes the bases between the clips, so the read's own outer clips are put back around
// it: for a read of 5S45M, the core 20M2D25M gives 5S20M2D25M.
void AlignedRead::setCigar(const std::vector<uint32_t>& core) {
    if (leadClip == 0 && trailClip == 0) {
        cigar = core;
        return;
    }
    const std::vector<uint32_t> own = readCigar(read);
    size_t lead = 0;
    while (lead < own.size() && isClip(op(own[lead]))) ++lead;
    // Stopping at lead keeps a cigar made of clips only from being copied twice.
    size_t trail = own.size();
    while (trail > lead && isClip(op(own[trail - 1]))) --trail;
    cigar.assign(own.begin(), own.begin() + long(lead));
    cigar.insert(cigar.end(), core.begin(), core.end());
    cigar.insert(cigar.end(), own.begin() + long(trail), own.end());
}

bool AlignedRead::isAlignmentChanged(int maxMove) {
    // Drops the cached record, so that the next makeRecord reflects the current cigar and start.
    newRecord.reset();
    if (cigar.empty() || cigar == readCigar(read)) return false;
    if (newStart == -1) {
        newStart = read.pos;
        return true;
    }
    // The limit holds in both directions and is inclusive: with maxMove 200, a read at 1000 may
    // start anywhere from 800 to 1200. The 64-bit sums cannot overflow near the ends of the int
    // range.
    return int64_t(read.pos) - maxMove <= newStart && newStart <= int64_t(read.pos) + maxMove;
}

void AlignedRead::computeNm(std::string_view window, int refStart) {
    const int64_t windowLength = int64_t(window.size());
    // Reads newStart as it is, without falling back to read.pos for -1.
    int64_t w = int64_t(newStart) - refStart;
    int q = 0;
    int diffs = 0, lengths = 0;
    for (size_t i = 0; i < cigar.size(); ++i) {
        const uint32_t code = op(cigar[i]), n = len(cigar[i]);
        if (isAligned(code)) {
            for (uint32_t j = 0; j < n; ++j, ++w, ++q)
                if (w >= 0 && w < windowLength && q < read.len && bases[q] != window[size_t(w)]) ++diffs;
        } else if (code == BAM_CDEL) {
            w += n;
            // A deletion at either end of the cigar moves the window index but is not counted.
            // 10M2D10M with one mismatching base gives 3.
            if (i != 0 && i + 1 != cigar.size()) lengths += int(n);
        } else if (code == BAM_CINS) {
            q += int(n);
            lengths += int(n);
        } else if (code == BAM_CSOFT_CLIP) {
            q += int(n);
        } else if (code == BAM_CREF_SKIP) {
            // A skipped stretch is no edit, but the alignment goes on after it.
            w += n;
        }
    }
    nm = diffs + lengths;
}

BamRecordPtr AlignedRead::originalRecord() const {
    BamRecordPtr b = makeBamRecord();
    read.toBam(b.get());
    return b;
}

bam1_t* AlignedRead::makeRecord(bool release) {
    // The record is built once and kept. With release the caller takes ownership and a later call
    // builds a new one; otherwise the pointer still belongs to this object and dies with the next
    // isAlignmentChanged.
    if (!newRecord) {
        BamRecordPtr src = originalRecord();
        if (cigar.empty()) {
            newRecord = std::move(src);
        } else {
            BamRecordPtr b = makeBamRecord();
            b->core = src->core;
            // Record data is laid out as name, cigar, bases, qualities and aux fields. Only the
            // cigar changes size, so everything behind it is copied as one block to its new
            // offset.
            const size_t nameLen = src->core.l_qname;
            const size_t restOffset = nameLen + 4 * size_t(src->core.n_cigar);
            const size_t restLength = size_t(src->data_len) - restOffset;
            const size_t dataLength = nameLen + 4 * cigar.size() + restLength;
            if (bam_reserve(b.get(), dataLength) < 0) throwOutOfMemory();
            memcpy(b->data, src->data, nameLen);
            memcpy(b->data + nameLen, cigar.data(), 4 * cigar.size());
            memcpy(b->data + nameLen + 4 * cigar.size(), src->data + restOffset, restLength);
            b->data_len = int32_t(dataLength);
            b->l_aux = src->l_aux;
            b->core.n_cigar = uint16_t(cigar.size());
            if (newStart != -1) {
                b->core.pos = newStart;
                int64_t refLength = 0;
                for (uint32_t c : cigar)
                    if (bam_cigar_consumes_ref(op(c))) refLength += len(c);
                // The index bin depends on start and reference length, so it is recomputed with
                // them. The length is at least 1 because a cigar without reference bases would
                // otherwise give an empty interval.
                b->core.bin =
                    uint16_t(bam_reg2bin(uint32_t(newStart), uint32_t(newStart + std::max<int64_t>(refLength, 1))));
            }
            b->core.mapq = uint8_t(realignedMappingQual);

            auto replace = [&b](const char tag[2], char type, int length, const void* value) {
                // Appending does not replace an existing tag, so the old one is removed first to
                // keep the tag unique.
                if (uint8_t* old = bam_aux_find(b.get(), tag)) bam_aux_remove(b.get(), old);
                if (bam_aux_append(b.get(), tag, type, length, static_cast<const uint8_t*>(value)) < 0)
                    throwOutOfMemory();
            };
            const std::string oldCigar = read.nCigar ? read.cigarString() : std::string("*");
            // The length counts the terminating NUL, which is part of a Z value.
            replace("OC", 'Z', int(oldCigar.size() + 1), oldCigar.c_str());
            if (b->core.pos != read.pos) {
                // The stored position is 1-based, as in SAM text, while read.pos is 0-based.
                const int32_t oldPos = read.pos + 1;
                replace("OP", 'i', 4, &oldPos);
            }
            // MD spells out mismatches and deletions of the old alignment, so it cannot stay with
            // a new cigar.
            if (uint8_t* md = bam_aux_find(b.get(), "MD")) bam_aux_remove(b.get(), md);
            // NM is refreshed only when the record had one; a value below 256 fits the one-byte
            // unsigned type.
            if (bam_aux_find(b.get(), "NM")) {
                if (nm < 256) {
                    const uint8_t small = uint8_t(nm);
                    replace("NM", 'C', 1, &small);
                } else {
                    const int32_t large = nm;
                    replace("NM", 'i', 4, &large);
                }
            }
            newRecord = std::move(b);
        }
    }
    return release ? newRecord.release() : newRecord.get();
}

int mismatchQualitySum(const Read& read, const char* bases, std::string_view seq, int refStart, int leadClip,
                       int trailClip, int offset, int limit) {
    const int64_t core = int64_t(read.len) - leadClip - trailClip;
    // i0 is the index in seq of the first core base. With a sequence of 100, a core of 20 and i0 =
    // 90, ten bases are compared and ten hang over, which adds 10 * 99 = 990.
    const int64_t i0 = int64_t(offset) + read.pos - refStart;
    const int64_t length = int64_t(seq.size());
    int64_t n = core, excess = 0;
    if (i0 + n > length) {
        excess = i0 + n - length;
        n -= excess;
    }
    // Bases laid before the sequence's start cost as much as those past its end.
    int64_t k = 0;
    if (i0 < 0) {
        k = std::min(-i0, std::max<int64_t>(n, 0));
        excess += k;
    }
    const char* b = bases + leadClip;
    const uint8_t* q = read.qual + leadClip;
    const char* s = seq.data() + i0;
    int64_t sum = 0;
    auto one = [&](int64_t i) {
        if (b[i] != s[i] && counts(b[i]) && counts(s[i])) sum += q[i];
    };
    // The limit is tested once per four bases, which keeps the inner work cheap. A sum returned
    // early leaves out the overhang cost and tells the caller no more than that the limit was
    // passed.
    while (n - k > 4) {
        one(k);
        one(k + 1);
        one(k + 2);
        one(k + 3);
        k += 4;
        if (sum > limit) return int(std::min<int64_t>(sum, INT_MAX));
    }
    for (; k < n; ++k) one(k);
    return int(std::min<int64_t>(sum + kOutsideWindow * excess, INT_MAX));
}

// Follows the read's own cigar, so gaps themselves cost nothing and bases outside the window are
// passed over. Letters are compared as they are, so an N against a base does count here, unlike in
// mismatchQualitySum.
int alignedMismatchSum(const Read& read, const char* bases, std::string_view window, int refStart) {
    const int64_t length = int64_t(window.size());
    int64_t w = int64_t(read.pos) - refStart;
    int q = 0;
    int64_t sum = 0;
    for (int i = 0; i < read.nCigar; ++i) {
        const uint32_t c = read.cigarAt(i), code = op(c), n = len(c);
        if (isAligned(code)) {
            for (uint32_t j = 0; j < n; ++j, ++w, ++q)
                if (w >= 0 && w < length && q < read.len && bases[q] != window[size_t(w)]) sum += read.qual[q];
        } else {
            if (bam_cigar_consumes_ref(code)) w += n;
            if (bam_cigar_consumes_query(code)) q += int(n);
        }
    }
    return int(std::min<int64_t>(sum, INT_MAX));
}

void createConsensus(std::string_view window, int refStart, int eventStart, int refLen, std::string_view alt,
                     Consensus& out) {
    const int altLen = int(alt.size());
    // Equal lengths would give an indel element of length 0.
    if (altLen == refLen) throw std::runtime_error("altLen == refLen in createConsensus");
    // Replaces refLen window bases at eventStart by alt. For a window of 100 at 1000, an event at
    // 1020 with one base replaced by three gives 21M2I79M and a sequence of 102; three replaced by
    // one gives 21M2D77M.
    const int d = eventStart - refStart;
    const int windowLength = int(window.size());
    out.sequence.clear();
    if (d > 0) out.sequence.append(window.substr(0, size_t(d)));
    out.sequence.append(alt);
    if (d + refLen < windowLength) out.sequence.append(window.substr(size_t(d + refLen)));
    out.start = 0;
    out.mismatchSum = 0;
    out.cigar.clear();
    if (refLen < altLen) {
        out.cigar.push_back(element(uint32_t(d + refLen), BAM_CMATCH));
        out.cigar.push_back(element(uint32_t(altLen - refLen), BAM_CINS));
    } else {
        out.cigar.push_back(element(uint32_t(d + altLen), BAM_CMATCH));
        out.cigar.push_back(element(uint32_t(refLen - altLen), BAM_CDEL));
    }
    out.cigar.push_back(element(uint32_t(std::max(windowLength - refLen - d, 0)), BAM_CMATCH));
}

bool createConsensusFromRead(std::string_view window, int refStart, const AlignedRead& x, Consensus& out) {
    const int64_t s = x.newStart != -1 ? x.newStart : x.read.pos;
    if (s < 0 || s < refStart) return false;
    const int64_t windowLength = int64_t(window.size());
    int64_t w = s - refStart;
    if (w > windowLength) return false;
    out.sequence.assign(window.substr(0, size_t(w)));
    // The cigar built here begins at the read's start, not at the window's, so updateRead adds
    // start to the leading M to locate the indel.
    out.start = int(w);
    out.mismatchSum = 0;
    out.cigar.clear();
    const std::vector<uint32_t>& cigar = x.cigar.empty() ? readCigar(x.read) : x.cigar;
    int64_t q = 0;
    int indels = 0;
    for (uint32_t c : cigar) {
        const uint32_t code = op(c), n = len(c);
        if (isAligned(code) || code == BAM_CREF_SKIP) {
            if (w + n > windowLength) return false;
            // Aligned stretches take the window's bases, not the read's, so the read's mismatches
            // do not enter the consensus. A skipped stretch is filled from the window too, but
            // uses no read bases.
            out.sequence.append(window.substr(size_t(w), n));
            out.cigar.push_back(element(n, BAM_CMATCH));
            w += n;
            if (code != BAM_CREF_SKIP) q += n;
        } else if (code == BAM_CINS) {
            for (uint32_t j = 0; j < n; ++j) {
                // q counts core bases, as clips are passed over in this loop, so leadClip has to
                // be added to index the whole read.
                const int64_t at = x.leadClip + q + j;
                if (at >= x.read.len || !counts(x.bases[at])) return false;
                out.sequence.push_back(x.bases[at]);
            }
            out.cigar.push_back(c);
            q += n;
            ++indels;
        } else if (code == BAM_CDEL) {
            out.cigar.push_back(c);
            w += n;
            ++indels;
        }
    }
    if (indels != 1 || w > windowLength) return false;
    out.sequence.append(window.substr(size_t(w)));
    return true;
}

std::vector<uint32_t> leftAlignIndel(const std::vector<uint32_t>& cigar, std::string_view seq1, std::string_view seq2,
                                     int i1, int i2) {
    int indels = 0;
    for (uint32_t c : cigar)
        if (op(c) == BAM_CINS || op(c) == BAM_CDEL) ++indels;
    if (indels != 1) return cigar;
    const int64_t len1 = int64_t(seq1.size()), len2 = int64_t(seq2.size());
    std::vector<uint32_t> result, pending;
    // Moves the pending elements to the result, merging neighbouring Ms, and advances i1 and i2
    // past them, so that both always point at the first base of the next pending element.
    auto flush = [&]() {
        for (uint32_t c : pending) {
            pushMerged(result, c);
            if (consumesSeq1(op(c))) i1 += int(len(c));
            if (consumesSeq2(op(c))) i2 += int(len(c));
        }
        pending.clear();
    };
    for (uint32_t c : cigar) {
        const uint32_t code = op(c);
        if (code != BAM_CINS && code != BAM_CDEL) {
            pushMerged(pending, c);
            continue;
        }
        pending.push_back(c);
        if (pending.size() == 2 && isAligned(op(pending[0]))) {
            const int64_t m = len(pending[0]), k = len(c);
            if (m > 0 && m + k <= len1) {
                const int64_t e = int64_t(i1) + m;
                // s counts the steps the indel can go left. For CAAAG with 3M1D1M, the bases at 3
                // and 2 and then at 2 and 1 agree, but those at 1 and 0 do not, so s = 2 and the
                // result is 1M1D3M.
                int64_t s = 0;
                for (int64_t j = 0; j < m; ++j) {
                    bool same;
                    if (code == BAM_CDEL) {
                        const int64_t a = e + k - 1 - j, b = e - 1 - j;
                        same = a < len1 && b >= 0 && seq1[size_t(a)] == seq1[size_t(b)];
                    } else {
                        const int64_t a = i2 + m - 1 - j, b = i2 + m + k - 1 - j, r = e - 1 - j;
                        // For an insertion the base must equal the one k further on in seq2 and
                        // also the seq1 base it lies on; the second test keeps mismatching bases
                        // out of the shifted stretch.
                        same = a >= 0 && b < len2 && r >= 0 && r < len1 && seq2[size_t(a)] == seq2[size_t(b)] &&
                               seq2[size_t(a)] == seq1[size_t(r)];
                    }
                    if (!same) break;
                    ++s;
                }
                if (s > 0) {
                    pending.clear();
                    // When s equals m the leading M disappears and the indel becomes the first
                    // element.
                    if (m - s > 0) pending.push_back(element(uint32_t(m - s), BAM_CMATCH));
                    pending.push_back(c);
                    pending.push_back(element(uint32_t(s), BAM_CMATCH));
                }
            }
        }
        flush();
    }
    flush();
    return result;
}

BestConsensus findBestCon(std::string_view, int refStart, const std::vector<AlignedRead*>& reads,
                          std::vector<Consensus>& consensuses) {
    BestConsensus best;
    int bestSum = INT_MAX;
    std::vector<int> movedReads, movedOffsets;
    for (size_t c = 0; c < consensuses.size(); ++c) {
        movedReads.clear();
        movedOffsets.clear();
        const bool whole = scoreConsensus(
            consensuses[c], refStart, reads, [&bestSum] { return int64_t(bestSum); },
            [&](int read, int offset) {
                movedReads.push_back(read);
                movedOffsets.push_back(offset);
            });
        // The strict comparison lets the earliest of several equal consensuses win, as in
        // findBestConCoop.
        if (whole && consensuses[c].mismatchSum < bestSum) {
            bestSum = consensuses[c].mismatchSum;
            best.index = int(c);
            best.reads.swap(movedReads);
            best.offsets.swap(movedOffsets);
        }
    }
    return best;
}

BestConsensus findBestConCoop(std::string_view window, int refStart, const std::vector<AlignedRead*>& reads,
                              std::vector<Consensus>& consensuses, int chunkSize, thread_coop* pool) {
    if (!pool || reads.empty() || chunkSize < 1) return findBestCon(window, refStart, reads, consensuses);
    const size_t nReads = reads.size(), nCons = consensuses.size();
    // One row of nReads cells per consensus, so tasks write to separate cells without a lock.
    // INT_MIN marks a read that did not move.
    std::vector<int> offsets(nReads * nCons, INT_MIN);
    // char and not bool: vector<bool> packs its elements into shared words, and tasks writing
    // neighbouring flags would race.
    std::vector<char> whole(nCons, 0);
    std::atomic<int> shared{INT_MAX};
    // chunkSize counts read placements, not consensuses: 1000 with 300 reads gives four
    // consensuses per task.
    const size_t per = std::max<size_t>(1, (size_t(chunkSize) + nReads - 1) / nReads);
    auto chunk = [&](size_t from, size_t to) {
        static ProfileCounters* const timer = ProfileTimer::lookup("cleanReads_findBestConChunk");
        ProfileTimer scope(timer);
        for (size_t c = from; c < to; ++c) {
            int* row = offsets.data() + c * nReads;
            whole[c] = scoreConsensus(
                consensuses[c], refStart, reads, [&shared] { return int64_t(shared.load()); },
                [row](int read, int offset) { row[read] = offset; });
            if (!whole[c]) continue;
            const int sum = consensuses[c].mismatchSum;
            int seen = shared.load();
            // A failed exchange reloads seen, so the loop ends once this sum is stored or another
            // task has stored one at least as low.
            while (sum < seen && !shared.compare_exchange_weak(seen, sum)) {
            }
        }
    };
    std::vector<std::future<void>> futures;
    for (size_t from = 0; from < nCons; from += per) {
        const size_t to = std::min(nCons, from + per);
        futures.push_back(pool->submit([&chunk, from, to] { chunk(from, to); }));
    }
    // The tasks refer to locals of this function, so they must finish before those are read or go
    // out of scope.
    pool->wait_all(futures.data(), futures.data() + futures.size());

    // Choosing again in index order makes the winner independent of thread timing. The bound never
    // falls below the lowest full sum, and only a sum above it stops a scoring, so the best
    // consensus is always scored whole.
    BestConsensus best;
    int bestSum = INT_MAX;
    for (size_t c = 0; c < nCons; ++c) {
        if (whole[c] && consensuses[c].mismatchSum < bestSum) {
            bestSum = consensuses[c].mismatchSum;
            best.index = int(c);
        }
    }
    if (best.index >= 0) {
        const int* row = offsets.data() + size_t(best.index) * nReads;
        for (size_t i = 0; i < nReads; ++i) {
            if (row[i] == INT_MIN) continue;
            best.reads.push_back(int(i));
            best.offsets.push_back(row[i]);
        }
    }
    return best;
}

bool updateRead(const Consensus& k, int refStart, AlignedRead& x, int offset) {
    const int core = x.coreLength();
    const int64_t o = offset, readEnd = o + core;
    if (k.cigar.size() == 1) {
        x.newStart = refStart + offset;
        // The clips go back on: without them the cigar would not cover the
        // read's bases.
        x.setCigar({element(uint32_t(core), BAM_CMATCH)});
        return true;
    }
    if (k.cigar.size() < 2) return false;
    const uint32_t first = op(k.cigar[0]), second = op(k.cigar[1]);
    int64_t leadingM;
    uint32_t indel;
    // A consensus may open with its insertion, as leftAlignIndel can produce; one that opens with
    // a deletion is refused below.
    if (first == BAM_CINS && second == BAM_CMATCH) {
        leadingM = 0;
        indel = k.cigar[0];
    } else if (first == BAM_CMATCH && (second == BAM_CINS || second == BAM_CDEL)) {
        leadingM = len(k.cigar[0]);
        indel = k.cigar[1];
    } else {
        return false;
    }
    const bool insertion = op(indel) == BAM_CINS;
    const int64_t n = len(indel);
    // Index in the consensus sequence of the first inserted base, or of the first base after the
    // deletion.
    const int64_t indelPos = leadingM + k.start;
    std::vector<uint32_t> cigar;
    bool ended = false;
    if (o < indelPos) {
        x.newStart = int(refStart + o);
        // The read ends before the indel. An empty cigar stands for no change: isAlignmentChanged
        // returns false and makeRecord gives the original record.
        if (readEnd <= indelPos) {
            x.cigar.clear();
            return true;
        }
        // With refStart 1000, a consensus of 21M2I79M, offset 10 and a core of 30, this gives 11M,
        // then 2I, and the rest becomes 17M, starting at 1010. A core of 12 ends inside the
        // insertion and gives 11M1I.
        cigar.push_back(element(uint32_t(indelPos - o), BAM_CMATCH));
        if (insertion) {
            if (readEnd < indelPos + n) {
                cigar.push_back(element(uint32_t(readEnd - indelPos), BAM_CINS));
                ended = true;
            } else {
                cigar.push_back(element(uint32_t(n), BAM_CINS));
            }
        } else {
            cigar.push_back(element(uint32_t(n), BAM_CDEL));
        }
    } else {
        if (!insertion) {
            x.cigar.clear();
            return true;
        }
        if (readEnd < indelPos + n) {
            cigar.push_back(element(uint32_t(core), BAM_CINS));
            ended = true;
        } else if (indelPos + n <= o) {
            x.cigar.clear();
            return true;
        } else {
            // The read begins inside the insertion, so its first aligned base is the one after it:
            // offset 22 in the same example leaves 1I, then 29M at 1021.
            x.newStart = int(refStart + indelPos);
            cigar.push_back(element(uint32_t(indelPos + n - o), BAM_CINS));
        }
    }
    if (!ended) {
        int64_t rest = core;
        // A deletion uses no read bases, so it takes nothing from what is left for the final M.
        for (uint32_t c : cigar)
            if (op(c) != BAM_CDEL) rest -= len(c);
        if (rest > 0) cigar.push_back(element(uint32_t(rest), BAM_CMATCH));
    }
    x.setCigar(cigar);
    return true;
}

bool mismatchColumnsReduced(const std::vector<AlignedRead*>& reads, std::string_view window, int refStart) {
    const int64_t length = int64_t(window.size());
    if (length == 0) return true;
    std::vector<int64_t> oldMis(size_t(length), 0), oldQual(size_t(length), 0), newMis(size_t(length), 0),
        newQual(size_t(length), 0);
    for (const AlignedRead* x : reads) {
        const Read& r = x->read;
        const std::vector<uint32_t> own = readCigar(r);
        int aligned = 0;
        for (uint32_t c : own)
            if (isAligned(op(c))) ++aligned;
        // The old columns are filled as if the core lay ungapped from the read's position, which
        // does not hold for a read with two or more aligned stretches.
        if (aligned >= 2) continue;
        const int core = x->coreLength();
        const int64_t i0 = int64_t(r.pos) - refStart;
        for (int k = 0; k < core && i0 + k < length; ++k) {
            if (i0 + k < 0) continue;
            const size_t w = size_t(i0 + k);
            const int q = x->leadClip + k;
            oldQual[w] += r.qual[q];
            if (x->bases[q] != window[w]) oldMis[w] += r.qual[q];
        }
        const std::vector<uint32_t>& cigar = x->cigar.empty() ? own : x->cigar;
        int64_t w = int64_t(x->newStart != -1 ? x->newStart : r.pos) - refStart;
        int q = x->leadClip;
        for (uint32_t c : cigar) {
            const uint32_t code = op(c), n = len(c);
            if (isAligned(code)) {
                for (uint32_t j = 0; j < n; ++j, ++w, ++q) {
                    if (w < 0 || w >= length || q >= r.len) continue;
                    newQual[size_t(w)] += r.qual[q];
                    if (x->bases[q] != window[size_t(w)]) newMis[size_t(w)] += r.qual[q];
                }
            } else if (code == BAM_CINS) {
                q += int(n);
            } else if (code == BAM_CDEL) {
                w += n;
            }
        }
    }
    int nOld = 0, nCleaned = 0;
    for (size_t w = 0; w < size_t(length); ++w) {
        // Columns whose mismatch quality stayed the same count on neither side.
        if (newMis[w] == oldMis[w]) continue;
        const double om = double(oldMis[w]), oq = double(oldQual[w]), nm = double(newMis[w]), nq = double(newQual[w]);
        if (om > 0.15 * oq) {
            ++nOld;
            // The column stays bad when its new mismatch share exceeds a quarter of the old one,
            // multiplied out to avoid dividing by a zero nq. From 60 of 200, 10 of 200 passes
            // (2000 against 3000) and 20 of 200 does not (4000).
            if (nm * oq > 0.25 * om * nq) ++nCleaned;
        } else if (nm > 0.15 * nq) {
            ++nCleaned;
        }
    }
    // With no bad column before, the answer is true whatever nCleaned is.
    const bool reduced = nOld == 0 || nCleaned < nOld;
    if (indelshiftTrace & 0x2)
        printMessage("nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", nOld, nCleaned, reduced ? 't' : 'f');
    return reduced;
}

std::string realignCigarText(const std::vector<uint32_t>& cigar) {
    return cigar.empty() ? std::string("*") : cigarToString(int(cigar.size()), cigar.data());
}

std::string consensusLine(const Consensus& k) {
    return "Consensus(" + std::to_string(k.start) + ":" + k.sequence + ":" + realignCigarText(k.cigar) + ":" +
           std::to_string(k.mismatchSum) + ")";
}

std::string alignedReadLine(const AlignedRead& x) {
    const Read& r = x.read;
    // Holds just the labels and four integers, which have a bounded length; name, bases and
    // qualities are appended to the string instead.
    char head[160];
    snprintf(head, sizeof head, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t",
             (x.newStart != -1 ? x.newStart : r.pos) + 1, x.mismatchScore, x.alignedScore, x.realignedMappingQual);
    std::string line = head;
    line += r.name ? r.name : "";
    line += '\t';
    line.append(x.bases, size_t(std::max(r.len, 0)));
    line += '\t';
    // Adding 33 gives the printable quality characters used in SAM text.
    for (int i = 0; i < r.len; ++i) line += char(r.qual[i] + 33);
    line += '\t';
    line += x.cigar.empty() ? r.cigarString() : realignCigarText(x.cigar);
    line += '\n';
    return line;
}
