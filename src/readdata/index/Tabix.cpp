/*
 * Builds, queries, saves and reloads an index that keeps, per contig, a map from bins to chunk
 * lists and a linear list of offsets. Records enter through add in position order, and query uses
 * the linear list to discard chunks that end too early. save may first merge small bins into their
 * parents. load reads and checks the whole file even in lazy mode, then drops the bins but keeps
 * each contig's place in the file. From then on a contig's data is in memory only between
 * getContigIndex and releaseContigIndex, so those calls must pair up.
 */
#include "readdata/index/Tabix.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/TextCodec.h"
#include "readdata/bgzfhandle/BGZFHandle.h"
#include "readdata/index/BinIndex.h"
#include "readdata/index/IndexBytes.h"

using genome_index_bytes::ByteWriter;
using genome_index_bytes::FieldReader;

namespace {

// Compared after compact has shifted offsets right by 16, so this is a distance between BGZF
// blocks: 0x40000 is 256 KiB of compressed file.
constexpr int64_t kReloadMinSpan = 0x40000;
// The unit depends on the data file: compressed bytes between blocks for a .gz name, plain file
// bytes otherwise.
constexpr int64_t kSaveMinSpan = 65536;
// Chunks read per step, so that a corrupt count cannot demand a huge
// allocation before the data runs out.
constexpr int32_t kChunkBatch = 4096;

}  // namespace

// In lazy mode every borrow must be released before the index is destroyed. Otherwise refcnt is
// never raised and the check always holds.
Tabix::Index::~Index() { GENOME_INDEX_ASSERT(refcnt == 0); }

// `offset` is where the record ends. Its start is the endOffset left by the previous call, so
// records must arrive in file order with no gap between them.
void Tabix::Index::add(uint32_t beg, uint32_t end, int64_t offset) {
    uint32_t s = beg, pos = lastPos;
    GENOME_INDEX_ASSERT(s >= pos);
    if (beg >= kMaxPosition)
        throw std::runtime_error(errorMessage(
            "Cannot index %s:%u in a tabix index: positions must be below 536870912\n", name.c_str(), beg + 1));
    // A record reaching past the binned range is indexed up to its end;
    // queries never look beyond it either.
    end = std::min(std::max(end, beg + 1), kMaxPosition);

    // `end` is exclusive, so the last base covered is end - 1. With 16384-base windows, a first
    // record at 20000 to 40000 touches windows 1 and 2, giving firstWindow 1 and two linear
    // entries.
    int32_t lastWindow = (int32_t)bin_index::windowOf(end - 1);
    if (linear.empty()) firstWindow = (int32_t)bin_index::windowOf(beg);
    // Only windows not reached before are filled, with this record's start. As starts only grow, a
    // window's first value is its smallest and is never overwritten. Windows skipped between two
    // records get the later record's start.
    if (lastWindow - firstWindow >= (int32_t)linear.size()) linear.resize(lastWindow - firstWindow + 1, endOffset);

    uint32_t bin = uint32_t(bin_index::binOf(beg, end));
    // Consecutive records in one bin share a chunk. With records ending at 10, 20, 30 and 40 in
    // bins A, A, B, A and a start of 0, A holds (0,20) and (30,40) and B holds (20,30).
    if (hasCurrentBin && currentBin->first == bin) {
        currentBin->second.back().second = offset;
    } else {
        currentBin = bins.try_emplace(bin).first;
        hasCurrentBin = true;
        currentBin->second.emplace_back(endOffset, offset);
    }
    endOffset = offset;
    lastPos = beg;
    ++count;
}

// Appends the merged candidate chunks to `chunks` and returns false, leaving it as it was, if
// there are none. Chunks are only candidates: they can hold records outside the range.
bool Tabix::Index::query(uint32_t beg, uint32_t end, std::vector<Chunk>* chunks) const {
    end = std::min(end, kMaxPosition);
    if (beg >= end) return false;
    // No record overlapping `beg` or anything after it starts before this offset, so a chunk
    // ending at or below it can be dropped. A `beg` before the first window uses the first entry,
    // one past the last window uses the last entry. Without a linear list the limit stays 0.
    int64_t minOffset = 0;
    if (!linear.empty()) {
        int64_t k = (int64_t)bin_index::windowOf(beg) - firstWindow;
        k = std::clamp<int64_t>(k, 0, (int64_t)linear.size() - 1);
        minOffset = linear[k];
    }
    size_t before = chunks->size();
    std::vector<Chunk> found;
    bin_index::collectChunks(
        bins, beg, end, [minOffset](const Chunk& c) { return c.second > minOffset; }, &found);
    if (found.empty()) return false;
    // Only this query's chunks are normalized, so chunks the caller had already collected are not
    // merged with them.
    normalizeChunks(found, 0);
    chunks->insert(chunks->begin() + before, found.begin(), found.end());
    return true;
}

// Appends the index of a later piece of the same contig, moving its offsets to where its data
// lands behind this one's.
void Tabix::Index::add(const ContigIndex& otherBase, const BlockMap& map) {
    const auto& other = dynamic_cast<const Index&>(otherBase);
    if (other.count == 0) return;
    // The shift is computed from the old endOffset, so this must come before endOffset is updated
    // below.
    BlockRelocator relocate(map, endOffset - other.startOffset, other.endOffset);
    count += other.count;
    if (!other.linear.empty()) {
        // Windows this index already covers keep their own values, since its data comes first and
        // its offsets are smaller. If it covers 0 to 2 and the other 5 to 6, windows 3, 4 and 5
        // take the other's first entry and window 6 its second.
        int64_t next = (int64_t)firstWindow + (int64_t)linear.size();
        int64_t otherLast = (int64_t)other.firstWindow + (int64_t)other.linear.size() - 1;
        for (int64_t w = next; w <= otherLast; ++w)
            linear.push_back(relocate(other.linear[std::max<int64_t>(0, w - other.firstWindow)]));
    }
    endOffset = relocate(other.endOffset);
    for (const auto& [bin, list] : other.bins) {
        if (list.empty()) continue;
        auto& mine = bins[bin];
        for (const Chunk& c : list) mine.emplace_back(relocate(c.first), relocate(c.second));
    }
    if (!bins.empty()) {
        currentBin = std::prev(bins.end());
        hasCurrentBin = true;
    }
}

// Moves the start of the indexed data up to `offset`. With offset 100, chunk (40,90) is removed
// and (80,150) becomes (100,150). Bins left without chunks stay in the map until compact erases
// them.
void Tabix::Index::skipRecords(int n, int64_t offset) {
    count = countAfterSkip(n, offset);
    for (int64_t& p : linear) {
        // Linear offsets never decrease, so the first one at or past the new start ends the work.
        if (p >= offset) break;
        p = offset;
    }
    for (auto& [bin, list] : bins) {
        list.erase(std::remove_if(list.begin(), list.end(), [offset](const Chunk& c) { return c.second <= offset; }),
                   list.end());
        for (Chunk& c : list)
            if (c.first < offset) c.first = offset;
    }
    startOffset = offset;
}

void Tabix::Index::compact(int64_t minSpan, unsigned shift) {
    bool changed = false;
    // The levels run from 16384-base bins up to the eight widest below the root. Going finest
    // first lets chunks climb several levels in one call. The root, bin 0, has no parent and is
    // left alone.
    for (int level = bin_index::kWindowShift; level <= 26; level += 3) {
        uint32_t t = bin_index::firstBinOf(level);
        auto it = bins.lower_bound(t);
        // A level has 7 * t + 1 bins, numbered t to 8 * t: the finest starts at 4681 and ends at
        // 37448.
        while (it != bins.end() && it->first <= 8 * t) {
            auto& list = it->second;
            if (list.empty()) {
                it = bins.erase(it);
                changed = true;
                continue;
            }
            // Measured from the first chunk's start to the last one's end, gaps included. With a
            // shift of 16, a bin lying within one BGZF block has span 0.
            int64_t span = (list.back().second >> shift) - (list.front().first >> shift);
            if (span >= minSpan) {
                ++it;
                continue;
            }
            // This may create the parent. Inserting into a std::map leaves `it` valid, and the
            // parent has a lower number, so this level's loop does not meet it.
            auto& parent = bins[bin_index::parentOf(it->first)];
            parent.insert(parent.end(), list.begin(), list.end());
            normalizeChunks(parent, shift);
            it = bins.erase(it);
            changed = true;
        }
    }
    if (changed) {
        for (auto& entry : bins) entry.second.shrink_to_fit();
        // currentBin may point to an erased bin, so the next add must look its bin up again and
        // begin a new chunk.
        hasCurrentBin = false;
    }
}

// Keeps the count and the start, end and reload offsets, which stay usable while the bins are
// gone. A firstWindow of -1 tells getContigIndex to read the data again.
void Tabix::Index::freeData() {
    bins.clear();
    linear.clear();
    linear.shrink_to_fit();
    hasCurrentBin = false;
    firstWindow = -1;
}

Tabix::Tabix(const Param& param) : GenomeIndex(param), minBinSpan(param.uncompacted ? 0 : kSaveMinSpan) {}

Tabix::~Tabix() {
    if (reload_) reload_->close();
}

// Copies the contig list, header and threshold but no contig data. Lazy loading is not carried
// over either, as the copy is built from default parameters.
GenomeIndex* Tabix::clone() const {
    auto* copy = new Tabix(Param());
    copy->setContigs(contigs);
    copy->header = header;
    copy->minBinSpan = minBinSpan;
    return copy;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* name) const {
    auto* ci = new Index(name);
    ci->firstWindow = 0;
    return ci;
}

// Returns null for a contig without an index. In lazy mode each non-null result needs one
// releaseContigIndex call, and a failed reload throws with nothing borrowed.
GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* name) {
    auto it = indices.find(name);
    if (it == indices.end() || !it->second) return nullptr;
    auto* ci = static_cast<Index*>(it->second.get());
    if (!lazyLoad) return ci;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the step from no borrowers to one can read the file; later borrowers share the data.
    // Holding the mutex during the read makes them wait until it is complete.
    if (ci->refcnt++ < 1) {
        if (ci->firstWindow < 0) {
            ReadResult r = ReadResult::failed;
            const char* corruption = nullptr;
            if (reload_ && reload_->seek(ci->reloadOffset, SEEK_SET) >= 0)
                r = readContigData(reload_.get(), ci, corruption);
            if (r != ReadResult::ok) {
                // The borrow did not happen: a count left raised would make
                // destroying the index a fatal error.
                --ci->refcnt;
                // readContigData has already set firstWindow to 0, so without this the next borrow
                // would take the partial data for a complete index.
                ci->freeData();
                const char* reason = r == ReadResult::corrupt ? corruption
                                     : !reload_               ? "file not open"
                                     : reload_->error()       ? reload_->strerror()
                                                              : "file truncated";
                throw std::runtime_error(errorMessage("Failed to reload index for %s from file %s, %s\n",
                                                      ci->name.c_str(), tbiPath_.c_str(), reason));
            }
        }
        // Runs again after each reload, because the merged bins were lost when the last borrower
        // released them.
        if (wideBins && ci->bins.size() > 1) ci->compact(kReloadMinSpan, 16);
    }
    return ci;
}

void Tabix::releaseContigIndex(ContigIndex* base) {
    if (!lazyLoad || !base) return;
    auto* ci = static_cast<Index*>(base);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--ci->refcnt <= 0) ci->freeData();
}

bool Tabix::save(const char* dataPath) {
    std::string tbiPath = std::string(dataPath) + ".tbi";
    BGZFHandle out;
    if (out.openFile(tbiPath.c_str(), "w") < 0) {
        // Kept at once, because the calls that build the message may change errno.
        int code = errno;
        printMessage(errorFormat("Failed to create tabix file %s: %s\n"), displayName(tbiPath).c_str(), strerror(code));
        return false;
    }

    const char* base = strrchr(dataPath, '/');
    std::string name = base ? base + 1 : dataPath;
    bool compressed = false;
    size_t dot = name.rfind('.');
    // The suffix decides both the offset unit for compaction and the name used for the preset:
    // "calls.vcf.gz" becomes "calls.vcf" and gives "vcf". A non-empty `kind` overrides the
    // extension.
    if (dot != std::string::npos && name.compare(dot + 1, std::string::npos, "gz") == 0) {
        name.erase(dot);
        compressed = true;
    }
    std::string preset = kind;
    if (preset.empty()) {
        dot = name.rfind('.');
        preset = dot != std::string::npos ? name.substr(dot + 1) : "";
    }
    if (preset.empty()) preset = "vcf";
    header = Header();
    header.magic = kMagic;
    if (strcasecmp(preset.c_str(), "sam") == 0)
        header.format = 1, header.col_seq = 3, header.col_beg = 4, header.col_end = 4, header.meta = '@';
    else if (strcasecmp(preset.c_str(), "vcf") == 0)
        header.format = 2, header.col_seq = 1, header.col_beg = 2, header.col_end = 2, header.meta = '#';
    else if (strcasecmp(preset.c_str(), "bed") == 0)
        header.format = 0x10000, header.col_seq = 1, header.col_beg = 2, header.col_end = 3, header.meta = '#';
    else if (strcasecmp(preset.c_str(), "gff") == 0)
        header.format = 0, header.col_seq = 1, header.col_beg = 4, header.col_end = 5, header.meta = '#';

    // Contigs with an index, in contig-list order, each once.
    std::vector<Index*> written;
    for (const Contig& c : contigs) {
        auto it = indices.find(c.name);
        if (it == indices.end() || !it->second) continue;
        auto* ci = static_cast<Index*>(it->second.get());
        if (std::find(written.begin(), written.end(), ci) != written.end()) continue;
        written.push_back(ci);
        // Each name is stored with its terminating zero: "chr1" and "chrX" make 10 bytes.
        header.l_nm += (int32_t)ci->name.size() + 1;
    }
    header.n_ref = (int32_t)written.size();

    // This changes the index in memory too, and must precede the writing of the bin counts.
    if (minBinSpan != 0)
        for (Index* ci : written)
            if (ci->bins.size() > 1) ci->compact(minBinSpan, compressed ? 16 : 0);

    auto reason = [&]() { return out.error() ? out.strerror() : "file truncated"; };

    ByteWriter w;
    w.put<int32_t>(header.magic);
    w.put<int32_t>(header.n_ref);
    w.put<int32_t>(header.format);
    w.put<int32_t>(header.col_seq);
    w.put<int32_t>(header.col_beg);
    w.put<int32_t>(header.col_end);
    w.put<int32_t>(header.meta);
    w.put<int32_t>(header.skip);
    w.put<int32_t>(header.l_nm);
    for (Index* ci : written) w.putString(ci->name);
    if (!w.flushTo(&out)) {
        printMessage(errorFormat("Failed to save header to tabix file %s: %s\n"), displayName(tbiPath).c_str(),
                     reason());
        return false;
    }
    for (Index* ci : written) {
        w.put<int32_t>((int32_t)ci->bins.size());
        for (const auto& [bin, list] : ci->bins) {
            w.put<uint32_t>(bin);
            w.put<int32_t>((int32_t)list.size());
            for (const Chunk& c : list) {
                w.put<uint64_t>((uint64_t)c.first);
                w.put<uint64_t>((uint64_t)c.second);
            }
        }
        // The file's list starts at window 0, while linear[0] belongs to firstWindow, so the
        // leading windows repeat the first entry. With firstWindow 2 and offsets 500 and 700, four
        // values are written: 500, 500, 500, 700.
        int32_t windows = ci->linear.empty() ? 0 : ci->firstWindow + (int32_t)ci->linear.size();
        w.put<int32_t>(windows);
        for (int32_t j = 0; j < windows; ++j) w.put<uint64_t>((uint64_t)ci->linear[std::max(0, j - ci->firstWindow)]);
        if (!w.flushTo(&out)) {
            printMessage(errorFormat("Failed to save indices to tabix file %s: %s\n"), displayName(tbiPath).c_str(),
                         reason());
            return false;
        }
    }
    w.put<uint64_t>((uint64_t)n_no_coor);
    if (!w.flushTo(&out)) {
        printMessage(errorFormat("Failed to save trailer to tabix file %s: %s\n"), displayName(tbiPath).c_str(),
                     reason());
        return false;
    }
    // Data still buffered is written on closing, so a write error may show up only here.
    if (out.close() < 0) {
        printMessage(errorFormat("Failed to write to file %s: %s\n"), displayName(tbiPath).c_str(), reason());
        return false;
    }
    return true;
}

// The bins must be empty on entry, since chunks are appended to what is there. `corruption` is set
// only when the result is corrupt; a short read or I/O error gives failed.
Tabix::ReadResult Tabix::readContigData(IOHandle* in, Index* ci, const char*& corruption) {
    FieldReader r(in);
    ci->count = 0;
    ci->firstWindow = 0;
    ci->hasCurrentBin = false;
    auto corrupt = [&corruption](const char* why) {
        corruption = why;
        return ReadResult::corrupt;
    };
    int32_t nBins;
    if (!r.get(nBins)) return ReadResult::failed;
    if (nBins < 0) return corrupt("negative count");
    for (int32_t b = 0; b < nBins; ++b) {
        uint32_t bin;
        int32_t nChunks;
        if (!r.get(bin) || !r.get(nChunks)) return ReadResult::failed;
        if (nChunks < 0) return corrupt("negative count");
        // The pseudo-bin holds counts, no offsets: read past and dropped.
        if (bin == bin_index::kPseudoBin) {
            Chunk skipped;
            for (int32_t i = 0; i < nChunks; ++i)
                if (!r.read(&skipped, sizeof(skipped))) return ReadResult::failed;
            continue;
        }
        auto& list = ci->bins[bin];
        for (int32_t done = 0; done < nChunks;) {
            // A count of 10000 is read as 4096, 4096 and 1808 chunks.
            int32_t step = std::min(kChunkBatch, nChunks - done);
            size_t at = list.size();
            list.resize(at + step);
            // Chunks are two uint64 each: the pair's layout in memory.
            static_assert(sizeof(Chunk) == 16);
            if (!r.read(list.data() + at, sizeof(Chunk) * step)) return ReadResult::failed;
            for (size_t i = at; i < list.size(); ++i) {
                if (list[i].first < 0) return corrupt("a chunk starts at no offset");
                if (list[i].second < list[i].first) return corrupt("a chunk ends before it starts");
                ci->startOffset = std::min(ci->startOffset, list[i].first);
                ci->endOffset = std::max(ci->endOffset, list[i].second);
            }
            done += step;
        }
        // After loading, the count is the number of chunks, not of records.
        ci->count += nChunks;
    }
    int32_t nIntv;
    if (!r.get(nIntv)) return ReadResult::failed;
    if (nIntv < 0) return corrupt("negative count");
    ci->linear.clear();
    for (int32_t done = 0; done < nIntv;) {
        int32_t step = std::min(kChunkBatch, nIntv - done);
        size_t at = ci->linear.size();
        ci->linear.resize(at + step);
        if (!r.read(ci->linear.data() + at, sizeof(int64_t) * step)) return ReadResult::failed;
        done += step;
    }
    return ReadResult::ok;
}

// Returns false after printing a message on failure; contigs inserted by then are not removed.
bool Tabix::load(const char* dataPath) {
    std::string tbiPath = std::string(dataPath) + ".tbi";
    auto in = std::make_unique<BGZFHandle>();
    if (in->openFile(tbiPath.c_str(), "r") < 0) {
        int code = errno;
        printMessage(errorFormat("Failed to open tabix file %s: %s\n"), displayName(tbiPath).c_str(), strerror(code));
        return false;
    }
    file = tbiPath;
    FieldReader r(in.get());
    auto reason = [&]() { return in->error() ? in->strerror() : "file truncated"; };
    int32_t fields[9];
    if (!r.read(fields, sizeof(fields))) {
        printMessage(errorFormat("Failed to load header from tabix file %s: %s\n"), displayName(tbiPath).c_str(),
                     reason());
        return false;
    }
    header = Header{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7], fields[8]};
    if (header.magic != kMagic || header.n_ref < 0 || header.l_nm < 0) {
        printMessage(errorFormat("File %s is not a tabix file\n"), displayName(tbiPath).c_str());
        return false;
    }

    // Read in pieces: a corrupt l_nm must not demand a huge buffer up front.
    std::string names;
    bool namesRead = true;
    while (namesRead && names.size() < (size_t)header.l_nm) {
        size_t at = names.size();
        names.resize(std::min<size_t>(header.l_nm, at + 65536));
        namesRead = r.read(names.data() + at, names.size() - at);
    }
    if (!namesRead) {
        printMessage(errorFormat("Failed to load indices from tabix file %s: %s\n"), displayName(tbiPath).c_str(),
                     reason());
        return false;
    }
    // Bins follow in the order of the names, so that order is kept here beside the lookup by name.
    std::vector<Index*> order;
    size_t used = 0;
    for (int32_t i = 0; i < header.n_ref && used < names.size(); ++i) {
        const char* name = names.data() + used;
        size_t len = strnlen(name, names.size() - used);
        if (used + len >= names.size()) {
            used = names.size() + 1;  // unterminated: cannot match l_nm
            break;
        }
        used += len + 1;
        auto ci = std::make_unique<Index>(name);
        // Extreme values let the first chunk set both limits through min and max. A contig without
        // chunks keeps them.
        ci->startOffset = INT64_MAX;
        ci->endOffset = 0;
        auto* stored = static_cast<Index*>(insertContigIndex(std::move(ci)));
        if (!stored) {
            // Two contigs of one name cannot be told apart by a query.
            std::string why = std::string("contig ") + name + " is named twice";
            printMessage(errorFormat("Failed to load indices from tabix file %s: %s\n"), displayName(tbiPath).c_str(),
                         why.c_str());
            return false;
        }
        order.push_back(stored);
    }
    // The names must fill l_nm bytes exactly and number n_ref, or the contig data would be matched
    // to the wrong names.
    if (used != names.size() || (int32_t)order.size() != header.n_ref) {
        printMessage(errorFormat("File %s is not a tabix file\n"), displayName(tbiPath).c_str());
        return false;
    }

    for (Index* ci : order) {
        // Taken before the read moves on; getContigIndex later seeks back to this position.
        ci->reloadOffset = in->seek(0, SEEK_CUR);
        const char* corruption = nullptr;
        ReadResult res = readContigData(in.get(), ci, corruption);
        if (res != ReadResult::ok) {
            // A short read here would silently lose records from queries.
            if (res == ReadResult::corrupt) {
                printMessage(errorFormat("Failed to load indices from tabix file %s: %s (contig %s)\n"),
                             displayName(tbiPath).c_str(), corruption, escapeControlChars(ci->name).c_str());
            } else {
                printMessage(errorFormat("Failed to load indices from tabix file %s: %s\n"),
                             displayName(tbiPath).c_str(), reason());
            }
            return false;
        }
    }
    total = 0;
    for (Index* ci : order) {
        total += ci->count;
        if (lazyLoad) ci->freeData();
    }

    uint64_t trailer = 0;
    ssize_t got = in->read(&trailer, sizeof(trailer));
    if (got < 0 || in->error()) {
        printMessage(errorFormat("Failed to load trailer from tabix file %s: %s\n"), displayName(tbiPath).c_str(),
                     reason());
        return false;
    }
    // The trailer is optional, so a short read without an error counts as zero records.
    n_no_coor = got == (ssize_t)sizeof(trailer) ? (int64_t)trailer : 0;
    in->close();

    if (lazyLoad) {
        // A handle of its own stays open for later borrows.
        reload_ = std::make_unique<BGZFHandle>();
        tbiPath_ = tbiPath;
        if (static_cast<BGZFHandle*>(reload_.get())->openFile(tbiPath.c_str(), "r") < 0) {
            int code = errno;
            // A null handle keeps the destructor from closing a file that never opened.
            reload_.reset();
            printMessage(errorFormat("Failed to open tabix file %s: %s\n"), displayName(tbiPath).c_str(),
                         strerror(code));
            return false;
        }
    }
    return true;
}
