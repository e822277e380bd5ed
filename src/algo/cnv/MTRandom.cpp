/*
 * Produces a repeatable stream of 32-bit words and uniforms from a seed. nextWord and discard
 * share position_: when it reaches the end of the state, they twist all words at once and read on
 * from the first. fillState leaves position_ alone, so the constructor and reseed differ in when
 * the next twist comes.
 */
#include "algo/cnv/MTRandom.h"

#include <algorithm>
#include <bit>

namespace {

constexpr int kShift = 397;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;
constexpr uint32_t kTwistTable[2] = {0u, 0x9908B0DFu};
constexpr int kDiscardedSteps = 51;

}  // namespace

MTRandom segmentsRandom(25);

MTRandom::MTRandom(int32_t seed) : seed_(seed) { fillState(); }

void MTRandom::reseed(int32_t seed) {
    if (seed != -1) seed_ = seed;
    fillState();
}

void MTRandom::fillState() {
    uint32_t x = static_cast<uint32_t>(seed_);
    for (int i = 0; i < kDiscardedSteps; ++i) x = 69069u * x + 1u;
    for (uint32_t& word : state_) {
        x = 69069u * x + 1u;
        word = x;
    }
}

void MTRandom::twist() {
    for (int i = 0; i < kStateWords; ++i) {
        const uint32_t next = state_[i + 1 < kStateWords ? i + 1 : 0];
        const uint32_t y = (state_[i] & kUpperMask) | (next & kLowerMask);
        // The update must run in place and in ascending order: from i = 227 on, (i + 397) % 624
        // wraps round to words already renewed in this pass.
        state_[i] = state_[(i + kShift) % kStateWords] ^ (y >> 1) ^ kTwistTable[y & 1u];
    }
}

uint32_t MTRandom::nextWord() {
    if (position_ >= kStateWords) {
        twist();
        position_ = 0;
    }
    uint32_t y = state_[position_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

void MTRandom::discard(uint64_t words) {
    while (words > 0) {
        if (position_ >= kStateWords) {
            twist();
            position_ = 0;
        }
        // Advances at most to the end of the state. From position 600, discarding 100 words skips
        // 24, twists, then skips 76.
        const uint64_t step = std::min<uint64_t>(words, uint64_t(kStateWords - position_));
        position_ += static_cast<int>(step);
        words -= step;
    }
}

double MTRandom::nextUniform() {
    const double u = static_cast<double>(nextWord()) * 0x1.0p-32;
    if (u <= 0) return std::bit_cast<double>(0x3DE00000000FFFFFull);
    if (u >= 1) return std::bit_cast<double>(0x3FEFFFFFFFF00000ull);
    return u;
}
