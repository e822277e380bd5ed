#pragma once
// Regions to process: region strings ("chr1:100-200"), BED files and Picard
// interval lists, loaded into an IntervalList (which keeps names and strands
// for target-based code) or an IntervalMap (plain per-contig regions).
//
// Coordinates are 0-based with exclusive ends everywhere inside; region
// strings and Picard lists are 1-based inclusive and converted on reading,
// BED is kept as it is. An end of 0xffffffff means "to the end of the contig".
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/Locus.h"

// A region of one contig. `contig` is not owned: it points at a key of the
// map or list that holds the interval.
struct Interval {
    const char* contig = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
};

constexpr uint32_t kWholeContigEnd = 0xffffffffu;

// "%s:%u-%u" with the 1-based start and the end.
std::string intervalToString(const Interval& iv);

// Contig name -> that contig's intervals. Every Interval's `contig` points at
// its own map key; copies re-point them at the copy's keys.
class IntervalMap : public std::map<std::string, std::vector<Interval>> {
public:
    IntervalMap() = default;
    IntervalMap(const IntervalMap& other);
    IntervalMap& operator=(const IntervalMap& other);
    IntervalMap(IntervalMap&&) = default;  // map nodes move, keys stay put
    IntervalMap& operator=(IntervalMap&&) = default;

    // Appends [start, end) under `contig`.
    void add(const std::string& contig, uint32_t start, uint32_t end);

    // Sorts each contig's intervals by start then end, drops empty ones,
    // merges overlapping or touching ones, removes contigs left without
    // intervals; returns the number of intervals that remain.
    long normalize();
};

// Parses one region string in place: "chr", "chr:", "chr:p", "chr:a-b",
// "chr:a+n", "chr:a-", "chr:a+" (1-based), split at the last ':'. "NO_COOR:..."
// is the whole pseudo-contig of reads without coordinates. False when invalid.
bool parseIntervalString(Interval& out, char* text);

// Comma-separated region strings appended to `map`; prints the first bad one
// and returns false.
bool parseIntervalList(char* text, IntervalMap& map);

struct IntervalEntry {
    Interval interval;
    uint8_t strand = 0;  // 0 forward '+', 1 reverse '-'
    std::string name;
};

class IntervalFileLines;

class IntervalList {
public:
    enum Format : int32_t { kRegionStrings = 0, kPicard = 1, kBed = 2 };

    int32_t format = kRegionStrings;
    std::string path;
    // For region strings that were also tried as a file's name: why no
    // file of that name could be read (strerror), said beside a refusal
    // of the whole text as a contig.
    std::string openError;
    // The text parseString() read.
    std::string regionText;
    std::vector<Contig> headerContigs;     // @SQ lines of a Picard list, file order
    std::map<std::string, int> contigMap;  // contig -> position in `entries`, first seen
    std::vector<std::vector<IntervalEntry>> entries;
    int64_t total = 0;

    IntervalList() = default;
    // Entries and header contigs point into `contigMap`'s keys: no copies.
    IntervalList(const IntervalList&) = delete;
    IntervalList& operator=(const IntervalList&) = delete;
    IntervalList(IntervalList&&) = default;
    IntervalList& operator=(IntervalList&&) = default;

    // Comma-separated region strings (a private copy is parsed); entries get
    // empty names and `format` is left as it is.
    bool parseString(const char* text);
    // Says on standard error why no file named as the region text could be
    // read, when that was tried (openError).
    void sayNoFile() const;
    // Detects the file's format (region strings, Picard, BED) and loads it;
    // the file may be gzipped or bgzipped (read through the door, openToRead). Problems are
    // printed on standard error; false on failure. A file that holds no
    // interval (empty, comments or a header only) is a failure too, unless
    // `empty` allows it: a list that would select nothing must not pass for one
    // that selects everything or was read. Throws std::runtime_error for a
    // file compressed in a way that is not read.
    enum class Empty { refused, allowed };
    bool load(const char* path, Empty empty = Empty::refused);

    // Widens (n > 0) or narrows (n < 0) every non-empty entry by n bases on
    // each side. Ends saturate at 0xffffffff, so whole-contig entries stay so.
    void pad(int n);
    // Per contig: sorts, drops empty entries, joins overlapping or touching
    // ones (names joined with '|').
    void merge();
    // Neighbouring entries that overlap are cut at the rounded-up midpoint of
    // the overlap (computed in unsigned 32-bit arithmetic).
    void splitOverlaps();

    void toMap(IntervalMap& map) const;

    // Against the reference contigs (fromInputs false) or the merged contigs
    // of the input files (true). Prints each problem; false on failure.
    bool checkContigs(const std::vector<Contig>& contigs, bool fromInputs) const;

    // Contig name -> its entries sorted by start then end. Throws
    // std::runtime_error for a list of region strings. Cached until the
    // next edit.
    const std::map<std::string, std::vector<IntervalEntry>>& targets();

private:
    std::map<std::string, std::vector<IntervalEntry>> targetCache_;
    bool targetCacheValid_ = false;

    int contigPosition(const std::string& name);
    struct LastContig {  // the contig of the previous entry of one load
        const char* key = nullptr;
        int position = 0;
    };
    void addEntry(const char* contig, uint32_t start, uint32_t end, uint8_t strand, const char* name, LastContig& last);
    bool loadRegionStrings(IntervalFileLines& reader);
    bool loadBed(IntervalFileLines& reader);
    bool loadPicard(IntervalFileLines& reader);
};
