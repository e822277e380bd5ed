/*
 * Builds a BAM index from sorted reads, from parts indexed separately, or from a whole BAM file.
 * bi_add() takes one read at a time and closes a chunk when the bin changes; mergeShard() joins a
 * part after moving its offsets by a shift. finishContig() has to follow the last read or part: it
 * closes the open chunk and, unless the index is partial, merges neighbouring chunks and fills
 * gaps in the linear index. Until then kUnset marks windows no read has touched. Reads must come
 * in order of contig and position, those without coordinates last.
 */
#include "readdata/bamimpl/BamIndexHelper.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "readdata/WriterData.h"
#include "readdata/bamimpl/BAMImpl.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/bgzfhandle/BGZFHandle.h"

namespace {

// Both switches are read once, when the static kEnv is initialised, so later changes to the
// environment have no effect.
struct IndexEnv {
    bool noPseudoBin = std::getenv("disable_bam_max_bin") != nullptr;
    bool dump = std::getenv("bam_index_dump") != nullptr;
};
const IndexEnv kEnv;

constexpr int kPseudoBin = BamIndex::kPseudoBin;

}  // namespace

// Writes straight into the index, with start as the offset where the first chunk and the first
// contig's range begin. The no-coordinate count is copied in here and written back by the
// destructor, so the index gets the new value only when the builder is gone.
BamIndexHelper::BamIndexHelper(BamIndex* index, uint64_t start)
    : firstTid(0),
      nContigs(index->n_ref > 0 ? index->n_ref : 0),
      save_off(start),
      off_beg(start),
      off_end(start),
      n_no_coor(index->n_no_coor),
      noCoorOut(&index->n_no_coor) {
    // The builder keeps pointers into the index's arrays: they must hold
    // n_ref slots and not move while it lives.
    index->binIndex.resize(size_t(nContigs));
    index->linearIndex.resize(size_t(nContigs));
    binIndex = index->binIndex.data();
    linearIndex = index->linearIndex.data();
}

BamIndexHelper::BamIndexHelper(int tid, int32_t base) : BamIndexHelper(tid, 1, base) {}

// Works on its own arrays, for count contigs from first on. base is the position where linear
// window 0 starts. It has to be a multiple of 16384, because only then does windowOf(beg - base) +
// windowOf(base) equal windowOf(beg) for every beg, which mergeShard() relies on.
BamIndexHelper::BamIndexHelper(int first, int count, int32_t base)
    : firstTid(first),
      nContigs(count),
      linearBase(base),
      ownsArrays(1),
      ownBins(size_t(count)),
      ownLinear(size_t(count)) {
    binIndex = ownBins.data();
    linearIndex = ownLinear.data();
}

BamIndexHelper::~BamIndexHelper() {
    if (noCoorOut) *noCoorOut = n_no_coor;
}

// Ends contig `tid`: its pseudo-bin gets the contig's offset range and its
// mapped and unmapped counts.
void BamIndexHelper::closeContigPseudoBin(int tid) {
    if (!kEnv.noPseudoBin && covers(tid)) {
        auto& pseudo = bins(tid)[kPseudoBin];
        pseudo.push_back({off_beg, off_end});
        pseudo.push_back({n_mapped, n_unmapped});
    }
    // Reset even when no pseudo-bin is written, so that counts do not carry over into the next
    // contig, whose range starts where this one ended.
    n_mapped = n_unmapped = 0;
    off_beg = off_end;
}

// Returns 0 for an indexed read, -1 for the first read without coordinates and -2 for one the
// index cannot address; broken order throws. offset is where the record starts, which is also
// where the one before it ends. Later reads without coordinates only raise n_no_coor and return 0.
// The -2 return comes before any chunk state changes.
int BamIndexHelper::bi_add(int tid, uint32_t beg, uint32_t end, int flag, uint64_t offset, const char* name) {
    if (kEnv.dump) printMessage("bi_add: %d %d %d %d %lld\n", tid, int(beg), int(end), flag, (long long)offset);
    // Entries replayed from a part carry no read name: their messages say
    // where the read is instead of naming it.
    int bin;
    if (tid < 0) {
        ++n_no_coor;
        if (noCoorOffset != kUnset) return 0;
        noCoorOffset = offset;
        bin = bam_reg2bin(uint32_t(-1), 0);
    } else {
        bin = bam_reg2bin(beg, end);
        // A negative start, a contig the builder does not hold, or a bin past
        // the binning scheme cannot be addressed by the index.
        if (bin > kMaxIndexableBin || int32_t(beg) < 0 || !covers(tid) || beg < uint32_t(linearBase)) {
            if (name)
                printMessage(errorFormat("Read %s with refID %d alignments (%u, %u) are out of range for bam index\n"),
                             name, tid, beg + 1, end);
            else
                printMessage(errorFormat("A read with refID %d alignments (%u, %u) is out of range for bam index\n"),
                             tid, beg + 1, end);
            return -2;
        }
        if (noCoorOffset != kUnset) {
            if (!name) throw std::runtime_error(errorMessage("Reads are not sorted: refID %d > refID %d\n", -1, tid));
            throw std::runtime_error(errorMessage("Read %s is not sorted: refID %d > refID %d\n", name, -1, tid));
        }
    }

    // Setting last_bin to -1 makes the bin comparison below differ, so the open chunk is closed
    // even if the new contig begins with the same bin number. The position check is skipped, since
    // positions start over.
    if (tid > last_tid || (tid < 0 && last_tid >= 0)) {
        last_tid = tid;
        last_bin = -1;
        firstBin = bin;
    } else {
        if (last_tid > tid) {
            if (!name)
                throw std::runtime_error(errorMessage("Reads are not sorted: refID %d > refID %d\n", last_tid, tid));
            throw std::runtime_error(errorMessage("Read %s is not sorted: refID %d > refID %d\n", name, last_tid, tid));
        }
        if (tid >= 0 && int(beg) < last_coor) {
            if (!name)
                throw std::runtime_error(
                    errorMessage("Reads are not sorted: %u > %u on refID %d\n", uint32_t(last_coor), beg, tid));
            throw std::runtime_error(
                errorMessage("Read %s is not sorted: %u > %u on refID %d\n", name, uint32_t(last_coor), beg, tid));
        }
        if (firstBin == -1) firstBin = bin;
    }

    if (tid >= 0) {
        // Reads with an empty reference span still cover their start.
        uint32_t last = end > beg ? end - 1 : beg;
        // Reads arrive in file order, so the first offset stored in a window is the smallest and
        // is not replaced. With linearBase 0, a read over [16000, 17000) has its last base at
        // 16999 and sets windows 0 and 1.
        uint32_t w0 = bin_index::windowOf(beg - uint32_t(linearBase));
        uint32_t w1 = bin_index::windowOf(last - uint32_t(linearBase));
        auto& lin = linear(tid);
        if (lin.size() <= w1) lin.resize(size_t(w1) + 1, kUnset);
        for (uint32_t w = w0; w <= w1; ++w)
            if (lin[w] == kUnset) lin[w] = offset;
    }

    // A chunk runs from the first read of a bin to the next read of another bin. Reads at offsets
    // 100 and 200 in bin A and then 300 in bin B add {100, 300} to A and leave a chunk open at
    // 300. save_tid still names the previous contig at this point, so the closing steps must come
    // before the fields are updated.
    if (bin != last_bin) {
        if (save_bin != -1) bins(save_tid)[save_bin].push_back({save_off, offset});
        if (last_bin == -1 && save_tid != -1) {
            off_end = offset;
            closeContigPseudoBin(save_tid);
        }
        save_off = offset;
        last_bin = save_bin = bin;
        save_tid = tid;
        // The read has closed the last contig but belongs to none, so it must not reach the mapped
        // and unmapped counts.
        if (tid < 0) return -1;
    }

    if (flag & BAM_FUNMAP)
        ++n_unmapped;
    else
        ++n_mapped;
    last_coor = int(beg);
    return 0;
}

// The last chunk ends at the first read without coordinates if there was one, else at endOffset.
// With kUnset as endOffset and partial false, the closing step is skipped and only the final pass
// runs.
void BamIndexHelper::finishContig(uint64_t endOffset, bool partial) {
    if (!(endOffset == kUnset && !partial)) {
        uint64_t end = noCoorOffset != kUnset ? noCoorOffset : endOffset;
        if (save_tid >= 0) {
            bins(save_tid)[save_bin].push_back({save_off, end});
            off_end = end;
            closeContigPseudoBin(save_tid);
            // The chunk is closed; a second call must not close it again.
            save_tid = -1;
            save_bin = -1;
        } else if (last_tid >= 0 && !kEnv.noPseudoBin && covers(last_tid)) {
            // Only merged parts: their last chunk ended where the last part
            // ended; the file's end is now known.
            auto& contigBins = bins(last_tid);
            auto it = contigBins.find(last_bin);
            if (it != contigBins.end() && !it->second.empty()) it->second.back().second = end;
            auto ps = contigBins.find(kPseudoBin);
            if (ps != contigBins.end() && !ps->second.empty()) ps->second.front().second = end;
        }
    }
    // A partial index keeps its kUnset windows, so that mergeShard() can tell an untouched window
    // from one that holds offset 0.
    if (partial) return;

    for (int i = 0; i < nContigs; ++i) {
        // A bin's chunks come in file order; those meeting in one
        // compressed block become one.
        for (auto& [bin, chunks] : binIndex[i])
            if (bin != kPseudoBin) bin_index::mergeSortedChunks(chunks, 0, 16);
        auto& lin = linearIndex[i];
        // Filled from left to right, so a gap takes the nearest value before it: {kUnset, 500,
        // kUnset, kUnset, 900} becomes {0, 500, 500, 500, 900}.
        for (size_t k = 0; k < lin.size(); ++k)
            if (lin[k] == kUnset) lin[k] = k == 0 ? 0 : lin[k - 1];
    }
}

// Parts have to be merged in file order, because chunks are appended and a window already set is
// kept. shift is added to the part's offsets but not to its read counts. rawEntries tells how the
// part marks an empty window: kUnset when true, 0 when false. A helper of another kind is ignored.
void BamIndexHelper::mergeShard(BamIndexBaseHelper* partBase, int tid, uint64_t shift, bool rawEntries) {
    auto* part = dynamic_cast<BamIndexHelper*>(partBase);
    if (!part) return;
    n_no_coor += part->n_no_coor;
    if (tid < 0) {
        if (noCoorOffset == kUnset && part->noCoorOffset != kUnset) noCoorOffset = part->noCoorOffset + shift;
        return;
    }
    if (!covers(tid) || !part->covers(tid)) throw std::runtime_error(errorMessage("Failed to add read to bam index\n"));
    if (tid > last_tid) {
        last_tid = tid;
        last_bin = -1;
    } else if (uint32_t(last_tid) > uint32_t(tid)) {
        throw std::runtime_error(errorMessage("Reads are not sorted: refID %d > refID %d\n", last_tid, tid));
    } else if (last_coor > part->last_coor) {
        throw std::runtime_error(errorMessage("Reads are not sorted: %u > %u on refID %d\n", uint32_t(last_coor),
                                              uint32_t(part->last_coor), tid));
    }

    // Linear index: the part's window j is window e + j of the contig.
    const auto& plin = part->linear(tid);
    auto& lin = linear(tid);
    size_t e = bin_index::windowOf(uint32_t(part->linearBase));
    if (lin.size() < e + plin.size()) lin.resize(e + plin.size(), kUnset);
    for (size_t j = 0; j < plin.size(); ++j) {
        bool set = rawEntries ? plin[j] != kUnset : plin[j] != 0;
        if (set && lin[e + j] == kUnset) lin[e + j] = plin[j] + shift;
    }

    auto& mine = bins(tid);
    for (const auto& [bin, chunks] : part->bins(tid)) {
        if (chunks.empty()) continue;
        auto& dst = mine[bin];
        if (bin == kPseudoBin) {
            if (chunks.size() < 2) continue;
            // Ranges are extended and counts added: {100, 200}, {5, 1} joined with the part's {0,
            // 50}, {3, 0} at shift 200 gives {100, 250}, {8, 1}.
            Chunk range{chunks[0].first + shift, chunks[0].second + shift};
            if (dst.size() >= 2) {
                dst[0].second = range.second;
                dst[1].first += chunks[1].first;
                dst[1].second += chunks[1].second;
            } else {
                dst = {range, chunks[1]};
            }
            continue;
        }
        size_t k = 0;
        // The run of records of one bin that the shard boundary cut in two
        // becomes one chunk again.
        if (bin == last_bin && bin == part->firstBin && !dst.empty()) {
            // {100, 200} followed by the part's {0, 40} at shift 200 becomes {100, 240}, and the
            // loop then starts at the part's second chunk.
            dst.back().second = chunks[0].second + shift;
            k = 1;
        }
        for (; k < chunks.size(); ++k) dst.push_back({chunks[k].first + shift, chunks[k].second + shift});
    }
    // Must come after the loop, which compares against the bin that ended the previous part.
    last_bin = part->last_bin;
    last_coor = part->last_coor;
}

// Takes in a part spanning several contigs by copying each contig that has bins into a one-contig
// helper. Its linear index is read with 0 as the empty mark.
void BamIndexHelper::mergeIndex(BamIndexBaseHelper* partBase, uint64_t shift) {
    auto* part = dynamic_cast<BamIndexHelper*>(partBase);
    if (!part) return;
    for (int i = 0; i < part->nContigs; ++i) {
        if (part->binIndex[i].empty()) continue;
        int tid = part->firstTid + i;
        BamIndexHelper one(tid, 0);
        one.bins(tid) = part->binIndex[i];
        one.linear(tid) = part->linearIndex[i];
        // No bin is numbered -1, so the boundary join in mergeShard() is off and the chunks are
        // appended as they are.
        one.firstBin = -1;
        one.last_coor = part->last_coor;
        mergeShard(&one, tid, shift, false);
    }
    if (part->n_no_coor) {
        n_no_coor += part->n_no_coor;
        if (noCoorOffset == kUnset && part->noCoorOffset != kUnset) noCoorOffset = part->noCoorOffset + shift;
    }
}

// A ready partial index is used in place of the entry list. A negative shift works as well, since
// the unsigned additions wrap: 300 plus uint64_t(-100) is 200. Of the results of bi_add(), -1 is
// normal for the first read without coordinates, so only -2 is an error.
void BamIndexHelper::mergeIndexData(BamIndexData* data, int64_t shift) {
    if (!data) return;
    if (data->partialIndex) {
        mergeShard(data->partialIndex.get(), data->partialIndex->firstTid, uint64_t(shift), true);
        return;
    }
    for (const auto& e : data->entries)
        if (bi_add(e.tid, uint32_t(e.beg), uint32_t(e.end), e.flag, uint64_t(e.voffset + shift), nullptr) == -2)
            throw std::runtime_error(errorMessage("Failed to add read to bam index\n"));
}
BamIndexData::~BamIndexData() = default;

// Reads the file once: records up to the first without coordinates go through the builder, and the
// rest are only counted.
int BamIndex::build(const char* bamPath) {
    BAMImpl bam(bamPath);
    bam.openFile("r");
    bam.readHeader();
    const bam_header_rec* h = bam.header;
    if (!checkContigLengths(h))
        throw std::runtime_error(errorMessage("Failed to create bam index, contig length out of range\n"));
    n_ref = h ? h->n_targets : 0;
    binIndex.assign(size_t(n_ref), {});
    linearIndex.assign(size_t(n_ref), {});
    n_no_coor = 0;

    BamRecordPtr rec = makeBamRecord();
    bam1_t* r = rec.get();
    bool noCoor = false;
    {
        // After readHeader() the position is the first record's offset. The arrays were sized
        // above and must not be resized while this builder points into them.
        BamIndexHelper builder(this, uint64_t(bam.tell()));
        // build() counts into n_no_coor itself, so the builder's destructor must have nothing to
        // write back.
        builder.noCoorOut = nullptr;
        uint64_t offset;
        while (true) {
            // Taken before the read, because a chunk starts where its record starts. At the end of
            // the file it is the position after the last record, which serves as the end if the
            // file size is not available.
            offset = uint64_t(bam.tell());
            if (bam.readRecord(r) == 0) break;
            int rc = builder.bi_add(r->core.tid, uint32_t(r->core.pos), bam_record_end(r), r->core.flag, offset,
                                    bam_qname(r));
            if (rc == -2) throw std::runtime_error(errorMessage("Failed to add read to bam index\n"));
            if (rc == -1) {
                ++n_no_coor;
                noCoor = true;
                break;
            }
        }
        // Without reads lacking coordinates the last contig ends where the
        // file ends, just past its end-of-file block, as the writers end it.
        if (!noCoor) {
            long size = bam.bgzf ? bam.bgzf->size() : -1;
            // Makes a virtual offset at position 0 of a block: a size of 1000 gives 65536000.
            if (size > 0) offset = uint64_t(size) << 16;
        }
        builder.finishContig(offset, false);
    }
    if (noCoor) {
        while (bam.readRecord(r) > 0) {
            // A record with a contig after one without coordinates breaks the sort order that the
            // index depends on.
            if (r->core.tid >= 0) throw std::runtime_error(errorMessage("Corrupted bam file %s\n", bamPath));
            ++n_no_coor;
        }
    }
    bam.close();
    return 0;
}
