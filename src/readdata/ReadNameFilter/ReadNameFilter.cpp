/*
 * Selects reads by name: parseOptions builds name sets from an option text, and filter looks up
 * each read's name in them. Each ';' group of the text fills either the include or the exclude
 * sets, which filter only reads. Exclusion is tested first, so it beats inclusion; a hit drops the
 * read or, with markFlags set, returns a flagged copy.
 */
#include "readdata/ReadNameFilter/ReadNameFilter.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/ErrorMessage.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/ReadNameFilter/StringMdbSet.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"

ReadNameFilter::~ReadNameFilter() = default;

namespace {

using SetList = std::vector<std::unique_ptr<StringSetBase>>;

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

bool ReadNameFilter::parseOptions(const char* options) {
    if (!options) return true;
    const char* fname = name.c_str();
    bool ok = true;
    // The sets of this text, attached to the filter at the end.
    SetList include, exclude;

    std::vector<std::string> groups;
    splitString(options, ";", groups);
    for (const std::string& group : groups) {
        std::map<std::string, std::string> items;
        splitKeyValueMap(group.c_str(), ",", "=", items);

        // "include" sorts after "exclude", so it wins when both are given.
        bool toExclude = false;
        // This pass settles the group's direction before any name is loaded, so the order of the
        // keys in the text does not matter. include=false means exclude, and exclude=false means
        // include.
        for (const auto& [key, value] : items) {
            if (key == "exclude" || key == "include") {
                if (strcasecmp(value.c_str(), "true") == 0) {
                    toExclude = key == "exclude";
                } else if (strcasecmp(value.c_str(), "false") == 0) {
                    toExclude = key != "exclude";
                } else {
                    fprintf(stderr, errorFormat("%s: Invalid %s value %s\n"), fname, key.c_str(), value.c_str());
                    ok = false;
                }
            } else if (key == "mark_dup") {
                // The flag belongs to the whole filter, so it also applies to names excluded by
                // other groups.
                markFlags = 0x400;
            }
        }

        SetList& target = toExclude ? exclude : include;
        // Names of every group with the same choice share one in-memory set.
        StringHashSet* memory = nullptr;
        for (auto& s : target) {
            if ((memory = dynamic_cast<StringHashSet*>(s.get()))) break;
        }
        // The set is made only on demand. For a group holding nothing but mark_dup, an empty
        // include set would make filter drop every read that no other include set names.
        auto memorySet = [&]() {
            if (!memory) {
                memory = new StringHashSet();
                target.emplace_back(memory);
            }
            return memory;
        };

        for (const auto& [key, value] : items) {
            if (key == "include" || key == "exclude" || key == "mark_dup") continue;
            if (key != "read_name" && key != "read_name_file") {
                fprintf(stderr, errorFormat("%s: Unknown option %s\n"), fname, key.c_str());
                ok = false;
                continue;
            }
            std::vector<std::string> list;
            splitString(value.c_str(), "|", list);
            if (list.empty()) {
                fprintf(stderr, errorFormat("%s: Empty %s param\n"), fname, key.c_str());
                ok = false;
                continue;
            }
            if (key == "read_name") {
                StringHashSet* set = memorySet();
                for (const std::string& n : list) set->insert(n.c_str());
                continue;
            }
            for (const std::string& file : list) {
                if (endsWith(file, ".db")) {
                    // The map size of 0 is not used in mode "r". If open throws, the local lists
                    // are destroyed and the filter's own sets stay as they were.
                    std::unique_ptr<StringMdbSet> set(new StringMdbSet(file, "r", 0));
                    set->open();
                    target.push_back(std::move(set));
                } else if (!memorySet()->loadFile(file.c_str())) {
                    fprintf(stderr, errorFormat("%s: Failed to open file %s, %s\n"), fname, displayName(file).c_str(),
                            strerror(errno));
                    ok = false;
                    // Skips the rest of this file list; other keys and groups are still parsed, so
                    // their errors are reported too.
                    break;
                }
            }
        }
    }

    // The sets are appended, so a second call adds to those of the first.
    for (auto& s : include) includeSets.push_back(std::move(s));
    for (auto& s : exclude) excludeSets.push_back(std::move(s));
    return ok;
}

Read* ReadNameFilter::filter(Read* read) {
    for (const auto& set : excludeSets) {
        if (!set->contains(read->name)) continue;
        if (markFlags == 0) return nullptr;
        // The read is rebuilt with the mark from a scratch copy of its record
        // (the new read copies it).
        thread_local BamRecordPtr scratch = makeBamRecord();
        read->toBam(scratch.get());
        // The OR keeps the other flags: 0x63 becomes 0x463. A marked read is returned without
        // consulting the include sets.
        scratch->core.flag |= markFlags;
        return new BAMRead(scratch.get(), read->readGroup, false, read->inputIndex);
    }
    // Without include sets, every read that was not excluded passes; with them, a match in one set
    // is enough.
    if (includeSets.empty()) return read;
    for (const auto& set : includeSets) {
        if (set->contains(read->name)) return read;
    }
    return nullptr;
}
