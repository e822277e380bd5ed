/*
 * Keeps the two key-to-builder registries, picks the builder that serves a key, and gives
 * annotators their header setup and filtered INFO writers. A builder's row table drives
 * registration, and an annotator's own table drives the header, both ending at a null id.
 * Selection only reads a registry, so builders must be registered before it runs.
 */
#include "algo/annotator/Annotator.h"

#include <cstdarg>

#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

AnnotatorRegistry& infoAnnotatorRegistry() {
    static AnnotatorRegistry registry;
    return registry;
}

AnnotatorRegistry& formatAnnotatorRegistry() {
    static AnnotatorRegistry registry;
    return registry;
}

namespace {

// Null for any other kind, which makes registration pass over such a row.
AnnotatorRegistry* registryOf(int32_t kind) {
    if (kind == ANNOTATION_INFO) return &infoAnnotatorRegistry();
    if (kind == ANNOTATION_FORMAT) return &formatAnnotatorRegistry();
    return nullptr;
}

}  // namespace

void registerAnnotatorBuilder(AnnotatorBuilder* builder) {
    for (const AnnotationRow* row = builder->rows; row && row->id; ++row)
        if (AnnotatorRegistry* registry = registryOf(row->kind)) registry->emplace(row->id, builder);
}

void unregisterAnnotatorBuilder(AnnotatorBuilder* builder) {
    for (AnnotatorRegistry* registry : {&infoAnnotatorRegistry(), &formatAnnotatorRegistry()})
        for (auto it = registry->begin(); it != registry->end();)
            it = it->second == builder ? registry->erase(it) : std::next(it);
}

AnnotatorBuilder* selectAnnotatorBuilder(const AnnotatorRegistry& registry, const std::string& key, const Algo* algo) {
    AnnotatorBuilder* chosen = nullptr;
    // Starting at 0 with a strict comparison shuts out builders of priority 0 and keeps the
    // earliest of equals: priorities 1, 10, 10 select the second.
    int best = 0;
    auto [first, last] = registry.equal_range(key);
    for (auto it = first; it != last; ++it) {
        const int p = it->second->priority(algo);
        if (p > best) {
            best = p;
            chosen = it->second;
        }
    }
    return chosen;
}

void Annotator::setupHeader(VCFHeader& header) {
    for (const AnnotationRow* row = rows; row && row->id; ++row) {
        if (row->kind == ANNOTATION_INFO) {
            // Removal comes first and does not depend on selection, so a selected key ends up with
            // this table's definition rather than an inherited one.
            header.removeInfo(row->id);
            if (hasInfo(row->id)) header.addInfo(row->id, row->number, row->type, row->description);
        } else if (row->kind == ANNOTATION_FORMAT) {
            header.removeFormat(row->id);
            if (hasFormat(row->id)) header.addFormat(row->id, row->number, row->type, row->description);
        }
    }
}

void Annotator::setInfo(VCFRecord& rec, const std::string& key, const char* fmt, ...) const {
    if (!hasInfo(key)) return;
    va_list ap;
    va_start(ap, fmt);
    rec.vaddInfo(key, fmt, ap);
    va_end(ap);
}

void Annotator::setInfoInt(VCFRecord& rec, const std::string& key, int32_t value) const {
    if (hasInfo(key)) rec.addInfoInt(key, value);
}

void Annotator::setInfoFloat(VCFRecord& rec, const std::string& key, double value) const {
    if (hasInfo(key)) rec.addInfoDouble(key, value);
}
