/*
 * Declares fixed sets of FILTER and INFO definitions on a VCF header. Each function walks its own
 * static table and makes one header call per row, so a new definition needs only a new row. The
 * two functions share no state and do not depend on each other.
 */
#include "algo/onco/pair/AssemblyHeaderLines.h"

#include <string>

#include "algo/CommandLineHeader.h"
#include "readdata/vcf/VCFHeader.h"

void addAssemblyFilterLines(VCFHeader& header) {
    // Each row is an ID and its unquoted description; quoting happens in the loop. Rows are added
    // in table order, which is what puts PASS first.
    static const char* const kFilters[][2] = {
        {"PASS", "Accept as a confident somatic mutation"},
        {"alt_allele_in_normal", "Evidence seen in the normal sample"},
        {"clustered_events", "Clustered events observed in the tumor"},
        {"germline_risk", "Evidence indicates this site is germline, not somatic"},
        {"homologous_mapping_event", "More than three events were observed in the tumor"},
        {"multi_event_alt_allele_in_normal", "Multiple events observed in tumor and normal"},
        {"panel_of_normals", "Seen in at least 2 samples in the panel of normals"},
        {"str_contraction", "Site filtered due to contraction of short tandem repeat region"},
        {"t_lod_fstar", "Tumor does not meet likelihood threshold"},
        {"triallelic_site", "Site filtered because more than two alt alleles pass tumor LOD"},
        {"low_t_alt_frac", "Site filtered due to low alt allele fraction"},
    };
    for (const auto& f : kFilters)
        header.addDefinition("FILTER", f[0], "Description", quotedHeaderText(f[1]).c_str(), nullptr);
}

void addAssemblyInfoLines(VCFHeader& header) {
    // Columns are ID, Number, Type and Description. DB has Number 0 because a VCF Flag carries no
    // value; annotateDbsnpId sets that flag on records.
    static const char* const kInfos[][4] = {
        {"DB", "0", "Flag", "dbSNP Membership"},
        {"ECNT", "1", "Integer", "Number of events in this haplotype"},
        {"HCNT", "1", "Integer", "Number of haplotypes that support this variant"},
        {"MAX_ED", "1", "Integer", "Maximum distance between events in this active region"},
        {"MIN_ED", "1", "Integer", "Minimum distance between events in this active region"},
        {"NLOD", "1", "Float", "Normal LOD score"},
        {"PON", "1", "Integer", "Count from Panel of Normals"},
        {"TLOD", "1", "Float", "Tumor LOD score"},
    };
    for (const auto& i : kInfos) header.addInfo(i[0], i[1], i[2], quotedHeaderText(i[3]).c_str());
}
