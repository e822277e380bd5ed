/*
 * Turns the results of tumor/normal calling into text: definitions for the VCF header and a
 * tab-separated call statistics table. One pair of string tables, indexed by failure bit number,
 * supplies both the detailed FILTER lines and the failure_reasons column, so the two outputs use
 * the same names. A table begins with the text of callStatsHeader, and writeCallStatsRow then adds
 * one line per allele, taking the context string that callStatsContext builds and the
 * panel-of-normals count that ponObservedCount sums. Nothing is remembered between calls; beyond
 * the arguments only the constant strings here and the genotype letters of somaticTables() are
 * used.
 */
#include "algo/onco/somapile/SomapileOutput.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "algo/DataReader.h"
#include "algo/onco/pair/SomaticTables.h"
#include "algo/onco/somapile/SomapilePileup.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// Indexed by bit number, so the order must follow the FAIL_ enum: FAIL_SEEN_IN_PON is 0x400, bit
// 10, and entry 10 is "seen_in_panel_of_normals". A new bit needs an entry here, one in
// kFailureDescriptions and a larger kFailureBits.
const char* const kFailureNames[kFailureBits] = {"fstar_tumor_lod",
                                                 "nearby_gap_events",
                                                 "possible_contamination",
                                                 "germline_risk",
                                                 "normal_lod",
                                                 "alt_allele_in_normal",
                                                 "clustered_read_position",
                                                 "strand_artifact",
                                                 "poor_mapping_region_mapq0",
                                                 "poor_mapping_region_alternate_allele_mapq",
                                                 "seen_in_panel_of_normals",
                                                 "triallelic_site"};

// Parallel to kFailureNames. The double quotes are part of each string because the description
// goes to the header definition already quoted.
const char* const kFailureDescriptions[kFailureBits] = {
    "\"Rejected due to low fstar tumor lod\"",
    "\"Rejected due to nearby indels\"",
    "\"Rejected due to possible contamination\"",
    "\"Rejected due to germline risk\"",
    "\"Rejected due to low normal lod\"",
    "\"Rejected due to alt allele in normal\"",
    "\"Rejected due to clustered read position\"",
    "\"Rejected due to strand artifact\"",
    "\"Rejected due to too many mapq0 reads in poor_mapping_region\"",
    "\"Rejected due to low alternate_allele_mapq in poor_mapping_region\"",
    "\"Rejected due to panel_of_normals has the same variant\"",
    "\"Rejected due to triallelic site\""};

// The order here must match the argument order of the fprintf in writeCallStatsRow; a column
// added, moved or dropped in one place only shifts the values under wrong names.
const char kColumns[] =
    "contig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\tdbsnp_site\tcovered\t"
    "power\ttumor_power\tnormal_power\tnormal_power_nsp\tnormal_power_wsp\ttotal_reads\tmap_Q0_reads\t"
    "init_t_lod\tt_lod_fstar\tt_lod_fstar_forward\tt_lod_fstar_reverse\ttumor_f\tcontaminant_fraction\t"
    "contaminant_lod\tt_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\tt_alt_sum\tt_ref_max_mapq\t"
    "t_alt_max_mapq\tt_ins_count\tt_del_count\tnormal_best_gt\tinit_n_lod\tnormal_f\tn_q20_count\t"
    "n_ref_count\tn_alt_count\tn_ref_sum\tn_alt_sum\tpower_to_detect_positive_strand_artifact\t"
    "power_to_detect_negative_strand_artifact\tstrand_bias_counts\ttumor_alt_fpir_median\t"
    "tumor_alt_fpir_mad\ttumor_alt_rpir_median\ttumor_alt_rpir_mad\tobserved_in_normals_count\t"
    "failure_reasons\tjudgement\n";

const char* knownSiteText(uint8_t flags) {
    const bool dbsnp = flags & LOCUS_DBSNP, cosmic = flags & LOCUS_COSMIC;
    return dbsnp && cosmic ? "DBSNP+COSMIC" : cosmic ? "COSMIC" : dbsnp ? "DBSNP" : "NOVEL";
}

}  // namespace

// Walks from the lowest bit up, so the text does not depend on the order in which tests failed:
// 0x11 with ',' gives "fstar_tumor_lod,normal_lod". Zero gives an empty string, and bits from
// kFailureBits upward are ignored.
std::string failureNames(int32_t reasons, char sep) {
    std::string text;
    for (int k = 0; k < kFailureBits; ++k) {
        if (!(reasons & (1 << k))) continue;
        // The separator goes in front of every name but the first, so none trails.
        if (!text.empty()) text += sep;
        text += kFailureNames[k];
    }
    return text;
}

void addSomapileDefinitions(VCFHeader& header, bool detailed) {
    header.addDefinition("FILTER", "PASS", "Description", "\"Accept as a confident somatic mutation\"", nullptr);
    header.addDefinition("FILTER", "REJECT", "Description", "\"Rejected as a confident somatic mutation\"", nullptr);
    // The detailed header declares each single failure name as a filter, beside the plain PASS and
    // REJECT that are declared in both modes.
    if (detailed) {
        for (int k = 0; k < kFailureBits; ++k)
            header.addDefinition("FILTER", kFailureNames[k], "Description", kFailureDescriptions[k], nullptr);
        header.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
        header.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
        header.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
    }
    header.addStandardFormat("AD");
    header.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
    header.addFormat("DP", "1", "Integer",
                     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    header.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
    header.addStandardFormat("GQ");
    header.addStandardFormat("GT");
    header.addStandardFormat("PL");
    header.addFormat("SS", "1", "Integer",
                     "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-"
                     "transcriptional modification,5=unknown\"");
    header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    header.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
    header.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
    header.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
    if (detailed) {
        header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
        header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    }
}

// The two newlines, one after the algorithm name and one closing kColumns, are what
// kCallStatsHeaderLines counts; change them together.
std::string callStatsHeader(const std::string& algo) { return "##zelkoin " + algo + "\n" + kColumns; }

// Example: with refStart 0, a buffer starting "ACGTA" and pos 1, the positions run from -2 to 4
// and the result is "--AxGTA". The test for a negative position comes before the buffer test,
// otherwise places before the contig would show 'N' instead of '-'.
void callStatsContext(const char* ref, uint32_t refStart, uint32_t refLength, uint32_t pos, char out[8]) {
    for (int d = -3; d <= 3; ++d) {
        // Signed 64-bit arithmetic lets positions near the contig's start go below zero; in
        // uint32_t, 1 - 3 would wrap to a huge value.
        const int64_t p = int64_t(pos) + d;
        char c;
        if (d == 0)
            c = 'x';
        else if (p < 0)
            c = '-';
        else if (p < int64_t(refStart) || p >= int64_t(refStart) + refLength)
            c = 'N';
        else
            c = ref[p - refStart];
        out[d + 3] = c;
    }
    // The row prints the context with %s, so the eighth byte has to end the string.
    out[7] = 0;
}

// Example: "MLEAC=9;AC=2,.,3" gives 5. The first item is skipped because the key is compared at
// the item's start, and the "." adds nothing.
int ponObservedCount(const char* info, const DataPlace& at) {
    if (!info) return 0;
    long long count = 0;
    // The item whose key is AC itself (not MLEAC), wherever it stands.
    for (const char* item = info; *item;) {
        const char* stop = strchr(item, ';');
        const size_t length = stop ? size_t(stop - item) : strlen(item);
        // The length must exceed 3, so an "AC=" with nothing after it is passed over like any
        // other item, and memcmp stays inside the item.
        if (length > 3 && memcmp(item, "AC=", 3) == 0) {
            for (const char* value = item + 3;;) {
                // The search for a comma is limited to this item, so commas in later INFO items
                // are not taken as further allele counts.
                const char* comma = static_cast<const char*>(memchr(value, ',', size_t(item + length - value)));
                const std::string_view piece(value, size_t((comma ? comma : item + length) - value));
                if (piece != ".") count += at.count("INFO AC", piece, INT32_MAX);
                if (!comma) break;
                value = comma + 1;
            }
            // The sum is kept in 64 bits and capped on return: two values of 2000000000 give
            // 2147483647 rather than a wrapped negative number. The first AC item found ends the
            // search.
            return int(std::min<long long>(count, INT32_MAX));
        }
        if (!stop) break;
        // After a trailing ';' this points at the terminating zero, and the loop ends there.
        item = stop + 1;
    }
    return 0;
}

int formatFixed6(double value, char* out) {
    // The longest finite value takes 317 characters: a sign, 309 integer digits, the point and 6
    // decimals. The limit of 329 therefore suffices and leaves the last of the 330 bytes for the
    // terminator that to_chars does not write.
    const std::to_chars_result r = std::to_chars(out, out + 329, value, std::chars_format::fixed, 6);
    *r.ptr = 0;
    return int(r.ptr - out);
}

int writeCallStatsRow(FILE* out, const char* contig, const char context[8], const LocusRecord& locus,
                      const LocusResults& lr, const CandidateAllele& c, const CallStatsNames& names) {
    const SomaticTables& tables = somaticTables();
    // Fills two table columns at once, with the tab inside the text, so both branches must yield
    // exactly one tab. The buffer holds two values of the greatest length, 317 characters each,
    // plus tab and terminator.
    auto pir = [](double median, double mad, std::string& text) {
        char buf[700];
        // A negative median stands for no value, and the deviation is then not printed either.
        if (median < 0)
            text = "n/a\tn/a";
        else {
            snprintf(buf, sizeof buf, "%.6f\t%.6f", median, mad);
            text = buf;
        }
    };
    std::string fpir, rpir;
    pir(c.tumor_alt_fpir_median, c.tumor_alt_fpir_mad, fpir);
    pir(c.tumor_alt_rpir_median, c.tumor_alt_rpir_mad, rpir);
    // Without a panel event the null pointer makes ponObservedCount return 0.
    const char* ponInfo = locus.ponEvent ? locus.ponEvent->column(VCFCache::Event::INFO) : nullptr;
    using ul = unsigned long;
    // Positions are stored 0-based and printed 1-based. The 64-bit counts are cast because %lu
    // expects unsigned long, which uint64_t need not be. The genotype table holds two letters per
    // genotype, so index 3 reads entries 6 and 7. The four strand counts share one column in
    // parentheses. An allele without failure bits gets an empty failure_reasons field and KEEP; a
    // single set bit is enough for REJECT.
    return fprintf(out,
                   "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t%s\t"
                   "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t%lu\t"
                   "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t"
                   "%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t%c%c\t%.6f\t%.6f\t"
                   "%lu\t%lu\t%lu\t%lu\t%lu\t%.6f\t%.6f\t(%lu,%lu,%lu,%lu)\t%s\t%s\t%d\t%s\t%s\n",
                   contig, int(locus.position + 1), context, locus.refBase, c.altBase, names.tumor.c_str(),
                   names.normal.empty() ? "none" : names.normal.c_str(), 0, knownSiteText(locus.flags),
                   (locus.flags & LOCUS_COVERED) ? "COVERED" : "UNCOVERED", lr.power, lr.tumor_power, lr.normal_power,
                   lr.normal_power_nsp, lr.normal_power_wsp, ul(lr.total_reads), ul(lr.map_Q0_reads), c.init_t_lod,
                   c.t_lod_fstar, c.t_lod_fstar_forward, c.t_lod_fstar_reverse, c.tumor_f, names.contaminationFrac,
                   c.contaminant_lod, ul(lr.t_q20_count), ul(c.t_ref_count), ul(c.t_alt_count), ul(c.t_ref_sum),
                   ul(c.t_alt_sum), int(c.t_ref_max_mapq), int(c.t_alt_max_mapq), lr.t_ins_count, lr.t_del_count,
                   tables.genotypeBases[2 * c.normal_best_gt], tables.genotypeBases[2 * c.normal_best_gt + 1],
                   c.init_n_lod, c.normal_f, ul(lr.n_q20_count), ul(c.n_ref_count), ul(c.n_alt_count), ul(c.n_ref_sum),
                   ul(c.n_alt_sum), c.power_to_detect_positive_strand_artifact,
                   c.power_to_detect_negative_strand_artifact, ul(c.strand_bias_counts[0]), ul(c.strand_bias_counts[1]),
                   ul(c.strand_bias_counts[2]), ul(c.strand_bias_counts[3]), fpir.c_str(), rpir.c_str(),
                   ponObservedCount(ponInfo, DataPlace()), failureNames(c.failureReasons, ',').c_str(),
                   c.failureReasons ? "REJECT" : "KEEP");
}
