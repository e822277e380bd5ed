#include "algo/partial/PartialOrder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "algo/partial/PartialHeader.h"
#include "algo/partial/PartialRecord.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "readdata/bgzfhandle/BGZFHandle.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/index/IndexNames.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// Where a file's records begin or end.
struct Place {
    bool found = false;
    std::string contig;
    int64_t pos = 0;  // 1-based
};

struct Partial {
    std::string path;
    Place first;
    Place last;  // text files only
    int rank = 0;
};

// What the checks of a VCF partial file read from it besides its place.
struct VcfStart {
    std::string header;       // the "#" lines up to and including the column line
    bool columnLine = false;  // the header is there to its "#CHROM" line
    bool anyLine = false;
    bool blocks = false;               // "#FGQB" lines: a variant caller's partial form
    std::vector<std::string> contigs;  // the header's contig names, in order
};

[[noreturn]] void refusePartial(const std::string& name, const std::string& option, const std::string& path,
                                const std::string& what) {
    throw partialRefusal(name, option, path, what);
}

// How a file's bytes are stored.
enum class Storage { PLAIN, BGZF, GZIP };

const char* storageText(Storage s) {
    return s == Storage::PLAIN ? "plain text" : s == Storage::BGZF ? "bgzipped" : "gzip-compressed (not BGZF)";
}

// The checks a local partial file's bytes allow before it is read as a VCF:
// not empty; compressed as its name says, since readers and the merge's
// writer open it by its name; with APPEND, compressed as the output is,
// since whole compressed blocks or plain bytes are copied into it; and not
// cut short: a BGZF file ends with the end-of-file block its writer adds
// last, a plain file with a line end. A path that cannot be opened here is
// left to the reader, which names the reason; an output that is a file the
// merge reads is left to the run's check of its files, which says so.
void checkStorage(const std::string& name, const std::string& option, const std::string& path,
                  const std::string& output, bool outputIsRead, PartialJoin join) {
    // Only a regular file that opens is checked here (stat first: a pipe
    // is not opened twice).
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    int openError = 0;
    std::unique_ptr<FILE, FileCloser> f;
    try {
        f.reset(openToReadStdio(path, ReadRole(readkind::kPartial, name + ": " + option), openError));
    } catch (const std::exception&) {
        return;
    }
    if (!f) return;
    if (st.st_size == 0) refusePartial(name, option, path, "is empty");
    unsigned char head[BGZFHandle::kHeaderSize];
    const size_t got = fread(head, 1, sizeof head, f.get());
    Storage stored = Storage::PLAIN;
    if (got >= 2 && head[0] == 31 && head[1] == 139)
        stored = got == sizeof head && BGZFHandle::isBlockHeader(head) ? Storage::BGZF : Storage::GZIP;
    if (hasGzExtension(path.c_str()) && stored == Storage::PLAIN)
        refusePartial(name, option, path, "is plain text, but its name ends in .gz");
    if (!hasGzExtension(path.c_str()) && stored != Storage::PLAIN)
        refusePartial(name, option, path,
                      std::string("is ") + storageText(stored) + ", but its name does not end in .gz");
    if (join == PartialJoin::APPEND && !outputIsRead) {
        if (stored == Storage::GZIP)
            refusePartial(name, option, path,
                          "is gzip-compressed, not in BGZF blocks: it cannot be joined block by block");
        const Storage wanted = hasGzExtension(output.c_str()) ? Storage::BGZF : Storage::PLAIN;
        if (stored != wanted)
            refusePartial(name, option, path,
                          "differs from the output " + output + " in its compression (" + storageText(stored) +
                              " where the output is " + storageText(wanted) + ")");
    }
    if (stored == Storage::BGZF) {
        unsigned char tail[BGZFHandle::kEofSize];
        if (st.st_size < BGZFHandle::kEofSize || fseeko(f.get(), -BGZFHandle::kEofSize, SEEK_END) != 0 ||
            fread(tail, 1, sizeof tail, f.get()) != sizeof tail ||
            memcmp(tail, BGZFHandle::kEofMarker, sizeof tail) != 0)
            refusePartial(name, option, path, "is truncated: it lacks the BGZF end-of-file block");
    }
}

std::string placeText(const Place& p) { return p.contig + ":" + std::to_string(p.pos); }

// The contig and the 1-based position that begin a tab-separated line; false
// when the line has no such columns.
bool parsePlace(std::string_view line, Place& place) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) return false;
    size_t at = tab + 1;
    int64_t pos = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
        if (pos > (INT64_MAX - 9) / 10) return false;
        pos = pos * 10 + (line[at] - '0');
    }
    if (at == tab + 1 || pos < 1) return false;
    if (at < line.size() && line[at] != '\t' && line[at] != '\n' && line[at] != '\r') return false;
    place.found = true;
    place.contig.assign(line.data(), tab);
    place.pos = pos;
    return true;
}

// A reference block line of a partial GVCF: "#FGQB", the block's length,
// its band's two ends, the contig and the 1-based start. False for an empty
// block (length 0); a line that does not parse ends the run naming the file
// and the line.
bool parseBlock(const std::string& name, const std::string& path, long lineNumber, const std::string& line,
                Place& place) {
    std::vector<std::string> fields;
    size_t from = 0;
    long long length = -1;
    while (fields.size() < 6) {
        const size_t tab = line.find('\t', from);
        if (tab == std::string::npos) break;
        fields.push_back(line.substr(from, tab - from));
        from = tab + 1;
    }
    if (fields.size() == 6 && readWholeNumber(fields[1].data(), fields[1].size(), length) && length == 0) return false;
    if (fields.size() < 6 || length < 0 || fields[4].empty() || !parsePlace(fields[4] + "\t" + fields[5], place))
        throw std::runtime_error(errorMessage(
            "%s: Corrupt vcf file %s line %ld: a reference block (#FGQB) line without a length, contig and start\n",
            name.c_str(), path.c_str(), lineNumber));
    return true;
}

// The contig names of a header's contig lines, in order.
void noteContigLine(const std::string& line, std::vector<std::string>& contigs) {
    static const char kPrefix[] = "##contig=<ID=";
    const size_t n = sizeof kPrefix - 1;
    if (line.compare(0, n, kPrefix) != 0) return;
    const size_t end = line.find_first_of(",>", n);
    if (end != std::string::npos && end > n) contigs.push_back(line.substr(n, end - n));
}

std::unique_ptr<IOHandle> openPartial(const std::string& name, const std::string& path, const ReadKind& kind) {
    std::unique_ptr<IOHandle> in(openToReadOrErrno(path, ReadRole(kind, name + ": --merge")));
    if (!in) {
        const int err = errno;
        throw std::runtime_error(
            errorMessage("%s: Failed to open file %s: %s\n", name.c_str(), path.c_str(), strerror(err)));
    }
    return in;
}

[[noreturn]] void failRead(const std::string& name, const std::string& path, IOHandle* in) {
    throw std::runtime_error(
        errorMessage("%s: Failed to read from file %s, %s\n", name.c_str(), path.c_str(), in->strerror()));
}

// The header and the place of the first record: the first data line, or a
// reference block before it that begins earlier. The first item in the file
// is on its first contig; a block on that contig may begin before the
// contig's first record.
void readVcfStart(const std::string& name, Partial& file, VcfStart& start) {
    std::unique_ptr<IOHandle> in = openPartial(name, file.path, readkind::kVcfStream);
    std::string line;
    std::vector<char> buf(65536);
    for (long lineNumber = 1;; ++lineNumber) {
        const int rc = readLine(in.get(), line, buf);
        if (rc < 0) failRead(name, file.path, in.get());
        if (rc == 0) return;
        start.anyLine = true;
        const bool block = line.compare(0, 6, "#FGQB\t") == 0;
        if (!start.columnLine && !block && line[0] == '#') {
            start.header += line;
            start.columnLine = line.compare(0, 7, "#CHROM\t") == 0;
        }
        Place place;
        if (block) {
            start.blocks = true;
            if (!parseBlock(name, file.path, lineNumber, line, place)) continue;
        } else if (line[0] == '#') {
            noteContigLine(line, start.contigs);
            continue;
        } else if (!parsePlace(line, place)) {
            throw std::runtime_error(errorMessage("%s: Corrupt vcf file %s: its first record has no CHROM and POS\n",
                                                  name.c_str(), file.path.c_str()));
        }
        if (!file.first.found || (place.contig == file.first.contig && place.pos < file.first.pos)) file.first = place;
        if (line[0] != '#') return;
    }
}

// Whether the indexed VCF `path` holds a record on `at`'s contig beginning
// at or after `at`.
bool holdsRecordFrom(const std::string& name, const std::string& path, IOHandle* in, GenomeIndex::ContigIndex* ci,
                     const Place& at) {
    std::vector<Chunk> chunks;
    const int64_t from = at.pos - 1;
    if (from >= INT32_MAX || !ci->query(uint32_t(from), INT32_MAX, &chunks) || chunks.empty()) return false;
    if (in->seek(chunks.front().first, SEEK_SET) < 0) failRead(name, path, in);
    std::string line;
    std::vector<char> buf(65536);
    for (;;) {
        const long here = in->seek(0, SEEK_CUR);
        if (here < 0) failRead(name, path, in);
        if (here >= chunks.back().second) return false;
        const int rc = readLine(in, line, buf);
        if (rc < 0) failRead(name, path, in);
        if (rc == 0) return false;
        Place place;
        if (line[0] == '#' || !parsePlace(line, place)) continue;
        if (place.contig == at.contig && place.pos >= at.pos) return true;
    }
}

[[noreturn]] void refuseOverlap(const std::string& name, const std::string& option, const Partial& a,
                                const Partial& b) {
    throw partialPairRefusal(
        name, option, a.path, b.path,
        "overlap: " + b.path + " begins at " + placeText(b.first) + ", where " + a.path + " still has records");
}

// `a` sorts before `b`: refused when `a` has a record at or after the first
// of `b`, as its index tells.
void checkVcfDisjoint(const std::string& name, const std::string& option, const Partial& a, const Partial& b,
                      const std::unordered_map<std::string, int>& ranks) {
    if (a.rank == b.rank && a.first.pos == b.first.pos) refuseOverlap(name, option, a, b);
    std::unique_ptr<GenomeIndex> index(openGenomeIndex(a.path.c_str(), GenomeIndex::Param()));
    if (!index->load(a.path.c_str()))
        throw std::runtime_error(errorMessage("%s: Failed to load index for file %s\n", name.c_str(), a.path.c_str()));
    std::unique_ptr<IOHandle> in;
    const std::vector<Contig> contigs = index->contigs;
    for (const Contig& c : contigs) {
        GenomeIndex::ContigIndex* ci = index->getContigIndex(c.name);
        if (!ci) continue;
        GenomeIndex::ContigIndexRelease release{index.get(), ci};
        const auto rank = ranks.find(ci->name);
        if (ci->endOffset <= ci->startOffset || rank == ranks.end() || rank->second < b.rank) continue;
        if (rank->second > b.rank) refuseOverlap(name, option, a, b);
        if (!in) in = openPartial(name, a.path, readkind::kVcf);
        if (holdsRecordFrom(name, a.path, in.get(), ci, b.first)) refuseOverlap(name, option, a, b);
    }
}

// The last line of a local file (its line end included when it has one),
// read from its end: a plain file backwards from its last byte; a BGZF file
// from its last data blocks, found backwards from the end-of-file block
// (each block's size leads exactly to the start of the next). False when no
// such block chain can be found or read.
bool readLastLine(const std::string& path, bool bgzf, int64_t size, std::string& last) {
    int openError = 0;
    std::unique_ptr<FILE, FileCloser> f;
    try {
        f.reset(openToReadStdio(path, ReadRole(readkind::kPartial), openError));
    } catch (const std::exception&) {
        return false;
    }
    if (!f) return false;
    // Whether `text` holds a line end before its last line, which then
    // begins after it.
    auto lastLineIn = [&last](const std::string& text) {
        if (text.size() < 2) return false;
        const size_t nl = text.rfind('\n', text.size() - 2);
        if (nl == std::string::npos) return false;
        last = text.substr(nl + 1);
        return true;
    };
    std::string text;
    if (!bgzf) {
        for (int64_t from = size; from > 0;) {
            const int64_t n = std::min<int64_t>(from, 65536);
            from -= n;
            std::string piece(size_t(n), '\0');
            if (fseeko(f.get(), from, SEEK_SET) != 0 || fread(piece.data(), 1, piece.size(), f.get()) != piece.size())
                return false;
            text.insert(0, piece);
            if (lastLineIn(text)) return true;
        }
        last = text;
        return true;
    }
    std::unique_ptr<IOHandle> in;
    try {
        in.reset(openToReadOrErrno(path, ReadRole(readkind::kVcf)));
    } catch (const std::exception&) {
        return false;
    }
    if (!in) return false;
    std::vector<uint8_t> window;
    std::vector<char> buf(65536);
    for (int64_t next = size - BGZFHandle::kEofSize; next > 0;) {
        const int64_t from = std::max<int64_t>(0, next - BGZFHandle::kMaxBlockSize);
        window.resize(size_t(next - from));
        if (fseeko(f.get(), from, SEEK_SET) != 0 || fread(window.data(), 1, window.size(), f.get()) != window.size())
            return false;
        int64_t block = -1;
        for (size_t i = 0; block < 0 && i + BGZFHandle::kHeaderSize <= window.size(); ++i)
            if (BGZFHandle::isBlockHeader(&window[i]) &&
                from + int64_t(i) + (window[i + 16] | window[i + 17] << 8) + 1 == next)
                block = from + int64_t(i);
        if (block < 0) return false;
        // Everything from this block to the end, inflated again each step
        // back: a last line longer than a block is rare.
        if (in->seek(long(block << 16), SEEK_SET) < 0) return false;
        text.clear();
        for (;;) {
            const ssize_t got = in->read(buf.data(), buf.size());
            if (got < 0) return false;
            if (got == 0) break;
            text.append(buf.data(), size_t(got));
        }
        if (lastLineIn(text)) return true;
        next = block;
    }
    last = text;
    return true;
}

// The end of a local partial file: its last line is whole, and a variant
// caller's partial form ends with its closing "#FGQB" line (the block still
// open at its end, lost without a trace when the file is cut at a line end).
void checkLastLine(const std::string& name, const std::string& option, const std::string& path, const VcfStart& start) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string last;
    if (!readLastLine(path, hasGzExtension(path.c_str()), int64_t(st.st_size), last))
        refusePartial(name, option, path, "cannot be read from its end: it is cut short or corrupt");
    if (last.empty() || last.back() != '\n')
        refusePartial(name, option, path, "is truncated: its last line has no line end");
    if (start.blocks && last.compare(0, 6, "#FGQB\t") != 0)
        refusePartial(name, option, path,
                      "is truncated: it does not end with the closing #FGQB line of a partial file");
}

// Every record the index of a local partial file holds lies within it: a
// file cut at a line end after it was indexed does not.
void checkIndexEnd(const std::string& name, const std::string& option, const std::string& path, GenomeIndex& index) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    int64_t end = 0;
    const std::vector<Contig> contigs = index.contigs;
    for (const Contig& c : contigs) {
        GenomeIndex::ContigIndex* ci = index.getContigIndex(c.name);
        if (!ci) continue;
        GenomeIndex::ContigIndexRelease release{&index, ci};
        if (ci->count > 0 || ci->endOffset > ci->startOffset) end = std::max(end, ci->endOffset);
    }
    if (end <= 0) return;
    // The last record's line end lies just before `end`. A BGZF offset is
    // the block's address << 16 | the offset in the block; an end at a
    // block's start (an index that ends its records where the next block,
    // perhaps the end-of-file block, begins) only has to be in the file.
    const bool bgzf = hasGzExtension(path.c_str());
    const int64_t address = bgzf ? end >> 16 : end;
    const int64_t within = bgzf ? end & 0xffff : 1;
    bool fits = address <= int64_t(st.st_size) - (bgzf ? BGZFHandle::kEofSize : 0);
    if (fits && within > 0) {
        std::unique_ptr<IOHandle> in;
        try {
            in.reset(openToReadOrErrno(path, ReadRole(readkind::kVcf)));
        } catch (const std::exception&) {
            return;  // gzip without blocks: an interleaving merge reads it through
        }
        if (!in) return;
        if (bgzf) {
            auto* blocks = dynamic_cast<BGZFHandle*>(in.get());
            if (!blocks) return;  // gzip without blocks: an interleaving merge reads it through
            const uint8_t* bytes =
                blocks->seek(long(address << 16), SEEK_SET) == 0 ? blocks->peek(size_t(within)) : nullptr;
            fits = bytes && bytes[within - 1] == '\n';
        } else {
            char last = 0;
            fits = in->seek(long(end - 1), SEEK_SET) >= 0 && in->read(&last, 1) == 1 && last == '\n';
        }
    }
    if (!fits) refusePartial(name, option, path, "is truncated: its index holds records past its end");
}

// An index beside `path` (".tbi" or ".idx"), which an interleaving merge
// does not need but checks the file's end with when it is there.
bool hasIndexFile(const std::string& path) {
    return access((path + ".tbi").c_str(), F_OK) == 0 || access((path + ".idx").c_str(), F_OK) == 0;
}

// Files with records by their first record's contig rank, position and
// name; then the empty ones by name.
void sortPartials(std::vector<Partial>& files) {
    std::sort(files.begin(), files.end(), [](const Partial& a, const Partial& b) {
        if (a.first.found != b.first.found) return a.first.found;
        if (a.first.found) {
            if (a.rank != b.rank) return a.rank < b.rank;
            if (a.first.pos != b.first.pos) return a.first.pos < b.first.pos;
        }
        return a.path < b.path;
    });
}

std::vector<std::string> pathsOf(const std::vector<Partial>& files) {
    std::vector<std::string> paths;
    for (const Partial& f : files) paths.push_back(f.path);
    return paths;
}

// Each change of contig between consecutive rows of a text partial.
struct TextScan {
    std::vector<std::pair<std::string, std::string>> steps;  // (from, to) contigs
};

// The first and last rows of a text partial and its changes of contig.
void scanText(const std::string& name, const std::string& option, Partial& file, int headerLines, TextScan& scan) {
    int openError = 0;
    std::unique_ptr<FILE, FileCloser> in(
        openToReadStdio(file.path, ReadRole(readkind::kPartial, name + ": " + option), openError));
    auto fail = [&](const char* what, int err) {
        return std::runtime_error(name + what + file.path + ", " + strerror(err));
    };
    if (!in) throw fail(": Failed to open file ", openError);
    LineBuffer buffer;
    Place place;
    for (long n = 0;; ++n) {
        errno = 0;
        const ssize_t got = getline(&buffer.text, &buffer.capacity, in.get());
        if (got < 0) {
            if (ferror(in.get())) throw fail(": Failed to read file ", errno ? errno : EIO);
            return;
        }
        if (n < headerLines) continue;
        const std::string_view line(buffer.text, size_t(got));
        // A comment after the header (the end line of a partial) holds no row.
        if (line[0] == '#') continue;
        if (!parsePlace(line, place)) {
            if (line.find_first_not_of("\r\n") == std::string_view::npos) continue;
            throw partialRefusal(name, option, file.path, n + 1, "no contig and position in its first two columns");
        }
        if (!file.first.found) file.first = place;
        if (file.last.found && file.last.contig != place.contig)
            scan.steps.emplace_back(file.last.contig, place.contig);
        std::swap(file.last, place);
    }
}

// Ranks of the contigs the files name: an order that puts every step's
// first contig before its second, contigs no step relates in the order in
// which the files, as given, first name them.
std::unordered_map<std::string, int> textContigRanks(const std::string& name, const std::string& option,
                                                     const std::vector<Partial>& files,
                                                     const std::vector<TextScan>& scans) {
    std::unordered_map<std::string, int> id;
    std::vector<std::string> names;
    auto node = [&](const std::string& contig) {
        const auto [it, added] = id.emplace(contig, int(names.size()));
        if (added) names.push_back(contig);
        return it->second;
    };
    struct Edge {
        int to;
        size_t file;
    };
    std::vector<std::vector<Edge>> out;
    std::vector<int> indegree;
    for (size_t f = 0; f < files.size(); ++f) {
        if (!files[f].first.found) continue;
        node(files[f].first.contig);
        for (const auto& [from, to] : scans[f].steps) {
            const int a = node(from), b = node(to);
            out.resize(names.size());
            indegree.resize(names.size());
            out[size_t(a)].push_back({b, f});
            ++indegree[size_t(b)];
        }
    }
    out.resize(names.size());
    indegree.resize(names.size());
    std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
    for (size_t v = 0; v < names.size(); ++v)
        if (indegree[v] == 0) ready.push(int(v));
    std::unordered_map<std::string, int> ranks;
    while (!ready.empty()) {
        const int v = ready.top();
        ready.pop();
        ranks.emplace(names[size_t(v)], int(ranks.size()));
        for (const Edge& e : out[size_t(v)])
            if (--indegree[size_t(e.to)] == 0) ready.push(e.to);
    }
    if (ranks.size() == names.size()) return ranks;
    // A cycle: a step between two unplaced contigs, and one into its start.
    for (size_t v = 0; v < names.size(); ++v) {
        if (ranks.count(names[v])) continue;
        for (const Edge& e : out[v]) {
            if (ranks.count(names[size_t(e.to)])) continue;
            for (size_t u = 0; u < names.size(); ++u) {
                if (ranks.count(names[u])) continue;
                for (const Edge& back : out[u]) {
                    if (back.to != int(v)) continue;
                    const std::string &a = files[e.file].path, &b = files[back.file].path;
                    throw partialPairRefusal(name, option, a, b,
                                             "disagree on the order of contigs (" + a + " has " + names[v] +
                                                 " before " + names[size_t(e.to)] + ", " + b + " has " + names[u] +
                                                 " before " + names[v] + ")");
                }
            }
        }
    }
    throw std::logic_error("contig order without a cycle left contigs unranked");
}

// Whether `output` is one of the partial files or an index beside one.
bool outputIsRead(const std::string& output, const std::vector<std::string>& partials) {
    struct stat out, st;
    if (stat(output.c_str(), &out) != 0) return false;
    for (const std::string& p : partials) {
        std::vector<std::string> names = indexNamesRead(p);
        names.push_back(p);
        for (const std::string& n : names)
            if (stat(n.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino) return true;
    }
    return false;
}

}  // namespace

void refuseRepeatedPartials(const std::string& name, const std::string& option,
                            const std::vector<std::string>& partials) {
    std::map<std::pair<dev_t, ino_t>, const std::string*> seen;
    for (const std::string& path : partials) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        const auto [it, added] = seen.emplace(std::make_pair(st.st_dev, st.st_ino), &path);
        if (added) continue;
        if (path == *it->second) throw partialRefusal(name, option, path, "is given twice");
        throw partialRefusal(name, option, path, "is the same file as " + *it->second);
    }
}

std::vector<std::string> orderVcfPartials(const std::string& name, const std::string& option, const std::string& output,
                                          const std::vector<std::string>& partials, PartialJoin join) {
    refuseRepeatedPartials(name, option, partials);
    std::vector<Partial> files;
    std::vector<std::string> known;  // the contig lines of the first file that has any
    PartialHeader firstHeader;
    std::vector<std::optional<PartialRecord>> records;
    const bool outputRead = outputIsRead(output, partials);
    for (const std::string& path : partials) {
        Partial& file = files.emplace_back();
        file.path = path;
        checkStorage(name, option, path, output, outputRead, join);
        VcfStart start;
        readVcfStart(name, file, start);
        if (!start.anyLine) refusePartial(name, option, path, "is empty");
        if (!start.columnLine)
            refusePartial(name, option, path,
                          "is truncated or not a VCF: its header does not reach the column line (#CHROM ...)");
        checkLastLine(name, option, path, start);
        const PartialHeader header = readPartialHeader(start.header);
        std::optional<PartialRecord>& record = records.emplace_back();
        if (header.record && !readPartialRecord(*header.record, record.emplace()))
            refusePartial(name, option, path,
                          "is damaged: its line ##" + std::string(kPartialRecordKey) + "= records no run");
        if (files.size() == 1) {
            firstHeader = header;
        } else if (const std::string d = partialHeaderDifference(header, firstHeader, partials.front()); !d.empty()) {
            refusePartial(name, option, path, d);
        }
        // Every file's index is loaded here, so that a missing one is
        // refused alike whichever file lacks it, before the output is made.
        if (join == PartialJoin::APPEND || hasIndexFile(path)) {
            std::unique_ptr<GenomeIndex> index(openGenomeIndex(path.c_str(), GenomeIndex::Param()));
            if (!index->load(path.c_str()))
                throw std::runtime_error(
                    errorMessage("%s: Failed to load index for file %s\n", name.c_str(), path.c_str()));
            checkIndexEnd(name, option, path, *index);
        }
        if (known.empty()) known = std::move(start.contigs);
    }
    checkPartialRecords(name, option, partials, records);
    std::unordered_map<std::string, int> ranks;
    for (const std::string& c : known) ranks.emplace(c, int(ranks.size()));
    for (Partial& f : files)
        if (f.first.found) f.rank = ranks.emplace(f.first.contig, int(ranks.size())).first->second;
    sortPartials(files);
    if (join == PartialJoin::APPEND)
        for (size_t i = 1; i < files.size() && files[i].first.found; ++i)
            checkVcfDisjoint(name, option, files[i - 1], files[i], ranks);
    return pathsOf(files);
}

std::vector<std::string> orderTextPartials(const std::string& name, const std::string& option,
                                           const std::vector<std::string>& partials, int headerLines) {
    refuseRepeatedPartials(name, option, partials);
    std::vector<Partial> files(partials.size());
    std::vector<TextScan> scans(partials.size());
    for (size_t f = 0; f < partials.size(); ++f) {
        files[f].path = partials[f];
        scanText(name, option, files[f], headerLines, scans[f]);
    }
    const std::unordered_map<std::string, int> ranks = textContigRanks(name, option, files, scans);
    for (Partial& f : files)
        if (f.first.found) f.rank = ranks.at(f.first.contig);
    sortPartials(files);
    for (size_t i = 1; i < files.size() && files[i].first.found; ++i) {
        const Partial &a = files[i - 1], &b = files[i];
        const int lastRank = ranks.at(a.last.contig);
        if (lastRank > b.rank || (lastRank == b.rank && a.last.pos >= b.first.pos)) refuseOverlap(name, option, a, b);
    }
    return pathsOf(files);
}
