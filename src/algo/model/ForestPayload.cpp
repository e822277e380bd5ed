#include "algo/model/ForestPayload.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "algo/JsonNumbers.h"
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

// A strict reader of JSON such as the payload writer produces, over ten
// times faster than the library's parser on forest texts of tens of
// megabytes (the library lexes them a character at a time and tracks lines).
// It accepts only plain escapes, ASCII strings and numbers within range;
// on anything else (a \u escape, a byte above 127, an error of any kind) it
// gives up and the library parses the text, with its own messages. What it
// accepts it reads as the library does: the last of repeated keys wins,
// integers without sign are unsigned, any fraction or exponent makes a
// double.
class PlainJsonReader {
public:
    explicit PlainJsonReader(const std::string& text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool document(json& out) {
        skipSpace();
        if (!value(out, 0)) return false;
        skipSpace();
        return p_ == end_;
    }

private:
    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool value(json& out, int depth) {
        if (p_ == end_ || depth > 64) return false;
        switch (*p_) {
            case '{':
                return object(out, depth);
            case '[':
                return array(out, depth);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't':
                return literal("true", json(true), out);
            case 'f':
                return literal("false", json(false), out);
            case 'n':
                return literal("null", json(nullptr), out);
            default:
                return number(out);
        }
    }

    bool literal(const char* word, json value, json& out) {
        const size_t n = strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0) return false;
        p_ += n;
        out = std::move(value);
        return true;
    }

    bool object(json& out, int depth) {
        ++p_;
        out = json::object();
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (std::string key;;) {
            skipSpace();
            key.clear();
            if (p_ == end_ || *p_ != '"' || !string(key)) return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skipSpace();
            json item;
            if (!value(item, depth + 1)) return false;
            out[key] = std::move(item);
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_++ != ',') return false;
        }
    }

    bool array(json& out, int depth) {
        ++p_;
        out = json::array();
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            skipSpace();
            json item;
            if (!value(item, depth + 1)) return false;
            out.push_back(std::move(item));
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_++ != ',') return false;
        }
    }

    bool string(std::string& out) {
        ++p_;
        for (;;) {
            const char* run = p_;
            // Eight bytes at a time while none of them can end the run; a
            // word that might goes to the byte loop.
            while (end_ - p_ >= 8) {
                uint64_t w;
                memcpy(&w, p_, 8);
                constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
                const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
                const uint64_t stop =
                    (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) &
                    kHigh;
                if (stop) break;
                p_ += 8;
            }
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
                   static_cast<unsigned char>(*p_) < 0x80)
                ++p_;
            out.append(run, p_);
            if (p_ == end_) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            if (*p_ != '\\' || end_ - p_ < 2) return false;
            switch (p_[1]) {
                case '"':
                case '\\':
                case '/':
                    out += p_[1];
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                default:
                    return false;
            }
            p_ += 2;
        }
    }

    bool number(json& out) {
        auto digit = [this](const char* at) { return at < end_ && *at >= '0' && *at <= '9'; };
        const char* at = p_;
        const bool negative = at < end_ && *at == '-';
        if (negative) ++at;
        if (!digit(at)) return false;
        if (*at == '0') {
            ++at;
        } else {
            while (digit(at)) ++at;
        }
        bool real = false;
        if (at < end_ && *at == '.') {
            ++at;
            if (!digit(at)) return false;
            while (digit(at)) ++at;
            real = true;
        }
        if (at < end_ && (*at == 'e' || *at == 'E')) {
            ++at;
            if (at < end_ && (*at == '+' || *at == '-')) ++at;
            if (!digit(at)) return false;
            while (digit(at)) ++at;
            real = true;
        }
        const std::string text(p_, at);
        errno = 0;
        if (real) {
            double v = 0;
            if (!readFiniteNumber(text.data(), text.size(), v)) return false;
            out = v;
        } else if (negative) {
            long long v = 0;
            if (!readWholeNumber(text.data(), text.size(), v)) return false;
            out = json::number_integer_t(v);
        } else {
            const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
            if (errno) return false;
            out = json::number_unsigned_t(v);
        }
        p_ = at;
        return true;
    }

    const char* p_;
    const char* end_;
};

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

}  // namespace

void readForestPayload(const std::string& text, ForestPayload& out) {
    json doc;
    try {
        if (!PlainJsonReader(text).document(doc)) doc = json::parse(text);
    } catch (const json::exception& e) {
        throw std::runtime_error(e.what());
    }
    const json& models = member(doc, "Models");
    for (size_t t = 0; t < kForestVariantTypes.size(); ++t) {
        const json& model = member(models, kForestVariantTypes[t]);
        ForestPayloadEntry& e = out[t];
        // A record's probability is weighed against it: outside [0, 1] every
        // record would take the same verdict.
        try {
            e.cutoff = jsonFloat(member(model, "cutoff"), NumberKind::probability(),
                                 std::string("The model's ") + kForestVariantTypes[t] + " cutoff");
        } catch (const std::invalid_argument& refused) {
            throw std::runtime_error(refused.what());
        }
        e.modelType = hasMember(model, "ModelType") ? asString(member(model, "ModelType")) : "RF";
        const json& features = hasMember(model, "Features") ? member(model, "Features") : member(doc, "Features");
        e.features.clear();
        splitString(asString(features).c_str(), ",", e.features);
        e.forestText = asString(member(model, e.modelType.c_str()));
    }
}
