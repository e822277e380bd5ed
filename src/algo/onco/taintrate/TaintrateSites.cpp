/*
 * Extracts allele frequencies from INFO text, checks a genotype for two copies of the first ALT,
 * and counts a window's sites with a prefix table. Text that holds no usable entry is reported by
 * a result value or skipped, while SparseEvents throws on bad arguments. SparseEvents must be
 * reset before a lookup; the difference of two lookups is the number of sites from the first
 * position up to, but not including, the second.
 */
#include "algo/onco/taintrate/TaintrateSites.h"

#include <stdexcept>

#include "base/StringUtils.h"

PopulationParse parsePopulationFrequency(std::string_view info, std::string_view population, PopulationFrequency& out) {
    if (population.empty()) return PopulationParse::NONE;
    size_t open = std::string_view::npos;
    for (size_t at = info.find(population); at != std::string_view::npos; at = info.find(population, at + 1)) {
        const size_t brace = at + population.size() + 1;
        if (brace < info.size() && info[brace] == '{') {
            open = brace;
            break;
        }
    }
    if (open == std::string_view::npos) return PopulationParse::NONE;
    const size_t close = info.find('}', open + 1);
    if (close == std::string_view::npos) return PopulationParse::NONE;
    const std::string_view inside = info.substr(open + 1, close - open - 1);
    const size_t comma = inside.find(','), equals = inside.find('=');
    if (inside.empty() || comma == std::string_view::npos || comma + 1 >= inside.size() ||
        equals == std::string_view::npos)
        return PopulationParse::NONE;
    const char first = inside[0], second = inside[comma + 1];
    size_t numberEnd = inside.find(',', equals + 1);
    if (numberEnd == std::string_view::npos) numberEnd = inside.size();
    const std::string_view number = inside.substr(equals + 1, numberEnd - equals - 1);
    double f = 0;
    // `out` is still untouched here, so it keeps its old content unless FOUND is returned.
    if (!readFiniteNumber(number.data(), number.size(), f) || f < 0 || f > 1) return PopulationParse::BAD_NUMBER;
    // For "POP={A*=0.7,G=0.3}" the number is 0.7, so A is major, G is minor and maf is 0.3. At
    // exactly 0.5 the first allele counts as the minor one.
    if (f > 0.5) {
        out.major = first;
        out.minor = second;
        out.maf = 1 - f;
    } else {
        out.major = second;
        out.minor = first;
        out.maf = f;
    }
    return PopulationParse::FOUND;
}

void appendPopulations(std::string_view info, std::vector<std::string>& out) {
    for (size_t from = 0; from < info.size();) {
        size_t semi = info.find(';', from);
        if (semi == std::string_view::npos) semi = info.size();
        const std::string_view item = info.substr(from, semi - from);
        from = semi + 1;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 >= item.size() || item[eq + 1] != '{') continue;
        out.emplace_back(item.substr(0, eq));
    }
}

bool isHomAltGenotype(const DataPlace& at, const VCFCache::Event& event) {
    thread_local VcfGenotype gt;
    if (!readVcfSampleGenotype(at, event, 0, gt)) return false;
    return !gt.phased && gt.alleles.size() == 2 && gt.alleles[0] == 1 && gt.alleles[1] == 1;
}

void SparseEvents::reset(uint32_t from, uint32_t to, const std::vector<uint32_t>& sites) {
    // Checked before any member changes, so a refused list leaves the former window intact.
    for (size_t i = 0; i < sites.size(); ++i) {
        if (sites[i] < from || sites[i] >= to) throw std::out_of_range("in SparseEvents::reset");
        if (i > 0 && sites[i] <= sites[i - 1]) throw std::runtime_error("assertion fail");
    }
    from_ = from;
    to_ = to;
    sites_ = sites;
    // For the window [10, 14) with sites 11 and 13 the entries become 0, 0, 1, 1, 2.
    before_.assign(size_t(to - from) + 1, 0);
    size_t next = 0;
    for (uint32_t p = from; p <= to; ++p) {
        while (next < sites_.size() && sites_[next] < p) ++next;
        before_[p - from] = uint32_t(next);
        // When `to` is the largest uint32_t, ++p would wrap to 0 and the loop would never end.
        if (p == to) break;
    }
}

uint32_t SparseEvents::getEventCntBefore(uint32_t p) const {
    // An object never reset has from_ = to_ = 0, which p = 0 would pass; the empty table catches
    // that case.
    if (p < from_ || p > to_ || before_.empty()) throw std::out_of_range("in SparseEvents::getEventCntBefore");
    return before_[p - from_];
}
