#pragma once
// The parameter block of the structural-variant engine, shared by the
// first stage (Somrearr.h), the resolution pass (SvResolve.h) and the
// callers that fill it.
#include <cstdint>
#include <string>

// The parameter block of the whole structural-variant engine. The first
// stage reads the fields up to min_maq_sv, syn_mode, the pair distance
// bounds and the scan mask; the rest belong to the resolution pass.
struct OncoSVAlgoParam {
    int32_t max_locus_gap = 0;  // clip positions this close join one locus
    // Syn mode: a locus is written only when its candidates' counts sum
    // to more than this.
    int32_t min_read_support = 3;
    int32_t max_seq_padding = 150;
    int32_t min_mut_len = 10;           // shortest clip of a candidate; junction length
    int32_t init_min_read_support = 1;  // a locus side needs more clipped reads than this
    int32_t gaptolinit = 20;
    int32_t MinSVSize = 150;
    int32_t MaxSVSize = 1000000;
    int32_t MinMutLen = 40;
    int32_t MinReadSupport = 8;
    int32_t InitMinMutLen = 70;
    int32_t InitMinReadSupport = 5;
    int32_t minMatchLen = 40;
    int32_t minReadPairSupport = 10;
    int32_t isize_margin = 500;
    int32_t min_maq_sv = 6;  // lowest mapping quality of a read of an abnormal pair
    int32_t syn_mode = 0;
    int32_t min_isize = -500;  // a normal pair distance lies strictly between the two
    int32_t max_isize = 1000;
    int32_t pairend_mode = 1;
    int32_t secondary_min_read_support = -1000;
    bool min_map_qual_given = false;
    // Without it the resolution pass picks its own maximum size.
    bool MaxSVSize_given = false;
    bool MinSVSize_given = false;
    // Against status << 16 | flag: unmapped, QC-failed, duplicate and
    // MAPQ-255 reads are not fetched.
    int32_t read_flag_mask = 0x40604;
    int32_t read_flag_mask2 = 0x40204;  // the bits read_flag_mask_text cannot clear
    std::string read_flag_mask_text;
    std::string sv_type;  // empty: the resolution pass's default kinds
};
