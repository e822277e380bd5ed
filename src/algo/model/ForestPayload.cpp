#include "algo/model/ForestPayload.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/StringUtils.h"

using nlohmann::json;

std::string forestPayloadHeader() {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char line[96];
    snprintf(line, sizeof line, "##Created on %d-%d-%d by Zelkorin Inc \n", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday);
    return line;
}

namespace {

std::string jsonString(const std::string& s) { return json(s).dump(); }

// The library would print the widened float's shortest round-trip form
// (0.30000001192092896); readers of these files expect 15 digits.
std::string cutoffText(float cutoff) {
    const double widened = cutoff;
    if (!std::isfinite(widened)) return "null";
    char text[40];
    snprintf(text, sizeof text, "%.15g", widened);
    return text;
}

}  // namespace

std::string writeForestPayload(const ForestPayload& payload) {
    // Written by hand: the members of every object are few and fixed, and only
    // this way does the cutoff keep its 15-digit text. Byte order of keys puts
    // "INDEL" before "SNP".
    std::string out = "{\"Models\":{";
    const size_t order[] = {1, 0};
    static_assert(kForestVariantTypes.size() == 2);
    bool first = true;
    for (const size_t t : order) {
        const ForestPayloadEntry& e = payload[t];
        std::string features;
        for (size_t i = 0; i < e.features.size(); ++i) {
            if (i) features += ',';
            features += e.features[i];
        }
        if (!first) out += ',';
        first = false;
        out += jsonString(kForestVariantTypes[t]);
        out += ":{\"Features\":" + jsonString(features);
        out += ",\"ModelType\":\"RF\",\"RF\":" + jsonString(e.forestText);
        out += ",\"cutoff\":" + cutoffText(e.cutoff) + "}";
    }
    out += "}}";
    return out;
}

namespace {

// Member access with the library's own rules but our messages: a missing
// member, or any member of null, is null.
const json& member(const json& object, const char* key) {
    static const json null;
    if (object.is_null()) return null;
    if (!object.is_object()) throw std::runtime_error(std::string("cannot use operator[] with ") + object.type_name());
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

bool hasMember(const json& object, const char* key) { return object.is_object() && object.contains(key); }

const std::string& asString(const json& value) {
    if (!value.is_string()) throw std::runtime_error(std::string("type must be string, but is ") + value.type_name());
    return value.get_ref<const std::string&>();
}

// Integers are accepted as well as floating-point numbers; booleans are not.
float asFloat(const json& value) {
    if (!value.is_number()) throw std::runtime_error(std::string("type must be number, but is ") + value.type_name());
    return value.get<float>();
}

}  // namespace

void readForestPayload(const std::string& text, ForestPayload& out) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        throw std::runtime_error(e.what());
    }
    const json& models = member(doc, "Models");
    for (size_t t = 0; t < kForestVariantTypes.size(); ++t) {
        const json& model = member(models, kForestVariantTypes[t]);
        ForestPayloadEntry& e = out[t];
        e.cutoff = asFloat(member(model, "cutoff"));
        e.modelType = hasMember(model, "ModelType") ? asString(member(model, "ModelType")) : "RF";
        const json& features = hasMember(model, "Features") ? member(model, "Features") : member(doc, "Features");
        e.features.clear();
        splitString(asString(features).c_str(), ",", e.features);
        e.forestText = asString(member(model, e.modelType.c_str()));
    }
}
