#pragma once
// GQBlock: a GVCF reference block under construction, and its "#FGQB" line,
// which carries an unfinished block across a shard seam inside the
// temporary part files (it never reaches a final output).
//
// States:
//  - holds positions: start < end; GQs, DPs and bases hold end - start
//    entries; minPL one entry per genotype of the site.
//  - empty: start == end, bands -1, all vectors empty.
//  - waiting (left behind a variant record): end < start (end is the
//    record's position, start its end), bases holds the one reference base at
//    start, GQs, DPs and minPL are empty.
// Positions are unsigned 32-bit and wrap: start == UINT32_MAX marks a block
// whose place is not decided yet.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readdata/vcf/VCFRecord.h"

class IOHandle;

struct GQBlock {
    int32_t bandLow = -1;        // inclusive lower GQ bound of the band; -1 when unset
    int32_t bandHigh = -1;       // exclusive upper GQ bound; -1 when unset
    uint32_t start = 0;          // 0-based first position
    uint32_t end = 0;            // 0-based exclusive end
    std::vector<int32_t> minPL;  // per genotype, the smallest PL over the positions
    std::vector<int32_t> GQs;    // GQ of each position
    std::vector<int32_t> DPs;    // depth of each position
    std::vector<char> bases;     // reference base of each position

    // Empties the block (bands -1, start = end, vectors emptied; their
    // storage is kept).
    void reset();

    // The block as a GVCF record for one sample: REF the first base (a view
    // into `bases`, so the record must be written before the block changes),
    // ALT <NON_REF>, INFO END, FORMAT GT, DP (upper median), GQ, MIN_DP, PL.
    // The block must hold positions. Reorders DPs in place.
    VCFRecord toRecord(const std::string& contig, const std::string& sample);

    // Appends the block's "#FGQB" line, "\n" included.
    void appendFGQB(std::string& out, const char* contig) const;
    // Writes the "#FGQB" line; true when the handle holds no error afterwards.
    bool writeFGQB(IOHandle* handle, const char* contig) const;
    // Reads a "#FGQB" line at the handle's position into this block and the
    // contig name into `name` (at most size - 2 bytes, NUL-terminated).
    // When the bytes there are not a block line, the handle is put back, the
    // block emptied, the name made empty and the result is true. False for a
    // malformed line (the block's contents are then unspecified).
    bool readFGQB(IOHandle* handle, char* name, size_t size);
};

// Reads one decimal integer, optionally signed. *pending holds a character
// already read (0 for none); on return it holds the first byte after the
// digits, or -1 at the end of the input. 0 when no digit came.
int readSignedInt(IOHandle* handle, int* pending);

// Reads one run list ("30x3+31", terminated by a tab) into `values`, which is
// already sized to the expected count; true when exactly that many values
// came and the list ended with a tab.
bool parse_gq_run_list(IOHandle* handle, std::vector<int32_t>& values);

// Appends the run list of `values` and the tab that ends it.
void appendRunList(std::string& out, const std::vector<int32_t>& values);
