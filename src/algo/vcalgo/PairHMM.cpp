/*
 * Fills rows of a read-by-haplotype matrix with log10 likelihoods and manages the engines that
 * compute them. For each read the model loads the base qualities into the calling thread's engine,
 * the engine scores the haplotypes one after another, and the model then corrects the finished
 * row. The engines sit in thread-local slots, built on a thread's first computation unless they
 * were set before, so concurrent calls share only read-only input. Model parameters must therefore
 * be set before the first computation.
 */
#include "algo/vcalgo/PairHMM.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/vcalgo/PairHMMEngine.h"
#include "algo/vcalgo/PairHMMModel.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

namespace {

// Every pool thread keeps its own engines for its whole life.
thread_local std::unique_ptr<PairHMM::Engine> tPrimary;
// Null when the primary engine is itself a double one; low results then stand as computed.
thread_local std::unique_ptr<PairHMM::Engine> tFallback;

// Haplotype indices in the order they are computed: by bases, a shorter
// haplotype before a longer one with the same prefix, so that consecutive
// haplotypes share their longest prefixes.
void haplotypeOrder(const std::vector<Allele>& haps, std::vector<int>& order) {
    order.resize(haps.size());
    for (size_t h = 0; h < haps.size(); ++h) order[h] = int(h);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const Allele& x = haps[size_t(a)];
        const Allele& y = haps[size_t(b)];
        // Only the common prefix is compared, then the lengths: "AC" sorts before "ACG", and "ACG"
        // before "AT". With an empty haplotype n is 0 and no bases are read.
        const int n = std::min(x.length, y.length);
        const int c = n > 0 ? std::memcmp(x.bases, y.bases, size_t(n)) : 0;
        return c != 0 ? c < 0 : x.length < y.length;
    });
}

void dumpHaplotype(const Allele& hap) {
    printMessageText(hap.mark ? "REF\t" : "HAP\t");
    // The clamp keeps a negative length from turning into a huge size_t.
    printMessageText(std::string_view(hap.bases, size_t(std::max(hap.length, 0))));
    printMessageText("\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// Model

PairHMM::Model::~Model() = default;

int PairHMM::Model::mapIndex(int maxReadLen) const { return maxReadLen; }

// ---------------------------------------------------------------------------
// PairHMM

PairHMM::PairHMM(std::unique_ptr<Model> m) : model(std::move(m)) {}
PairHMM::PairHMM(PairHMM&&) noexcept = default;
PairHMM& PairHMM::operator=(PairHMM&&) noexcept = default;
PairHMM::~PairHMM() = default;

PairHMM PairHMM::indel(uint8_t gapOpen, uint8_t gapContinuation) {
    return PairHMM(std::make_unique<IndelModel>(gapOpen, gapContinuation));
}

PairHMM PairHMM::haplotype(int pcrIndelModel) { return PairHMM(std::make_unique<HaploModel>(pcrIndelModel)); }

PairHMM PairHMM::tumorNormal(int pcrIndelModel, int normalSampleIndex) {
    return PairHMM(std::make_unique<TumorNormalModel>(pcrIndelModel, normalSampleIndex));
}

bool PairHMM::setParams(const std::map<std::string, double>& params) { return model->setParams(params); }

void PairHMM::initEngines() {
    if (tPrimary) return;
    std::string name;
    const char* env = getenv("phmm");
    if (env) {
        name = env;
    } else {
        name = defaultEngineName();
    }
    std::unique_ptr<Engine> primary(createEngine(name));
    if (!primary)
        throw std::runtime_error(
            errorMessage("Unknown PairHMM engine \"%s\" in the environment variable phmm\n", name.c_str()));
    std::unique_ptr<Engine> fallback;
    // The name cannot be empty here, since createEngine returned an engine for it. "fhravx" gets
    // the twin "dhravx"; "drh" gets none.
    if (name[0] != 'd') {
        name[0] = 'd';
        fallback.reset(createEngine(name));
    }
    // The slots are filled only once both engines exist. Were the primary stored earlier, a throw
    // while building the twin would leave it behind, and the test at the top would keep later
    // calls from building the twin.
    tPrimary = std::move(primary);
    tFallback = std::move(fallback);
}

PairHMM::Engine* PairHMM::primaryEngine() { return tPrimary.get(); }
PairHMM::Engine* PairHMM::fallbackEngine() { return tFallback.get(); }

// The engines held so far are destroyed, so pointers taken from primaryEngine or fallbackEngine
// dangle afterwards. After a null primary, the next computation runs initEngines, which replaces
// the fallback too.
void PairHMM::setThreadEngines(std::unique_ptr<Engine> primary, std::unique_ptr<Engine> fallback) {
    tPrimary = std::move(primary);
    tFallback = std::move(fallback);
}

void PairHMM::dumpRead(FILE* out, const ReadClip& clip, const uint8_t* quals, const char* ins, const char* del) {
    const int L = std::max(clip.eoff - clip.soff, 0);
    std::string line = clip.read->name ? clip.read->name : "";
    char range[32];
    // The clip's start is 0-based and its end exclusive: sloc 100 and eloc 150 print as 101-150.
    snprintf(range, sizeof range, "\t%u-%u\t", unsigned(clip.sloc + 1), unsigned(clip.eloc));
    line += range;
    line.append(clip.read->getSeq() + clip.soff, size_t(L));
    line += '\t';
    for (int i = 0; i < L; ++i) line += char(quals[i] + 33);
    line += '\t';
    line.append(ins, size_t(L));
    line += '\t';
    line.append(del, size_t(L));
    line += '\n';
    // One write for the whole line, so that lines from several threads do not mix.
    fwrite(line.data(), 1, line.size(), out);
}

void PairHMM::computeLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                 const std::vector<Allele>& haps, double* out, unsigned first, unsigned last,
                                 int dump) {
    const int H = int(haps.size());
    // No column to fill: row j would alias row 0 and the model would mark
    // entries outside the matrix.
    if (H == 0 || first >= last) return;
    const Model& model = *hmm->model;

    int maxReadLength = 0, maxHapLength = 0, refIndex = -1;
    for (unsigned j = first; j < last; ++j) maxReadLength = std::max(maxReadLength, reads[j].eoff - reads[j].soff);
    for (int h = 0; h < H; ++h) {
        maxHapLength = std::max(maxHapLength, haps[size_t(h)].length);
        if (haps[size_t(h)].mark) refIndex = h;
    }
    thread_local std::vector<int> order;
    haplotypeOrder(haps, order);

    if (!tPrimary) initEngines();
    Engine& primary = *tPrimary;
    Engine* fallback = tFallback.get();
    const int bufBytes = model.mapIndex(maxReadLength);
    // Sized once for the longest read of this range and the longest haplotype, so no pair below
    // needs more room.
    primary.resize(maxReadLength, maxHapLength, bufBytes);

    for (unsigned j = first; j < last; ++j) {
        double* row = out + size_t(j) * size_t(H);
        if (std::isnan(row[0])) continue;
        const ReadClip& clip = reads[j];
        const int L = clip.eoff - clip.soff;
        if (L < 1) {
            // Outside the engines' contract: no base to score. Left out of
            // genotyping like a poorly modelled read.
            row[0] = NAN;
            continue;
        }
        // With 4 haplotypes, dump 7 means flat index 6: read 1, haplotype 2.
        const bool readDump = dump < 0 || (dump > 0 && unsigned(dump - 1) / unsigned(H) == j);
        model.prepareRead(clip, primary, readDump);
        const char* bases = clip.read->getSeq() + clip.soff;
        // The sorted order affects only when a column is computed; each result still lands at the
        // haplotype's own index.
        for (int h : order) {
            const Allele& hap = haps[size_t(h)];
            if (dump < 0 || (dump > 0 && uint64_t(j) * uint64_t(H) + uint64_t(h) == uint64_t(dump - 1)))
                dumpHaplotype(hap);
            if (hap.length < 1) {
                // A dropped (empty) haplotype explains no read.
                row[h] = -INFINITY;
                continue;
            }
            double v = primary.compute(L, bases, hap.length, hap.bases, readDump);
            // A NaN result fails this comparison and is kept. The fallback has not seen this read
            // yet, so it is sized and loaded before it computes.
            if (v < kFallbackThreshold && fallback) {
                fallback->resize(maxReadLength, maxHapLength, bufBytes);
                model.prepareRead(clip, *fallback, readDump);
                v = fallback->compute(L, bases, hap.length, hap.bases, readDump);
            }
            row[h] = v;
        }
        // Runs once every column is filled, because the correction works on the whole row;
        // refIndex is -1 when no haplotype is marked.
        model.adjustLikelihoods(clip, row, H, refIndex);
    }
}
