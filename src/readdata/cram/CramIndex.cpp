/*
 * Loads the slice index of a CRAM file, answers region queries from it, and builds such indexes
 * for CRAM output. The reading side holds either a `.crai` table or a `.bai`, and its queries and
 * comparisons branch on which of the two is set. The building side queues slice entries, writes
 * them in batches as gzip text lines and feeds the same entries to a BAM index builder. Both ways
 * of making a `.bai` number the slices inside a container in the same manner, so entries must
 * arrive in file order. A builder's output is complete only after its finish() has run.
 */
#include "readdata/cram/CramIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "readdata/cram/CramEntry.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_index.h"
#include "readdata/cram/container/ioh.h"
#include "readdata/index/IndexMismatch.h"
#include "readdata/iohandle/IOHandle.h"

namespace {

// A name is available when it exists here or, failing that, when it can be
// opened for reading (remote inputs).
bool available(const std::string& name) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0) return true;
    IOHandle* h = nullptr;
    try {
        h = ioh_open(name.c_str(), "rb");
    } catch (const std::exception&) {
        return false;
    }
    if (!h) return false;
    ioh_close(h);
    return true;
}

const EnvNumber kCramIndexCraiFirst("cram_index_crai_first", 1, 0, INT32_MAX, EnvNumber::REFUSE);

// A variable that is set but empty counts as not set.
bool envSet(const char* name) {
    const char* v = getenv(name);
    return v && *v;
}

// Closes a gzip stream and deletes it; the stream's error text on failure,
// else null.
const char* closeStream(IOHandle* h) {
    // The text outlives the deleted handle, so the returned pointer stays usable until the next
    // failing close on the same thread.
    static thread_local std::string text;
    const int rc = h->close();
    if (rc != 0) text = h->strerror();
    delete h;
    return rc != 0 ? text.c_str() : nullptr;
}

// The slice index of an entry within its container: 0 on a new container,
// one more on a new landmark within the same container.
struct SliceCounter {
    // Several entries may name one slice, and they must share its number. Entries (offset 1000,
    // landmark 200), (1000, 200), (1000, 900) and (5000, 200) get the indexes 0, 0, 1, 0, and so
    // the values 65536000, 65536000, 65536001 and 327680000. The start values of -1 make the first
    // entry open a new container.
    int64_t container = -1;
    int32_t landmark = -1;
    int index = 0;
    uint64_t next(int64_t offset, int32_t slice) {
        if (offset != container)
            index = 0;
        else if (slice != landmark)
            ++index;
        container = offset;
        landmark = slice;
        return uint64_t(offset) * 65536 + uint64_t(index);
    }
};

// Start and end are both inclusive, so the printed length is end - start + 1.
void printEntry(FILE* out, char side, int i, int j, const cram_index& e) {
    fprintf(out, "%c index[%d][%d] %d\t%d\t%d\t%ld\t%d\t%d\n", side, i, j, e.refid, e.start, e.end - e.start + 1,
            long(e.offset), e.slice, e.len);
}

}  // namespace

CramIndex::CramIndex(const char* p) : path(p) {
    const bool craiFirst = kCramIndexCraiFirst.value() != 0;
    const std::string crai = path + ".crai";
    auto loadCrai = [&]() {
        if (cram_index_load(&entries, &size, p) != 0)
            throw std::invalid_argument(errorMessage("Failed to load index file %s.crai\n", p));
        // An empty table fits only a file without records: read as the index
        // of this one it would hide every read.
        for (int i = 0; i < size; ++i)
            if (entries[i].nslice > 0) return;
        // Only a definite 1 rejects the index: a file without records (0) or one that cannot be
        // read (-1) passes here.
        if (cramHasRecords(p) == 1) throwIndexMismatch(crai, path, "it lists no slice, but the file holds records");
    };
    if (craiFirst && available(crai)) {
        loadCrai();
        return;
    }
    if (available(path + ".bai")) {
        bai = std::make_unique<BamIndex>(p);
        bai->load(p);
        bai->print(messageFile());
        return;
    }
    // Reached with a `.crai` at hand only when the `.bai` was preferred but is not available.
    if (!craiFirst && available(crai)) {
        loadCrai();
        return;
    }
    throw std::invalid_argument(errorMessage("Failed to load index file %s.crai\n", p));
}

CramIndex::~CramIndex() { cram_index_free(entries, size); }

// Releases only the `.bai`; a `.crai` table stays until the destructor. An index loaded from a
// `.bai` must not be queried after this, since query() goes through `bai`.
void CramIndex::finish() {
    if (!bai) return;
    bai->finish();
    bai.reset();
}

int CramIndex::query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* out) {
    // The cast is unchecked: callers must pass a CramIndex::IndexQueryResult.
    auto* result = static_cast<IndexQueryResult*>(out);
    if (entries) {
        // The table is searched with 1-based positions, hence beg + 1. `end` plays no part here,
        // so the caller has to stop at the region's end itself.
        result->entry = cram_index_query(entries, size, tid, beg + 1, nullptr);
        return result->entry ? 0 : 1;
    }
    if (tid >= 0) return bai->queryChunks(tid, uint32_t(beg), uint32_t(end), &result->chunks);
    const uint64_t o = bai->noCoorOffset().first;
    result->chunks.push_back({o, o});
    return 0;
}

bool CramIndex::compare(const CramIndex& other, FILE* out) const {
    if (bai && other.bai) return bai->comparePrint(*other.bai, out);
    if (entries && other.entries) {
        // The sizes must match first, because one count bounds the walk over both tables.
        if (size != other.size) {
            fprintf(out, "< index size %d\n", size);
            fprintf(out, "> index size %d\n", other.size);
            return false;
        }
        return cramIndexCompare(entries, other.entries, size, out) == 0;
    }
    fprintf(out, "different in index format\n");
    return false;
}

int cramIndexCompare(const cram_index* a, const cram_index* b, int n, FILE* out) {
    // Read once, at the first call; later changes to the environment have no effect.
    static const bool printAll = envSet("bam_index_cmp_print_all");
    bool first = true, differed = false;
    int64_t shift = 0;
    for (int i = 0; i < n; ++i) {
        // Differing slice counts end the comparison even when all differences are to be printed,
        // as the entries could no longer be paired.
        if (a[i].nslice != b[i].nslice) {
            fprintf(out, "< index[%d] slice size %d\n", i, a[i].nslice);
            fprintf(out, "> index[%d] slice size %d\n", i, b[i].nslice);
            return -1;
        }
        for (int j = 0; j < a[i].nslice; ++j) {
            const cram_index& x = a[i].children[j];
            const cram_index& y = b[i].children[j];
            if (first) {
                // The first pair sets the allowed distance: offsets 5000 and 4800 give 200, and
                // each later pair must then differ by 200 too. Files whose containers are merely
                // moved by a constant amount thus still agree.
                shift = x.offset - y.offset;
                first = false;
                continue;
            }
            if (x.offset - y.offset == shift && x.refid == y.refid && x.start == y.start && x.end == y.end &&
                x.slice == y.slice && x.len == y.len)
                continue;
            printEntry(out, '<', i, j, x);
            printEntry(out, '>', i, j, y);
            if (!printAll) return -1;
            differed = true;
        }
    }
    return differed ? -1 : 0;
}

namespace {

// The `.bai` of the lines of an open `.crai`.
void craiToBai(IOHandle* in, const char* baiName, int nRef) {
    BamIndex index(baiName, nRef);
    auto helper = std::make_unique<BamIndexHelper>(&index, 0);
    SliceCounter counter;
    uint64_t last = 0;
    bool abandoned = false;
    char line[4096];
    while (ioh_gets(line, sizeof line, in)) {
        cram_index e;
        if (cram_index_parse_line(line, e) <= 0) continue;
        const int refid = e.refid, start = e.start;
        // The end is inclusive and the subtraction is done in 64 bits, so it cannot overflow an
        // int. Start 101 and end 200 give span 100, and below beg 100, hence the half-open range
        // 100 to 200.
        const uint32_t span = uint32_t(int64_t(e.end) - e.start + 1);
        last = counter.next(e.offset, e.slice);
        if (abandoned) continue;
        const uint32_t beg = uint32_t(start - 1);
        // A result of -2 means the range does not fit a BAM index. The conversion then adds
        // nothing more and returns without saving a `.bai`, with only the message to tell of it.
        if (helper->bi_add(refid, beg, beg + span, 0, last, nullptr) == -2) {
            printMessage(errorFormat("Read with refID %d alignments (%u, %u) are out of range for bam index\n"), refid,
                         uint32_t(start), beg + span);
            abandoned = true;
        }
        // Reads without coordinates come last: their first slice is all
        // the index needs.
        if (refid < 0) break;
    }
    if (!abandoned) {
        helper->finishContig(last, false);
        helper->finish();
        // The helper works on `index` through a raw pointer, so it is finished and dropped before
        // the index is saved.
        helper.reset();
        index.save(baiName);
    }
}

}  // namespace

void cram_index_to_bai(const char* craiName, const char* baiName, int nRef) {
    IOHandle* in = ioh_gzopen(craiName, "rb");
    if (!in) throw std::runtime_error(errorMessage("Failed to open file %s, %s\n", craiName, strerror(errno)));
    try {
        craiToBai(in, baiName, nRef);
    } catch (...) {
        // The close result is ignored here so that the first exception is the one the caller sees.
        closeStream(in);
        throw;
    }
    // The reading loop simply ends when no line comes, so a stream failure is reported through the
    // close. The `.bai` may already be saved by then; its presence does not prove success.
    if (const char* text = closeStream(in))
        throw std::runtime_error(errorMessage("Failed to read file %s, %s\n", craiName, text));
}

CramIndexHelper::CramIndexHelper(const std::string& p, int n, const char* name)
    : path(p), craiName(p + ".crai"), baiName(p + ".bai"), nRef(n) {
    // With a null name both default names from the initialisers stand; otherwise both are cleared
    // and at most one is set again, taken as given and not joined to `path`.
    if (name) {
        const std::string given = name;
        craiName.clear();
        baiName.clear();
        auto endsWith = [&](const char* suffix) {
            const size_t k = strlen(suffix);
            return given.size() >= k && given.compare(given.size() - k, k, suffix) == 0;
        };
        if (endsWith(".bai"))
            baiName = given;
        else if (endsWith(".crai"))
            craiName = given;
        else if (!given.empty())
            throw std::invalid_argument(errorMessage("Invalid cram index file name %s\n", name));
    }
    if (!craiName.empty()) {
        // Cleared so that an old error is not reported; a failed open that leaves it 0 is worded
        // as out of memory.
        errno = 0;
        crai = ioh_gzopen(craiName.c_str(), "wb");
        if (!crai)
            throw std::runtime_error(errorMessage("Failed to open file %s, %s\n", craiName.c_str(),
                                                  errno ? strerror(errno) : " Out of memory"));
    }
    if (!baiName.empty()) {
        bai = std::make_unique<BamIndex>(baiName.c_str(), nRef);
        baiHelper = std::make_unique<BamIndexHelper>(bai.get(), 0);
    }
}

// Entries still queued are not written here and a close failure is dropped, so finish() has to be
// called for a complete index.
CramIndexHelper::~CramIndexHelper() {
    if (crai) closeStream(crai);
}

void CramIndexHelper::add(const Entry& e) {
    pending.push_back(e);
    // The 1024th queued entry triggers the write, so add() can throw a write error belonging to
    // earlier entries.
    if (pending.size() >= kBatch) flush();
}

void CramIndexHelper::mergeShard(BamIndexBaseHelper*, int, uint64_t, bool) {
    throw std::runtime_error(errorMessage("CramIndexHelper::merge_one not implemented"));
}

void CramIndexHelper::mergeIndex(BamIndexBaseHelper*, uint64_t) {
    throw std::runtime_error(errorMessage("CramIndexHelper::merge not implemented"));
}

// Gives up the `.bai` while the `.crai` carries on. The helper goes first because it points into
// `bai`, and the status is set before bai->finish() runs. A null baiHelper then tells flush() and
// finish() to skip this part.
void CramIndexHelper::abandonBai() {
    baiHelper.reset();
    bai->buildStatus = -2;
    bai->finish();
    bai.reset();
}

void CramIndexHelper::flush() {
    char line[128];
    for (const Entry& e : pending) {
        if (crai) {
            // The `.crai` line holds a 1-based start, while the `.bai` builder below takes a
            // 0-based half-open range: start 99 with span 50 is written as 100 and 50, and added
            // as 99 to 149.
            const int n = snprintf(line, sizeof line, "%d\t%d\t%d\t%ld\t%d\t%d\n", e.refid, e.start + 1, e.span,
                                   long(e.containerOffset), e.sliceOffset, e.sliceSize);
            if (ioh_write(line, 1, size_t(n), crai) != size_t(n))
                throw std::runtime_error(
                    errorMessage("Failed to write to file %s, %s\n", craiName.c_str(), crai->strerror()));
        }
        if (baiHelper) {
            // The numbering state lives in members, not locals, because the slices of one
            // container may be split over two batches.
            if (e.containerOffset != lastContainer)
                sliceIndex = 0;
            else if (e.sliceOffset != lastSlice)
                ++sliceIndex;
            lastContainer = e.containerOffset;
            lastSlice = e.sliceOffset;
            lastVoffset = uint64_t(e.containerOffset) * 65536 + uint64_t(sliceIndex);
            if (baiHelper->bi_add(e.refid, uint32_t(e.start), uint32_t(e.start) + uint32_t(e.span), 0, lastVoffset,
                                  nullptr) == -2)
                abandonBai();
        }
    }
    pending.clear();
}

void CramIndexHelper::finish() {
    flush();
    if (crai) {
        IOHandle* h = crai;
        // Cleared before the close, which deletes the handle, so that the destructor does not
        // close it again if the throw below happens.
        crai = nullptr;
        if (const char* text = closeStream(h))
            throw std::runtime_error(errorMessage("Failed to write to file %s, %s\n", craiName.c_str(), text));
    }
    if (baiHelper) {
        // Runs after flush(), so lastVoffset is that of the last slice queued.
        baiHelper->finishContig(lastVoffset, false);
        baiHelper->finish();
        baiHelper.reset();
        bai->finish();
        bai.reset();
    }
}
