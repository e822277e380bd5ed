#pragma once
// The lines by which a file says that it is a part of a --shard run: one
// range of that run's output, which stands for the whole only beside the
// run's other parts. Each kind of part carries the record of its run
// (algo/partial/PartialRecord.h) in a line of its own form:
//     "##ZelkorinPartial=TEXT"     a partial VCF or GVCF, a score part (a header line)
//     "#ZelkorinPartial: TEXT"     a text partial, a list of read names (algo/partial/PartialText.h)
//     "@CO\tZelkorinPartial=TEXT"  a partial BAM or CRAM (its header as SAM text; BamInputSet.h)
// A reader of whole files refuses a file that holds one of them: read as a
// whole file, a part would leave out the records of the other ranges
// without a word.
#include <string>
#include <string_view>

inline constexpr std::string_view kPartialTextRecordLead = "#ZelkorinPartial: ";

// The lead of `line`'s record ("##ZelkorinPartial=", "#ZelkorinPartial:",
// "@CO\tZelkorinPartial=" shown as "@CO ZelkorinPartial="); empty when the
// line records no run.
std::string_view partialRecordLead(std::string_view line);

// How a reader of whole files refuses a part: "FILE is a part of a --shard
// run, not a whole file (its WHERE records the run and its range): --merge
// joins the run's parts into the whole file". `file` names the file as the
// reader's other messages do ("vcf file PATH"), `where` the record ("line
// ##ZelkorinPartial=", "last field").
std::string partialPartRefusal(const std::string& file, std::string_view where);
