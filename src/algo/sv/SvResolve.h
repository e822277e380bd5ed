#pragma once
// The pieces of the resolution pass (ResolveStructuralVariants, declared
// with the parameter block in Somrearr.h) that a reader may want alone: the
// settings it derives from the block, its record file's header, its one
// line printed on every run.
#include <cstdint>
#include <cstdio>
#include <string>

#include "algo/sv/Somrearr.h"
#include "algo/sv/SvRecordWriter.h"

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
