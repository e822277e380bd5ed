// CRAM as an alignment file kind, registered at start-up: inputs told by
// their file definition open as CRAMImpl with their CramIndex, and the
// "cram" output format makes the CRAM writers.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "readdata/AlignmentKind.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramDetect.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramOptions.h"
#include "readdata/cram/CramWriter.h"

namespace {

BAMHandle* openCramInput(const char* path, FastaReference* ref, bool wantIndex) {
    std::unique_ptr<BAMHandle> h(new CRAMImpl(path));
    h->openFile("r");
    if (!ref && wantIndex) throw std::invalid_argument(errorMessage("cram input needs reference"));
    h->setReference(ref);
    if (wantIndex) h->setIndex(new CramIndex(path));
    return h.release();
}

// A writer's options: the CRAM writers' own keys taken out.
struct WriterOptions {
    std::map<std::string, std::string> rest;  // the "cram_write_options" keys (and "bam_compression")
    int64_t basesPerContainer = CramWriter::kBasesPerContainer;
    std::string indexFile;  // "output_index_file"
};

// "bases_per_container" as the write set takes it (else
// std::invalid_argument).
WriterOptions takeWriterOptions(const std::map<std::string, std::string>& options) {
    WriterOptions w;
    w.rest = options;
    auto it = w.rest.find("bases_per_container");
    if (it != w.rest.end()) {
        w.basesPerContainer = cramOptionKeys(true).read({*it}).find("bases_per_container")->integer();
        w.rest.erase(it);
    }
    it = w.rest.find("output_index_file");
    if (it != w.rest.end()) {
        w.indexFile = it->second;
        w.rest.erase(it);
    }
    return w;
}

Bamsink* newCramWriter(const std::string& path, FastaReference* reference,
                       const std::map<std::string, std::string>& options) {
    const WriterOptions w = takeWriterOptions(options);
    return new CramWriter(path, reference, w.rest, w.basesPerContainer, w.indexFile);
}

ParallelBamsink* newParallelCramWriter(const std::string& path, FastaReference* reference,
                                       const std::map<std::string, std::string>& options) {
    // The part writers cut the containers; the join only copies them, but
    // refuses a bad limit all the same.
    const WriterOptions w = takeWriterOptions(options);
    return new ParallelCramWriter(path, reference, w.rest, w.indexFile);
}

const OptionKeySet& writeKeys() { return cramOptionKeys(true); }

[[maybe_unused]] const bool kRegistered = registerAlignmentKind(
    {"cram", isCramFile, openCramInput, newCramWriter, newParallelCramWriter, checkCramWriteOptions, writeKeys});

}  // namespace
