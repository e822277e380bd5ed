/*
 * Turns drop and pass items over BAM flags into a test on reads or into a skip mask. parseOptions
 * makes one Rule per item, in text order, then replays the rules into dropMode and mask, which
 * filter tests against each read. parse_read_flag_mask uses the same parser but replays the rules
 * itself, over a caller's default mask. The flag table feeds the option keys, the parser and the
 * printed help, so they agree on names and bits.
 */
#include "readdata/FlagFilter.h"

#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/ErrorMessage.h"
#include "base/HelpTopic.h"
#include "base/Printer.h"
#include "base/StringUtils.h"
#include "readdata/read/Read.h"

// Entry i has the value 1 << i. ruleKeys copies the names in this order and parseOptions takes a
// matched word's position as an index here, so the two must stay alike index for index.
const BamFlagName bamFlagNames[12] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
};

namespace {

constexpr int kAllFlags = 0xfff;

// A flag given by its bits: the whole piece, decimal, or hexadecimal after
// "0x" as the flag table shows them ("010" is ten; "4abc", "+4" and " 4" are
// no flag); within the 16 bits of a flag word.
bool readFlagBits(const std::string& piece, int& out) {
    // "0x" alone is too short to count as hexadecimal; it is read as decimal, stops at the "x" and
    // is refused.
    const bool hex = piece.size() > 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X');
    const char* first = piece.data() + (hex ? 2 : 0);
    const char* last = piece.data() + piece.size();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    // On failure `out` is left alone, so the caller's -1 still means "no number" and the flag
    // names are tried. from_chars into an unsigned takes no sign, blank or prefix, and end != last
    // refuses trailing text.
    if (first == last || error != std::errc() || end != last || value > 0xffff) return false;
    out = int(value);
    return true;
}

// The paragraph and flag table shared by the help topic and the usage.
void printFlagSyntax(const char* name) {
    printMessage(
        "  %s option supports any combinations of drop and pass,\n"
        "  separated by ',', while drop/pass value could be 'all' or \n"
        "  combination of bam flags separated by '+'.\n"
        "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n",
        name);
    printMessage("  %*s\tflag\tdescr\n", 12, "abbr");
    printMessage("  --------------------------------------------------------------------\n");
    for (const BamFlagName& f : bamFlagNames) printMessage("  %*s\t0x%x\t%s\n", 12, f.name, f.value, f.description);
    printMessage("\n");
}

}  // namespace

const OptionKeySet& FlagFilter::ruleKeys() {
    static const OptionKeySet keys = [] {
        std::vector<std::string> names;
        for (const BamFlagName& f : bamFlagNames) names.push_back(f.name);
        const char* accepted = "all, or flags joined by '+', each a flag name (any case) or its bits";
        return OptionKeySet("read_flag_mask")
            .word("drop", names, true)
            .items("+")
            .accepting(accepted)
            .word("pass", names, true)
            .items("+")
            .accepting(accepted)
            .wording(filterWording());
    }();
    return keys;
}

bool FlagFilter::parseOptions(const char* options) {
    // A null text changes nothing: rules, dropMode and mask stay as they were. An empty text does
    // reset them, to drop mode with an empty mask, which keeps every read.
    if (!options) return true;
    rules.clear();
    bool ok = true;
    // Items in text order, a key given twice making two rules.
    std::vector<std::pair<std::string, std::string>> items;
    splitKeyValueList(options, ",", "=", items);
    if (*options && hasEmptyItem(options, ",")) {
        printMessage(errorFormat("%s: Empty item in %s: items are KEY=VALUE separated by ','\n"), name.c_str(),
                     options);
        ok = false;
    }
    for (const auto& [key, value] : items) {
        const OptionKey* declared = ruleKeys().find(key);
        if (!declared) {
            printMessage(errorFormat("%s: Unknown option %s\n"), name.c_str(), key.c_str());
            ok = false;
            continue;
        }
        std::vector<std::string> pieces;
        splitString(value.c_str(), "+", pieces);
        int bits = 0;
        if (pieces.empty()) {
            printMessage(errorFormat("%s: Empty %s\n"), name.c_str(), key.c_str());
            ok = false;
        } else if (hasEmptyItem(value.c_str(), "+")) {
            // "DUP+" is no flag list: an empty flag would pass unseen.
            printMessage(errorFormat("%s: Empty flag in %s=%s: %s\n"), name.c_str(), key.c_str(), value.c_str(),
                         declared->accepted.c_str());
            ok = false;
        }
        for (const std::string& piece : pieces) {
            // "all" is matched in lower case only, unlike the flag names, and must stand alone in
            // its value.
            if (piece == "all") {
                if (pieces.size() > 1) {
                    printMessage(errorFormat("%s: \"all\" cannot be combined with other flags with \"+\"\n"),
                                 name.c_str());
                    ok = false;
                } else {
                    bits |= kAllFlags;
                }
                continue;
            }
            int value32 = -1;
            if (!readFlagBits(piece, value32)) {
                for (size_t i = 0; i < declared->words.size(); ++i)
                    if (strcasecmp(piece.c_str(), declared->words[i].c_str()) == 0) value32 = bamFlagNames[i].value;
            }
            if (value32 < 0) {
                printMessage(errorFormat("%s: Unknown bam flag value %s\n"), name.c_str(), piece.c_str());
                ok = false;
                continue;
            }
            bits |= value32;
        }
        // A rule is stored even when some of its flags were refused, so the rules count only if
        // the result is true. Bits above the twelve flags are cut off: 0xffff becomes 0xfff, the
        // same as "all".
        rules.push_back({key == "pass", bits & kAllFlags});
    }

    // Later items override earlier ones. "drop=all,pass=READ1" first switches to pass mode with
    // mask 0, which keeps nothing, then adds 0x40. "drop=DUP+QCFAIL,pass=DUP" stays in drop mode,
    // and its mask goes from 0x600 to 0x200.
    dropMode = true;
    mask = 0;
    for (const Rule& r : rules) {
        if (r.bits == kAllFlags) {
            dropMode = r.pass;
            mask = 0;
        } else if (dropMode == !r.pass) {
            // drop in drop mode, pass in pass mode: these bits select
            mask |= r.bits;
        } else {
            mask &= ~r.bits;
        }
    }
    return ok;
}

Read* FlagFilter::filter(Read* read) {
    // With an empty mask no read shares a bit, so drop mode keeps every read and pass mode none.
    bool shares = (static_cast<int>(read->maskWord()) & mask) != 0;
    return shares != dropMode ? read : nullptr;
}

void FlagFilter::usage() {
    printMessage("%s option:\n", name.c_str());
    printMessage("\n  --read_filter %s,drop=xxx,pass=yyy\n\n", name.c_str());
    printFlagSyntax(name.c_str());
}

int parse_read_flag_mask(int defaultMask, const char* text, int fixedMask) {
    FlagFilter parser("read_flag_mask");
    if (!parser.parseOptions(text)) {
        throw std::invalid_argument(errorMessage("read_flag_mask: Invalid value \"%s\"\n", text));
    }
    // There is no mode here: the result is a skip mask throughout, so "drop=all" sets the twelve
    // flags and "pass=all" clears everything, status bits above them included. With default 0x704
    // and nothing fixed, "pass=DUP" gives 0x304.
    int m = defaultMask;
    for (const FlagFilter::Rule& r : parser.rules) {
        if (r.bits == kAllFlags) {
            m = r.pass ? 0 : kAllFlags;
        } else if (r.pass) {
            m &= ~r.bits;
        } else {
            m |= r.bits;
        }
    }
    // Fixed bits come from defaultMask whatever the text said: with 0x4 fixed and set by default,
    // "pass=all" still leaves 0x4.
    int result = (m & ~fixedMask) | (defaultMask & fixedMask);
    if (getenv("PRINT_READ_FLAG_MASK")) {
        char letters[22];
        formatFlagLetters(static_cast<uint32_t>(result), letters);
        printMessage("read_flag_mask: %s\n", letters);
    }
    return result;
}

void printReadFlagMaskHelp(int, char**) {
    printMessage("  --read_flag_mask drop=xxx,pass=yyy\n\n");
    printFlagSyntax("read_flag_mask");
}

// Initialising this constant is what registers the topic; its value is not read, hence
// maybe_unused.
[[maybe_unused]] static const bool readFlagMaskTopicRegistered = [] {
    registerHelpTopic("read_flag_mask", printReadFlagMaskHelp);
    return true;
}();
