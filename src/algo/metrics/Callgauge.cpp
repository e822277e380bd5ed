/*
 * Counts the records of a call set by variant class, by whether dbSNP knows the site and by which
 * samples carry them, then writes a one-row summary and a per-sample table. The constructor checks
 * the inputs and fixes the sample order, and open() creates the files and sizes the per-sample
 * records. An engine works on one shard: start() zeroes its counts, step() matches the calls of a
 * window against dbSNP events and passes them to countVariant(), and stop() hands the counts over
 * as a Result. accumulate() sums the Results into the algo's own records. Ratios cannot be summed,
 * so close() derives them after the last merge and before it writes.
 */
#include "algo/metrics/Callgauge.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/DataReader.h"
#include "algo/VcfFields.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "base/StringUtils.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

const char kCallgaugeUsage[] =
    "Usage for %s:\n  olvex -r reference.fa [olvex_options] \\\n"
    "         --algo %s --vcf|-v calls.vcf.gz --dbsnp|-d dbsnp.vcf.gz output_prefix\n\n";

// The names stand in the order in which summaryLine() appends its cells, so a column added here
// needs its cell at the same place there. The closing tab matches the tab after the last cell.
const char kSummaryHeader[] =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
    "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
    "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
    "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS\t";

// The sample columns of a record: from the first to the line's end, split
// at tabs; one empty column when there is none.
template <class Fn>
void forEachSampleColumn(const VCFCache::Event& event, Fn&& fn) {
    const char* at = event.column(VCFCache::Event::SAMPLES);
    for (;;) {
        const char* tab = strchr(at, '\t');
        const char* end = tab ? tab : at + strlen(at);
        fn(at, end);
        // The test comes after the call, so an empty column text still yields one call with an
        // empty range.
        if (!tab) return;
        at = tab + 1;
    }
}

// A breakend joins its bases to a mate position written t[p[, t]p], ]p]t or
// [p[t: one kind of bracket, twice.
bool isBreakend(const std::string& allele) { return allele.find_first_of("[]") != std::string::npos; }

bool isSymbolic(const std::string& allele) {
    const size_t n = allele.size();
    // Three characters are the least that hold something between the marks: "<A>" and ".A." pass,
    // "<>" and ".." do not.
    if (n >= 3 && ((allele[0] == '<' && allele[n - 1] == '>') || (allele[0] == '.' && allele[n - 1] == '.')))
        return true;
    return isBreakend(allele);
}

bool isTransition(const std::string& ref, const std::string& alt) {
    if (ref.size() != 1 || alt.size() != 1) return false;
    // The detour through uint8_t keeps toupper defined for characters above 127, and the
    // upper-casing makes a>G a transition just like A>G.
    const char a = char(toupper(uint8_t(ref[0]))), b = char(toupper(uint8_t(alt[0])));
    return (a == 'A' && b == 'G') || (a == 'G' && b == 'A') || (a == 'C' && b == 'T') || (a == 'T' && b == 'C');
}

// A value as a default-state text stream prints it: six significant digits,
// exponent form below 1e-4 or from 1e6 on, no trailing zeros.
void appendValue(std::string& out, double v) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%g\t", v);
    out += buffer;
}

void appendValue(std::string& out, int64_t v) {
    out += std::to_string(v);
    out += '\t';
}

}  // namespace

// The result is a set of bits, not one class. REF A with ALT G,T gives kEventSnp alone, while ALT
// G,AT gives 1 | 2 = 3, which equals no single class and so fails the equality tests in
// countVariant() and step().
int classifyEventAlleles(const VCFCache::Event& event, std::vector<std::string>& alleles) {
    alleles.clear();
    const std::string ref = event.column(VCFCache::Event::REF);
    const char* at = event.column(VCFCache::Event::ALT);
    for (;;) {
        const char* comma = strchr(at, ',');
        // Pieces are stored before the loop below filters them, so alleles.size() also counts a
        // "." or a copy of REF. An ALT of "G,." has two entries though one contributes to the
        // class.
        alleles.emplace_back(at, comma ? comma : at + strlen(at));
        if (!comma) break;
        at = comma + 1;
    }
    int bits = 0;
    for (const std::string& allele : alleles) {
        if (allele == "." || allele == ref) continue;
        // Tested ahead of the lengths, because "<DEL>" against a one-base REF would otherwise pass
        // for an indel.
        if (isSymbolic(allele))
            bits |= kEventSymbolic;
        else if (allele.size() == ref.size())
            bits |= ref.size() == 1 ? kEventSnp : kEventMnp;
        else
            bits |= kEventIndel;
    }
    return bits;
}

std::vector<int> parseGenotypes(const DataPlace& at, const VCFCache::Event& event) {
    std::vector<int> codes;
    VcfGenotype genotype;
    forEachSampleColumn(event, [&](const char* begin, const char* end) {
        // Every allele is "." or one of the record's, whatever the ploidy;
        // the first two decide the code, and a haploid call counts as none.
        readVcfSampleGenotype(at, event, std::string_view(begin, size_t(end - begin)), genotype);
        const std::vector<int>& a = genotype.alleles;
        // Allele pair 0,0 gives kHomRef, 1,1 gives kHomVar, and both 0,1 and 1,2 give kHet: a het
        // need not contain the reference allele.
        if (a.size() < 2 || a[0] < 0 || a[1] < 0)
            codes.push_back(kNoCall);
        else if (a[0] == a[1])
            codes.push_back(a[0] == 0 ? kHomRef : kHomVar);
        else
            codes.push_back(kHet);
    });
    return codes;
}

std::vector<std::vector<int64_t>> parseAlleleDepths(const DataPlace& at, const VCFCache::Event& event) {
    std::vector<std::vector<int64_t>> depths;
    std::vector<long long> values;
    forEachSampleColumn(event, [&](const char* begin, const char* end) {
        // The entry is added before the early returns, so a sample without depths keeps an empty
        // list and depths[i] still belongs to sample column i.
        std::vector<int64_t>& out = depths.emplace_back();
        // The length test keeps the comparison inside this column. As a prefix test it also drops
        // "./.:3,4", whose depths follow a missing genotype.
        if (end - begin >= 3 && strncmp(begin, "./.", 3) == 0) return;
        if (!readVcfSampleAlleleDepths(at, event, std::string_view(begin, size_t(end - begin)), values)) return;
        // "." (no depth given) counts nothing.
        for (long long v : values) out.push_back(v < 0 ? 0 : v);
    });
    return depths;
}

// ---- the counts ----

void Callgauge::Metrics::add(const Metrics& o, bool withGenotypeCounts) {
    // Raw counts are summed and derived values left alone, which lets shards be merged in whatever
    // order they arrive.
    totalSnps += o.totalSnps;
    numInDbSnp += o.numInDbSnp;
    filteredSnps += o.filteredSnps;
    totalIndels += o.totalIndels;
    filteredIndels += o.filteredIndels;
    numInDbSnpIndels += o.numInDbSnpIndels;
    totalMultiallelicSnps += o.totalMultiallelicSnps;
    numInDbSnpMultiallelic += o.numInDbSnpMultiallelic;
    totalComplexIndels += o.totalComplexIndels;
    numInDbSnpComplexIndels += o.numInDbSnpComplexIndels;
    numSingletons += o.numSingletons;
    refAlleleDepth += o.refAlleleDepth;
    altAlleleDepth += o.altAlleleDepth;
    novelDeletions += o.novelDeletions;
    novelInsertions += o.novelInsertions;
    novelTransitions += o.novelTransitions;
    novelTransversions += o.novelTransversions;
    dbsnpDeletions += o.dbsnpDeletions;
    dbsnpInsertions += o.dbsnpInsertions;
    dbsnpTransitions += o.dbsnpTransitions;
    dbsnpTransversions += o.dbsnpTransversions;
    // The call set's record is merged with false: countVariant() raises the two genotype counts in
    // sample records and not in the summary.
    if (!withGenotypeCounts) return;
    hetCount += o.hetCount;
    homVarCount += o.homVarCount;
}

// Belongs after the last add(), since it reads the totals as they stand and does not follow later
// additions.
void Callgauge::Metrics::finalize() {
    novelSnps = totalSnps - numInDbSnp;
    // A fraction and not a percentage, despite the PCT in the column name: 90 known of 100 SNPs
    // gives 0.9.
    if (totalSnps > 0) pctDbsnp = float(numInDbSnp) / float(totalSnps);
    // The reference share of the depth at het sites: depths of 60 and 40 give 0.6, and 0.5 means
    // no bias.
    if (refAlleleDepth + altAlleleDepth > 0)
        snpReferenceBias = double(refAlleleDepth) / double(refAlleleDepth + altAlleleDepth);
    if (dbsnpTransversions > 0) dbsnpTitv = double(dbsnpTransitions) / double(dbsnpTransversions);
    if (novelTransversions > 0) novelTitv = double(novelTransitions) / double(novelTransversions);
    // Divides in double and narrows the quotient, whereas pctDbsnp converts both counts to float
    // first.
    if (totalIndels > 0) pctDbsnpIndels = float(double(numInDbSnpIndels) / double(totalIndels));
    novelIndels = totalIndels - numInDbSnpIndels;
    if (dbsnpDeletions > 0) dbsnpInsDelRatio = double(dbsnpInsertions) / double(dbsnpDeletions);
    if (novelDeletions > 0) novelInsDelRatio = double(novelInsertions) / double(novelDeletions);
}

void Callgauge::Metrics::summaryLine(std::string& out) const {
    appendValue(out, totalSnps);
    appendValue(out, numInDbSnp);
    appendValue(out, novelSnps);
    appendValue(out, filteredSnps);
    appendValue(out, double(pctDbsnp));
    appendValue(out, dbsnpTitv);
    appendValue(out, novelTitv);
    appendValue(out, totalIndels);
    appendValue(out, novelIndels);
    appendValue(out, filteredIndels);
    appendValue(out, double(pctDbsnpIndels));
    appendValue(out, numInDbSnpIndels);
    appendValue(out, dbsnpInsDelRatio);
    appendValue(out, novelInsDelRatio);
    // The multi-allelic and complex counts are doubles and take the %g overload, so 1234567 prints
    // as 1.23457e+06 where an int64_t count prints in full.
    appendValue(out, totalMultiallelicSnps);
    appendValue(out, numInDbSnpMultiallelic);
    appendValue(out, totalComplexIndels);
    appendValue(out, numInDbSnpComplexIndels);
    appendValue(out, snpReferenceBias);
    appendValue(out, numSingletons);
}

void Callgauge::Metrics::detailLine(std::string& out, const std::string& sample) const {
    out += sample;
    out += '\t';
    // close() sets this ratio itself after finalize(), so a row built earlier would show 0.
    appendValue(out, hetHomvarRatio);
    summaryLine(out);
}

// ---- the algo ----

Callgauge::Callgauge(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = 1;
    // Makes the handler for both VCF options. The inner lambda keeps a reference to `target`,
    // which stays valid after this one returns because the arguments passed are members. The path
    // is stored before the contig check, which throws on a mismatch.
    auto vcfOption = [this](std::string& target) {
        return [this, &target](const char* arg) {
            target = arg;
            if (!checkVcfContigs(this->ctx->reference, arg, false))
                throw std::invalid_argument(name + ": Contigs in vcf " + arg + " are not compatible with reference");
        };
    };
    AlgoOptions options;
    options.custom("dbsnp", 1, "dbSNP file", vcfOption(dbsnpPath))
        .letter('d')
        .readsFile()
        .custom("vcf", 1, "Input VCF file for analysis", vcfOption(callsPath))
        .letter('v')
        .readsFile()
        .usage(kCallgaugeUsage);
    // On this return the paths, caches and sample list stay empty, and open() leaves early in help
    // mode.
    if (!options.parse(*this, argc, argv)) return;
    const std::string commandLine = metricsCommandLine(*this, argc, argv);
    if (!ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));

    const std::string prefix = options.args().front();
    summaryPath = prefix + ".variant_calling_summary_metrics";
    detailPath = prefix + ".variant_calling_detail_metrics";
    outputPaths = {summaryPath, detailPath};
    // Both paths are tested before the VCFs are opened, so an output problem shows up ahead of the
    // long traversal.
    for (const std::string* path : {&summaryPath, &detailPath}) {
        const std::string problem = metricsPathProblem(*path);
        if (!problem.empty()) throw std::invalid_argument(name + ": cannot open file " + *path + ", " + problem);
    }
    firstLine = commandLine;
    if (dbsnpPath.empty()) throw std::invalid_argument(name + ": no reference dbSNP file");
    if (callsPath.empty()) throw std::invalid_argument(name + ": no vcf file for analysis");
    calls = std::make_unique<VCFCache>(callsPath.c_str());
    dbsnp = std::make_unique<VCFCache>(dbsnpPath.c_str());
    // The header's sample order fixes the index shared by `samples`, `perSample`, the engines'
    // records and the genotype codes of a record.
    VCFHeader header;
    calls->readHeader(header);
    samples = header.samples;
}

Callgauge::~Callgauge() = default;

void Callgauge::open() {
    if (ctx->mode == HELP_MODE) return;
    // accumulate() stops at perSample.size(), so without this sizing the per-sample counts would
    // be dropped.
    perSample.assign(samples.size(), Metrics());
    for (auto [path, file] : {std::pair{&summaryPath, &summaryFile}, std::pair{&detailPath, &detailFile}}) {
        try {
            *file = openMetricsFile(*path);
        } catch (const std::invalid_argument& e) {
            // Rethrown to put the algo name in front of the text.
            throw std::invalid_argument(name + ": " + e.what());
        }
        fputs(firstLine.c_str(), file->get());
        fputc('\n', file->get());
    }
}

Algo::Engine* Callgauge::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// Takes ownership of the result and frees it on return; null is ignored. The cast relies on the
// result coming from this algo's own Engine::stop(). No lock is taken, so calls must not overlap.
void Callgauge::accumulate(const Shard*, Algo::Result* base) {
    if (!base) return;
    std::unique_ptr<Result> result(static_cast<Result*>(base));
    summary.add(result->summary, false);
    for (size_t i = 0; i < perSample.size() && i < result->samples.size(); ++i)
        perSample[i].add(result->samples[i], true);
}

void Callgauge::close() {
    summary.finalize();
    for (Metrics& m : perSample) {
        m.finalize();
        // 30 het and 20 hom-var records give 1.5. Without a hom-var record the ratio stays 0,
        // however many hets there are.
        if (m.homVarCount > 0) m.hetHomvarRatio = double(m.hetCount) / double(m.homVarCount);
    }
    if (summaryFile) {
        std::string text = std::string(kSummaryHeader) + "\n";
        summary.summaryLine(text);
        // The first line feed ends the row and the second leaves a blank line, as the detail table
        // also has after its last sample.
        text += "\n\n";
        fputs(text.c_str(), summaryFile.get());
        closeMetricsFile(name, summaryPath, summaryFile);
    }
    if (detailFile) {
        std::string text = std::string("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t") + kSummaryHeader + "\n";
        for (size_t i = 0; i < perSample.size(); ++i) {
            perSample[i].detailLine(text, samples[i]);
            text += '\n';
        }
        text += '\n';
        fputs(text.c_str(), detailFile.get());
        closeMetricsFile(name, detailPath, detailFile);
    }
    calls.reset();
    dbsnp.reset();
}

// ---- the engine ----

Callgauge::Engine::Engine(AlgoContext* ctx, Callgauge* algo)
    : Algo::Engine(ctx, algo),
      owner(algo),
      calls_(*algo->calls, ctx->reference),
      dbsnp_(*algo->dbsnp, ctx->reference) {}

void Callgauge::Engine::start() {
    Algo::Engine::start();
    calls_.setContig(ctx->shard.contig);
    dbsnp_.setContig(ctx->shard.contig);
    summary_ = Metrics();
    // stop() moves this vector away, so it has to be rebuilt for the next shard.
    samples_.assign(owner->samples.size(), Metrics());
}

void Callgauge::Engine::step(uint32_t from, uint32_t to) {
    callEvents_.clear();
    dbsnpEvents_.clear();
    calls_.advance(from, to);
    calls_.query(from, to, callEvents_);
    // A window without calls needs no dbSNP lookup, which saves reading the known sites there.
    if (callEvents_.empty()) return;
    dbsnp_.advance(from, to);
    dbsnp_.query(from, to, dbsnpEvents_);
    // Classes run parallel to dbsnpEvents_ and are worked out once per window, not once per call.
    // alleles_ is mere scratch here, and countVariant() overwrites it.
    dbsnpClasses_.resize(dbsnpEvents_.size());
    for (size_t i = 0; i < dbsnpEvents_.size(); ++i)
        dbsnpClasses_[i] = classifyEventAlleles(*dbsnpEvents_[i], alleles_);
    // One timing per window: a clock read per record would cost more than
    // the record's counting.
    static ProfileCounters* const timer = ProfileTimer::lookup("handleRead");
    ProfileTimer t(timer);
    for (const VCFCache::Event* event : callEvents_) {
        const int32_t s = event->start;
        // A record reaching in from an earlier window was counted where it starts. A deletion over
        // 998 to 1004 would otherwise count again in the window from 1000.
        if (s < int64_t(from)) continue;
        bool snp = false, indel = false;
        // Stopping at the first start beyond s relies on the events being sorted by start.
        for (size_t i = 0; i < dbsnpEvents_.size() && dbsnpEvents_[i]->start <= s; ++i) {
            const VCFCache::Event& known = *dbsnpEvents_[i];
            if (known.start == s) {
                // Position and class decide, not the alleles: a called A>G is known if dbSNP has
                // A>T there. A dbSNP record of mixed class equals neither value and marks nothing.
                snp |= dbsnpClasses_[i] == kEventSnp;
                indel |= dbsnpClasses_[i] == kEventIndel;
            } else if (known.end > s) {
                // A known indel over 100 to 105 also marks a call at 103, while an overlapping SNP
                // class does not.
                indel |= dbsnpClasses_[i] == kEventIndel;
            }
        }
        countVariant(*event, snp, indel);
    }
}

void Callgauge::Engine::countVariant(const VCFCache::Event& event, bool snpInDbsnp, bool indelInDbsnp) {
    const std::string ref = event.column(VCFCache::Event::REF);
    const int c = classifyEventAlleles(event, alleles_);
    // Runs before the class test, so a malformed genotype is reported even in a record that is not
    // counted.
    std::vector<int> codes = parseGenotypes(DataPlace(calls_, event), event);
    // Columns past the header's samples have no record and are left out.
    const size_t samples = samples_.size();
    if (samples > 0 && codes.size() > samples) codes.resize(samples);
    // Without header samples a single no-call stands in, which keeps allHomRef false and lets the
    // record count for the call set alone.
    if (samples == 0) codes.assign(1, kNoCall);
    if (c == 0) return;
    bool allHomRef = true;
    int het = 0, homVar = 0, lastHet = -1;
    for (size_t i = 0; i < codes.size(); ++i) {
        allHomRef &= codes[i] == kHomRef;
        if (codes[i] == kHet) {
            ++het;
            lastHet = int(i);
        }
        homVar += codes[i] == kHomVar;
    }
    // Nobody carries such a record. One no-call among hom-ref samples is enough to keep it, and it
    // then counts in the summary alone.
    if (allHomRef) return;
    const bool carriers = samples > 0;
    // One in the call set's slot and in that of every carrier.
    auto count = [&](auto Metrics::*slot) {
        // The slot is a generic member pointer because some counts are int64_t and others double.
        summary_.*slot += 1;
        if (!carriers) return;
        for (size_t i = 0; i < codes.size(); ++i)
            if (codes[i] == kHet || codes[i] == kHomVar) samples_[i].*slot += 1;
    };
    const char* filter = event.column(VCFCache::Event::FILTER);
    if (strcmp(filter, "PASS") != 0 && strcmp(filter, ".") != 0) {
        // A filtered record ends here and adds to no other count. Multi-allelic SNPs land in
        // filteredSnps too, as the number of alleles is not looked at.
        if (c == kEventSnp) count(&Metrics::filteredSnps);
        if (c == kEventIndel) count(&Metrics::filteredIndels);
        return;
    }
    if (carriers)
        for (size_t i = 0; i < codes.size(); ++i) {
            // Stands ahead of the class branches, so passing MNPs, symbolic and mixed records
            // enter the het to hom-var ratio as well.
            samples_[i].hetCount += codes[i] == kHet;
            samples_[i].homVarCount += codes[i] == kHomVar;
        }
    // A hom-var sample weighs two, so the sum is 1 for exactly one het and no hom-var, and lastHet
    // is then that sample.
    if (het + 2 * homVar == 1) {
        ++summary_.numSingletons;
        if (carriers) ++samples_[size_t(lastHet)].numSingletons;
    }
    if (c == kEventSnp && alleles_.size() == 1) {
        count(&Metrics::totalSnps);
        const bool transition = isTransition(ref, alleles_[0]);
        if (snpInDbsnp) {
            count(&Metrics::numInDbSnp);
            count(transition ? &Metrics::dbsnpTransitions : &Metrics::dbsnpTransversions);
        } else {
            count(transition ? &Metrics::novelTransitions : &Metrics::novelTransversions);
        }
        if (!carriers) return;
        const std::vector<std::vector<int64_t>> depths = parseAlleleDepths(DataPlace(calls_, event), event);
        for (size_t i = 0; i < codes.size() && i < depths.size(); ++i) {
            // Depths enter the reference bias from hets alone, where both alleles are expected in
            // equal share. AD lists REF first, so "12,8" adds 12 and 8.
            if (codes[i] != kHet || depths[i].size() < 2) continue;
            samples_[i].refAlleleDepth += depths[i][0];
            samples_[i].altAlleleDepth += depths[i][1];
            summary_.refAlleleDepth += depths[i][0];
            summary_.altAlleleDepth += depths[i][1];
        }
        return;
    }
    if (c == kEventSnp) {
        count(&Metrics::totalMultiallelicSnps);
        if (snpInDbsnp) count(&Metrics::numInDbSnpMultiallelic);
        return;
    }
    // MNPs, symbolic alleles and mixed classes leave here with no class count of their own.
    if (c != kEventIndel) return;
    const std::string& alt = alleles_[0];
    // Simple means a shared first base with one side just that base: A>ATG and ATG>A qualify,
    // ATG>AT is complex.
    const bool simple = alleles_.size() == 1 && alt != "." && ref != "." &&
                        !(alt.size() >= 2 && alt.front() == '<' && alt.back() == '>') && !isBreakend(alt) &&
                        !alt.empty() && !ref.empty() && alt[0] == ref[0] && (alt.size() == 1 || ref.size() == 1);
    if (!simple) {
        count(&Metrics::totalComplexIndels);
        if (indelInDbsnp) count(&Metrics::numInDbSnpComplexIndels);
        return;
    }
    count(&Metrics::totalIndels);
    // One side is a single base and the lengths differ, so a longer REF means a deletion.
    const bool insertion = ref.size() == 1;
    if (indelInDbsnp) {
        count(&Metrics::numInDbSnpIndels);
        count(insertion ? &Metrics::dbsnpInsertions : &Metrics::dbsnpDeletions);
    } else {
        count(insertion ? &Metrics::novelInsertions : &Metrics::novelDeletions);
    }
}

// The caller owns the returned result, and accumulate() deletes it.
Algo::Result* Callgauge::Engine::stop() {
    auto* result = new Result;
    result->summary = summary_;
    result->samples = std::move(samples_);
    summary_ = Metrics();
    samples_.clear();
    return result;
}

namespace {
TemplateAlgoBuilder<Callgauge> callgaugeBuilder("Callgauge", "Metrics");
}  // namespace
