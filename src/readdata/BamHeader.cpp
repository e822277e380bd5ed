/*
 * Builds the header of an output file, both as SAM text and as a binary header record, from the
 * lists in BamHeader and the input set behind it. The @PG lines take the longest path: each
 * input's lines are parsed, validated and linked by PP, then records from all inputs that describe
 * the same program are folded into one and renamed. addProgram starts that merge when pgLines is
 * empty and extends its result, sharing pgIds and pgLeaves with it. makeText only writes what
 * pgLines holds by then, so the merge has to come first, and makeHeaderRec wraps that text
 * together with the contig arrays.
 */
#include "readdata/BamHeader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/RunActivity.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/bam1.h"

namespace {

using Tags = std::map<std::string, std::string>;

constexpr const char* kDefaultHd = "@HD\tVN:1.5\tSO:coordinate";

// One input @PG line while merging.
struct PgEntry {
    Tags tags;
    PgEntry* parent = nullptr;  // entry of the same input named by PP
    int children = 0;           // entries of the same input naming this one
    int input = 0;
};

// The whole line is split, so the leading record type can end up in the map as a key of its own;
// erasing it leaves just the tags.
Tags parsePgLine(const std::string& line) {
    Tags tags;
    splitKeyValueMap(line.c_str(), "\t", ":", tags);
    tags.erase("@PG");
    return tags;
}

// Tags with ID and PP left out are compared in place, skipping those keys.
int compareProgramTags(const Tags& a, const Tags& b) {
    // Both maps iterate in key order, so two walks that skip the same keys can be compared step by
    // step without copying either map.
    auto skip = [](Tags::const_iterator it, const Tags& m) {
        while (it != m.end() && (it->first == "ID" || it->first == "PP")) ++it;
        return it;
    };
    auto ia = skip(a.begin(), a), ib = skip(b.begin(), b);
    while (ia != a.end() && ib != b.end()) {
        // A differing key decides before any value does: {CL, PN} against {PN} compares "CL" with
        // "PN" and gives -1.
        if (ia->first != ib->first) return ia->first < ib->first ? -1 : 1;
        if (ia->second != ib->second) return ia->second < ib->second ? -1 : 1;
        ia = skip(++ia, a);
        ib = skip(++ib, b);
    }
    // When one side runs out first, it sorts first; {PN:a} comes before {PN:a, VN:1}.
    if (ia == a.end()) return ib == b.end() ? 0 : -1;
    return 1;
}

// The order of programs: by tags other than ID and PP, then by parent
// program, an entry without a parent first. Its equivalence is "the same
// program". Parent chains are finite: cycles were rejected beforehand.
int compareProgram(const PgEntry* a, const PgEntry* b) {
    while (true) {
        // Reaching the same entry on both sides means that the rest of the chains is identical, so
        // the walk can stop.
        if (a == b) return 0;
        int c = compareProgramTags(a->tags, b->tags);
        if (c) return c;
        if (!a->parent || !b->parent) return (a->parent ? 1 : 0) - (b->parent ? 1 : 0);
        a = a->parent;
        b = b->parent;
    }
}

// As a map key order this makes entries from different inputs collide when they are the same
// program, which is how mergeProgramLines finds its classes.
struct ProgramLess {
    bool operator()(const PgEntry* a, const PgEntry* b) const { return compareProgram(a, b) < 0; }
};

// The path serves error messages, so a position outside the list gives an empty string instead of
// an exception.
const char* inputPath(const BamInputSet& set, int input) {
    if (input >= 0 && size_t(input) < set.paths.size()) return set.paths[size_t(input)].c_str();
    return "";
}

const char* inputFormat(const BamInputSet& set, int input) {
    if (input >= 0 && size_t(input) < set.formats.size()) return set.formats[size_t(input)].c_str();
    return "BAM";
}

}  // namespace

bool ppChainExceeds(const std::map<std::string, std::map<std::string, std::string>>& entries, const std::string& id,
                    int steps) {
    const std::string* cur = &id;
    while (true) {
        // For two entries a and b that name each other, a walk from a with 2 steps goes a, b, a
        // and has 0 left, giving true. Without a cycle the walk from an entry's parent meets at
        // most one entry fewer than the map holds, so it ends before the steps do.
        if (steps <= 0) return true;
        auto it = entries.find(*cur);
        if (it == entries.end()) return false;
        auto pp = it->second.find("PP");
        if (pp == it->second.end()) return false;
        cur = &pp->second;
        --steps;
    }
}

void mergeProgramLines(const BamInputSet& set, const std::vector<std::pair<std::string, int>>& pgLinesByInput,
                       std::vector<std::string>* lines, std::set<std::string>* ids, std::set<std::string>* leaves) {
    // Entries grouped by input, inputs ascending, lines in order.
    std::map<int, std::vector<std::unique_ptr<PgEntry>>> byInput;
    for (const auto& [line, input] : pgLinesByInput) {
        // Each entry is allocated separately because parent pointers and the keys of classOf refer
        // to it by address, which must survive the growth of the vectors.
        auto e = std::make_unique<PgEntry>();
        e->tags = parsePgLine(line);
        e->input = input;
        byInput[input].push_back(std::move(e));
    }

    // IDs have meaning only within their own input, so uniqueness, PP targets and cycles are
    // checked per input and the same ID in two inputs is no error here.
    for (auto& [input, entries] : byInput) {
        const char* path = inputPath(set, input);
        const char* format = inputFormat(set, input);
        std::map<std::string, Tags> byId;
        std::map<std::string, PgEntry*> entryOf;
        for (auto& e : entries) {
            auto id = e->tags.find("ID");
            if (id == e->tags.end())
                throw std::runtime_error(
                    errorMessage("%s file %s has \"@PG\" line that doesn't contain 'ID'\n", format, path));
            if (!byId.emplace(id->second, e->tags).second)
                throw std::runtime_error(errorMessage("%s file %s has duplicated \"@PG\" lines for 'ID' %s\n", format,
                                                      path, id->second.c_str()));
            entryOf[id->second] = e.get();
        }
        for (const auto& [id, tags] : byId) {
            auto pp = tags.find("PP");
            if (pp == tags.end()) continue;
            if (!byId.count(pp->second))
                throw std::runtime_error(errorMessage("%s file %s has \"@PG\" line that has invalid 'PP' %s\n", format,
                                                      path, pp->second.c_str()));
            // The cycle check has to pass before any comparison, since compareProgram follows
            // parents without a limit. An unknown PP further up the chain merely ends this walk;
            // the loop reports it when it gets to that entry.
            if (ppChainExceeds(byId, pp->second, int(byId.size())))
                throw std::runtime_error(errorMessage(
                    "%s file %s has \"@PG\" lines that contains 'PP' attributes that create a cycle\n", format, path));
        }
        for (auto& e : entries) {
            auto pp = e->tags.find("PP");
            if (pp == e->tags.end()) continue;
            // Every PP was found in byId above, so this lookup hits an existing entry and never
            // inserts a null pointer.
            e->parent = entryOf[pp->second];
            e->parent->children++;
        }
    }

    // Classes of the same program, in program order; the founder is the
    // first member met (inputs ascending, lines in order).
    struct Class {
        PgEntry* founder;
        std::vector<std::pair<std::string, int>> members;  // (ID, input)
        std::string name;
    };
    std::map<const PgEntry*, size_t, ProgramLess> classOf;
    std::vector<Class> classes;
    for (auto& [input, entries] : byInput) {
        for (auto& e : entries) {
            // classes.size() is the index that a new class will get. If an equivalent entry is
            // already a key, emplace changes nothing and returns the existing index.
            auto [it, fresh] = classOf.emplace(e.get(), classes.size());
            if (fresh) classes.push_back({e.get(), {}, {}});
            classes[it->second].members.emplace_back(e->tags["ID"], input);
        }
    }

    std::set<std::string> taken;
    for (auto& [entry, ci] : classOf) {
        Class& c = classes[ci];
        // Sorting by ID and then input makes the smallest ID the class's preferred name, whichever
        // input it came from.
        std::sort(c.members.begin(), c.members.end());
        std::string base = c.members.front().first;
        if (taken.insert(base).second) {
            c.name = base;
            continue;
        }
        // The preferred ID belongs to another class already, so the name is built from PN, or from
        // the ID when there is no PN. With PN "aln" the tries are aln_1, aln_2 and so on.
        // Generated names enter taken too, so a later class whose own ID is aln_1 is renamed in
        // its turn.
        auto pn = c.founder->tags.find("PN");
        if (pn != c.founder->tags.end()) base = pn->second;
        for (int n = 1;; ++n) {
            std::string candidate = base + "_" + std::to_string(n);
            if (taken.insert(candidate).second) {
                c.name = candidate;
                break;
            }
        }
    }

    // Writing needs a second pass: a parent's class can come later in program order than its
    // child's, and PP must carry the parent's final name.
    for (auto& [entry, ci] : classOf) {
        const Class& c = classes[ci];
        Tags tags = c.founder->tags;
        tags["ID"] = c.name;
        // Looking up the founder's parent is enough, because members of one class have equivalent
        // parents by the definition of the order.
        if (c.founder->parent) tags["PP"] = classes[classOf.at(c.founder->parent)].name;
        std::string line;
        formatPGLine(&line, tags);
        lines->push_back(std::move(line));
        ids->insert(c.name);
        if (c.founder->children == 0) leaves->insert(c.name);
    }
}

void BamHeader::mergeProgramLines() {
    // The :: is required, since the member function hides the free function of the same name.
    // Without an input set the three lists stay as they are.
    if (inputSet) ::mergeProgramLines(*inputSet, inputSet->pgLinesByInput, &pgLines, &pgIds, &pgLeaves);
}

void BamHeader::addProgram(const std::string& id, const std::string& commandLine, const std::string& programName) {
    if (pgLines.empty()) mergeProgramLines();
    Tags base;
    base["PN"] = programName.empty() ? id : programName;
    base["VN"] = OLVEX_VERSION;
    // A tab would end the field and a line break the line.
    base["CL"] = escapeControlChars(commandLine);
    // The counter runs on across the leaves. With three leaves and a free id "x", the new lines
    // get x, x_1 and x_2, each with its own leaf as PP.
    int count = 0;
    for (const std::string& leaf : pgLeaves) {
        std::string candidate = id;
        while (pgIds.count(candidate)) candidate = id + "_" + std::to_string(++count);
        pgIds.insert(candidate);
        Tags tags = base;
        tags["ID"] = candidate;
        tags["PP"] = leaf;
        std::string line;
        formatPGLine(&line, tags);
        pgLines.push_back(std::move(line));
    }
}

namespace {

// @PG lines set directly (not merged): IDs made unique by numbering the
// repeats of an ID as ID-1, ID-2, ...
std::vector<std::string> renumberProgramLines(const std::vector<std::string>& lines) {
    // Output follows the first appearance of each ID, with repeats gathered behind it: a, b, a
    // becomes a, a-1, b. Lines without an ID are dropped, and PP values are not adjusted to the
    // new names.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Tags>> groups;
    std::set<std::string> original;
    for (const auto& line : lines) {
        Tags tags = parsePgLine(line);
        auto id = tags.find("ID");
        if (id == tags.end()) continue;
        original.insert(id->second);
        auto& g = groups[id->second];
        if (g.empty()) order.push_back(id->second);
        g.push_back(std::move(tags));
    }
    std::vector<std::string> out;
    for (const auto& id : order) {
        auto& g = groups[id];
        for (size_t k = 0; k < g.size(); ++k) {
            if (k > 0) {
                std::string suffix = "-";
                suffix += std::to_string(k);
                // If the input already has an a-1, the suffix is appended again and the repeat of
                // a becomes a-1-1.
                std::string renamed = id + suffix;
                while (original.count(renamed)) renamed += suffix;
                g[k]["ID"] = renamed;
            }
            std::string line;
            formatPGLine(&line, g[k]);
            out.push_back(std::move(line));
        }
    }
    return out;
}

template <typename T>
const std::vector<T>& orInputs(const std::vector<T>& own, const std::vector<T>* inputs) {
    // The result is a reference to one of the two lists, so it lives no longer than they do.
    // Without inputs an empty list is simply returned as empty.
    if (!own.empty() || !inputs) return own;
    return *inputs;
}

}  // namespace

std::string BamHeader::makeText() {
    const auto& sq = orInputs(contigs, inputSet ? &inputSet->contigs : nullptr);
    std::string text;
    text += hdLine.empty() ? kDefaultHd : hdLine;
    text += '\n';
    for (const Contig& c : sq) {
        text += "@SQ\tSN:";
        text += c.name;
        text += "\tLN:";
        text += std::to_string(c.length);
        // The extra tags are matched by contig name, so they are also added when the contigs are
        // the header's own. SN and LN are left out because they were just written from the contig.
        if (inputSet) {
            auto it = inputSet->sqTags.find(c.name);
            if (it != inputSet->sqTags.end())
                for (const auto& [key, value] : it->second.tags) {
                    if (key == "SN" || key == "LN") continue;
                    text += '\t';
                    text += key;
                    text += ':';
                    text += value;
                }
        }
        text += '\n';
    }
    auto addLines = [&text](const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
            text += l;
            text += '\n';
        }
    };
    addLines(orInputs(rgLines, inputSet ? &inputSet->rgLines : nullptr));
    // Empty pgIds means that the lines did not come from the merge, so their IDs may repeat. A
    // single line cannot clash and is written unchanged.
    if (pgIds.empty() && pgLines.size() >= 2)
        addLines(renumberProgramLines(pgLines));
    else
        addLines(pgLines);
    addLines(orInputs(coLines, inputSet ? &inputSet->coLines : nullptr));
    addLines(orInputs(otherLines, inputSet ? &inputSet->otherLines : nullptr));
    return text;
}

BamHeaderPtr BamHeader::makeHeaderRec() {
    const auto& sq = orInputs(contigs, inputSet ? &inputSet->contigs : nullptr);
    std::string text = makeText();

    BamHeaderPtr h = makeBamHeader();
    size_t n = sq.size();
    // At least one element is requested, because calloc may return null for a size of zero and
    // that would be taken for a lack of memory.
    h->target_name = static_cast<char**>(std::calloc(n ? n : 1, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(n ? n : 1, sizeof(uint32_t)));
    if (!h->target_name || !h->target_len) throwOutOfMemory();
    for (size_t i = 0; i < n; ++i) {
        h->target_name[i] = strdup(sq[i].name);
        if (!h->target_name[i]) throwOutOfMemory();
        // The count is raised only after a name has been copied, so at any point it covers just
        // the names that exist.
        h->n_targets = int32_t(i + 1);
        h->target_len[i] = sq[i].length;
    }
    h->text = static_cast<char*>(std::malloc(text.size() + 1));
    if (!h->text) throwOutOfMemory();
    // The copy includes the terminating NUL, while l_text below counts the text without it.
    std::memcpy(h->text, text.c_str(), text.size() + 1);
    h->l_text = uint32_t(text.size());
    return h;
}
