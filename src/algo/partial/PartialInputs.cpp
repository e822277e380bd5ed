/*
 * Ties the files of a sharded run to that run, both when they are written and when a later run
 * reads them. makeOutputBamHeader puts the run's record into the header of a read output.
 * checkPartialInputs finds such records again in the header texts of the inputs, groups the inputs
 * by run and refuses mixtures before checkPartialRecords judges each run. For score files,
 * vcfPartialRecord fetches the record from one file's header, and checkScoreParts takes the
 * records of all of them together.
 */
#include "algo/partial/PartialInputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "algo/Algo.h"
#include "base/ErrorMessage.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/BamHeader.h"
#include "readdata/BamInputSet.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

constexpr char kInputWho[] = "--input";

// One input as the check reads its header: its record lines and read groups.
struct InputFacts {
    std::vector<std::string> records;  // the text after kPartialBamRecordLead of each record line
    std::set<std::string> readGroups;  // the IDs of its @RG lines; "" alone without any
};

InputFacts inputFacts(const std::string& text) {
    InputFacts facts;
    // The subtraction leaves out the terminating null. kPartialBamRecordLead has to stay a char
    // array, since sizeof a pointer would not give the text's length.
    constexpr size_t leadSize = sizeof kPartialBamRecordLead - 1;
    for (const std::string& line : splitByChar(text, '\n')) {
        if (line.compare(0, leadSize, kPartialBamRecordLead) == 0) {
            facts.records.push_back(line.substr(leadSize));
        } else if (line.compare(0, 4, "@RG\t") == 0) {
            // "@RG\tID:rg1\tSM:s" is split after its tag into "ID:rg1" and "SM:s", and "rg1" is
            // kept.
            for (const std::string& field : splitByChar(line.substr(4), '\t'))
                if (field.compare(0, 3, "ID:") == 0) facts.readGroups.insert(field.substr(3));
        }
    }
    // Without this entry two inputs lacking @RG lines would have empty sets, share nothing in
    // sharedReadGroup and so pass side by side unnoticed.
    if (facts.readGroups.empty()) facts.readGroups.insert("");
    return facts;
}

// A read group two inputs share; empty when they share none (the group ""
// of inputs without read groups is shown as such).
const std::string* sharedReadGroup(const InputFacts& a, const InputFacts& b) {
    // The pointer returned points into the set of `a`, so it is valid only while those facts live.
    for (const std::string& id : a.readGroups)
        if (b.readGroups.count(id)) return &id;
    return nullptr;
}

std::vector<std::string> coverTexts(const PartialRecord& record) {
    std::vector<std::string> texts;
    if (record.cover)
        for (const PartialRegion& c : *record.cover) texts.push_back(partialRegionText(c));
    return texts;
}

std::string readGroupText(const std::string& id) { return id.empty() ? "(none: no @RG line)" : id; }

}  // namespace

// Changes `header` itself: in a sharded traversal each call appends a record to its coLines. Call
// it once for each header, because checkPartialInputs refuses an input that holds two records.
BamHeaderPtr makeOutputBamHeader(BamHeader& header, const Algo& algo) {
    if (algo.ctx && algo.ctx->mode == SHARDED_TRAVERSAL_MODE) {
        // The inputs' own comments stay (their records never reach coLines);
        // the run's record follows them.
        if (header.coLines.empty() && header.inputSet) header.coLines = header.inputSet->coLines;
        header.coLines.push_back(kPartialBamRecordLead + partialRecordText(partialRecordOf(algo)));
    }
    return header.makeHeaderRec();
}

// Works in passes: read the facts and record of each input, group the parts into runs, compare
// inputs pair by pair across runs, then check each run alone. `facts`, `records` and `runOf` are
// all indexed like `inputs`.
void checkPartialInputs(const std::vector<SideBySideInput>& inputs, const std::vector<PartialRegion>& reads) {
    std::vector<InputFacts> facts;
    std::vector<std::optional<PartialRecord>> records(inputs.size());
    bool anyPart = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
        facts.push_back(inputFacts(inputs[i].headerText));
        const std::vector<std::string>& lines = facts.back().records;
        if (lines.empty()) continue;
        anyPart = true;
        if (lines.size() > 1)
            throw partialRefusal(kInputWho, inputs[i].path, "is damaged: it holds two records of a run");
        // emplace() makes the entry hold a value before it is parsed. A failed parse throws, so
        // from here on an entry with a value means a part that was read, and an empty one a whole
        // file.
        if (!readPartialRecord(lines.front(), records[i].emplace()))
            throw partialRefusal(kInputWho, inputs[i].path, "is damaged: its line @CO ZelkorinPartial= records no run");
    }
    // With whole files only there is nothing to check, even if they share read groups.
    if (!anyPart) return;
    // The runs in the order their first part is given: the parts of one run
    // share their options and cover.
    std::vector<std::vector<size_t>> runs;
    // -1 marks a whole file. For the inputs A1, W, B1, A2, where W is whole, `runs` becomes {0,
    // 3}, {2} and `runOf` becomes 0, -1, 1, 0.
    std::vector<int> runOf(inputs.size(), -1);
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!records[i]) continue;
        // Comparing with the first part of a run is enough, as all its members equal that one. The
        // loop stops once runOf[i] is set.
        for (size_t r = 0; r < runs.size() && runOf[i] < 0; ++r) {
            const PartialRecord& first = *records[runs[r].front()];
            if (first.options == records[i]->options && first.cover == records[i]->cover) runOf[i] = int(r);
        }
        if (runOf[i] < 0) {
            runOf[i] = int(runs.size());
            runs.emplace_back();
        }
        runs[size_t(runOf[i])].push_back(i);
    }
    // A part and an input of another run (or a whole file) over the same
    // reads: those reads would be read twice, or the parts stand for runs
    // that marked them otherwise.
    for (size_t a = 0; a < inputs.size(); ++a)
        for (size_t b = a + 1; b < inputs.size(); ++b) {
            if (runOf[a] == runOf[b]) continue;  // one run, or two whole files
            const std::string* shared = sharedReadGroup(facts[a], facts[b]);
            if (!shared) continue;
            // Two parts land in different runs only through their options or their cover, so the
            // cover is compared when the options show no difference. The later input is the one
            // refused, described against the earlier.
            if (records[a] && records[b]) {
                std::string d =
                    partialListDifference("options", records[b]->options, records[a]->options, inputs[a].path);
                if (d.empty()) {
                    d = partialListDifference("run's cover", coverTexts(*records[b]), coverTexts(*records[a]),
                                              inputs[a].path);
                }
                throw partialRefusal(kInputWho, inputs[b].path, d);
            }
            // Exactly one of the two has a record here: two whole files both have -1 and were
            // skipped above.
            const size_t part = records[a] ? a : b, whole = records[a] ? b : a;
            throw partialRefusal(kInputWho, inputs[part].path,
                                 "shares its read group " + readGroupText(*shared) + " with " + inputs[whole].path +
                                     ", which is no part of its run: a part is read only beside the other parts of "
                                     "its run");
        }
    // Each run is checked by itself, so parts of several runs may be read together as long as
    // their read groups are distinct.
    for (const std::vector<size_t>& run : runs) {
        std::vector<std::string> paths;
        std::vector<std::optional<PartialRecord>> own;
        for (size_t i : run) {
            paths.push_back(inputs[i].path);
            own.push_back(records[i]);
        }
        checkPartialRecords(kInputWho, paths, own, &reads);
    }
}

void checkScoreParts(const std::string& name, const std::vector<std::string>& paths,
                     const std::vector<std::optional<PartialRecord>>& records) {
    // Whole score files alone pass. Once any file is a part, the full list goes on, with empty
    // entries for whole files, so that a mixture is seen too.
    if (std::none_of(records.begin(), records.end(), [](const auto& r) { return r.has_value(); })) return;
    checkPartialRecords(name + ": --score_info", paths, records);
}

std::optional<PartialRecord> vcfPartialRecord(const std::string& who, const std::string& path) {
    int openError = 0;
    std::unique_ptr<IOHandle> in = openToRead(path, ReadRole(readkind::kVcfStream, who), openError);
    // EIO stands in when the open failed without giving an error number, so the message never
    // reports success as the reason.
    if (!in)
        throw std::invalid_argument(errorMessage("%s: cannot open file %s, %s", who.c_str(), displayName(path).c_str(),
                                                 strerror(openError ? openError : EIO)));
    VCFHeader header;
    header.read(in.get());
    // `cursor` carries the position from one findMeta call to the next, so the second call below
    // searches on after the first hit. Finding another record line there is refused just like one
    // that cannot be parsed.
    int cursor = 0;
    const char* text = header.findMeta(kPartialRecordKey, cursor);
    if (!text) return std::nullopt;
    std::optional<PartialRecord> record;
    if (!readPartialRecord(text, record.emplace()) || header.findMeta(kPartialRecordKey, cursor))
        throw partialRefusal(who, displayName(path),
                             "is damaged: its line ##" + std::string(kPartialRecordKey) + "= records no run");
    return record;
}
