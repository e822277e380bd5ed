/*
 * Ties each option name to its variable in one chained declaration, where every kind call
 * qualifies the option declared just before it, so such a pair must be moved or removed together.
 */
#include "algo/assembler/FeatureGraphOptions.h"

#include "algo/AlgoOptions.h"
#include "algo/assembler/FeatureTables.h"

AlgoOptions& declareFeatureGraphOptions(AlgoOptions& options, FeatureGraphParam& fg, int& extendSoftclip) {
    // The softclip switch goes into the caller's int, so fg.fg_extend_softclip keeps its value
    // here until the caller sets it from that int. The other options are declared on the fields of
    // fg that bear their names.
    return options.integer("fg_min_base_qual", fg.fg_min_base_qual)
        .kind(NumberKind::baseQuality())
        .integer("fg_min_depth", fg.fg_min_depth)
        .kind(NumberKind::count())
        .integer("fg_min_indel_support", fg.fg_min_indel_support)
        .kind(NumberKind::count())
        .real("fg_min_indel_ratio", fg.fg_min_indel_ratio)
        .kind(NumberKind::fraction())
        .integer("fg_min_snp_support", fg.fg_min_snp_support)
        .kind(NumberKind::count())
        .real("fg_min_snp_ratio", fg.fg_min_snp_ratio)
        .kind(NumberKind::fraction())
        .integer("fg_min_scaffold_support", fg.fg_min_scaffold_support)
        .kind(NumberKind::count())
        // Each haplotype kept is a colour of every node of the graph.
        .integer("fg_max_haplotype", fg.fg_max_haplotype)
        .kind(NumberKind::count().most(65536))
        .integer("fg_extend_softclip", extendSoftclip)
        .kind(NumberKind::onOff())
        // An alignment score per clipped base: negative as the default is.
        .integer("fg_extend_softclip_thresh", fg.fg_extend_softclip_thresh)
        .kind(NumberKind::alignmentScore());
}
