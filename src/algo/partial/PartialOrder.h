#pragma once
// The order in which a merge run joins its partial files. Sharded runs
// write one partial file per shard, and a merge run gets them in whatever
// order a script or a shell glob lists them ("part_10" before "part_2"). A
// merge that appends the files one after the other needs them in genome
// order and disjoint, else its output is out of order and its index hides
// records; a merge that interleaves the records of all files needs only the
// genome's first file first, whose header the output takes.
//
// A partial file's place is that of its first record:
//   - VCF (plain or BGZF): the first data line, or a reference block of a
//     partial GVCF ("#FGQB" line) before it that begins earlier; contigs in
//     the order of the header's contig lines.
//   - text table: the first row after its header lines, whose first two
//     columns are the contig and the 1-based position (lines beginning
//     with '#' after the header are no rows); contigs in the order
//     the files show (a file going from one contig to another puts the
//     first before the second; contigs no file relates keep the order in
//     which the files given first name them).
// Files without records go last, by name, so an empty shard neither breaks
// the order nor makes the output depend on the order given. Two files
// beginning at one place are ordered by name.
//
// Reads the partial files and their indexes; writes nothing, so a merge may
// call it before its output is checked against its inputs, and every
// refusal comes before the output is made.
#include <string>
#include <vector>

// Refuses a list that names one file twice, by any spelling (another path,
// a symlink, a hard link): a merge would count its records twice. Files are
// compared by device and inode, links followed; a path that cannot be
// stat'ed is left to the reader that opens it.
//   std::invalid_argument "NAME: OPTION: partial file A is given twice", or
//   "NAME: OPTION: partial file B is the same file as A" for two spellings.
// orderVcfPartials and orderTextPartials make this check themselves.
void refuseRepeatedPartials(const std::string& name, const std::string& option,
                            const std::vector<std::string>& partials);

// How a merge joins its partial files.
enum class PartialJoin {
    APPEND,      // one file after the other: files must not overlap
    INTERLEAVE,  // record by record in genome order: overlaps are fine
};

// The VCF partial files in genome order, once every file is found whole and
// of one run with the first file given. Messages begin with `name`;
// `option` is the merge option the user gave ("--merge"); std::invalid_argument
// "NAME: OPTION: partial file B ..." for a file that
//   - is the same file as another (refuseRepeatedPartials);
//   - "is empty" (no byte, or no line);
//   - is compressed otherwise than its name says ("is plain text, but its
//     name ends in .gz", "is bgzipped, but its name does not end in .gz"),
//     with APPEND is gzip-compressed without BGZF blocks, or "differs from
//     the output OUT in its compression (plain text where the output is
//     bgzipped)" (or the reverse): whole blocks or plain bytes are copied;
//   - "is truncated: it lacks the BGZF end-of-file block", "... its last
//     line has no line end", "... its index holds records past its end",
//     "... it does not end with the closing #FGQB line of a partial file"
//     (the partial form of the variant callers), "is truncated or not a
//     VCF: its header does not reach the column line (#CHROM ...)";
//   - differs from the first file in its header (PartialHeader.h:
//     "differs from A in its samples (example2 where A has example)", "is a
//     VCF where A is a GVCF", ...);
//   - "is damaged: its line ##ZelkorinPartial= records no run".
// Then the files' records of their runs must show partials of one run
// (checkPartialRecords of PartialRecord.h: a file without one, one of a run
// with other options, two whose regions overlap are refused).
// With APPEND, each file must have no record beginning at or after the
// first record of the file after it, which its index tells:
//   "NAME: OPTION: partial files A and B overlap: B begins at CHROM:POS,
//     where A still has records".
// Every file's index is loaded (with INTERLEAVE, where it has one): one
// that cannot be is std::runtime_error "NAME: Failed to load index for file
// PATH", as is a file that cannot be read or whose first record does not
// parse, naming the file. The output's compression is told by its name
// (".gz": BGZF).
std::vector<std::string> orderVcfPartials(const std::string& name, const std::string& option, const std::string& output,
                                          const std::vector<std::string>& partials, PartialJoin join);

// The text partial files in genome order; `headerLines` lines begin every
// file. Their records are the caller's to check (PartialText.h). Files are appended, so they must not overlap: a file's
// last row must come before the next file's first row. Messages as orderVcfPartials, and for files whose rows put
// contigs in no one order
//   std::invalid_argument "NAME: OPTION: partial files A and B disagree on
//     the order of contigs (A has X before Y, B has Z before X)".
std::vector<std::string> orderTextPartials(const std::string& name, const std::string& option,
                                           const std::vector<std::string>& partials, int headerLines);
