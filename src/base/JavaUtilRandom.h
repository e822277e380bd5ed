#pragma once
// JavaUtil::Random: the 48-bit linear congruential generator of
// java.util.Random, reproduced bit for bit, so that a seed and an order of
// draws give the same numbers on every machine and for any thread count.
//
// A plain value: copying an instance copies its sequence. Not synchronised;
// one thread at a time. Every operation is a few integer operations, inline,
// and allocates nothing.
#include <cmath>
#include <cstdint>

namespace JavaUtil {

class Random {
public:
    explicit Random(int64_t seed) { setSeed(seed); }

    // The state becomes (seed XOR multiplier) mod 2^48; a cached normal
    // deviate is dropped.
    void setSeed(int64_t seed) {
        state_ = static_cast<int64_t>((static_cast<uint64_t>(seed) ^ kMultiplier) & kMask);
        hasCachedGaussian_ = false;
    }

    // One step of the recurrence; the top `bits` (1..32) of the new state as
    // a signed 32-bit value (for 32 bits the top state bit is the sign).
    int32_t next(int bits) {
        // Unsigned, so the product wraps instead of overflowing; only the low
        // 48 bits are kept.
        uint64_t s = (static_cast<uint64_t>(state_) * kMultiplier + kAddend) & kMask;
        state_ = static_cast<int64_t>(s);
        return static_cast<int32_t>(static_cast<uint32_t>(s >> (48 - bits)));
    }

    // A double in [0, 1) with 53 random bits; the 26-bit draw comes first.
    double nextDouble() {
        int64_t high = next(26);
        int64_t low = next(27);
        return static_cast<double>((high << 27) + low) * 0x1.0p-53;
    }

    bool nextBoolean() { return next(1) != 0; }

    // The first draw is the high half; the second is added sign-extended, so
    // a second half with its top bit set lowers the high half by one.
    int64_t nextLong() {
        uint64_t high = static_cast<uint64_t>(static_cast<int64_t>(next(32)));
        uint64_t low = static_cast<uint64_t>(static_cast<int64_t>(next(32)));
        return static_cast<int64_t>((high << 32) + low);
    }

    // A standard normal deviate by the polar method. Each attempt takes four
    // steps, rejected ones included; every second call returns the partner
    // deviate of the previous attempt without a step.
    double nextGaussian() {
        if (hasCachedGaussian_) {
            hasCachedGaussian_ = false;
            return cachedGaussian_;
        }
        double a, b, s;
        do {
            a = 2 * nextDouble() - 1;
            b = 2 * nextDouble() - 1;
            s = a * a + b * b;
        } while (s >= 1 || s == 0);
        double m = std::sqrt(-2 * std::log(s) / s);
        cachedGaussian_ = b * m;
        hasCachedGaussian_ = true;
        return a * m;
    }

    // The state, always in [0, 2^48).
    int64_t state() const { return state_; }
    bool hasCachedGaussian() const { return hasCachedGaussian_; }

private:
    static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
    static constexpr uint64_t kAddend = 0xBULL;
    static constexpr uint64_t kMask = (1ULL << 48) - 1;

    int64_t state_ = 0;
    bool hasCachedGaussian_ = false;
    double cachedGaussian_ = 0;
};

}  // namespace JavaUtil
