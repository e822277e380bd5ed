#pragma once
// Record modifiers: filters that rewrite the header and the raw records of
// one input before they become reads. ReadGroupModifier is the executable's
// --replace_rg: it gives the @RG record OLD of one input a new set of tags,
// and the records of that input whose RG is OLD the new ID.
//
// Option text: OLD=TAG:VALUE<TAB>TAG:VALUE..., with an ID tag among them;
// "\t", "\n", "\r" and "\\" stand for TAB, line feed, carriage return and
// backslash, e.g. rg1=ID:rg1b\tSM:NA1\tPL:ILLUMINA.
#include <map>
#include <string>
#include <vector>

#include "readdata/ReadFilter.h"

struct bam1_t;

class ReadHeaderModifier : public ReadFilter {
public:
    using ReadFilter::ReadFilter;
};

class ReadGroupModifier : public ReadHeaderModifier {
public:
    // `inputIndex_`: the number of inputs given before the option, i.e. the
    // index of the input it applies to.
    explicit ReadGroupModifier(int inputIndex_) : ReadHeaderModifier("replace_rg"), inputIndex(inputIndex_) {}

    // Reads pass unchanged: the modifier works on raw records.
    Read* filter(Read* read) override;
    // Throws std::invalid_argument for a null text, a text without '=' and
    // replacement tags without ID; true otherwise.
    bool parseOptions(const char* options) override;

    // Replaces `rgTags` by the new tags when it is the @RG record `oldId`
    // of this modifier's input and differs from them; true when it did.
    virtual bool modifyHeader(std::map<std::string, std::string>& rgTags, int input);
    // Gives a record of this modifier's input whose RG is `oldId` (or that
    // has none, when `oldId` is empty) the RG `newId`. Changes only the
    // record it is given, so it may run on several threads at once. Never
    // returns null.
    virtual bam1_t* modifyRecord(bam1_t* record, int input);
    virtual bool appliesToInput(int input) { return input == inputIndex; }

    // False, with a warning on standard error, when no input follows the
    // option (the modifier then matches no input).
    bool checkInputIndex(int inputCount);

    int inputIndex;
    bool changed = false;  // oldId differs from newId
    std::string text;      // the option text, unescaped
    std::string oldId;
    std::string newId;
    std::map<std::string, std::string> tags;
};

// modifyHeader of every non-null modifier in order on the same tags (a later
// one sees what an earlier one wrote); true when any of them changed them.
bool applyReadGroupModifiers(const std::vector<ReadGroupModifier*>& modifiers,
                             std::map<std::string, std::string>& rgTags, int inputIndex);
