#pragma once
// The two key=value option sets of CRAM files: "cram_read_options" for every
// CRAM input, "cram_write_options" for CRAM outputs, and their usage text.
#include <cstdio>

struct CramOptionKey {
    enum Kind { kInteger, kText, kCompressor };
    const char* key;
    Kind kind;
};

// The keys of a set in the order they are applied, ending with a null key.
// Both sets also accept "bam_compression", which the writers read themselves.
const CramOptionKey* cramOptionKeys(bool write);

// The usage of a set, as shown when a set holds unknown keys and by the help
// topics "cram_read_options" and "cram_write_options".
void printCramOptionsUsage(FILE* out, bool write);

// Printers of those two help topics (standard error).
void printCramReadOptionsHelp(int argc, char** argv);
void printCramWriteOptionsHelp(int argc, char** argv);
