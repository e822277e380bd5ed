#pragma once
// The pieces of the resolution pass (ResolveStructuralVariants, declared
// with the parameter block in Somrearr.h) that a reader may want alone: the
// settings it derives from the block, its record file's header, its one
// line printed on every run, and the read-pair step's inputs.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/ClipPointLoad.h"
#include "algo/sv/Somrearr.h"
#include "algo/sv/SvRecordWriter.h"
#include "algo/sv/SvTables.h"

inline constexpr int32_t kSvDel = kSvTypeDel;
inline constexpr int32_t kSvInv = kSvTypeInv;
inline constexpr int32_t kSvDup = kSvTypeDup;
inline constexpr int32_t kSvFus = kSvTypeFus;

struct SvResolveSettings {
    int64_t maxSize = 0;         // MaxSVSize when given; else 1000000 in syn mode, 2147483647 outside it
    float mapqThreshold = 0.0f;  // min_maq_sv when given; else -1 in syn mode, 6 outside it
    int32_t kinds = 0;           // sv_type's mask; empty: DEL, INV and DUP in syn mode, FUS outside it
};
// An sv_type that names no kind prints its error on `err`.
SvResolveSettings svResolveSettings(const Somrearr::OncoSVAlgoParam& param, FILE* err = stderr);

// secondary_min_read_support when it was set (above -1000), else the
// support level the loaded points chose.
int32_t effectiveMinReadSupport(const Somrearr::OncoSVAlgoParam& param, int supportLevel);

// The record file's header: the constant declarations (BND and INS, or in
// syn mode INV, DUP, DEL and INS) and the column line with the tumor
// column, then the normal's unless its name is empty.
std::string svResolveHeader(bool synMode, const std::string& tumor, const std::string& normal);

// "SV detections with " and each selected kind followed by a space, in the
// order DEL, INV, DUP, FUS, and a line end.
std::string svDetectionsLine(int32_t kinds);

class FastaReference;
class ReadCache;
class VCFCache;
class thread_coop;
struct QualScore;
struct ContigIds;

// What the read-pair step takes from the pass: its tables, the contig list
// by contig id (a region per contig with points and an id) and the
// unsorted record file's writer.
struct SvClusterInputs {
    thread_coop* pool = nullptr;
    VCFCache* mates = nullptr;
    ReadCache* reads = nullptr;
    const std::vector<LoadRegion>* contigs = nullptr;
    PointTable* points = nullptr;
    std::vector<PMUGroup>* groups = nullptr;
    const ContigIds* ids = nullptr;
    const QualScore* scores = nullptr;
    WrittenBreakends* written = nullptr;
    SvRecordWriter* writer = nullptr;
    FastaReference* reference = nullptr;
    BndPairsMap* pairs = nullptr;
    InsertionTable* insertions = nullptr;
    ReadPairRanges* ranges = nullptr;
    bool breakendSwitch = true;  // FUS selected
    bool heavyLoad = false;
    int64_t maxSize = 0;
    int markedSample = 0;
    const Somrearr::OncoSVAlgoParam* param = nullptr;
    const Somrearr::OncoSVAlgoParam* firstStageParam = nullptr;
    bool debug = false;
    const char* algoName = "";  // the prefix of its messages
};
// Counts the read pairs of the windows the breakend and insertion steps
// filed, finds pairs of their own, and writes what they resolve.
void clusterReadPairs(const SvClusterInputs& in);
