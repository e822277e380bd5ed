#pragma once
// Per-target coverage as tab-separated text: the coverage table that the
// `CNV` algo writes and reads back (TargetWeightMatrix::writeCoverage), the
// tangent-normal table read with 1-based starts, and the plain dumps of
// target lists and value lists. Every writer creates its file through
// fopenCreated (a failed run takes it back) and throws std::runtime_error
// "CNV: Failed to open file ..." or "... Failed to close file ..."; a file
// whose writing failed is removed at once.
#include <memory>
#include <vector>

#include "algo/cnv/Target.h"
#include "algo/cnv/TargetWeightMatrix.h"

struct CoverageTable {
    std::unique_ptr<TargetWeightMatrix> matrix;
    TargetRecords records;    // the targets and sample names matrix points to
    std::vector<long> lines;  // the file's line of each row, in the order read
};

// Reads a table: comment lines start with '#', blank lines are skipped; a
// line whose first field is "contig" names the samples from its fifth field
// on; each data line gives a target (start minus 1 with oneBasedStarts) and
// one value per sample, further fields ignored. Positions are decimal digits
// alone (a start from 1 with oneBasedStarts, else from 0; a stop past the
// start), values finite decimal numbers, read counts (not negative) with
// `counts`. A line that breaks a rule throws
// std::runtime_error "PATH line N: " and what is wrong ("Incomplete header
// in the input file.", "Ill-constructed input data file." for data before a
// header, too few fields, a position or value that is none); a file without
// a data line std::invalid_argument "PATH: Incorrect input target weights
// file.", one that cannot be opened "Failed to open file PATH: REASON".
CoverageTable readCoverage(const char* path, bool oneBasedStarts, bool counts);

// "contig<TAB>start+1<TAB>stop<TAB>name" per target.
void writeTargetList(const char* path, const std::vector<const Target*>& list);
// One "%g" value per line; nothing for a count of 0 or less.
void writeValues(const char* path, const double* values, int count);
