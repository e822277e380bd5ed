#pragma once
// The last two lines of a text partial file (Somapile's call statistics,
// Twinflag's duplication metrics and its list of duplicate read names),
// which a --shard run writes after its rows:
//     #ZelkorinPartial: RECORD     the record of its run (PartialRecord.h)
//     #END N                       N: the number of rows above
// The end line tells a whole partial from one cut at a line end, the record
// which run wrote it; a merge leaves both out of its output.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "algo/partial/PartialRecord.h"

// Writes the two lines; false when a write failed (errno tells why).
bool writePartialEnd(FILE* out, const PartialRecord& record, uint64_t rows);

// Whether `line` (without its line end) is one of the two.
bool isPartialEndLine(std::string_view line);

// Reads the text partial file `in`, named `path`, whole. `row(n, line)` is
// given every line before the two, numbered from 1 and without its line
// end, throws its own refusals and says whether the line is a row, which
// the end line counts. Returns the file's record, none when it holds none
// (checkPartialRecords refuses it). Refusals (partialRefusal; `rows` names
// what the end line counts, "rows" or "counter lines"):
//   "... is empty"
//   "..., line N: follows its end line"
//   "..., line N: end line "#END x" does not count its ROWS"
//   "..., line N: does not record a run: #ZelkorinPartial: ..." (or "records
//     its run twice")
//   "... is cut, or an older olvex wrote it: its end line "#END N" is
//     missing" (also for a last line without its line end)
//   "... is cut: its end line counts 2 ROWS, it holds 1"
// A read error: std::runtime_error "NAME: Failed to read file PATH, REASON".
std::optional<PartialRecord> readTextPartial(const std::string& name, const std::string& option,
                                             const std::string& path, FILE* in, const char* rows,
                                             const std::function<bool(long, std::string_view)>& row);

// In a sharded traversal, writes the line "#ZelkorinPartial: RECORD" of
// `algo`'s run (partialRecordOf) to `out`, a table that no merge joins
// (Somapile's coverage tracks, Spliceclip's histograms, the area
// information of the assembly callers): the line marks it as one range's
// part, which a reader of whole tables refuses (readdata/PartialLines.h).
// In other modes nothing. False when the write failed (errno tells why).
bool writePartialRecordLine(FILE* out, const Algo& algo);

// The two lines as text, for a writer that is no FILE.
std::string partialEndText(const PartialRecord& record, uint64_t rows);

// The record of a list of names (Twinflag's duplicate read names, read
// plain, gzipped or bgzipped), whose lines beginning with '#' are comments:
// none for a list that holds no line "#ZelkorinPartial: ...", which is a
// whole list. A list that records its run must end with its end line
// counting its other lines, as a text partial's counts its rows; the
// refusals are readTextPartial's ("who" standing for "NAME: OPTION", ROWS
// "names"). The file is read once, through the door, as a name list named
// by `who`; each name line (one not beginning with '#') is handed to
// `onName` when one is given, so that the caller fills its set in the same
// pass. A file that cannot be read: std::runtime_error naming WHO and PATH.
std::optional<PartialRecord> readListPartial(const std::string& who, const std::string& path,
                                             const std::function<void(std::string&)>& onName = {});
