#include "algo/mixture/Concordex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const char kUsage[] =
    "Usage for %s:\n  olvex -r reference.fasta [olvex_options] \\\n"
    "         --algo %s [algo_options] --eval eval.vcf report.txt\n\n";

bool isSymbolicText(const char* text, int length) { return length > 2 && text[0] == '<' && text[length - 1] == '>'; }

// A symbolic allele is compared through its one-byte code.
void storeAllele(const char* text, int length, const char*& bases, int& stored) {
    if (isSymbolicText(text, length)) {
        bases = lookupSymbolicAllele(text, length);
        stored = 1;
    } else {
        bases = text;
        stored = length;
    }
}

// Both paths name one existing file.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// ---- site summaries ----

SiteSummary SiteSummary::ofAlleles(const char* ref, const char* alt) {
    SiteSummary s;
    const int n = int(strlen(ref));
    storeAllele(ref, n, s.ref, s.refLength);
    bool first = true;
    for (const char* piece = alt;;) {
        const char* comma = strchr(piece, ',');
        const int length = comma ? int(comma - piece) : int(strlen(piece));
        if (first) {
            storeAllele(piece, length, s.alt, s.altLength);
            first = false;
        }
        if (!(length == 1 && piece[0] == '.')) {
            ++s.altCount;
            const bool symbolic = isSymbolicText(piece, length);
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

SiteSummary SiteSummary::empty(int track) {
    SiteSummary s;
    s.track = track;
    return s;
}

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
const std::vector<std::string> kNoveltyStrata = {"all", "known", "novel"};

}  // namespace

void CompRod::classify(const SitePair& pair, std::vector<bool>& bits) const {
    bits.assign(names_.size(), false);
    if (pair.comp.track >= 0 && size_t(pair.comp.track) < bits.size()) bits[size_t(pair.comp.track)] = true;
}

void EvalRod::classify(const SitePair& pair, std::vector<bool>& bits) const {
    bits.assign(names_.size(), false);
    if (pair.eval.track >= 0 && size_t(pair.eval.track) < bits.size()) bits[size_t(pair.eval.track)] = true;
}

std::vector<std::string> JexlExpression::strata() const { return kJexlStrata; }

void JexlExpression::classify(const SitePair&, std::vector<bool>& bits) const { bits.assign(kJexlStrata.size(), true); }

std::vector<std::string> Novelty::strata() const { return kNoveltyStrata; }

void Novelty::classify(const SitePair& pair, std::vector<bool>& bits) const {
    bits.assign(kNoveltyStrata.size(), true);
    const bool known = pair.eval.record && pair.comp.record && known_.count(pair.comp.track);
    bits[known ? 2 : 1] = false;
}

// ---- the algo ----

Concordex::Concordex(AlgoContext* ctx, int argc, char** argv)
    : Algo(ctx, argv[0]), accumulated_(std::make_unique<Result>()) {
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
        .namesFile()
        .custom("known", 1, "Known variants file",
                [&](const char* arg) {
                    knownNames.insert(arg);
                    checked(arg, false);
                })
        .letter('k')
        .namesFile()
        .custom("comp", 1, "Comparison file",
                [&](const char* arg) {
                    comps[named ? pendingName : "comp"] = arg;
                    checked(arg, true);
                })
        .namesFile()
        .custom("eval", 1, "Evaluation file (required)",
                [&](const char* arg) {
                    evals[named ? pendingName : "eval"] = arg;
                    checked(arg, true);
                })
        .namesFile()
        .custom("name", 1, "Track name for the next comp or eval file",
                [&](const char* arg) {
                    pendingName = arg;
                    named = true;
                })
        .usage(kUsage);
    if (!options.parse(*this, argc, argv)) return;

    if (!ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));
    outputPath_ = options.args().front();
    if (evals.empty()) throw std::invalid_argument(name + ": no evaluation track");
    // The report replaces its file when it is written, so it must not be one
    // of the files read (the run checks only its own inputs).
    std::vector<std::string> inputs;
    for (const auto* tracks : {&evals, &comps})
        for (const auto& [trackName, path] : *tracks) inputs.push_back(path);
    inputs.insert(inputs.end(), knownNames.begin(), knownNames.end());
    for (const std::string& path : inputs)
        for (const char* suffix : {"", ".tbi", ".idx"})
            if (sameFile(outputPath_, path + suffix))
                throw std::invalid_argument(name + ": output file " + outputPath_ + " is the input file " + path +
                                            suffix);

    for (const auto& [trackName, path] : comps) {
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

std::vector<std::unique_ptr<Concordex::Evaluator>> Concordex::makeEvaluators() { return {}; }

void Concordex::open() {
    if (ctx->mode == HELP_MODE) return;
    evaluators_ = makeEvaluators();
    evaluators_.resize(kEvaluatorCount);
    stratifiers_.clear();
    stratifiers_.push_back(std::make_unique<CompRod>(compNames_));
    stratifiers_.push_back(std::make_unique<EvalRod>(evalNames_));
    stratifiers_.push_back(std::make_unique<JexlExpression>());
    stratifiers_.push_back(std::make_unique<Novelty>(knownComps_));
    strataNames_.clear();
    slotCount_ = kEvaluatorCount;
    for (const auto& s : stratifiers_) {
        strataNames_.push_back(s->strata());
        slotCount_ *= strataNames_.back().size();
    }
    accumulated_->slots.clear();
    accumulated_->slots.resize(slotCount_);
}

void Concordex::close() {
    evalCaches_.clear();
    compCaches_.clear();
}

Algo::Engine* Concordex::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

void Concordex::accumulate(const Shard*, Algo::Result* base) {
    if (!base) return;
    std::unique_ptr<Result> shard(static_cast<Result*>(base));
    accumulated_->positions += shard->positions;
    const size_t n = std::min(shard->slots.size(), accumulated_->slots.size());
    for (size_t slot = 0; slot < n; ++slot) {
        std::unique_ptr<Evaluation>& from = shard->slots[slot];
        if (!from) continue;
        std::unique_ptr<Evaluation>& into = accumulated_->slots[slot];
        if (!into)
            into = std::move(from);
        else
            evaluators_[slot % kEvaluatorCount]->merge(into, from);
    }
}

void Concordex::dispatch(const SitePair& pair, std::vector<std::unique_ptr<Evaluation>>& slots,
                         std::vector<std::vector<bool>>& bits) const {
    const size_t k = stratifiers_.size();
    bits.resize(k);
    for (size_t s = 0; s < k; ++s) {
        stratifiers_[s]->classify(pair, bits[s]);
        if (std::find(bits[s].begin(), bits[s].end(), true) == bits[s].end()) return;
    }
    // An odometer over the marked strata, the last stratifier turning
    // fastest, so combinations come in increasing index.
    size_t chosen[8] = {};
    for (size_t s = 0; s < k; ++s)
        chosen[s] = size_t(std::find(bits[s].begin(), bits[s].end(), true) - bits[s].begin());
    for (;;) {
        size_t combination = 0;
        for (size_t s = 0; s < k; ++s) combination = combination * bits[s].size() + chosen[s];
        for (size_t e = 0; e < evaluators_.size(); ++e)
            if (evaluators_[e]) evaluators_[e]->update(slots[combination * kEvaluatorCount + e], pair);
        size_t s = k;
        while (s > 0) {
            --s;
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

static TemplateAlgoBuilder<Concordex> builder("Concordex", "__INTERNAL__");

// ---- the engine ----

Concordex::Engine::Engine(AlgoContext* ctx, Concordex* algo) : Algo::Engine(ctx, algo), owner_(algo) {
    for (const auto& cache : algo->evalCaches_) evalCaches_.push_back(std::make_unique<VCFCache>(*cache));
    for (const auto& cache : algo->compCaches_) compCaches_.push_back(std::make_unique<VCFCache>(*cache));
}

Concordex::Engine::~Engine() = default;

void Concordex::Engine::start() {
    Algo::Engine::start();
    for (auto& cache : evalCaches_) cache->setContig(ctx->shard.contig);
    for (auto& cache : compCaches_) cache->setContig(ctx->shard.contig);
    positions_ = 0;
    slots_.clear();
    slots_.resize(owner_->slotCount_);
}

void Concordex::Engine::fetch(uint32_t from, uint32_t to, std::vector<std::unique_ptr<VCFCache>>& caches, bool eval) {
    for (size_t track = 0; track < caches.size(); ++track) {
        events_.clear();
        caches[track]->advance(from, to);
        caches[track]->query(from, to, events_);
        for (const VCFCache::Event* event : events_) {
            // A record is counted in the window where it starts only.
            if (event->start < 0 || uint32_t(event->start) < from || uint32_t(event->start) >= to) continue;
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
            size_t end = begin + 1;
            while (end < entries_.size() && entries_[end].pos == entries_[begin].pos) ++end;
            evaluatePosition(begin, end);
            begin = end;
        }
    }
    positions_ += to - from;
}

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
                pair.comp = SiteSummary::empty(j);
                bool exact = false;
                for (size_t c = compBegin; c < end; ++c) {
                    SitePair& other = entries_[c].pair;
                    if (other.comp.track != j) continue;
                    const int kind = siteMatchKind(pair.eval, other.comp);
                    if (kind == 0) continue;
                    // The first exact match, else the first match.
                    if ((kind == 2 && !exact) || !pair.comp.record) pair.comp = other.comp;
                    if (kind == 2) exact = true;
                    other.eval = pair.eval;
                }
            }
            for (size_t e = begin; e < compBegin; ++e)
                if (entries_[e].pair.eval.track == i) owner_->dispatch(entries_[e].pair, slots_, bits_);
            for (size_t c = compBegin; c < end; ++c) {
                const SitePair& pair = entries_[c].pair;
                if (pair.comp.track == j && !pair.eval.record) owner_->dispatch(pair, slots_, bits_);
            }
        }
    }
}

Algo::Result* Concordex::Engine::stop() {
    auto* result = new Result;
    result->positions = positions_;
    result->slots = std::move(slots_);
    slots_.clear();
    positions_ = 0;
    return result;
}
