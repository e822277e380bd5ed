#include "algo/assembler/FeatureGraphOptions.h"

#include "algo/AlgoOptions.h"
#include "algo/assembler/FeatureTables.h"

AlgoOptions& declareFeatureGraphOptions(AlgoOptions& options, FeatureGraphParam& fg, int& extendSoftclip) {
    return options.integer("fg_min_base_qual", fg.fg_min_base_qual, 0, 255)
        .integer("fg_min_depth", fg.fg_min_depth)
        .range(OptionRange::count())
        .integer("fg_min_indel_support", fg.fg_min_indel_support)
        .range(OptionRange::count())
        .real("fg_min_indel_ratio", fg.fg_min_indel_ratio)
        .range(OptionRange::fraction())
        .integer("fg_min_snp_support", fg.fg_min_snp_support)
        .range(OptionRange::count())
        .real("fg_min_snp_ratio", fg.fg_min_snp_ratio)
        .range(OptionRange::fraction())
        .integer("fg_min_scaffold_support", fg.fg_min_scaffold_support)
        .range(OptionRange::count())
        .integer("fg_max_haplotype", fg.fg_max_haplotype)
        .range(OptionRange::count())
        // Any whole number: the flag is set by exactly 1.
        .integer("fg_extend_softclip", extendSoftclip)
        .range(OptionRange::finite())
        // An alignment score per clipped base: negative as the default is.
        .integer("fg_extend_softclip_thresh", fg.fg_extend_softclip_thresh)
        .range(OptionRange::finite());
}
