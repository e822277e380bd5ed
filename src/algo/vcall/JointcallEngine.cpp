// The joint genotyping engine: site formation from the inputs' records,
// QUAL, the merged INFO values and the written records.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "algo/DataReader.h"
#include "algo/VcfFields.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/vcall/Jointcall.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "base/TextCodec.h"
#include "readdata/FastaReference.h"
#include "readdata/IntervalList.h"

namespace {

// Alleles hold a pointer and a length, not their text, so the shared "*" needs static storage: the
// sites go on using it long after buildEvent has returned.
const char kStar[] = "*";

// The length test keeps a lone "." and the one-byte symbolic codes out: "ACGT." and ".ACGT" are
// breakends, "." is not.
bool isBreakend(const Allele& a) { return a.length >= 2 && (a.bases[0] == '.' || a.bases[a.length - 1] == '.'); }

// The length of a tab-ended column.
int32_t columnLength(const char* text) {
    // The last column of a record has no tab behind it and runs to the terminating zero. The
    // length has to travel with the pointer, since the text itself goes on into the next column.
    const char* tab = strchr(text, '\t');
    return static_cast<int32_t>(tab ? tab - text : static_cast<long>(strlen(text)));
}

// Fills `ev` from one input's record: REF and the ALT alleles in file order
// (symbolic texts as their codes, "<*:DEL>" as "*", "." none).
void buildEvent(Jointcall::Engine::Event& ev, const VCFCache::Event* rec) {
    // The event is reused from site to site, so everything but its path is reset even when the
    // input has no record. REF and the plain ALT alleles point into the record's own text and are
    // good only as long as the record is.
    ev.event = rec;
    ev.alts.clear();
    ev.ref = nullptr;
    ev.refLength = 0;
    if (!rec) return;
    ev.ref = rec->column(VCFCache::Event::REF);
    ev.refLength = columnLength(ev.ref);
    const char* alt = rec->column(VCFCache::Event::ALT);
    const int32_t n = columnLength(alt);
    if (n == 1 && alt[0] == '.') return;
    int32_t at = 0;
    // With "A,C" (n = 3) the passes start at 0 and 2, and the next start, 4, ends the loop. The
    // "<=" gives an empty last entry its own allele of length 0, so the list keeps the file's
    // allele count.
    while (at <= n) {
        int32_t end = at;
        while (end < n && alt[end] != ',') ++end;
        const int32_t len = end - at;
        Allele a;
        if (len >= 3 && alt[at] == '<' && alt[end - 1] == '>') {
            a = textOrSymbolicAllele(alt + at, len);
            // The symbolic spelling is turned into the plain one here, so that isStar is the only
            // test later steps need.
            if (isSymbolicCode(a) && static_cast<unsigned char>(a.bases[0]) == SYMBOLIC_STAR_DEL) a = {kStar, 1, 0};
        } else {
            a.bases = alt + at;
            a.length = len;
        }
        a.mark = 0;
        ev.alts.push_back(a);
        at = end + 1;
    }
}

// True when `key` is the beginning of `word` (or all of it).
bool prefixOf(std::string_view key, std::string_view word) {
    return key.size() <= word.size() && word.substr(0, key.size()) == key;
}

}  // namespace

bool isNonRef(const Allele& a) { return a.length == 1 && a.bases[0] == static_cast<char>(SYMBOLIC_NON_REF); }
bool isStar(const Allele& a) { return a.length == 1 && a.bases[0] == '*'; }

// Index i stands for the same input in caches, sampleMaps, alleleMaps and events, and genotypes
// and attrs share the output sample's index. The settings, ploidies, name and input paths are only
// pointed at, so the algo must outlive its engines.
Jointcall::Engine::Engine(AlgoContext* c, Jointcall* algo)
    : VariantCallAlgo::Engine(c, algo),
      param(&algo->param),
      sampleMaps(algo->sampleMaps),
      alleleMaps(algo->inputs.size()),
      ploidies(&algo->ploidies),
      genotypes(algo->sampleNames.size()),
      algoName(&algo->name),
      inputPaths(&algo->inputs),
      owner(algo),
      events(algo->inputs.size()),
      attrs(algo->sampleNames.size()) {
    caches.reserve(algo->caches.size());
    for (const auto& cache : algo->caches) caches.push_back(std::make_unique<VCFCache>(*cache, ctx->reference));
    for (size_t i = 0; i < events.size(); ++i) events[i].path = (*inputPaths)[i].c_str();
}

Jointcall::Engine::~Engine() = default;

void Jointcall::Engine::start() {
    VariantCallAlgo::Engine::start();
    for (auto& cache : caches) cache->setContig(ctx->shard.contig);
    openDeletions.clear();
    // A shard that starts inside its interval entry has a neighbour before it
    // (in this run or, with --shard, in another), whose stop wrote the
    // positions up to the end of its open deletions. The first shard of an
    // entry has none.
    const Interval* entry = ctx->shard.item;
    // For an interval entry from 1000 to 5000, a shard starting at 3000 has a seam to rebuild and
    // one starting at 1000 has none. Without an entry, only a start of 0 counts as the beginning.
    seamPending = entry ? ctx->shard.start > entry->start : ctx->shard.start > 0;
    writeFrom = 0;
}

void Jointcall::Engine::step(uint32_t from, uint32_t to) {
    needFrom = to;
    if (seamPending) {
        seamPending = false;
        // The records reaching the shard's start tell how far back a
        // deletion that is still open here can have begun.
        const uint32_t s = ctx->shard.start;
        // The reach is taken from REF and not from the record's end, so a long reference block
        // with a one-base REF costs one position. With s = 1000 and a longest REF of 30, the
        // replay starts at 970, early enough for a REF of that length that crosses s.
        int32_t reach = 0;
        std::vector<const VCFCache::Event*> listed;
        for (auto& cache : caches) {
            listed.clear();
            cache->advance(s, s + 1);
            cache->query(s, s + 1, listed);
            for (const VCFCache::Event* rec : listed)
                if (rec->start < static_cast<int32_t>(s))
                    reach = std::max(reach, columnLength(rec->column(VCFCache::Event::REF)));
        }
        if (reach > 0) {
            // No position is at or above this bound, so processSite goes through the QUAL step,
            // which fills openDeletions, and then returns before it writes.
            writeFrom = UINT32_MAX;
            processWindow(s > static_cast<uint32_t>(reach) ? s - static_cast<uint32_t>(reach) : 0, s);
            // If a replayed deletion ends at 1012 and the shard starts at 1000, positions 1000 to
            // 1011 belong to the neighbour's stop and writing begins at 1012.
            writeFrom = s;
            for (const Span& span : openDeletions) writeFrom = std::max(writeFrom, span.end);
        }
    }
    processWindow(from, to);
}

VariantCallAlgo::Result* Jointcall::Engine::stop() {
    const uint32_t end = ctx->shard.end;
    // The furthest end is fixed before the extra window runs, so a deletion first called inside
    // that window does not stretch it. This has to match step, where the next shard also counts
    // only deletions opened before its start; otherwise positions would be written twice or lost.
    uint32_t furthest = 0;
    for (const Span& span : openDeletions) furthest = std::max(furthest, span.end);
    if (furthest > end) processWindow(end, furthest);
    openDeletions.clear();
    return VariantCallAlgo::Engine::stop();
}

// Loads the reference, the known sites and each input's records for the window, then sweeps it one
// position at a time and hands processSite at most one record per input.
void Jointcall::Engine::processWindow(uint32_t from, uint32_t to) {
    if (to <= from) return;
    {
        OLVEX_PROFILE_SCOPE("fetch_ref");
        // Ten bases are loaded on either side, cut at the contig's start: a window from 100 to 200
        // loads 90 to 210. processSite finds its base by the offset from refStart, so the two must
        // be set together.
        refStart = static_cast<int32_t>(from >= 10 ? from - 10 : 0);
        refEnd = static_cast<int32_t>(to + 10);
        refBases.resize(static_cast<size_t>(refEnd - refStart));
        const int got = ctx->reference->fetch(ctx->shard.contig, static_cast<uint32_t>(refStart),
                                              static_cast<uint32_t>(refEnd), refBases.data());
        // A failed read must not pass for the contig's end: the calls there
        // would silently be missing.
        if (got < 0)
            throw std::runtime_error(errorMessage("%s: Failed to fetch reference %s:%lld-%lld\n", algoName->c_str(),
                                                  ctx->shard.contig, static_cast<long long>(refStart) + 1,
                                                  static_cast<long long>(refEnd)));
        if (got == 0) return;
        // A short read marks the contig's end. With 1005 bases and a window from 1000 to 1100, the
        // fetch from 990 returns 15 bases, refEnd becomes 1005 and the scan stops there.
        if (got < refEnd - refStart) {
            refBases.resize(static_cast<size_t>(got));
            refEnd = refStart + got;
            to = std::min(to, static_cast<uint32_t>(refEnd));
            if (to <= from) return;
        }
    }
    // Cleared even without a dbsnp source, so that no sites of the previous window remain.
    knownSites.clear();
    if (dbsnp) {
        OLVEX_PROFILE_SCOPE("fetch_db");
        dbsnp->advance(from, to);
        dbsnp->query(from, to, knownSites);
    }
    const size_t n = caches.size();
    std::vector<std::vector<const VCFCache::Event*>> listed(n);
    {
        OLVEX_PROFILE_SCOPE("fetch_vc");
        for (size_t i = 0; i < n; ++i) {
            caches[i]->advance(from, to);
            caches[i]->query(from, to, listed[i]);
        }
    }
    OLVEX_PROFILE_SCOPE("call");
    // Per input: the next listed record to enter the scan, and the records
    // entered that still reach the position.
    std::vector<size_t> next(n, 0);
    std::vector<std::vector<const VCFCache::Event*>> active(n);
    std::vector<const VCFCache::Event*> at(n);
    for (uint32_t l = from; l < to; ++l) {
        const int32_t pos = static_cast<int32_t>(l);
        // The index in next only moves forward, so a record enters the scan once. This needs the
        // query's list in ascending start order: a record behind one with a later start would
        // enter too late.
        for (size_t i = 0; i < n; ++i) {
            auto& act = active[i];
            while (next[i] < listed[i].size() && listed[i][next[i]]->start <= pos) act.push_back(listed[i][next[i]++]);
            act.erase(std::remove_if(act.begin(), act.end(), [pos](const VCFCache::Event* e) { return e->end <= pos; }),
                      act.end());
            at[i] = nullptr;
            // A record starting here goes before one that only covers the position. If an input
            // has a deletion over 100 to 110 and a SNP at 105, the SNP speaks for it at 105 and
            // the deletion again at 106.
            for (const VCFCache::Event* e : act)
                if (e->start == pos) {
                    at[i] = e;
                    break;
                }
            if (!at[i] && !act.empty()) at[i] = act.front();
        }
        processSite(l, at);
    }
}

void Jointcall::Engine::processSite(uint32_t l, const std::vector<const VCFCache::Event*>& at) {
    const int32_t pos = static_cast<int32_t>(l);
    const size_t n = at.size();
    int covering = 0, starting = 0;
    for (const VCFCache::Event* e : at) {
        if (!e) continue;
        ++covering;
        if (e->start == pos) ++starting;
    }
    // Positions that records merely cover hold no variant of their own. The other emit modes go
    // on, because they may write reference sites.
    if (covering == 0 || (starting == 0 && emitMode == EMIT_VARIANT)) return;

    for (size_t i = 0; i < n; ++i) buildEvent(events[i], at[i]);
    // This refills the allele list, which then holds just the merged breakends. It must come
    // before the second pass, which appends the other alleles behind them.
    mergeBndHap(events, l, alleles, bndTexts, *param);

    // The site's REF.
    int32_t longest = 0;
    for (const Event& ev : events)
        if (ev.event && ev.event->start == pos) longest = std::max(longest, ev.refLength);
    Allele siteRef;
    for (const Event& ev : events) {
        if (!ev.event || ev.event->start != pos || ev.refLength != longest) continue;
        const bool real =
            std::any_of(ev.alts.begin(), ev.alts.end(), [](const Allele& a) { return !isNonRef(a) && !isStar(a); });
        if (real) siteRef = {ev.ref, ev.refLength, 0};
    }
    // Reached when no record with the longest REF has an allele besides <NON_REF> and "*", as at a
    // site of reference blocks. REF is then the one reference base here: position 1000 with
    // refStart 990 is offset 10.
    if (!siteRef.bases) {
        const int32_t off = pos - refStart;
        if (off < 0 || off >= refEnd - refStart) return;
        siteRef = {refBases.data() + off, 1, 0};
    }
    const int32_t R = longest;

    // First pass: spanning deletions and the room extended alleles need.
    int spanning = 0;
    size_t room = 0;
    // A record that began earlier matters here only if it deletes bases: REF ATG with ALT A counts
    // as spanning, while ALT CTG gets length 0 and is ignored from here on.
    for (Event& ev : events) {
        if (!ev.event) continue;
        const bool starts = ev.event->start == pos;
        for (Allele& a : ev.alts) {
            if (isNonRef(a)) continue;
            if (starts) {
                if (isStar(a))
                    ++spanning;
                else if (ev.refLength < R)
                    room += static_cast<size_t>(a.length + R - ev.refLength);
            } else if (a.length < ev.refLength) {
                ++spanning;
            } else {
                a.length = 0;
            }
        }
    }
    // The buffer takes its full size before any allele points into it. Growing it during the
    // second pass could move the bytes and leave earlier alleles pointing at freed memory.
    alleleBuffer.resize(room);
    size_t used = 0;

    // Second pass: merged indexes.
    bool snp = false;
    for (Event& ev : events) {
        if (!ev.event) continue;
        const bool starts = ev.event->start == pos;
        for (Allele& a : ev.alts) {
            if (a.length == 0) continue;
            if (isNonRef(a)) {
                a.mark = 0;
                continue;
            }
            if (!starts || isStar(a)) {
                a.mark = -1;
                continue;
            }
            if (isBreakend(a)) {
                // mergeBndHap counts from 0, but in the merged numbering 0 is kept for <NON_REF>,
                // so the mark moves up by one.
                a.mark += 1;
                continue;
            }
            // Alleles can be compared only against the same REF, so the bases this record's REF
            // lacks are added at the end. With a site REF of ACGT, a record with REF A and ALT AT
            // becomes ATCGT.
            if (ev.refLength < R) {
                char* out = alleleBuffer.data() + used;
                memcpy(out, a.bases, static_cast<size_t>(a.length));
                memcpy(out + a.length, siteRef.bases + ev.refLength, static_cast<size_t>(R - ev.refLength));
                a.bases = out;
                a.length += R - ev.refLength;
                used += static_cast<size_t>(a.length);
            }
            // Equal text from different inputs gets one merged allele. The first to bring it
            // appends it, and later ones just take its number, k = 0 giving mark 1.
            size_t k = 0;
            while (k < alleles.size() && !(alleles[k].length == a.length &&
                                           memcmp(alleles[k].bases, a.bases, static_cast<size_t>(a.length)) == 0))
                ++k;
            if (k == alleles.size()) {
                alleles.push_back({a.bases, a.length, 0});
                // bndTexts is either empty or as long as the allele list. Each append must keep
                // that, because later steps read it by allele index.
                if (!bndTexts.empty()) bndTexts.emplace_back();
                if (a.length == R) snp = true;
            }
            a.mark = static_cast<int>(k) + 1;
        }
    }
    // However many inputs have a spanning deletion, one "*" is added, after all the others so that
    // the marks already given stay valid.
    if (spanning > 0) {
        alleles.push_back({kStar, 1, 0});
        if (!bndTexts.empty()) bndTexts.emplace_back();
        if (!snp) snp = R == 1;
    }
    bool referenceOnly = false;
    if (alleles.empty()) {
        if (emitMode == EMIT_VARIANT) return;
        alleles.push_back(symbolicAllele(SYMBOLIC_NON_REF));
        referenceOnly = true;
    }
    // The cut comes before the genotypes are mapped, since the allele maps and the likelihoods are
    // laid out by the final list. A limit of 0 turns it off.
    if (param->max_alt_alleles > 0 && alleles.size() > static_cast<size_t>(param->max_alt_alleles)) {
        sumLikelihoods(events, sampleMaps, alleles.size(), scores);
        selectAlleles(events, alleles, bndTexts, scores, param->max_alt_alleles);
    }

    // All samples are reset, not just those with a record here: an input silent at this site must
    // leave its samples with empty likelihoods, not those of the last site.
    for (size_t s = 0; s < genotypes.size(); ++s) {
        genotypes[s].ploidy = (*ploidies)[s];
        genotypes[s].gl.clear();
        attrs[s].ad.clear();
        attrs[s].sac.clear();
        attrs[s].dp = 0;
        attrs[s].format.clear();
    }
    for (size_t i = 0; i < n; ++i) {
        if (!events[i].event) continue;
        alleleMaps[i].assign(alleles.size() + 1, 0);
        mergeGenotypes(events[i], sampleMaps[i], alleleMaps[i], scratch, genotypes, attrs, *algoName);
    }

    double qual = std::nan("");
    const int kept = computeSiteQual(l, siteRef, alleles, genotypes, qual, callConf, emitConf, emitMode, snp);
    if (kept == 0) return;

    // Finds how many trailing bases REF and the kept alleles share, leaving each at least one.
    // Once a longer deletion has been dropped, REF ACGT with ALT ATCGT shares CGT, so trim is 3
    // and the site becomes A and AT.
    int32_t trim = siteRef.length - 1;
    bool real = false;
    for (size_t m = 0; m < alleles.size(); ++m) {
        const Allele& a = alleles[m];
        if (a.length == 0) continue;
        if (!isStar(a)) real = true;
        if (isSymbolicCode(a) || (m < bndTexts.size() && !bndTexts[m].empty())) continue;
        int32_t shared = 0;
        const int32_t most = std::min(trim, a.length - 1);
        while (shared < most && a.bases[a.length - 1 - shared] == siteRef.bases[siteRef.length - 1 - shared]) ++shared;
        trim = shared;
    }
    // A "*" alone only repeats a deletion called elsewhere, so it makes no site.
    if (kept > 0 && !real) return;
    if (kept < 0) {
        // Likelihoods are -0.1 x PL, so the sum gets to -0.09 as soon as some sample has a PL of 1
        // or more. All-zero PLs say nothing about the site: it is written only in mode "all", and
        // without a QUAL.
        bool confident = false;
        if (referenceOnly)
            for (const GenotypeLikelihoods& g : genotypes) {
                double sum = 0;
                for (double v : g.gl) sum += v;
                if (!g.gl.empty() && sum <= -0.09) confident = true;
            }
        if (!confident) {
            if (emitMode != EMIT_ALL) return;
            qual = std::nan("");
        }
    }
    // The test stands after computeSiteQual on purpose: positions that are not written must still
    // open their deletions, or the "*" alleles behind them would be dropped.
    if (l < writeFrom) return;

    // The samples' FORMAT values and the inputs' INFO values.
    record.clear();
    const std::vector<std::string>& names = *sampleNames;
    // The map is ordered by key, so the INFO fields are visited in the same order whichever input
    // brought a key first.
    std::map<std::string, std::unique_ptr<Annotator::RawData>> combiners;
    // A value an input gives that its combiner cannot read ends the run: left
    // out, it would make the merged value that of the other inputs alone.
    // "ALGO: malformed record in input file PATH at CHROM:POS: WHAT".
    auto refuseInput = [&](const Event& ev, const std::string& what) {
        // Positions are kept from 0 and reported from 1: a start of 999 reads as 1000.
        throw std::runtime_error(*algoName + ": malformed record in input file " + (ev.path ? ev.path : "") + " at " +
                                 ev.event->chrom() + ":" + std::to_string(ev.event->start + 1) + ": " + what);
    };
    auto combine = [&](const Event& ev, const std::string& key, const std::vector<int>& amap, const char* text,
                       size_t len) {
        // A key's combiner is chosen when the key first appears at the site: the registered
        // annotator's, or the median for a key no annotator claims. An empty combiner stays in the
        // map, and its key is left out of the output.
        auto found = combiners.find(key);
        if (found == combiners.end()) {
            std::unique_ptr<Annotator::RawData> data;
            if (AnnotatorBuilder* b = selectAnnotatorBuilder(infoAnnotatorRegistry(), key, owner))
                data.reset(b->newRawData(key));
            else
                data = std::make_unique<MedianRawData>(key);
            found = combiners.emplace(key, std::move(data)).first;
        }
        const auto refuse = [&](const std::string& why) {
            refuseInput(ev, "INFO " + key + " \"" + escapeControlChars(std::string_view(text, len)) + "\" " + why);
        };
        if (found->second && !found->second->accumulate(amap, text, len)) refuse(found->second->refusal());
        // Keys that are never below 0: a negative one would subtract from
        // the sum (DP 29 where the inputs hold 56 reads) or leave a square
        // root of a negative number (MQ nan).
        static const struct {
            const char* key;
            const char* what;
        } kNotNegative[] = {{"MQ0", "a read count"},
                            {"MQ", "a mapping quality"},
                            {"RAW_MQ", "a sum of squared mapping qualities"},
                            {"FS", "a Phred-scaled p-value"}};
        for (const auto& k : kNotNegative) {
            double v = 0;
            if (key == k.key && parseRawDouble(text, len, v) && v < 0)
                refuse(std::string("is below 0, which ") + k.what + " never is");
        }
    };
    std::string key;
    for (size_t i = 0; i < n; ++i) {
        const Event& ev = events[i];
        if (!ev.event) continue;
        int32_t inputDp = 0;
        for (int s : sampleMaps[i]) {
            // A sample without likelihoods gets no FORMAT values here, and its depth stays out of
            // the input's sum as well.
            if (s < 0 || genotypes[static_cast<size_t>(s)].gl.empty()) continue;
            const std::string& name = names[static_cast<size_t>(s)];
            const GenotypeAttr& attr = attrs[static_cast<size_t>(s)];
            for (size_t m = 0; m <= alleles.size(); ++m) {
                if (m > 0 && alleles[m - 1].length == 0) continue;
                // Without AD the whole depth is credited to REF: a DP of 12 at a site with two
                // alternates gives 12,0,0.
                record.setFormatInt(name, "AD", attr.ad.empty() ? (m == 0 ? attr.dp : 0) : attr.ad[m]);
            }
            if (!attr.sac.empty())
                for (size_t m = 0; m <= alleles.size(); ++m) {
                    if (m > 0 && alleles[m - 1].length == 0) continue;
                    // SAC holds two counts per allele, so merged allele 1 has entries 2 and 3.
                    record.setFormatInt(name, "SAC", attr.sac[2 * m]);
                    record.setFormatInt(name, "SAC", attr.sac[2 * m + 1]);
                }
            record.setFormatInt(name, "DP", attr.dp);
            for (const auto& [k, v] : attr.format) record.setFormatString(name, std::string(k), v);
            inputDp += attr.dp;
        }
        const bool starts = ev.event->start == pos;
        bool hadDp = false;
        for (VCFCache::FieldIterator it(ev.event, -1); it.index >= 0; it.next()) {
            const std::string_view k(it.key, static_cast<size_t>(it.keyLength));
            const bool depth = k == "DP";
            // Noted before the value is looked at, so a record with "DP=." counts as having the
            // field and does not get the sum of its samples' depths instead.
            hadDp |= depth;
            if (starts) {
                if (prefixOf(k, "END") || prefixOf(k, "DB") || prefixOf(k, "BNDHAP")) continue;
                // The site's own fields say whether it holds a breakend; a
                // word is no value to take the median of.
                if (k == "SVTYPE") continue;
            } else if (!depth) {
                // A record that began earlier gives only its depth; its other INFO values describe
                // the position where it starts.
                continue;
            }
            // An empty or missing (".") value adds nothing.
            if (!it.value || it.valueLength == 0 || (it.valueLength == 1 && it.value[0] == '.')) continue;
            key.assign(k);
            // INFO DP is a read count, read by the shared reader: a negative
            // one would take reads from the sum.
            if (depth) {
                // Only the check is wanted here: the parsed number is dropped, and combine reads
                // the text itself.
                try {
                    readVcfDepth(DataPlace(), "INFO DP", std::string_view(it.value, size_t(it.valueLength)));
                } catch (const DataValueError& e) {
                    refuseInput(ev, e.what());
                }
            }
            combine(ev, key, alleleMaps[i], it.value, static_cast<size_t>(it.valueLength));
        }
        // An input without INFO DP adds the depths of its genotyped samples, so its reads are not
        // missing from the site's total.
        if (!hadDp) {
            const std::string text = std::to_string(inputDp);
            combine(ev, "DP", alleleMaps[i], text.data(), text.size());
        }
    }
    std::string outKey, value;
    for (auto& [k, data] : combiners)
        if (data && data->format(outKey, value)) record.addInfo(outKey, "%s", value.c_str());

    // Writing.
    if (std::any_of(bndTexts.begin(), bndTexts.end(), [](const std::string& t) { return !t.empty(); }))
        for (size_t m = 0; m < alleles.size(); ++m)
            if (alleles[m].length != 0) record.addInfoString("BNDHAP", bndTexts[m]);
    // The bases are cut only now, because the deletion spans were measured against the full REF.
    // Alleles that had no say in the trim, symbolic ones and breakends with a text, keep their
    // length.
    siteRef.length -= trim;
    for (size_t m = 0; m < alleles.size(); ++m) {
        Allele& a = alleles[m];
        if (a.length == 0 || isSymbolicCode(a) || (m < bndTexts.size() && !bndTexts[m].empty())) continue;
        a.length -= trim;
    }
    emitVariant(l, siteRef, alleles, genotypes, nullptr, nullptr, nullptr, qual);
}

int Jointcall::Engine::computeSiteQual(uint32_t pos, const Allele& siteRef, std::vector<Allele>& alts,
                                       std::vector<GenotypeLikelihoods>& likelihoods, double& qual,
                                       double callConfidence, double emitConfidence, int mode, bool snp) {
    // A result below 1 returns before the spans are touched, so a site without a called variant
    // neither opens nor closes deletions.
    int kept = computeQual(alts, likelihoods, qual, mode, snp, callConfidence, emitConfidence);
    if (kept < 1) return kept;
    openDeletions.erase(
        std::remove_if(openDeletions.begin(), openDeletions.end(), [pos](const Span& s) { return s.end <= pos; }),
        openDeletions.end());
    // Taken before this site adds its own spans, and with start strictly below pos: a deletion
    // over 100 up to 105 supports a "*" at 101 to 104 but not at 100.
    const bool inside =
        std::any_of(openDeletions.begin(), openDeletions.end(), [pos](const Span& s) { return s.start < pos; });
    for (Allele& a : alts) {
        if (a.length == 0) continue;
        if (isStar(a)) {
            if (!inside) {
                a.length = 0;
                --kept;
            }
        } else if (!isSymbolicCode(a) && a.length < siteRef.length) {
            // Shared trailing bases are not deleted. REF ACGT at 100 with ALT AT shares the T, so
            // the span ends at 103 and covers the lost bases at 101 and 102. The bound keeps the
            // allele's first base out of the comparison.
            int32_t shared = 0;
            while (shared < a.length - 1 &&
                   a.bases[a.length - 1 - shared] == siteRef.bases[siteRef.length - 1 - shared])
                ++shared;
            openDeletions.push_back({pos, pos + static_cast<uint32_t>(siteRef.length - shared)});
        }
    }
    // Dropping the "*" can leave nothing, and the site is then handled as one without a variant.
    if (kept > 0) return kept;
    return mode == EMIT_CONFIDENT || mode == EMIT_ALL ? -1 : 0;
}
