#pragma once
// What a partial file records of each file its run read, in place of the
// file's name: the shards of one run may spell a file otherwise ("a.bam",
// "./a.bam", a relative path from another folder) and are still of one run,
// while another file given by the same name (a BAM rewritten in place, a
// URL whose object changed) makes a partial of another run.
//
// A file is identified by what it says of itself, with its size:
//     bam:size=N:digest=HEX    BAM or CRAM: the header's read-group lines,
//                              its references (names and lengths) and, in a
//                              partial BAM, the record of its run and range
//     vcf:size=N:digest=HEX    VCF, plain or compressed: the samples and the
//                              contig lines (IDs and lengths)
//     file:size=N:digest=HEX   anything else: its first MiB of bytes
// HEX: 32 hexadecimal digits of the SHA-256 digest of those items. N is -1
// where the size cannot be told. The form holds no blank, comma or
// semicolon, and nothing of the file's name or URL.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class FastaReference;
class OptionKeySet;

// The key set (base/OptionKeys.h) a recorded option's text is read with, by
// the option's name (without its dashes) and its text; null for an option
// whose value is no key=value text.
using RecordedKeys = std::function<const OptionKeySet*(const std::string& option, const std::string& text)>;

// The identity of the file at `path` (a CRAM read with `reference`); empty
// when the file cannot be opened or read (the run's own open names it).
std::string inputIdentity(const std::string& path, FastaReference* reference);

// The first of `paths` (in order) that names a file given before it, as
// (earlier position, later position); none when every file is given once.
// Two paths name one file when they are spelled alike, when they reach one
// local file (device and inode, links followed: "./a.bam", a symbolic or a
// hard link), or when two files of one size (`sizes[i]`, fileSize's, -1
// unknown) have one identity and the same first MiB of bytes (a byte copy
// under another name). A file read twice counts its reads twice, so the run
// refuses its inputs before any output exists; the parts of one run read
// side by side differ in the range their headers record.
std::optional<std::pair<size_t, size_t>> repeatedInput(const std::vector<std::string>& paths,
                                                       const std::vector<long>& sizes, FastaReference* reference);

// Replaces in the recorded option items (algo/partial/PartialRecord.h) every
// value that names one of `inputs` with that file's identity: the value of
// "--NAME=VALUE", a positional word, or each item of a comma-separated
// value whose items all name inputs. In the text of an option with a key set
// (`keysOf`), every key that names a file read (OptionKeySet::readsFile)
// holds the file's identity in place of its name (each item, for a key of
// items) and a key that names a file written is left out; the items keep
// their order. A file that cannot be identified keeps its name. The one
// door through which a partial's record names the files its run read.
void identifyInputs(std::vector<std::string>& items, const std::vector<std::string>& inputs, FastaReference* reference,
                    const RecordedKeys& keysOf = {});
