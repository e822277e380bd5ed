#pragma once
// The alignment file kinds a program can read and write. BAM is built in:
// an input that no registered kind recognises is opened as BAM, and "bam" is
// always an output format. Every other kind (CRAM, from its own area)
// registers itself from a static initialiser, so a program opens exactly the
// kinds it links, and this layer calls none of their code.
#include <map>
#include <string>
#include <vector>

class BAMHandle;
class Bamsink;
class OptionKeySet;
class FastaReference;
class ParallelBamsink;

struct AlignmentKind {
    // The output format name, matched without case ("cram").
    const char* format;
    // True when the file at `path` is of this kind, told by its content.
    bool (*recognises)(const char* path);
    // BAMHandle::open for a file of this kind.
    BAMHandle* (*openInput)(const char* path, FastaReference* reference, bool wantIndex);
    // Bamsink::create and ParallelBamsink::create for this format.
    Bamsink* (*newWriter)(const std::string& path, FastaReference* reference,
                          const std::map<std::string, std::string>& options);
    ParallelBamsink* (*newParallelWriter)(const std::string& path, FastaReference* reference,
                                          const std::map<std::string, std::string>& options);
    // Refuses (std::invalid_argument) option keys and values this kind's
    // writers would refuse or could not live with, before any file is made.
    // Null: nothing to check.
    void (*checkWriterOptions)(const std::map<std::string, std::string>& options) = nullptr;
    // The keys of the writers' option text (base/OptionKeys.h), which
    // checkWriterOptions reads it with; null when it takes none.
    const OptionKeySet& (*writerOptionKeys)() = nullptr;
};

// Adds a kind; call from static initialisers only (the kinds are read,
// unguarded, once main runs). Returns true, for the registering constant.
bool registerAlignmentKind(const AlignmentKind& kind);
// The first registered kind that recognises the file at `path`, null when
// none does (the file is then read as BAM).
const AlignmentKind* alignmentKindOfFile(const char* path);
// The registered kind of the output format `format` (any case), null when
// none is.
const AlignmentKind* alignmentKindNamed(const std::string& format);
// Every output format: "bam", then the registered kinds' in registration
// order.
std::vector<std::string> alignmentOutputFormats();
