/*
 * Turns the read clips of one region into candidate haplotypes in stages that feed each other:
 * read tables, selected features, counted scaffolds, colours, haplotypes. Both public methods
 * start with checkRegion and buildTables, whose features and clip groups collectScaffolds needs.
 * assemble gathers its haplotypes in a local result set and passes them on in a fixed order at the
 * end; selfTest stops at the scaffolds and only counts and reports. Scaffolds, colours and choice
 * lists all have one entry per element of the features table: an allele index, or a negative
 * number where nothing is known.
 */
#include "algo/assembler/FeatureGraphAssembler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureScaffolds.h"
#include "base/Logger.h"
#include "base/Printer.h"

Logger& featureGraphLogger() {
    static Logger log("FeatureGraphAssembler");
    return log;
}

namespace {

// Forces the logger to be made during static initialization; nothing reads the reference itself.
[[maybe_unused]] Logger& kFeatureGraphLoggerAtStart = featureGraphLogger();

// The tables of one region, released with the call that made them.
struct RegionTables {
    uint32_t start = 0, stop = 0;
    // contig and refBases point into the reference haplotype, so the tables must not outlive it.
    const char* contig = "";
    const char* refBases = nullptr;
    std::vector<PositionFeatures> table;
    std::vector<ClipTable> clipTable;
    // Indexed by offset from start. It stays empty unless softclips are extended, so its size is
    // checked before an index is used.
    std::vector<ClipGroups> groups;
    // A haplotype chooses one allele per entry of features, while the first allele of each entry
    // of singles goes into every haplotype built.
    std::vector<PositionFeatures> features;
    std::vector<PositionFeatures> singles;
};

// Must run before buildTables, which casts start and stop to unsigned: a negative start would turn
// into a huge position.
void checkRegion(const Haplotype* ref) {
    if (!ref || !ref->bases) throw std::invalid_argument("FeatureGraphAssembler: no reference haplotype");
    const GenomeLoc& loc = ref->genomeLoc;
    if (loc.start < 0 || loc.stop < loc.start || uint64_t(loc.stop - loc.start) != ref->len)
        throw std::invalid_argument("FeatureGraphAssembler: the reference haplotype does not span its region");
}

// The steps depend on each other: the softclip step works on the tables that collectReadFeatures
// was given, and selectFeatures comes last because it takes the finished table.
void buildTables(const Haplotype* ref, const std::vector<ReadClip>& clips, const FeatureGraphParam& p,
                 bool extendSoftclip, RegionTables& t) {
    t.start = uint32_t(ref->genomeLoc.start);
    t.stop = uint32_t(ref->genomeLoc.stop);
    t.contig = ref->genomeLoc.contig ? ref->genomeLoc.contig : "";
    t.refBases = ref->bases;
    collectReadFeatures(t.start, t.stop, clips, t.refBases, t.table, t.clipTable, p.fg_min_base_qual,
                        p.fg_extend_softclip, p.minReadLength, p.minMappingQuality);
    if (extendSoftclip)
        extendSoftclips(t.start, t.stop, t.refBases, t.clipTable, t.table, t.groups, p.fg_extend_softclip_thresh);
    selectFeatures(t.table, t.features, t.singles, p);
}

// "<label> at contig:pos(ref,depth) " and each allele with its number.
void printFeatureLine(const char* label, const char* contig, const PositionFeatures& f,
                      const std::vector<int64_t>* counts) {
    printMessage("%s at %s:%u(%c,%d) ", label, contig, f.pos, f.refBase, f.depth);
    for (size_t j = 0; j < f.alleles.size(); ++j) {
        const AlleleSupport& a = f.alleles[j];
        const long long n = counts ? (*counts)[j] : a.support;
        // An empty allele is a deletion of this one position.
        if (a.allele.empty())
            printMessage("-(%lld) ", n);
        else
            printMessage("%s(%lld) ", a.allele.c_str(), n);
    }
    printMessageText("\n");
}

void printTables(const RegionTables& t) {
    for (size_t i = 0; i < t.groups.size(); ++i) {
        const uint32_t p = t.start + uint32_t(i);
        for (int side = 0; side < 2; ++side) {
            for (const ClipGroup& g : side == 0 ? t.groups[i].leading : t.groups[i].trailing) {
                printMessage("%s softclip at %s:%u %s generates ", side == 0 ? "leading" : "trailing", t.contig, p,
                             g.clipText.c_str());
                for (const auto& [pos, allele] : g.features) printMessage("%d:%s ", pos, allele.c_str());
                printMessageText("\n");
            }
        }
    }
    for (const PositionFeatures& f : t.features) printFeatureLine("Features", t.contig, f, nullptr);
    for (const PositionFeatures& f : t.singles) printFeatureLine("Single Features", t.contig, f, nullptr);
}

struct ScaffoldCandidate {
    Scaffold scaffold;
    int32_t count = 0;
    size_t first = 0;  // lowest feature index set
    size_t end = 0;    // one past the highest feature index set
};

// A merge of compatible scaffolds. support is the sum of their read counts and later becomes the
// haplotype's score.
struct Colour {
    std::vector<int32_t> choices;
    double support = 0;
};

// Only a feature known to both sides can conflict: colour {0,1,-1} accepts {-1,1,0} and rejects
// {-1,0,0}. Outside first to end the candidate is negative throughout, so those entries need no
// look. Scaffolds without a common feature are compatible too.
bool compatible(const std::vector<int32_t>& colour, const ScaffoldCandidate& c) {
    for (size_t k = c.first; k < c.end; ++k)
        if (colour[k] >= 0 && c.scaffold[k] >= 0 && colour[k] != c.scaffold[k]) return false;
    return true;
}

// Plain integer comparison entry by entry, greater first.
bool greaterAsIntegers(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

// Greedy merge from the leftmost feature on: each candidate joins the best supported colour it is
// compatible with, or opens a new one. With {0,0} seen 5 times, {1,1} 3 times and {-1,1} twice,
// the first two open colours of support 5 and 3; the third conflicts with the first colour and
// joins the second, which rises to 5.
std::vector<Colour> colourCandidates(const std::vector<ScaffoldCandidate>& candidates, size_t featureCount) {
    std::vector<Colour> colours;
    std::vector<const ScaffoldCandidate*> atFirst;
    for (size_t a = 0; a < featureCount; ++a) {
        atFirst.clear();
        for (const ScaffoldCandidate& c : candidates)
            if (c.first == a) atFirst.push_back(&c);
        // A candidate sees only the colours made before it, so the order decides the result: the
        // most frequent scaffolds found colours and weaker ones join them.
        std::stable_sort(atFirst.begin(), atFirst.end(), [](const ScaffoldCandidate* x, const ScaffoldCandidate* y) {
            if (x->count != y->count) return x->count > y->count;
            return greaterAsIntegers(x->scaffold, y->scaffold);
        });
        for (const ScaffoldCandidate* c : atFirst) {
            // Points into colours, so it must not be used after push_back, which may move the
            // elements. Among equal supports the oldest colour wins.
            Colour* best = nullptr;
            for (Colour& colour : colours)
                if (compatible(colour.choices, *c) && (!best || colour.support > best->support)) best = &colour;
            if (!best) {
                colours.push_back({c->scaffold, double(c->count)});
                continue;
            }
            for (size_t k = c->first; k < c->end; ++k) {
                if (c->scaffold[k] < 0) continue;
                if (best->choices[k] >= 0 && best->choices[k] != c->scaffold[k])
                    throw std::runtime_error("coloring result is not compatiable");
                best->choices[k] = c->scaffold[k];
            }
            best->support += c->count;
        }
    }
    return colours;
}

// Stable order of the local set: the reference first, then higher score
// (in millionths), shorter, lower bytes.
void orderHaplotypes(std::vector<const Haplotype*>& haps) {
    std::stable_sort(haps.begin(), haps.end(), [](const Haplotype* a, const Haplotype* b) {
        if (a->isRef != b->isRef) return a->isRef;
        // Scores that truncate to the same millionth count as equal, and the next keys then
        // decide.
        const int64_t sa = int64_t(a->score * 1000000), sb = int64_t(b->score * 1000000);
        if (sa != sb) return sa > sb;
        if (a->len != b->len) return a->len < b->len;
        return strncmp(a->bases, b->bases, a->len) < 0;
    });
}

}  // namespace

FeatureGraphAssembler::FeatureGraphAssembler(const FeatureGraphParam* param, uint32_t debugLevel)
    : param_(param), debugLevel_(debugLevel) {}

FeatureGraphAssembler::~FeatureGraphAssembler() = default;

// With no feature or just one there is nothing to link, so alleles become haplotypes directly.
// From two features on, the scaffolds tell which alleles occur together on a read, and each colour
// kept becomes one haplotype.
void FeatureGraphAssembler::assemble(const Haplotype* ref, const std::vector<ReadClip>& clips, AssemblyResultSet& out) {
    checkRegion(ref);
    const FeatureGraphParam& p = *param_;
    const bool dump = dumpOn();
    AssemblyResultSet local;
    local.add(ref);

    RegionTables t;
    buildTables(ref, clips, p, p.fg_extend_softclip, t);
    if (dump) printTables(t);

    const GenomeLoc& loc = ref->genomeLoc;
    // makeFeatureHaplotype sets no location and a score of 0, so both are filled in before the
    // haplotype enters the local set.
    auto addHaplotype = [&](const std::vector<int32_t>& choices, double score) {
        std::unique_ptr<Haplotype> hap =
            makeFeatureHaplotype(t.features, choices, t.singles, loc, t.refBases, p.realignHaplotypes);
        hap->genomeLoc = loc;
        hap->score = score;
        if (dump) printMessage("haplotype: %s \n", hap->toString(true).c_str());
        local.add(hap.get());
    };

    if (t.features.size() <= 1) {
        if (t.features.empty()) {
            // An empty choice list gives the reference bases with the single features applied.
            addHaplotype({}, 0);
        } else {
            for (size_t j = 0; j < t.features[0].alleles.size(); ++j) addHaplotype({int32_t(j)}, 0);
        }
    } else {
        ScaffoldMap scaffolds;
        collectScaffolds(t.start, t.stop, clips, p.fg_min_base_qual, t.features, t.groups, scaffolds,
                         p.fg_min_scaffold_support, p.fg_extend_softclip, p.minReadLength, p.minMappingQuality);
        std::vector<ScaffoldCandidate> candidates;
        candidates.reserve(scaffolds.size());
        for (const auto& [scaffold, count] : scaffolds) {
            if (dump) printMessage("%s(%d)\n", scaffoldToString(scaffold, t.features).c_str(), count);
            ScaffoldCandidate& c = candidates.emplace_back();
            c.scaffold = scaffold;
            c.count = count;
            // The start values lie beyond any index, so the first known entry replaces both:
            // {-1,2,-1,0} ends with first 1 and end 4.
            c.first = scaffold.size();
            for (size_t k = 0; k < scaffold.size(); ++k) {
                if (scaffold[k] < 0) continue;
                c.first = std::min(c.first, k);
                c.end = k + 1;
            }
        }

        std::vector<Colour> colours = colourCandidates(candidates, t.features.size());
        const ScaffoldOrder mapOrder;
        // The arguments of mapOrder are swapped, so equal supports come in reverse map order:
        // {1,0} before {0,1}, and an unknown entry before a known one. This decides which colours
        // survive the cut that follows.
        std::stable_sort(colours.begin(), colours.end(), [&](const Colour& a, const Colour& b) {
            if (a.support != b.support) return a.support > b.support;
            return mapOrder(b.choices, a.choices);
        });
        if (colours.size() > p.fg_max_haplotype) colours.resize(p.fg_max_haplotype);

        // Has to run before the gaps are filled, since a filled entry could conflict with a
        // scaffold that the silent colour still accepts. A scaffold that fits several colours is
        // counted once.
        if (dump) {
            printMessage("Features covered by color:\n");
            for (size_t k = 0; k < t.features.size(); ++k) {
                std::vector<int64_t> counts(t.features[k].alleles.size(), 0);
                for (const ScaffoldCandidate& c : candidates) {
                    const int32_t j = c.scaffold[k];
                    if (j < 0 || size_t(j) >= counts.size()) continue;
                    const bool kept = std::any_of(colours.begin(), colours.end(),
                                                  [&](const Colour& colour) { return compatible(colour.choices, c); });
                    if (kept) counts[size_t(j)] += c.count;
                }
                printFeatureLine("Features", t.contig, t.features[k], &counts);
            }
        }

        // A colour silent about a feature takes its last supported allele.
        for (size_t k = 0; k < t.features.size(); ++k) {
            // Searches from the last allele down to index 1, so index 0 is taken only when no
            // later allele has support. Supports {9,4,0} give 1.
            int32_t fallback = 0;
            const std::vector<AlleleSupport>& alleles = t.features[k].alleles;
            for (size_t j = alleles.size(); j-- > 1;) {
                if (alleles[j].support > 0) {
                    fallback = int32_t(j);
                    break;
                }
            }
            for (Colour& colour : colours)
                if (colour.choices[k] < 0) colour.choices[k] = fallback;
        }
        for (const Colour& colour : colours) addHaplotype(colour.choices, colour.support);
        if (dump)
            featureGraphLogger().print(
                kLogInfo, "%lu features, %lu scaffolds, %lu colors", static_cast<unsigned long>(t.features.size()),
                static_cast<unsigned long>(candidates.size()), static_cast<unsigned long>(colours.size()));
    }

    if (dump) printMessage("total haplotype: %d \n", local.getHaplotypeCount());
    // Holds plain pointers into local, which must stay alive and unchanged until the last of them
    // has been added to out.
    std::vector<const Haplotype*> ordered;
    ordered.reserve(local.haplotypeList.size());
    for (const auto& h : local.haplotypeList) ordered.push_back(h.get());
    orderHaplotypes(ordered);
    for (const Haplotype* h : ordered) out.add(h);
    if (dump) {
        printMessage("select %d haplotypes\n", out.getHaplotypeCount());
        for (int i = 0; i < out.getHaplotypeCount(); ++i)
            printMessage("haplotype %d : %s \n", i, out.haplotypeList[size_t(i)]->toString(true).c_str());
    }
}

// Two haplotypes show at most two alleles at a feature, and the allele at one feature then fixes
// the alleles at the others; the two tests check just that. The first failure returns, so a region
// is counted in one outcome slot and listed in failed once. The counters are added to, never
// reset, so calls can share them.
void FeatureGraphAssembler::selfTest(const Haplotype* ref, const std::vector<ReadClip>& clips, uint64_t regions[5],
                                     uint64_t bases[5], uint64_t depth[5], std::vector<GenomeLoc>& failed) {
    checkRegion(ref);
    const FeatureGraphParam& p = *param_;
    RegionTables t;
    buildTables(ref, clips, p, true, t);
    uint64_t summedDepth = 0;
    // A negative depth counts as 0; cast directly, it would wrap to a huge sum.
    for (const PositionFeatures& f : t.table) summedDepth += uint64_t(std::max(f.depth, 0));
    const uint64_t length = t.stop - t.start;
    auto count = [&](int slot) {
        regions[slot] += 1;
        bases[slot] += length;
        depth[slot] += summedDepth;
    };
    count(0);
    if (t.features.empty()) {
        count(1);
        return;
    }
    const bool verbose = debugLevel_ != 0;
    ScaffoldMap scaffolds;
    collectScaffolds(t.start, t.stop, clips, p.fg_min_base_qual, t.features, t.groups, scaffolds,
                     p.fg_min_scaffold_support, p.fg_extend_softclip, p.minReadLength, p.minMappingQuality);
    if (verbose)
        for (const auto& [scaffold, n] : scaffolds)
            printMessage("%s(%d)\n", scaffoldToString(scaffold, t.features).c_str(), n);

    for (const PositionFeatures& f : t.features) {
        if (f.alleles.size() > 2) {
            if (verbose) printMessage("NOT PASS TEST : feature size > 2 at %s:%u\n", t.contig, f.pos);
            count(2);
            failed.push_back(ref->genomeLoc);
            return;
        }
    }
    for (auto a = scaffolds.begin(); a != scaffolds.end(); ++a) {
        for (auto b = std::next(a); b != scaffolds.end(); ++b) {
            // {0,0} against {1,1} only differ and fit two haplotypes. {0,0} against {0,1} agree at
            // one feature and differ at the next, which takes a further haplotype. Features
            // unknown to either side say nothing.
            bool agree = false, differ = false;
            for (size_t k = 0; k < a->first.size() && k < b->first.size(); ++k) {
                if (a->first[k] < 0 || b->first[k] < 0) continue;
                (a->first[k] == b->first[k] ? agree : differ) = true;
            }
            if (agree && differ) {
                if (verbose)
                    printMessage("NOT PASS TEST : scaffolds conflict ( %s ) vs ( %s )\n",
                                 scaffoldToString(a->first, t.features).c_str(),
                                 scaffoldToString(b->first, t.features).c_str());
                count(3);
                failed.push_back(ref->genomeLoc);
                return;
            }
        }
    }
    if (verbose) printMessage("PASS TEST\n");
    count(4);
}
