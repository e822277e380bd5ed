#pragma once
// The simulated region of the assembler benchmarks: a random reference and
// two true haplotypes of it, each with three small events (a SNP, a 1-3 base
// deletion or a 1-3 base insertion), the rightmost one shared by both.
#include <random>
#include <string>
#include <vector>

// `s` with one random event at `at`.
inline std::string withEvent(std::mt19937& rng, const std::string& s, int at) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    switch (pick(0, 2)) {
        case 0: {
            std::string t = s;
            t[size_t(at)] = "ACGT"[(std::string("ACGT").find(t[size_t(at)]) + size_t(pick(1, 3))) % 4];
            return t;
        }
        case 1:
            return s.substr(0, size_t(at)) + s.substr(size_t(at + pick(1, 3)));
        default: {
            std::string ins;
            for (int i = pick(1, 3); i > 0; --i) ins += "ACGT"[pick(0, 3)];
            return s.substr(0, size_t(at)) + ins + s.substr(size_t(at));
        }
    }
}

// Fills `ref` with `length` random bases and appends the two haplotypes.
// Events are placed from the right end down, so earlier positions stay put.
inline void makeTwoHaplotypes(std::mt19937& rng, int length, std::string& ref, std::vector<std::string>& haplotypes) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < length; ++i) ref += "ACGT"[pick(0, 3)];
    const int step = length / 4;
    const std::string shared = withEvent(rng, ref, 3 * step + pick(0, step / 2));
    haplotypes.push_back(withEvent(rng, withEvent(rng, shared, 2 * step + pick(0, step / 2)), step));
    haplotypes.push_back(
        withEvent(rng, withEvent(rng, shared, 2 * step + step / 2 + pick(0, step / 4)), step + step / 2));
}
