#include "readdata/cram/container/block_compress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/Printer.h"
#include "readdata/cram/codec/buffer_codecs.h"
#include "readdata/cram/codec/rans.h"
#include "readdata/cram/container/pools.h"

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

uint8_t* compressWithMethod(int method, int strategy, const uint8_t* data, size_t size, int level, size_t* out,
                            size_t limit);

// Compresses with one method: a malloc'ed buffer, or null. The time taken
// counts for the method. Where the method can stop early, an output longer
// than `limit` bytes gives null with *out = limit + 1.
uint8_t* compressWith(int method, int strategy, const uint8_t* data, size_t size, int level, size_t* out,
                      size_t limit = SIZE_MAX - 1) {
    const auto start = std::chrono::steady_clock::now();
    uint8_t* result = compressWithMethod(method, strategy, data, size, level, out, limit);
    gMethodNanoseconds[trialIndex(method, strategy)] +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return result;
}

uint8_t* compressWithMethod(int method, int strategy, const uint8_t* data, size_t size, int level, size_t* out,
                            size_t limit) {
    switch (method) {
        case CRAM_GZIP_RLE:
            return gzip_compress_buffer(data, size, 1, kGzipRle, out);
        case CRAM_GZIP:
            return gzip_compress_buffer(data, size, level, strategy, out);
        case CRAM_RANS0:
            return rans_compress_O0(data, size, out, limit);
        case CRAM_RANS1:
            return rans_compress_O1(data, size, out, limit);
        case CRAM_BZIP2:
            return bzip2_compress_buffer(data, size, level, out);
        case CRAM_LZMA:
            return lzma_compress_buffer(data, size, level, out);
        default:
            return nullptr;
    }
}

void takeOutput(cram_block* b, uint8_t* out, size_t size, int method) {
    // The raw data goes back for the next slice to fill.
    buf_bin_give(cram_scratch_bin(), b->data, b->alloc);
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
        printMessage("Compressed block ID %d from %d to %d by method %s\n", b->content_id, b->uncomp_size, b->comp_size,
                     cram_method_name(b->method));
    if (b->method == CRAM_RANS1) b->method = CRAM_RANS0;
    return 0;
}

// An accumulated size weighed against the slower methods, by level.
int32_t weighed(int32_t size, int method, int level) {
    double w[kCramTrialMethods] = {1, 1, 1, 1, 1, 1};
    if (level <= 3) {
        w[CRAM_TRY_RANS1] = 1.02, w[CRAM_TRY_GZIP] = 1.04, w[CRAM_TRY_BZIP2] = 1.08, w[CRAM_TRY_LZMA] = 1.10;
    } else if (level <= 6) {
        w[CRAM_TRY_RANS1] = 1.01, w[CRAM_TRY_GZIP] = 1.02, w[CRAM_TRY_BZIP2] = 1.03, w[CRAM_TRY_LZMA] = 1.05;
    }
    return w[method] != 1 ? clampSize(int64_t(double(size) * w[method])) : size;
}

// Whether method `a`, with accumulated size `sa` (before weighing), loses
// the choice to method `b` with `sb`: ties go to the earlier method, and
// run-length gzip at the largest size is never picked.
bool losesChoice(int a, int32_t sa, int b, int32_t sb, int level) {
    const int32_t wa = weighed(sa, a, level), wb = weighed(sb, b, level);
    if (b == CRAM_TRY_GZIP_RLE && wb == INT32_MAX) return false;
    if (a == CRAM_TRY_GZIP_RLE && wa == INT32_MAX) return true;
    return wb < wa || (wb == wa && b < a);
}

// The trial size from which method `a` can neither be the block's best nor
// win the record's coming choice, given the trial's best so far and the
// methods whose sizes in this trial are known exactly (`exact`, with their
// counts); SIZE_MAX when there is none.
size_t hopelessFrom(const cram_method_choice* r, int a, size_t bestSize, int bestMethod, const int32_t* counts,
                    const bool* exact, int level) {
    // The block keeps an output only when it is smaller, or as small and
    // from an earlier method.
    const size_t forBest = bestMethod < 0 ? SIZE_MAX : bestSize + (a < bestMethod ? 1 : 0);
    size_t forChoice = SIZE_MAX;
    for (int b = 0; b < kCramTrialMethods; ++b) {
        if (b == a || !exact[b] || !(r->method_set & setBit(b))) continue;
        const int32_t sb = clampSize(int64_t(r->size[b]) + counts[b]);
        auto loses = [&](int64_t s) { return losesChoice(a, clampSize(r->size[a] + s), b, sb, level); };
        if (!loses(INT32_MAX)) continue;
        // The weighed sizes grow with the size: search the first losing one.
        int64_t lo = 0, hi = INT32_MAX;
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (loses(mid))
                hi = mid;
            else
                lo = mid + 1;
        }
        forChoice = std::min(forChoice, size_t(lo));
    }
    return std::max(forBest, forChoice);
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
    r->later_uses = -1;
    return r;
}

void cram_method_choice_free(cram_method_choice* r) { free(r); }

int cram_method_choice_next(cram_method_choice* r, int method_set) {
    if (r->later_uses >= 0) --r->later_uses;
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

    for (int i = 0; i < kCramTrialMethods; ++i) r->size[i] = weighed(r->size[i], i, level);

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
            printMessage("Compression failed!\n");
            compressionFailed(fd);
            return -1;
        }
        takeOutput(b, out, outSize, CRAM_GZIP);
    } else if (const int chosen = cram_method_choice_next(r, method_set); chosen >= 0) {
        return cram_block_compress_with(fd, b, chosen, r->chosen_strategy, level);
    } else {
        const auto trialStart = std::chrono::steady_clock::now();
        int32_t counts[kCramTrialMethods] = {};
        bool exact[kCramTrialMethods] = {};
        uint8_t* best = nullptr;
        size_t bestSize = INT32_MAX;
        int bestMethod = CRAM_RAW;
        int bestTrial = -1;
        // Run-length gzip is only measured, and its stream made below should
        // it stay the best, unless it won the trials before.
        const bool rleLikely = r->chosen_method == CRAM_GZIP && r->chosen_strategy == kGzipRle;
        // The record's last choice: the likely winners, by their sizes so
        // far, go first, and the others stop where they lose. Which output
        // the block keeps and which method the choice picks are the same
        // as with every method run to its end in the usual order; only the
        // losers' counts differ, which nothing reads after that choice.
        const bool lastChoice = r->trials_left == 1 && r->later_uses >= 0 && r->later_uses < 50;
        int order[kCramTrialMethods];
        for (int i = 0; i < kCramTrialMethods; ++i) order[i] = i;
        if (lastChoice)
            std::stable_sort(order, order + kCramTrialMethods, [r](int a, int b) { return r->size[a] < r->size[b]; });
        for (const int i : order) {
            if (!(r->method_set & setBit(i))) continue;
            // The block's best output is the smallest, the earliest method
            // among equals.
            auto better = [&](size_t size) { return size < bestSize || (size == bestSize && i < bestTrial); };
            if (i == CRAM_TRY_GZIP_RLE && !rleLikely) {
                const size_t size = measureRle(raw, n);
                counts[i] = clampSize(size ? int64_t(size) : 2 * int64_t(n) + 1000);
                exact[i] = true;
                if (size && better(size)) {
                    free(best);
                    best = nullptr;
                    bestSize = size;
                    bestMethod = CRAM_GZIP_RLE;
                    bestTrial = i;
                }
                continue;
            }
            const size_t limit =
                lastChoice ? hopelessFrom(r, i, bestSize, bestTrial, counts, exact, fd->compression_level) : SIZE_MAX;
            uint8_t* out = compressWith(kTrialCode[i], kGzipFiltered, raw, n, level, &outSize,
                                        limit == SIZE_MAX ? SIZE_MAX - 1 : limit - 1);
            if (!out) {
                if (limit != SIZE_MAX && outSize == limit) {
                    // Stopped where it loses: counting that size keeps it
                    // losing.
                    counts[i] = clampSize(int64_t(limit));
                    continue;
                }
                counts[i] = clampSize(2 * int64_t(n) + 1000);
                exact[i] = true;
                continue;
            }
            counts[i] = clampSize(int64_t(outSize));
            exact[i] = true;
            if (better(outSize)) {
                free(best);
                best = out;
                bestSize = outSize;
                bestMethod = kTrialCode[i];
                bestTrial = i;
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
