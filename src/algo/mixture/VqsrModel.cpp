#include "algo/mixture/VqsrModel.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/mixture/VariantRecords.h"
#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "readdata/iohandle/IOHandle.h"

namespace {

const std::string kPass = "PASS";
const std::string kLowVqslod = "LOW_VQSLOD";

bool isPassLike(const std::string& filter) {
    return filter.empty() || filter == "." || strcasecmp(filter.c_str(), "PASS") == 0;
}

// INFO pairs as splitKeyValueMap reads them, except that "." (no INFO at
// all) gives no pair: it must never come back as a key beside added ones.
void parseInfo(const char* text, std::map<std::string, std::string>& out) {
    out.clear();
    if (!*text || strcmp(text, ".") == 0) return;
    splitKeyValueMap(text, ";", "=", out);
}

// The whole text is one number: the shared parsers stop at the first
// character that is not part of one, so "99x" would otherwise read as 99.
bool wholeNumber(const char* text) {
    char* end = nullptr;
    (void)strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

// ---- ParsedRecord ----

void ParsedRecord::parse(const VCFCache::Event* e) {
    event = e;
    typeMask = classifyVariantAlleles(e->column(VCFCache::Event::REF), e->column(VCFCache::Event::ALT), nullptr);
    filters.clear();
    splitString(e->column(VCFCache::Event::FILTER), ";", filters);
    parseInfo(e->column(VCFCache::Event::INFO), info);
}

void ParsedRecord::addFilter(const std::string& name) {
    if (filters.empty() || isPassLike(filters.front())) {
        filters.assign(1, name);
        return;
    }
    // The record keeps input filters that calibration was told to ignore.
    if (name == kPass) return;
    if (std::find(filters.begin(), filters.end(), name) == filters.end()) filters.push_back(name);
}

const std::string& ParsedRecord::format() {
    using C = VCFCache::Event;
    line.clear();
    line += event->chrom();
    line += '\t';
    line += std::to_string(int64_t(event->start) + 1);
    for (C::Column c : {C::ID, C::REF, C::ALT, C::QUAL}) {
        line += '\t';
        line += event->column(c);
    }
    line += '\t';
    if (filters.empty()) {
        line += kPass;
    } else {
        for (size_t i = 0; i < filters.size(); ++i) {
            if (i) line += ';';
            line += filters[i];
        }
    }
    line += '\t';
    if (info.empty()) {
        line += '.';
    } else {
        bool first = true;
        for (const auto& [key, value] : info) {
            if (!first) line += ';';
            first = false;
            line += key;
            if (!value.empty()) {
                line += '=';
                line += value;
            }
        }
    }
    const char* format = event->column(C::FORMAT);
    const char* samples = event->column(C::SAMPLES);
    if (*format || *samples) {
        line += '\t';
        line += format;
    }
    if (*samples) {
        line += '\t';
        line += samples;
    }
    line += '\n';
    return line;
}

bool ParsedRecord::write(IOHandle* out) {
    const std::string& text = format();
    return out->write(text.data(), text.size()) == static_cast<ssize_t>(text.size()) && !out->error();
}

// ---- VqsrModel ----

VqsrModel::~VqsrModel() = default;

bool VqsrModel::setParams(const std::map<std::string, std::string>& map) {
    params = map;
    bool ok = true;
    const char* n = name.c_str();
    for (const auto& [key, value] : map) {
        const char* k = key.c_str();
        const char* v = value.c_str();
        if (key == "var_type") {
            if (strcasecmp(v, "SNP") == 0) {
                varType = 1;
            } else if (strcasecmp(v, "INDEL") == 0) {
                varType = 2;
            } else if (strcasecmp(v, "BOTH") == 0) {
                varType = 3;
            } else {
                fprintf(stderr, errorFormat("%s: Invalid %s value %s\n"), n, k, v);
                ok = false;
            }
        } else if (key == "recal") {
            recalPath = value;
        } else if (key == "tranches_file") {
            tranchesPath = value;
        } else if (key == "sensitivity") {
            double s = 0;
            const int rc = wholeNumber(v) ? parseDoubleInRange(v, 0.0, 100.0, s) : 22;
            if (rc == 22) {
                fprintf(stderr, errorFormat("%s: Invalid %s value %s\n"), n, k, v);
                ok = false;
            } else if (rc != 0 || std::isnan(s)) {
                // A NaN lies in no range.
                fprintf(stderr, errorFormat("%s: %s val %s is out of range [%s, %s]\n"), n, k, v, "0.000000",
                        "100.000000");
                ok = false;
            } else {
                sensitivity = s;
            }
        } else if (key == "vqslod_cutoff") {
            double c = 0;
            // A NaN cutoff would let every record pass.
            if (!wholeNumber(v) || parseDouble(v, c) != 0 || std::isnan(c)) {
                fprintf(stderr, errorFormat("%s: Invalid %s value %s\n"), n, k, v);
                ok = false;
            } else {
                vqslodCutoff = c;
            }
        } else {
            fprintf(stderr, errorFormat("%s: Unknown param %s\n"), n, k);
            ok = false;
        }
    }
    for (const char* required : {"recal", "var_type", "tranches_file"}) {
        if (!map.count(required)) {
            fprintf(stderr, errorFormat("%s: Missing param %s\n"), n, required);
            ok = false;
        }
    }
    return ok;
}

bool VqsrModel::load() {
    bool ok = true;
    if (sensitivity >= 0 && vqslodCutoff != kUnset) {
        fprintf(stderr, errorFormat("%s: Cannot set both --sensitivity and --vqslod_cutoff\n"), name.c_str());
        ok = false;
    } else if (sensitivity == kUnset && vqslodCutoff == kUnset) {
        vqslodCutoff = 0.0;
    }
    tranches = readTranchesFile(tranchesPath);
    if (!tranches.empty()) {
        // The list comes highest target first; a sensitivity keeps a prefix.
        const double floor = sensitivity;
        tranches.erase(
            std::remove_if(tranches.begin(), tranches.end(),
                           [floor](const std::unique_ptr<Tranche>& t) { return t->targetTruthSensitivity < floor; }),
            tranches.end());
    }
    if (tranches.empty()) fprintf(stderr, "Warning: no tranche in the tranches file %s\n", tranchesPath.c_str());
    prepareFilterNames();
    if (!recalPath.empty()) recalCache = std::make_unique<VCFCache>(recalPath.c_str());
    return ok;
}

void VqsrModel::prepareFilterNames() {
    trancheFilters_.clear();
    for (const auto& t : tranches) trancheFilters_.push_back(t->filterName);
    if (!tranches.empty()) trancheFilters_.push_back(tranches.front()->filterName + "+");
}

std::unique_ptr<VqsrModel> VqsrModel::clone() const {
    auto copy = std::make_unique<VqsrModel>();
    copy->name = name;
    copy->params = params;
    copy->varType = varType;
    copy->recalPath = recalPath;
    copy->tranchesPath = tranchesPath;
    for (const auto& t : tranches) copy->tranches.push_back(std::make_unique<Tranche>(*t));
    if (recalCache) copy->recalCache = std::make_unique<VCFCache>(*recalCache);
    copy->sensitivity = sensitivity;
    copy->vqslodCutoff = vqslodCutoff;
    copy->prepareFilterNames();
    return copy;
}

void VqsrModel::loadWindow(const char* contig, uint32_t from, uint32_t to) {
    windowRecords_.clear();
    windowPositions_.clear();
    if (!recalCache) return;
    recalCache->setContig(contig);
    recalCache->advance(from, to);
    recalCache->query(from, to, windowRecords_);
    for (size_t i = 0; i < windowRecords_.size(); ++i)
        windowPositions_.emplace_back(windowRecords_[i]->start, static_cast<uint32_t>(i));
    // A recal file is in position order, so this rarely moves anything.
    std::stable_sort(windowPositions_.begin(), windowPositions_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

void VqsrModel::apply(ParsedRecord& record) {
    const int32_t start = record.event->start;
    auto it = std::lower_bound(windowPositions_.begin(), windowPositions_.end(), start,
                               [](const std::pair<int32_t, uint32_t>& p, int32_t s) { return p.first < s; });
    for (; it != windowPositions_.end() && it->first == start; ++it) {
        parseInfo(windowRecords_[it->second]->column(VCFCache::Event::INFO), recalInfo_);
        auto end = recalInfo_.find("END");
        if (end == recalInfo_.end() || strtol(end->second.c_str(), nullptr, 10) != record.event->end) continue;
        if (!recalInfo_.count("VQSLOD")) continue;
        // The record keeps its own values and its own END, which gives its
        // span: the recal END only served to find the record.
        for (const auto& [key, value] : recalInfo_)
            if (key != "END") record.info.emplace(key, value);
        break;
    }
    auto vqslod = record.info.find("VQSLOD");
    if (vqslod != record.info.end()) record.addFilter(filterFor(strtod(vqslod->second.c_str(), nullptr)));
}

const std::string& VqsrModel::filterFor(double vqslod) const {
    if (trancheMode()) {
        const size_t n = tranches.size();
        if (vqslod >= tranches[n - 1]->minVQSLod) return kPass;
        for (size_t j = n - 1; j-- > 0;)
            if (vqslod >= tranches[j]->minVQSLod) return trancheFilters_[j];
        return trancheFilters_[n];
    }
    return vqslod < vqslodCutoff ? kLowVqslod : kPass;
}
