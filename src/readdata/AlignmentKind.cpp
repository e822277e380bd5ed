// The kind registry and BAMHandle::open, which picks an input's kind.
#include "readdata/AlignmentKind.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/BAMImpl.h"
#include "readdata/bamimpl/BamIndex.h"
#include "readdata/bgzfhandle/BGZFHandle.h"

namespace {

std::vector<AlignmentKind>& kinds() {
    static std::vector<AlignmentKind> registered;
    return registered;
}

}  // namespace

bool registerAlignmentKind(const AlignmentKind& kind) {
    kinds().push_back(kind);
    return true;
}

const AlignmentKind* alignmentKindOfFile(const char* path) {
    for (const AlignmentKind& k : kinds())
        if (k.recognises(path)) return &k;
    return nullptr;
}

const AlignmentKind* alignmentKindNamed(const std::string& format) {
    for (const AlignmentKind& k : kinds())
        if (strcasecmp(k.format, format.c_str()) == 0) return &k;
    return nullptr;
}

std::vector<std::string> alignmentOutputFormats() {
    std::vector<std::string> formats = {"bam"};
    for (const AlignmentKind& k : kinds()) formats.push_back(k.format);
    return formats;
}

BAMHandle* BAMHandle::open(const char* path, FastaReference* ref, bool wantIndex) {
    if (const AlignmentKind* kind = alignmentKindOfFile(path)) return kind->openInput(path, ref, wantIndex);
    auto h = std::make_unique<BAMImpl>(path);
    h->openFile("r");
    // A file of neither kind is named as such before its index is looked
    // for: a text file would otherwise be reported as a BAM without one. A
    // block-compressed file that cannot be read is damage, not another kind.
    char magic[4];
    const ssize_t got = h->bgzf->read(magic, sizeof magic);
    if (got < 0 && !(h->bgzf->error() & BGZFHandle::kHeaderError))
        throw std::runtime_error(errorMessage("Failed to read %s: %s\n", path, h->bgzf->strerror()));
    if (got != ssize_t(sizeof magic) || std::memcmp(magic, "BAM\1", sizeof magic) != 0)
        throw std::runtime_error(errorMessage("%s is not a BAM/CRAM file\n", path));
    if (h->bgzf->seek(0, SEEK_SET) < 0)
        throw std::runtime_error(errorMessage("Failed to rewind %s: %s\n", path, h->bgzf->strerror()));
    if (wantIndex) {
        // The header too is read before the index is looked for: a damaged
        // or cut one is named as such, not as a BAM file without an index,
        // and the index is then held to it.
        h->getHeader();
        auto idx = std::make_unique<BamIndex>(path);
        idx->load(path);
        idx->print(messageFile());
        h->setIndex(idx.release());
    }
    return h.release();
}
