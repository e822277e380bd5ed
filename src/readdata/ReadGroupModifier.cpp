/*
 * Replaces one read group of one input, both in its header tags and in its raw records.
 * parseOptions must run first: it derives oldId, newId, tags and changed from the option text, and
 * the other methods only read them. modifyHeader swaps the whole tag map, while modifyRecord
 * rewrites a record's RG only if the ID itself changes. applyReadGroupModifiers chains several
 * modifiers over one header entry.
 */
#include "readdata/ReadGroupModifier.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/RunActivity.h"
#include "base/StringUtils.h"
#include "readdata/bamimpl/bam1.h"

Read* ReadGroupModifier::filter(Read* read) { return read; }

bool ReadGroupModifier::parseOptions(const char* options) {
    if (!options) throw std::invalid_argument(errorMessage("%s: Empty option\n", name.c_str()));
    text.clear();
    for (const char* p = options; *p; ++p) {
        if (*p == '\\') {
            // At the end of the text p[1] is the terminating NUL, which matches no escape, so a
            // trailing backslash is kept.
            char c = p[1];
            if (c == 't' || c == 'n' || c == 'r' || c == '\\') {
                text.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : '\\');
                ++p;
                continue;
            }
        }
        // Any other backslash is kept as written.
        text.push_back(*p);
    }
    // Messages quote the text as given, URL credentials hidden.
    const std::string shown = redactUrlCredentials(options);
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
        throw std::invalid_argument(errorMessage("%s: Invalid option \"%s\"\n", name.c_str(), shown.c_str()));
    }
    // Only the first '=' separates. With rg1=ID:rg1b\tSM:NA1, eq is 3, oldId becomes rg1, and tags
    // maps ID to rg1b and SM to NA1.
    oldId = text.substr(0, eq);
    tags.clear();
    splitKeyValueMap(text.c_str() + eq + 1, "\t", ":", tags);
    auto id = tags.find("ID");
    if (id == tags.end()) {
        throw std::invalid_argument(errorMessage("%s: Invalid option \"%s\", no ID for readgroup %s\n", name.c_str(),
                                                 shown.c_str(), oldId.c_str()));
    }
    newId = id->second;
    // False when just the other tags differ: the header is then still rewritten, but records are
    // left alone.
    changed = oldId != newId;
    return true;
}

bool ReadGroupModifier::checkInputIndex(int inputCount) {
    if (inputIndex < inputCount) return true;
    // The text as it would be typed: TABs escaped, the tags quoted; URL
    // credentials hidden as the logged command line hides them.
    std::string shown;
    bool quoted = false;
    for (char c : redactUrlCredentials(text)) {
        if (c == '\t') {
            shown += "\\t";
            continue;
        }
        shown.push_back(c);
        if (c == '=' && !quoted) {
            shown.push_back('"');
            quoted = true;
        }
    }
    shown.push_back('"');
    printMessage("Warning: No input BAM is after option --replace_rg %s\n", shown.c_str());
    return false;
}

bool ReadGroupModifier::modifyHeader(std::map<std::string, std::string>& rgTags, int input) {
    if (!appliesToInput(input)) return false;
    auto id = rgTags.find("ID");
    if (id == rgTags.end() || id->second != oldId) return false;
    if (rgTags == tags) return false;
    // Old tags that the option does not repeat are lost, and a later modifier has to match the new
    // ID.
    rgTags = tags;
    return true;
}

bam1_t* ReadGroupModifier::modifyRecord(bam1_t* record, int input) {
    if (!appliesToInput(input) || !changed) return record;
    uint8_t* rg = bam_aux_find(record, "RG");
    if (rg) {
        const char* value = bam_aux_string(rg);
        if (!value || oldId != value) return record;
    } else if (!oldId.empty()) {
        return record;
    }
    // Room first, so that a failed allocation leaves the record as it was.
    int valueLen = static_cast<int>(newId.size() + 1);
    // bam_reserve may move the record's data and leave rg dangling; an offset survives the move.
    size_t oldOffset = rg ? static_cast<size_t>(rg - record->data) : 0;
    // The 3 extra bytes hold the two-letter tag and the type byte. For rg1b, valueLen is 5 with
    // its NUL, so room for 8 more bytes is requested.
    if (bam_reserve(record, static_cast<size_t>(record->data_len) + valueLen + 3) < 0) throwOutOfMemory();
    if (rg) bam_aux_remove(record, record->data + oldOffset);
    bam_aux_append(record, "RG", 'Z', valueLen, reinterpret_cast<const uint8_t*>(newId.c_str()));
    return record;
}

bool applyReadGroupModifiers(const std::vector<ReadGroupModifier*>& modifiers,
                             std::map<std::string, std::string>& rgTags, int inputIndex) {
    bool any = false;
    for (ReadGroupModifier* m : modifiers) {
        if (m && m->modifyHeader(rgTags, inputIndex)) any = true;
    }
    return any;
}
