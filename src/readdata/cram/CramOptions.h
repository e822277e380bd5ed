#pragma once
// The two key=value option sets of CRAM files: "cram_read_options" for every
// CRAM input, "cram_write_options" for CRAM outputs, and their usage text.
#include <cstdio>
#include <map>
#include <string>

#include "base/OptionKeys.h"

// The keys of a set, in the order the usage lists them (those without help
// are accepted and not listed). Integers are whole base-10 numbers inside
// the key's range, the version one the writers make and the compressors
// known words joined by '+'; a key given without a value means 1 where the
// key is an integer. Both sets also accept "bam_compression" (0 to 9),
// which the BAM writers read and CRAM passes over; the write set holds
// "bases_per_container" and "output_index_file", which the CRAM file kind
// takes out before the codec sees the rest. Refusals name the set and the
// key and say what the key takes; keys outside the set print the usage
// first and are refused together: "SET: Unknown option keys: K1, K2\n".
const OptionKeySet& cramOptionKeys(bool write);

// The usage of a set, as shown when a set holds unknown keys and by the help
// topics "cram_read_options" and "cram_write_options".
void printCramOptionsUsage(FILE* out, bool write);

// The write set's values checked before any file is made, so that a value
// no writer should run with ends the run at once with the option's name:
// every key of the set holds a value; cramOptionKeys(true) accepts the
// rest; and a container holds at most 1000000 records with reads_per_slice
// and slices_per_container as given or by default. Throws
// std::invalid_argument "cram_write_options: ...".
void checkCramWriteOptions(const std::map<std::string, std::string>& options);

// Printers of those two help topics (standard error).
void printCramReadOptionsHelp(int argc, char** argv);
void printCramWriteOptionsHelp(int argc, char** argv);
