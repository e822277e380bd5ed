#pragma once
// The payload of a sealed random-forest model set: one JSON document that
// holds, for each variant type, the decision cutoff, the model type, the
// feature expressions and the forest as the text of a YAML document.
//
//     {"Models":{"INDEL":{"Features":"f1,f2","ModelType":"RF","RF":"%YAML...",
//                         "cutoff":0.5},"SNP":{...}}}
//
// The forest text is carried as it stands; turning it into a forest is the
// forest layer's work.
#include <array>
#include <string>
#include <vector>

// Variant types in payload order; an entry's index is its type's index.
inline constexpr std::array<const char*, 2> kForestVariantTypes = {"SNP", "INDEL"};

struct ForestPayloadEntry {
    // A record of this type passes when its predicted probability is above it.
    float cutoff = 0;
    // Names the member that holds the forest text; every forest is a random
    // forest whatever it says.
    std::string modelType;
    // Expressions of the variant expression language; none contains ','.
    std::vector<std::string> features;
    std::string forestText;
};

using ForestPayload = std::array<ForestPayloadEntry, kForestVariantTypes.size()>;

// The container's header line: "##Created on Y-M-D by Zelkorin Inc \n" in
// local time, without leading zeros.
std::string forestPayloadHeader();

// The compact document with object members in byte order of their keys, so
// that the same model always gives the same bytes. Each type gets exactly
// "Features", "ModelType" ("RF"), "RF" and "cutoff"; the cutoff is printed
// with 15 significant digits ("%.15g" of the float widened to double), or
// null when not finite.
std::string writeForestPayload(const ForestPayload& payload);

// Fills every entry from a payload. A type without "ModelType" reads as "RF";
// a type without "Features" takes the top-level "Features". Features are cut
// at every ',' (an empty piece stays; one trailing ',' adds nothing). Throws
// std::runtime_error with the parser's message for text that is not JSON, and
// "type must be number, but is <type>", "type must be string, but is <type>"
// or "cannot use operator[] with <type>" for a member of the wrong JSON type
// (a missing member is null), and "The model's TYPE cutoff X is not from 0
// to 1" for a cutoff outside [0, 1]. `out` is unspecified after a throw.
void readForestPayload(const std::string& text, ForestPayload& out);
