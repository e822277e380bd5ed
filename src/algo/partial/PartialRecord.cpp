#include "algo/partial/PartialRecord.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "algo/Algo.h"
#include "algo/partial/InputIdentity.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// The bytes a record's field cannot hold as they are: its separators, the
// escape itself and what would break its line or a VCF header value.
std::string encodeRecordField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b <= ' ' || b == 0x7f || c == '%' || c == ',' || c == ';') {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

bool readRegion(const std::string& text, PartialRegion& r) {
    if (text == kNoCoorRegion) {
        r = PartialRegion{kNoCoorRegion, 0, 0};
        return true;
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const size_t dash = text.find('-', colon);
    long long first = 0, last = 0;
    if (dash == std::string::npos || !readWholeNumber(text.data() + colon + 1, dash - colon - 1, first) ||
        !readWholeNumber(text.data() + dash + 1, text.size() - dash - 1, last) || first < 1 || last < first)
        return false;
    r.contig = urlDecode(text.substr(0, colon));
    r.start = first - 1;
    r.end = last;
    return true;
}

void appendRegionsText(std::string& text, const std::vector<PartialRegion>& regions) {
    for (size_t i = 0; i < regions.size(); ++i) {
        PartialRegion shown = regions[i];
        if (shown.contig != kNoCoorRegion) shown.contig = encodeRecordField(shown.contig);
        // Appended piece by piece: g++ 12 takes "," + std::string&& for an
        // overlapping copy (-Wrestrict).
        if (i) text += ',';
        text += partialRegionText(shown);
    }
}

// The comma-separated fields of `text`; none for an empty text.
std::vector<std::string> recordFields(std::string_view text) {
    return text.empty() ? std::vector<std::string>() : splitByChar(std::string(text), ',');
}

bool readRegions(std::string_view text, std::vector<PartialRegion>& regions) {
    for (const std::string& field : recordFields(text)) {
        PartialRegion& r = regions.emplace_back();
        if (!readRegion(field, r)) return false;
    }
    return true;
}

size_t firstDifference(const std::vector<std::string>& b, const std::vector<std::string>& a) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// A list for a message: whole up to four items, else from item `from` on
// (two items at most).
std::string listText(const std::vector<std::string>& items, size_t from) {
    auto join = [&](size_t begin, size_t end) {
        std::string text;
        for (size_t i = begin; i < end; ++i) text += (i > begin ? ", " : "") + items[i];
        return text;
    };
    if (items.empty()) return "none";
    if (items.size() <= 4) return join(0, items.size());
    if (from >= items.size()) return "nothing after " + items.back();
    const size_t to = std::min(items.size(), from + 2);
    return (from > 0 ? "..., " : "") + join(from, to) + (to < items.size() ? ", ..." : "");
}

std::string partialGapText(const PartialRegion& gap) {
    return "the partial files leave a gap in their run's cover: none covers " + partialRegionText(gap);
}

// A region's place in the overlap scan: the pass without coordinates
// overlaps itself only.
struct PlacedRegion {
    std::string contig;
    int64_t start, end;
    size_t file;
};

}  // namespace

std::string partialRegionText(const PartialRegion& r) {
    if (r.contig == kNoCoorRegion) return kNoCoorRegion;
    return r.contig + ":" + std::to_string(r.start + 1) + "-" + std::to_string(r.end);
}

std::vector<std::string> recordedOptionsOf(const Algo& algo) {
    std::vector<std::string> kept;
    for (const std::string& item : algo.recordedOptions) {
        const size_t equals = item.compare(0, 2, "--") == 0 ? item.find('=') : std::string::npos;
        const std::string value = equals == std::string::npos ? item : item.substr(equals + 1);
        // An output, whatever option names it: each shard names its own.
        if (std::find(algo.outputPaths.begin(), algo.outputPaths.end(), value) == algo.outputPaths.end())
            kept.push_back(item);
    }
    return kept;
}

PartialRecord partialRecordOf(const Algo& algo) {
    PartialRecord record;
    if (algo.ctx && algo.ctx->partialRun) record = *algo.ctx->partialRun;
    record.options.push_back("--algo=" + algo.name);
    std::vector<std::string> own = recordedOptionsOf(algo);
    identifyInputs(own, algo.inputPaths, algo.ctx ? algo.ctx->reference : nullptr,
                   [&algo](const std::string& option, const std::string&) -> const OptionKeySet* {
                       const auto it = algo.recordedKeys.find(option);
                       return it == algo.recordedKeys.end() ? nullptr : it->second;
                   });
    // What is still named by its path is kept as shown: no partial holds a
    // password, and shards whose names differ only in their credentials are
    // one run.
    for (std::string& item : own) record.options.push_back(displayName(item));
    return record;
}

void addPartialRegion(std::vector<PartialRegion>& regions, const std::string& contig, int64_t start, int64_t end) {
    if (contig == kNoCoorRegion) {
        if (regions.empty() || regions.back().contig != kNoCoorRegion) regions.push_back({kNoCoorRegion, 0, 0});
    } else if (!regions.empty() && regions.back().contig == contig && regions.back().end >= start) {
        regions.back().end = std::max(regions.back().end, end);
    } else if (start < end) {
        regions.push_back({contig, start, end});
    }
}

void addPartialRecordLine(VCFHeader& header, const Algo& algo) {
    if (algo.ctx->mode != SHARDED_TRAVERSAL_MODE) return;
    header.removeMeta(kPartialRecordKey);
    header.addMeta(kPartialRecordKey, partialRecordText(partialRecordOf(algo)));
}

std::string partialRecordText(const PartialRecord& record) {
    std::string text = "regions=";
    appendRegionsText(text, record.regions);
    if (record.cover) {
        text += ";cover=";
        appendRegionsText(text, *record.cover);
    }
    text += ";options=";
    for (size_t i = 0; i < record.options.size(); ++i) {
        if (i) text += ',';
        text += encodeRecordField(record.options[i]);
    }
    return text;
}

bool readPartialRecord(std::string_view text, PartialRecord& record) {
    static constexpr std::string_view kRegions = "regions=", kCover = ";cover=", kOptions = ";options=";
    if (text.substr(0, kRegions.size()) != kRegions) return false;
    const size_t options = text.find(kOptions);
    if (options == std::string_view::npos) return false;
    std::string_view regions = text.substr(kRegions.size(), options - kRegions.size());
    std::optional<std::string_view> cover;
    if (const size_t at = regions.find(kCover); at != std::string_view::npos) {
        cover = regions.substr(at + kCover.size());
        regions = regions.substr(0, at);
    }
    const std::string_view items = text.substr(options + kOptions.size());
    // Every byte the writer escapes stands escaped in a record read back.
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    if (items.find(';') != std::string_view::npos) return false;
    record = PartialRecord();
    if (regions.find(';') != std::string_view::npos || !readRegions(regions, record.regions)) return false;
    if (cover && (cover->find(';') != std::string_view::npos || !readRegions(*cover, record.cover.emplace())))
        return false;
    for (const std::string& field : recordFields(items)) record.options.push_back(urlDecode(field));
    return true;
}

std::invalid_argument partialRefusal(const std::string& name, const std::string& option, const std::string& path,
                                     const std::string& what) {
    return partialRefusal(name + ": " + option, path, what);
}

std::invalid_argument partialRefusal(const std::string& who, const std::string& path, const std::string& what) {
    return std::invalid_argument(who + ": partial file " + path + " " + what);
}

std::invalid_argument partialRefusal(const std::string& name, const std::string& option, const std::string& path,
                                     long line, const std::string& what) {
    return partialRefusal(name, option, path + ",", "line " + std::to_string(line) + ": " + what);
}

std::invalid_argument partialPairRefusal(const std::string& name, const std::string& option, const std::string& a,
                                         const std::string& b, const std::string& what) {
    return std::invalid_argument(name + ": " + option + ": partial files " + a + " and " + b + " " + what);
}

std::string partialListDifference(const char* what, const std::vector<std::string>& b,
                                  const std::vector<std::string>& a, const std::string& aName) {
    if (a == b) return {};
    const size_t at = firstDifference(b, a);
    return std::string("differs from ") + aName + " in its " + what + " (" + listText(b, at) + " where " + aName +
           " has " + listText(a, at) + ")";
}

void checkPartialRecords(const std::string& name, const std::string& option, const std::vector<std::string>& paths,
                         const std::vector<std::optional<PartialRecord>>& records) {
    checkPartialRecords(name + ": " + option, paths, records);
}

void checkPartialRecords(const std::string& who, const std::vector<std::string>& paths,
                         const std::vector<std::optional<PartialRecord>>& records,
                         const std::vector<PartialRegion>* reads) {
    for (size_t f = 0; f < records.size(); ++f)
        if (!records[f])
            throw partialRefusal(who, paths[f],
                                 "records neither its regions nor its options: it is no partial file of a --shard "
                                 "run, or an older olvex wrote it");
    for (size_t f = 1; f < records.size(); ++f) {
        const std::string d = partialListDifference("options", records[f]->options, records[0]->options, paths[0]);
        if (!d.empty()) throw partialRefusal(who, paths[f], d);
    }
    auto coverTexts = [](const PartialRecord& r) {
        std::vector<std::string> texts;
        if (r.cover)
            for (const PartialRegion& c : *r.cover) texts.push_back(partialRegionText(c));
        return texts;
    };
    for (size_t f = 1; f < records.size(); ++f) {
        const bool same = records[f]->cover == records[0]->cover;
        if (!same) {
            std::string d =
                partialListDifference("run's cover", coverTexts(*records[f]), coverTexts(*records[0]), paths[0]);
            if (d.empty())  // one states an empty cover, the other none
                d = "differs from " + paths[0] + " in whether it records its run's cover";
            throw partialRefusal(who, paths[f], d);
        }
    }
    std::vector<PlacedRegion> placed;
    for (size_t f = 0; f < records.size(); ++f)
        for (const PartialRegion& r : records[f]->regions)
            placed.push_back({r.contig, r.start, r.contig == kNoCoorRegion ? 1 : r.end, f});
    std::sort(placed.begin(), placed.end(), [](const PlacedRegion& a, const PlacedRegion& b) {
        return std::tie(a.contig, a.start, a.file) < std::tie(b.contig, b.start, b.file);
    });
    // The first overlap, contig by contig: up to it the regions of a contig
    // are disjoint, so the one before a region reaches furthest.
    for (size_t i = 1; i < placed.size(); ++i) {
        const PlacedRegion &a = placed[i - 1], &b = placed[i];
        if (a.contig != b.contig || b.start >= a.end) continue;
        const PartialRegion both{b.contig, b.start, std::min(a.end, b.end)};
        throw std::invalid_argument(who + ": partial files " + paths[std::min(a.file, b.file)] + " and " +
                                    paths[std::max(a.file, b.file)] + " overlap: both cover " +
                                    partialRegionText(both));
    }
    if (records.empty() || !records[0]->cover) return;
    auto isRead = [reads](const std::string& contig) {
        return !reads ||
               std::any_of(reads->begin(), reads->end(), [&](const PartialRegion& r) { return r.contig == contig; });
    };
    // The regions are disjoint now and sorted by contig and start: walk each
    // region of the cover along those of its contig.
    for (const PartialRegion& c : *records[0]->cover) {
        if (!isRead(c.contig)) continue;
        auto first =
            std::lower_bound(placed.begin(), placed.end(), c.contig,
                             [](const PlacedRegion& p, const std::string& contig) { return p.contig < contig; });
        if (c.contig == kNoCoorRegion) {
            if (first == placed.end() || first->contig != c.contig)
                throw std::invalid_argument(who + ": " + partialGapText(c));
            continue;
        }
        int64_t reached = c.start;
        for (auto it = first; it != placed.end() && it->contig == c.contig && reached < c.end; ++it) {
            if (it->end <= reached) continue;
            if (it->start > reached) break;
            reached = it->end;
        }
        if (reached < c.end) {
            int64_t gapEnd = c.end;
            for (auto it = first; it != placed.end() && it->contig == c.contig; ++it)
                if (it->start > reached) {
                    gapEnd = std::min(gapEnd, it->start);
                    break;
                }
            throw std::invalid_argument(who + ": " + partialGapText({c.contig, reached, gapEnd}));
        }
    }
}
