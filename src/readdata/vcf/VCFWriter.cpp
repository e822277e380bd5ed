/*
 * Writes VCF output together with its genome index, joins parts and partial files into one output,
 * and indexes existing VCF text. Records go to `out`, while the contig index `ci` receives each
 * span with the output position after its line; a finished `ci` passes through a Result or
 * straight into `index`, which a main writer's close saves. Appending copies a contig's byte range
 * and relocates its index entries. With a thread pool, entries wait in `pending_` until their
 * block's address is known, so beginContig, endContig and close first call writeQueuedBlocks. open
 * must precede all of this, because it sets `out` and, in a main writer, `index`.
 */
#include "readdata/vcf/VCFWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/bgzfhandle/BGZFHandle.h"
#include "readdata/index/IndexNames.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/iohandle/POSIXIOHandle.h"
#include "readdata/vcf/VCFHeader.h"

// The count of exceptions in flight is compared with the one taken at construction: equal means
// the scope ended normally, so a refusal by the index may propagate. Throwing during unwinding
// would terminate the program. The position goes to `ci` directly, not through `pending_`, so this
// is for writers without a pool.
VCFWriter::IndexEntryGuard::~IndexEntryGuard() noexcept(false) {
    if (!writer->ci) return;
    if (std::uncaught_exceptions() == unwinding) {
        writer->ci->add(begin, end, writer->position());
        return;
    }
    try {
        writer->ci->add(begin, end, writer->position());
    } catch (...) {
        // The exception already leaving the scope is the one to report.
    }
}

VCFWriter::VCFWriter(const std::string& n, const GenomeIndex::Param& p) : name(n), param(p) {}

VCFWriter::~VCFWriter() {
    // The output outlives this writer's other members: it must report no
    // block to them while it closes.
    if (pool_ && out) {
        try {
            // The static_cast holds because `pool_` is set only after setThreadPool has found
            // `out` to be a BGZFHandle; the same reasoning covers the other static casts to it.
            static_cast<BGZFHandle*>(out.get())->setThreadPool(nullptr, nullptr, nullptr);
        } catch (...) {
            // A destructor cannot report a failed compression task.
        }
    }
}

// Seeking by 0 from the current place only reports the offset. The result is 0 both for a writer
// that is not open and for an output still empty, which the merge code uses to tell whether a
// header is needed.
int64_t VCFWriter::position() const { return out ? out->seek(0, SEEK_CUR) : 0; }

// The clone borrows raw pointers to this writer's output and index, so clone after open, and keep
// this writer open for as long as the clone opens parts or starts contigs. The caller owns the
// returned writer.
VCFWriter* VCFWriter::clone() {
    auto* w = new VCFWriter(name, param);
    w->isClone = true;
    w->proto = out.get();
    w->index = index;
    return w;
}

void VCFWriter::open(const char* p) {
    // A clone writes a shard's part, at a name the shard reserved: it is
    // created anew, never through a link planted there since.
    const char* mode = isClone ? "wx" : "w";
    // Opening through `proto` gives the part the main output's handle class whatever the part's
    // name ends in, which lets copy append it without converting.
    out.reset(proto ? proto->open(p, mode) : openIOHandle(p, mode));
    if (!out)
        throw std::runtime_error(
            errorMessage("%s: Failed to open output file %s: %s\n", name.c_str(), p, strerror(errno)));
    path = p;
    if (!isClone) {
        ownedIndex.reset();
        ownedIndex.reset(openGenomeIndex(p, param));
        index = ownedIndex.get();
    }
}

void VCFWriter::writeHeader(const VCFHeader& header) {
    // Writing sorts the INFO and FORMAT rows in place; the caller's header
    // may be read by other threads meanwhile.
    VCFHeader copy = header;
    copy.write(out.get());
    if (out->error())
        throw std::runtime_error(errorMessage("%s: Failed to write vcf header to file %s, %s\n", name.c_str(),
                                              path.c_str(), out->strerror()));
}

// For an output other than BGZF this leaves `pool_` null, so addIndexEntry keeps registering at
// once. The handle is given `this` as the callback argument, so the writer must outlive the pool's
// use; close and the destructor both detach it.
void VCFWriter::setThreadPool(thread_coop* pool) {
    auto* bgzf = dynamic_cast<BGZFHandle*>(out.get());
    if (!bgzf) return;
    // Entries still pending refer to blocks queued under the present pool, so they are settled
    // before the pool changes.
    if (pool_) writeQueuedBlocks();
    const int rc = bgzf->setThreadPool(pool, pool ? onBlockWritten : nullptr, this);
    pool_ = pool;
    if (rc < 0)
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->strerror()));
}

void VCFWriter::addIndexEntry(uint32_t begin, uint32_t end) {
    // A refusal met while a block was being written surfaces here, on a later record than the one
    // refused.
    if (indexFailure_) std::rethrow_exception(indexFailure_);
    if (!pool_) {
        ci->add(begin, end, position());
        return;
    }
    // The offset is taken after the line, so the line must already be written. Entries are queued
    // in write order, which keeps their block numbers from decreasing; registerBlock relies on
    // that.
    pending_.push_back({begin, end, static_cast<BGZFHandle*>(out.get())->pendingOffset()});
}

void VCFWriter::onBlockWritten(void* arg, uint64_t seq, uint64_t address) {
    auto* w = static_cast<VCFWriter*>(arg);
    // After the first refusal no more entries are registered; the rest stay in `pending_` until
    // writeQueuedBlocks drops them.
    if (w->indexFailure_) return;
    try {
        w->registerBlock(seq, address);
    } catch (...) {
        // The exception is kept rather than thrown through the output handle that made the call;
        // addIndexEntry and writeQueuedBlocks rethrow it on the writer's own path.
        w->indexFailure_ = std::current_exception();
    }
}

// Turns provisional offsets into final virtual offsets, block address in the upper bits and place
// within the block in the lower 16. For example, block 5 and place 300 give offset -327980;
// negated and shifted right by 16 that is 5, and its low 16 bits are 300. Written at address 1000,
// the block yields 1000 << 16 | 300 = 65536300.
void VCFWriter::registerBlock(uint64_t seq, uint64_t address) {
    while (!pending_.empty()) {
        const PendingEntry& e = pending_.front();
        const uint64_t provisional = uint64_t(-e.offset);
        // The first entry of a later block ends the loop, since all entries behind it lie at least
        // as far on.
        if ((provisional >> 16) > seq) break;
        ci->add(e.begin, e.end, int64_t(address << 16 | (provisional & 0xffff)));
        pending_.pop_front();
    }
}

void VCFWriter::writeQueuedBlocks() {
    auto* bgzf = static_cast<BGZFHandle*>(out.get());
    // Taking the pool away makes the handle write every queued block, which settles the entries of
    // those blocks through the callback.
    int rc = bgzf->setThreadPool(nullptr, nullptr, nullptr);
    // What is left lies in the block being filled, whose address is now
    // the output's.
    if (rc == 0 && !indexFailure_ && !pending_.empty()) {
        try {
            // Passing the last entry's block number makes the loop in registerBlock drain the
            // whole queue.
            registerBlock(uint64_t(-pending_.back().offset) >> 16, bgzf->tell() >> 16);
        } catch (...) {
            indexFailure_ = std::current_exception();
        }
    }
    // Cleared on failure too, so that no old provisional offset is matched against a block written
    // later.
    pending_.clear();
    if (rc == 0) rc = bgzf->setThreadPool(pool_, onBlockWritten, this);
    if (rc < 0)
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->strerror()));
    // A write error is reported before an index refusal. The stored refusal is not reset, so later
    // calls that check it throw again.
    if (indexFailure_) std::rethrow_exception(indexFailure_);
}

void VCFWriter::beginContig(const char* contig) {
    // Queued entries belong to the contig index now in `ci`, so they must be settled before it is
    // replaced. This also makes the position given to init final.
    if (pool_) writeQueuedBlocks();
    // A contig index still in progress is discarded here, not added to `index`; call endContig
    // first to keep it.
    ci.reset();
    ci.reset(index->newContigIndex(contig));
    ci->init(position());
}

void VCFWriter::endContig(Result* result) {
    GENOME_INDEX_ASSERT(ci != nullptr && "endContig without beginContig");
    // The last entries must be in the contig index before finish closes it.
    if (pool_) writeQueuedBlocks();
    ci->finish();
    // Moving it out leaves `ci` null, so close does not add the same contig to the index a second
    // time.
    result->ci = std::move(ci);
}

void VCFWriter::close() {
    if (out && pool_) {
        writeQueuedBlocks();
        // Nothing is queued any more: back to the calling thread.
        static_cast<BGZFHandle*>(out.get())->setThreadPool(nullptr, nullptr, nullptr);
        pool_ = nullptr;
    }
    if (out) {
        if (!isClone) {
            // A null result finishes the contig that merging left in progress and moves it into
            // `index`, which has to happen before the save below.
            merge(static_cast<Result*>(nullptr), proto);
            // Reached with an empty output only when nothing was written, as when every partial
            // file merged was without records.
            if (position() == 0 && !pendingHeader.empty()) writeText(pendingHeader);
        }
        int rc = out->close();
        if (rc < 0) {
            // The text is copied first because the handle that holds the error is destroyed on the
            // next line.
            std::string reason = out->strerror();
            out.reset();
            throw std::runtime_error(
                errorMessage("%s: Failed to close output file %s, %s\n", name.c_str(), path.c_str(), reason.c_str()));
        }
        out.reset();
    }
    // The index is saved only after the output closed without error. A clone skips this, since its
    // `index` belongs to the main writer. Afterwards `out` and `index` are null, so a second close
    // does nothing.
    if (!isClone && index) {
        bool saved = index->save(path.c_str());
        ownedIndex.reset();
        index = nullptr;
        if (!saved)
            throw std::runtime_error(
                errorMessage("%s: failed to save index for file %s\n", name.c_str(), path.c_str()));
    }
}

void VCFWriter::mergeTempFile(Result* result, const char* partPath) {
    // Opened through `out`, so the part is read by the same handle class that will take its
    // blocks.
    std::unique_ptr<IOHandle> src(out->open(partPath, "r"));
    if (!src)
        throw std::runtime_error(
            errorMessage("%s: Failed to open temp file %s, %s\n", name.c_str(), partPath, strerror(errno)));
    merge(result, src.get());
}

void VCFWriter::merge(Result* r, IOHandle* src) {
    GenomeIndex::ContigIndex* tci = r ? r->ci.get() : nullptr;
    // Consecutive parts of one contig share one contig index. For parts chr1, chr1, chr2, the
    // second extends the index begun by the first, and the third finishes chr1 and starts chr2 at
    // the current position. Parts of one contig must therefore arrive next to each other.
    if (!(ci && tci && ci->name == tci->name)) {
        if (ci) {
            // A contig without records leaves no entry in the index unless `uncompacted` asks for
            // one.
            if (ci->count > 0 || param.uncompacted) {
                ci->finish();
                index->addContigIndex(ci.release());
            } else {
                ci.reset();
            }
        }
        if (!tci) return;
        ci.reset(index->newContigIndex(tci->name.c_str()));
        ci->init(position());
    }
    if (tci->count > 0) copy(src, tci);
}

void VCFWriter::copy(IOHandle* src, GenomeIndex::ContigIndex* tci) {
    BlockMap blockMap;
    // The block map filled here relates the part's block addresses to those in the output, and the
    // add below uses it to relocate the entries. That add comes last, so a failed copy registers
    // nothing. The return codes tell which handle failed and thus whose error text to show.
    int rc = out->copy(src, tci->startOffset, tci->endOffset, &blockMap);
    if (rc == -1) throw std::runtime_error(errorMessage("%s: Incompatible temp file format\n", name.c_str()));
    if (rc == -2)
        throw std::runtime_error(
            errorMessage("%s: Failed to read from temp file, %s\n", name.c_str(), src->strerror()));
    if (rc < 0)
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->strerror()));
    ci->add(*tci, blockMap);
}

bool isPartialRecordLine(std::string_view line) {
    constexpr size_t n = sizeof kPartialRecordKey - 1;
    // The size test makes the index of '=' valid, and requiring '=' keeps out longer keys: with n
    // = 15, "##ZelkorinPartial=x" has it at index 17, but "##ZelkorinPartialX=1" does not.
    return line.size() > n + 2 && line.compare(0, 2, "##") == 0 && line.compare(2, n, kPartialRecordKey) == 0 &&
           line[n + 2] == '=';
}

std::string VCFWriter::copyHeaderText(IOHandle* src) {
    // The lines beginning with '#' before the first record, but the partial
    // file's record of its run; src is left at that record.
    std::string text;
    std::vector<char> buf(65536);
    long after = src->seek(0, SEEK_CUR);
    bool atLineStart = true;
    size_t lineStart = 0;
    for (;;) {
        // A line longer than the buffer arrives in pieces: a #CHROM line of 150000 bytes needs at
        // least three reads. `atLineStart` keeps a later piece from being tested for '#'.
        ssize_t got = src->read_until(buf.data(), buf.size(), '\n');
        if (got < 0)
            throw std::runtime_error(
                errorMessage("%s: Failed to read from temp file, %s\n", name.c_str(), src->strerror()));
        if (got == 0 || (atLineStart && buf[0] != '#')) break;
        if (atLineStart) lineStart = text.size();
        text.append(buf.data(), got);
        atLineStart = buf[got - 1] == '\n';
        // The key is tested once the line is complete, then the text is cut back to where that
        // line began.
        if (atLineStart && isPartialRecordLine(std::string_view(text).substr(lineStart))) text.resize(lineStart);
        after = src->seek(0, SEEK_CUR);
    }
    // Finding the end of the header consumed the start of the first record, so the source goes
    // back to the end of the last header piece.
    if (src->seek(after, SEEK_SET) < 0)
        throw std::runtime_error(
            errorMessage("%s: Failed to read from temp file, %s\n", name.c_str(), src->strerror()));
    return text;
}

void VCFWriter::writeText(const std::string& text) {
    if (out->write(text.data(), text.size()) != (ssize_t)text.size())
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->strerror()));
}

void VCFWriter::joinPartials(const std::string& output, const std::vector<std::string>& partials) {
    try {
        open(output.c_str());
        for (const std::string& p : partials) merge(p.c_str());
        close();
    } catch (...) {
        // The handle is released before its file is removed. The index reaches the disk only in
        // close.
        out.reset();
        removeCreatedWithIndexes(output);
        throw;
    }
}

void VCFWriter::merge(const char* partial) {
    std::unique_ptr<GenomeIndex> pidx(openGenomeIndex(partial, param));
    if (!pidx->load(partial))
        throw std::runtime_error(errorMessage("%s: Failed to load index for file %s\n", name.c_str(), partial));
    if (pidx->total == 0) {
        // Nothing of it is appended. Its header is kept in case no partial
        // file has records: the output then still gets a header.
        if (position() == 0 && pendingHeader.empty()) {
            std::unique_ptr<IOHandle> src(out->open(partial, "r"));
            if (!src)
                throw std::runtime_error(
                    errorMessage("%s: Failed to open file %s: %s\n", name.c_str(), partial, strerror(errno)));
            pendingHeader = copyHeaderText(src.get());
        }
        return;
    }
    // The output adopts a clone of the partial's index only while its own holds nothing and no
    // contig is in progress, since replacing it later would lose gathered entries. The clone is
    // made before the old index is given up, so a throw there leaves `index` valid.
    if (index->total == 0 && !ci) {
        std::unique_ptr<GenomeIndex> replacement(pidx->clone());
        ownedIndex = std::move(replacement);
        index = ownedIndex.get();
    }
    std::unique_ptr<IOHandle> src(out->open(partial, "r"));
    if (!src)
        throw std::runtime_error(
            errorMessage("%s: Failed to open file %s: %s\n", name.c_str(), partial, strerror(errno)));
    // Later partial files need no header skipping, because copy takes only the byte ranges their
    // contig indexes name.
    if (position() == 0) {
        std::string header = copyHeaderText(src.get());
        writeText(header);
    }
    std::vector<Contig> order = pidx->contigs;
    for (const Contig& c : order) {
        GenomeIndex::ContigIndex* tci = pidx->getContigIndex(c.name);
        if (!tci) continue;
        GenomeIndex::ContigIndexRelease release{pidx.get(), tci};
        if (tci->count != 0) {
            Result borrowed;
            // Declared after `borrowed` and `release`, so it is destroyed first: the borrowed
            // pointer is taken back before `borrowed` could delete a contig index that `pidx`
            // owns.
            Result::Lend lend(borrowed, tci);
            merge(&borrowed, src.get());
        }
    }
}

namespace {

// Reads one whole line (newline included) into `line`; false at the end of
// the input. A line cut by the end of the input throws "Truncated".
bool readLine(IOHandle* src, std::string& line, std::vector<char>& buf, const char* in) {
    line.clear();
    for (;;) {
        ssize_t got = src->read_until(buf.data(), buf.size(), '\n');
        if (got < 0) throw std::runtime_error(errorMessage("Failed to read from file %s, %s\n", in, src->strerror()));
        if (got == 0) {
            // Earlier pieces without a newline mean the input stopped inside a line.
            if (!line.empty()) throw std::runtime_error(errorMessage("Truncated file %s\n", in));
            return false;
        }
        line.append(buf.data(), got);
        if (line.back() == '\n') return true;
    }
}

}  // namespace

void indexVCFFile(const char* in, const char* outPath, FILE* fp) {
    std::unique_ptr<IOHandle> dst;
    std::unique_ptr<IOHandle> src;
    if (outPath) {
        dst.reset(openIOHandle(outPath, "w"));
        if (!dst) throw std::runtime_error(errorMessage("Failed to create file %s, %s\n", outPath, strerror(errno)));
        // A duplicate descriptor lets `src` close its own copy while the caller's stream or
        // standard input stays open. -2 means opening by path; a failed dup gives -1, leaves `src`
        // null and is reported below.
        int fd = fp ? dup(fileno(fp)) : strcmp(in, "-") == 0 ? dup(0) : -2;
        if (fd == -2)
            src.reset(openToReadOrErrno(in, ReadRole(readkind::kVcfStream)));
        else if (fd >= 0)
            src.reset(new POSIXIOHandle(fd, false));
    } else {
        src.reset(openToReadOrErrno(in, ReadRole(readkind::kVcf)));
    }
    if (!src) throw std::runtime_error(errorMessage("Failed to open file %s, %s\n", in, strerror(errno)));
    // Offsets must describe the file being indexed: with a copy they come from `dst`, whose blocks
    // need not match the input's.
    IOHandle* positions = outPath ? dst.get() : src.get();
    const char* dataPath = outPath ? outPath : in;

    GenomeIndex::Param param;
    param.kind = "vcf";
    std::unique_ptr<GenomeIndex> idx(openGenomeIndex(dataPath, param));
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    std::set<std::string> finished;
    std::string headerText;
    bool seenRecord = false;

    std::vector<char> buf(65536);
    std::string line;
    int lineNo = 0;
    for (;;) {
        // Taken before the line is read and copied, so it is the start offset if this line opens a
        // new contig.
        int64_t before = positions->seek(0, SEEK_CUR);
        if (!readLine(src.get(), line, buf, in)) break;
        ++lineNo;
        if (dst && dst->write(line.data(), line.size()) != (ssize_t)line.size())
            throw std::runtime_error(errorMessage("Failed to write to file %s, %s\n", outPath, dst->strerror()));
        if (line[0] == '#') {
            if (!seenRecord) headerText += line;
            continue;
        }
        size_t len = line.size();
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
        // The views point into `line` and hold only until the next readLine. Splitting stops after
        // INFO, so sample columns are not parsed.
        std::string_view fields[8];
        int nf = 0;
        size_t at = 0;
        while (nf < 8) {
            size_t tab = line.find('\t', at);
            if (tab == std::string::npos || tab >= len) {
                fields[nf++] = std::string_view(line.data() + at, len - at);
                break;
            }
            fields[nf++] = std::string_view(line.data() + at, tab - at);
            at = tab + 1;
        }
        if (nf < 4) throw std::runtime_error(errorMessage("Too few fields at line %d\n", lineNo));
        std::string contig(fields[0]);
        if (!seenRecord) {
            seenRecord = true;
            VCFHeader header;
            header.readText(headerText);
            // Of the header's contig lists, the first one naming the first record's contig is
            // used; if none does, no list is set.
            for (const auto& group : header.getContigs(in)) {
                bool holds = false;
                for (const Contig& c : group.second) holds = holds || contig == c.name;
                if (holds) {
                    idx->setContigs(group.second);
                    break;
                }
            }
        }
        // Positions are read whole: "12abc" or "1e3" is no position, never
        // another one.
        long long pos = 0;
        if (!readWholeNumber(fields[1].data(), fields[1].size(), pos) || pos < 0 || pos > INT32_MAX)
            throw std::runtime_error(errorMessage("Invalid POS %s at line %d of file %s\n",
                                                  escapeControlChars(fields[1]).c_str(), lineNo, in));
        int64_t beg = pos - 1;
        // The span is 0-based and half-open: POS 100 with REF ACGT gives [99, 103).
        int64_t end = beg + (int64_t)fields[3].size();
        if (nf == 8) {
            std::string_view info = fields[7];
            for (size_t k = info.find("END="); k != std::string_view::npos; k = info.find("END=", k + 4)) {
                // END= counts only as a whole key, so the tail of "CIEND=" is passed over.
                if (k == 0 || info[k - 1] == ';') {
                    const std::string_view value = info.substr(k + 4, info.find(';', k + 4) - (k + 4));
                    long long v = 0;
                    if (!readWholeNumber(value.data(), value.size(), v) || v < 0 || v > INT32_MAX)
                        throw std::runtime_error(errorMessage("Invalid END %s at line %d of file %s\n",
                                                              escapeControlChars(value).c_str(), lineNo, in));
                    // A 1-based inclusive END equals a 0-based exclusive one, so it is used
                    // unchanged: POS 100 with END=200 gives [99, 200).
                    end = v;
                    break;
                }
            }
        }
        if (!ci || ci->name != contig) {
            // A contig enters `finished` when another follows it, so its return is caught here;
            // one contig index can cover only one unbroken run of records.
            if (finished.count(contig))
                throw std::runtime_error(errorMessage("Input file %s is not sorted at line %d (%s:%d)\n", in, lineNo,
                                                      contig.c_str(), (int)(beg + 1)));
            if (ci) {
                finished.insert(ci->name);
                ci->finish();
                idx->addContigIndex(ci.release());
            }
            ci.reset(idx->newContigIndex(contig.c_str()));
            ci->init(before);
        }
        // A record without a span (END before POS, or no valid POS) is
        // copied but not indexed.
        if (beg >= 0 && beg < end) {
            // Equal starts are accepted; only a decrease is an error.
            if ((uint32_t)beg < ci->lastPos)
                throw std::runtime_error(errorMessage("Input file %s is not sorted at line %d (%s:%d)\n", in, lineNo,
                                                      contig.c_str(), (int)(beg + 1)));
            ci->add((uint32_t)beg, (uint32_t)std::min<int64_t>(end, UINT32_MAX), positions->seek(0, SEEK_CUR));
        }
    }
    if (ci) {
        ci->finish();
        idx->addContigIndex(ci.release());
    }
    // The copy is closed before the index is saved, so a failed final write leaves no new index
    // beside it.
    if (dst && dst->close() < 0)
        throw std::runtime_error(errorMessage("Failed to write to file %s, %s\n", outPath, dst->strerror()));
    if (!idx->save(dataPath)) throw std::runtime_error(errorMessage("Failed to save index"));
}
