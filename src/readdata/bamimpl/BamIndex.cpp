/*
 * Loads, saves, queries and compares the BAI index of a BAM file. An index is either parsed from
 * disk, through a reader that throws at the first short read, or filled by a builder and written
 * by finish(). Both ways end in the same two arrays, binIndex and linearIndex, which run in
 * parallel by contig and must keep the same length. A query takes candidate chunks from the first
 * and a lower offset bound from the second. The pseudo-bin sits among the real bins but carries a
 * range and read counts, so code that takes chunks as file ranges has to leave it out.
 */
#include "readdata/bamimpl/BamIndex.h"

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

// Returned by noCoorOffset() when no contig has a bin.
constexpr uint64_t kNoOffset = ~uint64_t(0);

bool envSet(const char* name) { return std::getenv(name) != nullptr; }

// Exact reads of little-endian values; any shortfall is a truncated index.
class IndexReader {
public:
    IndexReader(IOHandle* in, const char* name) : in_(in), name_(name) {}

    // One read call has to deliver all n bytes; fewer bytes, end of file and an error all end in
    // truncated(). A zero length returns early, so an empty array touches neither the stream nor
    // its possibly null data pointer.
    void bytes(void* dst, size_t n) {
        if (n == 0) return;
        ssize_t got = in_->read(dst, n);
        if (got < 0 || size_t(got) != n) truncated();
    }
    // Copies the file's bytes straight into T without swapping, so the number is right on a
    // little-endian host and for plain fixed-size types.
    template <typename T>
    T value() {
        T v;
        bytes(&v, sizeof v);
        return v;
    }
    // A count that must not be negative (a negative one means corruption).
    int32_t count() {
        int32_t n = value<int32_t>();
        if (n < 0) truncated();
        return n;
    }
    // Asks for the stream position after the failed read, so the offset in the message can lie
    // past the start of the value that was cut short.
    [[noreturn]] void truncated() {
        long at = in_->seek(0, SEEK_CUR);
        throw std::runtime_error(
            errorMessage("Failed to read index file %s, corrupted/truncated file at offset %ld\n", name_, at));
    }

private:
    IOHandle* in_;
    const char* name_;
};

// Reads n items into v without trusting n for the allocation: a corrupt
// count fails at the first short read instead of exhausting memory.
template <typename T>
void readArray(IndexReader& r, std::vector<T>& v, int32_t n) {
    v.clear();
    constexpr int32_t kStep = 1 << 16;
    for (int32_t done = 0; done < n;) {
        // For n = 100000 the vector grows to 65536 items and reads them, then grows to 100000 and
        // reads the remaining 34464.
        int32_t k = std::min(kStep, n - done);
        v.resize(size_t(done + k));
        r.bytes(v.data() + done, sizeof(T) * size_t(k));
        done += k;
    }
}

}  // namespace

BamIndex::BamIndex(const char* p) : path(p ? p : "") {}

// This constructor sets saveOnFinish and the other one does not, so finish() on a loaded index
// does not write over its file. Clamping nRef at 0 keeps a negative count from becoming a huge
// size_t.
BamIndex::BamIndex(const char* p, int nRef)
    : path(p ? p : ""),
      saveOnFinish(1),
      n_ref(nRef),
      binIndex(size_t(std::max(nRef, 0))),
      linearIndex(size_t(std::max(nRef, 0))) {}

// For x.bam the names tried are x.bam.bai and then x.bai. The suffix test ignores case and needs
// at least one character before the suffix; for other paths both names are equal and the same file
// is tried twice. The member file is set last, so it changes only after a full parse.
int BamIndex::load(const char* bamPath) {
    std::string first = std::string(bamPath) + ".bai";
    std::string second = first;
    size_t len = std::strlen(bamPath);
    if (len > 4 && strcasecmp(bamPath + len - 4, ".bam") == 0) second = std::string(bamPath, len - 4) + ".bai";

    std::unique_ptr<IOHandle> in(openToReadOrErrno(first, ReadRole(readkind::kIndex)));
    const std::string* name = &first;
    if (!in) {
        in.reset(openToReadOrErrno(second, ReadRole(readkind::kIndex)));
        name = &second;
    }
    if (!in) {
        // Copied before the message strings are built, since allocating them may change errno. It
        // describes the attempt on the second name.
        int err = errno;
        std::string tried = second == first ? first : first + " or " + second;
        throw std::invalid_argument(errorMessage("Failed to open the index of BAM file %s (%s): %s\n", bamPath,
                                                 tried.c_str(), std::strerror(err)));
    }
    read(in.get(), name->c_str());
    in->close();
    file = *name;
    return 0;
}

// Replaces the current contents, which stay partly filled when an exception ends the parse midway.
// Nothing in the format marks where a section starts, so the fields must be consumed in exactly
// this order: per contig the bins with their chunks, then the linear offsets.
int BamIndex::read(IOHandle* in, const char* name) {
    IndexReader r(in, name);
    char magic[4];
    ssize_t got = in->read(magic, 4);
    if (got != 4) r.truncated();
    if (std::memcmp(magic, "BAI\1", 4) != 0)
        throw std::invalid_argument(errorMessage("Incorrect bam index file format for file %s\n", name));

    n_ref = r.count();
    binIndex.clear();
    linearIndex.clear();
    // Grown contig by contig, so a corrupt count cannot allocate ahead of
    // the data that backs it.
    for (int32_t i = 0; i < n_ref; ++i) {
        binIndex.emplace_back();
        linearIndex.emplace_back();
        auto& bins = binIndex.back();
        int32_t nBin = r.count();
        for (int32_t j = 0; j < nBin; ++j) {
            uint32_t bin = r.value<uint32_t>();
            int32_t nChunk = r.count();
            // A bin number that occurs twice in one contig ends up with its last chunk list,
            // because readArray() clears the vector first.
            auto& chunks = bins[int(bin)];
            readArray(r, chunks, nChunk);
            // The pseudo-bin holds counts; every other chunk is a range of
            // the file, which a query reads from its start to its end.
            if (int(bin) != kPseudoBin)
                for (const Chunk& c : chunks)
                    if (c.second < c.first)
                        throw std::runtime_error(errorMessage(
                            "Failed to read index file %s: a chunk of contig %d ends before it starts\n", name, i));
        }
        readArray(r, linearIndex.back(), r.count());
    }
    // Read directly and not through IndexReader: a file that ends here is complete, so a short
    // read gives 0 and not the truncation error.
    uint64_t noCoor = 0;
    n_no_coor = in->read(&noCoor, 8) == 8 ? noCoor : 0;
    return 0;
}

// n_ref drives the loop, so both arrays need at least that many entries. Integers and chunks go
// out as they lie in memory, which is the form read() takes back.
int BamIndex::save(const char* indexPath) const {
    FILE* f = fopenCreated(indexPath);
    if (!f)
        throw std::invalid_argument(
            errorMessage("Failed to create index file %s, %s", indexPath, std::strerror(errno)));
    auto put = [f](const void* p, size_t n) {
        if (n) std::fwrite(p, 1, n, f);
    };
    put("BAI\1", 4);
    put(&n_ref, 4);
    for (int32_t i = 0; i < n_ref; ++i) {
        const auto& bins = binIndex[size_t(i)];
        // Bins without chunks are not written, so the others are counted first: the stored count
        // has to match the bins that follow, or a later read() would lose its place in the file.
        int32_t nBin = 0;
        for (const auto& [bin, chunks] : bins) nBin += chunks.empty() ? 0 : 1;
        put(&nBin, 4);
        for (const auto& [bin, chunks] : bins) {
            if (chunks.empty()) continue;
            uint32_t b = uint32_t(bin);
            int32_t n = int32_t(chunks.size());
            put(&b, 4);
            put(&n, 4);
            // Chunk is exactly two 8-byte offsets, which the header asserts, so the whole vector
            // can go out as one block.
            put(chunks.data(), 16 * chunks.size());
        }
        const auto& lin = linearIndex[size_t(i)];
        int32_t nIntv = int32_t(lin.size());
        put(&nIntv, 4);
        put(lin.data(), 8 * lin.size());
    }
    put(&n_no_coor, 8);
    // Write errors surface here and not at each put(): a non-zero error number from closeWritten()
    // becomes the exception.
    if (int err = closeWritten(f))
        throw std::runtime_error(errorMessage("Failed to write to index file %s, %s", indexPath, std::strerror(err)));
    return 0;
}

int BamIndex::queryChunks(int tid, uint32_t beg, uint32_t end, std::vector<Chunk>* out) const {
    if (tid < 0 || end < beg) return 1;
    if (tid >= n_ref || size_t(tid) >= binIndex.size()) return -1;
    const auto& bins = binIndex[size_t(tid)];
    const auto& lin = linearIndex[size_t(tid)];

    // No read overlapping beg's window starts before that window's linear offset, so chunks ending
    // earlier can be dropped. A beg past the last window uses the last one. Zero means no offset
    // is known, and the search walks back to the nearest window that has one: with lin = {0, 500,
    // 0} and beg = 40000, w is 2, lin[2] is 0 and lin[1] gives 500. If all are 0, the bound drops
    // nothing.
    uint64_t minOff = 0;
    if (!lin.empty()) {
        size_t w = bin_index::windowOf(beg), n = lin.size();
        minOff = lin[w < n ? w : n - 1];
        for (size_t k = std::min(w, n); minOff == 0 && k > 0; --k) minOff = lin[k - 1];
    }

    // Marks where this query's chunks begin, so the sort and merge start at the appended part.
    const size_t first = out->size();
    bin_index::collectChunks(
        bins, beg, end, [minOff](const Chunk& c) { return c.second >= minOff; }, out);
    bin_index::sortAndMergeChunks(*out, first, 0);
    return 0;
}

// A result object of another index kind gives -1 and stays untouched. The chunks are cleared
// before queryChunks() checks the range, so a non-zero return leaves an empty list and not the
// previous region's. A negative end becomes 0, which together with a positive beg returns 1.
int BamIndex::query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* out) {
    auto* res = dynamic_cast<IndexQueryResult*>(out);
    if (!res) return -1;
    res->chunks.clear();
    if (beg < 0) beg = 0;
    return queryChunks(tid, uint32_t(beg), uint32_t(std::max(end, 0)), &res->chunks);
}

// Walks back from the last contig and decides at the first one that has bins, because its records
// are the last ones with coordinates. If that contig has no usable pseudo-bin and its chunk lists
// are all empty, the answer is (0, false).
std::pair<uint64_t, bool> BamIndex::noCoorOffset() const {
    for (size_t i = binIndex.size(); i-- > 0;) {
        const auto& bins = binIndex[i];
        if (bins.empty()) continue;
        auto pseudo = bins.find(kPseudoBin);
        if (pseudo != bins.end() && !pseudo->second.empty()) return {pseudo->second[0].second, true};
        uint64_t best = 0;
        for (const auto& [bin, chunks] : bins)
            if (!chunks.empty()) best = std::max(best, chunks.back().second);
        return {best, false};
    }
    return {kNoOffset, true};
}

// The counts are the pseudo-bin's second chunk, so fewer than two chunks means there are none. On
// false the outputs are not written, and a caller must not use them.
bool BamIndex::contigReadCounts(int tid, uint64_t* mapped, uint64_t* unmapped) const {
    if (tid < 0 || size_t(tid) >= binIndex.size()) return false;
    auto it = binIndex[size_t(tid)].find(kPseudoBin);
    if (it == binIndex[size_t(tid)].end() || it->second.size() < 2) return false;
    *mapped = it->second[1].first;
    *unmapped = it->second[1].second;
    return true;
}

uint64_t BamIndex::contigDataEnd(int tid) const {
    uint64_t end = 0;
    if (tid < 0 || size_t(tid) >= binIndex.size()) return 0;
    for (const auto& [bin, chunks] : binIndex[size_t(tid)]) {
        // Its second chunk holds read counts, which could exceed every real chunk end and spoil
        // the maximum.
        if (bin == kPseudoBin) continue;
        for (const Chunk& c : chunks) end = std::max(end, c.second);
    }
    return end;
}

long BamIndex::readCount() const {
    uint64_t total = n_no_coor;
    for (size_t i = 0; i < binIndex.size(); ++i) {
        uint64_t m, u;
        if (contigReadCounts(int(i), &m, &u)) total += m + u;
    }
    return long(total);
}

// Status -2 prints a message and writes nothing; other non-zero statuses skip the save silently.
// An exception from save() passes through to the caller.
void BamIndex::finish() {
    if (buildStatus == -2) {
        printMessage(errorFormat("Read alignments are out of range for bam index. Skip generating %s\n"),
                     displayName(path).c_str());
        return;
    }
    if (saveOnFinish && buildStatus == 0) save(path.c_str());
}

void BamIndex::print(FILE* out) const {
    if (!envSet("bam_index_print")) return;
    // Looked up once, at the first call that gets here, while bam_index_print is checked on each
    // call. With it set, offset 196613 prints as 3/5: block address 3, position 5 within the
    // block.
    static const bool split = envSet("cram_index_print");
    const char* i4 = "    ";
    const char* i8 = "        ";
    std::fprintf(out, "n = %d\n", n_ref);
    for (size_t i = 0; i < binIndex.size(); ++i) {
        std::fprintf(out, "i = %d\n", int(i));
        std::fprintf(out, "%simap[%d].size = %d\n", i4, int(i), int(binIndex[i].size()));
        for (const auto& [bin, chunks] : binIndex[i]) {
            std::fprintf(out, "%skey = %d value = \n", i8, bin);
            for (const Chunk& c : chunks) {
                if (split)
                    std::fprintf(out, "%s%lld/%d %lld/%d\n", i8, (long long)(c.first >> 16), int(c.first & 0xffff),
                                 (long long)(c.second >> 16), int(c.second & 0xffff));
                else
                    std::fprintf(out, "%s%lld %lld\n", i8, (long long)c.first, (long long)c.second);
            }
        }
        const auto& lin = linearIndex[i];
        std::fprintf(out, "%slmap[%d].size() = %d\n", i4, int(i), int(lin.size()));
        for (uint64_t v : lin) {
            if (split)
                std::fprintf(out, "%s%lld/%d\n", i8, (long long)(v >> 16), int(v & 0xffff));
            else
                std::fprintf(out, "%s%lld\n", i8, (long long)v);
        }
    }
}

// Walks both indexes in step and stops at the first difference, unless bam_index_cmp_print_all is
// set; then it goes on printing and still returns false. Lines with < show this index, lines with
// > the other.
bool BamIndex::comparePrint(const BamIndex& other, FILE* out) const {
    static const bool all = envSet("bam_index_cmp_print_all");
    using UL = unsigned long;
    // Returns even when all differences are wanted, because the loops below use this index's
    // contig numbers on the other's arrays.
    if (binIndex.size() != other.binIndex.size()) {
        std::fprintf(out, "< contigs size %d\n", int(binIndex.size()));
        std::fprintf(out, "> contigs size %d\n", int(other.binIndex.size()));
        return false;
    }
    bool same = true;
    bool haveShift = false;
    uint64_t shift = 0;
    // Offsets may differ by one constant (an index of a part joined into a
    // larger file); the first compared chunk fixes it.
    auto shifted = [&](uint64_t a, uint64_t b) {
        // The subtraction wraps modulo 2^64, so a negative shift works too: 70 against 100 fixes
        // shift at 2^64 - 30, and 90 against 120 gives the same value.
        if (!haveShift) {
            shift = a - b;
            haveShift = true;
        }
        return a - b == shift;
    };
    // True tells the caller to stop comparing.
    auto differ = [&]() {
        same = false;
        return !all;
    };
    for (size_t i = 0; i < binIndex.size(); ++i) {
        const auto &ma = binIndex[i], &mb = other.binIndex[i];
        if (ma.size() != mb.size()) {
            std::fprintf(out, "< imap[%d] size %lu\n", int(i), UL(ma.size()));
            std::fprintf(out, "> imap[%d] size %lu\n", int(i), UL(mb.size()));
            if (differ()) return false;
        }
        for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end() && ib != mb.end(); ++ia, ++ib) {
            if (ia->first != ib->first) {
                std::fprintf(out, "< imap[%d] key %d\n", int(i), ia->first);
                std::fprintf(out, "> imap[%d] key %d\n", int(i), ib->first);
                if (differ()) return false;
                // Both iterators still advance, so one extra bin on either side can make the bins
                // after it mismatch as well.
                continue;
            }
            // Its second chunk holds counts, to which a shift of offsets does not apply.
            if (ia->first == kPseudoBin) continue;
            const auto &ca = ia->second, &cb = ib->second;
            if (ca.size() != cb.size()) {
                std::fprintf(out, "< imap[%d][%d] size %lu\n", int(i), ia->first, UL(ca.size()));
                std::fprintf(out, "> imap[%d][%d] size %lu\n", int(i), ib->first, UL(cb.size()));
                if (differ()) return false;
            }
            for (size_t j = 0; j < std::min(ca.size(), cb.size()); ++j) {
                bool ok = shifted(ca[j].first, cb[j].first);
                // Evaluated after shifted() has fixed the shift, so the chunk's end is held to the
                // same constant as its start.
                ok = ok && ca[j].second - cb[j].second == shift;
                if (!ok) {
                    std::fprintf(out, "< imap[%d][%d][%d] %lu %lu\n", int(i), ia->first, int(j), UL(ca[j].first),
                                 UL(ca[j].second));
                    std::fprintf(out, "> imap[%d][%d][%d] %lu %lu\n", int(i), ib->first, int(j), UL(cb[j].first),
                                 UL(cb[j].second));
                    if (differ()) return false;
                }
            }
        }
        const auto &la = linearIndex[i], &lb = other.linearIndex[i];
        if (la.size() != lb.size()) {
            std::fprintf(out, "< lmap[%d] size %lu\n", int(i), UL(la.size()));
            std::fprintf(out, "> lmap[%d] size %lu\n", int(i), UL(lb.size()));
            if (differ()) return false;
        }
        for (size_t j = 0; j < std::min(la.size(), lb.size()); ++j) {
            // Zero marks a window without an offset, which a shift leaves at zero. Comparing such
            // a pair would demand a shift of 0.
            if (la[j] == 0 && lb[j] == 0) continue;
            if (!shifted(la[j], lb[j])) {
                std::fprintf(out, "< lmap[%d][%d] %lu\n", int(i), int(j), UL(la[j]));
                std::fprintf(out, "> lmap[%d][%d] %lu\n", int(i), int(j), UL(lb[j]));
                if (differ()) return false;
            }
        }
    }
    if (n_no_coor != other.n_no_coor) {
        std::fprintf(out, "< no_coor %lu\n", UL(n_no_coor));
        std::fprintf(out, "> no_coor %lu\n", UL(other.n_no_coor));
        same = false;
    }
    return same;
}

// Goes through all targets before answering, so one run names each contig that is too long. The
// limit is 2^29 - 1 = 536870911, and a target of exactly that length passes.
bool BamIndex::checkContigLengths(const bam_header_rec* header) {
    if (!header) return true;
    bool ok = true;
    for (int32_t i = 0; i < header->n_targets; ++i) {
        if (header->target_len[i] > kMaxPosition) {
            printMessage(errorFormat("Contig %s length %u is out of range for bam index\n"), header->target_name[i],
                         header->target_len[i]);
            ok = false;
        }
    }
    return ok;
}
