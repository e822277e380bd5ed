/*
 * Merges the texts that one INFO key has in several inputs into one value. The combiners share one
 * order of calls: reset, then accumulate once per input, which parses the text and adds it to the
 * object's state, then format, which writes that state as text or returns false when there is
 * none. The single-value kinds ignore the allele map; the per-allele kinds cut the text at | and
 * use the map to place the groups. A number that cannot be parsed makes accumulate return false.
 */
#include "algo/annotator/RawData.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "base/Printer.h"
#include "base/StringUtils.h"

namespace {

[[noreturn]] void assertionFailed(const char* text) {
    printMessage("Assertion \"%s\" failed\n", text);
    abort();
}

bool allDigits(const char* text, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// isInt after one more accepted text.
int32_t nextIsInt(int32_t isInt, const char* text, size_t len) {
    // An empty text does not change the state, and a 0 is final: "15", "2.5", "3" goes 1, 0, 0. A
    // sign is no digit, so "-3" also gives 0.
    if (isInt == 0 || len == 0) return isInt;
    return allDigits(text, len) ? 1 : 0;
}

// An int32 clamped from a double, the integer part kept.
int32_t truncatedInt(double v) {
    // Values out of range are caught before the cast, which would be undefined for them; 2.9 gives
    // 2 and -2.9 gives -2.
    if (std::isnan(v)) return 0;
    if (v >= double(INT32_MAX)) return INT32_MAX;
    if (v <= double(INT32_MIN)) return INT32_MIN;
    return int32_t(v);
}

void appendFormatted(std::string& out, const char* fmt, double v) {
    char buf[512];
    int n = snprintf(buf, sizeof buf, fmt, v);
    if (n > 0) out.append(buf, std::min(size_t(n), sizeof buf - 1));
}

void appendLong(std::string& out, long v) {
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%ld", v);
    out.append(buf, size_t(n));
}

void appendNumber(std::string& out, int32_t v) { appendLong(out, v); }
void appendNumber(std::string& out, double v) { appendFormatted(out, "%.3f", v); }

bool parseNumber(const char* text, size_t len, int32_t& out) { return parseRawInt(text, len, out); }
bool parseNumber(const char* text, size_t len, double& out) { return parseRawDouble(text, len, out); }

// a += b, false (a unchanged) when an int32 sum would overflow.
bool addTo(int32_t& a, int32_t b) {
    int32_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return false;
    a = sum;
    return true;
}
bool addTo(double& a, double b) {
    a += b;
    return true;
}

// The '|'-separated groups of a text, into a reused vector.
void splitGroups(const char* text, size_t len, std::vector<std::pair<const char*, size_t>>& groups) {
    // The groups point into the given text and are valid only as long as it is; accumulate fills
    // and uses them within one call.
    groups.clear();
    splitText(text, len, '|', [&](const char* p, size_t n) {
        groups.emplace_back(p, n);
        return true;
    });
}

}  // namespace

bool parseRawDouble(const char* text, size_t len, double& out) { return readFiniteNumber(text, len, out); }

bool parseRawInt(const char* text, size_t len, int32_t& out) {
    long long v = 0;
    if (!readWholeNumber(text, len, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = int32_t(v);
    return true;
}

void SumRawData::reset() {
    isInt = -1;
    total = 0;
}

bool SumRawData::accumulate(const std::vector<int32_t>&, const char* text, size_t len) {
    double v = 0;
    // An empty text counts as nothing.
    if (len != 0 && !parseRawDouble(text, len, v)) return false;
    total += v;
    isInt = nextIsInt(isInt, text, len);
    return true;
}

bool SumRawData::format(std::string& outKey, std::string& value) {
    // Still -1 when nothing, or only empty texts, came in; then the key gets no value.
    if (isInt == -1) return false;
    outKey = key;
    value.clear();
    if (isInt == 1)
        appendLong(value, truncatedInt(total));
    else
        appendFormatted(value, "%.3f", total);
    return true;
}

std::string SumRawData::refusal() const { return "is not a finite decimal number"; }

void MedianRawData::reset() {
    isInt = -1;
    values.clear();
}

bool MedianRawData::accumulate(const std::vector<int32_t>&, const char* text, size_t len) {
    double v = 0;
    if (len != 0 && !parseRawDouble(text, len, v)) return false;
    // An empty text joins the values as 0, while SumRawData stays without a result if that is all
    // it got.
    values.push_back(v);
    isInt = nextIsInt(isInt, text, len);
    return true;
}

bool MedianRawData::format(std::string& outKey, std::string& value) {
    if (values.empty()) return false;
    std::sort(values.begin(), values.end());
    const double median = values[values.size() / 2];
    outKey = key;
    value.clear();
    // Here -1 prints as a whole number as well, since with values present it means that they are
    // all the 0 of empty texts.
    if (isInt != 0)
        appendLong(value, truncatedInt(median));
    else
        appendFormatted(value, "%.3f", median);
    return true;
}

std::string MedianRawData::refusal() const { return "is not a finite decimal number"; }

template <class T>
void ASSumRawData<T>::reset() {
    // Emptied rather than zeroed: the next accumulate sizes it anew, so the allele count may
    // change between sites.
    values.clear();
}

template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) {
    splitGroups(text, len, groups_);
    const size_t want = size_t(dim) * amap.size();
    // The first input fixes the size; until the next reset every allele map must have the same
    // length, or the program aborts.
    if (values.empty()) values.assign(want, T(0));
    if (values.size() != want) assertionFailed("values.size() == dim * amap.size()");
    for (size_t i = 0; i < amap.size(); ++i) {
        // An output allele with a negative map entry gets nothing from this input: dim 2, map {0,
        // -1, 1} and "1,2|3,4" add to slots 0, 1, 4 and 5.
        const int32_t m = amap[i];
        if (m < 0) continue;
        if (size_t(m) >= groups_.size()) return false;
        T* slot = values.data() + i * size_t(dim);
        int32_t count = 0;
        bool ok = splitText(groups_[size_t(m)].first, groups_[size_t(m)].second, ',', [&](const char* p, size_t n) {
            T v{};
            // count is tested first so that a surplus number cannot reach the next allele's slots.
            // Numbers added before a refusal stay in values.
            if (count >= dim || !parseNumber(p, n, v) || !addTo(slot[count], v)) return false;
            ++count;
            return true;
        });
        if (!ok || count != dim) return false;
    }
    return true;
}

template <class T>
bool ASSumRawData<T>::format(std::string& outKey, std::string& value) {
    if (values.empty()) return false;
    outKey = key;
    value.clear();
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) value += i % size_t(dim) == 0 ? '|' : ',';
        appendNumber(value, values[i]);
    }
    return true;
}

template <class T>
std::string ASSumRawData<T>::refusal() const {
    return "is not " + std::to_string(dim) + (std::is_same_v<T, double> ? " finite decimal" : " whole") + " number" +
           (dim == 1 ? "" : "s") + " for each allele of the record, the alleles' groups separated by |" +
           (std::is_same_v<T, double> ? "" : " (and summing within 32 bits)");
}

template <class K, class V>
void ASKVRawData<K, V>::reset() {
    // Entries stay with count 0 so that the same values need no new nodes at the next site; format
    // skips them.
    for (auto& m : maps)
        for (auto& entry : m) entry.second = 0;
}

template <class K, class V>
bool ASKVRawData<K, V>::accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) {
    if (amap.empty()) return true;
    if (maps.size() < amap.size()) maps.resize(amap.size());
    splitGroups(text, len, groups_);
    for (size_t i = 0; i < amap.size(); ++i) {
        const int32_t m = amap[i];
        if (m < 0) continue;
        if (size_t(m) >= groups_.size()) return false;
        std::map<K, V>& histogram = maps[i];
        int32_t valueOfPair = 0;
        bool pending = false;
        bool ok = splitText(groups_[size_t(m)].first, groups_[size_t(m)].second, ',', [&](const char* p, size_t n) {
            int32_t v = 0;
            if (!parseRawInt(p, n, v)) return false;
            // Numbers alternate between value and count: "20,1,30,2" holds back 20, adds 1 to its
            // count, then does the same for 30 and 2. An odd amount of numbers leaves pending set
            // and is refused.
            if (!pending) {
                valueOfPair = v;
                pending = true;
                return true;
            }
            pending = false;
            V& count = histogram[K(valueOfPair)];
            V sum;
            if (__builtin_add_overflow(count, V(v), &sum)) return false;
            count = sum;
            return true;
        });
        if (!ok || pending) return false;
    }
    return true;
}

template <class K, class V>
bool ASKVRawData<K, V>::format(std::string& outKey, std::string& value) {
    if (maps.empty()) return false;
    outKey = key;
    value.clear();
    for (size_t i = 0; i < maps.size(); ++i) {
        if (i) value += '|';
        bool first = true;
        for (const auto& [v, count] : maps[i]) {
            if (count == 0) continue;
            if (!first) value += ',';
            first = false;
            appendLong(value, long(v));
            value += ',';
            appendLong(value, long(count));
        }
    }
    return true;
}

template <class K, class V>
std::string ASKVRawData<K, V>::refusal() const {
    return "is not value,count pairs of whole numbers for each allele of the record, the alleles' groups separated "
           "by | (and summing within 32 bits)";
}

// The template bodies are defined in this source file, so a further number type needs its own line
// here to link.
template class ASSumRawData<int32_t>;
template class ASSumRawData<double>;
template class ASKVRawData<int, int>;

void joinValues(const std::vector<std::string>& values, std::string& out) {
    out.clear();
    for (size_t i = 0; i < values.size(); ++i) {
        // Puts back the commas at which a text was split into list items: "20", "1|30", "2"
        // becomes "20,1|30,2".
        if (i) out += ',';
        out += values[i];
    }
}
