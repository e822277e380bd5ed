#pragma once
// What a partial file records of each file its run read, in place of the
// file's name: the shards of one run may spell a file otherwise ("a.bam",
// "./a.bam", a relative path from another folder) and are still of one run,
// while another file given by the same name (a BAM rewritten in place, a
// URL whose object changed) makes a partial of another run.
//
// A file is identified by what it says of itself, with its size:
//     bam:size=N:digest=HEX    BAM or CRAM: the header's read-group lines
//                              and its references (names and lengths)
//     vcf:size=N:digest=HEX    VCF, plain or compressed: the samples and the
//                              contig lines (IDs and lengths)
//     file:size=N:digest=HEX   anything else: its first MiB of bytes
// HEX: 32 hexadecimal digits of the SHA-256 digest of those items. N is -1
// where the size cannot be told. The form holds no blank, comma or
// semicolon, and nothing of the file's name or URL.
#include <string>
#include <vector>

class FastaReference;

// The identity of the file at `path` (a CRAM read with `reference`); empty
// when the file cannot be opened or read (the run's own open names it).
std::string inputIdentity(const std::string& path, FastaReference* reference);

// Replaces in the recorded option items (algo/partial/PartialRecord.h) every
// value that names one of `inputs` with that file's identity: the value of
// "--NAME=VALUE", a positional word, or each item of a comma-separated
// value whose items all name inputs. A file that cannot be identified keeps
// its name.
void identifyInputs(std::vector<std::string>& items, const std::vector<std::string>& inputs, FastaReference* reference);
