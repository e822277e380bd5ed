#pragma once
// The combined caller's outputs joined after its traversal: the merged VCF
// of the small-variant calls and the structural-variant calls, the joining
// of sharded runs' partial files, and the removal of temporary VCFs.
#include <string>
#include <string_view>
#include <vector>

#include "algo/DataReader.h"

struct Contig;

struct SomaticCallMerge {
    std::string name;                  // first word of every message
    std::string smallVcf;              // coordinate-sorted, streamed
    std::string svVcf;                 // any order, held in memory
    std::string output;                // written with its index (.tbi for ".gz", else .idx)
    std::vector<std::string> contigs;  // the reference's names in order
    // Bases added on both sides of a structural variant's span; small
    // variants inside it are dropped. 0: none dropped.
    int maskExtension = 0;
};

// The output's header is the small-variant header with the definitions,
// contig lines and plain lines of the structural-variant header it lacks
// (the latter's samples dropped). Structural-variant lines with FILTER "."
// or "PASS" are interleaved by contig (in reference order) and POS with the
// small-variant lines, a structural variant first at equal positions; the
// others are left out and mask nothing. A small variant overlapping the
// mask of the structural variant written last, or of the next one, is
// dropped (once none is left, of the last two written).
//
// Errors (std::runtime_error): "Failed to open file PATH, REASON"; "NAME:
// " and the reader's error text; a record on a contig the reference does not
// have, "NAME: contig CHROM of PATH is not in the reference"; a record that
// does not parse (VCFCache::parseEvent's messages). A failed merge leaves no
// output or index behind.
void mergeSomaticCalls(const SomaticCallMerge& merge);

// The mask of one structural-variant record at [pos, end) (0-based) with
// the INFO text `info`: END= is already in `end`; an IMPRECISE record widens
// it by CIPOS's low bound and CIEND's high bound (the shared interval
// reader: LOW <= 0 <= HIGH, else refused at `at`, the record); then
// `extension` on both sides, the start floored at 0.
void structuralVariantMask(const DataPlace& at, std::string_view info, long pos, long end, int extension,
                           long& maskStart, long& maskEnd);

// Joins the partial VCFs of sharded runs into `output` with its index, as
// the variant callers' --merge does (reference blocks joined at the seams).
// A failed join leaves no output behind.
void mergePartialCalls(const std::string& name, const std::string& output, const std::vector<std::string>& partials);

// Joins partial evidence files record by record, in the contig order of the
// first partial's header (its first "assembly=" group), printing "hdr contig
// set size N" with the number of groups to standard error.
void mergePartialEvidence(const std::string& name, const std::string& output, const std::vector<std::string>& partials);
