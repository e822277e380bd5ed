#pragma once
// Parts of one run read side by side. A --shard run writes, besides its
// partial VCFs and tables, files that later runs read in place of one
// whole file: the partial BAMs of an algo that writes reads (Twinflag's
// marked reads, read side by side with -i once each) and Pairtally's score
// parts (given to Twinflag as repeated --score_info). Each records its run
// and its range (PartialRecord.h): a partial BAM or CRAM in the header line
// "@CO\tZelkorinPartial=TEXT" (readdata/BamInputSet.h), a score part in
// "##ZelkorinPartial=TEXT".
//
// Parts read side by side stand for their run's whole file only when none
// is missing, none is there twice and none comes from another run: a part
// left out drops its reads (calls on the other contigs only, exit 0), a part
// given twice or beside another run's parts over the same reads reads them
// twice.
#include <string>
#include <vector>

#include "algo/partial/PartialRecord.h"
#include "readdata/bamimpl/bam1.h"

class Algo;
class BamHeader;

// The header of a BAM or CRAM output of `algo`, built over the run's
// inputs: in a sharded traversal with the record line of algo's run
// ("@CO\tZelkorinPartial=", partialRecordOf), else as `header` has it. The
// one way an algo makes the header of a read output (the PartialDoors test
// names any other), so that every partial BAM records its run.
BamHeaderPtr makeOutputBamHeader(BamHeader& header, const Algo& algo);

// One read input of a run: its name as messages show it and its header text.
struct SideBySideInput {
    std::string path;
    std::string headerText;
};

// Checks a run's read inputs (-i, in command-line order) read over `reads`
// (the run's work list: its regions and "NO_COOR" when it reads the reads
// without coordinates). Inputs that record no run are whole files; the
// others are grouped by run (same options and cover), and
//   "--input: partial file P is damaged: its line @CO ZelkorinPartial=
//     records no run" (or "holds two records of a run");
//   "--input: partial file B differs from A in its options (...)" (or "in
//     its run's cover"): parts of two runs that share a read group, A given
//     first;
//   "--input: partial file P shares its read group RG with W, which is no
//     part of its run": a whole file (or one of another run's parts) beside
//     a part of the same reads;
//   then, run by run, the overlaps and gaps of checkPartialRecords, the gap
//   check over the contigs `reads` reaches (with kNoCoorRegion as it holds
//   it): "--input: the partial files leave a gap in their run's cover: none
//   covers chr2:1-40000".
// Inputs without read groups share the read group "". std::invalid_argument.
void checkPartialInputs(const std::vector<SideBySideInput>& inputs, const std::vector<PartialRegion>& reads);

// Checks the score files of a Twinflag run (`paths` in option order,
// `records[i]` the record of paths[i], none for a whole score file): when
// any is a part, all must be the parts of one Pairtally run covering its
// whole cover, since a read's mate may lie anywhere (checkPartialRecords,
// `who` "NAME: --score_info").
void checkScoreParts(const std::string& name, const std::vector<std::string>& paths,
                     const std::vector<std::optional<PartialRecord>>& records);

// The record of the VCF-shaped file at `path` ("##ZelkorinPartial=" in its
// header; none without one); std::invalid_argument "WHO: partial file PATH is
// damaged: its line ##ZelkorinPartial= records no run".
std::optional<PartialRecord> vcfPartialRecord(const std::string& who, const std::string& path);
