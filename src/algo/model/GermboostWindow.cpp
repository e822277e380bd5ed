// The rows of one window of Germboost: each record's own values, its
// neighbours' and the sums over the records around it, as the two models
// were trained on them.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/DataReader.h"
#include "algo/VcfFields.h"
#include "algo/model/Germboost.h"
#include "algo/model/VcfTextRecord.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

constexpr int32_t kMissing = -999;
constexpr uint32_t kReach = 1000;  // neighbours and features reach this far

// A value the record does not give: no key, no value, or VCF's "." (an
// empty text is what a sample column that stops early leaves).
bool missingText(const std::string& text) { return text.empty() || text == "."; }

const VCFRecord::Values* infoValues(const VCFRecord& record, const char* key) {
    auto it = record.info.find(key);
    return it == record.info.end() ? nullptr : &it->second;
}

// A label is "INFO KEY" or "FORMAT KEY", as a refusal names the value; the
// key follows the prefix.
constexpr size_t kGermboostInfoPrefix = 5, kGermboostFormatPrefix = 7;

// The key's first value, a finite decimal number from `least`; kMissing
// when the record does not give it.
double infoDouble(const DataPlace& at, const VCFRecord& record, const char* label, double least = -DBL_MAX) {
    const VCFRecord::Values* v = infoValues(record, label + kGermboostInfoPrefix);
    if (!v || v->empty() || missingText(v->front())) return kMissing;
    return at.finite(label, v->front(), least);
}

// The key's first value, a count.
int32_t infoCount(const DataPlace& at, const VCFRecord& record, const char* label) {
    const VCFRecord::Values* v = infoValues(record, label + kGermboostInfoPrefix);
    if (!v || v->empty() || missingText(v->front())) return kMissing;
    return int32_t(at.count(label, v->front(), INT32_MAX));
}

// The values joined with ",", into `out`'s storage.
void join(const VCFRecord::Values* v, std::string& out) {
    out.clear();
    if (!v) return;
    for (size_t i = 0; i < v->size(); ++i) {
        if (i) out += ',';
        out += (*v)[i];
    }
}

// Entry `i` of a FORMAT list, a count (read counts, likelihoods and
// qualities alike), `fallback` when it is absent. `label` is "FORMAT KEY".
int32_t formatCount(const DataPlace& at, const VCFRecord::KeyValues* values, const char* label, size_t i,
                    int32_t fallback) {
    if (!values) return fallback;
    auto it = values->find(label + kGermboostFormatPrefix);
    if (it == values->end() || it->second.size() <= i || missingText(it->second[i])) return fallback;
    return int32_t(at.count(label, it->second[i], INT32_MAX));
}

// A double truncated toward zero to 32 bits; NaN and what does not fit are
// the smallest int, as the models saw them.
int32_t truncated(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
    return int32_t(v);
}

// The window sums wrap around in 32 bits, as in the training data; they are
// kept unsigned so that the wrap is defined.
int32_t scaled(double v) { return truncated(v * 1000 * 1000); }

}  // namespace

void splitPredictions(const std::vector<double>& output, std::vector<int>& classes, std::vector<double>& prob0) {
    for (size_t at = 0; at + Germboost::kClasses <= output.size(); at += Germboost::kClasses) {
        int best = 0;
        for (int k = 1; k < Germboost::kClasses; ++k)
            if (output[at + k] > output[at + best]) best = k;
        classes.push_back(best);
        prob0.push_back(output[at]);
    }
}

void Germboost::Window::collect(const VCFCache& cache, const std::vector<const VCFCache::Event*>& events,
                                const VCFHeader& header, uint32_t from) {
    count = 0;
    for (const VCFCache::Event* event : events) {
        if (uint64_t(uint32_t(event->start)) + kReach < from) continue;
        if (sites.size() <= count) sites.emplace_back();
        feature(sites[count++], DataPlace(cache, *event), *event, header);
    }
    neighbourValues();
    windowValues();
}

void Germboost::Window::feature(SiteFeatures& s, const DataPlace& at, const VCFCache::Event& event,
                                const VCFHeader& header) {
    try {
        textToVcfRecord(event, header, record_);
    } catch (const DataValueError& e) {
        at.refuse(e);
    }
    const VCFRecord& r = record_;
    s.event = &event;
    s.pos = uint32_t(event.start);
    s.row = -1;
    s.indel = r.ref.length != 1;
    for (const Allele& a : r.alts) s.indel |= a.length != 1;
    s.qual = r.qual;
    // Strand bias, mapping quality, depth and quality by depth are not
    // negative; the rank sum and the odds ratio's logarithm may be.
    s.mqRankSum = infoDouble(at, r, "INFO MQRankSum");
    s.fs = infoDouble(at, r, "INFO FS", 0);
    s.mq = infoDouble(at, r, "INFO MQ", 0);
    s.sor = infoDouble(at, r, "INFO SOR");
    s.dp = int32_t(readVcfInfoDepth(at, event).value_or(kMissing));
    s.qd = infoDouble(at, r, "INFO QD", 0);
    s.nbq = infoDouble(at, r, "INFO NBQ");
    s.udp = infoCount(at, r, "INFO UDP");
    s.db = infoValues(r, "DB") != nullptr;
    s.readPosEndDist = infoDouble(at, r, "INFO ReadPosEndDist", 0);
    s.entropy = infoDouble(at, r, "INFO Entropy");

    const VCFRecord::KeyValues* sample = nullptr;
    if (!header.samples.empty()) {
        auto it = r.format.find(header.samples.front());
        if (it != r.format.end()) sample = &it->second;
    }
    s.gq = formatCount(at, sample, "FORMAT GQ", 0, kMissing);
    s.formatDp = int32_t(readVcfSampleDepth(at, event, 0).value_or(kMissing));
    for (size_t i = 0; i < 3; ++i) s.ad[i] = 0;
    if (readVcfSampleAlleleDepths(at, event, 0, alleleDepths_))
        for (size_t i = 0; i < 3 && i < alleleDepths_.size(); ++i)
            s.ad[i] = alleleDepths_[i] < 0 ? 0 : int32_t(alleleDepths_[i]);
    for (size_t i = 0; i < 6; ++i) s.pl[i] = formatCount(at, sample, "FORMAT PL", i, kMissing);

    join(infoValues(r, "AC"), s.acText);
    join(infoValues(r, "RU"), s.ruText);
    double m[2] = {0, 0};
    if (const VCFRecord::Values* v = infoValues(r, "MLEAF"))
        for (size_t i = 0; i < 2 && i < v->size(); ++i)
            if (!missingText((*v)[i])) m[i] = at.probability("INFO MLEAF", (*v)[i]);
    const double d = m[0] - m[1];
    s.mleafCategory = d == 0 ? "[0.5, 0.5]" : d == 0.5 ? "[0.5]" : "[1.0]";
    s.refText.assign(r.ref.bases, r.ref.length);
    s.altText.clear();
    for (size_t i = 0; i < r.alts.size(); ++i) {
        if (i) s.altText += ',';
        s.altText += alleleToString(r.alts[i]);
    }

    // The record's own columns; 11 to 14 (codes) come with the row.
    double* c = s.columns;
    const int32_t* ad = s.ad;
    const int32_t* pl = s.pl;
    const double dp = s.dp;
    c[0] = s.qual;
    c[1] = s.mqRankSum;
    c[2] = s.fs;
    c[3] = s.mq;
    c[4] = s.sor;
    c[5] = s.dp;
    c[6] = s.qd;
    c[7] = s.nbq;
    c[8] = s.gq;
    c[9] = s.entropy;
    c[10] = s.readPosEndDist;
    c[15] = ad[0];
    c[16] = ad[2];
    c[17] = pl[1];
    c[18] = pl[2];
    c[19] = pl[3];
    c[20] = double(pl[1]) / pl[0];
    c[21] = double(pl[5]) / pl[0];
    const int64_t median =
        int64_t(pl[0]) + pl[1] + pl[2] - std::max({pl[0], pl[1], pl[2]}) - std::min({pl[0], pl[1], pl[2]});
    c[22] = double(median) / (dp + 1);
    c[23] = double((int64_t(s.dp) - s.formatDp) * 100) / (dp + 1);
    c[24] = double(ad[1] + 1) / (ad[0] + 1);
    c[25] = double(ad[2] + 1) / (ad[0] + 1);
    c[26] = double(int64_t(std::max(ad[1], ad[2])) - ad[0]) / dp;
    c[27] = double(pl[1]) / pl[0] - double(pl[2]) / pl[0];
    c[28] = double(int64_t(ad[1]) - ad[2]);
    c[29] = double(int64_t(pl[1]) - pl[2]) / dp;
    c[30] = (s.mq + 1) / (s.nbq + 1);
    c[31] = (s.mqRankSum + 1) / (dp + 1);
    c[32] = dp / s.udp;
    c[33] = double(int64_t(s.gq) + 1) / (dp + 1);
    c[34] = double(pl[3]) / pl[0] - double(pl[4]) / pl[0];
    c[35] = double(pl[3]) / pl[0] - double(pl[5]) / pl[0];
    c[36] = double(int64_t(pl[1]) - pl[0]);
    c[37] = double(int64_t(pl[2]) - pl[0]);
    c[38] = double(int64_t(pl[2]) - pl[3]) / dp;
    c[39] = double(int64_t(pl[1]) - pl[3]) / dp;
    c[46] = double(int64_t(s.udp) - s.dp);
}

void Germboost::Window::neighbourValues() {
    // The neighbour's QUAL or MQ truncated to 32 bits; -999 (absent) for a
    // neighbour that is none or lies too far.
    struct Side {
        int32_t gap = kMissing, qual = kMissing, mq = kMissing;
    };
    auto side = [this](size_t self, size_t other) {
        Side n;
        const uint32_t a = std::min(sites[self].pos, sites[other].pos), b = std::max(sites[self].pos, sites[other].pos);
        if (b - a > kReach) return n;
        n.gap = int32_t(b - a);
        n.qual = truncated(sites[other].qual);
        n.mq = truncated(sites[other].mq);
        return n;
    };
    for (size_t i = 0; i < count; ++i) {
        SiteFeatures& s = sites[i];
        const Side prev = i > 0 ? side(i, i - 1) : Side();
        const Side next = i + 1 < count ? side(i, i + 1) : Side();
        auto diff = [](double own, int32_t other) { return other == kMissing ? double(kMissing) : own - other; };
        const double prevMq = diff(s.mq, prev.mq), nextMq = diff(s.mq, next.mq);
        const double prevQual = diff(s.qual, prev.qual), nextQual = diff(s.qual, next.qual);
        s.columns[40] = prevMq / s.mq;
        s.columns[41] = nextMq / s.mq;
        s.columns[42] = double(int64_t(prev.gap) + next.gap) * 0.5;
        s.columns[43] = 0.5 * (prevMq + nextMq);
        s.columns[44] = prevQual / s.qual;
        s.columns[45] = nextQual / s.qual;
    }
}

void Germboost::Window::windowValues() {
    static const uint32_t kWidths[4] = {20, 100, 200, 1000};
    // Per record, the five scaled values the sums take, then GQ.
    constexpr int kSums = 6;
    auto value = [this](size_t i, int k) -> uint32_t {
        const SiteFeatures& s = sites[i];
        switch (k) {
            case 0:
                return uint32_t(scaled(s.qual));
            case 1:
                return uint32_t(scaled(s.mq));
            case 2:
                return uint32_t(scaled(s.nbq));
            case 3:
                return uint32_t(s.gq);
            case 4:
                return uint32_t(scaled(s.readPosEndDist));
            default:
                return uint32_t(scaled(s.columns[26]));
        }
    };
    // First columns of the means of QUAL, MQ, NBQ, GQ, ReadPosEndDist and
    // column 26 over the widths 100, 200 and 1000.
    static const int kMeanColumn[kSums] = {51, 54, 57, 60, 63, 66};
    for (int w = 0; w < 4; ++w) {
        const uint32_t width = kWidths[w];
        uint32_t sum[kSums] = {};
        size_t lo = 0, hi = 0;
        for (size_t m = 0; m < count; ++m) {
            const uint64_t upper = uint64_t(sites[m].pos) + width;
            const uint32_t lower = sites[m].pos > width ? sites[m].pos - width : 0;
            for (; hi < count && sites[hi].pos <= upper; ++hi)
                if (w > 0)
                    for (int k = 0; k < kSums; ++k) sum[k] += value(hi, k);
            for (; sites[lo].pos < lower; ++lo)
                if (w > 0)
                    for (int k = 0; k < kSums; ++k) sum[k] -= value(lo, k);
            const int32_t n = int32_t(hi - lo);
            double* c = sites[m].columns;
            c[47 + w] = n - 1;
            if (w == 0) continue;
            for (int k = 0; k < kSums; ++k) {
                const double mean = double(int32_t(sum[k])) / n;
                c[kMeanColumn[k] + w - 1] = k == 3 ? mean : mean / 1000 / 1000;
            }
        }
    }
}

void Germboost::Window::buildRows(const SnpEncoderSet& snpEncoders, const IndelEncoderSet& indelEncoders, uint32_t from,
                                  uint32_t to) {
    snpRows.clear();
    indelRows.clear();
    for (size_t i = 0; i < count; ++i)
        if (sites[i].pos >= from && sites[i].pos < to) appendRow(sites[i], snpEncoders, indelEncoders);
}

void Germboost::Window::appendRow(SiteFeatures& s, const SnpEncoderSet& snpEncoders,
                                  const IndelEncoderSet& indelEncoders) {
    double* c = s.columns;
    if (!s.indel) {
        std::string& refAlt = scratch_[0];
        std::string& acMleaf = scratch_[1];
        refAlt.assign(s.refText).append("_").append(s.altText);
        acMleaf.assign(s.acText).append("_").append(s.mleafCategory);
        c[11] = snpEncoders.ac.encode(s.acText);
        c[12] = snpEncoders.db.encode(s.db);
        c[13] = snpEncoders.ref.encode(s.refText);
        c[14] = snpEncoders.alt.encode(s.altText);
        s.row = int32_t(snpRows.size() / kSnpColumns);
        snpRows.insert(snpRows.end(), c, c + kSharedColumns);
        snpRows.push_back(snpEncoders.refAlt.encode(refAlt));
        snpRows.push_back(snpEncoders.acMleaf.encode(acMleaf));
        return;
    }
    const size_t ruLength = s.ruText.size();
    double fractions[4];
    const char bases[4] = {'A', 'C', 'G', 'T'};
    for (int b = 0; b < 4; ++b)
        fractions[b] = (double(std::count(s.ruText.begin(), s.ruText.end(), bases[b])) + 0.25) / double(ruLength + 1);
    if (ruLength >= 15)
        s.ruText = "multi";
    else if (ruLength >= 4)
        s.ruText = std::to_string(ruLength);
    if (s.refText.size() >= 4) s.refText = "multi";
    if (s.altText.size() >= 4) s.altText = "multi";
    c[11] = indelEncoders.ac.encode(s.acText);
    c[12] = indelEncoders.db.encode(s.db);
    c[13] = indelEncoders.ref.encode(s.refText);
    c[14] = indelEncoders.alt.encode(s.altText);
    s.row = int32_t(indelRows.size() / kIndelColumns);
    indelRows.insert(indelRows.end(), c, c + kSharedColumns);
    indelRows.insert(indelRows.end(), fractions, fractions + 4);
    indelRows.push_back(indelEncoders.ru.encode(s.ruText));
}

void Germboost::Window::predict(const Booster& snp, const Booster& indel) {
    snpClasses.clear();
    snpProb0.clear();
    indelClasses.clear();
    indelProb0.clear();
    std::string error;
    for (int type = 0; type < 2; ++type) {
        const std::vector<double>& rows = type ? indelRows : snpRows;
        const size_t columns = type ? kIndelColumns : kSnpColumns;
        if (rows.empty()) continue;
        const size_t n = rows.size() / columns;
        output_.assign(n * kClasses, 0.0);
        if (!(type ? indel : snp).predict(rows.data(), n, columns, output_.data(), error))
            throw std::runtime_error(std::string("wrong prediction result: ") + error);
        splitPredictions(output_, type ? indelClasses : snpClasses, type ? indelProb0 : snpProb0);
    }
}
