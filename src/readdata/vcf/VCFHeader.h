#pragma once
// VCFHeader: the in-memory model of a VCF/GVCF header. Three things are kept
// apart: plain lines ("##key=value" or any other "##" text) in insertion
// order, structured definition lines ("##KIND=<ID=...,...>") grouped by kind,
// and the sample names of the column line. Writing always produces its own
// "##fileformat=VCFv4.2" line, then the definitions, then the plain lines,
// then the column line.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/Contig.h"

class IOHandle;

class VCFHeader {
public:
    struct Definition {
        std::string id;  // text after "ID=", empty without one
        // Every other comma-separated piece of the text between "<" and ">",
        // verbatim and in order. Pieces are split at every comma regardless
        // of quotes; writing joins them with commas again, so a description
        // holding commas survives a read and a write unchanged.
        std::vector<std::string> attributes;
    };

    // Plain lines without their two leading hashes.
    std::vector<std::string> lines;
    // Sample names in column order; repeats allowed until makeSamplesUnique.
    std::vector<std::string> samples;
    // Kind ("INFO", "FORMAT", "FILTER", "ALT", "contig", ...) -> definitions.
    // Byte order of kinds: every kind beginning with an upper-case letter
    // sorts before "contig".
    std::map<std::string, std::vector<Definition>> definitions;

    // Replaces the whole content with the header read from the handle and
    // leaves the handle at the first byte of the first data line (or at the
    // end of the file). Lines of any length are read and kept. A read error
    // ends the header as the end of the file does; it stays in the handle's
    // error state for the caller to check.
    void read(IOHandle* handle);
    // Replaces the content with the header at the start of `text`; returns
    // the offset of the first data line (text.size() when there is none).
    size_t readText(std::string_view text);

    // Prints the header. INFO and FORMAT definitions are left sorted by ID.
    void write(IOHandle* handle);
    void appendText(std::string& out);

    // Appends the plain line key=value (kept whole, whatever its length).
    void addMeta(const std::string& key, const std::string& value);
    // With a key: the text after "key=" of the next plain line at or after
    // `cursor` that begins with "key="; the cursor moves just past that line;
    // null when none. With a null key: the next line whole, cursor + 1.
    const char* findMeta(const char* key, int& cursor) const;
    // Removes every plain line that begins with "key=".
    void removeMeta(const char* key);

    void addSample(const std::string& name);

    // addDefinition(kind, id, key1, value1, key2, value2, ..., nullptr):
    // finds or creates the kind; reuses (clearing its attributes) the
    // definition with this ID or appends a new one; stores each pair as
    // "key=value" in argument order.
    void addDefinition(const char* kind, const char* id, ...) __attribute__((sentinel));
    void addDefinition(const std::string& kind, const std::string& id,
                       const std::vector<std::pair<std::string, std::string>>& pairs);
    // Number, Type and Description (passed with its double quotes).
    void addInfo(const char* id, const char* number, const char* type, const char* description);
    void addFormat(const char* id, const char* number, const char* type, const char* description);
    // The built-in FORMAT rows AD, DP, GQ, GT, PL; any other ID adds nothing.
    void addStandardFormat(const char* id);

    // The next definition of the kind at or after `cursor` whose ID equals
    // `id` (any definition when id is null); the cursor moves past it. Null
    // when the kind is absent or nothing further matches.
    Definition* findDefinition(const char* kind, const char* id, int& cursor);
    const Definition* findDefinition(const char* kind, const char* id, int& cursor) const;
    // With an ID: removes its definitions of that kind (dropping the kind
    // when it becomes empty). With null: drops the kind altogether.
    void removeDefinition(const char* kind, const char* id);
    void removeInfo(const char* id) { removeDefinition("INFO", id); }
    void removeFormat(const char* id) { removeDefinition("FORMAT", id); }

    // The first INFO (FORMAT) definition of the ID: each output points at the
    // text after "Number=", "Type=" and "Description=" in the first attribute
    // beginning with that key, or is null. The description is the first
    // comma-separated piece only and keeps its opening quote. False when the
    // ID is not defined.
    bool getInfo(const char* id, const char*& number, const char*& type, const char*& description) const;
    bool getFormat(const char* id, const char*& number, const char*& type, const char*& description) const;

    // Merges `other` into this header: its samples are appended (sampleMap[i]
    // is the new column of its sample i), its plain lines not yet present are
    // appended, its definitions with new IDs are appended per kind. False when
    // `other` defines a contig this header lacks (the header is then partly
    // merged).
    bool merge(const VCFHeader& other, std::vector<int>& sampleMap);

    // The contig definitions grouped by their "assembly=" text (empty when
    // absent), in definition order; a contig without "length=" has length
    // -1. The names point into this header's definitions. A length that is
    // not wholly a number from 1 to 2147483647 throws std::runtime_error
    // naming the contig and `file` (the file the header was read from, when
    // given).
    std::map<std::string, std::vector<Contig>> getContigs(const char* file = nullptr) const;

    // Renames repeated sample names to name:n so that every name is unique.
    // The first occurrence of a name keeps it; names unique from the start
    // are never taken. True when some name was repeated.
    bool makeSamplesUnique();
};

// True when the file (plain, or BGZF-compressed with a ".gz" name) begins
// with "##fileformat".
bool isVcfFile(const char* path);
