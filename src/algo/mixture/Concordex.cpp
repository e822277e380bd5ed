/*
 * Compares evaluation call sets with comparison call sets position by position and writes the
 * tallies as tables of a text report. The constructor fixes the tracks, and open() builds the
 * evaluators and stratifiers and sizes the slot table, so it must come before an engine starts.
 * Each engine fetches records window by window, pairs eval with comp records at one start position
 * and hands the pairs to dispatch(), which updates one counter object per marked combination of
 * strata and evaluator. stop() passes a shard's counters to accumulate(), which merges them, and
 * close() prints the totals.
 */
#include "algo/mixture/Concordex.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/VcfFields.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const char kConcordexUsage[] =
    "Usage for %s:\n  olvex -r reference.fasta [olvex_options] \\\n"
    "         --algo %s [algo_options] --eval eval.vcf report.txt\n\n";

// The text is a slice that may end at a comma, so the length decides where it stops. At least one
// character must stand between the brackets: "<>" is not symbolic.
bool isSymbolicText(const char* text, int length) { return length > 2 && text[0] == '<' && text[length - 1] == '>'; }

// A symbolic allele is compared through its one-byte code.
void storeAllele(const char* text, int length, const char*& bases, int& stored) {
    // Nothing is copied here: the stored pointer is either the symbolic code or the caller's own
    // text, which therefore has to outlive the summary.
    if (isSymbolicText(text, length)) {
        bases = lookupSymbolicAllele(text, length);
        stored = 1;
    } else {
        bases = text;
        stored = length;
    }
}

}  // namespace

// ---- site summaries ----

SiteSummary SiteSummary::ofAlleles(const char* ref, const char* alt) {
    // Walks ALT piece by piece and ORs one class bit per piece into the mask. REF "A" with ALT
    // "G,AT" gives kSnp for "G" and kLengthChange for "AT", altCount 2, and "G" as the stored alt.
    // A mask of 0 means that no ALT differs from REF, as with ALT ".".
    SiteSummary s;
    const int n = int(strlen(ref));
    storeAllele(ref, n, s.ref, s.refLength);
    bool first = true;
    for (const char* piece = alt;;) {
        const char* comma = strchr(piece, ',');
        const int length = comma ? int(comma - piece) : int(strlen(piece));
        // The first piece is stored even when it is ".", so alt and altLength are set for a record
        // without a variant too. Later ALTs leave a trace in the mask and the count, and code that
        // needs their text calls alleleList().
        if (first) {
            storeAllele(piece, length, s.alt, s.altLength);
            first = false;
        }
        if (!(length == 1 && piece[0] == '.')) {
            ++s.altCount;
            const bool symbolic = isSymbolicText(piece, length);
            // The lengths here are those of the text, not of the one-byte code. A symbolic ALT
            // that happens to be as long as REF, such as "<DEL>" against five bases, still gets
            // kSymbolic, through the second branch.
            if (length != n)
                s.mask |= symbolic ? kSymbolic : kLengthChange;
            else if (memcmp(piece, ref, size_t(n)) != 0)
                s.mask |= symbolic && n > 2 ? kSymbolic : n == 1 ? kSnp : kMnp;
        }
        if (!comma) break;
        piece = comma + 1;
    }
    return s;
}

SiteSummary SiteSummary::of(const VCFCache::Event* event, int track) {
    SiteSummary s = ofAlleles(event->column(VCFCache::Event::REF), event->column(VCFCache::Event::ALT));
    s.record = event;
    s.track = track;
    return s;
}

// A side without a record still carries its track number, because CompRod and EvalRod choose the
// stratum by track and dispatch() drops a pair for which one of them marks nothing.
SiteSummary SiteSummary::empty(int track) {
    SiteSummary s;
    s.track = track;
    return s;
}

// Grades a pair: 0 for two variants of different classes, 2 for the same class with equal REF and
// equal first ALT, 1 for the rest. A>G against A>AT gives 0, against A>T gives 1 and against A>G
// gives 2. A record with mask 0 on either side gives 1. The first ALT alone is compared, so A>G,T
// against A>G also gives 2.
int siteMatchKind(const SiteSummary& eval, const SiteSummary& comp) {
    if (eval.mask && comp.mask && eval.mask != comp.mask) return 0;
    if (eval.mask && eval.mask == comp.mask && eval.refLength == comp.refLength && eval.altLength == comp.altLength &&
        memcmp(eval.ref, comp.ref, size_t(eval.refLength)) == 0 &&
        memcmp(eval.alt, comp.alt, size_t(eval.altLength)) == 0)
        return 2;
    return 1;
}

// ---- stratifiers ----

namespace {

const std::vector<std::string> kJexlStrata = {"none"};
// The positions matter: Novelty::classify() clears entry 1 or entry 2 by number.
const std::vector<std::string> kNoveltyStrata = {"all", "known", "novel"};

}  // namespace

// Marks the one stratum of the comp track. The sign test comes first because a track of -1 cast to
// size_t would be a huge index; such a pair marks nothing and is not counted.
void CompRod::classify(const SitePair& pair, std::vector<bool>& bits) const {
    bits.assign(names_.size(), false);
    if (pair.comp.track >= 0 && size_t(pair.comp.track) < bits.size()) bits[size_t(pair.comp.track)] = true;
}

void EvalRod::classify(const SitePair& pair, std::vector<bool>& bits) const {
    bits.assign(names_.size(), false);
    if (pair.eval.track >= 0 && size_t(pair.eval.track) < bits.size()) bits[size_t(pair.eval.track)] = true;
}

std::vector<std::string> JexlExpression::strata() const { return kJexlStrata; }

// Its single stratum is marked for every pair, so it adds a column to the report without splitting
// the counts.
void JexlExpression::classify(const SitePair&, std::vector<bool>& bits) const { bits.assign(kJexlStrata.size(), true); }

std::vector<std::string> Novelty::strata() const { return kNoveltyStrata; }

// Starts with all three strata marked and clears one, so a pair counts under "all" and under
// either "known" or "novel". A pair is known when both records are present and the comp track is
// in known_; a pair with one side missing is novel.
void Novelty::classify(const SitePair& pair, std::vector<bool>& bits) const {
    bits.assign(kNoveltyStrata.size(), true);
    const bool known = pair.eval.record && pair.comp.record && known_.count(pair.comp.track);
    bits[known ? 2 : 1] = false;
}

// ---- evaluators ----

namespace {

using Evaluation = Concordex::Evaluation;
using Column = Concordex::Column;

// Counts are 64-bit, so none wraps; those printed with "%d" print as
// "%lld", which gives the same text for every value an int holds.
using Count = int64_t;
using UCount = uint64_t;

// Stands in for a zero denominator, so a ratio over nothing prints its numerator: 5 transitions
// and 0 transversions give 5.00, and 0 over 0 gives 0.00.
double nz(double x) { return x != 0 ? x : 1; }

// The lengths are compared first, so memcmp reads within both slices. Alleles cut out of an ALT
// list end at a comma, not at a null byte, which rules out strcmp.
bool sameAllele(const char* a, int an, const char* b, int bn) { return an == bn && memcmp(a, b, size_t(an)) == 0; }

// Lists both directions of the two transition pairs. The callers count whatever is not listed here
// as a transversion.
bool isTransition(char ref, char alt) {
    return (ref == 'A' && alt == 'G') || (ref == 'G' && alt == 'A') || (ref == 'C' && alt == 'T') ||
           (ref == 'T' && alt == 'C');
}

// Byte 0 of an allele of length 0 is never read: a first base needs one.
bool transitionOf(const char* ref, int refLength, const char* alt, int altLength) {
    return refLength > 0 && altLength > 0 && isTransition(ref[0], alt[0]);
}

// An empty FILTER and "." mean that no filter was applied, and they pass just like "PASS". Other
// text marks the record as filtered.
bool filterPasses(const VCFCache::Event* event) {
    const char* f = event->column(VCFCache::Event::FILTER);
    return f[0] == '\0' || strcmp(f, ".") == 0 || strcmp(f, "PASS") == 0;
}

// The genotype code of the GT of a sample column (its text), read by the
// shared GT reader: 0 no call ("./." or ".|."), 1 homozygous reference, 2
// homozygous variant, 3 heterozygous (the first two alleles decide), -1
// anything else (no GT key, haploid, partly called). `at` places a GT the
// reader refuses.
int genotypeCode(const DataPlace& at, const VCFCache::Event& event, std::string_view column, VcfGenotype& gt) {
    // `gt` is a buffer that the caller reuses from column to column; its alleles are read here
    // right after the call fills them.
    if (!readVcfSampleGenotype(at, event, column, gt) || gt.alleles.size() < 2) return -1;
    const int a = gt.alleles[0], b = gt.alleles[1];
    if (a < 0 && b < 0) return 0;
    if (a < 0 || b < 0) return -1;
    // By now both alleles are called. 0/0 gives 1, 1/1 gives 2, and 0/1 as well as 1/2 give 3,
    // since two different variant alleles also count as heterozygous.
    return a == 0 && b == 0 ? 1 : a == b ? 2 : 3;
}

// What the evaluators read of a record's sample columns, parsed once per
// dispatched pair: the genotype codes in column order (a record without
// sample columns gives one code -1) and their tally.
struct Genotypes {
    const VCFCache::Event* event = nullptr;
    std::vector<int8_t> codes;
    Count noCall = 0, homRef = 0, homVar = 0, het = 0;
    bool sitesOnly = false;
    bool formatHasDP = false;

    // A 1/2 genotype has code 3 and so adds one copy here, not two. The sum is 1 exactly when
    // singleton() holds: one heterozygous sample and no homozygous variant one.
    Count altCopies() const { return 2 * homVar + het; }
    bool singleton() const { return het == 1 && homVar == 0; }

    // Refills the object for another record. The tallies and codes are reset first, because memo
    // entries are reused from pair to pair.
    void read(const VCFCache::Event* record) {
        event = record;
        codes.clear();
        noCall = homRef = homVar = het = 0;
        // Decided once from the FORMAT text for the whole record; the values in the sample columns
        // are not looked at.
        formatHasDP = strstr(record->column(VCFCache::Event::FORMAT), "DP") != nullptr;
        const char* p = record->column(VCFCache::Event::SAMPLES);
        sitesOnly = *p == '\0';
        if (sitesOnly) {
            // The single -1 stands for one sample that is neither uncalled nor homozygous
            // reference, so VariantSummary counts a sites-only record as carried by one sample.
            // The four tallies stay 0.
            codes.push_back(-1);
            return;
        }
        // Every GT was read placed when the record was fetched
        // (Engine::fetch): an unplaced reader refuses nothing here.
        forEachVcfSampleColumn(*record, [&](std::string_view column) {
            const int code = genotypeCode(DataPlace(), *record, column, scratch);
            // Code -1 is kept in the list, so that the index still equals the sample column, but
            // it enters none of the tallies.
            codes.push_back(int8_t(code));
            if (code == 0) ++noCall;
            if (code == 1) ++homRef;
            if (code == 2) ++homVar;
            if (code == 3) ++het;
        });
    }

    VcfGenotype scratch;
};

// The eval and the comp record of the pair being dispatched, per thread.
// Forgotten before every pair: a record's memory may hold another record
// later.
thread_local Genotypes memo[2];

// Clearing the pointers is enough to make genotypesOf() parse again. The vectors keep their memory
// for the next record.
void forgetGenotypes() { memo[0].event = memo[1].event = nullptr; }

// Parses a record on its first use within a pair and gives the later evaluators the same result.
// The reference points into the per-thread memo and is overwritten once another pair is
// dispatched, so it must not be kept.
const Genotypes& genotypesOf(const VCFCache::Event* event) {
    for (Genotypes& g : memo)
        if (g.event == event) return g;
    // Takes entry 0 while that is free, else entry 1. A pair holds at most two records, so within
    // one pair no entry still in use is replaced.
    Genotypes& g = memo[memo[0].event ? 1 : 0];
    g.read(event);
    return g;
}

struct AlleleText {
    const char* bases;
    int length;
};

// REF, then every piece of ALT split at ',' ("." included), symbolic
// alleles as their one-byte code. Per-thread scratch: valid until the next
// call on the same thread.
const std::vector<AlleleText>& alleleList(const SiteSummary& s) {
    // Index 0 is REF and the ALTs start at 1; callers that loop from 1 rely on that. The summary
    // must have a record, since ALT is read from it again in full.
    thread_local std::vector<AlleleText> list;
    list.clear();
    list.push_back({s.ref, s.refLength});
    for (const char* piece = s.record->column(VCFCache::Event::ALT);;) {
        const char* comma = strchr(piece, ',');
        const int length = comma ? int(comma - piece) : int(strlen(piece));
        AlleleText a;
        storeAllele(piece, length, a.bases, a.length);
        list.push_back(a);
        if (!comma) break;
        piece = comma + 1;
    }
    return list;
}

// `from` selects what is searched: 0 includes REF, 1 restricts the search to the ALT alleles.
bool contains(const std::vector<AlleleText>& list, size_t from, const AlleleText& a) {
    for (size_t k = from; k < list.size(); ++k)
        if (sameAllele(list[k].bases, list[k].length, a.bases, a.length)) return true;
    return false;
}

// Both records present.
bool concordant(const SiteSummary& e, const SiteSummary& c) {
    // With one ALT on each side the stored alleles suffice and no list is built. Both eval alleles
    // must occur among the two comp alleles in any role, so eval A>G agrees with comp G>A as well
    // as with comp A>G.
    if (e.altCount == 1 && c.altCount == 1) {
        if (!sameAllele(e.ref, e.refLength, c.ref, c.refLength) && !sameAllele(e.ref, e.refLength, c.alt, c.altLength))
            return false;
        return sameAllele(e.alt, e.altLength, c.ref, c.refLength) || sameAllele(e.alt, e.altLength, c.alt, c.altLength);
    }
    // Copied: both lists live in the same per-thread scratch.
    thread_local std::vector<AlleleText> evalAlleles;
    evalAlleles = alleleList(e);
    const std::vector<AlleleText>& compAlleles = alleleList(c);
    // The test is one-sided: each eval allele must be in the comp list, while comp may hold more.
    // Eval A>G agrees with comp A>G,T, but eval A>G,T does not agree with comp A>G.
    for (const AlleleText& a : evalAlleles)
        if (!contains(compAlleles, 0, a)) return false;
    return true;
}

// Creates the counters on first use, so a slot that stays null means nothing was counted there,
// and the report then has no row for it. The cast is unchecked: C must be the Counters type of the
// evaluator that owns the slot.
template <class C>
C& countersIn(std::unique_ptr<Evaluation>& slot) {
    if (!slot) slot = std::make_unique<C>();
    return static_cast<C&>(*slot);
}

// The same unchecked cast for reading. The object must exist, which the callers make sure of by
// testing the slot first.
template <class C>
const C& countersOf(const Evaluation& e) {
    return static_cast<const C&>(e);
}

// The column tables, built once before main and shared by every instance.
const std::vector<Column> kCompOverlapColumns = {
    {"nEvalVariants", "%d", nullptr}, {"novelSites", "%d", nullptr},  {"nVariantsAtComp", "%d", nullptr},
    {"compRate", "%.2f", nullptr},    {"nConcordant", "%d", nullptr}, {"concordantRate", "%.2f", nullptr},
};

// The formats listed in these tables go into the report's header line, while printRow() writes the
// values with format strings of its own. Names, order and number of columns therefore have to be
// kept in step with printRow() by hand.
const std::vector<Column> kCountVariantsColumns = {
    {"nProcessedLoci", "%d", nullptr},
    {"nCalledLoci", "%d", nullptr},
    {"nRefLoci", "%d", nullptr},
    {"nVariantLoci", "%d", nullptr},
    {"variantRate", "%.8f", nullptr},
    {"variantRatePerBp", "%.8f", nullptr},
    {"nSNPs", "%d", nullptr},
    {"nMNPs", "%d", nullptr},
    {"nInsertions", "%d", nullptr},
    {"nDeletions", "%d", nullptr},
    {"nComplex", "%d", nullptr},
    {"nSymbolic", "%d", nullptr},
    {"nMixed", "%d", nullptr},
    {"nNoCalls", "%d", nullptr},
    {"nHets", "%d", nullptr},
    {"nHomRef", "%d", nullptr},
    {"nHomVar", "%d", nullptr},
    {"nSingletons", "%d", nullptr},
    {"nHomDerived", "%d", nullptr},
    {"heterozygosity", "%.2e", nullptr},
    {"heterozygosityPerBp", "%.2f", nullptr},
    {"hetHomRatio", "%.2f", nullptr},
    {"indelRate", "%.2e", nullptr},
    {"indelRatePerBp", "%.2f", nullptr},
    {"insertionDeletionRatio", "%.2f", nullptr},
};

const std::vector<Column> kIndelLengthHistogramColumns = {{"Length", "%d", nullptr}, {"Freq", "%.2f", nullptr}};

// "%s" is what the header announces for many of these columns; printRow() still writes the values
// as plain numbers, with "%.2f" or "%lld".
const std::vector<Column> kIndelSummaryColumns = {
    {"n_SNPs", "%d", nullptr},
    {"n_singleton_SNPs", "%d", nullptr},
    {"n_indels", "%d", nullptr},
    {"n_singleton_indels", "%d", nullptr},
    {"n_indels_matching_gold_standard", "%d", nullptr},
    {"gold_standard_matching_rate", "%s", nullptr},
    {"n_multiallelic_indel_sites", "%s", nullptr},
    {"percent_of_sites_with_more_than_2_alleles", "%s", nullptr},
    {"SNP_to_indel_ratio", "%s", nullptr},
    {"SNP_to_indel_ratio_for_singletons", "%s", nullptr},
    {"n_novel_indels", "%d", nullptr},
    {"indel_novelty_rate", "%s", nullptr},
    {"n_insertions", "%s", nullptr},
    {"n_deletions", "%s", nullptr},
    {"insertion_to_deletion_ratio", "%s", nullptr},
    {"n_large_deletions", "%s", nullptr},
    {"n_large_insertions", "%s", nullptr},
    {"insertion_to_deletion_ratio_for_large_indels", "%s", nullptr},
    {"n_coding_indels_frameshifting", "%s", nullptr},
    {"n_coding_indels_in_frame", "%s", nullptr},
    {"frameshift_rate_for_coding_indels", "%s", nullptr},
    {"SNP_het_to_hom_ratio", "%s", nullptr},
    {"indel_het_to_hom_ratio", "%s", nullptr},
    {"ratio_of_1_and_2_to_3_bp_insertions", "%s", nullptr},
    {"ratio_of_1_and_2_to_3_bp_deletions", "%s", nullptr},
};

const std::vector<Column> kMultiallelicSummaryColumns = {
    {"nProcessedLoci", "%d", nullptr},
    {"nSNPs", "%d", nullptr},
    {"nMultiSNPs", "%d", nullptr},
    {"processedMultiSnpRatio", "%.5f", nullptr},
    {"variantMultiSnpRatio", "%.3f", nullptr},
    {"nIndels", "%d", nullptr},
    {"nMultiIndels", "%d", nullptr},
    {"processedMultiIndelRatio", "%.5f", nullptr},
    {"variantMultiIndelRatio", "%.3f", nullptr},
    {"nTi", "%d", nullptr},
    {"nTv", "%d", nullptr},
    {"TiTvRatio", "%.2f", nullptr},
    {"knownSNPsPartial", "%d", nullptr},
    {"knownSNPsComplete", "%d", nullptr},
    {"SNPNoveltyRate", "%s", nullptr},
};

const std::vector<Column> kTiTvConcordexColumns = {
    {"nTi", "%d", nullptr},        {"nTv", "%d", nullptr},        {"tiTvRatio", "%.2f", nullptr},
    {"nTiInComp", "%d", nullptr},  {"nTvInComp", "%d", nullptr},  {"TiTvRatioStandard", "%.2f", nullptr},
    {"nTiDerived", "%d", nullptr}, {"nTvDerived", "%d", nullptr}, {"tiTvDerivedRatio", "%.2f", nullptr},
};

const std::vector<Column> kValidationReportColumns = {
    {"nComp", "%d", nullptr},
    {"TP", "%d", nullptr},
    {"FP", "%d", nullptr},
    {"FN", "%d", nullptr},
    {"TN", "%d", nullptr},
    {"sensitivity", "%.2f", nullptr},
    {"specificity", "%.2f", nullptr},
    {"PPV", "%.2f", nullptr},
    {"FDR", "%.2f", nullptr},
    {"CompMonoEvalNoCall", "%d", nullptr},
    {"CompMonoEvalFiltered", "%d", nullptr},
    {"CompMonoEvalMono", "%d", nullptr},
    {"CompMonoEvalPoly", "%d", nullptr},
    {"CompPolyEvalNoCall", "%d", nullptr},
    {"CompPolyEvalFiltered", "%d", nullptr},
    {"CompPolyEvalMono", "%d", nullptr},
    {"CompPolyEvalPoly", "%d", nullptr},
    {"CompFiltered", "%d", nullptr},
    {"nDifferentAlleleSites", "%d", nullptr},
};

const std::vector<Column> kVariantSummaryColumns = {
    {"nSamples", "%d", nullptr},
    {"nProcessedLoci", "%d", nullptr},
    {"nSNPs", "%d", nullptr},
    {"TiTvRatio", "%.2f", nullptr},
    {"SNPNoveltyRate", "%s", nullptr},
    {"nSNPsPerSample", "%d", nullptr},
    {"TiTvRatioPerSample", "%.2f", nullptr},
    {"SNPDPPerSample", "%.1f", nullptr},
    {"nIndels", "%d", nullptr},
    {"IndelNoveltyRate", "%s", nullptr},
    {"nIndelsPerSample", "%d", nullptr},
    {"IndelDPPerSample", "%.1f", nullptr},
    {"nSVs", "%d", nullptr},
    {"SVNoveltyRate", "%s", nullptr},
    {"nSVsPerSample", "%d", nullptr},
};

// Counts how many eval records have a comp record at their site and how many of those agree in
// their alleles. Agreement comes from concordant(), which is a separate test from the
// siteMatchKind() grade used to form the pair.
class CompOverlap : public Concordex::Evaluator {
public:
    struct Counters : Evaluation {
        UCount nEvalVariants = 0, nVariantsAtComp = 0, nConcordant = 0;
    };
    const char* name() const override { return "CompOverlap"; }
    const char* description() const override { return "The overlap between eval and comp sites"; }
    void update(std::unique_ptr<Evaluation>& slot, const SitePair& pair) const override {
        if (!pair.eval.record) return;
        Counters& c = countersIn<Counters>(slot);
        ++c.nEvalVariants;
        // A filtered comp record is no site of the comp set.
        if (pair.comp.record && filterPasses(pair.comp.record)) {
            ++c.nVariantsAtComp;
            if (concordant(pair.eval, pair.comp)) ++c.nConcordant;
        }
    }
    void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
        Counters& a = countersIn<Counters>(into);
        const Counters& b = countersOf<Counters>(*from);
        a.nEvalVariants += b.nEvalVariants;
        a.nVariantsAtComp += b.nVariantsAtComp;
        a.nConcordant += b.nConcordant;
    }
    const std::vector<Column>& columns() const override { return kCompOverlapColumns; }
    void printRow(FILE* out, const Evaluation& e, int) const override {
        const Counters& c = countersOf<Counters>(e);
        // The novel sites are derived, so an eval record whose comp partner is filtered counts as
        // novel. With 200 eval records, 150 at comp sites and 120 concordant, the row shows 50
        // novel sites, a comp rate of 75.00 and a concordant rate of 80.00.
        fprintf(out, "\t%llu\t%llu\t%llu\t%.2f\t%llu\t%.2f", (unsigned long long)c.nEvalVariants,
                (unsigned long long)(c.nEvalVariants - c.nVariantsAtComp), (unsigned long long)c.nVariantsAtComp,
                double(c.nVariantsAtComp) / nz(double(c.nEvalVariants)) * 100, (unsigned long long)c.nConcordant,
                double(c.nConcordant) / nz(double(c.nVariantsAtComp)) * 100);
    }
};

// Sorts each eval record into one class by its mask and adds up the genotype codes of its samples.
// The loci are counted per record and not per ALT allele.
class CountVariants : public Concordex::Evaluator {
public:
    struct Counters : Evaluation {
        UCount nCalledLoci = 0, nRefLoci = 0, nVariantLoci = 0, nSNPs = 0, nMNPs = 0, nInsertions = 0, nDeletions = 0,
               nSymbolic = 0, nMixed = 0, nComplex = 0, nNoCalls = 0, nHets = 0, nHomRef = 0, nHomVar = 0,
               nSingletons = 0, nHomDerived = 0;
    };
    // The pointer leads to the accumulated position total, which is still growing when the
    // evaluator is built. It is dereferenced in printRow(), after the shards have been added.
    explicit CountVariants(const uint64_t* positions) : positions_(positions) {}
    const char* name() const override { return "CountVariants"; }
    const char* description() const override { return "Counts different classes of variants in the sample"; }
    void update(std::unique_ptr<Evaluation>& slot, const SitePair& pair) const override {
        const SiteSummary& e = pair.eval;
        if (!e.record) return;
        Counters& c = countersIn<Counters>(slot);
        const Genotypes& g = genotypesOf(e.record);
        c.nNoCalls += UCount(g.noCall);
        c.nHomRef += UCount(g.homRef);
        c.nHomVar += UCount(g.homVar);
        c.nHets += UCount(g.het);
        ++c.nCalledLoci;
        // The mask equals one constant when the ALTs that differ from REF share a class. A mix of
        // classes, such as a SNP and a length change at one record, lands in the default case.
        switch (e.mask) {
            case 0:
                ++c.nRefLoci;
                break;
            case SiteSummary::kSnp:
            case SiteSummary::kMnp:
                ++c.nVariantLoci;
                ++(e.mask == SiteSummary::kSnp ? c.nSNPs : c.nMNPs);
                if (g.altCopies() == 1) ++c.nSingletons;
                break;
            case SiteSummary::kLengthChange:
                ++c.nVariantLoci;
                // A simple insertion or deletion has one ALT and shares its first base with REF.
                // A>ATT is an insertion, ATT>A a deletion and ATG>AC complex, since neither of its
                // alleles is a single base. Records with several ALTs or with different first
                // bases are complex too.
                if (e.refLength > 0 && e.altLength > 0 && e.ref[0] == e.alt[0] && e.altCount == 1) {
                    if (e.refLength == 1)
                        ++c.nInsertions;
                    else if (e.altLength == 1)
                        ++c.nDeletions;
                    else
                        ++c.nComplex;
                } else {
                    ++c.nComplex;
                }
                break;
            case SiteSummary::kSymbolic:
                // A symbolic record is counted here but not in nVariantLoci, so the variant rate
                // leaves it out.
                ++c.nSymbolic;
                break;
            default:
                ++c.nVariantLoci;
                ++c.nMixed;
                break;
        }
    }
    void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
        Counters& a = countersIn<Counters>(into);
        const Counters& b = countersOf<Counters>(*from);
        // Walks the counters as one array, which relies on their being declared next to each other
        // with a single type and nCalledLoci first. The 16 is their number and has to follow when
        // a counter is added or removed.
        UCount* x = &a.nCalledLoci;
        const UCount* y = &b.nCalledLoci;
        for (int k = 0; k < 16; ++k) x[k] += y[k];
    }
    const std::vector<Column>& columns() const override { return kCountVariantsColumns; }
    void printRow(FILE* out, const Evaluation& e, int) const override {
        const Counters& c = countersOf<Counters>(e);
        // Each rate is shown in two ways: per position, and as positions per event. With 1000
        // positions and 10 variant loci the first gives 0.01000000 and the second 100.00000000.
        const UCount p = *positions_;
        const double p1 = nz(double(p));
        // Complex length changes count as indels in the two indel rates but are left out of the
        // insertion to deletion ratio.
        const UCount indels = c.nInsertions + c.nDeletions + c.nComplex;
        fprintf(out, "\t%llu\t%llu\t%llu\t%llu\t%.8f\t%.8f", (unsigned long long)p, (unsigned long long)c.nCalledLoci,
                (unsigned long long)c.nRefLoci, (unsigned long long)c.nVariantLoci, double(c.nVariantLoci) / p1,
                double(p) / nz(double(c.nVariantLoci)));
        for (UCount v : {c.nSNPs, c.nMNPs, c.nInsertions, c.nDeletions, c.nComplex, c.nSymbolic, c.nMixed, c.nNoCalls,
                         c.nHets, c.nHomRef, c.nHomVar, c.nSingletons, c.nHomDerived})
            fprintf(out, "\t%llu", (unsigned long long)v);
        fprintf(out, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", double(c.nHets) / p1, double(p) / nz(double(c.nHets)),
                double(c.nHets) / nz(double(c.nHomVar)), double(indels) / p1, double(p) / nz(double(indels)),
                double(c.nInsertions) / nz(double(c.nDeletions)));
    }

private:
    const uint64_t* positions_;
};

// Tallies simple insertions and deletions of up to 10 bases by signed length change, and prints
// one row per length with its share of the total.
class IndelLengthHistogram : public Concordex::Evaluator {
public:
    static constexpr int kMaxLength = 10;
    struct Counters : Evaluation {
        // By length change d at d + kMaxLength; the middle one holds the total.
        Count count[2 * kMaxLength + 1] = {};
    };
    const char* name() const override { return "IndelLengthHistogram"; }
    const char* description() const override { return "Indel length histogram"; }
    void update(std::unique_ptr<Evaluation>& slot, const SitePair& pair) const override {
        const SiteSummary& e = pair.eval;
        // Simple insertions and deletions only: one allele is the shared
        // first base.
        if (!e.record || e.mask != SiteSummary::kLengthChange || e.altCount != 1 || e.refLength < 1 ||
            e.altLength < 1 || e.ref[0] != e.alt[0] || (e.refLength != 1 && e.altLength != 1) ||
            e.refLength == e.altLength)
            return;
        // Negative for a deletion and positive for an insertion, never 0, as equal lengths were
        // turned away above. That is why the middle counter is free to hold the total.
        const int d = e.altLength - e.refLength;
        // Leaving before the counters are created matters: an object that exists has a total of at
        // least 1, and printRow() divides by it without a guard. Longer indels are in neither the
        // rows nor the total, so the shares refer to the indels within range.
        if (d < -kMaxLength || d > kMaxLength) return;
        Counters& c = countersIn<Counters>(slot);
        // A>ATT has a change of +2 and raises entry 12; ATT>A has -2 and raises entry 8. Both
        // raise the total in entry 10.
        ++c.count[d + kMaxLength];
        ++c.count[kMaxLength];
    }
    void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
        Counters& a = countersIn<Counters>(into);
        const Counters& b = countersOf<Counters>(*from);
        for (int k = 0; k <= 2 * kMaxLength; ++k) a.count[k] += b.count[k];
    }
    const std::vector<Column>& columns() const override { return kIndelLengthHistogramColumns; }
    int rowCount() const override { return 2 * kMaxLength; }
    // Rows -10 .. -1, then 1 .. 10; the frequency is a fraction.
    void printRow(FILE* out, const Evaluation& e, int row) const override {
        const Counters& c = countersOf<Counters>(e);
        // Skips length 0, whose entry is the total: row 9 is length -1 and row 10 is length 1.
        const int length = row < kMaxLength ? row - kMaxLength : row - kMaxLength + 1;
        fprintf(out, "\t%d\t%.2f", length, double(c.count[length + kMaxLength]) / double(c.count[kMaxLength]));
    }
};

// Mixes two units: SNPs and indels are counted per ALT allele, while indel sites and genotypes are
// counted per record. A record with classes other than pure SNP or pure length change creates the
// counters, so that a row is printed, but adds nothing to them.
class IndelSummary : public Concordex::Evaluator {
public:
    struct Counters : Evaluation {
        Count nSNPs = 0, nSingletonSNPs = 0, nIndels = 0, nSingletonIndels = 0, nIndelsMatchingGold = 0,
              nIndelSites = 0, nMultiallelicIndelSites = 0, nNovelIndels = 0, nInsertions = 0, nDeletions = 0,
              nLargeDeletions = 0, nLargeInsertions = 0, nFrameshift = 0, nInFrame = 0, nSNPHets = 0, nSNPHomVar = 0,
              nIndelHets = 0, nIndelHomVar = 0, nIns1 = 0, nIns2 = 0, nIns3 = 0, nDel1 = 0, nDel2 = 0, nDel3 = 0;
    };
    const char* name() const override { return "IndelSummary"; }
    const char* description() const override { return "Evaluation summary for indels"; }
    void update(std::unique_ptr<Evaluation>& slot, const SitePair& pair) const override {
        const SiteSummary& e = pair.eval;
        if (!e.record) return;
        Counters& c = countersIn<Counters>(slot);
        if (e.mask == SiteSummary::kSnp) {
            const Genotypes& g = genotypesOf(e.record);
            c.nSNPs += e.altCount;
            c.nSNPHets += g.het;
            c.nSNPHomVar += g.homVar;
            if (g.singleton()) ++c.nSingletonSNPs;
        } else if (e.mask == SiteSummary::kLengthChange) {
            const Genotypes& g = genotypesOf(e.record);
            ++c.nIndelSites;
            c.nIndelHets += g.het;
            c.nIndelHomVar += g.homVar;
            // With a single ALT the lengths in the summary suffice. Otherwise the full list is
            // read, because the summary holds just the first ALT.
            if (e.altCount == 1) {
                countLengthChange(c, e.altLength - e.refLength);
            } else {
                ++c.nMultiallelicIndelSites;
                const std::vector<AlleleText>& alleles = alleleList(e);
                // Starts at 1 to pass over REF. An ALT as long as REF gives a change of 0, which
                // countLengthChange() ignores.
                for (size_t k = 1; k < alleles.size(); ++k) countLengthChange(c, alleles[k].length - e.refLength);
            }
            // Adds each ALT, so one record A>AT,ATT raises nIndels by 2 but nIndelSites by 1. The
            // singleton and novel counts go by ALT as well, which keeps their rates on the same
            // base.
            c.nIndels += e.altCount;
            if (g.singleton()) c.nSingletonIndels += e.altCount;
            // Novel means that the pairing found no comp record of the track at this position. The
            // filter of a comp record and its exact alleles play no part here.
            if (!pair.comp.record) c.nNovelIndels += e.altCount;
        }
    }
    void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
        Counters& a = countersIn<Counters>(into);
        const Counters& b = countersOf<Counters>(*from);
        Count* x = &a.nSNPs;
        const Count* y = &b.nSNPs;
        // The counters are read as one array from nSNPs on, so 24 must equal the number of members
        // and they must all stay of type Count.
        for (int k = 0; k < 24; ++k) x[k] += y[k];
    }
    const std::vector<Column>& columns() const override { return kIndelSummaryColumns; }
    void printRow(FILE* out, const Evaluation& e, int) const override {
        const Counters& c = countersOf<Counters>(e);
        auto d = [](Count v) { return double(v); };
        fprintf(out, "\t%lld\t%lld\t%lld\t%lld\t%lld\t%.2f\t%lld\t%.2f\t%.2f\t%.2f", (long long)c.nSNPs,
                (long long)c.nSingletonSNPs, (long long)c.nIndels, (long long)c.nSingletonIndels,
                (long long)c.nIndelsMatchingGold, d(c.nIndelsMatchingGold) / nz(d(c.nIndels)) * 100,
                (long long)c.nMultiallelicIndelSites, d(c.nMultiallelicIndelSites) / nz(d(c.nIndelSites)) * 100,
                d(c.nSNPs) / nz(d(c.nIndels)), d(c.nSingletonSNPs) / nz(d(c.nSingletonIndels)));
        fprintf(out, "\t%lld\t%.2f\t%lld\t%lld\t%.2f\t%lld\t%lld\t%.2f", (long long)c.nNovelIndels,
                d(c.nNovelIndels) / nz(d(c.nIndels)) * 100, (long long)c.nInsertions, (long long)c.nDeletions,
                d(c.nInsertions) / nz(d(c.nDeletions)), (long long)c.nLargeDeletions, (long long)c.nLargeInsertions,
                d(c.nLargeInsertions) / nz(d(c.nLargeDeletions)));
        fprintf(out, "\t%lld\t%lld\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f", (long long)c.nFrameshift, (long long)c.nInFrame,
                d(c.nFrameshift) / nz(d(c.nFrameshift + c.nInFrame)) * 100, d(c.nSNPHets) / nz(d(c.nSNPHomVar)),
                d(c.nIndelHets) / nz(d(c.nIndelHomVar)), d(c.nIns1 + c.nIns2) / nz(d(c.nIns3)),
                d(c.nDel1 + c.nDel2) / nz(d(c.nDel3)));
    }

private:
    // Files one allele by its length change. A change of +2 raises nInsertions and nIns2, +10
    // raises nInsertions alone, and +11 also raises nLargeInsertions; deletions mirror this. The
    // insertions of 1 to 3 bases feed the ratio of 1 and 2 to 3 base insertions.
    static void countLengthChange(Counters& c, int d) {
        if (d > 0) {
            ++c.nInsertions;
            if (d > 10) ++c.nLargeInsertions;
            if (d <= 3) ++(d == 1 ? c.nIns1 : d == 2 ? c.nIns2 : c.nIns3);
        } else if (d < 0) {
            ++c.nDeletions;
            if (d < -10) ++c.nLargeDeletions;
            if (d >= -3) ++(d == -1 ? c.nDel1 : d == -2 ? c.nDel2 : c.nDel3);
        }
    }
};

// Measures how many SNP and indel records have more than one ALT. The transition, transversion and
// known counts refer to the multi-allelic SNP records alone, unlike those of TiTvConcordex, which
// takes the biallelic ones.
class MultiallelicSummary : public Concordex::Evaluator {
public:
    struct Counters : Evaluation {
        Count nSNPs = 0, nMultiSNPs = 0, nIndels = 0, nMultiIndels = 0, nTi = 0, nTv = 0, knownSNPsPartial = 0,
              knownSNPsComplete = 0;
    };
    explicit MultiallelicSummary(const uint64_t* positions) : positions_(positions) {}
    const char* name() const override { return "MultiallelicSummary"; }
    const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
    void update(std::unique_ptr<Evaluation>& slot, const SitePair& pair) const override {
        const SiteSummary& e = pair.eval;
        if (!e.record || (e.mask != SiteSummary::kSnp && e.mask != SiteSummary::kLengthChange)) return;
        Counters& c = countersIn<Counters>(slot);
        const bool snp = e.mask == SiteSummary::kSnp;
        ++(snp ? c.nSNPs : c.nIndels);
        // A mask that is not 0 implies at least one ALT, so what remains after this line has two
        // or more.
        if (e.altCount == 1) return;
        if (!snp) {
            ++c.nMultiIndels;
            return;
        }
        ++c.nMultiSNPs;
        // Copied: the comp record's list reuses the same scratch.
        thread_local std::vector<AlleleText> alleles;
        alleles = alleleList(e);
        // Each ALT is compared with REF on its own: A>G,T adds one transition and one
        // transversion.
        for (size_t k = 1; k < alleles.size(); ++k)
            ++(transitionOf(e.ref, e.refLength, alleles[k].bases, alleles[k].length) ? c.nTi : c.nTv);
        if (pair.comp.record) {
            const std::vector<AlleleText>& comp = alleleList(pair.comp);
            size_t found = 0;
            // Searches the comp ALTs from index 1, so a match with the comp REF does not count.
            // For A>G,T a comp record A>G makes the site partly known and A>G,T makes it
            // completely known; with no ALT found neither counter moves.
            for (size_t k = 1; k < alleles.size(); ++k)
                if (contains(comp, 1, alleles[k])) ++found;
            if (found == alleles.size() - 1)
                ++c.knownSNPsComplete;
            else if (found > 0)
                ++c.knownSNPsPartial;
        }
    }
    void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
        Counters& a = countersIn<Counters>(into);
        const Counters& b = countersOf<Counters>(*from);
        Count* x = &a.nSNPs;
        const Count* y = &b.nSNPs;
        // The 8 is the number of counters from nSNPs on and has to change along with the member
        // list.
        for (int k = 0; k < 8; ++k) x[k] += y[k];
    }
    const std::vector<Column>& columns() const override { return kMultiallelicSummaryColumns; }
    void printRow(FILE* out, const Evaluation& e, int) const override {
        const Counters& c = countersOf<Counters>(e);
        const double p = double(*positions_);
        auto d = [](Count v) { return double(v); };
        fprintf(out, "\t%llu\t%lld\t%lld\t%.5f\t%.3f\t%lld\t%lld\t%.5f\t%.3f", (unsigned long long)*positions_,
                (long long)c.nSNPs, (long long)c.nMultiSNPs, d(c.nMultiSNPs) / nz(p), d(c.nMultiSNPs) / nz(d(c.nSNPs)),
                (long long)c.nIndels, (long long)c.nMultiIndels, d(c.nMultiIndels) / nz(p),
                d(c.nMultiIndels) / nz(d(c.nIndels)));
        // A partly known site counts as known in the novelty rate. With 10 multi-allelic SNP
        // sites, 2 partly and 3 completely known, it is 50.00; with no such site it is 100.00.
        fprintf(out, "\t%lld\t%lld\t%.2f\t%lld\t%lld\t%.2f", (long long)c.nTi, (long long)c.nTv,
                d(c.nTi) / nz(d(c.nTv)), (long long)c.knownSNPsPartial, (long long)c.knownSNPsComplete,
                100 - d(c.knownSNPsPartial + c.knownSNPsComplete) / nz(d(c.nMultiSNPs)) * 100);
    }

private:
    const uint64_t* positions_;
};

// Compares the transition to transversion ratio of the eval side with that of the comp side. The
// sides are counted independently within a pair, from biallelic SNPs, and the counters are created
// by whichever side qualifies first.
class TiTvConcordex : public Concordex::Evaluator {
public:
    struct Counters : Evaluation {
        UCount nTi = 0, nTv = 0, nTiInComp = 0, nTvInComp = 0, nTiDerived = 0, nTvDerived = 0;
    };
    const char* name() const override { return "TiTvConcordex"; }
    const char* description() const override { return "Ti/Tv Concordex"; }
    // Comp records count too, also without an eval record.
    void update(std::unique_ptr<Evaluation>& slot, const SitePair& pair) const override {
        const SiteSummary& e = pair.eval;
        if (e.record && e.mask == SiteSummary::kSnp && e.altCount == 1) {
            Counters& c = countersIn<Counters>(slot);
            ++(transitionOf(e.ref, e.refLength, e.alt, e.altLength) ? c.nTi : c.nTv);
        }
        // The comp record is counted once per dispatched pair, so one record that was matched by
        // two eval records at a position is counted twice.
        const SiteSummary& k = pair.comp;
        if (k.record && k.mask == SiteSummary::kSnp && k.altCount == 1) {
            Counters& c = countersIn<Counters>(slot);
            ++(transitionOf(k.ref, k.refLength, k.alt, k.altLength) ? c.nTiInComp : c.nTvInComp);
        }
    }
    void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
        Counters& a = countersIn<Counters>(into);
        const Counters& b = countersOf<Counters>(*from);
        a.nTi += b.nTi;
        a.nTv += b.nTv;
        a.nTiInComp += b.nTiInComp;
        a.nTvInComp += b.nTvInComp;
        a.nTiDerived += b.nTiDerived;
        a.nTvDerived += b.nTvDerived;
    }
    const std::vector<Column>& columns() const override { return kTiTvConcordexColumns; }
    void printRow(FILE* out, const Evaluation& e, int) const override {
        const Counters& c = countersOf<Counters>(e);
        fprintf(out, "\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f", (unsigned long long)c.nTi,
                (unsigned long long)c.nTv, double(c.nTi) / nz(double(c.nTv)), (unsigned long long)c.nTiInComp,
                (unsigned long long)c.nTvInComp, double(c.nTiInComp) / nz(double(c.nTvInComp)), 0ULL, 0ULL, 0.0);
    }
};

// Treats the comp track as the truth and cross-tabulates the state of both sides. Pairs without a
// comp record are left out, while a comp record without an eval partner is counted as an eval no
// call.
class ValidationReport : public Concordex::Evaluator {
public:
    // The order is part of the logic: printRow() addresses the matrix by number, and the columns
    // of the report follow the same order.
    enum State { kNoCall, kFiltered, kMonomorphic, kPolymorphic };
    struct Counters : Evaluation {
        Count m[4][4] = {};  // [comp state][eval state]
    };
    const char* name() const override { return "ValidationReport"; }
    const char* description() const override {
        return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
    }
    void update(std::unique_ptr<Evaluation>& slot, const SitePair& pair) const override {
        if (!pair.comp.record) return;
        Counters& c = countersIn<Counters>(slot);
        ++c.m[state(pair.comp)][state(pair.eval)];
    }
    void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
        Counters& a = countersIn<Counters>(into);
        const Counters& b = countersOf<Counters>(*from);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) a.m[i][j] += b.m[i][j];
    }
    const std::vector<Column>& columns() const override { return kValidationReportColumns; }
    void printRow(FILE* out, const Evaluation& e, int) const override {
        const auto& m = countersOf<Counters>(e).m;
        // Row 3 holds sites polymorphic in comp and row 2 the monomorphic ones. An eval site that
        // is uncalled, filtered or monomorphic is a false negative in row 3 and a true negative in
        // row 2; only column 3 is a positive call.
        const Count tp = m[3][3], fp = m[2][3], fn = m[3][0] + m[3][1] + m[3][2], tn = m[2][0] + m[2][1] + m[2][2];
        const Count compFiltered = m[1][0] + m[1][1] + m[1][2] + m[1][3];
        Count total = 0;
        for (const auto& row : m)
            for (Count v : row) total += v;
        // `empty` is the result when there is nothing to divide by: sensitivity, specificity and
        // PPV then read 100, and the FDR reads 0. With TP 90, FN 10, FP 5 and TN 45 the four are
        // 90.00, 90.00, 94.74 and 5.26.
        auto percent = [](Count part, Count whole, double empty) {
            return whole <= 0 ? empty : double(part) * 100 / double(whole);
        };
        fprintf(out, "\t%lld\t%lld\t%lld\t%lld\t%lld\t%.2f\t%.2f\t%.2f\t%.2f", (long long)total, (long long)tp,
                (long long)fp, (long long)fn, (long long)tn, percent(tp, tp + fn, 100), percent(tn, tn + fp, 100),
                percent(tp, tp + fp, 100), tp + fp <= 0 ? 0.0 : 100 - percent(tp, tp + fp, 0));
        // Prints the monomorphic row before the polymorphic one, each in the order of the State
        // values, as the column names require.
        for (int i = 2; i <= 3; ++i)
            for (int j = 0; j < 4; ++j) fprintf(out, "\t%lld", (long long)m[i][j]);
        fprintf(out, "\t%lld\t%d", (long long)compFiltered, 0);
    }

private:
    static State state(const SiteSummary& s) {
        // The order of the tests sets the priority. A record without a variant ALT is a no call
        // whatever its filter, and a filtered record stays filtered whatever its genotypes.
        if (!s.record || s.mask == 0) return kNoCall;
        if (!filterPasses(s.record)) return kFiltered;
        // A sites-only record counts as polymorphic.
        const Genotypes& g = genotypesOf(s.record);
        // Monomorphic means that sample columns exist but none has a homozygous variant or
        // heterozygous code. Codes 0, 1 and -1 all leave a site monomorphic.
        return g.sitesOnly || g.homVar + g.het > 0 ? kPolymorphic : kMonomorphic;
    }
};

// Summarises SNPs, indels and structural variants for the whole call set and as an average over
// samples. Records whose mask is kMnp, a mix of classes or 0 are left out.
class VariantSummary : public Concordex::Evaluator {
public:
    enum Type { kSnpType, kIndelType, kSvType };
    struct Entry {
        Count count = 0, known = 0, ti = 0, tv = 0, withDP = 0;
    };
    struct Counters : Evaluation {
        // Entry type + 3 * s: s = 0 the whole call set, s = 1 .. n the
        // record's sample columns.
        std::vector<Entry> entries;
    };
    explicit VariantSummary(const uint64_t* positions) : positions_(positions) {}
    const char* name() const override { return "VariantSummary"; }
    const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
    void update(std::unique_ptr<Evaluation>& slot, const SitePair& pair) const override {
        const SiteSummary& e = pair.eval;
        if (!e.record) return;
        int type;
        if (e.mask == SiteSummary::kSnp)
            type = kSnpType;
        else if (e.mask == SiteSummary::kSymbolic)
            type = kSvType;
        else if (e.mask == SiteSummary::kLengthChange)
            type = isLarge(e) ? kSvType : kIndelType;
        else
            return;
        // Transition 1, transversion 0; -1 when not a biallelic SNP.
        const int ti =
            type == kSnpType && e.altCount == 1 ? int(transitionOf(e.ref, e.refLength, e.alt, e.altLength)) : -1;
        Counters& c = countersIn<Counters>(slot);
        const Genotypes& g = genotypesOf(e.record);
        const std::vector<int8_t>& codes = g.codes;
        // One block of three entries for the whole set plus one block per sample. The table grows
        // when a record has more sample columns than those before it, and earlier counts keep
        // their index.
        const size_t needed = 3 * (codes.size() + 1);
        if (c.entries.size() < needed) c.entries.resize(needed);
        // Taken after the resize, which may move the entries and would leave an earlier reference
        // dangling.
        Entry& all = c.entries[size_t(type)];
        ++all.count;
        if (pair.comp.record) ++all.known;
        if (ti >= 0) {
            // `ti` is 1 or 0 here, so exactly one of the two counters goes up by 1.
            all.ti += ti;
            all.tv += 1 - ti;
        }
        const bool withDP = g.formatHasDP;
        for (size_t s = 0; s < codes.size(); ++s) {
            if (codes[s] == 0 || codes[s] == 1) continue;
            // The type picks the entry within a block and s + 1 the block: an indel in the first
            // sample goes to 1 + 3 = entry 4.
            Entry& sample = c.entries[size_t(type) + 3 * (s + 1)];
            ++sample.count;
            if (withDP) ++sample.withDP;
            if (ti >= 0) {
                sample.ti += ti;
                sample.tv += 1 - ti;
            }
        }
    }
    void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
        // Makes the longer table the target, so the loop below stays within it. Both slots must be
        // filled, which accumulate() ensures by moving a first object instead of merging it. The
        // swap changes the caller's pointers, which is fine as the object left in `from` is then
        // discarded.
        if (countersOf<Counters>(*into).entries.size() < countersOf<Counters>(*from).entries.size())
            std::swap(into, from);
        std::vector<Entry>& a = countersIn<Counters>(into).entries;
        const std::vector<Entry>& b = countersOf<Counters>(*from).entries;
        for (size_t k = 0; k < b.size(); ++k) {
            a[k].count += b[k].count;
            a[k].known += b[k].known;
            a[k].ti += b[k].ti;
            a[k].tv += b[k].tv;
            a[k].withDP += b[k].withDP;
        }
    }
    const std::vector<Column>& columns() const override { return kVariantSummaryColumns; }
    void printRow(FILE* out, const Evaluation& e, int) const override {
        const std::vector<Entry>& entries = countersOf<Counters>(e).entries;
        // Takes the block of the whole set off the count. Five blocks, that is 15 entries, mean 4
        // samples.
        const long long n = (long long)(entries.size() / 3) - 1;
        Count snpSum = 0, indelSum = 0, svSum = 0, snpDP = 0, indelDP = 0;
        double titvSum = 0;
        // `known` is kept for the whole set alone, so the novelty rates come from block 0. The
        // ratio per sample is the mean of the samples' own ratios, not the ratio of the summed
        // counts.
        for (long long s = 1; s <= n; ++s) {
            const Entry* sample = &entries[size_t(3 * s)];
            snpSum += sample[kSnpType].count;
            indelSum += sample[kIndelType].count;
            svSum += sample[kSvType].count;
            snpDP += sample[kSnpType].withDP;
            indelDP += sample[kIndelType].withDP;
            titvSum += double(sample[kSnpType].ti) / nz(double(sample[kSnpType].tv));
        }
        // With no record of the type the rate is given as 100. Otherwise it is the share without a
        // comp record: 30 known out of 40 give 25.00.
        auto novelty = [&entries](int type) {
            const Entry& all = entries[size_t(type)];
            return all.count == 0 ? 100.0 : 100 - double(all.known) / double(all.count) * 100;
        };
        // Every object holds the whole set and at least one sample.
        const long long n1 = n > 0 ? n : 1;
        // The counts per sample use integer division and drop the fraction: 7 SNPs over 2 samples
        // print as 3. The depth columns are averages of the number of variants whose FORMAT has
        // the DP text, and keep one decimal.
        fprintf(out, "\t%lld\t%llu\t%lld\t%.2f\t%.2f\t%lld\t%.2f\t%.1f", n, (unsigned long long)*positions_,
                (long long)entries[kSnpType].count, double(entries[kSnpType].ti) / nz(double(entries[kSnpType].tv)),
                novelty(kSnpType), (long long)(snpSum / n1), titvSum / double(n1), double(snpDP) / double(n1));
        fprintf(out, "\t%lld\t%.2f\t%lld\t%.1f\t%lld\t%.2f\t%lld", (long long)entries[kIndelType].count,
                novelty(kIndelType), (long long)(indelSum / n1), double(indelDP) / double(n1),
                (long long)entries[kSvType].count, novelty(kSvType), (long long)(svSum / n1));
    }

private:
    // An indel counts as a structural variant when an ALT changes the length
    // by more than 50 bases (its one ALT, or any ALT of a multi-allelic one).
    static bool isLarge(const SiteSummary& e) {
        constexpr int kSvLength = 50;
        // The comparison is strict: a change of exactly 50 bases is still an indel, and one of 51
        // is a structural variant.
        if (e.altCount == 1) return std::abs(e.altLength - e.refLength) > kSvLength;
        const std::vector<AlleleText>& alleles = alleleList(e);
        for (size_t k = 1; k < alleles.size(); ++k)
            if (std::abs(alleles[k].length - e.refLength) > kSvLength) return true;
        return false;
    }

    const uint64_t* positions_;
};

}  // namespace

// ---- the algo ----

Concordex::Concordex(AlgoContext* ctx, int argc, char** argv)
    : Algo(ctx, argv[0]), accumulated_(std::make_unique<Result>()) {
    // The maps sort the tracks by name, and the track numbers follow from that order rather than
    // from the command line. The checks on the files run inside the option handlers, before the
    // tracks are numbered.
    modeMask = modeBit(TRAVERSAL_MODE);

    // Name -> path: each kind in name order, a repeated name keeps its last
    // path.
    std::map<std::string, std::string> evals, comps;
    std::set<std::string> knownNames;
    std::string pendingName;
    bool named = false;

    // A contig the reference lacks is an error for the call sets compared,
    // not for the sites that only mark records as known.
    auto checked = [this](const char* path, bool missingIsError) {
        if (!checkVcfContigs(this->ctx->reference, path, missingIsError))
            throw std::invalid_argument(name + ": Contigs in vcf " + path + " are not compatible with reference");
    };

    AlgoOptions options;
    options
        .custom("dbsnp", 1, "dbSNP file",
                [&](const char* arg) {
                    comps["dbsnp"] = arg;
                    checked(arg, false);
                })
        .letter('d')
        .readsFile()
        .custom("known", 1, "Known variants file",
                [&](const char* arg) {
                    knownNames.insert(arg);
                    checked(arg, false);
                })
        .letter('k')
        .readsFile()
        .custom("comp", 1, "Comparison file",
                [&](const char* arg) {
                    // The name stays set after it has been used. Comp and eval tracks have
                    // separate maps, so one name may serve a file of each kind, while a second
                    // comp file under the same name replaces the first.
                    comps[named ? pendingName : "comp"] = arg;
                    checked(arg, true);
                })
        .readsFile()
        .custom("eval", 1, "Evaluation file (required)",
                [&](const char* arg) {
                    evals[named ? pendingName : "eval"] = arg;
                    checked(arg, true);
                })
        .readsFile()
        .custom("name", 1, "Track name for the next comp or eval file",
                [&](const char* arg) {
                    pendingName = arg;
                    named = true;
                })
        .usage(kConcordexUsage);
    // On this early return outputPath_ stays empty, which close() takes as having no report to
    // write.
    if (!options.parse(*this, argc, argv)) return;

    if (!ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));
    outputPath_ = options.args().front();
    if (evals.empty()) throw std::invalid_argument(name + ": no evaluation track");
    for (const auto& [trackName, path] : comps) {
        // The size before the push is the number this track is about to get. Novelty looks these
        // numbers up, and they must match the order of compPaths_ and therefore of compCaches_.
        if (knownNames.count(trackName)) knownComps_.insert(int(compNames_.size()));
        compNames_.push_back(trackName);
        compPaths_.push_back(path);
    }
    for (const auto& [trackName, path] : evals) {
        evalNames_.push_back(trackName);
        evalPaths_.push_back(path);
    }
    for (const std::string& path : evalPaths_) evalCaches_.push_back(std::make_unique<VCFCache>(path.c_str()));
    for (const std::string& path : compPaths_) compCaches_.push_back(std::make_unique<VCFCache>(path.c_str()));
}

Concordex::~Concordex() = default;

// The position in this list is the evaluator's number within a block of slots and also the order
// of the tables in the report. The pointer to the position total requires accumulated_ to stay the
// same object as long as the evaluators live.
std::vector<std::unique_ptr<Concordex::Evaluator>> Concordex::makeEvaluators() {
    const uint64_t* positions = &accumulated_->positions;
    std::vector<std::unique_ptr<Evaluator>> out;
    out.push_back(std::make_unique<CompOverlap>());
    out.push_back(std::make_unique<CountVariants>(positions));
    out.push_back(std::make_unique<IndelLengthHistogram>());
    out.push_back(std::make_unique<IndelSummary>());
    out.push_back(std::make_unique<MultiallelicSummary>(positions));
    out.push_back(std::make_unique<TiTvConcordex>());
    out.push_back(std::make_unique<ValidationReport>());
    out.push_back(std::make_unique<VariantSummary>(positions));
    return out;
}

void Concordex::open() {
    if (ctx->mode == HELP_MODE) return;
    evaluators_ = makeEvaluators();
    // Forces the list to the stride used in the slot index. A list shorter than kEvaluatorCount
    // would be padded with null pointers, which dispatch() and writeReport() skip.
    evaluators_.resize(kEvaluatorCount);
    // The order of the stratifiers fixes the report columns and the index of a combination, in
    // which the last one varies fastest.
    stratifiers_.clear();
    stratifiers_.push_back(std::make_unique<CompRod>(compNames_));
    stratifiers_.push_back(std::make_unique<EvalRod>(evalNames_));
    stratifiers_.push_back(std::make_unique<JexlExpression>());
    stratifiers_.push_back(std::make_unique<Novelty>(knownComps_));
    strataNames_.clear();
    // The table has one slot per combination and evaluator. With 2 comp tracks, 1 eval track, 1
    // expression and 3 novelty strata there are 6 combinations, hence 6 * kEvaluatorCount slots.
    // The slots start out null.
    slotCount_ = kEvaluatorCount;
    for (const auto& s : stratifiers_) {
        // strata() must return as many names as classify() marks bits: dispatch() builds the index
        // from the bit counts and writeReport() takes it apart by the name counts.
        strataNames_.push_back(s->strata());
        slotCount_ *= strataNames_.back().size();
    }
    accumulated_->slots.clear();
    accumulated_->slots.resize(slotCount_);
}

void Concordex::close() {
    if (ctx->mode != HELP_MODE && !outputPath_.empty()) {
        // The run takes a file it created back when it fails.
        std::unique_ptr<FILE, FileCloser> out(fopenCreated(outputPath_));
        if (!out) {
            // Saved at once, because the calls that build and print the message may change errno.
            const int err = errno;
            printMessage("%s: %s\n", displayName(outputPath_).c_str(), strerror(err));
            throw std::invalid_argument(name + ": failed to open output file");
        }
        writeReport(out.get());
        // release() hands the stream over, so it is not closed a second time by the unique_ptr.
        // The result is checked because buffered output may fail to reach the disk only at this
        // point.
        if (int err = closeWritten(out.release()))
            throw std::runtime_error(
                errorMessage("%s: Failed to close file %s: %s\n", name.c_str(), outputPath_.c_str(), strerror(err)));
    }
    evalCaches_.clear();
    compCaches_.clear();
}

void Concordex::writeReport(FILE* out) const {
    const size_t stratifierCount = stratifiers_.size();
    size_t combinations = 1;
    for (const auto& strata : strataNames_) combinations *= strata.size();
    // Without stratifiers the empty product would be 1, and the loops below would read slots that
    // were not set up.
    if (stratifierCount == 0) combinations = 0;
    const auto& slots = accumulated_->slots;
    std::vector<const std::string*> strata(stratifierCount);

    fprintf(out, "#:GATKReport.v1.1:%zu\n", size_t(kEvaluatorCount));
    for (size_t e = 0; e < evaluators_.size(); ++e) {
        if (!evaluators_[e]) continue;
        const Evaluator& evaluator = *evaluators_[e];
        const std::vector<Column>& columns = evaluator.columns();
        // The number of rows stands in the table header, ahead of the rows, so the filled slots
        // are counted in a pass of their own. The test must agree with the one in the printing
        // loop.
        long long rows = 0;
        for (size_t k = 0; k < combinations; ++k)
            if (slots[k * kEvaluatorCount + e]) rows += evaluator.rowCount();
        // The column count is one more than strata and values together, for the leading column
        // with the evaluator's name. The loop up to and including stratifierCount writes the
        // formats of the same columns.
        fprintf(out, "#:GATKTable:%d:%lld:", int(stratifierCount + columns.size() + 1), rows);
        for (size_t s = 0; s <= stratifierCount; ++s) fputs("%s:", out);
        for (const Column& column : columns) fprintf(out, "%s:", column.format);
        fputs(";\n", out);
        fprintf(out, "#:GATKTable:%s:%s\n", evaluator.name(), evaluator.description());
        fputs(evaluator.name(), out);
        for (const auto& stratifier : stratifiers_) fprintf(out, "\t%s", stratifier->name());
        for (const Column& column : columns) fprintf(out, "\t%s", column.name);
        fputc('\n', out);
        for (size_t k = 0; k < combinations; ++k) {
            const Evaluation* counters = slots[k * kEvaluatorCount + e].get();
            if (!counters) continue;
            // Mixed radix, the last stratifier fastest.
            for (size_t s = stratifierCount, rest = k; s-- > 0;) {
                // Undoes the index built in dispatch(). With strata counts 2, 1, 1 and 3, index 4
                // gives 4 % 3 = 1, "known", and leaves 1; the two single strata give 0, and 1 % 2
                // = 1 is the second comp track.
                strata[s] = &strataNames_[s][rest % strataNames_[s].size()];
                rest /= strataNames_[s].size();
            }
            for (int row = 0; row < evaluator.rowCount(); ++row) {
                fputs(evaluator.name(), out);
                for (const std::string* stratum : strata) fprintf(out, "\t%s", stratum->c_str());
                evaluator.printRow(out, *counters, row);
                fputc('\n', out);
            }
        }
        fputc('\n', out);
    }
}

Algo::Engine* Concordex::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// Takes ownership of the shard's result and frees it on return. The counters are merged slot by
// slot, so both tables have to use the layout set up by open().
void Concordex::accumulate(const Shard*, Algo::Result* base) {
    if (!base) return;
    std::unique_ptr<Result> shard(static_cast<Result*>(base));
    accumulated_->positions += shard->positions;
    const size_t n = std::min(shard->slots.size(), accumulated_->slots.size());
    for (size_t slot = 0; slot < n; ++slot) {
        std::unique_ptr<Evaluation>& from = shard->slots[slot];
        if (!from) continue;
        std::unique_ptr<Evaluation>& into = accumulated_->slots[slot];
        // The first object for a slot is moved in whole, which spares a merge into zeros and gives
        // merge() two filled slots whenever it is called. The remainder of the slot index names
        // the evaluator that knows the type.
        if (!into)
            into = std::move(from);
        else
            evaluators_[slot % kEvaluatorCount]->merge(into, from);
    }
}

// Updates the evaluators for each combination of marked strata. It is const and writes to the
// caller's slots and bits and to the per-thread memo, so engines can share one owner while keeping
// counters of their own.
void Concordex::dispatch(const SitePair& pair, std::vector<std::unique_ptr<Evaluation>>& slots,
                         std::vector<std::vector<bool>>& bits) const {
    forgetGenotypes();
    const size_t k = stratifiers_.size();
    bits.resize(k);
    for (size_t s = 0; s < k; ++s) {
        stratifiers_[s]->classify(pair, bits[s]);
        // Without a marked stratum there is no combination to count under, so the pair is dropped
        // here, which also lets the code below rely on finding a mark.
        if (std::find(bits[s].begin(), bits[s].end(), true) == bits[s].end()) return;
    }
    // An odometer over the marked strata, the last stratifier turning
    // fastest, so combinations come in increasing index.
    size_t chosen[8] = {};
    for (size_t s = 0; s < k; ++s)
        chosen[s] = size_t(std::find(bits[s].begin(), bits[s].end(), true) - bits[s].begin());
    for (;;) {
        size_t combination = 0;
        // For the second of 2 comp tracks, one eval track and a known site, the choices are 1, 0,
        // 0, 0 and then 1, 0, 0, 1. The index is 3 and then 4, so the pair counts under "all" and
        // "known".
        for (size_t s = 0; s < k; ++s) combination = combination * bits[s].size() + chosen[s];
        for (size_t e = 0; e < evaluators_.size(); ++e)
            if (evaluators_[e]) evaluators_[e]->update(slots[combination * kEvaluatorCount + e], pair);
        size_t s = k;
        while (s > 0) {
            --s;
            // Moves the last position on to its next mark. If there is none, it returns to its
            // first mark and the position to its left moves on; when the leftmost one wraps, the
            // combinations are exhausted.
            const auto next = std::find(bits[s].begin() + ptrdiff_t(chosen[s]) + 1, bits[s].end(), true);
            if (next != bits[s].end()) {
                chosen[s] = size_t(next - bits[s].begin());
                break;
            }
            chosen[s] = size_t(std::find(bits[s].begin(), bits[s].end(), true) - bits[s].begin());
            if (s == 0) return;
        }
    }
}

static TemplateAlgoBuilder<Concordex> concordexBuilder("Concordex", "__INTERNAL__");

// ---- the engine ----

Concordex::Engine::Engine(AlgoContext* ctx, Concordex* algo) : Algo::Engine(ctx, algo), owner_(algo) {
    // An engine gets its own caches, built from the owner's in the same order, so an index here is
    // the same track number as in the owner's name lists.
    for (const auto& cache : algo->evalCaches_)
        evalCaches_.push_back(std::make_unique<VCFCache>(*cache, ctx->reference));
    for (const auto& cache : algo->compCaches_)
        compCaches_.push_back(std::make_unique<VCFCache>(*cache, ctx->reference));
}

Concordex::Engine::~Engine() = default;

void Concordex::Engine::start() {
    Algo::Engine::start();
    for (auto& cache : evalCaches_) cache->setContig(ctx->shard.contig);
    for (auto& cache : compCaches_) cache->setContig(ctx->shard.contig);
    positions_ = 0;
    // Each shard starts with empty counters, in a table as long as the owner's. open() must have
    // set slotCount_ by then.
    slots_.clear();
    slots_.resize(owner_->slotCount_);
}

// Turns the records that start in the window into entries with one side filled. The other side has
// track -1, which matches no track, until evaluatePosition() sets it.
void Concordex::Engine::fetch(uint32_t from, uint32_t to, std::vector<std::unique_ptr<VCFCache>>& caches, bool eval) {
    for (size_t track = 0; track < caches.size(); ++track) {
        events_.clear();
        caches[track]->advance(from, to);
        caches[track]->query(from, to, events_);
        for (const VCFCache::Event* event : events_) {
            // A record is counted in the window where it starts only.
            if (event->start < 0 || uint32_t(event->start) < from || uint32_t(event->start) >= to) continue;
            // A GT naming an allele the record lacks ends the run here,
            // where the record's file is known.
            forEachVcfSampleColumn(*event, [&](std::string_view column) {
                genotypeCode(DataPlace(*caches[track], *event), *event, column, genotypeScratch_);
            });
            Entry& entry = entries_.emplace_back();
            entry.pos = uint32_t(event->start);
            entry.isEval = eval;
            if (eval) {
                entry.pair.eval = SiteSummary::of(event, int(track));
                entry.pair.comp = SiteSummary::empty(-1);
            } else {
                entry.pair.eval = SiteSummary::empty(-1);
                entry.pair.comp = SiteSummary::of(event, int(track));
            }
        }
    }
}

void Concordex::Engine::step(uint32_t from, uint32_t to) {
    // No reads are needed.
    needFrom = to;
    // The entries point at records held by the caches, so they are dropped before the caches move
    // to the next window.
    entries_.clear();
    {
        static ProfileCounters* const timer = ProfileTimer::lookup("fetch");
        ProfileTimer t(timer);
        fetch(from, to, evalCaches_, true);
        fetch(from, to, compCaches_, false);
        // Eval entries were appended before comp entries, each kind in track
        // and file order; a stable sort by start keeps that order within a
        // position.
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.pos < b.pos; });
    }
    {
        static ProfileCounters* const timer = ProfileTimer::lookup("eval");
        ProfileTimer t(timer);
        for (size_t begin = 0; begin < entries_.size();) {
            // `end` runs to the first entry with another start, so each group holds all records of
            // one position, eval entries first.
            size_t end = begin + 1;
            while (end < entries_.size() && entries_[end].pos == entries_[begin].pos) ++end;
            evaluatePosition(begin, end);
            begin = end;
        }
    }
    // Counts the whole half-open window, including positions without a record. The sum over the
    // shards becomes the position total behind the rates per position.
    positions_ += to - from;
}

// Pairs the records of one position separately for each eval and comp track. The links are rebuilt
// for each track pair, then the eval records are dispatched, then the comp records that no eval
// record matched. A position with an eval A>G and comp records A>T and A>G in one track yields one
// pair, A>G with A>G.
void Concordex::Engine::evaluatePosition(size_t begin, size_t end) {
    size_t compBegin = begin;
    while (compBegin < end && entries_[compBegin].isEval) ++compBegin;
    const int evalTracks = int(evalCaches_.size()), compTracks = int(compCaches_.size());
    for (int i = 0; i < evalTracks; ++i) {
        for (int j = 0; j < compTracks; ++j) {
            for (size_t c = compBegin; c < end; ++c)
                if (entries_[c].pair.comp.track == j) entries_[c].pair.eval = SiteSummary::empty(i);
            for (size_t e = begin; e < compBegin; ++e) {
                SitePair& pair = entries_[e].pair;
                if (pair.eval.track != i) continue;
                // The empty summary carries track j, so an eval record without a partner is still
                // counted under this comp track, as a novel one.
                pair.comp = SiteSummary::empty(j);
                bool exact = false;
                for (size_t c = compBegin; c < end; ++c) {
                    SitePair& other = entries_[c].pair;
                    if (other.comp.track != j) continue;
                    const int kind = siteMatchKind(pair.eval, other.comp);
                    // Different variant classes at one position do not pair up. Eval A>G and comp
                    // A>AT are dispatched as two pairs, each with the other side empty.
                    if (kind == 0) continue;
                    // The first exact match, else the first match.
                    if ((kind == 2 && !exact) || !pair.comp.record) pair.comp = other.comp;
                    if (kind == 2) exact = true;
                    // Set for a match of either kind, even if the eval record prefers another
                    // partner. The comp record then counts as seen and is not dispatched on its
                    // own as missed by the eval track.
                    other.eval = pair.eval;
                }
            }
            for (size_t e = begin; e < compBegin; ++e)
                if (entries_[e].pair.eval.track == i) owner_->dispatch(entries_[e].pair, slots_, bits_);
            for (size_t c = compBegin; c < end; ++c) {
                // Comp records left without an eval partner. They still matter to ValidationReport
                // and TiTvConcordex; the evaluators that need an eval record return at once.
                const SitePair& pair = entries_[c].pair;
                if (pair.comp.track == j && !pair.eval.record) owner_->dispatch(pair, slots_, bits_);
            }
        }
    }
}

Algo::Result* Concordex::Engine::stop() {
    // Ownership passes with the returned pointer, and accumulate() frees the object. The engine's
    // own table is emptied explicitly, since a moved-from vector has no guaranteed content.
    auto* result = new Result;
    result->positions = positions_;
    result->slots = std::move(slots_);
    slots_.clear();
    positions_ = 0;
    return result;
}
