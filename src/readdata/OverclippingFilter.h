#pragma once
// Drops reads whose aligned part (the read minus its soft clips) is short
// and that are soft-clipped at both ends, or, with count_both_ends=false, at
// either end. Registered as "OverclippingFilter"; options min_align_len=INT
// (default 30) and count_both_ends=true/false (default true).
#include "readdata/ReadFilter.h"

class OverclippingFilter : public ReadFilter {
public:
    OverclippingFilter() : ReadFilter("OverclippingFilter") {}

    // Every item is examined, so one text can report several problems.
    bool parseOptions(const char* options) override;
    Read* filter(Read* read) override;
    void usage() override;
    static const OptionKeySet& optionKeys();
    const OptionKeySet* keys() const override { return &optionKeys(); }

    int min_align_len = 30;
    bool count_both_ends = true;
};
