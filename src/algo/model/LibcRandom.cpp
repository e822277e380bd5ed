/*
 * Seeds the generator once at construction, throwing on failure, so next() draws from a ready
 * state.
 */
#include "algo/model/LibcRandom.h"

#include <stdexcept>

LibcRandom::LibcRandom(unsigned seed) {
    if (initstate_r(seed, state_, sizeof state_, &data_) != 0)
        throw std::runtime_error("Failed to set up the random generator");
}

int LibcRandom::next() {
    int32_t value = 0;
    random_r(&data_, &value);
    return value;
}
