#include "readdata/cram/container/block_compress.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "readdata/cram/codec/buffer_codecs.h"
#include "readdata/cram/codec/rans.h"

namespace {

// Method code and set bit of each trial method, in the order of the sizes.
const int kTrialCode[kCramTrialMethods] = {CRAM_GZIP_RLE, CRAM_GZIP, CRAM_RANS0, CRAM_RANS1, CRAM_BZIP2, CRAM_LZMA};

int setBit(int trial) { return 1 << kTrialCode[trial]; }

// Sizes are kept in 32 bits; sums saturate instead of wrapping.
int32_t clampSize(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }

std::atomic<int64_t> gMethodNanoseconds[kCramTrialMethods];

int trialIndex(int method, int strategy) {
    switch (method) {
        case CRAM_GZIP_RLE:
            return CRAM_TRY_GZIP_RLE;
        case CRAM_GZIP:
            return strategy == kGzipRle ? CRAM_TRY_GZIP_RLE : CRAM_TRY_GZIP;
        case CRAM_RANS0:
            return CRAM_TRY_RANS0;
        case CRAM_RANS1:
            return CRAM_TRY_RANS1;
        case CRAM_BZIP2:
            return CRAM_TRY_BZIP2;
        default:
            return CRAM_TRY_LZMA;
    }
}

uint8_t* compressWithMethod(int method, int strategy, const uint8_t* data, size_t size, int level, size_t* out);

// Compresses with one method: a malloc'ed buffer, or null. The time taken
// counts for the method.
uint8_t* compressWith(int method, int strategy, const uint8_t* data, size_t size, int level, size_t* out) {
    const auto start = std::chrono::steady_clock::now();
    uint8_t* result = compressWithMethod(method, strategy, data, size, level, out);
    gMethodNanoseconds[trialIndex(method, strategy)] +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return result;
}

uint8_t* compressWithMethod(int method, int strategy, const uint8_t* data, size_t size, int level, size_t* out) {
    switch (method) {
        case CRAM_GZIP_RLE:
            return gzip_compress_buffer(data, size, 1, kGzipRle, out);
        case CRAM_GZIP:
            return gzip_compress_buffer(data, size, level, strategy, out);
        case CRAM_RANS0:
            return rans_compress_O0(data, size, out);
        case CRAM_RANS1:
            return rans_compress_O1(data, size, out);
        case CRAM_BZIP2:
            return bzip2_compress_buffer(data, size, level, out);
        case CRAM_LZMA:
            return lzma_compress_buffer(data, size, level, out);
        default:
            return nullptr;
    }
}

void takeOutput(cram_block* b, uint8_t* out, size_t size, int method) {
    free(b->data);
    // Codecs allocate for the worst case: keep only what the output uses.
    if (size > 0)
        if (auto* fit = static_cast<uint8_t*>(realloc(out, size))) out = fit;
    b->data = out;
    b->alloc = size;
    b->comp_size = int32_t(size);
    b->method = method == CRAM_GZIP_RLE ? CRAM_GZIP : method;
}

std::atomic<int64_t> gTrialNanoseconds{0};

// The length of the run-length gzip stream of a block, 0 where making it
// fails; the time counts for that method.
size_t measureRle(const uint8_t* data, size_t size) {
    const auto start = std::chrono::steady_clock::now();
    const size_t n = gzip_rle_compressed_size(data, size);
    gMethodNanoseconds[CRAM_TRY_GZIP_RLE] +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return n;
}

void compressionFailed(cram_fd* fd) { fd->err.fetch_or(CRAM_ERR_COMPRESS); }

// The end of every successful compression.
int compressed(cram_fd* fd, cram_block* b) {
    if (fd->verbose)
        fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id, b->uncomp_size,
                b->comp_size, cram_method_name(b->method));
    if (b->method == CRAM_RANS1) b->method = CRAM_RANS0;
    return 0;
}

// Whether the record's next step is its chosen method rather than a trial.
bool nextIsChosen(const cram_method_choice* r) { return r->trials_left <= 0 && r->countdown > 1; }

}  // namespace

cram_method_choice* cram_method_choice_new() {
    cram_method_choice* r = static_cast<cram_method_choice*>(calloc(1, sizeof(cram_method_choice)));
    if (!r) return nullptr;
    r->trials_left = 2;
    r->countdown = 50;
    r->chosen_method = CRAM_RAW;
    return r;
}

void cram_method_choice_free(cram_method_choice* r) { free(r); }

int cram_method_choice_next(cram_method_choice* r, int method_set) {
    if (nextIsChosen(r)) {
        --r->countdown;
        return r->chosen_method;
    }
    // The chosen method's countdown runs out here.
    if (r->trials_left <= 0) --r->countdown;
    if (r->method_set == 0) r->method_set = method_set;
    if (r->countdown <= 0) {
        // A new round of trials, on halved sums of the rounds before.
        r->countdown = 50;
        r->trials_left = 3;
        for (int32_t& s : r->size) s /= 2;
    }
    return -1;
}

void cram_method_choice_record(cram_method_choice* r, const int32_t sizes[kCramTrialMethods], int level) {
    for (int i = 0; i < kCramTrialMethods; ++i) r->size[i] = clampSize(int64_t(r->size[i]) + sizes[i]);
    if (--r->trials_left > 0) return;

    // Weights against the slower methods, by level.
    double w[kCramTrialMethods] = {1, 1, 1, 1, 1, 1};
    if (level <= 3) {
        w[CRAM_TRY_RANS1] = 1.02, w[CRAM_TRY_GZIP] = 1.04, w[CRAM_TRY_BZIP2] = 1.08, w[CRAM_TRY_LZMA] = 1.10;
    } else if (level <= 6) {
        w[CRAM_TRY_RANS1] = 1.01, w[CRAM_TRY_GZIP] = 1.02, w[CRAM_TRY_BZIP2] = 1.03, w[CRAM_TRY_LZMA] = 1.05;
    }
    for (int i = 0; i < kCramTrialMethods; ++i)
        if (w[i] != 1) r->size[i] = clampSize(int64_t(double(r->size[i]) * w[i]));

    int pick = -1;
    for (int i = 0; i < kCramTrialMethods; ++i) {
        if (!(r->method_set & setBit(i))) continue;
        if (i == CRAM_TRY_GZIP_RLE && r->size[i] == INT32_MAX) continue;
        if (pick < 0 || r->size[i] < r->size[pick]) pick = i;
    }
    if (pick < 0) {
        r->chosen_method = CRAM_RAW;
        r->chosen_strategy = 0;
        return;
    }
    r->chosen_method = pick == CRAM_TRY_GZIP_RLE ? CRAM_GZIP : kTrialCode[pick];
    r->chosen_strategy = pick == CRAM_TRY_GZIP_RLE ? kGzipRle : kGzipFiltered;

    const int32_t best = r->size[pick];
    for (int i = 0; i < kCramTrialMethods; ++i) {
        if (i == pick) {
            r->fails[i] = 0;
            r->excess[i] = 0;
        } else if (r->size[i] > best) {
            if (++r->fails[i] >= 4) {
                r->excess[i] += best > 0 ? double(r->size[i]) / best - 1 : 1.0;
                if (r->excess[i] >= 0.2) r->method_set &= ~setBit(i);
            }
        }
    }
}

int64_t cram_trial_nanoseconds() { return gTrialNanoseconds.load(); }

int64_t cram_method_nanoseconds(cram_trial_method method) {
    return method >= 0 && method < kCramTrialMethods ? gMethodNanoseconds[method].load() : 0;
}

int cram_block_compress(cram_fd* fd, cram_block* b, cram_method_choice* r, int method_set, int level) {
    if (b->method != CRAM_RAW) return 0;
    if (method_set == 0 || level == 0 || b->uncomp_size == 0) {
        b->comp_size = b->uncomp_size;
        return 0;
    }
    if (b->uncomp_size < 0 || !b->data) {
        compressionFailed(fd);
        return -1;
    }
    const uint8_t* raw = b->data;
    const size_t n = size_t(b->uncomp_size);
    size_t outSize = 0;

    if (!r) {
        uint8_t* out = compressWith(CRAM_GZIP, kGzipFiltered, raw, n, level, &outSize);
        if (!out) {
            fprintf(stderr, "Compression failed!\n");
            compressionFailed(fd);
            return -1;
        }
        takeOutput(b, out, outSize, CRAM_GZIP);
    } else if (const int chosen = cram_method_choice_next(r, method_set); chosen >= 0) {
        return cram_block_compress_with(fd, b, chosen, r->chosen_strategy, level);
    } else {
        const auto trialStart = std::chrono::steady_clock::now();
        int32_t counts[kCramTrialMethods] = {};
        uint8_t* best = nullptr;
        size_t bestSize = INT32_MAX;
        int bestMethod = CRAM_RAW;
        // Run-length gzip is only measured, and its stream made below should
        // it stay the best, unless it won the trials before.
        const bool rleLikely = r->chosen_method == CRAM_GZIP && r->chosen_strategy == kGzipRle;
        for (int i = 0; i < kCramTrialMethods; ++i) {
            if (!(r->method_set & setBit(i))) continue;
            if (i == CRAM_TRY_GZIP_RLE && !rleLikely) {
                const size_t size = measureRle(raw, n);
                counts[i] = clampSize(size ? int64_t(size) : 2 * int64_t(n) + 1000);
                if (size && size < bestSize) {
                    bestSize = size;
                    bestMethod = CRAM_GZIP_RLE;
                }
                continue;
            }
            uint8_t* out = compressWith(kTrialCode[i], kGzipFiltered, raw, n, level, &outSize);
            if (!out) {
                counts[i] = clampSize(2 * int64_t(n) + 1000);
                continue;
            }
            counts[i] = clampSize(int64_t(outSize));
            if (outSize < bestSize) {
                free(best);
                best = out;
                bestSize = outSize;
                bestMethod = kTrialCode[i];
            } else {
                free(out);
            }
        }
        if (bestMethod == CRAM_GZIP_RLE && !best) {
            best = compressWith(CRAM_GZIP_RLE, kGzipRle, raw, n, level, &outSize);
            if (best && outSize != bestSize) {
                free(best);
                best = nullptr;
            }
        }
        gTrialNanoseconds +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - trialStart).count();
        cram_method_choice_record(r, counts, fd->compression_level);
        if (!best) {
            compressionFailed(fd);
            return -1;
        }
        takeOutput(b, best, bestSize, bestMethod);
    }
    return compressed(fd, b);
}

bool cram_block_defer_chosen(const cram_block* b, cram_method_choice* r, int method_set, int level, int* method,
                             int* strategy) {
    // The cases where cram_block_compress leaves the record alone or fails.
    if (!r || b->method != CRAM_RAW || method_set == 0 || level == 0 || b->uncomp_size <= 0 || !b->data) return false;
    if (!nextIsChosen(r)) return false;
    *method = cram_method_choice_next(r, method_set);
    *strategy = r->chosen_strategy;
    return true;
}

int cram_block_compress_with(cram_fd* fd, cram_block* b, int method, int strategy, int level) {
    size_t outSize = 0;
    uint8_t* out =
        method == CRAM_RAW ? nullptr : compressWith(method, strategy, b->data, size_t(b->uncomp_size), level, &outSize);
    if (!out) {
        compressionFailed(fd);
        return -1;
    }
    takeOutput(b, out, outSize, method);
    return compressed(fd, b);
}

int cram_uncompress_block(cram_block* b) {
    if (b->uncomp_size == 0) {
        b->method = CRAM_RAW;
        b->comp_size = 0;
        return 0;
    }
    if (b->method == CRAM_RAW) return 0;
    if (b->method < 0 || b->method > CRAM_RANS0 || b->uncomp_size < 0 || b->comp_size < 0 ||
        (b->comp_size > 0 && !b->data))
        return -1;
    const size_t want = size_t(b->uncomp_size);
    const size_t have = size_t(b->comp_size);
    uint8_t* out = nullptr;
    size_t got = 0;
    switch (b->method) {
        case CRAM_GZIP:
            out = gzip_expand_exact(b->data, have, want);
            got = want;
            break;
        case CRAM_BZIP2:
            out = bzip2_expand_exact(b->data, have, want);
            got = want;
            break;
        case CRAM_LZMA:
            out = lzma_expand_buffer(b->data, have, &got, want);
            break;
        case CRAM_RANS0:
            if (have >= 1 && b->data[0] == 0)
                out = rans_uncompress_O0(b->data, have, &got);
            else if (have >= 1 && b->data[0] == 1)
                out = rans_uncompress_O1(b->data, have, &got);
            break;
    }
    if (!out) return -1;
    if (got != want) {
        free(out);
        return -1;
    }
    free(b->data);
    b->data = out;
    b->alloc = want;
    b->method = CRAM_RAW;
    b->comp_size = b->uncomp_size;
    b->byte = 0;
    b->bit = 7;
    return 0;
}
