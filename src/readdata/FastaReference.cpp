/*
 * Loads and saves FASTA indexes and uses them to read ranges of reference bases straight from an
 * uncompressed file. FastaReference::open rejects compressed input and a bad start of the file
 * before it looks for the index, then publishes the index pointer once load has succeeded; until
 * then fetch returns -1 and getContigs 0. A copy has a file handle of its own but borrows the
 * index of its source, so the owner of that index must outlive the copy and stay unopened
 * meanwhile. fetch turns base positions into file offsets and checks the line layout as it reads,
 * since the index alone does not prove that the offsets fit the file.
 */
#include "readdata/FastaReference.h"

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

// The numbers of an index line after its name: blank-separated decimal
// digits only (no sign, so no negative offset wraps around), each within
// `max`, and nothing after the fourth.
bool parseIndexNumbers(const char* p, uint64_t (&out)[4], const uint64_t (&max)[4]) {
    for (int k = 0; k < 4; ++k) {
        while (*p == '\t' || *p == ' ') ++p;
        // The blanks skipped above exclude the line end, so a line with fewer than four numbers
        // stops here: "10\t5\n" fails at k = 2.
        if (*p < '0' || *p > '9') return false;
        uint64_t v = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            v = v * 10 + uint64_t(*p - '0');
            if (v > max[k]) return false;
        }
        // Digits must end at a blank or at the line's end, so "12x" is refused instead of being
        // read as 12.
        if (*p != '\t' && *p != ' ' && *p != '\n' && *p != '\r' && *p != '\0') return false;
        out[k] = v;
    }
    while (*p == '\t' || *p == ' ' || *p == '\r' || *p == '\n') ++p;
    return *p == '\0';
}

// One past the last byte of the entry's bases.
uint64_t entryEnd(const FastaIndex::Entry& e) {
    // An empty contig may have a width of 0, so it must leave before the division below.
    if (e.length == 0) return e.offset;
    // Counts from the last base, not from the length, so that a missing final newline does not
    // matter. With offset 6, 60 bases in 61 bytes and length 120, last is 119 and the end is 61 +
    // 6 + 59 + 1 = 127; dividing 120 itself would give 128, one byte more than such a file may
    // have.
    const uint64_t last = e.length - 1;
    uint64_t end = 0;
    // An end that overflows becomes the largest value, which is past any file size load compares
    // it with.
    if (__builtin_mul_overflow(last / e.lineBases, uint64_t(e.lineBytes), &end) ||
        __builtin_add_overflow(end, e.offset + last % e.lineBases + 1, &end))
        return UINT64_MAX;
    return end;
}

}  // namespace

// ---- index ----

int FastaIndex::load(const char* faiPath, const char* fastaPath, int64_t fastaSize) {
    // Entries are added to what the index holds already, and those of the lines before a bad one
    // stay after a failure. open therefore loads into a fresh index and drops it on -1.
    std::unique_ptr<IOHandle> in(openToReadOrErrno(faiPath, ReadRole(readkind::kReferenceIndex)));
    if (!in) {
        printMessage(errorFormat("Failed to open FASTA index file %s: %s\n"), displayName(faiPath).c_str(),
                     std::strerror(errno));
        return -1;
    }
    // Reads of at most 4095 bytes; a longer line is taken as several lines.
    char buf[4096];
    int lineNo = 0;
    bool failed = false;
    for (;;) {
        ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
        if (n <= 0) break;
        buf[n] = 0;
        ++lineNo;
        // The first TAB parts the name from the numbers. An empty line has none and is malformed,
        // also at the end of the file.
        char* tab = std::strchr(buf, '\t');
        Entry e{};
        uint64_t v[4] = {};
        // A contig's bases are counted by 32-bit signed positions everywhere
        // else (Contig::length, BAM's l_ref): a longer one has no place.
        static const uint64_t kMax[4] = {uint64_t(INT32_MAX), uint64_t(INT64_MAX), UINT32_MAX, UINT32_MAX};
        // A line must hold its bases and something must hold a non-empty
        // contig: a width of 0 would divide by zero, more bases than bytes
        // would read the next line's terminator as a base.
        if (!tab || !parseIndexNumbers(tab + 1, v, kMax) || (v[0] > 0 && (v[2] == 0 || v[3] < v[2]))) {
            printMessage(errorFormat("FASTA: Malformed index entry at line %d\n"), lineNo);
            failed = true;
            break;
        }
        e.length = uint32_t(v[0]);
        e.offset = v[1];
        e.lineBases = uint32_t(v[2]);
        e.lineBytes = uint32_t(v[3]);
        // A negative size turns this check off. An end equal to the size passes: the last base may
        // be the file's last byte.
        if (fastaSize >= 0 && entryEnd(e) > uint64_t(fastaSize)) {
            printMessage(errorFormat("FASTA: Index entry at line %d lies past the end of %s\n"), lineNo,
                         fastaPath ? displayName(fastaPath).c_str() : "the FASTA file");
            failed = true;
            break;
        }
        // The name ends at the TAB or at its first non-graphic byte.
        size_t len = 0;
        while (buf + len < tab && std::isgraph(static_cast<unsigned char>(buf[len]))) ++len;
        // "chr1 text" before the TAB gives the name "chr1", so two lines that differ only after
        // the blank count as duplicates.
        std::string name(buf, len);
        if (entries.count(name)) {
            printMessage(errorFormat("FASTA: Duplicate index entry at line %d\n"), lineNo);
            failed = true;
            break;
        }
        // Taken before the name is appended, so it is the entry's position in names.
        e.index = int32_t(names.size());
        entries.emplace(name, e);
        names.push_back(std::move(name));
    }
    if (in->close() < 0) {
        printMessage(errorFormat("Failed to close file %s: %s\n"), displayName(faiPath).c_str(), in->strerror());
        return -1;
    }
    return failed ? -1 : 0;
}

int FastaIndex::save(const char* faiPath) const {
    std::unique_ptr<IOHandle> out(openIOHandle(faiPath, "w"));
    if (!out) {
        printMessage(errorFormat("Failed to create FASTA index file %s: %s\n"), displayName(faiPath).c_str(),
                     std::strerror(errno));
        return -1;
    }
    bool ok = true;
    // A short write is remembered and the loop goes on, so the file is still closed before -1 is
    // returned.
    for (const auto& [name, e] : entries) {
        std::string text = name + "\t" + std::to_string(e.length) + "\t" + std::to_string(e.offset) + "\t" +
                           std::to_string(e.lineBases) + "\t" + std::to_string(e.lineBytes) + "\n";
        if (out->write(text.data(), text.size()) != ssize_t(text.size())) ok = false;
    }
    // close stands first in the condition so that it runs after a failed write too.
    if (out->close() < 0 || !ok) {
        printMessage(errorFormat("Failed to close file %s: %s\n"), displayName(faiPath).c_str(), out->strerror());
        return -1;
    }
    return 0;
}

// ---- reference ----

namespace {

// Made on first use, so a hook can be registered during static initialisation, whatever the order
// of the source files. The list has no lock: registration must not overlap another registration or
// the destruction of a reference.
std::vector<FastaReference::ReleaseHook>& releaseHooks() {
    // Never destroyed: a reference object may outlive the other statics.
    static auto* hooks = new std::vector<FastaReference::ReleaseHook>;
    return *hooks;
}

}  // namespace

bool FastaReference::addReleaseHook(ReleaseHook hook) {
    releaseHooks().push_back(hook);
    return true;
}

FastaReference::FastaReference() = default;

// Hooks run in order of registration while the members are still alive, so they may still look at
// the object. They must not throw, as that would end the program in a destructor.
FastaReference::~FastaReference() {
    for (ReleaseHook hook : releaseHooks()) hook(this);
}

void FastaReference::open(const char* p) {
    path = p;
    index = nullptr;
    ownedIndex.reset();
    shared = false;
    // .fai offsets are plain file offsets; a compressed FASTA would be read
    // through the BGZF layer at virtual offsets and yield wrong bases. Its
    // content tells, whatever its name.
    const char* content = contentOfFile(path);
    if (content && (strcmp(content, "gzip") == 0 || strcmp(content, "bgzip") == 0))
        throw std::invalid_argument(
            errorMessage("Failed to open FASTA file %s: %s\n", p, "compressed FASTA files are not supported"));
    handle.reset(openToReadOrErrno(p, ReadRole(readkind::kReference, "--reference")));
    if (!handle)
        throw std::invalid_argument(errorMessage("Failed to open FASTA file %s: %s\n", p, std::strerror(errno)));
    checkStart();

    char fai[1024];
    std::snprintf(fai, sizeof fai, "%s.fai", p);
    // For ref.fasta the name ref.fasta.fai is tried first, and ref.fai only when that is absent.
    if (access(fai, F_OK) != 0) {
        const char* dot = std::strrchr(p, '.');
        if (dot && std::strcmp(dot, ".fai") == 0)
            throw std::invalid_argument(errorMessage("FASTA input %s is an index file\n", p));
        bool found = false;
        if (dot && size_t(dot - p) < sizeof fai) {
            // ref.fasta may be indexed by ref.fai.
            std::snprintf(fai, sizeof fai, "%.*s.fai", int(dot - p), p);
            found = access(fai, F_OK) == 0;
        }
        if (!found) throw std::invalid_argument(errorMessage("Failed to find FASTA index file for %s\n", p));
    }
    auto idx = std::make_unique<FastaIndex>();
    if (idx->load(fai, p, handle->size()) < 0) throw std::invalid_argument(errorMessage("Invalid input file %s", fai));
    ownedIndex = std::move(idx);
    index = ownedIndex.get();
}

void FastaReference::checkStart() {
    // Before the first '>' only blank lines and ';' comments may appear.
    char buf[1024];
    int lineNo = 0;
    // Always throws, so the checks below need no return after calling it.
    auto fail = [&](bool tooLong) {
        if (tooLong)
            printMessage(errorFormat("FASTA: Comment too long at line %d in %s\n"), lineNo, displayName(path).c_str());
        else
            printMessage(errorFormat("FASTA: Invalid header at line %d in %s\n"), lineNo, displayName(path).c_str());
        throw std::invalid_argument(errorMessage("Invalid input file"));
    };
    for (;;) {
        ssize_t n = handle->read_until(buf, 1023, '\n');
        if (n < 0)
            throw std::invalid_argument(
                errorMessage("Failed to open FASTA file %s: %s\n", path.c_str(), handle->strerror()));
        // A file that ends before any '>' passes here, an empty one included.
        if (n == 0) return;
        // Counts lines, not reads: the further reads of a long comment leave it alone.
        ++lineNo;
        if (buf[0] == '>') return;
        if ((n == 1 && buf[0] == '\n') || (n == 2 && buf[0] == '\r' && buf[1] == '\n')) continue;
        if (buf[0] != ';') fail(false);
        // A comment may span up to 10 further reads.
        bool ended = buf[n - 1] == '\n';
        for (int k = 0; !ended && k < 10; ++k) {
            n = handle->read_until(buf, 1023, '\n');
            if (n <= 0) break;
            ended = buf[n - 1] == '\n';
        }
        if (!ended) fail(true);
    }
}

void FastaReference::copy(const FastaReference& src) {
    path = src.path;
    index = src.index;
    ownedIndex.reset();
    shared = true;
    // The clone gives this object its own handle to seek and read with.
    handle.reset(src.handle ? src.handle->clone() : nullptr);
    if (!handle)
        throw std::invalid_argument(errorMessage("Failed to open FASTA file %s: %s\n", path.c_str(),
                                                 src.handle ? src.handle->strerror() : "not open"));
}

// Returns the number of bases stored, 0 for an empty range or one past the contig, -1 on failure.
// `out` needs room for end - begin bytes, gets no terminating NUL and may be partly filled on -1.
int FastaReference::fetch(const char* contig, uint32_t begin, uint32_t end, char* out) {
    if (!index || !handle) return -1;
    auto it = index->entries.find(contig);
    if (it == index->entries.end()) return -1;
    const FastaIndex::Entry& e = it->second;
    if (begin >= end || begin >= e.length) return 0;
    // The result can be shorter than asked: 120 to 200 of a 130-base contig gives 10.
    if (end > e.length) end = e.length;
    if (e.lineBases == 0 || e.lineBytes < e.lineBases) {
        printMessage(errorFormat("Failed to read FASTA file %s: %s\n"), displayName(path).c_str(),
                     "invalid index entry");
        return -1;
    }
    // With offset 6 and 60 bases in 61 bytes, base 50 lies at 56 and base 70 at 6 + 61 + 10 = 77.
    // Reading 50 to 70 thus takes 21 bytes, one of them the newline.
    auto filePos = [&e](uint64_t b) { return e.offset + (b / e.lineBases) * e.lineBytes + (b % e.lineBases); };
    uint64_t start = filePos(begin), stop = filePos(end);

    auto indexDisagrees = [this](const char* name) {
        printMessage(errorFormat("FASTA: Index entry of contig %s disagrees with the line layout of %s\n"), name,
                     displayName(path).c_str());
        return -1;
    };
    // A range that starts where the last read stopped needs no seek.
    long cur = handle->seek(0, SEEK_CUR);
    if (cur < 0 || uint64_t(cur) != start) {
        if (handle->seek(long(start), SEEK_SET) < 0) {
            printMessage(errorFormat("Failed to seek to contig %s:%u in FASTA file %s: %s\n"), contig, begin,
                         displayName(path).c_str(), handle->strerror());
            return -1;
        }
    }
    const uint32_t want = end - begin;
    uint32_t stored = 0;
    uint64_t pos = start;
    // The column within the line, terminator included; it carries over from one buffer to the
    // next.
    uint32_t col = uint32_t((start - e.offset) % e.lineBytes);
    char buf[16384];
    while (pos < stop && stored < want) {
        size_t k = size_t(std::min<uint64_t>(stop - pos, sizeof buf));
        ssize_t n = handle->read(buf, k);
        if (n < 0) {
            printMessage(errorFormat("Failed to read FASTA file %s: %s\n"), displayName(path).c_str(),
                         handle->strerror());
            return -1;
        }
        if (n == 0) break;
        // A line's bases at a time; columns past lineBases hold the line
        // terminator (LF or CRLF).
        for (size_t i = 0; i < size_t(n) && stored < want;) {
            if (col < e.lineBases) {
                // The run stops at the end of the line, of the buffer or of the request, whichever
                // comes first.
                const size_t take = std::min({size_t(e.lineBases - col), size_t(n) - i, size_t(want - stored)});
                const char* from = buf + i;
                char* to = out + stored;
                // An index whose offset or widths disagree with the file would
                // otherwise hand out shifted bases as if they were right.
                bool offLayout = false;
                for (size_t j = 0; j < take; ++j) {
                    // The mask below clears the lower-case bit: 'a' (0x61) is stored as 'A'
                    // (0x41).
                    const char c = from[j];
                    offLayout |= c == '\n' || c == '\r' || c == '>';
                    to[j] = char(c & 0xDF);
                }
                if (offLayout) return indexDisagrees(contig);
                stored += uint32_t(take);
                i += take;
                col += uint32_t(take);
            } else {
                const size_t skip = std::min(size_t(e.lineBytes - col), size_t(n) - i);
                for (size_t j = 0; j < skip; ++j)
                    if (buf[i + j] != '\n' && buf[i + j] != '\r') return indexDisagrees(contig);
                i += skip;
                col += uint32_t(skip);
            }
            if (col == e.lineBytes) col = 0;
        }
        pos += uint64_t(n);
    }
    if (stored < want) {
        printMessage(errorFormat("Truncated contig %s in FASTA file %s\n"), contig, displayName(path).c_str());
        return -1;
    }
    return int(want);
}

// Appends to `list` and skips names `byName` has already, yet returns the count of all names in
// the index. The name pointers lead into the index and end with it.
int FastaReference::getContigs(std::vector<Contig>* list, std::map<std::string, int>* byName) const {
    if (!index) return 0;
    for (const std::string& name : index->names) {
        auto it = index->entries.find(name);
        if (it == index->entries.end() || byName->count(name)) continue;
        (*byName)[name] = int(list->size());
        list->push_back(Contig{name.c_str(), 0, int32_t(it->second.length)});
    }
    return int(index->names.size());
}
