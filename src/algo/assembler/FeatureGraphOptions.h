#pragma once
// The hidden options of the feature-graph assembler's settings, which every
// assembly caller declares alike.
class AlgoOptions;
struct FeatureGraphParam;

// fg_min_base_qual (0 to 255), fg_min_depth, fg_min_indel_support,
// fg_min_indel_ratio, fg_min_snp_support, fg_min_snp_ratio,
// fg_min_scaffold_support, fg_max_haplotype, fg_extend_softclip into
// `extendSoftclip` (the caller sets the flag when it is exactly 1) and
// fg_extend_softclip_thresh, none of them listed by the help.
AlgoOptions& declareFeatureGraphOptions(AlgoOptions& options, FeatureGraphParam& fg, int& extendSoftclip);
