#include "readdata/vcf/VcfSorter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <queue>
#include <stdexcept>

#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "base/PartFile.h"
#include "base/ProfileTimer.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "base/coop/thread_coop.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

int parseByteSize(const char* text) {
    long long v = 0;
    return readByteCount(text, 1, INT32_MAX, v) ? int(v) : 1 << 20;
}

namespace {

const EnvNumber kVcfMaxLen("VCF_MAX_LEN", 1 << 20, 1, INT32_MAX, EnvNumber::IGNORE, EnvNumber::BYTES);

}  // namespace

int vcfMaxLen() { return int(kVcfMaxLen.value()); }

void readVcfHeader(const char* path, VCFHeader& header) {
    std::unique_ptr<IOHandle> h(openToReadOrErrno(path, ReadRole(readkind::kVcfStream)));
    if (!h) throw std::runtime_error(errorMessage("Failed to open file %s: %s", path, strerror(errno)));
    header.read(h.get());
    if (h->error()) throw std::runtime_error(errorMessage("Failed to read file %s: %s", path, h->strerror()));
}

namespace {

// One line held in a buffer: `text` points at its bytes, newline included.
struct LineEntry {
    uint64_t key;  // contig index << 32 | position biased to unsigned
    int32_t contig;
    int32_t pos;
    int32_t len;     // bytes including the newline
    int32_t refLen;  // length of the fourth field; -1 when the line has fewer fields
    const char* text;
};

inline uint64_t makeKey(int contig, int pos) {
    return uint64_t(uint32_t(contig)) << 32 | (uint32_t(pos) ^ 0x80000000u);
}

inline bool lineLess(const LineEntry& a, const LineEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    int c = memcmp(a.text, b.text, size_t(std::min(a.len, b.len)));
    if (c != 0) return c < 0;
    return a.len < b.len;
}

// The text of the field that starts at p: up to the next tab or the line's
// end (line buffers hold no NUL after a line, so `stop` bounds it).
std::string_view fieldAt(const char* p, const char* stop) {
    const char* e = p;
    while (e < stop && *e != '\t' && *e != '\n' && *e != '\r') ++e;
    return std::string_view(p, size_t(e - p));
}

// A position or END value: decimal digits only, from 0 to 2^31 - 1. A value
// read in part ("12abc", "1e3") would sort and index the line elsewhere.
bool readLinePosition(std::string_view text, int32_t& out) {
    long long v = 0;
    if (!readWholeNumber(text.data(), text.size(), v) || v < 0 || v > INT32_MAX) return false;
    out = int32_t(v);
    return true;
}

// The record's fields after the contig, parsed from `line` (which ends with
// a newline): position, and the REF length when the line has a fourth field.
// False when the position is not a whole number (e.pos is then 0).
bool parseFields(LineEntry& e, const char* tab1) {
    const char* stop = e.text + e.len;
    e.refLen = -1;
    e.pos = 0;
    if (!readLinePosition(fieldAt(tab1 + 1, stop), e.pos)) return false;
    const char* t2 = static_cast<const char*>(memchr(tab1 + 1, '\t', size_t(stop - tab1 - 1)));
    if (!t2) return true;
    const char* t3 = static_cast<const char*>(memchr(t2 + 1, '\t', size_t(stop - t2 - 1)));
    if (!t3) return true;
    const char* t4 = static_cast<const char*>(memchr(t3 + 1, '\t', size_t(stop - t3 - 1)));
    if (!t4) return true;
    e.refLen = int32_t(t4 - t3 - 1);
    return true;
}

// The message for a line whose position is no whole number.
std::runtime_error invalidPosition(const std::string& name, const LineEntry& e, const char* tab1, long lineNo,
                                   const std::string& path) {
    const std::string shown = escapeControlChars(fieldAt(tab1 + 1, e.text + e.len));
    return std::runtime_error(
        errorMessage("%s: Invalid POS %s at line %ld of file %s\n", name.c_str(), shown.c_str(), lineNo, path.c_str()));
}

// The exclusive end of the record's span: INFO END when it lies beyond the
// start, else the start plus the REF length. Symbolic deletions and
// reference blocks carry their span only in END; indexing them by REF alone
// would hide them from queries that start inside them. False with the END
// text in `badEnd` when END is not a whole number.
bool recordEnd(const LineEntry& e, int64_t beg, int64_t& out, std::string_view& badEnd) {
    int64_t end = beg + e.refLen;
    out = std::max(end, beg + 1);
    const char* p = e.text;
    const char* stop = e.text + e.len;
    if (!memmem(p, size_t(e.len), "END=", 4)) return true;
    // INFO is the eighth field.
    for (int tabs = 0; tabs < 7; ++tabs) {
        p = static_cast<const char*>(memchr(p, '\t', size_t(stop - p)));
        if (!p) return true;
        ++p;
    }
    const char* infoEnd = p;
    while (infoEnd < stop && *infoEnd != '\t' && *infoEnd != '\n' && *infoEnd != '\r') ++infoEnd;
    for (const char* q = p; q + 4 <= infoEnd; ++q) {
        if ((q == p || q[-1] == ';') && memcmp(q, "END=", 4) == 0) {
            const char* valueEnd = static_cast<const char*>(memchr(q + 4, ';', size_t(infoEnd - q - 4)));
            const std::string_view value(q + 4, size_t((valueEnd ? valueEnd : infoEnd) - q - 4));
            int32_t v = 0;
            if (!readLinePosition(value, v)) {
                badEnd = value;
                return false;
            }
            if (v > beg) end = v;
            break;
        }
    }
    out = std::max(end, beg + 1);
    return true;
}

// A new temporary file for `name`, created exclusively with mode 0600: with
// a temp directory, the name's last component plus "_XXXXXX" made unique in
// it; without one, `name` itself, or `name` plus a unique suffix when that
// name is taken. Returns the descriptor (-1 and errno on failure) and the
// path chosen.
int createTempFile(const std::string& tmpDir, const std::string& name, std::string& path) {
    if (tmpDir.empty()) {
        path = name;
        int fd = createExclusive(name);
        if (fd >= 0 || errno != EEXIST) return fd;
        return createUnique(name + "_", "", path);
    }
    size_t slash = name.rfind('/');
    return createUnique(tmpDir + "/" + (slash == std::string::npos ? name : name.substr(slash + 1)) + "_", "", path);
}

// The lines of a chunk, read whole into blocks of VCF_MAX_LEN bytes (a line
// never spans two blocks).
struct ChunkLines {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<LineEntry> entries;
};

// Routes sorted lines into a writer: one contig index per contig, each line
// registered over its span. Finished contig indexes go to the writer's index
// (a whole output) or are kept in `done` (a part to be appended later).
class RecordSink {
public:
    RecordSink(VCFWriter* w, const std::string& n, const std::vector<std::string>& contigNames, bool toIndex)
        : writer(w), name(n), names(contigNames), addToIndex(toIndex) {}

    void write(const LineEntry& e, const char* source) {
        if (e.refLen < 0) throw std::runtime_error(errorMessage("%s: %s is corrupted", name.c_str(), source));
        if (e.contig != current) {
            endContig();
            writer->beginContig(names[e.contig].c_str());
            current = e.contig;
        }
        IOHandle* out = writer->out.get();
        if (out->write(e.text, size_t(e.len)) != e.len)
            throw std::runtime_error(errorMessage("%s: Failed to write to file %s: %s\n", name.c_str(),
                                                  writer->path.c_str(), out->strerror()));
        int64_t beg = int64_t(e.pos) - 1;
        if (beg < 0) return;  // no span to index (position 0)
        int64_t end = 0;
        std::string_view badEnd;
        if (!recordEnd(e, beg, end, badEnd))
            throw std::runtime_error(errorMessage("%s: Invalid END %s at %s:%d in file %s\n", name.c_str(),
                                                  escapeControlChars(badEnd).c_str(), names[e.contig].c_str(), e.pos,
                                                  source));
        writer->addIndexEntry(uint32_t(beg), uint32_t(std::min<int64_t>(end, UINT32_MAX)));
    }

    void endContig() {
        if (current < 0) return;
        auto r = std::make_unique<VCFWriter::Result>();
        writer->endContig(r.get());
        current = -1;
        if (addToIndex) {
            writer->index->addContigIndex(r->ci.release());
        } else {
            done.push_back(std::move(r));
        }
    }

    VCFWriter* writer;
    const std::string& name;
    const std::vector<std::string>& names;
    bool addToIndex;
    int current = -1;
    std::vector<std::unique_ptr<VCFWriter::Result>> done;
};

// The lines of one sorted input, one at a time, through a buffer of
// VCF_MAX_LEN bytes. `cur` stays valid until the next call of next().
class LineSource {
public:
    LineSource(IOHandle* h, const std::string& p, const std::string& n, const VcfSorter::ContigMap& m)
        : handle(h), path(p), name(n), contigs(m), cap(size_t(vcfMaxLen())), buf(new char[cap + 1]) {}

    bool next() {
        for (;;) {
            char* line = buf.get() + beg;
            char* nl = static_cast<char*>(memchr(line, '\n', end - beg));
            if (!nl) {
                if (eof) {
                    if (beg == end) return false;
                    // A last line without its newline gets one, so that the
                    // next file's first line does not run into it.
                    buf[end++] = '\n';
                    nl = buf.get() + end - 1;
                } else {
                    fill();
                    continue;
                }
            }
            LineEntry e;
            e.text = line;
            e.len = int32_t(nl + 1 - line);
            beg += size_t(e.len);
            ++lineNo;
            if (line[0] == '#') continue;
            const char* tab1 = static_cast<const char*>(memchr(line, '\t', size_t(e.len)));
            if (!tab1) throw std::runtime_error(errorMessage("%s: %s is corrupted", name.c_str(), path.c_str()));
            e.contig = contigs.find(std::string_view(line, size_t(tab1 - line)));
            if (e.contig < 0) continue;
            if (!parseFields(e, tab1)) throw invalidPosition(name, e, tab1, lineNo, path);
            if (e.refLen < 0) throw std::runtime_error(errorMessage("%s: %s is corrupted", name.c_str(), path.c_str()));
            e.key = makeKey(e.contig, e.pos);
            if (e.key < lastKey) {
                const std::vector<std::string>& names = contigs.names();
                throw std::runtime_error(errorMessage("%s: Input file %s is not sorted: %s:%d comes after %s:%d\n",
                                                      name.c_str(), path.c_str(), names[size_t(e.contig)].c_str(),
                                                      e.pos, names[size_t(lastKey >> 32)].c_str(),
                                                      int(uint32_t(lastKey) ^ 0x80000000u)));
            }
            lastKey = e.key;
            cur = e;
            return true;
        }
    }

    std::unique_ptr<IOHandle> handle;
    std::string path;
    const std::string& name;
    const VcfSorter::ContigMap& contigs;
    LineEntry cur{};

private:
    void fill() {
        if (beg > 0) {
            memmove(buf.get(), buf.get() + beg, end - beg);
            end -= beg;
            beg = 0;
        }
        if (end + 1 >= cap)
            throw std::runtime_error(errorMessage("%s: %s holds a line of %d bytes or more (VCF_MAX_LEN)\n",
                                                  name.c_str(), path.c_str(), int(cap - 1)));
        ssize_t n = handle->read(buf.get() + end, cap - 1 - end);
        if (n < 0) throw std::runtime_error(errorMessage("%s: %s", name.c_str(), handle->strerror()));
        if (n == 0) eof = true;
        end += size_t(n);
    }

    size_t cap;
    std::unique_ptr<char[]> buf;
    size_t beg = 0, end = 0;
    bool eof = false;
    uint64_t lastKey = 0;
    long lineNo = 0;
};

struct SourceAfter {
    bool operator()(const LineSource* a, const LineSource* b) const { return lineLess(b->cur, a->cur); }
};

// K-way merge of sorted sources into the sink.
void mergeSources(std::vector<std::unique_ptr<LineSource>>& sources, RecordSink& sink) {
    std::priority_queue<LineSource*, std::vector<LineSource*>, SourceAfter> queue;
    for (auto& s : sources)
        if (s->next()) queue.push(s.get());
    while (!queue.empty()) {
        LineSource* top = queue.top();
        queue.pop();
        sink.write(top->cur, top->path.c_str());
        if (top->next()) queue.push(top);
    }
    sink.endContig();
}

void closeQuietly(FILE*& fp) {
    if (fp) {
        fclose(fp);
        fp = nullptr;
    }
}

}  // namespace

// One bucket's sorted lines: a part file in the output's format and the
// index of each of its contigs, in order.
struct VcfSorter::BucketOutput {
    std::string part;
    std::vector<std::unique_ptr<VCFWriter::Result>> contigs;
};

VcfSorter::ContigMap::ContigMap(const std::vector<Contig>& list) {
    names_.reserve(list.size());
    for (const Contig& c : list) names_.emplace_back(c.name ? c.name : "");
    // The views point into names_, which no longer changes.
    map_.reserve(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) map_.emplace(std::string_view(names_[i]), int(i));
}

VcfSorter::VcfSorter(const std::string& n, const std::vector<Contig>* list, const std::string& out, int lines,
                     int bucketCount)
    : name(n), contigs(list), outPath(out), linesPerChunk(std::max(lines, 1)), contigMap(*list) {
    int nb = std::max(bucketCount, 1);
    buckets.resize(size_t(nb));
    // Runs of consecutive contigs: the first n % B buckets take one more.
    int nc = int(contigs->size());
    int q = nc / nb, r = nc % nb;
    bucketOf.resize(size_t(nc));
    int c = 0;
    for (int b = 0; b < nb && c < nc; ++b) {
        int take = q + (b < r ? 1 : 0);
        for (int k = 0; k < take; ++k) bucketOf[size_t(c++)] = b;
    }
}

VcfSorter::~VcfSorter() {
    if (!finished_) {
        try {
            finish();
        } catch (const std::exception&) {
        }
    }
    for (size_t b = 0; b < buckets.size(); ++b) removeChunks(int(b));
}

void VcfSorter::setHeader(const VCFHeader& h) { header = std::make_unique<VCFHeader>(h); }

void VcfSorter::add(FILE* fp) {
    if (finished_) return;
    char* raw = nullptr;
    size_t rawCap = 0;
    struct FreeLine {
        char*& p;
        ~FreeLine() { free(p); }
    } freeLine{raw};
    for (;;) {
        ssize_t got = getline(&raw, &rawCap, fp);
        if (got <= 0) break;
        const char* line = raw;
        if (line[0] == '#') continue;
        const char* tab = static_cast<const char*>(memchr(line, '\t', size_t(got)));
        if (!tab) continue;
        int contig = contigMap.find(std::string_view(line, size_t(tab - line)));
        if (contig < 0) continue;
        std::vector<ChunkFile>& chunks = buckets[size_t(bucketOf[size_t(contig)])];
        if (chunks.empty() || chunks.back().count >= linesPerChunk) {
            if (!chunks.empty() && chunks.back().fp) {
                ChunkFile& full = chunks.back();
                int rc = fclose(full.fp);
                full.fp = nullptr;
                if (rc != 0)
                    throw std::runtime_error(errorMessage("%s: Failed to close file %s: %s\n", name.c_str(),
                                                          full.path.c_str(), strerror(errno)));
            }
            chunks.emplace_back();
        }
        ChunkFile& chunk = chunks.back();
        if (!chunk.fp) {
            char base[4096];
            snprintf(base, sizeof base, "%s_tmp_%d_%d", outPath.c_str(), bucketOf[size_t(contig)],
                     int(chunks.size() - 1));
            int fd = createTempFile(tmpDir, base, chunk.path);
            if (fd < 0 || !(chunk.fp = fdopen(fd, "w"))) {
                int err = errno;
                if (fd >= 0) {
                    ::close(fd);
                    removeCreatedFile(chunk.path);
                }
                std::string path = chunk.path;
                chunks.pop_back();
                throw std::runtime_error(
                    errorMessage("%s: Cannot not open file %s, %s", name.c_str(), path.c_str(), strerror(err)));
            }
        }
        size_t len = size_t(got);
        bool addNewline = raw[len - 1] != '\n';
        if (fwrite(raw, 1, len, chunk.fp) != len || (addNewline && fputc('\n', chunk.fp) == EOF))
            throw std::runtime_error(errorMessage("%s: Failed to write to file %s: %s\n", name.c_str(),
                                                  chunk.path.c_str(), strerror(errno)));
        ++chunk.count;
    }
    if (ferror(fp))
        throw std::runtime_error(errorMessage("%s: Failed to read input: %s\n", name.c_str(), strerror(errno)));
}

void VcfSorter::add(const char* path) {
    int openError = 0;
    FILE* fp = openToReadStdio(path, ReadRole(readkind::kVcfStream, name + ": input"), openError);
    if (!fp)
        throw std::runtime_error(
            errorMessage("%s: Cannot not open file %s, %s", name.c_str(), path, strerror(openError)));
    struct Close {
        FILE* fp;
        ~Close() { fclose(fp); }
    } closer{fp};
    add(fp);
}

namespace {

// Reads a chunk file whole and returns its usable lines, unsorted.
void loadChunk(const std::string& name, const VcfSorter::ContigMap& contigs, const std::string& path, ChunkLines& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::invalid_argument(
            errorMessage("%s: Cannot not open file %s, %s", name.c_str(), path.c_str(), strerror(errno)));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closer{fd};
    const size_t cap = size_t(vcfMaxLen());
    auto corrupted = [&]() {
        return std::runtime_error(errorMessage("%s: %s is corrupted", name.c_str(), path.c_str()));
    };
    char* block = nullptr;
    size_t used = 0, parsed = 0;
    bool eof = false;
    long lineNo = 0;
    auto newBlock = [&]() {
        out.blocks.emplace_back(new char[cap + 1]);
        block = out.blocks.back().get();
    };
    newBlock();
    auto take = [&](const char* line, size_t len) {
        ++lineNo;
        if (len + 1 >= cap) throw corrupted();
        if (line[0] == '#') return;
        const char* tab = static_cast<const char*>(memchr(line, '\t', len));
        if (!tab) throw corrupted();
        LineEntry e;
        e.text = line;
        e.len = int32_t(len);
        e.contig = contigs.find(std::string_view(line, size_t(tab - line)));
        if (e.contig < 0) return;
        if (!parseFields(e, tab)) throw invalidPosition(name, e, tab, lineNo, path);
        e.key = makeKey(e.contig, e.pos);
        out.entries.push_back(e);
    };
    while (!eof) {
        ssize_t n = ::read(fd, block + used, cap - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(
                errorMessage("%s: Failed to read file %s: %s\n", name.c_str(), path.c_str(), strerror(errno)));
        }
        eof = n == 0;
        used += size_t(n);
        for (;;) {
            char* nl = static_cast<char*>(memchr(block + parsed, '\n', used - parsed));
            if (!nl) break;
            take(block + parsed, size_t(nl + 1 - block - parsed));
            parsed = size_t(nl + 1 - block);
        }
        if (eof) {
            if (parsed < used) {
                block[used] = '\n';  // the block has one spare byte
                take(block + parsed, used + 1 - parsed);
            }
            break;
        }
        if (used == cap) {
            // The unfinished line moves to a fresh block.
            size_t tail = used - parsed;
            if (tail + 1 >= cap) throw corrupted();
            char* old = block;
            newBlock();
            memcpy(block, old + parsed, tail);
            used = tail;
            parsed = 0;
        }
    }
}

}  // namespace

void VcfSorter::sortChunk(ChunkFile& chunk) {
    ChunkLines lines;
    loadChunk(name, contigMap, chunk.path, lines);
    std::sort(lines.entries.begin(), lines.entries.end(), lineLess);
    std::string tmp;
    int fd = createTempFile("", chunk.path + ".tmp", tmp);
    FILE* fp = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!fp) {
        int err = errno;
        if (fd >= 0) {
            ::close(fd);
            removeCreatedFile(tmp);
        }
        throw std::invalid_argument(
            errorMessage("%s: Cannot not open file %s, %s", name.c_str(), tmp.c_str(), strerror(err)));
    }
    for (const LineEntry& e : lines.entries) {
        if (fwrite(e.text, 1, size_t(e.len), fp) != size_t(e.len)) {
            int err = errno;
            fclose(fp);
            removeCreatedFile(tmp);
            throw std::runtime_error(
                errorMessage("%s: Failed to write to file %s: %s\n", name.c_str(), tmp.c_str(), strerror(err)));
        }
    }
    if (fclose(fp) != 0) {
        int err = errno;
        removeCreatedFile(tmp);
        throw std::runtime_error(
            errorMessage("%s: Failed to close file %s: %s\n", name.c_str(), tmp.c_str(), strerror(err)));
    }
    if (!renameCreated(tmp, chunk.path)) {
        int err = errno;
        removeCreatedFile(tmp);
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s: %s\n", name.c_str(), chunk.path.c_str(), strerror(err)));
    }
}

void VcfSorter::removeChunks(int bucket) {
    for (ChunkFile& c : buckets[size_t(bucket)]) {
        closeQuietly(c.fp);
        if (!c.path.empty()) removeCreatedFile(c.path);
        c.path.clear();
    }
}

void VcfSorter::mergeBucket(int bucket, VCFWriter* output, BucketOutput& out) {
    std::vector<ChunkFile>& chunks = buckets[size_t(bucket)];
    int64_t total = 0;
    for (const ChunkFile& c : chunks) total += c.count;
    try {
        if (total > 0) {
            std::string base = outPath + "_tmp_" + std::to_string(bucket);
            int fd = createTempFile(tmpDir, base, out.part);
            if (fd < 0) {
                int err = errno;
                std::string path = out.part;
                out.part.clear();
                throw std::runtime_error(
                    errorMessage("%s: Cannot not open file %s, %s", name.c_str(), path.c_str(), strerror(err)));
            }
            ::close(fd);
            // The part takes the output's format (BGZF blocks for a ".gz"
            // output), so appending it is a block copy.
            std::unique_ptr<VCFWriter> part(output->clone());
            part->open(out.part.c_str());
            // Compressing is most of a bucket's work, and a genome of few
            // contigs has few buckets.
            if (pool) part->setThreadPool(pool);
            RecordSink sink(part.get(), name, contigMap.names(), false);
            if (chunks.size() == 1) {
                ChunkLines lines;
                loadChunk(name, contigMap, chunks[0].path, lines);
                std::sort(lines.entries.begin(), lines.entries.end(), lineLess);
                for (const LineEntry& e : lines.entries) sink.write(e, chunks[0].path.c_str());
                sink.endContig();
            } else {
                std::vector<std::unique_ptr<LineSource>> sources;
                for (ChunkFile& c : chunks) {
                    sortChunk(c);
                    IOHandle* h = openToReadOrErrno(c.path, ReadRole(readkind::kPartial));
                    if (!h)
                        throw std::invalid_argument(errorMessage("%s: Cannot not open file %s, %s", name.c_str(),
                                                                 c.path.c_str(), strerror(errno)));
                    sources.push_back(std::make_unique<LineSource>(h, c.path, name, contigMap));
                }
                mergeSources(sources, sink);
            }
            part->close();
            out.contigs = std::move(sink.done);
        }
        removeChunks(bucket);
    } catch (...) {
        removeChunks(bucket);
        if (!out.part.empty()) removeCreatedFile(out.part);
        out.part.clear();
        out.contigs.clear();
        throw;
    }
}

void VcfSorter::appendBucket(VCFWriter* output, BucketOutput& out) {
    if (out.part.empty()) return;
    if (!out.contigs.empty()) {
        std::unique_ptr<IOHandle> src(output->out->open(out.part.c_str(), "r"));
        if (!src)
            throw std::runtime_error(
                errorMessage("%s: Cannot not open file %s, %s", name.c_str(), out.part.c_str(), strerror(errno)));
        for (auto& r : out.contigs) output->merge(r.get(), src.get());
    }
    removeCreatedFile(out.part);
    out.part.clear();
    out.contigs.clear();
}

void VcfSorter::finish() {
    if (finished_) return;
    finished_ = true;
    ProfileTimer timer(ProfileTimer::lookup("vcfmerge"));

    const int nb = int(buckets.size());
    std::vector<BucketOutput> outputs{static_cast<size_t>(nb)};
    std::exception_ptr failure;
    auto cleanup = [&]() {
        for (int b = 0; b < nb; ++b) {
            removeChunks(b);
            if (!outputs[size_t(b)].part.empty()) removeCreatedFile(outputs[size_t(b)].part);
        }
        buckets.clear();
    };

    std::unique_ptr<VCFWriter> writer;
    try {
        // The output is VCF whatever its name says: "score.txt.gz" must get
        // the VCF columns in its .tbi, not the all-zero generic ones.
        GenomeIndex::Param param;
        param.kind = "vcf";
        writer = std::make_unique<VCFWriter>(name, param);
        writer->open(outPath.c_str());
        writer->index->setContigs(*contigs);
        if (header) {
            writer->writeHeader(*header);
        } else {
            VCFHeader h;
            for (const Contig& c : *contigs)
                h.addDefinition("contig", c.name, "length", std::to_string(c.length).c_str(), "assembly", "unknown",
                                nullptr);
            writer->writeHeader(h);
        }
        for (auto& chunks : buckets) {
            for (ChunkFile& c : chunks) {
                if (c.fp) {
                    int rc = fclose(c.fp);
                    c.fp = nullptr;
                    if (rc != 0)
                        throw std::runtime_error(
                            errorMessage("Failed to close file %s: %s\n", c.path.c_str(), strerror(errno)));
                }
            }
        }
    } catch (...) {
        cleanup();
        throw;
    }

    nextBucket = 0;
    std::vector<std::future<void>> futures{static_cast<size_t>(nb)};
    // Buckets from `inlineFrom` on run on this thread: all of them without a
    // pool, and those left when the pool refuses a task.
    int inlineFrom = pool ? nb : 0;
    if (pool) {
        for (int b = 0; b < nb; ++b) {
            if (buckets[size_t(b)].empty()) continue;
            VCFWriter* w = writer.get();
            BucketOutput* o = &outputs[size_t(b)];
            try {
                futures[size_t(b)] = pool->submit([this, b, w, o] { mergeBucket(b, w, *o); });
            } catch (...) {
                inlineFrom = b;
                break;
            }
        }
    }
    // Parts are appended in bucket order as they come; after a failure the
    // remaining tasks are still awaited (they use this sorter and the parts)
    // but nothing more is appended.
    for (int b = 0; b < nb; ++b) {
        try {
            if (futures[size_t(b)].valid())
                pool->wait_all(&futures[size_t(b)], &futures[size_t(b)] + 1);
            else if (b >= inlineFrom && !failure && !buckets[size_t(b)].empty())
                mergeBucket(b, writer.get(), outputs[size_t(b)]);
            if (!failure) appendBucket(writer.get(), outputs[size_t(b)]);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        nextBucket = b + 1;
    }
    if (failure) {
        cleanup();
        std::rethrow_exception(failure);
    }
    buckets.clear();
    writer->close();
}

void VcfSorter::discard() {
    finished_ = true;
    for (size_t b = 0; b < buckets.size(); ++b) removeChunks(int(b));
    buckets.clear();
}

void VcfSorter::close() {
    if (!finished_) finish();
    header.reset();
}

void VcfSorter::mergeVcfFiles(const std::string& name, const std::vector<Contig>* contigs,
                              const std::vector<std::string>& inputs, const std::string& outPath,
                              const VCFHeader* header) {
    ContigMap lookup(*contigs);
    std::vector<std::unique_ptr<LineSource>> sources;
    for (const std::string& in : inputs) {
        IOHandle* h = openToReadOrErrno(in, ReadRole(readkind::kVcfStream, name + ": input"));
        if (!h)
            throw std::runtime_error(
                errorMessage("%s: Cannot not open file %s, %s", name.c_str(), in.c_str(), strerror(errno)));
        sources.push_back(std::make_unique<LineSource>(h, in, name, lookup));
    }
    GenomeIndex::Param param;
    param.kind = "vcf";
    VCFWriter writer(name, param);
    writer.open(outPath.c_str());
    writer.index->setContigs(*contigs);
    if (header) {
        writer.writeHeader(*header);
    } else {
        VCFHeader first;
        if (!inputs.empty()) readVcfHeader(inputs[0].c_str(), first);
        writer.writeHeader(first);
    }
    RecordSink sink(&writer, name, lookup.names(), true);
    mergeSources(sources, sink);
    writer.close();
}

void VcfSorter::sortVcfFiles(const std::string& name, const std::vector<Contig>* contigs,
                             const std::vector<std::string>& inputs, const std::string& outPath,
                             const std::string& tmpDir, const VCFHeader* header, thread_coop* pool) {
    VcfSorter sorter(name, contigs, outPath, 1000000, 256);
    sorter.tmpDir = tmpDir;
    sorter.pool = pool;
    if (header) {
        sorter.setHeader(*header);
    } else if (!inputs.empty()) {
        VCFHeader first;
        readVcfHeader(inputs[0].c_str(), first);
        sorter.setHeader(first);
    }
    for (const std::string& in : inputs) sorter.add(in.c_str());
    sorter.finish();
}
