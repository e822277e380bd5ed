#pragma once
// The record lines of the structural-variant resolution: insertions with a
// symbolic contig allele, breakend pairs in the VCF breakend notation, and
// imprecise symbolic deletions, duplications, inversions and fusions. The
// lines go unsorted into the pass's record file; the pass sorts them into
// the final VCF later.
//
// One writer belongs to one resolution pass and is used from that pass's
// thread only, so two passes of one run (two Somscan segments) keep their
// own normal-column switch and counters.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "algo/sv/SvTables.h"
#include "base/Printer.h"

// Bits of the sv_type mask.
inline constexpr int32_t kSvTypeDel = 1;
inline constexpr int32_t kSvTypeInv = 2;
inline constexpr int32_t kSvTypeDup = 4;
inline constexpr int32_t kSvTypeFus = 8;
inline constexpr int32_t kSvTypeAll = -1;

// The mask bit of one name, case-insensitive ("ALL" gives every bit); any
// other name prints "Error: unrecognized SV Type: " and the name to `err`
// and gives 0.
int32_t svTypeOfName(std::string_view name, FILE* err = messageFile());
// The kinds a non-empty sv_type text selects: comma-separated names, each
// optionally preceded by '-' to take the kind away; the last name decides
// whether the result builds up from nothing or takes away from everything
// (see the cases in the tests).
int32_t svTypeMask(std::string_view text, FILE* err = messageFile());

// QUAL = (int)(score + 0.5); FILTER "PASS" when QUAL reaches (int)(threshold
// + 0.5), else "q" and that number.
struct QualFilter {
    int qual;
    std::string filter;
};
QualFilter qualFilter(double score, double threshold);

class SvRecordWriter {
public:
    // `report` receives the two-contig symbolic lines that have no place in
    // the file.
    explicit SvRecordWriter(FILE* out, FILE* report = messageFile()) : out_(out), report_(report) {}

    // Whether the lines carry a second, empty sample column for the normal
    // sample; the pass sets it when it writes the header.
    void setNormalColumn(bool on) { normalColumn_ = on; }
    bool normalColumn() const { return normalColumn_; }
    // Symbolic records written or suppressed, and insertion contigs named.
    unsigned recordCount() const { return records_; }
    unsigned contigCount() const { return contigs_; }

    // ALT = altBase followed by "<ctgN>", N the next contig number; AD =
    // (depths - supports, floored at 0), supportA + supportB.
    void writeInsertion(char altBase, const std::string& contig, int64_t pos, char refBase, int supportA, double score,
                        double threshold, int depthA, int supportB, int depthB);
    // Two lines, one per point. A left-clipped point (firstIsLeft, and
    // !secondIsRight for the second) is joined before its base, a
    // right-clipped one after it; the bracket facing the partner says whether
    // the partner's anchor lies left (']') or right ('[') of its breakpoint.
    void writeBreakendPair(bool firstIsLeft, bool secondIsRight, const std::string& insert1, const std::string& insert2,
                           const std::string& contig1, double score, double threshold, const std::string& contig2,
                           int64_t pos1, int64_t pos2, char ref1, char ref2, int support1, int depth1, int support2,
                           int depth2);
    // POS = min(a, b), END = max(a, b) + 1, SVLEN = END - POS. A record
    // between two contigs (contig2 neither "=" nor contig) is not written to
    // the file, only to the report stream when reportOther is set; the
    // record counter advances either way.
    void writeSymbolic(std::string_view svType, const std::string& contig, int64_t a, int64_t b, char refBase,
                       bool reportOther, const std::string& contig2);
    // Each candidate whose span pos1..pos2 (inclusive) has a size within
    // [minSize, maxSize], as a symbolic record of svType.
    void writeInversionCandidates(const std::vector<ResolveCandidate>& candidates, std::string_view svType,
                                  int64_t minSize, int64_t maxSize);
    // Each candidate as "DEL" or "DUP" between the second breakpoint and the
    // first one moved back by its offset, when that size is within [minSize,
    // maxSize]; the breakpoints are exchanged when orientation is 1.
    void writeDelDupCandidates(const std::vector<ResolveCandidate>& candidates, int64_t minSize, int64_t maxSize);

private:
    void emit(FILE* f);

    FILE* out_;
    FILE* report_;
    bool normalColumn_ = true;
    unsigned records_ = 0;
    unsigned contigs_ = 0;
    std::string line_;  // reused for every line
};
