/*
 * Decides the FILTER of each record from its VQSLOD and writes the record out again. setParams and
 * load fill a model with tranches, cutoff and recal cache; clone gives each engine its own copy,
 * and loadWindow gathers the recal records of a region. For each parsed record, apply finds the
 * recal record of the same span, merges its INFO and passes the score to filterFor, whose answer
 * goes into the record's filters. Parsed texts and filter names are passed around as views, so the
 * caches' windows and the model must stay in place until the record is written.
 */
#include "algo/mixture/VqsrModel.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/DataReader.h"
#include "algo/mixture/VariantRecords.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/iohandle/IOHandle.h"

namespace {

// Strings with static lifetime, because filterFor returns references to them and a record's
// filters hold views of them until it is written.
const std::string kPass = "PASS";
const std::string kLowVqslod = "LOW_VQSLOD";

// Sorts by key, keeping pairs of one key in their order, then keeps the last
// pair of each key. INFO columns are short: an insertion sort allocates
// nothing.
void sortUnique(std::vector<ParsedRecord::InfoPair>& pairs) {
    // The strict comparison never swaps equal keys, so the last pair given stays last in its run.
    // "DP=1;AC=2;DP=3" sorts to AC=2, DP=1, DP=3, and the pass below drops DP=1.
    for (size_t i = 1; i < pairs.size(); ++i)
        for (size_t j = i; j > 0 && pairs[j].first < pairs[j - 1].first; --j) std::swap(pairs[j], pairs[j - 1]);
    size_t kept = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
        pairs[kept++] = pairs[i];
    }
    pairs.resize(kept);
}

}  // namespace

// ---- ParsedRecord ----

bool isPassFilter(std::string_view filter) {
    // The size is tested first because a view need not end in a null character; strncasecmp then
    // stays within its four bytes.
    return filter.empty() || filter == "." || (filter.size() == 4 && strncasecmp(filter.data(), "PASS", 4) == 0);
}

void parseInfoPairs(const char* text, std::vector<ParsedRecord::InfoPair>& out) {
    out.clear();
    // "." means no INFO at all: it must never come back as a key beside
    // added ones.
    if (!*text || strcmp(text, ".") == 0) return;
    const std::string_view all(text);
    // A trailing ';' adds no pair, as `at` then equals the size.
    for (size_t at = 0; at < all.size();) {
        size_t semi = all.find(';', at);
        if (semi == std::string_view::npos) semi = all.size();
        const std::string_view item = all.substr(at, semi - at);
        // Only the first '=' splits, so "K=a=b" has the value "a=b". "K" and "K=" both get an
        // empty value and are both written back as the flag "K".
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(item, std::string_view());
        else
            out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        at = semi + 1;
    }
    sortUnique(out);
}

void ParsedRecord::parse(const VCFCache::Event* e) {
    event = e;
    // The entry count is not needed here, hence the null.
    typeMask = classifyVariantAlleles(e->column(VCFCache::Event::REF), e->column(VCFCache::Event::ALT), nullptr);
    filters.clear();
    const std::string_view filter(e->column(VCFCache::Event::FILTER));
    for (size_t at = 0; at < filter.size();) {
        size_t semi = filter.find(';', at);
        if (semi == std::string_view::npos) semi = filter.size();
        filters.push_back(filter.substr(at, semi - at));
        at = semi + 1;
    }
    parseInfoPairs(e->column(VCFCache::Event::INFO), info);
}

const std::string_view* ParsedRecord::infoValue(std::string_view key) const {
    // Works only while `info` is sorted by key, so whoever adds pairs must restore the order
    // first. The returned pointer refers into `info` and does not survive a change to it.
    auto it = std::lower_bound(info.begin(), info.end(), key,
                               [](const InfoPair& p, std::string_view k) { return p.first < k; });
    return it != info.end() && it->first == key ? &it->second : nullptr;
}

void ParsedRecord::addFilter(std::string_view name) {
    // Only the first entry is tested, and on a match the whole list is replaced. "PASS" plus
    // "LOW_VQSLOD" becomes "LOW_VQSLOD"; "q10" plus "LOW_VQSLOD" becomes "q10;LOW_VQSLOD"; "q10"
    // plus "PASS" stays "q10".
    if (filters.empty() || isPassFilter(filters.front())) {
        filters.assign(1, name);
        return;
    }
    // The record keeps input filters that calibration was told to ignore.
    if (name == kPass) return;
    if (std::find(filters.begin(), filters.end(), name) == filters.end()) filters.push_back(name);
}

const std::string& ParsedRecord::format() {
    using C = VCFCache::Event;
    // Clearing keeps the buffer for the next record; the reference returned by an earlier call now
    // shows the new text.
    line.clear();
    line += event->chrom();
    line += '\t';
    // VCF positions count from 1 while the event's start counts from 0. Widening before the
    // addition keeps the largest int32 from overflowing.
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
    // FORMAT gets its column even when empty if samples follow; without it the first sample would
    // slide into the FORMAT column.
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
    // A short write counts as a failure too. The size is cast to the signed type so that a
    // negative result compares as negative.
    return out->write(text.data(), text.size()) == static_cast<ssize_t>(text.size()) && !out->error();
}

// ---- VqsrModel ----

VqsrModel::~VqsrModel() = default;

const OptionKeySet& VqsrModel::paramKeys() {
    // Built once, on first use. The order of the var_type words is part of the contract: setParams
    // turns the position 0, 1 or 2 into the class 1, 2 or 3.
    static const OptionKeySet keys = [] {
        OptionKeySet::Wording words;
        words.unknownKey = OptionKeySet::Wording::PARAM;
        words.badWord = OptionKeySet::Wording::INVALID;
        // A NaN cutoff would let every record pass: like an infinity it is
        // no number the cutoff takes.
        return OptionKeySet("recal_mode")
            .word("var_type", {"SNP", "INDEL", "BOTH"}, true)
            .text("recal")
            .readsFile()
            .text("tranches_file")
            .readsFile()
            .real("sensitivity", OptionRange::between(0, 100))
            .real("vqslod_cutoff")
            .invalidOutsideRange()
            .wording(words);
    }();
    return keys;
}

bool VqsrModel::setParams(const std::map<std::string, std::string>& map) {
    params = map;
    std::vector<std::string> refusals;
    const OptionKeyValues values = paramKeys().named(name).read(map, refusals);
    // Reading goes on after a refusal, so one run reports all the problems; a key without an
    // accepted value leaves its field as it was.
    for (const std::string& r : refusals) printMessageText(r.c_str());
    bool ok = refusals.empty();
    // The word's place in the list is the variant class bit pattern less one.
    if (const OptionKeyValue* v = values.find("var_type")) varType = v->word() + 1;
    if (const OptionKeyValue* v = values.find("recal")) recalPath = v->text;
    if (const OptionKeyValue* v = values.find("tranches_file")) tranchesPath = v->text;
    if (const OptionKeyValue* v = values.find("sensitivity")) sensitivity = v->real();
    if (const OptionKeyValue* v = values.find("vqslod_cutoff")) vqslodCutoff = v->real();
    for (const char* required : {"recal", "var_type", "tranches_file"}) {
        // Looks in the given map rather than in the accepted values, so a required key with a bad
        // value is not reported as missing as well.
        if (!map.count(required)) {
            printMessage(errorFormat("%s: Missing param %s\n"), name.c_str(), required);
            ok = false;
        }
    }
    return ok;
}

bool VqsrModel::load() {
    bool ok = true;
    if (sensitivity >= 0 && vqslodCutoff != kUnset) {
        printMessage(errorFormat("%s: Cannot set both --sensitivity and --vqslod_cutoff\n"), name.c_str());
        // Loading continues, so that problems in the files show up in the same run; the result
        // stays false.
        ok = false;
    } else if (sensitivity == kUnset && vqslodCutoff == kUnset) {
        // With a cutoff of 0, a score of -0.1 is filtered and 0 passes.
        vqslodCutoff = 0.0;
    }
    tranches = readTranchesFile(tranchesPath);
    // With a sensitivity the tranches cut the records: those of the other
    // variant class would cut them at that class's thresholds, under its
    // filter names.
    for (const auto& t : tranches) {
        if (sensitivity < 0 || t->model == varType) continue;
        printMessage(errorFormat("%s: The tranches file %s is of model %s, but var_type is %s\n"), name.c_str(),
                     displayName(tranchesPath).c_str(), modelName(t->model), modelName(varType));
        // Returns before the recal file is opened, so the model has no cache to work with.
        return false;
    }
    if (!tranches.empty()) {
        // The list comes highest target first; a sensitivity keeps a prefix.
        const double floor = sensitivity;
        // A sensitivity of 99 with targets 100, 99.9, 99 and 90 keeps the first three. An unset
        // sensitivity is the lowest double, so nothing is removed.
        tranches.erase(
            std::remove_if(tranches.begin(), tranches.end(),
                           [floor](const std::unique_ptr<Tranche>& t) { return t->targetTruthSensitivity < floor; }),
            tranches.end());
    }
    if (tranches.empty())
        printMessage("Warning: no tranche in the tranches file %s\n", displayName(tranchesPath).c_str());
    // Must follow the removal above: filterFor uses one index for both the tranches and these
    // names.
    prepareFilterNames();
    if (!recalPath.empty()) recalCache = std::make_unique<VCFCache>(recalPath.c_str());
    return ok;
}

void VqsrModel::prepareFilterNames() {
    // Two tranches named A and B give the list A, B, "A+"; the extra last entry is for scores
    // below every threshold. Composing the names ahead lets filterFor return references.
    // Rebuilding the list invalidates views of the old names, so no unwritten record may still
    // hold one.
    trancheFilters_.clear();
    for (const auto& t : tranches) trancheFilters_.push_back(t->filterName);
    if (!tranches.empty()) trancheFilters_.push_back(tranches.front()->filterName + "+");
}

std::unique_ptr<VqsrModel> VqsrModel::clone(FastaReference* reference) const {
    auto copy = std::make_unique<VqsrModel>();
    copy->name = name;
    copy->params = params;
    copy->varType = varType;
    copy->recalPath = recalPath;
    copy->tranchesPath = tranchesPath;
    for (const auto& t : tranches) copy->tranches.push_back(std::make_unique<Tranche>(*t));
    // Built from the existing cache rather than from the path, so the clone does not go through
    // the opening step of load.
    if (recalCache) copy->recalCache = std::make_unique<VCFCache>(*recalCache, reference);
    copy->sensitivity = sensitivity;
    copy->vqslodCutoff = vqslodCutoff;
    // Copies the shared pointer, not the number: all clones add to one counter.
    copy->unmatched = unmatched;
    // Derived from the tranches copied above, so it has to come after them. The window stays empty
    // until the clone's own loadWindow.
    copy->prepareFilterNames();
    return copy;
}

void VqsrModel::loadWindow(const char* contig, uint32_t from, uint32_t to) {
    // The old event pointers are dropped before the cache moves on, since they are good only while
    // it holds their window. Without a recal cache the window stays empty, and apply can use only
    // a record's own VQSLOD.
    windowRecords_.clear();
    windowPositions_.clear();
    if (!recalCache) return;
    recalCache->setContig(contig);
    recalCache->advance(from, to);
    recalCache->query(from, to, windowRecords_);
    // Pairing each start with its index lets apply find a position by binary search while the
    // events stay in query order.
    for (size_t i = 0; i < windowRecords_.size(); ++i)
        windowPositions_.emplace_back(windowRecords_[i]->start, static_cast<uint32_t>(i));
    // A recal file is in position order, so this rarely moves anything.
    std::stable_sort(windowPositions_.begin(), windowPositions_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

void VqsrModel::apply(ParsedRecord& record, const VCFCache& input) {
    using InfoPair = ParsedRecord::InfoPair;
    // Must be taken before the merge, which may add a VQSLOD from the recal record; it decides
    // below which file a bad value is blamed on.
    const bool ownValue = record.infoValue("VQSLOD") != nullptr;
    const VCFCache::Event* recal = nullptr;
    auto byKey = [](const InfoPair& p, std::string_view k) { return p.first < k; };
    const int32_t start = record.event->start;
    // Goes to the first recal record at this start; the loop then tries each one sharing it, as
    // several variants can begin at one position.
    auto it = std::lower_bound(windowPositions_.begin(), windowPositions_.end(), start,
                               [](const std::pair<int32_t, uint32_t>& p, int32_t s) { return p.first < s; });
    for (; it != windowPositions_.end() && it->first == start; ++it) {
        parseInfoPairs(windowRecords_[it->second]->column(VCFCache::Event::INFO), recalInfo_);
        auto find = [&](std::string_view key) -> const InfoPair* {
            auto p = std::lower_bound(recalInfo_.begin(), recalInfo_.end(), key, byKey);
            return p != recalInfo_.end() && p->first == key ? &*p : nullptr;
        };
        // The cache read END whole, not below POS, as the event's end.
        if (!find("END") || windowRecords_[it->second]->end != record.event->end) continue;
        // A recal record without a score is passed over, so a later one with the same span can
        // still be used.
        if (!find("VQSLOD")) continue;
        // The record keeps its own values and its own END, which gives its
        // span: the recal END only served to find the record.
        const ptrdiff_t own = ptrdiff_t(record.info.size());
        for (const InfoPair& pair : recalInfo_) {
            if (pair.first == "END") continue;
            // The search covers only the record's original pairs, which stay sorted while new ones
            // are appended behind them. The iterators are taken anew each time because push_back
            // may move the vector.
            const auto first = record.info.begin(), last = first + own;
            auto at = std::lower_bound(first, last, pair.first, byKey);
            if (at == last || at->first != pair.first) record.info.push_back(pair);
        }
        // Both runs are sorted; the merge of a few pairs needs no buffer.
        for (size_t i = size_t(own); i < record.info.size(); ++i)
            for (size_t j = i; j > 0 && record.info[j].first < record.info[j - 1].first; --j)
                std::swap(record.info[j], record.info[j - 1]);
        recal = windowRecords_[it->second];
        break;
    }
    // Looked up again because the merge may have moved the pairs. A VQSLOD the record brought
    // along wins over the recal one, which was then not copied.
    const std::string_view* vqslod = record.infoValue("VQSLOD");
    if (!vqslod) {
        // Relaxed order is enough for a plain tally that several engines raise and no other data
        // depends on. FILTER is left as it was.
        unmatched->fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Named in the file it came from.
    const DataPlace at = !ownValue && recal ? DataPlace(*recalCache, *recal) : DataPlace(input, *record.event);
    // The check for a finite number comes first because a NaN fails every comparison in filterFor,
    // and in cutoff mode would therefore pass.
    record.addFilter(filterFor(at.finite("INFO VQSLOD", *vqslod)));
}

const std::string& VqsrModel::filterFor(double vqslod) const {
    if (trancheMode()) {
        const size_t n = tranches.size();
        // Highest target comes first, so the last tranche is the strictest. With thresholds -5, 0
        // and 3, a score of 4 passes, 1 gets the second name, -2 the first, and -9 the first with
        // "+". The index is safe to form because trancheMode requires at least one tranche.
        if (vqslod >= tranches[n - 1]->minVQSLod) return kPass;
        // Counts down from n - 2 to 0 without the unsigned index wrapping inside the body; with a
        // single tranche the body never runs.
        for (size_t j = n - 1; j-- > 0;)
            if (vqslod >= tranches[j]->minVQSLod) return trancheFilters_[j];
        return trancheFilters_[n];
    }
    // A score equal to the cutoff passes.
    return vqslod < vqslodCutoff ? kLowVqslod : kPass;
}
