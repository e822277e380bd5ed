#pragma once
// Types and process-wide tables shared by both forms of the base-quality
// calibration model: the counting form (AlignQualBase) and the applying form
// (ReadPhredmend).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Highest quality of the counting form's quality axis; the axis holds
// kPmndQualCount values, 0 to kPmndMaxStoredQual.
constexpr int kPmndMaxStoredQual = 93;
constexpr int kPmndQualCount = 94;

// Insertion and deletion qualities live everywhere in the model as the
// characters of the "BI"/"BD" tags: quality + 33.
constexpr int kPmndIndelQualOffset = 33;

// Error masses are unsigned 64-bit counts of 2^-24 units.
constexpr double kPmndErrorScale = 16777216.0;       // 2^24
constexpr double kPmndErrorUnit = 1.0 / 16777216.0;  // 2^-24

// The parameter record of the model, the "Arguments" section of a table.
// Fields marked "carried" are read from a table and written back unchanged;
// nothing else interprets them.
struct PhredmendArguments {
    int32_t maxQual = 93;                    // highest calibrated quality
    std::string binary_tag_name;             // carried
    std::vector<std::string> covariate;      // carried
    std::string default_platform;            // carried
    int8_t deletions_default_quality = 45;   // carried
    std::string force_platform;              // carried
    int32_t indels_context_size = 3;         // context length for insertions and deletions
    int8_t insertions_default_quality = 45;  // carried
    int8_t low_quality_tail = 2;             // carried (never context_tail_quality)
    int32_t maximum_cycle_value = 500;       // largest |cycle|; read-length limit of discrete platforms
    int32_t mismatches_context_size = 2;     // context length for mismatches
    int8_t mismatches_default_quality = -1;  // carried
    bool no_standard_covs = false;           // carried
    int32_t quantizing_levels = 16;          // bins of the writer's quality quantization
    double prior = -1.0;                     // > 0: replaces the mismatch read-group prior
    bool run_without_dbsnp = false;          // carried
    int32_t min_qual = 6;                    // bases below it are never rewritten
    int32_t quantize_from_table = 0;         // 0: identity quantization when building
    uint8_t context_tail_quality = 2;        // tails at or below it get no context

    bool operator==(const PhredmendArguments&) const = default;
};

// One counter cell. `errors` is fixed point (error mass x 2^24, rounded to
// nearest, ties to even). The layout (two doubles, two uint64, 32 bytes) is
// also the cell layout of the binary partial file.
struct PmndDataUnit {
    double reportedQuality = 0.0;
    double empiricalQuality = -1.0;
    uint64_t observations = 0;
    uint64_t errors = 0;
};
static_assert(sizeof(PmndDataUnit) == 32, "partial files store cells as 32 bytes");

// Error mass -> fixed point, rounded to nearest with ties to even.
uint64_t pmndErrorsToFixed(double errorMass);

// Event letters "M", "I", "D", indexed by ReadPhredmend::MUTATION.
extern const char pmndEventLetters[3];

// 2-bit code of a base character: A/a/'*' 0, C/c 1, G/g 2, T/t 3, else 4.
extern const std::array<uint32_t, 256> pmndBaseCode;
// Complement character: A<->T, C<->G in either case (upper-case result);
// every other byte maps to itself.
extern const std::array<uint8_t, 256> pmndBaseComplement;
// Letter of a 2-bit code.
extern const char pmndBaseLetters[5];

// Platform indexes: 0..3 discrete-cycle platforms, 5..9 flow-cycle ones.
constexpr int kPmndPlatformIllumina = 0;
constexpr int kPmndPlatformSolid = 1;
constexpr int kPmndPlatformPacbio = 2;

struct PmndPlatformKey {
    const char* key;
    int index;
};
// The platform keys in byte order of the keys (the search order).
extern const std::array<PmndPlatformKey, 12> pmndPlatformTable;

// Platform index of a platform name: the index of the first key (in table
// order) occurring anywhere in the upper-cased name; -1 when none does.
int pmndPlatformIndex(std::string_view name);

inline bool pmndIsDiscretePlatform(int p) { return p >= 0 && p <= 3; }
inline bool pmndIsFlowPlatform(int p) { return p >= 5 && p <= 9; }
