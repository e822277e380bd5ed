#pragma once
// The merged view of the headers of all inputs of a run: one contig list,
// the mapping between each input's target ids and the merged contigs, the
// read groups and samples, and the SAM header lines output headers reuse.
//
// Built once on the main thread (merge, then checkReference), read-only and
// shared by every worker afterwards. Names handed out (contig names, read
// group ids, sample names) point at the keys of the set's maps and live as
// long as the set.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "readdata/Contig.h"

class BamInputSet;
class BAMHandle;
class ReadFilter;
struct bam1_t;

using HeaderTags = std::map<std::string, std::string>;

// The header line in which a partial BAM or CRAM (an output of a --shard
// run) records its run and its range: "@CO\tZelkorinPartial=TEXT", TEXT a
// record of algo/partial/PartialRecord.h. The merge keeps such lines out of
// coLines, so that no output made from the inputs passes their records on
// as its own.
inline constexpr char kPartialBamRecordLead[] = "@CO\tZelkorinPartial=";

// One read group of the run; every read points at its own.
// Hash of a text that std::string and C-string keys share, so a lookup by a
// read's tag text makes no string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct ReadGroup {
    const char* id = nullptr;        // key of BamInputSet::readGroupIndex
    HeaderTags tags;                 // the @RG tags as merged (PG removed, modifiers applied)
    const char* sample = nullptr;    // key of BamInputSet::sampleIndex; null without SM
    const char* platform = nullptr;  // PL, CN, LB, PU values inside `tags`; null when absent
    const char* center = nullptr;
    const char* library = nullptr;
    const char* platformUnit = nullptr;
    int index = -1;        // position in BamInputSet::readGroups
    int sampleIndex = -1;  // position in BamInputSet::samples; -1 without SM
    BamInputSet* inputSet = nullptr;
};

// The first @SQ line seen for a name and the union of the tags of all @SQ
// lines with that name (for each key, the first value seen).
struct SqTags {
    std::string line;
    HeaderTags tags;
};

// "@TYPE", then ID first when present, then the other tags in key order, each
// as TAB key ':' value. No newline.
void formatHeaderLine(std::string* line, const char* type, const HeaderTags& tags);
void formatPGLine(std::string* line, const HeaderTags& tags);

// Puts `list` into reference order after checking every contig against the
// reference (missing or of another size: printed, -1, list unchanged). With
// `dropMissing`, contigs absent from the reference are reported and left out
// instead of failing. 0 on success.
int reorderContigs(std::vector<Contig>* list, const std::vector<Contig>& reference, bool dropMissing);

class BamInputSet {
public:
    // One input's header as the merge reads it.
    struct InputHeader {
        std::string path;
        std::vector<std::pair<std::string, uint32_t>> targets;  // name and length, by target id
        std::string text;
        std::string format = "BAM";  // the file's own format, as messages name it
    };
    // Read-group modifiers as the merge applies them: given an @RG tag map and
    // the input position, rewrites the map and returns whether it changed.
    using ReadGroupRewrite = std::function<bool(HeaderTags& tags, int input)>;

    std::vector<BAMHandle*> inputs;                  // not owned
    std::vector<std::string> paths;                  // per input
    std::vector<std::string> formats;                // per input: "BAM" or "CRAM", as messages name the file
    std::vector<std::vector<int>> toInputTid;        // [input][merged contig] -> input tid, -1 when absent
    std::vector<std::vector<const char*>> tidNames;  // [input][input tid] -> merged contig name
    std::map<std::string, int> contigIndex;          // merged name -> position in `contigs`
    std::vector<Contig> contigs;
    std::map<std::string, std::string> sqMd5;  // SN -> first M5 recorded
    std::map<std::string, SqTags> sqTags;
    // ID -> position in `readGroups`; hashed, as every read whose group
    // differs from its predecessor's is looked up here.
    std::unordered_map<std::string, int, TextHash, std::equal_to<>> readGroupIndex;
    std::vector<ReadGroup> readGroups;
    std::vector<std::string> rgLines;
    std::vector<std::string> pgLines, coLines, otherLines;  // coLines: no kPartialBamRecordLead line
    std::vector<std::pair<std::string, int>> pgLinesByInput;
    std::map<std::string, int> sampleIndex;
    std::vector<const char*> samples;

    BamInputSet() = default;
    // Everything handed out points into the set itself.
    BamInputSet(const BamInputSet&) = delete;
    BamInputSet& operator=(const BamInputSet&) = delete;

    // Fills this (empty) set from the opened inputs, reading each header when
    // its handle holds none. `filters`: the run's read-group modifiers, or
    // null. Every inconsistency is printed on standard error; then one
    // std::runtime_error "Invalid input BAM files" is thrown.
    void merge(const std::vector<BAMHandle*>& inputs, const std::vector<ReadFilter*>* filters);

    // The same from header texts and target lists; `rewrite` may be empty.
    void mergeHeaders(const std::vector<InputHeader>& headers, const ReadGroupRewrite& rewrite = {});

    // Checks the merged contigs against the reference list and puts them into
    // reference order; with `anyOrder` false, inputs whose own contig order
    // disagrees with the reference are reported. 0 or -1.
    int checkReference(const std::vector<Contig>& reference, bool anyOrder);

    // The read group named by the record's RG field and its position. Throws
    // std::runtime_error when the record has none or names an undeclared one.
    std::pair<ReadGroup*, int> findReadGroup(const bam1_t* record, int input);
    // The same for a record whose RG text `id` the caller has found already.
    std::pair<ReadGroup*, int> findReadGroup(const char* id, const bam1_t* record, int input);

private:
    void mergeContigs(const InputHeader& header, bool& failed);
    void mergeRest(const std::vector<InputHeader>& headers, const ReadGroupRewrite& rewrite, bool failed);
    void mergeText(int input, std::string text, const ReadGroupRewrite& rewrite, bool& failed,
                   std::map<std::string, HeaderTags>& firstTags,
                   std::map<std::string, std::vector<std::string>>& rgFiles, std::map<std::string, int>& conflicts);
    void rebuildInputMaps();
};
