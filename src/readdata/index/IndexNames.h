#pragma once
// The names of the index files that sit beside a data file. Readers look for
// an index by these names and writers save theirs under them, so the run's
// check of its files (no output may be an input) asks here which files come
// along with each input and each output.
#include <string>
#include <vector>

// Every name under which a reader may find the index of `path`: "path.bai"
// and, for a ".bam" name, the name with ".bai" in place of ".bam" (BAM);
// "path.crai" (CRAM, which also reads "path.bai"); "path.tbi" and "path.idx"
// (VCF and other sorted text); "path.fai" and, for a name with an extension,
// the name with ".fai" in place of it (FASTA). Whether the files exist is
// not looked at.
std::vector<std::string> indexNamesRead(const std::string& path);
// The names under which a writer saves the index of an output `path`:
// "path.bai", "path.crai", "path.tbi" and "path.idx" (which of them depends
// on the output's format and options).
std::vector<std::string> indexNamesWritten(const std::string& path);
// Takes back an output the run created at `path` and every index it wrote
// beside it (base/RunFiles.h: removeCreatedFile), for a writer that abandons
// its output: what stands at one of these names and is not the run's own
// (a device given as the output, a file put there since) stays.
void removeCreatedWithIndexes(const std::string& path);
