#pragma once
// A record's FORMAT and INFO values as the tests compare them: the values
// joined by ",", "-" for an absent key.
#include <string>

#include "readdata/vcf/VCFRecord.h"

namespace olvex::test {

inline std::string formatField(const VCFRecord& rec, const std::string& sample, const std::string& key) {
    auto s = rec.format.find(sample);
    if (s == rec.format.end()) return "-";
    auto k = s->second.find(key);
    if (k == s->second.end()) return "-";
    std::string out;
    for (const std::string& v : k->second) out += (out.empty() ? "" : ",") + v;
    return out;
}

// `flagText` stands for a key present without a value.
inline std::string infoField(const VCFRecord& rec, const std::string& key, const std::string& flagText = "") {
    auto k = rec.info.find(key);
    if (k == rec.info.end()) return "-";
    std::string out;
    for (const std::string& v : k->second) out += (out.empty() ? "" : ",") + v;
    return out.empty() ? flagText : out;
}

}  // namespace olvex::test
