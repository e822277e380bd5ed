#pragma once
// The resolution pass of the structural-variant engine,
// ResolveStructuralVariants, and the pieces of it that a reader may want
// alone: the settings it derives from the parameter block (SvParam.h), its
// record file's header, its one line printed on every run.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/SvParam.h"
#include "algo/sv/SvRecordWriter.h"
#include "base/Printer.h"
#include "readdata/Contig.h"

class FastaReference;
class ReadCache;
class thread_coop;

struct SvResolveSettings {
    int64_t maxSize = 0;         // MaxSVSize when given; else 1000000 in syn mode, 2147483647 outside it
    float mapqThreshold = 0.0f;  // min_maq_sv when given; else -1 in syn mode, 6 outside it
    int32_t kinds = 0;           // sv_type's mask; empty: DEL, INV and DUP in syn mode, FUS outside it
};
// An sv_type that names no kind prints its error on `err`.
SvResolveSettings svResolveSettings(const OncoSVAlgoParam& param, FILE* err = messageFile());

// secondary_min_read_support when it was set (above -1000), else the
// support level the loaded points chose.
int32_t effectiveMinReadSupport(const OncoSVAlgoParam& param, int supportLevel);

// The record file's header: the constant declarations (BND and INS, or in
// syn mode INV, DUP, DEL and INS) and the column line with the tumor
// column, then the normal's unless its name is empty.
std::string svResolveHeader(bool synMode, const std::string& tumor, const std::string& normal);

// "SV detections with " and each selected kind followed by a space, in the
// order DEL, INV, DUP, FUS, and a line end.
std::string svDetectionsLine(int32_t kinds);

// The resolution pass: from the first stage's sorted data and mate files to
// the structural-variant VCF at outputPath (sorted, indexed by its name).
// Clip points are paired into breakends, insertions and, in syn mode,
// inversions, deletions and duplications; read pairs are counted for them
// when pairend_mode asks; with an aligner command the candidates' contigs
// are mapped back to the reference first. The record lines go to
// outputPath + ".unsorted" (created new, never through an entry standing
// at that name), which is sorted into outputPath and removed; mapTmpPath is
// removed too. "SV detections with " and the selected kinds are printed on
// every run; `debug` adds the parameter, memory and timing lines.
//
// sampleNames holds the normal sample's name (empty: no normal column),
// then the tumor's. Each region is one whole reference contig, in reference
// order. A null pool runs every task inline; a null alignerCommand skips
// the realignment. Returns 0; every failure is an exception.
int ResolveStructuralVariants(const std::string& algoName, thread_coop* pool, const std::string& dataPath,
                              const std::string& matePath, const std::string& outputPath, const OncoSVAlgoParam& param,
                              const std::array<std::string, 2>& sampleNames, const char* alignerCommand,
                              const std::string& referencePath, const std::string& mapTmpPath,
                              const std::vector<std::string>& pileupPrefixes, std::vector<Contig> regions, bool debug,
                              FastaReference* reference, ReadCache& reads, int markedSample,
                              const OncoSVAlgoParam& firstStageParam, const std::string& tempDir);
