/*
 * Holds the constant tables of the calibration model and two conversions. The 256-entry base
 * tables are indexed by the unsigned value of a character, so every byte has an entry. A platform
 * name is upper-cased and then searched for each key in turn, while an error mass is scaled to a
 * whole number of 2^-24 units and clamped to the 64-bit range.
 */
#include "algo/pmnd/PmndTypes.h"

#include <cmath>
#include <cstring>

namespace {

constexpr std::array<uint32_t, 256> makeBaseCode() {
    std::array<uint32_t, 256> t{};
    // Value initialisation leaves 0, the code of A, so the non-bases need 4 written first.
    for (auto& v : t) v = 4;
    t['A'] = t['a'] = t['*'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}

constexpr std::array<uint8_t, 256> makeComplement() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
    t['A'] = t['a'] = 'T';
    t['C'] = t['c'] = 'G';
    t['G'] = t['g'] = 'C';
    t['T'] = t['t'] = 'A';
    return t;
}

}  // namespace

const char pmndEventLetters[3] = {'M', 'I', 'D'};
const std::array<uint32_t, 256> pmndBaseCode = makeBaseCode();
const std::array<uint8_t, 256> pmndBaseComplement = makeComplement();
const char pmndBaseLetters[5] = "ACGT";

const std::array<PmndPlatformKey, 12> pmndPlatformTable = {{
    {"454", 5},
    {"CAPILLARY", 8},
    {"COMPLETE", 3},
    {"COMPLETE_GENOMICS", 3},
    {"HELICOS", 9},
    {"ILLUMINA", 0},
    {"IONTORRENT", 6},
    {"LS454", 5},
    {"PACBIO", 2},
    {"SLX", 0},
    {"SOLEXA", 0},
    {"SOLID", 1},
}};

int pmndPlatformIndex(std::string_view name) {
    std::string upper(name);
    // ASCII upper-casing: the user's locale must not change which key matches.
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const PmndPlatformKey& k : pmndPlatformTable) {
        if (upper.find(k.key) != std::string::npos) return k.index;
    }
    return -1;
}

uint64_t pmndErrorsToFixed(double errorMass) {
    // Scaling by a power of two is exact; nearbyint rounds ties to even in
    // the default rounding mode.
    const double v = std::nearbyint(errorMass * kPmndErrorScale);
    // Written as a negation so that NaN, which fails the comparison, also gives 0.
    if (!(v >= 0.0)) return 0;
    // The bound is 2^64; converting a double that large to uint64_t would be undefined.
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}
