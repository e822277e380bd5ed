#include "readdata/PartialLines.h"

#include "readdata/BamInputSet.h"
#include "readdata/vcf/VCFWriter.h"

std::string_view partialRecordLead(std::string_view line) {
    if (isPartialRecordLine(line)) return "##ZelkorinPartial=";
    if (line.substr(0, kPartialTextRecordLead.size()) == kPartialTextRecordLead) return "#ZelkorinPartial:";
    constexpr std::string_view bamLead = kPartialBamRecordLead;
    if (line.substr(0, bamLead.size()) == bamLead) return "@CO ZelkorinPartial=";
    return {};
}

std::string partialPartRefusal(const std::string& file, std::string_view where) {
    return file + " is a part of a --shard run, not a whole file (its " + std::string(where) +
           " records the run and its range): --merge joins the run's parts into the whole file";
}
