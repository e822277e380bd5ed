#pragma once
// An indexed VCF an algo reads beside its reads (known sites, a panel of
// normals, population frequencies, the evidence of an earlier run), held to
// the run's reference before any engine reads it. Such a file is read by
// region along the reference's contigs, so a record no region reaches would
// be left out without a word: a contig of another length, or a record past
// its contig's end, ends the run; records on contigs the reference lacks end
// it too when `missingContigIsError`, else a warning counts them (they are
// never read). Without a reference the file is only opened.
#include <memory>
#include <string>

#include "readdata/vcf/VCFCache.h"

class Algo;

// The primary cache of the VCF that option `option` (without its dashes)
// of algo `algoName` names. A file that cannot be opened keeps the cache's
// message ("Failed to open vcf file PATH") and adds a line naming the algo,
// the option and the system's reason: "ALGO: --OPTION PATH: REASON". A
// part of a --shard run is refused (VCFCache::Parts) unless `parts` reads it.
std::unique_ptr<VCFCache> openOptionVcf(const std::string& algoName, const char* option, const std::string& path,
                                        const GenomeIndex::Param* indexParam = nullptr,
                                        VCFCache::Parts parts = VCFCache::Parts::REFUSED);

// The open primary cache of `path`, which option `option` names (opened
// with openOptionVcf). Throws what opening throws, the
// std::runtime_error of a record past its contig's end, and
// std::invalid_argument "ALGO: Contigs in vcf PATH are not compatible with
// reference" after the lines that name each contig at fault.
std::unique_ptr<VCFCache> openReferenceVcf(const Algo& algo, const char* option, const std::string& path,
                                           bool missingContigIsError);
