#pragma once
// The one reading of a number that a JSON document holds (a model, a
// parameter file): whole and by its kind (base/OptionNumbers.h), as an
// option's number is read. A number of a whole kind must be a whole number
// (3 and 3.0 are 3; 3.7 is refused, never cut to 3); every number must lie
// in its kind's range, and one read into a float must also do so as a
// float (1e39 is no float). Refusals are std::invalid_argument texts:
//     "WHERE: type must be number, but is TYPE"      not a number
//     "WHERE VALUE is not a whole number: it takes KIND"
//     "WHERE VALUE is REASON"                         outside the range
// WHERE names the file and the key ("FILE: Preset_Params max_depth"); VALUE
// is the number as the document holds it; REASON is the range as the
// option messages say it (OptionRange::integerReason, doubleReason).
#include <nlohmann/json.hpp>
#include <string>

#include "base/OptionNumbers.h"

double jsonNumber(const nlohmann::json& value, const NumberKind& kind, const std::string& where);
// The same for an int field (a whole kind, cut to int's range).
int jsonInt(const nlohmann::json& value, const NumberKind& kind, const std::string& where);
// The same for a float field.
float jsonFloat(const nlohmann::json& value, const NumberKind& kind, const std::string& where);
