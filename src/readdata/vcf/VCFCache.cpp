/*
 * Serves the records of an indexed VCF file that overlap a moving window. Opening checks the
 * compression, format version and header and loads the index; setContig() then picks a contig,
 * advance() moves the window and reads on through fill(), and query() hands out pointers to the
 * cached records. Lines lie in a list of text blocks, and the parsed events point into that text,
 * so an event is valid only as long as its block. Reading continues from the current file position
 * where it can and goes through the index after a jump. Copies have their own handle and cache but
 * share the parent's index and its tally of REF mismatches.
 */
#include "readdata/vcf/VCFCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/RunActivity.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/FastaReference.h"
#include "readdata/PartialLines.h"
#include "readdata/bgzfhandle/BGZFHandle.h"
#include "readdata/index/IndexMismatch.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/vcf/VCFHeader.h"

// A text block: this header, then NUL-terminated lines back to back.
struct VCFCache::TextBlock {
    // Links the block either into a cache's list or into a thread's free list, never both at once.
    TextBlock* next;
    int32_t used;       // bytes of cached lines
    int32_t capacity;   // allocation size minus this header
    uint32_t minStart;  // smallest start of a record cached here
    uint32_t maxEnd;    // largest end of a record cached here
    // The text starts right behind the header in the same allocation.
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

struct Settings {
    int64_t maxRecordSize = 16777216;
    int64_t blockSize = 16384;
    int64_t minSkip = 2000;
    bool dumpStat = false;
};

// Filled once, by the first cache constructed with a path, and only read after that, so no lock is
// needed.
Settings settings;
std::once_flag settingsOnce;
// Counts pooled blocks over all threads and caches, so the printed figure is not that of a single
// file.
std::atomic<uint64_t> pooledBlocksAllocated{0};
std::mutex statsMutex;

// Byte sizes, "16k" or "2M" as well; a bad value leaves the default. A
// pooled block must hold its header and at least a short line.
const EnvNumber kMaxVcfRecordSize("MAX_VCF_RECORD_SIZE", 16777216, 1, INT32_MAX, EnvNumber::IGNORE, EnvNumber::BYTES);
const EnvNumber kVcfCacheBlockSize("VCFCACHE_BLOCKSIZE", 16384, 256, INT32_MAX, EnvNumber::IGNORE, EnvNumber::BYTES);
const EnvNumber kVcfCacheMinSkip("VCFCACHE_MINSKIP", 2000, 1, UINT32_MAX, EnvNumber::IGNORE, EnvNumber::BYTES);

void readSettings() {
    settings.maxRecordSize = kMaxVcfRecordSize.value();
    settings.blockSize = kVcfCacheBlockSize.value();
    settings.minSkip = kVcfCacheMinSkip.value();
    // Only the presence of the variable counts; an empty value turns the statistics on too.
    settings.dumpStat = getenv("VCFCACHE_DUMPSTAT") != nullptr;
}

using TextBlock = VCFCache::TextBlock;

// The version of a first line "##fileformat=VCFvMAJOR.MINOR": both numbers
// decimal digits, and nothing after them on the line.
bool readFileFormat(const char* head, int& major, int& minor) {
    static const char kPrefix[] = "##fileformat=VCFv";
    // sizeof counts the terminating NUL, hence the 1 taken off here and below.
    if (strncmp(head, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char* p = head + sizeof kPrefix - 1;
    // Reads one number and leaves p behind its digits, so the two calls below walk along the line.
    // "VCFv4.2" gives 4 and then 2.
    auto number = [&p](int& out) {
        const char* from = p;
        while (*p >= '0' && *p <= '9') ++p;
        long long v = 0;
        // Nine digits are at most 999999999, which fits an int, so the cast cannot overflow.
        if (p - from > 9 || !readWholeNumber(from, size_t(p - from), v)) return false;
        out = int(v);
        return true;
    };
    if (!number(major) || *p++ != '.' || !number(minor)) return false;
    // Accepts a file with Windows line ends.
    if (*p == '\r') ++p;
    return *p == '\n' || *p == '\0';
}

// Per-thread free list of pooled-size blocks (last in, first out); freed
// when the thread ends.
struct BlockPool {
    TextBlock* head = nullptr;
    ~BlockPool() {
        while (head) {
            TextBlock* b = head;
            head = b->next;
            free(b);
        }
    }
};
// Per thread, so taking and returning blocks needs no lock; a block joins the pool of the thread
// that returns it.
thread_local BlockPool blockPool;

TextBlock* initBlock(void* mem, int64_t size) {
    if (!mem) throwOutOfMemory();
    auto* b = static_cast<TextBlock*>(mem);
    b->next = nullptr;
    b->used = 0;
    // Capacity leaves the header out, so it can be compared directly with the number of text
    // bytes.
    b->capacity = (int32_t)(size - (int64_t)sizeof(TextBlock));
    // Starting from the extremes lets the first cached record set both bounds through plain min
    // and max.
    b->minStart = 0xFFFFFFFFu;
    b->maxEnd = 0;
    return b;
}

TextBlock* takePooledBlock() {
    TextBlock* b = blockPool.head;
    if (b) {
        blockPool.head = b->next;
        // A reused block still has its old counts and bounds, so it is initialised like a fresh
        // one.
        return initBlock(b, settings.blockSize);
    }
    pooledBlocksAllocated++;
    return initBlock(malloc(settings.blockSize), settings.blockSize);
}

void returnBlock(TextBlock* b) {
    // Blocks are either of the pooled size or larger, so this test sends just the enlarged ones
    // back to the heap, and takePooledBlock can rely on the size of what it finds.
    if ((int64_t)b->capacity + (int64_t)sizeof(TextBlock) > settings.blockSize) {
        free(b);
    } else {
        b->next = blockPool.head;
        blockPool.head = b;
    }
}

// Bases of the reference a record's REF is compared with, a block at a time.
constexpr int64_t kRefBlockBases = 4096;

bool plainBase(char c) {
    // Clears the bit that tells lower case from upper case, so 'a' counts as 'A'. N and the other
    // ambiguity codes are not plain bases.
    c = char(c & 0xDF);
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

}  // namespace

VCFCache::VCFCache(const char* path, Parts parts) : VCFCache(path, GenomeIndex::Param(), parts) {}

VCFCache::VCFCache(const char* p, const GenomeIndex::Param& param, Parts parts)
    : path(p), ownMismatches(std::make_unique<RefMismatches>()), refMismatches(ownMismatches.get()) {
    // Must come before the first use of settings on the next line.
    std::call_once(settingsOnce, readSettings);
    stats.maxBlockSize = settings.blockSize;
    openFile(param, parts);
}

namespace {

// A free function, so that the static form of parseEvent can report errors without a cache object.
[[noreturn]] void failLineOf(const std::string& path, const char* chrom, const char* pos, const std::string& what) {
    throw std::runtime_error(
        errorMessage("Corrupt vcf file %s: record at %s:%s %s\n", path.c_str(), chrom, pos, what.c_str()));
}

}  // namespace

void VCFCache::failLine(const char* chrom, const char* pos, const std::string& what) const {
    failLineOf(path, chrom, pos, what);
}

void VCFCache::failRecord(const Event& ev, const std::string& what) const {
    // Starts are 0-based while messages show POS. The sum is made in 64 bits so the largest start
    // cannot overflow.
    failLine(ev.chrom(), std::to_string(int64_t(ev.start) + 1).c_str(), what);
}

void VCFCache::Event::appendLine(std::string& out) const {
    // The columns a line lacks point at its end, so the last sample column
    // ends where the line does.
    const char* last = column(SAMPLES);
    const size_t at = out.size();
    out.append(line, size_t(last + strlen(last) - line));
    // parseEvent turned the column tabs into NULs; this puts them back in the copy and leaves the
    // cached line as it is.
    std::replace(out.begin() + ptrdiff_t(at), out.end(), '\0', '\t');
}

void VCFCache::parseEvent(char* line, size_t length, Event& ev) const {
    parseEvent(line, length, ev, path, headerColumns);
}

// Parses the line in place: the tabs up to FORMAT become NULs and the event keeps offsets into the
// text, so the line must outlive the event. The byte at line[length] must be a NUL, since the last
// column and the missing ones are read as strings ending there.
void VCFCache::parseEvent(char* line, size_t length, Event& ev, const std::string& path, int headerColumns) {
    auto failLine = [&path](const char* chrom, const char* pos, const std::string& what) {
        failLineOf(path, chrom, pos, what);
    };
    char* const stop = line + length;
    ev.line = line;
    char* p = static_cast<char*>(memchr(line, '\t', length));
    if (!p) throw std::runtime_error(errorMessage("Corrupted vcf file %s\n", path.c_str()));
    *p++ = '\0';
    char* posText = p;
    char* tab = static_cast<char*>(memchr(p, '\t', stop - p));
    if (!tab) throw std::runtime_error(errorMessage("Corrupted vcf file %s\n", path.c_str()));
    *tab = '\0';
    const char* chrom = line;
    long long pos = 0;
    if (!*chrom) failLine(chrom, posText, "has an empty CHROM");
    if (!readWholeNumber(posText, size_t(tab - posText), pos) || pos < 1 || pos > INT32_MAX)
        failLine(chrom, posText, "has a POS that is not a whole number from 1");
    // POS 101 becomes start 100.
    ev.start = int32_t(pos - 1);
    p = tab + 1;
    // ID .. FORMAT: NUL-terminated; the first sample column starts after
    // FORMAT's tab and keeps the tabs of the columns after it.
    int c = 0;
    // p equal to stop is a line that ends in a tab; its empty last column still counts.
    for (; c < VCFCache::Event::SAMPLES && p <= stop; ++c) {
        ev.offset[c] = (uint32_t)(p - line);
        tab = static_cast<char*>(memchr(p, '\t', stop - p));
        if (!tab) {
            // Puts p past stop to show that the text is used up, which keeps the sample step below
            // from running.
            p = stop + 1;
            ++c;
            break;
        }
        *tab = '\0';
        p = tab + 1;
    }
    // c counts the columns from ID on, and the 2 are CHROM and POS. A line that ends with INFO
    // leaves the loop with c = 6, which makes 8 columns.
    int columns = c + 2;
    if (c == VCFCache::Event::SAMPLES && p <= stop) {
        ev.offset[c++] = (uint32_t)(p - line);
        // Samples are counted by their tabs but not split. For two samples, 9 fixed columns plus
        // one tab plus the final increment make 11.
        for (const char* t = p; (t = static_cast<const char*>(memchr(t, '\t', stop - t))) != nullptr; ++t) ++columns;
        ++columns;
    }
    // Columns the line lacks point at the terminating NUL and so read as empty strings.
    for (; c < VCFCache::Event::kColumns; ++c) ev.offset[c] = (uint32_t)length;
    if (columns != headerColumns)
        failLine(chrom, posText,
                 "has " + std::to_string(columns) + " columns where the header has " + std::to_string(headerColumns));

    const char* ref = line + ev.offset[VCFCache::Event::REF];
    if (!*ref) failLine(chrom, posText, "has an empty REF");
    if (!*(line + ev.offset[VCFCache::Event::ALT])) failLine(chrom, posText, "has an empty ALT");
    // Without END the record covers its REF: start 100 with REF "ACG" ends at 103.
    int64_t end = (int64_t)ev.start + (int64_t)strlen(ref);
    const char* info = line + ev.offset[VCFCache::Event::INFO];
    // INFO is NUL-terminated by now, so the search cannot run into the sample columns. Only "END="
    // at the start of an item is taken, not the tail of a longer key.
    for (const char* q = info; (q = strstr(q, "END=")) != nullptr; q += 4) {
        if (q == info || q[-1] == ';') {
            const char* value = q + 4;
            const size_t n = strcspn(value, ";");
            long long v = 0;
            if (!readWholeNumber(value, n, v) || v < pos || v > INT32_MAX)
                failLine(chrom, posText, "has END=" + std::string(value, n) + ", not a position at or after POS");
            // The inclusive 1-based END equals the exclusive 0-based end, so it needs no
            // adjustment.
            end = v;
            break;
        }
    }
    ev.end = (int32_t)end;
}

void VCFCache::readColumns(Parts parts) {
    if (handle->seek(0, SEEK_SET) < 0) failRead();
    std::string line;
    char chunk[4096];
    // Enough of a long header line to tell its key: a run's record is the
    // longest line of a partial's header.
    constexpr size_t kKeptHead = 64;
    for (;;) {
        // A line longer than the chunk arrives in pieces that are gathered in line until its
        // newline is seen.
        const ssize_t got = handle->read_until(chunk, sizeof chunk, '\n');
        if (got < 0) failRead();
        if (got == 0 && line.empty()) break;
        line.append(chunk, size_t(got));
        if (got > 0 && line.back() != '\n') {
            // Only the first characters of a long header line matter.
            if (line.size() > kKeptHead && line.compare(0, 6, "#CHROM") != 0) line.resize(kKeptHead);
            continue;
        }
        // The first line that is not a header line ends the search, and the missing #CHROM line is
        // then reported below.
        if (line.empty() || line[0] != '#') break;
        if (parts == Parts::REFUSED) {
            const std::string_view lead = partialRecordLead(line);
            if (!lead.empty())
                throw std::runtime_error(
                    errorMessage("%s\n", partialPartRefusal("vcf file " + path, "line " + std::string(lead)).c_str()));
        }
        // Either of these header lines marks the file as GVCF and turns on the layout checks in
        // checkRecord.
        if (line.compare(0, 17, "##ALT=<ID=NON_REF") == 0 || line.compare(0, 12, "##GVCFBlock") == 0) gvcf = true;
        if (line.compare(0, 6, "#CHROM") == 0) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            // Each record must later have exactly this many columns; parseEvent compares against
            // it.
            headerColumns = 1 + int(std::count(line.begin(), line.end(), '\t'));
            return;
        }
        line.clear();
    }
    throw std::runtime_error(errorMessage("Corrupt vcf file %s: no #CHROM line before its records\n", path.c_str()));
}

void VCFCache::forgetOrder() {
    // With -1 in both, the next record passes the order and overlap tests whatever its start is.
    lastStart = -1;
    blockEnd = -1;
    allelesHere.clear();
}

// Must run before checkRecord updates lastStart, because it compares the record with the one
// before it. It checks that nothing starts inside an earlier reference block, that a block does
// not share its start with the preceding record, and that no allele is repeated at a position.
void VCFCache::checkGvcfLayout(const Event& ev) {
    if (ev.start < blockEnd)
        failRecord(ev, "overlaps the reference block " + std::string(ev.chrom()) + ":" +
                           std::to_string(blockStart + 1) + "-" + std::to_string(blockEnd) + " before it");
    const std::string_view ref = ev.column(Event::REF), alt = ev.column(Event::ALT);
    const bool block = alt == "<NON_REF>";
    if (ev.start != lastStart)
        allelesHere.clear();
    else if (block)
        failRecord(ev, "is a reference block at the position of the record before it");
    // Each allele an entry "\tREF\tALT\t": REF and ALT hold no tab and are
    // not empty, so an entry matches only an entry. The record is held to
    // the records before it, not to itself.
    const size_t before = allelesHere.size();
    // The last allele has no comma after it, so comma becomes the size of ALT and from ends one
    // past it, which stops the loop.
    for (size_t from = 0; from <= alt.size();) {
        size_t comma = alt.find(',', from);
        if (comma == std::string_view::npos) comma = alt.size();
        const std::string_view allele = alt.substr(from, comma - from);
        from = comma + 1;
        // <NON_REF> and a spanning deletion's "*" stand for no allele of
        // their own.
        if (allele.empty() || allele == "*" || allele.front() == '<') continue;
        const size_t mark = allelesHere.size();
        allelesHere.append(1, '\t').append(ref).append(1, '\t').append(allele).append(1, '\t');
        // Finds the first place where the entry occurs. A place before `before` belongs to an
        // earlier record; a later one is the entry itself or a repeat within this record, which is
        // let through.
        const size_t seen = allelesHere.find(allelesHere.data() + mark, 0, allelesHere.size() - mark);
        if (seen < before)
            failRecord(ev, "repeats the allele " + std::string(ref) + ">" + std::string(allele) +
                               " of a record before it at the same position");
    }
    // Remembered only after the record has passed, for the overlap test of the records that
    // follow.
    if (block) {
        blockStart = ev.start;
        blockEnd = ev.end;
    }
}

// Checks one record against the one before it and against the reference. The reference part is
// left out when there is no reference or the contig's length is unknown.
void VCFCache::checkRecord(const Event& ev, long lineOffset) {
    if (lastStart >= 0 && ev.start < lastStart)
        failRecord(ev, "is out of order after " + std::string(ev.chrom()) + ":" + std::to_string(lastStart + 1));
    if (gvcf) checkGvcfLayout(ev);
    lastStart = ev.start;
    if (!reference || contigLength < 0) return;
    if (ev.start >= contigLength || ev.end > contigLength)
        failRecord(ev, "lies past the end of contig " + std::string(ev.chrom()) + " of length " +
                           std::to_string(contigLength) + " in the reference");
    const char* ref = ev.column(Event::REF);
    const size_t n = strlen(ref);
    // A REF with anything but letters in it is not compared.
    for (size_t i = 0; i < n; ++i)
        if (!isalpha((unsigned char)ref[i])) return;
    const int64_t from = ev.start, to = from + int64_t(n);
    // The reference is fetched ahead, so the sorted records that follow mostly find their bases
    // here. A 3-base REF at 10000 loads 10000..14096, less if the contig ends earlier.
    if (from < refBlockStart || to > refBlockEnd) {
        const int64_t want = std::min(contigLength, from + std::max<int64_t>(kRefBlockBases, to - from));
        if (refBlock.size() < size_t(want - from)) refBlock.resize(size_t(want - from));
        const int got = reference->fetch(ev.chrom(), uint32_t(from), uint32_t(want), refBlock.data());
        if (got != want - from)
            throw std::runtime_error(errorMessage("Failed to read the reference at %s:%ld for vcf file %s\n",
                                                  ev.chrom(), long(from + 1), path.c_str()));
        refBlockStart = from;
        refBlockEnd = want;
    }
    const char* bases = refBlock.data() + (from - refBlockStart);
    for (size_t i = 0; i < n; ++i)
        if (plainBase(ref[i]) && plainBase(bases[i]) && (ref[i] & 0xDF) != bases[i]) {
            const std::string what =
                "has REF " + std::string(ref) + " where the reference has " + std::string(bases, n);
            if (refMismatchIsError) failRecord(ev, what);
            countMismatch(ev, lineOffset, what);
            return;
        }
}

void VCFCache::countMismatch(const Event& ev, long lineOffset, const std::string& what) {
    if (!refMismatches || contigRank < 0) return;
    RefMismatches& m = *refMismatches;
    const RefMismatches::Place place{contigRank, ev.start};
    // The tally is shared between a cache and its copies, which may work in different threads.
    std::lock_guard<std::mutex> lock(m.mutex);
    // Past the bound the count stops, but the first is still looked for.
    if (m.count < kMaxCountedMismatches) {
        if (m.offsets.size() <= size_t(contigRank)) m.offsets.resize(size_t(contigRank) + 1);
        // A record can be read more than once, by several copies or after a seek back. Its line
        // offset identifies it, so a repeat is not counted again.
        if (!m.offsets[size_t(contigRank)].insert(lineOffset).second) return;
        ++m.count;
        // No more records will be counted, so the offsets are no longer needed and their memory is
        // given up.
        if (m.count == kMaxCountedMismatches) m.offsets = {};
    }
    // The smallest place wins rather than the first to arrive, so the record named in the warning
    // does not depend on how threads interleave.
    if (m.first.empty() || place < m.place) {
        m.place = place;
        m.first = std::string(ev.chrom()) + ":" + std::to_string(int64_t(ev.start) + 1) + " " + what;
    }
}

void VCFCache::openFile(const GenomeIndex::Param& param, Parts parts) {
    // Known by its content, not its name: an index addresses BGZF blocks or
    // plain bytes, nothing else.
    const char* content = fileContent(path.c_str());
    const bool gzName = hasGzExtension(path.c_str());
    if (content && strcmp(content, "gzip") == 0)
        throw std::runtime_error(
            errorMessage("vcf file %s is gzip-compressed but not bgzip-compressed, which its index cannot address: "
                         "recompress it with bgzip\n",
                         path.c_str()));
    if (content && strcmp(content, "plain") == 0 && gzName) {
        // An empty file holds no text at all: that is its reason.
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_size == 0)
            throw std::runtime_error(errorMessage("Empty vcf file %s\n", path.c_str()));
        throw std::runtime_error(
            errorMessage("vcf file %s is named .gz but holds plain text: compress it with bgzip\n", path.c_str()));
    }
    if (const char* compression = unreadCompressionOfContent(content))
        throw std::runtime_error(errorMessage("vcf file %s is %s-compressed, which is not read: give it bgzipped\n",
                                              path.c_str(), compression));
    // BGZF read by position, or plain text, as the content says.
    handle.reset(openToReadOrErrno(path, ReadRole(readkind::kVcf)));
    if (!handle)
        throw std::runtime_error(errorMessage("Failed to open vcf file %s: %s\n", path.c_str(), strerror(errno)));
    char head[1024];
    ssize_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the buffer is full or
    // the file ends. The last byte is left for the NUL.
    while (got < 1023) {
        ssize_t n = handle->read(head + got, 1023 - got);
        if (n < 0)
            throw std::runtime_error(
                errorMessage("Failed to read vcf file %s: %s\n", path.c_str(), handle->strerror()));
        if (n == 0) break;
        got += n;
    }
    if (got == 0) throw std::runtime_error(errorMessage("Empty vcf file %s\n", path.c_str()));
    head[got] = '\0';
    int major = 0, minor = 0;
    if (!readFileFormat(head, major, minor))
        throw std::runtime_error(errorMessage("Unrecognized format for vcf file %s\n", path.c_str()));
    if (major != 4)
        throw std::runtime_error(
            errorMessage("Unsupported format v%d.%d for vcf file %s\n", major, minor, path.c_str()));
    // Needed before any record is parsed, since it sets headerColumns. It goes back to the start
    // of the file itself.
    readColumns(parts);
    ownedIndex.reset(openGenomeIndex(path.c_str(), param));
    index = ownedIndex.get();
    if (!index->load(path.c_str()))
        throw std::runtime_error(errorMessage("Failed to load index for %s\n", path.c_str()));
    dataSize = handle->size();
    // For BGZF, offsets are virtual: the block's place in the file in the upper bits and the byte
    // within the unpacked block in the lower 16.
    virtualOffsets = dynamic_cast<BGZFHandle*>(handle.get()) != nullptr;
}

void VCFCache::checkChunks(const std::vector<Chunk>& chunks) const {
    // Without a known size there is nothing to compare the offsets with.
    if (dataSize < 0) return;
    for (const Chunk& c : chunks) {
        // Only the block's place in the file can be held against the file size. A virtual offset
        // of 5000 * 65536 + 20 reaches to byte 5000.
        const int64_t reach = virtualOffsets ? int64_t(uint64_t(c.second) >> 16) : c.second;
        if (reach > dataSize) pastTheData(c.second);
    }
}

std::string VCFCache::indexFile() const { return index && !index->file.empty() ? index->file : path + ".tbi"; }

// Always throws. It decides which of two errors fits: an index made for another file, or data that
// was cut short.
void VCFCache::pastTheData(int64_t offset) const {
    // A file cut after it was indexed lacks its BGZF end-of-file marker, or
    // (plain text) ends inside a line; a complete file that ends before the
    // index's offset is not the file the index was made for.
    bool complete = false;
    if (auto* b = dynamic_cast<BGZFHandle*>(handle.get())) {
        complete = b->checkEOF() == 1;
    } else if (dataSize > 0) {
        const long here = handle->seek(0, SEEK_CUR);
        char last = 0;
        complete =
            here >= 0 && handle->seek(dataSize - 1, SEEK_SET) >= 0 && handle->read(&last, 1) == 1 && last == '\n';
        // Puts the handle back where it was before the last byte was read.
        if (here >= 0) handle->seek(here, SEEK_SET);
    }
    if (complete)
        throwIndexMismatch(indexFile(), path, pastTheEnd(virtualOffsets ? uint64_t(offset) >> 16 : uint64_t(offset)));
    throw std::runtime_error(errorMessage("Failed to read vcf file %s: %s\n", path.c_str(),
                                          "its index points past the end of the data; the file is probably "
                                          "truncated"));
}

// A copy borrows the parent's index, mismatch tally and statistics through plain pointers, so the
// parent has to outlive it. The cloned handle gives it a file position of its own, and the
// reference is the caller's, as a cache opened by path sets none here.
VCFCache::VCFCache(const VCFCache& parent, FastaReference* ref)
    : path(parent.path),
      index(parent.index),
      isCopy(true),
      ownBlockSize(parent.ownBlockSize),
      headerColumns(parent.headerColumns),
      dataSize(parent.dataSize),
      virtualOffsets(parent.virtualOffsets),
      gvcf(parent.gvcf),
      reference(ref),
      refMismatchIsError(parent.refMismatchIsError),
      refMismatches(parent.refMismatches) {
    stats.maxBlockSize = settings.blockSize;
    parentStats = const_cast<Stats*>(&parent.stats);
    handle.reset(parent.handle->clone());
    if (!handle)
        throw std::runtime_error(
            errorMessage("Failed to open vcf file %s: %s\n", path.c_str(), parent.handle->strerror()));
}

VCFCache::~VCFCache() {
    // Comes first, because it also adds the dropped records and the block count to the statistics
    // reported below.
    dropAll();
    // Only the cache that was opened by path owns the tally, so the warning covers its copies too
    // and appears once per file.
    if (ownMismatches && ownMismatches->count > 0)
        printMessage("Warning: vcf file %s has %s%lu records whose REF is not the reference's, the first at %s\n",
                     displayName(path).c_str(), ownMismatches->count >= kMaxCountedMismatches ? "at least " : "",
                     (unsigned long)ownMismatches->count, ownMismatches->first.c_str());
    if (current && index) index->releaseContigIndex(current);
    current = nullptr;
    handle.reset();
    if (settings.dumpStat) {
        if (isCopy && parentStats) {
            // Copies may end in different threads and all add to the same parent.
            std::lock_guard<std::mutex> lock(statsMutex);
            parentStats->fills += stats.fills;
            parentStats->seeks += stats.seeks;
            parentStats->records += stats.records;
            parentStats->skipped += stats.skipped;
            parentStats->dropped += stats.dropped;
            parentStats->fetched += stats.fetched;
            parentStats->maxBlocks = std::max(parentStats->maxBlocks, stats.maxBlocks);
            parentStats->maxBlockSize = std::max(parentStats->maxBlockSize, stats.maxBlockSize);
        } else if (!isCopy) {
            printMessage(
                "stat: %lu/%lu fills/seeks %lu/%lu/%lu/%lu records/skipped/dropped/fetched %lu/%lu/%lu cbs/cbn/cbz "
                "%s\n",
                (unsigned long)stats.fills, (unsigned long)stats.seeks, (unsigned long)stats.records,
                (unsigned long)stats.skipped, (unsigned long)stats.dropped, (unsigned long)stats.fetched,
                (unsigned long)std::max<uint64_t>(stats.maxBlockSize, settings.blockSize),
                (unsigned long)stats.maxBlocks, (unsigned long)pooledBlocksAllocated.load(), displayName(path).c_str());
        }
    }
}

void VCFCache::failRead() {
    throw std::runtime_error(errorMessage("Failed to read vcf file %s, %s\n", path.c_str(), handle->strerror()));
}

void VCFCache::seekTo(int64_t offset) {
    if (handle->seek(offset, SEEK_SET) < 0) failRead();
    stats.seeks++;
}

// Goes to an offset taken from the index and checks that a line really starts there, so that an
// index made for another file is reported instead of being read as damaged records.
void VCFCache::seekToIndexed(int64_t offset) {
    const uint64_t at = uint64_t(offset);
    auto* bgzf = virtualOffsets ? dynamic_cast<BGZFHandle*>(handle.get()) : nullptr;
    const std::string where =
        bgzf ? "offset " + std::to_string(at >> 16) + " (byte " + std::to_string(at & 0xffff) + " of its block)"
             : "offset " + std::to_string(at);
    // The byte before a line's start ends the line before it (within the
    // block; a line that starts its block is taken as it is).
    const bool lineBefore = bgzf ? (at & 0xffff) > 0 : at > 0;
    // One byte early, to look at the end of the previous line. For BGZF this works only inside a
    // block, because taking 1 from a byte offset of 0 would change the block address.
    if (handle->seek(long(lineBefore ? at - 1 : at), SEEK_SET) < 0) failRead();
    if (bgzf) {
        switch (bgzf->landing()) {
            case BGZFHandle::Landing::kAtData:
                break;
            case BGZFHandle::Landing::kNoBlock:
                throwIndexMismatch(indexFile(), path, notABlockStart(at >> 16));
            case BGZFHandle::Landing::kPastBlock:
                throwIndexMismatch(indexFile(), path, where + " lies past the data of its block");
            case BGZFHandle::Landing::kFailed:
                failRead();
        }
    }
    if (lineBefore) {
        char before = 0;
        const ssize_t got = handle->read(&before, 1);
        if (got < 0) failRead();
        if (got != 1 || before != '\n') throwIndexMismatch(indexFile(), path, where + " is not the start of a line");
    }
    // A second seek to the offset itself; only this one is counted in the statistics.
    seekTo(offset);
    // The index promises a record there: the data must not end.
    char first = 0;
    const ssize_t got = handle->read(&first, 1);
    if (got < 0) failRead();
    if (got == 0) pastTheData(offset);
    // The probe consumed one byte of the record, so the handle goes back to the line's start.
    if (handle->seek(offset, SEEK_SET) < 0) failRead();
}

// Keeps the file position, because fill() may later read on from where it stopped.
void VCFCache::readHeader(VCFHeader& header) {
    long here = handle->seek(0, SEEK_CUR);
    if (here < 0 || handle->seek(0, SEEK_SET) < 0) failRead();
    header.read(handle.get());
    if (handle->error() || handle->seek(here, SEEK_SET) < 0) failRead();
}

// Returns the file's first record, or null if there is none. The event sits at the front of buffer
// with its text behind it, so the result is valid only until the caller changes or frees the
// buffer. The file position is restored.
const VCFCache::Event* VCFCache::readFirstRecord(VCFHeader& header, std::vector<char>& buffer) {
    long here = handle->seek(0, SEEK_CUR);
    if (here < 0 || handle->seek(0, SEEK_SET) < 0) failRead();
    header.read(handle.get());
    const size_t eventSize = sizeof(Event);
    if (buffer.size() < (size_t)settings.blockSize) buffer.resize(settings.blockSize);
    const Event* found = nullptr;
    size_t have = 0;
    for (;;) {
        // Worked out anew on each pass, since growing the buffer may have moved it.
        char* text = buffer.data() + eventSize;
        // One byte is held back from the read, so the buffer is never filled to its last byte.
        size_t room = buffer.size() - eventSize - have - 1;
        ssize_t got = handle->read_until(text + have, room, '\n');
        if (got < 0) failRead();
        if (got == 0) {
            if (have > 0) throw std::runtime_error(errorMessage("Truncated vcf file %s\n", path.c_str()));
            break;
        }
        have += got;
        if (text[have - 1] != '\n') {
            if ((size_t)got < room) continue;  // a short read: the next one tells whether the file ends here
            if (buffer.size() >= (size_t)settings.maxRecordSize)
                throw std::runtime_error(errorMessage("Cannot handle vcf lines longer than %ld in file %s\n",
                                                      (long)(buffer.size() - 48), path.c_str()));
            // Doubles up to the record limit; the part already read stays in place and reading
            // goes on behind it.
            buffer.resize(std::min<size_t>(buffer.size() * 2, settings.maxRecordSize));
            continue;
        }
        if (text[0] == '#') {
            // A header line is dropped by starting again at the front of the text area.
            have = 0;
            continue;
        }
        text[have - 1] = '\0';
        Event ev;
        parseEvent(text, have - 1, ev);
        // Parsed only after the last resize, so the event's line pointer still refers to this
        // buffer when it is copied to the front.
        memcpy(buffer.data(), &ev, eventSize);
        found = reinterpret_cast<const Event*>(buffer.data());
        break;
    }
    if (handle->seek(here, SEEK_SET) < 0) failRead();
    return found;
}

const std::vector<Contig>* VCFCache::chooseContigSet(const std::map<std::string, std::vector<Contig>>& sets) const {
    if (sets.empty()) return nullptr;
    // A single set is taken without comparing names, even if none of them is in the index.
    if (sets.size() == 1) return &sets.begin()->second;
    const std::vector<Contig>* best = nullptr;
    size_t bestShared = 0;
    for (const auto& [assembly, list] : sets) {
        size_t shared = 0;
        for (const Contig& c : list)
            if (index->indices.count(c.name)) ++shared;
        // Only a larger overlap replaces the choice, so a tie stays with the assembly that sorts
        // first.
        if (!best || shared > bestShared) {
            best = &list;
            bestShared = shared;
        }
    }
    return best;
}

// Prints each mismatch and goes on, so that one run shows them all, and returns false if there was
// an error. A record past the end of its contig throws instead.
bool VCFCache::checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& refContigs,
                                  const std::map<std::string, int>& refByName, bool reportMissing,
                                  bool warnOffReference) {
    auto sets = header.getContigs(path.c_str());
    const std::vector<Contig>* set = chooseContigSet(sets);
    bool failed = false;
    // Records on a contig the reference lacks are never read: an error where
    // such contigs are, a warning with their count where they may be.
    std::string skipped;
    int skippedCount = 0;
    for (const Contig& c : index->contigs) {
        // Contigs that are merely listed in the index, without records, are no problem here.
        if (refByName.count(c.name) || !holdsRecords(c.name)) continue;
        if (reportMissing) {
            printMessage(errorFormat("Contig %s from the vcf file %s is not present in the reference\n"), c.name,
                         displayName(path).c_str());
            failed = true;
        } else if (++skippedCount <= 5) {
            skipped += std::string(skippedCount > 1 ? ", " : "") + c.name;
        }
    }
    if (skippedCount > 5) skipped += ", ...";
    if (skippedCount && warnOffReference)
        printMessage("Warning: vcf file %s has records on %d contigs the reference lacks (%s); they are not read\n",
                     displayName(path).c_str(), skippedCount, skipped.c_str());
    // Records past a contig's end belong to no window of the traversal; the
    // index tells where they would be. A file of contigs of other sizes has
    // failed already.
    auto checkEnds = [&] {
        if (failed) return;
        for (const Contig& c : index->contigs) {
            auto it = refByName.find(c.name);
            // A length of 0 or less is not a known length, so such a contig is not checked.
            if (it != refByName.end() && refContigs[it->second].length > 0)
                checkNothingPast(c.name, refContigs[it->second].length);
        }
    };
    if (!set || set->empty()) {
        checkEnds();
        return !failed;
    }
    bool matched = false;
    for (const Contig& c : *set) {
        auto it = refByName.find(c.name);
        if (it == refByName.end()) {
            // Contigs with records were reported by the loop over the index above, so only those
            // without records are named here and none is printed twice.
            if (reportMissing && !holdsRecords(c.name)) {
                printMessage(errorFormat("Contig %s from the vcf file %s is not present in the reference\n"), c.name,
                             displayName(path).c_str());
                failed = true;
            }
            continue;
        }
        // A length of -1 means the header gave none, which is accepted as a match.
        if (c.length == -1 || c.length == refContigs[it->second].length) {
            matched = true;
        } else {
            printMessage(errorFormat("Contig %s has a different size in the vcf file %s than in the reference\n"),
                         c.name, displayName(path).c_str());
            failed = true;
        }
    }
    if (!matched)
        printMessage("Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
                     displayName(path).c_str());
    checkEnds();
    return !failed;
}

// Judges by the contig's indexed range alone, without reading any data.
bool VCFCache::holdsRecords(const char* contig) {
    GenomeIndex::ContigIndex* ci = index->getContigIndex(contig);
    if (!ci) return false;
    GenomeIndex::ContigIndexRelease release{index, ci};
    return ci->endOffset > ci->startOffset;
}

// Passes f the contig's records from the first indexed chunk that may hold `from`, reading past
// the cache and putting the file position back afterwards. An index lookup may begin before
// `from`, so f has to test the positions itself.
template <class F>
void VCFCache::scanContig(const char* contig, uint32_t from, F&& f) {
    GenomeIndex::ContigIndex* ci = index->getContigIndex(contig);
    if (!ci) return;
    GenomeIndex::ContigIndexRelease release{index, ci};
    std::vector<Chunk> chunks;
    if (!ci->query(from, INT32_MAX, &chunks) || chunks.empty()) return;
    checkChunks(chunks);
    const long here = handle->seek(0, SEEK_CUR);
    if (here < 0) failRead();
    // Seeks once and then reads straight through to the end of the last chunk, including anything
    // between chunks.
    seekToIndexed(chunks.front().first);
    std::vector<char> line(256);
    for (;;) {
        const long at = handle->seek(0, SEEK_CUR);
        if (at < 0) failRead();
        if (at >= chunks.back().second) break;
        size_t have = 0;
        for (;;) {
            // At least two bytes must be free: one for text and one for the NUL.
            if (line.size() - have < 2) line.resize(line.size() * 2);
            const ssize_t got = handle->read_until(line.data() + have, line.size() - have - 1, '\n');
            if (got < 0) failRead();
            have += size_t(got);
            // Reading nothing ends the line too, so a last line without a newline is still parsed.
            if (got == 0 || line[have - 1] == '\n') break;
            if (line.size() > size_t(settings.maxRecordSize))
                throw std::runtime_error(
                    errorMessage("Cannot handle vcf lines longer than %d in file %s\n", int(have), path.c_str()));
        }
        if (have == 0) break;
        if (line[have - 1] == '\n') --have;
        line[have] = '\0';
        if (line[0] == '#') continue;
        Event ev;
        parseEvent(line.data(), have, ev);
        if (strcmp(ev.chrom(), contig) != 0) break;
        f(ev);
    }
    if (handle->seek(here, SEEK_SET) < 0) failRead();
}

void VCFCache::checkNothingPast(const char* contig, int64_t length) {
    // Positions are limited to INT32_MAX, so no record can lie past such a contig.
    if (length >= INT32_MAX) return;
    scanContig(contig, uint32_t(length), [&](const Event& ev) {
        // Both ends are tested, as a record may start inside and reach out. For length 1000, a
        // record over 999..1000 passes and one over 999..1001 fails.
        if (ev.start >= length || ev.end > length)
            failRecord(ev, "lies past the end of contig " + std::string(contig) + " of length " +
                               std::to_string(length) + " in the reference");
    });
}

void VCFCache::forEachRecordOffReference(const std::map<std::string, int>& refByName,
                                         const std::function<void(const Event&)>& f) {
    for (const Contig& c : index->contigs)
        if (!refByName.count(c.name) && holdsRecords(c.name)) scanContig(c.name, 0, f);
}

bool VCFCache::checkContigs(const std::vector<Contig>& refContigs, const std::map<std::string, int>& refByName,
                            bool reportMissing, bool warnOffReference) {
    VCFHeader header;
    readHeader(header);
    return checkHeaderContigs(header, refContigs, refByName, reportMissing, warnOffReference);
}

const std::vector<Contig>& VCFCache::getContigs() {
    // A first length of 0 means the lengths have not been filled in yet. Copies return the list as
    // it is, because they share the index and must not change it.
    if (isCopy || index->contigs.empty() || index->contigs.front().length != 0) return index->contigs;
    VCFHeader header;
    readHeader(header);
    auto sets = header.getContigs(path.c_str());
    const std::vector<Contig>* set = chooseContigSet(sets);
    std::vector<Contig> list = index->contigs;
    for (Contig& c : list) {
        // Stays -1 for a contig that the header does not name, which also marks the list as filled
        // for the next call.
        c.length = -1;
        if (set)
            for (const Contig& h : *set)
                if (strcmp(h.name, c.name) == 0) {
                    c.length = h.length;
                    break;
                }
    }
    index->setContigs(list);
    return index->contigs;
}

void VCFCache::setCacheBlockSize(unsigned n) {
    // Allowed only while nothing is cached; otherwise the program stops.
    if (head != nullptr) {
        printMessage("%s:%d: Assertion `%s' failed.\n", __FILE__, __LINE__, "((&cache)->stqh_first == __null)");
        abort();
    }
    int64_t size = 1;
    while (size <= (int64_t)n) size <<= 1;
    // The size is the next power of two above n, so 20000 gives 32768. A result not above the
    // pooled size sets 0, which means pooled blocks: with the default of 16384, n = 10000 does so.
    ownBlockSize = size > settings.blockSize && size <= INT32_MAX ? (int32_t)size : 0;
}

// Makes a contig current and forgets everything cached for the previous one; a null name leaves no
// contig, and fill() then reads nothing. Asking for the contig that is already current keeps the
// cache.
void VCFCache::setContig(const char* name) {
    GenomeIndex::ContigIndex* next = name ? index->getContigIndex(name) : nullptr;
    if (next == current) {
        // Borrowed twice: give the second borrow back.
        if (next) index->releaseContigIndex(next);
        return;
    }
    dropAll();
    windowBegin = filledTo = 0;
    // Forces the next fill() to go through the index instead of reading on from the old contig's
    // position.
    sequential = false;
    forgetOrder();
    // The cached bases belong to the old contig and would otherwise match by position alone.
    refBlockStart = refBlockEnd = 0;
    // Unless the reference's index lists the contig, -1 stays and checkRecord leaves out the
    // reference checks.
    contigLength = -1;
    contigRank = -1;
    if (name)
        for (size_t i = 0; i < index->contigs.size(); ++i)
            if (strcmp(index->contigs[i].name, name) == 0) contigRank = int(i);
    if (reference && name && reference->fastaIndex()) {
        const auto& entries = reference->fastaIndex()->entries;
        if (auto it = entries.find(name); it != entries.end()) contigLength = it->second.length;
    }
    GenomeIndex::ContigIndex* old = current;
    current = next;
    // Released only after current points to the new contig.
    if (old) index->releaseContigIndex(old);
}

TextBlock* VCFCache::newBlock() {
    // ownBlockSize is 0 until a larger size is asked for or a long line needs one. Blocks of that
    // size bypass the pool.
    if (ownBlockSize == 0) return takePooledBlock();
    stats.maxBlockSize = std::max<uint64_t>(stats.maxBlockSize, ownBlockSize);
    return initBlock(malloc(ownBlockSize), ownBlockSize);
}

void VCFCache::releaseBlock(TextBlock* b) { returnBlock(b); }

void VCFCache::appendBlock(TextBlock* b) {
    b->next = nullptr;
    if (tail)
        tail->next = b;
    else
        head = b;
    tail = b;
    ++blockCount;
}

// Empties the cache. The events go together with the blocks, because they point into the blocks'
// text.
void VCFCache::dropAll() {
    stats.maxBlocks = std::max<uint64_t>(stats.maxBlocks, blockCount);
    // Counts the records read ahead of the requested range that are now thrown away.
    for (const Event& ev : events)
        if (ev.start >= 0 && (Locus)ev.start >= filledTo) stats.dropped++;
    events.clear();
    while (head) {
        TextBlock* b = head;
        head = b->next;
        returnBlock(b);
    }
    tail = nullptr;
    blockCount = 0;
}

void VCFCache::advance(Locus begin, Locus end) {
    // The window moved back and the records there may be gone, so the cache starts over through
    // the index.
    if (begin < windowBegin) {
        dropAll();
        windowBegin = begin;
        filledTo = 0;
        sequential = false;
        // An end of 0 only resets the window and reads nothing.
        if (end == 0) return;
        fill(begin, end, 0);
    } else {
        if (begin > windowBegin) {
            // A block can go once its longest-reaching record ends at or before the window. The
            // loop stops at the first block that reaches further, even if later ones could go.
            while (head && head->maxEnd <= begin) {
                TextBlock* b = head;
                // Events are in the order of the blocks, so those whose text lies in this block
                // are all at the front of the queue.
                const char* lo = b->data();
                const char* hi = lo + b->used;
                while (!events.empty() && events.front().line >= lo && events.front().line < hi) events.pop_front();
                head = b->next;
                if (!head) tail = nullptr;
                --blockCount;
                returnBlock(b);
            }
            windowBegin = begin;
        }
        if (filledTo >= end) return;
        Locus start = begin;
        // Reading across a short gap is preferred to a seek. With filledTo at 10000 and a minimum
        // skip of 2000, a begin of 11500 reads on from 10000, while 12500 goes through the index.
        if (filledTo != 0 && (uint64_t)begin < (uint64_t)filledTo + (uint64_t)settings.minSkip) start = filledTo;
        fill(start, end, filledTo);
    }
    if (!events.empty())
        filledTo = std::max<int64_t>(end, events.back().start);
    else
        filledTo = end;
}

// Reads records into the cache until one starts at or past end. It either continues where the last
// call stopped, which needs begin equal to continueFrom, or empties the cache and looks the range
// up in the index.
void VCFCache::fill(Locus begin, Locus end, Locus continueFrom) {
    if (!current) return;
    stats.fills++;
    long pos = handle->seek(0, SEEK_CUR);
    if (pos < 0) failRead();
    std::vector<Chunk> chunks;
    bool continuing = sequential && begin == continueFrom;
    if (continuing) {
        // The handle already stands behind the last record read, so one chunk from here to the end
        // of the contig is enough.
        chunks.emplace_back(pos, current->endOffset);
    } else {
        sequential = false;
        // After a seek the same records may be read again, so cached ones would appear twice or
        // out of order.
        dropAll();
        if (!current->query(begin, end, &chunks) || chunks.empty()) return;
        checkChunks(chunks);
        seekToIndexed(chunks[0].first);
        pos = chunks[0].first;
    }
    size_t ck = 0;
    bool firstRecord = true;
    int64_t cursor = begin;

    // The working block: the tail of the list while it has room for a
    // short line, else a new one that joins the list once it holds records.
    TextBlock* blk = tail;
    bool inList = blk != nullptr;
    if (!blk || blk->capacity - blk->used < 64) {
        blk = newBlock();
        inList = false;
    }
    // Settles the working block on each way out, exceptions included: it joins the list if it
    // holds records and is given back if not. The members are references, so they follow blk and
    // inList as they change below.
    struct Finish {
        VCFCache* self;
        TextBlock*& blk;
        bool& inList;
        ~Finish() {
            if (!blk || inList) return;
            if (blk->used > 0)
                self->appendBlock(blk);
            else
                returnBlock(blk);
        }
    } finish{this, blk, inList};

    // cursor is the start of the last record read, so the first record at or past end is still
    // taken in before the loop ends.
    while (cursor < (int64_t)end && ck < chunks.size()) {
        if (pos >= chunks[ck].second) {
            ++ck;
            while (ck < chunks.size() && chunks[ck].second <= pos) ++ck;
            if (ck == chunks.size()) break;
            // Seeks only over a real gap; when the next chunk starts at or before pos, reading
            // simply goes on.
            if (pos < chunks[ck].first) {
                seekToIndexed(chunks[ck].first);
                pos = chunks[ck].first;
            }
        }
        // Read one line at the block's free space.
        int64_t have = 0;
        char* line = nullptr;
        for (;;) {
            // The line goes straight behind the committed text, with one byte of the block kept
            // back. Nothing is committed until used is raised at the end of the loop.
            int64_t room = (int64_t)blk->capacity - blk->used - have - 1;
            ssize_t got = room > 0 ? handle->read_until(blk->data() + blk->used + have, room, '\n') : 0;
            if (got < 0) failRead();
            if (room > 0 && got == 0) {
                if (have > 0) throw std::runtime_error(errorMessage("Truncated vcf file %s\n", path.c_str()));
                break;  // end of file
            }
            have += got;
            char* at = blk->data() + blk->used;
            if (have > 0 && at[have - 1] == '\n') {
                line = at;
                break;
            }
            if (got < room) continue;  // a short read: the next one tells whether the file ends here
            // The line fills the free space: move it to a new block, larger
            // when it alone filled this one.
            int64_t inUse = ownBlockSize ? ownBlockSize : settings.blockSize;
            if (blk->used == 0) {
                if (inUse >= settings.maxRecordSize)
                    throw std::runtime_error(
                        errorMessage("Cannot handle vcf lines longer than %d in file %s\n", (int)have, path.c_str()));
                // An empty block was too small for this line alone, so this and later blocks
                // double in size, from 16384 to 32768 for example, up to the record limit.
                ownBlockSize = (int32_t)std::min<int64_t>(2 * inUse, settings.maxRecordSize);
            }
            TextBlock* nb = newBlock();
            if (nb->capacity - 1 <= have) {
                returnBlock(nb);
                throw std::runtime_error(
                    errorMessage("Cannot handle vcf lines longer than %d in file %s\n", (int)have, path.c_str()));
            }
            // Moves the part already read; have keeps its value, so the next read appends to it in
            // the new block.
            memcpy(nb->data(), at, have);
            // The old block joins the list if it holds records and is given back otherwise. One
            // that is already in the list stays there.
            if (!inList) {
                if (blk->used > 0)
                    appendBlock(blk);
                else
                    returnBlock(blk);
            }
            blk = nb;
            inList = false;
        }
        if (!line) break;
        line[have - 1] = '\0';
        long after = handle->seek(0, SEEK_CUR);
        if (after < 0) failRead();
        // The offset where this line began is needed for messages, for counting mismatches and as
        // the start of the sequential chunk below.
        long lineStart = pos;
        pos = after;
        // used was not raised, so the next line overwrites this one.
        if (line[0] == '#') continue;
        stats.records++;
        Event ev;
        parseEvent(line, have - 1, ev);
        // The index's chunks of a contig hold only that contig's records.
        if (current->name != ev.chrom())
            throwIndexMismatch(indexFile(), path,
                               "the record at offset " +
                                   std::to_string(virtualOffsets ? uint64_t(lineStart) >> 16 : uint64_t(lineStart)) +
                                   " lies on contig " + escapeControlChars(ev.chrom()) + ", not on " +
                                   escapeControlChars(current->name));
        // After a seek the index may start reading before records already
        // seen, so order is judged from the first record read there.
        if (!sequential) forgetOrder();
        checkRecord(ev, lineStart);
        if (!sequential) {
            // The first record after the seek already lies past the range, so nothing is cached
            // and sequential stays false; the next call goes through the index again.
            if ((int64_t)ev.start >= (int64_t)end) {
                stats.dropped++;
                return;
            }
            // From the first usable record on, the index's chunks are replaced by one that runs to
            // the end of the contig, so later calls can read on without a lookup.
            chunks.assign(1, Chunk(lineStart, current->endOffset));
            ck = 0;
            sequential = true;
        } else if (continuing && firstRecord && (int64_t)ev.end <= (int64_t)continueFrom) {
            throw std::runtime_error(errorMessage("Unsorted vcf file %s\n", path.c_str()));
        }
        firstRecord = false;
        cursor = ev.start;
        // The record ends before the window. It is passed over, and its text space is used again
        // because used stays as it was.
        if ((int64_t)ev.end <= (int64_t)windowBegin) {
            stats.skipped++;
            continue;
        }
        blk->minStart = std::min<uint32_t>(blk->minStart, (uint32_t)std::max(ev.start, 0));
        blk->maxEnd = std::max<uint32_t>(blk->maxEnd, (uint32_t)std::max(ev.end, 0));
        // Commits the line's text, including its NUL; until here the bytes counted as free.
        blk->used += (int32_t)have;
        events.push_back(ev);
    }
}

// Adds pointers to the cached records that overlap [begin, end) to out, without clearing it. They
// point into the cache and must not be used after a later advance() or setContig().
void VCFCache::query(Locus begin, Locus end, std::vector<const Event*>& out) {
    size_t before = out.size();
    for (const Event& ev : events) {
        // Events are sorted by start, so none after this one can overlap. Their ends are not
        // sorted, which is why each remaining event is tested below.
        if ((int64_t)ev.start >= (int64_t)end) break;
        if ((int64_t)ev.end > (int64_t)begin) out.push_back(&ev);
    }
    stats.fetched += out.size() - before;
}

// Walks the items of INFO when the sample number is negative, otherwise the FORMAT keys side by
// side with the values of that sample. An index below 0 means the walk is over.
VCFCache::FieldIterator::FieldIterator(const Event* ev, int s) : event(ev), sample(s) {
    if (sample < 0) {
        key = value = ev->column(Event::INFO);
        keyLength = valueLength = 0;
        // An empty INFO column or "." has no items.
        next();
        return;
    }
    key = ev->column(Event::FORMAT);
    keyLength = 0;
    const char* col = ev->column(Event::SAMPLES);
    for (int k = 0; k < sample; ++k) {
        const char* tab = strchr(col, '\t');
        if (!tab) {
            // The line has fewer sample columns than asked for, so the iterator starts out
            // finished.
            index = -1;
            return;
        }
        col = tab + 1;
    }
    value = col;
    valueLength = 0;
    const char* tab = strchr(col, '\t');
    // Sample columns are still separated by tabs, not NULs, so the end of this one has to be kept
    // to stop values from running into the next.
    columnEnd = tab ? tab : col + strlen(col);
    next();
}

void VCFCache::FieldIterator::next() {
    if (index < 0) return;
    if (sample < 0) {
        // Goes on from the end of the previous item; one without a '=' has no value, so its key
        // marks that end.
        const char* p = value ? value + valueLength : key + keyLength;
        if (index > 0) {
            if (*p == '\0' || *p == '\t') {
                index = -1;
                return;
            }
            ++p;  // the ';'
        }
        if (*p == '\0' || *p == '\t') {
            index = -1;
            return;
        }
        const char* itemEnd = p;
        while (*itemEnd && *itemEnd != ';' && *itemEnd != '\t') ++itemEnd;
        // The search is limited to this item. "DP=10;DB" gives the key DP with the value 10, then
        // the key DB with a null value.
        const char* eq = static_cast<const char*>(memchr(p, '=', itemEnd - p));
        key = p;
        if (eq) {
            keyLength = (int32_t)(eq - p);
            value = eq + 1;
            valueLength = (int32_t)(itemEnd - value);
        } else {
            keyLength = (int32_t)(itemEnd - p);
            value = nullptr;
            valueLength = 0;
        }
        ++index;
        return;
    }
    const char* k = key + keyLength;
    if (index > 0) {
        if (*k == '\0' || *k == '\t') {
            index = -1;
            return;
        }
        ++k;  // the ':'
    }
    if (*k == '\0' || *k == '\t') {
        index = -1;
        return;
    }
    const char* keyEnd = k;
    while (*keyEnd && *keyEnd != ':' && *keyEnd != '\t') ++keyEnd;
    key = k;
    keyLength = (int32_t)(keyEnd - k);
    const char* v = value + valueLength;
    // A sample may leave out trailing values. With the keys GT:DP:GQ and the values "0/1:12", GQ
    // finds v already at columnEnd and gets an empty value.
    if (index > 0 && v < columnEnd && *v == ':') ++v;
    const char* valueEnd = v;
    while (valueEnd < columnEnd && *valueEnd != ':') ++valueEnd;
    value = v;
    valueLength = (int32_t)(valueEnd - v);
    ++index;
}

bool checkVcfContigs(const FastaReference* ref, const char* vcfPath, bool reportMissing, bool warnOffReference) {
    // Without a reference there is nothing to compare with, so the file passes without being
    // opened.
    if (!ref) return true;
    std::vector<Contig> list;
    std::map<std::string, int> byName;
    ref->getContigs(&list, &byName);
    // Opened just for this check and closed on return; errors in opening the file or its index are
    // thrown to the caller.
    VCFCache cache(vcfPath);
    return cache.checkContigs(list, byName, reportMissing, warnOffReference);
}
