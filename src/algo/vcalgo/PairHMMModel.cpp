/*
 * Turns a clipped read into the per-base qualities that the pair-HMM engine takes, and afterwards
 * corrects the read's row of haplotype likelihoods. For each read, prepareRead passes base,
 * insertion, deletion and gap-continuation qualities to the engine through setQuals;
 * adjustLikelihoods belongs after the row has been computed. IndelModel may derive gap-open
 * qualities from homopolymer runs, while HaploModel caps them by tandem repeats. TumorNormalModel
 * holds two HaploModels and picks one by the read's sample. The engine's qualBuffer is shared
 * scratch space, and setParams changes fields that prepareRead reads, so parameters must be set
 * first.
 */
#include "algo/vcalgo/PairHMMModel.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/vcalgo/PairHMMEngine.h"
#include "base/OptionKeys.h"
#include "base/Printer.h"
#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

namespace {

// Replaces base qualities below baseQualThresh and is the lower bound for insertion and deletion
// qualities in HaploModel.
constexpr unsigned kMinQual = 6;

// A phred+33 character as a quality below 128.
inline unsigned charQual(char c) { return (unsigned(uint8_t(c)) - 33u) & 0x7fu; }

// The read lacks BI or BD: Read hands out the shared default buffer then.
inline bool isDefaultIndelQuals(const Read& read, const char* quals) { return quals == defaultIndelQuals(read.len); }

void reportInvalid(const char* key, const char* problem, double shown) {
    printMessage("PairHMM param %s value %f %s\n", key, shown, problem);
}

// One integer-valued entry: rounds, checks the range, stores. NaN is not an
// integer (it would make the conversion undefined).
template <class Field>
bool applyInt(const std::map<std::string, double>& params, const char* key, Field& field, double lo, double hi) {
    auto it = params.find(key);
    // A missing key is no error: the field keeps its present value.
    if (it == params.end()) return true;
    const double v = it->second;
    const double r = std::round(v);
    // NaN needs its own test because the comparison is false for it. An infinity also passes here,
    // as inf - inf is NaN, and is caught by the range check below.
    if (std::isnan(v) || std::fabs(r - v) > 1e-9) {
        reportInvalid(key, "is not an integer", v);
        return false;
    }
    // The bounds must fit Field, since the cast below relies on them.
    if (r < lo || r > hi) {
        reportInvalid(key, "is out of range", r);
        return false;
    }
    field = Field(r);
    return true;
}

bool applyReal(const std::map<std::string, double>& params, const char* key, double& field) {
    auto it = params.find(key);
    if (it == params.end()) return true;
    const double v = it->second;
    // Written as a negated range so that NaN, for which both comparisons are false, is rejected
    // along with the infinities.
    if (!(v >= -DBL_MAX && v <= DBL_MAX)) {
        reportInvalid(key, "is out of range", v);
        return false;
    }
    field = v;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// IndelModel

IndelModel::IndelModel(uint8_t gapOpen, uint8_t gapContinuation)
    : gapOpenTable(20), indelGOP(gapOpen), indelGCP(gapContinuation) {
    // Indexed by run length. With gapOpen 45, runs up to 3 keep 45, a run of 4 gives 44, and from
    // 18 on the value stays at 30.
    for (int k = 0; k < 20; ++k) gapOpenTable[size_t(k)] = uint8_t(k < 4 ? gapOpen : std::max(30, gapOpen - (k - 3)));
}

bool IndelModel::setParams(const std::map<std::string, double>& params) {
    // The &= form evaluates every call, so each bad entry is reported; good entries are stored
    // even when another fails.
    bool ok = applyInt(params, "indelGOP", indelGOP, 0, 255);
    ok &= applyInt(params, "indelGCP", indelGCP, 0, 255);
    return ok;
}

void IndelModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const {
    const Read& read = *clip.read;
    const int L = clip.eoff - clip.soff;
    const uint8_t* quals = read.getQual() + clip.soff;
    const char* insAll = read.getInsQual();
    const char* delAll = read.getDelQual();
    const char* ins = insAll + clip.soff;
    const char* del = delAll + clip.soff;
    // If either quality string is the default one, both are replaced, even when the other came
    // with the read.
    if (L > 0 && (isDefaultIndelQuals(read, insAll) || isDefaultIndelQuals(read, delAll))) {
        // Gap-open qualities from the homopolymer run each base belongs to.
        const char* bases = read.getSeq() + clip.soff;
        // The derived string lives in the engine's scratch buffer, which must hold L bytes. The
        // base qualities are read straight from the read, so nothing else here needs the buffer.
        char* derived = reinterpret_cast<char*>(engine.qualBuffer.data());
        for (int i = 0; i < L;) {
            int run = 1;
            while (i + run < L && bases[i + run] == bases[i]) ++run;
            // Every base of a run gets the same quality, and runs over 19 use the last entry. The
            // 33 is taken off again by charQual. With gapOpen 45, AAAAAC gives five times 43 and
            // then 45.
            const char q = char(gapOpenTable[size_t(std::min(run, 19))] + 33);
            std::memset(derived + i, q, size_t(run));
            i += run;
        }
        ins = del = derived;
    }
    const unsigned gcp = indelGCP & 0x7fu;
    for (int i = 0; i < L; ++i) engine.setQuals(L, i, quals[i] & 0x7fu, charQual(ins[i]), charQual(del[i]), gcp);
    if (dump) PairHMM::dumpRead(messageFile(), clip, quals, ins, del);
}

// This model leaves the likelihoods as they were computed.
void IndelModel::adjustLikelihoods(const ReadClip&, double*, int, int) const {}

// ---------------------------------------------------------------------------
// HaploModel

std::vector<uint8_t> HaploModel::makePcrGapOpenTable(double rate) {
    std::vector<uint8_t> table(21);
    for (int i = 0; i <= 20; ++i) {
        // The quality falls ever faster as the repeat count grows. At rate 1, count 0 gives 40,
        // count 10 gives 17, and count 20 is far below zero, so the clamp to 10 must come before
        // the narrowing to uint8_t.
        const int v = int(std::round(40.0 - std::exp(i / (3.141592653589793 * rate)) + 1.0));
        table[size_t(i)] = uint8_t(std::max(10, v));
    }
    return table;
}

HaploModel::HaploModel(int pcrModel) : pcrIndelModel(pcrModel) {
    // Models other than 1 to 3 get rate 0 and an empty table, which prepareRead takes as "no PCR
    // correction".
    pcrErrorRate = pcrModel >= 1 && pcrModel <= 3 ? double(pcrModel) : 0.0;
    if (pcrErrorRate > 0) pcrGapOpenTable = makePcrGapOpenTable(pcrErrorRate);
}

const OptionKeySet& HaploModel::paramKeys() {
    // Built once, on the first call. The names must match those read in setParams; whole-number
    // entries are declared real here too, and applyInt checks that they are integers.
    static const OptionKeySet keys = OptionKeySet("phmm_param")
                                         .real("insQualCap", OptionRange::quality())
                                         .real("delQualCap", OptionRange::quality())
                                         .real("constantGCP", OptionRange::quality())
                                         .real("mapQualCap", OptionRange::quality())
                                         .real("baseQualThresh", OptionRange::quality())
                                         .real("log10MismapRate")
                                         .real("maxErrorRatePerBase")
                                         .real("maxErrorsForRead")
                                         .real("log10QualPerBase")
                                         .real("pcrErrorRate")
                                         .real("filterPoorlyModeledRead", OptionRange::between(INT_MIN, INT_MAX));
    return keys;
}

bool HaploModel::setParams(const std::map<std::string, double>& params) {
    bool ok = applyInt(params, "insQualCap", insQualCap, 0, 255);
    ok &= applyInt(params, "delQualCap", delQualCap, 0, 255);
    ok &= applyInt(params, "constantGCP", constantGCP, 0, 255);
    ok &= applyInt(params, "mapQualCap", mapQualCap, 0, 255);
    ok &= applyInt(params, "baseQualThresh", baseQualThresh, 0, 255);
    ok &= applyReal(params, "log10MismapRate", log10MismapRate);
    ok &= applyReal(params, "maxErrorRatePerBase", maxErrorRatePerBase);
    ok &= applyReal(params, "maxErrorsForRead", maxErrorsForRead);
    ok &= applyReal(params, "log10QualPerBase", log10QualPerBase);
    const double oldRate = pcrErrorRate;
    ok &= applyReal(params, "pcrErrorRate", pcrErrorRate);
    // Keeps the table in step with the rate. A rejected value leaves both as they were; a rate of
    // 0 or below empties the table and turns the correction off.
    if (pcrErrorRate != oldRate) {
        if (pcrErrorRate > 0)
            pcrGapOpenTable = makePcrGapOpenTable(pcrErrorRate);
        else
            pcrGapOpenTable.clear();
    }
    ok &= applyInt(params, "filterPoorlyModeledRead", filterPoorlyModeledRead, -2147483648.0, 2147483647.0);
    return ok;
}

// Counts copies of the repeat unit that starts right after position i, both onward and back from
// i. In GATATATC with i = 2 the unit is AT: two copies forward, one backward, result 3. Requires i
// < len - 1, because s[i + 1] is read.
int HaploModel::tandemRepeatCount(const char* s, int len, int i) {
    int unit = 1, forward = 1;
    const int maxUnit = std::min(8, len - i - 1);
    // The shortest unit wins, so AAAA counts as four copies of A and not two of AA. If no unit of
    // up to 8 bases repeats, unit and forward stay 1.
    for (int u = 1; u <= maxUnit; ++u) {
        if (i + 1 + 2 * u > len) break;  // two copies no longer fit, nor for longer units
        const char* first = s + i + 1;
        int copies = 1;
        for (int p = i + 1 + u; p + u <= len && std::memcmp(s + p, first, size_t(u)) == 0; p += u) ++copies;
        if (copies >= 2) {
            unit = u;
            forward = copies;
            break;
        }
    }
    int backward = 0;
    // Steps back from the copy that ends at i, comparing with the same unit, until one differs or
    // the start is passed.
    for (int start = i - unit + 1; start >= 0 && std::memcmp(s + start, s + i + 1, size_t(unit)) == 0; start -= unit)
        ++backward;
    return forward + backward;
}

void HaploModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const {
    const Read& read = *clip.read;
    const int L = clip.eoff - clip.soff;
    const uint8_t* quals = clip.getQuals(engine.qualBuffer.data());
    const char* bases = read.getSeq() + clip.soff;
    const char* ins = read.getInsQual() + clip.soff;
    const char* del = read.getDelQual() + clip.soff;
    // A mapQualCap of 0 means that the read's own mapping quality is the cap.
    const unsigned cap = mapQualCap ? mapQualCap : read.mapq;
    const unsigned gcp = constantGCP & 0x7fu;
    const bool pcr = !pcrGapOpenTable.empty();
    for (int i = 0; i < L; ++i) {
        unsigned b = std::min(quals[i] & 0x7fu, cap);
        // Comes after the cap, so mapping quality can push bases under the threshold: with a
        // threshold of 18 and a cap of 10, every base ends at 6.
        if (b < baseQualThresh) b = kMinQual;
        unsigned iq = charQual(ins[i]), dq = charQual(del[i]);
        // The last base has no following base for tandemRepeatCount to start from, so it is left
        // out.
        if (pcr && i < L - 1) {
            const unsigned v = pcrGapOpenTable[size_t(std::min(tandemRepeatCount(bases, L, i), 20))];
            iq = std::min(iq, v);
            dq = std::min(dq, v);
        }
        // The floor is applied last and so wins over a cap set below 6.
        iq = std::max(kMinQual, std::min(iq, unsigned(insQualCap)));
        dq = std::max(kMinQual, std::min(dq, unsigned(delQualCap)));
        engine.setQuals(L, i, b, iq, dq, gcp);
    }
    if (dump) PairHMM::dumpRead(messageFile(), clip, quals, ins, del);
}

void HaploModel::adjustLikelihoods(const ReadClip& clip, double* row, int nHaps, int refIndex) const {
    // The errors allowed for this read, times the cost of one. For 150 bases, a rate of 0.03, a
    // limit of 3 and -4 per base: 4.5 rounds up to 5, is limited to 3, and gives -12.
    const double threshold =
        std::min(std::ceil((clip.eoff - clip.soff) * maxErrorRatePerBase), maxErrorsForRead) * log10QualPerBase;
    // The reference haplotype is left out of this maximum; a negative refIndex leaves out none. If
    // the reference is the only haplotype, best stays at -infinity and the floor changes nothing.
    double best = -INFINITY;
    for (int h = 0; h < nHaps; ++h)
        if (h != refIndex) best = std::max(best, row[h]);
    // No haplotype may fall further behind the best than log10MismapRate: with a best of -5 and a
    // rate of -4.5, a value of -20 is raised to -9.5.
    const double floor = best + log10MismapRate;
    for (int h = 0; h < nHaps; ++h)
        if (row[h] < floor) row[h] = floor;
    if (refIndex >= 0) best = std::max(best, row[refIndex]);
    // NaN in the first cell marks a read that fits no haplotype well enough, the reference now
    // included. The other cells keep their values, and row must have at least one cell.
    if (threshold > best && filterPoorlyModeledRead != 0) row[0] = NAN;
}

// ---------------------------------------------------------------------------
// TumorNormalModel

TumorNormalModel::TumorNormalModel(int pcrModel, int normalSample)
    : normalSampleIndex(normalSample), tumorModel(pcrModel), normalModel(pcrModel) {
    // Normal reads start with a fixed cap of 60, while tumour reads are capped by their own
    // mapping quality.
    normalModel.setParams({{"mapQualCap", 60}});
}

bool TumorNormalModel::setParams(const std::map<std::string, double>& params) {
    static const std::string normalPrefix = "normal:", tumorPrefix = "tumor:";
    std::map<std::string, double> tumor, normal;
    // A prefixed key goes to one model with its prefix cut off, so "tumor:mapQualCap" arrives
    // there as mapQualCap; a plain key goes to both.
    for (const auto& [key, value] : params) {
        if (key.starts_with(normalPrefix))
            normal[key.substr(normalPrefix.size())] = value;
        else if (key.starts_with(tumorPrefix))
            tumor[key.substr(tumorPrefix.size())] = value;
        else
            tumor[key] = normal[key] = value;
    }
    // The normal model is touched only once all tumour entries have been accepted.
    return tumorModel.setParams(tumor) && normalModel.setParams(normal);
}

const HaploModel& TumorNormalModel::modelFor(const Read& read) const {
    // A read without a read group counts as sample -1, and so as tumour unless normalSampleIndex
    // is -1 too.
    const int sample = read.readGroup ? read.readGroup->sampleIndex : -1;
    return sample == normalSampleIndex ? normalModel : tumorModel;
}

void TumorNormalModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const {
    modelFor(*clip.read).prepareRead(clip, engine, dump);
}

void TumorNormalModel::adjustLikelihoods(const ReadClip& clip, double* row, int nHaps, int refIndex) const {
    // Chosen by the same rule as in prepareRead, so a read is prepared and adjusted with the same
    // parameters.
    modelFor(*clip.read).adjustLikelihoods(clip, row, nHaps, refIndex);
}
