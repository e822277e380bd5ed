#pragma once
// The sample columns of a site by the sample id their reads carry, so that
// an annotator hands each read to its columns in one pass over the reads
// instead of one pass per sample. Kept per thread and rebuilt per site; it
// allocates only while it grows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/annotator/AnnotationContext.h"

struct SampleColumns {
    std::vector<int32_t> first;  // per read sample id, its first column or -1
    std::vector<int32_t> next;   // per column, the next column of the same id or -1

    // Every column of the context (with `calledOnly` only those of samples
    // with likelihoods), in column order per id.
    void build(const AnnotationContext& ctx, bool calledOnly) {
        const size_t n = ctx.samples->size();
        first.clear();
        next.assign(n, -1);
        for (size_t si = n; si-- > 0;) {
            const int32_t id = ctx.sampleIds && si < ctx.sampleIds->size() ? (*ctx.sampleIds)[si] : -1;
            if (id < 0 || (calledOnly && (*ctx.likelihoods)[si].gl.empty())) continue;
            if (size_t(id) >= first.size()) first.resize(size_t(id) + 1, -1);
            next[si] = first[size_t(id)];
            first[size_t(id)] = int32_t(si);
        }
    }

    // The read's first column, -1 when no column takes its sample.
    int32_t firstOf(const Read& read) const {
        const int32_t id = readSampleId(read);
        return id >= 0 && size_t(id) < first.size() ? first[size_t(id)] : -1;
    }
};
