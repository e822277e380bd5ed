#pragma once
// What a partial file records of the run that wrote it, so that a merge can
// tell whether its partial files belong together. A sharded run (--shard)
// writes partial files, a merge run joins those of one run's shards. The
// shards of one run share the options that change what they count and
// cover disjoint regions: a partial of a run with other options (another
// read filter, other intervals, another calibration table) adds counts of
// another kind, and one whose regions overlap another's (a byte copy, a
// shard run twice, shards cut to overlap) counts reads twice.
//
// Options: the executable's recorded options, "--algo=NAME", then the algo's
// (AlgoOptions::recordedOptions: each option given, in command-line order,
// as "--NAME" or "--NAME=VALUE", then the positional words after the
// output), each as base/RedactUrl.h displayName shows it: a URL's
// credentials are no part of the run. Not recorded, since the shards of one run may differ in them and
// none changes what is counted: the outputs (each shard names its own),
// --shard (the regions stand for it), --thread_count, --temp_dir,
// --progress, --traverse_param (outputs are alike for any shard and window
// size) and the scheduler's options, each declared unrecorded().
//
// Regions: the run's work list, each --shard region intersected with the
// padded intervals, neighbours on one contig joined; the pass over reads
// without coordinates as the region "NO_COOR".
//
// Cover: what the run as a whole was to cover, the same for every shard:
// the padded intervals given, or the contigs whole, and "NO_COOR" where the
// run reads the reads without coordinates. The shards' regions together are
// the cover; a merge refuses a set that leaves a gap in it (a shard's partial
// left out).
//
// Inputs: each value of a recorded option that names a file the run reads is
// the file's identity (InputIdentity.h), not its name, so that shards of one
// run may spell a file otherwise and a partial of another file given by the
// same name is told apart.
//
// Text form, one line without blanks, tabs or control characters, carried
// by the VCF header line "##ZelkorinPartial=TEXT" (a partial VCF, a score
// part of Pairtally), by a text partial's line "#ZelkorinPartial: TEXT"
// (PartialText.h), by the BAM header line "@CO\tZelkorinPartial=TEXT" (a
// partial BAM or CRAM, readdata/BamInputSet.h) and by the last field of a
// binary calibration partial:
//     regions=chr1:1-3000,NO_COOR;cover=chr1:1-5000,NO_COOR;options=--input=bam:size=...,--algo=Phredmend
// Regions 1-based and inclusive. A record without ";cover=" is read, with
// no cover. In contig names and options every byte up to the blank, DEL,
// '%', ',' and ';' is written as "%XX".
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class Algo;
class VCFHeader;

// The region of the pass over reads without coordinates.
inline constexpr char kNoCoorRegion[] = "NO_COOR";

struct PartialRegion {
    std::string contig;
    int64_t start = 0, end = 0;  // 0-based, end exclusive; 0 and 0 for kNoCoorRegion
    bool operator==(const PartialRegion&) const = default;
};

struct PartialRecord {
    std::vector<std::string> options;
    std::vector<PartialRegion> regions;
    std::optional<std::vector<PartialRegion>> cover;  // none in a record that does not state it
    bool operator==(const PartialRecord&) const = default;
};

// Appends [start, end) of `contig` to `regions`, joined with the last region
// when that one ends at or after `start` on the same contig; an empty span is
// left out, except for kNoCoorRegion, which is appended once as the region
// "NO_COOR".
void addPartialRegion(std::vector<PartialRegion>& regions, const std::string& contig, int64_t start, int64_t end);

// The record of the partial files `algo` writes: the options and regions of
// algo.ctx->partialRun (none when it is null), then "--algo=NAME" and
// recordedOptionsOf(algo), its inputs by what identifies them and every
// other value as displayName shows it (base/RedactUrl.h).
PartialRecord partialRecordOf(const Algo& algo);
// The items of algo.recordedOptions whose value (or word) is none of
// algo.outputPaths, which lists every output, however its option is
// declared (each shard names its own).
std::vector<std::string> recordedOptionsOf(const Algo& algo);

// In a sharded traversal, adds the plain line "ZelkorinPartial=TEXT" of
// `algo`'s record to `header` (readdata/vcf/VCFWriter.h: a merge leaves it
// out of its output); in other modes nothing.
void addPartialRecordLine(VCFHeader& header, const Algo& algo);

std::string partialRecordText(const PartialRecord& record);
// "chr1:1001-2000" (1-based, inclusive), or "NO_COOR".
std::string partialRegionText(const PartialRegion& region);
// The record `text` holds; false, `record` unspecified, when it is none.
bool readPartialRecord(std::string_view text, PartialRecord& record);

// How a merge words its refusal of a partial file, the one form of every
// merge: "NAME: OPTION: partial file PATH WHAT", with a line number
// "NAME: OPTION: partial file PATH, line N: WHAT", for two files
// "NAME: OPTION: partial files A and B WHAT". `option` is the merge option
// the user gave ("--merge", "--merge_txt"); `who` stands for "NAME: OPTION".
std::invalid_argument partialRefusal(const std::string& name, const std::string& option, const std::string& path,
                                     const std::string& what);
std::invalid_argument partialRefusal(const std::string& who, const std::string& path, const std::string& what);
std::invalid_argument partialRefusal(const std::string& name, const std::string& option, const std::string& path,
                                     long line, const std::string& what);
std::invalid_argument partialPairRefusal(const std::string& name, const std::string& option, const std::string& a,
                                         const std::string& b, const std::string& what);

// Empty when the lists are equal; else "differs from A in its WHAT (ITEMS of
// b where A has ITEMS of a)", `aName` standing for `a`, to follow "partial
// file B ". Lists are shown whole up to four items, else from their first
// difference.
std::string partialListDifference(const char* what, const std::vector<std::string>& b,
                                  const std::vector<std::string>& a, const std::string& aName);

// Whether the partial files `paths` of a merge belong together, told by
// their records (`records[i]` that of `paths[i]`; none when the file holds
// none). std::invalid_argument, in this order of checks:
//   "NAME: OPTION: partial file B records neither its regions nor its
//     options: it is no partial file of a --shard run, or an older olvex
//     wrote it"
//   "NAME: OPTION: partial file B differs from A in its options (... where
//     A has ...)", A the first file given;
//   "NAME: OPTION: partial file B differs from A in its run's cover (...
//     where A has ...)";
//   "NAME: OPTION: partial files A and B overlap: both cover chr1:1001-2000",
//     A given before B;
//   "NAME: OPTION: the partial files leave a gap in their run's cover: none
//     covers chr1:2001-3000", the first gap in the cover's order (a shard's
//     partial left out). A set whose records state no cover is not checked
//     for gaps.
void checkPartialRecords(const std::string& name, const std::string& option, const std::vector<std::string>& paths,
                         const std::vector<std::optional<PartialRecord>>& records);
// The same with `who` for "NAME: OPTION". With `reads`, the parts are read
// side by side by a run over those regions rather than joined whole: the
// gap check then covers only the contigs of the cover that `reads` reaches
// (each such contig's whole cover, since a read that starts in one part may
// reach into the regions of the next), and "NO_COOR" only when `reads`
// holds it.
void checkPartialRecords(const std::string& who, const std::vector<std::string>& paths,
                         const std::vector<std::optional<PartialRecord>>& records,
                         const std::vector<PartialRegion>* reads = nullptr);
