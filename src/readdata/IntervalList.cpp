/*
 * Reads genome intervals from region strings or a file, keeps them per contig as 0-based half-open
 * ranges, and edits and checks them. load tells the format from the first lines, rewinds and hands
 * the reader to one of three loaders; these and parseString store through addEntry. contigMap
 * gives each contig a position that indexes entries and, for a Picard list, headerContigs. Stored
 * contig pointers aim at the keys of contigMap, or of the IntervalMap that holds the interval, so
 * they are good only while that object lives. Edits mark the cache behind targets as stale.
 */
#include "readdata/IntervalList.h"
#include "readdata/iohandle/OpenToRead.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/iohandle/IOHandle.h"

// Interval files are read in lines of at most 1023 characters: a longer
// line is seen as its first 1023 characters and the rest of it is skipped.
// The lines read while kept are served again after rewind, so the format
// can be told from the first lines of a stream that cannot seek (a pipe, a
// gzip stream).
class IntervalFileLines {
public:
    explicit IntervalFileLines(IOHandle* in) : in_(in), chunk_(1 << 16) {}

    // 1 with a line (without its newline) in `line()`, 0 at the end, -1 on a
    // read error (reason(); the line that could not be read is lineNo() + 1).
    int next() {
        if (replay_ < kept_.size()) {
            text_ = kept_[replay_++];
        } else {
            const int rc = readLine(in_, text_, chunk_);
            if (rc <= 0) return rc;
            if (keeping_) kept_.push_back(text_);
        }
        ++lineNo_;
        if (!text_.empty() && text_.back() == '\n') text_.pop_back();
        // Loaders cut this buffer up in place; kept_ has its own text, so a replayed line is whole
        // again. A NUL byte inside the line ends it, as len_ comes from strlen.
        const size_t n = std::min(text_.size(), sizeof buf_ - 1);
        memcpy(buf_, text_.data(), n);
        buf_[n] = '\0';
        len_ = strlen(buf_);
        return 1;
    }
    char* line() { return buf_; }
    size_t length() const { return len_; }
    int lineNo() const { return lineNo_; }
    const char* reason() { return in_->strerror(); }

    // Keeps the lines read from now on.
    void keep() { keeping_ = true; }
    // The kept lines again from the first, then the rest; line numbers
    // start again.
    void rewind() {
        // Lines read after the kept ones are not kept in turn, so a second rewind would lose them:
        // the reader serves one look ahead, not several.
        keeping_ = false;
        replay_ = 0;
        lineNo_ = 0;
    }

private:
    // Not owned: the handle must outlive the reader.
    IOHandle* in_;
    std::vector<char> chunk_;
    std::string text_;
    std::vector<std::string> kept_;
    size_t replay_ = 0;
    bool keeping_ = false;
    char buf_[1024];
    size_t len_ = 0;
    int lineNo_ = 0;
};

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Removes leading and trailing white space in place.
char* trim(char* s) {
    while (*s && isBlank(*s)) ++s;
    char* e = s + strlen(s);
    while (e > s && isBlank(e[-1])) --e;
    *e = '\0';
    return s;
}

// File text as it may be shown in a message: bytes outside printable ASCII
// and tab (a binary file given as an interval list) become \xNN, never raw
// bytes on the user's terminal.
std::string shown(const char* text) {
    std::string out;
    // Unsigned, so that byte 0xff prints as \xff; a negative char would be widened to eight hex
    // digits.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if ((*p >= 0x20 && *p < 0x7f) || *p == '\t') {
            out += char(*p);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
        }
    }
    return out;
}

bool lineStartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

bool byStartEnd(const Interval& a, const Interval& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
}

bool entryByStartEnd(const IntervalEntry& a, const IntervalEntry& b) { return byStartEnd(a.interval, b.interval); }

}  // namespace

// Goes back to 1-based inclusive positions: [99,200) on chr1 gives "chr1:100-200", which
// parseIntervalString reads as the same range.
std::string intervalToString(const Interval& iv) {
    char buf[64];
    snprintf(buf, sizeof buf, ":%u-%u", iv.start + 1, iv.end);
    return std::string(iv.contig ? iv.contig : "") + buf;
}

// ---------------------------------------------------------------- IntervalMap

IntervalMap::IntervalMap(const IntervalMap& other) : std::map<std::string, std::vector<Interval>>(other) {
    // The copied intervals still point at the keys of `other`; aim them at this map's own keys, or
    // they would dangle once `other` is gone.
    for (auto& [name, ivs] : *this)
        for (auto& iv : ivs) iv.contig = name.c_str();
}

IntervalMap& IntervalMap::operator=(const IntervalMap& other) {
    if (this != &other) {
        std::map<std::string, std::vector<Interval>>::operator=(other);
        for (auto& [name, ivs] : *this)
            for (auto& iv : ivs) iv.contig = name.c_str();
    }
    return *this;
}

// Map nodes do not move, so the key's c_str() stays valid while the contig is in the map. Nothing
// is sorted or dropped here; normalize does that.
void IntervalMap::add(const std::string& contig, uint32_t start, uint32_t end) {
    auto it = try_emplace(contig).first;
    it->second.push_back(Interval{it->first.c_str(), start, end});
}

// Sorts each contig's intervals, drops empty ones and joins those that overlap or touch: [10,20),
// [15,30) and [30,40) become [10,40). Contigs left with nothing are erased. Returns the number of
// intervals that remain.
long IntervalMap::normalize() {
    long count = 0;
    for (auto it = begin(); it != end();) {
        std::vector<Interval>& ivs = it->second;
        std::sort(ivs.begin(), ivs.end(), byStartEnd);
        size_t kept = 0;
        for (const Interval& iv : ivs) {
            if (iv.start >= iv.end) continue;
            if (kept > 0 && iv.start <= ivs[kept - 1].end) {
                ivs[kept - 1].end = std::max(ivs[kept - 1].end, iv.end);
            } else {
                // `kept` never passes the interval being read, so writing in place overwrites only
                // what has been dealt with.
                ivs[kept++] = iv;
            }
        }
        ivs.resize(kept);
        if (ivs.empty()) {
            it = erase(it);
        } else {
            count += static_cast<long>(kept);
            ++it;
        }
    }
    return count;
}

// ------------------------------------------------------------ region strings

namespace {

// A decimal position of a region string: digits only (no sign, blank or
// exponent) and at most 0xffffffff. Moves `p` past the digits.
bool parsePosition(const char*& p, uint64_t& out) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p++ - '0');
        // Checked at each digit, so v is at most 0xffffffff before the next step and the 64-bit
        // product cannot overflow, however many digits follow.
        if (v > kWholeContigEnd) return false;
    }
    out = v;
    return true;
}

// A list of region strings with an empty item ("chr1,", ",chr1",
// "chr1,,chr2", "") is refused whole: the split would drop a trailing
// empty item and take the list as a shorter one, and a middle one reads as
// a contig without a name.
bool refuseEmptyRegion(const char* text) {
    if (!hasEmptyItem(text, ",")) return false;
    printMessage(errorFormat("Failed to parse interval string %s\n"), text);
    printMessage(
        "Regions are CONTIG, CONTIG:START-END, CONTIG:START+LENGTH or NO_COOR, separated by ',' "
        "with none empty\n");
    return true;
}

}  // namespace

// Cuts text at its last colon and leaves out.contig pointing into it, so text must outlive `out`,
// and callers copy it first to print it whole. "chr1:100-200" gives [99,200), "chr1:100+50" gives
// [99,149) and "chr1:100" gives [99,100). A contig name may itself hold colons if a range follows
// it. On false, `out` is partly filled.
bool parseIntervalString(Interval& out, char* text) {
    out.contig = text;
    out.start = 0;
    out.end = kWholeContigEnd;
    char* colon = strrchr(text, ':');
    if (!colon) return true;
    *colon = '\0';
    if (strcmp(text, "NO_COOR") == 0) return true;

    // The text after the colon is read whole: "1-1e6" or "1+-5" is no
    // region, never a shorter one.
    const char* p = colon + 1;
    if (*p == '\0') return true;  // "chr:" is the whole contig
    uint64_t a = 0, b = 0;
    // Positions count from 1; a zero would wrap round in a - 1.
    if (!parsePosition(p, a) || a == 0) return false;
    out.start = uint32_t(a - 1);
    if (*p == '\0') {
        out.end = uint32_t(a);
        return true;
    }
    const char sep = *p++;
    if (sep != '-' && sep != '+') return false;
    if (*p == '\0') return true;  // "chr:a-" and "chr:a+" run to the contig's end
    if (!parsePosition(p, b) || *p != '\0') return false;
    // a and b are each at most 0xffffffff, so the 64-bit sum cannot wrap and the test below sees
    // the true end.
    const uint64_t end = sep == '-' ? b : a - 1 + b;
    // An end just one before the start is let through as an empty interval: "chr1:5-4" and
    // "chr1:5+0" both give [4,4), while "chr1:5-3" is refused.
    if (end > kWholeContigEnd || end < a - 1) return false;
    out.end = uint32_t(end);
    return true;
}

// Writes into text while splitting it. Items before a bad one stay in the map, so after false the
// map holds part of the list.
bool parseIntervalList(char* text, IntervalMap& map) {
    if (refuseEmptyRegion(text)) return false;
    std::vector<char*> pieces;
    splitInPlace(text, ",", pieces);
    for (char* piece : pieces) {
        std::string asGiven = piece;
        Interval iv;
        if (!parseIntervalString(iv, piece)) {
            printMessage(errorFormat("Failed to parse interval string %s\n"), asGiven.c_str());
            return false;
        }
        map.add(iv.contig, iv.start, iv.end);
    }
    return true;
}

// --------------------------------------------------------------- IntervalList

int IntervalList::contigPosition(const std::string& name) {
    // size() is taken before the insertion, so a new name gets the next free position: 0, 1, 2 in
    // order of arrival. A known name keeps its own. entries grows along, so the position can be
    // used as an index at once.
    auto [it, inserted] = contigMap.try_emplace(name, static_cast<int>(contigMap.size()));
    if (static_cast<size_t>(it->second) >= entries.size()) entries.resize(it->second + 1);
    return it->second;
}

// `last` carries the previous line's contig from call to call within one load. The key stored in
// the interval is contigMap's own string, not the caller's buffer, which the next line overwrites.
// Empty intervals are stored as they come; merge drops them.
void IntervalList::addEntry(const char* contig, uint32_t start, uint32_t end, uint8_t strand, const char* name,
                            LastContig& last) {
    // Files list a contig's lines together: look the name up only when it
    // changes.
    if (!last.key || strcmp(last.key, contig) != 0) {
        last.position = contigPosition(contig);
        last.key = contigMap.find(contig)->first.c_str();
    }
    entries[last.position].push_back(IntervalEntry{Interval{last.key, start, end}, strand, name});
    targetCacheValid_ = false;
}

// Adds to the list without clearing it. The whole text is remembered because a mistyped file name
// parses as a contig, and checkContigs compares the two to word its message.
bool IntervalList::parseString(const char* text) {
    if (refuseEmptyRegion(text)) return false;
    regionText = text;
    LastContig last;
    std::vector<char> copy(text, text + strlen(text) + 1);
    std::vector<char*> pieces;
    splitInPlace(copy.data(), ",", pieces);
    for (char* piece : pieces) {
        std::string asGiven = piece;
        Interval iv;
        if (!parseIntervalString(iv, piece)) {
            printMessage(errorFormat("Failed to parse interval string %s\n"), asGiven.c_str());
            return false;
        }
        addEntry(iv.contig, iv.start, iv.end, 0, "", last);
    }
    return true;
}

void IntervalList::sayNoFile() const {
    if (!openError.empty())
        printMessage("Interval: nor can a file %s be read: %s\n", displayName(regionText).c_str(), openError.c_str());
}

bool IntervalList::load(const char* file, Empty empty) {
    path = file;
    // Interval files come gzipped or bgzipped as often as plain.
    int openError = 0;
    // The int openError declared above hides the member string of the same name, so a failure here
    // is reported below and not by sayNoFile.
    std::unique_ptr<IOHandle> in = openToRead(file, ReadRole(readkind::kIntervalList), openError);
    if (!in) {
        printMessage(errorFormat("Failed to open file %s: %s\n"), displayName(file).c_str(), strerror(openError));
        return false;
    }
    IntervalFileLines reader(in.get());

    // Region strings are the fallback: the other formats are told by a single line, this one only
    // by reaching the end, so such a file is read and kept whole before it is parsed.
    int detected = kRegionStrings;
    {
        reader.keep();
        int rc;
        while ((rc = reader.next()) > 0) {
            const char* line = reader.line();
            if (line[0] == '#') continue;
            // Only an @HD line makes a Picard list. Other lines starting with '@' are passed over,
            // and the first line after them with a tab or space decides for BED.
            if (lineStartsWith(line, "@HD\t")) {
                detected = kPicard;
                break;
            }
            if (line[0] == '@') continue;
            if (lineStartsWith(line, "browser") || lineStartsWith(line, "track") || strchr(line, '\t') ||
                strchr(line, ' ')) {
                detected = kBed;
                break;
            }
        }
        if (rc < 0) {
            printMessage(errorFormat("Failed to read header at line %d: %s\n"), reader.lineNo() + 1, reader.reason());
            printMessage(errorFormat("Failed to load intervals from file %s\n"), displayName(file).c_str());
            return false;
        }
    }
    reader.rewind();
    format = detected;

    bool ok;
    switch (detected) {
        case kPicard:
            ok = loadPicard(reader);
            if (!ok)
                printMessage(errorFormat("Failed to load Picard style interval list %s\n"), displayName(file).c_str());
            break;
        case kBed:
            ok = loadBed(reader);
            if (!ok) printMessage(errorFormat("Failed to load BED file %s\n"), displayName(file).c_str());
            break;
        default:
            ok = loadRegionStrings(reader);
            if (!ok) printMessage(errorFormat("Failed to load intervals from file %s\n"), displayName(file).c_str());
            break;
    }
    if (!ok) return false;
    // Counts stored entries, empty intervals included, so a file with just "chr1:5+0" is not
    // refused as holding no interval.
    total = 0;
    for (const auto& v : entries) total += static_cast<int64_t>(v.size());
    if (total == 0 && empty == Empty::refused) {
        printMessage(errorFormat("Interval file %s holds no interval\n"), displayName(file).c_str());
        return false;
    }
    return true;
}

bool IntervalList::loadRegionStrings(IntervalFileLines& reader) {
    LastContig last;
    int rc;
    while ((rc = reader.next()) > 0) {
        char* line = reader.line();
        if (line[0] == '#') continue;
        // Copied because parsing cuts the line at its colon and the message needs it whole.
        std::string asRead = line;
        Interval iv;
        if (!parseIntervalString(iv, line)) {
            printMessage(errorFormat("Failed to parse string %s at line %d\n"), shown(asRead.c_str()).c_str(),
                         reader.lineNo());
            return false;
        }
        // A blank line parses as a whole contig without a name; it is passed over.
        if (iv.contig[0] == '\0') continue;
        addEntry(iv.contig, iv.start, iv.end, 0, "", last);
    }
    if (rc < 0) {
        printMessage(errorFormat("Failed to read file at line %d: %s\n"), reader.lineNo() + 1, reader.reason());
        return false;
    }
    return true;
}

// A bad line is reported and remembered in `failed`, and reading goes on, so one run names every
// bad line. Only the first four fields are used; the strand is 0 whatever a later column says.
bool IntervalList::loadBed(IntervalFileLines& reader) {
    LastContig last;
    std::vector<const char*> fields;
    bool failed = false;
    int rc;
    while ((rc = reader.next()) > 0) {
        char* raw = reader.line();
        if (raw[0] == '#' || lineStartsWith(raw, "browser") || lineStartsWith(raw, "track")) continue;
        char asRead[1024];
        memcpy(asRead, raw, reader.length() + 1);
        char* line = trim(raw);
        if (*line == '\0') continue;

        // A tab separates two fields; so does a run of spaces.
        fields.clear();
        // Two tabs in a row leave an empty field between them, while a run of spaces makes a
        // single break. The line was trimmed, so no empty field trails.
        char* p = line;
        fields.push_back(p);
        while (*p) {
            if (*p == '\t') {
                *p++ = '\0';
                fields.push_back(p);
            } else if (*p == ' ') {
                *p++ = '\0';
                while (*p == ' ') ++p;
                fields.push_back(p);
            } else {
                ++p;
            }
        }
        if (fields.size() < 3) {
            printMessage(errorFormat("BED: Invalid line \"%s\" at line %d\n"), shown(asRead).c_str(), reader.lineNo());
            failed = true;
            continue;
        }
        // Positions are decimal and read whole: "0100" is 100, while "0x64",
        // "100abc" and "1e2" are no number, never some other one. A value
        // past 4294967295 means the end of the contig and is kept as that;
        // a negative one is refused.
        uint32_t pos[2] = {0, 0};
        bool readBoth = true;
        for (int k = 0; k < 2; ++k) {
            const char* text = fields[1 + k];
            long long v = 0;
            const int r = readDecimalInteger(text, v);
            if (r == EINVAL) {
                printMessage(errorFormat("%s: Invalid %s value %s\n"), "BED", "locus", shown(text).c_str());
                readBoth = false;
            } else if (v < 0) {
                printMessage(errorFormat("%s: %s val %s is out of range [%s, %s]\n"), "BED", "locus",
                             shown(text).c_str(), "0", "UINT_MAX");
                readBoth = false;
            } else {
                // 5000000000 is stored as 4294967295. If both positions are past the limit they
                // become equal and fail the order test below.
                pos[k] = uint32_t(std::min<long long>(v, kWholeContigEnd));
            }
        }
        if (!readBoth) {
            // The value messages name no line: name it.
            printMessage(errorFormat("BED: Invalid line \"%s\" at line %d\n"), shown(asRead).c_str(), reader.lineNo());
            failed = true;
        } else if (pos[0] >= pos[1]) {
            // BED positions are already 0-based and half-open, so they are stored unchanged. An
            // empty range is refused here, though region strings and Picard lists may hold one.
            printMessage(errorFormat("BED: chromStart >= chromEnd for line \"%s\" at line %d\n"), shown(asRead).c_str(),
                         reader.lineNo());
            failed = true;
        }
        // Reached for a line refused by its positions too; `failed` then makes load return false,
        // and the list must not be used.
        addEntry(fields[0], pos[0], pos[1], 0, fields.size() > 3 ? fields[3] : "", last);
    }
    if (rc < 0) {
        printMessage(errorFormat("Failed to read file at line %d: %s\n"), reader.lineNo() + 1, reader.reason());
        return false;
    }
    return !failed;
}

// Two phases share one reader. The header loop ends on the first line that starts with neither '#'
// nor '@', and haveLine hands that line, still in the buffer, to the second loop. Header errors
// are gathered before giving up, while the interval lines stop at their first error. An interval
// may name only contigs that are already known from the header.
bool IntervalList::loadPicard(IntervalFileLines& reader) {
    LastContig last;
    bool headerFailed = false;
    bool haveLine = false;
    int rc;
    while ((rc = reader.next()) > 0) {
        const char* line = reader.line();
        if (line[0] == '#') continue;
        if (line[0] != '@') {
            haveLine = true;  // first interval line
            break;
        }
        const char* tab = strchr(line, '\t');
        if (!tab) continue;
        if (std::string(line + 1, tab) != "SQ") continue;
        std::map<std::string, std::string> tags;
        splitKeyValueMap(tab + 1, "\t", ":", tags);
        auto sn = tags.find("SN");
        if (sn == tags.end()) {
            printMessage("Missing SN in @SQ line at line %d\n", reader.lineNo());
            headerFailed = true;
            continue;
        }
        // A repeated name would take no new position and put headerContigs out of step with
        // contigMap.
        if (contigMap.count(sn->second)) {
            printMessage("Duplicated SN in @SQ line at line %d\n", reader.lineNo());
            headerFailed = true;
            continue;
        }
        // The position is taken before LN is checked. A line refused after this leaves a position
        // without its headerContigs element, but headerFailed then ends the load, so a list that
        // loads has the two in step.
        int pos = contigPosition(sn->second);
        auto ln = tags.find("LN");
        if (ln == tags.end()) {
            printMessage("Missing LN in @SQ line at line %d\n", reader.lineNo());
            headerFailed = true;
            continue;
        }
        (void)pos;
        long long length = 0;
        if (readDecimalInteger(ln->second.c_str(), length) != 0 || length < 1 || length > INT32_MAX) {
            printMessage("Invalid LN %s in @SQ line at line %d\n", shown(ln->second.c_str()).c_str(), reader.lineNo());
            headerFailed = true;
            continue;
        }
        headerContigs.push_back(Contig{contigMap.find(sn->second)->first.c_str(), 0, static_cast<int32_t>(length)});
    }
    if (rc < 0) {
        printMessage("Failed to read header at line %d: %s\n", reader.lineNo() + 1, reader.reason());
        return false;
    }
    if (headerFailed) return false;
    entries.resize(std::max(entries.size(), headerContigs.size()));

    while (haveLine) {
        char* line = reader.line();
        if (line[0] != '#') {
            // Trimming takes a trailing tab with it, so a line with an empty name has at most four
            // columns and is refused.
            line = trim(line);
            std::vector<char*> cols;
            splitInPlace(line, "\t", cols);
            if (cols.size() != 5) {
                printMessage("5 tab separated columns expected, got %d at line %d\n", static_cast<int>(cols.size()),
                             reader.lineNo());
                return false;
            }
            auto it = contigMap.find(cols[0]);
            if (it == contigMap.end()) {
                printMessage("Cannot find contig %s at line %d\n", shown(cols[0]).c_str(), reader.lineNo());
                return false;
            }
            // 1-based and inclusive, decimal and read whole; an end one
            // before the start is an empty interval.
            long long from = 0, to = 0;
            if (readDecimalInteger(cols[1], from) != 0 || from < 1 || from > kWholeContigEnd) {
                printMessage("Invalid start %s at line %d\n", shown(cols[1]).c_str(), reader.lineNo());
                return false;
            }
            if (readDecimalInteger(cols[2], to) != 0 || to < 0 || to > kWholeContigEnd) {
                printMessage("Invalid end %s at line %d\n", shown(cols[2]).c_str(), reader.lineNo());
                return false;
            }
            // From 101 to 200 is stored as [100,200). From 101 to 100 is let through as the empty
            // [100,100), and from 101 to 99 is refused.
            if (to < from - 1) {
                printMessage("End %s before start %s at line %d\n", shown(cols[2]).c_str(), shown(cols[1]).c_str(),
                             reader.lineNo());
                return false;
            }
            const uint32_t start = uint32_t(from - 1);
            const uint32_t end = uint32_t(to);
            uint8_t strand;
            if (strcmp(cols[3], "+") == 0) {
                strand = 0;
            } else if (strcmp(cols[3], "-") == 0) {
                strand = 1;
            } else {
                printMessage("Invalid strand flag %s at line %d\n", shown(cols[3]).c_str(), reader.lineNo());
                return false;
            }
            // An end past the contig its header gives is no place on it: a
            // reader counting per base would take the list's word for a
            // contig far longer than the reference's.
            const Contig& contig = headerContigs[it->second];
            // The start needs no test of its own, being at most `end` by now.
            if (end > uint32_t(contig.length)) {
                printMessage("End %s past the length %d of contig %s at line %d\n", shown(cols[2]).c_str(),
                             contig.length, it->first.c_str(), reader.lineNo());
                return false;
            }
            addEntry(it->first.c_str(), start, end, strand, cols[4], last);
        }
        rc = reader.next();
        if (rc < 0) {
            printMessage("Failed to read file at line %d: %s\n", reader.lineNo() + 1, reader.reason());
            return false;
        }
        haveLine = rc > 0;
    }
    return true;
}

// ---------------------------------------------------------------------- edits

void IntervalList::pad(int n) {
    // Grows each interval by n on both sides, or shrinks it when n is negative: with n = 10,
    // [5,20) becomes [0,30). Contig lengths are not consulted, so an end may pass its contig's.
    // Growth can create overlaps, which stay until merge or splitOverlaps is called.
    if (n == 0) return;
    const int64_t d = n > 0 ? int64_t(n) : -int64_t(n);
    const uint64_t maxPos = kWholeContigEnd;
    for (auto& list : entries) {
        for (auto& e : list) {
            Interval& iv = e.interval;
            // An empty interval stays as it is; growing [5,5) by 10 would otherwise make it
            // [0,15).
            if (iv.start >= iv.end) continue;
            if (n > 0) {
                iv.start = iv.start < uint64_t(d) ? 0 : uint32_t(iv.start - d);
                // Saturate: a whole-contig end must stay the sentinel.
                iv.end = uint32_t(std::min<uint64_t>(uint64_t(iv.end) + d, maxPos));
            } else {
                // Shrinking may pass the middle: with n = -10, [100,115) becomes [110,105). A
                // start at or past the end counts as empty, and merge drops it.
                iv.start = uint32_t(std::min<uint64_t>(uint64_t(iv.start) + d, maxPos));
                iv.end = iv.end < uint64_t(d) ? 0 : uint32_t(iv.end - d);
            }
        }
    }
    targetCacheValid_ = false;
}

// Sorts each contig's entries, drops empty ones and joins those that overlap or touch, names
// included: [10,20) "a" and [15,30) "b" become [10,30) "a|b". The joined entry keeps the strand of
// its first part.
void IntervalList::merge() {
    for (auto& list : entries) {
        if (list.empty()) continue;
        std::sort(list.begin(), list.end(), entryByStartEnd);
        size_t kept = 0;
        for (size_t k = 0; k < list.size(); ++k) {
            IntervalEntry& e = list[k];
            if (e.interval.start >= e.interval.end) continue;
            if (kept > 0 && e.interval.start <= list[kept - 1].interval.end) {
                IntervalEntry& last = list[kept - 1];
                last.interval.end = std::max(last.interval.end, e.interval.end);
                if (!e.name.empty()) {
                    if (last.name.empty())
                        last.name = std::move(e.name);
                    else
                        last.name += "|" + e.name;
                }
            } else {
                // k runs ahead of `kept` once an entry was joined or dropped. Until then both are
                // equal, and the test avoids moving an entry onto itself, which could lose its
                // name.
                if (kept != k) list[kept] = std::move(e);
                ++kept;
            }
        }
        list.resize(kept);
    }
    targetCacheValid_ = false;
}

// Compares neighbours in stored order and does not sort, so the lists should already be in start
// order. The shared part is cut in the middle: [10,20) and [15,30) meet at (20 + 15 + 1) / 2 = 18
// and become [10,18) and [18,30).
void IntervalList::splitOverlaps() {
    for (auto& list : entries) {
        for (size_t k = 1; k < list.size(); ++k) {
            Interval& a = list[k - 1].interval;
            Interval& b = list[k].interval;
            if (b.start < a.end) {
                uint32_t m = (a.end + b.start + 1) / 2;  // 32-bit: wraps for a whole-contig end
                a.end = m;
                b.start = m;
            }
        }
    }
    targetCacheValid_ = false;
}

// Adds to what the map already holds, with overlaps and empty intervals as they are; the map's
// normalize cleans them up. The map has its own copy of the contig names, so it does not depend on
// this list. Strands and names are left out.
void IntervalList::toMap(IntervalMap& map) const {
    for (const auto& list : entries)
        for (const auto& e : list) map.add(e.interval.contig, e.interval.start, e.interval.end);
}

// --------------------------------------------------------------------- checks

bool IntervalList::checkContigs(const std::vector<Contig>& contigs, bool fromInputs) const {
    // Which check applies depends on the header. Without one, the list's contigs must all be in
    // the reference, and the contigs of input files are not tested. With one, the reference must
    // agree with it in number, order, name and size, while input files may have fewer contigs, in
    // the header's order.
    if (headerContigs.empty()) {
        if (fromInputs || contigMap.empty()) return true;
        bool ok = true;
        for (const auto& [name, pos] : contigMap) {
            // NO_COOR is accepted as a region but names no contig, so it is not looked for in the
            // reference.
            if (name == "NO_COOR") continue;
            bool found = false;
            for (const Contig& c : contigs)
                if (c.name && name == c.name) {
                    found = true;
                    break;
                }
            if (found) continue;
            if (!path.empty())
                printMessage(errorFormat("Interval: Contig %s from file %s is not present in reference\n"),
                             name.c_str(), displayName(path).c_str());
            else
                printMessage(errorFormat("Interval: Contig %s is not present in reference\n"), name.c_str());
            // A misspelt or unreadable file's name looks like a contig's.
            if (name == regionText) sayNoFile();
            ok = false;
        }
        return ok;
    }

    if (!fromInputs) {
        if (headerContigs.size() != contigs.size()) {
            printMessage("interval list header and ref contigs have different number of contigs, %ld vs %ld\n",
                         static_cast<long>(headerContigs.size()), static_cast<long>(contigs.size()));
            return false;
        }
        for (size_t k = 0; k < contigs.size(); ++k) {
            const Contig& h = headerContigs[k];
            const Contig& r = contigs[k];
            if (strcmp(h.name, r.name) != 0) {
                printMessage(
                    "interval list header and ref contigs have different contig name for contig %d, %s vs %s\n",
                    static_cast<int>(k), h.name, r.name);
                return false;
            }
            if (!sameSize(h, r)) {
                printMessage("interval list header and ref contigs have different length for contig %s, %d vs %d\n",
                             h.name, static_cast<int>(h.length), static_cast<int>(r.length));
                return false;
            }
        }
        return true;
    }

    // With a header of chr1, chr2, chr3, inputs listing chr1, chr3 pass, while chr3, chr1 fail
    // because position 0 comes after 2.
    int lastPos = -1;
    for (const Contig& c : contigs) {
        auto it = contigMap.find(c.name);
        if (it == contigMap.end() || static_cast<size_t>(it->second) >= headerContigs.size()) {
            printMessage("Contig %s in bam files is not in interval list file header\n", c.name);
            return false;
        }
        if (it->second < lastPos) {
            printMessage("Contig %s in bam files is out of order compared to interval list file header\n", c.name);
            return false;
        }
        lastPos = it->second;
        if (!sameSize(headerContigs[it->second], c)) {
            printMessage("Contig %s in bam file has different size then in the interval list file header\n", c.name);
            return false;
        }
    }
    return true;
}

// Returns the entries by contig name, each list sorted by start and end. The sort works on copies,
// so `entries` keeps its order, and it is stable, so equal ranges keep theirs. The first call
// after an edit rebuilds the map in place, which invalidates what callers took from an earlier
// result. That rebuild writes to the object, so threads must not make such a call together.
const std::map<std::string, std::vector<IntervalEntry>>& IntervalList::targets() {
    if (format == kRegionStrings) throw std::runtime_error(errorFormat("Interval list has no target information"));
    if (!targetCacheValid_) {
        targetCache_.clear();
        for (const auto& [name, pos] : contigMap) {
            if (static_cast<size_t>(pos) >= entries.size()) continue;
            std::vector<IntervalEntry> sorted = entries[pos];
            std::stable_sort(sorted.begin(), sorted.end(), entryByStartEnd);
            targetCache_.emplace(name, std::move(sorted));
        }
        targetCacheValid_ = true;
    }
    return targetCache_;
}
