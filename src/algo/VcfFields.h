#pragma once
// The readers of the VCF fields the algos compute with: QUAL, DP, AD, GT and
// the structural-variant fields (SVTYPE, SVLEN, MATEID, CIPOS and CIEND, a
// breakend ALT, the haplotype BNDHAP of a single breakend). Each reads one value's text as the field's meaning allows
// and refuses anything else through the data reader's place (`at`), so the
// message names the file and the record:
//     Error: Corrupt vcf file PATH: record at chr1:100 has QUAL "-1", which is not a finite decimal number from 0 up
// An unplaced place (DataPlace()) throws DataValueError for a caller that
// knows the record to place in words of its own. A record's fields are
// found with vcfInfoValue and vcfSampleValue. END is read once, for every
// record, by the cache's record parser (VCFCache::parseEvent: a position
// from POS, within the contig where the reference is known) into
// Event::end. Every reading of these fields goes through here or there
// (tests/main/VcfFieldReading_test.cpp names any other).
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algo/DataReader.h"
#include "readdata/vcf/VCFCache.h"

// REF and the ALT alleles of a record (an ALT of "." adds none).
size_t vcfAlleleCount(const VCFCache::Event& event);

// The value text of INFO key `key`: none when INFO lacks it, empty for a
// flag.
std::optional<std::string_view> vcfInfoValue(const VCFCache::Event& event, std::string_view key);
// The same, in the text of an INFO column.
std::optional<std::string_view> vcfInfoValue(std::string_view info, std::string_view key);
// The text of sample column `sample` (from 0), without its tab: none past
// the record's last column.
std::optional<std::string_view> vcfSampleColumn(const VCFCache::Event& event, int sample);
// Calls fn(column) with the text of each sample column of the record, in
// order, without its tab; none for a record without sample columns.
template <class Fn>
void forEachVcfSampleColumn(const VCFCache::Event& event, Fn&& fn) {
    const char* column = event.column(VCFCache::Event::SAMPLES);
    if (!*column) return;
    for (;;) {
        const char* tab = std::strchr(column, '\t');
        fn(std::string_view(column, tab ? size_t(tab - column) : std::strlen(column)));
        if (!tab) return;
        column = tab + 1;
    }
}
// The value text of FORMAT key `key` in a sample column of the record
// (`column`, its text, as a walk over the columns finds it; or the column's
// number from 0, found from the first column on): none when FORMAT lacks
// the key or the column ends before it. A reader of every sample walks the
// columns once and passes each column's text.
std::optional<std::string_view> vcfSampleValue(const VCFCache::Event& event, std::string_view column,
                                               std::string_view key);
std::optional<std::string_view> vcfSampleValue(const VCFCache::Event& event, int sample, std::string_view key);

// QUAL: a finite number from 0 up; none for ".".
std::optional<double> readVcfQual(const DataPlace& at, std::string_view text);

// A read depth (INFO or FORMAT DP; `name` says which, "INFO DP"): a count
// up to INT32_MAX; none for ".".
std::optional<long long> readVcfDepth(const DataPlace& at, std::string_view name, std::string_view text);

// AD of a record with `alleles` alleles: one count (up to INT32_MAX) or "."
// per allele, in allele order, into `out` (-1 for "."). A lone "." is the
// whole value missing: false, `out` empty. Another number of values than
// alleles is refused.
bool readVcfAlleleDepths(const DataPlace& at, std::string_view text, size_t alleles, std::vector<long long>& out);

// GT of a record with `alleles` alleles: allele indices (0 to alleles - 1)
// or "." separated by '/' (unphased) or '|' (phased), any ploidy. An empty
// text is one missing allele.
struct VcfGenotype {
    std::vector<int> alleles;  // -1 for "."
    bool phased = false;       // some separator is '|'

    // No allele given ("./.", ".").
    bool missing() const;
};
void readVcfGenotype(const DataPlace& at, std::string_view text, size_t alleles, VcfGenotype& out);

// SVTYPE: one of the structural-variant words.
enum class VcfSvType { kDel, kIns, kDup, kInv, kCnv, kBnd };
VcfSvType readVcfSvType(const DataPlace& at, std::string_view text);

// SVLEN of a variant of `type`: the variant's length, from 0. A deletion
// may give it negative (the length REF loses) or positive; every other type
// gives it from 0 up.
long long readVcfSvLength(const DataPlace& at, std::string_view text, VcfSvType type);

// MATEID: the ID of the mate record, one non-empty word without blanks,
// commas or semicolons.
std::string_view readVcfMateId(const DataPlace& at, std::string_view text);

// CIPOS or CIEND (`name`, "INFO CIPOS"): two whole numbers "LOW,HIGH", the
// interval around the position, so LOW <= 0 <= HIGH.
struct VcfInterval {
    long long low = 0, high = 0;
};
VcfInterval readVcfInterval(const DataPlace& at, std::string_view name, std::string_view text);

// The fields of a record, found and read by the readers above: none when
// the record does not give the field (a sample column that stops before
// the key gives none; an empty value is refused as any other text the field
// cannot hold, but for GT). A sample is its column's text or its number
// from 0, as for vcfSampleValue.
std::optional<double> readVcfQual(const DataPlace& at, const VCFCache::Event& event);
std::optional<long long> readVcfInfoDepth(const DataPlace& at, const VCFCache::Event& event);
std::optional<long long> readVcfSampleDepth(const DataPlace& at, const VCFCache::Event& event, std::string_view column);
std::optional<long long> readVcfSampleDepth(const DataPlace& at, const VCFCache::Event& event, int sample);
// False when the sample gives no AD or "."; `out` as readVcfAlleleDepths.
bool readVcfSampleAlleleDepths(const DataPlace& at, const VCFCache::Event& event, std::string_view column,
                               std::vector<long long>& out);
bool readVcfSampleAlleleDepths(const DataPlace& at, const VCFCache::Event& event, int sample,
                               std::vector<long long>& out);
// False when the record has no GT key (`out` then empty); a sample without
// a GT value reads as one missing allele.
bool readVcfSampleGenotype(const DataPlace& at, const VCFCache::Event& event, std::string_view column,
                           VcfGenotype& out);
bool readVcfSampleGenotype(const DataPlace& at, const VCFCache::Event& event, int sample, VcfGenotype& out);
// INFO CIPOS and CIEND.
std::optional<VcfInterval> readVcfInfoCiPos(const DataPlace& at, const VCFCache::Event& event);
std::optional<VcfInterval> readVcfInfoCiEnd(const DataPlace& at, const VCFCache::Event& event);
// The same, in the text of an INFO column.
std::optional<VcfInterval> readVcfInfoCiPos(const DataPlace& at, std::string_view info);
std::optional<VcfInterval> readVcfInfoCiEnd(const DataPlace& at, std::string_view info);

// A breakend ALT in bracket notation: t[p[, t]p], ]p]t or [p[t, where p is
// CONTIG:POS. `contigLength` gives the length of a reference contig the
// mate may lie on (-1: the reference lacks it): an unknown contig, a
// position outside the contig, unmatched brackets or no bases are refused.
// A contig in angle brackets ("<ctg1>") is one of an assembly file, not of
// the reference, and is not looked up. False for an allele without
// brackets (no mate is named).
struct VcfBreakend {
    std::string_view bases;    // t: the bases beside the junction
    std::string_view contig;   // of the mate
    long long pos = 0;         // of the mate, 1-based
    bool basesFirst = false;   // t[p[ and t]p]: the bases come before the mate
    bool mateForward = false;  // '[': the joined sequence runs on from p
};
bool readVcfBreakendAlt(const DataPlace& at, std::string_view allele,
                        const std::function<long long(std::string_view contig)>& contigLength, VcfBreakend& out);

// BNDHAP of a single-breakend ALT allele ("t." or ".t", the bases between
// the '.' and the reference base inserted at the junction): the part of
// the breakend's haplotype aligned to the reference, then '|' and the
// haplotype's cigar, or that part alone; an empty value or "." gives none.
// The sequence is made of bases (IUPAC codes of either case), and the cigar
// (whole counts of "MIDNSHP=XB") reads as many bases (M, I, S, = and X) as
// the haplotype holds: the inserted bases, the allele's reference base and
// the aligned part, which may itself hold that base (so the aligned part
// and the inserted bases, or one more). Anything else is refused: the
// pairing and the joint merge would otherwise compare bytes that are no
// bases, or walk a cigar past its haplotype.
struct VcfBreakendHaplotype {
    std::string_view text;      // the whole value
    std::string_view sequence;  // empty: no haplotype
    std::string_view cigar;     // empty when the value gives none
};
VcfBreakendHaplotype readVcfBreakendHaplotype(const DataPlace& at, std::string_view text, std::string_view allele);
// INFO BNDHAP of ALT allele `alt` (from 0) of a record, when that allele is
// a single breakend: none when the record has no BNDHAP value for it.
std::optional<VcfBreakendHaplotype> readVcfInfoBreakendHaplotype(const DataPlace& at, const VCFCache::Event& event,
                                                                 size_t alt);
