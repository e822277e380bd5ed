#pragma once
// The two key=value option sets of CRAM files: "cram_read_options" for every
// CRAM input, "cram_write_options" for CRAM outputs, and their usage text.
#include <cstdio>
#include <map>
#include <string>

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

// The write set's values checked before any file is made, so that a value
// no writer should run with ends the run at once with the option's name:
// every key given holds a value; integers are whole base-10 numbers inside
// the key's range (embed_ref and no_ref 0 or 1, multi_ref_per_slice -1 to
// 1, compression_level 0 to 9, reads_per_slice up to 1000000,
// slices_per_container up to 1000 and at most 1000000 records a container
// with the other's value or default, bases_per_container up to the
// container limit of 10485760 bases); the version is one the writers make
// and the compressor words are known. Throws std::invalid_argument
// "cram_write_options: ..."; keys outside the set are left to the writers.
void checkCramWriteOptions(const std::map<std::string, std::string>& options);

// Printers of those two help topics (standard error).
void printCramReadOptionsHelp(int argc, char** argv);
void printCramWriteOptionsHelp(int argc, char** argv);
