#pragma once
// Whether two partial VCF files belong to one run, told by their headers. A
// merge joins the records of its partial files under the header of one of
// them, so every header line that gives those records their meaning must be
// the same in all: a partial of another sample would be joined under the
// first one's sample name, one declaring other contigs or other INFO fields
// would put records into the output that its header does not describe, and
// a variant-mode partial among partial GVCFs would leave its region without
// reference blocks.
//
// Compared: whether the file is a GVCF (it declares GVCF bands, "##GVCFBlock"
// lines); the samples in column order; the contigs in order, by ID and
// length; every other definition ("##KIND=<ID=...>", INFO, FORMAT, FILTER,
// ALT ...) by ID, whole; the GVCF bands in order; every other "##" line in
// order.
// Not compared, because shards of one run differ in them or they do not
// bear on the records: the command-line lines ("##ZelkorinCommandLine...",
// which record each shard's command and date), the record of the run
// ("##ZelkorinPartial=", kept apart: PartialRecord.h), "##fileDate", "##reference"
// (the contigs are compared; the reference file may lie elsewhere on the
// machine of another shard), the contigs' other attributes (their
// "assembly=" is guessed from the reference's path) and "##fileformat".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct PartialHeader {
    bool gvcf = false;
    std::vector<std::string> samples;
    std::vector<std::string> contigs;  // "ID of length N" ("ID" alone without a length)
    // (kind, (ID, the whole line)) of every other definition, sorted.
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> definitions;
    std::vector<std::string> bands;  // "LOW-HIGH" of each "##GVCFBlockLOW-HIGH=" line
    std::vector<std::string> lines;  // every other compared "##" line, whole
    // The text after "##ZelkorinPartial=" (the file's record of its run,
    // PartialRecord.h); none without such a line.
    std::optional<std::string> record;
};

// The compared parts of the header at the start of `text` (the "#" lines
// up to the column line; what follows is not read).
PartialHeader readPartialHeader(std::string_view text);

// Empty when `b` may join `a`; else what tells them apart, to follow
// "partial file B " in a message, `aName` standing for `a`:
//   "is a VCF where A is a GVCF" (or the reverse)
//   "differs from A in its samples (example2 where A has example)"
//   "differs from A in its contigs (chr1 of length 60000, chr3 of length
//     40000 where A has chr1 of length 60000, chr2 of length 40000)"
//   "differs from A in its INFO definitions (##INFO=<ID=XX,...> where A has
//     no INFO XX)"
//   "differs from A in its GVCF bands (0-10, 10-20 where A has 0-20)"
//   "differs from A in its header lines (##tumor_sample=T2 where A has
//     ##tumor_sample=T)"
// Lists are shown whole up to four items, else from their first difference.
std::string partialHeaderDifference(const PartialHeader& b, const PartialHeader& a, const std::string& aName);
