/*
 * Puts a CRAM codec file behind the BAMHandle interface, turning codec return codes and error
 * flags mostly into exceptions that name the file. For reading, openFile comes first, then
 * readHeader, setIndex and setReference; FetchState::seek picks the cheapest way to reach a
 * window, and FetchState::next pulls records through readRecord until one lies past it. The state
 * they share is the codec file, the header in use, positionState, which is negative when there is
 * nothing to read, and orderRun_, which tells whether a decoded record has a predecessor to be
 * compared with. A file and its clones also share one set of reference digest checks.
 */
#include "readdata/cram/CRAMImpl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "base/RunActivity.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/FastaReference.h"
#include "readdata/cram/CramEntry.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramOptions.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/container/cram_digests.h"
#include "readdata/cram/container/cram_index.h"
#include "readdata/index/IndexMismatch.h"

namespace {

// errno keeps its old value across successful calls, so callers set it to 0 before the codec call.
// The fallback then covers failures in which no system call set it, such as damaged data.
const char* errnoText(const char* fallback) { return errno ? strerror(errno) : fallback; }

// The codec's parse of a lent header, released unless the codec took it.
struct ModelHolder {
    // Null means there is nothing to release. setHeader clears it once the codec has taken the
    // model, which would otherwise be freed twice.
    hdr_model* model;
    ~ModelHolder() {
        if (model) cramFreeHeader(model);
    }
};

}  // namespace

// The mutex is held while a digest is computed, so a clone asking about the same contig waits for
// the result instead of decoding ahead of it.
struct CRAMImpl::DigestChecks {
    std::mutex mutex;
    // 1 means the check was begun, whatever its outcome. Sized to the header's contig count at the
    // first check.
    std::vector<uint8_t> checked;  // by contig index
    CramRef* source = nullptr;     // the reference's bases, as the codec reads them
    std::string referencePath;
};

namespace {

// The value of tag `tag` ("M5") of the @SQ line of contig `name` in the
// header text; empty when there is none.
std::string sqTag(const bam_header_rec* h, const char* name, const char* tag) {
    // With the line "@SQ, SN:chr1, LN:5, M5:ab" (tabs for commas), name "chr1" and tag "M5" give
    // "ab". The text's length comes from l_text, so no terminating null is needed.
    if (!h || !h->text) return "";
    const std::string text(h->text, h->l_text);
    const std::string sn = std::string("SN:") + name, want = std::string(tag) + ":";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // rfind with position 0 looks at the start of the line alone, so it is a prefix test that
        // does not search the rest.
        if (line.rfind("@SQ\t", 0) != 0) continue;
        std::string value;
        bool named = false;
        // Fields start after the four characters of "@SQ" and its tab. The tag may stand before or
        // after SN, so its value is kept until the whole line has been seen.
        for (size_t f = 4; f <= line.size();) {
            size_t tab = line.find('\t', f);
            if (tab == std::string::npos) tab = line.size();
            const std::string field = line.substr(f, tab - f);
            // The whole field is compared, so a search for chr1 does not stop at SN:chr10.
            if (field == sn) named = true;
            if (field.rfind(want, 0) == 0) value = field.substr(want.size());
            f = tab + 1;
        }
        // The first line naming the contig decides: when it lacks the tag, the result is empty and
        // later lines are not tried.
        if (named) return value;
    }
    return "";
}

}  // namespace

CRAMImpl::CRAMImpl(const char* p) : BAMHandle(p, "CRAM") {}

CRAMImpl::~CRAMImpl() {
    // Writers close explicitly and see the error there.
    cramRef = nullptr;
    if (fd) cramClose(fd);
    fd = nullptr;
}

int CRAMImpl::openFile(const char* mode) {
    errno = 0;
    fd = cramOpen(path.c_str(), mode);
    // Any mode not starting with 'r' counts as writing. The flag selects the option set and turns
    // the reference digest check off.
    if (mode[0] != 'r') modeFlags |= kWriteMode;
    if (!fd) {
        int majorVersion = 0, minorVersion = 0;
        // The version is looked up after a failed open for reading, to replace a vague corruption
        // message by one that names the unsupported version.
        if (mode[0] == 'r' && cramFileVersion(path.c_str(), &majorVersion, &minorVersion) &&
            !cramVersionSupported(majorVersion, minorVersion))
            throw std::runtime_error(errorMessage(
                "Failed to open cram file %s: version %d.%d is not supported (1.0, 2.0, 2.1 and 3.0 are)\n",
                path.c_str(), majorVersion, minorVersion));
        throw std::runtime_error(
            errorMessage("Failed to open cram file %s: %s\n", path.c_str(), errnoText("corrupted or truncated file")));
    }
    // A starting value for readers and writers alike; setOptions runs on the open file, so its
    // slices_per_container replaces this one.
    const int rc = cramSetOption(fd, "slices_per_container", 10);
    if (rc < 0)
        throw std::runtime_error(errorMessage("Failed to set cram option %s = %d\n", "slices_per_container", 10));
    return rc;
}

int CRAMImpl::close() {
    cramRef = nullptr;
    if (fd) {
        errno = 0;
        const int rc = cramClose(fd);
        // Cleared before the throw below, so that the destructor does not close the same codec
        // file a second time.
        fd = nullptr;
        if (rc < 0)
            throw std::runtime_error(
                errorMessage("Failed to write to cram file %s: %s\n", path.c_str(), errnoText("cram write error")));
    }
    // Only the handle's own header is forgotten here; a lent one belongs to the caller and stays
    // set.
    if (ownedHeader && header == ownedHeader.get()) header = nullptr;
    ownedHeader.reset();
    return 0;
}

void CRAMImpl::setReference(FastaReference* ref) {
    reference = ref;
    if (!ref) return;
    cramRef = CramRef::forReference(ref);
    if (fd) cramSetReferenceCache(fd, cramRef);
    if (!digests_) digests_ = std::make_shared<DigestChecks>();
    std::lock_guard<std::mutex> lock(digests_->mutex);
    // The first reference given stays the one that is checked. Clones share this object, so
    // setting a reference on a clone keeps the source and path stored earlier.
    if (!digests_->source) {
        digests_->source = cramRef;
        digests_->referencePath = ref->path;
    }
}

void CRAMImpl::checkReferenceDigest(int tid) {
    // Writers and files with ignore_md5 on are not checked, and neither is tid -1, which stands
    // for records without coordinates.
    if (tid < 0 || !digests_ || !header || tid >= header->n_targets || !fd || writing() || cramIgnoresMd5(fd)) return;
    DigestChecks& d = *digests_;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.source) return;
    if (d.checked.size() < size_t(header->n_targets)) d.checked.resize(size_t(header->n_targets));
    if (d.checked[size_t(tid)]) return;
    // Marked before the work, so a contig without M5, an unreadable one or a mismatch is not tried
    // again by this file or its clones.
    d.checked[size_t(tid)] = 1;
    const char* name = header->target_name[tid];
    std::string m5 = sqTag(header, name, "M5");
    if (m5.empty()) return;
    // The digests are compared as text, so upper-case hex in the header must be folded first. The
    // cast matters because tolower is undefined for negative char values.
    for (char& ch : m5) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // A contig the reference lacks, or one it cannot give whole, fails
    // where its bases are fetched, with its own message.
    std::string digest;
    try {
        // The contig is digested piece by piece over the length the header gives; each piece comes
        // from get and goes back through release.
        digest = cram_contig_md5(
            int64_t(header->target_len[tid]),
            [&](int64_t from, int64_t to, int64_t* delivered) { return d.source->get(name, from, to, delivered); },
            [&](char* piece) { d.source->release(piece); });
    } catch (const std::runtime_error&) {
        return;
    }
    // An empty digest means there is nothing to compare, so it counts as no mismatch.
    if (digest.empty() || digest == m5) return;
    throw std::runtime_error(
        errorMessage("Reference %s differs from the one cram file %s was written against: contig %s has MD5 %s in the "
                     "reference, %s in the cram file's header (@SQ M5)\n",
                     d.referencePath.c_str(), path.c_str(), escapeControlChars(name).c_str(), digest.c_str(),
                     escapeControlChars(m5).c_str()));
}

std::string CRAMImpl::optionSetName() const { return writing() ? "cram_write_options" : "cram_read_options"; }

bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
    const bool write = writing();
    const std::string set = optionSetName();
    // Checked whole before anything is applied; a refused value says only
    // that it is refused.
    OptionKeySet::Wording words = cramOptionKeys(write).messageWording();
    words.badWord = OptionKeySet::Wording::INVALID;
    std::vector<std::string> refusals;
    const OptionKeyValues values = cramOptionKeys(write).withWording(words).read(options, refusals);
    if (!refusals.empty()) throw std::invalid_argument(joinedRefusals(refusals));
    if (!fd) throw std::runtime_error(errorMessage("Failed to set cram options of %s: %s\n", path.c_str(), "not open"));

    // The codec's keys in the order they are applied; the others of the
    // set are the writers' own.
    static const char* const kApplied[] = {
        "verbose",    "prefix",      "reads_per_slice", "slices_per_container", "bases_per_container", "embed_ref",
        "no_ref",     "compressor",  "version",         "multi_ref_per_slice",  "compression_level",   "decode_md",
        "ignore_md5", "ignore_crc32"};
    // The order is that of kApplied, not of the caller's map. Keys of the set that are not in the
    // list are accepted and passed over here.
    for (const char* key : kApplied) {
        const OptionKeyValue* value = values.find(key);
        if (!value) continue;
        int rc = 0;
        if (std::string(key) == "compressor") {
            // Each listed method is switched on by its own codec option; methods left out are not
            // switched off. The loop stops at the first refusal so that a later success cannot
            // hide it.
            for (const OptionKeyItem& w : value->items) {
                if (w.text == "bzip2") rc = cramSetOption(fd, "use_bzip2", 1);
                if (w.text == "lzma") rc = cramSetOption(fd, "use_lzma", 1);
                if (w.text == "rans") rc = cramSetOption(fd, "use_rans", 1);
                if (rc < 0) break;
            }
        } else if (cramOptionKeys(write).find(key)->kind == OptionKey::INTEGER) {
            rc = cramSetOption(fd, key, static_cast<int>(value->integer()));
        } else {
            rc = cramSetOption(fd, key, value->text.c_str());
        }
        // A refusal at this stage comes from the codec, after the check of the whole set. Keys
        // applied earlier in the loop stay in force.
        if (rc < 0)
            throw std::invalid_argument(
                errorMessage("%s: Invalid %s value %s\n", set.c_str(), key, value->text.c_str()));
    }
    return true;
}

BAMHandle* CRAMImpl::reopen() {
    if (!fd) return nullptr;
    // Held by a unique_ptr until the end, so the clone is freed when the reopen throws. The error
    // text is taken from the parent's codec file because the clone has none then.
    auto h = std::make_unique<CRAMImpl>(path.c_str());
    h->fd = cramReopen(fd, path.c_str());
    if (!h->fd)
        throw std::runtime_error(errorMessage("Failed to clone cram file %s: %s\n", path.c_str(), cramErrorText(fd)));
    h->modeFlags = modeFlags;
    // The clone reads through its parent's index, which it does not own,
    // and checks its records against its parent's header, which it borrows
    // (the parent outlives every clone).
    h->index = index;
    h->digests_ = digests_;
    h->header = header;
    h->parentCounters = recordCounters;
    return h.release();
}

int CRAMImpl::readHeader() {
    if (!fd)
        throw std::runtime_error(errorMessage("Failed to read header from cram %s: %s\n", path.c_str(), "not open"));
    // The codec may already hold a parsed header, which stays its property. Otherwise one is read
    // from the file, and readHere releases it on return or throw.
    hdr_model* model = cramHeader(fd);
    ModelHolder readHere{nullptr};
    if (!model) {
        model = cramReadHeader(fd);
        if (!model)
            throw std::runtime_error(
                errorMessage("Failed to read header from cram %s: %s\n", path.c_str(), cramErrorText(fd)));
        readHere.model = model;
    }
    BamHeaderPtr h(cramHeaderToBam(model));
    if (!h) throwOutOfMemory();
    // This frees the header owned before, and with it any pointers into it. rewind moves the old
    // one out beforehand for that reason.
    ownedHeader = std::move(h);
    header = ownedHeader.get();
    newRun();
    return 0;
}

int CRAMImpl::writeHeader() {
    if (!fd || !header)
        throw std::runtime_error(errorMessage("Failed to write to cram file %s: %s\n", path.c_str(), "no header"));
    // Unlike setHeader, the model stays with this function and is released on both returns. -1
    // means that the header could not be converted.
    ModelHolder model{cramHeaderFromBam(header)};
    if (!model.model) return -1;
    return cramWriteHeader(fd, model.model);
}

void CRAMImpl::setHeader(bam_header_rec* h) {
    // Stored before the codec is involved, so it is in use even when the codec refuses it. Null,
    // or a closed file, ends the work here and leaves the codec's header as it was.
    header = h;
    if (!h || !fd) return;
    ModelHolder model{cramHeaderFromBam(h)};
    if (!model.model || cramSetHeader(fd, model.model) < 0) {
        // cram_header_set takes the model even when it fails.
        model.model = nullptr;
        throw std::runtime_error(
            errorMessage("Failed to set header of cram file %s: %s\n", path.c_str(), cramErrorText(fd)));
    }
    model.model = nullptr;
}

int CRAMImpl::rewind() {
    // The header read again is dropped: callers hold pointers into the one
    // in use.
    bam_header_rec* kept = header;
    // Moved aside because readHeader overwrites ownedHeader, which would destroy the header that
    // callers point into.
    BamHeaderPtr keptOwned = std::move(ownedHeader);
    header = nullptr;
    try {
        readHeader();
    } catch (...) {
        header = kept;
        ownedHeader = std::move(keptOwned);
        throw;
    }
    // Destroys the header just read, so `header` dangles until setHeader puts the kept one back on
    // the next line. The two steps belong together.
    ownedHeader = std::move(keptOwned);
    setHeader(kept);
    return 0;
}

CramIndex* CRAMImpl::cramIndex() const { return dynamic_cast<CramIndex*>(index); }

void CRAMImpl::setIndex(BamIndexBase* idx) {
    auto* ci = dynamic_cast<CramIndex*>(idx);
    if (!ci) {
        // The index is taken over even when refused, so the caller must not use or delete it after
        // the throw.
        delete idx;
        throw std::invalid_argument(errorMessage("Index of cram file %s is not a CRAM index\n", path.c_str()));
    }
    // Done before the codec call, which may throw, so the index already has a holder by then.
    BAMHandle::setIndex(idx);
    if (fd && cramSetIndex(fd, ci->entries, ci->size) < 0)
        throwIndexMismatch(ci->file(), path, "it names a reference the file's header lacks");
}

// Steps in order: check the reference, set the decode range, ask the index, position the codec,
// verify the slice reached. The decode range has no upper end; FetchState::next stops at the
// window by comparing records.
int CRAMImpl::seek(int tid, int beg, int end) {
    static ProfileCounters* const timer = ProfileTimer::lookup("CRAMImpl::seek");
    ProfileTimer t(timer);
    CramIndex* idx = cramIndex();
    if (!idx || !fd) throw std::runtime_error(errorMessage("Index not loaded for cram file %s\n", path.c_str()));
    newRun();
    checkReferenceDigest(tid);
    // The range only: the slice positioning below follows at once.
    cramSetDecodeRange(fd, tid, beg, INT_MAX);
    CramIndex::IndexQueryResult q;
    idx->query(tid, beg, end, &q);
    int rc;
    int64_t container;
    int slice;
    // The query answers with an index entry or with packed chunks. `slice` is a byte position
    // inside the container for an entry, but a slice number for a chunk, hence the two wordings of
    // the error below.
    if (q.entry) {
        container = q.entry->offset;
        slice = q.entry->slice;
    } else if (!q.chunks.empty()) {
        // The container's file offset is in the upper 48 bits and the slice number in the lower
        // 16: 0x12340002 gives container 0x1234 (4660) and slice 2.
        const uint64_t v = q.chunks.front().first;
        container = int64_t(v >> 16);
        slice = int(v & 0xffff);
    } else {
        // Makes readRecord report the end of the data at once, until another seek sets a new
        // state.
        positionState = -1;
        return -1;
    }
    // The file's end container is checked when it opens: an offset past
    // the data is the index's, not a sign of a cut file.
    const long size = cramFileSize(fd);
    // A size of 0 or less disables the test. An offset equal to the size is refused too, since no
    // container can start there.
    if (size > 0 && container >= size) throwIndexMismatch(idx->file(), path, pastTheEnd(uint64_t(container)));
    rc = q.entry ? cramSeekToEntry(fd, q.entry) : cramSeekToSlice(fd, container, slice, 0);
    if (rc == -2)
        throwIndexMismatch(idx->file(), path,
                           "offset " + std::to_string(container) + " is not the start of a container");
    if (rc == -3)
        throwIndexMismatch(idx->file(), path,
                           "the container at offset " + std::to_string(container) + " has no slice " +
                               (q.entry ? "at byte " : "number ") + std::to_string(slice));
    if (rc < 0)
        throw std::runtime_error(errorMessage("Failed to rewind cram file %s: %s\n", path.c_str(), cramErrorText(fd)));
    // The slice an index entry points at holds that entry's contig.
    int sliceRef = 0;
    // An entry may belong to a contig other than the one asked for, so the slice is compared with
    // the entry's own number. A slice of several references has -2 and passes, as its contigs are
    // not known from that number.
    const int wantRef = q.entry ? q.entry->refid : tid;
    if (wantRef >= 0 && cramCurrentSliceRef(fd, &sliceRef) && sliceRef >= -1 && sliceRef != wantRef)
        throwIndexMismatch(idx->file(), path,
                           "the slice at offset " + std::to_string(container) + " holds " +
                               (sliceRef < 0 ? std::string("no contig") : "contig number " + std::to_string(sliceRef)) +
                               ", not contig number " + std::to_string(wantRef));
    positionState = rc;
    return rc;
}

int CRAMImpl::readRecord(bam1_t*& rec) {
    // Not an error: the index named no place for the window. The result is 0 at the end, positive
    // for a record, and failures throw.
    if (positionState < 0) return 0;
    if (!fd) throw std::runtime_error(errorMessage("Failed to read cram file %s: %s\n", path.c_str(), "not open"));
    // A record passed in is reused; one is allocated only for a null pointer, and it stays with
    // the caller even when the read fails.
    if (!rec) {
        rec = bam_init();
        if (!rec) throwOutOfMemory();
    }
    int n;
    try {
        n = cramReadRecord(fd, &rec);
    } catch (const std::exception& e) {
        // The reference source's failure, told as this file's.
        std::string why = e.what();
        // The seven characters of the prefix and the trailing newlines go because the text is
        // embedded in a message with an ending of its own.
        if (why.rfind("Error: ", 0) == 0) why.erase(0, 7);
        while (!why.empty() && why.back() == '\n') why.pop_back();
        throw std::runtime_error(errorMessage("Failed to read cram file %s: %s\n", path.c_str(), why.c_str()));
    }
    if (n < 0) {
        // The codec flags every failure; anything else is the end of the
        // data (or of the range).
        if (cramErrorFlags(fd))
            throw std::runtime_error(
                errorMessage("Failed to read cram file %s: %s\n", path.c_str(), cramErrorText(fd)));
        return 0;
    }
    const bam1_core_t& c = rec->core;
    // The tags take what the other parts leave: 4 bytes per CIGAR operation, the name, one quality
    // byte per base and two bases per byte, rounded up. With data_len 200, 2 operations, a 12-byte
    // name and 75 bases: 200 - 8 - 12 - 75 - 38 = 67.
    rec->l_aux = rec->data_len - 4 * int(c.n_cigar) - int(c.l_qname) - c.l_qseq - (c.l_qseq + 1) / 2;
    checkDecoded(rec);
    // A codec result of 0 still means a record, so it is raised to 1; otherwise callers would take
    // it for the end.
    return n > 0 ? n : 1;
}

void CRAMImpl::checkDecoded(const bam1_t* rec) {
    if (!header) return;
    checkRecordFields(rec, orderRun_);
    // Set after the check, so the first record of a run is examined without a predecessor, and a
    // record that fails does not start one.
    orderRun_ = true;
}

int CRAMImpl::writeRecord(const bam1_t* rec) {
    if (!fd) return -1;
    return cramWriteRecord(fd, rec);
}

long CRAMImpl::tell() { return fd ? cramTell(fd) : 0; }

namespace {

// Serves both the queue and the index helper; either pointer may be null. `at` must be the
// container's own start in the file, not the position after it.
void sliceEntries(cram_fd* fd, cram_container* c, int64_t at, std::deque<CramIndexHelper::Entry>* out,
                  CramIndexHelper* index) {
    auto add = [&](const CramIndexHelper::Entry& e) {
        if (out) out->push_back(e);
        if (index) index->add(e);
    };
    for (int i = 0; i < cramContainerSlices(c); ++i) {
        CramIndexHelper::Entry e{};
        if (cramSliceIndexEntry(fd, c, i, &e.refid, &e.start, &e.span, &e.sliceOffset, &e.sliceSize) != 0) continue;
        e.containerOffset = at;
        // For several references, refid, start and span are replaced for each run, while the
        // container offset, slice offset and slice size stay the same in all its entries.
        if (e.refid != -2) {
            add(e);
            continue;
        }
        // A slice of several references is indexed once per run of
        // records of one reference, so that both indexes stay in
        // reference order.
        for (int run = 0; cramSliceRefRun(c, i, run, &e.refid, &e.start, &e.span) == 0; ++run) add(e);
    }
}

}  // namespace

void CRAMImpl::collectIndexEntries(cram_container* c, std::deque<CramIndexHelper::Entry>& out) {
    // tell() supplies the container's offset, so nothing else may be written between this call and
    // the write of the container.
    sliceEntries(fd, c, tell(), &out, nullptr);
}

int CRAMImpl::writeContainer(cram_container* c, int64_t srcOffset, IOHandle* src, CramIndexHelper* index) {
    // Taken before the write, which moves the position on. Entries are added only after the write
    // succeeds, so the index names no container that failed.
    const long at = tell();
    if (cramWriteEncodedContainer(fd, c, srcOffset, src) != 0) return -1;
    if (index) sliceEntries(fd, c, at, nullptr, index);
    return 0;
}

int CRAMImpl::flush() {
    if (!fd) return 0;
    errno = 0;
    const int rc = cramFlush(fd);
    if (rc < 0)
        throw std::runtime_error(
            errorMessage("Failed to write to cram file %s: %s\n", path.c_str(), errnoText("exception")));
    return rc;
}

int CRAMImpl::buildIndex() {
    if (fd && cramBuildIndex(fd, path.c_str()) != 0 && cramErrorFlags(fd))
        throw std::runtime_error(
            errorMessage("Failed to build index for cram %s: %s\n", path.c_str(), cramErrorText(fd)));
    return 1;
}

// ---- cursor ----

void CRAMImpl::FetchState::seek(int t, int b, int e, int from) {
    auto* cram = dynamic_cast<CRAMImpl*>(handle);
    if (!cram) return;
    cram->count(kFills);
    const long before = cram->tell();

    bool reload = true;
    int rc = 0;
    // Four cases, cheapest last to be ruled out: records without coordinates, an exact
    // continuation, a later start inside the slice being decoded, and a jump through the index.
    if (t < 0) {
        cram->count(kSeeks);
        // A seek is needed only when coming from a contig; further requests for records without
        // coordinates read on from where the codec stands.
        if (tid >= 0) {
            rc = cram->seekUnmapped();
            reload = rc >= 0;
        } else {
            reload = false;
        }
    } else if (t == tid && end == from && from == b) {
        // After window [100, 200), a request for start 200 with `from` 200 continues exactly. The
        // codec already stands there, and a reload would lose the record held in `pending`.
        reload = false;
    } else if (t == tid && b >= end && cram->fd && cramRestartSlice(cram->fd, t, b) == 1) {
        // The slice covers the window's start, whatever the last query found.
        cram->positionState = 0;
        // Restarting the slice can deliver records from before the last one decoded, which the
        // order check would otherwise report as unsorted.
        cram->newRun();
        cram->count(kSeeks);
    } else {
        cram->count(kSeeks);
        CramIndex* idx = cram->cramIndex();
        if (!idx) throw std::runtime_error(errorMessage("Index not loaded for cram file %s\n", cram->path.c_str()));
        // With idx->bai set the query gets an open end instead of the window's; reading still
        // stops at the window in next().
        rc = cram->seek(t, b, idx->bai ? INT_MAX : e);
    }
    if (cram->tell() != before) cram->count(kFseeks);
    if (rc < 0) take();
    // compareToWindow is given just a record, so the new window must be stored before the reload
    // or the comparison below. The old values were needed up to here to choose the case.
    tid = t;
    beg = b;
    end = e;
    prevEnd = from;
    if (reload) {
        // What was held belongs to the old position.
        keepSpare(std::move(pending));
        keepSpare(std::move(record));
        advance();
        return;
    }
    // The record that ended the previous window may be the first of this one. It is then used
    // directly, since the codec has already moved past it and would not deliver it again.
    if (!record && pending && compareToWindow(pending.get()) == 0) {
        record = std::move(pending);
        knownEnd = -1;
        handle->recordCounters[kSkipped] -= 1;
    }
}

bool CRAMImpl::FetchState::next() {
    if (!handle) return false;
    for (;;) {
        // At the end of the data the record's buffer goes back to the spare for reuse; codec
        // failures do not arrive here as a value, as readRecord throws them.
        if (readInto() <= 0) {
            keepSpare(std::move(record));
            return false;
        }
        handle->count(kRecords);
        const int c = compareToWindow(record.get());
        if (c == 0) return true;
        // The first record past the window ends it, since records come in sorted order. It is left
        // in `record` rather than recycled, because a following window may begin with it.
        if (c > 0) {
            handle->count(kDropped);
            return false;
        }
        // Records before the window are expected: decoding starts at a slice, which can begin well
        // ahead of the position asked for.
        handle->count(kSkipped);
    }
}
