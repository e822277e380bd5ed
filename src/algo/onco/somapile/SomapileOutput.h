#pragma once
// What the tumor/normal pileup caller writes besides its reads' counts: the
// VCF header lines of its own, the call statistics table (its first line,
// its 51 column names and one row per reported allele) and the values of
// the coverage tracks.
#include <cstdint>
#include <cstdio>
#include <string>

class DataPlace;

struct LocusRecord;
class VCFHeader;

// Failure bits of a candidate allele, in the order of their names.
enum : int32_t {
    FAIL_FSTAR_TUMOR_LOD = 0x1,
    FAIL_NEARBY_GAP_EVENTS = 0x2,
    FAIL_POSSIBLE_CONTAMINATION = 0x4,
    FAIL_GERMLINE_RISK = 0x8,
    FAIL_NORMAL_LOD = 0x10,
    FAIL_ALT_ALLELE_IN_NORMAL = 0x20,
    FAIL_CLUSTERED_READ_POSITION = 0x40,
    FAIL_STRAND_ARTIFACT = 0x80,
    FAIL_POOR_MAPPING_MAPQ0 = 0x100,
    FAIL_POOR_MAPPING_ALT_MAPQ = 0x200,
    FAIL_SEEN_IN_PON = 0x400,
    FAIL_TRIALLELIC_SITE = 0x800,
};
inline constexpr int kFailureBits = 12;

// The names of the bits set in `reasons`, in bit order, joined by `sep`.
std::string failureNames(int32_t reasons, char sep);

// One alternate base of a locus under test; the fields print in the call
// statistics columns of their names.
struct CandidateAllele {
    int32_t state = 0;
    int32_t failureReasons = 0;
    double tumor_f = 0, init_t_lod = 0, t_lod_fstar = 0, score = 0, contaminant_lod = 0;
    uint64_t t2Depth = 0, t_alt_count = 0, t_ref_count = 0, t_alt_sum = 0, t_ref_sum = 0;
    double tumor_alt_fpir_median = 0, tumor_alt_fpir_mad = 0, tumor_alt_rpir_median = 0, tumor_alt_rpir_mad = 0;
    uint8_t t_ref_max_mapq = 0, t_alt_max_mapq = 0;
    char altBase = 0;
    double forwardFraction = 0, t_lod_fstar_forward = 0, reverseFraction = 0, t_lod_fstar_reverse = 0;
    double power_to_detect_positive_strand_artifact = 0, power_to_detect_negative_strand_artifact = 0;
    // Forward reference, reverse reference, forward alternate, reverse
    // alternate.
    uint64_t strand_bias_counts[4] = {};
    uint64_t n_alt_count = 0, n_ref_count = 0, n_alt_sum = 0, n_ref_sum = 0;
    double normal_f = 0, init_n_lod = 0, normalLodMargin = 0;
    int normal_best_gt = 0;  // genotype index 0..9
};

// The results of calling one locus that are not the allele's.
struct LocusResults {
    int32_t t_ins_count = 0, t_del_count = 0;
    uint64_t total_reads = 0, map_Q0_reads = 0;
    uint64_t t_q20_count = 0, n_q20_count = 0;
    uint64_t tumorFinalDepth = 0, normalFinalDepth = 0;
    double tumor_power = 0, normal_power_nsp = 0, normal_power_wsp = 0, normal_power = 0, power = 0;
};

// The run-wide values a call statistics row prints.
struct CallStatsNames {
    std::string tumor, normal;  // normal empty: "none"
    double contaminationFrac = 0;
};

// The definitions of the VCF header after the contig and reference lines:
// FILTER, FORMAT and INFO (the detailed ones when `detailed`).
void addSomapileDefinitions(VCFHeader& header, bool detailed);

// "##zelkoin NAME" and the column names, each line ending in a newline:
// kCallStatsHeaderLines lines, which every partial table repeats.
std::string callStatsHeader(const std::string& algo);
constexpr int kCallStatsHeaderLines = 2;
// A --shard run's table ends with the two last lines of a text partial
// (algo/partial/PartialText.h); a whole run's table and a merge's output have none.

// The seven context characters of position `pos` from the reference buffer
// [refStart, refStart + refLength): three bases, 'x', three bases; '-'
// before the contig's start, 'N' past the buffer.
void callStatsContext(const char* ref, uint32_t refStart, uint32_t refLength, uint32_t pos, char out[8]);

// observed_in_normals_count of a panel-of-normals INFO text: the sum of the
// values of its AC item ("." counts 0), 0 without one. A value that is no
// allele count is refused through `at` (the event's record; unplaced once
// the engine has read the event).
int ponObservedCount(const char* info, const DataPlace& at);

// One call statistics row of `allele` at `locus` (position and flags) of
// `contig`; `ponInfo` the INFO of the locus's panel-of-normals event or
// null. Returns the number of bytes written, negative when writing failed.
int writeCallStatsRow(FILE* out, const char* contig, const char context[8], const LocusRecord& locus,
                      const LocusResults& results, const CandidateAllele& allele, const CallStatsNames& names);

// "%.6f" of `value` into `out` (at least 330 bytes); the length.
int formatFixed6(double value, char* out);
