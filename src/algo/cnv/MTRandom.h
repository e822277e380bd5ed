#pragma once
// MTRandom: a Mersenne twister (MT19937) whose 624 state words come from the
// linear congruential generator x' = 69069 x + 1 (mod 2^32) started at the
// seed, after 51 discarded steps. The stream of a seed is the same on every
// machine: numpy's MT19937 loaded with these 624 words at position 624 draws
// the same raw 32-bit outputs.
//
// Not synchronised: one thread at a time. Draws are a few integer operations
// and allocate nothing.
#include <array>
#include <cstdint>

class MTRandom {
public:
    static constexpr int kStateWords = 624;

    // Seeds the state; the first draw twists it.
    explicit MTRandom(int32_t seed);
    virtual ~MTRandom() = default;

    // Refills the state from `seed` (-1: the stored seed; any other value
    // becomes the stored seed) but keeps the read position: after k < 624
    // draws, the next draws are the tempered, not yet twisted words k, k+1, ...
    // of the new state, and the twist only comes after word 623.
    void reseed(int32_t seed);

    // The next tempered 32-bit output.
    uint32_t nextWord();

    // Moves on as `words` calls of nextWord would, without tempering the
    // words passed over.
    void discard(uint64_t words);

    // nextWord() * 2^-32, kept strictly inside (0, 1): an output of 0 gives
    // 1.1641532185403984e-10.
    double nextUniform();

    const std::array<uint32_t, kStateWords>& state() const { return state_; }
    int position() const { return position_; }
    int32_t seed() const { return seed_; }

private:
    void fillState();
    void twist();

    std::array<uint32_t, kStateWords> state_{};
    int position_ = kStateWords;
    int32_t seed_;
};

// The generator of the copy-number segmentation, seeded with 25 before main
// runs; its users reseed it at the start of every run.
extern MTRandom segmentsRandom;
