// The pileup caller: options and construction, its engine's workspace, the
// accumulation of single reads and overlapping mates, and SNP genotyping.
#include "algo/vcall/Pileupcall.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/vcalgo/PairHMM.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "base/RunActivity.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// The position of a letter here is its base code, the same 0 to 3 that indexes the tables. Alleles
// point straight into this array, so it has to outlive them.
const char kBaseLetters[] = "ACGT";

// Above this ploidy the genotype tables of the four bases outgrow the ploidy
// 2 tables (ploidy 32: 6545 genotypes a row, 54 MB).
constexpr int kMaxPloidy = 32;

bool isN(char r) { return r == 'N' || r == 'n'; }

}  // namespace

Pileupcall::Pileupcall(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    setCommandLine(argc, argv);
    AlgoOptions options;
    declareAnnotation(options);
    declareDbsnp(options);
    options
        .checked("var_type", "Variant type to call: snp, indel or both (default: snp)",
                 [this](const char* arg) {
                     // The match ignores case, and "all" means the same as "both". Returning false
                     // makes the option parser reject the word.
                     if (strcasecmp(arg, "SNP") == 0)
                         param.var_type = VARTYPE_SNP;
                     else if (strcasecmp(arg, "INDEL") == 0)
                         param.var_type = VARTYPE_INDEL;
                     else if (strcasecmp(arg, "BOTH") == 0 || strcasecmp(arg, "ALL") == 0)
                         param.var_type = VARTYPE_SNP | VARTYPE_INDEL;
                     else
                         return false;
                     return true;
                 })
        .invalidText(": unknown variant type ")
        .words({"snp", "indel", "both", "all"}, AlgoOptions::WordCase::ANY)
        .shownAs([this] {
            return std::string(param.var_type == VARTYPE_SNP     ? "snp"
                               : param.var_type == VARTYPE_INDEL ? "indel"
                                                                 : "both");
        });
    declareCallConf(options);
    declareEmitConf(options);
    declareEmitMode(options, false);
    options.integer("min_base_qual", param.min_base_qual, 0, 255, "Minimum base quality to consider (default: 17)");
    declarePloidy(options, param.ploidy, kMaxPloidy);
    declareGiven(options);
    declareMerge(options);
    options.readFlagMask(param.read_flag_mask, param.lockedFlagBits);
    declareSample(options);
    options.usage(kReadCallerUsage);
    // A failed parse leaves the constructor before the tables are built, so the large allocation
    // is made only for a run that goes on.
    if (!options.parse(*this, argc, argv)) return;
    varTypes = param.var_type;
    if (!takeOutput(options)) return;
    checkInputs(true, true);
    applySelections();
    // The model and the tables are made once here, after the options are final, and the engines
    // only borrow pointers to them. They must therefore exist before newEngine is called and
    // outlive every engine.
    hmm = std::make_unique<PairHMM>(PairHMM::indel(45, 10));
    PileupLookup::init(lookup, param);
}

Pileupcall::~Pileupcall() = default;

Algo::Engine* Pileupcall::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

// The options are copied into the engine through its Param base, while the model and the tables
// stay shared. genotypeIndex is scratch space for genotypeSnp, and genotypes holds one entry per
// sample column.
Pileupcall::Engine::Engine(AlgoContext* c, Pileupcall* algo)
    : VariantCallAlgo::Engine(c, algo),
      Pileupcall::Param(algo->param),
      hmm(algo->hmm.get()),
      lookup(&algo->lookup),
      genotypeIndex(3, 0) {
    genotypeIndex.index = -1;
    std::fill(genotypeIndex.counts.begin(), genotypeIndex.counts.end(), 0);
    GenotypeLikelihoods blank;
    blank.ploidy = ploidy;
    genotypes.assign(sampleNames->size(), blank);
}

// siteCounts lies inside the same block, so it must not be freed on its own.
Pileupcall::Engine::~Engine() { std::free(pileupLikelihoods); }

// Calls one window. The order matters: given alleles may move the window, the workspace is sized
// from the result, the reference must be there before any base is counted, and all reads must be
// accumulated before the first position is genotyped.
void Pileupcall::Engine::step(uint32_t begin, uint32_t end) {
    // Taken from the window as passed in, before collectGivenAlleles can move end.
    needFrom = end;
    const bool snps = var_type & VARTYPE_SNP;
    const bool indels = var_type & VARTYPE_INDEL;
    if (given && !collectGivenAlleles(begin, end)) return;
    // Done before the reference is fetched; a short fetch can only lower end, so the workspace
    // stays large enough.
    resetWorkspace(int(end - begin));
    {
        OLVEX_PROFILE_SCOPE("fetch_ref");
        // Indel calling needs 200 reference bases on each side, cut off at position 0. For begin =
        // 1000 the fetch starts at 800, for begin = 150 at 0; refWindow[0] is the base at begin in
        // either case.
        refStart = int32_t(indels && begin >= 200 ? begin - 200 : indels ? 0 : begin);
        refEnd = int32_t(indels ? end + 200 : end);
        refBases.resize(size_t(refEnd - refStart));
        refWindow = refBases.data() + (begin - uint32_t(refStart));
        const int got = ctx->reference->fetch(ctx->shard.contig, uint32_t(refStart), uint32_t(refEnd), refBases.data());
        // A read error must not leave a silent hole in the calls; only a
        // window past the contig's end has nothing to fetch.
        if (got < 0)
            throw std::runtime_error(errorMessage("%s: Failed to fetch reference %s:%lld-%lld\n", algo->name.c_str(),
                                                  ctx->shard.contig, (long long)refStart + 1, (long long)refEnd));
        if (got == 0) return;
        if (got < refEnd - refStart) {
            // Shrinking a vector does not move its storage, so refWindow stays valid. If 800 to
            // 1700 was asked for and 500 bases came back, refEnd and a larger end both become
            // 1300.
            refBases.resize(size_t(got));
            refEnd = refStart + got;
            end = std::min(end, uint32_t(refEnd));
            if (end <= begin) return;
        }
    }
    knownSites.clear();
    if (dbsnp) {
        OLVEX_PROFILE_SCOPE("fetch_db");
        dbsnp->advance(begin, end);
        dbsnp->query(begin, end, knownSites);
    }
    ReadList reads;
    {
        OLVEX_PROFILE_SCOPE("fetch");
        if (ctx->cache) ctx->cache->getReads(begin, end, int(read_flag_mask), reads);
        // Reads whose sample has no column are dropped here, so that later steps and the emptiness
        // test see only reads that can count.
        reads.remove_if([this](const Read* r) { return columnOf(*r) < 0; });
    }
    // When every site is to be emitted, positions without a read must still pass through the loop
    // below.
    if (reads.empty() && emitMode != EMIT_ALL) return;
    // With given alleles, collectGivenAlleles has already filled indelSites, so no candidates are
    // searched for in the reads.
    if (indels && !given) {
        OLVEX_PROFILE_SCOPE("calc_indel");
        findIndelCandidates(reads, begin, end);
    }
    if (snps && !(given && givenSnpSites.empty())) {
        // Only ploidy 2 has paired rows, so only there are overlapping mates separated from the
        // other reads. The work is done on a copy because emission still needs the full read list.
        if (ploidy == 2) {
            ReadList singles, pairs;
            {
                OLVEX_PROFILE_SCOPE("find_overlaps");
                singles = reads;
                extractOverlappingMates(singles, pairs);
            }
            OLVEX_PROFILE_SCOPE("calc_snp");
            addSingleReads(singles, begin, end);
            addMatePairs(pairs, begin, end);
        } else {
            OLVEX_PROFILE_SCOPE("calc_snp");
            addSingleReads(reads, begin, end);
        }
    }
    OLVEX_PROFILE_SCOPE("variant");
    for (uint32_t p = begin; p < end; ++p) {
        const Allele refAllele{refWindow + (p - begin), 1, 0};
        // A site given without a usable ALT has nothing to genotype; it is written in the mode
        // that emits all sites and passed over otherwise.
        if (given && givenRefSites.count(p)) {
            if (emitMode == EMIT_ALL) emitWithoutLikelihoods(p, refAllele, {}, reads);
            continue;
        }
        if (snps && !isN(refWindow[p - begin])) snpSite(p, begin, end, reads);
        if (indels && indelSites.count(p)) genotypeIndel(p, begin, end, reads);
    }
}

void Pileupcall::Engine::snpSite(uint32_t p, uint32_t begin, uint32_t end, const ReadList& reads) {
    const int32_t* counts = countsAt(int(p - begin));
    const int32_t depth = counts[0], deletions = counts[1];
    // Deletions may make up at most 5% of the observations, summed over the samples: 1 deletion
    // with depth 19 passes (1 <= 1.0), 1 with depth 18 does not (1 > 0.95). An uncovered site
    // passes this test with 0 <= 0, so depth is checked separately.
    const bool fewDeletions = deletions <= 0.05 * (depth + deletions);
    if (!given) {
        // Without given alleles, emitting all sites overrides both the depth and the deletion
        // test. With them, a site failing either test is still written below, but without
        // likelihoods.
        if (emitMode == EMIT_ALL || (depth >= 1 && fewDeletions)) genotypeSnp(p, begin, end, reads);
        return;
    }
    const auto site = givenSnpSites.find(p);
    if (site == givenSnpSites.end()) return;
    if (depth >= 1 && fewDeletions) {
        genotypeSnp(p, begin, end, reads);
    } else if (emitMode == EMIT_ALL) {
        std::vector<Allele> alts;
        for (const AllelePair& pair : site->second) alts.push_back(pair.alt);
        emitWithoutLikelihoods(p, Allele{refWindow + (p - begin), 1, 0}, alts, reads);
    }
}

void Pileupcall::Engine::emitWithoutLikelihoods(uint32_t p, const Allele& ref, std::vector<Allele> alts,
                                                const ReadList& reads) {
    // alts arrives by value, so genotypeSnp can pass altAlleles itself and the move still works on
    // a separate copy.
    altAlleles = std::move(alts);
    for (GenotypeLikelihoods& g : genotypes) {
        // Genotypes are left over from the site before, so every sample's likelihoods must be
        // emptied here. The NaN passed below stands in for a quality that was not computed.
        g.gl.clear();
        g.ploidy = ploidy;
    }
    emitVariant(p, ref, altAlleles, genotypes, &reads, nullptr, nullptr, std::nan(""));
}

namespace {

// A given allele's text as an allele: a symbolic text becomes its one-byte
// code (an unknown one keeps its text), anything else is upper-cased in
// place so that lower-case bases count as bases.
Allele givenAllele(char* text, int length) {
    if (length >= 3 && text[0] == '<' && text[length - 1] == '>') return textOrSymbolicAllele(text, length);
    for (int k = 0; k < length; ++k) text[k] = char(toupper(uint8_t(text[k])));
    return Allele{text, length, 0};
}

// An ALT the pileup caller can genotype: bases only (N allowed).
bool usableGivenAlt(const Allele& a) {
    if (a.length == 0 || isSymbolicCode(a)) return false;
    if (a.length == 1 && a.bases[0] == '*') return false;
    for (int k = 0; k < a.length; ++k)
        if (!strchr("ACGTN", a.bases[k])) return false;
    return true;
}

}  // namespace

// Sorts the given records of the window into SNP, indel and reference-only sites and shrinks begin
// and end to the positions found. On a false return the caller must not use begin and end: if
// every record was skipped they come back swapped.
bool Pileupcall::Engine::collectGivenAlleles(uint32_t& begin, uint32_t& end) {
    indelSites.clear();
    givenSnpSites.clear();
    givenRefSites.clear();
    std::vector<const VCFCache::Event*> records;
    given->advance(begin, end);
    given->query(begin, end, records);
    uint32_t newBegin = end, newEnd = begin;
    std::vector<Allele> alts;
    for (const VCFCache::Event* ev : records) {
        // A record belongs to the window that holds its start, before any trimming.
        if (ev->start < 0 || uint32_t(ev->start) < begin || uint32_t(ev->start) >= end) continue;
        const char* filter = ev->column(VCFCache::Event::FILTER);
        // Only records that passed their filters, or were never filtered, are used.
        if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
        // The cached text is this engine's own copy: alleles point into it.
        char* refText = ev->line + ev->offset[VCFCache::Event::REF];
        char* altText = ev->line + ev->offset[VCFCache::Event::ALT];
        Allele ref = givenAllele(refText, int(strlen(refText)));
        alts.clear();
        if (strcmp(altText, ".") != 0) {
            // The list is split by length alone, without writing terminators, so the text keeps
            // its commas. An ALT that cannot be genotyped is left out and the others of the record
            // stay.
            for (char* item = altText;;) {
                char* comma = strchr(item, ',');
                const int length = comma ? int(comma - item) : int(strlen(item));
                const Allele a = givenAllele(item, length);
                if (usableGivenAlt(a)) alts.push_back(a);
                if (!comma) break;
                item = comma + 1;
            }
        }
        uint32_t pos = uint32_t(ev->start);
        // Trim what REF and every ALT share at the end, then at the start,
        // keeping at least one base of each.
        bool trimmable = ref.length >= 2 && !alts.empty();
        int shortest = ref.length;
        for (const Allele& a : alts) {
            trimmable = trimmable && a.length >= 2;
            shortest = std::min(shortest, a.length);
        }
        // Example: GCAT to GTAT at 100 loses the tail AT, then the lead G, and becomes C to T at
        // 101. Trimming the tail first keeps an indel at its left end: CAA to CA becomes CA to C
        // at the same position, not AA to A one base further on.
        if (trimmable) {
            int tail = 0;
            // The limit of shortest - 1 leaves the shortest allele at least one base; shortest is
            // lowered afterwards so the loop over the lead keeps the same promise.
            while (tail < shortest - 1) {
                const char c = ref.bases[ref.length - 1 - tail];
                bool shared = true;
                for (const Allele& a : alts) shared = shared && a.bases[a.length - 1 - tail] == c;
                if (!shared) break;
                ++tail;
            }
            ref.length -= tail;
            for (Allele& a : alts) a.length -= tail;
            shortest -= tail;
            int lead = 0;
            while (lead < shortest - 1) {
                bool shared = true;
                for (const Allele& a : alts) shared = shared && a.bases[lead] == ref.bases[lead];
                if (!shared) break;
                ++lead;
            }
            ref.bases += lead;
            ref.length -= lead;
            for (Allele& a : alts) {
                a.bases += lead;
                a.length -= lead;
            }
            pos += uint32_t(lead);
        }
        int kind = ref.length > 0 && !alts.empty() ? classifyAlleles(ref, alts) : 0;
        if (kind == VARTYPE_SNP) {
            // The genotype tables hold the four bases only: an 'N' cannot be
            // genotyped, and a record left with nothing else names a
            // reference-only site.
            std::erase_if(alts, [](const Allele& a) { return a.length == 1 && a.bases[0] == 'N'; });
            if (alts.empty()) kind = 0;
        }
        auto addPairs = [&](std::map<uint32_t, std::vector<AllelePair>>& sites) {
            std::vector<AllelePair>& pairs = sites[pos];
            // The first record to claim a position in a map wins; a later one of the same kind at
            // that position is ignored.
            if (!pairs.empty()) return;
            for (const Allele& a : alts) pairs.push_back(AllelePair{ref, a});
        };
        if (kind == VARTYPE_SNP) {
            if (var_type & VARTYPE_SNP) addPairs(givenSnpSites);
        } else if (kind & VARTYPE_INDEL) {
            // A reference-only record is kept only if no earlier record was stored at this
            // position. Its alternative is a null allele of length 0.
            if (var_type & VARTYPE_INDEL) addPairs(indelSites);
        } else if (kind == 0 && !indelSites.count(pos) && !givenSnpSites.count(pos) && !givenRefSites.count(pos)) {
            givenRefSites[pos].push_back(AllelePair{ref, Allele{nullptr, 0, 0}});
        }
        // Uses the position after trimming, which can lie past the original end; the window then
        // grows to include it.
        newBegin = std::min(newBegin, pos);
        newEnd = std::max(newEnd, pos + 1);
    }
    if (!records.empty()) {
        begin = newBegin;
        end = newEnd;
    }
    return !indelSites.empty() || !givenSnpSites.empty() || !givenRefSites.empty();
}

// Gives the window zeroed rows and counts. One block holds the rows of all samples followed by two
// 32-bit counts per position: with stride 10, 2 samples and 1000 positions it takes 168000 bytes,
// and the counts start at byte 160000.
void Pileupcall::Engine::resetWorkspace(int length) {
    const size_t stride = size_t(lookup->genotypeStride);
    const size_t samples = sampleNames->size();
    if (capacity < length) {
        std::free(pileupLikelihoods);
        // The members are reset before the new allocation, so if that throws, the destructor does
        // not free the old block again.
        pileupLikelihoods = nullptr;
        siteCounts = nullptr;
        capacity = 0;
        const size_t bytes = (stride * samples * sizeof(double) + 8) * size_t(length);
        void* block = nullptr;
        const MemorySizedBy sizedBy("--ploidy", lookup->ploidy);
        if (posix_memalign(&block, 16, std::max<size_t>(bytes, 16)) != 0) throwOutOfMemory();
        pileupLikelihoods = static_cast<double*>(block);
        capacity = length;
        // Placed by capacity, not by the current length, so a shorter window can reuse the block
        // without moving the counts.
        siteCounts = reinterpret_cast<int32_t*>(pileupLikelihoods + stride * samples * size_t(capacity));
    }
    // Only the first length positions of each sample are cleared; what lies beyond may hold values
    // of an earlier, longer window.
    for (size_t s = 0; s < samples; ++s) std::fill(rowAt(int(s), 0), rowAt(int(s), 0) + stride * size_t(length), 0.0);
    std::fill(siteCounts, siteCounts + 2 * size_t(length), 0);
}

// A negative result means the read belongs to no output column: either its sample id is out of
// range or the index maps it to none. Callers have to skip such a read.
int Pileupcall::Engine::columnOf(const Read& read) const {
    const int32_t id = readSampleId(read);
    if (id < 0 || size_t(id) >= sampleIndex->size()) return -1;
    return (*sampleIndex)[size_t(id)];
}

void Pileupcall::Engine::addSingleReads(const ReadList& reads, uint32_t begin, uint32_t end) {
    for (const Read* read : reads) {
        const int col = columnOf(*read);
        if (col < 0 || read->nCigar == 0 || read->pos < 0) continue;
        CigarCursor c;
        // Only matches and deletions are asked for, as these are the segments that add to the
        // likelihoods or to the counts.
        CigarCursor::init(*read, c, begin, end, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        // Must come between init and the first next, because it narrows the window that the cursor
        // then walks.
        mateOverlapClip(*read, c.wbeg, c.wend);
        if (c.wbeg >= c.wend) continue;
        double* rows = rowAt(col, 0);
        while (CigarCursor::next(*read, c)) {
            if (c.kind == CIGAR_KIND_MATCH) {
                addBaseLikelihoods(*read, c, begin, c.sloc, c.eloc, refWindow, siteCounts, rows, *lookup, addRow);
            } else {
                // Deletions fill the odd count slot only. They add no likelihood, but snpSite
                // weighs them against depth.
                for (uint32_t x = c.sloc; x < c.eloc; ++x)
                    if (!isN(refWindow[x - begin])) ++siteCounts[2 * size_t(x - begin) + 1];
            }
        }
    }
}

// Sets where[x - lo] to the read offset aligned to reference position x, to -1 in a deletion and
// to -2 where the read has nothing. A read at 100 with CIGAR 3M2D4M gives 0 1 2 -1 -1 3 4 5 6 for
// positions 100 to 108.
void Pileupcall::Engine::layoutRead(const Read& read, uint32_t begin, uint32_t end, uint32_t& lo,
                                    std::vector<int32_t>& where) {
    where.clear();
    CigarCursor c;
    CigarCursor::init(read, c, begin, end, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    mateOverlapClip(read, c.wbeg, c.wend);
    lo = c.wbeg;
    if (c.wbeg >= c.wend) return;
    where.assign(c.wend - c.wbeg, -2);
    while (CigarCursor::next(read, c))
        for (uint32_t x = c.sloc; x < c.eloc; ++x)
            where[x - lo] = c.kind == CIGAR_KIND_MATCH ? c.soff + int32_t(x - c.sloc) : -1;
}

// Mates must stand next to each other in the list and share a sample, since the column is taken
// from the first. Where both cover a position they are scored as two readings of one fragment: two
// A at quality 30 cost genotype AC about -0.30, where two separate reads would cost -0.60.
void Pileupcall::Engine::addMatePairs(const ReadList& pairs, uint32_t begin, uint32_t end) {
    const int stride = lookup->genotypeStride;
    const int minQual = lookup->minBaseQual;
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* a = *it++;
        if (it == pairs.end()) break;
        const Read* b = *it++;
        const int col = columnOf(*a);
        if (col < 0) continue;
        const Read* reads[2] = {a, b};
        std::vector<int32_t>* where[2] = {&whereA_, &whereB_};
        uint32_t lo[2] = {0, 0};
        for (int r = 0; r < 2; ++r) {
            where[r]->clear();
            if (reads[r]->nCigar > 0 && reads[r]->pos >= 0) layoutRead(*reads[r], begin, end, lo[r], *where[r]);
        }
        const char* seq[2] = {whereA_.empty() ? nullptr : a->getSeq(), whereB_.empty() ? nullptr : b->getSeq()};
        const uint8_t* qual[2] = {a->getQual(), b->getQual()};
        // These start values leave an empty range if neither mate was laid out, so the loop below
        // does not run and the null sequences are not touched.
        uint32_t from = UINT32_MAX, to = 0;
        for (int r = 0; r < 2; ++r)
            if (!where[r]->empty()) {
                from = std::min(from, lo[r]);
                to = std::max(to, lo[r] + uint32_t(where[r]->size()));
            }
        double* rows = rowAt(col, 0);
        for (uint32_t x = from; x < to; ++x) {
            const size_t i = x - begin;
            if (isN(refWindow[i])) continue;
            int32_t off[2];
            for (int r = 0; r < 2; ++r) {
                off[r] = -2;
                // The mates may cover different stretches of the joint range, so each is checked
                // against its own bounds; outside them it counts as absent.
                if (x >= lo[r] && x - lo[r] < where[r]->size()) off[r] = (*where[r])[x - lo[r]];
                if (off[r] >= reads[r]->len) off[r] = -2;
                if (off[r] == -1) ++siteCounts[2 * i + 1];
            }
            int code[2], q[2];
            for (int r = 0; r < 2; ++r) {
                // code and q stay unset for a mate without a base here; every later use is guarded
                // by off[r] >= 0.
                if (off[r] < 0) continue;
                code[r] = kPileupBaseCode[uint8_t(seq[r][off[r]])];
                q[r] = std::min<int>(qual[r][off[r]], reads[r]->mapq);
            }
            double* row = rows + i * size_t(stride);
            if (off[0] >= 0 && off[1] >= 0) {
                for (int r = 0; r < 2; ++r)
                    if (q[r] < minQual) q[r] = 0;
                const double* paired =
                    code[0] <= 3 && code[1] <= 3 ? lookup->pairedRow(q[0], q[1], code[0], code[1]) : nullptr;
                if (paired) {
                    addRow(row, paired, stride);
                } else {
                    // One usable base, or no paired table (a ploidy other
                    // than 2): each usable base as a single observation.
                    for (int r = 0; r < 2; ++r)
                        if (code[r] <= 3 && q[r] >= minQual) addRow(row, lookup->singleRow(q[r], code[r]), stride);
                }
                // Both mates count towards depth, even when their bases were scored as one
                // fragment or not at all.
                siteCounts[2 * i] += 2;
            } else {
                for (int r = 0; r < 2; ++r) {
                    if (off[r] < 0) continue;
                    if (code[r] <= 3 && q[r] >= minQual) addRow(row, lookup->singleRow(q[r], code[r]), stride);
                    ++siteCounts[2 * i];
                }
            }
        }
    }
}

// Genotypes one position in three steps: choose the alternatives, from the given alleles or from
// each sample's best genotype; read the likelihoods of the genotypes they form out of the
// accumulated rows; then compute the quality and emit.
void Pileupcall::Engine::genotypeSnp(uint32_t p, uint32_t begin, uint32_t, const ReadList& reads) {
    const size_t i = p - begin;
    const int refCode = kPileupBaseCode[uint8_t(refWindow[i])];
    // The tables hold no genotype of an ambiguity letter.
    if (refCode > 3) return;
    altAlleles.clear();
    for (GenotypeLikelihoods& g : genotypes) {
        g.gl.clear();
        g.ploidy = ploidy;
    }
    const size_t samples = genotypes.size();
    const int stride = lookup->genotypeStride;
    const int nGenotypes = int(GenotypeIndex::numGenotypes(ploidy, 3));
    // Holds the log10 likelihood of each sample's best genotype, which is subtracted later. It
    // stays 0 when alleles are given.
    std::vector<double> marker(samples, 0.0);
    std::vector<char> hasData(samples, 0);
    bool anyData = false;
    const Allele refAllele{refWindow + i, 1, 0};
    auto emitEmpty = [&] {
        if (emitMode == EMIT_ALL) emitWithoutLikelihoods(p, refAllele, altAlleles, reads);
    };
    // Samples often agree on an alternative, so each base is added once, in the order in which it
    // is first found.
    auto addAlt = [this](int code) {
        for (const Allele& a : altAlleles)
            if (a.bases[0] == kBaseLetters[code]) return;
        altAlleles.push_back(Allele{kBaseLetters + code, 1, 0});
    };

    if (given) {
        const auto site = givenSnpSites.find(p);
        if (site != givenSnpSites.end())
            for (const AllelePair& pair : site->second) altAlleles.push_back(pair.alt);
        for (const Allele& a : altAlleles)
            if (a.length < 1 || kPileupBaseCode[uint8_t(a.bases[0])] > 3) return;
        for (size_t s = 0; s < samples; ++s) {
            const double* row = rowAt(int(s), int(i));
            for (int g = 0; g < stride; ++g)
                if (!(row[g] == 0)) {
                    hasData[s] = 1;
                    break;
                }
            anyData = anyData || hasData[s];
        }
        // No given allele here: nothing to evaluate.
        if (!anyData || altAlleles.empty()) return emitEmpty();
    } else {
        for (size_t s = 0; s < samples; ++s) {
            const double* row = rowAt(int(s), int(i));
            bool allZero = true;
            for (int g = 0; g < nGenotypes; ++g) allZero = allZero && row[g] == 0;
            // A row that is still all zero received no usable base from this sample; its
            // likelihoods stay empty.
            if (allZero) continue;
            hasData[s] = 1;
            anyData = true;
            if (ploidy == 2) {
                // Genotype a/b with a <= b has index b(b+1)/2 + a. The search starts at homozygous
                // reference, index 5 for G, and needs a strictly larger value, so a tie with the
                // reference adds no alternative.
                int best = refCode * (refCode + 1) / 2 + refCode;
                for (int g = 0; g < 10; ++g)
                    if (row[g] > row[best]) best = g;
                // Turns the index back into its two bases: for best = 7, b rises to 3 because 6 <=
                // 7 < 10, and a = 7 - 6 = 1, which is C/T.
                int b = 0;
                while ((b + 1) * (b + 2) / 2 <= best) ++b;
                const int a = best - b * (b + 1) / 2;
                if (a != refCode) addAlt(a);
                if (b != refCode && b != a) addAlt(b);
                marker[s] = row[best];
            } else if (ploidy == 1) {
                // With one copy the genotype index is the base code itself.
                int best = refCode;
                for (int g = 0; g < 4; ++g)
                    if (row[g] > row[best]) best = g;
                if (best != refCode) addAlt(best);
                marker[s] = row[best];
            } else {
                // For other ploidies the genotypes are walked along with their base counts, and
                // every base present in the best one, other than the reference, becomes an
                // alternative. Counts 2, 1, 0, 1 with reference A add C and T.
                int best = 0;
                std::vector<int> bestCounts;
                for (GenotypeIndex g(3, ploidy); g.index >= 0; g.next())
                    if (bestCounts.empty() || row[g.index] > row[best]) {
                        best = g.index;
                        bestCounts = g.counts;
                    }
                for (int b = 0; b < 4; ++b)
                    if (b != refCode && bestCounts[size_t(b)] > 0) addAlt(b);
                marker[s] = row[best];
            }
        }
        if (altAlleles.empty()) {
            if (emitMode == EMIT_VARIANT) return;
            if (!anyData) return emitEmpty();
            altAlleles.push_back(Allele{refCode == 0 ? kBaseLetters + 1 : kBaseLetters, 1, 0});
        }
    }

    const size_t n = altAlleles.size();
    // Maps the site's allele numbers to base codes, with the reference as allele 0.
    std::vector<int> codes(n + 1, refCode);
    for (size_t j = 0; j < n; ++j) codes[j + 1] = kPileupBaseCode[uint8_t(altAlleles[j].bases[0])];
    for (size_t s = 0; s < samples; ++s) {
        if (!hasData[s]) continue;
        const double* row = rowAt(int(s), int(i));
        const double v0 = marker[s];
        std::vector<double>& gl = genotypes[s].gl;
        if (ploidy == 2) {
            for (size_t k = 0; k <= n; ++k)
                for (size_t l = 0; l <= k; ++l) {
                    // Likelihoods are stored in the order 0/0, 0/1, 1/1, 0/2 and so on, while the
                    // table is ordered by base code, so the pair has to be sorted first. With
                    // reference G and alternative A, these read indices 5, 3 and 0.
                    const int a = std::min(codes[l], codes[k]), b = std::max(codes[l], codes[k]);
                    gl.push_back(row[b * (b + 1) / 2 + a] - v0);
                }
        } else if (ploidy == 1) {
            for (size_t l = 0; l <= n; ++l) gl.push_back(row[codes[l]] - v0);
        } else {
            for (GenotypeIndex site(n, ploidy); site.index >= 0; site.next()) {
                // The scratch index may still hold counts of other bases, so it is cleared, filled
                // with this genotype's counts and only then recalculated.
                std::fill(genotypeIndex.counts.begin(), genotypeIndex.counts.end(), 0);
                for (size_t l = 0; l <= n; ++l) genotypeIndex.set(size_t(codes[l]), site.counts[l]);
                genotypeIndex.recalc();
                gl.push_back(row[genotypeIndex.index] - v0);
            }
        }
        // Given alleles need not include the best genotype and marker is 0 there, so the best of
        // the listed genotypes is brought to 0 instead. Otherwise the best genotype is in the list
        // and is already 0.
        const double v = given ? *std::max_element(gl.begin(), gl.end()) : 0.0;
        // Rounds to tenths of a log10 unit, which are whole Phred steps: -3.436 becomes -3.4, or
        // 34 on the Phred scale.
        for (double& x : gl) x = -0.1 * std::round(-10 * (x - v));
    }

    double qual = 0;
    // A return of 0 ends the site without output.
    if (computeQual(altAlleles, genotypes, qual, emitMode, true, callConf, emitConf) == 0) return;
    emitVariant(p, refAllele, altAlleles, genotypes, &reads, nullptr, nullptr, qual);
}

namespace {
TemplateAlgoBuilder<Pileupcall> pileupcallBuilder("Pileupcall", "Pileupcall");
}  // namespace
