#pragma once
// Selection of reads by their flag bits: the drop and pass items that every
// algo's read_flag_mask option and the FlagFilter read filter take, e.g.
// "drop=DUP+0x200,pass=SECONDARY" or "drop=all,pass=READ1".
#include <vector>

#include "readdata/ReadFilter.h"

struct BamFlagName {
    const char* name;
    int value;
    const char* description;
};
// The twelve BAM flag bits, lowest first, with the names accepted in items.
extern const BamFlagName bamFlagNames[12];

class FlagFilter : public ReadFilter {
public:
    struct Rule {
        bool pass;
        int bits;  // BAM flag bits; 0xfff stands for "all"
    };

    explicit FlagFilter(const char* name_ = "FlagFilter") : ReadFilter(name_) {}

    // Items "drop=VALUE" and "pass=VALUE" separated by ','; a value is "all"
    // or flags joined by '+', each a number or a flag name in any case.
    // Resolves `dropMode` and `mask`. False on any bad item (every one is
    // reported).
    bool parseOptions(const char* options) override;
    // Drop mode keeps reads sharing no bit with `mask`; pass mode keeps
    // reads sharing at least one.
    Read* filter(Read* read) override;
    void usage() override;
    // The keys "drop" and "pass", whose words are the flag names.
    static const OptionKeySet& ruleKeys();
    const OptionKeySet* keys() const override { return &ruleKeys(); }

    std::vector<Rule> rules;
    bool dropMode = true;
    int mask = 0;
};

// The mask of flag and status bits (the word status << 16 | flag) whose
// reads an algo skips: `defaultMask` changed by the drop and pass items of
// `text` (null or empty: no change), with the bits of `fixedMask` kept at
// their default. Throws std::invalid_argument on a bad text, after printing
// what is wrong with each item. With PRINT_READ_FLAG_MASK set the result is
// printed in flag letters.
int parse_read_flag_mask(int defaultMask, const char* text, int fixedMask);

// Help topic "read_flag_mask", on standard error.
void printReadFlagMaskHelp(int argc, char** argv);
