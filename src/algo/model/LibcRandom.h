#pragma once
// The sequence of the C library's rand() after srand(seed), from a state of
// its own: glibc's additive feedback generator (initstate_r and random_r
// over a private 128-byte state), which is what rand() draws from. Training
// shuffles replay rand's sequence without sharing the process-wide state,
// which any other caller of rand would move on.
//
// Thread rules: one thread at a time per object.
#include <stdlib.h>

class LibcRandom {
public:
    explicit LibcRandom(unsigned seed);
    LibcRandom(const LibcRandom&) = delete;
    LibcRandom& operator=(const LibcRandom&) = delete;

    // The next value, in [0, RAND_MAX].
    int next();

private:
    random_data data_{};
    char state_[128] = {};
};
