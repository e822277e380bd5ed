// The kind registry and BAMHandle::open, which picks an input's kind.
#include "readdata/AlignmentKind.h"

#include <strings.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/BAMImpl.h"
#include "readdata/bamimpl/BamIndex.h"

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

BAMHandle* BAMHandle::open(const char* path, FastaReference* ref, bool wantIndex) {
    if (const AlignmentKind* kind = alignmentKindOfFile(path)) return kind->openInput(path, ref, wantIndex);
    std::unique_ptr<BAMHandle> h(new BAMImpl(path));
    h->openFile("r");
    if (wantIndex) {
        auto idx = std::make_unique<BamIndex>(path, "0");
        idx->load(path);
        idx->print(stderr);
        h->setIndex(idx.release());
    }
    return h.release();
}
