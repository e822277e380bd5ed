/*
 * Reads a JSON number as a double, checks it against its kind and only then narrows it. The int
 * and float readers both go through jsonNumber, which throws at the first failed check of type,
 * wholeness or range.
 */
#include "algo/JsonNumbers.h"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace {

[[noreturn]] void outside(const nlohmann::json& value, const std::string& where, const std::string& reason) {
    throw std::invalid_argument(where + " " + value.dump() + " is " + reason);
}

}  // namespace

double jsonNumber(const nlohmann::json& value, const NumberKind& kind, const std::string& where) {
    if (!value.is_number())
        throw std::invalid_argument(where + ": type must be number, but is " + std::string(value.type_name()));
    // The library keeps an integer as one; any other number as a double.
    const double v = value.is_number_float()      ? value.get<double>()
                     : value.is_number_unsigned() ? static_cast<double>(value.get<unsigned long long>())
                                                  : static_cast<double>(value.get<long long>());
    if (kind.whole()) {
        // An infinity skips this test and is refused by the int bounds below.
        if (std::isfinite(v) && v != std::trunc(v))
            throw std::invalid_argument(where + " " + value.dump() + " is not a whole number: it takes " +
                                        kind.takes());
        // The int limits hold even where the kind's own range is wider, which keeps the cast in
        // jsonInt defined.
        if (!(v >= INT_MIN && v <= INT_MAX) || !kind.range().holds(v))
            outside(value, where, kind.range().integerReason(INT_MIN, INT_MAX));
        return v;
    }
    if (!kind.range().holds(v)) outside(value, where, kind.range().doubleReason());
    return v;
}

int jsonInt(const nlohmann::json& value, const NumberKind& kind, const std::string& where) {
    // A kind that is not whole is a mistake in the calling code, not in the document, hence
    // logic_error.
    if (!kind.whole()) throw std::logic_error("jsonInt: " + where + " is " + kind.name());
    return static_cast<int>(jsonNumber(value, kind, where));
}

float jsonFloat(const nlohmann::json& value, const NumberKind& kind, const std::string& where) {
    const double v = jsonNumber(value, kind, where);
    // Rounding can also move a value onto a bound: 0.999999999999 becomes 1 as a float, so the
    // range is tested again.
    const float f = static_cast<float>(v);
    // A double past the largest float becomes an infinity.
    if (!kind.range().holds(static_cast<double>(f))) outside(value, where, kind.range().doubleReason());
    return f;
}
